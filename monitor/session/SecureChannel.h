// The secure channel between the daemon and a key, as bytes: the set-up's commands, the
// unwrapping of the session key, and the envelope every command travels in once the channel
// is up. The device session (KavroDeviceComm.h) runs the exchanges.
//
// Set-up (all plain): the key's RSA transport key 0x1B gives its modulus (E0 B4 01) and public
// exponent (E0 B4 02); the host sends a fresh 16-byte local key under it (E0 FD, a 128-byte
// PKCS#1 v1.5 block) and gets back key id, key type and the session key wrapped under the local
// key. Key type 0 is the DES family, any other AES.
//
// Envelope: E0 FE 00 <key id> 00 <length high> <length low>, then the whole plain command
// encrypted with the session key (AES-128 ECB with PKCS#7 padding, or single DES ECB with
// PKCS#5 padding under the session key's first 8 bytes). The reply is the inner reply (data and
// status word) encrypted the same way, followed by an outer status word in plain.
#ifndef ZIZE_SECURE_CHANNEL_H
#define ZIZE_SECURE_CHANNEL_H

#include <openssl/des.h>
#include <openssl/evp.h>

#include <cstdint>
#include <vector>

namespace ZizeChannel {

constexpr std::uint8_t kTransportKeyId = 0x1B;
constexpr unsigned int kLocalKeySize = 16;
constexpr unsigned int kSessionKeySize = 16;
// The transport key is 1024-bit RSA: its block is 128 bytes, and the set-up command says so.
constexpr unsigned int kRsaBlockSize = 128;
constexpr unsigned int kMaxModulusSize = 512;
constexpr unsigned int kMaxExponentSize = 256;
// Reply of the key-exchange command: key id, key type, wrapped session key.
constexpr unsigned int kKeyExchangeReplySize = 2 + kSessionKeySize;

constexpr unsigned int kEnvelopeHeaderSize = 7;
constexpr unsigned int kEnvelopeBufferSize = 8192;
// Longest plain command that fits the envelope buffer with a whole block of padding.
constexpr unsigned int kMaxWrappedCommand = kEnvelopeBufferSize - kEnvelopeHeaderSize - 16;

enum : std::uint8_t { kKeyTypeDes = 0 };

// E0 B4 <part> 1B 02 20 00: part 1 reads the modulus, 2 the public exponent.
constexpr unsigned int kReadKeyCommandSize = 7;
void MakeReadTransportKey(std::uint8_t part, unsigned char out[kReadKeyCommandSize]);
// E0 FD 00 00 82 1B 00 followed by the RSA block.
constexpr unsigned int kKeyExchangeCommandSize = 7 + kRsaBlockSize;
void MakeKeyExchange(const unsigned char block[kRsaBlockSize],
                     unsigned char out[kKeyExchangeCommandSize]);

// Unwraps the reply of the key exchange: exactly key id, key type and 16 wrapped bytes, which
// decrypt under the local key (AES-128 ECB, or two-key triple DES ECB for type 0, no padding).
// Returns false for any other reply; the outputs are then untouched.
bool UnwrapSessionKey(const unsigned char* reply, unsigned int length,
                      const unsigned char localKey[kLocalKeySize], std::uint8_t* keyId,
                      std::uint8_t* keyType, unsigned char sessionKey[kSessionKeySize]);

// The envelope's cipher under one session key, set up once for the channel: every command and
// reply of the session is wrapped and unwrapped with the same key schedules, wiped when the
// key is replaced or the object goes.
class SessionCipher {
 public:
  SessionCipher();
  ~SessionCipher();
  SessionCipher(const SessionCipher&) = delete;
  SessionCipher& operator=(const SessionCipher&) = delete;

  // Takes the session key of that key type; false (and no key) when it cannot be set up.
  bool SetKey(std::uint8_t keyType, const unsigned char sessionKey[kSessionKeySize]);
  // Forgets the key.
  void Clear();
  bool HasKey() const noexcept { return m_hasKey; }

  // As WrapCommand and UnwrapReply below, under the key taken last.
  int Wrap(std::uint8_t keyId, const unsigned char* command, unsigned int length,
           unsigned char* out);
  int Unwrap(unsigned char* data, unsigned int length);

 private:
  // Runs in through the cipher in the direction given into out (room for length + 16 bytes),
  // with the padding added or checked; the length written, or -1.
  int Crypt(bool encrypt, const unsigned char* in, unsigned int length, unsigned char* out);

  bool m_hasKey = false;
  bool m_des = false;
  EVP_CIPHER_CTX* m_encrypt;
  EVP_CIPHER_CTX* m_decrypt;
  DES_key_schedule m_desKey;
  std::vector<unsigned char> m_scratch;  // a reply's plain text before it replaces the reply
};

// Builds the envelope of a plain command into out (room for kEnvelopeBufferSize bytes).
// Returns its length, or -1 when the command is too long or encryption fails.
int WrapCommand(std::uint8_t keyId, std::uint8_t keyType,
                const unsigned char sessionKey[kSessionKeySize], const unsigned char* command,
                unsigned int length, unsigned char* out);

// Longest inner reply (data and status word) whose wrapped form, padded to whole blocks and
// followed by the outer status word, fits room bytes; 0 when none does.
unsigned int LargestInnerReply(std::uint8_t keyType, unsigned int room);

// True for the encrypted part of a reply the host accepts: longer than 7 bytes and a whole
// number of 8-byte blocks.
bool IsWellFormedReply(unsigned int length);
// Decrypts the encrypted part of a reply in place and removes its padding. Returns the plain
// length, or -1 (data untouched) when it does not decrypt.
int UnwrapReply(std::uint8_t keyType, const unsigned char sessionKey[kSessionKeySize],
                unsigned char* data, unsigned int length);

}  // namespace ZizeChannel

#endif
