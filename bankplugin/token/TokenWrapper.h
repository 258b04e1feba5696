// Kavro::CKavroP11: the form in which the enrolment side and the signing facade use the PKCS#11
// access object. It takes the plug-in's argument forms (container names ending in a zero byte,
// plain buffers with separate lengths), builds the access object's records and turns its PKCS#11
// codes into the plug-in's small codes where the table of X_ErrorConvert applies; for signing it
// adds device selection (load the library, take the first key, open a session there) and two
// listings of the key's certificates with their container names and key specs.
//
// The wrapper does not close its session or release the library when it goes away.
#ifndef RNB_BANKPLUGIN_TOKEN_WRAPPER_H
#define RNB_BANKPLUGIN_TOKEN_WRAPPER_H

#include <cstdint>

#include "P11Inter.h"

namespace Kavro {

class CKavroP11 {
 public:
  CKavroP11() : m_p11(0), m_slot(0) {}
  ~CKavroP11() {}

  // The plug-in's code of a non-zero access-object result (0 stays 0).
  static int X_ErrorConvert(CK_RV rv);

  // An empty path gives 0xE0110001 and loads nothing; else the access object's Init (0 or 5).
  CK_RV Init(const char* path);
  CK_RV OpenSession(unsigned int slot);
  CK_RV CloseSession();
  // Converted results.
  int GetPubKeyInfo(tag_H_DATA* name, unsigned char keySpec, tag_H_DATA* modulus,
                    tag_H_DATA* exponent);
  int DeleteKeyPair(tag_H_DATA* name, unsigned char keySpec, unsigned char withPrivate);
  int DeleteObject(tag_H_DATA* name, unsigned char keySpec, unsigned char wholeContainer);
  int DeleteCert(tag_H_DATA* name, unsigned char keySpec);
  // The device record of a slot; unchanged result.
  CK_RV GetDeviceInfo(unsigned int slot, _S_DEV_CONFIG* config);
  // The container names ({u16 big-endian length, name} each) into buffer of room length;
  // outLen receives the length written. Converted result.
  int EnumConFromToken(unsigned char* buffer, int length, unsigned long& outLen);
  // One key pair of a container named by a zero-ended name; rooms in *publicKeyLen and
  // *certLen, lengths stored back whatever the result. Unchanged result (0x20: no such pair).
  CK_RV GetContainerState(char* name, unsigned char keySpec, unsigned int* keyPairId,
                          unsigned int* algorithm, unsigned int* keyPairType,
                          unsigned char* publicKey, unsigned int* publicKeyLen,
                          unsigned char* cert, unsigned int* certLen);
  // The slots holding a key (*count: room in, number out); unchanged result, 15 when an
  // exception arises below.
  CK_RV GetSlotList(unsigned int* slots, unsigned int* count);
  // Device selection with the library by its file name.
  int ConnectDevice();
  // Loads the library, lists the keys and opens a session on the first; no key: 0 and no
  // session. The selected slot is kept also when the open fails. Converted result.
  int P11_ChooseDevice(const char* path);
  CK_RV GetTokenInfo(unsigned int slot, CK_TOKEN_INFO* info);
  // A signature by the container's private key of the key spec, with a one-byte mechanism
  // parameter (option); *signatureLen: room in, length out. Converted result.
  int Sign(char* name, unsigned char keySpec, unsigned int mechanism, signed char option,
           unsigned char* data, unsigned int dataLen, unsigned char* signature,
           unsigned int* signatureLen);
  int PackagePKCS7(signed char raw, unsigned char* cert, unsigned int certLen,
                   unsigned char* signature, unsigned int signatureLen, unsigned char* content,
                   unsigned int contentLen, unsigned char* out, unsigned int* outLen);
  int Base64Code(unsigned char* in, unsigned int inLen, unsigned char* out, unsigned int* outLen);
  // The key's first certificate: its DER (room in *certLen), key spec and container name with a
  // zero byte (room nameCapacity). 0, or 1 when the listing fails or a room is too small.
  int EnumCertDNFromToken(char* name, int nameCapacity, unsigned char* cert,
                          unsigned int* certLen, int* keySpec);
  // Every certificate and name record of the key laid end to end: names ({key spec, u8 length,
  // name} each; room nameCapacity) and certs ({u16 big-endian length, DER} each; room in
  // *certsLen, length out). 0, or 1 when the listing fails or a room is too small.
  int EnumCertDNFromTokenEx(char* names, int nameCapacity, unsigned char* certs,
                            unsigned int* certsLen, int* extraOut);

  // The slot the last device selection chose.
  std::uint64_t SelectedSlot() const noexcept { return m_slot; }
  CP11Inter& Access() noexcept { return m_p11; }

 private:
  CP11Inter m_p11;
  std::uint64_t m_slot;
};

}  // namespace Kavro

#endif
