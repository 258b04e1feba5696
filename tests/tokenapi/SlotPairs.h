// Key pairs put into a simulated key's slots before it is plugged in, and read back for OpenSSL:
// an RSA-2048 pair in slot 1, an SM2 pair in slot 2.
#ifndef RNB_TESTS_TOKENAPI_SLOT_PAIRS_H
#define RNB_TESTS_TOKENAPI_SLOT_PAIRS_H

#include <cstdio>
#include <filesystem>
#include <string>

#include "OpensslChecks.h"
#include "crypto.h"
#include "key_state.h"

namespace rnbtest {

constexpr std::uint32_t kRsaPairId = 1, kSm2PairId = 2;

inline void WriteSlotPairs(simkey::KeyState& k) {
  std::filesystem::create_directories(k.Path("keypairs"));
  simkey::crypto::WritePrivateKeyPem(k.Path("keypairs/01.pem"), simkey::crypto::GenerateRsa(2048).get());
  simkey::crypto::WritePrivateKeyPem(k.Path("keypairs/02.pem"), simkey::crypto::GenerateSm2().get());
}

// The key pair of slot id in the key directory dir.
inline PKey SlotPair(const std::string& dir, unsigned id) {
  char file[32];
  std::snprintf(file, sizeof(file), "/keypairs/%02u.pem", id);
  return PKey(simkey::crypto::ReadKeyPem(dir + file).release());
}

}  // namespace rnbtest

#endif
