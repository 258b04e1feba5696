// The test host's browser side: an NPNetscapeFuncs table as a browser hands it to an NPAPI
// plug-in, with the bookkeeping a test needs.
//   - MemAlloc/MemFree over an allocation ledger: a free of memory the browser did not hand out
//     (or freed already) is a fault; what is still allocated at the end is a leak.
//   - Identifiers interned by name (an NPIdentifier is a stable pointer to the interned text);
//     UTF8FromIdentifier hands out a ledger copy that the plug-in must free.
//   - Reference-counted objects: CreateObject (the class's allocate, or a plain NPObject),
//     RetainObject, ReleaseObject (deallocate or free at zero), with counts per object.
//   - A page: a window object whose "location" is an object with an "href" (or a text, or
//     missing), for the plug-in's origin check.
//   - Every other entry of the table records a fault when the plug-in calls it.
#ifndef RNB_TESTS_NPPLUGIN_FAKE_BROWSER_H
#define RNB_TESTS_NPPLUGIN_FAKE_BROWSER_H

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "NpapiLayer.h"

namespace npbrowser {

// What a script receives from an invoke.
struct ScriptValue {
  NPVariantType type = NPVariantType_Void;
  std::string text;
  int32_t number = 0;
};

// For the tests' comparisons and their failure messages.
inline bool operator==(const ScriptValue& a, const ScriptValue& b) {
  return a.type == b.type && a.text == b.text && a.number == b.number;
}
inline void PrintTo(const ScriptValue& v, std::ostream* os) {
  if (v.type == NPVariantType_String) *os << "string \"" << v.text << "\"";
  else if (v.type == NPVariantType_Int32) *os << "int32 " << v.number;
  else *os << "type " << v.type;
}

class FakeBrowser {
 public:
  // How the page's window.location looks to the plug-in.
  enum class Location { kObject, kText, kMissing, kNoWindow };

  FakeBrowser() {
    s_current = this;
    funcs.size = sizeof(NPNetscapeFuncs);
    funcs.version = (NP_VERSION_MAJOR << 8) | NP_VERSION_MINOR;
    void** slot = reinterpret_cast<void**>(&funcs.geturl);
    void** end = reinterpret_cast<void**>(reinterpret_cast<char*>(&funcs) + sizeof funcs);
    for (int i = 0; slot + i < end; ++i) slot[i] = reinterpret_cast<void*>(&Unexpected);
    funcs.memalloc = MemAlloc;
    funcs.memfree = MemFree;
    funcs.getvalue = GetValue;
    funcs.getstringidentifier = GetStringIdentifier;
    funcs.utf8fromidentifier = UTF8FromIdentifier;
    funcs.createobject = CreateObject;
    funcs.retainobject = RetainObject;
    funcs.releaseobject = ReleaseObject;
    funcs.getproperty = GetProperty;
    funcs.releasevariantvalue = ReleaseVariantValue;
    funcs.setexception = SetException;
    m_window = CreateObject(nullptr, &s_pageClass);
    m_location = CreateObject(nullptr, &s_pageClass);
    calls = 0;
  }
  ~FakeBrowser() {
    for (auto& a : m_allocations) std::free(a.first);
    for (NPObject* own : {m_window, m_location}) {
      if (own != nullptr && !m_objects[own].freed) std::free(own);
    }
    if (s_current == this) s_current = nullptr;
  }
  FakeBrowser(const FakeBrowser&) = delete;
  FakeBrowser& operator=(const FakeBrowser&) = delete;

  NPNetscapeFuncs funcs{};
  int calls = 0;                    // calls into the table
  std::vector<std::string> faults;  // calls of entries a browser would not expect, bad frees
  std::vector<std::string> exceptions;
  std::string href = "https://bank.example/pay/sign.html?step=2";
  Location location = Location::kObject;

  NPIdentifier Id(const std::string& name) { return Intern(name); }

  // The page drops its own references to window and location; afterwards every object must be
  // gone and every allocation given back.
  void ClosePage() {
    if (m_window != nullptr) ReleaseObject(m_window);
    if (m_location != nullptr) ReleaseObject(m_location);
    m_window = m_location = nullptr;
  }
  std::size_t LiveAllocations() const { return m_allocations.size(); }
  std::size_t LiveObjects() const {
    std::size_t n = 0;
    for (const auto& o : m_objects) n += o.second.freed ? 0 : 1;
    return n;
  }
  uint32_t RefCount(NPObject* object) const { return object->referenceCount; }
  int Deallocated() const {
    int n = 0;
    for (const auto& o : m_objects) n += o.second.freed ? 1 : 0;
    return n;
  }

  // Takes a result as the browser does: a string must lie in memory from MemAlloc, hold its
  // length of text and a terminator; the browser then frees it.
  ScriptValue Take(NPVariant& result) {
    ScriptValue v;
    v.type = result.type;
    if (result.type == NPVariantType_Int32) v.number = result.value.intValue;
    if (result.type == NPVariantType_String) {
      const NPString& s = result.value.stringValue;
      void* memory = const_cast<NPUTF8*>(s.UTF8Characters);
      auto a = m_allocations.find(memory);
      if (a == m_allocations.end()) {
        faults.push_back("a string result not from MemAlloc");
      } else if (a->second <= s.UTF8Length || s.UTF8Characters[s.UTF8Length] != '\0' ||
                 std::strlen(s.UTF8Characters) != s.UTF8Length) {
        faults.push_back("a string result without its terminator or of the wrong length");
      }
      v.text.assign(s.UTF8Characters, s.UTF8Length);
      MemFree(memory);
    }
    result.type = NPVariantType_Void;
    return v;
  }

 private:
  struct ObjectRecord {
    int retains = 0;
    int releases = 0;
    bool freed = false;
  };

  static FakeBrowser* s_current;
  static NPClass s_pageClass;

  static void Unexpected() {
    s_current->calls++;
    s_current->faults.push_back("a browser entry the plug-in has no use for was called");
  }

  static void* MemAlloc(uint32_t size) {
    s_current->calls++;
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p != nullptr) s_current->m_allocations[p] = size;
    return p;
  }
  static void MemFree(void* p) {
    s_current->calls++;
    auto a = s_current->m_allocations.find(p);
    if (a == s_current->m_allocations.end()) {
      s_current->faults.push_back("MemFree of memory the browser did not hand out (or twice)");
      return;
    }
    s_current->m_allocations.erase(a);
    std::free(p);
  }

  NPIdentifier Intern(const std::string& name) {
    auto& slot = m_identifiers[name];
    if (!slot) slot = std::make_unique<std::string>(name);
    return slot.get();
  }
  static NPIdentifier GetStringIdentifier(const NPUTF8* name) {
    s_current->calls++;
    return s_current->Intern(name);
  }
  static NPUTF8* UTF8FromIdentifier(NPIdentifier id) {
    s_current->calls++;
    const std::string& name = *static_cast<std::string*>(id);
    char* copy = static_cast<char*>(MemAlloc(static_cast<uint32_t>(name.size() + 1)));
    std::memcpy(copy, name.c_str(), name.size() + 1);
    return copy;
  }

  static NPObject* CreateObject(NPP npp, NPClass* aClass) {
    s_current->calls++;
    NPObject* o = aClass->allocate != nullptr ? aClass->allocate(npp, aClass)
                                              : static_cast<NPObject*>(std::malloc(sizeof(NPObject)));
    o->_class = aClass;
    o->referenceCount = 1;
    s_current->m_objects[o] = ObjectRecord();
    return o;
  }
  static NPObject* RetainObject(NPObject* o) {
    s_current->calls++;
    s_current->m_objects[o].retains++;
    o->referenceCount++;
    return o;
  }
  static void ReleaseObject(NPObject* o) {
    s_current->calls++;
    ObjectRecord& r = s_current->m_objects[o];
    if (r.freed || o->referenceCount == 0) {
      s_current->faults.push_back("ReleaseObject of an object already gone");
      return;
    }
    r.releases++;
    if (--o->referenceCount == 0) {
      r.freed = true;
      if (o->_class->deallocate != nullptr) {
        o->_class->deallocate(o);
      } else {
        std::free(o);
      }
    }
  }

  static NPError GetValue(NPP, NPNVariable variable, void* value) {
    s_current->calls++;
    if (variable != NPNVWindowNPObject || s_current->location == Location::kNoWindow)
      return NPERR_GENERIC_ERROR;
    *static_cast<NPObject**>(value) = RetainObject(s_current->m_window);
    return NPERR_NO_ERROR;
  }
  static void SetText(NPVariant* v, const std::string& text) {
    char* copy = static_cast<char*>(MemAlloc(static_cast<uint32_t>(text.size() + 1)));
    std::memcpy(copy, text.c_str(), text.size() + 1);
    v->type = NPVariantType_String;
    v->value.stringValue.UTF8Characters = copy;
    v->value.stringValue.UTF8Length = static_cast<uint32_t>(text.size());
  }
  static bool GetProperty(NPP, NPObject* o, NPIdentifier name, NPVariant* result) {
    s_current->calls++;
    FakeBrowser& b = *s_current;
    const std::string& n = *static_cast<std::string*>(name);
    if (o == b.m_window && n == "location") {
      if (b.location == Location::kMissing) return false;
      if (b.location == Location::kText) {
        SetText(result, b.href);
      } else {
        result->type = NPVariantType_Object;
        result->value.objectValue = RetainObject(b.m_location);
      }
      return true;
    }
    if (o == b.m_location && n == "href") {
      SetText(result, b.href);
      return true;
    }
    return false;
  }
  static void ReleaseVariantValue(NPVariant* v) {
    s_current->calls++;
    if (v->type == NPVariantType_String) MemFree(const_cast<NPUTF8*>(v->value.stringValue.UTF8Characters));
    if (v->type == NPVariantType_Object) ReleaseObject(v->value.objectValue);
    v->type = NPVariantType_Void;
  }
  static void SetException(NPObject*, const NPUTF8* message) {
    s_current->calls++;
    s_current->exceptions.push_back(message);
  }

  std::map<void*, uint32_t> m_allocations;
  std::map<std::string, std::unique_ptr<std::string>> m_identifiers;
  std::map<NPObject*, ObjectRecord> m_objects;
  NPObject* m_window = nullptr;
  NPObject* m_location = nullptr;
};

inline FakeBrowser* FakeBrowser::s_current = nullptr;
inline NPClass FakeBrowser::s_pageClass = {NP_CLASS_STRUCT_VERSION, nullptr, nullptr, nullptr,
                                           nullptr, nullptr, nullptr, nullptr, nullptr,
                                           nullptr, nullptr, nullptr, nullptr};

// Script arguments as a page passes them (a string argument points into text, which must
// outlive the call).
inline NPVariant Str(const char* text) {
  NPVariant v{};
  v.type = NPVariantType_String;
  v.value.stringValue.UTF8Characters = text;
  v.value.stringValue.UTF8Length = static_cast<uint32_t>(std::strlen(text));
  return v;
}
inline NPVariant Str(const std::string& text) {
  NPVariant v{};
  v.type = NPVariantType_String;
  v.value.stringValue.UTF8Characters = text.data();
  v.value.stringValue.UTF8Length = static_cast<uint32_t>(text.size());
  return v;
}
inline NPVariant Bool(bool b) {
  NPVariant v{};
  v.type = NPVariantType_Bool;
  v.value.boolValue = b;
  return v;
}
inline NPVariant Int(int32_t n) {
  NPVariant v{};
  v.type = NPVariantType_Int32;
  v.value.intValue = n;
  return v;
}

}  // namespace npbrowser

#endif
