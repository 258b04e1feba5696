// The object store on the key: a 228-byte directory in card file A312 and two areas of
// fixed-size blocks, A313 for private objects and A314 for public ones. An object is a chain of
// blocks in one area: each block holds a link byte (the next block's number, 0 in the last) and
// payload; every block but the last is full.
//
// Every operation works on the caller's copy of the directory over the call's connection; the
// directory is read at the start of a call and written back by the call that changed it.
//
// A key may be pulled out, or refuse a write, at any command. The store stays sound because no
// live chain is ever written over: a new chain goes into free blocks, one directory write makes
// the entry name it, and the blocks it no longer names are freed in that write or a later one.
// A directory write the key takes in one command lands whole; a longer one lands in pieces in
// the order of its offsets (the bitmap before the entries), so it is made in steps that each
// leave the store sound (X_CommitTokenHeader). The worst a cut leaves is a block that nothing
// names, which the next complete read of an area gives back (KavroT_ReadObjectEx).
#ifndef KAVRO_TOKEN_OBJECT_DIRECTORY_H
#define KAVRO_TOKEN_OBJECT_DIRECTORY_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "devcmd/DevConfig.h"
#include "devcmd/Secret.h"

class CKavroSocketIns;

namespace kavrot {

class CKeyCall;

#pragma pack(push, 1)

// One directory entry.
struct _STOKEN_OBJECT_ENTRY {
  std::uint8_t bType;        // 0 free; bit 0 set: private (A313), clear: public (A314)
  std::uint8_t bFirstBlock;  // first block of the chain in its area, 0 = none
  std::uint16_t wLength;     // object length in bytes
};

// The directory (numbers little-endian, as the host writes them).
struct _STOKEN_OBJECTS_HEADER {
  std::uint16_t wMagic;
  std::uint16_t wKeyPairMask;    // bit n: key-pair slot n + 1 taken
  std::uint16_t wLastImported;   // key-pair slot of the last imported key, 1-based; 0 none
  std::uint16_t wNextHint;       // entry created last, 0 in a new directory
  std::uint8_t bBitmap[32];      // bit k of byte j: block j * 8 + k of the bitmap used
  std::uint8_t bLayout;          // bits 0-1: 1 = 256-byte blocks, else 128; bits 2-7: the split
  // The store's marks of key-pair slots for pairs of its own not finished (PairMarks below):
  // readers that know nothing of these bytes see them as unused, and values the store did not
  // write read as no mark, as zeros do.
  std::uint8_t bPairMarks[3];
  _STOKEN_OBJECT_ENTRY entries[46];  // entry n at entries[n - 1]
};

#pragma pack(pop)

static_assert(sizeof(_STOKEN_OBJECT_ENTRY) == 4, "directory entry");
static_assert(offsetof(_STOKEN_OBJECT_ENTRY, wLength) == 2, "entry length at 2");
static_assert(sizeof(_STOKEN_OBJECTS_HEADER) == 228, "directory");
static_assert(offsetof(_STOKEN_OBJECTS_HEADER, wKeyPairMask) == 2, "key-pair mask at 2");
static_assert(offsetof(_STOKEN_OBJECTS_HEADER, wLastImported) == 4, "last imported at 4");
static_assert(offsetof(_STOKEN_OBJECTS_HEADER, wNextHint) == 6, "hint at 6");
static_assert(offsetof(_STOKEN_OBJECTS_HEADER, bBitmap) == 8, "bitmap at 8");
static_assert(offsetof(_STOKEN_OBJECTS_HEADER, bLayout) == 40, "layout at 40");
static_assert(offsetof(_STOKEN_OBJECTS_HEADER, bPairMarks) == 41, "key-pair marks at 41");
static_assert(offsetof(_STOKEN_OBJECTS_HEADER, entries) == 44, "entries at 44");

// Key-pair slots the store marked for pairs of its own not finished (KeyPairSlots.h): a
// generation or import marks a slot, found empty on the key, before the key makes the pair, and
// the pair's finishing claims the slot in the key-pair mask and drops the mark in one directory
// write. Byte 41: the slots (bit n: slot n + 1; keys have 8 slots, and a slot above 8 is never
// marked); byte 43 bits 0-2: the tag of the key's arrival (KavroProtocol.h) in which the marks
// were last made; a 13-bit check over the slots and the tag in byte 42 (its high 8 bits) and
// byte 43 bits 3-7 (its low 5 bits). Marks whose check fails were not written by the store: no
// mark. Of the 2^24 values of the three bytes, 2,040 are marks.
struct PairMarks {
  std::uint16_t slots = 0;  // 0: no mark
  std::uint8_t tag = 0;     // the arrival's tag (ArrivalTag)
};
constexpr std::uint8_t kArrivalTagBits = 3;
constexpr std::uint32_t kMarkableSlots = 8;
constexpr std::uint16_t kMarkableSlotBits = (1u << kMarkableSlots) - 1;
constexpr std::uint8_t ArrivalTag(std::uint64_t arrival) {
  return static_cast<std::uint8_t>(arrival & ((1u << kArrivalTagBits) - 1));
}
// The check of a mark: a 13-bit CRC (x^13 + x^12 + x^11 + x^10 + x^7 + x^6 + x^5 + x^4 + x^2 +
// 1, from all ones) over the 8 slot bits and the 3 tag bits, most significant first.
std::uint16_t PairMarkCheck(std::uint16_t slots, std::uint8_t tag) noexcept;
// The marks of a directory; none when its bytes are zero or were not written by the store.
PairMarks ReadMarks(const _STOKEN_OBJECTS_HEADER& header) noexcept;
// Writes marks (no slot: the three bytes zero); slots above kMarkableSlots are left out.
void WriteMarks(_STOKEN_OBJECTS_HEADER& header, PairMarks marks) noexcept;
// Drops the marks of slots; bytes that hold none of them are left as they are.
void DropMarks(_STOKEN_OBJECTS_HEADER& header, std::uint16_t slots) noexcept;

// Card files of the store.
constexpr std::uint32_t kDirectoryFile = 0xA312;
constexpr std::uint32_t kPrivateAreaFile = 0xA313;
constexpr std::uint32_t kPublicAreaFile = 0xA314;

constexpr std::uint16_t kMagic = 0x4D5D;
constexpr std::uint16_t kMagic4K27 = 0x4C5D;   // keys whose device code reads "4K27"
constexpr std::uint8_t kLayout4K27 = 24 << 2;  // 128-byte blocks, split 24
constexpr std::uint8_t kLayoutLargeBlocks = 1;
constexpr std::uint32_t kEntries = 46;
constexpr std::uint32_t kBitmapBytes = 32;
// Most blocks one chain may have, and a block list's room (the list ends with a 0).
constexpr std::uint32_t kMaxChainBlocks = 256;
// Objects are at most this long (the entry's length is 16 bits).
constexpr std::uint32_t kMaxObjectLength = 0xFFFF;
// Type flag of X_SetBlockIDs: clear the listed blocks instead of marking them.
constexpr std::uint32_t kClearBlocks = 0x80000000u;

// Bytes of the directory's prefix up to entry n (0: the fixed part, 46: all of it).
constexpr std::uint32_t DirectoryPrefix(std::uint32_t n) { return (n + 11) * 4; }

// The area of an object type (bit 0 set: private) in an open directory.
struct StoreArea {
  std::uint32_t fileId;
  std::uint32_t firstByte;  // its first bitmap byte
  std::uint32_t bytes;      // its bitmap bytes
  std::uint32_t blockSize;  // 128 or 256

  std::uint32_t Payload() const noexcept { return blockSize - 1; }
  std::uint32_t Blocks() const noexcept { return bytes * 8; }
  bool Holds(std::uint32_t block) const noexcept { return block >= 1 && block <= Blocks(); }
  std::uint32_t BlocksFor(std::uint32_t length) const noexcept {
    return (length + Payload() - 1) / Payload();
  }
  std::uint32_t Offset(std::uint32_t block) const noexcept { return (block - 1) * blockSize; }
};
StoreArea AreaOf(const _STOKEN_OBJECTS_HEADER& header, std::uint32_t type) noexcept;

// Reads the directory's prefix up to entry n into header (n = 46: all of it), formats a blank
// directory, and fixes the layout of a "4K27" directory in memory. A file that holds something
// else, or a layout no directory can have, fails the call with KAVROT_E_GENERAL.
// A call that only reads (format false) takes a blank directory as the empty store it will be,
// in memory, and writes nothing: the first call that changes the store formats it. A listing then
// never needs what rides on a claim of the key (another user's, or a process set aside while
// another one wrote the key's files), and whoever formats does so in the steps above, which a cut
// leaves blank or whole.
void X_ReadTokenHeader(CKavroSocketIns& ins, std::uint32_t n, _STOKEN_OBJECTS_HEADER* header,
                       const _S_DEV_CONFIG* config, bool format = true);
// Writes the directory's prefix up to entry n (in one command when n is 0).
void X_WriteTokenHeader(CKavroSocketIns& ins, std::uint32_t n,
                        const _STOKEN_OBJECTS_HEADER* header);
// The most directory bytes the key takes in one command: its buffer (128-byte units).
std::uint32_t OneWriteBytes(const _S_DEV_CONFIG& config) noexcept;
// Turns the directory on the key (onKey, its prefix up to entry n) into target. A prefix the key
// takes in one command is written once. A longer one is written in up to three steps, each only
// adding what the next one relies on: first the bitmap bits, key-pair slots and marks target
// adds, then the entries (every entry, old or new, then names only blocks marked used), last the
// bits, slots and marks target drops, and the claims of slots that were marked (a marked slot is
// claimed with its mark's drop). A cut between any two commands leaves at worst blocks marked
// used that no entry names, or a marked slot an entry names, never an entry naming a block
// marked free, a slot that lost its mark before it was claimed, nor one claimed and marked.
void X_CommitTokenHeader(CKavroSocketIns& ins, std::uint32_t n,
                         const _STOKEN_OBJECTS_HEADER& onKey,
                         const _STOKEN_OBJECTS_HEADER& target, std::uint32_t oneWrite);
// Chooses the lowest free blocks of the type's area for an object of length bytes into ids (room
// for kMaxChainBlocks + 1, ending with 0). 0, or KAVROT_E_NO_ROOM.
std::uint32_t X_GetBlockIDs(CKavroSocketIns& ins, std::uint32_t type, std::uint32_t length,
                            std::uint32_t* ids, const _STOKEN_OBJECTS_HEADER* header);
// Marks (with kClearBlocks in type: clears) the blocks of a zero-terminated list in the type's
// area. 0.
std::uint32_t X_SetBlockIDs(CKavroSocketIns& ins, std::uint32_t type, const std::uint32_t* ids,
                            _STOKEN_OBJECTS_HEADER* header);
// The free blocks of the type's area.
std::uint32_t FreeBlocks(const _STOKEN_OBJECTS_HEADER& header, std::uint32_t type) noexcept;

// The chain of entry n: read into data (room for the entry's length; blocks, when given, takes
// its block numbers), written from data into blocks free in the bitmap (type and length already
// in the entry, its first block 0; the blocks are marked used in the header), freed in the bitmap
// (the entry stays for the caller to clear). A chain that leaves its area, or whose number of
// blocks does not fit the object's length, gives KAVROT_E_DATA; nothing outside the entry's area
// is read, written or freed, and no block the bitmap marks used is written.
std::uint32_t X_ReadObject(CKavroSocketIns& ins, std::uint32_t n, unsigned char* data,
                           const _STOKEN_OBJECTS_HEADER* header,
                           std::vector<std::uint32_t>* blocks = nullptr);

// A read of the store over several commands (the directory, then chains) reads one state of it
// only when no other connection wrote the store between its first command and its last. Each
// command is whole, but the daemon may set the call's connection aside between two of them (its
// client silent, or its turn over, while others wait) and serve others, or end it, the read then
// made again over a new connection; another process may delete an object and store another in
// its blocks meanwhile. The store's write counts (KavroProtocol.h) before and after the read
// tell: while the directory's or those of an area read moved (read adds the areas it reads to
// files with AreaBit), read is made again, up to kWholeReadTries times in all, then the call
// fails with KAVROT_E_KEY_SERVED_OTHERS (the call may be made again). read's own result, a code
// returned or thrown, is the call's once the counts say it read one state (*whole true); a
// failure of the counts' query is the call's too. read keeps what it learns of the objects to
// itself until then.
constexpr std::uint32_t kWholeReadTries = 4;
constexpr std::uint32_t kDirectoryBit = 1;
constexpr std::uint32_t AreaBit(std::uint32_t type) noexcept {
  return (type & 0x1) != 0 ? 2u : 4u;
}
std::uint32_t X_ReadWhole(CKavroSocketIns& ins,
                          const std::function<std::uint32_t(std::uint32_t& files)>& read,
                          bool* whole = nullptr);
std::uint32_t X_WriteObject(CKavroSocketIns& ins, std::uint32_t n, const unsigned char* data,
                            _STOKEN_OBJECTS_HEADER* header);
std::uint32_t X_DeleteObject(CKavroSocketIns& ins, std::uint32_t n,
                             _STOKEN_OBJECTS_HEADER* header);

// A store operation that writes: work, its reads and writes over a call of its own (again: false
// the first time). A write of it that the daemon, or the call's connection, refuses because what
// the call read may be older than the key's files (another connection wrote them since: the
// connection set aside while others were served, or a read made again over a new connection;
// KAVROT_E_KEY_SERVED_OTHERS, the write never sent to the key) begins the work again from its
// reads over a new call, as long as no write of it that the directory names reached the key (the
// blocks of a new chain may have: they were free, and nothing names them until the directory
// does; nor the format of a blank directory, which a new read finds). Each such refusal means that
// another program wrote the store meanwhile, so the work is begun again at least kStoreWorkTries
// times in all, and beyond that for as long as kStoreWorkBoundMs from its start has not passed:
// a program that writes the store many times, slow on a slow key, costs the work time, not its
// result. Its result, returned or thrown, is the last attempt's. A write from a stale read never
// reaches the key: it could undo another's.
constexpr std::uint32_t kStoreWorkTries = 4;
constexpr int kStoreWorkBoundMs = 60000;
std::uint32_t X_StoreWork(std::uint32_t slotArgument,
                          const std::function<std::uint32_t(CKeyCall& call, bool again)>& work);

// Stores data (len bytes, type: the entry's type, 0 keeps it) as object n, over the call's
// directory read up to entry n (the key's device record config): a new chain in blocks free
// beside the old one, which the entry names in one directory write that frees the old chain
// (header then holds the directory as written). 0, KAVROT_E_DATA (a free entry without a type),
// KAVROT_E_NO_ROOM (no room for both chains), or the write's code.
std::uint32_t X_UpdateObject(CKavroSocketIns& ins, const _S_DEV_CONFIG& config,
                             _STOKEN_OBJECTS_HEADER& header, std::uint32_t type, std::uint32_t n,
                             const unsigned char* data, std::uint32_t len);

// Reads object n over the call (its directory, read up to n, into header; its record into a new
// record buffer) and tells whether it is the object of a handle generation (KavroTokenStore.h),
// learning what the entry holds: 0; KAVROT_E_DATA when the entry holds no object, or another
// object than the handle's; the read's code, or the PIN check's for a private object (unless
// slotArgument skips the check). readOnly: a call that writes nothing, without the device record
// (a blank directory holds no object and is not formatted).
std::uint32_t X_ReadHandleObject(CKeyCall& call, std::uint32_t slotArgument, std::uint32_t n,
                                 std::uint32_t generation, _STOKEN_OBJECTS_HEADER& header,
                                 std::unique_ptr<devcmd::CSecretBuffer>& record,
                                 bool readOnly = false);

// The load type (device parameter id, 100001): KAVROT_LOAD_ALL while the daemon's PIN flags say
// the user PIN is verified and this process holds the cached PIN, else KAVROT_LOAD_PUBLIC. 0, or
// the failing query's code.
std::uint32_t X_GETLoadType(CKavroSocketIns& ins, std::uint32_t id, std::uint32_t* loadType);

}  // namespace kavrot

#endif
