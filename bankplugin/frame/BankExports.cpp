// The exports of one build of the plug-in. This unit is compiled once per build with its
// generation character (RNB_KEY_GENERATION '2' or '3'); everything it calls lives in the
// plug-in's static library and takes the character as a value. Each export is one frame: nothing
// thrown inside leaves it; an unexpected exception becomes the export's failure value and nothing
// is written.
#include "rnbhQVT.h"

#include <utility>

#include "BankFrame.h"
#include "BankSignature.h"
#include "GMUsbKeyCommon.h"
#include "BankLog.h"
#include "CertNames.h"
#include "EnrolExports.h"
#include "EnrolKeyAdminExports.h"
#include "ExportFrame.h"
#include "KeyListing.h"

#ifndef RNB_KEY_GENERATION
#error "RNB_KEY_GENERATION ('2' or '3') selects the build"
#endif

using RnbCrypto::ExportFrame;

namespace {

constexpr char kGeneration = RNB_KEY_GENERATION;

// An enrolment export's frame: an exception leaving the body gives -300, also left as the last
// error.
template <typename F>
int EnrolFrame(F&& body) noexcept {
  const int result = ExportFrame(static_cast<int>(RNB_ENROL_OTHER), std::forward<F>(body));
  if (result == RNB_ENROL_OTHER) G_LastError = RNB_ENROL_OTHER;
  return result;
}

}  // namespace

extern "C" {

int CheckDevice(char* errInfo) {
  return ExportFrame(0, [&] { return BankApi::CheckDevice(errInfo); });
}

// Asks CheckDevice through the export (bound to this build: the library links -Bsymbolic).
int CheckWorkStatus(char* errInfo) {
  return ExportFrame(0, [&] {
    LogTRACE("rnbh: CheckWorkStatus enter,errinfo = %s", "");
    if (CheckDevice(errInfo) <= 0) return 0;
    LogTRACE("rnbh: CheckWorkStatus leave,errinfo = %s", "");
    return 1;
  });
}

int GetMediaID(char* out, int* ioLen) {
  return ExportFrame(static_cast<int>(RNB_BANK_NO_KEY),
                     [&] { return BankApi::GetMediaID(kGeneration, out, ioLen); });
}

int GetListNum() {
  return ExportFrame(0, [] { return BankApi::GetListNum(kGeneration); });
}

int CheckDriver(char*) {
  return ExportFrame(0, [] { return BankApi::CheckDriver(); });
}

int CheckDriverEdition(char* out) {
  return ExportFrame(0, [&] { return BankApi::CheckDriverEdition(out); });
}

int GetDeviceSN(char* subjectDN, char* out, int* outLen) {
  return ExportFrame(static_cast<int>(RNB_BANK_NO_KEY),
                     [&] { return BankApi::GetDeviceSN(subjectDN, out, outLen); });
}

int getAllCertDN(char* keySN, char* out, int* outLen) {
  return ExportFrame(static_cast<int>(RNB_BANK_NO_KEY),
                     [&] { return BankApi::getAllCertDN(keySN, out, outLen); });
}

int GetSignature(char* plain, int plainLen, char* dn, int dnLen, char* hashType, int hashTypeLen,
                 char* sigOut, int* sigLen, char* certOut, int* certLen) {
  return ExportFrame(static_cast<int>(RNB_BANK_SIGN_FAILED), [&] {
    return BankApi::GetSignature(plain, plainLen, dn, dnLen, hashType, hashTypeLen, sigOut, sigLen,
                                 certOut, certLen);
  });
}

int EnumCertsDNByIsser(char* issuerDN, char* separator, char* out, int* outLen) {
  return ExportFrame(static_cast<int>(RNB_BANK_NO_KEY), [&] {
    return BankApi::EnumCertsDNByIsser(kGeneration, issuerDN, separator, out, outLen);
  });
}

int CreatePKCS10(char* request, int requestLen, char* mediaID, char* out, int* outLen) {
  return EnrolFrame(
      [&] { return BankApi::CreatePKCS10(request, requestLen, mediaID, out, outLen); });
}

int WritePKCS7(char* mediaID, char* p7, int p7Len) {
  return EnrolFrame([&] { return BankApi::WritePKCS7(mediaID, p7, p7Len); });
}

int deleteTempKeyOrCert(char* dnList, int reserved, char* devSN, void* reserved2) {
  return EnrolFrame(
      [&] { return BankApi::deleteTempKeyOrCert(dnList, reserved, devSN, reserved2); });
}

int InitCard(char* mediaID, char* pin, void* reserved) {
  return EnrolFrame([&] { return BankApi::InitCard(mediaID, pin, reserved); });
}

int ChangePIN(char* devSN, char* oldPin, char* newPin) {
  return EnrolFrame([&] { return BankApi::ChangePIN(devSN, oldPin, newPin); });
}

int GetIDValue(char* mediaID, char* out, int* ioLen) {
  return EnrolFrame([&] { return BankApi::GetIDValue(mediaID, out, ioLen); });
}

int GetPubKeySignValue(char* tag, char* mediaID, char* data, int dataLen, char* out,
                       int* outLen) {
  return EnrolFrame(
      [&] { return BankApi::GetPubKeySignValue(tag, mediaID, data, dataLen, out, outLen); });
}

}  // extern "C"
