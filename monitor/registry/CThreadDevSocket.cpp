// The key thread: the key's socket, its accept loop and the command/reply exchange.
#include "registry/CThreadDevSocket.h"

#include <openssl/crypto.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "KavroProtocol.h"
#include "KavroPaths.h"
#include "KavroSocketUtil.h"
#include "krwcategories.h"

namespace {

constexpr std::uint32_t kGeneralError = 0xE011FFFFu;
// Bytes of a command shown in the trace: the header (class, instruction, parameters, length).
constexpr int kTracedCommandHead = 5;
// Of the daemon's own commands (11 11 op) only class, instruction and operation: what follows
// is the PIN flags or a PIN cache record.
constexpr int kTracedDaemonCommandHead = 3;

// The proxy's error reply: the code big-endian, then FF FF.
std::uint32_t ErrorReply(std::uint32_t code, std::uint8_t* reply) {
  KRW::Helper::BigEndian::UInt32ToBytes(code, reply);
  reply[4] = 0xFF;
  reply[5] = 0xFF;
  return 6;
}

}  // namespace

CThreadDevSocket::CThreadDevSocket(std::unique_ptr<IKeyCommandProxy> proxy)
    : m_u32SlotID(0),
      m_tokenStorage(std::move(proxy)),
      m_bClose(false),
      m_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  m_socketPath[0] = '\0';
}

CThreadDevSocket::~CThreadDevSocket() {
  if (IsStarted()) {
    SetCloseFlag();
    Wait();
  }
  DevCloseAllSock();
  Destroy();
}

std::uint32_t CThreadDevSocket::PrepareDevice(const char* devName, std::uint32_t slot,
                                              char shellNum[KAVRO_SHELL_NUMBER_SIZE],
                                              std::uint8_t* flag) {
  m_u32SlotID = slot;
  char name[64];
  std::snprintf(name, sizeof(name), "QVT_%s_%u", "RNB", slot);
  if (GetTmpPath(m_socketPath, name, KavroPaths::kSocketExtension) != 0 ||
      DevSocInit(m_socketPath) != 0) {
    return 0xFFFFFFFFu;
  }
  if (!m_tokenStorage) return kGeneralError;
  return m_tokenStorage->PrepareDevice(devName, shellNum, flag);
}

void CThreadDevSocket::SetCloseFlag() {
  m_bClose.store(true);
  if (m_wake.valid()) {
    const std::uint64_t one = 1;
    ssize_t rc = ::write(m_wake.get(), &one, sizeof(one));
    (void)rc;  // a counter already at its limit is still readable
  }
}

int CThreadDevSocket::DevSocInit(const char* path) {
  zizewatch::ListenStep failed;
  m_i32ListenSocketID = zizewatch::CreateListenSocket(path, 5, &failed);
  if (m_i32ListenSocketID.valid()) return 0;
  switch (failed) {
    case zizewatch::ListenStep::kOption: std::printf("setsockopt failed!!\n"); break;
    case zizewatch::ListenStep::kBind: std::printf("bind failed!!\n"); break;
    case zizewatch::ListenStep::kListen: std::printf("listen failed!!\n"); break;
    case zizewatch::ListenStep::kNonBlocking:
      std::printf("failed to set server socket to non-blocking!!\n");
      break;
    default: std::printf("socket failed!!\n"); break;
  }
  return -1;
}

int CThreadDevSocket::WaitSlice(int fd, short events) {
  KRW::FlushHeldTrace();
  pollfd fds[2] = {{fd, events, 0}, {m_wake.get(), POLLIN, 0}};
  const nfds_t count = m_wake.valid() ? 2 : 1;
  const int rc = ::poll(fds, count, kSliceMs);
  if (rc < 0) return errno == EINTR ? 0 : -1;
  if (m_bClose.load()) return 0;
  return fds[0].revents != 0 ? 1 : 0;
}

int CThreadDevSocket::DevSocListen() {
  // A client that connected while the last one was served is taken without a wait; when none
  // waits (or accepting fails) the wait and DevSocAccept below take their course.
  if (!m_bClose.load()) {
    const int fd = ::accept4(m_i32ListenSocketID.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      std::printf("Common channel packet arrival\n");
      AdoptClient(fd);
      return kListenAccepted;
    }
  }
  KRW::FlushHeldTrace();
  pollfd fds[2] = {{m_i32ListenSocketID.get(), POLLIN, 0}, {m_wake.get(), POLLIN, 0}};
  const nfds_t count = m_wake.valid() ? 2 : 1;
  const int rc = ::poll(fds, count, kSliceMs);
  if (rc == 0) return kListenTimedOut;
  if (rc < 0) {
    if (errno == EINTR) return kListenInterrupted;
    std::printf("Select returns with failure 55: %s\n", std::strerror(errno));
    return kListenFailed;
  }
  if (m_bClose.load() || (fds[0].revents & POLLIN) == 0) return kListenInterrupted;
  std::printf("Common channel packet arrival\n");
  return DevSocAccept() == 0 ? kListenAccepted : kListenFailed;
}

int CThreadDevSocket::DevSocAccept() {
  const int fd = ::accept4(m_i32ListenSocketID.get(), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
      // The connection stays queued and the socket readable: wait before the next try instead
      // of spinning. Said once per episode: at once on standard output, in the trace (which
      // needs a descriptor) when a connection is accepted again.
      if (m_shortError == 0) {
        m_shortError = error;
        std::printf("Accept on common socket: %s\n", std::strerror(error));
      }
      KRW::FlushHeldTrace();
      pollfd wake{m_wake.get(), POLLIN, 0};
      ::poll(&wake, m_wake.valid() ? 1 : 0, kAcceptPauseMs);
    } else {
      std::printf("Accept on common socket: %s\n", std::strerror(error));
    }
    return -1;
  }
  AdoptClient(fd);
  return 0;
}

void CThreadDevSocket::AdoptClient(int fd) {
  if (m_shortError != 0) {
    KRW_TRACE(g_DevSockTrace, KRW::KRW_TRACE_LEVEL_ERROR,
                    "Device Socket Slot:%u accept failed: %s: accepting paused while descriptors "
                    "were short\n",
                    m_u32SlotID, std::strerror(m_shortError));
    m_shortError = 0;
  }
  m_i32CommSocketID.reset(fd);
  m_peer = KeyPeer();
  m_peer.known = zizewatch::GetPeerCredentials(fd, &m_peer.pid, &m_peer.uid, &m_peer.gid);
  m_firstCommand = true;
  KRW_TRACE(g_DevSockTrace, KRW::KRW_TRACE_LEVEL_INFO, "DevSocAccept m_i32CommSocketID:%d \n",
            fd);
}

int CThreadDevSocket::DevSocRecvMsg(std::uint8_t* buffer, std::uint32_t* length) {
  const std::uint32_t capacity = *length;
  *length = 0;
  // A client sends its first command right after connecting: it is usually there already and
  // is read without a wait before it.
  bool readFirst = m_firstCommand;
  m_firstCommand = false;
  for (;;) {
    if (m_bClose.load()) return -1;
    if (!readFirst) {
      const int ready = WaitSlice(m_i32CommSocketID.get(), POLLIN);
      if (ready < 0) {
        std::printf("select returns with failure 77: %s\n", std::strerror(errno));
        return -1;
      }
      if (ready == 0) continue;
    }
    const ssize_t n =
        ::recv(m_i32CommSocketID.get(), buffer, capacity, readFirst ? MSG_DONTWAIT : 0);
    readFirst = false;
    if (n > 0) {
      *length = static_cast<std::uint32_t>(n);
      if (g_DevSockTrace.IsEnabled(KRW::KRW_TRACE_LEVEL_DETAIL)) {
        // Commands may carry PINs and keys: the header and the length only.
        char caption[64];
        std::snprintf(caption, sizeof(caption), "Device Socket Slot:%u Socket Recv Data :",
                      m_u32SlotID);
        KRW::TraceHexHead(g_DevSockTrace, KRW::KRW_TRACE_LEVEL_DETAIL, caption, buffer,
                          static_cast<int>(n),
                          IsDaemonCommand(buffer, static_cast<std::uint32_t>(n))
                              ? kTracedDaemonCommandHead
                              : kTracedCommandHead);
      }
      return 0;
    }
    if (n == 0) return -1;
    if (errno != EINTR && errno != EAGAIN) return -1;
  }
}

int CThreadDevSocket::DevSocSendMsg(const std::uint8_t* data, std::uint32_t length) {
  const int rc = zizewatch::SendAll(m_i32CommSocketID.get(), data, length, kSliceMs,
                                    [this] { return m_bClose.load(); });
  if (rc == 0 && g_DevSockTrace.IsEnabled(KRW::KRW_TRACE_LEVEL_DETAIL)) {
    // The reply's data may carry secrets: its length and status word only.
    KRW_TRACE(g_DevSockTrace, KRW::KRW_TRACE_LEVEL_DETAIL,
              "Device Socket Slot:%u Socket Send Data :(0x%08X) status %02X%02X\n", m_u32SlotID,
              length, length >= 2 ? data[length - 2] : 0, length >= 2 ? data[length - 1] : 0);
  }
  return rc;
}

void CThreadDevSocket::DevCloseCommSock() { m_i32CommSocketID.reset(); }

void CThreadDevSocket::DevCloseListenSock() { m_i32ListenSocketID.reset(); }

void CThreadDevSocket::DevCloseAllSock() {
  DevCloseCommSock();
  DevCloseListenSock();
}

void CThreadDevSocket::Destroy() {
  if (m_tokenStorage) m_tokenStorage->Destroy();
}

std::uint32_t CThreadDevSocket::OnRun() {
  KRW::CTrace trace(nullptr, 0, &g_DevSockTrace);
  trace.Entry(KRW::KRW_TRACE_LEVEL_INFO, "Token Socket Read and Send!!!");
  // The thread's lines go out together at its next wait (for a client, a command, room to
  // reply or the key): the lines of a command's arrival and wrapping in one write, those of
  // its reply in another.
  KRW::CTraceHold hold(g_DevSockTrace);
  for (;;) {
    if (m_bClose.load()) {
      KRW_TRACE(g_DevSockTrace, KRW::KRW_TRACE_LEVEL_INFO,
                      "Device Socket Slot:%u m_bClose:%d\n", m_u32SlotID, 1);
      break;
    }
    if (DevSocListen() != kListenAccepted) continue;
    ServeConnection();
  }
  hold.Flush();
  // The thread closes its own sockets: nobody else touches them while it may be waiting on them.
  DevCloseAllSock();
  return 0;
}

void CThreadDevSocket::ServeConnection() {
  std::uint8_t command[kMaxMessage];
  std::uint8_t reply[kMaxMessage];
  // Commands and replies carry PINs, PIN cache records and keys: nothing of an exchange stays
  // on the stack once it is over, whichever way the exchange ends.
  struct Wipe {
    std::uint8_t* a;
    std::uint8_t* b;
    ~Wipe() {
      OPENSSL_cleanse(a, kMaxMessage);
      OPENSSL_cleanse(b, kMaxMessage);
    }
  };
  for (;;) {
    const Wipe wipe{command, reply};
    if (m_bClose.load()) {
      KRW_TRACE(g_DevSockTrace, KRW::KRW_TRACE_LEVEL_INFO,
                "Device Socket Slot:%u m_bClose 111: %d\n", m_u32SlotID, 1);
      DevCloseCommSock();
      return;
    }
    std::uint32_t length = sizeof(command);
    if (DevSocRecvMsg(command, &length) != 0) {
      const int error = errno;
      KRW_TRACE(g_DevSockTrace, KRW::KRW_TRACE_LEVEL_INFO,
                      "Device Socket Close Slot:%u Socket Read Error :%x\n", m_u32SlotID,
                      0xFFFFFFFFu);
      KRW_TRACE(g_DevSockTrace, KRW::KRW_TRACE_LEVEL_INFO,
                      "Device Socket Slot:%u Close sock:%d errno %d:%s!!!\n", m_u32SlotID,
                      m_i32CommSocketID.get(), error, std::strerror(error));
      DevCloseCommSock();
      return;
    }
    std::uint32_t replyLength = sizeof(reply);
    try {
      if (m_tokenStorage) {
        m_tokenStorage->Transmit(command, length, reply, &replyLength, m_peer);
      } else {
        replyLength = ErrorReply(kGeneralError, reply);
      }
    } catch (...) {
      replyLength = ErrorReply(kGeneralError, reply);
    }
    if (replyLength > sizeof(reply)) replyLength = ErrorReply(kGeneralError, reply);
    if (DevSocSendMsg(reply, replyLength) != 0) {
      KRW_TRACE(g_DevSockTrace, KRW::KRW_TRACE_LEVEL_INFO,
                      "Device Socket Close Slot:%u Socket Send Error :%x\n", m_u32SlotID,
                      0xFFFFFFFFu);
      DevCloseCommSock();
      return;
    }
  }
}
