// The bank's transaction signing (GetSignature): the certificate chosen by its subject name on the
// one plugged-in key, the user logged in (the PIN the daemon caches while the signing window is
// open, else the PIN pad), then one of two ways:
//   way 1, confirmation on the key: the whole plaintext goes to the token library's bank signing,
//          which shows the bank text's "00" item on the key's display and signs after its button;
//   way 2, host hash: the plug-in hashes the plaintext (SM2: after the Z value of the signer's
//          public key and the default user id) and the key signs the digest at once.
#ifndef RNB_BANKPLUGIN_BANKSIGNATURE_H
#define RNB_BANKPLUGIN_BANKSIGNATURE_H

#include <cstdint>

namespace BankApi {

enum : unsigned int {
  kSignAlgorithmRsa = 1,
  kSignAlgorithmSm2 = 2,
};

enum class SignWay { OnKey = 1, HostHash = 2 };

// The hash flag of an upper-cased hash name for a key of the algorithm: "SM3" (not with RSA),
// "SHA1", "MD5", "SHA256", "SHA384", "SHA512", or empty (SHA-1 for RSA, SM3 for SM2). Sets
// *digestLength to the digest's length; 0 (and *digestLength untouched) when the name is refused.
unsigned int X_GetHashType(char* hashName, unsigned int algorithm, unsigned int* digestLength);

// Which way signs the plaintext with a key pair of the type and algorithm: the host hashes for
// type 5, for type 3 with SM2, and for type 3 with RSA when the plaintext is not the bank's
// three-item text or holds the marker "$VerifyInitAct$Seed"; every other pair (type 4: confirm
// on the key) signs on the key, whatever the plaintext holds.
SignWay ChooseSignWay(unsigned int keyPairType, unsigned int algorithm, const char* plain,
                      int plainLen);

// The export's body (see rnbhQVT.h and the codes there).
int GetSignature(char* plain, int plainLen, char* dn, int dnLen, char* hashType, int hashTypeLen,
                 char* sigOut, int* sigLen, char* certOut, int* certLen);

}  // namespace BankApi

#endif
