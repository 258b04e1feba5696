// The key's parameters and identity: ID items, their challenge form, opaque settings the host
// writes or reads, the display's language and data code, the certificate directory with its
// chained reads.
//
//   E4 B4 P1 P2 00          ID item P1 P2 (setting item.P1P2, hex); 6A88 when the key has none
//   E4 B4 P1 P2 11 + 17     after a 15-byte challenge: SHA-256(challenge || P1 P2 || 17 bytes)
//   E4 26 00 00 n + n       kept (e426.data)
//   F0 FE 00 01 01 b        the display's language b (0-3; setting language)
//   F0 FE 00 02 01 b        the display's data code b (0-3; data_code; 1: UTF-16BE cells)
//   F0 FD 00 00 02, F0 FD 01 01 02, F0 FD 01 02 02
//                           2 bytes each (fd.0000, fd.0101, fd.0102; default 00 00)
//   F0 F2 00 05 08 + 8      kept (f2.0005)
//   F0 F8 00 02 n + n       the answer of setting f8.0002, else the n bytes back
//   FC B8 00 00 00          the certificate list: 2-byte entries (reference, slot) on "8417",
//                           3-byte (reference, slot, key-pair type) on others
//   FC B8 01 R 00, FC B8 02 R 00
//                           certificate R in pieces of cert.piece bytes (default 1024): 6100
//                           while more follows, 9000 with the last piece
// Certificates are files certs/R-S-T.der of the key directory (R reference, S slot, T type, in
// decimal), read at every command.
#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <tuple>

#include "card_files.h"
#include "families.h"

namespace simkey {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kIdChallenge = 15;
constexpr std::size_t kIdChallengeBody = 17;
constexpr std::size_t kMaxReply = 2046;
constexpr std::uint16_t kMoreData = 0x6100;

struct Certificate {
  std::uint8_t slot = 0, type = 0;
  std::string path;
};

// The certificate directory by reference.
std::map<std::uint8_t, Certificate> Certificates(const KeyState& s) {
  std::map<std::uint8_t, Certificate> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(s.Path("certs"), ec)) {
    unsigned r = 0, slot = 0, type = 0;
    char tail[8] = {};
    const std::string name = entry.path().filename().string();
    if (std::sscanf(name.c_str(), "%u-%u-%u.%4s", &r, &slot, &type, tail) != 4 ||
        std::string(tail) != "der" || r > 255 || slot > 255 || type > 255)
      continue;
    out[static_cast<std::uint8_t>(r)] = {static_cast<std::uint8_t>(slot), static_cast<std::uint8_t>(type),
                                         entry.path().string()};
  }
  return out;
}

Bytes ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error("cannot read " + path);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool IsModel(const KeyState& s, const char* model) {
  const Bytes* policy = s.FileData(cardfile::kPolicy);
  return policy && policy->size() >= cardfile::kPolicyModelOffset + 4 &&
         std::equal(model, model + 4, policy->begin() + cardfile::kPolicyModelOffset);
}

std::string P1P2(const Apdu& a) { return Hex(Bytes{a.p1(), a.p2()}); }

// A chained certificate read of this session.
struct CertificateRead {
  bool active = false;
  std::uint8_t reference = 0;
  std::size_t offset = 0;
};

class ParamCommands : public CommandFamily {
 public:
  void Register(Dispatcher& d) override {
    d.Add(0xE4, 0xB4, [](KeyContext& k, const Apdu& a) { return IdItem(k, a); });
    d.Add(0xE4, 0x26, [](KeyContext& k, const Apdu& a) { return KeepE426(k, a); });
    d.Add(0xF0, 0xFE, [](KeyContext& k, const Apdu& a) { return DisplaySetting(k, a); });
    d.Add(0xF0, 0xFD, [](KeyContext& k, const Apdu& a) { return ReadFd(k, a); });
    d.Add(0xF0, 0xF2, [](KeyContext& k, const Apdu& a) { return KeepF2(k, a); });
    d.Add(0xF0, 0xF8, [](KeyContext& k, const Apdu& a) { return F8(k, a); });
    d.Add(0xFC, 0xB8, [](KeyContext& k, const Apdu& a) { return CertificateList(k, a); });
  }

 private:
  static std::optional<Reply> IdItem(KeyContext& k, const Apdu& a) {
    if (a.size() == 5 && a[4] == 0) {
      std::string value = k.state.Setting("item." + P1P2(a));
      if (value.empty()) return Reply::Status(sw::kReferenceNotFound);
      return Reply::Ok(FromHex(value));
    }
    auto data = a.ShortData();
    if (!data || data->size() != kIdChallengeBody) return Reply::Status(sw::kWrongLength);
    Bytes challenge;
    challenge.swap(k.session.challenge);
    if (challenge.size() != kIdChallenge) return Reply::Status(sw::kConditionsNotSatisfied);
    Bytes input = challenge;
    input.push_back(a.p1());
    input.push_back(a.p2());
    input.insert(input.end(), data->begin(), data->end());
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    if (!EVP_Digest(input.data(), input.size(), out.data(), &n, EVP_sha256(), nullptr))
      throw Error("SHA-256 failed");
    out.resize(n);
    return Reply::Ok(out);
  }

  static std::optional<Reply> KeepE426(KeyContext& k, const Apdu& a) {
    if (a.p1() != 0 || a.p2() != 0) return Reply::Status(sw::kWrongP1P2);
    auto data = a.ShortData();
    if (!data) return Reply::Status(sw::kWrongLength);
    k.state.SetSetting("e426.data", Hex(*data));
    return Reply::Ok();
  }

  static std::optional<Reply> DisplaySetting(KeyContext& k, const Apdu& a) {
    if (a.p1() != 0 || (a.p2() != 1 && a.p2() != 2)) return Reply::Status(sw::kWrongP1P2);
    auto data = a.ShortData();
    if (!data || data->size() != 1) return Reply::Status(sw::kWrongLength);
    if ((*data)[0] > 3) return Reply::Status(sw::kWrongData);
    k.state.SetSetting(a.p2() == 1 ? "language" : "data_code", std::to_string((*data)[0]));
    return Reply::Ok();
  }

  static std::optional<Reply> ReadFd(KeyContext& k, const Apdu& a) {
    const std::string which = P1P2(a);
    if (which != "0000" && which != "0101" && which != "0102") return Reply::Status(sw::kWrongP1P2);
    if (a.size() != 5 || a[4] != 2) return Reply::Status(sw::kWrongLength);
    const std::string value = k.state.Setting("fd." + which);
    return Reply::Ok(value.empty() ? Bytes{0, 0} : FromHex(value));
  }

  static std::optional<Reply> KeepF2(KeyContext& k, const Apdu& a) {
    if (a.p1() != 0 || a.p2() != 5) return Reply::Status(sw::kWrongP1P2);
    auto data = a.ShortData();
    if (!data || data->size() != 8) return Reply::Status(sw::kWrongLength);
    k.state.SetSetting("f2.0005", Hex(*data));
    return Reply::Ok();
  }

  // F0 F8 00 02 only; the font capability query (F0 F8 00 00) is the display family's.
  static std::optional<Reply> F8(KeyContext& k, const Apdu& a) {
    if (a.p1() != 0 || a.p2() != 2) return std::nullopt;
    auto data = a.ShortData();
    if (!data) return Reply::Status(sw::kWrongLength);
    const std::string answer = k.state.Setting("f8.0002");
    return Reply::Ok(answer.empty() ? *data : FromHex(answer));
  }

  static std::optional<Reply> CertificateList(KeyContext& k, const Apdu& a) {
    if (a.size() != 5 || a[4] != 0) return Reply::Status(sw::kWrongLength);
    auto& read = k.session.Of<CertificateRead>();
    const auto certificates = Certificates(k.state);
    if (a.p1() == 0x00) {
      if (a.p2() != 0) return Reply::Status(sw::kWrongP1P2);
      read.active = false;
      const bool twoBytes = IsModel(k.state, "8417");
      Bytes list;
      for (const auto& [reference, c] : certificates) {
        list.push_back(reference);
        list.push_back(c.slot);
        if (!twoBytes) list.push_back(c.type);
      }
      if (list.size() > kMaxReply) throw Error("certificate list longer than a reply");
      return Reply::Ok(list);
    }
    if (a.p1() != 0x01 && a.p1() != 0x02) return Reply::Status(sw::kWrongP1P2);
    if (a.p1() == 0x02 && (!read.active || read.reference != a.p2()))
      return Reply::Status(sw::kConditionsNotSatisfied);
    auto it = certificates.find(a.p2());
    if (it == certificates.end()) {
      read.active = false;
      return Reply::Status(sw::kReferenceNotFound);
    }
    const Bytes der = ReadAll(it->second.path);
    if (a.p1() == 0x01) read = CertificateRead{true, a.p2(), 0};
    const std::size_t piece = std::min<std::size_t>(k.state.Number("cert.piece", 1024), kMaxReply);
    const std::size_t n = std::min(piece, der.size() - std::min(read.offset, der.size()));
    Bytes out(der.begin() + static_cast<std::ptrdiff_t>(read.offset),
              der.begin() + static_cast<std::ptrdiff_t>(read.offset + n));
    read.offset += n;
    if (read.offset < der.size()) return Reply{out, kMoreData};
    read.active = false;
    return Reply::Ok(out);
  }
};

}  // namespace

std::unique_ptr<CommandFamily> MakeParamCommands() { return std::make_unique<ParamCommands>(); }

}  // namespace simkey
