// End to end: a confirmation on the key's button through the installed ZizeWatch, a simulated
// key behind the fake libusb, and the scripted PIN pad daemon polling the lent key connection
// as the real one does.
#include <gtest/gtest.h>

#include <algorithm>

#include "PinpadProtocol.h"
#include "ScriptedPinpadDaemon.h"
#include "devcmd/KeyConfirm.h"
#include "devcmd/SlotAutoConnectAndLock.h"
#include "display.h"
#include "installed_daemon.h"

namespace {

using pinpadsim::ScriptedPinpadDaemon;
using pinpadsim::Step;

class ConfirmThroughZizeWatch : public rnbtest::InstalledDaemonTest {
 protected:
  void SetUp() override {
    rnbtest::InstalledDaemonTest::SetUp();
    ASSERT_TRUE(pinpadsim::InstallCountingStartScript());
    ASSERT_TRUE(daemon.Start());
    host.Plug(rnbtest::KeySpec("k1", simkey::Transport::Hid));
    ASSERT_TRUE(rnbtest::WaitForSlots(1));
    slot = rnbtest::Slots()[0];
    ASSERT_TRUE(pinpad.Start());
  }

  std::uint32_t slot = 0;
  ScriptedPinpadDaemon pinpad{{}, Step::Serve(50)};
};

TEST_F(ConfirmThroughZizeWatch, TheKeysButtonDecides) {
  struct Row {
    const char* button;
    unsigned int result;
    bool ended;  // FD 09 1B 00 00 reached the key
  } rows[] = {
      {"ok after=3", 0, false},
      {"cancel after=1", 0xFFFFFF9C, true},
      {"timeout", 0xE011000F, true},
      {"unplug after=1", 0x8010002E, false},  // last: the key is gone
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.button);
    host.ClearLog("k1");
    host.ArmButton("k1", row.button);
    host.Confirm("k1", "op=4");
    CKavroSocketIns ins;
    CSlotAutoConnectAndLock call(ins, slot);
    _S_DEV_CONFIG config{};
    EXPECT_EQ(row.result, _PressKeyConfirm(slot, static_cast<unsigned int>(ins.GetSocketID()),
                                           &config, PAD_CONFIRM_OP_VERIFYPIN, 6));
    const auto commands = rnbtest::KeyCommands(host, "k1");
    EXPECT_EQ(row.ended, rnbtest::Contains(commands, "FD091B0000"));
    if (row.result == 0) {
      // Three polls the key answered "still waiting", then OK.
      EXPECT_EQ(4, std::count(commands.begin(), commands.end(), "FD00000000"));
    }
  }
  EXPECT_TRUE(pinpadsim::WaitForStartScriptRuns(4));
}

TEST_F(ConfirmThroughZizeWatch, AConfirmationShowsItsTextInTheKeysOwnFont) {
  host.Confirm("k1", "op=204 text=确认ABC123");
  const simkey::DisplayView v = host.Display("k1");
  EXPECT_EQ("确认ABC123", v.text);
  EXPECT_TRUE(v.pending);
  EXPECT_EQ(0, v.font_mode);
  std::vector<simkey::Bytes> glyphs;
  for (std::size_t i = 0; i + 4 <= v.cells.size(); i += 4) {
    auto glyph = simkey::display::FontGlyph(&v.cells[i], v.code);
    ASSERT_TRUE(glyph) << i;
    glyphs.push_back(*glyph);
  }
  EXPECT_EQ(simkey::display::Picture(glyphs), v.picture);

  CKavroSocketIns ins;
  CSlotAutoConnectAndLock call(ins, slot);
  _S_DEV_CONFIG config{};
  EXPECT_EQ(0u, X_ButtonSign_ForFont(&ins, slot, static_cast<unsigned int>(ins.GetSocketID()),
                                     &config, 8, 0));
  EXPECT_FALSE(host.Display("k1").pending);
  EXPECT_EQ("确认ABC123", host.Display("k1").text);
}

}  // namespace
