// Pieces of the hot-plug side the daemon does not call itself.
#include "hotplug/DeviceTools.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "KavroPaths.h"
#include "KavroSocketUtil.h"
#include "hotplug/DaemonClientSocket.h"
#include "krwcategories.h"
#include "krwtrace.h"
#include "session/KavroDeviceComm.h"
#include "usb/UsbFraming.h"
#include "usb/UsbOwners.h"

namespace {

// The poll time-out of the echo server loops and the pause of the test threads: a stop flag is
// looked at about once a second.
constexpr int kSliceMs = 1000;

// Waits for events on fd at most timeoutMs (-1: no limit): 1 ready, 0 time-out, -1 error.
int WaitFor(int fd, short events, int timeoutMs) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int rc = ::poll(&p, 1, timeoutMs);
    // A signal restarts the wait with the full time-out, so the total wait can exceed timeoutMs.
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return rc;
    // Any returned event, error or hang-up included, counts as ready; the read or send that
    // follows reports the error.
    return 1;
  }
}

// Reads exactly n bytes; with wait, each read comes after a wait of at most timeoutMs (-1: no
// limit). 0, -1 closed or error, -2 time-out.
int ReadExactly(int fd, unsigned char* out, std::uint32_t n, int timeoutMs, bool wait) {
  // Without wait, EAGAIN is retried at once, so on a non-blocking descriptor the loop runs without
  // pause until data comes.
  for (std::uint32_t got = 0; got < n;) {
    if (wait) {
      const int ready = WaitFor(fd, POLLIN, timeoutMs);
      if (ready == 0) return -2;
      if (ready < 0) return -1;
    }
    const ssize_t r = ::read(fd, out + got, n - got);
    if (r > 0) {
      got += static_cast<std::uint32_t>(r);
    } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
      return -1;
    }
  }
  return 0;
}

// Writes all n bytes, with wait as for ReadExactly. 0, -1 error, -2 time-out.
int WriteAll(int fd, const unsigned char* data, std::uint32_t n, int timeoutMs, bool wait) {
  for (std::uint32_t sent = 0; sent < n;) {
    if (wait) {
      const int ready = WaitFor(fd, POLLOUT, timeoutMs);
      if (ready == 0) return -2;
      if (ready < 0) return -1;
    }
    // MSG_NOSIGNAL makes a closed peer an EPIPE failure instead of a SIGPIPE.
    const ssize_t w = ::send(fd, data + sent, n - sent, MSG_NOSIGNAL);
    if (w > 0) {
      sent += static_cast<std::uint32_t>(w);
    } else if (w == 0 || (errno != EINTR && errno != EAGAIN)) {
      return -1;
    }
  }
  return 0;
}

int ReceiveMessage(int fd, unsigned char* buffer, std::uint32_t* length, int timeoutMs, bool wait) {
  const std::uint32_t capacity = *length;
  *length = 0;
  // -3 when the buffer cannot even hold a header.
  if (capacity < kEchoHeaderSize) return -3;
  int rc = ReadExactly(fd, buffer, kEchoHeaderSize, timeoutMs, wait);
  if (rc != 0) return rc;
  // The payload length is big-endian in bytes 2 and 3: 0x01, 0x04 gives 260, so 260 +
  // kEchoHeaderSize bytes in all.
  const std::uint32_t payload = (std::uint32_t{buffer[2]} << 8) | buffer[3];
  // The subtraction cannot wrap: capacity is at least the header size here.
  if (payload > capacity - kEchoHeaderSize) return -3;
  rc = ReadExactly(fd, buffer + kEchoHeaderSize, payload, timeoutMs, wait);
  // *length stays 0 on every failure, though the buffer may already hold the header.
  if (rc == 0) *length = kEchoHeaderSize + payload;
  return rc;
}

// The command line of a process with its arguments joined by blanks; empty when unreadable.
std::string CommandLine(const char* pid) {
  // /proc/<pid>/cmdline separates arguments with NUL bytes; a vanished process or one with no
  // command line gives an empty string.
  std::ifstream in(std::string("/proc/") + pid + "/cmdline", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (char& c : text)
    if (c == '\0') c = ' ';
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

}  // namespace

int detect_process(const char* pattern) {
  if (pattern == nullptr || *pattern == '\0') return -1;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return -1;
  const std::string self = std::to_string(::getpid());
  int result = -1;
  while (dirent* entry = ::readdir(proc)) {
    // Only numeric entries are processes, and the caller itself is skipped, so a pattern in its
    // own command line is not matched.
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9' || self == entry->d_name) continue;
    const std::string line = CommandLine(entry->d_name);
    if (line.empty()) continue;
    KRW_TRACE(KRW::krwTraceGeneral, KRW::KRW_TRACE_LEVEL_DETAIL, "before strstr buff=%s.....\n",
              line.c_str());
    // A plain substring match on the joined line; 0 when one is found, -1 when none is or /proc
    // cannot be opened.
    if (line.find(pattern) != std::string::npos) {
      KRW_TRACE(KRW::krwTraceGeneral, KRW::KRW_TRACE_LEVEL_DETAIL, "yes.....\n");
      std::printf("yes.....\n");
      std::fflush(stdout);
      result = 0;
      break;
    }
  }
  ::closedir(proc);
  return result;
}

int FileIsExist(const char* path) {
  struct stat st {};
  // 1 when stat reaches the path (links followed), else 0, a null path included.
  return path != nullptr && ::stat(path, &st) == 0 ? 1 : 0;
}

int hasValidBotDevice() {
  ZizeUsb::UsbContext context;
  // A libusb start-up failure reads as no device.
  if (context.Init() != 0) return 0;
  ZizeUsb::DeviceList list(context.Get());
  for (ssize_t i = 0; i < list.Count(); ++i) {
    libusb_device_descriptor descriptor;
    const int rc = libusb_get_device_descriptor(list[i], &descriptor);
    if (rc < 0) {
      KRW_TRACE(KRW::krwTraceGeneral, KRW::KRW_TRACE_LEVEL_ERROR, "failed to get device descriptor\n");
      KRW_TRACE(KRW::krwTraceGeneral, KRW::KRW_TRACE_LEVEL_ERROR,
                "<<<<<<<<<<<<<<<   libusb_get_device_descriptor:  error:%d >>>>>>>>>>>>>>>>\n", rc);
      // One unreadable descriptor ends the scan with 0, even if a later device would match.
      return 0;
    }
    // Devices of KAVRO_USB_VENDOR_ID are passed over; only other devices can match.
    if (descriptor.idVendor == KAVRO_USB_VENDOR_ID) continue;
    ZizeUsb::ConfigDescriptorPtr config;
    // Any other device whose active configuration cannot be read, or that has no interface, also
    // ends the scan with 0.
    if (ZizeUsb::GetActiveConfig(list[i], config) != 0 || config->bNumInterfaces == 0 ||
        config->interface[0].num_altsetting == 0) {
      return 0;
    }
    // Only the first setting of the first interface is checked; the first device that is mass
    // storage gives 1.
    if (config->interface[0].altsetting[0].bInterfaceClass == LIBUSB_CLASS_MASS_STORAGE) return 1;
  }
  return 0;
}

int CreateSockFile(const char* name) {
  char path[KAVRO_PATH_SIZE];
  // KRW_E_FAIL for a null name or a path GetTmpPath cannot build.
  if (name == nullptr || GetTmpPath(path, name, KavroPaths::kSocketExtension) != 0) {
    return static_cast<int>(KRW::KRW_E_FAIL);
  }
  // Created here, never through a link someone planted at the path, and never held up by a
  // FIFO planted there (it fails at once).
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  const int hr = fd >= 0 ? 0 : static_cast<int>(KRW::KRW_E_FAIL);
  KRW_TRACE(g_DevSockTrace, KRW::KRW_TRACE_LEVEL_INFO, "CreateSockFile: hr : %d !!!\n", hr);
  if (fd < 0) {
    KRW_TRACE(g_DevSockTrace, KRW::KRW_TRACE_LEVEL_ERROR, "CreateSockFile:%d errinfo:%s!!!\n",
              errno, std::strerror(errno));
    return hr;
  }
  ::close(fd);
  // Only the file's existence counts: an existing regular file is opened without truncation and
  // closed at once.
  return 0;
}

int Transmit_BOT(libusb_device_handle* handle, unsigned char endpointOut,
                 unsigned char endpointIn, std::uint32_t tag, const unsigned char* command,
                 unsigned int length, unsigned char* reply, unsigned int* replyLength) {
  using namespace ZizeUsb;
  // A zero-length command is refused.
  if (handle == nullptr || command == nullptr || reply == nullptr || replyLength == nullptr ||
      length == 0) {
    return LIBUSB_ERROR_INVALID_PARAM;
  }
  // Taken before *replyLength is cleared; the length stays 0 unless more than the prefix arrives.
  const unsigned int capacity = *replyLength;
  *replyLength = 0;
  auto out = [&](const void* data, int n) {
    int moved = 0;
    const int rc = libusb_bulk_transfer(handle, endpointOut,
                                        static_cast<unsigned char*>(const_cast<void*>(data)), n,
                                        &moved, 0);
    // libusb reads a time-out of 0 as no limit, so each transfer may wait indefinitely; a short
    // write is kTransportFraming.
    return rc != 0 ? rc : (moved == n ? 0 : kTransportFraming);
  };
  // The exchange's own status wrapper; those of other exchanges before it are passed over.
  auto status = [&] {
    // Up to kBotMaxOtherStatus wrappers of other exchanges are passed over; one more is a framing
    // error.
    for (int other = 0;; ++other) {
      unsigned char csw[kBotStatusReadSize];
      int moved = 0;
      const int rc = libusb_bulk_transfer(handle, endpointIn, csw, sizeof(csw), &moved, 0);
      if (rc != 0) return rc;
      const BotStatus checked = CheckBotStatus(csw, moved, tag);
      if (checked == BotStatus::kOtherExchange && other < kBotMaxOtherStatus) continue;
      return checked == BotStatus::kPassed ? 0 : static_cast<int>(kTransportFraming);
    }
  };
  // Two phases under one tag: a wrapper for length bytes out, the command and its status; then a
  // wrapper asking for capacity bytes in, the reply and its status.
  BotCommandWrapper cbw = MakeBotCommandWrapper(tag, length, kBotFlagsOut, kBotOpSendCommand);
  int rc = out(&cbw, sizeof(cbw));
  if (rc == 0) rc = out(command, static_cast<int>(length));
  if (rc == 0) rc = status();
  if (rc != 0) return rc;
  cbw = MakeBotCommandWrapper(tag, capacity, kBotFlagsIn, kBotOpReadReply);
  if ((rc = out(&cbw, sizeof(cbw))) != 0) return rc;
  int moved = 0;
  rc = libusb_bulk_transfer(handle, endpointIn, reply, static_cast<int>(capacity), &moved, 0);
  if (rc != 0) return rc;
  // The reply starts with kBotReplyPrefix bytes that are moved out: with moved = kBotReplyPrefix +
  // 10, 10 bytes remain at the start.
  if (moved > static_cast<int>(kBotReplyPrefix)) {
    std::memmove(reply, reply + kBotReplyPrefix, static_cast<std::size_t>(moved) - kBotReplyPrefix);
    *replyLength = static_cast<unsigned int>(moved) - kBotReplyPrefix;
  }
  // The read phase's status decides the result, even after reply bytes arrived.
  return status();
}

int UnloadSCSISevrvices() { return CKavroDeviceComm::UnloadSCSISevrvices(); }

int MessageCompose() { return 0; }

namespace {

// One TEST1 message with the payload "TEST" and its reply; 0 or the failing step's code.
int SendTestMessage() {
  zizewatch::ClientSocket socket;
  // A fresh connection for each message; the socket's destructor closes it on every return.
  if (socket.ClientInitSession() != 0) return 1;
  if (socket.ClientSetupSession(KavroPaths::kControlSocket) != 0) return 1;
  static const unsigned char kPayload[] = {'T', 'E', 'S', 'T'};
  int rc = socket.ClientSendMessage(KAVRO_MSG_TEST1, kPayload, sizeof(kPayload));
  if (rc != 0) return rc;
  unsigned char reply[1024];
  std::uint32_t length = sizeof(reply);
  // One read of up to 1024 bytes within 10 s; only whether it succeeds counts, not what it holds.
  return socket.ClientRecvData(reply, &length, kSliceMs * 10);
}

}  // namespace

void* TestdevicePlugThread(void* stop) {
  // With a null flag the loop never ends.
  const auto* flag = static_cast<const std::atomic<bool>*>(stop);
  while (flag == nullptr || !flag->load()) {
    // Pauses only after a failure: while the daemon answers, messages go back to back.
    if (SendTestMessage() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(kSliceMs));
  }
  return nullptr;
}

void* TestdevicePlugThread11(void*) {
  while (SendTestMessage() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(kSliceMs));
  return nullptr;
}

// ---- the echo server ------------------------------------------------------------------------

int InitializeSocket(const char* path) {
  sockaddr_un address{};
  socklen_t length = 0;
  if (FillUnixAddress(path, &address, &length) != 0) return -1;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  ::unlink(path);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
      ::listen(fd, 5) != 0) {
    std::printf("InitializeSocket %s: %s\n", path, std::strerror(errno));
    ::close(fd);
    return -1;
  }
  return fd;
}

int MessageReceive(int fd, unsigned char* buffer, std::uint32_t* length, int timeoutMs) {
  return ReceiveMessage(fd, buffer, length, timeoutMs, true);
}

int MessageSend(int fd, const unsigned char* data, std::uint32_t length, int timeoutMs) {
  return WriteAll(fd, data, length, timeoutMs, true);
}

int MessageReceive11111(int fd, unsigned char* buffer, std::uint32_t* length) {
  return ReceiveMessage(fd, buffer, length, -1, false);
}

int MessageSend11111(int fd, const unsigned char* data, std::uint32_t length) {
  return WriteAll(fd, data, length, -1, false);
}

int ProcessCommonChannelRequest(int fd, const std::atomic<bool>* stop) {
  unsigned char message[kEchoMaxMessage];
  for (;;) {
    if (stop != nullptr && stop->load()) return 0;
    std::uint32_t length = sizeof(message);
    // Each read, the header's and each of the payload's, waits at most a second.
    const int rc = MessageReceive(fd, message, &length, kSliceMs);
    if (rc == -2) continue;  // nothing yet: look at the stop flag again
    if (rc == -1) return 0;  // the peer closed
    // -3 (a message too big for the buffer) ends the connection; ProcessEventsServer does not look
    // at the result.
    if (rc != 0) return rc;
    // Echoes back exactly what arrived, the header included.
    if (MessageSend(fd, message, length, kSliceMs) != 0) return -1;
  }
}

int ProcessEventsServer(int listenFd, const std::atomic<bool>* stop) {
  while (stop == nullptr || !stop->load()) {
    const int ready = WaitFor(listenFd, POLLIN, kSliceMs);
    if (ready < 0) return -1;
    if (ready == 0) continue;
    const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // One client at a time: the next waits in the listen backlog until this one closes or stop is
    // set.
    ProcessCommonChannelRequest(fd, stop);
    ::close(fd);
  }
  return 0;
}

void* deviceSocketThread(void* args) {
  const auto* echo = static_cast<const EchoServerArgs*>(args);
  if (echo == nullptr) return nullptr;
  char path[KAVRO_PATH_SIZE];
  if (GetTmpPath(path, echo->name.c_str(), KavroPaths::kSocketExtension) != 0) return nullptr;
  // Its result is not checked; InitializeSocket removes whatever is at the path before binding.
  CreateSockFile(echo->name.c_str());
  const int fd = InitializeSocket(path);
  if (fd < 0) return nullptr;
  ProcessEventsServer(fd, echo->stop);
  ::close(fd);
  return nullptr;
}
