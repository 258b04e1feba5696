// Reading the font file whole.
#include "textglyph/LoadFontMap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <new>

#include "KavroPaths.h"
#include "unix/krwunix.fd.h"

namespace {

constexpr std::size_t kSpareBytes = 16;

// Reads exactly `length` bytes; false on an error or an early end of file.
bool ReadAll(int fd, unsigned char* out, std::uint32_t length) {
  std::uint64_t done = 0;
  while (done < length) {
    const ssize_t n = read(fd, out + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::uint64_t>(n);
  }
  return true;
}

}  // namespace

CLoadFontMap::CLoadFontMap() { Load(KavroPaths::kFontFile); }

CLoadFontMap::CLoadFontMap(const char* path) { Load(path); }

CLoadFontMap::~CLoadFontMap() = default;

void CLoadFontMap::Load(const char* path) {
  loaded = false;
  // Non-blocking, so that a FIFO in the file's place cannot stall the loading program.
  const KRW::UniqueFd file(path ? open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK) : -1);
  if (file.get() < 0) return;
  // Only a regular file whose length fits the 32-bit length (and the spare bytes) is read.
  struct stat st;
  if (fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
      static_cast<std::uint64_t>(st.st_size) >
          std::numeric_limits<std::uint32_t>::max() - kSpareBytes)
    return;
  length = static_cast<std::uint32_t>(st.st_size);
  data.reset(new (std::nothrow) unsigned char[std::size_t{length} + kSpareBytes]);
  if (!data) return;
  std::memset(data.get() + length, 0, kSpareBytes);
  loaded = ReadAll(file.get(), data.get(), length);
}
