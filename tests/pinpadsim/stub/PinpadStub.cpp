// A stand-in for libW5Pinpad_RNB.so without Qt: the entries the in-process bindings call, with the
// confirmation dialog's poll loop and a record of what each entry received. It exports no
// Pinpad_ShowDialog and no Pinpad_VerifyData, as the real library. Tests read the record through
// the PinpadStub_* functions (PinpadStub.h), binding them with dlsym on the same library.
#include "PinpadStub.h"

#include <time.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "PinpadProtocol.h"

#define STUB_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::mutex g_mutex;
PinpadStubRecord g_record;
std::atomic<unsigned> g_pollIntervalMs{PINPAD_POLL_INTERVAL_MS};
std::atomic<unsigned> g_pollLimit{0};
std::atomic<unsigned> g_indicatorResult{0};
// PINs the PIN dialogs type (guarded by g_mutex).
bool g_typing = false;
std::vector<std::string> g_pins;
std::string g_oldPin;

void Remember(const char* entry, unsigned device, unsigned padType, const tagPADPARAM* param) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (std::strcmp(entry, "Pinpad_Indicator") == 0) ++g_record.indicatorCalls;
  if (std::strcmp(entry, "Pinpad_CreateKeyEx") == 0) ++g_record.createKeyCalls;
  g_record.device = device;
  g_record.padType = padType;
  g_record.polls = 0;
  std::memcpy(g_record.block, param, sizeof(g_record.block));
}

void Pause(unsigned ms) {
  timespec t{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0) {
  }
}

// A library as slow to load as the real one on a busy machine: its load takes as many
// milliseconds as RNB_PINPAD_STUB_LOAD_MS says, when it is set.
__attribute__((constructor)) void SlowLoad() {
  const char* ms = std::getenv("RNB_PINPAD_STUB_LOAD_MS");
  if (ms != nullptr && *ms != '\0') Pause(static_cast<unsigned>(std::strtoul(ms, nullptr, 10)));
}

// The confirmation dialog: polls until the callback answers other than "poll again".
std::uint32_t Confirm(std::uint32_t device, PinpadButtonPollCallback poll, tagPADPARAM* p,
                      std::uint32_t closedResult) {
  for (unsigned n = 0;; ++n) {
    const unsigned limit = g_pollLimit.load();
    if (limit != 0 && n >= limit) return closedResult;  // the window was closed
    Pause(g_pollIntervalMs.load());
    unsigned char keyInfo[PINPAD_KEYINFO_SIZE] = {};
    keyInfo[0] = PINPAD_KEYINFO_EVENT_POLL;
    p->nRequestType = PAD_USE_TYPE_SIGNCONFIRM;
    const std::uint32_t r = poll(device, keyInfo, sizeof(keyInfo), p->bDisplayByte, p->cCodeForm,
                                 p->nFontGroups, p->pbInsRecv, &p->nInsRecvLen, p->pbFontMap,
                                 p->nFontMapLen);
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      if (g_record.polls < PINPAD_STUB_MAX_POLLS) g_record.pollResults[g_record.polls] = r;
      ++g_record.polls;
    }
    if (r != PINPAD_POLL_AGAIN) return r;
  }
}

bool IsWrongPin(std::uint32_t r) {
  return r >= PINPAD_RESULT_WRONG_PIN_FIRST && r <= PINPAD_RESULT_WRONG_PIN_LAST;
}

void RememberPin(std::uint32_t r) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_record.pinsTyped < PINPAD_STUB_MAX_PINS) g_record.pinResults[g_record.pinsTyped] = r;
  ++g_record.pinsTyped;
}

unsigned char* Bytes(std::string& s) { return reinterpret_cast<unsigned char*>(&s[0]); }

// The PIN dialogs as the library runs them, a typed PIN for each entry: verify (each PIN until
// one is not wrong, a try counted down for each wrong one; none left: blocked) and set (the old
// PIN and the first typed as the new one). No PIN left: the user cancels.
std::uint32_t TypePins(void* callback, tagPADPARAM* p, std::vector<std::string> pins,
                       std::string oldPin) {
  if (p->nRequestType == PAD_USE_TYPE_SETPIN) {
    if (pins.empty()) return PINPAD_RESULT_CANCELLED;
    const auto set = reinterpret_cast<PinpadChangePinCallback>(callback);
    const std::uint32_t r = set(p->nSlotID, p->nUserType, Bytes(oldPin),
                                static_cast<std::uint32_t>(oldPin.size()), Bytes(pins[0]),
                                static_cast<std::uint32_t>(pins[0].size()));
    RememberPin(r);
    return r;
  }
  if (p->nRequestType != PAD_USE_TYPE_VERIFYPIN) return PINPAD_RESULT_FAILED;
  if (p->bTriesLeft == 0) return PINPAD_RESULT_PIN_LOCKED;
  const auto verify = reinterpret_cast<PinpadVerifyPinCallback>(callback);
  for (std::string& pin : pins) {
    const std::uint32_t r =
        verify(p->nSlotID, p->nUserType, Bytes(pin), static_cast<std::uint32_t>(pin.size()));
    RememberPin(r);
    if (!IsWrongPin(r)) return r;
    if (--p->bTriesLeft == 0) return PINPAD_RESULT_PIN_LOCKED;
  }
  return PINPAD_RESULT_CANCELLED;
}

}  // namespace

STUB_EXPORT std::uint32_t Pinpad_Indicator(void* device, void* callback, tagPADKEYINFO*,
                                           tagPADPARAM* param) {
  if (callback == nullptr || param == nullptr) return PINPAD_RESULT_FAILED;
  Remember("Pinpad_Indicator", static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(device)),
           0, param);
  std::vector<std::string> pins;
  std::string oldPin;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_typing) return g_indicatorResult.load();
    pins = g_pins;
    oldPin = g_oldPin;
    g_record.pinsTyped = 0;
  }
  return TypePins(callback, param, std::move(pins), std::move(oldPin));
}

STUB_EXPORT std::uint32_t Pinpad_CreateKeyEx(std::uint32_t device, void* callback, tagPADKEYINFO*,
                                             tagPADPARAM* param, std::uint32_t padType) {
  if (callback == nullptr || param == nullptr) return PINPAD_RESULT_FAILED;
  Remember("Pinpad_CreateKeyEx", device, padType, param);
  auto poll = reinterpret_cast<PinpadButtonPollCallback>(callback);
  if (padType == PAD_USE_TYPE_CONFIRM) return Confirm(device, poll, param, 2);
  if (padType >= 201 && padType <= 299) return Confirm(device, poll, param, PINPAD_POLL_CANCELLED);
  return PINPAD_RESULT_FAILED;
}

// The variant built with PINPAD_STUB_WITHOUT_PARAM lacks the language entry.
#ifndef PINPAD_STUB_WITHOUT_PARAM
STUB_EXPORT std::uint32_t Pinpad_Param(std::uint32_t* languageCode) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (languageCode != nullptr) g_record.languageCode = *languageCode;
  return 0;
}
#endif

STUB_EXPORT void PinpadStub_Reset() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_record = PinpadStubRecord{};
  g_pollIntervalMs = PINPAD_POLL_INTERVAL_MS;
  g_pollLimit = 0;
  g_indicatorResult = 0;
  g_typing = false;
  g_pins.clear();
  g_oldPin.clear();
}

STUB_EXPORT void PinpadStub_TypePins(const char* pins, const char* oldPin) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_typing = pins != nullptr;
  g_pins.clear();
  g_oldPin = oldPin != nullptr ? oldPin : "";
  if (pins == nullptr) return;
  std::string list = pins;
  for (std::size_t at = 0; !list.empty() && at <= list.size();) {
    const std::size_t end = list.find(';', at);
    g_pins.push_back(list.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
}

STUB_EXPORT void PinpadStub_Configure(unsigned pollIntervalMs, unsigned pollLimit,
                                      unsigned indicatorResult) {
  g_pollIntervalMs = pollIntervalMs;
  g_pollLimit = pollLimit;
  g_indicatorResult = indicatorResult;
}

STUB_EXPORT void PinpadStub_Read(PinpadStubRecord* out) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (out != nullptr) *out = g_record;
}
