/* The ASN.1 template of ECDSA_SIG_simple (see ecdsa_sig_simple.h). */
#include "ecdsa_sig_simple.h"

#include <openssl/asn1t.h>

ASN1_SEQUENCE(ECDSA_SIG_simple) = {
    ASN1_SIMPLE(ECDSA_SIG_simple, r, CBIGNUM),
    ASN1_SIMPLE(ECDSA_SIG_simple, s, CBIGNUM)
} ASN1_SEQUENCE_END(ECDSA_SIG_simple)

IMPLEMENT_ASN1_FUNCTIONS(ECDSA_SIG_simple)
