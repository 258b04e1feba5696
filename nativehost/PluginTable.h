// The bank plug-ins of the native-messaging host: the five file names it tries in its working
// directory, the entry points bound in each, and the map from a plug-in's two-character key
// ("72", "73", "41", ...) to them. Filled once at start; the libraries stay loaded until the end.
#ifndef NATIVEHOST_PLUGINTABLE_H
#define NATIVEHOST_PLUGINTABLE_H

#include <map>
#include <string>
#include <vector>

#include "BankPluginEntries.h"

// Entry points of one plug-in, each null when the plug-in does not export it.
struct PluginFunctions {
  PFN_GetMediaID GetMediaID = nullptr;
  PFN_GetListNum GetListNum = nullptr;
  PFN_CheckDriver CheckDriver = nullptr;
  PFN_CheckDevice CheckDevice = nullptr;
  PFN_GetDeviceSN GetDeviceSN = nullptr;
  PFN_CheckWorkStatus CheckWorkStatus = nullptr;  // bound, never called
  PFN_getAllCertDN getAllCertDN = nullptr;
  PFN_AddFormData AddFormData = nullptr;
  PFN_GetDataToKey GetDataToKey = nullptr;
  PFN_GetSignature GetSignature = nullptr;
  PFN_PackSignDataP7 PackSignDataP7 = nullptr;
};

using PluginMap = std::map<std::string, PluginFunctions>;

// "librnbsQVTK72.so", "librnbsQVTK73.so", "librnbsDLVA41.so", "librnbsMEOR58.so",
// "librnbsHOPT26.so", in the order they are tried.
extern std::vector<std::string> g_PluginNames;
// Ascending byte-wise order of the keys; the first plug-in filed under a key keeps it.
extern PluginMap g_PluginMap;

// Builds the names (before main runs); DestroyPluginNames drops them, last first, at exit.
void InitPluginGlobals();
void DestroyPluginNames();

// Loads every plug-in of g_PluginNames found in the working directory and files it, also when
// some of its entry points are missing. 0 when at least one is filed, -1 (after "Nothing!")
// when none.
int LoadPlugins();

// The key of a plug-in file: the two characters in front of the first ".so" of its name.
std::string PluginKey(const std::string& fileName);

// Looks the plug-in up by its key. When there is none, logs notFoundLine (a format with one %s,
// the key; null for no line) and returns false.
bool SelectPlugin(const std::string& strType, PluginMap::const_iterator& position,
                  const char* notFoundLine = "%s so not find");

#endif
