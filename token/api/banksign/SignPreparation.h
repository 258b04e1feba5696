// What the host prepares for a bank signature before the key shows the text and signs: the
// bank text's display part, data code and language id, and the digest input. The key either gets
// the whole digest (mode 1), or, on "8436" keys for key pairs of type 4, the digest's
// intermediate state over every whole block before the displayed text and the tail after it
// (mode 2), so that the key finishes the digest over the text it shows. SM2 digests start with
// the Z value of the public key and the default user id.
#ifndef KAVRO_TOKEN_SIGN_PREPARATION_H
#define KAVRO_TOKEN_SIGN_PREPARATION_H

#include <cstdint>
#include <vector>

#include "KavroToken.h"

namespace kavrot {

enum : std::uint32_t {
  kHashModeDigest = 1,  // the complete digest
  kHashModeState = 2,   // the intermediate state and the tail
  kSignAlgorithmRsa = 1,
  kSignAlgorithmSm2 = 2,
  kSm2PublicKeyBytes = 64,
  kDigestRoom = 100,
};

struct CBankSignPreparation {
  std::uint32_t dataCode = 0;
  std::uint32_t languageId = 0;
  // The "00" item with its head, zero-terminated; empty when the data is not bank text.
  std::vector<unsigned char> displayText;
  std::uint32_t DisplayLength() const {
    return displayText.empty() ? 0 : static_cast<std::uint32_t>(displayText.size() - 1);
  }
  bool model8436 = false;
  std::uint32_t hashMode = kHashModeDigest;
  // Mode 1: the digest; mode 2: the state. digestLength is the digest's length (mode 1) or the
  // bytes that went into the state, Z value included (mode 2).
  unsigned char digest[kDigestRoom] = {};
  std::uint32_t digestLength = 0;
  // Mode 2: the bytes after the state, inside the request's data; or in tailBytes when the Z
  // value and the bytes before the text make no whole block (the Z value begins the tail).
  const unsigned char* tail = nullptr;
  std::uint32_t tailLength = 0;
  std::vector<unsigned char> tailBytes;

  CBankSignPreparation() = default;
  CBankSignPreparation(const CBankSignPreparation&) = delete;  // tail may point into tailBytes
  CBankSignPreparation& operator=(const CBankSignPreparation&) = delete;
};

// Digest block size of a hash flag: 128 bytes for SHA-384 and SHA-512, else 64.
std::uint32_t DigestBlockSize(std::uint32_t hashFlag) noexcept;

// Prepares the request for the key whose device record is config. 0, or KAVROT_E_INVALID_ARGUMENT
// for a partial digest that cannot be made (an SM2 public key that is not 64 bytes or gives no
// Z value).
std::uint32_t PrepareBankSignature(const _S_DEV_SIGN_DATA& request, const _S_DEV_CONFIG& config,
                                   CBankSignPreparation& out);

}  // namespace kavrot

#endif
