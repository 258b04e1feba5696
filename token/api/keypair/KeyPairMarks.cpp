// How a key-pair slot's mark ends (KeyPairSlots.h): the pair finished, claimed in the mask; or,
// marked in an arrival that ended, taken back as the store's own leftover with the objects that
// name it.
#include <algorithm>
#include <cstring>

#include "KavroAlg.h"
#include "KavroToken.h"
#include "KavroTokenStore.h"
#include "KeyPairSlots.h"
#include "frame/TokenFrame.h"
#include "krwexception.h"
#include "krwcategories.h"
#include "krwtlv.h"
#include "krwtrace.h"

namespace kavrot {

namespace {

constexpr std::uint32_t kMaskBits = 16;
// The attribute records a stored object is made of: u32 type, u32 length, the value (numbers
// little-endian). The types read here, and the value of a container's names object.
constexpr std::uint32_t kAttrClass = 0x00;
constexpr std::uint32_t kAttrValue = 0x11;
constexpr std::uint32_t kAttrKeyPair = 0x80000002;
constexpr std::uint32_t kAttrContainer = 0x80000004;
constexpr std::uint32_t kAttrModulus = 0x120, kAttrEcPoint = 0x181;
// The MD5 digest's flag of ALG_Digest, and the DER OCTET STRING head of a point's value.
constexpr unsigned int kDigestMd5 = 0;
constexpr unsigned char kOctetString = 0x04;
constexpr std::uint32_t kClassData = 0, kClassPublicKey = 2, kClassPrivateKey = 3;
constexpr char kContainerNames[] = "kavro-names";

// A container that names one pair: not empty, not all zeros (the name of no container).
bool NamesAContainer(const std::vector<unsigned char>& container) {
  return std::any_of(container.begin(), container.end(), [](unsigned char b) { return b != 0; });
}

// What the store's work on a pair stores before the pair is finished: its key objects and its
// container's names object. Anything else that names a pair (a certificate, a data object of its
// container) only ever comes once the pair is finished.
bool StoredBeforeFinishing(const StoredNames& names) {
  return names.containerNames || names.objectClass == kClassPublicKey ||
         names.objectClass == kClassPrivateKey;
}

// A read the key refused (its status word) or a chain that does not fit its entry: that object
// cannot be known. Anything else (the key gone) ends the call.
bool Unknowable(std::uint32_t result) {
  return (result & 0xFFFF0000u) == KAVROT_E_STATUS_BASE || result == KAVROT_E_DATA;
}

// The areas ReadNames reads.
constexpr std::uint32_t kEveryArea = 0xFF;
constexpr std::uint32_t kPrivateArea = KAVROT_OBJECT_PRIVATE;

// What the objects of the directory (header, read whole over the connection) name, by entry - 1,
// those of the private area alone (area kPrivateArea) or of both (kEveryArea); an entry free, not
// read, or whose records do not parse names nothing (parsed false). False when a chain the key
// refuses to give, or one that does not fit its entry, leaves an object unknown; anything else
// (the key gone) is thrown.
bool ReadNames(CKavroSocketIns& ins, _STOKEN_OBJECTS_HEADER& header, std::uint32_t area,
               std::vector<StoredNames>& named, std::vector<bool>& parsed) {
  for (std::uint32_t n = 1; n <= kEntries; ++n) {
    const _STOKEN_OBJECT_ENTRY& entry = header.entries[n - 1];
    if (entry.bType == 0 || (area == kPrivateArea && (entry.bType & KAVROT_OBJECT_PRIVATE) == 0))
      continue;
    std::vector<unsigned char> object(entry.wLength);
    const std::uint32_t read = X_ReadObject(ins, n, object.data(), &header);
    if (read != KAVROT_OK) {
      if (Unknowable(read)) return false;
      Fail(read);
    }
    // Records that do not parse are no object of the store's making: they name nothing.
    parsed[n - 1] = ReadStoredNames(object.data(), entry.wLength, &named[n - 1]);
  }
  return true;
}

// Frees the entries of take (by entry - 1) in one directory change over the call, header the
// directory as the key holds it (as written afterwards). Their handles in this process go, also
// when the write fails; the entries freed are added to entries. False when a chain the key refuses
// to give leaves its blocks unknown (nothing written); anything else is thrown.
bool FreeEntries(CKeyCall& call, _STOKEN_OBJECTS_HEADER& header, const std::vector<bool>& take,
                 std::vector<std::uint32_t>* entries) {
  _STOKEN_OBJECTS_HEADER target = header;
  std::uint32_t last = 0;
  for (std::uint32_t n = 1; n <= kEntries; ++n) {
    if (!take[n - 1]) continue;
    const std::uint32_t freed = X_DeleteObject(call.Ins(), n, &target);
    if (freed != KAVROT_OK) {
      if (Unknowable(freed)) return false;
      Fail(freed);
    }
    target.entries[n - 1] = {0, 0, 0};
    last = n;
  }
  if (last == 0) return true;
  try {
    X_CommitTokenHeader(call.Ins(), last, header, target, OneWriteBytes(call.Config()));
  } catch (...) {
    for (std::uint32_t n = 1; n <= last; ++n)
      if (take[n - 1]) EntryGone(call.Slot(), n);
    throw;
  }
  for (std::uint32_t n = 1; n <= last; ++n) {
    if (!take[n - 1]) continue;
    EntryGone(call.Slot(), n);
    if (entries != nullptr) entries->push_back(n);
  }
  header = target;
  return true;
}

// Whether an object is a key of a key pair (its public or private key).
bool KeyObject(const StoredNames& names) {
  return names.objectClass == kClassPublicKey || names.objectClass == kClassPrivateKey;
}

// Adds to take (by entry - 1) the names object of each container an object in take names, when
// no object that stays names that container.
void TakeContainerNames(const std::vector<StoredNames>& named, const std::vector<bool>& parsed,
                        std::vector<bool>& take) {
  std::vector<std::vector<unsigned char>> containers;
  for (std::uint32_t n = 1; n <= kEntries; ++n)
    if (take[n - 1] && parsed[n - 1] && NamesAContainer(named[n - 1].container))
      containers.push_back(named[n - 1].container);
  for (const std::vector<unsigned char>& container : containers) {
    bool kept = false;
    for (std::uint32_t n = 1; n <= kEntries; ++n)
      kept = kept || (parsed[n - 1] && !take[n - 1] && !named[n - 1].containerNames &&
                      named[n - 1].container == container);
    for (std::uint32_t n = 1; n <= kEntries && !kept; ++n)
      if (parsed[n - 1] && named[n - 1].containerNames && named[n - 1].container == container)
        take[n - 1] = true;
  }
}

// What the store's objects tell of leftover slots (bit n: slot n + 1): the pairs among them that
// a finished object names (by its slot, or by the container of its key objects), which are no
// work of the store cut short whatever the mark says and are never taken back; and the entries
// that go with the others: the objects that name them, and the names object of their container
// when no object that stays names that container. named and parsed by entry - 1 (an entry not
// parsed, or free, names nothing).
struct LeftoverObjects {
  std::uint16_t finished = 0;
  std::vector<bool> take;
};
LeftoverObjects SortLeftovers(const std::vector<StoredNames>& named,
                              const std::vector<bool>& parsed, std::uint16_t leftovers) {
  LeftoverObjects sorted;
  sorted.take.assign(kEntries, false);
  const auto names = [&](std::uint32_t n, std::uint16_t pairs) {
    const std::uint32_t id = named[n - 1].keyPair;
    return parsed[n - 1] && id >= 1 && id <= kMaskBits && ((pairs >> (id - 1)) & 1) != 0;
  };
  for (std::uint32_t id = 1; id <= kMaskBits; ++id) {
    const std::uint16_t bit = static_cast<std::uint16_t>(1u << (id - 1));
    if ((leftovers & bit) == 0) continue;
    // The containers of its key objects: the ones they name, and the one the object API names
    // for a key or certificate made without its own (the MD5 of the public value).
    std::vector<std::vector<unsigned char>> ofPair;
    for (std::uint32_t n = 1; n <= kEntries; ++n) {
      if (!names(n, bit)) continue;
      if (NamesAContainer(named[n - 1].container)) ofPair.push_back(named[n - 1].container);
      const std::vector<unsigned char>& value = named[n - 1].publicValue;
      unsigned char digest[64] = {};
      const int length = value.empty() ? 0
                                       : ALG_Digest(value.data(), static_cast<unsigned int>(value.size()),
                                                    digest, kDigestMd5);
      if (length > 0) ofPair.emplace_back(digest, digest + length);
    }
    for (std::uint32_t n = 1; n <= kEntries; ++n) {
      if (!parsed[n - 1] || StoredBeforeFinishing(named[n - 1])) continue;
      const bool ofItsContainer =
          NamesAContainer(named[n - 1].container) &&
          std::find(ofPair.begin(), ofPair.end(), named[n - 1].container) != ofPair.end();
      if (names(n, bit) || ofItsContainer)
        sorted.finished = static_cast<std::uint16_t>(sorted.finished | bit);
    }
  }
  const std::uint16_t taken = static_cast<std::uint16_t>(leftovers & ~sorted.finished);
  if (taken == 0) return sorted;
  for (std::uint32_t n = 1; n <= kEntries; ++n)
    if (names(n, taken)) sorted.take[n - 1] = true;
  TakeContainerNames(named, parsed, sorted.take);
  return sorted;
}

}  // namespace

bool ReadStoredNames(const unsigned char* object, std::uint32_t length, StoredNames* names) {
  *names = StoredNames();
  if (length == 0 || length > kMaxObjectLength) return false;
  const KRW::CBufferT<unsigned char> record(object, static_cast<int>(length));
  try {
    const KRW::CTLVFinderT<KRW::TLVITEM> items(record);
    bool data = false, containerValue = false;
    for (int i = 0; i < items.GetCount(); ++i) {
      const KRW::TLVITEM& item = items.GetAt(i);
      if (item.tag == kAttrKeyPair && item.length != 0) names->keyPair = item.value[0];
      if (item.tag == kAttrContainer) names->container.assign(item.value, item.value + item.length);
      if (item.tag == kAttrClass && item.length >= 4) {
        names->objectClass = KRW::Helper::LittleEndian::UInt32FromBytes(item.value);
        data = names->objectClass == kClassData;
      }
      if (item.tag == kAttrModulus) names->publicValue.assign(item.value, item.value + item.length);
      // A point as CKA_EC_POINT holds it: its OCTET STRING around 04 || X || Y.
      if (item.tag == kAttrEcPoint && item.length > 2 && item.value[0] == kOctetString &&
          item.value[1] == item.length - 2)
        names->publicValue.assign(item.value + 2, item.value + item.length);
      if (item.tag == kAttrValue)
        containerValue = item.length == sizeof(kContainerNames) &&
                         std::memcmp(item.value, kContainerNames, sizeof(kContainerNames)) == 0;
    }
    names->containerNames = data && containerValue && names->keyPair == 0;
    return true;
  } catch (const KRW::CKrwException&) {
    return false;
  }
}

std::uint32_t FinishKeyPairs(CKeyCall& call, std::uint16_t slots) {
  _STOKEN_OBJECTS_HEADER header;
  X_ReadTokenHeader(call.Ins(), 0, &header, &call.Config());
  const std::uint64_t arrival = CallArrival(call.Ins(), call.Slot());
  const std::uint16_t unmarkable = static_cast<std::uint16_t>(~kMarkableSlotBits);
  if (slots == 0 ||
      ((UnderWaySlots(header, arrival) | unmarkable) & ~header.wKeyPairMask & slots) != slots)
    return KAVROT_E_DATA;
  header.wKeyPairMask = static_cast<std::uint16_t>(header.wKeyPairMask | slots);
  DropMarks(header, slots);
  X_WriteTokenHeader(call.Ins(), 0, &header);
  return KAVROT_OK;
}

std::uint16_t TakeLeftovers(CKeyCall& call, std::uint16_t slots, std::uint64_t arrival,
                            std::vector<std::uint32_t>* entries, std::uint16_t* finished) {
  if (finished != nullptr) *finished = 0;
  CKavroSocketIns& ins = call.Ins();
  _S_DEV_CONFIG& config = call.Config();
  _STOKEN_OBJECTS_HEADER header;
  X_ReadTokenHeader(ins, kEntries, &header, &config);
  const std::uint32_t usable = config.policy.bKeyPairSlots < kMaskBits ? config.policy.bKeyPairSlots : kMaskBits;
  const std::uint16_t inRange = static_cast<std::uint16_t>((1u << usable) - 1);
  std::uint16_t leftovers =
      static_cast<std::uint16_t>(slots & inRange & (arrival != 0 ? LeftoverSlots(header, arrival) : 0));
  if (leftovers == 0) return 0;

  // What every object names. One that cannot be read might name any of them: nothing is taken.
  std::vector<StoredNames> named(kEntries);
  std::vector<bool> parsed(kEntries, false);
  if (!ReadNames(ins, header, kEveryArea, named, parsed)) return 0;
  const LeftoverObjects sorted = SortLeftovers(named, parsed, leftovers);
  const std::uint16_t finishedPairs = sorted.finished;
  leftovers = static_cast<std::uint16_t>(leftovers & ~finishedPairs);
  if (finishedPairs != 0) {
    std::uint16_t held = 0;
    for (std::uint32_t id = 1; id <= kMaskBits; ++id)
      if (((finishedPairs >> (id - 1)) & 1) != 0 && HoldsKeyPair(ins, id))
        held = static_cast<std::uint16_t>(held | 1u << (id - 1));
    header.wKeyPairMask = static_cast<std::uint16_t>(header.wKeyPairMask | held);
    DropMarks(header, finishedPairs);
    X_WriteTokenHeader(ins, 0, &header);
    if (finished != nullptr) *finished = held;
    KRW_TRACE(g_TokenTrace, KRW::KRW_TRACE_LEVEL_ERROR,
              "TakeLeftovers: key-pair slots %04X marked, named by finished objects: kept, "
              "%04X claimed\n",
              finishedPairs, held);
  }
  if (leftovers == 0) return 0;
  const std::vector<bool>& take = sorted.take;

  // The objects first, in one directory change; the marks stay until the pairs are gone.
  if (!FreeEntries(call, header, take, entries)) return 0;
  // Then the pairs, last the marks of the slots found empty.
  std::uint16_t emptied = 0;
  for (std::uint32_t id = 1; id <= kMaskBits; ++id) {
    const std::uint16_t bit = static_cast<std::uint16_t>(1u << (id - 1));
    if ((leftovers & bit) != 0 && (!HoldsKeyPair(ins, id) || DeleteKeyPairOnKey(ins, config, id)))
      emptied = static_cast<std::uint16_t>(emptied | bit);
  }
  if (emptied == 0) return 0;
  DropMarks(header, emptied);
  X_WriteTokenHeader(ins, 0, &header);
  return emptied;
}

void TakeBackPairs(CKeyCall& call, const std::vector<CallPair>& pairs) {
  CKavroSocketIns& ins = call.Ins();
  _S_DEV_CONFIG& config = call.Config();
  std::uint16_t slots = 0;
  for (const CallPair& pair : pairs)
    if (pair.keyPair >= 1 && pair.keyPair <= kMaskBits)
      slots = static_cast<std::uint16_t>(slots | 1u << (pair.keyPair - 1));
  if (slots == 0) return;
  _STOKEN_OBJECTS_HEADER header;
  X_ReadTokenHeader(ins, kEntries, &header, &config);
  // A pair whose private key went in claims its slot: marked first, so that a cut from here on
  // leaves its work under a mark, listed by no load and taken back at the key's next arrival.
  const std::uint16_t claimed =
      static_cast<std::uint16_t>(header.wKeyPairMask & slots & kMarkableSlotBits);
  if (claimed != 0) {
    header.wKeyPairMask = static_cast<std::uint16_t>(header.wKeyPairMask & ~claimed);
    HoldSlots(header, claimed, CallArrival(ins, call.Slot()));
    X_WriteTokenHeader(ins, 0, &header);
  }
  // The call's objects, by what the store holds now.
  std::vector<StoredNames> named(kEntries);
  std::vector<bool> parsed(kEntries, false);
  if (!ReadNames(ins, header, kEveryArea, named, parsed)) Fail(KAVROT_E_DATA);
  std::vector<bool> take(kEntries, false);
  for (std::uint32_t n = 1; n <= kEntries; ++n) {
    if (!parsed[n - 1] || !KeyObject(named[n - 1])) continue;
    for (const CallPair& pair : pairs)
      take[n - 1] = take[n - 1] ||
                    (named[n - 1].keyPair == pair.keyPair &&
                     (named[n - 1].container.empty() || named[n - 1].container == pair.container));
  }
  TakeContainerNames(named, parsed, take);
  if (!FreeEntries(call, header, take, nullptr)) Fail(KAVROT_E_DATA);
  // Then the pairs, last their marks and claims.
  std::uint32_t deleted = DeletePairsOnKey(ins, config, slots);
  std::uint16_t emptied = slots;
  // Refused: the pairs the key still holds (a list with an empty slot among them may be refused
  // whole), deleted alone.
  for (int round = 0; deleted != KAVROT_OK && round < 2; ++round) {
    std::uint16_t held = 0;
    for (std::uint32_t id = 1; id <= kMaskBits; ++id)
      if (((slots >> (id - 1)) & 1) != 0 && HoldsKeyPair(ins, id))
        held = static_cast<std::uint16_t>(held | 1u << (id - 1));
    emptied = static_cast<std::uint16_t>(slots & ~held);
    if (held == 0) {
      deleted = KAVROT_OK;
    } else if (round == 0) {
      deleted = DeletePairsOnKey(ins, config, held);
      if (deleted == KAVROT_OK) emptied = slots;
    }
  }
  if (emptied != 0) {
    header.wKeyPairMask = static_cast<std::uint16_t>(header.wKeyPairMask & ~emptied);
    DropMarks(header, emptied);
    X_WriteTokenHeader(ins, 0, &header);
  }
  KRW_TRACE(g_TokenTrace, KRW::KRW_TRACE_LEVEL_ERROR,
            "TakeBackPairs: key-pair slots %04X, objects taken back, pairs deleted %04X, "
            "Error=%08X\n",
            slots, emptied, deleted);
  if (emptied != slots) Fail(deleted != KAVROT_OK ? deleted : KAVROT_E_GENERAL);
}

std::vector<std::uint32_t> TakeBackOrphans(CKeyCall& call, std::uint16_t slots) {
  std::vector<std::uint32_t> entries;
  CKavroSocketIns& ins = call.Ins();
  _STOKEN_OBJECTS_HEADER header;
  X_ReadTokenHeader(ins, kEntries, &header, &call.Config());
  slots = static_cast<std::uint16_t>(slots & ~header.wKeyPairMask);
  if (slots == 0) return entries;
  const auto names = [&](const StoredNames& object) {
    return object.keyPair >= 1 && object.keyPair <= kMaskBits &&
           ((slots >> (object.keyPair - 1)) & 1) != 0;
  };
  // The private keys first (the private area holds them); the rest only when there is one.
  std::vector<StoredNames> named(kEntries);
  std::vector<bool> parsed(kEntries, false);
  if (!ReadNames(ins, header, kPrivateArea, named, parsed)) return entries;
  const auto orphan = [&](std::uint32_t n) {
    return parsed[n - 1] && named[n - 1].objectClass == kClassPrivateKey && names(named[n - 1]);
  };
  bool any = false;
  for (std::uint32_t n = 1; n <= kEntries; ++n) any = any || orphan(n);
  if (!any) return entries;
  named.assign(kEntries, StoredNames());
  parsed.assign(kEntries, false);
  if (!ReadNames(ins, header, kEveryArea, named, parsed)) return entries;
  std::vector<bool> take(kEntries, false);
  for (std::uint32_t n = 1; n <= kEntries; ++n) take[n - 1] = orphan(n);
  // The other key objects of those pairs: of a private key's container, naming its slot.
  const std::vector<bool> privateKeys = take;
  for (std::uint32_t n = 1; n <= kEntries; ++n) {
    if (!parsed[n - 1] || !KeyObject(named[n - 1]) || !names(named[n - 1])) continue;
    for (std::uint32_t m = 1; m <= kEntries; ++m)
      take[n - 1] = take[n - 1] ||
                    (privateKeys[m - 1] && named[m - 1].keyPair == named[n - 1].keyPair &&
                     named[m - 1].container == named[n - 1].container);
  }
  TakeContainerNames(named, parsed, take);
  if (!FreeEntries(call, header, take, &entries)) return entries;
  KRW_TRACE(g_TokenTrace, KRW::KRW_TRACE_LEVEL_ERROR,
            "TakeBackOrphans: key-pair slots %04X empty, %u objects of pairs gone taken back\n",
            slots, static_cast<unsigned>(entries.size()));
  return entries;
}

std::vector<std::uint32_t> LeftoverEntries(const unsigned char* items, std::uint32_t length,
                                           std::uint16_t leftovers) noexcept {
  std::vector<std::uint32_t> entries;
  if (leftovers == 0 || items == nullptr) return entries;
  try {
    std::vector<StoredNames> named(kEntries);
    std::vector<bool> parsed(kEntries, false);
    for (std::uint32_t at = 0; at + sizeof(_STOKEN_OBJECT_ITEM) <= length;) {
      _STOKEN_OBJECT_ITEM item;
      std::memcpy(&item, items + at, sizeof(item));
      at += sizeof(item);
      if (item.dwLength > length - at) break;
      if (item.wIndex >= 1 && item.wIndex <= kEntries)
        parsed[item.wIndex - 1] = ReadStoredNames(items + at, item.dwLength, &named[item.wIndex - 1]);
      at += item.dwLength;
    }
    const LeftoverObjects sorted = SortLeftovers(named, parsed, leftovers);
    for (std::uint32_t n = 1; n <= kEntries; ++n)
      if (sorted.take[n - 1]) entries.push_back(n);
  } catch (...) {
    entries.clear();
  }
  return entries;
}

}  // namespace kavrot
