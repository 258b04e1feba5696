// What the DER writers produce, checked by the openssl command as a bank's server would.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "KavroOssl.h"
#include "OpenAlg.h"
#include "OpensslCli.h"
#include "TestPki.h"

using namespace TestPki;
using OpenAlg::CPkcs10;
using OpenAlg::CPkcs7;

// The SignedData is built with CPkcs7 from an RSA signature made outside it, for SHA-1 and
// SHA-256, each with attached and detached content. The openssl smime command must then verify it.
// -noverify skips the certificate chain, so only the signature and the content are judged.
TEST(OpensslCommand, VerifiesOurRsaSignedData) {
    OpensslCli::TempDir dir;
    X509Ptr cert = MakeCert(RsaKey(2048), CertSpec{});
    const Bytes certDer = ToDer(cert.get());
    const Bytes content = Str("pay 42.00 to 6222000011112222\n");
    struct Case {
        int hash;
        const EVP_MD* md;
        bool attached;
    } cases[] = {{CPkcs7::SHA1, EVP_sha1(), true},
                 {CPkcs7::SHA1, EVP_sha1(), false},
                 {CPkcs7::SHA256, EVP_sha256(), true},
                 {CPkcs7::SHA256, EVP_sha256(), false}};
    // The content file is written once. Detached cases give it to openssl with -content, because
    // their SignedData carries none.
    const std::string data = dir.Write("content.bin", content);
    for (const Case& c : cases) {
        const Bytes sig = SignRsa(RsaKey(2048), c.md, content);
        CPkcs7 p7(false, CPkcs7::MODE_PKCS7);
        // A null content pointer makes the SignedData detached, while the length is passed either
        // way.
        ASSERT_TRUE(p7.MakeSignedData(static_cast<CPkcs7::HASHTYPE>(c.hash),
                                      c.attached ? content.data() : nullptr,
                                      static_cast<int>(content.size()), certDer.data(),
                                      static_cast<int>(certDer.size()), sig.data(),
                                      static_cast<int>(sig.size())));
        unsigned int len = 0;
        // GetBytes takes two calls: with a null buffer it only sets len to the size needed, and
        // the second call fills a buffer of that size.
        p7.GetBytes(nullptr, &len);
        Bytes der(len);
        ASSERT_EQ(p7.GetBytes(der.data(), &len), 1);
        const std::string in = dir.Write("signed.p7", der);
        const std::string out = dir.Path() + "/verified.bin";
        // -binary stops MIME line-ending translation, so the output file can be compared with the
        // content byte for byte.
        const OpensslCli::Result r =
            OpensslCli::Run("smime -verify -binary -noverify -inform DER -in " + in + " -out " +
                            out + (c.attached ? "" : " -content " + data));
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_NE(r.output.find("Verification successful"), std::string::npos) << r.output;
        EXPECT_EQ(dir.Read("verified.bin"), content);
    }
}

// A request is built in a fixed order. First the subject and public key set the info, and GetBytes
// returns that info to be signed outside. Then SetSignAlg and SetSignData add the signature, and
// GetBytes returns the full DER request. GetBytesLength is read after each stage because the size
// grows once the signature is in.
TEST(OpensslCommand, VerifiesOurRequestsAndShowsTheSubjectInOrder) {
    OpensslCli::TempDir dir;
    struct Case {
        const char* what;
        OpenAlg::KEYPAIR_TYPE type;
        EVP_PKEY* key;
        OpenAlg::HASHTYPE flag;
        const EVP_MD* md;
        std::string extra;
    } cases[] = {
        {"RSA-1024", OpenAlg::KEYPAIR_RSA, RsaKey(1024), OpenAlg::HASH_SHA1, EVP_sha1(), ""},
        {"RSA-2048", OpenAlg::KEYPAIR_RSA, RsaKey(2048), OpenAlg::HASH_SHA256, EVP_sha256(), ""},
        {"SM2", OpenAlg::KEYPAIR_SM2, Sm2Key(), OpenAlg::HASH_SM3, EVP_sm3(),
         std::string(" -vfyopt distid:") + kSm2DefaultId},
    };
    const std::string cn = "Li Si", ou = "Corporate", o = "Test Bank", title = "Manager", c = "CN";
    auto u = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); };
    for (const Case& k : cases) {
        // SM2 keys are handed over as their public point, and RSA keys as their modulus.
        const Bytes key = k.type == OpenAlg::KEYPAIR_SM2 ? Sm2Point(k.key) : RsaModulus(k.key);
        CPkcs10 req;
        // Each length is the byte count of its string, such as 9 for "Corporate" and 2 for "CN".
        // No attribute data follows.
        ASSERT_TRUE(req.SetCertRequestInfo(k.type, u(cn), 5, u(ou), 9, u(o), 9, u(title), 7, u(c),
                                           2, key.data(), static_cast<int>(key.size()), nullptr,
                                           0));
        Bytes info(static_cast<size_t>(req.GetBytesLength()));
        ASSERT_GT(req.GetBytes(info.data(), static_cast<unsigned int>(info.size())), 0);
        const Bytes sig = k.type == OpenAlg::KEYPAIR_SM2 ? SignSm2(k.key, info)
                                                         : SignRsa(k.key, k.md, info);
        ASSERT_TRUE(req.SetSignAlg(k.flag));
        ASSERT_TRUE(req.SetSignData(k.flag, sig.data(), static_cast<int>(sig.size())));
        Bytes der(static_cast<size_t>(req.GetBytesLength()));
        ASSERT_GT(req.GetBytes(der.data(), static_cast<unsigned int>(der.size())), 0);
        const std::string in = dir.Write("request.der", der);
        // For SM2, openssl must be told the distinguishing ID the signature was made with, which
        // the extra option gives as kSm2DefaultId.
        const OpensslCli::Result r = OpensslCli::Run(
            "req -inform DER -in " + in + " -verify -noout -subject -nameopt oneline" + k.extra);
        EXPECT_EQ(r.status, 0) << k.what << "\n" << r.output;
        EXPECT_NE(r.output.find("verify OK"), std::string::npos) << k.what << "\n" << r.output;
        // The items are passed as CN, OU, O, title, C, but the request must list title before O.
        // This string therefore pins the order the builder writes.
        EXPECT_NE(r.output.find("subject=CN = Li Si, OU = Corporate, title = Manager, "
                                "O = Test Bank, C = CN"),
                  std::string::npos)
            << k.what << "\n" << r.output;
    }
}

// The exported request builder, in its two passes (info, then the signed request).
TEST(OpensslCommand, VerifiesRequestsOfTheExport) {
    OpensslCli::TempDir dir;
    struct Case {
        const char* what;
        EVP_PKEY* key;
        unsigned int flag;
        const EVP_MD* md;  // null: SM2
        // When nonzero, title and C are left out of the subject and the builder is told so.
        int threeItems;
        const char* subject;
        std::string extra;
    } cases[] = {
        {"RSA-2048 three items", RsaKey(2048), 0x80000, EVP_sha384(), 1,
         "subject=CN = Li Si, OU = Corporate, O = Test Bank", ""},
        {"SM2 five items", Sm2Key(), 0x400000, nullptr, 0,
         "subject=CN = Li Si, OU = Corporate, title = Manager, O = Test Bank, C = CN",
         std::string(" -vfyopt distid:") + kSm2DefaultId},
    };
    for (const Case& k : cases) {
        Bytes subject;
        const char* const items[] = {"Li Si", "Corporate", "Manager", "Test Bank", "CN"};
        // Each item is written as the byte 03, one length byte, then its bytes; "Corporate", for
        // example, becomes 03 09 followed by nine bytes. A single length byte keeps every item
        // under 256 bytes.
        for (int i = 0; i < 5; ++i) {
            if (k.threeItems && (i == 2 || i == 4)) continue;  // no title, no C
            subject.push_back(0x03);
            subject.push_back(static_cast<unsigned char>(std::strlen(items[i])));
            subject.insert(subject.end(), items[i], items[i] + std::strlen(items[i]));
        }
        const Bytes key = k.md != nullptr ? RsaModulus(k.key) : Sm2Point(k.key);
        unsigned char buf[2048];
        unsigned int len = sizeof(buf);
        // The first pass has no signature and returns the info to be signed. The second pass gets
        // the signature and returns the signed request.
        ASSERT_EQ(Ossl_PackageP10(subject.data(), static_cast<unsigned int>(subject.size()),
                                  key.data(), static_cast<unsigned int>(key.size()), nullptr, 0,
                                  k.flag, buf, &len, k.threeItems),
                  1);
        const Bytes info(buf, buf + len);
        const Bytes sig = k.md != nullptr ? SignRsa(k.key, k.md, info) : SignSm2(k.key, info);
        // The first pass replaced len with the info's length, so the full room must be given
        // again.
        len = sizeof(buf);
        ASSERT_EQ(Ossl_PackageP10(subject.data(), static_cast<unsigned int>(subject.size()),
                                  key.data(), static_cast<unsigned int>(key.size()), sig.data(),
                                  static_cast<unsigned int>(sig.size()), k.flag, buf, &len,
                                  k.threeItems),
                  1);
        const std::string in = dir.Write("export.der", Bytes(buf, buf + len));
        const OpensslCli::Result r = OpensslCli::Run(
            "req -inform DER -in " + in + " -verify -noout -subject -nameopt oneline" + k.extra);
        EXPECT_EQ(r.status, 0) << k.what << "\n" << r.output;
        EXPECT_NE(r.output.find("verify OK"), std::string::npos) << k.what << "\n" << r.output;
        EXPECT_NE(r.output.find(k.subject), std::string::npos) << k.what << "\n" << r.output;
    }
}
