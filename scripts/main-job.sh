#!/usr/bin/env bash
# The main job: installs the built system into a staged tree and shows what is installed.
set -euo pipefail
build=${1:-build}
stage="$build/stage"
rm -rf "$stage"
DESTDIR="$stage" cmake --install "$build" >/dev/null
echo "Installed into $stage/opt/apps/com.qvt.uosrnb/files/bin:"
if [ -d "$stage/opt/apps/com.qvt.uosrnb/files/bin" ]; then
  (cd "$stage/opt/apps/com.qvt.uosrnb/files/bin" && find . -mindepth 1 | sort | sed 's|^\./|  |')
else
  echo "  (nothing yet)"
fi
