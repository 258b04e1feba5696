// Inside the direct token layer: its error table, texts, mechanism table, text helper and the
// slot guard.
#ifndef KAVRO_P11_TOKEN_LAYER_H
#define KAVRO_P11_TOKEN_LAYER_H

#include <cstdint>

#include "KavroP11.h"
#include "P11Mechanisms.h"
#include "devcmd/DevInitInfo.h"

namespace P11 {

// The layer's own table from token-API codes to CK_RV: wrong PIN (0xE0110011 .. 0xE011001F)
// CKR_PIN_INCORRECT; locked (0xE0110010, the key's 63C0) CKR_PIN_LOCKED; 0xE0110007 passed
// through; 0xE0110055 (too little room) CKR_BUFFER_TOO_SMALL; codes it does not name
// CKR_DEVICE_ERROR. 0 stays CKR_OK.
CK_RV X_ErrorToP11Convert(std::uint32_t code) noexcept;

// Copies src up to its terminating zero or n characters, then blanks up to n bytes; no
// terminating zero.
CK_RV X_StrCopy(CK_UTF8CHAR* dst, const char* src, CK_ULONG n) noexcept;

extern const char m_ManufacturerID[];
extern const char m_LibraryDescription[];
extern const char m_SlotDescription[];

// The same 33 rows as the token library's table.
inline constexpr const Kavro::MechanismEntry (&m_MechanismList)[Kavro::kMechanismCount] =
    Kavro::g_MechanismList;

// A guard holding a slot: token parameter 100301 when made, 100302 when it goes (both outcomes
// ignored). For its life the calling thread holds the process's lock of the slot's object store
// (KAVROT_PARAM_LOCK_STORE), which the object API's loads, creations, rewrites and deletions of
// that key hold too: this library's own work on a key's store (storing, destroying and reloading
// its objects, the stores of a key-pair generation) runs under it, so that no cache of the
// process reads the store between that work's steps. It is the first lock of that work: taken
// before the library lock, never while holding it. Work on another key never waits for it.
class CTokenLock {
 public:
  explicit CTokenLock(CK_SLOT_ID slot) noexcept;
  ~CTokenLock();
  CTokenLock(const CTokenLock&) = delete;
  CTokenLock& operator=(const CTokenLock&) = delete;

 private:
  const CK_SLOT_ID m_slot;
};

// The key initialisation request of both layers: pin becomes the key's new user PIN (no security
// officer's PIN is given; the key's button confirms), the label is taken as 32 bytes, the words
// at bytes 4 and 20 all ones.
_S_DEV_INITINFO InitTokenRequest(CK_UTF8CHAR_PTR pin, CK_ULONG pinLen,
                                 CK_UTF8CHAR_PTR label) noexcept;

// Ends whatever a cipher context still holds (its software cipher context, its software key
// blob) and wipes it (key value, pending input, chaining block).
void EndCipher(Kavro::CK_DEVALG_DATA& context) noexcept;

// The hash flag an RSA signature of the key takes for a signing mechanism: the digest's of a
// hash-and-sign mechanism; CKM_RSA_PKCS: the bytes padded as given; any other: a SHA-1 digest
// the host makes.
std::uint32_t RsaSignHashFlag(CK_MECHANISM_TYPE mechanism) noexcept;

// The bit of a key-pair slot in a key-pair mask (slot 0: none).
inline std::uint32_t KeyPairMask(CK_BYTE keyPairSlot) noexcept {
  return keyPairSlot == 0 ? 0 : 1u << (keyPairSlot - 1);
}

}  // namespace P11

#endif
