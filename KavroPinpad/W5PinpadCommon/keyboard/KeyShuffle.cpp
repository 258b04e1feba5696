#include "KeyShuffle.h"

#include <openssl/rand.h>
#include <sys/random.h>

#include <mutex>

namespace KeyShuffle {
namespace {

std::mutex g_mutex;
Source g_source;

std::uint32_t SystemBits() {
  std::uint32_t bits = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&bits), sizeof(bits)) == 1) return bits;
  // OpenSSL could not seed: take the bits from the kernel's generator directly.
  std::size_t got = 0;
  while (got < sizeof(bits)) {
    const ssize_t n = getrandom(reinterpret_cast<unsigned char*>(&bits) + got, sizeof(bits) - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  return bits;
}

std::uint32_t Bits() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_source ? g_source() : SystemBits();
}

}  // namespace

void SetSource(Source source) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_source = std::move(source);
}

std::uint32_t Uniform(std::uint32_t n) {
  // The largest multiple of n that fits in 32 bits; draws at or above it are redrawn.
  const std::uint64_t span = std::uint64_t{1} << 32;
  const std::uint64_t limit = span - span % n;
  for (;;) {
    const std::uint32_t r = Bits();
    if (r < limit) return r % n;
  }
}

}  // namespace KeyShuffle
