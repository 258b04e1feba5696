// The signing and verification operations of one session. They are kept apart from the
// session's cipher record, so that a signature and an encryption of one session do not disturb
// each other; each keeps its own digest for the hash-and-sign mechanisms.
#ifndef KAVRO_P11_SIGN_STATE_H
#define KAVRO_P11_SIGN_STATE_H

#include <cstdint>
#include <vector>

#include "KavroP11.h"

namespace P11 {

struct CK_SIGN_OPERATION {
  bool active = false;
  CK_MECHANISM_TYPE mechanism = 0;
  std::vector<CK_BYTE> parameter;  // a copy of the caller's mechanism parameter
  CK_OBJECT_HANDLE key = 0;
  bool libraryKey = false;         // the key is an object of the library's own list
  CK_BYTE keyPairSlot = 0;         // 0: the key is not on the key
  CK_KEY_TYPE keyType = CKK_RSA;
  CK_ULONG resultLength = 0;       // signature (or recovered block) size it gives at most
  unsigned char* softKey = nullptr;  // public "ME 3" blob (never a private exponent), or null
  void* digest = nullptr;          // the object API's digest of a hash-and-sign mechanism
  // The key is a private object: the operation lasts only while the slot's private epoch it began
  // in does (HS_PrivateEpoch).
  bool privateKey = false;
  std::uint64_t privateEpoch = 0;
  // An RSA key's public value at the start (big-endian; empty when the key did not give it): a
  // signature must open with it, else the key's object is checked on the key.
  std::vector<CK_BYTE> modulus;
  std::vector<CK_BYTE> exponent;

  CK_SIGN_OPERATION() = default;
  CK_SIGN_OPERATION(const CK_SIGN_OPERATION&) = delete;
  CK_SIGN_OPERATION& operator=(const CK_SIGN_OPERATION&) = delete;
  ~CK_SIGN_OPERATION() { Reset(); }
  // Ends the operation: the blob wiped and freed, the digest released.
  void Reset() noexcept;
  // Ends this operation and takes over other's (other is left ended, nothing of it freed): a step
  // that waits for the key runs on its own copy, without the library lock.
  void TakeFrom(CK_SIGN_OPERATION& other) noexcept;
};

struct CK_SIGN_STATE {
  CK_SIGN_OPERATION sign;
  CK_SIGN_OPERATION verify;
  CK_SIGN_OPERATION recover;
};

// The public software key blob of an RSA key for verification in software (1024 bytes: "ME 3",
// u32 modulus and exponent lengths at 4 and 8, the modulus at 256, the exponent at 512); a
// private blob (withPrivate) is refused. Callers hold the library lock.
CK_RV X1_SoftKey_Init(CK_OBJECT_HANDLE key, CK_BYTE withPrivate, unsigned char** blob);
// Wipes and frees *blob when it is not null and sets it to null. CKR_OK.
CK_RV X1_SoftKey_Final(unsigned char** blob);

}  // namespace P11

#endif
