#!/bin/sh
# Starts the PIN pad daemon of the calling user, detached from the caller, and returns at once.
# Clients run it as "openPinpadDaemon.sh once" before every request; when that user's daemon
# already runs, the new one ends at its single-instance lock (one daemon per user, whose socket and
# lock carry the user's id: /tmp/.KavroPinPad_RNB_<uid>.sock and .lock).
if [ "$1" != "once" ]; then
  echo "usage: $0 once" >&2
  exit 2
fi
cd /opt/apps/com.qvt.uosrnb/files/bin || exit 1
setsid ./KavroPinpadDaemon </dev/null >/dev/null 2>&1 &
exit 0
