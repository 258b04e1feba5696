// A store operation begun again from its reads when a write of it was refused as one from a
// stale read.
#include <chrono>
#include <exception>
#include <optional>

#include "ObjectDirectory.h"
#include "frame/TokenFrame.h"

namespace kavrot {

// Each attempt runs work over a new CKeyCall; again is false only on the first. Another attempt
// follows only when the result is KAVROT_E_KEY_SERVED_OTHERS and the call's instance allows
// beginning again. Retries stop only once the tries are used up and the time bound has passed, so
// either one still left keeps retrying. For example, with kStoreWorkTries of 3, a fifth attempt
// still runs if the bound has not passed.
std::uint32_t X_StoreWork(std::uint32_t slotArgument,
                          const std::function<std::uint32_t(CKeyCall& call, bool again)>& work) {
  const auto bound =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kStoreWorkBoundMs);
  for (std::uint32_t attempt = 1;; ++attempt) {
    std::optional<CKeyCall> call;
    call.emplace(slotArgument);
    std::uint32_t result = KAVROT_OK;
    std::exception_ptr thrown;
    // A thrown CKrwException is judged by its code, like a returned result. It is kept so the last
    // attempt can rethrow it unchanged. Other exceptions leave directly.
    try {
      result = work(*call, attempt > 1);
    } catch (const KRW::CKrwException& e) {
      result = e.GetUCode();
      thrown = std::current_exception();
    }
    if (result != KAVROT_E_KEY_SERVED_OTHERS || !call->Ins().StoreWorkMayBeginAgain() ||
        (attempt >= kStoreWorkTries && std::chrono::steady_clock::now() >= bound)) {
      if (thrown) std::rethrow_exception(thrown);
      return result;
    }
    // The trace gives the number of the attempt about to begin, not the one refused.
    KRW_TRACE(g_TokenTrace, KRW::KRW_TRACE_LEVEL_ERROR,
              "slot %u: a write of the store refused, the key's files written by another since "
              "the call read them: begun again from its reads (attempt %u)\n",
              call->Slot(), attempt + 1);
  }
}

}  // namespace kavrot
