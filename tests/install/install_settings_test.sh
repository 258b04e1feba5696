#!/usr/bin/env bash
# Installs the build twice into a staging folder, with the deployment's edits of its settings
# files in between: a re-install (an upgrade) keeps every edit, puts the shipped default beside
# an edited file as NAME.default, and still installs the programs. A settings file the
# deployment removed comes back with the shipped default; a NAME.default stays only beside a file
# that differs from the shipped one.
#   install_settings_test.sh BUILD STAGING
set -euo pipefail
build=$1
staging=$2
dir=/opt/apps/com.qvt.uosrnb/files/bin
bin="$staging$dir"
fail() { echo "FAIL: $*" >&2; exit 1; }

rm -rf "$staging"
DESTDIR="$staging" cmake --install "$build" >/dev/null
settings=(.KavroProvision_RNB.ini .RNBCfg_QVT.ini .KavroNPOrigins_RNB.list)
for f in "${settings[@]}"; do
  [ -f "$bin/$f" ] || fail "the first install left no $f"
  [ ! -e "$bin/$f.default" ] || fail "the first install put $f.default beside $f"
done

# The deployment's own values.
printf '[Provision]\nAdminPin=00112233445566778899aabbccddeeff\nDefaultUserPin=13572468\n' \
  >"$bin/.KavroProvision_RNB.ini"
printf '[Config]\nHomePage=1\n' >"$bin/.RNBCfg_QVT.ini"
printf 'https://bank.example\n' >"$bin/.KavroNPOrigins_RNB.list"
declare -A edited
for f in "${settings[@]}"; do edited[$f]=$(sha256sum <"$bin/$f"); done
# A later time stamp than the build's files, as an edit after an install has.
touch -d '+1 hour' "$bin/.RNBCfg_QVT.ini"
rm "$bin/ZizeWatch"

out=$(DESTDIR="$staging" cmake --install "$build")
for f in "${settings[@]}"; do
  [ "$(sha256sum <"$bin/$f")" = "${edited[$f]}" ] || fail "the re-install changed $f"
  [ -f "$bin/$f.default" ] || fail "the re-install put no shipped $f.default beside $f"
  grep -q "Kept (the deployment's settings): $bin/$f\$" <<<"$out" ||
    fail "the re-install did not say that it kept $f"
done
cmp -s "$bin/.RNBCfg_QVT.ini.default" "$(dirname "$0")/../../monitor/RNBCfg_QVT.ini" ||
  fail ".RNBCfg_QVT.ini.default is not the shipped file"
[ -x "$bin/ZizeWatch" ] || fail "the re-install did not install ZizeWatch again"

# A removed settings file is installed again with its default, and one the deployment set back
# to the shipped default is up to date: neither keeps the earlier install's NAME.default.
rm "$bin/.RNBCfg_QVT.ini"
cp "$bin/.KavroNPOrigins_RNB.list.default" "$bin/.KavroNPOrigins_RNB.list"
DESTDIR="$staging" cmake --install "$build" >/dev/null
grep -q '^HomePage=0' "$bin/.RNBCfg_QVT.ini" || fail "a removed .RNBCfg_QVT.ini was not installed again"
for f in .RNBCfg_QVT.ini .KavroNPOrigins_RNB.list; do
  [ ! -e "$bin/$f.default" ] || fail "an install left the earlier $f.default beside the shipped $f"
done
[ -f "$bin/.KavroProvision_RNB.ini.default" ] || fail "the kept file's default went"

# Whatever the installer's umask, every user enters the folders, runs the programs and loads the
# libraries: folders, programs and libraries 0755, data and settings 0644. The second install
# goes over folders that an earlier one left closed (0700), every folder of the path from
# /opt/apps down, and opens them again; /opt is the system's and stays as the machine has it.
wrong_modes() {
  find "$staging/opt/apps" \( -type d ! -perm 0755 \) -printf '%m %p\n'
  find "$bin" -type f \( -name '.*' -o -name FontLib.map \) ! -perm 0644 -printf '%m %p\n'
  find "$bin" -type f ! -name '.*' ! -name FontLib.map ! -perm 0755 -printf '%m %p\n'
}
apps="$staging/opt/apps"
rm -rf "$staging"
for mask in 077 027; do
  if [ -d "$bin" ]; then
    chmod 0700 "$bin" "$bin/.." "$bin/../.." "$apps"
    chmod 0750 "$staging/opt"
  fi
  out=$(umask $mask && DESTDIR="$staging" cmake --install "$build" 2>&1)
  [ -z "$(wrong_modes)" ] || fail "an install under umask $mask left: $(wrong_modes)"
  ! grep -q "CMake Warning" <<<"$out" || fail "the install warned: $out"
  [ $mask = 027 ] || [ "$(stat -c %a "$staging/opt")" = 755 ] || fail "the install made /opt closed"
done
[ "$(stat -c %a "$staging/opt")" = 750 ] || fail "the install changed /opt, the system's folder"
grep -q "Left as it is (not this installation's folder), closed to other users: $staging/opt\$" \
  <<<"$out" || fail "the install did not name /opt, closed to others and left as it is"
# /opt/apps shared with another application is not this installation's alone: left as it is.
mkdir "$apps/org.example.other"
chmod 0700 "$apps" "$bin"
out=$(DESTDIR="$staging" cmake --install "$build")
[ "$(stat -c %a "$apps")" = 700 ] || fail "the install changed /opt/apps that another application shares"
[ "$(stat -c %a "$bin")" = 755 ] || fail "the install did not open its own folder beside a shared /opt/apps"
grep -q "closed to other users: $apps\$" <<<"$out" || fail "the install did not name the shared /opt/apps"
rm -rf "$staging"
echo "ok: a re-install keeps the deployment's settings files; an install under any umask is open to every user"
