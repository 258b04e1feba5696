// Key queries of the enrolment side: keys by serial prefix, keys by certificate subject, key
// pairs by public key.
#include "KeyQueries.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "KavroOssl.h"
#include "KeyListing.h"
#include "KeyOfCall.h"
#include "KeySerial.h"
#include "rnbhQVT.h"

namespace Enrolment {

namespace {

// Flags the queries pass to the device-record read (the token API does not look at them).
constexpr std::uint32_t kQueryRecordFlags = 0xE0000;
constexpr std::size_t kPrefixLength = 2;
// Room of a certificate's subject text.
constexpr unsigned int kSubjectRoom = 256;
// Key specs asked of each container, in this order, so the spec 1 pair is visited before the spec
// 2 pair.
constexpr unsigned char kKeySpecs[] = {1, 2};

// The slots of the plugged-in keys; false when the list fails or is empty.
bool PluggedKeys(std::vector<std::uint32_t>& slots) {
  // A failed listing and an empty one both lead the callers to RNB_ENROL_NO_KEY.
  return BankApi::ListSlots(slots) == 0 && !slots.empty();
}

}  // namespace

int WalkKeyPairs(Kavro::CKavroP11& p11, const ContainerBuffers& buffers, unsigned int slot,
                 const std::function<bool(const ContainerPair&)>& visit) {
  try {
    const CK_RV opened = p11.OpenSession(slot);
    // An OpenSession failure is returned unchanged; every later path runs with the session open.
    if (opened != 0) return static_cast<int>(opened);
    unsigned long total = 0;
    if (p11.EnumConFromToken(buffers.names, buffers.namesRoom, total) != 0) {
      (void)p11.CloseSession();
      return RNB_ENROL_KEY_GONE;
    }
    // Bounds the listing by both the reported total and the buffer's room, so a total above
    // namesRoom is cut at namesRoom.
    const std::size_t end = std::min<std::size_t>(total, static_cast<std::size_t>(buffers.namesRoom));
    std::size_t at = 0;
    // Each entry is a 2-byte big-endian length followed by that many name bytes; a zero length or
    // an entry that runs past end stops the walk with 0. Example: 00 03 a b c 00 02 x y with end 9
    // gives "abc" (at reaches 5), then "xy" (at reaches 9), then stops.
    while (at + 2 <= end) {
      const std::size_t nameLen = (static_cast<std::size_t>(buffers.names[at]) << 8) |
                                  buffers.names[at + 1];
      at += 2;
      if (nameLen == 0 || at + nameLen > end) break;
      std::string name(reinterpret_cast<const char*>(buffers.names + at), nameLen);
      at += nameLen;
      for (unsigned char keySpec : kKeySpecs) {
        *buffers.publicKeyLen = buffers.publicKeyRoom;
        *buffers.certLen = buffers.certRoom;
        // The rooms are reset just above because GetContainerState stores back the lengths it
        // wrote. publicKey and cert point into the shared buffers, so the next ask overwrites
        // them; a visitor must copy anything it keeps.
        ContainerPair pair = {name.c_str(), keySpec, 0, 0, 0, buffers.publicKey, 0, buffers.cert,
                              0};
        const CK_RV state = p11.GetContainerState(&name[0], keySpec, &pair.keyPairId,
                                                  &pair.algorithm, &pair.keyPairType,
                                                  buffers.publicKey, buffers.publicKeyLen,
                                                  buffers.cert, buffers.certLen);
        // A key that could not be read ends the walk, not a pair passed over.
        if (state != 0 && !CP11Inter::NoStateOfSpec(state)) {
          (void)p11.CloseSession();
          return RNB_ENROL_KEY_GONE;
        }
        // A spec with no pair on this container (NoStateOfSpec) is passed over.
        if (state != 0) continue;
        pair.publicKeyLen = *buffers.publicKeyLen;
        pair.certLen = *buffers.certLen;
        // A visitor that returns true ends the walk at once with 0, and the session stays open.
        if (visit(pair)) return 0;
      }
    }
    return 0;
  } catch (...) {
    return RNB_ENROL_KEY_GONE;
  }
}

int WriteDriverVersion(char* out) {
  // sizeof includes the NUL, so 8 bytes are copied; a null out writes nothing and still returns 0.
  if (out != nullptr) std::memcpy(out, kDriverVersion, sizeof(kDriverVersion));
  return 0;
}

int CountKeysWithPrefix(const char* prefix) {
  if (prefix == nullptr || std::strlen(prefix) != kPrefixLength) return RNB_ENROL_KEY_GONE;
  std::vector<std::uint32_t> slots;
  if (!PluggedKeys(slots)) return RNB_ENROL_NO_KEY;
  int count = 0;
  _S_DEV_CONFIG record;
  for (std::uint32_t slot : slots) {
    const BankApi::ListedKey key = BankApi::ReadListedKey(slot, kQueryRecordFlags, record);
    // A key unplugged during the listing is skipped; a read failure on any other key ends the
    // count with RNB_ENROL_KEY_FAILED.
    if (key == BankApi::ListedKey::kLeft) continue;
    if (key == BankApi::ListedKey::kFailed) return RNB_ENROL_KEY_FAILED;
    // Compares the serial's first two characters with prefix; a serial shorter than two characters
    // never matches.
    if (BankApi::KeySerialText(record).compare(0, kPrefixLength, prefix) == 0) ++count;
  }
  return count;
}

int FindSerialBySubject(Kavro::CKavroP11& p11, const ContainerBuffers& buffers,
                        const char* subject, char* out, int* length) {
  if (subject == nullptr || out == nullptr || length == nullptr) return RNB_ENROL_BAD_PARAMETER;
  std::vector<std::uint32_t> slots;
  if (!PluggedKeys(slots)) return RNB_ENROL_NO_KEY;
  const std::size_t subjectLen = std::strlen(subject);
  _S_DEV_CONFIG record;
  for (std::uint32_t slot : slots) {
    // arrival identifies this plugging of the key, so that the walk and the later left-check refer
    // to the same key.
    std::uint64_t arrival = 0;
    const BankApi::ListedKey key =
        BankApi::ReadListedKey(slot, kQueryRecordFlags, record, &arrival);
    if (key == BankApi::ListedKey::kLeft) continue;
    if (key == BankApi::ListedKey::kFailed) return RNB_ENROL_KEY_FAILED;
    bool found = false;
    int walked;
    {
      // The key pairs of the key whose record was read, not of one plugged in since.
      const BankApi::CBoundKey bound(slot, arrival);
      // The bound key lives only for the walk; its scope ends before the serial is copied out.
      walked = WalkKeyPairs(p11, buffers, slot, [&](const ContainerPair& pair) {
        // Pairs without a certificate, or whose subject cannot be parsed, are passed over. The
        // subject matches as a prefix of the parsed text, up to subject's length.
        if (pair.certLen == 0) return false;
        char text[kSubjectRoom] = {};
        unsigned int textLen = sizeof(text);
        if (Ossl_ParseCertDN(pair.cert, pair.certLen, text, &textLen) != 0) return false;
        found = std::strncmp(text, subject, subjectLen) == 0;
        return found;
      });
    }
    // A walk failure on a key that has since been unplugged moves on to the next slot; any other
    // walk failure is returned.
    if (walked != 0 && !BankApi::ListedKeyLeft(slot, arrival)) return walked;
    if (walked != 0 || !found) continue;
    const std::string serial = BankApi::KeySerialText(record);
    // The room must hold the serial and its NUL: a 16-character serial needs *length of at least
    // 17, and *length then receives 16.
    if (*length < 0 || serial.size() + 1 > static_cast<std::size_t>(*length))
      return RNB_ENROL_TOO_SMALL;
    std::memcpy(out, serial.c_str(), serial.size() + 1);
    *length = static_cast<int>(serial.size());
    return 0;
  }
  return RNB_ENROL_NO_CERT;
}

int FindKeyPairType(Kavro::CKavroP11& p11, const ContainerBuffers& buffers, unsigned int slot,
                    const unsigned char* publicKey, unsigned int length, unsigned int* type) {
  _S_DEV_CONFIG record;
  // The record is read only to check that the key answers; its contents are not used.
  if (BankApi::ReadDeviceRecord(slot, kQueryRecordFlags, record) != 0)
    return RNB_ENROL_KEY_FAILED;
  return WalkKeyPairs(p11, buffers, slot, [&](const ContainerPair& pair) {
    // A match needs an equal length and equal bytes. The walk's result is returned unchanged, and
    // it is 0 when nothing matches.
    if (pair.publicKeyLen != length || std::memcmp(pair.publicKey, publicKey, length) != 0)
      return false;
    *type = pair.keyPairType;
    return true;
  });
}

}  // namespace Enrolment
