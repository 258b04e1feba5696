// Node blocks, the node pool and the prime table of the hash map.
#include "krwcoll.h"

#include <cstdlib>

#include "krwapi.h"

namespace KRW {

CKrwPlex* CKrwPlex::Create(CKrwPlex*& chain, std::size_t count, std::size_t nodeSize) {
  // Refuses a block whose size would overflow: count * nodeSize must fit in size_t after the
  // header. With nodeSize 0 the block is the header alone and any count passes.
  if (nodeSize != 0 && count > (static_cast<std::size_t>(-1) - sizeof(CKrwPlex)) / nodeSize) {
    return nullptr;
  }
  // One allocation holds the CKrwPlex header followed by count nodes of nodeSize bytes. On failure
  // null is returned and chain is left as it was.
  auto* block = static_cast<CKrwPlex*>(_krwMemoryManager->Allocate(sizeof(CKrwPlex) + count * nodeSize));
  if (block == nullptr) return nullptr;
  // The new block goes to the front of the chain, so the chain runs newest first and FreeDataChain
  // can free it from any head.
  block->pNext = chain;
  chain = block;
  return block;
}

void CKrwPlex::FreeDataChain() {
  CKrwPlex* block = this;
  while (block != nullptr) {
    // pNext is read before the block is freed, because the header lives inside the freed memory.
    CKrwPlex* next = block->pNext;
    _krwMemoryManager->Free(block);
    block = next;
  }
}

// A block size of 0 becomes 1, so each new block adds at least one node. A free node stores its
// link in its own bytes, so a node is at least one FreeLink, rounded up to max_align_t so that
// every node in a block is aligned. For example, 20 bytes with 16-byte alignment gives 32.
CKrwNodePool::CKrwNodePool(std::uint32_t blockSize, std::size_t nodeSize) noexcept
    : m_pBlocks(nullptr),
      m_pFree(nullptr),
      m_nBlockSize(blockSize == 0 ? 1 : blockSize),
      m_nNodeSize(KrwAlignUp<std::size_t>(nodeSize < sizeof(FreeLink) ? sizeof(FreeLink) : nodeSize,
                                          alignof(std::max_align_t))) {}

void* CKrwNodePool::Get() {
  if (m_pFree == nullptr) {
    CKrwPlex* block = CKrwPlex::Create(m_pBlocks, m_nBlockSize, m_nNodeSize);
    if (block == nullptr) KrwThrow(KRW_E_OUTOFMEMORY);
    // Pushed from the last to the first, so that nodes are handed out in address order.
    auto* base = static_cast<unsigned char*>(block->data());
    // The i-- > 0 test runs i from m_nBlockSize - 1 down to 0 without wrapping the unsigned
    // counter.
    for (std::uint32_t i = m_nBlockSize; i-- > 0;) {
      auto* link = reinterpret_cast<FreeLink*>(base + i * m_nNodeSize);
      link->pNext = m_pFree;
      m_pFree = link;
    }
  }
  FreeLink* node = m_pFree;
  // Get throws KRW_E_OUTOFMEMORY instead of returning null, so a node taken here is never null.
  m_pFree = node->pNext;
  return node;
}

// The node returns to the free list but its memory stays in its block until FreeAll. It must have
// come from Get of this same pool.
void CKrwNodePool::Put(void* node) noexcept {
  auto* link = static_cast<FreeLink*>(node);
  link->pNext = m_pFree;
  m_pFree = link;
}

void CKrwNodePool::FreeAll() noexcept {
  if (m_pBlocks != nullptr) m_pBlocks->FreeDataChain();
  m_pBlocks = nullptr;
  // The free list points into the blocks just freed, so it is emptied too, and every node handed
  // out is invalid from here on.
  m_pFree = nullptr;
}

namespace detail {

namespace {
const std::uint32_t s_anPrimes[] = {
    17,       23,       29,       37,       41,       53,       67,       83,       103,
    131,      163,      211,      257,      331,      409,      521,      647,      821,
    1031,     1291,     1627,     2053,     2591,     3251,     4099,     5167,     6521,
    8209,     10331,    13007,    16411,    20663,    26017,    32771,    41299,    52021,
    65537,    82571,    104033,   131101,   165161,   208067,   262147,   330287,   416147,
    524309,   660563,   832291,   1048583,  1321139,  1664543,  2097169,  2642257,  3329023,
    4194319,  5284493,  6658049,  8388617,  10568993, 13316089, 0xFFFFFFFFu};
static_assert(sizeof(s_anPrimes) / sizeof(s_anPrimes[0]) == 61, "60 primes and the end mark");
}  // namespace

// Returns the smallest table prime not below estimate: 100 gives 103 and 0 gives 17. Past 13316089
// the estimate itself comes back, prime or not.
std::uint32_t PickPrime(std::uint32_t estimate) noexcept {
  for (std::uint32_t prime : s_anPrimes) {
    if (prime == 0xFFFFFFFFu) break;
    if (prime >= estimate) return prime;
  }
  return estimate;
}

// Returns bins null bin pointers, or null on failure rather than throwing. The byte count is
// computed in size_t.
void** AllocateBins(std::uint32_t bins) noexcept {
  std::size_t bytes = static_cast<std::size_t>(bins) * sizeof(void*);
  void* p = _krwMemoryManager->Allocate(bytes);
  if (p != nullptr) std::memset(p, 0, bytes);
  return static_cast<void**>(p);
}

void FreeBins(void** bins) noexcept { _krwMemoryManager->Free(bins); }

}  // namespace detail
}  // namespace KRW
