// Key administration of the enrolment side: the key's initialisation request, the groups of the
// bank's public-key data and the protected key-pair import's block.
#ifndef RNB_BANKPLUGIN_KEYADMIN_H
#define RNB_BANKPLUGIN_KEYADMIN_H

#include <cstddef>
#include <string>
#include <vector>

#include "devcmd/DevInitInfo.h"

namespace Enrolment {

// The user PIN length that initialisation takes.
constexpr std::size_t kInitPinLength = 8;
// The administrator PIN's length.
constexpr unsigned int kAdminPinLength = 16;

// The initialisation request: zeroed, size 72, the administrator PIN and the new user PIN (both
// pointers into the caller's memory), the two words the initialisation does not read set to 6.
void FillInitBlock(_S_DEV_INITINFO* block, unsigned char* adminPin, unsigned int adminPinLength,
                   unsigned char* userPin, unsigned int userPinLength);

// One group of the bank's public-key data.
struct KeyGroup {
  const unsigned char* data;
  int length;
};
constexpr int kMaxKeyGroups = 3;

// Splits the public-key data into one to three groups at its "||" separators, which count only
// where an item (a 16-bit big-endian length and its bytes) would begin: none gives the whole
// data, one two groups, more the groups before the first, between the first and the last and
// after the last. Returns the number of groups.
int SplitKeyGroups(const unsigned char* data, int length, KeyGroup groups[kMaxKeyGroups]);

// The two texts of a protected key-pair import, split at their first "||" and checked.
struct ImportTexts {
  std::string signCert;                  // Base64 of the signing certificate (or PKCS#7)
  std::string encCert;                   // Base64 of the certificate of the pair imported
  std::vector<unsigned char> privateKey; // the encrypted private key
  std::vector<unsigned char> wrappedKey; // X, Y, hash, 4 unused bytes, the encrypted key
};
// Longest certificate text, characters (exclusive).
constexpr std::size_t kImportCertTextLimit = 4096;
// Longest text of the encrypted private key (exclusive) and its bytes (inclusive).
constexpr std::size_t kImportKeyTextLimit = 260;
constexpr std::size_t kImportKeyBytes = 260;
// The wrapped key: at most 512 bytes, at least the 116 the import reads.
constexpr std::size_t kWrappedKeyMax = 512;
constexpr std::size_t kWrappedKeyMin = 116;
// The SM2 cipher text of the protecting key: 04, X, Y, the encrypted key (16), the hash.
constexpr std::size_t kImportCipherBytes = 113;

// Splits and checks both texts: 0, or -106 when a text is missing or lacks "||", a certificate
// text is 4,096 characters or longer, the private key's text is 260 characters or longer, does
// not decode or decodes to more than 260 bytes, or the wrapped key decodes to more than 512 or
// fewer than 116 bytes.
int SplitImportTexts(const char* certs, int certsLen, const char* keys, int keysLen,
                     ImportTexts* out);

// The import block: the signing pair's id, 08, the SM2 cipher text rebuilt from the wrapped key
// with its 16-bit big-endian length, the private key with its length, 84 01 and the public key
// with its length. The wrapped key holds at least 116 bytes.
std::vector<unsigned char> BuildImportBlock(unsigned char signKeyPairId,
                                            const std::vector<unsigned char>& wrappedKey,
                                            const std::vector<unsigned char>& privateKey,
                                            const unsigned char* publicKey,
                                            unsigned int publicKeyLen);

}  // namespace Enrolment

#endif
