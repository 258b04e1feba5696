// Key queries of the enrolment side that the frame's members run on its buffers: the keys whose
// serial begins with a two-character prefix, the key holding a certificate of a subject, the key
// pair of a public key, and the walk over a key's containers these share.
#ifndef RNB_BANKPLUGIN_KEYQUERIES_H
#define RNB_BANKPLUGIN_KEYQUERIES_H

#include <functional>

#include "TokenWrapper.h"

namespace Enrolment {

// The version text the enrolment side reports, with its NUL 8 bytes.
inline constexpr char kDriverVersion[] = "1.0.0.1";

// The frame's buffers that a container walk fills: the container listing (room namesRoom), the
// public key and certificate of the pair asked (rooms reset to publicKeyRoom and certRoom before
// every ask, lengths stored back).
struct ContainerBuffers {
  unsigned char* names;
  int namesRoom;
  unsigned char* publicKey;
  unsigned int* publicKeyLen;
  unsigned int publicKeyRoom;
  unsigned char* cert;
  unsigned int* certLen;
  unsigned int certRoom;
};

// One key pair found by the walk (its buffers are the walk's).
struct ContainerPair {
  const char* name;
  unsigned char keySpec;
  unsigned int keyPairId;
  unsigned int algorithm;
  unsigned int keyPairType;
  const unsigned char* publicKey;
  unsigned int publicKeyLen;
  const unsigned char* cert;
  unsigned int certLen;
};

// Opens a session on slot (left open), lists its containers and asks each for its key pair of
// key spec 1, then 2; visit sees every pair the key answers and returns true to stop the walk.
// 0, the session's code, or -102 when the listing fails or a pair's state cannot be read from the
// key (CP11Inter::NoStateOfSpec; the session is closed then).
int WalkKeyPairs(Kavro::CKavroP11& p11, const ContainerBuffers& buffers, unsigned int slot,
                 const std::function<bool(const ContainerPair&)>& visit);

// out given: the version text with its NUL (8 bytes). 0.
int WriteDriverVersion(char* out);

// The number of plugged-in keys whose serial begins with the two characters of prefix: -102 for
// a prefix of another length, -101 without a key, -1104 when a key's record cannot be read.
int CountKeysWithPrefix(const char* prefix);

// The trimmed serial of the first key (in slot order) holding a certificate whose subject text
// begins with subject, with its NUL into out, whose room is *length on entry; *length receives
// the serial's length. 0; -405 when no key holds such a certificate; -101 without a key; -1104
// when a record cannot be read; -102 when a listing fails, or the session's code; -1101 when out
// is too small; -106 for a null argument. Nothing is written on failure.
int FindSerialBySubject(Kavro::CKavroP11& p11, const ContainerBuffers& buffers,
                        const char* subject, char* out, int* length);

// The key-pair type of the first pair on the key in slot whose public key equals the given one
// (3 when the pair carries none); *type stays as it is when no pair matches. 0, -1104 when the
// key's record cannot be read, -102 when the listing fails, or the session's code.
int FindKeyPairType(Kavro::CKavroP11& p11, const ContainerBuffers& buffers, unsigned int slot,
                    const unsigned char* publicKey, unsigned int length, unsigned int* type);

}  // namespace Enrolment

#endif
