// Containers of the foundation library: the chained hash map CKrwMap (prime bin counts,
// load-driven rehash), the doubly linked list CKrwList and the growable array CKrwArray.
//
// Nodes and storage come from KRW::_krwMemoryManager; failures throw KRW::CKrwException
// (KRW_E_OUTOFMEMORY, KRW_E_INVALIDARG). A failed insertion or growth leaves the container as it
// was. No container takes a lock: each instance belongs to one thread at a time.
#ifndef KRW_COLL_H
#define KRW_COLL_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>

#include "krwerror.h"
#include "krwmem.h"
#include "krwtrace.h"

namespace KRW {

// An opaque position inside a container; null means none.
struct __POSITION {};
typedef __POSITION* POSITION;

// ---- Traits -------------------------------------------------------------------------------

template <typename T>
struct CElementTraitsBase {
  typedef const T& INARGTYPE;
  typedef T& OUTARGTYPE;

  static void CopyElements(T* dst, const T* src, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) dst[i] = src[i];
  }
  // Moves n elements bytewise.
  static void RelocateElements(T* dst, T* src, std::size_t n) {
    if (n != 0) std::memmove(static_cast<void*>(dst), static_cast<const void*>(src), n * sizeof(T));
  }
};

// The key itself as the hash (64-bit keys are cut to their low 32 bits).
template <typename T>
struct CDefaultHashTraits {
  static std::uint32_t Hash(const T& key) {
    if constexpr (std::is_pointer<T>::value) {
      return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(key));
    } else {
      return static_cast<std::uint32_t>(key);
    }
  }
};

template <typename T>
struct CDefaultCompareTraits {
  static bool CompareElements(const T& a, const T& b) { return a == b; }
};

template <typename T>
struct CDefaultElementTraits : CElementTraitsBase<T>, CDefaultHashTraits<T>,
                               CDefaultCompareTraits<T> {};

template <typename T>
struct CElementTraits : CDefaultElementTraits<T> {};

// ---- Node blocks --------------------------------------------------------------------------

// One block of nodes: the link to the next block, then the payload.
struct alignas(16) CKrwPlex {
  CKrwPlex* pNext;

  void* data() noexcept { return this + 1; }
  // A block of count x nodeSize bytes put at the front of the chain; null when it cannot be
  // allocated (the chain is then unchanged).
  static CKrwPlex* Create(CKrwPlex*& chain, std::size_t count, std::size_t nodeSize);
  // Frees this block and every block behind it through the memory manager.
  void FreeDataChain();
};

// Nodes carved out of blocks of a fixed number and recycled through a free list; the container
// frees all blocks when it holds no element any more.
class CKrwNodePool {
 public:
  CKrwNodePool(std::uint32_t blockSize, std::size_t nodeSize) noexcept;
  ~CKrwNodePool() { FreeAll(); }
  CKrwNodePool(const CKrwNodePool&) = delete;
  CKrwNodePool& operator=(const CKrwNodePool&) = delete;

  // Raw memory for one node; throws KRW_E_OUTOFMEMORY when a new block cannot be allocated.
  void* Get();
  // Gives a node (already destroyed) back to the free list.
  void Put(void* node) noexcept;
  // Frees every block and empties the free list.
  void FreeAll() noexcept;
  bool HasBlocks() const noexcept { return m_pBlocks != nullptr; }
  std::uint32_t GetBlockSize() const noexcept { return m_nBlockSize; }

 private:
  struct FreeLink {
    FreeLink* pNext;
  };
  CKrwPlex* m_pBlocks;
  FreeLink* m_pFree;
  std::uint32_t m_nBlockSize;
  std::size_t m_nNodeSize;
};

namespace detail {
// The first entry of the prime table not smaller than estimate (the estimate itself past it).
std::uint32_t PickPrime(std::uint32_t estimate) noexcept;
// Zeroed arrays of bin heads through the memory manager.
void** AllocateBins(std::uint32_t bins) noexcept;
void FreeBins(void** bins) noexcept;
}  // namespace detail

// ---- Hash map -----------------------------------------------------------------------------

// Removing entries while iterating with GetNextAssoc is safe: a shrink that a removal would
// trigger waits until the iteration has handed out its last position, so no entry is skipped
// or repeated.
template <typename K, typename V, class KTraits = CElementTraits<K>,
          class VTraits = CElementTraits<V> >
class CKrwMap {
 public:
  typedef typename KTraits::INARGTYPE KINARGTYPE;
  typedef typename KTraits::OUTARGTYPE KOUTARGTYPE;
  typedef typename VTraits::INARGTYPE VINARGTYPE;
  typedef typename VTraits::OUTARGTYPE VOUTARGTYPE;

  class CPair : public __POSITION {
   public:
    const K m_key;
    V m_value;

   protected:
    explicit CPair(KINARGTYPE key) : m_key(key), m_value() {}
  };

 private:
  class CNode : public CPair {
   public:
    CNode(KINARGTYPE key, std::uint32_t hash) : CPair(key), m_pNext(nullptr), m_nHash(hash) {}
    CNode* m_pNext;
    std::uint32_t m_nHash;
  };

 public:
  explicit CKrwMap(std::uint32_t bins = 17, float optimalLoad = 0.75f, float loThreshold = 0.25f,
                   float hiThreshold = 2.25f, std::uint32_t blockSize = 10)
      : m_ppBins(nullptr),
        m_nElements(0),
        m_nBins(bins),
        m_fOptimalLoad(0),
        m_fLoThreshold(0),
        m_fHiThreshold(0),
        m_nHiRehashThreshold(0xFFFFFFFFu),
        m_nLoRehashThreshold(0),
        m_nLockCount(0),
        m_pool(blockSize, sizeof(CNode)),
        m_bIterating(false) {
    SetOptimalLoad(optimalLoad, loThreshold, hiThreshold, false);
  }
  ~CKrwMap() { RemoveAll(); }
  CKrwMap(const CKrwMap&) = delete;
  CKrwMap& operator=(const CKrwMap&) = delete;

  std::size_t GetCount() const noexcept { return m_nElements; }
  bool IsEmpty() const noexcept { return m_nElements == 0; }
  std::uint32_t GetHashTableSize() const noexcept { return m_nBins; }

  // True and the value copied out when the key is present.
  bool Lookup(KINARGTYPE key, VOUTARGTYPE value) const {
    CNode* node = GetNode(key, nullptr);
    if (node == nullptr) return false;
    value = node->m_value;
    return true;
  }
  const CPair* Lookup(KINARGTYPE key) const { return GetNode(key, nullptr); }
  CPair* Lookup(KINARGTYPE key) { return GetNode(key, nullptr); }

  // Replaces the value of an existing key or inserts a new entry; returns its position.
  POSITION SetAt(KINARGTYPE key, VINARGTYPE value) {
    CNode* node = GetNode(key, nullptr);
    if (node != nullptr) {
      node->m_value = value;
      return node;
    }
    node = NewNode(key, KTraits::Hash(key));
    try {
      node->m_value = value;
    } catch (...) {
      Unlink(node);
      DropNode(node);
      throw;
    }
    return node;
  }
  void SetValueAt(POSITION pos, VINARGTYPE value) { static_cast<CNode*>(pos)->m_value = value; }

  // False when the key is absent; else the entry is removed.
  bool RemoveKey(KINARGTYPE key) noexcept {
    CNode* prev = nullptr;
    CNode* node = GetNode(key, &prev);
    if (node == nullptr) return false;
    UnlinkAfter(node, prev);
    FreeNode(node);
    return true;
  }
  // Removes the entry at a position (its predecessor is found by walking its bin).
  void RemoveAtPos(POSITION pos) noexcept {
    CNode* node = static_cast<CNode*>(pos);
    if (node == nullptr || m_ppBins == nullptr) return;
    CNode* prev = nullptr;
    for (CNode* n = Bin(node->m_nHash); n != node; n = n->m_pNext) {
      if (n == nullptr) return;  // not an entry of this map
      prev = n;
    }
    UnlinkAfter(node, prev);
    FreeNode(node);
  }
  void RemoveAll() noexcept {
    DisableAutoRehash();
    if (m_ppBins != nullptr) {
      for (std::uint32_t i = 0; i < m_nBins; ++i) {
        CNode* node = Bins()[i];
        Bins()[i] = nullptr;
        while (node != nullptr) {
          CNode* next = node->m_pNext;
          FreeNode(node);
          node = next;
        }
      }
      detail::FreeBins(m_ppBins);
      m_ppBins = nullptr;
    }
    m_nElements = 0;
    m_bIterating = false;
    m_pool.FreeAll();
    EnableAutoRehash();
  }

  // Iteration: GetNextAssoc returns the entry at pos and moves pos on first, so the caller may
  // remove the entry just returned.
  POSITION GetStartPosition() const noexcept {
    CNode* first = FirstFrom(0);
    m_bIterating = first != nullptr;
    return first;
  }
  void GetNextAssoc(POSITION& pos, KOUTARGTYPE key, VOUTARGTYPE value) const {
    CNode* node = static_cast<CNode*>(pos);
    pos = Next(node);
    key = node->m_key;
    value = node->m_value;
  }
  const CPair* GetNext(POSITION& pos) const noexcept {
    CNode* node = static_cast<CNode*>(pos);
    pos = Next(node);
    return node;
  }
  CPair* GetNext(POSITION& pos) noexcept {
    CNode* node = static_cast<CNode*>(pos);
    pos = Next(node);
    return node;
  }
  const K& GetKeyAt(POSITION pos) const noexcept { return static_cast<CNode*>(pos)->m_key; }
  V& GetValueAt(POSITION pos) noexcept { return static_cast<CNode*>(pos)->m_value; }

  // Loads and thresholds.
  void SetOptimalLoad(float optimal, float lo, float hi, bool rehashNow) {
    m_fOptimalLoad = optimal;
    m_fLoThreshold = lo;
    m_fHiThreshold = hi;
    UpdateRehashThresholds();
    if (rehashNow && (m_nElements > m_nHiRehashThreshold || m_nElements < m_nLoRehashThreshold)) {
      Rehash(PickSize(m_nElements));
    }
  }
  // Sets the bin count; with allocateNow the (zeroed) array is created. False when it cannot be.
  bool InitHashTable(std::uint32_t bins, bool allocateNow = true) noexcept {
    if (bins == 0) bins = 17;
    if (m_ppBins != nullptr && m_nElements != 0) {
      if (!RehashTo(bins)) return false;
      return true;
    }
    if (m_ppBins != nullptr) {
      detail::FreeBins(m_ppBins);
      m_ppBins = nullptr;
    }
    if (allocateNow) {
      m_ppBins = detail::AllocateBins(bins);
      if (m_ppBins == nullptr) return false;
    }
    m_nBins = bins;
    UpdateRehashThresholds();
    return true;
  }
  // Moves every entry into n bins (0: the size the count calls for). Positions stay valid.
  // Throws KRW_E_OUTOFMEMORY, the map then unchanged.
  void Rehash(std::uint32_t bins = 0) {
    if (!RehashTo(bins == 0 ? PickSize(m_nElements) : bins)) KrwThrow(KRW_E_OUTOFMEMORY);
  }
  void DisableAutoRehash() noexcept { ++m_nLockCount; }
  void EnableAutoRehash() noexcept { --m_nLockCount; }
  bool IsLocked() const noexcept { return m_nLockCount != 0; }

  // The bin count a rehash for n elements picks: the first prime of the table not below
  // n / optimal load.
  std::uint32_t PickSize(std::size_t n) const noexcept {
    float estimate = static_cast<float>(n) / m_fOptimalLoad;
    std::uint32_t e = estimate >= 4294967295.0f ? 0xFFFFFFFFu : static_cast<std::uint32_t>(estimate);
    return detail::PickPrime(e);
  }

 private:
  CNode** Bins() const noexcept { return reinterpret_cast<CNode**>(m_ppBins); }
  CNode*& Bin(std::uint32_t hash) const noexcept { return Bins()[hash % m_nBins]; }

  CNode* GetNode(KINARGTYPE key, CNode** prev) const {
    if (m_ppBins == nullptr) return nullptr;
    const std::uint32_t hash = KTraits::Hash(key);
    CNode* before = nullptr;
    for (CNode* node = Bin(hash); node != nullptr; node = node->m_pNext) {
      if (node->m_nHash == hash && KTraits::CompareElements(node->m_key, key)) {
        if (prev != nullptr) *prev = before;
        return node;
      }
      before = node;
    }
    return nullptr;
  }

  CNode* FirstFrom(std::uint32_t bin) const noexcept {
    if (m_ppBins == nullptr) return nullptr;
    for (std::uint32_t i = bin; i < m_nBins; ++i) {
      if (Bins()[i] != nullptr) return Bins()[i];
    }
    return nullptr;
  }
  // The entry after node; once the last one has been handed out, a shrink that removals during
  // the iteration held back is made up.
  CNode* Next(CNode* node) const noexcept {
    CNode* next = node->m_pNext != nullptr ? node->m_pNext : FirstFrom(node->m_nHash % m_nBins + 1);
    if (next == nullptr && m_bIterating) {
      m_bIterating = false;
      const_cast<CKrwMap*>(this)->ShrinkIfDue();
    }
    return next;
  }

  // A new entry linked at the head of its bin; a growing rehash may follow. On failure the map
  // is left as it was.
  CNode* NewNode(KINARGTYPE key, std::uint32_t hash) {
    if (m_ppBins == nullptr && !InitHashTable(m_nBins, true)) KrwThrow(KRW_E_OUTOFMEMORY);
    CNode* node = new (m_pool.Get()) CNode(key, hash);
    CNode*& head = Bin(hash);
    node->m_pNext = head;
    head = node;
    ++m_nElements;
    m_bIterating = false;  // an insertion ends any iteration
    if (m_nElements > m_nHiRehashThreshold && !IsLocked() && !RehashTo(PickSize(m_nElements))) {
      Unlink(node);
      DropNode(node);
      KrwThrow(KRW_E_OUTOFMEMORY);
    }
    ShrinkIfDue();
    return node;
  }
  void Unlink(CNode* node) noexcept {
    CNode* prev = nullptr;
    for (CNode* n = Bin(node->m_nHash); n != node; n = n->m_pNext) prev = n;
    UnlinkAfter(node, prev);
  }
  void UnlinkAfter(CNode* node, CNode* prev) noexcept {
    if (prev == nullptr) {
      Bin(node->m_nHash) = node->m_pNext;
    } else {
      prev->m_pNext = node->m_pNext;
    }
  }
  // Destroys an unlinked entry without any rehash.
  void DropNode(CNode* node) noexcept {
    --m_nElements;
    node->~CNode();
    m_pool.Put(node);
    if (m_nElements == 0) m_pool.FreeAll();
  }
  // Destroys an unlinked entry; the map shrinks when its count falls below the low threshold.
  void FreeNode(CNode* node) noexcept {
    DropNode(node);
    ShrinkIfDue();
  }
  void ShrinkIfDue() noexcept {
    if (m_nElements < m_nLoRehashThreshold && !IsLocked() && !m_bIterating) {
      (void)RehashTo(PickSize(m_nElements));  // without memory the old bins stay
    }
  }
  bool RehashTo(std::uint32_t bins) noexcept {
    if (bins == m_nBins) return true;
    KRW_TRACE(krwTraceGeneral, KRW_TRACE_LEVEL_DETAIL, "CKrwMap::Rehash: %u bins\n", bins);
    if (m_ppBins == nullptr) {
      m_nBins = bins;
      UpdateRehashThresholds();
      return true;
    }
    void** fresh = detail::AllocateBins(bins);
    if (fresh == nullptr) return false;
    CNode** target = reinterpret_cast<CNode**>(fresh);
    for (std::uint32_t i = 0; i < m_nBins; ++i) {
      CNode* node = Bins()[i];
      while (node != nullptr) {
        CNode* next = node->m_pNext;
        CNode*& head = target[node->m_nHash % bins];
        node->m_pNext = head;
        head = node;
        node = next;
      }
    }
    detail::FreeBins(m_ppBins);
    m_ppBins = fresh;
    m_nBins = bins;
    UpdateRehashThresholds();
    return true;
  }
  void UpdateRehashThresholds() noexcept {
    m_nHiRehashThreshold = static_cast<std::size_t>(static_cast<float>(m_nBins) * m_fHiThreshold);
    m_nLoRehashThreshold = static_cast<std::size_t>(static_cast<float>(m_nBins) * m_fLoThreshold);
    if (m_nLoRehashThreshold <= 16) m_nLoRehashThreshold = 0;  // small maps never shrink
  }

  void** m_ppBins;
  std::size_t m_nElements;
  std::uint32_t m_nBins;
  float m_fOptimalLoad;
  float m_fLoThreshold;
  float m_fHiThreshold;
  std::size_t m_nHiRehashThreshold;
  std::size_t m_nLoRehashThreshold;
  int m_nLockCount;
  CKrwNodePool m_pool;
  mutable bool m_bIterating;
};

// ---- List ---------------------------------------------------------------------------------

template <typename E, class ETraits = CElementTraits<E> >
class CKrwList {
 public:
  typedef typename ETraits::INARGTYPE INARGTYPE;

 private:
  class CNode : public __POSITION {
   public:
    explicit CNode(INARGTYPE element) : m_pNext(nullptr), m_pPrev(nullptr), m_element(element) {}
    CNode* m_pNext;
    CNode* m_pPrev;
    E m_element;
  };

 public:
  explicit CKrwList(std::uint32_t blockSize = 10)
      : m_pHead(nullptr), m_pTail(nullptr), m_nElements(0), m_pool(blockSize, sizeof(CNode)) {}
  ~CKrwList() { RemoveAll(); }
  CKrwList(const CKrwList&) = delete;
  CKrwList& operator=(const CKrwList&) = delete;

  std::size_t GetCount() const noexcept { return m_nElements; }
  bool IsEmpty() const noexcept { return m_nElements == 0; }

  // Appends a copy of element; returns its position. Throws KRW_E_OUTOFMEMORY.
  POSITION AddTail(INARGTYPE element) {
    CNode* node = new (m_pool.Get()) CNode(element);  // a throwing copy leaves the node unused
    node->m_pPrev = m_pTail;
    if (m_pTail != nullptr) {
      m_pTail->m_pNext = node;
    } else {
      m_pHead = node;
    }
    m_pTail = node;
    ++m_nElements;
    return node;
  }
  void RemoveAt(POSITION pos) noexcept {
    CNode* node = static_cast<CNode*>(pos);
    if (node->m_pPrev != nullptr) {
      node->m_pPrev->m_pNext = node->m_pNext;
    } else {
      m_pHead = node->m_pNext;
    }
    if (node->m_pNext != nullptr) {
      node->m_pNext->m_pPrev = node->m_pPrev;
    } else {
      m_pTail = node->m_pPrev;
    }
    FreeNode(node);
  }
  void RemoveAll() noexcept {
    while (m_pHead != nullptr) {
      CNode* node = m_pHead;
      m_pHead = node->m_pNext;
      FreeNode(node);
    }
    m_pHead = m_pTail = nullptr;
    m_nElements = 0;
    m_pool.FreeAll();
  }

  // Position of the first element equal to element after the given position (from the head when
  // it is null); null when there is none.
  POSITION Find(INARGTYPE element, POSITION after = nullptr) const {
    CNode* node = after == nullptr ? m_pHead : static_cast<CNode*>(after)->m_pNext;
    for (; node != nullptr; node = node->m_pNext) {
      if (ETraits::CompareElements(node->m_element, element)) return node;
    }
    return nullptr;
  }
  POSITION GetHeadPosition() const noexcept { return m_pHead; }
  POSITION GetTailPosition() const noexcept { return m_pTail; }
  // The element at pos; pos moves to the next (or previous) node.
  E& GetNext(POSITION& pos) noexcept {
    CNode* node = static_cast<CNode*>(pos);
    pos = node->m_pNext;
    return node->m_element;
  }
  const E& GetNext(POSITION& pos) const noexcept {
    CNode* node = static_cast<CNode*>(pos);
    pos = node->m_pNext;
    return node->m_element;
  }
  E& GetPrev(POSITION& pos) noexcept {
    CNode* node = static_cast<CNode*>(pos);
    pos = node->m_pPrev;
    return node->m_element;
  }
  E& GetAt(POSITION pos) noexcept { return static_cast<CNode*>(pos)->m_element; }
  const E& GetAt(POSITION pos) const noexcept { return static_cast<CNode*>(pos)->m_element; }
  bool HasNodeBlocks() const noexcept { return m_pool.HasBlocks(); }

 private:
  void FreeNode(CNode* node) noexcept {
    node->~CNode();
    m_pool.Put(node);
    if (--m_nElements == 0) m_pool.FreeAll();
  }

  CNode* m_pHead;
  CNode* m_pTail;
  std::size_t m_nElements;
  CKrwNodePool m_pool;
};

// ---- Array --------------------------------------------------------------------------------

template <typename E, class ETraits = CElementTraits<E> >
class CKrwArray {
 public:
  typedef typename ETraits::INARGTYPE INARGTYPE;

  CKrwArray() noexcept : m_pData(nullptr), m_nSize(0), m_nMaxSize(0), m_nGrowBy(0) {}
  ~CKrwArray() { SetCount(0); }
  CKrwArray(const CKrwArray&) = delete;
  CKrwArray& operator=(const CKrwArray&) = delete;

  std::size_t GetCount() const noexcept { return m_nSize; }
  std::size_t GetAllocCount() const noexcept { return m_nMaxSize; }
  bool IsEmpty() const noexcept { return m_nSize == 0; }
  E* GetData() noexcept { return m_pData; }
  const E* GetData() const noexcept { return m_pData; }

  // Appends a copy of element; returns its index. Throws KRW_E_OUTOFMEMORY.
  std::size_t Add(INARGTYPE element) {
    if (m_nSize == m_nMaxSize) {
      E copy(element);  // element may live in the storage that growing replaces
      if (!GrowBuffer(m_nSize + 1)) KrwThrow(KRW_E_OUTOFMEMORY);
      new (m_pData + m_nSize) E(copy);
    } else {
      new (m_pData + m_nSize) E(element);
    }
    return m_nSize++;
  }
  // KRW_E_INVALIDARG when i is at or beyond the count.
  E& GetAt(std::size_t i) {
    if (i >= m_nSize) KrwThrow(KRW_E_INVALIDARG);
    return m_pData[i];
  }
  const E& GetAt(std::size_t i) const {
    if (i >= m_nSize) KrwThrow(KRW_E_INVALIDARG);
    return m_pData[i];
  }
  void SetAt(std::size_t i, INARGTYPE element) {
    if (i >= m_nSize) KrwThrow(KRW_E_INVALIDARG);
    m_pData[i] = element;
  }
  E& operator[](std::size_t i) { return GetAt(i); }
  const E& operator[](std::size_t i) const { return GetAt(i); }

  // Changes the count: new elements are value-initialised, surplus ones destroyed; 0 frees the
  // storage. A grow-by other than -1 is stored first. False when growing fails (unchanged).
  bool SetCount(std::size_t n, int growBy = -1) {
    if (growBy != -1) m_nGrowBy = growBy;
    if (n == 0) {
      DestroyElements(m_pData, m_nSize);
      _krwMemoryManager->Free(m_pData);
      m_pData = nullptr;
      m_nSize = m_nMaxSize = 0;
      return true;
    }
    if (n > m_nSize) {
      if (!GrowBuffer(n)) return false;
      for (std::size_t i = m_nSize; i < n; ++i) new (m_pData + i) E();
    } else {
      DestroyElements(m_pData + n, m_nSize - n);
    }
    m_nSize = n;
    return true;
  }
  // Inserts n copies of element at index i (beyond the count the array is extended to i + n).
  // Throws KRW_E_OUTOFMEMORY, the array then unchanged.
  void InsertAt(std::size_t i, INARGTYPE element, std::size_t n = 1) {
    if (n == 0) return;
    E copy(element);
    if (i >= m_nSize) {
      if (n > static_cast<std::size_t>(-1) / sizeof(E) - i || !SetCount(i + n)) {
        KrwThrow(KRW_E_OUTOFMEMORY);
      }
      for (std::size_t k = i; k < i + n; ++k) m_pData[k] = copy;
      return;
    }
    if (n > static_cast<std::size_t>(-1) / sizeof(E) - m_nSize || !GrowBuffer(m_nSize + n)) {
      KrwThrow(KRW_E_OUTOFMEMORY);
    }
    ETraits::RelocateElements(m_pData + i + n, m_pData + i, m_nSize - i);
    for (std::size_t k = i; k < i + n; ++k) new (m_pData + k) E(copy);
    m_nSize += n;
  }
  // Removes n elements from index i; KRW_E_INVALIDARG when the range runs past the count.
  void RemoveAt(std::size_t i, std::size_t n = 1) {
    if (i > m_nSize || n > m_nSize - i) KrwThrow(KRW_E_INVALIDARG);
    DestroyElements(m_pData + i, n);
    std::size_t tail = m_nSize - i - n;
    if (tail != 0) ETraits::RelocateElements(m_pData + i, m_pData + i + n, tail);
    m_nSize -= n;
  }
  void RemoveAll() { SetCount(0); }

 private:
  // Room for n elements: an empty array takes max(n, grow-by); a full one grows by grow-by, or by
  // an eighth of its count (4 to 1,024) when grow-by is 0. False when memory runs out.
  bool GrowBuffer(std::size_t n) {
    if (n <= m_nMaxSize) return true;
    const std::size_t limit = static_cast<std::size_t>(-1) / sizeof(E);
    if (m_pData == nullptr) {
      std::size_t size = n > static_cast<std::size_t>(m_nGrowBy > 0 ? m_nGrowBy : 0)
                             ? n
                             : static_cast<std::size_t>(m_nGrowBy);
      if (size > limit) return false;
      E* data = static_cast<E*>(_krwMemoryManager->Allocate(size * sizeof(E)));
      if (data == nullptr) return false;
      m_pData = data;
      m_nMaxSize = size;
      return true;
    }
    std::size_t step = m_nGrowBy > 0 ? static_cast<std::size_t>(m_nGrowBy) : m_nSize / 8;
    if (m_nGrowBy <= 0) step = step < 4 ? 4 : (step > 1024 ? 1024 : step);
    std::size_t size = m_nMaxSize + step;
    if (size < n) size = n;
    if (size > limit) return false;
    E* data = static_cast<E*>(_krwMemoryManager->Allocate(size * sizeof(E)));
    if (data == nullptr) return false;
    ETraits::RelocateElements(data, m_pData, m_nSize);
    _krwMemoryManager->Free(m_pData);
    m_pData = data;
    m_nMaxSize = size;
    return true;
  }
  static void DestroyElements(E* p, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) p[i].~E();
  }

  E* m_pData;
  std::size_t m_nSize;
  std::size_t m_nMaxSize;
  int m_nGrowBy;
};

}  // namespace KRW

#endif
