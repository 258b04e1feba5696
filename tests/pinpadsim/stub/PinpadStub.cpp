// A stand-in for libW5Pinpad_RNB.so without Qt: the entries the in-process bindings call, with the
// confirmation dialog's poll loop and a record of what each entry received. It exports no
// Pinpad_ShowDialog and no Pinpad_VerifyData, as the real library. Tests read the record through
// the PinpadStub_* functions (PinpadStub.h), binding them with dlsym on the same library.
#include "PinpadStub.h"

#include <time.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "PinpadProtocol.h"

#define STUB_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::mutex g_mutex;
PinpadStubRecord g_record;
std::atomic<unsigned> g_pollIntervalMs{PINPAD_POLL_INTERVAL_MS};
std::atomic<unsigned> g_pollLimit{0};
std::atomic<unsigned> g_indicatorResult{0};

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

}  // namespace

STUB_EXPORT std::uint32_t Pinpad_Indicator(void* device, void* callback, tagPADKEYINFO*,
                                           tagPADPARAM* param) {
  if (callback == nullptr || param == nullptr) return PINPAD_RESULT_FAILED;
  Remember("Pinpad_Indicator", static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(device)),
           0, param);
  return g_indicatorResult.load();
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
