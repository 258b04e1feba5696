// The key's PINs: user PIN verification, change and set wrapped under key 27, the administrator
// keys (external authentication, key change with a retail MAC), the user PIN's unblock, the
// unlock key (CBC-MAC), initialisation (plain, RSA-wrapped, on the keypad) and the keypad's own
// PIN entry. Crypto on OpenSSL directly, never through the host's helpers.
//
// Every PIN command that needs the user answers 9001 and gives its verdict at the button poll:
// the right PIN puts the tries back to the maximum (9000), a wrong one costs a try (63Cx, 63C0
// at the last); a PIN already blocked is refused at once (6983). A challenge (00 84) serves one
// command: absent, used or not matching, the command gets 6985; a block that does not decrypt or
// parse gets 6A80.
#include <openssl/evp.h>

#include <algorithm>

#include "card_files.h"
#include "crypto.h"
#include "families.h"
#include "key_pairs.h"
#include "pin_policy.h"

namespace simkey {

namespace {

constexpr std::size_t kChallenge = 8;
constexpr std::size_t kSoChallenge = 4;
constexpr std::size_t kBlock16 = 16;
constexpr std::uint8_t kUserFill = 0xFF;
constexpr std::uint8_t kAdminFill = 0x5A;
constexpr std::size_t kUnlockRecord = 23;
constexpr std::size_t kUnlockStateByte = 6;

// Operations shown on the display while the button is awaited.
constexpr int kOpVerify = 4;
constexpr int kOpChange = 5;
constexpr int kOpInitialise = 11;
// A keypad entry waits (not an operation of the display's).
constexpr int kOpKeypadEntry = 0x100;

// What the family keeps for the session: the keypad's steps and whether an initialisation was
// confirmed.
struct PinSession {
  int keypad_steps = 0;  // EB 1E 01 E8 / 02 E8 answered since the last keypad command
  bool initialised = false;
};

std::uint8_t Byte(const KeyState& s, const std::string& name) {
  return static_cast<std::uint8_t>(s.Number(name, 0) & 0xFF);
}

Bytes SettingBytes(const KeyState& s, const std::string& name) {
  std::string v = s.Setting(name);
  return v.empty() ? Bytes{} : FromHex(v);
}

std::uint8_t PolicyByte(const KeyState& s, std::size_t offset) {
  const Bytes* policy = s.FileData(cardfile::kPolicy);
  return policy && policy->size() > offset ? (*policy)[offset] : 0;
}

bool IsModel(const KeyState& s, const char* model) {
  const Bytes* policy = s.FileData(cardfile::kPolicy);
  return policy && policy->size() >= cardfile::kPolicyModelOffset + 4 &&
         std::equal(model, model + 4, policy->begin() + cardfile::kPolicyModelOffset);
}

// A PIN or key as a 16-byte triple-DES key: padded with `fill`, or its first 16 bytes.
Bytes Padded(Bytes v, std::uint8_t fill) {
  v.resize(kBlock16, fill);
  return v;
}

Bytes Md5(const Bytes& data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  if (!EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_md5(), nullptr))
    throw Error("MD5 failed");
  out.resize(n);
  return out;
}

Bytes Xor(Bytes a, const Bytes& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) a[i] ^= b[i];
  return a;
}

Bytes Des3Ecb(const Bytes& key, const Bytes& block) {
  auto out = crypto::Encrypt(crypto::Cipher::Des3TwoKeyEcb, key, block, false);
  if (!out) throw Error("triple DES failed");
  return *out;
}

Bytes Des3EcbDecrypt(const Bytes& key, const Bytes& blocks) {
  auto out = crypto::Decrypt(crypto::Cipher::Des3TwoKeyEcb, key, blocks, false);
  if (!out) throw Error("triple DES failed");
  return *out;
}

// Two-key triple DES in CBC mode with a zero IV and PKCS padding, built on ECB.
Bytes Des3CbcPadded(const Bytes& key, Bytes data) {
  const std::size_t pad = 8 - data.size() % 8;
  data.insert(data.end(), pad, static_cast<std::uint8_t>(pad));
  Bytes chain(8, 0), out;
  for (std::size_t at = 0; at < data.size(); at += 8) {
    chain = Des3Ecb(key, Xor(Bytes(data.begin() + at, data.begin() + at + 8), chain));
    out.insert(out.end(), chain.begin(), chain.end());
  }
  return out;
}

// Its inverse; nullopt when the padding is bad.
std::optional<Bytes> Des3CbcUnpad(const Bytes& key, const Bytes& data) {
  if (data.empty() || data.size() % 8) return std::nullopt;
  Bytes chain(8, 0), out;
  for (std::size_t at = 0; at < data.size(); at += 8) {
    Bytes block(data.begin() + at, data.begin() + at + 8);
    Bytes plain = Xor(Des3EcbDecrypt(key, block), chain);
    out.insert(out.end(), plain.begin(), plain.end());
    chain = block;
  }
  const std::uint8_t pad = out.back();
  if (pad == 0 || pad > 8) return std::nullopt;
  for (std::size_t i = out.size() - pad; i < out.size(); ++i)
    if (out[i] != pad) return std::nullopt;
  out.resize(out.size() - pad);
  return out;
}

// ISO/IEC 9797-1 MAC algorithm 3 over whole blocks: single DES CBC under K1, the last block
// through E K1, D K2, E K1.
Bytes RetailMac(const Bytes& key, const Bytes& iv, const Bytes& data) {
  const Bytes k1(key.begin(), key.begin() + 8), k2(key.begin() + 8, key.begin() + 16);
  Bytes chain = iv;
  for (std::size_t at = 0; at < data.size(); at += 8) {
    Bytes block = Xor(Bytes(data.begin() + at, data.begin() + at + 8), chain);
    auto e = crypto::Encrypt(crypto::Cipher::DesEcb, k1, block, false);
    if (!e) throw Error("DES failed");
    chain = *e;
  }
  auto d = crypto::Decrypt(crypto::Cipher::DesEcb, k2, chain, false);
  if (!d) throw Error("DES failed");
  auto e = crypto::Encrypt(crypto::Cipher::DesEcb, k1, *d, false);
  if (!e) throw Error("DES failed");
  return *e;
}

// CRC-16/ARC, high byte first.
Bytes Crc16(const Bytes& data) {
  std::uint16_t crc = 0;
  for (std::uint8_t b : data) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
  }
  return {static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc)};
}

// The current challenge, taken for this command whatever comes of it.
std::optional<Bytes> TakeChallenge(KeyContext& k, std::size_t length) {
  Bytes c;
  c.swap(k.session.challenge);
  if (c.size() != length) return std::nullopt;
  return c;
}

// A PIN counter of key.conf ("user_pin", "so_pin").
struct Tries {
  KeyContext& k;
  std::string pin;
  unsigned left() const { return Byte(k.state, pin + ".left"); }
  void Reset() { k.state.SetSetting(pin + ".left", std::to_string(Byte(k.state, pin + ".max"))); }
  // One try less; the word of a wrong PIN.
  Reply Fail() {
    unsigned now = left() ? left() - 1 : 0;
    k.state.SetSetting(pin + ".left", std::to_string(now));
    return Reply::Status(static_cast<std::uint16_t>(0x63C0 | now));
  }
};

// The PIN typed on the keypad as the key keeps it: as typed, or its MD5 digest when the key
// keeps user PINs as digests (A310 byte 11 bit 0x20).
std::optional<Bytes> TypedPin(const KeyContext& k, const std::optional<std::string>& typed) {
  if (!typed || typed->empty()) return std::nullopt;
  Bytes pin(typed->begin(), typed->end());
  return PolicyByte(k.state, cardfile::kPolicyPinOptionsOffset) & 0x20 ? Md5(pin) : pin;
}

class PinCommands : public CommandFamily {
 public:
  void Register(Dispatcher& d) override {
    d.Add(0x84, 0x20, [](KeyContext& k, const Apdu& a) { return VerifyUserPin(k, a); });
    d.Add(0x84, 0x24, [](KeyContext& k, const Apdu& a) { return ChangeUserPin(k, a); });
    d.Add(0x00, 0x82, [](KeyContext& k, const Apdu& a) { return ExternalAuthenticate(k, a); });
    d.Add(0x84, 0xD4, [](KeyContext& k, const Apdu& a) { return SecureMessaging(k, a); });
    d.Add(0x80, 0x5E, [](KeyContext& k, const Apdu& a) { return ReloadUserPin(k, a); });
    d.Add(0xE0, 0xF0, [](KeyContext& k, const Apdu& a) { return Initialise(k, a); });
    d.Add(0xEB, 0x1E, [](KeyContext& k, const Apdu& a) { return Keypad(k, a); });
    d.Add(0x10, 0xF6, [](KeyContext& k, const Apdu& a) { return UnlockInformation(k, a); });
  }

 private:
  // The RSA block under key 27 of a PIN command, its challenge checked and removed.
  static std::optional<Reply> OpenBlock(KeyContext& k, const Bytes& block, Bytes& payload) {
    auto challenge = TakeChallenge(k, kChallenge);
    auto plain = crypto::RsaDecryptPkcs1(k.state.TransportKey(), block);
    if (!plain || plain->size() <= kChallenge) return Reply::Status(sw::kWrongData);
    if (!challenge || !std::equal(challenge->begin(), challenge->end(), plain->end() - kChallenge))
      return Reply::Status(sw::kConditionsNotSatisfied);
    payload.assign(plain->begin(), plain->end() - kChallenge);
    return std::nullopt;
  }

  // The verdict at the poll on a user PIN: `given` is what was sent or typed (nullopt: nothing
  // usable), `effect` what a right PIN does besides.
  static Confirmation UserPinVerdict(int operation, std::optional<Bytes> given,
                                     std::function<void(KeyContext&)> effect = nullptr) {
    return Confirmation{operation, [given, effect](KeyContext& k, const ButtonPress& press) {
                          Tries tries{k, "user_pin"};
                          if (press.kind == ButtonPress::Kind::WrongPin || !given ||
                              *given != SettingBytes(k.state, "user_pin"))
                            return tries.Fail();
                          tries.Reset();
                          k.session.user_verified = true;
                          if (effect) effect(k);
                          return Reply::Ok();
                        }};
  }

  static bool Blocked(KeyContext& k) { return Tries{k, "user_pin"}.left() == 0; }

  // A keypad command (84 20/84 24/E0 F0 00 00 00) needs the keypad's entry steps first, the entry
  // still waiting, and takes the entry whatever it answers.
  static bool KeypadReady(KeyContext& k, int steps) {
    auto& s = k.session.Of<PinSession>();
    const bool entered = k.session.pending && k.session.pending->operation == kOpKeypadEntry;
    const bool ready = entered && s.keypad_steps >= steps;
    s.keypad_steps = 0;
    if (entered) k.session.pending.reset();
    return ready;
  }

  // 84 20 00 00 Lc RSA27(PIN || challenge), or 84 20 00 00 00 after the keypad's entry.
  static std::optional<Reply> VerifyUserPin(KeyContext& k, const Apdu& a) {
    if (a.p1() != 0 || a.p2() != 0) return Reply::Status(sw::kWrongP1P2);
    if (a.size() == 5 && a[4] == 0) {
      if (!KeypadReady(k, 1)) return Reply::Status(sw::kConditionsNotSatisfied);
      if (Blocked(k)) return Reply::Status(0x6983);
      return AskButton(k, Confirmation{kOpVerify, [](KeyContext& k, const ButtonPress& press) {
                         return UserPinVerdict(kOpVerify, TypedPin(k, press.pin)).effect(k, press);
                       }});
    }
    auto data = a.ShortData();
    if (!data) return Reply::Status(sw::kWrongLength);
    Bytes pin;
    if (auto refused = OpenBlock(k, *data, pin)) return refused;
    if (Blocked(k)) return Reply::Status(0x6983);
    return AskButton(k, UserPinVerdict(kOpVerify, pin));
  }

  // The old and new PIN of a change: old || 00 || new, split by the stored PIN's length. With a
  // scramble key, both may come scrambled (4 bytes a PIN byte), as after a plain initialisation
  // whose caller scrambles its PINs. nullopt when no split fits.
  static std::optional<std::pair<Bytes, Bytes>> SplitChange(const KeyContext& k, const Bytes& payload) {
    const std::size_t stored = SettingBytes(k.state, "user_pin").size();
    std::optional<std::pair<Bytes, Bytes>> clear;
    if (payload.size() > stored + 1 && payload[stored] == 0)
      clear = std::make_pair(Bytes(payload.begin(), payload.begin() + stored),
                             Bytes(payload.begin() + stored + 1, payload.end()));
    const Bytes key = SettingBytes(k.state, "scramble_key");
    const std::size_t scrambled = 4 * stored;
    if (key.size() != 8 || payload.size() <= scrambled + 1 || payload[scrambled] != 0 ||
        (payload.size() - scrambled - 1) % 4 != 0)
      return clear;
    if (clear && clear->first == SettingBytes(k.state, "user_pin")) return clear;
    auto unscramble = [&key](Bytes::const_iterator from, Bytes::const_iterator to) {
      Bytes out;
      for (auto p = from; p != to; p += 4) out.push_back(Unscramble(key, Bytes(p, p + 4)));
      return out;
    };
    return std::make_pair(unscramble(payload.begin(), payload.begin() + scrambled),
                          unscramble(payload.begin() + scrambled + 1, payload.end()));
  }

  // One PIN byte of the matrix scramble back (masks: key bytes j ^ j+4; AES MixColumns).
  static std::uint8_t Unscramble(const Bytes& key, Bytes c) {
    auto mul = [](std::uint8_t a, std::uint8_t b) {
      std::uint8_t p = 0;
      for (int i = 0; i < 8; ++i) {
        if (b & 1) p ^= a;
        bool hi = a & 0x80;
        a = static_cast<std::uint8_t>(a << 1);
        if (hi) a ^= 0x1B;
        b >>= 1;
      }
      return p;
    };
    std::uint8_t sum = 0;
    for (int i = 0; i < 4; ++i) {
      std::uint8_t row = static_cast<std::uint8_t>(mul(2, c[i]) ^ mul(3, c[(i + 1) % 4]) ^
                                                   c[(i + 2) % 4] ^ c[(i + 3) % 4]);
      sum = static_cast<std::uint8_t>(sum + (row ^ key[i] ^ key[i + 4]));
    }
    return sum;
  }

  static bool GoodNewPin(const Bytes& pin) { return !pin.empty() && pin.size() <= kBlock16; }

  // 84 24 00 00 Lc RSA27(old || 00 || new || challenge): change and set alike (the key cannot
  // tell them apart); 84 24 00 00 00 after the keypad's two entries (typed "OLD/NEW").
  static std::optional<Reply> ChangeUserPin(KeyContext& k, const Apdu& a) {
    if (a.p1() != 0 || a.p2() != 0) return Reply::Status(sw::kWrongP1P2);
    if (a.size() == 5 && a[4] == 0) {
      if (!KeypadReady(k, 2)) return Reply::Status(sw::kConditionsNotSatisfied);
      if (Blocked(k)) return Reply::Status(0x6983);
      return AskButton(k, Confirmation{kOpChange, [](KeyContext& k, const ButtonPress& press) {
                         std::string typed = press.pin.value_or("");
                         auto slash = typed.find('/');
                         std::optional<Bytes> newPin =
                             slash == std::string::npos ? std::nullopt
                                                        : TypedPin(k, typed.substr(slash + 1));
                         std::optional<Bytes> oldPin =
                             newPin ? TypedPin(k, typed.substr(0, slash)) : std::nullopt;
                         return UserPinVerdict(kOpChange, oldPin, [newPin](KeyContext& k) {
                                  k.state.SetSetting("user_pin", Hex(*newPin));
                                }).effect(k, press);
                       }});
    }
    auto data = a.ShortData();
    if (!data) return Reply::Status(sw::kWrongLength);
    Bytes payload;
    if (auto refused = OpenBlock(k, *data, payload)) return refused;
    auto split = SplitChange(k, payload);
    if (split && !GoodNewPin(split->second)) return Reply::Status(sw::kWrongData);
    if (Blocked(k)) return Reply::Status(0x6983);
    std::optional<Bytes> oldPin, newPin;
    if (split) {
      oldPin = split->first;
      newPin = split->second;
    }
    return AskButton(k, UserPinVerdict(kOpChange, oldPin, [newPin](KeyContext& k) {
                       k.state.SetSetting("user_pin", Hex(*newPin));
                     }));
  }

  // 00 82 00 n 04 || first 4 bytes of 3DES-ECB under SO key n (padded with 5A) of the challenge.
  static std::optional<Reply> ExternalAuthenticate(KeyContext& k, const Apdu& a) {
    if (a.p1() != 0 || a.p2() > 1) return Reply::Status(sw::kWrongP1P2);
    auto data = a.ShortData();
    if (!data || data->size() != 4) return Reply::Status(sw::kWrongLength);
    auto challenge = TakeChallenge(k, kChallenge);
    const Bytes key = SettingBytes(k.state, "so_key." + std::to_string(a.p2()));
    if (key.empty()) return Reply::Status(sw::kReferenceNotFound);
    if (!challenge) return Reply::Status(sw::kConditionsNotSatisfied);
    Tries tries{k, "so_pin"};
    if (tries.left() == 0) return Reply::Status(0x6983);
    Bytes expected = Des3Ecb(Padded(key, kAdminFill), *challenge);
    if (!std::equal(data->begin(), data->end(), expected.begin())) return tries.Fail();
    tries.Reset();
    k.session.admin_verified.insert(a.p2());
    return Reply::Ok();
  }

  // 84 D4 01 01 1C (administrator key), 84 D4 11 01 00 00 1C (write the unlock key),
  // 84 D4 10 00 00 00 14 (unlock).
  static std::optional<Reply> SecureMessaging(KeyContext& k, const Apdu& a) {
    if (a.p1() == 0x01 && a.p2() == 0x01) return ChangeAdminKey(k, a);
    if ((a.p1() == 0x11 && a.p2() == 0x01) || (a.p1() == 0x10 && a.p2() == 0x00)) return UnlockKey(k, a);
    return Reply::Status(sw::kWrongP1P2);
  }

  // 84 D4 01 01 1C || 3DES-ECB_old(10 || new16 || 80 00..00) || MAC4; the MAC is the retail MAC
  // under the old key over the 32 bytes 84D401011C || enc || 80 0000 with IV challenge4 || 0000.
  static std::optional<Reply> ChangeAdminKey(KeyContext& k, const Apdu& a) {
    auto data = a.ShortData();
    if (!data || data->size() != 0x1C) return Reply::Status(sw::kWrongLength);
    auto challenge = TakeChallenge(k, kSoChallenge);
    if (!challenge) return Reply::Status(sw::kConditionsNotSatisfied);
    Tries tries{k, "so_pin"};
    if (tries.left() == 0) return Reply::Status(0x6983);
    const Bytes old = Padded(SettingBytes(k.state, "so_key.0"), kAdminFill);
    Bytes macInput(a.raw().begin(), a.raw().begin() + 5 + 24);
    macInput.insert(macInput.end(), {0x80, 0x00, 0x00});
    Bytes iv = *challenge;
    iv.resize(8, 0);
    const Bytes mac = RetailMac(old, iv, macInput);
    if (!std::equal(mac.begin(), mac.begin() + 4, data->end() - 4)) return tries.Fail();
    const Bytes plain = Des3EcbDecrypt(old, Bytes(data->begin(), data->begin() + 24));
    const Bytes tail = {0x80, 0, 0, 0, 0, 0, 0};
    if (plain[0] != 0x10 || !std::equal(tail.begin(), tail.end(), plain.begin() + 17))
      return Reply::Status(sw::kWrongData);
    k.state.SetSetting("so_key.0", Hex(Bytes(plain.begin() + 1, plain.begin() + 17)));
    tries.Reset();
    return Reply::Ok();
  }

  // The unlock key's two commands: a 3DES-CBC body under the working key (the provisioned
  // working key until an unlock key is written, then the written digest) and a MAC of the same
  // encryption over the command's first bytes || 80, XORed with the challenge when A310 byte 15
  // is not 0.
  static std::optional<Reply> UnlockKey(KeyContext& k, const Apdu& a) {
    const bool write = a.p1() == 0x11;
    const std::size_t body = write ? 24 : 16;
    auto data = a.ExtendedData();
    if (!data || data->size() != body + 4) return Reply::Status(sw::kWrongLength);
    auto challenge = TakeChallenge(k, kChallenge);
    if (!challenge) return Reply::Status(sw::kConditionsNotSatisfied);
    const Bytes written = SettingBytes(k.state, "unlock_digest");
    if (!write && written.empty()) return Reply::Status(sw::kConditionsNotSatisfied);
    const Bytes key = written.empty() ? SettingBytes(k.state, "unlock_work_key") : written;
    Bytes macInput(a.raw().begin(), a.raw().begin() + 7 + static_cast<std::ptrdiff_t>(body));
    macInput.push_back(0x80);
    if (PolicyByte(k.state, cardfile::kPolicyUnlockModeOffset) != 0)
      macInput = Xor(macInput, *challenge);
    const Bytes mac = Des3CbcPadded(key, macInput);
    if (!std::equal(data->end() - 4, data->end(), mac.begin() + static_cast<std::ptrdiff_t>(body)))
      return Reply::Status(sw::kSecureMessagingWrong);
    auto plain = Des3CbcUnpad(key, Bytes(data->begin(), data->begin() + static_cast<std::ptrdiff_t>(body)));
    if (!plain || plain->size() != (write ? 18u : 10u)) return Reply::Status(sw::kWrongData);
    Bytes value = Xor(*plain, *challenge);
    Bytes crc = Crc16(Bytes(value.begin(), value.end() - 2));
    if (!std::equal(crc.begin(), crc.end(), value.end() - 2)) return Reply::Status(sw::kWrongData);
    value.resize(value.size() - 2);
    if (write) {
      k.state.SetSetting("unlock_digest", Hex(value));
      return Reply::Ok();
    }
    const std::string digits = k.state.Setting("unlock_digits");
    if (value != Bytes(digits.begin(), digits.end())) return Reply::Status(sw::kWrongData);
    Tries{k, "user_pin"}.Reset();
    return Reply::Ok();
  }

  // 80 5E 00 00 14 || first 4 bytes of 3DES-ECB_adminKey(challenge) || (new PIN padded with FF)
  // ^ (challenge || challenge) ^ mask: a new user PIN, its tries at the maximum.
  static std::optional<Reply> ReloadUserPin(KeyContext& k, const Apdu& a) {
    if (a.p1() != 0 || a.p2() != 0) return Reply::Status(sw::kWrongP1P2);
    auto data = a.ShortData();
    if (!data || data->size() != 0x14) return Reply::Status(sw::kWrongLength);
    auto challenge = TakeChallenge(k, kChallenge);
    if (!challenge) return Reply::Status(sw::kConditionsNotSatisfied);
    Tries so{k, "so_pin"};
    if (so.left() == 0) return Reply::Status(0x6983);
    const Bytes expected = Des3Ecb(Padded(SettingBytes(k.state, "so_key.0"), kAdminFill), *challenge);
    if (!std::equal(data->begin(), data->begin() + 4, expected.begin())) return so.Fail();
    so.Reset();
    Bytes twice = *challenge;
    twice.insert(twice.end(), challenge->begin(), challenge->end());
    Bytes pin = Xor(Xor(Bytes(data->begin() + 4, data->end()), twice),
                    SettingBytes(k.state, "unblock_mask"));
    // A key that keeps digests takes all 16 bytes; else the FF padding goes.
    if (!(PolicyByte(k.state, cardfile::kPolicyPinOptionsOffset) & 0x20))
      while (!pin.empty() && pin.back() == kUserFill) pin.pop_back();
    if (!GoodNewPin(pin)) return Reply::Status(sw::kWrongData);
    k.state.SetSetting("user_pin", Hex(pin));
    Tries{k, "user_pin"}.Reset();
    return Reply::Ok();
  }

  // What a confirmed initialisation does: the user PIN given, its tries at the maximum, every
  // key-pair slot empty, the object directory blank.
  static void InitialiseKey(KeyContext& k, const Bytes& pin) {
    k.state.SetSetting("user_pin", Hex(pin));
    Tries{k, "user_pin"}.Reset();
    for (unsigned id = 1; id <= keypairs::SlotCount(k.state); ++id)
      if (keypairs::Occupied(k.state, id)) keypairs::Remove(k.state, id);
    if (const Bytes* directory = k.state.FileData(cardfile::kObjectDirectory))
      k.state.WriteFile(cardfile::kObjectDirectory, 0, Bytes(directory->size(), 0));
    k.session.user_verified = false;
    k.session.Of<PinSession>().initialised = true;
  }

  // E0 F0 00 00 Lc temporary PIN (plain), E0 F0 00 00 Lc RSA27(new PIN || challenge) (a key
  // whose device information byte 77 has bit 0), E0 F0 00 00 00 (on the keypad, typed at the
  // poll), E0 F0 80 00 00 ("8436": 01 once an initialisation was confirmed).
  static std::optional<Reply> Initialise(KeyContext& k, const Apdu& a) {
    if (a.p1() == 0x80 && a.p2() == 0) {
      if (!IsModel(k.state, "8436")) return Reply::Status(sw::kWrongP1P2);
      if (a.size() != 5 || a[4] != 0) return Reply::Status(sw::kWrongLength);
      return Reply::Ok({static_cast<std::uint8_t>(k.session.Of<PinSession>().initialised ? 1 : 0)});
    }
    if (a.p1() != 0 || a.p2() != 0) return Reply::Status(sw::kWrongP1P2);
    const std::uint8_t options = PolicyByte(k.state, cardfile::kPolicyPinOptionsOffset);
    const bool keypad = a.size() == 5 && a[4] == 0;
    auto data = a.ShortData();
    if (!keypad && !data) return Reply::Status(sw::kWrongLength);
    if (options & 0x08) {
      const std::uint8_t admin = options & 0x10 ? 1 : 0;
      if (!k.session.admin_verified.count(admin)) return Reply::Status(sw::kSecurityNotSatisfied);
    }
    if (keypad) {
      if (!KeypadReady(k, 1)) return Reply::Status(sw::kConditionsNotSatisfied);
      return AskButton(k, Confirmation{kOpInitialise, [](KeyContext& k, const ButtonPress& press) {
                         auto pin = TypedPin(k, press.pin);
                         if (press.kind == ButtonPress::Kind::WrongPin || !pin)
                           return Reply::Status(sw::kWrongData);
                         InitialiseKey(k, *pin);
                         return Reply::Ok();
                       }});
    }
    Bytes pin;
    if (Byte(k.state, "info77") & 0x01) {
      if (auto refused = OpenBlock(k, *data, pin)) return refused;
    } else {
      pin = *data;
    }
    if (!GoodNewPin(pin)) return Reply::Status(sw::kWrongData);
    return AskButton(k, Confirmation{kOpInitialise, [pin](KeyContext& k, const ButtonPress&) {
                       InitialiseKey(k, pin);
                       return Reply::Ok();
                     }});
  }

  // EB 1E 01 E8 00 / EB 1E 02 E8 00: the keypad's first and second PIN entry begin (keys with a
  // keypad, A310 byte 10 bit 1); 9001 with the key's prompt. The key then waits for the keypad
  // operation that takes what is typed: until it comes (or the end command, or power-off) it
  // refuses every other command, a keypad entry begun again and the button poll included (6985).
  static std::optional<Reply> Keypad(KeyContext& k, const Apdu& a) {
    if (a.p2() != 0xE8) return std::nullopt;  // EB 1E 01 E4: the coordinate poll
    if (a.p1() != 1 && a.p1() != 2) return Reply::Status(sw::kWrongP1P2);
    if (a.size() != 5 || a[4] != 0) return Reply::Status(sw::kWrongLength);
    if (!(PolicyByte(k.state, cardfile::kPolicyKeypadOffset) & 0x02))
      return Reply::Status(sw::kConditionsNotSatisfied);
    auto& s = k.session.Of<PinSession>();
    if (a.p1() == 2 && s.keypad_steps != 1) return Reply::Status(sw::kConditionsNotSatisfied);
    if (a.p1() == 1 && k.session.pending) return Reply::Status(sw::kConditionsNotSatisfied);
    s.keypad_steps = a.p1();
    k.session.pending = Confirmation(kOpKeypadEntry, nullptr,
                                     {{0xEB, 0x1E, 0x02, 0xE8},
                                      {0x84, 0x20, 0x00, 0x00, 0x00},
                                      {0x84, 0x24, 0x00, 0x00, 0x00},
                                      {0xE0, 0xF0, 0x00, 0x00, 0x00},
                                      {0xFD, 0x09}});
    return Reply{{0x01, a.p1()}, sw::kWaitingForButton};
  }

  // 10 F6 01 11 Le / 10 F6 02 11 Le: the unlock key's two records (settings unlock.info1 and 2;
  // default "00" and zeros, 23 bytes), whole whatever Le asks (hosts read byte 6 of a 4-byte
  // ask). Byte 6 of the first is 1 while no unlock key was written (the provisioned working key
  // protects the first one), else 0.
  static std::optional<Reply> UnlockInformation(KeyContext& k, const Apdu& a) {
    if ((a.p1() != 0x01 && a.p1() != 0x02) || a.p2() != 0x11) return std::nullopt;
    if (a.size() != 5) return Reply::Status(sw::kWrongLength);
    const std::string stored = k.state.Setting(a.p1() == 0x01 ? "unlock.info1" : "unlock.info2");
    Bytes record = stored.empty() ? Bytes(kUnlockRecord, 0) : FromHex(stored);
    if (stored.empty()) record[0] = record[1] = '0';
    if (a.p1() == 0x01) record[kUnlockStateByte] = k.state.Setting("unlock_digest").empty() ? 1 : 0;
    return Reply::Ok(record);
  }
};

}  // namespace

bool UserPinRequired(const KeyContext& k) {
  return k.state.Setting("pin_policy") == "required" && !k.session.user_verified;
}

std::unique_ptr<CommandFamily> MakePinCommands() { return std::make_unique<PinCommands>(); }

}  // namespace simkey
