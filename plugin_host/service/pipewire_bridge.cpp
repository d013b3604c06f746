#include "pipewire_bridge.h"

#include <mach/mach_time.h>
#include <pipewire/pipewire.h>
#include <pthread.h>
#include <sched.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/props.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "command_common.h"
#include "io_cycle.h"
#include "io_engine.h"
#include "property_catalog.h"
#include "signal_analysis.h"
#include "text.h"
#include "timeline.h"

namespace plugin_host {
namespace {

constexpr UInt32 kBridgeChannels = 2;
constexpr UInt32 kBridgeBytesPerFrame = kBridgeChannels * sizeof(float);
// The IO engine of a command is client 1; the bridge is its own client of the device.
constexpr UInt32 kBridgeClientID = 2;
// Below the sound cards' usual priorities: a card linked into the same graph drives it.
constexpr const char* kDriverPriority = "900";

// How long a cycle waits for a late player before it starts without it: the device has no
// hardware deadline, and its ring holds far more than this.
constexpr double kMaxWaitSeconds = 0.025;
// PipeWire's own default for its data threads.
constexpr int kDataThreadPriority = 88;
}  // namespace

DeviceNames ReadDeviceNames(const Driver& driver) {
  DeviceNames names;
  names.uid = driver.GetString(kDeviceID, Address(kAudioDevicePropertyDeviceUID)).value_or("");
  if (names.uid.empty()) throw BridgeError("the device has no UID to name its nodes by");
  names.name = driver.GetString(kDeviceID, Address(kAudioObjectPropertyName)).value_or(names.uid);
  return names;
}

struct PipeWireBridge::Impl {
  static constexpr UInt64 kNoCycle = ~0ULL;

  // One published node: the sink (the device's output) or the source (its input).
  struct Node {
    Impl* bridge = nullptr;
    bool sink = false;
    pw_stream* stream = nullptr;
    spa_hook listener{};
    std::atomic<spa_io_position*> position{nullptr};
    std::atomic<spa_io_clock*> clock{nullptr};
    std::atomic<bool> streaming{false};
    std::optional<AudioObjectID> volume, mute;
  };

  Impl(Session& session, const BridgeOptions& options);
  ~Impl();

  // The constructor's steps, in order; Teardown undoes whichever of them were taken.
  void ReadDevice();
  void StartLoop();
  void Publish();
  void RaiseDataThreadPriority();
  void FollowControls();
  void StartReconnector();
  void Teardown();

  // With the lifecycle lock held. Unpublish stops IO and undoes the connection, on the way down
  // and when the daemon goes; Republish connects and publishes again, and starts IO unless a
  // configuration change holds it, answering whether the daemon answered.
  void Unpublish();
  bool Republish();
  bool Suspend();
  OSStatus Resume();

  // The reconnector's steps.
  void Lost(const std::string& why);
  bool Retry();
  void Note(const std::string& what) const {
    if (options.note) options.note(what);
  }

  // Main-loop side (the PipeWire thread loop's lock held).
  void Connect();
  // Both nodes, at the device's rate now.
  void PublishNodes();
  void ConnectNode(Node& node);
  // The two nodes' streams, gone; the core stays connected.
  void DestroyNodes();
  void Disconnect();
  void PublishControls(Node& node);
  void TakeProps(Node& node, const spa_pod* param);
  void Fail(const std::string& why);

  // Data-thread side.
  void OnTimer();
  void RunCycle();
  UInt64 CycleOf(const Node& node);
  void ProcessSink();
  void ProcessSource();
  void ArmTimer();
  // A fraction of a quantum at the nodes' rate.
  SInt64 QuantumNanoseconds(double fraction) const {
    return static_cast<SInt64>(1e9 * options.quantum * fraction / std::max(rate, 1.0));
  }

  // With the lifecycle lock held.
  OSStatus StartDeviceIO();
  // Answers whether IO was running.
  bool StopDeviceIO();

  Session& session;
  const Driver& driver;
  BridgeOptions options;
  std::string uid, name;
  Float64 rate = 0;
  std::atomic<Float64> shownRate{0};  // rate, for other threads' stats
  Float32 minDecibels = -96.0f;

  ThreadLoop thread;
  pw_core* core = nullptr;
  spa_hook coreListener{};
  pw_loop* dataLoop = nullptr;
  spa_source* timer = nullptr;
  Node sinkNode, sourceNode;
  bool dataThreadReached = false;  // the data loop has run a call: it runs
  int hostListener = 0;            // 0: none

  // Starting and stopping IO, publishing and unpublishing: the host's configuration changes and
  // the reconnector take turns.
  std::mutex lifecycle;
  DeviceClient client;
  std::atomic<bool> ioRunning{false};
  bool published = false;              // lifecycle: a core connected, the nodes made on it
  bool ioHeld = false;                 // lifecycle: a configuration change holds IO back
  std::atomic<bool> connected{false};  // published, for other threads' stats

  Reconnector reconnector{
      {[this](const std::string& why) { Lost(why); }, [this] { return Retry(); }}};

  mutable std::mutex failureMutex;
  std::string failureText;
  std::atomic<bool> realTime{false};

  // Data thread only, set up before IO starts.
  IoCycle ioCycle;       // its cycles() run; the current one is cycles() - 1
  Float64 paceTime = 0;  // the device sample time of the next wake-up
  UInt64 triggeredCycle = kNoCycle, sinkRanCycle = kNoCycle;  // last started, last completed
  UInt64 mixedCycle = kNoCycle;  // the cycle whose place the sink last wrote
  std::vector<float> held;       // a late player's buffer, for the next cycle
  UInt32 heldFrames = 0;
  UInt64 heldCycle = kNoCycle;     // the cycle whose place a held buffer took
  UInt64 sourcedCycle = kNoCycle;  // the cycle whose input the source last gave
  bool following = false;          // another node drives the graph: its cycles run the device's
  UInt64 graphKey = ~0ULL;         // following: the graph cycle last run
  bool sinkFed = false;            // a player fed the sink in the last cycle
  UInt32 waits = 0;
  std::vector<float> inputs;  // the last two cycles' ReadInput, for the source
  bool sourceBehind = false;  // the source gives the cycle before the current one
  std::atomic<UInt64> cycles{0}, lateWakeups{0}, skippedCycles{0}, latePlayers{0}, lateRecorders{0};

  float* InputOf(UInt64 cycle) { return inputs.data() + (cycle % 2) * (inputs.size() / 2); }
};

namespace {

PipeWireBridge::Impl::Node& NodeOf(void* data) {
  return *static_cast<PipeWireBridge::Impl::Node*>(data);
}

void OnStateChanged(void* data, pw_stream_state, pw_stream_state state, const char* error) {
  auto& node = NodeOf(data);
  node.streaming.store(state == PW_STREAM_STATE_STREAMING, std::memory_order_release);
  if (state == PW_STREAM_STATE_ERROR) {
    node.bridge->Fail(std::string(node.sink ? "the sink" : "the source") +
                      " node failed: " + (error != nullptr ? error : "unknown error"));
  }
}

void OnIoChanged(void* data, uint32_t id, void* area, uint32_t size) {
  auto& node = NodeOf(data);
  if (id == SPA_IO_Position) {
    node.position.store(area != nullptr && size >= sizeof(spa_io_position)
                            ? static_cast<spa_io_position*>(area)
                            : nullptr,
                        std::memory_order_release);
  } else if (id == SPA_IO_Clock) {
    node.clock.store(area != nullptr && size >= sizeof(spa_io_clock)
                         ? static_cast<spa_io_clock*>(area)
                         : nullptr,
                     std::memory_order_release);
  }
}

void OnParamChanged(void* data, uint32_t id, const spa_pod* param) {
  auto& node = NodeOf(data);
  if (id == SPA_PARAM_Props && param != nullptr) node.bridge->TakeProps(node, param);
}

void OnSinkProcess(void* data) { NodeOf(data).bridge->ProcessSink(); }
void OnSourceProcess(void* data) { NodeOf(data).bridge->ProcessSource(); }

const pw_stream_events kSinkEvents = [] {
  pw_stream_events events{};
  events.version = PW_VERSION_STREAM_EVENTS;
  events.state_changed = OnStateChanged;
  events.io_changed = OnIoChanged;
  events.param_changed = OnParamChanged;
  events.process = OnSinkProcess;
  return events;
}();

const pw_stream_events kSourceEvents = [] {
  pw_stream_events events = kSinkEvents;
  events.process = OnSourceProcess;
  return events;
}();

// A broken connection (the daemon gone) is waited out; another error of the core ends the bridge.
void OnCoreError(void* data, uint32_t id, int, int res, const char* message) {
  if (id != PW_ID_CORE) return;
  auto& bridge = *static_cast<PipeWireBridge::Impl*>(data);
  const std::string why = message != nullptr ? message : spa_strerror(res);
  if (res == -EPIPE) {
    bridge.reconnector.Lost(why);
  } else {
    bridge.Fail("PipeWire: " + why);
  }
}

const pw_core_events kCoreEvents = [] {
  pw_core_events events{};
  events.version = PW_VERSION_CORE_EVENTS;
  events.error = OnCoreError;
  return events;
}();

void OnTimerFired(void* data, uint64_t) { static_cast<PipeWireBridge::Impl*>(data)->OnTimer(); }

// Runs a function on the data thread and waits for it. The wait is our own: a blocking
// pw_loop_invoke shares one acknowledgement with every other thread that blocks on the loop
// (PipeWire's own among them), so under load it can return before the function has run, which
// then runs on a stack frame that is gone. The call reaches the data thread through PipeWire's
// queue, whose atomics the thread checker does not see when the data thread runs the queue from
// inside a call of its own (rather than on the loop's wake-up): the flag makes the hand-over
// visible to it.
template <typename Function>
void OnDataThread(pw_loop* loop, Function function) {
  struct Call {
    Function* function = nullptr;
    std::atomic<bool> queued{false};
    std::mutex mutex;
    std::condition_variable ran;
    bool done = false;
  } call;
  call.function = &function;
  call.queued.store(true, std::memory_order_release);
  const int result = pw_loop_invoke(
      loop,
      [](spa_loop*, bool, uint32_t, const void*, size_t, void* user) -> int {
        auto& call = *static_cast<Call*>(user);
        [[maybe_unused]] const bool queued = call.queued.load(std::memory_order_acquire);
        (*call.function)();
        std::lock_guard lock(call.mutex);
        call.done = true;
        call.ran.notify_all();
        return 0;
      },
      0, nullptr, 0, false, &call);
  if (result < 0) return;  // not queued: it will not run
  std::unique_lock lock(call.mutex);
  call.ran.wait(lock, [&] { return call.done; });
}

}  // namespace

PipeWireBridge::Impl::Impl(Session& s, const BridgeOptions& o)
    : session(s),
      driver(s.driver()),
      options(o),
      client(driver, kBridgeClientID, CFSTR("plugin-host serve")),
      ioCycle(driver, kBridgeClientID) {
  sinkNode.bridge = sourceNode.bridge = this;
  sinkNode.sink = true;
  ReadDevice();
  held.assign(std::size_t{kMaxBufferFrames} * kBridgeChannels, 0.0f);
  inputs.assign(held.size() * 2, 0.0f);
  try {
    StartLoop();
    Publish();
    RaiseDataThreadPriority();
    FollowControls();
    {
      std::lock_guard lock(lifecycle);
      const OSStatus started = StartDeviceIO();
      if (started != 0) throw BridgeError("the device did not start IO: " + StatusWords(started));
    }
    StartReconnector();
  } catch (...) {
    Teardown();
    throw;
  }
}

PipeWireBridge::Impl::~Impl() { Teardown(); }

// The device's names and controls, which the nodes are named by and show.
void PipeWireBridge::Impl::ReadDevice() {
  DeviceNames names = ReadDeviceNames(driver);
  uid = std::move(names.uid);
  name = std::move(names.name);
  sinkNode.volume = DeviceControl(driver, ObjectKind::kVolume, false);
  sinkNode.mute = DeviceControl(driver, ObjectKind::kMute, false);
  sourceNode.volume = DeviceControl(driver, ObjectKind::kVolume, true);
  sourceNode.mute = DeviceControl(driver, ObjectKind::kMute, true);
  if (sinkNode.volume) {
    if (auto range = driver.DecibelRange(*sinkNode.volume))
      minDecibels = static_cast<Float32>(range->mMinimum);
  }
}

// PipeWire's thread loop and its context, running.
void PipeWireBridge::Impl::StartLoop() {
  // client-rt.conf gives the data thread a real-time priority where the system allows one.
  thread.Start("plugin-host-pw", pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr));
  dataLoop = pw_data_loop_get_loop(pw_context_get_data_loop(thread.context));
}

void PipeWireBridge::Impl::Publish() {
  LoopLock lock(thread.loop);
  Connect();
  published = true;
  connected = true;
}

// PipeWire's RT module asks RTKit; where that gave nothing, SCHED_FIFO directly, where the
// system allows it.
void PipeWireBridge::Impl::RaiseDataThreadPriority() {
  OnDataThread(dataLoop, [this] {
    int policy = 0;
    sched_param param{};
    pthread_getschedparam(pthread_self(), &policy, &param);
    if (policy != SCHED_FIFO && policy != SCHED_RR) {
      param.sched_priority = kDataThreadPriority;
      if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0) policy = SCHED_FIFO;
    }
    realTime = policy == SCHED_FIFO || policy == SCHED_RR;
  });
  dataThreadReached = true;
  if (!realTime && options.warn) {
    options.warn(
        "PipeWire's data thread has no real-time priority here (no RTKit, and SCHED_FIFO is not "
        "allowed); the device's IO runs at normal priority and may miss cycles under load");
  }
}

// The nodes follow what the device's controls hold, and what they will hold later.
void PipeWireBridge::Impl::FollowControls() {
  hostListener = session.host().AddListener([this](const HostEvent& event) {
    const auto* changed = std::get_if<PropertiesChangedEvent>(&event);
    if (changed == nullptr) return;
    for (Node* node : {&sinkNode, &sourceNode}) {
      if (changed->object == node->volume || changed->object == node->mute) {
        LoopLock lock(thread.loop);
        PublishControls(*node);
      }
    }
  });
}

void PipeWireBridge::Impl::StartReconnector() { reconnector.Start(); }

// The one way down, from a bridge that runs or from a constructor that failed part way: what was
// made is undone, in the reverse order.
void PipeWireBridge::Impl::Teardown() {
  reconnector.Stop();
  if (hostListener != 0) {
    session.host().RemoveListener(hostListener);
    hostListener = 0;
  }
  {
    std::lock_guard lock(lifecycle);
    Unpublish();
  }
  thread.End();
}

void PipeWireBridge::Impl::Unpublish() {
  if (dataThreadReached) StopDeviceIO();
  if (thread.running) {
    LoopLock lock(thread.loop);
    Disconnect();
  }
  published = false;
  connected = false;
}

bool PipeWireBridge::Impl::Republish() {
  {
    LoopLock lock(thread.loop);
    try {
      Connect();
    } catch (const BridgeError&) {
      Disconnect();  // what a half-made connection left
      return false;
    }
  }
  published = true;
  connected = true;
  if (ioHeld) return true;
  const OSStatus started = StartDeviceIO();
  if (started != 0) Fail("the device did not start IO again: " + StatusWords(started));
  return true;
}

// The daemon went away: the connection is undone as on the way down, the device and the
// service's socket staying up meanwhile.
void PipeWireBridge::Impl::Lost(const std::string& why) {
  Note("the PipeWire daemon went away (" + why +
       "): the device's IO is stopped until it is back");
  std::lock_guard lock(lifecycle);
  Unpublish();
}

bool PipeWireBridge::Impl::Retry() {
  {
    std::lock_guard lock(lifecycle);
    if (!Republish()) return false;
  }
  Note("the PipeWire daemon is back: " + SinkNodeName(uid) + " and " + SourceNodeName(uid) +
       " are published again");
  return true;
}

bool PipeWireBridge::Impl::Suspend() {
  std::lock_guard lock(lifecycle);
  ioHeld = StopDeviceIO() || !published;
  return ioHeld;
}

// After a configuration change: the device re-read, and the nodes published again when its
// rate changed, so that PipeWire runs the graph at the device's new rate. Without the daemon,
// the reconnector publishes them at the rate then and starts IO.
OSStatus PipeWireBridge::Impl::Resume() {
  std::lock_guard lock(lifecycle);
  ioHeld = false;
  if (!published) return 0;
  if (driver.NominalRate() != rate) {
    LoopLock loopLock(thread.loop);
    DestroyNodes();
    try {
      PublishNodes();
    } catch (const BridgeError& error) {
      Fail(error.what());
    }
  }
  return StartDeviceIO();
}

void PipeWireBridge::Impl::Connect() {
  core = ConnectToDaemon(thread.context);
  pw_core_add_listener(core, &coreListener, &kCoreEvents, this);
  PublishNodes();
}

void PipeWireBridge::Impl::PublishNodes() {
  rate = driver.NominalRate();
  shownRate.store(rate, std::memory_order_relaxed);
  if (rate <= 0) throw BridgeError("the device reports no nominal rate");
  ConnectNode(sinkNode);
  ConnectNode(sourceNode);
}

void PipeWireBridge::Impl::ConnectNode(Node& node) {
  const std::string nodeName = node.sink ? SinkNodeName(uid) : SourceNodeName(uid);
  const std::string quantum = std::to_string(options.quantum);
  const std::string rateText = std::to_string(static_cast<UInt32>(rate));
  pw_properties* props = pw_properties_new(
      PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Duplex", PW_KEY_MEDIA_CLASS,
      node.sink ? "Audio/Sink" : "Audio/Source", PW_KEY_NODE_NAME, nodeName.c_str(),
      PW_KEY_NODE_DESCRIPTION, name.c_str(), PW_KEY_NODE_NICK, name.c_str(), PW_KEY_NODE_GROUP,
      PlainName(uid).c_str(), PW_KEY_PRIORITY_DRIVER, kDriverPriority, PW_KEY_NODE_FORCE_QUANTUM,
      quantum.c_str(), PW_KEY_NODE_LOCK_QUANTUM, "true", PW_KEY_NODE_FORCE_RATE, rateText.c_str(),
      PW_KEY_NODE_LOCK_RATE, "true", PW_KEY_AUDIO_CHANNELS, "2", SPA_KEY_AUDIO_POSITION, "FL,FR",
      "device.uid", uid.c_str(),
      // Not suspended by the session manager after use: its suspension of a node that a rate
      // change then destroys can crash it, and the device's IO runs anyway.
      "session.suspend-timeout-seconds", "0", nullptr);
  pw_properties_setf(props, PW_KEY_NODE_LATENCY, "%u/%u", options.quantum,
                     static_cast<UInt32>(rate));
  pw_properties_setf(props, PW_KEY_NODE_RATE, "1/%u", static_cast<UInt32>(rate));
  node.stream = pw_stream_new(core, nodeName.c_str(), props);
  if (node.stream == nullptr) {
    throw BridgeError("cannot make the " + nodeName + " node: " + std::strerror(errno));
  }
  pw_stream_add_listener(node.stream, &node.listener, node.sink ? &kSinkEvents : &kSourceEvents,
                         &node);
  std::array<uint8_t, 1024> buffer{};
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer.data(), buffer.size());
  spa_audio_info_raw format{};
  format.format = SPA_AUDIO_FORMAT_F32;
  format.rate = static_cast<uint32_t>(rate);
  format.channels = kBridgeChannels;
  format.position[0] = SPA_AUDIO_CHANNEL_FL;
  format.position[1] = SPA_AUDIO_CHANNEL_FR;
  const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &format)};
  const int res = pw_stream_connect(
      node.stream, node.sink ? PW_DIRECTION_INPUT : PW_DIRECTION_OUTPUT, PW_ID_ANY,
      static_cast<pw_stream_flags>(PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS |
                                   PW_STREAM_FLAG_DRIVER),
      params, 1);
  if (res < 0) throw BridgeError("cannot publish " + nodeName + ": " + spa_strerror(res));
}

void PipeWireBridge::Impl::DestroyNodes() {
  for (Node* node : {&sinkNode, &sourceNode}) {
    if (node->stream == nullptr) continue;
    spa_hook_remove(&node->listener);
    pw_stream_destroy(node->stream);
    node->stream = nullptr;
    node->position = nullptr;
    node->clock = nullptr;
    node->streaming = false;
  }
}

void PipeWireBridge::Impl::Disconnect() {
  DestroyNodes();
  if (core != nullptr) {
    spa_hook_remove(&coreListener);
    pw_core_disconnect(core);
    core = nullptr;
  }
}

void PipeWireBridge::Impl::Fail(const std::string& why) {
  std::lock_guard lock(failureMutex);
  if (failureText.empty()) failureText = why;
}

// The node shows the device's gain and mute as its own volume; PipeWire's software volume
// stays at unity, so the device alone applies them.
void PipeWireBridge::Impl::PublishControls(Node& node) {
  if (node.stream == nullptr) return;
  float volume = 1.0f, muted = 0.0f;
  if (node.volume) {
    if (auto decibels = driver.GetValue<Float32>(*node.volume,
                                                 Address(kAudioLevelControlPropertyDecibelValue))) {
      volume = VolumeGainForDecibels(*decibels);
    }
  }
  if (node.mute) {
    muted = driver.GetValue<UInt32>(*node.mute, Address(kAudioBooleanControlPropertyValue))
                        .value_or(0) != 0
                ? 1.0f
                : 0.0f;
  }
  float volumes[kBridgeChannels] = {volume, volume};
  float unity[kBridgeChannels] = {1.0f, 1.0f};
  float unmuted = 0.0f;
  pw_stream_set_control(node.stream, SPA_PROP_channelVolumes, kBridgeChannels, volumes,
                        SPA_PROP_mute, 1, &muted, SPA_PROP_softVolumes, kBridgeChannels, unity,
                        SPA_PROP_softMute, 1, &unmuted, 0);
}

// A volume or mute set on the node (wpctl, pactl, a mixer) goes to the device's control, as a
// user's set through the session does: the settings file and the gains a loopback expects hear
// of it. The device's controls are the one truth: Props that carry the node's single `volume`
// are the node's own state put back (the stream's defaults as it connects, the session
// manager's restore of what a node of that name last showed, which WirePlumber sends as
// volume, channel volumes and channel map; wpctl and the pulse server send no `volume`). Those
// change nothing; the node shows the device's controls again.
void PipeWireBridge::Impl::TakeProps(Node& node, const spa_pod* param) {
  std::optional<float> volume;
  std::optional<bool> mute;
  bool restored = false;
  const auto* object = reinterpret_cast<const spa_pod_object*>(param);
  const spa_pod_prop* prop = nullptr;
  SPA_POD_OBJECT_FOREACH(object, prop) {
    if (prop->key == SPA_PROP_channelVolumes) {
      float values[SPA_AUDIO_MAX_CHANNELS];
      const uint32_t count =
          spa_pod_copy_array(&prop->value, SPA_TYPE_Float, values, SPA_AUDIO_MAX_CHANNELS);
      if (count > 0) volume = *std::max_element(values, values + count);
    } else if (prop->key == SPA_PROP_mute) {
      bool value = false;
      if (spa_pod_get_bool(&prop->value, &value) == 0) mute = value;
    } else if (prop->key == SPA_PROP_volume) {
      restored = true;
    }
  }
  if (!volume && !mute) return;
  if (!restored) {
    const auto set = [&](AudioObjectID control, AudioObjectPropertySelector selector,
                         const auto& value) {
      std::vector<std::byte> data(sizeof value);
      std::memcpy(data.data(), &value, sizeof value);
      const SetStatus status = session.Set(control, Address(selector), data);
      if (!status.keepError.empty() && options.warn) options.warn(status.keepError);
    };
    if (volume && node.volume) {
      const Float32 decibels =
          *volume > 0.0f && std::isfinite(*volume) ? 20.0f * std::log10(*volume) : minDecibels;
      set(*node.volume, kAudioLevelControlPropertyDecibelValue, std::max(decibels, minDecibels));
    }
    if (mute && node.mute)
      set(*node.mute, kAudioBooleanControlPropertyValue, static_cast<UInt32>(*mute ? 1 : 0));
  }
  // At once, so that PipeWire scales no cycle by the same volume a second time; the host's
  // notification of the change then shows what the device kept.
  PublishControls(node);
}

OSStatus PipeWireBridge::Impl::StartDeviceIO() {
  const OSStatus added = client.Add();
  if (added != 0) return added;
  const Float64 nominal = driver.NominalRate();
  const CycleOffsets offsets = ReadCycleOffsets(driver);
  const OSStatus status = client.StartIO();
  if (status != 0) return status;
  OnDataThread(dataLoop, [&] {
    ioCycle.Reset(nominal, options.quantum, offsets);
    paceTime = 0;
    triggeredCycle = sinkRanCycle = mixedCycle = sourcedCycle = kNoCycle;
    heldFrames = 0;
    following = false;
    graphKey = ~0ULL;
    sinkFed = false;
    waits = 0;
    ioRunning.store(true, std::memory_order_relaxed);
    if (timer == nullptr) timer = pw_loop_add_timer(dataLoop, OnTimerFired, this);
    ArmTimer();
  });
  return 0;
}

bool PipeWireBridge::Impl::StopDeviceIO() {
  // Once this returns, no process callback is inside the driver any more.
  OnDataThread(dataLoop, [this] {
    ioRunning.store(false, std::memory_order_relaxed);
    if (timer != nullptr) {
      pw_loop_destroy_source(dataLoop, timer);
      timer = nullptr;
    }
  });
  const bool wasRunning = client.ioStarted();
  client.Remove();
  return wasRunning;
}

// Arms the timer for the device's next cycle time. A wake-up a cycle or more late catches up:
// the cycle times it passed over are counted as skipped, and pacing goes on from now.
void PipeWireBridge::Impl::ArmTimer() {
  // IO may have stopped within the cycle that arms it: PipeWire runs the work other threads
  // queued for the data thread whenever this thread calls into its own loop, as a driving
  // stream's trigger does, and StopDeviceIO's work takes the timer away.
  if (timer == nullptr) return;
  ioCycle.UpdateTimeline();
  const DeviceTimeline& timeline = ioCycle.timeline();
  timespec wake{};
  if (timeline.valid() && !following) {
    const Float64 now = timeline.SampleTimeAt(mach_absolute_time());
    if (now >= paceTime + options.quantum) {
      const Float64 next = std::ceil(now / options.quantum) * options.quantum;
      skippedCycles.fetch_add(static_cast<UInt64>((next - paceTime) / options.quantum) - 1,
                              std::memory_order_relaxed);
      paceTime = next;
    }
    wake = MonotonicAtHostTime(timeline.HostTimeAt(paceTime));
  } else {
    // Until the device has given a time stamp, or while the graph's cycles run it, a quantum
    // from now.
    wake = MonotonicAfter(MonotonicNow(), QuantumNanoseconds(1.0));
  }
  pw_loop_update_timer(dataLoop, timer, &wake, nullptr, true);
}

// One device cycle: its input read, before the sink writes its mix. The input is read in every
// cycle, played into or recorded or not: reading is what empties the ring, and a place not
// emptied would add its old sound to the next mix written there. Each cycle's time is the last
// one's and a quantum, however late it runs, so that every place of the ring is read once and
// written once in each pass.
void PipeWireBridge::Impl::RunCycle() {
  const UInt64 current = ioCycle.cycles();
  ioCycle.UpdateTimeline();
  ioCycle.Next(InputOf(current));
  if (heldFrames > 0) {
    ioCycle.WriteMix(held.data(), heldFrames);
    heldFrames = 0;
    mixedCycle = heldCycle = current;
  }
  cycles.fetch_add(1, std::memory_order_relaxed);
}

// The device's cycle time has come: the device's cycle runs, and the node that drives the graph
// starts the graph's.
void PipeWireBridge::Impl::OnTimer() {
  if (!ioRunning.load(std::memory_order_relaxed)) return;
  Node* driving = nullptr;
  bool streaming = false;
  for (Node* node : {&sinkNode, &sourceNode}) {
    if (node->stream == nullptr || !node->streaming.load(std::memory_order_acquire)) continue;
    streaming = true;
    if (pw_stream_is_driving(node->stream)) driving = node;
  }
  // Linked into a graph that another node drives (a sound card), the device runs in its cycles.
  following = streaming && driving == nullptr;
  if (following) {
    ArmTimer();
    return;
  }
  if (options.stallEvery != 0 && waits == 0 &&
      ioCycle.cycles() % options.stallEvery == options.stallEvery - 1) {
    // The test hook: this wake-up made late on purpose.
    const timespec stall =
        MonotonicAfter(timespec{}, static_cast<SInt64>(options.stallSeconds * 1e9));
    clock_nanosleep(CLOCK_MONOTONIC, 0, &stall, nullptr);
  }
  const DeviceTimeline& timeline = ioCycle.timeline();
  if (waits == 0 && timeline.valid() &&
      timeline.SampleTimeAt(mach_absolute_time()) >= paceTime + options.quantum) {
    lateWakeups.fetch_add(1, std::memory_order_relaxed);
  }
  // A player that has not delivered the last cycle yet is waited for, a little: a cycle started
  // over an unfinished one would take its data a cycle late.
  const auto maxWaits = static_cast<UInt32>(
      std::max(8.0, kMaxWaitSeconds * std::max(rate, 1.0) * 4 / options.quantum));
  if (driving != nullptr && sinkFed && sinkRanCycle != triggeredCycle && waits < maxWaits) {
    ++waits;
    timespec retry = MonotonicAfter(MonotonicNow(), QuantumNanoseconds(0.25));
    pw_loop_update_timer(dataLoop, timer, &retry, nullptr, true);
    return;
  }
  if (waits >= maxWaits) sinkFed = false;  // it stalls or went away: the cycle runs without it
  waits = 0;
  paceTime += options.quantum;
  RunCycle();
  if (driving != nullptr) {
    if (spa_io_clock* clock = driving->clock.load(std::memory_order_acquire)) {
      const UInt64 now = MonotonicNanoseconds();
      const Float64 scalar = timeline.rateScalar();
      clock->nsec = now;
      clock->rate = SPA_FRACTION(1, static_cast<uint32_t>(rate));
      clock->position += clock->duration;
      clock->delay = 0;
      clock->rate_diff = scalar > 0 ? 1.0 / scalar : 1.0;
      clock->next_nsec =
          now + static_cast<UInt64>(1e9 * static_cast<double>(clock->duration) / rate);
    }
    triggeredCycle = ioCycle.cycles() - 1;
    pw_stream_trigger_process(driving->stream);
  }
  ArmTimer();
}

// The device cycle a process callback belongs to: the one the timer ran last, or, in a graph
// another node drives, the graph's (its first callback runs it); kNoCycle before the first.
UInt64 PipeWireBridge::Impl::CycleOf(const Node& node) {
  if (following) {
    const spa_io_position* position = node.position.load(std::memory_order_acquire);
    if (position == nullptr) return kNoCycle;
    if (position->clock.position != graphKey) {
      graphKey = position->clock.position;
      RunCycle();
    }
  }
  return ioCycle.cycles() == 0 ? kNoCycle : ioCycle.cycles() - 1;
}

// Each cycle's place in the ring takes one mix, written at the cycle's own time. A player that
// comes back late hands the sink two buffers in one cycle: the second is held and written in
// the next cycle, before that cycle's own, which is held in turn, so that the player stays a
// cycle late, losing nothing, until a cycle without its buffer. A third in one cycle finds the
// hold taken and is dropped. Both count as a late player, as does sound soon after cycles
// without (a player that missed them, or one that left and another that came at once).
void PipeWireBridge::Impl::ProcessSink() {
  const UInt64 cycle = ioRunning.load(std::memory_order_relaxed) ? CycleOf(sinkNode) : kNoCycle;
  pw_buffer* buffer = pw_stream_dequeue_buffer(sinkNode.stream);
  sinkRanCycle = cycle;
  if (buffer == nullptr) return;
  spa_data& data = buffer->buffer->datas[0];
  if (cycle != kNoCycle && data.data != nullptr && data.chunk != nullptr) {
    const uint32_t offset = std::min(data.chunk->offset, data.maxsize);
    const uint32_t size = std::min(data.chunk->size, data.maxsize - offset);
    const auto frames = std::min<UInt32>(size / kBridgeBytesPerFrame, options.quantum);
    auto* mix = reinterpret_cast<float*>(static_cast<uint8_t*>(data.data) + offset);
    sinkFed = frames > 0;
    if (frames > 0 && mixedCycle == cycle) {
      // Counted as the player falls late, and for each buffer dropped; while the place went to
      // a buffer held from the last cycle, the player only stays late.
      if (heldFrames != 0 || heldCycle != cycle)
        latePlayers.fetch_add(1, std::memory_order_relaxed);
      if (heldFrames == 0) {
        std::copy_n(mix, std::size_t{frames} * kBridgeChannels, held.begin());
        heldFrames = frames;
      }
    } else if (frames > 0) {
      if (mixedCycle != kNoCycle && cycle - mixedCycle > 1 &&
          (cycle - mixedCycle) * options.quantum < kPlayerGapFrames)
        latePlayers.fetch_add(1, std::memory_order_relaxed);
      mixedCycle = cycle;
      ioCycle.WriteMix(mix, frames);
    }
  }
  pw_stream_queue_buffer(sinkNode.stream, buffer);
}

// Each cycle's input is given once, in order. A recorder that missed a call gets the cycle it
// missed next, and stays a cycle behind (the last two cycles' inputs are kept) until a second
// call in one cycle; one that missed more gets the current cycle, and loses what it missed. A
// call with nothing new gets silence, never an input again. Falling behind counts as a late
// recorder.
void PipeWireBridge::Impl::ProcessSource() {
  const UInt64 cycle = ioRunning.load(std::memory_order_relaxed) ? CycleOf(sourceNode) : kNoCycle;
  pw_buffer* buffer = pw_stream_dequeue_buffer(sourceNode.stream);
  if (buffer == nullptr) return;
  spa_data& data = buffer->buffer->datas[0];
  if (data.data == nullptr || data.chunk == nullptr) {
    pw_stream_queue_buffer(sourceNode.stream, buffer);
    return;
  }
  const spa_io_position* position = sourceNode.position.load(std::memory_order_acquire);
  UInt32 frames = position != nullptr ? static_cast<UInt32>(position->clock.duration) : 0;
  // The whole cycle, whatever a buffer asks for (after a late follower PipeWire may ask a
  // driver for less): what is left out of a cycle's input is lost.
  frames = std::min<UInt32>({frames, data.maxsize / kBridgeBytesPerFrame, options.quantum});
  auto* out = static_cast<float*>(data.data);
  UInt64 give = kNoCycle;
  if (cycle != kNoCycle) {
    if (sourcedCycle == kNoCycle || cycle - sourcedCycle > 2) {
      if (sourcedCycle != kNoCycle && (cycle - sourcedCycle) * options.quantum < kPlayerGapFrames)
        lateRecorders.fetch_add(1, std::memory_order_relaxed);
      give = cycle;
    } else {
      give = sourcedCycle + 1;  // the cycle after this one when it has been given
    }
    if (give + 1 == cycle && !sourceBehind) {
      sourceBehind = true;
      lateRecorders.fetch_add(1, std::memory_order_relaxed);
    }
    if (give == cycle) sourceBehind = false;
  }
  if (give != kNoCycle && give <= cycle) {
    sourcedCycle = give;
    std::copy_n(InputOf(give), std::size_t{frames} * kBridgeChannels, out);
  } else {
    std::fill_n(out, std::size_t{frames} * kBridgeChannels, 0.0f);
  }
  data.chunk->offset = 0;
  data.chunk->stride = kBridgeBytesPerFrame;
  data.chunk->size = frames * kBridgeBytesPerFrame;
  pw_stream_queue_buffer(sourceNode.stream, buffer);
}

PipeWireBridge::PipeWireBridge(Session& session, const BridgeOptions& options)
    : impl_(std::make_unique<Impl>(session, options)) {}

PipeWireBridge::~PipeWireBridge() = default;

bool PipeWireBridge::Suspend() { return impl_->Suspend(); }
OSStatus PipeWireBridge::Resume() { return impl_->Resume(); }

IoCounters PipeWireBridge::Counters() const { return stats().counters; }

std::string PipeWireBridge::failure() const {
  std::lock_guard lock(impl_->failureMutex);
  return impl_->failureText;
}

BridgeStats PipeWireBridge::stats() const {
  BridgeStats stats;
  stats.counters.cycles = impl_->cycles.load();
  stats.counters.lateWakeups = impl_->lateWakeups.load();
  stats.counters.skippedCycles = impl_->skippedCycles.load();
  stats.counters.latePlayers = impl_->latePlayers.load();
  stats.counters.lateRecorders = impl_->lateRecorders.load();
  stats.counters.connected = impl_->connected.load();
  stats.rate = impl_->shownRate.load(std::memory_order_relaxed);
  stats.realTime = impl_->realTime.load();
  return stats;
}

std::string PipeWireBridge::sinkName() const { return SinkNodeName(impl_->uid); }
std::string PipeWireBridge::sourceName() const { return SourceNodeName(impl_->uid); }

}  // namespace plugin_host
