// The key a PIN request is for. A client that asks for a PIN names the arrival of the key it
// works with (tagPADPARAM::nKeyArrival); while the dialog runs, the daemon's token-library calls
// on the request's slot are bound to that arrival (KAVROT_PARAM_BIND_ARRIVAL), so that the PIN
// typed is checked, changed or set on that key alone: a key plugged into the slot since is
// refused as the lost connection (0x8010002E) before anything reaches it, and keeps its tries.
#ifndef PINPAD_DAEMON_REQUEST_KEY_H
#define PINPAD_DAEMON_REQUEST_KEY_H

#include <cstdint>

#include "PinpadProtocol.h"

namespace pinpad_daemon {

// The token library's KavroT_ManTokenParam, through which the binding is made.
typedef std::uint32_t (*TokenParamFunction)(std::uint32_t slot, std::uint32_t paramId, void* data);

// For its life, binds the calling thread's token-library calls on the block's slot to the
// arrival the block names, in place of any binding the thread had, which comes back when it
// goes. A block that names no arrival (0) binds nothing.
class CRequestKeyBinding {
 public:
  CRequestKeyBinding(const tagPADPARAM& block, TokenParamFunction tokenParam);
  ~CRequestKeyBinding();
  CRequestKeyBinding(const CRequestKeyBinding&) = delete;
  CRequestKeyBinding& operator=(const CRequestKeyBinding&) = delete;

  // False when the block names a key and no binding could be made (no token library function,
  // or its refusal): the request must then not run, since its PIN could reach another key.
  bool Holds() const noexcept { return m_holds; }

 private:
  TokenParamFunction m_tokenParam;
  std::uint32_t m_slot;
  bool m_bound = false;
  bool m_holds = true;
  std::uint64_t m_previous = 0;
};

}  // namespace pinpad_daemon

#endif
