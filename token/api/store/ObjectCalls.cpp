// The token API functions of the object store: list, create, read, update and delete objects.
#include <algorithm>
#include <cstring>
#include <vector>

#include "KavroToken.h"
#include "ObjectDirectory.h"
#include "frame/TokenFrame.h"
#include "pin/PinVerify.h"

using kavrot::CKeyCall;
using kavrot::Fail;
using kavrot::TokenCall;
using kavrot::_STOKEN_OBJECT_ENTRY;
using kavrot::_STOKEN_OBJECTS_HEADER;
using kavrot::kEntries;

namespace {

// A type mask of 0 asks for public objects.
std::uint32_t MaskOf(std::uint32_t typeMask) {
  return typeMask == 0 ? KAVROT_OBJECT_PUBLIC : typeMask;
}

bool Matches(const _STOKEN_OBJECT_ENTRY& entry, std::uint32_t mask) {
  return (entry.bType & mask) != 0;
}

bool SkipsPinCheck(std::uint32_t slotArgument) {
  return (slotArgument & KAVROT_SLOT_SKIP_PIN_CHECK) != 0;
}

// The cached user PIN must verify before private objects are stored or read.
std::uint32_t CheckCachedPin(CKeyCall& call) {
  return kavrot::X_VerifyPin(call.Ins(), call.Config(), KAVROT_USER_USER, nullptr, 0);
}

// Lengths an object can have: at least one byte, at most what the entry's 16 bits hold.
void CheckObjectLength(std::uint32_t len) {
  if (len == 0 || len > kavrot::kMaxObjectLength) Fail(KAVROT_E_NO_ROOM);
}

// The entry's type byte holds the whole type.
void CheckObjectType(std::uint32_t type) {
  if (type > 0xFF) Fail(KAVROT_E_INVALID_ARGUMENT);
}

// Opens the directory up to entry n over the call's connection.
void OpenDirectory(CKeyCall& call, std::uint32_t n, _STOKEN_OBJECTS_HEADER& header) {
  kavrot::X_ReadTokenHeader(call.Ins(), n, &header, &call.Config());
}

}  // namespace

uint32_t KavroT_GetObjectList(uint32_t slot, uint32_t typeMask, uint32_t* indices,
                              uint32_t* count) {
  return TokenCall([&]() -> std::uint32_t {
    if (count == nullptr) Fail(KAVROT_E_INVALID_ARGUMENT);
    CKeyCall call(slot);
    call.LoadConfig();
    _STOKEN_OBJECTS_HEADER header;
    OpenDirectory(call, kEntries, header);
    const std::uint32_t mask = MaskOf(typeMask);
    std::vector<std::uint32_t> found;
    for (std::uint32_t n = 1; n <= kEntries; ++n)
      if (Matches(header.entries[n - 1], mask)) found.push_back(n);
    const std::uint32_t room = *count;
    *count = static_cast<std::uint32_t>(found.size());
    if (indices == nullptr) return KAVROT_OK;
    if (found.size() > room) return KAVROT_E_BUFFER_TOO_SMALL;
    std::copy(found.begin(), found.end(), indices);
    return KAVROT_OK;
  });
}

uint32_t KavroT_CreateObject(uint32_t slot, uint32_t type, uint32_t* index, unsigned char* data,
                             uint32_t len, uint32_t keyPairMask) {
  return TokenCall([&]() -> std::uint32_t {
    if (index == nullptr || data == nullptr || keyPairMask > 0xFFFF)
      Fail(KAVROT_E_INVALID_ARGUMENT);
    CheckObjectType(type);
    CheckObjectLength(len);
    CKeyCall call(slot);
    call.LoadConfig();
    if ((type & KAVROT_OBJECT_PRIVATE) && !SkipsPinCheck(slot)) {
      const std::uint32_t pinCheck = CheckCachedPin(call);
      if (pinCheck != KAVROT_OK) return pinCheck;
    }
    _STOKEN_OBJECTS_HEADER header;
    OpenDirectory(call, kEntries, header);
    if (type == 0) type = KAVROT_OBJECT_PUBLIC;
    if (header.wKeyPairMask & keyPairMask) return KAVROT_E_NO_ROOM;
    header.wKeyPairMask = static_cast<std::uint16_t>(header.wKeyPairMask | keyPairMask);

    // Round robin: the first free entry after the one created last, then from the start.
    const std::uint32_t hint = header.wNextHint > kEntries ? 0 : header.wNextHint;
    std::uint32_t chosen = 0;
    for (std::uint32_t i = 0; i < kEntries && chosen == 0; ++i) {
      const std::uint32_t n = (hint + i) % kEntries + 1;
      if (header.entries[n - 1].bType == 0) chosen = n;
    }
    if (chosen == 0) return KAVROT_E_NO_ROOM;

    // The chain first; the directory names the object only once all of it is on the key.
    header.entries[chosen - 1] = {static_cast<std::uint8_t>(type), 0,
                                  static_cast<std::uint16_t>(len)};
    const std::uint32_t written = kavrot::X_WriteObject(call.Ins(), chosen, data, &header);
    if (written != KAVROT_OK) return written;
    header.wNextHint = static_cast<std::uint16_t>(chosen);
    kavrot::X_WriteTokenHeader(call.Ins(), chosen, &header);
    *index = chosen;
    return KAVROT_OK;
  });
}

uint32_t KavroT_ReadObject(uint32_t slot, uint32_t typeMask, uint32_t index, unsigned char* data,
                           uint32_t* len) {
  return TokenCall([&]() -> std::uint32_t {
    if (index < 1 || index > kEntries || len == nullptr) Fail(KAVROT_E_INVALID_ARGUMENT);
    CKeyCall call(slot);
    call.LoadConfig();
    _STOKEN_OBJECTS_HEADER header;
    OpenDirectory(call, index, header);
    const _STOKEN_OBJECT_ENTRY& entry = header.entries[index - 1];
    if (!Matches(entry, MaskOf(typeMask))) return KAVROT_E_DATA;
    if ((entry.bType & KAVROT_OBJECT_PRIVATE) && !SkipsPinCheck(slot)) {
      const std::uint32_t pinCheck = CheckCachedPin(call);
      if (pinCheck != KAVROT_OK) return pinCheck;
    }
    const std::uint32_t length = entry.wLength;
    if (data != nullptr) {
      if (*len < length) {
        *len = length;
        return KAVROT_E_BUFFER_TOO_SMALL;
      }
      const std::uint32_t read = kavrot::X_ReadObject(call.Ins(), index, data, &header);
      if (read != KAVROT_OK) return read;
    }
    *len = length;
    return KAVROT_OK;
  });
}

uint32_t KavroT_ReadObjectEx(uint32_t slot, uint32_t typeMask, unsigned char* out,
                             uint32_t* len) {
  return TokenCall([&]() -> std::uint32_t {
    if (len == nullptr) Fail(KAVROT_E_INVALID_ARGUMENT);
    const std::uint32_t mask = MaskOf(typeMask);
    CKeyCall call(slot);
    call.LoadConfig();
    // Without a usable cached PIN the answer is 1, not the check's code, and nothing is written.
    if ((mask & KAVROT_OBJECT_PRIVATE) && !SkipsPinCheck(slot) && CheckCachedPin(call) != 0)
      return 1;
    _STOKEN_OBJECTS_HEADER header;
    OpenDirectory(call, kEntries, header);
    std::uint32_t total = 0;
    for (const _STOKEN_OBJECT_ENTRY& entry : header.entries)
      if (Matches(entry, mask)) total += sizeof(_STOKEN_OBJECT_ITEM) + entry.wLength;
    if (out == nullptr) {
      *len = total;
      return KAVROT_OK;
    }
    if (total > *len) {
      *len = total;
      return KAVROT_E_BUFFER_TOO_SMALL;
    }
    std::uint32_t offset = 0;
    for (std::uint32_t n = 1; n <= kEntries; ++n) {
      const _STOKEN_OBJECT_ENTRY& entry = header.entries[n - 1];
      if (!Matches(entry, mask)) continue;
      // A chain that cannot be read ends the list: the items before it stay.
      const std::uint32_t read =
          kavrot::X_ReadObject(call.Ins(), n, out + offset + sizeof(_STOKEN_OBJECT_ITEM), &header);
      if (read != KAVROT_OK) {
        *len = offset;
        return read;
      }
      const _STOKEN_OBJECT_ITEM item = {static_cast<std::uint16_t>(n), entry.bType, entry.wLength};
      std::memcpy(out + offset, &item, sizeof(item));
      offset += sizeof(_STOKEN_OBJECT_ITEM) + entry.wLength;
    }
    *len = offset;
    return KAVROT_OK;
  });
}

namespace kavrot {

std::uint32_t X_UpdateObject(CKavroSocketIns& ins, _STOKEN_OBJECTS_HEADER& header,
                             std::uint32_t type, std::uint32_t index, const unsigned char* data,
                             std::uint32_t len) {
  _STOKEN_OBJECT_ENTRY& entry = header.entries[index - 1];
  const std::uint32_t oldType = entry.bType;
  const std::uint32_t newType = type != 0 ? type : oldType;
  // A free entry without a type would leave blocks that no entry names.
  if (newType == 0) return KAVROT_E_DATA;
  const kavrot::StoreArea oldArea = kavrot::AreaOf(header, oldType);
  const kavrot::StoreArea newArea = kavrot::AreaOf(header, newType);
  const bool sameArea = oldType != 0 && oldArea.fileId == newArea.fileId;
  const std::uint32_t oldBlocks = oldType != 0 ? oldArea.BlocksFor(entry.wLength) : 0;
  const std::uint32_t newBlocks = newArea.BlocksFor(len);

  if (sameArea && oldBlocks == newBlocks && entry.bFirstBlock != 0) {
    // The same number of blocks: rewritten in place.
    entry.bType = static_cast<std::uint8_t>(newType);
    entry.wLength = static_cast<std::uint16_t>(len);
    const std::uint32_t written = kavrot::X_WriteObject(ins, index, data, &header);
    if (written != KAVROT_OK) return written;
    kavrot::X_WriteTokenHeader(ins, index, &header);
    return KAVROT_OK;
  }
  // Another number of blocks, or the other area: a new chain, once it is sure to find its
  // blocks (the object's own count when they are in the same area).
  if (newBlocks > kavrot::FreeBlocks(header, newType) + (sameArea ? oldBlocks : 0))
    return KAVROT_E_NO_ROOM;
  if (oldType != 0) {
    const std::uint32_t freed = kavrot::X_DeleteObject(ins, index, &header);
    if (freed != KAVROT_OK) return freed;
  }
  entry = {0, 0, 0};
  kavrot::X_WriteTokenHeader(ins, index, &header);
  entry = {static_cast<std::uint8_t>(newType), 0, static_cast<std::uint16_t>(len)};
  const std::uint32_t written = kavrot::X_WriteObject(ins, index, data, &header);
  if (written != KAVROT_OK) return written;
  kavrot::X_WriteTokenHeader(ins, index, &header);
  return KAVROT_OK;
}

}  // namespace kavrot

uint32_t KavroT_UpdateObject(uint32_t slot, uint32_t type, uint32_t index, unsigned char* data,
                             uint32_t len) {
  return TokenCall([&]() -> std::uint32_t {
    if (index < 1 || index > kEntries || data == nullptr) Fail(KAVROT_E_INVALID_ARGUMENT);
    CheckObjectType(type);
    CheckObjectLength(len);
    CKeyCall call(slot);
    call.LoadConfig();
    _STOKEN_OBJECTS_HEADER header;
    OpenDirectory(call, index, header);
    return kavrot::X_UpdateObject(call.Ins(), header, type, index, data, len);
  });
}

uint32_t KavroT_DeleteObject(uint32_t slot, uint32_t flags, uint32_t index,
                             uint32_t keyPairMask) {
  return TokenCall([&]() -> std::uint32_t {
    if (index > kEntries) Fail(KAVROT_E_INVALID_ARGUMENT);
    CKeyCall call(slot);
    call.LoadConfig();
    _STOKEN_OBJECTS_HEADER header;
    OpenDirectory(call, index, header);
    if (flags & KAVROT_DELETE_KEYPAIR_MASK)
      header.wKeyPairMask = static_cast<std::uint16_t>(header.wKeyPairMask & ~keyPairMask);
    if (index != 0) {
      _STOKEN_OBJECT_ENTRY& entry = header.entries[index - 1];
      if (entry.bType != 0) {
        const std::uint32_t freed = kavrot::X_DeleteObject(call.Ins(), index, &header);
        if (freed != KAVROT_OK) return freed;
      }
      entry = {0, 0, 0};
    }
    kavrot::X_WriteTokenHeader(call.Ins(), index, &header);
    return KAVROT_OK;
  });
}
