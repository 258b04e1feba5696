/*
 * Computes MD5, SHA-1, SHA-256, SHA-384, SHA-512 and SM3 in plain code so that a hash can be
 * finished from a saved intermediate state. Finish takes the chaining words reached after `count`
 * bytes of whole blocks, pads the remaining bytes and runs the kind's compression function over
 * them. Of maps each kind to its state size, block and digest size, byte order and block function;
 * InitialState writes the starting words in the same big-endian layout Finish reads. The SHA-2
 * constants are computed once from prime roots with OpenSSL bignums and MD5's table from sines;
 * Digest is Finish started from the initial state with nothing compressed yet.
 */
#include "hash_resume.h"

#include <openssl/bn.h>

#include "OsslPtr.h"

#include <array>
#include <cmath>
#include <vector>

namespace simkey::hashresume {

namespace {

using u32 = std::uint32_t;
using u64 = std::uint64_t;

// n == 0 is handled apart because shifting a 32-bit value by 32 is undefined; Sm3Block rotates by
// j % 32, which is 0 at j = 0 and j = 32.
u32 Rotl(u32 x, unsigned n) { return n == 0 ? x : (x << n) | (x >> (32 - n)); }
u64 Rotr64(u64 x, unsigned n) { return (x >> n) | (x << (64 - n)); }
u32 Rotr(u32 x, unsigned n) { return (x >> n) | (x << (32 - n)); }

u32 Be32(const std::uint8_t* p) {
  return static_cast<u32>(p[0]) << 24 | static_cast<u32>(p[1]) << 16 | static_cast<u32>(p[2]) << 8 | p[3];
}
u32 Le32(const std::uint8_t* p) {
  return static_cast<u32>(p[3]) << 24 | static_cast<u32>(p[2]) << 16 | static_cast<u32>(p[1]) << 8 | p[0];
}
u64 Be64(const std::uint8_t* p) { return static_cast<u64>(Be32(p)) << 32 | Be32(p + 4); }

// The low `bits` bits of floor(root-th root of (p << shift)): the fractional bits of the prime's
// square or cube root that the SHA-2 constants are made of.
u64 RootBits(unsigned p, unsigned root, unsigned shift, unsigned bits) {
  RnbCrypto::BnCtxPtr ctx(BN_CTX_new());
  RnbCrypto::BignumPtr n(BN_new()), r(BN_new()), t(BN_new()), power(BN_new());
  if (!ctx || !n || !r || !t || !power) throw Error("no memory for the hash constants");
  BN_set_word(n.get(), p);
  BN_lshift(n.get(), n.get(), static_cast<int>(shift));
  BN_zero(r.get());
  // Builds the integer root from the top bit down: a bit is kept when r with that bit, raised to
  // `root`, still does not exceed n. The start at shift/root + 8 leaves room for an integer part
  // of up to 8 bits, more than the roots of these primes need.
  for (int bit = static_cast<int>(shift / root) + 8; bit >= 0; --bit) {
    BN_copy(t.get(), r.get());
    BN_set_bit(t.get(), bit);
    BN_copy(power.get(), t.get());
    // power = t^root by root - 1 multiplications.
    for (unsigned i = 1; i < root; ++i) BN_mul(power.get(), power.get(), t.get(), ctx.get());
    if (BN_cmp(power.get(), n.get()) <= 0) BN_copy(r.get(), t.get());
  }
  // Only the low `bits` bits are kept, which drops the integer part: for p = 2, root 2, shift 64
  // the root is floor(sqrt(2) · 2^32), and its low 32 bits are sqrt(2)'s fractional bits.
  u64 value = 0;
  for (unsigned bit = 0; bit < bits; ++bit)
    if (BN_is_bit_set(r.get(), static_cast<int>(bit))) value |= u64{1} << bit;
  return value;
}

// Trial division by the primes found so far, stopping once d² exceeds n; Primes(80) gives the
// first 80 primes.
std::vector<unsigned> Primes(std::size_t count) {
  std::vector<unsigned> out;
  for (unsigned n = 2; out.size() < count; ++n) {
    bool prime = true;
    for (unsigned d : out) {
      if (d * d > n) break;
      if (n % d == 0) { prime = false; break; }
    }
    if (prime) out.push_back(n);
  }
  return out;
}

struct Sha2Constants {
  std::array<u32, 64> k256;
  std::array<u64, 80> k512;
  std::array<u32, 8> iv256;
  std::array<u64, 8> iv384, iv512;
};

const Sha2Constants& Sha2() {
  // Computed once on the first call; a function-local static is initialised once even under
  // concurrent calls.
  static const Sha2Constants c = [] {
    Sha2Constants s{};
    const std::vector<unsigned> primes = Primes(80);
    for (std::size_t i = 0; i < 80; ++i) {
      // k256 uses the cube roots of the first 64 primes, k512 those of all 80.
      if (i < 64) s.k256[i] = static_cast<u32>(RootBits(primes[i], 3, 96, 32));
      s.k512[i] = RootBits(primes[i], 3, 192, 64);
    }
    for (std::size_t i = 0; i < 8; ++i) {
      s.iv256[i] = static_cast<u32>(RootBits(primes[i], 2, 64, 32));
      s.iv512[i] = RootBits(primes[i], 2, 128, 64);
      // SHA-384's initial words come from the square roots of the 9th to 16th primes, SHA-512's
      // and SHA-256's from the first 8.
      s.iv384[i] = RootBits(primes[i + 8], 2, 128, 64);
    }
    return s;
  }();
  return c;
}

const std::array<u32, 64>& Md5Sines() {
  static const std::array<u32, 64> k = [] {
    std::array<u32, 64> t{};
    // Entry i is floor(|sin(i + 1)| · 2^32), with i + 1 running from 1 to 64.
    for (std::size_t i = 0; i < 64; ++i)
      t[i] = static_cast<u32>(std::floor(std::fabs(std::sin(static_cast<double>(i + 1))) * 4294967296.0));
    return t;
  }();
  return k;
}

// h holds 32-bit words in 64-bit slots; the sums at the end are cast back to 32 bits so that they
// wrap.
void Md5Block(std::vector<u64>& h, const std::uint8_t* block) {
  static const unsigned kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};
  u32 m[16];
  // MD5 reads its message words little-endian, unlike the other kinds here.
  for (int i = 0; i < 16; ++i) m[i] = Le32(block + 4 * i);
  u32 a = static_cast<u32>(h[0]), b = static_cast<u32>(h[1]), c = static_cast<u32>(h[2]),
      d = static_cast<u32>(h[3]);
  for (unsigned i = 0; i < 64; ++i) {
    u32 f;
    unsigned g;
    // Each group of 16 rounds has its own mixing function and its own order of message words g.
    if (i < 16) { f = (b & c) | (~b & d); g = i; }
    else if (i < 32) { f = (d & b) | (~d & c); g = (5 * i + 1) % 16; }
    else if (i < 48) { f = b ^ c ^ d; g = (3 * i + 5) % 16; }
    else { f = c ^ (b | ~d); g = (7 * i) % 16; }
    // The rotation amount depends on the round group and on i % 4.
    const u32 next = b + Rotl(a + f + Md5Sines()[i] + m[g], kShift[i / 16][i % 4]);
    a = d;
    d = c;
    c = b;
    b = next;
  }
  h[0] = static_cast<u32>(h[0] + a);
  h[1] = static_cast<u32>(h[1] + b);
  h[2] = static_cast<u32>(h[2] + c);
  h[3] = static_cast<u32>(h[3] + d);
}

void Sha1Block(std::vector<u64>& h, const std::uint8_t* block) {
  u32 w[80];
  for (int i = 0; i < 16; ++i) w[i] = Be32(block + 4 * i);
  // The 16 message words are expanded to 80, each a 1-bit rotation of an XOR of four earlier ones.
  for (int i = 16; i < 80; ++i) w[i] = Rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  u32 v[5];
  for (int i = 0; i < 5; ++i) v[i] = static_cast<u32>(h[i]);
  for (int i = 0; i < 80; ++i) {
    u32 f, k;
    if (i < 20) { f = (v[1] & v[2]) | (~v[1] & v[3]); k = 0x5A827999; }
    else if (i < 40) { f = v[1] ^ v[2] ^ v[3]; k = 0x6ED9EBA1; }
    else if (i < 60) { f = (v[1] & v[2]) | (v[1] & v[3]) | (v[2] & v[3]); k = 0x8F1BBCDC; }
    else { f = v[1] ^ v[2] ^ v[3]; k = 0xCA62C1D6; }
    // v[0] to v[4] play a to e; each round moves them down one place and rotates b by 30.
    const u32 t = Rotl(v[0], 5) + f + v[4] + k + w[i];
    v[4] = v[3];
    v[3] = v[2];
    v[2] = Rotl(v[1], 30);
    v[1] = v[0];
    v[0] = t;
  }
  for (int i = 0; i < 5; ++i) h[i] = static_cast<u32>(h[i] + v[i]);
}

void Sha256Block(std::vector<u64>& h, const std::uint8_t* block) {
  const auto& k = Sha2().k256;
  u32 w[64];
  for (int i = 0; i < 16; ++i) w[i] = Be32(block + 4 * i);
  for (int i = 16; i < 64; ++i) {
    const u32 s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const u32 s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  u32 v[8];
  for (int i = 0; i < 8; ++i) v[i] = static_cast<u32>(h[i]);
  for (int i = 0; i < 64; ++i) {
    const u32 s1 = Rotr(v[4], 6) ^ Rotr(v[4], 11) ^ Rotr(v[4], 25);
    const u32 ch = (v[4] & v[5]) ^ (~v[4] & v[6]);
    const u32 t1 = v[7] + s1 + ch + k[static_cast<std::size_t>(i)] + w[i];
    const u32 s0 = Rotr(v[0], 2) ^ Rotr(v[0], 13) ^ Rotr(v[0], 22);
    const u32 maj = (v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]);
    // After the shift v[4] holds the old v[3], so adding t1 gives the new e, and v[0] takes the
    // new a.
    for (int j = 7; j > 0; --j) v[j] = v[j - 1];
    v[4] += t1;
    v[0] = t1 + s0 + maj;
  }
  for (int i = 0; i < 8; ++i) h[i] = static_cast<u32>(h[i] + v[i]);
}

void Sha512Block(std::vector<u64>& h, const std::uint8_t* block) {
  const auto& k = Sha2().k512;
  u64 w[80];
  for (int i = 0; i < 16; ++i) w[i] = Be64(block + 8 * i);
  for (int i = 16; i < 80; ++i) {
    const u64 s0 = Rotr64(w[i - 15], 1) ^ Rotr64(w[i - 15], 8) ^ (w[i - 15] >> 7);
    const u64 s1 = Rotr64(w[i - 2], 19) ^ Rotr64(w[i - 2], 61) ^ (w[i - 2] >> 6);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  u64 v[8];
  for (int i = 0; i < 8; ++i) v[i] = h[i];
  for (int i = 0; i < 80; ++i) {
    const u64 s1 = Rotr64(v[4], 14) ^ Rotr64(v[4], 18) ^ Rotr64(v[4], 41);
    const u64 ch = (v[4] & v[5]) ^ (~v[4] & v[6]);
    const u64 t1 = v[7] + s1 + ch + k[static_cast<std::size_t>(i)] + w[i];
    const u64 s0 = Rotr64(v[0], 28) ^ Rotr64(v[0], 34) ^ Rotr64(v[0], 39);
    const u64 maj = (v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]);
    for (int j = 7; j > 0; --j) v[j] = v[j - 1];
    v[4] += t1;
    v[0] = t1 + s0 + maj;
  }
  // 64-bit words wrap by themselves, so no cast is needed here.
  for (int i = 0; i < 8; ++i) h[i] += v[i];
}

void Sm3Block(std::vector<u64>& h, const std::uint8_t* block) {
  auto p0 = [](u32 x) { return x ^ Rotl(x, 9) ^ Rotl(x, 17); };
  auto p1 = [](u32 x) { return x ^ Rotl(x, 15) ^ Rotl(x, 23); };
  u32 w[68], w1[64];
  for (int i = 0; i < 16; ++i) w[i] = Be32(block + 4 * i);
  // SM3 expands to 68 words, and w1[i] = w[i] ^ w[i + 4] feeds the first half of each round.
  for (int i = 16; i < 68; ++i)
    w[i] = p1(w[i - 16] ^ w[i - 9] ^ Rotl(w[i - 3], 15)) ^ Rotl(w[i - 13], 7) ^ w[i - 6];
  for (int i = 0; i < 64; ++i) w1[i] = w[i] ^ w[i + 4];
  u32 v[8];
  for (int i = 0; i < 8; ++i) v[i] = static_cast<u32>(h[i]);
  for (unsigned j = 0; j < 64; ++j) {
    const u32 t = j < 16 ? 0x79CC4519u : 0x7A879D8Au;
    const u32 ss1 = Rotl(Rotl(v[0], 12) + v[4] + Rotl(t, j % 32), 7);
    const u32 ss2 = ss1 ^ Rotl(v[0], 12);
    const u32 ff = j < 16 ? v[0] ^ v[1] ^ v[2] : (v[0] & v[1]) | (v[0] & v[2]) | (v[1] & v[2]);
    const u32 gg = j < 16 ? v[4] ^ v[5] ^ v[6] : (v[4] & v[5]) | (~v[4] & v[6]);
    const u32 tt1 = ff + v[3] + ss2 + w1[j];
    const u32 tt2 = gg + v[7] + ss1 + w[j];
    v[3] = v[2];
    v[2] = Rotl(v[1], 9);
    v[1] = v[0];
    v[0] = tt1;
    v[7] = v[6];
    v[6] = Rotl(v[5], 19);
    v[5] = v[4];
    v[4] = p0(tt2);
  }
  // SM3 XORs the new working state into the chaining value instead of adding it.
  for (int i = 0; i < 8; ++i) h[i] = static_cast<u32>(h[i] ^ v[i]);
}

// words × word_bytes is the state's size in bytes, block is the block size in bytes and digest the
// output size.
struct Algorithm {
  std::size_t words, word_bytes, block, digest;
  bool little_endian;  // MD5's message words, length and output
  void (*compress)(std::vector<u64>&, const std::uint8_t*);
};

Algorithm Of(Kind kind) {
  switch (kind) {
    case Kind::Md5: return {4, 4, 64, 16, true, Md5Block};
    case Kind::Sha1: return {5, 4, 64, 20, false, Sha1Block};
    case Kind::Sha256: return {8, 4, 64, 32, false, Sha256Block};
    // SHA-384 runs the SHA-512 block function from its own initial words; Finish cuts its 64-byte
    // output to 48.
    case Kind::Sha384: return {8, 8, 128, 48, false, Sha512Block};
    case Kind::Sha512: return {8, 8, 128, 64, false, Sha512Block};
    case Kind::Sm3: return {8, 4, 64, 32, false, Sm3Block};
  }
  // Reached only for a Kind value that the switch does not list.
  throw Error("unknown hash");
}

Bytes InitialState(Kind kind) {
  std::vector<u64> iv;
  switch (kind) {
    case Kind::Md5: iv = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476}; break;
    case Kind::Sha1: iv = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0}; break;
    case Kind::Sha256: iv.assign(Sha2().iv256.begin(), Sha2().iv256.end()); break;
    case Kind::Sha384: iv.assign(Sha2().iv384.begin(), Sha2().iv384.end()); break;
    case Kind::Sha512: iv.assign(Sha2().iv512.begin(), Sha2().iv512.end()); break;
    case Kind::Sm3:
      iv = {0x7380166F, 0x4914B2B9, 0x172442D7, 0xDA8A0600, 0xA96F30BC, 0x163138AA, 0xE38DEE4D, 0xB0FB0E4E};
      break;
  }
  const Algorithm a = Of(kind);
  Bytes out;
  for (u64 word : iv)
    for (std::size_t i = a.word_bytes; i-- > 0;) out.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
  return out;
}

}  // namespace

// Ids 5 and above 6 give nullopt.
std::optional<Kind> FromHashId(std::uint8_t id) {
  switch (id) {
    case 0: return Kind::Sha1;
    case 1: return Kind::Md5;
    case 2: return Kind::Sha256;
    case 3: return Kind::Sha384;
    case 4: return Kind::Sha512;
    case 6: return Kind::Sm3;
    default: return std::nullopt;
  }
}

// The size of a saved state: SHA-1 5 × 4 = 20 bytes, SHA-384 8 × 8 = 64 bytes, more than its
// 48-byte digest.
std::size_t StateBytes(Kind kind) {
  const Algorithm a = Of(kind);
  return a.words * a.word_bytes;
}
std::size_t BlockBytes(Kind kind) { return Of(kind).block; }
std::size_t DigestBytes(Kind kind) { return Of(kind).digest; }

std::optional<Bytes> Finish(Kind kind, const Bytes& state, std::uint64_t count, const Bytes& rest) {
  const Algorithm a = Of(kind);
  // nullopt when the state has the wrong size or `count` is not a whole number of blocks; `count`
  // is the number of bytes already compressed into `state`.
  if (state.size() != a.words * a.word_bytes || count % a.block != 0) return std::nullopt;
  std::vector<u64> h(a.words);
  for (std::size_t i = 0; i < a.words; ++i)
    h[i] = a.word_bytes == 8 ? Be64(&state[8 * i]) : Be32(&state[4 * i]);

  // The rest, padded: 80, zeros, the message's length in bits (64 bits; 128 for 128-byte blocks).
  Bytes tail = rest;
  // Blocks of 128 bytes take a 16-byte length field; since `bits` is 64-bit, its upper 8 bytes are
  // always zero.
  const std::size_t length_bytes = a.block == 128 ? 16 : 8;
  const u64 bits = (count + rest.size()) * 8;
  tail.push_back(0x80);
  while (tail.size() % a.block != a.block - length_bytes) tail.push_back(0);
  for (std::size_t i = 0; i < length_bytes; ++i) {
    // MD5 writes the length least significant byte first, the others most significant byte first.
    const std::size_t shift = a.little_endian ? i : length_bytes - 1 - i;
    tail.push_back(shift < 8 ? static_cast<std::uint8_t>(bits >> (8 * shift)) : 0);
  }
  for (std::size_t at = 0; at < tail.size(); at += a.block) a.compress(h, &tail[at]);

  Bytes out;
  for (u64 word : h)
    for (std::size_t i = 0; i < a.word_bytes; ++i) {
      // Output bytes follow the kind's byte order, unlike the always big-endian state layout.
      const std::size_t shift = a.little_endian ? i : a.word_bytes - 1 - i;
      out.push_back(static_cast<std::uint8_t>(word >> (8 * shift)));
    }
  // Truncates to the digest size: SHA-384 keeps the first 48 of its 64 bytes, and the other kinds
  // keep all of them.
  out.resize(a.digest);
  return out;
}

// The initial state has the right size and a count of 0 is a whole number of blocks, so Finish
// cannot return nullopt here.
Bytes Digest(Kind kind, const Bytes& message) { return *Finish(kind, InitialState(kind), 0, message); }

}  // namespace simkey::hashresume
