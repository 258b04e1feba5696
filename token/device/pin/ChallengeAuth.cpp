// PINs and keys proven by challenge and response: the administrator's external authentication,
// the user PIN's challenge-response verification and change, the administrator key change under
// a retail MAC, and the user PIN's unblock with the administrator key.
#include <cstring>

#include "KavroProvision.h"
#include "PinSupport.h"
#include "devcmd/KavroSocketIns.h"
#include "devcmd/Secret.h"
#include "krwerror.h"

using namespace devcmd::pin;
using devcmd::CSecretBytes;

namespace {

// These routines prove a PIN or key to the token. VerifyKey, VerifyUserPin, ChangeUserPin and
// ReloadUserPin fetch a fresh challenge, pad the value with FullPinBuff, encrypt the challenge
// with Des3Ecb under it, and send the first four encrypted bytes. ChangeSoPin instead uses the
// challenge as the IV of a retail MAC. FitsKey is their shared precondition: at most kKeyBytes,
// and null only with length zero. Results are raw status words, except Kavro_ReloadPin, which
// throws on failure. Every secret value is held in a CSecretBytes buffer.
bool FitsKey(const unsigned char* value, unsigned int length) {
  return length <= kKeyBytes && (value != nullptr || length == 0);
}

}  // namespace

unsigned int CKavroSocketIns::VerifyKey(unsigned char keyNumber, const unsigned char* key,
                                        unsigned int length) {
  if (!FitsKey(key, length)) return KAVRO_E_INVALID_ARGUMENT;
  CSecretBytes<kChallenge> challenge;
  // A failed challenge returns its status unchanged before any secret is padded.
  unsigned int sw = GetChallenge(challenge.data(), kChallenge);
  if (sw != KAVRO_SW_OK) return sw;
  CSecretBytes<kKeyBytes> padded;
  FullPinBuff(padded.data(), key, length, kAdminFill);
  if (!Des3Ecb(challenge.data(), kChallenge, padded.data())) return KAVRO_E_GENERAL;
  // keyNumber becomes byte 3; VerifySoPin passes 0.
  unsigned char cmd[9] = {0x00, 0x82, 0x00, keyNumber, 0x04};
  std::memcpy(cmd + 5, challenge.data(), 4);
  return RunCommand(cmd, sizeof(cmd));
}

unsigned int CKavroSocketIns::VerifySoPin(const unsigned char* key, unsigned int length) {
  return VerifyKey(0, key, length);
}

unsigned int CKavroSocketIns::VerifyUserPin(_S_DEV_CONFIG* /*config*/, const unsigned char* pin,
                                            unsigned int length) {
  if (!FitsKey(pin, length)) return KAVRO_E_INVALID_ARGUMENT;
  CSecretBytes<kChallenge> challenge;
  unsigned int sw = GetChallenge(challenge.data(), kChallenge);
  if (sw != KAVRO_SW_OK) return sw;
  CSecretBytes<kKeyBytes> padded;
  FullPinBuff(padded.data(), pin, length, kUserFill);
  if (!Des3Ecb(challenge.data(), kChallenge, padded.data())) return KAVRO_E_GENERAL;
  unsigned char cmd[9] = {0x84, 0x20, 0x00, 0x00, 0x04};
  std::memcpy(cmd + 5, challenge.data(), 4);
  return RunCommand(cmd, sizeof(cmd));
}

unsigned int CKavroSocketIns::ChangeUserPin(const unsigned char* oldPin, unsigned int oldLength,
                                            const unsigned char* newPin, unsigned int newLength) {
  if (!FitsKey(oldPin, oldLength) || !FitsKey(newPin, newLength)) return KAVRO_E_INVALID_ARGUMENT;
  CSecretBytes<kChallenge> challenge;
  unsigned int sw = GetChallenge(challenge.data(), kChallenge);
  if (sw != KAVRO_SW_OK) return sw;
  CSecretBytes<kKeyBytes> oldKey;
  CSecretBytes<5 + kKeyBytes + 4> cmd;
  FullPinBuff(oldKey.data(), oldPin, oldLength, kUserFill);
  // The new PIN is padded directly into the command after the header and encrypted there under the
  // old PIN. The challenge is then encrypted under the same key, and its first four bytes follow
  // the block.
  FullPinBuff(cmd.data() + 5, newPin, newLength, kUserFill);
  if (!Des3Ecb(cmd.data() + 5, kKeyBytes, oldKey.data()) ||
      !Des3Ecb(challenge.data(), kChallenge, oldKey.data()))
    return KAVRO_E_GENERAL;
  const unsigned char header[] = {0x84, 0x24, 0x00, 0x00, 0x14};
  std::memcpy(cmd.data(), header, sizeof(header));
  std::memcpy(cmd.data() + 5 + kKeyBytes, challenge.data(), 4);
  return RunCommand(cmd.data(), cmd.size());
}

unsigned int CKavroSocketIns::ChangeSoPin(const unsigned char* oldKey, unsigned int oldLength,
                                          const unsigned char* newKey, unsigned int newLength) {
  if (!FitsKey(oldKey, oldLength) || !FitsKey(newKey, newLength)) return KAVRO_E_INVALID_ARGUMENT;
  CSecretBytes<kAdminChallenge> challenge;
  unsigned int sw = GetChallenge(challenge.data(), kAdminChallenge);
  if (sw != KAVRO_SW_OK) return sw;
  CSecretBytes<kKeyBytes> key;
  FullPinBuff(key.data(), oldKey, oldLength, kAdminFill);
  // 84 D4 01 01 1C, the 24-byte block (10, the new key, 80 and six 00), MAC; the MAC's input is
  // the command so far followed by 80 00 00.
  CSecretBytes<5 + 24 + 3> mac;
  unsigned char* block = mac.data() + 5;
  const unsigned char header[] = {0x84, 0xD4, 0x01, 0x01, 0x1C};
  std::memcpy(mac.data(), header, sizeof(header));
  block[0] = 0x10;
  FullPinBuff(block + 1, newKey, newLength, kAdminFill);
  block[17] = 0x80;
  // The 24-byte block is encrypted under the old key before the MAC is taken over it.
  if (!Des3Ecb(block, 24, key.data())) return KAVRO_E_GENERAL;
  // Bytes 29 to 31 hold the 80 00 00 padding, making the MAC input 32 bytes.
  mac.data()[29] = 0x80;
  CSecretBytes<8> iv;
  // Only kAdminChallenge bytes of the eight-byte IV come from the challenge.
  std::memcpy(iv.data(), challenge.data(), kAdminChallenge);
  CSecretBytes<8> code;
  RetailMac(key.data(), iv.data(), mac.data(), mac.size(), code.data());
  CSecretBytes<5 + 24 + 4> cmd;
  // The command keeps the 29 bytes before the padding and appends the first four MAC bytes.
  std::memcpy(cmd.data(), mac.data(), 5 + 24);
  std::memcpy(cmd.data() + 5 + 24, code.data(), 4);
  return RunCommand(cmd.data(), cmd.size());
}

unsigned int CKavroSocketIns::ReloadUserPin(const unsigned char* adminKey, unsigned int adminLength,
                                            const unsigned char* newPin, unsigned int newLength) {
  if (!FitsKey(adminKey, adminLength) || !FitsKey(newPin, newLength))
    return KAVRO_E_INVALID_ARGUMENT;
  CSecretBytes<kKeyBytes> mask;
  // Fails early with the provisioning code if the unblock mask cannot be read.
  const unsigned int read = KavroProvision::CProvision().ReadKey(KavroProvision::kPinUnblockMask,
                                                                  mask.data(), kKeyBytes);
  if (read != 0) return read;
  CSecretBytes<kChallenge> challenge;
  unsigned int sw = GetChallenge(challenge.data(), kChallenge);
  if (sw != KAVRO_SW_OK) return sw;
  CSecretBytes<kKeyBytes> key;
  FullPinBuff(key.data(), adminKey, adminLength, kAdminFill);
  CSecretBytes<5 + 4 + kKeyBytes> cmd;
  unsigned char* block = cmd.data() + 9;
  FullPinBuff(block, newPin, newLength, kUserFill);
  XOR(block, challenge.data(), kChallenge);
  XOR(block + kChallenge, challenge.data(), kChallenge);
  XOR(block, mask.data(), kKeyBytes);
  if (!Des3Ecb(challenge.data(), kChallenge, key.data())) return KAVRO_E_GENERAL;
  const unsigned char header[] = {0x80, 0x5E, 0x00, 0x00, 0x14};
  std::memcpy(cmd.data(), header, sizeof(header));
  std::memcpy(cmd.data() + 5, challenge.data(), 4);
  return RunCommand(cmd.data(), cmd.size());
}

unsigned int CKavroSocketIns::Kavro_ReloadPin(unsigned int /*unused*/, const unsigned char* adminKey,
                                              unsigned int adminLength,
                                              const unsigned char* newPin,
                                              unsigned int newLength) {
  // The first argument is ignored; any status but KAVRO_SW_OK is mapped by FailureOf and thrown.
  const unsigned int r = ReloadUserPin(adminKey, adminLength, newPin, newLength);
  if (r != KAVRO_SW_OK) KRW::KrwThrow(FailureOf(r));
  return 0;
}
