#include "KeyOfCall.h"

#include <map>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "KavroToken.h"
#include "P11Token.h"
#include "PinpadProtocol.h"

namespace BankApi {

namespace {

// The lost connection: the key the PIN is for is not the one in the slot.
constexpr std::uint32_t kKeyGone = 0x8010002Eu;

// The calling thread's CBoundKey bindings, innermost last: slot and the arrival the thread's work
// is bound to while it lasts.
thread_local std::vector<std::pair<std::uint32_t, std::uint64_t>> t_bound;

// The open dialogs' keys: slot and arrival, one entry per dialog.
std::mutex g_dialogsMutex;
std::multimap<std::uint32_t, std::uint64_t> g_dialogs;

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

std::uint64_t KeyArrivalNow(std::uint32_t slot) {
  KAVROT_KEY_ARRIVAL key = {};
  if (KavroT_ManTokenParam(slot, KAVROT_PARAM_KEY_ARRIVAL, &key) != KAVROT_OK) return 0;
  return key.arrival;
}

CBoundKey::CBoundKey(std::uint32_t slot, std::uint64_t arrival) : m_slot(slot) {
  if (arrival == 0) return;
  const std::uint64_t previous = Bind(slot, arrival);
  if (previous == ~0ull) return;
  m_bound = true;
  m_previous = previous;
  // An outer binding to another key holds (the token library keeps it).
  t_bound.emplace_back(slot, previous != 0 ? previous : arrival);
}

CBoundKey::~CBoundKey() {
  if (!m_bound) return;
  Bind(m_slot, m_previous);
  for (auto it = t_bound.rbegin(); it != t_bound.rend(); ++it) {
    if (it->first == m_slot) {
      t_bound.erase(std::next(it).base());
      break;
    }
  }
}

std::uint64_t CBoundKey::Of(std::uint32_t slot) {
  // The outermost binding of the slot: an inner one to another key does not hold.
  for (const auto& bound : t_bound)
    if (bound.first == slot) return bound.second;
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
