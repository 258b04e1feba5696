// The helpers' symbols: exported only from the build that libW5Token_RNB links whole
// (RNB_EXPORTS_OSSL=1); hidden wherever else they are compiled in; internal C++ and the SM
// code never exported, and nothing of ours under a libcrypto name.
#include <dlfcn.h>
#include <link.h>

#include <string>

#include <gtest/gtest.h>

namespace {

struct Module {
    explicit Module(const char* path) : handle(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {}
    ~Module() {
        if (handle != nullptr) dlclose(handle);
    }
    // Defined by the module itself (not by a library it depends on, such as libcrypto).
    bool Has(const char* symbol) const {
        void* address = dlsym(handle, symbol);
        Dl_info info{};
        link_map* map = nullptr;
        if (address == nullptr || dladdr(address, &info) == 0 ||
            dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0)
            return false;
        return info.dli_fname != nullptr && std::string(info.dli_fname) == map->l_name;
    }
    void* handle;
};

const char* const kExports[] = {
    "Ossl_DigestInit",    "Ossl_DigestUpdate",  "Ossl_DigestFinal",      "Ossl_DigestUpdateEx",
    "Ossl_EncryptInitEx", "Ossl_EncryptInit",   "Ossl_EncryptUpdate",    "Ossl_EncryptFinal",
    "Ossl_DecryptInitEx", "Ossl_DecryptInit",   "Ossl_DecryptUpdate",    "Ossl_DecryptFinal",
    "Ossl_RC2_SetKey",    "Ossl_Cipher_SetPadding", "Ossl_BytesToKey",   "Ossl_GetBytes",
    "ALG_Digest",         "ALG_Encrypt",        "ALG_Decrypt",
    "Ossl_RsaPublic_crypt", "Ossl_RsaPrivate_crypt", "Ossl_RsaPublic_d2i", "Ossl_RsaPublic_i2d",
    "Ossl_RsaPrivate_d2me", "Ossl_DigestEncode", "Ossl_DigestDecode", "Ossl_GetHashNID",
    "Ossl_GetCertPublicKeyN", "Ossl_Base64Encode", "Ossl_Base64Decode", "Ossl_Base64_P7_FileData",
    "Ossl_ParseCertDN",   "Ossl_ParseCertIssure", "Ossl_PKCS7_Sign",     "Ossl_PKCS7_free",
    "Ossl_PackP7",        "Ossl_PKCS7_Verify",  "Ossl_GetCertFromP7",    "Ossl_GetCertAndPubKeyFromP7",
    "Ossl_PackageP10",    "Ossl_Z_SM3",         "Ossl_GetNFromX509Req",  "Ossl_GetCert_PubKey",
};

const char* const kNeverExported[] = {
    "_ZN7OpenAlg17X_asn1_put_lengthEPPhi",  // OpenAlg::X_asn1_put_length
    "ECDSA_SIG_simple_new",
    "_Z24Ossl_CriterionPrivateKeyPhj",  // Ossl_CriterionPrivateKey: internal to the token library
    "EVP_sm3", "EVP_sm4_ecb", "EVP_sm4_cbc", "SM3_Init",
    "PKCS7_get_octet_string", "PKCS7_type_is_other", "PKCS7_dataInit", "PKCS7_signatureVerify",
};

}  // namespace

TEST(Visibility, ExportedBuildExportsTheFamilies) {
    Module m(RNB_EXPORTED_PROBE);
    ASSERT_NE(m.handle, nullptr) << dlerror();
    for (const char* s : kExports) EXPECT_TRUE(m.Has(s)) << s;
    for (const char* s : kNeverExported) EXPECT_FALSE(m.Has(s)) << s;
}

TEST(Visibility, HiddenBuildExportsNothing) {
    Module m(RNB_HIDDEN_PROBE);
    ASSERT_NE(m.handle, nullptr) << dlerror();
    for (const char* s : kExports) EXPECT_FALSE(m.Has(s)) << s;
    for (const char* s : kNeverExported) EXPECT_FALSE(m.Has(s)) << s;
}
