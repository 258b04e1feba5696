#!/usr/bin/env bash
# The isolation wrapper run by root opens to the tests' other users the whole build a stage is in,
# also a build outside the checkout under a folder closed to others (a build in /root): the
# ThreadSanitizer runs' stage (<build>/tsan/stage, inside a build of its own) and the main job's
# (<build>/main-job/stage.*) run the programs of <build> itself (the simulated key's libusb,
# ZizeWatch). What else the closed folder holds stays out of their sight.
#   check-reach.sh WORK    (a folder made afresh for a closed folder and a build in it)
set -euo pipefail
fail() { echo "reach: $*" >&2; exit 1; }
if [ "$(id -u)" -ne 0 ] || [ -n "$(awk '$1 == 0 && $2 != 0' /proc/self/uid_map)" ]; then
  echo "skip: only root's runs open closed folders to other users"
  exit 77
fi
isolate=$(cd "$(dirname "$0")/../tools" && pwd)/rnb-isolate
work=$1
rm -rf "$work"
mkdir -p "$work/closed"
chmod 0700 "$work/closed"
touch "$work/closed/private"
build="$work/closed/home/build"
program="$build/tests/simkey/probe"
mkdir -p "$build/tsan" "$build/main-job/stage.1" "$(dirname "$program")"
touch "$build/CMakeCache.txt" "$build/tsan/CMakeCache.txt"
printf '#!/bin/sh\necho ran\n' >"$program"
chmod 0755 "$program"
other=(setpriv --reuid=65534 --regid=65534 --clear-groups)
for stage in "$build/tsan/stage" "$build/main-job/stage.1"; do
  out=$("$isolate" "$stage" "${other[@]}" "$program") ||
    fail "another user cannot run $program beside the stage $stage"
  [ "$out" = ran ] || fail "$program gave '$out'"
  "$isolate" "$stage" "${other[@]}" test ! -e "$work/closed/private" ||
    fail "another user sees the rest of the closed folder"
done
rm -rf "$work"
echo ok
