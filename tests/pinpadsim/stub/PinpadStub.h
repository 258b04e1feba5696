// What the stub PIN pad library records, and the functions a test binds to read and steer it:
//   PinpadStub_Reset()                               forget everything, default settings
//   PinpadStub_Configure(intervalMs, limit, result)  poll interval (default 500 ms), polls before
//                                                    the dialog counts as closed (0: none), what
//                                                    Pinpad_Indicator returns (default 0)
//   PinpadStub_TypePins(pins, oldPin)                Pinpad_Indicator's PIN dialogs type these
//                                                    PINs (";"-separated) into the callback;
//                                                    null: none typed, the configured result
//   PinpadStub_Read(PinpadStubRecord*)               the record
#ifndef PINPAD_STUB_H
#define PINPAD_STUB_H

#include <cstdint>

enum { PINPAD_STUB_MAX_POLLS = 64, PINPAD_STUB_MAX_PINS = 16 };

struct PinpadStubRecord {
  unsigned indicatorCalls = 0;
  unsigned createKeyCalls = 0;
  unsigned device = 0;            // the last entry's device argument
  unsigned padType = 0;           // Pinpad_CreateKeyEx's pad type
  unsigned char block[234] = {};  // the last entry's block as it arrived
  unsigned polls = 0;             // callback calls of the last confirmation
  std::uint32_t pollResults[PINPAD_STUB_MAX_POLLS] = {};
  std::uint32_t languageCode = 0;  // Pinpad_Param's last code
  unsigned pinsTyped = 0;          // callback calls of the last typed PIN dialog
  std::uint32_t pinResults[PINPAD_STUB_MAX_PINS] = {};
};

typedef void (*PFN_PinpadStub_Reset)();
typedef void (*PFN_PinpadStub_Configure)(unsigned pollIntervalMs, unsigned pollLimit,
                                         unsigned indicatorResult);
typedef void (*PFN_PinpadStub_Read)(PinpadStubRecord* out);
typedef void (*PFN_PinpadStub_TypePins)(const char* pins, const char* oldPin);

#endif
