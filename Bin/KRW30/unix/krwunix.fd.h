// The owner of one file descriptor, and whole-buffer writes to a descriptor.
#ifndef KRW_UNIX_FD_H
#define KRW_UNIX_FD_H

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace KRW {

// Owns one descriptor (-1: none) and closes it when it goes; moves, never copies.
class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : m_fd(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : m_fd(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const noexcept { return m_fd; }
  bool valid() const noexcept { return m_fd >= 0; }
  // Hands the descriptor over to the caller; the owner is empty afterwards.
  int release() noexcept {
    const int fd = m_fd;
    m_fd = -1;
    return fd;
  }
  // Closes the descriptor held, if any, and takes fd. False when close reported an error (for
  // a file just written: the data may not have reached it).
  bool reset(int fd = -1) noexcept {
    bool closed = true;
    if (m_fd >= 0) closed = ::close(m_fd) == 0;
    m_fd = fd;
    return closed;
  }

 private:
  int m_fd = -1;
};

// Writes all n bytes, going on after short writes and interruptions; false on an error.
inline bool WriteAll(int fd, const void* data, std::size_t n) noexcept {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (w == 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace KRW

#endif
