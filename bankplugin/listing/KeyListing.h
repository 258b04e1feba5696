// The plugged-in keys as the bank API lists them: presence, the serials of one build's keys and
// their number. Every call asks the token API afresh and keeps nothing.
#ifndef RNB_BANKPLUGIN_KEYLISTING_H
#define RNB_BANKPLUGIN_KEYLISTING_H

#include <cstdint>
#include <vector>

#include "KavroToken.h"

namespace BankApi {

// The text CheckDevice writes when there is no key (with its NUL, 25 bytes).
inline constexpr char kNoKeyText[] = "There is not any UsbKey.";
// Room GetMediaID's size query reports per plugged-in key: 16 characters and a separator or NUL.
constexpr int kSerialRoom = 17;

// The slot ids of the plugged-in keys, however many the token API reports: 0 or its code.
std::uint32_t ListSlots(std::vector<std::uint32_t>& slots);
// The device record of the key in slot (size word 577 set, the rest zeroed first): 0 or the
// token API's code.
std::uint32_t ReadDeviceRecord(std::uint32_t slot, std::uint32_t flags, _S_DEV_CONFIG& record);

// What reading the record of a key that a slot list named finds. Keys come and go while a
// listing walks its slot list: one pulled out since the list was taken is passed over, and the
// keys still there are listed and found all the same.
enum class ListedKey {
  kThere,   // the record was read
  kLeft,    // the key has left: the read fails as the lost connection (0x8010002E, the token API
            // reaches no key in the slot) while the daemon still answers for its slot list
  kFailed,  // any other failure: a key that is there but cannot be read
};
ListedKey ReadListedKey(std::uint32_t slot, std::uint32_t flags, _S_DEV_CONFIG& record);
// After another read of a listed key failed (its certificates, its key pairs): whether the key
// has left since it was listed (its record is read again).
bool ListedKeyLeft(std::uint32_t slot);

// 1 when a key is plugged in; else 0 and errInfo (when given) receives kNoKeyText.
int CheckDevice(char* errInfo);
// The serials of the keys of this generation, in slot order, joined by "|" (see the export).
int GetMediaID(char generation, char* out, int* ioLen);
// The number of plugged-in keys of this generation; 0 on any failure.
int GetListNum(char generation);

}  // namespace BankApi

#endif
