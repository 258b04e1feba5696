// The token library's trace category.
#include "KavroPaths.h"
#include "krwcategories.h"

// Lines of this category carry the time, the source file name, and the process and thread IDs in
// their heads; its file path is kTokenTraceFile.
KRW::CTraceCategory g_TokenTrace(KRW::KRW_TRACE_TIME | KRW::KRW_TRACE_FILE_NAME |
                                     KRW::KRW_TRACE_PID_TID,
                                 KRW::KRW_TRACE_LEVEL_DETAIL, "TOKEN", KavroPaths::kTokenTraceFile);
