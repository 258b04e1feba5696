// The bank signature confirmed on the key: the host's preparation (the bank text's display part,
// data code and language id, the digest or its intermediate state) handed to the command layer,
// which shows the text, waits for the key's button through the PIN pad daemon and fetches the
// signature.
#include <cstring>

#include "KavroToken.h"
#include "SignPreparation.h"
#include "devcmd/DeviceParam.h"
#include "devcmd/SignHash.h"
#include "frame/TokenFrame.h"

using kavrot::CKeyCall;
using kavrot::Fail;

namespace {

constexpr char kName[] = "KavroT_RsaSign_rnb";
// Hex dumps of the request's data and public key stop here (the trace's own bound).
constexpr std::uint32_t kDumpLimit = 0x7FFFFFFF;

void Step(int line) {
  KRW_TRACE(g_TokenTrace, KRW::KRW_TRACE_LEVEL_PROGRESS, "Function [%s] line [%d]\n", kName, line);
}

void Dump(const char* title, const unsigned char* data, std::uint32_t length) {
  if (data == nullptr || length == 0 || length >= kDumpLimit) return;
  KRW::CTrace trace(nullptr, 0, &g_TokenTrace);
  trace.WriteHex(KRW::KRW_TRACE_LEVEL_PROGRESS, title, data, static_cast<int>(length));
}

// The signing record of the command layer for one call: everything the preparation made, the
// request's key, hash flag and signature buffer.
_S_DEV_SIGN_HASH SigningRecord(const _S_DEV_SIGN_DATA& request,
                               kavrot::CBankSignPreparation& prepared) {
  _S_DEV_SIGN_HASH record;
  std::memset(&record, 0, sizeof(record));
  record.dwSize = KAVRO_SIGN_HASH_SIZE;
  record.dwKeyId = request.dwKeyPairId;
  record.dwHashFlag = request.dwHashFlag;
  record.dwDataCode = prepared.dataCode;
  record.dwLanguageId = prepared.languageId;
  record.dwHashMode = prepared.hashMode;
  record.dwAlgorithm = request.dwAlgorithm;
  record.dw8436 = prepared.model8436 ? 1 : 0;
  record.dwHashLength = prepared.digestLength;
  record.pbHash = prepared.digest;
  record.dwTailLength = prepared.tailLength;
  record.pbTail = prepared.tail;
  record.dwTextLength = prepared.DisplayLength();
  record.pbText = prepared.displayText.empty() ? nullptr : prepared.displayText.data();
  record.dwSignatureLength = request.dwSignatureLength;
  record.pbSignature = request.pbSignature;
  return record;
}

}  // namespace

uint32_t KavroT_RsaSign_rnb(uint32_t slot, _S_DEV_SIGN_DATA* request) {
  return kavrot::TracedTokenCall(kName, [&]() -> std::uint32_t {
    if (request == nullptr) Fail(KAVROT_E_INVALID_ARGUMENT);
    KRW_TRACE(g_TokenTrace, KRW::KRW_TRACE_LEVEL_PROGRESS,
              "begin, KeyID:%08X, AlgType:%08X, KeyPairType:%08X\n", request->dwKeyPairId,
              request->dwAlgorithm, request->dwKeyPairType);
    CKeyCall call(slot);
    _S_DEV_CONFIG& config = call.LoadConfig();
    Step(__LINE__);
    // The key draws the host's glyphs when the font file is loaded; the answer is not needed.
    std::uint32_t fontMode = CKavroSocketIns::GetFontLibLength() != 0 ? 1 : 0;
    kavrot::TokenCall(
        [&] { return call.Ins().Kavro_DeviceParam(&config, KAVRO_PARAM_FONT_MODE, &fontMode); });
    Step(__LINE__);
    Dump("pbData ", request->pbData, request->dwDataLength);
    if (request->dwAlgorithm == kavrot::kSignAlgorithmSm2)
      Dump("pbPubKey ", request->pbPublicKey, request->dwPublicKeyLength);
    kavrot::CBankSignPreparation prepared;
    const std::uint32_t prepareResult = kavrot::PrepareBankSignature(*request, config, prepared);
    if (prepareResult != KAVROT_OK) return prepareResult;
    Step(__LINE__);
    _S_DEV_SIGN_HASH record = SigningRecord(*request, prepared);
    Step(__LINE__);
    const std::uint32_t result = kavrot::TokenCall(
        [&] { return call.Ins().Kavro_RsaSign_rnb(&config, &record); });
    request->dwSignatureLength = record.dwSignatureLength;
    Step(__LINE__);
    return result;
  });
}
