#include "RequestRules.h"

#include <unistd.h>

#include <cstddef>

#include "KavroSocketUtil.h"

namespace pinpad_daemon {

bool IsServedPeer(uid_t peerUid) { return IsTrustedPeerUid(peerUid); }

bool IsServablePinRequest(const tagPinpadDaemonParam& request) {
  switch (request.nPadType) {
    case PAD_USE_TYPE_VERIFYPIN:
    case PAD_USE_TYPE_CHANGEPIN:
    case PAD_USE_TYPE_INITDEV:
    case PAD_USE_TYPE_SETPIN:
    case PAD_USE_TYPE_OPENWEB:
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
  for (std::size_t i = offsetof(tagPADPARAM, bPinLen); i < offsetof(tagPADPARAM, Reserved169); ++i)
    p[i] = 0;
}

}  // namespace pinpad_daemon
