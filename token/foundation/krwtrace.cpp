// Trace lines, heads, hex dumps and function tracers.
#include "krwtrace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "krwapi.h"
#include "krwerror.h"
#include "krwstring.h"
#include "unix/krwunix.fd.h"

namespace KRW {

namespace {

using Traits = ChTraitsEx<char>;

// Gives errno back as the traced code found it: callers trace a failed call's errno and then
// read it again, so the log's own open (EEXIST for an existing log) must not replace it.
class ErrnoKeeper {
 public:
  ErrnoKeeper() noexcept : m_saved(errno) {}
  ~ErrnoKeeper() { errno = m_saved; }
  ErrnoKeeper(const ErrnoKeeper&) = delete;
  ErrnoKeeper& operator=(const ErrnoKeeper&) = delete;

 private:
  int m_saved;
};

// Appends n bytes behind the head, cut at the head's bound (KRW_TRACE_PART_SIZE with its
// terminator). The head is put together from such pieces without printf: the same bytes as
// the printf form "[%s]", "[%02d,%02d:%02d:%02d.%03d]", "[Level:%d]", "[%s(%d)]" and
// "[PID:%d][TID:%d]" gives, cut at the same place.
void AddText(char* buffer, int* length, const char* text, std::size_t n) {
  if (*length >= KRW_TRACE_PART_SIZE - 1) return;
  const std::size_t room = static_cast<std::size_t>(KRW_TRACE_PART_SIZE - 1 - *length);
  if (n > room) n = room;
  std::memcpy(buffer + *length, text, n);
  *length += static_cast<int>(n);
  buffer[*length] = '\0';
}

void AddText(char* buffer, int* length, const char* text) {
  AddText(buffer, length, text, std::strlen(text));
}

// value as "%0<width>d" writes it (width 1: as "%d").
void AddNumber(char* buffer, int* length, int value, int width) {
  char digits[12];
  int count = 0;
  unsigned int magnitude =
      value < 0 ? 0u - static_cast<unsigned int>(value) : static_cast<unsigned int>(value);
  do {
    digits[count++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  char text[24];
  std::size_t n = 0;
  if (value < 0) text[n++] = '-';
  for (int pad = width - count - (value < 0 ? 1 : 0); pad > 0; --pad) text[n++] = '0';
  while (count > 0) text[n++] = digits[--count];
  AddText(buffer, length, text, n);
}

// Builds head and message of one line into a line buffer of KRW_TRACE_LINE_SIZE bytes; appends a
// line break when asked.
void BuildLine(const CTraceCategory& category, std::uint32_t level, const char* path, int line,
               bool addNewline, const char* format, va_list args, char* text) {
  int length = FormatHeadA(category, level, path, line, text);
  length += Traits::FormatN(text + length, KRW_TRACE_PART_SIZE, format, args);
  if (addNewline) {
    text[length++] = '\n';
    text[length] = '\0';
  }
}

void BuildAndOutput(const CTraceCategory& category, std::uint32_t level, const char* path, int line,
                    bool addNewline, const char* format, va_list args) {
  ErrnoKeeper keep;
  char text[KRW_TRACE_LINE_SIZE];
  BuildLine(category, level, path, line, addNewline, format, args, text);
  TraceOutputA(category, text);
}

void Output(const CTraceCategory& category, std::uint32_t level, const char* path, int line,
            bool addNewline, const char* format, ...) {
  va_list args;
  va_start(args, format);
  BuildAndOutput(category, level, path, line, addNewline, format, args);
  va_end(args);
}

// The hold of the calling thread, if it made one.
thread_local CTraceHold* t_hold = nullptr;

// Writes a finished text of known length: appended to the category's file, or written to
// standard output.
void DeliverNow(const CTraceCategory& category, const char* text, std::size_t length) {
  ErrnoKeeper keep;
  if ((category.GetFlags() & KRW_TRACE_TO_FILE) && category.GetFile() != nullptr) {
    (void)FileTraitsTrace<char>::Append(category.GetFile(), text, length);
  } else {
    Traits::SOutputDebugString(text);
  }
}

// Delivers a finished text: to the thread's hold when it takes it, else at once.
void Deliver(const CTraceCategory& category, const char* text, std::size_t length) {
  if (t_hold != nullptr && t_hold->Take(category, text, length)) return;
  DeliverNow(category, text, length);
}

// Hex lines of data: for each run of up to 16 bytes a TAB, "%02X " per byte and a line break.
void AddHexLines(CTraceBatch& batch, const void* data, int n) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  static const char kDigits[] = "0123456789ABCDEF";
  for (int start = 0; start < n; start += 16) {
    char text[2 + 16 * 3];
    std::size_t length = 0;
    text[length++] = '\t';
    for (int i = start; i < n && i < start + 16; ++i) {
      text[length++] = kDigits[bytes[i] >> 4];
      text[length++] = kDigits[bytes[i] & 0xF];
      text[length++] = ' ';
    }
    text[length++] = '\n';
    batch.Add(text, length);
  }
}

// Log files kept open between lines: the four used last in the process (a deliverable writes
// one or two). Before each line the path is looked at again: the line goes to the descriptor
// only while the path still names that very file (same device and inode), a regular file with
// no other link; otherwise the log is opened anew with every check of the first open, so a log
// deleted, replaced or planted by someone else is handled exactly as when every line opened its
// file. One lock guards the table; a thread that finds it taken (another thread writing, or a
// child forked while one was) opens the log for its own line instead of waiting. All of it is
// constant-initialised and trivially destructible, so lines written while the process or the
// library ends still work.
constexpr std::size_t kKeptLogs = 4;
constexpr std::size_t kKeptPathSize = 256;

struct OpenLog {
  char path[kKeptPathSize] = {};
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
  unsigned long lastUse = 0;
};

std::mutex g_logsLock;
OpenLog g_logs[kKeptLogs];
unsigned long g_logsClock = 0;
bool g_logsRetired = false;  // set when the library ends: every line then opens its log

void Forget(OpenLog& log) {
  if (log.fd >= 0) ::close(log.fd);
  log.fd = -1;
}

// The entry of path; else a free one, or the one used longest ago (its log closed), taken for
// it. Null for a path too long to keep.
OpenLog* FindLog(const char* path) {
  const std::size_t length = std::strlen(path);
  if (length == 0 || length >= kKeptPathSize) return nullptr;
  OpenLog* found = nullptr;
  OpenLog* spare = &g_logs[0];
  for (OpenLog& log : g_logs) {
    if (std::strcmp(log.path, path) == 0) {
      found = &log;
      break;
    }
    if (log.lastUse < spare->lastUse) spare = &log;
  }
  if (found == nullptr) {
    found = spare;
    Forget(*found);
    std::memcpy(found->path, path, length + 1);
  }
  found->lastUse = ++g_logsClock;
  return found;
}

// Appends through the kept descriptor, (re)opening the log when the path no longer names it.
bool AppendKept(OpenLog& log, const char* path, const void* data, std::size_t n) {
  struct stat st {};
  const bool named = ::fstatat(AT_FDCWD, path, &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (log.fd >= 0 && named && st.st_dev == log.dev && st.st_ino == log.ino &&
      S_ISREG(st.st_mode) && st.st_nlink == 1) {
    if (st.st_size > KRW_TRACE_MAX_FILE_SIZE) {
      // Emptied past 100 MiB and opened to everyone again, as a fresh log is.
      if (::ftruncate(log.fd, 0) != 0) {
        Forget(log);
        return false;
      }
      (void)::fchmod(log.fd, 0666);
    }
  } else {
    Forget(log);
    log.fd = ChTraitsEx<char>::SOpenLogDescriptor(path, &st);
    if (log.fd < 0) return false;
    log.dev = st.st_dev;
    log.ino = st.st_ino;
  }
  if (WriteAll(log.fd, data, n)) return true;
  Forget(log);
  return false;
}

// One line with a descriptor of its own: open, append, close.
bool AppendOnce(const char* path, const void* data, std::size_t n) {
  struct stat st {};
  UniqueFd fd(ChTraitsEx<char>::SOpenLogDescriptor(path, &st));
  if (!fd.valid()) return false;
  const bool written = WriteAll(fd.get(), data, n);
  return fd.reset() && written;
}

// Gives the kept descriptors back when the process ends or the library is unloaded.
__attribute__((destructor)) void CloseKeptLogs() {
  std::unique_lock<std::mutex> lock(g_logsLock, std::try_to_lock);
  if (!lock.owns_lock()) return;
  for (OpenLog& log : g_logs) Forget(log);
  g_logsRetired = true;
}

}  // namespace

int FormatHeadA(const CTraceCategory& category, std::uint32_t level, const char* path, int line,
                char* buffer) {
  ErrnoKeeper keep;
  const std::uint32_t flags = category.GetFlags();
  const char* name = category.GetName() != nullptr ? category.GetName() : "";
  int length = 0;
  buffer[0] = '\0';
  auto bracketed = [&](const char* text) {
    AddText(buffer, &length, "[", 1);
    AddText(buffer, &length, text);
    AddText(buffer, &length, "]", 1);
  };
  if (flags & KRW_TRACE_NAME) bracketed(name);
  // The name is a narrow string; the wide flag shows it the same way.
  if (flags & KRW_TRACE_NAME_WIDE) bracketed(name);
  if (flags & KRW_TRACE_TIME) {
    _SYSTEMTIME st;
    API::GetLocalTime(&st);
    AddText(buffer, &length, "[", 1);
    AddNumber(buffer, &length, st.wDay, 2);
    AddText(buffer, &length, ",", 1);
    AddNumber(buffer, &length, st.wHour, 2);
    AddText(buffer, &length, ":", 1);
    AddNumber(buffer, &length, st.wMinute, 2);
    AddText(buffer, &length, ":", 1);
    AddNumber(buffer, &length, st.wSecond, 2);
    AddText(buffer, &length, ".", 1);
    AddNumber(buffer, &length, st.wMilliseconds, 3);
    AddText(buffer, &length, "]", 1);
  }
  if (!(flags & KRW_TRACE_NO_LEVEL)) {
    AddText(buffer, &length, "[Level:", 7);
    AddNumber(buffer, &length, static_cast<int>(level), 1);
    AddText(buffer, &length, "]", 1);
  }
  if (path != nullptr && (flags & (KRW_TRACE_PATH | KRW_TRACE_FILE_NAME))) {
    AddText(buffer, &length, "[", 1);
    AddText(buffer, &length, (flags & KRW_TRACE_PATH) ? path : Traits::SPathFindFileName(path));
    AddText(buffer, &length, "(", 1);
    AddNumber(buffer, &length, line, 1);
    AddText(buffer, &length, ")]", 2);
  }
  if (flags & KRW_TRACE_PID_TID) {
    AddText(buffer, &length, "[PID:", 5);
    AddNumber(buffer, &length, static_cast<int>(API::GetCurrentProcessId()), 1);
    AddText(buffer, &length, "][TID:", 6);
    AddNumber(buffer, &length,
              static_cast<int>(static_cast<std::uint32_t>(API::GetCurrentThreadId())), 1);
    AddText(buffer, &length, "]", 1);
  }
  return length;
}

void TraceVA(const CTraceCategory& category, std::uint32_t level, const char* path, int line,
             const char* format, va_list args) {
  BuildAndOutput(category, level, path, line, false, format, args);
}

void TraceOutputA(const CTraceCategory& category, const char* text) {
  Deliver(category, text, std::strlen(text));
}

void TraceHex(const CTraceCategory& category, const void* data, int n) {
  ErrnoKeeper keep;
  CTraceBatch batch(category);
  AddHexLines(batch, data, n);
}

void TraceHexHead(const CTraceCategory& category, std::uint32_t level, const char* title,
                  const void* data, int n, int shown) {
  if (!category.IsEnabled(level)) return;
  ErrnoKeeper keep;
  if (shown < 0) shown = 0;
  if (shown > n) shown = n;
  CTraceBatch batch(category);
  char text[KRW_TRACE_PART_SIZE];
  int length =
      Traits::FormatNP(text, sizeof(text), "%s(0x%08X):%s", title != nullptr ? title : "",
                       static_cast<unsigned int>(n), (shown <= 0 || shown > 16) ? "\n" : "");
  batch.Add(text, static_cast<std::size_t>(length));
  AddHexLines(batch, data, shown);
  if (shown < n) {
    length = Traits::FormatNP(text, sizeof(text), "\t(%d bytes withheld)\n", n - shown);
    batch.Add(text, static_cast<std::size_t>(length));
  }
}

void CTraceBatch::Add(const char* text, std::size_t length) {
  if (m_length + length >= sizeof(m_text)) Flush();
  if (length >= sizeof(m_text)) length = sizeof(m_text) - 1;
  std::memcpy(m_text + m_length, text, length);
  m_length += length;
}

void CTraceBatch::operator()(std::uint32_t level, const char* path, int line, const char* format,
                             ...) {
  if (!m_category.IsEnabled(level) || format == nullptr) return;
  ErrnoKeeper keep;
  char text[KRW_TRACE_LINE_SIZE];
  va_list args;
  va_start(args, format);
  BuildLine(m_category, level, path, line, false, format, args, text);
  va_end(args);
  Add(text, std::strlen(text));
}

void CTraceBatch::Flush() {
  if (m_length == 0) return;
  m_text[m_length] = '\0';
  Deliver(m_category, m_text, m_length);
  m_length = 0;
}

CTraceHold::CTraceHold(const CTraceCategory& category) noexcept : m_category(category) {
  if (t_hold == nullptr) {
    t_hold = this;
    m_active = true;
  }
}

CTraceHold::~CTraceHold() {
  if (!m_active) return;
  Flush();
  t_hold = nullptr;
}

bool CTraceHold::Take(const CTraceCategory& category, const char* text, std::size_t length) {
  if (&category != &m_category) return false;
  if (m_length + length >= sizeof(m_text)) Flush();
  if (length >= sizeof(m_text)) return false;
  std::memcpy(m_text + m_length, text, length);
  m_length += length;
  return true;
}

void CTraceHold::Flush() {
  if (m_length == 0) return;
  m_text[m_length] = '\0';
  const std::size_t length = m_length;
  m_length = 0;
  DeliverNow(m_category, m_text, length);
}

void FlushHeldTrace() {
  if (t_hold != nullptr) t_hold->Flush();
}

int FileTraitsTrace<char>::Append(const char* path, const void* data, std::size_t n) {
  if (path == nullptr) return static_cast<int>(KRW_E_FAIL);
  {
    std::unique_lock<std::mutex> lock(g_logsLock, std::try_to_lock);
    if (lock.owns_lock() && !g_logsRetired) {
      if (OpenLog* log = FindLog(path)) {
        return AppendKept(*log, path, data, n) ? 0 : static_cast<int>(KRW_E_FAIL);
      }
    }
  }
  // Another thread is writing (or the path is too long to keep, or the library has ended): this
  // line opens the log for itself.
  return AppendOnce(path, data, n) ? 0 : static_cast<int>(KRW_E_FAIL);
}

void CTraceFileAndLineInfo::operator()(const CTraceCategory& category, std::uint32_t level,
                                       const char* format, ...) const {
  if (!category.IsEnabled(level) || format == nullptr) return;
  va_list args;
  va_start(args, format);
  TraceVA(category, level, m_pszPath, m_nLine, format, args);
  va_end(args);
}

CTrace::CTrace(const char* path, int line, const CTraceCategory* category) noexcept
    : m_info(path, line),
      m_pCategory(category != nullptr ? category : &krwTraceGeneral),
      m_nLevel(KRW_TRACE_LEVEL_DETAIL),
      m_dwError(0),
      m_pszFunction(nullptr) {}

CTrace::~CTrace() {
  if (m_pszFunction == nullptr) return;
  if (m_dwError != 0) {
    if (m_pCategory->IsEnabled(KRW_TRACE_LEVEL_ERROR)) {
      Output(*m_pCategory, KRW_TRACE_LEVEL_ERROR, m_info.GetPath(), m_info.GetLine(), false,
             "<Function %s Leave> Error!!!=0x%0x(%d)\n\n", m_pszFunction, m_dwError,
             static_cast<int>(m_dwError));
    }
  } else if (m_pCategory->IsEnabled(m_nLevel)) {
    Output(*m_pCategory, m_nLevel, m_info.GetPath(), m_info.GetLine(), false,
           "<Function %s Leave> OK\n\n", m_pszFunction);
  }
}

void CTrace::Entry(std::uint32_t level, const char* name) {
  m_nLevel = level;
  m_pszFunction = name;
  if (name != nullptr && m_pCategory->IsEnabled(level)) {
    Output(*m_pCategory, level, m_info.GetPath(), m_info.GetLine(), false,
           "<Function %s Entry>\n", name);
  }
}

void CTrace::operator()(const char* format, ...) const {
  if (!m_pCategory->IsEnabled(m_nLevel) || format == nullptr) return;
  va_list args;
  va_start(args, format);
  BuildAndOutput(*m_pCategory, m_nLevel, m_info.GetPath(), m_info.GetLine(), true, format, args);
  va_end(args);
}

void CTrace::WriteHex(std::uint32_t level, const char* title, const void* data, int n) const {
  TraceHexHead(*m_pCategory, level, title, data, n, n);
}

void CTrace::WriteHexHead(std::uint32_t level, const char* title, const void* data, int n,
                          int shown) const {
  TraceHexHead(*m_pCategory, level, title, data, n, shown);
}

}  // namespace KRW
