// The key's waits for its button or keypad as the daemon follows them (registry/KeyWaits.h):
// - the table itself, read row by row: what begins each wait, which commands belong to it and what
//   ends it, a command outside it refused or answered by the daemon changing nothing;
// - every command of the table that makes a simulated key wait, on keys with a button, with a
//   keypad and without a button, served by the daemon's key thread and command proxy in this
//   process, ended every way a wait ends (pressed, cancelled, the key's own time-out, a command
//   the key or the daemon refuses in the wait and then the close, the close alone, pressed while
//   another connection waits): the key is free for the next connection at once after each, and
//   the honest operation takes its result before anyone else's command.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "display.h"
#include "pin_blocks.h"
#include "proxy/TokenStorage.h"
#include "registry/CThreadDevSocket.h"
#include "registry/KeyWaits.h"
#include "simkey_daemon.h"
#include "test_time.h"

namespace {

using namespace rnbtest;
using ZizeWaits::Step;

Bytes H(const std::string& hex) { return simkey::FromHex(hex); }

// ---- the table ---------------------------------------------------------------------------------

// A command of a scripted connection, the key's answer (a word, "daemon": answered by the daemon
// itself, "gone": the key could not be reached), what the wait makes of it, and whether the
// daemon is to end the wait on the key as well (an answer that ends it without saying so).
struct Exchange {
  const char* command;
  const char* answer;
  Step step;
  bool endOnKey = false;
};

ZizeWaits::Answer AnswerOf(const std::string& answer) {
  ZizeWaits::Answer a;
  if (answer == "gone") {
    a.keyGone = true;
  } else if (answer != "daemon") {
    a.fromKey = true;
    a.sw = static_cast<std::uint16_t>(std::stoul(answer, nullptr, 16));
  }
  return a;
}

// An example of each row's command, by the row's name: a row without one fails the test.
const std::map<std::string, std::string> kExamples = {
    {"user PIN verification on the keypad", "8420000000"},
    {"user PIN verification", "8420000080" + std::string(256, 'A')},
    {"user PIN change on the keypad", "8424000000"},
    {"user PIN change or set", "8424000080" + std::string(256, 'B')},
    {"initialisation on the keypad", "E0F0000000"},
    {"initialisation", "E0F00000083436313733393235"},
    {"key-pair deletion", "E044800000"},
    {"key-pair deletion of one key", "E02281BA03010000"},
    {"bank signing", "E02241E623010200" + std::string(64, '1') + "3030"},
    {"keypad entry", "EB1E01E800"},
    {"second keypad entry", "EB1E02E800"},
    {"any other command answered 90 01", "F0F6000000"},
};

TEST(KeyWaitsTable, EveryRowBeginsItsWaitAndEndsAtAPoll) {
  std::size_t count = 0;
  const ZizeWaits::Row* rows = ZizeWaits::Rows(&count);
  for (std::size_t i = 0; i < count; ++i) {
    const ZizeWaits::Row& row = rows[i];
    SCOPED_TRACE(row.name);
    const auto example = kExamples.find(row.name);
    ASSERT_NE(example, kExamples.end()) << "a row of the table without a case";
    const Bytes command = H(example->second);
    EXPECT_EQ(&ZizeWaits::RowOf(command.data(), static_cast<std::uint32_t>(command.size())), &row);
    ZizeWaits::CKeyWait wait;
    // Answered otherwise, it begins nothing.
    EXPECT_EQ(wait.Follow(command.data(), command.size(), AnswerOf("6985")).step, Step::kNone);
    EXPECT_EQ(wait.Follow(command.data(), command.size(), AnswerOf("9001")).step, Step::kBegins);
    EXPECT_EQ(wait.Wait(), &row);
    // The end command ends every wait.
    const Bytes end = H("FD091B0000");
    EXPECT_EQ(wait.Follow(end.data(), end.size(), AnswerOf("9000")).step, Step::kEnded);
    EXPECT_FALSE(wait.Waiting());
  }
}

TEST(KeyWaitsTable, WhatBelongsToAWaitAndWhatEndsIt) {
  const std::string kVerify = kExamples.at("user PIN verification");
  const std::string kSign = kExamples.at("bank signing");
  struct Case {
    const char* name;
    std::vector<Exchange> exchanges;
    const char* result;  // the command that takes the result of the wait ended last
  };
  const std::vector<Case> cases = {
      {"verification pressed",
       {{kVerify.c_str(), "9001", Step::kBegins},
        {"FD00000000", "9001", Step::kGoesOn},
        {"FD00000000", "9000", Step::kEnded}},
       "10F6001004"},
      {"wrong PIN: the verdict at the poll",
       {{kVerify.c_str(), "9001", Step::kBegins}, {"FD00000000", "63C4", Step::kEnded}},
       "10F6001004"},
      {"cancelled, the key's own time-out",
       {{kVerify.c_str(), "9001", Step::kBegins},
        {"FD00000000", "900C", Step::kEnded},
        {kVerify.c_str(), "9001", Step::kBegins},
        {"FD00000000", "900F", Step::kEnded}},
       nullptr},
      {"refused by the key or answered by the daemon in the wait: nothing changes",
       {{kVerify.c_str(), "9001", Step::kBegins},
        {"00A4000002A311", "6985", Step::kUnchanged},
        {"00B0000010", "daemon", Step::kUnchanged},
        {"E046000102001000", "daemon", Step::kUnchanged},
        {"111108", "daemon", Step::kUnchanged},
        {"FD09000000", "6A86", Step::kUnchanged},
        {"FD00000000", "9001", Step::kGoesOn}},
       nullptr},
      {"a poll with nothing waiting any more ends it",
       {{kVerify.c_str(), "9001", Step::kBegins}, {"FD00000000", "6985", Step::kEnded}},
       nullptr},
      {"a poll answered with a word that says nothing of the wait ends it here and on the key",
       {{kVerify.c_str(), "9001", Step::kBegins},
        {"FD00000000", "6F00", Step::kEnded, true},
        {kVerify.c_str(), "9001", Step::kBegins},
        {"EB1E01E404", "6A80", Step::kEnded, true},
        {kVerify.c_str(), "9001", Step::kBegins},
        {"FD00000000", "6983", Step::kEnded}},
       nullptr},
      {"the key pulled out",
       {{kVerify.c_str(), "9001", Step::kBegins}, {"FD00000000", "gone", Step::kEnded}},
       nullptr},
      {"bank signing: glyphs the key takes and the notice are steps, a refused chunk is outside, "
       "the poll shows the wait and ends it",
       {{kSign.c_str(), "9001", Step::kBegins},
        {"FCE1030000050101020304", "9000", Step::kStep},
        {"FCE1030000050101020304", "9001", Step::kStep},
        {"FD00000000", "9001", Step::kGoesOn},
        {"FCE1030000050101020304", "6A80", Step::kUnchanged},
        {"FCE1030000", "6700", Step::kUnchanged},
        {"FD0000DA00", "9000", Step::kStep},
        {"FD0000DA00", "6D00", Step::kStep},
        {"FD00000000", "9000", Step::kEnded}},
       "E02AEE9A00"},
      {"keypad verification: the entry, the PIN taken, the button",
       {{"EB1E01E800", "9001", Step::kBegins},
        {"FD00000000", "6985", Step::kUnchanged},
        {"EB1E01E800", "6985", Step::kUnchanged},
        {"8420000000", "9001", Step::kBecomes},
        {"EB1E01E404", "9001", Step::kGoesOn},
        {"FD00000000", "9000", Step::kEnded}},
       "10F6001004"},
      {"keypad change: one second entry is a step, whatever its answer, a further one is outside",
       {{"EB1E01E800", "9001", Step::kBegins},
        {"EB1E02E800", "6985", Step::kStep},
        {"EB1E02E800", "6985", Step::kUnchanged},
        {"8424000000", "9001", Step::kBecomes},
        {"FD00000000", "63C5", Step::kEnded}},
       "10F6001004"},
      {"a second entry after the second, answered 90 01, is a wait of its own that has had it",
       {{"EB1E01E800", "9001", Step::kBegins},
        {"EB1E02E800", "9001", Step::kStep},
        {"EB1E02E800", "9001", Step::kBegins},
        {"EB1E02E800", "6985", Step::kUnchanged}},
       nullptr},
      {"a keypad operation answered other than 90 01 ends the keypad entry, a refusal on the key "
       "too",
       {{"EB1E01E800", "9001", Step::kBegins},
        {"8424000000", "6A80", Step::kEnded, true},
        {"FD091B0000", "9000", Step::kNone},
        {"EB1E01E800", "9001", Step::kBegins},
        {"E0F0000000", "6985", Step::kEnded},
        {"EB1E01E800", "9001", Step::kBegins},
        {"8420000000", "63C4", Step::kEnded}},
       "10F6001004"},
      {"a keypad entry asked for again is a wait of its own, not a poll",
       {{"EB1E01E800", "9001", Step::kBegins}, {"EB1E01E800", "9001", Step::kBegins}},
       nullptr},
      {"one key's deletion",
       {{"E02281BA03010000", "9001", Step::kBegins}, {"FD00000000", "900A", Step::kEnded}},
       "E02AE04B00"},
      {"no wait: nothing begins, nothing ends",
       {{"10F6001004", "9000", Step::kNone},
        {"FD00000000", "6985", Step::kNone},
        {"FD091B0000", "9000", Step::kNone}},
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZizeWaits::CKeyWait wait;
    const ZizeWaits::Row* ended = nullptr;
    for (const Exchange& e : c.exchanges) {
      SCOPED_TRACE(e.command);
      const Bytes command = H(e.command);
      const ZizeWaits::CKeyWait::Outcome out =
          wait.Follow(command.data(), static_cast<std::uint32_t>(command.size()), AnswerOf(e.answer));
      EXPECT_EQ(out.step, e.step);
      EXPECT_EQ(out.endOnKey, e.endOnKey);
      if (out.step == Step::kEnded) ended = out.row;
      EXPECT_EQ(wait.Waiting(), e.step == Step::kBegins || e.step == Step::kGoesOn ||
                                    e.step == Step::kStep || e.step == Step::kBecomes ||
                                    e.step == Step::kUnchanged);
    }
    if (c.result != nullptr) {
      ASSERT_NE(ended, nullptr);
      const Bytes result = H(c.result);
      EXPECT_TRUE(ended->result.Matches(result.data(), static_cast<std::uint32_t>(result.size())))
          << ended->name;
    }
  }
}

TEST(KeyWaitsTable, APinCommandsPreparationIsOneStepWithIt) {
  for (const char* step : {"10F6001004", "E0B4011B022000", "E0B4021B022000", "0084000008",
                           "EB1E01E800"}) {
    const Bytes c = H(step);
    EXPECT_TRUE(ZizeWaits::PreparesPinCommand(c.data(), static_cast<std::uint32_t>(c.size())))
        << step;
  }
  for (const char* other : {"0084000004", "00A4000002A311", "E0B40101022000", "111108"}) {
    const Bytes c = H(other);
    EXPECT_FALSE(ZizeWaits::PreparesPinCommand(c.data(), static_cast<std::uint32_t>(c.size())))
        << other;
  }
}

// Of a wait's steps only the glyphs of the key's text are the operation's own work, counted in
// the text's cells: the key's 90 01 brings L and 4-byte cells, a glyph command its count of cells.
TEST(KeyWaitsTable, OnlyTheGlyphsOfTheKeysTextAreTheOperationsOwnWork) {
  const Bytes glyphs = H("FCE1030000050101020304");
  for (const char* other : {"FD0000DA00", "FD00000000", "EB1E02E800", "FD091B0000"}) {
    const Bytes c = H(other);
    EXPECT_FALSE(ZizeWaits::IsOperationsOwnStep(ZizeWaits::Kind::kButton, c.data(),
                                                static_cast<std::uint32_t>(c.size())))
        << other;
    EXPECT_FALSE(ZizeWaits::IsOperationsOwnStep(ZizeWaits::Kind::kKeypad, c.data(),
                                                static_cast<std::uint32_t>(c.size())))
        << other;
  }
  EXPECT_TRUE(ZizeWaits::IsOperationsOwnStep(ZizeWaits::Kind::kButton, glyphs.data(),
                                             static_cast<std::uint32_t>(glyphs.size())));
  EXPECT_FALSE(ZizeWaits::IsOperationsOwnStep(ZizeWaits::Kind::kKeypad, glyphs.data(),
                                              static_cast<std::uint32_t>(glyphs.size())));
  EXPECT_EQ(ZizeWaits::GlyphCells(glyphs.data(), static_cast<std::uint32_t>(glyphs.size())), 1u);
  const Bytes notice = H("FD0000DA00");
  EXPECT_EQ(ZizeWaits::GlyphCells(notice.data(), static_cast<std::uint32_t>(notice.size())), 0u);
  const Bytes text = H("0800" "0031FFFF" "D7AA0000" "0032FFFF" "9001");
  EXPECT_EQ(ZizeWaits::TextCells(text.data(), static_cast<std::uint32_t>(text.size())), 3u);
  const Bytes bare = H("9001");
  EXPECT_EQ(ZizeWaits::TextCells(bare.data(), static_cast<std::uint32_t>(bare.size())), 0u);
}

// ---- the waits of simulated keys served by the daemon -------------------------------------------

const std::string kPin = "46173925";
constexpr int kPollMs = 50;
// The next connection's command after a wait's end: at once, with room for a loaded machine.
constexpr int kNextMs = CThreadDevSocket::kIdleMs;

Bytes Sw(const Bytes& reply) {
  return reply.size() < 2 ? Bytes() : Bytes(reply.end() - 2, reply.end());
}

Bytes Ask(Client& c, const Bytes& command, int timeoutMs = kReplyTimeoutMs) {
  if (!c.Send(command)) return {};
  return c.ReceiveOnce(timeoutMs);
}

// A key of one kind and the operations that make it wait.
enum class KeyKind { kButton, kKeypad, kNoButton };

class KeyWaits : public SimKeyDaemonTest {
 protected:
  // Plugs a key of the kind, registers it as the hot-plug thread would, in slot 1.
  void PlugKey(KeyKind kind) {
    simkey::PlugSpec spec;
    spec.name = "k";
    spec.transport = simkey::Transport::Ccid;
    spec.dir = std::string("/tmp/keys/") +
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
    spec.settings = {{"model", "8436"}};
    if (kind == KeyKind::kKeypad) spec.settings.push_back({"keypad", "2"});
    if (kind == KeyKind::kNoButton) spec.settings.push_back({"confirm", "none"});
    m_transportKey = spec.dir + "/transport-key.pem";
    const simkey::KeyInfo key = host.Plug(spec);
    Client control = ControlClient();
    ASSERT_EQ(control.Exchange(KeyMessage(KAVRO_MSG_UKEYCOMMING, key.device_name)), kEmptyReply);
  }


 public:
  // The challenge, then header || Lc || the block under key 27 of payload || challenge.
  Bytes PinCommand(Client& c, const std::string& header, const Bytes& payload) {
    const Bytes challenge = Ask(c, H("0084000008"));
    if (challenge.size() != 10) return {};
    const Bytes block = pinblocks::RsaEncryptPkcs1(
        m_transportKey, pinblocks::Cat(payload, Bytes(challenge.begin(), challenge.begin() + 8)));
    return pinblocks::Cat(pinblocks::Cat(H(header), {static_cast<std::uint8_t>(block.size())}),
                          block);
  }

  // The commands of the key that reached it since its log was cleared.
  std::vector<std::string> KeyLog() {
    std::vector<std::string> out;
    for (const simkey::LogEntry& e : host.Log("k")) out.push_back(simkey::Hex(e.command));
    return out;
  }

  std::string m_transportKey;
};

// An honest operation that makes the key wait: its commands up to the key's 90 01, what the user
// presses for it to take effect, the poll's word then, and the command that takes its result.
struct Operation {
  const char* name;
  KeyKind kind;
  std::function<Bytes(KeyWaits&, Client&)> begin;  // the reply that asks for the button
  const char* press;                               // the button script's OK
  const char* confirmed;                           // the poll's answer at OK
  const char* result;                              // "": none
};

Bytes PinBytes() { return Bytes(kPin.begin(), kPin.end()); }

// A key pair in slot 1 (generated when there is none).
bool HasKeyPair(Client& c) {
  const Bytes sw = Sw(Ask(c, H("E0460001020010")));
  return sw == Bytes{0x90, 0x00} || sw == Bytes{0x64, 0x01};
}

// The bank's text item and a SHA-256 digest in the digest form of the bank signing.
Bytes BankSigning() {
  Bytes text = {'0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '1', '2'};
  const Bytes body = H("D7AAD5CB20313030D4AA");
  text.insert(text.end(), body.begin(), body.end());
  Bytes command = H("E02241E6");
  Bytes data = {0x01, 0x02, 0x00};
  const Bytes digest = pinblocks::Md5(text);  // any 32 bytes do: the key signs what it is given
  data.insert(data.end(), digest.begin(), digest.end());
  data.insert(data.end(), digest.begin(), digest.end());
  data.insert(data.end(), text.begin(), text.end());
  command.push_back(static_cast<std::uint8_t>(data.size()));
  return pinblocks::Cat(command, data);
}

// The bank signing of a text of its own ("00" item, shown on the key) in the digest form.
Bytes BankSigningOf(const std::string& shown) {
  char length[16];
  std::snprintf(length, sizeof(length), "%09zu", shown.size());
  const std::string item = std::string("00") + "0000000" + length + shown;
  const Bytes text(item.begin(), item.end());
  const Bytes digest = pinblocks::Md5(text);
  Bytes data = {0x01, 0x02, 0x00};
  data.insert(data.end(), digest.begin(), digest.end());
  data.insert(data.end(), digest.begin(), digest.end());
  data.insert(data.end(), text.begin(), text.end());
  Bytes command = H("E02241E6");
  command.push_back(static_cast<std::uint8_t>(data.size()));
  return pinblocks::Cat(command, data);
}

// The glyph command of one cell of a text the key shows (GB18030 codes): its codes, and its
// 96-byte glyph where the key's font has a place for it, else FF FF FF FF.
Bytes GlyphCommandOf(const std::uint8_t* cell) {
  Bytes record(cell, cell + 4);
  record.insert(record.end(), cell, cell + 4);
  if (simkey::display::HasGlyphPlace(cell, simkey::CellCode::Gb18030)) {
    record.insert(record.end(), simkey::display::kGlyphBytes, 0x5A);
  } else {
    record.insert(record.end(), 4, 0xFF);
  }
  const std::size_t length = record.size() + 1;
  Bytes command = {0xFC, 0xE1, 0x03, 0x00, 0x00, static_cast<std::uint8_t>(length >> 8),
                   static_cast<std::uint8_t>(length), 0x01};
  return pinblocks::Cat(command, record);
}

const std::vector<Operation>& Operations() {
  static const std::vector<Operation> operations = {
      {"PIN verification", KeyKind::kButton,
       [](KeyWaits& t, Client& c) {
         Ask(c, H("10F6001004"));
         return Ask(c, t.PinCommand(c, "84200000", PinBytes()));
       },
       "ok", "9000", "10F6001004"},
      {"PIN change", KeyKind::kButton,
       [](KeyWaits& t, Client& c) {
         Ask(c, H("10F6001004"));
         return Ask(c, t.PinCommand(c, "84240000",
                                    pinblocks::Cat(pinblocks::Cat(PinBytes(), {0x00}), PinBytes())));
       },
       "ok", "9000", "10F6001004"},
      {"key-pair deletion", KeyKind::kButton,
       [](KeyWaits&, Client& c) { return HasKeyPair(c) ? Ask(c, H("E044800000")) : Bytes(); },
       "ok", "900A", ""},
      {"one key's deletion", KeyKind::kButton,
       [](KeyWaits&, Client& c) {
         return HasKeyPair(c) ? Ask(c, H("E02281BA03010000")) : Bytes();
       },
       "ok", "900A", "E02AE04B00"},
      {"bank signing", KeyKind::kButton,
       [](KeyWaits&, Client& c) { return HasKeyPair(c) ? Ask(c, BankSigning()) : Bytes(); },
       "ok", "9000", "E02AEE9A00"},
      {"initialisation", KeyKind::kButton,
       [](KeyWaits&, Client& c) {
         return Ask(c, pinblocks::Cat(H("E0F0000008"), PinBytes()));
       },
       "ok", "9000", "E0F0800000"},
      {"PIN verification on the keypad", KeyKind::kKeypad,
       [](KeyWaits&, Client& c) {
         Ask(c, H("10F6001004"));
         if (Sw(Ask(c, H("EB1E01E800"))) != Bytes{0x90, 0x01}) return Bytes();
         return Ask(c, H("8420000000"));
       },
       "ok pin=46173925", "9000", "10F6001004"},
      {"PIN change on the keypad", KeyKind::kKeypad,
       [](KeyWaits&, Client& c) {
         Ask(c, H("10F6001004"));
         if (Sw(Ask(c, H("EB1E01E800"))) != Bytes{0x90, 0x01}) return Bytes();
         Ask(c, H("EB1E02E800"));
         return Ask(c, H("8424000000"));
       },
       "ok pin=46173925/46173925", "9000", "10F6001004"},
      {"initialisation on the keypad", KeyKind::kKeypad,
       [](KeyWaits&, Client& c) {
         if (Sw(Ask(c, H("EB1E01E800"))) != Bytes{0x90, 0x01}) return Bytes();
         return Ask(c, H("E0F0000000"));
       },
       "ok pin=46173925", "9000", ""},
  };
  return operations;
}

// How a wait ends.
enum class Ending { kPressed, kCancelled, kKeyTimeout, kRefusedThenClosed, kClosed, kPressedWhileAnotherWaits };

struct EndingRow {
  const char* name;
  Ending ending;
};
const EndingRow kEndings[] = {
    {"pressed", Ending::kPressed},
    {"cancelled", Ending::kCancelled},
    {"the key's own time-out", Ending::kKeyTimeout},
    {"commands refused in the wait, then closed", Ending::kRefusedThenClosed},
    {"closed in the wait", Ending::kClosed},
    {"pressed while another connection waits", Ending::kPressedWhileAnotherWaits},
};

// Polls as a PIN pad does until the key answers other than 90 01; that answer.
Bytes PollUntilAnswered(Client& c) {
  for (int polls = 0; polls < 100; ++polls) {
    const Bytes reply = Ask(c, H("FD00000000"));
    if (reply != Bytes{0x90, 0x01}) return reply;
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
  }
  return {};
}

// The next connection's call: the key's device information, answered.
bool NextIsServed() {
  Client next(KeySocketPath(1));
  const Bytes reply = Ask(next, H("F0F6000000"), kNextMs + kReplyTimeoutMs);
  return Sw(reply) == Bytes{0x90, 0x00};
}

void RunEndings(KeyWaits& t, simkey::Host& host, const Operation& op) {
  for (const EndingRow& row : kEndings) {
    SCOPED_TRACE(std::string(op.name) + ", " + row.name);
    host.ClearButtons("k");
    switch (row.ending) {
      case Ending::kPressed: host.ArmButton("k", op.press); break;
      case Ending::kCancelled: host.ArmButton("k", "cancel"); break;
      case Ending::kKeyTimeout: host.ArmButton("k", "timeout"); break;
      case Ending::kPressedWhileAnotherWaits:
        host.ArmButton("k", std::string(op.press) + " after=4");
        break;
      default: break;
    }
    Client c(KeySocketPath(1));
    // A card file read before the wait: the daemon answers it again from its cache.
    ASSERT_EQ(Ask(c, H("00A4000002A311")), (Bytes{0x90, 0x00}));
    ASSERT_EQ(Sw(Ask(c, H("00B0000010"))), (Bytes{0x90, 0x00}));
    ASSERT_EQ(Sw(op.begin(t, c)), (Bytes{0x90, 0x01}));
    host.ClearLog("k");
    switch (row.ending) {
      case Ending::kPressed:
      case Ending::kPressedWhileAnotherWaits: {
        Client other;
        if (row.ending == Ending::kPressedWhileAnotherWaits) {
          other.Connect(KeySocketPath(1));
          ASSERT_TRUE(other.Send(H("F0F6000000")));
        }
        EXPECT_EQ(simkey::Hex(PollUntilAnswered(c)), op.confirmed);
        if (*op.result != '\0') {
          EXPECT_EQ(Sw(Ask(c, H(op.result))), (Bytes{0x90, 0x00})) << "the operation's result";
        }
        c.Close();
        if (other.connected()) {
          // The device information's 92 bytes and 90 00.
          const Bytes answered = other.Receive(94, kNextMs + kReplyTimeoutMs);
          other.Close();
          EXPECT_EQ(Sw(answered), (Bytes{0x90, 0x00})) << simkey::Hex(answered);
          // Nothing of the other's came between the verdict and the command that takes it.
          const std::vector<std::string> log = t.KeyLog();
          std::size_t at = 0;
          while (at < log.size() && log[at] != "FD00000000") ++at;
          while (at < log.size() && log[at] == "FD00000000") ++at;
          if (*op.result != '\0') {
            ASSERT_LT(at, log.size());
            EXPECT_EQ(log[at], op.result) << "the first command after the poll that ended it";
          }
        }
        break;
      }
      case Ending::kCancelled:
      case Ending::kKeyTimeout:
        EXPECT_EQ(simkey::Hex(PollUntilAnswered(c)),
                  row.ending == Ending::kCancelled ? "900C" : "900F");
        // The token library ends an unsuccessful confirmation itself.
        EXPECT_EQ(Ask(c, H("FD091B0000")), (Bytes{0x90, 0x00}));
        c.Close();
        break;
      case Ending::kRefusedThenClosed:
        EXPECT_EQ(Sw(Ask(c, H("00A4000002A312"))), (Bytes{0x69, 0x85})) << "the key's refusal";
        EXPECT_EQ(Sw(Ask(c, H("00B0000010"))), (Bytes{0x90, 0x00})) << "the daemon's cache";
        EXPECT_EQ(Ask(c, H("111108")).size(), 10u) << "the daemon's own command";
        c.Close();
        break;
      case Ending::kClosed:
        c.Close();
        break;
    }
    EXPECT_TRUE(NextIsServed()) << "the key was left waiting";
    if (row.ending == Ending::kRefusedThenClosed || row.ending == Ending::kClosed) {
      const std::vector<std::string> log = t.KeyLog();
      EXPECT_NE(std::find(log.begin(), log.end(), "FD091B0000"), log.end())
          << "the wait was not ended on the key";
    }
  }
}

TEST_F(KeyWaits, EveryWaitEndsAndLeavesTheKeyFreeOnAKeyWithAButton) {
  PlugKey(KeyKind::kButton);
  for (const Operation& op : Operations())
    if (op.kind == KeyKind::kButton) RunEndings(*this, host, op);
}

TEST_F(KeyWaits, EveryWaitEndsAndLeavesTheKeyFreeOnAKeyWithAKeypad) {
  PlugKey(KeyKind::kKeypad);
  for (const Operation& op : Operations())
    if (op.kind == KeyKind::kKeypad) RunEndings(*this, host, op);
}

// The token library's re-check of its cached PIN after a refusal for want of it (69 82): the
// verification, its verdict and the refused command sent again are one turn, though another
// connection waits (it might log the user out in between). A verdict comes only from the user at
// the key: after one the turn goes on with what is left of it, the command after it served in it
// too; a wait the user cancels ends the turn (what takes its result is still served in it), and
// the next command waits for its turn. Rows.
TEST_F(KeyWaits, ARecheckOfThePinAndTheCommandItSendsAgainAreOneTurn) {
  PlugKey(KeyKind::kButton);
  const Bytes environment =
      pinblocks::Cat(H("E02241B623012200"), Bytes(32, 0x5C));  // slot 1, SHA-256, a digest
  {
    Client c(KeySocketPath(1));
    ASSERT_TRUE(HasKeyPair(c));
  }
  const struct {
    const char* name;
    bool refusedFirst;
    const char* press;
    const char* polled;
    bool sameTurn;  // the command after the wait comes before the other connection's
  } rows[] = {
      {"a re-check", true, "ok after=4", "9000", true},
      {"a verification", false, "ok after=4", "9000", true},
      {"a verification cancelled", false, "cancel after=4", "900C", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    host.ClearButtons("k");
    host.ArmButton("k", row.press);
    Client c(KeySocketPath(1));
    if (row.refusedFirst) {
      // The key no longer holds the PIN verified: the operation is refused.
      host.ArmFault("k", "status match=E02241B6 sw=6982");
      ASSERT_EQ(Sw(Ask(c, environment)), (Bytes{0x69, 0x82}));
    }
    Ask(c, H("10F6001004"));
    ASSERT_EQ(Sw(Ask(c, PinCommand(c, "84200000", PinBytes()))), (Bytes{0x90, 0x01}));
    host.ClearLog("k");
    Client other(KeySocketPath(1));
    ASSERT_TRUE(other.Send(H("F0F6000000")));
    EXPECT_EQ(simkey::Hex(PollUntilAnswered(c)), row.polled);
    EXPECT_EQ(Sw(Ask(c, H("10F6001004"))), (Bytes{0x90, 0x00}));
    EXPECT_EQ(Sw(Ask(c, environment, kNextMs + kReplyTimeoutMs)), (Bytes{0x90, 0x00}));
    c.Close();
    EXPECT_EQ(Sw(other.Receive(94, kNextMs + kReplyTimeoutMs)), (Bytes{0x90, 0x00}));
    const std::vector<std::string> log = KeyLog();
    const auto sent = std::find(log.begin(), log.end(), simkey::Hex(environment));
    const auto others = std::find(log.begin(), log.end(), "F0F6000000");
    ASSERT_NE(sent, log.end());
    ASSERT_NE(others, log.end());
    EXPECT_EQ(sent < others, row.sameTurn) << "the command after the wait";
  }
}

// A wait nobody polls, on a key alone with its connection (nobody else waits: no turn ends it):
// a wrong PIN answered 90 01, then a step of the wait a second that shows nothing of it (the
// notice). The daemon ends the key's wait once the key has shown by none of its polls for its
// confirmation time-out that it still waits: the end command, no PIN try spent, not before that
// time; the connection stays and is served on (its poll finds nothing waiting). A wait polled for
// longer is never ended so (the fairness table of test_hotplug_daemon polls one for 65 s).
TEST_F(KeyWaits, AWaitNobodyPollsIsEndedByTheDaemonAtTheKeysConfirmationTimeOut) {
  PlugKey(KeyKind::kButton);
  Client c(KeySocketPath(1));
  const auto tries = [&c] {
    const Bytes info = Ask(c, H("10F6001004"));
    return info.size() == 6 ? info[2] : -1;
  };
  const int before = tries();
  ASSERT_GT(before, 0);
  ASSERT_EQ(Sw(Ask(c, PinCommand(c, "84200000", Bytes(8, '0')))), (Bytes{0x90, 0x01}));
  const auto asked = std::chrono::steady_clock::now();
  host.ClearLog("k");
  const auto ended = [this] {
    const std::vector<std::string> log = KeyLog();
    return std::find(log.begin(), log.end(), "FD091B0000") != log.end();
  };
  const auto bound = std::chrono::milliseconds(ZizeWaits::kUnpolledWaitMs) +
                     rnbtest::Scaled(std::chrono::seconds(10));
  while (!ended() && std::chrono::steady_clock::now() - asked < bound) {
    std::this_thread::sleep_for(std::chrono::milliseconds(CThreadDevSocket::kIdleMs / 2));
    ASSERT_EQ(Ask(c, H("FD0000DA00")), (Bytes{0x90, 0x00})) << "a step of the wait, served";
  }
  const auto took = std::chrono::steady_clock::now() - asked;
  ASSERT_TRUE(ended()) << "the wait was never ended";
  // (Counted here from the 90 01's arrival, a moment after the daemon counts.)
  EXPECT_GE(took, std::chrono::milliseconds(ZizeWaits::kUnpolledWaitMs - CThreadDevSocket::kIdleMs))
      << "ended early";
  EXPECT_EQ(Ask(c, H("FD00000000")), (Bytes{0x69, 0x85})) << "nothing waits any more";
  EXPECT_EQ(tries(), before);
}

// The daemon's bound on a wait nobody polls leaves out the key's time on the glyphs of the text it
// shows (the operation's own work): a bank signing whose text's glyphs the key takes slowly (one
// cell a command, each answered late, 3 s past the bound in all) keeps its wait: no end command
// reaches the key, the first poll after the glyphs finds it waiting for its button, and the
// signature is fetched once it is pressed.
TEST_F(KeyWaits, TheUnpolledBoundLeavesOutTheKeysTimeOnTheGlyphsOfItsText) {
  PlugKey(KeyKind::kButton);
  Client c(KeySocketPath(1));
  ASSERT_TRUE(HasKeyPair(c));
  // The host sends the glyphs: the key's 90 01 brings L and the text's cells.
  ASSERT_EQ(Ask(c, H("FCE1040100")), (Bytes{0x90, 0x00}));
  host.ClearButtons("k");
  host.ArmButton("k", "ok after=1");
  const Bytes asked = Ask(c, BankSigningOf("PAY 1234"));
  ASSERT_EQ(Sw(asked), (Bytes{0x90, 0x01}));
  ASSERT_GT(asked.size(), 4u);
  const Bytes cells(asked.begin() + 2, asked.end() - 2);
  ASSERT_EQ(cells.size() % 4, 0u);
  const int kChunkMs =
      static_cast<int>((ZizeWaits::kUnpolledWaitMs + 3000) / (cells.size() / 4) + 1);
  host.ClearLog("k");
  host.ArmFault("k", "delay ms=" + std::to_string(kChunkMs) + " match=FCE103 count=*");
  for (std::size_t at = 0; at < cells.size(); at += 4) {
    const bool last = at + 4 == cells.size();
    ASSERT_EQ(Sw(Ask(c, GlyphCommandOf(&cells[at]), kChunkMs + kReplyTimeoutMs)),
              (Bytes{0x90, static_cast<std::uint8_t>(last ? 0x01 : 0x00)}))
        << "cell " << at / 4;
  }
  host.ClearFaults("k");
  EXPECT_EQ(Ask(c, H("FD00000000")), (Bytes{0x90, 0x01})) << "the key still waits";
  EXPECT_EQ(simkey::Hex(PollUntilAnswered(c)), "9000");
  EXPECT_EQ(Sw(Ask(c, H("E02AEE9A00"))), (Bytes{0x90, 0x00})) << "the signature";
  const std::vector<std::string> log = KeyLog();
  EXPECT_EQ(std::find(log.begin(), log.end(), "FD091B0000"), log.end())
      << "the daemon ended the wait";
}

// A key that refuses a keypad operation (6A80) may stay in its keypad entry, and one that answers
// a poll with a word that says nothing of its wait (6F00, 6A80) may still wait: the daemon ends
// the wait on the key as well (FD 09 1B 00 00, before the reply), so that the connection's next
// command, and anyone's, finds the key free; no PIN try is spent. Rows on a key with a keypad,
// the key's answer a fault's (the command not run).
TEST_F(KeyWaits, AnAnswerThatDoesNotSayTheWaitIsOverHasItEndedOnTheKey) {
  PlugKey(KeyKind::kKeypad);
  const struct {
    const char* name;
    const char* operation;
    const char* command;  // the keypad operation, or the poll, that the key answers so
    bool isPoll;
    const char* word;
  } rows[] = {
      {"keypad verification refused", "PIN verification on the keypad", "8420000000", false,
       "6A80"},
      {"keypad change refused", "PIN change on the keypad", "8424000000", false, "6A80"},
      {"keypad initialisation refused", "initialisation on the keypad", "E0F0000000", false,
       "6A80"},
      {"a poll answered 6F00", "PIN verification on the keypad", "FD00000000", true, "6F00"},
      {"a coordinate poll answered 6A80", "PIN change on the keypad", "EB1E01E404", true, "6A80"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto op = std::find_if(Operations().begin(), Operations().end(), [&](const Operation& o) {
      return std::string(o.name) == row.operation;
    });
    ASSERT_NE(op, Operations().end());
    host.ClearButtons("k");
    host.ArmButton("k", op->press);
    Client c(KeySocketPath(1));
    const Bytes before = Ask(c, H("10F6001004"));
    ASSERT_EQ(before.size(), 6u);
    host.ClearLog("k");
    host.ArmFault("k", std::string("status match=") + row.command + " sw=" + row.word);
    const Bytes reply = op->begin(*this, c);
    if (row.isPoll) {
      ASSERT_EQ(Sw(reply), (Bytes{0x90, 0x01}));
      EXPECT_EQ(Ask(c, H(row.command)), H(row.word));
    } else {
      EXPECT_EQ(Sw(reply), H(row.word));
    }
    EXPECT_EQ(Sw(Ask(c, H("F0F6000000"))), (Bytes{0x90, 0x00})) << "the key was left waiting";
    const std::vector<std::string> log = KeyLog();
    EXPECT_NE(std::find(log.begin(), log.end(), "FD091B0000"), log.end())
        << "the wait was not ended on the key";
    EXPECT_EQ(Ask(c, H("10F6001004")), before) << "a PIN try spent";
    host.ClearFaults("k");
  }
}

// A connection silent past the daemon's bound (kIdleMs) while another waits loses its turn, as
// rows by where it falls silent: after a card file's read, the font group count, a key-pair
// generation or a related set's last item it is set aside and carries on once its next command
// comes (its file selected again); after the tries read that begins a PIN command's steps it is
// set aside too, but its next step is refused (another's PIN may have come between the two reads
// of the counter) while a fresh tries read is served; after a challenge, or a related set's item
// with more to come, which its next command would use, it is closed. Each time the other connection is served first, within the
// bound.
TEST_F(KeyWaits, ASilentConnectionLosesItsTurnAndWhereTheKeyKeepsNothingForItNotItsCall) {
  PlugKey(KeyKind::kButton);
  const Bytes servedOthers = H("E0110063FFFF");
  const struct {
    const char* name;
    std::vector<const char*> before;  // then silent
    const char* next;  // none: the connection is told why it is closed, and closed
    Bytes expected;    // its reply; a status word alone: the reply's last two bytes
    const char* thenServed;  // a command served after it on the same connection, or none
  } rows[] = {
      {"after a card file's read", {"00A4000002A311", "00B0000010"}, "00B0000010", H("9000"),
       "00B0000010"},
      {"within a PIN command's steps", {"10F6001004"}, "E0B4011B022000", servedOthers,
       "10F6001004"},
      {"after a challenge", {"0084000008"}, nullptr, servedOthers, nullptr},
      {"after the display's font group count", {"FCE1020000"}, "FCE1020000", H("9000"),
       "F0F6000000"},
      {"after a key-pair generation", {"E0460001020010"}, "E0B40101022000", H("9000"),
       "F0F6000000"},
      // The key waits for the set's next item.
      {"after an item of a related set with more to come", {"E046C302000005001082A5A5"},
       nullptr, servedOthers, nullptr},
      {"after the last item of a related set", {"E0464303000005001082A5A5"}, "E0B40103022000",
       H("9000"), "F0F6000000"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Client c(KeySocketPath(1));
    // The silence is timed from just before the last command goes out: the daemon times it from
    // its reply, which this process cannot see, so that this clock never starts later than the
    // daemon's; it may count the command's round trip more, which a failure reports.
    auto silent = std::chrono::steady_clock::now();
    for (const char* command : row.before) {
      silent = std::chrono::steady_clock::now();
      ASSERT_EQ(Sw(Ask(c, H(command))), (Bytes{0x90, 0x00}));
    }
    const auto roundTrip = std::chrono::steady_clock::now() - silent;
    Client other(KeySocketPath(1));
    ASSERT_TRUE(other.Send(H("F0F6000000")));
    EXPECT_EQ(Sw(other.Receive(94, kNextMs + kReplyTimeoutMs)), (Bytes{0x90, 0x00}))
        << "the other connection";
    EXPECT_GE(std::chrono::steady_clock::now() - silent,
              std::chrono::milliseconds(CThreadDevSocket::kIdleMs))
        << "served before the silent one's bound (the last command's round trip "
        << std::chrono::duration_cast<std::chrono::milliseconds>(roundTrip).count() << " ms)";
    other.Close();
    const Bytes reply = row.next != nullptr ? Ask(c, H(row.next)) : c.Receive(6, kReplyTimeoutMs);
    if (row.expected.size() == 2) {
      EXPECT_EQ(Sw(reply), row.expected) << simkey::Hex(reply);
    } else {
      EXPECT_EQ(reply, row.expected) << simkey::Hex(reply);
    }
    if (row.thenServed != nullptr) {
      EXPECT_EQ(Sw(Ask(c, H(row.thenServed))), (Bytes{0x90, 0x00})) << "its call goes on";
    } else {
      EXPECT_TRUE(c.ClosedByPeer(kReplyTimeoutMs)) << "closed";
    }
  }
}

// Without a button the key gives its verdict at once: nothing waits, the operation takes its
// result and the next connection is served.
TEST_F(KeyWaits, AKeyWithoutAButtonNeverWaits) {
  PlugKey(KeyKind::kNoButton);
  for (const Operation& op : Operations()) {
    if (op.kind != KeyKind::kButton) continue;
    SCOPED_TRACE(op.name);
    Client c(KeySocketPath(1));
    EXPECT_EQ(simkey::Hex(Sw(op.begin(*this, c))), op.confirmed);
    if (*op.result != '\0') {
      EXPECT_EQ(Sw(Ask(c, H(op.result))), (Bytes{0x90, 0x00}));
    }
    c.Close();
    EXPECT_TRUE(NextIsServed());
  }
}

}  // namespace
