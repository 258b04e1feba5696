/*
 * Loads each shared library named in g_PluginNames from the working directory with dlopen, binds
 * its entry points with dlsym into a PluginFunctions, and files it in g_PluginMap under its
 * PluginKey. A static object fills the name list before main and empties it at exit, so
 * LoadPlugins must run after static initialization and before exit. SelectPlugin then finds a
 * filed plug-in by key.
 */
#include "PluginTable.h"

#include <cstdlib>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include "HostLog.h"

std::vector<std::string> g_PluginNames;
PluginMap g_PluginMap;

void InitPluginGlobals() {
  g_PluginNames = {"librnbsQVTK72.so", "librnbsQVTK73.so", "librnbsDLVA41.so",
                   "librnbsMEOR58.so", "librnbsHOPT26.so"};
}

void DestroyPluginNames() {
  while (!g_PluginNames.empty()) g_PluginNames.pop_back();
}

namespace {

// Set up after the two globals above (same unit, so in order), torn down before them.
struct PluginGlobals {
  PluginGlobals() { InitPluginGlobals(); }
  ~PluginGlobals() { DestroyPluginNames(); }
} s_pluginGlobals;

std::string WorkingDirectory() {
  // getcwd with a null buffer and size 0 allocates a buffer as large as needed (a glibc
  // behaviour), freed below. On failure the result is empty, so each path becomes "/" plus the
  // file name.
  char* cwd = getcwd(nullptr, 0);
  if (cwd == nullptr) return std::string();
  std::string dir(cwd);
  std::free(cwd);
  return dir;
}

// Binds one entry point; a missing one gets its own log line.
template <typename Fn>
void Bind(void* handle, const std::string& path, const char* symbol, const char* missingLine,
          Fn& entry) {
  // Clears any earlier error, so the dlerror read after dlsym reports this lookup only.
  dlerror();
  entry = reinterpret_cast<Fn>(dlsym(handle, symbol));
  if (entry == nullptr) {
    const char* reason = dlerror();
    LogPrintf(missingLine, path.c_str(), reason != nullptr ? reason : "");
  }
}

PluginFunctions BindEntries(void* handle, const std::string& path) {
  PluginFunctions f;
  // Each missing entry point logs its own line, under the name shown (as the log has always
  // spelt it).
#define RNB_BIND(entry, shown) \
  Bind(handle, path, #entry, "path:%s," shown " load failed,reasion is : %s", f.entry)
  RNB_BIND(GetMediaID, "GetMdediaID");
  RNB_BIND(GetListNum, "GetListNum");
  RNB_BIND(CheckDriver, "CheckDriver");
  RNB_BIND(CheckDevice, "CheckDevice");
  RNB_BIND(GetDeviceSN, "GetDeviceSN");
  RNB_BIND(CheckWorkStatus, "CheckWorkStatus");
  RNB_BIND(getAllCertDN, "getAllCertDN");
  RNB_BIND(AddFormData, "AddFormData");
  RNB_BIND(GetDataToKey, "GetDataToKey");
  RNB_BIND(GetSignature, "GetSignature");
  RNB_BIND(PackSignDataP7, "PackSignDataP7");
#undef RNB_BIND
  return f;
}

}  // namespace

std::string PluginKey(const std::string& fileName) {
  std::string::size_type dot = fileName.find(".so");
  // Example: in "librnbsQVTK72.so", ".so" starts at 13, so the key is the 2 characters from 11,
  // "72". A name without ".so", or with fewer than 2 characters before it, gives the empty key.
  if (dot == std::string::npos || dot < 2) return std::string();
  return fileName.substr(dot - 2, 2);
}

int LoadPlugins() {
  const std::string dir = WorkingDirectory();
  for (std::size_t i = 0; i < g_PluginNames.size(); ++i) {
    const std::string path = dir + "/" + g_PluginNames[i];
    LogPrintf("index is %d,so name is %s", static_cast<int>(i), path.c_str());
    // The file is checked first, so a missing file gets its own log line and dlopen is only tried
    // on files that exist.
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
      LogPrintf("%s not exist continue", path.c_str());
      continue;
    }
    LogPrintf("%s exist ", path.c_str());
    // RTLD_NOW resolves every undefined symbol at load time, so an unresolvable dependency fails
    // here instead of at the first call.
    void* handle = dlopen(path.c_str(), RTLD_NOW);
    if (handle == nullptr) {
      const char* reason = dlerror();
      LogPrintf("%s  can not find,reason is : %s", path.c_str(), reason != nullptr ? reason : "");
      continue;
    }
    LogPrintf("so name %s load ok!", path.c_str());
    PluginFunctions entries = BindEntries(handle, path);
    LogPrintf("so name %s load functions ok!", path.c_str());
    const std::string key = PluginKey(g_PluginNames[i]);
    LogPrintf("strtype:%s", key.c_str());
    g_PluginMap.emplace(key, entries);  // the first plug-in under a key keeps it
  }
  if (g_PluginMap.empty()) {
    LogPrintf("Nothing!");
    return -1;
  }
  return 0;
}

bool SelectPlugin(const std::string& strType, PluginMap::const_iterator& position,
                  const char* notFoundLine) {
  // position is assigned even on a miss (to end()), so callers must check the result before
  // dereferencing it.
  position = g_PluginMap.find(strType);
  if (position != g_PluginMap.end()) return true;
  if (notFoundLine != nullptr) LogPrintf(notFoundLine, strType.c_str());
  return false;
}
