#!/usr/bin/env bash
# Installs the Debian packages of scripts/packages.txt that are missing. Quiet when all are present;
# otherwise (a first run on a fresh machine takes minutes) it prints a line as each phase begins:
# the package lists, the download, the unpacking and setting up.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mapfile -t wanted < <(grep -v -E '^\s*(#|$)' "$here/packages.txt")
missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "install-deps: need root or sudo to install: ${missing[*]}" >&2; exit 1; }
  sudo=sudo
fi
started=$SECONDS
say() {  # a phase's line, after the time since the start
  local t=$((SECONDS - started))
  printf 'install-deps [%d:%02d] %s\n' $((t / 60)) $((t % 60)) "$*"
}
echo "install-deps: ${#missing[@]} of the ${#wanted[@]} packages of scripts/packages.txt are" \
  "missing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt=(apt-get -o DPkg::Lock::Timeout=900)
install=(install -y --no-install-recommends "${missing[@]}")
say "1/3 reading the package lists (apt-get update)"
$sudo "${apt[@]}" update -qq
# What the installation brings, dependencies included, and what of it is still to download.
all=$("${apt[@]}" -s "${install[@]}" | grep -c '^Inst ' || true)
read -r files megabytes < <("${apt[@]}" -qq --print-uris "${install[@]}" |
  awk '{ n++; s += $3 } END { printf "%d %.1f\n", n, s / 1e6 }')
say "2/3 downloading $files files ($megabytes MB) for $all packages with their dependencies"
$sudo "${apt[@]}" -qq --download-only "${install[@]}" >/dev/null
say "3/3 unpacking and setting up the $all packages"
$sudo "${apt[@]}" -qq "${install[@]}" >/dev/null
say "done"
