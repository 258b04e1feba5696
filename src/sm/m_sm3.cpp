// Our SM3 as an EVP digest record, built with OpenSSL's method API.
#include <climits>
#include <mutex>

#include "sm/sm3.h"

namespace rnb::sm {
namespace {

// OpenSSL hands every context this many bytes of per-digest data.
constexpr int kSm3CtxSize = 240;
static_assert(sizeof(SM3_CTX) <= kSm3CtxSize, "the per-digest data must hold an SM3 context");

SM3_CTX* context_of(EVP_MD_CTX* ctx) { return static_cast<SM3_CTX*>(EVP_MD_CTX_md_data(ctx)); }

int init(EVP_MD_CTX* ctx) {
    SM3_Init(context_of(ctx));
    return 1;
}

int update(EVP_MD_CTX* ctx, const void* data, size_t count) {
    const auto* in = static_cast<const unsigned char*>(data);
    while (count > 0) {  // SM3_Update takes an int length
        const int chunk = count > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(count);
        SM3_Update(context_of(ctx), in, chunk);
        in += chunk;
        count -= static_cast<size_t>(chunk);
    }
    return 1;
}

int final(EVP_MD_CTX* ctx, unsigned char* md) {
    SM3_Final(md, context_of(ctx));
    return 1;
}

EVP_MD* build_record() {
    EVP_MD* md = EVP_MD_meth_new(NID_sm3, NID_SM2_with_SM3);
    if (md == nullptr) return nullptr;
    if (EVP_MD_meth_set_result_size(md, SM3_DIGEST_LENGTH) != 1 ||
        EVP_MD_meth_set_input_blocksize(md, SM3_CBLOCK) != 1 ||
        EVP_MD_meth_set_app_datasize(md, kSm3CtxSize) != 1 ||
        EVP_MD_meth_set_flags(md, 0) != 1 || EVP_MD_meth_set_init(md, init) != 1 ||
        EVP_MD_meth_set_update(md, update) != 1 || EVP_MD_meth_set_final(md, final) != 1) {
        EVP_MD_meth_free(md);
        return nullptr;
    }
    return md;
}

}  // namespace

// Built on first use and kept for the life of the process: contexts anywhere may still point
// at it while static objects are destroyed.
const EVP_MD* EVP_sm3() {
    static const EVP_MD* const record = build_record();
    return record;
}

}  // namespace rnb::sm
