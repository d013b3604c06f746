/*
 * Each function reads driverState.host without a lock, tests it for null and calls through its
 * function table, passing the host itself as first argument.
 */
#include "host_interface.h"

#include "driver_state.h"

// host is written once by Initialize, before any caller of these runs, and never again.

void HostPropertiesChanged(AudioObjectID objectID, UInt32 count,
                           const AudioObjectPropertyAddress* addresses) {
  AudioServerPlugInHostRef host = driverState.host;
  if (host == nullptr) return;
  host->PropertiesChanged(host, objectID, count, addresses);
}

CFPropertyListRef HostCopyFromStorage(CFStringRef key) {
  AudioServerPlugInHostRef host = driverState.host;
  // Starts as null, so with no host, or a call that stores nothing, the settings readers keep
  // their defaults.
  CFPropertyListRef stored = nullptr;
  if (host != nullptr) host->CopyFromStorage(host, key, &stored);
  return stored;
}

void HostWriteToStorage(CFStringRef key, CFPropertyListRef value) {
  AudioServerPlugInHostRef host = driverState.host;
  if (host == nullptr) return;
  host->WriteToStorage(host, key, value);
}

// Leaves sampleRate as it is: PerformDeviceConfigurationChange sets it once the host calls back
// with the action.
void HostRequestDeviceConfigurationChange(AudioObjectID deviceID, UInt64 changeAction,
                                          void* changeInfo) {
  AudioServerPlugInHostRef host = driverState.host;
  if (host == nullptr) return;
  host->RequestDeviceConfigurationChange(host, deviceID, changeAction, changeInfo);
}
