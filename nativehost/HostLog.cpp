#include "HostLog.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "KavroPaths.h"

namespace {

// The directory without its trailing slash: a trailing slash would make the kernel follow a
// link planted under that name.
std::string LogDirectory() {
  std::string dir = KavroPaths::kNativeHostLogDir;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : m_fd(fd) {}
  ~Descriptor() {
    if (m_fd >= 0) close(m_fd);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int Get() const { return m_fd; }
  int Release() {
    const int fd = m_fd;
    m_fd = -1;
    return fd;
  }

 private:
  int m_fd;
};

// True when the descriptor is the running user's own: the log holds what the bank's pages ask for,
// so neither the directory nor the file may belong to someone else, who could read every line.
bool Ours(int fd, mode_t privateMode) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || st.st_uid != geteuid()) return false;
  // A directory or file of ours that others may read or write (as earlier versions left them)
  // becomes ours alone.
  if ((st.st_mode & 07777) != privateMode && fchmod(fd, privateMode) != 0) return false;
  return true;
}

// Opens the log directory, creating it for the running user only (0700) when it is missing. -1
// when it cannot be made, when something else than a directory (a link, a file) holds its name, or
// when it belongs to another user.
int OpenLogDirectory() {
  const std::string dir = LogDirectory();
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return -1;
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return -1;
  }
  Descriptor fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.Get() < 0 || !Ours(fd.Get(), 0700)) return -1;
  return fd.Release();
}

// Opens the log file for appending, creating it for the running user only (0600), once and without
// waiting: a FIFO planted at its name (where the folder was left open to others) would otherwise
// hold the host at its first line, and a folder or a file it may not open is not worth a retry.
// -1 for a link in the file's place and for anything but a regular file of the running user with
// a single link; the message is then lost.
int OpenLogFile(int dirFd) {
  Descriptor file(openat(dirFd, KavroPaths::kNativeHostLogName,
                         O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC,
                         0600));
  if (file.Get() < 0) return -1;
  struct stat st {};
  if (fstat(file.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
      !Ours(file.Get(), 0600))
    return -1;
  return file.Release();
}

// Deletes the directory entry of the open log file, and only when it still names that file.
void DeleteLogFile(int dirFd, int fd) {
  struct stat open {}, named {};
  if (fstat(fd, &open) != 0) return;
  if (fstatat(dirFd, KavroPaths::kNativeHostLogName, &named, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (open.st_dev != named.st_dev || open.st_ino != named.st_ino) return;
  unlinkat(dirFd, KavroPaths::kNativeHostLogName, 0);
}

void WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void LogMessage(const char* message) {
  Descriptor dir(OpenLogDirectory());
  if (dir.Get() < 0) return;

  std::time_t now = std::time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);

  Descriptor file(OpenLogFile(dir.Get()));
  if (file.Get() < 0) return;
  struct stat st {};
  if (fstat(file.Get(), &st) != 0) return;
  if (st.st_size >= kLogMaxFileSize) {
    DeleteLogFile(dir.Get(), file.Get());
    return;
  }
  // One write per line, so lines of several hosts never interleave.
  WriteAll(file.Get(), std::string(stamp) + " " + message + " \r\n");
}

}  // namespace

void LogPrintf(const char* format, ...) {
  char message[kLogMessageSize];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  if (n < 0) return;
  LogMessage(message);
}

int HexEncode(const unsigned char* data, int n, char* out) {
  if (n < 0) n = 0;
  if (out != nullptr) {
    static const char kDigits[] = "0123456789ABCDEF";
    for (int i = 0; i < n; ++i) {
      out[2 * i] = kDigits[data[i] >> 4];
      out[2 * i + 1] = kDigits[data[i] & 0x0F];
    }
  }
  return 2 * n + 1;
}

void LogHex(const unsigned char* data, int n) {
  std::string text(static_cast<std::size_t>(HexEncode(data, n, nullptr)), '\0');
  HexEncode(data, n, &text[0]);
  LogPrintf("Hex is [%s]", text.c_str());
}
