// Start-up of ZizeWatch.
#include "control/Daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "KavroPaths.h"
#include "control/ControlServer.h"
#include "krw.h"
#include "krwcategories.h"
#include "registry/CDevStorage.h"
#include "registry/CEventStorage.h"

FL::CFileLock g_Filelock;

namespace {

constexpr std::uint32_t kLevelInfo = KRW::KRW_TRACE_LEVEL_INFO;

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

void sigroutine(int) {
  // Only async-signal-safe calls here: format by hand, one write.
  const int error = errno;
  char text[256];
  const char* description = strerrordesc_np(error);
  const int n = std::snprintf(text, sizeof(text), "Get a signal -- SIGPIPE errno:%d info:%s\n",
                              error, description != nullptr ? description : "");
  if (n > 0) {
    ssize_t rc = ::write(STDOUT_FILENO, text, static_cast<size_t>(n) < sizeof(text) ? n : sizeof(text) - 1);
    (void)rc;
  }
  errno = error;
}

int TakeInstanceLock() {
  // Never through a link planted in /tmp; the mode is set on the descriptor, not by a shell.
  static int lockFd = -1;
  lockFd = ::open(KavroPaths::kDaemonLockFile, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (lockFd < 0) {
    KRW_TRACE(g_DevSockTrace, kLevelInfo, "Open File Err!!!:%d errinfo:%s!!!\n", errno,
              std::strerror(errno));
  } else {
    (void)::fchmod(lockFd, 0777);  // fails harmlessly on a file another user created
  }
  if (g_Filelock.Lock_Set(lockFd, FL::FL_LOCK_WRITE) == 0) return 0;
  KRW_TRACE(g_DevSockTrace, kLevelInfo, "Set write lock filed errno =%d!!!", errno);
  pid_t holder = 0;
  const int state = g_Filelock.Lock_Get(lockFd, &holder);
  if (state == FL::FL_WRITE_LOCKED) {
    KRW_TRACE(g_DevSockTrace, kLevelInfo, "Write lock already set by Pid = %d !!!",
              static_cast<int>(holder));
    if (lockFd >= 0) ::close(lockFd);
    lockFd = -1;
    return kExitLockHeld;
  }
  KRW_TRACE(g_DevSockTrace, kLevelInfo, "Get write lock  GetLock ret = %d !!!", state);
  return 0;
}

int RunDaemon(const DaemonParts& parts) {
  if (TakeInstanceLock() != 0) return kExitLockHeld;

  struct sigaction action {};
  action.sa_handler = sigroutine;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);

  CDevStorage& devices = CDevStorage::Instance();
  devices.SetProxyFactory(parts.openKey);
  static CControlServer server(devices, CEventStorage::Instance());
  if (server.CreateListener() != 0) return kExitNoControlSocket;
  server.SetHomePageRequest(parts.homePage);

  if (parts.plugThread != nullptr) {
    pthread_t id;
    const int rc = ThreadCreate(&id, 1, parts.plugThread, nullptr);
    if (rc != 0) {
      KRW_TRACE(g_DevSockTrace, KRW::KRW_TRACE_LEVEL_ERROR, "ThreadCreate failed %d\n", rc);
    }
    KRW_TRACE(g_DevSockTrace, kLevelInfo, "after ThreadCreate\n");
  }
  return server.Run() == 0 ? 0 : kExitNoControlSocket;
}
