// The PIN pad records and the PIN pad daemon protocol: the 234-byte parameter block of every PIN
// dialog and confirmation (`tagPADPARAM`), the 243-byte request on the daemon's socket
// (`tagPinpadDaemonParam`), pad types, function types, the poll codes of a confirmation and the
// result codes. Every component that fills, sends, receives or reads these records includes this
// header; nobody keeps a copy of the layout.
//
// Both records are packed, integers in the host's byte order (little-endian on x86-64), pointers
// 8 bytes wide. A pointer is an address in the process that wrote it: a receiver never follows a
// pointer it received, only those it writes into its own copy. Every writer zeroes the whole
// record first (ZeroFill) and sets the fields it needs; the constructors set only the few bytes
// named below, so a record that is merely constructed is not yet defined.
//
// The exchange on the socket of the daemon of the client's user, .KavroPinPad_RNB.sock in the
// folder of that user's daemon (PinpadFolder.h) (one request per connection):
//   1. the client connects; 2. the daemon writes its busy-worker count (i32, host order);
//   3. count not 0: the client sends nothing, closes, and serves the request in its own process;
//   4. count 0: the client writes the 243-byte request, byte 242 = 1 when it lends a key
//      connection (descriptor > 0);
//   5. byte 242 set: one message with one data byte 00 and one SCM_RIGHTS descriptor
//      (control length 20);
//   6. function type 2 with pad type 204: two blocks, pbInsRecv then pbFontMap, each a u32 length
//      in host order followed by that many bytes (none for length 0);
//   7. the daemon's reply: a u32 length in host order, then that many bytes; a result is exactly
//      4 bytes, big-endian; anything else counts as 0xE011FFFF.
#ifndef PINPAD_PROTOCOL_H
#define PINPAD_PROTOCOL_H

#include <cstddef>
#include <cstdint>
#include <cstring>

static_assert(sizeof(void*) == 8, "the PIN pad records carry 8-byte pointers");

// ---- pad types (nPadType; for PIN dialogs and the home page also the request type at 24) ------
// verify the user PIN (function type 1)
inline constexpr std::uint32_t PAD_USE_TYPE_VERIFYPIN = 0x100001;
inline constexpr std::uint32_t PAD_USE_TYPE_CHANGEPIN = 0x100002;  // change the PIN (1)
// initialise the key with a new PIN (1)
inline constexpr std::uint32_t PAD_USE_TYPE_INITDEV = 0x100004;
// replace the factory default PIN (1)
inline constexpr std::uint32_t PAD_USE_TYPE_SETPIN = 0x100010;
inline constexpr std::uint32_t PAD_USE_TYPE_OPENWEB = 0x100081;  // open the bank's home page (1)
// confirm a text shown on the key's display (2)
inline constexpr std::uint32_t PAD_USE_TYPE_SIGNCONFIRM = 204;
inline constexpr std::uint32_t PAD_USE_TYPE_WAIT = 301;  // wait dialog of a long operation (3)
inline constexpr std::uint32_t PAD_USE_TYPE_CONFIRM = 999;  // press the key's button to confirm (2)

// Operation codes that a plain confirmation (pad type 999) carries as its request type at 24.
inline constexpr std::uint32_t PAD_CONFIRM_OP_VERIFYPIN = 4;
inline constexpr std::uint32_t PAD_CONFIRM_OP_CHANGEPIN = 5;
inline constexpr std::uint32_t PAD_CONFIRM_OP_DELETEKEY = 10;
inline constexpr std::uint32_t PAD_CONFIRM_OP_INITDEV = 11;
inline constexpr std::uint32_t PAD_CONFIRM_OP_SETPIN = 12;
// with 4, the operations that set the option byte at 28
inline constexpr std::uint32_t PAD_CONFIRM_OP_13 = 13;

// ---- function types (nFunctionType) -------------------------------------------------------------
inline constexpr std::uint32_t PINPAD_FUNC_PIN = 1;  // Pinpad_Indicator; 4-byte result
// Pinpad_CreateKeyEx on the lent connection; 4-byte result
inline constexpr std::uint32_t PINPAD_FUNC_BUTTON = 2;
inline constexpr std::uint32_t PINPAD_FUNC_OPEN_WAIT = 3;  // opens the wait dialog; no reply
// ends the open wait dialog; result 0xE011FFFF
inline constexpr std::uint32_t PINPAD_FUNC_CLOSE_WAIT = 4;
inline constexpr std::uint32_t PINPAD_FUNC_CHOOSE_FILE = 5;  // reply: the one byte 00
inline constexpr std::uint32_t PINPAD_FUNC_SAVE_FILE = 6;  // reply: the one byte 00

// ---- option bits at offset 16 and other fixed field values --------------------------------------
inline constexpr std::uint32_t PAD_OPTION_PIN = 0x2;  // PIN entry and the home page
inline constexpr std::uint32_t PAD_OPTION_CONFIRM = 0x200;  // plain confirmation (pad type 999)
inline constexpr std::uint32_t PAD_USER_TYPE_USER = 2;  // user type at 29: the user PIN
inline constexpr std::uint32_t PAD_PIN_LENGTH_BOUND = 8;  // the two PIN length bounds at 37 and 38
// u32 at 20 from the bindings' constructors
inline constexpr std::uint32_t PAD_BINDING_VALUE20 = 500;
// u32 at 20 in a plain confirmation request
inline constexpr std::uint32_t PAD_CONFIRM_VALUE20 = 50;
// font group count when the key reports none
inline constexpr std::uint32_t PAD_FONT_GROUPS_DEFAULT = 8;

// Size bytes 12 and 13 that a binding fills in where they are 0.
inline constexpr std::uint8_t PAD_SIZE_A_PIN_KIND1 = 64;
inline constexpr std::uint8_t PAD_SIZE_B_PIN_KIND1 = 64;
inline constexpr std::uint8_t PAD_SIZE_A_PIN = 32;
inline constexpr std::uint8_t PAD_SIZE_B_PIN = 28;
inline constexpr std::uint8_t PAD_SIZE_A_CONFIRM = 108;
inline constexpr std::uint8_t PAD_SIZE_B_CONFIRM = 32;
inline constexpr std::uint8_t PAD_BINDING_BYTE14 = 1;
inline constexpr std::uint8_t PAD_BINDING_BYTE15 = 7;

// ---- confirmation poll codes (what a poll callback answers the confirmation dialog) -------------
inline constexpr std::uint32_t PINPAD_POLL_CONFIRMED = 0;  // 9000, 900A (and a wrong-PIN 63Cx)
// 9001: the key still waits for its button
inline constexpr std::uint32_t PINPAD_POLL_AGAIN = 0xA0112002u;
inline constexpr std::uint32_t PINPAD_POLL_CANCELLED = 0xE011F001u;  // 900C: cancelled on the key
inline constexpr std::uint32_t PINPAD_POLL_TIMEOUT = 0xE011F002u;  // 900F: timed out on the key
// the display text could not be sent to the key
inline constexpr std::uint32_t PINPAD_POLL_DISPLAY_FAILED = 0xE011F004u;
// the key connection was lost
inline constexpr std::uint32_t PINPAD_POLL_CONNECTION_LOST = 0xA0120008u;
// the monitor daemon ended the key connection, the key still there (its error reply 0xE0110063,
// KavroProtocol.h): passed on as it is, the requester's result
inline constexpr std::uint32_t PINPAD_POLL_CONNECTION_ENDED = 0xE0110063u;
inline constexpr std::uint32_t PINPAD_POLL_FAILED = 0xE011FFFFu;  // any other failure
// 0xA012xxxx: a key status word xxxx during a poll (the requesters turn it into 0xE0E0xxxx).
inline constexpr std::uint32_t PINPAD_POLL_STATUS_BASE = 0xA0120000u;

// ---- results of a request -----------------------------------------------------------------------
inline constexpr std::uint32_t PINPAD_RESULT_OK = 0;
// a confirmation dialog closed without an answer
inline constexpr std::uint32_t PINPAD_RESULT_DIALOG_CLOSED = 2;
// -100: the user cancelled a PIN dialog
inline constexpr std::uint32_t PINPAD_RESULT_CANCELLED = 0xFFFFFF9Cu;
inline constexpr std::uint32_t PINPAD_RESULT_PIN_LOCKED = 0xE0110010u;
// 0xE0110010 + tries left
inline constexpr std::uint32_t PINPAD_RESULT_WRONG_PIN_FIRST = 0xE0110011u;
inline constexpr std::uint32_t PINPAD_RESULT_WRONG_PIN_LAST = 0xE011001Eu;
inline constexpr std::uint32_t PINPAD_RESULT_FAILED = 0xE011FFFFu;

// ---- exchange limits ----------------------------------------------------------------------------
inline constexpr std::uint32_t PINPAD_REQUEST_SIZE = 243;
// a reply of exactly this length is a result
inline constexpr std::uint32_t PINPAD_RESULT_SIZE = 4;
inline constexpr std::uint32_t PINPAD_REPLY_CAPACITY = 1024;  // the most a client keeps of a reply
// control length of the descriptor message
inline constexpr std::uint32_t PINPAD_FD_CONTROL_LENGTH = 20;
// the most display text a request carries
inline constexpr std::uint32_t PINPAD_INSRECV_MAX = 2048;
// a confirmation dialog polls every 500 ms
inline constexpr std::uint32_t PINPAD_POLL_INTERVAL_MS = 500;

// The 5-byte poll command of a confirmation and the command that ends an unsuccessful one.
inline constexpr unsigned char kPinpadPollCommand[5] = {0xFD, 0x00, 0x00, 0x00, 0x00};
inline constexpr unsigned char kPinpadEndConfirmCommand[5] = {0xFD, 0x09, 0x1B, 0x00, 0x00};

// Maps the result of one poll exchange on a key connection (the key's status word, the monitor
// daemon's 32-bit code from its 6-byte error reply, 0x8010002E there when the key is gone and
// 0xE0110063 when the daemon ended the connection, or 0xFFFFFFFF when the exchange failed) to a
// poll code. Only an exact wrong-PIN word 63Cx counts as confirmed: the key has ended the
// operation and the caller reads its tries counter next. Shared by every poll callback of the
// system (the in-process client, the command layer's callbacks and the PIN pad daemon's).
constexpr std::uint32_t PinpadPollCodeFromStatus(std::uint32_t exchangeResult) noexcept {
  if (exchangeResult == 0xFFFFFFFFu || exchangeResult == 0x8010002Eu)
    return PINPAD_POLL_CONNECTION_LOST;
  if (exchangeResult == PINPAD_POLL_CONNECTION_ENDED) return PINPAD_POLL_CONNECTION_ENDED;
  if ((exchangeResult & 0xFFFFFFF0u) == 0x63C0u) return PINPAD_POLL_CONFIRMED;
  switch (exchangeResult) {
    case 0x9000:
    case 0x900A:
      return PINPAD_POLL_CONFIRMED;
    case 0x9001:
      return PINPAD_POLL_AGAIN;
    case 0x900C:
      return PINPAD_POLL_CANCELLED;
    case 0x900F:
      return PINPAD_POLL_TIMEOUT;
    default:
      return PINPAD_POLL_FAILED;
  }
}

#pragma pack(push, 1)

// The PIN pad parameter block (234 bytes).
struct tagPADPARAM {
  std::uint32_t nSize;          // 0: 234, set by the bindings' constructors
  std::uint8_t Reserved4[8];    // 4
  std::uint8_t bSizeA;          // 12: 64 / 32 / 108 filled by the binding when 0
  std::uint8_t bSizeB;          // 13: 64 / 28 / 32 filled by the binding when 0
  std::uint8_t bByte14;         // 14: 1 from the bindings
  std::uint8_t bByte15;         // 15: 7 from the bindings
  std::uint32_t nOptions;       // 16: PAD_OPTION_PIN, PAD_OPTION_CONFIRM or 0
  std::uint32_t nValue20;       // 20: 500 from the bindings, 50 in a plain confirmation
  std::uint32_t nRequestType;   // 24: pad type, 204, or the confirmed operation's code
  std::uint8_t bOption;         // 28: 1 when the confirmed operation is 4 or 13
  std::uint32_t nUserType;      // 29: 2 = user PIN
  std::uint32_t nSlotID;        // 33: slot id of the key
  std::uint8_t bPinLenBound1;   // 37: 8
  std::uint8_t bPinLenBound2;   // 38: 8
  std::uint8_t bPinLen;         // 39: length of szPin (PIN pad library)
  std::uint8_t bNewPinLen;      // 40: length of szNewPin (PIN pad library)
  std::uint8_t szPin[64];       // 41: PIN or old PIN, Latin-1, no terminating zero
  std::uint8_t szNewPin[64];    // 105: new PIN
  std::uint8_t Reserved169;     // 169
  std::uint8_t bConfirmFlag;    // 170: bit 19 of the token flags in a plain confirmation
  std::uint8_t bTriesLeft;      // 171: PIN tries left; the PIN handlers count it down
  std::uint8_t Reserved172[4];  // 172
  // 176: zeroed by the constructor; in a PIN request (function type 1) the arrival number of the
  // key the PIN is for (KavroProtocol.h), 0 for whichever key is in the slot: the PIN is checked,
  // changed or set only on that key, never on one plugged into the slot since.
  std::uint64_t nKeyArrival;
  std::uint32_t Reserved184;    // 184: zeroed by the constructor
  std::uint8_t Reserved188[4];  // 188
  void* pSignInfo;              // 192: _S_VKMQ_PINPADDATA* (signature-information dialog only)
  std::uint32_t Reserved200;    // 200
  unsigned char* pbInsRecv;     // 204: the key's display text (u16 BE length, 4-byte cells)
  std::uint32_t nInsRecvLen;    // 212: its length; the display callback rewrites it per poll
  unsigned char* pbFontMap;     // 216: the font file's bytes
  std::uint32_t nFontMapLen;    // 224: their length
  std::uint8_t bDisplayByte;    // 228: reserved display byte, 0
  std::int8_t cCodeForm;        // 229: nonzero = cells are UTF-16BE, 0 = GB18030
  std::uint32_t nFontGroups;    // 230: the key's font group count (8 when it reports none)

  // Sets byte 170, the 8 bytes at 176 and the 4 at 184 to zero; nothing else.
  tagPADPARAM() noexcept : bConfirmFlag(0), nKeyArrival(0), Reserved184(0) {}
  // Every byte zero: what every writer does before it sets its fields.
  void ZeroFill() noexcept { std::memset(static_cast<void*>(this), 0, sizeof(*this)); }
};

// The request on the PIN pad daemon's socket (243 bytes).
struct tagPinpadDaemonParam {
  tagPADPARAM padParam;         // 0: the parameter block
  std::uint32_t nPadType;       // 234: pad type
  std::uint32_t nFunctionType;  // 238: function type
  std::uint8_t bHasDescriptor;  // 242: 1 when a key connection descriptor follows

  // The tagPADPARAM constructor on bytes 0 to 233 and byte 242 = 0.
  tagPinpadDaemonParam() noexcept : bHasDescriptor(0) {}
  void ZeroFill() noexcept { std::memset(static_cast<void*>(this), 0, sizeof(*this)); }
};

#pragma pack(pop)

// ---- callbacks the PIN pad library calls, and its entry points ----------------------------------
// Callers pass functions of exactly these shapes (as void*, the entries' parameter type); a
// function of another shape gets an adapter of this shape, never a cast.

// Key-information buffer that a confirmation dialog hands its poll callback: 128 bytes, zeroed,
// the first byte the event (1: poll the button).
inline constexpr std::uint32_t PINPAD_KEYINFO_SIZE = 128;
inline constexpr std::uint8_t PINPAD_KEYINFO_EVENT_POLL = 1;

// Verify PIN (KavroT_Login): slot, user type, PIN bytes, PIN length.
typedef std::uint32_t (*PinpadVerifyPinCallback)(std::uint32_t slot, std::uint32_t userType,
                                                 unsigned char* pin, std::uint32_t pinLength);
// Change or set the PIN (KavroT_ChangePin, KavroT_SetPin).
typedef std::uint32_t (*PinpadChangePinCallback)(std::uint32_t slot, std::uint32_t userType,
                                                 unsigned char* oldPin, std::uint32_t oldLength,
                                                 unsigned char* newPin, std::uint32_t newLength);
// Initialise the key (KavroT_InitToken): slot, the _S_DEV_INITINFO record.
typedef std::uint32_t (*PinpadInitDevCallback)(std::uint32_t slot, void* initInfo);
// Button poll of a confirmation dialog, every 500 ms: the device (descriptor of the key
// connection), the key-information buffer and its length (128), then from the caller's block the
// byte at 228, the byte at 229, the word at 230, the display-text pointer at 204, the address of
// its length at 212, the font-map pointer at 216 and its length at 224. PINPAD_POLL_AGAIN keeps
// the dialog polling; anything else ends it and is its result.
typedef std::uint32_t (*PinpadButtonPollCallback)(std::uint32_t device, unsigned char* keyInfo,
                                                  std::uint32_t keyInfoLength,
                                                  std::uint8_t displayByte, std::int8_t codeForm,
                                                  std::uint32_t fontGroups,
                                                  unsigned char* insRecv,
                                                  std::uint32_t* insRecvLength,
                                                  unsigned char* fontMap,
                                                  std::uint32_t fontMapLength);
// End test of a wait dialog: true once the long operation has ended.
typedef bool (*PinpadWaitEndCallback)();

// Opaque key-information block of the entries; every caller in the system passes null.
struct tagPADKEYINFO;

// Entry points of libW5Pinpad_RNB.so, bound by name with dlsym.
typedef std::uint32_t (*PFN_Pinpad_Indicator)(void* device, void* callback, tagPADKEYINFO* keyInfo,
                                              tagPADPARAM* param);
typedef std::uint32_t (*PFN_Pinpad_CreateKeyEx)(std::uint32_t device, void* callback,
                                                tagPADKEYINFO* keyInfo, tagPADPARAM* param,
                                                std::uint32_t padType);
typedef std::uint32_t (*PFN_Pinpad_Param)(std::uint32_t* languageCode);
// Looked up by the loaders; the library of this system exports neither.
typedef std::uint32_t (*PFN_Pinpad_ShowDialog)(std::uint32_t dialogType, void* data);
inline constexpr const char kPinpadIndicatorName[] = "Pinpad_Indicator";
inline constexpr const char kPinpadCreateKeyExName[] = "Pinpad_CreateKeyEx";
inline constexpr const char kPinpadParamName[] = "Pinpad_Param";
inline constexpr const char kPinpadVerifyDataName[] = "Pinpad_VerifyData";
inline constexpr const char kPinpadShowDialogName[] = "Pinpad_ShowDialog";

static_assert(sizeof(tagPADPARAM) == 234, "tagPADPARAM is 234 bytes");
static_assert(offsetof(tagPADPARAM, nSize) == 0, "size at 0");
static_assert(offsetof(tagPADPARAM, Reserved4) == 4, "reserved at 4");
static_assert(offsetof(tagPADPARAM, bSizeA) == 12, "size value A at 12");
static_assert(offsetof(tagPADPARAM, bSizeB) == 13, "size value B at 13");
static_assert(offsetof(tagPADPARAM, bByte14) == 14, "byte 14");
static_assert(offsetof(tagPADPARAM, bByte15) == 15, "byte 15");
static_assert(offsetof(tagPADPARAM, nOptions) == 16, "option bits at 16");
static_assert(offsetof(tagPADPARAM, nValue20) == 20, "u32 at 20");
static_assert(offsetof(tagPADPARAM, nRequestType) == 24, "request type at 24");
static_assert(offsetof(tagPADPARAM, bOption) == 28, "option byte at 28");
static_assert(offsetof(tagPADPARAM, nUserType) == 29, "user type at 29");
static_assert(offsetof(tagPADPARAM, nSlotID) == 33, "slot id at 33");
static_assert(offsetof(tagPADPARAM, bPinLenBound1) == 37, "PIN length bound at 37");
static_assert(offsetof(tagPADPARAM, bPinLenBound2) == 38, "PIN length bound at 38");
static_assert(offsetof(tagPADPARAM, bPinLen) == 39, "PIN length at 39");
static_assert(offsetof(tagPADPARAM, bNewPinLen) == 40, "new PIN length at 40");
static_assert(offsetof(tagPADPARAM, szPin) == 41, "PIN at 41");
static_assert(offsetof(tagPADPARAM, szNewPin) == 105, "new PIN at 105");
static_assert(offsetof(tagPADPARAM, Reserved169) == 169, "reserved at 169");
static_assert(offsetof(tagPADPARAM, bConfirmFlag) == 170, "confirmation flag at 170");
static_assert(offsetof(tagPADPARAM, bTriesLeft) == 171, "tries left at 171");
static_assert(offsetof(tagPADPARAM, Reserved172) == 172, "reserved at 172");
static_assert(offsetof(tagPADPARAM, nKeyArrival) == 176, "key arrival at 176");
static_assert(offsetof(tagPADPARAM, Reserved184) == 184, "reserved u32 at 184");
static_assert(offsetof(tagPADPARAM, Reserved188) == 188, "reserved at 188");
static_assert(offsetof(tagPADPARAM, pSignInfo) == 192, "signature information at 192");
static_assert(offsetof(tagPADPARAM, Reserved200) == 200, "reserved u32 at 200");
static_assert(offsetof(tagPADPARAM, pbInsRecv) == 204, "pbInsRecv at 204");
static_assert(offsetof(tagPADPARAM, nInsRecvLen) == 212, "pbInsRecv length at 212");
static_assert(offsetof(tagPADPARAM, pbFontMap) == 216, "pbFontMap at 216");
static_assert(offsetof(tagPADPARAM, nFontMapLen) == 224, "pbFontMap length at 224");
static_assert(offsetof(tagPADPARAM, bDisplayByte) == 228, "display byte at 228");
static_assert(offsetof(tagPADPARAM, cCodeForm) == 229, "code form at 229");
static_assert(offsetof(tagPADPARAM, nFontGroups) == 230, "font group count at 230");

static_assert(sizeof(tagPinpadDaemonParam) == PINPAD_REQUEST_SIZE, "request is 243 bytes");
static_assert(offsetof(tagPinpadDaemonParam, padParam) == 0, "block at 0");
static_assert(offsetof(tagPinpadDaemonParam, nPadType) == 234, "nPadType at 234");
static_assert(offsetof(tagPinpadDaemonParam, nFunctionType) == 238, "nFunctionType at 238");
static_assert(offsetof(tagPinpadDaemonParam, bHasDescriptor) == 242, "descriptor flag at 242");

#endif
