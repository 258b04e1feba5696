// Trace categories of the token library and of the device daemon.
#ifndef KRW_CATEGORIES_H
#define KRW_CATEGORIES_H

#include "krwtrace.h"

// "TOKEN": name, time, level, file name and line, process and thread ids; level 7;
// /tmp/KavroToken_RNB.log.
extern KRW::CTraceCategory g_TokenTrace;
// "TraceDevSock": the same head; level 7; /tmp/Kavro_RNB.log.
extern KRW::CTraceCategory g_DevSockTrace;

#endif
