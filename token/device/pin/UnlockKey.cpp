// The unlock key: writing it (84 D4 11 01) and unlocking with it (84 D4 10 00). Both commands
// carry a body enciphered with two-key triple DES in CBC mode under a working key and a MAC of
// the same cipher over the command, bound to a fresh challenge.
#include <cstring>

#include "KavroAlg.h"
#include "KavroProvision.h"
#include "PinSupport.h"
#include "devcmd/KavroSocketIns.h"
#include "devcmd/Secret.h"

using namespace devcmd::pin;
using devcmd::CSecretBytes;

namespace {

constexpr unsigned int kDigestBytes = 16;
constexpr unsigned int kDigits = 8;
constexpr unsigned int kHeader = 7;
constexpr unsigned int kMacBytes = 4;
// Byte of the unlock key's information that says the provisioned working key is in force, and
// the most of that answer the operation takes (a longer one counts as not saying so).
constexpr unsigned int kWorkKeyByte = 6;
constexpr unsigned int kInfoRoom = 60;

// The key's answer to 10 F6 01 11 04 names the unlock PIN's digest as the working key: it was
// accepted and its byte 6 is not 1 (an answer without that byte, or longer than the operation
// takes, does not say 1). A refused question leaves the provisioned working key in force.
bool AnswerNamesDigest(int sw, unsigned int length, const unsigned char* answer) {
  if (sw != static_cast<int>(KAVRO_SW_OK)) return false;
  return length <= kWorkKeyByte || length > kInfoRoom || answer[kWorkKeyByte] != 1;
}

// Builds the command: header, the body (value || CRC, its first 8 bytes XORed with the
// challenge, enciphered), the MAC (the cipher over the command so far || 80, its first 8 bytes
// XORed with the challenge when mode is not 0; the 4 bytes after the body's length). The
// command's length, or 0.
template <std::size_t N>
unsigned int BuildUnlockCommand(const unsigned char (&header)[kHeader], const unsigned char* value,
                                unsigned int valueLength, const unsigned char* challenge,
                                const unsigned char* workKey, unsigned char mode,
                                CSecretBytes<N>& cmd) {
  CSecretBytes<32> body;
  std::memcpy(body.data(), value, valueLength);
  CKavroSocketIns::CalcCRC16(value, static_cast<int>(valueLength), body.data() + valueLength);
  CKavroSocketIns::XOR(body.data(), challenge, kChallenge);
  const unsigned int bodyLength = Des3CbcPadded(body.data(), valueLength + 2, workKey);
  if (bodyLength == 0 || kHeader + bodyLength + kMacBytes != N) return 0;
  CSecretBytes<N + 8> mac;
  std::memcpy(mac.data(), header, kHeader);
  std::memcpy(mac.data() + kHeader, body.data(), bodyLength);
  std::memcpy(cmd.data(), mac.data(), kHeader + bodyLength);
  mac.data()[kHeader + bodyLength] = 0x80;
  if (mode != 0) CKavroSocketIns::XOR(mac.data(), challenge, kChallenge);
  const unsigned int macLength = Des3CbcPadded(mac.data(), kHeader + bodyLength + 1, workKey);
  if (macLength < bodyLength + kMacBytes) return 0;
  std::memcpy(cmd.data() + kHeader + bodyLength, mac.data() + bodyLength, kMacBytes);
  return N;
}

}  // namespace

unsigned int CKavroSocketIns::WriteUnlockKey(const unsigned char* unlockPin, unsigned int length,
                                             unsigned char mode) {
  if (unlockPin == nullptr && length != 0) return KAVRO_E_INVALID_ARGUMENT;
  CSecretBytes<kDigestBytes> digest;
  ALG_Digest(unlockPin, length, digest.data(), 0);
  // The provisioned working key, unless the key's information says that an unlock key was
  // written before: then the digest of the unlock PIN.
  CSecretBytes<kKeyBytes> workKey;
  const unsigned char ask[] = {0x10, 0xF6, 0x01, 0x11, 0x04};
  const int asked = Execute(ask, sizeof(ask));
  if (AnswerNamesDigest(asked, GetLength(), GetData())) {
    std::memcpy(workKey.data(), digest.data(), kKeyBytes);
  } else {
    const unsigned int read = KavroProvision::CProvision().ReadKey(
        KavroProvision::kUnlockWorkKey, workKey.data(), kKeyBytes);
    if (read != 0) return read;
  }
  CSecretBytes<kChallenge> challenge;
  const unsigned int sw = GetChallenge(challenge.data(), kChallenge);
  if (sw != KAVRO_SW_OK) return sw;
  static const unsigned char header[kHeader] = {0x84, 0xD4, 0x11, 0x01, 0x00, 0x00, 0x1C};
  CSecretBytes<kHeader + 24 + kMacBytes> cmd;
  if (BuildUnlockCommand(header, digest.data(), kDigestBytes, challenge.data(), workKey.data(),
                         mode, cmd) == 0)
    return KAVRO_E_GENERAL;
  return RunCommand(cmd.data(), cmd.size());
}

unsigned int CKavroSocketIns::UnlockKey(const unsigned char* unlockPin, unsigned int length,
                                        unsigned char mode) {
  if (unlockPin == nullptr && length != 0) return KAVRO_E_INVALID_ARGUMENT;
  char digits[kDigits];
  unsigned int digitsLength = 0;
  const unsigned int read = KavroProvision::CProvision().ReadDigits(
      KavroProvision::kUnlockDigits, digits, kDigits, kDigits, &digitsLength);
  if (read != 0) return read;
  CSecretBytes<kChallenge> challenge;
  const unsigned int sw = GetChallenge(challenge.data(), kChallenge);
  if (sw != KAVRO_SW_OK) return sw;
  CSecretBytes<kDigestBytes> workKey;
  ALG_Digest(unlockPin, length, workKey.data(), 0);
  static const unsigned char header[kHeader] = {0x84, 0xD4, 0x10, 0x00, 0x00, 0x00, 0x14};
  CSecretBytes<kHeader + 16 + kMacBytes> cmd;
  const unsigned int built = BuildUnlockCommand(header, reinterpret_cast<unsigned char*>(digits),
                                                kDigits, challenge.data(), workKey.data(), mode, cmd);
  KavroProvision::Wipe(digits, sizeof(digits));
  if (built == 0) return KAVRO_E_GENERAL;
  return RunCommand(cmd.data(), cmd.size());
}
