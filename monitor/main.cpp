// ZizeWatch, the device daemon: owns the keys and serves the other programs on Unix sockets.
// Each key's commands pass its command proxy (card-file cache, PIN cache, the key's session);
// keys arrive and leave through the hot-plug thread; each arrival's home-page request runs on a
// worker thread of its own.
#include "control/Daemon.h"
#include "control/HomePageWorker.h"
#include "hotplug/HotplugThread.h"
#include "proxy/TokenStorage.h"

int main(int, char**) {
  static CHomePageWorker homePage;
  DaemonParts parts;
  parts.openKey = &CTokenStorage::Create;
  parts.plugThread = devicePlugThread;
  parts.homePage = &homePage;
  return RunDaemon(parts);
}
