// Contexts: the process's event cursor and the release of a waiting thread.
#include <mutex>

#include "EventCursor.h"
#include "KavroToken.h"
#include "P11ObjectList.h"
#include "P11Token.h"
#include "frame/ObjectFrame.h"

using p11t::FrameTrace;
using p11t::ObjectCall;

std::uint32_t g_u32EventOffset = 0;

uint32_t P11_TOKEN_ContextInit(void) {
  const FrameTrace trace{"P11_TOKEN_ContextInit", KRW::KRW_TRACE_LEVEL_ERROR, false, true};
  return ObjectCall(trace, [] {
    // The daemon is asked without the lock; the cursor is set under it.
    std::uint32_t cursor = 0;
    const std::uint32_t result = KavroT_ContextInit(&cursor);
    if (result == KAVROT_OK) {
      std::lock_guard<std::recursive_mutex> lock(Kavro::g_p11ObjectList.Mutex());
      g_u32EventOffset = cursor;
    }
    return result;
  });
}

uint32_t P11_TOKEN_ContextFinal(void) {
  const FrameTrace trace{"P11_TOKEN_ContextFinal", KRW::KRW_TRACE_LEVEL_ERROR, false, true};
  return ObjectCall(trace, [] { return KavroT_ContextFinal(); });
}

uint32_t P11_TOKEN_WaitEvent(uint64_t mode, uint32_t filter, _KAVRO_EVENT_INFO* event) {
  return ObjectCall({"P11_TOKEN_WaitEvent"}, [&]() -> std::uint32_t {
    // The wait runs without the cache's lock; the cursor is read and moved under it.
    std::uint32_t cursor = 0;
    {
      std::lock_guard<std::recursive_mutex> lock(Kavro::g_p11ObjectList.Mutex());
      cursor = g_u32EventOffset;
    }
    const std::uint32_t result =
        KavroT_WaitForEvent(static_cast<std::uint32_t>(mode), filter, event, &cursor);
    if (result != KAVROT_OK) return result;
    std::lock_guard<std::recursive_mutex> lock(Kavro::g_p11ObjectList.Mutex());
    g_u32EventOffset = cursor;
    // A key that went takes its objects with it.
    if (event->EventType == P11T_EVENT_KEY_REMOVED) Kavro::g_p11ObjectList.Forget(event->SlotID);
    return result;
  });
}
