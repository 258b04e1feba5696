// The secure channel's bytes: envelopes, replies and the session-key unwrap, checked against
// OpenSSL's own ciphers (the legacy DES from a library context of the test's own).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <cstring>
#include <vector>

#include "session/SecureChannel.h"

using namespace ZizeChannel;
using Bytes = std::vector<unsigned char>;

namespace {

// Builds one library context on first call and keeps it for the whole process. It loads the
// default and legacy providers, because OpenSSL 3 serves single DES only from the legacy provider.
OSSL_LIB_CTX* ReferenceLibCtx() {
  static OSSL_LIB_CTX* ctx = [] {
    OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
    OSSL_PROVIDER_load(c, "default");
    OSSL_PROVIDER_load(c, "legacy");
    return c;
  }();
  return ctx;
}

// What the key computes: name is an OpenSSL cipher name, ECB, padding on or off.
Bytes Reference(const char* name, const unsigned char* key, const Bytes& in, bool encrypt,
                bool padding) {
  // Fetches from that context, not the global one. No IV is passed because every cipher used here
  // is ECB.
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(ReferenceLibCtx(), name, nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(in.size() + 32);
  int n = 0, m = 0;
  // EXPECT rather than ASSERT, because gtest's ASSERT macros cannot be used in a function that
  // returns a value.
  EXPECT_EQ(EVP_CipherInit_ex2(ctx, cipher, key, nullptr, encrypt ? 1 : 0, nullptr), 1);
  // Padding must be set after the init call. With padding off, the input must be whole blocks or
  // the final call fails.
  EVP_CIPHER_CTX_set_padding(ctx, padding ? 1 : 0);
  EXPECT_EQ(EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())), 1);
  EXPECT_EQ(EVP_CipherFinal_ex(ctx, out.data() + n, &m), 1);
  // Keeps only the bytes produced. For example, AES-128 with padding turns 5 input bytes into 16.
  out.resize(static_cast<size_t>(n + m));
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  return out;
}

Bytes Random(size_t n) {
  Bytes b(n);
  RAND_bytes(b.data(), static_cast<int>(n));
  return b;
}

// Pairs the type byte passed to the channel with the reference ciphers that should match it.
struct KeyType {
  std::uint8_t type;
  const char* envelopeCipher;  // the session key's cipher
  const char* wrapCipher;      // the local key's cipher for the session key
};
const KeyType kAes = {0x01, "AES-128-ECB", "AES-128-ECB"};
// DES-EDE-ECB takes a 16-byte two-key triple-DES key, so the local key can wrap the session key.
const KeyType kDes = {0x00, "DES-ECB", "DES-EDE-ECB"};

}  // namespace

TEST(SecureChannel, EnvelopeIsHeaderAndEncryptedCommand) {
  struct Case {
    KeyType key;
    size_t commandLength;
    unsigned int encryptedLength;
  } cases[] = {{kDes, 5, 8}, {kAes, 5, 16}, {kDes, 8, 16}, {kAes, 16, 32}, {kAes, 2048, 2064}};
  for (const Case& c : cases) {
    const Bytes session = Random(kSessionKeySize);
    const Bytes command = Random(c.commandLength);
    Bytes envelope(kEnvelopeBufferSize);
    const int n = WrapCommand(0x5A, c.key.type, session.data(), command.data(),
                              static_cast<unsigned int>(command.size()), envelope.data());
    // The result is the header plus the ciphertext.
    ASSERT_EQ(n, static_cast<int>(kEnvelopeHeaderSize + c.encryptedLength)) << c.commandLength;
    envelope.resize(static_cast<size_t>(n));
    const Bytes head(envelope.begin(), envelope.begin() + kEnvelopeHeaderSize);
    // The header is E0 FE 00, the key id, 00, then the big-endian ciphertext length. For 2064
    // (0x0810) the last two bytes are 08 10.
    EXPECT_EQ(head, (Bytes{0xE0, 0xFE, 0x00, 0x5A, 0x00,
                           static_cast<unsigned char>(c.encryptedLength >> 8),
                           static_cast<unsigned char>(c.encryptedLength & 0xFF)}));
    // Single DES takes the session key's first 8 bytes.
    EXPECT_EQ(Bytes(envelope.begin() + kEnvelopeHeaderSize, envelope.end()),
              Reference(c.key.envelopeCipher, session.data(), command, true, true))
        << c.key.envelopeCipher << " " << c.commandLength;
  }
  Bytes envelope(kEnvelopeBufferSize);
  const Bytes session = Random(kSessionKeySize);
  // One byte past the limit must be refused with -1.
  const Bytes tooLong(kMaxWrappedCommand + 1, 0);
  EXPECT_EQ(WrapCommand(1, 1, session.data(), tooLong.data(),
                        static_cast<unsigned int>(tooLong.size()), envelope.data()),
            -1);
}

TEST(SecureChannel, RepliesDecryptAndDropPadding) {
  for (const KeyType& key : {kAes, kDes}) {
    const Bytes session = Random(kSessionKeySize);
    // The empty reply encrypts to one whole pad block and must unwrap to length 0.
    for (const Bytes& inner : {Bytes{0x00, 0x90, 0x00}, Bytes{}, Random(300)}) {
      Bytes reply = Reference(key.envelopeCipher, session.data(), inner, true, true);
      // Decrypts in place and returns the plaintext length, with padding removed.
      const int n = UnwrapReply(key.type, session.data(), reply.data(),
                                static_cast<unsigned int>(reply.size()));
      ASSERT_EQ(n, static_cast<int>(inner.size())) << key.envelopeCipher;
      EXPECT_EQ(Bytes(reply.begin(), reply.begin() + n), inner);
    }
    // Not a whole number of 8-byte blocks, too short, or bad padding: refused, data untouched.
    Bytes twelve = Random(12);
    const Bytes copy = twelve;
    // 12 is not a multiple of 8, so the reply is refused and the bytes are left as they were.
    EXPECT_EQ(UnwrapReply(key.type, session.data(), twelve.data(), 12), -1);
    EXPECT_EQ(twelve, copy);
    // Encrypts one block of 0x20 bytes without padding. On decryption the last byte reads 32, more
    // than a block, so the padding check fails.
    Bytes block = Reference(key.envelopeCipher, session.data(),
                            Bytes(key.type == 0 ? 8 : 16, 0x20), true, false);
    EXPECT_EQ(UnwrapReply(key.type, session.data(), block.data(),
                          static_cast<unsigned int>(block.size())),
              -1);
  }
  // 8 is the smallest well-formed length, one DES block; 0 and 7 fall short.
  EXPECT_FALSE(IsWellFormedReply(0));
  EXPECT_FALSE(IsWellFormedReply(7));
  EXPECT_TRUE(IsWellFormedReply(8));
}

// One cipher serves a whole session: command after command, across a refused reply and a new
// key of the other type, every envelope and reply is what the key computes.
TEST(SecureChannel, SessionCipherKeepsItsKeyForEveryCommand) {
  SessionCipher cipher;
  Bytes envelope(kEnvelopeBufferSize);
  Bytes data = Random(5);
  EXPECT_FALSE(cipher.HasKey());
  // Wrap refuses with -1 until SetKey has been called.
  EXPECT_EQ(cipher.Wrap(1, data.data(), 5, envelope.data()), -1);
  // Rekeying AES, then DES, then AES again checks that each SetKey replaces the previous key of
  // either type.
  for (const KeyType& key : {kAes, kDes, kAes}) {
    const Bytes session = Random(kSessionKeySize);
    ASSERT_TRUE(cipher.SetKey(key.type, session.data()));
    for (std::size_t length : {5u, 16u, 1u, 300u, 8u}) {
      const Bytes command = Random(length);
      const int n = cipher.Wrap(0x21, command.data(), static_cast<unsigned int>(length),
                                envelope.data());
      ASSERT_GT(n, static_cast<int>(kEnvelopeHeaderSize));
      EXPECT_EQ(Bytes(envelope.begin() + kEnvelopeHeaderSize, envelope.begin() + n),
                Reference(key.envelopeCipher, session.data(), command, true, true))
          << key.envelopeCipher << " " << length;
      // A reply with bad padding is refused and leaves the next one unharmed.
      Bytes bad = Reference(key.envelopeCipher, session.data(),
                            Bytes(key.type == 0 ? 8 : 16, 0x20), true, false);
      // A refused reply comes before each good one, so the good unwrap shows that a failure does
      // not disturb the cipher.
      EXPECT_EQ(cipher.Unwrap(bad.data(), static_cast<unsigned int>(bad.size())), -1);
      Bytes reply = Reference(key.envelopeCipher, session.data(), command, true, true);
      ASSERT_EQ(cipher.Unwrap(reply.data(), static_cast<unsigned int>(reply.size())),
                static_cast<int>(length));
      EXPECT_EQ(Bytes(reply.begin(), reply.begin() + static_cast<long>(length)), command);
    }
  }
  // After Clear, Wrap fails again, just as it did before any key was set.
  cipher.Clear();
  EXPECT_EQ(cipher.Wrap(1, data.data(), 5, envelope.data()), -1);
}

TEST(SecureChannel, SessionKeyReplyMustBeExactlyKeyIdTypeAndSixteenBytes) {
  for (const KeyType& key : {kAes, kDes}) {
    const Bytes local = Random(kLocalKeySize);
    const Bytes session = Random(kSessionKeySize);
    // The reply is the key id, the type byte, then the 16 wrapped session-key bytes: 18 bytes in
    // all.
    Bytes reply = {0x21, key.type};
    // Padding is off, so 16 session-key bytes wrap to exactly 16.
    const Bytes wrapped = Reference(key.wrapCipher, local.data(), session, true, false);
    reply.insert(reply.end(), wrapped.begin(), wrapped.end());
    ASSERT_EQ(reply.size(), kKeyExchangeReplySize);

    // type starts at 0xFF so that a real assignment is visible.
    std::uint8_t keyId = 0, type = 0xFF;
    unsigned char out[kSessionKeySize] = {};
    ASSERT_TRUE(UnwrapSessionKey(reply.data(), static_cast<unsigned int>(reply.size()),
                                 local.data(), &keyId, &type, out));
    EXPECT_EQ(keyId, 0x21);
    EXPECT_EQ(type, key.type);
    EXPECT_EQ(Bytes(out, out + kSessionKeySize), session);

    // Lengths 17, 19 and 34 are one short, one long and a padded size. Each is refused, and the
    // key id and output must stay unchanged.
    for (size_t length : {size_t{17}, size_t{19}, size_t{2 + 32}}) {
      Bytes odd = reply;
      odd.resize(length, 0xAA);
      // Filled with 0xCC, so any write into the buffer would show.
      unsigned char untouched[kSessionKeySize];
      std::memset(untouched, 0xCC, sizeof(untouched));
      keyId = 0;
      EXPECT_FALSE(UnwrapSessionKey(odd.data(), static_cast<unsigned int>(odd.size()),
                                    local.data(), &keyId, &type, untouched))
          << length;
      EXPECT_EQ(keyId, 0);
      EXPECT_EQ(Bytes(untouched, untouched + sizeof(untouched)), Bytes(kSessionKeySize, 0xCC));
    }
  }
}

TEST(SecureChannel, SetUpCommands) {
  unsigned char read[kReadKeyCommandSize];
  // The second argument fills the third byte of E0 B4 xx 1B 02 20 00.
  MakeReadTransportKey(2, read);
  EXPECT_EQ(Bytes(read, read + sizeof(read)), (Bytes{0xE0, 0xB4, 0x02, 0x1B, 0x02, 0x20, 0x00}));
  const Bytes block = Random(kRsaBlockSize);
  unsigned char exchange[kKeyExchangeCommandSize];
  MakeKeyExchange(block.data(), exchange);
  // A 7-byte header precedes the RSA block, which is copied after it unchanged.
  EXPECT_EQ(Bytes(exchange, exchange + 7), (Bytes{0xE0, 0xFD, 0x00, 0x00, 0x82, 0x1B, 0x00}));
  EXPECT_EQ(Bytes(exchange + 7, exchange + sizeof(exchange)), block);
}
