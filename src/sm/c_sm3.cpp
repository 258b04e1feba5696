// The SM3 identifiers. OpenSSL 3 carries them built in, so nothing is created or registered:
// our record is found by its names through our own lookup, and the host process's name tables
// stay as they are.
#include <openssl/objects.h>
#include <strings.h>

#include "sm/sm3.h"

namespace rnb::sm {

int OpenSSL_add_sm3_digest() {
    // The identifiers must be the standard ones: SM3 and SM3 with SM2 signature.
    if (OBJ_txt2nid("1.2.156.10197.1.401") != NID_sm3 ||
        OBJ_txt2nid("1.2.156.10197.1.501") != NID_SM2_with_SM3)
        return 0;
    return EVP_sm3() != nullptr ? 1 : 0;
}

const EVP_MD* sm3_get_digestbyname(const char* name) {
    if (name == nullptr) return nullptr;
    static const char* const kNames[] = {"SM3", "SM2-SM3", "sm3WithSM2", "SM2-with-SM3"};
    for (const char* known : kNames)
        if (strcasecmp(name, known) == 0) return EVP_sm3();
    return EVP_get_digestbyname(name);
}

}  // namespace rnb::sm
