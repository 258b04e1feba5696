// Calls a callback of another component from inside an event handler of a dialog: an exception
// must not cross Qt's event loop, so a KRW::CKrwException becomes its code and anything else the
// general failure code.
#ifndef PINPAD_POLL_CALL_H
#define PINPAD_POLL_CALL_H

#include <cstdint>

#include "PinpadProtocol.h"
#include "krwerror.h"

namespace PinpadPoll {

template <typename F>
std::uint32_t Call(F callback) noexcept {
  try {
    return callback();
  } catch (const KRW::CKrwException& e) {
    return e.GetUCode();
  } catch (...) {
    return PINPAD_RESULT_FAILED;
  }
}

}  // namespace PinpadPoll

#endif
