// Key and key-pair generation, random numbers, and the key wrapping, derivation and parallel
// function entries. The key material is made on the key; the objects describing it live in the
// library's own list under the handles the calls return, stored on the key as token objects.
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "KeyOfSlot.h"
#include "ObjectList.h"
#include "P11Entry.h"
#include "P11Functions.h"
#include "P11Mechanisms.h"
#include "RecordCodec.h"
#include "SessionTable.h"
#include "TokenLayer.h"
#include "TokenObjects.h"
#include "TokenParamRecords.h"
#include "devcmd/KeyPairInfo.h"

using P11::CFunctionTrace;
using P11::EntryCall;
using P11::Map;

namespace {

using Lock = std::unique_lock<std::recursive_mutex>;

// Room for a public value: an RSA modulus of up to 2048 bits, or an SM2 point.
constexpr CK_ULONG kPublicRoom = 256;
// Room of the first read of a stored public key (larger objects are read at their size).
constexpr std::uint32_t kHeldRecordRoom = 2048;
constexpr CK_ULONG kContainerRoom = 256;
constexpr CK_ULONG kSm2Bits = 256;
constexpr std::uint32_t kSm2KeyPairType = 3;
// An uncompressed SM2 point: 04 || X || Y.
constexpr std::uint32_t kSm2PointBytes = 65;
// The value of a container-name object: "kavro-names" with its terminating zero.
constexpr char kContainerNames[] = "kavro-names";
// CKA_EC_PARAMS of the pairs the keys make: the DER object identifier of the SM2 curve,
// 1.2.156.10197.1.301.
const CK_BYTE kSm2CurveParams[] = {0x06, 0x08, 0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x82, 0x2D};

P11::CK_SESSION_OBJECT* Session(CK_SESSION_HANDLE h) noexcept {
  return P11::Initialized() ? P11::m_SessionList.Find(h) : nullptr;
}

bool PublicState(CK_STATE state) noexcept {
  return state == CKS_RO_PUBLIC_SESSION || state == CKS_RW_PUBLIC_SESSION;
}

const CK_ATTRIBUTE* Find(const CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_ATTRIBUTE_TYPE type) noexcept {
  for (CK_ULONG i = 0; tmpl != nullptr && i < count; ++i)
    if (tmpl[i].type == type) return &tmpl[i];
  return nullptr;
}

bool TrueFlag(const CK_ATTRIBUTE* a) noexcept {
  return a != nullptr && a->pValue != nullptr && a->ulValueLen != 0 &&
         *static_cast<const CK_BYTE*>(a->pValue) != CK_FALSE;
}

// A CK_ULONG value of a template given in up to 8 little-endian bytes; false when the entry is
// absent or longer.
bool UlongOf(const CK_ATTRIBUTE* a, CK_ULONG* value) noexcept {
  if (a == nullptr || a->pValue == nullptr || a->ulValueLen == 0 || a->ulValueLen > 8)
    return false;
  CK_ULONG v = 0;
  for (CK_ULONG i = a->ulValueLen; i-- > 0;) v = v << 8 | static_cast<const CK_BYTE*>(a->pValue)[i];
  *value = v;
  return true;
}

// What a template's CKA_EC_PARAMS allows for a pair of the keys' one curve: CKR_OK when absent
// or SM2's identifier; another curve's identifier contradicts the mechanism; a value that is no
// object identifier is invalid.
CK_RV CurveParamsCheck(const CK_ATTRIBUTE* params) noexcept {
  if (params == nullptr) return CKR_OK;
  const auto* p = static_cast<const CK_BYTE*>(params->pValue);
  if (p == nullptr || params->ulValueLen < 3 || p[0] != 0x06 || p[1] != params->ulValueLen - 2)
    return CKR_ATTRIBUTE_VALUE_INVALID;
  if (params->ulValueLen == sizeof(kSm2CurveParams) &&
      std::memcmp(p, kSm2CurveParams, sizeof(kSm2CurveParams)) == 0)
    return CKR_OK;
  return CKR_TEMPLATE_INCONSISTENT;
}

// The mechanism table's flags of a type; 0 for a type the keys do not know.
CK_FLAGS MechanismFlags(CK_MECHANISM_TYPE type) noexcept {
  const Kavro::MechanismEntry* m = Kavro::FindMechanism(type);
  return m != nullptr ? m->flags : 0;
}

// The RSA moduli the keys generate.
bool RsaSizeMade(CK_ULONG bits) noexcept { return bits == 1024 || bits == 2048; }

// The bytes of a secret key each generation mechanism makes (its cipher's key length).
CK_ULONG SecretKeyLength(CK_MECHANISM_TYPE type) noexcept {
  switch (type) {
    case CKM_DES_KEY_GEN: return 8;
    case CKM_DES3_KEY_GEN: return 24;
    case CKM_KAVRO_KEY16_KEY_GEN: return 16;
    case CKM_KAVRO_KEY32_KEY_GEN: return 32;
    default: return 0;
  }
}

// DES keys carry odd parity in the low bit of each byte.
void SetOddParity(CK_BYTE* key, CK_ULONG len) noexcept {
  for (CK_ULONG i = 0; i < len; ++i) {
    CK_BYTE b = key[i] & 0xFE;
    int ones = 0;
    for (CK_BYTE v = b; v != 0; v >>= 1) ones += v & 1;
    key[i] = static_cast<CK_BYTE>(b | (ones % 2 == 0 ? 1 : 0));
  }
}

// Deletes a key pair on the key that no stored object holds yet.
void DeleteKeyPair(CK_SLOT_ID slot, CK_BYTE keyPairSlot) noexcept {
  std::uint8_t id = keyPairSlot;
  KAVRO_KEYPAIR_LIST list = {1, &id};
  P11::KavroT(&KAVROT_FUNCTION_LIST::KavroT_ManTokenParam, static_cast<std::uint32_t>(slot),
              KAVRO_PARAM_DELETE_KEYPAIRS, static_cast<void*>(&list));
}

// Stored objects belong to the slot, not to the session that made them.
void StoredBySlot(CK_OBJECT_HANDLE h) {
  Lock lock(P11::LibraryMutex());
  if (P11::CK_OBJECT_OBJECT* o = P11::X_HandleToObject(h)) o->session = 0;
}

// What one key-pair generation made, so that a failure can remove it again.
struct MadePair {
  CK_SLOT_ID slot = 0;
  CK_BYTE keyPairSlot = 0;
  CK_OBJECT_HANDLE privateKey = 0;
  CK_OBJECT_HANDLE publicKey = 0;
  CK_OBJECT_HANDLE container = 0;
  // The container the pair's key objects name.
  std::vector<CK_BYTE> containerName;

  // Removes the objects from the library's list, and from the key what it holds of the pair: the
  // key objects that name its slot and container, found by what the key holds now (a store that
  // reached the key and then failed included, never another's object), then the key pair. Runs
  // without the library lock for the key's part: deleting a key pair may ask for the key's button.
  void Undo() noexcept {
    {
      Lock lock(P11::LibraryMutex());
      for (CK_OBJECT_HANDLE h : {container, publicKey, privateKey})
        if (h != 0 && P11::X_HandleToObject(h) != nullptr) OBJECT_DestroyObject(slot, h);
    }
    if (keyPairSlot == 0) return;
    const KAVROT_CALL_PAIR pair = {keyPairSlot, static_cast<std::uint32_t>(containerName.size()),
                                   containerName.data()};
    KAVROT_TAKE_BACK back = {1, 0, &pair};
    P11::KavroT(&KAVROT_FUNCTION_LIST::KavroT_ManTokenParam, static_cast<std::uint32_t>(slot),
                std::uint32_t{KAVROT_PARAM_TAKE_BACK_PAIRS}, static_cast<void*>(&back));
  }
};

// The private key of a new pair: the caller's template with the pair's slot, key spec and
// container, always a private token object. Stored last: its directory write claims the slot and
// finishes the pair on the key, and it is the generation's last key command (everything the
// answer needs is read before it). A key pulled out before it leaves the pair marked and not
// claimed, taken back with the objects stored for it at the key's next use; a key pulled out
// after it leaves nothing for the call to learn.
CK_RV MakePrivateKey(MadePair* made, CK_SESSION_HANDLE session, CK_ATTRIBUTE* tmpl,
                     CK_ULONG count, CK_KEY_TYPE keyType, CK_BYTE keySpec,
                     const std::vector<CK_BYTE>& container, const std::vector<CK_BYTE>& value,
                     const CK_ATTRIBUTE* exponent) {
  CK_OBJECT_HANDLE h = 0;
  CK_RV rv = OBJECT_CreatePriKey(made->slot, session, tmpl, count, &h);
  if (rv != CKR_OK) return rv;
  made->privateKey = h;
  CK_BBOOL yes = CK_TRUE;
  CK_BYTE id = made->keyPairSlot;
  std::vector<CK_ATTRIBUTE> set = {
      {CKA_KEY_TYPE, &keyType, sizeof(keyType)},
      {CKA_TOKEN, &yes, 1},
      {CKA_PRIVATE, &yes, 1},
      {CKA_KAVRO_KEYPAIR_ID, &id, 1},
      {CKA_KAVRO_KEY_SPEC, &keySpec, 1},
      {CKA_KAVRO_CONTAINER, const_cast<CK_BYTE*>(container.data()), container.size()},
  };
  if (keyType == CKK_EC) {
    set.push_back({CKA_EC_PARAMS, const_cast<CK_BYTE*>(kSm2CurveParams), sizeof(kSm2CurveParams)});
    set.push_back({CKA_EC_POINT, const_cast<CK_BYTE*>(value.data()), value.size()});
  } else {
    set.push_back({CKA_MODULUS, const_cast<CK_BYTE*>(value.data()), value.size()});
    set.push_back(*exponent);
  }
  rv = OBJECT_SetAttribute(h, set.data(), set.size());
  if (rv != CKR_OK) return rv;
  StoredBySlot(h);
  rv = P11::X1_WriteObjectAndSetIndex(made->slot, &h, 1, made->keyPairSlot);
  // A refused write destroyed the object; one that could not be encoded stays to be undone.
  made->privateKey = rv == CKR_OK || OBJECT_ValidObject(h) == CKR_OK ? h : 0;
  return rv;
}

// The public key of a new pair, stored on the key when the template makes it a token object.
CK_RV MakePublicKey(MadePair* made, CK_SESSION_HANDLE session, CK_ATTRIBUTE* tmpl,
                    CK_ULONG count, CK_KEY_TYPE keyType, bool specGiven,
                    const std::vector<CK_BYTE>& container, const std::vector<CK_BYTE>& value,
                    CK_ULONG bits) {
  CK_OBJECT_HANDLE h = 0;
  CK_RV rv = OBJECT_CreatePubKey(made->slot, session, tmpl, count, &h);
  if (rv != CKR_OK) return rv;
  made->publicKey = h;
  CK_BYTE one = 1;
  CK_BYTE id = made->keyPairSlot;
  std::vector<CK_ATTRIBUTE> set = {
      {CKA_KEY_TYPE, &keyType, sizeof(keyType)},
      {CKA_KAVRO_KEYPAIR_ID, &id, 1},
  };
  if (keyType == CKK_EC) {
    set.push_back({CKA_EC_PARAMS, const_cast<CK_BYTE*>(kSm2CurveParams), sizeof(kSm2CurveParams)});
    set.push_back({CKA_EC_POINT, const_cast<CK_BYTE*>(value.data()), value.size()});
  } else {
    set.push_back({CKA_MODULUS, const_cast<CK_BYTE*>(value.data()), value.size()});
    set.push_back({CKA_MODULUS_BITS, &bits, sizeof(bits)});
  }
  if (!specGiven) {
    set.push_back({CKA_KAVRO_KEY_SPEC, &one, 1});
    set.push_back({CKA_KAVRO_CONTAINER, const_cast<CK_BYTE*>(container.data()), container.size()});
  }
  rv = OBJECT_SetAttribute(h, set.data(), set.size());
  if (rv != CKR_OK) return rv;
  CK_BYTE isPrivate = 0;
  {
    Lock lock(P11::LibraryMutex());
    const P11::CK_OBJECT_OBJECT* o = P11::X_HandleToObject(h);
    if (o == nullptr || P11::FirstByte(*o, CKA_TOKEN, CK_FALSE) == CK_FALSE) return CKR_OK;
    isPrivate = P11::FirstByte(*o, CKA_PRIVATE, CK_FALSE) != CK_FALSE ? 1 : 0;
  }
  StoredBySlot(h);
  rv = P11::X1_WriteObjectAndSetIndex(made->slot, &h, isPrivate, 0);
  made->publicKey = rv == CKR_OK || OBJECT_ValidObject(h) == CKR_OK ? h : 0;
  return rv;
}

// Whether a stored record is the public key of the key pair (its class and key-pair id).
bool PublicKeyOfPair(const std::vector<CK_BYTE>& record, CK_BYTE keyPairSlot) {
  const unsigned char* cursor = record.data();
  CK_ULONG left = record.size();
  bool publicKey = false;
  bool ofPair = false;
  while (left != 0) {
    P11::CP11ObjectAttribute item;
    if (!item.Create(&cursor, &left)) return false;
    const CK_ATTRIBUTE& a = item.Attribute();
    if (a.type == CKA_CLASS)
      publicKey = *static_cast<const CK_ULONG*>(a.pValue) == CKO_PUBLIC_KEY;
    if (a.type == CKA_KAVRO_KEYPAIR_ID)
      ofPair = a.ulValueLen == 1 && *static_cast<const CK_BYTE*>(a.pValue) == keyPairSlot;
  }
  return publicKey && ofPair;
}

// The public key of a new pair, read back before its private key is stored. Loads of other
// processes leave the public key of a pair marked for work under way; one removed all the same
// (its entry free, or holding another object) is stored again, so that the private key's store
// finishes a whole pair. Another process's change of its attributes meanwhile leaves it where it
// is. Callers hold the key's lock.
CK_RV KeepPublicKey(MadePair* made) {
  CK_BYTE isPrivate = 0;
  std::uint32_t index = 0;
  {
    Lock lock(P11::LibraryMutex());
    const P11::CK_OBJECT_OBJECT* o =
        made->publicKey != 0 ? P11::X_HandleToObject(made->publicKey) : nullptr;
    if (o == nullptr || o->tokenIndex == 0) return CKR_OK;
    isPrivate = P11::FirstByte(*o, CKA_PRIVATE, CK_FALSE) != CK_FALSE ? 1 : 0;
    index = static_cast<std::uint32_t>(o->tokenIndex);
  }
  // The entry read back at the record's size at most; a larger object answers
  // KAVROT_E_BUFFER_TOO_SMALL and is read at its own size.
  std::vector<CK_BYTE> held(kHeldRecordRoom);
  auto length = static_cast<std::uint32_t>(held.size());
  std::uint32_t rc =
      P11::KavroT(&KAVROT_FUNCTION_LIST::KavroT_ReadObject, static_cast<std::uint32_t>(made->slot),
                  std::uint32_t{isPrivate != 0 ? KAVROT_OBJECT_PRIVATE : KAVROT_OBJECT_PUBLIC},
                  index, held.data(), &length);
  if (rc == KAVROT_E_BUFFER_TOO_SMALL) {
    held.resize(length);
    rc = P11::KavroT(&KAVROT_FUNCTION_LIST::KavroT_ReadObject,
                     static_cast<std::uint32_t>(made->slot),
                     std::uint32_t{isPrivate != 0 ? KAVROT_OBJECT_PRIVATE : KAVROT_OBJECT_PUBLIC},
                     index, held.data(), &length);
  }
  // A free entry (or one holding another object now) answers KAVROT_E_DATA; any other failure
  // ends the call.
  if (rc == KAVROT_OK) {
    held.resize(std::min<std::size_t>(length, held.size()));
    if (PublicKeyOfPair(held, made->keyPairSlot)) return CKR_OK;
  } else if (rc != KAVROT_E_DATA) {
    return Map(rc);
  }
  // The entry is no longer this object's: a failure from here must not delete it.
  {
    Lock lock(P11::LibraryMutex());
    if (P11::CK_OBJECT_OBJECT* o = P11::X_HandleToObject(made->publicKey)) o->tokenIndex = 0;
  }
  CK_OBJECT_HANDLE h = made->publicKey;
  const CK_RV rv = P11::X1_WriteObjectAndSetIndex(made->slot, &h, isPrivate, 0);
  made->publicKey = rv == CKR_OK || OBJECT_ValidObject(h) == CKR_OK ? h : 0;
  return rv;
}

// The container-name object of the pair's container, unless the list holds one already.
CK_RV MakeContainerObject(MadePair* made, CK_SESSION_HANDLE session,
                          const std::vector<CK_BYTE>& container) {
  CK_OBJECT_CLASS data = CKO_DATA;
  CK_ATTRIBUTE names[3] = {
      {CKA_CLASS, &data, sizeof(data)},
      {CKA_VALUE, const_cast<char*>(kContainerNames), sizeof(kContainerNames)},
      {CKA_KAVRO_CONTAINER, const_cast<CK_BYTE*>(container.data()), container.size()},
  };
  CK_OBJECT_HANDLE found[2];
  CK_ULONG n = 0;
  CK_RV rv = OBJECT_FindOjbect(made->slot, names, 3, found, 2, &n);
  if (rv != CKR_OK || n != 0) return rv;
  rv = OBJECT_CreateData(made->slot, session, names, 3, &made->container);
  return rv;
}

}  // namespace

extern "C" {

P11_EXPORT CK_RV C_GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                               CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                               CK_OBJECT_HANDLE_PTR phKey) {
  CFunctionTrace trace("C_GenerateKey");
  return EntryCall([&]() -> CK_RV {
    P11_TRACE(" Mechanism:%08X", pMechanism != nullptr
                                     ? static_cast<unsigned>(pMechanism->mechanism) : 0u);
    P11_LogAttrs("C_GenerateKey", pTemplate, ulCount);
    if (!P11::Initialized()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (pMechanism == nullptr || phKey == nullptr || (ulCount != 0 && pTemplate == nullptr))
      return CKR_ARGUMENTS_BAD;
    CK_SLOT_ID slot = 0;
    const bool token = TrueFlag(Find(pTemplate, ulCount, CKA_TOKEN));
    bool isPrivate = TrueFlag(Find(pTemplate, ulCount, CKA_PRIVATE));
    P11::CKeyBinding binding;
    P11::SessionView session;
    if (const CK_RV checked = P11::CheckSession(hSession, binding, &session); checked != CKR_OK)
      return checked;
    // A secret key on the key is always stored private, so it needs a login as one.
    if ((isPrivate || token) && PublicState(session.state))
      return trace.Record(CKR_USER_NOT_LOGGED_IN);
    if (token && !(session.flags & CKF_RW_SESSION)) return trace.Record(CKR_SESSION_READ_ONLY);
    slot = session.slot;
    const CK_ULONG length = SecretKeyLength(pMechanism->mechanism);
    if (!(MechanismFlags(pMechanism->mechanism) & CKF_GENERATE) || length == 0)
      return trace.Record(CKR_MECHANISM_INVALID);
    CK_BYTE value[32];
    CK_RV rv = Map(P11_TOKEN_GenerateRandom(slot, nullptr, 0, value, length));
    if (rv == CKR_OK) {
      if (pMechanism->mechanism == CKM_DES_KEY_GEN || pMechanism->mechanism == CKM_DES3_KEY_GEN)
        SetOddParity(value, length);
      // The caller's template with the value added (a value it gave is not taken).
      std::vector<CK_ATTRIBUTE> tmpl;
      for (CK_ULONG i = 0; i < ulCount; ++i)
        if (pTemplate[i].type != CKA_VALUE) tmpl.push_back(pTemplate[i]);
      tmpl.push_back({CKA_VALUE, value, length});
      CK_OBJECT_HANDLE h = 0;
      P11::CTokenLock key(slot);
      {
        Lock lock(P11::LibraryMutex());
        rv = Session(hSession) == nullptr ? CKR_SESSION_HANDLE_INVALID : CKR_OK;
      }
      if (rv == CKR_OK)
        rv = P11::CreateInLibrary(slot, hSession, CKO_SECRET_KEY, tmpl.data(), tmpl.size(), token,
                                  isPrivate, &h);
      if (rv == CKR_OK) *phKey = h;
    }
    OPENSSL_cleanse(value, sizeof(value));
    P11_TRACE("C_GenerateKey rv=%08x\n", static_cast<unsigned>(rv));
    return trace.Record(rv);
  });
}

P11_EXPORT CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                   CK_ATTRIBUTE_PTR pPublicKeyTemplate,
                                   CK_ULONG ulPublicKeyAttributeCount,
                                   CK_ATTRIBUTE_PTR pPrivateKeyTemplate,
                                   CK_ULONG ulPrivateKeyAttributeCount,
                                   CK_OBJECT_HANDLE_PTR phPublicKey,
                                   CK_OBJECT_HANDLE_PTR phPrivateKey) {
  CFunctionTrace trace("C_GenerateKeyPair");
  return EntryCall([&]() -> CK_RV {
    CK_ATTRIBUTE* pub = pPublicKeyTemplate;
    CK_ATTRIBUTE* pri = pPrivateKeyTemplate;
    const CK_ULONG pubCount = ulPublicKeyAttributeCount;
    const CK_ULONG priCount = ulPrivateKeyAttributeCount;
    P11_TRACE(" Mechanism:%08X", pMechanism != nullptr
                                     ? static_cast<unsigned>(pMechanism->mechanism) : 0u);
    P11_LogAttrs("Pub ", pub, pubCount);
    P11_LogAttrs("Pri ", pri, priCount);
    if (!P11::Initialized()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (pMechanism == nullptr || phPublicKey == nullptr || phPrivateKey == nullptr ||
        (pubCount != 0 && pub == nullptr) || (priCount != 0 && pri == nullptr))
      return CKR_ARGUMENTS_BAD;
    MadePair made;
    P11::CKeyBinding binding;
    P11::SessionView session;
    if (const CK_RV checked = P11::CheckSession(hSession, binding, &session); checked != CKR_OK)
      return checked;
    if (PublicState(session.state)) return trace.Record(CKR_USER_NOT_LOGGED_IN);
    made.slot = session.slot;
    const CK_MECHANISM_TYPE mechanism = pMechanism->mechanism;
    const Kavro::MechanismEntry* entry = Kavro::FindMechanism(mechanism);
    if (entry == nullptr || !(entry->flags & CKF_GENERATE_KEY_PAIR))
      return trace.Record(CKR_MECHANISM_INVALID);
    // The mechanism chooses the kind of pair; a template naming another key type contradicts it.
    const bool ec = mechanism == CKM_EC_KEY_PAIR_GEN;
    const CK_KEY_TYPE keyType = ec ? CKK_EC : CKK_RSA;
    // The keys make pairs on one curve: a template that asks for another is refused.
    for (const auto& [tmpl, count] : {std::make_pair(pub, pubCount), std::make_pair(pri, priCount)}) {
      CK_ULONG given = 0;
      if (UlongOf(Find(tmpl, count, CKA_KEY_TYPE), &given) && given != keyType)
        return trace.Record(CKR_TEMPLATE_INCONSISTENT);
      const CK_RV curve = ec ? CurveParamsCheck(Find(tmpl, count, CKA_EC_PARAMS)) : CKR_OK;
      if (curve != CKR_OK) return trace.Record(curve);
    }
    const CK_ATTRIBUTE* specAttr = Find(pub, pubCount, CKA_KAVRO_KEY_SPEC);
    const bool specGiven = specAttr != nullptr && specAttr->pValue != nullptr && specAttr->ulValueLen != 0;
    const CK_BYTE keySpec = specGiven ? *static_cast<const CK_BYTE*>(specAttr->pValue) : 0;
    std::vector<CK_BYTE> container(kContainerRoom, 0);
    if (const CK_ATTRIBUTE* c = Find(pub, pubCount, CKA_KAVRO_CONTAINER)) {
      if (c->pValue == nullptr || c->ulValueLen > kContainerRoom)
        return trace.Record(CKR_ATTRIBUTE_VALUE_INVALID);
      const auto* p = static_cast<const CK_BYTE*>(c->pValue);
      container.assign(p, p + c->ulValueLen);
    }
    made.containerName = container;
    CK_ULONG bits = kSm2Bits;
    const CK_ATTRIBUTE* exponent = Find(pub, pubCount, CKA_PUBLIC_EXPONENT);
    if (!ec) {
      if (!UlongOf(Find(pub, pubCount, CKA_MODULUS_BITS), &bits) || bits < entry->minKeySize ||
          exponent == nullptr || exponent->pValue == nullptr || exponent->ulValueLen == 0)
        return trace.Record(CKR_TEMPLATE_INCONSISTENT);
      // A size the keys do not make is refused here, before the key is asked.
      if (!RsaSizeMade(bits)) return trace.Record(CKR_KEY_SIZE_RANGE);
    }

    // The pair on the key (without the library lock: the key takes its time).
    std::vector<CK_BYTE> value(kPublicRoom);
    CK_RV rv = CKR_OK;
    if (ec) {
      CK_BYTE point[kPublicRoom];
      CK_BYTE reply[KAVRO_KEYPAIR_MAX_REPLY];
      _S_DEV_KEYPAIRINFO item{};
      item.dwSize = KAVRO_KEYPAIR_ITEM_SIZE;
      item.dwKeyType = kSm2KeyPairType;
      item.dwBits = kSm2Bits;
      item.dwHashFlags = KAVRO_KEYPAIR_HASH_SM3;
      item.pbPubKey = point;
      item.pbReply = reply;
      std::uint32_t id = 0;
      rv = Map(P11::KavroT(&KAVROT_FUNCTION_LIST::KavroT_GeneratePairKeyEx,
                           static_cast<std::uint32_t>(made.slot), 1u, &item, &id,
                           static_cast<std::uint32_t*>(nullptr),
                           static_cast<std::uint32_t*>(nullptr)));
      made.keyPairSlot = static_cast<CK_BYTE>(id);
      // The point 04 || X || Y, kept as CKA_EC_POINT is read: a DER OCTET STRING around it.
      if (rv == CKR_OK && (item.dwPubKeyLen != kSm2PointBytes || point[0] != 0x04))
        rv = CKR_DEVICE_ERROR;
      if (rv == CKR_OK) {
        value = {0x04, static_cast<CK_BYTE>(kSm2PointBytes)};
        value.insert(value.end(), point, point + kSm2PointBytes);
      }
    } else {
      std::uint64_t length = value.size();
      std::uint8_t id = 0;
      rv = Map(P11_TOKEN_GeneratePairKey(made.slot, bits,
                         static_cast<unsigned char*>(exponent->pValue), exponent->ulValueLen, &id,
                         value.data(), &length));
      made.keyPairSlot = id;
      value.resize(rv == CKR_OK ? length : 0);
    }
    if (rv != CKR_OK) {
      // The pair's deletion changes the key's store (the slot's mark goes): under its lock, as
      // every store change of the process.
      if (made.keyPairSlot != 0) {
        P11::CTokenLock key(made.slot);
        DeleteKeyPair(made.slot, made.keyPairSlot);
      }
      return trace.Record(rv);
    }

    {
      // The objects are stored under the key's lock, without the library lock (the key takes
      // its time): no other work of this process on the key comes between the stores.
      P11::CTokenLock key(made.slot);
      {
        Lock lock(P11::LibraryMutex());
        rv = Session(hSession) == nullptr ? CKR_SESSION_HANDLE_INVALID : CKR_OK;
      }
      if (rv == CKR_OK)
        rv = MakePublicKey(&made, hSession, pub, pubCount, keyType, specGiven, container, value,
                           bits);
      if (rv == CKR_OK) rv = KeepPublicKey(&made);
      if (rv == CKR_OK) rv = MakeContainerObject(&made, hSession, container);
      // The session closed meanwhile: its session objects went, and so does the rest of the pair.
      if (rv == CKR_OK && P11::DropIfSessionClosed(made.slot, hSession)) rv = CKR_SESSION_CLOSED;
      // The finishing write, the call's last key command: what the answer needs was read before
      // it, so that the answer is the write's (a failure stored nothing, or lost the key in it).
      if (rv == CKR_OK)
        rv = MakePrivateKey(&made, hSession, pri, priCount, keyType, specGiven ? keySpec : 1,
                            container, value, exponent);
      if (rv != CKR_OK) {
        made.Undo();
      } else if (P11::DropIfSessionClosed(made.slot, hSession) &&
                 OBJECT_ValidObject(made.publicKey) != CKR_OK) {
        // Closed during the finishing write: the pair stays finished on the key with its token
        // objects, as any token object made in a session closing meanwhile; a public key held in
        // the session went with it.
        rv = CKR_SESSION_CLOSED;
      } else {
        *phPublicKey = made.publicKey;
        *phPrivateKey = made.privateKey;
      }
    }
    // The object API lists the new token objects after reading the key again.
    P11_TOKEN_CleanCache(made.slot, 3u);
    P11_TRACE("C_GenerateKeyPair rv=%08x\n", static_cast<unsigned>(rv));
    return trace.Record(rv);
  });
}

// Keys are not wrapped, unwrapped or derived here.
P11_EXPORT CK_RV C_WrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR, CK_OBJECT_HANDLE,
                           CK_OBJECT_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR pulWrappedKeyLen) {
  return EntryCall([&]() -> CK_RV {
    if (pulWrappedKeyLen == nullptr) return CKR_ARGUMENTS_BAD;
    if (!P11::Initialized()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    Lock lock(P11::LibraryMutex());
    P11::CKeyBinding binding;
    P11::CK_SESSION_OBJECT* s = nullptr;
    if (const CK_RV checked = P11::CheckedSession(hSession, binding, &s); checked != CKR_OK)
      return checked;
    return CKR_FUNCTION_NOT_SUPPORTED;
  });
}

P11_EXPORT CK_RV C_UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR, CK_OBJECT_HANDLE hUnwrappingKey,
                             CK_BYTE_PTR pWrappedKey, CK_ULONG, CK_ATTRIBUTE_PTR, CK_ULONG,
                             CK_OBJECT_HANDLE_PTR phKey) {
  CFunctionTrace trace("C_UnwrapKey ");
  return EntryCall([&]() -> CK_RV {
    P11_TRACE(" hUnwrappingKey  =%X", static_cast<unsigned>(hUnwrappingKey));
    if (pWrappedKey == nullptr || phKey == nullptr) return CKR_ARGUMENTS_BAD;
    Lock lock(P11::LibraryMutex());
    P11::CKeyBinding binding;
    P11::CK_SESSION_OBJECT* s = nullptr;
    if (const CK_RV checked = P11::CheckedSession(hSession, binding, &s); checked != CKR_OK)
      return checked;
    return CKR_FUNCTION_NOT_SUPPORTED;
  });
}

P11_EXPORT CK_RV C_DeriveKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE,
                             CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}

P11_EXPORT CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE) { return CKR_FUNCTION_NOT_SUPPORTED; }

P11_EXPORT CK_RV C_CancelFunction(CK_SESSION_HANDLE) { return CKR_FUNCTION_NOT_SUPPORTED; }

// The key takes no seed. Neither the seed nor random bytes are traced.
P11_EXPORT CK_RV C_SeedRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG) {
  CFunctionTrace trace("C_SeedRandom");
  return EntryCall([&]() -> CK_RV {
    if (!P11::Initialized()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    Lock lock(P11::LibraryMutex());
    P11::CKeyBinding binding;
    P11::CK_SESSION_OBJECT* s = nullptr;
    if (const CK_RV checked = P11::CheckedSession(hSession, binding, &s); checked != CKR_OK)
      return checked;
    return CKR_RANDOM_SEED_NOT_SUPPORTED;
  });
}

P11_EXPORT CK_RV C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pRandomData,
                                  CK_ULONG ulRandomLen) {
  CFunctionTrace trace("C_GenerateRandom");
  return EntryCall([&]() -> CK_RV {
    if (!P11::Initialized()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    P11::CKeyBinding binding;
    P11::SessionView session;
    if (const CK_RV checked = P11::CheckSession(hSession, binding, &session); checked != CKR_OK)
      return checked;
    const CK_SLOT_ID slot = session.slot;
    if (ulRandomLen == 0) return CKR_OK;
    if (pRandomData == nullptr || ulRandomLen > 0xFFFFFFFFul) return CKR_ARGUMENTS_BAD;
    const CK_RV rv =
        Map(P11_TOKEN_GenerateRandom(slot, nullptr, 0, pRandomData, ulRandomLen));
    P11_TRACE("C_GenerateRandom length %lu rv=%08x\n", static_cast<unsigned long>(ulRandomLen),
              static_cast<unsigned>(rv));
    return rv;
  });
}

}  // extern "C"
