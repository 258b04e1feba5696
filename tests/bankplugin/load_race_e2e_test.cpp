// A bridge's process loads the second build of the bank plug-in while another of its threads
// makes the first PKCS#11 calls of the process through the first build: the load's constructors
// call C_Initialize under the dynamic loader's lock, so nothing libW5P11_RNB does under a lock
// (its own, or a static's guard) may wait for the loader's. The same holds for a PKCS#11
// application whose thread calls C_Initialize first while a bank build is loaded beside it. Each
// round is a fresh process (bank-load-race) with the load a little later than the last; a round
// that does not end in time is a hang.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "TokenApiDaemon.h"

namespace {

using BankLoadRace = rnbtest::TokenApiDaemonTest;

// The tool's exit status, or -1 when it had not ended after limit (it is killed then).
int RunBounded(const std::string& serial, long delayUs, std::chrono::seconds limit,
               const std::string& mode = "list") {
  const std::string delay = std::to_string(delayUs);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(RNB_BANK_LOAD_RACE_TOOL, RNB_BANK_LOAD_RACE_TOOL, serial.c_str(), delay.c_str(),
            mode.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (pid < 0) return -2;
  const auto deadline = std::chrono::steady_clock::now() + limit;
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

TEST_F(BankLoadRace, LoadingTheSecondBuildBesideTheFirstCallsNeverHangs) {
  Plug("k", {{"serial", "12A001"}, {"chip", "C000000000000001"}});
  // A hang in 1 of 14 processes escapes 70 rounds with a chance of 1 in 180. A round takes a
  // second or two; a minute is far beyond any that ends.
  constexpr int kRounds = 70;
  for (int round = 0; round < kRounds; ++round) {
    // The second load starts 0 to 28 ms after the listing thread, in 2 ms steps.
    const long delayUs = (round % 15) * 2000L;
    const int status = RunBounded("12A001", delayUs, std::chrono::seconds(60));
    ASSERT_NE(status, -1) << "round " << round << " (second load after " << delayUs
                          << " us) hung";
    ASSERT_EQ(status, 0) << "round " << round;
  }
}

// A thread's C_Initialize as the process's first call (then C_Finalize) beside the load of each
// build, or of one then the other. Without a lock held across the load of OpenSSL's providers,
// none of them hangs; with one (a static's guard), most of them did.
TEST_F(BankLoadRace, AThreadsFirstInitialiseBesideTheLoadOfABuildNeverHangs) {
  Plug("k", {{"serial", "12A001"}, {"chip", "C000000000000001"}});
  constexpr int kRounds = 9;
  for (const char* mode : {"init", "init-73", "init-both", "init-finalize"}) {
    for (int round = 0; round < kRounds; ++round) {
      // The load starts 0 to 4 ms after the thread, in 0.5 ms steps.
      const long delayUs = round * 500L;
      const int status = RunBounded("12A001", delayUs, std::chrono::seconds(60), mode);
      ASSERT_NE(status, -1) << mode << " round " << round << " (load after " << delayUs
                            << " us) hung";
      ASSERT_EQ(status, 0) << mode << " round " << round;
    }
  }
}

}  // namespace
