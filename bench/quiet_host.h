// A host for benchmarks that keeps nothing and ignores what it is told, so that the figures measure
// the driver and not a host's bookkeeping.
#pragma once

#include <CoreAudio/AudioServerPlugIn.h>

namespace quiet_host {

inline OSStatus IgnoreChanges(AudioServerPlugInHostRef, AudioObjectID, UInt32,
                              const AudioObjectPropertyAddress*) {
  return 0;
}
inline OSStatus CopyNothing(AudioServerPlugInHostRef, CFStringRef, CFPropertyListRef* outData) {
  if (outData != nullptr) *outData = nullptr;
  return 0;
}
inline OSStatus IgnoreWrite(AudioServerPlugInHostRef, CFStringRef, CFPropertyListRef) { return 0; }
inline OSStatus IgnoreDelete(AudioServerPlugInHostRef, CFStringRef) { return 0; }
inline OSStatus IgnoreRequest(AudioServerPlugInHostRef, AudioObjectID, UInt64, void*) { return 0; }

inline constexpr AudioServerPlugInHostInterface kHost = {IgnoreChanges, CopyNothing, IgnoreWrite,
                                                         IgnoreDelete, IgnoreRequest};

}  // namespace quiet_host
