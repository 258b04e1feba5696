// Small helpers of the device command layer's tests.
#ifndef RNB_TESTS_DEVICE_TEST_SUPPORT_H
#define RNB_TESTS_DEVICE_TEST_SUPPORT_H

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "KavroPaths.h"
#include "krwerror.h"

namespace rnbtest {

// The code f throws as KRW::CKrwException; 0 when it throws nothing.
inline unsigned int ThrownCode(const std::function<void()>& f) {
  try {
    f();
  } catch (const KRW::CKrwException& e) {
    return e.GetUCode();
  }
  return 0;
}

// The token library's trace file (inside the test's private /tmp).
inline std::string TokenTrace() {
  std::ifstream in(KavroPaths::kTokenTraceFile);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void ClearTokenTrace() { std::ofstream(KavroPaths::kTokenTraceFile, std::ios::trunc); }

}  // namespace rnbtest

#endif
