// Taking the font file whole: mapped, else read.
#include "textglyph/LoadFontMap.h"

#include <fcntl.h>
#include <sys/mman.h>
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

CLoadFontMap::~CLoadFontMap() {
  if (mapped != nullptr) munmap(mapped, mappedLength);
}

void CLoadFontMap::Load(const char* path) {
  loaded = false;
  // Non-blocking, so that a FIFO in the file's place cannot stall the loading program.
  const KRW::UniqueFd file(path ? open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK) : -1);
  if (file.get() < 0) return;
  // Only a regular file whose length fits the 32-bit length (and the spare bytes) is taken.
  struct stat st;
  if (fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
      static_cast<std::uint64_t>(st.st_size) >
          std::numeric_limits<std::uint32_t>::max() - kSpareBytes)
    return;
  length = static_cast<std::uint32_t>(st.st_size);
  loaded = Map(file.get()) || Read(file.get());
}

// The file's pages over a zeroed anonymous area that is a page or more longer where the spare
// bytes need it: the rest of the file's last page reads as zeros, and so do the pages after it.
bool CLoadFontMap::Map(int fd) {
  if (length == 0) return false;  // nothing to map: the spare bytes alone are read
  const long page = sysconf(_SC_PAGESIZE);
  if (page <= 0) return false;
  const std::size_t unit = static_cast<std::size_t>(page);
  auto roundUp = [unit](std::size_t n) { return (n + unit - 1) / unit * unit; };
  const std::size_t total = roundUp(std::size_t{length} + kSpareBytes);
  void* area = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (area == MAP_FAILED) return false;
  if (mmap(area, roundUp(length), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, fd, 0) ==
      MAP_FAILED) {
    munmap(area, total);
    return false;
  }
  mapped = static_cast<unsigned char*>(area);
  mappedLength = total;
  return true;
}

bool CLoadFontMap::Read(int fd) {
  data.reset(new (std::nothrow) unsigned char[std::size_t{length} + kSpareBytes]);
  if (!data) return false;
  std::memset(data.get() + length, 0, kSpareBytes);
  return ReadAll(fd, data.get(), length);
}
