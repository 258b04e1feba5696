// The system heap and the block manager.
#include "krwmem.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "krwapi.h"

namespace KRW {

// Each call records the requested size in m_nLastSize, which GetSize later reports. The store is
// relaxed, so calls from other threads overwrite one another.
void* CCRTHeap::Allocate(std::size_t size) {
  m_nLastSize.store(size, std::memory_order_relaxed);
  return std::malloc(size);
}

void CCRTHeap::Free(void* p) {
  m_nLastSize.store(0, std::memory_order_relaxed);
  std::free(p);
}

void* CCRTHeap::Reallocate(void* p, std::size_t size) {
  m_nLastSize.store(size, std::memory_order_relaxed);
  return std::realloc(p, size);
}

// Ignores its pointer and reports the last size requested through this heap, or 0 after a Free.
std::size_t CCRTHeap::GetSize(void*) { return m_nLastSize.load(std::memory_order_relaxed); }

void CBufferData::Release() noexcept {
  // The shared nil buffer is never counted down or freed. Other blocks are freed once their count
  // drops to zero or below.
  if (IsNil()) return;
  if (--nRefs <= 0) pMgr->Free(this);
}

namespace {

// Elements that fit a block for n elements (room for the terminator, in steps of 8), or -1 when
// n is negative or the block would be too large.
std::int64_t Capacity(int n) {
  if (n < 0) return -1;
  // n 10 needs 11 elements with the terminator, aligned to 16; n 0 gives 8 elements, of which 7
  // are usable.
  std::int64_t c = KrwAlignUp<std::int64_t>(std::int64_t(n) + 1, 8);
  return c - 1 > INT_MAX ? -1 : c;
}

std::size_t BlockBytes(std::int64_t capacity, int elementSize) {
  return sizeof(CBufferData) + static_cast<std::size_t>(capacity) *
                                   static_cast<std::size_t>(elementSize);
}

}  // namespace

CBufferData* CKrwBufferMgr::Allocate(int n, int elementSize) {
  std::int64_t c = Capacity(n);
  if (c < 0 || elementSize <= 0) return nullptr;
  auto* block = static_cast<CBufferData*>(m_pMemMgr->Allocate(BlockBytes(c, elementSize)));
  if (block == nullptr) return nullptr;
  block->pMgr = this;
  block->nDataLength = 0;
  // One element is held back for the terminator, so nAllocLength is c - 1.
  block->nAllocLength = static_cast<std::int32_t>(c - 1);
  block->nRefs = 1;
  // Only the first element is zeroed, which is enough for the empty content to read as terminated.
  std::memset(block->data(), 0, static_cast<std::size_t>(elementSize));  // the terminator
  return block;
}

void CKrwBufferMgr::Free(CBufferData* block) { m_pMemMgr->Free(block); }

CBufferData* CKrwBufferMgr::Reallocate(CBufferData* block, int n, int elementSize) {
  std::int64_t c = Capacity(n);
  if (c < 0 || elementSize <= 0) return nullptr;
  // realloc keeps nDataLength, nRefs and pMgr from the old block. On failure null is returned and
  // the old block stays valid.
  auto* moved = static_cast<CBufferData*>(m_pMemMgr->Reallocate(block, BlockBytes(c, elementSize)));
  if (moved == nullptr) return nullptr;
  moved->nAllocLength = static_cast<std::int32_t>(c - 1);
  return moved;
}

CBufferData* CKrwBufferMgr::GetNilBuffer() {
  // Each caller gets its own reference to the shared nil header.
  m_nil.header.AddRef();
  return &m_nil.header;
}

}  // namespace KRW
