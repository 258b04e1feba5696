// The trace lines of the object API's frame.
#include "ObjectFrame.h"

namespace p11t {

void TraceResult(const FrameTrace& t, std::uint32_t code) noexcept {
  KRW_TRACE(g_TokenTrace, t.level, "%s Error=%08X\n", t.name, code);
}

void TracePosition(const FrameTrace& t, Kavro::CQVTException& e) noexcept {
  try {
    KRW_TRACE(g_TokenTrace, t.level, "%s Info=%s\n", t.name, e.GetPositon().GetString());
  } catch (...) {
    // The position text could not be made: the code line stands alone.
  }
}

void TraceUnknown(const FrameTrace& t) noexcept {
  KRW_TRACE(g_TokenTrace, t.level, "%s Error!!!\n", t.name);
}

}  // namespace p11t
