// libW5Pinpad_RNB's entry points and handlers, called through the built library on the test's
// own QApplication thread: the PIN handlers' state machines (tries, callback answers, boxes,
// PIN bytes), set-PIN and initialisation with the provisioning file, the confirmation and wait
// dispatch, the home page and the file exports.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDesktopServices>
#include <QFile>
#include <QFileDialog>
#include <QTest>
#include <QUrl>

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "KavroPaths.h"
#include "PinpadApi.h"
#include "devcmd/DevInitInfo.h"
#include "krwerror.h"
#include "support/ModalDriver.h"
#include "test_provisioning.h"
#include "test_time.h"

namespace prov = rnbtest::provisioning;

namespace {

// ---- scripted callbacks ------------------------------------------------------------------

struct Calls {
  // Answers by call count: the nth call across all callbacks returns answers[n-1], and calls past
  // the end repeat the last entry, so answers must not be empty unless thrown is set.
  std::vector<std::uint32_t> answers;  // one per call; the last repeats
  std::uint32_t thrown = 0;            // a KRW code thrown instead of answering (0: none)
  std::vector<std::string> pins;       // PIN bytes seen (old PIN for change, new PIN for init)
  std::vector<std::string> newPins;
  std::vector<std::uint32_t> slotIds;
  std::vector<std::uint32_t> users;
  // One raw copy of the init record per init call, read back by byte offset in the init test.
  std::vector<std::vector<unsigned char>> initRecords;
  std::vector<std::string> initAdminPins;
  // Points at the fixture's block; it is set in SetUp and read by InitCallback, so InitCallback
  // needs SetUp to have run.
  tagPADPARAM* block = nullptr;
  std::vector<std::string> blockPinsAtCall;  // the block's PIN bytes during each call
  // Every callback pushes onto pins or initRecords before calling this, so n is at least 1 and n -
  // 1 cannot wrap. With answers {A, 0} the first call gets A, the second 0 and a third 0 again. A
  // non-zero thrown makes every call throw before answers is read.
  std::uint32_t Next() {
    const std::size_t n = pins.size() + initRecords.size();
    if (thrown != 0) KRW::KrwThrow(thrown);
    return answers[std::min(n - 1, answers.size() - 1)];
  }
} g_calls;

// Copies exactly n bytes, so spaces, zero bytes and non-ASCII bytes are kept as typed.
std::string Bytes(const unsigned char* p, std::uint32_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

// Has the function-pointer type that Cb takes; records slot, user and PIN bytes, then answers from
// the script.
std::uint32_t VerifyCallback(std::uint32_t slot, std::uint32_t user, unsigned char* pin, std::uint32_t length) {
  g_calls.slotIds.push_back(slot);
  g_calls.users.push_back(user);
  g_calls.pins.push_back(Bytes(pin, length));
  return g_calls.Next();
}

// The old PIN goes into pins and the new one into newPins, so each change call adds one to the
// count that Next uses.
std::uint32_t ChangeCallback(std::uint32_t slot, std::uint32_t user, unsigned char* oldPin, std::uint32_t oldLength,
                             unsigned char* newPin, std::uint32_t newLength) {
  g_calls.slotIds.push_back(slot);
  g_calls.users.push_back(user);
  g_calls.newPins.push_back(Bytes(newPin, newLength));
  g_calls.pins.push_back(Bytes(oldPin, oldLength));
  return g_calls.Next();
}

// Copies sizeof(_S_DEV_INITINFO) bytes of the record as given. It also snapshots the first 8 bytes
// of the block's new-PIN field at call time, which shows what the handler put there before
// calling, while PinsZero later shows the field was wiped.
std::uint32_t InitCallback(std::uint32_t slot, void* record) {
  g_calls.slotIds.push_back(slot);
  const auto* info = static_cast<const _S_DEV_INITINFO*>(record);
  const auto* bytes = static_cast<const unsigned char*>(record);
  g_calls.initRecords.emplace_back(bytes, bytes + sizeof(_S_DEV_INITINFO));
  g_calls.initAdminPins.push_back(Bytes(info->pbSoPin, info->dwSoPinLength));
  g_calls.newPins.push_back(Bytes(info->pbUserPin, info->dwUserPinLength));
  g_calls.blockPinsAtCall.push_back(Bytes(g_calls.block->szNewPin, 8));
  return g_calls.Next();
}

// Counts poll calls and always returns g_pollAnswer, ignoring its arguments; with the default
// answer the poll never ends the request by itself.
int g_polls = 0;
std::uint32_t g_pollAnswer = PINPAD_POLL_AGAIN;
std::uint32_t Poll(std::uint32_t, unsigned char*, std::uint32_t, std::uint8_t, std::int8_t, std::uint32_t,
                   unsigned char*, std::uint32_t*, unsigned char*, std::uint32_t) {
  ++g_polls;
  return g_pollAnswer;
}

int g_waitCalls = 0;
// Returns false on the first call and true from the second on, so a caller that loops until true
// calls it exactly twice.
bool WaitEnds() { return ++g_waitCalls >= 2; }

// ---- scripting --------------------------------------------------------------------------

ModalDriver::Match Box(const char* text) { return BoxWithText(QString::fromUtf8(text)); }

// The wrong-PIN box text with n put in place of %1, matched exactly against the box that is shown.
QString Retry(int n) { return QString::fromUtf8("您的密码输入有误，还有%1次机会，请核对后重新输入。").arg(n); }
// Box text expected in the verify cases that end with no tries left.
const char kLocked[] = "您的密码已输入超过六次，现已冻结，请到银行重置后使用。";

class Entries : public ::testing::Test {
 protected:
  // Restores a clean state; the table-driven tests call it again before each case so that the
  // block, the script and the provisioning file of one case do not reach the next.
  void SetUp() override {
    // Resetting g_calls also clears its block pointer, which is why the pointer is set again
    // below.
    g_calls = Calls();
    block.ZeroFill();
    block.nUserType = PAD_USER_TYPE_USER;
    block.nSlotID = 3;
    block.bPinLenBound1 = block.bPinLenBound2 = 8;
    g_calls.block = &block;
    // Writes the provisioning file that set-PIN and init read; the missing-provisioning test
    // deletes or replaces it afterwards.
    ASSERT_TRUE(prov::WriteProvisionFile());
  }
  // Runs after the test body, so a dialog or box left visible by any case fails the test with its
  // class name.
  void TearDown() override {
    // No window is left behind.
    for (QWidget* w : QApplication::topLevelWidgets()) EXPECT_FALSE(w->isVisible()) << w->metaObject()->className();
  }
  // Sets only the request type and tries on the fixture's block and calls the entry with null
  // first and third arguments, the form every handler test here uses.
  std::uint32_t Indicator(std::uint32_t type, void* callback, std::uint8_t tries) {
    block.nRequestType = type;
    block.bTriesLeft = tries;
    return Pinpad_Indicator(nullptr, callback, nullptr, &block);
  }
  // True when both 64-byte PIN fields of the block are all zero, which each handler test expects
  // once the entry has returned, whatever the result.
  bool PinsZero() const {
    for (int i = 0; i < 64; ++i) {
      if (block.szPin[i] != 0 || block.szNewPin[i] != 0) return false;
    }
    return true;
  }
  tagPADPARAM block;
};

// The entry takes the callback as void*; this only casts the verify-shaped pointer, while the
// other callbacks are cast where they are passed.
void* Cb(std::uint32_t (*f)(std::uint32_t, std::uint32_t, unsigned char*, std::uint32_t)) {
  return reinterpret_cast<void*>(f);
}

// ---- verify -------------------------------------------------------------------------------

struct VerifyCase {
  const char* what;
  std::uint8_t tries;
  std::vector<std::uint32_t> answers;
  std::uint32_t thrown;
  std::vector<std::string> typed;  // PIN per dialog; "" cancels
  std::vector<QString> boxesAfter;  // box texts expected after each callback, in order
  // Expected return value of the entry.
  std::uint32_t result;
  // Expected bTriesLeft once the entry has returned.
  std::uint8_t triesAfter;
};

// Trace of "tries 3, wrong then right": the first PIN is answered 0xE0110012 and the Retry(2) box
// follows, the dialog comes back, the second PIN is answered 0, the entry returns 0 and tries end
// at 2.
TEST_F(Entries, VerifyPin) {
  const VerifyCase cases[] = {
      {"tries 0: locked box only", 0, {0}, 0, {}, {QString::fromUtf8(kLocked)}, 0xE0110010, 0},
      {"tries 1, wrong: retry then locked", 1, {0xE0110011}, 0, {"Ab3$efG8"},
       {Retry(1), QString::fromUtf8(kLocked)}, 0xE0110010, 0},
      {"tries 3, wrong then right", 3, {0xE0110012, 0}, 0, {"wrong123", "Right123"}, {Retry(2)}, 0, 2},
      {"thrown lock code", 3, {0}, 0xE0110010, {"Ab3$efG8"}, {QString::fromUtf8(kLocked)}, 0xE0110010, 3},
      {"no key: returned at once", 3, {0x8010002E}, 0, {"Ab3$efG8"}, {}, 0x8010002E, 3},
      {"cancelled", 3, {0}, 0, {""}, {}, PINPAD_RESULT_CANCELLED, 3},
  };
  for (const VerifyCase& c : cases) {
    // Reset per case; the ModalDriver is built inside the loop so its script belongs to one case
    // only.
    SetUp();
    g_calls.answers = c.answers;
    g_calls.thrown = c.thrown;
    ModalDriver driver;
    std::size_t box = 0;
    for (std::size_t i = 0; i < c.typed.size(); ++i) {
      // A cancelled dialog sends nothing to the callback, so its empty entry is left out of the
      // expected PINs below.
      if (c.typed[i].empty()) {
        driver.Then("verify (cancel)", IsNamed("VerifyPinDialog"), [](QWidget* w) { ClickButton(w, "pushButtonCancel"); });
        continue;
      }
      driver.Then("verify", IsNamed("VerifyPinDialog"), TypeOnKeyboardAndOk("passwordLineEdit", c.typed[i]));
      // The wrong-PIN box of this round (shown before the dialog comes back).
      if (i + 1 < c.typed.size() && box < c.boxesAfter.size()) {
        driver.Then("box", BoxWithText(c.boxesAfter[box++]), ClickBoxButton);
      }
    }
    // Boxes not placed between dialogs come after the last one; for tries 1 both the Retry(1) box
    // and the locked box follow the single dialog.
    for (; box < c.boxesAfter.size(); ++box) driver.Then("box", BoxWithText(c.boxesAfter[box]), ClickBoxButton);
    EXPECT_EQ(Indicator(PAD_USE_TYPE_VERIFYPIN, Cb(VerifyCallback), c.tries), c.result) << c.what;
    driver.ExpectAllDone();
    EXPECT_EQ(block.bTriesLeft, c.triesAfter) << c.what;
    std::vector<std::string> expected;
    for (const std::string& t : c.typed) {
      if (!t.empty()) expected.push_back(t);
    }
    EXPECT_EQ(g_calls.pins, expected) << c.what;
    // Every callback call received slot 3 and user 2 from the block built in SetUp.
    for (std::uint32_t slot : g_calls.slotIds) EXPECT_EQ(slot, 3u);
    for (std::uint32_t user : g_calls.users) EXPECT_EQ(user, 2u);
    // Checked also for the cancelled case and for the thrown code.
    EXPECT_TRUE(PinsZero()) << c.what;
  }
}

// Accepting the dialog with nothing typed shows the empty-PIN box and then the dialog again; the
// callback runs only once, with the inner spaces of "12 45 78" kept.
TEST_F(Entries, VerifyAskedAgainAfterAnEmptyPin) {
  g_calls.answers = {0};
  ModalDriver driver;
  driver.Then("verify, accepted empty", IsNamed("VerifyPinDialog"), AcceptWindow)
      .Then("empty box", Box("输入的密码为空"), ClickBoxButton)
      .Then("verify again", IsNamed("VerifyPinDialog"), TypeOnKeyboardAndOk("passwordLineEdit", "12 45 78"));
  EXPECT_EQ(Indicator(PAD_USE_TYPE_VERIFYPIN, Cb(VerifyCallback), 6), 0u);
  driver.ExpectAllDone();
  EXPECT_EQ(g_calls.pins, std::vector<std::string>{"12 45 78"});
}

// ---- change and set -----------------------------------------------------------------------

TEST_F(Entries, ChangePin) {
  struct {
    const char* what;
    std::vector<std::uint32_t> answers;
    int dialogs;
    std::uint32_t result;
    std::uint8_t triesAfter;
  } cases[] = {
      {"time-out returned, PINs zeroed", {0xE011000F}, 1, 0xE011000F, 5},
      {"wrong, then done", {0xE0110014, 0}, 2, 0, 4},
      {"success", {0}, 1, 0, 5},
  };
  // Trace of "wrong, then done": the first answer brings the Retry(4) box and a second dialog, the
  // answer 0 ends it, and tries go from 5 to 4. The time-out answer is returned after one dialog
  // with tries still 5.
  for (const auto& c : cases) {
    SetUp();
    g_calls.answers = c.answers;
    ModalDriver driver;
    for (int i = 0; i < c.dialogs; ++i) {
      driver.Then("change", IsNamed("ChangePinDialog"), ChangePinTo("Old1234x", "New5678y"));
      if (i + 1 < c.dialogs) driver.Then("retry box", BoxWithText(Retry(4)), ClickBoxButton);
    }
    EXPECT_EQ(Indicator(PAD_USE_TYPE_CHANGEPIN, reinterpret_cast<void*>(&ChangeCallback), 5), c.result) << c.what;
    driver.ExpectAllDone();
    EXPECT_EQ(block.bTriesLeft, c.triesAfter) << c.what;
    // One callback call per dialog; back() below needs at least one, which every case has.
    EXPECT_EQ(g_calls.pins.size(), static_cast<std::size_t>(c.dialogs));
    EXPECT_EQ(g_calls.pins.back(), "Old1234x");
    EXPECT_EQ(g_calls.newPins.back(), "New5678y");
    EXPECT_TRUE(PinsZero()) << c.what;
  }
  // Cancelling ends with the cancelled result and no callback call.
  SetUp();
  ModalDriver cancel;
  cancel.Then("change (cancel)", IsNamed("ChangePinDialog"), [](QWidget* w) { ClickButton(w, "pushButtonCancel"); });
  EXPECT_EQ(Indicator(PAD_USE_TYPE_CHANGEPIN, reinterpret_cast<void*>(&ChangeCallback), 5), PINPAD_RESULT_CANCELLED);
  cancel.ExpectAllDone();
  EXPECT_TRUE(g_calls.pins.empty());
}

// The old PIN passed to the callback is the default user PIN from the provisioning file, not
// typed. After the rejected answer and its box no second dialog appears, the code is returned and
// tries stay at 6.
TEST_F(Entries, SetPinChangesTheDefaultPinOnce) {
  g_calls.answers = {0xE0110013};
  ModalDriver driver;
  driver.Then("set", IsNamed("changeDefaultPinDialog"), TypeTwiceAndOk("Fresh987"))
      .Then("retry box", BoxWithText(Retry(3)), ClickBoxButton);
  EXPECT_EQ(Indicator(PAD_USE_TYPE_SETPIN, reinterpret_cast<void*>(&ChangeCallback), 6), 0xE0110013u);
  driver.ExpectAllDone();
  EXPECT_EQ(g_calls.pins, std::vector<std::string>{prov::kDefaultUserPin});  // no second dialog
  EXPECT_EQ(g_calls.newPins, std::vector<std::string>{"Fresh987"});
  EXPECT_EQ(block.bTriesLeft, 6);
  EXPECT_TRUE(PinsZero());

  SetUp();
  ModalDriver cancel;
  // Closing the dialog without confirming is returned as 0xE011F001.
  cancel.Then("set (cancel)", IsNamed("changeDefaultPinDialog"), RejectWindow);
  EXPECT_EQ(Indicator(PAD_USE_TYPE_SETPIN, reinterpret_cast<void*>(&ChangeCallback), 6), 0xE011F001u);
  cancel.ExpectAllDone();
}

// ---- initialisation -----------------------------------------------------------------------

std::vector<unsigned char> Hex(const char* hex) {
  std::vector<unsigned char> out;
  // Reads two characters at a time and stops when fewer than two remain, so "0A1" gives {0x0A}; a
  // pair that is not hex makes std::stoi throw.
  for (std::size_t i = 0; hex[i] != 0 && hex[i + 1] != 0; i += 2) {
    out.push_back(static_cast<unsigned char>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
  }
  return out;
}

// The first answer rejects the PIN and a second dialog follows; the second answer 0 ends the
// request.
TEST_F(Entries, InitDevFillsTheRecordAndRepeatsOnRejectedPins) {
  g_calls.answers = {0xE0E063C4, 0};
  ModalDriver driver;
  driver.Then("init", IsNamed("InitDeviceDialog"), TypeTwiceAndOk("Init2468"))
      .Then("init again", IsNamed("InitDeviceDialog"), TypeTwiceAndOk("Init1357"));
  EXPECT_EQ(Indicator(PAD_USE_TYPE_INITDEV, reinterpret_cast<void*>(&InitCallback), 6), 0u);
  driver.ExpectAllDone();
  ASSERT_EQ(g_calls.initRecords.size(), 2u);
  const std::vector<unsigned char>& r = g_calls.initRecords[0];
  // Reads a 32-bit field in host byte order at a byte offset of the first record.
  auto u32 = [&r](std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, r.data() + at, 4);
    return v;
  };
  EXPECT_EQ(u32(0), 72u);
  EXPECT_EQ(u32(4), 16u);
  EXPECT_EQ(u32(8), 16u);
  EXPECT_EQ(u32(20), 6u);
  EXPECT_EQ(u32(24), 8u);
  EXPECT_EQ(u32(36), 0u);
  // Reads up to byte 71, so the record must be at least 72 bytes long.
  for (std::size_t i = 48; i < 72; ++i) EXPECT_EQ(r[i], 0) << i;
  // The admin PIN in the record is the provisioning hex string decoded into bytes, not the text
  // itself.
  const std::vector<unsigned char> admin = Hex(prov::kAdminPin);
  EXPECT_EQ(g_calls.initAdminPins[0], std::string(admin.begin(), admin.end()));
  EXPECT_EQ(g_calls.newPins, (std::vector<std::string>{"Init2468", "Init1357"}));
  // Each callback saw its own new PIN in the block; PinsZero then shows the block was wiped after
  // the last one.
  EXPECT_EQ(g_calls.blockPinsAtCall, (std::vector<std::string>{"Init2468", "Init1357"}));
  EXPECT_TRUE(PinsZero());

  SetUp();
  // Unlike the first answer above, this one ends the request after a single dialog and is itself
  // returned.
  g_calls.answers = {0xE0E063C0};
  ModalDriver once;
  once.Then("init", IsNamed("InitDeviceDialog"), TypeTwiceAndOk("Init2468"));
  EXPECT_EQ(Indicator(PAD_USE_TYPE_INITDEV, reinterpret_cast<void*>(&InitCallback), 6), 0xE0E063C0u);
  once.ExpectAllDone();
  EXPECT_TRUE(PinsZero());
}

// Each case leaves set-PIN or init without usable provisioning data: no file, an admin PIN of 31
// hex digits, a G among the digits, or no default user PIN. The entry must return 0xE0110003
// before any window opens.
TEST_F(Entries, MissingProvisioningShowsNoDialog) {
  struct {
    const char* what;
    std::string file;  // "" : no file
    std::uint32_t type;
  } cases[] = {
      {"no file: init", "", PAD_USE_TYPE_INITDEV},
      {"no file: set PIN", "", PAD_USE_TYPE_SETPIN},
      {"admin PIN of 31 digits", "[Provision]\nAdminPin=5E1A0C93D27B46F8A1305C6E9B27D84\nDefaultUserPin=1\n",
       PAD_USE_TYPE_INITDEV},
      {"admin PIN not hex", "[Provision]\nAdminPin=5E1A0C93D27B46F8A1305C6E9B27D84G\n", PAD_USE_TYPE_INITDEV},
      {"no default PIN", "[Provision]\nAdminPin=5E1A0C93D27B46F8A1305C6E9B27D84F\n", PAD_USE_TYPE_SETPIN},
  };
  for (const auto& c : cases) {
    SetUp();
    ::unlink(KavroPaths::kProvisionFile);
    // An empty file field means the file stays deleted.
    if (!c.file.empty()) std::ofstream(KavroPaths::kProvisionFile) << c.file;
    ModalDriver driver(1500);
    // The callback shape matches the request type, as in the other handler tests.
    void* callback = c.type == PAD_USE_TYPE_INITDEV ? reinterpret_cast<void*>(&InitCallback)
                                                    : reinterpret_cast<void*>(&ChangeCallback);
    EXPECT_EQ(Indicator(c.type, callback, 6), 0xE0110003u) << c.what;
    driver.ExpectAllDone();
    // An empty Seen() means no window appeared at all during the call.
    EXPECT_TRUE(driver.Seen().empty()) << c.what;
  }
}

// ---- dispatch, confirmation and wait --------------------------------------------------------

TEST_F(Entries, RefusedRequestsOpenNoWindow) {
  struct {
    const char* what;
    std::function<std::uint32_t()> call;
  } cases[] = {
      {"indicator: null callback", [this] { return Pinpad_Indicator(nullptr, nullptr, nullptr, &block); }},
      {"indicator: null block", [] { return Pinpad_Indicator(nullptr, Cb(VerifyCallback), nullptr, nullptr); }},
      {"indicator: type 999", [this] { return Indicator(999, Cb(VerifyCallback), 3); }},
      {"indicator: type 204", [this] { return Indicator(204, Cb(VerifyCallback), 3); }},
      {"create key: 150", [this] { return Pinpad_CreateKeyEx(5, reinterpret_cast<void*>(&Poll), nullptr, &block, 150); }},
      {"create key: 101", [this] { return Pinpad_CreateKeyEx(5, reinterpret_cast<void*>(&Poll), nullptr, &block, 101); }},
      {"create key: 0x100001", [this] { return Pinpad_CreateKeyEx(5, reinterpret_cast<void*>(&Poll), nullptr, &block, 0x100001); }},
      {"create key: null callback", [this] { return Pinpad_CreateKeyEx(5, nullptr, nullptr, &block, 999); }},
  };
  // Each null argument or refused type must fail without opening a window. Types 999 and 204,
  // refused here by the indicator, are accepted by Pinpad_CreateKeyEx in the next test. The
  // counters checked below show that no callback ran.
  for (const auto& c : cases) {
    ModalDriver driver(1000);
    EXPECT_EQ(c.call(), PINPAD_RESULT_FAILED) << c.what;
    driver.ExpectAllDone();
    EXPECT_TRUE(driver.Seen().empty()) << c.what;
  }
  EXPECT_EQ(g_polls, 0);
  EXPECT_TRUE(g_calls.pins.empty());
}

// With PINPAD_POLL_AGAIN the poll never finishes, so the driver waits for at least one poll and
// then rejects the ConfirmGui window; the result then depends on the type, 2 for 999 and
// 0xE011F001 for 204. Other answers end the request through the poll without a window and are
// returned as they are.
TEST_F(Entries, ConfirmationsAndTheWaitDialog) {
  struct {
    const char* what;
    std::uint32_t padType;
    std::uint32_t answer;  // PINPAD_POLL_AGAIN: closed from outside
    std::uint32_t result;
  } cases[] = {
      {"999 answered", 999, 0, 0},
      {"999 closed from outside", 999, PINPAD_POLL_AGAIN, 2},
      {"204 closed from outside", 204, PINPAD_POLL_AGAIN, 0xE011F001},
      {"250 cancelled on the key", 250, 0xE011F001, 0xE011F001},
      {"204 timed out on the key", 204, 0xE011F002, 0xE011F002},
  };
  for (const auto& c : cases) {
    g_polls = 0;
    g_pollAnswer = c.answer;
    ModalDriver driver;
    if (c.answer == PINPAD_POLL_AGAIN) {
      driver.Then("confirm", IsNamed("ConfirmGui"), [](QWidget* w) {
        // qWaitFor processes events while it waits, up to the scaled limit, so the window is
        // closed only after the first poll.
        EXPECT_TRUE(QTest::qWaitFor([] { return g_polls >= 1; }, rnbtest::ScaledMs(10000)));
        RejectWindow(w);
      });
    }
    EXPECT_EQ(Pinpad_CreateKeyEx(9, reinterpret_cast<void*>(&Poll), nullptr, &block, c.padType), c.result) << c.what;
    driver.ExpectAllDone();
    EXPECT_GE(g_polls, 1) << c.what;
  }
  // Both entries run the wait dialog with WaitEnds as their end test: each must call it exactly
  // twice, stop when it returns true, and return PINPAD_RESULT_FAILED.
  for (int entry = 0; entry < 2; ++entry) {
    g_waitCalls = 0;
    block.nRequestType = PAD_USE_TYPE_WAIT;
    const std::uint32_t r = entry == 0 ? Pinpad_Indicator(nullptr, reinterpret_cast<void*>(&WaitEnds), nullptr, &block)
                                       : Pinpad_CreateKeyEx(0xFFFFFFFFu, reinterpret_cast<void*>(&WaitEnds), nullptr,
                                                            &block, PAD_USE_TYPE_WAIT);
    EXPECT_EQ(r, PINPAD_RESULT_FAILED);
    EXPECT_EQ(g_waitCalls, 2);
  }
}

// ---- home page and files ------------------------------------------------------------------

class UrlRecorder : public QObject {
  Q_OBJECT
 public:
  QList<QUrl> urls;
 public slots:
  // QDesktopServices finds this slot by name, so UrlRecorder needs Q_OBJECT and the moc output
  // included at the end of the file.
  void open(const QUrl& url) { urls << url; }
};

// Handlers for both schemes send the home page URL to the recorder instead of a browser; they are
// removed before the local recorder goes out of scope.
TEST_F(Entries, HomePageGoesToTheUrlHandler) {
  UrlRecorder recorder;
  QDesktopServices::setUrlHandler("https", &recorder, "open");
  QDesktopServices::setUrlHandler("http", &recorder, "open");
  block.nRequestType = PAD_USE_TYPE_OPENWEB;
  EXPECT_EQ(Pinpad_Indicator(nullptr, Cb(VerifyCallback), nullptr, &block), 0u);
  ASSERT_EQ(recorder.urls.size(), 1);
  EXPECT_EQ(recorder.urls[0], QUrl(QString::fromUtf8(KavroPaths::kBankHomePage)));
  QDesktopServices::unsetUrlHandler("https");
  QDesktopServices::unsetUrlHandler("http");
  // The callback passed is never called for this request.
  EXPECT_TRUE(g_calls.pins.empty());
}

// A non-ASCII file name and text holding bytes that are not valid UTF-8 check that both the path
// and the contents pass through unchanged.
TEST_F(Entries, FileExportsKeepBytes) {
  const QString dir = QDir::currentPath();
  const QString chosen = dir + QString::fromUtf8("/保存-ü.log");
  std::string text = "line 1\n\xE4\xB8\xAD \xFF\x80 end";
  ModalDriver save;
  save.Then("save", IsA<QFileDialog>(), [&](QWidget* w) {
    auto* files = static_cast<QFileDialog*>(w);
    EXPECT_EQ(files->windowTitle(), QString::fromUtf8("保存文件"));
    ChooseFile(files, chosen);
  });
  // The entry reads the text through a char pointer; the string supplies the bytes and a
  // terminating zero.
  EXPECT_TRUE(Pinpad_SaveFile(&text[0]));
  save.ExpectAllDone();
  QFile written(chosen);
  ASSERT_TRUE(written.open(QIODevice::ReadOnly));
  EXPECT_EQ(written.readAll().toStdString(), text);
  written.close();

  ModalDriver cancel;
  cancel.Then("save (cancel)", IsA<QFileDialog>(), RejectWindow);
  // never.log is only checked for absence: a cancelled save writes nothing there.
  const QString other = dir + "/never.log";
  EXPECT_FALSE(Pinpad_SaveFile(&text[0]));
  cancel.ExpectAllDone();
  EXPECT_FALSE(QFile::exists(other));

  // Filled with 'X' so EXPECT_STREQ below passes only if the entry wrote a terminating zero; the
  // path is expected in QFile::encodeName form.
  std::vector<char> path(PATH_MAX, 'X');
  ModalDriver open;
  open.Then("open", IsA<QFileDialog>(), [&](QWidget* w) {
    auto* files = static_cast<QFileDialog*>(w);
    EXPECT_EQ(files->windowTitle(), "open file");
    ChooseFile(files, chosen);
  });
  EXPECT_EQ(Pinpad_NSChooseFile(path.data()), 1);
  open.ExpectAllDone();
  EXPECT_STREQ(path.data(), QFile::encodeName(chosen).constData());
  ModalDriver openCancel;
  openCancel.Then("open (cancel)", IsA<QFileDialog>(), RejectWindow);
  // A cancelled choice returns 0.
  EXPECT_EQ(Pinpad_NSChooseFile(path.data()), 0);
  openCancel.ExpectAllDone();
  // Removes the saved file so the next run starts without it.
  QFile::remove(chosen);
}

// Run's confirmation must be gone by TearDown, which fails on any visible window; qWait lets
// queued events run first. The other entries are called with empty arguments and return 0.
TEST_F(Entries, RunShowsAndDestroysAConfirmation) {
  ::Run();
  QTest::qWait(50);
  DePinPadSo nothing;
  (void)nothing;
  EXPECT_EQ(MessageEnc(0, nullptr), 0u);
  EXPECT_EQ(SetLanguage(nullptr, 0), 0u);
  std::uint32_t code = 5;
  EXPECT_EQ(Pinpad_Param(&code), 0u);
}

}  // namespace

#include "entries_test.moc"
