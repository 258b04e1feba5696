// What every token API function shares: the frame that turns failures into result codes, the
// slot argument, and the connection of one call to a key.
#ifndef KAVRO_TOKEN_FRAME_H
#define KAVRO_TOKEN_FRAME_H

#include <cstdint>
#include <cstring>

#include "KavroToken.h"
#include "ProcessState.h"
#include "devcmd/KavroSocketIns.h"
#include "devcmd/SlotAutoConnectAndLock.h"
#include "krwcategories.h"
#include "krwerror.h"
#include "krwtrace.h"

namespace kavrot {

// The frame of one export: runs body, which returns the call's result code; a KRW::CKrwException
// (Kavro::CQVTException included) ends the call with its code, anything else with
// KAVROT_E_GENERAL. A thrown 0 is no success: it also becomes KAVROT_E_GENERAL.
template <typename F>
std::uint32_t TokenCall(F&& body) noexcept {
  try {
    return body();
  } catch (const KRW::CKrwException& e) {
    return e.GetUCode() != 0 ? e.GetUCode() : KAVROT_E_GENERAL;
  } catch (...) {
    return KAVROT_E_GENERAL;
  }
}

// The frame of an export that traces itself: "<Function name Entry>" at level 5 and the leave
// line with the result.
template <typename F>
std::uint32_t TracedTokenCall(const char* name, F&& body) noexcept {
  return TokenCall([&]() -> std::uint32_t {
    KRW::CTrace trace(nullptr, 0, &g_TokenTrace);
    trace.Entry(KRW::KRW_TRACE_LEVEL_INFO, name);
    const std::uint32_t result = TokenCall(body);
    trace.SetErrorNo(result);
    return result;
  });
}

// Fails the call with code.
[[noreturn]] inline void Fail(std::uint32_t code) { KRW::KrwThrow(code); }

// The key's slot id in a slot argument.
inline std::uint32_t SlotId(std::uint32_t slotArgument) noexcept {
  return slotArgument & KAVROT_SLOT_ID_MASK;
}

// The connection of one call to the daemon's control socket.
class CControlCall {
 public:
  CControlCall() : m_guard(m_ins, 0) {}
  CKavroSocketIns& Ins() noexcept { return m_ins; }

 private:
  CKavroSocketIns m_ins;
  CSlotAutoConnectAndLock m_guard;
};

// The connection of one call to the key of a slot argument, open for the whole call, and the
// call's device record. Slot id 0 names the control socket, where no key listens: such a call
// fails as for a key that is not plugged in. A command the key refuses for want of the user PIN
// (69 82) is sent once more after the cached PIN, when this process holds it, was verified again
// over the call's connection: another process of the user may have logged out, or given a wrong
// PIN, since this process's own check.
class CKeyCall {
 public:
  explicit CKeyCall(std::uint32_t slotArgument)
      : m_slot(CheckedSlot(slotArgument)), m_guard(m_ins, m_slot) {
    std::memset(&m_config, 0, sizeof(m_config));
    m_ins.SetPinRecheck(&CKeyCall::RecheckUserPin, this);
  }
  CKeyCall(const CKeyCall&) = delete;
  CKeyCall& operator=(const CKeyCall&) = delete;

  CKavroSocketIns& Ins() noexcept { return m_ins; }
  std::uint32_t Slot() const noexcept { return m_slot; }
  // Loads the device record from the key (every load reads it afresh).
  _S_DEV_CONFIG& LoadConfig() {
    std::memset(&m_config, 0, sizeof(m_config));
    m_config.dwSize = KAVRO_DEV_CONFIG_SIZE;
    m_configLoaded = false;
    m_ins.Kavro_LoadConfig(&m_config);
    m_configLoaded = true;
    return m_config;
  }
  _S_DEV_CONFIG& Config() noexcept { return m_config; }

 private:
  static std::uint32_t CheckedSlot(std::uint32_t slotArgument) {
    const std::uint32_t slot = SlotId(slotArgument);
    if (slot == 0) Fail(KAVROT_E_NO_CONNECTION);
    return slot;
  }

  // The ins's re-check of the user PIN (context: the call): the cached PIN verified again, with
  // the call's device record (loaded for it when the call has none). 0 when it was; a failure
  // when this process holds no cached PIN or the check failed.
  static std::uint32_t RecheckUserPin(CKavroSocketIns& ins, void* context);

  const std::uint32_t m_slot;
  CKavroSocketIns m_ins;
  CSlotAutoConnectAndLock m_guard;
  _S_DEV_CONFIG m_config;
  bool m_configLoaded = false;
};

// The arrival number of the key in the slot of a slot argument now (0: none; slot id 0 names no
// key): no key connection, and no exchange with the daemon while the key's socket file is the one
// it was at the daemon's last answer for the slot (ProcessState.h); else asked on the control
// socket.
inline std::uint64_t KeyArrival(std::uint32_t slotArgument) {
  const std::uint32_t slot = SlotId(slotArgument);
  if (slot == 0) return 0;
  KeySocketFile before;
  const bool present = KeySocketFileOf(slot, &before);
  if (present) {
    if (const std::uint64_t known = RememberedArrival(slot, before)) return known;
  }
  std::uint64_t arrival = 0;
  {
    CControlCall call;
    call.Ins().Kavro_GetKeyArrival(slot, &arrival);
  }
  // Remembered only when the file stayed the same around the answer.
  KeySocketFile after;
  if (present && arrival != 0 && KeySocketFileOf(slot, &after) && after == before)
    RememberArrival(slot, before, arrival);
  return arrival;
}

}  // namespace kavrot

#endif
