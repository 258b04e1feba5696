// Key pairs on the key: the slot of each generation and import (chosen among the slots the
// object directory says are free, checked empty on the key and marked in the directory before
// the key makes the pair, with what is done when the key holds a pair there), the reuse of the
// last imported slot for the public half of a key pair, the customer import and public-key
// export.
#include <cstring>
#include <vector>

#include "KavroToken.h"
#include "KeyPairSlots.h"
#include "RsaKeyBlob.h"
#include "devcmd/KeyPairInfo.h"
#include "frame/Secret.h"
#include "frame/TokenFrame.h"
#include "krwcategories.h"
#include "krwexception.h"
#include "krwtrace.h"
#include "store/ObjectDirectory.h"

using kavrot::CKeyCall;
using kavrot::Fail;
using kavrot::TokenCall;
using kavrot::_STOKEN_OBJECTS_HEADER;

namespace {

// The key's answer when a slot already holds a key pair.
constexpr std::uint32_t kSlotTaken = KAVROT_E_STATUS_BASE + 0x6401;
// The key's application folder, selected again after a generation.
constexpr std::uint32_t kApplicationFolder = 0xDDFF;
// Device parameters of the customer import: the highest usable slot and a slot's probe.
constexpr std::uint32_t kParamHighestSlot = 406;
constexpr std::uint32_t kParamProbeSlot = 405;
constexpr std::uint32_t kProbeBytes = 256;

std::uint16_t SlotBit(std::uint32_t id) {
  return id >= 1 && id <= 16 ? static_cast<std::uint16_t>(1u << (id - 1)) : 0;
}

std::uint16_t SlotBits(const std::uint32_t* ids, std::uint32_t count) {
  std::uint16_t bits = 0;
  for (std::uint32_t i = 0; i < count; ++i) bits = static_cast<std::uint16_t>(bits | SlotBit(ids[i]));
  return bits;
}

// A failure after which the key surely made nothing: the key refused the command (its status
// word), or the command layer refused the arguments before sending anything.
bool MadeNothing(std::uint32_t result) {
  return (result & 0xFFFF0000u) == KAVROT_E_STATUS_BASE || result == KAVROT_E_INVALID_ARGUMENT;
}

// The directory's fixed part (the key-pair slots and the last imported slot) of the call's key,
// with the device record loaded.
//
// A pair is made only in a slot the key showed empty and the directory marked first, in one
// write made from what this call read: should another connection have written the key's files
// since (work of its own served while this one was set aside), the daemon refuses the write with
// nothing made, and the call chooses its slot again from a new read (X_StoreWork). Two calls at
// once therefore never take one slot, and a mark names only pairs the store made.
struct CSlotDirectory {
  explicit CSlotDirectory(CKeyCall& call)
      : call(call), arrival(kavrot::CallArrival(call.Ins(), call.Slot())) {
    const _S_DEV_CONFIG& config = call.LoadConfig();
    slotCount = config.policy.bKeyPairSlots;
    Read();
    // The slot choice takes the marks of an ended arrival as free: their pairs and objects are
    // the store's own leftovers, taken back when the slot is readied.
    choice = stored;
    kavrot::WriteMarks(choice, {kavrot::UnderWaySlots(stored, arrival), kavrot::ArrivalTag(arrival)});
  }
  // A slot named by the caller (1-based, 0 none) counts as free for this call; the directory
  // keeps it as it is.
  void Free(std::uint32_t id) {
    choice.wKeyPairMask &= static_cast<std::uint16_t>(~SlotBit(id));
    kavrot::DropMarks(choice, SlotBit(id));
  }
  // Readies chosen slots for new pairs: each must be empty on the key. A slot the store marked in
  // an ended arrival holds its own leftovers: the objects that name it and its pair are taken
  // back. A pair that no mark names, or that a finished object names, is never touched: its slot
  // is claimed in the directory (written when that changes it), as the key's 6401 would have it,
  // and *foreign says so.
  // Every leftover of an ended arrival is taken back here, not only those of the chosen slots:
  // the marks carry one arrival's tag, so this call's mark would make the others count as work
  // under way in the arrival now, listed as finished pairs until the key's next arrival.
  // Leftovers the call cannot take back (objects it cannot read, a deletion the key refuses), or
  // a pair of work under way in a slot the caller named, keep their marks; the call chooses
  // around them. True when every slot is empty now.
  bool Ready(const std::uint32_t* ids, std::uint32_t count, bool* foreign = nullptr) {
    std::uint16_t claimed = 0, kept = 0;
    const std::uint16_t chosen = SlotBits(ids, count);
    const std::uint16_t allLeftovers = kavrot::LeftoverSlots(stored, arrival);
    const std::uint16_t leftovers = static_cast<std::uint16_t>(allLeftovers & chosen);
    if (allLeftovers != 0) {
      std::uint16_t finished = 0;
      const std::uint16_t emptied =
          kavrot::TakeLeftovers(call, allLeftovers, arrival, nullptr, &finished);
      kept = static_cast<std::uint16_t>(leftovers & ~emptied & ~finished);
      claimed = static_cast<std::uint16_t>(finished & chosen);
      Read();
      // The other slots claimed now, or still left over, are no longer free for the choice.
      choice.wKeyPairMask = static_cast<std::uint16_t>(
          choice.wKeyPairMask | ((finished | kavrot::LeftoverSlots(stored, arrival)) & ~chosen));
    }
    const std::uint16_t underWay = kavrot::UnderWaySlots(stored, arrival);
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint16_t bit = SlotBit(ids[i]);
      if ((leftovers & bit) != 0 || !kavrot::HoldsKeyPair(call.Ins(), ids[i])) continue;
      if ((underWay & bit) != 0)
        kept = static_cast<std::uint16_t>(kept | bit);
      else
        claimed = static_cast<std::uint16_t>(claimed | bit);
    }
    choice.wKeyPairMask = static_cast<std::uint16_t>(choice.wKeyPairMask | claimed | kept);
    if (claimed != 0) {
      if ((stored.wKeyPairMask & claimed) != claimed) {
        stored.wKeyPairMask = static_cast<std::uint16_t>(stored.wKeyPairMask | claimed);
        Write();
      }
      if (foreign != nullptr) *foreign = true;
    }
    return (claimed | kept) == 0;
  }
  // Once the key made new pairs in readied slots, which no object of theirs names yet: the
  // objects of pairs gone that still name those slots go (kavrot::TakeBackOrphans), so that none
  // comes to name a new pair. Done after the pairs are made, so that its reads never delay the
  // mark's write; what cannot be read or written is left as it is, listed by no load.
  void TakeBackOrphans(const std::uint32_t* ids, std::uint32_t count) noexcept {
    const std::uint16_t slots = SlotBits(ids, count);
    try {
      kavrot::TakeBackOrphans(call, slots);
    } catch (const KRW::CKrwException& e) {
      KRW_TRACE(g_TokenTrace, KRW::KRW_TRACE_LEVEL_ERROR,
                "objects of pairs gone in key-pair slots %04X left, Error=%08X\n", slots,
                e.GetUCode());
    } catch (...) {
    }
  }
  // Marks readied slots before the key makes their pairs (with the last imported slot the
  // caller set in stored); a write that fails fails the call, nothing made.
  void Mark(const std::uint32_t* ids, std::uint32_t count) {
    const std::uint16_t bits = SlotBits(ids, count);
    kavrot::HoldSlots(stored, bits, arrival);
    kavrot::HoldSlots(choice, bits, arrival);
    Write();
  }
  // The key made no pair in these marked slots: their marks go (best effort: a mark left names
  // an empty slot, taken back at a later arrival).
  void Unmark(const std::uint32_t* ids, std::uint32_t count) {
    if (count == 0) return;
    kavrot::DropMarks(stored, SlotBits(ids, count));
    try {
      Write();
    } catch (...) {
    }
  }
  // The key holds a pair it did not make for this call in a marked slot (its 6401): the slot is
  // claimed, its mark goes.
  void Claim(std::uint32_t id) {
    const std::uint16_t bit = SlotBit(id);
    stored.wKeyPairMask = static_cast<std::uint16_t>(stored.wKeyPairMask | bit);
    kavrot::DropMarks(stored, bit);
    choice.wKeyPairMask = static_cast<std::uint16_t>(choice.wKeyPairMask | bit);
    Write();
  }
  // The directory's fixed part as the key holds it now.
  void Read() {
    std::memset(&stored, 0, sizeof(stored));
    kavrot::X_ReadTokenHeader(call.Ins(), 0, &stored, &call.Config());
  }
  // Writes the directory's fixed part as it was read, with this call's changes.
  void Write() { kavrot::X_WriteTokenHeader(call.Ins(), 0, &stored); }

  CKeyCall& call;
  const std::uint64_t arrival;      // the key's arrival now (0: not known)
  std::uint32_t slotCount = 0;
  _STOKEN_OBJECTS_HEADER stored;  // the directory on the key, as this call read and wrote it
  _STOKEN_OBJECTS_HEADER choice;  // the slot choice's copy
};

void SelectApplication(CKeyCall& call) { call.Ins().Kavro_SelectPath(kApplicationFolder); }

// The items of a related set, one after another at 57-byte steps.
_S_DEV_KEYPAIRINFO* Item(_S_DEV_KEYPAIRINFO* items, std::uint32_t i) {
  return reinterpret_cast<_S_DEV_KEYPAIRINFO*>(reinterpret_cast<unsigned char*>(items) +
                                               i * KAVRO_KEYPAIR_ITEM_SIZE);
}

// Whether the key already holds the public key of blob in the last imported slot.
bool AlreadyImported(CKeyCall& call, const _STOKEN_OBJECTS_HEADER& header,
                     const unsigned char* blob, std::uint32_t len) {
  if (header.wLastImported == 0) return false;
  std::vector<unsigned char> exported(KAVRO_KEYPAIR_PRIVATE_BLOB_SIZE);
  unsigned int exportedLength = static_cast<unsigned int>(exported.size());
  const std::uint32_t result = TokenCall([&]() -> std::uint32_t {
    return call.Ins().Kavro_ExportPairKey(header.wLastImported, KAVRO_KEYPAIR_PUBLIC,
                                          exported.data(), &exportedLength);
  });
  return result == KAVROT_OK &&
         kavrot::SameModulus(blob, len, exported.data(), exportedLength);
}

}  // namespace

uint32_t KavroT_GeneratePairKey(uint32_t slot, uint32_t* keyPairId, uint32_t bits,
                                unsigned char* data, uint32_t len) {
  return TokenCall([&]() -> std::uint32_t {
    if (keyPairId == nullptr) Fail(KAVROT_E_INVALID_ARGUMENT);
    return kavrot::X_StoreWork(slot, [&](CKeyCall& call, bool) -> std::uint32_t {
      CSlotDirectory directory(call);
      directory.Free(*keyPairId);
      for (;;) {
        const std::uint32_t id = kavrot::LowestFreeSlot(directory.choice, directory.slotCount);
        if (id == 0) return KAVROT_E_NO_ROOM;
        // A slot that holds a pair not of the store's making is taken: with data the generation
        // goes on to the next free slot, without it the call fails as the key would.
        bool foreign = false;
        if (!directory.Ready(&id, 1, &foreign)) {
          if (foreign && data == nullptr) return kSlotTaken;
          continue;
        }
        directory.Mark(&id, 1);
        bool made = false;
        const std::uint32_t result = TokenCall([&]() -> std::uint32_t {
          return call.Ins().Kavro_GeneratePairKey(id, bits, data, len, &made);
        });
        if (result == KAVROT_OK) {
          *keyPairId = id;
          directory.TakeBackOrphans(&id, 1);
          SelectApplication(call);
          return KAVROT_OK;
        }
        // A pair made for a call that fails stays marked: the store's own, taken back later.
        if (made) return result;
        if (result == kSlotTaken) {
          directory.Claim(id);
          if (data == nullptr) return result;
          continue;
        }
        if (MadeNothing(result)) directory.Unmark(&id, 1);
        return result;
      }
    });
  });
}

uint32_t KavroT_GeneratePairKeyEx(uint32_t slot, uint32_t count, _S_DEV_KEYPAIRINFO* items,
                                  uint32_t* id1, uint32_t* id2, uint32_t* id3) {
  return TokenCall([&]() -> std::uint32_t {
    std::uint32_t* const ids[3] = {id1, id2, id3};
    if (count < 1 || count > 3 || items == nullptr) Fail(KAVROT_E_INVALID_ARGUMENT);
    for (std::uint32_t i = 0; i < count; ++i)
      if (ids[i] == nullptr) Fail(KAVROT_E_INVALID_ARGUMENT);
    return kavrot::X_StoreWork(slot, [&](CKeyCall& call, bool) -> std::uint32_t {
      CSlotDirectory directory(call);
      for (std::uint32_t i = 0; i < count; ++i) directory.Free(*ids[i]);
      for (;;) {
        std::uint32_t chosen[3] = {};
        const std::uint32_t picked =
            kavrot::X_GMGetPairID(&directory.choice, directory.slotCount, count, &chosen[0],
                                  &chosen[1], &chosen[2]);
        if (picked != KAVROT_OK) return picked;
        std::uint32_t slots[3] = {};
        for (std::uint32_t i = 0; i < count; ++i) slots[i] = chosen[i] + 1;
        if (!directory.Ready(slots, count)) continue;
        for (std::uint32_t i = 0; i < count; ++i) Item(items, i)->dwKeyPairId = slots[i];
        directory.Mark(slots, count);
        unsigned int made = 0;
        const std::uint32_t result = TokenCall([&]() -> std::uint32_t {
          return call.Ins().Kavro_GeneratePairKeyEx(count, items, &made);
        });
        if (result == KAVROT_OK) {
          directory.TakeBackOrphans(slots, count);
          SelectApplication(call);
          for (std::uint32_t i = 0; i < count; ++i) *ids[i] = slots[i];
          return KAVROT_OK;
        }
        // The pairs made before the failure stay marked (the store's own, taken back later); the
        // item the key refused made nothing, nor did those after it.
        if (result == kSlotTaken && made < count) {
          directory.Claim(slots[made]);
          directory.Unmark(slots + made + 1, count - made - 1);
          continue;
        }
        if (MadeNothing(result) && made < count) directory.Unmark(slots + made, count - made);
        SelectApplication(call);
        return result;
      }
    });
  });
}

uint32_t KavroT_ImportPairKey(uint32_t slot, uint32_t* keyPairId, uint32_t flags,
                              unsigned char* blob, uint32_t len) {
  return TokenCall([&]() -> std::uint32_t {
    if (keyPairId == nullptr || blob == nullptr || len == 0) Fail(KAVROT_E_INVALID_ARGUMENT);
    return kavrot::X_StoreWork(slot, [&](CKeyCall& call, bool) -> std::uint32_t {
      CSlotDirectory directory(call);
      directory.Free(*keyPairId);
      const bool privateKey = (flags & KAVRO_KEYPAIR_PRIVATE) != 0;
      if (!privateKey && AlreadyImported(call, directory.stored, blob, len)) {
        *keyPairId = directory.stored.wLastImported;
        return KAVROT_OK;
      }
      // The key takes the larger prime first; the caller's blob stays as it was.
      kavrot::CSecretBuffer normalised(blob, len);
      Ossl_CriterionPrivateKey(normalised.data(), len);
      const std::uint32_t keyFlags = privateKey ? flags | KAVRO_KEYPAIR_PUBLIC : flags;
      for (;;) {
        const std::uint32_t id = kavrot::LowestFreeSlot(directory.choice, directory.slotCount);
        if (id == 0) return KAVROT_E_NO_ROOM;
        if (!directory.Ready(&id, 1)) continue;
        // The slot is remembered as the last imported one with its mark.
        const std::uint16_t lastImported = directory.stored.wLastImported;
        if (!(flags & KAVRO_KEYPAIR_PUBLIC))
          directory.stored.wLastImported = static_cast<std::uint16_t>(id);
        directory.Mark(&id, 1);
        try {
          call.Ins().Kavro_ImportPairKey(id, keyFlags, normalised.data(), len);
        } catch (...) {
          // Refused by the key (or not sent): no pair made. A connection lost meanwhile cannot
          // take the mark back, and the mark then names the store's own leftover.
          directory.stored.wLastImported = lastImported;
          directory.Unmark(&id, 1);
          throw;
        }
        *keyPairId = id;
        directory.TakeBackOrphans(&id, 1);
        return KAVROT_OK;
      }
    });
  });
}

uint32_t KavroT_ImportPairKeyForPXRT(uint32_t slot, uint32_t* keyPairId, uint32_t flags,
                                     unsigned char* data, uint32_t len, unsigned char* out,
                                     uint32_t* outLen) {
  return TokenCall([&]() -> std::uint32_t {
    if (keyPairId == nullptr || (data == nullptr && len != 0)) Fail(KAVROT_E_INVALID_ARGUMENT);
    CKeyCall call(slot);
    CSlotDirectory directory(call);
    // The start slot: the one given, else the lowest free one in the upper half of the slots.
    std::uint32_t start = *keyPairId;
    if (start == 0) {
      for (std::uint32_t id = directory.slotCount / 2 + 1; id <= directory.slotCount && id <= 16; ++id)
        if (!((kavrot::TakenSlots(directory.choice) >> (id - 1)) & 1)) {
          start = id;
          break;
        }
      if (start == 0) return KAVROT_E_NO_ROOM;
      *keyPairId = start;
    }
    _S_DEV_CONFIG& config = call.Config();
    unsigned char reply[kProbeBytes] = {};
    // The highest usable slot, then a probe of each slot from the start: the command layer knows
    // neither parameter and refuses them before any key command.
    const std::uint32_t highest = call.Ins().Kavro_DeviceParam(&config, kParamHighestSlot, reply);
    if (highest != KAVROT_OK) return highest;
    const std::uint32_t last = reply[0];
    for (std::uint32_t id = start; id <= last; ++id) {
      reply[0] = static_cast<unsigned char>(id);
      const std::uint32_t probed = call.Ins().Kavro_DeviceParam(&config, kParamProbeSlot, reply);
      if (probed != KAVROT_OK) return probed;
      if (reply[13] == 0x80 && reply[14] == 0xA0) {
        *keyPairId = id;
        return call.Ins().Kavro_ImportPairKeyForPXRT(id, flags, data, len, out, outLen);
      }
    }
    return KAVROT_E_NO_ROOM;
  });
}

uint32_t KavroT_ExportPairKey(uint32_t slot, uint32_t keyPairId, uint32_t flags,
                              unsigned char* out, uint32_t* len) {
  return TokenCall([&]() -> std::uint32_t {
    if (len == nullptr) Fail(KAVROT_E_INVALID_ARGUMENT);
    if (out == nullptr) {
      *len = (flags & KAVRO_KEYPAIR_PRIVATE) ? KAVRO_KEYPAIR_PRIVATE_BLOB_SIZE
                                             : KAVRO_KEYPAIR_PUBLIC_BLOB_SIZE;
      return KAVROT_OK;
    }
    CKeyCall call(slot);
    call.LoadConfig();
    return call.Ins().Kavro_ExportPairKey(keyPairId, flags, out, len);
  });
}
