#include "SingleInstance.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "KavroPaths.h"
#include "unix/krwunix.fd.h"
#include "unix/krwunix.file.h"

namespace pinpad_daemon {
namespace {

constexpr mode_t kLockFileMode = 0666;

}  // namespace

int checkSingleProcess() {
  // O_NONBLOCK: a FIFO planted at the name must not hold the start up.
  KRW::UniqueFd fd(::open(KavroPaths::kPinpadLockFile,
                          O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kLockFileMode));
  if (!fd.valid()) return -1;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  // Every user's daemon locks the same file: its mode is 0666 whatever the umask took away (a
  // file of another user keeps its own).
  if (st.st_uid == ::geteuid()) (void)::fchmod(fd.get(), kLockFileMode);

  FL::CFileLock lock;
  if (lock.Lock_Set(fd.get(), FL::FL_LOCK_WRITE) == 0) return fd.release();
  // Refused: another daemon runs when a write lock is what stands in the way.
  if (lock.Lock_Get(fd.get(), nullptr) == FL::FL_WRITE_LOCKED) return -1;
  return fd.release();
}

}  // namespace pinpad_daemon
