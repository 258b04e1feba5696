// The PIN pad client's pieces that need no daemon: the requests as each requester fills them,
// the raw exchange and the button poll on a key connection, exact-count transfers and
// descriptor passing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <new>
#include <string>
#include <thread>

#include "KavroPinpad.h"
#include "KavroProtocol.h"
#include "KeyPeer.h"
#include "PinpadClient.h"
#include "test_time.h"

namespace {

using pinpadtest::Bytes;
using pinpadtest::KeyPeer;
using pinpadtest::kPoll;

Bytes FromHex(const std::string& hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// ---- the requests, byte for byte ----------------------------------------------------------------

struct Image {
  Bytes bytes = Bytes(PINPAD_REQUEST_SIZE, 0);
  Image& U8(std::size_t at, std::uint8_t v) {
    bytes[at] = v;
    return *this;
  }
  Image& U32(std::size_t at, std::uint32_t v) {
    std::memcpy(&bytes[at], &v, 4);
    return *this;
  }
  Image& Ptr(std::size_t at, const void* p) {
    std::memcpy(&bytes[at], &p, 8);
    return *this;
  }
};

// A request built over memory full of 0xAB, so that every byte a fill function leaves out shows.
class Dirty {
 public:
  Dirty() {
    std::memset(m_raw, 0xAB, sizeof(m_raw));
    m_request = new (m_raw) tagPinpadDaemonParam();
  }
  tagPinpadDaemonParam* get() { return m_request; }
  Bytes bytes() const { return Bytes(m_raw, m_raw + sizeof(m_raw)); }

 private:
  alignas(8) unsigned char m_raw[sizeof(tagPinpadDaemonParam)];
  tagPinpadDaemonParam* m_request;
};

TEST(PinpadRequests, EachRequesterRowByteForByte) {
  unsigned char text[10] = {};
  unsigned char font[100] = {};
  struct Row {
    const char* name;
    void (*fill)(tagPinpadDaemonParam*, unsigned char*, unsigned char*);
    Image expected;
  } rows[] = {
      {"PIN entry, slot 3, 5 tries",
       [](tagPinpadDaemonParam* r, unsigned char*, unsigned char*) {
         FillVerifyPinRequest(r, 3, 5);
       },
       Image().U32(16, 0x2).U32(24, 0x100001).U32(29, 2).U32(33, 3).U8(37, 8).U8(38, 8)
           .U8(171, 5).U32(234, 0x100001).U32(238, 1)},
      {"plain confirmation of a PIN verification, PIN to be changed",
       [](tagPinpadDaemonParam* r, unsigned char*, unsigned char*) {
         FillConfirmRequest(r, 2, 4, true, 6);
       },
       Image().U32(16, 0x200).U32(20, 50).U32(24, 4).U8(28, 1).U32(33, 2).U8(170, 1).U8(171, 6)
           .U32(234, 999).U32(238, 2)},
      {"plain confirmation of a key deletion",
       [](tagPinpadDaemonParam* r, unsigned char*, unsigned char*) {
         FillConfirmRequest(r, 7, 10, false, 6);
       },
       Image().U32(16, 0x200).U32(20, 50).U32(24, 10).U32(33, 7).U8(171, 6).U32(234, 999)
           .U32(238, 2)},
      {"plain confirmation of operation 13",
       [](tagPinpadDaemonParam* r, unsigned char*, unsigned char*) {
         FillConfirmRequest(r, 1, 13, false, 3);
       },
       Image().U32(16, 0x200).U32(20, 50).U32(24, 13).U8(28, 1).U32(33, 1).U8(171, 3)
           .U32(234, 999).U32(238, 2)},
      {"text confirmation with host glyphs, UTF-16 codes",
       [](tagPinpadDaemonParam* r, unsigned char* t, unsigned char* f) {
         FillSignConfirmRequest(r, 1, t, 10, f, 100, true, 12, 0);
       },
       Image().U32(24, 204).U32(33, 1).Ptr(204, text).U32(212, 10).Ptr(216, font).U32(224, 100)
           .U8(229, 1).U32(230, 12).U32(234, 204).U32(238, 2)},
      {"text confirmation without host glyphs",
       [](tagPinpadDaemonParam* r, unsigned char*, unsigned char*) {
         FillSignConfirmRequest(r, 4, nullptr, 0, nullptr, 0, false, 8, 0);
       },
       Image().U32(24, 204).U32(33, 4).U32(230, 8).U32(234, 204).U32(238, 2)},
      {"home page, slot 9",
       [](tagPinpadDaemonParam* r, unsigned char*, unsigned char*) { FillOpenWebRequest(r, 9); },
       Image().U32(16, 0x2).U32(24, 0x100081).U32(29, 2).U32(33, 9).U8(37, 8).U8(38, 8)
           .U32(234, 0x100081).U32(238, 1)},
  };
  for (Row& row : rows) {
    Dirty request;
    row.fill(request.get(), text, font);
    const Bytes got = request.bytes();
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(row.expected.bytes[i], got[i]) << row.name << ", byte " << i;
    }
  }
}

// ---- the raw exchange and the button poll -------------------------------------------------------

TEST(ButtonPoll, StatusOfThePollCommand) {
  // The bound of a key exchange, shortened here (the programs wait 300 s).
  constexpr unsigned kBoundMs = 500;
  SetKeyReplyTimeout(kBoundMs);
  const struct {
    const char* reply;  // hex; empty: the key connection closes; "never": no answer comes
    std::uint32_t code;
  } cases[] = {
      {"9001", 0xA0112002u}, {"63C2", 0},           {"6FC2", 0xE011FFFFu}, {"9000", 0},
      {"900A", 0},           {"900C", 0xE011F001u}, {"900F", 0xE011F002u}, {"6A80", 0xE011FFFFu},
      {"0102039000", 0},     // data before the status word
      {"E011FFFFFFFF", 0xE011FFFFu},  // the monitor daemon's error reply
      {"8010002EFFFF", 0xA0120008u},  // its error reply for a key that went away
      {"E0110063FFFF", 0xE0110063u},  // it ended the connection, the key still there
      {"9001E0110063FFFF", 0xE0110063u},  // the same, read together with the poll's reply
      {"FFFFFFFFFFFF", 0xA0120008u},  // an exchange that failed
      {"", 0xA0120008u},              // the connection closed
      {"never", 0xA0120008u},         // a peer that hangs: lost once the bound has passed
  };
  for (const auto& c : cases) {
    const bool never = std::string(c.reply) == "never";
    KeyPeer key(never ? std::vector<Bytes>{} : std::vector<Bytes>{FromHex(c.reply)}, never);
    unsigned char info[PINPAD_KEYINFO_SIZE] = {1};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(c.code, X_ButtonCoordinate(static_cast<unsigned>(key.fd()), info, sizeof(info)))
        << "reply " << c.reply;
    const auto took = std::chrono::steady_clock::now() - start;
    if (never) {
      EXPECT_GE(took, std::chrono::milliseconds(kBoundMs));
      EXPECT_LT(took,
                std::chrono::milliseconds(kBoundMs) + rnbtest::Scaled(std::chrono::seconds(5)));
      // The hanging peer records the command on its own thread, in its own time.
      const auto deadline = rnbtest::DeadlineAfterMs(10000);
      while (key.Commands().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(1u, key.Commands().size()) << c.reply;
    EXPECT_EQ(kPoll, key.Commands()[0]);
  }
  // The connection closed before the poll: the monitor daemon's word, unread, says whether it
  // ended it (and stays for the connection's other holder); without one, the connection is lost.
  for (const char* said : {"E0110063FFFF", ""}) {
    int fds[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    const Bytes word = FromHex(said);
    if (!word.empty()) {
      ASSERT_EQ(6, ::write(fds[1], word.data(), word.size()));
    }
    ::close(fds[1]);
    unsigned char info[PINPAD_KEYINFO_SIZE] = {1};
    EXPECT_EQ(word.empty() ? 0xA0120008u : 0xE0110063u,
              X_ButtonCoordinate(static_cast<unsigned>(fds[0]), info, sizeof(info)))
        << "said " << said;
    unsigned char left[8];
    EXPECT_EQ(static_cast<ssize_t>(word.size()), ::recv(fds[0], left, sizeof(left), MSG_DONTWAIT));
    ::close(fds[0]);
  }
  SetKeyReplyTimeout(KAVRO_KEY_REPLY_TIMEOUT_MS);
}

TEST(KeyExchange, ReplyDataStatusAndRoom) {
  unsigned char command[] = {0xFC, 0xE1, 0x02, 0x00, 0x00};
  {
    KeyPeer key({FromHex("00109000")});
    unsigned char data[4] = {};
    unsigned int length = sizeof(data);
    EXPECT_EQ(0x9000u, sendToAndRecvFromSocket(key.fd(), command, 5, data, &length));
    EXPECT_EQ(2u, length);
    EXPECT_EQ(0x00, data[0]);
    EXPECT_EQ(0x10, data[1]);
  }
  {  // data longer than the room: nothing copied, a clear failure
    KeyPeer key({FromHex("01020304059000")});
    unsigned char data[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    unsigned int length = sizeof(data);
    EXPECT_EQ(0xE011FFFFu, sendToAndRecvFromSocket(key.fd(), command, 5, data, &length));
    EXPECT_EQ(0u, length);
    EXPECT_EQ(0xEE, data[0]);
  }
  {  // the daemon's error reply keeps its six bytes
    KeyPeer key({FromHex("E011FFFFFFFF")});
    unsigned char data[8] = {};
    unsigned int length = sizeof(data);
    EXPECT_EQ(0xE011FFFFu, sendToAndRecvFromSocket(key.fd(), command, 5, data, &length));
    EXPECT_EQ(6u, length);
  }
  {  // one byte carries no status word
    KeyPeer key({FromHex("90")});
    unsigned int length = 0;
    EXPECT_EQ(0xFFFFFFFFu, sendToAndRecvFromSocket(key.fd(), command, 5, nullptr, &length));
    EXPECT_EQ(0u, length);
  }
}

TEST(KeyExchange, WaitsOnANonBlockingConnection) {
  int fds[2];
  ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
  ASSERT_EQ(0, ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK));
  std::thread key([&] {
    unsigned char command[5];
    ASSERT_EQ(5, ::read(fds[1], command, 5));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(2, ::write(fds[1], "\x90\x00", 2));
  });
  unsigned char poll[5] = {0xFD, 0, 0, 0, 0};
  unsigned int length = 0;
  EXPECT_EQ(0x9000u, sendToAndRecvFromSocket(fds[0], poll, 5, nullptr, &length));
  key.join();
  ::close(fds[0]);
  ::close(fds[1]);
}

// ---- exact-count transfers ----------------------------------------------------------------------

TEST(ExactTransfers, ReadnEndsEarlyWithMinusOne) {
  int p[2];
  ASSERT_EQ(0, ::pipe(p));
  ASSERT_EQ(3, ::write(p[1], "abc", 3));
  ::close(p[1]);
  char buffer[5];
  EXPECT_EQ(-1, Readn(p[0], buffer, sizeof(buffer)));
  ::close(p[0]);
}

std::atomic<int> g_signals{0};
void OnSignal(int) { ++g_signals; }

// Waits until `condition` holds, polling for up to two minutes (stretched): a loaded machine may
// leave a thread unscheduled for long.
template <typename Condition>
bool WaitUntil(Condition condition) {
  const auto deadline = rnbtest::DeadlineAfterMs(120000);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// True while the thread `tid` of this process is inside the system call `number` on `fd` with
// `data` as its buffer, as /proc shows it (a thread in user space shows -1 or "running").
bool InCall(pid_t tid, long number, int fd, const void* data) {
  std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long call = -1;
  unsigned long first = 0, second = 0;
  if (!(file >> call >> std::hex >> first >> second)) return false;
  return call == number && first == static_cast<unsigned long>(fd) &&
         second == reinterpret_cast<unsigned long>(data);
}

// Bytes waiting in a pipe.
int Waiting(int fd) {
  int count = -1;
  return ::ioctl(fd, FIONREAD, &count) == 0 ? count : -1;
}

// A thread running `transfer` that the test interrupts with SIGUSR1 (installed without
// SA_RESTART, so a blocked call fails with EINTR or ends short). A test that stops early unblocks
// the transfer with `unblock` before the thread is joined.
class Interrupted {
 public:
  template <typename Transfer>
  Interrupted(Transfer transfer, std::function<void()> unblock)
      : m_unblock(std::move(unblock)), m_thread([this, transfer] {
          m_tid = static_cast<pid_t>(::syscall(SYS_gettid));
          m_result = transfer();
          m_done = true;
        }) {}
  ~Interrupted() {
    while (!m_done) {
      m_unblock();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (m_thread.joinable()) m_thread.join();
  }
  pid_t Tid() const { return m_tid; }
  bool Done() const { return m_done; }
  // Sends one signal once the thread is inside `number` on `fd` at `data`, and waits until its
  // handler has run: the next signal is sent only then, as two pending at once count as one.
  void Signal(long number, int fd, const void* data) {
    ASSERT_TRUE(WaitUntil([&] {
      return m_done || (m_tid != 0 && InCall(m_tid, number, fd, data));
    }));
    ASSERT_FALSE(m_done) << "the transfer ended (" << m_result << ") before it blocked there";
    const int before = g_signals;
    ::pthread_kill(m_thread.native_handle(), SIGUSR1);
    ASSERT_TRUE(WaitUntil([&] { return g_signals == before + 1; }));
  }
  int Result() {
    m_thread.join();
    return m_result;
  }

 private:
  std::function<void()> m_unblock;
  std::atomic<pid_t> m_tid{0};
  std::atomic<bool> m_done{false};
  int m_result = 0;
  std::thread m_thread;
};

TEST(ExactTransfers, InterruptedReadsAndWritesGoOn) {
  struct sigaction action {};
  action.sa_handler = OnSignal;  // no SA_RESTART
  struct sigaction old {};
  ASSERT_EQ(0, ::sigaction(SIGUSR1, &action, &old));
  g_signals = 0;
  int p[2];
  ASSERT_EQ(0, ::pipe(p));

  {  // Reads: interrupted with nothing read, then with part of the count read.
    char buffer[8] = {};
    Interrupted reader([&] { return Readn(p[0], buffer, sizeof(buffer)); },
                       [&] { (void)!::write(p[1], "x", 1); });
    for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(reader.Signal(SYS_read, p[0], buffer));
    EXPECT_EQ(4, Writen(p[1], "abcd", 4));
    ASSERT_NO_FATAL_FAILURE(reader.Signal(SYS_read, p[0], buffer + 4));
    EXPECT_EQ(4, Writen(p[1], "efgh", 4));
    EXPECT_EQ(8, reader.Result());
    EXPECT_EQ(0, std::memcmp(buffer, "abcdefgh", 8));
    EXPECT_EQ(4, g_signals.load());
  }

  {  // Writes into a full pipe: interrupted with nothing written (EINTR), ended short by a
     // signal after part of the data went, and interrupted again at the rest.
    const int room = ::fcntl(p[1], F_SETPIPE_SZ, 4096);
    ASSERT_GT(room, 0);
    const std::string filler(static_cast<std::size_t>(room), 'f');
    ASSERT_EQ(room, ::write(p[1], filler.data(), filler.size()));
    std::string data(2 * static_cast<std::size_t>(room), '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
    Interrupted writer([&] { return Writen(p[1], data.data(), data.size()); }, [&] {
      char scrap[512];
      if (Waiting(p[0]) > 0) (void)!::read(p[0], scrap, sizeof(scrap));
    });
    ASSERT_NO_FATAL_FAILURE(writer.Signal(SYS_write, p[1], data.data()));
    std::string got(filler.size(), '\0');
    ASSERT_EQ(room, Readn(p[0], &got[0], got.size()));
    EXPECT_EQ(filler, got);
    // The writer fills the pipe again and sleeps in the same call with part of its data gone.
    ASSERT_TRUE(WaitUntil([&] {
      return writer.Done() ||
             (Waiting(p[0]) == room && InCall(writer.Tid(), SYS_write, p[1], data.data()));
    }));
    ASSERT_FALSE(writer.Done());
    ASSERT_NO_FATAL_FAILURE(writer.Signal(SYS_write, p[1], data.data()));
    ASSERT_NO_FATAL_FAILURE(writer.Signal(SYS_write, p[1], data.data() + room));
    got.assign(data.size(), '\0');
    ASSERT_EQ(static_cast<int>(data.size()), Readn(p[0], &got[0], got.size()));
    EXPECT_EQ(static_cast<int>(data.size()), writer.Result());
    EXPECT_EQ(data, got);
    EXPECT_EQ(7, g_signals.load());
  }
  ::sigaction(SIGUSR1, &old, nullptr);
  ::close(p[0]);
  ::close(p[1]);
}

TEST(ExactTransfers, WritenToAGonePeerFailsWithoutSigpipe) {
  int fds[2];
  ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
  ::close(fds[1]);
  EXPECT_EQ(-1, Writen(fds[0], "x", 1));  // the process is still here
  ::close(fds[0]);
}

// ---- descriptor passing and replies -------------------------------------------------------------

TEST(DescriptorPassing, LentDescriptorReachesThePeer) {
  int channel[2];
  int lent[2];
  ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, channel));
  ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, lent));
  ASSERT_EQ(0, sendShareSocketFd(channel[0], lent[0]));
  int received = -1;
  ASSERT_EQ(0, recvShareSocketFd(channel[1], &received));
  ASSERT_GE(received, 0);
  EXPECT_NE(0, ::fcntl(received, F_GETFD) & FD_CLOEXEC);
  ASSERT_EQ(2, ::write(received, "ok", 2));  // the same connection as lent[0]
  char buffer[2];
  ASSERT_EQ(2, ::read(lent[1], buffer, 2));
  EXPECT_EQ(0, std::memcmp(buffer, "ok", 2));

  // A message without a descriptor is not taken for one.
  ASSERT_EQ(1, ::write(channel[0], "", 1));
  int none = -1;
  EXPECT_EQ(-1, recvShareSocketFd(channel[1], &none));
  EXPECT_EQ(-1, none);
  for (int fd : {channel[0], channel[1], lent[0], lent[1], received}) ::close(fd);
}

TEST(DaemonReply, AnnouncedLengthBeyondTheRoomIsRefused) {
  int fds[2];
  ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
  const std::uint32_t announced = 4096;
  ASSERT_EQ(4, ::write(fds[1], &announced, 4));
  unsigned char buffer[PINPAD_REPLY_CAPACITY];
  unsigned int length = 77;
  EXPECT_EQ(-1, ReadResultFromPinpadDaemon(fds[0], buffer, &length, sizeof(buffer)));
  EXPECT_EQ(0u, length);
  const std::uint32_t four = 4;
  ASSERT_EQ(4, ::write(fds[1], &four, 4));
  ASSERT_EQ(4, ::write(fds[1], "\xE0\x11\xF0\x01", 4));
  EXPECT_EQ(4, ReadResultFromPinpadDaemon(fds[0], buffer, &length, sizeof(buffer)));
  EXPECT_EQ(4u, length);
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
