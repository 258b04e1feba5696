// Slots, tokens, mechanisms and slot events.
#include <cstring>
#include <mutex>

#include "KeyOfSlot.h"
#include "ObjectList.h"
#include "P11Entry.h"
#include "P11Mechanisms.h"
#include "SessionTable.h"
#include "TokenLayer.h"

using P11::CFunctionTrace;
using P11::EntryCall;
using P11::Map;

namespace {

// Copies a text the token layer wrote (up to its first zero byte) and blank-pads the field.
template <std::size_t N>
void BlankPad(CK_UTF8CHAR (&field)[N]) noexcept {
  // The copy is one byte longer than the field, so a field the token layer filled to the end with
  // no zero byte still ends in one; for a 32-byte field, X_StrCopy then sees at most 32 characters
  // and pads the rest with spaces.
  char text[N + 1];
  std::memcpy(text, field, N);
  text[N] = '\0';
  P11::X_StrCopy(field, text, N);
}

// These fixed limits are what C_GetTokenInfo reports as the maximum session counts; they are not
// read from the key.
constexpr CK_ULONG kMaxSessions = 10;
constexpr CK_ULONG kMaxRwSessions = 5;

}  // namespace

extern "C" {

P11_EXPORT CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList,
                               CK_ULONG_PTR pulCount) {
  CFunctionTrace trace("C_GetSlotList");
  return EntryCall([&]() -> CK_RV {
    if (!P11::Initialized()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (pulCount == nullptr) return CKR_ARGUMENTS_BAD;
    // The raw token code is kept apart from its mapped CK_RV so that the final trace can show
    // both.
    const std::uint32_t raw = P11_TOKEN_GetSlotList(tokenPresent, pSlotList, pulCount);
    const CK_RV rv = Map(raw);
    if (rv != CKR_OK) {
      P11_TRACE("C_GetSlotList rv=%08x\n", static_cast<unsigned>(rv));
      return rv;
    }
    // Slot ids are traced only when the caller passed a list; a call that only asks for the count
    // has nothing to show.
    for (CK_ULONG i = 0; pSlotList != nullptr && i < *pulCount; ++i)
      P11_TRACE("C_GetSlotList SlotID=%ld\n", static_cast<long>(pSlotList[i]));
    P11_TRACE("C_GetSlotList rv:%08X ulRet:%ld Count=%ld\n", static_cast<unsigned>(rv),
              static_cast<long>(raw), static_cast<long>(*pulCount));
    return CKR_OK;
  });
}

P11_EXPORT CK_RV C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) {
  CFunctionTrace trace("C_GetSlotInfo");
  return EntryCall([&]() -> CK_RV {
    if (!P11::Initialized()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    P11_TRACE("C_GetSlotInfo SlotID=%d\n", static_cast<int>(slotID));
    // Zeroing first means any text field the token layer leaves short ends in a zero byte for
    // BlankPad, and the flags stay zero if the layer writes none.
    std::memset(pInfo, 0, sizeof(*pInfo));
    const CK_RV rv = Map(P11_TOKEN_GetSlotInfo(slotID, pInfo));
    P11_TRACE("C_GetSlotInfo rv=%08x\n", static_cast<unsigned>(rv));
    // Padding runs whatever the layer returned, so the fields are always blank-padded, even when
    // rv is not CKR_OK.
    BlankPad(pInfo->slotDescription);
    BlankPad(pInfo->manufacturerID);
    pInfo->hardwareVersion = {1, 0};
    pInfo->firmwareVersion = {1, 0};
    return CKR_OK;  // a key that does not answer shows in the flags
  });
}

P11_EXPORT CK_RV C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) {
  CFunctionTrace trace("C_GetTokenInfo");
  return EntryCall([&]() -> CK_RV {
    if (!P11::Initialized()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    P11_TRACE("C_GetTokenInfo SlotID=%d\n", static_cast<int>(slotID));
    CK_TOKEN_INFO32 block;
    _S_DEV_CONFIG record;
    std::memset(&block, 0, sizeof(block));
    std::memset(&record, 0, sizeof(record));
    // The record is zeroed and sized before the call so the layer sees the size it expects to
    // fill.
    record.dwSize = KAVRO_DEV_CONFIG_SIZE;
    const CK_RV rv = Map(P11_TOKEN_GetTokenInfo(slotID, &block, &record));
    P11_TRACE("C_GetTokenInfo rv=%08x\n", static_cast<unsigned>(rv));
    if (rv != CKR_OK) return rv;
    CK_TOKEN_INFO info;
    std::memset(&info, 0, sizeof(info));
    // The token block and CK_TOKEN_INFO are different types, so each field is copied on its own
    // rather than the block as a whole.
    std::memcpy(info.label, block.label, sizeof(info.label));
    std::memcpy(info.manufacturerID, block.manufacturerID, sizeof(info.manufacturerID));
    std::memcpy(info.model, block.model, sizeof(info.model));
    std::memcpy(info.serialNumber, block.serialNumber, sizeof(info.serialNumber));
    // The PIN-count flags come from the key's counters (the object API computes them).
    info.flags = block.flags;
    info.ulMaxSessionCount = kMaxSessions;
    info.ulMaxRwSessionCount = kMaxRwSessions;
    {
      // Sessions of a key that has left the slot are closed, not counted.
      std::lock_guard<std::recursive_mutex> lock(P11::LibraryMutex());
      // The sync and both counts run under one hold of the library lock, so the two counts
      // describe the same set of sessions.
      P11::SyncSlotKey(slotID);
      info.ulSessionCount = P11::HS_GetSessionCount(slotID);
      info.ulRwSessionCount = P11::HS_GetRwSessionCount(slotID);
    }
    info.ulMaxPinLen = block.ulMaxPinLen;
    info.ulMinPinLen = block.ulMinPinLen;
    info.ulTotalPublicMemory = block.ulTotalPublicMemory;
    info.ulFreePublicMemory = block.ulFreePublicMemory;
    info.ulTotalPrivateMemory = block.ulTotalPrivateMemory;
    info.ulFreePrivateMemory = block.ulFreePrivateMemory;
    info.hardwareVersion = {1, 0};
    info.firmwareVersion = {1, 0};
    std::memcpy(info.utcTime, block.utcTime, sizeof(info.utcTime));
    *pInfo = info;
    return CKR_OK;
  });
}

P11_EXPORT CK_RV C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList,
                                    CK_ULONG_PTR pulCount) {
  CFunctionTrace trace("C_GetMechanismList");
  return EntryCall([&]() -> CK_RV {
    P11_TRACE("C_GetMechanismList SlotID=%x\n", static_cast<unsigned>(slotID));
    if (!P11::Initialized()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (pulCount == nullptr) return CKR_ARGUMENTS_BAD;
    // Too little room: CKR_BUFFER_TOO_SMALL with the count, as the standard asks.
    if (pMechanismList != nullptr && *pulCount < Kavro::kMechanismCount) {
      *pulCount = Kavro::kMechanismCount;
      return CKR_BUFFER_TOO_SMALL;
    }
    // When pMechanismList is null, the token layer only reports the count through pulCount.
    const CK_RV rv = Map(P11_TOKEN_GetMechanismList(slotID, pMechanismList, pulCount));
    if (rv != CKR_OK) P11_TRACE("C_GetMechanismList rv=%08x\n", static_cast<unsigned>(rv));
    return rv;
  });
}

P11_EXPORT CK_RV C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type,
                                    CK_MECHANISM_INFO_PTR pInfo) {
  CFunctionTrace trace("C_GetMechanismInfo");
  return EntryCall([&]() -> CK_RV {
    if (!P11::Initialized()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    // The type is looked up in the library's own table first, so an unknown type returns
    // CKR_MECHANISM_INVALID without reaching the token layer.
    CK_RV rv = Kavro::FindMechanism(type) == nullptr
                   ? CKR_MECHANISM_INVALID
                   : Map(P11_TOKEN_GetMechanismInfo(slotID, type, pInfo));
    P11_TRACE("C_GetMechanismInfo rv=%08x\n", static_cast<unsigned>(rv));
    return rv;
  });
}

P11_EXPORT CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR) {
  CFunctionTrace trace("C_WaitForSlotEvent");
  return EntryCall([&]() -> CK_RV {
    P11_TRACE("C_WaitForSlotEvents flags:%lx\n", flags);
    if (pSlot == nullptr) return CKR_ARGUMENTS_BAD;
    // The wait runs without the library lock, so C_Finalize on another thread can end it.
    _KAVRO_EVENT_INFO event;
    std::memset(&event, 0, sizeof(event));
    const CK_RV rv = Map(P11_TOKEN_WaitEvent(flags, 0u, &event));
    // *pSlot is written only on success; the trace below prints 0 in its place otherwise.
    if (rv == CKR_OK) {
      *pSlot = event.SlotID;
      // The lock is taken only after the wait returns, and only while the event's effects are
      // applied to the library's sessions and objects.
      std::lock_guard<std::recursive_mutex> lock(P11::LibraryMutex());
      if (event.EventType == P11T_EVENT_OBJECTS_WRITTEN ||
          event.EventType == P11T_EVENT_CERT_DELETED) {
        P11_TRACE("C_WaitForSlotEvents CertUpdate slotID:%lx\n",
                  static_cast<unsigned long>(event.SlotID));
        // Objects written or a certificate deleted on the key close every session of that slot
        // rather than leaving them running over changed objects.
        P11::HS_CloseAllSessions(event.SlotID);
      } else if (event.EventType == P11T_EVENT_KEY_REMOVED) {
        OBJECT_EmptyObjectList(event.SlotID, 3);  // the pulled key's library-side objects
      }
    }
    P11_TRACE("C_WaitForSlotEvents rv:%08X slotID:%lx\n", static_cast<unsigned>(rv),
              rv == CKR_OK ? static_cast<unsigned long>(*pSlot) : 0ul);
    // The result goes through the function trace, which also records it, before it is returned.
    return trace.Record(rv);
  });
}

}  // extern "C"
