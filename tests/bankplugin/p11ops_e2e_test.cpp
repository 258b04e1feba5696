// The access object's object management, slots, login, signatures and packaging end to end: the
// installed libW5P11_RNB loaded by its bare name over the real libW5Token_RNB, the installed
// ZizeWatch with simulated keys and the scripted PIN pad daemon. OpenSSL checks every signature
// and every PKCS#7.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "BankLogFile.h"
#include "OpensslChecks.h"
#include "OpensslCli.h"
#include "P11Inter.h"
#include "PinpadDaemonTest.h"
#include "ProvisionedKey.h"
#include "SigningTools.h"
#include "TokenWrapper.h"
#include "other_user.h"

namespace {

using rnbtest::Bytes;
namespace prov = rnbtest::provisioning;

// A record over a string's or a vector's bytes.
tag_H_DATA Rec(std::string& s) {
  return {reinterpret_cast<unsigned char*>(&s[0]), static_cast<std::uint32_t>(s.size())};
}
tag_H_DATA Rec(Bytes& b) { return {b.data(), static_cast<std::uint32_t>(b.size())}; }
Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes Head(const Bytes& b, std::uint32_t n) { return Bytes(b.begin(), b.begin() + n); }

// An "ME 9" blob of an RSA key: nine slices of slice bytes, the lengths in the first.
Bytes Me9Blob(EVP_PKEY* key, std::size_t slice) {
  const char* names[] = {OSSL_PKEY_PARAM_RSA_N,          OSSL_PKEY_PARAM_RSA_E,
                         OSSL_PKEY_PARAM_RSA_D,          OSSL_PKEY_PARAM_RSA_FACTOR1,
                         OSSL_PKEY_PARAM_RSA_FACTOR2,    OSSL_PKEY_PARAM_RSA_EXPONENT1,
                         OSSL_PKEY_PARAM_RSA_EXPONENT2,  OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
  Bytes blob(9 * slice, 0);
  std::memcpy(blob.data(), "ME 9", 4);
  for (int i = 0; i < 8; ++i) {
    BIGNUM* bn = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(key, names[i], &bn), 1);
    const std::uint32_t n = static_cast<std::uint32_t>(BN_num_bytes(bn));
    std::memcpy(&blob[4 + 4 * i], &n, 4);
    BN_bn2bin(bn, &blob[slice * (i + 1)]);
    BN_clear_free(bn);
  }
  return blob;
}

class P11Ops : public rnbtest::PinpadDaemonTest {
 protected:
  void SetUp() override {
    rnbtest::PinpadDaemonTest::SetUp();
    // The key's button is pressed at the scripted PIN pad daemon's first poll.
    slot = Plug("k", {{"user_pin.max", "6"}, {"user_pin.left", "6"}});
    ASSERT_NE(slot, 0u);
    ASSERT_EQ(p11.Init(KavroPaths::kP11Library), CKR_OK);
    ASSERT_EQ(p11.OpenSession(slot), CKR_OK);
  }
  void TearDown() override {
    (void)p11.Logout();
    (void)p11.CloseSession();
    rnbtest::DropLibraryObjects();
    rnbtest::PinpadDaemonTest::TearDown();
  }
  CK_RV Login(std::string pin = prov::kDefaultUserPin) {
    tag_H_DATA rec = Rec(pin);
    return p11.Login(&rec);
  }
  void Reload() { (void)P11_TOKEN_CleanCache(slot, 11); }
  // The key-pair slot of a container's public key.
  unsigned KeyPairId(std::string& container, unsigned char keySpec) {
    tag_H_DATA name = Rec(container);
    unsigned id = 0;
    EXPECT_EQ(p11.GetContainerState(&name, keySpec, &id, nullptr, nullptr, nullptr, nullptr),
              CKR_OK);
    return id;
  }
  Bytes SignWith(std::string& container, unsigned char keySpec, CK_MECHANISM_TYPE mechanism,
                 Bytes data, CK_RV* rv) {
    tag_H_DATA name = Rec(container), in = Rec(data);
    Bytes signature(512, 0);
    tag_H_DATA out = Rec(signature);
    *rv = p11.Sign(&name, keySpec, static_cast<unsigned>(mechanism), &in, &out);
    return Head(signature, *rv == CKR_OK ? out.dwLen : 0);
  }

  // Key pairs the simulated key holds.
  std::size_t KeyPairFiles() {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(Dir("k") + "/keypairs", ec)) {
      (void)entry;
      ++n;
    }
    return n;
  }

  std::uint32_t slot = 0;
  CP11Inter p11{0};
};

// Data objects: one per container and key spec (a second creation replaces the first), read
// back whole or as an existence test, listed per key spec with the caller's rooms.
TEST_F(P11Ops, DataObjectsOfAContainer) {
  ASSERT_EQ(Login(), CKR_OK);
  std::string c1 = rnbtest::NewContainerName(), c2 = rnbtest::NewContainerName();
  tag_H_DATA n1 = Rec(c1), n2 = Rec(c2);
  Bytes v1 = B("first value"), s1 = B("first subject");
  Bytes v2 = B("the second value"), s2 = B("CN=second");
  tag_H_DATA rv1 = Rec(v1), rs1 = Rec(s1), rv2 = Rec(v2), rs2 = Rec(s2);
  ASSERT_EQ(p11.CreateObject(&n1, 1, &rv1, &rs1, 0), CKR_OK);
  ASSERT_EQ(p11.CreateObject(&n1, 1, &rv2, &rs2, 0), CKR_OK);
  // A private one of another container, the same key spec.
  ASSERT_EQ(p11.CreateObject(&n2, 1, &rv1, &rs1, 1), CKR_OK);

  Bytes value(64, 0), subject(64, 0);
  tag_H_DATA vr = Rec(value), sr = Rec(subject);
  ASSERT_EQ(p11.ReadObject(&n1, 1, &vr, &sr), CKR_OK);
  EXPECT_EQ(Head(value, vr.dwLen), v2) << "the second creation replaced the first";
  EXPECT_EQ(Head(subject, sr.dwLen), s2);
  EXPECT_EQ(p11.ReadObject(&n1, 1, nullptr, &sr), CKR_OK);
  EXPECT_EQ(p11.ReadObject(&n1, 2, nullptr, nullptr), CKR_DATA_INVALID);

  // The listing of key spec 1: sizes first, exact rooms, one byte short in either.
  auto record = [](const Bytes& v) {
    Bytes r;
    r.reserve(2 + v.size());
    r.push_back(static_cast<unsigned char>(v.size() >> 8));
    r.push_back(static_cast<unsigned char>(v.size()));
    r.insert(r.end(), v.begin(), v.end());
    return r;
  };
  tag_H_DATA names = {nullptr, 0}, subjects = {nullptr, 0};
  ASSERT_EQ(p11.EnumObjects(1, &names, &subjects), CKR_OK);
  ASSERT_EQ(names.dwLen, 2 * (c1.size() + 2));
  ASSERT_EQ(subjects.dwLen, s1.size() + s2.size() + 4);
  for (int shortBy : {0, 1, 2}) {
    SCOPED_TRACE(shortBy);
    Bytes nb(names.dwLen, 0xEE), sb(subjects.dwLen, 0xEE);
    tag_H_DATA nr = {nb.data(), static_cast<std::uint32_t>(nb.size() - (shortBy == 1))};
    tag_H_DATA srr = {sb.data(), static_cast<std::uint32_t>(sb.size() - (shortBy == 2))};
    if (shortBy == 0) {
      ASSERT_EQ(p11.EnumObjects(1, &nr, &srr), CKR_OK);
      const Bytes want12 = [&] {
        Bytes a = record(B(c1)), b = record(B(c2));
        a.insert(a.end(), b.begin(), b.end());
        return a;
      }();
      const Bytes want21 = [&] {
        Bytes a = record(B(c2)), b = record(B(c1));
        a.insert(a.end(), b.begin(), b.end());
        return a;
      }();
      EXPECT_TRUE(nb == want12 || nb == want21);
    } else {
      EXPECT_EQ(p11.EnumObjects(1, &nr, &srr), CKR_BUFFER_TOO_SMALL);
      EXPECT_EQ(nb, Bytes(nb.size(), 0xEE));
      EXPECT_EQ(sb, Bytes(sb.size(), 0xEE));
      EXPECT_EQ(nr.dwLen, nb.size());
      EXPECT_EQ(srr.dwLen, sb.size());
    }
  }
  names = {nullptr, 5};
  subjects = {nullptr, 5};
  ASSERT_EQ(p11.EnumObjects(3, &names, &subjects), CKR_OK);
  EXPECT_EQ(names.dwLen, 0u);
  EXPECT_EQ(subjects.dwLen, 0u);

  // The container-name listing with a plain buffer: size, exact room, one short.
  ASSERT_EQ(rnbtest::WriteRecord(slot, rnbtest::kKindPublic, rnbtest::ContainerRecord(c1)), 0u);
  Reload();
  unsigned int length = 0;
  ASSERT_EQ(p11.EnumNames(nullptr, length), CKR_OK);
  ASSERT_EQ(length, c1.size() + 2);
  Bytes list(length, 0xEE);
  unsigned int room = length - 1;
  EXPECT_EQ(p11.EnumNames(list.data(), room), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(room, length);
  EXPECT_EQ(list, Bytes(length, 0xEE));
  ASSERT_EQ(p11.EnumNames(list.data(), room), CKR_OK);
  EXPECT_EQ(list, record(B(c1)));
}

// A pair generated by the library: 1024 bits in the short form, the old pair of the key spec
// gone first, its modulus read by handle, its signatures checked by OpenSSL and by the library.
TEST_F(P11Ops, GeneratedKeyPairSignsAndVerifies) {
  ASSERT_EQ(Login(), CKR_OK);
  std::string c = rnbtest::NewContainerName();
  tag_H_DATA name = Rec(c);
  Bytes modulus(256, 0), exponent(8, 0);
  tag_H_DATA m = Rec(modulus), e = Rec(exponent);
  ASSERT_EQ(p11.GenerateKeyPair(&name, 2, &m, &e), CKR_OK);
  EXPECT_EQ(m.dwLen, 128u) << "1024 bits";
  EXPECT_EQ(Head(exponent, e.dwLen), (Bytes{1, 0, 1}));
  const unsigned first = KeyPairId(c, 2);
  rnbtest::PKey key = rnbtest::SlotPair(Dir("k"), first);
  ASSERT_TRUE(key);
  EXPECT_EQ(TestPki::RsaModulus(key.get()), Head(modulus, m.dwLen));

  const Bytes message = B("pay 100.00 to account 6222 0000 1111, reference 77");
  CK_RV rv = 0;
  Bytes signature = SignWith(c, 2, CKM_SHA256_RSA_PKCS, message, &rv);
  ASSERT_EQ(rv, CKR_OK);
  EXPECT_TRUE(rnbtest::RsaVerifies(key.get(), EVP_sha256(),
                                   rnbtest::Digest(EVP_sha256(), message), signature));
  // The digest given with the parameter byte set gives the same signature.
  Bytes digest = rnbtest::Digest(EVP_sha256(), message);
  Bytes again(512, 0);
  tag_H_DATA in = Rec(digest), out = Rec(again);
  ASSERT_EQ(p11.Sign(&name, 2, CKM_SHA256_RSA_PKCS, &in, &out, 1), CKR_OK);
  EXPECT_EQ(Head(again, out.dwLen), signature);

  // The library's verdict: the signature holds, one altered byte does not.
  Bytes data = message;
  tag_H_DATA dr = Rec(data), sr = Rec(signature);
  EXPECT_EQ(p11.Verify(&name, 2, CKM_SHA256_RSA_PKCS, &dr, &sr), CKR_OK);
  signature[10] ^= 0x01;
  EXPECT_EQ(p11.Verify(&name, 2, CKM_SHA256_RSA_PKCS, &dr, &sr), CKR_SIGNATURE_INVALID);
  Kavro::CKavroP11 wrapper;
  EXPECT_EQ(Kavro::CKavroP11::X_ErrorConvert(p11.Verify(&name, 2, CKM_SHA256_RSA_PKCS, &dr, &sr)),
            17);

  // A second generation replaces the pair; without records nothing is read back.
  ASSERT_EQ(p11.GenerateKeyPair(&name, 2, 1024, nullptr, nullptr), CKR_OK);
  EXPECT_EQ(p11.GetPubKeyInfo(&name, 2, nullptr, nullptr), CKR_OK) << "exactly one public key";
  Bytes modulus2(256, 0);
  tag_H_DATA m2 = Rec(modulus2);
  ASSERT_EQ(p11.GetPubKeyInfo(&name, 2, &m2, nullptr), CKR_OK);
  EXPECT_NE(Head(modulus2, m2.dwLen), Head(modulus, m.dwLen));
  EXPECT_EQ(KeyPairFiles(), 1u) << "the old pair left the key";
  Reload();
  EXPECT_EQ(p11.GetPubKeyInfo(&name, 2, nullptr, nullptr), CKR_OK) << "one, also on the key";
  rv = 0;
  const Bytes latest = SignWith(c, 2, CKM_SHA1_RSA_PKCS, message, &rv);
  ASSERT_EQ(rv, CKR_OK);
  rnbtest::PKey newKey = rnbtest::SlotPair(Dir("k"), KeyPairId(c, 2));
  ASSERT_TRUE(newKey);
  EXPECT_TRUE(rnbtest::RsaVerifies(newKey.get(), EVP_sha1(), rnbtest::Digest(EVP_sha1(), message),
                                   latest));

  // A key spec the container does not hold: 0x20, through the wrapper 18.
  rv = 0;
  SignWith(c, 1, CKM_SHA256_RSA_PKCS, message, &rv);
  EXPECT_EQ(rv, CKR_DATA_INVALID);
  Bytes sig(256);
  unsigned int sigLen = 256;
  Bytes msg = message;
  EXPECT_EQ(wrapper.Init(KavroPaths::kP11Library), CKR_OK);
  EXPECT_EQ(wrapper.OpenSession(slot), CKR_OK);
  EXPECT_EQ(wrapper.Sign(&c[0], 1, CKM_SHA256_RSA_PKCS, 0, msg.data(),
                         static_cast<unsigned>(msg.size()), sig.data(), &sigLen),
            18);
  ASSERT_EQ(wrapper.Sign(&c[0], 2, CKM_SHA256_RSA_PKCS, 0, msg.data(),
                         static_cast<unsigned>(msg.size()), sig.data(), &sigLen),
            0);
  EXPECT_TRUE(rnbtest::RsaVerifies(newKey.get(), EVP_sha256(),
                                   rnbtest::Digest(EVP_sha256(), message), Head(sig, sigLen)));
}

// An "ME 9" import: components at multiples of the slice, the pair usable at once; malformed
// blobs refused before anything is deleted; the key spec's top bit makes a session object.
TEST_F(P11Ops, ImportedKeys) {
  ASSERT_EQ(Login(), CKR_OK);
  std::string c = rnbtest::NewContainerName();
  tag_H_DATA name = Rec(c);
  EVP_PKEY* key = TestPki::RsaKey(2048);
  Bytes blob = Me9Blob(key, 256);
  ASSERT_EQ(blob.size(), 2304u);
  tag_H_DATA br = Rec(blob);
  ASSERT_EQ(p11.ImportPriKey(&name, 1, &br), CKR_OK);
  Bytes modulus(256, 0);
  tag_H_DATA m = Rec(modulus);
  ASSERT_EQ(p11.GetPubKeyInfo(&name, 1, &m, nullptr), CKR_OK);
  EXPECT_EQ(Head(modulus, m.dwLen), TestPki::RsaModulus(key));
  const Bytes message = B("import check");
  CK_RV rv = 0;
  const Bytes signature = SignWith(c, 1, CKM_SHA256_RSA_PKCS, message, &rv);
  ASSERT_EQ(rv, CKR_OK);
  EXPECT_TRUE(rnbtest::RsaVerifies(key, EVP_sha256(), rnbtest::Digest(EVP_sha256(), message),
                                   signature));

  // Malformed blobs: not nine equal slices, a length past its slice, a slice too small for the
  // lengths. Each is refused and the imported pair stays.
  Bytes shortBlob(blob.begin(), blob.end() - 1);
  Bytes longLength = blob;
  const std::uint32_t tooLong = 257;
  std::memcpy(&longLength[4 + 4 * 2], &tooLong, 4);
  Bytes tiny(27, 0);
  for (Bytes* bad : {&shortBlob, &longLength, &tiny}) {
    tag_H_DATA r = Rec(*bad);
    EXPECT_EQ(p11.ImportPriKey(&name, 1, &r), CKR_ARGUMENTS_BAD);
  }
  EXPECT_EQ(p11.ImportPriKey(&name, 1, nullptr), CKR_ARGUMENTS_BAD);
  rv = 0;
  EXPECT_EQ(SignWith(c, 1, CKM_SHA256_RSA_PKCS, message, &rv), signature);
  EXPECT_EQ(rv, CKR_OK) << "the pair is still there";

  // The public key refused by the key (its object file cannot be selected): the private key
  // just made goes again, with its key pair on the key.
  std::string failed = rnbtest::NewContainerName();
  tag_H_DATA fn = Rec(failed);
  const std::size_t pairsBefore = KeyPairFiles();
  host.ArmFault("k", "status match=00A4000002A314 sw=6A82");
  EXPECT_NE(p11.ImportPriKey(&fn, 1, &br), CKR_OK);
  EXPECT_EQ(KeyPairFiles(), pairsBefore) << "no key pair left on the key";

  Reload();
  rv = 0;
  SignWith(failed, 1, CKM_SHA256_RSA_PKCS, message, &rv);
  EXPECT_EQ(rv, CKR_DATA_INVALID) << "no private key of the container";
  EXPECT_EQ(p11.GetPubKeyInfo(&fn, 1, nullptr, nullptr), CKR_DATA_INVALID);

  // Public keys by key spec: 0x81 lives in the session, 0x01 on the key.
  std::string pc = rnbtest::NewContainerName();
  tag_H_DATA pn = Rec(pc);
  Bytes n = TestPki::RsaModulus(TestPki::RsaKey(1024)), ex = {1, 0, 1};
  tag_H_DATA nr = Rec(n), er = Rec(ex);
  ASSERT_EQ(p11.ImportPubKey(&pn, 0x81, &nr, &er), CKR_OK);
  ASSERT_EQ(p11.ImportPubKey(&pn, 0x01, &nr, &er), CKR_OK);
  EXPECT_EQ(p11.GetPubKeyInfo(&pn, 0x81, nullptr, nullptr), CKR_OK);
  ASSERT_EQ(p11.CloseSession(), CKR_OK);
  ASSERT_EQ(p11.OpenSession(slot), CKR_OK);
  Reload();
  EXPECT_EQ(p11.GetPubKeyInfo(&pn, 0x81, nullptr, nullptr), CKR_DATA_INVALID)
      << "the session key went with its session";
  EXPECT_EQ(p11.GetPubKeyInfo(&pn, 0x01, nullptr, nullptr), CKR_OK);
}

// Certificates: import, export with and without subject and with rooms; a certificate whose
// key cannot be imported is removed again.
TEST_F(P11Ops, Certificates) {
  ASSERT_EQ(Login(), CKR_OK);
  std::string c = rnbtest::NewContainerName();
  tag_H_DATA name = Rec(c);
  EVP_PKEY* key = TestPki::RsaKey(2048);
  TestPki::CertSpec spec;
  spec.cn = "Certificate Holder";
  TestPki::X509Ptr cert = TestPki::MakeCert(key, spec);
  Bytes der = TestPki::ToDer(cert.get());
  Bytes subject = TestPki::ToDer(X509_get_subject_name(cert.get()));
  tag_H_DATA dr = Rec(der), sr = Rec(subject);
  ASSERT_EQ(p11.ImportCert(&name, 1, &dr, &sr), CKR_OK);

  Bytes outCert(4096, 0), outSubject(512, 0);
  tag_H_DATA cr = Rec(outCert), osr = Rec(outSubject);
  ASSERT_EQ(p11.ExportCert(&name, 1, &cr, &osr), CKR_OK);
  EXPECT_EQ(Head(outCert, cr.dwLen), der);
  EXPECT_EQ(Head(outSubject, osr.dwLen), subject);
  cr = Rec(outCert);
  ASSERT_EQ(p11.ExportCert(&name, 1, &cr, nullptr), CKR_OK);
  EXPECT_EQ(cr.dwLen, der.size());
  // Rooms one short: the length needed, nothing past the room.
  Bytes small(subject.size(), 0xEE);
  tag_H_DATA smallRec = {small.data(), static_cast<std::uint32_t>(subject.size() - 1)};
  cr = Rec(outCert);
  EXPECT_EQ(p11.ExportCert(&name, 1, &cr, &smallRec), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(smallRec.dwLen, subject.size());
  EXPECT_EQ(small, Bytes(small.size(), 0xEE));
  Bytes shortCert(der.size() - 1, 0);
  tag_H_DATA shortRec = Rec(shortCert);
  EXPECT_EQ(p11.ExportCert(&name, 1, &shortRec, nullptr), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(shortRec.dwLen, der.size());
  EXPECT_EQ(p11.ExportCert(&name, 2, &cr, nullptr), CKR_DATA_INVALID);

  // With its key: certificate and pair; a bad key blob takes the certificate away again.
  Bytes blob = Me9Blob(key, 256);
  tag_H_DATA br = Rec(blob);
  ASSERT_EQ(p11.ImportP12Cert(&name, 2, &dr, nullptr, &br), CKR_OK);
  EXPECT_EQ(p11.GetPubKeyInfo(&name, 2, nullptr, nullptr), CKR_OK);
  cr = Rec(outCert);
  EXPECT_EQ(p11.ExportCert(&name, 2, &cr, nullptr), CKR_OK);
  Bytes bad(blob.begin(), blob.end() - 9);
  tag_H_DATA badRec = Rec(bad);
  EXPECT_EQ(p11.ImportP12Cert(&name, 3, &dr, &sr, &badRec), CKR_ARGUMENTS_BAD);
  Reload();
  cr = Rec(outCert);
  EXPECT_EQ(p11.ExportCert(&name, 3, &cr, nullptr), CKR_DATA_INVALID)
      << "no certificate of that key spec is left";
}

// Slots of none, one and two keys and a list too small; token information; login states;
// the encoding type; PIN entry on the keypad only for "8417" keys.
TEST_F(P11Ops, SlotsTokenAndLogin) {
  unsigned int slots[4] = {};
  unsigned int count = 4;
  ASSERT_EQ(p11.GetSlotList(slots, &count), CKR_OK);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(slots[0], slot);
  // "k" is an "8417" key; the second an "8436" key, the third an "8417" key with a keypad.
  const std::uint32_t second = Plug("k2", {{"model", "8436"}});
  count = 4;
  ASSERT_EQ(p11.GetSlotList(slots, &count), CKR_OK);
  EXPECT_EQ(count, 2u);
  unsigned int one[2] = {0xEEEE, 0xEEEE};
  count = 1;
  EXPECT_EQ(p11.GetSlotList(one, &count), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(one[0], 0xEEEEu) << "nothing written";
  count = 0;
  EXPECT_EQ(p11.GetSlotList(nullptr, &count), CKR_OK);
  EXPECT_EQ(count, 2u);

  CK_TOKEN_INFO info;
  std::memset(&info, 0, sizeof(info));
  EXPECT_EQ(p11.GetTokenInfo(slot, &info), CKR_OK);
  EXPECT_NE(info.flags & CKF_TOKEN_INITIALIZED, 0u);
  EXPECT_NE(p11.GetTokenInfo(slot + second + 7, &info), CKR_OK) << "the library's code";

  unsigned int encoding = 0xAABBCC00;
  EXPECT_EQ(p11.GetEncodeType(slot, &encoding), CKR_OK);
  EXPECT_EQ(encoding & 0xFFFFFF00u, 0xAABBCC00u) << "one byte written";
  EXPECT_EQ(p11.GetEncodeType(slot, nullptr), CKR_OK);

  // The keypad: another model is refused without a PIN entry, also without the library; an
  // "8417" key takes the PIN typed on it.
  CP11Inter none(0);
  EXPECT_EQ(p11.HipVerifyPin(second), 0xE011FFFFu);
  EXPECT_EQ(none.HipVerifyPin(second), 0xE011FFFFu);
  EXPECT_EQ(Sent("k2", "EB1E"), 0u);
  const std::uint32_t third = Plug("k3", {{"model", "8417"}, {"keypad", "2"}});
  host.ArmButton("k3", std::string("ok pin=") + prov::kDefaultUserPin);
  EXPECT_EQ(p11.HipVerifyPin(third), CKR_OK);
  EXPECT_GT(Sent("k3", "EB1E"), 0u);
  host.ArmButton("k3", "ok pin=00000000");
  EXPECT_NE(none.HipVerifyPin(third), CKR_OK) << "a wrong PIN typed";

  // Login states.
  EXPECT_EQ(p11.IsLogin(), 0u);
  EXPECT_EQ(Login("00000000"), CKR_PIN_INCORRECT);
  EXPECT_EQ(p11.IsLogin(), 0u);
  ASSERT_EQ(Login(), CKR_OK);
  EXPECT_EQ(p11.IsLogin(), 1u);
  EXPECT_EQ(Login(), CKR_OK) << "an existing login counts";
  std::string oldPin = prov::kDefaultUserPin, newPin = "13572468";
  tag_H_DATA o = Rec(oldPin), n = Rec(newPin);
  ASSERT_EQ(p11.SetPIN(&o, &n), CKR_OK);
  ASSERT_EQ(p11.SetPIN(&n, &o), CKR_OK);
  EXPECT_EQ(p11.Logout(), CKR_OK);
  EXPECT_EQ(p11.IsLogin(), 0u);
  EXPECT_EQ(none.IsLogin(), CKR_GENERAL_ERROR);

  Unplug("k3", third);
  Unplug("k2", second);
  Unplug("k", slot);
  count = 4;
  ASSERT_EQ(p11.GetSlotList(slots, &count), CKR_OK);
  EXPECT_EQ(count, 0u);
  // Device selection without a key: 0, no session, no slot chosen.
  Kavro::CKavroP11 wrapper;
  EXPECT_EQ(wrapper.ConnectDevice(), 0);
  EXPECT_EQ(wrapper.SelectedSlot(), 0u);
  EXPECT_EQ(wrapper.Access().Session(), 0u);
}

// Session secret keys: the key type chooses the generation mechanism (and so the key's length);
// an imported value reads back.
TEST_F(P11Ops, SessionSecretKeys) {
  for (unsigned int type : {static_cast<unsigned>(CKK_KAVRO_KEY16),
                            static_cast<unsigned>(CKK_KAVRO_KEY32)}) {
    SCOPED_TRACE(type);
    void* key = nullptr;
    ASSERT_EQ(p11.GenerateKey(type, &key), CKR_OK);
    Bytes value(64, 0);
    tag_H_DATA vr = Rec(value);
    ASSERT_EQ(p11.ExportSessionKey(key, &vr), CKR_OK);
    EXPECT_EQ(vr.dwLen, type == CKK_KAVRO_KEY32 ? 32u : 16u);
    Bytes given = TestPki::RandomBytes(vr.dwLen);
    tag_H_DATA gr = Rec(given);
    void* imported = nullptr;
    ASSERT_EQ(p11.ImportSessionKey(type, &gr, &imported), CKR_OK);
    vr = Rec(value);
    ASSERT_EQ(p11.ExportSessionKey(imported, &vr), CKR_OK);
    EXPECT_EQ(Head(value, vr.dwLen), given);
  }
}

// The templates as the library receives them, in their order and widths, read from its trace:
// class and key type in 8 bytes, MODULUS_BITS in 4 bytes of the host's order, labels with their
// zero byte, the name as CKA_ID and container.
TEST_F(P11Ops, TemplatesInTheirOrderAndWidths) {
  ASSERT_EQ(Login(), CKR_OK);
  std::string c = "{TEMPLATES}";
  tag_H_DATA name = Rec(c);
  const std::string trace = "/tmp/KavroP11_RNB.log";
  // The (prefix, type, length) entries of the trace from an offset on, each with its value's
  // first bytes as the trace shows them.
  struct Entry {
    std::string prefix;
    unsigned long type;
    unsigned long length;
    std::string value;
  };
  auto entries = [&](std::size_t from) {
    std::ifstream in(trace, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<Entry> out;
    const std::regex line(
        R"(([A-Za-z_]+ ) ?Template, TYPE:([0-9A-F]{8}), DATA<(\d+)>(?:\(0x[0-9A-F]+\):\t?([^\n]*))?)");
    for (std::sregex_iterator it(text.begin() + static_cast<long>(std::min(from, text.size())),
                                 text.end(), line),
         end;
         it != end; ++it) {
      const std::string prefix = (*it)[1];
      if (prefix.find("Find") != std::string::npos || prefix.find("GetAttribute") != std::string::npos)
        continue;
      out.push_back({prefix, std::stoul((*it)[2], nullptr, 16), std::stoul((*it)[3]), (*it)[4]});
    }
    return out;
  };
  auto size = [&] {
    std::ifstream in(trace, std::ios::binary | std::ios::ate);
    return static_cast<std::size_t>(in.tellg());
  };
  using Want = std::vector<std::pair<unsigned long, unsigned long>>;
  auto check = [](const std::vector<Entry>& got, const std::string& prefix, const Want& want) {
    std::vector<std::pair<unsigned long, unsigned long>> seen;
    for (const Entry& e : got)
      if (e.prefix == prefix) seen.emplace_back(e.type, e.length);
    EXPECT_EQ(seen, want) << prefix;
  };
  const unsigned long n = c.size();

  std::size_t from = size();
  ASSERT_EQ(p11.GenerateKeyPair(&name, 2, nullptr, nullptr), CKR_OK);
  std::vector<Entry> got = entries(from);
  check(got, "Pub ", Want{{CKA_CLASS, 8}, {CKA_TOKEN, 1}, {CKA_PRIVATE, 1}, {CKA_ID, n},
                          {CKA_KEY_TYPE, 8}, {CKA_MODULUS_BITS, 4}, {CKA_PUBLIC_EXPONENT, 3},
                          {CKA_LABEL, 7}, {CKA_KAVRO_KEY_SPEC, 1}, {CKA_KAVRO_CONTAINER, n}});
  check(got, "Pri ", Want{{CKA_CLASS, 8}, {CKA_TOKEN, 1}, {CKA_PRIVATE, 1}, {CKA_ID, n},
                          {CKA_KEY_TYPE, 8}, {CKA_SIGN, 1}, {CKA_LABEL, 7},
                          {CKA_KAVRO_KEY_SPEC, 1}, {CKA_KAVRO_CONTAINER, n}});
  for (const Entry& e : got) {
    if (e.type == CKA_MODULUS_BITS) {
      EXPECT_EQ(e.value.substr(0, 11), "00 04 00 00");
    }
    if (e.type == CKA_LABEL) {
      EXPECT_EQ(e.value.substr(0, 20),
                e.prefix == "Pub " ? "70 75 62 6B 65 79 00" : "70 72 69 6B 65 79 00");
    }
  }

  EVP_PKEY* key = TestPki::RsaKey(1024);
  Bytes blob = Me9Blob(key, 128);
  tag_H_DATA br = Rec(blob);
  from = size();
  ASSERT_EQ(p11.ImportPriKey(&name, 3, &br), CKR_OK);
  got = entries(from);
  // A random key's private parts may be a byte shorter than their slice: each goes with its own
  // width, as the blob's length table gives it.
  auto width = [&](int i) {
    std::uint32_t w = 0;
    std::memcpy(&w, &blob[4 + 4 * i], 4);
    return static_cast<unsigned long>(w);
  };
  const Want priImport = {{CKA_CLASS, 8}, {CKA_TOKEN, 1}, {CKA_PRIVATE, 1}, {CKA_LABEL, 7},
                          {CKA_ID, n}, {CKA_KEY_TYPE, 8}, {CKA_MODULUS, 128},
                          {CKA_PUBLIC_EXPONENT, 3}, {CKA_PRIVATE_EXPONENT, width(2)},
                          {CKA_PRIME_1, width(3)}, {CKA_PRIME_2, width(4)},
                          {CKA_EXPONENT_1, width(5)}, {CKA_EXPONENT_2, width(6)},
                          {CKA_COEFFICIENT, width(7)}, {CKA_KAVRO_KEY_SPEC, 1},
                          {CKA_KAVRO_CONTAINER, n}};
  Want pubImport = {{CKA_CLASS, 8}, {CKA_TOKEN, 1}, {CKA_PRIVATE, 1}, {CKA_LABEL, 7},
                    {CKA_ID, n}, {CKA_KEY_TYPE, 8}, {CKA_MODULUS, 128}, {CKA_PUBLIC_EXPONENT, 3},
                    {CKA_KAVRO_KEY_SPEC, 1}, {CKA_KAVRO_CONTAINER, n}};
  Want both = priImport;
  both.insert(both.end(), pubImport.begin(), pubImport.end());
  check(got, "C_CreateObject ", both);
  // The private exponent reaches no trace (its first bytes as the traces would show them).
  char hex[3 * 12 + 1] = {};
  for (int k = 0; k < 12; ++k) std::snprintf(hex + 3 * k, 4, "%02X ", blob[3 * 128 + k]);
  std::ifstream p11Trace(trace, std::ios::binary);
  const std::string p11Text((std::istreambuf_iterator<char>(p11Trace)),
                            std::istreambuf_iterator<char>());
  EXPECT_EQ(p11Text.find(hex), std::string::npos);
  EXPECT_EQ(rnbtest::BankLog().find(hex), std::string::npos);

  // A public key of its own has no label; a certificate's label is "cert" with its zero byte.
  Bytes modulus = TestPki::RsaModulus(key), exponent = {1, 0, 1};
  tag_H_DATA mr = Rec(modulus), er = Rec(exponent);
  from = size();
  ASSERT_EQ(p11.ImportPubKey(&name, 4, &mr, &er), CKR_OK);
  check(entries(from), "C_CreateObject ",
        Want{{CKA_CLASS, 8}, {CKA_TOKEN, 1}, {CKA_PRIVATE, 1}, {CKA_ID, n}, {CKA_KEY_TYPE, 8},
             {CKA_MODULUS, 128}, {CKA_PUBLIC_EXPONENT, 3}, {CKA_KAVRO_KEY_SPEC, 1},
             {CKA_KAVRO_CONTAINER, n}});
  TestPki::X509Ptr cert = TestPki::MakeCert(key, {});
  Bytes der = TestPki::ToDer(cert.get());
  Bytes subject = TestPki::ToDer(X509_get_subject_name(cert.get()));
  tag_H_DATA dr = Rec(der), sr = Rec(subject);
  from = size();
  ASSERT_EQ(p11.ImportCert(&name, 4, &dr, &sr), CKR_OK);
  check(entries(from), "C_CreateObject ",
        Want{{CKA_CLASS, 8}, {CKA_TOKEN, 1}, {CKA_PRIVATE, 1}, {CKA_LABEL, 5}, {CKA_ID, n},
             {CKA_CERTIFICATE_TYPE, 8}, {CKA_SUBJECT, subject.size()}, {CKA_VALUE, der.size()},
             {CKA_KAVRO_KEY_SPEC, 1}, {CKA_KAVRO_CONTAINER, n}});
}

// The key's block cipher with session keys: one call equals two halves, each part on the key
// in pieces of whole blocks; OpenSSL agrees; decryption gives the data back.
TEST_F(P11Ops, BlockCipherWithSessionKeys) {
  const struct {
    unsigned int type;
    const char* openssl;
  } kinds[] = {{static_cast<unsigned>(CKK_KAVRO_KEY16), "SM4-ECB"},
               {static_cast<unsigned>(CKK_KAVRO_KEY32), "AES-256-ECB"}};
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.openssl);
    void* key = nullptr;
    ASSERT_EQ(p11.GenerateKey(kind.type, &key), CKR_OK);
    Bytes value(64, 0);
    tag_H_DATA vr = Rec(value);
    ASSERT_EQ(p11.ExportSessionKey(key, &vr), CKR_OK);
    value.resize(vr.dwLen);
    Bytes data = rnbtest::Pattern(32, 3);

    const std::size_t before = Sent("k", "008A");
    Bytes whole(32, 0xEE);
    tag_H_DATA in = Rec(data), out = Rec(whole);
    ASSERT_EQ(p11.DevCipherEncrypt(kind.type, key, 1, 1, &in, &out), CKR_OK);
    ASSERT_EQ(out.dwLen, 32u);
    const std::size_t oneCall = Sent("k", "008A") - before;
    EXPECT_GE(oneCall, 1u) << "the key's block cipher ran";
    EXPECT_EQ(whole, rnbtest::OpensslCipher(kind.openssl, value, data, true));

    Bytes halves(32, 0xEE);
    Bytes first(data.begin(), data.begin() + 16), second(data.begin() + 16, data.end());
    tag_H_DATA in1 = Rec(first), in2 = Rec(second);
    tag_H_DATA out1 = {halves.data(), 16}, out2 = {halves.data() + 16, 16};
    ASSERT_EQ(p11.DevCipherEncrypt(kind.type, key, 1, 0, &in1, &out1), CKR_OK);
    ASSERT_EQ(p11.DevCipherEncrypt(kind.type, key, 0, 1, &in2, &out2), CKR_OK);
    EXPECT_EQ(out1.dwLen + out2.dwLen, 32u);
    EXPECT_EQ(halves, whole);
    EXPECT_EQ(Sent("k", "008A") - before, oneCall + 2) << "one piece per half";

    Bytes back(32, 0xEE);
    tag_H_DATA cin = Rec(whole), bout = Rec(back);
    ASSERT_EQ(p11.DevCipherDecrypt(kind.type, key, 1, 1, &cin, &bout), CKR_OK);
    EXPECT_EQ(Head(back, bout.dwLen), data);
    // A key type of neither size takes the 16-byte mechanism.
    if (kind.type == CKK_KAVRO_KEY16) {
      Bytes other(32, 0xEE);
      tag_H_DATA oout = Rec(other);
      ASSERT_EQ(p11.DevCipherEncrypt(0x80001300u, key, 1, 1, &in, &oout), CKR_OK);
      EXPECT_EQ(other, whole);
    }
  }
}

// RSA with a container's imported pair: the library encrypts with its public key, OpenSSL
// decrypts with the private key.
TEST_F(P11Ops, RsaWithAContainersKeys) {
  ASSERT_EQ(Login(), CKR_OK);
  std::string c = rnbtest::NewContainerName();
  tag_H_DATA name = Rec(c);
  EVP_PKEY* key = TestPki::RsaKey(2048);
  Bytes blob = Me9Blob(key, 256);
  tag_H_DATA br = Rec(blob);
  ASSERT_EQ(p11.ImportPriKey(&name, 1, &br), CKR_OK);
  Bytes secret = B("a session key of 16");
  Bytes sealed(256, 0);
  tag_H_DATA in = Rec(secret), out = Rec(sealed);
  ASSERT_EQ(p11.Encrypt(&name, 1, &in, &out), CKR_OK);
  ASSERT_EQ(out.dwLen, 256u);
  rnbtest::Ctx ctx(EVP_PKEY_CTX_new(key, nullptr));
  ASSERT_GT(EVP_PKEY_decrypt_init(ctx.get()), 0);
  ASSERT_GT(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING), 0);
  Bytes opened(256);
  std::size_t n = opened.size();
  ASSERT_GT(EVP_PKEY_decrypt(ctx.get(), opened.data(), &n, sealed.data(), sealed.size()), 0);
  EXPECT_EQ(Head(opened, static_cast<std::uint32_t>(n)), secret);
  Bytes small(100, 0);
  tag_H_DATA smallOut = Rec(small);
  EXPECT_EQ(p11.Encrypt(&name, 1, &in, &smallOut), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(p11.Encrypt(&name, 2, &in, &out), CKR_DATA_INVALID) << "no key of that key spec";

  Bytes back(256, 0);
  tag_H_DATA sealedIn = Rec(sealed), backOut = Rec(back);
  // The library offers no RSA decryption: its code comes back unchanged, the record as it was.
  EXPECT_EQ(p11.Decrypt(&name, 1, &sealedIn, &backOut), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(backOut.dwLen, 256u);
  EXPECT_EQ(p11.Decrypt(&name, 2, &sealedIn, &backOut), CKR_DATA_INVALID);
}

// PKCS#7 of a signature the key made, in both forms, checked by openssl cms; Base64 sizes.
TEST_F(P11Ops, PackagingChecksWithOpenssl) {
  const rnbtest::ProvisionedPair pair =
      rnbtest::Provision(slot, Dir("k"), rnbtest::Pair(rnbtest::kAlgRsa, 3, 2, "Packer"));
  ASSERT_FALSE(::testing::Test::HasFailure());
  Reload();
  ASSERT_EQ(Login(), CKR_OK);
  std::string c = pair.container;
  Bytes content = B("transfer 250.00 to 6222 0000 1111 2222");
  CK_RV rv = 0;
  // The SignedData names SHA-1 as its digest.
  Bytes signature = SignWith(c, 2, CKM_SHA1_RSA_PKCS, content, &rv);
  ASSERT_EQ(rv, CKR_OK);
  Bytes cert = pair.certDer;

  auto pack = [&](signed char raw, unsigned char* out, unsigned int* outLen) {
    return p11.PackageP7(raw, cert.data(), static_cast<unsigned>(cert.size()), signature.data(),
                         static_cast<unsigned>(signature.size()), content.data(),
                         static_cast<unsigned>(content.size()), out, outLen);
  };
  unsigned int derSize = 0, textSize = 0;
  ASSERT_EQ(pack(1, nullptr, &derSize), CKR_OK);
  ASSERT_EQ(pack(0, nullptr, &textSize), CKR_OK);
  EXPECT_EQ(textSize, 2 * derSize) << "the text's size is told as twice the DER's";
  Bytes der(derSize, 0xEE);
  unsigned int room = derSize - 1;
  EXPECT_EQ(pack(1, der.data(), &room), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(room, derSize);
  EXPECT_EQ(der, Bytes(derSize, 0xEE));
  room = derSize;
  ASSERT_EQ(pack(1, der.data(), &room), CKR_OK);
  EXPECT_EQ(room, derSize);
  Bytes text(textSize, 0xEE);
  room = textSize;
  ASSERT_EQ(pack(0, text.data(), &room), CKR_OK);
  ASSERT_LT(room, textSize);
  EXPECT_EQ(text[room], 0xEE) << "out receives the text only";
  text.resize(room);
  Bytes exact(room, 0xEE);
  unsigned int shortRoom = room - 1;
  EXPECT_EQ(pack(0, exact.data(), &shortRoom), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(shortRoom, room);
  EXPECT_EQ(exact, Bytes(room, 0xEE));

  OpensslCli::TempDir dir;
  const std::string pem = rnbtest::Pem(rnbtest::DefaultCa().cert.get());
  const std::string ca = dir.Write("ca.pem", Bytes(pem.begin(), pem.end()));
  const std::string p7 = dir.Write("p7.der", der);
  const std::string out = dir.Path() + "/content.out";
  const OpensslCli::Result verified =
      OpensslCli::Run("cms -verify -binary -inform DER -in " + p7 + " -CAfile " + ca +
                      " -purpose any -out " + out);
  EXPECT_EQ(verified.status, 0) << verified.output;
  EXPECT_EQ(dir.Read("content.out"), content);
  const std::string b64 = dir.Write("p7.b64", text);
  const OpensslCli::Result decoded =
      OpensslCli::Run("base64 -d -in " + b64 + " -out " + dir.Path() + "/p7b.der");
  EXPECT_EQ(decoded.status, 0) << decoded.output;
  EXPECT_EQ(dir.Read("p7b.der"), der) << "the text is the DER's Base64";

  // Base64Code: the size query is exactly what the call writes; a room one short is refused.
  unsigned int size = 0;
  ASSERT_EQ(p11.Base64Code(cert.data(), static_cast<unsigned>(cert.size()), nullptr, &size),
            CKR_OK);
  Bytes encoded(size + 8, 0xEE);
  unsigned int written = size - 1;
  EXPECT_EQ(p11.Base64Code(cert.data(), static_cast<unsigned>(cert.size()), encoded.data(),
                           &written),
            CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(written, size);
  EXPECT_EQ(encoded, Bytes(size + 8, 0xEE));
  written = size + 8;
  ASSERT_EQ(p11.Base64Code(cert.data(), static_cast<unsigned>(cert.size()), encoded.data(),
                           &written),
            CKR_OK);
  EXPECT_EQ(written, size);
  EXPECT_EQ(encoded[size], 0xEE);
  const std::string lines(encoded.begin(), encoded.begin() + size);
  EXPECT_EQ(lines.find('\n'), 64u);
  EXPECT_EQ(lines.back(), '\n');

  // Through the wrapper: the same sizes, converted codes.
  Kavro::CKavroP11 wrapper;
  ASSERT_EQ(wrapper.Init(KavroPaths::kP11Library), CKR_OK);
  unsigned int wrapped = 0;
  EXPECT_EQ(wrapper.PackagePKCS7(1, cert.data(), static_cast<unsigned>(cert.size()),
                                 signature.data(), static_cast<unsigned>(signature.size()),
                                 content.data(), static_cast<unsigned>(content.size()), nullptr,
                                 &wrapped),
            0);
  EXPECT_EQ(wrapped, derSize);
  wrapped = 1;
  EXPECT_EQ(wrapper.Base64Code(cert.data(), static_cast<unsigned>(cert.size()), encoded.data(),
                               &wrapped),
            1);
}

// The wrapper on keys: device selection takes the first key listed; the certificate listings
// in both forms with exact rooms and rooms one short; codes passed on or converted.
TEST_F(P11Ops, WrapperSelectsAndLists) {
  const rnbtest::ProvisionedPair a =
      rnbtest::Provision(slot, Dir("k"), rnbtest::Pair(rnbtest::kAlgRsa, 3, 2, "First Holder"));
  const rnbtest::ProvisionedPair b =
      rnbtest::Provision(slot, Dir("k"), rnbtest::Pair(rnbtest::kAlgSm2, 4, 1, "Second Holder"));
  ASSERT_FALSE(::testing::Test::HasFailure());
  Reload();
  const std::uint32_t second = Plug("k2", {{"model", "8436"}});
  unsigned int listed[4] = {}, count = 4;
  ASSERT_EQ(p11.GetSlotList(listed, &count), CKR_OK);
  ASSERT_EQ(count, 2u);

  Kavro::CKavroP11 wrapper;
  ASSERT_EQ(wrapper.ConnectDevice(), 0);
  EXPECT_EQ(wrapper.SelectedSlot(), listed[0]) << "the first key listed";
  EXPECT_NE(wrapper.Access().Session(), 0u);
  // The listing is of the selected key: on the other key's session it would be empty.
  if (listed[0] != slot) {
    ASSERT_EQ(wrapper.OpenSession(slot), CKR_OK);
  }

  // Which certificate comes first is the search's order; both forms agree on it.
  std::vector<unsigned char> names, certs;
  ASSERT_EQ(p11.GetKavroCerts(names, certs), CKR_OK);
  const std::string firstName(names.begin() + 2, names.begin() + 2 + names[1]);
  const rnbtest::ProvisionedPair& first = firstName == a.container ? a : b;
  char name[512];
  std::memset(name, 0x55, sizeof(name));
  Bytes cert(4096, 0xEE);
  unsigned int certLen = static_cast<unsigned>(first.certDer.size());
  int keySpec = -1;
  ASSERT_EQ(wrapper.EnumCertDNFromToken(name, sizeof(name), cert.data(), &certLen, &keySpec), 0);
  EXPECT_EQ(Head(cert, certLen), first.certDer);
  EXPECT_EQ(keySpec, first.keySpec);
  EXPECT_EQ(std::string(name), first.container) << "with its zero byte";
  // Rooms too small: 1, the certificate's room reported, nothing past the room.
  certLen = static_cast<unsigned>(first.certDer.size() - 1);
  std::fill(cert.begin(), cert.end(), 0xEE);
  EXPECT_EQ(wrapper.EnumCertDNFromToken(name, sizeof(name), cert.data(), &certLen, &keySpec), 1);
  EXPECT_EQ(certLen, first.certDer.size());
  EXPECT_EQ(cert, Bytes(cert.size(), 0xEE));
  certLen = static_cast<unsigned>(first.certDer.size());
  EXPECT_EQ(wrapper.EnumCertDNFromToken(name, static_cast<int>(first.container.size()),
                                        cert.data(), &certLen, &keySpec),
            1)
      << "no room for the name's zero byte";

  // All records: two certificate records and two name records end to end.
  unsigned int certsLen = static_cast<unsigned>(certs.size());
  Bytes allCerts(certs.size(), 0xEE);
  Bytes allNames(names.size() + 4, 0xEE);
  ASSERT_EQ(wrapper.EnumCertDNFromTokenEx(reinterpret_cast<char*>(allNames.data()),
                                          static_cast<int>(names.size()), allCerts.data(),
                                          &certsLen, nullptr),
            0);
  EXPECT_EQ(certsLen, certs.size());
  EXPECT_EQ(allCerts, certs);
  EXPECT_EQ(Head(allNames, static_cast<std::uint32_t>(names.size())), names);
  EXPECT_EQ(allNames[names.size()], 0xEE);
  EXPECT_EQ(certs.size(), a.certDer.size() + b.certDer.size() + 4);
  EXPECT_EQ(names.size(), a.container.size() + b.container.size() + 4);
  certsLen = static_cast<unsigned>(certs.size() - 1);
  EXPECT_EQ(wrapper.EnumCertDNFromTokenEx(reinterpret_cast<char*>(allNames.data()),
                                          static_cast<int>(names.size()), allCerts.data(),
                                          &certsLen, nullptr),
            1);
  EXPECT_EQ(certsLen, certs.size());
  certsLen = static_cast<unsigned>(certs.size());
  EXPECT_EQ(wrapper.EnumCertDNFromTokenEx(reinterpret_cast<char*>(allNames.data()),
                                          static_cast<int>(names.size() - 1), allCerts.data(),
                                          &certsLen, nullptr),
            1);

  // Container state through the wrapper: lengths written back; a missing pair 0x20 unchanged;
  // nothing to delete 18.
  std::string container = a.container;
  unsigned int id = 0, algorithm = 0, type = 0;
  Bytes pub(512, 0), certOut(4096, 0);
  unsigned int pubLen = 512, certOutLen = 4096;
  ASSERT_EQ(wrapper.GetContainerState(&container[0], a.keySpec, &id, &algorithm, &type, pub.data(),
                                      &pubLen, certOut.data(), &certOutLen),
            CKR_OK);
  EXPECT_EQ(Head(pub, pubLen), a.publicKey);
  EXPECT_EQ(Head(certOut, certOutLen), a.certDer);
  EXPECT_EQ(id, a.keyPairId);
  EXPECT_EQ(wrapper.GetContainerState(&container[0], 7, &id, &algorithm, &type, pub.data(),
                                      &pubLen, certOut.data(), &certOutLen),
            CKR_DATA_INVALID);
  tag_H_DATA n = Rec(container);
  EXPECT_EQ(wrapper.DeleteObject(&n, 7, 0), 18);
  unsigned long conLen = 0;
  Bytes conList(256, 0);
  ASSERT_EQ(wrapper.EnumConFromToken(conList.data(), static_cast<int>(conList.size()), conLen), 0);
  EXPECT_EQ(conLen, a.container.size() + b.container.size() + 4);
  Unplug("k2", second);
}

// Another application on the key of slot args[0] (the installed library loaded by path), logged
// in: labels the private key of the container args[1] args[2].
RNB_BODY(RenamesTheContainersKey) {
  void* module = ::dlopen(KavroPaths::kP11Library, RTLD_NOW);
  CK_C_GetFunctionList get =
      module != nullptr
          ? reinterpret_cast<CK_C_GetFunctionList>(::dlsym(module, "C_GetFunctionList"))
          : nullptr;
  CK_FUNCTION_LIST_PTR f = nullptr;
  if (get == nullptr || get(&f) != CKR_OK || f->C_Initialize(nullptr) != CKR_OK) return 1;
  const CK_SLOT_ID slot = static_cast<CK_SLOT_ID>(call.Int(0));
  CK_SESSION_HANDLE s = 0;
  std::string pin = prov::kDefaultUserPin;
  std::string container = call.Text(1), label = call.Text(2);
  CK_OBJECT_CLASS priClass = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &priClass, sizeof priClass},
                      {CKA_KAVRO_CONTAINER, container.data(), container.size()}};
  CK_ATTRIBUTE named[] = {{CKA_LABEL, label.data(), label.size()}};
  CK_OBJECT_HANDLE h = 0;
  CK_ULONG found = 0;
  CK_RV rv = f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s);
  if (rv == CKR_OK)
    rv = f->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size());
  if (rv == CKR_OK) rv = f->C_FindObjectsInit(s, t, 2);
  if (rv == CKR_OK) rv = f->C_FindObjects(s, &h, 1, &found);
  if (rv == CKR_OK) rv = f->C_FindObjectsFinal(s);
  if (rv == CKR_OK && found != 1) rv = CKR_KEY_HANDLE_INVALID;
  if (rv == CKR_OK) rv = f->C_SetAttributeValue(s, h, named, 1);
  f->C_Finalize(nullptr);
  return static_cast<std::uint32_t>(rv);
}

// A PKCS#11 application's kept handle of a key the bank plug-in enrolled (its records as
// enrolment writes them, without a stamp: the token library gives them theirs) signs through
// another process's renames of the key, and a new search finds it under the same handle. A
// private-key record an older store left without a stamp is told by its whole record: another
// process's rename ends the handle (an operation's start answers CKR_KEY_HANDLE_INVALID); a new
// search finds the key again under another handle, which signs and, the rename having given the
// record its stamp, keeps through the next rename. OpenSSL checks every signature.
TEST_F(P11Ops, AKeptHandleOfAnEnrolledKeySignsThroughAnotherProcessesRename) {
  const rnbtest::ProvisionedPair pair =
      rnbtest::Provision(slot, Dir("k"), rnbtest::Pair(rnbtest::kAlgRsa, 3, 2, "Holder"));
  ASSERT_FALSE(HasFailure());
  CK_FUNCTION_LIST_PTR f = p11.FunctionList();
  ASSERT_NE(f, nullptr);
  CK_SESSION_HANDLE s = 0;
  ASSERT_EQ(f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_OK);
  std::string pin = prov::kDefaultUserPin;
  ASSERT_EQ(f->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size()),
            CKR_OK);
  std::string container = pair.container;
  const auto privateKey = [&] {
    CK_OBJECT_CLASS priClass = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &priClass, sizeof priClass},
                        {CKA_KAVRO_CONTAINER, container.data(), container.size()}};
    CK_OBJECT_HANDLE h[2] = {};
    CK_ULONG found = 0;
    EXPECT_EQ(f->C_FindObjectsInit(s, t, 2), CKR_OK);
    EXPECT_EQ(f->C_FindObjects(s, h, 2, &found), CKR_OK);
    EXPECT_EQ(f->C_FindObjectsFinal(s), CKR_OK);
    return found == 1 ? h[0] : CK_OBJECT_HANDLE{0};
  };
  const Bytes message = B("pay 30.00 to account 6222 0000 3333");
  const auto signs = [&](CK_OBJECT_HANDLE h) {
    CK_MECHANISM m = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    CK_RV rv = f->C_SignInit(s, &m, h);
    if (rv != CKR_OK) return rv;
    Bytes signature(256);
    CK_ULONG n = signature.size();
    Bytes data = message;
    rv = f->C_Sign(s, data.data(), data.size(), signature.data(), &n);
    signature.resize(n);
    EXPECT_TRUE(rv != CKR_OK || rnbtest::RsaVerifies(pair.key.get(), EVP_sha256(),
                                                      rnbtest::Digest(EVP_sha256(), message),
                                                      signature));
    return rv;
  };
  const auto renamed = [&](const char* label) {
    return rnbtest::InChild("RenamesTheContainersKey",
                            {std::to_string(slot), container, label});
  };
  // Stamped as stored: the kept handle signs through two renames, and is the one found.
  const CK_OBJECT_HANDLE kept = privateKey();
  ASSERT_NE(kept, 0u);
  ASSERT_EQ(signs(kept), CKR_OK);
  for (const char* label : {"renamed once", "renamed twice"}) {
    SCOPED_TRACE(label);
    ASSERT_EQ(renamed(label), 0u);
    EXPECT_EQ(signs(kept), CKR_OK);
    EXPECT_EQ(privateKey(), kept) << "found under the same handle";
  }

  // The same record as an older store left it, without its stamp (written over by index).
  const std::uint32_t entry = static_cast<std::uint32_t>(kept & 0xFFFF);
  std::uint32_t length = 0;
  ASSERT_EQ(KavroT_ReadObject(slot | KAVROT_SLOT_SKIP_PIN_CHECK, 1, entry, nullptr, &length), 0u);
  Bytes record(length);
  ASSERT_EQ(KavroT_ReadObject(slot | KAVROT_SLOT_SKIP_PIN_CHECK, 1, entry, record.data(), &length),
            0u);
  Bytes unstamped = rnbtest::Without(record, CKA_KAVRO_STAMP);
  ASSERT_LT(unstamped.size(), record.size());
  ASSERT_EQ(KavroT_UpdateObject(slot, 0, entry, unstamped.data(),
                                static_cast<std::uint32_t>(unstamped.size())),
            0u);
  const CK_OBJECT_HANDLE old = privateKey();
  ASSERT_NE(old, 0u);
  ASSERT_EQ(signs(old), CKR_OK);
  ASSERT_EQ(renamed("renamed unstamped"), 0u);
  EXPECT_EQ(signs(old), CKR_KEY_HANDLE_INVALID) << "the first rename ends the handle";
  const CK_OBJECT_HANDLE again = privateKey();
  ASSERT_NE(again, 0u);
  EXPECT_NE(again, old);
  EXPECT_EQ(signs(again), CKR_OK);
  ASSERT_EQ(renamed("renamed stamped"), 0u);
  EXPECT_EQ(signs(again), CKR_OK) << "stamped by the first rename";
  EXPECT_EQ(privateKey(), again);
  EXPECT_EQ(f->C_Logout(s), CKR_OK);
  EXPECT_EQ(f->C_CloseSession(s), CKR_OK);
}

}  // namespace
