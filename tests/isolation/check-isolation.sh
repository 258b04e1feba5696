#!/usr/bin/env bash
# Runs inside rnb-isolate: the namespaces must be private and the staged installation visible.
set -euo pipefail
fail() { echo "isolation: $*" >&2; exit 1; }
[ "$(stat -f -c %T /tmp)" = tmpfs ] || fail "/tmp is not a private tmpfs"
[ -z "$(ls -A /tmp)" ] || fail "/tmp is not empty"
# A private PID namespace shows the wrapper and this script's processes alone.
seen=$(find /proc -maxdepth 1 -name '[0-9]*' | wc -l)
[ "$seen" -le 10 ] || fail "not in a private PID namespace ($seen processes seen)"
dir=/opt/apps/com.qvt.uosrnb/files/bin
[ -d "$dir" ] || fail "installation directory missing"
touch "$dir/.isolation-probe" || fail "installation directory not writable"
[ -z "$(ipcs -s | awk 'NR>3 && NF')" ] || fail "System V semaphores of the machine are visible"
# Run by root, another user reaches the project's folder and the build's (this script, and the
# folder the test runs in), whatever the folders above them allow.
if [ "$(id -u)" -eq 0 ] && [ -z "$(awk '$1 == 0 && $2 != 0' /proc/self/uid_map)" ]; then
  setpriv --reuid=65534 --regid=65534 --clear-groups test -r "$0" ||
    fail "another user cannot read $0"
  setpriv --reuid=65534 --regid=65534 --clear-groups test -x "$PWD" ||
    fail "another user cannot enter $PWD"
fi
echo ok
