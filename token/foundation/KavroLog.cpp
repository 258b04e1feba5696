// Usage log: two alternating files of Base64-encoded record lines in a world-writable directory
// under /tmp. Everything is reached through a descriptor of the directory opened without
// following links, and a log file is written only when it is a regular file with one link, so
// nothing planted in the directory can redirect a record, a mode change or an emptying.
#include "KavroLog.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>

#include "KavroPaths.h"
#include "unix/krwunix.fd.h"

namespace {

using KRW::UniqueFd;

const mode_t kDirMode = 01777;  // world-writable, sticky: only an entry's owner removes it
const mode_t kFileMode = 0666;
const char* const kLogFiles[2] = {KavroPaths::kUsageLogFile1, KavroPaths::kUsageLogFile2};
const size_t kSerialChars = 16;
const int kOpenFlags = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

// ---- Base64 ----

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Decodes the group of four characters at p into out: the number of bytes (1 to 3), or -1 for a
// bad group. The characters are read in order and reading stops at the first bad one (a NUL
// included), so a group is never read past the end of a terminated text.
int DecodeGroup(const char* p, unsigned char* out) {
  int a = Base64Value(p[0]);
  if (a < 0) return -1;
  int b = Base64Value(p[1]);
  if (b < 0) return -1;
  int c = p[2] == '=' ? 0 : Base64Value(p[2]);
  if (c < 0) return -1;
  int d = p[3] == '=' ? 0 : Base64Value(p[3]);
  if (d < 0) return -1;
  out[0] = static_cast<unsigned char>(a << 2 | b >> 4);
  if (p[2] == '=') return 1;
  out[1] = static_cast<unsigned char>((b & 15) << 4 | c >> 2);
  if (p[3] == '=') return 2;
  out[2] = static_cast<unsigned char>((c & 3) << 6 | d);
  return 3;
}

// ---- the log files ----

bool IsLoggable(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_nlink == 1; }

// Opens the log directory, creating it when it is missing; false when it is not a real
// directory (a link in its place included) or cannot be made.
bool OpenLogDir(UniqueFd* dir) {
  char path[OS::CKavroLog::kPathSize];
  OS::CKavroLog::GetTmpPath(path);
  bool created = false;
  struct stat st;
  if (::lstat(path, &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return false;
  } else {
    if (errno != ENOENT) return false;
    if (::mkdir(path, kDirMode) == 0) {
      created = true;
    } else if (errno != EEXIST) {
      return false;
    }
  }
  dir->reset(::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir->valid()) return false;
  return !created || ::fchmod(dir->get(), kDirMode) == 0;
}

struct FileState {
  bool existed = false;
  off_t size = 0;
  struct timespec mtime = {};
};

// Notes the state of one log file, creating it empty when it does not exist.
bool CheckLogFile(int dir, const char* name, FileState* state) {
  struct stat st;
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return false;
    UniqueFd file(::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | kOpenFlags, kFileMode));
    if (file.valid()) return ::fchmod(file.get(), kFileMode) == 0;
    // Another writer created it in the meantime.
    if (errno != EEXIST || ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  }
  state->existed = true;
  state->size = st.st_size;
  state->mtime = st.st_mtim;
  return true;
}

bool NotNewer(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec <= b.tv_nsec);
}

// Opens a log file for writing when it is a regular file with a single link.
bool OpenLogFile(int dir, const char* name, int flags, UniqueFd* file) {
  file->reset(::openat(dir, name, O_WRONLY | flags | kOpenFlags));
  struct stat st;
  return file->valid() && ::fstat(file->get(), &st) == 0 && IsLoggable(st);
}

// Makes sure the directory and both files exist and chooses the file for the next record
// (0 or 1); the directory stays open in dir.
bool ChooseLogFile(UniqueFd* dir, int* index) {
  if (!OpenLogDir(dir)) return false;
  FileState state[2];
  for (int i = 0; i < 2; ++i) {
    if (!CheckLogFile(dir->get(), kLogFiles[i], &state[i])) return false;
  }
  if (!state[0].existed && !state[1].existed) {
    *index = 0;
  } else if (state[0].size < OS::CKavroLog::kSwitchSize) {
    *index = 0;
  } else if (state[1].size < OS::CKavroLog::kSwitchSize) {
    *index = 1;
  } else {
    // Both full: the older one starts anew.
    *index = NotNewer(state[0].mtime, state[1].mtime) ? 0 : 1;
    UniqueFd file;
    if (!OpenLogFile(dir->get(), kLogFiles[*index], 0, &file)) return false;
    if (::ftruncate(file.get(), 0) != 0) return false;
  }
  return true;
}

const char* ActionName(int type) {
  switch (type) {
    case OS::CKavroLog::LOG_INSERT: return "Insert";
    case OS::CKavroLog::LOG_REMOVE: return "Remove";
    case OS::CKavroLog::LOG_SIGN: return "Sign";
    default: return nullptr;
  }
}

struct Base64Free {
  void operator()(void* p) const { base64_free(p); }
};

}  // namespace

namespace OS {

char* CKavroLog::GetTmpPath(char* path, size_t size) {
  if (path != nullptr && size > 0)
    std::snprintf(path, size, "%s/%s", KavroPaths::kUsageLogParent, KavroPaths::kUsageLogDirName);
  return path;
}

char* CKavroLog::GetFilePath(char* path, const char* name, size_t size) {
  if (path != nullptr && size > 0)
    std::snprintf(path, size, "%s/%s/%s", KavroPaths::kUsageLogParent,
                  KavroPaths::kUsageLogDirName, name != nullptr ? name : "");
  return path;
}

bool CKavroLog::IsFileEXist(const char* path) {
  struct stat st;
  return ::lstat(path, &st) == 0 || errno != ENOENT;
}

int CKavroLog::get_file_size(const char* path) {
  struct stat st;
  if (::lstat(path, &st) != 0) return 0;
  if (st.st_size > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  return static_cast<int>(st.st_size);
}

time_t CKavroLog::get_file_time(const char* path) {
  struct stat st;
  if (::lstat(path, &st) != 0) return 0;
  return st.st_mtime;
}

bool CKavroLog::Init(char* path, size_t size) {
  UniqueFd dir;
  int index;
  if (path == nullptr || !ChooseLogFile(&dir, &index)) return false;
  int n = std::snprintf(path, size, "%s/%s/%s", KavroPaths::kUsageLogParent,
                        KavroPaths::kUsageLogDirName, kLogFiles[index]);
  return n > 0 && static_cast<size_t>(n) < size;
}

void CKavroLog::WriteLog(int type, const char* serial) {
  if (serial == nullptr) return;
  std::string sn(serial, strnlen(serial, kSerialChars));

  // Checked before a file is chosen: choosing may empty the older of two full files.
  const char* action = ActionName(type);
  if (action == nullptr) return;
  UniqueFd dir;
  int index;
  if (!ChooseLogFile(&dir, &index)) return;

  struct timeval now;
  ::gettimeofday(&now, nullptr);
  struct tm local;
  ::localtime_r(&now.tv_sec, &local);
  const char* user = std::getenv("USER");
  if (user == nullptr) user = "";

  char line[kMaxLine + 1];
  int n = std::snprintf(line, sizeof line, "[%02d.%02d.%02d-%02d:%02d:%02d.%03d][%s][%s][%s]\r\n",
                        local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                        local.tm_min, local.tm_sec, static_cast<int>(now.tv_usec / 1000), user,
                        sn.c_str(), action);
  if (n < 0) return;
  size_t length = static_cast<size_t>(n) < kMaxLine ? static_cast<size_t>(n) : kMaxLine;

  std::unique_ptr<char, Base64Free> encoded(
      base64_encode(reinterpret_cast<const unsigned char*>(line), static_cast<int>(length)));
  if (!encoded) return;
  std::string record(encoded.get());
  record += "\r\n";

  UniqueFd file;
  if (!OpenLogFile(dir.get(), kLogFiles[index], O_APPEND, &file)) return;
  KRW::WriteAll(file.get(), record.data(), record.size());
}

}  // namespace OS

char* base64_encode(const unsigned char* data, int length) {
  size_t n = (data != nullptr && length > 0) ? static_cast<size_t>(length) : 0;
  char* out = static_cast<char*>(std::malloc((n + 2) / 3 * 4 + 1));
  if (out == nullptr) return nullptr;
  char* q = out;
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    unsigned v = unsigned(data[i]) << 16 | unsigned(data[i + 1]) << 8 | data[i + 2];
    *q++ = kAlphabet[v >> 18];
    *q++ = kAlphabet[v >> 12 & 63];
    *q++ = kAlphabet[v >> 6 & 63];
    *q++ = kAlphabet[v & 63];
  }
  if (i < n) {
    unsigned v = unsigned(data[i]) << 16 | (i + 1 < n ? unsigned(data[i + 1]) << 8 : 0u);
    *q++ = kAlphabet[v >> 18];
    *q++ = kAlphabet[v >> 12 & 63];
    *q++ = i + 1 < n ? kAlphabet[v >> 6 & 63] : '=';
    *q++ = '=';
  }
  *q = '\0';
  return out;
}

unsigned char* base64_decode(const char* text, int* length) {
  if (length != nullptr) *length = 0;
  size_t chars = text != nullptr ? std::strlen(text) : 0;
  // chars * 3 / 4 + 1, without overflow: every group of four characters gives at most 3 bytes.
  unsigned char* out =
      static_cast<unsigned char*>(std::malloc(chars / 4 * 3 + chars % 4 * 3 / 4 + 1));
  if (out == nullptr) return nullptr;
  size_t count = 0;
  for (const char* p = text; p != nullptr && *p != '\0'; p += 4) {
    int got = DecodeGroup(p, out + count);
    if (got < 0) {
      count = 0;
      break;
    }
    count += static_cast<size_t>(got);
  }
  if (count > static_cast<size_t>(std::numeric_limits<int>::max())) count = 0;  // not countable
  out[count] = 0;
  if (length != nullptr) *length = static_cast<int>(count);
  return out;
}

int decode(const char* text, int n, unsigned char* out) {
  if (n <= 0) return 0;
  if (text == nullptr) {
    return out == nullptr ? static_cast<int>(static_cast<long long>(n) * 3 / 4) : 0;
  }
  size_t total = static_cast<size_t>(n);
  size_t i = 0;
  int count = 0;
  while (i < total) {
    if (text[i] == '\r' || text[i] == '\n') {
      ++i;
      continue;
    }
    if (total - i < 4) break;
    unsigned char group[3];
    int got = DecodeGroup(text + i, group);
    if (got < 0) break;
    if (out != nullptr) std::memcpy(out + count, group, static_cast<size_t>(got));
    count += got;
    i += 4;
  }
  return count;
}

void base64_free(void* p) { std::free(p); }
