// Key-pair import: an RSA key from the host's key blob as TLVs (E0 48), and a bank customer's
// protected key pair passed through as it stands (E4 46 / E4 48). The commands carry private
// key material: their buffers are wiped after sending, and the trace shows their headers only.
#include <openssl/crypto.h>

#include <cstring>

#include "KeyPairApdu.h"
#include "RsaKeyBlob.h"
#include "devcmd/KavroSocketIns.h"
#include "krwerror.h"

namespace {

using RnbCrypto::CRsaKeyBlob;
using namespace devcmd::keypair;

const unsigned char kCustomerCla = 0xE4;
// Head of an import: E0 48 00 00 00 HH LL id size.
const unsigned int kImportHead = 9;
const unsigned int kTlvHead = 3;
const unsigned int kMaxTlvValue = 0xFFFC;

// Tags of the import TLVs, in the order they are sent.
struct Part {
  int component;
  unsigned char tag;
};
const Part kPublicParts[] = {{CRsaKeyBlob::N, 1}, {CRsaKeyBlob::E, 2}};
const Part kPrivateParts[] = {{CRsaKeyBlob::P, 4},  {CRsaKeyBlob::Q, 5},  {CRsaKeyBlob::DP, 7},
                              {CRsaKeyBlob::DQ, 8}, {CRsaKeyBlob::QINV, 6}};

unsigned int Padded(unsigned int length) { return (length + 3u) & ~3u; }

// A command buffer wiped when it goes out of scope.
struct SecretCommand {
  unsigned char bytes[CKavroSocketIns::kMaxMessage];
  ~SecretCommand() { OPENSSL_cleanse(bytes, sizeof(bytes)); }
};

}  // namespace

unsigned int CKavroSocketIns::X_MakeRSATLV(unsigned char tag, unsigned int length,
                                           const unsigned char* value, unsigned char* out) {
  if (out == nullptr || length > kMaxTlvValue || (value == nullptr && length != 0)) return 0;
  const unsigned int padded = Padded(length);
  out[0] = tag;
  out[1] = static_cast<unsigned char>(padded >> 8);
  out[2] = static_cast<unsigned char>(padded);
  std::memset(out + kTlvHead, 0, padded - length);
  if (length != 0) std::memcpy(out + kTlvHead + padded - length, value, length);
  return padded + kTlvHead;
}

unsigned int CKavroSocketIns::Kavro_ImportPairKey(unsigned int keyId, unsigned int flags,
                                                  const unsigned char* blob, unsigned int length) {
  if (blob == nullptr || keyId > 0xFF) KRW::KrwThrow(KAVRO_E_INVALID_ARGUMENT);
  const bool withPrivate = (flags & KAVRO_KEYPAIR_PRIVATE) != 0;
  const int kind = withPrivate ? CRsaKeyBlob::PRIVATE_CRT : CRsaKeyBlob::PUBLIC;
  if (length < 4 || std::memcmp(blob, withPrivate ? "ME 9" : "ME 3", 4) != 0)
    KRW::KrwThrow(KAVRO_E_DATA);
  // The slot size is the blob's length over its slot count; header lengths that reach beyond a
  // slot are refused before anything is read from there.
  CRsaKeyBlob parsed;
  const unsigned int slot = length / static_cast<unsigned int>(kind);
  if (!CRsaKeyBlob::Parse(blob, static_cast<size_t>(slot) * static_cast<unsigned int>(kind), parsed))
    KRW::KrwThrow(KAVRO_E_DATA);

  SecretCommand cmd;
  unsigned int at = kImportHead;
  auto add = [&](const Part* parts, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      const unsigned int n = static_cast<unsigned int>(parsed.ComponentLength(parts[i].component));
      if (n > kMaxTlvValue || at + kTlvHead + Padded(n) > kMaxMessage)
        KRW::KrwThrow(KAVRO_E_INVALID_ARGUMENT);  // more than one command can carry
      at += X_MakeRSATLV(parts[i].tag, n, parsed.ComponentData(parts[i].component), cmd.bytes + at);
    }
  };
  if (flags & KAVRO_KEYPAIR_PUBLIC) add(kPublicParts, sizeof(kPublicParts) / sizeof(Part));
  if (withPrivate) add(kPrivateParts, sizeof(kPrivateParts) / sizeof(Part));
  const unsigned int lc = at - 7;
  const unsigned char head[kImportHead] = {
      kCla, kInsImport, 0x00, 0x00, 0x00, static_cast<unsigned char>(lc >> 8),
      static_cast<unsigned char>(lc), static_cast<unsigned char>(keyId),
      static_cast<unsigned char>(parsed.ComponentLength(CRsaKeyBlob::N) > 128 ? 0x20 : 0x10)};
  std::memcpy(cmd.bytes, head, sizeof(head));
  // A refusal is reported as a bad argument, whatever the key's status.
  if (Execute(cmd.bytes, at) != static_cast<int>(KAVRO_SW_OK)) KRW::KrwThrow(KAVRO_E_INVALID_ARGUMENT);
  return 0;
}

unsigned int CKavroSocketIns::Kavro_ImportPairKeyForPXRT(unsigned int keyId, unsigned int flags,
                                                         const unsigned char* data,
                                                         unsigned int length, unsigned char* out,
                                                         unsigned int* outLength) {
  const bool shortForm = (flags & KAVRO_KEYPAIR_CERTIFIED) != 0;
  // The short form's length is one byte.
  if (keyId > 0xFF || (data == nullptr && length != 0) ||
      length > (shortForm ? 0xFFu : kMaxMessage - 7))
    return KAVRO_E_INVALID_ARGUMENT;
  SecretCommand cmd;
  unsigned int head;
  if (shortForm) {
    const unsigned char h[] = {kCustomerCla, 0x46, 0x00, static_cast<unsigned char>(keyId),
                               static_cast<unsigned char>(length)};
    std::memcpy(cmd.bytes, h, sizeof(h));
    head = sizeof(h);
  } else {
    const unsigned char h[] = {kCustomerCla, 0x48, 0x01, static_cast<unsigned char>(keyId), 0x00,
                               static_cast<unsigned char>(length >> 8),
                               static_cast<unsigned char>(length)};
    std::memcpy(cmd.bytes, h, sizeof(h));
    head = sizeof(h);
  }
  if (length != 0) std::memcpy(cmd.bytes + head, data, length);
  if (Execute(cmd.bytes, head + length) != static_cast<int>(KAVRO_SW_OK)) return FailureCode();
  if (shortForm && outLength != nullptr && !GetAllData(out, outLength))
    return KAVRO_E_BUFFER_TOO_SMALL;
  return 0;
}
