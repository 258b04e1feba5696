// Token parameters: the ones the token API answers itself, and the key's device parameters.
#include <cstring>
#include <mutex>
#include <vector>

#include "KavroToken.h"
#include "KavroTokenStore.h"
#include "devcmd/DeviceParam.h"
#include "devcmd/KeyArrival.h"
#include "frame/ProcessState.h"
#include "frame/TokenFrame.h"
#include "keypair/KeyPairSlots.h"
#include "pin/PinCache.h"
#include "store/ObjectDirectory.h"

using kavrot::CKeyCall;
using kavrot::Fail;
using kavrot::TokenCall;

namespace {

// Attempts of a take-back, each over a new connection from fresh reads.
constexpr int kTakeBackAttempts = 4;

// A take-back's step refused, which a new attempt from fresh reads may get through: the daemon
// refused it (others wrote the key's files meanwhile, or were served in the middle of it), the key
// refused it (its status word), or an object read could not be known.
bool Refused(std::uint32_t result) {
  return result == KAVROT_E_KEY_SERVED_OTHERS || result == KAVROT_E_DATA ||
         (result & 0xFFFF0000u) == KAVROT_E_STATUS_BASE;
}

// Token parameter KAVROT_PARAM_TAKE_BACK_PAIRS.
std::uint32_t TakeBackCallPairs(std::uint32_t slot, void* data) {
  if (data == nullptr) Fail(KAVROT_E_INVALID_ARGUMENT);
  const KAVROT_TAKE_BACK& record = *static_cast<const KAVROT_TAKE_BACK*>(data);
  if (record.count == 0 || record.count > 16 || record.pairs == nullptr)
    Fail(KAVROT_E_INVALID_ARGUMENT);
  std::vector<kavrot::CallPair> pairs;
  for (std::uint32_t i = 0; i < record.count; ++i) {
    const KAVROT_CALL_PAIR& given = record.pairs[i];
    if (given.keyPairId < 1 || given.keyPairId > 16 ||
        (given.containerLength != 0 && given.container == nullptr) ||
        given.containerLength > kavrot::kMaxObjectLength)
      Fail(KAVROT_E_INVALID_ARGUMENT);
    kavrot::CallPair pair;
    pair.keyPair = given.keyPairId;
    pair.container.assign(given.container, given.container + given.containerLength);
    pairs.push_back(std::move(pair));
  }
  // Under the key's store lock, as every write of the process.
  const std::lock_guard<std::recursive_mutex> store(kavrot::StoreMutex(slot));
  std::uint32_t result = KAVROT_OK;
  for (int attempt = 0; attempt < kTakeBackAttempts; ++attempt) {
    result = TokenCall([&]() -> std::uint32_t {
      CKeyCall call(slot);
      call.LoadConfig();
      kavrot::TakeBackPairs(call, pairs);
      return KAVROT_OK;
    });
    // Done; or the key gone, the user's cancel on the key's button: nothing more to try.
    if (!Refused(result)) break;
  }
  return result;
}

}  // namespace

uint32_t KavroT_ManTokenParam(uint32_t slot, uint32_t paramId, void* data) {
  return TokenCall([&]() -> std::uint32_t {
    if (paramId == KAVROT_PARAM_NOP) return KAVROT_OK;
    // The store lock and the handle generations: the process's own records, no connection.
    if (paramId == KAVROT_PARAM_LOCK_STORE) {
      kavrot::StoreMutex(slot).lock();
      return KAVROT_OK;
    }
    if (paramId == KAVROT_PARAM_UNLOCK_STORE) {
      kavrot::StoreMutex(slot).unlock();
      return KAVROT_OK;
    }
    if (paramId == KAVROT_PARAM_ENTRY_GENERATION) {
      if (data == nullptr) Fail(KAVROT_E_INVALID_ARGUMENT);
      KAVROT_ENTRY_GENERATION* entry = static_cast<KAVROT_ENTRY_GENERATION*>(data);
      if (entry->entry < 1 || entry->entry > KAVROT_OBJECT_ENTRIES) Fail(KAVROT_E_INVALID_ARGUMENT);
      entry->generation = kavrot::EntryHandleGeneration(
          slot, devcmd::ArrivalGeneration(slot, entry->arrival), entry->entry);
      return KAVROT_OK;
    }
    if (paramId == KAVROT_PARAM_ENTRY_REVISION) {
      if (data == nullptr) Fail(KAVROT_E_INVALID_ARGUMENT);
      KAVROT_ENTRY_REVISION* entry = static_cast<KAVROT_ENTRY_REVISION*>(data);
      if (entry->entry < 1 || entry->entry > KAVROT_OBJECT_ENTRIES) Fail(KAVROT_E_INVALID_ARGUMENT);
      entry->revision = kavrot::EntryRevision(slot, entry->entry);
      return KAVROT_OK;
    }
    if (paramId == KAVROT_PARAM_CHECK_ENTRY) {
      if (data == nullptr) Fail(KAVROT_E_INVALID_ARGUMENT);
      const KAVROT_ENTRY_GENERATION* entry = static_cast<const KAVROT_ENTRY_GENERATION*>(data);
      if (entry->entry < 1 || entry->entry > KAVROT_OBJECT_ENTRIES) Fail(KAVROT_E_INVALID_ARGUMENT);
      // A handle of another arrival of the key than the one given names nothing of it.
      if (((devcmd::ArrivalGeneration(slot, entry->arrival) ^ entry->generation) & 0xFFFF) != 0)
        return KAVROT_E_DATA;
      return kavrot::X_CheckObject(slot | KAVROT_SLOT_SKIP_PIN_CHECK, entry->entry,
                                   entry->generation);
    }
    if (paramId == KAVROT_PARAM_LOAD_TYPE && data == nullptr) Fail(KAVROT_E_INVALID_ARGUMENT);
    // Which key the slot holds: the daemon's answer, no key connection.
    if (paramId == KAVROT_PARAM_KEY_ARRIVAL || paramId == KAVROT_PARAM_BIND_ARRIVAL) {
      if (data == nullptr) Fail(KAVROT_E_INVALID_ARGUMENT);
      KAVROT_KEY_ARRIVAL* key = static_cast<KAVROT_KEY_ARRIVAL*>(data);
      if (paramId == KAVROT_PARAM_BIND_ARRIVAL) {
        key->arrival = devcmd::BindArrival(slot, key->arrival);
        return KAVROT_OK;
      }
      key->arrival = kavrot::KeyArrival(slot);
      key->generation = devcmd::ArrivalGeneration(slot, key->arrival);
      key->reserved = 0;
      return KAVROT_OK;
    }
    // The store's writes: the daemon's answer on the control socket, no key connection.
    if (paramId == KAVROT_PARAM_STORE_WRITES) {
      if (data == nullptr) Fail(KAVROT_E_INVALID_ARGUMENT);
      KAVROT_STORE_WRITES* store = static_cast<KAVROT_STORE_WRITES*>(data);
      std::memset(store, 0, sizeof(*store));
      if (kavrot::SlotId(slot) == 0) return KAVROT_OK;
      std::uint64_t writes[KAVRO_STORE_FILES] = {};
      kavrot::CControlCall control;
      control.Ins().Kavro_GetStoreWrites(kavrot::SlotId(slot), &store->arrival, writes);
      store->directory = writes[0];
      store->privateArea = writes[1];
      store->publicArea = writes[2];
      return KAVROT_OK;
    }
    // The finishing write of pairs made, from the directory as the key holds it, begun again
    // should another's write come between its read and it.
    if (paramId == KAVROT_PARAM_FINISH_KEY_PAIRS) {
      std::uint32_t slots = 0;
      if (data == nullptr) Fail(KAVROT_E_INVALID_ARGUMENT);
      std::memcpy(&slots, data, sizeof(slots));
      if (slots == 0 || slots > 0xFFFF) Fail(KAVROT_E_INVALID_ARGUMENT);
      return kavrot::X_StoreWork(slot, [&](CKeyCall& call, bool) -> std::uint32_t {
        call.LoadConfig();
        return kavrot::FinishKeyPairs(call, static_cast<std::uint16_t>(slots));
      });
    }
    if (paramId == KAVROT_PARAM_TAKE_BACK_PAIRS) return TakeBackCallPairs(slot, data);
    CKeyCall call(slot);
    switch (paramId) {
      case KAVROT_PARAM_LOAD_TYPE: {
        std::uint32_t loadType = 0;
        const std::uint32_t result = kavrot::X_GETLoadType(call.Ins(), paramId, &loadType);
        if (result == KAVROT_OK) std::memcpy(data, &loadType, sizeof(loadType));
        return result;
      }
      case KAVROT_PARAM_SIGN_PIN_VALID:
        return kavrot::X_IsValidPinSign(call.Ins());
      case KAVROT_PARAM_PIN_HELD: {
        bool held = false;
        const std::uint32_t asked = kavrot::X_HoldsCachedPin(call.Ins(), &held);
        if (asked != KAVROT_OK) return asked;
        return held ? KAVROT_OK : KAVROT_E_GENERAL;
      }
      case KAVROT_PARAM_SIGN_PIN_FORGET:
        kavrot::X_CleanValidPinSign(call.Ins());
        return KAVROT_OK;
      case KAVROT_PARAM_SIGN_PIN_MARK:
        kavrot::X_UpdateValidPinSign(call.Ins());
        return KAVROT_OK;
      case KAVRO_PARAM_DELETE_KEYS:
        return kavrot::DeleteKeyPairs(call.Ins(), call.LoadConfig(), data);
      default:
        return call.Ins().Kavro_DeviceParam(&call.LoadConfig(), paramId, data);
    }
  });
}
