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
  std::vector<std::vector<unsigned char>> containers;
  for (std::uint32_t n = 1; n <= kEntries; ++n) {
    if (!names(n, taken)) continue;
    sorted.take[n - 1] = true;
    if (NamesAContainer(named[n - 1].container)) containers.push_back(named[n - 1].container);
  }
  // The names object of a leftover pair's container, when no object kept names that container.
  for (const std::vector<unsigned char>& container : containers) {
    bool kept = false;
    for (std::uint32_t n = 1; n <= kEntries; ++n)
      kept = kept || (parsed[n - 1] && !sorted.take[n - 1] && !named[n - 1].containerNames &&
                      named[n - 1].container == container);
    for (std::uint32_t n = 1; n <= kEntries && !kept; ++n)
      if (parsed[n - 1] && named[n - 1].containerNames && named[n - 1].container == container)
        sorted.take[n - 1] = true;
  }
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
  for (std::uint32_t n = 1; n <= kEntries; ++n) {
    const _STOKEN_OBJECT_ENTRY& entry = header.entries[n - 1];
    if (entry.bType == 0) continue;
    std::vector<unsigned char> object(entry.wLength);
    const std::uint32_t read = X_ReadObject(ins, n, object.data(), &header);
    if (read != KAVROT_OK) {
      if (Unknowable(read)) return 0;
      Fail(read);
    }
    // Records that do not parse are no object of the store's making: they name nothing.
    parsed[n - 1] = ReadStoredNames(object.data(), entry.wLength, &named[n - 1]);
  }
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
  _STOKEN_OBJECTS_HEADER target = header;
  std::uint32_t last = 0;
  for (std::uint32_t n = 1; n <= kEntries; ++n) {
    if (!take[n - 1]) continue;
    const std::uint32_t freed = X_DeleteObject(ins, n, &target);
    if (freed != KAVROT_OK) {
      if (Unknowable(freed)) return 0;
      Fail(freed);
    }
    target.entries[n - 1] = {0, 0, 0};
    last = n;
  }
  if (last != 0) {
    try {
      X_CommitTokenHeader(ins, last, header, target, OneWriteBytes(config));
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
  }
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
