// The length field of a command after its 4-byte header.
#ifndef KAVRO_APDU_LENGTH_H
#define KAVRO_APDU_LENGTH_H

namespace devcmd {

// Writes Lc at cmd[4]: one byte, or extended as 00 and a big-endian u16. Returns the length of
// the header with it (5 or 7).
inline unsigned int PutLc(unsigned char* cmd, unsigned int length, bool extended) {
  if (!extended) {
    cmd[4] = static_cast<unsigned char>(length);
    return 5;
  }
  cmd[4] = 0x00;
  cmd[5] = static_cast<unsigned char>(length >> 8);
  cmd[6] = static_cast<unsigned char>(length);
  return 7;
}

}  // namespace devcmd

#endif
