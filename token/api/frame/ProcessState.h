// The token API's per-process state, shared by every thread and caller in the process: the event
// wait in progress (which KavroT_ContextFinal cancels) and the two PIN maps (the daemon's
// PIN-cache index this process holds per slot, and the slot's signing mark). Each operation is
// atomic; no lock is held across an exchange with the daemon.
#ifndef KAVRO_TOKEN_PROCESS_STATE_H
#define KAVRO_TOKEN_PROCESS_STATE_H

#include <cstdint>

class CKavroSocketIns;

namespace kavrot {

// Remembers a connection as the process's event wait for as long as the object lives (a later
// wait replaces it). Forgetting it and a cancel exclude each other, so a cancel never reaches a
// connection whose wait has ended.
class CEventWaitRegistration {
 public:
  explicit CEventWaitRegistration(CKavroSocketIns& ins);
  ~CEventWaitRegistration() { End(); }
  CEventWaitRegistration(const CEventWaitRegistration&) = delete;
  CEventWaitRegistration& operator=(const CEventWaitRegistration&) = delete;

  // Forgets the connection (when it is still the remembered one); true when it was cancelled
  // while remembered.
  bool End();

 private:
  CKavroSocketIns& m_ins;
  bool m_ended = false;
  bool m_cancelled = false;
};

// Cancels the remembered event wait, if any.
void CancelEventWait();

// slotPasswdInfoCacheMap: the daemon's PIN-cache index this process last stored or took over for
// a slot; 0 when none.
std::uint64_t RememberedPinIndex(std::uint32_t slot);
void RememberPinIndex(std::uint32_t slot, std::uint64_t index);
void ForgetPinIndex(std::uint32_t slot);

// slotPasswdForSignLastTimeMap: time() of the slot's signing mark; 0 when never set.
std::uint32_t SignMark(std::uint32_t slot);
void SetSignMark(std::uint32_t slot, std::uint32_t when);
void ForgetSignMark(std::uint32_t slot);

}  // namespace kavrot

#endif
