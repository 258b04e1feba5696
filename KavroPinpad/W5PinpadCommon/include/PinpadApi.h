// The entry points of libW5Pinpad_RNB and the handlers and runners behind them.
//
// Plain (C) names, bound by other deliverables with dlsym: Pinpad_Indicator (PIN dialogs and
// the bank's home page, chosen by the request type at offset 24 of the block),
// Pinpad_CreateKeyEx (confirmations on the key's button and the wait dialog, chosen by the pad
// type argument), Pinpad_Param (language code), Pinpad_NSChooseFile, Pinpad_SaveFile and Run.
// The handlers, runners and DePinPadSo are exported under their C++ names; nothing in the
// system imports them.
//
// Hosting: the dialogs and the callbacks run on the thread of the process's QApplication; a
// call from another thread is handed over to it and waits. A process without a QApplication gets
// one GUI thread of the library's own (started at the first request that shows something, after
// checking that a platform can start: the first entry of QT_QPA_PLATFORM's list that is offscreen
// or minimal, or xcb with an X display that answers; else xcb when an X display answers, as a
// Wayland session's does), which serves one request after another for the life of the process;
// the library must therefore never be unloaded (RTLD_NODELETE; it is also linked -z nodelete).
// A process with a QCoreApplication without widgets, or with no usable platform, gets 0xE011FFFF.
//
// No entry throws: an unexpected exception, also from a callback, gives 0xE011FFFF.
#ifndef PINPAD_API_H
#define PINPAD_API_H

#include <cstdint>

#include "PinpadExport.h"
#include "PinpadProtocol.h"

struct _ST_MSGBOX;

extern "C" {
PINPAD_EXPORT std::uint32_t Pinpad_Indicator(void* device, void* callback, tagPADKEYINFO* keyInfo,
                                             tagPADPARAM* param);
PINPAD_EXPORT std::uint32_t Pinpad_CreateKeyEx(std::uint32_t device, void* callback, tagPADKEYINFO* keyInfo,
                                               tagPADPARAM* param, std::uint32_t padType);
// Stores *languageCode as the current language code; returns 0.
PINPAD_EXPORT std::uint32_t Pinpad_Param(std::uint32_t* languageCode);
// Open-file dialog from the current directory: 1 and the path (as the file system spells it,
// terminated) in path, which holds PATH_MAX bytes; 0 when nothing was chosen.
PINPAD_EXPORT int Pinpad_NSChooseFile(char* path);
// Save-file dialog: writes the zero-terminated text's bytes unchanged to the chosen file; 1, or 0
// when nothing was chosen or the file cannot be written.
PINPAD_EXPORT bool Pinpad_SaveFile(char* text);
// Builds a confirmation dialog without parameters, shows it without a modal loop, destroys it.
PINPAD_EXPORT void Run();
}

// Handlers (called by the entries on the GUI thread).
PINPAD_EXPORT std::uint32_t VerifyPinEnc(void* device, void* callback, tagPADKEYINFO* keyInfo, tagPADPARAM* param);
PINPAD_EXPORT std::uint32_t ChangePinEnc(void* device, void* callback, tagPADKEYINFO* keyInfo, tagPADPARAM* param);
PINPAD_EXPORT std::uint32_t InitDevEnc(void* device, void* callback, tagPADKEYINFO* keyInfo, tagPADPARAM* param);
PINPAD_EXPORT std::uint32_t SetPinEnc(void* device, void* callback, tagPADKEYINFO* keyInfo, tagPADPARAM* param);
PINPAD_EXPORT std::uint32_t ConfirmEnc(std::uint32_t device, void* callback, tagPADKEYINFO* keyInfo,
                                       tagPADPARAM* param);
PINPAD_EXPORT std::uint32_t ConfirmSignatureInfoEnc(std::uint32_t device, void* callback, tagPADKEYINFO* keyInfo,
                                                    tagPADPARAM* param);
PINPAD_EXPORT int WaitLongTimeProcessingEnc(void* callback, std::uint32_t type);
PINPAD_EXPORT std::uint32_t OpenWeb();
PINPAD_EXPORT bool SaveLog(void* text);
PINPAD_EXPORT std::uint32_t MessageEnc(std::uint32_t type, _ST_MSGBOX* box);
PINPAD_EXPORT std::uint32_t SetLanguage(void* data, std::uint32_t length);

// Runners: one dialog, run modally; 1 when a PIN was entered (copied as Latin-1 bytes with its
// length), 2 when cancelled.
PINPAD_EXPORT unsigned char VerifyPin(std::uint32_t language, std::uint32_t slot, unsigned char* pin,
                                      unsigned char* pinLength, unsigned char bound1, unsigned char bound2,
                                      bool flag, char* scratch, std::uint32_t word);
PINPAD_EXPORT unsigned char ChangePin(std::uint32_t language, std::uint32_t slot, unsigned char* oldPin,
                                      unsigned char* oldLength, unsigned char* newPin, unsigned char* newLength,
                                      unsigned char bound1, unsigned char bound2, bool flag, char* scratch,
                                      std::uint32_t word);
PINPAD_EXPORT unsigned char InitDev(std::uint32_t language, std::uint32_t slot, unsigned char* pin,
                                    unsigned char* pinLength, unsigned char bound1, unsigned char bound2, bool flag);
PINPAD_EXPORT unsigned char SetPin(std::uint32_t language, std::uint32_t slot, unsigned char* pin,
                                   unsigned char* pinLength, unsigned char bound1, unsigned char bound2, bool flag);
// Confirmation on the key's button: the value left in *result (2 when the dialog ended without
// an answer from the key).
PINPAD_EXPORT std::uint32_t Confirm(std::uint32_t language, std::uint32_t slot, std::uint32_t device, void* callback,
                                    std::uint32_t type, bool flag, unsigned char byte, std::uint32_t pendingCode,
                                    std::uint32_t* result, std::uint32_t word, tagPADPARAM* param);
PINPAD_EXPORT void getConfirmValue(std::uint32_t device, void* callback, std::uint32_t pendingCode,
                                   std::uint32_t* result, tagPADPARAM* param);
PINPAD_EXPORT int WaitLongTimeProcessing(void* callback, std::uint32_t type);

// Exported with an empty constructor; nothing uses it.
class PINPAD_EXPORT DePinPadSo {
 public:
  DePinPadSo();
};

#endif
