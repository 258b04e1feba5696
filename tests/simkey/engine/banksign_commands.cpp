// The bank signing: the key shows the transaction text, waits for its button and signs.
//
//   E0 22 41 E6 Lc id h 00 digest text                 digest form (Lc one byte, or 00 HH LL)
//   E0 22 41 E6 00 HH LL id h 00 count4 t state tail text
//                                                      block-hash form ("8436" keys)
//   E0 2A EE 9A 00                                     the signature, once the button confirmed
//
// Digest form: h is the hash id (0 SHA-1, 1 MD5, 2 SHA-256, 3 SHA-384, 4 SHA-512, 6 SM3); the key
// hashes the text itself and signs, PKCS #1 v1.5 type 1 with the slot's RSA key, the block
//   double prefix(h) || digest || 04 len || H(text)
// (an SM2 key signs the 32-byte digest as e). Block-hash form: h is the hash id + 0x20 (SM3: 06,
// on an SM2 key); the key resumes the hash from the chaining state (big-endian words) after
// `count` bytes, hashes the tail and the text, and signs the digest: RSA PKCS #1 v1.5 over its
// DigestInfo, SM2 with the digest as e (r || s, 32 bytes each).
//
// The signing command answers 9001 and shows the text (GB18030 bytes, the bank's "00" item with
// its head; cells in UTF-16BE when the display's data code is 1, F0 FE 00 02), with L and the
// cells when the host sends the glyphs; at most display::kMaxTextCells characters are shown.
// The fetch answers 6985 until a poll confirmed the signing, then the same signature every time;
// the fault bad-signature makes it answer a corrupted one.
#include <iconv.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>

#include "OsslPtr.h"
#include "card_files.h"
#include "families.h"
#include "hash_resume.h"
#include "key_pairs.h"
#include "pin_policy.h"

namespace simkey {

namespace {

namespace hr = hashresume;

constexpr int kBankSigning = 2;  // the operation the display shows
constexpr std::size_t kMaxText = 1024;
constexpr std::uint8_t kStateHashBase = 0x20;
constexpr std::uint8_t kSm3HashId = 0x06;

// What the family keeps for the session.
struct BankSignSession {
  Bytes prepared;                  // the signature of the command waiting for the button
  std::optional<Bytes> signature;  // the confirmed signature
};

std::string Model(const KeyState& state) {
  const Bytes* policy = state.FileData(cardfile::kPolicy);
  if (!policy || policy->size() < cardfile::kPolicyModelOffset + 4) return "";
  auto at = policy->begin() + static_cast<std::ptrdiff_t>(cardfile::kPolicyModelOffset);
  return std::string(at, at + 4);
}

const EVP_MD* Md(hr::Kind kind) {
  switch (kind) {
    case hr::Kind::Md5: return EVP_md5();
    case hr::Kind::Sha1: return EVP_sha1();
    case hr::Kind::Sha256: return EVP_sha256();
    case hr::Kind::Sha384: return EVP_sha384();
    case hr::Kind::Sha512: return EVP_sha512();
    case hr::Kind::Sm3: return EVP_sm3();
  }
  return nullptr;
}

// SEQUENCE { AlgorithmIdentifier, SEQUENCE { OCTET STRING, OCTET STRING } } up to the second
// OCTET STRING's contents, with one-byte lengths; empty for SM3.
Bytes DoublePrefix(hr::Kind kind) {
  if (kind == hr::Kind::Sm3) return {};
  RnbCrypto::OsslPtr<X509_ALGOR, X509_ALGOR_free> algorithm(X509_ALGOR_new());
  if (!algorithm) throw Error("no AlgorithmIdentifier");
  X509_ALGOR_set0(algorithm.get(), OBJ_nid2obj(EVP_MD_get_type(Md(kind))), V_ASN1_NULL, nullptr);
  unsigned char* der = nullptr;
  const int n = i2d_X509_ALGOR(algorithm.get(), &der);
  if (n <= 0) throw Error("AlgorithmIdentifier not encoded");
  const Bytes id(der, der + n);
  OPENSSL_free(der);
  const std::size_t d = hr::DigestBytes(kind);
  Bytes out{0x30, static_cast<std::uint8_t>(id.size() + 2 * d + 6)};
  out.insert(out.end(), id.begin(), id.end());
  out.insert(out.end(), {0x30, static_cast<std::uint8_t>(2 * d + 4), 0x04, static_cast<std::uint8_t>(d)});
  return out;
}

// The text (GB18030 bytes) as UTF-8, cut to the characters the display takes; nullopt when it is
// not GB18030.
std::optional<std::string> TextOf(const Bytes& text) {
  iconv_t cd = iconv_open("UTF-8", "GB18030");
  if (cd == reinterpret_cast<iconv_t>(-1)) throw Error("no GB18030 conversion");
  std::string out(text.size() * 4 + 4, '\0');
  char* in = reinterpret_cast<char*>(const_cast<std::uint8_t*>(text.data()));
  char* to = out.data();
  std::size_t left = text.size(), room = out.size();
  const std::size_t r = iconv(cd, &in, &left, &to, &room);
  iconv_close(cd);
  if (r == static_cast<std::size_t>(-1) || left != 0) return std::nullopt;
  out.resize(out.size() - room);
  std::size_t characters = 0, at = 0;
  for (; at < out.size(); ++at) {
    if ((static_cast<unsigned char>(out[at]) & 0xC0) == 0x80) continue;
    if (characters++ == display::kMaxTextCells) break;
  }
  out.resize(at);
  return out;
}

class BankSignCommands : public CommandFamily {
 public:
  void Register(Dispatcher& d) override {
    d.Add(0xE0, 0x22, [](KeyContext& k, const Apdu& a) { return SignCommand(k, a); });
    d.Add(0xE0, 0x2A, [](KeyContext& k, const Apdu& a) { return Fetch(k, a); });
  }

 private:
  static std::optional<Reply> SignCommand(KeyContext& k, const Apdu& a) {
    if (a.p1() != 0x41 || a.p2() != 0xE6) return std::nullopt;  // another family's environment
    auto& session = k.session.Of<BankSignSession>();
    session = BankSignSession{};
    k.session.Of<keypairs::SecurityEnvironment>() = keypairs::SecurityEnvironment{};
    auto data = a.size() > 4 && a[4] == 0 ? a.ExtendedData() : a.ShortData();
    if (!data || data->size() < 4) return Reply::Status(sw::kWrongLength);
    const Bytes& d = *data;
    const unsigned id = d[0];
    const std::uint8_t hash = d[1];
    if (d[2] != 0) return Reply::Status(sw::kWrongData);
    if (!keypairs::IsSlot(k.state, id)) return Reply::Status(sw::kReferenceNotFound);
    auto key = keypairs::Load(k.state, id);
    if (!key || !crypto::HasPrivate(key->get())) return Reply::Status(sw::kReferenceNotFound);
    if (UserPinRequired(k)) return Reply::Status(sw::kSecurityNotSatisfied);
    const bool sm2 = crypto::IsSm2(key->get());

    const bool model8436 = Model(k.state) == "8436";
    const bool stateForm = model8436 && ((hash >= kStateHashBase && hash <= kStateHashBase + 4) ||
                                         (hash == kSm3HashId && sm2));
    auto kind = hr::FromHashId(stateForm && hash != kSm3HashId ? hash - kStateHashBase : hash);
    if (!kind) return Reply::Status(sw::kWrongData);

    Bytes text;
    std::optional<Bytes> signature;
    if (stateForm) {
      const std::size_t s = hr::StateBytes(*kind);
      if (d.size() < 8) return Reply::Status(sw::kWrongLength);
      const std::uint64_t count = GetBe16(&d[3]) << 16 | GetBe16(&d[5]);
      const std::size_t t = d[7];
      if (d.size() < 8 + s + t) return Reply::Status(sw::kWrongLength);
      if (t >= hr::BlockBytes(*kind)) return Reply::Status(sw::kWrongData);
      const Bytes state(d.begin() + 8, d.begin() + static_cast<std::ptrdiff_t>(8 + s));
      const Bytes rest(d.begin() + static_cast<std::ptrdiff_t>(8 + s), d.end());
      text.assign(rest.begin() + static_cast<std::ptrdiff_t>(t), rest.end());
      auto digest = hr::Finish(*kind, state, count, rest);
      if (!digest) return Reply::Status(sw::kWrongData);
      if (sm2 && *kind != hr::Kind::Sm3) return Reply::Status(sw::kWrongData);
      signature = crypto::SignInput(key->get(), *digest, sm2 ? nullptr : Md(*kind));
    } else {
      const std::size_t dl = hr::DigestBytes(*kind);
      if (d.size() < 3 + dl) return Reply::Status(sw::kWrongLength);
      const Bytes digest(d.begin() + 3, d.begin() + static_cast<std::ptrdiff_t>(3 + dl));
      text.assign(d.begin() + static_cast<std::ptrdiff_t>(3 + dl), d.end());
      if (sm2) {
        if (dl != 32) return Reply::Status(sw::kWrongData);
        signature = crypto::SignInput(key->get(), digest, nullptr);
      } else {
        Bytes block = DoublePrefix(*kind);
        block.insert(block.end(), digest.begin(), digest.end());
        block.insert(block.end(), {0x04, static_cast<std::uint8_t>(dl)});
        const Bytes own = hr::Digest(*kind, text);
        block.insert(block.end(), own.begin(), own.end());
        signature = crypto::SignInput(key->get(), block, nullptr);
      }
    }
    if (text.empty() || text.size() > kMaxText) return Reply::Status(sw::kWrongLength);
    if (!signature) return Reply::Status(sw::kWrongData);  // the block does not fit the modulus
    auto shown = TextOf(text);
    if (!shown) return Reply::Status(sw::kWrongData);
    const CellCode code = k.state.Setting("data_code") == "1" ? CellCode::Utf16be : CellCode::Gb18030;
    Bytes cells = display::CellsFromText(*shown, code);

    session.prepared = std::move(*signature);
    return AskButtonShowing(k,
                            Confirmation{kBankSigning,
                                         [](KeyContext& k, const ButtonPress&) {
                                           auto& s = k.session.Of<BankSignSession>();
                                           s.signature = s.prepared;
                                           return Reply::Status(ConfirmedStatus(k, kBankSigning));
                                         }},
                            std::move(cells), code);
  }

  static std::optional<Reply> Fetch(KeyContext& k, const Apdu& a) {
    if (a.p1() != 0xEE || a.p2() != 0x9A) return std::nullopt;
    if (a.size() != 5 || a[4] != 0) return Reply::Status(sw::kWrongLength);
    const auto& session = k.session.Of<BankSignSession>();
    if (!session.signature) return Reply::Status(sw::kConditionsNotSatisfied);
    Bytes signature = *session.signature;
    if (k.faults.Take("bad-signature")) signature[signature.size() / 2] ^= 0x5A;
    return Reply::Ok(signature);
  }
};

}  // namespace

std::unique_ptr<CommandFamily> MakeBankSignCommands() { return std::make_unique<BankSignCommands>(); }

}  // namespace simkey
