// A stand-in for the key operations the object API reaches through the token API's function table
// (PIN calls, the block cipher, RSA and SM2 on the key, signing, verification, key-pair generation and
// export, the bank signature). A test program that includes FakeTokenKey.cpp answers
// KavroT_GetFunctionList with this table, so that the object layer's own work (pieces, chaining,
// padding, hash flags, DigestInfo handling, buffers) can be checked call by call.
// The key's block cipher: SM4 for 16-byte keys, AES-256 for 32-byte keys, each command run from an
// all-zero IV in CBC mode (bit 0 of the mechanism) or ECB; data that is not whole blocks is refused
// as a real key does. RSA operations use one OpenSSL key.
#ifndef RNB_TESTS_OBJECTAPI_FAKE_TOKEN_KEY_H
#define RNB_TESTS_OBJECTAPI_FAKE_TOKEN_KEY_H

#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

namespace fakekey {

using Bytes = std::vector<unsigned char>;

// One call the object layer made.
struct Call {
  std::string function;
  std::uint32_t slot = 0;
  std::uint32_t keyPairId = 0;
  std::uint32_t flags = 0;  // hash flags, verify mode, export flags, or the cipher's mode
  std::uint32_t alg = 0;    // the block cipher's mechanism number
  Bytes key;                // the block cipher's key value
  Bytes in;
  std::size_t outOffset = 0;  // where the output went, from the first call's output
};

struct State {
  std::vector<Call> calls;
  EVP_PKEY* rsa = nullptr;           // the key pair's RSA key (RsaSign, RsaEncrypt, export)
  std::uint32_t generateCode = 0;    // what KavroT_GeneratePairKey answers
  std::uint32_t verifyCode = 0;      // what KavroT_RsaVerify answers
  Bytes recovered;                   // what KavroT_RsaVerify recovers in mode 0
  bool shortPieces = false;          // the block cipher answers one block less than asked
  std::uint32_t exportedLength = 0;  // not 0: the length an export writes at byte 4
  const unsigned char* firstOut = nullptr;
};

// The fake's state (reset by Reset()).
State& Fake();
void Reset(EVP_PKEY* rsa);

// An RSA key's component ("n", "e", "d"), big-endian.
Bytes Component(EVP_PKEY* key, const char* name);

// The key's block cipher as the fake runs it on one command (for reference computations).
Bytes KeyCipher(std::uint32_t alg, bool encrypt, const Bytes& key, const Bytes& data);

}  // namespace fakekey

#endif
