// Encryption, decryption and digests end to end: libW5P11_RNB and libW5Token_RNB as shipped, the
// installed ZizeWatch and simulated keys. OpenSSL checks every cipher text, digest and signature;
// PyKCS11 drives the software cipher table against `openssl enc`, pkcs11-tool hashes.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "KavroOssl.h"
#include "KavroP11.h"
#include "OpensslCli.h"
#include "P11Daemon.h"
#include "TestPki.h"
#include "test_provisioning.h"

namespace {

using Bytes = std::vector<unsigned char>;
using rnbtest::Peer;

// Flags of the read-write sessions opened for creating and generating keys.
constexpr CK_FLAGS kRw = CKF_SERIAL_SESSION | CKF_RW_SESSION;
// BlockCipherPieces compares this with the second byte of each logged command.
constexpr unsigned char kBlockCipher = 0x8A;  // the key's block cipher command
// Not const because CK_ATTRIBUTE takes a non-const pointer to its value.
CK_BBOOL kTrue = CK_TRUE;
// Public exponent 65537 as big-endian bytes.
CK_BYTE kExponent[] = {1, 0, 1};
const std::string kModule = rnbtest::InstalledP11Module();

// Deterministic bytes b[i] = seed * 31 + i * 13 modulo 256; seed 7 gives 217, 230, 243, 0, ...
Bytes Pattern(std::size_t n, unsigned seed = 7) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(seed * 31 + i * 13);
  return b;
}

// OpenSSL's cipher text (EVP by name: SM4 and AES-256 are the key's block ciphers).
Bytes Openssl(const char* name, const Bytes& key, const Bytes& iv, const Bytes& data, bool pad,
              bool encrypt = true) {
  // Output gets 32 bytes of room beyond the input for the padding block and is cut to what the
  // update and final wrote: 20 bytes of DES-EDE3-CBC with padding come back as 24. An empty iv
  // passes null, as the ECB ciphers take none.
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(data.size() + 32);
  int n = 0, m = 0;
  EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv.empty() ? nullptr : iv.data(),
                    encrypt ? 1 : 0);
  // Without padding, the data must be a whole number of blocks for the final to succeed.
  EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0);
  EVP_CipherUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size()));
  EVP_CipherFinal_ex(ctx, out.data() + n, &m);
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  out.resize(static_cast<std::size_t>(n + m));
  return out;
}

// Each test plugs keys, opens sessions and reads the key's command log through the base fixture's
// Plug, Open and host.
class Ciphers : public rnbtest::P11DaemonTest {
 protected:
  // A key without a button and a logged-in read-write session on it.
  CK_SESSION_HANDLE LoggedIn(const std::string& name, CK_SLOT_ID* slot) {
    *slot = Plug(name, {{"confirm", "none"}, {"user_pin.max", "6"}, {"user_pin.left", "6"}});
    const CK_SESSION_HANDLE s = Open(*slot, kRw);
    std::string pin = rnbtest::provisioning::kDefaultUserPin;
    // The PIN length passed to C_Login is fixed at 8, whatever pin.size() is; a failed login is
    // reported, but the session is still returned.
    EXPECT_EQ(C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), 8), CKR_OK);
    return s;
  }
  // A secret key of the library's list, made by C_CreateObject.
  static CK_OBJECT_HANDLE SecretKey(CK_SESSION_HANDLE s, CK_KEY_TYPE type, const Bytes& value,
                                    CK_BBOOL token = CK_FALSE) {
    // The count 7 given to C_CreateObject must match the template. The key is a session object
    // unless token is CK_TRUE, and a failed creation returns handle 0 after reporting.
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_KEY_TYPE, &type, sizeof type},
                        {CKA_TOKEN, &token, 1},
                        {CKA_ENCRYPT, &kTrue, 1},
                        {CKA_DECRYPT, &kTrue, 1},
                        {CKA_EXTRACTABLE, &kTrue, 1},
                        {CKA_VALUE, const_cast<unsigned char*>(value.data()), value.size()}};
    CK_OBJECT_HANDLE h = 0;
    EXPECT_EQ(C_CreateObject(s, t, 7, &h), CKR_OK);
    return h;
  }
  // Single-part: the size query, then the call with that room.
  static CK_RV OnePart(CK_SESSION_HANDLE s, bool encrypt, CK_MECHANISM* m, CK_OBJECT_HANDLE key,
                       const Bytes& in, Bytes* out) {
    // The first call, with a null output, only asks for the size and leaves the operation open;
    // the second, with that room, finishes it.
    CK_RV rv = encrypt ? C_EncryptInit(s, m, key) : C_DecryptInit(s, m, key);
    if (rv != CKR_OK) return rv;
    auto call = encrypt ? C_Encrypt : C_Decrypt;
    CK_ULONG n = 0;
    rv = call(s, const_cast<unsigned char*>(in.data()), in.size(), nullptr, &n);
    if (rv != CKR_OK) return rv;
    out->assign(n, 0);
    rv = call(s, const_cast<unsigned char*>(in.data()), in.size(), out->data(), &n);
    // The actual length can be below the queried one, as for padded decryption; on any failure,
    // out ends empty.
    out->resize(rv == CKR_OK ? n : 0);
    return rv;
  }
  // Runs cipher_table.py in a process of its own on the installed library; it reports every
  // failure and the number of cases it ran.
  static void CipherScript(const std::string& args, int cases) {
    // The script's path comes from RNB_P11_CIPHER_TABLE, and the test stops if it is unset.
    // Passing needs exit code 0, no FAIL anywhere in the output and a line reading exactly "cases
    // N".
    const char* script = std::getenv("RNB_P11_CIPHER_TABLE");
    ASSERT_NE(script, nullptr);
    const auto [out, rc] =
        Peer(std::string("/usr/bin/python3 ") + script + " " + kModule + " " + args);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(out.find("FAIL"), std::string::npos) << out;
    EXPECT_NE(out.find("cases " + std::to_string(cases) + "\n"), std::string::npos) << out;
  }
  // The data lengths of the key's block-cipher commands since the log was cleared.
  std::vector<std::size_t> BlockCipherPieces(const std::string& key, std::size_t keyLen) {
    std::vector<std::size_t> pieces;
    // Framing entries, commands too short to carry a length and those with another command byte
    // are skipped.
    for (const simkey::LogEntry& e : host.Log(key)) {
      if (e.framing || e.command.size() < 5 || e.command[1] != kBlockCipher) continue;
      // A zero fifth byte with more than 7 bytes means the length takes three bytes, so the header
      // is 7, else 5; the key's keyLen bytes travel in each command too. Example: 7 + 16 + 400 =
      // 423 bytes gives a piece of 400.
      const std::size_t header = e.command[4] == 0 && e.command.size() > 7 ? 7 : 5;
      pieces.push_back(e.command.size() - header - keyLen);
    }
    return pieces;
  }
};

TEST_F(Ciphers, SoftwareCipherTableThroughPyKcs11) {
  Plug("a");
  // The script is told to run its table and must report 23 cases.
  CipherScript("table", 23);
}

TEST_F(Ciphers, ShortBufferThenRetryGiveTheSameBytes) {
  const CK_SLOT_ID slot = Plug("a");
  const CK_SESSION_HANDLE s = Open(slot, kRw);
  const Bytes key = Pattern(24, 1);
  Bytes iv = Pattern(8, 2);
  const CK_OBJECT_HANDLE h = SecretKey(s, CKK_DES3, key);
  CK_MECHANISM m = {CKM_DES3_CBC_PAD, iv.data(), iv.size()};
  Bytes data = Pattern(20);
  const Bytes want = Openssl("DES-EDE3-CBC", key, iv, data, true);
  // 20 bytes pad to three 8-byte blocks, with 4 bytes of value 4 added.
  ASSERT_EQ(want.size(), 24u);

  ASSERT_EQ(C_EncryptInit(s, &m, h), CKR_OK);
  CK_ULONG n = 0;
  ASSERT_EQ(C_Encrypt(s, data.data(), data.size(), nullptr, &n), CKR_OK);
  EXPECT_EQ(n, 24u) << "the size covers the update and the final";
  Bytes out(16);
  n = out.size();
  // A 16-byte buffer is refused with the needed 24 in n, and the operation stays open, so the
  // retry works.
  ASSERT_EQ(C_Encrypt(s, data.data(), data.size(), out.data(), &n), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 24u);
  out.assign(24, 0);
  n = out.size();
  ASSERT_EQ(C_Encrypt(s, data.data(), data.size(), out.data(), &n), CKR_OK);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + n), want) << "the retry gives OpenSSL's bytes";
  // A successful C_Encrypt ends the operation, so every following encryption call is refused.
  EXPECT_EQ(C_Encrypt(s, data.data(), data.size(), out.data(), &n), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(C_EncryptFinal(s, out.data(), &n), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(C_EncryptUpdate(s, data.data(), 8, out.data(), &n), CKR_OPERATION_NOT_INITIALIZED);

  // A decryption answers no encryption step.
  ASSERT_EQ(C_DecryptInit(s, &m, h), CKR_OK);
  n = out.size();
  EXPECT_EQ(C_Encrypt(s, data.data(), data.size(), out.data(), &n), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(C_EncryptUpdate(s, data.data(), 8, out.data(), &n), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(C_EncryptFinal(s, out.data(), &n), CKR_OPERATION_NOT_INITIALIZED);

  // No data: one block of padding.
  ASSERT_EQ(C_EncryptInit(s, &m, h), CKR_OK);
  n = 0;
  ASSERT_EQ(C_Encrypt(s, nullptr, 0, nullptr, &n), CKR_OK);
  EXPECT_EQ(n, 8u);
  ASSERT_EQ(C_Encrypt(s, nullptr, 0, out.data(), &n), CKR_OK);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + n), Openssl("DES-EDE3-CBC", key, iv, {}, true));

  // Signing in the same session leaves a cipher operation alone.
  ASSERT_EQ(C_EncryptInit(s, &m, h), CKR_OK);
  n = out.size();
  // 12 bytes in give one 8-byte block out and 4 held; the second update brings that to 12, again 8
  // out and 4 held; the final pads those 4 into the last 8, making OpenSSL's 24.
  ASSERT_EQ(C_EncryptUpdate(s, data.data(), 12, out.data(), &n), CKR_OK);
  EXPECT_EQ(n, 8u);
  CK_MECHANISM sha = {CKM_SHA256_RSA_PKCS, nullptr, 0};
  // The failed C_SignInit must not end the encryption, as the updates after it show.
  EXPECT_NE(C_SignInit(s, &sha, h), CKR_OK) << "a secret key does not sign";
  CK_ULONG more = out.size() - n;
  ASSERT_EQ(C_EncryptUpdate(s, data.data() + 12, 8, out.data() + n, &more), CKR_OK);
  CK_ULONG last = out.size() - n - more;
  ASSERT_EQ(C_EncryptFinal(s, out.data() + n + more, &last), CKR_OK);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + n + more + last), want);
}

TEST_F(Ciphers, AStoredKeyListedByANewProcessEncryptsButDoesNotDecrypt) {
  CK_SLOT_ID slot = 0;
  const CK_SESSION_HANDLE s = LoggedIn("a", &slot);
  const Bytes key = Pattern(24, 9);
  // A token object, so it persists beyond this session and can be listed by the script's own
  // process.
  SecretKey(s, CKK_DES3, key, CK_TRUE);
  // The script gets the user PIN and the key value in hex, and must report one case.
  CipherScript(std::string("stored ") + rnbtest::provisioning::kDefaultUserPin + " " +
                   TestPki::ToHex(key),
               1);
}

TEST_F(Ciphers, KeysBlockCipherInPiecesWithTheChainOnTheHost) {
  const CK_SLOT_ID slot = Plug("a");
  const CK_SESSION_HANDLE s = Open(slot, kRw);
  const Bytes key16 = Pattern(16, 3);
  Bytes iv = Pattern(16, 4);
  // A 16-byte generic secret under the KEY16 mechanisms is checked against OpenSSL's SM4-CBC
  // below.
  const CK_OBJECT_HANDLE h = SecretKey(s, CKK_GENERIC_SECRET, key16);

  // 20 bytes with padding: 16 from the update, then 4 bytes and 12 of value 12.
  CK_MECHANISM pad = {CKM_KAVRO_KEY16_CBC_PAD, iv.data(), iv.size()};
  Bytes data = Pattern(20, 5);
  ASSERT_EQ(C_EncryptInit(s, &pad, h), CKR_OK);
  Bytes out(64);
  CK_ULONG n = out.size();
  ASSERT_EQ(C_EncryptUpdate(s, data.data(), data.size(), out.data(), &n), CKR_OK);
  // The update writes the first full block and keeps the remaining 4 bytes for the final.
  EXPECT_EQ(n, 16u);
  CK_ULONG last = 0;
  ASSERT_EQ(C_EncryptFinal(s, nullptr, &last), CKR_OK);
  EXPECT_EQ(last, 16u) << "the final's size, the operation still open";
  ASSERT_EQ(C_EncryptFinal(s, out.data() + n, &last), CKR_OK);
  ASSERT_EQ(last, 16u);
  const Bytes cipher(out.begin(), out.begin() + 32);
  EXPECT_EQ(cipher, Openssl("SM4-CBC", key16, iv, data, true)) << "SM4 with 12 bytes of 12";

  Bytes plain;
  // Single-part decryption strips the padding, giving back the 20 bytes.
  ASSERT_EQ(OnePart(s, false, &pad, h, cipher, &plain), CKR_OK);
  EXPECT_EQ(plain, data);
  // In parts: the update keeps the last block for the final, which strips the padding.
  ASSERT_EQ(C_DecryptInit(s, &pad, h), CKR_OK);
  n = out.size();
  ASSERT_EQ(C_DecryptUpdate(s, const_cast<unsigned char*>(cipher.data()), 32, out.data(), &n), CKR_OK);
  EXPECT_EQ(n, 16u);
  last = out.size() - n;
  ASSERT_EQ(C_DecryptFinal(s, out.data() + n, &last), CKR_OK);
  // 16 bytes minus 12 of padding leave 4 from the final, 20 in all.
  EXPECT_EQ(last, 4u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 20), data);

  // 800 bytes in one call equal 400 and 400 in two, sent to the key in pieces of 400.
  CK_MECHANISM cbc = {CKM_KAVRO_KEY16_CBC, iv.data(), iv.size()};
  const Bytes big = Pattern(800, 6);
  // Clearing the log limits BlockCipherPieces to the commands of the next operation.
  host.ClearLog("a");
  Bytes once;
  ASSERT_EQ(OnePart(s, true, &cbc, h, big, &once), CKR_OK);
  EXPECT_EQ(once, Openssl("SM4-CBC", key16, iv, big, false));
  EXPECT_EQ(BlockCipherPieces("a", 16), (std::vector<std::size_t>{400, 400}));
  ASSERT_EQ(C_EncryptInit(s, &cbc, h), CKR_OK);
  Bytes twice(800);
  CK_ULONG first = 400, second = 400;
  // Each update gets exactly its 400 bytes of room, as unpadded CBC of whole blocks outputs all it
  // receives.
  ASSERT_EQ(C_EncryptUpdate(s, const_cast<unsigned char*>(big.data()), 400, twice.data(), &first), CKR_OK);
  ASSERT_EQ(C_EncryptUpdate(s, const_cast<unsigned char*>(big.data()) + 400, 400, twice.data() + 400,
                            &second), CKR_OK);
  n = 0;
  // Nothing is held after whole blocks, so the final writes 0 bytes; equal output from one call
  // and from two shows the chaining value carries from one update to the next.
  ASSERT_EQ(C_EncryptFinal(s, twice.data(), &n), CKR_OK);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(twice, once);
  host.ClearLog("a");
  Bytes larger;
  ASSERT_EQ(OnePart(s, true, &cbc, h, Pattern(1008, 6), &larger), CKR_OK);
  // 1008 bytes split as 400 + 400 + 208.
  EXPECT_EQ(BlockCipherPieces("a", 16), (std::vector<std::size_t>{400, 400, 208}));

  // A padding that cannot be: the last block decrypts to a zero byte.
  CK_MECHANISM plainCbc = {CKM_KAVRO_KEY16_CBC, iv.data(), iv.size()};
  Bytes broken;
  // Encrypting zeros without padding makes cipher text that decrypts to zeros, so the padded
  // decryption below must reject its last byte.
  ASSERT_EQ(OnePart(s, true, &plainCbc, h, Bytes(32, 0), &broken), CKR_OK);
  ASSERT_EQ(C_DecryptInit(s, &pad, h), CKR_OK);
  out.assign(32, 0);
  n = out.size();
  EXPECT_EQ(C_Decrypt(s, broken.data(), broken.size(), out.data(), &n), CKR_FUNCTION_FAILED);

  // The 32-byte key's cipher is AES-256.
  const Bytes key32 = Pattern(32, 8);
  const CK_OBJECT_HANDLE h32 = SecretKey(s, CKK_GENERIC_SECRET, key32);
  // ECB takes no IV, so the mechanism has no parameter and OpenSSL gets an empty iv.
  CK_MECHANISM ecb = {CKM_KAVRO_KEY32_ECB_PAD, nullptr, 0};
  Bytes aes;
  ASSERT_EQ(OnePart(s, true, &ecb, h32, data, &aes), CKR_OK);
  // 20 bytes with padding give two 16-byte AES blocks.
  EXPECT_EQ(aes, Openssl("AES-256-ECB", key32, {}, data, true));
}

TEST_F(Ciphers, RsaEncryptionOpensslDecrypts) {
  const CK_SLOT_ID slot = Plug("a");
  const CK_SESSION_HANDLE s = Open(slot, kRw);
  // The OpenSSL key supplies the modulus for the token's public key object and later decrypts with
  // its private half.
  EVP_PKEY* rsa = TestPki::RsaKey(2048);
  Bytes modulus = TestPki::RsaModulus(rsa);
  CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
  CK_KEY_TYPE type = CKK_RSA;
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                      {CKA_KEY_TYPE, &type, sizeof type},
                      {CKA_ENCRYPT, &kTrue, 1},
                      {CKA_MODULUS, modulus.data(), modulus.size()},
                      {CKA_PUBLIC_EXPONENT, kExponent, sizeof kExponent}};
  CK_OBJECT_HANDLE h = 0;
  // Five attributes: a public key object with only the encrypt right, built from the modulus and
  // 65537.
  ASSERT_EQ(C_CreateObject(s, t, 5, &h), CKR_OK);
  CK_MECHANISM pkcs = {CKM_RSA_PKCS, nullptr, 0};
  const Bytes secret = Pattern(48, 2);
  Bytes cipher;
  ASSERT_EQ(OnePart(s, true, &pkcs, h, secret, &cipher), CKR_OK);
  // PKCS#1 v1.5 encryption under a 2048-bit modulus always yields 256 bytes.
  ASSERT_EQ(cipher.size(), 256u);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(rsa, nullptr);
  ASSERT_EQ(EVP_PKEY_decrypt_init(ctx), 1);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  Bytes plain(256);
  std::size_t len = plain.size();
  ASSERT_EQ(EVP_PKEY_decrypt(ctx, plain.data(), &len, cipher.data(), cipher.size()), 1);
  EVP_PKEY_CTX_free(ctx);
  EXPECT_EQ(Bytes(plain.begin(), plain.begin() + len), secret);

  // RSA runs in one go only.
  ASSERT_EQ(C_EncryptInit(s, &pkcs, h), CKR_OK);
  Bytes out(256);
  CK_ULONG n = out.size();
  EXPECT_EQ(C_EncryptUpdate(s, const_cast<unsigned char*>(secret.data()), secret.size(), out.data(), &n),
            CKR_FUNCTION_FAILED);
}

TEST_F(Ciphers, KeyPairsOfTheLibraryEncryptAndDecryptOnTheKey) {
  CK_SLOT_ID slot = 0;
  // Key pairs are generated on the key plugged as k, after a user login.
  const CK_SESSION_HANDLE s = LoggedIn("k", &slot);
  CK_ULONG bits = 2048;
  CK_ATTRIBUTE rsaPub[] = {{CKA_ENCRYPT, &kTrue, 1},
                           {CKA_MODULUS_BITS, &bits, sizeof bits},
                           {CKA_PUBLIC_EXPONENT, kExponent, sizeof kExponent}};
  CK_ATTRIBUTE ecPub[] = {{CKA_ENCRYPT, &kTrue, 1}};
  CK_ATTRIBUTE pri[] = {{CKA_DECRYPT, &kTrue, 1}};
  CK_MECHANISM rsaGen = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_MECHANISM ecGen = {CKM_EC_KEY_PAIR_GEN, nullptr, 0};
  CK_OBJECT_HANDLE rsaPublic = 0, rsaPrivate = 0, smPublic = 0, smPrivate = 0;
  ASSERT_EQ(C_GenerateKeyPair(s, &rsaGen, rsaPub, 3, pri, 1, &rsaPublic, &rsaPrivate), CKR_OK);
  // The EC pair gets no curve parameters in its template; it serves the SM2 calls below.
  ASSERT_EQ(C_GenerateKeyPair(s, &ecGen, ecPub, 1, pri, 1, &smPublic, &smPrivate), CKR_OK);

  // RSA: OpenSSL encrypts to the modulus, the key decrypts; and the key's own round trip.
  Bytes modulus(256);
  CK_ATTRIBUTE a = {CKA_MODULUS, modulus.data(), modulus.size()};
  ASSERT_EQ(C_GetAttributeValue(s, rsaPublic, &a, 1), CKR_OK);
  Bytes der(600);
  unsigned int derLen = static_cast<unsigned int>(der.size());
  // Ossl_RsaPublic_i2d turns modulus and exponent into a DER RSAPublicKey, which d2i_PublicKey
  // reads as an EVP_PKEY; derLen comes back as the bytes written.
  ASSERT_EQ(Ossl_RsaPublic_i2d(modulus.data(), 256, kExponent, 3, der.data(), &derLen), 1);
  const unsigned char* p = der.data();
  EVP_PKEY* key = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(derLen));
  ASSERT_NE(key, nullptr);
  const Bytes secret = Pattern(32, 12);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  ASSERT_EQ(EVP_PKEY_encrypt_init(ctx), 1);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  Bytes theirs(256);
  std::size_t len = theirs.size();
  ASSERT_EQ(EVP_PKEY_encrypt(ctx, theirs.data(), &len, secret.data(), secret.size()), 1);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
  CK_MECHANISM pkcs = {CKM_RSA_PKCS, nullptr, 0};
  Bytes plain;
  // The key's private half decrypts what OpenSSL encrypted to its public modulus.
  ASSERT_EQ(OnePart(s, false, &pkcs, rsaPrivate, theirs, &plain), CKR_OK);
  EXPECT_EQ(plain, secret);
  Bytes ours;
  // Then the library's own encryption with the public key, decrypted by the private key.
  ASSERT_EQ(OnePart(s, true, &pkcs, rsaPublic, secret, &ours), CKR_OK);
  ASSERT_EQ(OnePart(s, false, &pkcs, rsaPrivate, ours, &plain), CKR_OK);
  EXPECT_EQ(plain, secret);

  // SM2 in pieces of 16 bytes, each 113 bytes of cipher text (the last shorter).
  CK_MECHANISM sm2 = {CKM_ECDSA, nullptr, 0};
  const Bytes data = Pattern(40, 13);
  Bytes sealed;
  ASSERT_EQ(OnePart(s, true, &sm2, smPublic, data, &sealed), CKR_OK);
  // The 40 bytes go as 16, 16 and 8; each piece grows by 97 bytes, so 16 become 113 and 8 become
  // 105.
  EXPECT_EQ(sealed.size(), 113u + 113u + 105u);
  ASSERT_EQ(OnePart(s, false, &sm2, smPrivate, sealed, &plain), CKR_OK);
  EXPECT_EQ(plain, data);
}

TEST_F(Ciphers, DigestsEqualOpensslDgstAndPkcs11Tool) {
  const CK_SLOT_ID slot = Plug("a");
  const CK_SESSION_HANDLE s = Open(slot);
  OpensslCli::TempDir dir;
  const Bytes data = Pattern(1000, 3);
  const std::string file = dir.Write("data", data);
  const struct {
    CK_MECHANISM_TYPE mechanism;
    const char* name;
  } digests[] = {{CKM_MD5, "md5"},       {CKM_SHA_1, "sha1"},     {CKM_SHA256, "sha256"},
                 {CKM_SHA384, "sha384"}, {CKM_SHA512, "sha512"}};
  for (const auto& d : digests) {
    SCOPED_TRACE(d.name);
    const OpensslCli::Result r = OpensslCli::Run(std::string("dgst -") + d.name + " -r " + file);
    ASSERT_EQ(r.status, 0) << r.output;
    // dgst -r prints the hex digest, a space and the file name, so the text up to the first space
    // is the digest.
    const Bytes want = TestPki::FromHex(r.output.substr(0, r.output.find(' ')));
    CK_MECHANISM m = {d.mechanism, nullptr, 0};
    // In one go.
    ASSERT_EQ(C_DigestInit(s, &m), CKR_OK);
    CK_ULONG n = 0;
    // Asking the size computes the digest over the whole input and keeps the operation open.
    ASSERT_EQ(C_Digest(s, const_cast<unsigned char*>(data.data()), data.size(), nullptr, &n), CKR_OK);
    EXPECT_EQ(n, want.size());
    Bytes out(n);
    ASSERT_EQ(C_Digest(s, nullptr, 0, out.data(), &n), CKR_OK) << "the held value, not digested again";
    EXPECT_EQ(out, want);
    // In parts.
    ASSERT_EQ(C_DigestInit(s, &m), CKR_OK);
    // 333 + 667 covers the 1000 bytes.
    ASSERT_EQ(C_DigestUpdate(s, const_cast<unsigned char*>(data.data()), 333), CKR_OK);
    ASSERT_EQ(C_DigestUpdate(s, const_cast<unsigned char*>(data.data()) + 333, 667), CKR_OK);
    // 64 bytes fit the largest digest here, SHA-512.
    out.assign(64, 0);
    n = out.size();
    ASSERT_EQ(C_DigestFinal(s, out.data(), &n), CKR_OK);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + n), want);
  }

  // SHA-256: NULL 32, 16 bytes too small, 32 the value, then no digest runs.
  CK_MECHANISM sha256 = {CKM_SHA256, nullptr, 0};
  ASSERT_EQ(C_DigestInit(s, &sha256), CKR_OK);
  Bytes in = Pattern(100);
  CK_ULONG n = 0;
  ASSERT_EQ(C_Digest(s, in.data(), in.size(), nullptr, &n), CKR_OK);
  EXPECT_EQ(n, 32u);
  Bytes out(16);
  n = out.size();
  // As with the ciphers, a short buffer reports the needed 32 and keeps the operation open.
  EXPECT_EQ(C_Digest(s, in.data(), in.size(), out.data(), &n), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 32u);
  out.assign(32, 0);
  n = out.size();
  ASSERT_EQ(C_Digest(s, in.data(), in.size(), out.data(), &n), CKR_OK);
  unsigned char want[32];
  EVP_Digest(in.data(), in.size(), want, nullptr, EVP_sha256(), nullptr);
  EXPECT_EQ(std::memcmp(out.data(), want, 32), 0);
  // The successful call ended the operation.
  EXPECT_EQ(C_Digest(s, in.data(), in.size(), out.data(), &n), CKR_OPERATION_NOT_INITIALIZED);
  ASSERT_EQ(C_DigestInit(s, &sha256), CKR_OK);
  n = 0;
  // A null-output final computes the digest and reports its size; updates are then refused.
  ASSERT_EQ(C_DigestFinal(s, nullptr, &n), CKR_OK);
  EXPECT_EQ(C_DigestUpdate(s, in.data(), 1), CKR_OPERATION_NOT_INITIALIZED) << "computed already";
  CK_MECHANISM des = {CKM_DES_CBC, nullptr, 0};
  // A cipher mechanism is not a digest.
  EXPECT_EQ(C_DigestInit(s, &des), CKR_MECHANISM_INVALID);
  EXPECT_EQ(C_DigestKey(s, 1), CKR_FUNCTION_NOT_SUPPORTED);

  // pkcs11-tool writes the raw SHA-256 to the hash file, which is compared with the first 64 hex
  // characters, 32 bytes, of openssl dgst's output.
  const auto [tool, rc] = Peer("pkcs11-tool --module " + kModule + " --hash -m SHA256 -i " + file +
                               " -o " + dir.Path() + "/hash");
  ASSERT_EQ(rc, 0) << tool;
  const OpensslCli::Result r = OpensslCli::Run("dgst -sha256 -r " + file);
  EXPECT_EQ(dir.Read("hash"), TestPki::FromHex(r.output.substr(0, 64)));
}

TEST_F(Ciphers, DirectLayerSignsWrapsAndUnwrapsWithTheKeysPairs) {
  CK_SLOT_ID slot = 0;
  const CK_SESSION_HANDLE s = LoggedIn("k", &slot);
  CK_OBJECT_CLASS pubClass = CKO_PUBLIC_KEY;
  CK_KEY_TYPE rsaType = CKK_RSA;
  CK_ULONG bits = 2048;
  CK_ATTRIBUTE pubT[] = {{CKA_CLASS, &pubClass, sizeof pubClass},
                         {CKA_KEY_TYPE, &rsaType, sizeof rsaType},
                         {CKA_WRAP, &kTrue, 1},
                         {CKA_ENCRYPT, &kTrue, 1},
                         {CKA_MODULUS_BITS, &bits, sizeof bits},
                         {CKA_PUBLIC_EXPONENT, kExponent, sizeof kExponent}};
  CK_ATTRIBUTE priT[] = {{CKA_SIGN, &kTrue, 1}, {CKA_DECRYPT, &kTrue, 1}};
  CK_MECHANISM gen = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_OBJECT_HANDLE pub = 0, pri = 0;
  // Counts 6 and 2 must match pubT and priT; the public half may wrap and encrypt, the private
  // half sign and decrypt.
  ASSERT_EQ(C_GenerateKeyPair(s, &gen, pubT, 6, priT, 2, &pub, &pri), CKR_OK);
  Bytes modulus(256);
  CK_ATTRIBUTE a = {CKA_MODULUS, modulus.data(), modulus.size()};
  ASSERT_EQ(C_GetAttributeValue(s, pub, &a, 1), CKR_OK);
  CK_BYTE keyPair = 0;
  CK_ATTRIBUTE id = {CKA_KAVRO_KEYPAIR_ID, &keyPair, 1};
  ASSERT_EQ(C_GetAttributeValue(s, pri, &id, 1), CKR_OK);
  // The key pair's one-byte number names the pair in the TOKEN_ calls below; 0 names none, as the
  // refused signature with 0 shows.
  ASSERT_NE(keyPair, 0);

  // Signatures of the key pair, checked by OpenSSL with the modulus.
  std::string pin = rnbtest::provisioning::kDefaultUserPin;
  // The direct layer is logged in with the user PIN, passing 8 as its length; 0 means success.
  ASSERT_EQ(KavroT_Login(static_cast<std::uint32_t>(slot), 2,
                         reinterpret_cast<unsigned char*>(pin.data()), 8), 0u);
  Bytes message = TestPki::Str("pay 12.50 to 6222 0000 3333");
  Bytes der;  // the RSAPublicKey of the modulus
  {
    unsigned int n = 0;
    // The first call, with a null buffer, only reports the size in n.
    ASSERT_EQ(Ossl_RsaPublic_i2d(modulus.data(), 256, kExponent, 3, nullptr, &n), 1);
    der.resize(n);
    ASSERT_EQ(Ossl_RsaPublic_i2d(modulus.data(), 256, kExponent, 3, der.data(), &n), 1);
  }
  const unsigned char* p = der.data();
  EVP_PKEY* key = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()));
  ASSERT_NE(key, nullptr);
  unsigned char md5[16];
  EVP_Digest(message.data(), message.size(), md5, nullptr, EVP_md5(), nullptr);
  // These bytes, followed by the MD5 of the message, form what CKM_RSA_PKCS signs unhashed, so
  // OpenSSL's MD5 verification accepts the result.
  Bytes md5Info = TestPki::FromHex("3020300c06082a864886f70d020505000410");
  md5Info.insert(md5Info.end(), md5, md5 + 16);
  const struct {
    CK_MECHANISM_TYPE mechanism;
    Bytes data;
    const EVP_MD* digest;
  } signs[] = {{CKM_SHA256_RSA_PKCS, message, EVP_sha256()},
               {CKM_SHA1_RSA_PKCS, message, EVP_sha1()},
               {CKM_SHA512_RSA_PKCS, message, EVP_sha512()},
               {CKM_MD5_RSA_PKCS, message, EVP_md5()},
               {CKM_RSA_PKCS, md5Info, EVP_md5()}};
  // Hash mechanisms get the message and raw CKM_RSA_PKCS gets the prepared bytes; every signature
  // is verified over the message with the matching digest.
  for (const auto& c : signs) {
    SCOPED_TRACE(testing::Message() << std::hex << c.mechanism);
    CK_MECHANISM m = {c.mechanism, nullptr, 0};
    Bytes sig(256);
    CK_ULONG n = sig.size();
    ASSERT_EQ(TOKEN_SignRSA_chk(slot, keyPair, nullptr, &m, const_cast<unsigned char*>(c.data.data()),
                                c.data.size(), sig.data(), &n),
              CKR_OK);
    // A 2048-bit RSA signature is 256 bytes.
    ASSERT_EQ(n, 256u);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EXPECT_EQ(EVP_DigestVerifyInit(ctx, nullptr, c.digest, nullptr, key), 1);
    EXPECT_EQ(EVP_DigestVerify(ctx, sig.data(), sig.size(), message.data(), message.size()), 1)
        << "OpenSSL verifies the signature over the message";
    EVP_MD_CTX_free(ctx);
  }
  EVP_PKEY_free(key);
  CK_MECHANISM sha256 = {CKM_SHA256_RSA_PKCS, nullptr, 0};
  // One byte short of the 256-byte signature.
  Bytes small(255);
  CK_ULONG n = small.size();
  EXPECT_EQ(TOKEN_SignRSA_chk(slot, keyPair, nullptr, &sha256, message.data(), message.size(),
                              small.data(), &n),
            CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(TOKEN_SignRSA_chk(slot, 0, nullptr, &sha256, message.data(), message.size(),
                              small.data(), &n),
            CKR_FUNCTION_NOT_SUPPORTED);

  // A secret key wrapped with the pair's public key and unwrapped with its private key.
  const Bytes value = Pattern(24, 11);
  const CK_OBJECT_HANDLE secret = SecretKey(s, CKK_DES3, value);
  CK_MECHANISM pkcs = {CKM_RSA_PKCS, nullptr, 0};
  Bytes wrapped(256);
  n = wrapped.size();
  // Wrapping encrypts the 24-byte DES3 value under the public key into one 256-byte block.
  ASSERT_EQ(Token_WrapKey(slot, &pkcs, pub, secret, wrapped.data(), &n), CKR_OK);
  ASSERT_EQ(n, 256u);
  CK_OBJECT_CLASS secretClass = CKO_SECRET_KEY;
  CK_KEY_TYPE des3 = CKK_DES3;
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &secretClass, sizeof secretClass},
                      {CKA_KEY_TYPE, &des3, sizeof des3}};
  CK_OBJECT_HANDLE made = 0;
  // The template gives only class and type; the value comes from unwrapping with the private key.
  ASSERT_EQ(Token_UnWrapKey(slot, s, &pkcs, pri, wrapped.data(), n, t, 2, &made), CKR_OK);
  Bytes back(64);
  CK_ATTRIBUTE v = {CKA_VALUE, back.data(), back.size()};
  ASSERT_EQ(OBJECT_GetAttribute(made, &v, 1), CKR_OK);
  // ulValueLen is the value's actual length, 24.
  EXPECT_EQ(Bytes(back.begin(), back.begin() + v.ulValueLen), value);
  // Decryption with the key pair directly.
  Bytes plain(256);
  n = plain.size();
  // Decrypting the wrapped block with the pair number gives the raw key value, so wrapping here is
  // plain PKCS#1 encryption of CKA_VALUE.
  ASSERT_EQ(TOKEN_DecryptRSA(slot, keyPair, nullptr, wrapped.data(), 256, plain.data(), &n), CKR_OK);
  EXPECT_EQ(Bytes(plain.begin(), plain.begin() + n), value);
}

}  // namespace
