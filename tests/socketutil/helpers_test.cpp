// Socket paths and addresses, non-blocking mode, peer credentials, device locks across processes
// and time differences.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "KavroSocketUtil.h"
#include "other_user.h"

namespace {

TEST(SocketPaths, TmpPathRule) {
  struct Case {
    const char* name;
    const char* extension;
    const char* path;
  };
  const Case cases[] = {
      {"QVT_RNB_3", "sock", "/tmp/.QVT_RNB_3.sock"},
      {"QVT_RNB", "sock", "/tmp/.QVT_RNB.sock"},
      {"3a59-0101-1-5-1-2.1", "sem", "/tmp/.3a59-0101-1-5-1-2.1.sem"},
  };
  // Each name gets a leading dot and the extension after it, under /tmp: "QVT_RNB" with "sock"
  // becomes "/tmp/.QVT_RNB.sock".
  for (const Case& c : cases) {
    char out[KAVRO_PATH_SIZE];
    EXPECT_EQ(GetTmpPath(out, c.name, c.extension), 0);
    EXPECT_STREQ(out, c.path);
  }
  char out[KAVRO_PATH_SIZE];
  // A name of KAVRO_PATH_SIZE characters cannot fit with its prefix, extension and terminator, so
  // the call fails and must leave out as an empty string rather than a truncated path.
  std::string huge(KAVRO_PATH_SIZE, 'x');
  EXPECT_EQ(GetTmpPath(out, huge.c_str(), "sock"), -1);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(GetTmpPath(out, nullptr, "sock"), -1);
}

TEST(SocketPaths, AddressesHoldWholePathsOnly) {
  sockaddr_un a{};
  socklen_t length = 0;
  ASSERT_EQ(FillUnixAddress("/tmp/.QVT_RNB.sock", &a, &length), 0);
  EXPECT_EQ(a.sun_family, AF_UNIX);
  EXPECT_STREQ(a.sun_path, "/tmp/.QVT_RNB.sock");
  // The family field takes 2 bytes, "/tmp/.QVT_RNB.sock" has 18 characters, and 1 more is for the
  // terminator, so the length is 21.
  EXPECT_EQ(length, 2u + 18u + 1u);
  // 107 characters plus the terminator exactly fill the 108-byte sun_path, giving 2 + 107 + 1 =
  // 110; one character more leaves no room for the terminator and is refused.
  std::string longest(107, 'p');
  EXPECT_EQ(FillUnixAddress(longest.c_str(), &a, &length), 0);
  EXPECT_EQ(length, 110u);
  EXPECT_EQ(FillUnixAddress((longest + "p").c_str(), &a, &length), -1);
  EXPECT_EQ(FillUnixAddress("", &a, &length), -1);
}

TEST(SocketHelpers, NonBlockingMode) {
  int fd[2];
  ASSERT_EQ(pipe(fd), 0);
  EXPECT_EQ(setnonblock(fd[0]), 0);
  EXPECT_NE(fcntl(fd[0], F_GETFL) & O_NONBLOCK, 0);
  close(fd[0]);
  close(fd[1]);
  // Once the descriptor is closed, fcntl on it fails, and setnonblock must pass that on as a
  // negative result.
  EXPECT_LT(setnonblock(fd[0]), 0);
}

TEST(SocketHelpers, PeerCredentials) {
  int fd[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0);
  uid_t uid = 12345;
  ASSERT_EQ(GetPeerUid(fd[0], &uid), 0);
  EXPECT_EQ(uid, geteuid());
  close(fd[0]);
  close(fd[1]);
  // GetPeerUid also reports failure on a closed descriptor.
  EXPECT_EQ(GetPeerUid(fd[0], &uid), -1);

  // Root and the process's own effective user pass; any other uid, such as geteuid() + 4242, is
  // refused.
  EXPECT_TRUE(IsTrustedPeerUid(0));
  EXPECT_TRUE(IsTrustedPeerUid(geteuid()));
  EXPECT_FALSE(IsTrustedPeerUid(geteuid() + 4242));
}

TEST(SocketHelpers, TimeDifferencesInMicroseconds) {
  struct Case {
    timeval later, earlier;
    std::int64_t micros;
  };
  // The first case borrows across seconds: 5.000100 s − 4.900200 s = 99900 µs. The last case
  // reaches 3e12 µs, which needs 64-bit arithmetic.
  const Case cases[] = {
      {{5, 100}, {4, 900200}, 99900},
      {{5, 0}, {4, 999999}, 1},
      {{4, 900200}, {5, 100}, -99900},
      {{7, 5}, {7, 5}, 0},
      {{3000000, 0}, {0, 0}, 3000000000000LL},
  };
  for (const Case& c : cases) EXPECT_EQ(time_sub(c.later, c.earlier), c.micros);
}

// A one-byte message between two processes.
struct Pipe {
  Pipe() { EXPECT_EQ(pipe(fd), 0); }
  ~Pipe() {
    close(fd[0]);
    close(fd[1]);
  }
  void Send(int v) {
    unsigned char b = static_cast<unsigned char>(v);
    EXPECT_EQ(write(fd[1], &b, 1), 1);
  }
  int Receive() {
    unsigned char b = 0;
    // End of file and read errors both give -1, so a parent that waits on a child that has ended
    // fails its assertion instead of hanging.
    return read(fd[0], &b, 1) == 1 ? b : -1;
  }
  int fd[2];
};

int WaitChild(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  // 128 stands for a child killed by a signal, which is set apart from any exit code it could
  // return.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

TEST(DeviceLock, HeldByOneProcessAtATime) {
  const KRW::CString name("3a59-0101-1-5-1-2.1");
  Pipe toChild, toParent;
  pid_t pid = rnbtest::ForkOfOneThread();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int r = LockForDev(name);
    toParent.Send(r == 0 ? 1 : 2);
    toChild.Receive();  // the parent has tried
    // Removing the semaphore file releases the child's hold, and only then may the parent's next
    // LockForDev succeed.
    toParent.Send(RemoveSemFile(name) == 0 ? 1 : 2);
    // The child stays alive until the parent holds the lock, so that success cannot come from the
    // child's exit.
    toChild.Receive();
    _exit(0);
  }
  ASSERT_EQ(toParent.Receive(), 1);
  // Taken elsewhere: the second try fails at once with the semaphore's busy code.
  EXPECT_EQ(static_cast<unsigned int>(LockForDev(name)), 0x8000000Bu);
  toChild.Send(1);
  ASSERT_EQ(toParent.Receive(), 1);
  EXPECT_EQ(LockForDev(name), 0);
  toChild.Send(1);
  EXPECT_EQ(WaitChild(pid), 0);
  EXPECT_EQ(RemoveSemFile(name), 0);
}

TEST(DeviceLock, AHolderThatEndsGivesTheLockBack) {
  const KRW::CString name("3a59-0101-2-9-3");
  pid_t pid = rnbtest::ForkOfOneThread();
  ASSERT_GE(pid, 0);
  // The child exits while still holding the lock; the parent taking it next shows that ending a
  // process gives the lock back.
  if (pid == 0) _exit(LockForDev(name) == 0 ? 0 : 1);
  ASSERT_EQ(WaitChild(pid), 0);
  EXPECT_EQ(LockForDev(name), 0);
  EXPECT_EQ(RemoveSemFile(name), 0);
}

TEST(DeviceLock, RemovingALockThatNeverExistedFails) {
  EXPECT_EQ(static_cast<unsigned int>(RemoveSemFile(KRW::CString("never-locked"))), 0x80004005u);
  EXPECT_EQ(LockForDev(KRW::CString("once")), 0);
  EXPECT_EQ(RemoveSemFile(KRW::CString("once")), 0);
  // A second removal fails with the same code as a name that was never locked.
  EXPECT_EQ(static_cast<unsigned int>(RemoveSemFile(KRW::CString("once"))), 0x80004005u);
}

}  // namespace
