// The encryption of the PIN kept in the daemon's cache, checked against OpenSSL's own two-key
// triple DES.
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "KavroToken.h"
#include "pin/PinCache.h"

namespace {

using Bytes = std::vector<unsigned char>;
using kavrot::kCachedPinBytes;
using kavrot::kPinKeyBytes;

// Two-key triple DES in CBC mode, zero IV, no padding, as OpenSSL computes it.
Bytes OpensslDecrypt(const Bytes& key, const Bytes& in) {
  // Runs two-key triple DES in CBC mode with an all-zero IV and padding off, so the input must be
  // whole 8-byte blocks and the output length equals the input's; the 8 spare bytes leave the
  // cipher room for one more block.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const unsigned char iv[8] = {};
  Bytes out(in.size() + 8);
  int n = 0, m = 0;
  // EVP_des_ede_cbc takes a 16-byte key: its two halves are the first and second DES keys.
  EXPECT_EQ(EVP_DecryptInit_ex(ctx, EVP_des_ede_cbc(), nullptr, key.data(), iv), 1);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EXPECT_EQ(EVP_DecryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())), 1);
  EXPECT_EQ(EVP_DecryptFinal_ex(ctx, out.data() + n, &m), 1);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<std::size_t>(n + m));
  return out;
}

TEST(TokenApiPinCache, PinsRoundTripUnderAFreshKey) {
  // The lengths cover empty, one byte, one and two whole blocks, and one byte short of and exactly
  // 32, the largest length accepted (33 is refused below).
  for (std::uint32_t length : {0u, 1u, 8u, 16u, 31u, 32u}) {
    SCOPED_TRACE(length);
    Bytes pin(length);
    for (std::uint32_t i = 0; i < length; ++i) pin[i] = static_cast<unsigned char>('0' + i % 10);
    unsigned char cryptogram[kCachedPinBytes];
    unsigned char masked[kPinKeyBytes];
    // Seeded with 99 so that the check below proves EncodePin writes the length.
    std::uint32_t outLength = 99;
    ASSERT_EQ(kavrot::EncodePin(pin.data(), length, cryptogram, &outLength, masked), 0u);
    EXPECT_EQ(outLength, length);

    // The cryptogram is the zero-padded PIN under the unmasked key.
    Bytes key(kPinKeyBytes);
    // EncodePin hands back only the masked key, so it is unmasked before OpenSSL can decrypt with
    // it.
    kavrot::_GetNoMaskPinKey(masked, key.data());
    Bytes padded(kCachedPinBytes, 0);
    std::copy(pin.begin(), pin.end(), padded.begin());
    EXPECT_EQ(OpensslDecrypt(key, Bytes(cryptogram, cryptogram + kCachedPinBytes)), padded);

    // Filled with 0xAA so that the last check sees whether DecodePin wrote past the PIN.
    Bytes back(kCachedPinBytes, 0xAA);
    std::uint32_t backLength = 0;
    ASSERT_EQ(kavrot::DecodePin(cryptogram, length, back.data(), &backLength, masked), 0u);
    EXPECT_EQ(backLength, length);
    EXPECT_EQ(Bytes(back.begin(), back.begin() + length), pin);
    // For length 8 this checks that back[8] is still 0xAA; when the PIN fills the whole entry
    // there is no byte past it, so back[0] is compared with pin[0] instead.
    EXPECT_EQ(back[length < kCachedPinBytes ? length : 0], length < kCachedPinBytes ? 0xAA : pin[0]);
  }
}

TEST(TokenApiPinCache, EveryPinGetsItsOwnKey) {
  const unsigned char pin[] = "12345678";
  unsigned char c1[kCachedPinBytes], c2[kCachedPinBytes], k1[kPinKeyBytes], k2[kPinKeyBytes];
  std::uint32_t n = 0;
  ASSERT_EQ(kavrot::EncodePin(pin, 8, c1, &n, k1), 0u);
  ASSERT_EQ(kavrot::EncodePin(pin, 8, c2, &n, k2), 0u);
  // The same PIN encoded twice gets two different keys and so two different cryptograms.
  EXPECT_NE(std::memcmp(k1, k2, kPinKeyBytes), 0);
  EXPECT_NE(std::memcmp(c1, c2, kCachedPinBytes), 0);
}

// The mask swaps bytes 6 and 10 and XORs every word with one constant: the masks of two keys
// differ exactly as the keys do, with the swap.
TEST(TokenApiPinCache, MaskSwapsAndXors) {
  // a and b differ only at bytes 6 and 10: a[6] is 0x69 where b[6] is 0x5A, and a[10] is 0xAD
  // where b[10] is 0xC3.
  unsigned char a[kPinKeyBytes], b[kPinKeyBytes];
  for (unsigned i = 0; i < kPinKeyBytes; ++i) {
    a[i] = static_cast<unsigned char>(i * 17 + 3);
    b[i] = static_cast<unsigned char>(i == 6 ? 0x5A : i == 10 ? 0xC3 : a[i]);
  }
  unsigned char ma[kPinKeyBytes], mb[kPinKeyBytes], back[kPinKeyBytes];
  kavrot::_GetMaskedPinKey(a, ma);
  kavrot::_GetMaskedPinKey(b, mb);
  for (unsigned i = 0; i < kPinKeyBytes; ++i) {
    // After the swap, byte 6 comes from byte 10, so ma[6]^mb[6] must be 0xAD^0xC3 = 0x6E, and byte
    // 10 must be 0x69^0x5A = 0x33.
    const unsigned from = i == 6 ? 10 : i == 10 ? 6 : i;
    EXPECT_EQ(ma[i] ^ mb[i], a[from] ^ b[from]) << i;
  }
  EXPECT_NE(std::memcmp(ma, a, kPinKeyBytes), 0);
  kavrot::_GetNoMaskPinKey(ma, back);
  EXPECT_EQ(std::memcmp(back, a, kPinKeyBytes), 0);
}

TEST(TokenApiPinCache, LengthsBeyondTheEntryAreRefused) {
  unsigned char pin[33] = {}, cryptogram[kCachedPinBytes] = {}, masked[kPinKeyBytes] = {};
  unsigned char out[64];
  std::uint32_t n = 0;
  EXPECT_EQ(kavrot::EncodePin(pin, 33, cryptogram, &n, masked), KAVROT_E_INVALID_ARGUMENT);
  EXPECT_EQ(kavrot::EncodePin(nullptr, 4, cryptogram, &n, masked), KAVROT_E_INVALID_ARGUMENT);
  EXPECT_EQ(kavrot::DecodePin(cryptogram, 33, out, &n, masked), KAVROT_E_INVALID_ARGUMENT);
  // The largest 32-bit length is refused just as 33 is.
  EXPECT_EQ(kavrot::DecodePin(cryptogram, 0xFFFFFFFFu, out, &n, masked),
            KAVROT_E_INVALID_ARGUMENT);
}

}  // namespace
