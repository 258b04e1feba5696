// End to end: the PIN pad daemon's sign callback on a key connection of the installed ZizeWatch,
// called every 500 ms by a confirmation dialog (the stub PIN pad library's), with the installed
// FontLib.map: the simulated key's display shows the text the key asked to confirm, its button
// script decides the result, and a text the key sends with a 9001 is drawn before the next poll.
// Then the same through the PIN pad daemon client and the scripted daemon, which confirms a text
// with this callback.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>

#include "KavroPaths.h"
#include "KeyCallbacks.h"
#include "PinpadStub.h"
#include "ScriptedPinpadDaemon.h"
#include "devcmd/KeyConfirm.h"
#include "devcmd/SlotAutoConnectAndLock.h"
#include "display.h"
#include "installed_daemon.h"
#include "textglyph/LoadFontMap.h"

namespace {

using pinpadsim::ScriptedPinpadDaemon;
using pinpadsim::Step;

// The confirmation dialog of the stub PIN pad library, polling every 500 ms.
std::uint32_t RunDialog(unsigned int descriptor, tagPADPARAM& block) {
  void* library = ::dlopen(KavroPaths::kPinpadLibrary, RTLD_NOW);
  if (library == nullptr) return 0xDEAD;
  auto createKey = reinterpret_cast<PFN_Pinpad_CreateKeyEx>(::dlsym(library, "Pinpad_CreateKeyEx"));
  auto reset = reinterpret_cast<PFN_PinpadStub_Reset>(::dlsym(library, "PinpadStub_Reset"));
  std::uint32_t result = 0xDEAD;
  if (createKey != nullptr && reset != nullptr) {
    reset();  // the dialog's own interval
    result = createKey(descriptor, reinterpret_cast<void*>(&pinpad_daemon::SignPoll), nullptr,
                       &block, PAD_USE_TYPE_SIGNCONFIRM);
  }
  ::dlclose(library);
  return result;
}

// What the key's display would show of its cells in its own font.
std::string OwnFontPicture(const simkey::DisplayView& v) {
  std::vector<simkey::Bytes> glyphs;
  for (std::size_t i = 0; i + 4 <= v.cells.size(); i += 4)
    glyphs.push_back(simkey::display::FontGlyph(&v.cells[i], v.code).value_or(simkey::Bytes{}));
  return simkey::display::Picture(glyphs);
}

class SignCallbackThroughZizeWatch : public rnbtest::InstalledDaemonTest {
 protected:
  void SetUp() override {
    rnbtest::InstalledDaemonTest::SetUp();
    ASSERT_TRUE(daemon.Start());
    host.Plug(rnbtest::KeySpec("k1", simkey::Transport::Ccid));
    ASSERT_TRUE(rnbtest::WaitForSlots(1));
    slot = rnbtest::Slots()[0];
    ASSERT_EQ(simkey::FromHex("9000"), host.Apdu("k1", simkey::FromHex("FCE1040100")));
    host.ClearLog("k1");
    ASSERT_GT(font.GetLength(), 0u);
  }

  // The dialog's block for a text the key gave.
  tagPADPARAM Block(const simkey::Bytes& text) {
    std::memset(buffer, 0, sizeof(buffer));
    std::memcpy(buffer, text.data(), text.size());
    tagPADPARAM block;
    block.ZeroFill();
    block.pbInsRecv = buffer;
    block.nInsRecvLen = static_cast<std::uint32_t>(text.size());
    block.pbFontMap = const_cast<unsigned char*>(font.GetData());
    block.nFontMapLen = font.GetLength();
    block.cCodeForm = 0;
    block.nFontGroups = 8;
    return block;
  }

  std::uint32_t slot = 0;
  CLoadFontMap font{KavroPaths::kFontFile};
  unsigned char buffer[PINPAD_INSRECV_MAX];
};

TEST_F(SignCallbackThroughZizeWatch, TheKeyShowsTheTextAndItsButtonDecides) {
  const std::string text = "转账金额12345元ABC";
  struct Row {
    const char* button;
    std::uint32_t result;
  } rows[] = {
      {"ok after=1", 0},
      {"cancel after=1", 0xE011F001},
      {"timeout", 0xE011F002},
      {"unplug after=1", 0xA0120008},  // last: the key is gone
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.button);
    host.ClearLog("k1");
    host.ArmButton("k1", row.button);
    const simkey::Bytes given = host.Confirm("k1", "op=204 text=" + text);
    ASSERT_FALSE(given.empty());
    CKavroSocketIns ins;
    CSlotAutoConnectAndLock call(ins, slot);
    tagPADPARAM block = Block(given);
    EXPECT_EQ(row.result, RunDialog(static_cast<unsigned int>(ins.GetSocketID()), block));
    const auto commands = rnbtest::KeyCommands(host, "k1");
    ASSERT_GE(commands.size(), 3u);
    EXPECT_EQ("FCE10300", commands[0].substr(0, 8)) << "the glyphs come first";
    if (std::string(row.button).rfind("unplug", 0) == 0) break;
    const simkey::DisplayView v = host.Display("k1");
    EXPECT_EQ(text, v.text);
    EXPECT_EQ(v.cells.size() / 4, v.glyphs);
    EXPECT_EQ(OwnFontPicture(v), v.picture) << "the glyphs sent are the font's";
  }
}

TEST_F(SignCallbackThroughZizeWatch, ANewTextIsDrawnBeforeTheNextPoll) {
  host.ArmButton("k1", "show text=请再次确认 after=1");
  host.ArmButton("k1", "ok after=1");
  const simkey::Bytes given = host.Confirm("k1", "op=204 text=第一");
  CKavroSocketIns ins;
  CSlotAutoConnectAndLock call(ins, slot);
  tagPADPARAM block = Block(given);
  EXPECT_EQ(0u, RunDialog(static_cast<unsigned int>(ins.GetSocketID()), block));
  std::vector<std::string> kinds;
  for (const std::string& c : rnbtest::KeyCommands(host, "k1"))
    kinds.push_back(c.substr(0, 6) == "FCE103" ? "glyphs" : c == "FD00000000" ? "poll" : c);
  EXPECT_EQ((std::vector<std::string>{"glyphs", "poll", "poll", "glyphs", "poll", "poll"}),
            kinds);
  const simkey::DisplayView v = host.Display("k1");
  EXPECT_EQ("请再次确认", v.text);
  EXPECT_EQ(5u, v.glyphs);
  EXPECT_EQ(OwnFontPicture(v), v.picture);
}

// The client lends the connection to the scripted daemon, which confirms with this callback.
TEST_F(SignCallbackThroughZizeWatch, ThroughThePinpadClientAndTheScriptedDaemon) {
  ASSERT_TRUE(pinpadsim::InstallCountingStartScript());
  ScriptedPinpadDaemon pinpad({}, Step::Serve(100));
  ASSERT_TRUE(pinpad.Start());
  host.ArmButton("k1", "ok after=2");
  const simkey::Bytes given = host.Confirm("k1", "op=204 text=确认ABC");
  CKavroSocketIns ins;
  CSlotAutoConnectAndLock call(ins, slot);
  // The signing command's answer as the key gave it: the text and 9001.
  host.ArmFault("k1", "status match=FD0000DA00 sw=9001 data=" + simkey::Hex(given));
  ASSERT_EQ(0x9001, ins.Execute(simkey::FromHex("FD0000DA00").data(), 5));
  _S_DEV_CONFIG config{};
  config.bFontMode = 0x31;
  EXPECT_EQ(0u, X_ButtonSign_ForFont(&ins, slot, static_cast<unsigned int>(ins.GetSocketID()),
                                     &config, 8, 0));
  const simkey::DisplayView v = host.Display("k1");
  EXPECT_EQ("确认ABC", v.text);
  EXPECT_EQ(5u, v.glyphs);
  EXPECT_FALSE(v.pending);
  EXPECT_EQ(OwnFontPicture(v), v.picture);
  ASSERT_TRUE(pinpad.WaitForRecords(1));
  EXPECT_EQ(3u, pinpad.Records()[0].pollCodes.size());
}

}  // namespace
