#!/usr/bin/env bash
# Stages the ThreadSanitizer build (tests/tsan) into TSAN_BUILD/stage: what the install rules of
# the given folders of TSAN_BUILD install (the libraries and programs a client loads or starts),
# and BUILD's stage for the rest.
# Usage: stage-tsan.sh BUILD TSAN_BUILD FOLDER...
set -euo pipefail
build=$1 tsan=$2
shift 2
rm -rf "$tsan/stage"
for dir in "$@"; do
  DESTDIR="$tsan/stage" cmake -P "$tsan/$dir/cmake_install.cmake" >/dev/null
done
cp -a --no-clobber "$build/stage/." "$tsan/stage/"
