// Trace lines, heads, hex dumps and function tracers.
#include "krwtrace.h"

#include <cerrno>
#include <cstring>

#include "krwapi.h"
#include "krwerror.h"
#include "krwstring.h"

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

// Appends a formatted part behind the head, never past the head's bound.
[[gnu::format(printf, 3, 4)]] void AddPart(char* buffer, int* length, const char* format, ...) {
  if (*length >= KRW_TRACE_PART_SIZE - 1) return;
  va_list args;
  va_start(args, format);
  *length += Traits::FormatN(buffer + *length, static_cast<std::size_t>(KRW_TRACE_PART_SIZE - *length),
                             format, args);
  va_end(args);
}

// Writes head and message of one line into a line buffer; appends a line break when asked.
void BuildAndOutput(const CTraceCategory& category, std::uint32_t level, const char* path, int line,
                    bool addNewline, const char* format, va_list args) {
  ErrnoKeeper keep;
  char text[KRW_TRACE_LINE_SIZE];
  int length = FormatHeadA(category, level, path, line, text);
  length += Traits::FormatN(text + length, KRW_TRACE_PART_SIZE, format, args);
  if (addNewline) {
    text[length++] = '\n';
    text[length] = '\0';
  }
  TraceOutputA(category, text);
}

void Output(const CTraceCategory& category, std::uint32_t level, const char* path, int line,
            bool addNewline, const char* format, ...) {
  va_list args;
  va_start(args, format);
  BuildAndOutput(category, level, path, line, addNewline, format, args);
  va_end(args);
}

}  // namespace

int FormatHeadA(const CTraceCategory& category, std::uint32_t level, const char* path, int line,
                char* buffer) {
  ErrnoKeeper keep;
  const std::uint32_t flags = category.GetFlags();
  const char* name = category.GetName() != nullptr ? category.GetName() : "";
  int length = 0;
  buffer[0] = '\0';
  if (flags & KRW_TRACE_NAME) AddPart(buffer, &length, "[%s]", name);
  // The name is a narrow string; the wide flag shows it the same way.
  if (flags & KRW_TRACE_NAME_WIDE) AddPart(buffer, &length, "[%s]", name);
  if (flags & KRW_TRACE_TIME) {
    _SYSTEMTIME st;
    API::GetLocalTime(&st);
    AddPart(buffer, &length, "[%02d,%02d:%02d:%02d.%03d]", st.wDay, st.wHour, st.wMinute,
            st.wSecond, st.wMilliseconds);
  }
  if (!(flags & KRW_TRACE_NO_LEVEL)) AddPart(buffer, &length, "[Level:%d]", static_cast<int>(level));
  if (path != nullptr) {
    if (flags & KRW_TRACE_PATH) {
      AddPart(buffer, &length, "[%s(%d)]", path, line);
    } else if (flags & KRW_TRACE_FILE_NAME) {
      AddPart(buffer, &length, "[%s(%d)]", Traits::SPathFindFileName(path), line);
    }
  }
  if (flags & KRW_TRACE_PID_TID) {
    AddPart(buffer, &length, "[PID:%d][TID:%d]", API::GetCurrentProcessId(),
            static_cast<int>(static_cast<std::uint32_t>(API::GetCurrentThreadId())));
  }
  return length;
}

void TraceVA(const CTraceCategory& category, std::uint32_t level, const char* path, int line,
             const char* format, va_list args) {
  BuildAndOutput(category, level, path, line, false, format, args);
}

void TraceOutputA(const CTraceCategory& category, const char* text) {
  ErrnoKeeper keep;
  if ((category.GetFlags() & KRW_TRACE_TO_FILE) && category.GetFile() != nullptr) {
    (void)FileTraitsTrace<char>::Append(category.GetFile(), text, std::strlen(text));
  } else {
    Traits::SOutputDebugString(text);
  }
}

void TraceHex(const CTraceCategory& category, const void* data, int n) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  static const char kDigits[] = "0123456789ABCDEF";
  for (int start = 0; start < n; start += 16) {
    char text[KRW_TRACE_PART_SIZE];
    int length = 0;
    text[length++] = '\t';
    for (int i = start; i < n && i < start + 16; ++i) {
      text[length++] = kDigits[bytes[i] >> 4];
      text[length++] = kDigits[bytes[i] & 0xF];
      text[length++] = ' ';
    }
    text[length++] = '\n';
    text[length] = '\0';
    TraceOutputA(category, text);
  }
}

void TraceHexHead(const CTraceCategory& category, std::uint32_t level, const char* title,
                  const void* data, int n, int shown) {
  if (!category.IsEnabled(level)) return;
  if (shown < 0) shown = 0;
  if (shown > n) shown = n;
  char text[KRW_TRACE_PART_SIZE];
  Traits::FormatNP(text, sizeof(text), "%s(0x%08X):%s", title != nullptr ? title : "",
                   static_cast<unsigned int>(n), (shown <= 0 || shown > 16) ? "\n" : "");
  TraceOutputA(category, text);
  TraceHex(category, data, shown);
  if (shown < n) {
    Traits::FormatNP(text, sizeof(text), "\t(%d bytes withheld)\n", n - shown);
    TraceOutputA(category, text);
  }
}

int FileTraitsTrace<char>::Append(const char* path, const void* data, std::size_t n) {
  std::FILE* stream = ChTraitsEx<char>::SOpenFileAlways(path);
  if (stream == nullptr) return static_cast<int>(KRW_E_FAIL);
  std::size_t written = std::fwrite(data, 1, n, stream);
  int closed = std::fclose(stream);
  return (written == n && closed == 0) ? 0 : static_cast<int>(KRW_E_FAIL);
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
