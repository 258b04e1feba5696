// Pieces of the hot-plug side that the daemon itself does not call: helpers for trying the
// daemon by hand or from a test (a process probe, a mass-storage probe of the bus, a stand-alone
// bulk-only exchange, test messages to the control socket) and a small framed echo server.
#ifndef ZIZEWATCH_DEVICE_TOOLS_H
#define ZIZEWATCH_DEVICE_TOOLS_H

#include <libusb-1.0/libusb.h>

#include <atomic>
#include <cstdint>
#include <string>

// 0 when a process other than this one has a command line containing pattern, else -1. The
// process table is read from /proc (never through a shell).
int detect_process(const char* pattern);
// 1 when the file exists, else 0.
int FileIsExist(const char* path);
// Walks the USB bus (own libusb context), skipping the maker's keys: 1 at the first device
// whose first interface is of class 8 (mass storage); 0 at the first device whose active
// configuration cannot be read or has no interface, at a descriptor error, or at the end.
int hasValidBotDevice();
// Creates /tmp/.<name>.sock as an empty file (never through a link planted there); 0 or the
// failure code.
int CreateSockFile(const char* name);
// One bulk-only exchange on an open, claimed handle: command block F1 with the command, its
// status, command block F2 for the reply (whose first two bytes are dropped), its status (status
// wrappers of other exchanges before it passed over). *replyLength: capacity in, reply length out. 0, a libusb code, or -99 for broken framing.
int Transmit_BOT(libusb_device_handle* handle, unsigned char endpointOut,
                 unsigned char endpointIn, std::uint32_t tag, const unsigned char* command,
                 unsigned int length, unsigned char* reply, unsigned int* replyLength);
// Frees the key's mass-storage interface from the kernel's SCSI services where a tool for that
// exists; its exit status or -1.
int UnloadSCSISevrvices();
// Returns 0.
int MessageCompose();
// Test threads: KAVRO_MSG_TEST1 with the payload "TEST" to the control socket, in a loop (the
// argument, when given, is a std::atomic<bool>* that ends it) / once a second until the first
// failure.
void* TestdevicePlugThread(void* stop);
void* TestdevicePlugThread11(void* unused);

// ---- the echo server ----------------------------------------------------------------------
// Messages: a 4-byte header whose bytes 2 and 3 hold the payload length (big-endian), then the
// payload.
constexpr std::uint32_t kEchoHeaderSize = 4;
constexpr std::uint32_t kEchoMaxMessage = 2048;

// A listening socket on path (stale file removed first): the descriptor, or -1.
int InitializeSocket(const char* path);
// Reads one whole message into buffer (capacity in, length out), waiting for each part at most
// timeoutMs: 0; -1 peer closed or error; -2 time-out; -3 a message longer than the buffer.
int MessageReceive(int fd, unsigned char* buffer, std::uint32_t* length, int timeoutMs);
// Writes all bytes, waiting for room at most timeoutMs each time: 0, -1 error, -2 time-out.
int MessageSend(int fd, const unsigned char* data, std::uint32_t length, int timeoutMs);
// The same with blocking reads and writes (no wait in front).
int MessageReceive11111(int fd, unsigned char* buffer, std::uint32_t* length);
int MessageSend11111(int fd, const unsigned char* data, std::uint32_t length);
// Serves one connection: every message is echoed back until the peer closes, a message does not
// fit, or stop is set. 0 when the peer closed, else the failing step's code.
int ProcessCommonChannelRequest(int fd, const std::atomic<bool>* stop);
// Accepts connections one after the other and serves each; ends when stop is set.
int ProcessEventsServer(int listenFd, const std::atomic<bool>* stop);

struct EchoServerArgs {
  std::string name;              // the socket is /tmp/.<name>.sock
  std::atomic<bool>* stop = nullptr;
};
// The echo server's thread body (argument: EchoServerArgs*).
void* deviceSocketThread(void* args);

#endif
