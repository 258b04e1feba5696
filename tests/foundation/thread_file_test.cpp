// Threads with a virtual body, stdio file holders and fcntl locks across processes.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "krw.h"
#include "other_user.h"

namespace {

// Records how often OnRun ran and which cancel type the thread started with. It returns a fixed
// code that the test reads back through GetExitCode.
class CountingThread : public KRW::CThread {
 public:
  // Atomic because the started thread writes it and the test thread reads it after Wait.
  std::atomic<int> runs{0};
  // Starts at -1, so a body that never ran stays distinguishable from any real cancel type.
  std::atomic<int> cancelType{-1};

 protected:
  std::uint32_t OnRun() override {
    int type = -1;
    // pthread_setcanceltype stores the previous type in type. Setting deferred while keeping the
    // old value shows what the new thread started with.
    pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, &type);
    cancelType = type;
    ++runs;
    // This value reaches the test only through GetExitCode after a successful Wait.
    return 0xE0110004u;
  }
};

// Start and Wait each succeed once per object: Wait before Start fails, and a second Start is
// refused both while the first run may still be going and after the join. runs confirms that OnRun
// ran once.
TEST(Thread, StartsOnceAndIsWaitedForOnce) {
  CountingThread t;
  EXPECT_EQ(static_cast<std::uint32_t>(t.Wait()), 0x80000003u) << "never started: ESRCH";
  ASSERT_EQ(t.Start(0), 0);
  // The first thread may still be running here. The refusal must not start OnRun again, and runs
  // == 1 below checks that it did not.
  EXPECT_EQ(static_cast<std::uint32_t>(t.Start(0)), 0x80000002u);
  EXPECT_EQ(t.Wait(), 0);
  EXPECT_EQ(t.runs.load(), 1);
  EXPECT_EQ(t.GetExitCode(), 0xE0110004u);
  EXPECT_EQ(t.cancelType.load(), PTHREAD_CANCEL_DEFERRED);
  EXPECT_EQ(static_cast<std::uint32_t>(t.Wait()), 0x80000003u) << "joined already";
  // Once joined, the object still cannot be started again.
  EXPECT_EQ(static_cast<std::uint32_t>(t.Start(0)), 0x80000002u);
}

// Uses stat, which follows symbolic links; only plain files are created here, so that makes no
// difference.
bool Exists(const char* path) {
  struct stat st;
  return stat(path, &st) == 0;
}

// For each case the file is optionally created first with four bytes. Create is then called with
// the case's creation flag, and the test checks the returned code, the stream, whether the file
// exists afterwards and that old content survives.
TEST(File, CreateOpensOrCreatesAsTheFlagsSay) {
  struct Case {
    const char* path;
    bool existing;
    std::uint32_t creation;
    std::uint32_t code;
    bool existsAfter;
  };
  const std::vector<Case> cases = {
      {"/tmp/.cfile-a", false, KRW::KRW_FILE_OPEN_ALWAYS, 0, true},
      {"/tmp/.cfile-b", false, KRW::KRW_FILE_OPEN_EXISTING, 0x80004005u, false},
      {"/tmp/.cfile-c", true, KRW::KRW_FILE_OPEN_EXISTING, 0, true},
      {"/tmp/.cfile-d", true, KRW::KRW_FILE_OPEN_ALWAYS, 0, true},
  };
  // Each case uses its own path, so a file made by one case cannot change the outcome of another.
  for (const Case& c : cases) {
    if (c.existing) {
      FILE* f = fopen(c.path, "wb");
      fputs("kept", f);
      fclose(f);
    }
    // Declared inside the loop, so each case starts with a CFile that has never been opened.
    KRW::CFile file;
    EXPECT_EQ(static_cast<std::uint32_t>(file.Create(c.path, 0, 0, c.creation, 0, nullptr, nullptr)),
              c.code)
        << c.path;
    // A stream exists exactly when Create returned 0.
    EXPECT_EQ(file.GetStream() != nullptr, c.code == 0) << c.path;
    // CloseSelf also returns 0 when Create failed and nothing was opened, as in the second case.
    EXPECT_EQ(file.CloseSelf(), 0);
    EXPECT_EQ(Exists(c.path), c.existsAfter) << c.path;
    if (c.existing) {
      FILE* f = fopen(c.path, "rb");
      char text[8] = {};
      // Asks for 8 bytes from a 4-byte file; a count of 4 shows the file was neither cut nor
      // extended.
      EXPECT_EQ(fread(text, 1, sizeof(text), f), 4u);
      fclose(f);
      EXPECT_STREQ(text, "kept") << "opening an existing file keeps its content";
    }
  }
}

void WriteFile(const char* path, const std::string& content) {
  FILE* f = fopen(path, "wb");
  ASSERT_NE(f, nullptr);
  fwrite(content.data(), 1, content.size(), f);
  fclose(f);
}

TEST(File, ReadAndSizeKeepThePosition) {
  const char* path = "/tmp/.cfile-read";
  WriteFile(path, "0123456789");
  KRW::CFile file;
  ASSERT_EQ(file.OpenRead(path), 0);
  char head[4] = {};
  ASSERT_EQ(file.Read(head, 3), 0);
  EXPECT_STREQ(head, "012");
  unsigned long long size = 0;
  // The size is queried in the middle of reading, after 3 of the 10 bytes.
  ASSERT_EQ(file.GetSize(size), 0);
  EXPECT_EQ(size, 10u);
  char rest[8] = {};
  EXPECT_EQ(file.Read(rest, 7), 0) << "the size query left the position after the first read";
  EXPECT_STREQ(rest, "3456789");
  // With all 10 bytes consumed, even a 1-byte read fails with the error code, not as a short read.
  EXPECT_EQ(static_cast<std::uint32_t>(file.Read(rest, 1)), 0x80004005u) << "at the end";

  // An object that was never opened fails both calls with the same code instead of touching a null
  // stream.
  KRW::CFile closed;
  EXPECT_EQ(static_cast<std::uint32_t>(closed.GetSize(size)), 0x80004005u);
  EXPECT_EQ(static_cast<std::uint32_t>(closed.Read(rest, 1)), 0x80004005u);
}

TEST(File, GetAllDataReadsWholeFilesOnly) {
  KRW::CBufferT<unsigned char> data;
  const unsigned char kept[] = {0xAA, 0xBB};
  // The buffer is pre-filled with two bytes so the failing calls below can be shown to leave it
  // untouched.
  data.SetCBuffer(kept, 2);

  EXPECT_FALSE(KRW::FileHelperT<char>::GetAllData("/tmp/.cfile-missing", data));
  EXPECT_FALSE(Exists("/tmp/.cfile-missing")) << "never created";
  // A directory path has to fail just like a missing file.
  EXPECT_FALSE(KRW::FileHelperT<char>::GetAllData("/tmp", data)) << "a directory";
  ASSERT_EQ(data.GetLength(), 2) << "a failure leaves the buffer as it was";

  // An embedded NUL, a 0xFF byte and 5000 more bytes check that reading is binary and not limited
  // to a first chunk.
  std::string binary("a\0b\xFF", 4);
  binary += std::string(5000, 'z');
  WriteFile("/tmp/.cfile-all", binary);
  ASSERT_TRUE(KRW::FileHelperT<char>::GetAllData("/tmp/.cfile-all", data));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(data.GetCBuffer()), data.GetLength()), binary);

  WriteFile("/tmp/.cfile-empty", "");
  // An empty file counts as success with length 0, which keeps it apart from the failures above.
  ASSERT_TRUE(KRW::FileHelperT<char>::GetAllData("/tmp/.cfile-empty", data));
  EXPECT_EQ(data.GetLength(), 0);
}

// Reads the 8 bytes of the file args[0] whole.
RNB_BODY(ReadsTheFileWhole) {
  // Runs in a process under another user id; call.Text(0) is the path that AsOtherUser passed in.
  KRW::CBufferT<unsigned char> data;
  const bool read = KRW::FileHelperT<char>::GetAllData(call.Text(0).c_str(), data);
  // Passes only if the read succeeded with exactly 8 bytes, the length of "settings".
  return rnbtest::Pass(read && data.GetLength() == 8);
}

TEST(File, GetAllDataNeedsNoWriteAccess) {
  const char* path = "/tmp/.cfile-readonly";
  WriteFile(path, "settings");
  // Nobody may write the file now, so GetAllData has to open it for reading only.
  ASSERT_EQ(chmod(path, 0444), 0);
  // A result of -1 means the helper could not switch to uid 65534 at all, which differs from the
  // body failing.
  const long long status = rnbtest::AsOtherUser(65534, "ReadsTheFileWhole", {path});
  if (status == -1) GTEST_SKIP() << "no other user id in this namespace";
  EXPECT_EQ(status, 0) << "a file the caller may only read is read whole";
}

// The child takes a write lock and then changes it to a read lock. After each step the parent
// inspects the lock through its own descriptor.
TEST(FileLock, LocksSeenAcrossProcesses) {
  const char* path = "/tmp/.lock-test";
  int fd = open(path, O_RDWR | O_CREAT, 0666);
  ASSERT_GE(fd, 0);
  // toParent carries the child's one-byte notice that a lock is held, and toChild carries the
  // parent's reply to go on. This keeps the two processes in lockstep.
  int toChild[2], toParent[2];
  ASSERT_EQ(pipe(toChild), 0);
  ASSERT_EQ(pipe(toParent), 0);
  pid_t child = rnbtest::ForkOfOneThread();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child opens its own descriptor; fcntl locks belong to processes, so its locks conflict
    // with the parent's descriptor.
    FL::CFileLock lock;
    int cfd = open(path, O_RDWR);
    char c = 0;
    // Exit codes 1 to 4 name the step that failed in the child, and WEXITSTATUS reports them to
    // the parent.
    if (lock.Lock_Set(cfd, FL::FL_LOCK_WRITE) != 0) _exit(1);
    if (write(toParent[1], "w", 1) != 1 || read(toChild[0], &c, 1) != 1) _exit(2);
    if (lock.Lock_Set(cfd, FL::FL_LOCK_READ) != 0) _exit(3);
    if (write(toParent[1], "r", 1) != 1 || read(toChild[0], &c, 1) != 1) _exit(4);
    // _exit leaves without running the gtest and stdio teardown copied from the parent.
    _exit(0);
  }
  FL::CFileLock lock;
  char c = 0;
  pid_t holder = 0;
  ASSERT_EQ(read(toParent[0], &c, 1), 1);
  // Lock_Set has to report the conflict with 1 and return at once. The child waits on toChild
  // until this process writes, so a lock call that waited would never be granted.
  EXPECT_EQ(lock.Lock_Set(fd, FL::FL_LOCK_WRITE), 1);
  EXPECT_EQ(lock.Lock_Get(fd, &holder), FL::FL_WRITE_LOCKED);
  EXPECT_EQ(holder, child);
  ASSERT_EQ(write(toChild[1], "n", 1), 1);
  ASSERT_EQ(read(toParent[0], &c, 1), 1);
  holder = 0;
  EXPECT_EQ(lock.Lock_Get(fd, &holder), FL::FL_READ_LOCKED);
  EXPECT_EQ(holder, child);
  // The parent's read lock coexists with the read lock the child still holds.
  EXPECT_EQ(lock.Lock_Set(fd, FL::FL_LOCK_READ), 0) << "read locks share";
  // This drops only the parent's lock; the child keeps its read lock until it exits.
  EXPECT_EQ(lock.Lock_Set(fd, FL::FL_LOCK_UNLOCK), 0);
  ASSERT_EQ(write(toChild[1], "n", 1), 1);
  int status = 0;
  // The child's locks go away when it exits, so the file is free afterwards.
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(lock.Lock_Get(fd, &holder), FL::FL_FREE);
  EXPECT_EQ(lock.Lock_Set(fd, FL::FL_LOCK_WRITE), 0);
  // A query that fails is reported as such, not as somebody's lock.
  holder = 1234;
  EXPECT_EQ(lock.Lock_Get(-1, &holder), FL::FL_QUERY_FAILED);
  // A failed query resets holder to 0 instead of leaving a pid from an earlier call.
  EXPECT_EQ(holder, 0);
  // A bad descriptor makes Lock_Set return 1, the same result as a conflict.
  EXPECT_EQ(lock.Lock_Set(-1, FL::FL_LOCK_WRITE), 1);
  close(fd);
  for (int f : {toChild[0], toChild[1], toParent[0], toParent[1]}) close(f);
}

}  // namespace
