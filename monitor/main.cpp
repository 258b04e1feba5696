// ZizeWatch, the device daemon: owns the keys and serves the other programs on Unix sockets.
// Each key's commands pass its command proxy (card-file cache, PIN cache, the key's session);
// keys arrive and leave through the hot-plug thread; each arrival's home-page request runs on a
// worker thread of its own.
#include <cstdio>

#include "control/Daemon.h"
#include "control/HomePageWorker.h"
#include "hotplug/HotplugThread.h"
#include "proxy/TokenStorage.h"

int main(int, char**) {
  // Each line whole, at once: a service's output is a pipe or a file, which stdio would
  // otherwise fill block by block, and a stop signal would cut the last block.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  static CHomePageWorker homePage;
  DaemonParts parts;
  parts.openKey = &CTokenStorage::Create;
  parts.plugThread = devicePlugThread;
  parts.plugThreadWatching = ZizeHotplug::WaitUntilWatching;
  parts.homePage = &homePage;
  return RunDaemon(parts);
}
