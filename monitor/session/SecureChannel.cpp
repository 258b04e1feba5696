#include "session/SecureChannel.h"

#include <cstring>

#include <openssl/crypto.h>

#include "KavroAlg.h"
#include "KavroOssl.h"

namespace ZizeChannel {

namespace {

unsigned int EnvelopeAlgorithm(std::uint8_t keyType) {
  return keyType == kKeyTypeDes ? static_cast<unsigned int>(OSSL_KEY_DES_ECB)
                                : static_cast<unsigned int>(ALG_AES128_ECB);
}

unsigned int KeyWrapAlgorithm(std::uint8_t keyType) {
  return (keyType == kKeyTypeDes ? static_cast<unsigned int>(OSSL_KEY_DES2_ECB)
                                 : static_cast<unsigned int>(ALG_AES128_ECB)) |
         ALG_NO_PADDING;
}

}  // namespace

void MakeReadTransportKey(std::uint8_t part, unsigned char out[kReadKeyCommandSize]) {
  const unsigned char command[kReadKeyCommandSize] = {0xE0, 0xB4, part, kTransportKeyId,
                                                      0x02, 0x20, 0x00};
  std::memcpy(out, command, sizeof(command));
}

void MakeKeyExchange(const unsigned char block[kRsaBlockSize],
                     unsigned char out[kKeyExchangeCommandSize]) {
  const unsigned char head[7] = {0xE0, 0xFD, 0x00, 0x00,
                                 static_cast<unsigned char>(2 + kRsaBlockSize), kTransportKeyId,
                                 0x00};
  std::memcpy(out, head, sizeof(head));
  std::memcpy(out + sizeof(head), block, kRsaBlockSize);
}

bool UnwrapSessionKey(const unsigned char* reply, unsigned int length,
                      const unsigned char localKey[kLocalKeySize], std::uint8_t* keyId,
                      std::uint8_t* keyType, unsigned char sessionKey[kSessionKeySize]) {
  if (reply == nullptr || length != kKeyExchangeReplySize) return false;
  unsigned char key[kSessionKeySize];
  std::memcpy(key, reply + 2, sizeof(key));
  if (ALG_Decrypt(key, sizeof(key), localKey, KeyWrapAlgorithm(reply[1])) !=
      static_cast<int>(sizeof(key))) {
    OPENSSL_cleanse(key, sizeof(key));
    return false;
  }
  *keyId = reply[0];
  *keyType = reply[1];
  std::memcpy(sessionKey, key, sizeof(key));
  OPENSSL_cleanse(key, sizeof(key));
  return true;
}

int WrapCommand(std::uint8_t keyId, std::uint8_t keyType,
                const unsigned char sessionKey[kSessionKeySize], const unsigned char* command,
                unsigned int length, unsigned char* out) {
  if (command == nullptr || length > kMaxWrappedCommand) return -1;
  unsigned char* body = out + kEnvelopeHeaderSize;
  std::memcpy(body, command, length);
  const int encrypted =
      ALG_Encrypt(body, static_cast<int>(length), sessionKey, EnvelopeAlgorithm(keyType));
  if (encrypted < 0 || encrypted > 0xFFFF) {
    OPENSSL_cleanse(body, length);  // the plain command stays nowhere
    return -1;
  }
  const unsigned char head[kEnvelopeHeaderSize] = {
      0xE0, 0xFE, 0x00, keyId, 0x00, static_cast<unsigned char>(encrypted >> 8),
      static_cast<unsigned char>(encrypted & 0xFF)};
  std::memcpy(out, head, sizeof(head));
  return static_cast<int>(kEnvelopeHeaderSize) + encrypted;
}

unsigned int LargestInnerReply(std::uint8_t keyType, unsigned int room) {
  // Padding always adds at least one byte, up to a whole block.
  const unsigned int block = keyType == kKeyTypeDes ? 8 : 16;
  if (room < 2 + block) return 0;
  return (room - 2) / block * block - 1;
}

bool IsWellFormedReply(unsigned int length) { return length > 7 && length % 8 == 0; }

int UnwrapReply(std::uint8_t keyType, const unsigned char sessionKey[kSessionKeySize],
                unsigned char* data, unsigned int length) {
  if (data == nullptr || !IsWellFormedReply(length)) return -1;
  return ALG_Decrypt(data, static_cast<int>(length), sessionKey, EnvelopeAlgorithm(keyType));
}

}  // namespace ZizeChannel
