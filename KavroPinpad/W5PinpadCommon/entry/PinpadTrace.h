// The PIN pad library's trace category: "PINPAD", /tmp/Kavro_RNB.log, level 0, so that its
// lines (level 7) never reach the file. No line carries a PIN.
#ifndef PINPAD_TRACE_H
#define PINPAD_TRACE_H

#include "krwtrace.h"

extern KRW::CTraceCategory g_PinpadTrace;

#define PINPAD_TRACE_HERE(name) \
  KRW::CTraceFileAndLineInfo(__FILE__, __LINE__)(g_PinpadTrace, 7, "%s %d\n", name, __LINE__)

#endif
