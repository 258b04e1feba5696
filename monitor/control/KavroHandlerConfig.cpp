// The daemon's settings file and the home-page request.
#include "control/KavroHandlerConfig.h"

#include "KavroPaths.h"
#include "KavroPinpad.h"
#include "PinpadClient.h"
#include "krwcategories.h"
#include "krwtrace.h"

KavroHandlerConfig::KavroHandlerConfig()
    : m_strSection("Config"),
      m_strHomePage("HomePage"),
      m_loadResult(m_iniFile.Load(KavroPaths::kDaemonSettingsFile)) {}

bool KavroHandlerConfig::GetConfigValue(ConfigTypeEnum type, int* value) {
  if (type != CONFIG_TYPE_HOMEPAGE || value == nullptr) return false;
  // The INI classes store 0 when the section or the key is missing.
  m_iniFile.GetIntValue(m_strSection, m_strHomePage, value);
  return true;
}

bool KavroHandlerConfig::SetConfigValue(ConfigTypeEnum type, int value) {
  if (type != CONFIG_TYPE_HOMEPAGE) return false;
  return m_iniFile.SetIntValue(m_strSection, m_strHomePage, value) == inifile::RET_OK;
}

int KavroHandlerConfig::Save() {
  // Writing back what was read of a file that could not be read whole would drop the rest.
  if (m_loadResult != inifile::RET_OK && m_loadResult != inifile::ERR_OPEN_FILE_FAILED) {
    return m_loadResult;
  }
  return m_iniFile.Save();
}

void OpenWeb(std::uint32_t slot) {
  int homePage = 0;
  {
    KavroHandlerConfig config;
    config.GetConfigValue(CONFIG_TYPE_HOMEPAGE, &homePage);
  }
  if (homePage != 1) {
    KRW_TRACE(g_DevSockTrace, KRW::KRW_TRACE_LEVEL_INFO, "OpenWeb(%u): HomePage %d, no request\n",
              slot, homePage);
    return;
  }
  tagPinpadDaemonParam request;
  FillOpenWebRequest(&request, slot);
  const int result = sendToAndRecvFromPinpadDaemon(
      -1, reinterpret_cast<unsigned char*>(&request), sizeof(request));
  KRW_TRACE(g_DevSockTrace, KRW::KRW_TRACE_LEVEL_INFO, "OpenWeb(%u): request sent, result 0x%X\n",
            slot, static_cast<unsigned int>(result));
}
