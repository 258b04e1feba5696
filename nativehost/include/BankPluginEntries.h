// The eleven entry points that the browser bridges (nativernb and the NPAPI plug-in) bind by name
// in a bank plug-in, as function-pointer types, with the symbol each one is looked up by.
//
// librnbsQVTK72.so and librnbsQVTK73.so export the first seven and GetSignature; bank plug-ins of
// other makers (librnbsDLVA41.so, librnbsMEOR58.so, librnbsHOPT26.so) may also offer AddFormData,
// GetDataToKey and PackSignDataP7.
//
// Result areas: a null output asks for the size. With an output, the length passed in (where the
// entry takes one) is the area's room.
#ifndef BANK_PLUGIN_ENTRIES_H
#define BANK_PLUGIN_ENTRIES_H

#include <cstring>

#include "rnbhQVT.h"

// This system's bank plug-in declares the first eight (rnbhQVT.h); the types follow it.
typedef decltype(&::GetMediaID) PFN_GetMediaID;
typedef decltype(&::GetListNum) PFN_GetListNum;
typedef decltype(&::CheckDriver) PFN_CheckDriver;
typedef decltype(&::CheckDevice) PFN_CheckDevice;
typedef decltype(&::GetDeviceSN) PFN_GetDeviceSN;
typedef decltype(&::CheckWorkStatus) PFN_CheckWorkStatus;
typedef decltype(&::getAllCertDN) PFN_getAllCertDN;
typedef decltype(&::GetSignature) PFN_GetSignature;

extern "C" {
// Other makers' plug-ins only.
// With out null: the bytes to provide (terminator included); with out: writes a NUL-terminated
// text there.
typedef int (*PFN_AddFormData)(bool isShow, int index, const char* key, const char* value,
                               char* out);
typedef int (*PFN_GetDataToKey)(char* out, const char* formData);
// Packs certificate and signature (and the attached content, when not null) as PKCS#7 text;
// with out null, sets *outLen to the text's length. Nonzero: success.
typedef bool (*PFN_PackSignDataP7)(const char* cert, int certLen, const char* sig, int sigLen,
                                   char* out, int* outLen, const char* attach, int attachLen);
}  // extern "C"

// The exported names, in the order the bridges bind them.
namespace BankPluginEntries {
inline constexpr const char kGetMediaID[] = "GetMediaID";
inline constexpr const char kGetListNum[] = "GetListNum";
inline constexpr const char kCheckDriver[] = "CheckDriver";
inline constexpr const char kCheckDevice[] = "CheckDevice";
inline constexpr const char kGetDeviceSN[] = "GetDeviceSN";
inline constexpr const char kCheckWorkStatus[] = "CheckWorkStatus";
inline constexpr const char kGetAllCertDN[] = "getAllCertDN";
inline constexpr const char kAddFormData[] = "AddFormData";
inline constexpr const char kGetDataToKey[] = "GetDataToKey";
inline constexpr const char kGetSignature[] = "GetSignature";
inline constexpr const char kPackSignDataP7[] = "PackSignDataP7";

// Largest size the bridges accept from a plug-in's size answer (AddFormData, GetDataToKey,
// GetSignature, PackSignDataP7, and the size queries of the listing entries).
inline constexpr int kMaxResultSize = 1 << 20;

// A size a bridge can use: above 0 and at most kMaxResultSize.
inline bool UsableSize(long long n) { return n > 0 && n <= kMaxResultSize; }

// Whether a GetMediaID result of this system's bank plug-ins (keys "72" and "73") says that keys
// are there whose serials it could not list (a key's record unreadable, a list that outgrew every
// area): a listing of all plug-ins is then that failure, not the other serials without those
// keys. No key (-101) and none of its generation (-102) fail nothing; other makers' codes are
// their own and are not read.
inline bool KeysUnlisted(const char* key, int result) {
  const bool ours = std::strcmp(key, "72") == 0 || std::strcmp(key, "73") == 0;
  return ours && result != RNB_BANK_OK && result != RNB_BANK_NO_KEY &&
         result != RNB_BANK_NO_KEY_OF_BUILD;
}

// The room to give an entry point of the form (out, &len): at least `least` bytes, and what its
// size query (a null output) asks for and a terminator.
template <typename Call>
int RoomFor(Call call, int least) {
  int size = 0;
  if (call(nullptr, &size) == 0 && UsableSize(size) && size + 1 > least) return size + 1;
  return least;
}

// Calls to an entry point of the form (out, &len) that a result may take, in all.
inline constexpr int kSizedCalls = 3;

// Calls an entry point of the form (out, &len) in an area that area(room) gives (room + 1 zeroed
// bytes that the caller keeps; null: no call, -1): first of the room RoomFor gives. What it lists
// may grow between its size query and the call (a key plugged in, a certificate written): when it
// answers RNB_BANK_TOO_SMALL with the length it needs, it is called again in an area of that room
// (at most kSizedCalls calls). The last call's result.
template <typename Call, typename Area>
int CallInRoom(Call call, int least, Area area) {
  int room = RoomFor(call, least);
  for (int calls = 1;; ++calls) {
    char* out = area(room);
    if (out == nullptr) return -1;
    int length = room;
    const int result = call(out, &length);
    if (calls == kSizedCalls || result != RNB_BANK_TOO_SMALL || length <= room ||
        !UsableSize(length))
      return result;
    room = length + 1;
  }
}
}  // namespace BankPluginEntries

#endif
