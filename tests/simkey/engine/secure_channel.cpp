/*
 * Implements the key's side of the secure channel set-up and its envelope. The two registered
 * commands serve the transport key's public parts, then take the host's RSA-wrapped local key and
 * answer with a fresh random session key wrapped under it. The new ChannelState is stored in the
 * session. Open and Seal read that state later, so SessionKey must have succeeded before Open
 * accepts an envelope. Fault names consumed through `k.faults` let tests force refusals or a wrong
 * announced key id.
 */
#include "secure_channel.h"

#include "crypto.h"

namespace simkey::channel {

namespace {

// A nonzero type selects AES-128 over the whole 16-byte session key. Type 0 selects single DES
// over only its first 8 bytes, as EnvelopeKey cuts them.
crypto::Cipher EnvelopeCipher(const ChannelState& c) {
  return c.type ? crypto::Cipher::Aes128Ecb : crypto::Cipher::DesEcb;
}

Bytes EnvelopeKey(const ChannelState& c) {
  return c.type ? c.key : Bytes(c.key.begin(), c.key.begin() + 8);
}

// Parses with base 0, so "0x10", "020" and "16" all give 16, and keeps the low byte ("0x101" gives
// 01). An empty setting gives `fallback`, while non-numeric text makes std::stoul throw.
std::uint8_t SettingByte(const KeyState& state, const char* name, std::uint8_t fallback) {
  std::string v = state.Setting(name);
  if (v.empty()) return fallback;
  return static_cast<std::uint8_t>(std::stoul(v, nullptr, 0) & 0xFF);
}

class ChannelCommands : public CommandFamily {
 public:
  void Register(Dispatcher& d) override {
    d.Add(kCla, kInsReadPublicKey, [](KeyContext& k, const Apdu& a) { return ReadPublicKey(k, a); });
    d.Add(kCla, kInsSessionKey, [](KeyContext& k, const Apdu& a) { return SessionKey(k, a); });
  }

 private:
  // E0 B4 P1 1B 02 20 00: P1 01 the modulus, 02 the public exponent of key 27.
  static std::optional<Reply> ReadPublicKey(KeyContext& k, const Apdu& a) {
    // The size test comes first so P2 can be read; declining lets another family answer E0 B4 for
    // other keys.
    if (a.size() < 4 || a.p2() != kTransportKeyId) return std::nullopt;  // another key's
    // Take consumes the fault, so only this one command is refused. The status comes from the
    // fault's "sw" value, defaulting to kInsNotSupported.
    if (auto f = k.faults.Take("refuse-channel")) return Reply::Status(f->Sw("sw", sw::kInsNotSupported));
    // The command must be exactly CLA INS P1 P2 02 20 00.
    if (a.size() != 7 || a[4] != 0x02 || a[5] != 0x20 || a[6] != 0x00)
      return Reply::Status(sw::kWrongLength);
    if (a.p1() == 0x01) return Reply::Ok(crypto::RsaModulus(k.state.TransportKey()));
    if (a.p1() == 0x02) return Reply::Ok(crypto::RsaPublicExponent(k.state.TransportKey()));
    return Reply::Status(sw::kWrongP1P2);
  }

  // E0 FD 00 00 82 1B 00 || RSA block: a new session key, wrapped under the host's local key.
  static std::optional<Reply> SessionKey(KeyContext& k, const Apdu& a) {
    if (auto f = k.faults.Take("refuse-channel")) return Reply::Status(f->Sw("sw", sw::kInsNotSupported));
    if (a.p1() != 0 || a.p2() != 0) return Reply::Status(sw::kWrongP1P2);
    auto data = a.ShortData();
    // Two reference bytes followed by one 128-byte RSA block.
    if (!data || data->size() != 2 + 128) return Reply::Status(sw::kWrongLength);
    if ((*data)[0] != kTransportKeyId || (*data)[1] != 0x00)
      return Reply::Status(sw::kReferenceNotFound);
    auto local = crypto::RsaDecryptPkcs1(k.state.TransportKey(), Bytes(data->begin() + 2, data->end()));
    // A padding failure and a local key that is not exactly 16 bytes both answer kWrongData.
    if (!local || local->size() != 16) return Reply::Status(sw::kWrongData);

    ChannelState next;
    // Both settings default to 1: type 1 (AES) and key id 1.
    next.type = SettingByte(k.state, "channel.type", 1);
    next.kid = SettingByte(k.state, "channel.kid", 1);
    next.key = crypto::RandomBytes(16);
    // No padding is needed: the 16-byte key is one AES block, or two blocks under two-key 3DES
    // using all 16 bytes of L.
    auto wrapped = crypto::Encrypt(next.type ? crypto::Cipher::Aes128Ecb : crypto::Cipher::Des3TwoKeyEcb,
                                   *local, next.key, false);
    if (!wrapped) return Reply::Status(sw::kWrongData);
    std::uint8_t announced = next.kid;
    // Only the announced id changes; the session keeps the real kid, so the host's envelopes then
    // fail in Open with kReferenceNotFound. The uint8 cast wraps FF to 00.
    if (k.faults.Take("wrong-kid")) announced = static_cast<std::uint8_t>(next.kid + 1);
    next.up = true;
    k.session.channel = next;  // a new set-up replaces the old session at once

    // The reply is kid, type, then the 16 wrapped bytes, 18 bytes in all.
    Bytes reply{announced, next.type};
    reply.insert(reply.end(), wrapped->begin(), wrapped->end());
    return Reply::Ok(reply);
  }
};

}  // namespace

Opened Open(const ChannelState& channel, const Bytes& envelope) {
  if (envelope.size() < 4) return {std::nullopt, sw::kWrongLength, "shorter than a header"};
  if (!channel.up) return {std::nullopt, sw::kConditionsNotSatisfied, "no channel set up"};
  // envelope[2] is P1 and envelope[3] is P2, which carries the key id.
  if (envelope[2] != 0x00) return {std::nullopt, sw::kWrongP1P2, "P1 not 00"};
  if (envelope[3] != channel.kid) return {std::nullopt, sw::kReferenceNotFound, "wrong key id"};
  // Byte 4 must be 00 and bytes 5–6 a big-endian count of the bytes after the 7-byte header; for
  // example, 32 sealed bytes need 00 00 20 and a 39-byte envelope.
  if (envelope.size() < 8 || envelope[4] != 0x00 ||
      GetBe16(&envelope[5]) != envelope.size() - 7)
    return {std::nullopt, sw::kWrongLength, "length field does not match"};
  Bytes sealed(envelope.begin() + 7, envelope.end());
  auto plain = crypto::Decrypt(EnvelopeCipher(channel), EnvelopeKey(channel), sealed, true);
  if (!plain) return {std::nullopt, sw::kSecureMessagingWrong, "bad block length or padding"};
  // The decrypted command must hold at least CLA INS P1 P2.
  if (plain->size() < 4) return {std::nullopt, sw::kSecureMessagingWrong, "no APDU inside"};
  return {std::move(*plain), 0, ""};
}

Bytes Seal(const ChannelState& channel, const Bytes& reply) {
  auto sealed = crypto::Encrypt(EnvelopeCipher(channel), EnvelopeKey(channel), reply, true);
  // This throws instead of returning a status because the reply's status words have already been
  // decided by the time it is sealed.
  if (!sealed) throw Error("envelope encryption failed");
  return *sealed;
}

std::unique_ptr<CommandFamily> MakeChannelCommands() { return std::make_unique<ChannelCommands>(); }

}  // namespace simkey::channel
