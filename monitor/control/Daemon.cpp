// Start-up of ZizeWatch.
#include "control/Daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "KavroPaths.h"
#include "control/ControlServer.h"
#include "krw.h"
#include "krwcategories.h"
#include "registry/CDevStorage.h"
#include "registry/CEventStorage.h"
#include "registry/RuntimeFiles.h"

FL::CFileLock g_Filelock;

namespace {

constexpr std::uint32_t kLevelInfo = KRW::KRW_TRACE_LEVEL_INFO;
// How long the start waits for the hot-plug thread to watch the bus.
constexpr int kPlugThreadSetupMs = 10000;

}  // namespace

int ThreadCreate(pthread_t* id, int flags, void* (*routine)(void*), void* arg) {
  pthread_attr_t attributes;
  int rc = pthread_attr_init(&attributes);
  if (rc != 0) return rc;
  if ((flags & 1) != 0) rc = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  if (rc == 0) rc = pthread_create(&thread, &attributes, routine, arg);
  pthread_attr_destroy(&attributes);
  if (rc == 0 && id != nullptr) *id = thread;
  return rc;
}

namespace {

// Appends text to a buffer of a signal handler; the position after it.
char* Put(char* at, char* end, const char* text) {
  while (at < end && *text != '\0') *at++ = *text++;
  return at;
}

char* PutDecimal(char* at, char* end, int value) {
  char digits[12];
  int n = 0;
  unsigned int magnitude = value < 0 ? 0u - static_cast<unsigned int>(value) : value;
  do {
    digits[n++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0 && at < end) *at++ = '-';
  while (n > 0 && at < end) *at++ = digits[--n];
  return at;
}

}  // namespace

int StopWith(int code, const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  if (n < 0) return code;
  KRW_TRACE(g_DevSockTrace, KRW::KRW_TRACE_LEVEL_ERROR, "%s\n", line);
  std::fprintf(stderr, "ZizeWatch: %s\n", line);
  return code;
}

void sigroutine(int) {
  // Async-signal-safe calls only: the line is put together by hand and written at once
  // (strerrordesc_np reads a constant table, unlike strerror it takes no locale).
  const int error = errno;
  char text[160];
  char* const end = text + sizeof(text) - 1;
  char* at = Put(text, end, "Get a signal -- SIGPIPE errno:");
  at = PutDecimal(at, end, error);
  at = Put(at, end, " info:");
  const char* description = strerrordesc_np(error);
  at = Put(at, end, description != nullptr ? description : "");
  *at++ = '\n';
  ssize_t rc = ::write(STDOUT_FILENO, text, static_cast<size_t>(at - text));
  (void)rc;
  errno = error;
}

int TakeInstanceLock() {
  // Never through anything planted at the name; the file is the daemon's own, 0644, so that no
  // other user can take its write lock and keep the daemon from starting.
  static int lockFd = -1;
  const char* const path = KavroPaths::kDaemonLockFile;
  lockFd = zizewatch::OpenOwnLockFile(path);
  if (lockFd < 0) {
    const int error = errno;
    KRW_TRACE(g_DevSockTrace, kLevelInfo, "Open File Err!!!:%d errinfo:%s!!!\n", error,
              std::strerror(error));
    // Without its own lock file the daemon could not tell a second instance: an entry at the
    // name that it may not clear (another user's, in the sticky /tmp, when it does not run as
    // root) refuses the start as a lock held does.
    struct stat st {};
    if (::lstat(path, &st) == 0 && st.st_uid != ::geteuid()) {
      return StopWith(kExitLockHeld,
                      "not started: its lock file %s is user %u's, which user %u cannot replace "
                      "(a ZizeWatch of that user may run): %s",
                      path, static_cast<unsigned>(st.st_uid), static_cast<unsigned>(::geteuid()),
                      std::strerror(error));
    }
    return StopWith(kExitLockHeld, "not started: its lock file %s cannot be made its own: %s",
                    path, std::strerror(error));
  }
  if (g_Filelock.Lock_Set(lockFd, FL::FL_LOCK_WRITE) == 0) return 0;
  KRW_TRACE(g_DevSockTrace, kLevelInfo, "Set write lock filed errno =%d!!!\n", errno);
  pid_t holder = 0;
  const int state = g_Filelock.Lock_Get(lockFd, &holder);
  if (state == FL::FL_WRITE_LOCKED) {
    KRW_TRACE(g_DevSockTrace, kLevelInfo, "Write lock already set by Pid = %d !!!\n",
              static_cast<int>(holder));
    if (lockFd >= 0) ::close(lockFd);
    lockFd = -1;
    return StopWith(kExitLockHeld, "not started: another instance runs (process %d holds %s)",
                    static_cast<int>(holder), path);
  }
  KRW_TRACE(g_DevSockTrace, kLevelInfo, "Get write lock  GetLock ret = %d !!!\n", state);
  return 0;
}

void RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  const rlim_t soft = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    KRW_TRACE(g_DevSockTrace, KRW::KRW_TRACE_LEVEL_ERROR,
              "descriptor limit stays at %lu: %s\n", static_cast<unsigned long>(soft),
              std::strerror(errno));
  }
}

int RunDaemon(const DaemonParts& parts) {
  if (TakeInstanceLock() != 0) return kExitLockHeld;
  RaiseDescriptorLimit();

  struct sigaction action {};
  action.sa_handler = sigroutine;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);

  CDevStorage& devices = CDevStorage::Instance();
  devices.SetProxyFactory(parts.openKey);
  static CControlServer server(devices, CEventStorage::Instance());
  server.SetHomePageRequest(parts.homePage);

  if (parts.plugThread != nullptr) {
    // The hot-plug thread posts on a channel of the daemon's own: its messages never wait behind
    // other users' connections. Without one it posts to the control socket.
    static int channel = -1;
    channel = server.OpenDaemonChannel();
    pthread_t id;
    const int rc = ThreadCreate(&id, 1, parts.plugThread, channel >= 0 ? &channel : nullptr);
    if (rc != 0) {
      KRW_TRACE(g_DevSockTrace, KRW::KRW_TRACE_LEVEL_ERROR, "ThreadCreate failed %d\n", rc);
      if (channel >= 0) ::close(channel);
    }
    KRW_TRACE(g_DevSockTrace, kLevelInfo, "after ThreadCreate\n");
    if (rc == 0 && parts.plugThreadWatching != nullptr &&
        !parts.plugThreadWatching(kPlugThreadSetupMs)) {
      KRW_TRACE(g_DevSockTrace, KRW::KRW_TRACE_LEVEL_ERROR,
                "hot-plug thread not watching after %d ms: started without it\n",
                kPlugThreadSetupMs);
    }
  }
  zizewatch::ListenStep failed = zizewatch::ListenStep::kNone;
  if (server.CreateListener(&failed) != 0) {
    const int error = errno;
    return StopWith(kExitNoControlSocket, "not started: its control socket %s cannot be made (%s: %s)",
                    KavroPaths::kControlSocket, zizewatch::ListenStepName(failed),
                    std::strerror(error));
  }
  if (server.Run() != 0) return StopWith(kExitNoControlSocket, "stopped: its event loop cannot run");
  return 0;
}
