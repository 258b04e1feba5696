// Small helpers shared by the SM tests: hex conversion, reproducible random bytes and owners
// for the OpenSSL objects the tests make.
#ifndef RNB_TESTS_SM_TEST_UTIL_H
#define RNB_TESTS_SM_TEST_UTIL_H

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace smtest {

using Bytes = std::vector<unsigned char>;

// Reads two characters at a time as one base-16 byte; an odd last character is ignored, so "abc"
// gives the single byte 0xab.
inline Bytes from_hex(const std::string& hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Writes each byte as two lowercase digits, high half first, so 0x5a becomes "5a" and the result
// is always 2n characters long.
inline std::string to_hex(const unsigned char* p, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}
inline std::string to_hex(const Bytes& b) { return to_hex(b.data(), b.size()); }

// A seeded generator so that a failing case can be repeated.
class Random {
public:
    explicit Random(std::uint32_t seed) : gen_(seed) {}
    // Each byte is the low 8 bits of one generator draw, so the same seed gives the same byte
    // sequence.
    Bytes bytes(std::size_t n) {
        Bytes b(n);
        for (auto& c : b) c = static_cast<unsigned char>(gen_());
        return b;
    }
    // Returns 0 when n is 0 instead of dividing by zero; otherwise a value in [0, n) taken by
    // modulo.
    std::size_t below(std::size_t n) { return n == 0 ? 0 : gen_() % n; }

private:
    std::mt19937 gen_;
};

// One deleter with an overload per OpenSSL type, so a single Owned<T> alias picks the matching
// free function from the pointer's type.
struct Free {
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
    void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
    void operator()(EC_KEY* p) const { EC_KEY_free(p); }
    void operator()(EC_GROUP* p) const { EC_GROUP_free(p); }
    void operator()(EC_POINT* p) const { EC_POINT_free(p); }
    void operator()(BIGNUM* p) const { BN_free(p); }
    void operator()(BN_CTX* p) const { BN_CTX_free(p); }
    void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(X509_REQ* p) const { X509_REQ_free(p); }
    void operator()(X509_PUBKEY* p) const { X509_PUBKEY_free(p); }
    void operator()(ASN1_STRING* p) const { ASN1_STRING_free(p); }
};
// Owned<T> frees its object through Free when it goes out of scope; a T without a Free overload
// does not compile.
template <typename T>
using Owned = std::unique_ptr<T, Free>;

}  // namespace smtest

#endif
