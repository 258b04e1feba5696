// The signature-information entries of libW5Pinpad_RNB (exported under their C++ names, for
// callers outside the system; nothing in the system calls them): a dialog that shows the
// transaction's fields from XML as a table, chosen rows in bold, a warning and pictures of the
// key's buttons, while it polls the key until the key answers.
//
// The record _S_VKMQ_PINPADDATA lies in the caller's memory (pointer at offset 192 of the block)
// and is read, never written. Natural alignment, not packed.
#ifndef PINPAD_SIGN_INFO_H
#define PINPAD_SIGN_INFO_H

#include <cstddef>
#include <cstdint>

#include "PinpadExport.h"
#include "PinpadProtocol.h"

struct _S_VKMQ_PINPADDATA {
  unsigned char abLeading[16];   // 0: not read by the library
  char* pszWarning;              // 16: zero-terminated UTF-8 warning, or null
  std::uint32_t dwXmlLength;     // 24: bytes at pbXml
  unsigned char* pbXml;          // 32: the signing data, XML
  std::int32_t nEmphasisLength;  // 40: bytes at pszEmphasis; negative: up to its zero byte
  char* pszEmphasis;             // 48: UTF-8 lines (LF-separated) naming the rows shown in bold;
                                 //     at most 1 MiB, as the XML (a longer text names none)
};

static_assert(sizeof(_S_VKMQ_PINPADDATA) == 56, "_S_VKMQ_PINPADDATA is 56 bytes");
static_assert(offsetof(_S_VKMQ_PINPADDATA, pszWarning) == 16, "warning at 16");
static_assert(offsetof(_S_VKMQ_PINPADDATA, dwXmlLength) == 24, "XML length at 24");
static_assert(offsetof(_S_VKMQ_PINPADDATA, pbXml) == 32, "XML at 32");
static_assert(offsetof(_S_VKMQ_PINPADDATA, nEmphasisLength) == 40, "emphasis length at 40");
static_assert(offsetof(_S_VKMQ_PINPADDATA, pszEmphasis) == 48, "emphasis at 48");

// Button poll of the signature-information dialog: the device, a 128-byte buffer (zeroed, its
// first byte 1) and 128. PINPAD_POLL_AGAIN keeps the dialog polling; anything else ends it.
typedef std::uint32_t (*PinpadSignInfoPollCallback)(std::uint32_t device, unsigned char* keyInfo,
                                                    std::uint32_t keyInfoLength);

// The dialog with the record at offset 192 of param, polling every 500 ms; the key's answer, or 2
// when the dialog ended without one. 0xE011FFFF without a block or when no dialog can be shown.
PINPAD_EXPORT std::uint32_t VerifySignInfoEnc(std::uint32_t device, void* callback, tagPADKEYINFO* keyInfo,
                                              tagPADPARAM* param);
// Runs getConfirmSignatureValue and returns *result; language, slot, the byte and the word are
// not used, flag and count have no effect.
PINPAD_EXPORT std::uint32_t ConfirmSignatureInfo(std::uint32_t language, std::uint32_t slot, std::uint32_t device,
                                                 void* callback, _S_VKMQ_PINPADDATA* record, unsigned char byte,
                                                 std::uint32_t pendingCode, std::uint32_t* result, bool flag,
                                                 std::uint32_t count, std::uint32_t word);
PINPAD_EXPORT void getConfirmSignatureValue(std::uint32_t device, void* callback, bool flag, std::uint32_t count,
                                            std::uint32_t pendingCode, std::uint32_t* result,
                                            _S_VKMQ_PINPADDATA* record);
// Does nothing; 0.
PINPAD_EXPORT std::uint32_t VerifySignInfo(std::uint32_t value, unsigned char* data, std::uint32_t length);

#endif
