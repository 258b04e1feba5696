// Encryption and decryption with the key's key pairs (E0 22 81 B8 / 41 B8, then E0 2A 86 80 /
// 80 86), verification on the key (E0 22 81 B6, E0 2A 90 20, E0 2A 00 A8) and the key's block
// cipher (00 8A). Every failure throws.
#include <openssl/crypto.h>

#include <cstring>

#include "devcmd/ApduLength.h"
#include "devcmd/KavroSocketIns.h"
#include "krwerror.h"

namespace {

using devcmd::PutLc;

// Class byte of every command in this file except the block cipher.
const unsigned char kCla = 0xE0;
// A verification's answer with the signed block the key recovered.
const int kSwRecovered = 0x9302;
// Size reported by every size query in this file.
const unsigned int kNullOutputLength = 256;
// Largest plaintext: the command holds it after a leading 00, within a one-byte Lc.
const unsigned int kMaxRsaEncrypt = 245;
const unsigned int kMaxRsaBlock = 256;
// A ciphertext longer than this goes with an extended Lc.
const unsigned int kShortRsaBlock = 128;
// Limit of a hash sent with a one-byte Lc when the block is not recovered.
const unsigned int kMaxShortLc = 0xFF;
// The hash of a verification that asks the key for the signed block: 35 zero bytes.
const unsigned int kRecoveryHashLength = 0x23;
// Any of these bits in hashFlags makes the verification recover the signed block.
const unsigned int kRecoverFlags = 0xFF0000;
// The block cipher: above this total of key block and data the length takes three bytes; the
// reply of such a command is read into a buffer of its own.
const unsigned int kMaxShortCipher = 254;
// Room for the reply of a long block-cipher command.
const unsigned int kCipherReplyRoom = 1040;

// Every argument check in this file throws KAVRO_E_INVALID_ARGUMENT instead of returning it.
void Require(bool ok) {
  if (!ok) KRW::KrwThrow(KAVRO_E_INVALID_ARGUMENT);
}

// A null output asks for the size.
bool SizeQuery(const unsigned char* out, unsigned int* outLength) {
  // A null length throws even when the output is also null.
  Require(outLength != nullptr);
  if (out != nullptr) return false;
  *outLength = kNullOutputLength;
  return true;
}

}  // namespace

// Throws when the reply is longer than *outLength. Otherwise *outLength becomes the reply's
// length.
void CKavroSocketIns::CopyReply(unsigned char* out, unsigned int* outLength) {
  if (!GetAllData(out, outLength)) KRW::KrwThrow(KAVRO_E_BUFFER_TOO_SMALL);
}

// Sends the environment with p1, the key id and the last byte, then the operation command, in that
// order; any status but success throws. The reply of the second command is copied to out.
void CKavroSocketIns::Operate(unsigned char p1, unsigned char keyId, unsigned char last,
                              const unsigned char* cmd, unsigned int length, unsigned char* out,
                              unsigned int* outLength) {
  const unsigned char env[] = {kCla, 0x22, p1, 0xB8, 0x03, keyId, 0x00, last};
  if (Execute(env, sizeof(env)) != static_cast<int>(KAVRO_SW_OK)) ThrowFailure();
  if (Execute(cmd, length) != static_cast<int>(KAVRO_SW_OK)) ThrowFailure();
  CopyReply(out, outLength);
}

unsigned int CKavroSocketIns::Kavro_RsaEncrypt(unsigned char keyId, const unsigned char* data,
                                               unsigned int length, unsigned char* out,
                                               unsigned int* outLength) {
  if (SizeQuery(out, outLength)) return 0;
  Require(length <= kMaxRsaEncrypt && (data != nullptr || length == 0));
  // Lc counts the leading 00 as well as the data: 16 bytes send Lc 17.
  unsigned char cmd[6 + kMaxRsaEncrypt] = {kCla, 0x2A, 0x86, 0x80, static_cast<unsigned char>(length + 1), 0x00};
  if (length != 0) std::memcpy(cmd + 6, data, length);
  Operate(0x81, keyId, 0x00, cmd, 6 + length, out, outLength);
  return 0;
}

unsigned int CKavroSocketIns::Kavro_RsaDecrypt(unsigned char keyId, const unsigned char* data,
                                               unsigned int length, unsigned char* out,
                                               unsigned int* outLength) {
  if (SizeQuery(out, outLength)) return 0;
  Require(length != 0 && length <= kMaxRsaBlock && data != nullptr);
  // A 256-byte block goes extended, with 80 as the environment's last byte; a 128-byte block goes
  // short, with 00.
  const bool extended = length > kShortRsaBlock;
  unsigned char cmd[7 + kMaxRsaBlock] = {kCla, 0x2A, 0x80, 0x86};
  // PutLc writes the length after the four header bytes and returns where the data starts.
  const unsigned int head = PutLc(cmd, length, extended);
  std::memcpy(cmd + head, data, length);
  Operate(0x41, keyId, extended ? 0x80 : 0x00, cmd, head + length, out, outLength);
  return 0;
}

// Sends the environment, then the hash, then the signature. 9000 means the key accepted the
// signature. 0x9302 hands back the signed block, which is either returned (recovery) or compared
// with the given hash.
unsigned int CKavroSocketIns::VerifyOnKey(unsigned char keyId, unsigned int hashFlags,
                                          const unsigned char* signature,
                                          unsigned int signatureLength, unsigned char* hash,
                                          unsigned int* hashLength) {
  Require(hashLength != nullptr);
  if (hash == nullptr) {
    *hashLength = kNullOutputLength;
    return 0;
  }
  const bool recover = (hashFlags & kRecoverFlags) != 0;
  Require(signature != nullptr && signatureLength != 0 && signatureLength <= kMaxRsaBlock);
  // Without recovery, the hash length must fit one Lc byte and cannot be zero.
  Require(recover || (*hashLength != 0 && *hashLength <= kMaxShortLc));
  const unsigned char env[] = {kCla, 0x22, 0x81, 0xB6, 0x03, keyId, 0x00, 0x00};
  if (Execute(env, sizeof(env)) != static_cast<int>(KAVRO_SW_OK)) ThrowFailure();

  unsigned char cmd[5 + kMaxRsaBlock] = {kCla, 0x2A, 0x90, 0x20};
  // With recovery the command always carries kRecoveryHashLength bytes, whatever *hashLength is.
  const unsigned int hashBytes = recover ? kRecoveryHashLength : *hashLength;
  cmd[4] = static_cast<unsigned char>(hashBytes);
  if (recover)
    std::memset(cmd + 5, 0, hashBytes);
  else if (hashBytes != 0)
    std::memcpy(cmd + 5, hash, hashBytes);
  if (Execute(cmd, 5 + hashBytes) != static_cast<int>(KAVRO_SW_OK)) ThrowFailure();

  // The buffer is reused: P1 and P2 change, and the signature overwrites the hash bytes.
  cmd[2] = 0x00;
  cmd[3] = 0xA8;
  cmd[4] = static_cast<unsigned char>(signatureLength);  // 256 goes as 00
  std::memcpy(cmd + 5, signature, signatureLength);
  const int sw = Execute(cmd, 5 + signatureLength);
  if (sw == static_cast<int>(KAVRO_SW_OK)) return 0;
  if (sw != kSwRecovered) ThrowFailure();
  // The signed block: 00 01 FF .. FF 00 content. Its padding runs from byte 2 to the first zero.
  const unsigned char* block = GetData();
  const unsigned int blockLength = GetLength();
  // The scan stops at the first zero from byte 2, or at the second-to-last byte. For 00 01 FF FF
  // 00 AA BB it stops at 4, leaving 7 − 4 − 1 = 2 content bytes, AA BB.
  unsigned int at = 2;
  while (at + 1 < blockLength && block[at] != 0x00) ++at;
  const unsigned int contentLength = blockLength > at ? blockLength - at - 1 : 0;
  const unsigned char* content = block + at + 1;
  if (recover) {
    // *hashLength goes in as the room in hash and comes back as the recovered content's length.
    if (contentLength > *hashLength) KRW::KrwThrow(KAVRO_E_BUFFER_TOO_SMALL);
    if (contentLength != 0) std::memcpy(hash, content, contentLength);
    *hashLength = contentLength;
    return 0;
  }
  // The key signed another block than the hash given.
  if (contentLength != *hashLength || std::memcmp(content, hash, contentLength) != 0) ThrowFailure();
  return 0;
}

// RSA and ECC verification send the same commands through VerifyOnKey.
unsigned int CKavroSocketIns::Kavro_RsaVerify(unsigned char keyId, unsigned int hashFlags,
                                              const unsigned char* signature,
                                              unsigned int signatureLength, unsigned char* hash,
                                              unsigned int* hashLength) {
  return VerifyOnKey(keyId, hashFlags, signature, signatureLength, hash, hashLength);
}

unsigned int CKavroSocketIns::Kavro_EccVerify(unsigned char keyId, unsigned int hashFlags,
                                              const unsigned char* signature,
                                              unsigned int signatureLength, unsigned char* hash,
                                              unsigned int* hashLength) {
  return VerifyOnKey(keyId, hashFlags, signature, signatureLength, hash, hashLength);
}

unsigned int CKavroSocketIns::Kavro_EccEncrypt(unsigned char keyId, const unsigned char* data,
                                               unsigned int length, unsigned char* out,
                                               unsigned int* outLength) {
  if (SizeQuery(out, outLength)) return 0;
  Require((data != nullptr || length == 0) && 8 + length <= kMaxMessage);
  unsigned char point[KAVRO_KEYPAIR_MAX_PART];
  // The key pair's public part must export before anything is encrypted. A too-small result keeps
  // its own code; any other failure throws.
  const int sw = ExportKeyInfo(1, keyId, 0x20, point);
  if (sw == static_cast<int>(KAVRO_E_BUFFER_TOO_SMALL)) KRW::KrwThrow(KAVRO_E_BUFFER_TOO_SMALL);
  if (sw != static_cast<int>(KAVRO_SW_OK)) ThrowFailure();
  // The length is written as 00 and two bytes, counting the leading 00: 300 data bytes give 301,
  // written 00 01 2D.
  unsigned char cmd[kMaxMessage] = {kCla, 0x2A, 0x86, 0x80, 0x00, static_cast<unsigned char>((length + 1) >> 8),
                                    static_cast<unsigned char>(length + 1), 0x00};
  if (length != 0) std::memcpy(cmd + 8, data, length);
  Operate(0x81, keyId, 0x00, cmd, 8 + length, out, outLength);
  return 0;
}

unsigned int CKavroSocketIns::Kavro_EccDecrypt(unsigned char keyId, const unsigned char* data,
                                               unsigned int length, unsigned char* out,
                                               unsigned int* outLength) {
  if (SizeQuery(out, outLength)) return 0;
  Require(data != nullptr && length != 0 && 7 + length <= kMaxMessage);
  // The length is written as 00 and two bytes of the data length alone, with no leading data byte.
  unsigned char cmd[kMaxMessage] = {kCla, 0x2A, 0x80, 0x86, 0x00, static_cast<unsigned char>(length >> 8),
                                    static_cast<unsigned char>(length)};
  std::memcpy(cmd + 7, data, length);
  Operate(0x41, keyId, 0x00, cmd, 7 + length, out, outLength);
  return 0;
}

unsigned int CKavroSocketIns::Kavro_DevAlgCalc(unsigned int operation, unsigned int flags,
                                               const unsigned char* keyBlock,
                                               const unsigned char* data, unsigned int length,
                                               unsigned char* out, unsigned int* outLength) {
  if (SizeQuery(out, outLength)) return 0;
  Require(operation == 1 || operation == 2);
  // Flag 0x20000 selects a 32-byte key block and P2 02; otherwise the key block is 16 bytes and P2
  // is 03. P1 gets 80 from flag bit 1 and 1 for operation 2.
  const bool wide = (flags & 0x20000) != 0;
  const unsigned int keyLength = wide ? 32 : 16;
  const unsigned int total = keyLength + length;
  Require(keyBlock != nullptr && (data != nullptr || length == 0) && total + 7 <= kMaxMessage);
  unsigned char cmd[kMaxMessage] = {0x00, 0x8A,
                                    static_cast<unsigned char>(((flags & 1) ? 0x80 : 0x00) + (operation == 2 ? 1 : 0)),
                                    static_cast<unsigned char>(wide ? 0x02 : 0x03)};
  // A 16-byte key with 238 data bytes totals 254 and goes short. With 239 data bytes it totals
  // 255, goes extended, and is read into reply.
  const unsigned int head = PutLc(cmd, total, total > kMaxShortCipher);
  std::memcpy(cmd + head, keyBlock, keyLength);
  if (length != 0) std::memcpy(cmd + head + keyLength, data, length);
  // The command and the reply are wiped when the scope ends, on return or on a throw.
  struct Wiped {
    unsigned char* bytes;
    unsigned int size;
    ~Wiped() { OPENSSL_cleanse(bytes, size); }
  } wipeCommand{cmd, head + total};
  if (total <= kMaxShortCipher) {
    if (Execute(cmd, head + total) != static_cast<int>(KAVRO_SW_OK)) ThrowFailure();
    CopyReply(out, outLength);
    return 0;
  }
  unsigned char reply[kCipherReplyRoom];
  unsigned int replyLength = sizeof(reply);
  Wiped wipeReply{reply, sizeof(reply)};
  // The connection's reply is this buffer only while the operation runs: afterwards it is the
  // object's own buffer again, empty.
  struct OwnReplyAgain {
    CKavroSocketIns* ins;
    ~OwnReplyAgain() {
      ins->m_pReply = ins->m_buffer.GetBuffer();
      ins->m_nReplyLength = 0;
    }
  } ownReplyAgain{this};
  // The reply goes into the local buffer; replyLength goes in as its size and comes back as the
  // reply's length.
  if (Execute(cmd, head + total, reply, &replyLength) != static_cast<int>(KAVRO_SW_OK)) ThrowFailure();
  // The reply is copied only if it fits in *outLength; otherwise the call throws.
  if (replyLength > *outLength) KRW::KrwThrow(KAVRO_E_BUFFER_TOO_SMALL);
  std::memcpy(out, reply, replyLength);
  *outLength = replyLength;
  return 0;
}
