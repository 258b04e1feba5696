// The PIN pad daemon's manager, listener and workers hosted in this test's process, on its
// QApplication thread (offscreen), with the real libW5Pinpad_RNB.so and token callbacks of the
// test's own: PIN requests reach the token function of their pad type with the request's slot
// and the typed PIN, a request that arrives inside another's dialog is served on top with a
// block of its own and answered to its own client first, and the one wait dialog (however many
// wait requests come) stays open across a confirmation until a close-wait request. Clients are
// the real client and raw peers, on threads of their own while this thread runs the dialogs.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QDesktopServices>
#include <QTest>
#include <QUrl>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KavroToken.h"
#include "KeyCallbacks.h"
#include "PinpadClient.h"
#include "ScriptedKey.h"
#include "ScriptedPinpadDaemon.h"
#include "ServerManager.h"
#include "ServerWork.h"
#include "daemon_peer.h"
#include "devcmd/DevInitInfo.h"
#include "support/ModalDriver.h"
#include "test_provisioning.h"
#include "test_time.h"

namespace {

using daemontest::PinRequest;
using daemontest::RawPeer;
using daemontest::Request;

// ---- token callbacks of the test ------------------------------------------------------------

struct Call {
  std::string function;
  std::uint32_t slot;
  std::string pin;     // the PIN, or the old PIN
  std::string newPin;  // change, set and initialise
  std::uint64_t key = 0;  // the arrival the call's thread was bound to for its slot
};

std::mutex g_mutex;
std::vector<Call> g_calls;
std::uint32_t g_answer = 0;

// The token library's bindings as KAVROT_PARAM_BIND_ARRIVAL keeps them, per thread and slot: an
// outer binding holds against another arrival, 0 ends it; the one replaced comes back.
thread_local std::map<std::uint32_t, std::uint64_t> t_bound;
std::uint32_t TokenParam(std::uint32_t slot, std::uint32_t id, void* data) {
  if (id != KAVROT_PARAM_BIND_ARRIVAL || data == nullptr) return KAVROT_E_INVALID_ARGUMENT;
  auto* key = static_cast<KAVROT_KEY_ARRIVAL*>(data);
  const std::uint64_t previous = t_bound[slot];
  if (key->arrival == 0 || previous == 0) t_bound[slot] = key->arrival;
  key->arrival = previous;
  return KAVROT_OK;
}

std::string Text(const unsigned char* p, std::uint32_t n) {
  return std::string(reinterpret_cast<const char*>(p), n);
}
std::uint32_t Record(Call call) {
  call.key = t_bound[call.slot];
  std::lock_guard<std::mutex> lock(g_mutex);
  g_calls.push_back(std::move(call));
  return g_answer;
}
std::uint32_t Login(std::uint32_t slot, std::uint32_t, unsigned char* pin, std::uint32_t n) {
  return Record({"login", slot, Text(pin, n), ""});
}
std::uint32_t ChangePin(std::uint32_t slot, std::uint32_t, unsigned char* oldPin,
                        std::uint32_t oldLength, unsigned char* newPin, std::uint32_t newLength) {
  return Record({"change", slot, Text(oldPin, oldLength), Text(newPin, newLength)});
}
std::uint32_t SetPin(std::uint32_t slot, std::uint32_t, unsigned char* oldPin,
                     std::uint32_t oldLength, unsigned char* newPin, std::uint32_t newLength) {
  return Record({"set", slot, Text(oldPin, oldLength), Text(newPin, newLength)});
}
std::uint32_t InitToken(std::uint32_t slot, void* record) {
  const auto* info = static_cast<const _S_DEV_INITINFO*>(record);
  return Record({"init", slot, "", Text(info->pbUserPin, info->dwUserPinLength)});
}

// The one daemon of this process: its listener runs for the life of the process.
serverManager* Daemon() {
  static serverManager* manager = [] {
    pinpad_daemon::TokenCallbacks callbacks;
    callbacks.login = &Login;
    callbacks.changePin = &ChangePin;
    callbacks.setPin = &SetPin;
    callbacks.initToken = &InitToken;
    callbacks.tokenParam = &TokenParam;
    auto* m = new serverManager(callbacks);
    return m->init() ? m : nullptr;
  }();
  return manager;
}

// Runs f on a thread of its own while this thread serves the daemon's requests and dialogs (for
// timeoutMs at most, stretched).
template <typename F>
auto WhileServing(F f, int timeoutMs = 30000) -> decltype(f()) {
  auto done = std::async(std::launch::async, f);
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
      rnbtest::ScaledMs(timeoutMs)));
  return done.get();
}

// Spins this thread's loop until cond holds (or the time, stretched, is up).
bool ServeUntil(const std::function<bool()>& cond, int timeoutMs = 10000) {
  return QTest::qWaitFor(cond, rnbtest::ScaledMs(timeoutMs));
}

QWidget* VisibleWindowNamed(const char* className) {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->isVisible() && std::string(w->metaObject()->className()) == className) return w;
  }
  return nullptr;
}

class Server : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pinpadsim::InstallCountingStartScript());
    ASSERT_TRUE(rnbtest::provisioning::WriteProvisionFile());
    ASSERT_NE(Daemon(), nullptr);
    std::lock_guard<std::mutex> lock(g_mutex);
    g_calls.clear();
    g_answer = 0;
  }
  void TearDown() override {
    for (QWidget* w : QApplication::topLevelWidgets())
      EXPECT_FALSE(w->isVisible()) << "left open: " << w->metaObject()->className();
    // A worker counts itself out just after its reply, so the client can be back first.
    EXPECT_TRUE(ServeUntil([] { return serverWork::n_workNum.load() == 0; }))
        << serverWork::n_workNum.load() << " workers left";
  }
  static std::vector<Call> Calls() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_calls;
  }
};

std::uint32_t Send(tagPinpadDaemonParam request, int descriptor = -1) {
  return static_cast<std::uint32_t>(sendToAndRecvFromPinpadDaemon(
      descriptor, reinterpret_cast<unsigned char*>(&request), sizeof(request)));
}

// The real client's request, run while this thread serves it, once the daemon counts no request
// (a worker counts its request until just after its client has the reply; a client that reads
// a count would serve the request in this process).
std::uint32_t ThroughClient(const tagPinpadDaemonParam& request, int descriptor = -1) {
  EXPECT_TRUE(ServeUntil([] { return serverWork::n_workNum.load() == 0; }, 5000));
  return WhileServing([&request, descriptor] { return Send(request, descriptor); });
}

// ---- PIN requests -----------------------------------------------------------------------------

TEST_F(Server, EachPinPadTypeReachesItsTokenFunction) {
  const std::string kDefault = rnbtest::provisioning::kDefaultUserPin;
  struct Row {
    std::uint32_t padType;
    const char* dialog;
    ModalDriver::Act act;
    Call expected;
  } rows[] = {
      {PAD_USE_TYPE_VERIFYPIN, "VerifyPinDialog", TypeOnKeyboardAndOk("passwordLineEdit", "Ab3$efG8"),
       {"login", 7, "Ab3$efG8", ""}},
      {PAD_USE_TYPE_CHANGEPIN, "ChangePinDialog", ChangePinTo("Old1234x", "New5678y"),
       {"change", 7, "Old1234x", "New5678y"}},
      {PAD_USE_TYPE_SETPIN, "changeDefaultPinDialog", TypeTwiceAndOk("Fresh987"),
       {"set", 7, kDefault, "Fresh987"}},
      {PAD_USE_TYPE_INITDEV, "InitDeviceDialog", TypeTwiceAndOk("Init2468"),
       {"init", 7, "", "Init2468"}},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.dialog);
    SetUp();
    ModalDriver driver;
    driver.Then(row.dialog, IsNamed(row.dialog), row.act);
    EXPECT_EQ(0u, ThroughClient(PinRequest(row.padType, 7)));
    driver.ExpectAllDone();
    const std::vector<Call> calls = Calls();
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(row.expected.function, calls[0].function);
    EXPECT_EQ(row.expected.slot, calls[0].slot);
    EXPECT_EQ(row.expected.pin, calls[0].pin);
    EXPECT_EQ(row.expected.newPin, calls[0].newPin);
  }
}

TEST_F(Server, TheTokenFunctionsAnswerIsTheClientsResultAndCancelIsMinus100) {
  g_answer = 0x8010002E;  // no key: returned at once, no retry
  {
    ModalDriver driver;
    driver.Then("verify", IsNamed("VerifyPinDialog"),
                TypeOnKeyboardAndOk("passwordLineEdit", "Ab3$efG8"));
    EXPECT_EQ(0x8010002Eu, ThroughClient(PinRequest(PAD_USE_TYPE_VERIFYPIN, 2)));
    driver.ExpectAllDone();
  }
  ModalDriver cancel;
  cancel.Then("verify (cancel)", IsNamed("VerifyPinDialog"),
              [](QWidget* w) { ClickButton(w, "pushButtonCancel"); });
  EXPECT_EQ(PINPAD_RESULT_CANCELLED, ThroughClient(PinRequest(PAD_USE_TYPE_VERIFYPIN, 2)));
  cancel.ExpectAllDone();
  EXPECT_EQ(1u, Calls().size());
}

class UrlRecorder : public QObject {
  Q_OBJECT
 public:
  QList<QUrl> urls;
 public slots:
  void open(const QUrl& url) { urls.push_back(url); }
};

TEST_F(Server, TheHomePageOpensWithoutCallingTheTokenLibrary) {
  UrlRecorder recorder;
  QDesktopServices::setUrlHandler("https", &recorder, "open");
  EXPECT_EQ(0u, ThroughClient(PinRequest(PAD_USE_TYPE_OPENWEB, 3, 0)));
  QDesktopServices::unsetUrlHandler("https");
  EXPECT_EQ(1, recorder.urls.size());
  EXPECT_TRUE(Calls().empty());
}

// Two clients that both read a worker count of 0: the second request arrives while the first's
// dialog is open and is served on top of it, with its own slot and PIN, and answered first.
// The token functions' calls are bound to the key a request names (its arrival at 176), none
// for a request that names none.
TEST_F(Server, TheTokenFunctionsWorkOnTheKeyTheRequestNames) {
  for (const std::uint64_t arrival : {std::uint64_t{0x7700000001}, std::uint64_t{0}}) {
    SCOPED_TRACE(arrival);
    SetUp();
    ModalDriver driver;
    driver.Then("verify", IsNamed("VerifyPinDialog"),
                TypeOnKeyboardAndOk("passwordLineEdit", "Ab3$efG8"));
    tagPinpadDaemonParam request = PinRequest(PAD_USE_TYPE_VERIFYPIN, 4);
    request.padParam.nKeyArrival = arrival;
    EXPECT_EQ(0u, ThroughClient(request));
    driver.ExpectAllDone();
    const std::vector<Call> calls = Calls();
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(arrival, calls[0].key);
    EXPECT_EQ(0u, t_bound[4]);
  }
}

TEST_F(Server, ARequestInsideAnotherDialogKeepsItsOwnBlockAndIsAnsweredFirst) {
  RawPeer outer;
  RawPeer inner;
  ASSERT_TRUE(outer.connected() && inner.connected());
  // Both read the count before either sends (their workers write it on threads of their own).
  ASSERT_EQ(0, outer.ReadCount());
  ASSERT_EQ(0, inner.ReadCount());
  std::atomic<int> order{0};
  std::atomic<int> outerDone{0};
  std::atomic<int> innerDone{0};
  std::atomic<bool> sendInner{false};
  // Both for slot 5, each for a key of its own: the outer one's key pulled and another plugged
  // in while its dialog is up.
  tagPinpadDaemonParam outerRequest = PinRequest(PAD_USE_TYPE_VERIFYPIN, 5);
  outerRequest.padParam.nKeyArrival = 0x51;
  tagPinpadDaemonParam innerRequest = PinRequest(PAD_USE_TYPE_VERIFYPIN, 5);
  innerRequest.padParam.nKeyArrival = 0x52;
  auto outerResult = std::async(std::launch::async, [&] {
    EXPECT_TRUE(outer.SendRequest(outerRequest));
    const auto r = outer.ReadResult(30000);
    outerDone = ++order;
    return r;
  });
  auto innerResult = std::async(std::launch::async, [&] {
    while (!sendInner) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(inner.SendRequest(innerRequest));
    const auto r = inner.ReadResult(30000);
    innerDone = ++order;
    return r;
  });

  QWidget* first = nullptr;
  ModalDriver driver(25000);
  driver
      .Then("outer dialog", IsNamed("VerifyPinDialog"),
            [&](QWidget* w) {
              first = w;
              sendInner = true;  // the inner request arrives while this dialog is open
            })
      .Then("inner dialog on top",
            [&](QWidget* w) {
              return w != first && std::string(w->metaObject()->className()) == "VerifyPinDialog";
            },
            TypeOnKeyboardAndOk("passwordLineEdit", "Inner999"))
      .Then("outer dialog again", [&](QWidget* w) { return w == first; },
            TypeOnKeyboardAndOk("passwordLineEdit", "Outer111"));
  ASSERT_TRUE(ServeUntil([&] { return outerDone != 0 && innerDone != 0; }, 30000));
  driver.ExpectAllDone();
  EXPECT_EQ(0u, outerResult.get().value_or(0xDEAD));
  EXPECT_EQ(0u, innerResult.get().value_or(0xDEAD));
  EXPECT_EQ(1, innerDone.load());
  EXPECT_EQ(2, outerDone.load());
  const std::vector<Call> calls = Calls();
  ASSERT_EQ(2u, calls.size());
  EXPECT_EQ(5u, calls[0].slot);
  EXPECT_EQ("Inner999", calls[0].pin);
  EXPECT_EQ(0x52u, calls[0].key) << "the inner request's own key";
  EXPECT_EQ(5u, calls[1].slot);
  EXPECT_EQ("Outer111", calls[1].pin);
  EXPECT_EQ(0x51u, calls[1].key);
  EXPECT_EQ(0u, t_bound[5]) << "no binding left behind";
}

// ---- wait dialog ------------------------------------------------------------------------------

// Asks this (the main) thread whether a window of that class is shown; from another thread.
bool WaitDialogShown() {
  bool shown = false;
  QMetaObject::invokeMethod(
      qApp, [&shown] { shown = VisibleWindowNamed("WaitLongTimeOperateWidget") != nullptr; },
      Qt::BlockingQueuedConnection);
  return shown;
}

bool Eventually(const std::function<bool()>& cond, int timeoutMs) {
  const auto deadline = rnbtest::DeadlineAfterMs(timeoutMs);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The wait dialog runs in a nested loop of this thread until it ends, so the steps run on
// another thread while this one serves.
TEST_F(Server, TheWaitDialogStaysAcrossAConfirmationUntilACloseWaitRequest) {
  WhileServing([] {
    {
      RawPeer wait;
      EXPECT_EQ(0, wait.ReadCount());
      EXPECT_TRUE(wait.SendRequest(Request(PINPAD_FUNC_OPEN_WAIT, PAD_USE_TYPE_WAIT, 0)));
      EXPECT_TRUE(wait.EndsWithoutReply()) << "a wait request gets no reply";
    }
    EXPECT_TRUE(Eventually(WaitDialogShown, 5000));
    EXPECT_TRUE(pinpad_daemon::b_longTimeProcessing.load());

    // A confirmation on top: the daemon counts no worker for the wait, so the client stays.
    {
      pinpadsim::ScriptedKey key({0x9001, 0x9001, 0x9000});
      EXPECT_EQ(0u, Send(Request(PINPAD_FUNC_BUTTON, PAD_USE_TYPE_CONFIRM, PAD_CONFIRM_OP_VERIFYPIN),
                         key.host()));
      EXPECT_EQ(3u, key.CommandCount());
    }
    EXPECT_TRUE(WaitDialogShown());

    EXPECT_EQ(PINPAD_RESULT_FAILED, Send(Request(PINPAD_FUNC_CLOSE_WAIT, 0, 0)));
    EXPECT_FALSE(pinpad_daemon::b_longTimeProcessing.load());
    EXPECT_TRUE(Eventually([] { return !WaitDialogShown(); }, 2000))
        << "the wait dialog ends at its next tick";

    // Without a wait dialog a close-wait request changes nothing.
    EXPECT_EQ(PINPAD_RESULT_FAILED, Send(Request(PINPAD_FUNC_CLOSE_WAIT, 0, 0)));
    EXPECT_FALSE(pinpad_daemon::b_longTimeProcessing.load());
    return 0;
  });
}

// Wait dialogs shown; asked of this (the main) thread from another. The ask is queued behind
// every request handed over before it, so all of those have reached this thread by the answer.
int WaitDialogsShown() {
  int shown = 0;
  QMetaObject::invokeMethod(
      qApp,
      [&shown] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
          if (w->isVisible() &&
              std::string(w->metaObject()->className()) == "WaitLongTimeOperateWidget")
            ++shown;
        }
      },
      Qt::BlockingQueuedConnection);
  return shown;
}

// A flood of wait requests opens one wait dialog (each used to open one more, nested, until the
// main thread's stack ran out); one close-wait request ends it.
TEST_F(Server, AFloodOfWaitRequestsOpensOneWaitDialog) {
  WhileServing(
      [] {
        tagPinpadDaemonParam wait = Request(PINPAD_FUNC_OPEN_WAIT, PAD_USE_TYPE_WAIT, 0);
        for (int i = 0; i < 500; ++i) {
          RawPeer peer;
          EXPECT_EQ(0, peer.ReadCount());
          EXPECT_TRUE(peer.SendRequest(wait) && peer.EndsWithoutReply());
        }
        EXPECT_TRUE(Eventually([] { return serverWork::liveWorkers() == 0; }, 10000));
        EXPECT_EQ(1, WaitDialogsShown());
        EXPECT_EQ(PINPAD_RESULT_FAILED, Send(Request(PINPAD_FUNC_CLOSE_WAIT, 0, 0)));
        EXPECT_TRUE(Eventually([] { return WaitDialogsShown() == 0; }, 3000));
        // The claim is given back: the next wait request opens a dialog again.
        EXPECT_EQ(243, sendToPinpadDaemonForOpenWaitDlg(reinterpret_cast<unsigned char*>(&wait),
                                                        sizeof(wait)));
        EXPECT_TRUE(Eventually([] { return WaitDialogsShown() == 1; }, 5000));
        EXPECT_EQ(PINPAD_RESULT_FAILED, Send(Request(PINPAD_FUNC_CLOSE_WAIT, 0, 0)));
        EXPECT_TRUE(Eventually([] { return WaitDialogsShown() == 0; }, 3000));
        return 0;
      },
      60000);
}

}  // namespace

#include "server_test.moc"
