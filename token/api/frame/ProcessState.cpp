// The per-process state of the token API. It lives as long as the library: built when it is
// loaded, destroyed when it is unloaded.
#include "ProcessState.h"

#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <mutex>

#include "KavroPaths.h"
#include "KavroSocketUtil.h"
#include "devcmd/KavroSocketIns.h"
#include "unix/krwunix.sync.h"

namespace {

// The event wait in progress, and whether KavroT_ContextFinal cancelled it.
std::mutex g_waitMutex;
CKavroSocketIns* _waitForSocketIns = nullptr;
bool g_waitCancelled = false;

// The two PIN maps, under one lock.
std::mutex g_pinMapsMutex;
std::map<std::uint32_t, std::uint64_t> slotPasswdInfoCacheMap;
std::map<std::uint32_t, std::uint32_t> slotPasswdForSignLastTimeMap;

// One entry of a PIN map, read or changed under the maps' lock; absent entries read as 0.
template <typename V>
V Lookup(const std::map<std::uint32_t, V>& map, std::uint32_t slot) {
  std::lock_guard<std::mutex> lock(g_pinMapsMutex);
  const auto it = map.find(slot);
  return it == map.end() ? V{} : it->second;
}
template <typename V>
void Store(std::map<std::uint32_t, V>& map, std::uint32_t slot, V value) {
  std::lock_guard<std::mutex> lock(g_pinMapsMutex);
  map[slot] = value;
}
template <typename V>
void Erase(std::map<std::uint32_t, V>& map, std::uint32_t slot) {
  std::lock_guard<std::mutex> lock(g_pinMapsMutex);
  map.erase(slot);
}

// The key arrivals last named per slot, with their socket files.
std::mutex g_arrivalsMutex;
std::map<std::uint32_t, std::pair<kavrot::KeySocketFile, std::uint64_t>> g_arrivals;

}  // namespace

namespace kavrot {

CEventWaitRegistration::CEventWaitRegistration(CKavroSocketIns& ins) : m_ins(ins) {
  std::lock_guard<std::mutex> lock(g_waitMutex);
  _waitForSocketIns = &m_ins;
  g_waitCancelled = false;
}

bool CEventWaitRegistration::End() {
  std::lock_guard<std::mutex> lock(g_waitMutex);
  if (!m_ended && _waitForSocketIns == &m_ins) {
    m_cancelled = g_waitCancelled;
    _waitForSocketIns = nullptr;
    g_waitCancelled = false;
  }
  m_ended = true;
  return m_cancelled;
}

void CancelEventWait() {
  std::lock_guard<std::mutex> lock(g_waitMutex);
  if (_waitForSocketIns == nullptr) return;
  _waitForSocketIns->Cancel();
  g_waitCancelled = true;
}

std::uint64_t RememberedPinIndex(std::uint32_t slot) { return Lookup(slotPasswdInfoCacheMap, slot); }
void RememberPinIndex(std::uint32_t slot, std::uint64_t index) {
  Store(slotPasswdInfoCacheMap, slot, index);
}
void ForgetPinIndex(std::uint32_t slot) { Erase(slotPasswdInfoCacheMap, slot); }

std::uint32_t SignMark(std::uint32_t slot) { return Lookup(slotPasswdForSignLastTimeMap, slot); }
void SetSignMark(std::uint32_t slot, std::uint32_t when) {
  Store(slotPasswdForSignLastTimeMap, slot, when);
}
void ForgetSignMark(std::uint32_t slot) { Erase(slotPasswdForSignLastTimeMap, slot); }

bool KeySocketFileOf(std::uint32_t slot, KeySocketFile* file) {
  char name[64];
  char path[KAVRO_PATH_SIZE];
  std::snprintf(name, sizeof(name), "%s_%s_%u", "QVT", "RNB", slot);
  struct stat st {};
  if (GetTmpPath(path, name, KavroPaths::kSocketExtension) != 0 || ::lstat(path, &st) != 0 ||
      !S_ISSOCK(st.st_mode))
    return false;
  file->device = st.st_dev;
  file->inode = st.st_ino;
  file->changed = static_cast<std::uint64_t>(st.st_ctim.tv_sec) * 1000000000u +
                  static_cast<std::uint64_t>(st.st_ctim.tv_nsec);
  return true;
}

std::uint64_t RememberedArrival(std::uint32_t slot, const KeySocketFile& file) {
  std::lock_guard<std::mutex> lock(g_arrivalsMutex);
  const auto it = g_arrivals.find(slot);
  return it != g_arrivals.end() && it->second.first == file ? it->second.second : 0;
}

void RememberArrival(std::uint32_t slot, const KeySocketFile& file, std::uint64_t arrival) {
  std::lock_guard<std::mutex> lock(g_arrivalsMutex);
  g_arrivals[slot] = {file, arrival};
}

// None of these locks is held while another is taken.
void PrepareProcessStateForFork() noexcept {
  g_waitMutex.lock();
  g_pinMapsMutex.lock();
  g_arrivalsMutex.lock();
}

void ReleaseProcessStateAfterFork() noexcept {
  g_arrivalsMutex.unlock();
  g_pinMapsMutex.unlock();
  g_waitMutex.unlock();
}

void FreshProcessStateInChild() noexcept {
  for (std::mutex* mutex : {&g_waitMutex, &g_pinMapsMutex, &g_arrivalsMutex})
    KRW::FreshMutex(mutex->native_handle(), PTHREAD_MUTEX_DEFAULT);
  _waitForSocketIns = nullptr;
  g_waitCancelled = false;
}

}  // namespace kavrot
