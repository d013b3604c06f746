// The driver's objects, its one process-wide state record, and the constants the parts share.
#pragma once

#include <CoreAudio/AudioServerPlugIn.h>
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <iterator>

#include "object_ids.h"

constexpr AudioObjectID kFirstObjectID = kAudioObjectPlugInObject;
constexpr AudioObjectID kLastObjectID = kOutputDataSourceControlID;

constexpr bool IsInputSideObject(AudioObjectID objectID) {
  return objectID >= kInputStreamObjectID && objectID <= kInputDataSourceControlID;
}

// The address of the one pointer to the driver's interface table (driver_entry.cpp); the only
// driver reference there is.
extern const AudioServerPlugInDriverRef driverRef;

inline bool IsDriverRef(const void* inDriver) { return inDriver == driverRef; }
// The object test of every operation addressed to the device.
inline bool IsDriverDevice(const void* inDriver, AudioObjectID inDeviceObjectID) {
  return IsDriverRef(inDriver) && inDeviceObjectID == kDeviceObjectID;
}

constexpr UInt32 kRingBufferBytes = 65536;
constexpr UInt32 kBytesPerFrame = 8;
constexpr UInt32 kChannelsPerFrame = 2;
constexpr UInt32 kRingBufferFrames = kRingBufferBytes / kBytesPerFrame;
constexpr UInt32 kZeroTimeStampPeriod = 16384;
constexpr UInt32 kReadClearLagBytes = 3072;
constexpr Float64 kSupportedSampleRates[] = {44100.0, 48000.0,  88200.0,
                                             96000.0, 176400.0, 192000.0};
constexpr std::size_t kSupportedSampleRateCount = std::size(kSupportedSampleRates);
constexpr Float32 kVolumeMinDecibels = -64.0f;
constexpr Float32 kVolumeMaxDecibels = 0.0f;
constexpr Float32 kSilenceGain = 0.00063095725f;

constexpr bool IsSupportedSampleRate(Float64 rate) {
  for (Float64 supported : kSupportedSampleRates) {
    if (rate == supported) return true;
  }
  return false;
}

// All mutable state of the driver. Statically initialised: nothing runs to put it in its initial
// state, and nothing tears it down. stateLock guards the property state, the reference count and
// the IO run count; ioLock guards the clock's period counter and the ring's contents during IO.
// The ring pointer is swapped under both, ioLock inside stateLock, by StartIO and StopIO alone;
// nothing else holds both. The gains and mute flags are written under stateLock and read by the
// IO path without it, so they are single atomics used with relaxed ordering.
// The fields are grouped by the side that uses them: the IO thread's (ioLock, the clock, the
// ring) and the gains and mutes that every WriteMix reads start kIOFieldAlignment bytes apart
// from the property side, so that property traffic on other threads does not take their cache
// lines from the IO thread; 128 rather than 64 because the prefetcher fetches lines in pairs.
constexpr std::size_t kIOFieldAlignment = 128;

// WriteMix's loop over contiguous samples: ring[i] = (mix[i] * outputGain) * inputGain + ring[i],
// each operation rounded, then mix[i] = 0.
using MixLoop = void (*)(Float32* ring, Float32* mix, std::size_t count, Float32 outputGain,
                         Float32 inputGain);
// The loop that runs everywhere; the state starts with it.
void MixBaselineLoop(Float32* ring, Float32* mix, std::size_t count, Float32 outputGain,
                     Float32 inputGain);

struct DriverState {
  pthread_mutex_t stateLock;
  AudioServerPlugInHostRef host;
  UInt32 refCount;
  Boolean boxAcquired;
  CFStringRef boxName;
  Float64 sampleRate;
  UInt64 ioRunningCount;
  Boolean inputStreamActive;
  Boolean outputStreamActive;
  UInt32 inputDataSourceItem;
  UInt32 outputDataSourceItem;

  alignas(kIOFieldAlignment) pthread_mutex_t ioLock;
  Float64 hostTicksPerFrame;
  UInt64 timestampCount;
  UInt64 anchorHostTime;
  Byte* ringBuffer;
  MixLoop mixLoop;

  alignas(kIOFieldAlignment) std::atomic<Float32> inputVolumeGain;
  std::atomic<Float32> outputVolumeGain;
  std::atomic<Boolean> inputMuted;
  std::atomic<Boolean> outputMuted;
};

extern DriverState driverState;

// Strings that several objects share. Built-in constants: handing them out adds no reference.
inline CFStringRef DeviceUIDString() { return CFSTR("ZentavoAudioDevice_UID"); }  // also the box's
// The device's name, also the name of the data sources' one item; a macro so that it can be
// both a constant string and the literal format that makes a new string of it.
#define kDeviceNameText "Zentavo Audio Device"
// The key of the one setting the driver writes; stored settings of earlier runs depend on it.
inline CFStringRef BoxAcquiredSettingKey() { return CFSTR("box acquired"); }

// Recomputes hostTicksPerFrame from the host timebase and sampleRate. Takes no lock of its own.
void UpdateHostTicksPerFrame();

// Holds a pthread mutex for one scope; the driver's only RAII helper.
struct ScopedLock {
  explicit ScopedLock(pthread_mutex_t& mutex) : mutex_(mutex) { pthread_mutex_lock(&mutex_); }
  ~ScopedLock() { pthread_mutex_unlock(&mutex_); }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

 private:
  pthread_mutex_t& mutex_;
};
