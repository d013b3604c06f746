#!/usr/bin/env bash
# The Mac workflow against what the build asks for: every library plugin_host/CMakeLists.txt
# requires on a Mac is installed from Homebrew before the host is configured, and what is uploaded
# is archives only (upload-artifact zips a bundle itself, losing execute bits and symbolic links).
set -euo pipefail
workflow=$1
host_cmake=$2
failures=0

# The Homebrew formula of each package the host's CMake looks for.
formula_of() {
  case $1 in
    libplist-2.0) echo libplist ;;
    sndfile) echo libsndfile ;;
    fftw3) echo fftw ;;
    cairo) echo cairo ;;
    CLI11) echo cli11 ;;
    nlohmann_json) echo nlohmann-json ;;
    PkgConfig) echo pkg-config ;;
    Threads) echo "" ;;
    *) echo "?" ;;
  esac
}

# The packages of a Mac build: everything before the Linux-only service's block.
mac_part=$(sed '/^if(NOT APPLE)/,$d' "$host_cmake")
packages=$(grep -oE 'pkg_check_modules\([A-Z_]+ [A-Z ]*IMPORTED_TARGET( GLOBAL)? [^ )]+' <<<"$mac_part" |
  awk '{print $NF}'; grep -oE 'find_package\([A-Za-z_0-9]+' <<<"$mac_part" | cut -d'(' -f2)
[ -n "$packages" ] || { echo "FAIL no packages read from $host_cmake"; exit 1; }

installed=$(grep -E '^\s*brew install' "$workflow" | sed 's/.*brew install//' | tr ' ' '\n' | sort -u)
for package in $packages; do
  formula=$(formula_of "$package")
  if [ "$formula" = "?" ]; then
    echo "FAIL $package: no Homebrew formula known for it (add it here and to the workflow)"
    failures=$((failures + 1))
  elif [ -n "$formula" ] && ! grep -qx "$formula" <<<"$installed"; then
    echo "FAIL $package: the workflow does not brew install $formula"
    failures=$((failures + 1))
  else
    echo "ok   $package${formula:+ ($formula)}"
  fi
done

# Every path handed to upload-artifact is an archive.
paths=$(awk '/uses: actions\/upload-artifact/ {u = 1; next} u && /path:/ {print $2; u = 0}' "$workflow")
[ -n "$paths" ] || { echo "FAIL no upload-artifact path in $workflow"; exit 1; }
for path in $paths; do
  case $path in
    *.zip | *.tar | *.tar.gz | *.tgz) echo "ok   upload $path" ;;
    *) echo "FAIL upload $path is not an archive"; failures=$((failures + 1)) ;;
  esac
done
exit $((failures > 0))
