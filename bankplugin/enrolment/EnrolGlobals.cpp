// The enrolment frame's load-time objects, built in this order as the plug-in loads: the frame
// (which loads libW5P11_RNB through the constant-initialised loader), the "Common" trace and the
// PIN pad library's dialog binding.
#include "GMUsbKeyCommon.h"
#include "KavroPaths.h"
#include "KavroPinpad.h"
#include "krwtrace.h"

int G_LastError = 0;
CGMUsbKeyCommonEx GMToken_RNB;
KRW::CTraceCategory g_CommTrace(0x14, 5, "Common", KavroPaths::kBankSuperTraceFile);
CKavroDialog dlg(KavroPaths::kPinpadLibrary);

int X_Dlg_GenKeyProcStart(void* data, _S_DEV_CONFIG*) {
  (void)dlg.ShowDialog(5, data);
  return 0;
}

int X_Dlg_GenKeyProc(void* data, _S_DEV_CONFIG*) {
  (void)dlg.ShowDialog(5, data);
  return 0;
}
