// Key pairs on the key: the slot of each generation and import (chosen among the slots the
// object directory says are free, held there for the caller's objects, with what is done when the
// key reports a slot as taken), the reuse of the last imported slot for the public half of a key
// pair, the customer import and public-key export.
#include <cstring>
#include <vector>

#include "KavroToken.h"
#include "KeyPairSlots.h"
#include "RsaKeyBlob.h"
#include "devcmd/KeyPairInfo.h"
#include "frame/Secret.h"
#include "frame/TokenFrame.h"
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

// The directory's fixed part (the key-pair slots and the last imported slot) of the call's key,
// with the device record loaded.
struct CSlotDirectory {
  explicit CSlotDirectory(CKeyCall& call) : call(call) {
    const _S_DEV_CONFIG& config = call.LoadConfig();
    slotCount = config.policy.bKeyPairSlots;
    std::memset(&header, 0, sizeof(header));
    kavrot::X_ReadTokenHeader(call.Ins(), 0, &header, &config);
    stored = header;
    onKey = kavrot::TakenSlots(header);
  }
  // A slot named by the caller (1-based, 0 none) counts as free for this call; the directory
  // keeps it as it is.
  void Free(std::uint32_t id) {
    header.wKeyPairMask &= static_cast<std::uint16_t>(~SlotBit(id));
    header.wPendingPairs &= static_cast<std::uint16_t>(~SlotBit(id));
  }
  void Take(std::uint32_t id) {
    header.wKeyPairMask |= SlotBit(id);
    stored.wKeyPairMask |= SlotBit(id);
  }
  // Writes the directory's fixed part as it was read, with this call's changes.
  void Write() { kavrot::X_WriteTokenHeader(call.Ins(), 0, &stored); }
  // Holds the slots of the pairs just made for the caller, whose objects are to claim them, and
  // writes the directory. A write that fails deletes the pairs again (best effort: nothing is to
  // stay that the directory does not hold) and is the call's failure.
  void HoldMade(const std::uint32_t* ids, std::uint32_t count) {
    std::uint16_t made = 0;
    for (std::uint32_t i = 0; i < count; ++i) made = static_cast<std::uint16_t>(made | SlotBit(ids[i]));
    kavrot::HoldSlots(stored, made, kavrot::CallArrival(call.Ins(), call.Slot()));
    try {
      Write();
    } catch (...) {
      for (std::uint32_t i = 0; i < count; ++i)
        kavrot::DeleteKeyPairOnKey(call.Ins(), call.Config(), ids[i]);
      throw;
    }
  }
  // The key says these slots hold key pairs (6401). Where the directory had them free (no object
  // claims them, no work under way holds them) the pairs are left behind by work cut short, or
  // made by this call before the key refused: they are deleted, and true says the slots are
  // empty again. Slots the directory had taken, or named by the caller, are never touched.
  bool TakeBackLeftovers(const std::uint32_t* ids, std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i)
      if (SlotBit(ids[i]) == 0 || (onKey & SlotBit(ids[i])) != 0) return false;
    for (std::uint32_t i = 0; i < count; ++i)
      if (!kavrot::DeleteKeyPairOnKey(call.Ins(), call.Config(), ids[i])) return false;
    return true;
  }

  CKeyCall& call;
  std::uint32_t slotCount = 0;
  _STOKEN_OBJECTS_HEADER header;  // the slot choice's copy
  _STOKEN_OBJECTS_HEADER stored;  // what the call writes back
  std::uint16_t onKey = 0;        // the slots the directory on the key says are taken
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
    CKeyCall call(slot);
    CSlotDirectory directory(call);
    directory.Free(*keyPairId);
    for (;;) {
      const std::uint32_t id = kavrot::LowestFreeSlot(directory.header, directory.slotCount);
      if (id == 0) return KAVROT_E_NO_ROOM;
      const auto generate = [&] {
        return TokenCall([&]() -> std::uint32_t {
          return call.Ins().Kavro_GeneratePairKey(id, bits, data, len);
        });
      };
      std::uint32_t result = generate();
      if (result == kSlotTaken && directory.TakeBackLeftovers(&id, 1)) result = generate();
      if (result == KAVROT_OK) {
        directory.HoldMade(&id, 1);
        *keyPairId = id;
        SelectApplication(call);
        return KAVROT_OK;
      }
      if (result != kSlotTaken) return result;
      directory.Take(id);
      directory.Write();
      if (data == nullptr) return result;
    }
  });
}

uint32_t KavroT_GeneratePairKeyEx(uint32_t slot, uint32_t count, _S_DEV_KEYPAIRINFO* items,
                                  uint32_t* id1, uint32_t* id2, uint32_t* id3) {
  return TokenCall([&]() -> std::uint32_t {
    std::uint32_t* const ids[3] = {id1, id2, id3};
    if (count < 1 || count > 3 || items == nullptr) Fail(KAVROT_E_INVALID_ARGUMENT);
    for (std::uint32_t i = 0; i < count; ++i)
      if (ids[i] == nullptr) Fail(KAVROT_E_INVALID_ARGUMENT);
    CKeyCall call(slot);
    CSlotDirectory directory(call);
    for (std::uint32_t i = 0; i < count; ++i) directory.Free(*ids[i]);
    for (;;) {
      std::uint32_t chosen[3] = {};
      const std::uint32_t picked = kavrot::X_GMGetPairID(&directory.header, directory.slotCount,
                                                          count, &chosen[0], &chosen[1], &chosen[2]);
      if (picked != KAVROT_OK) return picked;
      std::uint32_t slots[3] = {};
      for (std::uint32_t i = 0; i < count; ++i) {
        slots[i] = chosen[i] + 1;
        Item(items, i)->dwKeyPairId = slots[i];
      }
      const auto generate = [&] {
        return TokenCall(
            [&]() -> std::uint32_t { return call.Ins().Kavro_GeneratePairKeyEx(count, items); });
      };
      std::uint32_t result = generate();
      if (result == kSlotTaken && directory.TakeBackLeftovers(slots, count)) result = generate();
      if (result == kSlotTaken) {
        for (std::uint32_t i = 0; i < count; ++i) directory.Take(slots[i]);
        directory.Write();
        continue;
      }
      if (result == KAVROT_OK) directory.HoldMade(slots, count);
      SelectApplication(call);
      if (result != KAVROT_OK) return result;
      for (std::uint32_t i = 0; i < count; ++i) *ids[i] = slots[i];
      return KAVROT_OK;
    }
  });
}

uint32_t KavroT_ImportPairKey(uint32_t slot, uint32_t* keyPairId, uint32_t flags,
                              unsigned char* blob, uint32_t len) {
  return TokenCall([&]() -> std::uint32_t {
    if (keyPairId == nullptr || blob == nullptr || len == 0) Fail(KAVROT_E_INVALID_ARGUMENT);
    CKeyCall call(slot);
    CSlotDirectory directory(call);
    directory.Free(*keyPairId);
    const bool privateKey = (flags & KAVRO_KEYPAIR_PRIVATE) != 0;
    if (!privateKey && AlreadyImported(call, directory.header, blob, len)) {
      *keyPairId = directory.header.wLastImported;
      return KAVROT_OK;
    }
    const std::uint32_t id = kavrot::LowestFreeSlot(directory.header, directory.slotCount);
    if (id == 0) return KAVROT_E_NO_ROOM;
    // The key takes the larger prime first; the caller's blob stays as it was.
    kavrot::CSecretBuffer normalised(blob, len);
    Ossl_CriterionPrivateKey(normalised.data(), len);
    const std::uint32_t keyFlags = privateKey ? flags | KAVRO_KEYPAIR_PUBLIC : flags;
    const std::uint32_t result =
        call.Ins().Kavro_ImportPairKey(id, keyFlags, normalised.data(), len);
    if (result != KAVROT_OK) return result;
    if (!(flags & KAVRO_KEYPAIR_PUBLIC)) directory.stored.wLastImported = static_cast<std::uint16_t>(id);
    directory.HoldMade(&id, 1);
    *keyPairId = id;
    return KAVROT_OK;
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
        if (!((kavrot::TakenSlots(directory.header) >> (id - 1)) & 1)) {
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
