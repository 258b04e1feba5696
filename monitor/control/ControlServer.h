// The control socket /tmp/.QVT_RNB.sock and its protocol, served by a libevent loop on the
// daemon's main thread: key lists, slot existence, the keys' arrival numbers, key arrival and
// removal (from the daemon's own process only), event waits (answered at once or parked until
// the next event), appends (key events only from the daemon's own user) and the ring's write
// index. Every change of the registry and the ring happens in this loop, which never waits for a
// client: replies a client does not take yet wait in its connection, up to a bound.
#ifndef ZIZEWATCH_CONTROL_SERVER_H
#define ZIZEWATCH_CONTROL_SERVER_H

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "KavroProtocol.h"
#include "control/ControlFrame.h"
#include "control/HomePageRequest.h"
#include "registry/CDevStorage.h"
#include "registry/CEventStorage.h"
#include "registry/LocalSocket.h"

struct event;
struct event_base;

// Writes the control socket's path into path (KAVRO_PATH_SIZE bytes).
void CreateServerSocket(char path[1024]);

class CControlServer {
 public:
  // Bytes of replies a connection may have waiting for its reader; a client that lets more pile
  // up is dropped. The loop itself never waits for a client.
  static constexpr std::size_t kMaxPendingOutput = 16 * 1024;
  // Control connections one local user may hold at once (root and the daemon's own user are
  // exempt); a connection over the bound is closed as soon as it is accepted, told why
  // (KAVRO_E_KEY_SERVED_OTHERS) as every connection the daemon ends is.
  static constexpr unsigned int kMaxConnectionsPerUser = 32;
  // A connection that sends nothing and waits for nothing this long is closed. Connections parked
  // in a waiting list wait for the next event however long it takes.
  static constexpr int kIdleTimeoutMs = 30000;
  // How long accepting pauses when the process has no descriptor left for a new connection.
  static constexpr int kAcceptPauseMs = 250;
  // Descriptors that client connections leave to the keys (their sockets, USB devices and
  // sessions): half of the limit at most. A connection beyond is closed as soon as it is
  // accepted, unless it comes from the daemon's own process.
  static constexpr std::size_t kReservedDescriptors = 128;

  CControlServer(CDevStorage& devices, CEventStorage& events);
  ~CControlServer();
  CControlServer(const CControlServer&) = delete;
  CControlServer& operator=(const CControlServer&) = delete;

  // Called after every key arrival; none by default.
  void SetHomePageRequest(IHomePageRequest* request) { m_homePage = request; }

  // Creates the listening control socket (traced); 0, or -1 when any step fails, with the step
  // in *failed (when given) and errno as the step left it.
  int CreateListener(zizewatch::ListenStep* failed = nullptr);
  // A connection of the daemon's own for the messages of its hot-plug thread: one end of a socket
  // pair, whose messages the loop serves as the daemon's own (key arrivals and removals) and
  // ahead of every client connection, and which never closes for idling. Its messages thus never
  // wait behind other users' connections, nor for room in the listening socket's backlog. The
  // other end, for the caller to own, or -1.
  int OpenDaemonChannel();
  // Runs the event loop until Stop; 0, or -1 when the loop cannot be set up.
  int Run();
  // Ends Run from any thread.
  void Stop();

  // libevent callbacks: a connection to accept / a message (or the end) of a connection / room
  // to write a connection's waiting replies.
  static void on_accept(int fd, short events, void* arg);
  // The same as on_accept (every accepted connection is non-blocking; nothing installs it).
  static void on_accept_test(int fd, short events, void* arg);
  static void on_read(int fd, short events, void* arg);
  static void on_writable(int fd, short events, void* arg);

  // Frames one reply: type, payload length + 2 (big-endian), payload, 90 00, and hands it to
  // on_write. 0, or -1 when the connection was dropped.
  int SendMsgToClient(int fd, std::uint8_t type, const void* payload, std::uint32_t length);
  // Writes what the connection's socket takes now and keeps the rest until it has room. 0, or
  // -1 when the connection failed or let more than kMaxPendingOutput bytes pile up (it is then
  // dropped).
  int on_write(int fd, const void* bytes, std::size_t length);

 private:
  using Clock = std::chrono::steady_clock;
  struct Connection {
    CControlServer* server = nullptr;
    event* readEvent = nullptr;
    event* writeEvent = nullptr;
    int fd = -1;
    pid_t peerPid = 0;
    uid_t peerUid = static_cast<uid_t>(-1);
    bool peerKnown = false;
    std::vector<std::uint8_t> pending;  // replies the client has not taken yet
    Clock::time_point lastActive;
    bool own = false;  // the daemon's own channel
  };
  // Event priorities: the daemon's own channel is served first.
  static constexpr int kOwnPriority = 0;
  static constexpr int kClientPriority = 1;

  // The event base with its two priorities, made once; false when it cannot be.
  bool MakeBase();
  // Watches a connection for reading (and writing when replies wait) at the priority and records
  // it; false, with the connection closed and freed, when its events cannot be set up.
  bool Watch(Connection* connection, int priority);

  void Accept(int listenFd);
  // Accepting failed for want of descriptors: pause it (one trace line per episode).
  void PauseAccepting(int error);
  void ResumeAccepting();
  // A connection was accepted again: the episode's trace line.
  void EndShortEpisode();
  // Whether one more client connection leaves the keys their descriptors.
  bool RoomForConnection(const Connection& connection) const;
  // Whether the connection's user may hold one more; records it when so.
  bool AdmitUser(const Connection& connection);
  void ReleaseUser(const Connection& connection);
  void Read(Connection* connection);
  void Flush(Connection* connection);
  // Closes connections idle for longer than kIdleTimeoutMs, unless they are parked.
  void CloseIdleConnections();
  bool IsParked(int fd);
  void Dispatch(Connection* connection, const std::uint8_t* message, std::size_t length);
  void OnKeyArrived(int fd, const std::uint8_t* message, std::size_t length);
  void OnKeyRemoved(int fd, const std::uint8_t* message, std::size_t length);
  // Unregisters every entry of the name, with its usage-log line and event 2.
  void RemoveKey(const KRW::CString& name);
  // Usage-log line and event of a key that arrived (event 1) or was removed (event 2).
  void AnnounceKey(std::uint32_t eventType, std::uint32_t slot, const char* shellNum);
  void OnRequest(int fd, const std::uint8_t* message);
  // The arrival number of the key in the message's slot (0: none).
  void OnArrival(int fd, const std::uint8_t* message);
  // The arrival number of the key in the message's slot and its store's writes.
  void OnStoreWrites(int fd, const std::uint8_t* message);
  void OnAppend(const Connection& connection, const std::uint8_t* message);
  // Sends a reply; a client that cannot take it is dropped. False when it was dropped.
  bool Reply(int fd, std::uint8_t type, const void* payload, std::uint32_t length);
  void ReplyEmpty(int fd) { Reply(fd, KAVRO_MSG_REPLY, nullptr, 0); }
  // Appends the record, sets its offset field to the new write index and pushes it to the
  // waiting clients: key events to the plug-event list, then to the all-event list.
  void Announce(_KAVRO_EVENT_INFO* record, bool keyEvent);
  void Push(CEventStorage::FdList& list, const _KAVRO_EVENT_INFO& record);
  // The one close routine: descriptor, events, record, and every list that names it.
  void CloseConnection(int fd);
  bool IsOpen(int fd) const { return m_connections.count(fd) != 0; }

  CDevStorage& m_devices;
  CEventStorage& m_events;
  IHomePageRequest* m_homePage = nullptr;
  zizewatch::UniqueFd m_listen;
  zizewatch::UniqueFd m_stopRead;
  zizewatch::UniqueFd m_stopWrite;
  event_base* m_base = nullptr;
  event* m_acceptEvent = nullptr;
  event* m_resumeEvent = nullptr;
  event* m_idleEvent = nullptr;
  bool m_acceptPaused = false;
  Clock::time_point m_shortSince;  // start of a want of descriptors; empty when none
  int m_shortError = 0;
  mutable bool m_connectionsFull = false;  // told once that connections are at the ceiling
  std::map<int, Connection*> m_connections;
  std::map<uid_t, unsigned int> m_connectionsOfUser;  // users other than root and the daemon's
  std::set<uid_t> m_usersAtBound;                     // told once that they are at the bound
};

#endif
