// The PIN pad daemon's requests as a client sends them once it has read the worker count: the
// 243-byte record, and for a text confirmation its display text and font blocks. ReceiveRequest
// takes them off the connection; a request it accepts goes through the daemon's rules, and a
// confirmation through the dialog's polls on a key connection, the text's glyphs looked up in
// the font the client sent. What is left of the input after the request is the key's replies,
// each a u16 length (big-endian, at most 1,024) and its bytes; the key then goes quiet.
// Whatever the bytes: the daemon's copy points only at its own buffers within their sizes, and
// every poll leaves a text length that fits the text buffer.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "KeyCallbacks.h"
#include "RequestRules.h"
#include "test_time.h"

namespace {

using namespace pinpad_daemon;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "fuzz_pinpad_requests: %s\n", what);
  __builtin_trap();
}

// Polls of one confirmation at most (the dialog polls until the key ends it).
constexpr int kMaxPolls = 8;
constexpr std::size_t kMaxReply = 1024;

// Drops the commands the key was sent, so that its connection never fills.
void Drain(int key) {
  unsigned char command[4096];
  while (::recv(key, command, sizeof(command), MSG_DONTWAIT) > 0) {
  }
}

// The key's replies are queued on its connection before the first poll, then it goes quiet.
void Confirm(tagPinpadDaemonParam& request,
             const std::vector<std::vector<unsigned char>>& replies) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) Fail("no key pair");
  const int daemonSide = pair[0];
  const int key = pair[1];
  for (const auto& reply : replies) {
    if (::send(key, reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) break;
  }
  ::shutdown(key, SHUT_WR);
  tagPADPARAM& p = request.padParam;
  const bool sign = request.nPadType == PAD_USE_TYPE_SIGNCONFIRM;
  for (int poll = 0; poll < kMaxPolls; ++poll) {
    unsigned char keyInfo[PINPAD_KEYINFO_SIZE] = {PINPAD_KEYINFO_EVENT_POLL};
    std::uint32_t length = p.nInsRecvLen;
    const std::uint32_t result =
        (sign ? SignPoll : ButtonPoll)(static_cast<std::uint32_t>(daemonSide), keyInfo,
                                       PINPAD_KEYINFO_SIZE, p.bDisplayByte, p.cCodeForm,
                                       p.nFontGroups, p.pbInsRecv, &length, p.pbFontMap,
                                       p.nFontMapLen);
    p.nInsRecvLen = length;
    if (p.nInsRecvLen > PINPAD_INSRECV_MAX) Fail("a text length past the text buffer");
    Drain(key);
    if (result != PINPAD_POLL_AGAIN) break;
  }
  ::close(daemonSide);
  ::close(key);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int client[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, client) != 0) Fail("no client pair");
  // The whole input at once, then the end of the stream; an input the buffer cannot take is
  // skipped.
  const bool sent = size == 0 || ::send(client[1], data, size, MSG_DONTWAIT | MSG_NOSIGNAL) ==
                                     static_cast<ssize_t>(size);
  ::shutdown(client[1], SHUT_WR);
  static tagPinpadDaemonParam request;
  static unsigned char text[PINPAD_INSRECV_MAX];
  std::vector<unsigned char> font;
  int descriptor = -1;
  const bool whole =
      sent && ReceiveRequest(client[0], rnbtest::DeadlineAfterMs(5000),
                             request, descriptor, text, font);
  if (descriptor >= 0) ::close(descriptor);
  if (whole) {
    const tagPADPARAM& p = request.padParam;
    const bool blocks =
        request.nFunctionType == PINPAD_FUNC_BUTTON && request.nPadType == PAD_USE_TYPE_SIGNCONFIRM;
    if (p.pSignInfo != nullptr) Fail("a pointer of the client's process kept");
    if (blocks ? (p.pbInsRecv != text || p.nInsRecvLen > PINPAD_INSRECV_MAX ||
                  p.nFontMapLen != font.size() ||
                  p.pbFontMap != (font.empty() ? nullptr : font.data()))
               : (p.pbInsRecv != nullptr || p.nInsRecvLen != 0 || p.pbFontMap != nullptr ||
                  p.nFontMapLen != 0))
      Fail("the daemon's copy points past its own blocks");
    // The key's replies: the rest of the input (a PIN or wait request takes no key here: its
    // dialog asks the token library or nobody).
    std::vector<std::vector<unsigned char>> replies;
    std::vector<unsigned char> rest(size);
    ssize_t got = ::recv(client[0], rest.data(), rest.size(), MSG_DONTWAIT);
    rest.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    for (std::size_t at = 0; at + 2 <= rest.size();) {
      std::size_t n = (static_cast<std::size_t>(rest[at]) << 8 | rest[at + 1]) % (kMaxReply + 1);
      at += 2;
      if (n > rest.size() - at) n = rest.size() - at;
      replies.emplace_back(rest.begin() + static_cast<std::ptrdiff_t>(at),
                           rest.begin() + static_cast<std::ptrdiff_t>(at + n));
      at += n;
    }
    if (request.nFunctionType == PINPAD_FUNC_BUTTON && IsServableButtonRequest(request))
      Confirm(request, replies);
    WipePins(request.padParam);
  }
  ::close(client[0]);
  ::close(client[1]);
  return 0;
}
