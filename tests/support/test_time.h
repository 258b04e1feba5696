// How long a test may wait: every bound a test puts on a wait (for a reply, a process, a state it
// polls for) is the time an optimised build takes on a busy machine, stretched by this build's
// time factor. The factor comes from the build type and the sanitizers (tests/CMakeLists.txt sets
// it once, for every test's time limit and, as RNB_TEST_TIME_FACTOR, in every test's
// environment); a run by hand may set RNB_TEST_TIME_FACTOR itself.
//
// Stretch bounds on waits for something that must come. Leave alone the waits that show
// something does not happen (a silence, a hold) and the times the system is asked to keep (a
// time-out under test): a longer wait there proves nothing more.
#ifndef RNB_TESTS_SUPPORT_TEST_TIME_H
#define RNB_TESTS_SUPPORT_TEST_TIME_H

#include <chrono>
#include <cstdlib>

// The build's factor, for a program run by hand without RNB_TEST_TIME_FACTOR (tests/CMakeLists.txt
// defines it for the test programs it builds).
#ifndef RNB_BUILD_TIME_FACTOR
#define RNB_BUILD_TIME_FACTOR 1
#endif

namespace rnbtest {

// RNB_TEST_TIME_FACTOR when it is a number of at least 1, else the build's factor.
inline double TimeFactor() {
  static const double factor = [] {
    const char* text = std::getenv("RNB_TEST_TIME_FACTOR");
    if (text != nullptr) {
      char* end = nullptr;
      const double value = std::strtod(text, &end);
      if (end != text && *end == '\0' && value >= 1.0 && value <= 1000.0) return value;
    }
    return static_cast<double>(RNB_BUILD_TIME_FACTOR);
  }();
  return factor;
}

// A bound in milliseconds, stretched.
inline int ScaledMs(long long ms) {
  return static_cast<int>(static_cast<double>(ms) * TimeFactor());
}

// A bound, stretched (to whole milliseconds).
template <typename Rep, typename Period>
std::chrono::milliseconds Scaled(std::chrono::duration<Rep, Period> bound) {
  return std::chrono::milliseconds(
      ScaledMs(std::chrono::duration_cast<std::chrono::milliseconds>(bound).count()));
}

// The moment a wait of `ms` milliseconds, stretched, that begins now ends.
inline std::chrono::steady_clock::time_point DeadlineAfterMs(long long ms) {
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(ScaledMs(ms));
}

// How many rounds a test that repeats a race runs: its rounds for CI times RNB_TEST_SOAK (a
// whole number, 1 when unset), which a run by hand raises to catch a rarer interleaving (and
// gives the test a longer time limit, or runs its program outside CTest).
inline int SoakRounds(int rounds) {
  static const long soak = [] {
    const char* text = std::getenv("RNB_TEST_SOAK");
    if (text == nullptr) return 1L;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    return end != text && *end == '\0' && value >= 1 && value <= 10000 ? value : 1L;
  }();
  return static_cast<int>(rounds * soak);
}

}  // namespace rnbtest

#endif
