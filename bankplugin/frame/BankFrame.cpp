// Installation check and version text.
#include "BankFrame.h"

#include <unistd.h>

#include <cstring>
#include <string>

#include "BankLog.h"
#include "KavroPaths.h"

namespace BankApi {

int CheckDriver() {
  LogTRACE("rnbh: CheckDriver enter;.....");
  const std::string dir = KavroPaths::kInstallDir;
  // A missing first file gives 0 without probing the second; F_OK tests existence only.
  if (::access((dir + KavroPaths::kBankPlugin72).c_str(), F_OK) != 0) return 0;
  return ::access((dir + KavroPaths::kBankPlugin73).c_str(), F_OK) == 0 ? 1 : 0;
}

int CheckDriverEdition(char* out) {
  // Copies 9 bytes, NUL included, so out needs at least that room.
  if (out != nullptr) std::memcpy(out, kEditionText, sizeof(kEditionText));
  return 0;
}

}  // namespace BankApi
