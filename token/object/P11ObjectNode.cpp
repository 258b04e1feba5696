// The object node: attribute map, value buffer, class defaults, stored form and the key's store.
#include "P11ObjectNode.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include <openssl/rand.h>

#include "AlgCert.h"
#include "KavroToken.h"
#include "KavroTokenStore.h"
#include "P11ObjectAttribute.h"
#include "P11Templates.h"
#include "P11Token.h"
#include "TokenApiCalls.h"
#include "TokenParamRecords.h"
#include "krwcategories.h"
#include "krwexception.h"
#include "krwtrace.h"

// Failures of the node carry the source name "P11Object", the function's name and the line.
#define P11_OBJECT_THROW(code, message, function) \
  throw ::Kavro::CQVTException((code), (message), "P11Object", (function), __LINE__)

namespace Kavro {

namespace {

constexpr std::uint64_t kNotFound = ~std::uint64_t{0};
// Spare room of the value buffer after each reallocation.
constexpr std::uint64_t kSpareRoom = 1024;
// Extra room of a node read from the key.
constexpr std::uint64_t kStoredReserve = 64;

// Ties the object layer's stamp attribute type and length to the constants the store reads, so a
// change on either side fails the build rather than writing stamps the store cannot match.
static_assert(CKA_KAVRO_STAMP == kavrot::kObjectStampType &&
                  CKA_KAVRO_STAMP_LENGTH == kavrot::kObjectStampLength,
              "the object layer writes the stamp the store reads");

// Lengths are compared first. Any two empty values match whatever their pointers. A null pointer
// with a non-zero length never matches.
bool SameBytes(const CK_ATTRIBUTE& a, const CK_ATTRIBUTE& b) noexcept {
  if (a.ulValueLen != b.ulValueLen) return false;
  if (a.ulValueLen == 0) return true;
  if (a.pValue == nullptr || b.pValue == nullptr) return false;
  return std::memcmp(a.pValue, b.pValue, a.ulValueLen) == 0;
}

}  // namespace

// These seven types are hidden by GetAttribute on a sensitive object. DebugTemplate hides them on
// every object.
bool IsSecretAttribute(CK_ULONG type) noexcept {
  switch (type) {
    case CKA_VALUE:
    case CKA_PRIVATE_EXPONENT:
    case CKA_PRIME_1:
    case CKA_PRIME_2:
    case CKA_EXPONENT_1:
    case CKA_EXPONENT_2:
    case CKA_COEFFICIENT:
      return true;
    default:
      return false;
  }
}

CP11ObjectNode::CP11ObjectNode()
    : m_u64SlotID(0),
      m_u64Index(0),
      m_u64Session(0),
      m_attrMap(17, 0.75f, 0.25f, 2.25f, 10),
      m_u32LoadedTypes(0) {}

CP11ObjectNode::~CP11ObjectNode() {
  // Values may be secret (key components): nothing of them stays in freed memory.
  if (!m_valueBuffer.IsEmpty() && !m_valueBuffer.GetData()->IsShared()) {
    // Only the used length is wiped. A buffer whose data is shared with another holder is left
    // untouched.
    std::memset(m_valueBuffer.GetBuffer(), 0, static_cast<std::size_t>(m_valueBuffer.GetLength()));
  }
}

// CP11ObjectAttribute::Create advances cursor and lowers left for each record. Every record passes
// through SetAttribute with overwrite, so for a repeated type the last record wins. The class
// defaults are added afterwards and only fill gaps.
void CP11ObjectNode::CreateFromTLV(std::uint64_t slot, std::uint64_t index,
                                   const unsigned char* bytes, std::uint64_t len) {
  m_u64SlotID = slot;
  m_u64Index = index;
  // Preallocate takes an int, so len plus the reserve must stay below INT_MAX / 2. For example,
  // len 100 preallocates 164 bytes.
  if (len + kStoredReserve > static_cast<std::uint64_t>(INT_MAX / 2))
    P11_OBJECT_THROW(P11T_E_OBJECT_MALFORMED, "CP11ObjectAttribute::Create Fail!", "CreateFromTLV");
  m_valueBuffer.Preallocate(static_cast<int>(len + kStoredReserve));
  const unsigned char* cursor = bytes;
  // Null bytes give no records. The node then has no CKA_CLASS, and SetDefalutAttribute throws.
  std::uint64_t left = bytes != nullptr ? len : 0;
  while (left > 0) {
    CP11ObjectAttribute record;
    if (!record.Create(&cursor, &left))
      P11_OBJECT_THROW(P11T_E_OBJECT_MALFORMED, "CP11ObjectAttribute::Create Fail!",
                       "CreateFromTLV");
    SetAttribute(&record.Attribute(), 1, true);
  }
  SetDefalutAttribute();
}

// The index stays 0, so the node is a session object until WriteToToken stores it.
void CP11ObjectNode::CreateFromAttr(std::uint64_t slot, std::uint64_t session,
                                    const CK_ATTRIBUTE* tmpl, std::uint64_t count) {
  m_u64SlotID = slot;
  m_u64Session = session;
  SetAttribute(tmpl, count, true);
  SetDefalutAttribute();
}

// The whole template is checked before SetAttribute touches the map or the buffer.
void CP11ObjectNode::CheckTemplate(const CK_ATTRIBUTE* tmpl, std::uint64_t count) {
  if (tmpl == nullptr && count != 0)
    P11_OBJECT_THROW(P11T_E_INVALID_ARGUMENT, "Invalid Param!", "SetAttribute");
  for (std::uint64_t i = 0; i < count; ++i) {
    const CK_ATTRIBUTE& a = tmpl[i];
    if (a.pValue == nullptr && a.ulValueLen != 0)
      P11_OBJECT_THROW(P11T_E_INVALID_ARGUMENT, "Invalid Param!", "SetAttribute");
    // CK_ULONG types accept 4 bytes, which are widened later, or the native size.
    if (CP11ObjectAttribute::IsULongValue(a.type) && a.ulValueLen != 4 &&
        a.ulValueLen != sizeof(CK_ULONG))
      P11_OBJECT_THROW(P11T_E_INVALID_ARGUMENT, "Invalid Param!", "SetAttribute");
    // Any single value above INT_MAX / 4 is refused as a memory failure. This keeps the later int
    // casts of lengths in range.
    if (a.ulValueLen > static_cast<CK_ULONG>(INT_MAX / 4))
      P11_OBJECT_THROW(P11T_E_HOST_MEMORY, "Host Memory!", "SetAttribute");
  }
}

void CP11ObjectNode::SetAttribute(const CK_ATTRIBUTE* tmpl, std::uint64_t count, bool overwrite) {
  CheckTemplate(tmpl, count);
  for (std::uint64_t i = 0; i < count; ++i) {
    // The loop works on a copy, so the widening below can repoint it without touching the caller's
    // template.
    CK_ATTRIBUTE attr = tmpl[i];
    AttributeMap::CPair* pair = m_attrMap.Lookup(attr.type);
    if (pair != nullptr && !overwrite) continue;
    CK_ULONG widened = 0;
    // A 4-byte CK_ULONG is read as a uint32 and stored at full CK_ULONG width. The local widened
    // must stay alive until SetSingleAttribute has copied it.
    if (CP11ObjectAttribute::IsULongValue(attr.type) && attr.ulValueLen == 4) {
      std::uint32_t narrow = 0;
      std::memcpy(&narrow, attr.pValue, sizeof(narrow));
      widened = narrow;
      attr.pValue = &widened;
      attr.ulValueLen = sizeof(widened);
    }
    SetSingleAttribute(pair != nullptr ? &pair->m_value : nullptr, attr);
  }
}

// Only values still in the map are copied, so bytes of removed or shrunk values are dropped. The
// room is the old used length, dead bytes included, plus extra plus kSpareRoom: 200 used bytes and
// extra 30 give 1254.
void CP11ObjectNode::Repack(std::uint64_t extra) {
  const std::uint64_t room =
      static_cast<std::uint64_t>(m_valueBuffer.GetLength()) + extra + kSpareRoom;
  if (room > static_cast<std::uint64_t>(INT_MAX / 2))
    P11_OBJECT_THROW(P11T_E_HOST_MEMORY, "Host Memory!", "SetSingleAttribute");
  KRW::CBufferT<unsigned char> fresh;
  fresh.Preallocate(static_cast<int>(room));
  // Copies first, pointers after: a failure leaves every entry on the old buffer.
  for (KRW::POSITION pos = m_attrMap.GetStartPosition(); pos != nullptr;) {
    const AttributeMap::CPair* pair = m_attrMap.GetNext(pos);
    const CK_ATTRIBUTE& v = pair->m_value;
    if (v.ulValueLen != 0)
      fresh.Append(static_cast<const unsigned char*>(v.pValue), static_cast<int>(v.ulValueLen));
  }
  const unsigned char* base = fresh.GetCBuffer();
  std::uint64_t offset = 0;
  // This pass walks the map in the same order as the copy pass, so each running offset lands on
  // that entry's bytes.
  for (KRW::POSITION pos = m_attrMap.GetStartPosition(); pos != nullptr;) {
    CK_ATTRIBUTE& v = m_attrMap.GetNext(pos)->m_value;
    if (v.ulValueLen == 0) continue;
    v.pValue = const_cast<unsigned char*>(base + offset);
    offset += v.ulValueLen;
  }
  // Assigning last means a throw above leaves every pointer and the old buffer as they were.
  m_valueBuffer = fresh;
}

// A value that fits the existing slot is written in place. An empty new type gets a null pointer.
// Anything else is appended at the buffer's end, after a Repack when needed.
void CP11ObjectNode::SetSingleAttribute(CK_ATTRIBUTE* existing, const CK_ATTRIBUTE& attr) {
  const std::uint64_t n = attr.ulValueLen;
  // memmove allows the source to overlap the slot. A shrink leaves the slot's tail dead until the
  // next Repack: 8 bytes replaced by 3 leave 5.
  if (existing != nullptr && existing->ulValueLen >= n) {
    if (n != 0) std::memmove(existing->pValue, attr.pValue, n);
    existing->ulValueLen = n;
    if (n == 0) existing->pValue = nullptr;
    return;
  }
  // This is reached only for a new type, because an existing entry always takes the in-place path
  // when n is 0.
  if (n == 0) {
    m_attrMap.SetAt(attr.type, CK_ATTRIBUTE{attr.type, nullptr, 0});
    return;
  }
  // The new value may lie in the old buffer: it stays alive until the value is copied.
  KRW::CBufferT<unsigned char> previous;
  const std::uint64_t freeRoom =
      static_cast<std::uint64_t>(m_valueBuffer.GetAllocLength() - m_valueBuffer.GetLength());
  // Repack runs when the free room cannot take n, or when the data is shared, so the append never
  // writes into shared memory. Repack also moves existing's pointer, which is why existing is
  // repointed after the append.
  if (freeRoom < n || m_valueBuffer.GetData()->IsShared()) {
    previous = m_valueBuffer;
    Repack(n);
  }
  // The offset is taken after any Repack, so it indexes the buffer the value actually lands in.
  const int offset = m_valueBuffer.GetLength();
  m_valueBuffer.Append(static_cast<const unsigned char*>(attr.pValue), static_cast<int>(n));
  unsigned char* value = m_valueBuffer.GetBuffer() + offset;
  if (existing != nullptr) {
    existing->pValue = value;
    existing->ulValueLen = n;
  } else {
    m_attrMap.SetAt(attr.type, CK_ATTRIBUTE{attr.type, value, n});
  }
}

void CP11ObjectNode::RemoveAttribute(const CK_ATTRIBUTE* tmpl, std::uint64_t count) {
  if (tmpl == nullptr && count != 0)
    P11_OBJECT_THROW(P11T_E_INVALID_ARGUMENT, "Invalid Param!", "RemoveAttribute");
  // Only the map entry goes. Its bytes stay in the value buffer until a Repack skips them.
  for (std::uint64_t i = 0; i < count; ++i) m_attrMap.RemoveKey(tmpl[i].type);
}

const CK_ATTRIBUTE* CP11ObjectNode::Lookup(CK_ULONG type) const noexcept {
  const AttributeMap::CPair* pair = m_attrMap.Lookup(type);
  return pair != nullptr ? &pair->m_value : nullptr;
}

bool CP11ObjectNode::IsSensitive() const noexcept {
  // With neither attribute present, the defaults 0 and 1 make the object non-sensitive.
  return GetValue_Byte(CKA_SENSITIVE, 0) != 0 || GetValue_Byte(CKA_EXTRACTABLE, 1) == 0;
}

std::uint32_t CP11ObjectNode::GetAttribute(CK_ATTRIBUTE* tmpl, std::uint64_t count,
                                           bool withSecrets) const noexcept {
  if (tmpl == nullptr) return count == 0 ? P11T_OK : P11T_E_INVALID_ARGUMENT;
  // withSecrets both stops the hiding of secret values and lets the stamp through.
  const bool sensitive = !withSecrets && IsSensitive();
  std::uint32_t result = P11T_OK;
  for (std::uint64_t i = 0; i < count; ++i) {
    CK_ATTRIBUTE& entry = tmpl[i];
    const CK_ATTRIBUTE* held = Lookup(entry.type);
    // The stamp is the store's mark of the object, no attribute of the caller's.
    if (held == nullptr || (sensitive && IsSecretAttribute(entry.type)) ||
        (!withSecrets && entry.type == CKA_KAVRO_STAMP)) {
      // ATTRIBUTE_ABSENT replaces even an earlier BUFFER_TOO_SMALL, so both [short buffer, absent]
      // and [absent, short buffer] end as ATTRIBUTE_ABSENT.
      entry.ulValueLen = CK_UNAVAILABLE_INFORMATION;
      result = P11T_E_ATTRIBUTE_ABSENT;
      continue;
    }
    if (entry.pValue != nullptr) {
      // When the caller's buffer is too small, nothing is copied, but the true length is still
      // reported below.
      if (entry.ulValueLen >= held->ulValueLen) {
        if (held->ulValueLen != 0) std::memcpy(entry.pValue, held->pValue, held->ulValueLen);
      } else if (result == P11T_OK) {
        result = P11T_E_BUFFER_TOO_SMALL;
      }
    }
    entry.ulValueLen = held->ulValueLen;
  }
  return result;
}

std::uint64_t CP11ObjectNode::GetValue(CK_ULONG type, void* out, std::uint64_t outLen,
                                       bool mustExist) const {
  const CK_ATTRIBUTE* held = Lookup(type);
  if (held == nullptr) {
    if (mustExist) P11_OBJECT_THROW(P11T_E_ATTRIBUTE_ABSENT, "Not Found!", "GetValue");
    return kNotFound;
  }
  // A null out makes this a length query.
  if (out == nullptr) return held->ulValueLen;
  if (outLen < held->ulValueLen) P11_OBJECT_THROW(P11T_E_BUFFER_TOO_SMALL, "Too Small!", "GetValue");
  if (held->ulValueLen != 0) std::memcpy(out, held->pValue, held->ulValueLen);
  return held->ulValueLen;
}

bool CP11ObjectNode::GetValue(CK_ULONG type, KRW::CBufferT<unsigned char>& buffer) const {
  const CK_ATTRIBUTE* held = Lookup(type);
  if (held == nullptr) return false;
  buffer.SetCBuffer(static_cast<const unsigned char*>(held->pValue),
                    static_cast<int>(held->ulValueLen));
  return true;
}

KRW::CBufferT<unsigned char> CP11ObjectNode::GetValue(CK_ULONG type, bool mustExist) const {
  KRW::CBufferT<unsigned char> buffer;
  if (!GetValue(type, buffer) && mustExist)
    P11_OBJECT_THROW(P11T_E_ATTRIBUTE_ABSENT, "Not Found!", "GetValue");
  return buffer;
}

std::uint8_t CP11ObjectNode::GetValue_Byte(CK_ULONG type, std::uint8_t def) const noexcept {
  const CK_ATTRIBUTE* held = Lookup(type);
  if (held == nullptr || held->ulValueLen == 0) return def;
  // Only the first byte is read, as for a CK_BBOOL.
  return *static_cast<const std::uint8_t*>(held->pValue);
}

CK_ULONG CP11ObjectNode::GetValue_ULong(CK_ULONG type, std::uint8_t def) const noexcept {
  const CK_ATTRIBUTE* held = Lookup(type);
  if (held == nullptr) return def;
  CK_ULONG value = 0;
  // At most sizeof(CK_ULONG) bytes are copied into a zeroed value. An empty value gives 0, not
  // def.
  const std::uint64_t n = held->ulValueLen < sizeof(value) ? held->ulValueLen : sizeof(value);
  if (n != 0) std::memcpy(&value, held->pValue, n);
  return value;
}

void CP11ObjectNode::SetValue(CK_ULONG type, const void* data, std::uint64_t len, bool overwrite) {
  const CK_ATTRIBUTE attr = {type, const_cast<void*>(data), len};
  // Going through SetAttribute applies the same checks and the 4-byte widening.
  SetAttribute(&attr, 1, overwrite);
}

void CP11ObjectNode::SetValue(CK_ULONG type, const KRW::CBufferT<unsigned char>& buffer,
                              bool overwrite) {
  SetValue(type, buffer.GetCBuffer(), static_cast<std::uint64_t>(buffer.GetLength()), overwrite);
}

bool CP11ObjectNode::Find(const CK_ATTRIBUTE* tmpl, std::uint64_t count) const noexcept {
  if (tmpl == nullptr) return count == 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    const CK_ATTRIBUTE* held = Lookup(tmpl[i].type);
    if (held == nullptr || !SameBytes(*held, tmpl[i])) return false;
  }
  return true;
}

std::uint64_t CP11ObjectNode::GetSize() const noexcept {
  std::uint64_t size = 0;
  for (KRW::POSITION pos = m_attrMap.GetStartPosition(); pos != nullptr;)
    size += m_attrMap.GetNext(pos)->m_value.ulValueLen + 16;
  return size;
}

// CKA_CLASS is always written because it selects the defaults on loading. Certificate fields are
// left out because SetDefalutCertAttribute derives them again from CKA_VALUE. If the class is
// unknown, defaults stays null and nothing is filtered.
KRW::CBufferT<unsigned char> CP11ObjectNode::GetBytesFilter() const {
  const CK_ULONG objectClass = GetClass();
  const std::uint8_t keyPairId = GetValue_Byte(CKA_KAVRO_KEYPAIR_ID, 0);
  const CK_ATTRIBUTE* defaults = nullptr;
  std::uint64_t defaultCount = 0;
  ClassTemplate(objectClass, &defaults, &defaultCount);

  KRW::CBufferT<unsigned char> out;
  for (KRW::POSITION pos = m_attrMap.GetStartPosition(); pos != nullptr;) {
    const CK_ATTRIBUTE& attr = m_attrMap.GetNext(pos)->m_value;
    bool write = true;
    switch (attr.type) {
      case CKA_CLASS:
        break;
      case CKA_ISSUER:
      case CKA_SERIAL_NUMBER:
      case CKA_SUBJECT:
        write = objectClass != CKO_CERTIFICATE;  // derived from the certificate again
        break;
      case CKA_MODULUS:
        write = keyPairId == 0;  // the key gives it for a key pair
        break;
      default:
        // A value equal to its class default byte for byte is left out. For example, a data
        // object's CKA_TOKEN false is dropped, while CKA_TOKEN true is written.
        for (std::uint64_t i = 0; i < defaultCount && write; ++i)
          if (defaults[i].type == attr.type && SameBytes(defaults[i], attr)) write = false;
        break;
    }
    if (!write) continue;
    // The record's piece is L + 8 bytes, zeroed: a CK_ULONG's bytes behind its number stay 0.
    const std::uint64_t piece = c_recordHeadSize + attr.ulValueLen;
    const int at = out.GetLength();
    // This check keeps the int length of out from overflowing.
    if (piece > static_cast<std::uint64_t>(INT_MAX - at))
      P11_OBJECT_THROW(P11T_E_HOST_MEMORY, "Host Memory!", "GetBytesFilter");
    unsigned char* p = out.GetBufferSetLength(at + static_cast<int>(piece)) + at;
    std::memset(p, 0, piece);
    std::uint64_t room = piece;
    CP11ObjectAttribute::GetBytes(attr, p, &room);
  }
  return out;
}

void CP11ObjectNode::WriteToToken(bool pinVerified) {
  // A non-zero index means the object is already stored.
  if (m_u64Index != 0) P11_OBJECT_THROW(P11T_E_HANDLE_INVALID, "HANDLE INVALID", "WriteToToken");
  const std::uint32_t kind = IsPrivate() ? P11T_KIND_PRIVATE : P11T_KIND_PUBLIC;
  const std::uint8_t keyPairId = GetValue_Byte(CKA_KAVRO_KEYPAIR_ID, 0);
  std::uint32_t mask = 0;
  if (GetClass() == CKO_PRIVATE_KEY && keyPairId != 0) {
    // The directory's key-pair mask has 16 bits.
    if (keyPairId > 16) P11_OBJECT_THROW(P11T_E_INVALID_ARGUMENT, "Invalid Param!", "WriteToToken");
    // keyPairId 1 gives mask 0x1, 3 gives 0x4, and 16 gives 0x8000.
    mask = 1u << (keyPairId - 1);
  }
  // A new object: a fresh stamp, whatever the template said.
  unsigned char stamp[CKA_KAVRO_STAMP_LENGTH];
  if (RAND_bytes(stamp, sizeof stamp) != 1)
    P11_OBJECT_THROW(P11T_E_GENERAL, "", "WriteToToken");
  // The stamp is set before GetBytesFilter, so the stored bytes carry it. It is no class default,
  // so it is never filtered out.
  SetValue(CKA_KAVRO_STAMP, stamp, sizeof stamp, true);
  KRW::CBufferT<unsigned char> bytes = GetBytesFilter();
  std::int32_t newIndex = 0;
  // The skip flag is ORed into the slot number.
  const std::uint32_t slot = static_cast<std::uint32_t>(m_u64SlotID) |
                            (pinVerified ? KAVROT_SLOT_SKIP_PIN_CHECK : 0u);
  const std::uint32_t result = P11_TOKEN_CreateTokenObjcet(
      slot, kind, &newIndex, bytes.GetBuffer(),
      static_cast<std::uint32_t>(bytes.GetLength()), mask);
  // The index is set only after success, so a failed store leaves a session object that can be
  // written again.
  if (result != P11T_OK) P11_OBJECT_THROW(result, "", "WriteToToken");
  m_u64Index = static_cast<std::uint64_t>(newIndex);
  // The record as stored (the caller holds the key's store lock).
  m_u64Revision = kavrot::EntryRevision(static_cast<std::uint32_t>(m_u64SlotID),
                                        static_cast<std::uint32_t>(newIndex));
}

void CP11ObjectNode::DeleteFromToken() {
  // Only a token object has an entry to remove.
  if (m_u64Index == 0) P11_OBJECT_THROW(P11T_E_HANDLE_INVALID, "HANDLE INVALID", "DeleteFromToken");
  const auto slot = static_cast<std::uint32_t>(m_u64SlotID);
  const std::uint8_t keyPairId = GetValue_Byte(CKA_KAVRO_KEYPAIR_ID, 0);
  if (GetClass() == CKO_PRIVATE_KEY && keyPairId != 0) {
    // The private key in its key-pair slot first (the key may ask for its button).
    std::uint8_t id = keyPairId;
    KAVRO_KEYPAIR_LIST list = {1, &id};
    const std::uint32_t result = TokenApi::ManTokenParam(slot, KAVRO_PARAM_DELETE_KEYPAIRS, &list);
    if (!KeyPairDeleted(result)) P11_OBJECT_THROW(result, "", "DeleteFromToken");
  }
  // Once a pair went, the entry's write refused (others wrote the key's files meanwhile) is made
  // again: a private key is never left behind its pair.
  const bool pairGone = GetClass() == CKO_PRIVATE_KEY && keyPairId != 0;
  std::uint32_t result = KAVROT_OK;
  // Up to four attempts are made, but only when a key pair was deleted above and the store answers
  // KEY_SERVED_OTHERS. Otherwise there is exactly one attempt.
  for (int attempt = 0; attempt < 4; ++attempt) {
    result = KavroT_DeleteObject(slot, IsPrivate() ? P11T_KIND_PRIVATE : P11T_KIND_PUBLIC,
                                 static_cast<std::uint32_t>(m_u64Index), 0);
    if (result != KAVROT_E_KEY_SERVED_OTHERS || !pairGone) break;
  }
  if (result != KAVROT_OK) P11_OBJECT_THROW(result, "", "DeleteFromToken");
}

void CP11ObjectNode::SetDefalutAttribute() {
  const CK_ATTRIBUTE* defaults = nullptr;
  std::uint64_t count = 0;
  // Without CKA_CLASS, GetClass falls back to 0xFF, which ClassTemplate does not accept, so the
  // node throws here.
  if (!ClassTemplate(GetClass(), &defaults, &count))
    P11_OBJECT_THROW(P11T_E_ATTRIBUTE_ABSENT, "TYPE INVALID", "SetDefalutAttribute");
  SetAttribute(defaults, count, false);
  // This runs after the defaults, with overwrite, so the derived fields replace the empty
  // defaults.
  if (GetClass() == CKO_CERTIFICATE) SetDefalutCertAttribute();
}

// It returns quietly when there is no value or no parsable certificate. Fields GetField cannot
// supply keep their previous values.
void CP11ObjectNode::SetDefalutCertAttribute() {
  const CK_ATTRIBUTE* value = Lookup(CKA_VALUE);
  // CAlgCert takes an int length, hence the INT_MAX bound.
  if (value == nullptr || value->ulValueLen == 0 || value->ulValueLen > INT_MAX) return;
  const CAlgCert cert(static_cast<const unsigned char*>(value->pValue),
                      static_cast<int>(value->ulValueLen));
  if (!cert.HasCertificate()) return;
  const struct {
    int field;
    CK_ULONG type;
  } fields[] = {
      {CAlgCert::FIELD_SERIAL_NUMBER, CKA_SERIAL_NUMBER},
      {CAlgCert::FIELD_ISSUER, CKA_ISSUER},
      {CAlgCert::FIELD_SUBJECT, CKA_SUBJECT},
  };
  for (const auto& f : fields) {
    KRW::CBufferT<unsigned char> der;
    if (cert.GetField(f.field, der)) SetValue(f.type, der, true);
  }
}

void CP11ObjectNode::DebugTemplate() const {
  KRW::CTrace trace(__FILE__, __LINE__, &g_TokenTrace);
  trace.Entry(KRW::KRW_TRACE_LEVEL_INFO, "P11_Token_LogAttrs");
  for (KRW::POSITION pos = m_attrMap.GetStartPosition(); pos != nullptr;) {
    const CK_ATTRIBUTE& attr = m_attrMap.GetNext(pos)->m_value;
    // Empty values are held with null pointers, so they are traced as NULL with their length.
    if (attr.pValue == nullptr) {
      KRW_TRACE(g_TokenTrace, KRW::KRW_TRACE_LEVEL_INFO, "attr type is %x data is NULL len %x\n",
                static_cast<unsigned>(attr.type), static_cast<unsigned>(attr.ulValueLen));
      continue;
    }
    char title[96];
    // snprintf truncates the title to 95 characters.
    std::snprintf(title, sizeof(title), "%s Template, TYPE:%08lX, DATA<%lu>", "DebugTemplate",
                  attr.type, attr.ulValueLen);
    // Key values and a data object's value are shown by type and length only, whatever the
    // object's sensitivity: a private data object is not sensitive.
    if (IsSecretAttribute(attr.type)) {
      KRW_TRACE(g_TokenTrace, KRW::KRW_TRACE_LEVEL_INFO, "%s\n", title);
    } else {
      trace.WriteHex(KRW::KRW_TRACE_LEVEL_INFO, title, attr.pValue,
                     static_cast<int>(attr.ulValueLen));
    }
  }
}

CP11ObjectNodePtr NewObjectNode() {
  CP11ObjectNode* raw = nullptr;
  // A failed CreateInstance or a null result is thrown as out of memory.
  if (KRW::CSmartObject<CP11ObjectNode>::CreateInstance(&raw) != 0 || raw == nullptr)
    KRW::KrwThrow(KRW::KRW_E_OUTOFMEMORY);
  CP11ObjectNodePtr node;
  node.Attach(raw);
  return node;
}

}  // namespace Kavro
