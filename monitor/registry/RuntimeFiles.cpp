// The daemon's own run-time files in /tmp, cleared of anything planted at their names.
#include "registry/RuntimeFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

namespace zizewatch {

namespace {

// How deep a planted directory is emptied in place; a deeper one is moved aside instead.
constexpr int kMaxDepth = 8;
// Tries of the lock file's open against someone who keeps planting entries.
constexpr int kLockOpenTries = 4;

// Removes the entry name of the directory dirFd, emptying a directory first. Links are never
// followed: every step goes through descriptors opened with O_NOFOLLOW.
int RemoveTreeAt(int dirFd, const char* name, int depth) {
  if (::unlinkat(dirFd, name, 0) == 0 || errno == ENOENT) return 0;
  if (errno != EISDIR || depth <= 0) return -1;
  const int fd = ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? 0 : -1;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return -1;
  }
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    RemoveTreeAt(fd, entry->d_name, depth - 1);  // the directory's own removal tells
  }
  ::closedir(dir);
  return ::unlinkat(dirFd, name, AT_REMOVEDIR) == 0 || errno == ENOENT ? 0 : -1;
}

// Splits path into its directory (opened) and its last part.
int OpenParent(const char* path, std::string* name) {
  const std::string whole(path);
  const std::size_t slash = whole.rfind('/');
  const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : whole.substr(0, slash);
  *name = slash == std::string::npos ? whole : whole.substr(slash + 1);
  return ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

bool IsOwnLockFile(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1 &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

int ClearRuntimePath(const char* path) {
  if (path == nullptr || *path == '\0') {
    errno = EINVAL;
    return -1;
  }
  std::string name;
  const int parent = OpenParent(path, &name);
  if (parent < 0) return -1;
  int rc = RemoveTreeAt(parent, name.c_str(), kMaxDepth);
  if (rc != 0) {
    // Too deep or not removable: at least the name becomes free.
    static std::atomic<unsigned> counter{0};
    for (int i = 0; i < 16 && rc != 0; ++i) {
      const std::string aside =
          name + ".stale-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
      if (::renameat2(parent, name.c_str(), parent, aside.c_str(), RENAME_NOREPLACE) == 0) {
        RemoveTreeAt(parent, aside.c_str(), kMaxDepth);
        rc = 0;
      } else if (errno != EEXIST) {
        break;
      }
    }
  }
  const int error = errno;
  ::close(parent);
  errno = error;
  return rc;
}

int OpenOwnLockFile(const char* path) {
  for (int attempt = 0; attempt < kLockOpenTries; ++attempt) {
    // O_NONBLOCK: a FIFO planted at the name must not hold the open up.
    const int fd =
        ::open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kLockFileMode);
    if (fd >= 0) {
      struct stat st;
      if (::fstat(fd, &st) == 0 && IsOwnLockFile(st)) {
        // Exactly this mode, whatever the umask took away.
        if (::fchmod(fd, kLockFileMode) == 0) return fd;
      }
      ::close(fd);
    } else if (errno != ELOOP && errno != EISDIR && errno != ENXIO && errno != EACCES &&
               errno != EPERM && errno != ETXTBSY) {
      return -1;  // nothing planted stands in the way: the open itself failed
    }
    if (ClearRuntimePath(path) != 0) return -1;
  }
  errno = EEXIST;
  return -1;
}

}  // namespace zizewatch
