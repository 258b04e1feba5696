// The object store's read-modify-write, for the object layer inside libW5Token_RNB (not exported):
// a stored object is read as the key holds it and written back changed over one connection, so
// that no other call on the key comes between the read and the write.
#ifndef KAVRO_TOKEN_STORE_H
#define KAVRO_TOKEN_STORE_H

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace kavrot {

// The process's lock of one key's object store (by slot id, its low 16 bits): every piece of
// this process's work that reads the store into a cache, or writes or deletes in it, holds it
// from its first read of the store to its last write (the object layer's loads, creations,
// rewrites and deletions; the PKCS#11 library's own stores and deletions through token
// parameters KAVROT_PARAM_LOCK_STORE and KAVROT_PARAM_UNLOCK_STORE). It is the first lock of
// that work: taken before any other lock of the libraries, never while holding one (of the
// callers' locks only the bank plug-in's shared sessions' lock may be held around it, which no
// holder of a store lock waits for), and a thread holds one key's store lock at a time.
// Made at its first use, kept for the process's life; a forked child starts with fresh ones.
std::recursive_mutex& StoreMutex(std::uint32_t slot);

// The token API's locks across a fork, run by the library's one fork registration (the object
// layer's: after the object cache's lock, which is taken first, and before the handle
// generations' lock): the forking thread takes the short locks (the store table, the event wait,
// the PIN maps, the arrivals), the parent releases them, and the child makes every lock afresh,
// the keys' store locks included (another thread may hold one for as long as a key takes), with
// no event wait of its own.
void PrepareTokenApiFork() noexcept;
void ParentAfterTokenApiFork() noexcept;
void ChildAfterTokenApiFork() noexcept;

// Handle generations of stored objects. A stored object's handle carries, above bit 32, the
// handle generation of its key's arrival (devcmd/KeyArrival.h) in the low 16 bits and, in the
// high 16 bits, how often this process saw the object of that directory entry go: deleted here,
// the key initialised or its store cleared, or found gone from the key (its entry free, or
// holding another object than the one this process knew there). An object is told from another
// by its stamp (kObjectStampType): random bytes written into its record when it is made, which
// every rewrite of it keeps and its deletion loses; an object without one (stored by a writer
// that does not stamp) by its record. Every read of an entry in this process compares what it
// finds with the object it knew there: the same object changed by another process keeps its
// handles (the process's count of changes found grows, so that its caches read it again),
// another object (another process deleted it and another took the entry) is a new one. So an
// object that later takes the same entry never gets the handle of the one before it, and a handle
// stays good while its object is on the key. All of it is kept under the key's store lock.
constexpr std::uint32_t kObjectStampType = 0x80000007u;
constexpr std::uint32_t kObjectStampLength = 8;
std::uint32_t EntryHandleGeneration(std::uint32_t slot, std::uint32_t keyGeneration,
                                    std::uint32_t entry) noexcept;
// The object layer's reader of an object that a check or rewrite through a handle found changed
// by another process (its new record, length bytes, stored with the entry type type): its cache
// takes the new form under the same handle. Called under the key's store lock, with no other
// lock of the libraries held; set once as the library loads.
using ChangedObjectReader = void (*)(std::uint32_t slot, std::uint32_t entry, std::uint32_t type,
                                     const unsigned char* record, std::uint32_t length);
void SetChangedObjectReader(ChangedObjectReader reader) noexcept;
void ChangedObjectRead(std::uint32_t slot, std::uint32_t entry, std::uint32_t type,
                       const unsigned char* record, std::uint32_t length) noexcept;
// How often reads of the slot's store found an entry other than this process knew it (changed by
// another process, gone, or another object there): a cache that read the store when it was n
// reads it again once it has moved on.
std::uint64_t StoreChangesSeen(std::uint32_t slot) noexcept;
// How often this process found or made another record in an entry (1 to 46) of the slot: the
// same object changed (by another process or this one), its object gone, or another there. A
// copy of an object taken while the count was n holds what the key holds while it is n.
std::uint64_t EntryRevision(std::uint32_t slot, std::uint32_t entry) noexcept;
// Whether a handle generation's entry part is the entry's now (the handle's object is the one
// this process knows in the entry).
bool EntryOfHandle(std::uint32_t slot, std::uint32_t entry, std::uint32_t handleGeneration) noexcept;
// The object of an entry (1 to 46) went; every entry of the slot's key went.
void EntryGone(std::uint32_t slot, std::uint32_t entry) noexcept;
void EntriesGone(std::uint32_t slot) noexcept;
// A read found the entry holding record (length bytes, stored with the entry type type; type 0:
// the entry free): another stamp than the object known there (or, without stamps, another
// record) is another object.
// What it found: the object known there as it was, the same object changed, or another (none
// known there before included).
enum class EntryFound { kSame, kChanged, kOther };
EntryFound EntrySeen(std::uint32_t slot, std::uint32_t entry, std::uint32_t type,
                     const unsigned char* record, std::uint32_t length) noexcept;
void EntrySeenFree(std::uint32_t slot, std::uint32_t entry) noexcept;
// Whether the object this process knows in the entry is the one of record (length bytes, stored
// with the entry type type): the same stamp, or, where either has none, the same record. Nothing
// known there: false. Changes nothing of what the process knows.
bool EntryHolds(std::uint32_t slot, std::uint32_t entry, std::uint32_t type,
                const unsigned char* record, std::uint32_t length) noexcept;
// This process changed the object it knows in the entry (through its handle): the same object,
// now with that record.
void EntryRewritten(std::uint32_t slot, std::uint32_t entry, std::uint32_t type,
                    const unsigned char* record, std::uint32_t length) noexcept;

// Makes an object's new stored form from the one the key holds (current, length bytes, stored
// with the entry's type): next and its entry type nextType (preset to type). A refusal is thrown
// (KRW::CKrwException) and becomes the rewrite's result; nothing is written then.
using ObjectChange = std::function<void(const unsigned char* current, std::uint32_t length,
                                        std::uint32_t type, std::vector<unsigned char>& next,
                                        std::uint32_t& nextType)>;

// Rewrites the object of a handle (its entry index, 1 to 46, and its handle generation, the
// handle's bits from 32 on) on the key in slot (the token API's slot argument): a private object
// only while this process holds the verified PIN, as it is read. 0; KAVROT_E_DATA when the entry
// holds no object or another object than the handle's (see EntryHandleGeneration); the PIN
// check's, the read's, the change's or the write's code.
std::uint32_t X_RewriteObject(std::uint32_t slot, std::uint32_t index, std::uint32_t generation,
                              const ObjectChange& change) noexcept;

// Whether the key in slot holds the object of a handle (as X_RewriteObject, with nothing
// written): 0 (the object may have changed: see StoreChangesSeen), KAVROT_E_DATA, or the PIN
// check's or the read's code.
std::uint32_t X_CheckObject(std::uint32_t slot, std::uint32_t index,
                            std::uint32_t generation) noexcept;

// The key pair a stored object's deletion takes along, told from the record the key holds
// (current, length bytes, stored with the entry's type): a private key's key-pair id, else 0.
using ObjectPair = std::function<std::uint8_t(const unsigned char* current, std::uint32_t length,
                                              std::uint32_t type)>;

// Deletes the object of a handle (as X_RewriteObject) over one connection: the key pair pair
// names first, deleted on the key (the key may ask for its button; a slot found empty counts as
// deleted) with its bits cleared in the directory, then the entry. 0; KAVROT_E_DATA when the entry
// holds no object or another record (nothing deleted); the PIN check's, the read's, the key
// pair's deletion's or the write's code.
std::uint32_t X_DeleteStoredObject(std::uint32_t slot, std::uint32_t index,
                                   std::uint32_t generation, const ObjectPair& pair) noexcept;

// Tells whether a stored object (current, length bytes, stored with the entry's type) is still
// the one the caller means.
using ObjectCheck = std::function<bool(const unsigned char* current, std::uint32_t length,
                                       std::uint32_t type)>;

// Deletes public object index (1 to 46) of the key in slot over one connection, only while it is
// the rest of a key pair whose private key never came: check accepts what the entry holds, and
// either no bit of keyPairMask is claimed in the directory or the directory's private entries are
// exactly privateEntries, those the caller read (a private key stored since adds one; a write cut
// short may have claimed the bits without naming the private key). 0; KAVROT_E_DATA when it is no
// such rest (nothing changed); the read's or the write's code.
std::uint32_t X_DeleteUnpairedObject(std::uint32_t slot, std::uint32_t index,
                                     std::uint32_t keyPairMask,
                                     const std::vector<std::uint32_t>& privateEntries,
                                     const ObjectCheck& check) noexcept;

// Deletes private object index (1 to 46) of the key in slot over one connection, only while it is
// a private key whose key pair is gone: check accepts what the entry holds, the directory does not
// mark slot keyPair (no work under way there) and the key holds no pair in it. The slot's claim,
// which names a pair that is gone, goes with it. 0; KAVROT_E_DATA when it is no such key (nothing
// changed); the read's or the write's code.
std::uint32_t X_DeleteUnpairedPrivateKey(std::uint32_t slot, std::uint32_t index,
                                         std::uint32_t keyPair, const ObjectCheck& check) noexcept;

// The key-pair slots of the directory as a read of the store found them (KeyPairSlots.h).
struct KeyPairSlotState {
  std::uint16_t claimed = 0;  // the key-pair mask: claimed by finished pairs
  std::uint16_t held = 0;     // marked by the store for pairs of its own not finished
  std::uint8_t heldTag = 0;   // the tag of the arrival they were marked in
};

// KavroT_ReadObjectEx, and the key-pair slots of the directory it read into *slots (when given
// and the read got as far as the directory). When it answers 1 (the cached PIN did not verify),
// *pinFailure (when given) is the check's failure as the object API reports it
// (PrivateAccessFailure, pin/PinVerify.h: the PIN's own code, or the key's refusal for want of a
// verified PIN when this process holds none).
std::uint32_t X_ReadObjects(std::uint32_t slot, std::uint32_t typeMask, unsigned char* out,
                            std::uint32_t* len, KeyPairSlotState* slots,
                            std::uint32_t* pinFailure = nullptr) noexcept;

// Of the key-pair slots a read found marked in another arrival than the key's now (arrival, 0
// when not known: none), those the mask does not claim: the store's own work a pulled key cut
// short, with the objects stored for it so far.
std::uint16_t LeftoverKeyPairSlots(const KeyPairSlotState& slots, std::uint64_t arrival) noexcept;

// Of the key-pair slots a read found marked, in any arrival, those the mask does not claim: pairs
// not finished, whether their work is still under way or was left by a call that ended without
// finishing them (its process killed, its key pulled). No listing shows them (LeftoverEntries):
// a pair is listed once it is finished, whoever marked it.
std::uint16_t UnfinishedKeyPairSlots(const KeyPairSlotState& slots) noexcept;

// Of the key-pair slots (bit n: slot n + 1) a read found, those whose private keys the directory
// gives a pair: claimed in the mask (a finished pair), marked (work under way, or left by a call
// that did not finish it), or above the slots the store marks (work there goes unmarked). A
// private key naming another slot most likely has none (its pair deleted or taken back and its
// removal cut short): the key tells.
std::uint16_t HeldKeyPairSlots(const KeyPairSlotState& slots) noexcept;

// The entries of the objects a read (X_ReadObjects' items, length bytes) found for leftover or
// unfinished key-pair slots (from LeftoverKeyPairSlots or UnfinishedKeyPairSlots): those the
// take-back deletes (the key objects that name them and their containers' names objects), unless
// a finished object among the items names the pair. A load leaves them out: no listing shows a
// pair not finished.
std::vector<std::uint32_t> LeftoverEntries(const unsigned char* items, std::uint32_t length,
                                           std::uint16_t leftovers) noexcept;

// Takes back the store's own leftovers in key-pair slots (candidates, from LeftoverKeyPairSlots)
// over one connection: each candidate the directory still shows marked in an ended arrival and
// not claimed loses the objects that name it (with their container's names object), its key
// pair on the key and its mark. The entries of the objects deleted are added to entries.
// 0, or the failure of a read or write (a slot it could not take back is left marked).
std::uint32_t X_ReclaimKeyPairs(std::uint32_t slot, std::uint16_t candidates,
                                std::vector<std::uint32_t>* entries) noexcept;

}  // namespace kavrot

#endif
