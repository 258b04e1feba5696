/*
 * Keeps a key's key pairs as PEM files under keypairs/ in its directory. A key id counts as a slot
 * when it lies within the slot count in the policy file. Load makes the certifying key 28 on
 * demand, of the kind its setting names. NewRsa draws 2048-bit keys from build-time PEM pools when
 * SIMKEY_KEY_POOL is defined, and generates them otherwise. FirstPart and SecondPart give the
 * public parts in their export form.
 */
#include "key_pairs.h"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <vector>

#include "card_files.h"

namespace fs = std::filesystem;

namespace simkey::keypairs {

namespace {

constexpr char kKeyDir[] = "keypairs";

// The pool of pre-generated RSA keys of one size, taken in turn from a random start.
class Pool {
 public:
  // Scans prefix-00.pem, prefix-01.pem and so on, stopping at the first missing number, so a gap
  // ends the pool.
  explicit Pool(const std::string& prefix) {
#ifdef SIMKEY_KEY_POOL
    for (int i = 0;; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "%s-%02d.pem", prefix.c_str(), i);
      std::string path = std::string(SIMKEY_KEY_POOL) + "/" + name;
      if (!fs::exists(path)) break;
      paths_.push_back(path);
    }
#else
    (void)prefix;
#endif
    if (!paths_.empty()) {
      Bytes r = crypto::RandomBytes(2);
      // The start is random in 0..size-1. For example, bytes 01 05 (261) with 10 keys start at
      // index 1.
      next_ = GetBe16(r.data()) % paths_.size();
    }
  }
  std::optional<crypto::PKey> Take() {
    if (paths_.empty()) return std::nullopt;
    // next_ is atomic, so concurrent takers get different indices until the count wraps. After
    // size takes, the same keys come round again.
    std::size_t i = next_++ % paths_.size();
    return crypto::ReadPrivateKeyPem(paths_[i]);
  }

 private:
  std::vector<std::string> paths_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace

unsigned SlotCount(const KeyState& state) {
  const Bytes* policy = state.FileData(cardfile::kPolicy);
  // A missing or too-short policy file gives 0 slots, so IsSlot is false for every id.
  if (!policy || policy->size() <= cardfile::kPolicySlotsOffset) return 0;
  return (*policy)[cardfile::kPolicySlotsOffset];
}

bool IsSlot(const KeyState& state, unsigned id) { return id >= 1 && id <= SlotCount(state); }

std::string KeyPath(const KeyState& state, unsigned id) {
  char name[32];
  // Two digits at least: id 7 gives keypairs/07.pem and id 28 gives keypairs/28.pem.
  std::snprintf(name, sizeof name, "%s/%02u.pem", kKeyDir, id);
  return state.Path(name);
}

bool Occupied(const KeyState& state, unsigned id) { return fs::exists(KeyPath(state, id)); }

std::optional<crypto::PKey> Load(KeyState& state, unsigned id) {
  if (!Occupied(state, id)) {
    if (id != kCertifyingKey) return std::nullopt;
    // The new key 28 is stored first and then read back below, so the caller gets what the file
    // holds. The key28 setting removes the file when it changes, so the next Load here makes a key
    // of the new kind.
    crypto::PKey made = state.Setting("key28") == "sm2" ? crypto::GenerateSm2() : NewRsa(2048);
    Store(state, id, made.get());
  }
  return crypto::ReadKeyPem(KeyPath(state, id));
}

void Store(KeyState& state, unsigned id, EVP_PKEY* key) {
  std::error_code ec;
  // The directory is created on every store, so the first key of a fresh key directory needs no
  // setup.
  fs::create_directories(state.Path(kKeyDir), ec);
  if (ec) throw StateWriteError("cannot create " + state.Path(kKeyDir) + ": " + ec.message());
  std::string pem = crypto::KeyPem(key);
  WriteFileAtomically(KeyPath(state, id), Bytes(pem.begin(), pem.end()));
}

void Remove(KeyState& state, unsigned id) {
  std::error_code ec;
  fs::remove(KeyPath(state, id), ec);
  if (ec) throw StateWriteError("cannot remove " + KeyPath(state, id) + ": " + ec.message());
}

crypto::PKey NewRsa(unsigned bits, bool short_modulus) {
  // Function-local statics: each pool scans its files once, on the first call, and keeps its
  // position for the rest of the process.
  static Pool full("rsa2048"), short_ones("rsa2047");
  if (bits == 2048) {
    if (auto key = (short_modulus ? short_ones : full).Take()) return std::move(*key);
    return crypto::GenerateRsa(short_modulus ? 2047 : 2048);
  }
  return crypto::GenerateRsa(bits);
}

Bytes FirstPart(const KeyState& state, EVP_PKEY* key) {
  if (!crypto::IsSm2(key)) return crypto::RsaModulus(key);
  Bytes point = crypto::Sm2Point(key);
  // For the 64-byte form the leading 04 byte is dropped, leaving X and Y.
  if (state.Setting("sm2.point") == "64") point.erase(point.begin());
  return point;
}

Bytes SecondPart(EVP_PKEY* key) {
  return crypto::IsSm2(key) ? Bytes{} : crypto::RsaPublicExponent(key);
}

}  // namespace simkey::keypairs
