// Reference-counted objects and their holders: ISmartObject, CSmartObject (the counting
// implementation), CSmartPtr, and CMapToSmartPtr (a map whose values hold objects).
//
// Counts change atomically (KRW::API::SafeIncrement), so one object may be held from several
// threads; the holders themselves are not thread-safe.
#ifndef KRW_SMART_H
#define KRW_SMART_H

#include <cstdint>
#include <new>
#include <utility>

#include "krwapi.h"
#include "krwcoll.h"
#include "krwerror.h"

namespace KRW {

class ISmartObject {
 public:
  virtual ~ISmartObject() {}
  virtual std::uint32_t AddRef() = 0;
  virtual std::uint32_t Release() = 0;  // the new count; 0 once the object has deleted itself
};

// T (derived from ISmartObject) with a reference count behind its fields.
template <class T>
class CSmartObject : public T {
 public:
  template <typename... Args>
  explicit CSmartObject(Args&&... args) : T(std::forward<Args>(args)...), m_nRef(0) {}

  // Creates the object and hands it out with one reference: 0, or KRW_E_OUTOFMEMORY (*out
  // null). T's constructor may throw its own failures.
  template <typename U, typename... Args>
  static int CreateInstance(U** out, Args&&... args) {
    auto* object = new (std::nothrow) CSmartObject<T>(std::forward<Args>(args)...);
    *out = object;
    if (object == nullptr) return static_cast<int>(KRW_E_OUTOFMEMORY);
    object->AddRef();
    return 0;
  }

  std::uint32_t AddRef() override { return API::SafeIncrement(&m_nRef); }
  std::uint32_t Release() override {
    std::uint32_t n = API::SafeDecrement(&m_nRef);
    if (n == 0) delete this;
    return n;
  }

 private:
  std::uint32_t m_nRef;
};

// Holds one reference of an object.
template <class T>
class CSmartPtr {
 public:
  CSmartPtr() noexcept : p(nullptr) {}
  // Takes a reference of its own.
  CSmartPtr(T* object) : p(object) {  // NOLINT: implicit, like the pointer it holds
    if (p != nullptr) p->AddRef();
  }
  CSmartPtr(const CSmartPtr& other) : p(other.p) {
    if (p != nullptr) p->AddRef();
  }
  ~CSmartPtr() { Release(); }

  // The new object gains its reference before the old one loses its own, so assigning the
  // object a pointer already holds keeps it alive.
  CSmartPtr& operator=(const CSmartPtr& other) { return Assign(other.p); }
  CSmartPtr& operator=(T* object) { return Assign(object); }

  // Address of the raw pointer, to receive an object that already carries this holder's
  // reference (CSmartObject::CreateInstance). A held object is released first.
  T** operator&() {
    Release();
    return &p;
  }
  T* operator->() const noexcept { return p; }
  operator T*() const noexcept { return p; }
  T* Get() const noexcept { return p; }

  void Release() {
    T* old = p;
    p = nullptr;
    if (old != nullptr) old->Release();
  }
  // Takes over a reference without adding one; gives it up without releasing it.
  void Attach(T* object) {
    Release();
    p = object;
  }
  T* Detach() noexcept {
    T* old = p;
    p = nullptr;
    return old;
  }

 private:
  CSmartPtr& Assign(T* object) {
    if (object != nullptr) object->AddRef();
    T* old = p;
    p = object;
    if (old != nullptr) old->Release();
    return *this;
  }

  T* p;
};

template <class T>
struct CSmartPtrElementTraits : CElementTraitsBase<CSmartPtr<T> >,
                                CDefaultCompareTraits<CSmartPtr<T> > {
  typedef const CSmartPtr<T>& INARGTYPE;
  typedef CSmartPtr<T>& OUTARGTYPE;
};

// A map from keys to objects; removing an entry releases its object.
template <typename K, class T, class KTraits = CElementTraits<K> >
class CMapToSmartPtr : public CKrwMap<K, CSmartPtr<T>, KTraits, CSmartPtrElementTraits<T> > {
  typedef CKrwMap<K, CSmartPtr<T>, KTraits, CSmartPtrElementTraits<T> > Base;

 public:
  explicit CMapToSmartPtr(std::uint32_t bins = 17) : Base(bins, 0.75f, 0.25f, 2.25f, 10) {}
  ~CMapToSmartPtr() { this->RemoveAll(); }

  using Base::Lookup;
  // The raw object, without adding a reference.
  bool Lookup(typename KTraits::INARGTYPE key, T*& object) const {
    const typename Base::CPair* pair = Base::Lookup(key);
    object = pair != nullptr ? pair->m_value.Get() : nullptr;
    return pair != nullptr;
  }
};

}  // namespace KRW

#endif
