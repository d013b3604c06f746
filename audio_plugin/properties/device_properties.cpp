// The loopback device (object 3): identity, owned objects, rates, layout, icon, running state.
#include "properties/device_properties.h"

#include <CoreFoundation/CoreFoundation.h>
#include <dispatch/dispatch.h>

#include <cstdint>
#include <iterator>

#include "driver_entry.h"
#include "driver_state.h"
#include "host_interface.h"
#include "properties/property_table.h"
#include "properties/row_helpers.h"

namespace {

// Describes the loopback device to the host through one table of property rows. An ObjectList
// pairs a constant ID array with its length; the requested scope selects one, and the count
// function and the getter of a property both go through that choice, so size and content agree.
// Running state and sample rate are read from driverState under stateLock. Setting the rate stores
// nothing here: the request goes to a dispatch worker, which asks the host for a configuration
// change.
struct ObjectList {
  const AudioObjectID* ids;
  UInt32 count;
};

// The global list is the input list followed by the output list. An object added to one side must
// be added here as well, or the scopes will disagree.
constexpr AudioObjectID kOwnedGlobal[] = {kInputStreamObjectID,  kInputVolumeControlID,
                                          kInputMuteControlID,   kInputDataSourceControlID,
                                          kOutputStreamObjectID, kOutputVolumeControlID,
                                          kOutputMuteControlID,  kOutputDataSourceControlID};
constexpr AudioObjectID kOwnedInput[] = {kInputStreamObjectID, kInputVolumeControlID,
                                         kInputMuteControlID, kInputDataSourceControlID};
constexpr AudioObjectID kOwnedOutput[] = {kOutputStreamObjectID, kOutputVolumeControlID,
                                          kOutputMuteControlID, kOutputDataSourceControlID};
// Holds both streams, input first; the two lists below each hold the one stream of their side.
constexpr AudioObjectID kStreamsGlobal[] = {kInputStreamObjectID, kOutputStreamObjectID};
constexpr AudioObjectID kStreamsInput[] = {kInputStreamObjectID};
constexpr AudioObjectID kStreamsOutput[] = {kOutputStreamObjectID};
// All six controls of both sides. Unlike owned objects and streams, this list does not depend on
// the scope of the request.
constexpr AudioObjectID kControls[] = {kInputVolumeControlID,     kInputMuteControlID,
                                       kInputDataSourceControlID, kOutputVolumeControlID,
                                       kOutputMuteControlID,      kOutputDataSourceControlID};
// The device is related to no other, so the list names just the device itself.
constexpr AudioObjectID kRelatedDevices[] = {kDeviceObjectID};
constexpr UInt32 kPreferredStereoChannels[] = {1, 2};

// Takes the length from the array type, so a count cannot drift from its list. The result points
// at the array, which must therefore have static storage.
template <std::size_t N>
constexpr ObjectList ListOf(const AudioObjectID (&ids)[N]) {
  return ObjectList{ids, static_cast<UInt32>(N)};
}

// No list is defined for the other scopes; an empty one keeps to the list rule.
ObjectList ListForScope(AudioObjectPropertyScope scope, ObjectList global, ObjectList input,
                        ObjectList output) {
  // Global means both sides together, not a fallback: an unknown scope gets the empty list rather
  // than the global one.
  switch (scope) {
    case kAudioObjectPropertyScopeGlobal:
      return global;
    case kAudioObjectPropertyScopeInput:
      return input;
    case kAudioObjectPropertyScopeOutput:
      return output;
    default:
      return ObjectList{nullptr, 0};
  }
}

// Shared by OwnedObjectCount and GetOwnedObjects. For this device that means 8 objects in the
// global scope and 4 in the input or the output scope.
ObjectList OwnedObjects(const PropertyRequest& request) {
  return ListForScope(request.address->mScope, ListOf(kOwnedGlobal), ListOf(kOwnedInput),
                      ListOf(kOwnedOutput));
}

// Gives 2 streams in the global scope and 1 in each of the input and output scopes.
ObjectList Streams(const PropertyRequest& request) {
  return ListForScope(request.address->mScope, ListOf(kStreamsGlobal), ListOf(kStreamsInput),
                      ListOf(kStreamsOutput));
}

// The caller's buffer size is passed on with the full count, so fitting the list to the buffer is
// left to WritePropertyList.
OSStatus WriteObjectList(ObjectList list, UInt32 inDataSize, UInt32* outDataSize, void* outData) {
  return WritePropertyList(list.ids, list.count, inDataSize, outDataSize, outData);
}

UInt32 OwnedObjectCount(const PropertyRequest& request) { return OwnedObjects(request).count; }

OSStatus GetOwnedObjects(const PropertyRequest& request, UInt32 inDataSize, UInt32* outDataSize,
                         void* outData) {
  return WriteObjectList(OwnedObjects(request), inDataSize, outDataSize, outData);
}

UInt32 StreamCount(const PropertyRequest& request) { return Streams(request).count; }

OSStatus GetStreams(const PropertyRequest& request, UInt32 inDataSize, UInt32* outDataSize,
                    void* outData) {
  return WriteObjectList(Streams(request), inDataSize, outDataSize, outData);
}

UInt32 ControlCount(const PropertyRequest&) { return ListOf(kControls).count; }

OSStatus GetControls(const PropertyRequest&, UInt32 inDataSize, UInt32* outDataSize,
                     void* outData) {
  return WriteObjectList(ListOf(kControls), inDataSize, outDataSize, outData);
}

UInt32 RelatedDeviceCount(const PropertyRequest&) { return ListOf(kRelatedDevices).count; }

OSStatus GetRelatedDevices(const PropertyRequest&, UInt32 inDataSize, UInt32* outDataSize,
                           void* outData) {
  return WriteObjectList(ListOf(kRelatedDevices), inDataSize, outDataSize, outData);
}

// The count comes from the same constant that sizes the array in GetAvailableRates, so a rate
// added to the supported list shows up in both.
UInt32 AvailableRateCount(const PropertyRequest&) {
  return static_cast<UInt32>(kSupportedSampleRateCount);
}

OSStatus GetAvailableRates(const PropertyRequest&, UInt32 inDataSize, UInt32* outDataSize,
                           void* outData) {
  AudioValueRange ranges[kSupportedSampleRateCount];
  for (std::size_t i = 0; i < kSupportedSampleRateCount; ++i) {
    // The property is defined as a list of ranges, while the device runs at separate rates. Each
    // rate becomes a range whose two ends are equal, which offers that rate and nothing in
    // between.
    ranges[i] = AudioValueRange{kSupportedSampleRates[i], kSupportedSampleRates[i]};
  }
  return WritePropertyList(ranges, static_cast<UInt32>(kSupportedSampleRateCount), inDataSize,
                           outDataSize, outData);
}

OSStatus GetName(const PropertyRequest&, UInt32, UInt32* outDataSize, void* outData) {
  return WriteNewDeviceName(outDataSize, outData);
}

// The strings are wrapped in functions because a CFSTR value cannot be a template argument, while
// a function can; the rows hand these to GetStringConstant.
CFStringRef ManufacturerString() { return CFSTR("Quorvex Inc."); }
CFStringRef ModelUIDString() { return CFSTR("ZentavoAudioDevice_ModelUID"); }

OSStatus GetIsRunning(const PropertyRequest&, UInt32, UInt32* outDataSize, void* outData) {
  UInt32 running;
  {
    ScopedLock lock(driverState.stateLock);
    // The count of running IO is reduced to a flag: 0 stays 0, and a count of 3 reads as 1.
    running = driverState.ioRunningCount != 0 ? 1 : 0;
  }
  return WritePropertyValue(running, outDataSize, outData);
}

// The rate is copied out under the lock and written to the caller after it is released, so the
// lock is held for one read.
OSStatus GetNominalSampleRate(const PropertyRequest&, UInt32, UInt32* outDataSize, void* outData) {
  Float64 rate;
  {
    ScopedLock lock(driverState.stateLock);
    rate = driverState.sampleRate;
  }
  return WritePropertyValue(rate, outDataSize, outData);
}

// Success means that the request was accepted, not that the rate has changed. A read straight
// afterwards can still return the old rate.
OSStatus SetNominalSampleRate(const PropertyRequest&, UInt32, const void* inData) {
  const Float64 rate = ReadPropertyValue<Float64>(inData);
  // Checked before anything is queued, because RequestSampleRateChange requires a supported rate
  // and does not test for it.
  if (!IsSupportedSampleRate(rate)) return kAudioHardwareIllegalOperationError;
  // Copied out so that the lock is released before the request is made. Asking for the current
  // rate succeeds without troubling the host.
  Float64 current;
  {
    ScopedLock lock(driverState.stateLock);
    current = driverState.sampleRate;
  }
  // The rate is stored only when the host performs the change it is asked for.
  if (rate != current) RequestSampleRateChange(rate);
  return kAudioHardwareNoError;
}

OSStatus GetIcon(const PropertyRequest&, UInt32, UInt32* outDataSize, void* outData) {
  // This lookup follows the Core Foundation Get rule: the bundle is not owned here and must not be
  // released.
  CFBundleRef bundle = CFBundleGetBundleWithIdentifier(CFSTR(kZentavoBundleIdentifier));
  if (bundle == nullptr) return kAudioHardwareUnspecifiedError;
  // The Copy call returns a URL with one reference, which passes to the caller with the value;
  // releasing it here would leave the caller with a dead pointer.
  CFURLRef icon =
      CFBundleCopyResourceURL(bundle, CFSTR("ZentavoAudioDevice.icns"), nullptr, nullptr);
  if (icon == nullptr) return kAudioHardwareUnspecifiedError;
  return WritePropertyValue(icon, outDataSize, outData);
}

// The whole array is written as one value of two UInt32, 8 bytes, matching the size in its row.
// Channel numbers start at 1, left before right.
OSStatus GetPreferredStereoChannels(const PropertyRequest&, UInt32, UInt32* outDataSize,
                                    void* outData) {
  return WritePropertyValue(kPreferredStereoChannels, outDataSize, outData);
}

// AudioChannelLayout declares room for one description; the device's layout carries two.
struct StereoChannelLayout {
  // The fields must keep the order and types of AudioChannelLayout, since clients read these bytes
  // as that type.
  AudioChannelLayoutTag mChannelLayoutTag;
  AudioChannelBitmap mChannelBitmap;
  UInt32 mNumberChannelDescriptions;
  AudioChannelDescription mChannelDescriptions[2];
};
// Three 4-byte fields make 12 bytes and two descriptions of 20 bytes make 40. Padding or a changed
// field would alter the sum and stop the build.
static_assert(sizeof(StereoChannelLayout) == 52);

// The tag tells readers to use the descriptions, so the bitmap stays 0. The count of 2 must match
// the array, and the zero flags mean that the coordinates carry no position.
constexpr StereoChannelLayout kPreferredLayout = {
    kAudioChannelLayoutTag_UseChannelDescriptions,
    0,
    2,
    {{kAudioChannelLabel_Left, 0, {0.0f, 0.0f, 0.0f}},
     {kAudioChannelLabel_Right, 0, {0.0f, 0.0f, 0.0f}}}};

OSStatus GetPreferredLayout(const PropertyRequest&, UInt32, UInt32* outDataSize, void* outData) {
  return WritePropertyValue(kPreferredLayout, outDataSize, outData);
}

// Runs on the worker thread and undoes the casts of RequestSampleRateChange. The rate is passed as
// the change action, the number that the host hands back when it lets the driver perform the
// change.
void RequestConfigurationChange(void* context) {
  const auto rate = static_cast<UInt64>(reinterpret_cast<std::uintptr_t>(context));
  HostRequestDeviceConfigurationChange(kDeviceObjectID, rate, nullptr);
}

constexpr UInt32 kObjectIDSize = sizeof(AudioObjectID);
constexpr UInt32 kStringSize = sizeof(CFStringRef);

// A list row states the size of one item and pairs a count function with a getter; the two must
// draw on the same list. A null last entry means that the row has no setter, and here the nominal
// rate is the one property that has one.
constexpr PropertyRow kDeviceRows[] = {
    {kAudioObjectPropertyBaseClass, 4, kRowFixedSize, nullptr,
     &GetUInt32Constant<kAudioObjectClassID>, nullptr},
    {kAudioObjectPropertyClass, 4, kRowFixedSize, nullptr, &GetUInt32Constant<kAudioDeviceClassID>,
     nullptr},
    {kAudioObjectPropertyOwner, 4, kRowFixedSize, nullptr,
     &GetUInt32Constant<kAudioObjectPlugInObject>, nullptr},
    {kAudioObjectPropertyName, kStringSize, kRowFixedSize, nullptr, &GetName, nullptr},
    {kAudioObjectPropertyManufacturer, kStringSize, kRowFixedSize, nullptr,
     &GetStringConstant<ManufacturerString>, nullptr},
    {kAudioObjectPropertyOwnedObjects, kObjectIDSize, kRowList, &OwnedObjectCount, &GetOwnedObjects,
     nullptr},
    {kAudioDevicePropertyDeviceUID, kStringSize, kRowFixedSize, nullptr,
     &GetStringConstant<DeviceUIDString>, nullptr},
    {kAudioDevicePropertyModelUID, kStringSize, kRowFixedSize, nullptr,
     &GetStringConstant<ModelUIDString>, nullptr},
    {kAudioDevicePropertyTransportType, 4, kRowFixedSize, nullptr,
     &GetUInt32Constant<kAudioDeviceTransportTypeVirtual>, nullptr},
    {kAudioDevicePropertyRelatedDevices, kObjectIDSize, kRowList, &RelatedDeviceCount,
     &GetRelatedDevices, nullptr},
    {kAudioDevicePropertyClockDomain, 4, kRowFixedSize, nullptr, &GetUInt32Constant<0>, nullptr},
    {kAudioDevicePropertyDeviceIsAlive, 4, kRowFixedSize, nullptr, &GetUInt32Constant<1>, nullptr},
    {kAudioDevicePropertyDeviceIsRunning, 4, kRowFixedSize, nullptr, &GetIsRunning, nullptr},
    {kAudioDevicePropertyDeviceCanBeDefaultDevice, 4, kRowIOScopesOnly, nullptr,
     &GetUInt32Constant<1>, nullptr},
    {kAudioDevicePropertyDeviceCanBeDefaultSystemDevice, 4, kRowIOScopesOnly, nullptr,
     &GetUInt32Constant<1>, nullptr},
    {kAudioDevicePropertyLatency, 4, kRowIOScopesOnly, nullptr, &GetUInt32Constant<0>, nullptr},
    {kAudioDevicePropertySafetyOffset, 4, kRowIOScopesOnly, nullptr, &GetUInt32Constant<0>,
     nullptr},
    {kAudioDevicePropertyStreams, kObjectIDSize, kRowList, &StreamCount, &GetStreams, nullptr},
    {kAudioObjectPropertyControlList, kObjectIDSize, kRowList, &ControlCount, &GetControls,
     nullptr},
    {kAudioDevicePropertyNominalSampleRate, sizeof(Float64), kRowFixedSize, nullptr,
     &GetNominalSampleRate, &SetNominalSampleRate},
    {kAudioDevicePropertyAvailableNominalSampleRates, sizeof(AudioValueRange), kRowList,
     &AvailableRateCount, &GetAvailableRates, nullptr},
    {kAudioDevicePropertyZeroTimeStampPeriod, 4, kRowFixedSize, nullptr,
     &GetUInt32Constant<kZeroTimeStampPeriod>, nullptr},
    {kAudioDevicePropertyIsHidden, 4, kRowFixedSize, nullptr, &GetUInt32Constant<0>, nullptr},
    {kAudioDevicePropertyIcon, sizeof(CFURLRef), kRowFixedSize, nullptr, &GetIcon, nullptr},
    {kAudioDevicePropertyPreferredChannelsForStereo, sizeof(kPreferredStereoChannels),
     kRowIOScopesOnly, nullptr, &GetPreferredStereoChannels, nullptr},
    {kAudioDevicePropertyPreferredChannelLayout, sizeof(StereoChannelLayout), kRowIOScopesOnly,
     nullptr, &GetPreferredLayout, nullptr},
};

}  // namespace

void RequestSampleRateChange(Float64 rate) {
  // The integer rides in the context pointer, so nothing is allocated for the task.
  const auto action = static_cast<UInt64>(rate);
  // Queueing lets the property call return before the host is asked. The cast to an integer drops
  // any fraction, so the scheme needs whole rates: 44100.0 travels as 44100.
  dispatch_async_f(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0),
                   reinterpret_cast<void*>(static_cast<std::uintptr_t>(action)),
                   &RequestConfigurationChange);
}

// Defined after the unnamed namespace, whose rows it refers to, so that other code can reach the
// device's properties through this one name.
const PropertyTable kDevicePropertyTable = MakePropertyTable(kDeviceRows);
