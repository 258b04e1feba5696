// Key administration of the enrolment side: the initialisation request and the groups of the
// bank's public-key data.
#include "KeyAdmin.h"

#include <cstring>

#include "KavroLog.h"
#include "rnbhQVT.h"

namespace Enrolment {

namespace {

// The two words of the request that the initialisation does not read.
constexpr std::uint32_t kUnreadWord = 6;

// Reads two bytes; SplitKeyGroups calls it only while at < length - 1, so both bytes lie inside
// the data.
bool IsSeparator(const unsigned char* at) { return at[0] == '|' && at[1] == '|'; }

constexpr char kGroupSeparator[] = "||";
// The wrapped key's parts.
constexpr std::size_t kCoordinate = 32;
constexpr std::size_t kHashAt = 64;
constexpr std::size_t kHashBytes = 32;
// Wrapped-key offsets: bytes 0..63 hold X and Y, bytes 64..95 the hash, and bytes 100..115 the
// encrypted key, which is why kWrappedKeyMin is 116 (100 + 16).
constexpr std::size_t kWrappedAt = 100;
constexpr std::size_t kWrappedBytes = 16;
constexpr unsigned char kUncompressedPoint = 0x04;
// Tags of the import block.
constexpr unsigned char kCipherTag = 0x08;
// Tag written before the public key's length, as kCipherTag is written before the cipher text's
// length.
constexpr unsigned char kPublicKeyTag[] = {0x84, 0x01};

// Splits text at its first "||"; false when there is none.
bool SplitAtSeparator(const std::string& text, std::string* before, std::string* after) {
  // Only the first "||" splits, and after keeps any later ones: "a||b||c" gives "a" and "b||c".
  const std::size_t at = text.find(kGroupSeparator);
  if (at == std::string::npos) return false;
  *before = text.substr(0, at);
  *after = text.substr(at + 2);
  return true;
}

// A failed decode or a non-positive length gives an empty vector, which SplitImportTexts rejects
// as a private key directly and as a wrapped key through kWrappedKeyMin.
std::vector<unsigned char> Decode(const std::string& text) {
  int n = 0;
  unsigned char* bytes = base64_decode(text.c_str(), &n);
  std::vector<unsigned char> out;
  if (bytes != nullptr) out.assign(bytes, bytes + (n > 0 ? n : 0));
  base64_free(bytes);
  return out;
}

void PutLength(std::vector<unsigned char>& out, std::size_t length) {
  // Writes the length as 16 bits big-endian: 113 becomes 00 71, and 260 becomes 01 04.
  out.push_back(static_cast<unsigned char>(length >> 8));
  out.push_back(static_cast<unsigned char>(length));
}

}  // namespace

void FillInitBlock(_S_DEV_INITINFO* block, unsigned char* adminPin, unsigned int adminPinLength,
                   unsigned char* userPin, unsigned int userPinLength) {
  // Zeroing first leaves every field not set below at 0.
  std::memset(block, 0, sizeof(*block));
  block->dwSize = sizeof(*block);
  block->dwReserved4 = kUnreadWord;
  block->dwSoPinLength = adminPinLength;
  // Only the pointers are stored, so the PIN buffers must stay alive for as long as the block is
  // used.
  block->pbSoPin = adminPin;
  block->dwReserved20 = kUnreadWord;
  block->dwUserPinLength = userPinLength;
  block->pbUserPin = userPin;
}

int SplitKeyGroups(const unsigned char* data, int length, KeyGroup groups[kMaxKeyGroups]) {
  int first = -1;
  int last = -1;
  // Walks item by item: a separator advances 2 bytes, and anything else is read as a 16-bit
  // big-endian length and skipped together with its 2-byte header, so a "||" inside an item's
  // bytes is never seen. Example: 00 02 'a' 'b' '|' '|' 00 01 'c' (length 9) skips to 4, finds the
  // separator there (first = last = 4), then skips the last item to 9.
  for (long at = 0; at < static_cast<long>(length) - 1;) {
    if (IsSeparator(data + at)) {
      if (first < 0) first = static_cast<int>(at);
      last = static_cast<int>(at);
      at += 2;
    } else {
      at += ((static_cast<long>(data[at]) << 8) | data[at + 1]) + 2;
    }
  }
  if (first < 0) {
    groups[0] = {data, length};
    return 1;
  }
  groups[0] = {data, first};
  // In that example the groups are the 4 bytes before the separator and the 9 - 4 - 2 = 3 bytes
  // after it.
  if (first == last) {
    groups[1] = {data + first + 2, length - first - 2};
    return 2;
  }
  // With three or more separators, those between the first and the last stay inside the middle
  // group.
  groups[1] = {data + first + 2, last - first - 2};
  groups[2] = {data + last + 2, length - last - 2};
  return 3;
}

int SplitImportTexts(const char* certs, int certsLen, const char* keys, int keysLen,
                     ImportTexts* out) {
  if (certs == nullptr || keys == nullptr || certsLen <= 0 || keysLen <= 0)
    return RNB_ENROL_BAD_PARAMETER;
  const std::string certText(certs, static_cast<std::size_t>(certsLen));
  const std::string keyText(keys, static_cast<std::size_t>(keysLen));
  std::string privateText;
  std::string wrappedText;
  // signCert and encCert are written before the key text is split, so out can hold partial results
  // when the call fails.
  if (!SplitAtSeparator(certText, &out->signCert, &out->encCert) ||
      !SplitAtSeparator(keyText, &privateText, &wrappedText)) {
    return RNB_ENROL_BAD_PARAMETER;
  }
  // Text lengths are checked before decoding; the wrapped key's text has no text limit, only the
  // decoded size check below.
  if (out->signCert.size() >= kImportCertTextLimit || out->encCert.size() >= kImportCertTextLimit ||
      privateText.size() >= kImportKeyTextLimit) {
    return RNB_ENROL_BAD_PARAMETER;
  }
  out->privateKey = Decode(privateText);
  out->wrappedKey = Decode(wrappedText);
  if (out->privateKey.empty() || out->privateKey.size() > kImportKeyBytes ||
      out->wrappedKey.size() > kWrappedKeyMax || out->wrappedKey.size() < kWrappedKeyMin) {
    return RNB_ENROL_BAD_PARAMETER;
  }
  return 0;
}

std::vector<unsigned char> BuildImportBlock(unsigned char signKeyPairId,
                                            const std::vector<unsigned char>& wrappedKey,
                                            const std::vector<unsigned char>& privateKey,
                                            const unsigned char* publicKey,
                                            unsigned int publicKeyLen) {
  std::vector<unsigned char> block;
  // Room: the 113 bytes of cipher text, both key bodies and 10 bytes of headers (id, tag, three
  // 2-byte lengths and the 2-byte public-key tag).
  block.reserve(kImportCipherBytes + privateKey.size() + publicKeyLen + 10);
  block.push_back(signKeyPairId);
  block.push_back(kCipherTag);
  PutLength(block, kImportCipherBytes);
  const unsigned char* w = wrappedKey.data();
  // Rebuilds the cipher text as 04, X, Y, encrypted key, hash, which is 1 + 64 + 16 + 32 = 113
  // bytes; the encrypted key is taken from offset 100 before the hash is taken from offset 64.
  block.push_back(kUncompressedPoint);
  block.insert(block.end(), w, w + 2 * kCoordinate);
  block.insert(block.end(), w + kWrappedAt, w + kWrappedAt + kWrappedBytes);
  block.insert(block.end(), w + kHashAt, w + kHashAt + kHashBytes);
  PutLength(block, privateKey.size());
  block.insert(block.end(), privateKey.begin(), privateKey.end());
  block.insert(block.end(), kPublicKeyTag, kPublicKeyTag + sizeof(kPublicKeyTag));
  PutLength(block, publicKeyLen);
  block.insert(block.end(), publicKey, publicKey + publicKeyLen);
  return block;
}

}  // namespace Enrolment
