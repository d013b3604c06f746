// The two streams (objects 4 and 8): direction, terminal, formats and the active flag.
#include <cstddef>

#include "driver_state.h"
#include "host_interface.h"
#include "properties/device_properties.h"
#include "properties/property_table.h"
#include "properties/row_helpers.h"

namespace {

// The format's fields up to mReserved: the reserved word keeps whatever the caller's buffer held.
constexpr std::size_t kWrittenFormatBytes = offsetof(AudioStreamBasicDescription, mReserved);

// Linear PCM has one frame per packet, so bytes per packet and bytes per frame are the same
// constant. Being constexpr, it also gives SetFormat its pattern at compile time.
constexpr AudioStreamBasicDescription FormatAt(Float64 rate) {
  return AudioStreamBasicDescription{rate,
                                     kAudioFormatLinearPCM,
                                     kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked,
                                     kBytesPerFrame,
                                     1,
                                     kBytesPerFrame,
                                     kChannelsPerFrame,
                                     32,
                                     0};
}

// Copies 36 bytes, the 8-byte rate and seven 4-byte fields, out of a 40-byte structure. Going
// through memcpy, it asks no alignment of the destination.
void WriteFormat(const AudioStreamBasicDescription& format, Byte* destination) {
  std::memcpy(destination, &format, kWrittenFormatBytes);
}

// Returns a reference into the shared state, not a copy: the caller must hold stateLock from the
// call until it is done with the reference.
Boolean& ActiveFlag(AudioObjectID objectID) {
  return IsInputSideObject(objectID) ? driverState.inputStreamActive
                                     : driverState.outputStreamActive;
}

OSStatus GetIsActive(const PropertyRequest& request, UInt32, UInt32* outDataSize, void* outData) {
  UInt32 active;
  {
    // The flag is copied under the lock, and the caller's buffer is written after it is released.
    ScopedLock lock(driverState.stateLock);
    active = ActiveFlag(request.objectID) ? 1 : 0;
  }
  return WritePropertyValue(active, outDataSize, outData);
}

OSStatus SetIsActive(const PropertyRequest& request, UInt32, const void* inData) {
  // Any nonzero value becomes 1 before the comparison. Setting 5 on a stream whose flag is 1
  // therefore counts as no change and notifies nobody.
  const Boolean active = ReadPropertyValue<UInt32>(inData) != 0 ? 1 : 0;
  bool changed = false;
  {
    ScopedLock lock(driverState.stateLock);
    Boolean& stored = ActiveFlag(request.objectID);
    if (stored != active) {
      stored = active;
      changed = true;
    }
  }
  // The host is told only after stateLock is released, because a listener that reads the flag back
  // comes through GetIsActive, which takes the same lock. The local variable carries the outcome
  // out of the locked block.
  if (changed) {
    const AudioObjectPropertyAddress address = GlobalAddress(kAudioStreamPropertyIsActive);
    HostPropertiesChanged(request.objectID, 1, &address);
  }
  return kAudioHardwareNoError;
}

// In Core Audio's convention 1 marks an input stream and 0 an output stream.
OSStatus GetDirection(const PropertyRequest& request, UInt32, UInt32* outDataSize, void* outData) {
  const UInt32 direction = IsInputSideObject(request.objectID) ? 1 : 0;
  return WritePropertyValue(direction, outDataSize, outData);
}

OSStatus GetTerminalType(const PropertyRequest& request, UInt32, UInt32* outDataSize,
                         void* outData) {
  const UInt32 terminal = IsInputSideObject(request.objectID)
                              ? UInt32{kAudioStreamTerminalTypeMicrophone}
                              : UInt32{kAudioStreamTerminalTypeSpeaker};
  return WritePropertyValue(terminal, outDataSize, outData);
}

// Serves the virtual and the physical format of both streams. The request is not looked at, since
// the sample rate is the one field that varies and the device has a single rate.
OSStatus GetFormat(const PropertyRequest&, UInt32, UInt32* outDataSize, void* outData) {
  Float64 rate;
  {
    ScopedLock lock(driverState.stateLock);
    rate = driverState.sampleRate;
  }
  // The reported size is the full 40 bytes although the last 4 are left as they were.
  WriteFormat(FormatAt(rate), static_cast<Byte*>(outData));
  *outDataSize = sizeof(AudioStreamBasicDescription);
  return kAudioHardwareNoError;
}

// Accepts only the format that FormatAt describes, at a supported rate. It never writes
// driverState.sampleRate itself, so GetFormat goes on giving the old rate until that field
// changes. The common checks have already made sure that inData holds a whole description.
OSStatus SetFormat(const PropertyRequest&, UInt32, const void* inData) {
  const auto format = ReadPropertyValue<AudioStreamBasicDescription>(inData);
  // The 0.0 only fills the rate field, which is left out of the comparison below; the rate has its
  // own check and its own error. The reserved word is not compared either.
  constexpr AudioStreamBasicDescription kExpected = FormatAt(0.0);
  if (format.mFormatID != kExpected.mFormatID || format.mFormatFlags != kExpected.mFormatFlags ||
      format.mBytesPerPacket != kExpected.mBytesPerPacket ||
      format.mFramesPerPacket != kExpected.mFramesPerPacket ||
      format.mBytesPerFrame != kExpected.mBytesPerFrame ||
      format.mChannelsPerFrame != kExpected.mChannelsPerFrame ||
      format.mBitsPerChannel != kExpected.mBitsPerChannel) {
    return kAudioDeviceUnsupportedFormatError;
  }
  // A wrong layout is reported as an unsupported format, but a right layout at an unlisted rate
  // gives the illegal-operation error.
  if (!IsSupportedSampleRate(format.mSampleRate)) return kAudioHardwareIllegalOperationError;
  Float64 current;
  {
    // The lock covers only the read and is free again before the change is requested.
    ScopedLock lock(driverState.stateLock);
    current = driverState.sampleRate;
  }
  // Setting the rate already in use succeeds without a request, so a host that writes back the
  // format it has just read causes no change.
  if (format.mSampleRate != current) RequestSampleRateChange(format.mSampleRate);
  return kAudioHardwareNoError;
}

// Must agree with the limit in GetAvailableFormats, as the host sizes its buffer from this count.
UInt32 AvailableFormatCount(const PropertyRequest&) {
  return static_cast<UInt32>(kSupportedSampleRateCount);
}

OSStatus GetAvailableFormats(const PropertyRequest&, UInt32 inDataSize, UInt32* outDataSize,
                             void* outData) {
  constexpr UInt32 kEntrySize = sizeof(AudioStreamRangedDescription);
  // Whole entries only, at 56 bytes each: a 130-byte buffer has room for 2 and reports at most 112
  // bytes. Under 56 bytes nothing is written and the call succeeds with size 0.
  const UInt32 fit = inDataSize / kEntrySize;
  const UInt32 count =
      fit < kSupportedSampleRateCount ? fit : static_cast<UInt32>(kSupportedSampleRateCount);
  auto* entry = static_cast<Byte*>(outData);
  for (UInt32 i = 0; i < count; ++i, entry += kEntrySize) {
    const Float64 rate = kSupportedSampleRates[i];
    WriteFormat(FormatAt(rate), entry + offsetof(AudioStreamRangedDescription, mFormat));
    // Equal ends make each entry stand for one exact rate rather than a span.
    const AudioValueRange range = {rate, rate};
    // The range starts at byte 40 of the entry, after the format's untouched reserved word, so
    // entries are filled field by field instead of being copied whole.
    std::memcpy(entry + offsetof(AudioStreamRangedDescription, mSampleRateRange), &range,
                sizeof range);
  }
  *outDataSize = count * kEntrySize;
  return kAudioHardwareNoError;
}

// Fixed rows leave itemCount null, list rows must supply it, and a null last field makes a
// property read-only. The virtual and physical rows share their functions, so the two formats
// cannot differ.
constexpr PropertyRow kStreamRows[] = {
    {kAudioObjectPropertyBaseClass, 4, kRowFixedSize, nullptr,
     &GetUInt32Constant<kAudioObjectClassID>, nullptr},
    {kAudioObjectPropertyClass, 4, kRowFixedSize, nullptr, &GetUInt32Constant<kAudioStreamClassID>,
     nullptr},
    {kAudioObjectPropertyOwner, 4, kRowFixedSize, nullptr, &GetUInt32Constant<kDeviceObjectID>,
     nullptr},
    {kAudioObjectPropertyOwnedObjects, sizeof(AudioObjectID), kRowList, &NoItems, &GetEmptyList,
     nullptr},
    {kAudioStreamPropertyIsActive, 4, kRowFixedSize, nullptr, &GetIsActive, &SetIsActive},
    {kAudioStreamPropertyDirection, 4, kRowFixedSize, nullptr, &GetDirection, nullptr},
    {kAudioStreamPropertyTerminalType, 4, kRowFixedSize, nullptr, &GetTerminalType, nullptr},
    {kAudioStreamPropertyStartingChannel, 4, kRowFixedSize, nullptr, &GetUInt32Constant<1>,
     nullptr},
    {kAudioStreamPropertyLatency, 4, kRowFixedSize, nullptr, &GetUInt32Constant<0>, nullptr},
    {kAudioStreamPropertyVirtualFormat, sizeof(AudioStreamBasicDescription), kRowFixedSize, nullptr,
     &GetFormat, &SetFormat},
    {kAudioStreamPropertyPhysicalFormat, sizeof(AudioStreamBasicDescription), kRowFixedSize,
     nullptr, &GetFormat, &SetFormat},
    {kAudioStreamPropertyAvailableVirtualFormats, sizeof(AudioStreamRangedDescription), kRowList,
     &AvailableFormatCount, &GetAvailableFormats, nullptr},
    {kAudioStreamPropertyAvailablePhysicalFormats, sizeof(AudioStreamRangedDescription), kRowList,
     &AvailableFormatCount, &GetAvailableFormats, nullptr},
};

}  // namespace

// The row count is deduced from the array, so a new row needs no other edit here. The extern
// declaration in the included header gives this const object external linkage; without it the name
// would be local to this source file.
const PropertyTable kStreamPropertyTable = MakePropertyTable(kStreamRows);
