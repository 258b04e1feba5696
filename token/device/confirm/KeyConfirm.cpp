// Confirmations on the key's button through the PIN pad, and the mapping of their results.
#include "devcmd/KeyConfirm.h"

#include <cstdint>
#include <cstring>

#include "ConfirmPoll.h"
#include "KavroPaths.h"
#include "KavroPinpad.h"
#include "KavroProtocol.h"
#include "KeyCallbacks.h"
#include "PinpadClient.h"
#include "krwcategories.h"
#include "krwtrace.h"

namespace {

const std::uint32_t kLevelError = KRW::KRW_TRACE_LEVEL_ERROR;

// Whether a result is a key status word met during the poll (0xA012xxxx).
bool IsPollStatus(std::uint32_t result) {
  return (result & 0xFFFF0000u) == PINPAD_POLL_STATUS_BASE && result != PINPAD_POLL_CONNECTION_LOST;
}

// The PIN pad's result as the command layer reports it. `end` is the connection on which an
// unsuccessful confirmation is ended (FD 09 1B 00 00, answer ignored) before the mapping;
// `timeoutDialog` asks the PIN pad library for its dialog 14 after the key's time-out.
std::uint32_t MapConfirmResult(CKavroSocketIns& end, std::uint32_t result, bool timeoutDialog) {
  if (result == PINPAD_RESULT_OK) return KAVRO_OK;
  if (result == PINPAD_POLL_CONNECTION_LOST) return KAVRO_E_NO_CONNECTION;
  // The monitor daemon ended the connection (and the key's wait with it): no lost key.
  if (result == PINPAD_POLL_CONNECTION_ENDED) return KAVRO_E_KEY_SERVED_OTHERS;
  end.Execute(kPinpadEndConfirmCommand, sizeof(kPinpadEndConfirmCommand));
  if (result == PINPAD_POLL_TIMEOUT && timeoutDialog) {
    CKavroDialog dialog(KavroPaths::kPinpadLibrary);
    dialog.ShowDialog(kTimeoutDialog, nullptr);  // no such dialog in this system's library
  }
  if (result == PINPAD_POLL_CANCELLED) return KAVRO_E_CANCELLED;
  if (result == PINPAD_POLL_TIMEOUT) return KAVRO_E_CONFIRM_TIMEOUT;
  if (IsPollStatus(result)) return KAVRO_E_STATUS_BASE + (result & 0xFFFFu);
  if (result == KAVRO_E_NO_CONNECTION) return KAVRO_E_NO_CONNECTION;
  return KAVRO_E_GENERAL;
}

std::uint32_t SendRequest(unsigned int descriptor, tagPinpadDaemonParam& request) {
  return static_cast<std::uint32_t>(sendToAndRecvFromPinpadDaemon(
      static_cast<int>(descriptor), reinterpret_cast<unsigned char*>(&request), sizeof(request)));
}

}  // namespace

unsigned int _PressKeyConfirm(unsigned int slot, unsigned int descriptor, _S_DEV_CONFIG* config,
                              unsigned int operation, unsigned int tries) {
  if (config == nullptr) return KAVRO_E_INVALID_ARGUMENT;
  CKavroSocketIns connection(descriptor);
  tagPinpadDaemonParam request;
  FillConfirmRequest(&request, slot, operation,
                     (config->token.tokenInfo.flags & KAVRO_TOKEN_USER_PIN_TO_BE_CHANGED) != 0,
                     static_cast<std::uint8_t>(tries));
  const std::uint32_t result = SendRequest(descriptor, request);
  KRW_TRACE(g_TokenTrace, KRW::KRW_TRACE_LEVEL_INFO, "_PressKeyConfirm op %u result %08X\n",
            operation, result);
  return MapConfirmResult(connection, result, true);
}

unsigned int X_ButtonSign_ForFont(CKavroSocketIns* ins, unsigned int slot, unsigned int descriptor,
                                  _S_DEV_CONFIG* config, unsigned int fontGroups,
                                  unsigned char fontFlag) {
  if (ins == nullptr || config == nullptr) return KAVRO_E_INVALID_ARGUMENT;
  unsigned char* text = nullptr;
  std::uint32_t textLength = 0;
  unsigned char* font = nullptr;
  std::uint32_t fontLength = 0;
  if (config->bFontMode & 0x01) {  // the key takes its glyphs from the host
    fontLength = CKavroSocketIns::GetFontLibLength();
    font = const_cast<unsigned char*>(CKavroSocketIns::GetFontLibData());
    if (fontLength == 0 || font == nullptr) {
      KRW_TRACE(g_TokenTrace, kLevelError, "X_ButtonSign_ForFont: no font file\n");
      return KAVRO_E_GENERAL;
    }
    textLength = ins->GetLength();
    if (textLength > PINPAD_INSRECV_MAX) {
      KRW_TRACE(g_TokenTrace, kLevelError, "X_ButtonSign_ForFont: display text of %u bytes\n",
                textLength);
      return KAVRO_E_GENERAL;
    }
    text = const_cast<unsigned char*>(ins->GetData());
  }
  // A busy PIN pad daemon leaves the confirmation to the PIN pad library in this process; a text
  // then goes to the key with the daemon's own glyph-sending poll, so that the key shows it
  // before its button counts.
  SetInProcessSignPollCallback(pinpad_daemon::SignPoll);
  tagPinpadDaemonParam request;
  FillSignConfirmRequest(&request, slot, text, textLength, font, fontLength,
                         config->token.wDataCode == 1, fontGroups, fontFlag);
  const std::uint32_t result = SendRequest(descriptor, request);
  const std::uint32_t mapped = MapConfirmResult(*ins, result, false);
  if (result == PINPAD_POLL_DISPLAY_FAILED) ins->SetCurrentFontMode(config, 1);
  if (mapped == KAVRO_OK) {
    KRW_TRACE(g_TokenTrace, kLevelError, "X_ButtonSign_ForFont result %08X\n", mapped);
  }
  return mapped;
}

unsigned int X_ButtonSign_VKMQ(unsigned int slot, unsigned int descriptor) {
  KRW_TRACE(g_TokenTrace, kLevelError, "X_ButtonSign_VKMQ begin\n");
  CKavroSocketIns connection(descriptor);
  tagPinpadDaemonParam request;
  FillSignConfirmRequest(&request, slot, nullptr, 0, nullptr, 0, false, 0, 0);
  request.padParam.nOptions = PAD_OPTION_CONFIRM;
  request.padParam.nValue20 = PAD_CONFIRM_VALUE20;
  return MapConfirmResult(connection, SendRequest(descriptor, request), true);
}

unsigned int _CriticalSignConfirm(unsigned int slot, unsigned int descriptor) {
  CKavroSocketIns connection(descriptor);
  CKavroPinpad pinpad(KavroPaths::kPinpadLibrary);
  tagPADPARAM& block = *pinpad.GetParam();
  block.nRequestType = PAD_USE_TYPE_SIGNCONFIRM;
  block.nValue20 = PAD_CONFIRM_VALUE20;
  block.nSlotID = slot;
  block.bPinLenBound1 = PAD_PIN_LENGTH_BOUND;
  block.bPinLenBound2 = PAD_PIN_LENGTH_BOUND;
  block.bOption = 1;
  const std::uint32_t result =
      pinpad.CreateKey(descriptor, reinterpret_cast<void*>(&devcmd::DialogPoll<X_CoordinateButs>),
                       PAD_USE_TYPE_SIGNCONFIRM, nullptr);
  return MapConfirmResult(connection, result, true);
}

unsigned int _PressKeyConfirm_HIP(unsigned int slot, unsigned int descriptor,
                                  _S_DEV_CONFIG* config, unsigned int requestType,
                                  unsigned char* reply, unsigned int replyLength, void* unused) {
  (void)descriptor;
  (void)config;
  (void)reply;
  (void)replyLength;
  (void)unused;
  // The key's own keypad takes the PIN: the binding is prepared for it (its poll callback would
  // be X_ButtonCoordinate_PIN_HIP, which only keeps waiting), and nothing is shown on the host.
  CKavroPinpad pinpad(KavroPaths::kPinpadLibrary);
  tagPADPARAM& block = *pinpad.GetParam();
  block.nOptions = 1;
  block.nSlotID = slot;
  block.nRequestType = requestType;
  block.nValue20 = PAD_CONFIRM_VALUE20;
  block.bConfirmFlag = 0;
  block.bSizeA = devcmd::kKeypadSizeByte;
  block.bSizeB = devcmd::kKeypadSizeByte;
  KRW_TRACE(g_TokenTrace, KRW::KRW_TRACE_LEVEL_INFO,
            "_PressKeyConfirm_HIP request %08X: the PIN is entered on the key\n", requestType);
  return KAVRO_OK;
}

void LoadKeypadBinding() {
  const CKavroPinpad binding(KavroPaths::kPinpadLibrary);
  (void)binding;
}

unsigned int X_HipInputPin(unsigned int device) {
  devcmd::ClearPinCoordinate();
  CKavroPinpad pinpad(KavroPaths::kPinpadLibrary);
  tagPADPARAM& block = *pinpad.GetParam();
  block.nValue20 = devcmd::kKeypadValue20;
  block.nOptions = 0;
  const std::uint32_t result = pinpad.Indicator(
      reinterpret_cast<void*>(static_cast<std::uintptr_t>(device)),
      reinterpret_cast<void*>(&devcmd::DialogPoll<X_PinCoordinate>), devcmd::kKeypadIndicatorKind, nullptr);
  if (result == PINPAD_RESULT_OK) return KAVRO_OK;
  if (result == PINPAD_POLL_CANCELLED) return KAVRO_E_CANCELLED;
  if (IsPollStatus(result)) return KAVRO_E_STATUS_BASE + (result & 0xFFFFu);
  return KAVRO_E_GENERAL;
}
