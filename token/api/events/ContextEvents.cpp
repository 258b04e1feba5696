// Contexts, key lists and events: the token API functions of the daemon's control socket.
#include <algorithm>
#include <vector>

#include "KavroToken.h"
#include "frame/ProcessState.h"
#include "frame/TokenFrame.h"

namespace {

using kavrot::CControlCall;
using kavrot::Fail;
using kavrot::TokenCall;
using kavrot::TracedTokenCall;

// Most slot ids one key-list reply of the daemon can carry.
const std::uint32_t kMaxListedSlots = CKavroSocketIns::kReplyCapacity / 4;

}  // namespace

uint32_t KavroT_ContextInit(uint32_t* eventCursor) {
  return TokenCall([&]() -> std::uint32_t {
    if (eventCursor == nullptr) Fail(KAVROT_E_INVALID_ARGUMENT);
    CControlCall call;
    unsigned int offset = 0;
    call.Ins().Kavro_ContextInit(&offset);
    *eventCursor = offset;
    return KAVROT_OK;
  });
}

uint32_t KavroT_ContextFinal(void) {
  return TracedTokenCall("KavroT_ContextFinal", []() -> std::uint32_t {
    kavrot::CancelEventWait();
    return KAVROT_OK;
  });
}

uint32_t KavroT_AddCertToSystem(void) { return KAVROT_OK; }

uint32_t KavroT_GetSlotList(uint8_t, uint32_t* slotIds, uint32_t* count) {
  return TracedTokenCall("KavroT_GetSlotList", [&]() -> std::uint32_t {
    if (count == nullptr) Fail(KAVROT_E_INVALID_ARGUMENT);
    CControlCall call;
    if (slotIds == nullptr) {
      unsigned int found = 0;
      call.Ins().Kavro_GetReaderList(nullptr, &found, 0);
      *count = found;
      return KAVROT_OK;
    }
    // The ids land in a list of the call first: a caller's array that is too small gets none.
    const std::uint32_t room = std::min(*count, kMaxListedSlots);
    std::vector<unsigned int> ids(room + 1);
    unsigned int found = 0;
    call.Ins().Kavro_GetReaderList(ids.data(), &found, room);
    *count = found;
    if (found > room) return KAVROT_E_BUFFER_TOO_SMALL;
    std::copy(ids.begin(), ids.begin() + found, slotIds);
    return KAVROT_OK;
  });
}

uint32_t KavroT_AppendEventInfo(uint32_t reserved, _KAVRO_EVENT_INFO* event) {
  return TokenCall([&]() -> std::uint32_t {
    if (event == nullptr) Fail(KAVROT_E_INVALID_ARGUMENT);
    CControlCall call;
    call.Ins().Kavro_AppendEventInfo(reserved, event);
    return KAVROT_OK;
  });
}

uint32_t KavroT_WaitForEvent(uint32_t mode, uint32_t filter, _KAVRO_EVENT_INFO* event,
                             uint32_t* eventCursor) {
  return TokenCall([&]() -> std::uint32_t {
    if (event == nullptr || eventCursor == nullptr) Fail(KAVROT_E_INVALID_ARGUMENT);
    CControlCall call;
    _KAVRO_EVENT_INFO received{};
    unsigned int cursor = *eventCursor;
    std::uint32_t result = KAVROT_E_GENERAL;
    {
      kavrot::CEventWaitRegistration wait(call.Ins());
      try {
        result = static_cast<std::uint32_t>(
            call.Ins().Kavro_WaitForEvent(mode, filter, &received, &cursor));
      } catch (const KRW::CKrwException&) {
        // A cancelled wait ends as "no event"; a broken connection keeps its code.
        if (wait.End()) return KAVROT_E_NO_EVENT;
        throw;
      }
    }
    // The command layer reports the daemon's no-event reply as a general failure.
    if (result == KAVROT_E_GENERAL) return KAVROT_E_NO_EVENT;
    if (result != KAVROT_OK) return result;
    *event = received;
    *eventCursor = cursor;
    return KAVROT_OK;
  });
}
