// The key's operations with its key pairs and its block cipher, in the ISO/IEC 7816-8 form of a
// security environment (MSE, E0 22) that the next operation (PSO, E0 2A) uses:
//
//   E0 22 41 B6 Lc id alg 00 data   sign `data` with key id; then E0 2A 9E 9A 00 fetches the
//                                   signature (the same one at every fetch)
//   E0 22 81 B6 03 id 00 00         verify with key id: E0 2A 90 20 Lc hash (compare), or
//                                   E0 2A 90 20 23 + 35 zero bytes (recover); then
//                                   E0 2A 00 A8 Lc sig (Lc 00: 256 bytes)
//   E0 22 81 B8 03 id 00 00         encrypt with key id's public key: E0 2A 86 80 Lc 00 data, or
//                                   E0 2A 86 80 00 HH LL 00 data
//   E0 22 41 B8 03 id 00 x          decrypt with key id: E0 2A 80 86 Lc data or 00 HH LL data;
//                                   an RSA key wants x 80 for more than 128 bytes, else 00
//   00 8A P1 P2 Lc|00 HH LL key data  the block cipher: P2 03 SM4 (16-byte key), 02 AES-256
//                                   (32-byte key); P1 80 CBC from a zero IV, else ECB; +1 decrypts
//
// Signing: an RSA key signs PKCS#1 v1.5 type 1, alg 20 + hash id with the DigestInfo of that
// hash before the data (hash ids 0 SHA-1, 1 MD5, 2 SHA-256, 3 SHA-384, 4 SHA-512), the hash id
// alone (or 06, SM3) the data as the block. An SM2 key: 66 hashes Z || data with SM3 (the
// default ID's Z; other hash ids 6A80), 40 + hash id takes the data as the digest; r || s. Ciphertexts of SM2 keys are
// 04 || x1 || y1 || C2 || C3. The key-pair and bank-signing families keep their own E0 22 / E0 2A
// forms; each family declines what is not its own, and every MSE replaces the environment.
#include <openssl/evp.h>

#include <algorithm>

#include "families.h"
#include "key_pairs.h"
#include "pin_policy.h"

namespace simkey {

namespace {

using keypairs::SecurityEnvironment;

constexpr std::size_t kRecoveryHashLength = 0x23;

// What the family keeps for the session: the environment's data and the results that a repeated
// command gives again.
struct SecuritySession {
  std::uint8_t algorithm = 0;
  Bytes data;                      // signing: the data to sign
  std::optional<Bytes> signature;  // signing: the signature made at the first fetch
  std::optional<Bytes> hash;       // verification: the PSO HASH's hash
  bool recover = false;            // verification: the fixed hash asks for the recovered block
};

const EVP_MD* HashById(unsigned id) {
  switch (id) {
    case 0: return EVP_sha1();
    case 1: return EVP_md5();
    case 2: return EVP_sha256();
    case 3: return EVP_sha384();
    case 4: return EVP_sha512();
    case 6: return EVP_sm3();
    default: return nullptr;
  }
}

bool Is(const SecurityEnvironment& env, std::uint8_t p1, std::uint8_t p2) {
  return env.set && env.p1 == p1 && env.p2 == p2;
}

// The data of a short command, or of an extended one.
std::optional<Bytes> AnyData(const Apdu& a) {
  auto data = a.ShortData();
  return data ? data : a.ExtendedData();
}

class SecurityCommands : public CommandFamily {
 public:
  void Register(Dispatcher& d) override {
    d.Add(0xE0, 0x22, [](KeyContext& k, const Apdu& a) { return SetEnvironment(k, a); });
    d.Add(0xE0, 0x2A, [](KeyContext& k, const Apdu& a) { return Perform(k, a); });
    d.Add(0x00, 0x8A, [](KeyContext& k, const Apdu& a) { return BlockCipher(k, a); });
  }

 private:
  static bool Private(std::uint8_t p1, std::uint8_t p2) {
    return p1 == 0x41 && (p2 == 0xB6 || p2 == 0xB8);
  }

  static std::optional<Reply> SetEnvironment(KeyContext& k, const Apdu& a) {
    const std::uint8_t p1 = a.p1(), p2 = a.p2();
    const bool ours = (p1 == 0x41 || p1 == 0x81) && (p2 == 0xB6 || p2 == 0xB8);
    if (!ours) return std::nullopt;  // another family's environment
    auto& env = k.session.Of<SecurityEnvironment>();
    auto& session = k.session.Of<SecuritySession>();
    env = SecurityEnvironment{};
    session = SecuritySession{};
    auto data = a.ShortData();
    const bool sign = p1 == 0x41 && p2 == 0xB6;
    if (!data || (sign ? data->size() < 3 : data->size() != 3)) return Reply::Status(sw::kWrongLength);
    const unsigned id = (*data)[0];
    // Signing: id alg 00; decryption: id 00 x (x 00 or 80); the others: id 00 00.
    const bool decrypt = p1 == 0x41 && p2 == 0xB8;
    const std::uint8_t algorithm = sign ? (*data)[1] : (*data)[2];
    if ((*data)[sign ? 2 : 1] != 0 || (!sign && algorithm != 0 && !(decrypt && algorithm == 0x80)))
      return Reply::Status(sw::kWrongData);
    if (!keypairs::IsSlot(k.state, id) || !keypairs::Occupied(k.state, id))
      return Reply::Status(sw::kReferenceNotFound);
    if (Private(p1, p2)) {
      if (UserPinRequired(k)) return Reply::Status(sw::kSecurityNotSatisfied);
      auto key = keypairs::Load(k.state, id);
      if (!crypto::HasPrivate(key->get())) return Reply::Status(sw::kReferenceNotFound);
      if (sign && !SigningAlgorithm(key->get(), algorithm, data->size() - 3))
        return Reply::Status(sw::kWrongData);
    }
    env = SecurityEnvironment{true, p1, p2, static_cast<std::uint8_t>(id), algorithm, false};
    session.algorithm = algorithm;
    if (sign) session.data.assign(data->begin() + 3, data->end());
    return Reply::Ok();
  }

  static bool SigningAlgorithm(EVP_PKEY* key, std::uint8_t algorithm, std::size_t dataLength) {
    const unsigned id = algorithm & 0x1F;
    // SM2 hashes Z || data with SM3 only (60 + 06); data given as the digest may name any hash
    // (40 + hash id); 06 alone (the RSA signing's byte for SM3) takes the data as the SM3 digest,
    // which must be whole.
    if (crypto::IsSm2(key))
      return (algorithm == 0x06 && dataLength == 32) ||
             ((algorithm & 0xE0) == 0x60 ? id == 6 : (algorithm & 0xE0) == 0x40 && HashById(id));
    if (algorithm == 0x06) return true;
    return (algorithm & ~0x20u) <= 4;
  }

  static std::optional<Reply> Perform(KeyContext& k, const Apdu& a) {
    const std::uint16_t op = static_cast<std::uint16_t>(a.p1() << 8 | a.p2());
    switch (op) {
      case 0x9E9A: return Sign(k, a);
      case 0x9020: return Hash(k, a);
      case 0x00A8: return Verify(k, a);
      case 0x8680: return Encrypt(k, a);
      case 0x8086: return Decrypt(k, a);
      default: return std::nullopt;  // another family's operation
    }
  }

  // E0 2A 9E 9A 00.
  static std::optional<Reply> Sign(KeyContext& k, const Apdu& a) {
    if (a.size() != 5 || a[4] != 0) return Reply::Status(sw::kWrongLength);
    const auto& env = k.session.Of<SecurityEnvironment>();
    auto& session = k.session.Of<SecuritySession>();
    if (!Is(env, 0x41, 0xB6)) return Reply::Status(sw::kConditionsNotSatisfied);
    if (!session.signature) {
      auto key = keypairs::Load(k.state, env.key_id);
      if (!key) return Reply::Status(sw::kReferenceNotFound);
      const std::uint8_t alg = session.algorithm;
      std::optional<Bytes> signature;
      if (crypto::IsSm2(key->get())) {
        if (alg & 0x20)
          signature = crypto::Sm2Sign(key->get(), session.data);
        else
          signature = crypto::SignInput(key->get(), session.data);
      } else {
        signature = crypto::SignInput(key->get(), session.data, (alg & 0x20) ? HashById(alg & 0x07) : nullptr);
      }
      if (!signature) return Reply::Status(sw::kWrongData);
      session.signature = signature;
    }
    Bytes reply = *session.signature;
    if (k.faults.Take("bad-signature")) reply[reply.size() / 2] ^= 0x01;
    return Reply::Ok(reply);
  }

  // E0 2A 90 20 Lc hash.
  static std::optional<Reply> Hash(KeyContext& k, const Apdu& a) {
    auto data = a.ShortData();
    if (!data) return Reply::Status(sw::kWrongLength);
    const auto& env = k.session.Of<SecurityEnvironment>();
    auto& session = k.session.Of<SecuritySession>();
    if (!Is(env, 0x81, 0xB6)) return Reply::Status(sw::kConditionsNotSatisfied);
    session.recover = data->size() == kRecoveryHashLength &&
                      std::all_of(data->begin(), data->end(), [](std::uint8_t b) { return b == 0; });
    session.hash = *data;
    return Reply::Ok();
  }

  // E0 2A 00 A8 Lc signature (Lc 00: 256 bytes). 9000 when it signs the hash; 9302 with the
  // signed block when the key recovers it (asked for, or an RSA signature over another hash).
  static std::optional<Reply> Verify(KeyContext& k, const Apdu& a) {
    std::optional<Bytes> sig = a.size() == 5 + 256 && a[4] == 0 ? Bytes(a.raw().begin() + 5, a.raw().end())
                                                                 : a.ShortData();
    if (!sig) return Reply::Status(sw::kWrongLength);
    const auto& env = k.session.Of<SecurityEnvironment>();
    const auto& session = k.session.Of<SecuritySession>();
    if (!Is(env, 0x81, 0xB6) || !session.hash) return Reply::Status(sw::kConditionsNotSatisfied);
    auto key = keypairs::Load(k.state, env.key_id);
    if (!key) return Reply::Status(sw::kReferenceNotFound);
    if (crypto::IsSm2(key->get())) {
      if (session.recover || !crypto::Sm2VerifyDigest(key->get(), *session.hash, *sig))
        return Reply::Status(sw::kWrongData);
      return Reply::Ok();
    }
    auto block = crypto::RsaRawPublic(key->get(), *sig);
    // 00 01 FF .. FF 00 payload, at least eight FF.
    std::size_t zero = 2;
    if (block) {
      while (zero < block->size() && (*block)[zero] == 0xFF) ++zero;
    }
    if (!block || (*block)[0] != 0x00 || (*block)[1] != 0x01 || zero < 10 || zero >= block->size() ||
        (*block)[zero] != 0x00)
      return Reply::Status(sw::kWrongData);
    const Bytes payload(block->begin() + static_cast<std::ptrdiff_t>(zero) + 1, block->end());
    if (!session.recover && payload == *session.hash) return Reply::Ok();
    return Reply{*block, kRecovered};
  }

  // E0 2A 86 80 Lc 00 data / E0 2A 86 80 00 HH LL 00 data.
  static std::optional<Reply> Encrypt(KeyContext& k, const Apdu& a) {
    auto data = AnyData(a);
    if (!data || data->size() < 2) return Reply::Status(sw::kWrongLength);
    if ((*data)[0] != 0x00) return Reply::Status(sw::kWrongData);
    const auto& env = k.session.Of<SecurityEnvironment>();
    if (!Is(env, 0x81, 0xB8)) return Reply::Status(sw::kConditionsNotSatisfied);
    auto key = keypairs::Load(k.state, env.key_id);
    if (!key) return Reply::Status(sw::kReferenceNotFound);
    const Bytes plain(data->begin() + 1, data->end());
    if (crypto::IsSm2(key->get())) return Reply::Ok(crypto::Sm2Encrypt(key->get(), plain));
    auto cipher = crypto::RsaEncryptPkcs1(key->get(), plain);
    if (!cipher) return Reply::Status(sw::kWrongLength);
    return Reply::Ok(*cipher);
  }

  // E0 2A 80 86 Lc data / E0 2A 80 86 00 HH LL data.
  static std::optional<Reply> Decrypt(KeyContext& k, const Apdu& a) {
    auto data = AnyData(a);
    if (!data) return Reply::Status(sw::kWrongLength);
    const auto& env = k.session.Of<SecurityEnvironment>();
    if (!Is(env, 0x41, 0xB8)) return Reply::Status(sw::kConditionsNotSatisfied);
    if (UserPinRequired(k)) return Reply::Status(sw::kSecurityNotSatisfied);
    auto key = keypairs::Load(k.state, env.key_id);
    if (!key) return Reply::Status(sw::kReferenceNotFound);
    std::optional<Bytes> plain;
    if (crypto::IsSm2(key->get())) {
      if (env.mode != 0x00) return Reply::Status(sw::kWrongData);
      plain = crypto::Sm2Decrypt(key->get(), *data);
    } else {
      // The environment announced whether more than 128 bytes come.
      if ((data->size() > 128) != (env.mode == 0x80)) return Reply::Status(sw::kWrongData);
      plain = crypto::RsaDecryptPkcs1(key->get(), *data);
    }
    if (!plain) return Reply::Status(sw::kWrongData);
    return Reply::Ok(*plain);
  }

  // 00 8A P1 P2 key data.
  static std::optional<Reply> BlockCipher(KeyContext&, const Apdu& a) {
    const bool cbc = a.p1() & 0x80, decrypt = a.p1() & 0x01;
    if ((a.p1() & 0x7E) != 0 || (a.p2() != 0x02 && a.p2() != 0x03)) return Reply::Status(sw::kWrongP1P2);
    const crypto::Cipher cipher = a.p2() == 0x03 ? (cbc ? crypto::Cipher::Sm4Cbc : crypto::Cipher::Sm4Ecb)
                                                 : (cbc ? crypto::Cipher::Aes256Cbc : crypto::Cipher::Aes256Ecb);
    auto data = AnyData(a);
    const std::size_t key_size = crypto::KeySize(cipher);
    if (!data || data->size() <= key_size || (data->size() - key_size) % 16 != 0)
      return Reply::Status(sw::kWrongLength);
    const Bytes key(data->begin(), data->begin() + static_cast<std::ptrdiff_t>(key_size));
    const Bytes input(data->begin() + static_cast<std::ptrdiff_t>(key_size), data->end());
    auto out = decrypt ? crypto::Decrypt(cipher, key, input, false) : crypto::Encrypt(cipher, key, input, false);
    if (!out) return Reply::Status(sw::kNoPreciseDiagnosis);
    return Reply::Ok(*out);
  }

  static constexpr std::uint16_t kRecovered = 0x9302;
};

}  // namespace

std::unique_ptr<CommandFamily> MakeSecurityCommands() { return std::make_unique<SecurityCommands>(); }

}  // namespace simkey
