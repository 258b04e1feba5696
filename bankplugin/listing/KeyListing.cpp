// Key presence, serial lists and key counts.
#include "KeyListing.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "BankLog.h"
#include "KeyOfCall.h"
#include "KeySerial.h"
#include "rnbhQVT.h"

namespace BankApi {

namespace {

// Flags the key listing passes to the device-record read (the token API does not look at them).
constexpr std::uint32_t kDeviceInfoFlags = 0xE0000;
// A list that keeps growing while it is asked for is given up after this many tries.
constexpr int kSlotListTries = 4;
// How long the daemon is given to take the removal of a key whose commands fail, and how often
// it is asked meanwhile.
constexpr std::chrono::milliseconds kRemovalWait{5000};
constexpr std::chrono::milliseconds kRemovalPoll{50};

}  // namespace

std::uint32_t ListSlots(std::vector<std::uint32_t>& slots) {
  std::vector<std::uint32_t> ids(16);
  for (int attempt = 0; attempt < kSlotListTries; ++attempt) {
    std::uint32_t count = static_cast<std::uint32_t>(ids.size());
    const std::uint32_t rc = KavroT_GetSlotList(1, ids.data(), &count);
    if (rc == KAVROT_OK) {
      ids.resize(count);
      slots.swap(ids);
      return KAVROT_OK;
    }
    if (rc != KAVROT_E_BUFFER_TOO_SMALL) return rc;
    ids.resize(count);  // more keys than room: ask again with room for all of them
  }
  return KAVROT_E_BUFFER_TOO_SMALL;
}

std::uint32_t ReadDeviceRecord(std::uint32_t slot, std::uint32_t flags, _S_DEV_CONFIG& record) {
  std::memset(&record, 0, sizeof(record));
  record.dwSize = KAVRO_DEV_CONFIG_SIZE;
  return KavroT_GetDeviceInfo(slot, flags, &record);
}

ListedKey ArrivalOfListedKey(std::uint32_t slot, std::uint64_t* arrival) {
  *arrival = 0;
  if (!AskKeyArrival(slot, arrival)) return ListedKey::kFailed;
  return *arrival != 0 ? ListedKey::kThere : ListedKey::kLeft;
}

ListedKey ReadListedKey(std::uint32_t slot, std::uint32_t flags, _S_DEV_CONFIG& record,
                        std::uint64_t* arrival) {
  std::uint64_t key = 0;
  const ListedKey there = ArrivalOfListedKey(slot, &key);
  if (there != ListedKey::kThere) return there;
  if (arrival != nullptr) *arrival = key;
  std::uint32_t rc;
  {
    const CBoundKey bound(slot, key);
    rc = ReadDeviceRecord(slot, flags, record);
  }
  if (rc == KAVROT_OK) return ListedKey::kThere;
  return ListedKeyLeft(slot, key) ? ListedKey::kLeft : ListedKey::kFailed;
}

bool ListedKeyLeft(std::uint32_t slot, std::uint64_t arrival) {
  // A key that answers is there: the fault on its transport has passed.
  std::uint32_t rc;
  {
    _S_DEV_CONFIG record;
    const CBoundKey bound(slot, arrival);
    rc = ReadDeviceRecord(slot, kDeviceInfoFlags, record);
  }
  if (rc == KAVROT_OK) return false;
  // A key pulled out fails its commands as the lost connection before the daemon has taken its
  // removal from the hot-plug thread: the daemon's lists are then asked until they tell, for
  // kRemovalWait at most. Other failures are asked about once.
  const auto until = std::chrono::steady_clock::now() +
                     (rc == KAVROT_E_NO_CONNECTION ? kRemovalWait : std::chrono::milliseconds{0});
  for (;;) {
    // Not known to have left while the daemon does not answer.
    std::vector<std::uint32_t> slots;
    if (ListSlots(slots) != KAVROT_OK) return false;
    if (std::find(slots.begin(), slots.end(), slot) == slots.end()) return true;
    std::uint64_t now = 0;
    const ListedKey there = ArrivalOfListedKey(slot, &now);
    if (there == ListedKey::kFailed) return false;
    if (there == ListedKey::kLeft || now != arrival) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(kRemovalPoll);
  }
}

int CheckDevice(char* errInfo) {
  // The caller's text is never read: it may be an uninitialised buffer.
  LogTRACE("rnbh: CheckDevice enter, errinfo = %s", "");
  std::vector<std::uint32_t> slots;
  if (ListSlots(slots) != KAVROT_OK || slots.empty()) {
    if (errInfo != nullptr) std::memcpy(errInfo, kNoKeyText, sizeof(kNoKeyText));
    return 0;
  }
  LogTRACE("rnbh: CheckDevice leave,bRet = %d", 0);
  return 1;
}

int GetMediaID(char generation, char* out, int* ioLen) {
  LogTRACE("rnbh: GetMediaID enter,device sn = %c", generation);
  std::string list;
  int result = RNB_BANK_OK;
  std::vector<std::uint32_t> slots;
  if (ListSlots(slots) != KAVROT_OK || slots.empty()) {
    result = RNB_BANK_NO_KEY;
  } else if (out == nullptr) {
    // Room for every plugged-in key, whatever its generation.
    if (ioLen != nullptr) *ioLen = kSerialRoom * static_cast<int>(slots.size());
  } else {
    _S_DEV_CONFIG record;
    for (std::uint32_t slot : slots) {
      const ListedKey key = ReadListedKey(slot, kDeviceInfoFlags, record);
      if (key == ListedKey::kLeft) continue;
      if (key == ListedKey::kFailed) {
        result = RNB_BANK_LIST_RECORD_FAILED;
        break;
      }
      const std::string serial = KeySerialText(record);
      if (!IsOfGeneration(serial, generation)) continue;
      if (!list.empty()) list += '|';
      list += serial;
    }
    // Nothing is written unless the whole answer is known and fits (list and NUL).
    const int room = ioLen == nullptr || *ioLen < 0 ? 0 : *ioLen;
    const int needed = static_cast<int>(list.size()) + 1;
    if (result != RNB_BANK_OK) {
      // out and *ioLen stay as they were
    } else if (list.empty()) {
      result = RNB_BANK_NO_KEY_OF_BUILD;
      std::memset(out, 0, static_cast<std::size_t>(room));
      if (ioLen != nullptr) *ioLen = 0;
    } else if (needed > room) {
      result = RNB_BANK_TOO_SMALL;
      if (ioLen != nullptr) *ioLen = needed;
    } else {
      std::memset(out, 0, static_cast<std::size_t>(room));
      std::memcpy(out, list.data(), list.size());
      *ioLen = static_cast<int>(list.size());
    }
  }
  LogTRACE("rnbh: GetMediaID leave,strID = %s, nRet = %d.", list.c_str(), result);
  return result;
}

int GetListNum(char generation) {
  LogTRACE("rnbh: GetListNum enter, ......");
  std::vector<std::uint32_t> slots;
  int count = 0;
  if (ListSlots(slots) == KAVROT_OK) {
    _S_DEV_CONFIG record;
    for (std::uint32_t slot : slots) {
      const ListedKey key = ReadListedKey(slot, kDeviceInfoFlags, record);
      if (key == ListedKey::kLeft) continue;
      if (key == ListedKey::kFailed) {
        count = 0;
        break;
      }
      if (IsOfGeneration(KeySerialText(record), generation)) ++count;
    }
  } else {
    slots.clear();
  }
  LogTRACE("rnbh: GetListNum leave,dwSlotCount =%d, DeviceCnt = %d",
           static_cast<int>(slots.size()), count);
  return count;
}

}  // namespace BankApi
