// The key pairs a key holds, shared by the families that use them (generation, import, export,
// certification and deletion; signing and ciphers on the key):
//   slots 1 .. A310 byte 8   empty, or an RSA-1024, RSA-2048 or SM2 key pair, or an imported RSA
//                            public key alone
//   key 28                   the key's certifying key (RSA-2048 or SM2: setting key28=rsa|sm2),
//                            made on first use
// Each is one PEM file in the key directory, keypairs/NN.pem (NN the key id in decimal), so that
// tests read the keys with OpenSSL.
//
// RSA-2048 keys come from a pool of keys generated once at build time, taken in turn from a
// random start (a key is fresh within a process until the pool wraps); without the pool they
// are generated.
#ifndef SIMKEY_ENGINE_KEY_PAIRS_H
#define SIMKEY_ENGINE_KEY_PAIRS_H

#include <cstdint>
#include <optional>
#include <string>

#include "crypto.h"
#include "key_state.h"

namespace simkey::keypairs {

inline constexpr std::uint8_t kCertifyingKey = 28;

// Key ids 1 .. the slot count of A310 (byte 8).
unsigned SlotCount(const KeyState& state);
bool IsSlot(const KeyState& state, unsigned id);
// keypairs/NN.pem
std::string KeyPath(const KeyState& state, unsigned id);

// The key in slot id (or key 28, made as the setting says when it is missing); nullopt when the
// slot is empty.
std::optional<crypto::PKey> Load(KeyState& state, unsigned id);
bool Occupied(const KeyState& state, unsigned id);
// Writes the key (replacing what the slot held); throws StateWriteError.
void Store(KeyState& state, unsigned id, EVP_PKEY* key);
// Empties the slot; throws StateWriteError.
void Remove(KeyState& state, unsigned id);

// A new RSA key pair: 1024 bits generated, 2048 from the pool; `short_modulus` gives a 2047-bit
// key instead of a 2048-bit one (its modulus, 256 bytes, begins below 0x80).
crypto::PKey NewRsa(unsigned bits, bool short_modulus = false);

// The first part of a public key as E0 B4 01 exports it: an RSA modulus, or an SM2 point of 65
// bytes (04 X Y) or of 64 (X Y) by the setting sm2.point; the second part: the RSA public
// exponent, nothing for SM2.
Bytes FirstPart(const KeyState& state, EVP_PKEY* key);
Bytes SecondPart(EVP_PKEY* key);

// The security environment that an MSE (E0 22) set for the next PSO (E0 2A): one at a time,
// every MSE replaces it; kept in the session (k.session.Of<SecurityEnvironment>()).
struct SecurityEnvironment {
  bool set = false;
  std::uint8_t p1 = 0, p2 = 0;  // the MSE's P1 P2: 41 E8 certification, 81 BA deletion, ...
  std::uint8_t key_id = 0;
  std::uint8_t mode = 0;        // the MSE's algorithm byte
  bool confirmed = false;       // the key's button confirmed it
};

}  // namespace simkey::keypairs

#endif
