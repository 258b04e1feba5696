#include "KeyOfCall.h"

#include <pthread.h>

#include <cstddef>
#include <map>
#include <mutex>
#include <new>
#include <type_traits>

#include "KavroToken.h"
#include "P11Token.h"
#include "PinpadProtocol.h"
#include "unix/krwunix.sync.h"

namespace BankApi {

namespace {

// The lost connection: the key the PIN is for is not the one in the slot.
constexpr std::uint32_t kKeyGone = 0x8010002Eu;

// The calling thread's CBoundKey bindings, innermost last: slot and the arrival the thread's work
// is bound to while it lasts. Plain data with a fixed room (one entry per CBoundKey alive on the
// thread's stack): a thread_local with a destructor is registered with the C library at the
// thread's first use, under the dynamic loader's lock, which must never be waited for under a
// lock (a library constructor running under it may be waiting for that lock).
struct Bound {
  std::uint32_t slot;
  std::uint64_t arrival;
};
constexpr std::size_t kMaxBound = 64;
thread_local Bound t_bound[kMaxBound];
thread_local std::size_t t_depth;

// The open dialogs' keys: slot and arrival, one entry per dialog.
std::mutex g_dialogsMutex;
std::multimap<std::uint32_t, std::uint64_t> g_dialogs;

// Across a fork: the forking thread takes the dialogs' lock (held for a few steps, never around
// another lock), so that the table is whole; the parent releases it; the child, whose one thread
// is not the owner the lock remembers and which shows none of its parent's dialogs, starts with a
// fresh lock and no dialog.
void PrepareFork() noexcept { g_dialogsMutex.lock(); }
void ParentAfterFork() noexcept { g_dialogsMutex.unlock(); }
void ChildAfterFork() noexcept {
  KRW::FreshMutex(g_dialogsMutex.native_handle(), PTHREAD_MUTEX_DEFAULT);
  g_dialogs.clear();
}
// Registered as the library loads, never at a first use.
[[maybe_unused]] const int g_forkHandlers =
    pthread_atfork(PrepareFork, ParentAfterFork, ChildAfterFork);

std::uint64_t Bind(std::uint32_t slot, std::uint64_t arrival) {
  KAVROT_KEY_ARRIVAL key = {arrival, 0, 0};
  if (KavroT_ManTokenParam(slot, KAVROT_PARAM_BIND_ARRIVAL, &key) != KAVROT_OK) return ~0ull;
  return key.arrival;
}

// The key of the slot's open dialogs; 0 when there is none, or they differ.
std::uint64_t DialogArrival(std::uint32_t slot) {
  std::lock_guard<std::mutex> lock(g_dialogsMutex);
  const auto range = g_dialogs.equal_range(slot);
  if (range.first == range.second) return 0;
  const std::uint64_t arrival = range.first->second;
  for (auto it = range.first; it != range.second; ++it)
    if (it->second != arrival) return 0;
  return arrival;
}

}  // namespace

bool AskKeyArrival(std::uint32_t slot, std::uint64_t* arrival) {
  KAVROT_KEY_ARRIVAL key = {};
  if (KavroT_ManTokenParam(slot, KAVROT_PARAM_KEY_ARRIVAL, &key) != KAVROT_OK) return false;
  *arrival = key.arrival;
  return true;
}

std::uint64_t KeyArrivalNow(std::uint32_t slot) {
  std::uint64_t arrival = 0;
  return AskKeyArrival(slot, &arrival) ? arrival : 0;
}

CBoundKey::CBoundKey(std::uint32_t slot, std::uint64_t arrival) : m_slot(slot) {
  if (arrival == 0) return;
  // Deeper than the room: as when no room could be had, before anything is bound.
  if (t_depth == kMaxBound) throw std::bad_alloc();
  const std::uint64_t previous = Bind(slot, arrival);
  if (previous == ~0ull) return;
  m_bound = true;
  m_previous = previous;
  // An outer binding to another key holds (the token library keeps it).
  t_bound[t_depth++] = Bound{slot, previous != 0 ? previous : arrival};
}

CBoundKey::~CBoundKey() {
  if (!m_bound) return;
  Bind(m_slot, m_previous);
  // The innermost binding of the slot goes; the ones inside it (if any) move down.
  for (std::size_t i = t_depth; i-- > 0;) {
    if (t_bound[i].slot != m_slot) continue;
    for (std::size_t j = i + 1; j < t_depth; ++j) t_bound[j - 1] = t_bound[j];
    --t_depth;
    break;
  }
}

std::uint64_t CBoundKey::Of(std::uint32_t slot) {
  // The outermost binding of the slot: an inner one to another key does not hold.
  for (std::size_t i = 0; i < t_depth; ++i)
    if (t_bound[i].slot == slot) return t_bound[i].arrival;
  return 0;
}

CDialogKey::CDialogKey(std::uint32_t slot)
    : m_slot(slot),
      m_arrival(CBoundKey::Of(slot) != 0 ? CBoundKey::Of(slot) : KeyArrivalNow(slot)),
      m_bound(slot, m_arrival) {
  std::lock_guard<std::mutex> lock(g_dialogsMutex);
  g_dialogs.emplace(m_slot, m_arrival);
}

CDialogKey::~CDialogKey() {
  std::lock_guard<std::mutex> lock(g_dialogsMutex);
  const auto range = g_dialogs.equal_range(m_slot);
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second == m_arrival) {
      g_dialogs.erase(it);
      break;
    }
  }
}

std::uint32_t DialogKeyLogin(std::uint32_t slot, std::uint32_t userType, unsigned char* pin,
                             std::uint32_t pinLength) {
  const std::uint64_t arrival = DialogArrival(slot);
  if (arrival == 0) return kKeyGone;
  const CBoundKey bound(slot, arrival);
  if (!bound.Holds()) return kKeyGone;
  return P11_TOKEN_Login(slot, userType, pin, pinLength);
}

std::uint32_t DialogKeySetPin(std::uint32_t slot, std::uint32_t userType, unsigned char* oldPin,
                              std::uint32_t oldLength, unsigned char* newPin,
                              std::uint32_t newLength) {
  const std::uint64_t arrival = DialogArrival(slot);
  if (arrival == 0) return kKeyGone;
  const CBoundKey bound(slot, arrival);
  if (!bound.Holds()) return kKeyGone;
  return P11_TOKEN_SetPIN(slot, userType, oldPin, oldLength, newPin, newLength);
}

static_assert(std::is_same<decltype(&DialogKeyLogin), PinpadVerifyPinCallback>::value,
              "the verify callback's shape");
static_assert(std::is_same<decltype(&DialogKeySetPin), PinpadChangePinCallback>::value,
              "the set-PIN callback's shape");

}  // namespace BankApi
