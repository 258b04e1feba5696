// The default attributes of the five object classes, in their order, and the shared values they
// point at. "Empty" entries have no value pointer and length 0.
#ifndef KAVRO_P11_TEMPLATES_H
#define KAVRO_P11_TEMPLATES_H

#include <p11-kit/pkcs11.h>

#include <cstdint>

namespace Kavro {

extern const CK_BBOOL c_btrue;
extern const CK_BBOOL c_bfalse;
extern const CK_ULONG c_dataClass;
extern const CK_ULONG c_certClass;
extern const CK_ULONG c_pubKeyClass;
extern const CK_ULONG c_priKeyClass;
extern const CK_ULONG c_secKeyClass;
extern const CK_ULONG c_certType;
extern const CK_ULONG c_pubKeyType;
extern const CK_ULONG c_priKeyType;
extern const CK_ULONG c_secKeyType;

constexpr std::uint64_t c_dataAttrCount = 8;
constexpr std::uint64_t c_certAttrCount = 12;
constexpr std::uint64_t c_pubKeyAttrCount = 16;
constexpr std::uint64_t c_priKeyAttrCount = 20;
constexpr std::uint64_t c_secKeyAttrCount = 23;

extern const CK_ATTRIBUTE c_dataTemplates[c_dataAttrCount];
extern const CK_ATTRIBUTE c_certTemplates[c_certAttrCount];
extern const CK_ATTRIBUTE c_pubKeyTemplates[c_pubKeyAttrCount];
extern const CK_ATTRIBUTE c_priKeyTemplates[c_priKeyAttrCount];
extern const CK_ATTRIBUTE c_secKeyTemplates[c_secKeyAttrCount];

// The default template of a class (0 data .. 4 secret key); false for any other class.
bool ClassTemplate(CK_ULONG objectClass, const CK_ATTRIBUTE** tmpl, std::uint64_t* count) noexcept;

}  // namespace Kavro

#endif
