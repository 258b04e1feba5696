/*
 * Moves length-prefixed frames over a stream socket: each frame is a 4-byte little-endian payload
 * length, then the payload, and the payload is capped at kMaxFrame. SendFrame assembles the whole
 * frame in one buffer and hands it to WriteAll, which loops over partial sends. RecvFrame reads
 * the length and then the payload through ReadAll. RecvOnlyFrame starts with one large read so
 * that a frame which arrived whole costs a single call. The send and receive loops retry on EINTR
 * and treat a zero-byte result as failure.
 */
#include "wire.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace simkey::wire {

namespace {

bool WriteAll(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE, so the
    // caller gets false rather than a dead process.
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    // A zero return counts as failure, so the loop cannot spin without progress.
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool ReadAll(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    // Zero means the peer closed mid-frame.
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

}  // namespace

bool SendFrame(int fd, const void* head, std::size_t head_size, const void* tail,
               std::size_t tail_size) {
  std::size_t total = head_size + tail_size;
  // The size is checked before anything is allocated; with the 1 MiB cap, total also fits the
  // 32-bit length field.
  if (total > kMaxFrame) return false;
  std::vector<std::uint8_t> frame(4 + total);
  // Little-endian: a total of 300 (0x12C) is written as 2C 01 00 00.
  frame[0] = static_cast<std::uint8_t>(total);
  frame[1] = static_cast<std::uint8_t>(total >> 8);
  frame[2] = static_cast<std::uint8_t>(total >> 16);
  frame[3] = static_cast<std::uint8_t>(total >> 24);
  if (head_size) std::memcpy(frame.data() + 4, head, head_size);
  if (tail_size) std::memcpy(frame.data() + 4 + head_size, tail, tail_size);
  return WriteAll(fd, frame.data(), frame.size());
}

namespace {

std::uint32_t FrameLength(const std::uint8_t* len) {
  // Inverse of SendFrame's encoding: 2C 01 00 00 gives 300.
  return std::uint32_t{len[0]} | (std::uint32_t{len[1]} << 8) | (std::uint32_t{len[2]} << 16) |
         (std::uint32_t{len[3]} << 24);
}

}  // namespace

bool RecvFrame(int fd, std::vector<std::uint8_t>& payload) {
  std::uint8_t len[4];
  if (!ReadAll(fd, len, 4)) return false;
  std::uint32_t n = FrameLength(len);
  // The peer's length is bounded before resize, so a corrupt prefix cannot force a huge
  // allocation.
  if (n > kMaxFrame) return false;
  payload.resize(n);
  // A zero-length frame leaves payload empty and reads nothing more.
  return n == 0 || ReadAll(fd, payload.data(), n);
}

bool RecvOnlyFrame(int fd, std::vector<std::uint8_t>& payload) {
  std::uint8_t first[4096];
  std::size_t have = 0;
  while (have < 4) {
    // Asks for up to 4096 bytes although only 4 are needed, so a small frame can come in together
    // with its length.
    ssize_t r = ::recv(fd, first + have, sizeof first - have, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    have += static_cast<std::size_t>(r);
  }
  const std::uint32_t n = FrameLength(first);
  // More than one frame: the peer did not wait for its answer.
  if (n > kMaxFrame || have - 4 > n) return false;
  payload.resize(n);
  // Keeps the payload bytes that came with the header: for n = 10 and a first read of 14 bytes,
  // all 10 are copied here and ReadAll below asks for 0.
  if (have > 4) std::memcpy(payload.data(), first + 4, have - 4);
  // n - (have - 4) cannot wrap, because have - 4 > n was refused above.
  return ReadAll(fd, payload.data() + (have - 4), n - (have - 4));
}

bool WaitReadable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    // Also true on a hang-up or error, since poll reports those events; the read that follows then
    // fails.
    int r = ::poll(&p, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

}  // namespace simkey::wire
