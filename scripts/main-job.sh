#!/usr/bin/env bash
# The main job: installs the built system into a staged tree, then runs ZizeWatch there with a
# simulated key plugged in and shows that the key was admitted.
#
# The run happens inside tests/tools/rnb-isolate (private /tmp, /opt overlay, IPC and PID
# namespaces), so the machine's own /tmp and /opt are never touched. The key is the simulated
# key of tests/simkey: its fake libusb comes first on the loader path of ZizeWatch, so no USB
# hardware is used. With real keys, ZizeWatch runs from the installation directory with the
# system's libusb (no LD_LIBRARY_PATH, no RNB_SIMKEY_SOCKET), as root or as a user that may open
# the keys' USB devices.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
install_dir=/opt/apps/com.qvt.uosrnb/files/bin

if [ "${1:-}" = "--inside" ]; then
  build=$2
  simkey="$build/tests/simkey/simkey"
  fakeusb="$build/tests/simkey/fakeusb"
  ctl="$build/tests/monitor/zizewatch-ctl"
  export RNB_SIMKEY_SOCKET=/tmp/simkey.sock
  pids=()
  cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
  trap cleanup EXIT

  "$simkey" serve >/tmp/simkey.out 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do [ -S "$RNB_SIMKEY_SOCKET" ] && break; sleep 0.1; done
  echo "Simulated key (test equipment, no hardware):"
  "$simkey" plug key1 transport=ccid dir=/tmp/keys/key1 model=8417 serial=MAINJOB000000001 \
    | sed 's/^/  /'

  echo "Starting $install_dir/ZizeWatch with the fake libusb first on the loader path"
  LD_LIBRARY_PATH="$fakeusb" "$install_dir/ZizeWatch" >/tmp/zizewatch.out 2>&1 &
  daemon=$!
  pids+=($daemon)

  echo "Plugging a second simulated key while ZizeWatch runs:"
  "$simkey" plug key2 transport=hid dir=/tmp/keys/key2 model=8436 | sed 's/^/  /'

  echo "Registered slots (control socket, DEVICE_ENUM):"
  slots=$("$ctl" wait-slots 2 30000) || { echo "  the keys were not admitted"; cat /tmp/zizewatch.out; exit 1; }
  echo "$slots" | sed 's/^/  slot /'
  slot=$(echo "$slots" | head -n1)
  echo "Key socket /tmp/.QVT_RNB_$slot.sock: device information (F0 F6 00 00 00) ->"
  "$ctl" send "$slot" F0F6000000 | sed 's/^/  /'
  echo "Usage log (/tmp/.RNBZizeLog):"
  "$ctl" usage-log | sed 's/^/  /'
  [ "$("$ctl" usage-log | grep -c '\[Insert\]')" -eq 2 ] || { echo "  no Insert record per key"; exit 1; }

  echo "Unplugging the keys:"
  "$simkey" unplug key1 >/dev/null
  "$simkey" unplug key2 >/dev/null
  for _ in $(seq 200); do [ -z "$("$ctl" slots)" ] && break; sleep 0.1; done
  [ -z "$("$ctl" slots)" ] || { echo "  a key is still registered"; exit 1; }
  echo "  no slot registered any more"

  echo "Stopping ZizeWatch (SIGTERM)"
  kill -TERM "$daemon"
  status=0
  wait "$daemon" || status=$?
  if [ "$status" -ne 143 ]; then
    echo "  ZizeWatch ended with status $status"; cat /tmp/zizewatch.out; exit 1
  fi
  echo "  stopped"
  exit 0
fi

build=$(realpath "${1:-build}")
stage="$build/stage"
rm -rf "$stage"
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
exec "$top/tests/tools/rnb-isolate" "$stage" "$top/scripts/main-job.sh" --inside "$build"
