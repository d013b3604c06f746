#include "io_engine.h"

#include <mach/mach_time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#if ZENTAVO_VIRTUAL_HOST_CLOCK
#include <testing/host_clock.h>
#endif

namespace plugin_host {

CycleOffsets ReadCycleOffsets(const Driver& driver) {
  CycleOffsets offsets;
  offsets.inputSafetyOffset =
      driver
          .GetValue<UInt32>(
              kDeviceID, Address(kAudioDevicePropertySafetyOffset, kAudioObjectPropertyScopeInput))
          .value_or(0);
  offsets.outputSafetyOffset =
      driver
          .GetValue<UInt32>(
              kDeviceID, Address(kAudioDevicePropertySafetyOffset, kAudioObjectPropertyScopeOutput))
          .value_or(0);
  return offsets;
}
namespace {

constexpr UInt32 kHostClientID = 1;

#if ZENTAVO_VIRTUAL_HOST_CLOCK
void HoldHostClockAt(UInt64 ticks) { HostClockSet(ticks); }
void ReleaseHostClock() {
  if (HostClockIsManual()) HostClockUseReal();
}
#else
// Start refuses an offline run here, so these are never reached.
void HoldHostClockAt(UInt64) {}
void ReleaseHostClock() {}
#endif

void SleepUntilHostTime(UInt64 wake) {
#if defined(__APPLE__)
  // The system's host clock has its own absolute sleep.
  while (mach_wait_until(wake) == KERN_ABORTED) {
  }
#else
  const UInt64 now = mach_absolute_time();
  if (wake <= now) return;
  mach_timebase_info_data_t timebase{};
  mach_timebase_info(&timebase);
  const long double nanoseconds =
      static_cast<long double>(wake - now) * timebase.numer / timebase.denom;
  timespec target{};
  clock_gettime(CLOCK_MONOTONIC, &target);
  const auto total = static_cast<long long>(target.tv_nsec) + static_cast<long long>(nanoseconds);
  target.tv_sec += static_cast<time_t>(total / 1000000000LL);
  target.tv_nsec = static_cast<long>(total % 1000000000LL);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &target, nullptr) == EINTR) {
  }
#endif
}

}  // namespace

IoEngine::IoEngine(const Driver& driver, IoClient& client) : driver_(driver), client_(client) {
  clientInfo_.mClientID = kHostClientID;
  clientInfo_.mProcessID = ::getpid();
  clientInfo_.mIsNativeEndian = 1;
  clientInfo_.mBundleID = CFSTR("plugin-host");
}

IoEngine::~IoEngine() { Stop(); }

OSStatus IoEngine::Start(const IoSettings& settings) {
  std::lock_guard lock(lifecycle_);
  if (clientAdded_) return kAudioHardwareIllegalOperationError;
  if (settings.offline && !kVirtualHostClock) return kAudioHardwareUnsupportedOperationError;
  settings_ = settings;
  settings_.bufferFrames = std::clamp(settings.bufferFrames, kMinBufferFrames, kMaxBufferFrames);
  {
    std::lock_guard statsLock(statsMutex_);
    stats_ = IoStats{};
  }
  cycles_ = 0;
  missedCycles_ = 0;
  for (auto& bin : lateness_) bin = 0;
  done_ = false;
  const OSStatus added = driver_->AddDeviceClient(driver_.ref(), kDeviceID, &clientInfo_);
  if (added != 0) return added;
  clientAdded_ = true;
  const OSStatus started = StartRunLocked();
  if (started != 0) {
    driver_->RemoveDeviceClient(driver_.ref(), kDeviceID, &clientInfo_);
    clientAdded_ = false;
  }
  return started;
}

void IoEngine::Stop() {
  std::lock_guard lock(lifecycle_);
  StopRunLocked();
  if (clientAdded_) {
    driver_->RemoveDeviceClient(driver_.ref(), kDeviceID, &clientInfo_);
    clientAdded_ = false;
  }
  if (settings_.offline) ReleaseHostClock();
}

bool IoEngine::Suspend() {
  std::lock_guard lock(lifecycle_);
  if (!ioStarted_) return false;
  StopRunLocked();
  return true;
}

OSStatus IoEngine::Resume() {
  std::lock_guard lock(lifecycle_);
  if (!clientAdded_ || ioStarted_) return kAudioHardwareIllegalOperationError;
  const OSStatus status = StartRunLocked();
  if (status == 0) {
    std::lock_guard statsLock(statsMutex_);
    ++stats_.restarts;
  }
  return status;
}

bool IoEngine::running() const {
  std::lock_guard lock(lifecycle_);
  return ioStarted_;
}

OSStatus IoEngine::StartRunLocked() {
  // Re-read the device: its rate, safety offsets and latencies may have changed.
  const Float64 rate = driver_.NominalRate();
  const CycleOffsets offsets = ReadCycleOffsets(driver_);
  {
    std::lock_guard statsLock(statsMutex_);
    stats_.sampleRate = rate;
    stats_.offsets = offsets;
    offsets_ = offsets;
    stats_.inputLatency = driver_
                              .GetValue<UInt32>(kDeviceID, Address(kAudioDevicePropertyLatency,
                                                                   kAudioObjectPropertyScopeInput))
                              .value_or(0);
    stats_.outputLatency =
        driver_
            .GetValue<UInt32>(kDeviceID,
                              Address(kAudioDevicePropertyLatency, kAudioObjectPropertyScopeOutput))
            .value_or(0);
  }
  timeline_ = DeviceTimeline(rate > 0 ? HostTicksPerSecond() / rate : 0.0);
  input_.assign(std::size_t{settings_.bufferFrames} * 2, 0.0f);
  mix_.assign(std::size_t{settings_.bufferFrames} * 2, 0.0f);
  if (settings_.offline) {
    // The virtual clock stands still from here; StartIO anchors the device clock to it.
    lastClockSet_ = mach_absolute_time();
    HoldHostClockAt(lastClockSet_);
  }
  const OSStatus status = driver_->StartIO(driver_.ref(), kDeviceID, kHostClientID);
  if (status != 0) return status;
  ioStarted_ = true;
  stopRequested_ = false;
  thread_ = std::thread([this] { Run(); });
  return 0;
}

void IoEngine::StopRunLocked() {
  if (!ioStarted_) return;
  stopRequested_ = true;
  if (thread_.joinable()) thread_.join();
  driver_->StopIO(driver_.ref(), kDeviceID, kHostClientID);
  ioStarted_ = false;
}

void IoEngine::Run() {
  const auto began = std::chrono::steady_clock::now();
  for (UInt64 localCycle = 0; !stopRequested_.load(std::memory_order_relaxed); ++localCycle) {
    if (!RunCycle(localCycle)) break;
  }
  std::lock_guard statsLock(statsMutex_);
  stats_.busy += std::chrono::steady_clock::now() - began;
}

// One IO cycle; false once the run has done all its cycles.
bool IoEngine::RunCycle(UInt64 localCycle) {
  const UInt32 frames = settings_.bufferFrames;
  const Float64 cycleTime = static_cast<Float64>(localCycle) * frames;

  if (timeline_.valid()) {
    const UInt64 wake = timeline_.HostTimeAt(cycleTime);
    if (settings_.offline) {
      lastClockSet_ = std::max(lastClockSet_, wake);
      HoldHostClockAt(lastClockSet_);
    } else {
      SleepUntilHostTime(wake);
      const UInt64 woke = mach_absolute_time(), next = timeline_.HostTimeAt(cycleTime + frames);
      if (woke > next) missedCycles_.fetch_add(1, std::memory_order_relaxed);
      if (next > wake) {
        const UInt64 late = woke > wake ? woke - wake : 0;
        const auto bin =
            std::min<UInt64>(late * kLatenessBinsPerBuffer / (next - wake), kLatenessBins - 1);
        lateness_[bin].fetch_add(1, std::memory_order_relaxed);
      }
    }
  }
  Float64 zeroSample = 0;
  UInt64 zeroHost = 0, seed = 0;
  if (driver_->GetZeroTimeStamp(driver_.ref(), kDeviceID, kHostClientID, &zeroSample, &zeroHost,
                                &seed) == 0) {
    timeline_.Update(zeroSample, zeroHost, seed);
  }

  const AudioServerPlugInIOCycleInfo info =
      MakeCycleInfo(localCycle, cycleTime, frames, offsets_, timeline_);
  const auto ref = driver_.ref();
  Boolean willRead = 0, willWrite = 0, inPlace = 0;
  driver_->WillDoIOOperation(ref, kDeviceID, kHostClientID, kAudioServerPlugInIOOperationReadInput,
                             &willRead, &inPlace);
  driver_->WillDoIOOperation(ref, kDeviceID, kHostClientID, kAudioServerPlugInIOOperationWriteMix,
                             &willWrite, &inPlace);
  auto perform = [&](UInt32 operation, AudioObjectID stream, float* buffer) {
    driver_->BeginIOOperation(ref, kDeviceID, kHostClientID, operation, frames, &info);
    driver_->DoIOOperation(ref, kDeviceID, stream, kHostClientID, operation, frames, &info, buffer,
                           nullptr);
    driver_->EndIOOperation(ref, kDeviceID, kHostClientID, operation, frames, &info);
  };
  if (willRead) {
    perform(kAudioServerPlugInIOOperationReadInput, kInputStreamID, input_.data());
  } else {
    std::fill(input_.begin(), input_.end(), 0.0f);
  }
  client_.Record(input_.data(), frames);
  client_.Play(mix_.data(), frames);
  if (willWrite) perform(kAudioServerPlugInIOOperationWriteMix, kOutputStreamID, mix_.data());

  const UInt64 cycles = cycles_.fetch_add(1, std::memory_order_relaxed) + 1;
  const bool finished = settings_.maxCycles != 0 && cycles >= settings_.maxCycles;
  if (finished) done_ = true;
  return !finished;
}

namespace {
// The IO thread does not signal (it takes no lock); waiters look at its counters now and then.
template <typename Ready>
bool PollUntil(Ready ready, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}
}  // namespace

bool IoEngine::WaitUntilDone(std::chrono::milliseconds deadline) const {
  return PollUntil([this] { return done_.load(); }, deadline);
}

bool IoEngine::WaitForCycles(UInt64 cycles, std::chrono::milliseconds deadline) const {
  return PollUntil([&] { return cycles_.load() >= cycles; }, deadline);
}

IoStats IoEngine::stats() const {
  std::lock_guard lock(statsMutex_);
  IoStats stats = stats_;
  stats.cycles = cycles_.load();
  stats.missedCycles = missedCycles_.load();
  for (std::size_t i = 0; i < kLatenessBins; ++i) stats.lateness[i] = lateness_[i].load();
  return stats;
}

}  // namespace plugin_host
