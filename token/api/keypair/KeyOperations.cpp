// The key's public-key and block-cipher operations, one operation of the command layer each:
// pointers checked before connecting, the command layer's result as the call's result. Every
// output length is the room on entry; a null output asks for the size.
#include "KavroToken.h"
#include "frame/TokenFrame.h"

using kavrot::CKeyCall;
using kavrot::Fail;
using kavrot::TokenCall;

namespace {

// The input of an operation that needs one.
void RequireInput(const unsigned char* in) {
  if (in == nullptr) Fail(KAVROT_E_INVALID_ARGUMENT);
}

// The length of an output: always needed, since the command layer writes the size (a null
// output) or the result's length through it.
uint32_t* OutputLength(uint32_t* outLen) {
  if (outLen == nullptr) Fail(KAVROT_E_INVALID_ARGUMENT);
  return outLen;
}

unsigned char KeyId(uint32_t keyPairId) {
  if (keyPairId > 0xFF) Fail(KAVROT_E_INVALID_ARGUMENT);
  return static_cast<unsigned char>(keyPairId);
}

// The token API's verification flags: every bit of KAVROT_VERIFY_COMPARE compares the signature
// with the given digest, anything else recovers the signed block. The command layer reads the
// bits the other way round (a bit of 0xFF0000 recovers).
uint32_t DeviceVerifyFlags(uint32_t flags) {
  return (flags & KAVROT_VERIFY_COMPARE) == KAVROT_VERIFY_COMPARE ? 0u : KAVROT_VERIFY_COMPARE;
}

// Verification: the signature, and the digest's (or the recovered block's) length; a null
// digest asks for the size.
void CheckVerify(const unsigned char* sig, const uint32_t* len) {
  if (sig == nullptr || len == nullptr) Fail(KAVROT_E_INVALID_ARGUMENT);
}

// The command layer's RSA and SM2 ciphers, its signatures and its verifications: one form each.
using CipherMember = unsigned int (CKavroSocketIns::*)(unsigned char, const unsigned char*,
                                                       unsigned int, unsigned char*, unsigned int*);
using SignMember = unsigned int (CKavroSocketIns::*)(_S_DEV_CONFIG*, unsigned char, unsigned int,
                                                     const unsigned char*, unsigned int,
                                                     unsigned char*, unsigned int*);
using VerifyMember = unsigned int (CKavroSocketIns::*)(unsigned char, unsigned int,
                                                       const unsigned char*, unsigned int,
                                                       unsigned char*, unsigned int*);

uint32_t Cipher(CipherMember member, uint32_t slot, uint32_t keyId, const unsigned char* in,
                uint32_t inLen, unsigned char* out, uint32_t* outLen) {
  return TokenCall([&]() -> std::uint32_t {
    RequireInput(in);
    uint32_t* length = OutputLength(outLen);
    const unsigned char id = KeyId(keyId);
    CKeyCall call(slot);
    return (call.Ins().*member)(id, in, inLen, out, length);
  });
}

// Signing loads the device record first: the command layer signs by the key's model.
uint32_t Sign(SignMember member, uint32_t slot, uint32_t keyId, uint32_t hashFlags,
              const unsigned char* data, uint32_t len, unsigned char* sig, uint32_t* sigLen) {
  return TokenCall([&]() -> std::uint32_t {
    uint32_t* length = OutputLength(sigLen);
    const unsigned char id = KeyId(keyId);
    CKeyCall call(slot);
    return (call.Ins().*member)(&call.LoadConfig(), id, hashFlags, data, len, sig, length);
  });
}

uint32_t Verify(VerifyMember member, uint32_t slot, uint32_t keyId, uint32_t flags,
                const unsigned char* sig, uint32_t sigLen, unsigned char* data, uint32_t* len) {
  return TokenCall([&]() -> std::uint32_t {
    CheckVerify(sig, len);
    const unsigned char id = KeyId(keyId);
    CKeyCall call(slot);
    return (call.Ins().*member)(id, DeviceVerifyFlags(flags), sig, sigLen, data, len);
  });
}

}  // namespace

uint32_t KavroT_RsaEncrypt(uint32_t slot, uint32_t keyPairId, unsigned char* in, uint32_t inLen,
                           unsigned char* out, uint32_t* outLen) {
  return Cipher(&CKavroSocketIns::Kavro_RsaEncrypt, slot, keyPairId, in, inLen, out, outLen);
}

uint32_t KavroT_RsaDecrypt(uint32_t slot, uint32_t keyPairId, unsigned char* in, uint32_t inLen,
                           unsigned char* out, uint32_t* outLen) {
  return Cipher(&CKavroSocketIns::Kavro_RsaDecrypt, slot, keyPairId, in, inLen, out, outLen);
}

uint32_t KavroT_RsaSign(uint32_t slot, uint32_t keyPairId, uint32_t hashFlags,
                        unsigned char* data, uint32_t len, unsigned char* sig, uint32_t* sigLen) {
  return Sign(&CKavroSocketIns::Kavro_RsaSign, slot, keyPairId, hashFlags, data, len, sig, sigLen);
}

uint32_t KavroT_ECCSign(uint32_t slot, uint32_t keyPairId, uint32_t hashFlags,
                        unsigned char* data, uint32_t len, unsigned char* sig, uint32_t* sigLen) {
  return Sign(&CKavroSocketIns::Kavro_ECCSign, slot, keyPairId, hashFlags, data, len, sig, sigLen);
}

// The command layer signs with SM2 and ECC keys through KavroT_ECCSign only; this name stays for
// callers that look it up, and answers "not supported" without a key command.
uint32_t KavroT_EccSign(uint32_t, uint32_t, uint32_t, unsigned char* data, uint32_t,
                        unsigned char* sig, uint32_t* sigLen) {
  return TokenCall([&]() -> std::uint32_t {
    RequireInput(data);
    if (sig == nullptr && sigLen == nullptr) Fail(KAVROT_E_INVALID_ARGUMENT);
    return KAVROT_E_NOT_SUPPORTED;
  });
}

uint32_t KavroT_RsaVerify(uint32_t slot, uint32_t keyPairId, uint32_t flags, unsigned char* sig,
                          uint32_t sigLen, unsigned char* data, uint32_t* len) {
  return Verify(&CKavroSocketIns::Kavro_RsaVerify, slot, keyPairId, flags, sig, sigLen, data, len);
}

uint32_t KavroT_EccVerify(uint32_t slot, uint32_t keyId, uint32_t flags, unsigned char* sig,
                          uint32_t sigLen, unsigned char* data, uint32_t* len) {
  return Verify(&CKavroSocketIns::Kavro_EccVerify, slot, keyId, flags, sig, sigLen, data, len);
}

uint32_t KavroT_EccEncrypt(uint32_t slot, uint32_t keyId, unsigned char* in, uint32_t inLen,
                           unsigned char* out, uint32_t* outLen) {
  return Cipher(&CKavroSocketIns::Kavro_EccEncrypt, slot, keyId, in, inLen, out, outLen);
}

uint32_t KavroT_EccDecrypt(uint32_t slot, uint32_t keyId, unsigned char* in, uint32_t inLen,
                           unsigned char* out, uint32_t* outLen) {
  return Cipher(&CKavroSocketIns::Kavro_EccDecrypt, slot, keyId, in, inLen, out, outLen);
}

uint32_t KavroT_DevAlgCalc(uint32_t slot, uint8_t mode, uint32_t alg, unsigned char* key,
                           unsigned char* in, uint32_t inLen, unsigned char* out,
                           uint32_t* outLen) {
  return TokenCall([&]() -> std::uint32_t {
    RequireInput(in);
    uint32_t* length = OutputLength(outLen);
    CKeyCall call(slot);
    return call.Ins().Kavro_DevAlgCalc(mode, alg, key, in, inLen, out, length);
  });
}
