// The frame every object-API export runs: the body returns the call's result code; an exception
// never leaves the export. A Kavro::CQVTException or KRW::CKrwException becomes its code with one
// trace line "<name> Error=%08X"; any other exception becomes P11T_E_GENERAL. Codes returned by
// the token API pass unchanged and untraced, unless the export traces every return.
#ifndef KAVRO_P11_OBJECT_FRAME_H
#define KAVRO_P11_OBJECT_FRAME_H

#include <cstdint>

#include "P11Token.h"
#include "krwcategories.h"
#include "krwexception.h"
#include "krwtrace.h"

namespace p11t {

// How an export traces itself.
struct FrameTrace {
  const char* name;
  std::uint32_t level = KRW::KRW_TRACE_LEVEL_ERROR;  // level of the frame's lines
  bool unknownLine = false;   // "<name> Error!!!" when an unknown exception is caught
  bool everyReturn = false;   // "<name> Error=%08X" also on every normal return
  bool positionLine = false;  // "<name> Info=%s" with the position of a Kavro::CQVTException
  bool entryLeave = false;    // "<Function name Entry>" / leave lines at level 5
};

void TraceResult(const FrameTrace& t, std::uint32_t code) noexcept;
void TracePosition(const FrameTrace& t, Kavro::CQVTException& e) noexcept;
void TraceUnknown(const FrameTrace& t) noexcept;

// A thrown code of 0 is no success.
inline std::uint32_t ThrownCode(const KRW::CKrwException& e) noexcept {
  return e.GetUCode() != 0 ? e.GetUCode() : P11T_E_GENERAL;
}

template <typename F>
std::uint32_t RunFrame(const FrameTrace& t, F& body) noexcept {
  try {
    const std::uint32_t result = body();
    if (t.everyReturn) TraceResult(t, result);
    return result;
  } catch (Kavro::CQVTException& e) {
    const std::uint32_t code = ThrownCode(e);
    TraceResult(t, code);
    if (t.positionLine) TracePosition(t, e);
    return code;
  } catch (const KRW::CKrwException& e) {
    const std::uint32_t code = ThrownCode(e);
    TraceResult(t, code);
    return code;
  } catch (...) {
    if (t.unknownLine) TraceUnknown(t);
    return P11T_E_GENERAL;
  }
}

// Runs body (returning the call's result code) inside the frame.
template <typename F>
std::uint32_t ObjectCall(const FrameTrace& t, F&& body) noexcept {
  if (!t.entryLeave) return RunFrame(t, body);
  try {
    KRW::CTrace trace(__FILE__, __LINE__, &g_TokenTrace);
    trace.Entry(KRW::KRW_TRACE_LEVEL_INFO, t.name);
    const std::uint32_t result = RunFrame(t, body);
    trace.SetErrorNo(result);
    return result;
  } catch (...) {
    return P11T_E_GENERAL;
  }
}

}  // namespace p11t

#endif
