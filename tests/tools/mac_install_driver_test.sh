#!/usr/bin/env bash
# tools/mac-install-driver: what --dry-run would do, and each refusal, which must change nothing.
#   mac_install_driver_test.sh SCRIPT
set -uo pipefail
script=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A bundle shaped like the built one, and an audio server folder whose path needs quoting.
bundle=$work/build/ZentavoAudioDevice.driver
mkdir -p "$bundle/Contents/MacOS" "$work/Other.driver/Contents/MacOS" "$work/empty/ZentavoAudioDevice.driver"
touch "$bundle/Contents/Info.plist" "$bundle/Contents/MacOS/ZentavoAudioDevice"
cp -R "$bundle/Contents" "$work/Other.driver/"
hal="$work/Plug-Ins dir/HAL"
quoted_hal=$(printf '%q' "$hal")
installed=$quoted_hal/ZentavoAudioDevice.driver
sudo=
[ "$(id -u)" -eq 0 ] || sudo='sudo '
restart="${sudo}launchctl kickstart -k system/com.apple.audio.coreaudiod"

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
[ -d "$hal/ZentavoAudioDevice.driver" ] && [ -z "$(ls -A "$hal/ZentavoAudioDevice.driver")" ] ||
  { echo "FAIL the refusals touched the installed bundle"; failures=$((failures + 1)); }

[ "$failures" -eq 0 ] || { echo "$failures case(s) failed"; exit 1; }
echo "every case passed"
