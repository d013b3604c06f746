// The six controls: volume (5, 9), mute (6, 10) and data source (7, 11), one table per kind.
#include <CoreFoundation/CoreFoundation.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstddef>

#include "driver_state.h"
#include "host_interface.h"
#include "properties/property_table.h"
#include "properties/row_helpers.h"

namespace {

// Answers property reads and writes for the volume, mute and data source controls, for the input
// and the output side alike. The object ID picks the side, and with it the field of driverState,
// which is read and changed under stateLock. One gain is kept per side; the scalar and decibel
// properties are two views of it, computed on each read. The gain and mute setters compare and
// store under the lock, then tell the host once it is released. Each kind joins the shared rows
// with its own at compile time and exposes them as one table.
constexpr Float32 kDecibelSpan = kVolumeMaxDecibels - kVolumeMinDecibels;
constexpr Float32 kInverseDecibelSpan = 0.015625f;
// The inverse is written out by hand, so this ties it to the two limits: changing either breaks
// the build instead of bending the curve. The exact comparison works because 0.015625 is 1/64, a
// power of two that a Float32 holds without rounding.
static_assert(kDecibelSpan * kInverseDecibelSpan == 1.0f);

// The value curve: how a stored gain reads as a scalar or a decibel value, and back.

Float32 ScalarFromGain(Float32 gain) {
  // The position of the decibel value on the 64 dB span. A gain of 0.1 is -20 dB, so it reads as
  // (-20 + 64) / 64 = 0.6875. Adding the span stands in for subtracting the minimum, which holds
  // while the maximum is 0 dB.
  if (gain > kSilenceGain) return (20.0f * log10f(gain) + kDecibelSpan) * kInverseDecibelSpan;
  return 0.0f;
}

// Gains at or below kSilenceGain read as the bottom of the range, which keeps log10f away from
// zero, where it would give minus infinity.
Float32 DecibelsFromGain(Float32 gain) {
  if (gain > kSilenceGain) return 20.0f * log10f(gain);
  return kVolumeMinDecibels;
}

// The inverse of ScalarFromGain. A scalar of 0.5 gives -32 dB and so a gain of about 0.025.
Float32 GainFromScalar(Float32 scalar) {
  const Float32 decibels = scalar * kDecibelSpan + kVolumeMinDecibels;
  // The bottom of the range is stored as a true zero rather than the small gain that -64 dB stands
  // for, so a control pulled right down is silent. Negative scalars end here too.
  if (decibels <= kVolumeMinDecibels) return 0.0f;
  const Float32 gain = powf(10.0f, decibels / 20.0f);
  // A scalar above 1 gives a positive decibel value; the cap keeps the stored gain from
  // amplifying.
  if (gain > 1.0f) return 1.0f;
  return gain;
}

// Out-of-range input is clamped rather than refused: below the minimum gives zero, above the
// maximum gives the gain of the maximum, which is 1 at 0 dB. The minimum itself also maps to zero,
// in step with GainFromScalar.
Float32 GainFromDecibels(Float32 decibels) {
  if (decibels < kVolumeMinDecibels) return 0.0f;
  if (decibels > kVolumeMaxDecibels) return powf(10.0f, kVolumeMaxDecibels / 20.0f);
  if (decibels == kVolumeMinDecibels) return 0.0f;
  return powf(10.0f, decibels / 20.0f);
}

// The converter curve, which differs from the value curve: a scalar of 0.5 is -48 dB here.

Float32 ConvertScalarToDecibels(Float32 scalar) {
  if (scalar < 0.0f) scalar = 0.0f;
  if (scalar > 1.0f) scalar = 1.0f;
  // Squaring gives finer steps near the bottom of the range: 0.5 becomes 0.25 * 64 - 64 = -48 dB,
  // where the value curve gives -32 dB.
  return scalar * scalar * kDecibelSpan + kVolumeMinDecibels;
}

// Undoes ConvertScalarToDecibels: -48 dB gives the square root of 16 / 64, which is 0.5. Clamping
// first keeps the argument of the root from going negative.
Float32 ConvertDecibelsToScalar(Float32 decibels) {
  if (decibels < kVolumeMinDecibels) decibels = kVolumeMinDecibels;
  if (decibels > kVolumeMaxDecibels) decibels = kVolumeMaxDecibels;
  return sqrtf((decibels + kDecibelSpan) * kInverseDecibelSpan);
}

// Rows every control has; the class and scope follow the object.

AudioObjectPropertyScope ControlScope(AudioObjectID objectID) {
  return IsInputSideObject(objectID) ? kAudioObjectPropertyScopeInput
                                     : kAudioObjectPropertyScopeOutput;
}

OSStatus GetScope(const PropertyRequest& request, UInt32, UInt32* outDataSize, void* outData) {
  return WritePropertyValue(ControlScope(request.objectID), outDataSize, outData);
}

// One set of rows for each pair of classes, so the three kinds differ here in nothing but the two
// class constants. Each control is owned by the device and owns no objects itself.
template <AudioClassID kClass, AudioClassID kBaseClass>
constexpr PropertyRow kCommonControlRows[] = {
    {kAudioObjectPropertyBaseClass, 4, kRowFixedSize, nullptr, &GetUInt32Constant<kBaseClass>,
     nullptr},
    {kAudioObjectPropertyClass, 4, kRowFixedSize, nullptr, &GetUInt32Constant<kClass>, nullptr},
    {kAudioObjectPropertyOwner, 4, kRowFixedSize, nullptr, &GetUInt32Constant<kDeviceObjectID>,
     nullptr},
    {kAudioObjectPropertyOwnedObjects, sizeof(AudioObjectID), kRowList, &NoItems, &GetEmptyList,
     nullptr},
    {kAudioControlPropertyScope, 4, kRowFixedSize, nullptr, &GetScope, nullptr},
    {kAudioControlPropertyElement, 4, kRowFixedSize, nullptr, &GetUInt32Constant<kMainElement>,
     nullptr},
};

// Builds one contiguous table out of two arrays during compilation; the order is kept, the first
// array's rows in front. The volume control gets 6 + 5 = 11 rows this way.
template <std::size_t N, std::size_t M>
constexpr std::array<PropertyRow, N + M> JoinRows(const PropertyRow (&first)[N],
                                                  const PropertyRow (&second)[M]) {
  std::array<PropertyRow, N + M> rows{};
  for (std::size_t i = 0; i < N; ++i) rows[i] = first[i];
  for (std::size_t i = 0; i < M; ++i) rows[N + i] = second[i];
  return rows;
}

// The table holds a pointer into the array, not the rows themselves, so the array must outlive it.
// The callers pass arrays with static storage.
template <std::size_t N>
constexpr PropertyTable TableOf(const std::array<PropertyRow, N>& rows) {
  return PropertyTable{rows.data(), static_cast<UInt32>(N)};
}

// Volume.

std::atomic<Float32>& GainOf(AudioObjectID objectID) {
  // Returning the atomic itself lets the reader and the setter share one choice of side.
  return IsInputSideObject(objectID) ? driverState.inputVolumeGain : driverState.outputVolumeGain;
}

Float32 ReadGain(AudioObjectID objectID) {
  ScopedLock lock(driverState.stateLock);
  return GainOf(objectID).load(std::memory_order_relaxed);
}

// The IO path reads the gain without the lock, hence one relaxed atomic store.
OSStatus StoreGain(AudioObjectID objectID, Float32 gain) {
  bool changed = false;
  {
    ScopedLock lock(driverState.stateLock);
    std::atomic<Float32>& stored = GainOf(objectID);
    // The comparison and the store share one lock scope, so two setters cannot both act on the
    // same old value. Setting the current gain again changes nothing and announces nothing.
    if (stored.load(std::memory_order_relaxed) != gain) {
      stored.store(gain, std::memory_order_relaxed);
      changed = true;
    }
  }
  // Both views are announced whichever one was set, since they come from the same gain. The lock
  // is already released, so a host that reads the value back does not meet it.
  if (changed) {
    const AudioObjectPropertyAddress addresses[] = {
        GlobalAddress(kAudioLevelControlPropertyScalarValue),
        GlobalAddress(kAudioLevelControlPropertyDecibelValue)};
    HostPropertiesChanged(objectID, 2, addresses);
  }
  return kAudioHardwareNoError;
}

OSStatus GetScalarValue(const PropertyRequest& request, UInt32, UInt32* outDataSize,
                        void* outData) {
  return WritePropertyValue(ScalarFromGain(ReadGain(request.objectID)), outDataSize, outData);
}

OSStatus GetDecibelValue(const PropertyRequest& request, UInt32, UInt32* outDataSize,
                         void* outData) {
  return WritePropertyValue(DecibelsFromGain(ReadGain(request.objectID)), outDataSize, outData);
}

// A value that is not a number has no place on the curve; it is refused rather than guessed at.
OSStatus SetScalarValue(const PropertyRequest& request, UInt32, const void* inData) {
  const auto scalar = ReadPropertyValue<Float32>(inData);
  // Such a value would slip through every comparison in GainFromScalar and be stored. It also
  // differs from itself, so StoreGain would then see a change on each repeat.
  if (std::isnan(scalar)) return kAudioHardwareIllegalOperationError;
  return StoreGain(request.objectID, GainFromScalar(scalar));
}

OSStatus SetDecibelValue(const PropertyRequest& request, UInt32, const void* inData) {
  const auto decibels = ReadPropertyValue<Float32>(inData);
  if (std::isnan(decibels)) return kAudioHardwareIllegalOperationError;
  return StoreGain(request.objectID, GainFromDecibels(decibels));
}

OSStatus GetDecibelRange(const PropertyRequest&, UInt32, UInt32* outDataSize, void* outData) {
  const AudioValueRange range = {kVolumeMinDecibels, kVolumeMaxDecibels};
  return WritePropertyValue(range, outDataSize, outData);
}

// The two conversions work in place: the caller's buffer holds the input.
OSStatus GetScalarToDecibels(const PropertyRequest&, UInt32, UInt32* outDataSize, void* outData) {
  return WritePropertyValue(ConvertScalarToDecibels(ReadPropertyValue<Float32>(outData)),
                            outDataSize, outData);
}

// Replaces the decibel value in the buffer with its scalar. The stored gain plays no part, so this
// answers for any value, not just the current one.
OSStatus GetDecibelsToScalar(const PropertyRequest&, UInt32, UInt32* outDataSize, void* outData) {
  return WritePropertyValue(ConvertDecibelsToScalar(ReadPropertyValue<Float32>(outData)),
                            outDataSize, outData);
}

constexpr PropertyRow kVolumeOwnRows[] = {
    {kAudioLevelControlPropertyScalarValue, sizeof(Float32), kRowFixedSize, nullptr,
     &GetScalarValue, &SetScalarValue},
    {kAudioLevelControlPropertyDecibelValue, sizeof(Float32), kRowFixedSize, nullptr,
     &GetDecibelValue, &SetDecibelValue},
    {kAudioLevelControlPropertyDecibelRange, sizeof(AudioValueRange), kRowFixedSize, nullptr,
     &GetDecibelRange, nullptr},
    {kAudioLevelControlPropertyConvertScalarToDecibels, sizeof(Float32), kRowFixedSize, nullptr,
     &GetScalarToDecibels, nullptr},
    {kAudioLevelControlPropertyConvertDecibelsToScalar, sizeof(Float32), kRowFixedSize, nullptr,
     &GetDecibelsToScalar, nullptr},
};

// This array has static storage, which the table made from it at the end relies on.
constexpr auto kVolumeRows = JoinRows(
    kCommonControlRows<kAudioVolumeControlClassID, kAudioLevelControlClassID>, kVolumeOwnRows);

// Mute.

std::atomic<Boolean>& MutedFlagOf(AudioObjectID objectID) {
  return IsInputSideObject(objectID) ? driverState.inputMuted : driverState.outputMuted;
}

// The flag is widened to a UInt32 of 0 or 1, the size its row declares.
OSStatus GetMuted(const PropertyRequest& request, UInt32, UInt32* outDataSize, void* outData) {
  UInt32 muted;
  {
    ScopedLock lock(driverState.stateLock);
    muted = MutedFlagOf(request.objectID).load(std::memory_order_relaxed) ? 1 : 0;
  }
  return WritePropertyValue(muted, outDataSize, outData);
}

OSStatus SetMuted(const PropertyRequest& request, UInt32, const void* inData) {
  // Any nonzero input is folded to 1 before the comparison. Setting 5 on a control that is already
  // muted therefore counts as no change.
  const Boolean muted = ReadPropertyValue<UInt32>(inData) != 0 ? 1 : 0;
  bool changed = false;
  {
    ScopedLock lock(driverState.stateLock);
    std::atomic<Boolean>& stored = MutedFlagOf(request.objectID);
    if (stored.load(std::memory_order_relaxed) != muted) {
      stored.store(muted, std::memory_order_relaxed);
      changed = true;
    }
  }
  if (changed) {
    const AudioObjectPropertyAddress address = GlobalAddress(kAudioBooleanControlPropertyValue);
    HostPropertiesChanged(request.objectID, 1, &address);
  }
  return kAudioHardwareNoError;
}

constexpr PropertyRow kMuteOwnRows[] = {
    {kAudioBooleanControlPropertyValue, sizeof(UInt32), kRowFixedSize, nullptr, &GetMuted,
     &SetMuted},
};

constexpr auto kMuteRows = JoinRows(
    kCommonControlRows<kAudioMuteControlClassID, kAudioBooleanControlClassID>, kMuteOwnRows);

// Data source: one item, 0, which is always the current one.

constexpr UInt32 kDataSourceItems[] = {0};

UInt32 DataSourceItemCount(const PropertyRequest&) { return 1; }

// The item list is the same for both sides and needs no lock, being constant.
OSStatus GetAvailableItems(const PropertyRequest&, UInt32 inDataSize, UInt32* outDataSize,
                           void* outData) {
  return WritePropertyList(kDataSourceItems, 1, inDataSize, outDataSize, outData);
}

OSStatus GetCurrentItem(const PropertyRequest& request, UInt32, UInt32* outDataSize,
                        void* outData) {
  UInt32 item;
  {
    ScopedLock lock(driverState.stateLock);
    item = IsInputSideObject(request.objectID) ? driverState.inputDataSourceItem
                                               : driverState.outputDataSourceItem;
  }
  return WritePropertyValue(item, outDataSize, outData);
}

// Selecting the one item succeeds without storing or announcing anything, as it can change
// nothing; any other number is refused.
OSStatus SetCurrentItem(const PropertyRequest&, UInt32, const void* inData) {
  if (ReadPropertyValue<UInt32>(inData) != kDataSourceItems[0]) {
    return kAudioHardwareIllegalOperationError;
  }
  return kAudioHardwareNoError;
}

OSStatus GetItemName(const PropertyRequest& request, UInt32, UInt32* outDataSize, void* outData) {
  // The qualifier says which item's name is wanted. Its size and pointer are checked before it is
  // read, since a wrong size would make the read below take the wrong bytes.
  if (request.qualifierDataSize != sizeof(UInt32)) return kAudioHardwareBadPropertySizeError;
  if (request.qualifierData == nullptr) return kAudioHardwareIllegalOperationError;
  if (ReadPropertyValue<UInt32>(request.qualifierData) != kDataSourceItems[0]) {
    return kAudioHardwareIllegalOperationError;
  }
  // The item carries the name that the same helper gives the device.
  return WriteNewDeviceName(outDataSize, outData);
}

constexpr PropertyRow kDataSourceOwnRows[] = {
    {kAudioSelectorControlPropertyAvailableItems, sizeof(UInt32), kRowList, &DataSourceItemCount,
     &GetAvailableItems, nullptr},
    {kAudioSelectorControlPropertyCurrentItem, sizeof(UInt32), kRowFixedSize, nullptr,
     &GetCurrentItem, &SetCurrentItem},
    {kAudioSelectorControlPropertyItemName, sizeof(CFStringRef), kRowFixedSize, nullptr,
     &GetItemName, nullptr},
};

constexpr auto kDataSourceRows =
    JoinRows(kCommonControlRows<kAudioDataSourceControlClassID, kAudioSelectorControlClassID>,
             kDataSourceOwnRows);

}  // namespace

// Each table serves both the input and the output object of its kind; the getters and setters tell
// the two apart by the object ID.
const PropertyTable kVolumeControlPropertyTable = TableOf(kVolumeRows);
const PropertyTable kMuteControlPropertyTable = TableOf(kMuteRows);
const PropertyTable kDataSourceControlPropertyTable = TableOf(kDataSourceRows);
