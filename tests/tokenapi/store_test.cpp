// The object store through the exports: directory layouts and formatting, block chains byte for
// byte on the key, allocation, private objects, damaged stores and concurrent writers; against
// the installed ZizeWatch with simulated keys whose card files the tests prepare.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "StoreFixture.h"
#include "TokenApiDaemon.h"
#include "other_user.h"

namespace {

using rnbtest::EntryBytes;
using rnbtest::EntryOf;
using rnbtest::KeyFile;
using rnbtest::Le16;
using rnbtest::ObjectBytes;
using rnbtest::RawDirectory;
using simkey::Bytes;

constexpr std::uint16_t kA311 = 0xA311, kA312 = 0xA312, kA313 = 0xA313, kA314 = 0xA314;

// Sets the total public and private memory of the key's token information (A311 at 128, 136).
void SetMemory(simkey::KeyState& k, std::uint32_t publicBytes, std::uint32_t privateBytes) {
  Bytes a311 = *k.FileData(kA311);
  simkey::SetLe32(&a311[128], publicBytes);
  simkey::SetLe32(&a311[136], privateBytes);
  k.CreateFile(kA311, a311);
}

// Block areas of the given sizes, filled with a byte the store never writes by itself.
void SetAreas(simkey::KeyState& k, std::size_t publicBytes, std::size_t privateBytes) {
  k.CreateFile(kA314, Bytes(publicBytes, 0xEE));
  k.CreateFile(kA313, Bytes(privateBytes, 0xEE));
}

class TokenApiStore : public rnbtest::TokenApiDaemonTest {
 protected:
  // A key with the given directory and block areas sized for split 9 of 128- or 256-byte blocks.
  std::uint32_t PlugStore(const std::string& name, const RawDirectory& dir,
                          std::size_t blockSize = 128, rnbtest::Settings settings = {}) {
    return PlugPrepared(name, std::move(settings), [&](simkey::KeyState& k) {
      k.CreateFile(kA312, dir.bytes);
      SetAreas(k, 9 * 8 * blockSize, 23 * 8 * blockSize);
    });
  }
  Bytes File(const std::string& key, std::uint16_t id) { return KeyFile(Dir(key), id); }

  uint32_t Create(uint32_t slot, uint32_t type, const Bytes& data, uint32_t* index,
                  uint32_t keyPairMask = 0) {
    Bytes copy = data;
    return KavroT_CreateObject(slot, type, index, copy.data(), static_cast<uint32_t>(copy.size()),
                               keyPairMask);
  }
  Bytes Read(uint32_t slot, uint32_t index, uint32_t typeMask = 3) {
    uint32_t len = 0;
    EXPECT_EQ(KavroT_ReadObject(slot | KAVROT_SLOT_SKIP_PIN_CHECK, typeMask, index, nullptr, &len), 0u);
    Bytes out(len);
    EXPECT_EQ(KavroT_ReadObject(slot | KAVROT_SLOT_SKIP_PIN_CHECK, typeMask, index, out.data(), &len),
              0u);
    return out;
  }
};

// A blank directory reads as an empty store and is left as it is by calls that only read; the
// first call that writes formats it with the layout the key's memory sizes give. A directory that
// holds something else is refused by every call and left as it is.
TEST_F(TokenApiStore, LayoutsChosenWhenTheDirectoryIsFormatted) {
  const struct {
    const char* name;
    const char* cos;
    std::uint32_t publicBytes, privateBytes;
    std::uint8_t fill;
    std::uint16_t magic;
    std::uint8_t layout;
  } rows[] = {
      {"zeros", "SK01", 8192, 8192, 0x00, 0x4D5D, 9 << 2},          // 128-byte blocks, split 9
      {"all-ff", "SK01", 8192, 8192, 0xFF, 0x4D5D, 9 << 2},
      {"large", "SK01", 24576, 8192, 0x00, 0x4D5D, 13 << 2 | 1},    // 256-byte blocks, split 13
      {"huge-public", "SK01", 100000, 0, 0x00, 0x4D5D, 31 << 2 | 1},  // split held to 31
      {"tiny-public", "SK01", 0, 0, 0x00, 0x4D5D, 1 << 2},          // split 1
      {"4k27", "4K27", 8192, 8192, 0x00, 0x4C5D, 24 << 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const uint32_t slot = PlugPrepared(row.name, {{"cos", row.cos}}, [&](simkey::KeyState& k) {
      SetMemory(k, row.publicBytes, row.privateBytes);
      k.CreateFile(kA312, Bytes(228, row.fill));
    });
    uint32_t count = 99, len = 99;
    ASSERT_EQ(KavroT_GetObjectList(slot, 3, nullptr, &count), 0u);
    EXPECT_EQ(count, 0u);
    ASSERT_EQ(KavroT_ReadObjectEx(slot | KAVROT_SLOT_SKIP_PIN_CHECK, 3, nullptr, &len), 0u);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(KavroT_ReadObject(slot, 3, 1, nullptr, &len), KAVROT_E_DATA);
    EXPECT_EQ(File(row.name, kA312), Bytes(228, row.fill)) << "read, not written";
    // A write (the deletion of no entry writes the directory's fixed part) formats it.
    ASSERT_EQ(KavroT_DeleteObject(slot, 0, 0, 0), 0u);
    const Bytes dir = File(row.name, kA312);
    ASSERT_EQ(dir.size(), 228u);
    EXPECT_EQ(Le16(dir, 0), row.magic);
    EXPECT_EQ(dir[40], row.layout);
    EXPECT_EQ(Bytes(dir.begin() + 2, dir.begin() + 40), Bytes(38, 0));
    EXPECT_EQ(Bytes(dir.begin() + 41, dir.end()), Bytes(187, 0));
    Unplug(row.name, slot);
  }

  // Key-pair mask 0003, a bitmap neither all 00 nor all FF, no magic: foreign content.
  RawDirectory foreign;
  foreign.Mask(0x0003).Bitmap(0, 0x0F).Entry(1, 2, 1, 10);
  const uint32_t slot = PlugStore("foreign", foreign);
  uint32_t count = 0, index = 0, len = 0;
  Bytes data = ObjectBytes(10);
  EXPECT_EQ(KavroT_GetObjectList(slot, 3, nullptr, &count), KAVROT_E_GENERAL);
  EXPECT_EQ(KavroT_CreateObject(slot, 2, &index, data.data(), 10, 0), KAVROT_E_GENERAL);
  EXPECT_EQ(KavroT_ReadObject(slot, 2, 1, nullptr, &len), KAVROT_E_GENERAL);
  EXPECT_EQ(KavroT_ReadObjectEx(slot, 2, nullptr, &len), KAVROT_E_GENERAL);
  EXPECT_EQ(KavroT_UpdateObject(slot, 2, 1, data.data(), 10), KAVROT_E_GENERAL);
  EXPECT_EQ(KavroT_DeleteObject(slot, 0x10000, 1, 1), KAVROT_E_GENERAL);
  EXPECT_EQ(File("foreign", kA312), foreign.bytes);

  // A split that leaves an area without blocks only comes from damage.
  const uint32_t damaged = PlugStore("split-0", RawDirectory::Formatted(0x00));
  EXPECT_EQ(KavroT_GetObjectList(damaged, 3, nullptr, &count), KAVROT_E_GENERAL);
}

// The first write on a blank store (a public object), the key pulled out after each command of
// it, on a key that takes the directory in one command and on one that takes it in pieces (one
// 128-byte unit): plugged in again, the directory is blank, also with the pieces before its magic
// written (it reads as the empty store and the next write formats it), or formatted whole with
// its magic and layout; a listing answers no object or the object whole, and the write made
// again succeeds.
TEST_F(TokenApiStore, TheFirstFormatCutAtEveryCommand) {
  const Bytes data = ObjectBytes(40);
  for (const char* units : {"2", "1"}) {
    SCOPED_TRACE(std::string(units) + "-unit key");
    const std::string name = std::string("blank") + units;
    bool cutBeforeTheMagic = false;  // a cut left the layout without the magic
    for (int k = 0;; ++k) {
      SCOPED_TRACE("pulled after command " + std::to_string(k + 1));
      ASSERT_LT(k, 100) << "the write never ends";
      const uint32_t slot = PlugPrepared(name, {{"units", units}}, [](simkey::KeyState& st) {
        st.CreateFile(kA312, Bytes(228, 0));
      });
      host.ArmFault(name, "unplug-mid after=" + std::to_string(k));
      uint32_t index = 0;
      const uint32_t written = Create(slot, 2, data, &index);
      if (!host.Faults(name).empty()) {
        host.ClearFaults(name);
        EXPECT_EQ(written, 0u);
        Unplug(name, slot);
        break;
      }
      EXPECT_EQ(written, KAVROT_E_NO_CONNECTION);
      ASSERT_TRUE(rnbtest::WaitFor(
          [&] {
            const std::vector<std::uint32_t> now = rnbtest::Slots();
            return std::find(now.begin(), now.end(), slot) == now.end();
          },
          30000));
      const uint32_t again = Plug(name);
      const Bytes dir = File(name, kA312);
      if (Le16(dir, 0) == 0) {
        // Blank: nothing, or everything but the magic.
        cutBeforeTheMagic = cutBeforeTheMagic || dir[40] != 0;
        EXPECT_TRUE(dir == Bytes(228, 0) || dir == [] {
          Bytes formatted = RawDirectory::Formatted().bytes;
          formatted[0] = formatted[1] = 0;
          return formatted;
        }()) << "a blank directory";
      } else {
        EXPECT_EQ(Le16(dir, 0), 0x4D5D);
        EXPECT_EQ(dir[40], 9 << 2);
      }
      uint32_t entries[46] = {}, count = 46;
      EXPECT_EQ(KavroT_GetObjectList(again, 3, entries, &count), 0u);
      EXPECT_LE(count, 1u);
      if (count == 1) {
        EXPECT_EQ(Read(again, entries[0]), data);
      }
      EXPECT_EQ(Create(again, 2, data, &index), 0u) << "written again";
      Unplug(name, again);
      if (HasFailure()) return;
    }
    EXPECT_EQ(cutBeforeTheMagic, std::string(units) == "1") << "the directory in pieces";
  }
}

// A "4K27" directory works with 128-byte blocks and split 24 whatever its byte 40 says; the file
// takes that layout at the next directory write.
TEST_F(TokenApiStore, FourK27DirectoryForcedToItsLayout) {
  const uint32_t slot = Plug("k", {{"preset", "4K27"}});
  ASSERT_EQ(File("k", kA312), RawDirectory::Formatted(0x00, 0x4C5D).bytes);
  EXPECT_EQ(File("k", kA314).size(), 24u * 8 * 128);
  EXPECT_EQ(File("k", kA313).size(), 8u * 8 * 128);
  const Bytes data = ObjectBytes(200);
  uint32_t index = 0;
  ASSERT_EQ(Create(slot, 2, data, &index), 0u);
  EXPECT_EQ(index, 1u);
  const Bytes dir = File("k", kA312);
  EXPECT_EQ(dir[40], 24 << 2);
  EXPECT_EQ(dir[8], 0x03);  // public blocks 1 and 2
  EXPECT_EQ(EntryOf(dir, 1), (EntryBytes{2, 1, 200}));
  const Bytes area = File("k", kA314);
  EXPECT_EQ(area[0], 2);
  EXPECT_EQ(area[128], 0);
  EXPECT_EQ(Bytes(area.begin() + 129, area.begin() + 129 + 73), Bytes(data.begin() + 127, data.end()));
  EXPECT_EQ(Read(slot, index), data);
}

// Objects of each length take the blocks their length needs; every block is one link byte and
// payload, and the last block is written only as far as the object reaches.
TEST_F(TokenApiStore, ChainsOnTheKeyByteForByte) {
  const struct {
    std::size_t blockSize;
    std::uint8_t layout;
  } layouts[] = {{128, 9 << 2}, {256, 9 << 2 | 1}};
  const struct {
    std::size_t blockSize, length, blocks;
  } rows[] = {{128, 127, 1}, {128, 128, 2}, {128, 254, 2}, {128, 255, 3},
              {256, 255, 1}, {256, 256, 2}, {256, 511, 3}};
  for (const auto& layout : layouts) {
    const std::string key = "k" + std::to_string(layout.blockSize);
    const uint32_t slot = PlugStore(key, RawDirectory::Formatted(layout.layout), layout.blockSize);
    for (const auto& row : rows) {
      if (row.blockSize != layout.blockSize) continue;
      SCOPED_TRACE(row.length);
      const std::size_t payload = row.blockSize - 1;
      const Bytes before = File(key, kA314);
      const Bytes data = ObjectBytes(row.length, static_cast<unsigned>(row.length));
      uint32_t index = 0;
      ASSERT_EQ(Create(slot, 2, data, &index), 0u);

      // Blocks 1..n, each linking to the next, and nothing else of the area touched.
      Bytes expected = before;
      for (std::size_t b = 0; b < row.blocks; ++b) {
        const std::size_t at = b * row.blockSize;
        const bool last = b + 1 == row.blocks;
        expected[at] = last ? 0 : static_cast<std::uint8_t>(b + 2);
        const std::size_t take = last ? row.length - b * payload : payload;
        std::copy(data.begin() + b * payload, data.begin() + b * payload + take,
                  expected.begin() + at + 1);
      }
      EXPECT_EQ(File(key, kA314), expected);
      const Bytes dir = File(key, kA312);
      EXPECT_EQ(EntryOf(dir, index), (EntryBytes{2, 1, static_cast<unsigned>(row.length)}));
      EXPECT_EQ(dir[8], (1u << row.blocks) - 1);
      EXPECT_EQ(Read(slot, index), data);
      ASSERT_EQ(KavroT_DeleteObject(slot, 0, index, 0), 0u);
      EXPECT_EQ(File(key, kA312)[8], 0);
    }
  }
}

TEST_F(TokenApiStore, AllocationOfBlocksEntriesAndKeyPairSlots) {
  // Blocks 1 and 3 of the public area are used, entry 46 was created last.
  RawDirectory dir = RawDirectory::Formatted();
  dir.Bitmap(0, 0x05).Hint(46).Mask(0x0002).Entry(46, 2, 1, 10).Entry(2, 2, 3, 10);
  const uint32_t slot = PlugStore("k", dir);

  // The lowest free blocks (2 and 4) and, after entry 46, the lowest free entry (1).
  uint32_t index = 0;
  const Bytes two = ObjectBytes(200);
  ASSERT_EQ(Create(slot, 2, two, &index), 0u);
  EXPECT_EQ(index, 1u);
  Bytes now = File("k", kA312);
  EXPECT_EQ(EntryOf(now, 1), (EntryBytes{2, 2, 200}));
  EXPECT_EQ(now[8], 0x0F);
  EXPECT_EQ(File("k", kA314)[128], 4);  // block 2 links to block 4
  EXPECT_EQ(Le16(now, 6), 1u);
  // Round robin from the hint: entry 3 next (2 is taken).
  ASSERT_EQ(Create(slot, 0, ObjectBytes(5), &index), 0u);
  EXPECT_EQ(index, 3u);
  EXPECT_EQ(EntryOf(File("k", kA312), 3).type, 2u);  // type 0 is stored as 2

  // A key-pair slot already taken: refused, nothing written.
  const Bytes beforeRefusal = File("k", kA312);
  EXPECT_EQ(Create(slot, 2, ObjectBytes(5), &index, 0x0002), KAVROT_E_NO_ROOM);
  EXPECT_EQ(File("k", kA312), beforeRefusal);
  ASSERT_EQ(Create(slot, 2, ObjectBytes(5), &index, 0x0004), 0u);
  EXPECT_EQ(Le16(File("k", kA312), 2), 0x0006u);

  // Update: the new bytes go into the lowest blocks free while the old chain still holds its
  // own (blocks 1 to 6 are used: 7 and 8), which are free once the entry names the new chain.
  const Bytes sameCount = ObjectBytes(254, 9);
  ASSERT_EQ(KavroT_UpdateObject(slot, 0, 1, const_cast<unsigned char*>(sameCount.data()), 254), 0u);
  now = File("k", kA312);
  EXPECT_EQ(EntryOf(now, 1), (EntryBytes{2, 7, 254}));
  EXPECT_EQ(now[8], 0xF5);
  EXPECT_EQ(Read(slot, 1), sameCount);
  const Bytes threeBlocks = ObjectBytes(300, 4);
  ASSERT_EQ(KavroT_UpdateObject(slot, 0, 1, const_cast<unsigned char*>(threeBlocks.data()), 300), 0u);
  now = File("k", kA312);
  // Blocks 2, 4 and 9 are the lowest free; 7 and 8 are given back.
  EXPECT_EQ(EntryOf(now, 1), (EntryBytes{2, 2, 300}));
  EXPECT_EQ(now[8], 0x3F);
  EXPECT_EQ(now[9], 0x01);
  const Bytes area = File("k", kA314);
  EXPECT_EQ(area[1 * 128], 4);
  EXPECT_EQ(area[3 * 128], 9);
  EXPECT_EQ(area[8 * 128], 0);
  EXPECT_EQ(Read(slot, 1), threeBlocks);

  // Deleting entry 0 with the key-pair flag clears only the given mask bits.
  ASSERT_EQ(KavroT_DeleteObject(slot, 0x10000, 0, 0x0004), 0u);
  now = File("k", kA312);
  EXPECT_EQ(Le16(now, 2), 0x0002u);
  EXPECT_EQ(EntryOf(now, 1).length, 300u);
  // Deleting a free entry succeeds and changes nothing.
  const Bytes beforeFree = File("k", kA312);
  EXPECT_EQ(KavroT_DeleteObject(slot, 0, 40, 0), 0u);
  EXPECT_EQ(File("k", kA312), beforeFree);

  uint32_t list[46];
  uint32_t count = 46;
  ASSERT_EQ(KavroT_GetObjectList(slot, 2, list, &count), 0u);
  EXPECT_EQ(std::vector<uint32_t>(list, list + count), (std::vector<uint32_t>{1, 2, 3, 4, 46}));
  count = 4;
  EXPECT_EQ(KavroT_GetObjectList(slot, 2, list, &count), KAVROT_E_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 5u);
}

TEST_F(TokenApiStore, NoRoomAndBadLengthsChangeNothing) {
  // Seven of the eight public bitmap bytes full, one block left in the ninth.
  RawDirectory dir = RawDirectory::Formatted();
  for (unsigned j = 0; j < 8; ++j) dir.Bitmap(j, 0xFF);
  dir.Bitmap(8, 0x7F).Entry(1, 2, 1, 100);
  const uint32_t slot = PlugStore("k", dir);
  const Bytes before = File("k", kA312);
  const Bytes beforeArea = File("k", kA314);
  uint32_t index = 0;
  EXPECT_EQ(Create(slot, 2, ObjectBytes(128), &index), KAVROT_E_NO_ROOM);
  Bytes big = ObjectBytes(65536);
  EXPECT_EQ(KavroT_CreateObject(slot, 2, &index, big.data(), 65536, 0), KAVROT_E_NO_ROOM);
  EXPECT_EQ(KavroT_CreateObject(slot, 2, &index, big.data(), 0, 0), KAVROT_E_NO_ROOM);
  // The new chain needs free blocks beside the old one: 100 bytes may become 127 (the one free
  // block), not 254 (two blocks).
  EXPECT_EQ(KavroT_UpdateObject(slot, 2, 1, big.data(), 0), KAVROT_E_NO_ROOM);
  EXPECT_EQ(KavroT_UpdateObject(slot, 2, 1, big.data(), 65536), KAVROT_E_NO_ROOM);
  EXPECT_EQ(KavroT_UpdateObject(slot, 2, 1, big.data(), 254), KAVROT_E_NO_ROOM);
  EXPECT_EQ(File("k", kA312), before);
  EXPECT_EQ(File("k", kA314), beforeArea);
  ASSERT_EQ(KavroT_UpdateObject(slot, 2, 1, big.data(), 127), 0u);
  const Bytes after = File("k", kA312);
  EXPECT_EQ(EntryOf(after, 1), (EntryBytes{2, 72, 127}));
  Bytes bitmap(9, 0xFF);
  bitmap[0] = 0xFE;  // block 1 given back
  EXPECT_EQ(Bytes(after.begin() + 8, after.begin() + 17), bitmap);
  EXPECT_EQ(Read(slot, 1), Bytes(big.begin(), big.begin() + 127));
  // Arguments refused before any connection.
  uint32_t len = 0;
  EXPECT_EQ(KavroT_ReadObject(slot, 2, 0, nullptr, &len), KAVROT_E_INVALID_ARGUMENT);
  EXPECT_EQ(KavroT_ReadObject(slot, 2, 47, nullptr, &len), KAVROT_E_INVALID_ARGUMENT);
  EXPECT_EQ(KavroT_ReadObject(slot, 2, 1, big.data(), nullptr), KAVROT_E_INVALID_ARGUMENT);
  EXPECT_EQ(KavroT_UpdateObject(slot, 2, 47, big.data(), 10), KAVROT_E_INVALID_ARGUMENT);
  EXPECT_EQ(KavroT_DeleteObject(slot, 0, 47, 0), KAVROT_E_INVALID_ARGUMENT);
  EXPECT_EQ(KavroT_CreateObject(slot, 0x102, &index, big.data(), 10, 0), KAVROT_E_INVALID_ARGUMENT);
  EXPECT_EQ(KavroT_GetObjectList(slot, 2, nullptr, nullptr), KAVROT_E_INVALID_ARGUMENT);
  // A type the mask does not ask for.
  EXPECT_EQ(KavroT_ReadObject(slot, 1, 1, nullptr, &len), KAVROT_E_DATA);
  EXPECT_EQ(KavroT_ReadObject(slot, 2, 2, nullptr, &len), KAVROT_E_DATA);  // free
}

TEST_F(TokenApiStore, ReadingEverythingAndShortRooms) {
  const uint32_t slot = PlugStore("k", RawDirectory::Formatted());
  const Bytes a = ObjectBytes(30, 1), b = ObjectBytes(300, 2), c = ObjectBytes(7, 3);
  uint32_t ia = 0, ib = 0, ic = 0;
  ASSERT_EQ(Create(slot, 2, a, &ia), 0u);
  ASSERT_EQ(Create(slot | KAVROT_SLOT_SKIP_PIN_CHECK, 1, b, &ib), 0u);
  ASSERT_EQ(Create(slot, 10, c, &ic), 0u);
  EXPECT_EQ(File("k", kA313)[0], 2);  // the private object's chain is in A313

  uint32_t len = 0;
  ASSERT_EQ(KavroT_ReadObjectEx(slot, 0, nullptr, &len), 0u);  // mask 0: public (2)
  EXPECT_EQ(len, 30u + 8 + 7 + 8);
  Bytes out(len + 4, 0x77);
  uint32_t room = len;
  ASSERT_EQ(KavroT_ReadObjectEx(slot, 2, out.data(), &room), 0u);
  EXPECT_EQ(room, len);
  // {u16 entry, u16 type, u32 length} and the object, one after the other.
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 8), (Bytes{1, 0, 2, 0, 30, 0, 0, 0}));
  EXPECT_EQ(Bytes(out.begin() + 8, out.begin() + 38), a);
  EXPECT_EQ(Bytes(out.begin() + 38, out.begin() + 46), (Bytes{3, 0, 10, 0, 7, 0, 0, 0}));
  EXPECT_EQ(Bytes(out.begin() + 46, out.begin() + 53), c);
  EXPECT_EQ(out[53], 0x77);

  // A room one byte short: the size needed, nothing written.
  std::fill(out.begin(), out.end(), 0x77);
  room = len - 1;
  EXPECT_EQ(KavroT_ReadObjectEx(slot, 2, out.data(), &room), KAVROT_E_BUFFER_TOO_SMALL);
  EXPECT_EQ(room, len);
  EXPECT_EQ(out, Bytes(len + 4, 0x77));
  room = 10;
  Bytes small(10, 0x77);
  EXPECT_EQ(KavroT_ReadObject(slot, 2, ia, small.data(), &room), KAVROT_E_BUFFER_TOO_SMALL);
  EXPECT_EQ(room, 30u);
  EXPECT_EQ(small, Bytes(10, 0x77));

  // Without a PIN held by this process, private objects stay out of reach: 1, nothing written.
  room = 1000;
  Bytes all(1000, 0x55);
  EXPECT_EQ(KavroT_ReadObjectEx(slot, 3, all.data(), &room), 1u);
  EXPECT_EQ(room, 1000u);
  EXPECT_EQ(all, Bytes(1000, 0x55));
  EXPECT_EQ(KavroT_ReadObject(slot, 1, ib, all.data(), &room), KAVROT_E_GENERAL);
  uint32_t index = 0;
  EXPECT_EQ(Create(slot, 1, b, &index), KAVROT_E_GENERAL);
  // With the skip bit the check is left to the caller.
  room = 1000;
  ASSERT_EQ(KavroT_ReadObjectEx(slot | KAVROT_SLOT_SKIP_PIN_CHECK, 1, all.data(), &room), 0u);
  EXPECT_EQ(room, 308u);
  EXPECT_EQ(Bytes(all.begin() + 8, all.begin() + 308), b);
  EXPECT_EQ(Read(slot, ib, 1), b);
}

// An object moved to the other area by an update gets a new chain there.
TEST_F(TokenApiStore, UpdateAcrossAreas) {
  const uint32_t slot = PlugStore("k", RawDirectory::Formatted());
  const Bytes data = ObjectBytes(100);
  uint32_t index = 0;
  ASSERT_EQ(Create(slot, 2, data, &index), 0u);
  Bytes moved = ObjectBytes(100, 5);
  ASSERT_EQ(KavroT_UpdateObject(slot, 1, index, moved.data(), 100), 0u);
  const Bytes dir = File("k", kA312);
  EXPECT_EQ(EntryOf(dir, index), (EntryBytes{1, 1, 100}));
  EXPECT_EQ(dir[8], 0x00);       // the public block is free again
  EXPECT_EQ(dir[8 + 9], 0x01);   // private block 1
  const Bytes area = File("k", kA313);
  EXPECT_EQ(area[0], 0);
  EXPECT_EQ(Bytes(area.begin() + 1, area.begin() + 101), moved);
  EXPECT_EQ(Read(slot, index, 1), moved);
}

// Damaged chains are refused without reading, writing or freeing outside the entry's area.
TEST_F(TokenApiStore, DamagedChains) {
  RawDirectory dir = RawDirectory::Formatted();
  dir.Bitmap(0, 0x07).Bitmap(9, 0x01)
      .Entry(1, 2, 1, 300)    // needs three blocks; block 1 links to 2, block 2 ends the chain
      .Entry(2, 2, 73, 10)    // the public area has 72 blocks
      .Entry(3, 1, 1, 200)    // private block 1 links to block 200 (the area has 184)
      .Entry(4, 2, 3, 5);     // one block, but block 3 links on
  const uint32_t slot = PlugPrepared("k", {}, [&](simkey::KeyState& k) {
    k.CreateFile(kA312, dir.bytes);
    SetAreas(k, 9 * 8 * 128, 23 * 8 * 128);
    Bytes pub = *k.FileData(kA314);
    pub[0] = 2;
    pub[128] = 0;
    pub[256] = 5;
    k.CreateFile(kA314, pub);
    Bytes priv = *k.FileData(kA313);
    priv[0] = 200;
    k.CreateFile(kA313, priv);
  });
  for (uint32_t n : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(n);
    uint32_t len = 1000;
    Bytes out(1000, 0x11);
    EXPECT_EQ(KavroT_ReadObject(slot | KAVROT_SLOT_SKIP_PIN_CHECK, 3, n, out.data(), &len),
              KAVROT_E_DATA);
    EXPECT_EQ(out, Bytes(1000, 0x11));
  }
  const Bytes before = File("k", kA312);
  Bytes data = ObjectBytes(10);
  EXPECT_EQ(KavroT_DeleteObject(slot, 0, 3, 0), KAVROT_E_DATA);
  EXPECT_EQ(KavroT_UpdateObject(slot, 0, 2, data.data(), 10), KAVROT_E_DATA);
  EXPECT_EQ(File("k", kA312), before);
  // Reading everything stops at the first damaged chain, keeping the items before it.
  uint32_t len = 4000;
  Bytes out(4000);
  EXPECT_EQ(KavroT_ReadObjectEx(slot, 2, out.data(), &len), KAVROT_E_DATA);
  EXPECT_EQ(len, 0u);
}

// A key that refuses a write in the middle of a create, an update or a delete: the call fails
// with the key's word and the store is as it was, the object whole with its old bytes.
TEST_F(TokenApiStore, RefusedWritesLeaveTheStoreAsItWas) {
  const uint32_t slot = PlugStore("k", RawDirectory::Formatted());
  const Bytes old = ObjectBytes(20);
  uint32_t index = 0;
  ASSERT_EQ(Create(slot, 2, old, &index), 0u);
  ASSERT_EQ(index, 1u);  // in block 1; new chains take blocks 2, 3, ...
  Bytes grown = ObjectBytes(300, 2), same = ObjectBytes(25, 3);
  uint32_t created = 0;
  const struct {
    const char* what;
    const char* refused;  // the command refused, by its first bytes
    std::function<uint32_t()> call;
  } rows[] = {
      {"create, its third block", "00D60100", [&] { return Create(slot, 2, grown, &created); }},
      {"update, the third block of the new chain", "00D60100",
       [&] { return KavroT_UpdateObject(slot, 0, index, grown.data(), 300); }},
      {"update, the directory", "00D6000030",
       [&] { return KavroT_UpdateObject(slot, 0, index, same.data(), 25); }},
      {"delete, the directory", "00D6000030", [&] { return KavroT_DeleteObject(slot, 0, index, 0); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const Bytes before = File("k", kA312);
    host.ArmFault("k", std::string("status match=") + row.refused + " sw=6581 count=*");
    EXPECT_EQ(row.call(), 0xE0E06581u);
    host.ClearFaults("k");
    EXPECT_EQ(File("k", kA312), before);
    EXPECT_EQ(Read(slot, index), old);
    uint32_t count = 0;
    ASSERT_EQ(KavroT_GetObjectList(slot, 2, nullptr, &count), 0u);
    EXPECT_EQ(count, 1u);
  }
}

// Reader: object args[1] of the key of slot args[0], read whole into a buffer of args[2] bytes;
// the bytes go to file args[3]. Its result is the read's.
RNB_BODY(ReadsObjectToFile) {
  const uint32_t slot = static_cast<uint32_t>(call.Int(0));
  uint32_t len = static_cast<uint32_t>(call.Int(2));
  Bytes out(len);
  const uint32_t rc = KavroT_ReadObject(slot | KAVROT_SLOT_SKIP_PIN_CHECK, 2,
                                        static_cast<uint32_t>(call.Int(1)), out.data(), &len);
  out.resize(rc == 0 ? len : 0);
  std::ofstream(call.Text(3), std::ios::binary).write(reinterpret_cast<const char*>(out.data()),
                                                      static_cast<std::streamsize>(out.size()));
  return rc;
}

// Deleter: object args[1] of the key of slot args[0] deleted. Its result is the deletion's.
RNB_BODY(DeletesObject) {
  return KavroT_DeleteObject(static_cast<uint32_t>(call.Int(0)), 0,
                             static_cast<uint32_t>(call.Int(1)), 0);
}

// A read of a three-block object whose process stops between its reads of the blocks (the key
// slow on the second), while this process, of the same user, changes the store: ZizeWatch sets
// the silent reader aside and serves the changes, or ends its connection once it stays silent
// too long (the token library then reads again over a new connection). Blocks of the object
// taken by another meanwhile never make a mix: the reader gets the entry's object whole as the
// store holds it when it reads again, or a failure. A deletion stopped so between the reads of
// its chain's links writes nothing from what it read before: the store keeps the changes whole
// (begun again from its reads, it finds in the entry no object its process knew there, and is
// refused). Where this process only lists the store meanwhile, writing nothing, the deletion
// read again over a new connection goes on: what it read before is what the key holds.
TEST_F(TokenApiStore, AReadStoppedBetweenItsBlocksAnswersOneObjectWholeOrFails) {
  constexpr std::size_t kLength = 300;  // blocks 1, 2 and 3 of 128 bytes
  const Bytes first = ObjectBytes(kLength, 5), second = ObjectBytes(kLength, 6),
              other = ObjectBytes(kLength, 7);
  // The object of entry 1 in blocks 1-3 of the public area, laid out before the key is plugged
  // in: none of its blocks is in ZizeWatch's cache, and every read of one reaches the key.
  const auto layOut = [&](simkey::KeyState& k) {
    k.CreateFile(kA312,
                 RawDirectory::Formatted().Entry(1, 2, 1, kLength).Bitmap(0, 0x07).Hint(1).bytes);
    SetAreas(k, 9 * 8 * 128, 23 * 8 * 128);
    Bytes area = *k.FileData(kA314);
    for (std::size_t b = 0, at = 0; at < kLength; ++b, at += 127) {
      area[b * 128] = static_cast<std::uint8_t>(at + 127 < kLength ? b + 2 : 0);
      std::copy(first.begin() + at, first.begin() + std::min(at + 127, kLength),
                area.begin() + b * 128 + 1);
    }
    k.CreateFile(kA314, area);
  };
  // The changes: entry 1's object deleted or rewritten (into blocks 4-6), then another object
  // created in entry 2, in the lowest free blocks: 1-3, the reader's.
  // Each body is stopped once the key took one of its reads, and the key is slow on its next:
  // the reader's of blocks 1 and 2, the deleter's of the directory and block 1's link (the read
  // of block 2's link then goes over a new connection).
  const char* const kReader[] = {"ReadsObjectToFile", "00B0000080", "00B0008080"};
  const char* const kDeleter[] = {"DeletesObject", "00B0000030", "00B0000001"};
  // Silent past ZizeWatch's bound of a connection set aside silent (30 s), others calling.
  constexpr int kEnded = 33000;
  const struct {
    const char* what;
    const char* const* body;  // the body, its read at block 1, its read at block 2
    int stoppedMs;  // how long the body stays stopped once the changes are made
    bool changes;   // this process changes the store meanwhile (else it only lists it)
    bool rewritten;
    uint32_t result;      // the body's
    const Bytes* object;  // the reader's bytes on success
  } rows[] = {
      {"deleted, its blocks taken by another object", kReader, 0, true, false, KAVROT_E_DATA,
       nullptr},
      {"rewritten, its old blocks taken by another object", kReader, 0, true, true, 0, &second},
      {"rewritten and its blocks taken, the reader's connection ended meanwhile", kReader, kEnded,
       true, true, 0, &second},
      {"a deletion's connection ended meanwhile", kDeleter, kEnded, true, true,
       KAVROT_E_KEY_SERVED_OTHERS, nullptr},
      {"a deletion's connection ended meanwhile, the store only listed", kDeleter, kEnded, false,
       false, 0, nullptr},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string key = "r" + std::to_string(++n);
    const uint32_t slot = PlugPrepared(key, {}, layOut);
    // Time enough, on a busy machine too, to stop the body before its next read.
    host.ArmFault(key, std::string("delay ms=4000 match=") + row.body[2]);
    const std::string file = ::testing::TempDir() + "/read-" + key;
    rnbtest::BodyProcess reader(row.body[0],
                                {std::to_string(slot), "1", std::to_string(kLength), file});
    reader.Ask();
    ASSERT_TRUE(rnbtest::WaitFor([&] { return Sent(key, row.body[1]) != 0; }, 30000))
        << "the read to stop at never came";
    ASSERT_GT(reader.pid(), 0);
    ASSERT_EQ(::kill(reader.pid(), SIGSTOP), 0);
    // Let go on every way out.
    const struct Resume {
      pid_t pid;
      ~Resume() { ::kill(pid, SIGCONT); }
    } resume{reader.pid()};
    Bytes copy = second;
    if (row.changes) {
      ASSERT_EQ(row.rewritten ? KavroT_UpdateObject(slot, 0, 1, copy.data(), kLength)
                              : KavroT_DeleteObject(slot, 0, 1, 0),
                0u);
      uint32_t index = 0;
      ASSERT_EQ(Create(slot, 2, other, &index), 0u);
      ASSERT_EQ(index, 2u);
    }
    // This process's listings meanwhile, back to back: ZizeWatch ends a silent connection only
    // while another one is there.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(row.stoppedMs);
    for (uint32_t count = 0; std::chrono::steady_clock::now() < until;)
      ASSERT_EQ(KavroT_GetObjectList(slot, 2, nullptr, &count), 0u);
    ::kill(reader.pid(), SIGCONT);
    EXPECT_EQ(reader.Answer(60000), row.result);
    std::ifstream in(file, std::ios::binary);
    const Bytes got{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (row.object != nullptr) {
      EXPECT_EQ(got, *row.object);
    }
    // The store as this process reads it: the rows' changes, whole, the blocks of both objects
    // (3 each) marked used; without them, the deletion's: no object, no block used.
    if (row.rewritten) {
      EXPECT_EQ(Read(slot, 1), second);
    }
    if (row.changes) {
      EXPECT_EQ(Read(slot, 2), other);
    } else {
      uint32_t count = 0;
      ASSERT_EQ(KavroT_GetObjectList(slot, 3, nullptr, &count), 0u);
      EXPECT_EQ(count, 0u);
    }
    EXPECT_EQ(File(key, kA312)[8], row.rewritten ? 0x3F : row.changes ? 0x07 : 0x00);
    Unplug(key, slot);
  }
}

constexpr int kEachCreates = 8;
// The bytes a writer's object holds after a rewrite (0: as created), of a length of its own.
Bytes WrittenBytes(unsigned writer, int object, int rewrite) {
  return ObjectBytes(40 + object + 37 * rewrite, writer * 100 + static_cast<unsigned>(object) +
                                                     1000 * static_cast<unsigned>(rewrite));
}

// Writer args[1] on the key of slot args[0]: creates its kEachCreates objects, then rewrites each
// of them in turn args[2] times (WrittenBytes). Its result is 0 when every call succeeded.
RNB_BODY(CreatesObjects) {
  const uint32_t slot = static_cast<uint32_t>(call.Int(0));
  const unsigned p = static_cast<unsigned>(call.Int(1));
  const int rewrites = static_cast<int>(call.Int(2));
  bool ok = true;
  uint32_t index[kEachCreates] = {};
  for (int i = 0; i < kEachCreates; ++i) {
    Bytes data = WrittenBytes(p, i, 0);
    const uint32_t rc = KavroT_CreateObject(slot, 2, &index[i], data.data(),
                                            static_cast<uint32_t>(data.size()), 0);
    if (rc != 0) std::fprintf(stderr, "writer %u: create %d: %08X\n", p, i, rc);
    ok = ok && rc == 0;
  }
  for (int r = 1; ok && r <= rewrites; ++r) {
    for (int i = 0; ok && i < kEachCreates; ++i) {
      Bytes data = WrittenBytes(p, i, r);
      const uint32_t rc =
          KavroT_UpdateObject(slot, 0, index[i], data.data(), static_cast<uint32_t>(data.size()));
      if (rc != 0) std::fprintf(stderr, "writer %u: rewrite %d of %d: %08X\n", p, r, i, rc);
      ok = rc == 0;
    }
  }
  return rnbtest::Pass(ok);
}

// Two programs of one ordinary user writing the key's store at once, each its own objects, lose
// no entry and complete every call: creating on a key that answers at once and on one that takes
// 30 ms a command; creating and rewriting at 30 ms a command. A program's turn may end between its
// reads and its writes, ZizeWatch then serving the other, whose writes make what the first read
// old: its write is refused before it reaches the key, and its store operation begun again from
// its reads.
TEST_F(TokenApiStore, ConcurrentCreatorsLoseNothing) {
  constexpr uid_t kWriters = 65534;
  const struct {
    const char* what;
    int delayMs;   // the key's time on each command
    int rewrites;  // of each object, by each writer
  } rows[] = {
      {"creators, the key answering at once", 0, 0},
      {"creators, 30 ms a command", 30, 0},
      {"creators and rewriters, 30 ms a command", 30, 3},
  };
  rnbtest::RowsOfOtherUsers users;
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    if (!users.Runs(row.what, true)) continue;
    const std::string key = "w" + std::to_string(++n);
    const uint32_t slot = PlugStore(key, RawDirectory::Formatted());
    if (row.delayMs != 0)
      host.ArmFault(key, "delay ms=" + std::to_string(row.delayMs) + " count=*");
    rnbtest::BodyOptions options;
    options.user = kWriters;
    std::vector<std::unique_ptr<rnbtest::BodyProcess>> writers;
    for (int p = 0; p < 2; ++p) {
      writers.push_back(std::make_unique<rnbtest::BodyProcess>(
          "CreatesObjects",
          std::vector<std::string>{std::to_string(slot), std::to_string(p),
                                   std::to_string(row.rewrites)},
          options));
    }
    for (auto& writer : writers) writer->Ask();
    for (auto& writer : writers) EXPECT_EQ(writer->Answer(), 0u);
    host.ClearFaults(key);
    uint32_t list[46];
    uint32_t count = 46;
    ASSERT_EQ(KavroT_GetObjectList(slot, 2, list, &count), 0u);
    EXPECT_EQ(count, 2u * kEachCreates);
    std::vector<Bytes> seen;
    for (uint32_t i = 0; i < count; ++i) seen.push_back(Read(slot, list[i]));
    for (unsigned p = 0; p < 2; ++p)
      for (int i = 0; i < kEachCreates; ++i)
        EXPECT_NE(std::find(seen.begin(), seen.end(), WrittenBytes(p, i, row.rewrites)),
                  seen.end());
    Unplug(key, slot);
  }
  users.ReportLeftOut(std::size(rows));
}

}  // namespace
