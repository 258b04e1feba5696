// The PIN pad library in a process without a QApplication (the token library's busy fallback,
// the bank plug-in in a browser's helper): requests that show nothing start no thread; the
// first that shows something starts the library's own GUI thread, where dialogs and callbacks
// run while the caller waits, one request after another, from any thread; without a platform
// every request gives 0xE011FFFF and the process lives on.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMetaObject>
#include <QThread>

#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PinpadApi.h"
#include "support/ModalDriver.h"

namespace {

// Runs script on the library's GUI thread once it exists; the driver lives there.
class LibraryThreadScript {
 public:
  explicit LibraryThreadScript(std::function<void(ModalDriver&)> script) {
    m_thread = std::thread([this, script] {
      while (QCoreApplication::instance() == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      QMetaObject::invokeMethod(
          QCoreApplication::instance(),
          [this, script] {
            m_driver = new ModalDriver();
            script(*m_driver);
          },
          Qt::BlockingQueuedConnection);
    });
  }
  ~LibraryThreadScript() {
    m_thread.join();
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [this] {
          m_driver->ExpectAllDone();
          delete m_driver;
        },
        Qt::BlockingQueuedConnection);
  }

 private:
  std::thread m_thread;
  ModalDriver* m_driver = nullptr;
};

std::thread::id g_callbackThread;
std::uint32_t VerifyAnswer(std::uint32_t, std::uint32_t, unsigned char* pin, std::uint32_t length) {
  g_callbackThread = std::this_thread::get_id();
  return std::string(reinterpret_cast<char*>(pin), length) == "Qwer5678" ? 0u : 0xE0110015u;
}

// Polls answer "again" twice, then "confirmed"; records when each confirmation ran.
std::mutex g_mutex;
std::vector<std::pair<long, long>> g_windows;  // (first poll, last poll) per confirmation, in ms
long NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
std::uint32_t PollThrice(std::uint32_t device, unsigned char*, std::uint32_t, std::uint8_t, std::int8_t, std::uint32_t,
                         unsigned char*, std::uint32_t*, unsigned char*, std::uint32_t) {
  std::lock_guard<std::mutex> lock(g_mutex);
  const std::size_t round = device;  // each request passes its own device number
  if (g_windows.size() <= round) g_windows.resize(round + 1, {0, 0});
  auto& w = g_windows[round];
  if (w.first == 0) w.first = NowMs();
  w.second = NowMs();
  static std::vector<int> polls(16, 0);
  return ++polls[round] >= 3 ? 0u : PINPAD_POLL_AGAIN;
}

void* Callback(std::uint32_t (*f)(std::uint32_t, std::uint32_t, unsigned char*, std::uint32_t)) {
  return reinterpret_cast<void*>(f);
}

// Must run first: nothing before it has started the library's thread.
TEST(NoApplication, RequestsThatShowNothingStartNoThread) {
  tagPADPARAM block;
  block.ZeroFill();
  block.nRequestType = 999;
  EXPECT_EQ(Pinpad_Indicator(nullptr, Callback(VerifyAnswer), nullptr, &block), PINPAD_RESULT_FAILED);
  EXPECT_EQ(Pinpad_CreateKeyEx(3, reinterpret_cast<void*>(&PollThrice), nullptr, &block, 150), PINPAD_RESULT_FAILED);
  EXPECT_EQ(Pinpad_CreateKeyEx(3, nullptr, nullptr, &block, 999), PINPAD_RESULT_FAILED);
  std::uint32_t code = 2;
  EXPECT_EQ(Pinpad_Param(&code), 0u);
  EXPECT_EQ(QCoreApplication::instance(), nullptr);
}

TEST(NoApplication, VerifyFromTheMainThreadRunsOnTheLibrarysThread) {
  tagPADPARAM block;
  block.ZeroFill();
  block.nRequestType = PAD_USE_TYPE_VERIFYPIN;
  block.nSlotID = 1;
  block.bTriesLeft = 3;
  std::uint32_t result = 1;
  {
    LibraryThreadScript script([](ModalDriver& driver) {
      driver.Then("verify", IsNamed("VerifyPinDialog"), [](QWidget* w) {
        TypeOnKeyboard(w, "passwordLineEdit", "Qwer5678");
        ClickButton(w, "toolButton_ok");
      });
    });
    result = Pinpad_Indicator(nullptr, Callback(VerifyAnswer), nullptr, &block);
  }
  EXPECT_EQ(result, 0u);
  ASSERT_NE(QCoreApplication::instance(), nullptr);
  EXPECT_NE(qobject_cast<QApplication*>(QCoreApplication::instance()), nullptr);
  EXPECT_NE(g_callbackThread, std::this_thread::get_id());
  EXPECT_NE(QCoreApplication::instance()->thread(), QThread::currentThread());
}

// Confirmations from the main thread and two others run one after another.
TEST(NoApplication, ConfirmationsFromSeveralThreadsRunOneAfterAnother) {
  std::vector<std::uint32_t> results(3, 1);
  auto confirm = [&results](std::uint32_t device) {
    tagPADPARAM block;
    block.ZeroFill();
    results[device] = Pinpad_CreateKeyEx(device, reinterpret_cast<void*>(&PollThrice), nullptr, &block, 999);
  };
  std::thread first(confirm, 1u);
  std::thread second(confirm, 2u);
  confirm(0u);
  first.join();
  second.join();
  EXPECT_EQ(results, (std::vector<std::uint32_t>{0, 0, 0}));
  ASSERT_EQ(g_windows.size(), 3u);
  std::vector<std::pair<long, long>> sorted = g_windows;
  std::sort(sorted.begin(), sorted.end());
  for (std::size_t i = 1; i < sorted.size(); ++i) EXPECT_GT(sorted[i].first, sorted[i - 1].second);
}

// Without a platform (no QT_QPA_PLATFORM, no X display) nothing is shown and Qt never aborts.
TEST(NoApplicationDeathTest, NoPlatformGivesFailureAndTheProcessLives) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::unsetenv("QT_QPA_PLATFORM");
        ::setenv("DISPLAY", ":97", 1);  // no server there
        tagPADPARAM block;
        block.ZeroFill();
        block.nRequestType = PAD_USE_TYPE_VERIFYPIN;
        block.bTriesLeft = 3;
        const std::uint32_t a = Pinpad_CreateKeyEx(3, reinterpret_cast<void*>(&PollThrice), nullptr, &block, 999);
        const std::uint32_t b = Pinpad_Indicator(nullptr, Callback(VerifyAnswer), nullptr, &block);
        const bool ok = a == PINPAD_RESULT_FAILED && b == PINPAD_RESULT_FAILED &&
                        QCoreApplication::instance() == nullptr;
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

bool XDisplayAnswers() {
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  const bool ok = connection != nullptr && xcb_connection_has_error(connection) == 0;
  if (connection != nullptr) xcb_disconnect(connection);
  return ok;
}

// QT_QPA_PLATFORM may be a list ("wayland;xcb"): the library starts its own application on the
// first entry that can start here, and on xcb whenever an X display answers (a Wayland
// session's X server), whatever else the list names. Runs here without an X server (a request
// then gets 0xE011FFFF unless the list names offscreen) and under Xvfb as
// pinpad_no_app_xvfb_test.
TEST(NoApplicationDeathTest, PlatformListFallsBackToAnXDisplay) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const bool x = XDisplayAnswers();
  struct {
    const char* list;  // null: not set
    const char* platform;
  } rows[] = {{"wayland", "xcb"},        {"wayland;xcb", "xcb"},  {"wayland-egl;xcb:nograb", "xcb"},
              {nullptr, "xcb"},          {"eglfs", "xcb"},         {"wayland;offscreen", "offscreen"}};
  std::uint32_t device = 5;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.list != nullptr ? row.list : "(not set)");
    const bool starts = x || std::string(row.platform) != "xcb";
    EXPECT_EXIT(
        {
          if (row.list != nullptr) {
            ::setenv("QT_QPA_PLATFORM", row.list, 1);
          } else {
            ::unsetenv("QT_QPA_PLATFORM");
          }
          ::unsetenv("WAYLAND_DISPLAY");
          if (!x) ::setenv("DISPLAY", ":97", 1);  // no server there
          tagPADPARAM block;
          block.ZeroFill();
          const std::uint32_t result =
              Pinpad_CreateKeyEx(device, reinterpret_cast<void*>(&PollThrice), nullptr, &block, 999);
          bool ok;
          if (starts) {
            ok = result == 0 && QGuiApplication::platformName() == row.platform;
          } else {
            ok = result == PINPAD_RESULT_FAILED && QCoreApplication::instance() == nullptr;
          }
          std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    ++device;
  }
}

}  // namespace
