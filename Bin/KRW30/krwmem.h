// Memory managers: raw memory (IKrwMemMgr) and reference-counted data blocks (IKrwBufferMgr).
//
// Every buffer and string stands on a data block: a CBufferData header directly followed by the
// elements and one zero terminator element. Each deliverable that carries the foundation owns its
// own process-wide managers (g_heapmgr, g_bufmgr); they are constant-initialised, so they are
// usable from the first static initialiser of any unit on, and never destroyed, so they are
// usable until the last destructor of any unit has run.
#ifndef KRW_MEM_H
#define KRW_MEM_H

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace KRW {

// Raw memory.
class IKrwMemMgr {
 public:
  virtual ~IKrwMemMgr() {}
  virtual void* Allocate(std::size_t size) = 0;  // null on failure
  virtual void Free(void* p) = 0;
  virtual void* Reallocate(void* p, std::size_t size) = 0;  // null on failure, p then unchanged
  virtual std::size_t GetSize(void* p) = 0;
};

// The system heap (malloc, free, realloc). GetSize reports the last size asked for.
class CCRTHeap : public IKrwMemMgr {
 public:
  constexpr CCRTHeap() noexcept : m_nLastSize(0) {}
  void* Allocate(std::size_t size) override;
  void Free(void* p) override;
  void* Reallocate(void* p, std::size_t size) override;
  std::size_t GetSize(void* p) override;

 private:
  std::atomic<std::uint64_t> m_nLastSize;
};

class IKrwBufferMgr;

// Header of a data block; the elements follow it directly.
struct CBufferData {
  IKrwBufferMgr* pMgr;       // the manager the block came from
  std::int32_t nDataLength;  // elements in use
  std::int32_t nAllocLength;  // elements that fit, not counting the terminator behind them
  std::int64_t nRefs;        // holders; 1 = exclusive, above 1 = shared

  void* data() noexcept { return this + 1; }
  const void* data() const noexcept { return this + 1; }

  // A manager's shared empty block is the only block without capacity. It is shared by every
  // thread, so its count is never changed (it always reads as shared) and it is never freed.
  bool IsNil() const noexcept { return nAllocLength == 0; }
  bool IsShared() const noexcept { return nRefs > 1; }
  void AddRef() noexcept {
    if (!IsNil()) ++nRefs;
  }
  // Drops one holder; the last one returns the block to the manager it came from.
  void Release() noexcept;
};
static_assert(sizeof(CBufferData) == 24, "block header layout");

// Reference-counted data blocks of n elements of a given size.
class IKrwBufferMgr {
 public:
  virtual ~IKrwBufferMgr() {}
  virtual CBufferData* Allocate(int n, int elementSize) = 0;  // exclusive, length 0; null on failure
  virtual void Free(CBufferData* block) = 0;
  // Resizes; only the allocated count changes. Null on failure (the old block stays valid).
  virtual CBufferData* Reallocate(CBufferData* block, int n, int elementSize) = 0;
  virtual CBufferData* GetNilBuffer() = 0;  // the shared empty block, with one more holder
  virtual IKrwBufferMgr* Clone() = 0;        // the manager a copy of a block comes from
};

// The empty block every empty buffer of a manager points at: length 0, no capacity, zeroed
// storage that reads as an empty string for every element type.
struct CNilBufferData {
  constexpr explicit CNilBufferData(IKrwBufferMgr* mgr) noexcept
      : header{mgr, 0, 0, 2}, achNil{} {}
  void SetManager(IKrwBufferMgr* mgr) noexcept { header.pMgr = mgr; }
  CBufferData header;
  alignas(8) unsigned char achNil[32];
};
static_assert(offsetof(CNilBufferData, achNil) == sizeof(CBufferData),
              "the empty block's storage lies directly behind its header");

// Blocks over a memory manager; capacities are rounded to multiples of 8 elements.
class CKrwBufferMgr : public IKrwBufferMgr {
 public:
  constexpr explicit CKrwBufferMgr(IKrwMemMgr* memMgr) noexcept
      : m_pMemMgr(memMgr), m_nil(this) {}
  CKrwBufferMgr(const CKrwBufferMgr&) = delete;
  CKrwBufferMgr& operator=(const CKrwBufferMgr&) = delete;

  CBufferData* Allocate(int n, int elementSize) override;
  void Free(CBufferData* block) override;
  CBufferData* Reallocate(CBufferData* block, int n, int elementSize) override;
  CBufferData* GetNilBuffer() override;
  IKrwBufferMgr* Clone() override { return this; }

  IKrwMemMgr* GetMemMgr() const noexcept { return m_pMemMgr; }

 private:
  IKrwMemMgr* m_pMemMgr;
  CNilBufferData m_nil;
};

// Process-wide managers of this deliverable's copy of the library.
extern CCRTHeap& g_heapmgr;
extern CKrwBufferMgr& g_bufmgr;
// Every allocation of the library that is not a data block (node blocks, array storage).
extern IKrwMemMgr* _krwMemoryManager;
// The default manager of every buffer and string.
extern IKrwBufferMgr* _krwBufferManager;

}  // namespace KRW

#endif
