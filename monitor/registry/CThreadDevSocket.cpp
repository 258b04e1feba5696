// The key thread: the key's socket, its accept loop and the command/reply exchange.
#include "registry/CThreadDevSocket.h"

#include <openssl/crypto.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "KavroPaths.h"
#include "KavroProtocol.h"
#include "KavroSocketUtil.h"
#include "KeySteps.h"
#include "PinpadProtocol.h"
#include "krwcategories.h"
#include "proxy/TokenStorage.h"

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

// The arrival number asked for on the key socket (11 11 09): 8 bytes big-endian and 90 00.
bool IsArrivalQuery(const std::uint8_t* command, std::uint32_t length) {
  return length >= 3 && IsDaemonCommand(command, length) && command[2] == KAVRO_KEY_OP_ARRIVAL;
}

void PutU64(std::uint64_t value, std::uint8_t* at) {
  KRW::Helper::BigEndian::UInt32ToBytes(static_cast<std::uint32_t>(value >> 32), at);
  KRW::Helper::BigEndian::UInt32ToBytes(static_cast<std::uint32_t>(value), at + 4);
}

std::uint32_t ArrivalReply(std::uint64_t arrival, std::uint8_t* reply) {
  PutU64(arrival, reply);
  reply[8] = 0x90;
  reply[9] = 0x00;
  return 10;
}

// The store's writes asked for on the key socket (11 11 0B): the key's and the connection's.
bool IsStoreWritesQuery(const std::uint8_t* command, std::uint32_t length) {
  return length >= 3 && IsDaemonCommand(command, length) &&
         command[2] == KAVRO_KEY_OP_STORE_WRITES;
}

bool Accepted(const std::uint8_t* reply, std::uint32_t length) {
  return length >= 2 && reply[length - 2] == 0x90 && reply[length - 1] == 0x00;
}

// Tells a connection the thread ends why, before it closes: the error reply with the code, which
// its client's next read finds. A client that takes nothing more learns of it from the end alone.
void TellWhyEnded(int fd, std::uint32_t code) {
  std::uint8_t reply[6];
  ErrorReply(code, reply);
  const ssize_t sent = ::send(fd, reply, sizeof(reply), MSG_DONTWAIT | MSG_NOSIGNAL);
  (void)sent;
}

// The proxy's error reply (a code, not a key's status word).
bool IsErrorReply(const std::uint8_t* reply, std::uint32_t length) {
  return length == 6 && reply[4] == 0xFF && reply[5] == 0xFF;
}

// The daemon's own command that announces a PIN pad for the confirmation the key waits with:
// 11 11 0A -> 90 00. It never reaches the key.
bool IsPollAnnouncement(const std::uint8_t* command, std::uint32_t length) {
  return length >= 3 && IsDaemonCommand(command, length) &&
         command[2] == KAVRO_KEY_OP_PINPAD_COMING;
}

bool IsCommand(const std::uint8_t* command, std::uint32_t length, std::uint8_t cla,
               std::uint8_t ins) {
  return length >= 2 && command[0] == cla && command[1] == ins;
}

bool IsSelect(const std::uint8_t* command, std::uint32_t length) {
  return IsCommand(command, length, 0x00, 0xA4);
}

bool IsCardFileWrite(const std::uint8_t* command, std::uint32_t length) {
  return IsCommand(command, length, 0x00, 0xD6);
}

// A command after which the key's card files may differ from what a client read before: a write,
// or the daemon's cache of them dropped (what a client sends after changing them another way).
bool ChangesCardFiles(const std::uint8_t* command, std::uint32_t length) {
  return IsCardFileWrite(command, length) ||
         (length >= 3 && IsDaemonCommand(command, length) &&
          command[2] == ZizeProxy::kDropFileCache);
}

// A command that begins a new step: it uses nothing the key keeps from the command before it (a
// challenge, a security environment, a confirmation), so that other connections may be served
// in between. Card files (with the selection made again), a challenge, the device record, the
// PIN information, a security environment (which the operations after it use) and the daemon's
// own commands.
bool BeginsNewStep(const std::uint8_t* command, std::uint32_t length) {
  if (IsDaemonCommand(command, length)) return true;
  if (length < 2) return false;
  if (command[0] == 0x00)
    return command[1] == 0xA4 || command[1] == 0xB0 || command[1] == 0xD6 || command[1] == 0x84;
  if (command[0] == 0xE0) return command[1] == 0x22;
  return (command[0] == 0xF0 || command[0] == 0x10) && command[1] == 0xF6;
}

// How the key answered, read from the reply when the proxy cannot tell: the daemon's error reply
// carries no word of the key's (0x8010002E: the key is gone), any other ends in the key's word.
ZizeWaits::Answer AnswerOfReply(const std::uint8_t* reply, std::uint32_t length) {
  ZizeWaits::Answer answer;
  if (length == 6 && reply[4] == 0xFF && reply[5] == 0xFF) {
    answer.keyGone = KRW::Helper::BigEndian::UInt32FromBytes(reply) == 0x8010002Eu;
  } else if (length >= 2) {
    answer.fromKey = true;
    answer.sw = static_cast<std::uint16_t>(reply[length - 2] << 8 | reply[length - 1]);
  }
  return answer;
}

bool ShortOfDescriptors(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// The user a waiting connection counts against; root and the daemon's own user count against no
// bound.
constexpr uid_t kUnknownUser = static_cast<uid_t>(-1);
uid_t UserOf(const KeyPeer& peer) { return peer.known ? peer.uid : kUnknownUser; }
bool IsBounded(uid_t user) { return user != 0 && user != ::geteuid(); }

// Connections accepted in one go: a peer that connects without pause cannot keep the thread
// accepting (and closing) for as long as it goes on; the rest waits for the thread's next look.
constexpr int kAcceptsAtOnce = static_cast<int>(CThreadDevSocket::kMaxWaiting);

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

bool CThreadDevSocket::AcceptingPaused(Clock::time_point now) {
  if (m_acceptPausedUntil == Clock::time_point()) return false;
  if (now < m_acceptPausedUntil) return true;
  m_acceptPausedUntil = Clock::time_point();
  return false;
}

int CThreadDevSocket::WaitSlice(int fd, short events, int timeoutMs) {
  KRW::FlushHeldTrace();
  pollfd fds[3] = {{fd, events, 0}};
  nfds_t count = 1;
  if (m_wake.valid()) fds[count++] = {m_wake.get(), POLLIN, 0};
  // Connections that arrive meanwhile join the queue (and start their time) at once.
  const bool listening =
      m_i32ListenSocketID.valid() && !(m_acceptPausedUntil != Clock::time_point() &&
                                       AcceptingPaused(Clock::now()));
  const nfds_t listenAt = count;
  if (listening) fds[count++] = {m_i32ListenSocketID.get(), POLLIN, 0};
  const int rc = ::poll(fds, count, timeoutMs < kSliceMs ? timeoutMs : kSliceMs);
  if (rc < 0) return errno == EINTR ? 0 : -1;
  if (m_bClose.load()) return 0;
  if (listening && fds[listenAt].revents != 0) AcceptWaiting();
  return fds[0].revents != 0 ? 1 : 0;
}

bool CThreadDevSocket::AcceptWaiting() {
  for (int accepted = 0; accepted < kAcceptsAtOnce; ++accepted) {
    const int fd = ::accept4(m_i32ListenSocketID.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      if (error == EINTR || error == ECONNABORTED) continue;
      if (error == EAGAIN || error == EWOULDBLOCK) return true;
      if (ShortOfDescriptors(error)) {
        // The connection stays queued and the socket readable: accepting pauses instead of
        // spinning. Said once per episode: at once on standard output, in the trace (which needs
        // a descriptor) when a connection is accepted again.
        if (m_shortError == 0) {
          m_shortError = error;
          std::printf("Accept on common socket: %s\n", std::strerror(error));
        }
        m_acceptPausedUntil = Clock::now() + std::chrono::milliseconds(kAcceptPauseMs);
      } else {
        std::printf("Accept on common socket: %s\n", std::strerror(error));
      }
      return false;
    }
    if (m_shortError != 0) {
      KRW_TRACE(g_DevSockTrace, KRW::KRW_TRACE_LEVEL_ERROR,
                "Device Socket Slot:%u accept failed: %s: accepting paused while descriptors "
                "were short\n",
                m_u32SlotID, std::strerror(m_shortError));
      m_shortError = 0;
    }
    Waiting waiting;
    waiting.fd.reset(fd);
    waiting.peer.known =
        zizewatch::GetPeerCredentials(fd, &waiting.peer.pid, &waiting.peer.uid, &waiting.peer.gid);
    waiting.firstCommandDue = Clock::now() + std::chrono::milliseconds(kFirstCommandMs);
    const uid_t user = UserOf(waiting.peer);
    if (IsBounded(user)) {
      std::size_t own = 0;
      for (const Waiting& w : m_waiting) own += UserOf(w.peer) == user ? 1 : 0;
      if (m_waiting.size() >= kMaxWaiting) CullWaiting(Clock::now());
      if (own >= kMaxWaitingPerUser || m_waiting.size() >= kMaxWaiting) {
        if (!m_queueFull) {
          m_queueFull = true;
          KRW_TRACE(g_DevSockTrace, KRW::KRW_TRACE_LEVEL_ERROR,
                    "Device Socket Slot:%u %u connections waiting, %u of user %d: further ones "
                    "closed\n",
                    m_u32SlotID, static_cast<unsigned int>(m_waiting.size()),
                    static_cast<unsigned int>(own), static_cast<int>(user));
        }
        // Closed at once, and told why: it is no lost key.
        TellWhyEnded(waiting.fd.get(), kKeyServedOthers);
        continue;
      }
    }
    m_waiting.push_back(std::move(waiting));
  }
  return true;
}

void CThreadDevSocket::CullWaiting(Clock::time_point now) {
  for (auto it = m_waiting.begin(); it != m_waiting.end();) {
    // A connection set aside silent is looked at every time: one whose peer left goes at once.
    if (!it->commandSeen && (it->silent || now >= it->firstCommandDue)) {
      std::uint8_t byte;
      const ssize_t n = ::recv(it->fd.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n > 0) {
        it->commandSeen = true;
      } else {
        const bool idle = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        // Silent within its bound, or alone on the key (none served, no other waiting): it keeps
        // its place.
        if (idle && (now < it->firstCommandDue ||
                     (!m_i32CommSocketID.valid() && m_waiting.size() == 1))) {
          ++it;
          continue;
        }
        if (idle) {
          KRW_TRACE(g_DevSockTrace, KRW::KRW_TRACE_LEVEL_INFO,
                    "Device Socket Slot:%u waiting connection of process %d (user %d) sent no "
                    "command%s: closed\n",
                    m_u32SlotID, static_cast<int>(it->peer.pid), static_cast<int>(it->peer.uid),
                    it->silent ? " since it was set aside silent" : "");
          TellWhyEnded(it->fd.get(), kKeyServedOthers);
        }
        it = m_waiting.erase(it);
        continue;
      }
    }
    ++it;
  }
}

bool CThreadDevSocket::HasCommand(Waiting& waiting) {
  if (!waiting.commandSeen) {
    std::uint8_t byte;
    waiting.commandSeen = ::recv(waiting.fd.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
  }
  return waiting.commandSeen;
}

bool CThreadDevSocket::TakeNextClient() {
  if (m_waiting.empty()) return false;
  CullWaiting(Clock::now());
  // The user served longest ago (or never) goes first; among its connections the oldest.
  auto next = m_waiting.end();
  std::uint64_t nextTurn = 0;
  for (auto it = m_waiting.begin(); it != m_waiting.end(); ++it) {
    // One set aside silent is taken back once its next command is there.
    if (it->silent && !HasCommand(*it)) continue;
    const auto served = m_lastServed.find(UserOf(it->peer));
    const std::uint64_t turn = served == m_lastServed.end() ? 0 : served->second;
    if (next == m_waiting.end() || turn < nextTurn) {
      next = it;
      nextTurn = turn;
    }
  }
  if (next == m_waiting.end()) return false;
  Waiting waiting = std::move(*next);
  m_waiting.erase(next);
  m_lastServed[UserOf(waiting.peer)] = ++m_turn;
  m_queueFull = false;
  AdoptClient(std::move(waiting));
  return true;
}

bool CThreadDevSocket::TakeCarriedOn(int* waitMs) {
  *waitMs = 0;
  if (!m_carry.active) return false;
  CullWaiting(Clock::now());
  for (auto it = m_waiting.begin(); it != m_waiting.end(); ++it) {
    if (it->setAside || !it->peer.known || UserOf(it->peer) != m_carry.user) continue;
    Waiting waiting = std::move(*it);
    m_waiting.erase(it);
    // The same turn: its user is not served again, it goes on being served.
    m_lastServed[UserOf(waiting.peer)] = m_turn;
    m_queueFull = false;
    const Carry carry = m_carry;
    m_carry = Carry();
    AdoptClient(std::move(waiting), &carry);
    return true;
  }
  const Clock::time_point now = Clock::now();
  // Nobody else waits (but connections set aside silent, which have sent nothing): whoever comes
  // next is served at once.
  const bool othersWait = std::any_of(m_waiting.begin(), m_waiting.end(), [](Waiting& w) {
    return !w.silent || HasCommand(w);
  });
  if (now >= m_carry.until || !othersWait) {
    m_carry = Carry();
    return false;
  }
  *waitMs = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(m_carry.until - now).count() + 1);
  return false;
}

int CThreadDevSocket::DevSocListen() {
  // A client that connected while the last one was served is taken without a wait; when none
  // waits the wait and DevSocAccept below take their course. A process whose turn goes on gets
  // the key first, while its next connection may still come.
  if (!m_bClose.load()) {
    const Clock::time_point now =
        m_acceptPausedUntil != Clock::time_point() ? Clock::now() : Clock::time_point();
    if (!AcceptingPaused(now)) AcceptWaiting();
    int carryMs = 0;
    if (TakeCarriedOn(&carryMs)) {
      std::printf("Common channel packet arrival\n");
      return kListenAccepted;
    }
    // Its next connection may still come (none taken meanwhile, unless accepting is paused).
    if (carryMs > 0 && m_acceptPausedUntil != Clock::time_point()) {
      m_carry = Carry();
      carryMs = 0;
    }
    if (carryMs > 0) {
      WaitSlice(m_i32ListenSocketID.get(), POLLIN, carryMs);
      return kListenInterrupted;
    }
    if (TakeNextClient()) {
      std::printf("Common channel packet arrival\n");
      return kListenAccepted;
    }
  }
  KRW::FlushHeldTrace();
  // While accepting is paused the listening socket is not waited for, until the pause is over.
  const bool paused = m_acceptPausedUntil != Clock::time_point();
  std::vector<pollfd> fds;
  if (!paused) fds.push_back({m_i32ListenSocketID.get(), POLLIN, 0});
  if (m_wake.valid()) fds.push_back({m_wake.get(), POLLIN, 0});
  // The next command of a connection set aside silent is waited for too.
  for (const Waiting& w : m_waiting)
    if (w.silent && !w.commandSeen) fds.push_back({w.fd.get(), POLLIN, 0});
  const int rc = ::poll(fds.data(), static_cast<nfds_t>(fds.size()),
                        paused ? kAcceptPauseMs : kSliceMs);
  if (rc == 0) return kListenTimedOut;
  if (rc < 0) {
    if (errno == EINTR) return kListenInterrupted;
    std::printf("Select returns with failure 55: %s\n", std::strerror(errno));
    return kListenFailed;
  }
  if (m_bClose.load() || paused || (fds[0].revents & POLLIN) == 0) return kListenInterrupted;
  std::printf("Common channel packet arrival\n");
  return DevSocAccept() == 0 ? kListenAccepted : kListenFailed;
}

int CThreadDevSocket::DevSocAccept() {
  AcceptWaiting();
  return TakeNextClient() ? 0 : -1;
}

void CThreadDevSocket::AdoptClient(Waiting waiting, const Carry* carry) {
  const int fd = waiting.fd.get();
  m_i32CommSocketID = std::move(waiting.fd);
  m_peer = waiting.peer;
  m_commandDue = waiting.firstCommandDue;
  m_wait.Forget();
  m_ended = nullptr;
  m_endedRecheck = false;
  m_refusedForPin = false;
  m_recheck = false;
  m_preparing = false;
  m_lastLeavesNothing = false;
  m_endedResultTaken = false;
  m_verdictToRead = false;
  m_confirmationSpent = carry != nullptr && carry->confirmationSpent;
  m_chargedConfirmation = false;
  m_waitOnPin = false;
  m_textCellsLeft = 0;
  m_waitShown = false;
  m_waitShownAt = Clock::time_point();
  m_firstPollPending = false;
  m_firstPollDue = Clock::time_point();
  m_firstCommand = true;
  m_endedByThread = false;
  // A connection taken back carries on where it was set aside: its file selected again (and the
  // display's font mode and settings it set made again), and its writes refused should the key's
  // files have been written meanwhile.
  m_resume = std::move(waiting.resume);
  if (waiting.setAside && m_resume.fileWrites != m_fileWrites) m_resume.stale = true;
  m_restoreSession = waiting.setAside && !m_resume.session.Empty();
  const Clock::time_point now = Clock::now();
  m_turnLeft = std::chrono::milliseconds(kTurnMs);
  m_charged = now;
  m_contendedSince = Clock::time_point();
  if (carry != nullptr) {
    // The rest of the process's turn, less the time it took to come back.
    m_turnLeft = carry->turnLeft;
    m_charged = carry->closed;
    m_contendedSince = carry->closed;
  }
  if (Contended(now)) Charge(now);
  KRW_TRACE(g_DevSockTrace, KRW::KRW_TRACE_LEVEL_INFO, "DevSocAccept m_i32CommSocketID:%d \n",
            fd);
}

bool CThreadDevSocket::Contended(Clock::time_point now) {
  bool contended = false;
  for (Waiting& w : m_waiting) {
    if (!w.commandSeen) {
      std::uint8_t byte;
      w.commandSeen = ::recv(w.fd.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
    }
    contended = contended || w.commandSeen;
  }
  if (!contended) {
    m_contendedSince = Clock::time_point();
  } else if (m_contendedSince == Clock::time_point()) {
    m_contendedSince = now;
  }
  return contended;
}

void CThreadDevSocket::Charge(Clock::time_point now) {
  // While the key waits for its button the time is the confirmation's: its polls keep it.
  if (m_contendedSince != Clock::time_point() && !ConfirmationIsFree()) {
    const Clock::time_point from = m_charged > m_contendedSince ? m_charged : m_contendedSince;
    if (now > from) m_turnLeft -= now - from;
  }
  m_charged = now;
}

int CThreadDevSocket::TurnEndAt() {
  // Enough of the command to tell it by the table of the key's waits.
  std::uint8_t head[16];
  const ssize_t n = ::recv(m_i32CommSocketID.get(), head, sizeof(head), MSG_PEEK | MSG_DONTWAIT);
  if (n <= 0) return 0;  // the read that follows finds what there is
  const auto length = static_cast<std::uint32_t>(n);
  const bool inGrace = m_turnLeft > -std::chrono::milliseconds(kSetAsideGraceMs);
  // What takes a wait's result and goes with it (after a re-check of the PIN, the command it
  // sends again), and a PIN command's preparation, go on in the turn: no other connection's PIN
  // or logout may come between the steps of a verdict and what it was for.
  const bool tail = (m_ended != nullptr &&
                     (m_endedRecheck || m_ended->result.Matches(head, length) ||
                      IsDaemonCommand(head, length) || IsSelect(head, length))) ||
                    (m_verdictToRead && keysteps::IsTriesRead(head, length));
  if (inGrace && (tail || (m_preparing && ZizeWaits::PreparesPinCommand(head, length))))
    return 0;
  // Not at a wait's command while the key waits for this connection: nobody else could use the
  // key.
  if (!m_wait.Waiting() && BeginsNewStep(head, length)) return kSetAside;
  if (inGrace) return 0;
  // Past its grace in a wait: the wait is ended on the key as it steps aside (SetAside), and its
  // client, refused the wait's next command, begins the operation again in a turn of its own.
  if (m_wait.Waiting()) return kSetAside;
  KRW_TRACE(g_DevSockTrace, KRW::KRW_TRACE_LEVEL_INFO,
            "Device Socket Slot:%u client process %d (user %d) found at no new step past its "
            "turn while others wait: closed\n",
            m_u32SlotID, static_cast<int>(m_peer.pid), static_cast<int>(m_peer.uid));
  m_endedByThread = true;
  return -1;
}

void CThreadDevSocket::CountStoreWrite(const std::uint8_t* command,
                                       std::uint32_t length) noexcept {
  // The file of a write: the last SELECT the key accepted on this connection (00 A4 P1 P2 02 id).
  bool known = false;
  std::uint16_t file = 0;
  const std::vector<std::uint8_t>& select = m_resume.session.Selection();
  if (IsCardFileWrite(command, length) && select.size() == 7 && select[4] == 0x02) {
    known = true;
    file = static_cast<std::uint16_t>(select[5] << 8 | select[6]);
  }
  for (std::size_t i = 0; i < KAVRO_STORE_FILES; ++i) {
    if (known && KAVRO_STORE_FILE_IDS[i] != file) continue;
    m_storeWrites[i].fetch_add(1, std::memory_order_acq_rel);
    ++m_resume.storeWrites[i];
  }
}

std::uint32_t CThreadDevSocket::StoreWritesReply(std::uint8_t* reply) const noexcept {
  std::uint64_t writes[KAVRO_STORE_FILES];
  GetStoreWrites(writes);
  PutU64(m_arrival, reply);
  for (std::size_t i = 0; i < KAVRO_STORE_FILES; ++i) {
    PutU64(writes[i], reply + 8 * (1 + i));
    PutU64(m_resume.storeWrites[i], reply + 8 * (1 + KAVRO_STORE_FILES + i));
  }
  const std::uint32_t length = 8 * (1 + 2 * KAVRO_STORE_FILES);
  reply[length] = 0x90;
  reply[length + 1] = 0x00;
  return length + 2;
}

void CThreadDevSocket::GetStoreWrites(std::uint64_t (&writes)[KAVRO_STORE_FILES]) const noexcept {
  for (std::size_t i = 0; i < KAVRO_STORE_FILES; ++i)
    writes[i] = m_storeWrites[i].load(std::memory_order_acquire);
}

void CThreadDevSocket::SetAside(bool silent) {
  KRW_TRACE(g_DevSockTrace, KRW::KRW_TRACE_LEVEL_INFO,
            "Device Socket Slot:%u client process %d (user %d) set aside %s\n", m_u32SlotID,
            static_cast<int>(m_peer.pid), static_cast<int>(m_peer.uid),
            silent ? "silent while others wait" : "at the end of its turn");
  Waiting waiting;
  waiting.fd = std::move(m_i32CommSocketID);
  waiting.peer = m_peer;
  // One set aside silent has its next command still to come, within a bound of its own.
  waiting.firstCommandDue =
      Clock::now() + std::chrono::milliseconds(silent ? kSilentSetAsideMs : 0);
  waiting.commandSeen = !silent;
  waiting.setAside = true;
  waiting.silent = silent;
  waiting.resume = std::move(m_resume);
  waiting.resume.fileWrites = m_fileWrites;
  waiting.resume.pinStepsCut = silent && m_preparing;
  KeepKeyState(&waiting.resume);
  m_resume = Resume();
  // Behind every other: the others of its own user too go first.
  m_waiting.push_back(std::move(waiting));
}

std::uint32_t CThreadDevSocket::TransmitForClient(const std::vector<std::uint8_t>& command,
                                                  std::uint8_t (&reply)[kMaxMessage]) {
  std::uint32_t length = sizeof(reply);
  try {
    m_tokenStorage->Transmit(command.data(), static_cast<std::uint32_t>(command.size()), reply,
                             &length, m_peer);
  } catch (...) {
    length = 0;
  }
  return length;
}

bool CThreadDevSocket::RestoreSession() {
  m_restoreSession = false;
  if (!m_tokenStorage) return true;
  // A client that left needs nothing made again: its read finds the end.
  std::uint8_t byte;
  if (::recv(m_i32CommSocketID.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0) return true;
  for (const std::vector<std::uint8_t>& command : m_resume.session.Commands()) {
    std::uint8_t reply[kMaxMessage];
    const std::uint32_t length = TransmitForClient(command, reply);
    if (length <= sizeof(reply) && Accepted(reply, length)) continue;
    // A key that answers no more (pulled out meanwhile) is what the client hears of, as the
    // answer to the command it sent; a key that refuses changed while others were served.
    const std::uint32_t why = length <= sizeof(reply) && IsErrorReply(reply, length)
                                  ? KRW::Helper::BigEndian::UInt32FromBytes(reply)
                                  : kKeyServedOthers;
    KRW_TRACE(g_DevSockTrace, KRW::KRW_TRACE_LEVEL_ERROR,
              "Device Socket Slot:%u the session of client process %d could not be made again "
              "(%02X %02X: %08X): closed\n",
              m_u32SlotID, static_cast<int>(m_peer.pid), command[0], command[1], why);
    EndClient(true, why);
    return false;
  }
  return true;
}

void CThreadDevSocket::EndClient(bool byThread, std::uint32_t why) {
  // The client's next read finds why, not just the end of the connection: the key is there.
  if (byThread && m_i32CommSocketID.valid()) TellWhyEnded(m_i32CommSocketID.get(), why);
  m_endedByThread = false;
  DevCloseCommSock();
  // Nobody is left to poll the key or to end its wait: it would refuse the next connection's
  // commands until its own time-out.
  if (m_wait.Waiting()) EndKeyWait("connection closed");
}

void CThreadDevSocket::EndKeyWait(const char* why) {
  const ZizeWaits::Row* wait = m_wait.Wait();
  m_wait.Forget();
  m_waitShown = false;
  m_firstPollPending = false;
  m_firstPollDue = Clock::time_point();
  m_waitOnPin = false;
  m_textCellsLeft = 0;
  SendEndCommand(wait, why);
}

void CThreadDevSocket::SendEndCommand(const ZizeWaits::Row* wait, const char* why) {
  if (wait == nullptr || !m_tokenStorage || m_bClose.load()) return;
  KRW_TRACE(g_DevSockTrace, KRW::KRW_TRACE_LEVEL_INFO,
            "Device Socket Slot:%u %s while the key waits (%s): the wait ended\n", m_u32SlotID, why,
            wait->name);
  KeyPeer daemon;
  daemon.known = true;
  daemon.pid = ::getpid();
  daemon.uid = ::geteuid();
  daemon.gid = ::getegid();
  std::uint8_t reply[kMaxMessage];
  std::uint32_t length = sizeof(reply);
  try {
    m_tokenStorage->Transmit(kPinpadEndConfirmCommand, sizeof(kPinpadEndConfirmCommand), reply,
                             &length, daemon);
  } catch (...) {
    // the key keeps waiting until its own time-out
  }
}

void CThreadDevSocket::WaitShown(bool shown, Clock::time_point at, bool firstPollToCome) {
  m_waitShown = shown;
  if (shown) m_waitShownAt = at;
  m_firstPollPending = firstPollToCome;
  m_firstPollDue = Clock::time_point();
}

CThreadDevSocket::Clock::time_point CThreadDevSocket::UnpolledDeadline() const {
  if (!m_wait.Waiting()) return Clock::time_point();
  return m_waitShownAt + std::chrono::milliseconds(ZizeWaits::kUnpolledWaitMs);
}

bool CThreadDevSocket::AtRest() const {
  // Within a PIN command's steps only after a read (its tries read, key 27's public key): its
  // further steps are refused once it carries on (Resume::pinStepsCut).
  if (m_wait.Waiting() || m_refusedForPin || !m_lastLeavesNothing) return false;
  // A verdict whose result is still to be taken, or a re-check whose command is to be sent again.
  return m_ended == nullptr ||
         (!m_endedRecheck && (m_ended->result.count == 0 || m_endedResultTaken));
}

bool CThreadDevSocket::ResultToTake(std::vector<std::uint8_t>* command) const {
  if (m_wait.Waiting()) return false;
  if (m_ended != nullptr) {
    // A re-check's refused command comes after it, which only its client can send.
    if (m_endedRecheck || m_endedResultTaken) return false;
    const ZizeWaits::Pattern& result = m_ended->result;
    if (result.count == 0 || result.length != result.count) return false;
    for (std::uint8_t i = 0; i < result.count; ++i)
      if (result.mask[i] != 0xFF) return false;
    command->assign(result.bytes, result.bytes + result.count);
    return true;
  }
  if (!m_verdictToRead) return false;
  static const std::uint8_t kTriesRead[] = {0x10, 0xF6, 0x00, 0x10, 0x04};
  command->assign(kTriesRead, kTriesRead + sizeof(kTriesRead));
  return true;
}

bool CThreadDevSocket::MayStepAside() const {
  if (AtRest() || m_wait.Waiting()) return true;
  std::vector<std::uint8_t> result;
  return ResultToTake(&result);
}

void CThreadDevSocket::KeepKeyState(Resume* resume) {
  if (m_wait.Waiting()) {
    // Nobody else could use the key while it waits: the wait is ended without its effect (no PIN
    // try spent), and the client, refused its next step of it, begins the operation again.
    resume->waitCut = m_wait.Wait();
    EndKeyWait("connection set aside");
    return;
  }
  std::vector<std::uint8_t> command;
  if (!m_tokenStorage || !ResultToTake(&command)) return;
  // The verdict's result is taken now, before anyone else's command could change it (another's
  // PIN between this PIN's verdict and its tries read would read as this one's).
  std::uint8_t reply[kMaxMessage];
  std::uint32_t length = TransmitForClient(command, reply);
  if (length == 0 || length > sizeof(reply)) length = ErrorReply(kGeneralError, reply);
  KRW_TRACE(g_DevSockTrace, KRW::KRW_TRACE_LEVEL_INFO,
            "Device Socket Slot:%u result %02X %02X of client process %d taken for it as it is set "
            "aside\n",
            m_u32SlotID, command[0], command[1], static_cast<int>(m_peer.pid));
  resume->keptCommand = std::move(command);
  resume->keptReply.assign(reply, reply + length);
  OPENSSL_cleanse(reply, sizeof(reply));
}

bool CThreadDevSocket::OperationsOwnStep(const std::uint8_t* command, std::uint32_t length,
                                         const ZizeWaits::Answer& answer) {
  if (!m_wait.Waiting() || !m_waitOnPin || !answer.fromKey ||
      (answer.sw != 0x9000 && answer.sw != 0x9001) ||
      !ZizeWaits::IsOperationsOwnStep(m_wait.Wait()->kind, command, length))
    return false;
  const std::uint32_t cells = ZizeWaits::GlyphCells(command, length);
  if (cells == 0 || cells > m_textCellsLeft) return false;
  m_textCellsLeft -= cells;
  return true;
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
      const Clock::time_point now = Clock::now();
      // A wait nobody polls: the key would hold it to no end, alone on its key or not.
      if (m_wait.Waiting() && now >= UnpolledDeadline()) {
        EndKeyWait("no poll for the key's confirmation time-out");
        m_confirmationSpent = true;
        m_chargedConfirmation = false;
      }
      if (m_commandDue == Clock::time_point()) {
        m_commandDue = now + std::chrono::milliseconds(kIdleMs);
        if (m_wait.Waiting() && m_commandDue < m_firstPollDue) m_commandDue = m_firstPollDue;
      }
      // A client is closed only while another connection waits for the key with a command: one
      // alone on its key holds nobody back. A confirmation's first poll is due like any command.
      const bool contended = Contended(now);
      Charge(now);
      const bool idle = now >= m_commandDue;
      // A wait that counts against the turn, past the turn's grace: its next command could only
      // close it (nothing is set aside while the key waits).
      const auto graceLeft = m_turnLeft + std::chrono::milliseconds(kSetAsideGraceMs);
      const bool charged = contended && m_wait.Waiting() && !ConfirmationIsFree();
      const bool overdue = charged && graceLeft <= Clock::duration::zero();
      if (contended && (idle || overdue)) {
        CullWaiting(now);
        // Silent where the key keeps nothing for it, or where the daemon keeps for it what the
        // key keeps (its wait ended on the key, a verdict's result taken): it loses its turn, not
        // its call.
        if (MayStepAside()) return kSetAsideSilent;
        KRW_TRACE(g_DevSockTrace, KRW::KRW_TRACE_LEVEL_INFO,
                  "Device Socket Slot:%u client process %d (user %d) %s while others wait: "
                  "closed\n",
                  m_u32SlotID, static_cast<int>(m_peer.pid), static_cast<int>(m_peer.uid),
                  idle ? (m_wait.Waiting() ? "idle (the key waits for it)" : "idle")
                       : "kept the key waiting past its turn");
        m_endedByThread = true;
        errno = ETIMEDOUT;
        return -1;
      }
      // Up to the command's time (the wait's, when it comes first); a slice at most.
      Clock::time_point until = idle ? now + std::chrono::milliseconds(kSliceMs) : m_commandDue;
      if (m_wait.Waiting() && UnpolledDeadline() < until) until = UnpolledDeadline();
      if (charged && now + graceLeft < until)
        until = now + std::chrono::duration_cast<Clock::duration>(graceLeft);
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
      const int ready = WaitSlice(m_i32CommSocketID.get(), POLLIN,
                                  left < kSliceMs ? static_cast<int>(left) : kSliceMs);
      if (ready < 0) {
        std::printf("select returns with failure 77: %s\n", std::strerror(errno));
        return -1;
      }
      if (ready == 0) continue;
      // A command is there: past the turn's end, while others wait, the connection steps aside
      // where it begins a new step.
      const Clock::time_point arrived = Clock::now();
      if (Contended(arrived)) {
        Charge(arrived);
        if (TurnOver()) {
          const int at = TurnEndAt();
          if (at != 0) return at;
        }
      }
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

bool CThreadDevSocket::FollowWait(const std::uint8_t* command, std::uint32_t length,
                                  const ZizeWaits::Answer& answer, const std::uint8_t* reply,
                                  std::uint32_t replyLength, Clock::time_point done) {
  using ZizeWaits::Step;
  const bool wasWaiting = m_wait.Waiting();
  const ZizeWaits::CKeyWait::Outcome outcome = m_wait.Follow(command, length, answer);
  // The text the key shows with its 90 01, whose glyphs the host may send: on the PIN of the
  // wait's user, the key's time on them is the operation's.
  const std::uint32_t textCells =
      !IsErrorReply(reply, replyLength) ? ZizeWaits::TextCells(reply, replyLength) : 0;
  switch (outcome.step) {
    case Step::kBegins:
      // One confirmation a turn while others wait: a further one counts against the turn, and so
      // does one asked for again while the last still waits.
      if (wasWaiting) m_confirmationSpent = true;
      m_recheck = outcome.row->verification && m_refusedForPin;
      m_chargedConfirmation = m_confirmationSpent && Contended(done);
      m_confirmationBegan = done;
      WaitShown(true, done, true);
      m_ended = nullptr;
      m_waitOnPin = m_tokenStorage && m_tokenStorage->LastCommandUsedPinRights();
      m_textCellsLeft = textCells;
      return true;
    case Step::kBecomes:
      // The keypad's PIN taken: the wait for the button begins now, its first poll to come.
      m_recheck = outcome.row->verification && m_refusedForPin;
      m_confirmationBegan = done;
      WaitShown(true, done, true);
      m_waitOnPin = m_tokenStorage && m_tokenStorage->LastCommandUsedPinRights();
      m_textCellsLeft = textCells;
      return true;
    case Step::kGoesOn:
      // A poll the key answered 90 01: it still waits, for its button (with a new text, whose
      // glyphs may follow).
      WaitShown(true, done, false);
      if (textCells != 0) m_textCellsLeft = textCells;
      return true;
    case Step::kStep:
      // A step of the wait that shows nothing of it: its time is the turn's until a poll comes.
      WaitShown(false, done, false);
      return true;
    case Step::kEnded:
      KRW_TRACE(g_DevSockTrace, KRW::KRW_TRACE_LEVEL_INFO,
                "Device Socket Slot:%u the key's wait (%s) ended%s\n", m_u32SlotID,
                outcome.row->name, outcome.confirmed ? " with its verdict" : "");
      // An answer that does not say the key waits no more (a keypad operation refused, a poll
      // answered otherwise): the key may still be in its wait, which would refuse the next
      // command of anyone.
      if (outcome.endOnKey) SendEndCommand(outcome.row, "the answer left it unsaid");
      m_chargedConfirmation = false;
      m_waitShown = false;
      m_firstPollPending = false;
      m_firstPollDue = Clock::time_point();
      m_waitOnPin = false;
      m_textCellsLeft = 0;
      m_ended = outcome.row;
      m_endedRecheck = m_recheck && outcome.confirmed;
      m_endedResultTaken = false;
      m_recheck = false;
      m_refusedForPin = false;
      // A verdict comes only from the user at the key: the turn goes on with what is left of it.
      // Any other end spends the turn's one confirmation, and the turn is over once another
      // waits; what takes the result is still served in it.
      if (!outcome.confirmed) {
        m_confirmationSpent = true;
        if (m_turnLeft > Clock::duration::zero()) m_turnLeft = Clock::duration::zero();
      }
      return true;
    case Step::kUnchanged:
      // A command outside the wait: the connection is not polling, the wait's time is its own.
      // Its poll is still due when it was.
      if (!IsPollAnnouncement(command, length)) {
        m_chargedConfirmation = true;
        m_waitShown = false;
      }
      return false;
    case Step::kNone:
      break;
  }
  return true;
}

void CThreadDevSocket::FollowSteps(const std::uint8_t* command, std::uint32_t length,
                                   const std::uint8_t* reply, std::uint32_t replyLength) {
  // After a wait's end: its result, the daemon's commands and selections, then (after a re-check)
  // the command sent again, and no more.
  if (m_ended != nullptr && m_ended->result.Matches(command, length)) m_endedResultTaken = true;
  if (m_ended != nullptr && !m_ended->result.Matches(command, length) &&
      !IsDaemonCommand(command, length) && !IsSelect(command, length)) {
    m_ended = nullptr;
    m_endedRecheck = false;
    m_endedResultTaken = false;
  }
  // 69 82: the key's (or the rights') refusal, alone or in the proxy's error reply.
  if ((replyLength == 2 && reply[0] == 0x69 && reply[1] == 0x82) ||
      (IsErrorReply(reply, replyLength) &&
       KRW::Helper::BigEndian::UInt32FromBytes(reply) == 0xE0E06982u))
    m_refusedForPin = true;
  m_preparing = ZizeWaits::BeginsPinPreparation(command, length) ||
                (m_preparing && ZizeWaits::PreparesPinCommand(command, length));
  m_lastLeavesNothing = keysteps::LeavesNothingBehind(command, length);
  // A key without a button gives a user PIN command's verdict at once (90 00, 63 Cx, 69 83):
  // the tries read that takes it is to come.
  if (keysteps::IsUserPinCommand(command, length)) {
    const std::uint16_t sw =
        !IsErrorReply(reply, replyLength) && replyLength >= 2
            ? static_cast<std::uint16_t>(reply[replyLength - 2] << 8 | reply[replyLength - 1])
            : 0;
    m_verdictToRead = sw == 0x9000 || (sw & 0xFFF0) == 0x63C0 || sw == 0x6983;
  } else if (!IsDaemonCommand(command, length) && !IsSelect(command, length)) {
    m_verdictToRead = false;
  }
}

int CThreadDevSocket::DevSocSendMsg(const std::uint8_t* data, std::uint32_t length) {
  // A client that takes no reply is idle too: the wait for room has the same bound.
  int slices = 0;
  const int rc = zizewatch::SendAll(m_i32CommSocketID.get(), data, length, kSliceMs, [&] {
    return m_bClose.load() || ++slices > kIdleMs / kSliceMs;
  });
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
  m_waiting.clear();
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
  if (m_restoreSession && !RestoreSession()) return;
  for (;;) {
    const Wipe wipe{command, reply};
    if (m_bClose.load()) {
      KRW_TRACE(g_DevSockTrace, KRW::KRW_TRACE_LEVEL_INFO,
                "Device Socket Slot:%u m_bClose 111: %d\n", m_u32SlotID, 1);
      DevCloseCommSock();
      return;
    }
    std::uint32_t length = sizeof(command);
    const int received = DevSocRecvMsg(command, &length);
    if (received == kSetAside || received == kSetAsideSilent) {
      SetAside(received == kSetAsideSilent);
      return;
    }
    if (received != 0) {
      const int error = errno;
      KRW_TRACE(g_DevSockTrace, KRW::KRW_TRACE_LEVEL_INFO,
                      "Device Socket Close Slot:%u Socket Read Error :%x\n", m_u32SlotID,
                      0xFFFFFFFFu);
      KRW_TRACE(g_DevSockTrace, KRW::KRW_TRACE_LEVEL_INFO,
                      "Device Socket Slot:%u Close sock:%d errno %d:%s!!!\n", m_u32SlotID,
                      m_i32CommSocketID.get(), error, std::strerror(error));
      const bool byThread = m_endedByThread;
      // A user whose connection closed before its turn was over may carry on with it in its
      // next one: the same call's.
      const Clock::time_point closed = Clock::now();
      if (!byThread && m_peer.known && Contended(closed)) {
        Charge(closed);
        if (m_turnLeft > Clock::duration::zero()) {
          m_carry.active = true;
          m_carry.user = UserOf(m_peer);
          m_carry.turnLeft = m_turnLeft;
          m_carry.confirmationSpent = m_confirmationSpent || m_wait.Waiting();
          m_carry.closed = closed;
          m_carry.until = closed + std::min<Clock::duration>(
                                       m_turnLeft, std::chrono::milliseconds(kNextConnectionMs));
        }
      }
      EndClient(byThread);
      return;
    }
    std::uint32_t replyLength = sizeof(reply);
    // The silence before the command belongs to the phase the last reply began.
    const Clock::time_point arrived = Clock::now();
    Charge(arrived);
    const Clock::duration turnLeftBefore = m_turnLeft;
    // How the key answered: nothing from the key unless the command reached it.
    ZizeWaits::Answer answer;
    bool toProxy = false;
    // What another connection wrote while this one waited for its turn may differ from what it
    // read before: it writes nothing from that. A PIN command whose steps its silence cut (another
    // connection's PIN may have come between its tries read and it) goes on no further: its
    // verdict would compare reads of the counter that are not its own.
    const bool cutPin = m_resume.pinStepsCut && !ZizeWaits::BeginsPinPreparation(command, length) &&
                        (ZizeWaits::PreparesPinCommand(command, length) ||
                         keysteps::IsUserPinCommand(command, length));
    m_resume.pinStepsCut = false;
    // The wait it was in was ended on the key while it was aside: the wait's next step goes no
    // further, and its client begins the operation again.
    const bool outsideDaemon = !IsDaemonCommand(command, length);
    const bool cutWait = m_resume.waitCut != nullptr && outsideDaemon &&
                         (ZizeWaits::RoleIn(ZizeWaits::Kind::kButton, command, length) !=
                              ZizeWaits::Role::kOutside ||
                          ZizeWaits::RoleIn(ZizeWaits::Kind::kKeypad, command, length) !=
                              ZizeWaits::Role::kOutside);
    if (outsideDaemon) m_resume.waitCut = nullptr;
    // The verdict's result the daemon took for it as it was set aside answers the command that
    // takes it; any other command of the key's first, and it is dropped.
    bool kept = false;
    if (!m_resume.keptCommand.empty() && outsideDaemon && !IsSelect(command, length)) {
      kept = m_resume.keptCommand.size() == length &&
             std::equal(m_resume.keptCommand.begin(), m_resume.keptCommand.end(), command) &&
             m_resume.keptReply.size() <= sizeof(reply);
      if (kept) {
        std::copy(m_resume.keptReply.begin(), m_resume.keptReply.end(), reply);
        replyLength = static_cast<std::uint32_t>(m_resume.keptReply.size());
      }
      OPENSSL_cleanse(m_resume.keptReply.data(), m_resume.keptReply.size());
      m_resume.keptReply.clear();
      m_resume.keptCommand.clear();
    }
    const bool refused =
        cutPin || cutWait || (m_resume.stale && IsCardFileWrite(command, length));
    try {
      if (IsArrivalQuery(command, length)) {
        // Which arrival of a key this socket serves is the registry's, not the key's.
        replyLength = ArrivalReply(m_arrival, reply);
      } else if (IsStoreWritesQuery(command, length)) {
        // Counted by this thread, which alone passes the key's writes: the key's counts and the
        // connection's are of one moment.
        replyLength = StoreWritesReply(reply);
      } else if (IsPollAnnouncement(command, length)) {
        // A PIN pad polls the confirmation: its first poll may wait for the PIN pad's start-up,
        // counted from the key's request for its button, so that no announcement stretches it.
        if (WaitShownUncharged() && m_firstPollPending) {
          m_firstPollDue = m_confirmationBegan + std::chrono::milliseconds(kPinpadStartMs);
          if (m_commandDue < m_firstPollDue) m_commandDue = m_firstPollDue;
        }
        reply[0] = 0x90;
        reply[1] = 0x00;
        replyLength = 2;
      } else if (kept) {
        KRW_TRACE(g_DevSockTrace, KRW::KRW_TRACE_LEVEL_INFO,
                  "Device Socket Slot:%u client process %d answered with the result taken for it "
                  "when it was set aside\n",
                  m_u32SlotID, static_cast<int>(m_peer.pid));
      } else if (refused) {
        KRW_TRACE(g_DevSockTrace, KRW::KRW_TRACE_LEVEL_INFO,
                  "Device Socket Slot:%u %s of client process %d refused: %s\n", m_u32SlotID,
                  cutPin ? "PIN command" : cutWait ? "step of a wait" : "write",
                  static_cast<int>(m_peer.pid),
                  cutPin    ? "its steps were cut while it waited for its turn"
                  : cutWait ? "the wait was ended when it was set aside"
                            : "the key's files were written while it waited for its turn");
        replyLength = ErrorReply(kKeyServedOthers, reply);
      } else if (m_tokenStorage) {
        toProxy = true;
        m_tokenStorage->Transmit(command, length, reply, &replyLength, m_peer);
      } else {
        replyLength = ErrorReply(kGeneralError, reply);
      }
    } catch (...) {
      replyLength = ErrorReply(kGeneralError, reply);
    }
    if (replyLength > sizeof(reply)) replyLength = ErrorReply(kGeneralError, reply);
    if (toProxy && !m_tokenStorage->LastAnswer(&answer))
      answer = AnswerOfReply(reply, replyLength);
    // The key's time on the command counts against the turn. On a command that rode on the PIN
    // its user gave (a key-pair generation, a signature), and on the glyphs of the key's text in
    // a wait such a command began (within the text's cells), it may end the turn but never takes
    // the connection past the point it was at: it still has its grace to reach a new step; nor
    // does the key's time on those glyphs count towards the bound of a wait nobody polls. On
    // anything else (the wait's other steps: a notice, a second entry) it is the connection's.
    const Clock::time_point done = Clock::now();
    Contended(done);
    Charge(done);
    const bool operationsOwn = OperationsOwnStep(command, length, answer);
    if (((m_tokenStorage && m_tokenStorage->LastCommandUsedPinRights()) || operationsOwn) &&
        m_turnLeft < Clock::duration::zero() && m_turnLeft < turnLeftBefore)
      m_turnLeft = std::min(turnLeftBefore, Clock::duration::zero());
    if (operationsOwn) m_waitShownAt += done - arrived;
    // What a connection set aside takes back: what it left on the key's session (its selection,
    // the display's font mode and settings), and the count of card-file writes: only those the
    // proxy carried out (a write it refused, as to a user the key's claim does not allow, never
    // reached the key).
    m_resume.session.Note(command, length, reply, replyLength);
    if (toProxy && m_tokenStorage->LastCommandCarriedOut() && ChangesCardFiles(command, length)) {
      ++m_fileWrites;
      CountStoreWrite(command, length);
    }
    // A command outside the key's wait (refused by the key, or never sent to it) leaves the
    // wait, and the time its poll is due, as they were. Otherwise the next command's time starts
    // when the thread begins to wait for it.
    FollowSteps(command, length, reply, replyLength);
    if (FollowWait(command, length, answer, reply, replyLength, done))
      m_commandDue = Clock::time_point();
    if (DevSocSendMsg(reply, replyLength) != 0) {
      KRW_TRACE(g_DevSockTrace, KRW::KRW_TRACE_LEVEL_INFO,
                      "Device Socket Close Slot:%u Socket Send Error :%x\n", m_u32SlotID,
                      0xFFFFFFFFu);
      EndClient();
      return;
    }
  }
}
