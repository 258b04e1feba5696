// The token-object records the enrolment side writes straight into the key's object store: the
// container object that names a container, the public-key and private-key objects of a key pair,
// and the certificate object. A record is a sequence of items {u32 LE type, u32 LE length,
// value} with nothing before, between or after them; CKA_CLASS, CKA_KEY_TYPE and
// CKA_MODULUS_BITS are written as 4-byte numbers, one-byte attributes as one byte.
//
// Each Build operation allocates the record with array new, stores it through out and returns its
// length; the caller writes it to the key and frees it with array delete. The container name is
// written without terminator (also as CKA_ID). Nothing is checked; nothing fails.
#ifndef RNB_BANKPLUGIN_TOKENSTRUCT_H
#define RNB_BANKPLUGIN_TOKENSTRUCT_H

namespace Kavro {

class CTokenStruct {
 public:
  CTokenStruct() = default;
  virtual ~CTokenStruct();

  // One item at out: type, length, then length bytes of value; returns length + 8.
  unsigned int TLVConstruct(unsigned int type, unsigned int length, unsigned char* value,
                            unsigned char* out);
  // Class data, the name, token, key spec 0xD7, value "kavro-names" and its zero: nameLen + 58.
  unsigned int BuildContainerObject(unsigned char* name, unsigned int nameLen,
                                    unsigned char** out);
  // Algorithm 1: an RSA key (key = modulus, exponent 65537, bits keyLen * 8); any other: an SM2
  // key (key = EC point).
  unsigned int BuildPublicKeyObject(unsigned char* name, unsigned int nameLen,
                                    unsigned char keyPairId, unsigned char keySpec,
                                    unsigned char keyPairType, unsigned char* key,
                                    unsigned int keyLen, unsigned int algorithm,
                                    unsigned char** out);
  // No key material: the private key stays in its key-pair slot on the key.
  unsigned int BuildPrivateKeyObject(unsigned char* name, unsigned int nameLen,
                                     unsigned char keyPairId, unsigned char keySpec,
                                     unsigned char keyPairType, unsigned int algorithm,
                                     unsigned char** out);
  unsigned int BuildCertObject(unsigned char* name, unsigned int nameLen, unsigned char keyPairId,
                               unsigned char keySpec, unsigned char keyPairType,
                               unsigned char* cert, unsigned int certLen, unsigned char** out);
};

}  // namespace Kavro

#endif
