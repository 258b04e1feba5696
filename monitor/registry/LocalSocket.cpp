// Unix-domain socket pieces shared by the control server and the key threads.
#include "registry/LocalSocket.h"

#include "KavroSocketUtil.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "krwtrace.h"
#include "registry/RuntimeFiles.h"

namespace zizewatch {

UniqueFd CreateListenSocket(const char* path, int backlog, ListenStep* failed) {
  // A null failed points at a local instead, so every step below can record its outcome without
  // checking.
  ListenStep dummy;
  if (failed == nullptr) failed = &dummy;
  *failed = ListenStep::kNone;

  sockaddr_un address;
  socklen_t addressLength = 0;
  // Each failing step records which step it was in *failed and returns an invalid descriptor, with
  // errno from the failing call; an address that does not fit reports ENAMETOOLONG.
  if (FillUnixAddress(path, &address, &addressLength) != 0) {
    *failed = ListenStep::kPath;
    errno = ENAMETOOLONG;
    return UniqueFd();
  }

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    *failed = ListenStep::kSocket;
    return UniqueFd();
  }
  int on = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
    *failed = ListenStep::kOption;
    return UniqueFd();
  }
  // Clears whatever is left at the path first: bind fails on a name that already exists.
  RemoveSockFile(path);
  // The umask is the process's, shared with every thread: the mode is set on the new file
  // itself. Nobody else can remove or replace it in the sticky /tmp meanwhile.
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), addressLength) != 0) {
    *failed = ListenStep::kBind;
    return UniqueFd();
  }
  // The mode is set on the bound file itself without following a symlink; if that fails, the file
  // is removed and the chmod's errno restored, reported as a bind failure.
  if (::fchmodat(AT_FDCWD, path, kSocketFileMode, AT_SYMLINK_NOFOLLOW) != 0) {
    const int error = errno;
    ::unlink(path);
    errno = error;
    *failed = ListenStep::kBind;
    return UniqueFd();
  }
  if (::listen(fd.get(), backlog) != 0) {
    *failed = ListenStep::kListen;
    return UniqueFd();
  }
  if (setnonblock(fd.get()) != 0) {
    *failed = ListenStep::kNonBlocking;
    return UniqueFd();
  }
  return fd;
}

// Short step names for log lines; kNone gives "none".
const char* ListenStepName(ListenStep step) {
  switch (step) {
    case ListenStep::kNone: break;
    case ListenStep::kPath: return "path";
    case ListenStep::kSocket: return "socket";
    case ListenStep::kOption: return "setsockopt";
    case ListenStep::kBind: return "bind";
    case ListenStep::kListen: return "listen";
    case ListenStep::kNonBlocking: return "fcntl";
  }
  return "none";
}

// Always returns 0; a null path does nothing.
int RemoveSockFile(const char* path) {
  if (path != nullptr) ClearRuntimePath(path);
  return 0;
}

// Returns 1 when ready, 0 on time-out, -1 on error; an interrupted poll starts over with the full
// timeout.
int WaitFd(int fd, short events, int timeoutMs) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int rc = ::poll(&p, 1, timeoutMs);
    if (rc > 0) return 1;
    if (rc == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

// Returns 0 once all n bytes are sent, -1 otherwise; MSG_NOSIGNAL turns a closed peer into an
// error rather than SIGPIPE.
int SendAll(int fd, const void* data, size_t n, int sliceMs, const std::function<bool()>& giveUp) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t sent = ::send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      p += sent;
      n -= static_cast<size_t>(sent);
      continue;
    }
    if (sent == 0) return -1;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    // No room: wait for it, a slice at a time, with the thread's held trace lines written.
    KRW::FlushHeldTrace();
    // Waits in sliceMs slices, asking giveUp before each, so a stop is seen within one slice: with
    // 200 ms slices, at most about 200 ms late.
    for (;;) {
      if (giveUp && giveUp()) return -1;
      const int ready = WaitFd(fd, POLLOUT, sliceMs);
      if (ready < 0) return -1;
      if (ready > 0) break;
    }
  }
  return 0;
}

bool GetPeerCredentials(int fd, pid_t* pid, uid_t* uid, gid_t* gid) {
  ucred cred{};
  socklen_t size = sizeof(cred);
  // A failed query or a result of another size counts as unknown; null out-pointers are skipped.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || size != sizeof(cred)) {
    return false;
  }
  if (pid != nullptr) *pid = cred.pid;
  if (uid != nullptr) *uid = cred.uid;
  if (gid != nullptr) *gid = cred.gid;
  return true;
}

}  // namespace zizewatch
