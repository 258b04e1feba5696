// Copy-on-write arrays: CSimpleBufferT (any manager) and CBufferT (the default manager).
//
// A buffer is one pointer to the element storage of a data block (krwmem.h). Copies share the
// block; the block is copied only when a holder is about to write while others still hold it.
// Behind the last element in use there is always one zero element, so the storage of a
// character buffer is always a valid NUL-terminated string. Buffers are not thread-safe: a block
// and every buffer sharing it belong to one thread at a time.
// Failures throw KRW::CKrwException: KRW_E_INVALIDARG for bad lengths or a null source,
// KRW_E_OUTOFMEMORY when a block cannot be allocated (the buffer then keeps its old block).
#ifndef KRW_BUFFER_H
#define KRW_BUFFER_H

#include <climits>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "krwerror.h"
#include "krwmem.h"

namespace KRW {

// The only flag bit the buffer operations look at: zero the newly exposed elements.
enum : unsigned int { KRW_BUFFER_ZERO_FILL = 0x40 };

template <typename T>
class CSimpleBufferT {
  static_assert(std::is_trivially_copyable<T>::value, "elements are copied bytewise");
  static_assert(alignof(T) <= alignof(CBufferData), "elements follow the block header");
  static_assert(sizeof(T) <= sizeof(CNilBufferData::achNil), "the empty block holds a terminator");

 public:
  typedef T ElementType;

  // An empty buffer on the manager's shared empty block.
  explicit CSimpleBufferT(IKrwBufferMgr* mgr) : m_pData(nullptr) { Attach(mgr->GetNilBuffer()); }
  // n elements copied from p into a new block of mgr.
  CSimpleBufferT(const T* p, int n, IKrwBufferMgr* mgr) : m_pData(nullptr) {
    if (n < 0 || (p == nullptr && n != 0)) KrwThrow(KRW_E_INVALIDARG);
    CBufferData* block = mgr->Allocate(n, sizeof(T));
    if (block == nullptr) ThrowMemoryException();
    block->nDataLength = n;
    Attach(block);
    CopyBaseTypes(m_pData, p, n);
    ZeroElements(m_pData + n, 1);
  }
  CSimpleBufferT(const CSimpleBufferT& other) : m_pData(nullptr) {
    Attach(CloneData(other.GetData()));
  }
  ~CSimpleBufferT() { GetData()->Release(); }

  CSimpleBufferT& operator=(const CSimpleBufferT& other) {
    CBufferData* mine = GetData();
    CBufferData* theirs = other.GetData();
    if (mine == theirs) return *this;
    if (mine->pMgr != theirs->pMgr) {
      SetCBuffer(other.GetCBuffer(), other.GetLength());
    } else {
      CBufferData* shared = CloneData(theirs);
      mine->Release();
      Attach(shared);
    }
    return *this;
  }

  int GetLength() const noexcept { return GetData()->nDataLength; }
  int GetAllocLength() const noexcept { return GetData()->nAllocLength; }
  bool IsEmpty() const noexcept { return GetLength() == 0; }
  const T* GetCBuffer() const noexcept { return m_pData; }
  operator const T*() const noexcept { return m_pData; }
  // The header of the current block (it lies directly before the storage).
  CBufferData* GetData() const noexcept { return reinterpret_cast<CBufferData*>(m_pData) - 1; }
  // The manager that copies of this buffer take their blocks from (the block's manager's clone).
  IKrwBufferMgr* GetManager() const { return GetData()->pMgr->Clone(); }
  // The element at index; the length itself gives the terminator behind the last element.
  // KRW_E_INVALIDARG below 0 or beyond the length.
  T GetAt(int index) const {
    if (index < 0 || index > GetLength()) KrwThrow(KRW_E_INVALIDARG);
    return m_pData[index];
  }

  // Writable storage of the current content (unshared first).
  T* GetBuffer() {
    if (GetData()->IsShared()) Fork(GetLength());
    return m_pData;
  }
  // Writable storage for at least n elements; with KRW_BUFFER_ZERO_FILL the elements from the
  // current length up to the allocated count are zeroed.
  T* GetBuffer(int n, unsigned int flags = 0) {
    PrepareWrite(n);
    if (flags & KRW_BUFFER_ZERO_FILL) {
      ZeroElements(m_pData + GetLength(), GetAllocLength() - GetLength());
    }
    return m_pData;
  }
  T* GetBufferSetLength(int n, unsigned int flags = 0) {
    T* p = GetBuffer(n, flags);
    SetLength(n);
    return p;
  }
  void Preallocate(int n) { PrepareWrite(n); }

  // Sets the length (0..allocated) and the terminator behind it. A shared block is unshared
  // first, so the other holders keep their content and length.
  void SetLength(int n) {
    CBufferData* data = GetData();
    if (n < 0 || n > data->nAllocLength) KrwThrow(KRW_E_INVALIDARG);
    if (data->IsShared()) {
      if (n == data->nDataLength) return;
      Fork(n > data->nDataLength ? n : data->nDataLength);
      data = GetData();
    }
    data->nDataLength = n;
    ZeroElements(m_pData + n, 1);
  }
  void ReleaseBufferSetLength(int n, unsigned int flags = 0) {
    int old = GetLength();
    SetLength(n);
    if ((flags & KRW_BUFFER_ZERO_FILL) && n > old) ZeroElements(m_pData + old, n - old);
  }

  // Replaces the content by n elements from p; p may point into this buffer's own content.
  void SetCBuffer(const T* p, int n) {
    if (n == 0) {
      Empty();
      return;
    }
    if (p == nullptr || n < 0) KrwThrow(KRW_E_INVALIDARG);
    std::size_t offset = 0;
    bool inside = PointsInside(p, n, &offset);
    GetBuffer(n, 0);
    if (inside) {
      std::memmove(m_pData, reinterpret_cast<const unsigned char*>(m_pData) + offset,
                   sizeof(T) * static_cast<std::size_t>(n));
    } else {
      CopyBaseTypes(m_pData, p, n);
    }
    ReleaseBufferSetLength(n, 0);
  }
  // Adds n elements from p at the end; p may point into this buffer's own content.
  void Append(const T* p, int n) {
    if (n == 0) return;
    if (p == nullptr || n < 0) KrwThrow(KRW_E_INVALIDARG);
    int length = GetLength();
    if (n > INT_MAX - length) ThrowMemoryException();
    std::size_t offset = 0;
    bool inside = PointsInside(p, n, &offset);
    GetBuffer(length + n, 0);
    const void* src = inside ? reinterpret_cast<const unsigned char*>(m_pData) + offset
                             : static_cast<const void*>(p);
    std::memmove(m_pData + length, src, sizeof(T) * static_cast<std::size_t>(n));
    ReleaseBufferSetLength(length + n, 0);
  }
  // Keeps the first n elements (0..length) and drops what lies behind them; a shared block is
  // unshared first. KRW_E_INVALIDARG for any other n.
  void Truncate(int n) {
    if (n < 0 || n > GetLength()) KrwThrow(KRW_E_INVALIDARG);
    SetLength(n);
  }
  // Makes the buffer empty (the manager's shared empty block).
  void Empty() {
    CBufferData* data = GetData();
    if (data->nDataLength == 0) return;
    CBufferData* nil = data->pMgr->GetNilBuffer();
    data->Release();
    Attach(nil);
  }

 protected:
  T* PrepareWrite(int n) {
    CBufferData* data = GetData();
    if (data->IsShared() || data->nAllocLength < n) PrepareWrite2(n);
    return m_pData;
  }
  void PrepareWrite2(int n) {
    CBufferData* data = GetData();
    if (n < data->nDataLength) n = data->nDataLength;
    if (data->IsShared()) {
      Fork(n);
      return;
    }
    if (data->nAllocLength >= n) return;
    std::int64_t capacity = data->nAllocLength <= 1024
                                ? std::int64_t(data->nAllocLength) * 2
                                : std::int64_t(data->nAllocLength) + 1024;
    if (capacity < n) capacity = n;
    if (capacity > INT_MAX - 8) capacity = n;
    Reallocate(static_cast<int>(capacity));
  }
  // A private copy of the block with room for n elements, holding the current content.
  void Fork(int n) {
    CBufferData* old = GetData();
    int length = old->nDataLength;
    if (n < length) n = length;
    CBufferData* block = old->pMgr->Clone()->Allocate(n, sizeof(T));
    if (block == nullptr) ThrowMemoryException();
    CopyBaseTypes(static_cast<T*>(block->data()), m_pData, length + 1);
    block->nDataLength = length;
    old->Release();
    Attach(block);
  }
  void Reallocate(int n) {
    CBufferData* old = GetData();
    CBufferData* block = old->pMgr->Reallocate(old, n, sizeof(T));
    if (block == nullptr) ThrowMemoryException();
    Attach(block);
  }
  // Another holder of block: the same block when its manager clones to itself, else a copy.
  static CBufferData* CloneData(CBufferData* block) {
    IKrwBufferMgr* mgr = block->pMgr->Clone();
    if (mgr == block->pMgr) {
      block->AddRef();
      return block;
    }
    CBufferData* copy = mgr->Allocate(block->nDataLength, sizeof(T));
    if (copy == nullptr) ThrowMemoryException();
    copy->nDataLength = block->nDataLength;
    CopyBaseTypes(static_cast<T*>(copy->data()), static_cast<const T*>(block->data()),
                  block->nDataLength + 1);
    return copy;
  }
  static void CopyBaseTypes(T* dst, const T* src, int n) {
    if (n > 0) std::memcpy(dst, src, sizeof(T) * static_cast<std::size_t>(n));
  }
  static void CopyBaseTypesOverlapped(T* dst, const T* src, int n) {
    if (n > 0) std::memmove(dst, src, sizeof(T) * static_cast<std::size_t>(n));
  }
  [[noreturn]] static void ThrowMemoryException() { KrwThrow(KRW_E_OUTOFMEMORY); }

 private:
  void Attach(CBufferData* block) noexcept { m_pData = static_cast<T*>(block->data()); }
  static void ZeroElements(T* p, int n) {
    if (n > 0) std::memset(static_cast<void*>(p), 0, sizeof(T) * static_cast<std::size_t>(n));
  }
  // Whether p lies inside the current content (at most at its end). A source that starts inside
  // but runs past the content is refused: it would read beyond what the buffer holds.
  bool PointsInside(const T* p, int n, std::size_t* offset) const {
    std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(m_pData);
    std::uintptr_t at = reinterpret_cast<std::uintptr_t>(p);
    std::size_t length = sizeof(T) * static_cast<std::size_t>(GetLength());
    if (at < begin || at - begin > length) return false;
    *offset = at - begin;
    if (*offset + sizeof(T) * static_cast<std::size_t>(n) > length) KrwThrow(KRW_E_INVALIDARG);
    return true;
  }

  T* m_pData;
};

// A copy-on-write array on the default manager (KRW::_krwBufferManager).
template <typename T>
class CBufferT : public CSimpleBufferT<T> {
 public:
  CBufferT() : CSimpleBufferT<T>(_krwBufferManager) {}
  CBufferT(const T* p, int n) : CSimpleBufferT<T>(p, n, _krwBufferManager) {}
  CBufferT(const CBufferT& other) = default;
  CBufferT& operator=(const CBufferT& other) {
    CSimpleBufferT<T>::operator=(other);
    return *this;
  }

  using CSimpleBufferT<T>::Append;
  void Append(const CBufferT& other) { this->Append(other.GetCBuffer(), other.GetLength()); }
  // count copies of one value; nothing for count <= 0 (buffers of 32-bit words).
  template <typename U = T,
            typename = typename std::enable_if<std::is_same<U, unsigned int>::value>::type>
  void Append(unsigned int value, int count) {
    if (count <= 0) return;
    int length = this->GetLength();
    if (count > INT_MAX - length) KrwThrow(KRW_E_OUTOFMEMORY);
    T* p = this->GetBuffer(length + count, 0);
    for (int i = 0; i < count; ++i) p[length + i] = value;
    this->ReleaseBufferSetLength(length + count, 0);
  }
};

}  // namespace KRW

#endif
