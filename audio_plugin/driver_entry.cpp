#include "driver_entry.h"

#include "device_clock.h"
#include "driver_state.h"
#include "host_interface.h"
#include "loopback_io.h"
#include "properties/property_operations.h"

namespace {

// The key of the box name setting; stored settings of earlier runs depend on it.
CFStringRef BoxNameKey() { return CFSTR("box name"); }

constexpr UInt32 kLargestRefCount = 0xFFFFFFFFu;

bool IsDriverInterfaceUUID(CFUUIDRef uuid) {
  return CFEqual(uuid, IUnknownUUID) || CFEqual(uuid, kAudioServerPlugInDriverInterfaceUUID);
}

HRESULT QueryInterface(void* inDriver, REFIID inUUID, LPVOID* outInterface) {
  if (!IsDriverRef(inDriver)) return kAudioHardwareBadObjectError;
  if (outInterface == nullptr) return kAudioHardwareIllegalOperationError;
  CFUUIDRef requested = CFUUIDCreateFromUUIDBytes(nullptr, inUUID);
  if (requested == nullptr) return kAudioHardwareIllegalOperationError;

  HRESULT result = E_NOINTERFACE;
  if (IsDriverInterfaceUUID(requested)) {
    {
      ScopedLock lock(driverState.stateLock);
      ++driverState.refCount;  // wraps modulo 2^32, as the interface counts
    }
    *outInterface = driverRef;
    result = S_OK;
  }
  CFRelease(requested);
  return result;
}

ULONG AddRef(void* inDriver) {
  if (!IsDriverRef(inDriver)) return 0;
  ScopedLock lock(driverState.stateLock);
  if (driverState.refCount < kLargestRefCount) ++driverState.refCount;
  return driverState.refCount;
}

ULONG Release(void* inDriver) {
  if (!IsDriverRef(inDriver)) return 0;
  ScopedLock lock(driverState.stateLock);
  // Reaching 0 tears nothing down: the driver's state lives as long as the process.
  if (driverState.refCount > 0) --driverState.refCount;
  return driverState.refCount;
}

// A stored boolean, or a number that is acquired exactly when it is not zero; anything else keeps
// the default. The number is read as a Float64, which keeps every integer's distance from zero:
// as an SInt32, 4294967296 would read as 0 and 0.5 would truncate to it.
void ReadBoxAcquiredSetting() {
  CFPropertyListRef stored = HostCopyFromStorage(BoxAcquiredSettingKey());
  if (stored == nullptr) return;
  CFTypeID type = CFGetTypeID(stored);
  if (type == CFBooleanGetTypeID()) {
    driverState.boxAcquired = CFBooleanGetValue(static_cast<CFBooleanRef>(stored)) ? 1 : 0;
  } else if (type == CFNumberGetTypeID()) {
    Float64 value = 0.0;
    CFNumberGetValue(static_cast<CFNumberRef>(stored), kCFNumberFloat64Type, &value);
    driverState.boxAcquired = value != 0.0 ? 1 : 0;
  }
  CFRelease(stored);
}

void ReadBoxNameSetting() {
  CFPropertyListRef stored = HostCopyFromStorage(BoxNameKey());
  if (stored == nullptr) return;
  if (CFGetTypeID(stored) == CFStringGetTypeID()) {
    if (driverState.boxName != nullptr) CFRelease(driverState.boxName);
    driverState.boxName = static_cast<CFStringRef>(CFRetain(stored));
  }
  CFRelease(stored);
}

// No lock: the host calls this once, before any other operation that touches the state.
OSStatus Initialize(AudioServerPlugInDriverRef inDriver, AudioServerPlugInHostRef inHost) {
  if (!IsDriverRef(inDriver)) return kAudioHardwareBadObjectError;
  driverState.host = inHost;
  ReadBoxAcquiredSetting();
  ReadBoxNameSetting();
  if (driverState.boxName == nullptr) driverState.boxName = CFSTR("ZentavoAudioDevice Box");
  UpdateHostTicksPerFrame();
  ChooseMixLoop();
  return kAudioHardwareNoError;
}

// The one device is built in: it can be neither created nor destroyed.
OSStatus CreateDevice(AudioServerPlugInDriverRef inDriver, CFDictionaryRef,
                      const AudioServerPlugInClientInfo*, AudioObjectID*) {
  return IsDriverRef(inDriver) ? kAudioHardwareUnsupportedOperationError
                               : kAudioHardwareBadObjectError;
}

OSStatus DestroyDevice(AudioServerPlugInDriverRef inDriver, AudioObjectID) {
  return IsDriverRef(inDriver) ? kAudioHardwareUnsupportedOperationError
                               : kAudioHardwareBadObjectError;
}

OSStatus CheckDevice(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID) {
  return IsDriverDevice(inDriver, inDeviceObjectID) ? kAudioHardwareNoError
                                                    : kAudioHardwareBadObjectError;
}

// Clients are neither examined nor recorded.
OSStatus AddDeviceClient(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                         const AudioServerPlugInClientInfo*) {
  return CheckDevice(inDriver, inDeviceObjectID);
}

OSStatus RemoveDeviceClient(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                            const AudioServerPlugInClientInfo*) {
  return CheckDevice(inDriver, inDeviceObjectID);
}

// The change action is the new nominal rate in hertz, as the rate sets asked for it.
OSStatus PerformDeviceConfigurationChange(AudioServerPlugInDriverRef inDriver,
                                          AudioObjectID inDeviceObjectID, UInt64 inChangeAction,
                                          void*) {
  OSStatus status = CheckDevice(inDriver, inDeviceObjectID);
  if (status != kAudioHardwareNoError) return status;
  for (Float64 rate : kSupportedSampleRates) {
    if (inChangeAction == static_cast<UInt64>(rate)) {
      ScopedLock lock(driverState.stateLock);
      driverState.sampleRate = rate;
      UpdateHostTicksPerFrame();
      return kAudioHardwareNoError;
    }
  }
  return kAudioHardwareBadObjectError;
}

// Nothing is prepared for a change, so there is nothing to undo.
OSStatus AbortDeviceConfigurationChange(AudioServerPlugInDriverRef inDriver,
                                        AudioObjectID inDeviceObjectID, UInt64, void*) {
  return CheckDevice(inDriver, inDeviceObjectID);
}

}  // namespace

// Each slot filled by name: a function can sit only in the slot of its own name, whatever order the
// table declares them in.
const AudioServerPlugInDriverInterface driverInterface = {
    ._reserved = nullptr,
    .QueryInterface = QueryInterface,
    .AddRef = AddRef,
    .Release = Release,
    .Initialize = Initialize,
    .CreateDevice = CreateDevice,
    .DestroyDevice = DestroyDevice,
    .AddDeviceClient = AddDeviceClient,
    .RemoveDeviceClient = RemoveDeviceClient,
    .PerformDeviceConfigurationChange = PerformDeviceConfigurationChange,
    .AbortDeviceConfigurationChange = AbortDeviceConfigurationChange,
    .HasProperty = HasProperty,
    .IsPropertySettable = IsPropertySettable,
    .GetPropertyDataSize = GetPropertyDataSize,
    .GetPropertyData = GetPropertyData,
    .SetPropertyData = SetPropertyData,
    .StartIO = StartIO,
    .StopIO = StopIO,
    .GetZeroTimeStamp = GetZeroTimeStamp,
    .WillDoIOOperation = WillDoIOOperation,
    .BeginIOOperation = BeginIOOperation,
    .DoIOOperation = DoIOOperation,
    .EndIOOperation = EndIOOperation,
};

namespace {
// The interface's own type has no const; nothing ever writes through it.
AudioServerPlugInDriverInterface* driverInterfacePointer =
    const_cast<AudioServerPlugInDriverInterface*>(&driverInterface);
}  // namespace

const AudioServerPlugInDriverRef driverRef = &driverInterfacePointer;

extern "C" void* ZentavoAudioDevice_Create(CFAllocatorRef, CFUUIDRef inRequestedTypeUUID) {
  if (inRequestedTypeUUID == nullptr) return nullptr;
  return CFEqual(inRequestedTypeUUID, kAudioServerPlugInTypeUUID) ? driverRef : nullptr;
}
