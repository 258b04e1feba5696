/*
 * Receives one client request and checks it before any dialog runs. ReceiveRequest reads the fixed
 * record, removes the client's pointers, takes an optional descriptor and, for a text confirmation
 * only, reads the text and font blocks through ReceiveBlocks. Every read shares one deadline. The
 * IsServable checks then pick which requests are dispatched, and WipePins clears PIN bytes once a
 * request is done.
 */
#include "RequestRules.h"

#include <cstddef>
#include <cstring>

#include "KavroSocketUtil.h"
#include "PinpadClient.h"

namespace pinpad_daemon {

namespace {

using Clock = std::chrono::steady_clock;

// Exactly count bytes before the deadline; false on a time-out, an error or the end of the stream.
bool ReadBefore(int fd, void* buffer, std::size_t count, Clock::time_point deadline) {
  return ReadnBefore(fd, buffer, count, deadline) >= 0;
}

// The two blocks of a text confirmation.
bool ReceiveBlocks(int client, Clock::time_point deadline, tagPADPARAM& p, unsigned char* text,
                   std::vector<unsigned char>& font) {
  // Both buffers are cleared first, so a receive that fails part-way leaves no earlier request's
  // text or font behind; the swap also frees the font vector's storage.
  std::memset(text, 0, PINPAD_INSRECV_MAX);
  std::vector<unsigned char>().swap(font);
  std::uint32_t textLength = 0;
  // The length is checked before its bytes are read, so text never gets more than kMaxTextBlock
  // bytes; a zero length reads nothing.
  if (!ReadBefore(client, &textLength, sizeof(textLength), deadline) ||
      textLength > kMaxTextBlock ||
      (textLength > 0 && !ReadBefore(client, text, textLength, deadline)))
    return false;
  std::uint32_t fontLength = 0;
  if (!ReadBefore(client, &fontLength, sizeof(fontLength), deadline) ||
      fontLength > kMaxFontBlock)
    return false;
  if (fontLength > 0) {
    font.resize(fontLength);
    if (!ReadBefore(client, font.data(), fontLength, deadline)) return false;
  }
  // The copy points at the receiver's buffers and holds the lengths that arrived.
  p.pbInsRecv = text;
  p.nInsRecvLen = textLength;
  p.pbFontMap = fontLength > 0 ? font.data() : nullptr;
  p.nFontMapLen = fontLength;
  return true;
}

}  // namespace

bool IsServedPeer(uid_t peerUid) { return IsTrustedPeerUid(peerUid); }

bool IsServablePinRequest(const tagPinpadDaemonParam& request) {
  switch (request.nPadType) {
    case PAD_USE_TYPE_VERIFYPIN:
    case PAD_USE_TYPE_CHANGEPIN:
    case PAD_USE_TYPE_INITDEV:
    case PAD_USE_TYPE_SETPIN:
    case PAD_USE_TYPE_OPENWEB:
      // A pad type whose request type differs is refused: for example, VERIFYPIN with request type
      // CHANGEPIN.
      return request.padParam.nRequestType == request.nPadType;
    default:
      return false;
  }
}

bool IsServableButtonRequest(const tagPinpadDaemonParam& request) {
  return request.nPadType == PAD_USE_TYPE_CONFIRM ||
         (request.nPadType >= 201 && request.nPadType <= 299);
}

bool IsServableWaitRequest(const tagPinpadDaemonParam& request) {
  return request.nPadType == PAD_USE_TYPE_WAIT;
}

void DropForeignPointers(tagPinpadDaemonParam& request) {
  tagPADPARAM& p = request.padParam;
  p.pSignInfo = nullptr;
  p.pbInsRecv = nullptr;
  p.nInsRecvLen = 0;
  p.pbFontMap = nullptr;
  p.nFontMapLen = 0;
}

void WipePins(tagPADPARAM& block) {
  // Through a volatile pointer, so that the stores are kept even when the block dies next.
  volatile unsigned char* p = reinterpret_cast<volatile unsigned char*>(&block);
  // The range stops before Reserved169, so it covers both lengths and both PIN buffers.
  for (std::size_t i = offsetof(tagPADPARAM, bPinLen); i < offsetof(tagPADPARAM, Reserved169); ++i)
    p[i] = 0;
}

bool ReceiveRequest(int client, std::chrono::steady_clock::time_point deadline,
                    tagPinpadDaemonParam& request, int& descriptor, unsigned char* text,
                    std::vector<unsigned char>& font) {
  descriptor = -1;
  // The record is zero-filled first, so fields a short read never reached are not left stale.
  request.ZeroFill();
  if (!ReadBefore(client, &request, sizeof(request), deadline)) return false;
  DropForeignPointers(request);
  if (request.bHasDescriptor != 0) {
    int received = -1;
    // A descriptor that does not arrive in time is not a failure; the request goes on with -1.
    if (::ReadableBefore(client, deadline) && recvShareSocketFd(client, &received) == 0)
      descriptor = received;
  }
  if (request.nFunctionType == PINPAD_FUNC_BUTTON && request.nPadType == PAD_USE_TYPE_SIGNCONFIRM)
    return ReceiveBlocks(client, deadline, request.padParam, text, font);
  return true;
}

}  // namespace pinpad_daemon
