// What a key command leaves on the key for the connection's next one, as ZizeWatch and the token
// library both read it: where ZizeWatch may set a silent connection aside and carry it on later,
// and where the token library may make a read again over a new connection once ZizeWatch ended
// the one it had. Both must agree, or one of them would carry on where the key keeps something
// the other has lost.
//
// - A command that leaves nothing behind: after it the key keeps nothing for the next command but
//   the connection's selected file and the session's font mode and settings (which ZizeWatch sets
//   again for a connection it carries on; the token library makes no read again over a new
//   connection once its connection set them), whatever comes next: a card file's selection, read
//   or write, the device record F0 F6, the PIN information 10 F6, a public key read E0 B4, the
//   display's font mode FC E1 04 and settings F0 FE 00 01 / 00 02, a signature's fetch (E0 2A 9E
//   9A 00, E0 2A EE 9A 00: the key has signed, and the signature taken leaves nothing of the
//   operation), ZizeWatch's own commands 11 11, and the other commands after which the key keeps
//   nothing for the next one (KeptForNone): the reads of its settings and identity items, and
//   what it keeps for good (a key-pair generation or import, its settings) rather than for the
//   command after it.
// - A PIN command's steps: the tries read 10 F6 00 10 04 begins them; key 27's public parts, the
//   challenge and the keypad entry go on with them up to the PIN command (84 20 / 84 24), whose
//   verdict is read against that first count of the tries. No other connection's PIN may come
//   between, so none of them may go on over another connection, or after a silence that let
//   others in.
// - A command that only reads: it changes nothing on the key, and uses nothing the key keeps but
//   the selected file: SELECT, READ BINARY, the device record, the PIN information, a public key
//   read, the reads of KeptForNone that need no challenge, and ZizeWatch's reads of its own (the
//   PIN flags, the PIN cache, the arrival number). A key-pair generation is no read: sent twice,
//   it would make a second pair.
#ifndef KAVRO_KEY_STEPS_H
#define KAVRO_KEY_STEPS_H

#include <cstdint>

namespace keysteps {

// The PIN's tries counter, read before a PIN command and after its verdict: exactly 10 F6 00 10 04.
inline bool IsTriesRead(const std::uint8_t* c, std::uint32_t n) noexcept {
  return n == 5 && c[0] == 0x10 && c[1] == 0xF6 && c[2] == 0x00 && c[3] == 0x10 && c[4] == 0x04;
}

// A step of a PIN command's preparation: the tries read, key 27's modulus or exponent
// (E0 B4 p1 1B 02 20 00), the challenge 00 84 00 00 08, the keypad entry EB 1E 01 E8 00.
inline bool PreparesPinCommand(const std::uint8_t* c, std::uint32_t n) noexcept {
  if (IsTriesRead(c, n)) return true;
  if (n == 7 && c[0] == 0xE0 && c[1] == 0xB4 && c[3] == 0x1B && c[4] == 0x02 && c[5] == 0x20 &&
      c[6] == 0x00)
    return true;
  if (n == 5 && c[0] == 0x00 && c[1] == 0x84 && c[2] == 0x00 && c[3] == 0x00 && c[4] == 0x08)
    return true;
  return n == 5 && c[0] == 0xEB && c[1] == 0x1E && c[2] == 0x01 && c[3] == 0xE8 && c[4] == 0x00;
}

// The user PIN's verification, or its change or setting: 84 20 00 00 / 84 24 00 00.
inline bool IsUserPinCommand(const std::uint8_t* c, std::uint32_t n) noexcept {
  return n >= 4 && c[0] == 0x84 && (c[1] == 0x20 || c[1] == 0x24) && c[2] == 0x00 && c[3] == 0x00;
}

// ZizeWatch's own class: 11 11, answered by it, never sent to the key.
inline bool IsDaemonCommand(const std::uint8_t* c, std::uint32_t n) noexcept {
  return n >= 2 && c[0] == 0x11 && c[1] == 0x11;
}

// The display's font mode FC E1 04 and settings F0 FE 00 01 / 00 02: what the key keeps for the
// session, which ZizeWatch sets again for a connection it carries on, and which a new connection
// does not have.
inline bool SetsSessionState(const std::uint8_t* c, std::uint32_t n) noexcept {
  if (n < 4) return false;
  if (c[0] == 0xFC) return c[1] == 0xE1 && c[2] == 0x04;
  return c[0] == 0xF0 && c[1] == 0xFE && c[2] == 0x00 && (c[3] == 0x01 || c[3] == 0x02);
}

// A signature's fetch: exactly E0 2A 9E 9A 00 or E0 2A EE 9A 00.
inline bool FetchesSignature(const std::uint8_t* c, std::uint32_t n) noexcept {
  return n == 5 && c[0] == 0xE0 && c[1] == 0x2A && (c[2] == 0x9E || c[2] == 0xEE) &&
         c[3] == 0x9A && c[4] == 0x00;
}

// Reads that keep nothing for the next command, each in the form the token library sends it: the
// display's font group count FC E1 02 00 00, its font capability F0 F8 00 00 (with its 10 data
// bytes), its settings F0 FD 00 00 02 / 01 0x 02, the certificate list FC B8 00 00 00 (a
// certificate's pieces, FC B8 01 / 02, go on from each other), whether an initialisation was
// confirmed E0 F0 80 00 00, and the identity items E4 B4 by number (F3) or bank ID value (00).
inline bool ReadKeepingNothing(const std::uint8_t* c, std::uint32_t n) noexcept {
  const auto is = [c](std::uint8_t cla, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2) {
    return c[0] == cla && c[1] == ins && c[2] == p1 && c[3] == p2;
  };
  if (n == 15) return is(0xF0, 0xF8, 0x00, 0x00);
  if (n != 5) return false;
  if (c[0] == 0xF0)
    return c[4] == 0x02 && (is(0xF0, 0xFD, 0x00, 0x00) || is(0xF0, 0xFD, 0x01, 0x01) ||
                            is(0xF0, 0xFD, 0x01, 0x02));
  if (c[4] != 0x00) return false;
  return is(0xFC, 0xE1, 0x02, 0x00) || is(0xFC, 0xB8, 0x00, 0x00) || is(0xE0, 0xF0, 0x80, 0x00) ||
         (c[0] == 0xE4 && c[1] == 0xB4 && (c[3] == 0xF3 || c[3] == 0x00));
}

// Commands besides the card files' and the session's after which the key keeps nothing for the
// next command: the reads above; an identity item answered to a challenge (E4 B4 with its 17
// bytes, which uses the challenge up); what the key keeps for good: a key-pair generation E0 46
// (but an item of a related set with more to come, P1 bit 80 in the form with extended length,
// after which the key waits for the set's next item), a key-pair import E0 48, the settings
// E4 26, F0 F2 and F0 F8 00 02.
inline bool KeptForNone(const std::uint8_t* c, std::uint32_t n) noexcept {
  if (ReadKeepingNothing(c, n)) return true;
  if (n < 5) return false;
  if (c[0] == 0xE0 && c[1] == 0x46) return !(c[4] == 0x00 && (c[2] & 0x80) != 0);
  if (c[0] == 0xE0) return c[1] == 0x48;
  if (c[0] == 0xE4) return c[1] == 0x26 || (c[1] == 0xB4 && n == 5 + 17);
  if (c[0] == 0xF0) return c[1] == 0xF2 || (c[1] == 0xF8 && c[2] == 0x00 && c[3] == 0x02);
  return false;
}

// See above.
inline bool LeavesNothingBehind(const std::uint8_t* c, std::uint32_t n) noexcept {
  if (IsDaemonCommand(c, n) || SetsSessionState(c, n) || FetchesSignature(c, n) ||
      KeptForNone(c, n))
    return true;
  if (n < 4) return false;
  if (c[0] == 0x00) return c[1] == 0xA4 || c[1] == 0xB0 || c[1] == 0xD6;
  if (c[0] == 0xE0) return c[1] == 0xB4;
  return (c[0] == 0xF0 || c[0] == 0x10) && c[1] == 0xF6;
}

// See above. ZizeWatch's reads: 11 11 00 (PIN flags), 07 (PIN cache), 08 (its index), 09 (the
// key's arrival number).
inline bool ReadsOnly(const std::uint8_t* c, std::uint32_t n) noexcept {
  if (IsDaemonCommand(c, n))
    return n >= 3 && (c[2] == 0x00 || c[2] == 0x07 || c[2] == 0x08 || c[2] == 0x09);
  if (ReadKeepingNothing(c, n)) return true;
  if (n < 4) return false;
  if (c[0] == 0x00) return c[1] == 0xA4 || c[1] == 0xB0;
  if (c[0] == 0xE0) return c[1] == 0xB4;
  return (c[0] == 0xF0 || c[0] == 0x10) && c[1] == 0xF6;
}

}  // namespace keysteps

#endif
