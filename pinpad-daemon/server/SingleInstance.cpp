#include "SingleInstance.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "PinpadFolder.h"
#include "unix/krwunix.fd.h"

namespace pinpad_daemon {
namespace {

// Only this user's daemons lock the file: nobody else may open it (and hold the lock).
constexpr mode_t kLockFileMode = 0600;

}  // namespace

int checkSingleProcess(const std::string& folder) {
  const uid_t user = ::geteuid();
  const std::string path = PinpadLockIn(folder);
  if (path.empty()) return -1;
  // O_NONBLOCK: a FIFO planted at the name must not hold the start up.
  KRW::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                          kLockFileMode));
  if (!fd.valid()) return -1;
  struct stat st {};
  // Only this user (or root) can make names in the folder; whatever is not this user's plain file
  // is not ours to lock all the same.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != user) return -1;
  if (::fchmod(fd.get(), kLockFileMode) != 0) return -1;

  // The open file description's lock (PinpadFolder.h): clients look at it while the daemon
  // starts, also from inside this process, and closing their look must not let it go.
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (::fcntl(fd.get(), F_OFD_SETLK, &lock) == 0) return fd.release();
  // Refused: another daemon runs when a write lock is what stands in the way.
  struct flock held {};
  held.l_type = F_WRLCK;
  held.l_whence = SEEK_SET;
  if (::fcntl(fd.get(), F_OFD_GETLK, &held) == 0 && held.l_type == F_WRLCK) return -1;
  return fd.release();
}

}  // namespace pinpad_daemon
