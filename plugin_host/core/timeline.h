// The device's time line as the host derives it from the driver's zero time stamps, and the time
// stamps the host gives each IO cycle.
//
// Cycle model. Cycle k of a run has its own time T = k * N (N the IO buffer size, in frames;
// sample time 0 is the device's first zero time stamp). The host wakes it at the host time of T
// and passes:
//   mCurrentTime.mSampleTime = T                              the cycle's own time
//   mInputTime.mSampleTime   = T - N - input safety offset    input already captured (behind)
//   mOutputTime.mSampleTime  = T + N + output safety offset   output yet to be played (ahead)
// each with its host time on the time line and the measured rate scalar, and the measured host
// ticks per frame as both the main device's and the device's (the host runs this one device
// alone). The driver writes the mix at mCurrentTime and reads its input at mOutputTime, so in its
// 8192-frame ring a frame played in one cycle is read back 8192 - N frames later.
#pragma once

#include <CoreAudio/AudioServerPlugIn.h>

namespace plugin_host {

class DeviceTimeline {
 public:
  // ticksPerFrame: the nominal host ticks per frame at the device's rate, used until two zero
  // time stamps have given the measured value.
  explicit DeviceTimeline(Float64 nominalTicksPerFrame = 0.0);

  // Takes a zero time stamp; answers whether it was a new one. A stamp that goes back in sample
  // time or changes the seed starts the time line afresh.
  bool Update(Float64 sampleTime, UInt64 hostTime, UInt64 seed);

  bool valid() const { return valid_; }
  Float64 ticksPerFrame() const { return ticksPerFrame_; }
  // Measured speed relative to the nominal rate (1.0 when the clock is exact).
  Float64 rateScalar() const;
  // The host time at which the device reaches a sample time, rounded up to a whole tick so that a
  // wake-up at that tick never comes before the sample.
  UInt64 HostTimeAt(Float64 sampleTime) const;
  Float64 SampleTimeAt(UInt64 hostTime) const;

 private:
  Float64 nominalTicksPerFrame_;
  Float64 ticksPerFrame_;
  bool valid_ = false;
  Float64 sampleTime_ = 0;
  UInt64 hostTime_ = 0;
  UInt64 seed_ = 0;
};

struct CycleOffsets {
  UInt32 inputSafetyOffset = 0;
  UInt32 outputSafetyOffset = 0;
};

AudioServerPlugInIOCycleInfo MakeCycleInfo(UInt64 cycleCounter, Float64 cycleSampleTime,
                                           UInt32 bufferFrames, const CycleOffsets& offsets,
                                           const DeviceTimeline& timeline);

// Host ticks per second of the host clock, from mach_timebase_info.
Float64 HostTicksPerSecond();

}  // namespace plugin_host
