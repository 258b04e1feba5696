// The control socket's libevent loop and message handling.
#include "control/ControlServer.h"

#include <event2/event.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "KavroLog.h"
#include "KavroPaths.h"
#include "KavroSocketUtil.h"
#include "krw.h"
#include "krwcategories.h"

namespace {

using KRW::Helper::BigEndian;

// Short names for the trace levels used below: detail for setting up the listener, info for
// message names and hex dumps, error for refusals and failures.
constexpr std::uint32_t kLevelInfo = KRW::KRW_TRACE_LEVEL_INFO;
constexpr std::uint32_t kLevelError = KRW::KRW_TRACE_LEVEL_ERROR;
constexpr std::uint32_t kLevelDetail = KRW::KRW_TRACE_LEVEL_DETAIL;

// The standard REQUEST, the most frequent message: handled without any trace line.
bool IsQuietRequest(const std::uint8_t* message, std::size_t length) {
  // The length field is a big-endian u16 in bytes 1 and 2, so 00 09 marks the standard REQUEST
  // with its 9-byte payload. The read only has to cover the header here: OnRequest reads bytes 3
  // to 11 of Read's zeroed 1024-byte buffer, and any bytes that were not sent read as 0.
  return length >= KAVRO_CTRL_HEADER_SIZE && message[0] == KAVRO_MSG_REQUEST && message[1] == 0 &&
         message[2] == KAVRO_REQUEST_PAYLOAD_SIZE;
}

// A whole arrival query, which clients send before much of their work: untraced too.
bool IsArrivalQuery(const std::uint8_t* message, std::size_t length) {
  // A whole query is the header plus a 4-byte big-endian slot id, so at least 7 bytes. A shorter
  // message of this type falls through to Dispatch, which gives it no answer.
  return length >= KAVRO_CTRL_HEADER_SIZE + 4 && message[0] == KAVRO_MSG_DEVICE_ARRIVAL;
}

// A whole query of a key store's writes, which clients send before every search and object read:
// untraced as well.
bool IsStoreWritesQuery(const std::uint8_t* message, std::size_t length) {
  // Same size rule as the arrival query: 7 bytes at least, or Dispatch receives it and does not
  // answer.
  return length >= KAVRO_CTRL_HEADER_SIZE + 4 && message[0] == KAVRO_MSG_STORE_WRITES;
}

// Returns the trace line naming a message type, or null for TEST1, TEST2 and unknown types; for
// those, Dispatch writes no name line.
const char* MessageName(std::uint8_t type) {
  switch (type) {
    case KAVRO_MSG_DEVICE_ENUM: return "on_read KAVRO_MSG_DEVICE_ENUM!!!\n";
    case KAVRO_MSG_DEVICE_EXIST: return "on_read KAVRO_MSG_DEVICE_EXIST!!!\n";
    case KAVRO_MSG_DEVICE_ARRIVAL: return "on_read KAVRO_MSG_DEVICE_ARRIVAL!!!\n";
    case KAVRO_MSG_STORE_WRITES: return "on_read KAVRO_MSG_STORE_WRITES!!!\n";
    case KAVRO_MSG_UKEYCOMMING: return "on_read KAVRO_MSG_UKEYCOMMING!!!\n";
    case KAVRO_MSG_UKEYREMOVE: return "on_read KAVRO_MSG_UKEYREMOVE!!!\n";
    case KAVRO_MSG_REQUEST: return "on_read KAVRO_MSG_REQUEST!!!\n";
    case KAVRO_MSG_APPEND: return "on_read KAVRO_MSG_APPEND!!!\n";
    case KAVRO_MSG_GETOFFSET: return "on_read KAVRO_MSG_GETOFFSET!!!\n";
    default: return nullptr;
  }
}

// Tells a client connection the daemon ends itself why, before it goes: the error reply of the key
// sockets with KAVRO_E_KEY_SERVED_OTHERS (the code big-endian, then FF FF), which no frame of this
// protocol resembles (each ends in 90 00), so that its client reports no lost key. A client that
// takes nothing more learns of it from the end alone.
void TellWhyEnded(int fd) {
  std::uint8_t reply[6];
  BigEndian::UInt32ToBytes(KAVRO_E_KEY_SERVED_OTHERS, reply);
  reply[4] = 0xFF;
  reply[5] = 0xFF;
  // MSG_DONTWAIT means a peer with a full socket buffer never holds up the loop, and MSG_NOSIGNAL
  // means a peer that has gone raises no SIGPIPE. The result is dropped because both callers close
  // the connection right after.
  const ssize_t sent = ::send(fd, reply, sizeof(reply), MSG_DONTWAIT | MSG_NOSIGNAL);
  (void)sent;
}

// The device name of a key message: every byte after the header.
KRW::CString DeviceNameOf(const std::uint8_t* message, std::size_t length) {
  // Called only from Dispatch after its check that length is at least 3, so length - 3 does not
  // wrap. The name's length is what the read returned minus the header.
  return KRW::CString(reinterpret_cast<const char*>(message + KAVRO_CTRL_HEADER_SIZE),
                      static_cast<int>(length - KAVRO_CTRL_HEADER_SIZE));
}

}  // namespace

// The listener's path, built by GetTmpPath from the control socket's name and extension.
void CreateServerSocket(char path[KAVRO_PATH_SIZE]) {
  GetTmpPath(path, KavroPaths::kControlSocketName, KavroPaths::kSocketExtension);
}

CControlServer::CControlServer(CDevStorage& devices, CEventStorage& events)
    : m_devices(devices), m_events(events) {
  // The stop pipe: Stop writes a byte to the write end, and Run's stop event on the read end
  // breaks the dispatch loop. When pipe2 fails, both ends stay invalid and Run returns -1 at once.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    m_stopRead.reset(fds[0]);
    m_stopWrite.reset(fds[1]);
  }
}

CControlServer::~CControlServer() {
  while (!m_connections.empty()) CloseConnection(m_connections.begin()->first);
  // Connections were closed first because their events belong to m_base; these events are then
  // freed before the base they were made on.
  for (event* e : {m_acceptEvent, m_resumeEvent, m_idleEvent}) {
    if (e != nullptr) event_free(e);
  }
  if (m_base != nullptr) event_base_free(m_base);
}

int CControlServer::CreateListener(zizewatch::ListenStep* step) {
  char path[KAVRO_PATH_SIZE];
  CreateServerSocket(path);
  KRW_TRACE(g_DevSockTrace, kLevelDetail, "CreateServerSocket socketPath: %s\n", path);
  zizewatch::ListenStep failed;
  // Backlog of 5. `failed` names the step that went wrong and is copied to the caller's step
  // whether or not the listener was made.
  m_listen = zizewatch::CreateListenSocket(path, 5, &failed);
  if (step != nullptr) *step = failed;
  if (m_listen.valid()) {
    KRW_TRACE(g_DevSockTrace, kLevelDetail, "socket listen_fd:%d\n", m_listen.get());
    KRW_TRACE(g_DevSockTrace, kLevelDetail, "CreateServerSocket sa.sun_path: %s\n", path);
    return 0;
  }
  // errno is saved before the traces, which may change it, and restored afterwards so the caller
  // sees the error of the call that failed.
  const int error = errno;
  switch (failed) {
    case zizewatch::ListenStep::kOption:
      KRW_TRACE(g_DevSockTrace, kLevelDetail, "setsockopt failed!!\n");
      break;
    case zizewatch::ListenStep::kBind:
      KRW_TRACE(g_DevSockTrace, kLevelDetail, "error: %s errno: %d\n", std::strerror(error), error);
      break;
    case zizewatch::ListenStep::kListen:
      KRW_TRACE(g_DevSockTrace, kLevelDetail, "listen failed!!\n");
      break;
    case zizewatch::ListenStep::kNonBlocking:
      KRW_TRACE(g_DevSockTrace, kLevelInfo, "failed to set server socket to non-blocking!!\n");
      break;
    default:
      KRW_TRACE(g_DevSockTrace, kLevelInfo, "socket:%d errinfo:%s!!!\n", error,
                std::strerror(error));
      break;
  }
  errno = error;
  return -1;
}

// The base is made once, by whichever of OpenDaemonChannel and Run comes first. A base whose two
// priorities could not be set up is freed, so kOwnPriority and kClientPriority are always valid on
// the base that is kept.
bool CControlServer::MakeBase() {
  if (m_base != nullptr) return true;
  m_base = event_base_new();
  // Two priorities: the daemon's own channel first, every client connection after it.
  if (m_base != nullptr && event_base_priority_init(m_base, 2) != 0) {
    event_base_free(m_base);
    m_base = nullptr;
  }
  return m_base != nullptr;
}

// A connection for the daemon's own use: end 0 of a socket pair is watched like a client at
// kOwnPriority, and end 1 goes to the caller. It carries the daemon's pid and effective uid, so
// RoomForConnection and the key-message check accept it, and `own` keeps the idle sweep from
// closing it.
int CControlServer::OpenDaemonChannel() {
  if (!MakeBase()) return -1;
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return -1;
  // Only end 0 is made non-blocking, because the loop reads and writes it; end 1 is left as it is
  // for the caller.
  if (setnonblock(ends[0]) != 0) {
    ::close(ends[0]);
    ::close(ends[1]);
    return -1;
  }
  Connection* connection = new (std::nothrow) Connection();
  if (connection == nullptr) {
    ::close(ends[0]);
    ::close(ends[1]);
    return -1;
  }
  connection->server = this;
  connection->fd = ends[0];
  connection->peerPid = ::getpid();
  connection->peerUid = ::geteuid();
  connection->peerKnown = true;
  connection->own = true;
  connection->lastActive = Clock::now();
  // When Watch fails it has already closed end 0 and freed the connection, so only end 1 is left
  // to close.
  if (!Watch(connection, kOwnPriority)) {
    ::close(ends[1]);
    return -1;
  }
  return ends[1];
}

int CControlServer::Run() {
  if (!m_listen.valid() || !m_stopRead.valid()) return -1;
  if (!MakeBase()) return -1;

  // The accept, resume and idle events are made on the first Run only; a later Run reuses them.
  if (m_acceptEvent == nullptr) {
    m_acceptEvent = event_new(m_base, m_listen.get(), EV_READ | EV_PERSIST,
                              &CControlServer::on_accept, this);
    m_resumeEvent = evtimer_new(
        m_base, [](evutil_socket_t, short, void* server) {
          static_cast<CControlServer*>(server)->ResumeAccepting();
        },
        this);
    m_idleEvent = event_new(
        m_base, -1, EV_PERSIST,
        [](evutil_socket_t, short, void* server) {
          static_cast<CControlServer*>(server)->CloseIdleConnections();
        },
        this);
  }
  // Not persistent, and made anew for each Run: one byte from Stop ends one dispatch.
  event* stopEvent = event_new(
      m_base, m_stopRead.get(), EV_READ,
      [](evutil_socket_t, short, void* base) { event_base_loopbreak(static_cast<event_base*>(base)); },
      m_base);
  // Idle connections are looked for a few times per time-out.
  const timeval sweep{kIdleTimeoutMs / 4000, (kIdleTimeoutMs / 4 % 1000) * 1000};
  // `sweep` is a quarter of kIdleTimeoutMs split into seconds and microseconds. For example, 10000
  // ms gives 10000/4000 = 2 s and (2500 % 1000) * 1000 = 500000 µs, so a sweep every 2.5 s.
  int rc = -1;
  if (m_acceptEvent != nullptr && m_resumeEvent != nullptr && m_idleEvent != nullptr &&
      stopEvent != nullptr && event_add(m_acceptEvent, nullptr) == 0 &&
      event_add(m_idleEvent, &sweep) == 0 && event_add(stopEvent, nullptr) == 0) {
    // Returns 0 when the loop ends (after Stop's loopbreak, or once no events remain) and -1 when
    // dispatch itself fails.
    rc = event_base_dispatch(m_base) < 0 ? -1 : 0;
  }
  if (stopEvent != nullptr) event_free(stopEvent);
  return rc;
}

void CControlServer::Stop() {
  // Without the pipe, Run refused to start, so there is no loop to stop.
  if (!m_stopWrite.valid()) return;
  const char byte = 1;
  ssize_t rc = ::write(m_stopWrite.get(), &byte, 1);
  (void)rc;  // a full pipe already asks the loop to stop
}

void CControlServer::on_accept(int fd, short, void* arg) {
  static_cast<CControlServer*>(arg)->Accept(fd);
}

void CControlServer::on_accept_test(int fd, short, void* arg) {
  static_cast<CControlServer*>(arg)->Accept(fd);
}

// The event's argument is the Connection, which carries a pointer back to its server.
void CControlServer::on_read(int, short, void* arg) {
  Connection* connection = static_cast<Connection*>(arg);
  connection->server->Read(connection);
}

void CControlServer::on_writable(int, short, void* arg) {
  Connection* connection = static_cast<Connection*>(arg);
  connection->server->Flush(connection);
}

void CControlServer::Accept(int listenFd) {
  // Replies go out without waiting: a connection is never written in blocking mode.
  const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  // EAGAIN, EWOULDBLOCK, EINTR and ECONNABORTED are routine on a non-blocking listener and pass
  // silently. A shortage of descriptors or memory pauses accepting; any other error is printed and
  // the loop goes on.
  if (fd < 0) {
    const int error = errno;
    if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
      // The connection stays in the backlog; accepting it again at once would only spin.
      PauseAccepting(error);
    } else if (error != EAGAIN && error != EWOULDBLOCK && error != EINTR &&
               error != ECONNABORTED) {
      std::printf("accept failed!! errno:%d,%s\n", error, std::strerror(error));
    }
    return;
  }
  // A successful accept ends any shortage episode, and the episode is only now written to the
  // trace, with its duration.
  EndShortEpisode();
  Connection* connection = new (std::nothrow) Connection();
  if (connection == nullptr) {
    std::printf("malloc failed!!\n");
    ::close(fd);
    return;
  }
  connection->server = this;
  connection->fd = fd;
  connection->lastActive = Clock::now();
  connection->peerKnown = zizewatch::GetPeerCredentials(fd, &connection->peerPid,
                                                        &connection->peerUid, nullptr);
  // Without credentials the pid is set to 0, so Dispatch's key-message check, which looks at the
  // pid alone, cannot take this peer for the daemon.
  if (!connection->peerKnown) connection->peerPid = 0;
  // Neither refusal leaves a count behind: AdmitUser runs only when there is room, and it counts
  // only the peers it admits. That is why the connection is deleted here without ReleaseUser, and
  // the peer is told why before the close.
  if (!RoomForConnection(*connection) || !AdmitUser(*connection)) {
    delete connection;
    TellWhyEnded(fd);
    ::close(fd);
    return;
  }
  Watch(connection, kClientPriority);
}

// Both events get the given priority, but only the read event is added now; the write event is
// added by on_write once output is pending. On any failure, Watch undoes the user count from
// AdmitUser, frees the connection and closes the fd. On success, m_connections owns the
// connection, keyed by its fd.
bool CControlServer::Watch(Connection* connection, int priority) {
  const int fd = connection->fd;
  connection->readEvent =
      event_new(m_base, fd, EV_READ | EV_PERSIST, &CControlServer::on_read, connection);
  connection->writeEvent =
      event_new(m_base, fd, EV_WRITE | EV_PERSIST, &CControlServer::on_writable, connection);
  if (connection->readEvent == nullptr || connection->writeEvent == nullptr ||
      event_priority_set(connection->readEvent, priority) != 0 ||
      event_priority_set(connection->writeEvent, priority) != 0 ||
      event_add(connection->readEvent, nullptr) != 0) {
    for (event* e : {connection->readEvent, connection->writeEvent}) {
      if (e != nullptr) event_free(e);
    }
    ReleaseUser(*connection);
    delete connection;
    ::close(fd);
    return false;
  }
  m_connections[fd] = connection;
  return true;
}

void CControlServer::PauseAccepting(int error) {
  if (m_shortSince == Clock::time_point()) {
    // One report per episode: on standard output at once; in the trace, which needs a
    // descriptor of its own, once the episode is over.
    m_shortSince = Clock::now();
    m_shortError = error;
    std::printf("accept failed!! errno:%d,%s\n", error, std::strerror(error));
    std::fflush(stdout);
  }
  // Already paused: the resume timer is already set and must not be armed twice.
  if (m_acceptPaused) return;
  m_acceptPaused = true;
  // The listener is taken off the loop for kAcceptPauseMs. The pending connection stays in the
  // backlog until ResumeAccepting puts the listener back.
  event_del(m_acceptEvent);
  const timeval pause{0, kAcceptPauseMs * 1000};
  event_add(m_resumeEvent, &pause);
}

void CControlServer::EndShortEpisode() {
  if (m_shortSince == Clock::time_point()) return;
  // The duration runs from the first failed accept of the episode to this successful one; clearing
  // m_shortSince lets the next shortage report itself again.
  const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           Clock::now() - m_shortSince).count();
  m_shortSince = Clock::time_point();
  KRW_TRACE(g_DevSockTrace, kLevelError,
            "accept failed errno:%d %s: accepting paused for %lld ms while descriptors were short\n",
            m_shortError, std::strerror(m_shortError), ms);
}

void CControlServer::ResumeAccepting() {
  m_acceptPaused = false;
  // A listener that cannot be added back is paused again with ENOMEM, so the timer tries once more
  // instead of leaving accepting off.
  if (event_add(m_acceptEvent, nullptr) != 0) PauseAccepting(ENOMEM);
}

bool CControlServer::RoomForConnection(const Connection& connection) const {
  // Connections from the daemon's own process are admitted whatever the count.
  if (connection.peerKnown && connection.peerPid == ::getpid()) return true;  // key messages
  rlimit limit{};
  // When the limit cannot be read, or there is no limit, the connection is admitted.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return true;
  const std::size_t total = static_cast<std::size_t>(limit.rlim_cur);
  // Keeps kReservedDescriptors descriptors, but never more than half the limit, free for other
  // uses. For example, with a limit of 1024 and a reserve of 64, connections are admitted while
  // fewer than 960 are held, so the 961st is refused.
  const std::size_t reserve = std::min(kReservedDescriptors, total / 2);
  if (m_connections.size() < total - reserve) return true;
  // Reported once per full stretch; CloseConnection clears the flag, so the next time the limit is
  // reached it is reported again.
  if (!m_connectionsFull) {
    m_connectionsFull = true;
    KRW_TRACE(g_DevSockTrace, kLevelError,
              "%u control connections: further ones are closed, the rest stays for the keys\n",
              static_cast<unsigned int>(m_connections.size()));
  }
  return false;
}

bool CControlServer::AdmitUser(const Connection& connection) {
  // A peer without credentials cannot be counted against anyone: refused.
  if (!connection.peerKnown) return false;
  const uid_t uid = connection.peerUid;
  // Root and the daemon's own user are neither counted nor bounded, so ReleaseUser finds no entry
  // for them.
  if (uid == 0 || uid == ::geteuid()) return true;
  // operator[] creates a zero count the first time a user is seen.
  unsigned int& held = m_connectionsOfUser[uid];
  if (held >= kMaxConnectionsPerUser) {
    // The bound is reported once per user, until one of that user's connections closes and
    // ReleaseUser removes the user from the set.
    if (m_usersAtBound.insert(uid).second) {
      KRW_TRACE(g_DevSockTrace, kLevelError,
                "user %d holds %u control connections: further ones are closed\n",
                static_cast<int>(uid), held);
    }
    return false;
  }
  ++held;
  return true;
}

void CControlServer::ReleaseUser(const Connection& connection) {
  if (!connection.peerKnown) return;
  auto it = m_connectionsOfUser.find(connection.peerUid);
  if (it == m_connectionsOfUser.end()) return;  // root and the daemon are not counted
  // The entry is removed when it reaches zero, so the map holds only users with open connections.
  if (--it->second == 0) m_connectionsOfUser.erase(it);
  m_usersAtBound.erase(connection.peerUid);
}

void CControlServer::Read(Connection* connection) {
  const int fd = connection->fd;
  std::uint8_t buffer[KAVRO_CTRL_MAX_MESSAGE];
  // Zeroed so that bytes beyond what was read read as 0, because OnRequest and OnAppend read fixed
  // offsets whatever the length.
  std::memset(buffer, 0, sizeof(buffer));
  // One read is taken as one message of at most KAVRO_CTRL_MAX_MESSAGE bytes; nothing after the
  // first message in the same read is looked at.
  const ssize_t n = ::read(fd, buffer, sizeof(buffer));
  // Nothing to read after all: wait for the next readiness.
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  // 0 means the peer closed its end. CloseConnection also removes the fd from the devices' and
  // events' lists.
  if (n <= 0) {
    if (n < 0) {
      KRW_TRACE(g_DevSockTrace, kLevelInfo, "Server Socket %d Disconnected errno:%d %s\n", fd,
                errno, std::strerror(errno));
    }
    CloseConnection(fd);
    return;
  }
  const std::size_t length = static_cast<std::size_t>(n);
  // Every message, even one that is ignored, counts as activity for the idle sweep.
  connection->lastActive = Clock::now();
  // Nothing may leave a libevent callback by exception: a message that fails that way (out of
  // memory in a container) gets no answer, and the loop goes on.
  try {
    // The three frequent, well-formed queries are answered before the hex dump, so they leave no
    // trace.
    if (IsQuietRequest(buffer, length)) {
      OnRequest(fd, buffer);
      return;
    }
    if (IsArrivalQuery(buffer, length)) {
      OnArrival(fd, buffer);
      return;
    }
    if (IsStoreWritesQuery(buffer, length)) {
      OnStoreWrites(fd, buffer);
      return;
    }
    KRW::CTrace trace(nullptr, 0, &g_DevSockTrace);
    trace.Entry(kLevelInfo, "Server Socket Read Data!!!");
    trace.WriteHex("Server Socket Read Data:", buffer, static_cast<int>(length));
    Dispatch(connection, buffer, length);
  } catch (...) {
    KRW_TRACE(g_DevSockTrace, kLevelError, "Server Socket %d message type %u failed\n", fd,
              buffer[0]);
  }
}

void CControlServer::Dispatch(Connection* connection, const std::uint8_t* message,
                              std::size_t length) {
  const int fd = connection->fd;
  // Too short to say what it is: nothing to answer, the connection stays.
  if (length < KAVRO_CTRL_HEADER_SIZE) {
    KRW_TRACE(g_DevSockTrace, kLevelError, "on_read short message (%u bytes) ignored\n",
              static_cast<unsigned int>(length));
    return;
  }
  const std::uint8_t type = message[0];
  if (const char* name = MessageName(type)) KRW_TRACE(g_DevSockTrace, kLevelInfo, "%s", name);

  switch (type) {
    case KAVRO_MSG_DEVICE_ENUM: {
      KRW::CBufferT<std::uint32_t> slots;
      m_devices.GetAllSlotID(slots);
      // Host order, as the slots are stored.
      Reply(fd, KAVRO_MSG_DEVICE_ENUM, slots.GetCBuffer(),
            static_cast<std::uint32_t>(slots.GetLength()) * sizeof(std::uint32_t));
      break;
    }
    case KAVRO_MSG_DEVICE_EXIST: {
      // The slot id is big-endian at bytes 3 to 6. A bare 3-byte message reads zeroes from the
      // cleared buffer, so it asks about slot 0.
      const std::uint8_t present = m_devices.IsExistSlot(BigEndian::UInt32FromBytes(message + 3));
      Reply(fd, KAVRO_MSG_DEVICE_EXIST, &present, 1);
      break;
    }
    case KAVRO_MSG_DEVICE_ARRIVAL:
    case KAVRO_MSG_STORE_WRITES:
      // Without its slot id the message says nothing to answer (a whole one is quiet, above).
      break;
    case KAVRO_MSG_UKEYCOMMING:
    case KAVRO_MSG_UKEYREMOVE:
      // Keys come and go only through the daemon's own hot-plug thread.
      if (connection->peerPid != ::getpid()) {
        KRW_TRACE(g_DevSockTrace, kLevelError,
                  "on_read key message type %u from process %d refused\n", type,
                  static_cast<int>(connection->peerPid));
        break;
      }
      if (type == KAVRO_MSG_UKEYCOMMING) {
        OnKeyArrived(fd, message, length);
      } else {
        OnKeyRemoved(fd, message, length);
      }
      break;
    case KAVRO_MSG_REQUEST:
      // A REQUEST with a length field other than 9 still reads the same fixed offsets; only the
      // trace differs from the quiet path.
      OnRequest(fd, message);
      break;
    case KAVRO_MSG_APPEND:
      OnAppend(*connection, message);
      break;
    case KAVRO_MSG_GETOFFSET: {
      std::uint8_t offset[4];
      BigEndian::UInt32ToBytes(m_events.GetMaxOffset(), offset);
      Reply(fd, KAVRO_MSG_GETOFFSET, offset, sizeof(offset));
      break;
    }
    // Test messages are dumped to the trace and answered with an empty reply.
    case KAVRO_MSG_TEST1:
    case KAVRO_MSG_TEST2:
      KRW::TraceHexHead(g_DevSockTrace, kLevelInfo,
                        type == KAVRO_MSG_TEST1 ? "KAVRO_MSG_TEST1 Recv Data:"
                                                : "KAVRO_MSG_TEST2 Recv Data:",
                        message, static_cast<int>(length), static_cast<int>(length));
      ReplyEmpty(fd);
      break;
    default:
      KRW_TRACE(g_DevSockTrace, kLevelInfo, "on_read Unknow Message!!!\n");
      break;
  }
}

void CControlServer::OnKeyArrived(int fd, const std::uint8_t* message, std::size_t length) {
  const KRW::CString name = DeviceNameOf(message, length);
  // A key arriving where a registered one still is: that entry is stale (the key it stood for
  // left), and waiting clients learn of its removal first.
  if (m_devices.IsExistDev(name)) {
    KRW_TRACE(g_DevSockTrace, kLevelInfo, "on_read %s registered: stale entry replaced\n",
              name.GetString());
    RemoveKey(name);
  }
  std::uint32_t slot = 0;
  char shellNum[KAVRO_SHELL_NUMBER_SIZE + 1] = {};
  std::uint8_t flag = 0;
  // AppendDev hands back the new slot and the key's shell number, which the log entry and the
  // announcement use.
  const std::uint32_t rc = m_devices.AppendDev(name, &slot, shellNum, &flag);
  KRW_TRACE(g_DevSockTrace, kLevelInfo, "on_read AppendDev %x slot %u\n", rc, slot);
  if (rc == 0) {
    AnnounceKey(KAVRO_EVENT_KEY_ARRIVED, slot, shellNum);
  } else {
    // A failed registration is passed to the home page as slot 0.
    slot = 0;
  }
  // Reply closes a connection when its send fails, and the announcements above send to other
  // connections, so this one is checked before it is answered.
  if (IsOpen(fd)) ReplyEmpty(fd);
  // The home page hears of every arrival, including a failed one as slot 0.
  if (m_homePage != nullptr) m_homePage->OpenWeb(slot);
}

void CControlServer::OnKeyRemoved(int fd, const std::uint8_t* message, std::size_t length) {
  RemoveKey(DeviceNameOf(message, length));
  if (IsOpen(fd)) ReplyEmpty(fd);
}

// Only a name that was registered (rc 0) is logged and announced as removed.
void CControlServer::RemoveKey(const KRW::CString& name) {
  std::uint32_t slot = 0;
  KRW::CString shellNum;
  const std::uint32_t rc = m_devices.RemoveDev(name, &slot, &shellNum);
  KRW_TRACE(g_DevSockTrace, kLevelInfo, "on_read RemoveDev %x\n", rc);
  if (rc == 0) AnnounceKey(KAVRO_EVENT_KEY_REMOVED, slot, shellNum);
}

// Writes the insert or remove log entry with the shell number, then announces a record holding
// just the type and slot. keyEvent is true, so waiters for plug events hear it as well as those
// for all events.
void CControlServer::AnnounceKey(std::uint32_t eventType, std::uint32_t slot,
                                 const char* shellNum) {
  OS::CKavroLog::WriteLog(eventType == KAVRO_EVENT_KEY_ARRIVED ? OS::CKavroLog::LOG_INSERT
                                                                      : OS::CKavroLog::LOG_REMOVE,
                          shellNum);
  _KAVRO_EVENT_INFO record{};
  record.EventType = eventType;
  record.SlotID = slot;
  Announce(&record, true);
}

void CControlServer::OnRequest(int fd, const std::uint8_t* message) {
  // Payload: a big-endian filter at bytes 3 to 6, the mode at 7, and a big-endian ring offset at 8
  // to 11.
  const std::uint32_t filter = BigEndian::UInt32FromBytes(message + 3);
  const std::uint8_t mode = message[7];
  std::uint32_t offset = BigEndian::UInt32FromBytes(message + 8);
  _KAVRO_EVENT_INFO record{};
  // In KAVRO_WAIT_PARK mode a request that finds nothing gets no reply now; Push answers it when
  // an event reaches the list its fd waits in.
  if (m_events.GetEvent(mode, filter, fd, &record, &offset) == 0) {
    // The record carries the offset as GetEvent left it, which tells the client where to ask from
    // next.
    record.RingOffset = offset;
    Reply(fd, KAVRO_MSG_REPLY, &record, sizeof(record));
  } else if (mode != KAVRO_WAIT_PARK) {
    // A poll that found nothing (any mode but waiting) is told so instead of being left hanging.
    const std::uint8_t none = 0;
    Reply(fd, KAVRO_MSG_NOEVENT, &none, 1);
  }
}

void CControlServer::OnArrival(int fd, const std::uint8_t* message) {
  const std::uint64_t arrival =
      m_devices.GetArrival(BigEndian::UInt32FromBytes(message + KAVRO_CTRL_HEADER_SIZE));
  std::uint8_t number[8];
  // The 64-bit arrival number goes out as two big-endian halves, high half first:
  // 0x0000000100000002 becomes 00 00 00 01 00 00 00 02.
  BigEndian::UInt32ToBytes(static_cast<std::uint32_t>(arrival >> 32), number);
  BigEndian::UInt32ToBytes(static_cast<std::uint32_t>(arrival), number + 4);
  Reply(fd, KAVRO_MSG_DEVICE_ARRIVAL, number, sizeof(number));
}

void CControlServer::OnStoreWrites(int fd, const std::uint8_t* message) {
  std::uint64_t writes[KAVRO_STORE_FILES];
  const std::uint64_t arrival =
      m_devices.GetStoreWrites(BigEndian::UInt32FromBytes(message + KAVRO_CTRL_HEADER_SIZE), writes);
  std::uint8_t payload[8 * (1 + KAVRO_STORE_FILES)];
  // Each value takes 8 big-endian bytes: the arrival number at 0, then file i's write count at 8 *
  // (i + 1). With 3 files, for example, the payload is 32 bytes.
  const auto put = [&payload](std::size_t at, std::uint64_t value) {
    BigEndian::UInt32ToBytes(static_cast<std::uint32_t>(value >> 32), payload + at);
    BigEndian::UInt32ToBytes(static_cast<std::uint32_t>(value), payload + at + 4);
  };
  put(0, arrival);
  for (std::size_t i = 0; i < KAVRO_STORE_FILES; ++i) put(8 * (i + 1), writes[i]);
  Reply(fd, KAVRO_MSG_STORE_WRITES, payload, sizeof(payload));
}

void CControlServer::OnAppend(const Connection& connection, const std::uint8_t* message) {
  // The record is the bytes from 3 on whatever the length field says; bytes not sent read as 0.
  _KAVRO_EVENT_INFO record;
  static_assert(KAVRO_CTRL_HEADER_SIZE + sizeof(record) <= KAVRO_CTRL_MAX_MESSAGE,
                "a record fits the read buffer");
  std::memcpy(&record, message + KAVRO_CTRL_HEADER_SIZE, sizeof(record));
  // Key arrivals and removals are the daemon's to tell: from anyone else they would have waiting
  // clients drop a key that is still there. Other events stay open to the token library.
  const bool keyEvent = record.EventType == KAVRO_EVENT_KEY_ARRIVED ||
                        record.EventType == KAVRO_EVENT_KEY_REMOVED;
  // Only a peer known to run as the daemon's effective user may append a key event.
  if (keyEvent && !(connection.peerKnown && connection.peerUid == ::geteuid())) {
    KRW_TRACE(g_DevSockTrace, kLevelError,
              "on_read APPEND of key event %u from user %d of process %d refused\n",
              record.EventType, static_cast<int>(connection.peerUid),
              static_cast<int>(connection.peerPid));
  } else {
    Announce(&record, false);
  }
  // Answered even when refused, so the client is not left waiting for a reply.
  if (IsOpen(connection.fd)) ReplyEmpty(connection.fd);
}

void CControlServer::Announce(_KAVRO_EVENT_INFO* record, bool keyEvent) {
  m_events.AppendEvent(record);
  // The record that is pushed carries the ring offset after this append.
  record->RingOffset = m_events.GetMaxOffset();
  // Plug waiters hear only key events; waiters on the all-events list hear every event.
  if (keyEvent) Push(m_events.GetPlugEventList(), *record);
  Push(m_events.GetAllEventList(), *record);
}

void CControlServer::Push(CEventStorage::FdList& list, const _KAVRO_EVENT_INFO& record) {
  // Take the members first: a client dropped while it is served leaves every list.
  std::vector<int> waiting;
  for (KRW::POSITION pos = list.GetHeadPosition(); pos != nullptr;) {
    waiting.push_back(static_cast<int>(list.GetNext(pos)));
  }
  // Emptied before any reply: each waiter is answered once and has to ask again to keep waiting.
  list.RemoveAll();
  for (int fd : waiting) {
    // An fd with no open connection is skipped rather than written to.
    if (IsOpen(fd)) Reply(fd, KAVRO_MSG_REPLY, &record, sizeof(record));
  }
}

// On failure the connection is already closed when this returns false, so the caller must not use
// it again.
bool CControlServer::Reply(int fd, std::uint8_t type, const void* payload, std::uint32_t length) {
  if (SendMsgToClient(fd, type, payload, length) == 0) return true;
  KRW_TRACE(g_DevSockTrace, kLevelError, "Server Socket %d reply failed, connection dropped\n", fd);
  CloseConnection(fd);
  return false;
}

int CControlServer::SendMsgToClient(int fd, std::uint8_t type, const void* payload,
                                    std::uint32_t length) {
  // The length field holds the payload plus the two status bytes and must fit in 16 bits.
  if (length > 0xFFFFu - 2) return -1;
  std::vector<std::uint8_t> frame(length + 5);
  frame[0] = type;
  // Frame layout: type, a big-endian u16 of the payload length + 2, the payload, then 90 00. A
  // 1-byte payload therefore makes 6 bytes: type, 00 03, the byte, 90 00.
  BigEndian::UInt16ToBytes(static_cast<std::uint16_t>(length + 2), &frame[1]);
  if (length > 0) std::memcpy(&frame[3], payload, length);
  frame[3 + length] = KAVRO_CTRL_STATUS[0];
  frame[4 + length] = KAVRO_CTRL_STATUS[1];
  // NOEVENT and arrival replies, which are sent often, are not dumped.
  if (type != KAVRO_MSG_NOEVENT && type != KAVRO_MSG_DEVICE_ARRIVAL) {
    KRW::CTrace trace(nullptr, 0, &g_DevSockTrace);
    trace.Entry(kLevelInfo, "Server Socket SendMsgToClient!!!");
    trace.WriteHex("Server Socket Send Data: ", frame.data(), static_cast<int>(frame.size()));
  }
  return on_write(fd, frame.data(), frame.size());
}

int CControlServer::on_write(int fd, const void* bytes, std::size_t length) {
  auto it = m_connections.find(fd);
  // An fd that is not an open connection gets -1, and Reply then finds nothing to close.
  if (it == m_connections.end()) return -1;
  Connection* connection = it->second;
  connection->lastActive = Clock::now();  // a waiter just answered has its full time again
  const std::uint8_t* data = static_cast<const std::uint8_t*>(bytes);
  // Sends go straight out only when nothing is pending; sending past pending bytes would put the
  // stream out of order.
  if (connection->pending.empty()) {
    // Straight out when the socket has room; only what it does not take waits.
    while (length > 0) {
      const ssize_t sent = ::send(fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent > 0) {
        data += sent;
        length -= static_cast<std::size_t>(sent);
      } else if (sent < 0 && errno == EINTR) {
        continue;
      } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        break;
      } else {
        return -1;
      }
    }
    if (length == 0) return 0;
  }
  // Above kMaxPendingOutput the result is -1, and Reply drops the connection instead of buffering
  // without bound.
  if (connection->pending.size() + length > kMaxPendingOutput) {
    KRW_TRACE(g_DevSockTrace, kLevelError,
              "Server Socket %d does not read its replies (%u bytes waiting)\n", fd,
              static_cast<unsigned int>(connection->pending.size() + length));
    return -1;
  }
  const bool wasEmpty = connection->pending.empty();
  connection->pending.insert(connection->pending.end(), data, data + length);
  // The write event is added only when the first bytes become pending; Flush removes it once they
  // have all gone.
  if (wasEmpty && event_add(connection->writeEvent, nullptr) != 0) return -1;
  return 0;
}

void CControlServer::Flush(Connection* connection) {
  std::vector<std::uint8_t>& pending = connection->pending;
  std::size_t done = 0;
  while (done < pending.size()) {
    const ssize_t sent =
        ::send(connection->fd, pending.data() + done, pending.size() - done,
               MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      done += static_cast<std::size_t>(sent);
    } else if (sent < 0 && errno == EINTR) {
      continue;
    } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;
    } else {
      // On a hard error the connection is closed and freed, so Flush returns without touching it
      // again.
      CloseConnection(connection->fd);
      return;
    }
  }
  // Only what went out is erased; the rest waits for the next writable event.
  pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(done));
  if (pending.empty()) event_del(connection->writeEvent);
}

// A parked fd is one waiting in either event list for an event to arrive.
bool CControlServer::IsParked(int fd) {
  const unsigned int value = static_cast<unsigned int>(fd);
  return m_events.GetAllEventList().Find(value) != nullptr ||
         m_events.GetPlugEventList().Find(value) != nullptr;
}

void CControlServer::CloseIdleConnections() {
  const Clock::time_point limit = Clock::now() - std::chrono::milliseconds(kIdleTimeoutMs);
  // The fds are collected first because CloseConnection erases from m_connections, which this loop
  // iterates.
  std::vector<int> idle;
  for (const auto& entry : m_connections) {
    const Connection* connection = entry.second;
    if (connection->own) continue;
    // Parked waiters are never closed for idleness, however long they wait; on_write resets their
    // time when they are answered.
    if (connection->lastActive < limit && !IsParked(entry.first)) idle.push_back(entry.first);
  }
  for (int fd : idle) {
    KRW_TRACE(g_DevSockTrace, kLevelInfo, "Server Socket %d idle: closed\n", fd);
    // Behind replies it has not taken yet the word would be read as part of one.
    const auto it = m_connections.find(fd);
    if (it != m_connections.end() && it->second->pending.empty()) TellWhyEnded(fd);
    CloseConnection(fd);
  }
}

void CControlServer::CloseConnection(int fd) {
  auto it = m_connections.find(fd);
  if (it == m_connections.end()) return;
  Connection* connection = it->second;
  // Erased from the map first, so IsOpen is false for this fd from here on.
  m_connections.erase(it);
  for (event* e : {connection->readEvent, connection->writeEvent}) {
    if (e == nullptr) continue;
    event_del(e);
    event_free(e);
  }
  ::close(fd);
  ReleaseUser(*connection);
  delete connection;
  // A close frees room, so a later refusal for lack of room is reported anew.
  m_connectionsFull = false;
  // The fd number is removed from the devices' store and both waiting lists, so a later connection
  // that reuses the number inherits nothing.
  m_devices.RemoveSocketFD(fd);
  m_events.RemoveBlockAllEvent(fd);
  m_events.RemoveBlockPlugEvent(fd);
}
