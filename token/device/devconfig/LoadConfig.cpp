// Loading the device configuration record from the key.
#include <cstring>

#include "devcmd/KavroSocketIns.h"
#include "krwcategories.h"
#include "krwerror.h"
#include "krwtrace.h"

namespace {

const unsigned int kPolicyFile = 0xA310;
const unsigned int kTokenFile = 0xA311;
const unsigned int kTokenProbeFile = 0x5031;
const unsigned int kPinInfoBytes = 4;

// A read that failed for want of the connection, not a refusal of the key's: the key gone, or the
// daemon's end of the connection (the key served others). The record is then not the key's.
bool ConnectionFailed(unsigned int code) {
  return code == KAVRO_E_NO_CONNECTION || code == KAVRO_E_KEY_SERVED_OTHERS;
}

// A chip number the key leaves empty, or sixteen "0" characters, means that the key's serial is
// its shell number.
bool ChipNumberIsBlank(const char* chip) {
  if (chip[0] == '\0') return true;
  for (int i = 0; i < 16; ++i) {
    if (chip[i] != '0') return false;
  }
  return true;
}

}  // namespace

unsigned int CKavroSocketIns::Kavro_LoadConfig(_S_DEV_CONFIG* config, unsigned int) {
  if (config == nullptr) KRW::KrwThrow(KAVRO_E_INVALID_ARGUMENT);
  unsigned char* record = reinterpret_cast<unsigned char*>(config);

  // Device information: the key sends 92 bytes; the record has room for 128. A shorter reply
  // would leave the serial, chip and shell numbers to whatever the record held before.
  const unsigned char deviceInfo[] = {0xF0, 0xF6, 0x00, 0x00, 0x00};
  if (Execute(deviceInfo, sizeof(deviceInfo)) != KAVRO_SW_OK) ThrowFailure();
  unsigned int n = GetLength();
  if (n < sizeof(_S_DEV_INFO_BLOCK)) {
    KRW_TRACE(g_TokenTrace, KRW::KRW_TRACE_LEVEL_ERROR,
              "Kavro_LoadConfig: device information of %u bytes refused\n", n);
    KRW::KrwThrow(KAVRO_E_GENERAL);
  }
  if (n > KAVRO_DEV_INFO_MAX) {
    KRW_TRACE(g_TokenTrace, KRW::KRW_TRACE_LEVEL_ERROR,
              "Kavro_LoadConfig: device information of %u bytes, %u kept\n", n,
              static_cast<unsigned int>(KAVRO_DEV_INFO_MAX));
    n = KAVRO_DEV_INFO_MAX;
  }
  std::memcpy(record + offsetof(_S_DEV_CONFIG, devInfo), m_pReply, n);
  if (ChipNumberIsBlank(config->devInfo.szChipNumber)) {
    std::memcpy(config->devInfo.szSerial, config->devInfo.szShellNumber,
                sizeof(config->devInfo.szSerial));
  }

  // PIN information of the user and of the administrator.
  const unsigned char userPin[] = {0x10, 0xF6, 0x00, 0x10, kPinInfoBytes};
  const unsigned char soPin[] = {0x10, 0xF6, 0x00, 0x11, kPinInfoBytes};
  struct {
    const unsigned char* cmd;
    _S_DEV_PIN_INFO* into;
  } const pins[] = {{userPin, &config->userPin}, {soPin, &config->soPin}};
  for (const auto& pin : pins) {
    if (Execute(pin.cmd, 5) != KAVRO_SW_OK) ThrowFailure();
    if (GetLength() < kPinInfoBytes) KRW::KrwThrow(KAVRO_E_GENERAL);
    std::memcpy(pin.into, m_pReply, kPinInfoBytes);
  }

  // Device policy (A310): a key that refuses its bytes leaves the record with the device and
  // PIN information only. A key that is gone, or a connection the daemon ended, fails the load: a
  // record without its model code would send the caller down the wrong command variants.
  _S_DEV_POLICY_BLOCK policy;
  const unsigned int policyRead =
      Kavro_ReadBin(kPolicyFile, 0, sizeof(policy), reinterpret_cast<unsigned char*>(&policy));
  if (ConnectionFailed(policyRead)) KRW::KrwThrow(policyRead);
  if (policyRead != 0) return 0;
  config->policy = policy;
  if (policy.bPinDigestMark[0] == 0x00 && policy.bPinDigestMark[1] == 0x01) {
    config->policy.bPinOptions |=
        KAVRO_PIN_OPTION_USER_PIN_DIGEST | KAVRO_PIN_OPTION_OTHER_PIN_DIGEST;
  }

  // Token block (A311). A key without a readable A311 but with file 5031 has a zero head.
  _S_DEV_TOKEN_BLOCK token;
  const unsigned int tokenRead =
      Kavro_ReadBin(kTokenFile, 0, sizeof(token), reinterpret_cast<unsigned char*>(&token));
  if (ConnectionFailed(tokenRead)) KRW::KrwThrow(tokenRead);
  if (tokenRead == 0) {
    config->token = token;
  } else if (SelectICFile(0x00, kTokenProbeFile) == KAVRO_SW_OK) {
    config->token.bHead[0] = 0;
    config->token.bHead[1] = 0;
  } else if (ConnectionFailed(FailureCode())) {
    ThrowFailure();
  }

  std::memcpy(config->token.tokenInfo.serialNumber, config->devInfo.szSerial,
              sizeof(config->token.tokenInfo.serialNumber));
  return 0;
}
