// The PIN blocks' arithmetic: padding, XOR, CRC-16/ARC, the block ciphers and the retail MAC.
#include <openssl/crypto.h>

#include <cstring>

#include "KavroAlg.h"
#include "KavroOssl.h"
#include "PinSupport.h"
#include "YRTDes.h"
#include "devcmd/KavroSocketIns.h"

namespace devcmd::pin {

// Succeeds only when the cipher gives back exactly the input length, so a short or negative result
// reads as false.
bool Des3Ecb(unsigned char* data, unsigned int length, const unsigned char* key) {
  if (length == 0 || length % 8 != 0) return false;
  return ALG_Encrypt(data, static_cast<int>(length), key, ALG_NO_PADDING | OSSL_KEY_DES2_ECB) ==
         static_cast<int>(length);
}

unsigned int Des3CbcPadded(unsigned char* data, unsigned int length, const unsigned char* key) {
  // A zero or negative cipher result becomes 0, the failure value callers test; with PKCS padding
  // 18 bytes come back as 24, and a whole multiple of 8 grows by a full block.
  const int n = ALG_Encrypt(data, static_cast<int>(length), key, OSSL_KEY_DES2_CBC);
  return n > 0 ? static_cast<unsigned int>(n) : 0;
}

void RetailMac(const unsigned char* key, const unsigned char* iv, const unsigned char* data,
               unsigned int length, unsigned char* mac) {
  unsigned char chain[8];
  std::memcpy(chain, iv, sizeof(chain));
  // Only whole 8-byte blocks are chained, so trailing bytes are not covered and a length of 0
  // leaves the MAC equal to iv; for 24 bytes, the blocks at 0 and 8 go through single DES and the
  // one at 16 through triple DES.
  for (unsigned int at = 0; at + 8 <= length; at += 8) {
    const bool last = at + 8 == length;
    CKavroSocketIns::XOR(chain, data + at, 8);
    if (last)
      CYRTDes::DES_3DEA(chain, chain, key);
    else
      CYRTDes::DES_DEA(chain, chain, key);
  }
  std::memcpy(mac, chain, sizeof(chain));
  // The chain holds the MAC's working value, so it is wiped once the result is copied out.
  OPENSSL_cleanse(chain, sizeof(chain));
}

}  // namespace devcmd::pin

unsigned short CKavroSocketIns::CalcCRC16(const unsigned char* data, int length,
                                          unsigned char* out) {
  // CRC-16/ARC: reflected polynomial 0xA001, starting at 0; null data or a length of 0 or less
  // gives 0.
  unsigned short crc = 0;
  for (int i = 0; data != nullptr && i < length; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc & 1) ? static_cast<unsigned short>((crc >> 1) ^ 0xA001) : crc >> 1;
  }
  if (out != nullptr) {
    // Written high byte first, the order the unlock body puts after its value.
    out[0] = static_cast<unsigned char>(crc >> 8);
    out[1] = static_cast<unsigned char>(crc);
  }
  return crc;
}

void CKavroSocketIns::XOR(unsigned char* target, const unsigned char* source,
                          unsigned int length) {
  for (unsigned int i = 0; i < length; ++i) target[i] ^= source[i];
}

void CKavroSocketIns::FullPinBuff(unsigned char* out, const unsigned char* pin,
                                  unsigned int length, unsigned char fill) {
  // `out` needs room for 16 bytes: a longer PIN is cut at 16, and a shorter one is padded with
  // `fill` (6 PIN bytes are followed by 10 fill bytes).
  const unsigned int n = length < devcmd::pin::kKeyBytes ? length : devcmd::pin::kKeyBytes;
  if (n != 0) std::memcpy(out, pin, n);
  std::memset(out + n, fill, devcmd::pin::kKeyBytes - n);
}
