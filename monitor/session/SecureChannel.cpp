/*
 * Builds the secure channel's set-up commands, recovers the session key from the key-exchange
 * reply, and wraps and unwraps envelopes. SessionCipher holds the session key's schedules: an
 * OpenSSL context per direction for AES, a DES key schedule for type 0. Each command and reply of
 * a session reuses them, and Wrap and Unwrap return -1 until SetKey has succeeded. WrapCommand and
 * UnwrapReply build a cipher for one message and drop it again. Temporaries that held key or plain
 * bytes are wiped with OPENSSL_cleanse.
 */
#include "session/SecureChannel.h"

#include <cstring>

#include <openssl/crypto.h>

#include "KavroAlg.h"
#include "KavroOssl.h"

namespace ZizeChannel {

namespace {

// Type 0 unwraps with two-key triple DES and any other type with AES-128, with no padding because
// the 16 wrapped bytes fill whole blocks of either.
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
  // The length byte 0x82 (130) counts the key id, the zero byte after it and the 128-byte block.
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
  // Decrypting a local copy leaves every output untouched when the reply does not decrypt; all 16
  // bytes must come out.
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

// Either context is null when its allocation fails, and SetKey then refuses every key.
SessionCipher::SessionCipher() : m_encrypt(EVP_CIPHER_CTX_new()), m_decrypt(EVP_CIPHER_CTX_new()) {
  OPENSSL_cleanse(&m_desKey, sizeof(m_desKey));
}

SessionCipher::~SessionCipher() {
  Clear();
  EVP_CIPHER_CTX_free(m_encrypt);
  EVP_CIPHER_CTX_free(m_decrypt);
}

// Resetting drops the AES schedules, so the cipher is unusable until the next successful SetKey.
void SessionCipher::Clear() {
  m_hasKey = false;
  if (m_encrypt != nullptr) EVP_CIPHER_CTX_reset(m_encrypt);
  if (m_decrypt != nullptr) EVP_CIPHER_CTX_reset(m_decrypt);
  OPENSSL_cleanse(&m_desKey, sizeof(m_desKey));
  if (!m_scratch.empty()) OPENSSL_cleanse(m_scratch.data(), m_scratch.size());
}

bool SessionCipher::SetKey(std::uint8_t keyType, const unsigned char sessionKey[kSessionKeySize]) {
  Clear();
  if (sessionKey == nullptr || m_encrypt == nullptr || m_decrypt == nullptr) return false;
  m_des = keyType == kKeyTypeDes;
  if (m_des) {
    // Single DES under the key's first 8 bytes, parity bits ignored.
    DES_cblock key;
    std::memcpy(key, sessionKey, sizeof(key));
    DES_set_key_unchecked(&key, &m_desKey);
    OPENSSL_cleanse(key, sizeof(key));
  } else if (EVP_EncryptInit_ex(m_encrypt, EVP_aes_128_ecb(), nullptr, sessionKey, nullptr) != 1 ||
             EVP_DecryptInit_ex(m_decrypt, EVP_aes_128_ecb(), nullptr, sessionKey, nullptr) != 1) {
    Clear();
    return false;
  }
  m_hasKey = true;
  return true;
}

int SessionCipher::Crypt(bool encrypt, const unsigned char* in, unsigned int length,
                         unsigned char* out) {
  constexpr unsigned int kDesBlock = 8;
  if (!m_des) {
    EVP_CIPHER_CTX* ctx = encrypt ? m_encrypt : m_decrypt;
    // A fresh message under the kept key schedule.
    int updated = 0;
    int finished = 0;
    // OpenSSL's default PKCS#7 padding stays on, so encryption adds 1 to 16 bytes and decryption
    // with bad padding returns -1.
    if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
        EVP_CipherUpdate(ctx, out, &updated, in, static_cast<int>(length)) != 1 ||
        EVP_CipherFinal_ex(ctx, out + updated, &finished) != 1) {
      return -1;
    }
    return updated + finished;
  }
  if (encrypt) {
    // PKCS#5: 1 to 8 bytes, each the count.
    const unsigned int padded = (length / kDesBlock + 1) * kDesBlock;
    std::memmove(out, in, length);
    std::memset(out + length, static_cast<int>(padded - length), padded - length);
    for (unsigned int at = 0; at < padded; at += kDesBlock) {
      DES_ecb_encrypt(reinterpret_cast<const_DES_cblock*>(out + at),
                      reinterpret_cast<DES_cblock*>(out + at), &m_desKey, DES_ENCRYPT);
    }
    return static_cast<int>(padded);
  }
  if (length == 0 || length % kDesBlock != 0) return -1;
  std::memmove(out, in, length);
  for (unsigned int at = 0; at < length; at += kDesBlock) {
    DES_ecb_encrypt(reinterpret_cast<const_DES_cblock*>(out + at),
                    reinterpret_cast<DES_cblock*>(out + at), &m_desKey, DES_DECRYPT);
  }
  // The last byte gives the pad count, and every one of that many final bytes must equal it.
  const unsigned int pad = out[length - 1];
  bool good = pad >= 1 && pad <= kDesBlock;
  for (unsigned int i = 1; good && i <= pad; ++i) good = out[length - i] == pad;
  return good ? static_cast<int>(length - pad) : -1;
}

int SessionCipher::Wrap(std::uint8_t keyId, const unsigned char* command, unsigned int length,
                        unsigned char* out) {
  // The cap is 8192 - 7 - 16 = 8169 bytes, so the header and a command padded by a whole block
  // still fit the envelope buffer.
  if (!m_hasKey || command == nullptr || out == nullptr || length > kMaxWrappedCommand) return -1;
  unsigned char* body = out + kEnvelopeHeaderSize;
  const int encrypted = Crypt(true, command, length, body);
  if (encrypted < 0 || encrypted > 0xFFFF) {
    OPENSSL_cleanse(body, length);  // the plain command stays nowhere
    return -1;
  }
  const unsigned char head[kEnvelopeHeaderSize] = {
      0xE0, 0xFE, 0x00, keyId, 0x00, static_cast<unsigned char>(encrypted >> 8),
      static_cast<unsigned char>(encrypted & 0xFF)};
  std::memcpy(out, head, sizeof(head));
  // Example: a 5-byte command under AES encrypts to 16 bytes, giving a 23-byte envelope.
  return static_cast<int>(kEnvelopeHeaderSize) + encrypted;
}

int SessionCipher::Unwrap(unsigned char* data, unsigned int length) {
  if (!m_hasKey || data == nullptr || !IsWellFormedReply(length)) return -1;
  // Decrypting into scratch, which needs length + 16 bytes of room, leaves a failed reply as it
  // was.
  if (m_scratch.size() < length + 16) m_scratch.resize(length + 16);
  const int plain = Crypt(false, data, length, m_scratch.data());
  if (plain >= 0) std::memcpy(data, m_scratch.data(), static_cast<std::size_t>(plain));
  OPENSSL_cleanse(m_scratch.data(), length + 16);
  return plain;
}

int WrapCommand(std::uint8_t keyId, std::uint8_t keyType,
                const unsigned char sessionKey[kSessionKeySize], const unsigned char* command,
                unsigned int length, unsigned char* out) {
  // The key schedules are built and wiped within this one call.
  SessionCipher cipher;
  if (!cipher.SetKey(keyType, sessionKey)) return -1;
  return cipher.Wrap(keyId, command, length, out);
}

unsigned int LargestInnerReply(std::uint8_t keyType, unsigned int room) {
  // Padding always adds at least one byte, up to a whole block.
  const unsigned int block = keyType == kKeyTypeDes ? 8 : 16;
  if (room < 2 + block) return 0;
  // Example: AES with room 100 gives (98 / 16) * 16 - 1 = 95, since 95 bytes pad to 96 and the
  // outer status word makes 98, while 96 would pad to 112.
  return (room - 2) / block * block - 1;
}

// 8 and 16 pass; 0 and 12 do not.
bool IsWellFormedReply(unsigned int length) { return length > 7 && length % 8 == 0; }

int UnwrapReply(std::uint8_t keyType, const unsigned char sessionKey[kSessionKeySize],
                unsigned char* data, unsigned int length) {
  SessionCipher cipher;
  if (!cipher.SetKey(keyType, sessionKey)) return -1;
  return cipher.Unwrap(data, length);
}

}  // namespace ZizeChannel
