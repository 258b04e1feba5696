// Slots, token information, the mechanism table and contexts through the exports of
// libW5Token_RNB, against the installed ZizeWatch with simulated keys.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "ObjectFixture.h"
#include "P11Token.h"
#include "TokenApiDaemon.h"

namespace {

using rnbtest::TraceFile;

class ObjectApiSlots : public rnbtest::TokenApiDaemonTest {};

TEST_F(ObjectApiSlots, SlotListCountsAndRoom) {
  // Starting at 7 means a call that left the count alone would fail the check for zero keys.
  std::uint64_t count = 7;
  ASSERT_EQ(P11_TOKEN_GetSlotList(1, nullptr, &count), 0u);
  EXPECT_EQ(count, 0u) << "no key";

  const std::uint32_t a = Plug("a");
  const std::uint32_t b = Plug("b");
  count = 0;
  ASSERT_EQ(P11_TOKEN_GetSlotList(0, nullptr, &count), 0u);
  EXPECT_EQ(count, 2u);
  // The 0xAA sentinels show which entries a call wrote.
  std::uint64_t list[3] = {0xAA, 0xAA, 0xAA};
  // With room for one entry but two slots, the call returns BUFFER_TOO_SMALL, sets the count to
  // the 2 it needs and writes nothing.
  count = 1;
  EXPECT_EQ(P11_TOKEN_GetSlotList(1, list, &count), P11T_E_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(list[0], 0xAAu) << "a short list is not written";
  // With room for three, only two entries are written, so list[2] keeps its sentinel.
  count = 3;
  ASSERT_EQ(P11_TOKEN_GetSlotList(1, list, &count), 0u);
  ASSERT_EQ(count, 2u);
  // The two entries are compared as a set because the test does not fix their order.
  EXPECT_EQ(std::set<std::uint64_t>(list, list + 2), (std::set<std::uint64_t>{a, b}));
  EXPECT_EQ(list[2], 0xAAu);
  EXPECT_NE(TraceFile().find("<Function P11_TOKEN_GetSlotList Leave> OK"), std::string::npos);
  EXPECT_NE(TraceFile().find("P11_TOKEN_GetSlotList Error=E0110055"), std::string::npos);

  // Without the daemon the listing's code comes back and the count stays.
  daemon.Stop();
  // A count of 5 before the call without the daemon shows that the failure leaves it unchanged.
  count = 5;
  EXPECT_EQ(P11_TOKEN_GetSlotList(1, nullptr, &count), KAVROT_E_NO_CONNECTION);
  EXPECT_EQ(count, 5u);
  // A null count pointer gives INVALID_ARGUMENT, not the connection error, even with the daemon
  // stopped.
  EXPECT_EQ(P11_TOKEN_GetSlotList(1, nullptr, nullptr), KAVROT_E_INVALID_ARGUMENT);
}

TEST_F(ObjectApiSlots, SlotInfoTextsAndFlags) {
  const std::uint32_t slot = Plug("k");
  CK_SLOT_INFO info;
  // Fields the call does not write keep 0xEE, as the hardware version check shows.
  std::memset(&info, 0xEE, sizeof(info));
  ASSERT_EQ(P11_TOKEN_GetSlotInfo(slot, &info), 0u);
  EXPECT_EQ(info.flags, 7u);
  // The rest of each array is zeros, so the texts must be padded with zero bytes.
  unsigned char description[64] = "Kavro";
  unsigned char maker[32] = "Quorvant Corporation";
  EXPECT_EQ(std::memcmp(info.slotDescription, description, 64), 0);
  EXPECT_EQ(std::memcmp(info.manufacturerID, maker, 32), 0);
  EXPECT_EQ(info.hardwareVersion.major, 0xEE) << "the versions are the caller's";

  std::memset(&info, 0, sizeof(info));
  // For an unknown slot the call still fills flags 6 and the same description, yet returns
  // NO_CONNECTION while its trace line shows Error=00000000.
  EXPECT_EQ(P11_TOKEN_GetSlotInfo(slot + 4, &info), KAVROT_E_NO_CONNECTION);
  EXPECT_EQ(info.flags, 6u);
  EXPECT_EQ(std::memcmp(info.slotDescription, description, 64), 0);
  EXPECT_NE(TraceFile().find("P11_TOKEN_GetSlotInfo Error=00000000"), std::string::npos);
}

// The PIN-count flags of both PINs from the tries the key reports.
TEST_F(ObjectApiSlots, TokenInfoPinFlags) {
  // In each row, max and left are the tries written into the key for one PIN; the SO flags are the
  // user flags shifted four bits left, e.g. one-left gives 0x30000 for the user PIN and 0x300000
  // for the SO PIN.
  const struct {
    const char* name;
    const char* max;
    const char* left;
    std::uint32_t user, so;  // PIN-count flags
  } rows[] = {
      {"one-left", "6", "1", 0x30000, 0x300000},
      {"none-left", "6", "0", 0x50000, 0x500000},
      {"all-left", "6", "6", 0, 0},
  };
  for (const auto& row : rows) {
    for (bool user : {true, false}) {
      const std::string name = std::string(row.name) + (user ? "-user" : "-so");
      const std::string pin = user ? "user_pin" : "so_pin";
      // Each case plugs a key under its own name and unplugs it afterwards, so one row's tries do
      // not carry into the next.
      const std::uint32_t slot =
          Plug(name, {{pin + ".max", row.max}, {pin + ".left", row.left}});
      CK_TOKEN_INFO32 info{};
      _S_DEV_CONFIG scratch{};
      ASSERT_EQ(P11_TOKEN_GetTokenInfo(slot, &info, &scratch), 0u) << name;
      // Bits 0x40C are expected whatever the tries are.
      EXPECT_EQ(info.flags & 0x40Cu, 0x40Cu) << name;
      EXPECT_EQ(info.flags & 0x770000u, user ? row.user : row.so) << name;
      // The call fills both blocks, and the serial number in each must match.
      EXPECT_EQ(std::memcmp(info.serialNumber, scratch.token.tokenInfo.serialNumber, 16), 0);
      Unplug(name, slot);
    }
  }
  // A null block still reads the record; a failed read leaves the block alone.
  const std::uint32_t slot = Plug("plain");
  _S_DEV_CONFIG scratch{};
  // With a null info block the config block is still filled.
  ASSERT_EQ(P11_TOKEN_GetTokenInfo(slot, nullptr, &scratch), 0u);
  EXPECT_NE(scratch.devInfo.szSerial[0], 0);
  CK_TOKEN_INFO32 info{};
  // A failed read on an unknown slot leaves info at zero.
  EXPECT_EQ(P11_TOKEN_GetTokenInfo(slot + 3, &info, &scratch), KAVROT_E_NO_CONNECTION);
  EXPECT_EQ(info.flags, 0u);
  EXPECT_EQ(P11_TOKEN_GetTokenInfo(slot, &info, nullptr), KAVROT_E_INVALID_ARGUMENT);
}

TEST_F(ObjectApiSlots, MechanismTable) {
  std::uint64_t count = 0;
  // The count for slot 0, where no key is plugged, is the same 33 that slot 9 gets below.
  ASSERT_EQ(P11_TOKEN_GetMechanismList(0, nullptr, &count), 0u);
  EXPECT_EQ(count, 33u);
  std::uint64_t types[40] = {};
  // Room for 32 of 33 gives NO_ROOM, leaves the count at 32 (unlike GetSlotList, which reports the
  // size it needs) and writes nothing.
  count = 32;
  EXPECT_EQ(P11_TOKEN_GetMechanismList(0, types, &count), P11T_E_NO_ROOM);
  EXPECT_EQ(count, 32u);
  EXPECT_EQ(types[0], 0u);
  count = 40;
  ASSERT_EQ(P11_TOKEN_GetMechanismList(9, types, &count), 0u);
  EXPECT_EQ(count, 33u);
  const std::uint64_t first[] = {0x1040, 0x1041, 0x0, 0x1, 0x5};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(types[i], first[i]);
  EXPECT_EQ(types[9], CKM_KAVRO_SIGN);
  EXPECT_EQ(types[32], CKM_SHA512);

  const struct {
    std::uint64_t type;
    CK_MECHANISM_INFO info;
  } rows[] = {
      {CKM_KAVRO_KEY32_CBC, {16, 16, 0x300}},
      {CKM_DES3_KEY_GEN, {192, 192, 0x8000}},
      {CKM_RSA_PKCS, {1024, 2048, 0x2B00}},
      {CKM_SHA256, {0, 0, 0x400}},
      {0x3, {7, 8, 9}},  // not in the table: untouched
  };
  for (const auto& row : rows) {
    // Starting from {7, 8, 9} shows that the unlisted type 0x3 returns 0 yet leaves the structure
    // untouched.
    CK_MECHANISM_INFO info = {7, 8, 9};
    EXPECT_EQ(P11_TOKEN_GetMechanismInfo(0, row.type, &info), 0u);
    EXPECT_EQ(info.ulMinKeySize, row.info.ulMinKeySize) << row.type;
    EXPECT_EQ(info.ulMaxKeySize, row.info.ulMaxKeySize) << row.type;
    EXPECT_EQ(info.flags, row.info.flags) << row.type;
  }
}

// The process's event cursor starts at the ring's end: only later events reach a waiter.
TEST_F(ObjectApiSlots, ContextsTraceTheirResults) {
  // Init and Final each return 0 and write a trace line; once the daemon stops, Init returns
  // NO_CONNECTION.
  ASSERT_EQ(P11_TOKEN_ContextInit(), 0u);
  EXPECT_EQ(P11_TOKEN_ContextFinal(), 0u);
  const std::string trace = TraceFile();
  EXPECT_NE(trace.find("P11_TOKEN_ContextInit Error=00000000"), std::string::npos);
  EXPECT_NE(trace.find("P11_TOKEN_ContextFinal Error=00000000"), std::string::npos);
  daemon.Stop();
  EXPECT_EQ(P11_TOKEN_ContextInit(), KAVROT_E_NO_CONNECTION);
}

}  // namespace
