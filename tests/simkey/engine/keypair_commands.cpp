// The key's key pairs: generation (E0 46, one RSA pair or the items of a related set), import
// (E0 48), public-key export (E0 B4), certification by key 28 (E0 22 41 E8, then E0 2A C6 C0),
// deletion (E0 44; or E0 22 81 BA, then E0 2A E0 4B) and the customer import (E4 46, E4 48).
// The slots and key 28 live in key_pairs.h.
#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>

#include "card_files.h"
#include "display.h"
#include "families.h"
#include "key_pairs.h"
#include "pin_policy.h"

namespace simkey {

namespace {

using keypairs::SecurityEnvironment;

constexpr std::uint16_t kSlotOccupied = 0x6401;
constexpr std::uint8_t kSm2SizeByte = 0x84;
constexpr std::uint8_t kSm3HashByte = 0x06;
constexpr int kDeletion = 10;  // the operation the display shows while a deletion waits
constexpr std::uint8_t kSelfTestByte = 0x5A;

// What the family keeps for the session.
struct KeyPairSession {
  // The slot of the last generation whose self-test failed: the host's next round (the same
  // command) generates there again.
  std::optional<unsigned> regenerable;
  // Items of a related set taken so far whose P1 said that more follow.
  int set_items = 0;
};

const EVP_MD* HashOf(std::uint8_t hash) {
  switch (hash) {
    case 0x80: return EVP_sha1();
    case 0x82: return EVP_sha256();
    case 0x83: return EVP_sha384();
    case 0x84: return EVP_sha512();
    case kSm3HashByte: return EVP_sm3();
    default: return nullptr;
  }
}

std::string Model(const KeyState& state) {
  const Bytes* policy = state.FileData(cardfile::kPolicy);
  if (!policy || policy->size() < cardfile::kPolicyModelOffset + 4) return "";
  auto at = policy->begin() + static_cast<std::ptrdiff_t>(cardfile::kPolicyModelOffset);
  return std::string(at, at + 4);
}

// One DER element inside [.., limit): its tag, where its contents begin and end.
struct Der {
  std::uint8_t tag = 0;
  std::size_t content = 0;
  std::size_t end = 0;
  std::size_t length() const { return end - content; }
};

std::optional<Der> ReadDer(const Bytes& b, std::size_t at, std::size_t limit, std::uint8_t tag) {
  if (at + 2 > limit || b[at] != tag) return std::nullopt;
  std::size_t length = b[at + 1], head = 2;
  if (length == 0x81 || length == 0x82) {
    head = 2 + (length & 0x7F);
    if (at + head > limit) return std::nullopt;
    length = length == 0x81 ? b[at + 2] : GetBe16(&b[at + 2]);
  } else if (length > 0x7F) {
    return std::nullopt;
  }
  if (length > limit - at - head) return std::nullopt;
  return Der{tag, at + head, at + head + length};
}

bool Zero(const Bytes& b, std::size_t at, std::size_t n) {
  return std::all_of(b.begin() + static_cast<std::ptrdiff_t>(at),
                     b.begin() + static_cast<std::ptrdiff_t>(at + n), [](std::uint8_t x) { return x == 0; });
}

bool StartsWith(const Bytes& b, std::size_t at, std::size_t limit, const Bytes& prefix) {
  return limit - at >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
}

// Where the zeroed public key of a certification-request template lies (a DER
// CertificationRequestInfo whose key is an SM2 point of 64 zero bytes, or an RSA modulus of
// `modulus_bytes` zero bytes behind its 00 octet, exponent 65537); nullopt when the bytes are
// no such template.
std::optional<std::size_t> ZeroedKeyOf(const Bytes& t, bool sm2, std::size_t modulus_bytes) {
  static const Bytes kEcKey = {0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
  static const Bytes kRsaKey = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
  auto info = ReadDer(t, 0, t.size(), 0x30);
  if (!info || info->end != t.size()) return std::nullopt;
  auto version = ReadDer(t, info->content, info->end, 0x02);
  auto name = version ? ReadDer(t, version->end, info->end, 0x30) : std::nullopt;
  auto spki = name ? ReadDer(t, name->end, info->end, 0x30) : std::nullopt;
  auto alg = spki ? ReadDer(t, spki->content, spki->end, 0x30) : std::nullopt;
  auto bits = alg ? ReadDer(t, alg->end, spki->end, 0x03) : std::nullopt;
  if (!bits || bits->end != spki->end || bits->length() < 2 || t[bits->content] != 0x00)
    return std::nullopt;
  if (!StartsWith(t, alg->content, alg->end, sm2 ? kEcKey : kRsaKey)) return std::nullopt;
  if (sm2) {
    if (bits->length() != 66 || t[bits->content + 1] != 0x04 || !Zero(t, bits->content + 2, 64))
      return std::nullopt;
    return bits->content + 2;
  }
  auto key = ReadDer(t, bits->content + 1, bits->end, 0x30);
  auto n = key ? ReadDer(t, key->content, key->end, 0x02) : std::nullopt;
  auto e = n ? ReadDer(t, n->end, key->end, 0x02) : std::nullopt;
  if (!e || key->end != bits->end || e->end != key->end || n->length() != modulus_bytes + 1 ||
      !Zero(t, n->content, n->length()) || e->length() != 3 || !StartsWith(t, e->content, e->end, {1, 0, 1}))
    return std::nullopt;
  return n->content + 1;
}

// Asks for the button for a deletion, "Delete key pair 1 3 ?" on the display; at OK the
// effect runs and the poll answers the key's word for a confirmed deletion.
Reply AskDeletion(KeyContext& k, const std::vector<unsigned>& ids,
                  std::function<void(KeyContext&)> effect) {
  std::string text = "Delete key pair";
  for (unsigned id : ids) text += " " + std::to_string(id);
  text += " ?";
  return AskButtonShowing(k,
                          Confirmation{kDeletion,
                                       [effect](KeyContext& k, const ButtonPress&) {
                                         effect(k);
                                         return Reply::Status(ConfirmedStatus(k, kDeletion));
                                       }},
                          display::CellsFromText(text, CellCode::Gb18030), CellCode::Gb18030);
}

void Keep(KeyState& state, const std::string& name, const Bytes& data) {
  std::error_code ec;
  std::filesystem::create_directories(state.Path("keypairs"), ec);
  if (ec) throw StateWriteError("cannot create " + state.Path("keypairs"));
  WriteFileAtomically(state.Path("keypairs/" + name), data);
}

class KeyPairCommands : public CommandFamily {
 public:
  void Register(Dispatcher& d) override {
    d.Add(0xE0, 0x46, [](KeyContext& k, const Apdu& a) { return Private(k, a, Generate); });
    d.Add(0xE0, 0x48, [](KeyContext& k, const Apdu& a) { return Private(k, a, Import); });
    d.Add(0xE0, 0xB4, [](KeyContext& k, const Apdu& a) { return Export(k, a); });
    d.Add(0xE0, 0x22, [](KeyContext& k, const Apdu& a) { return Private(k, a, SetEnvironment); });
    d.Add(0xE0, 0x2A, [](KeyContext& k, const Apdu& a) { return Perform(k, a); });
    d.Add(0xE0, 0x44, [](KeyContext& k, const Apdu& a) { return Private(k, a, Delete); });
    d.Add(0xE4, 0x46, [](KeyContext& k, const Apdu& a) { return CustomerImport(k, a); });
    d.Add(0xE4, 0x48, [](KeyContext& k, const Apdu& a) { return CustomerImport(k, a); });
  }

 private:
  // With pin_policy=required, what makes, replaces, removes or uses a private key (an MSE of P1
  // 41, the deletion's 81 BA) answers 6982 until the user PIN is verified.
  template <typename Handler>
  static std::optional<Reply> Private(KeyContext& k, const Apdu& a, Handler handler) {
    const bool privateUse = a.ins() != 0x22 || a.p1() == 0x41 || (a.p1() == 0x81 && a.p2() == 0xBA);
    if (privateUse && UserPinRequired(k)) return Reply::Status(sw::kSecurityNotSatisfied);
    return handler(k, a);
  }

  // E0 46 00 id 02 FF SS: one RSA pair (SS 10 or 20), FF 01 with the self-test reply.
  // E0 46 P1 id 00 HH LL 00 SS HH params: an item of a related set.
  static std::optional<Reply> Generate(KeyContext& k, const Apdu& a) {
    auto& session = k.session.Of<KeyPairSession>();
    const int position = session.set_items + 1;
    session.set_items = 0;
    std::optional<unsigned> regenerable = session.regenerable;
    session.regenerable.reset();
    if (a.size() == 7 && a[4] == 0x02) return GenerateOne(k, a, regenerable);

    auto data = a.ExtendedData();
    if (!data || data->size() < 3) return Reply::Status(sw::kWrongLength);
    const std::uint8_t type = a.p1() & 0x3F, size = (*data)[1], hash = (*data)[2];
    const bool more = a.p1() & 0x80, as_template = !(a.p1() & 0x40);
    if (type < 3 || type > 5 || (more && position == 3)) return Reply::Status(sw::kWrongP1P2);
    const bool sm2 = size == kSm2SizeByte;
    const EVP_MD* md = HashOf(hash);
    if ((*data)[0] != 0 || (size != 0x10 && size != 0x20 && !sm2) || !md || (sm2 && hash != kSm3HashByte))
      return Reply::Status(sw::kWrongData);
    const unsigned id = a.p2();
    if (!keypairs::IsSlot(k.state, id)) return Reply::Status(sw::kReferenceNotFound);
    if (keypairs::Occupied(k.state, id)) return Reply::Status(kSlotOccupied);

    Bytes params(data->begin() + 3, data->end());
    const std::size_t modulus_bytes = size == 0x10 ? 128 : 256;
    std::optional<std::size_t> zeroed;
    if (as_template) {
      zeroed = ZeroedKeyOf(params, sm2, modulus_bytes);
      if (!zeroed) return Reply::Status(sw::kWrongData);
    }
    crypto::PKey key = sm2 ? crypto::GenerateSm2() : keypairs::NewRsa(size == 0x10 ? 1024 : 2048);
    if (zeroed) {
      Bytes part = sm2 ? crypto::Sm2Point(key.get()) : crypto::RsaModulus(key.get());
      if (sm2) part.erase(part.begin());
      if (part.size() != (sm2 ? 64 : modulus_bytes)) throw Error("generated key of the wrong size");
      std::copy(part.begin(), part.end(), params.begin() + static_cast<std::ptrdiff_t>(*zeroed));
    }
    Bytes signature = sm2 ? crypto::Sm2Sign(key.get(), params) : crypto::RsaSign(key.get(), md, params);
    keypairs::Store(k.state, id, key.get());
    if (more) session.set_items = position;
    return Reply::Ok(signature);
  }

  static std::optional<Reply> GenerateOne(KeyContext& k, const Apdu& a, std::optional<unsigned> regenerable) {
    const std::uint8_t self_test = a[5], size = a[6];
    if (a.p1() != 0) return Reply::Status(sw::kWrongP1P2);
    if (self_test > 1 || (size != 0x10 && size != 0x20)) return Reply::Status(sw::kWrongData);
    const unsigned id = a.p2();
    if (!keypairs::IsSlot(k.state, id)) return Reply::Status(sw::kReferenceNotFound);
    if (keypairs::Occupied(k.state, id) && !(self_test && regenerable == id))
      return Reply::Status(kSlotOccupied);
    const bool short_modulus = size == 0x20 && k.faults.Take("short-modulus").has_value();
    crypto::PKey key = keypairs::NewRsa(size == 0x10 ? 1024 : 2048, short_modulus);
    keypairs::Store(k.state, id, key.get());
    if (!self_test || k.state.Setting("selftest") == "empty") return Reply::Ok();
    Bytes proof = crypto::RsaRawPrivate(key.get(), Bytes(crypto::RsaModulus(key.get()).size(), kSelfTestByte));
    const bool bad_proof = k.faults.Take("bad-selftest").has_value();
    if (bad_proof) proof.back() ^= 0x01;
    // A pair whose self-test fails is generated again by the host's next round.
    if (bad_proof || short_modulus) k.session.Of<KeyPairSession>().regenerable = id;
    return Reply::Ok(proof);
  }

  // E0 48 00 00 00 HH LL id SS TLV...: tags 1 n, 2 e, then for a private key 4 p, 5 q, 7 dp,
  // 8 dq, 6 qinv, each value left-padded with fewer than four zero bytes to a multiple of 4.
  static std::optional<Reply> Import(KeyContext& k, const Apdu& a) {
    if (a.p1() != 0 || a.p2() != 0) return Reply::Status(sw::kWrongP1P2);
    auto data = a.ExtendedData();
    if (!data || data->size() < 2) return Reply::Status(sw::kWrongLength);
    const unsigned id = (*data)[0];
    const std::uint8_t size = (*data)[1];
    if (!keypairs::IsSlot(k.state, id)) return Reply::Status(sw::kReferenceNotFound);
    std::vector<std::uint8_t> tags;
    std::vector<Bytes> values;
    for (std::size_t at = 2; at < data->size();) {
      if (data->size() - at < 3) return Reply::Status(sw::kWrongData);
      const std::size_t length = GetBe16(&(*data)[at + 1]);
      if (length == 0 || length % 4 != 0 || length > data->size() - at - 3) return Reply::Status(sw::kWrongData);
      auto begin = data->begin() + static_cast<std::ptrdiff_t>(at + 3);
      auto first = std::find_if(begin, begin + static_cast<std::ptrdiff_t>(length), [](std::uint8_t b) { return b != 0; });
      if (first - begin >= 4) return Reply::Status(sw::kWrongData);  // more padding than needed, or zero
      tags.push_back((*data)[at]);
      values.emplace_back(first, begin + static_cast<std::ptrdiff_t>(length));
      at += 3 + length;
    }
    const std::vector<std::uint8_t> kPublic = {1, 2}, kPrivate = {1, 2, 4, 5, 7, 8, 6};
    if (tags != kPublic && tags != kPrivate) return Reply::Status(sw::kWrongData);
    const std::size_t n = values[0].size();
    if ((size != 0x10 && size != 0x20) || (size == 0x10) != (n <= 128) || n > 256)
      return Reply::Status(sw::kWrongData);
    if (keypairs::Occupied(k.state, id)) return Reply::Status(kSlotOccupied);
    std::optional<crypto::PKey> key;
    if (tags == kPublic) {
      key = crypto::RsaPublicKey(values[0], values[1]);
    } else {
      key = crypto::RsaFromCrt(values[0], values[1], values[2], values[3], values[4], values[5], values[6]);
      if (!key) return Reply::Status(sw::kWrongData);
    }
    keypairs::Store(k.state, id, key->get());
    return Reply::Ok();
  }

  // E0 B4 P1 id 02 20 00: P1 01 the first part of the public key, 02 the second (key 27 is the
  // secure channel's).
  static std::optional<Reply> Export(KeyContext& k, const Apdu& a) {
    if (a.size() != 7 || a[4] != 0x02 || a[5] != 0x20 || a[6] != 0x00) return Reply::Status(sw::kWrongLength);
    const unsigned id = a.p2();
    if (!keypairs::IsSlot(k.state, id) && id != keypairs::kCertifyingKey)
      return Reply::Status(sw::kReferenceNotFound);
    if (a.p1() != 1 && a.p1() != 2) return Reply::Status(sw::kWrongP1P2);
    auto key = keypairs::Load(k.state, id);
    if (!key) return Reply::Status(sw::kReferenceNotFound);
    return Reply::Ok(a.p1() == 1 ? keypairs::FirstPart(k.state, key->get()) : keypairs::SecondPart(key->get()));
  }

  // E0 22 41 E8 03 B mode 00: key B (28) certifies next; mode 06 SM2, 00 RSA.
  // E0 22 81 BA 03 id 00 00: key pair id is to be deleted, once the button confirms it.
  static std::optional<Reply> SetEnvironment(KeyContext& k, const Apdu& a) {
    const bool certify = a.p1() == 0x41 && a.p2() == 0xE8, erase = a.p1() == 0x81 && a.p2() == 0xBA;
    if (!certify && !erase) return std::nullopt;  // another family's environment
    auto& env = k.session.Of<SecurityEnvironment>();
    env = SecurityEnvironment{};
    auto data = a.ShortData();
    if (!data || data->size() != 3) return Reply::Status(sw::kWrongLength);
    const unsigned id = (*data)[0];
    if (certify) {
      if ((*data)[2] != 0) return Reply::Status(sw::kWrongData);
      if (id != keypairs::kCertifyingKey) return Reply::Status(sw::kReferenceNotFound);
      auto key = keypairs::Load(k.state, id);
      if ((*data)[1] != (crypto::IsSm2(key->get()) ? kSm3HashByte : 0x00)) return Reply::Status(sw::kWrongData);
      env = SecurityEnvironment{true, a.p1(), a.p2(), static_cast<std::uint8_t>(id), (*data)[1], false};
      return Reply::Ok();
    }
    if ((*data)[1] != 0 || (*data)[2] != 0) return Reply::Status(sw::kWrongData);
    if (!keypairs::IsSlot(k.state, id) || !keypairs::Occupied(k.state, id))
      return Reply::Status(sw::kReferenceNotFound);
    env = SecurityEnvironment{true, a.p1(), a.p2(), static_cast<std::uint8_t>(id), 0, false};
    return AskDeletion(k, {id}, [id](KeyContext& k) {
      auto& env = k.session.Of<SecurityEnvironment>();
      if (env.set && env.p1 == 0x81 && env.key_id == id) env.confirmed = true;
    });
  }

  // E0 2A C6 C0 Lc 00 A data: key 28 signs key A's first public part followed by the data.
  // E0 2A E0 4B 00: the confirmed deletion takes effect.
  static std::optional<Reply> Perform(KeyContext& k, const Apdu& a) {
    const bool certify = a.p1() == 0xC6 && a.p2() == 0xC0, erase = a.p1() == 0xE0 && a.p2() == 0x4B;
    if (!certify && !erase) return std::nullopt;
    auto& env = k.session.Of<SecurityEnvironment>();
    const SecurityEnvironment taken = env;
    if (erase) {
      if (a.size() != 5 || a[4] != 0) return Reply::Status(sw::kWrongLength);
      if (!taken.set || taken.p1 != 0x81 || !taken.confirmed) return Reply::Status(sw::kConditionsNotSatisfied);
      env = SecurityEnvironment{};
      keypairs::Remove(k.state, taken.key_id);
      return Reply::Ok();
    }
    auto data = a.ShortData();
    if (!data || data->size() < 2) return Reply::Status(sw::kWrongLength);
    if (!taken.set || taken.p1 != 0x41) return Reply::Status(sw::kConditionsNotSatisfied);
    if ((*data)[0] != 0) return Reply::Status(sw::kWrongData);
    const unsigned id = (*data)[1];
    auto subject = keypairs::IsSlot(k.state, id) ? keypairs::Load(k.state, id) : std::nullopt;
    if (!subject) return Reply::Status(sw::kReferenceNotFound);
    env = SecurityEnvironment{};
    auto certifier = keypairs::Load(k.state, taken.key_id);
    Bytes message = keypairs::FirstPart(k.state, subject->get());
    message.insert(message.end(), data->begin() + 2, data->end());
    return Reply::Ok(crypto::IsSm2(certifier->get()) ? crypto::Sm2Sign(certifier->get(), message)
                                                      : crypto::RsaSign(certifier->get(), EVP_sha256(), message));
  }

  // E0 44 P1 P2 00. A "8436" key takes a list: P1 bit 8 - id for ids 1 to 8, P2 bit 16 - id
  // for ids 9 to 16. Other keys take one id: E0 44 00 id 00.
  static std::optional<Reply> Delete(KeyContext& k, const Apdu& a) {
    if (a.size() != 5 || a[4] != 0) return Reply::Status(sw::kWrongLength);
    std::vector<unsigned> ids;
    const bool list = Model(k.state) == "8436";
    if (list) {
      for (unsigned bit = 0; bit < 16; ++bit)
        if ((bit < 8 ? a.p1() : a.p2()) & (0x80 >> (bit % 8))) ids.push_back(bit + 1);
    } else {
      if (a.p1() != 0) return Reply::Status(sw::kWrongP1P2);
      if (keypairs::Occupied(k.state, a.p2())) ids.push_back(a.p2());
    }
    if (ids.empty()) return Reply::Status(sw::kReferenceNotFound);
    for (unsigned id : ids)
      if (!keypairs::IsSlot(k.state, id) || !keypairs::Occupied(k.state, id))
        return Reply::Status(sw::kReferenceNotFound);
    return AskDeletion(k, ids, [ids](KeyContext& k) {
      for (unsigned id : ids) keypairs::Remove(k.state, id);
    });
  }

  // E4 46 00 id Lc data (answered with the SHA-256 of the data) / E4 48 01 id 00 HH LL data: a
  // customer's protected key pair, kept as it came (keypairs/NN.customer).
  static std::optional<Reply> CustomerImport(KeyContext& k, const Apdu& a) {
    const bool short_form = a.ins() == 0x46;
    if (a.p1() != (short_form ? 0x00 : 0x01)) return Reply::Status(sw::kWrongP1P2);
    auto data = short_form ? a.ShortData() : a.ExtendedData();
    if (!data) return Reply::Status(sw::kWrongLength);
    if (!keypairs::IsSlot(k.state, a.p2())) return Reply::Status(sw::kReferenceNotFound);
    char name[32];
    std::snprintf(name, sizeof name, "%02u.customer", static_cast<unsigned>(a.p2()));
    Keep(k.state, name, *data);
    if (!short_form) return Reply::Ok();
    Bytes digest(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    if (!EVP_Digest(data->data(), data->size(), digest.data(), &n, EVP_sha256(), nullptr))
      throw Error("SHA-256 failed");
    digest.resize(n);
    return Reply::Ok(digest);
  }
};

}  // namespace

std::unique_ptr<CommandFamily> MakeKeyPairCommands() { return std::make_unique<KeyPairCommands>(); }

}  // namespace simkey
