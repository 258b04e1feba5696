// Key-pair generation on the key: one RSA pair (E0 46 00 id 02 ..), checked by the key's
// self-test for 2048 bits, and related sets of one to three RSA or SM2 pairs generated with the
// caller's parameter bytes (E0 46 P1 id 00 HH LL ..), whose public keys are exported after.
#include <openssl/crypto.h>

#include <cstring>

#include "KavroOssl.h"
#include "KeyPairApdu.h"
#include "devcmd/KavroSocketIns.h"

namespace {

using namespace devcmd::keypair;

const unsigned int kSelfTestRounds = 5;
const unsigned int kSelfTestBytes = 256;
const unsigned char kSelfTestByte = 0x5A;
const unsigned char kPublicExponent[] = {0x01, 0x00, 0x01};
const unsigned int kSm2Bits = 256;
// Head of a set item: E0 46 P1 id 00 HH LL, then 00 size hash.
const unsigned int kItemHead = 7 + 3;

bool BitsValid(unsigned int bits) { return bits == kSm2Bits || bits == 1024 || bits == 2048; }

const unsigned int kAnyHash = KAVRO_KEYPAIR_HASH_SHA1 | KAVRO_KEYPAIR_HASH_SHA256 |
                              KAVRO_KEYPAIR_HASH_SHA384 | KAVRO_KEYPAIR_HASH_SHA512 |
                              KAVRO_KEYPAIR_HASH_SM3;

// The hash byte of an item: the first flag found, in this order.
unsigned char HashByte(unsigned int flags) {
  static const struct {
    unsigned int flag;
    unsigned char byte;
  } kHashes[] = {{KAVRO_KEYPAIR_HASH_SHA1, 0x80},   {KAVRO_KEYPAIR_HASH_SHA256, 0x82},
                 {KAVRO_KEYPAIR_HASH_SHA384, 0x83}, {KAVRO_KEYPAIR_HASH_SHA512, 0x84},
                 {KAVRO_KEYPAIR_HASH_SM3, 0x06}};
  for (const auto& h : kHashes)
    if (flags & h.flag) return h.byte;
  return 0x00;
}

}  // namespace

unsigned int CKavroSocketIns::Kavro_GeneratePairKey(unsigned int keyId, unsigned int bits,
                                                    const unsigned char*, unsigned int,
                                                    bool* made) {
  bool unused = false;
  bool& pairMade = made != nullptr ? *made : unused;
  pairMade = false;
  if ((bits != 1024 && bits != 2048) || keyId > 0xFF) return KAVRO_E_INVALID_ARGUMENT;
  const bool selfTest = bits == 2048;
  const unsigned char cmd[] = {kCla, kInsGenerate, 0x00, static_cast<unsigned char>(keyId),
                               0x02, static_cast<unsigned char>(selfTest ? 0x01 : 0x00),
                               static_cast<unsigned char>(bits / 64)};
  if (!selfTest) {
    if (Execute(cmd, sizeof(cmd)) != static_cast<int>(KAVRO_SW_OK)) return FailureCode();
    pairMade = true;
    return 0;
  }

  // The key answers nothing, or the new private key's raw operation on 256 bytes of 5A, which
  // the new public key must turn back into them; a failed check generates again.
  unsigned char expected[kSelfTestBytes];
  std::memset(expected, kSelfTestByte, sizeof(expected));
  for (unsigned int round = 0; round < kSelfTestRounds; ++round) {
    if (Execute(cmd, sizeof(cmd)) != static_cast<int>(KAVRO_SW_OK)) return FailureCode();
    pairMade = true;
    if (GetLength() == 0) return 0;
    unsigned char proof[kSelfTestBytes];
    const unsigned int proofLength = GetLength();
    if (proofLength != sizeof(proof)) continue;
    GetData(proof, proofLength);
    unsigned char modulus[KAVRO_KEYPAIR_MAX_PART];
    const int sw = ExportKeyInfo(kFirstPart, static_cast<unsigned char>(keyId), kPartP2, modulus);
    if (sw == static_cast<int>(KAVRO_E_BUFFER_TOO_SMALL)) return KAVRO_E_BUFFER_TOO_SMALL;
    if (sw != static_cast<int>(KAVRO_SW_OK)) return FailureCode();
    const unsigned int modulusLength = GetLength();
    unsigned char recovered[KAVRO_KEYPAIR_MAX_PART];
    const int n = Ossl_RsaPublic_crypt(modulus, modulusLength, kPublicExponent,
                                       sizeof(kPublicExponent), proof, proofLength, recovered, 0);
    const bool passed = n == static_cast<int>(kSelfTestBytes) && modulusLength == kSelfTestBytes &&
                        modulus[0] >= 0x80 && std::memcmp(recovered, expected, kSelfTestBytes) == 0;
    OPENSSL_cleanse(recovered, sizeof(recovered));
    if (passed) return 0;
  }
  // The last pair generated stays on the key.
  return KAVRO_E_GENERAL;
}

unsigned int CKavroSocketIns::X_ValidParam(unsigned int count, const _S_DEV_KEYPAIRINFO* items) {
  if (items == nullptr || count == 0 || count > KAVRO_KEYPAIR_MAX_ITEMS)
    return KAVRO_E_INVALID_ARGUMENT;
  // Only the first item is checked: the set is generated as its first item says.
  const unsigned int bits = items[0].dwBits, hash = items[0].dwHashFlags;
  if (!BitsValid(bits) || (bits == kSm2Bits && (hash & KAVRO_KEYPAIR_HASH_SM3) == 0) ||
      (hash & kAnyHash) == 0)
    return KAVRO_E_INVALID_ARGUMENT;
  return 0;
}

unsigned int CKavroSocketIns::X_GenPairKeyEx(unsigned int count, unsigned int position,
                                             _S_DEV_KEYPAIRINFO* item) {
  const unsigned int paramLength = item->dwParamLen;
  const unsigned char* param = item->pbParam;
  if (item->dwKeyPairId > 0xFF || (param == nullptr && paramLength != 0) ||
      paramLength > kMaxMessage - kItemHead || item->pbReply == nullptr)
    return KAVRO_E_INVALID_ARGUMENT;
  unsigned int p1 = item->dwKeyType;
  if (item->bPlain != 1) p1 += 0x40;
  if (position < count) p1 += 0x80;
  const unsigned int bits = item->dwBits;
  const unsigned int lc = paramLength + 3;
  unsigned char cmd[kMaxMessage];
  cmd[0] = kCla;
  cmd[1] = kInsGenerate;
  cmd[2] = static_cast<unsigned char>(p1);
  cmd[3] = static_cast<unsigned char>(item->dwKeyPairId);
  cmd[4] = 0x00;
  cmd[5] = static_cast<unsigned char>(lc >> 8);
  cmd[6] = static_cast<unsigned char>(lc);
  cmd[7] = 0x00;
  cmd[8] = static_cast<unsigned char>(bits / 64 + (bits == kSm2Bits ? 0x80 : 0));
  cmd[9] = HashByte(item->dwHashFlags);
  if (paramLength != 0) std::memcpy(cmd + kItemHead, param, paramLength);
  if (Execute(cmd, kItemHead + paramLength) != static_cast<int>(KAVRO_SW_OK)) return FailureCode();
  if (GetLength() > KAVRO_KEYPAIR_MAX_REPLY) return KAVRO_E_BUFFER_TOO_SMALL;
  GetData(item->pbReply, GetLength());
  item->dwReplyLen = GetLength();
  return 0;
}

unsigned int CKavroSocketIns::Kavro_GeneratePairKeyEx(unsigned int count,
                                                      _S_DEV_KEYPAIRINFO* items,
                                                      unsigned int* made) {
  unsigned int unused = 0;
  unsigned int& pairsMade = made != nullptr ? *made : unused;
  pairsMade = 0;
  unsigned int r = X_ValidParam(count, items);
  if (r != 0) return r;
  // Every item must be one the key can be sent, so that no pair is made for a set that stops.
  for (unsigned int i = 0; i < count; ++i) {
    const _S_DEV_KEYPAIRINFO& item = items[i];
    if (item.pbPubKey == nullptr || item.pbReply == nullptr || item.dwKeyPairId > 0xFF ||
        (item.pbParam == nullptr && item.dwParamLen != 0) ||
        item.dwParamLen > kMaxMessage - kItemHead)
      return KAVRO_E_INVALID_ARGUMENT;
  }
  for (unsigned int i = 0; i < count; ++i) {
    r = X_GenPairKeyEx(count, i + 1, &items[i]);
    // The key made the item's pair: its answer taken (or too long for the reply buffer).
    if (r == 0 || r == KAVRO_E_BUFFER_TOO_SMALL) pairsMade = i + 1;
    if (r != 0) return r;
  }
  for (unsigned int i = 0; i < count; ++i) {
    _S_DEV_KEYPAIRINFO& item = items[i];
    unsigned char part[KAVRO_KEYPAIR_MAX_PART];
    const int sw = ExportKeyInfo(kFirstPart, static_cast<unsigned char>(item.dwKeyPairId), kPartP2, part);
    if (sw == static_cast<int>(KAVRO_E_BUFFER_TOO_SMALL)) return KAVRO_E_BUFFER_TOO_SMALL;
    if (sw != static_cast<int>(KAVRO_SW_OK)) return FailureCode();
    const unsigned int length = GetLength();
    if (item.dwBits == kSm2Bits && length > KAVRO_KEYPAIR_MAX_SM2_POINT)
      return KAVRO_E_BUFFER_TOO_SMALL;
    std::memcpy(item.pbPubKey, part, length);
    item.dwPubKeyLen = length;
  }
  return 0;
}
