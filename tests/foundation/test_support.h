// Helpers shared by the foundation tests: standard output capture and a counting heap.
#ifndef RNB_TESTS_FOUNDATION_SUPPORT_H
#define RNB_TESTS_FOUNDATION_SUPPORT_H

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>

#include "krwerror.h"
#include "krwmem.h"

namespace rnbtest {

// Runs f and returns the code of the CKrwException it throws (0 when it throws nothing).
inline std::uint32_t CodeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const KRW::CKrwException& e) {
    return e.GetUCode();
  }
  return 0;
}

// Captures everything written to file descriptor 1 while it lives (into an anonymous memory
// file, so that nothing lands in /tmp).
class StdoutCapture {
 public:
  StdoutCapture() {
    std::fflush(stdout);
    m_saved = dup(1);
    m_fd = memfd_create("stdout-capture", 0);
    dup2(m_fd, 1);
  }
  ~StdoutCapture() { Restore(); }
  std::string Text() {
    Restore();
    std::string out;
    char chunk[4096];
    ssize_t n;
    lseek(m_fd, 0, SEEK_SET);
    while ((n = read(m_fd, chunk, sizeof(chunk))) > 0) out.append(chunk, static_cast<size_t>(n));
    return out;
  }

 private:
  void Restore() {
    if (m_saved < 0) return;
    std::fflush(stdout);
    dup2(m_saved, 1);
    close(m_saved);
    m_saved = -1;
  }
  int m_saved = -1;
  int m_fd = -1;
};

// A heap that counts what it hands out and can be told to refuse.
class CountingHeap : public KRW::IKrwMemMgr {
 public:
  void* Allocate(std::size_t size) override {
    if (failAll) return nullptr;
    void* p = std::malloc(size);
    live.insert(p);
    ++allocations;
    return p;
  }
  void Free(void* p) override {
    if (p == nullptr) return;
    if (live.erase(p) == 0) ++foreignFrees;
    ++frees;
    std::free(p);
  }
  void* Reallocate(void* p, std::size_t size) override {
    if (failAll) return nullptr;
    void* q = std::realloc(p, size);
    if (q != nullptr) {
      live.erase(p);
      live.insert(q);
    }
    return q;
  }
  std::size_t GetSize(void*) override { return 0; }

  bool failAll = false;
  int allocations = 0;
  int frees = 0;
  int foreignFrees = 0;  // frees of pointers this heap never handed out
  std::set<void*> live;
};

}  // namespace rnbtest

#endif
