// Start-up of ZizeWatch: the single-instance lock on /tmp/ZizeWatch_RNB.lock, the SIGPIPE
// handler, the hot-plug thread, the control socket once that thread watches the bus, and the
// control loop.
#ifndef ZIZEWATCH_DAEMON_H
#define ZIZEWATCH_DAEMON_H

#include <pthread.h>

#include "control/HomePageRequest.h"
#include "registry/KeyCommandProxy.h"
#include "unix/krwunix.file.h"

// Exit codes of a start that fails.
constexpr int kExitLockHeld = 2;
constexpr int kExitNoControlSocket = -1;

// The parts of the daemon that start-up wires together.
struct DaemonParts {
  // Makes the command proxy (device session and caches) of each arriving key.
  KeyCommandProxyFactory openKey;
  // Body of the hot-plug thread, started detached with a pointer to the descriptor of the
  // daemon's own channel to the control loop (null when there is none); none: keys arrive only by
  // message.
  void* (*plugThread)(void*) = nullptr;
  // Waits at most a time-out in milliseconds until the hot-plug thread watches the bus (true when
  // it does). The control socket is made only then: a key plugged in once it answers is a new
  // arrival, never taken for one that was there at the start (which an earlier daemon may have
  // left verified). None: no wait.
  bool (*plugThreadWatching)(int timeoutMs) = nullptr;
  // Called after every key arrival; none: no home-page request.
  IHomePageRequest* homePage = nullptr;
};

// The lock on the single-instance file, held for the life of the process.
extern FL::CFileLock g_Filelock;

// Says why the daemon stops, in one line on standard error ("ZizeWatch: " and the text) and in
// its trace file; returns code, the exit code.
int StopWith(int code, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Creates a POSIX thread, detached when bit 0 of flags is set; 0 or the pthread error number.
int ThreadCreate(pthread_t* id, int flags, void* (*routine)(void*), void* arg);
// The SIGPIPE handler: reports the signal on standard output and returns.
void sigroutine(int signo);
// Takes the single-instance write lock: 0 to go on starting, kExitLockHeld when another process
// holds it or the lock file cannot be made the daemon's own. The descriptor stays open for the
// life of the process.
int TakeInstanceLock();
// Raises the soft limit of open descriptors to the hard one: every client connection and key
// costs descriptors.
void RaiseDescriptorLimit();
// Starts the daemon and runs its loop. Returns only when start-up fails (kExitLockHeld,
// kExitNoControlSocket); the daemon otherwise runs until a signal ends it.
int RunDaemon(const DaemonParts& parts);

#endif
