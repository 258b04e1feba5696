// End to end: the installed KavroPinpadDaemon (offscreen) confirms on simulated keys through the
// installed ZizeWatch. Clients lend their key connection: the daemon's confirmation dialog puts
// the key's text on its display from the installed font file and the key's button script gives
// the result; two confirmations for two keys, the second asked while the first polls, each keep
// to their own key and are answered inner first; a client that finds the daemon busy confirms in
// its own process through libW5Pinpad_RNB.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "KavroPaths.h"
#include "KavroPinpad.h"
#include "PinpadClient.h"
#include "ScriptedPinpadDaemon.h"
#include "daemon_peer.h"
#include "devcmd/KavroSocketIns.h"
#include "devcmd/SlotAutoConnectAndLock.h"
#include "display.h"
#include "installed_daemon.h"
#include "textglyph/LoadFontMap.h"

namespace {

using daemontest::Bytes;
using daemontest::PinpadDaemonProcess;
using daemontest::RawPeer;

// What the key's display would show of its cells in its own font.
std::string OwnFontPicture(const simkey::DisplayView& v) {
  std::vector<simkey::Bytes> glyphs;
  for (std::size_t i = 0; i + 4 <= v.cells.size(); i += 4)
    glyphs.push_back(simkey::display::FontGlyph(&v.cells[i], v.code).value_or(simkey::Bytes{}));
  return simkey::display::Picture(glyphs);
}

std::vector<std::string> CommandKinds(const simkey::Host& host, const std::string& key) {
  std::vector<std::string> kinds;
  for (const std::string& c : rnbtest::KeyCommands(host, key))
    kinds.push_back(c.rfind("FCE103", 0) == 0 ? "glyphs" : c == "FD00000000" ? "poll" : c);
  return kinds;
}

class PinpadDaemonOnKeys : public rnbtest::InstalledDaemonTest {
 protected:
  void SetUp() override {
    rnbtest::InstalledDaemonTest::SetUp();
    ASSERT_TRUE(pinpadsim::InstallCountingStartScript());
    ASSERT_TRUE(daemon.Start());
    ASSERT_TRUE(pinpad.Start());
    ASSERT_GT(font.GetLength(), 0u);
  }
  void TearDown() override {
    EXPECT_TRUE(pinpad.Running()) << "the PIN pad daemon ended during the test";
    pinpad.Stop();
    rnbtest::InstalledDaemonTest::TearDown();
  }

  // Plugs a key whose display takes its glyphs from the host; its slot.
  std::uint32_t Plug(const std::string& name) {
    const std::vector<std::uint32_t> before = rnbtest::Slots();
    host.Plug(rnbtest::KeySpec(name, simkey::Transport::Ccid));
    EXPECT_TRUE(rnbtest::WaitForSlots(before.size() + 1));
    EXPECT_EQ(simkey::FromHex("9000"), host.Apdu(name, simkey::FromHex("FCE1040100")));
    host.ClearLog(name);
    for (std::uint32_t slot : rnbtest::Slots()) {
      if (std::find(before.begin(), before.end(), slot) == before.end()) return slot;
    }
    ADD_FAILURE() << "no slot for " << name;
    return 0;
  }

  // The request for a text the key gave, with the installed font file.
  tagPinpadDaemonParam SignRequest(std::uint32_t slot, simkey::Bytes& given) {
    tagPinpadDaemonParam request;
    FillSignConfirmRequest(&request, slot, given.data(), static_cast<std::uint32_t>(given.size()),
                           const_cast<unsigned char*>(font.GetData()), font.GetLength(), false,
                           PAD_FONT_GROUPS_DEFAULT, 0);
    return request;
  }

  // The key has been polled at least once (waits for it).
  bool Polled(const std::string& key) {
    return rnbtest::WaitFor([&] {
      const std::vector<std::string> kinds = CommandKinds(host, key);
      return std::find(kinds.begin(), kinds.end(), "poll") != kinds.end();
    }, 15000);
  }

  void ExpectShown(const std::string& key, const std::string& text) {
    const simkey::DisplayView v = host.Display(key);
    EXPECT_EQ(text, v.text) << key;
    EXPECT_EQ(v.cells.size() / 4, v.glyphs) << key;
    EXPECT_EQ(OwnFontPicture(v), v.picture) << key << ": the glyphs sent are the font's";
  }

  PinpadDaemonProcess pinpad;
  CLoadFontMap font{KavroPaths::kFontFile};
};

int Send(int descriptor, tagPinpadDaemonParam& request) {
  return sendToAndRecvFromPinpadDaemon(descriptor, reinterpret_cast<unsigned char*>(&request),
                                       sizeof(request));
}

TEST_F(PinpadDaemonOnKeys, ATextConfirmationShowsTheTextAndTheButtonDecides) {
  const std::uint32_t slot = Plug("k1");
  const std::string text = "转账金额12345元ABC";
  struct Row {
    const char* button;
    std::uint32_t result;
  } rows[] = {
      {"ok after=1", 0},
      {"cancel after=1", PINPAD_POLL_CANCELLED},
      {"timeout", PINPAD_POLL_TIMEOUT},
      {"unplug after=1", PINPAD_POLL_CONNECTION_LOST},  // last: the key is gone
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.button);
    host.ClearLog("k1");
    host.ArmButton("k1", row.button);
    simkey::Bytes given = host.Confirm("k1", "op=204 text=" + text);
    ASSERT_FALSE(given.empty());
    CKavroSocketIns ins;
    CSlotAutoConnectAndLock call(ins, slot);
    tagPinpadDaemonParam request = SignRequest(slot, given);
    ASSERT_TRUE(daemontest::Idle()) << "the last row's request is still counted";
    EXPECT_EQ(row.result, static_cast<std::uint32_t>(Send(ins.GetSocketID(), request)));
    const std::vector<std::string> kinds = CommandKinds(host, "k1");
    ASSERT_GE(kinds.size(), 2u);
    EXPECT_EQ("glyphs", kinds[0]) << "the glyphs come before the first poll";
    if (std::string(row.button).rfind("unplug", 0) == 0) break;
    ExpectShown("k1", text);
    // The lent connection is the client's again: the key answers its next command.
    EXPECT_EQ(0x9000u, ins.Execute(simkey::FromHex("FCE1040100").data(), 5));
  }
}

TEST_F(PinpadDaemonOnKeys, APlainConfirmationPollsTheButton) {
  const std::uint32_t slot = Plug("k1");
  host.ArmButton("k1", "ok after=2");
  host.Confirm("k1", "op=4");
  CKavroSocketIns ins;
  CSlotAutoConnectAndLock call(ins, slot);
  tagPinpadDaemonParam request;
  FillConfirmRequest(&request, slot, PAD_CONFIRM_OP_VERIFYPIN, false, 6);
  EXPECT_EQ(0, Send(ins.GetSocketID(), request));
  EXPECT_EQ((std::vector<std::string>{"poll", "poll", "poll"}), CommandKinds(host, "k1"));
}

// Two clients read the count 0 before either sends; the second request arrives while the first
// dialog polls its key, runs on top of it, and is answered first. Each key sees only its own
// text's glyphs and its own polls.
TEST_F(PinpadDaemonOnKeys, TwoConfirmationsOneInsideTheOtherKeepToTheirKeys) {
  const std::uint32_t slot1 = Plug("k1");
  const std::uint32_t slot2 = Plug("k2");
  host.ArmButton("k1", "ok after=6");
  host.ArmButton("k2", "cancel after=1");
  simkey::Bytes given1 = host.Confirm("k1", "op=204 text=甲方确认转账");
  simkey::Bytes given2 = host.Confirm("k2", "op=204 text=乙方");
  CKavroSocketIns ins1;
  CSlotAutoConnectAndLock call1(ins1, slot1);
  CKavroSocketIns ins2;
  CSlotAutoConnectAndLock call2(ins2, slot2);

  RawPeer outer;
  RawPeer inner;
  ASSERT_EQ(0, outer.ReadCount());
  ASSERT_EQ(0, inner.ReadCount());
  std::atomic<int> order{0};
  auto Run = [&order](RawPeer& peer, tagPinpadDaemonParam request, int key, const Bytes& text,
                      const Bytes& fontBlock, int* done) {
    request.bHasDescriptor = 1;
    EXPECT_TRUE(peer.SendRequest(request) && peer.Lend(key) && peer.SendBlock(text) &&
                peer.SendBlock(fontBlock));
    const std::uint32_t result = peer.ReadResult(60000).value_or(0xDEAD);
    *done = ++order;
    return result;
  };
  const Bytes fontBlock(font.GetData(), font.GetData() + font.GetLength());
  int outerDone = 0;
  int innerDone = 0;
  auto outerResult = std::async(std::launch::async, Run, std::ref(outer), SignRequest(slot1, given1),
                                ins1.GetSocketID(), Bytes(given1.begin(), given1.end()), fontBlock,
                                &outerDone);
  ASSERT_TRUE(Polled("k1")) << "the outer dialog polls its key";
  auto innerResult = std::async(std::launch::async, Run, std::ref(inner), SignRequest(slot2, given2),
                                ins2.GetSocketID(), Bytes(given2.begin(), given2.end()), fontBlock,
                                &innerDone);
  EXPECT_EQ(PINPAD_POLL_CANCELLED, innerResult.get());
  EXPECT_EQ(0u, outerResult.get());
  EXPECT_EQ(1, innerDone);
  EXPECT_EQ(2, outerDone);

  // Each key: its text's glyphs, then only polls (no glyphs of the other text in between).
  for (const char* key : {"k1", "k2"}) {
    const std::vector<std::string> kinds = CommandKinds(host, key);
    const auto firstPoll = std::find(kinds.begin(), kinds.end(), "poll");
    EXPECT_NE(kinds.begin(), firstPoll) << key;
    EXPECT_EQ(firstPoll - kinds.begin(), std::count(kinds.begin(), firstPoll, "glyphs")) << key;
    EXPECT_EQ(kinds.end() - firstPoll, std::count(firstPoll, kinds.end(), "poll")) << key;
  }
  const std::vector<std::string> kinds1 = CommandKinds(host, "k1");
  EXPECT_EQ(7, std::count(kinds1.begin(), kinds1.end(), "poll")) << "its own script to the end";
  ExpectShown("k1", "甲方确认转账");
  ExpectShown("k2", "乙方");
}

// While the daemon polls one key, a client for another key reads the count 1 and shows the
// confirmation in its own process, with the PIN pad library loaded here, polling its key itself.
TEST_F(PinpadDaemonOnKeys, ABusyDaemonLeavesTheConfirmationToTheClientsProcess) {
  const std::uint32_t slot1 = Plug("k1");
  const std::uint32_t slot2 = Plug("k2");
  host.ArmButton("k1", "ok after=8");
  host.ArmButton("k2", "ok after=1");
  simkey::Bytes given1 = host.Confirm("k1", "op=204 text=守护进程");
  host.Confirm("k2", "op=4");
  CKavroSocketIns ins1;
  CSlotAutoConnectAndLock call1(ins1, slot1);
  CKavroSocketIns ins2;
  CSlotAutoConnectAndLock call2(ins2, slot2);

  tagPinpadDaemonParam first = SignRequest(slot1, given1);
  auto firstResult = std::async(std::launch::async, [&] { return Send(ins1.GetSocketID(), first); });
  ASSERT_TRUE(Polled("k1"));
  {
    RawPeer probe;
    EXPECT_EQ(1, probe.ReadCount()) << "the daemon is busy";
  }
  tagPinpadDaemonParam second;
  FillConfirmRequest(&second, slot2, PAD_CONFIRM_OP_VERIFYPIN, false, 6);
  EXPECT_EQ(0, Send(ins2.GetSocketID(), second));
  EXPECT_EQ((std::vector<std::string>{"poll", "poll"}), CommandKinds(host, "k2"));
  EXPECT_EQ(0, firstResult.get());
  ExpectShown("k1", "守护进程");
  // The client went in-process: the PIN pad library is loaded here.
  EXPECT_NE(nullptr, ::dlopen(KavroPaths::kPinpadLibrary, RTLD_NOLOAD | RTLD_LAZY));
}

}  // namespace
