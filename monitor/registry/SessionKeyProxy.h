// A key's command proxy that hands every command straight to the key's device session: the key
// is opened by name, its secure channel started (a key that refuses it is served in plain) and
// its shell number read; each command is executed as it came and answered with the key's data
// and status word, or with the 6-byte error reply.
#ifndef ZIZEWATCH_SESSION_KEY_PROXY_H
#define ZIZEWATCH_SESSION_KEY_PROXY_H

#include "registry/KeyCommandProxy.h"
#include "session/KavroDeviceComm.h"

class CSessionKeyProxy : public IKeyCommandProxy {
 public:
  std::uint32_t PrepareDevice(const char* devName, char shellNum[KAVRO_SHELL_NUMBER_SIZE],
                              std::uint8_t* flag) override;
  std::uint32_t Transmit(const std::uint8_t* command, std::uint32_t length, std::uint8_t* reply,
                         std::uint32_t* replyLen, const KeyPeer& peer) override;
  void Destroy() override;

  static std::unique_ptr<IKeyCommandProxy> Create() { return std::make_unique<CSessionKeyProxy>(); }

 private:
  CKavroDeviceComm m_session;
};

#endif
