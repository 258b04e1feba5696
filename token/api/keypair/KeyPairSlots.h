// Key-pair slots of the key as the object directory keeps them: bit n of the directory's
// key-pair mask set = slot n + 1 claimed by a stored private key's object; bit n of its held
// slots = slot n + 1 holding a key pair that a generation or import of the key's arrival then
// made for work under way (its objects not stored yet). A slot is taken when either says so.
// Only the first slot-count bits (the device record's byte 140, at most the mask's 16) count. Ids
// in arguments and results are 1-based slots.
//
// A key pulled out (or reset) in the middle of an enrolment leaves a key pair that no object
// names: held in an arrival that has ended, or (cut before it was held) in a slot that neither
// says is taken. Neither costs the customer the slot: the first is freed by the next load of
// every object of the key (the object API's logged-in load, which knows which pairs its objects
// name), the second is deleted when a generation finds it (the key's status 6401) and generated
// again in the same slot.
#ifndef KAVRO_TOKEN_KEY_PAIR_SLOTS_H
#define KAVRO_TOKEN_KEY_PAIR_SLOTS_H

#include <cstdint>

#include "devcmd/DevConfig.h"
#include "store/ObjectDirectory.h"

class CKavroSocketIns;

namespace kavrot {

// The slots taken: claimed in the mask, or held.
std::uint16_t TakenSlots(const _STOKEN_OBJECTS_HEADER& header) noexcept;

// Holds slots for work of the key's arrival now (0: not known). Slots held in another arrival are
// moved into the mask first: nothing of that arrival will claim them, and a load of every object
// frees them there as slots no object names.
void HoldSlots(_STOKEN_OBJECTS_HEADER& header, std::uint16_t slots, std::uint64_t arrival) noexcept;

// The taken slots that no work under way holds: the mask's, and those held in another arrival
// than the one now (none of those when the arrival now is not known, 0). Those that no object
// names are left behind by cut work.
std::uint16_t SettledSlots(const _STOKEN_OBJECTS_HEADER& header, std::uint64_t arrival) noexcept;

// The arrival of the key a call's connection reaches: the calling thread's binding of the slot,
// else the daemon's answer on the connection; 0 when it does not say.
std::uint64_t CallArrival(CKavroSocketIns& ins, std::uint32_t slot);

// Deletes the key pair in a slot on the key (device parameter 20; the key may ask for its
// button). True when the slot is empty afterwards: deleted now, or found empty.
bool DeleteKeyPairOnKey(CKavroSocketIns& ins, _S_DEV_CONFIG& config, std::uint32_t id) noexcept;

// The key-pair deletion of device parameter 20 (data: its record) on the call's key; slots whose
// pairs are gone afterwards (deleted, or found empty) are no longer held for work under way. The
// parameter's result (a failure thrown).
std::uint32_t DeleteKeyPairs(CKavroSocketIns& ins, _S_DEV_CONFIG& config, void* data);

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
