// The host's digest of a text that a key then signs as a digest: for an SM2 key the Z value of
// its public point and the default user id "1234567812345678" goes first.
#ifndef RNB_BANKPLUGIN_HOSTDIGEST_H
#define RNB_BANKPLUGIN_HOSTDIGEST_H

namespace BankApi {

// Room a digest needs.
constexpr unsigned int kHostDigestRoom = 100;

// The digest of the hash flag over data into digest (kHostDigestRoom bytes); sm2Key, when given,
// is the SM2 public key X || Y (keyLength bytes) whose Z value is hashed first. Returns the
// digest's length, or 0 when the hash cannot start or the Z value cannot be made.
unsigned int HostDigestOf(unsigned int hashFlag, const unsigned char* sm2Key,
                          unsigned int keyLength, const unsigned char* data, unsigned int length,
                          unsigned char* digest);

}  // namespace BankApi

#endif
