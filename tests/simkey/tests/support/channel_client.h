// The host's half of the secure channel, written for the tests straight on OpenSSL (not on the
// key's own crypto code): sets the channel up with a key, seals commands into envelopes and
// opens the replies.
#ifndef SIMKEY_TESTS_CHANNEL_CLIENT_H
#define SIMKEY_TESTS_CHANNEL_CLIENT_H

#include <functional>
#include <optional>

#include "simkey/bytes.h"

namespace simkey::test {

// ECB through a private library context with the legacy provider ("AES-128-ECB", "DES-ECB",
// "DES-EDE-ECB"). nullopt on failure (bad padding on decryption included).
std::optional<Bytes> Ecb(const char* cipher, const Bytes& key, const Bytes& data, bool pad,
                         bool encrypt);
// RSA PKCS#1 v1.5 encryption under the public key (n, e).
Bytes RsaEncryptPkcs1(const Bytes& n, const Bytes& e, const Bytes& data);

struct Channel {
  std::uint8_t kid = 0;
  std::uint8_t type = 0;
  Bytes key;  // session key S

  const char* Cipher() const { return type ? "AES-128-ECB" : "DES-ECB"; }
  Bytes CipherKey() const { return type ? key : Bytes(key.begin(), key.begin() + 8); }
  // E0 FE 00 kid 00 LH LL || Enc_S(apdu)
  Bytes Seal(const Bytes& apdu) const;
  // Checks the outer 90 00 and decrypts: the inner reply (data || SW), or nullopt.
  std::optional<Bytes> Open(const Bytes& reply) const;
};

// Sends one APDU and returns the whole reply (data || SW), or nullopt on a transport failure.
using Exchange = std::function<std::optional<Bytes>(const Bytes&)>;

// E0 B4 01 1B, E0 B4 02 1B, E0 FD with a fresh local key. nullopt when any step fails.
std::optional<Channel> SetUpChannel(const Exchange& exchange);

}  // namespace simkey::test

#endif
