// One key's thread: listens on the key's socket /tmp/.QVT_RNB_<slot>.sock and serves one client
// connection at a time, one command and one reply (each at most 2048 bytes) after the other,
// through the key's command proxy. Every wait is cut into slices of at most one second and the
// close flag ends the thread at the next slice (at once when SetCloseFlag wakes it).
#ifndef ZIZEWATCH_CTHREADDEVSOCKET_H
#define ZIZEWATCH_CTHREADDEVSOCKET_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <sys/un.h>

#include "KavroSocketUtil.h"
#include "krw.h"
#include "krwcategories.h"
#include "registry/KeyCommandProxy.h"
#include "registry/LocalSocket.h"

class CThreadDevSocket : public KRW::CThread {
 public:
  // Results of DevSocListen.
  enum { kListenAccepted = 0, kListenTimedOut = 2, kListenInterrupted = -2, kListenFailed = -1 };
  // Longest wait of the thread before it looks at its close flag, in milliseconds.
  static constexpr int kSliceMs = 1000;
  // How long accepting pauses when the process has no descriptor left for a new connection.
  static constexpr int kAcceptPauseMs = 250;
  // Largest command read and largest reply written on a key socket.
  static constexpr std::size_t kMaxMessage = 2048;

  explicit CThreadDevSocket(std::unique_ptr<IKeyCommandProxy> proxy);
  // Stops and joins a thread still running, closes both sockets and the device session.
  ~CThreadDevSocket() override;

  // Sets the slot id, creates the key's listening socket and opens the key through the proxy.
  // 0, -1 (0xFFFFFFFF) when the socket cannot be set up, or the proxy's code.
  std::uint32_t PrepareDevice(const char* devName, std::uint32_t slot,
                              char shellNum[KAVRO_SHELL_NUMBER_SIZE], std::uint8_t* flag);
  // Asks the thread to end and wakes it from any wait.
  void SetCloseFlag();
  bool GetCloseFlag() const noexcept { return m_bClose.load(); }

  int DevSocInit(const char* path);
  int DevSocListen();
  int DevSocAccept();
  int DevSocRecvMsg(std::uint8_t* buffer, std::uint32_t* length);
  int DevSocSendMsg(const std::uint8_t* data, std::uint32_t length);
  void DevCloseCommSock();
  void DevCloseListenSock();
  void DevCloseAllSock();
  // Closes the device session and drops its caches.
  void Destroy();

  std::uint32_t GetSlotID() const noexcept { return m_u32SlotID; }
  const char* GetSocketPath() const noexcept { return m_socketPath; }

 protected:
  std::uint32_t OnRun() override;

 private:
  void ServeConnection();
  // Takes an accepted client socket as the key's client connection.
  void AdoptClient(int fd);
  // Waits up to one slice for fd to be ready (or the wake-up): 1 ready, 0 not yet, -1 failed.
  int WaitSlice(int fd, short events);

  std::uint32_t m_u32SlotID;
  zizewatch::UniqueFd m_i32ListenSocketID;
  zizewatch::UniqueFd m_i32CommSocketID;
  std::unique_ptr<IKeyCommandProxy> m_tokenStorage;
  std::atomic<bool> m_bClose;
  int m_shortError = 0;  // why accepting fails for want of descriptors; 0 when it does not
  zizewatch::UniqueFd m_wake;  // eventfd: readable once the close flag is set
  KeyPeer m_peer;
  bool m_firstCommand = false;  // nothing read yet on the client socket
  char m_socketPath[KAVRO_PATH_SIZE];
};

#endif
