/*
 * Carries the native-messaging framing over private copies of the browser's pipes.
 * TakeProtocolDescriptors must run first, because the readers and the writer use only those
 * copies, which stay -1 until then.
 */
#include "Framing.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace {

int g_protocolIn = -1;
int g_protocolOut = -1;

bool ReadExactly(int fd, char* data, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    ssize_t got = read(fd, data + done, n - done);
    // An interrupted call is retried; a result of 0 means the input ended, so a message cut short
    // returns false.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

bool WriteExactly(int fd, const char* data, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    ssize_t put = write(fd, data + done, n - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    done += static_cast<std::size_t>(put);
  }
  return true;
}

}  // namespace

bool TakeProtocolDescriptors() {
  // The minimum of 3 keeps the copies off descriptors 0 to 2, so the dup2 calls below never close
  // them.
  g_protocolIn = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
  g_protocolOut = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (g_protocolIn < 0 || g_protocolOut < 0) return false;

  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) return false;
  bool ok = dup2(null, STDIN_FILENO) == STDIN_FILENO;
  // Standard output joins standard error; without one, it reads /dev/null as well.
  if (dup2(STDERR_FILENO, STDOUT_FILENO) != STDOUT_FILENO)
    ok = dup2(null, STDOUT_FILENO) == STDOUT_FILENO && ok;
  close(null);
  return ok;
}

bool ReadMessageLength(std::int32_t& len) {
  unsigned char bytes[4];
  len = 0;
  if (!ReadExactly(g_protocolIn, reinterpret_cast<char*>(bytes), sizeof bytes)) return false;
  std::memcpy(&len, bytes, sizeof len);  // the host's byte order
  return true;
}

bool ReadMessageBody(std::string& body, std::int32_t n) {
  // With n equal to 0 no bytes are read and the call returns true with an empty body.
  body.assign(static_cast<std::size_t>(n), '\0');
  return ReadExactly(g_protocolIn, &body[0], body.size());
}

bool WriteMessage(const std::string& text) {
  // A reply over the limit is not sent at all, so the browser never receives a partial frame.
  if (text.size() > kMaxReplyLength) return false;
  const std::uint32_t n = static_cast<std::uint32_t>(text.size());
  std::string frame;
  frame.reserve(4 + text.size());
  // Written least significant byte first: a length of 300 becomes 2C 01 00 00.
  for (int i = 0; i < 4; ++i) frame.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  frame += text;
  return WriteExactly(g_protocolOut, frame.data(), frame.size());
}
