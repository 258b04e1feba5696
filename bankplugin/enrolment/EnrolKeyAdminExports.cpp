// The key administration exports' bodies and the unexported key queries by serial prefix.
#include "EnrolKeyAdminExports.h"

#include <cstring>
#include <vector>

#include "ExportFrame.h"
#include "GMUsbKeyCommon.h"
#include "KeyListing.h"
#include "KeyOfCall.h"

namespace {

// The room the media-ID check writes the serial into.
constexpr int kMediaIdRoom = 200;
// Room of the public-key signature values.
constexpr int kSignValueRoom = 4096;
constexpr std::uint32_t kUserPin = 2;
// Characters of a serial prefix.
constexpr std::size_t kPrefixLength = 2;
// The shell number's field in the device record.
constexpr std::size_t kShellField = sizeof(_S_DEV_CONFIG{}.devInfo.szShellNumber);

// The media-ID check: a key whose trimmed serial equals mediaID (null: the first key); its
// serial into serial, its slot and arrival, the key the export acts on, into *slot and *arrival.
int CheckMediaID(const char* mediaID, char (&serial)[kMediaIdRoom], unsigned int* slot,
                 std::uint64_t* arrival) {
  std::memset(serial, 0, sizeof(serial));
  int length = kMediaIdRoom;
  return GMToken_RNB.GetMediaID(mediaID, serial, &length, slot, arrival);
}

// The opening of the exports that write a length: G_LastError reset, the media-ID check (the
// key's slot and arrival into *slot and *arrival), and somewhere to write the length. The
// result, also in G_LastError.
int OpenSizedCall(const char* mediaID, const int* length, unsigned int* slot,
                  std::uint64_t* arrival) {
  G_LastError = 0;
  char serial[kMediaIdRoom];
  G_LastError = CheckMediaID(mediaID, serial, slot, arrival);
  if (G_LastError == 0 && length == nullptr) G_LastError = RNB_ENROL_BAD_PARAMETER;
  return G_LastError;
}

bool SamePrefix(const char* a, const char* b) {
  return a != nullptr && b != nullptr && std::strncmp(a, b, kPrefixLength) == 0;
}

}  // namespace

namespace BankApi {

int InitCard(char* mediaID, char* pin, void*) {
  KRW::CTrace trace(nullptr, 0, &g_CommTrace);
  trace.Entry(KRW::KRW_TRACE_LEVEL_INFO, "InitCard");
  G_LastError = 0;
  char serial[kMediaIdRoom];
  unsigned int slot = 0;
  std::uint64_t arrival = 0;
  G_LastError = CheckMediaID(mediaID, serial, &slot, &arrival);
  // The key the check found, and no other plugged in since, is initialised.
  const CBoundKey bound(slot, G_LastError == 0 ? arrival : 0);
  // A key emptied without its new PIN is told apart from a refusal that changed nothing.
  if (G_LastError == 0) {
    const int initialised = GMToken_RNB.CustInitCard(serial, pin, &slot);
    if (initialised != 0)
      G_LastError = initialised == RNB_ENROL_INITIALISED_NO_PIN ? initialised : RNB_ENROL_KEY_FAILED;
  }
  trace.SetErrorNo(static_cast<std::uint32_t>(G_LastError));
  return G_LastError;
}

int ChangePIN(char* devSN, char* oldPin, char* newPin) {
  G_LastError = 0;
  std::vector<std::uint32_t> slots;
  if (ListSlots(slots) != 0 || slots.empty()) {
    G_LastError = RNB_ENROL_NO_KEY;
    return G_LastError;
  }
  unsigned int slot = slots[0];
  if (devSN != nullptr) {
    bool chosen = false;
    for (std::size_t i = 0; i < slots.size() && !chosen; ++i) {
      _S_DEV_CONFIG record;
      const int checked = GMToken_RNB.CheckDevice(&slot, &record);
      if (checked != 0) {
        G_LastError = checked;
        return G_LastError;
      }
      // The key whose shell number (without its padding) devSN begins with.
      const char* shell = reinterpret_cast<const char*>(record.devInfo.szShellNumber);
      std::size_t n = strnlen(shell, kShellField);
      while (n > 0 && shell[n - 1] == ' ') --n;
      chosen = std::strncmp(devSN, shell, n) == 0;
    }
    if (!chosen) {
      G_LastError = RNB_ENROL_NO_SUCH_SERIAL;
      return G_LastError;
    }
  }
  if (oldPin == nullptr || newPin == nullptr ||
      KavroT_ChangePin(slot, kUserPin, reinterpret_cast<unsigned char*>(oldPin),
                       static_cast<std::uint32_t>(std::strlen(oldPin)),
                       reinterpret_cast<unsigned char*>(newPin),
                       static_cast<std::uint32_t>(std::strlen(newPin))) != 0) {
    G_LastError = RNB_ENROL_KEY_FAILED;
  }
  return G_LastError;
}

int GetIDValue(char* mediaID, char* out, int* ioLen) {
  unsigned int slot = 0;
  std::uint64_t arrival = 0;
  if (OpenSizedCall(mediaID, ioLen, &slot, &arrival) != 0) return G_LastError;
  // The size and the value of the key the check found.
  const CBoundKey bound(slot, arrival);
  int n = 0;
  G_LastError = GMToken_RNB.GetIDValue(mediaID, nullptr, &n, &slot);
  if (G_LastError != 0) return G_LastError;
  if (out != nullptr && *ioLen < n) {
    G_LastError = RNB_ENROL_TOO_SMALL;
    return G_LastError;
  }
  *ioLen = n;
  if (out == nullptr) return 0;
  int length = n;
  G_LastError = GMToken_RNB.GetIDValue(mediaID, out, &length, &slot);
  if (G_LastError == 0) *ioLen = length;
  return G_LastError;
}

int GetPubKeySignValue(char* tag, char* mediaID, char* data, int dataLen, char* out,
                       int* outLen) {
  unsigned int slot = 0;
  std::uint64_t arrival = 0;
  if (OpenSizedCall(mediaID, outLen, &slot, &arrival) != 0) return G_LastError;
  // The size and the values of the key the check found.
  const CBoundKey bound(slot, arrival);
  int n = 0;
  G_LastError = GMToken_RNB.GetPubKeySignValue(tag, mediaID, data, dataLen, nullptr, &n, &slot);
  if (G_LastError != 0) return G_LastError;
  if (out != nullptr) {
    // The caller's room is checked against the values the key gives; nothing is written when
    // they do not fit.
    std::vector<char> values(static_cast<std::size_t>(n > kSignValueRoom ? n : kSignValueRoom));
    n = static_cast<int>(values.size());
    G_LastError =
        GMToken_RNB.GetPubKeySignValue(tag, mediaID, data, dataLen, values.data(), &n, &slot);
    if (G_LastError == 0 && *outLen < n) G_LastError = RNB_ENROL_TOO_SMALL;
    if (G_LastError != 0) return G_LastError;
    std::memcpy(out, values.data(), static_cast<std::size_t>(n));
  }
  *outLen = n;
  return 0;
}

}  // namespace BankApi

extern "C" {

int getVersion(char* out) {
  return RnbCrypto::ExportFrame(static_cast<int>(RNB_ENROL_OTHER), [&] {
    G_LastError = GMToken_RNB.GetDriverVersion(out);
    return G_LastError;
  });
}

int getMediaID(char*, char*) { return G_LastError; }

int getMediaIDCounts(char* prefix) {
  return RnbCrypto::ExportFrame(static_cast<int>(RNB_ENROL_OTHER), [&] {
    G_LastError = 0;
    return GMToken_RNB.getMediaIDCounts(prefix);
  });
}

int checkDevice(char* prefix) {
  return RnbCrypto::ExportFrame(1, [&] {
    G_LastError = 0;
    return GMToken_RNB.getMediaIDCounts(prefix) > 0 ? 0 : 1;
  });
}

int initCardWithMediaID(char* pin, char* serial, char* prefix) {
  return RnbCrypto::ExportFrame(static_cast<int>(RNB_ENROL_OTHER), [&] {
    G_LastError = 0;
    G_LastError = SamePrefix(serial, prefix) ? GMToken_RNB.CustInitCard(serial, pin)
                                             : RNB_ENROL_KEY_GONE;
    return G_LastError;
  });
}

int getDeviceID(char* subject, char* out, int* length, char* prefix) {
  return RnbCrypto::ExportFrame(static_cast<int>(RNB_ENROL_OTHER), [&] {
    G_LastError = GMToken_RNB.GetDeviceSN(subject, out, length);
    if (G_LastError == 0 && !SamePrefix(out, prefix)) G_LastError = RNB_ENROL_KEY_GONE;
    return G_LastError;
  });
}

}  // extern "C"
