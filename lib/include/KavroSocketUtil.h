// Socket, lock and time helpers shared by the token library and ZizeWatch: socket paths in /tmp,
// Unix socket addresses, non-blocking mode, the peer of a Unix socket, the named lock of a
// device and time differences.
#ifndef KAVRO_SOCKET_UTIL_H
#define KAVRO_SOCKET_UTIL_H

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/un.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "krwstring.h"
#include "krwtrace.h"

// Size of every path buffer of the socket code.
constexpr std::size_t KAVRO_PATH_SIZE = 1024;

// Sets O_NONBLOCK on the descriptor: 0; the negative result of the flag query when that fails;
// -1 when the flags cannot be set.
int setnonblock(int fd);

// Writes "/tmp/.<name>.<extension>" into out (KAVRO_PATH_SIZE bytes), e.g. /tmp/.QVT_RNB.sock.
// Returns 0, or -1 (out empty) when a name is null or the path does not fit.
int GetTmpPath(char* out, const char* name, const char* extension);

// Fills a Unix socket address with path and sets length to the bytes in use (family, path and its
// terminating zero). A path the address cannot hold whole is refused (-1): cutting it would name
// another socket. 0 on success.
int FillUnixAddress(const char* path, sockaddr_un* address, socklen_t* length);

// A new AF_UNIX stream socket, closed on exec, with SO_REUSEADDR, never on descriptors 0 to 2:
// a socket the system hands out there (a process started with standard input closed) is moved
// above them, so that 0 keeps meaning "no socket" and no socket stands in for standard input.
// The descriptor, or -1 (errno tells why).
int NewUnixStreamSocket();

// Writes all bytes to a connected socket: waits without time-out until it takes more (an
// interrupted wait is repeated), then sends with MSG_NOSIGNAL (a closed peer raises no SIGPIPE;
// EINTR and EAGAIN are retried). 0 when every byte is out; -1 the wait failed or a send took
// nothing; -2 the socket was not writable or a send failed; -3 the wait ended without room.
// When trace is given, the -3 case and both send failures are traced there at level 3 with the
// error number and its text.
int SendWhenWritable(int fd, const unsigned char* data, std::uint32_t length,
                     const KRW::CTraceCategory* trace);

// How RecvWhenReadable waits and reports.
struct RecvWait {
  // Milliseconds the wait may take in all, on the monotonic clock (a step of the wall clock
  // neither cuts it short nor stretches it); kRecvNoLimit: no limit.
  std::uint32_t timeoutMs;
  // Looked at once a second while a wait without limit runs; set: the receive gives up (-1).
  // Null: nothing can end such a wait but the peer.
  const std::atomic<std::uint32_t>* cancel;
  // Failures traced at level 3 with the error number and its text; null: none traced.
  const KRW::CTraceCategory* trace;
  // Result when the time-out runs out during a wait (the token library's client reports -1, the
  // daemon's -2); a deadline already past when a wait would begin always gives -2.
  int expired;
};
constexpr std::uint32_t kRecvNoLimit = 0xFFFFFFFFu;

// Waits until the socket is readable and reads once, at most *length bytes; *length becomes the
// count read (0 on failure). 0; -1 end of stream, a read or wait error, cancelled; -2 deadline
// passed, or a socket the wait did not report readable; wait.expired when the time-out ran out.
// Interrupted waits and reads (EINTR, EAGAIN) go on. On failure errno tells why: the failing
// call's error, 0 at the end of the stream, ETIMEDOUT, or ECANCELED.
int RecvWhenReadable(int fd, unsigned char* buffer, std::uint32_t* length, const RecvWait& wait);

// The user id of the process at the other end of a connected Unix socket (SO_PEERCRED); 0 or -1.
int GetPeerUid(int fd, uid_t* uid);
// Whether a peer of that user id may be trusted with what belongs to this process's user:
// root, or this process's own effective user.
bool IsTrustedPeerUid(uid_t uid);

// Takes the named lock of a device without waiting: the process-shared named mutex (a System V
// semaphore, released by the system when its holder ends) named /tmp/.<device name>.sem. No file
// is created. 0 when taken; -1 when the mutex can be neither created nor opened; otherwise the
// mutex's failure code (0x8000000B while another holder has it).
int LockForDev(const KRW::CString& deviceName);
// Gives the device's named lock back once and removes it from the system. 0; 0x80004005 when no
// such lock exists; otherwise the code of the failing step.
int RemoveSemFile(const KRW::CString& deviceName);

// later - earlier in microseconds.
std::int64_t time_sub(const timeval& later, const timeval& earlier);

#endif
