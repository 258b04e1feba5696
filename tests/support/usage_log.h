// The daemon's usage log as tests read it: its records decoded, in file order.
#ifndef RNB_TESTS_SUPPORT_USAGE_LOG_H
#define RNB_TESTS_SUPPORT_USAGE_LOG_H

#include <fstream>
#include <string>
#include <vector>

#include "KavroLog.h"
#include "KavroPaths.h"

namespace rnbtest {

// Reads kUsageLogFile1, then kUsageLogFile2, from kUsageLogDir, taking each line as one base64
// record; a file that cannot be opened adds no records.
inline std::vector<std::string> UsageRecords() {
  std::vector<std::string> records;
  for (const char* name : {KavroPaths::kUsageLogFile1, KavroPaths::kUsageLogFile2}) {
    std::ifstream in(std::string(KavroPaths::kUsageLogDir) + "/" + name, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
      // A trailing carriage return is dropped so lines ending in CRLF decode like lines ending in
      // LF; a line left empty holds no record.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty()) continue;
      int n = 0;
      unsigned char* plain = base64_decode(line.c_str(), &n);
      records.emplace_back(reinterpret_cast<char*>(plain), static_cast<std::size_t>(n));
      base64_free(plain);
    }
  }
  return records;
}

// Records that mention text.
inline std::size_t UsageRecordsWith(const std::string& text) {
  std::size_t count = 0;
  // Each record counts once, however often it holds text.
  for (const std::string& record : UsageRecords()) count += record.find(text) != std::string::npos;
  return count;
}

}  // namespace rnbtest

#endif
