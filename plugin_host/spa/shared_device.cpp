#include "shared_device.h"

#include <mach/mach_time.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <utility>

#include "io_engine.h"
#include "service_protocol.h"

namespace plugin_host {
namespace {

// The daemon is the device's one client in its process.
constexpr UInt32 kDaemonClientID = 1;
// The device's ring, in frames (timeline.h).
constexpr UInt32 kRingFrames = 8192;

std::mutex registryMutex;
std::map<std::pair<std::string, std::string>, std::weak_ptr<SharedDevice>> registry;
// The last failure to open each, so that the second node of a pair does not repeat it.
std::map<std::pair<std::string, std::string>, std::string> failures;

}  // namespace

std::shared_ptr<SharedDevice> SharedDevice::Open(const SharedDeviceKey& key,
                                                 const DaemonSupport& daemon, std::string& error,
                                                 bool& reported) {
  std::lock_guard lock(registryMutex);
  auto& slot = registry[{key.bundle, key.settings}];
  if (auto open = slot.lock()) return open;
  std::string& lastFailure = failures[{key.bundle, key.settings}];
  SessionOptions options;
  options.bundle = key.bundle;
  if (!key.settings.empty()) options.settings = key.settings;
  options.warn = [log = daemon.log](const std::string& warning) {
    spa_log_warn(log, "zentavo: %s", warning.c_str());
  };
  try {
    std::shared_ptr<SharedDevice> device(new SharedDevice(key, options, daemon));
    device->Serve();
    slot = device;
    lastFailure.clear();
    return device;
  } catch (const std::exception& failure) {
    error = failure.what();
  } catch (...) {
    error = "cannot load " + key.bundle + ": unknown error";
  }
  reported = error == lastFailure;
  lastFailure = error;
  return nullptr;
}

SharedDevice::SharedDevice(const SharedDeviceKey& key, const SessionOptions& options,
                           const DaemonSupport& daemon)
    : key_(key),
      daemon_(daemon),
      session_(std::make_shared<Session>(options)),
      client_(session_->driver(), kDaemonClientID, CFSTR("pipewire")),
      cycle_(session_->driver(), kDaemonClientID) {
  rate_ = session_->driver().NominalRate();
  safetyOffset_ = ReadCycleOffsets(session_->driver()).outputSafetyOffset;
  input_.assign(std::size_t{kMaxBufferFrames} * kChannels, 0.0f);
  mix_.assign(input_.size(), 0.0f);
  requestEvent_ = spa_loop_utils_add_event(daemon_.mainLoop, OnRequest, this);
  if (requestEvent_ == nullptr)
    throw std::runtime_error("cannot make the device's event on the main loop");
  session_->UseEngine(this);
}

SharedDevice::~SharedDevice() {
  {
    std::lock_guard lock(requestMutex_);
    closing_ = true;
  }
  requestDone_.notify_all();
  // Its work thread may wait for a configuration change, which no longer waits for this loop.
  if (serverEvent_ != nullptr) spa_loop_utils_destroy_source(daemon_.mainLoop, serverEvent_);
  server_.reset();
  session_->UseEngine(nullptr);
  spa_loop_utils_destroy_source(daemon_.mainLoop, requestEvent_);
  client_.Remove();
}

void SharedDevice::Serve() {
  const auto folder = ServiceFolder();
  std::string why = "XDG_RUNTIME_DIR is not set in the daemon's environment";
  if (folder) {
    auto server = ServiceServer::Open(session_, *folder, {}, ConnectionLoop::kCallers);
    if (!server) {
      why = server.error();
    } else {
      server_ = std::move(server).value();
      serverEvent_ = spa_loop_utils_add_io(daemon_.mainLoop, server_->eventFd(), SPA_IO_IN, false,
                                           OnServerEvent, this);
      if (serverEvent_ != nullptr) return;
      server_.reset();
      why = "the main loop cannot watch the socket";
    }
  }
  spa_log_warn(daemon_.log,
               "zentavo: the nodes run without control (list, get, set, watch, loopback and "
               "status cannot reach them): %s",
               why.c_str());
}

// Main loop: the socket's connections, served without waiting on any.
void SharedDevice::OnServerEvent(void* data, int, uint32_t) {
  static_cast<SharedDevice*>(data)->server_->Dispatch();
}

std::string SharedDevice::uid() const {
  return driver().GetString(kDeviceID, Address(kAudioDevicePropertyDeviceUID)).value_or("");
}

std::string SharedDevice::name() const {
  return driver().GetString(kDeviceID, Address(kAudioObjectPropertyName)).value_or(uid());
}

int SharedDevice::WatchRate(std::function<void()> changed) {
  rateWatchers_.emplace(nextWatcher_, std::move(changed));
  return nextWatcher_++;
}

void SharedDevice::UnwatchRate(int id) { rateWatchers_.erase(id); }

OSStatus SharedDevice::StartIO(UInt32 frames) {
  ioWanted_ = true;
  if (ioRunning_ || ioHeld_) return 0;
  return Start(frames);
}

OSStatus SharedDevice::Start(UInt32 frames) {
  frames = std::clamp<UInt32>(frames, 1, kMaxBufferFrames);
  if (const OSStatus added = client_.Add(); added != 0) return added;
  const CycleOffsets offsets = ReadCycleOffsets(driver());
  safetyOffset_.store(offsets.outputSafetyOffset, std::memory_order_relaxed);
  if (const OSStatus started = client_.StartIO(); started != 0) return started;
  cycle_.Reset(rate(), frames, offsets);
  cycle_.UpdateTimeline();
  graphCycle_ = mixedCycle_ = kNoCycle;
  pace_ = 0;
  ioRunning_ = true;
  return 0;
}

void SharedDevice::StopIO() {
  ioWanted_ = false;
  Halt();
}

void SharedDevice::Halt() {
  if (!ioRunning_) return;
  client_.StopIO();
  ioRunning_ = false;
}

// IO is held whether it runs or not: a sink that starts meanwhile waits for the release, which
// always comes, and tells the nodes of the new rate.
bool SharedDevice::Suspend() {
  Ask(Request::kHold, 0);
  return true;
}

OSStatus SharedDevice::Resume() {
  Ask(Request::kRelease, driver().NominalRate());
  return 0;
}

IoCounters SharedDevice::Counters() const {
  IoCounters counters;
  counters.cycles = cyclesRun_.load(std::memory_order_relaxed);
  counters.lateWakeups = lateWakeups_.load(std::memory_order_relaxed);
  counters.skippedCycles = skippedCycles_.load(std::memory_order_relaxed);
  counters.latePlayers = latePlayers_.load(std::memory_order_relaxed);
  return counters;
}

void SharedDevice::Ask(Request request, Float64 rate) {
  std::unique_lock lock(requestMutex_);
  if (closing_) return;
  request_ = request;
  requestRate_ = rate;
  spa_loop_utils_signal_event(daemon_.mainLoop, requestEvent_);
  requestDone_.wait(lock, [this] { return request_ == Request::kNone || closing_; });
}

// Main loop: the data thread holds or lets go of the IO (a blocking invoke from the loop that
// invokes on it), and the nodes hear of a new rate before the host's thread goes on.
void SharedDevice::OnRequest(void* data, uint64_t) {
  auto& device = *static_cast<SharedDevice*>(data);
  Request request;
  Float64 rate;
  {
    std::lock_guard lock(device.requestMutex_);
    request = device.request_;
    rate = device.requestRate_;
  }
  if (request == Request::kHold) {
    spa_loop_invoke(device.daemon_.dataLoop, DoHold, 0, nullptr, 0, true, &device);
  } else if (request == Request::kRelease) {
    const Float64 before = device.rate();
    spa_loop_invoke(device.daemon_.dataLoop, DoRelease, 0, &rate, sizeof rate, true, &device);
    if (rate != before) {
      for (const auto& [id, changed] : device.rateWatchers_) changed();
    }
  }
  {
    std::lock_guard lock(device.requestMutex_);
    device.request_ = Request::kNone;
  }
  device.requestDone_.notify_all();
}

int SharedDevice::DoHold(spa_loop*, bool, uint32_t, const void*, size_t, void* data) {
  auto& device = *static_cast<SharedDevice*>(data);
  device.ioHeld_ = true;
  device.Halt();
  return 0;
}

// The device re-read: its rate, and IO started again at the cycle length it had (a sink's next
// cycle of another length restarts it).
int SharedDevice::DoRelease(spa_loop*, bool, uint32_t, const void* rate, size_t, void* data) {
  auto& device = *static_cast<SharedDevice*>(data);
  device.ioHeld_ = false;
  device.rate_.store(*static_cast<const Float64*>(rate), std::memory_order_relaxed);
  if (device.ioWanted_) device.Start(std::max<UInt32>(device.cycle_.frames(), 1));
  return 0;
}

bool SharedDevice::BeginCycle(UInt64 graphCycle, UInt32 frames) {
  // IO that could not start again is tried again in each cycle.
  if (!ioRunning_ && (!ioWanted_ || ioHeld_ || Start(frames) != 0)) return false;
  if (graphCycle == graphCycle_) return true;
  frames = std::clamp<UInt32>(frames, 1, kMaxBufferFrames);
  if (frames != cycle_.frames()) {
    // A new quantum: a fresh run, whose ring starts empty.
    Halt();
    if (Start(frames) != 0) return false;
  }
  graphCycle_ = graphCycle;
  cycle_.UpdateTimeline();
  cycle_.Next(input_.data());
  cyclesRun_.fetch_add(1, std::memory_order_relaxed);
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

// A second mix in one cycle is dropped, and sound soon after cycles without is a player that
// came back late: both count as a late player.
bool SharedDevice::WriteMix(const float* left, const float* right, UInt32 frames) {
  if (!ioRunning_ || cycle_.cycles() == 0) return false;
  const UInt64 cycle = cycle_.cycles();
  if (mixedCycle_ == cycle) {
    latePlayers_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  if (mixedCycle_ != kNoCycle && cycle - mixedCycle_ > 1 &&
      (cycle - mixedCycle_) * cycle_.frames() < kPlayerGapFrames)
    latePlayers_.fetch_add(1, std::memory_order_relaxed);
  mixedCycle_ = cycle;
  frames = std::min(frames, cycle_.frames());
  // Interleaved for the driver, which clears the mix it is given; the graph's buffers stay as the
  // graph made them.
  for (UInt32 frame = 0; frame < frames; ++frame) {
    mix_[std::size_t{frame} * kChannels] = left[frame];
    mix_[std::size_t{frame} * kChannels + 1] = right[frame];
  }
  cycle_.WriteMix(mix_.data(), frames);
  return true;
}

UInt32 SharedDevice::RoundTripFrames(UInt32 frames) const {
  const UInt32 ahead =
      std::min(frames + safetyOffset_.load(std::memory_order_relaxed), kRingFrames);
  return kRingFrames - ahead;
}

}  // namespace plugin_host
