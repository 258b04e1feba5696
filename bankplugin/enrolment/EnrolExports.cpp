// The enrolment exports' bodies.
#include "EnrolExports.h"

#include "GMUsbKeyCommon.h"

namespace BankApi {

namespace {

// The room the media-ID check writes the serial into.
constexpr int kMediaIdRoom = 200;

// The media-ID check of the enrolment exports: a key whose trimmed serial equals mediaID.
int CheckMediaID(const char* mediaID) {
  char serial[kMediaIdRoom] = {};
  int length = kMediaIdRoom;
  return GMToken_RNB.GetMediaID(mediaID, serial, &length);
}

}  // namespace

int CreatePKCS10(char* request, int requestLen, char* mediaID, char* out, int* outLen) {
  G_LastError = 0;
  G_LastError = CheckMediaID(mediaID);
  if (G_LastError != 0) return G_LastError;
  G_LastError = GMToken_RNB.CreatePKCS10Ex(request, requestLen, mediaID, out, outLen);
  return G_LastError;
}

int WritePKCS7(char* mediaID, char* p7, int p7Len) {
  KRW_TRACE(g_CommTrace, KRW::KRW_TRACE_LEVEL_INFO, "WritePKCS7 enter\n");
  G_LastError = 0;
  G_LastError = CheckMediaID(mediaID);
  if (G_LastError == 0) G_LastError = GMToken_RNB.WritePKCS7Ex(mediaID, p7, p7Len);
  KRW_TRACE(g_CommTrace, KRW::KRW_TRACE_LEVEL_INFO, "WritePKCS7 leave, nRet = %d\n", G_LastError);
  return G_LastError;
}

}  // namespace BankApi
