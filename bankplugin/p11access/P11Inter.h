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
// Neither class takes a lock; the library keeps one search per process, so callers serialise.
#ifndef RNB_BANKPLUGIN_P11INTER_H
#define RNB_BANKPLUGIN_P11INTER_H

#include <vector>

#include "KavroPaths.h"
#include "P11Token.h"
#include "devcmd/DevConfig.h"
#include "rnbhQVT.h"

class CInsideP11Load {
 public:
  // Constant: the instance is ready before any initialiser runs, so a load made by another
  // global's initialiser while the plug-in loads survives.
  constexpr CInsideP11Load() noexcept : m_pFuncList(nullptr), m_hModule(nullptr) {}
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

 private:
  CK_FUNCTION_LIST_PTR m_pFuncList;
  void* m_hModule;
};

// The process's loader (one per build of the plug-in).
extern CInsideP11Load s_p11Load;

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
  // big-endian DER length, DER}. A certificate without key spec or container name, or with a
  // value longer than 2048 bytes or a name longer than 255, fails the whole call.
  CK_RV GetKavroCerts(tag_H_DATA* names, tag_H_DATA* certs);
  // The same two lists built whole in the caller's vectors (replaced; left empty on failure).
  CK_RV GetKavroCerts(std::vector<unsigned char>& names, std::vector<unsigned char>& certs);
  // One key pair of a container: the public key's key-pair slot (into the first byte of
  // *keyPairId), algorithm (1 RSA, 2 SM2), key-pair type (3 when it has none), public value (RSA
  // modulus, SM2 X and Y) and the certificate of the same key spec (length 0 when none; its
  // dwLen is the room). Not exactly one public key: CKR_DATA_INVALID.
  CK_RV GetContainerState(tag_H_DATA* name, unsigned char keySpec, unsigned int* keyPairId,
                          unsigned int* algorithm, unsigned int* keyPairType,
                          tag_H_DATA* publicKey, tag_H_DATA* certificate);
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

  CK_FUNCTION_LIST_PTR FunctionList() const noexcept { return m_pFuncList; }
  CK_SESSION_HANDLE Session() const noexcept { return m_hSession; }

 private:
  // C_FindObjectsInit, C_FindObjects (up to max), C_FindObjectsFinal always; the first failure.
  CK_RV Find(CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_OBJECT_HANDLE* handles, CK_ULONG max,
             CK_ULONG* found);
  // Destroys every object of class cls, key spec and container (up to 10); only a failed search
  // is returned.
  CK_RV DestroyAll(CK_OBJECT_CLASS cls, tag_H_DATA* name, unsigned char keySpec);

  CK_FUNCTION_LIST_PTR m_pFuncList;
  CK_SESSION_HANDLE m_hSession;
};

#endif
