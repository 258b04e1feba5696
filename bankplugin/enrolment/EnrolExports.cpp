// The enrolment exports' bodies.
#include "EnrolExports.h"

#include <set>
#include <string>
#include <vector>

#include "GMUsbKeyCommon.h"
#include "KavroToken.h"
#include "KeyListing.h"
#include "KeyOfCall.h"

namespace BankApi {

namespace {

// The room the media-ID check writes the serial into.
constexpr int kMediaIdRoom = 200;
// The deletion list of deleteTempKeyOrCert: names and their name records.
constexpr unsigned int kMaxDeletedNames = 100;
// The bytes for the length-prefixed name records in deleteTempKeyOrCert's deletion list.
constexpr unsigned int kDeletionNamesRoom = 4096;

// The media-ID check of the enrolment exports: a key whose trimmed serial equals mediaID; its
// slot and arrival, the key the export acts on, into *slot and *arrival.
int CheckMediaID(const char* mediaID, unsigned int* slot, std::uint64_t* arrival) {
  char serial[kMediaIdRoom] = {};
  int length = kMediaIdRoom;
  // The serial written here stays local. Only slot and arrival reach the caller.
  return GMToken_RNB.GetMediaID(mediaID, serial, &length, slot, arrival);
}

}  // namespace

// bound holds the checked slot and arrival until return, and the request is made with that slot. A
// failed check returns before anything is bound.
int CreatePKCS10(char* request, int requestLen, char* mediaID, char* out, int* outLen) {
  G_LastError = 0;
  unsigned int slot = 0;
  std::uint64_t arrival = 0;
  G_LastError = CheckMediaID(mediaID, &slot, &arrival);
  if (G_LastError != 0) return G_LastError;
  const CBoundKey bound(slot, arrival);
  G_LastError = GMToken_RNB.CreatePKCS10Ex(request, requestLen, mediaID, out, outLen, &slot);
  return G_LastError;
}

int WritePKCS7(char* mediaID, char* p7, int p7Len) {
  KRW_TRACE(g_CommTrace, KRW::KRW_TRACE_LEVEL_INFO, "WritePKCS7 enter\n");
  G_LastError = 0;
  unsigned int slot = 0;
  std::uint64_t arrival = 0;
  G_LastError = CheckMediaID(mediaID, &slot, &arrival);
  // The bound is made even when the check failed, with arrival 0. WritePKCS7Ex runs only after a
  // passing check.
  const CBoundKey bound(slot, G_LastError == 0 ? arrival : 0);
  if (G_LastError == 0) G_LastError = GMToken_RNB.WritePKCS7Ex(mediaID, p7, p7Len, &slot);
  KRW_TRACE(g_CommTrace, KRW::KRW_TRACE_LEVEL_INFO, "WritePKCS7 leave, nRet = %d\n", G_LastError);
  return G_LastError;
}

// Splits dnList into subject names and finds each one's certificate on the key whose shell number
// begins with devSN. It then deletes every container holding one. The second and fourth parameters
// are unused.
int deleteTempKeyOrCert(char* dnList, int, char* devSN, void*) {
  G_LastError = 0;
  std::vector<std::uint32_t> slots;
  if (ListSlots(slots) != KAVROT_OK || slots.empty()) {
    G_LastError = RNB_ENROL_NO_KEY;
    return G_LastError;
  }
  if (dnList == nullptr || *dnList == '\0') {
    G_LastError = RNB_ENROL_BAD_PARAMETER;
    return G_LastError;
  }
  // The names, each read with ", " as "," and compared whole with the certificates' subjects.
  std::vector<std::string> names;
  const std::string list = dnList;
  // For example, "CN=a, O=b||CN=c" gives "CN=a,O=b" and "CN=c". An empty piece is kept, so "A||"
  // gives "A" and "".
  for (std::size_t at = 0;;) {
    const std::size_t end = list.find("||", at);
    KRW::CString name(list.substr(at, end == std::string::npos ? std::string::npos : end - at)
                          .c_str());
    stringReplace(name, ", ", ",");
    names.emplace_back(name.GetString());
    if (end == std::string::npos) break;
    at = end + 2;
  }
  // More names than the list has id slots are refused before the key is touched.
  if (names.size() > kMaxDeletedNames) {
    G_LastError = RNB_ENROL_BAD_PARAMETER;
    return G_LastError;
  }
  // A null devSN becomes "", which GetSlotIDFromSn accepts for any single key.
  const int found = GMToken_RNB.GetSlotIDFromSn(devSN == nullptr ? "" : devSN);
  if (found < 0) {
    G_LastError = found == RNB_ENROL_READ_DATA ? RNB_ENROL_READ_DATA : RNB_ENROL_NO_KEY;
    return G_LastError;
  }
  const auto slot = static_cast<unsigned int>(found);
  _S_DEV_CONFIG record;
  if (ReadDeviceRecord(slot, 0, record) != KAVROT_OK) {
    G_LastError = RNB_ENROL_READ_DATA;
    return G_LastError;
  }
  std::vector<unsigned char> nameRecords(kDeletionNamesRoom, 0);
  std::vector<unsigned char> ids(kMaxDeletedNames, 0);
  std::vector<unsigned char> specs(kMaxDeletedNames, 0);
  // The fields in order are slot, name records, names length 0, ids, specs, then the two rooms.
  _CSP_MULTI_CERTS_KEYID deletion{slot,        nameRecords.data(), 0, ids.data(), specs.data(),
                                  kDeletionNamesRoom, kMaxDeletedNames};
  std::vector<bool> matched(names.size(), false);
  G_LastError = GMToken_RNB.X_FindDelCerts(&deletion, slot, names, matched);
  // A single unmatched name fails the whole call before anything is deleted.
  for (bool m : matched) {
    if (!m) G_LastError = RNB_ENROL_BAD_PARAMETER;
  }
  if (G_LastError != 0) {
    G_LastError = RNB_ENROL_BAD_PARAMETER;
    return G_LastError;
  }
  // Each container once, in the order found.
  std::set<std::string> deleted;
  // A container holding two matched certificates appears twice in the records, and the set deletes
  // it once. keySpec 0 removes the whole container.
  for (unsigned int at = 0; at < deletion.namesLen;) {
    const unsigned int length = nameRecords[at];
    const std::string name(reinterpret_cast<const char*>(&nameRecords[at + 1]), length);
    at += 1 + length;
    if (!deleted.insert(name).second) continue;
    // The first failure stops the loop, so containers deleted before it stay deleted.
    if (DeleteContainer(slot, name.c_str(), length, 0) != 0) {
      G_LastError = RNB_ENROL_OTHER;
      return G_LastError;
    }
  }
  G_LastError = 0;
  return 0;
}

}  // namespace BankApi
