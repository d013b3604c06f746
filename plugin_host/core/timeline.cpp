/*
 * Maps sample time to host time and back along a straight line, and stamps IO cycles from it.
 * Update keeps the latest stamp as the anchor and measures the slope from the one before it;
 * HostTimeAt, SampleTimeAt and rateScalar read that state, and MakeCycleInfo builds its time
 * stamps through them. Before a first Update the anchor is sample 0 at host time 0.
 */
#include "timeline.h"

#include <mach/mach_time.h>

#include <cmath>

namespace plugin_host {
namespace {

// The main device's ticks-per-frame field is mMasterHostTicksPerFrame in older system headers and
// mMainHostTicksPerFrame in later ones.
template <typename CycleInfo>
void SetHostTicksPerFrame(CycleInfo& info, Float64 mainTicks, Float64 deviceTicks) {
  // The test depends on the template parameter, so the branch that names a missing field is
  // discarded instead of failing to compile.
  if constexpr (requires { info.mMainHostTicksPerFrame; }) {
    info.mMainHostTicksPerFrame = mainTicks;
  } else {
    info.mMasterHostTicksPerFrame = mainTicks;
  }
  info.mDeviceHostTicksPerFrame = deviceTicks;
}

}  // namespace

DeviceTimeline::DeviceTimeline(Float64 nominalTicksPerFrame)
    : nominalTicksPerFrame_(nominalTicksPerFrame), ticksPerFrame_(nominalTicksPerFrame) {}

bool DeviceTimeline::Update(Float64 sampleTime, UInt64 hostTime, UInt64 seed) {
  // Without this return a repeated stamp would fall to the else branch below and lose the measured
  // slope.
  if (valid_ && seed == seed_ && sampleTime == sampleTime_ && hostTime == hostTime_) return false;
  // Both times must advance, which keeps the unsigned difference from wrapping and the divisor
  // above zero: 16384 frames in 8192000 ticks give 500 ticks per frame.
  if (valid_ && seed == seed_ && sampleTime > sampleTime_ && hostTime > hostTime_) {
    ticksPerFrame_ = static_cast<Float64>(hostTime - hostTime_) / (sampleTime - sampleTime_);
  } else {
    ticksPerFrame_ = nominalTicksPerFrame_;
  }
  valid_ = true;
  sampleTime_ = sampleTime;
  hostTime_ = hostTime;
  seed_ = seed;
  return true;
}

Float64 DeviceTimeline::rateScalar() const {
  return nominalTicksPerFrame_ > 0 ? ticksPerFrame_ / nominalTicksPerFrame_ : 1.0;
}

UInt64 DeviceTimeline::HostTimeAt(Float64 sampleTime) const {
  // At 1.5 ticks per frame, 3 frames after the anchor are 4.5 ticks, taken as 5; 3 frames before
  // it are -4.5, taken as -4.
  const Float64 offset = std::ceil((sampleTime - sampleTime_) * ticksPerFrame_);
  // A time before host time 0 is held at 0, as the unsigned subtraction would wrap.
  if (offset <= 0 && -offset >= static_cast<Float64>(hostTime_)) return 0;
  return offset >= 0 ? hostTime_ + static_cast<UInt64>(offset)
                     : hostTime_ - static_cast<UInt64>(-offset);
}

Float64 DeviceTimeline::SampleTimeAt(UInt64 hostTime) const {
  if (ticksPerFrame_ <= 0) return sampleTime_;
  const Float64 ticks = hostTime >= hostTime_ ? static_cast<Float64>(hostTime - hostTime_)
                                              : -static_cast<Float64>(hostTime_ - hostTime);
  return sampleTime_ + ticks / ticksPerFrame_;
}

AudioServerPlugInIOCycleInfo MakeCycleInfo(UInt64 cycleCounter, Float64 cycleSampleTime,
                                           UInt32 bufferFrames, const CycleOffsets& offsets,
                                           const DeviceTimeline& timeline) {
  auto stamp = [&timeline](Float64 sampleTime) {
    AudioTimeStamp time{};
    time.mSampleTime = sampleTime;
    time.mHostTime = timeline.HostTimeAt(sampleTime);
    time.mRateScalar = timeline.rateScalar();
    time.mFlags = kAudioTimeStampSampleHostTimeValid | kAudioTimeStampRateScalarValid;
    return time;
  };
  const auto frames = static_cast<Float64>(bufferFrames);
  AudioServerPlugInIOCycleInfo info{};
  info.mIOCycleCounter = cycleCounter;
  info.mNominalIOBufferFrameSize = bufferFrames;
  info.mCurrentTime = stamp(cycleSampleTime);
  // With T = 4096, N = 512 and both offsets 64, input is at 3520 and output at 4672.
  info.mInputTime = stamp(cycleSampleTime - frames - offsets.inputSafetyOffset);
  info.mOutputTime = stamp(cycleSampleTime + frames + offsets.outputSafetyOffset);
  SetHostTicksPerFrame(info, timeline.ticksPerFrame(), timeline.ticksPerFrame());
  return info;
}

Float64 HostTicksPerSecond() {
  mach_timebase_info_data_t timebase{};
  mach_timebase_info(&timebase);
  if (timebase.numer == 0 || timebase.denom == 0) return 1e9;
  // Ticks times numer / denom are nanoseconds, so the rate is the inverse: 125/3 gives 24000000
  // ticks per second.
  return static_cast<Float64>(timebase.denom) / static_cast<Float64>(timebase.numer) * 1e9;
}

}  // namespace plugin_host
