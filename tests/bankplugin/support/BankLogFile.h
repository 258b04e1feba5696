// The plug-in's plain log as it stands.
#ifndef RNB_TESTS_BANKPLUGIN_SUPPORT_BANK_LOG_FILE_H
#define RNB_TESTS_BANKPLUGIN_SUPPORT_BANK_LOG_FILE_H

#include <fstream>
#include <sstream>
#include <string>

namespace rnbtest {

inline std::string BankLog() {
  std::ifstream in("/tmp/librnbhQVT.log", std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace rnbtest

#endif
