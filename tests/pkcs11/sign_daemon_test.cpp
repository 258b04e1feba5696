// Key generation, signing and verification end to end: libW5P11_RNB and libW5Token_RNB as
// shipped, the installed ZizeWatch, simulated keys and the scripted PIN pad daemon; pkcs11-tool
// loads the installed library as any application does. OpenSSL checks every signature.
#include <dirent.h>
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "KavroOssl.h"
#include "KavroP11.h"
#include "KavroPaths.h"
#include "OpensslCli.h"
#include "P11Daemon.h"
#include "P11Token.h"
#include "ScriptedPinpadDaemon.h"
#include "StoreFixture.h"
#include "TestPki.h"
#include "bench_key.h"
#include "key_state.h"
#include "other_user.h"
#include "test_provisioning.h"
#include "test_time.h"

namespace {

using rnbtest::Peer;
using rnbtest::StoredType;
using TestPki::Bytes;

constexpr CK_FLAGS kRw = CKF_SERIAL_SESSION | CKF_RW_SESSION;
// How long a test waits for the PIN pad daemon's record of a finished connection (the machine
// may be loaded; the wait ends as soon as the record is there).
constexpr unsigned kWaitMs = 60000;
CK_BBOOL kTrue = CK_TRUE;
CK_BYTE kExponent[] = {1, 0, 1};
const std::string kModule = rnbtest::InstalledP11Module();

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// An OpenSSL public key from a modulus (exponent 65537) or from an SM2 point X || Y.
Pkey PublicKey(const Bytes& value, bool sm2) {
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  Bytes point = {0x04};
  if (sm2) {
    point.insert(point.end(), value.begin(), value.end());
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  } else {
    n = BN_bin2bn(value.data(), static_cast<int>(value.size()), nullptr);
    e = BN_bin2bn(kExponent, sizeof(kExponent), nullptr);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
  }
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, sm2 ? "SM2" : "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata_init(ctx) != 1 ||
      EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1)
    key = nullptr;
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(n);
  BN_free(e);
  return Pkey(key);
}

bool VerifyRsa(EVP_PKEY* key, const EVP_MD* md, const Bytes& message, const Bytes& signature) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, key) == 1 &&
                  EVP_DigestVerify(ctx, signature.data(), signature.size(), message.data(),
                                   message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

// The DER DigestInfo of the SHA-256 digest of data.
Bytes Sha256DigestInfo(const Bytes& data) {
  unsigned char digest[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), digest, &n, EVP_sha256(), nullptr);
  X509_SIG* sig = X509_SIG_new();
  X509_ALGOR* alg = nullptr;
  ASN1_OCTET_STRING* octets = nullptr;
  X509_SIG_getm(sig, &alg, &octets);
  X509_ALGOR_set0(alg, OBJ_nid2obj(NID_sha256), V_ASN1_NULL, nullptr);
  ASN1_OCTET_STRING_set(octets, digest, static_cast<int>(n));
  unsigned char* der = nullptr;
  const int len = i2d_X509_SIG(sig, &der);
  Bytes out(der, der + len);
  OPENSSL_free(der);
  X509_SIG_free(sig);
  return out;
}

// CKA_EC_POINT of an SM2 key: the DER OCTET STRING 04 41 around the point 04 || X || Y.
const Bytes kEcPointHead = {0x04, 0x41, 0x04};
// X || Y of such a value; empty when it has another form.
Bytes PointXY(const Bytes& ecPoint) {
  if (ecPoint.size() != 67 || !std::equal(kEcPointHead.begin(), kEcPointHead.end(), ecPoint.begin()))
    return {};
  return Bytes(ecPoint.begin() + 3, ecPoint.end());
}

// What an SM2 signature with the default ID signs: SM3(Z || M) of the point X || Y.
Bytes Sm2Digest(const Bytes& point, const Bytes& message) {
  Bytes full = {0x04};
  full.insert(full.end(), point.begin(), point.end());
  const std::string id = TestPki::kSm2DefaultId;
  unsigned char z[32];
  unsigned int zLen = 0;
  Ossl_Z_SM3(full.data(), static_cast<unsigned int>(full.size()),
             reinterpret_cast<const unsigned char*>(id.data()), static_cast<int>(id.size()), z,
             &zLen);
  Bytes input(z, z + zLen);
  input.insert(input.end(), message.begin(), message.end());
  Bytes e(32);
  unsigned int n = 0;
  EVP_Digest(input.data(), input.size(), e.data(), &n, EVP_sm3(), nullptr);
  return e;
}

class Sign : public rnbtest::P11DaemonTest {
 protected:
  // A key without a button (its PIN verdicts need no confirmation) and a logged-in read-write
  // session on it.
  CK_SESSION_HANDLE LoggedIn(const std::string& name, CK_SLOT_ID* slot) {
    *slot = Plug(name, {{"confirm", "none"}, {"user_pin.max", "6"}, {"user_pin.left", "6"}});
    const CK_SESSION_HANDLE s = Open(*slot, kRw);
    EXPECT_EQ(Login(s), CKR_OK);
    return s;
  }
  static CK_RV Login(CK_SESSION_HANDLE s, std::string pin = rnbtest::provisioning::kDefaultUserPin) {
    return C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), 8);
  }
  // An RSA pair (or, with ec, an SM2 pair) of a container, its public key a token object.
  static CK_RV Pair(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE* pub, CK_OBJECT_HANDLE* pri,
                    CK_ULONG bits = 2048, bool ec = false, const std::string& container = "c1") {
    CK_OBJECT_CLASS pubClass = CKO_PUBLIC_KEY;
    CK_KEY_TYPE type = ec ? CKK_EC : CKK_RSA;
    std::vector<CK_ATTRIBUTE> t = {
        {CKA_CLASS, &pubClass, sizeof pubClass},
        {CKA_KEY_TYPE, &type, sizeof type},
        {CKA_TOKEN, &kTrue, 1},
        {CKA_VERIFY, &kTrue, 1},
        {CKA_KAVRO_CONTAINER, const_cast<char*>(container.data()), container.size()}};
    if (!ec) {
      t.push_back({CKA_MODULUS_BITS, &bits, sizeof bits});
      t.push_back({CKA_PUBLIC_EXPONENT, kExponent, sizeof kExponent});
    }
    CK_ATTRIBUTE priT[] = {{CKA_SIGN, &kTrue, 1}};
    CK_MECHANISM m = {ec ? CKM_EC_KEY_PAIR_GEN : CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    return C_GenerateKeyPair(s, &m, t.data(), t.size(), priT, 1, pub, pri);
  }
  // The one private key a search of the session finds; 0 unless there is exactly one.
  static CK_OBJECT_HANDLE ThePrivateKey(CK_SESSION_HANDLE s) {
    CK_OBJECT_CLASS priClass = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &priClass, sizeof priClass}};
    CK_OBJECT_HANDLE h[2] = {};
    CK_ULONG found = 0;
    EXPECT_EQ(C_FindObjectsInit(s, t, 1), CKR_OK);
    EXPECT_EQ(C_FindObjects(s, h, 2, &found), CKR_OK);
    EXPECT_EQ(C_FindObjectsFinal(s), CKR_OK);
    return found == 1 ? h[0] : 0;
  }
  static Bytes Attribute(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type) {
    CK_ATTRIBUTE a = {type, nullptr, 0};
    EXPECT_EQ(C_GetAttributeValue(s, h, &a, 1), CKR_OK);
    Bytes v(a.ulValueLen);
    a.pValue = v.data();
    EXPECT_EQ(C_GetAttributeValue(s, h, &a, 1), CKR_OK);
    return v;
  }
  // A token RSA private key imported whole (onto a key pair of the key) that is no private
  // object; 0 when the import fails.
  static CK_OBJECT_HANDLE Imported(CK_SESSION_HANDLE s, EVP_PKEY* rsa) {
    std::vector<Bytes> parts;
    std::vector<CK_ATTRIBUTE> t = rnbtest::RsaPrivateKeyTemplate(rsa, false, &parts);
    t.push_back({CKA_SIGN, &kTrue, 1});
    CK_OBJECT_HANDLE h = 0;
    EXPECT_EQ(C_CreateObject(s, t.data(), t.size(), &h), CKR_OK);
    return h;
  }
  static CK_RV SignOnce(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE type,
                        const Bytes& data, Bytes* signature) {
    CK_MECHANISM m = {type, nullptr, 0};
    CK_RV rv = C_SignInit(s, &m, key);
    if (rv != CKR_OK) return rv;
    return Finish(s, data, signature);
  }
  // The size C_Sign tells for data when given no output.
  static CK_ULONG SizeQuery(CK_SESSION_HANDLE s, const Bytes& data) {
    CK_ULONG n = 0;
    EXPECT_EQ(C_Sign(s, const_cast<CK_BYTE*>(data.data()), data.size(), nullptr, &n), CKR_OK);
    return n;
  }
  static CK_RV Finish(CK_SESSION_HANDLE s, const Bytes& data, Bytes* signature) {
    signature->assign(256, 0);
    CK_ULONG n = signature->size();
    const CK_RV rv = C_Sign(s, const_cast<CK_BYTE*>(data.data()), data.size(), signature->data(), &n);
    signature->resize(rv == CKR_OK ? n : 0);
    return rv;
  }
  std::size_t Commands(const std::string& key) { return host.Log(key).size(); }
  unsigned Mask(const std::string& key) {
    return rnbtest::Le16(rnbtest::KeyFile(Dir(key), 0xA312), 2);
  }
  bool HasKeyPair(const std::string& key, unsigned id) {
    char file[32];
    std::snprintf(file, sizeof(file), "/keypairs/%02u.pem", id);
    return std::ifstream(Dir(key) + file).good();
  }
  // An RSA-2048 pair that pkcs11-tool makes in a process of its own (so that this process's
  // library holds none of it) with CKA_ID 01 and the label "sig"; its public key as a new search
  // of the library lists it.
  Pkey PairByPkcs11Tool(CK_SLOT_ID slot, CK_BYTE* keyPairId = nullptr,
                        const std::string& name = "k") {
    const auto [made, rcG] = Peer(Pkcs11Tool(slot) +
                                  "--keypairgen --key-type rsa:2048 --id 01 --label sig");
    EXPECT_EQ(rcG, 0) << made;
    const CK_SESSION_HANDLE s = Open(slot);
    CK_OBJECT_CLASS pubClass = CKO_PUBLIC_KEY;
    CK_BYTE id = 1;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &pubClass, sizeof pubClass}, {CKA_ID, &id, 1}};
    EXPECT_EQ(C_FindObjectsInit(s, t, 2), CKR_OK);
    CK_OBJECT_HANDLE h[4];
    CK_ULONG found = 0;
    EXPECT_EQ(C_FindObjects(s, h, 4, &found), CKR_OK);
    EXPECT_EQ(C_FindObjectsFinal(s), CKR_OK);
    if (found == 0) return Pkey();
    Pkey key = PublicKey(Attribute(s, h[0], CKA_MODULUS), false);
    const Bytes keyPair = Attribute(s, h[0], CKA_KAVRO_KEYPAIR_ID);
    EXPECT_EQ(keyPair.size(), 1u);
    if (keyPair.size() == 1) {
      EXPECT_NE(Mask(name) & (1u << (keyPair[0] - 1)), 0u) << "the slot is marked on the key";
      if (keyPairId != nullptr) *keyPairId = keyPair[0];
    }
    EXPECT_EQ(C_CloseSession(s), CKR_OK);
    return key;
  }
  static std::string Pkcs11Tool(CK_SLOT_ID slot) {
    return "pkcs11-tool --module " + kModule + " --slot " + std::to_string(slot) +
           " --login --pin " + rnbtest::provisioning::kDefaultUserPin + " ";
  }
  // The library's own objects of a slot.
  static CK_ULONG LibraryObjects(CK_SLOT_ID slot) {
    CK_OBJECT_HANDLE h[64];
    CK_ULONG n = 0;
    EXPECT_EQ(OBJECT_FindOjbect(slot, nullptr, 0, h, 64, &n), CKR_OK);
    return n;
  }
};

TEST_F(Sign, GeneratedRsaPairSignsInOneGoAndInParts) {
  SKIP_WITHOUT(KavroT_Login);
  CK_SLOT_ID slot = 0;
  const CK_SESSION_HANDLE s = LoggedIn("k", &slot);
  CK_OBJECT_HANDLE pub = 0, pri = 0;
  ASSERT_EQ(Pair(s, &pub, &pri), CKR_OK);
  const Bytes modulus = Attribute(s, pub, CKA_MODULUS);
  ASSERT_EQ(modulus.size(), 256u) << "the modulus read by handle";
  const CK_BYTE keyPair = Attribute(s, pri, CKA_KAVRO_KEYPAIR_ID).at(0);
  ASSERT_NE(keyPair, 0);
  EXPECT_EQ(Attribute(s, pub, CKA_KAVRO_KEYPAIR_ID).at(0), keyPair);
  EXPECT_NE(Mask("k") & (1u << (keyPair - 1)), 0u) << "the slot is marked on the key";
  EXPECT_TRUE(HasKeyPair("k", keyPair));
  const Pkey key = PublicKey(modulus, false);
  ASSERT_TRUE(key);

  const Bytes message = TestPki::Str("pay 100.00 to account 6222 0000 1111, reference 77");
  CK_MECHANISM sha256 = {CKM_SHA256_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(C_SignInit(s, &sha256, pri), CKR_OK);
  // Sizes are told without a key command.
  const std::size_t before = Commands("k");
  EXPECT_EQ(SizeQuery(s, message), 256u);
  Bytes small(100);
  CK_ULONG n = small.size();
  EXPECT_EQ(C_Sign(s, const_cast<CK_BYTE*>(message.data()), message.size(), small.data(), &n),
            CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 256u);
  EXPECT_EQ(Commands("k"), before);
  Bytes whole;
  ASSERT_EQ(Finish(s, message, &whole), CKR_OK);
  EXPECT_TRUE(VerifyRsa(key.get(), EVP_sha256(), message, whole));
  Bytes again;
  EXPECT_EQ(Finish(s, message, &again), CKR_OPERATION_NOT_INITIALIZED) << "the signature ended it";

  // Two updates and a final give the one-shot signature (PKCS#1 v1.5 is deterministic).
  ASSERT_EQ(C_SignInit(s, &sha256, pri), CKR_OK);
  ASSERT_EQ(C_SignUpdate(s, const_cast<CK_BYTE*>(message.data()), 10), CKR_OK);
  ASSERT_EQ(C_SignUpdate(s, const_cast<CK_BYTE*>(message.data()) + 10, message.size() - 10),
            CKR_OK);
  Bytes parts(256);
  n = parts.size();
  ASSERT_EQ(C_SignFinal(s, parts.data(), &n), CKR_OK);
  parts.resize(n);
  EXPECT_EQ(parts, whole);
  EXPECT_EQ(C_SignFinal(s, parts.data(), &n), CKR_OPERATION_NOT_INITIALIZED);
  CK_MECHANISM raw = {CKM_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(C_SignInit(s, &raw, pri), CKR_OK);
  EXPECT_EQ(C_SignUpdate(s, const_cast<CK_BYTE*>(message.data()), 4),
            CKR_OPERATION_NOT_INITIALIZED) << "no digest runs for CKM_RSA_PKCS";
  Bytes rawSig;
  ASSERT_EQ(Finish(s, Sha256DigestInfo(message), &rawSig), CKR_OK);
  EXPECT_EQ(rawSig, whole) << "a DigestInfo signed as given";

  // Verification through the library: a wrong message fails; each init verifies once.
  CK_MECHANISM verifyM = {CKM_SHA256_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(C_VerifyInit(s, &verifyM, pub), CKR_OK);
  EXPECT_EQ(C_Verify(s, const_cast<CK_BYTE*>(message.data()), message.size(), whole.data(),
                     whole.size()),
            CKR_OK);
  EXPECT_EQ(C_Verify(s, const_cast<CK_BYTE*>(message.data()), message.size(), whole.data(),
                     whole.size()),
            CKR_OPERATION_NOT_INITIALIZED);
  Bytes other = message;
  other.back() ^= 1;
  ASSERT_EQ(C_VerifyInit(s, &verifyM, pub), CKR_OK);
  EXPECT_EQ(C_Verify(s, other.data(), other.size(), whole.data(), whole.size()),
            CKR_SIGNATURE_INVALID);
  // The public operation recovers the DigestInfo.
  ASSERT_EQ(C_VerifyRecoverInit(s, &raw, pub), CKR_OK);
  Bytes block(256);
  n = block.size();
  ASSERT_EQ(C_VerifyRecover(s, whole.data(), whole.size(), block.data(), &n), CKR_OK);
  block.resize(n);
  EXPECT_EQ(block, Sha256DigestInfo(message));

  // Refusals.
  CK_MECHANISM sha1 = {CKM_SHA_1, nullptr, 0};
  EXPECT_EQ(C_SignInit(s, &sha1, pri), CKR_MECHANISM_INVALID);
  EXPECT_EQ(C_SignInit(s, &sha256, pub), CKR_KEY_FUNCTION_NOT_PERMITTED) << "CKA_SIGN absent";
  EXPECT_EQ(C_VerifyRecoverInit(s, &sha1, pub), CKR_MECHANISM_INVALID);
  EXPECT_EQ(C_SignRecoverInit(s, &raw, pri), CKR_FUNCTION_NOT_SUPPORTED);
}

TEST_F(Sign, KeyPairTemplatesAndContainers) {
  SKIP_WITHOUT(KavroT_Login);
  const CK_SLOT_ID slot = Plug("k", {{"confirm", "none"}});
  const CK_SESSION_HANDLE s = Open(slot, kRw);
  CK_OBJECT_HANDLE pub = 0, pri = 0;
  EXPECT_EQ(Pair(s, &pub, &pri), CKR_USER_NOT_LOGGED_IN);
  ASSERT_EQ(Login(s), CKR_OK);
  const std::size_t before = Commands("k");
  EXPECT_EQ(Pair(s, &pub, &pri, 512), CKR_TEMPLATE_INCONSISTENT);
  for (CK_ULONG bits : {1536ul, 3072ul, 4096ul})
    EXPECT_EQ(Pair(s, &pub, &pri, bits), CKR_KEY_SIZE_RANGE) << bits << " bits are not made";
  CK_OBJECT_CLASS pubClass = CKO_PUBLIC_KEY;
  CK_ULONG bits = 1024;
  CK_KEY_TYPE rsa = CKK_RSA;
  CK_ATTRIBUTE noExponent[] = {{CKA_CLASS, &pubClass, sizeof pubClass},
                               {CKA_MODULUS_BITS, &bits, sizeof bits}};
  CK_MECHANISM rsaGen = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  EXPECT_EQ(C_GenerateKeyPair(s, &rsaGen, noExponent, 2, nullptr, 0, &pub, &pri),
            CKR_TEMPLATE_INCONSISTENT);
  CK_ATTRIBUTE rsaType[] = {{CKA_KEY_TYPE, &rsa, sizeof rsa}};
  CK_MECHANISM ecGen = {CKM_EC_KEY_PAIR_GEN, nullptr, 0};
  EXPECT_EQ(C_GenerateKeyPair(s, &ecGen, rsaType, 1, nullptr, 0, &pub, &pri),
            CKR_TEMPLATE_INCONSISTENT) << "the mechanism makes SM2 pairs";
  CK_MECHANISM desGen = {CKM_DES_KEY_GEN, nullptr, 0};
  EXPECT_EQ(C_GenerateKeyPair(s, &desGen, rsaType, 1, nullptr, 0, &pub, &pri),
            CKR_MECHANISM_INVALID);
  EXPECT_EQ(Commands("k"), before) << "refused before any key command";

  // Two pairs of one container: one container-name object.
  ASSERT_EQ(Pair(s, &pub, &pri, 1024), CKR_OK);
  CK_OBJECT_HANDLE pub2 = 0, pri2 = 0;
  ASSERT_EQ(Pair(s, &pub2, &pri2, 1024), CKR_OK);
  EXPECT_NE(Attribute(s, pri, CKA_KAVRO_KEYPAIR_ID), Attribute(s, pri2, CKA_KAVRO_KEYPAIR_ID));
  CK_OBJECT_CLASS data = CKO_DATA;
  CK_ATTRIBUTE names[] = {{CKA_CLASS, &data, sizeof data},
                          {CKA_VALUE, const_cast<char*>("kavro-names"), 12},
                          {CKA_KAVRO_CONTAINER, const_cast<char*>("c1"), 2}};
  CK_OBJECT_HANDLE found[4];
  CK_ULONG n = 0;
  ASSERT_EQ(OBJECT_FindOjbect(slot, names, 3, found, 4, &n), CKR_OK);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(C_WrapKey(s, &rsaGen, pub, pri, nullptr, &n), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(C_WrapKey(s, &rsaGen, pub, pri, nullptr, nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(C_WrapKey(s + 1000, &rsaGen, pub, pri, nullptr, &n), CKR_SESSION_HANDLE_INVALID);
  CK_BYTE seed[4] = {1, 2, 3, 4};
  EXPECT_EQ(C_SeedRandom(s, seed, 4), CKR_RANDOM_SEED_NOT_SUPPORTED);
}

// A public key the caller brings (not on the key) verifies and recovers in software on its
// public blob: the key is asked nothing.
TEST_F(Sign, CallersPublicKeyVerifiesInSoftware) {
  SKIP_WITHOUT(KavroT_Login);
  CK_SLOT_ID slot = 0;
  const CK_SESSION_HANDLE s = LoggedIn("k", &slot);
  EVP_PKEY* rsa = TestPki::RsaKey(2048);
  Bytes modulus = TestPki::RsaModulus(rsa);
  CK_OBJECT_CLASS pubClass = CKO_PUBLIC_KEY;
  CK_KEY_TYPE type = CKK_RSA;
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &pubClass, sizeof pubClass},
                      {CKA_KEY_TYPE, &type, sizeof type},
                      {CKA_VERIFY, &kTrue, 1},
                      {CKA_MODULUS, modulus.data(), modulus.size()},
                      {CKA_PUBLIC_EXPONENT, kExponent, sizeof kExponent}};
  CK_OBJECT_HANDLE h = 0;
  ASSERT_EQ(C_CreateObject(s, t, 5, &h), CKR_OK);
  const Bytes message = TestPki::Str("a receipt signed elsewhere");
  Bytes sig = TestPki::SignRsa(rsa, EVP_sha256(), message);
  Bytes digest(32);
  unsigned int n = 0;
  EVP_Digest(message.data(), message.size(), digest.data(), &n, EVP_sha256(), nullptr);
  Bytes other = message;
  other[0] ^= 1;
  CK_BYTE marked = 1;
  const std::size_t before = Commands("k");
  struct Row {
    CK_MECHANISM mechanism;
    const Bytes& data;
    CK_RV expected;
  } rows[] = {{{CKM_SHA256_RSA_PKCS, nullptr, 0}, message, CKR_OK},
              {{CKM_SHA256_RSA_PKCS, nullptr, 0}, other, CKR_SIGNATURE_INVALID},
              {{CKM_SHA256_RSA_PKCS, &marked, 1}, digest, CKR_OK},
              {{CKM_RSA_PKCS, nullptr, 0}, Sha256DigestInfo(message), CKR_OK},
              {{CKM_SHA1_RSA_PKCS, nullptr, 0}, message, CKR_SIGNATURE_INVALID}};
  for (Row& row : rows) {
    SCOPED_TRACE(row.mechanism.mechanism);
    ASSERT_EQ(C_VerifyInit(s, &row.mechanism, h), CKR_OK);
    EXPECT_EQ(C_Verify(s, const_cast<CK_BYTE*>(row.data.data()), row.data.size(), sig.data(),
                       sig.size()),
              row.expected);
  }
  CK_MECHANISM raw = {CKM_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(C_VerifyRecoverInit(s, &raw, h), CKR_OK);
  CK_ULONG size = 0;
  ASSERT_EQ(C_VerifyRecover(s, sig.data(), sig.size(), nullptr, &size), CKR_OK);
  EXPECT_EQ(size, 256u);
  Bytes block(size);
  ASSERT_EQ(C_VerifyRecover(s, sig.data(), sig.size(), block.data(), &size), CKR_OK);
  block.resize(size);
  EXPECT_EQ(block, Sha256DigestInfo(message));
  EXPECT_EQ(C_VerifyRecover(s, sig.data(), sig.size(), block.data(), &size),
            CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(Commands("k"), before) << "verified in software";
}

// A refused object write: the key pair made for it is deleted, its slot free, no object stays.
TEST_F(Sign, FaultOnTheObjectWriteLeavesNothing) {
  SKIP_WITHOUT(KavroT_Login);
  CK_SLOT_ID slot = 0;
  const CK_SESSION_HANDLE s = LoggedIn("k", &slot);
  const CK_ULONG objects = LibraryObjects(slot);
  const unsigned mask = Mask("k");
  host.ArmFault("k", "status match=00D6 sw=6581 count=*");
  CK_OBJECT_HANDLE pub = 77, pri = 77;
  EXPECT_NE(Pair(s, &pub, &pri, 1024), CKR_OK);
  EXPECT_EQ(pub, 77u);
  EXPECT_EQ(pri, 77u);
  EXPECT_EQ(Mask("k"), mask);
  EXPECT_FALSE(HasKeyPair("k", 1)) << "the generated pair is deleted again";
  EXPECT_EQ(LibraryObjects(slot), objects);
}

// Who is asked before a signature: the cached PIN while logged in here or in the signing window,
// else the PIN pad once; a cancel keeps the operation; a PIN typed while another key took the
// slot reaches no key; a blocked PIN asks nobody.
TEST_F(Sign, PinBeforeEverySignature) {
  SKIP_WITHOUT(KavroT_LoginEx);
  pinpadsim::ScriptedPinpadDaemon pinpad({}, pinpadsim::Step::Code(0xE011FFFFu));
  pinpad.SetTokenParam(KavroT_ManTokenParam);
  pinpad.SetPinHook([](std::uint32_t slot, std::uint32_t type, const std::string& pin) {
    std::string copy = pin;
    return KavroT_Login(slot, type, reinterpret_cast<unsigned char*>(&copy[0]),
                        static_cast<std::uint32_t>(copy.size()));
  });
  ASSERT_TRUE(pinpad.Start());
  CK_SLOT_ID slot = 0;
  CK_SESSION_HANDLE s = LoggedIn("k", &slot);
  CK_OBJECT_HANDLE pub = 0, pri = 0;
  ASSERT_EQ(Pair(s, &pub, &pri, 1024), CKR_OK);
  const Pkey key = PublicKey(Attribute(s, pub, CKA_MODULUS), false);
  const Bytes message = TestPki::Str("statement 2026-12");
  Bytes sig;

  ASSERT_EQ(SignOnce(s, pri, CKM_SHA1_RSA_PKCS, message, &sig), CKR_OK) << "logged in";
  EXPECT_TRUE(VerifyRsa(key.get(), EVP_sha1(), message, sig));
  EXPECT_EQ(pinpad.Connections(), 0u);
  // A key that is no private object (as the bank's enrolment stores its signing keys), which any
  // session may use: imported whole.
  EVP_PKEY* open = TestPki::RsaKey(2048);
  const CK_OBJECT_HANDLE shown = Imported(s, open);
  ASSERT_NE(shown, 0u);

  ASSERT_EQ(C_Logout(s), CKR_OK);
  const std::string pin = rnbtest::provisioning::kDefaultUserPin;
  CK_MECHANISM sha1 = {CKM_SHA1_RSA_PKCS, nullptr, 0};
  // The generated pair's private key is a private object: unknown once logged out, and the PIN
  // pad is not asked for it.
  EXPECT_EQ(C_SignInit(s, &sha1, pri), CKR_KEY_HANDLE_INVALID);
  EXPECT_EQ(pinpad.Connections(), 0u);
  ASSERT_EQ(C_SignInit(s, &sha1, shown), CKR_OK);
  // A size query with the window closed asks neither the PIN pad nor the key.
  const std::size_t commands = Commands("k");
  EXPECT_EQ(SizeQuery(s, message), 256u);
  EXPECT_EQ(Commands("k"), commands);
  pinpad.Append(pinpadsim::Step::Pins({pin}));
  ASSERT_EQ(Finish(s, message, &sig), CKR_OK) << "window closed";
  EXPECT_TRUE(VerifyRsa(open, EVP_sha1(), message, sig));
  ASSERT_TRUE(pinpad.WaitForRecords(1, kWaitMs));
  ASSERT_EQ(pinpad.Connections(), 1u);
  EXPECT_EQ(pinpad.Records()[0].pinsTried.size(), 1u) << "the PIN pad asked once";
  ASSERT_EQ(SignOnce(s, shown, CKM_SHA1_RSA_PKCS, message, &sig), CKR_OK) << "window open";
  EXPECT_EQ(pinpad.Connections(), 1u) << "the good entry opened the window";
  EXPECT_EQ(C_SignInit(s, &sha1, pri), CKR_KEY_HANDLE_INVALID)
      << "the window opens no private object to a session that is not logged in";

  ASSERT_EQ(KavroT_ManTokenParam(static_cast<std::uint32_t>(slot), KAVROT_PARAM_SIGN_PIN_FORGET,
                                 nullptr),
            0u);
  pinpad.Append(pinpadsim::Step::Pins({}));
  ASSERT_EQ(C_SignInit(s, &sha1, shown), CKR_OK);
  EXPECT_EQ(Finish(s, message, &sig), CKR_FUNCTION_CANCELED);
  ASSERT_TRUE(pinpad.WaitForRecords(2, kWaitMs));
  EXPECT_EQ(pinpad.Connections(), 2u);
  pinpad.Append(pinpadsim::Step::Pins({pin}));
  ASSERT_EQ(Finish(s, message, &sig), CKR_OK) << "the cancel kept the operation";
  EXPECT_TRUE(VerifyRsa(open, EVP_sha1(), message, sig));

  // A cancel at C_SignFinal keeps the digest of the parts.
  ASSERT_EQ(KavroT_ManTokenParam(static_cast<std::uint32_t>(slot), KAVROT_PARAM_SIGN_PIN_FORGET,
                                 nullptr),
            0u);
  ASSERT_EQ(C_SignInit(s, &sha1, shown), CKR_OK);
  ASSERT_EQ(C_SignUpdate(s, const_cast<CK_BYTE*>(message.data()), message.size()), CKR_OK);
  pinpad.Append(pinpadsim::Step::Pins({}));
  Bytes final(256);
  CK_ULONG n = final.size();
  EXPECT_EQ(C_SignFinal(s, final.data(), &n), CKR_FUNCTION_CANCELED);
  ASSERT_TRUE(pinpad.WaitForRecords(4, kWaitMs));
  pinpad.Append(pinpadsim::Step::Pins({pin}));
  n = final.size();
  ASSERT_EQ(C_SignFinal(s, final.data(), &n), CKR_OK);
  final.resize(n);
  EXPECT_TRUE(VerifyRsa(open, EVP_sha1(), message, final));

  // A logout while the PIN pad asks for a signature with a private key of the object API (the
  // cached PIN gone from under the logged-in session, as another process's PIN change takes it):
  // the key went with the logout, and the signature is refused for want of the login.
  ASSERT_EQ(Login(s), CKR_OK);
  std::vector<Bytes> parts;
  std::vector<CK_ATTRIBUTE> privateT = rnbtest::RsaPrivateKeyTemplate(TestPki::RsaKey(1024), true,
                                                                      &parts);
  privateT.push_back({CKA_SIGN, &kTrue, 1});
  CK_OBJECT_HANDLE hidden = 0;
  ASSERT_EQ(C_CreateObject(s, privateT.data(), privateT.size(), &hidden), CKR_OK);
  ASSERT_EQ(C_SignInit(s, &sha1, hidden), CKR_OK);
  ASSERT_EQ(KavroT_Logout(static_cast<std::uint32_t>(slot), 0), 0u);
  pinpad.SetPinHook([&](std::uint32_t at, std::uint32_t type, const std::string& typed) {
    EXPECT_EQ(C_Logout(s), CKR_OK);
    std::string copy = typed;
    return KavroT_Login(at, type, reinterpret_cast<unsigned char*>(&copy[0]),
                        static_cast<std::uint32_t>(copy.size()));
  });
  pinpad.Append(pinpadsim::Step::Pins({pin}));
  EXPECT_EQ(Finish(s, message, &sig), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(Finish(s, message, &sig), CKR_OPERATION_NOT_INITIALIZED) << "ended with the logout";

  // The key swapped for another while the PIN pad asks: the PIN typed is refused as the lost
  // key, and nothing reaches the key plugged in (its tries as they were); the signature fails
  // with the key's removal. The key back, a session of its own signs again with a new pair.
  ASSERT_EQ(KavroT_ManTokenParam(static_cast<std::uint32_t>(slot), KAVROT_PARAM_SIGN_PIN_FORGET,
                                 nullptr),
            0u);
  std::uint32_t swappedLogin = 0;
  std::size_t commandsBefore = 0;
  pinpad.SetPinHook([&](std::uint32_t at, std::uint32_t type, const std::string& typed) {
    Unplug("k", at);
    EXPECT_EQ(Plug("b", {{"confirm", "none"}, {"user_pin.left", "6"}}), at);
    commandsBefore = Commands("b");
    std::string copy = typed;
    swappedLogin = KavroT_Login(at, type, reinterpret_cast<unsigned char*>(&copy[0]),
                                static_cast<std::uint32_t>(copy.size()));
    return swappedLogin;
  });
  pinpad.Append(pinpadsim::Step::Pins({pin}));
  EXPECT_EQ(SignOnce(s, shown, CKM_SHA1_RSA_PKCS, message, &sig), CKR_DEVICE_REMOVED);
  EXPECT_EQ(swappedLogin, KAVROT_E_NO_CONNECTION);
  EXPECT_EQ(Commands("b"), commandsBefore) << "nothing reached the key plugged in";
  EXPECT_EQ(simkey::KeyState::Open(Dir("b"))->Setting("user_pin.left"), "6");
  pinpad.SetPinHook([](std::uint32_t at, std::uint32_t type, const std::string& typed) {
    std::string copy = typed;
    return KavroT_Login(at, type, reinterpret_cast<unsigned char*>(&copy[0]),
                        static_cast<std::uint32_t>(copy.size()));
  });
  Unplug("b", static_cast<std::uint32_t>(slot));
  ASSERT_EQ(Plug("k", {{"confirm", "none"}, {"user_pin.max", "6"}, {"user_pin.left", "6"}}), slot);
  s = Open(slot, kRw);
  ASSERT_EQ(Login(s), CKR_OK);
  ASSERT_EQ(Pair(s, &pub, &pri, 1024, false, "c2"), CKR_OK);
  const Pkey again = PublicKey(Attribute(s, pub, CKA_MODULUS), false);
  ASSERT_EQ(SignOnce(s, pri, CKM_SHA1_RSA_PKCS, message, &sig), CKR_OK);
  EXPECT_TRUE(VerifyRsa(again.get(), EVP_sha1(), message, sig));
  const CK_OBJECT_HANDLE shownAgain = Imported(s, TestPki::RsaKey(2048));
  ASSERT_NE(shownAgain, 0u);
  ASSERT_EQ(C_Logout(s), CKR_OK);

  // Six wrong PINs block it: no PIN pad then.
  ASSERT_EQ(KavroT_ManTokenParam(static_cast<std::uint32_t>(slot), KAVROT_PARAM_SIGN_PIN_FORGET,
                                 nullptr),
            0u);
  for (int i = 0; i < 6; ++i) EXPECT_NE(Login(s, "00000000"), CKR_OK);
  ASSERT_TRUE(pinpad.WaitForRecords(5, kWaitMs));
  const std::size_t asked = pinpad.Connections();
  EXPECT_EQ(SignOnce(s, shownAgain, CKM_SHA1_RSA_PKCS, message, &sig), CKR_PIN_LOCKED);
  EXPECT_EQ(pinpad.Connections(), asked);
  pinpad.Stop();
}

// An SM2 pair: CKM_ECDSA signs the caller's SM3(Z || M) on the key; OpenSSL verifies over M with
// the default ID and the point read by handle.
TEST_F(Sign, Sm2PairSignsTheGivenDigest) {
  SKIP_WITHOUT(KavroT_Login);
  CK_SLOT_ID slot = 0;
  const CK_SESSION_HANDLE s = LoggedIn("k", &slot);
  CK_OBJECT_HANDLE pub = 0, pri = 0;
  ASSERT_EQ(Pair(s, &pub, &pri, 0, true), CKR_OK);
  const Bytes point = PointXY(Attribute(s, pub, CKA_EC_POINT));
  ASSERT_EQ(point.size(), 64u) << "X || Y";
  const Pkey key = PublicKey(point, true);
  ASSERT_TRUE(key);

  const Bytes message = TestPki::Str("SM2 transfer 88.00");
  Bytes e = Sm2Digest(point, message);

  Bytes rs;
  ASSERT_EQ(SignOnce(s, pri, CKM_ECDSA, e, &rs), CKR_OK);
  ASSERT_EQ(rs.size(), 64u);
  EXPECT_TRUE(TestPki::VerifySm2(key.get(), message, TestPki::Sm2RsToDer(rs)));
  CK_MECHANISM ecdsa = {CKM_ECDSA, nullptr, 0};
  ASSERT_EQ(C_SignInit(s, &ecdsa, pri), CKR_OK);
  Bytes shortDigest(20);
  EXPECT_EQ(Finish(s, shortDigest, &rs), CKR_DATA_LEN_RANGE);
  CK_MECHANISM sha = {CKM_SHA256_RSA_PKCS, nullptr, 0};
  EXPECT_EQ(C_SignInit(s, &sha, pri), CKR_KEY_TYPE_INCONSISTENT);
  // SM2 signatures are checked outside: verification with CKM_ECDSA is not offered.
  ASSERT_EQ(C_VerifyInit(s, &ecdsa, pub), CKR_OK);
  Bytes anySignature(64, 1);
  EXPECT_EQ(C_Verify(s, e.data(), e.size(), anySignature.data(), anySignature.size()),
            CKR_MECHANISM_INVALID);
}

// A key swapped in the slot: keys a and b hold the same layout (an RSA pair of container c1,
// an SM2 pair of c2 and a data object, in the same key-pair slots and entries), made through the
// library's own list. Once b is in the slot, a's logged-in session answers CKR_DEVICE_REMOVED,
// then CKR_SESSION_HANDLE_INVALID, also in the middle of a signature begun on a; a new session
// starts with no login, and after the slot is searched again a's handles reach nothing of b:
// neither a signature nor a change nor a destruction. b's own pair signs (OpenSSL verifies).
TEST_F(Sign, AnotherKeyInTheSlotIsNeverReachedThroughTheEarlierKeys) {
  SKIP_WITHOUT(KavroT_Login);
  struct Layout {
    CK_OBJECT_HANDLE rsaPub = 0, rsaPri = 0, sm2Pub = 0, sm2Pri = 0, data = 0;
  };
  const auto make = [&](CK_SESSION_HANDLE s, Layout* l) {
    ASSERT_EQ(Pair(s, &l->rsaPub, &l->rsaPri, 1024, false, "c1"), CKR_OK);
    ASSERT_EQ(Pair(s, &l->sm2Pub, &l->sm2Pri, 0, true, "c2"), CKR_OK);
    CK_OBJECT_CLASS data = CKO_DATA;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &data, sizeof data},
                        {CKA_TOKEN, &kTrue, 1},
                        {CKA_LABEL, const_cast<char*>("mine"), 4},
                        {CKA_VALUE, const_cast<char*>("payload"), 7}};
    ASSERT_EQ(C_CreateObject(s, t, 4, &l->data), CKR_OK);
  };
  const rnbtest::Settings settings = {
      {"confirm", "none"}, {"user_pin.max", "6"}, {"user_pin.left", "6"}};
  constexpr CK_FLAGS kShared = kRw | CKF_KAVRO_SHARED_SESSION;
  CK_SLOT_ID slot = 0;
  Bytes bModulus;
  {
    Layout b;
    const CK_SESSION_HANDLE s = LoggedIn("b", &slot);
    ASSERT_NO_FATAL_FAILURE(make(s, &b));
    bModulus = Attribute(s, b.rsaPub, CKA_MODULUS);
    ASSERT_EQ(C_CloseSession(s), CKR_OK);
    Unplug("b", static_cast<std::uint32_t>(slot));
  }
  ASSERT_EQ(Plug("a", settings), slot);
  const CK_SESSION_HANDLE sa = Open(slot, kShared);
  ASSERT_EQ(Login(sa), CKR_OK);
  Layout a;
  ASSERT_NO_FATAL_FAILURE(make(sa, &a));
  const Bytes message = TestPki::Str("transfer 250.00 to 6222 0210 0000 0002");
  Bytes signature;
  ASSERT_EQ(SignOnce(sa, a.rsaPri, CKM_SHA256_RSA_PKCS, message, &signature), CKR_OK);
  EXPECT_TRUE(VerifyRsa(PublicKey(Attribute(sa, a.rsaPub, CKA_MODULUS), false).get(), EVP_sha256(),
                        message, signature));
  // An SM2 signature begun on a, finished once b is in the slot.
  const Bytes digest(32, 0x5A);
  CK_MECHANISM ecdsa = {CKM_ECDSA, nullptr, 0};
  ASSERT_EQ(C_SignInit(sa, &ecdsa, a.sm2Pri), CKR_OK);

  Unplug("a", static_cast<std::uint32_t>(slot));
  ASSERT_EQ(Plug("b", settings), slot);
  host.ClearLog("b");
  const Bytes directory = rnbtest::KeyFile(Dir("b"), 0xA312);
  EXPECT_EQ(Finish(sa, digest, &signature), CKR_DEVICE_REMOVED);
  EXPECT_EQ(SignOnce(sa, a.rsaPri, CKM_SHA256_RSA_PKCS, message, &signature),
            CKR_SESSION_HANDLE_INVALID);
  CK_SESSION_INFO info{};
  EXPECT_EQ(C_GetSessionInfo(sa, &info), CKR_SESSION_HANDLE_INVALID) << "no longer logged in";

  // A new session of b: no login, b's objects listed, none under a's handles.
  const CK_SESSION_HANDLE sb = Open(slot, kShared);
  ASSERT_NE(sb, sa);
  ASSERT_EQ(C_GetSessionInfo(sb, &info), CKR_OK);
  EXPECT_EQ(info.state, CKS_RW_PUBLIC_SESSION);
  std::vector<CK_OBJECT_HANDLE> listed(64);
  CK_ULONG n = 0;
  ASSERT_EQ(C_FindObjectsInit(sb, nullptr, 0), CKR_OK);
  ASSERT_EQ(C_FindObjects(sb, listed.data(), listed.size(), &n), CKR_OK);
  ASSERT_EQ(C_FindObjectsFinal(sb), CKR_OK);
  listed.resize(n);
  EXPECT_FALSE(listed.empty());
  for (CK_OBJECT_HANDLE old : {a.rsaPub, a.rsaPri, a.sm2Pub, a.sm2Pri, a.data})
    EXPECT_EQ(std::count(listed.begin(), listed.end(), old), 0) << std::hex << old;
  ASSERT_EQ(Login(sb), CKR_OK);
  EXPECT_EQ(SignOnce(sb, a.rsaPri, CKM_SHA256_RSA_PKCS, message, &signature),
            CKR_KEY_HANDLE_INVALID);
  EXPECT_EQ(SignOnce(sb, a.sm2Pri, CKM_ECDSA, digest, &signature), CKR_KEY_HANDLE_INVALID);
  CK_ATTRIBUTE change[] = {{CKA_VALUE, const_cast<char*>("changed"), 7}};
  EXPECT_EQ(C_SetAttributeValue(sb, a.data, change, 1), CKR_OBJECT_HANDLE_INVALID);
  for (CK_OBJECT_HANDLE old : {a.data, a.rsaPri, a.sm2Pri})
    EXPECT_EQ(C_DestroyObject(sb, old), CKR_OBJECT_HANDLE_INVALID) << std::hex << old;
  EXPECT_EQ(Sent("b", "E02241B6"), 0u) << "b signed nothing";
  EXPECT_EQ(rnbtest::KeyFile(Dir("b"), 0xA312), directory) << "b's store unchanged";

  // b's own pair, found again, signs.
  CK_OBJECT_CLASS pubClass = CKO_PUBLIC_KEY, priClass = CKO_PRIVATE_KEY;
  const auto find = [&](CK_OBJECT_CLASS* cls) {
    CK_ATTRIBUTE t[] = {{CKA_CLASS, cls, sizeof *cls},
                        {CKA_KAVRO_CONTAINER, const_cast<char*>("c1"), 2}};
    CK_OBJECT_HANDLE h[4];
    CK_ULONG found = 0;
    EXPECT_EQ(C_FindObjectsInit(sb, t, 2), CKR_OK);
    EXPECT_EQ(C_FindObjects(sb, h, 4, &found), CKR_OK);
    EXPECT_EQ(C_FindObjectsFinal(sb), CKR_OK);
    EXPECT_EQ(found, 1u);
    return found == 1 ? h[0] : CK_OBJECT_HANDLE{0};
  };
  const CK_OBJECT_HANDLE bPub = find(&pubClass), bPri = find(&priClass);
  ASSERT_EQ(SignOnce(sb, bPri, CKM_SHA256_RSA_PKCS, message, &signature), CKR_OK);
  EXPECT_EQ(Attribute(sb, bPub, CKA_MODULUS), bModulus) << "the pair b made";
  EXPECT_TRUE(VerifyRsa(PublicKey(bModulus, false).get(), EVP_sha256(), message, signature));
}

// An SM2 pair made by PyKCS11 in one process, pkcs11-tool signing SM3(Z || M) with it in
// another; OpenSSL verifies over M with the default ID and the point PyKCS11 read.
TEST_F(Sign, Sm2PairThroughPyKcs11AndPkcs11Tool) {
  SKIP_WITHOUT(KavroT_Login);
  const CK_SLOT_ID slot = Plug("k", {{"confirm", "none"}});
  const std::string pin = rnbtest::provisioning::kDefaultUserPin;
  const std::string script =
      "import PyKCS11, sys\n"
      "P = PyKCS11\n"
      "lib = P.PyKCS11Lib(); lib.load(sys.argv[1])\n"
      "s = lib.openSession(int(sys.argv[2]), P.CKF_SERIAL_SESSION | P.CKF_RW_SESSION)\n"
      "s.login(sys.argv[3])\n"
      "common = [(P.CKA_KEY_TYPE, P.CKK_EC), (P.CKA_TOKEN, True), (P.CKA_ID, (0x02,)),\n"
      "          (P.CKA_LABEL, 'sm2')]\n"
      "pub, pri = s.generateKeyPair(\n"
      "    [(P.CKA_CLASS, P.CKO_PUBLIC_KEY), (P.CKA_VERIFY, True)] + common,\n"
      "    [(P.CKA_CLASS, P.CKO_PRIVATE_KEY), (P.CKA_PRIVATE, True), (P.CKA_SIGN, True)] + common,\n"
      "    mecha=P.Mechanism(P.CKM_EC_KEY_PAIR_GEN, None))\n"
      "print('point', bytes(s.getAttributeValue(pub, [P.CKA_EC_POINT])[0]).hex())\n"
      "s.logout()\n";
  const auto [made, rcM] = Peer("/usr/bin/python3 -c \"" + script + "\" " + kModule + " " +
                                std::to_string(slot) + " " + pin);
  ASSERT_EQ(rcM, 0) << made;
  const std::size_t at = made.find("point ");
  ASSERT_NE(at, std::string::npos) << made;
  const Bytes point = PointXY(TestPki::FromHex(made.substr(at + 6, 134)));
  ASSERT_EQ(point.size(), 64u) << made;
  const Pkey key = PublicKey(point, true);
  ASSERT_TRUE(key) << made;

  const Bytes message = TestPki::Str("SM2 standing order 1200.00 monthly");
  OpensslCli::TempDir dir;
  const std::string digest = dir.Write("e", Sm2Digest(point, message));
  const std::string sig = dir.Path() + "/rs";
  const auto [signed_, rcS] =
      Peer("pkcs11-tool --module " + kModule + " --slot " + std::to_string(slot) +
           " --login --pin " + pin + " -s -m ECDSA --id 02 -i " + digest + " -o " + sig);
  ASSERT_EQ(rcS, 0) << signed_;
  const Bytes rs = dir.Read("rs");
  ASSERT_EQ(rs.size(), 64u) << signed_;
  EXPECT_TRUE(TestPki::VerifySm2(key.get(), message, TestPki::Sm2RsToDer(rs)));
}

// pkcs11-tool makes a pair, signs in another process and verifies through the library; openssl
// checks the signatures with the key's certificate, made for the modulus the library hands out;
// p11tool tests signing with the pair and its certificate.
TEST_F(Sign, Pkcs11ToolAndP11toolSignWithAGeneratedPair) {
  SKIP_WITHOUT(KavroT_Login);
  const CK_SLOT_ID slot = Plug("k", {{"confirm", "none"}});
  const std::string pin = rnbtest::provisioning::kDefaultUserPin;
  const std::string tool = Pkcs11Tool(slot);
  const Pkey key = PairByPkcs11Tool(slot);
  ASSERT_TRUE(key);

  OpensslCli::TempDir dir;
  const Bytes message = TestPki::Str("a statement signed by pkcs11-tool\n");
  const std::string data = dir.Write("data", message);
  const std::string info = dir.Write("info", Sha256DigestInfo(message));
  // The key's certificate from a CA; openssl takes the public key from it.
  TestPki::CertSpec spec;
  spec.cn = "sig";
  spec.issuerKey = TestPki::RsaKey(1024);
  const TestPki::X509Ptr cert = TestPki::MakeCert(key.get(), spec);
  const std::string certDer = dir.Write("cert.der", TestPki::ToDer(cert.get()));
  const OpensslCli::Result pub = OpensslCli::Run("x509 -inform DER -in " + certDer +
                                                 " -pubkey -noout -out " + dir.Path() +
                                                 "/pub.pem");
  ASSERT_EQ(pub.status, 0) << pub.output;
  struct Row {
    const char* mechanism;
    const std::string& input;
    const char* digest;
  } rows[] = {{"SHA256-RSA-PKCS", data, "-sha256"},
              {"SHA1-RSA-PKCS", data, "-sha1"},
              {"RSA-PKCS", info, "-sha256"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mechanism);
    const std::string sig = dir.Path() + "/sig-" + row.mechanism;
    const auto [signed_, rcS] = Peer(tool + "-s -m " + row.mechanism + " --id 01 -i " +
                                     row.input + " -o " + sig);
    ASSERT_EQ(rcS, 0) << signed_;
    const OpensslCli::Result checked = OpensslCli::Run(std::string("dgst ") + row.digest +
                                                       " -verify " + dir.Path() +
                                                       "/pub.pem -signature " + sig + " " + data);
    EXPECT_EQ(checked.status, 0) << checked.output;
  }
  const std::string sig = dir.Path() + "/sig-SHA256-RSA-PKCS";
  const auto [good, rcV] = Peer(tool + "--verify -m SHA256-RSA-PKCS --id 01 -i " + data +
                                " --signature-file " + sig);
  EXPECT_EQ(rcV, 0) << good;
  EXPECT_NE(good.find("Signature is valid"), std::string::npos) << good;
  const std::string wrong = dir.Write("wrong", TestPki::Str("another statement\n"));
  const auto [bad, rcW] = Peer(tool + "--verify -m SHA256-RSA-PKCS --id 01 -i " + wrong +
                               " --signature-file " + sig);
  EXPECT_NE(bad.find("Invalid signature"), std::string::npos) << rcW << bad;
  EXPECT_EQ(bad.find("Signature is valid"), std::string::npos) << bad;

  // The certificate beside the pair; p11tool signs with the private key and checks the
  // signature with the public key it finds under the same label.
  const auto [wrote, rcC] = Peer(tool + "--write-object " + certDer +
                                 " --type cert --id 01 --label sig");
  ASSERT_EQ(rcC, 0) << wrote;
  const auto [tested, rcT] =
      Peer("GNUTLS_PIN=" + pin + " p11tool --provider " + kModule +
           " --login --test-sign 'pkcs11:object=sig;type=private'");
  EXPECT_EQ(rcT, 0) << tested;
  EXPECT_NE(tested.find("Signing using RSA-SHA256... ok"), std::string::npos) << tested;
  EXPECT_NE(tested.find("Verifying against public key in the token... ok"), std::string::npos)
      << tested;
}

// Three processes sign with one key for a few seconds, each logging in, finding its private key
// and signing, again and again, as pkcs11-tool does: every process keeps its login, its private
// key and its signatures whatever the others do meanwhile; OpenSSL checks every signature.
TEST_F(Sign, ThreeProcessesSignAtOnce) {
  SKIP_WITHOUT(KavroT_Login);
  const CK_SLOT_ID slot = Plug("k", {{"confirm", "none"}});
  const Pkey key = PairByPkcs11Tool(slot);
  ASSERT_TRUE(key);
  OpensslCli::TempDir dir;
  const Bytes message = TestPki::Str("standing order 12.00 to account 6222 0000 3333\n");
  const std::string data = dir.Write("data", message);
  // Each process signs at least twice and goes on for 6 seconds.
  std::string loops;
  for (int p = 1; p <= 3; ++p) {
    const std::string n = std::to_string(p);
    loops += "( end=$(( $(date +%s) + 6 )); i=0; "
             "while [ $i -lt 2 ] || [ $(date +%s) -lt $end ]; do i=$((i + 1)); "
             "out=$(" + Pkcs11Tool(slot) + "-s -m SHA256-RSA-PKCS --id 01 -i " + data + " -o " +
             dir.Path() + "/sig-" + n + "-$i 2>&1) || echo \"FAILED " + n + "/$i: $out\"; "
             "done ) & ";
  }
  const auto [out, rc] = Peer(loops + "wait");
  EXPECT_EQ(out.find("FAILED"), std::string::npos) << out;

  std::size_t signatures[4] = {};
  DIR* d = ::opendir(dir.Path().c_str());
  ASSERT_NE(d, nullptr);
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.compare(0, 4, "sig-") != 0) continue;
    ++signatures[name[4] - '0'];
    EXPECT_TRUE(VerifyRsa(key.get(), EVP_sha256(), message, dir.Read(name))) << name;
  }
  ::closedir(d);
  for (int p = 1; p <= 3; ++p) EXPECT_GE(signatures[p], 2u) << "process " << p << "\n" << out;
}

// The modulus of an RSA public key, big-endian.
Bytes Modulus(EVP_PKEY* key) {
  BIGNUM* n = nullptr;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) != 1) return {};
  Bytes out(static_cast<std::size_t>(BN_num_bytes(n)));
  BN_bn2bin(n, out.data());
  BN_free(n);
  return out;
}

// The fixtures' tools, for bodies that run in processes of their own.
struct SignTools : Sign {
  using Sign::Login;
  using Sign::Pair;
  using Sign::SignOnce;
  using rnbtest::P11DaemonTest::Open;
};

// Finds the private key with CKA_ID 01 in a logged-in session and signs the message with it:
// CKR_OK once OpenSSL verified the signature with key, else the first failure.
CK_RV FindAndSign(CK_SESSION_HANDLE s, EVP_PKEY* key, const Bytes& message) {
  CK_OBJECT_CLASS priClass = CKO_PRIVATE_KEY;
  CK_BYTE id = 1;
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &priClass, sizeof priClass}, {CKA_ID, &id, 1}};
  CK_OBJECT_HANDLE h = 0;
  CK_ULONG found = 0;
  CK_RV rv = C_FindObjectsInit(s, t, 2);
  if (rv == CKR_OK) rv = C_FindObjects(s, &h, 1, &found);
  C_FindObjectsFinal(s);
  if (rv == CKR_OK && found != 1) return CKR_KEY_HANDLE_INVALID;
  Bytes signature;
  if (rv == CKR_OK) rv = SignTools::SignOnce(s, h, CKM_SHA256_RSA_PKCS, message, &signature);
  if (rv == CKR_OK && !VerifyRsa(key, EVP_sha256(), message, signature))
    rv = CKR_SIGNATURE_INVALID;
  return rv;
}

// A PKCS#11 application with the library of its own: logs in on slot args[0], finds and signs
// args[1] (its signature verified with the modulus args[2], hex) and logs out.
RNB_BODY(ApplicationSigns) {
  const Pkey key = PublicKey(call.Hex(2), false);
  CK_RV rv = C_Initialize(nullptr);
  if (rv != CKR_OK) return static_cast<std::uint32_t>(rv);
  const CK_SESSION_HANDLE s = SignTools::Open(static_cast<CK_SLOT_ID>(call.Int(0)));
  rv = SignTools::Login(s);
  if (rv == CKR_OK) rv = FindAndSign(s, key.get(), TestPki::Str(call.Text(1)));
  if (rv == CKR_OK) rv = C_Logout(s);
  C_Finalize(nullptr);
  return static_cast<std::uint32_t>(rv);
}
// A token-API client: logs in on slot args[0], signs the SHA-256 digest of args[1] with key
// pair args[2] and logs out.
RNB_BODY(TokenClientSigns) {
  const std::uint32_t slot = static_cast<std::uint32_t>(call.Int(0));
  const Bytes message = TestPki::Str(call.Text(1));
  std::string pin = rnbtest::provisioning::kDefaultUserPin;
  std::uint32_t r = KavroT_Login(slot, KAVROT_USER_USER, reinterpret_cast<unsigned char*>(&pin[0]), 8);
  unsigned char digest[32];
  unsigned int n = 0;
  EVP_Digest(message.data(), message.size(), digest, &n, EVP_sha256(), nullptr);
  unsigned char signature[256];
  std::uint32_t length = sizeof(signature);
  if (r == 0)
    r = KavroT_RsaSign(slot, static_cast<std::uint32_t>(call.Int(2)), KAVROT_HASH_SHA256, digest,
                       n, signature, &length);
  if (r == 0) r = KavroT_Logout(slot, 0);
  return r;
}

// Another process logs in and signs between this process's C_Login and its search and signature
// (a PKCS#11 application, a token-API client): this process still finds its private key and
// signs without a second PIN entry.
TEST_F(Sign, AnotherProcessBetweenLoginAndSignature) {
  SKIP_WITHOUT(KavroT_Login);
  const CK_SLOT_ID slot = Plug("k", {{"confirm", "none"}});
  CK_BYTE keyPair = 0;
  const Pkey key = PairByPkcs11Tool(slot, &keyPair);
  ASSERT_TRUE(key);
  const std::string text = "pay 45.00 to account 6222 0000 4444\n";
  const Bytes message = TestPki::Str(text);
  // Started before this process logs in (and programs of their own): they hold nothing of its
  // login.
  rnbtest::BodyProcess application(
      "ApplicationSigns", {std::to_string(slot), text, rnbtest::HexArg(Modulus(key.get()))});
  rnbtest::BodyProcess tokenClient("TokenClientSigns",
                                   {std::to_string(slot), text, std::to_string(keyPair)});
  const struct {
    const char* what;
    rnbtest::BodyProcess& other;
  } rows[] = {{"a PKCS#11 application", application}, {"a token-API client", tokenClient}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const CK_SESSION_HANDLE s = Open(slot);
    ASSERT_EQ(Login(s), CKR_OK);
    EXPECT_EQ(row.other.Step(), 0u);
    EXPECT_EQ(FindAndSign(s, key.get(), message), CKR_OK);
    // The next row begins without the private objects this login loaded.
    ASSERT_EQ(C_Logout(s), CKR_OK);
    ASSERT_EQ(C_CloseSession(s), CKR_OK);
  }
}

// Another application on slot args[0]: in the shared writable session (the one that destroys),
// logged in, destroys the private key with CKA_ID 01 and, with args[1] "again", makes another
// RSA pair in its place, its private key with CKA_ID 01.
RNB_BODY(ReplacesThePrivateKey) {
  CK_RV rv = C_Initialize(nullptr);
  if (rv != CKR_OK) return static_cast<std::uint32_t>(rv);
  CK_SESSION_HANDLE s = 0;
  rv = C_OpenSession(static_cast<CK_SLOT_ID>(call.Int(0)), kRw | CKF_KAVRO_SHARED_SESSION, nullptr,
                     nullptr, &s);
  if (rv == CKR_OK) rv = SignTools::Login(s);
  CK_OBJECT_CLASS priClass = CKO_PRIVATE_KEY;
  CK_BYTE id = 1;
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &priClass, sizeof priClass}, {CKA_ID, &id, 1}};
  CK_OBJECT_HANDLE h = 0;
  CK_ULONG found = 0;
  if (rv == CKR_OK) rv = C_FindObjectsInit(s, t, 2);
  if (rv == CKR_OK) rv = C_FindObjects(s, &h, 1, &found);
  C_FindObjectsFinal(s);
  if (rv == CKR_OK && found != 1) rv = CKR_KEY_HANDLE_INVALID;
  if (rv == CKR_OK) rv = C_DestroyObject(s, h);
  CK_OBJECT_HANDLE pub = 0, pri = 0;
  if (rv == CKR_OK && call.Text(1) == "again") rv = SignTools::Pair(s, &pub, &pri);
  CK_ATTRIBUTE named[] = {{CKA_ID, &id, 1}};
  if (rv == CKR_OK && call.Text(1) == "again") rv = C_SetAttributeValue(s, pri, named, 1);
  C_Finalize(nullptr);
  return static_cast<std::uint32_t>(rv);
}

// A private key's handle kept by a logged-in application while other processes work on the key.
// It signs whatever another application changed of the key's object (p11tool writing its label
// again as it is, then renaming it), and a new search finds it under the same handle. It signs
// only with the key it was started with: when another application destroys the key between
// C_SignInit and C_Sign (and makes another pair in its key-pair slot, or not), C_Sign answers
// CKR_KEY_HANDLE_INVALID and hands out no signature, and so does the object API's signature
// through the kept handle, called directly before anything of the library: it never signs with
// the pair that took the key-pair slot. OpenSSL checks every signature.
TEST_F(Sign, AKeptKeyHandleSignsWhateverWasChangedOnlyWithItsOwnKey) {
  const CK_SLOT_ID slot = Plug("k", {{"confirm", "none"}});
  const Pkey key = PairByPkcs11Tool(slot);
  ASSERT_TRUE(key);
  const Bytes message = TestPki::Str("pay 12.00 to account 6222 0000 1111\n");
  const CK_SESSION_HANDLE s = Open(slot);
  ASSERT_EQ(Login(s), CKR_OK);
  const auto privateKeys = [&] {
    CK_OBJECT_CLASS priClass = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &priClass, sizeof priClass}};
    std::vector<CK_OBJECT_HANDLE> h(8);
    CK_ULONG n = 0;
    EXPECT_EQ(C_FindObjectsInit(s, t, 1), CKR_OK);
    EXPECT_EQ(C_FindObjects(s, h.data(), h.size(), &n), CKR_OK);
    EXPECT_EQ(C_FindObjectsFinal(s), CKR_OK);
    h.resize(n);
    return h;
  };
  const std::vector<CK_OBJECT_HANDLE> kept = privateKeys();
  ASSERT_EQ(kept.size(), 1u);
  const std::string setLabel = "GNUTLS_PIN=" + std::string(rnbtest::provisioning::kDefaultUserPin) +
                               " p11tool --provider " + kModule + " --login --set-label ";
  const struct {
    const char* what;
    std::string before;   // the other application, before C_SignInit
    const char* between;  // ReplacesThePrivateKey's argument, between C_SignInit and C_Sign
    const char* label;    // the key's label the handle then reads
    bool direct = false;  // the object API signs through the handle first
  } rows[] = {
      {"its label written again as it is", setLabel + "sig 'pkcs11:object=sig;type=private'",
       nullptr, "sig"},
      {"renamed", setLabel + "renamed 'pkcs11:object=sig;type=private'", nullptr, "renamed"},
      {"destroyed and another pair made in its place", "", "again", nullptr},
      // (the handles of those other pairs, found by a new search)
      {"destroyed and another pair made in its place, the object API signing", "", "again",
       nullptr, true},
      {"destroyed", "", "only", nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    if (!row.before.empty()) {
      const auto [out, rc] = Peer(row.before);
      ASSERT_EQ(rc, 0) << out;
    }
    CK_MECHANISM m = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    const std::vector<CK_OBJECT_HANDLE> now = privateKeys();
    ASSERT_EQ(now.size(), 1u);
    ASSERT_EQ(C_SignInit(s, &m, now[0]), CKR_OK);
    if (row.between != nullptr) {
      ASSERT_EQ(rnbtest::InChild("ReplacesThePrivateKey", {std::to_string(slot), row.between}),
                0u);
    }
    Bytes signature;
    if (row.direct) {
      CK_MECHANISM direct = {CKM_SHA256_RSA_PKCS, nullptr, 0};
      std::vector<unsigned char> out(512);
      std::uint64_t length = out.size();
      EXPECT_EQ(P11_TOKEN_Sign(now[0], &direct, const_cast<unsigned char*>(message.data()),
                               message.size(), out.data(), &length),
                P11T_E_HANDLE_INVALID);
    }
    if (row.label == nullptr) {
      EXPECT_EQ(Finish(s, message, &signature), CKR_KEY_HANDLE_INVALID);
      EXPECT_TRUE(signature.empty());
      continue;
    }
    ASSERT_EQ(Finish(s, message, &signature), CKR_OK);
    EXPECT_TRUE(VerifyRsa(key.get(), EVP_sha256(), message, signature));
    const Bytes label = Attribute(s, kept[0], CKA_LABEL);
    EXPECT_EQ(std::string(label.begin(), label.end()), row.label);
    EXPECT_EQ(privateKeys(), kept) << "found under the same handle";
  }
  EXPECT_EQ(C_Logout(s), CKR_OK);
}

// What a signature through a kept private-key handle sends the key, as pkcs11/README.md and
// README.md's table give it (C_SignInit and C_Sign, SHA256-RSA-PKCS, a logged-in session, the
// daemon's card-file cache kept): on a key without a button and on one with a button (whose
// verification of the PIN the PIN pad daemon polls), for a pair another process made (pkcs11-tool)
// and one this process made. Counted over a few signatures after the first.
TEST_F(Sign, AKeptHandlesSignatureSendsWhatTheReadmeSays) {
  pinpadsim::ScriptedPinpadDaemon pinpad({}, pinpadsim::Step::Serve(20));
  ASSERT_TRUE(pinpad.Start());
  const Bytes message = TestPki::Str("pay 12.00 to account 6222 0000 1111\n");
  // A key of model "8436" (the bank's) signs without the export of the pair's public key that a
  // key of the other model is asked for; the button adds its poll and a read of the PIN state.
  const struct Row {
    const char* what;
    const char* key;
    rnbtest::Settings settings;
    bool ownPair;     // made by this process (C_GenerateKeyPair), else by pkcs11-tool
    double commands;  // per signature
  } rows[] = {
      {"an 8436 key without a button", "n", {{"confirm", "none"}, {"model", "8436"}}, false, 19},
      {"an 8436 key with a button", "o", {{"model", "8436"}}, false, 21},
      {"a key without a button, a pair of another process", "k", {{"confirm", "none"}}, false,
       20},
      {"a key without a button, a pair of this process (the benchmark's road)", "l",
       {{"confirm", "none"}}, true, 20},
      {"a key with a button, a pair of another process", "m", {}, false, 22},
  };
  constexpr int kSignatures = 3;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const CK_SLOT_ID slot = Plug(row.key, row.settings);
    const CK_SESSION_HANDLE s = Open(slot);
    ASSERT_EQ(Login(s), CKR_OK);
    if (row.ownPair) {
      CK_OBJECT_HANDLE pub = 0, pri = 0;
      const CK_SESSION_HANDLE rw = Open(slot, kRw);
      ASSERT_EQ(Pair(rw, &pub, &pri), CKR_OK);
      ASSERT_EQ(C_CloseSession(rw), CKR_OK);
    } else {
      ASSERT_TRUE(PairByPkcs11Tool(slot, nullptr, row.key));
    }
    const CK_OBJECT_HANDLE h = ThePrivateKey(s);
    ASSERT_NE(h, 0u);
    Bytes signature;
    ASSERT_EQ(SignOnce(s, h, CKM_SHA256_RSA_PKCS, message, &signature), CKR_OK);
    host.ClearLog(row.key);
    for (int i = 0; i < kSignatures; ++i)
      ASSERT_EQ(SignOnce(s, h, CKM_SHA256_RSA_PKCS, message, &signature), CKR_OK);
    const std::map<std::string, double> kinds = rnbtest::CountKeyCommands(host.Log(row.key));
    double commands = 0;
    std::string seen;
    for (const auto& [kind, count] : kinds) {
      commands += count;
      seen += kind + " " + std::to_string(count / kSignatures) + ", ";
    }
    EXPECT_EQ(commands / kSignatures, row.commands) << seen;
    EXPECT_EQ(C_Logout(s), CKR_OK);
  }
}

// Threads of one application: C_Sign while another thread logs out and in again answers CKR_OK
// with a signature OpenSSL accepts, or tells the logout: CKR_USER_NOT_LOGGED_IN, or
// CKR_OPERATION_NOT_INITIALIZED once the logout ended the operation before C_Sign took it; never
// that its key's handle is unknown, nor a failure of the key's, nor a PIN entry's (no PIN is
// asked for a signature a logout ended). The signing thread keeps the private key's handle and
// finds it again only once its start is refused. Rows: a key without a button answering at once
// and 2 ms later (as a real key does), and a key with a button (the PIN's verdicts at its poll,
// through the PIN pad daemon). RNB_TEST_SOAK=N signs N times as often.
TEST_F(Sign, ASignatureBesideAnotherThreadsLogoutTellsTheLogout) {
  const Bytes message = TestPki::Str("pay 3.00 to account 6222 0000 2222\n");
  pinpadsim::ScriptedPinpadDaemon pinpad({}, pinpadsim::Step::Serve(20));
  ASSERT_TRUE(pinpad.Start());
  const struct Row {
    const char* what;
    const char* key;
    rnbtest::Settings settings;
    int delayMs;  // the key answers each command this much later
    int pauseMs;  // at least what a signature takes on it (more on a slow or busy machine)
  } rows[] = {
      {"a key without a button, answering at once", "k", {{"confirm", "none"}}, 0, 4},
      {"a key without a button, answering 2 ms later", "l", {{"confirm", "none"}}, 2, 40},
      {"a key with a button", "m", {}, 0, 40},
  };
  const int kRounds = rnbtest::SoakRounds(40);
  CK_SLOT_ID lastSlot = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const CK_SLOT_ID slot = lastSlot = Plug(row.key, row.settings);
    const Pkey key = PairByPkcs11Tool(slot, nullptr, row.key);
    ASSERT_TRUE(key);
    const CK_SESSION_HANDLE s = Open(slot);
    const CK_SESSION_HANDLE other = Open(slot);
    if (row.delayMs != 0)
      host.ArmFault(row.key, "delay ms=" + std::to_string(row.delayMs) + " count=* extensions=0");
    // What one signature takes here, alone.
    CK_OBJECT_HANDLE h = 0;
    int pauseMs = row.pauseMs;
    {
      ASSERT_EQ(Login(s), CKR_OK);
      CK_OBJECT_CLASS priClass = CKO_PRIVATE_KEY;
      CK_ATTRIBUTE t[] = {{CKA_CLASS, &priClass, sizeof priClass}};
      CK_ULONG found = 0;
      ASSERT_EQ(C_FindObjectsInit(s, t, 1), CKR_OK);
      ASSERT_EQ(C_FindObjects(s, &h, 1, &found), CKR_OK);
      ASSERT_EQ(C_FindObjectsFinal(s), CKR_OK);
      ASSERT_EQ(found, 1u);
      const auto start = std::chrono::steady_clock::now();
      CK_MECHANISM m = {CKM_SHA256_RSA_PKCS, nullptr, 0};
      ASSERT_EQ(C_SignInit(s, &m, h), CKR_OK);
      Bytes signature;
      ASSERT_EQ(Finish(s, message, &signature), CKR_OK);
      pauseMs = std::max(pauseMs, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - start)
                                      .count()));
    }
    // The other thread logs out and in again, and stays logged in for one to four signatures'
    // time, logged out for up to one: its logouts fall at every point of a signature.
    std::atomic<bool> done{false};
    std::atomic<int> logouts{0};
    std::thread looper([&] {
      for (int turn = 0; !done; ++turn) {
        if (C_Logout(other) == CKR_OK) ++logouts;
        std::this_thread::sleep_for(std::chrono::milliseconds(turn % 5 * pauseMs / 4));
        Login(other);
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs * (1 + turn % 7 / 2)));
      }
    });
    int signatures = 0, told = 0;
    // C_Sign's answers other than the ones above, and the signatures OpenSSL refused.
    std::vector<CK_RV> wrong;
    for (int round = 0, starts = 0; round < kRounds && starts < 8 * kRounds; ++starts) {
      if (h == 0) {
        const CK_RV in = Login(s);
        if (in != CKR_OK && in != CKR_USER_ALREADY_LOGGED_IN) continue;
        CK_OBJECT_CLASS priClass = CKO_PRIVATE_KEY;
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &priClass, sizeof priClass}};
        CK_ULONG found = 0;
        if (C_FindObjectsInit(s, t, 1) == CKR_OK) C_FindObjects(s, &h, 1, &found);
        C_FindObjectsFinal(s);
        if (found != 1) h = 0;
        continue;
      }
      CK_MECHANISM m = {CKM_SHA256_RSA_PKCS, nullptr, 0};
      if (C_SignInit(s, &m, h) != CKR_OK) {
        h = 0;
        continue;
      }
      ++round;
      Bytes signature;
      const CK_RV rv = Finish(s, message, &signature);
      if (rv == CKR_OK) {
        ++signatures;
        if (!VerifyRsa(key.get(), EVP_sha256(), message, signature)) wrong.push_back(CKR_OK);
      } else if (rv == CKR_USER_NOT_LOGGED_IN || rv == CKR_OPERATION_NOT_INITIALIZED) {
        ++told;
      } else {
        wrong.push_back(rv);
      }
    }
    done = true;
    looper.join();
    EXPECT_EQ(wrong, std::vector<CK_RV>{})
        << signatures << " signatures and " << told << " logouts told beside " << logouts
        << " logouts (CKR_OK: a signature OpenSSL refused)";
    EXPECT_GT(logouts, 0);
    EXPECT_GT(signatures, 0);
  }
  // On the key with a button: a logout while the signature's check of the cached PIN waits for
  // the button, which then finds the PIN wrong. The operation the logout ended asks no PIN entry
  // and signs nothing.
  {
    SCOPED_TRACE("a logout while the signature's PIN check waits for the button");
    const CK_SESSION_HANDLE s = Open(lastSlot);
    const CK_SESSION_HANDLE other = Open(lastSlot);
    const CK_RV in = Login(s);
    ASSERT_TRUE(in == CKR_OK || in == CKR_USER_ALREADY_LOGGED_IN) << in;
    CK_OBJECT_CLASS priClass = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &priClass, sizeof priClass}};
    CK_OBJECT_HANDLE h = 0;
    CK_ULONG found = 0;
    ASSERT_EQ(C_FindObjectsInit(s, t, 1), CKR_OK);
    ASSERT_EQ(C_FindObjects(s, &h, 1, &found), CKR_OK);
    ASSERT_EQ(C_FindObjectsFinal(s), CKR_OK);
    ASSERT_EQ(found, 1u);
    CK_MECHANISM m = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(C_SignInit(s, &m, h), CKR_OK);
    const std::size_t polls = Sent("m", "FD000000");
    // The button's verdict comes about two seconds after its first poll (polls 20 ms apart): time
    // for this thread, slowed by a busy machine, to see the wait and log out meanwhile.
    host.ArmButton("m", "wrong-pin after=100");
    CK_RV signedRv = CKR_GENERAL_ERROR;
    std::thread signer([&] {
      Bytes signature;
      signedRv = Finish(s, message, &signature);
    });
    const auto deadline = rnbtest::DeadlineAfterMs(10000);
    while (Sent("m", "FD000000") == polls && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(C_Logout(other), CKR_OK);
    signer.join();
    EXPECT_EQ(signedRv, CKR_USER_NOT_LOGGED_IN);
  }
  // Nothing asked for a PIN entry (the button's polls are the PIN pad daemon's other requests).
  std::size_t entries = 0;
  for (const pinpadsim::Record& r : pinpad.Records()) entries += r.FunctionType() == 1;
  EXPECT_EQ(entries, 0u) << "PIN entries asked";
}

// The customer's roads as an ordinary user (root passes every per-user check): what one of its
// processes does never undoes another's work, nor what another user does.
class SignAsUser : public Sign {
 protected:
  static constexpr uid_t kCustomer = 65532;
  static constexpr uid_t kAnother = 65533;
  // A key without a button, with an RSA pair of CKA_ID 01 that pkcs11-tool made (as root).
  void SetUp() override {
    Sign::SetUp();
    SKIP_WITHOUT(KavroT_Login);
    slot = Plug("k", {{"confirm", "none"}});
    key = PairByPkcs11Tool(slot);
    ASSERT_TRUE(key);
  }
  // A process of uid that runs body once asked (with args: the slot, then more): body's result,
  // or kNoSuchUser when the user cannot be taken here.
  rnbtest::BodyProcess AsUser(uid_t uid, const char* body, std::vector<std::string> more = {}) {
    rnbtest::BodyOptions as;
    as.user = uid;
    std::vector<std::string> args = {std::to_string(slot)};
    args.insert(args.end(), more.begin(), more.end());
    return rnbtest::BodyProcess(body, args, as);
  }

  CK_SLOT_ID slot = 0;
  Pkey key;
};

// The private key with CKA_ID 01 of a logged-in session, or 0.
CK_OBJECT_HANDLE PrivateKey(CK_SESSION_HANDLE s) {
  CK_OBJECT_CLASS priClass = CKO_PRIVATE_KEY;
  CK_BYTE id = 1;
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &priClass, sizeof priClass}, {CKA_ID, &id, 1}};
  CK_OBJECT_HANDLE h = 0;
  CK_ULONG found = 0;
  if (C_FindObjectsInit(s, t, 2) != CKR_OK) return 0;
  const CK_RV rv = C_FindObjects(s, &h, 1, &found);
  C_FindObjectsFinal(s);
  return rv == CKR_OK && found == 1 ? h : 0;
}
// A signature with it that OpenSSL accepts: CKR_OK, else the failure.
CK_RV SignsVerified(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key, EVP_PKEY* pub, const Bytes& message) {
  Bytes signature;
  CK_RV rv = SignTools::SignOnce(s, key, CKM_SHA256_RSA_PKCS, message, &signature);
  if (rv == CKR_OK && !VerifyRsa(pub, EVP_sha256(), message, signature))
    rv = CKR_SIGNATURE_INVALID;
  return rv;
}

// How long and how often the customer's processes below work side by side.
constexpr auto kSideBySide = std::chrono::seconds(6);
constexpr unsigned kAtLeast = 4;
using Clock = std::chrono::steady_clock;

// The library of its own around body: its result, or the failure of C_Initialize.
template <typename Body>
std::uint32_t WithLibrary(Body body) {
  const CK_RV rv = C_Initialize(nullptr);
  if (rv != CKR_OK) return static_cast<std::uint32_t>(rv);
  const std::uint32_t result = body();
  C_Finalize(nullptr);
  return result;
}

// Slot args[0]: logs in and signs args[1] again and again (verified with the modulus args[2]).
RNB_BODY(SignsAgainAndAgain) {
  return WithLibrary([&]() -> std::uint32_t {
    const Pkey pub = PublicKey(call.Hex(2), false);
    const Bytes message = TestPki::Str(call.Text(1));
    const CK_SESSION_HANDLE s = SignTools::Open(static_cast<CK_SLOT_ID>(call.Int(0)));
    CK_RV rv = SignTools::Login(s);
    const CK_OBJECT_HANDLE h = rv == CKR_OK ? PrivateKey(s) : 0;
    if (rv == CKR_OK && h == 0) rv = CKR_KEY_HANDLE_INVALID;
    const Clock::time_point end = Clock::now() + kSideBySide;
    for (unsigned n = 0; rv == CKR_OK && (n < kAtLeast || Clock::now() < end); ++n)
      rv = SignsVerified(s, h, pub.get(), message);
    return static_cast<std::uint32_t>(rv);
  });
}
// Slot args[0]: logs in and out again and again.
RNB_BODY(LogsInAndOut) {
  return WithLibrary([&]() -> std::uint32_t {
    const Clock::time_point end = Clock::now() + kSideBySide;
    for (unsigned cycles = 0; cycles < kAtLeast || Clock::now() < end; ++cycles) {
      const CK_SESSION_HANDLE s = SignTools::Open(static_cast<CK_SLOT_ID>(call.Int(0)));
      CK_RV rv = SignTools::Login(s);
      if (rv == CKR_OK) rv = C_Logout(s);
      C_CloseSession(s);
      if (rv != CKR_OK) return static_cast<std::uint32_t>(rv);
    }
    return 0u;
  });
}
// Slot args[0]: stores a PIN cache record of its own every 50 ms.
RNB_BODY(StoresPinCacheRecords) {
  return WithLibrary([&]() -> std::uint32_t {
    const Bytes save = simkey::FromHex("111106" "00000008" + std::string(64, 'E') +
                                       std::string(32, 'F'));
    const Clock::time_point end = Clock::now() + kSideBySide;
    while (Clock::now() < end) {
      if (rnbtest::KeyExchange(static_cast<std::uint32_t>(call.Int(0)), save) != Bytes{0x90, 0x00})
        return 1;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 0;
  });
}

// One process of the customer signs again and again while another logs in and out (each at least
// four times and for 6 s) and another user stores a PIN cache record of its own every 50 ms:
// every signature is made and OpenSSL accepts it. (The key's right of the user ends at each logout; the signing process verifies its
// cached PIN again over its signature's connection.)
TEST_F(SignAsUser, ProcessSignsWhileAnotherOfTheUserLogsInAndOut) {
  const std::string message = "monthly rent 800.00 to account 6222 0000 5555\n";
  rnbtest::BodyProcess signer =
      AsUser(kCustomer, "SignsAgainAndAgain", {message, rnbtest::HexArg(Modulus(key.get()))});
  rnbtest::BodyProcess logger = AsUser(kCustomer, "LogsInAndOut");
  rnbtest::BodyProcess storer = AsUser(kAnother, "StoresPinCacheRecords");
  signer.Ask();
  logger.Ask();
  storer.Ask();
  const std::uint32_t signed_ = signer.Answer();
  const std::uint32_t loggedInAndOut = logger.Answer();
  const std::uint32_t stored = storer.Answer();
  if (signed_ == rnbtest::kNoSuchUser) GTEST_SKIP() << "no other user can be taken here";
  EXPECT_EQ(signed_, CKR_OK);
  EXPECT_EQ(loggedInAndOut, CKR_OK);
  EXPECT_EQ(stored, 0u);
}

// Slot args[0]: a logged-in session changes the PIN and back, and after each change finds the
// private key and signs args[1] (verified with the modulus args[2]).
RNB_BODY(ChangesPinAndSigns) {
  return WithLibrary([&]() -> std::uint32_t {
    const Pkey pub = PublicKey(call.Hex(2), false);
    const Bytes message = TestPki::Str(call.Text(1));
    const CK_SESSION_HANDLE s = SignTools::Open(static_cast<CK_SLOT_ID>(call.Int(0)), kRw);
    CK_RV rv = SignTools::Login(s);
    std::string pins[] = {rnbtest::provisioning::kDefaultUserPin, "51739264"};
    for (int i = 0; rv == CKR_OK && i < 2; ++i) {
      std::string& from = pins[i];
      std::string& to = pins[1 - i];
      rv = C_SetPIN(s, reinterpret_cast<CK_UTF8CHAR_PTR>(&from[0]), 8,
                    reinterpret_cast<CK_UTF8CHAR_PTR>(&to[0]), 8);
      const CK_OBJECT_HANDLE h = rv == CKR_OK ? PrivateKey(s) : 0;
      if (rv == CKR_OK && h == 0) rv = CKR_KEY_HANDLE_INVALID;
      if (rv == CKR_OK) rv = SignsVerified(s, h, pub.get(), message);
      if (rv != CKR_OK) rv |= static_cast<CK_RV>(i + 1) << 24;  // which change it followed
    }
    return static_cast<std::uint32_t>(rv);
  });
}

// A PIN change in a logged-in session keeps the login: the search finds the private key and the
// signature is made, with the new PIN and after the change back.
TEST_F(SignAsUser, PinChangeInALoggedInSessionKeepsTheLogin) {
  rnbtest::BodyProcess customer =
      AsUser(kCustomer, "ChangesPinAndSigns",
             {"savings transfer 250.00 to account 6222 0000 6666\n",
              rnbtest::HexArg(Modulus(key.get()))});
  const std::uint32_t result = customer.Step();
  if (result == rnbtest::kNoSuchUser) GTEST_SKIP() << "no other user can be taken here";
  EXPECT_EQ(result, CKR_OK);
}

// A generated DES3 key encrypts through the function list as openssl enc does with its value,
// while a signature and a digest run in the same session.
TEST_F(Sign, GeneratedDes3KeyEncryptsAsOpensslEncBesideASignature) {
  SKIP_WITHOUT(KavroT_Login);
  CK_SLOT_ID slot = 0;
  const CK_SESSION_HANDLE s = LoggedIn("k", &slot);
  CK_FUNCTION_LIST_PTR list = nullptr;
  ASSERT_EQ(C_GetFunctionList(&list), CKR_OK);
  CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
  CK_BBOOL no = CK_FALSE;
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &secret, sizeof secret}, {CKA_ENCRYPT, &kTrue, 1},
                      {CKA_SENSITIVE, &no, 1}, {CKA_EXTRACTABLE, &kTrue, 1}};
  CK_MECHANISM gen = {CKM_DES3_KEY_GEN, nullptr, 0};
  CK_OBJECT_HANDLE h = 0;
  ASSERT_EQ(C_GenerateKey(s, &gen, t, 4, &h), CKR_OK);
  const Bytes value = Attribute(s, h, CKA_VALUE);
  ASSERT_EQ(value.size(), 24u);

  // A signature in parts and a digest run in the same session meanwhile; neither disturbs the
  // encryption or the other.
  CK_OBJECT_HANDLE pub = 0, pri = 0;
  ASSERT_EQ(Pair(s, &pub, &pri, 1024), CKR_OK);
  const Pkey signer = PublicKey(Attribute(s, pub, CKA_MODULUS), false);
  CK_MECHANISM sha256Rsa = {CKM_SHA256_RSA_PKCS, nullptr, 0};
  CK_MECHANISM sha256 = {CKM_SHA256, nullptr, 0};
  ASSERT_EQ(C_SignInit(s, &sha256Rsa, pri), CKR_OK);

  Bytes iv = {1, 2, 3, 4, 5, 6, 7, 8};
  const Bytes plain = TestPki::Str("sixteen bytes...thirty-two bytes");
  CK_MECHANISM cbc = {CKM_DES3_CBC, iv.data(), iv.size()};
  const CK_RV rv = list->C_EncryptInit(s, &cbc, h);
  if (rv == CKR_FUNCTION_NOT_SUPPORTED) GTEST_SKIP() << "C_EncryptInit is not in the library yet";
  ASSERT_EQ(rv, CKR_OK);
  ASSERT_EQ(list->C_DigestInit(s, &sha256), CKR_OK);
  ASSERT_EQ(C_SignUpdate(s, const_cast<CK_BYTE*>(plain.data()), plain.size()), CKR_OK);
  ASSERT_EQ(list->C_DigestUpdate(s, const_cast<CK_BYTE*>(iv.data()), iv.size()), CKR_OK);
  Bytes cipher(plain.size());
  CK_ULONG n = cipher.size();
  ASSERT_EQ(list->C_Encrypt(s, const_cast<CK_BYTE*>(plain.data()), plain.size(), cipher.data(),
                            &n),
            CKR_OK);
  cipher.resize(n);
  Bytes signature(128);
  n = signature.size();
  ASSERT_EQ(C_SignFinal(s, signature.data(), &n), CKR_OK);
  EXPECT_TRUE(VerifyRsa(signer.get(), EVP_sha256(), plain, signature));
  Bytes digest(32);
  n = digest.size();
  ASSERT_EQ(list->C_DigestFinal(s, digest.data(), &n), CKR_OK);
  Bytes expected(32);
  unsigned int m = 0;
  EVP_Digest(iv.data(), iv.size(), expected.data(), &m, EVP_sha256(), nullptr);
  EXPECT_EQ(digest, expected);

  OpensslCli::TempDir dir;
  const std::string in = dir.Write("plain", plain);
  const OpensslCli::Result enc =
      OpensslCli::Run("enc -des-ede3-cbc -nopad -K " + TestPki::ToHex(value) + " -iv " +
                      TestPki::ToHex(iv) + " -in " + in + " -out " + dir.Path() + "/cipher");
  ASSERT_EQ(enc.status, 0) << enc.output;
  EXPECT_EQ(cipher, dir.Read("cipher"));
}

// Generated secret keys hold as many bytes from the key as their cipher takes; pkcs11-tool's
// random bytes reach no trace.
TEST_F(Sign, SecretKeysAndRandomBytes) {
  SKIP_WITHOUT(KavroT_Login);
  CK_SLOT_ID slot = 0;
  const CK_SESSION_HANDLE s = LoggedIn("k", &slot);
  CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
  CK_BBOOL no = CK_FALSE;
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &secret, sizeof secret},
                      {CKA_TOKEN, &kTrue, 1},
                      {CKA_SENSITIVE, &no, 1},
                      {CKA_EXTRACTABLE, &kTrue, 1}};
  const struct {
    CK_MECHANISM_TYPE mechanism;
    std::size_t bytes;
  } rows[] = {{CKM_DES_KEY_GEN, 8},
              {CKM_DES3_KEY_GEN, 24},
              {CKM_KAVRO_KEY16_KEY_GEN, 16},
              {CKM_KAVRO_KEY32_KEY_GEN, 32}};
  CK_OBJECT_HANDLE h = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.mechanism);
    CK_MECHANISM m = {row.mechanism, nullptr, 0};
    ASSERT_EQ(C_GenerateKey(s, &m, t, 4, &h), CKR_OK);
    EXPECT_EQ(StoredType(Dir("k"), slot, h), 1u) << "stored in the private object file";
    EXPECT_EQ(Attribute(s, h, CKA_VALUE).size(), row.bytes);
    EXPECT_EQ(Attribute(s, h, CKA_PRIVATE), Bytes{1}) << "a token secret key is private";
  }
  // In a public session: a session key, in the library's own list; a token key needs a login.
  const CK_SESSION_HANDLE ro = Open(Plug("p"));
  CK_MECHANISM des = {CKM_DES_KEY_GEN, nullptr, 0};
  EXPECT_EQ(C_GenerateKey(ro, &des, t, 4, &h), CKR_USER_NOT_LOGGED_IN);
  CK_ATTRIBUTE sessionKey[] = {{CKA_CLASS, &secret, sizeof secret},
                               {CKA_SENSITIVE, &no, 1},
                               {CKA_EXTRACTABLE, &kTrue, 1}};
  ASSERT_EQ(C_GenerateKey(ro, &des, sessionKey, 3, &h), CKR_OK);
  EXPECT_EQ(OBJECT_ValidObject(h), CKR_OK);
  EXPECT_EQ(Attribute(ro, h, CKA_VALUE).size(), 8u);
  CK_MECHANISM sha1 = {CKM_SHA_1, nullptr, 0};
  EXPECT_EQ(C_GenerateKey(ro, &sha1, sessionKey, 3, &h), CKR_MECHANISM_INVALID);

  // Random bytes from the key, more than one command's worth.
  Bytes many(1000);
  ASSERT_EQ(C_GenerateRandom(s, many.data(), many.size()), CKR_OK);
  EXPECT_NE(Bytes(many.begin() + 900, many.end()), Bytes(100, 0));
  EXPECT_EQ(C_GenerateRandom(s, nullptr, 8), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(C_GenerateRandom(s + 1000, many.data(), 8), CKR_SESSION_HANDLE_INVALID);

  const auto [random, rc] = Peer("pkcs11-tool --module " + kModule + " --slot " +
                                 std::to_string(slot) + " --generate-random 32 | od -An -tx1");
  ASSERT_EQ(rc, 0) << random;
  std::string hex;
  for (char c : random)
    if (std::isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(std::toupper(c));
  ASSERT_EQ(hex.size(), 64u) << random;
  std::ifstream trace(KavroPaths::kP11TraceFile);
  std::string log((std::istreambuf_iterator<char>(trace)), std::istreambuf_iterator<char>());
  std::string traced;
  for (char c : log)
    if (std::isxdigit(static_cast<unsigned char>(c))) traced += static_cast<char>(std::toupper(c));
  EXPECT_EQ(traced.find(hex.substr(0, 16)), std::string::npos) << "random bytes traced";
}

// CKA_EC_PARAMS of an SM2 pair: absent or SM2's curve makes the pair, whose objects both name
// SM2's curve; another curve or a value that is no curve is refused before the key is asked.
// pkcs11-tool lists the stored public key in another process with the curve and a point it
// parses; OpenSSL verifies a signature with that point.
TEST_F(Sign, Sm2PairsNameTheirCurve) {
  SKIP_WITHOUT(KavroT_Login);
  CK_SLOT_ID slot = 0;
  const CK_SESSION_HANDLE s = LoggedIn("k", &slot);
  const Bytes sm2 = TestPki::FromHex("06082A811CCF5501822D");
  const Bytes p256 = TestPki::FromHex("06082A8648CE3D030107");
  const Bytes notCurve = TestPki::FromHex("0403010203");
  const struct {
    const char* name;
    const Bytes* pubParams;
    const Bytes* priParams;
    CK_BYTE id;
    CK_RV expected;
  } rows[] = {
      {"absent", nullptr, nullptr, 0x21, CKR_OK},
      {"SM2", &sm2, &sm2, 0x22, CKR_OK},
      {"prime256v1", &p256, nullptr, 0x23, CKR_TEMPLATE_INCONSISTENT},
      {"prime256v1 for the private key", nullptr, &p256, 0x24, CKR_TEMPLATE_INCONSISTENT},
      {"no object identifier", &notCurve, nullptr, 0x25, CKR_ATTRIBUTE_VALUE_INVALID},
  };
  const std::string tool = "pkcs11-tool --module " + kModule + " --slot " + std::to_string(slot);
  const Bytes message = TestPki::Str("SM2 payment 15.00");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    CK_OBJECT_CLASS pubClass = CKO_PUBLIC_KEY;
    CK_KEY_TYPE ec = CKK_EC;
    CK_BYTE id = row.id;
    std::vector<CK_ATTRIBUTE> pubT = {{CKA_CLASS, &pubClass, sizeof pubClass},
                                      {CKA_KEY_TYPE, &ec, sizeof ec},
                                      {CKA_TOKEN, &kTrue, 1},
                                      {CKA_ID, &id, 1}};
    std::vector<CK_ATTRIBUTE> priT = {{CKA_SIGN, &kTrue, 1}, {CKA_ID, &id, 1}};
    if (row.pubParams != nullptr)
      pubT.push_back({CKA_EC_PARAMS, const_cast<CK_BYTE*>(row.pubParams->data()),
                      row.pubParams->size()});
    if (row.priParams != nullptr)
      priT.push_back({CKA_EC_PARAMS, const_cast<CK_BYTE*>(row.priParams->data()),
                      row.priParams->size()});
    CK_MECHANISM gen = {CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    const std::size_t before = Commands("k");
    const unsigned mask = Mask("k");
    CK_OBJECT_HANDLE pub = 77, pri = 77;
    ASSERT_EQ(C_GenerateKeyPair(s, &gen, pubT.data(), pubT.size(), priT.data(), priT.size(), &pub,
                                &pri),
              row.expected);
    if (row.expected != CKR_OK) {
      EXPECT_EQ(Commands("k"), before) << "refused before any key command";
      EXPECT_EQ(Mask("k"), mask);
      EXPECT_EQ(pub, 77u);
      EXPECT_EQ(pri, 77u);
      continue;
    }
    EXPECT_EQ(Attribute(s, pub, CKA_EC_PARAMS), sm2);
    EXPECT_EQ(Attribute(s, pri, CKA_EC_PARAMS), sm2);
    const Bytes ecPoint = Attribute(s, pub, CKA_EC_POINT);
    ASSERT_EQ(PointXY(ecPoint).size(), 64u);

    char idText[8];
    std::snprintf(idText, sizeof idText, "%02x", row.id);
    const auto [all, rc] = Peer(tool + " --list-objects --type pubkey");
    ASSERT_EQ(rc, 0) << all;
    // The listing's block of this key.
    const std::size_t idAt = all.find(std::string("ID:         ") + idText);
    ASSERT_NE(idAt, std::string::npos) << all;
    const std::size_t from = all.rfind("Public Key Object", idAt);
    ASSERT_NE(from, std::string::npos) << all;
    const std::string listed = all.substr(from, idAt - from);
    EXPECT_NE(listed.find("EC_POINT 256 bits"), std::string::npos) << listed;
    EXPECT_NE(listed.find("EC_PARAMS:  06082a811ccf5501822d"), std::string::npos) << listed;
    const std::size_t at = listed.find("EC_POINT:   ");
    ASSERT_NE(at, std::string::npos) << listed;
    const Bytes peerPoint = TestPki::FromHex(listed.substr(at + 12, 134));
    EXPECT_EQ(peerPoint, ecPoint) << listed;
    const Pkey key = PublicKey(PointXY(peerPoint), true);
    ASSERT_TRUE(key) << listed;
    Bytes rs;
    ASSERT_EQ(SignOnce(s, pri, CKM_ECDSA, Sm2Digest(PointXY(peerPoint), message), &rs), CKR_OK);
    EXPECT_TRUE(TestPki::VerifySm2(key.get(), message, TestPki::Sm2RsToDer(rs)));
  }
}

// What the keys do not make, asked for by pkcs11-tool: refused with the standard's codes, and
// no key pair is left on the key.
TEST_F(Sign, Pkcs11ToolIsRefusedSizesAndCurvesTheKeysDoNotMake) {
  SKIP_WITHOUT(KavroT_Login);
  const CK_SLOT_ID slot = Plug("k", {{"confirm", "none"}});
  const std::string tool = "pkcs11-tool --module " + kModule + " --slot " + std::to_string(slot) +
                           " --login --pin " + rnbtest::provisioning::kDefaultUserPin +
                           " --keypairgen --id 09 --key-type ";
  const struct {
    const char* keyType;
    const char* refusal;
  } rows[] = {{"rsa:4096", "CKR_KEY_SIZE_RANGE"},
              {"rsa:1536", "CKR_KEY_SIZE_RANGE"},
              {"EC:prime256v1", "CKR_TEMPLATE_INCONSISTENT"},
              {"EC:secp384r1", "CKR_TEMPLATE_INCONSISTENT"}};
  const unsigned mask = Mask("k");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.keyType);
    const auto [out, rc] = Peer(tool + row.keyType);
    EXPECT_NE(rc, 0) << out;
    EXPECT_NE(out.find(std::string("C_GenerateKeyPair failed: rv = ") + row.refusal),
              std::string::npos)
        << out;
  }
  EXPECT_EQ(Mask("k"), mask);
  const auto [listed, rc] = Peer("pkcs11-tool --module " + kModule + " --slot " +
                                 std::to_string(slot) + " --list-objects --type pubkey");
  EXPECT_EQ(listed.find("Public Key Object"), std::string::npos) << listed;
}

}  // namespace
