// A bridge's process loads a build of the bank plug-in while another of its threads makes its
// first calls into libW5P11_RNB: the load's constructors call C_Initialize under the dynamic
// loader's lock, so nothing libW5P11_RNB or the token library does under a lock (their own, or a
// static's guard) may wait for the loader's: no thread_local registered with the C library at a
// thread's first use, no library opened or symbol looked up. The same holds for a PKCS#11
// application whose thread makes its first call (C_Initialize, or a session's C_Login, search or
// signature, with or without a C_Finalize after it) while a bank build is loaded beside it. Each
// round is a fresh process (bank-load-race) as an ordinary user, its load a little later or
// earlier than the last; a round that does not end in time is a hang. The rounds spread their
// delays over the whole span first and fill it in as they go on: CI runs a few of them, a run by
// hand many more (RNB_TEST_SOAK, tests/support/test_time.h).
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ProvisionedKey.h"
#include "TokenApiDaemon.h"
#include "test_time.h"

namespace {

// The processes' user where users can be changed (the test run by root); else the test's own.
constexpr uid_t kCustomer = 65532;

class BankLoadRace : public rnbtest::TokenApiDaemonTest {
 protected:
  // Starts the tool as the customer.
  static pid_t Start(const std::string& serial, long delayUs, const std::string& mode) {
    const std::string delay = std::to_string(delayUs);
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::geteuid() == 0 && ::setgroups(0, nullptr) == 0 && ::setgid(kCustomer) == 0)
        (void)::setuid(kCustomer);
      ::execl(RNB_BANK_LOAD_RACE_TOOL, RNB_BANK_LOAD_RACE_TOOL, serial.c_str(), delay.c_str(),
              mode.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return pid;
  }
  // The tool's exit status, or -1 when it had not ended by the deadline (it is killed then).
  static int Finish(pid_t pid, std::chrono::steady_clock::time_point deadline) {
    if (pid < 0) return -2;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  static int RunBounded(const std::string& serial, long delayUs, std::chrono::seconds limit,
                        const std::string& mode) {
    const auto deadline = std::chrono::steady_clock::now() + rnbtest::Scaled(limit);
    return Finish(Start(serial, delayUs, mode), deadline);
  }
  // The delay of round `round` in `steps` steps of `stepUs` from `firstUs`: the span's ends and
  // middle first, then the points between them, halving the gaps (each step once in `steps`
  // rounds, then again).
  static long SpreadDelayUs(int round, int steps, long firstUs, long stepUs) {
    std::vector<int> order;
    for (int gap = steps - 1; gap >= 1 && static_cast<int>(order.size()) < steps; gap /= 2) {
      for (int at = 0; at < steps; at += gap) {
        if (std::find(order.begin(), order.end(), at) == order.end()) order.push_back(at);
      }
    }
    for (int at = 0; at < steps; ++at) {
      if (std::find(order.begin(), order.end(), at) == order.end()) order.push_back(at);
    }
    return firstUs + order[static_cast<std::size_t>(round % steps)] * stepUs;
  }
};

TEST_F(BankLoadRace, LoadingTheSecondBuildBesideTheFirstCallsNeverHangs) {
  Plug("k", {{"serial", "12A001"}, {"chip", "C000000000000001"}});
  // A hang in 1 of 14 processes escapes 30 rounds with a chance of 1 in 9, 70 rounds (a run by
  // hand) with one of 1 in 180. A round takes a second or two; a minute is far beyond any that
  // ends.
  const int kRounds = rnbtest::SoakRounds(30);
  for (int round = 0; round < kRounds; ++round) {
    // The second load starts 0 to 28 ms after the listing thread, in 2 ms steps.
    const long delayUs = SpreadDelayUs(round, 15, 0, 2000);
    const int status = RunBounded("12A001", delayUs, std::chrono::seconds(60), "list");
    ASSERT_NE(status, -1) << "round " << round << " (second load after " << delayUs
                          << " us) hung";
    ASSERT_EQ(status, 0) << "round " << round;
  }
}

// A thread's first call beside the load of each build, of one then the other, and with a
// C_Finalize after it: the process's first C_Initialize, and the first C_Login, certificate search
// and signature of a thread in a process that already holds a session. Without a thread_local of
// the token library registered at a thread's first use under the library lock, none of them
// hangs; with it, more than half of the logins and searches did, in every row: 15 processes a
// row leave such a hang 1 chance in 30,000 of escaping.
TEST_F(BankLoadRace, AThreadsFirstCallsBesideTheLoadOfABuildNeverHang) {
  const std::uint32_t slot =
      Plug("k", {{"serial", "12A001"}, {"chip", "C000000000000001"}, {"confirm", "none"}});
  rnbtest::Provision(slot, Dir("k"), rnbtest::Pair(rnbtest::kAlgRsa, 3, 2, "Load Race"));
  // Rounds of each row run three processes at once; the call starts from 6 ms before to 6 ms
  // after the load begins, in 1 ms steps (13 rounds cover each step once).
  const int kRounds = rnbtest::SoakRounds(5);
  constexpr int kAtOnce = 3;
  for (const char* call : {"init", "login", "search", "sign"}) {
    for (const char* beside : {"72", "73", "both", "finalize"}) {
      const std::string mode = std::string(call) + ":" + beside;
      for (int round = 0; round < kRounds; ++round) {
        const long delayUs = SpreadDelayUs(round, 13, -6000, 1000);
        const auto deadline = rnbtest::DeadlineAfterMs(90000);
        std::vector<pid_t> processes;
        for (int i = 0; i < kAtOnce; ++i) processes.push_back(Start("12A001", delayUs, mode));
        for (const pid_t pid : processes) {
          const int status = Finish(pid, deadline);
          EXPECT_NE(status, -1) << mode << " round " << round << " (load " << -delayUs
                                << " us before the call) hung";
          EXPECT_EQ(status, 0) << mode << " round " << round;
        }
        if (HasFailure()) return;
      }
    }
  }
}

}  // namespace
