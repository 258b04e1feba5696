// The control socket /tmp/.QVT_RNB.sock and its protocol, served by a libevent loop on the
// daemon's main thread: key lists, slot existence, key arrival and removal (from the daemon's
// own process only), event waits (answered at once or parked until the next event), appends and
// the ring's write index. Every change of the registry and the ring happens in this loop.
#ifndef ZIZEWATCH_CONTROL_SERVER_H
#define ZIZEWATCH_CONTROL_SERVER_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>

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
  // Longest time a reply may wait for room in a client's socket before the client is dropped.
  static constexpr int kWriteTimeoutMs = 3000;
  static constexpr int kWriteSliceMs = 100;

  CControlServer(CDevStorage& devices, CEventStorage& events);
  ~CControlServer();
  CControlServer(const CControlServer&) = delete;
  CControlServer& operator=(const CControlServer&) = delete;

  // Called after every key arrival; none by default.
  void SetHomePageRequest(IHomePageRequest* request) { m_homePage = request; }

  // Creates the listening control socket (traced); 0, or -1 when any step fails.
  int CreateListener();
  // Runs the event loop until Stop; 0, or -1 when the loop cannot be set up.
  int Run();
  // Ends Run from any thread.
  void Stop();

  // libevent callbacks: a connection to accept / a message (or the end) of a connection.
  static void on_accept(int fd, short events, void* arg);
  // The same, with the accepted connection made non-blocking (nothing installs it).
  static void on_accept_test(int fd, short events, void* arg);
  static void on_read(int fd, short events, void* arg);

  // Frames one reply: type, payload length + 2 (big-endian), payload, 90 00. 0 or -1.
  int SendMsgToClient(int fd, std::uint8_t type, const void* payload, std::uint32_t length);
  // Writes all bytes, waiting at most kWriteTimeoutMs for room. 0 or -1.
  static int on_write(int fd, const void* bytes, std::size_t length);

 private:
  struct Connection {
    CControlServer* server = nullptr;
    event* readEvent = nullptr;
    int fd = -1;
    pid_t peerPid = 0;
  };

  void Accept(int listenFd, bool nonBlocking = false);
  void Read(Connection* connection);
  void Dispatch(Connection* connection, const std::uint8_t* message, std::size_t length);
  void OnKeyArrived(int fd, const std::uint8_t* message, std::size_t length);
  void OnKeyRemoved(int fd, const std::uint8_t* message, std::size_t length);
  // Usage-log line and event of a key that arrived (event 1) or was removed (event 2).
  void AnnounceKey(std::uint32_t eventType, std::uint32_t slot, const char* shellNum);
  void OnRequest(int fd, const std::uint8_t* message);
  void OnAppend(int fd, const std::uint8_t* message);
  // Sends a reply; a client that cannot take it is dropped. False when it was dropped.
  bool Reply(int fd, std::uint8_t type, const void* payload, std::uint32_t length);
  void ReplyEmpty(int fd) { Reply(fd, KAVRO_MSG_REPLY, nullptr, 0); }
  // Appends the record, sets its offset field to the new write index and pushes it to the
  // waiting clients: key events to the plug-event list, then to the all-event list.
  void Announce(_KAVRO_EVENT_INFO* record, bool keyEvent);
  void Push(CEventStorage::FdList& list, const _KAVRO_EVENT_INFO& record);
  // The one close routine: descriptor, read event, record, and every list that names it.
  void CloseConnection(int fd);
  bool IsOpen(int fd) const { return m_connections.count(fd) != 0; }

  CDevStorage& m_devices;
  CEventStorage& m_events;
  IHomePageRequest* m_homePage = nullptr;
  zizewatch::UniqueFd m_listen;
  zizewatch::UniqueFd m_stopRead;
  zizewatch::UniqueFd m_stopWrite;
  event_base* m_base = nullptr;
  std::map<int, Connection*> m_connections;
};

#endif
