// Key-pair slots of the key as the object directory keeps them: bit n of the directory's
// key-pair mask set = slot n + 1 claimed by a finished pair (its private key's object stored, or
// an enrolment's pairs finished together) or by a key pair the store found on the key and did not
// make; slot n + 1 among the directory's marks (PairMarks, bytes 41-43) = marked by the store for
// a key pair of its own not finished: a generation or import that found the slot empty on the key
// and marked it before the key made the pair. The mark stays until the pair is finished (claimed
// in the same directory write) or deleted. Only the first slot-count bits (the device record's
// byte 140, at most the mask's 16) count, and only slots 1 to 8 are ever marked: work in a slot
// above 8 (on a key of more slots) goes unmarked, its slot checked empty on the key and the
// directory written before the key makes the pair all the same, so that a pair a cut leaves
// there is counted as claimed, never deleted. Ids in arguments and results are 1-based slots.
//
// A key pulled out (or reset) in the middle of an enrolment leaves its marks with an arrival that
// has ended: those slots hold the store's own leftovers, the pair (when the key made it) and the
// objects stored for it so far. They cost the customer no slot: a generation or import that takes
// such a slot first takes back what is there, and so does the next load of every object of the
// key (the object API's logged-in load). No other key pair is ever deleted as a leftover: a pair
// in a slot that no mark names (the directory overwritten or damaged, bytes 41-43 written by
// another program, a pair the store did not make) or that the mask claims is left as it is, and
// an unmarked slot that holds a pair is counted as claimed once a generation or import finds it.
// Nor is a pair that a finished object names (an object the store's work stores only once the
// pair is finished: a certificate, or any object but a key object or a container's names object,
// naming its slot or its key objects' container, or the container the object API names after
// their public value), whatever the mark says: its slot is claimed and its mark dropped.
//
// One arrival tag serves all marks: a call that marks a slot in the arrival now first takes back
// every leftover of the ended arrival, whichever slot it chose, so that the cut call's other pairs
// do not come to count as the arrival now's work under way. Only leftovers it cannot take back
// (objects it cannot read, a deletion the key refuses) keep their marks, which from then on count
// as the arrival now's (taken back at a later one).
#ifndef KAVRO_TOKEN_KEY_PAIR_SLOTS_H
#define KAVRO_TOKEN_KEY_PAIR_SLOTS_H

#include <cstdint>
#include <vector>

#include "devcmd/DevConfig.h"
#include "store/ObjectDirectory.h"

class CKavroSocketIns;

namespace kavrot {

class CKeyCall;

// The marked slots of work that may be under way: those marked in the arrival now, all of them
// when the arrival now is not known (0).
std::uint16_t UnderWaySlots(const _STOKEN_OBJECTS_HEADER& header, std::uint64_t arrival) noexcept;

// The marked slots of an arrival that has ended (none when the arrival now is not known) that the
// mask does not claim: the store's own work a pulled key cut short.
std::uint16_t LeftoverSlots(const _STOKEN_OBJECTS_HEADER& header, std::uint64_t arrival) noexcept;

// The marked slots, of any arrival, that the mask does not claim: pairs not finished, under way
// or abandoned (a process that marked them killed before it finished them leaves them marked in
// the arrival now, and nothing tells its work from a live one's). Listings leave them out.
std::uint16_t UnfinishedSlots(const _STOKEN_OBJECTS_HEADER& header) noexcept;

// The slots taken: claimed in the mask, or marked.
std::uint16_t TakenSlots(const _STOKEN_OBJECTS_HEADER& header) noexcept;

// Marks slots for work of the key's arrival now (0: not known); the marks already there stay.
void HoldSlots(_STOKEN_OBJECTS_HEADER& header, std::uint16_t slots, std::uint64_t arrival) noexcept;

// The arrival of the key a call's connection reaches: the calling thread's binding of the slot,
// else the daemon's answer on the connection; 0 when it does not say.
std::uint64_t CallArrival(CKavroSocketIns& ins, std::uint32_t slot);

// Whether the key shows a key pair (its public part) in a slot: true, or false when the key
// answers that there is none (or refuses the export). A key that cannot be reached throws.
bool HoldsKeyPair(CKavroSocketIns& ins, std::uint32_t id);

// Deletes the key pair in a slot on the key (device parameter 20; the key may ask for its
// button). True when the slot is empty afterwards: deleted now, or found empty.
bool DeleteKeyPairOnKey(CKavroSocketIns& ins, _S_DEV_CONFIG& config, std::uint32_t id) noexcept;

// Deletes the key pairs of slots (bit n: slot n + 1) on the key in one command of device
// parameter 20 (the key may ask for its button): 0 when they are gone (deleted, or the key found
// them empty), else the key's or the connection's code.
std::uint32_t DeletePairsOnKey(CKavroSocketIns& ins, _S_DEV_CONFIG& config,
                               std::uint16_t slots) noexcept;

// The key-pair deletion of device parameter 20 (data: its record) on the call's key; slots whose
// pairs are gone afterwards (deleted, or found empty) lose their marks. The parameter's result
// (a failure thrown).
std::uint32_t DeleteKeyPairs(CKavroSocketIns& ins, _S_DEV_CONFIG& config, void* data);

// Finishes key pairs of work under way in one directory write (token parameter
// KAVROT_PARAM_FINISH_KEY_PAIRS): their slots (bit n: slot n + 1), each marked in the key's
// arrival now (or above the slots a mark names) and not claimed, are claimed and lose their
// marks. KAVROT_E_DATA, nothing written, when one is not such a slot.
std::uint32_t FinishKeyPairs(CKeyCall& call, std::uint16_t slots);

// What a stored object names (its attribute records, KavroTokenStore.h): the key-pair slot
// (0: none) and the container (empty: none), whether it is a container's names object, its class
// (kNoClass: none given) and the public value it holds (a modulus, or a point 04 || X || Y;
// empty: none).
constexpr std::uint32_t kNoClass = 0xFFFFFFFFu;
struct StoredNames {
  std::uint32_t keyPair = 0;
  std::vector<unsigned char> container;
  bool containerNames = false;
  std::uint32_t objectClass = kNoClass;
  std::vector<unsigned char> publicValue;
};
// False when the object's records do not parse.
bool ReadStoredNames(const unsigned char* object, std::uint32_t length, StoredNames* names);

// Takes back the store's own leftovers in slots (bit n: slot n + 1) over the call's connection
// (its device record loaded),
// those of them the directory still shows marked in an arrival that ended (arrival: the key's
// arrival now, not 0) and not claimed: first every object that names such a slot, with the
// container's names object of their container that nothing else names, then the key pair on the
// key, last the mark. A cut between the steps leaves the mark, so a later call takes back the
// rest. A slot whose objects cannot all be read (a private one without the PIN verified) is left
// as it is, and one whose pair the key keeps (a deletion refused) stays marked. A slot that a
// finished object names is no leftover: it loses its mark, and is claimed when the key holds a
// pair there (those slots in *finished, when given). The slots taken back (empty and unmarked
// now); the entries of the objects deleted are added to entries.
std::uint16_t TakeLeftovers(CKeyCall& call, std::uint16_t slots, std::uint64_t arrival,
                            std::vector<std::uint32_t>* entries, std::uint16_t* finished = nullptr);

// One key pair a call made (its slot, 1-based) and the container its key objects name (empty:
// none).
struct CallPair {
  std::uint32_t keyPair = 0;
  std::vector<unsigned char> container;
};

// Takes back what a call that failed made of its key pairs, over the call's connection (its device
// record loaded), from what the store holds now rather than from what the call's own writes
// answered (a write may have reached the key and failed after): the key objects (public and
// private keys) that name one of the pairs' slots and its container (or no container), and the
// names object of such a container when no object left names it, in one directory change; then
// the pairs on the key (device parameter 20, the key may ask for its button), last their slots'
// marks and claims. A pair's slot the mask claims (its private key stored) is marked in the
// arrival now before anything goes, so that a cut leaves its work, hidden from listings, to the
// key's next arrival. A step refused (by the key, or the daemon's turns) or a key gone is thrown:
// what is left keeps its marks, and a call over a new connection takes back the rest from fresh
// reads (token parameter KAVROT_PARAM_TAKE_BACK_PAIRS does so). No other object is touched: only
// the call's own pairs' key objects name their slot and container.
void TakeBackPairs(CKeyCall& call, const std::vector<CallPair>& pairs);

// Takes back, over the call's connection, what pairs that are gone left in slots (bit n: slot
// n + 1) in which a generation or import has just made new pairs, found empty on the key and
// neither claimed nor marked before, which no object of the new pairs names yet: the private keys
// that name such a slot (listed by no load: their pair was gone), the other key objects of their
// containers that name it, and those containers' names objects when no object left names them;
// so that no object of a pair gone comes to name a new pair. A slot claimed meanwhile is left.
// The private objects are read as the key gives them; when it gives none (no PIN verified), or
// nothing is left, nothing is written. The entries freed.
std::vector<std::uint32_t> TakeBackOrphans(CKeyCall& call, std::uint16_t slots);

// The lowest free slot (1-based) of a directory (every slot it claims or marks is taken), or 0
// when none is free.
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
