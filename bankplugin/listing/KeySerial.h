// The key serial rule of the bank API: which key a serial names and which build serves it.
#ifndef RNB_BANKPLUGIN_KEYSERIAL_H
#define RNB_BANKPLUGIN_KEYSERIAL_H

#include <string>

#include "devcmd/DevConfig.h"

namespace BankApi {

// A key's serial text: the 16-byte serial of its token information (byte 248 of the device
// record) up to its first NUL, trailing white space (blank, tab, line feed, vertical tab, form
// feed, carriage return) removed; at most 16 characters, compared byte for byte.
std::string KeySerialText(const _S_DEV_CONFIG& record);

// Whether the key of that serial text belongs to the build of this generation character ('2' or
// '3'): its second character.
inline bool IsOfGeneration(const std::string& serial, char generation) {
  return serial.size() >= 2 && serial[1] == generation;
}

}  // namespace BankApi

#endif
