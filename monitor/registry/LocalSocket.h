// Unix-domain socket pieces the daemon's servers share: the listening socket of a fixed path
// (mode 0666 for every local user), bounded waits and the peer's credentials.
#ifndef ZIZEWATCH_LOCAL_SOCKET_H
#define ZIZEWATCH_LOCAL_SOCKET_H

#include <sys/types.h>

#include <cstddef>
#include <functional>

#include "unix/krwunix.fd.h"

namespace zizewatch {

// The system's descriptor owner, under the name the daemon's code uses.
using KRW::UniqueFd;

// The step at which setting up a listening socket failed.
enum class ListenStep { kNone, kPath, kSocket, kOption, kBind, kListen, kNonBlocking };

// Mode of the socket files: every local user may connect.
constexpr mode_t kSocketFileMode = 0666;

// Creates a stream socket with SO_REUSEADDR, clears whatever is at that path (an old socket file
// or anything planted there, see RuntimeFiles.h), binds it, gives the new file kSocketFileMode
// (without touching the process's umask), listens with the given backlog and makes the listening
// socket non-blocking. On failure returns an empty owner, sets *failed to the
// step and leaves errno as that step left it.
UniqueFd CreateListenSocket(const char* path, int backlog, ListenStep* failed);
// The system call of a step, for messages: "socket", "bind", ...
const char* ListenStepName(ListenStep step);

// Removes a socket file, or whatever else is at its path; 0 whether or not anything was there.
int RemoveSockFile(const char* path);

// Waits until fd is ready for the poll events or timeoutMs passes (-1: no limit), going on after
// interruptions. 1 ready (also on hang-up or error of the descriptor), 0 timed out, -1 failed.
int WaitFd(int fd, short events, int timeoutMs);

// Writes all n bytes with MSG_NOSIGNAL, waiting for room in slices of at most sliceMs. Before
// each slice giveUp (when given) is asked whether to stop. Returns 0 when everything is out,
// -1 on a send error, a peer that took nothing, or when giveUp said so.
int SendAll(int fd, const void* data, size_t n, int sliceMs, const std::function<bool()>& giveUp);

// The peer's process, user and group ids of a connected Unix socket; false when unknown.
bool GetPeerCredentials(int fd, pid_t* pid, uid_t* uid, gid_t* gid);

}  // namespace zizewatch

#endif
