// The plain entry points of libW5Pinpad_RNB: dispatch, hosting on the GUI thread (GuiHost.h) and
// one frame that turns any exception into 0xE011FFFF. Requests that show nothing return at once
// and start no thread.
#include <QDir>

#include <climits>

#include "ConfirmGui.h"
#include "GuiHost.h"
#include "MultiLanguageTool.h"
#include "PinpadApi.h"
#include "PinpadTrace.h"

namespace {

// The failure value is typed as whatever f returns, so the same frame serves uint32_t, bool and
// int entries. It catches everything, so the noexcept promise holds.
template <typename F>
auto Frame(F f, decltype(f()) failure) noexcept -> decltype(f()) {
  try {
    return f();
  } catch (...) {
    return failure;
  }
}

}  // namespace

std::uint32_t Pinpad_Indicator(void* device, void* callback, tagPADKEYINFO* keyInfo, tagPADPARAM* param) {
  return Frame(
      [&]() -> std::uint32_t {
        PINPAD_TRACE_HERE("Pinpad_Indicator");
        // Checked before any dialog is built; device and keyInfo are passed on without checks.
        if (callback == nullptr || param == nullptr) return PINPAD_RESULT_FAILED;
        switch (param->nRequestType) {
          case PAD_USE_TYPE_VERIFYPIN:
            // The lambdas capture by reference. This works because RunWithDialogs calls them, if
            // at all, before it returns, either directly or through a blocking queued call.
            return PinpadHost::RunWithDialogs([&] { return VerifyPinEnc(device, callback, keyInfo, param); });
          case PAD_USE_TYPE_CHANGEPIN:
            return PinpadHost::RunWithDialogs([&] { return ChangePinEnc(device, callback, keyInfo, param); });
          case PAD_USE_TYPE_INITDEV:
            return PinpadHost::RunWithDialogs([&] { return InitDevEnc(device, callback, keyInfo, param); });
          case PAD_USE_TYPE_SETPIN:
            return PinpadHost::RunWithDialogs([&] { return SetPinEnc(device, callback, keyInfo, param); });
          case PAD_USE_TYPE_WAIT:
            // Whatever RunWithDialogs returns is dropped; this request always reports
            // PINPAD_RESULT_FAILED.
            PinpadHost::RunWithDialogs([&] {
              WaitLongTimeProcessingEnc(callback, PAD_USE_TYPE_WAIT);
              return PINPAD_RESULT_FAILED;
            });
            return PINPAD_RESULT_FAILED;
          case PAD_USE_TYPE_OPENWEB:
            // Returns 0 when the request ran; if it could not be hosted, RunWithDialogs's failure
            // code comes back instead.
            return PinpadHost::RunWithDialogs([] {
              OpenWeb();
              return 0u;
            });
          default:
            return PINPAD_RESULT_FAILED;
        }
      },
      PINPAD_RESULT_FAILED);
}

std::uint32_t Pinpad_CreateKeyEx(std::uint32_t device, void* callback, tagPADKEYINFO* keyInfo, tagPADPARAM* param,
                                 std::uint32_t padType) {
  return Frame(
      [&]() -> std::uint32_t {
        PINPAD_TRACE_HERE("Pinpad_CreateKeyEx");
        if (callback == nullptr || param == nullptr) return PINPAD_RESULT_FAILED;
        // An inclusive range: pad type 250 takes this branch, while 200 and 300 do not.
        if (padType >= 201 && padType <= 299) {
          return PinpadHost::RunWithDialogs(
              [&] { return ConfirmSignatureInfoEnc(device, callback, keyInfo, param); });
        }
        if (padType == PAD_USE_TYPE_CONFIRM) {
          return PinpadHost::RunWithDialogs([&] { return ConfirmEnc(device, callback, keyInfo, param); });
        }
        // As in Pinpad_Indicator, the wait runs but the entry returns PINPAD_RESULT_FAILED.
        if (padType == PAD_USE_TYPE_WAIT) {
          PinpadHost::RunWithDialogs([&] {
            WaitLongTimeProcessingEnc(callback, PAD_USE_TYPE_WAIT);
            return PINPAD_RESULT_FAILED;
          });
        }
        return PINPAD_RESULT_FAILED;  // 101 to 199 and every other pad type
      },
      PINPAD_RESULT_FAILED);
}

std::uint32_t Pinpad_Param(std::uint32_t* languageCode) {
  // Runs outside Frame and returns 0 in every case.
  MultiLanguageTool::setPinPadLanguageParam(languageCode);
  return 0;
}

int Pinpad_NSChooseFile(char* path) {
  // A null path returns 0 before any GUI thread is started.
  if (path == nullptr) return 0;
  return static_cast<int>(Frame(
      [&]() -> std::uint32_t {
        // The result is compared with 1, so a failure code from RunWithDialogs maps to 0, the same
        // as a cancelled choice.
        return PinpadHost::RunWithDialogs([&] {
          ConfirmGui parent;
          return parent.OpenFileDialg(path) ? 1u : 0u;
        }) == 1u
                   ? 1u
                   : 0u;
      },
      0u));
}

bool Pinpad_SaveFile(char* text) {
  // Here the frame's type is bool, so an exception yields false.
  return Frame([&] { return PinpadHost::RunWithDialogs([&] { return SaveLog(text) ? 1u : 0u; }) == 1u; }, false);
}

// The frame's result is discarded; Run reports nothing to its caller.
void Run() {
  Frame(
      [] {
        return PinpadHost::RunWithDialogs([] {
          ConfirmGui gui;
          gui.show();
          return 0u;
        });
      },
      0u);
}

DePinPadSo::DePinPadSo() {}
