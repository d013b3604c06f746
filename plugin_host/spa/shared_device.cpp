/*
 * Loads a device once for each pair of bundle and settings and turns graph cycles into device
 * cycles for the nodes that share it. Open finds or makes the shared object through a registry of
 * weak references, so the device closes with its last holder. After StartIO, BeginCycle fills the
 * input buffer and WriteMix may then hand over one mix for that cycle. Start is the common path
 * for a first start and for a new cycle length, and it resets the cycle markers and the pace.
 */
#include "shared_device.h"

#include <mach/mach_time.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <map>
#include <mutex>
#include <utility>

#include "io_engine.h"

namespace plugin_host {
namespace {

// The daemon is the device's one client in its process.
constexpr UInt32 kDaemonClientID = 1;
constexpr UInt32 kChannels = 2;
// The device's ring, in frames (timeline.h).
constexpr UInt32 kRingFrames = 8192;

std::mutex registryMutex;
std::map<std::pair<std::string, std::string>, std::weak_ptr<SharedDevice>> registry;
// The last failure to open each, so that the second node of a pair does not repeat it.
std::map<std::pair<std::string, std::string>, std::string> failures;

}  // namespace

std::shared_ptr<SharedDevice> SharedDevice::Open(const SharedDeviceKey& key, std::string& error,
                                                 bool& reported) {
  // Held through the whole load, so two callers with one key cannot both load the bundle.
  std::lock_guard lock(registryMutex);
  auto& slot = registry[{key.bundle, key.settings}];
  if (auto open = slot.lock()) return open;
  std::string& lastFailure = failures[{key.bundle, key.settings}];
  SessionOptions options;
  options.bundle = key.bundle;
  if (!key.settings.empty()) options.settings = key.settings;
  try {
    std::shared_ptr<SharedDevice> device(new SharedDevice(key, options));
    slot = device;
    lastFailure.clear();
    return device;
  } catch (const std::exception& failure) {
    error = failure.what();
  } catch (...) {
    error = "cannot load " + key.bundle + ": unknown error";
  }
  // The text is compared before it is stored, so a different failure for the same key counts as
  // new. A successful load clears it.
  reported = error == lastFailure;
  lastFailure = error;
  return nullptr;
}

SharedDevice::SharedDevice(const SharedDeviceKey& key, const SessionOptions& options)
    : key_(key),
      session_(options),
      client_(session_.driver(), kDaemonClientID, CFSTR("pipewire")),
      cycle_(session_.driver(), kDaemonClientID) {
  rate_ = session_.driver().NominalRate();
  offsets_ = ReadCycleOffsets(session_.driver());
  // Both buffers have the largest cycle's size from the start, so a new cycle length needs no
  // allocation on the data thread.
  input_.assign(std::size_t{kMaxBufferFrames} * kChannels, 0.0f);
  mix_.assign(input_.size(), 0.0f);
}

// Runs while session_ still holds the driver, since members are destroyed only after this body.
SharedDevice::~SharedDevice() { client_.Remove(); }

std::string SharedDevice::uid() const {
  return driver().GetString(kDeviceID, Address(kAudioDevicePropertyDeviceUID)).value_or("");
}

std::string SharedDevice::name() const {
  return driver().GetString(kDeviceID, Address(kAudioObjectPropertyName)).value_or(uid());
}

OSStatus SharedDevice::StartIO(UInt32 frames) {
  if (ioRunning_) return 0;
  return Start(frames);
}

OSStatus SharedDevice::Start(UInt32 frames) {
  frames = std::clamp<UInt32>(frames, 1, kMaxBufferFrames);
  if (const OSStatus added = client_.Add(); added != 0) return added;
  offsets_ = ReadCycleOffsets(driver());
  if (const OSStatus started = client_.StartIO(); started != 0) return started;
  cycle_.Reset(rate_, frames, offsets_);
  cycle_.UpdateTimeline();
  // Forgetting the last graph cycle makes the next BeginCycle run a device cycle even if the
  // graph's number is the same.
  graphCycle_ = mixedCycle_ = kNoCycle;
  pace_ = 0;
  ioRunning_ = true;
  return 0;
}

void SharedDevice::StopIO() {
  client_.StopIO();
  ioRunning_ = false;
}

bool SharedDevice::BeginCycle(UInt64 graphCycle, UInt32 frames) {
  if (!ioRunning_) return false;
  if (graphCycle == graphCycle_) return true;
  frames = std::clamp<UInt32>(frames, 1, kMaxBufferFrames);
  if (frames != cycle_.frames()) {
    // A new quantum: a fresh run, whose ring starts empty.
    client_.StopIO();
    ioRunning_ = false;
    if (Start(frames) != 0) return false;
  }
  // Set after a possible restart, because Start puts kNoCycle here.
  graphCycle_ = graphCycle;
  cycle_.UpdateTimeline();
  cycle_.Next(input_.data());
  return true;
}

void SharedDevice::CatchUp(UInt32 frames) {
  const DeviceTimeline& timeline = cycle_.timeline();
  if (!ioRunning_ || !timeline.valid() || frames != cycle_.frames()) return;
  const Float64 now = timeline.SampleTimeAt(mach_absolute_time());
  if (now < pace_ + frames) return;
  lateWakeups_.fetch_add(1, std::memory_order_relaxed);
  // Rounds down to a cycle boundary. With 512 frames, a pace of 1024 and now at 2100, woke is
  // 2048, two cycles are counted as skipped and the pace becomes 2048.
  const Float64 woke = std::floor(now / frames) * frames;
  skippedCycles_.fetch_add(static_cast<UInt64>((woke - pace_) / frames), std::memory_order_relaxed);
  pace_ = woke;
}

bool SharedDevice::WriteMix(const float* mix, UInt32 frames) {
  if (!ioRunning_ || cycle_.cycles() == 0) return false;
  if (mixedCycle_ == cycle_.cycles()) {
    droppedMixes_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  mixedCycle_ = cycle_.cycles();
  frames = std::min(frames, cycle_.frames());
  // The driver clears the mix it is given; the graph's buffer stays as the graph made it.
  std::copy_n(mix, std::size_t{frames} * kChannels, mix_.begin());
  cycle_.WriteMix(mix_.data(), frames);
  return true;
}

UInt32 SharedDevice::RoundTripFrames(UInt32 frames) const {
  // The limit keeps the unsigned subtraction from wrapping. 512 frames and an offset of 64 give
  // 8192 - 576 = 7616.
  const UInt32 ahead = std::min(frames + offsets_.outputSafetyOffset, kRingFrames);
  return kRingFrames - ahead;
}

}  // namespace plugin_host
