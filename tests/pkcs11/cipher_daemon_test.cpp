// Encryption, decryption and digests end to end: libW5P11_RNB and libW5Token_RNB as shipped, the
// installed ZizeWatch and simulated keys; OpenSSL checks every cipher text and digest.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "KavroP11.h"
#include "P11Daemon.h"

namespace {

using Bytes = std::vector<unsigned char>;

constexpr CK_FLAGS kRw = CKF_SERIAL_SESSION | CKF_RW_SESSION;
CK_BBOOL kTrue = CK_TRUE;

Bytes Pattern(std::size_t n, unsigned seed = 7) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(seed * 31 + i * 13);
  return b;
}

// OpenSSL's cipher text of data (padding as the mechanism says).
Bytes OpensslEncrypt(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& iv, const Bytes& data,
                     bool pad) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(data.size() + 32);
  int n = 0, m = 0;
  EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), iv.empty() ? nullptr : iv.data());
  EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0);
  EVP_EncryptUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + n, &m);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<std::size_t>(n + m));
  return out;
}

class Ciphers : public rnbtest::P11DaemonTest {
 protected:
  // A secret key of the library's list, made by C_CreateObject.
  static CK_OBJECT_HANDLE SecretKey(CK_SESSION_HANDLE s, CK_KEY_TYPE type, const Bytes& value) {
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_KEY_TYPE, &type, sizeof type},
                        {CKA_ENCRYPT, &kTrue, 1},
                        {CKA_DECRYPT, &kTrue, 1},
                        {CKA_VALUE, const_cast<unsigned char*>(value.data()), value.size()}};
    CK_OBJECT_HANDLE h = 0;
    EXPECT_EQ(C_CreateObject(s, t, 5, &h), CKR_OK);
    return h;
  }
};

TEST_F(Ciphers, Des3CbcPadMatchesOpensslAndAShortBufferChangesNothing) {
  const CK_SLOT_ID slot = Plug("a");
  const CK_SESSION_HANDLE s = Open(slot, kRw);
  const Bytes key = Pattern(24, 1);
  Bytes iv = Pattern(8, 2);
  const CK_OBJECT_HANDLE h = SecretKey(s, CKK_DES3, key);
  CK_MECHANISM m = {CKM_DES3_CBC_PAD, iv.data(), iv.size()};
  Bytes data = Pattern(20);
  const Bytes want = OpensslEncrypt(EVP_des_ede3_cbc(), key, iv, data, true);
  ASSERT_EQ(want.size(), 24u);

  ASSERT_EQ(C_EncryptInit(s, &m, h), CKR_OK);
  CK_ULONG n = 0;
  ASSERT_EQ(C_Encrypt(s, data.data(), data.size(), nullptr, &n), CKR_OK);
  EXPECT_EQ(n, 24u) << "the size covers the update and the final";
  Bytes out(16);
  n = out.size();
  ASSERT_EQ(C_Encrypt(s, data.data(), data.size(), out.data(), &n), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 24u);
  out.assign(24, 0);
  n = out.size();
  ASSERT_EQ(C_Encrypt(s, data.data(), data.size(), out.data(), &n), CKR_OK);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + n), want) << "the retry gives OpenSSL's bytes";
  EXPECT_EQ(C_Encrypt(s, data.data(), data.size(), out.data(), &n), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(C_EncryptFinal(s, out.data(), &n), CKR_OPERATION_NOT_INITIALIZED);

  // The library's key decrypts what it encrypted.
  ASSERT_EQ(C_DecryptInit(s, &m, h), CKR_OK);
  Bytes plain(24);
  n = plain.size();
  ASSERT_EQ(C_Decrypt(s, const_cast<unsigned char*>(want.data()), want.size(), plain.data(), &n),
            CKR_OK);
  EXPECT_EQ(Bytes(plain.begin(), plain.begin() + n), data);
}

TEST_F(Ciphers, DigestIsHeldUntilHandedOut) {
  const CK_SLOT_ID slot = Plug("a");
  const CK_SESSION_HANDLE s = Open(slot);
  Bytes data = Pattern(100);
  unsigned char want[32];
  unsigned int wantLen = 0;
  EVP_Digest(data.data(), data.size(), want, &wantLen, EVP_sha256(), nullptr);
  CK_MECHANISM m = {CKM_SHA256, nullptr, 0};
  ASSERT_EQ(C_DigestInit(s, &m), CKR_OK);
  CK_ULONG n = 0;
  ASSERT_EQ(C_Digest(s, data.data(), data.size(), nullptr, &n), CKR_OK);
  EXPECT_EQ(n, 32u);
  Bytes out(16);
  n = out.size();
  EXPECT_EQ(C_Digest(s, data.data(), data.size(), out.data(), &n), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 32u);
  out.assign(32, 0);
  n = out.size();
  ASSERT_EQ(C_Digest(s, data.data(), data.size(), out.data(), &n), CKR_OK);
  EXPECT_EQ(std::memcmp(out.data(), want, 32), 0);
  EXPECT_EQ(C_Digest(s, data.data(), data.size(), out.data(), &n), CKR_OPERATION_NOT_INITIALIZED);
}

}  // namespace
