// Objects and the object search, over the process's object cache.
#include "P11ObjectList.h"
#include "P11Token.h"
#include "frame/ObjectFrame.h"

using Kavro::g_p11ObjectList;
using p11t::FrameTrace;
using p11t::ObjectCall;

// Every call on an object first checks that its key is still the one in its slot (CheckKeyOf);
// one that answers from the cache then asks its freshness rule (RefreshFor): what another process
// changed is read again, and an object it deleted is unknown.
uint32_t P11_TOKEN_GetAttribute(uint64_t handle, CK_ATTRIBUTE* tmpl, uint64_t count) {
  return ObjectCall({"P11_TOKEN_GetAttribute"}, [&] {
    g_p11ObjectList.CheckKeyOf(handle);
    g_p11ObjectList.RefreshFor(handle);
    return g_p11ObjectList.GetAttribute(handle, tmpl, count,
                                        Kavro::CP11ObjectList::ATTRIBUTES_FOR_CALLER);
  });
}

uint32_t P11_TOKEN_SetAttribute(uint64_t handle, CK_ATTRIBUTE* tmpl, uint64_t count) {
  return ObjectCall({"P11_TOKEN_SetAttribute"}, [&]() -> std::uint32_t {
    g_p11ObjectList.SetAttribute(handle, tmpl, count);
    return P11T_OK;
  });
}

uint32_t P11_TOKEN_RemoveAttribute(uint64_t handle, CK_ATTRIBUTE* tmpl, uint64_t count) {
  return ObjectCall({"P11_TOKEN_RemoveAttribute"}, [&]() -> std::uint32_t {
    g_p11ObjectList.RemoveAttribute(handle, tmpl, count);
    return P11T_OK;
  });
}

uint32_t P11_TOKEN_CreateObjcet(uint64_t slot, uint64_t session, CK_ATTRIBUTE* tmpl,
                                uint64_t count, uint64_t* handle) {
  return ObjectCall({"P11_TOKEN_CreateObjcet"}, [&]() -> std::uint32_t {
    g_p11ObjectList.CreateObject(slot, session, tmpl, count, handle);
    return P11T_OK;
  });
}

uint32_t P11_TOKEN_DeleteObject(uint64_t handle) {
  return ObjectCall({"P11_TOKEN_DeleteObject"}, [&]() -> std::uint32_t {
    g_p11ObjectList.DeleteObject(handle);
    return P11T_OK;
  });
}

uint32_t P11_TOKEN_GetObjectSize(uint64_t handle, uint64_t* size) {
  return ObjectCall({"P11_TOKEN_GetObjectSize"}, [&]() -> std::uint32_t {
    g_p11ObjectList.CheckKeyOf(handle);
    g_p11ObjectList.RefreshFor(handle);
    g_p11ObjectList.GetObjectSize(handle, size);
    return P11T_OK;
  });
}

uint32_t P11_TOKEN_FindObjectsInit(uint64_t slot, CK_ATTRIBUTE* tmpl, uint64_t count) {
  const FrameTrace trace{"P11_TOKEN_FindObjectsInit", KRW::KRW_TRACE_LEVEL_ERROR, true};
  return ObjectCall(trace, [&]() -> std::uint32_t {
    constexpr std::uint64_t kRefresh = P11T_FIND_REFRESH_PUBLIC | P11T_FIND_REFRESH_PRIVATE;
    const std::uint64_t id = slot & ~(P11T_FIND_LOAD_ONLY | P11T_FIND_CACHED | kRefresh);
    if (slot & kRefresh) {
      std::uint32_t kinds = 0;
      if (slot & P11T_FIND_REFRESH_PUBLIC) kinds |= P11T_KIND_PUBLIC;
      if (slot & P11T_FIND_REFRESH_PRIVATE) kinds |= P11T_KIND_PRIVATE;
      g_p11ObjectList.Refresh(id, kinds);
    } else if (slot & P11T_FIND_LOAD_ONLY) {
      g_p11ObjectList.FindLoad(id);
    } else if (slot & P11T_FIND_CACHED) {
      // What the cache holds of a key no longer in the slot is not listed, nor a cache dropped
      // since its load (the caller loads again).
      g_p11ObjectList.CheckKey(id);
      g_p11ObjectList.CachedFindInit(id, tmpl, count);
    } else {
      g_p11ObjectList.FindObjectsInit(id, tmpl, count);
    }
    return P11T_OK;
  });
}

uint32_t P11_TOKEN_FindObjects(uint64_t* handles, uint64_t max, uint64_t* found) {
  const FrameTrace trace{"P11_TOKEN_FindObjects", KRW::KRW_TRACE_LEVEL_ERROR, true};
  return ObjectCall(trace, [&]() -> std::uint32_t {
    g_p11ObjectList.FindObejcts(handles, max, found);
    return P11T_OK;
  });
}

uint32_t P11_TOKEN_FindObjectsFinal(void) {
  return ObjectCall({"P11_TOKEN_FindObjectsFinal"}, []() -> std::uint32_t {
    g_p11ObjectList.FindObjectsFinal();
    return P11T_OK;
  });
}
