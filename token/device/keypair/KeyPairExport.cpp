// Public-key export: the parts of a key's public key (E0 B4), the "ME 3" blob, and the public
// key certified by one of the key's own keys (E0 22 41 E8, then E0 2A C6 C0) as "ME*3".
#include <cstring>

#include "KeyPairApdu.h"
#include "devcmd/KavroSocketIns.h"
#include "krwapi.h"
#include "krwcategories.h"
#include "krwtrace.h"

namespace {

using KRW::Helper::LittleEndian;
using namespace devcmd::keypair;

// Mode byte of the certifying environment for an SM2 certification; an RSA certification sends 00
// there.
const unsigned char kSm2Mode = 0x06;
// The public blob is three equal slots: the first holds the tag and the two part lengths, the
// second and third hold the first and second parts.
const unsigned int kBlobSlot = KAVRO_KEYPAIR_PUBLIC_BLOB_SIZE / 3;
// Head of the caller's buffer in a certified export: on entry the certifying key at offset 4 and
// the data length at 8, little-endian, with the data after the head; on exit the tag and the
// answer's length.
const unsigned int kCertifiedHead = sizeof(_S_DEV_CERTIFIED_PUBKEY);
// The certification's Lc counts the additional data and two bytes before it.
const unsigned int kMaxCertifiedData = 0xFF - 2;

}  // namespace

// Sends E0 B4 p1 id 02 p2 00 and copies the answer to out, which must have room for
// KAVRO_KEYPAIR_MAX_PART bytes. It returns the status word or an error code, and GetLength still
// gives the part's length afterwards, which callers rely on.
int CKavroSocketIns::ExportKeyInfo(unsigned char p1, unsigned char keyId, unsigned char p2,
                                   unsigned char* out) {
  if (out == nullptr) return static_cast<int>(KAVRO_E_INVALID_ARGUMENT);
  const unsigned char cmd[] = {kCla, kInsExport, p1, keyId, 0x02, p2, 0x00};
  const int sw = Execute(cmd, sizeof(cmd));
  if (sw != static_cast<int>(KAVRO_SW_OK)) return sw;
  // The answer is checked against out's fixed room before anything is copied.
  if (GetLength() > KAVRO_KEYPAIR_MAX_PART) {
    KRW_TRACE(g_TokenTrace, KRW::KRW_TRACE_LEVEL_ERROR,
              "ExportKeyInfo: key %u part %u of %u bytes refused\n", keyId, p1, GetLength());
    return static_cast<int>(KAVRO_E_BUFFER_TOO_SMALL);
  }
  GetData(out, GetLength());
  return sw;
}

// Exports the two parts in turn. If the second export fails, *modulusLength has already been set
// and exponent is untouched.
int CKavroSocketIns::ExportPubKeyInfo(unsigned char keyId, unsigned char* modulus,
                                      unsigned int* modulusLength, unsigned char* exponent,
                                      unsigned int* exponentLength) {
  if (modulusLength == nullptr || exponentLength == nullptr)
    return static_cast<int>(KAVRO_E_INVALID_ARGUMENT);
  int sw = ExportKeyInfo(kFirstPart, keyId, kPartP2, modulus);
  if (sw != static_cast<int>(KAVRO_SW_OK)) return sw;
  *modulusLength = GetLength();
  sw = ExportKeyInfo(kSecondPart, keyId, kPartP2, exponent);
  if (sw != static_cast<int>(KAVRO_SW_OK)) return sw;
  *exponentLength = GetLength();
  return sw;
}

// Selects the certifying key keyB in the environment, then sends keyA with the caller's data and
// copies the whole answer to out within *outLength.
int CKavroSocketIns::ExportEncryptedKeyInfo(unsigned char keyA, unsigned char keyB,
                                            const unsigned char* data, unsigned int length,
                                            unsigned char* out, unsigned int* outLength,
                                            bool sm2) {
  if (outLength == nullptr || length > kMaxCertifiedData || (data == nullptr && length != 0))
    return static_cast<int>(KAVRO_E_INVALID_ARGUMENT);
  // Room for the 5-byte head, the 00 keyA pair and the longest data: 260 bytes.
  unsigned char cmd[5 + 2 + kMaxCertifiedData];
  const unsigned char env[] = {kCla, 0x22, 0x41, 0xE8, 0x03,
                               keyB,        static_cast<unsigned char>(sm2 ? kSm2Mode : 0x00), 0x00};
  int sw = Execute(env, sizeof(env));
  if (sw != static_cast<int>(KAVRO_SW_OK)) return sw;
  cmd[0] = kCla;
  cmd[1] = 0x2A;
  cmd[2] = 0xC6;
  cmd[3] = 0xC0;
  // For example, 10 bytes of data give Lc 12 and a 17-byte command; the data limit of 253 keeps Lc
  // at 0xFF or below.
  cmd[4] = static_cast<unsigned char>(length + 2);
  cmd[5] = 0x00;
  cmd[6] = keyA;
  if (length != 0) std::memcpy(cmd + 7, data, length);
  sw = Execute(cmd, 7 + length);
  if (sw != static_cast<int>(KAVRO_SW_OK)) return sw;
  if (!GetAllData(out, outLength)) return static_cast<int>(KAVRO_E_BUFFER_TOO_SMALL);
  return sw;
}

// A null out only reports the blob size for the flags. Otherwise *length is the room at out, and
// in a certified export out also carries the request.
unsigned int CKavroSocketIns::Kavro_ExportPairKey(unsigned int keyId, unsigned int flags,
                                                  unsigned char* out, unsigned int* length) {
  if (length == nullptr) return KAVRO_E_INVALID_ARGUMENT;
  const bool wantsPrivate = (flags & KAVRO_KEYPAIR_PRIVATE) != 0;
  if (out == nullptr) {
    *length = wantsPrivate ? KAVRO_KEYPAIR_PRIVATE_BLOB_SIZE : KAVRO_KEYPAIR_PUBLIC_BLOB_SIZE;
    return 0;
  }
  // Without 0x20000 there is nothing to export: a failure, not an empty blob.
  if ((flags & KAVRO_KEYPAIR_PUBLIC) == 0 || keyId > 0xFF) return KAVRO_E_INVALID_ARGUMENT;
  const unsigned int room = *length;

  if ((flags & KAVRO_KEYPAIR_CERTIFIED) != 0) {
    if (room < kCertifiedHead) return KAVRO_E_BUFFER_TOO_SMALL;
    const unsigned int certifier = LittleEndian::UInt32FromBytes(out + 4);
    const unsigned int dataLength = LittleEndian::UInt32FromBytes(out + 8);
    // The subtraction cannot wrap, because the room was checked against the head above.
    if (certifier > 0xFF || dataLength > kMaxCertifiedData || dataLength > room - kCertifiedHead)
      return KAVRO_E_INVALID_ARGUMENT;
    // The kind of the certification follows the key's certifying key: an SM2 point as its
    // first part makes it SM2.
    unsigned char part[KAVRO_KEYPAIR_MAX_PART];
    int sw = ExportKeyInfo(kFirstPart, KAVRO_KEY_CERTIFYING, kPartP2, part);
    if (sw == static_cast<int>(KAVRO_E_BUFFER_TOO_SMALL)) return KAVRO_E_BUFFER_TOO_SMALL;
    if (sw != static_cast<int>(KAVRO_SW_OK)) return FailureCode();
    // A first part of 64 or 65 bytes is taken as an SM2 point; any other length selects RSA.
    const bool sm2 = GetLength() == 64 || GetLength() == 65;
    unsigned int answerLength = room - kCertifiedHead;
    // The data and the answer share the buffer: the data is copied into the command before
    // GetAllData overwrites it.
    sw = ExportEncryptedKeyInfo(static_cast<unsigned char>(keyId),
                                static_cast<unsigned char>(certifier), out + kCertifiedHead,
                                dataLength, out + kCertifiedHead, &answerLength, sm2);
    if (sw == static_cast<int>(KAVRO_E_BUFFER_TOO_SMALL)) return KAVRO_E_BUFFER_TOO_SMALL;
    if (sw != static_cast<int>(KAVRO_SW_OK)) return FailureCode();
    std::memcpy(out, "ME*3", 4);
    LittleEndian::UInt32ToBytes(answerLength, out + 8);
    *length = answerLength + kCertifiedHead;
    // When the private part is also asked for, out and *length are still written, but the call
    // reports a bad argument.
    return wantsPrivate ? static_cast<unsigned int>(KAVRO_E_INVALID_ARGUMENT) : 0u;
  }

  if (room < KAVRO_KEYPAIR_PUBLIC_BLOB_SIZE) return KAVRO_E_BUFFER_TOO_SMALL;
  unsigned char blob[KAVRO_KEYPAIR_PUBLIC_BLOB_SIZE] = {};
  std::memcpy(blob, "ME 3", 4);
  const unsigned char parts[] = {kFirstPart, kSecondPart};
  for (unsigned int i = 0; i < 2; ++i) {
    // Each part lands in its own slot: the first part at kBlobSlot, the second at twice that.
    const int sw = ExportKeyInfo(parts[i], static_cast<unsigned char>(keyId), kPartP2,
                                 blob + kBlobSlot * (i + 1));
    if (sw == static_cast<int>(KAVRO_E_BUFFER_TOO_SMALL)) return KAVRO_E_BUFFER_TOO_SMALL;
    if (sw != static_cast<int>(KAVRO_SW_OK)) return FailureCode();
    // The part lengths go at offsets 4 and 8, little-endian.
    LittleEndian::UInt32ToBytes(GetLength(), blob + 4 * (i + 1));
  }
  // out is written only once both parts have been exported, so a failure leaves it unchanged.
  std::memcpy(out, blob, sizeof(blob));
  *length = KAVRO_KEYPAIR_PUBLIC_BLOB_SIZE;
  // The private part is never exported.
  return wantsPrivate ? static_cast<unsigned int>(KAVRO_E_INVALID_ARGUMENT) : 0u;
}
