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

// The key arrivals the daemon last named per slot, each with the identity of the key's socket file
// when it answered. The daemon makes a new socket file at every arrival in a slot and removes it
// before it forgets the key, so while the file is the same one (device, inode, change time) the
// slot holds the same arrival, and the daemon need not be asked again. The slot's socket file now;
// false when there is none.
struct KeySocketFile {
  std::uint64_t device = 0, inode = 0, changed = 0;
  bool operator==(const KeySocketFile& o) const noexcept {
    return device == o.device && inode == o.inode && changed == o.changed;
  }
};
bool KeySocketFileOf(std::uint32_t slot, KeySocketFile* file);
// The arrival remembered for the slot with that socket file; 0 when none is.
std::uint64_t RememberedArrival(std::uint32_t slot, const KeySocketFile& file);
void RememberArrival(std::uint32_t slot, const KeySocketFile& file, std::uint64_t arrival);

// This state across a fork (KavroTokenStore.h): the forking thread takes its locks, so that what
// they guard is whole in the child; the parent releases them; the child makes them afresh and has
// no event wait of its own (the one remembered is a thread's of the parent).
void PrepareProcessStateForFork() noexcept;
void ReleaseProcessStateAfterFork() noexcept;
void FreshProcessStateInChild() noexcept;

}  // namespace kavrot

#endif
