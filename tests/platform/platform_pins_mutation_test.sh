#!/usr/bin/env bash
# The generated platform pins catch a stand-in that drifts: each damage below, made to a copy of
# platform/include, must fail to compile the pins, naming the fact it broke; the copy undamaged
# must compile.
#   platform_pins_mutation_test.sh CXX INCLUDE_DIR PINS_SOURCE
set -uo pipefail
cxx=$1 include=$2 pins=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

compile() { "$cxx" -std=c++20 -fsyntax-only -Wno-multichar -I "$1" "$pins" 2>&1; }

failures=0
cp -R "$include" "$work/good"
output=$(compile "$work/good") || { printf 'FAIL the undamaged copy does not compile:\n%s\n' "$output"; exit 1; }

# HEADER | TEXT THE ERROR MUST SHOW | PERL SUBSTITUTION (applied once)
# clang-format off
while IFS='|' read -r header wanted edit; do
  [ -n "$header" ] || continue
  copy=$work/copy
  rm -rf "$copy"
  cp -R "$include" "$copy"
  perl -0pi -e "$edit" "$copy/$header"
  if cmp -s "$include/$header" "$copy/$header"; then
    echo "FAIL $header: '$edit' changed nothing"
    failures=$((failures + 1))
  elif output=$(compile "$copy"); then
    echo "FAIL $header: still compiles after '$edit'"
    failures=$((failures + 1))
  elif ! grep -qF -- "$wanted" <<<"$output"; then
    printf 'FAIL %s: after %s the errors do not show %s:\n%s\n' "$header" "$edit" "$wanted" "$output"
    failures=$((failures + 1))
  fi
done <<'CASES'
CoreAudio/AudioServerPlugIn.h|offsetof(AudioServerPlugInDriverInterface, AddRef)|s{(  ULONG \(\*AddRef\)[^;]*;\n)(  ULONG \(\*Release\)[^;]*;\n)}{$2$1}
CoreAudio/AudioServerPlugIn.h|offsetof(AudioServerPlugInDriverInterface, AddDeviceClient)|s{(  OSStatus \(\*AddDeviceClient\)[^;]*;\n)(  OSStatus \(\*RemoveDeviceClient\)[^;]*;\n)}{$2$1}
CoreAudio/AudioServerPlugIn.h|AudioServerPlugInDriverInterface::DoIOOperation|s{void\* ioMainBuffer}{const void* ioMainBuffer}
CoreAudio/AudioServerPlugIn.h|AudioServerPlugInHostInterface::RequestDeviceConfigurationChange|s#UInt64 inChangeAction, void\* inChangeInfo\);\n\};#UInt32 inChangeAction, void* inChangeInfo);\n};#
CoreAudio/AudioServerPlugIn.h|kAudioServerPlugInDriverInterfaceUUID|s{0xE7, 0xD2, 0x3B, 0x17}{0xE7, 0xD2, 0x3B, 0x18}
CoreAudio/CoreAudioTypes.h|SMPTETime::mType|s{SMPTETimeType mType;}{UInt32 mType;}
CoreAudio/CoreAudioTypes.h|offsetof(AudioStreamBasicDescription, mFormatID)|s{(  AudioFormatID mFormatID;\n)(  AudioFormatFlags mFormatFlags;\n)}{$2$1}
CoreAudio/CoreAudioTypes.h|sizeof(AudioTimeStamp)|s#UInt32 mReserved;\n\} AudioTimeStamp;#UInt64 mReserved;\n} AudioTimeStamp;#
CoreAudio/AudioHardwareBase.h|kAudioHardwareBadObjectError|s{'!obj'}{'!ob1'}
CoreAudio/AudioHardwareBase.h|kAudioHardwareNoError|s{CF_ENUM\(OSStatus\)}{CF_ENUM(UInt32)}
CoreFoundation/CoreFoundation.h|kCFNumberSInt32Type|s{kCFNumberSInt32Type = 3}{kCFNumberSInt32Type = 30}
CoreFoundation/CoreFoundation.h|CFStringGetLength|s{CF_EXPORT CFIndex CFStringGetLength}{CF_EXPORT SInt32 CFStringGetLength}
CoreFoundation/CFPlugInCOM.h|E_NOINTERFACE|s{0x80000004L}{0x80000005L}
dispatch/dispatch.h|dispatch_async_f|s{(dispatch_function_t work\)) DISPATCH_NOTHROW;}{$1;}
mach/mach_time.h|mach_absolute_time|s{unsigned long long mach_absolute_time}{uint64_t mach_absolute_time}
CASES
# clang-format on

[ "$failures" -eq 0 ] || { echo "$failures case(s) failed"; exit 1; }
echo "every case passed"
