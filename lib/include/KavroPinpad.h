// In-process bindings of the PIN pad library (libW5Pinpad_RNB.so, loaded by file name from the
// loader's search path) and the fill functions of the PIN pad requests.
//
// The library keeps a GUI thread and Qt state for the life of the process once it has shown a
// dialog, so it must never be unmapped: both bindings open it with RTLD_NODELETE. CKavroPinpad
// keeps its handle (the library stays loaded); CKavroDialog's dlclose only drops its reference.
#ifndef KAVRO_PINPAD_H
#define KAVRO_PINPAD_H

#include <atomic>
#include <cstdint>
#include <string>

#include "PinpadProtocol.h"
#include "krwapi.h"

// Binding with its own parameter block, for Pinpad_Indicator and Pinpad_CreateKeyEx.
class CKavroPinpad {
 public:
  // Loads the library and binds its entries (a missing one stays null); the block starts zeroed
  // with size 234, byte 14 = 1, byte 15 = 7 and the u32 at 20 = 500.
  explicit CKavroPinpad(const char* libraryName);
  ~CKavroPinpad();
  CKavroPinpad(const CKavroPinpad&) = delete;
  CKavroPinpad& operator=(const CKavroPinpad&) = delete;

  // The block, for callers that fill its fields in place.
  tagPADPARAM* GetParam() noexcept { return &m_param; }
  // Copies all 234 bytes over the block, the constructor's values included.
  void SetParam(tagPADPARAM param) noexcept;
  // Pinpad_Indicator with the block; bytes 12 and 13 become 64/64 (kind 1) or 32/28 where they
  // are 0. 0xE011FFFF when the entry is missing.
  std::uint32_t Indicator(void* device, void* callback, unsigned kind, tagPADKEYINFO* keyInfo);
  // Pinpad_CreateKeyEx with the block; bytes 12 and 13 become 108/32 where they are 0.
  // 0xE011FFFF when the entry is missing.
  std::uint32_t CreateKey(unsigned device, void* callback, unsigned padType,
                          tagPADKEYINFO* keyInfo);
  // The same two on a block of the caller's, which the entry reads and writes instead of the
  // binding's own: a host that runs a request inside another's dialog gives each its own block.
  std::uint32_t Indicator(tagPADPARAM* block, void* device, void* callback, unsigned kind,
                          tagPADKEYINFO* keyInfo);
  std::uint32_t CreateKey(tagPADPARAM* block, unsigned device, void* callback, unsigned padType,
                          tagPADKEYINFO* keyInfo);
  // Tells the library which language its dialogs use (Pinpad_Param with the address of
  // languageId; second is not passed on). Does nothing when the library lacks the entry.
  void SetLangID(unsigned int languageId, unsigned int second);

 private:
  PFN_Pinpad_Indicator m_pfnIndicator;
  PFN_Pinpad_CreateKeyEx m_pfnCreateKeyEx;
  PFN_Pinpad_Param m_pfnParam;
  void* m_pfnVerifyData;        // the library has no such entry; never called
  tagPADPARAM m_param;
  void* m_hLibrary;
  KRW::CLoadModuleT<char> m_module;  // stays empty
};

// Binding for Pinpad_ShowDialog, which the library of this system does not export. The library
// is opened at the first ShowDialog, not at construction: a global binding then costs a program
// that never shows a dialog nothing (the library brings the whole GUI toolkit with it). No lock is
// held while it is opened (a thread holding the dynamic loader's lock may be waiting for ours):
// threads that find it unopened open it each, the first one kept.
class CKavroDialog {
 public:
  explicit CKavroDialog(const char* libraryName);
  ~CKavroDialog();
  CKavroDialog(const CKavroDialog&) = delete;
  CKavroDialog& operator=(const CKavroDialog&) = delete;

  // The entry's result, or 0xE011FFFF when it is missing.
  std::uint32_t ShowDialog(unsigned dialogType, void* data);

 private:
  std::string m_libraryName;
  bool m_hasName;
  std::atomic<void*> m_hLibrary;
};

// The requests of the system, each filled over the whole record (every other byte zero).

// PIN entry for a slot (pad type 0x100001, function type 1, no key connection). keyArrival: the
// arrival number of the key the PIN is for (0: whichever key is in the slot).
void FillVerifyPinRequest(tagPinpadDaemonParam* request, std::uint32_t slot,
                          std::uint8_t triesLeft, std::uint64_t keyArrival = 0);
// Plain confirmation on the key's button of an operation (pad type 999, function type 2, key
// connection lent). pinMustChange: bit 19 of the device record's token flags; count: 6, or the
// PIN tries left.
void FillConfirmRequest(tagPinpadDaemonParam* request, std::uint32_t slot,
                        std::uint32_t operation, bool pinMustChange, std::uint8_t count);
// Confirmation of a text shown on the key (pad type 204, function type 2, key connection lent).
// The text and font blocks are given only when the key takes its glyphs from the host, else
// null and 0. utf16Codes: the key's display codes are UTF-16BE.
void FillSignConfirmRequest(tagPinpadDaemonParam* request, std::uint32_t slot,
                            unsigned char* insRecv, std::uint32_t insRecvLength,
                            unsigned char* fontMap, std::uint32_t fontMapLength,
                            bool utf16Codes, std::uint32_t fontGroups, std::uint8_t displayByte);
// The bank's home page for a key that arrived (pad type 0x100081, function type 1).
void FillOpenWebRequest(tagPinpadDaemonParam* request, std::uint32_t slot);

#endif
