// The signature-information entries (PinpadSignInfo.h).
#include "CheckSignaInfoDialog.h"
#include "GuiHost.h"
#include "MultiLanguageTool.h"
#include "PinpadSignInfo.h"

std::uint32_t VerifySignInfoEnc(std::uint32_t device, void* callback, tagPADKEYINFO*, tagPADPARAM* param) {
  // A null block is refused here, before handing over to the GUI thread, because the request reads
  // its fields.
  if (param == nullptr) return PINPAD_RESULT_FAILED;
  // The lambda captures by reference. This is sound because RunWithDialogs waits for it, so param
  // and the other arguments stay alive while it runs.
  return PinpadHost::RunWithDialogs([&] {
    std::uint32_t result = PINPAD_RESULT_FAILED;
    return ConfirmSignatureInfo(CurrentPinpadLanguageId(), param->nSlotID, device, callback,
                                static_cast<_S_VKMQ_PINPADDATA*>(param->pSignInfo), 1, PINPAD_POLL_AGAIN, &result,
                                param->bOption != 0, param->bTriesLeft, param->Reserved200);
  });
}

std::uint32_t ConfirmSignatureInfo(std::uint32_t, std::uint32_t, std::uint32_t device, void* callback,
                                   _S_VKMQ_PINPADDATA* record, unsigned char, std::uint32_t pendingCode,
                                   std::uint32_t* result, bool flag, std::uint32_t count, std::uint32_t) {
  // The slot, byte and word arguments stop here; only the device, callback, flag, count, pending
  // code, result and record go on.
  getConfirmSignatureValue(device, callback, flag, count, pendingCode, result, record);
  return *result;
}

void getConfirmSignatureValue(std::uint32_t device, void* callback, bool flag, std::uint32_t count,
                              std::uint32_t pendingCode, std::uint32_t* result, _S_VKMQ_PINPADDATA* record) {
  CheckSignaInfoDialog dialog;
  dialog.inidParam(device, callback, flag, count, pendingCode, record);
  // Any non-zero exec code counts as answered here, whereas getConfirmValue requires
  // QDialog::Accepted. A zero code stores PINPAD_RESULT_DIALOG_CLOSED.
  if (dialog.doModalAndExec() != 0) {
    dialog.GetReturnValue(result);
  } else {
    *result = PINPAD_RESULT_DIALOG_CLOSED;
  }
}

std::uint32_t VerifySignInfo(std::uint32_t, unsigned char*, std::uint32_t) { return 0; }
