// RSA key blobs: layout check, writer, the "ME 9" writer of a private key and its normaliser.
#include "RsaKeyBlob.h"

#include <cstring>
#include <utility>

#include "OsslPtr.h"

namespace RnbCrypto {

namespace {

constexpr unsigned char kMagic[3] = {'M', 'E', ' '};

}  // namespace

// Reads the 32-bit little-endian length of component i from byte 4 × i of slot 0, so i runs from
// 1; for example, bytes 80 00 00 00 give 128. Index 0 would read the magic itself.
uint32_t CRsaKeyBlob::ReadLength(const unsigned char* blob, int i) {
    const unsigned char* p = blob + 4 * i;
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Writes the length back in the same little-endian order, least significant byte first, so
// ReadLength returns exactly what this stores.
void CRsaKeyBlob::WriteLength(unsigned char* blob, int i, uint32_t length) {
    unsigned char* p = blob + 4 * i;
    for (int b = 0; b < 4; ++b) p[b] = static_cast<unsigned char>(length >> (8 * b));
}

bool CRsaKeyBlob::Parse(const unsigned char* blob, size_t len, CRsaKeyBlob& out) {
    if (blob == nullptr || len < 4 || std::memcmp(blob, kMagic, 3) != 0) return false;
    // The fourth byte is the kind as one ASCII digit: '9' gives 9. Any other character gives a
    // value that fails the check below.
    const int kind = blob[3] - '0';
    if (kind != PUBLIC && kind != PUBLIC_WITH_D && kind != PRIVATE_CRT) return false;
    // The blob must split into exactly `kind` equal slots. For example, a 1152-byte "ME 9" blob
    // gives 128-byte slots, while 1153 bytes are rejected.
    if (len % static_cast<size_t>(kind) != 0) return false;
    const size_t slot = len / static_cast<size_t>(kind);
    // Slot 0 holds the 4-byte magic plus one 4-byte length for each of the kind − 1 components,
    // which is 4 × kind bytes. For a private key that is 36 bytes.
    if (slot < 4u * static_cast<size_t>(kind)) return false;  // magic and lengths fit slot 0
    out = CRsaKeyBlob();
    out.m_blob = blob;
    out.m_kind = kind;
    out.m_slot = slot;
    // Only indices 1 to kind − 1 carry lengths. Each length is capped at the slot size, so
    // ComponentData(i) with ComponentLength(i) never reaches past slot i.
    for (int i = 1; i < kind; ++i) {
        const uint32_t length = ReadLength(blob, i);
        if (length > slot) return false;
        out.m_lengths[i] = length;
    }
    return true;
}

BIGNUM* CRsaKeyBlob::ComponentNumber(int i) const {
    // Indices outside 1 to kind − 1 have no slot; they return null instead of reading past the
    // blob.
    if (i < 1 || i >= m_kind) return nullptr;
    return BN_bin2bn(ComponentData(i), static_cast<int>(ComponentLength(i)), nullptr);
}

bool CRsaKeyBlob::Write(unsigned char* out, int kind, size_t slotSize,
                        const std::vector<const BIGNUM*>& components) {
    // The same rules Parse enforces are checked here before anything is written. On any failure,
    // out is left untouched.
    if (out == nullptr || (kind != PUBLIC && kind != PUBLIC_WITH_D && kind != PRIVATE_CRT) ||
        slotSize < 4u * static_cast<size_t>(kind) ||
        components.size() < static_cast<size_t>(kind - 1))
        return false;
    for (int i = 1; i < kind; ++i) {
        const BIGNUM* c = components[static_cast<size_t>(i - 1)];
        // Every component is checked for null and size before the first byte is written, so a
        // rejected call never leaves half a blob behind.
        if (c == nullptr || static_cast<size_t>(BN_num_bytes(c)) > slotSize) return false;
    }
    // Zeroing the whole blob first leaves the bytes after each shorter component, and any unused
    // header lengths, at zero.
    std::memset(out, 0, slotSize * static_cast<size_t>(kind));
    std::memcpy(out, kMagic, 3);
    out[3] = static_cast<unsigned char>('0' + kind);
    for (int i = 1; i < kind; ++i) {
        // Each component starts at the beginning of its slot with no leading zeros. The byte count
        // returned becomes its header length.
        const int n = BN_bn2bin(components[static_cast<size_t>(i - 1)], out + i * slotSize);
        WriteLength(out, i, static_cast<uint32_t>(n));
    }
    return true;
}

bool X_RsaPrivate_d2me(const RSA* rsa, unsigned char* out, unsigned int* len) {
    if (rsa == nullptr || len == nullptr) return false;
    const BIGNUM *n, *e, *d, *p, *q, *dp, *dq, *qinv;
    RSA_get0_key(rsa, &n, &e, &d);
    RSA_get0_factors(rsa, &p, &q);
    RSA_get0_crt_params(rsa, &dp, &dq, &qinv);
    // Multi-prime keys have more factors than the nine-slot layout can hold, so they are refused.
    if (n == nullptr || RSA_get_multi_prime_extra_count(rsa) != 0) return false;
    // The slot size follows the modulus. For example, a 2048-bit key gives 256-byte slots and a
    // 2304-byte blob.
    const size_t slot = static_cast<size_t>(BN_num_bytes(n));
    const size_t total = slot * CRsaKeyBlob::PRIVATE_CRT;
    // Below 36 bytes the header of nine slots would not fit slot 0. The upper bound keeps the
    // total representable in *len.
    if (slot < 36 || total > 0xFFFFFFFFu) return false;
    // A null output is a size query: only *len is set.
    if (out == nullptr) {
        *len = static_cast<unsigned int>(total);
        return true;
    }
    // The list order must match the Component numbering, n through qinv. A key missing any CRT
    // value yields a null entry, and Write refuses it.
    if (!CRsaKeyBlob::Write(out, CRsaKeyBlob::PRIVATE_CRT, slot, {n, e, d, p, q, dp, dq, qinv}))
        return false;
    *len = static_cast<unsigned int>(total);
    return true;
}

int X_RsaPrivate_d2ms(const RSA*, unsigned char*, unsigned int*) { return 0; }

int X_BN_bn2lend(const BIGNUM* bn, unsigned char* out) {
    if (bn == nullptr || out == nullptr) return 0;
    int n = BN_num_bytes(bn);
    unsigned char* p = out;
    // An odd byte count gets one leading zero. For example, 0x012345 becomes 00 01 23 45 and then,
    // reversed, 45 23 01 00, so the result is 4 bytes.
    if (n % 2 != 0) *p++ = 0;
    BN_bn2bin(bn, p);
    if (n % 2 != 0) ++n;
    // The reversal runs over the padded length, so the pad byte ends up last. A zero number has n
    // = 0 and writes nothing.
    for (int i = 0, j = n - 1; i < j; ++i, --j) std::swap(out[i], out[j]);
    return n;
}

}  // namespace RnbCrypto

using RnbCrypto::CRsaKeyBlob;

int Ossl_CriterionPrivateKey(unsigned char* blob, unsigned int len) {
    try {
        // Blobs other than a private-key blob return 1 unchanged, so callers can pass any key blob
        // through this step.
        if (blob == nullptr || len < 4 || std::memcmp(blob, "ME 9", 4) != 0) return 1;
        CRsaKeyBlob layout;
        // A private-key blob with a bad layout returns 0 before any byte has been changed.
        if (!CRsaKeyBlob::Parse(blob, len, layout)) return 0;
        RnbCrypto::BignumPtr p(layout.ComponentNumber(CRsaKeyBlob::P));
        RnbCrypto::BignumPtr q(layout.ComponentNumber(CRsaKeyBlob::Q));
        if (!p || !q) return 0;
        // When p is already greater than or equal to q, the blob is already in the required form
        // and stays as it is.
        if (BN_cmp(p.get(), q.get()) >= 0) return 1;
        // After the swap p is the old q and q the old p: the coefficient is old p ^ -1 mod old q.
        RnbCrypto::BnCtxPtr ctx(BN_CTX_new());
        // The new coefficient is computed and size-checked before the first write. A failure here
        // leaves the blob unchanged.
        RnbCrypto::BignumPtr qinv(ctx ? BN_mod_inverse(nullptr, p.get(), q.get(), ctx.get())
                                      : nullptr);
        if (!qinv || static_cast<size_t>(BN_num_bytes(qinv.get())) > layout.SlotSize()) return 0;
        const size_t s = layout.SlotSize();
        // Swaps two whole slots, including their zero tails, together with their header lengths in
        // slot 0. Slot 0 itself is never swapped because a and b are at least 1.
        auto swapSlots = [&](int a, int b) {
            std::swap_ranges(blob + a * s, blob + (a + 1) * s, blob + b * s);
            const uint32_t la = CRsaKeyBlob::ReadLength(blob, a);
            CRsaKeyBlob::WriteLength(blob, a, CRsaKeyBlob::ReadLength(blob, b));
            CRsaKeyBlob::WriteLength(blob, b, la);
        };
        swapSlots(CRsaKeyBlob::P, CRsaKeyBlob::Q);
        swapSlots(CRsaKeyBlob::DP, CRsaKeyBlob::DQ);
        unsigned char* coefficient = blob + CRsaKeyBlob::QINV * s;
        // The old coefficient may be longer than the new one. Clearing the slot first keeps the
        // bytes after the new value at zero.
        std::memset(coefficient, 0, s);
        const int n = BN_bn2bin(qinv.get(), coefficient);
        CRsaKeyBlob::WriteLength(blob, CRsaKeyBlob::QINV, static_cast<uint32_t>(n));
        return 1;
    } catch (...) {
        return 0;
    }
}
