// Socket paths, addresses, non-blocking mode, peer credentials, device locks and time differences.
#include "KavroSocketUtil.h"

#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "KavroPaths.h"
#include "krwerror.h"
#include "unix/krwunix.sync.h"

// Keeps all other status flags. It returns fcntl's negative result when the flags cannot be read,
// -1 when they cannot be set, and errno comes from fcntl.
int setnonblock(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return flags;
  if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return -1;
  return 0;
}

// out must hold KAVRO_PATH_SIZE bytes. It is emptied first, so every failure leaves an empty
// string, and a truncated path also counts as a failure.
int GetTmpPath(char* out, const char* name, const char* extension) {
  if (out == nullptr) return -1;
  out[0] = '\0';
  if (name == nullptr || extension == nullptr) return -1;
  // For example, name "dev" and extension "lock" give kTmpDir followed by "/.dev.lock".
  int n = std::snprintf(out, KAVRO_PATH_SIZE, "%s/.%s.%s", KavroPaths::kTmpDir, name, extension);
  if (n < 0 || static_cast<std::size_t>(n) >= KAVRO_PATH_SIZE) {
    out[0] = '\0';
    return -1;
  }
  return 0;
}

// The address length counts the terminator: a 20-character path gives offsetof(sun_path) + 21. The
// length must stay below sizeof(sun_path) so the terminator fits.
int FillUnixAddress(const char* path, sockaddr_un* address, socklen_t* length) {
  if (path == nullptr || address == nullptr || length == nullptr) return -1;
  std::size_t n = std::strlen(path);
  if (n == 0 || n >= sizeof(address->sun_path)) return -1;
  std::memset(address, 0, sizeof(*address));
  address->sun_family = AF_UNIX;
  std::memcpy(address->sun_path, path, n + 1);
  *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n + 1);
  return 0;
}

int NewUnixStreamSocket() {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // A socket numbered 0 to 2 is moved above stderr so it never takes a standard stream's slot.
  // errno from fcntl is kept across the close that follows.
  if (fd <= STDERR_FILENO) {
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int error = errno;
    ::close(fd);
    if (moved < 0) {
      errno = error;
      return -1;
    }
    fd = moved;
  }
  int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

namespace {

// The monotonic clock does not move with wall-clock changes, so deadlines built on it are not
// shifted.
std::int64_t MonotonicMs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// With a cancel flag and no limit, poll wakes once a second so the flag is checked.
const int kCancelSliceMs = 1000;
// Longest single wait of a receive with a time-out (the deadline is checked between waits).
const std::int64_t kLongestWaitMs = 3600 * 1000;

}  // namespace

// *length holds the capacity on entry and the bytes read on exit, 0 on any failure. One read is
// done, possibly short. Returns 0 on data, -2 when the deadline passed between waits or poll
// reported neither data nor hang-up, wait.expired when a limited poll timed out, and -1 otherwise.
int RecvWhenReadable(int fd, unsigned char* buffer, std::uint32_t* length, const RecvWait& wait) {
  if (length == nullptr) return -1;
  const std::uint32_t capacity = *length;
  *length = 0;
  if (fd <= 0 || buffer == nullptr || capacity == 0) {
    errno = EINVAL;
    return -1;
  }
  auto failed = [&wait](int result, const char* format) {
    const int error = errno;
    if (wait.trace != nullptr)
      KRW_TRACE(*wait.trace, KRW::KRW_TRACE_LEVEL_ERROR, format, error, std::strerror(error));
    return result;
  };
  const bool unlimited = wait.timeoutMs == kRecvNoLimit;
  // Computed even without a limit, but only used when there is one.
  const std::int64_t deadline = MonotonicMs() + wait.timeoutMs;
  for (;;) {
    int waitMs = wait.cancel != nullptr ? kCancelSliceMs : -1;
    if (!unlimited) {
      const std::int64_t left = deadline - MonotonicMs();
      if (left < 0) {
        errno = ETIMEDOUT;
        return -2;
      }
      // Capped at one hour so the value fits poll's int. For example, a 5000 ms limit with 1200 ms
      // already spent polls for 3800 ms.
      waitMs = static_cast<int>(left < kLongestWaitMs ? left : kLongestWaitMs);
    }
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, waitMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (ready == 0) {
      if (!unlimited) {
        errno = ETIMEDOUT;
        return wait.expired;
      }
      // The cancel flag is read only when there is no limit.
      if (wait.cancel != nullptr && wait.cancel->load(std::memory_order_relaxed) != 0) {
        errno = ECANCELED;
        return -1;
      }
      continue;
    }
    // POLLHUP and POLLERR still go on to read, which reports the end of the stream or the error.
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
      errno = (p.revents & POLLNVAL) != 0 ? EBADF : EIO;
      return failed(-2, "KavroTools ClientRecvData  very strange situation!! errno:%d,%s\n");
    }
    // Cleared so the error traced after a zero-byte read is not left over from an earlier call.
    errno = 0;
    const ssize_t n = ::read(fd, buffer, capacity);
    if (n > 0) {
      *length = static_cast<std::uint32_t>(n);
      return 0;
    }
    if (n == 0) return failed(-1, "KavroTools ClientRecvData  peer closed the socket!! errno:%d,%s\n");
    if (errno == EINTR || errno == EAGAIN) continue;
    return failed(-1, "KavroTools ClientRecvData  ignore the signals!! errno:%d,%s\n");
  }
}

// Loops until all length bytes are out, so a zero length returns 0 at once. MSG_NOSIGNAL stops
// SIGPIPE when the peer has gone. Returns -1 for a poll failure or a closed peer, and -2 for a
// missing POLLOUT or a send error.
int SendWhenWritable(int fd, const unsigned char* data, std::uint32_t length,
                     const KRW::CTraceCategory* trace) {
  auto failed = [trace](int result, const char* format) {
    const int error = errno;
    if (trace != nullptr) {
      KRW_TRACE(*trace, KRW::KRW_TRACE_LEVEL_ERROR, format, error, std::strerror(error));
    }
    return result;
  };
  std::uint32_t sent = 0;
  while (sent < length) {
    pollfd p{fd, POLLOUT, 0};
    const int ready = poll(&p, 1, -1);
    if (ready == 0) return failed(-3, "KavroTools ClientSendData  timeout!! errno:%d,%s\n");
    if (ready < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if ((p.revents & POLLOUT) == 0) return -2;
    const ssize_t n = send(fd, data + sent, length - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::uint32_t>(n);
    } else if (n == 0) {
      return failed(-1, "KavroTools ClientSendData  peer closed the socket!! errno:%d,%s\n");
    } else if (errno != EINTR && errno != EAGAIN) {
      return failed(-2, "KavroTools ClientSendData  ignore the signals!! errno:%d,%s\n");
    }
  }
  return 0;
}

int GetPeerUid(int fd, uid_t* uid) {
  if (uid == nullptr) return -1;
  ucred credentials{};
  socklen_t size = sizeof(credentials);
  // SO_PEERCRED gives the peer's credentials as of the connect. A short size counts as failure.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
      size != sizeof(credentials))
    return -1;
  *uid = credentials.uid;
  return 0;
}

// Accepts root or this process's effective user only.
bool IsTrustedPeerUid(uid_t uid) { return uid == 0 || uid == geteuid(); }

namespace {

bool DeviceLockName(const KRW::CString& deviceName, char* path) {
  return GetTmpPath(path, deviceName.GetString(), KavroPaths::kDeviceLockExtension) == 0;
}

}  // namespace

// Returns the TryWait result with no waiting, or -1 when the path or the mutex cannot be made.
int LockForDev(const KRW::CString& deviceName) {
  char path[KAVRO_PATH_SIZE];
  if (!DeviceLockName(deviceName, path)) return -1;
  KRW::CMutexT<char> mutex;
  if (mutex.Create(nullptr, false, path) != 0) return -1;
  return mutex.TryWait(0);
}

// Opens, releases and destroys in that order, returning the first non-zero result.
int RemoveSemFile(const KRW::CString& deviceName) {
  char path[KAVRO_PATH_SIZE];
  if (!DeviceLockName(deviceName, path)) return static_cast<int>(KRW::KRW_E_FAIL);
  KRW::CMutexT<char> mutex;
  int result = mutex.Open(0, false, path);
  if (result != 0) return result;
  result = mutex.Release();
  if (result != 0) return result;
  return mutex.Destroy();
}

std::int64_t time_sub(const timeval& later, const timeval& earlier) {
  std::int64_t seconds = static_cast<std::int64_t>(later.tv_sec) - earlier.tv_sec;
  std::int64_t micros = static_cast<std::int64_t>(later.tv_usec) - earlier.tv_usec;
  // Borrows a second when the microseconds go negative. For example, later 5 s 100 µs and earlier
  // 3 s 900200 µs give 2 s and -900100 µs, then 1 s and 99900 µs, which is 1099900 µs.
  if (micros < 0) {
    seconds -= 1;
    micros += 1000000;
  }
  return seconds * 1000000 + micros;
}
