// The finder of the library-side object list and the identifiers it derives for CKA_ID.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "KavroOssl.h"
#include "ObjectList.h"
#include "P11Frame.h"
#include "TokenObjects.h"

namespace P11 {

// Starts zeroed and inactive, with no template and no resume handle.
CK_OBJECT_FINDER g_ObjectFinder = {0, nullptr, 0, 0, CK_FALSE};

namespace {

// A CKA_ID can only equal a derived identifier when it is this 20-byte SHA-1 length.
constexpr CK_ULONG kSha1Len = 20;
// The room a modulus is read with (an RSA-2048 key).
constexpr CK_ULONG kModulusRoom = 256;

// Requires equal lengths and equal bytes. Two zero-length values match whatever their pointers,
// while a nonzero length with a null pointer on either side never matches.
bool SameValue(const CK_ATTRIBUTE& a, const void* value, CK_ULONG len) noexcept {
  return a.ulValueLen == len &&
         (len == 0 || (a.pValue != nullptr && value != nullptr &&
                       std::memcmp(a.pValue, value, len) == 0));
}

// The template asks for certificates: CKA_CLASS = CKO_CERTIFICATE as 8 bytes.
bool AsksForCertificates(const CK_OBJECT_FINDER& f) noexcept {
  // A local copy, so its bytes can be compared against a template value of sizeof(CK_ULONG).
  const CK_ULONG cert = CKO_CERTIFICATE;
  for (CK_ULONG i = 0; i < f.ulCount; ++i)
    if (f.pTemplate[i].type == CKA_CLASS && SameValue(f.pTemplate[i], &cert, sizeof(cert)))
      return true;
  return false;
}

// SHA-1 of a certificate object's public key (RSA modulus or EC X || Y); *outLen 0 when none.
CK_RV CertificateId(const CK_OBJECT_OBJECT& object, unsigned char* out, CK_ULONG* outLen) {
  *outLen = 0;
  const CK_ATTRIBUTE* value = object.attributes.Find(CKA_VALUE);
  // Values over UINT32_MAX are skipped because the OpenSSL wrapper takes an unsigned int length.
  // No value or no key leaves *outLen at 0 and still returns CKR_OK.
  if (value == nullptr || value->pValue == nullptr || value->ulValueLen > UINT32_MAX)
    return CKR_OK;
  unsigned char key[256];
  // keyLen carries the room of key in; after a return of 1, the length it holds is what gets
  // hashed.
  unsigned int keyLen = sizeof(key);
  if (Ossl_GetCertPublicKeyN(static_cast<const unsigned char*>(value->pValue),
                             static_cast<unsigned int>(value->ulValueLen), key, &keyLen) != 1)
    return CKR_OK;
  return X_Calc_sha1(key, keyLen, out, outLen);
}

// Whether the object's derived identifier equals the CKA_ID entry.
bool DerivedIdMatches(const CK_OBJECT_FINDER& f, const CK_OBJECT_OBJECT& object,
                      const CK_ATTRIBUTE& id) {
  // Any other length, or no value, is refused without hashing.
  if (id.ulValueLen != kSha1Len || id.pValue == nullptr) return false;
  unsigned char derived[kSha1Len];
  CK_ULONG derivedLen = 0;
  // The template's class picks the derivation: certificates hash the public key inside CKA_VALUE,
  // anything else hashes the key's modulus. Return codes are ignored, and a failure shows only as
  // a derivedLen other than 20.
  if (AsksForCertificates(f))
    CertificateId(object, derived, &derivedLen);
  else
    X_Public_sha1(object.handle, derived, &derivedLen);
  return derivedLen == kSha1Len && std::memcmp(derived, id.pValue, kSha1Len) == 0;
}

// Every template entry must match, counted one by one, and an empty template matches every object.
// Example: with template {CKA_CLASS, CKA_ID}, a matching class plus a stored ID that differs but a
// derived ID that equals it gives matched 2 == 2.
bool Matches(const CK_OBJECT_FINDER& f, const CK_OBJECT_OBJECT& object) {
  CK_ULONG matched = 0;
  const CK_ATTRIBUTE* idEntry = nullptr;
  bool idMatched = false;
  for (CK_ULONG i = 0; i < f.ulCount; ++i) {
    const CK_ATTRIBUTE& want = f.pTemplate[i];
    const CK_ATTRIBUTE* have = object.attributes.Find(want.type);
    const bool match = have != nullptr && SameValue(*have, want.pValue, want.ulValueLen);
    if (match) ++matched;
    // Only the first CKA_ID entry gets the derived fallback; any later ones must match the stored
    // value.
    if (want.type == CKA_ID && idEntry == nullptr) {
      idEntry = &want;
      idMatched = match;
    }
  }
  // A CKA_ID entry that the stored identifier did not match may match the derived one.
  if (idEntry != nullptr && !idMatched && DerivedIdMatches(f, object, *idEntry)) ++matched;
  return matched == f.ulCount;
}

// Values come from malloc and the array from new[], which is how OBJECT_FindObjectsInit builds the
// copy.
void FreeTemplate(CK_ATTRIBUTE* tmpl, CK_ULONG count) noexcept {
  if (tmpl == nullptr) return;
  for (CK_ULONG i = 0; i < count; ++i) std::free(tmpl[i].pValue);
  delete[] tmpl;
}

}  // namespace

// Always returns CKR_OK. Success shows only as *outLen 20; a failed init, a failed final or a
// digest of another length leaves it at 0.
CK_RV X_Calc_sha1(const unsigned char* data, CK_ULONG len, unsigned char* out,
                  CK_ULONG* outLen) noexcept {
  *outLen = 0;
  void* ctx = nullptr;
  if (len > UINT32_MAX || Ossl_DigestInit(&ctx, OSSL_HASH_SHA1) != 1) return CKR_OK;
  unsigned int n = 0;
  Ossl_DigestUpdate(ctx, data, static_cast<unsigned int>(len));
  if (Ossl_DigestFinal(ctx, out, &n) == 1 && n == kSha1Len) *outLen = n;
  return CKR_OK;
}

CK_RV X_Public_sha1(CK_OBJECT_HANDLE handle, unsigned char* out, CK_ULONG* outLen) {
  *outLen = 0;
  CK_OBJECT_OBJECT* object = X_HandleToObject(handle);
  if (object == nullptr) return CKR_OK;
  const CK_ATTRIBUTE* keyPair = object->attributes.Find(CKA_KAVRO_KEYPAIR_ID);
  const CK_ATTRIBUTE* modulus = object->attributes.Find(CKA_MODULUS);
  // With no modulus, it is fetched through the one-byte nonzero key-pair id and stored on the
  // object, so the export happens once per object.
  if (modulus == nullptr) {
    // No modulus: the key's public part, exported once and kept in the object.
    if (keyPair == nullptr || keyPair->pValue == nullptr || keyPair->ulValueLen != 1) return CKR_OK;
    const CK_BYTE id = *static_cast<const CK_BYTE*>(keyPair->pValue);
    if (id == 0) return CKR_OK;
    // Only running out of memory is passed on; any other failure ends with no identifier.
    if (X_ObjectAddModulusFromToken(handle, object->slotId, id) == CKR_HOST_MEMORY)
      return CKR_HOST_MEMORY;
    // Looked up again, because the add put the modulus into the list after the first Find.
    modulus = object->attributes.Find(CKA_MODULUS);
    if (modulus == nullptr) return CKR_OK;
  } else if (keyPair == nullptr) {
    return CKR_OK;  // a modulus without a key-pair slot gives no identifier
  }
  // An empty modulus, or one over 256 bytes, yields no identifier.
  if (modulus->pValue == nullptr || modulus->ulValueLen == 0 ||
      modulus->ulValueLen > kModulusRoom)
    return CKR_OK;
  return X_Calc_sha1(static_cast<const unsigned char*>(modulus->pValue), modulus->ulValueLen, out,
                     outLen);
}

}  // namespace P11

using P11::CertificateId;
using P11::FreeTemplate;
using P11::kSha1Len;
using P11::m_ObjectList;
using P11::Matches;

extern "C" {

CK_RV OBJECT_FindObjectsInit(CK_OBJECT_FINDER* finder, CK_SLOT_ID slot, CK_ATTRIBUTE_PTR tmpl,
                             CK_ULONG count) {
  // Checked before the lock, so a bad call leaves an earlier search on this finder running.
  if (finder == nullptr || (count != 0 && tmpl == nullptr)) return CKR_ARGUMENTS_BAD;
  std::lock_guard<std::recursive_mutex> lock(P11::LibraryMutex());
  // Any earlier search on this finder is ended and its template freed first. The mutex is
  // recursive, so Final taking it again does not block.
  OBJECT_FindObjectsFinal(finder);
  // The template is deep-copied so the caller's buffers need not outlive the search; zero-length
  // entries keep a null value.
  CK_ATTRIBUTE* copy = count != 0 ? new (std::nothrow) CK_ATTRIBUTE[count]() : nullptr;
  if (count != 0 && copy == nullptr) return CKR_HOST_MEMORY;
  for (CK_ULONG i = 0; i < count; ++i) {
    copy[i] = {tmpl[i].type, nullptr, tmpl[i].ulValueLen};
    if (tmpl[i].ulValueLen == 0) continue;
    if (tmpl[i].pValue == nullptr) {
      // A length without a value fails the whole init; the entries copied so far are freed and the
      // finder stays reset.
      FreeTemplate(copy, count);
      return CKR_ARGUMENTS_BAD;
    }
    copy[i].pValue = std::malloc(tmpl[i].ulValueLen);
    if (copy[i].pValue == nullptr) {
      FreeTemplate(copy, count);
      return CKR_HOST_MEMORY;
    }
    std::memcpy(copy[i].pValue, tmpl[i].pValue, tmpl[i].ulValueLen);
  }
  P11::CCK_Object_List::Node* head = m_ObjectList.Head();
  *finder = {slot, copy, count, head != nullptr ? head->object.handle : 0, CK_TRUE};
  return CKR_OK;
}

CK_RV OBJECT_FindObjects(CK_OBJECT_FINDER* finder, CK_OBJECT_HANDLE_PTR handles, CK_ULONG max,
                         CK_ULONG_PTR found) {
  if (finder == nullptr || found == nullptr) return CKR_ARGUMENTS_BAD;
  return P11::ObjectCall([&]() -> CK_RV {
    *found = 0;
    // A finder that ran to the end has hResume 0 and keeps returning no objects.
    if (!finder->bActive || finder->hResume == 0) return CKR_OK;
    // The walk resumes at the object it stopped at; when that object is gone, it ends.
    P11::CCK_Object_List::Node* node = m_ObjectList.Head();
    while (node != nullptr && node->object.handle != finder->hResume) node = node->next;
    finder->hResume = 0;
    for (; node != nullptr; node = node->next) {
      const P11::CK_OBJECT_OBJECT& object = node->object;
      if (object.slotId != finder->slotId) continue;
      // The limit is checked only on reaching the next object of the slot. That object becomes the
      // resume point without being tested, so the next call tests it first. A max of 0 returns
      // nothing and resumes at the first slot object.
      if (*found == max) {
        finder->hResume = object.handle;
        break;
      }
      if (!Matches(*finder, object)) continue;
      // A null handles array only counts the matches.
      if (handles != nullptr) handles[*found] = object.handle;
      ++*found;
    }
    return CKR_OK;
  });
}

CK_RV OBJECT_FindObjectsFinal(CK_OBJECT_FINDER* finder) {
  if (finder == nullptr) return CKR_ARGUMENTS_BAD;
  std::lock_guard<std::recursive_mutex> lock(P11::LibraryMutex());
  FreeTemplate(finder->pTemplate, finder->ulCount);
  *finder = {0, nullptr, 0, 0, CK_FALSE};
  return CKR_OK;
}

// A one-shot search on a local finder: the first error wins, otherwise the result of Final.
CK_RV OBJECT_FindOjbect(CK_SLOT_ID slot, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count,
                        CK_OBJECT_HANDLE_PTR handles, CK_ULONG max, CK_ULONG_PTR found) {
  CK_OBJECT_FINDER finder = {0, nullptr, 0, 0, CK_FALSE};
  CK_RV rv = OBJECT_FindObjectsInit(&finder, slot, tmpl, count);
  if (rv == CKR_OK) rv = OBJECT_FindObjects(&finder, handles, max, found);
  const CK_RV final = OBJECT_FindObjectsFinal(&finder);
  return rv != CKR_OK ? rv : final;
}

CK_RV OBJECT_GetAttrCKAID(CK_ULONG kind, CK_OBJECT_HANDLE handle, CK_BYTE_PTR out,
                          CK_ULONG_PTR outLen) {
  if (outLen == nullptr) return CKR_ARGUMENTS_BAD;
  return P11::ObjectCall([&]() -> CK_RV {
    const P11::CK_OBJECT_OBJECT* object = P11::X_HandleToObject(handle);
    if (object == nullptr) return CKR_OBJECT_HANDLE_INVALID;
    // Kinds other than 1 to 3 report an empty identifier with CKR_OK.
    if (kind < 1 || kind > 3) {
      *outLen = 0;
      return CKR_OK;
    }
    // A size query: with no buffer the needed 20 comes back with CKR_OK, and a short buffer gets
    // 20 with CKR_BUFFER_TOO_SMALL.
    if (out == nullptr || *outLen < kSha1Len) {
      *outLen = kSha1Len;
      return out == nullptr ? CKR_OK : CKR_BUFFER_TOO_SMALL;
    }
    // Kind 1 takes the certificate's public key, while kinds 2 and 3 take the key's modulus.
    // *outLen is 0 afterwards when no identifier can be derived.
    return kind == 1 ? CertificateId(*object, out, outLen) : P11::X_Public_sha1(handle, out, outLen);
  });
}

}  // extern "C"
