#!/usr/bin/env bash
# The main job: installs the built system into a staged tree of its own, then runs the whole road
# of a bank page there: the key is enrolled through the installed bank plug-in (a PKCS#10 request
# made on the key, checked with openssl, a test CA's certificate written back), then a bank page
# in a real headless Chromium lists the key's serials and certificates through the installed
# nativernb and the bank plug-ins, and signs a transfer that the key shows on its display and
# confirms with its button (tests/browser/bank_road.py prints every step). At the end it saves a
# screenshot of the bank page, which shows what the customer reads: BUILD/main-job/bank-page.png.
#
# Key, browser and user are simulated: the key is the simulated key of tests/simkey (its fake
# libusb comes first on the loader path of ZizeWatch, so no USB hardware is used), Chromium runs
# headless, the PIN pad daemon shows its dialogs on Xvfb, the PIN is typed with xdotool and the
# key's button follows the key's button script. Everything runs inside tests/tools/rnb-isolate
# with only loopback networking (private /tmp, /opt overlay, IPC, PID and network namespaces), so
# the machine's own /tmp and /opt are never touched and nothing goes to the network.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
install_dir=/opt/apps/com.qvt.uosrnb/files/bin

build=$(realpath "${1:-build}")
out="$build/main-job"
mkdir -p "$out"
# A stage of this run alone, removed at the end: the build's own stage (BUILD/stage, which the
# tests use) and another run's stay as they are.
stage=$(mktemp -d "$out/stage.XXXXXX")
trap 'rm -rf "$stage"' EXIT
chmod 0755 "$stage"
DESTDIR="$stage" cmake --install "$build" >/dev/null
echo "Installed into $stage$install_dir:"
if [ -d "$stage$install_dir" ]; then
  (cd "$stage$install_dir" && find . -mindepth 1 | sort | sed 's|^\./|  |')
else
  echo "  (nothing yet)"
fi
for f in "$build/tests/simkey/simkey" "$build/tests/simkey/fakeusb/libusb-1.0.so.0" \
         "$build/tests/monitor/zizewatch-ctl"; do
  [ -e "$f" ] || { echo "missing $f: build with RNB_BUILD_TESTS=ON" >&2; exit 1; }
done
screenshot="$out/bank-page.png"
rm -f "$screenshot" "$out/key-display.txt"
rc=0
"$top/tests/tools/rnb-isolate" --net-loopback "$stage" \
  /usr/bin/python3 "$top/tests/browser/bank_road.py" --build "$build" --screenshot "$screenshot" \
  --display-art "$out/key-display.txt" || rc=$?
exit "$rc"
