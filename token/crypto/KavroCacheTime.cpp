// PIN-cache time-out settings: reading, decoding and (for installers) encoding the stored value.
#include "KavroCacheTime.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include <openssl/crypto.h>

#include "KavroAlg.h"
#include "KavroOssl.h"
#include "KavroPaths.h"

namespace {

constexpr char kKeySetting[] = "CacheTimeOutKey";
// The time-out's text and its encryption fit this buffer whole.
constexpr size_t kValueBuffer = 64;

// The key every installation has unless its settings name another one.
constexpr unsigned char kDefaultKey[KavroHandlerCacheTime::kKeyLength] = {
    0x5C, 0x2E, 0x91, 0x47, 0xB3, 0x0A, 0xE6, 0x78,
    0x1D, 0xC4, 0x69, 0xF2, 0x35, 0x8B, 0xA0, 0x4F};

// Wipes a key or plaintext buffer when it goes out of scope.
struct Wiped {
    unsigned char* p;
    size_t n;
    ~Wiped() { OPENSSL_cleanse(p, n); }
};

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The decimal number at the start of text, as the C library's atoi reads it (white space,
// a sign, digits up to the first other byte; no digits: 0), held to 0..max.
int ParseClamped(const unsigned char* text, size_t len, int max) {
    size_t i = 0;
    while (i < len && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < len && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long long value = 0;
    for (; i < len && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > max) value = max + 1LL;  // saturate: only "above the range" matters
    }
    if (negative && value != 0) return 0;
    return value > max ? max : static_cast<int>(value);
}

}  // namespace

KavroHandlerCacheTime::KavroHandlerCacheTime()
    : m_section("Cache"), m_supportKey("CacheSupport"), m_timeOutKey("CacheTimeOut") {
    m_ini.Load(KavroPaths::kCacheTimeSettingsFile);
}

bool KavroHandlerCacheTime::GetCacheSupport() {
    bool support = true;
    m_ini.GetBoolValue(m_section, m_supportKey, &support);
    return support;
}

std::string KavroHandlerCacheTime::GetCacheTimeOut() {
    std::string text;
    if (m_ini.GetStringValue(m_section, m_timeOutKey, &text) != inifile::RET_OK) return "";
    inifile::IniFile::trim(text);
    return text;
}

bool KavroHandlerCacheTime::CipherKey(unsigned char key[kKeyLength]) {
    std::string hex;
    if (m_ini.GetStringValue(m_section, kKeySetting, &hex) != inifile::RET_OK) {
        std::memcpy(key, kDefaultKey, kKeyLength);
        return true;
    }
    inifile::IniFile::trim(hex);
    if (hex.size() != 2 * static_cast<size_t>(kKeyLength)) return false;
    for (int i = 0; i < kKeyLength; ++i) {
        const int hi = HexDigit(hex[2 * i]), lo = HexDigit(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            OPENSSL_cleanse(key, kKeyLength);
            return false;
        }
        key[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    OPENSSL_cleanse(&hex[0], hex.size());
    return true;
}

void KavroHandlerCacheTime::DecodeCacheTimeOut(const char* text, int len, int* timeOut) {
    if (text == nullptr || len <= 0 || timeOut == nullptr) return;
    // Decode into a buffer that holds any decoding of the text, then insist on the 64 bytes.
    std::vector<unsigned char> decoded(static_cast<size_t>(len) / 4 * 3 + 3);
    Wiped wipeDecoded{decoded.data(), decoded.size()};
    unsigned int decodedLen = 0;
    if (Ossl_Base64Decode(text, static_cast<unsigned int>(len), decoded.data(), &decodedLen) != 1 ||
        decodedLen == 0 || decodedLen > kValueBuffer)
        return;
    unsigned char key[kKeyLength];
    Wiped wipeKey{key, sizeof(key)};
    if (!CipherKey(key)) return;
    const int plainLen = ALG_Decrypt(decoded.data(), static_cast<int>(decodedLen), key,
                                     OSSL_KEY_DES2_ECB);
    if (plainLen <= 0) return;
    *timeOut = ParseClamped(decoded.data(), static_cast<size_t>(plainLen), kMaxTimeOut);
}

bool KavroHandlerCacheTime::GetEffectiveTimeOut(int* seconds) {
    if (!GetCacheSupport()) return false;
    int timeOut = kDefaultTimeOut;
    const std::string stored = GetCacheTimeOut();
    if (!stored.empty() && stored.size() < INT_MAX)
        DecodeCacheTimeOut(stored.data(), static_cast<int>(stored.size()), &timeOut);
    if (seconds != nullptr) *seconds = timeOut;
    return true;
}

bool KavroHandlerCacheTime::SetCacheSupport(bool support) {
    return m_ini.SetBoolValue(m_section, m_supportKey, support) == inifile::RET_OK;
}

bool KavroHandlerCacheTime::SetCacheTimeOut(const std::string& text) {
    // The encoder's text ends with a line break, which a settings line cannot carry.
    std::string value = text;
    inifile::IniFile::trim(value);
    if (value.find_first_of("\r\n") != std::string::npos) return false;
    return m_ini.SetStringValue(m_section, m_timeOutKey, value) == inifile::RET_OK;
}

bool KavroHandlerCacheTime::Save() { return m_ini.Save() == inifile::RET_OK; }

bool KavroHandlerCacheTime::EncodeCacheTimeOut(int seconds, char* out, unsigned int* outLen) {
    if (out == nullptr || outLen == nullptr) return false;
    unsigned char key[kKeyLength];
    Wiped wipeKey{key, sizeof(key)};
    if (!CipherKey(key)) return false;
    unsigned char value[kValueBuffer] = {};
    Wiped wipeValue{value, sizeof(value)};
    const int textLen = std::snprintf(reinterpret_cast<char*>(value), sizeof(value), "%d", seconds);
    const int encLen = ALG_Encrypt(value, textLen, key, OSSL_KEY_DES2_ECB);
    if (encLen <= 0) return false;
    // Base64 of at most 64 bytes: 88 characters, two line breaks and the NUL.
    char text[128];
    unsigned int n = 0;
    Ossl_Base64Encode(value, static_cast<unsigned int>(encLen), text, &n);
    if (n == 0 || n + 1 > *outLen) return false;
    std::memcpy(out, text, n + 1);
    *outLen = n;
    return true;
}
