// The key registry.
#include "registry/CDevStorage.h"

#include <sys/random.h>

#include <cstring>
#include <ctime>
#include <memory>

#include "krwcategories.h"

namespace {

// Where this run's arrival numbers start: random, with room below the top so that they never wrap
// to 0 (the time stands in should the system have no random bytes to give).
std::uint64_t FirstArrival() {
  // start stays 0 unless getrandom fills all eight bytes; with GRND_NONBLOCK it fails rather than
  // blocks when the kernel has no random bytes ready, and the clock is used instead.
  std::uint64_t start = 0;
  if (::getrandom(&start, sizeof(start), GRND_NONBLOCK) != static_cast<ssize_t>(sizeof(start))) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // Seconds times 10^9 plus the nanoseconds: the current time in nanoseconds since the epoch.
    start = static_cast<std::uint64_t>(now.tv_sec) * 1000000000u +
            static_cast<std::uint64_t>(now.tv_nsec);
  }
  // Clearing the top two bits keeps the start below 2^62, which leaves about 2^62 increments in
  // AppendDev before the 64-bit counter could wrap to 0.
  return start & 0x3FFFFFFFFFFFFFFFull;
}

}  // namespace

// The first key registered in this run gets FirstArrival() + 1.
CDevStorage::CDevStorage() : m_SocketFdList(10), m_lastArrival(FirstArrival()) {}

CDevStorage::~CDevStorage() {
  // Each thread is told to close and is waited for before its socket file is removed and its entry
  // deleted, so no thread still runs on a freed entry.
  for (std::size_t i = 0; i < m_devArray.GetCount(); ++i) {
    ST_DEV_SOCKET* entry = m_devArray[i];
    if (entry == nullptr) continue;
    entry->devSocketThread.SetCloseFlag();
    entry->devSocketThread.Wait();
    zizewatch::RemoveSockFile(entry->devSocketThread.GetSocketPath());
    delete entry;
  }
}

// A function-local static is built on the first call, thread-safely in C++11. It is destroyed at
// exit, which runs the destructor above.
CDevStorage& CDevStorage::Instance() {
  static CDevStorage instance;
  return instance;
}

std::uint32_t CDevStorage::AppendDev(const char* devName, std::uint32_t* slot,
                                     char shellNum[KAVRO_SHELL_NUMBER_SIZE], std::uint8_t* flag) {
  // A null argument fails with kNoEntry before anything is changed.
  if (devName == nullptr || slot == nullptr || shellNum == nullptr || flag == nullptr) {
    return kNoEntry;
  }
  // A mark serves this registration, whatever becomes of it.
  bool pluggedBefore = false;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    // The mark is erased before the duplicate check. A failed registration below therefore still
    // uses it up, and a later AppendDev of that name will not see it.
    pluggedBefore = m_pluggedBeforeStart.erase(devName) != 0;
  }
  // IsExistDev takes m_lock itself, so it is called outside any guard; std::mutex is not
  // recursive.
  if (IsExistDev(devName)) {
    KRW_TRACE(g_DevSockTrace, KRW::KRW_TRACE_LEVEL_ERROR, "AppendDev %s already registered\n",
              devName);
    return kAlreadyRegistered;
  }

  // Only this thread changes the array, so the free index stays free until the entry goes in.
  std::size_t index = 0;
  {
    // The search finds the first null element, or stops at GetCount() when there is none. For
    // example, entries [A, null, C] give index 1 and slot 2.
    std::lock_guard<std::mutex> guard(m_lock);
    while (index < m_devArray.GetCount() && m_devArray[index] != nullptr) ++index;
  }
  const std::uint32_t newSlot = static_cast<std::uint32_t>(index + 1);

  std::unique_ptr<ST_DEV_SOCKET> entry;
  try {
    // With no factory the proxy stays null and the entry is built without one.
    std::unique_ptr<IKeyCommandProxy> proxy = m_factory ? m_factory() : nullptr;
    if (proxy && pluggedBefore) {
      KRW_TRACE(g_DevSockTrace, KRW::KRW_TRACE_LEVEL_INFO,
                "AppendDev %s plugged in before the start: what changes it waits for a PIN "
                "given on this arrival\n",
                devName);
      proxy->AdmittedWhilePlugged();
    }
    entry.reset(new ST_DEV_SOCKET(devName, newSlot, std::move(proxy)));
  } catch (...) {
    return kNoEntry;
  }
  // Bytes the proxy leaves unwritten are zero.
  std::memset(shellNum, 0, KAVRO_SHELL_NUMBER_SIZE);
  std::uint32_t rc;
  try {
    rc = entry->devSocketThread.PrepareDevice(devName, newSlot, shellNum, flag);
  } catch (...) {
    rc = kNotFound;  // the general failure code
  }
  // A nonzero code is returned unchanged. The socket file set up for the slot is removed, and the
  // entry is freed when unique_ptr goes out of scope.
  if (rc != 0) {
    zizewatch::RemoveSockFile(entry->devSocketThread.GetSocketPath());
    return rc;
  }
  // The arrival number is set before the thread starts and before the entry is published. It is
  // always at least 1, so GetArrival's 0 can only mean no key.
  entry->u64Arrival = ++m_lastArrival;
  entry->devSocketThread.SetArrival(entry->u64Arrival);
  try {
    // strnlen caps the length at KAVRO_SHELL_NUMBER_SIZE, even when the proxy filled every byte
    // without a terminator.
    entry->strShellNum.SetString(shellNum,
                                 static_cast<int>(strnlen(shellNum, KAVRO_SHELL_NUMBER_SIZE)));
    std::lock_guard<std::mutex> guard(m_lock);
    // Growing the array inside the try means an allocation failure is cleaned up like the others.
    // The later store only writes to an element that already exists.
    if (index == m_devArray.GetCount()) {
      m_devArray.Add(nullptr);  // the place exists before the thread runs
    }
  } catch (...) {
    zizewatch::RemoveSockFile(entry->devSocketThread.GetSocketPath());
    return kNoEntry;
  }
  // Start's nonzero code becomes the result, and the entry is freed without ever being visible.
  const int started = entry->devSocketThread.Start();
  if (started != 0) {
    KRW_TRACE(g_DevSockTrace, KRW::KRW_TRACE_LEVEL_ERROR, "AppendDev thread start failed %x\n",
              static_cast<unsigned int>(started));
    zizewatch::RemoveSockFile(entry->devSocketThread.GetSocketPath());
    return static_cast<std::uint32_t>(started);
  }
  {
    std::lock_guard<std::mutex> guard(m_lock);
    // Only from here do lookups on other threads see the key. Ownership moves to m_devArray, and
    // RemoveDev or the destructor deletes the entry.
    m_devArray[index] = entry.release();
  }
  *slot = newSlot;
  return 0;
}

void CDevStorage::MarkPluggedBeforeStart(const char* devName) {
  if (devName == nullptr) return;
  std::lock_guard<std::mutex> guard(m_lock);
  // Inserting a name that is already in the set changes nothing; the mark lasts until AppendDev of
  // that name.
  m_pluggedBeforeStart.insert(devName);
}

std::uint32_t CDevStorage::RemoveDev(const char* devName, std::uint32_t* slot,
                                     KRW::CString* shellNum) {
  if (devName == nullptr) return kNotFound;
  bool removed = false;
  // The loop does not stop at a match: every entry of that name is removed, and *slot and
  // *shellNum end up with the last one's values.
  for (std::size_t i = 0; i < m_devArray.GetCount(); ++i) {
    ST_DEV_SOCKET* entry = m_devArray[i];
    if (entry == nullptr || entry->strDevName != devName) continue;
    // The thread is stopped and joined before its element is nulled and deleted.
    entry->devSocketThread.SetCloseFlag();
    entry->devSocketThread.Wait();
    entry->devSocketThread.DevCloseListenSock();
    if (slot != nullptr) *slot = entry->u32SlotID;
    if (shellNum != nullptr) *shellNum = entry->strShellNum;
    zizewatch::RemoveSockFile(entry->devSocketThread.GetSocketPath());
    {
      std::lock_guard<std::mutex> guard(m_lock);
      // The hole left here is the lowest free slot for the next AppendDev; the array never
      // shrinks.
      m_devArray[i] = nullptr;
    }
    delete entry;
    removed = true;
  }
  return removed ? 0 : kNotFound;
}

bool CDevStorage::IsExistDev(const char* devName) const {
  if (devName == nullptr) return false;
  std::lock_guard<std::mutex> guard(m_lock);
  for (std::size_t i = 0; i < m_devArray.GetCount(); ++i) {
    const ST_DEV_SOCKET* entry = m_devArray[i];
    if (entry != nullptr && entry->strDevName == devName) return true;
  }
  return false;
}

bool CDevStorage::IsExistSlot(std::uint32_t slot) const {
  std::lock_guard<std::mutex> guard(m_lock);
  for (std::size_t i = 0; i < m_devArray.GetCount(); ++i) {
    const ST_DEV_SOCKET* entry = m_devArray[i];
    if (entry != nullptr && entry->u32SlotID == slot) return true;
  }
  return false;
}

// A return of 0 can only mean an empty slot, since arrival numbers start at 1.
std::uint64_t CDevStorage::GetArrival(std::uint32_t slot) const {
  std::lock_guard<std::mutex> guard(m_lock);
  for (std::size_t i = 0; i < m_devArray.GetCount(); ++i) {
    const ST_DEV_SOCKET* entry = m_devArray[i];
    if (entry != nullptr && entry->u32SlotID == slot) return entry->u64Arrival;
  }
  return 0;
}

std::uint64_t CDevStorage::GetStoreWrites(std::uint32_t slot,
                                          std::uint64_t (&writes)[KAVRO_STORE_FILES]) const {
  std::lock_guard<std::mutex> guard(m_lock);
  for (std::size_t i = 0; i < m_devArray.GetCount(); ++i) {
    const ST_DEV_SOCKET* entry = m_devArray[i];
    if (entry == nullptr || entry->u32SlotID != slot) continue;
    // The thread's counters are loaded with acquire, so they can be read while the thread keeps
    // serving.
    entry->devSocketThread.GetStoreWrites(writes);
    return entry->u64Arrival;
  }
  // Without a key the caller still gets a defined array: every count is 0, and so is the returned
  // arrival.
  for (std::uint64_t& count : writes) count = 0;
  return 0;
}

std::uint32_t CDevStorage::GetAllSlotID(KRW::CBufferT<std::uint32_t>& slots) const {
  std::lock_guard<std::mutex> guard(m_lock);
  for (std::size_t i = 0; i < m_devArray.GetCount(); ++i) {
    const ST_DEV_SOCKET* entry = m_devArray[i];
    if (entry != nullptr) slots.Append(entry->u32SlotID, 1);
  }
  return 0;
}

std::uint32_t CDevStorage::GetAllSlotID(KRW::CKrwArray<unsigned int>& slots) const {
  std::lock_guard<std::mutex> guard(m_lock);
  for (std::size_t i = 0; i < m_devArray.GetCount(); ++i) {
    const ST_DEV_SOCKET* entry = m_devArray[i];
    if (entry != nullptr) slots.Add(entry->u32SlotID);
  }
  return 0;
}

std::uint32_t CDevStorage::GetDevCount() const {
  std::lock_guard<std::mutex> guard(m_lock);
  std::uint32_t count = 0;
  for (std::size_t i = 0; i < m_devArray.GetCount(); ++i) {
    if (m_devArray[i] != nullptr) ++count;
  }
  return count;
}

std::uint32_t CDevStorage::GetSlotFromDev(const char* devName, std::uint32_t* slot) const {
  if (devName == nullptr || slot == nullptr) return kNotFound;
  std::lock_guard<std::mutex> guard(m_lock);
  for (std::size_t i = 0; i < m_devArray.GetCount(); ++i) {
    const ST_DEV_SOCKET* entry = m_devArray[i];
    if (entry != nullptr && entry->strDevName == devName) {
      *slot = entry->u32SlotID;
      return 0;
    }
  }
  return kNotFound;
}

// A descriptor already in the list is refused with kNotFound; this list is not guarded by m_lock.
std::uint32_t CDevStorage::AddSocketFD(int fd) {
  const unsigned int value = static_cast<unsigned int>(fd);
  if (m_SocketFdList.Find(value) != nullptr) return kNotFound;
  m_SocketFdList.AddTail(value);
  return 0;
}

std::uint32_t CDevStorage::RemoveSocketFD(int fd) {
  KRW::POSITION pos = m_SocketFdList.Find(static_cast<unsigned int>(fd));
  if (pos == nullptr) return kNotFound;
  m_SocketFdList.RemoveAt(pos);
  return 0;
}

std::uint32_t CDevStorage::GetAllSocketFD(KRW::CKrwArray<unsigned int>& fds) const {
  // Descriptors are appended to fds in list order; fds is not cleared first.
  for (KRW::POSITION pos = m_SocketFdList.GetHeadPosition(); pos != nullptr;) {
    fds.Add(m_SocketFdList.GetNext(pos));
  }
  return 0;
}
