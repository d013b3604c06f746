/*
 * Implements the host side of the plug-in interface as free functions gathered in one constant
 * table, whose address FuzzHost() hands out as the host reference. The driver calls back through
 * that table, and a callback aborts through FuzzFailure when an argument breaks its rules; a
 * deletion aborts outright. The only state is one atomic pointer, set by WriteToStorage and read
 * by LastStoredBoxAcquired(). Nothing resets it, so it carries over from one input to the next.
 */
#include "fuzz_host.h"

#include <atomic>
#include <cstring>

#include "driver_state.h"
#include "fuzz_check.h"

namespace {

// Holds no reference: WriteToStorage admits just the two constant booleans, which are never freed.
std::atomic<CFPropertyListRef> lastStoredBoxAcquired{nullptr};

// CFStringGetCString fails when the text and its terminator do not fit the buffer, so a longer key
// counts as a mismatch instead of being compared cut short.
bool IsKey(CFStringRef key, const char* text) {
  char buffer[64];
  return key != nullptr && CFStringGetCString(key, buffer, sizeof buffer, kCFStringEncodingUTF8) &&
         std::strcmp(buffer, text) == 0;
}

// Called on the setting thread and on dispatch workers alike: only checks of the arguments.
OSStatus PropertiesChanged(AudioServerPlugInHostRef host, AudioObjectID objectID, UInt32 count,
                           const AudioObjectPropertyAddress* addresses) {
  FUZZ_CHECK(host == FuzzHost(), "PropertiesChanged with a host reference not ours");
  FUZZ_CHECK(objectID >= kFirstObjectID && objectID <= kLastObjectID,
             "PropertiesChanged for object %u", objectID);
  FUZZ_CHECK(count == 1 || count == 2, "PropertiesChanged with %u addresses", count);
  FUZZ_CHECK(addresses != nullptr, "PropertiesChanged without addresses");
  for (UInt32 i = 0; i < count; ++i) {
    FUZZ_CHECK(addresses[i].mScope == kAudioObjectPropertyScopeGlobal &&
                   addresses[i].mElement == kMainElement,
               "announced address %u of object %u is not global element 0", i, objectID);
  }
  return 0;
}

// Succeeds with a null result even after a WriteToStorage, so the driver finds no stored value
// here.
OSStatus CopyFromStorage(AudioServerPlugInHostRef, CFStringRef key, CFPropertyListRef* outData) {
  FUZZ_CHECK(key != nullptr && outData != nullptr, "CopyFromStorage without key or result");
  *outData = nullptr;
  return 0;
}

// The acquired set writes its flag under stateLock, so a set has stored it by the time it returns.
OSStatus WriteToStorage(AudioServerPlugInHostRef, CFStringRef key, CFPropertyListRef value) {
  FUZZ_CHECK(IsKey(key, "box acquired"), "WriteToStorage under another key");
  FUZZ_CHECK(value == kCFBooleanTrue || value == kCFBooleanFalse,
             "WriteToStorage of a value that is not a constant boolean");
  lastStoredBoxAcquired.store(value);
  return 0;
}

OSStatus DeleteFromStorage(AudioServerPlugInHostRef, CFStringRef) {
  FuzzFailure("the driver never deletes from storage");
}

OSStatus RequestDeviceConfigurationChange(AudioServerPlugInHostRef, AudioObjectID deviceID,
                                          UInt64 changeAction, void* changeInfo) {
  FUZZ_CHECK(deviceID == kDeviceObjectID, "configuration change for object %u", deviceID);
  // The action number is the new rate itself, such as 48000. The rate test runs first, so the cast
  // back is reached only for rates it accepts; UINT64_MAX rounds to 2^64 as a double, and casting
  // that back would be undefined.
  FUZZ_CHECK(IsSupportedSampleRate(static_cast<Float64>(changeAction)) &&
                 static_cast<UInt64>(static_cast<Float64>(changeAction)) == changeAction,
             "configuration change to unsupported rate %llu",
             static_cast<unsigned long long>(changeAction));
  FUZZ_CHECK(changeInfo == nullptr, "configuration change with change information");
  return 0;
}

// Initialised by position, so the functions must stand in the order of the interface's members.
const AudioServerPlugInHostInterface hostInterface = {PropertiesChanged, CopyFromStorage,
                                                      WriteToStorage, DeleteFromStorage,
                                                      RequestDeviceConfigurationChange};

}  // namespace

AudioServerPlugInHostRef FuzzHost() { return &hostInterface; }

CFPropertyListRef LastStoredBoxAcquired() { return lastStoredBoxAcquired.load(); }
