// The certificates on the keys and their names: the lists the bank API reads through the PKCS#11
// access object, the attributes of one key pair, the name lookups behind getAllCertDN,
// GetDeviceSN and EnumCertsDNByIsser, and the key-pair records of the enrolment side.
//
// Certificate list: per certificate object of the key, in search order, a u16 big-endian length
// and the DER. Container-name list, in step with it: the key spec byte, the name length byte and
// the container name.
#ifndef RNB_BANKPLUGIN_CERTNAMES_H
#define RNB_BANKPLUGIN_CERTNAMES_H

#include <cstdint>
#include <string>
#include <vector>

#include "GMUsbKeyCommon.h"
#include "rnbhQVT.h"

namespace BankApi {

// Both lists of the key in slot, read from the key itself (its cached objects are dropped
// first), each sized exactly. Returns the access object's code; on failure both lists are empty.
std::uint32_t GetDevAllCert(unsigned int slot, std::vector<unsigned char>& names,
                            std::vector<unsigned char>& certs);
// The same into caller buffers: a null buffer only has its length reported; with a buffer, the
// length on entry is its room. A list that does not fit gives CKR_BUFFER_TOO_SMALL with both
// lengths needed, nothing written; any other failure sets both lengths to 0.
std::uint32_t GetDevAllCert(unsigned int slot, unsigned char* names, unsigned int* namesLen,
                            unsigned char* certs, unsigned int* certsLen);

// The attributes of the key pair that the container name and state->dwKeySpec name (see
// CRYPT_PUBKEY_STATE; the buffers' lengths are their rooms). Returns the access object's code;
// on failure both lengths in state are 0.
std::uint32_t GetPubKeyAttr(unsigned int slot, unsigned char* name, unsigned int nameLength,
                            CRYPT_PUBKEY_STATE* state);

// True when the subject name of the DER certificate matches the pattern, which the caller has
// upper-cased. A certificate that does not decode has the empty name.
bool CompareCertDN(const char* pattern, const unsigned char* der, int derLength);

// The subject (or issuer) name text of a DER certificate; empty when it does not decode.
std::string SubjectText(const unsigned char* der, std::size_t length);
std::string IssuerText(const unsigned char* der, std::size_t length);

// Walks a certificate list: calls visit(der, length) for each entry until it returns true or
// the list ends (a truncated entry ends it). Returns whether visit returned true.
template <typename F>
bool ForEachCert(const std::vector<unsigned char>& certs, F&& visit) {
  std::size_t at = 0;
  while (at + 2 <= certs.size()) {
    const std::size_t length = (static_cast<std::size_t>(certs[at]) << 8) | certs[at + 1];
    at += 2;
    if (length > certs.size() - at) break;
    if (visit(certs.data() + at, length)) return true;
    at += length;
  }
  return false;
}

// The exports' bodies.
int GetDeviceSN(char* subjectDN, char* out, int* outLen);
int getAllCertDN(char* keySN, char* out, int* outLen);
int EnumCertsDNByIsser(char generation, char* issuerDN, char* separator, char* out, int* outLen);

// Fills a record the caller has allocated (new _ST_REG_CERTDATA()) and zeroed: texts given are
// copied NUL-terminated (the subject with subjectLength bytes), certificate and public key
// exactly; the four bytes are always stored; values not given stay null.
void GetListData(const char* serial, const char* subject, unsigned int subjectLength,
                 unsigned char keyId, unsigned char algorithm, unsigned char keySpec,
                 unsigned char keyPairType, const unsigned char* cert, unsigned int certLength,
                 const unsigned char* publicKey, unsigned int publicKeyLength,
                 _ST_REG_CERTDATA* record, const char* containerName);
// Frees every record of the list with its copies, then empties the list.
void FreeListData(CRegCertDataList& list);

}  // namespace BankApi

#endif
