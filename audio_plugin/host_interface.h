// The driver's calls into its host (the audio server). Results are never examined. Each call does
// nothing while no host has been stored by Initialize.
#pragma once

#include <CoreAudio/AudioServerPlugIn.h>

void HostPropertiesChanged(AudioObjectID objectID, UInt32 count,
                           const AudioObjectPropertyAddress* addresses);
// The stored object, owned by the caller, or null.
CFPropertyListRef HostCopyFromStorage(CFStringRef key);
void HostWriteToStorage(CFStringRef key, CFPropertyListRef value);
void HostRequestDeviceConfigurationChange(AudioObjectID deviceID, UInt64 changeAction,
                                          void* changeInfo);
