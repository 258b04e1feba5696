#!/usr/bin/env bash
# Installs the build into BUILD/stage (DESTDIR), replacing an earlier stage.
set -euo pipefail
build=$1
rm -rf "$build/stage"
DESTDIR="$build/stage" cmake --install "$build" >/dev/null
