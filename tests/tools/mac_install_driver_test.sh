#!/usr/bin/env bash
# tools/mac-install-driver: what --dry-run would do, each refusal, which must change nothing, and
# a real run on a pretended Mac whose system commands are fakes that log what they were asked.
#   mac_install_driver_test.sh SCRIPT
set -uo pipefail
script=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The machine and the system that uname reports, and fakes of the Mac's commands, each logging
# its arguments; launchctl's and killall's exit statuses are the test's to choose.
fakes=$work/fakes
log=$work/commands.log
mkdir -p "$fakes"
cat >"$fakes/uname" <<'FAKE'
#!/bin/sh
case "$1" in -m) echo "$FAKE_MACHINE" ;; -s) echo "$FAKE_SYSTEM" ;; *) exec /bin/uname "$@" ;; esac
FAKE
for command in launchctl killall chown; do
  printf '#!/bin/sh\necho "%s $*" >>"%s"\nexit ${FAKE_%s_STATUS:-0}\n' "$command" "$log" "$command" \
    >"$fakes/$command"
done
printf '#!/bin/sh\necho "ditto $*" >>"%s"\nexec cp -R "$1" "$2"\n' "$log" >"$fakes/ditto"
printf '#!/bin/sh\nexec "$@"\n' >"$fakes/sudo"
chmod +x "$fakes"/*
export PATH=$fakes:$PATH FAKE_MACHINE=x86_64 FAKE_SYSTEM=Linux

# Mach-O headers: thin for one CPU type (little-endian), or universal (big-endian entries).
x86_64_header='\xcf\xfa\xed\xfe\x07\x00\x00\x01'
arm64_header='\xcf\xfa\xed\xfe\x0c\x00\x00\x01'
padding='\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0'
universal_header="\\xca\\xfe\\xba\\xbe\\0\\0\\0\\x02\\x01\\0\\0\\x07$padding\\x01\\0\\0\\x0c$padding"
# driver NAME HEADER: a bundle shaped like the built one, its executable starting with HEADER.
driver() {
  mkdir -p "$work/$1/ZentavoAudioDevice.driver/Contents/MacOS"
  touch "$work/$1/ZentavoAudioDevice.driver/Contents/Info.plist"
  printf "$2" >"$work/$1/ZentavoAudioDevice.driver/Contents/MacOS/ZentavoAudioDevice"
}
driver build "$x86_64_header"
driver arm64 "$arm64_header"
driver universal "$universal_header"
driver text 'not a Mach-O file'
driver truncated '\xca\xfe\xba\xbe\0\0\0\x02\x01\0\0\x07'

# The built bundle, another bundle, and an audio server folder whose path needs quoting.
bundle=$work/build/ZentavoAudioDevice.driver
mkdir -p "$work/Other.driver/Contents/MacOS" "$work/empty/ZentavoAudioDevice.driver"
cp -R "$bundle/Contents" "$work/Other.driver/"
hal="$work/Plug-Ins dir/HAL"
quoted_hal=$(printf '%q' "$hal")
installed=$quoted_hal/ZentavoAudioDevice.driver
sudo=
[ "$(id -u)" -eq 0 ] || sudo='sudo '
restart="${sudo}launchctl kickstart -k system/com.apple.audio.coreaudiod || ${sudo}killall coreaudiod"

failures=0
# expect NAME STATUS OUTPUT ARGS...: the run's exit status and its whole output (both streams).
expect() {
  local name=$1 status=$2 output=$3 got got_status
  shift 3
  got=$(ZENTAVO_HAL_DIR=$hal "$script" "$@" 2>&1)
  got_status=$?
  if [ "$got_status" -ne "$status" ] || [ "$got" != "$output" ]; then
    printf 'FAIL %s: status %s (wanted %s)\n--- output\n%s\n--- wanted\n%s\n' \
      "$name" "$got_status" "$status" "$got" "$output"
    failures=$((failures + 1))
  fi
}

expect "install, dry run" 0 "${sudo}mkdir -p $quoted_hal
${sudo}rm -rf $installed
${sudo}ditto $(printf '%q' "$bundle") $installed
${sudo}chown -R root:wheel $installed
$restart" --dry-run "$bundle/"
[ ! -e "$hal" ] || { echo "FAIL install, dry run: it created $hal"; failures=$((failures + 1)); }

expect "uninstall, nothing installed" 0 \
  "mac-install-driver: $hal/ZentavoAudioDevice.driver is not installed; nothing to do" --uninstall --dry-run
mkdir -p "$hal/ZentavoAudioDevice.driver"
expect "uninstall, dry run" 0 "${sudo}rm -rf $installed
$restart" --dry-run --uninstall
[ -d "$hal/ZentavoAudioDevice.driver" ] || { echo "FAIL uninstall, dry run: it removed the bundle"; failures=$((failures + 1)); }

usage="usage: tools/mac-install-driver [--dry-run] BUNDLE
       tools/mac-install-driver [--dry-run] --uninstall"
expect "help" 0 "$usage" --help
expect "no bundle named" 1 "$usage" --dry-run
expect "bundle and uninstall" 1 "$usage" --dry-run --uninstall "$bundle"
expect "two bundles" 1 "$usage" --dry-run "$bundle" "$bundle"
expect "unknown option" 1 "mac-install-driver: unknown option '--force'
$usage" --dry-run --force "$bundle"
expect "missing bundle" 1 "mac-install-driver: no bundle '$work/none.driver'" --dry-run "$work/none.driver"
expect "another bundle" 1 "mac-install-driver: '$work/Other.driver' is not a ZentavoAudioDevice.driver" \
  --dry-run "$work/Other.driver"
expect "bundle without its files" 1 \
  "mac-install-driver: '$work/empty/ZentavoAudioDevice.driver' has no Contents/Info.plist" \
  --dry-run "$work/empty/ZentavoAudioDevice.driver"
if [ "$(uname -s)" != Darwin ]; then
  expect "install for real, not on a Mac" 1 \
    "mac-install-driver: installs only on macOS (--dry-run shows what it would do)" "$bundle"
  expect "uninstall for real, not on a Mac" 1 \
    "mac-install-driver: installs only on macOS (--dry-run shows what it would do)" --uninstall
fi

# Slices against the machine: the bundle must have one for it, thin or inside a universal file.
universal_hint='build it universal: ZENTAVO_MAC_ARCHS="x86_64;arm64"'
# clang-format off
while read -r machine bundle_dir wanted_slices; do
  FAKE_MACHINE=$machine
  if [ "$wanted_slices" = ok ]; then
    expect "$bundle_dir bundle on $machine" 0 "${sudo}mkdir -p $quoted_hal
${sudo}rm -rf $installed
${sudo}ditto $(printf '%q' "$work/$bundle_dir/ZentavoAudioDevice.driver") $installed
${sudo}chown -R root:wheel $installed
$restart" --dry-run "$work/$bundle_dir/ZentavoAudioDevice.driver"
  else
    refused="'$work/$bundle_dir/ZentavoAudioDevice.driver' has no $machine slice"
    expect "$bundle_dir bundle on $machine" 1 \
      "mac-install-driver: $refused (it has: ${wanted_slices//+/ }); $universal_hint" \
      --dry-run "$work/$bundle_dir/ZentavoAudioDevice.driver"
  fi
done <<'CASES'
x86_64 universal ok
arm64  universal ok
arm64  arm64     ok
arm64  build     x86_64
x86_64 arm64     arm64
arm64  text      none,+not+a+Mach-O+file
arm64  truncated x86_64
CASES
# clang-format on
FAKE_MACHINE=x86_64
[ -d "$hal/ZentavoAudioDevice.driver" ] && [ -z "$(ls -A "$hal/ZentavoAudioDevice.driver")" ] ||
  { echo "FAIL the refusals touched the installed bundle"; failures=$((failures + 1)); }

# Real runs on a pretended Mac: launchctl's refusal falls back to ending the audio server, and a
# failure of both is an error.
FAKE_SYSTEM=Darwin
# real NAME STATUS LAUNCHCTL_STATUS KILLALL_STATUS RESTARTS: the run's status, and after the
# install's own commands exactly the restart commands given (one a line).
real() {
  local name=$1 status=$2 restarts=$5 got_status
  rm -rf "$hal" "$log"
  FAKE_launchctl_STATUS=$3 FAKE_killall_STATUS=$4 ZENTAVO_HAL_DIR=$hal "$script" "$bundle" \
    >/dev/null 2>&1
  got_status=$?
  local wanted="chown -R root:wheel $hal/ZentavoAudioDevice.driver
ditto $bundle $hal/ZentavoAudioDevice.driver
$restarts"
  if [ "$got_status" -ne "$status" ] || [ "$(sort "$log")" != "$(sort <<<"$wanted")" ] ||
    ! cmp -s "$bundle/Contents/MacOS/ZentavoAudioDevice" \
      "$hal/ZentavoAudioDevice.driver/Contents/MacOS/ZentavoAudioDevice"; then
    printf 'FAIL %s: status %s (wanted %s)\n--- commands\n%s\n--- wanted\n%s\n' \
      "$name" "$got_status" "$status" "$(cat "$log")" "$wanted"
    failures=$((failures + 1))
  fi
}
kickstart="launchctl kickstart -k system/com.apple.audio.coreaudiod"
real "restarted by launchctl" 0 0 0 "$kickstart"
real "launchctl refused, coreaudiod ended" 0 1 0 "$kickstart
killall coreaudiod"
real "neither restarts it" 1 1 1 "$kickstart
killall coreaudiod"

[ "$failures" -eq 0 ] || { echo "$failures case(s) failed"; exit 1; }
echo "every case passed"
