// The key registry: one entry per admitted key, numbered by slot id (entry i is slot i + 1; a
// new key takes the lowest free slot), each with its device name, shell number and key thread.
// Changed only on the daemon's main thread; IsExistDev may be called from any thread (one mutex
// guards every change of the entry array and every read from another thread).
#ifndef ZIZEWATCH_CDEVSTORAGE_H
#define ZIZEWATCH_CDEVSTORAGE_H

#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include "krw.h"
#include "registry/CThreadDevSocket.h"
#include "registry/KeyCommandProxy.h"

// One registry entry.
struct ST_DEV_SOCKET {
  // The arrival number (KavroProtocol.h) is set once, before the entry is published.
  ST_DEV_SOCKET(const char* devName, std::uint32_t slot, std::unique_ptr<IKeyCommandProxy> proxy)
      : u32SlotID(slot), strDevName(devName), devSocketThread(std::move(proxy)) {}

  std::uint32_t u32SlotID;
  std::uint64_t u64Arrival = 0;
  KRW::CString strDevName;
  KRW::CString strShellNum;
  CThreadDevSocket devSocketThread;
};

class CDevStorage {
 public:
  static constexpr std::uint32_t kNotFound = 0xE011FFFFu;
  static constexpr std::uint32_t kNoEntry = 0xE0110004u;
  // A device name that already has an entry is not registered again.
  static constexpr std::uint32_t kAlreadyRegistered = 0xE011FFFFu;

  CDevStorage();
  // Stops every key thread and closes every key.
  ~CDevStorage();
  CDevStorage(const CDevStorage&) = delete;
  CDevStorage& operator=(const CDevStorage&) = delete;

  // The daemon's registry.
  static CDevStorage& Instance();

  // Where new keys get their command proxy. Without one no key can be registered.
  void SetProxyFactory(KeyCommandProxyFactory factory) { m_factory = std::move(factory); }

  // Registers a key: lowest free slot, its socket and thread, the key opened through its proxy.
  // 0 with *slot, shellNum (16 characters) and *flag filled; or kAlreadyRegistered, kNoEntry,
  // 0xFFFFFFFF (the key's socket cannot be set up), the proxy's code or the thread start's code.
  // On failure nothing is left behind.
  std::uint32_t AppendDev(const char* devName, std::uint32_t* slot,
                          char shellNum[KAVRO_SHELL_NUMBER_SIZE], std::uint8_t* flag);
  // Stops and removes every entry of that device name; hands out the (last) slot id and shell
  // number. 0 when an entry was removed, kNotFound otherwise.
  std::uint32_t RemoveDev(const char* devName, std::uint32_t* slot, KRW::CString* shellNum);

  // The key of that device name was plugged in before the daemon started: an earlier daemon may
  // have left it verified. Its next AppendDev tells its proxy so
  // (IKeyCommandProxy::AdmittedWhilePlugged). Any thread.
  void MarkPluggedBeforeStart(const char* devName);

  bool IsExistDev(const char* devName) const;
  bool IsExistSlot(std::uint32_t slot) const;
  // The arrival number of the key registered in the slot; 0 when there is none.
  std::uint64_t GetArrival(std::uint32_t slot) const;
  // The arrival number of the key in the slot (0: none) and its store's writes per file
  // (KavroProtocol.h, KAVRO_MSG_STORE_WRITES; zeros without a key).
  std::uint64_t GetStoreWrites(std::uint32_t slot,
                               std::uint64_t (&writes)[KAVRO_STORE_FILES]) const;
  // Appends the slot id of every entry in entry (ascending slot) order; 0.
  std::uint32_t GetAllSlotID(KRW::CBufferT<std::uint32_t>& slots) const;
  std::uint32_t GetAllSlotID(KRW::CKrwArray<unsigned int>& slots) const;
  std::uint32_t GetDevCount() const;
  // The slot of the first entry with that name, or kNotFound.
  std::uint32_t GetSlotFromDev(const char* devName, std::uint32_t* slot) const;

  // Client descriptors of the control socket that the registry keeps track of.
  std::uint32_t AddSocketFD(int fd);
  std::uint32_t RemoveSocketFD(int fd);
  std::uint32_t GetAllSocketFD(KRW::CKrwArray<unsigned int>& fds) const;

 private:
  mutable std::mutex m_lock;
  KRW::CKrwArray<ST_DEV_SOCKET*> m_devArray;
  KRW::CKrwList<unsigned int> m_SocketFdList;
  KeyCommandProxyFactory m_factory;
  // Device names marked by MarkPluggedBeforeStart and not registered since.
  std::set<std::string> m_pluggedBeforeStart;
  // The last arrival number given (from a random start; see KavroProtocol.h).
  std::uint64_t m_lastArrival;
};

#endif
