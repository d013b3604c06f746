/*
 * Registers a client with the device, runs its IO cycles through the driver's operation calls, and
 * turns host-clock times into CLOCK_MONOTONIC ones for sleeping. Flags record which registration
 * steps succeeded, so undoing skips the rest. In a run Reset comes first; then each cycle takes
 * UpdateTimeline, Next and WriteMix in that order, with one cycle info shared by the read and the
 * write.
 */
#include "io_cycle.h"

#include <mach/mach_time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace plugin_host {

DeviceClient::DeviceClient(const Driver& driver, UInt32 clientID, CFStringRef bundleID)
    : driver_(driver) {
  info_.mClientID = clientID;
  info_.mProcessID = ::getpid();
  info_.mIsNativeEndian = 1;
  info_.mBundleID = bundleID;
}

DeviceClient::~DeviceClient() { Remove(); }

OSStatus DeviceClient::Add() {
  if (added_) return 0;
  const OSStatus status = driver_->AddDeviceClient(driver_.ref(), kDeviceID, &info_);
  // Set only on success, so a failed Add can be tried again and Remove makes no driver call for
  // it.
  added_ = status == 0;
  return status;
}

OSStatus DeviceClient::StartIO() {
  if (ioStarted_) return 0;
  if (!added_) return kAudioHardwareIllegalOperationError;
  const OSStatus status = driver_->StartIO(driver_.ref(), kDeviceID, info_.mClientID);
  ioStarted_ = status == 0;
  return status;
}

bool DeviceClient::StopIO() {
  if (!ioStarted_) return false;
  driver_->StopIO(driver_.ref(), kDeviceID, info_.mClientID);
  ioStarted_ = false;
  return true;
}

void DeviceClient::Remove() {
  StopIO();
  if (!added_) return;
  driver_->RemoveDeviceClient(driver_.ref(), kDeviceID, &info_);
  added_ = false;
}

IoCycle::IoCycle(const Driver& driver, UInt32 clientID) : driver_(driver), clientID_(clientID) {}

void IoCycle::Reset(Float64 rate, UInt32 frames, const CycleOffsets& offsets) {
  // Host ticks per frame: 1,000,000,000 ticks a second at a rate of 48000 give about 20833.3. A
  // rate of 0 or less gives 0 instead of a division by zero.
  timeline_ = DeviceTimeline(rate > 0 ? HostTicksPerSecond() / rate : 0.0);
  offsets_ = offsets;
  frames_ = frames;
  cycles_ = 0;
  info_ = AudioServerPlugInIOCycleInfo{};
}

void IoCycle::UpdateTimeline() {
  Float64 zeroSample = 0;
  UInt64 zeroHost = 0, seed = 0;
  // On a failing status the time line keeps what it had.
  if (driver_->GetZeroTimeStamp(driver_.ref(), kDeviceID, clientID_, &zeroSample, &zeroHost,
                                &seed) == 0) {
    timeline_.Update(zeroSample, zeroHost, seed);
  }
}

const AudioServerPlugInIOCycleInfo& IoCycle::Next(float* input) {
  // nextTime() reads cycles_, so the info must be made before the count goes up: with 512 frames,
  // the third cycle has cycles_ at 2 and time 1024.
  info_ = MakeCycleInfo(cycles_, nextTime(), frames_, offsets_, timeline_);
  ++cycles_;
  const auto ref = driver_.ref();
  Boolean willRead = 0, inPlace = 0;
  driver_->WillDoIOOperation(ref, kDeviceID, clientID_, kAudioServerPlugInIOOperationReadInput,
                             &willRead, &inPlace);
  if (!willRead) {
    std::fill_n(input, std::size_t{frames_} * 2, 0.0f);
    return info_;
  }
  driver_->BeginIOOperation(ref, kDeviceID, clientID_, kAudioServerPlugInIOOperationReadInput,
                            frames_, &info_);
  driver_->DoIOOperation(ref, kDeviceID, kInputStreamID, clientID_,
                         kAudioServerPlugInIOOperationReadInput, frames_, &info_, input, nullptr);
  driver_->EndIOOperation(ref, kDeviceID, clientID_, kAudioServerPlugInIOOperationReadInput,
                          frames_, &info_);
  return info_;
}

void IoCycle::WriteMix(float* mix, UInt32 frames) {
  const auto ref = driver_.ref();
  Boolean willWrite = 0, inPlace = 0;
  driver_->WillDoIOOperation(ref, kDeviceID, clientID_, kAudioServerPlugInIOOperationWriteMix,
                             &willWrite, &inPlace);
  if (!willWrite) return;
  frames = std::min(frames, frames_);
  // info_ is still the one Next made, so the mix goes out with the times of the cycle whose input
  // was read.
  driver_->BeginIOOperation(ref, kDeviceID, clientID_, kAudioServerPlugInIOOperationWriteMix,
                            frames, &info_);
  driver_->DoIOOperation(ref, kDeviceID, kOutputStreamID, clientID_,
                         kAudioServerPlugInIOOperationWriteMix, frames, &info_, mix, nullptr);
  driver_->EndIOOperation(ref, kDeviceID, clientID_, kAudioServerPlugInIOOperationWriteMix, frames,
                          &info_);
}

timespec MonotonicNow() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now;
}

UInt64 MonotonicNanoseconds() {
  const timespec now = MonotonicNow();
  return static_cast<UInt64>(now.tv_sec) * 1000000000ULL + static_cast<UInt64>(now.tv_nsec);
}

timespec MonotonicAfter(timespec from, SInt64 nanoseconds) {
  const SInt64 total = static_cast<SInt64>(from.tv_nsec) + nanoseconds;
  SInt64 seconds = total / 1000000000LL, rest = total % 1000000000LL;
  // Division truncates towards zero, so a negative total leaves a negative rest, which tv_nsec
  // must not hold. From 5 s 200,000,000 ns, going back 300,000,000 ns leaves a rest of
  // -100,000,000, which becomes 4 s 900,000,000 ns.
  if (rest < 0) {
    rest += 1000000000LL;
    --seconds;
  }
  from.tv_sec += static_cast<time_t>(seconds);
  from.tv_nsec = static_cast<long>(rest);
  return from;
}

timespec MonotonicAtHostTime(UInt64 hostTime) {
  const UInt64 hostNow = mach_absolute_time();
  const timespec now = MonotonicNow();
  // Also keeps the unsigned subtraction below from wrapping.
  if (hostTime <= hostNow) return now;
  mach_timebase_info_data_t timebase{};
  mach_timebase_info(&timebase);
  // Floating point keeps the product from overflowing 64 bits. At a timebase of 125/3, 24000 ticks
  // ahead are 1,000,000 ns.
  const long double ahead =
      static_cast<long double>(hostTime - hostNow) * timebase.numer / timebase.denom;
  return MonotonicAfter(now, static_cast<SInt64>(ahead));
}

void SleepUntilHostTime(UInt64 hostTime) {
#if defined(__APPLE__)
  // The system's host clock has its own absolute sleep.
  while (mach_wait_until(hostTime) == KERN_ABORTED) {
  }
#else
  if (hostTime <= mach_absolute_time()) return;
  const timespec target = MonotonicAtHostTime(hostTime);
  // The target is absolute, so a sleep cut short by a signal goes on towards the same instant
  // instead of starting its length over.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &target, nullptr) == EINTR) {
  }
#endif
}

}  // namespace plugin_host
