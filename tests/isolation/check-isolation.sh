#!/usr/bin/env bash
# Runs inside rnb-isolate: the namespaces must be private and the staged installation visible.
set -euo pipefail
fail() { echo "isolation: $*" >&2; exit 1; }
[ "$(stat -f -c %T /tmp)" = tmpfs ] || fail "/tmp is not a private tmpfs"
[ -z "$(ls -A /tmp)" ] || fail "/tmp is not empty"
[ "$$" -le 10 ] || fail "not in a private PID namespace (pid $$)"
dir=/opt/apps/com.qvt.uosrnb/files/bin
[ -d "$dir" ] || fail "installation directory missing"
touch "$dir/.isolation-probe" || fail "installation directory not writable"
[ -z "$(ipcs -s | awk 'NR>3 && NF')" ] || fail "System V semaphores of the machine are visible"
echo ok
