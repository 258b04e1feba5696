// Key pairs through the exports: the slot each generation and import takes in the directory's
// key-pair mask and marked slots, what a generation finds in its slot, two generations at once,
// related sets, the reuse of the last imported slot for the public half, export; against the installed ZizeWatch with
// simulated keys, the keys in their slots checked with OpenSSL.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "SlotPairs.h"
#include "StoreFixture.h"
#include "TokenApiDaemon.h"
#include "devcmd/KeyPairInfo.h"
#include "test_time.h"

namespace {

using rnbtest::Le16;
using rnbtest::PKey;
using rnbtest::RawDirectory;
using simkey::Bytes;

// An RSA key blob "ME 3" (n, e) or "ME 9" (n, e, d, p, q, dp, dq, qinv) of slot size s: slot 0
// the magic and the 32-bit little-endian lengths, slot i component i big-endian.
Bytes Blob(EVP_PKEY* key, int kind, std::size_t s) {
  const char* names[] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
                         OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                         OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                         OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
  Bytes out(static_cast<std::size_t>(kind) * s, 0);
  std::memcpy(out.data(), kind == 9 ? "ME 9" : "ME 3", 4);
  for (int i = 1; i < kind; ++i) {
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(key, names[i - 1], &bn);
    const std::uint32_t n = static_cast<std::uint32_t>(BN_num_bytes(bn));
    std::memcpy(&out[4 * static_cast<std::size_t>(i)], &n, 4);
    BN_bn2bin(bn, &out[static_cast<std::size_t>(i) * s]);
    BN_free(bn);
  }
  return out;
}

class TokenApiKeyPairs : public rnbtest::TokenApiDaemonTest {
 protected:
  // A key with the given number of key-pair slots and directory key-pair mask.
  std::uint32_t PlugSlots(const std::string& name, unsigned slots, std::uint16_t mask) {
    return PlugPrepared(name, {{"slots", std::to_string(slots)}}, [&](simkey::KeyState& k) {
      k.CreateFile(0xA312, RawDirectory::Formatted().Mask(mask).bytes);
    });
  }
  std::uint16_t Mask(const std::string& name) {
    return static_cast<std::uint16_t>(Le16(rnbtest::KeyFile(Dir(name), 0xA312), 2));
  }
  std::uint16_t LastImported(const std::string& name) {
    return static_cast<std::uint16_t>(Le16(rnbtest::KeyFile(Dir(name), 0xA312), 4));
  }
  PKey SlotKey(const std::string& name, unsigned id) { return rnbtest::SlotPair(Dir(name), id); }
  // The key pair of a slot as the simulated key keeps it on disk (empty: none).
  Bytes PairFile(const std::string& name, unsigned id) {
    char file[32];
    std::snprintf(file, sizeof(file), "/keypairs/%02u.pem", id);
    std::ifstream in(Dir(name) + file, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // A key without a button, with three slots and the directory given, slot 1 holding a pair
  // when pairIn1; endedMarks are marked in an arrival that has ended (the key's previous one:
  // it is plugged in, marked and plugged in again). foreign, when given, is then written over
  // bytes 41-43 (the ended arrival known; ForeignNow gives the bytes of the arrival now).
  using Foreign = std::function<Bytes(std::uint64_t ended)>;
  std::uint32_t PlugFinding(const std::string& name, RawDirectory directory, bool pairIn1,
                            std::uint16_t endedMarks, const Foreign& foreign = nullptr,
                            bool pairIn2 = false) {
    const rnbtest::Settings noButton = {
        {"slots", "3"}, {"model", "8436"}, {"confirm", "none"}, {"display.ok_deletion", "9000"}};
    std::uint32_t slot = PlugPrepared(name, noButton, [&](simkey::KeyState& k) {
      k.CreateFile(0xA312, directory.bytes);
      for (const char* file : {pairIn1 ? "keypairs/01.pem" : "", pairIn2 ? "keypairs/02.pem" : ""}) {
        if (*file == 0) continue;
        std::filesystem::create_directories(k.Path("keypairs"));
        simkey::crypto::WritePrivateKeyPem(k.Path(file), simkey::crypto::GenerateRsa(1024).get());
      }
    });
    if (endedMarks == 0 && !foreign) return slot;
    const std::uint64_t ended = Arrival(slot);
    Unplug(name, slot);
    if (endedMarks != 0) directory.Marked(endedMarks, ended);
    if (foreign) {
      const Bytes bytes = foreign(ended);
      std::copy(bytes.begin(), bytes.end(), directory.bytes.begin() + 41);
    }
    slot = PlugPrepared(name, {}, [&](simkey::KeyState& k) { k.CreateFile(0xA312, directory.bytes); });
    EXPECT_NE(Arrival(slot) & 7, ended & 7);
    return slot;
  }
  // The daemon's arrival number of the key in a slot.
  std::uint64_t Arrival(std::uint32_t slot) {
    KAVROT_KEY_ARRIVAL key = {};
    EXPECT_EQ(KavroT_ManTokenParam(slot, KAVROT_PARAM_KEY_ARRIVAL, &key), 0u);
    return key.arrival;
  }
};

// The slot of a generation: the lowest free one below the slot count, a slot named by the caller
// counting as free; a generation that succeeds leaves the key-pair mask as it was.
TEST_F(TokenApiKeyPairs, SlotChoice) {
  const struct {
    const char* what;
    unsigned slots;
    std::uint16_t mask;
    std::uint32_t given;
    std::uint32_t result;
    std::uint32_t id;
  } rows[] = {
      {"empty", 3, 0x0000, 0, 0, 1},
      {"two taken", 3, 0x0003, 0, 0, 3},
      {"all taken", 3, 0x0007, 0, KAVROT_E_NO_ROOM, 0},
      {"bits past the slot count do not count", 2, 0x0003, 0, KAVROT_E_NO_ROOM, 0},
      {"given slot counts as free", 3, 0x0003, 2, 0, 2},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string name = "k" + std::to_string(n++);
    const std::uint32_t slot = PlugSlots(name, row.slots, row.mask);
    std::uint32_t id = row.given;
    EXPECT_EQ(KavroT_GeneratePairKey(slot, &id, 1024, nullptr, 0), row.result);
    EXPECT_EQ(id, row.result == 0 ? row.id : row.given);
    EXPECT_EQ(Mask(name), row.mask) << "the directory is left as it was";
    EXPECT_EQ(Sent(name, "E046"), row.result == 0 ? 1u : 0u);
    if (row.result == 0) {
      const PKey key = SlotKey(name, row.id);
      ASSERT_TRUE(key);
      EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 1024);
    }
    Unplug(name, slot);
  }
}

// Bytes 41-43 that no mark of the store has: the slots given, under the check of an ended
// arrival's tag with one check bit turned.
Bytes Unchecked(std::uint16_t slots, std::uint64_t arrival) {
  Bytes bytes = rnbtest::MarkBytes(static_cast<std::uint8_t>(slots), arrival);
  bytes[2] ^= 0x08;
  return bytes;
}

// A stored object's attribute records: u32 type, u32 length, the value (little-endian).
Bytes Record(const std::vector<std::pair<std::uint32_t, Bytes>>& attributes) {
  Bytes out;
  for (const auto& [type, value] : attributes) {
    for (std::uint32_t v : {type, static_cast<std::uint32_t>(value.size())})
      for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    out.insert(out.end(), value.begin(), value.end());
  }
  return out;
}
Bytes U32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

// What a generation finds in its slot (slot 1: the lowest free one, or the one the caller names)
// on a key without a button, the key's directory as the row gives it. Only a pair the store
// marked for itself in an arrival that has ended (bytes 41-43: the slots, the arrival's tag under
// the store's check: a generation a pull cut short) is deleted and made again, with the key
// objects stored for it. A pair no such mark names (the directory overwritten, bytes 41-43
// holding what the store did not write, a slot claimed in the mask), or that a finished object
// names (a certificate, by its slot or its container) under a mark of the store's check, is left
// byte for byte as it was, with its objects: its slot is claimed, and the generation goes on to
// the next free slot with data, or fails without it as the key would (6401), sending no
// generation for it; bytes 41-43 stay as they were until the store marks a slot (a mark of its
// check goes once its slots are claimed). A new pair's slot is marked with the arrival now, once
// every other leftover of the ended arrival is taken back too: no pair of the cut call comes to
// count as work under way in the arrival now. An empty slot that nothing claims or marks loses the
// key objects of the pair gone that still name it (its private key's removal cut short), and no
// other: they would come to name the new pair.
TEST_F(TokenApiKeyPairs, WhatAGenerationFindsInItsSlot) {
  // Slots 1-3 in the arrival now (one after the ended one), as a mark's bytes read before the
  // check, but under no check of the store.
  const Foreign everySlotNow = [](std::uint64_t ended) {
    const std::uint8_t now = static_cast<std::uint8_t>(ended + 1);
    Bytes bytes = {0xFF, 0x00, now};  // every slot, whatever check byte 42 does not make
    while (rnbtest::MarkBytes(0xFF, now) == bytes) ++bytes[1];
    return bytes;
  };
  const Foreign slot1Ended = [](std::uint64_t ended) { return Unchecked(0x0001, ended); };
  enum Written { kMarksOnly, kSlot1Ended, kEverySlotNow };
  // Objects of pairs in slots 1 and 2 (each with a pair on the key): none; a private and a public
  // key object each (as a generation stores them before it finishes: slot 1's naming a container,
  // slot 2's none, with a modulus); those and a certificate each, naming slot 1, and the
  // container the object API gives slot 2's modulus (its MD5).
  enum Objects { kNoObjects, kKeyObjects, kFinished };
  const struct {
    const char* what;
    RawDirectory directory;
    std::uint16_t endedMarks;  // marks of the key's previous arrival
    Written foreign;           // bytes 41-43 the store did not write
    bool pairIn1;
    std::uint32_t given;
    bool withData;
    std::uint32_t result, id;
    bool pairKept;  // slot 1's pair byte for byte as it was
    std::size_t deletions, generations;
    std::uint16_t maskAfter, marksAfter;
    Objects objects = kNoObjects;
    std::uint32_t objectsAfter = 0;
    bool pair2Kept = true;  // slot 2's pair byte for byte as it was
  } rows[] = {
      {"the directory overwritten with zeros, data given", RawDirectory(), 0, kMarksOnly, true, 0,
       true, 0, 2, true, 0, 1, 0x0001, 0x0002},
      {"the directory overwritten with zeros, no data", RawDirectory(), 0, kMarksOnly, true, 0,
       false, KAVROT_E_STATUS_BASE + 0x6401, 0, true, 0, 0, 0x0001, 0x0000},
      {"a pair the store marked in an arrival that ended", RawDirectory::Formatted(), 0x0001,
       kMarksOnly, true, 0, false, 0, 1, false, 1, 1, 0x0000, 0x0001},
      {"a mark of an ended arrival, the pair never made", RawDirectory::Formatted(), 0x0001,
       kMarksOnly, false, 0, false, 0, 1, false, 0, 1, 0x0000, 0x0001},
      {"a marked pair of an ended arrival beside a claimed slot",
       RawDirectory::Formatted().Mask(0x0002), 0x0001, kMarksOnly, true, 0, false, 0, 1, false, 1, 1,
       0x0002, 0x0001},
      {"a slot claimed in the mask, named by the caller, no data",
       RawDirectory::Formatted().Mask(0x0001), 0, kMarksOnly, true, 1, false,
       KAVROT_E_STATUS_BASE + 0x6401, 1, true, 0, 0, 0x0001, 0x0000},
      {"a slot claimed in the mask, named by the caller, data given",
       RawDirectory::Formatted().Mask(0x0001), 0, kMarksOnly, true, 1, true, 0, 2, true, 0, 1,
       0x0001, 0x0002},
      {"bytes 41-43 naming slot 1 in an ended arrival, not the store's, no data",
       RawDirectory::Formatted(), 0, kSlot1Ended, true, 0, false, KAVROT_E_STATUS_BASE + 0x6401, 0,
       true, 0, 0, 0x0001, 0x0000},
      {"bytes 41-43 naming slot 1 in an ended arrival, not the store's, data given",
       RawDirectory::Formatted(), 0, kSlot1Ended, true, 0, true, 0, 2, true, 0, 1, 0x0001, 0x0002},
      {"bytes 41-43 naming every slot in the arrival now, not the store's",
       RawDirectory::Formatted(), 0, kEverySlotNow, false, 0, false, 0, 1, false, 0, 1, 0x0000,
       0x0001},
      {"slot 1 under a mark of the store's check, a certificate naming it, no data",
       RawDirectory::Formatted(), 0x0001, kMarksOnly, true, 0, false,
       KAVROT_E_STATUS_BASE + 0x6401, 0, true, 0, 0, 0x0001, 0x0000, kFinished, 6},
      {"slots 1 and 2 under a mark of the store's check, certificates naming them, data given",
       RawDirectory::Formatted(), 0x0003, kMarksOnly, true, 0, true, 0, 3, true, 0, 1, 0x0003,
       0x0004, kFinished, 6},
      {"slots 1 and 2 under a mark of the store's check, their key objects alone",
       RawDirectory::Formatted(), 0x0003, kMarksOnly, true, 0, false, 0, 1, false, 2, 1, 0x0000,
       0x0001, kKeyObjects, 0, false},
      {"slot 1 empty, neither claimed nor marked, named by the key objects of a pair gone",
       RawDirectory::Formatted(), 0, kMarksOnly, false, 0, false, 0, 1, false, 0, 1, 0x0000,
       0x0001, kKeyObjects, 2},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string name = "k" + std::to_string(n++);
    const std::uint32_t slot =
        PlugFinding(name, row.directory, row.pairIn1, row.endedMarks,
                    row.foreign == kSlot1Ended      ? slot1Ended
                    : row.foreign == kEverySlotNow ? everySlotNow
                                                   : Foreign(),
                    row.objects != kNoObjects);
    for (std::uint8_t id = 1; id <= 2 && row.objects != kNoObjects; ++id) {
      const Bytes pair = {id}, modulus = rnbtest::ObjectBytes(128, id);
      Bytes container = {'p', 'a', 'i', 'r', '1'}, digest(EVP_MAX_MD_SIZE);
      unsigned int digestLength = 0;
      ASSERT_EQ(EVP_Digest(modulus.data(), modulus.size(), digest.data(), &digestLength, EVP_md5(),
                           nullptr),
                1);
      digest.resize(digestLength);
      if (id == 2) container.assign(256, 0);
      const std::uint32_t kPair = 0x80000002, kContainer = 0x80000004, kModulus = 0x120;
      std::vector<std::pair<std::uint32_t, Bytes>> key = {
          {kPair, pair}, {kContainer, container}, {kModulus, modulus}};
      std::vector<Bytes> objects;
      for (std::uint32_t cls : {3u, 2u}) {
        key.insert(key.begin(), {0, U32(cls)});
        objects.push_back(Record(key));
        key.erase(key.begin());
      }
      if (row.objects == kFinished)
        objects.push_back(Record({{0, U32(1)}, id == 1 ? std::make_pair(kPair, pair)
                                                       : std::make_pair(kContainer, digest)}));
      for (Bytes& object : objects) {
        const std::uint32_t type = object == objects[0] ? 1 : 2;
        std::uint32_t index = 0;
        ASSERT_EQ(KavroT_CreateObject(slot | KAVROT_SLOT_SKIP_PIN_CHECK, type, &index,
                                      object.data(), static_cast<std::uint32_t>(object.size()), 0),
                  0u);
      }
    }
    const Bytes before = PairFile(name, 1), before2 = PairFile(name, 2);
    const Bytes directoryBefore = rnbtest::KeyFile(Dir(name), 0xA312);
    if (row.foreign != kMarksOnly) {
      ASSERT_EQ(rnbtest::MarksOf(directoryBefore).slots, 0u) << "no mark of the store";
      if (row.foreign == kEverySlotNow) {
        ASSERT_EQ(directoryBefore[43], static_cast<std::uint8_t>(Arrival(slot)))
            << "the arrival now is the one after the ended one";
      }
    }
    const std::size_t deletions = Sent(name, "E044"), generations = Sent(name, "E046");
    std::uint32_t id = row.given;
    unsigned char data[4] = {1, 2, 3, 4};
    EXPECT_EQ(KavroT_GeneratePairKey(slot, &id, 1024, row.withData ? data : nullptr,
                                     row.withData ? sizeof(data) : 0),
              row.result);
    EXPECT_EQ(id, row.id);
    const Bytes after = PairFile(name, 1);
    if (row.pairKept) {
      EXPECT_EQ(after, before) << "slot 1's pair byte for byte";
    } else {
      EXPECT_FALSE(after.empty());
      EXPECT_NE(after, before) << "a new pair in slot 1";
    }
    if (row.result == 0) {
      EXPECT_FALSE(PairFile(name, row.id).empty());
    }
    if (row.objects != kNoObjects) {
      if (row.pair2Kept) {
        EXPECT_EQ(PairFile(name, 2), before2) << "slot 2's pair byte for byte";
      } else {
        EXPECT_TRUE(PairFile(name, 2).empty()) << "slot 2's pair taken back";
      }
      std::uint32_t count = 0;
      EXPECT_EQ(KavroT_GetObjectList(slot, 3, nullptr, &count), 0u);
      EXPECT_EQ(count, row.objectsAfter) << "the objects left";
    }
    EXPECT_EQ(Sent(name, "E044") - deletions, row.deletions);
    EXPECT_EQ(Sent(name, "E046") - generations, row.generations);
    const Bytes stored = rnbtest::KeyFile(Dir(name), 0xA312);
    EXPECT_EQ(Le16(stored, 2), row.maskAfter);
    const rnbtest::Marks marks = rnbtest::MarksOf(stored);
    EXPECT_EQ(marks.slots, row.marksAfter);
    if (row.marksAfter != 0) {
      EXPECT_EQ(marks.tag, Arrival(slot) & 7);
    } else if (row.endedMarks != 0) {
      EXPECT_EQ(Bytes(stored.begin() + 41, stored.begin() + 44), Bytes(3, 0))
          << "a mark of the store's check gone with its slots claimed";
    } else {
      EXPECT_EQ(Bytes(stored.begin() + 41, stored.begin() + 44),
                Bytes(directoryBefore.begin() + 41, directoryBefore.begin() + 44))
          << "bytes 41-43 as they were";
    }
    Unplug(name, slot);
  }
}

// An import meets the same in its slot: a pair no mark names (the directory overwritten) is left
// byte for byte and the import goes to the next free slot; a pair the store marked in an arrival
// that ended is deleted and the import takes its slot. The slot is marked, and remembered as the
// last imported one.
TEST_F(TokenApiKeyPairs, WhatAnImportFindsInItsSlot) {
  const struct {
    const char* what;
    RawDirectory directory;
    std::uint16_t endedMarks;
    std::uint32_t id;
    std::size_t deletions;
    std::uint16_t maskAfter, marksAfter;
  } rows[] = {
      {"the directory overwritten with zeros", RawDirectory(), 0, 2, 0, 0x0001, 0x0002},
      {"a pair the store marked in an arrival that ended", RawDirectory::Formatted(), 0x0001, 1,
       1, 0x0000, 0x0001},
  };
  PKey original(EVP_RSA_gen(1024));
  ASSERT_TRUE(original);
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string name = "i" + std::to_string(n++);
    const std::uint32_t slot = PlugFinding(name, row.directory, true, row.endedMarks);
    const Bytes before = PairFile(name, 1);
    Bytes blob = Blob(original.get(), 9, 128);
    std::uint32_t id = 0;
    ASSERT_EQ(KavroT_ImportPairKey(slot, &id, KAVRO_KEYPAIR_PRIVATE, blob.data(),
                                   static_cast<std::uint32_t>(blob.size())),
              0u);
    EXPECT_EQ(id, row.id);
    const PKey stored = SlotKey(name, row.id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(EVP_PKEY_eq(stored.get(), original.get()), 1);
    if (row.id != 1) {
      EXPECT_EQ(PairFile(name, 1), before) << "slot 1's pair byte for byte";
    }
    EXPECT_EQ(Sent(name, "E044"), row.deletions);
    const Bytes after = rnbtest::KeyFile(Dir(name), 0xA312);
    EXPECT_EQ(Le16(after, 2), row.maskAfter);
    EXPECT_EQ(Le16(after, 4), row.id) << "the last imported slot";
    EXPECT_EQ(rnbtest::MarksOf(after).slots, row.marksAfter);
    EXPECT_EQ(rnbtest::MarksOf(after).tag, Arrival(slot) & 7);
    Unplug(name, slot);
  }
}

// A failed call's pairs taken back (token parameter KAVROT_PARAM_TAKE_BACK_PAIRS) by what the
// store holds now, the call naming only each pair's slot and container: on a key without a button,
// a pair generated in slot 1 (marked) with its private key, public key and container's names object
// stored (the private key claiming the slot in one row, as a private key's store that reached the
// key does), beside another call's objects: a certificate and a data object of the same container,
// a pair finished in slot 2, and a private key of a pair gone (another container) that names
// slot 1. The call's key objects go (the names object stays while other objects name the
// container), then its pair, then the slot's mark and claim; nothing else is touched. A step the
// key refuses is made again from fresh reads; every step refused leaves the pair marked (listed by
// no load, taken back at the key's next arrival), with the failure's code.
TEST_F(TokenApiKeyPairs, AFailedCallsPairsTakenBack) {
  const std::uint32_t kPair = 0x80000002, kContainer = 0x80000004, kValue = 0x11;
  const Bytes names = {'k', 'a', 'v', 'r', 'o', '-', 'n', 'a', 'm', 'e', 's', 0};
  const Bytes ours = {'{', 'c', '1', '}'}, theirs = {'{', 'c', '2', '}'};
  const struct {
    const char* what;
    bool claimed;      // the private key stored claiming slot 1
    const char* fault;  // armed before the take-back
    std::uint32_t result;
    bool left;  // the call's objects and pair left, slot 1 marked
  } rows[] = {
      {"the objects stored, the pair not finished", false, "", 0, false},
      {"the private key stored claiming the slot", true, "", 0, false},
      {"the take-back's first write refused by the key", false, "status match=00D6 sw=6581", 0,
       false},
      {"the take-back's pair deletion refused once", true, "status match=E044 sw=6581", 0, false},
      {"every write refused", false, "status match=00D6 sw=6581 count=*",
       KAVROT_E_STATUS_BASE + 0x6581, true},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string name = "t" + std::to_string(n++);
    const std::uint32_t slot = PlugFinding(name, RawDirectory::Formatted(), false, 0);
    std::uint32_t id = 0;
    ASSERT_EQ(KavroT_GeneratePairKey(slot, &id, 1024, nullptr, 0), 0u);
    ASSERT_EQ(id, 1u);
    std::uint32_t finished = 0;
    ASSERT_EQ(KavroT_GeneratePairKey(slot, &finished, 1024, nullptr, 0), 0u);
    ASSERT_EQ(finished, 2u);
    const std::uint32_t writer = slot | KAVROT_SLOT_SKIP_PIN_CHECK;
    const auto store = [&](std::uint32_t type, const Bytes& object, std::uint32_t mask) {
      std::uint32_t index = 0;
      Bytes copy = object;
      EXPECT_EQ(KavroT_CreateObject(writer, type, &index, copy.data(),
                                    static_cast<std::uint32_t>(copy.size()), mask),
                0u);
      return index;
    };
    const auto key = [&](std::uint32_t cls, std::uint8_t pair, const Bytes& container) {
      return Record({{0, U32(cls)}, {kPair, {pair}}, {kContainer, container}});
    };
    // Another call's objects first: a pair finished in slot 2, a pair gone that names slot 1.
    std::set<std::uint32_t> others = {store(1, key(3, 2, theirs), 0x0002),
                                      store(2, key(2, 2, theirs), 0),
                                      store(1, key(3, 1, theirs), 0)};
    // The call's objects; then a certificate and a data object of its container, not its own,
    // which keep the container's names object.
    store(1, key(3, 1, ours), row.claimed ? 0x0001 : 0);
    store(2, key(2, 1, ours), 0);
    others.insert(store(2, Record({{0, U32(0)}, {kContainer, ours}, {kValue, names}}), 0));
    others.insert(store(2, Record({{0, U32(1)}, {kContainer, ours}, {kValue, {0x30}}}), 0));
    others.insert(store(2, Record({{0, U32(0)}, {kContainer, ours}, {kValue, {'x'}}}), 0));
    const Bytes pair2 = PairFile(name, 2);
    if (*row.fault != 0) host.ArmFault(name, row.fault);
    const KAVROT_CALL_PAIR pair = {1, static_cast<std::uint32_t>(ours.size()), ours.data()};
    KAVROT_TAKE_BACK back = {1, 0, &pair};
    EXPECT_EQ(KavroT_ManTokenParam(slot, KAVROT_PARAM_TAKE_BACK_PAIRS, &back), row.result);
    host.ClearFaults(name);
    std::vector<std::uint32_t> indices(46);
    std::uint32_t count = static_cast<std::uint32_t>(indices.size());
    ASSERT_EQ(KavroT_GetObjectList(slot, 3, indices.data(), &count), 0u);
    const std::set<std::uint32_t> left(indices.begin(), indices.begin() + count);
    const Bytes directory = rnbtest::KeyFile(Dir(name), 0xA312);
    EXPECT_EQ(PairFile(name, 2), pair2) << "the finished pair as it was";
    EXPECT_EQ(Le16(directory, 2) & 0x0002u, 0x0002u) << "slot 2 claimed";
    if (row.left) {
      EXPECT_EQ(left.size(), others.size() + 2);
      EXPECT_FALSE(PairFile(name, 1).empty());
      EXPECT_EQ(rnbtest::MarksOf(directory).slots, 0x0001u) << "slot 1 marked, listed by none";
      EXPECT_EQ(Le16(directory, 2) & 0x0001u, 0u);
    } else {
      EXPECT_EQ(left, others) << "the call's objects gone, and only those";
      EXPECT_TRUE(PairFile(name, 1).empty()) << "the call's pair gone";
      EXPECT_EQ(Le16(directory, 2), 0x0002u) << "slot 1 neither claimed";
      EXPECT_EQ(rnbtest::MarksOf(directory).slots, 0u) << "nor marked";
    }
    Unplug(name, slot);
  }
  // Arguments refused before anything reaches a key.
  const KAVROT_CALL_PAIR none = {0, 0, nullptr}, big = {17, 0, nullptr};
  for (const KAVROT_CALL_PAIR* p : {&none, &big}) {
    KAVROT_TAKE_BACK back = {1, 0, p};
    EXPECT_EQ(KavroT_ManTokenParam(1, KAVROT_PARAM_TAKE_BACK_PAIRS, &back),
              KAVROT_E_INVALID_ARGUMENT);
  }
  EXPECT_EQ(KavroT_ManTokenParam(1, KAVROT_PARAM_TAKE_BACK_PAIRS, nullptr),
            KAVROT_E_INVALID_ARGUMENT);
}

// A generation marks its slot before the key makes the pair: the next generation of the arrival
// takes another slot, though no object claims the first yet. A mark the directory refuses to
// take stops the generation before the key makes anything; a generation the key refuses takes
// its mark back.
TEST_F(TokenApiKeyPairs, AGenerationMarksItsSlotFirst) {
  const std::uint32_t slot = PlugSlots("k", 3, 0);
  const std::uint64_t arrival = Arrival(slot);
  std::uint32_t id = 0;
  ASSERT_EQ(KavroT_GeneratePairKey(slot, &id, 1024, nullptr, 0), 0u);
  EXPECT_EQ(id, 1u);
  Bytes directory = rnbtest::KeyFile(Dir("k"), 0xA312);
  EXPECT_EQ(Le16(directory, 2), 0u) << "no object claims it yet";
  EXPECT_EQ(rnbtest::MarksOf(directory).slots, 0x0001u);
  EXPECT_EQ(rnbtest::MarksOf(directory).tag, arrival & 7);
  id = 0;
  ASSERT_EQ(KavroT_GeneratePairKey(slot, &id, 1024, nullptr, 0), 0u);
  EXPECT_EQ(id, 2u);
  EXPECT_EQ(rnbtest::MarksOf(rnbtest::KeyFile(Dir("k"), 0xA312)).slots, 0x0003u);

  const std::size_t generations = Sent("k", "E046");
  host.ArmFault("k", "status match=00D600002C sw=6581 count=*");
  id = 0;
  EXPECT_EQ(KavroT_GeneratePairKey(slot, &id, 1024, nullptr, 0), KAVROT_E_STATUS_BASE + 0x6581);
  EXPECT_EQ(id, 0u);
  host.ClearFaults("k");
  EXPECT_EQ(Sent("k", "E046"), generations) << "no pair made that no mark names";
  EXPECT_TRUE(PairFile("k", 3).empty());
  EXPECT_EQ(rnbtest::MarksOf(rnbtest::KeyFile(Dir("k"), 0xA312)).slots, 0x0003u);

  host.ArmFault("k", "status match=E046000302 sw=6A80");
  EXPECT_EQ(KavroT_GeneratePairKey(slot, &id, 1024, nullptr, 0), KAVROT_E_STATUS_BASE + 0x6A80);
  EXPECT_EQ(rnbtest::MarksOf(rnbtest::KeyFile(Dir("k"), 0xA312)).slots, 0x0003u)
      << "slot 3's mark taken back";
  id = 0;
  ASSERT_EQ(KavroT_GeneratePairKey(slot, &id, 1024, nullptr, 0), 0u);
  EXPECT_EQ(id, 3u);
  EXPECT_EQ(Sent("k", "E044"), 0u);
}

// Two generations at once on one key, on two connections: the first one's device record is
// slow, so that the second waits with its first command, then its probe of slot 1, so that its
// turn ends and ZizeWatch sets it aside before it marks the slot. The second generates in slot 1;
// the first, whose directory read the other's mark made old, is refused its mark before the key
// makes anything, and begun again from its reads takes slot 2 (it read slot 1 free first), also
// when the key's directory was blank and the first one had formatted it before its probe. No pair
// is made twice in a slot, none is deleted, and the marks name exactly the two pairs.
TEST_F(TokenApiKeyPairs, TwoGenerationsAtOnceOneSetAside) {
  const struct {
    const char* what;
    RawDirectory directory;
  } rows[] = {
      {"a formatted directory", RawDirectory::Formatted()},
      {"a blank directory, formatted by the first", RawDirectory()},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string name = "k" + std::to_string(n++);
    const std::uint32_t slot = PlugPrepared(name, {{"slots", "3"}}, [&](simkey::KeyState& k) {
      k.CreateFile(0xA312, row.directory.bytes);
    });
    const std::size_t records = Sent(name, "F0F6");
    host.ArmFault(name, "delay ms=3000 match=F0F6");
    host.ArmFault(name, "delay ms=6000 match=E0B4010102");
    std::uint32_t first = 0, second = 0;
    auto slow = std::async(std::launch::async, [&] {
      return KavroT_GeneratePairKey(slot, &first, 1024, nullptr, 0);
    });
    ASSERT_TRUE(rnbtest::WaitFor([&] { return Sent(name, "F0F6") != records; }, 30000));
    auto other = std::async(std::launch::async, [&] {
      return KavroT_GeneratePairKey(slot, &second, 1024, nullptr, 0);
    });
    ASSERT_EQ(other.wait_for(rnbtest::Scaled(std::chrono::seconds(120))),
              std::future_status::ready);
    ASSERT_EQ(slow.wait_for(rnbtest::Scaled(std::chrono::seconds(120))),
              std::future_status::ready);
    EXPECT_EQ(other.get(), 0u);
    EXPECT_EQ(second, 1u);
    EXPECT_EQ(slow.get(), 0u);
    EXPECT_EQ(first, 2u) << "the first one was not set aside, or not begun again";
    EXPECT_EQ(Sent(name, "E046"), 2u) << "the key made one pair in each slot";
    EXPECT_EQ(Sent(name, "E044"), 0u);
    EXPECT_FALSE(PairFile(name, 1).empty());
    EXPECT_FALSE(PairFile(name, 2).empty());
    const Bytes directory = rnbtest::KeyFile(Dir(name), 0xA312);
    EXPECT_EQ(Le16(directory, 0), 0x4D5Du);
    EXPECT_EQ(Le16(directory, 2), 0u);
    EXPECT_EQ(rnbtest::MarksOf(directory).slots, 0x0003u);
    Unplug(name, slot);
  }
}

// A related set of two on an empty mask: ids 1 and 2 in the items (offsets 4 and 61) and in the
// results; the key holds both pairs.
TEST_F(TokenApiKeyPairs, RelatedSet) {
  const std::uint32_t slot = PlugSlots("k", 4, 0);
  unsigned char items[2 * KAVRO_KEYPAIR_ITEM_SIZE] = {};
  Bytes pub[2] = {Bytes(256), Bytes(256)}, reply[2] = {Bytes(256), Bytes(256)};
  Bytes params(32, 0x5A);
  for (int i = 0; i < 2; ++i) {
    _S_DEV_KEYPAIRINFO item{};
    item.dwSize = KAVRO_KEYPAIR_ITEM_SIZE;
    item.dwKeyType = 3;
    item.dwBits = 1024;
    item.dwHashFlags = KAVRO_KEYPAIR_HASH_SHA256;
    item.pbPubKey = pub[i].data();
    item.dwParamLen = static_cast<std::uint32_t>(params.size());
    item.pbParam = params.data();
    item.pbReply = reply[i].data();
    std::memcpy(items + i * KAVRO_KEYPAIR_ITEM_SIZE, &item, sizeof(item));
  }
  std::uint32_t id1 = 0, id2 = 0;
  EXPECT_EQ(KavroT_GeneratePairKeyEx(slot, 4, reinterpret_cast<_S_DEV_KEYPAIRINFO*>(items), &id1,
                                     &id2, nullptr),
            KAVROT_E_INVALID_ARGUMENT);
  ASSERT_EQ(KavroT_GeneratePairKeyEx(slot, 2, reinterpret_cast<_S_DEV_KEYPAIRINFO*>(items), &id1,
                                     &id2, nullptr),
            0u);
  EXPECT_EQ(id1, 1u);
  EXPECT_EQ(id2, 2u);
  std::uint32_t at4 = 0, at61 = 0;
  std::memcpy(&at4, items + 4, 4);
  std::memcpy(&at61, items + 61, 4);
  EXPECT_EQ(at4, 1u);
  EXPECT_EQ(at61, 2u);
  EXPECT_TRUE(SlotKey("k", 1));
  EXPECT_TRUE(SlotKey("k", 2));
  EXPECT_EQ(Mask("k"), 0u);
}

// A private key imported as "ME 9" and then its public half as "ME 3" end in one slot with one
// import command; the slot holds the original key, whose public key comes back in the export.
TEST_F(TokenApiKeyPairs, PublicHalfReusesTheLastImportedSlot) {
  const std::uint32_t slot = PlugSlots("k", 4, 0x0001);
  PKey original(EVP_RSA_gen(2048));
  ASSERT_TRUE(original);
  Bytes priv = Blob(original.get(), 9, 256);
  const Bytes privCopy = priv;
  std::uint32_t id = 0;
  ASSERT_EQ(KavroT_ImportPairKey(slot, &id, KAVRO_KEYPAIR_PRIVATE, priv.data(),
                                 static_cast<std::uint32_t>(priv.size())),
            0u);
  EXPECT_EQ(id, 2u);
  EXPECT_EQ(priv, privCopy) << "the caller's blob is left as it was";
  EXPECT_EQ(LastImported("k"), 2u);
  const PKey stored = SlotKey("k", 2);
  ASSERT_TRUE(stored);
  EXPECT_EQ(EVP_PKEY_eq(stored.get(), original.get()), 1);

  Bytes pub = Blob(original.get(), 3, 256);
  std::uint32_t pubId = 0;
  ASSERT_EQ(KavroT_ImportPairKey(slot, &pubId, KAVRO_KEYPAIR_PUBLIC, pub.data(), 768), 0u);
  EXPECT_EQ(pubId, 2u);
  EXPECT_EQ(Sent("k", "E048"), 1u);

  // Stored as the object API stores it, the pair takes its slot in the mask; another public
  // key gets a slot of its own and is not remembered (0x20000).
  Bytes object = rnbtest::ObjectBytes(20);
  std::uint32_t index = 0;
  ASSERT_EQ(KavroT_CreateObject(slot, 2, &index, object.data(), 20, 0x0002), 0u);
  PKey other(EVP_RSA_gen(1024));
  Bytes otherPub = Blob(other.get(), 3, 256);
  std::uint32_t otherId = 0;
  ASSERT_EQ(KavroT_ImportPairKey(slot, &otherId, KAVRO_KEYPAIR_PUBLIC, otherPub.data(), 768), 0u);
  EXPECT_EQ(otherId, 3u);
  EXPECT_EQ(LastImported("k"), 2u);

  Bytes exported(768, 0xEE);
  std::uint32_t length = 768;
  ASSERT_EQ(KavroT_ExportPairKey(slot, 2, KAVRO_KEYPAIR_PUBLIC, exported.data(), &length), 0u);
  EXPECT_EQ(length, 768u);
  EXPECT_EQ(exported, pub);
  length = 100;
  EXPECT_EQ(KavroT_ExportPairKey(slot, 2, KAVRO_KEYPAIR_PUBLIC, exported.data(), &length),
            KAVROT_E_BUFFER_TOO_SMALL);
}

// The customer import chooses its slot, then asks device parameters the command layer does not
// know: it fails before any key command.
TEST_F(TokenApiKeyPairs, CustomerImportFails) {
  const std::uint32_t slot = PlugSlots("k", 8, 0x0010);
  unsigned char data[16] = {};
  std::uint32_t id = 0;
  const std::size_t before = host.Log("k").size();
  EXPECT_EQ(KavroT_ImportPairKeyForPXRT(slot, &id, 0, data, sizeof(data), nullptr, nullptr),
            KAVROT_E_INVALID_ARGUMENT);
  EXPECT_EQ(id, 6u) << "the lowest free slot of the upper half";
  std::size_t imports = 0;
  const std::vector<std::string> log = rnbtest::KeyCommands(host, "k");
  for (std::size_t i = before; i < log.size(); ++i)
    if (log[i].compare(0, 2, "E4") == 0) ++imports;
  EXPECT_EQ(imports, 0u);
}

}  // namespace
