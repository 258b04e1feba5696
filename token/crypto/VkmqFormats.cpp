// Second-bank data formats: TLV elements, the transfer record, the file package and the
// hand-built PKCS#10 request.
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include <openssl/objects.h>

#include "OpenAlg.h"
#include "Vkmq.h"

namespace Kvro {

namespace {

// Sizes are computed in 64 bits and must fit an unsigned int before they are returned or stored.
constexpr std::uint64_t kMaxSize = 0xFFFFFFFFu;

std::uint32_t ReadBe32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

void WriteBe32(unsigned char* p, std::uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// Exactly `width` decimal digits.
bool ReadDigits(const unsigned char* p, unsigned int width, std::uint64_t* value) {
    // Ten digits reach at most 9999999999, which fits 64 bits. Any non-digit, including a space or
    // sign, rejects the field.
    std::uint64_t v = 0;
    for (unsigned int i = 0; i < width; ++i) {
        if (p[i] < '0' || p[i] > '9') return false;
        v = v * 10 + static_cast<unsigned>(p[i] - '0');
    }
    *value = v;
    return true;
}

// `value` as `width` '0'-filled decimal digits; false when it needs more.
bool WriteDigits(unsigned char* p, unsigned int width, std::uint64_t value) {
    // Fills from the rightmost digit leftward: 12345 in width 8 becomes "00012345". A value still
    // non-zero after width digits did not fit.
    for (unsigned int i = width; i-- > 0;) {
        p[i] = static_cast<unsigned char>('0' + value % 10);
        value /= 10;
    }
    return value == 0;
}

// One element found in a record.
struct Element {
    std::uint64_t offset;  // of its head
    std::uint64_t head;    // head size
    std::uint64_t length;  // value length
};

// Reads the element at `offset` of the expected tag; false when the tag differs or the element
// does not lie wholly inside the len bytes.
bool ReadElement(const unsigned char* data, std::uint64_t len, std::uint64_t offset, bool binary,
                 unsigned char binaryTag, const char* asciiTag, Element* e) {
    const std::uint64_t head = binary ? VKMQ_BINARY_HEAD : VKMQ_ASCII_HEAD;
    // Checks the head against the bytes left after offset, not offset + head against len, so the
    // test itself cannot overflow.
    if (offset > len || len - offset < head) return false;
    const unsigned char* p = data + offset;
    std::uint64_t length = 0;
    if (binary) {
        if (p[0] != binaryTag) return false;
        // The value length follows the 4 reserved bytes. Those reserved bytes are not checked.
        length = ReadBe32(p + 5);
    } else {
        if (p[0] != asciiTag[0] || p[1] != asciiTag[1]) return false;
        if (!ReadDigits(p + 2, 10, &length)) return false;
    }
    // An ASCII length can exceed 32 bits. The check against the remaining bytes rejects it along
    // with any value running past the data.
    if (length > len - offset - head) return false;
    e->offset = offset;
    e->head = head;
    e->length = length;
    return true;
}

}  // namespace

bool VKMQTransDataParse(int form, const unsigned char* data, unsigned int len, int* kind,
                        unsigned char** a, unsigned int* aLen, unsigned char** b,
                        unsigned int* bLen, unsigned int* bOffset) {
    // Non-null *a or *b returns at once, before fail runs, so kind and the lengths are left as
    // they were.
    if (a == nullptr || b == nullptr || *a != nullptr || *b != nullptr) return false;
    auto fail = [&] {
        if (kind != nullptr) *kind = 0;
        if (aLen != nullptr) *aLen = 0;
        if (bLen != nullptr) *bLen = 0;
        return false;
    };
    if (data == nullptr || kind == nullptr || aLen == nullptr || bLen == nullptr ||
        bOffset == nullptr)
        return fail();
    const bool binary = form == VKMQ_FORM_BINARY;
    const std::uint64_t total = len;
    Element outer{}, ea{}, eb{}, ec{};
    if (binary) {
        // The outer element must start at 0 and its value must end exactly at len.
        if (!ReadElement(data, total, 0, true, 0x11, nullptr, &outer) ||
            outer.length + VKMQ_BINARY_HEAD != total)
            return fail();
        // Each element starts where the previous one ends. The sum check then rules out bytes left
        // over inside the outer value; 27 is three 9-byte heads. For example, a = 4, c = 2 and b =
        // 3 need an outer length of 36 and len 45.
        if (!ReadElement(data, total, outer.head, true, 0x21, nullptr, &ea) ||
            !ReadElement(data, total, ea.offset + ea.head + ea.length, true, 0x23, nullptr, &ec) ||
            !ReadElement(data, total, ec.offset + ec.head + ec.length, true, 0x22, nullptr, &eb) ||
            outer.length != ea.length + eb.length + ec.length + 27)
            return fail();
    } else {
        // 48 is the smallest ASCII record: an outer head and three inner heads of 12 bytes each,
        // all values empty. Here 36 is the three inner heads.
        if (total < 48 || !ReadElement(data, total, 0, false, 0, "11", &outer) ||
            outer.length + VKMQ_ASCII_HEAD != total)
            return fail();
        if (!ReadElement(data, total, outer.head, false, 0, "21", &ea) ||
            !ReadElement(data, total, ea.offset + ea.head + ea.length, false, 0, "22", &eb) ||
            !ReadElement(data, total, eb.offset + eb.head + eb.length, false, 0, "23", &ec) ||
            outer.length != ea.length + eb.length + ec.length + 36)
            return fail();
    }
    std::unique_ptr<unsigned char[]> copyA, copyB;
    try {
        // Value-initialised arrays supply the zero terminator after a and the zero tail after b.
        copyA.reset(new unsigned char[ea.length + 2]());
        copyB.reset(new unsigned char[eb.length + 14]());
    } catch (const std::bad_alloc&) {
        return fail();
    }
    std::memcpy(copyA.get(), data + ea.offset + ea.head, ea.length);
    // b is copied with its head, unlike a, so *bLen counts the head as well.
    std::memcpy(copyB.get(), data + eb.offset, eb.head + eb.length);
    *kind = binary ? VKMQ_KIND_BINARY : VKMQ_KIND_ASCII;
    *aLen = static_cast<unsigned int>(ea.length);
    *bLen = static_cast<unsigned int>(eb.head + eb.length);
    *bOffset = binary ? static_cast<unsigned int>(eb.offset) : 0;
    *a = copyA.release();
    *b = copyB.release();
    return true;
}

char* itoa(std::uint64_t value, char* text, std::size_t capacity, int base) {
    if (text == nullptr || base < 2 || base > 36) return nullptr;
    char digits[65];
    std::size_t n = 0;
    do {
        // Digits come out least significant first and are reversed when copied. For example, 255
        // in base 16 gives "ff" and needs a capacity of 3.
        const unsigned d = static_cast<unsigned>(value % static_cast<unsigned>(base));
        digits[n++] = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
        value /= static_cast<unsigned>(base);
    } while (value != 0);
    // The room check comes after the digits are counted and before any write, so a short buffer
    // leaves text untouched.
    if (n + 1 > capacity) return nullptr;
    for (std::size_t i = 0; i < n; ++i) text[i] = digits[n - 1 - i];
    text[n] = '\0';
    return text;
}

unsigned int VKMQ_TLVConstruct(const char* tag, const unsigned char* value, unsigned int len,
                               unsigned char* out, unsigned int capacity) {
    // The tag needs two non-NUL characters; only the first two are used.
    if (tag == nullptr || tag[0] == '\0' || tag[1] == '\0') return 0;
    // A null value counts as empty whatever len says, so the length field then reads "0000000000".
    const std::uint64_t n = value != nullptr ? len : 0;
    const std::uint64_t size = VKMQ_ASCII_HEAD + n;
    if (size > kMaxSize) return 0;
    // A size query returns before the capacity check, so capacity is ignored when out is null.
    if (out == nullptr) return static_cast<unsigned int>(size);
    if (size > capacity) return 0;
    out[0] = static_cast<unsigned char>(tag[0]);
    out[1] = static_cast<unsigned char>(tag[1]);
    WriteDigits(out + 2, 10, n);  // a 32-bit length always fits 10 digits
    // memmove lets value overlap out.
    if (n != 0) std::memmove(out + VKMQ_ASCII_HEAD, value, n);
    return static_cast<unsigned int>(size);
}

unsigned int VKMQ_TLVConstruct_hex(unsigned char tag, const unsigned char* value,
                                   unsigned int len, unsigned char* out, unsigned int capacity) {
    const std::uint64_t size = VKMQ_BINARY_HEAD + static_cast<std::uint64_t>(len);
    if (size > kMaxSize) return 0;
    if (out == nullptr) return static_cast<unsigned int>(size);
    if (size > capacity) return 0;
    out[0] = tag;
    // The four reserved head bytes are always written as zero.
    std::memset(out + 1, 0, 4);
    WriteBe32(out + 5, len);
    if (value != nullptr && len != 0) std::memmove(out + VKMQ_BINARY_HEAD, value, len);
    return static_cast<unsigned int>(size);
}

bool VKMQ_TransData(int form, const unsigned char* a, unsigned int aLen, const unsigned char* b,
                    unsigned int bLen, const unsigned char* c, unsigned int cLen,
                    unsigned char* out, unsigned int* outLen) {
    if (outLen == nullptr) return false;
    const bool binary = form == VKMQ_FORM_BINARY;
    const std::uint64_t head = binary ? VKMQ_BINARY_HEAD : VKMQ_ASCII_HEAD;
    // An absent value counts as empty.
    if (a == nullptr) aLen = 0;
    if (b == nullptr) bLen = 0;
    if (c == nullptr) cLen = 0;
    // For example, an ASCII record with a 5, b 0 and c 3 has inner 36 + 8 = 44 and size 56.
    const std::uint64_t inner = 3 * head + aLen + bLen + cLen;
    const std::uint64_t size = head + inner;
    if (inner > kMaxSize || size > kMaxSize) return false;
    // Capacity is read before *outLen is overwritten with the record size, which callers see even
    // when the room is short.
    const unsigned int capacity = *outLen;
    *outLen = static_cast<unsigned int>(size);
    if (out == nullptr) return true;
    if (size > capacity) return false;

    // Inner elements first, in a scratch buffer (the value pointers may point into out).
    std::vector<unsigned char> scratch;
    try {
        scratch.assign(static_cast<size_t>(inner), 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    unsigned char* p = scratch.data();
    const unsigned int room = static_cast<unsigned int>(inner);
    unsigned int used = 0;
    struct Part {
        unsigned char tag;
        const char* text;
        const unsigned char* value;
        unsigned int len;
    };
    const Part ascii[3] = {{0, "21", a, aLen}, {0, "22", b, bLen}, {0, "23", c, cLen}};
    const Part bin[3] = {{0x21, nullptr, a, aLen}, {0x23, nullptr, c, cLen}, {0x22, nullptr, b, bLen}};
    // Each inner write fits because room equals inner exactly. Binary places c before b, as the
    // parser expects.
    for (const Part& part : binary ? bin : ascii) {
        used += binary ? VKMQ_TLVConstruct_hex(part.tag, part.value, part.len, p + used, room - used)
                       : VKMQ_TLVConstruct(part.text, part.value, part.len, p + used, room - used);
    }
    // The outer element wraps the scratch bytes. Its result is not checked because size was
    // already compared with capacity.
    if (binary)
        VKMQ_TLVConstruct_hex(0x11, scratch.data(), room, out, capacity);
    else
        VKMQ_TLVConstruct("11", scratch.data(), room, out, capacity);
    return true;
}

unsigned int VKMQ_PackageFileData(const char* name, const unsigned char* data,
                                  unsigned int dataLen, unsigned char* out,
                                  unsigned int capacity) {
    if (name == nullptr || (data == nullptr && dataLen != 0)) return 0;
    const std::uint64_t nameLen = std::strlen(name);
    const std::uint64_t size = 32 + nameLen + dataLen;
    if (size > kMaxSize) return 0;
    unsigned char head[32];
    // The first field counts bytes after character 15 (16 + name + data) and the second counts
    // bytes after character 23 (8 + name + data). For example, name "a.txt" with 10 data bytes
    // gives 31, 23 and 5, and a total of 47.
    if (!WriteDigits(head, 16, 16 + nameLen + dataLen) ||
        !WriteDigits(head + 16, 8, 8 + nameLen + dataLen) || !WriteDigits(head + 24, 8, nameLen))
        return 0;
    if (out == nullptr) return static_cast<unsigned int>(size);
    if (size > capacity) return 0;
    // The package is built back to front: data, then name, then the head from the local array.
    // memmove allows sources that overlap out.
    std::memmove(out + 32 + nameLen, data, dataLen);
    std::memmove(out + 32, name, nameLen);
    std::memcpy(out, head, sizeof(head));
    return static_cast<unsigned int>(size);
}

}  // namespace Kvro

int VKMQ_PackageP10(const unsigned char* name, unsigned int nameLen, const unsigned char* publicKey,
                    unsigned int keyLen, const unsigned char* signature, unsigned int signatureLen,
                    int algorithmNid, unsigned char* out, unsigned int* outLen) {
    using namespace OpenAlg;
    // The upper bound on nameLen keeps the int conversion below value-preserving.
    if (name == nullptr || nameLen == 0 || nameLen > 0x7FFFFFFF || publicKey == nullptr ||
        outLen == nullptr)
        return 0;
    // The key length alone picks the key type: 64 bytes means SM2, while 128 or 256 bytes means an
    // RSA modulus.
    const bool sm2 = keyLen == 64;
    if (!sm2 && keyLen != 128 && keyLen != 256) return 0;
    HASHTYPE hash;
    switch (algorithmNid) {
        case NID_SM2_with_SM3: hash = HASH_SM3; break;
        case NID_md5WithRSAEncryption: hash = HASH_MD5; break;
        case NID_sha1WithRSAEncryption: hash = HASH_SHA1; break;
        case NID_sha256WithRSAEncryption: hash = HASH_SHA256; break;
        case NID_sha384WithRSAEncryption: hash = HASH_SHA384; break;
        case NID_sha512WithRSAEncryption: hash = HASH_SHA512; break;
        default: return 0;
    }
    // An SM2 key needs the SM3 algorithm, and an RSA key needs one of the RSA algorithms.
    if (sm2 != (hash == HASH_SM3)) return 0;  // the algorithm must suit the key
    try {
        CPkcs10 request;
        const int n = static_cast<int>(nameLen);
        if (!request.SetCertRequestInfo(sm2 ? KEYPAIR_SM2 : KEYPAIR_RSA, name, n, nullptr, 0,
                                        nullptr, 0, nullptr, 0, nullptr, 0, publicKey,
                                        static_cast<int>(keyLen), nullptr, 0))
            return 0;
        // Without a signature, no algorithm or signature is set, so only the request info is
        // written.
        if (signature != nullptr) {
            // SM2 signatures must be 64 bytes (r || s), and RSA signatures must match the modulus
            // length.
            if (signatureLen != (sm2 ? 64u : keyLen) || !request.SetSignAlg(hash) ||
                !request.SetSignData(hash, signature, static_cast<int>(signatureLen)))
                return 0;
        }
        return request.WriteTo(out, outLen) ? 1 : 0;
    } catch (const std::bad_alloc&) {
        return 0;
    }
}
