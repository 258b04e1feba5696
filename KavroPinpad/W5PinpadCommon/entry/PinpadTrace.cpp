/*
 * Defines the trace category object that PINPAD_TRACE_HERE writes through.
 */
#include "PinpadTrace.h"

#include "KavroPaths.h"

KRW::CTraceCategory g_PinpadTrace(0x01000015u, 0, "PINPAD", KavroPaths::kDaemonTraceFile);
