// Which arrival of a key (KavroProtocol.h) the calling thread's work on a slot is for.
//
// A binding holds the calling thread's key connections of a slot to one arrival of its key: every
// connection the thread opens to the slot's socket while the binding lasts first asks the daemon
// which arrival the socket serves, and one of another arrival fails as a lost connection
// (0x8010002E) before any command reaches the key. A call that works with what it knows of one
// key (its objects, its key pairs, its login) thus never acts on another key plugged into the
// same slot meanwhile. Without a binding a connection reaches whichever key is in the slot.
//
// Bindings nest: work bound to one arrival (a bank export, a PKCS#11 session's call) stays bound
// to it while an inner call names another arrival of the slot, which can only be a key plugged in
// since: that inner call's connections then fail as the lost connection, as the outer work's do.
//
// Handle generations: the handles of a key's objects carry the generation of its arrival, so that
// a handle of an earlier key in the slot never names an object of the key there now: 0 for the
// first arrival the process meets in a slot, one more for each later one.
#ifndef KAVRO_KEY_ARRIVAL_H
#define KAVRO_KEY_ARRIVAL_H

#include <cstdint>

class CKavroSocketIns;

namespace devcmd {

// The calling thread's binding of a slot (its low 16 bits); 0 when none.
std::uint64_t BoundArrival(unsigned int slot) noexcept;
// Binds the calling thread's work on the slot to an arrival (0: ends the binding); the binding it
// replaces. A thread bound to another arrival stays bound to that one (see above), which is then
// what comes back.
std::uint64_t BindArrival(unsigned int slot, std::uint64_t arrival);

// A binding for the time of a scope; the one it replaced comes back when it goes. Arrival 0
// binds nothing and changes nothing.
class CArrivalBinding {
 public:
  CArrivalBinding(unsigned int slot, std::uint64_t arrival);
  ~CArrivalBinding();
  CArrivalBinding(const CArrivalBinding&) = delete;
  CArrivalBinding& operator=(const CArrivalBinding&) = delete;

 private:
  unsigned int m_slot;
  bool m_bound;
  std::uint64_t m_previous;
};

// Checks a connection just made to the key socket of a slot against the calling thread's
// binding: throws 0x8010002E when it serves another arrival, or when the daemon does not say;
// 0xE0110063 when the daemon ended the connection instead (the key is still there).
void CheckBoundArrival(CKavroSocketIns& ins, unsigned int slot);

// The handle generation of an arrival of the key in a slot (see above).
std::uint32_t ArrivalGeneration(unsigned int slot, std::uint64_t arrival);

// The lock of the generations across a fork (KavroTokenStore.h): taken by the forking thread,
// released in the parent, made afresh in the child.
void PrepareGenerationsForFork() noexcept;
void ReleaseGenerationsAfterFork() noexcept;
void FreshGenerationsInChild() noexcept;

}  // namespace devcmd

#endif
