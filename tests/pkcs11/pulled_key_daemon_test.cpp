// A key pulled out in the middle of every operation that changes or uses what it stores. The
// simulated key pulls itself out after it took command k (run, not answered), for every k until
// the operation is done, on a key whose buffer takes 256 bytes (the directory in one command) and
// on one that takes 128 (the directory in pieces). Every call answers success or its layer's
// lost-key code; the store the cut leaves names only whole chains, no block twice and no block
// its bitmap calls free; after the key is plugged in again a load reads every object back as its
// whole old or whole new bytes, gives back the blocks the cut left unnamed, and finds no half key
// pair; a key-pair generation cut anywhere costs no key-pair slot (generated again, the pair
// takes the cut one, and the key holds only the pairs objects name), and a generation told the
// key was lost leaves its pair finished (claimed in the directory) only when cut at its last
// command, the finishing write, which the key ran and the call could not learn of. A search of a logged-in
// session lists every object or fails, never the public ones alone; a logged-in session ends
// with its key. The installed ZizeWatch and libW5P11_RNB over
// libW5Token_RNB, as applications use them.
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "KavroP11.h"
#include "P11Daemon.h"
#include "P11Token.h"
#include "SlotPairs.h"
#include "TokenParamRecords.h"
#include "test_provisioning.h"

namespace {

using rnbtest::EntryOf;
using rnbtest::KeyFile;
using rnbtest::ObjectBytes;
using simkey::Bytes;

constexpr std::uint16_t kDirectory = 0xA312, kPrivateArea = 0xA313, kPublicArea = 0xA314;
constexpr std::uint32_t kLost = KAVROT_E_NO_CONNECTION;
constexpr CK_FLAGS kRw = CKF_SERIAL_SESSION | CKF_RW_SESSION;
constexpr CK_FLAGS kSharedRw = kRw | CKF_KAVRO_SHARED_SESSION;
constexpr unsigned kKeyPairSlots = 8;
CK_BBOOL kTrue = CK_TRUE;

// A stored data object of length bytes (at least 36): its class, a value that differs from block
// to block, and its stamp (the store stamps an object record that comes without one: these are
// stored as they are).
Bytes DataObject(std::size_t length, unsigned seed) {
  Bytes out = {0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0};  // CKA_CLASS, 4 bytes: CKO_DATA
  constexpr std::size_t kStamp = 8 + CKA_KAVRO_STAMP_LENGTH;
  const std::size_t n = length - out.size() - 8 - kStamp;
  const Bytes value = ObjectBytes(n, seed);
  const auto item = [&out](std::uint32_t type, std::uint32_t size) {
    for (std::uint32_t v : {type, size})
      for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  item(CKA_VALUE, static_cast<std::uint32_t>(n));
  out.insert(out.end(), value.begin(), value.end());
  item(CKA_KAVRO_STAMP, CKA_KAVRO_STAMP_LENGTH);
  const Bytes stamp = ObjectBytes(CKA_KAVRO_STAMP_LENGTH, seed + 1000);
  out.insert(out.end(), stamp.begin(), stamp.end());
  return out;
}

// ---- The store as it lies in the key's card files -------------------------------------------

struct StoredObject {
  unsigned entry;
  unsigned type;
  Bytes bytes;
};

struct StoreImage {
  std::vector<StoredObject> objects;
  std::vector<bool> used;           // bitmap bit by bit
  std::vector<bool> named;          // the bits of the blocks some entry's chain holds
  std::vector<std::string> faults;  // what makes the store unsound

  std::size_t Leaked() const {
    std::size_t n = 0;
    for (std::size_t b = 0; b < used.size(); ++b) n += used[b] && !named[b];
    return n;
  }
  std::vector<Bytes> Contents() const {
    std::vector<Bytes> out;
    for (const StoredObject& o : objects) out.push_back(o.bytes);
    std::sort(out.begin(), out.end());
    return out;
  }
  const StoredObject* Holding(const Bytes& bytes) const {
    for (const StoredObject& o : objects)
      if (o.bytes == bytes) return &o;
    return nullptr;
  }
};

// A stored object's record with the value of its stamp (the item of type 0x80000007, which the
// store gives every object it makes) zeroed.
Bytes Unstamped(Bytes record) {
  for (std::size_t at = 0; at + 8 <= record.size();) {
    const auto le32 = [&](std::size_t i) {
      return static_cast<std::uint32_t>(record[i] | record[i + 1] << 8 | record[i + 2] << 16 |
                                        static_cast<std::uint32_t>(record[i + 3]) << 24);
    };
    const std::uint32_t type = le32(at);
    const std::uint32_t size = le32(at + 4);
    if (size > record.size() - at - 8) break;
    if (type == CKA_KAVRO_STAMP)
      std::fill(record.begin() + at + 8, record.begin() + at + 8 + size, 0);
    at += 8 + size;
  }
  return record;
}

// Decodes the directory and follows every chain: block size and split from byte 40, an entry's
// chain from its first block through the link bytes, as many blocks as its length needs.
StoreImage ReadStore(const std::string& keyDir) {
  StoreImage s;
  const Bytes d = KeyFile(keyDir, kDirectory);
  if (d.size() < 228) {
    s.faults.push_back("directory of " + std::to_string(d.size()) + " bytes");
    return s;
  }
  const unsigned blockSize = (d[40] & 3) == 1 ? 256 : 128, payload = blockSize - 1;
  const unsigned split = d[40] >> 2;
  const Bytes areas[2] = {KeyFile(keyDir, kPublicArea), KeyFile(keyDir, kPrivateArea)};
  for (unsigned bit = 0; bit < 256; ++bit) s.used.push_back((d[8 + bit / 8] >> (bit % 8)) & 1);
  s.named.assign(256, false);
  for (unsigned n = 1; n <= 46; ++n) {
    const rnbtest::EntryBytes e = EntryOf(d, n);
    if (e.type == 0) continue;
    const bool priv = e.type & 1;
    const Bytes& area = areas[priv];
    const unsigned firstBit = priv ? split * 8 : 0, blocks = (priv ? 32 - split : split) * 8;
    StoredObject o{n, e.type, {}};
    const unsigned count = (e.length + payload - 1) / payload;
    unsigned block = e.first;
    const std::string at = "entry " + std::to_string(n) + ": ";
    for (unsigned i = 0; i < count; ++i) {
      if (block < 1 || block > blocks || block * blockSize > area.size()) {
        s.faults.push_back(at + "block " + std::to_string(block) + " outside its area");
        break;
      }
      const unsigned bit = firstBit + block - 1;
      if (s.named[bit]) s.faults.push_back(at + "block " + std::to_string(block) + " owned twice");
      if (!s.used[bit]) s.faults.push_back(at + "block " + std::to_string(block) + " marked free");
      s.named[bit] = true;
      const unsigned offset = (block - 1) * blockSize;
      const bool last = i + 1 == count;
      const unsigned take = last ? e.length - i * payload : payload;
      o.bytes.insert(o.bytes.end(), area.begin() + offset + 1, area.begin() + offset + 1 + take);
      if (last != (area[offset] == 0)) s.faults.push_back(at + "chain of the wrong length");
      block = area[offset];
    }
    s.objects.push_back(std::move(o));
  }
  return s;
}

// ---- The table ---------------------------------------------------------------------------------

// What an operation did, in its layer's codes.
enum class Outcome { Done, Lost, Other };

class PulledKey : public rnbtest::P11DaemonTest {
 protected:
  struct Row {
    const char* what;
    // The object the operation changes: its bytes before and after (none: absent). Rows without
    // one leave the store's objects as they were, except key-pair generation (checked by pairs).
    std::optional<Bytes> before, after;
    bool generatesPair;
    std::function<void()> prepare;  // on the plugged key, before it is armed
    std::function<Outcome()> run;
    // Rows that destroy a private key of a pair prepare made: the store is checked by that pair.
    bool destroysPair = false;
    // Rows whose prepare stores their object anew: reset, it goes.
    bool preparesObject = false;
    // Brings back what the store does not show (a PIN); after a cut, once the key is back and its
    // store checked, what a later call must still do.
    std::function<void()> reset = nullptr;
    std::function<void()> afterCut = nullptr;
  };

  // Plugs the key in (again) and waits for the daemon to serve it.
  void PlugKey() { slot_ = Plug(key_, settings_); }
  // Waits until the daemon no longer lists the key pulled out of its slot.
  bool Gone() {
    const CK_SLOT_ID pulled = slot_;
    return rnbtest::WaitFor(
        [&] {
          const std::vector<std::uint32_t> now = rnbtest::Slots();
          return std::find(now.begin(), now.end(), pulled) == now.end();
        },
        30000);
  }

  // The library starts afresh on a key plugged in again.
  void RestartLibrary() {
    while (C_Finalize(nullptr) == CKR_OK) {
    }
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    OBJECT_EmptySlotObject(nullptr, 0);
    P11_TOKEN_CleanCache(0, 3);
  }
  CK_SESSION_HANDLE LoggedIn(CK_FLAGS flags = kRw) {
    CK_SESSION_HANDLE s = Open(slot_, flags);
    std::string pin = rnbtest::provisioning::kDefaultUserPin;
    EXPECT_EQ(C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size()),
              CKR_OK);
    return s;
  }
  Outcome Of(CK_RV rv) {
    code_ = rv;
    return rv == CKR_OK ? Outcome::Done : rv == CKR_DEVICE_REMOVED ? Outcome::Lost : Outcome::Other;
  }
  Outcome Of(std::uint32_t code) {
    code_ = code;
    return code == 0 ? Outcome::Done : code == kLost ? Outcome::Lost : Outcome::Other;
  }

  // Every object's bytes through the token API (both kinds): what a load reads, and the load
  // gives back blocks that nothing names.
  std::vector<Bytes> LoadStore() {
    const std::uint32_t slot = static_cast<std::uint32_t>(slot_) | KAVROT_SLOT_SKIP_PIN_CHECK;
    std::uint32_t len = 0;
    EXPECT_EQ(KavroT_ReadObjectEx(slot, 3, nullptr, &len), 0u);
    Bytes all(len);
    EXPECT_EQ(KavroT_ReadObjectEx(slot, 3, all.data(), &len), 0u);
    std::vector<Bytes> out;
    for (std::size_t at = 0; at + 8 <= len;) {
      const std::uint32_t n =
          all[at + 4] | all[at + 5] << 8 | all[at + 6] << 16 | all[at + 7] << 24;
      out.emplace_back(all.begin() + at + 8, all.begin() + at + 8 + n);
      at += 8 + n;
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // A RSA (or SM2) pair on the key through PKCS#11, both halves token objects.
  static CK_RV GeneratePair(CK_SESSION_HANDLE s, const char* label, bool sm2 = false) {
    CK_ULONG bits = 1024;
    CK_BYTE exponent[] = {0x01, 0x00, 0x01};
    CK_ATTRIBUTE pub[] = {{CKA_TOKEN, &kTrue, 1},
                          {CKA_VERIFY, &kTrue, 1},
                          {CKA_LABEL, const_cast<char*>(label), std::strlen(label)},
                          {CKA_MODULUS_BITS, &bits, sizeof bits},
                          {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent}};
    CK_ATTRIBUTE pri[] = {{CKA_TOKEN, &kTrue, 1},
                          {CKA_SIGN, &kTrue, 1},
                          {CKA_LABEL, const_cast<char*>(label), std::strlen(label)}};
    CK_MECHANISM m = {sm2 ? CKM_EC_KEY_PAIR_GEN : CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE h1 = 0, h2 = 0;
    return C_GenerateKeyPair(s, &m, pub, sm2 ? 3 : 5, pri, 3, &h1, &h2);
  }
  static std::vector<CK_OBJECT_HANDLE> FindAll(CK_SESSION_HANDLE s, CK_ATTRIBUTE* t, CK_ULONG n) {
    std::vector<CK_OBJECT_HANDLE> all(64);
    CK_ULONG found = 0;
    EXPECT_EQ(C_FindObjectsInit(s, t, n), CKR_OK);
    EXPECT_EQ(C_FindObjects(s, all.data(), all.size(), &found), CKR_OK);
    EXPECT_EQ(C_FindObjectsFinal(s), CKR_OK);
    all.resize(found);
    return all;
  }
  // The private keys PKCS#11 finds under a label.
  static std::vector<CK_OBJECT_HANDLE> PrivateKeys(CK_SESSION_HANDLE s, const char* label) {
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_LABEL, const_cast<char*>(label), std::strlen(label)}};
    return FindAll(s, t, 2);
  }
  // Key-pair id -> (public keys, private keys) among the token keys PKCS#11 finds.
  static std::map<unsigned, std::pair<int, int>> KeysByPair(CK_SESSION_HANDLE s) {
    std::map<unsigned, std::pair<int, int>> pairs;
    for (CK_OBJECT_CLASS cls : {CKO_PUBLIC_KEY, CKO_PRIVATE_KEY}) {
      CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_TOKEN, &kTrue, 1}};
      for (CK_OBJECT_HANDLE h : FindAll(s, t, 2)) {
        CK_BYTE id = 0;
        CK_ATTRIBUTE a = {CKA_KAVRO_KEYPAIR_ID, &id, 1};
        EXPECT_EQ(C_GetAttributeValue(s, h, &a, 1), CKR_OK);
        (cls == CKO_PUBLIC_KEY ? pairs[id].first : pairs[id].second)++;
      }
    }
    return pairs;
  }

  // When the store is looked at: as a cut left it, after the next load, after the whole call.
  enum class When { Cut, Loaded, Done };

  // The baseline's objects and, besides them, the row's object whole before or after (after only,
  // once the call is done). A generation adds nothing or a whole pair; a cut may leave the public
  // key alone (stored first), which the next load removes.
  void ExpectObjects(const StoreImage& image, const Row& row, When when) {
    EXPECT_EQ(image.faults, std::vector<std::string>{});
    std::vector<Bytes> rest = image.Contents();
    for (const Bytes& b : baseline_) {
      if (row.before && b == *row.before) continue;
      auto it = std::find(rest.begin(), rest.end(), b);
      if (it == rest.end()) {
        ADD_FAILURE() << "a stored object of " << b.size() << " bytes is gone";
        continue;
      }
      rest.erase(it);
    }
    if (row.destroysPair) {
      // The pair's public key stays; its private key whole, or gone with its key pair once done.
      std::vector<Bytes> kept = {victimPublic_}, whole = {victimPublic_, victimPrivate_};
      std::sort(whole.begin(), whole.end());
      EXPECT_TRUE(rest == kept || (rest == whole && when != When::Done))
          << rest.size() << " further objects, not as they should be";
      if (when == When::Done) {
        EXPECT_FALSE(KeyPairHeld(victimPair_)) << "key pair " << unsigned{victimPair_};
      }
      return;
    }
    if (row.generatesPair) {
      EXPECT_LE(rest.size(), 2u);
      if (when != When::Cut) {
        EXPECT_NE(rest.size(), 1u) << "half a key pair";
      }
      if (when == When::Done) {
        EXPECT_EQ(rest.size(), 2u);
      }
      return;
    }
    // (An object a row makes anew has a stamp of its own each time.)
    const auto same = [](const std::vector<Bytes>& objects, const std::optional<Bytes>& object) {
      return object ? objects.size() == 1 && Unstamped(objects[0]) == Unstamped(*object)
                    : objects.empty();
    };
    const bool asBefore = same(rest, row.before);
    const bool asAfter = same(rest, row.after);
    EXPECT_TRUE(asAfter || (asBefore && when != When::Done))
        << rest.size() << " further objects, not as they should be";
  }

  // After a cut generation and a logged-in load: no key-pair slot is lost. Generated again, the
  // pair takes the lowest slot (the cut one, unless the cut generation was stored whole), and the
  // key holds exactly the pairs the objects name: slots 1 to n, each with its public and private
  // key.
  void ExpectNoSlotLost() {
    RestartLibrary();
    const CK_SESSION_HANDLE s = LoggedIn();
    ASSERT_EQ(GeneratePair(s, "again"), CKR_OK);
    const std::vector<unsigned> named = PairsNamedAsHeld(s);
    ASSERT_FALSE(named.empty());
    EXPECT_EQ(named.back(), named.size()) << "a slot left taken";
  }

  // Every token public key PKCS#11 finds holds the public value of its pair on the key: the
  // modulus, or the point (04 || X || Y inside CKA_EC_POINT's OCTET STRING).
  void ExpectPublicValuesOfTheKey(CK_SESSION_HANDLE s, bool sm2) {
    CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_TOKEN, &kTrue, 1}};
    for (CK_OBJECT_HANDLE h : FindAll(s, t, 2)) {
      CK_BYTE id = 0;
      Bytes value(300);
      CK_ATTRIBUTE a[] = {{CKA_KAVRO_KEYPAIR_ID, &id, 1},
                          {sm2 ? CKA_EC_POINT : CKA_MODULUS, value.data(), value.size()}};
      ASSERT_EQ(C_GetAttributeValue(s, h, a, 2), CKR_OK);
      value.resize(a[1].ulValueLen);
      const rnbtest::PKey key = rnbtest::SlotPair(Dir(key_), id);
      ASSERT_TRUE(key) << "key pair " << unsigned{id};
      Bytes held(300);
      std::size_t length = 0;
      if (sm2) {
        ASSERT_EQ(EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, held.data(),
                                                  held.size(), &length),
                  1);
        held.resize(length);
        held.insert(held.begin(), {0x04, static_cast<std::uint8_t>(length)});
      } else {
        BIGNUM* n = nullptr;
        ASSERT_EQ(EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &n), 1);
        held.resize(static_cast<std::size_t>(BN_num_bytes(n)));
        BN_bn2bin(n, held.data());
        BN_free(n);
      }
      EXPECT_EQ(value, held) << "the public key of pair " << unsigned{id};
    }
  }

  // The key pairs the token keys PKCS#11 finds name (ascending), each by one public and one
  // private key, against the pairs the key holds: the same.
  std::vector<unsigned> PairsNamedAsHeld(CK_SESSION_HANDLE s) {
    std::vector<unsigned> named, held;
    for (const auto& [id, keys] : KeysByPair(s)) {
      EXPECT_EQ(keys, std::make_pair(1, 1)) << "key pair " << id;
      named.push_back(id);
    }
    for (CK_BYTE id = 1; id <= kKeyPairSlots; ++id)
      if (KeyPairHeld(id)) held.push_back(id);
    EXPECT_EQ(held, named) << "the key's pairs against those the objects name";
    return named;
  }

  // The slots the directory's key-pair mask claims (finished pairs).
  unsigned ClaimedSlots() {
    const Bytes d = KeyFile(Dir(key_), kDirectory);
    return d.size() >= 4 ? d[2] | d[3] << 8 : 0;
  }
  // The cuts of a generation that left its pair finished: none, or the last command's alone.
  void ExpectFinishedOnlyAtTheLastCommand(const std::vector<int>& finishedAt, int commands) {
    EXPECT_TRUE(finishedAt.empty() || finishedAt == std::vector<int>{commands - 1})
        << finishedAt.size() << " cuts told the key was lost left the pair finished, the first "
        << "after command " << finishedAt.front() + 1 << " of " << commands;
  }

  // Whether the key holds a key pair in the slot.
  bool KeyPairHeld(CK_BYTE id) {
    char file[32];
    std::snprintf(file, sizeof(file), "/keypairs/%02u.pem", static_cast<unsigned>(id));
    return std::ifstream(Dir(key_) + file).good();
  }

  // Brings the key back to the row's start: the object as before, no further key pairs.
  void Reset(const Row& row) {
    const std::uint32_t slot = static_cast<std::uint32_t>(slot_);
    const StoreImage image = ReadStore(Dir(key_));
    if (row.reset) row.reset();
    if (row.generatesPair || row.destroysPair || row.preparesObject) {
      for (const StoredObject& o : image.objects) {
        if (std::find(baseline_.begin(), baseline_.end(), o.bytes) == baseline_.end()) {
          ASSERT_EQ(KavroT_DeleteObject(slot, 0, o.entry, 0), 0u);
        }
      }
      for (std::uint8_t id = 2; id <= kKeyPairSlots; ++id) {
        char file[32];
        std::snprintf(file, sizeof(file), "/keypairs/%02u.pem", id);
        if (!std::ifstream(Dir(key_) + file).good()) continue;
        KAVRO_KEYPAIR_LIST list = {1, &id};
        ASSERT_EQ(KavroT_ManTokenParam(slot, KAVRO_PARAM_DELETE_KEYPAIRS, &list), 0u);
      }
      ASSERT_EQ(KavroT_DeleteObject(slot, KAVROT_DELETE_KEYPAIR_MASK, 0, 0xFFFE), 0u);
      return;
    }
    if (row.before == row.after) return;
    const StoredObject* now = row.after ? image.Holding(*row.after) : nullptr;
    if (row.after && now == nullptr) return;  // not changed
    if (!row.after && row.before && image.Holding(*row.before)) return;
    Bytes old = row.before.value_or(Bytes{});
    std::uint32_t index = 0;
    if (!row.before) {
      ASSERT_EQ(KavroT_DeleteObject(slot, 0, now->entry, 0), 0u);
    } else if (!row.after) {
      ASSERT_EQ(KavroT_CreateObject(slot | KAVROT_SLOT_SKIP_PIN_CHECK, 2, &index, old.data(),
                                    static_cast<std::uint32_t>(old.size()), 0),
                0u);
    } else {
      ASSERT_EQ(KavroT_UpdateObject(slot, 0, now->entry, old.data(),
                                    static_cast<std::uint32_t>(old.size())),
                0u);
    }
  }

  // The stored object of these bytes: its entry.
  std::uint32_t EntryHolding(const Bytes& bytes) {
    const StoreImage image = ReadStore(Dir(key_));
    const StoredObject* o = image.Holding(bytes);
    EXPECT_NE(o, nullptr);
    return o != nullptr ? o->entry : 0;
  }

  // The store every row starts from: a public and a private object, a key pair; on a key that
  // takes the directory in pieces, objects enough before them that the rows' own entries lie
  // beyond its first piece of 128 bytes (entries 22 on).
  void BuildBaseline(unsigned fillers) {
    const std::uint32_t slot = static_cast<std::uint32_t>(slot_);
    std::uint32_t index = 0;
    for (unsigned i = 1; i <= fillers; ++i) {
      Bytes filler = DataObject(36, 100 + i);
      ASSERT_EQ(KavroT_CreateObject(slot, 2, &index, filler.data(), 36, 0), 0u);
    }
    Bytes data = public_;
    ASSERT_EQ(KavroT_CreateObject(slot, 2, &index, data.data(), 300, 0), 0u);
    ASSERT_EQ(index, fillers + 1);
    data = private_;
    ASSERT_EQ(
        KavroT_CreateObject(slot | KAVROT_SLOT_SKIP_PIN_CHECK, 1, &index, data.data(), 200, 0), 0u);
    RestartLibrary();
    const CK_SESSION_HANDLE s = LoggedIn();
    ASSERT_EQ(GeneratePair(s, "signer"), CKR_OK);
    // The stored forms a change of the label gives the data objects (the object API writes
    // the new form from what the key holds), each object set back after.
    for (auto [from, to] : {std::make_pair(&public_, &renamedPublic_),
                            std::make_pair(&private_, &renamedPrivate_)}) {
      const std::uint32_t entry = EntryHolding(*from);
      ASSERT_EQ(Rename(s, entry), CKR_OK);
      *to = ObjectBytes(ReadStore(Dir(key_)), entry);
      ASSERT_NE(*to, *from);
      Bytes old = *from;
      ASSERT_EQ(KavroT_UpdateObject(slot, 0, entry, old.data(), static_cast<std::uint32_t>(old.size())),
                0u);
    }
    // The stored forms of a data object this library stores itself, made and renamed after a
    // search; then removed (each row that needs it makes it anew).
    RestartLibrary();
    const CK_SESSION_HANDLE made = LoggedIn();
    FindAll(made, nullptr, 0);
    CK_OBJECT_HANDLE h = 0;
    ASSERT_EQ(MakeLibraryObject(made, &h), CKR_OK);
    const std::uint32_t entry = static_cast<std::uint32_t>(rnbtest::HandleInSlot(h) - slot_ * 1000);
    libraryObject_ = ObjectBytes(ReadStore(Dir(key_)), entry);
    ASSERT_EQ(RenameLibraryObject(made, h), CKR_OK);
    renamedLibrary_ = ObjectBytes(ReadStore(Dir(key_)), entry);
    ASSERT_FALSE(libraryObject_.empty());
    ASSERT_NE(renamedLibrary_, libraryObject_);
    ASSERT_EQ(KavroT_DeleteObject(slot, 0, entry, 0), 0u);
    RestartLibrary();
    const StoreImage image = ReadStore(Dir(key_));
    ASSERT_EQ(image.faults, std::vector<std::string>{});
    ASSERT_EQ(image.Leaked(), 0u);
    baseline_ = image.Contents();
  }

  // A public token data object made through PKCS#11: kept in this library's list and stored by it.
  static CK_RV MakeLibraryObject(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE* h) {
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_TOKEN, &kTrue, 1},
                        {CKA_LABEL, const_cast<char*>("library"), 7},
                        {CKA_VALUE, const_cast<char*>("library payload"), 15}};
    return C_CreateObject(s, t, 4, h);
  }
  static CK_RV RenameLibraryObject(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h) {
    CK_ATTRIBUTE label[] = {{CKA_LABEL, const_cast<char*>("renamed"), 7}};
    return C_SetAttributeValue(s, h, label, 1);
  }

  // The bytes stored in an entry (none: empty).
  static Bytes ObjectBytes(const StoreImage& image, std::uint32_t entry) {
    for (const StoredObject& o : image.objects)
      if (o.entry == entry) return o.bytes;
    return {};
  }

  // A new label through PKCS#11 for the stored object in an entry.
  CK_RV Rename(CK_SESSION_HANDLE s, std::uint32_t entry) {
    const CK_OBJECT_HANDLE h = rnbtest::ApiHandle(slot_, entry);
    CK_ATTRIBUTE label[] = {{CKA_LABEL, const_cast<char*>("renamed"), 7}};
    return C_SetAttributeValue(s, h, label, 1);
  }

  std::vector<Row> Rows() {
    auto update = [this](const Bytes& to) {
      return [this, to] {
        Bytes data = to;
        return Of(KavroT_UpdateObject(static_cast<std::uint32_t>(slot_), 0, entry_, data.data(),
                                      static_cast<std::uint32_t>(data.size())));
      };
    };
    auto find = [this](const Bytes& bytes) {
      return [this, bytes] { entry_ = EntryHolding(bytes); };
    };
    const Bytes privateGrown = DataObject(600, 7), shrunk = DataObject(100, 8);
    const Bytes same = DataObject(300, 9), created = DataObject(250, 10);
    const auto nothing = [] {};
    auto loggedIn = [this] {
      RestartLibrary();
      session_ = LoggedIn();
    };
    auto rename = [this, find, loggedIn](const Bytes& bytes) {
      return Row{nullptr, bytes, std::nullopt, false,
                 [this, find, loggedIn, bytes] {
                   loggedIn();
                   find(bytes)();
                   FindAll(session_, nullptr, 0);  // the object API holds the slot's objects
                 },
                 [this] { return Of(Rename(session_, entry_)); }};
    };
    Row renamePublic = rename(public_), renamePrivate = rename(private_);
    renamePublic.what = "attribute write";
    renamePublic.after = renamedPublic_;
    renamePrivate.what = "attribute write (private)";
    renamePrivate.after = renamedPrivate_;
    // A data object this library stored itself after a search, renamed: written through the
    // object API as the objects of its cache are.
    Row renameLibrary{kLibraryRename, libraryObject_, renamedLibrary_, false,
                      [this, loggedIn] {
                        loggedIn();
                        FindAll(session_, nullptr, 0);
                        ASSERT_EQ(MakeLibraryObject(session_, &made_), CKR_OK);
                      },
                      [this] { return Of(RenameLibraryObject(session_, made_)); }};
    renameLibrary.preparesObject = true;
    // A pair made for the row: its private key destroyed in the shared session. A destruction
    // cut short after the key removed the pair is finished by the next one.
    Row destroy{"private key destruction", std::nullopt, std::nullopt, false,
                [this] { ASSERT_NO_FATAL_FAILURE(MakeVictim()); },
                [this] { return Of(C_DestroyObject(session_, victim_)); }};
    destroy.destroysPair = true;
    destroy.afterCut = [this] {
      RestartLibrary();
      session_ = LoggedIn(kSharedRw);
      for (CK_OBJECT_HANDLE h : PrivateKeys(session_, "victim"))
        EXPECT_EQ(C_DestroyObject(session_, h), CKR_OK) << "the destruction again";
      Row done{"", std::nullopt, std::nullopt, false, nullptr, nullptr};
      done.destroysPair = true;
      ExpectObjects(ReadStore(Dir(key_)), done, When::Done);
    };
    // A PIN change: afterwards the key takes the new PIN or the old, and is given the old back.
    const std::string oldPin = rnbtest::provisioning::kDefaultUserPin, newPin = "87654321";
    Row pinChange{"PIN change", std::nullopt, std::nullopt, false, loggedIn,
                  [this, oldPin, newPin] {
                    std::string o = oldPin, n = newPin;
                    return Of(C_SetPIN(session_, reinterpret_cast<CK_UTF8CHAR_PTR>(o.data()),
                                       o.size(), reinterpret_cast<CK_UTF8CHAR_PTR>(n.data()),
                                       n.size()));
                  }};
    pinChange.reset = [this, oldPin, newPin] {
      const std::uint32_t slot = static_cast<std::uint32_t>(slot_);
      std::string o = oldPin, n = newPin;
      auto* op = reinterpret_cast<unsigned char*>(o.data());
      auto* np = reinterpret_cast<unsigned char*>(n.data());
      if (KavroT_ChangePin(slot, KAVROT_USER_USER, np, 8, op, 8) == 0) return;
      // The key kept the old PIN (the try the wrong one cost comes back with the right one).
      EXPECT_EQ(KavroT_Login(slot, KAVROT_USER_USER, op, 8), 0u) << "neither PIN";
    };
    return {
        {"update growing (private)", private_, privateGrown, false, find(private_),
         update(privateGrown)},
        {"update shrinking", public_, shrunk, false, find(public_), update(shrunk)},
        {"update to the same size", public_, same, false, find(public_), update(same)},
        {"create", std::nullopt, created, false, nothing,
         [this, created] {
           Bytes data = created;
           std::uint32_t index = 0;
           return Of(KavroT_CreateObject(static_cast<std::uint32_t>(slot_), 2, &index, data.data(),
                                         static_cast<std::uint32_t>(data.size()), 0));
         }},
        {"delete", public_, std::nullopt, false, find(public_),
         [this] {
           return Of(KavroT_DeleteObject(static_cast<std::uint32_t>(slot_), 0, entry_, 0));
         }},
        {"key-pair generation", std::nullopt, std::nullopt, true, loggedIn,
         [this] { return Of(GeneratePair(session_, "generated")); }},
        {"SM2 key-pair generation", std::nullopt, std::nullopt, true, loggedIn,
         [this] { return Of(GeneratePair(session_, "generated", true)); }},
        renamePublic,
        renamePrivate,
        renameLibrary,
        destroy,
        pinChange,
        {"login", std::nullopt, std::nullopt, false, nothing,
         [this] {
           std::string pin = rnbtest::provisioning::kDefaultUserPin;
           return Of(P11_TOKEN_Login(slot_, KAVROT_USER_USER,
                                     reinterpret_cast<unsigned char*>(pin.data()), pin.size()));
         }},
        {"search of a logged-in session", std::nullopt, std::nullopt, false, loggedIn,
         [this] {
           // The private object's value: a search that cannot read it fails, it never answers
           // with the public objects alone.
           Bytes value(private_.begin() + 20, private_.end() - 8 - CKA_KAVRO_STAMP_LENGTH);
           CK_ATTRIBUTE t[] = {{CKA_VALUE, value.data(), value.size()}};
           const CK_RV init = C_FindObjectsInit(session_, t, 1);
           if (init != CKR_OK) return Of(init);
           CK_OBJECT_HANDLE h[4];
           CK_ULONG n = 0;
           const CK_RV found = C_FindObjects(session_, h, 4, &n);
           C_FindObjectsFinal(session_);
           if (found != CKR_OK) return Of(found);
           return n == 1 ? Outcome::Done : Of(CK_RV{0xFFFF0000u + n});
         }},
        {"signing", std::nullopt, std::nullopt, false,
         [this, loggedIn] {
           loggedIn();
           const std::vector<CK_OBJECT_HANDLE> keys = PrivateKeys(session_, "signer");
           ASSERT_EQ(keys.size(), 1u);
           signer_ = keys[0];
         },
         [this] {
           CK_MECHANISM m = {CKM_SHA256_RSA_PKCS, nullptr, 0};
           const CK_RV init = C_SignInit(session_, &m, signer_);
           if (init != CKR_OK) return Of(init);
           CK_BYTE data[] = "transfer 100.00 to 6222 0210 0000 0001";
           CK_BYTE sig[256];
           CK_ULONG n = sizeof sig;
           return Of(C_Sign(session_, data, sizeof data - 1, sig, &n));
         }},
    };
  }

  // The pair of the destruction row, made in the shared session: its private key's handle, its
  // key-pair id and both halves' stored bytes.
  void MakeVictim() {
    RestartLibrary();
    session_ = LoggedIn(kSharedRw);
    const std::vector<Bytes> before = ReadStore(Dir(key_)).Contents();
    ASSERT_EQ(GeneratePair(session_, "victim"), CKR_OK);
    const std::vector<CK_OBJECT_HANDLE> keys = PrivateKeys(session_, "victim");
    ASSERT_EQ(keys.size(), 1u);
    victim_ = keys[0];
    CK_ATTRIBUTE id = {CKA_KAVRO_KEYPAIR_ID, &victimPair_, 1};
    ASSERT_EQ(C_GetAttributeValue(session_, victim_, &id, 1), CKR_OK);
    for (const StoredObject& o : ReadStore(Dir(key_)).objects) {
      if (std::find(before.begin(), before.end(), o.bytes) != before.end()) continue;
      (o.type & 1 ? victimPrivate_ : victimPublic_) = o.bytes;
    }
    ASSERT_FALSE(victimPrivate_.empty() || victimPublic_.empty());
  }

  std::string key_;
  rnbtest::Settings settings_;
  CK_SLOT_ID slot_ = 0;
  std::vector<Bytes> baseline_;
  std::uint32_t entry_ = 0;
  std::uint64_t code_ = 0;  // the last call's code, for the messages
  CK_SESSION_HANDLE session_ = 0;
  CK_OBJECT_HANDLE signer_ = 0;
  CK_OBJECT_HANDLE victim_ = 0;
  CK_OBJECT_HANDLE made_ = 0;
  Bytes libraryObject_, renamedLibrary_;
  static constexpr const char* kLibraryRename = "attribute write (library-list object)";
  CK_BYTE victimPair_ = 0;
  Bytes victimPublic_, victimPrivate_;
  const Bytes public_ = DataObject(300, 1), private_ = DataObject(200, 2);
  Bytes renamedPublic_, renamedPrivate_;
};

// A key pulled out under a logged-in session and plugged in again: the session's next search
// answers CKR_DEVICE_REMOVED (not the public objects alone), then CKR_SESSION_HANDLE_INVALID, and
// C_GetSessionInfo no longer tells a login. Plugged in again the key is a new arrival: a session
// on it starts with no login and lists the public objects only, then, logged in, all of them.
TEST_F(PulledKey, ALoggedInSessionEndsWithItsKey) {
  key_ = "k";
  settings_ = {{"confirm", "none"}};
  PlugKey();
  const std::uint32_t slot = static_cast<std::uint32_t>(slot_);
  std::uint32_t index = 0;
  Bytes data = public_;
  ASSERT_EQ(KavroT_CreateObject(slot, 2, &index, data.data(), 300, 0), 0u);
  data = private_;
  ASSERT_EQ(
      KavroT_CreateObject(slot | KAVROT_SLOT_SKIP_PIN_CHECK, 1, &index, data.data(), 200, 0), 0u);
  RestartLibrary();
  CK_OBJECT_CLASS cls = CKO_DATA;
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}};
  const CK_SESSION_HANDLE s = LoggedIn();
  EXPECT_EQ(FindAll(s, t, 1).size(), 2u);
  CK_SESSION_INFO info{};
  ASSERT_EQ(C_GetSessionInfo(s, &info), CKR_OK);
  EXPECT_EQ(info.state, CKS_RW_USER_FUNCTIONS);

  Unplug(key_, slot);
  EXPECT_EQ(C_FindObjectsInit(s, t, 1), CKR_DEVICE_REMOVED);
  EXPECT_EQ(C_GetSessionInfo(s, &info), CKR_SESSION_HANDLE_INVALID);
  PlugKey();
  EXPECT_EQ(C_FindObjectsInit(s, t, 1), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(C_GetSessionInfo(s, &info), CKR_SESSION_HANDLE_INVALID);

  const CK_SESSION_HANDLE again = Open(slot_, kRw);
  ASSERT_EQ(C_GetSessionInfo(again, &info), CKR_OK);
  EXPECT_EQ(info.state, CKS_RW_PUBLIC_SESSION) << "a new arrival: no login";
  EXPECT_EQ(FindAll(again, t, 1).size(), 1u) << "the public object";
  std::string pin = rnbtest::provisioning::kDefaultUserPin;
  ASSERT_EQ(C_Login(again, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size()),
            CKR_OK);
  EXPECT_EQ(FindAll(again, t, 1).size(), 2u) << "the private one too";
  Unplug(key_, static_cast<std::uint32_t>(slot_));
}

// A first enrolment on a key that stores no object, cut at every command of the generation (RSA,
// and SM2 as a related set of one). Plugged in again, what the cut left is taken back either by
// the logged-in load of the key, whose public area it finds empty, or, before any listing, by the
// generation made again, which takes the cut one's slot: the key then holds exactly the pairs
// objects name, each with one public key whose value is the key's, so that no cut costs a
// key-pair slot. The key is emptied again after each cut; after the last, where the generation is
// done, a generation succeeds in slot 2. An RSA and an SM2 pair, as two tests that CTest runs side
// by side.
class PulledKeyInAFirstEnrolment : public PulledKey, public ::testing::WithParamInterface<bool> {};

TEST_P(PulledKeyInAFirstEnrolment, AFirstEnrolmentCutAtEveryCommand) {
  const bool sm2 = GetParam();
  for (const bool again : {false, true}) {
    key_ = std::string(sm2 ? "sm2" : "rsa") + (again ? "-again" : "");
    SCOPED_TRACE(key_);
    settings_ = {{"confirm", "none"}, {"display.ok_deletion", "9000"}, {"model", "8436"}};
    PlugKey();
    std::vector<int> finishedAt;
    for (int k = 0;; ++k) {
      SCOPED_TRACE("pulled after command " + std::to_string(k + 1));
      ASSERT_LT(k, 200) << "the generation never ends";
      ASSERT_TRUE(ReadStore(Dir(key_)).objects.empty()) << "a key that stores no object";
      RestartLibrary();
      session_ = LoggedIn();
      host.ArmFault(key_, "unplug-mid after=" + std::to_string(k));
      const Outcome outcome = Of(GeneratePair(session_, "first", sm2));
      if (!host.Faults(key_).empty()) {
        host.ClearFaults(key_);
        EXPECT_EQ(outcome, Outcome::Done) << std::hex << code_;
        ExpectFinishedOnlyAtTheLastCommand(finishedAt, k);
        break;
      }
      EXPECT_EQ(outcome, Outcome::Lost) << std::hex << code_;
      ASSERT_TRUE(Gone());
      if (ClaimedSlots() != 0) finishedAt.push_back(k);
      PlugKey();
      RestartLibrary();
      const CK_SESSION_HANDLE s = LoggedIn();
      if (again) {
        ASSERT_EQ(GeneratePair(s, "again", sm2), CKR_OK) << "made again before any listing";
      }
      const std::vector<unsigned> named = PairsNamedAsHeld(s);
      if (again) {
        // Slot 1 made again, unless the cut pair was whole: then slot 2.
        ASSERT_FALSE(named.empty());
        EXPECT_EQ(named.back(), named.size()) << "a slot left taken";
        ExpectPublicValuesOfTheKey(s, sm2);
      }
      if (HasFailure()) return;  // one broken cut tells enough
      // Empty again: the objects a whole pair left, and its pair.
      const std::uint32_t slot = static_cast<std::uint32_t>(slot_);
      for (const StoredObject& o : ReadStore(Dir(key_)).objects)
        ASSERT_EQ(KavroT_DeleteObject(slot, 0, o.entry, 0), 0u);
      for (unsigned id : named) {
        CK_BYTE pair = static_cast<CK_BYTE>(id);
        KAVRO_KEYPAIR_LIST list = {1, &pair};
        ASSERT_EQ(KavroT_ManTokenParam(slot, KAVRO_PARAM_DELETE_KEYPAIRS, &list), 0u);
      }
      ASSERT_EQ(KavroT_DeleteObject(slot, KAVROT_DELETE_KEYPAIR_MASK, 0, 0xFFFF), 0u);
    }
    ASSERT_NO_FATAL_FAILURE(ExpectNoSlotLost());
    Unplug(key_, static_cast<std::uint32_t>(slot_));
  }
}
INSTANTIATE_TEST_SUITE_P(Pairs, PulledKeyInAFirstEnrolment, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Sm2" : "Rsa");
                         });

// Which rows of the table run on a key of how many units.
struct UnitsPart {
  const char* units;
  const char* name;
  bool pairs;   // the key-pair generations
  bool others;  // every other row
};
void PrintTo(const UnitsPart& part, std::ostream* os) { *os << part.name; }

// On a key of two units and of one, as tests that CTest runs side by side, the key-pair
// generations (the longest rows) and the other rows apart.
class PulledKeyOfUnits : public PulledKey, public ::testing::WithParamInterface<UnitsPart> {};

TEST_P(PulledKeyOfUnits, EveryCommandOfEveryOperation) {
  const UnitsPart part = GetParam();
  const std::string units = part.units;
  key_ = "k" + units;
  // Without a button, so that PINs and the deletion of key pairs (the reset after a
  // generation) need no PIN pad; "8436" keys delete key pairs with one command.
  settings_ = {
      {"units", units}, {"confirm", "none"}, {"display.ok_deletion", "9000"}, {"model", "8436"}};
  SCOPED_TRACE(units + "-unit key");
  PlugKey();
  ASSERT_NO_FATAL_FAILURE(BuildBaseline(units == "1" ? 21 : 0));
  std::map<std::string, int> commands;  // per row: the key commands of the whole call
  for (const Row& row : Rows()) {
    if (!(row.generatesPair ? part.pairs : part.others)) continue;
    SCOPED_TRACE(row.what);
    std::vector<int> finishedAt;  // the cuts that left a generation's pair finished
    for (int k = 0;; ++k) {
      SCOPED_TRACE("pulled after command " + std::to_string(k + 1));
      ASSERT_LT(k, 200) << "the operation never ends";
      ASSERT_NO_FATAL_FAILURE(row.prepare());
      const unsigned claimedBefore = ClaimedSlots();
      host.ArmFault(key_, "unplug-mid after=" + std::to_string(k));
      const Outcome outcome = row.run();
      if (!host.Faults(key_).empty()) {
        // Done before command k + 1: the row's last cut.
        host.ClearFaults(key_);
        commands[row.what] = k;
        EXPECT_EQ(outcome, Outcome::Done) << std::hex << code_;
        if (row.generatesPair) ExpectFinishedOnlyAtTheLastCommand(finishedAt, k);
        const StoreImage done = ReadStore(Dir(key_));
        ExpectObjects(done, row, When::Done);
        EXPECT_EQ(done.Leaked(), 0u);
        ASSERT_NO_FATAL_FAILURE(Reset(row));
        break;
      }
      EXPECT_NE(outcome, Outcome::Other) << std::hex << code_;
      ASSERT_TRUE(Gone());
      if (row.generatesPair && outcome == Outcome::Lost && ClaimedSlots() != claimedBefore)
        finishedAt.push_back(k);
      // As the cut left it, then as the next load finds it.
      const StoreImage cut = ReadStore(Dir(key_));
      ExpectObjects(cut, row, When::Cut);
      PlugKey();
      if (row.generatesPair) {
        RestartLibrary();
        const std::map<unsigned, std::pair<int, int>> pairs = KeysByPair(LoggedIn());
        for (const auto& [id, keys] : pairs)
          EXPECT_EQ(keys, std::make_pair(1, 1)) << "key pair " << id;
      } else {
        const std::vector<Bytes> loaded = LoadStore();
        const StoreImage after = ReadStore(Dir(key_));
        EXPECT_EQ(loaded, after.Contents());
      }
      const StoreImage after = ReadStore(Dir(key_));
      ExpectObjects(after, row, When::Loaded);
      EXPECT_EQ(after.used, after.named) << cut.Leaked() << " blocks left unnamed by the cut";
      if (row.afterCut) row.afterCut();
      if (row.generatesPair) {
        ASSERT_NO_FATAL_FAILURE(ExpectNoSlotLost());
      }
      ASSERT_NO_FATAL_FAILURE(Reset(row));
      if (HasFailure()) return;  // one broken cut tells enough
    }
  }
  // The library's own object is rewritten as the object API's are: a read and a write of the
  // entry, no load of the slot.
  if (part.others) {
    EXPECT_LE(commands[kLibraryRename], commands["attribute write"] + 2)
        << commands["attribute write"] << " for the object API's object";
  }
  Unplug(key_, static_cast<std::uint32_t>(slot_));
}
INSTANTIATE_TEST_SUITE_P(Keys, PulledKeyOfUnits,
                         ::testing::Values(UnitsPart{"2", "2Units", false, true},
                                           UnitsPart{"2", "2UnitsPairs", true, false},
                                           UnitsPart{"1", "1Units", false, true},
                                           UnitsPart{"1", "1UnitsPairs", true, false}),
                         [](const ::testing::TestParamInfo<UnitsPart>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
