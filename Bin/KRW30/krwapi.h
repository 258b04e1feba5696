// System-library wrappers, time, process and thread ids, counters under the library's lock
// (KRW::API), byte order of key commands and files (KRW::Helper), and the module holder.
#ifndef KRW_API_H
#define KRW_API_H

#include <cstddef>
#include <cstdint>

// Local time as KRW::API::GetLocalTime fills it (milliseconds are always 0).
struct _SYSTEMTIME {
  std::uint16_t wYear;  // four digits
  std::uint16_t wMonth;  // 1-12
  std::uint16_t wDayOfWeek;  // 0 = Sunday
  std::uint16_t wDay;  // day of the month
  std::uint16_t wHour;
  std::uint16_t wMinute;
  std::uint16_t wSecond;
  std::uint16_t wMilliseconds;
};
static_assert(sizeof(_SYSTEMTIME) == 16, "eight 16-bit fields");

namespace KRW {

// n rounded up to a multiple of the power of two a.
template <typename N>
constexpr N KrwAlignUp(N n, N a) {
  return (n + a - 1) & ~(a - 1);
}

struct API {
  static void* memcpy(void* dst, const void* src, std::size_t n);
  static void* memset(void* p, int byte, std::size_t n);
  static int memcmp(const void* a, const void* b, std::size_t n);
  static void* memmove(void* dst, const void* src, std::size_t n);
  static void memzero(void* p, std::size_t n);

  // strlen, 0 for null.
  static std::size_t SafeStringLength(const char* p);
  // An error number as a result code: e itself when e <= 0, else e with bit 31 set.
  static int HResultFromError(int e);
  // Handles need no closing on this platform.
  static void CloseHandle(void* h);

  // Local time (localtime_r); milliseconds always 0.
  static void GetLocalTime(_SYSTEMTIME* st);
  static int GetCurrentProcessId();
  // The calling thread's POSIX thread handle.
  static unsigned long GetCurrentThreadId();

  // Replaces the trailing blanks of a fixed-width field of n bytes by zero bytes and returns the
  // length without them (0 for an all-blank field).
  static int rspacetozero(unsigned char* buffer, int n);
  static int rspacetozero(char* buffer, int n) {
    return rspacetozero(reinterpret_cast<unsigned char*>(buffer), n);
  }

  // Change a counter by one atomically (no lock: safe across a fork); return the new value.
  static std::uint32_t SafeIncrement(std::uint32_t* counter);
  static std::uint32_t SafeDecrement(std::uint32_t* counter);
};

namespace Helper {

// Most significant byte first.
struct BigEndian {
  static void UInt16ToBytes(std::uint16_t value, unsigned char* out);
  static std::uint16_t UInt16FromBytes(const unsigned char* in);
  static void UInt32ToBytes(std::uint32_t value, unsigned char* out);
  static std::uint32_t UInt32FromBytes(const unsigned char* in);
  static void UInt64ToBytes(std::uint64_t value, unsigned char* out);
  static std::uint64_t UInt64FromBytes(const unsigned char* in);
};

// Least significant byte first.
struct LittleEndian {
  static void UInt32ToBytes(std::uint32_t value, unsigned char* out);
  static std::uint32_t UInt32FromBytes(const unsigned char* in);
};

// True when the first byte of a stored 16-bit 1 is 1.
bool IsLittleEndian();

}  // namespace Helper

// Holder of one module handle. It loads nothing and, by design, unloads nothing: libraries
// that the system loads stay loaded until the process ends.
template <typename CharT>
class CLoadModuleT {
 public:
  CLoadModuleT() noexcept : m_hModule(nullptr) {}
  ~CLoadModuleT() {}
  CLoadModuleT(const CLoadModuleT&) = delete;
  CLoadModuleT& operator=(const CLoadModuleT&) = delete;

  void* GetHandle() const noexcept { return m_hModule; }
  void SetHandle(void* h) noexcept { m_hModule = h; }

 private:
  void* m_hModule;
};

}  // namespace KRW

#endif
