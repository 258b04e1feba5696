// The key serial rule.
#include "KeySerial.h"

#include <cstring>

namespace BankApi {

std::string KeySerialText(const _S_DEV_CONFIG& record) {
  const char* field = reinterpret_cast<const char*>(record.token.tokenInfo.serialNumber);
  // strnlen stops at the field's size, so a serial that fills the field with no NUL still ends
  // there; trailing blanks are then trimmed.
  std::size_t n = strnlen(field, sizeof(record.token.tokenInfo.serialNumber));
  while (n > 0 && std::strchr(" \t\n\v\f\r", field[n - 1]) != nullptr) --n;
  return std::string(field, n);
}

}  // namespace BankApi
