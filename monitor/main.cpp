// ZizeWatch, the device daemon: owns the keys and serves the other programs on Unix sockets.
#include "control/Daemon.h"
#include "registry/SessionKeyProxy.h"

int main(int, char**) {
  DaemonParts parts;
  parts.openKey = &CSessionKeyProxy::Create;
  return RunDaemon(parts);
}
