// The stub PIN pad library as a test reaches it: loaded by the library's name (the stub's folder
// first on the loader path), with its record and settings bound by name.
#ifndef PINPAD_STUB_BINDING_H
#define PINPAD_STUB_BINDING_H

#include <dlfcn.h>

#include "KavroPaths.h"
#include "PinpadStub.h"

namespace pinpadsim {

class StubLibrary {
 public:
  StubLibrary() : m_handle(::dlopen(KavroPaths::kPinpadLibrary, RTLD_NOW)) {
    if (m_handle == nullptr) return;
    m_reset = reinterpret_cast<PFN_PinpadStub_Reset>(::dlsym(m_handle, "PinpadStub_Reset"));
    m_configure =
        reinterpret_cast<PFN_PinpadStub_Configure>(::dlsym(m_handle, "PinpadStub_Configure"));
    m_read = reinterpret_cast<PFN_PinpadStub_Read>(::dlsym(m_handle, "PinpadStub_Read"));
    m_typePins =
        reinterpret_cast<PFN_PinpadStub_TypePins>(::dlsym(m_handle, "PinpadStub_TypePins"));
  }
  ~StubLibrary() {
    if (m_handle != nullptr) ::dlclose(m_handle);
  }
  StubLibrary(const StubLibrary&) = delete;
  StubLibrary& operator=(const StubLibrary&) = delete;

  bool ok() const { return m_reset && m_configure && m_read && m_typePins; }
  // Forgets everything; then the poll interval, the polls before a dialog counts as closed
  // (0: none) and what Pinpad_Indicator returns.
  void Reset(unsigned pollIntervalMs = 10, unsigned pollLimit = 0, unsigned indicatorResult = 0) {
    m_reset();
    m_configure(pollIntervalMs, pollLimit, indicatorResult);
  }
  // The PIN dialogs type these PINs (";"-separated; "" types none: the user cancels), the set-PIN
  // dialog with oldPin as the PIN it replaces; null types nothing and answers the configured
  // result.
  void TypePins(const char* pins, const char* oldPin = "") { m_typePins(pins, oldPin); }
  PinpadStubRecord Read() const {
    PinpadStubRecord r;
    m_read(&r);
    return r;
  }

 private:
  void* m_handle;
  PFN_PinpadStub_Reset m_reset = nullptr;
  PFN_PinpadStub_Configure m_configure = nullptr;
  PFN_PinpadStub_Read m_read = nullptr;
  PFN_PinpadStub_TypePins m_typePins = nullptr;
};

}  // namespace pinpadsim

#endif
