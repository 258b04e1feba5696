// The stand-in key operations and the function table that carries them.
#include "FakeTokenKey.h"

#include <openssl/bn.h>
#include <openssl/rsa.h>

#include <cstring>

#include "KavroToken.h"
#include "TokenParamRecords.h"

namespace fakekey {

namespace {

constexpr std::uint32_t kWrongLength = 0xE0E06700u;  // the key's "wrong length" status
// When this bit is set in RsaSign's flags, the data is signed as given, with no DigestInfo prefix;
// bit 0x400000 has the same effect.
constexpr std::uint32_t kPrehashed = 0x20000000u;

// Holds the call log and presets that every table function shares; Reset replaces it whole, and
// Fake hands it to the tests.
State g_state;

// Appends one call to g_state.calls and returns that entry, so callers can add alg, key or more
// input. The reference holds only until the next push_back, which may reallocate. outOffset is out
// minus firstOut and is filled only when both are set: firstOut at p and out at p+32 give 32.
Call& Record(const char* function, std::uint32_t slot, std::uint32_t keyPairId,
             std::uint32_t flags, const unsigned char* in, std::uint32_t inLen,
             const unsigned char* out = nullptr) {
  Call c;
  c.function = function;
  c.slot = slot;
  c.keyPairId = keyPairId;
  c.flags = flags;
  // A null input records no bytes, whatever inLen says.
  if (in != nullptr) c.in.assign(in, in + inLen);
  if (out != nullptr && g_state.firstOut != nullptr)
    c.outOffset = static_cast<std::size_t>(out - g_state.firstOut);
  g_state.calls.push_back(c);
  return g_state.calls.back();
}

// The DigestInfo prefix of a hash flag (RFC 8017); empty for none.
Bytes Prefix(std::uint32_t flags) {
  // The mask keeps bits 16 to 21, so exactly one of these bits must be set; no bit, or two of them
  // together, falls to the empty default.
  switch (flags & 0x3F0000u) {
    case 0x10000u:
      return {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x05,
              0x05, 0x00, 0x04, 0x10};
    case 0x20000u:
    case 0x200000u:  // no digest named: SHA-1
      return {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04,
              0x14};
    case 0x40000u:
      return {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
              0x01, 0x05, 0x00, 0x04, 0x20};
    case 0x80000u:
      return {0x30, 0x41, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
              0x02, 0x05, 0x00, 0x04, 0x30};
    case 0x100000u:
      return {0x30, 0x51, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
              0x03, 0x05, 0x00, 0x04, 0x40};
    default:
      return {};
  }
}

// RSA with PKCS#1 v1.5 padding: type 1 with the private key (sign) or type 2 with the public key.
bool Rsa(bool sign, const Bytes& in, unsigned char* out, std::uint32_t* outLen) {
  // n starts as the room the caller gives, and OpenSSL fails when that is too small, which callers
  // report as kWrongLength. *outLen changes only on success, and EVP_PKEY_CTX_free accepts the
  // null of a failed new.
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(g_state.rsa, nullptr);
  std::size_t n = *outLen;
  bool ok = ctx != nullptr && (sign ? EVP_PKEY_sign_init(ctx) : EVP_PKEY_encrypt_init(ctx)) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
            (sign ? EVP_PKEY_sign(ctx, out, &n, in.data(), in.size())
                  : EVP_PKEY_encrypt(ctx, out, &n, in.data(), in.size())) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (ok) *outLen = static_cast<std::uint32_t>(n);
  return ok;
}

std::uint32_t RsaSign(std::uint32_t slot, std::uint32_t keyPairId, std::uint32_t flags,
                      unsigned char* data, std::uint32_t len, unsigned char* sig,
                      std::uint32_t* sigLen) {
  Record("RsaSign", slot, keyPairId, flags, data, len);
  Bytes block(data, data + len);
  // The prefix is put in front only when neither bit is set: 32 bytes of data with flag 0x40000
  // become a block of 19 + 32 = 51 bytes before padding.
  if ((flags & kPrehashed) == 0 && (flags & 0x400000u) == 0) {
    Bytes prefix = Prefix(flags);
    block.insert(block.begin(), prefix.begin(), prefix.end());
  }
  return Rsa(true, block, sig, sigLen) ? 0 : kWrongLength;
}

std::uint32_t RsaEncrypt(std::uint32_t slot, std::uint32_t keyPairId, unsigned char* in,
                         std::uint32_t inLen, unsigned char* out, std::uint32_t* outLen) {
  // Unlike RsaSign, out is recorded, so the test sees where the cipher text went.
  Record("RsaEncrypt", slot, keyPairId, 0, in, inLen, out);
  return Rsa(false, Bytes(in, in + inLen), out, outLen) ? 0 : kWrongLength;
}

std::uint32_t RsaVerify(std::uint32_t slot, std::uint32_t keyPairId, std::uint32_t flags,
                        unsigned char* sig, std::uint32_t sigLen, unsigned char* data,
                        std::uint32_t* len) {
  // Input is recorded only for a nonzero mode; in mode 0, *len is the room for the recovered data,
  // not an input length.
  Call& c = Record("RsaVerify", slot, keyPairId, flags, data, flags != 0 ? *len : 0);
  c.key.assign(sig, sig + sigLen);  // the signature, for the test to look at
  // A preset verifyCode is returned before anything is copied, so mode 0 also recovers nothing
  // then.
  if (g_state.verifyCode != 0) return g_state.verifyCode;
  if (flags == 0) {
    // Mode 0 copies g_state.recovered into data and sets *len; room smaller than it gives
    // kWrongLength. Any other mode leaves data and *len as they were.
    if (*len < g_state.recovered.size()) return kWrongLength;
    std::memcpy(data, g_state.recovered.data(), g_state.recovered.size());
    *len = static_cast<std::uint32_t>(g_state.recovered.size());
  }
  return 0;
}

std::uint32_t DevAlgCalc(std::uint32_t slot, std::uint8_t mode, std::uint32_t alg,
                         unsigned char* key, unsigned char* in, std::uint32_t inLen,
                         unsigned char* out, std::uint32_t* outLen) {
  // The mode is recorded as flags. The key length follows bit 0x20000 of alg, as KeyCipher's
  // choice of cipher does: 32 bytes then, 16 otherwise.
  Call& c = Record("DevAlgCalc", slot, 0, mode, in, inLen, out);
  c.alg = alg;
  c.key.assign(key, key + ((alg & 0x20000u) != 0 ? 32 : 16));
  // Checked after recording, so a refused call still appears in the log.
  if (inLen % 16 != 0) return kWrongLength;
  // Mode 1 encrypts; any other mode decrypts.
  const Bytes result = KeyCipher(alg, mode == 1, c.key, c.in);
  std::memcpy(out, result.data(), result.size());
  *outLen = g_state.shortPieces && inLen >= 16 ? inLen - 16 : inLen;
  return 0;
}

// SM2 cipher text: 97 bytes of overhead (the call's number) followed by the data.
std::uint32_t EccEncrypt(std::uint32_t slot, std::uint32_t keyId, unsigned char* in,
                         std::uint32_t inLen, unsigned char* out, std::uint32_t* outLen) {
  Record("EccEncrypt", slot, keyId, 0, in, inLen, out);
  if (*outLen < 97 + inLen) return kWrongLength;
  // The 97 overhead bytes are the count of recorded calls, this one included, cut to a byte by
  // memset: the third call writes 97 bytes of 3.
  std::memset(out, static_cast<int>(g_state.calls.size()), 97);
  std::memcpy(out + 97, in, inLen);
  *outLen = 97 + inLen;
  return 0;
}

std::uint32_t EccDecrypt(std::uint32_t slot, std::uint32_t keyId, unsigned char* in,
                         std::uint32_t inLen, unsigned char* out, std::uint32_t* outLen) {
  Record("EccDecrypt", slot, keyId, 0, in, inLen, out);
  // inLen is checked first, so inLen - 97 cannot wrap; dropping the first 97 bytes undoes
  // EccEncrypt.
  if (inLen < 97 || *outLen < inLen - 97) return kWrongLength;
  std::memcpy(out, in + 97, inLen - 97);
  *outLen = inLen - 97;
  return 0;
}

std::uint32_t RsaDecrypt(std::uint32_t slot, std::uint32_t keyPairId, unsigned char* in,
                         std::uint32_t inLen, unsigned char* out, std::uint32_t* outLen) {
  Record("RsaDecrypt", slot, keyPairId, 0, in, inLen, out);
  // Private-key decryption with PKCS#1 v1.5; n starts as the caller's room, and any OpenSSL
  // failure, too little room included, gives kWrongLength with *outLen unchanged.
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(g_state.rsa, nullptr);
  std::size_t n = *outLen;
  const bool ok = ctx != nullptr && EVP_PKEY_decrypt_init(ctx) == 1 &&
                  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                  EVP_PKEY_decrypt(ctx, out, &n, in, inLen) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return kWrongLength;
  *outLen = static_cast<std::uint32_t>(n);
  return 0;
}

std::uint32_t GeneratePairKey(std::uint32_t slot, std::uint32_t* keyPairId, std::uint32_t bits,
                              unsigned char* data, std::uint32_t len) {
  // bits is recorded as flags and the incoming *keyPairId as keyPairId. A nonzero generateCode is
  // returned with *keyPairId left as given; otherwise the pair is id 3.
  Record("GeneratePairKey", slot, *keyPairId, bits, data, len);
  if (g_state.generateCode != 0) return g_state.generateCode;
  *keyPairId = 3;
  return 0;
}

// The public part as the key exports it: "ME 3", the modulus length at 4, the modulus at 256 of
// a 768-byte record.
std::uint32_t ExportPairKey(std::uint32_t slot, std::uint32_t keyPairId, std::uint32_t flags,
                            unsigned char* out, std::uint32_t* len) {
  Record("ExportPairKey", slot, keyPairId, flags, nullptr, 0);
  // A null out asks the size: 0 and *len 768. Non-null room under 768 also sets *len to 768 but
  // returns kWrongLength.
  if (out == nullptr || *len < 768) {
    *len = 768;
    return out == nullptr ? 0 : kWrongLength;
  }
  std::memset(out, 0, 768);
  std::memcpy(out, "ME 3", 4);
  const Bytes modulus = Component(g_state.rsa, "n");
  const std::uint32_t modulusLength = static_cast<std::uint32_t>(modulus.size());
  // The length is written in host byte order; a nonzero exportedLength replaces it, while the
  // modulus bytes stay those of the key.
  std::memcpy(out + 4, &modulusLength, 4);
  if (g_state.exportedLength != 0) std::memcpy(out + 4, &g_state.exportedLength, 4);
  std::memcpy(out + 256, modulus.data(), modulus.size());
  *len = 768;
  return 0;
}

std::uint32_t RsaSign_rnb(std::uint32_t slot, _S_DEV_SIGN_DATA* request) {
  // The whole request struct is recorded byte for byte; nothing is signed and 0 is returned.
  Record("RsaSign_rnb", slot, 0, 0, reinterpret_cast<unsigned char*>(request),
         sizeof(*request));
  return 0;
}

// PIN calls: recorded (flags: the user type; in: the PIN, then the new PIN).
std::uint32_t Login(std::uint32_t slot, std::uint32_t userType, unsigned char* pin,
                    std::uint32_t len) {
  Record("Login", slot, 0, userType, pin, len);
  return 0;
}

std::uint32_t ChangePin(std::uint32_t slot, std::uint32_t userType, unsigned char* oldPin,
                        std::uint32_t oldLen, unsigned char* newPin, std::uint32_t newLen) {
  Call& c = Record("ChangePin", slot, 0, userType, oldPin, oldLen);
  // The new PIN follows the old one in `in`, so a test splits them by the lengths it passed.
  c.in.insert(c.in.end(), newPin, newPin + newLen);
  return 0;
}

std::uint32_t ReloadPin(std::uint32_t slot, unsigned char* soPin, std::uint32_t soLen,
                        unsigned char* newPin, std::uint32_t newLen) {
  // flags is 1 when an SO PIN is given and 0 when it is null.
  Call& c = Record("ReloadPin", slot, 0, soPin == nullptr ? 0 : 1, soPin, soLen);
  c.in.insert(c.in.end(), newPin, newPin + newLen);
  return 0;
}

// A private key's import: the blob recorded, key-pair slot 5.
std::uint32_t ImportPairKey(std::uint32_t slot, std::uint32_t* keyPairId, std::uint32_t flags,
                            unsigned char* blob, std::uint32_t len) {
  // The caller's *keyPairId is recorded, then replaced by 5.
  Record("ImportPairKey", slot, *keyPairId, flags, blob, len);
  *keyPairId = 5;
  return 0;
}

// The directory's list: recorded (flags: the type mask), no object on the key.
std::uint32_t GetObjectList(std::uint32_t slot, std::uint32_t typeMask, std::uint32_t*,
                            std::uint32_t* count) {
  // The list buffer is never written.
  Record("GetObjectList", slot, 0, typeMask, nullptr, 0);
  *count = 0;
  return 0;
}

// Token parameters: one key, arrived once, in every slot; the deletion of key pairs recorded
// (keyPairId: the first one listed); the others are not supported.
std::uint32_t ManTokenParam(std::uint32_t slot, std::uint32_t id, void* data) {
  // One fixed record answers every slot and every query, so arrival never changes; nothing is
  // recorded.
  if (id == KAVROT_PARAM_KEY_ARRIVAL && data != nullptr) {
    *static_cast<KAVROT_KEY_ARRIVAL*>(data) = KAVROT_KEY_ARRIVAL{1, 0, 0};
    return 0;
  }
  // A take-back: the first pair's slot and the container its objects name.
  if (id == KAVROT_PARAM_TAKE_BACK_PAIRS && data != nullptr) {
    const auto* back = static_cast<const KAVROT_TAKE_BACK*>(data);
    const KAVROT_CALL_PAIR none = {};
    // An empty take-back records a zeroed pair: keyPairId 0 and no container bytes.
    const KAVROT_CALL_PAIR& first = back->count != 0 ? back->pairs[0] : none;
    Record("ManTokenParam", slot, first.keyPairId, id, first.container, first.containerLength);
    return 0;
  }
  // Any other id, or any of these three ids with null data, returns KAVROT_E_NOT_SUPPORTED without
  // being recorded.
  if (id != KAVRO_PARAM_DELETE_KEYPAIRS || data == nullptr) return KAVROT_E_NOT_SUPPORTED;
  const auto* list = static_cast<const KAVRO_KEYPAIR_LIST*>(data);
  // Only the first listed id is recorded, or 0 for an empty list.
  Record("ManTokenParam", slot, list->dwCount != 0 ? list->pbKeyPairIds[0] : 0, id, nullptr, 0);
  return 0;
}

KAVROT_FUNCTION_LIST MakeTable() {
  // Zero-initialised, so every entry not set below is null.
  KAVROT_FUNCTION_LIST t = {};
  t.KavroT_Login = Login;
  t.KavroT_ChangePin = ChangePin;
  t.KavroT_ReloadPin = ReloadPin;
  t.KavroT_ImportPairKey = ImportPairKey;
  t.KavroT_GetObjectList = GetObjectList;
  t.KavroT_ManTokenParam = ManTokenParam;
  t.KavroT_GeneratePairKey = GeneratePairKey;
  t.KavroT_ExportPairKey = ExportPairKey;
  t.KavroT_RsaEncrypt = RsaEncrypt;
  t.KavroT_RsaDecrypt = RsaDecrypt;
  t.KavroT_RsaSign = RsaSign;
  t.KavroT_RsaSign_rnb = RsaSign_rnb;
  t.KavroT_RsaVerify = RsaVerify;
  t.KavroT_DevAlgCalc = DevAlgCalc;
  t.KavroT_EccEncrypt = EccEncrypt;
  t.KavroT_EccDecrypt = EccDecrypt;
  return t;
}

// Built during static initialization, before KavroT_GetFunctionList hands out its address.
KAVROT_FUNCTION_LIST g_table = MakeTable();

}  // namespace

State& Fake() { return g_state; }

void Reset(EVP_PKEY* rsa) {
  // A fresh State clears the call log and every preset (codes, recovered bytes, shortPieces,
  // exportedLength, firstOut). Nothing here frees the key it is given.
  g_state = State();
  g_state.rsa = rsa;
}

// The component comes back as unsigned big-endian bytes with no leading zeros: e = 65537 gives 01
// 00 01.
Bytes Component(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(key, name, &bn);
  Bytes out(static_cast<std::size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  BN_free(bn);
  return out;
}

Bytes KeyCipher(std::uint32_t alg, bool encrypt, const Bytes& key, const Bytes& data) {
  // Bit 0 chooses CBC over ECB and bit 0x20000 chooses AES-256 over SM4. The IV is all zero on
  // every call, so no chaining carries over from one call to the next.
  const bool cbc = (alg & 1u) != 0;
  const EVP_CIPHER* cipher = (alg & 0x20000u) != 0 ? (cbc ? EVP_aes_256_cbc() : EVP_aes_256_ecb())
                                                   : (cbc ? EVP_sm4_cbc() : EVP_sm4_ecb());
  const unsigned char iv[16] = {};
  // Padding is off: out gets one spare block and is trimmed to n + m, which equals the input size
  // for whole blocks.
  Bytes out(data.size() + 16);
  int n = 0, m = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv, encrypt ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_CipherUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size()));
  EVP_CipherFinal_ex(ctx, out.data() + n, &m);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<std::size_t>(n + m));
  return out;
}

}  // namespace fakekey

// The token API's function table, as this test program's key offers it.
uint32_t KavroT_GetFunctionList(void** table) {
  // Every successful call gives the same static table.
  if (table == nullptr) return KAVROT_E_INVALID_ARGUMENT;
  *table = &fakekey::g_table;
  return KAVROT_OK;
}
