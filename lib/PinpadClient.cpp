// The PIN pad daemon client: one request per connection, the in-process fallback when the daemon
// is busy, and the raw command exchange on a key connection.
#include "PinpadClient.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "KavroPaths.h"
#include "KavroPinpad.h"
#include "KavroProtocol.h"
#include "KavroSocketUtil.h"
#include "PinpadStart.h"
#include "krwapi.h"
#include "unix/krwunix.fd.h"

namespace {

// The result of a request that failed on this side.
constexpr int kFailed = static_cast<int>(PINPAD_RESULT_FAILED);
constexpr useconds_t kConnectPauseUs = 300 * 1000;
constexpr int kConnectPauseMs = static_cast<int>(kConnectPauseUs / 1000);
// A raw key exchange reads at most this much of a reply.
constexpr unsigned kKeyReplyRead = 1024;

std::atomic<PinpadButtonPollCallback> g_signPoll{nullptr};
std::atomic<unsigned int> g_keyReplyTimeoutMs{KAVRO_KEY_REPLY_TIMEOUT_MS};

// Waits until the descriptor can be read (or written); false when the wait itself fails.
bool WaitFor(int descriptor, short events) {
  for (;;) {
    pollfd p{descriptor, events, 0};
    const int ready = ::poll(&p, 1, -1);
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

// One write that raises no SIGPIPE on a socket whose peer has gone (a plain write elsewhere).
ssize_t WriteSome(int descriptor, const void* data, std::size_t count) {
  const ssize_t n = ::send(descriptor, data, count, MSG_NOSIGNAL);
  if (n < 0 && errno == ENOTSOCK) return ::write(descriptor, data, count);
  return n;
}

const tagPinpadDaemonParam* AsRequest(const unsigned char* request) {
  return reinterpret_cast<const tagPinpadDaemonParam*>(request);
}

bool IsTextConfirmation(const tagPinpadDaemonParam& request) {
  return request.nFunctionType == PINPAD_FUNC_BUTTON &&
         request.nPadType == PAD_USE_TYPE_SIGNCONFIRM;
}

bool IsHomePage(const tagPinpadDaemonParam& request) {
  return request.nFunctionType == PINPAD_FUNC_PIN && request.nPadType == PAD_USE_TYPE_OPENWEB;
}

bool IsTrustedDaemon(int socket) {
  uid_t uid = 0;
  return GetPeerUid(socket, &uid) == 0 && IsTrustedPeerUid(uid);
}

// A text confirmation's blocks must be readable where they claim to be.
bool BlocksAreSound(const tagPinpadDaemonParam& request) {
  const tagPADPARAM& p = request.padParam;
  return (p.pbInsRecv != nullptr || p.nInsRecvLen == 0) &&
         (p.pbFontMap != nullptr || p.nFontMapLen == 0);
}

// A connection to the daemon socket of user uid, in that user's folder (PinpadFolder.h), taken
// only when the file is a socket of that user and the process that accepts runs as that user; -1
// otherwise. The connect never waits.
int ConnectToDaemonOf(uid_t uid, const std::string& folder) {
  const std::string path = PinpadSocketIn(folder);
  struct stat st {};
  if (path.empty() || ::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) ||
      st.st_uid != uid)
    return -1;
  sockaddr_un address{};
  socklen_t length = 0;
  if (FillUnixAddress(path.c_str(), &address, &length) != 0) return -1;
  KRW::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (socket.get() < 0 ||
      ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0)
    return -1;
  uid_t peer = 0;
  if (GetPeerUid(socket.get(), &peer) != 0 || peer != uid) return -1;
  const int flags = ::fcntl(socket.get(), F_GETFL);
  if (flags < 0 || ::fcntl(socket.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return -1;
  return socket.release();
}

// Root's home-page request to the daemon of a user who runs one; every wait bounded, since that
// daemon is a process of another user. Its reply as the daemon's is read; 0xE011FFFF when there
// is no such daemon, it is busy (the home page is not opened in this process) or it does not
// answer in time.
int SendHomePageToUserDaemon(unsigned char* request, unsigned int length) {
  KRW::UniqueFd socket(connectToUserPinpadDaemon());
  if (socket.get() < 0) return kFailed;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kHomePageReplyMs);
  std::int32_t count = -1;
  if (ReadnBefore(socket.get(), &count, sizeof(count), deadline) < 0 || count != 0) return kFailed;
  reinterpret_cast<tagPinpadDaemonParam*>(request)->bHasDescriptor = 0;
  if (Writen(socket.get(), request, length) < 0) return -1;
  std::uint32_t replyLength = 0;
  unsigned char reply[PINPAD_RESULT_SIZE];
  if (ReadnBefore(socket.get(), &replyLength, sizeof(replyLength), deadline) < 0 ||
      replyLength != PINPAD_RESULT_SIZE ||
      ReadnBefore(socket.get(), reply, sizeof(reply), deadline) < 0)
    return kFailed;
  return static_cast<int>(KRW::Helper::BigEndian::UInt32FromBytes(reply));
}

// Whether the monitor daemon ended a key connection and said so: its error reply 0xE0110063 is
// there to read (left for the connection's other holder).
bool KeyConnectionEndedByMonitor(int descriptor) {
  unsigned char said[6];
  const ssize_t n = ::recv(descriptor, said, sizeof(said), MSG_PEEK | MSG_DONTWAIT);
  return n == static_cast<ssize_t>(sizeof(said)) && said[4] == 0xFF && said[5] == 0xFF &&
         KRW::Helper::BigEndian::UInt32FromBytes(said) == KAVRO_E_KEY_SERVED_OTHERS;
}

// An announced confirmation whose PIN pad is still on its way when the monitor daemon's time for
// its first poll is up: nothing can poll the key in time, and while others wait the monitor daemon
// ends the wait itself as it sets the connection aside (alone on the key it keeps it). The wait is
// ended here on the key alike, before the PIN pad could come (FD 09 1B 00 00: the operation
// without its effect, no PIN try spent; on a connection set aside that step is refused, the wait
// already ended), and the confirmation comes to what the monitor daemon's end gives, so that the
// token library begins the operation again, its PIN pad meanwhile up: 0xE0110063, or the lost
// connection (0xA0120008).
int EndConfirmationOfALatePinpad(int descriptor) {
  unsigned char end[sizeof(kPinpadEndConfirmCommand)];
  std::memcpy(end, kPinpadEndConfirmCommand, sizeof(end));
  unsigned int length = 0;
  const std::uint32_t answer = PinpadPollCodeFromStatus(
      sendToAndRecvFromSocket(descriptor, end, sizeof(end), nullptr, &length));
  return static_cast<int>(answer == PINPAD_POLL_CONNECTION_LOST ? PINPAD_POLL_CONNECTION_LOST
                                                                : PINPAD_POLL_CONNECTION_ENDED);
}

// Start script, connection and worker count shared by every kind of request. Returns the
// connected socket (or -1) and the count (-1 when it could not be read).
int OpenRequest(int* count) {
  const KRW::UniqueFd start(startPinpadDaemon());
  const int socket = tryToConnectToServer(10, kPinpadStartingMs, start.get());
  *count = socket < 0 ? -1 : getWorkNum(socket);
  return socket;
}

}  // namespace

// ---- one request --------------------------------------------------------------------------------

int sendToAndRecvFromPinpadDaemon(int descriptor, unsigned char* request, unsigned int length) {
  if (request == nullptr || length < PINPAD_REQUEST_SIZE) return kFailed;
  const tagPinpadDaemonParam& header = *AsRequest(request);
  if (IsTextConfirmation(header) && !BlocksAreSound(header))
    return kFailed;

  setFileFdNoInherit(descriptor);
  if (::geteuid() == 0 && IsHomePage(header)) return SendHomePageToUserDaemon(request, length);
  // The key waits for its button and the PIN pad is to poll it, perhaps only once the daemon
  // this call starts is up: the monitor daemon is told, so that it gives the first poll that
  // time. A connection lost or ended meanwhile, or no answer within the key-reply bound, ends the
  // confirmation here as the first poll would (and no late answer is left to pass for a poll's);
  // any other answer changes nothing.
  const bool announced = descriptor > 0 && header.nFunctionType == PINPAD_FUNC_BUTTON;
  if (announced) {
    unsigned char coming[] = {0x11, 0x11, KAVRO_KEY_OP_PINPAD_COMING};
    unsigned int answered = 0;
    const std::uint32_t told = PinpadPollCodeFromStatus(
        sendToAndRecvFromSocket(descriptor, coming, sizeof(coming), nullptr, &answered));
    if (told == PINPAD_POLL_CONNECTION_LOST || told == PINPAD_POLL_CONNECTION_ENDED)
      return static_cast<int>(told);
  }
  const KRW::UniqueFd start(startPinpadDaemon());
  // The daemon started for an announced confirmation has the time the monitor daemon gives its
  // first poll; should the monitor daemon have ended the key connection meanwhile, that is what
  // the confirmation comes to. A PIN pad still on its way then (its start under way, or its
  // daemon holding its lock) is late: the confirmation is ended so that it is begun again.
  constexpr int kAnnouncedMs = static_cast<int>(kPinpadStartTries * kConnectPauseUs / 1000);
  KRW::UniqueFd socket(announced
                           ? tryToConnectToServer(kPinpadStartTries, kAnnouncedMs, start.get())
                           : tryToConnectToServer(10, kPinpadStartingMs, start.get()));
  if (socket.get() < 0) {
    if (!announced) return kFailed;
    if (KeyConnectionEndedByMonitor(descriptor))
      return static_cast<int>(PINPAD_POLL_CONNECTION_ENDED);
    if (PinpadStartUnderWay(start.get()) || PinpadDaemonHoldsLock(::geteuid()))
      return EndConfirmationOfALatePinpad(descriptor);
    return kFailed;
  }
  if (!IsTrustedDaemon(socket.get())) {
    LogMsgPinpadDaemon("sendToAndRecvFromPinpadDaemon", "daemon of another user refused\n");
    return kFailed;
  }
  const int count = getWorkNum(socket.get());
  if (count < 0) return kFailed;

  unsigned char reply[PINPAD_REPLY_CAPACITY] = {};
  unsigned int replyLength = sizeof(reply);
  // A busy daemon gets nothing more: its worker sees the end of the stream at once, whatever
  // the request then does in this process.
  if (count != 0) socket.reset();
  return handleInfoFromWorkNum(socket.get(), descriptor, count, request, length, reply,
                               &replyLength);
}

int sendToPinpadDaemonForOpenWaitDlg(unsigned char* request, unsigned int length) {
  if (request == nullptr || length < PINPAD_REQUEST_SIZE) return -1;
  int count = 0;
  KRW::UniqueFd socket(OpenRequest(&count));
  if (socket.get() < 0) return -1;
  return Writen(socket.get(), request, length);
}

int sendToAndRecvFromPinpadDaemonForChooseFile(unsigned char* request, unsigned int length,
                                               char* path) {
  if (request == nullptr || length < PINPAD_REQUEST_SIZE) return 0;
  unsigned char reply[PINPAD_REPLY_CAPACITY] = {};
  unsigned int replyLength = sizeof(reply);
  {
    int count = 0;
    KRW::UniqueFd socket(OpenRequest(&count));
    if (socket.get() < 0 || count < 0 || !IsTrustedDaemon(socket.get())) return 0;
    if (count != 0) socket.reset();
    handleInfoFromWorkNum(socket.get(), -1, count, request, length, reply, &replyLength);
  }
  if (reply[0] != 0 && path != nullptr && replyLength > 1) {
    std::memcpy(path, reply + 1, replyLength - 1);
  }
  return reply[0];
}

// ---- the daemon of a user -----------------------------------------------------------------------

int connectToUserPinpadDaemon() {
  std::map<uid_t, std::string> folders = PinpadUserFolders();
  // This process's own user's by its own rule: its runtime folder its own environment may name.
  folders[::geteuid()] = PinpadDaemonFolder(::geteuid());
  // Users other than root by their ids (the map's order), then root's own daemon.
  for (const auto& [uid, folder] : folders) {
    if (uid == 0) continue;
    const int socket = ConnectToDaemonOf(uid, folder);
    if (socket >= 0) return socket;
  }
  const auto root = folders.find(0);
  return root != folders.end() ? ConnectToDaemonOf(0, root->second) : -1;
}

// ---- the steps of a request ---------------------------------------------------------------------

int startPinpadDaemon() {
  // The daemon's own lock stops a second copy; the start's token and the connection tries tell
  // the rest.
  return RunPinpadStartScript(KavroPaths::kPinpadStartScript);
}

void setFileFdNoInherit(int descriptor) {
  if (descriptor <= 0) return;
  const int flags = ::fcntl(descriptor, F_GETFD);
  if (flags < 0) return;
  ::fcntl(descriptor, F_SETFD, flags | FD_CLOEXEC);
}

int connectToServer(int socket, sockaddr* address, int addressLength) {
  return ::connect(socket, address, static_cast<socklen_t>(addressLength)) == 0 ? 0 : -1;
}

int tryToConnectToServer(unsigned tries, int startingMs, int start) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  KRW::UniqueFd socket(fd);
  const int reuse = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse)) != 0) return -1;
  const auto bound = std::chrono::steady_clock::now() + std::chrono::milliseconds(startingMs);
  // Tries while no daemon of this user was on its way, and whether one was seen; whether the
  // start this request made is still under way.
  unsigned missed = 0;
  bool starting = false;
  bool underWay = start >= 0;
  for (;;) {
    // Found anew each try: a daemon that is just starting may make its folder meanwhile. The
    // address is given whole (110 bytes), its unused end zeroed.
    const std::string path = PinpadSocketPath(::geteuid());
    sockaddr_un address{};
    socklen_t used = 0;
    if (FillUnixAddress(path.c_str(), &address, &used) == 0 &&
        connectToServer(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0)
      return socket.release();
    // A start under way, or a daemon holding its lock, is on its way: its tries do not count,
    // within the bound. A daemon seen on its way that let the lock go ended without listening:
    // nothing comes, unless this request's own start is still under way.
    const bool held = PinpadDaemonHoldsLock(::geteuid());
    if (underWay) underWay = PinpadStartUnderWay(start);
    if (starting && !held && !underWay) return -1;
    starting = held || (starting && underWay);
    const auto pause = std::chrono::microseconds(kConnectPauseUs);
    const bool last = (!held && !underWay && ++missed >= tries) ||
                      std::chrono::steady_clock::now() + pause > bound;
    if (last) {
      ::usleep(kConnectPauseUs);
      return -1;
    }
    // The end of the start (its daemon listening, or nothing more to come) ends the pause early.
    if (underWay) {
      underWay = PinpadStartUnderWay(start, kConnectPauseMs);
    } else {
      ::usleep(kConnectPauseUs);
    }
  }
}

int getWorkNum(int socket) {
  std::int32_t count = 0;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kWorkerCountMs);
  if (ReadnBefore(socket, &count, sizeof(count), deadline) != static_cast<int>(sizeof(count)))
    return -1;
  return count < 0 ? -1 : count;
}

int handleInfoFromWorkNum(int socket, int descriptor, int count, unsigned char* request,
                          unsigned int length, unsigned char* reply, unsigned int* replyLength) {
  if (request == nullptr || length < PINPAD_REQUEST_SIZE) return kFailed;
  if (count == 0) return sendInfo(socket, descriptor, request, length, reply, replyLength);

  const tagPinpadDaemonParam& header = *AsRequest(request);
  // PIN entry and the home page run only in the daemon: the library's CreateKeyEx refuses them.
  if (header.nFunctionType == PINPAD_FUNC_PIN) return kFailed;
  PinpadButtonPollCallback poll = X_ButtonCoordinatePoll;
  if (header.nPadType == PAD_USE_TYPE_SIGNCONFIRM && header.padParam.nInsRecvLen != 0) {
    // The key waits with its text; confirming it unseen is not allowed.
    poll = g_signPoll.load();
    if (poll == nullptr) return kFailed;
  }
  CKavroPinpad pinpad(KavroPaths::kPinpadLibrary);
  pinpad.SetParam(header.padParam);
  return static_cast<int>(pinpad.CreateKey(static_cast<unsigned>(descriptor),
                                           reinterpret_cast<void*>(poll), header.nPadType,
                                           nullptr));
}

int sendInfo(int socket, int descriptor, unsigned char* request, unsigned int length,
             unsigned char* reply, unsigned int* replyLength) {
  if (request == nullptr || length < PINPAD_REQUEST_SIZE || reply == nullptr ||
      replyLength == nullptr)
    return kFailed;
  auto* header = reinterpret_cast<tagPinpadDaemonParam*>(request);
  header->bHasDescriptor = descriptor > 0 ? 1 : 0;
  const int written = Writen(socket, request, length);
  if (written < 0) return written;
  if (header->bHasDescriptor != 0) sendShareSocketFd(socket, descriptor);
  if (IsTextConfirmation(*header)) sendSigInfo(socket, request, length);

  const unsigned int room = *replyLength;
  *replyLength = 0;
  if (ReadResultFromPinpadDaemon(socket, reply, replyLength, room) < 0 ||
      *replyLength != PINPAD_RESULT_SIZE)
    return kFailed;
  return static_cast<int>(KRW::Helper::BigEndian::UInt32FromBytes(reply));
}

int sendSigInfo(int socket, unsigned char* request, unsigned int length) {
  if (request == nullptr || length < PINPAD_REQUEST_SIZE) return -1;
  const tagPADPARAM& p = AsRequest(request)->padParam;
  const struct {
    const unsigned char* data;
    std::uint32_t length;
  } blocks[] = {{p.pbInsRecv, p.nInsRecvLen}, {p.pbFontMap, p.nFontMapLen}};
  int result = 0;
  for (const auto& block : blocks) {
    const std::uint32_t header = block.length;
    result = Writen(socket, &header, sizeof(header));
    if (result < 0) return result;
    if (header == 0) continue;
    if (block.data == nullptr) return -1;
    result = Writen(socket, block.data, header);
    if (result < 0) return result;
  }
  return result;
}

// ---- descriptor passing -------------------------------------------------------------------------

namespace {

static_assert(CMSG_LEN(sizeof(int)) == PINPAD_FD_CONTROL_LENGTH, "control length 20");
static_assert(PINPAD_POLL_CONNECTION_ENDED == KAVRO_E_KEY_SERVED_OTHERS, "passed on as it is");

// The descriptor message: one data byte 00 and room for exactly one descriptor's control
// message (CMSG_LEN(sizeof(int)) = 20 bytes).
struct DescriptorMessage {
  unsigned char data = 0;
  iovec io{&data, 1};
  alignas(cmsghdr) unsigned char control[PINPAD_FD_CONTROL_LENGTH] = {};
  msghdr message{};
  DescriptorMessage() {
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = PINPAD_FD_CONTROL_LENGTH;
  }
  DescriptorMessage(const DescriptorMessage&) = delete;
  DescriptorMessage& operator=(const DescriptorMessage&) = delete;
};

}  // namespace

int sendShareSocketFd(int socket, int descriptor) {
  DescriptorMessage m;
  msghdr& message = m.message;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &descriptor, sizeof(int));
  ssize_t sent;
  do {
    sent = ::sendmsg(socket, &message, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent == 1 ? 0 : -1;
}

int recvShareSocketFd(int socket, int* descriptor) {
  if (descriptor == nullptr) return -1;
  DescriptorMessage m;
  msghdr& message = m.message;
  ssize_t received;
  do {
    received = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
  } while (received < 0 && errno == EINTR);
  if (received <= 0 || message.msg_controllen < PINPAD_FD_CONTROL_LENGTH) return -1;
  const cmsghdr* header = CMSG_FIRSTHDR(&message);
  if (header == nullptr || header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS ||
      header->cmsg_len < CMSG_LEN(sizeof(int)))
    return -1;
  std::memcpy(descriptor, CMSG_DATA(header), sizeof(int));
  return 0;
}

// ---- exact-count transfers ----------------------------------------------------------------------

int ReadResultFromPinpadDaemon(int socket, unsigned char* buffer, unsigned int* length,
                               unsigned int capacity) {
  if (length != nullptr) *length = 0;
  if (buffer == nullptr || length == nullptr) return -1;
  std::uint32_t announced = 0;
  int result = Readn(socket, &announced, sizeof(announced));
  if (result < 0) return -1;
  if (announced > capacity) {
    LogMsgPinpadDaemon("ReadResultFromPinpadDaemon", "reply of %u bytes refused\n", announced);
    return -1;
  }
  if (announced != 0) {
    result = Readn(socket, buffer, announced);
    if (result < 0) return -1;
  }
  *length = announced;
  return result;
}

int Readn(int descriptor, void* buffer, unsigned long count) {
  auto* p = static_cast<unsigned char*>(buffer);
  unsigned long done = 0;
  while (done < count) {
    const ssize_t n = ::read(descriptor, p + done, count - done);
    if (n > 0) {
      done += static_cast<unsigned long>(n);
    } else if (n == 0) {
      return -1;  // the stream ended early
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!WaitFor(descriptor, POLLIN)) return -1;
    } else if (errno != EINTR) {
      return -1;
    }
  }
  return static_cast<int>(count);
}

int Writen(int descriptor, const void* data, unsigned long count) {
  const auto* p = static_cast<const unsigned char*>(data);
  unsigned long done = 0;
  while (done < count) {
    const ssize_t n = WriteSome(descriptor, p + done, count - done);
    if (n > 0) {
      done += static_cast<unsigned long>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitFor(descriptor, POLLOUT)) return -1;
    } else if (n == 0 || errno != EINTR) {
      return -1;
    }
  }
  return static_cast<int>(count);
}

namespace {

// Waits until the descriptor is ready for events, at most until the deadline.
bool ReadyBefore(int descriptor, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Rounded up: the wait never ends before the deadline.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    if (left <= 0) return false;
    pollfd p{descriptor, events, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

// Exactly count bytes out before the deadline, whether the descriptor blocks or not: false on a
// failure or a time-out. Raises no SIGPIPE on a socket.
bool WritenBefore(int descriptor, const void* data, unsigned long count,
                  std::chrono::steady_clock::time_point deadline) {
  const auto* p = static_cast<const unsigned char*>(data);
  unsigned long done = 0;
  while (done < count) {
    ssize_t n = ::send(descriptor, p + done, count - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == ENOTSOCK) n = ::write(descriptor, p + done, count - done);
    if (n > 0) {
      done += static_cast<unsigned long>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!ReadyBefore(descriptor, POLLOUT, deadline)) return false;
    } else if (n == 0 || errno != EINTR) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool ReadableBefore(int descriptor, std::chrono::steady_clock::time_point deadline) {
  return ReadyBefore(descriptor, POLLIN, deadline);
}

int ReadnBefore(int descriptor, void* buffer, unsigned long count,
                std::chrono::steady_clock::time_point deadline) {
  auto* p = static_cast<unsigned char*>(buffer);
  unsigned long done = 0;
  while (done < count) {
    if (!ReadableBefore(descriptor, deadline)) return -1;
    const ssize_t n = ::read(descriptor, p + done, count - done);
    if (n > 0) {
      done += static_cast<unsigned long>(n);
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
      return -1;
    }
  }
  return static_cast<int>(count);
}

// ---- the raw exchange on a key connection -------------------------------------------------------

namespace {

// After a write the monitor daemon refused: its code when it ended the connection and said so
// (its error reply 0xE0110063, left for the connection's other holder), else 0xFFFFFFFF.
unsigned int EndedByMonitor(int descriptor) {
  return KeyConnectionEndedByMonitor(descriptor) ? KAVRO_E_KEY_SERVED_OTHERS : 0xFFFFFFFFu;
}

}  // namespace

unsigned int sendToAndRecvFromSocket(int descriptor, unsigned char* command,
                                     unsigned int commandLength, unsigned char* reply,
                                     unsigned int* replyLength) {
  const unsigned int room = (reply != nullptr && replyLength != nullptr) ? *replyLength : 0;
  if (replyLength != nullptr) *replyLength = 0;
  if (command == nullptr) return 0xFFFFFFFFu;
  // A key connection whose peer never answers ends the exchange as a lost connection once the
  // bound has passed, instead of holding the caller (a dialog's GUI thread) for ever.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(g_keyReplyTimeoutMs.load());
  if (!WritenBefore(descriptor, command, commandLength, deadline))
    return EndedByMonitor(descriptor);

  unsigned char buffer[kKeyReplyRead] = {};
  ssize_t n;
  do {
    if (!ReadableBefore(descriptor, deadline)) return 0xFFFFFFFFu;
    n = ::read(descriptor, buffer, sizeof(buffer));
  } while (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK));
  if (n < 0) return 0xFFFFFFFFu;
  // Nothing read (the daemon closed the connection) or no room for a status word.
  if (n < 2) return 0xFFFFFFFFu;
  // A reply and, right after it, the monitor daemon's word that it ended the connection (and with
  // it any wait of the key's), read together: the reply read late. The word is the exchange's
  // answer; no key's status word is FF FF.
  if (n > 6 && buffer[n - 2] == 0xFF && buffer[n - 1] == 0xFF &&
      KRW::Helper::BigEndian::UInt32FromBytes(buffer + n - 6) == KAVRO_E_KEY_SERVED_OTHERS) {
    std::memmove(buffer, buffer + n - 6, 6);
    n = 6;
  }

  unsigned int result;
  unsigned int dataLength;
  if (n == 6 && buffer[4] == 0xFF && buffer[5] == 0xFF) {
    result = KRW::Helper::BigEndian::UInt32FromBytes(buffer);
    dataLength = 6;
  } else {
    result = KRW::Helper::BigEndian::UInt16FromBytes(buffer + n - 2);
    dataLength = static_cast<unsigned int>(n) - 2;
  }
  if (replyLength == nullptr) return result;
  if (reply != nullptr) {
    if (dataLength > room) return PINPAD_RESULT_FAILED;
    std::memcpy(reply, buffer, dataLength);
  }
  *replyLength = dataLength;
  return result;
}

unsigned int X_ButtonCoordinate(unsigned int descriptor, unsigned char* keyInfo,
                                unsigned int keyInfoLength) {
  (void)keyInfo;
  (void)keyInfoLength;
  unsigned char command[sizeof(kPinpadPollCommand)];
  std::memcpy(command, kPinpadPollCommand, sizeof(command));
  unsigned int length = 0;
  const unsigned int status =
      sendToAndRecvFromSocket(static_cast<int>(descriptor), command, sizeof(command), nullptr,
                              &length);
  return PinpadPollCodeFromStatus(status);
}

std::uint32_t X_ButtonCoordinatePoll(std::uint32_t device, unsigned char* keyInfo,
                                     std::uint32_t keyInfoLength, std::uint8_t, std::int8_t,
                                     std::uint32_t, unsigned char*, std::uint32_t*,
                                     unsigned char*, std::uint32_t) {
  return X_ButtonCoordinate(device, keyInfo, keyInfoLength);
}

void SetInProcessSignPollCallback(PinpadButtonPollCallback callback) { g_signPoll.store(callback); }

void SetKeyReplyTimeout(unsigned int ms) { g_keyReplyTimeoutMs.store(ms); }

void LogMsgPinpadDaemon(const char*, const char*, ...) {}

void LogHexPinpadDaemon(const char*, const void*, int) {}
