// Lookups of the enrolment side that stand on their own: the public-key area of the enrolment
// record, distinguished-name parts, public-key list entries, whole files, the key's ID item
// listings and the check of a key pair against the area. CGMUsbKeyCommonEx's members of the
// same names call these; each takes the room of every buffer it writes.
#ifndef RNB_BANKPLUGIN_ENROLMENTLOOKUPS_H
#define RNB_BANKPLUGIN_ENROLMENTLOOKUPS_H

#include <cstddef>
#include <cstdint>

#include "krwbuffer.h"
#include "krwstring.h"

namespace EnrolmentLookups {

// The public-key area: bytes 9 to 1208 of the enrolment record, two slots found by their
// headers (RSA-1024 and RSA-2048 RSAPublicKey heads, or an SM2 point's 04).
constexpr std::size_t kPubKeyAreaBytes = 1200;

// Result codes.
enum : int {
  kOk = 0,
  kFailed = -1,
  kListingFailed = -302,     // the key's listing cannot be read or does not hold together
  kFileFailed = -106,        // a whole file cannot be read
  kTooSmall = -1101,         // an output buffer is smaller than the result
};

// The key body of slot index 0 or 1 of the area (length 128, 256 or 64; slot 1 of no known kind
// gives the area's start and length 0; a slot 2 of no known kind leaves the outputs alone).
// 0, or -1 for any other index (outputs alone).
int X_GetPubKey(const unsigned char* area, unsigned char index, const unsigned char** body,
                std::uint32_t* length);

// The values of "CN=", "OU=", "O=", "T=" (else "TITLE=") and "C=" of dn, each up to the next ","
// or the end, into the outputs given (each with its room, value and NUL). Without "CN=" the
// whole dn goes into cn and the other outputs stay as they are. 0, or kTooSmall with nothing
// written when a value does not fit its output.
int X_ParseVKMQDN(const char* dn, char* cn, std::size_t cnRoom, char* ou, std::size_t ouRoom,
                  char* o, std::size_t oRoom, char* t, std::size_t tRoom, char* c,
                  std::size_t cRoom);

// One public-key list entry at out + position when kind (without case) is "AllPubKey",
// "CertPubKey" with hasCert not 0, or "NoCertPubKey" with hasCert 0: the two four-bit halves of
// code as one digit each (10 to 15 as "A" to "F"), the Base64 text of the DER public key (a 128-
// or 256-byte modulus with exponent 65537, or 04 and a 64-byte SM2 key), "||" and a NUL.
// 0 (also when nothing is written), -1 for a key of another length, kTooSmall (nothing written)
// when room is short.
int X_PackPubKey(const char* kind, unsigned char code, const unsigned char* key,
                 std::uint32_t keyLength, int hasCert, char* out, std::size_t room,
                 std::size_t position);

// The whole file into a new buffer of its size plus 100 bytes with a NUL after the data
// (release with delete[]); *length the bytes read. 0, or -1 (nothing allocated) when the file
// cannot be opened, sized or wholly read. The file is opened read-only, never created.
int ReadFileData(const char* path, unsigned char** buffer, std::uint32_t* length);
// The whole file into data: 0, or kFileFailed.
int ReadFileData(const char* path, KRW::CBufferT<unsigned char>& data);
// The file's size: 0, or -1.
int GetFileSize(const char* path, std::uint64_t* size);

// The key's ID items (device parameter 13 for spec 0, 17 for spec 1) appended to out, "||"
// between items: spec 1 as Base64 texts, spec 0 as characters (zero bytes dropped). Any other
// spec, or an empty listing, appends nothing. 0, or kListingFailed (out unchanged) when the
// listing cannot be read or an item reaches beyond the listing's total or its 3,040 bytes.
int X_GetPublicKeyC_3DES(std::uint32_t slot, std::uint32_t spec, KRW::CString& out);
// The walk of X_GetPublicKeyC_3DES over a listing of KAVRO_PARAM_LIST_ROOM bytes as the key
// filled it.
int AppendIdItems(const unsigned char* listing, std::uint32_t spec, KRW::CString& out);

// 0 when the public key the key exports for the key pair equals the key of slot 1 or slot 2 of
// the area, else -1 (also when the export fails or its length word is over 256 or reaches past
// the blob).
int X_WriteP7_CheckPubKey(std::uint32_t slot, std::uint32_t keyPairId, const unsigned char* area);

}  // namespace EnrolmentLookups

#endif
