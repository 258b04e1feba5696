// The key's serial and its scrambled form.
#include "TokenInfo.h"

#include <cstdio>
#include <cstring>

#include "BankLog.h"  // rspacetozero
#include "JWDALGEncrypt.h"
#include "P11Inter.h"
#include "P11Token.h"
#include "devcmd/DeviceParam.h"

char g_strRandomSeed[1024] = {};
char g_sSN[1024] = {};
char g_sEncryptedSN[1024] = {};
bool g_bRandIsChanged = false;

namespace {

constexpr long kNoDevice = 15;
constexpr long kMoreThanOneKey = -104;
constexpr long kNotReady = 4;
constexpr long kScrambleFailed = 20;
constexpr unsigned int kSlotRoom = 16;
// GetSlotList is offered room for 10 ids. Eleven or more keys therefore make it fail and return
// kNoDevice, not kMoreThanOneKey.
constexpr unsigned int kSlotCount = 10;
constexpr std::size_t kSerialBytes = 16;
// Stamps of this length or longer are not scrambled.
constexpr std::size_t kStampLimit = 128;
constexpr std::size_t kSerialLimit = 8191;
constexpr int kScrambleRoom = 512;

// Copies text (terminated) into a process-wide value of room bytes, cut to fit.
void Keep(char* value, std::size_t room, const char* text) {
  // strnlen stops at room-1, which keeps a byte for the terminator. A null text stores an empty
  // string.
  const std::size_t n = text != nullptr ? strnlen(text, room - 1) : 0;
  if (n != 0) std::memcpy(value, text, n);
  value[n] = '\0';
}

}  // namespace

long TokenInfo::CheckDevice(long& slot, CK_TOKEN_INFO& info) {
  try {
    CP11Inter p11(0);
    (void)p11.Init(KavroPaths::kP11Library);
    unsigned int slots[kSlotRoom] = {};
    unsigned int count = kSlotCount;
    if (p11.GetSlotList(slots, &count) != CKR_OK) return kNoDevice;
    if (count == 0) return kNoDevice;
    if (count > 1) return kMoreThanOneKey;
    (void)p11.OpenSession(slots[0]);
    const CK_RV read = p11.GetTokenInfo(slots[0], &info);
    (void)p11.CloseSession();
    if (read != CKR_OK) return kNoDevice;
    slot = static_cast<long>(slots[0]);
    return 0;
  } catch (...) {
    return kNoDevice;
  }
}

long TokenInfo::GetKeySN(char* generation, char* out) {
  long slot = 0;
  CK_TOKEN_INFO info;
  std::memset(&info, 0, sizeof(info));
  const long found = CheckDevice(slot, info);
  if (found != 0) return found;
  std::uint32_t model8436 = 0;
  const std::uint32_t rv = P11_TOKEN_ManTokenParam(static_cast<std::uint32_t>(slot),
                                                   KAVRO_PARAM_MODEL_8436, &model8436);
  if (rv != 0) return static_cast<long>(rv);
  const bool is73 = generation != nullptr && std::strncmp(generation, "73", 2) == 0;
  const bool is72 = generation != nullptr && std::strncmp(generation, "72", 2) == 0;
  // Generation and model must agree: 73 needs the 8436 flag to be 1, and 72 needs any other value.
  // On a mismatch or a null out, 0 is returned and nothing is written, g_sSN included.
  if (!((is73 && model8436 == 1) || (is72 && model8436 != 1)) || out == nullptr) return 0;
  unsigned char serial[kSerialBytes + 1] = {};
  // The token's serial field is 16 bytes with no terminator; the extra zero byte of serial
  // supplies one.
  std::memcpy(serial, info.serialNumber, kSerialBytes);
  (void)rspacetozero(serial, kSerialBytes);
  std::memcpy(out, serial, sizeof(serial));
  Keep(g_sSN, sizeof(g_sSN), reinterpret_cast<char*>(serial));
  return 0;
}

long TokenInfo::SetRandom(char* stamp) {
  Keep(g_strRandomSeed, sizeof(g_strRandomSeed), stamp);
  g_bRandIsChanged = true;
  return 0;
}

long TokenInfo::GetEnSN(char* out) {
  if (g_strRandomSeed[0] == '\0' || g_sSN[0] == '\0') return kNotReady;
  // Without a new stamp the cached scramble is returned, so its random parts stay the same across
  // calls.
  if (!g_bRandIsChanged) {
    if (out != nullptr) std::strcpy(out, g_sEncryptedSN);
    return 0;
  }
  g_sEncryptedSN[0] = '\0';
  char stamp[kStampLimit] = {};
  // A stamp of 128 characters or more leaves stamp empty; TheCode rejects that, giving
  // kScrambleFailed.
  if (std::strlen(g_strRandomSeed) < kStampLimit) Keep(stamp, sizeof(stamp), g_strRandomSeed);
  char serial[sizeof(g_sSN)] = {};
  // A serial over kSerialLimit characters stays empty, and TheCode rejects it the same way.
  if (std::strlen(g_sSN) <= kSerialLimit) Keep(serial, sizeof(serial), g_sSN);
  char scrambled[kScrambleRoom] = {};
  char err[kJwdErrRoom] = {};
  JWDALGEncrypt scrambler;
  if (scrambler.TheCode(stamp, serial, scrambled, kScrambleRoom, err) < 0) {
    return kScrambleFailed;
  }
  // The flag is cleared only on success, so a failed scramble is tried again on the next call.
  g_bRandIsChanged = false;
  Keep(g_sEncryptedSN, sizeof(g_sEncryptedSN), scrambled);
  if (out != nullptr) std::strcpy(out, scrambled);
  return 0;
}

long TokenInfo::GetEnSNLen(char* out) {
  if (out != nullptr) std::sprintf(out, "%d", static_cast<int>(std::strlen(g_sEncryptedSN)));
  return 0;
}

unsigned long TokenInfo::rspacetozero(unsigned char* text, unsigned long len) {
  return ::rspacetozero(text, len);
}
