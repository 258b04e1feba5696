#!/bin/sh
# Starts the PIN pad daemon of the calling user, detached from the caller, and returns at once.
# Clients run it as "openPinpadDaemon.sh once" before every request; when that user's daemon
# already runs, the new one ends at its single-instance lock (one daemon per user). The daemon
# inherits the caller's environment, so it finds its folder (the user's runtime folder, else a
# folder of the user's own in /tmp) by the same rule as the client that started it, and the
# client's token of this start (its descriptor, which it keeps until it listens or ends).
if [ "$1" != "once" ]; then
  echo "usage: $0 once" >&2
  exit 2
fi
cd /opt/apps/com.qvt.uosrnb/files/bin || exit 1
setsid ./KavroPinpadDaemon </dev/null >/dev/null 2>&1 &
exit 0
