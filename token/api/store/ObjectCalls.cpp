// The token API functions of the object store: list, create, read, update and delete objects.
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "KavroToken.h"
#include "KavroTokenStore.h"
#include "ObjectDirectory.h"
#include "frame/TokenFrame.h"
#include "keypair/KeyPairSlots.h"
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

// Opens the directory up to entry n over the call's connection; a call that only reads leaves a
// blank directory as it is (X_ReadTokenHeader).
void OpenDirectory(CKeyCall& call, std::uint32_t n, _STOKEN_OBJECTS_HEADER& header) {
  kavrot::X_ReadTokenHeader(call.Ins(), n, &header, &call.Config());
}
void OpenDirectoryToRead(CKeyCall& call, std::uint32_t n, _STOKEN_OBJECTS_HEADER& header) {
  kavrot::X_ReadTokenHeader(call.Ins(), n, &header, &call.Config(), false);
}

// The process's work on a key's store holds the key's store lock (KavroTokenStore.h): what a call
// learns of the entries is never mixed with another thread's work on them.
using StoreLock = std::lock_guard<std::recursive_mutex>;

// What a directory read up to entry n tells of the entries: the free ones hold no object.
void SeeFreeEntries(std::uint32_t slot, const _STOKEN_OBJECTS_HEADER& header, std::uint32_t n) {
  for (std::uint32_t i = 1; i <= n && i <= kEntries; ++i)
    if (header.entries[i - 1].bType == 0) kavrot::EntrySeenFree(slot, i);
}

// The blocks the chains of a directory name, gathered while a read takes every chain of an area.
// An area whose chains were all read gives back the blocks its bitmap marks used but no entry
// names (left by a write the key did not finish), and marks the ones an entry names but the
// bitmap calls free.
class BlockOwners {
 public:
  explicit BlockOwners(const _STOKEN_OBJECTS_HEADER& header) : m_header(header), m_named{} {}

  void Add(std::uint32_t n, const std::vector<std::uint32_t>& blocks) {
    const std::uint32_t type = m_header.entries[n - 1].bType;
    const kavrot::StoreArea area = kavrot::AreaOf(m_header, type);
    for (std::uint32_t block : blocks) {
      const std::uint32_t bit = area.firstByte * 8 + block - 1;
      m_named[bit / 8] = static_cast<std::uint8_t>(m_named[bit / 8] | 1u << (bit % 8));
    }
    m_read[n - 1] = true;
  }

  // Writes the corrected bitmap of every area all of whose chains were read. The load has what
  // it came for already: a write the key refuses is left for the next load.
  void Reclaim(CKeyCall& call) {
    _STOKEN_OBJECTS_HEADER target = m_header;
    for (std::uint32_t type : {std::uint32_t{KAVROT_OBJECT_PRIVATE}, std::uint32_t{0}}) {
      if (!AllRead(type)) continue;
      const kavrot::StoreArea area = kavrot::AreaOf(m_header, type);
      std::memcpy(target.bBitmap + area.firstByte, m_named + area.firstByte, area.bytes);
    }
    if (std::memcmp(target.bBitmap, m_header.bBitmap, sizeof(target.bBitmap)) == 0) return;
    try {
      kavrot::X_WriteTokenHeader(call.Ins(), 0, &target);
    } catch (const KRW::CKrwException& e) {
      KRW_TRACE(g_TokenTrace, KRW::KRW_TRACE_LEVEL_ERROR,
                "KavroT_ReadObjectEx: unnamed blocks not given back, Error=%08X\n", e.GetUCode());
    }
  }

 private:
  bool AllRead(std::uint32_t area) const {
    for (std::uint32_t n = 1; n <= kEntries; ++n) {
      const std::uint32_t type = m_header.entries[n - 1].bType;
      if (type != 0 && (type & KAVROT_OBJECT_PRIVATE) == area && !m_read[n - 1]) return false;
    }
    return true;
  }

  const _STOKEN_OBJECTS_HEADER& m_header;
  std::uint8_t m_named[kavrot::kBitmapBytes];
  bool m_read[kEntries] = {};
};

// An object record of the object layer's form ({u32 type, u32 length, value} items filling it
// exactly, one of them CKA_CLASS, type 0) that carries no stamp (kavrot::kObjectStampType): the
// record with a fresh stamp item after its items, so that the object is told from any other that
// takes its entry later, and keeps its handles through another process's change of it. Any other
// data, and a record that has its stamp or would outgrow an object, is stored as it came (empty).
std::vector<unsigned char> StampedObjectRecord(const unsigned char* data, std::uint32_t len) {
  std::vector<unsigned char> stamped;
  bool hasClass = false;
  std::uint32_t at = 0;
  while (len - at >= 8) {
    std::uint32_t type = 0, size = 0;
    for (int i = 3; i >= 0; --i) {
      type = type << 8 | data[at + i];
      size = size << 8 | data[at + 4 + i];
    }
    if (size > len - at - 8 || type == kavrot::kObjectStampType) return stamped;
    hasClass = hasClass || type == 0;
    at += 8 + size;
  }
  constexpr std::uint32_t kItem = 8 + kavrot::kObjectStampLength;
  if (at != len || !hasClass || len > kavrot::kMaxObjectLength - kItem) return stamped;
  unsigned char item[kItem] = {};
  for (int i = 0; i < 4; ++i) {
    item[i] = static_cast<unsigned char>(kavrot::kObjectStampType >> (8 * i));
    item[4 + i] = static_cast<unsigned char>(kavrot::kObjectStampLength >> (8 * i));
  }
  if (RAND_bytes(item + 8, static_cast<int>(kavrot::kObjectStampLength)) != 1) return stamped;
  stamped.reserve(len + kItem);
  stamped.assign(data, data + len);
  stamped.insert(stamped.end(), item, item + kItem);
  return stamped;
}

// A write by entry begun again over a new call (X_StoreWork) goes on only while the entry holds
// what it held for the call's first read as this process knows it: free when it was, else the
// object this process knows there (the caller named the object by its entry, and another process
// may have put another there meanwhile). 0, or KAVROT_E_KEY_SERVED_OTHERS: refused, as the write
// the call begins again was.
std::uint32_t EntryAsItWas(CKeyCall& call, std::uint32_t index, bool wasFree,
                           const _STOKEN_OBJECTS_HEADER& header) {
  const _STOKEN_OBJECT_ENTRY& entry = header.entries[index - 1];
  if (wasFree || entry.bType == 0)
    return wasFree && entry.bType == 0 ? KAVROT_OK : KAVROT_E_KEY_SERVED_OTHERS;
  devcmd::CSecretBuffer record(entry.wLength);
  const std::uint32_t read = kavrot::X_ReadObject(call.Ins(), index, record.data(), &header);
  if (read != KAVROT_OK) return read;
  return kavrot::EntryHolds(call.Slot(), index, entry.bType, record.data(), entry.wLength)
             ? KAVROT_OK
             : KAVROT_E_KEY_SERVED_OTHERS;
}

// Makes the directory on the key (header, read up to entry n) into target, in steps the key's
// buffer calls for.
void Commit(CKeyCall& call, std::uint32_t n, const _STOKEN_OBJECTS_HEADER& header,
            const _STOKEN_OBJECTS_HEADER& target) {
  kavrot::X_CommitTokenHeader(call.Ins(), n, header, target, kavrot::OneWriteBytes(call.Config()));
}

}  // namespace

uint32_t KavroT_GetObjectList(uint32_t slot, uint32_t typeMask, uint32_t* indices,
                              uint32_t* count) {
  return TokenCall([&]() -> std::uint32_t {
    if (count == nullptr) Fail(KAVROT_E_INVALID_ARGUMENT);
    const StoreLock store(kavrot::StoreMutex(slot));
    CKeyCall call(slot);
    call.LoadConfig();
    _STOKEN_OBJECTS_HEADER header;
    OpenDirectoryToRead(call, kEntries, header);
    SeeFreeEntries(call.Slot(), header, kEntries);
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
    // An object record its writer left without a stamp gets one (the bank plug-in's records).
    std::vector<unsigned char> stamped = StampedObjectRecord(data, len);
    // It may hold secret values: wiped on every way out.
    struct Wipe {
      std::vector<unsigned char>& bytes;
      ~Wipe() {
        if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
      }
    } wipe{stamped};
    if (!stamped.empty()) {
      data = const_cast<unsigned char*>(stamped.data());
      len = static_cast<std::uint32_t>(stamped.size());
    }
    const StoreLock store(kavrot::StoreMutex(slot));
    // The cached PIN is checked once, before the first read: the key keeps it verified.
    return kavrot::X_StoreWork(slot, [&](CKeyCall& call, bool again) -> std::uint32_t {
      call.LoadConfig();
      if (!again && (type & KAVROT_OBJECT_PRIVATE) && !SkipsPinCheck(slot)) {
        const std::uint32_t pinCheck = CheckCachedPin(call);
        if (pinCheck != KAVROT_OK) return pinCheck;
      }
      _STOKEN_OBJECTS_HEADER header;
      OpenDirectory(call, kEntries, header);
      if (type == 0) type = KAVROT_OBJECT_PUBLIC;
      if (header.wKeyPairMask & keyPairMask) return KAVROT_E_NO_ROOM;

      // Round robin: the first free entry after the one created last, then from the start.
      const std::uint32_t hint = header.wNextHint > kEntries ? 0 : header.wNextHint;
      std::uint32_t chosen = 0;
      for (std::uint32_t i = 0; i < kEntries && chosen == 0; ++i) {
        const std::uint32_t n = (hint + i) % kEntries + 1;
        if (header.entries[n - 1].bType == 0) chosen = n;
      }
      if (chosen == 0) return KAVROT_E_NO_ROOM;
      // Whatever this process knew in the entry has gone from the key.
      kavrot::EntrySeenFree(call.Slot(), chosen);

      // The chain first; the directory names the object only once all of it is on the key.
      _STOKEN_OBJECTS_HEADER target = header;
      // The object claims its key-pair slots: held for it until now, claimed from now on.
      target.wKeyPairMask = static_cast<std::uint16_t>(header.wKeyPairMask | keyPairMask);
      kavrot::DropMarks(target, static_cast<std::uint16_t>(keyPairMask));
      target.entries[chosen - 1] = {static_cast<std::uint8_t>(type), 0,
                                    static_cast<std::uint16_t>(len)};
      const std::uint32_t written = kavrot::X_WriteObject(call.Ins(), chosen, data, &target);
      if (written != KAVROT_OK) return written;
      target.wNextHint = static_cast<std::uint16_t>(chosen);
      Commit(call, chosen, header, target);
      kavrot::EntrySeen(call.Slot(), chosen, type, data, len);
      *index = chosen;
      return KAVROT_OK;
    });
  });
}

uint32_t KavroT_ReadObject(uint32_t slot, uint32_t typeMask, uint32_t index, unsigned char* data,
                           uint32_t* len) {
  return TokenCall([&]() -> std::uint32_t {
    if (index < 1 || index > kEntries || len == nullptr) Fail(KAVROT_E_INVALID_ARGUMENT);
    const StoreLock store(kavrot::StoreMutex(slot));
    CKeyCall call(slot);
    call.LoadConfig();
    _STOKEN_OBJECTS_HEADER header;
    bool pinChecked = SkipsPinCheck(slot);
    // The directory up to the entry (one command), the cached PIN for a private object: 0, or
    // why the object is not read.
    const auto openEntry = [&]() -> std::uint32_t {
      OpenDirectoryToRead(call, index, header);
      SeeFreeEntries(call.Slot(), header, index);
      const _STOKEN_OBJECT_ENTRY& entry = header.entries[index - 1];
      if (!Matches(entry, MaskOf(typeMask))) return KAVROT_E_DATA;
      if ((entry.bType & KAVROT_OBJECT_PRIVATE) && !pinChecked) {
        const std::uint32_t pinCheck = CheckCachedPin(call);
        if (pinCheck != KAVROT_OK) return pinCheck;
        pinChecked = true;
      }
      return KAVROT_OK;
    };
    const _STOKEN_OBJECT_ENTRY& entry = header.entries[index - 1];
    if (data == nullptr) {
      const std::uint32_t opened = openEntry();
      if (opened != KAVROT_OK) return opened;
      *len = entry.wLength;
      return KAVROT_OK;
    }
    // The directory and the chain of one state of the store (X_ReadWhole).
    const std::uint32_t read = kavrot::X_ReadWhole(call.Ins(), [&](std::uint32_t& files) {
      const std::uint32_t opened = openEntry();
      if (opened != KAVROT_OK || *len < entry.wLength) return opened;
      files |= kavrot::AreaBit(entry.bType);
      return kavrot::X_ReadObject(call.Ins(), index, data, &header);
    });
    if (read != KAVROT_OK) return read;
    const std::uint32_t length = entry.wLength;
    if (*len < length) {
      *len = length;
      return KAVROT_E_BUFFER_TOO_SMALL;
    }
    kavrot::EntrySeen(call.Slot(), index, entry.bType, data, length);
    *len = length;
    return KAVROT_OK;
  });
}

uint32_t KavroT_ReadObjectEx(uint32_t slot, uint32_t typeMask, unsigned char* out,
                             uint32_t* len) {
  return kavrot::X_ReadObjects(slot, typeMask, out, len, nullptr);
}

std::uint32_t kavrot::X_ReadObjects(std::uint32_t slot, std::uint32_t typeMask,
                                    unsigned char* out, std::uint32_t* len,
                                    KeyPairSlotState* slots, std::uint32_t* pinFailure) noexcept {
  return TokenCall([&]() -> std::uint32_t {
    if (len == nullptr) Fail(KAVROT_E_INVALID_ARGUMENT);
    const std::uint32_t mask = MaskOf(typeMask);
    const StoreLock store(kavrot::StoreMutex(slot));
    CKeyCall call(slot);
    call.LoadConfig();
    // Without a usable cached PIN the answer is 1, not the check's code, and nothing is written;
    // a key gone during the check is the lost connection, as for every other command.
    if ((mask & KAVROT_OBJECT_PRIVATE) && !SkipsPinCheck(slot)) {
      const std::uint32_t pinCheck = CheckCachedPin(call);
      if (pinCheck == KAVROT_E_NO_CONNECTION) return pinCheck;
      if (pinCheck != 0) {
        if (pinFailure != nullptr) *pinFailure = kavrot::PrivateAccessFailure(pinCheck);
        return 1;
      }
    }
    _STOKEN_OBJECTS_HEADER header;
    std::uint32_t total = 0;
    std::uint32_t offset = 0;
    std::unique_ptr<BlockOwners> owners;
    // The directory and every chain asked for, of one state of the store (X_ReadWhole); what the
    // read learnt of the entries is taken in only then.
    bool opened = false;
    const auto readAll = [&](std::uint32_t& files) -> std::uint32_t {
      opened = false;
      OpenDirectoryToRead(call, kEntries, header);
      opened = true;
      SeeFreeEntries(call.Slot(), header, kEntries);
      total = 0;
      offset = 0;
      for (const _STOKEN_OBJECT_ENTRY& entry : header.entries)
        if (Matches(entry, mask)) total += sizeof(_STOKEN_OBJECT_ITEM) + entry.wLength;
      if (out == nullptr || total > *len) return KAVROT_OK;
      owners.reset(new BlockOwners(header));
      for (std::uint32_t n = 1; n <= kEntries; ++n) {
        const _STOKEN_OBJECT_ENTRY& entry = header.entries[n - 1];
        if (!Matches(entry, mask)) continue;
        files |= kavrot::AreaBit(entry.bType);
        // A chain that cannot be read ends the list: the items before it stay.
        std::vector<std::uint32_t> blocks;
        const std::uint32_t read = kavrot::X_ReadObject(
            call.Ins(), n, out + offset + sizeof(_STOKEN_OBJECT_ITEM), &header, &blocks);
        if (read != KAVROT_OK) return read;
        owners->Add(n, blocks);
        const _STOKEN_OBJECT_ITEM item = {static_cast<std::uint16_t>(n), entry.bType,
                                          entry.wLength};
        std::memcpy(out + offset, &item, sizeof(item));
        offset += sizeof(_STOKEN_OBJECT_ITEM) + entry.wLength;
      }
      return KAVROT_OK;
    };
    // The size alone takes one command of the directory.
    bool whole = out == nullptr;
    std::uint32_t files = 0;
    const std::uint32_t read =
        whole ? readAll(files) : kavrot::X_ReadWhole(call.Ins(), readAll, &whole);
    if (!whole || !opened) return read;
    if (slots != nullptr) {
      const kavrot::PairMarks marks = kavrot::ReadMarks(header);
      *slots = {header.wKeyPairMask, marks.slots, marks.tag};
    }
    if (out == nullptr || total > *len) {
      *len = total;
      return out == nullptr ? KAVROT_OK : KAVROT_E_BUFFER_TOO_SMALL;
    }
    // The items read, as the key holds them.
    for (std::uint32_t at = 0; at < offset;) {
      _STOKEN_OBJECT_ITEM item;
      std::memcpy(&item, out + at, sizeof(item));
      kavrot::EntrySeen(call.Slot(), item.wIndex, item.wType, out + at + sizeof(item),
                        item.dwLength);
      at += sizeof(item) + item.dwLength;
    }
    *len = offset;
    if (read != KAVROT_OK) return read;
    owners->Reclaim(call);
    return KAVROT_OK;
  });
}

namespace kavrot {

std::uint32_t X_UpdateObject(CKavroSocketIns& ins, const _S_DEV_CONFIG& config,
                             _STOKEN_OBJECTS_HEADER& header, std::uint32_t type,
                             std::uint32_t index, const unsigned char* data, std::uint32_t len) {
  const std::uint32_t oldType = header.entries[index - 1].bType;
  const std::uint32_t newType = type != 0 ? type : oldType;
  // A free entry without a type would leave blocks that no entry names.
  if (newType == 0) return KAVROT_E_DATA;
  // Copy on write: the new chain goes into blocks that are free now (the old chain's stay
  // used), one directory write makes the entry name it, and its old blocks are freed in that
  // write or, when the key takes the directory in pieces, in the one after it. However the key
  // goes, the entry names the whole old object or the whole new one. An area without room for
  // both chains at once refuses the update.
  if (AreaOf(header, newType).BlocksFor(len) > FreeBlocks(header, newType))
    return KAVROT_E_NO_ROOM;
  _STOKEN_OBJECTS_HEADER freed = header;
  if (oldType != 0) {
    // The old chain must be whole before anything is written.
    const std::uint32_t collected = X_DeleteObject(ins, index, &freed);
    if (collected != KAVROT_OK) return collected;
  }
  _STOKEN_OBJECTS_HEADER target = header;
  target.entries[index - 1] = {static_cast<std::uint8_t>(newType), 0,
                               static_cast<std::uint16_t>(len)};
  const std::uint32_t written = X_WriteObject(ins, index, data, &target);
  if (written != KAVROT_OK) return written;
  for (std::uint32_t j = 0; j < kBitmapBytes; ++j)
    target.bBitmap[j] &= static_cast<std::uint8_t>(~(header.bBitmap[j] ^ freed.bBitmap[j]));
  X_CommitTokenHeader(ins, index, header, target, OneWriteBytes(config));
  header = target;
  return KAVROT_OK;
}

}  // namespace kavrot

uint32_t KavroT_UpdateObject(uint32_t slot, uint32_t type, uint32_t index, unsigned char* data,
                             uint32_t len) {
  return TokenCall([&]() -> std::uint32_t {
    if (index < 1 || index > kEntries || data == nullptr) Fail(KAVROT_E_INVALID_ARGUMENT);
    CheckObjectType(type);
    CheckObjectLength(len);
    const StoreLock store(kavrot::StoreMutex(slot));
    bool wasFree = false;
    return kavrot::X_StoreWork(slot, [&](CKeyCall& call, bool again) -> std::uint32_t {
      call.LoadConfig();
      _STOKEN_OBJECTS_HEADER header;
      OpenDirectory(call, index, header);
      if (again) {
        const std::uint32_t asItWas = EntryAsItWas(call, index, wasFree, header);
        if (asItWas != KAVROT_OK) return asItWas;
      }
      wasFree = header.entries[index - 1].bType == 0;
      SeeFreeEntries(call.Slot(), header, index);
      const std::uint32_t written =
          kavrot::X_UpdateObject(call.Ins(), call.Config(), header, type, index, data, len);
      // Rewritten by index, not through a handle: the entry holds another record, which the
      // handles of the one before do not name.
      if (written == KAVROT_OK)
        kavrot::EntrySeen(call.Slot(), index, header.entries[index - 1].bType, data, len);
      return written;
    });
  });
}

namespace {

// Whether the directory's private entries are exactly those a caller read (in any order).
bool SamePrivateEntries(const _STOKEN_OBJECTS_HEADER& header,
                        const std::vector<std::uint32_t>& privateEntries) {
  std::vector<std::uint32_t> onKey;
  for (std::uint32_t n = 1; n <= kEntries; ++n)
    if (header.entries[n - 1].bType & KAVROT_OBJECT_PRIVATE) onKey.push_back(n);
  std::vector<std::uint32_t> known = privateEntries;
  std::sort(known.begin(), known.end());
  return onKey == known;
}

// Frees entry index (0: none) of the directory read up to it and commits target, header changed so.
std::uint32_t DeleteEntry(CKeyCall& call, std::uint32_t index,
                          const _STOKEN_OBJECTS_HEADER& header, _STOKEN_OBJECTS_HEADER& target) {
  if (index != 0) {
    _STOKEN_OBJECT_ENTRY& entry = target.entries[index - 1];
    if (entry.bType != 0) {
      const std::uint32_t freed = kavrot::X_DeleteObject(call.Ins(), index, &target);
      if (freed != KAVROT_OK) return freed;
    }
    entry = {0, 0, 0};
  }
  // Once the directory write is under way the entry's object may be gone: its handles go with it
  // (also when the write is cut short, but for one refused before it reached the key).
  try {
    Commit(call, index, header, target);
  } catch (...) {
    if (!call.Ins().StoreWorkMayBeginAgain()) kavrot::EntryGone(call.Slot(), index);
    throw;
  }
  kavrot::EntryGone(call.Slot(), index);
  return KAVROT_OK;
}

// Attempts of a stored object's deletion whose key pair went before its entry's write was refused.
constexpr int kDeletionAttempts = 4;

// One attempt of X_DeleteStoredObject over the call's connection; pairGone is set once the key
// holds no pair of the object any more.
std::uint32_t DeleteStoredObject(CKeyCall& call, std::uint32_t slot, std::uint32_t index,
                                 std::uint32_t generation, const kavrot::ObjectPair& pair,
                                 bool& pairGone) {
  call.LoadConfig();
  _STOKEN_OBJECTS_HEADER header;
  std::unique_ptr<devcmd::CSecretBuffer> current;
  const std::uint32_t known =
      kavrot::X_ReadHandleObject(call, slot, index, generation, header, current);
  if (known != KAVROT_OK) return known;
  const _STOKEN_OBJECT_ENTRY entry = header.entries[index - 1];
  const std::uint8_t id = pair(current->data(), entry.wLength, entry.bType);
  if (id > 16) Fail(KAVROT_E_INVALID_ARGUMENT);  // the directory's mask has 16 bits
  const auto mask = static_cast<std::uint16_t>(id != 0 ? 1u << (id - 1) : 0u);
  // The pair's slot, claimed, is given up first: a cut from here on leaves the private key with
  // its slot unclaimed, which every load asks the key about (listed while the key still holds the
  // pair, and taken back by the next generation or import that finds the slot empty), never one
  // the directory says is paired when its pair is gone.
  const bool givenUp = (header.wKeyPairMask & mask) != 0;
  const bool goneBefore = pairGone;  // in an earlier attempt: the slot may be another's by now
  if (id != 0) {
    _STOKEN_OBJECTS_HEADER fixed = header;
    if (givenUp) {
      fixed.wKeyPairMask = static_cast<std::uint16_t>(fixed.wKeyPairMask & ~mask);
      kavrot::X_WriteTokenHeader(call.Ins(), 0, &fixed);
    }
    // The private key in its key-pair slot (the key may ask for its button); a slot found empty
    // (a deletion cut short after the key removed the pair) lets the entry go.
    const std::uint32_t deleted = kavrot::DeletePairsOnKey(call.Ins(), call.Config(), mask);
    if (deleted != KAVROT_OK) {
      // Refused or cancelled on the key: the slot claimed again, as it was.
      if (givenUp) {
        fixed.wKeyPairMask = static_cast<std::uint16_t>(fixed.wKeyPairMask | mask);
        try {
          kavrot::X_WriteTokenHeader(call.Ins(), 0, &fixed);
        } catch (const KRW::CKrwException& e) {
          KRW_TRACE(g_TokenTrace, KRW::KRW_TRACE_LEVEL_ERROR,
                    "X_DeleteStoredObject: key-pair slot %u left unclaimed, Error=%08X\n",
                    static_cast<unsigned>(id), e.GetUCode());
        }
      }
      Fail(deleted);
    }
    pairGone = true;
    // The directory as the key holds it now.
    OpenDirectory(call, index, header);
  }
  // The slot's claim and marks go with the entry, unless the claim went before or the pair went in
  // an earlier attempt: the slot may be another's by now.
  _STOKEN_OBJECTS_HEADER target = header;
  if (!givenUp && !goneBefore) {
    target.wKeyPairMask = static_cast<std::uint16_t>(header.wKeyPairMask & ~mask);
    kavrot::DropMarks(target, mask);
  }
  return DeleteEntry(call, index, header, target);
}

}  // namespace

uint32_t KavroT_DeleteObject(uint32_t slot, uint32_t flags, uint32_t index,
                             uint32_t keyPairMask) {
  return TokenCall([&]() -> std::uint32_t {
    if (index > kEntries) Fail(KAVROT_E_INVALID_ARGUMENT);
    const StoreLock store(kavrot::StoreMutex(slot));
    bool wasFree = false;
    return kavrot::X_StoreWork(slot, [&](CKeyCall& call, bool again) -> std::uint32_t {
      call.LoadConfig();
      _STOKEN_OBJECTS_HEADER header;
      OpenDirectory(call, index, header);
      if (again && index != 0) {
        const std::uint32_t asItWas = EntryAsItWas(call, index, wasFree, header);
        if (asItWas != KAVROT_OK) return asItWas;
      }
      wasFree = index == 0 || header.entries[index - 1].bType == 0;
      _STOKEN_OBJECTS_HEADER target = header;
      if (flags & KAVROT_DELETE_KEYPAIR_MASK) {
        target.wKeyPairMask = static_cast<std::uint16_t>(header.wKeyPairMask & ~keyPairMask);
        kavrot::DropMarks(target, static_cast<std::uint16_t>(keyPairMask));
      }
      return DeleteEntry(call, index, header, target);
    });
  });
}

namespace kavrot {

std::uint32_t X_DeleteUnpairedObject(std::uint32_t slot, std::uint32_t index,
                                     std::uint32_t keyPairMask,
                                     const std::vector<std::uint32_t>& privateEntries,
                                     const ObjectCheck& check) noexcept {
  return TokenCall([&]() -> std::uint32_t {
    if (index < 1 || index > kEntries || keyPairMask == 0 || keyPairMask > 0xFFFF || !check)
      Fail(KAVROT_E_INVALID_ARGUMENT);
    const StoreLock store(StoreMutex(slot));
    return X_StoreWork(slot, [&](CKeyCall& call, bool) -> std::uint32_t {
      call.LoadConfig();
      _STOKEN_OBJECTS_HEADER header;
      OpenDirectory(call, kEntries, header);
      const _STOKEN_OBJECT_ENTRY entry = header.entries[index - 1];
      if (entry.bType == 0 || (entry.bType & KAVROT_OBJECT_PRIVATE) != 0) return KAVROT_E_DATA;
      // A pair marked for work under way (a generation of this arrival storing its objects one
      // by one, the public key first) and not claimed yet: no rest.
      const std::uint64_t arrival = kavrot::CallArrival(call.Ins(), call.Slot());
      if ((kavrot::UnderWaySlots(header, arrival) & keyPairMask & ~header.wKeyPairMask) != 0)
        return KAVROT_E_DATA;
      // The pair's bits are claimed: a rest only while no private object came since the read.
      if ((header.wKeyPairMask & keyPairMask) != 0 && !SamePrivateEntries(header, privateEntries))
        return KAVROT_E_DATA;
      std::vector<unsigned char> current(entry.wLength);
      const std::uint32_t read = X_ReadObject(call.Ins(), index, current.data(), &header);
      if (read != KAVROT_OK) return read;
      if (!check(current.data(), entry.wLength, entry.bType)) return KAVROT_E_DATA;
      _STOKEN_OBJECTS_HEADER target = header;
      return DeleteEntry(call, index, header, target);
    });
  });
}

std::uint32_t X_DeleteUnpairedPrivateKey(std::uint32_t slot, std::uint32_t index,
                                         std::uint32_t keyPair, const ObjectCheck& check) noexcept {
  return TokenCall([&]() -> std::uint32_t {
    if (index < 1 || index > kEntries || keyPair < 1 || keyPair > 16 || !check)
      Fail(KAVROT_E_INVALID_ARGUMENT);
    const StoreLock store(StoreMutex(slot));
    // Begun again from its reads (the checks made anew) when its write was refused.
    return X_StoreWork(slot, [&](CKeyCall& call, bool) -> std::uint32_t {
      call.LoadConfig();
      _STOKEN_OBJECTS_HEADER header;
      OpenDirectory(call, kEntries, header);
      const _STOKEN_OBJECT_ENTRY entry = header.entries[index - 1];
      const auto bit = static_cast<std::uint16_t>(1u << (keyPair - 1));
      if (entry.bType == 0 || (ReadMarks(header).slots & bit) != 0) return KAVROT_E_DATA;
      std::vector<unsigned char> current(entry.wLength);
      const std::uint32_t read = X_ReadObject(call.Ins(), index, current.data(), &header);
      if (read != KAVROT_OK) return read;
      if (!check(current.data(), entry.wLength, entry.bType) || HoldsKeyPair(call.Ins(), keyPair))
        return KAVROT_E_DATA;
      _STOKEN_OBJECTS_HEADER target = header;
      target.wKeyPairMask = static_cast<std::uint16_t>(header.wKeyPairMask & ~bit);
      return DeleteEntry(call, index, header, target);
    });
  });
}

std::uint32_t X_DeleteStoredObject(std::uint32_t slot, std::uint32_t index,
                                   std::uint32_t generation, const ObjectPair& pair) noexcept {
  if (index < 1 || index > kEntries || !pair) return KAVROT_E_INVALID_ARGUMENT;
  const std::lock_guard<std::recursive_mutex> store(StoreMutex(slot));
  // Once the key pair went, the entry's write refused (others wrote the key's files meanwhile)
  // is made again from fresh reads: a private key is never left behind its pair.
  bool pairGone = false;
  std::uint32_t result = KAVROT_OK;
  for (int attempt = 0; attempt < kDeletionAttempts; ++attempt) {
    // Each attempt is begun again from its reads while nothing of it reached the key.
    result = TokenCall([&]() -> std::uint32_t {
      return X_StoreWork(slot, [&](CKeyCall& call, bool) -> std::uint32_t {
        return DeleteStoredObject(call, slot, index, generation, pair, pairGone);
      });
    });
    if (result != KAVROT_E_KEY_SERVED_OTHERS || !pairGone) break;
  }
  return result;
}

std::uint16_t LeftoverKeyPairSlots(const KeyPairSlotState& slots, std::uint64_t arrival) noexcept {
  _STOKEN_OBJECTS_HEADER header{};
  header.wKeyPairMask = slots.claimed;
  WriteMarks(header, {slots.held, slots.heldTag});
  return LeftoverSlots(header, arrival);
}

std::uint16_t UnfinishedKeyPairSlots(const KeyPairSlotState& slots) noexcept {
  _STOKEN_OBJECTS_HEADER header{};
  header.wKeyPairMask = slots.claimed;
  WriteMarks(header, {slots.held, slots.heldTag});
  return UnfinishedSlots(header);
}

std::uint16_t HeldKeyPairSlots(const KeyPairSlotState& slots) noexcept {
  _STOKEN_OBJECTS_HEADER header{};
  WriteMarks(header, {slots.held, slots.heldTag});
  return static_cast<std::uint16_t>(slots.claimed | ReadMarks(header).slots | ~kMarkableSlotBits);
}

std::uint32_t X_ReclaimKeyPairs(std::uint32_t slot, std::uint16_t candidates,
                                std::vector<std::uint32_t>* entries) noexcept {
  return TokenCall([&]() -> std::uint32_t {
    if (candidates == 0) return KAVROT_OK;
    return X_StoreWork(slot, [&](CKeyCall& call, bool) -> std::uint32_t {
      call.LoadConfig();
      TakeLeftovers(call, candidates, CallArrival(call.Ins(), call.Slot()), entries);
      return KAVROT_OK;
    });
  });
}

}  // namespace kavrot
