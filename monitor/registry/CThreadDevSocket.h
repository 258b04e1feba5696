// One key's thread: listens on the key's socket /tmp/.QVT_RNB_<slot>.sock and serves one client
// connection at a time, one command and one reply (each at most 2048 bytes) after the other,
// through the key's command proxy. Every wait is cut into slices of at most one second and the
// close flag ends the thread at the next slice (at once when SetCloseFlag wakes it).
//
// No client holds the key while others wait: connections are accepted as they come (also while
// another one is served) and wait in the thread's own queue. While another connection waits for
// the key with a command ready, the connection served is closed when it leaves kIdleMs between a
// reply and its next command (a queued one that has sent no command kFirstCommandMs after it was
// accepted is closed too), or once its turn has taken kTurnMs in all. After a reply that leaves
// the key waiting for its button or keypad (9001), and after the reply that ends such a wait,
// the next command may take kConfirmationIdleMs (the PIN pad's first poll, its daemon may have to
// start; the caller's next command once the PIN pad has answered), and that time counts against
// kConfirmationMs of the turn instead of kTurnMs. The key's time on a command that rides on a
// verified PIN, which only users that gave the PIN may send (a key-pair generation, a
// signature), is its user's operation and counts against neither. A connection alone on its key
// is not closed: it holds nobody back. A connection closed while the key waits for its button
// has the wait ended (FD 09 1B 00 00), so that the next one finds the key free. The next
// connection served is one of the user served longest ago, so that one user's connections do not
// keep another user waiting: each of its calls waits for at most one turn of another's.
#ifndef ZIZEWATCH_CTHREADDEVSOCKET_H
#define ZIZEWATCH_CTHREADDEVSOCKET_H

#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>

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
  // Longest silence of a connection while another waits for the key, in milliseconds: from its
  // acceptance to its first command; from a reply to the next command; the same after a reply of
  // a confirmation on the key (see above). The wait for room for a reply has the ordinary bound.
  static constexpr int kFirstCommandMs = 2000;
  static constexpr int kIdleMs = 2000;
  static constexpr int kConfirmationIdleMs = 30000;
  // Longest turn of a connection while another waits for the key, in milliseconds: its commands
  // and silences in all; of that, around confirmations on the key (see above).
  static constexpr int kTurnMs = 5000;
  static constexpr int kConfirmationMs = 60000;
  // Connections waiting in the thread's queue: in all, and of one user other than root and the
  // daemon's own. One over a bound is closed as soon as it is accepted.
  static constexpr std::size_t kMaxWaiting = 64;
  static constexpr std::size_t kMaxWaitingPerUser = 16;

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
  // The arrival number of the key (KavroProtocol.h), answered on its socket to 11 11 09; set
  // before the thread starts.
  void SetArrival(std::uint64_t arrival) noexcept { m_arrival = arrival; }
  const char* GetSocketPath() const noexcept { return m_socketPath; }

 protected:
  std::uint32_t OnRun() override;

 private:
  using Clock = std::chrono::steady_clock;
  // A connection accepted and not served yet.
  struct Waiting {
    zizewatch::UniqueFd fd;
    KeyPeer peer;
    Clock::time_point firstCommandDue;
    bool commandSeen = false;  // its first command has arrived
  };

  void ServeConnection();
  // Accepts the connections waiting in the listening socket into the queue, at most kMaxWaiting
  // at a time; false when accepting failed for another reason than an empty backlog.
  bool AcceptWaiting();
  // Closes queued connections whose peer left, and those past their first command's time
  // without one unless it would be the only connection left for the key.
  void CullWaiting(Clock::time_point now);
  // Takes the next connection of the queue as the key's client connection; false when none.
  bool TakeNextClient();
  // Takes a socket as the key's client connection, its first command due at firstCommandDue.
  void AdoptClient(Waiting waiting);
  // Whether a queued connection waits for the key with a command ready (it has sent one);
  // notes since when.
  bool Contended(Clock::time_point now);
  // Charges the turn's time up to now, while contended, to the budget of the phase it is in.
  void Charge(Clock::time_point now);
  // What is left of the turn's budget for the phase it is in.
  Clock::duration TurnLeft() const {
    return m_confirmationPhase ? m_confirmationLeft : m_turnLeft;
  }
  // Closes the client connection; a key left waiting for its button has the wait ended.
  void EndClient();
  // Waits up to timeoutMs (at most one slice) for fd to be ready (or the wake-up), accepting
  // the connections that arrive meanwhile: 1 ready, 0 not yet, -1 failed.
  int WaitSlice(int fd, short events, int timeoutMs);
  // Whether accepting is paused for want of descriptors (resumed once the pause is over).
  bool AcceptingPaused(Clock::time_point now);

  std::uint32_t m_u32SlotID;
  std::uint64_t m_arrival = 0;
  zizewatch::UniqueFd m_i32ListenSocketID;
  zizewatch::UniqueFd m_i32CommSocketID;
  std::unique_ptr<IKeyCommandProxy> m_tokenStorage;
  std::atomic<bool> m_bClose;
  int m_shortError = 0;  // why accepting fails for want of descriptors; 0 when it does not
  zizewatch::UniqueFd m_wake;  // eventfd: readable once the close flag is set
  KeyPeer m_peer;
  bool m_firstCommand = false;  // nothing read yet on the client socket
  Clock::time_point m_commandDue;  // the client connection's next command is due by then
  std::chrono::milliseconds m_gap{kIdleMs};  // time for the next command, once the wait begins
  bool m_confirming = false;       // the last reply left the key waiting for its button
  // The turn's budgets (kTurnMs, kConfirmationMs), what is charged to them up to when, since
  // when another waits with a command (the epoch: none waits), and whether the time since the
  // last reply belongs to a confirmation.
  Clock::duration m_turnLeft{};
  Clock::duration m_confirmationLeft{};
  Clock::time_point m_charged;
  Clock::time_point m_contendedSince;
  bool m_confirmationPhase = false;
  std::deque<Waiting> m_waiting;
  std::map<uid_t, std::uint64_t> m_lastServed;  // per user: the turn of its last connection
  std::uint64_t m_turn = 0;
  Clock::time_point m_acceptPausedUntil;
  bool m_queueFull = false;  // told once that the queue is at its bound
  char m_socketPath[KAVRO_PATH_SIZE];
};

#endif
