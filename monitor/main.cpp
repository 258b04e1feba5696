// ZizeWatch, the device daemon: owns the keys and serves the other programs on Unix sockets.
#include "control/Daemon.h"

int main(int, char**) {
  DaemonParts parts;
  return RunDaemon(parts);
}
