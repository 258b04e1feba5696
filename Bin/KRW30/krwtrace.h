// Trace categories and the call-site tracers.
//
// A category names a log (a file under /tmp, or standard output when it has none), fixes which
// fields begin each line and the highest level that is written. Call sites write formatted lines
// with their source file and line (KRW_TRACE / CTraceFileAndLineInfo), hex dumps, and function
// entry and leave lines (CTrace). Tracing never fails its caller: a line that cannot be written
// is lost, and errno is left as the caller had it. Secrets (PINs, PIN-cache records, keys) are never written: dump commands that carry
// them with WriteHexHead, which shows a header and the length only.
#ifndef KRW_TRACE_H
#define KRW_TRACE_H

#include <cstdarg>
#include <cstdint>
#include <cstdio>

namespace KRW {

// Category flags.
enum : std::uint32_t {
  KRW_TRACE_NAME = 0x1,          // "[name]"; always set by the constructor
  KRW_TRACE_NAME_WIDE = 0x2,     // "[name]" (the wide form; no category of the system uses it)
  KRW_TRACE_TIME = 0x4,          // "[dd,hh:mm:ss.000]"; set whenever a file is given
  KRW_TRACE_PATH = 0x8,          // "[path(line)]" as the call site gave it
  KRW_TRACE_FILE_NAME = 0x10,    // "[file(line)]": the path after its last '/' (without 0x8)
  KRW_TRACE_PID_TID = 0x20,      // "[PID:%d][TID:%d]"
  KRW_TRACE_NO_LEVEL = 0x40,     // leave out "[Level:%d]"
  KRW_TRACE_TO_FILE = 0x1000000,  // append to the category's file instead of standard output
};

// Levels in use: lower numbers are more important.
enum : std::uint32_t {
  KRW_TRACE_LEVEL_ERROR = 3,
  KRW_TRACE_LEVEL_INFO = 5,
  KRW_TRACE_LEVEL_PROGRESS = 6,
  KRW_TRACE_LEVEL_DETAIL = 7,
};

// Bytes of a log file past which the next line empties it (100 MiB).
constexpr long long KRW_TRACE_MAX_FILE_SIZE = 104857600LL;

class CTraceCategory {
 public:
  constexpr CTraceCategory(std::uint32_t flags, std::uint32_t level, const char* name,
                           const char* file) noexcept
      : m_dwFlags(InitialFlags(flags | KRW_TRACE_NAME, file)),
        m_nLevel(level),
        m_pszName(name),
        m_pszFile(file) {}

  void Init(std::uint32_t flags, std::uint32_t level, const char* name, const char* file) noexcept {
    m_dwFlags = InitialFlags(flags, file);
    m_nLevel = level;
    m_pszName = name;
    m_pszFile = file;
  }

  std::uint32_t GetFlags() const noexcept { return m_dwFlags; }
  std::uint32_t GetLevel() const noexcept { return m_nLevel; }
  const char* GetName() const noexcept { return m_pszName; }
  const char* GetFile() const noexcept { return m_pszFile; }
  bool IsEnabled(std::uint32_t level) const noexcept { return level <= m_nLevel; }

 private:
  static constexpr std::uint32_t InitialFlags(std::uint32_t flags, const char* file) noexcept {
    return file != nullptr ? (flags | KRW_TRACE_TO_FILE | KRW_TRACE_TIME) : flags;
  }

  std::uint32_t m_dwFlags;
  std::uint32_t m_nLevel;
  const char* m_pszName;
  const char* m_pszFile;
};

// The library's own category: "TraceGeneral", file name and line, level 4, standard output.
extern CTraceCategory krwTraceGeneral;

// Size of a line buffer, of its head and of its message.
constexpr int KRW_TRACE_LINE_SIZE = 2048;
constexpr int KRW_TRACE_PART_SIZE = 1024;

// Builds the head of a line into buffer (at most KRW_TRACE_PART_SIZE bytes); returns its length.
int FormatHeadA(const CTraceCategory& category, std::uint32_t level, const char* path, int line,
                char* buffer);
// Builds and writes one line: head, then the formatted message (cut at 1,024 bytes). The message
// carries its own line break.
void TraceVA(const CTraceCategory& category, std::uint32_t level, const char* path, int line,
             const char* format, va_list args);
// Delivers a finished text: appended to the category's file, or written to standard output.
void TraceOutputA(const CTraceCategory& category, const char* text);
// Hex lines of data without head and without a level test: a TAB, "%02X " per byte, a line
// break, 16 bytes a line, delivered together in order (one write while they fit a line
// buffer). Nothing for n <= 0.
void TraceHex(const CTraceCategory& category, const void* data, int n);

// Texts of one category written back to back (a hex dump's title and lines, the lines one
// call site writes in a row), gathered on the caller's stack and delivered together in their
// order when the batch goes or its buffer is full: one write while they fit. The file gets the
// same bytes as when each text is delivered by itself.
class CTraceBatch {
 public:
  explicit CTraceBatch(const CTraceCategory& category) noexcept : m_category(category) {}
  ~CTraceBatch() { Flush(); }
  CTraceBatch(const CTraceBatch&) = delete;
  CTraceBatch& operator=(const CTraceBatch&) = delete;

  // A finished text (cut at the buffer's size).
  void Add(const char* text, std::size_t length);
  // When level <= the category's level, a line built as KRW_TRACE builds it.
  [[gnu::format(printf, 5, 6)]] void operator()(std::uint32_t level, const char* path, int line,
                                                const char* format, ...);
  // Delivers what was gathered.
  void Flush();

 private:
  const CTraceCategory& m_category;
  char m_text[2 * KRW_TRACE_LINE_SIZE];
  std::size_t m_length = 0;
};

// Every text of one category that the calling thread delivers while the hold lives (lines,
// hex dumps, batches) is gathered here and written at Flush, at the hold's end or when its
// buffer is full: the file gets the same bytes in the same order, in fewer writes. A thread
// flushes its hold before anything that may wait (FlushHeldTrace), so that every line is in the
// file before the thread waits. A hold made on a thread that has one already gathers nothing.
class CTraceHold {
 public:
  explicit CTraceHold(const CTraceCategory& category) noexcept;
  ~CTraceHold();
  CTraceHold(const CTraceHold&) = delete;
  CTraceHold& operator=(const CTraceHold&) = delete;

  void Flush();
  // Takes a text of the hold's category; false when the text is of another category or too
  // long to gather (it is then delivered by itself, after what was gathered).
  bool Take(const CTraceCategory& category, const char* text, std::size_t length);

 private:
  const CTraceCategory& m_category;
  bool m_active = false;
  char m_text[2 * KRW_TRACE_LINE_SIZE];
  std::size_t m_length = 0;
};

// Writes what the calling thread's hold gathered; nothing when it has none.
void FlushHeldTrace();

// One call site.
class CTraceFileAndLineInfo {
 public:
  CTraceFileAndLineInfo(const char* path, int line) noexcept : m_pszPath(path), m_nLine(line) {}

  // When level <= the category's level: head, then the formatted message.
  [[gnu::format(printf, 4, 5)]] void operator()(const CTraceCategory& category,
                                                std::uint32_t level, const char* format,
                                                ...) const;
  int FormatHeadA(const CTraceCategory& category, std::uint32_t level, char* buffer) const {
    return KRW::FormatHeadA(category, level, m_pszPath, m_nLine, buffer);
  }

  const char* GetPath() const noexcept { return m_pszPath; }
  int GetLine() const noexcept { return m_nLine; }

 private:
  const char* m_pszPath;
  int m_nLine;
};

// Function tracer on the traced function's stack: Entry writes the entry line, the destructor
// the leave line (also when the function is left by an exception).
class CTrace {
 public:
  // A null category means krwTraceGeneral.
  CTrace(const char* path, int line, const CTraceCategory* category) noexcept;
  ~CTrace();
  CTrace(const CTrace&) = delete;
  CTrace& operator=(const CTrace&) = delete;

  // Sets the level and the function name; writes "<Function %s Entry>" when name is not null.
  void Entry(std::uint32_t level, const char* name);
  // The error number for the leave line (0: "OK", else "Error!!!" at level 3).
  void SetErrorNo(std::uint32_t error) noexcept { m_dwError = error; }
  std::uint32_t GetErrorNo() const noexcept { return m_dwError; }

  // A line at the tracer's level; a line break is appended behind the message.
  [[gnu::format(printf, 2, 3)]] void operator()(const char* format, ...) const;

  // Title line "%s(0x%08X):" and the hex lines of data; bytes 1 to 16 continue the title line.
  void WriteHex(std::uint32_t level, const char* title, const void* data, int n) const;
  void WriteHex(const char* title, const void* data, int n) const {
    WriteHex(m_nLevel, title, data, n);
  }
  // Like WriteHex, but shows only the first `shown` bytes (a command's header) and states how
  // many were withheld: for data that carries a secret.
  void WriteHexHead(std::uint32_t level, const char* title, const void* data, int n,
                    int shown) const;

  const CTraceCategory& GetCategory() const noexcept { return *m_pCategory; }
  std::uint32_t GetLevel() const noexcept { return m_nLevel; }

 private:
  CTraceFileAndLineInfo m_info;
  const CTraceCategory* m_pCategory;
  std::uint32_t m_nLevel;
  std::uint32_t m_dwError;
  const char* m_pszFunction;
};

// Hex dump of the first `shown` of n bytes behind a title line that states the full length
// n, then "\t(%d bytes withheld)\n" when bytes were left out. Writes only when level is enabled.
void TraceHexHead(const CTraceCategory& category, std::uint32_t level, const char* title,
                  const void* data, int n, int shown);

// The process-wide lock of the library (KRW::g_csTheadSafe), for callers of their own; the
// library itself takes it nowhere (its counts change atomically, KRW::API::SafeIncrement).
void KrwTheadSafe_Enter();
void KrwTheadSafe_Leave();

// Library start and end hooks; they do nothing.
void DoInitialization();
void DoCleanup();

// Log file writer.
template <typename CharT>
struct FileTraitsTrace;

template <>
struct FileTraitsTrace<char> {
  // Appends n bytes to the log with one write; 0 or KRW_E_FAIL. The log is opened as
  // ChTraitsEx<char>::SOpenFileAlways opens it and kept open between lines while its path
  // still names the same regular file with a single link (checked before every line); a log
  // that was deleted, replaced or grew past 100 MiB is opened or emptied again.
  static int Append(const char* path, const void* data, std::size_t n);
};

}  // namespace KRW

// A formatted line of the given category and level from this call site.
#define KRW_TRACE(category, level, ...)                                                  \
  do {                                                                                   \
    if ((category).IsEnabled(level))                                                     \
      ::KRW::CTraceFileAndLineInfo(__FILE__, __LINE__)((category), (level), __VA_ARGS__); \
  } while (0)

// A line of the batch from this call site.
#define KRW_TRACE_BATCH(batch, level, ...) (batch)((level), __FILE__, __LINE__, __VA_ARGS__)

#endif
