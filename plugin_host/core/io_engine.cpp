/*
 * Runs the device's IO on a thread of its own, paced by the device's time line or, offline, by
 * moving a virtual clock forward. Start registers the client and begins a run; Suspend ends the
 * run but keeps the client registered, so that Resume can begin another. Each cycle waits for its
 * time, refreshes the time line, reads input, hands it to the client, and writes the mix the
 * client fills. The lifecycle lock serialises starting and stopping, while the IO thread counts in
 * atomics and takes the stats lock only when its run ends.
 */
#include "io_engine.h"

#include <mach/mach_time.h>

#include <algorithm>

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

}  // namespace

IoEngine::IoEngine(const Driver& driver, IoClient& client)
    : driver_(driver),
      client_(client),
      deviceClient_(driver, kHostClientID, CFSTR("plugin-host")),
      cycle_(driver, kHostClientID) {}

IoEngine::~IoEngine() { Stop(); }

OSStatus IoEngine::Start(const IoSettings& settings) {
  std::lock_guard lock(lifecycle_);
  if (deviceClient_.added()) return kAudioHardwareIllegalOperationError;
  if (settings.offline && !kVirtualHostClock) return kAudioHardwareUnsupportedOperationError;
  settings_ = settings;
  settings_.bufferFrames = std::clamp(settings.bufferFrames, kMinBufferFrames, kMaxBufferFrames);
  {
    std::lock_guard statsLock(statsMutex_);
    stats_ = IoStats{};
  }
  // Cleared here and not in StartRunLocked, so the counts, and the maxCycles limit with them,
  // carry on over a Suspend and Resume.
  cycles_ = 0;
  missedCycles_ = 0;
  for (auto& bin : lateness_) bin = 0;
  const OSStatus added = deviceClient_.Add();
  if (added != 0) return added;
  const OSStatus started = StartRunLocked();
  if (started != 0) deviceClient_.Remove();
  return started;
}

void IoEngine::Stop() {
  std::lock_guard lock(lifecycle_);
  StopRunLocked();
  deviceClient_.Remove();
  // Only after the IO thread is joined, since its cycles set the held clock.
  if (settings_.offline) ReleaseHostClock();
}

bool IoEngine::Suspend() {
  std::lock_guard lock(lifecycle_);
  if (!deviceClient_.ioStarted()) return false;
  StopRunLocked();
  return true;
}

OSStatus IoEngine::Resume() {
  std::lock_guard lock(lifecycle_);
  if (!deviceClient_.added() || deviceClient_.ioStarted())
    return kAudioHardwareIllegalOperationError;
  const OSStatus status = StartRunLocked();
  if (status == 0) {
    std::lock_guard statsLock(statsMutex_);
    ++stats_.restarts;
  }
  return status;
}

bool IoEngine::running() const {
  std::lock_guard lock(lifecycle_);
  // Stays true after the thread has finished its maxCycles, because IO is stopped only by Suspend
  // or Stop.
  return deviceClient_.ioStarted();
}

OSStatus IoEngine::StartRunLocked() {
  // Re-read the device: its rate, safety offsets and latencies may have changed.
  const Float64 rate = driver_.NominalRate();
  const CycleOffsets offsets = ReadCycleOffsets(driver_);
  {
    std::lock_guard statsLock(statsMutex_);
    stats_.sampleRate = rate;
    stats_.offsets = offsets;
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
  cycle_.Reset(rate, settings_.bufferFrames, offsets);
  // Sized before the thread starts, so that no cycle has to allocate.
  input_.assign(std::size_t{settings_.bufferFrames} * 2, 0.0f);
  mix_.assign(std::size_t{settings_.bufferFrames} * 2, 0.0f);
  if (settings_.offline) {
    // The virtual clock stands still from here; StartIO anchors the device clock to it.
    lastClockSet_ = mach_absolute_time();
    HoldHostClockAt(lastClockSet_);
  }
  const OSStatus status = deviceClient_.StartIO();
  if (status != 0) return status;
  // The previous run's stop left this set; it must be cleared before the thread starts, or the new
  // run would end without a cycle.
  stopRequested_ = false;
  thread_ = std::thread([this] { Run(); });
  return 0;
}

void IoEngine::StopRunLocked() {
  if (!deviceClient_.ioStarted()) return;
  stopRequested_ = true;
  // Joined before StopIO, so no cycle calls the driver once IO is stopped. A thread that ended by
  // itself at maxCycles still needs this join.
  if (thread_.joinable()) thread_.join();
  deviceClient_.StopIO();
}

void IoEngine::Run() {
  const auto began = std::chrono::steady_clock::now();
  while (!stopRequested_.load(std::memory_order_relaxed)) {
    if (!RunCycle()) break;
  }
  std::lock_guard statsLock(statsMutex_);
  // Added once, at the end of the run, and counts the real-time sleeps between cycles too.
  stats_.busy += std::chrono::steady_clock::now() - began;
}

// One IO cycle; false once the run has done all its cycles.
bool IoEngine::RunCycle() {
  const UInt32 frames = settings_.bufferFrames;
  const DeviceTimeline& timeline = cycle_.timeline();
  // Without a valid time line there is no wake time to compute, so the cycle runs at once and
  // UpdateTimeline below supplies the time stamp.
  if (timeline.valid()) {
    const Float64 cycleTime = cycle_.nextTime();
    const UInt64 wake = timeline.HostTimeAt(cycleTime);
    if (settings_.offline) {
      // The virtual clock never steps back, even when a refreshed time line puts this cycle
      // earlier than the last setting.
      lastClockSet_ = std::max(lastClockSet_, wake);
      HoldHostClockAt(lastClockSet_);
    } else {
      SleepUntilHostTime(wake);
      const UInt64 woke = mach_absolute_time(), next = timeline.HostTimeAt(cycleTime + frames);
      if (woke > next) missedCycles_.fetch_add(1, std::memory_order_relaxed);
      // Guards the division below against zero and the unsigned difference against wrapping. With
      // a 10 ms buffer, waking 3 ms late gives 3 * 20 / 10, bin 6; 25 ms late gives 50, held to
      // the last bin, 40.
      if (next > wake) {
        const UInt64 late = woke > wake ? woke - wake : 0;
        const auto bin =
            std::min<UInt64>(late * kLatenessBinsPerBuffer / (next - wake), kLatenessBins - 1);
        lateness_[bin].fetch_add(1, std::memory_order_relaxed);
      }
    }
  }
  cycle_.UpdateTimeline();
  cycle_.Next(input_.data());
  client_.Record(input_.data(), frames);
  client_.Play(mix_.data(), frames);
  cycle_.WriteMix(mix_.data(), frames);

  // Counted after the mix is written, so WaitForCycles sees finished cycles only. With maxCycles
  // 3, the third cycle makes this 3 and ends the run.
  const UInt64 cycles = cycles_.fetch_add(1, std::memory_order_relaxed) + 1;
  return settings_.maxCycles == 0 || cycles < settings_.maxCycles;
}

namespace {
// The IO thread does not signal (it takes no lock); waiters look at its counters now and then.
template <typename Ready>
bool PollUntil(Ready ready, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  // Checked before the deadline, so a condition already met succeeds even with a deadline of zero.
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}
}  // namespace

bool IoEngine::WaitForCycles(UInt64 cycles, std::chrono::milliseconds deadline) const {
  return PollUntil([&] { return cycles_.load() >= cycles; }, deadline);
}

IoStats IoEngine::stats() const {
  std::lock_guard lock(statsMutex_);
  IoStats stats = stats_;
  // The IO thread may count between these loads, so the figures can be a cycle apart.
  stats.cycles = cycles_.load();
  stats.missedCycles = missedCycles_.load();
  for (std::size_t i = 0; i < kLatenessBins; ++i) stats.lateness[i] = lateness_[i].load();
  return stats;
}

}  // namespace plugin_host
