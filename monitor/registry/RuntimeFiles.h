// The daemon's own run-time files in /tmp (its lock file and its socket files): any local user
// may plant something at those names before the daemon comes (a link, a directory, a FIFO, a
// file of their own), so the daemon clears whatever is there that is not its own file.
#ifndef ZIZEWATCH_RUNTIME_FILES_H
#define ZIZEWATCH_RUNTIME_FILES_H

#include <sys/types.h>

namespace zizewatch {

// Mode of the daemon's lock file: only the daemon may write it, so only the daemon can hold its
// write lock.
constexpr mode_t kLockFileMode = 0644;

// Removes whatever is at path without following a link: a file, link, FIFO or socket is
// unlinked, a directory is moved out of the way and removed with its contents. 0 when nothing
// is left there (a missing entry included), -1 with errno otherwise.
int ClearRuntimePath(const char* path);

// Opens the lock file at path for reading and writing, creating it with kLockFileMode. An entry
// that is not the daemon's own lock file (a link, a directory, a FIFO, another user's file, a
// file with more than one link, or one others may write) is cleared and the file made anew.
// The descriptor (closed on exec), or -1 with errno.
int OpenOwnLockFile(const char* path);

}  // namespace zizewatch

#endif
