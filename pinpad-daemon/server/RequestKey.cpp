#include "RequestKey.h"

#include "KavroToken.h"

namespace pinpad_daemon {

namespace {

// Binds the thread's calls on the slot to arrival (0: unbinds); the arrival it was bound to
// before, through *previous when given. False when the token library refuses.
bool Bind(TokenParamFunction tokenParam, std::uint32_t slot, std::uint64_t arrival,
          std::uint64_t* previous) {
  KAVROT_KEY_ARRIVAL key = {arrival, 0, 0};
  if (tokenParam(slot, KAVROT_PARAM_BIND_ARRIVAL, &key) != KAVROT_OK) return false;
  if (previous != nullptr) *previous = key.arrival;
  return true;
}

}  // namespace

CRequestKeyBinding::CRequestKeyBinding(const tagPADPARAM& block, TokenParamFunction tokenParam)
    : m_tokenParam(tokenParam), m_slot(block.nSlotID) {
  if (block.nKeyArrival == 0) return;
  // Each request on its own: one served inside another's dialog (this thread, a nested loop)
  // is for its own key, whatever the outer one is for. Bindings nest (an outer one holds), so
  // the outer one is ended for the time of this request and comes back after it.
  m_holds = m_tokenParam != nullptr && Bind(m_tokenParam, m_slot, 0, &m_previous);
  if (!m_holds) return;
  m_bound = true;
  m_holds = Bind(m_tokenParam, m_slot, block.nKeyArrival, nullptr);
}

CRequestKeyBinding::~CRequestKeyBinding() {
  if (!m_bound) return;
  Bind(m_tokenParam, m_slot, 0, nullptr);
  if (m_previous != 0) Bind(m_tokenParam, m_slot, m_previous, nullptr);
}

}  // namespace pinpad_daemon
