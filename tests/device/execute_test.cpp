// Command execution over a key connection: reply classification, transport failures, the reply
// buffer and its accessors, the message size limit and what the trace shows.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "FakeDaemon.h"
#include "TestSupport.h"
#include "devcmd/KavroSocketIns.h"
#include "krwerror.h"
#include "test_time.h"
#include "thread_wait.h"

namespace {

using rnbtest::Answer;
using rnbtest::Bytes;
using rnbtest::Concat;
using rnbtest::FakeDaemon;
using rnbtest::Hex;
using rnbtest::ClearTokenTrace;
using rnbtest::ThrownCode;
using rnbtest::TokenTrace;

TEST(Execute, RepliesAreClassifiedByTheirLastBytes) {
  struct Case {
    const char* reply;
    int result;
    unsigned int length;
    unsigned int error;
  };
  const Case cases[] = {
      {"6A 82", 0x6A82, 0, 0xE0E06A82},
      {"80 10 00 2E FF FF", -1, 6, 0x8010002E},
      {"E0 11 00 02 FF FF", -1, 6, 0xE0110002},
      {"01 02 03 04 90 00", 0x9000, 4, 0xE0E09000},
      {"11 22 33 44 55 FF FF", 0xFFFF, 5, 0xE0E0FFFF},  // 7 bytes: not the error reply
      {"11 22 33 44 55 66 90 01", 0x9001, 6, 0xE0E09001},
      // The daemon's word that it ended the connection, read with the reply before it.
      {"01 02 90 00 E0 11 00 63 FF FF", 0x9000, 2, 0xE0E09000},
      {"90", -1, 0, 0x8010002E},  // no status word
  };
  std::deque<Bytes> replies;
  for (const Case& c : cases) replies.push_back(Hex(c.reply));
  FakeDaemon daemon;
  daemon.Serve(1, [&](const Bytes&) {
    Bytes r = replies.front();
    replies.pop_front();
    return Answer::Reply(r);
  });
  CKavroSocketIns ins;
  ins.Init(1);
  ins.ConnectSocket();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    const unsigned char cmd[] = {0x00, 0x84, 0x00, 0x00, 0x08};
    EXPECT_EQ(ins.Execute(cmd, sizeof(cmd)), c.result);
    EXPECT_EQ(ins.GetLength(), c.length);
    EXPECT_EQ(ins.GetErrNo(), c.error);
    const Bytes reply = Hex(c.reply);
    EXPECT_EQ(Bytes(ins.GetData(), ins.GetData() + ins.GetLength()),
              Bytes(reply.begin(), reply.begin() + c.length));
  }
  ins.CloseSocket();
}

// Whichever way the socket fails (the peer gone while the reply is awaited: -1 from the socket
// layer; a command sent after the peer went: -2; no reply within the bound), Execute answers -1
// with the lost connection.
TEST(Execute, ATransportFailureLeavesTheLostConnectionCode) {
  struct Row {
    const char* what;
    std::function<Answer(const Bytes&)> daemon;
    std::uint32_t replyTimeoutMs;
    int sends;  // commands sent; the last one is looked at
  };
  const Row rows[] = {
      {"the peer closes instead of answering", [](const Bytes&) { return Answer::Hangup(); },
       CKavroSocketIns::kReplyTimeoutMs, 1},
      {"a command sent after the peer closed", [](const Bytes&) { return Answer::Hangup(); },
       CKavroSocketIns::kReplyTimeoutMs, 2},
      {"no answer within the bound", [](const Bytes&) { return Answer::None(); }, 300, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    FakeDaemon daemon;
    daemon.Serve(2, row.daemon);
    CKavroSocketIns ins;
    ins.Init(2);
    EXPECT_EQ(ins.GetErrNo(), 0u);
    ins.ConnectSocket();
    ins.SetReplyTimeout(row.replyTimeoutMs);
    const unsigned char cmd[] = {0xF0, 0xF6, 0x00, 0x00, 0x00};
    // An earlier command's failure tells that the peer is gone before the next one is sent.
    for (int i = 1; i < row.sends; ++i) EXPECT_EQ(ins.Execute(cmd, sizeof(cmd)), -1);
    EXPECT_EQ(ins.Execute(cmd, sizeof(cmd)), -1);
    EXPECT_EQ(ins.GetErrNo(), 0x8010002Eu);
    EXPECT_EQ(ins.GetLength(), 0u);
    ins.CloseSocket();
  }
}

// A daemon of one connection on a slot's socket: it answers the first command with `reply`, writes
// `later` (when given) a moment after, as the daemon tells a connection it ends between two
// commands, then closes.
class OneConnection {
 public:
  OneConnection(unsigned int slot, Bytes reply, Bytes later) {
    const std::string path = FakeDaemon::SocketPath(slot);
    m_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    ::unlink(path.c_str());
    if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(m_listener, 1) != 0)
      return;
    m_thread = std::thread([this, reply, later] {
      pollfd waiting{m_listener, POLLIN, 0};
      if (::poll(&waiting, 1, rnbtest::ScaledMs(10000)) != 1) return;
      const int served = ::accept(m_listener, nullptr, nullptr);
      pollfd p{served, POLLIN, 0};
      unsigned char command[2048];
      if (::poll(&p, 1, rnbtest::ScaledMs(10000)) == 1 &&
          ::read(served, command, sizeof(command)) > 0) {
        if (!reply.empty() && ::write(served, reply.data(), reply.size()) < 0) {
        }
        if (!later.empty()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          if (::write(served, later.data(), later.size()) < 0) {
          }
        }
      }
      ::close(served);
    });
  }
  ~OneConnection() {
    if (m_thread.joinable()) m_thread.join();
    ::close(m_listener);
  }
  // Waits until the connection is closed.
  void Closed() {
    if (m_thread.joinable()) m_thread.join();
  }

 private:
  int m_listener = -1;
  std::thread m_thread;
};

// A connection the daemon ended itself (the key held idle while others waited, on a key socket or
// the control socket) says so before it closes: a call on it fails with that code, the key still
// being there, whether the reply to its command is that word or the next command finds the
// connection closed with the word unread (a lent connection leaves it for the other holder). The
// daemon's word for a key that went away stays the lost key. (The word as the answer to a
// connection's first command: AConnectionTurnedAwayBeforeItsTurnIsMadeAgain; a read, which goes
// again over a new connection: AReadWhoseConnectionTheDaemonEndedIsMadeAgainAndNothingElse.)
TEST(Execute, AConnectionTheDaemonEndedIsNoLostKey) {
  const Bytes servedOthers = Hex("E0 11 00 63 FF FF");
  const Bytes keyGone = Hex("80 10 00 2E FF FF");
  const Bytes keyCommand = {0x00, 0x84, 0x00, 0x00, 0x08};
  const Bytes controlMessage = {0x07, 0x00, 0x02, 0xFF, 0xFF};
  const struct Row {
    const char* what;
    unsigned int slot;
    Bytes reply;  // to the first command
    Bytes later;  // written after it, before the daemon closes
    unsigned int error;  // of the last command
  } rows[] = {
      {"key socket: said before the next command", 2, Hex("90 00"), servedOthers,
       KAVRO_E_KEY_SERVED_OTHERS},
      {"key socket: said right after the reply, both read together", 2,
       Concat(Hex("90 00"), servedOthers), {}, KAVRO_E_KEY_SERVED_OTHERS},
      {"control socket: said right after the reply, both read together", 0,
       Concat(rnbtest::ControlReply(0x07, Hex("00 00 00 01")), servedOthers), {},
       KAVRO_E_KEY_SERVED_OTHERS},
      {"control socket: said before the next message", 0,
       rnbtest::ControlReply(0x07, Hex("00 00 00 01")), servedOthers, KAVRO_E_KEY_SERVED_OTHERS},
      {"key socket: the key went away", 2, keyGone, {}, 0x8010002Eu},
      {"control socket: closed unsaid", 0, {}, {}, 0x8010002Eu},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    OneConnection daemon(row.slot, row.reply, row.later);
    CKavroSocketIns ins;
    ins.Init(row.slot);
    ins.ConnectSocket();
    const Bytes& command = row.slot == 0 ? controlMessage : keyCommand;
    int result = ins.Execute(command.data(), static_cast<unsigned int>(command.size()));
    // A reply, with the word written after it or together with it.
    if (!row.later.empty() || row.reply.size() > 6) {
      EXPECT_NE(result, -1) << "the first command's reply";
      daemon.Closed();
      result = ins.Execute(command.data(), static_cast<unsigned int>(command.size()));
    }
    EXPECT_EQ(result, -1);
    EXPECT_EQ(ins.GetErrNo(), row.error);
    ins.CloseSocket();
  }
  {
    SCOPED_TRACE("a lent key connection: said between two commands");
    int fd[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0);
    ASSERT_EQ(write(fd[1], servedOthers.data(), servedOthers.size()), 6);
    close(fd[1]);
    CKavroSocketIns lent(static_cast<unsigned int>(fd[0]));
    EXPECT_EQ(lent.Execute(keyCommand.data(), static_cast<unsigned int>(keyCommand.size())), -1);
    EXPECT_EQ(lent.GetErrNo(), KAVRO_E_KEY_SERVED_OTHERS);
    unsigned char left[8];
    EXPECT_EQ(recv(fd[0], left, sizeof(left), MSG_DONTWAIT), 6) << "for the other holder";
    close(fd[0]);
  }
}

// A command whose connection the daemon ended in the middle of a call (its client silent past
// the daemon's bound while others waited) goes again over a new connection to the same key
// socket when it only reads and the key keeps nothing else for it: the card file it reads is
// selected again first, and the call goes on over the new connection. It goes again a bounded
// number of times. Anything that changes the key, or uses what the key keeps (a challenge, a
// wait, a PIN command's steps after their tries read, the display's font mode and settings), is
// never made again: the daemon's word is its answer; so is a read within a PIN command's steps
// for the next of those steps, refused without reaching the key. A key socket made anew
// meanwhile (another key in the slot) is the lost connection.
TEST(Execute, AReadWhoseConnectionTheDaemonEndedIsMadeAgainAndNothingElse) {
  const Bytes servedOthers = Hex("E0 11 00 63 FF FF");
  const char* select = "00 A4 00 00 02 A3 11";
  const char* deviceRecord = "F0 F6 00 00 00";
  const char* tries = "10 F6 00 10 04";
  const unsigned int endedWord = KAVRO_E_KEY_SERVED_OTHERS;
  const struct Row {
    const char* what;
    std::vector<const char*> before;  // answered, on the call's connection
    const char* command;              // the connection ended when it comes
    int ends;                         // times it is ended (-1: every time)
    int result;
    unsigned int error;
    std::vector<const char*> seen;    // by the daemon, over every connection (and, ended every
                                      // time, the command as often as it is sent)
    const char* then = nullptr;       // the call's next command, answered 90 00 unless refused
    unsigned int thenError = 0xE0E09000;
    bool socketMadeAnew = false;      // the daemon's socket made again as it ends the connection
  } rows[] = {
      {"the device record: made again", {select}, deviceRecord, 1, 0x9000, 0xE0E09000,
       {select, deviceRecord, deviceRecord, deviceRecord}, deviceRecord},
      {"a card file's read: its file selected again first", {select}, "00 B0 00 00 10", 1, 0x9000,
       0xE0E09000, {select, "00 B0 00 00 10", select, "00 B0 00 00 10"}},
      {"the tries read: made again, and begins a PIN command's steps anew", {select}, tries, 1,
       0x9000, 0xE0E09000, {select, tries, tries, "00 84 00 00 08"}, "00 84 00 00 08"},
      {"another key pair's public key", {select}, "E0 B4 01 02 02 20 00", 1, 0x9000, 0xE0E09000,
       {select, "E0 B4 01 02 02 20 00", "E0 B4 01 02 02 20 00"}},
      {"the daemon's PIN cache", {select}, "11 11 07", 1, 0x9000, 0xE0E09000,
       {select, "11 11 07", "11 11 07"}},
      {"ended every time: the daemon's word after the bounded tries", {select}, deviceRecord, -1,
       -1, endedWord, {select}},
      {"a card file's write: never", {select}, "00 D6 00 00 02 11 22", 1, -1, endedWord,
       {select, "00 D6 00 00 02 11 22"}},
      {"a challenge: never", {select}, "00 84 00 00 08", 1, -1, endedWord,
       {select, "00 84 00 00 08"}},
      {"a keypad PIN command: never", {select}, "84 20 00 00 00", 1, -1, endedWord,
       {select, "84 20 00 00 00"}},
      {"a read after a challenge, which the key keeps: never", {select, "00 84 00 00 08"},
       deviceRecord, 1, -1, endedWord, {select, "00 84 00 00 08", deviceRecord}},
      {"a read in a wait (after a 90 01): never", {"EB 1E 01 E8 00"}, deviceRecord, 1, -1,
       endedWord, {"EB 1E 01 E8 00", deviceRecord}},
      {"key 27's public key after the tries read: never", {tries}, "E0 B4 01 1B 02 20 00", 1, -1,
       endedWord, {tries, "E0 B4 01 1B 02 20 00"}},
      {"a read after the display's font mode was set: never", {"FC E1 04 01 00"}, deviceRecord, 1,
       -1, endedWord, {"FC E1 04 01 00", deviceRecord}},
      {"a selection within a PIN command's steps: made again, their next step refused",
       {tries, "E0 B4 01 1B 02 20 00"}, select, 1, 0x9000, 0xE0E09000,
       {tries, "E0 B4 01 1B 02 20 00", select, select}, "00 84 00 00 08", endedWord},
      {"another key's socket in the slot meanwhile: the lost connection", {select}, deviceRecord,
       1, -1, 0x8010002Eu, {select, deviceRecord}, nullptr, 0xE0E09000, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    FakeDaemon daemon;
    std::atomic<int> ended{0};
    const Bytes command = Hex(row.command);
    FakeDaemon::Handler handler;
    handler = [&](const Bytes& c) {
      if (c == command && (row.ends < 0 || ended < row.ends)) {
        ++ended;
        if (row.socketMadeAnew) daemon.Serve(2, handler);
        return Answer{{servedOthers}, true};
      }
      return Answer::Reply(c == Hex("EB 1E 01 E8 00") ? Hex("90 01") : Hex("01 02 90 00"));
    };
    daemon.Serve(2, handler);
    CKavroSocketIns ins;
    ins.Init(2);
    // The command made again is the first of its connection, which the word there would have
    // turned away before its turn: not asked again here (AConnectionTurnedAwayBeforeItsTurnIs-
    // MadeAgain), so that each end shows once.
    ins.SetTurnedAwayBound(0);
    ins.ConnectSocket();
    for (const char* before : row.before) {
      const Bytes b = Hex(before);
      const int answered = ins.Execute(b.data(), static_cast<unsigned int>(b.size()));
      EXPECT_TRUE(answered == 0x9000 || answered == 0x9001) << before;
    }
    EXPECT_EQ(ins.Execute(command.data(), static_cast<unsigned int>(command.size())), row.result);
    EXPECT_EQ(ins.GetErrNo(), row.error);
    if (row.result == 0x9000) {
      EXPECT_EQ(Bytes(ins.GetData(), ins.GetData() + ins.GetLength()), Hex("01 02"));
    }
    if (row.then != nullptr) {
      const Bytes then = Hex(row.then);
      ins.Execute(then.data(), static_cast<unsigned int>(then.size()));
      EXPECT_EQ(ins.GetErrNo(), row.thenError) << row.then;
    }
    std::vector<std::string> seen;
    for (const char* c : row.seen) seen.push_back(c);
    if (row.ends < 0) seen.insert(seen.end(), 1 + CKavroSocketIns::kEndedReadTries, row.command);
    EXPECT_EQ(daemon.TakeCommands(2), seen);
    ins.CloseSocket();
  }
}

// The daemon turns a connection away before its turn (one over its bound of one user's waiting
// connections, or one that sent nothing in time) with the word it ends any connection with; the
// first command of such a connection never reached the key, and goes again over a new connection,
// within a bound: a burst of one user's programs is served, never told of a lost key or of a
// failure that a wait would have spared. Whatever answers the first command otherwise, and the
// word as the answer to a later command or to a card-file write (which the daemon also refuses
// with it when the key's files changed since the connection's reads), is the command's answer.
TEST(Execute, AConnectionTurnedAwayBeforeItsTurnIsMadeAgain) {
  const Bytes servedOthers = Hex("E0 11 00 63 FF FF");
  const Bytes keyCommand = Hex("F0 F6 00 00 00");
  const Bytes write = Hex("00 D6 00 00 02 11 22");
  const Bytes controlMessage = Hex("07 00 02 FF FF");
  const Bytes controlAnswer = rnbtest::ControlReply(0x07, Hex("00 00 00 01"));
  const struct Row {
    const char* what;
    unsigned int slot;
    Bytes command;
    int turnedAway;       // connections turned away before one is served (-1: every one)
    Bytes served;         // the reply of the one served
    std::uint32_t boundMs;
    int result;
    unsigned int error;
    std::size_t sent;     // times the command reached the daemon
  } rows[] = {
      {"key socket: twice turned away, then served", 2, keyCommand, 2, Hex("01 02 90 00"),
       CKavroSocketIns::kTurnedAwayBoundMs, 0x9000, 0xE0E09000, 3},
      {"control socket: twice turned away, then served", 0, controlMessage, 2, controlAnswer,
       CKavroSocketIns::kTurnedAwayBoundMs, 0x9000, 0xE0E09000, 3},
      {"key socket: turned away on every try: the word once the bound is spent", 2, keyCommand, -1,
       {}, 400, -1, KAVRO_E_KEY_SERVED_OTHERS, 0},
      {"control socket: turned away on every try", 0, controlMessage, -1, {}, 400, -1,
       KAVRO_E_KEY_SERVED_OTHERS, 0},
      {"a card-file write: not sent again", 2, write, 1, Hex("90 00"),
       CKavroSocketIns::kTurnedAwayBoundMs, -1, KAVRO_E_KEY_SERVED_OTHERS, 1},
      {"no bound: the word at once", 2, keyCommand, 1, Hex("90 00"), 0, -1,
       KAVRO_E_KEY_SERVED_OTHERS, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::atomic<int> connections{0};
    FakeDaemon daemon;
    daemon.Serve(row.slot, [&](const Bytes&) {
      const int n = ++connections;
      if (row.turnedAway < 0 || n <= row.turnedAway) return Answer{{servedOthers}, true};
      return Answer::Reply(row.served);
    });
    CKavroSocketIns ins;
    ins.Init(row.slot);
    ins.SetTurnedAwayBound(row.boundMs);
    ins.ConnectSocket();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ins.Execute(row.command.data(), static_cast<unsigned int>(row.command.size())),
              row.result);
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
    EXPECT_EQ(ins.GetErrNo(), row.error);
    const std::vector<Bytes> seen = daemon.Commands(row.slot);
    for (const Bytes& c : seen) EXPECT_EQ(c, row.command) << "the same command each time";
    if (row.turnedAway < 0) {
      EXPECT_GE(seen.size(), 3u) << "asked again until the bound";
      EXPECT_LT(spent, rnbtest::ScaledMs(static_cast<int>(row.boundMs) + 2000)) << "bounded";
    } else {
      EXPECT_EQ(seen.size(), row.sent);
    }
    if (row.result == 0x9000) {
      // The connection that answered is the one the call goes on with.
      EXPECT_EQ(ins.Execute(row.command.data(), static_cast<unsigned int>(row.command.size())),
                0x9000);
      EXPECT_EQ(connections.load(), static_cast<int>(row.sent) + 1);
    }
    ins.CloseSocket();
  }
}

// A command refused for want of the PIN (69 82) is sent again once a re-check of the PIN
// succeeded; when the re-check fails the refusal stays, unless the connection failed during it:
// a key pulled out meanwhile is the lost key, a connection the daemon ended is that, never "not
// logged in".
TEST(Execute, ARefusalForWantOfThePinIsRecheckedAndTheConnectionsFailureWins) {
  struct Row {
    const char* what;
    unsigned int recheck;  // what the re-check comes to
    bool thrown;           // as an exception of the command layer
    int result;
    unsigned int error;
  };
  const Row rows[] = {
      {"verified again: sent again", 0, false, 0x9000, 0xE0E09000},
      {"a wrong cached PIN: refused", 0xE0110014, false, 0x6982, 0xE0E06982},
      {"no cached PIN: refused", 0xE011FFFF, false, 0x6982, 0xE0E06982},
      {"the key pulled out", 0x8010002E, false, -1, 0x8010002E},
      {"the key pulled out, thrown", 0x8010002E, true, -1, 0x8010002E},
      {"the connection ended by the daemon", 0xE0110063, false, -1, 0xE0110063},
  };
  struct State {
    const Row* row = nullptr;
    std::atomic<bool> verified{false};
  } state;
  FakeDaemon daemon;
  daemon.Serve(2, [&](const Bytes&) {
    return Answer::Reply(state.verified.exchange(false) ? Hex("90 00") : Hex("69 82"));
  });
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    state.row = &row;
    CKavroSocketIns ins;
    ins.Init(2);
    ins.ConnectSocket();
    ins.SetPinRecheck(
        [](CKavroSocketIns&, void* context) -> unsigned int {
          State& s = *static_cast<State*>(context);
          if (s.row->thrown) KRW::KrwThrow(s.row->recheck);
          s.verified = s.row->recheck == 0;
          return s.row->recheck;
        },
        &state);
    const unsigned char generate[] = {0xE0, 0x46, 0x00, 0x01, 0x02, 0x00, 0x10};
    EXPECT_EQ(ins.Execute(generate, sizeof(generate)), row.result);
    EXPECT_EQ(ins.GetErrNo(), row.error);
    ins.CloseSocket();
  }
}

// A peer that closes without reading the command: the read fails with the socket's own error,
// which both trace lines carry (not the EEXIST of the trace file's own open), and Execute's
// leave line carries the lost connection.
TEST(ExecuteTrace, ALostConnectionIsTracedWithTheSocketsError) {
  const std::string path = FakeDaemon::SocketPath(4);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  ::unlink(path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  std::thread peer([listener] {
    const int served = ::accept(listener, nullptr, nullptr);
    pollfd p{served, POLLIN, 0};
    ::poll(&p, 1, rnbtest::ScaledMs(10000));
    ::close(served);  // unread data: the client's read gets ECONNRESET
  });
  ClearTokenTrace();
  CKavroSocketIns ins;
  ins.Init(4);
  ins.ConnectSocket();
  const unsigned char cmd[] = {0xF0, 0xF6, 0x00, 0x00, 0x00};
  EXPECT_EQ(ins.Execute(cmd, sizeof(cmd)), -1);
  peer.join();
  ::close(listener);
  ins.CloseSocket();
  EXPECT_EQ(ins.GetErrNo(), 0x8010002Eu);
  const std::string trace = TokenTrace();
  EXPECT_NE(trace.find("ClientRecvData  ignore the signals!! errno:104,"), std::string::npos)
      << trace;
  EXPECT_NE(trace.find("ClientRecvData failed!! errno:104,"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("errno:17"), std::string::npos) << trace;
  EXPECT_NE(trace.find("<Function CKavroSocketIns Execute Leave> Error!!!=0x8010002e"),
            std::string::npos)
      << trace;
}

TEST(Execute, NoDaemonMeansNoConnection) {
  ClearTokenTrace();
  for (unsigned int slot : {0u, 5u}) {
    CKavroSocketIns ins;
    ins.Init(slot);
    EXPECT_EQ(ThrownCode([&] { ins.ConnectSocket(); }), 0x8010002Eu);
    EXPECT_EQ(ins.GetSocketID(), 0);
  }
  EXPECT_NE(TokenTrace().find("CKavroSocketIns ClientSetupSession Fail:1"), std::string::npos);
  EXPECT_NE(TokenTrace().find("connect to /tmp/.QVT_RNB_5.sock"), std::string::npos);
}

TEST(Execute, CloseSocketWipesTheReplyBuffer) {
  FakeDaemon daemon;
  daemon.Serve(1, [](const Bytes&) { return Answer::Reply(Bytes(2000, 0xA5)); });
  CKavroSocketIns ins;
  ins.Init(1);
  ins.ConnectSocket();
  const unsigned char cmd[] = {0x00, 0xB0, 0x00, 0x00, 0x00, 0x07, 0xCE};
  ins.Execute(cmd, sizeof(cmd));
  const unsigned char* buffer = ins.GetData();
  ASSERT_EQ(buffer[0], 0xA5);
  ins.CloseSocket();
  EXPECT_EQ(ins.GetSocketID(), 0);
  EXPECT_EQ(ins.GetLength(), 0u);
  for (unsigned int i = 0; i < CKavroSocketIns::kReplyCapacity; ++i) ASSERT_EQ(buffer[i], 0) << i;
}

TEST(Execute, CopiesOutOfTheReplyStayWithinTheirAreas) {
  FakeDaemon daemon;
  daemon.Serve(1, [](const Bytes&) { return Answer::Reply(Hex("01 02 03 04 90 00")); });
  CKavroSocketIns ins;
  ins.Init(1);
  ins.ConnectSocket();
  const unsigned char cmd[] = {0x10, 0xF6, 0x00, 0x10, 0x04};
  ASSERT_EQ(ins.Execute(cmd, sizeof(cmd)), 0x9000);

  unsigned char out[6];
  std::memset(out, 0xEE, sizeof(out));
  EXPECT_TRUE(ins.GetData(out, 1, 3));
  EXPECT_EQ(Bytes(out, out + 4), Hex("02 03 04 EE"));
  // Past the reply: the missing bytes come out as zero, nothing is read beyond the reply.
  std::memset(out, 0xEE, sizeof(out));
  EXPECT_FALSE(ins.GetData(out, 2, 4));
  EXPECT_EQ(Bytes(out, out + 5), Hex("03 04 00 00 EE"));

  std::memset(out, 0xEE, sizeof(out));
  unsigned int length = 3;
  EXPECT_FALSE(ins.GetAllData(out, &length));
  EXPECT_EQ(length, 4u);
  EXPECT_EQ(out[0], 0xEE);
  length = 4;
  EXPECT_TRUE(ins.GetAllData(out, &length));
  EXPECT_EQ(Bytes(out, out + 5), Hex("01 02 03 04 EE"));

  // A caller's own reply buffer is filled within the capacity it gives. A reply longer than that
  // is no reply: it fails, what was read of it is wiped, and none of it is taken for the next
  // command's reply.
  unsigned char reply[8];
  std::memset(reply, 0xEE, sizeof(reply));
  unsigned int replyLength = 3;
  EXPECT_EQ(ins.Execute(cmd, sizeof(cmd), reply, &replyLength), -1);
  EXPECT_EQ(ins.GetErrNo(), 0x8010002Eu);
  EXPECT_EQ(replyLength, 0u);
  EXPECT_EQ(ins.GetLength(), 0u);
  EXPECT_EQ(Bytes(reply, reply + 4), Hex("00 00 00 EE"));
  EXPECT_EQ(ins.Execute(cmd, sizeof(cmd)), 0x9000);
  EXPECT_EQ(Bytes(ins.GetData(), ins.GetData() + ins.GetLength()), Hex("01 02 03 04"));
  // A reply that just fills the buffer is taken whole.
  replyLength = 6;
  EXPECT_EQ(ins.Execute(cmd, sizeof(cmd), reply, &replyLength), 0x9000);
  EXPECT_EQ(replyLength, 4u);
  EXPECT_EQ(Bytes(reply, reply + 7), Hex("01 02 03 04 90 00 EE"));
  ins.CloseSocket();
}

TEST(Execute, CommandsLongerThanAKeyMessageAreNotSent) {
  FakeDaemon daemon;
  daemon.Serve(1, [](const Bytes&) { return Answer::Reply(Hex("90 00")); });
  CKavroSocketIns ins;
  ins.Init(1);
  ins.ConnectSocket();
  Bytes cmd(2049, 0x00);
  cmd[1] = 0xD6;
  EXPECT_EQ(ins.Execute(cmd.data(), 2049), -1);
  EXPECT_EQ(ins.GetErrNo(), 0xE0110001u);
  EXPECT_EQ(ins.Execute(cmd.data(), 2048), 0x9000);
  ASSERT_TRUE(daemon.WaitForCommands(1, 1));
  ASSERT_EQ(daemon.Commands(1).size(), 1u);
  EXPECT_EQ(daemon.Commands(1)[0].size(), 2048u);
  ins.CloseSocket();
}

TEST(Execute, ALentConnectionIsUsedButNeverClosed) {
  int fd[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0);
  ASSERT_EQ(write(fd[1], "\x63\xC3", 2), 2);
  {
    CKavroSocketIns lent(static_cast<unsigned int>(fd[0]));
    const unsigned char poll[] = {0xFD, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(lent.Execute(poll, sizeof(poll)), 0x63C3);
    EXPECT_EQ(lent.GetErrNo(), 0xE0E063C3u);
    EXPECT_EQ(lent.GetSocketID(), fd[0]);
    lent.CloseSocket();
  }
  EXPECT_NE(fcntl(fd[0], F_GETFD), -1);
  unsigned char got[8];
  EXPECT_EQ(read(fd[1], got, sizeof(got)), 5);
  close(fd[0]);
  close(fd[1]);
}

// A reply that does not come within the connection's bound is a lost connection, and the
// connection is not used again (a late reply would pass for the next command's); only a parked
// event wait lasts until the next event or its cancel. A lent connection stays open.
TEST(Execute, RepliesAreWaitedForWithABound) {
  constexpr std::uint32_t kBoundMs = 400;
  FakeDaemon daemon;
  daemon.Serve(0, [](const Bytes&) { return Answer::None(); });
  daemon.Serve(3, [](const Bytes&) { return Answer::None(); });
  struct Row {
    const char* name;
    unsigned int slot;
    const char* command;
  } rows[] = {
      {"key command", 3, "00 84 00 00 08"},
      {"ring offset", 0, "07 00 02 FF FF"},
      {"event poll (mode 1)", 0, "04 00 09 00 00 00 00 01 00 00 00 00"},
  };
  using Clock = std::chrono::steady_clock;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CKavroSocketIns ins;
    ins.Init(row.slot);
    ins.ConnectSocket();
    ins.SetReplyTimeout(kBoundMs);
    const Bytes cmd = Hex(row.command);
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(ins.Execute(cmd.data(), static_cast<unsigned int>(cmd.size())), -1);
    const auto waited = Clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(kBoundMs));
    EXPECT_LT(waited,
              std::chrono::milliseconds(kBoundMs) + rnbtest::Scaled(std::chrono::seconds(10)));
    EXPECT_EQ(ins.GetErrNo(), 0x8010002Eu);
    EXPECT_EQ(ins.GetSocketID(), 0) << "the connection stays in use";
    EXPECT_LT(ins.Execute(cmd.data(), static_cast<unsigned int>(cmd.size())), 0);
    EXPECT_EQ(ins.GetErrNo(), 0x8010002Eu);
  }

  // A parked event wait outlasts the bound; its cancel ends it.
  {
    CKavroSocketIns ins;
    ins.Init(0);
    ins.ConnectSocket();
    ins.SetReplyTimeout(kBoundMs);
    std::atomic<bool> ended{false};
    std::atomic<pid_t> tid{0};
    std::thread waiter([&] {
      tid = rnbtest::ThreadId();
      _KAVRO_EVENT_INFO event{};
      unsigned int offset = 0;
      ThrownCode([&] { ins.Kavro_WaitForEvent(KAVRO_WAIT_PARK, 0, &event, &offset); });
      ended = true;
    });
    // Waiting for its reply, then for three times the bound.
    EXPECT_TRUE(rnbtest::WaitUntilPolling(tid, [&] { return ended.load(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * kBoundMs));
    EXPECT_FALSE(ended.load()) << "a parked event wait ended by the bound";
    ins.Cancel();
    waiter.join();
    EXPECT_NE(ins.GetSocketID(), 0);
    ins.CloseSocket();
  }

  // The PIN pad's poll over a lent connection: bounded too, the connection left to its owner.
  int fd[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0);
  {
    CKavroSocketIns lent(static_cast<unsigned int>(fd[0]));
    lent.SetReplyTimeout(kBoundMs);
    const unsigned char poll[] = {0xFD, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(lent.Execute(poll, sizeof(poll)), -1);
    EXPECT_EQ(lent.GetErrNo(), 0x8010002Eu);
    EXPECT_EQ(lent.GetSocketID(), fd[0]);
  }
  EXPECT_NE(fcntl(fd[0], F_GETFD), -1);
  close(fd[0]);
  close(fd[1]);
}

// Commands are traced with their bytes, except event waits (not at all) and commands and replies
// that carry secrets (header and length only).
TEST(ExecuteTrace, SecretsAndEventWaitsStayOutOfTheTrace) {
  FakeDaemon daemon;
  // The key's current file: reads answer B6 bytes from the private object file, 5C bytes from
  // any other; SELECT of 6A82 is refused.
  std::uint32_t current = 0;
  daemon.Serve(1, [&current](const Bytes& c) {
    if (c[0] == 0x00 && c[1] == 0xA4) {
      if (c[6] == 0x82) return Answer::Reply(Hex("6A 82"));
      current = static_cast<std::uint32_t>(c[5] << 8 | c[6]);
    }
    if (c[0] == 0x00 && c[1] == 0xB0)
      return Answer::Reply(Concat(Bytes(32, current == 0xA313 ? 0xB6 : 0x5C), Hex("90 00")));
    if (c[0] == 0x11 && c[2] == 0x07)
      return Answer::Reply(Concat(Bytes(8, 0x01), Concat(Hex("00 00 00 06"),
                                                         Concat(Bytes(48, 0xC7), Hex("90 00")))));
    if (c[0] == 0x00 && c[1] == 0x8A) return Answer::Reply(Concat(Bytes(16, 0xD9), Hex("90 00")));
    return Answer::Reply(Hex("90 00"));
  });
  daemon.Serve(0, [](const Bytes&) { return Answer::Reply(rnbtest::ControlReply(8, {0})); });
  ClearTokenTrace();

  CKavroSocketIns key;
  key.Init(1);
  key.ConnectSocket();
  const unsigned char plain[] = {0x00, 0xA4, 0x00, 0x00, 0x02, 0xA3, 0x10};
  key.Execute(plain, sizeof(plain));
  const std::vector<Bytes> secret = {
      Concat(Hex("11 11 06 00 00 00 06"), Bytes(48, 0xB6)),         // PIN-cache record
      Concat(Hex("84 20 00 00 80"), Bytes(128, 0xB6)),              // PIN verification
      Concat(Hex("80 5E 00 00 14"), Bytes(20, 0xB6)),               // PIN reload
      Concat(Hex("E0 48 00 00 00 00 10 01 10"), Bytes(16, 0xB6)),  // key import
      Concat(Hex("00 8A 80 03 20"), Bytes(32, 0xB6)),               // block cipher with its key
      Concat(Hex("E0 F0 00 00 08"), Bytes(8, 0xB6)),                // initialisation PIN
  };
  for (const Bytes& c : secret) key.Execute(c.data(), static_cast<unsigned int>(c.size()));
  const unsigned char readCache[] = {0x11, 0x11, 0x07};
  key.Execute(readCache, sizeof(readCache));
  key.CloseSocket();
  // The card files of the object store: the private objects' file is read and written with its
  // bytes withheld, as is any file while the connection does not know which one is current (a
  // new connection, a refused SELECT, a file named by short identifier); the others are shown.
  const Bytes readBlock = Hex("00 B0 00 80 20");
  const Bytes writeBlock = Concat(Hex("00 D6 00 80 20"), Bytes(32, 0xB6));
  const std::vector<std::pair<Bytes, bool>> files = {
      {readBlock, true},                       // nothing selected on this connection yet
      {Hex("00 A4 00 00 02 A3 14"), false},    // the public objects' file
      {readBlock, false},
      {Hex("00 A4 00 00 02 A3 13"), false},    // the private objects' file
      {writeBlock, true},
      {readBlock, true},
      {Hex("00 A4 00 00 02 A3 12"), false},    // the directory
      {readBlock, false},
      {Hex("00 A4 00 00 02 A3 82"), false},    // refused: the current file is not known
      {readBlock, true},
      {Hex("00 A4 00 00 02 A3 14"), false},
      {Hex("00 B0 93 00 20"), true},            // the file of short identifier 13
      {readBlock, true},
  };
  key.Init(1);
  key.ConnectSocket();
  for (const auto& [c, hidden] : files) {
    ClearTokenTrace();
    key.Execute(c.data(), static_cast<unsigned int>(c.size()));
    const std::string line = TokenTrace();
    SCOPED_TRACE(line);
    EXPECT_EQ(line.find("B6 B6"), std::string::npos);
    EXPECT_EQ(line.find("5C 5C") != std::string::npos, c[1] == 0xB0 && !hidden);
    EXPECT_EQ(line.find("00 D6 00 80 \n\t(33 bytes withheld)") != std::string::npos, c[1] == 0xD6);
    if (c[1] == 0xB0 && hidden) {
      EXPECT_NE(line.find("Recv Data From Slot id :1(0x00000022):\n\t(34 bytes withheld)"),
                std::string::npos);
    }
  }
  key.CloseSocket();
  {
    // A new connection starts without a known file.
    key.Init(1);
    key.ConnectSocket();
    ClearTokenTrace();
    key.Execute(readBlock.data(), static_cast<unsigned int>(readBlock.size()));
    EXPECT_EQ(TokenTrace().find("5C 5C"), std::string::npos) << TokenTrace();
    key.CloseSocket();
  }

  CKavroSocketIns control;
  control.Init(0);
  control.ConnectSocket();
  ClearTokenTrace();
  _KAVRO_EVENT_INFO event{};
  unsigned int offset = 0;
  EXPECT_EQ(static_cast<unsigned int>(control.Kavro_WaitForEvent(1, 0, &event, &offset)),
            0xE011FFFFu);
  EXPECT_EQ(TokenTrace(), "");
  control.CloseSocket();

  key.Init(1);
  key.ConnectSocket();
  for (const Bytes& c : secret) key.Execute(c.data(), static_cast<unsigned int>(c.size()));
  key.Execute(readCache, sizeof(readCache));
  key.Execute(plain, sizeof(plain));
  key.CloseSocket();
  const std::string trace = TokenTrace();
  EXPECT_NE(trace.find("<Function CKavroSocketIns Execute Entry>"), std::string::npos);
  EXPECT_NE(trace.find("Send Data to Slot id :1(0x00000007):\t00 A4 00 00 02 A3 10"),
            std::string::npos);
  EXPECT_NE(trace.find("Recv Data From Slot id :1(0x00000002):\t90 00"), std::string::npos);
  EXPECT_NE(trace.find("Send Data to Slot id :1(0x00000037):\t11 11 06 \n\t(52 bytes withheld)"), std::string::npos);
  EXPECT_NE(trace.find("bytes withheld"), std::string::npos);
  EXPECT_EQ(trace.find("B6 B6"), std::string::npos) << trace;
  // Function lines carry no source file.
  EXPECT_EQ(trace.find(".cpp("), std::string::npos) << trace;
  EXPECT_EQ(trace.find("C7 C7"), std::string::npos);
  EXPECT_EQ(trace.find("D9 D9"), std::string::npos);
}

}  // namespace
