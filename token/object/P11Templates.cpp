// The class default templates.
#include "P11Templates.h"

namespace Kavro {

// The template entries point at these constants. Their static lifetime keeps those pointers valid
// whenever SetAttribute or GetBytesFilter reads them.
const CK_BBOOL c_btrue = 1;
const CK_BBOOL c_bfalse = 0;
const CK_ULONG c_dataClass = CKO_DATA;
const CK_ULONG c_certClass = CKO_CERTIFICATE;
const CK_ULONG c_pubKeyClass = CKO_PUBLIC_KEY;
const CK_ULONG c_priKeyClass = CKO_PRIVATE_KEY;
const CK_ULONG c_secKeyClass = CKO_SECRET_KEY;
const CK_ULONG c_certType = CKC_X_509;
const CK_ULONG c_pubKeyType = CKK_RSA;
const CK_ULONG c_priKeyType = CKK_RSA;
const CK_ULONG c_secKeyType = CKK_DES;

namespace {

// const is cast away only to fit CK_ATTRIBUTE's non-const pValue. The node only reads these values
// and copies them into its own buffer.
constexpr CK_ATTRIBUTE Value(CK_ATTRIBUTE_TYPE type, const CK_ULONG& v) {
  return {type, const_cast<CK_ULONG*>(&v), sizeof(CK_ULONG)};
}
constexpr CK_ATTRIBUTE Bool(CK_ATTRIBUTE_TYPE type, const CK_BBOOL& v) {
  return {type, const_cast<CK_BBOOL*>(&v), sizeof(CK_BBOOL)};
}
// A null, zero-length entry passes CheckTemplate. It makes the type present with an empty value.
constexpr CK_ATTRIBUTE Empty(CK_ATTRIBUTE_TYPE type) { return {type, nullptr, 0}; }

}  // namespace

// GetBytesFilter compares the node's attributes with these entries. Values equal to a default are
// not stored, and CreateFromTLV restores them on loading.
const CK_ATTRIBUTE c_dataTemplates[c_dataAttrCount] = {
    Value(CKA_CLASS, c_dataClass), Bool(CKA_TOKEN, c_bfalse),      Bool(CKA_PRIVATE, c_bfalse),
    Empty(CKA_LABEL),              Bool(CKA_MODIFIABLE, c_btrue), Empty(CKA_APPLICATION),
    Empty(CKA_VALUE),              Empty(CKA_OBJECT_ID),
};

const CK_ATTRIBUTE c_certTemplates[c_certAttrCount] = {
    Value(CKA_CLASS, c_certClass),
    Bool(CKA_TOKEN, c_bfalse),
    Bool(CKA_PRIVATE, c_bfalse),
    Bool(CKA_MODIFIABLE, c_btrue),
    Empty(CKA_LABEL),
    Value(CKA_CERTIFICATE_TYPE, c_certType),
    Empty(CKA_SUBJECT),
    Empty(CKA_ID),
    Empty(CKA_ISSUER),
    Empty(CKA_SERIAL_NUMBER),
    Empty(CKA_VALUE),
    Bool(CKA_TRUSTED, c_btrue),
};

// A public key defaults to RSA, with encryption, verification, recovery and wrapping enabled.
const CK_ATTRIBUTE c_pubKeyTemplates[c_pubKeyAttrCount] = {
    Value(CKA_CLASS, c_pubKeyClass),
    Bool(CKA_TOKEN, c_bfalse),
    Bool(CKA_PRIVATE, c_bfalse),
    Value(CKA_KEY_TYPE, c_pubKeyType),
    Bool(CKA_MODIFIABLE, c_btrue),
    Empty(CKA_LABEL),
    Empty(CKA_ID),
    Empty(CKA_START_DATE),
    Empty(CKA_END_DATE),
    Bool(CKA_DERIVE, c_bfalse),
    Bool(CKA_LOCAL, c_bfalse),
    Empty(CKA_SUBJECT),
    Bool(CKA_ENCRYPT, c_btrue),
    Bool(CKA_VERIFY, c_btrue),
    Bool(CKA_VERIFY_RECOVER, c_btrue),
    Bool(CKA_WRAP, c_btrue),
};

// Private keys default to CKA_SENSITIVE true and CKA_EXTRACTABLE false. IsSensitive therefore
// holds unless the template sets both the other way.
const CK_ATTRIBUTE c_priKeyTemplates[c_priKeyAttrCount] = {
    Value(CKA_CLASS, c_priKeyClass),
    Bool(CKA_TOKEN, c_bfalse),
    Bool(CKA_PRIVATE, c_btrue),
    Value(CKA_KEY_TYPE, c_priKeyType),
    Bool(CKA_MODIFIABLE, c_btrue),
    Empty(CKA_LABEL),
    Empty(CKA_ID),
    Empty(CKA_START_DATE),
    Empty(CKA_END_DATE),
    Bool(CKA_DERIVE, c_bfalse),
    Bool(CKA_LOCAL, c_bfalse),
    Empty(CKA_SUBJECT),
    Bool(CKA_SENSITIVE, c_btrue),
    Bool(CKA_DECRYPT, c_btrue),
    Bool(CKA_SIGN, c_btrue),
    Bool(CKA_SIGN_RECOVER, c_btrue),
    Bool(CKA_UNWRAP, c_btrue),
    Bool(CKA_EXTRACTABLE, c_bfalse),
    Bool(CKA_ALWAYS_SENSITIVE, c_btrue),
    Bool(CKA_NEVER_EXTRACTABLE, c_btrue),
};

// Secret keys default to DES, not sensitive and extractable. Secret values are hidden only if the
// template sets CKA_SENSITIVE true or CKA_EXTRACTABLE false.
const CK_ATTRIBUTE c_secKeyTemplates[c_secKeyAttrCount] = {
    Value(CKA_CLASS, c_secKeyClass),
    Bool(CKA_TOKEN, c_bfalse),
    Bool(CKA_PRIVATE, c_bfalse),
    Bool(CKA_MODIFIABLE, c_btrue),
    Empty(CKA_LABEL),
    Value(CKA_KEY_TYPE, c_secKeyType),
    Empty(CKA_ID),
    Empty(CKA_START_DATE),
    Empty(CKA_END_DATE),
    Bool(CKA_DERIVE, c_btrue),
    Bool(CKA_LOCAL, c_bfalse),
    Bool(CKA_SENSITIVE, c_bfalse),
    Bool(CKA_ENCRYPT, c_bfalse),
    Bool(CKA_DECRYPT, c_bfalse),
    Bool(CKA_SIGN, c_bfalse),
    Bool(CKA_VERIFY, c_bfalse),
    Bool(CKA_WRAP, c_bfalse),
    Bool(CKA_UNWRAP, c_bfalse),
    Bool(CKA_EXTRACTABLE, c_btrue),
    Bool(CKA_ALWAYS_SENSITIVE, c_bfalse),
    Bool(CKA_NEVER_EXTRACTABLE, c_bfalse),
    Empty(CKA_VALUE),
    Empty(CKA_VALUE_LEN),
};

// An unknown class returns false and leaves both outputs untouched. SetDefalutAttribute turns that
// into a throw, while GetBytesFilter filters nothing.
bool ClassTemplate(CK_ULONG objectClass, const CK_ATTRIBUTE** tmpl, std::uint64_t* count) noexcept {
  switch (objectClass) {
    case CKO_DATA: *tmpl = c_dataTemplates; *count = c_dataAttrCount; return true;
    case CKO_CERTIFICATE: *tmpl = c_certTemplates; *count = c_certAttrCount; return true;
    case CKO_PUBLIC_KEY: *tmpl = c_pubKeyTemplates; *count = c_pubKeyAttrCount; return true;
    case CKO_PRIVATE_KEY: *tmpl = c_priKeyTemplates; *count = c_priKeyAttrCount; return true;
    case CKO_SECRET_KEY: *tmpl = c_secKeyTemplates; *count = c_secKeyAttrCount; return true;
    default: return false;
  }
}

}  // namespace Kavro
