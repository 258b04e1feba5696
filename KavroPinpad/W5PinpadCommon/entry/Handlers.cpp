// The request handlers and the dialog runners of the PIN pad library. They run on the GUI thread
// (PinpadApi.h). The PIN buffers of the caller's block (offsets 41 to 168) are zeroed after every
// callback, whatever it answered; PIN copies held here are wiped before they go.
#include <QDesktopServices>
#include <QFile>
#include <QFileDialog>
#include <QMessageBox>
#include <QUrl>

#include <cstring>

#include "CommonTool.h"
#include "ConfirmGui.h"
#include "devcmd/DevInitInfo.h"
#include "KavroPaths.h"
#include "MultiLanguageTool.h"
#include "PinDialogs.h"
#include "PinpadApi.h"
#include "PinpadTrace.h"
#include "PollCall.h"
#include "Provisioning.h"
#include "WaitLongTimeOperateWidget.h"

namespace {

// Runner return codes: 1 means a PIN was copied into the block, 2 means the dialog was cancelled.
// The handlers test only for kEntered, so any other value counts as a cancel.
const unsigned char kEntered = 1;
const unsigned char kCancelled = 2;
// InitDevEnc shows the initialization dialog again for results in this range instead of returning.
// Both ends are inclusive, so 15 codes repeat the loop.
const std::uint32_t kInitTriesFirst = 0xE0E063C1u;  // the key rejected a PIN and allows tries
const std::uint32_t kInitTriesLast = 0xE0E063CFu;

// Both bounds count as wrong PINs. For such a result, PinLoop counts a try down and asks again.
bool IsWrongPin(std::uint32_t r) { return r >= PINPAD_RESULT_WRONG_PIN_FIRST && r <= PINPAD_RESULT_WRONG_PIN_LAST; }

// The old and new PIN buffers both lie in the 128 bytes starting at szPin, so this one call clears
// both.
void WipePins(tagPADPARAM* param) {
  PinpadProvision::Wipe(reinterpret_cast<unsigned char*>(param) + offsetof(tagPADPARAM, szPin), 128);
}

// Copies a PIN's Latin-1 bytes into the block's buffer: the buffer is cleared for as many bytes
// as the PIN has characters, then the bytes and the length are written.
void CopyPin(const QString& text, unsigned char* buffer, unsigned char* length) {
  // Characters that have no Latin-1 form become '?' in these bytes.
  QByteArray bytes = text.toLatin1();
  // At most 64 bytes, the size of one PIN buffer, are stored. A 70-character PIN therefore keeps
  // its first 64 bytes and gets a length of 64.
  const int n = std::min(bytes.size(), 64);
  std::memset(buffer, 0, static_cast<std::size_t>(n));
  std::memcpy(buffer, bytes.constData(), static_cast<std::size_t>(n));
  *length = static_cast<unsigned char>(n);
  // The temporary QByteArray also held the PIN, so it is wiped before its destructor frees the
  // memory.
  PinpadProvision::Wipe(bytes.data(), static_cast<std::size_t>(bytes.size()));
}

// The callback's result, or the code of a KRW::CKrwException it threw.
template <typename F>
std::uint32_t CallBack(F call) {
  return PinpadPoll::Call(call);
}

// The shared loop of the verify and change handlers: tries check, dialog, callback, boxes,
// count-down and repetition.
template <typename Dialog, typename Call>
std::uint32_t PinLoop(tagPADPARAM* param, Dialog runDialog, Call callBack) {
  CommonTool* tool = CommonTool::getInstacne();
  // A block that arrives with no tries left is refused before any dialog opens, and the lock
  // message is shown.
  if (param->bTriesLeft == 0) {
    tool->showLockKeyDialog(PINPAD_RESULT_PIN_LOCKED);
    return PINPAD_RESULT_PIN_LOCKED;
  }
  for (;;) {
    // A cancel ends the loop without calling the key, so the block's tries count stays unchanged.
    if (runDialog() != kEntered) return PINPAD_RESULT_CANCELLED;
    const std::uint32_t r = CallBack(callBack);
    // The wipe runs right after the callback and before any message box, on every outcome. The PIN
    // bytes do not stay in the block while the user reads the box.
    WipePins(param);
    // This runs for every result, success included, before the loop decides whether to repeat.
    tool->showRetryPasswordAndIsLockKeyDlg(r);
    // Any result outside the wrong-PIN range is returned as it is, whether success or another
    // failure.
    if (!IsWrongPin(r)) return r;
    // The caller's own field is counted down, so the block shows the remaining tries when the loop
    // ends. With 3 tries, two wrong PINs leave 1, and a third leaves 0 and returns
    // PINPAD_RESULT_PIN_LOCKED.
    param->bTriesLeft = static_cast<std::uint8_t>(param->bTriesLeft - 1);
    if (param->bTriesLeft == 0) {
      tool->showLockKeyDialog(PINPAD_RESULT_PIN_LOCKED);
      return PINPAD_RESULT_PIN_LOCKED;
    }
  }
}

// Runs a dialog until it is cancelled or accepted with every check passed.
template <typename D, typename Checks>
bool RunChecked(D& dialog, Checks checks) {
  // A failed check reopens the same dialog object, so what was typed carries over. Only a rejected
  // dialog ends the loop with false.
  for (;;) {
    if (dialog.doModalAndExec() != QDialog::Accepted) return false;
    if (checks(dialog)) return true;
  }
}

}  // namespace

// ---- handlers -----------------------------------------------------------------------------

std::uint32_t VerifyPinEnc(void*, void* callback, tagPADKEYINFO*, tagPADPARAM* param) {
  PINPAD_TRACE_HERE("VerifyPinEnc");
  // The callback arrives untyped and is called as a PinpadVerifyPinCallback. A callback with
  // another signature cannot be detected here.
  const auto verify = reinterpret_cast<PinpadVerifyPinCallback>(callback);
  return PinLoop(
      param,
      [&] {
        // VerifyPin uses only the PIN buffer and the length pointer. The language, slot, bounds
        // and remaining arguments are passed for the signature alone.
        return VerifyPin(CurrentPinpadLanguageId(), param->nSlotID, param->szPin, &param->bPinLen,
                         param->bPinLenBound1, param->bPinLenBound2, false, nullptr, 0);
      },
      [&] { return verify(param->nSlotID, param->nUserType, param->szPin, param->bPinLen); });
}

std::uint32_t ChangePinEnc(void*, void* callback, tagPADKEYINFO*, tagPADPARAM* param) {
  const auto change = reinterpret_cast<PinpadChangePinCallback>(callback);
  return PinLoop(
      param,
      [&] {
        // Both the old and the new PIN come from one dialog and go into the block together. The
        // dialog is repeated as a pair after a wrong PIN.
        return ChangePin(CurrentPinpadLanguageId(), param->nSlotID, param->szPin, &param->bPinLen,
                         param->szNewPin, &param->bNewPinLen, param->bPinLenBound1, param->bPinLenBound2,
                         false, nullptr, 0);
      },
      [&] {
        // The key receives both PINs in a single call, so there is one result for the pair.
        return change(param->nSlotID, param->nUserType, param->szPin, param->bPinLen, param->szNewPin,
                      param->bNewPinLen);
      });
}

std::uint32_t SetPinEnc(void*, void* callback, tagPADKEYINFO*, tagPADPARAM* param) {
  // The old PIN handed to the key is the provisioned default, not one the user types. If it cannot
  // be read, no dialog is shown and kMissing is returned.
  unsigned char defaultPin[PinpadProvision::kMaxPinSize] = {};
  std::uint32_t defaultLength = 0;
  if (PinpadProvision::ReadDefaultUserPin(defaultPin, &defaultLength) != 0) return PinpadProvision::kMissing;
  // This value is returned when the dialog is cancelled, because no callback runs then.
  std::uint32_t r = PINPAD_POLL_CANCELLED;
  if (SetPin(CurrentPinpadLanguageId(), param->nSlotID, param->szNewPin, &param->bNewPinLen,
             param->bPinLenBound1, param->bPinLenBound2, false) == kEntered) {
    const auto set = reinterpret_cast<PinpadChangePinCallback>(callback);
    r = CallBack(
        [&] { return set(param->nSlotID, param->nUserType, defaultPin, defaultLength, param->szNewPin, param->bNewPinLen); });
    WipePins(param);
    // There is no retry loop here: the key's answer to the single attempt is returned.
    CommonTool::getInstacne()->showRetryPasswordAndIsLockKeyDlg(r);
  }
  // The default PIN is wiped on both paths, entered or cancelled.
  PinpadProvision::Wipe(defaultPin, sizeof(defaultPin));
  return r;
}

std::uint32_t InitDevEnc(void*, void* callback, tagPADKEYINFO*, tagPADPARAM* param) {
  unsigned char adminPin[PinpadProvision::kAdminPinSize] = {};
  // ReadAdminPin wipes its buffer itself on failure, so this early return leaves no key bytes
  // behind.
  if (PinpadProvision::ReadAdminPin(adminPin) != 0) return PinpadProvision::kMissing;
  static char label[] = "RNB";
  const auto init = reinterpret_cast<PinpadInitDevCallback>(callback);
  std::uint32_t r = PINPAD_RESULT_CANCELLED;
  for (;;) {
    if (InitDev(CurrentPinpadLanguageId(), param->nSlotID, param->szNewPin, &param->bNewPinLen,
                param->bPinLenBound1, param->bPinLenBound2, false) != kEntered) {
      r = PINPAD_RESULT_CANCELLED;
      break;
    }
    // Each pass builds a freshly zeroed structure. Only the fields set below are non-zero.
    _S_DEV_INITINFO info;
    std::memset(&info, 0, sizeof(info));
    info.dwSize = sizeof(info);
    info.dwReserved4 = 16;
    info.dwSoPinLength = PinpadProvision::kAdminPinSize;
    info.pbSoPin = adminPin;
    info.dwReserved20 = 6;
    // The user PIN points into the block. It is wiped right after the callback, and the next pass
    // refills it from the dialog.
    info.dwUserPinLength = param->bNewPinLen;
    info.pbUserPin = param->szNewPin;
    info.dwLabelLength = 0;
    info.pbLabel = reinterpret_cast<unsigned char*>(label);
    r = CallBack([&] { return init(param->nSlotID, &info); });
    WipePins(param);
    // Only results in the kInitTries range repeat the dialog. The loop has no counter of its own;
    // it ends on any other result or on a cancel.
    if (r < kInitTriesFirst || r > kInitTriesLast) break;
  }
  // The admin PIN is wiped once, after the loop, on every path that reaches here.
  PinpadProvision::Wipe(adminPin, sizeof(adminPin));
  return r;
}

// result starts as PINPAD_RESULT_FAILED, and Confirm returns whatever value it holds when the
// dialog ends.
std::uint32_t ConfirmEnc(std::uint32_t device, void* callback, tagPADKEYINFO*, tagPADPARAM* param) {
  std::uint32_t result = PINPAD_RESULT_FAILED;
  // The language, request type, confirm flag, the byte 1 and Reserved200 are ignored by Confirm.
  // PINPAD_POLL_AGAIN is passed on as the pending code.
  return Confirm(CurrentPinpadLanguageId(), param->nSlotID, device, callback, param->nRequestType,
                 param->bConfirmFlag != 0, 1, PINPAD_POLL_AGAIN, &result, param->Reserved200, param);
}

std::uint32_t ConfirmSignatureInfoEnc(std::uint32_t device, void* callback, tagPADKEYINFO*, tagPADPARAM* param) {
  std::uint32_t result = PINPAD_RESULT_FAILED;
  const std::uint32_t r = Confirm(CurrentPinpadLanguageId(), param->nSlotID, device, callback, param->nRequestType,
                                  param->bConfirmFlag != 0, 1, PINPAD_POLL_AGAIN, &result, param->Reserved200, param);
  // A dialog that closes without the key's answer is reported as PINPAD_POLL_CANCELLED here.
  // ConfirmEnc passes PINPAD_RESULT_DIALOG_CLOSED through unchanged.
  return r == PINPAD_RESULT_DIALOG_CLOSED ? PINPAD_POLL_CANCELLED : r;
}

int WaitLongTimeProcessingEnc(void* callback, std::uint32_t type) { return WaitLongTimeProcessing(callback, type); }

std::uint32_t OpenWeb() {
  // Qt's tolerant parsing accepts small mistakes in the URL text. The handler returns 0 whether or
  // not a browser opened.
  QDesktopServices::openUrl(QUrl(QString::fromUtf8(KavroPaths::kBankHomePage), QUrl::TolerantMode));
  return 0;
}

bool SaveLog(void* text) {
  // The dialog has no filter and starts in the current directory. An empty path means the user
  // cancelled.
  const QString path = QFileDialog::getSaveFileName(nullptr, QObject::tr("保存文件"), QDir::currentPath(), QString());
  QFile file(path);
  // Because of short-circuit evaluation, opening is attempted only when a path was chosen. The
  // file is truncated before writing.
  if (path.isEmpty() || !file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
  // A null text produces an empty file instead of a failure.
  const char* bytes = text != nullptr ? static_cast<const char*>(text) : "";
  const qint64 length = static_cast<qint64>(std::strlen(bytes));
  // The bytes up to the terminator are written unchanged. A short write makes the result false.
  const bool written = file.write(bytes, length) == length;
  file.close();
  // close() flushes the file, so checking error() afterwards also catches a failure during that
  // flush.
  return written && file.error() == QFileDevice::NoError;
}

// Accepts a message request and returns 0 without showing anything.
std::uint32_t MessageEnc(std::uint32_t, _ST_MSGBOX*) { return 0; }

// Ignores its arguments and returns 0.
std::uint32_t SetLanguage(void*, std::uint32_t) { return 0; }

// ---- runners ------------------------------------------------------------------------------

unsigned char VerifyPin(std::uint32_t, std::uint32_t, unsigned char* pin, unsigned char* pinLength, unsigned char,
                        unsigned char, bool, char*, std::uint32_t) {
  PINPAD_TRACE_HERE("VerifyPin");
  VerifyPinDialog dialog;
  for (;;) {
    if (dialog.doModalAndExec() != QDialog::Accepted) return kCancelled;
    const QString text = dialog.getPassword();
    // An empty password shows a notice and reopens the same dialog. Only a cancel ends the runner
    // with kCancelled.
    if (!text.isEmpty()) {
      CopyPin(text, pin, pinLength);
      return kEntered;
    }
    CommonTool::getInstacne()->showMessageBoxDialog(QMessageBox::Information, QObject::tr("提示"),
                                                    QObject::tr("输入的密码为空"));
  }
}

unsigned char ChangePin(std::uint32_t, std::uint32_t, unsigned char* oldPin, unsigned char* oldLength,
                        unsigned char* newPin, unsigned char* newLength, unsigned char, unsigned char, bool, char*,
                        std::uint32_t) {
  ChangePinDialog dialog;
  const bool entered = RunChecked(dialog, [](ChangePinDialog& d) {
    // The checks run in order and stop at the first one that fails. The PINs are copied into the
    // block only when all three pass, so a cancel leaves the buffers as they were.
    return d.isTwoNewPasswordSame() && !d.isOldPasswordSameToNewPassword() && d.judgePasswordRule();
  });
  if (!entered) return kCancelled;
  CopyPin(dialog.getOldPassword(), oldPin, oldLength);
  CopyPin(dialog.getNewPassword(), newPin, newLength);
  return kEntered;
}

namespace {

template <typename D>
unsigned char NewPinTwice(unsigned char* pin, unsigned char* pinLength) {
  // InitDev and SetPin share this runner. A new PIN is typed twice with no old PIN, and the same
  // rules apply as in ChangePin apart from the old/new comparison.
  D dialog;
  const bool entered = RunChecked(dialog, [](D& d) { return d.isTwoNewPasswordSame() && d.judgePasswordRule(); });
  if (!entered) return kCancelled;
  CopyPin(dialog.getPassword(), pin, pinLength);
  return kEntered;
}

}  // namespace

unsigned char InitDev(std::uint32_t, std::uint32_t, unsigned char* pin, unsigned char* pinLength, unsigned char,
                      unsigned char, bool) {
  return NewPinTwice<InitDeviceDialog>(pin, pinLength);
}

unsigned char SetPin(std::uint32_t, std::uint32_t, unsigned char* pin, unsigned char* pinLength, unsigned char,
                     unsigned char, bool) {
  return NewPinTwice<changeDefaultPinDialog>(pin, pinLength);
}

std::uint32_t Confirm(std::uint32_t, std::uint32_t, std::uint32_t device, void* callback, std::uint32_t, bool,
                      unsigned char, std::uint32_t pendingCode, std::uint32_t* result, std::uint32_t,
                      tagPADPARAM* param) {
  // Of all the arguments, only device, callback, pendingCode, result and param reach the dialog.
  getConfirmValue(device, callback, pendingCode, result, param);
  return *result;
}

void getConfirmValue(std::uint32_t device, void* callback, std::uint32_t pendingCode, std::uint32_t* result,
                     tagPADPARAM* param) {
  ConfirmGui gui;
  gui.InidParam(device, callback, pendingCode, param);
  // Any ending other than Accepted, such as closing the window, stores
  // PINPAD_RESULT_DIALOG_CLOSED.
  if (gui.doModalAndExec() == QDialog::Accepted) {
    gui.GetReturnValue(result);
  } else {
    *result = PINPAD_RESULT_DIALOG_CLOSED;
  }
}

int WaitLongTimeProcessing(void* callback, std::uint32_t type) {
  // The widget has no parent and is deleted by hand once its modal loop returns. The dialog's exec
  // code is passed back as the result.
  WaitLongTimeOperateWidget* wait = new WaitLongTimeOperateWidget(nullptr);
  wait->InidParam(callback, type);
  const int result = wait->doModalAndExec();
  delete wait;
  return result;
}
