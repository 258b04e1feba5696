// Key-pair slots of the key as the object directory keeps them: bit n of the directory's
// key-pair mask set = slot n + 1 taken. Only the first slot-count bits (the device record's byte
// 140, at most the mask's 16) count. Ids in arguments and results are 1-based slots.
#ifndef KAVRO_TOKEN_KEY_PAIR_SLOTS_H
#define KAVRO_TOKEN_KEY_PAIR_SLOTS_H

#include <cstdint>

#include "store/ObjectDirectory.h"

namespace kavrot {

// The lowest free slot (1-based), or 0 when none is free.
std::uint32_t LowestFreeSlot(const _STOKEN_OBJECTS_HEADER& header, std::uint32_t slotCount) noexcept;

// The lowest count (1 to 3) free slots in ascending order into a, b and c (0-based, as many as
// count asks); 0, or KAVROT_E_NO_ROOM when fewer are free.
std::uint32_t X_GMGetPairID(const _STOKEN_OBJECTS_HEADER* header, std::uint32_t slotCount,
                            std::uint32_t count, std::uint32_t* a, std::uint32_t* b,
                            std::uint32_t* c) noexcept;

// Whether an imported RSA key blob holds the modulus of an exported one: the bytes from offset
// len / 3 of each blob, over the modulus length in the imported blob's header (u32 at 4), both
// within their blobs.
bool SameModulus(const unsigned char* imported, std::uint32_t importedLength,
                 const unsigned char* exported, std::uint32_t exportedLength) noexcept;

}  // namespace kavrot

#endif
