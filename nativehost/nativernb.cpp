// nativernb: the browser's native-messaging host for the bank's web pages. It reads one
// length-prefixed JSON request after the other from the browser, calls the bank plug-in the
// request names in "strType" and writes one length-prefixed JSON reply for each, until its input
// ends or a request it cannot serve makes it stop.
#include <cstdio>
#include <string>

#include "Framing.h"
#include "HostLog.h"
#include "PluginTable.h"
#include "RequestDispatch.h"

int main() {
  // Before anything else runs: only frames may ever reach the browser's pipe.
  if (!TakeProtocolDescriptors()) return 0;
  LogPrintf("%s", std::string(87, '-').c_str());
  std::setvbuf(stdout, nullptr, _IONBF, 0);

  const int loaded = LoadPlugins();
  if (loaded != 0) {
    LogPrintf("Loadfunc failed:%d", loaded);
    return 255;
  }
  return ServeRequests();
}
