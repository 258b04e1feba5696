#!/bin/sh
# Starts the PIN pad daemon, detached from the caller, and returns at once. Clients run it as
# "openPinpadDaemon.sh once" before every request; when a daemon already runs, the new one ends
# at its single-instance lock.
if [ "$1" != "once" ]; then
  echo "usage: $0 once" >&2
  exit 2
fi
cd /opt/apps/com.qvt.uosrnb/files/bin || exit 1
setsid ./KavroPinpadDaemon </dev/null >/dev/null 2>&1 &
exit 0
