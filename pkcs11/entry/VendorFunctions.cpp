// The three vendor functions after the standard function list: PKCS#7 packing of a signature
// made elsewhere, and Base64 in lines of 64 characters. They need neither C_Initialize nor a
// session. Output buffers: a null output asks for the size, *pulOutLen is the room. Each traces
// its entry and leave lines as every other entry point does, the leave line with its result.
#include "P11Entry.h"

using P11::CFunctionTrace;
using P11::EntryCall;
using P11::Map;

namespace {

// Whether text holds anything besides line breaks (text that decodes to nothing then is no
// Base64).
bool HasText(const CK_BYTE* in, CK_ULONG len) noexcept {
  for (CK_ULONG i = 0; i < len; ++i)
    if (in[i] != '\n' && in[i] != '\r') return true;
  return false;
}

}  // namespace

extern "C" {

P11_EXPORT CK_RV C_SignPKCS7(CK_BYTE_PTR pCert, CK_ULONG ulCertLen, CK_BYTE_PTR pSignature,
                             CK_ULONG ulSignatureLen, CK_BYTE_PTR pContent, CK_ULONG ulContentLen,
                             CK_BYTE_PTR pOut, CK_ULONG_PTR pulOutLen) {
  CFunctionTrace trace("C_SignPKCS7");
  return EntryCall([&]() -> CK_RV {
    if (pCert == nullptr || pSignature == nullptr || pulOutLen == nullptr ||
        (pContent == nullptr && ulContentLen != 0))
      return CKR_ARGUMENTS_BAD;
    std::uint64_t n = *pulOutLen;
    const CK_RV rv = Map(P11_TOKEN_SignPKCS7(pCert, ulCertLen, pSignature,
                                   ulSignatureLen, pContent, ulContentLen, pOut, &n));
    if (rv == CKR_OK || rv == CKR_BUFFER_TOO_SMALL) *pulOutLen = n;
    P11_TRACE("C_SignPKCS7 rv:%08X\n", static_cast<unsigned>(rv));
    return trace.Record(rv);
  });
}

P11_EXPORT CK_RV C_Base64Encode(CK_BYTE_PTR pIn, CK_ULONG ulInLen, CK_BYTE_PTR pOut,
                                CK_ULONG_PTR pulOutLen) {
  CFunctionTrace trace("C_Base64Encode");
  return EntryCall([&]() -> CK_RV {
    if (pulOutLen == nullptr || (pIn == nullptr && ulInLen != 0)) return CKR_ARGUMENTS_BAD;
    std::uint64_t n = *pulOutLen;
    const CK_RV rv = Map(P11_TOKEN_Base64Encode(pIn, ulInLen,
                                   reinterpret_cast<char*>(pOut), &n));
    if (rv == CKR_OK || rv == CKR_BUFFER_TOO_SMALL) *pulOutLen = n;
    P11_TRACE("C_Base64Encode rv:%08X\n", static_cast<unsigned>(rv));
    return trace.Record(rv);
  });
}

P11_EXPORT CK_RV C_Base64Decode(CK_BYTE_PTR pIn, CK_ULONG ulInLen, CK_BYTE_PTR pOut,
                                CK_ULONG_PTR pulOutLen) {
  CFunctionTrace trace("C_Base64Decode");
  return EntryCall([&]() -> CK_RV {
    if (pulOutLen == nullptr || (pIn == nullptr && ulInLen != 0)) return CKR_ARGUMENTS_BAD;
    std::uint64_t n = *pulOutLen;
    CK_RV rv = Map(P11_TOKEN_Base64Decode(reinterpret_cast<char*>(pIn), ulInLen, pOut,
                             &n));
    // The object API tells undecodable text only by an empty result.
    if (rv == CKR_OK && n == 0 && HasText(pIn, ulInLen)) rv = CKR_DATA_INVALID;
    if (rv == CKR_OK || rv == CKR_BUFFER_TOO_SMALL) *pulOutLen = n;
    P11_TRACE("C_Base64Decode rv:%08X\n", static_cast<unsigned>(rv));
    return trace.Record(rv);
  });
}

}  // extern "C"
