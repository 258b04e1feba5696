// One key's thread: listens on the key's socket /tmp/.QVT_RNB_<slot>.sock and serves one client
// connection at a time, one command and one reply (each at most 2048 bytes) after the other,
// through the key's command proxy. Every wait is cut into slices of at most one second and the
// close flag ends the thread at the next slice (at once when SetCloseFlag wakes it).
//
// No client holds the key while others wait, and none is cut in the middle of honest work:
// connections are accepted as they come (also while another one is served) and wait in the
// thread's own queue. While another connection waits for the key with a command ready:
// - a connection whose turn has taken kTurnMs in all is set aside at its next command that
//   begins a new step (a SELECT, READ BINARY or UPDATE BINARY, a challenge, the device record,
//   the PIN information, a security environment or a daemon command; never one that uses what
//   the key keeps from the command before): its socket stays open with that command unread, and
//   it goes back into the queue behind the others. When its turn comes again the file it had
//   selected is selected again, and the display's font mode and settings it set are made again
//   (registry/SessionResume.h), and it carries on: its client sees only the wait. Should another
//   connection have written the key's card files meanwhile, the set-aside connection's own writes
//   of them are refused (kKeyServedOthers), since what it read before may no longer be what the
//   key holds. A connection that reaches no such command within kSetAsideGraceMs past its turn is
//   closed. The key's own time on a command counts against the turn; only on a command that
//   rides on the PIN its user gave (a key-pair generation, a signature) and on the glyphs of the
//   key's text in a wait such a command began (as many cells as the text holds) it may end the
//   turn but never takes the connection past that point: it still has its grace;
// - a connection that leaves kIdleMs between a reply and its next command loses its turn: where
//   the key keeps nothing for its next command but what it finds again when it carries on (after
//   a SELECT, a card file's read or write, the device record, the PIN information, a public key
//   read, the display's font mode or settings, or a daemon command, outside a wait) it is set
//   aside silent, its socket open, and taken back, as a
//   connection set aside at the end of its turn is, once its next command is there and its turn
//   comes (closed only when it stays silent kSilentSetAsideMs). Where the key keeps for it what
//   the daemon can keep instead it is set aside so too: a verdict whose result is still to be
//   taken (the tries read after a PIN's verdict, a signing's signature) has it taken at once for
//   the connection, and answered when it carries on; a wait of the key's is ended on the key (the
//   operation without its effect, no PIN try spent) and the wait's next command refused
//   (kKeyServedOthers), so that its client begins the operation again. Anywhere else (after a
//   challenge, a security environment, a re-check's verdict) it is closed. One set aside so
//   after the tries read that begins a PIN command's steps has its further steps refused
//   (kKeyServedOthers): another's PIN may have come between. A queued one that has sent no command
//   kFirstCommandMs after it was accepted is closed too;
// - the key's waits for its button or keypad follow the table of the key's command set
//   (registry/KeyWaits.h): what begins one, which commands belong to it, what ends it. While the
//   key waits, only a command of the wait (a poll, the glyphs of the display text, the keypad's
//   steps) counts as the connection's next: a confirmation nobody polls is set aside like an idle
//   connection, its wait ended on the key (above). A command outside the wait, refused by the key
//   or answered by the daemon itself, changes nothing of it, but its connection is no longer
//   polling: the wait counts against its turn from then on. A connection closed while its wait is
//   not known to be over has the wait ended on the key (FD 09 1B 00 00, the operation without its
//   effect) before anyone else's command. A client about to lend its connection to a PIN pad says
//   so (11 11 0A, KavroProtocol.h): the PIN pad may have to start first, and the first poll is then
//   due within kPinpadStartMs of the 90 01 (of the keypad operation's, after a keypad entry), its
//   time until then counted against the turn. A wait counts against no turn only once a poll came
//   and while the key's last word on it says that it waits (a poll's 90 01): it is polled, and
//   keeps the key until the key's button or its own time-out ends it. Once a step that shows
//   nothing of it follows (the notice, glyphs, a second entry) its time counts against the turn
//   until a poll shows it again, the key's time on the step included (but on the glyphs of the
//   key's text in a wait a command on its user's PIN began, as above); once the turn and its grace
//   are over while others wait, the connection is set aside and the wait ended. A wait whose key
//   has shown for ZizeWaits::kUnpolledWaitMs by none of its polls that it still waits (the key's
//   time on the glyphs of its text not counted) is ended by the daemon, also with nobody else
//   waiting. A poll or keypad operation whose answer ends the wait without saying that the key
//   waits no more has the wait ended on the key too. Commands that never reach the key (11 11)
//   neither poll a wait nor end it;
// - one turn holds at most one confirmation while others wait that its key's user did not take
//   at the key: once such a wait has ended (cancelled, the key's own time-out, ended unpolled or
//   by the end command) the turn is over, but what takes the operation's result (the PIN's tries
//   counter after a verification, the signature after a bank signing), the daemon's commands and
//   selections after it, and, after a re-check of the PIN (a verification that follows a refusal
//   69 82), the command it sends again are served in it, within kSetAsideGraceMs; a wait that
//   begins after it while another waits counts against the turn like any command. A wait the key
//   ends with its verdict (the user at the key pressed it, or typed the PIN) leaves the turn what
//   is left of it: nobody but the key's user makes one. The steps before a PIN command (the
//   tries read, key 27's public key, the challenge) are one step with it: the verdict compares
//   two reads of the counter that no other connection's PIN may come between;
// - one call's connections are one turn: when a connection closes before its turn is over, the
//   next connection of its user (its PIN pad's too) that comes within kNextConnectionMs carries
//   on with the rest of that turn, the time between counted against it; meanwhile the key waits
//   for it while only other users' connections wait.
// A connection the thread closes, or refuses as soon as it is accepted, is told why first, as an
// error reply kKeyServedOthers that its next read finds (a key that no longer answers is told as
// such: a pulled key is no key that served others). A connection alone on its key is never
// closed nor set aside: it holds nobody back. The next connection served is one of the user
// served longest ago, so that one user's connections do not keep another user waiting: each call
// of one user waits for at most one turn of each other user's connections (for one more after
// each time the call leaves the key longer than kNextConnectionMs, as while its user types a PIN,
// or uses up its own turn).
#ifndef ZIZEWATCH_CTHREADDEVSOCKET_H
#define ZIZEWATCH_CTHREADDEVSOCKET_H

#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "KavroProtocol.h"
#include "KavroSocketUtil.h"
#include "krw.h"
#include "krwcategories.h"
#include "registry/KeyCommandProxy.h"
#include "registry/KeyWaits.h"
#include "registry/LocalSocket.h"
#include "registry/SessionResume.h"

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
  // acceptance to its first command; from a reply to the next command (a confirmation's poll
  // included). The wait for room for a reply has the ordinary bound.
  static constexpr int kFirstCommandMs = 2000;
  static constexpr int kIdleMs = 2000;
  // A connection's turn while another waits for the key, in milliseconds: its commands and
  // silences in all (see above for what does not count); past it, how long it may go on to reach
  // a command at which it is set aside.
  static constexpr int kTurnMs = 5000;
  static constexpr int kSetAsideGraceMs = 2000;
  // A confirmation's first poll when its client said that a PIN pad polls it, in milliseconds
  // from the key's 9001: the PIN pad client's 3 s of connection tries to a daemon it has just
  // started, the daemon's first poll after its dialog opens, and room for a loaded machine.
  static constexpr int kPinpadStartMs = KAVRO_PINPAD_START_MS;
  // How long a user whose connection closed before its turn was over may take to open its next,
  // the same call's, and carry on with that turn (while others wait): a client's work between
  // two connections of one call, not a pause between its calls.
  static constexpr int kNextConnectionMs = 200;
  // How long a connection set aside silent may stay silent in the queue before it is closed.
  static constexpr int kSilentSetAsideMs = 30000;
  // The error reply's code of a connection closed, or a write refused, because the key served
  // other connections meanwhile (KavroProtocol.h).
  static constexpr std::uint32_t kKeyServedOthers = KAVRO_E_KEY_SERVED_OTHERS;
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
  // 0 with a command read, -1 when the connection ended or is to be closed, kSetAside when its
  // turn is over and its next command (left unread) begins a new step, kSetAsideSilent when it
  // has been silent for kIdleMs while others wait, at a point where it may be.
  static constexpr int kSetAside = 1;
  static constexpr int kSetAsideSilent = 2;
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
  // The writes of the key's object store passed to the key so far, per file (KavroProtocol.h,
  // KAVRO_MSG_STORE_WRITES); read by any thread.
  void GetStoreWrites(std::uint64_t (&writes)[KAVRO_STORE_FILES]) const noexcept;
  const char* GetSocketPath() const noexcept { return m_socketPath; }

 protected:
  std::uint32_t OnRun() override;

 private:
  using Clock = std::chrono::steady_clock;
  // What a set-aside connection takes back with it: what it left on the key's session (its
  // selected file, the display's font mode and settings), and whether what it read may be older
  // than the key's card files.
  struct Resume {
    CSessionResume session;
    std::uint64_t fileWrites = 0;  // the thread's count of card-file writes when it was set aside
    bool stale = false;
    // Set aside silent between the steps of a PIN command (after its tries read): its further
    // steps are refused, a fresh tries read begins anew.
    bool pinStepsCut = false;
    // The store's writes this connection made, counted as the key's are (KAVRO_KEY_OP_STORE_WRITES).
    std::uint64_t storeWrites[KAVRO_STORE_FILES] = {};
    // Set aside silent, or past its turn, while the key waited for it: the wait was ended on the
    // key (the operation without its effect), and the wait's own next command is refused, so that
    // its client begins the operation again.
    const ZizeWaits::Row* waitCut = nullptr;
    // Set aside before it took a verdict's result (the tries read after a PIN command's verdict,
    // a signing's signature, ...): the daemon took it on the key for it at once, and answers its
    // command with that reply, so that no other connection's command comes between.
    std::vector<std::uint8_t> keptCommand;
    std::vector<std::uint8_t> keptReply;
  };
  // A connection accepted and not served yet, or set aside.
  struct Waiting {
    zizewatch::UniqueFd fd;
    KeyPeer peer;
    Clock::time_point firstCommandDue;
    bool commandSeen = false;  // its first command has arrived
    bool setAside = false;     // it was served and waits for its turn to carry on
    bool silent = false;       // set aside silent: taken back once its next command is there
    Resume resume;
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
  // What a user whose connection closed before the end of its turn carries on with, while others
  // wait: the rest of that turn, for its next connection within kNextConnectionMs.
  struct Carry {
    bool active = false;
    uid_t user = 0;
    Clock::duration turnLeft{};
    bool confirmationSpent = false;
    Clock::time_point closed;
    Clock::time_point until;
  };
  // Takes a socket as the key's client connection, its first command due at firstCommandDue;
  // with a carry, the rest of the turn of its process's connection before.
  void AdoptClient(Waiting waiting, const Carry* carry = nullptr);
  // The connection of the user whose turn goes on: taken when it is there; while it may still
  // come, *waitMs the time left for it.
  bool TakeCarriedOn(int* waitMs);
  // Whether a queued connection has sent its next command (noted).
  static bool HasCommand(Waiting& waiting);
  // Whether a queued connection waits for the key with a command ready (it has sent one);
  // notes since when.
  bool Contended(Clock::time_point now);
  // Charges the turn's time up to now, while contended, to the budget of the phase it is in.
  void Charge(Clock::time_point now);
  // Whether the wait the key is in counts against no turn: the first of the turn, the key's last
  // word on it that it waits, and nothing outside it sent meanwhile.
  // Its first poll is still to come: until a poll shows the wait, its time is the turn's (a PIN
  // pad that starts, or a client that announced one and stays silent, spends its own turn).
  bool ConfirmationIsFree() const { return WaitShownUncharged() && !m_firstPollPending; }
  bool WaitShownUncharged() const {
    return m_wait.Waiting() && !m_chargedConfirmation && m_waitShown;
  }
  // Whether the turn is over: its time is used up, and the key waits for no poll of a
  // confirmation that counts against no turn.
  bool TurnOver() const {
    return !ConfirmationIsFree() && m_turnLeft <= Clock::duration::zero();
  }
  // Follows the key's wait after its answer (and reply) to a command at `done`; false when the
  // command's time to come is left as it was (a command outside the wait: the wait's poll is
  // still due).
  bool FollowWait(const std::uint8_t* command, std::uint32_t length,
                  const ZizeWaits::Answer& answer, const std::uint8_t* reply,
                  std::uint32_t replyLength, Clock::time_point done);
  // Whether the key's time on a command is the operation's own work in the wait, not the
  // connection's: the glyphs of the key's text the key takes, in a wait whose command rode on the
  // PIN of its user, within the text's cells. Counts them off.
  bool OperationsOwnStep(const std::uint8_t* command, std::uint32_t length,
                         const ZizeWaits::Answer& answer);
  // Whether the key keeps nothing for the client connection's next command but its selected
  // file: no wait, no verdict's result or re-check's command to come, no PIN command's steps,
  // and a last command of those that leave nothing behind.
  bool AtRest() const;
  // The command that takes the result of a verdict the connection has not taken yet: the
  // result of the wait that ended in this turn (not a re-check's), or the tries read after a
  // user PIN command the key gave its verdict on at once (a key without a button); false when
  // none is to come.
  bool ResultToTake(std::vector<std::uint8_t>* command) const;
  // Whether a connection silent here may be set aside rather than closed: the key keeps nothing
  // for it (AtRest), or what it keeps the daemon keeps for it: a wait (ended on the key, its
  // client beginning again) or a verdict's result (taken for it).
  bool MayStepAside() const;
  // What SetAside keeps for the connection of the key's state: the wait ended on the key, or the
  // verdict's result taken.
  void KeepKeyState(Resume* resume);
  // What the steps after a command are: the wait's result and what goes with it, a PIN
  // command's preparation.
  void FollowSteps(const std::uint8_t* command, std::uint32_t length, const std::uint8_t* reply,
                   std::uint32_t replyLength);
  // At a command that arrived past the turn's end: kSetAside, 0 to serve it, -1 to close.
  int TurnEndAt();
  // Puts the client connection back into the queue with its command unread, or (silent) before
  // its next command has come.
  void SetAside(bool silent = false);
  // Makes again on the key what a connection taken back from the queue had left on its session
  // (its selected file, the display's font mode and settings); false (and the connection told and
  // closed) when the key refuses.
  bool RestoreSession();
  // Sends a command the daemon makes for the client connection (as its peer) to the key: the
  // reply's length, 0 when the proxy failed.
  std::uint32_t TransmitForClient(const std::vector<std::uint8_t>& command,
                                  std::uint8_t (&reply)[kMaxMessage]);
  // Closes the client connection; a key left waiting for its button has the wait ended. When the
  // thread ends it, the client is told why first (kKeyServedOthers, or the key's lost connection).
  void EndClient(bool byThread = false, std::uint32_t why = kKeyServedOthers);
  // Ends the key's wait with the end command, sent as the daemon's own; `why` for the trace.
  void EndKeyWait(const char* why);
  // Sends the end command of a wait (of that row) as the daemon's own.
  void SendEndCommand(const ZizeWaits::Row* wait, const char* why);
  // When the wait the key is in is one nobody polls (the epoch: no wait).
  Clock::time_point UnpolledDeadline() const;
  // What the key's answer at `at` showed of its wait: that it waits (its 90 01) or nothing; and
  // whether the wait's first poll is still to come.
  void WaitShown(bool shown, Clock::time_point at, bool firstPollToCome);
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
  bool m_endedByThread = false;  // the client connection is ended by the thread, not its client
  Clock::time_point m_commandDue;  // the client connection's next command is due by then
  // The key's wait for its button or keypad, asked for on this connection.
  ZizeWaits::CKeyWait m_wait;
  // The wait that ended in this turn, while its result and what goes with it may still come; and
  // whether it was a re-check of the PIN, whose refused command is sent again after it.
  const ZizeWaits::Row* m_ended = nullptr;
  bool m_endedRecheck = false;
  // A command of this connection was refused for want of the PIN (69 82), and the verification
  // the key waits with is the re-check that follows such a refusal.
  bool m_refusedForPin = false;
  bool m_recheck = false;
  // The last command began or went on with a PIN command's preparation.
  bool m_preparing = false;
  // The last command leaves nothing on the key for the next (AtRest), and the result of the wait
  // that ended in this turn has been taken.
  bool m_lastLeavesNothing = false;
  bool m_endedResultTaken = false;
  // The key gave its verdict on a user PIN command at once (no wait): the tries read that takes
  // it is still to come.
  bool m_verdictToRead = false;
  // The turn a closed connection's process carries on with.
  Carry m_carry;
  // The turn's confirmation: one ended in it; the one the key waits with counts against the turn;
  // when it began, whether its first poll is still to come and when that poll is due when a PIN
  // pad was announced (the epoch: not announced).
  bool m_confirmationSpent = false;
  bool m_chargedConfirmation = false;
  // The wait was begun by a command that rode on the PIN of its user, and the cells of the key's
  // text whose glyphs it has yet to take, its time on them the operation's.
  bool m_waitOnPin = false;
  std::uint32_t m_textCellsLeft = 0;
  // The key's last word on the wait says that it waits (its 90 01 to the operation or to a
  // poll), and when it said so.
  bool m_waitShown = false;
  Clock::time_point m_waitShownAt;
  Clock::time_point m_confirmationBegan;
  bool m_firstPollPending = false;
  Clock::time_point m_firstPollDue;
  // The turn's budget (kTurnMs), what is charged to it up to when, and since when another waits
  // with a command (the epoch: none waits).
  Clock::duration m_turnLeft{};
  Clock::time_point m_charged;
  Clock::time_point m_contendedSince;
  // The client connection's resume record (what it left on the key's session, whether its reads
  // are older than a write of another's) and whether that session is to be made again first.
  Resume m_resume;
  bool m_restoreSession = false;
  // Card-file writes (UPDATE BINARY, the cache dropped) of every connection, counted.
  std::uint64_t m_fileWrites = 0;
  // Counts a card-file write of the client connection, or the cache dropped, into the store's
  // counts (KavroProtocol.h), which other threads read, and into the connection's own.
  void CountStoreWrite(const std::uint8_t* command, std::uint32_t length) noexcept;
  // The reply to 11 11 0B (KAVRO_KEY_OP_STORE_WRITES) into reply; its length.
  std::uint32_t StoreWritesReply(std::uint8_t* reply) const noexcept;
  std::atomic<std::uint64_t> m_storeWrites[KAVRO_STORE_FILES] = {};
  std::deque<Waiting> m_waiting;
  std::map<uid_t, std::uint64_t> m_lastServed;  // per user: the turn of its last connection
  std::uint64_t m_turn = 0;
  Clock::time_point m_acceptPausedUntil;
  bool m_queueFull = false;  // told once that the queue is at its bound
  char m_socketPath[KAVRO_PATH_SIZE];
};

#endif
