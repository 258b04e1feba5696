// Confirmation on the key's button. A command that the key answers 9001 waits for its button;
// the confirmations below have the PIN pad (the PIN pad daemon, lent the key connection, or the
// PIN pad library in this process when the daemon is busy) poll the key until the user presses
// OK or cancel, the key's own time-out runs out or the connection breaks, and map its result:
//
//   PIN pad result   returned     FD 09 1B 00 00 sent first (answer ignored)
//   0                0            no
//   0xA0120008       0x8010002E   no (the connection is gone)
//   0xE011F001       -100         yes (cancelled on the key)
//   0xE011F002       0xE011000F   yes (the key's time-out; _PressKeyConfirm asks for dialog 14)
//   0xA012xxxx       0xE0E0xxxx   yes (a status word of the key met during the poll)
//   0x8010002E       0x8010002E   yes
//   0xE011F004       0xE011FFFF   yes; X_ButtonSign_ForFont then sets font mode 1
//   anything else    0xE011FFFF   yes
//
// The poll callbacks are what the PIN pad library calls every 500 ms while its confirmation
// dialog is open (descriptor of the key connection, event block whose first byte is the event,
// its length): 0xA0112002 keeps the dialog waiting, anything else ends it as its result. Key
// status words map through PinpadPollCodeFromStatus (only an exact 63Cx counts as done).
//
// These functions are internal to the token library (hidden); the PIN pad daemon has its own
// display and button callbacks under other names.
#ifndef KAVRO_KEY_CONFIRM_H
#define KAVRO_KEY_CONFIRM_H

#include <cstdint>

#include "devcmd/DevConfig.h"
#include "devcmd/KavroSocketIns.h"

// Dialog of the PIN pad library asked for after a time-out (the library of this system shows
// none).
inline constexpr unsigned kTimeoutDialog = 14;

// Waits for the button of a PIN, initialisation or key-deletion command that answered 9001:
// a plain confirmation (pad type 999) of `operation` (4 verify PIN, 5 change PIN, 10 delete a
// key, 11 initialise, 12 set PIN) on the connection `descriptor`, with `tries` (the PIN's tries
// left for operation 4, else 6) and the must-change flag of the record's token flags. The mapped
// result; 0xE0110001 without a record.
unsigned int _PressKeyConfirm(unsigned int slot, unsigned int descriptor, _S_DEV_CONFIG* config,
                              unsigned int operation, unsigned int tries);

// Waits for the button of a bank signing that answered 9001 (pad type 204). When the record's
// font mode has bit 0 set the key takes its glyphs from the host: the PIN pad gets the
// connection's current reply (the display text) and the loaded font file; without a font file,
// or with a text longer than the PIN pad takes (2,048 bytes), 0xE011FFFF before any request.
// byte 229 = 1 when the record's data code field is 1 (UTF-16BE display codes). The mapped
// result (a failed glyph transfer sets font mode 1); no dialog after a time-out.
unsigned int X_ButtonSign_ForFont(CKavroSocketIns* ins, unsigned int slot, unsigned int descriptor,
                                  _S_DEV_CONFIG* config, unsigned int fontGroups,
                                  unsigned char fontFlag);

// Keypad PIN entry step of the keypad PIN commands (request types 0x100010, 0x100020, 0x100040,
// 0x100080): loads the PIN pad library binding and fills its block for the key's own keypad
// (u32 at 16 = 1, slot, request type, u32 at 20 = 50, byte 170 = 0, bytes 12 and 13 = 40,
// callback X_ButtonCoordinate_PIN_HIP); shows nothing and returns 0. The reply data of the
// keypad command and the last argument are passed on unread.
unsigned int _PressKeyConfirm_HIP(unsigned int slot, unsigned int descriptor,
                                  _S_DEV_CONFIG* config, unsigned int requestType,
                                  unsigned char* reply, unsigned int replyLength, void* unused);
// Loads the PIN pad library that the keypad step binds, before a keypad operation sends its first
// command: a load takes seconds on a busy machine, and inside the operation it would run while
// the key waits for its keypad (or between the steps of its PIN command), which the daemon does
// not hold for a connection that falls silent while others wait. It stays loaded.
void LoadKeypadBinding();

// The same confirmation as X_ButtonSign_ForFont without display data (pad type 204, empty
// blocks), mapped as _PressKeyConfirm with dialog 14. Nothing in the system calls it.
unsigned int X_ButtonSign_VKMQ(unsigned int slot, unsigned int descriptor);
// The signing confirmation in this process through the PIN pad library (request type 204,
// callback X_CoordinateButs), mapped as _PressKeyConfirm. Nothing in the system calls it.
unsigned int _CriticalSignConfirm(unsigned int slot, unsigned int descriptor);
// PIN entry on the key's own keypad through the PIN pad library's indicator entry (kind 2,
// callback X_PinCoordinate, which gets `device`), after clearing the stored coordinate:
// 0 -> 0, 0xE011F001 -> -100, 0xA012xxxx -> 0xE0E0xxxx, anything else 0xE011FFFF. Nothing in
// the system calls it.
unsigned int X_HipInputPin(unsigned int device);

// ---- poll callbacks ----------------------------------------------------------------------------
// Event 1: FD 00 00 00 00, the status mapped; other events: keep waiting, nothing sent.
unsigned int X_CoordinateButs(unsigned int descriptor, unsigned char* event, unsigned int length);
// Event 1: as X_CoordinateButs; event 7: EB 1E 01 E4 04, the status mapped; event 0x81:
// FD 00 00 DA 00, answer ignored, keep waiting; others: keep waiting.
unsigned int X_ButtonCoordinate_W4_5_Series(unsigned int descriptor, unsigned char* event,
                                            unsigned int length);
// Events 1 and 7: 0 (done), nothing sent; others: keep waiting.
unsigned int X_CoordinateButsSign(unsigned int descriptor, unsigned char* event,
                                  unsigned int length);
// Always keep waiting; nothing sent.
unsigned int X_ButtonCoordinate_PIN_HIP(unsigned int descriptor, unsigned char* event,
                                        unsigned int length);
// Keypad coordinate: event 2 stores event byte 3 and gives 0; event 1 gives 0 once a coordinate
// is stored, else keeps waiting; event 3 keeps waiting; others 0xE011FFFF.
unsigned int X_PinCoordinate(unsigned int device, unsigned char* event, unsigned int length);
// The coordinate X_PinCoordinate stored (0xFF: none).
unsigned char X_PinCoordinateStored();

// The font mode and the font file are members of CKavroSocketIns (SetCurrentFontMode,
// GetCurrentFontMode, GetFontLibLength, GetFontLibData).

#endif
