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

// What a listing finds of a key that a slot list named. Keys come and go while a listing walks
// its slot list: one that left since the list was taken is passed over, and the keys still there
// are listed and found all the same. A key has left only when the daemon's slot list no longer
// holds its slot, or the slot holds another arrival (the daemon's arrival numbers, told without a
// key command); any other failure to read a key, a lost connection on its transport included, is
// the listing's failure (ListedKeyLeft).
enum class ListedKey {
  kThere,   // the key is there (its record was read)
  kLeft,    // the key has left its slot
  kFailed,  // a key that is there cannot be read, or the daemon does not answer
};
// The arrival of the key in a listed slot now: kThere and *arrival; kLeft when the slot holds no
// key now.
ListedKey ArrivalOfListedKey(std::uint32_t slot, std::uint64_t* arrival);
// Reads the record of the key in a listed slot, bound to the arrival of the key there as the read
// begins (CBoundKey): a key plugged in since is not read. *arrival (when given) receives the
// arrival of the key whose record was read, to bind the listing's later reads of that key to.
ListedKey ReadListedKey(std::uint32_t slot, std::uint32_t flags, _S_DEV_CONFIG& record,
                        std::uint64_t* arrival = nullptr);
// After a read of a listed key failed (its record, its certificates, its key pairs): whether the
// key of that arrival has left its slot since. Not when it answers a read of its record again (the
// fault on its transport passed); else when the daemon's lists tell it within a few seconds (a key
// pulled out fails its commands before the daemon has taken its removal).
bool ListedKeyLeft(std::uint32_t slot, std::uint64_t arrival);

// 1 when a key is plugged in; else 0 and errInfo (when given) receives kNoKeyText.
int CheckDevice(char* errInfo);
// The serials of the keys of this generation, in slot order, joined by "|" (see the export).
int GetMediaID(char generation, char* out, int* ioLen);
// The number of plugged-in keys of this generation; 0 on any failure.
int GetListNum(char generation);

}  // namespace BankApi

#endif
