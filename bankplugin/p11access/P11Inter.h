// The plug-in's way to the objects on a key through the PKCS#11 library libW5P11_RNB, which it
// loads at run time (it does not link it).
//
// CInsideP11Load loads the library once per process and hands out its function list; s_p11Load is
// its one instance. CP11Inter is a small access object over that list: one session on one slot
// and the operations that address the objects the way the enrolment side writes them (by class,
// key spec and container name). Users build an access object on their stack for one task:
// CP11Inter p11(0); p11.Init(KavroPaths::kP11Library); p11.OpenSession(slot); then the
// operations. The bare file name is found on the loader's search path (the plug-in's run path).
//
// Every operation returns a CK_RV (0 on success), or 5 (CKR_GENERAL_ERROR) without calling
// anything when no library is loaded; the library's own codes come back unmapped. Outputs in a
// tag_H_DATA: a null pbData asks for the length; with pbData, dwLen is its room and a result that
// does not fit gives CKR_BUFFER_TOO_SMALL with the length needed, nothing written.
//
// The slots' sessions are shared: every access object on a slot, in either build of the plug-in,
// works in the one session the library keeps for it, with its one search and one operation of
// each kind. So each operation that searches, or starts an operation on what it found, holds the
// shared sessions' lock (the library's, which both builds share) from the search to its last read
// or operation; concurrent calls from several threads are then each served whole.
#ifndef RNB_BANKPLUGIN_P11INTER_H
#define RNB_BANKPLUGIN_P11INTER_H

#include <vector>

#include "KavroP11.h"
#include "KavroPaths.h"
#include "P11Token.h"
#include "devcmd/DevConfig.h"
#include "rnbhQVT.h"

class CInsideP11Load {
 public:
  // Constant: the instance is ready before any initialiser runs, so a load made by another
  // global's initialiser while the plug-in loads survives.
  constexpr CInsideP11Load() noexcept
      : m_pFuncList(nullptr), m_hModule(nullptr), m_lockShared(nullptr), m_unlockShared(nullptr) {}
  // Free(1): the library is closed without being finalised.
  ~CInsideP11Load();
  CInsideP11Load(const CInsideP11Load&) = delete;
  CInsideP11Load& operator=(const CInsideP11Load&) = delete;

  // The held function list; else loads the library (dlopen, lazy binding), fetches its list and
  // initialises it. Null when loading fails (the next call tries again).
  CK_FUNCTION_LIST_PTR Init(const char* path);
  // Drops the list (finalising the library first when keepInitialised is 0) and closes it.
  void Free(signed char keepInitialised);
  // The held list or null; loads nothing.
  CK_FUNCTION_LIST_PTR GetFuncList() const noexcept { return m_pFuncList; }

  // The loaded library's lock of the shared sessions and its release (P11_LockSharedSession,
  // P11_UnlockSharedSession); null when no library is loaded or it has none.
  using SessionLockFn = void (*)(void);
  SessionLockFn SessionLock() const noexcept { return m_lockShared; }
  SessionLockFn SessionUnlock() const noexcept { return m_unlockShared; }

 private:
  CK_FUNCTION_LIST_PTR m_pFuncList;
  void* m_hModule;
  SessionLockFn m_lockShared;
  SessionLockFn m_unlockShared;
};

// The process's loader (one per build of the plug-in).
extern CInsideP11Load s_p11Load;

// Key types of the session secret keys of the key's block cipher (16- and 32-byte keys).
enum : CK_ULONG {
  CKK_KAVRO_KEY16 = 0x80001100ul,
  CKK_KAVRO_KEY32 = 0x80001200ul,
};

class CP11Inter {
 public:
  // Slot 0: no list, no session. Any other slot: the loader's list (without loading) and, when
  // there is one, a session opened on that slot at once.
  explicit CP11Inter(unsigned int slot);
  // Does nothing: the session stays open for the next access object on its slot.
  ~CP11Inter() {}

  // Takes the list from s_p11Load.Init(path): 0 when one is held afterwards, else 5.
  CK_RV Init(const char* path);
  // Opens the slot's shared read-write session (a later open on the slot gets it back).
  CK_RV OpenSession(unsigned int slot);
  CK_RV CloseSession();

  // Every certificate of the key (up to 100) with its key spec and container name, in search
  // order: names receives per certificate {key spec, u8 name length, name}, certs {u16
  // big-endian DER length, DER}; each certificate is read at its own length. A certificate
  // without key spec or container name, or with a value longer than 65,535 bytes or a name
  // longer than 255, fails the whole call.
  CK_RV GetKavroCerts(tag_H_DATA* names, tag_H_DATA* certs);
  // The same two lists built whole in the caller's vectors (replaced; left empty on failure).
  CK_RV GetKavroCerts(std::vector<unsigned char>& names, std::vector<unsigned char>& certs);
  // One key pair of a container: the public key's key-pair slot (into the first byte of
  // *keyPairId), algorithm (1 RSA, 2 SM2), key-pair type (3 when it has none), public value (RSA
  // modulus, SM2 X and Y) and the certificate of the same key spec (length 0 when none; its
  // dwLen is the room). Not exactly one public key: CKR_DATA_INVALID. A certificate search that
  // fails is the call's failure, never a pair without certificate.
  CK_RV GetContainerState(tag_H_DATA* name, unsigned char keySpec, unsigned int* keyPairId,
                          unsigned int* algorithm, unsigned int* keyPairType,
                          tag_H_DATA* publicKey, tag_H_DATA* certificate);
  // Whether a GetContainerState result passes over the key spec asked of a container (the pair is
  // not there, or not as a state can be read: CKR_DATA_INVALID, CKR_BUFFER_TOO_SMALL,
  // CKR_GENERAL_ERROR) rather than telling that the key could not be read: a walk over the
  // containers goes on after the one and ends with the other, never answering a pulled key as a
  // missing certificate or a wrong request.
  static bool NoStateOfSpec(CK_RV rv) {
    return rv == CKR_DATA_INVALID || rv == CKR_BUFFER_TOO_SMALL || rv == CKR_GENERAL_ERROR;
  }
  // The distinct names of the container objects (up to 50, each up to 128 bytes), in the order
  // first met, each as {u16 big-endian length, name}.
  CK_RV EnumNames(tag_H_DATA* out);
  // Modulus and public exponent of one public key (rooms in dwLen); with both records null only
  // tests that exactly one such key exists.
  CK_RV GetPubKeyInfo(tag_H_DATA* name, unsigned char keySpec, tag_H_DATA* modulus,
                      tag_H_DATA* exponent);
  // The slot's 577-byte device record through the object API; a null record gives 0. Needs no
  // library.
  CK_RV GetDeviceInfo(unsigned int slot, _S_DEV_CONFIG* config);
  // Destroys the container's data objects of the key spec, or (wholeContainer not 0) every
  // object of the container, private keys first. Nothing found: CKR_DATA_INVALID.
  CK_RV DeleteObject(tag_H_DATA* name, unsigned char keySpec, unsigned char wholeContainer);
  // Destroys the public keys of the key spec and, with withPrivate, its private keys.
  CK_RV DeleteKeyPair(tag_H_DATA* name, unsigned char keySpec, unsigned char withPrivate);
  // Destroys the certificates of the key spec.
  CK_RV DeleteCert(tag_H_DATA* name, unsigned char keySpec);

  // ---- Data objects, key pairs and certificates of a container (P11InterObjects.cpp). Each
  // creation first removes what the container holds of that kind under the key spec.

  // A data object (token object, private as isPrivate says) with a value and a subject; the
  // container's data objects of the key spec go first.
  CK_RV CreateObject(tag_H_DATA* name, unsigned char keySpec, tag_H_DATA* value,
                     tag_H_DATA* subject, unsigned char isPrivate);
  // Value and subject of the one data object (rooms in dwLen); with either record null only
  // tests that exactly one exists. Not exactly one: CKR_DATA_INVALID.
  CK_RV ReadObject(tag_H_DATA* name, unsigned char keySpec, tag_H_DATA* value,
                   tag_H_DATA* subject);
  // Container names and subjects of every data object of the key spec (up to 100), each as
  // {u16 big-endian length, value}; values of up to 1024 bytes.
  CK_RV EnumObjects(unsigned char keySpec, tag_H_DATA* names, tag_H_DATA* subjects);
  // EnumNames with a plain buffer (outLen: room in, length out); a failed search step that
  // gathers the objects sets outLen to 0.
  CK_RV EnumNames(unsigned char* out, unsigned int& outLen);
  // An RSA key pair made by the library (the container's pair of the key spec goes first);
  // modulus and exponent are read back when both records are given (rooms in dwLen).
  CK_RV GenerateKeyPair(tag_H_DATA* name, unsigned char keySpec, unsigned int modulusBits,
                        tag_H_DATA* modulus, tag_H_DATA* exponent);
  // The same with 1024 bits.
  CK_RV GenerateKeyPair(tag_H_DATA* name, unsigned char keySpec, tag_H_DATA* modulus,
                        tag_H_DATA* exponent);
  // Private and public key objects from an "ME 9" RSA private-key blob. A blob that is not nine
  // equal slices or whose lengths leave their slices: CKR_ARGUMENTS_BAD, nothing deleted. A
  // refused public key takes the private key just made with it.
  CK_RV ImportPriKey(tag_H_DATA* name, unsigned char keySpec, tag_H_DATA* keyBlob);
  // An RSA public key object: a token object for key specs below 0x80, else a session object.
  CK_RV ImportPubKey(tag_H_DATA* name, unsigned char keySpec, tag_H_DATA* modulus,
                     tag_H_DATA* exponent);
  // An X.509 certificate object (subject may be null).
  CK_RV ImportCert(tag_H_DATA* name, unsigned char keySpec, tag_H_DATA* cert,
                   tag_H_DATA* subject);
  // The one certificate of the key spec (room in dwLen) and its subject (subject may be null;
  // room up to 512 bytes in dwLen). Not exactly one: CKR_DATA_INVALID.
  CK_RV ExportCert(tag_H_DATA* name, unsigned char keySpec, tag_H_DATA* cert,
                   tag_H_DATA* subject);
  // A certificate and its private key ("ME 9"); a refused key removes the certificate again.
  CK_RV ImportP12Cert(tag_H_DATA* name, unsigned char keySpec, tag_H_DATA* cert,
                      tag_H_DATA* subject, tag_H_DATA* keyBlob);

  // ---- Slots, login, ciphers and packaging (P11InterOps.cpp). ----------------------------

  // The slots that hold a key (*count: room in, number found out; a list too small gives
  // CKR_BUFFER_TOO_SMALL, nothing written; null slots asks for the number).
  CK_RV GetSlotList(unsigned int* slots, unsigned int* count);
  // The token information of a slot; the library's code.
  CK_RV GetTokenInfo(unsigned int slot, CK_TOKEN_INFO* info);
  // The key's text encoding (device parameter 24) into the first byte of *encodeType; null
  // gives 0. Needs no library.
  CK_RV GetEncodeType(unsigned int slot, unsigned int* encodeType);
  // The user PIN typed on the key's own keypad ("8417" keys; others 0xE011FFFF). Needs no
  // library.
  CK_RV HipVerifyPin(unsigned int slot);
  // 1 when the session is logged in as the user, else 0 (5 without library).
  CK_RV IsLogin();
  // The user's login; an existing login of the user counts as done.
  CK_RV Login(tag_H_DATA* pin);
  CK_RV Logout();
  CK_RV SetPIN(tag_H_DATA* oldPin, tag_H_DATA* newPin);
  // Session secret keys of the key's block cipher (CKK_KAVRO_KEY16 or CKK_KAVRO_KEY32).
  CK_RV GenerateKey(unsigned int keyType, void** key);
  CK_RV ExportSessionKey(void* key, tag_H_DATA* value);
  CK_RV ImportSessionKey(unsigned int keyType, tag_H_DATA* value, void** key);
  // One part of a multi-part ECB operation of the key's block cipher: first starts it, last
  // finishes it (into out behind this part's bytes); out's dwLen is the room.
  CK_RV DevCipherEncrypt(unsigned int keyType, void* key, signed char first, signed char last,
                         tag_H_DATA* in, tag_H_DATA* out);
  CK_RV DevCipherDecrypt(unsigned int keyType, void* key, signed char first, signed char last,
                         tag_H_DATA* in, tag_H_DATA* out);
  // RSA PKCS#1 with the container's public (Encrypt) or private (Decrypt) key of the key spec.
  CK_RV Encrypt(tag_H_DATA* name, unsigned char keySpec, tag_H_DATA* in, tag_H_DATA* out);
  CK_RV Decrypt(tag_H_DATA* name, unsigned char keySpec, tag_H_DATA* in, tag_H_DATA* out);
  // A signature by the container's private key of the key spec; the second form hands the
  // library a one-byte mechanism parameter (its first byte: the data is already a digest).
  CK_RV Sign(tag_H_DATA* name, unsigned char keySpec, unsigned int mechanism, tag_H_DATA* in,
             tag_H_DATA* signature);
  CK_RV Sign(tag_H_DATA* name, unsigned char keySpec, unsigned int mechanism, tag_H_DATA* in,
             tag_H_DATA* signature, signed char option);
  // Checks a signature with the container's public key of the key spec.
  CK_RV Verify(tag_H_DATA* name, unsigned char keySpec, unsigned int mechanism, tag_H_DATA* data,
               tag_H_DATA* signature);
  // A PKCS#7 SignedData of certificate, signature and optional content, as DER (raw not 0) or
  // Base64 text. Null out asks for the size (the text's: twice the DER); else *outLen is the
  // room.
  CK_RV PackageP7(signed char raw, unsigned char* cert, unsigned int certLen,
                  unsigned char* signature, unsigned int signatureLen, unsigned char* content,
                  unsigned int contentLen, unsigned char* out, unsigned int* outLen);
  // Base64 text (lines of 64 characters) of a byte string; null out asks for the exact size,
  // else *outLen is the room.
  CK_RV Base64Code(unsigned char* in, unsigned int inLen, unsigned char* out,
                   unsigned int* outLen);

  CK_FUNCTION_LIST_PTR FunctionList() const noexcept { return m_pFuncList; }
  CK_SESSION_HANDLE Session() const noexcept { return m_hSession; }

  // Holds the shared sessions' lock for its life (recursive): the loaded library's, else (a
  // library without one) this build's own. The operations take it themselves; a caller holds it
  // too where its own steps must not be split by another thread's search (a drop of the cached
  // objects and the listing after it).
  class SessionGuard {
   public:
    SessionGuard() noexcept;
    ~SessionGuard();
    SessionGuard(const SessionGuard&) = delete;
    SessionGuard& operator=(const SessionGuard&) = delete;

   private:
    CInsideP11Load::SessionLockFn m_unlock;
  };
  // Drops the process's cached objects of the slot (P11_TOKEN_CleanCache) under the shared
  // sessions' lock, never in the middle of another thread's search.
  static void DropCachedObjects(unsigned int slot, std::uint32_t kinds);

 private:
  // C_FindObjectsInit, C_FindObjects (up to max), C_FindObjectsFinal always; the first failure.
  // gatherFailed (when given) tells whether it was C_FindObjects that failed.
  CK_RV Find(CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_OBJECT_HANDLE* handles, CK_ULONG max,
             CK_ULONG* found, bool* gatherFailed = nullptr);
  // The container-name list of EnumNames, built whole.
  CK_RV ListNames(std::vector<unsigned char>* list, bool* gatherFailed);
  // The one object of class cls of the container's key spec (searched by class, key spec,
  // name). Not exactly one: CKR_DATA_INVALID.
  CK_RV FindOne(CK_OBJECT_CLASS cls, tag_H_DATA* name, unsigned char keySpec,
                CK_OBJECT_HANDLE* object);
  // One part of the block cipher; encrypt chooses the direction.
  CK_RV DevCipher(bool encrypt, unsigned int keyType, void* key, signed char first,
                  signed char last, tag_H_DATA* in, tag_H_DATA* out);
  // RSA PKCS#1 in one step with the container's key; encrypt chooses the direction.
  CK_RV RsaCipher(bool encrypt, tag_H_DATA* name, unsigned char keySpec, tag_H_DATA* in,
                  tag_H_DATA* out);
  // The signature of both Sign forms (param null: no mechanism parameter).
  CK_RV SignWith(tag_H_DATA* name, unsigned char keySpec, unsigned int mechanism,
                 signed char* param, tag_H_DATA* in, tag_H_DATA* signature);
  // The vendor entries after the standard list.
  const CK_FUNCTION_LIST_EX* Vendor() const noexcept {
    return reinterpret_cast<const CK_FUNCTION_LIST_EX*>(m_pFuncList);
  }
  // Destroys every object of class cls, key spec and container (up to 10); only a failed search
  // is returned.
  CK_RV DestroyAll(CK_OBJECT_CLASS cls, tag_H_DATA* name, unsigned char keySpec);

  CK_FUNCTION_LIST_PTR m_pFuncList;
  CK_SESSION_HANDLE m_hSession;
};

#endif
