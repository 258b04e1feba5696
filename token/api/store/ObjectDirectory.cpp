// The directory of the object store: opening (and formatting), writing back, and the block
// bitmap.
#include "ObjectDirectory.h"

#include <cstring>

#include "KavroToken.h"
#include "devcmd/KavroSocketIns.h"
#include "frame/TokenFrame.h"

namespace kavrot {

namespace {

bool AllBytes(const std::uint8_t* p, std::size_t n, std::uint8_t value) {
  for (std::size_t i = 0; i < n; ++i)
    if (p[i] != value) return false;
  return true;
}

// A file without a magic holds something else when its key-pair mask is neither 0 nor FFFF and
// its bitmap is neither all 00 nor all FF; otherwise it is blank.
bool IsBlank(const _STOKEN_OBJECTS_HEADER& h) {
  if (h.wKeyPairMask == 0 || h.wKeyPairMask == 0xFFFF) return true;
  return AllBytes(h.bBitmap, kBitmapBytes, 0x00) || AllBytes(h.bBitmap, kBitmapBytes, 0xFF);
}

bool Is4K27(const _S_DEV_CONFIG& config) {
  return std::memcmp(config.devInfo.szCosCode, "4K27", 4) == 0;
}

std::uint32_t Split(const _STOKEN_OBJECTS_HEADER& h) { return h.bLayout >> 2; }

// The layout of a new directory: 128-byte blocks and split 24 on "4K27" keys; otherwise from
// the total public memory P and total private memory R of the token information. The split is
// held to 1..31 (the formula exceeds 31 for large public memories).
std::uint8_t NewLayout(const _S_DEV_CONFIG& config) {
  if (Is4K27(config)) return kLayout4K27;
  const std::uint64_t p = config.token.tokenInfo.ulTotalPublicMemory;
  const std::uint64_t r = config.token.tokenInfo.ulTotalPrivateMemory;
  const bool large = p + r + 4096 > 32768;
  std::uint64_t split = large ? ((p + 3072) >> 11) & 0x3F : ((p + 1536) >> 10) & 0x3F;
  if (split < 1) split = 1;
  if (split > kBitmapBytes - 1) split = kBitmapBytes - 1;
  return static_cast<std::uint8_t>(split << 2 | (large ? kLayoutLargeBlocks : 0));
}

bool BitSet(const _STOKEN_OBJECTS_HEADER& h, std::uint32_t bit) {
  return (h.bBitmap[bit / 8] >> (bit % 8)) & 1;
}

}  // namespace

std::uint16_t PairMarkCheck(std::uint16_t slots, std::uint8_t tag) noexcept {
  constexpr std::uint32_t kCheckBits = 13, kPolynomial = 0x1CF5, kTop = 1u << (kCheckBits - 1);
  constexpr std::uint32_t kAll = (1u << kCheckBits) - 1;
  const std::uint32_t data =
      static_cast<std::uint32_t>(slots & kMarkableSlotBits) << kArrivalTagBits | ArrivalTag(tag);
  std::uint32_t crc = kAll;
  for (int bit = kMarkableSlots + kArrivalTagBits - 1; bit >= 0; --bit) {
    const bool top = ((crc & kTop) != 0) != (((data >> bit) & 1) != 0);
    crc = (crc << 1) & kAll;
    if (top) crc ^= kPolynomial;
  }
  return static_cast<std::uint16_t>(crc);
}

PairMarks ReadMarks(const _STOKEN_OBJECTS_HEADER& header) noexcept {
  PairMarks marks;
  const std::uint16_t slots = header.bPairMarks[0];
  const std::uint8_t tag = ArrivalTag(header.bPairMarks[2]);
  const std::uint16_t check =
      static_cast<std::uint16_t>(header.bPairMarks[1] << 5 | header.bPairMarks[2] >> kArrivalTagBits);
  if (slots != 0 && check == PairMarkCheck(slots, tag)) marks = {slots, tag};
  return marks;
}

void WriteMarks(_STOKEN_OBJECTS_HEADER& header, PairMarks marks) noexcept {
  const std::uint16_t slots = marks.slots & kMarkableSlotBits;
  if (slots == 0) {
    std::memset(header.bPairMarks, 0, sizeof(header.bPairMarks));
    return;
  }
  const std::uint8_t tag = ArrivalTag(marks.tag);
  const std::uint16_t check = PairMarkCheck(slots, tag);
  header.bPairMarks[0] = static_cast<std::uint8_t>(slots);
  header.bPairMarks[1] = static_cast<std::uint8_t>(check >> 5);
  header.bPairMarks[2] = static_cast<std::uint8_t>((check & 0x1F) << kArrivalTagBits | tag);
}

void DropMarks(_STOKEN_OBJECTS_HEADER& header, std::uint16_t slots) noexcept {
  PairMarks marks = ReadMarks(header);
  if ((marks.slots & slots) == 0) return;
  marks.slots = static_cast<std::uint16_t>(marks.slots & ~slots);
  WriteMarks(header, marks);
}

StoreArea AreaOf(const _STOKEN_OBJECTS_HEADER& header, std::uint32_t type) noexcept {
  const std::uint32_t split = Split(header);
  const std::uint32_t blockSize = (header.bLayout & 0x03) == kLayoutLargeBlocks ? 256 : 128;
  if (type & KAVROT_OBJECT_PRIVATE) return {kPrivateAreaFile, split, kBitmapBytes - split, blockSize};
  return {kPublicAreaFile, 0, split, blockSize};
}

void X_ReadTokenHeader(CKavroSocketIns& ins, std::uint32_t n, _STOKEN_OBJECTS_HEADER* header,
                       const _S_DEV_CONFIG* config, bool format) {
  if (n > kEntries) n = kEntries;
  std::memset(header, 0, sizeof(*header));
  const std::uint32_t read =
      ins.Kavro_ReadBin(kDirectoryFile, 0, DirectoryPrefix(n), reinterpret_cast<unsigned char*>(header));
  if (read != 0) Fail(read);
  if (header->wMagic != kMagic && header->wMagic != kMagic4K27) {
    if (!IsBlank(*header)) Fail(KAVROT_E_GENERAL);
    std::memset(header, 0, sizeof(*header));
    header->wMagic = Is4K27(*config) ? kMagic4K27 : kMagic;
    header->bLayout = NewLayout(*config);
    const auto* bytes = reinterpret_cast<const unsigned char*>(header);
    // The format names no object: a store operation refused after it may still begin again from
    // its reads, which find the directory formatted (by this call or by another).
    const bool namedBefore = ins.NamedWriteSent();
    if (!format) {
      // Read as the empty store; formatted by the first call that writes.
    } else if (sizeof(*header) <= OneWriteBytes(*config)) {
      ins.Kavro_UpdateBin(kDirectoryFile, 0, sizeof(*header), bytes);
    } else {
      // In pieces: everything but the magic first, so that a cut leaves a blank directory (its
      // key-pair mask and bitmap cleared) rather than a magic over the old entries.
      constexpr std::uint32_t kAfterMagic = sizeof(header->wMagic);
      ins.Kavro_UpdateBin(kDirectoryFile, kAfterMagic, sizeof(*header) - kAfterMagic,
                          bytes + kAfterMagic);
      ins.Kavro_UpdateBin(0, 0, kAfterMagic, bytes);
    }
    ins.TakeBackNamedWrite(namedBefore);
  }
  if (header->wMagic == kMagic4K27) header->bLayout = kLayout4K27;
  // Only a damaged directory has a split that leaves an area without blocks.
  if (Split(*header) < 1 || Split(*header) > kBitmapBytes - 1) Fail(KAVROT_E_GENERAL);
}

void X_WriteTokenHeader(CKavroSocketIns& ins, std::uint32_t n,
                        const _STOKEN_OBJECTS_HEADER* header) {
  if (n > kEntries) n = kEntries;
  ins.Kavro_UpdateBin(kDirectoryFile, 0, DirectoryPrefix(n),
                      reinterpret_cast<const unsigned char*>(header));
}

std::uint32_t OneWriteBytes(const _S_DEV_CONFIG& config) noexcept {
  const std::uint32_t units = config.devInfo.bBufferUnits & 0x7F;
  return (units != 0 ? units : 1) * 128;
}

void X_CommitTokenHeader(CKavroSocketIns& ins, std::uint32_t n, const _STOKEN_OBJECTS_HEADER& onKey,
                         const _STOKEN_OBJECTS_HEADER& target, std::uint32_t oneWrite) {
  if (n > kEntries) n = kEntries;
  if (DirectoryPrefix(n) <= oneWrite) {
    X_WriteTokenHeader(ins, n, &target);
    return;
  }
  // Bits, slots and marks that target adds, with the entries still as they are on the key. A
  // marked slot that target claims (a pair of the store's own finished) stays marked, and is
  // claimed with its mark's drop in the last step, once the entry that names it is on the key: a
  // cut before leaves the pair marked, never claimed and marked at once.
  const PairMarks keyMarks = ReadMarks(onKey), targetMarks = ReadMarks(target);
  _STOKEN_OBJECTS_HEADER adding = onKey;
  adding.wKeyPairMask = static_cast<std::uint16_t>(
      onKey.wKeyPairMask | (target.wKeyPairMask & ~keyMarks.slots));
  if ((targetMarks.slots & ~keyMarks.slots) != 0)
    WriteMarks(adding, {static_cast<std::uint16_t>(keyMarks.slots | targetMarks.slots),
                        targetMarks.tag});
  for (std::uint32_t j = 0; j < kBitmapBytes; ++j)
    adding.bBitmap[j] = static_cast<std::uint8_t>(onKey.bBitmap[j] | target.bBitmap[j]);
  // The entries of target, with every bit, slot and mark of either side still taken.
  _STOKEN_OBJECTS_HEADER switching = target;
  switching.wKeyPairMask = adding.wKeyPairMask;
  std::memcpy(switching.bPairMarks, adding.bPairMarks, sizeof(switching.bPairMarks));
  std::memcpy(switching.bBitmap, adding.bBitmap, kBitmapBytes);
  const auto differs = [&](const _STOKEN_OBJECTS_HEADER& a, const _STOKEN_OBJECTS_HEADER& b,
                           std::uint32_t bytes) { return std::memcmp(&a, &b, bytes) != 0; };
  // The first and last steps change only the fixed part: one command each.
  if (differs(adding, onKey, DirectoryPrefix(0))) X_WriteTokenHeader(ins, 0, &adding);
  if (differs(switching, adding, DirectoryPrefix(n))) X_WriteTokenHeader(ins, n, &switching);
  if (differs(target, switching, DirectoryPrefix(0))) X_WriteTokenHeader(ins, 0, &target);
}

std::uint32_t FreeBlocks(const _STOKEN_OBJECTS_HEADER& header, std::uint32_t type) noexcept {
  const StoreArea area = AreaOf(header, type);
  std::uint32_t free = 0;
  for (std::uint32_t bit = area.firstByte * 8; bit < (area.firstByte + area.bytes) * 8; ++bit)
    if (!BitSet(header, bit)) ++free;
  return free;
}

std::uint32_t X_GetBlockIDs(CKavroSocketIns&, std::uint32_t type, std::uint32_t length,
                            std::uint32_t* ids, const _STOKEN_OBJECTS_HEADER* header) {
  const StoreArea area = AreaOf(*header, type);
  const std::uint32_t count = area.BlocksFor(length);
  if (length == 0 || count > kMaxChainBlocks) return KAVROT_E_NO_ROOM;
  std::uint32_t found = 0;
  for (std::uint32_t byte = 0; byte < area.bytes && found < count; ++byte) {
    const std::uint8_t bits = header->bBitmap[area.firstByte + byte];
    if (bits == 0xFF) continue;
    for (std::uint32_t k = 0; k < 8 && found < count; ++k)
      if (!((bits >> k) & 1)) ids[found++] = byte * 8 + k + 1;
  }
  if (found < count) return KAVROT_E_NO_ROOM;
  ids[found] = 0;
  return KAVROT_OK;
}

std::uint32_t X_SetBlockIDs(CKavroSocketIns&, std::uint32_t type, const std::uint32_t* ids,
                            _STOKEN_OBJECTS_HEADER* header) {
  const StoreArea area = AreaOf(*header, type);
  for (std::uint32_t i = 0; i < kMaxChainBlocks && ids[i] != 0; ++i)
    if (!area.Holds(ids[i])) return KAVROT_E_DATA;
  for (std::uint32_t i = 0; i < kMaxChainBlocks && ids[i] != 0; ++i) {
    const std::uint32_t bit = area.firstByte * 8 + ids[i] - 1;
    const std::uint8_t mask = static_cast<std::uint8_t>(1u << (bit % 8));
    if (type & kClearBlocks) {
      header->bBitmap[bit / 8] &= static_cast<std::uint8_t>(~mask);
    } else {
      header->bBitmap[bit / 8] |= mask;
    }
  }
  return KAVROT_OK;
}

}  // namespace kavrot
