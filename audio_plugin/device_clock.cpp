// The IO run count, the ring's lifetime, and the device clock: a sample clock that runs at exactly
// the nominal rate against the host clock, handed out as zero time stamps one period apart.
#include "device_clock.h"

#include <mach/mach_time.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "driver_state.h"

namespace {

constexpr Float64 kZeroTimeStampPeriodFrames = static_cast<Float64>(kZeroTimeStampPeriod);
// 2^64: the first Float64 that no longer fits a UInt64.
constexpr Float64 kUInt64Limit = 18446744073709551616.0;

// Truncation toward zero, saturating instead of leaving the result undefined: only a clock factor
// that is absurd or a run centuries long could reach the limits.
UInt64 TruncateToUInt64(Float64 value) {
  if (!(value > 0.0)) return 0;
  if (value >= kUInt64Limit) return UINT64_MAX;
  return static_cast<UInt64>(value);
}

// Fresh zeroed memory is only mapped when first written. Writing it here, on the thread that
// starts IO, keeps those page faults off the IO thread's first cycles. The stores are volatile,
// since a plain zero store into memory that calloc zeroed may be dropped; 4096 is the smallest
// page of the systems the driver runs on.
void TouchEveryPage(Byte* ring) {
  volatile Byte* bytes = ring;
  for (std::size_t offset = 0; offset < kRingBufferBytes; offset += 4096) bytes[offset] = 0;
}

// Puts ring in the ring's place and returns the one it replaces. Under ioLock as well as the
// caller's stateLock: an IO cycle in progress ends with the old ring before it is swapped out, so
// the last StopIO cannot free a ring that a cycle still uses. ioLock is only ever taken inside
// stateLock, and nothing takes stateLock while holding ioLock.
Byte* SwapRing(Byte* ring) {
  ScopedLock lock(driverState.ioLock);
  Byte* previous = driverState.ringBuffer;
  driverState.ringBuffer = ring;
  return previous;
}

}  // namespace

OSStatus StartIO(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                 UInt32 /*inClientID*/) {
  if (!IsDriverDevice(inDriver, inDeviceObjectID)) return kAudioHardwareBadObjectError;

  ScopedLock lock(driverState.stateLock);
  if (driverState.ioRunningCount == UINT64_MAX) return kAudioHardwareIllegalOperationError;
  if (driverState.ioRunningCount == 0) {
    // Allocated before anything changes, so that a failure leaves the device stopped. The request
    // itself was legal, hence 'what' rather than 'nope'.
    void* ring = std::calloc(1, kRingBufferBytes);
    if (ring == nullptr) return kAudioHardwareUnspecifiedError;
    TouchEveryPage(static_cast<Byte*>(ring));
    SwapRing(static_cast<Byte*>(ring));
    driverState.timestampCount = 0;
    driverState.anchorHostTime = mach_absolute_time();
  }
  ++driverState.ioRunningCount;
  return kAudioHardwareNoError;
}

OSStatus StopIO(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                UInt32 /*inClientID*/) {
  if (!IsDriverDevice(inDriver, inDeviceObjectID)) return kAudioHardwareBadObjectError;

  ScopedLock lock(driverState.stateLock);
  if (driverState.ioRunningCount == 0) return kAudioHardwareIllegalOperationError;
  // Freed once it is out of the IO path's reach, and outside ioLock, so as not to hold up IO.
  if (driverState.ioRunningCount == 1) std::free(SwapRing(nullptr));
  --driverState.ioRunningCount;
  return kAudioHardwareNoError;
}

OSStatus GetZeroTimeStamp(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                          UInt32 /*inClientID*/, Float64* outSampleTime, UInt64* outHostTime,
                          UInt64* outSeed) {
  if (!IsDriverDevice(inDriver, inDeviceObjectID)) return kAudioHardwareBadObjectError;

  ScopedLock lock(driverState.ioLock);
  const UInt64 now = mach_absolute_time();
  const Float64 ticksPerPeriod = driverState.hostTicksPerFrame * kZeroTimeStampPeriodFrames;
  const Float64 nextOffset = static_cast<Float64>(driverState.timestampCount + 1) * ticksPerPeriod;
  // Saturating too: a sum that wrapped would put the next period in the past, and every call
  // would then advance the time line by a period.
  const UInt64 nextOffsetTicks = TruncateToUInt64(nextOffset);
  const UInt64 nextHostTime = nextOffsetTicks > UINT64_MAX - driverState.anchorHostTime
                                  ? UINT64_MAX
                                  : driverState.anchorHostTime + nextOffsetTicks;

  Float64 offset;
  if (nextHostTime <= now) {
    ++driverState.timestampCount;
    offset = nextOffset;
  } else {
    offset = static_cast<Float64>(driverState.timestampCount) * ticksPerPeriod;
  }

  if (outSampleTime != nullptr) {
    *outSampleTime = static_cast<Float64>(driverState.timestampCount * kZeroTimeStampPeriod);
  }
  if (outHostTime != nullptr) {
    *outHostTime = TruncateToUInt64(static_cast<Float64>(driverState.anchorHostTime) + offset);
  }
  if (outSeed != nullptr) *outSeed = 1;
  return kAudioHardwareNoError;
}
