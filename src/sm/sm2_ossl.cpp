// The SM2 method for OpenSSL EC keys: ECDSA's entry points on a key carrying it run SM2.
#include "sm/sm2.h"
#include "sm/sm_openssl.h"

namespace rnb::sm {
namespace {

int sign_adapter(int type, const unsigned char* dgst, int dlen, unsigned char* sig,
                 unsigned int* siglen, const BIGNUM*, const BIGNUM*, EC_KEY* eckey) {
    return SM2_sign(type, dgst, dlen, sig, siglen, eckey);
}

int verify_adapter(int type, const unsigned char* dgst, int dgst_len, const unsigned char* sig,
                   int sig_len, EC_KEY* eckey) {
    return SM2_verify(type, dgst, dgst_len, sig, sig_len, eckey);
}

}  // namespace

// Built once from OpenSSL's own EC method (key generation, key checks and the rest stay
// OpenSSL's) and kept for the life of the process: keys point at it until they are freed.
const EC_KEY_METHOD* SM2_OpenSSL() {
    static const EC_KEY_METHOD* const method = [] {
        EC_KEY_METHOD* m = EC_KEY_METHOD_new(EC_KEY_OpenSSL());
        if (m == nullptr) return m;
        EC_KEY_METHOD_set_sign(m, sign_adapter, nullptr, sm2_do_sign);
        EC_KEY_METHOD_set_verify(m, verify_adapter, sm2_do_verify);
        return m;
    }();
    return method;
}

}  // namespace rnb::sm
