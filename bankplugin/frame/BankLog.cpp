// The bank API's plain log and text helpers.
#include "BankLog.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "KavroPaths.h"
#include "krwapi.h"
#include "krwstring.h"

namespace {

void AppendToLog(const char* text, std::size_t length) {
  // Opened afresh per write and closed after; a failed open drops the text silently.
  std::FILE* log = KRW::ChTraitsEx<char>::SOpenFileAppend(KavroPaths::kBankTraceFile);
  if (log == nullptr) return;
  (void)std::fwrite(text, 1, length, log);
  (void)std::fflush(log);
  (void)std::fclose(log);
}

}  // namespace

int LogTRACE(const char* format, ...) {
  if (format == nullptr) return 0;
  char line[kBankLogLineRoom + 1];
  va_list args;
  va_start(args, format);
  // vsnprintf returns the full length wanted, not what fit: a 1500-character message gives n =
  // 1500 with only 999 characters stored.
  int n = std::vsnprintf(line, kBankLogLineRoom, format, args);
  va_end(args);
  if (n < 0) return 0;
  // Clamping to 999 lets the line feed replace the NUL at index 999 at most, giving 1000 bytes
  // written.
  if (n > kBankLogLineRoom - 1) n = kBankLogLineRoom - 1;
  line[n] = '\n';
  AppendToLog(line, static_cast<std::size_t>(n) + 1);
  return 0;
}

int LogHexTRACE(const void* data, int length) {
  static const char kDigits[] = "0123456789ABCDEF";
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  // Null data or a negative length still logs the markers, with no digits between them.
  if (bytes == nullptr || length < 0) length = 0;
  std::string text = "HEX begin:[\n";
  text.reserve(text.size() + 2 * static_cast<std::size_t>(length) + 10);
  for (int i = 0; i < length; ++i) {
    // High nibble first: byte 0xA7 appends 'A' then '7'.
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0x0F];
  }
  text += "]HEX end\n";
  AppendToLog(text.data(), text.size());
  return 0;
}

char* strupr(char* text) {
  for (char* p = text; p != nullptr && *p != '\0'; ++p) {
    if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
  }
  return text;
}

unsigned long rspacetozero(unsigned char* field, unsigned long length) {
  if (field == nullptr) return 0;
  // The library call takes an int, so lengths above INT_MAX are clamped rather than wrapped.
  const int n = length > static_cast<unsigned long>(INT_MAX) ? INT_MAX : static_cast<int>(length);
  return static_cast<unsigned long>(KRW::API::rspacetozero(field, n));
}

void sig_handler(int signo) { LogTRACE("sig_handler signo %d", signo); }
