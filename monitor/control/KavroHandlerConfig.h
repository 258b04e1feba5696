// The daemon's settings file .RNBCfg_QVT.ini in the installation directory (section "Config")
// and the home-page request it governs: with "HomePage" = 1, every key arrival asks the PIN pad
// daemon to open the bank's home page.
#ifndef ZIZEWATCH_KAVRO_HANDLER_CONFIG_H
#define ZIZEWATCH_KAVRO_HANDLER_CONFIG_H

#include <cstdint>
#include <string>

#include "inifile.h"

// The settings of the daemon's file.
enum ConfigTypeEnum {
  CONFIG_TYPE_HOMEPAGE = 1,  // "HomePage": 1 opens the bank's home page on each key arrival
};

class KavroHandlerConfig {
 public:
  // Loads the settings file; a missing or unreadable file leaves the object empty, and every
  // setting then reads 0.
  KavroHandlerConfig();
  KavroHandlerConfig(const KavroHandlerConfig&) = delete;
  KavroHandlerConfig& operator=(const KavroHandlerConfig&) = delete;

  // CONFIG_TYPE_HOMEPAGE: stores the setting's value (0 when the section or the key is missing)
  // and returns true. Any other kind: false, *value untouched.
  bool GetConfigValue(ConfigTypeEnum type, int* value);
  // CONFIG_TYPE_HOMEPAGE: stores the value in the object; true when it was stored. Any other
  // kind: false.
  bool SetConfigValue(ConfigTypeEnum type, int value);
  // Writes the object back to the settings file: 0, or the INI classes' failure code. A file
  // that was there but could not be read whole is not overwritten: the code of its read.
  int Save();

 private:
  std::string m_strSection;   // "Config"
  std::string m_strHomePage;  // "HomePage"
  inifile::IniFile m_iniFile;
  int m_loadResult;  // the INI classes' code of loading the file
};

// Sends the home-page request for the key in slot (0 when its registration failed) when the
// settings file, read anew, says "HomePage" = 1: a PIN pad request of pad type 0x100081 that
// lends no key connection, to the PIN pad daemon of a user who runs one (the client's
// connectToUserPinpadDaemon; none: 0xE011FFFF at once). The PIN pad's answer is not used. Waits
// up to 10 s for that daemon, so the daemon calls it off its control loop (CHomePageWorker).
void OpenWeb(std::uint32_t slot);

#endif
