// Confirmation on the key's button: the result mapping and the end command the key sees, the
// requests as the scripted PIN pad daemon receives them, the poll callbacks, the font mode, and
// the in-process paths through the stub PIN pad library. The key is a simulated key behind the
// fake daemon; the PIN pad is the scripted daemon (and the stub library on the loader path).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "FakeDaemon.h"
#include "KavroPaths.h"
#include "PinpadProtocol.h"
#include "PinpadStubBinding.h"
#include "ScriptedPinpadDaemon.h"
#include "devcmd/KeyConfirm.h"
#include "devcmd/SlotAutoConnectAndLock.h"
#include "simkey/key.h"

namespace {

using pinpadsim::Record;
using pinpadsim::ScriptedPinpadDaemon;
using pinpadsim::Step;
using rnbtest::Bytes;
using simkey::Key;

// Slot the fake daemon serves the simulated key on; every request the PIN pad daemon records is
// expected to carry it as a little-endian word at offset 33.
constexpr unsigned int kSlot = 3;
// The end command the mapping tests look for in the key's log; it is also sent straight to the key
// after each run so no confirmation is left pending for the next one.
const Bytes kEnd = {0xFD, 0x09, 0x1B, 0x00, 0x00};
const Bytes kPoll = {0xFD, 0x00, 0x00, 0x00, 0x00};

// Reads four bytes at at, low byte first: 0A 00 00 00 gives 10. The top byte is cast before the
// shift by 24 so a value of 0x80 or more is not shifted within a plain int. at + 4 must not pass
// the end of b, since operator[] does no check.
std::uint32_t Le32(const Bytes& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// Writes v low byte first, so 512 becomes 00 02 00 00; like Le32 it needs four bytes from at
// inside b.
void PutLe32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Whole file as raw bytes; a file that cannot be opened reads as empty, which the sign test guards
// against by asserting a nonzero size that matches GetFontLibLength.
Bytes FileBytes(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

using Stub = pinpadsim::StubLibrary;

// Each test gets a fresh simulated key served on kSlot, a CKavroSocketIns and a
// CSlotAutoConnectAndLock built over it, and a zeroed device record.
class Confirm : public ::testing::Test {
 protected:
  // The key is made before Serve because the handler refers to *key, and call is built only once
  // the slot is being served.
  void SetUp() override {
    ASSERT_TRUE(pinpadsim::InstallCountingStartScript());
    key = std::make_unique<Key>(rnbtest::KeyDir());
    daemon.Serve(kSlot, rnbtest::KeyHandler(*key));
    call = std::make_unique<CSlotAutoConnectAndLock>(ins, kSlot);
    // Zeroing gives every test bFontMode 0, zero token flags and a zero data code unless it sets
    // them.
    std::memset(&config, 0, sizeof(config));
  }
  // call is released explicitly while ins, key and daemon are all still alive.
  void TearDown() override { call.reset(); }

  // Whether the key saw a command, and the commands it saw in order (as hex).
  std::vector<Bytes> KeyCommands() const {
    std::vector<Bytes> out;
    for (const auto& e : key->Log()) out.push_back(e.command);
    return out;
  }
  // Compares whole commands, so one with extra or missing bytes does not count as seen.
  bool KeySaw(const Bytes& command) const {
    for (const auto& c : KeyCommands())
      if (c == command) return true;
    return false;
  }
  // The socket id of ins, passed as the device handle to the confirmation functions and the poll
  // callbacks.
  unsigned int fd() const { return static_cast<unsigned int>(ins.GetSocketID()); }

  // Declared first, so it is destroyed after the key, ins and call that talk through it.
  rnbtest::FakeDaemon daemon;
  std::unique_ptr<Key> key;
  CKavroSocketIns ins;
  std::unique_ptr<CSlotAutoConnectAndLock> call;
  // The confirmation functions write bFontMode back into this record, as the font reset case
  // shows.
  _S_DEV_CONFIG config;
};

// ---- result mapping ----------------------------------------------------------------------------

struct MappingRow {
  std::uint32_t pinpad;    // what the PIN pad answers
  std::uint32_t returned;  // what the confirmation returns
  bool ended;              // FD 09 1B 00 00 reached the key
};

// Each row is run through both the plain and the sign confirmation. For example, a PIN pad answer
// of 0xE011F001 returns 0xFFFFFF9C with the end command sent, while 0xA0120008 returns 0x8010002E
// and leaves the key waiting.
const MappingRow kMapping[] = {
    {0x00000000, 0x00000000, false}, {0xA0120008, 0x8010002E, false},
    {0xE011F001, 0xFFFFFF9C, true},  {0xE011F002, 0xE011000F, true},
    {0xA0126A80, 0xE0E06A80, true},  {0x8010002E, 0x8010002E, true},
    {0xE011F004, 0xE011FFFF, true},  {0x00000002, 0xE011FFFF, true},
    {0xA0112002, 0xE011FFFF, true},
};

TEST_F(Confirm, ResultMappingAndTheEndCommandTheKeySees) {
  for (const MappingRow& row : kMapping) {
    for (const bool sign : {false, true}) {
      SCOPED_TRACE(::testing::Message() << std::hex << row.pinpad << (sign ? " sign" : " plain"));
      // Clearing the log limits KeySaw to this run; Confirm leaves a confirmation pending on the
      // key.
      key->ClearLog();
      key->Confirm("op=4");
      config.bFontMode = 0x30;  // capability 3, font mode 0
      // A new scripted daemon per run answers its one request with the row's code.
      ScriptedPinpadDaemon pinpad({Step::Code(row.pinpad)});
      ASSERT_TRUE(pinpad.Start());
      const unsigned int result =
          sign ? X_ButtonSign_ForFont(&ins, kSlot, fd(), &config, 8, 0)
               : _PressKeyConfirm(kSlot, fd(), &config, PAD_CONFIRM_OP_VERIFYPIN, 6);
      EXPECT_EQ(row.returned, result);
      EXPECT_EQ(row.ended, KeySaw(kEnd));
      EXPECT_EQ(!row.ended, key->Display().pending) << "the key still waits for its button";
      // A failed glyph transfer leaves the key in font mode 1 after the end command.
      const bool fontReset = sign && row.pinpad == PINPAD_POLL_DISPLAY_FAILED;
      EXPECT_EQ(fontReset, KeySaw({0xFC, 0xE1, 0x04, 0x01, 0x00}));
      // Only the low nibble changes: 0x30 becomes 0x31 while the capability nibble stays 3.
      EXPECT_EQ(fontReset ? 0x31 : 0x30, config.bFontMode);
      if (fontReset) {
        // The end command is second to last, so the font mode command follows it.
        EXPECT_EQ(kEnd, KeyCommands().at(KeyCommands().size() - 2));
      }
      key->Execute(kEnd);  // nothing pending for the next row
      // Whatever the code, the daemon must have recorded the request and received the key
      // connection's descriptor with it.
      ASSERT_TRUE(pinpad.WaitForRecords(1));
      EXPECT_TRUE(pinpad.Records()[0].descriptorReceived);
    }
  }
  // One start script run per confirmation: two per row, eighteen for nine rows.
  EXPECT_TRUE(pinpadsim::WaitForStartScriptRuns(2 * (sizeof(kMapping) / sizeof(kMapping[0]))));
}

// ---- requests ----------------------------------------------------------------------------------

// The 243-byte request with every byte zero but those given.
Bytes Expected(std::uint32_t padType, const std::vector<std::pair<std::size_t, std::uint32_t>>& words,
               const std::vector<std::pair<std::size_t, std::uint8_t>>& bytes) {
  // Words are written first and single bytes after, so a byte may overwrite part of a word.
  Bytes r(PINPAD_REQUEST_SIZE, 0);
  for (const auto& [at, v] : words) PutLe32(r, at, v);
  for (const auto& [at, v] : bytes) r[at] = v;
  // Set last, these three fields overwrite anything the caller put at offsets 234 to 242.
  PutLe32(r, 234, padType);
  PutLe32(r, 238, PINPAD_FUNC_BUTTON);
  r[242] = 1;  // a key connection follows
  return r;
}

TEST_F(Confirm, PlainConfirmationRequests) {
  struct Row {
    std::uint32_t operation;
    std::uint32_t tokenFlags;
    unsigned int tries;
    std::uint8_t option;  // byte 28
    std::uint8_t mustChange;  // byte 170
  } rows[] = {
      {4, 0, 3, 1, 0}, {5, 0x80000, 6, 0, 1}, {10, 0x7FFFF, 6, 0, 0}, {11, 0, 6, 0, 0},
      {12, 0xFFFFFFFF, 6, 0, 1}, {13, 0, 6, 1, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.operation);
    // In these rows byte 170 is 1 exactly when the flags contain bit 0x80000 (0x80000 and
    // 0xFFFFFFFF, but not 0x7FFFF), and byte 28 is 1 only for operations 4 and 13.
    config.token.tokenInfo.flags = row.tokenFlags;
    ScriptedPinpadDaemon pinpad({Step::Code(0)});
    ASSERT_TRUE(pinpad.Start());
    EXPECT_EQ(0u, _PressKeyConfirm(kSlot, fd(), &config, row.operation, row.tries));
    ASSERT_TRUE(pinpad.WaitForRecords(1));
    const Record r = pinpad.Records()[0];
    // Every plain request carries 512 at 16, 50 at 20, the operation at 24, the slot at 33 and the
    // tries count in byte 171; tries 3 gives byte 171 = 3.
    EXPECT_EQ(Expected(PAD_USE_TYPE_CONFIRM,
                       {{16, 512}, {20, 50}, {24, row.operation}, {33, kSlot}},
                       {{28, row.option}, {170, row.mustChange},
                        {171, static_cast<std::uint8_t>(row.tries)}}),
              r.request);
    EXPECT_TRUE(r.descriptorReceived);
    // A plain confirmation sends no blocks after its request.
    EXPECT_FALSE(r.blocksRead);
  }
  // A null record is refused without a request; the start count of six then matches the six rows
  // alone.
  EXPECT_EQ(0xE0110001u, _PressKeyConfirm(kSlot, fd(), nullptr, 4, 6));
  EXPECT_TRUE(pinpadsim::WaitForStartScriptRuns(6));
}

TEST_F(Confirm, SignConfirmationRequests) {
  // The key answered the signing command 9001 with its display text.
  const Bytes text = simkey::FromHex("0800" "D6D00000" "0041FFFF");
  // ins keeps this 9001 reply, and a sign confirmation that needs glyphs later sends it as its
  // insRecv block.
  key->ArmFault("status match=FD0000DA00 sw=9001 data=" + simkey::Hex(text));
  ASSERT_EQ(0x9001, ins.Execute(simkey::FromHex("FD0000DA00").data(), 5));

  struct Row {
    std::uint8_t fontMode;   // record byte 576
    std::uint16_t dataCode;  // record field 342
    std::uint8_t codeForm;   // byte 229
    unsigned int groups;
    std::uint8_t fontFlag;   // byte 228
  } rows[] = {
      {0x00, 0, 0, 8, 0}, {0x20, 1, 1, 12, 7}, {0x31, 2, 0, 8, 0}, {0x01, 1, 1, 40, 0},
  };
  // The font file on disk must match the length the library reports as loaded.
  const Bytes font = FileBytes(KavroPaths::kFontFile);
  ASSERT_EQ(CKavroSocketIns::GetFontLibLength(), font.size());
  ASSERT_GT(font.size(), 0u);
  for (const Row& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.fontMode));
    config.bFontMode = row.fontMode;
    config.token.wDataCode = row.dataCode;
    ScriptedPinpadDaemon pinpad({Step::Code(0)});
    ASSERT_TRUE(pinpad.Start());
    EXPECT_EQ(0u, X_ButtonSign_ForFont(&ins, kSlot, fd(), &config, row.groups, row.fontFlag));
    ASSERT_TRUE(pinpad.WaitForRecords(1));
    const Record r = pinpad.Records()[0];
    // Glyphs go along only when bit 0 of the font mode is set: rows 0x31 and 0x01, not 0x00 or
    // 0x20.
    const bool glyphs = row.fontMode & 0x01;
    // With glyphs, offset 212 holds 10 and offset 224 the font size; byte 229 is 1 in these rows
    // exactly when the data code is 1.
    Bytes expected = Expected(PAD_USE_TYPE_SIGNCONFIRM,
                              {{24, 204}, {33, kSlot}, {212, glyphs ? 10u : 0u},
                               {224, glyphs ? static_cast<std::uint32_t>(font.size()) : 0u},
                               {230, row.groups}},
                              {{228, row.fontFlag}, {229, row.codeForm}});
    // The block pointers are the client's addresses: set only when the blocks go along.
    for (std::size_t at : {204u, 216u}) {
      // The two eight-byte pointer fields must be nonzero exactly when glyphs go along; their
      // values are client addresses, so they are copied into the expected request rather than
      // predicted.
      const bool set = std::any_of(r.request.begin() + at, r.request.begin() + at + 8,
                                   [](std::uint8_t b) { return b != 0; });
      EXPECT_EQ(glyphs, set) << at;
      std::copy(r.request.begin() + at, r.request.begin() + at + 8, expected.begin() + at);
    }
    EXPECT_EQ(expected, r.request);
    // The blocks are read even when empty, and then insRecv and the font map are zero-length.
    ASSERT_TRUE(r.blocksRead);
    EXPECT_EQ(glyphs ? text : Bytes{}, r.insRecv);
    EXPECT_EQ(glyphs ? font.size() : 0u, r.fontMap.size());
    if (glyphs) {
      EXPECT_TRUE(r.fontMap == font) << "the font block is the loaded FontLib.map";
    }
  }

  // A text longer than the PIN pad takes: refused before any request.
  key->ArmFault("status match=FD0000DA00 sw=9001 data=" + simkey::Hex(Bytes(2049, 0x41)));
  // A 2,049-byte reply is now held by ins and becomes the text.
  ASSERT_EQ(0x9001, ins.Execute(simkey::FromHex("FD0000DA00").data(), 5));
  // Font mode 1 needs host glyphs, so the long text is refused with 0xE011FFFF before any request.
  config.bFontMode = 0x01;
  ScriptedPinpadDaemon pinpad({Step::Code(0)});
  ASSERT_TRUE(pinpad.Start());
  EXPECT_EQ(0xE011FFFFu, X_ButtonSign_ForFont(&ins, kSlot, fd(), &config, 8, 0));
  EXPECT_EQ(0xE0110001u, X_ButtonSign_ForFont(nullptr, kSlot, fd(), &config, 8, 0));
  EXPECT_EQ(0xE0110001u, X_ButtonSign_ForFont(&ins, kSlot, fd(), nullptr, 8, 0));
  // Four start script runs equal the four rows, so none of the three refusals started the PIN pad.
  EXPECT_TRUE(pinpadsim::WaitForStartScriptRuns(4));
  ::usleep(300 * 1000);
  // The last daemon never saw a connection during the pause before this check.
  EXPECT_EQ(0u, pinpad.Connections());
  EXPECT_EQ(4u, pinpadsim::StartScriptRuns());
}

TEST_F(Confirm, UnusedSignConfirmationRequest) {
  ScriptedPinpadDaemon pinpad({Step::Code(0xE011F002)});
  ASSERT_TRUE(pinpad.Start());
  key->Confirm("op=204");
  // The mapping matches kMapping: 0xE011F002 returns 0xE011000F and the end command reaches the
  // key.
  EXPECT_EQ(0xE011000Fu, X_ButtonSign_VKMQ(kSlot, fd()));
  EXPECT_TRUE(KeySaw(kEnd));
  ASSERT_TRUE(pinpad.WaitForRecords(1));
  const Record r = pinpad.Records()[0];
  // The request fields match a plain one but with the sign pad type, and no font or text fields
  // are set.
  EXPECT_EQ(Expected(PAD_USE_TYPE_SIGNCONFIRM, {{16, 512}, {20, 50}, {24, 204}, {33, kSlot}}, {}),
            r.request);
  EXPECT_TRUE(r.blocksRead);
  // The blocks are read but both arrive with zero-length headers.
  EXPECT_EQ(0u, r.insRecvHeader + r.fontMapHeader);
  EXPECT_TRUE(pinpadsim::WaitForStartScriptRuns(1));
}

// Without FontLib.map the library loads no font: a key that takes host glyphs cannot be
// confirmed, and nothing is asked of the PIN pad. Run in a process of its own started after
// the font file was taken away.
TEST(ConfirmWithoutFontFile, RefusedBeforeAnyRequest) {
  // Without the marker variable this run is the parent: it removes the font, runs this test again
  // in a new process with the marker set, and passes only if that run does.
  if (::getenv("CONFIRM_TEST_NO_FONT") == nullptr) {
    // A font file already missing is as good as one removed.
    ASSERT_TRUE(::unlink(KavroPaths::kFontFile) == 0 || errno == ENOENT);
    // Everything the new process needs is made before the fork: the child only execs.
    std::vector<std::string> environment = {"CONFIRM_TEST_NO_FONT=1"};
    // The marker comes first and the current environment follows, so the child inherits everything
    // else.
    for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
    std::vector<char*> envp;
    // envp points into the strings of environment, which stay alive until execve has used them.
    for (std::string& e : environment) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    // The filter makes the child run only this test, and /proc/self/exe runs the same binary.
    char* const argv[] = {const_cast<char*>("confirm_test"),
                          const_cast<char*>("--gtest_filter=ConfirmWithoutFontFile.*"), nullptr};
    const pid_t child = ::fork();
    if (child == 0) {
      ::execve("/proc/self/exe", argv, envp.data());
      ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    // Any abnormal end or nonzero exit of the child fails the parent.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return;
  }
  // Zero length shows the library started with no font.
  ASSERT_EQ(0u, CKavroSocketIns::GetFontLibLength());
  ASSERT_TRUE(pinpadsim::InstallCountingStartScript());
  ScriptedPinpadDaemon pinpad({Step::Code(0)});
  ASSERT_TRUE(pinpad.Start());
  _S_DEV_CONFIG config{};
  config.bFontMode = 0x01;
  CKavroSocketIns ins;  // never used
  // Font mode 1 needs glyphs from the missing font, so the call is refused; the device handle is
  // -1 because nothing reaches the key.
  EXPECT_EQ(0xE011FFFFu, X_ButtonSign_ForFont(&ins, kSlot, static_cast<unsigned int>(-1), &config, 8, 0));
  config.bFontMode = 0x30;  // the key draws from its own font: the request goes out
  // With capability 3 and mode 0 no font is needed, and the one request goes out.
  EXPECT_EQ(0u, X_ButtonSign_ForFont(&ins, kSlot, static_cast<unsigned int>(-1), &config, 8, 0));
  ASSERT_TRUE(pinpad.WaitForRecords(1));
  ASSERT_TRUE(pinpadsim::WaitForStartScriptRuns(1));
  ::usleep(300 * 1000);  // time for a second start or connection, which must not come
  // The refused call made no connection and started no script.
  EXPECT_EQ(1u, pinpad.Connections());
  EXPECT_EQ(1u, pinpadsim::StartScriptRuns());
}

// ---- poll callbacks ----------------------------------------------------------------------------

using Callback = unsigned int (*)(unsigned int, unsigned char*, unsigned int);

// The event byte is the first byte of a 128-byte block; an empty row passes a null block of length
// 0. For example, X_CoordinateButs with event 1 sends the poll and returns 0xA0112002, while event
// 7 sends nothing.
TEST_F(Confirm, PollCallbacksByEvent) {
  struct Row {
    const char* name;
    Callback callback;
    std::vector<std::uint8_t> event;  // empty: no event block
    const char* sent;                 // the command the key saw ("" none)
    std::uint32_t result;
  } rows[] = {
      {"buts", X_CoordinateButs, {1}, "FD00000000", 0xA0112002},
      {"buts", X_CoordinateButs, {7}, "", 0xA0112002},
      {"buts", X_CoordinateButs, {}, "", 0xE011FFFF},
      {"w45", X_ButtonCoordinate_W4_5_Series, {1}, "FD00000000", 0xA0112002},
      {"w45", X_ButtonCoordinate_W4_5_Series, {7}, "EB1E01E404", 0xA0112002},
      {"w45", X_ButtonCoordinate_W4_5_Series, {0x81}, "FD0000DA00", 0xA0112002},
      {"w45", X_ButtonCoordinate_W4_5_Series, {2}, "", 0xA0112002},
      {"w45", X_ButtonCoordinate_W4_5_Series, {}, "", 0xE011FFFF},
      {"sign", X_CoordinateButsSign, {1}, "", 0},
      {"sign", X_CoordinateButsSign, {7}, "", 0},
      {"sign", X_CoordinateButsSign, {0x81}, "", 0xA0112002},
      {"hip", X_ButtonCoordinate_PIN_HIP, {1}, "", 0xA0112002},
      {"hip", X_ButtonCoordinate_PIN_HIP, {}, "", 0xA0112002},
  };
  // With the button set far in the future the key keeps waiting through every row, which the final
  // pending check confirms.
  key->ArmButton("ok after=1000");
  key->Confirm("op=4");
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.name << " " << (row.event.empty() ? -1 : row.event[0]));
    key->ClearLog();
    std::vector<std::uint8_t> block(128, 0);
    std::copy(row.event.begin(), row.event.end(), block.begin());
    EXPECT_EQ(row.result, row.callback(fd(), row.event.empty() ? nullptr : block.data(),
                                       row.event.empty() ? 0 : 128));
    // The last command the key saw in this row, or "" if it saw none.
    const std::string sent = key->Log().empty() ? "" : simkey::Hex(key->Log().back().command);
    EXPECT_EQ(row.sent, sent);
  }
  EXPECT_TRUE(key->Display().pending);
}

TEST_F(Confirm, PollStatusMapping) {
  struct Row {
    const char* status;  // the poll's answer forced on the key ("" the key's own)
    std::uint32_t result;
  } rows[] = {
      {"9001", 0xA0112002}, {"9000", 0}, {"900A", 0}, {"63C1", 0}, {"63C0", 0},
      {"900C", 0xE011F001}, {"900F", 0xE011F002}, {"6FC0", 0xE011FFFF}, {"67C2", 0xE011FFFF},
      {"6A80", 0xE011FFFF}, {"9002", 0xE011FFFF},
  };
  // Event 1 makes both callbacks send the poll, so each forced status is answered.
  std::uint8_t poll[128] = {1};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.status);
    for (Callback callback : {X_CoordinateButs, X_ButtonCoordinate_W4_5_Series}) {
      // The fault is armed again for each callback because each poll consumes it.
      key->ArmFault(std::string("status match=FD00000000 sw=") + row.status);
      EXPECT_EQ(row.result, callback(fd(), poll, sizeof(poll)));
    }
  }
  // The key pulled out while answering: the daemon closes the connection.
  key->ArmFault("unplug-mid");
  // A key lost mid-answer gives 0xA0120008, which the confirmations in kMapping return as
  // 0x8010002E.
  EXPECT_EQ(0xA0120008u, X_CoordinateButs(fd(), poll, sizeof(poll)));
  EXPECT_EQ(0xA0120008u, X_ButtonCoordinate_W4_5_Series(fd(), poll, sizeof(poll)));
}

TEST_F(Confirm, KeypadCoordinate) {
  std::uint8_t poll[4] = {1}, wait[4] = {3}, other[4] = {9};
  std::uint8_t coordinate[4] = {2, 0, 0, 0x35};
  // X_HipInputPin clears what an earlier entry left.
  Stub stub;
  ASSERT_TRUE(stub.ok());
  stub.Reset();
  // After X_HipInputPin the stored coordinate reads 0xFF.
  EXPECT_EQ(0u, X_HipInputPin(5));
  EXPECT_EQ(0xFF, X_PinCoordinateStored());
  // Events 1 and 3 keep waiting and event 9 fails; event 2 fails with fewer than four bytes and
  // otherwise stores byte 3, here 0x35.
  EXPECT_EQ(0xA0112002u, X_PinCoordinate(5, poll, 4));
  EXPECT_EQ(0xA0112002u, X_PinCoordinate(5, wait, 4));
  EXPECT_EQ(0xE011FFFFu, X_PinCoordinate(5, other, 4));
  EXPECT_EQ(0xE011FFFFu, X_PinCoordinate(5, coordinate, 3));  // no byte 3
  EXPECT_EQ(0xE011FFFFu, X_PinCoordinate(5, nullptr, 0));
  EXPECT_EQ(0u, X_PinCoordinate(5, coordinate, 4));
  EXPECT_EQ(0x35, X_PinCoordinateStored());
  EXPECT_EQ(0u, X_PinCoordinate(5, poll, 4));
  // The stub library path works without the key connection.
  EXPECT_TRUE(key->Log().empty()) << "nothing goes to a key";
}

// ---- font mode ---------------------------------------------------------------------------------

TEST_F(Confirm, CurrentFontMode) {
  struct Row {
    // bFontMode keeps the capability in its high nibble and the mode in its low nibble; the reply
    // sets only the capability, as 0x01 with byte 8 zero becomes 0x21.
    const char* reply;       // data the key answers with 9000 ("-": its own answer)
    std::uint8_t before;     // the record's font-mode byte
    std::uint32_t result;
    std::uint8_t after;
  } rows[] = {
      {"-", 0x01, 0, 0x31},
      {"DF2006000000000000", 0x31, 0, 0x01},          // byte 3 zero: capability 0
      {"DF2006080000000000", 0x01, 0, 0x21},          // byte 8 0: 2
      {"DF2006080000000001", 0x21, 0, 0x31},          // byte 8 1: 3
      {"DF2006080000000005", 0x21, 0, 0x21},          // another byte 8 keeps it
      {"DF2006080000000005", 0x31, 0, 0x31},
      {"00000000", 0x31, 0, 0x01},                    // byte 3 zero, short
      {"DF20060800000000", 0x21, 0xE0110003, 0x21},   // 8 bytes
      {"DF2006040000000001", 0x21, 0xE0110003, 0x21}, // byte 3 without 08
      {"DF2006", 0x21, 0xE0110003, 0x21},             // no byte 3
      {"", 0x21, 0xE0110003, 0x21},
      {"DF200608000000000100000000000000000000000000000000000000000000000000000000000000", 0x00, 0,
       0x30},                                          // 40 bytes: the first 32 are read
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reply);
    const std::string reply = row.reply;
    if (reply != "-")
      key->ArmFault("status match=F0F800000A sw=9000" + (reply.empty() ? "" : " data=" + reply));
    config.bFontMode = row.before;
    unsigned char out = 0xEE;
    EXPECT_EQ(row.result, ins.GetCurrentFontMode(&config, &out));
    EXPECT_EQ(row.after, config.bFontMode);
    // out is written only on success; failures leave 0xEE.
    EXPECT_EQ(row.result == 0 ? row.after : 0xEE, out);
  }
  // The last query the key saw is the full command the library sends.
  EXPECT_EQ(simkey::FromHex("F0F800000ADF200000000800000000"), key->Log().back().command);
  key->ArmFault("status match=F0F800000A sw=6A86");
  // The refusal is passed on as 0xE0E06A86; the fault is used up, so the next query succeeds, and
  // a null out is accepted.
  EXPECT_EQ(0xE0E06A86u, ins.GetCurrentFontMode(&config, nullptr));
  EXPECT_EQ(0u, ins.GetCurrentFontMode(&config, nullptr));
  // A null record is refused before anything is sent.
  EXPECT_EQ(0xE0110001u, ins.GetCurrentFontMode(nullptr, nullptr));

  config.bFontMode = 0x30;
  // Mode 1 is set on the key's display and in the low nibble, keeping capability 3.
  EXPECT_EQ(0x9000, ins.SetCurrentFontMode(&config, 1));
  EXPECT_EQ(0x31, config.bFontMode);
  EXPECT_EQ(1, key->Display().font_mode);
  EXPECT_EQ(0x9000, ins.SetCurrentFontMode(nullptr, 0));
  key->ArmFault("status match=FCE104 sw=6A86");
  // The key's status is returned as is, and the record keeps its earlier mode.
  EXPECT_EQ(0x6A86, ins.SetCurrentFontMode(&config, 0));
  EXPECT_EQ(0x31, config.bFontMode) << "a refused mode is not taken";
}

// ---- in this process, through the PIN pad library ----------------------------------------------

TEST_F(Confirm, InProcessSignConfirmation) {
  Stub stub;
  ASSERT_TRUE(stub.ok());
  struct Row {
    const char* button;
    std::uint32_t result;
    bool ended;
  } rows[] = {{"ok after=2", 0, false}, {"cancel after=1", 0xFFFFFF9C, true},
              {"sw=6A80", 0xE011FFFF, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.button);
    stub.Reset();
    key->ClearLog();
    key->ArmButton(row.button);
    key->Confirm("op=204");
    // The stub library is called in this process with the key's socket as its device.
    EXPECT_EQ(row.result, _CriticalSignConfirm(kSlot, fd()));
    EXPECT_EQ(row.ended, KeySaw(kEnd));
    const PinpadStubRecord r = stub.Read();
    EXPECT_EQ(1u, r.createKeyCalls);
    EXPECT_EQ(fd(), r.device);
    EXPECT_EQ(204u, r.padType);
    // The 234-byte block starts with its own length, 234, and carries 50, 204 and the slot at the
    // offsets the daemon requests use.
    Bytes expected(234, 0);
    PutLe32(expected, 0, 234);
    expected[12] = 108;
    expected[13] = 32;
    expected[14] = 1;
    expected[15] = 7;
    PutLe32(expected, 20, 50);
    PutLe32(expected, 24, 204);
    expected[28] = 1;
    PutLe32(expected, 33, kSlot);
    expected[37] = expected[38] = 8;
    EXPECT_EQ(expected, Bytes(r.block, r.block + 234));
  }
}

TEST_F(Confirm, KeypadEntryThroughTheIndicator) {
  Stub stub;
  ASSERT_TRUE(stub.ok());
  struct Row {
    std::uint32_t indicator;
    std::uint32_t result;
  } rows[] = {{0, 0}, {0xE011F001, 0xFFFFFF9C}, {0xA0126A80, 0xE0E06A80}, {0xE011F002, 0xE011FFFF},
              {2, 0xE011FFFF}};
  for (const Row& row : rows) {
    // Each reset makes the stub answer the indicator call with the row's code. Here 0xE011F002
    // returns 0xE011FFFF, while the daemon path in kMapping returns 0xE011000F.
    stub.Reset(10, 50, row.indicator);
    EXPECT_EQ(row.result, X_HipInputPin(9));
    const PinpadStubRecord r = stub.Read();
    EXPECT_EQ(1u, r.indicatorCalls);
    EXPECT_EQ(9u, r.device);
    // The block carries the first value passed to Reset at offset 20 and zero at offset 16.
    EXPECT_EQ(10u, Le32(Bytes(r.block, r.block + 234), 20));
    EXPECT_EQ(0u, Le32(Bytes(r.block, r.block + 234), 16));
  }
  // The keypad step of the PIN commands shows nothing and sends nothing.
  stub.Reset();
  unsigned char reply[4] = {1, 2, 3, 4};
  // With this operation the call returns 0 at once: no stub call, no key command and no start
  // script in the pause that follows.
  EXPECT_EQ(0u, _PressKeyConfirm_HIP(kSlot, fd(), &config, 0x100010, reply, 4, nullptr));
  EXPECT_EQ(0u, stub.Read().indicatorCalls + stub.Read().createKeyCalls);
  EXPECT_TRUE(key->Log().empty());
  ::usleep(300 * 1000);
  EXPECT_EQ(0u, pinpadsim::StartScriptRuns());
}

}  // namespace
