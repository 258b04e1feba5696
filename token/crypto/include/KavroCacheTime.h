// PIN-cache time-out settings of the token library: whether a PIN kept by the device monitor
// daemon may be reused, and for how long after the last PIN entry. Both live in the settings
// file .KavroCacheTime_RNB.ini of the installation directory, section "Cache":
//   CacheSupport     a boolean text ("true"/"1", "false"/"0", any case); caching is on unless it
//                    says otherwise
//   CacheTimeOut     the time-out in seconds: its "%d" text encrypted with two-key triple DES in
//                    ECB mode with padding (ALG_Encrypt algorithm 6) and Base64-encoded
//   CacheTimeOutKey  the 16-byte key of that encryption as 32 hexadecimal digits; without it the
//                    installation's default key is used
// An object reads the file once, when it is made; it lives for one check.
#ifndef KAVRO_CACHE_TIME_H
#define KAVRO_CACHE_TIME_H

#include <string>

#include "inifile.h"

class KavroHandlerCacheTime {
public:
    // Time-out used when the file gives none, and the range a decoded time-out is held to: a
    // garbage value must not make a cached PIN reusable for ever.
    static constexpr int kDefaultTimeOut = 300;
    static constexpr int kMaxTimeOut = 3600;
    static constexpr int kKeyLength = 16;

    // Loads the settings file; a missing or unreadable file leaves the document empty.
    KavroHandlerCacheTime();
    KavroHandlerCacheTime(const KavroHandlerCacheTime&) = delete;
    KavroHandlerCacheTime& operator=(const KavroHandlerCacheTime&) = delete;

    // "CacheSupport"; true when the section or key is missing or the value is no boolean text.
    bool GetCacheSupport();
    // The stored "CacheTimeOut" (trimmed, still encoded); empty when missing.
    std::string GetCacheTimeOut();
    // Decodes a stored time-out into *timeOut (seconds, clamped to 0..kMaxTimeOut). *timeOut is
    // replaced only when the text decodes and decrypts.
    void DecodeCacheTimeOut(const char* text, int len, int* timeOut);

    // The check's view: false when caching is off; else true with *seconds the time-out (the
    // default, or the decoded setting).
    bool GetEffectiveTimeOut(int* seconds);

    // Change the document (not the file); true when stored.
    bool SetCacheSupport(bool support);
    bool SetCacheTimeOut(const std::string& text);
    // Writes the document back to the settings file; true when written.
    bool Save();
    // The stored form of a time-out: Base64 text ending with a line break, NUL-terminated.
    // *outLen is the room at out on entry and the text length (without the NUL) on return.
    // False (out untouched) when the key setting is malformed or the room is too small.
    bool EncodeCacheTimeOut(int seconds, char* out, unsigned int* outLen);

private:
    // The 16-byte key: the "CacheTimeOutKey" setting, or the default when it is missing. False
    // when the setting is present but not 32 hexadecimal digits.
    bool CipherKey(unsigned char key[kKeyLength]);

    const std::string m_section;
    const std::string m_supportKey;
    const std::string m_timeOutKey;
    inifile::IniFile m_ini;
};

#endif
