// Commands of a key socket straight through the key's device session.
#include "registry/SessionKeyProxy.h"

#include <cstring>
#include <vector>

#include "krwcategories.h"

std::uint32_t CSessionKeyProxy::PrepareDevice(const char* devName,
                                              char shellNum[KAVRO_SHELL_NUMBER_SIZE],
                                              std::uint8_t* flag) {
  // A failed open closes the session and returns the open's own code; nothing further is tried.
  std::uint32_t rc = m_session.CreateAndOpenDevice(KRW::CString(devName));
  if (rc != 0) {
    m_session.CloseDevice();
    return rc;
  }
  // A refused channel is only traced. m_bEncrypted is set only when the set-up completes, so
  // commands then reach the key in plain.
  const std::uint32_t channel = m_session.StartEncryptSession();
  if (channel != 0x9000) {
    KRW_TRACE(g_DevSockTrace, KRW::KRW_TRACE_LEVEL_ERROR,
              "PrepareDevice %s: secure channel refused (%x), key served in plain\n", devName,
              channel);
  }
  // Stays 0 when reading the shell number fails before the token flags are read. Otherwise 0 means
  // the key asks for the user PIN to be changed, and 1 means it does not.
  unsigned char pinFlag = 0;
  rc = m_session.GetDevShellNum(shellNum, &pinFlag);
  *flag = pinFlag;
  return rc;
}

std::uint32_t CSessionKeyProxy::Transmit(const std::uint8_t* command, std::uint32_t length,
                                         std::uint8_t* reply, std::uint32_t* replyLen,
                                         const KeyPeer&) {
  // The session wraps the command in place of a copy of its own.
  std::vector<unsigned char> copy(command, command + length);
  // Comes in as the room in reply and goes out as the bytes written, status word or 6-byte error
  // reply included.
  unsigned int replyLength = *replyLen;
  const int result = m_session.TCPExecute(copy.data(), length, reply, &replyLength);
  *replyLen = replyLength;
  return static_cast<std::uint32_t>(result);
}

void CSessionKeyProxy::Destroy() { m_session.DestroyDevice(); }
