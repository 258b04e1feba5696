// The exchanges every PIN operation is made of: one command and its status, a fresh challenge,
// the user PIN's tries counter before and after the key's button, and a PIN block wrapped under
// key 27.
#include <cstring>

#include "KavroOssl.h"
#include "PinSupport.h"
#include "devcmd/KavroSocketIns.h"
#include "devcmd/KeyPairInfo.h"
#include "devcmd/Secret.h"
#include "krwcategories.h"
#include "krwtrace.h"

using namespace devcmd::pin;
using devcmd::CSecretBytes;

namespace {

// The bytes a modulus must keep for padding: the plain block is at most the modulus length less
// 11, so 245 bytes for a 256-byte modulus.
constexpr unsigned int kPkcs1Overhead = 11;
constexpr unsigned int kTriesByte = 2;
// Error codes built from the statuses 6983 and 63Cx; TriesVerdict adds the tries left to the
// second one, so 3 left gives the base plus 0x63C3.
constexpr unsigned int kBlockedPin = KAVRO_E_STATUS_BASE + 0x6983;
constexpr unsigned int kWrongPin = KAVRO_E_STATUS_BASE + 0x63C0;

}  // namespace

unsigned int CKavroSocketIns::FailureOf(unsigned int result) const noexcept {
  // A bare status word, or 0xFFFFFFFF, is replaced by the connection's own failure code; any other
  // value is already an error code and is passed on.
  return result <= 0xFFFF || result == 0xFFFFFFFFu ? FailureCode() : result;
}

unsigned int CKavroSocketIns::RunCommand(const unsigned char* cmd, unsigned int length) {
  const int r = Execute(cmd, length);
  // A negative or too-large result from Execute becomes the failure code, so callers only ever see
  // a status word or an error code.
  return r >= 0 && r <= 0xFFFF ? static_cast<unsigned int>(r) : FailureCode();
}

unsigned int CKavroSocketIns::GetChallenge(unsigned char* out, unsigned int length) {
  const unsigned char cmd[] = {0x00, 0x84, 0x00, 0x00, static_cast<unsigned char>(length)};
  const unsigned int sw = RunCommand(cmd, sizeof(cmd));
  if (sw != KAVRO_SW_OK) return sw;
  // A key that answers fewer bytes than asked gives no challenge.
  return GetData(out, length) ? sw : static_cast<unsigned int>(KAVRO_E_GENERAL);
}

unsigned int CKavroSocketIns::ReadUserTries(unsigned char* tries) {
  const unsigned char cmd[] = {0x10, 0xF6, 0x00, 0x10, 0x04};
  const unsigned int sw = RunCommand(cmd, sizeof(cmd));
  if (sw != KAVRO_SW_OK) return sw;
  // A counter that could not be read says nothing about the PIN.
  return GetData(tries, kTriesByte, 1) ? sw : static_cast<unsigned int>(KAVRO_E_GENERAL);
}

// Compares the counter read after the key's answer with `before`: 0 means blocked, and a drop
// means a wrong PIN (5 before and 4 after gives kWrongPin + 4); the same or a higher count returns
// the tries read's own 9000.
unsigned int CKavroSocketIns::TriesVerdict(unsigned char before) {
  unsigned char after = 0;
  const unsigned int sw = ReadUserTries(&after);
  if (sw != KAVRO_SW_OK) return sw;
  if (after == 0) return kBlockedPin;
  if (after < before) return kWrongPin + after;
  return sw;
}

unsigned int CKavroSocketIns::RSA_PubkeyEnc(unsigned char keyId, const unsigned char* data,
                                            unsigned int length, bool appendChallenge,
                                            unsigned char* out, unsigned int* outLength) {
  if ((data == nullptr && length != 0) || out == nullptr || outLength == nullptr)
    return KAVRO_E_INVALID_ARGUMENT;
  unsigned char modulus[KAVRO_KEYPAIR_MAX_PART];
  unsigned char exponent[KAVRO_KEYPAIR_MAX_PART];
  unsigned int modulusLength = sizeof(modulus);
  unsigned int exponentLength = sizeof(exponent);
  const int exported = ExportPubKeyInfo(keyId, modulus, &modulusLength, exponent, &exponentLength);
  // A status word from the export is returned as it is, and any other failure goes through
  // FailureOf.
  if (exported != static_cast<int>(KAVRO_SW_OK))
    return exported >= 0 && exported <= 0xFFFF ? static_cast<unsigned int>(exported)
                                               : FailureOf(static_cast<unsigned int>(exported));
  // The data plus the 8-byte challenge must fit the padded block, and `out` must hold a whole
  // modulus; a 6-byte PIN gives 14 bytes, well under 245.
  const unsigned int total = length + (appendChallenge ? kChallenge : 0);
  if (modulusLength <= kPkcs1Overhead || modulusLength > kMaxModulus ||
      total > modulusLength - kPkcs1Overhead || *outLength < modulusLength)
    return KAVRO_E_INVALID_ARGUMENT;
  CSecretBytes<kMaxModulus> plain;
  if (length != 0) std::memcpy(plain.data(), data, length);
  if (appendChallenge) {
    // The key's own fresh challenge goes after the data, inside the block the key will decrypt.
    const unsigned int sw = GetChallenge(plain.data() + length, kChallenge);
    if (sw != KAVRO_SW_OK) return sw;
    KRW_TRACE(g_TokenTrace, KRW::KRW_TRACE_LEVEL_INFO, "Ossl_RsaPublic_crypt 1:%x\n", modulusLength);
  }
  const int n = Ossl_RsaPublic_crypt(modulus, modulusLength, exponent, exponentLength,
                                     plain.data(), total, out, 1);
  if (appendChallenge)
    KRW_TRACE(g_TokenTrace, KRW::KRW_TRACE_LEVEL_INFO, "Ossl_RsaPublic_crypt 1:u32NLen %x\n",
              modulusLength);
  if (n <= 0) return KAVRO_E_GENERAL;
  *outLength = static_cast<unsigned int>(n);
  return KAVRO_SW_OK;
}

unsigned int CKavroSocketIns::SendWrappedPin(const unsigned char* header, const unsigned char* data,
                                             unsigned int length, bool* wrapFailed) {
  CSecretBytes<5 + kMaxModulus> cmd;
  unsigned int blockLength = kMaxModulus;
  unsigned int r = RSA_PubkeyEnc(kTransportKey, data, length, true, cmd.data() + 5, &blockLength);
  // The cryptogram must fit a one-byte Lc, so a 256-byte block from a 2048-bit modulus is refused
  // here.
  if (r == KAVRO_SW_OK && blockLength > kMaxShortData) r = KAVRO_E_INVALID_ARGUMENT;
  // Tells the caller whether the failure came from wrapping, when nothing was sent, or from the
  // key's answer to the command.
  if (wrapFailed != nullptr) *wrapFailed = r != KAVRO_SW_OK;
  if (r != KAVRO_SW_OK) return r;
  std::memcpy(cmd.data(), header, 4);
  // The cryptogram's length as Lc, after the caller's four header bytes.
  cmd.data()[4] = static_cast<unsigned char>(blockLength);
  return RunCommand(cmd.data(), 5 + blockLength);
}
