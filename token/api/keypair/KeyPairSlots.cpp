/*
 * Derives sets of key-pair slots from the object directory header, with bit n standing for slot n
 * + 1: the header's key-pair mask holds the claimed slots, and ReadMarks gives the marked slots
 * with one arrival tag. The marks are split into work under way and leftovers by comparing their
 * tag with the caller's arrival in SameArrival, where arrival 0 matches any tag. HoldSlots adds
 * slots to the marks and retags them all. The free-slot searches scan only the lowest slotCount
 * bits, at most 16, of the mask and marks joined.
 */
#include "KeyPairSlots.h"

#include <cstring>

#include "KavroToken.h"

namespace kavrot {

namespace {

constexpr std::uint32_t kMaskBits = 16;

// Arrival 0 means the arrival now is not known, so every mark counts as belonging to it.
bool SameArrival(const PairMarks& marks, std::uint64_t arrival) {
  return arrival == 0 || marks.tag == ArrivalTag(arrival);
}

// Caps the scan at the mask's 16 bits; for example, a slot count of 20 gives 16, and 5 gives 5.
std::uint32_t UsableSlots(std::uint32_t slotCount) {
  return slotCount < kMaskBits ? slotCount : kMaskBits;
}

}  // namespace

std::uint16_t UnderWaySlots(const _STOKEN_OBJECTS_HEADER& header, std::uint64_t arrival) noexcept {
  const PairMarks marks = ReadMarks(header);
  return SameArrival(marks, arrival) ? marks.slots : 0;
}

std::uint16_t LeftoverSlots(const _STOKEN_OBJECTS_HEADER& header, std::uint64_t arrival) noexcept {
  const PairMarks marks = ReadMarks(header);
  // A slot the mask already claims is no leftover even while still marked; for example, marks
  // 0b0110 of an ended arrival with mask 0b0010 give 0b0100.
  return SameArrival(marks, arrival) ? 0 : static_cast<std::uint16_t>(marks.slots & ~header.wKeyPairMask);
}

std::uint16_t UnfinishedSlots(const _STOKEN_OBJECTS_HEADER& header) noexcept {
  return static_cast<std::uint16_t>(ReadMarks(header).slots & ~header.wKeyPairMask);
}

std::uint16_t TakenSlots(const _STOKEN_OBJECTS_HEADER& header) noexcept {
  return static_cast<std::uint16_t>(header.wKeyPairMask | ReadMarks(header).slots);
}

void HoldSlots(_STOKEN_OBJECTS_HEADER& header, std::uint16_t slots, std::uint64_t arrival) noexcept {
  // The tag is replaced for every mark already there, not only the new slots, so older marks from
  // then on count as this arrival's.
  WriteMarks(header, {static_cast<std::uint16_t>(ReadMarks(header).slots | slots), ArrivalTag(arrival)});
}

std::uint32_t LowestFreeSlot(const _STOKEN_OBJECTS_HEADER& header,
                             std::uint32_t slotCount) noexcept {
  const std::uint16_t taken = TakenSlots(header);
  // With taken 0b0111 and slotCount 8, the first clear bit is n = 3, so the result is slot 4
  // (1-based).
  for (std::uint32_t n = 0; n < UsableSlots(slotCount); ++n)
    if (!((taken >> n) & 1)) return n + 1;
  return 0;
}

std::uint32_t X_GMGetPairID(const _STOKEN_OBJECTS_HEADER* header, std::uint32_t slotCount,
                            std::uint32_t count, std::uint32_t* a, std::uint32_t* b,
                            std::uint32_t* c) noexcept {
  std::uint32_t* const outputs[3] = {a, b, c};
  if (header == nullptr || count < 1 || count > 3) return KAVROT_E_INVALID_ARGUMENT;
  std::uint32_t chosen[3] = {};
  std::uint32_t found = 0;
  const std::uint16_t taken = TakenSlots(*header);
  // Unlike LowestFreeSlot, this collects 0-based indices; for example, with taken 0b0101 and count
  // 2 it picks 1 and 3.
  for (std::uint32_t n = 0; n < UsableSlots(slotCount) && found < count; ++n)
    if (!((taken >> n) & 1)) chosen[found++] = n;
  if (found < count) return KAVROT_E_NO_ROOM;
  // A null output skips its value, but that slot was still counted among the count found.
  for (std::uint32_t i = 0; i < count; ++i)
    if (outputs[i] != nullptr) *outputs[i] = chosen[i];
  return KAVROT_OK;
}

bool SameModulus(const unsigned char* imported, std::uint32_t importedLength,
                 const unsigned char* exported, std::uint32_t exportedLength) noexcept {
  if (imported == nullptr || exported == nullptr || importedLength < 8) return false;
  std::uint32_t modulus = 0;
  std::memcpy(&modulus, imported + 4, 4);
  // The sum is taken in 64 bits so that a large modulus length cannot wrap below the blob length
  // in the check. For example, length 300 and modulus 128 give an end of 100 + 128 = 228, which
  // fits.
  const std::uint64_t importedEnd = importedLength / 3 + static_cast<std::uint64_t>(modulus);
  const std::uint64_t exportedEnd = exportedLength / 3 + static_cast<std::uint64_t>(modulus);
  if (modulus == 0 || importedEnd > importedLength || exportedEnd > exportedLength) return false;
  return std::memcmp(imported + importedLength / 3, exported + exportedLength / 3, modulus) == 0;
}

}  // namespace kavrot
