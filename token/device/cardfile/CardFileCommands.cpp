// Card files (SELECT, READ BINARY, UPDATE BINARY) and random bytes (GET CHALLENGE).
//
// Reads and writes are cut into pieces that fit one key-socket message: at most 2,046 data bytes
// come back per READ BINARY and 2,041 go out per UPDATE BINARY. A piece of up to 255 bytes
// carries its length in one byte, a longer one as 00 HH LL. The file offset travels in P1 P2, so
// a range must end within the first 64 KiB of the file.
#include <cstring>

#include "devcmd/ApduLength.h"
#include "devcmd/KavroSocketIns.h"
#include "krwerror.h"

namespace {

const unsigned int kObjectDirectory = 0xA312;
const unsigned int kApplicationDirectory = 0xDF20;
const unsigned int kApplicationAlias = 0xDDFF;
const unsigned int kOffsetLimit = 0x10000;
const unsigned int kChallengeBytes = 8;

unsigned int FileIdOnKey(unsigned int fileId) {
  if (fileId == 0) return kObjectDirectory;
  if (fileId == kApplicationAlias) return kApplicationDirectory;
  return fileId;
}

bool RangeFits(unsigned int offset, unsigned int length) {
  return static_cast<unsigned long long>(offset) + length <= kOffsetLimit;
}

// 00 ins OH OL and the length field; returns the header's length (5 or 7).
unsigned int BinaryHeader(unsigned char ins, unsigned int offset, unsigned int length,
                          unsigned char* cmd) {
  cmd[0] = 0x00;
  cmd[1] = ins;
  cmd[2] = static_cast<unsigned char>(offset >> 8);
  cmd[3] = static_cast<unsigned char>(offset);
  return devcmd::PutLc(cmd, length, length > 0xFF);
}

}  // namespace

int CKavroSocketIns::SelectICFile(unsigned char p2, unsigned int fileId) {
  const unsigned int id = FileIdOnKey(fileId);
  const unsigned char cmd[] = {0x00, 0xA4, 0x00, p2, 0x02, static_cast<unsigned char>(id >> 8),
                               static_cast<unsigned char>(id)};
  return Execute(cmd, sizeof(cmd));
}

unsigned int CKavroSocketIns::Kavro_SelectPath(unsigned int fileId) {
  return SelectICFile(0x00, fileId) == KAVRO_SW_OK ? 0 : FailureCode();
}

unsigned int CKavroSocketIns::Kavro_ReadBin(unsigned int fileId, unsigned int offset,
                                            unsigned int length, unsigned char* out) {
  if (fileId != 0 && SelectICFile(0x00, fileId) != KAVRO_SW_OK) ThrowFailure();
  if (length == 0) return 0;
  if (out == nullptr || !RangeFits(offset, length)) return KAVRO_E_INVALID_ARGUMENT;
  for (unsigned int done = 0; done < length;) {
    const unsigned int piece = length - done < kMaxReadChunk ? length - done : kMaxReadChunk;
    unsigned char cmd[7];
    const unsigned int n = BinaryHeader(0xB0, offset + done, piece, cmd);
    if (Execute(cmd, n) != KAVRO_SW_OK) return FailureCode();
    // A reply without the whole piece is not a read of it.
    if (GetLength() < piece) return KAVRO_E_GENERAL;
    std::memcpy(out + done, m_pReply, piece);
    done += piece;
  }
  return 0;
}

unsigned int CKavroSocketIns::Kavro_UpdateBin(unsigned int fileId, unsigned int offset,
                                              unsigned int length, const unsigned char* data) {
  if (fileId != 0 && SelectICFile(0x00, fileId) != KAVRO_SW_OK) ThrowFailure();
  if (length == 0) return 0;
  if (data == nullptr || !RangeFits(offset, length)) KRW::KrwThrow(KAVRO_E_INVALID_ARGUMENT);
  unsigned char cmd[kMaxMessage];
  for (unsigned int done = 0; done < length;) {
    const unsigned int piece = length - done < kMaxUpdateChunk ? length - done : kMaxUpdateChunk;
    const unsigned int n = BinaryHeader(0xD6, offset + done, piece, cmd);
    std::memcpy(cmd + n, data + done, piece);
    if (Execute(cmd, n + piece) != KAVRO_SW_OK) ThrowFailure();
    done += piece;
  }
  return 0;
}

unsigned int CKavroSocketIns::Kavro_GetRandBytes(unsigned char* out, unsigned int length) {
  if (length == 0) return 0;
  if (out == nullptr) return KAVRO_E_INVALID_ARGUMENT;
  const unsigned char cmd[] = {0x00, 0x84, 0x00, 0x00, kChallengeBytes};
  for (unsigned int done = 0; done < length;) {
    if (Execute(cmd, sizeof(cmd)) != KAVRO_SW_OK) return FailureCode();
    // Fewer bytes than asked for are no random bytes to hand out.
    if (GetLength() < kChallengeBytes) return KAVRO_E_GENERAL;
    const unsigned int piece = length - done < kChallengeBytes ? length - done : kChallengeBytes;
    std::memcpy(out + done, m_pReply, piece);
    done += piece;
  }
  return 0;
}
