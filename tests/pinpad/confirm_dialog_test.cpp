// The confirmation dialog (poll of the key's button every 500 ms) and the wait dialog.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFileDialog>
#include <QLabel>
#include <QMovie>
#include <QTest>

#include <limits.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "ConfirmGui.h"
#include "PinpadProtocol.h"
#include "WaitLongTimeOperateWidget.h"
#include "krwerror.h"
#include "support/ModalDriver.h"
#include "test_time.h"

namespace {

// What the poll callback saw and what it answers, call by call.
struct PollScript {
  std::vector<std::uint32_t> answers;  // the last one repeats
  // When set, Poll throws the scheduled answer through KRW::KrwThrow instead of returning it.
  bool throwKrw = false;
  // Number of polls made so far; it also indexes answers.
  int calls = 0;
  std::uint32_t device = 0;
  std::vector<unsigned char> keyInfo;
  std::uint32_t keyInfoLength = 0;
  std::uint8_t displayByte = 0;
  std::int8_t codeForm = 0;
  std::uint32_t fontGroups = 0;
  // The pointers are kept as passed, so the tests compare them by identity with the fixture's own
  // buffers.
  unsigned char* insRecv = nullptr;
  std::uint32_t* insRecvLength = nullptr;
  unsigned char* fontMap = nullptr;
  std::uint32_t fontMapLength = 0;
  std::uint32_t requestTypeSeen = 0;
  // The fixture's parameter block; Poll reads its request type on each call, so it must be set
  // before the first poll.
  tagPADPARAM* block = nullptr;
} g_poll;

// Records every argument of the latest call in g_poll, then gives the scripted answer.
std::uint32_t Poll(std::uint32_t device, unsigned char* keyInfo, std::uint32_t keyInfoLength,
                   std::uint8_t displayByte, std::int8_t codeForm, std::uint32_t fontGroups,
                   unsigned char* insRecv, std::uint32_t* insRecvLength, unsigned char* fontMap,
                   std::uint32_t fontMapLength) {
  PollScript& s = g_poll;
  s.device = device;
  s.keyInfo.assign(keyInfo, keyInfo + keyInfoLength);
  s.keyInfoLength = keyInfoLength;
  s.displayByte = displayByte;
  s.codeForm = codeForm;
  s.fontGroups = fontGroups;
  s.insRecv = insRecv;
  s.insRecvLength = insRecvLength;
  s.fontMap = fontMap;
  s.fontMapLength = fontMapLength;
  s.requestTypeSeen = s.block->nRequestType;
  // The index is the call count capped at the last entry: answers {AGAIN, CANCELLED} give AGAIN,
  // CANCELLED, CANCELLED and so on. answers must hold at least one entry.
  const std::size_t at = std::min<std::size_t>(static_cast<std::size_t>(s.calls), s.answers.size() - 1);
  ++s.calls;
  if (s.throwKrw) KRW::KrwThrow(s.answers[at]);
  return s.answers[at];
}

class ConfirmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // g_poll is global and outlives a test, so it is reset here and then pointed at this fixture's
    // block.
    g_poll = PollScript();
    block.ZeroFill();
    block.nRequestType = PAD_CONFIRM_OP_VERIFYPIN;
    block.bDisplayByte = 0x5A;
    block.cCodeForm = -3;
    block.nFontGroups = 8;
    // The text and font buffers live in the fixture so the poll can be checked to get these very
    // pointers.
    block.pbInsRecv = text;
    block.nInsRecvLen = sizeof(text);
    block.pbFontMap = font;
    block.nFontMapLen = sizeof(font);
    g_poll.block = &block;
  }
  // Runs a confirmation with the scripted answers; returns the runner's result (2 when the
  // dialog ended without an answer).
  std::uint32_t Run(std::vector<std::uint32_t> answers, ModalDriver* driver = nullptr, int* execResult = nullptr) {
    g_poll.answers = std::move(answers);
    ConfirmGui gui;
    // 77 is the device that must come back as Poll's first argument.
    gui.InidParam(77, reinterpret_cast<void*>(&Poll), PINPAD_POLL_AGAIN, &block);
    const int run = gui.doModalAndExec();
    if (execResult != nullptr) *execResult = run;
    if (driver != nullptr) driver->ExpectAllDone();
    std::uint32_t result = 2;
    // exec gives QDialog::Accepted (1) or Rejected (0); only an accepted run reads the return
    // value, so a rejected one keeps the 2.
    if (run != 0) gui.GetReturnValue(&result);
    return result;
  }
  tagPADPARAM block;
  unsigned char text[10] = {0, 8, 0x4E, 0x2D, 0, 0, 0x65, 0x87, 0, 0};
  unsigned char font[32] = {};
};

TEST_F(ConfirmTest, AnswersEndThePoll) {
  // Each case gives the answers, whether they are thrown, the expected result and the number of
  // polls: any answer but PINPAD_POLL_AGAIN ends the dialog accepted, 0 included.
  struct {
    std::vector<std::uint32_t> answers;
    bool throws;
    std::uint32_t result;
    int calls;
  } cases[] = {
      {{0}, false, 0, 1},
      {{PINPAD_POLL_AGAIN, PINPAD_POLL_AGAIN, PINPAD_POLL_CANCELLED}, false, PINPAD_POLL_CANCELLED, 3},
      {{PINPAD_POLL_AGAIN, PINPAD_POLL_TIMEOUT}, false, PINPAD_POLL_TIMEOUT, 2},
      {{PINPAD_POLL_CONNECTION_LOST}, false, PINPAD_POLL_CONNECTION_LOST, 1},
      {{0xE0110010}, true, 0xE0110010, 1},  // a thrown code is the answer
  };
  for (const auto& c : cases) {
    // SetUp runs again for each case, since the fixture calls it only once per test and g_poll
    // must start fresh.
    SetUp();
    g_poll.throwKrw = c.throws;
    QElapsedTimer clock;
    clock.start();
    int run = -1;
    EXPECT_EQ(Run(c.answers, nullptr, &run), c.result);
    EXPECT_EQ(run, QDialog::Accepted);
    EXPECT_EQ(g_poll.calls, c.calls);
    // Polls come every 500 ms, with 100 ms of slack: three polls take at least 1400 ms.
    EXPECT_GE(clock.elapsed(), c.calls * 500 - 100);
    QTest::qWait(700);  // no poll after the end
    EXPECT_EQ(g_poll.calls, c.calls);
  }
}

TEST_F(ConfirmTest, PollGetsTheDeviceAndTheBlockFields) {
  EXPECT_EQ(Run({0}), 0u);
  EXPECT_EQ(g_poll.device, 77u);
  // The key info is a 128-byte buffer whose first byte is 1 and the rest zero.
  ASSERT_EQ(g_poll.keyInfoLength, 128u);
  std::vector<unsigned char> expected(128, 0);
  expected[0] = 1;
  EXPECT_EQ(g_poll.keyInfo, expected);
  EXPECT_EQ(g_poll.displayByte, 0x5A);
  EXPECT_EQ(g_poll.codeForm, -3);
  EXPECT_EQ(g_poll.fontGroups, 8u);
  EXPECT_EQ(g_poll.insRecv, text);
  // Compared as an address inside the block itself, so the poll is handed a pointer into the
  // block, not to a copy of the length.
  EXPECT_EQ(reinterpret_cast<unsigned char*>(g_poll.insRecvLength),
            reinterpret_cast<unsigned char*>(&block) + 212);
  EXPECT_EQ(g_poll.fontMap, font);
  EXPECT_EQ(g_poll.fontMapLength, sizeof(font));
  EXPECT_EQ(g_poll.requestTypeSeen, 204u);
  EXPECT_EQ(block.nRequestType, 204u);
}

TEST_F(ConfirmTest, KeysAreIgnoredAndClosingFromOutsideGivesTwo) {
  ModalDriver driver;
  // Checks the dialog's fixed 350 by 150 size, its lack of a close button, the running 34-frame
  // animation and its four texts, then shows that Escape and Return end nothing.
  driver.Then("confirm", IsA<ConfirmGui>(), [](QWidget* w) {
    EXPECT_EQ(w->windowTitle(), QString::fromUtf8("确认信息"));
    EXPECT_EQ(w->size(), QSize(350, 150));
    EXPECT_FALSE(w->windowFlags() & Qt::WindowCloseButtonHint);
    QLabel* picture = w->findChild<QLabel*>("pictureLabel");
    ASSERT_NE(picture, nullptr);
    ASSERT_NE(picture->movie(), nullptr);
    EXPECT_TRUE(picture->movie()->isValid());
    EXPECT_EQ(picture->movie()->frameCount(), 34);
    EXPECT_EQ(picture->movie()->state(), QMovie::Running);
    QStringList texts;
    for (QLabel* label : w->findChildren<QLabel*>()) texts << label->text();
    for (const char* t : {"温馨提示 :", "确认信息", "确认请按\"OK\"键", "取消请按\"C\"键"}) {
      EXPECT_TRUE(texts.contains(QString::fromUtf8(t))) << t;
    }
    PressKey(w, Qt::Key_Escape);
    PressKey(w, Qt::Key_Return);
    // Two polls after the keys, the dialog still shows.
    const int polled = g_poll.calls;
    // Waits up to a scaled 10 s for two more polls, proving polling went on after the keys.
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return g_poll.calls >= polled + 2; }, rnbtest::ScaledMs(10000)));
    EXPECT_TRUE(w->isVisible());
    // Only a reject from outside ends it; Run then returns 2 and no poll follows.
    RejectWindow(w);
  });
  int run = -1;
  EXPECT_EQ(Run({PINPAD_POLL_AGAIN}, &driver, &run), 2u);
  EXPECT_EQ(run, QDialog::Rejected);
  const int calls = g_poll.calls;
  QTest::qWait(700);
  EXPECT_EQ(g_poll.calls, calls);
}

// A ConfirmGui never given InidParam reports PINPAD_RESULT_FAILED both as its return and through
// the pointer. Shown, it polls nothing and stays up until accepted from outside.
TEST_F(ConfirmTest, WithoutParametersItNeverPolls) {
  ConfirmGui gui;
  std::uint32_t result = 0;
  EXPECT_EQ(gui.GetReturnValue(&result), PINPAD_RESULT_FAILED);
  EXPECT_EQ(result, PINPAD_RESULT_FAILED);
  ModalDriver driver;
  driver.Then("idle confirm", IsA<ConfirmGui>(), [](QWidget* w) {
    QTest::qWait(700);
    EXPECT_TRUE(w->isVisible());
    AcceptWindow(w);
  });
  gui.doModalAndExec();
  driver.ExpectAllDone();
  EXPECT_EQ(g_poll.calls, 0);
}

// Creates a file with a non-ASCII name in the current directory; OpenFileDialg writes the chosen
// path into the caller's buffer as QFile::encodeName spells it and returns true, while a cancel
// returns false.
TEST_F(ConfirmTest, OpenFileDialogCopiesThePathAsTheFileSystemSpellsIt) {
  const QString dir = QDir::currentPath();
  const QString name = QString::fromUtf8("签名-ü.txt");
  const QString path = dir + "/" + name;
  { std::ofstream(QFile::encodeName(path).constData()) << "x"; }
  ConfirmGui gui;
  // Filled with 'X' so the string comparison also shows a terminator was written after the path.
  std::vector<char> buffer(PATH_MAX, 'X');
  ModalDriver driver;
  driver.Then("open file", IsA<QFileDialog>(), [&](QWidget* w) {
    auto* files = static_cast<QFileDialog*>(w);
    EXPECT_EQ(files->windowTitle(), "open file");
    EXPECT_EQ(QDir(files->directory()).absolutePath(), dir);
    ChooseFile(files, path);
  });
  ASSERT_TRUE(gui.OpenFileDialg(buffer.data()));
  driver.ExpectAllDone();
  EXPECT_STREQ(buffer.data(), QFile::encodeName(path).constData());
  ModalDriver cancel;
  cancel.Then("cancelled", IsA<QFileDialog>(), RejectWindow);
  EXPECT_FALSE(gui.OpenFileDialg(buffer.data()));
  cancel.ExpectAllDone();
  QFile::remove(path);
}

int g_waitCalls = 0;
int g_waitTrueAt = 1;
// Counts calls and is true from call g_waitTrueAt on: with 3 it answers false, false, true.
bool WaitEnd() { return ++g_waitCalls >= g_waitTrueAt; }

// The end test is asked every 500 ms and the dialog returns 0 at its first true, so three calls
// take at least 1400 ms. PAD_USE_TYPE_WAIT shows its label while type 302 shows none, and no call
// follows the end.
TEST(WaitDialog, ClosesAtTheFirstTrueEndTest) {
  struct {
    std::uint32_t type;
    int trueAt;
    const char* label;
  } cases[] = {{PAD_USE_TYPE_WAIT, 1, "正在产生密钥对..."}, {302, 3, ""}};
  for (const auto& c : cases) {
    g_waitCalls = 0;
    g_waitTrueAt = c.trueAt;
    WaitLongTimeOperateWidget wait;
    wait.InidParam(reinterpret_cast<void*>(&WaitEnd), c.type);
    EXPECT_EQ(wait.objectName(), "WaitLongTimeOperateWidget");
    EXPECT_TRUE(wait.windowFlags() & Qt::FramelessWindowHint);
    EXPECT_EQ(wait.findChild<QLabel*>("toolTipLabel")->text(), QString::fromUtf8(c.label));
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(wait.doModalAndExec(), 0);
    EXPECT_EQ(g_waitCalls, c.trueAt);
    EXPECT_GE(clock.elapsed(), c.trueAt * 500 - 100);
    QTest::qWait(600);
    EXPECT_EQ(g_waitCalls, c.trueAt);
  }
}

// Only the end test ends a wait dialog: Escape, Enter and a close as a window manager sends it
// leave it open.
bool g_waitMayEnd = false;
// Counts each call but lets the dialog end only once the driver has set g_waitMayEnd.
bool WaitEndWhenAllowed() {
  ++g_waitCalls;
  return g_waitMayEnd;
}

TEST(WaitDialog, KeysAndACloseFromOutsideLeaveItOpen) {
  g_waitCalls = 0;
  g_waitMayEnd = false;
  WaitLongTimeOperateWidget wait;
  wait.InidParam(reinterpret_cast<void*>(&WaitEndWhenAllowed), PAD_USE_TYPE_WAIT);
  ModalDriver driver;
  driver.Then("wait", IsA<WaitLongTimeOperateWidget>(), [](QWidget* w) {
    for (int key : {Qt::Key_Escape, Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space}) {
      PressKey(w, key);
      EXPECT_TRUE(w->isVisible()) << key;
    }
    // A reject as a window manager's close still leaves it visible 50 ms later; setting
    // g_waitMayEnd then lets the next end test close it with 0.
    RejectWindow(w);
    QTest::qWait(50);
    EXPECT_TRUE(w->isVisible());
    g_waitMayEnd = true;
  });
  EXPECT_EQ(wait.doModalAndExec(), 0);
  driver.ExpectAllDone();
  EXPECT_GE(g_waitCalls, 1);
}

}  // namespace
