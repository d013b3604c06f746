// The plug-in object (1) and the box (2): the objects above the device.
#include <dispatch/dispatch.h>
#include <syslog.h>

#include "driver_state.h"
#include "host_interface.h"
#include "properties/property_table.h"
#include "properties/row_helpers.h"

namespace {

// Answers the properties of the plug-in object and of the box that it owns. The box's acquired
// flag in driverState drives most of what changes: while it is clear, the device drops out of the
// plug-in's and the box's lists, though the box itself stays. Getters read the shared state under
// stateLock. Setters change it under the lock and announce to the host after releasing it or from
// a dispatch worker. Identify keeps no state; it logs, then sends a delayed notification.
constexpr UInt64 kIdentifyNotificationDelayNanoseconds = 2000000000;

// The constants below are functions so that they can serve as template arguments of
// GetStringConstant in the rows.
CFStringRef ManufacturerString() { return CFSTR("Apple Inc."); }
CFStringRef ResourceBundleString() { return CFSTR(""); }
CFStringRef ModelNameString() { return CFSTR("Null Model"); }
CFStringRef SerialNumberString() { return CFSTR("00000001"); }
CFStringRef FirmwareVersionString() { return CFSTR("1.0"); }

// Takes stateLock itself, so it is meant for callers that do not hold it. SetBoxAcquired, which
// does, reads the field directly.
bool IsBoxAcquired() {
  ScopedLock lock(driverState.stateLock);
  return driverState.boxAcquired != 0;
}

// A list whose length follows the acquired state; the released state keeps a prefix of it.
struct ListByBoxState {
  // The order of the items matters: the objects that remain after a release must come first,
  // because a shorter count is all that hides the rest.
  const AudioObjectID* items;
  UInt32 whileAcquired;
  UInt32 whileReleased;
};

constexpr AudioObjectID kPlugInOwnedObjects[] = {kBoxObjectID, kDeviceObjectID};
constexpr AudioObjectID kBoxes[] = {kBoxObjectID};
constexpr AudioObjectID kDevices[] = {kDeviceObjectID};
// Acquired gives the box and the device; released gives the first item alone, the box.
constexpr ListByBoxState kPlugInOwnedList = {kPlugInOwnedObjects, 2, 1};
// The count is the same in both states, so a released box can still be found and acquired again.
constexpr ListByBoxState kPlugInBoxList = {kBoxes, 1, 1};
constexpr ListByBoxState kPlugInDeviceList = {kDevices, 1, 0};

// The list is a template argument, so each row gets its own plain function pointer with no context
// to carry. This requires a list with static storage.
template <const ListByBoxState& kList>
UInt32 ListItemCount(const PropertyRequest&) {
  return IsBoxAcquired() ? kList.whileAcquired : kList.whileReleased;
}

template <const ListByBoxState& kList>
OSStatus GetList(const PropertyRequest& request, UInt32 inDataSize, UInt32* outDataSize,
                 void* outData) {
  // The count is taken afresh here. If the box changes state after a size query, the list follows
  // the new state, not the size given earlier.
  return WritePropertyList(kList.items, ListItemCount<kList>(request), inDataSize, outDataSize,
                           outData);
}

// The qualifier holds one CFStringRef. One that is null or not a string names nothing.
template <AudioObjectID kObject>
OSStatus GetTranslatedUID(const PropertyRequest& request, UInt32, UInt32* outDataSize,
                          void* outData) {
  // A missing qualifier and one of the wrong size get the same error, before anything is read
  // through the pointer.
  if (request.qualifierData == nullptr || request.qualifierDataSize != sizeof(CFStringRef)) {
    return kAudioHardwareBadPropertySizeError;
  }
  CFStringRef uid = ReadPropertyValue<CFStringRef>(request.qualifierData);
  AudioObjectID found = kAudioObjectUnknown;
  // The order protects the calls: the null test comes before CFGetTypeID, and the type test before
  // CFStringCompare, which needs a real string.
  if (uid != nullptr && CFGetTypeID(uid) == CFStringGetTypeID() &&
      CFStringCompare(uid, DeviceUIDString(), 0) == kCFCompareEqualTo) {
    // One UID serves for both the box and the device; the template argument decides which ID is
    // the answer. A UID that does not match is no error: the call succeeds with
    // kAudioObjectUnknown. The acquired state is not consulted.
    found = kObject;
  }
  return WritePropertyValue(found, outDataSize, outData);
}

// Plug-in object ----------------------------------------------------------------------------

const PropertyRow kPlugInRows[] = {
    {kAudioObjectPropertyBaseClass, sizeof(AudioClassID), kRowFixedSize, nullptr,
     GetUInt32Constant<kAudioObjectClassID>, nullptr},
    {kAudioObjectPropertyClass, sizeof(AudioClassID), kRowFixedSize, nullptr,
     GetUInt32Constant<kAudioPlugInClassID>, nullptr},
    {kAudioObjectPropertyOwner, sizeof(AudioObjectID), kRowFixedSize, nullptr,
     GetUInt32Constant<kAudioObjectUnknown>, nullptr},
    {kAudioObjectPropertyManufacturer, sizeof(CFStringRef), kRowFixedSize, nullptr,
     GetStringConstant<ManufacturerString>, nullptr},
    {kAudioObjectPropertyOwnedObjects, sizeof(AudioObjectID), kRowList,
     ListItemCount<kPlugInOwnedList>, GetList<kPlugInOwnedList>, nullptr},
    {kAudioPlugInPropertyBoxList, sizeof(AudioObjectID), kRowList, ListItemCount<kPlugInBoxList>,
     GetList<kPlugInBoxList>, nullptr},
    {kAudioPlugInPropertyTranslateUIDToBox, sizeof(AudioObjectID), kRowFixedSize, nullptr,
     GetTranslatedUID<kBoxObjectID>, nullptr},
    {kAudioPlugInPropertyDeviceList, sizeof(AudioObjectID), kRowList,
     ListItemCount<kPlugInDeviceList>, GetList<kPlugInDeviceList>, nullptr},
    {kAudioPlugInPropertyTranslateUIDToDevice, sizeof(AudioObjectID), kRowFixedSize, nullptr,
     GetTranslatedUID<kDeviceObjectID>, nullptr},
    {kAudioPlugInPropertyResourceBundle, sizeof(CFStringRef), kRowFixedSize, nullptr,
     GetStringConstant<ResourceBundleString>, nullptr},
};

// Box ---------------------------------------------------------------------------------------

// One reference is added for the caller under the lock, so a concurrent rename cannot free the
// name between the read and the retain.
OSStatus GetBoxName(const PropertyRequest&, UInt32, UInt32* outDataSize, void* outData) {
  CFStringRef name = nullptr;
  {
    ScopedLock lock(driverState.stateLock);
    name = driverState.boxName;
    if (name != nullptr) CFRetain(name);
  }
  // A box without a name yields null with a success result. Otherwise the reference added above
  // belongs to the caller.
  return WritePropertyValue(name, outDataSize, outData);
}

// Clients treat every name they read as a string, so only a string (or null) is taken.
OSStatus SetBoxName(const PropertyRequest&, UInt32, const void* inData) {
  CFStringRef name = ReadPropertyValue<CFStringRef>(inData);
  // The type is tested before the lock is taken, so a refused value leaves the old name in place
  // and announces nothing.
  if (name != nullptr && CFGetTypeID(name) != CFStringGetTypeID()) {
    return kAudioHardwareIllegalOperationError;
  }
  {
    ScopedLock lock(driverState.stateLock);
    // The new name is retained before the old one is released. If both are the same object, the
    // reverse order could free it before it is stored.
    if (name != nullptr) CFRetain(name);
    if (driverState.boxName != nullptr) CFRelease(driverState.boxName);
    // The driver now owns one reference to this name, which the next set gives up. Null clears the
    // name.
    driverState.boxName = name;
  }
  // Announced on every set, also when the name stays the same.
  const AudioObjectPropertyAddress changed = GlobalAddress(kAudioObjectPropertyName);
  HostPropertiesChanged(kBoxObjectID, 1, &changed);
  return kAudioHardwareNoError;
}

OSStatus GetBoxAcquired(const PropertyRequest&, UInt32, UInt32* outDataSize, void* outData) {
  const UInt32 acquired = IsBoxAcquired() ? 1 : 0;
  return WritePropertyValue(acquired, outDataSize, outData);
}

// Has the signature that dispatch expects of a task; the context is unused. It runs on a worker
// thread, outside the lock.
void AnnouncePlugInDeviceList(void*) {
  const AudioObjectPropertyAddress changed = GlobalAddress(kAudioPlugInPropertyDeviceList);
  HostPropertiesChanged(kAudioObjectPlugInObject, 1, &changed);
}

OSStatus SetBoxAcquired(const PropertyRequest&, UInt32, const void* inData) {
  const bool acquired = ReadPropertyValue<UInt32>(inData) != 0;
  {
    // Comparison, change and storage request share one lock scope, so two racing sets issue their
    // storage writes in the order in which they change the flag.
    ScopedLock lock(driverState.stateLock);
    // Setting the current state again ends here with success: nothing is written to storage and
    // nobody is notified. Leaving the scope releases the lock.
    if (acquired == (driverState.boxAcquired != 0)) return kAudioHardwareNoError;
    driverState.boxAcquired = acquired ? 1 : 0;
    // The state must survive a restart of the audio server.
    HostWriteToStorage(BoxAcquiredSettingKey(), acquired ? kCFBooleanTrue : kCFBooleanFalse);
    // The plug-in's device list changes along with the box, so it is announced as well. This is
    // only queued here, as the lock is still held.
    dispatch_async_f(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0), nullptr,
                     AnnouncePlugInDeviceList);
  }
  const AudioObjectPropertyAddress changed[] = {GlobalAddress(kAudioBoxPropertyAcquired),
                                                GlobalAddress(kAudioBoxPropertyDeviceList)};
  // The box's own two properties are announced directly, now that the lock is released. Their
  // order relative to the queued plug-in announcement is not fixed.
  HostPropertiesChanged(kBoxObjectID, 2, changed);
  return kAudioHardwareNoError;
}

// Unlike the other lists, this one refuses a buffer too small for the device.
OSStatus GetBoxDeviceList(const PropertyRequest&, UInt32 inDataSize, UInt32* outDataSize,
                          void* outData) {
  // A released box reports an empty list, a success with size 0, and does so before the size
  // check, so even a buffer of no bytes is accepted then.
  if (!IsBoxAcquired()) {
    *outDataSize = 0;
    return kAudioHardwareNoError;
  }
  if (inDataSize < sizeof(AudioObjectID)) return kAudioHardwareBadPropertySizeError;
  return WritePropertyValue(kDeviceObjectID, outDataSize, outData);
}

// Must agree with GetBoxDeviceList: one device while acquired, none while released.
UInt32 BoxDeviceCount(const PropertyRequest&) { return IsBoxAcquired() ? 1 : 0; }

void AnnounceIdentify(void*) {
  const AudioObjectPropertyAddress changed = GlobalAddress(kAudioObjectPropertyIdentify);
  HostPropertiesChanged(kBoxObjectID, 1, &changed);
}

// Logged before the size check, so a refused request shows in the log too.
// Logged before any check, so that a refused set is logged too.
OSStatus SetIdentify(const PropertyRequest&, UInt32 inDataSize, const void* inData) {
  syslog(LOG_NOTICE,
         "The identify property has been set on the Box implemented by the ZentavoAudioDevice "
         "driver.");
  // This setter tests size and pointer itself, and its row is marked kRowSetChecksSize to match.
  // The value is not read, so setting 0 has the same effect as setting 1.
  if (inDataSize != sizeof(UInt32)) return kAudioHardwareBadPropertySizeError;
  if (inData == nullptr) return kAudioHardwareIllegalOperationError;
  // Returns at once; the notification follows 2,000,000,000 ns, or 2 seconds, later on a worker
  // thread. Each accepted set schedules its own, and none is cancelled.
  dispatch_after_f(
      dispatch_time(DISPATCH_TIME_NOW, static_cast<int64_t>(kIdentifyNotificationDelayNanoseconds)),
      dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0), nullptr, AnnounceIdentify);
  return kAudioHardwareNoError;
}

// The name, identify and acquired rows are the ones with a setter. Identify reads as 0 at any
// time, even while a notification is pending.
const PropertyRow kBoxRows[] = {
    {kAudioObjectPropertyBaseClass, sizeof(AudioClassID), kRowFixedSize, nullptr,
     GetUInt32Constant<kAudioObjectClassID>, nullptr},
    {kAudioObjectPropertyClass, sizeof(AudioClassID), kRowFixedSize, nullptr,
     GetUInt32Constant<kAudioBoxClassID>, nullptr},
    {kAudioObjectPropertyOwner, sizeof(AudioObjectID), kRowFixedSize, nullptr,
     GetUInt32Constant<kAudioObjectPlugInObject>, nullptr},
    {kAudioObjectPropertyName, sizeof(CFStringRef), kRowFixedSize, nullptr, GetBoxName, SetBoxName},
    {kAudioObjectPropertyModelName, sizeof(CFStringRef), kRowFixedSize, nullptr,
     GetStringConstant<ModelNameString>, nullptr},
    {kAudioObjectPropertyManufacturer, sizeof(CFStringRef), kRowFixedSize, nullptr,
     GetStringConstant<ManufacturerString>, nullptr},
    {kAudioObjectPropertySerialNumber, sizeof(CFStringRef), kRowFixedSize, nullptr,
     GetStringConstant<SerialNumberString>, nullptr},
    {kAudioObjectPropertyFirmwareVersion, sizeof(CFStringRef), kRowFixedSize, nullptr,
     GetStringConstant<FirmwareVersionString>, nullptr},
    {kAudioObjectPropertyOwnedObjects, sizeof(AudioObjectID), kRowList, NoItems, GetEmptyList,
     nullptr},
    {kAudioObjectPropertyIdentify, sizeof(UInt32), kRowSetChecksSize, nullptr, GetUInt32Constant<0>,
     SetIdentify},
    {kAudioBoxPropertyBoxUID, sizeof(CFStringRef), kRowFixedSize, nullptr,
     GetStringConstant<DeviceUIDString>, nullptr},
    {kAudioBoxPropertyTransportType, sizeof(UInt32), kRowFixedSize, nullptr,
     GetUInt32Constant<kAudioDeviceTransportTypeVirtual>, nullptr},
    {kAudioBoxPropertyHasAudio, sizeof(UInt32), kRowFixedSize, nullptr, GetUInt32Constant<1>,
     nullptr},
    {kAudioBoxPropertyHasVideo, sizeof(UInt32), kRowFixedSize, nullptr, GetUInt32Constant<0>,
     nullptr},
    {kAudioBoxPropertyHasMIDI, sizeof(UInt32), kRowFixedSize, nullptr, GetUInt32Constant<0>,
     nullptr},
    {kAudioBoxPropertyIsProtected, sizeof(UInt32), kRowFixedSize, nullptr, GetUInt32Constant<0>,
     nullptr},
    {kAudioBoxPropertyAcquired, sizeof(UInt32), kRowFixedSize, nullptr, GetBoxAcquired,
     SetBoxAcquired},
    {kAudioBoxPropertyAcquisitionFailed, sizeof(UInt32), kRowFixedSize, nullptr,
     GetUInt32Constant<0>, nullptr},
    {kAudioBoxPropertyDeviceList, sizeof(AudioObjectID), kRowList, BoxDeviceCount, GetBoxDeviceList,
     nullptr},
};

}  // namespace

// These two tables are what the rest of the driver sees of the rows and functions above.
const PropertyTable kPlugInPropertyTable = MakePropertyTable(kPlugInRows);
const PropertyTable kBoxPropertyTable = MakePropertyTable(kBoxRows);
