// The secure channel from the key's side. The host reads the public half of key 27
// (E0 B4 01|02 1B 02 20 00), sends a 16-byte local key L under RSA PKCS#1 v1.5
// (E0 FD 00 00 82 1B 00 || 128 bytes) and gets back kid, type and the session key S encrypted
// under L (ECB, no padding: AES-128 when type != 0, two-key 3DES when type == 0). From then on a
// command may come as E0 FE 00 kid 00 LH LL || Enc_S(APDU) (AES-128-ECB or DES-ECB under S[0..7],
// PKCS padding) and its reply goes back as Enc_S(data || SW) || 90 00. Envelope errors are plain
// status words.
#ifndef SIMKEY_ENGINE_SECURE_CHANNEL_H
#define SIMKEY_ENGINE_SECURE_CHANNEL_H

#include <memory>
#include <optional>
#include <string>

#include "engine.h"

namespace simkey::channel {

inline constexpr std::uint8_t kCla = 0xE0;
inline constexpr std::uint8_t kInsReadPublicKey = 0xB4;
inline constexpr std::uint8_t kInsSessionKey = 0xFD;
inline constexpr std::uint8_t kInsEnvelope = 0xFE;
inline constexpr std::uint8_t kTransportKeyId = 0x1B;

struct Opened {
  std::optional<Bytes> command;  // the plain APDU, or nullopt with
  std::uint16_t status = 0;      // the plain status word to answer
  std::string why;
};

// Takes the envelope off a command.
Opened Open(const ChannelState& channel, const Bytes& envelope);
// Encrypts a reply (data || SW) for the envelope; the caller appends 90 00.
Bytes Seal(const ChannelState& channel, const Bytes& reply);

std::unique_ptr<CommandFamily> MakeChannelCommands();

}  // namespace simkey::channel

#endif
