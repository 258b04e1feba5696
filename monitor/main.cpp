// ZizeWatch, the device daemon: owns the keys and serves the other programs on Unix sockets.
// Each key's commands pass its command proxy (card-file cache, PIN cache, the key's session);
// keys arrive and leave through the hot-plug thread.
#include "control/Daemon.h"
#include "hotplug/HotplugThread.h"
#include "proxy/TokenStorage.h"

int main(int, char**) {
  DaemonParts parts;
  parts.openKey = &CTokenStorage::Create;
  parts.plugThread = devicePlugThread;
  return RunDaemon(parts);
}
