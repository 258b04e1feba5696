// KRW::API and KRW::Helper.
#include "krwapi.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>

#include "krwtrace.h"

namespace KRW {

void* API::memcpy(void* dst, const void* src, std::size_t n) {
  return n == 0 ? dst : std::memcpy(dst, src, n);
}
void* API::memset(void* p, int byte, std::size_t n) { return n == 0 ? p : std::memset(p, byte, n); }
int API::memcmp(const void* a, const void* b, std::size_t n) {
  return n == 0 ? 0 : std::memcmp(a, b, n);
}
void* API::memmove(void* dst, const void* src, std::size_t n) {
  return n == 0 ? dst : std::memmove(dst, src, n);
}
void API::memzero(void* p, std::size_t n) {
  if (n != 0) std::memset(p, 0, n);
}

std::size_t API::SafeStringLength(const char* p) { return p == nullptr ? 0 : std::strlen(p); }

int API::HResultFromError(int e) {
  return e <= 0 ? e : static_cast<int>(static_cast<unsigned int>(e) | 0x80000000u);
}

void API::CloseHandle(void*) {}

void API::GetLocalTime(_SYSTEMTIME* st) {
  // Trace lines come many to a second: the calendar fields are worked out once per second on
  // each thread.
  thread_local std::time_t lastSecond = -1;
  thread_local struct tm t {};
  const std::time_t now = std::time(nullptr);
  if (now != lastSecond) {
    t = tm{};
    localtime_r(&now, &t);
    lastSecond = now;
  }
  st->wYear = static_cast<std::uint16_t>(t.tm_year + 1900);
  st->wMonth = static_cast<std::uint16_t>(t.tm_mon + 1);
  st->wDayOfWeek = static_cast<std::uint16_t>(t.tm_wday);
  st->wDay = static_cast<std::uint16_t>(t.tm_mday);
  st->wHour = static_cast<std::uint16_t>(t.tm_hour);
  st->wMinute = static_cast<std::uint16_t>(t.tm_min);
  st->wSecond = static_cast<std::uint16_t>(t.tm_sec);
  st->wMilliseconds = 0;
}

namespace {

// The process id, asked of the kernel once per process (every trace line's head carries it); a
// forked child asks again.
std::atomic<int> g_processId{0};
std::atomic<bool> g_forkWatched{false};

void ForgetProcessId() { g_processId.store(0, std::memory_order_relaxed); }

// The child's handler is registered as the library loads, not at the first trace line: that line
// may be written under a lock of the caller, and a registration waits for the C library's fork
// lock, which a fork in another thread holds while its handlers wait for that caller's lock.
bool WatchForks() {
  const bool watched = pthread_atfork(nullptr, nullptr, ForgetProcessId) == 0;
  g_forkWatched.store(watched, std::memory_order_relaxed);
  return watched;
}
[[maybe_unused]] const bool g_forkHandler = WatchForks();

}  // namespace

int API::GetCurrentProcessId() {
  int pid = g_processId.load(std::memory_order_relaxed);
  if (pid == 0) {
    pid = static_cast<int>(getpid());
    // Kept once a fork makes it ask again (before the library's initialisers ran, it is not).
    if (g_forkWatched.load(std::memory_order_relaxed))
      g_processId.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

unsigned long API::GetCurrentThreadId() { return static_cast<unsigned long>(pthread_self()); }

int API::rspacetozero(unsigned char* buffer, int n) {
  while (n > 0 && buffer[n - 1] == 0x20) buffer[--n] = 0;
  return n;
}

// Atomic, without a lock: a lock held for a count at the moment another thread forks would stay
// taken in the child, whose every count would then wait for it.
std::uint32_t API::SafeIncrement(std::uint32_t* counter) {
  return __atomic_add_fetch(counter, 1u, __ATOMIC_ACQ_REL);
}

std::uint32_t API::SafeDecrement(std::uint32_t* counter) {
  return __atomic_sub_fetch(counter, 1u, __ATOMIC_ACQ_REL);
}

namespace Helper {

void BigEndian::UInt16ToBytes(std::uint16_t value, unsigned char* out) {
  out[0] = static_cast<unsigned char>(value >> 8);
  out[1] = static_cast<unsigned char>(value);
}
std::uint16_t BigEndian::UInt16FromBytes(const unsigned char* in) {
  return static_cast<std::uint16_t>((in[0] << 8) | in[1]);
}
void BigEndian::UInt32ToBytes(std::uint32_t value, unsigned char* out) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(value >> (24 - 8 * i));
}
std::uint32_t BigEndian::UInt32FromBytes(const unsigned char* in) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = (value << 8) | in[i];
  return value;
}
void BigEndian::UInt64ToBytes(std::uint64_t value, unsigned char* out) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(value >> (56 - 8 * i));
}
std::uint64_t BigEndian::UInt64FromBytes(const unsigned char* in) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | in[i];
  return value;
}
void LittleEndian::UInt32ToBytes(std::uint32_t value, unsigned char* out) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}
std::uint32_t LittleEndian::UInt32FromBytes(const unsigned char* in) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | in[i];
  return value;
}

bool IsLittleEndian() {
  const std::uint16_t one = 1;
  unsigned char first;
  std::memcpy(&first, &one, 1);
  return first == 1;
}

}  // namespace Helper
}  // namespace KRW
