// The device's two nodes as the daemon's own SPA nodes, each with one port of interleaved 32-bit
// float stereo at the device's rate, for PipeWire's adapter to wrap. The sink is the graph's
// driver: its timer, on the data thread, wakes at the device's cycle times, runs the device's
// cycle (ReadInput first) and then the graph's, whose last step hands the sink the mix. In a
// graph another node drives, the first of the two nodes to run in a graph cycle runs the device's.
#include "device_node.h"

#include <mach/mach_time.h>
#include <spa/node/io.h>
#include <spa/node/keys.h>
#include <spa/node/node.h>
#include <spa/node/utils.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/latency-utils.h>
#include <spa/param/param.h>
#include <spa/pod/filter.h>
#include <spa/support/log.h>
#include <spa/support/loop.h>
#include <spa/support/system.h>
#include <spa/utils/names.h>
#include <spa/utils/result.h>
#include <spa/utils/string.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "io_engine.h"
#include "shared_device.h"

namespace plugin_host {
namespace {

constexpr uint32_t kChannels = 2;
// Each channel has a plane of its own, as on the graph's side of PipeWire's adapter, so that the
// adapter's converter only copies; the nodes interleave for the device in the copy they make.
constexpr uint32_t kBytesPerSample = sizeof(float);
constexpr uint32_t kMaxBuffers = 16;
constexpr uint32_t kDefaultQuantum = 1024;
constexpr uint32_t kDefaultQuantumLimit = 8192;
constexpr const char* kClockName = "api.zentavo.device";

// Node properties that name the bundle and, optionally, its settings file.
constexpr const char* kBundleKey = "zentavo.bundle";
constexpr const char* kSettingsKey = "zentavo.settings";

// State of a node's single port. The slots of params are addressed by number elsewhere: 0
// EnumFormat, 1 Format, 2 IO, 3 Buffers, 4 Latency. Init, SetFormat and UpdateLatency must agree
// on that order.
struct Port {
  uint64_t infoAll = 0;
  spa_port_info info{};
  spa_param_info params[5]{};
  // Memory of the host, set through PortSetIo. While it is null, processing returns -EIO.
  spa_io_buffers* io = nullptr;
  bool haveFormat = false;
  spa_buffer* buffers[kMaxBuffers]{};
  uint32_t nBuffers = 0;
  // The source's buffers that the graph has handed back.
  uint32_t free[kMaxBuffers]{};
  // free is a stack: its first nFree entries are ids of buffers the source may fill.
  uint32_t nFree = 0;
  spa_latency_info latency[2]{};
};

struct Node {
  spa_handle handle{};  // first: the daemon's handle is the node
  spa_node node{};
  bool sink = false;
  spa_log* log = nullptr;
  spa_loop* dataLoop = nullptr;
  spa_loop* mainLoop = nullptr;
  spa_system* dataSystem = nullptr;
  spa_system* mainSystem = nullptr;
  spa_loop_utils* mainUtils = nullptr;
  uint32_t quantumLimit = kDefaultQuantumLimit;
  std::shared_ptr<SharedDevice> device;
  int rateWatch = -1;
  std::string rateText;
  uint32_t forceRateItem = 0;  // of items

  uint64_t infoAll = 0;
  spa_node_info info{};
  spa_param_info params[2]{};
  spa_dict_item items[4]{};
  spa_dict dict{};
  spa_hook_list hooks{};
  spa_callbacks callbacks{};
  // clock and position are host memory handed over by SetIo, and either may be null. The sink
  // fills in clock when it drives the graph; position is only read, for the quantum, the cycle
  // position and the driver's clock id.
  spa_io_clock* clock = nullptr;
  spa_io_position* position = nullptr;
  Port port;

  // Data thread.
  bool started = false;
  bool following = false;
  spa_source timer{};
  uint64_t cycleNsec = 0;  // the monotonic instant of the cycle the timer runs next
  // What the timer was set to: its next expiry and its period (0: once).
  uint64_t timerNsec = 0, timerPeriod = 0;
  // The main loop shows a new round trip when the data thread's quantum changes.
  spa_source latencyEvent{};
  // Written by the data thread and read on the main loop. Relaxed order is enough because the
  // number stands alone and no other data is published through it.
  std::atomic<uint32_t> roundTripQuantum{0};
};

// Serves both the method table, whose object is the Node passed to SPA_INTERFACE_INIT, and the
// loop callbacks, which carry the Node as their data.
Node& Self(void* object) { return *static_cast<Node*>(object); }

spa_direction PortDirection(const Node& node) {
  return node.sink ? SPA_DIRECTION_INPUT : SPA_DIRECTION_OUTPUT;
}

uint64_t Nanoseconds(const timespec& t) {
  return static_cast<uint64_t>(t.tv_sec) * SPA_NSEC_PER_SEC + static_cast<uint64_t>(t.tv_nsec);
}

// Falls back to 1024 while there is no position or its duration is 0, and never exceeds
// kMaxBufferFrames, so a larger graph quantum is cut to that.
uint32_t GraphQuantum(const Node& node) {
  const uint64_t duration = node.position != nullptr ? node.position->clock.duration : 0;
  return duration > 0 ? static_cast<uint32_t>(std::min<uint64_t>(duration, kMaxBufferFrames))
                      : kDefaultQuantum;
}

// The sink reports the whole round trip as its latency: what it is given is recorded from the
// source that much later; the source hands on each cycle's input at once.
void UpdateLatency(Node& node, uint32_t quantum) {
  const uint32_t frames = node.sink ? node.device->RoundTripFrames(quantum) : 0;
  spa_latency_info& latency = node.port.latency[PortDirection(node)];
  // An unchanged value must not be announced, or listeners would be told to read the params again
  // for nothing.
  if (latency.min_rate == frames) return;
  latency.min_rate = latency.max_rate = frames;
  // user only marks the entry as changed until FlipChanged clears it. Slot 4 of the port is
  // Latency and slot 1 of the node is ProcessLatency; both report the same frames, so both are
  // marked.
  node.port.params[4].user++;
  node.params[1].user++;
  node.port.info.change_mask |= SPA_PORT_CHANGE_MASK_PARAMS;
  node.info.change_mask |= SPA_NODE_CHANGE_MASK_PARAMS;
}

// A parameter whose value changed is announced by flipping its serial flag.
void FlipChanged(spa_param_info* params, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    if (params[i].user == 0) continue;
    // Listeners compare this flag with the one they saw before, so it has to toggle. Setting it
    // would announce only the first change.
    params[i].flags ^= SPA_PARAM_INFO_SERIAL;
    params[i].user = 0;
  }
}

// A full emission sends everything in infoAll and then puts the pending mask back, because only
// the newly added listener hears it and the others are still owed those changes. A normal emission
// sends just the pending bits and clears them.
void EmitNodeInfo(Node& node, bool full) {
  const uint64_t old = full ? node.info.change_mask : 0;
  if (full) node.info.change_mask = node.infoAll;
  if (node.info.change_mask != 0) {
    if (node.info.change_mask & SPA_NODE_CHANGE_MASK_PARAMS) FlipChanged(node.params, 2);
    node.info.props = &node.dict;
    spa_node_emit_info(&node.hooks, &node.info);
    node.info.change_mask = old;
  }
}

// Works as EmitNodeInfo does, for port 0, the only port.
void EmitPortInfo(Node& node, bool full) {
  const uint64_t old = full ? node.port.info.change_mask : 0;
  if (full) node.port.info.change_mask = node.port.infoAll;
  if (node.port.info.change_mask != 0) {
    if (node.port.info.change_mask & SPA_PORT_CHANGE_MASK_PARAMS) FlipChanged(node.port.params, 5);
    spa_node_emit_port_info(&node.hooks, PortDirection(node), 0, &node.port.info);
    node.port.info.change_mask = old;
  }
}

// Main loop: the round trip at the quantum the data thread now runs.
void OnLatencyEvent(spa_source* source) {
  Node& node = Self(source->data);
  uint64_t count = 0;
  // Reading resets the eventfd's counter, so several quantum changes before this runs collapse
  // into one update that uses the latest value.
  if (spa_system_eventfd_read(node.mainSystem, source->fd, &count) < 0) return;
  UpdateLatency(node, node.roundTripQuantum.load(std::memory_order_relaxed));
  EmitPortInfo(node, false);
  EmitNodeInfo(node, false);
}

// Main loop: the device runs at a new rate. The port's formats change, so that the adapter
// negotiates again, and then node.force-rate, so that PipeWire runs the graph at it.
void OnRateChanged(Node& node) {
  const auto rate = static_cast<uint32_t>(node.device->rate());
  node.rateText = std::to_string(rate);
  node.items[node.forceRateItem].value = node.rateText.c_str();
  Port& port = node.port;
  port.params[0].user++;
  port.info.change_mask |= SPA_PORT_CHANGE_MASK_PARAMS;
  if (port.haveFormat) {
    port.info.rate = SPA_FRACTION(1, rate);
    port.info.change_mask |= SPA_PORT_CHANGE_MASK_RATE;
  }
  EmitPortInfo(node, false);
  node.info.change_mask |= SPA_NODE_CHANGE_MASK_PROPS;
  EmitNodeInfo(node, false);
}

// Wakes at nsec (never when 0), then every period nanoseconds when one is given.
void SetTimer(Node& node, uint64_t nsec, uint64_t period = 0) {
  itimerspec wake{};
  wake.it_value.tv_sec = static_cast<time_t>(nsec / SPA_NSEC_PER_SEC);
  wake.it_value.tv_nsec = static_cast<long>(nsec % SPA_NSEC_PER_SEC);
  wake.it_interval.tv_sec = static_cast<time_t>(period / SPA_NSEC_PER_SEC);
  wake.it_interval.tv_nsec = static_cast<long>(period % SPA_NSEC_PER_SEC);
  spa_system_timerfd_settime(node.dataSystem, node.timer.fd, SPA_FD_TIMER_ABSTIME, &wake, nullptr);
  node.timerNsec = nsec;
  node.timerPeriod = nsec != 0 ? period : 0;
}

// How far the timer's own period may have drifted from the device's cycle times before it is set
// again: far below a wake-up's jitter, far above the rounding of a period to whole nanoseconds.
constexpr uint64_t kTimerDriftNsec = 2000;

// Data thread, after a tick that `expirations` periods of the timer ended: the next wake-up at
// `next`, a period of `period` nanoseconds on. A timer that already runs at that period, on the
// device's cycle times within kTimerDriftNsec, is left to run: most cycles need no system call
// to set it again.
void KeepPace(Node& node, uint64_t expirations, uint64_t next, uint64_t period) {
  if (node.timerPeriod == period) {
    node.timerNsec += std::max<uint64_t>(expirations, 1) * period;
    const uint64_t drift = next > node.timerNsec ? next - node.timerNsec : node.timerNsec - next;
    if (drift <= kTimerDriftNsec) return;
  }
  SetTimer(node, next, period);
}

// The CLOCK_MONOTONIC instant of the device's sample time, now when it has passed.
uint64_t NsecAtSampleTime(const SharedDevice& device, Float64 sampleTime) {
  return Nanoseconds(MonotonicAtHostTime(device.timeline().HostTimeAt(sampleTime)));
}

// Runs in the cycle, so it leaves the announcement to the main loop and wakes it only when the
// quantum differs from the last one noted. At a steady quantum it costs one atomic exchange.
void NoteQuantum(Node& node, uint32_t quantum) {
  if (node.roundTripQuantum.exchange(quantum, std::memory_order_relaxed) != quantum &&
      node.latencyEvent.fd >= 0) {
    spa_system_eventfd_write(node.dataSystem, node.latencyEvent.fd, 1);
  }
}

// A cycle of `frames` at the device's rate, in nanoseconds.
uint64_t CyclePeriodNsec(const SharedDevice& device, uint32_t frames) {
  return SPA_NSEC_PER_SEC * frames / static_cast<uint64_t>(std::max(device.rate(), 1.0));
}

// Data thread: the device's cycle time has come.
void OnTimeout(spa_source* source) {
  Node& node = Self(source->data);
  uint64_t expirations = 0;
  if (spa_system_timerfd_read(node.dataSystem, node.timer.fd, &expirations) < 0) return;
  if (!node.started || node.following) return;
  SharedDevice& device = *node.device;
  const uint32_t quantum = GraphQuantum(node);
  device.CatchUp(quantum);
  const uint64_t key = node.clock != nullptr ? node.clock->position + quantum : device.cycles();
  if (!device.BeginCycle(key, quantum)) {
    // IO is held, or could not start again: tried again a quantum later.
    timespec now{};
    spa_system_clock_gettime(node.dataSystem, CLOCK_MONOTONIC, &now);
    node.cycleNsec = std::max(node.cycleNsec, Nanoseconds(now)) + CyclePeriodNsec(device, quantum);
    SetTimer(node, node.cycleNsec);
    return;
  }
  NoteQuantum(node, quantum);
  const uint64_t nsec = NsecAtSampleTime(device, device.paceTime());
  device.Paced();
  const uint64_t next = NsecAtSampleTime(device, device.paceTime());
  if (node.clock != nullptr) {
    const Float64 scalar = device.timeline().rateScalar();
    node.clock->nsec = nsec;
    node.clock->rate = SPA_FRACTION(1, static_cast<uint32_t>(device.rate()));
    node.clock->position = key;
    node.clock->duration = quantum;
    node.clock->delay = 0;
    node.clock->rate_diff = scalar > 0 ? 1.0 / scalar : 1.0;
    node.clock->next_nsec = next;
  }
  node.cycleNsec = next;
  spa_node_call_ready(&node.callbacks, SPA_STATUS_NEED_DATA);
  KeepPace(node, expirations, next, CyclePeriodNsec(device, quantum));
}

// Without both areas there is no other driver to compare with, so the sink paces itself.
bool IsFollowing(const Node& node) {
  return node.position != nullptr && node.clock != nullptr &&
         node.position->clock.id != node.clock->id;
}

// Data thread: starts or stops the device's IO with the sink, and paces it unless another node
// drives the graph.
int DoStart(spa_loop*, bool, uint32_t, const void*, size_t, void* data) {
  Node& node = Self(data);
  // StartIO comes first, so a failure leaves started false and the timer untouched; the -EIO
  // travels back through the blocking invoke to SendCommand.
  const OSStatus status = node.device->StartIO(GraphQuantum(node));
  if (status != 0) return -EIO;
  node.started = true;
  node.following = IsFollowing(node);
  node.cycleNsec = NsecAtSampleTime(*node.device, node.device->paceTime());
  SetTimer(node, node.following ? 0 : node.cycleNsec);
  return 0;
}

int DoStop(spa_loop*, bool, uint32_t, const void*, size_t, void* data) {
  Node& node = Self(data);
  // The timer is disarmed even if IO never started. StopIO is called only when started is set,
  // which keeps it paired with a successful StartIO.
  SetTimer(node, 0);
  if (node.started) node.device->StopIO();
  node.started = false;
  return 0;
}

int DoReassign(spa_loop*, bool, uint32_t, const void*, size_t, void* data) {
  Node& node = Self(data);
  if (!node.started) return 0;
  const bool following = IsFollowing(node);
  // SetIo may be called without the driver changing, and a timer that is already right must be
  // left alone.
  if (following == node.following) return 0;
  node.following = following;
  // The stored cycle time is not kept up while another node drives, so it is taken afresh from the
  // device before the timer is armed again.
  node.cycleNsec = NsecAtSampleTime(*node.device, node.device->paceTime());
  SetTimer(node, following ? 0 : node.cycleNsec);
  return 0;
}

int AddListener(void* object, spa_hook* listener, const spa_node_events* events, void* data) {
  Node& node = Self(object);
  spa_hook_list save;
  // Takes the existing listeners off the list while the new one is sent the full state, then joins
  // them back. Without this each new listener would make the others receive everything again.
  spa_hook_list_isolate(&node.hooks, &save, listener, events, data);
  EmitNodeInfo(node, true);
  EmitPortInfo(node, true);
  spa_hook_list_join(&node.hooks, &save);
  return 0;
}

int SetCallbacks(void* object, const spa_node_callbacks* callbacks, void* data) {
  Self(object).callbacks = SPA_CALLBACKS_INIT(callbacks, data);
  return 0;
}

int Sync(void* object, int seq) {
  // Nothing here is left pending between calls, so the answer can be emitted at once.
  spa_node_emit_result(&Self(object).hooks, seq, 0, 0, nullptr);
  return 0;
}

// Emits the params of one kind from `start`, at most `num` that pass the filter. build makes the
// one at an index: 1 when it did, 0 past the last, or an error.
template <typename Build>
int EmitParams(Node& node, int seq, uint32_t id, uint32_t start, uint32_t num,
               const spa_pod* filter, Build build) {
  if (num == 0) return -EINVAL;
  spa_result_node_params result{};
  result.id = id;
  result.next = start;
  for (uint32_t count = 0; count < num;) {
    // next moves on before the param is built or filtered, so the caller can continue from
    // result.next. Params that the filter rejects do not count towards num.
    result.index = result.next++;
    uint8_t buffer[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    spa_pod* param = nullptr;
    if (const int built = build(result.index, &builder, &param); built <= 0) return built;
    // The filtered copy goes into the rest of the same buffer, behind the param it is made from,
    // so the source stays intact while it is being read. Both must fit in the 1024 bytes.
    spa_pod_builder filtered = SPA_POD_BUILDER_INIT(
        buffer + builder.state.offset, static_cast<uint32_t>(sizeof buffer - builder.state.offset));
    if (spa_pod_filter(&filtered, &result.param, param, filter) < 0) continue;
    spa_node_emit_result(&node.hooks, seq, 0, SPA_RESULT_TYPE_NODE_PARAMS, &result);
    ++count;
  }
  return 0;
}

int EnumParams(void* object, int seq, uint32_t id, uint32_t start, uint32_t num,
               const spa_pod* filter) {
  Node& node = Self(object);
  return EmitParams(node, seq, id, start, num, filter,
                    [&](uint32_t index, spa_pod_builder* builder, spa_pod** param) {
                      // Two areas are offered, the clock at index 0 and the position at index 1.
                      // SetIo accepts the same two.
                      if (id == SPA_PARAM_IO) {
                        if (index > 1) return 0;
                        const uint32_t io = index == 0 ? SPA_IO_Clock : SPA_IO_Position;
                        const int size =
                            index == 0 ? int{sizeof(spa_io_clock)} : int{sizeof(spa_io_position)};
                        *param = static_cast<spa_pod*>(spa_pod_builder_add_object(
                            builder, SPA_TYPE_OBJECT_ParamIO, id, SPA_PARAM_IO_id, SPA_POD_Id(io),
                            SPA_PARAM_IO_size, SPA_POD_Int(size)));
                        return 1;
                      }
                      if (id == SPA_PARAM_ProcessLatency) {
                        if (index > 0) return 0;
                        spa_process_latency_info latency{};
                        // UpdateLatency keeps min_rate and max_rate equal, so either gives the one
                        // figure needed. For the source it is 0.
                        latency.rate = node.port.latency[PortDirection(node)].min_rate;
                        *param = spa_process_latency_build(builder, id, &latency);
                        return 1;
                      }
                      return -ENOENT;
                    });
}

int SetIo(void* object, uint32_t id, void* data, size_t size) {
  Node& node = Self(object);
  switch (id) {
    case SPA_IO_Clock:
      // A size of 0 is let through so that an area can be taken away with null data; any other
      // size must hold the whole struct.
      if (size > 0 && size < sizeof(spa_io_clock)) return -EINVAL;
      node.clock = static_cast<spa_io_clock*>(data);
      if (node.clock != nullptr) {
        std::snprintf(node.clock->name, sizeof node.clock->name, "%s", kClockName);
      }
      break;
    case SPA_IO_Position:
      if (size > 0 && size < sizeof(spa_io_position)) return -EINVAL;
      node.position = static_cast<spa_io_position*>(data);
      break;
    default:
      return -ENOENT;
  }
  // Either area can change who drives the graph. The invoke blocks, so when SetIo returns the data
  // thread has already switched the timer to match.
  if (node.sink && node.started) {
    spa_loop_invoke(node.dataLoop, DoReassign, 0, nullptr, 0, true, &node);
  }
  return 0;
}

int SendCommand(void* object, const spa_command* command) {
  Node& node = Self(object);
  if (command == nullptr) return -EINVAL;
  switch (SPA_NODE_COMMAND_ID(command)) {
    case SPA_NODE_COMMAND_Start:
      // Processing needs a negotiated format and buffers, so starting before both are in place is
      // refused.
      if (!node.port.haveFormat || node.port.nBuffers == 0) return -EIO;
      // The sink starts the device's IO: the source runs in the cycles the sink drives.
      if (node.sink && !node.started) {
        const int res = spa_loop_invoke(node.dataLoop, DoStart, 0, nullptr, 0, true, &node);
        if (res < 0) {
          spa_log_error(node.log, "the device did not start IO");
          return res;
        }
      }
      node.started = true;
      return 0;
    case SPA_NODE_COMMAND_Suspend:
    case SPA_NODE_COMMAND_Pause:
      // Stopping keeps the format and the buffers, so a later Start needs no new negotiation.
      if (node.sink) {
        spa_loop_invoke(node.dataLoop, DoStop, 0, nullptr, 0, true, &node);
      }
      node.started = false;
      return 0;
    default:
      return -ENOTSUP;
  }
}

spa_pod* BuildFormat(const Node& node, spa_pod_builder* builder, uint32_t id) {
  spa_audio_info_raw raw{};
  raw.format = SPA_AUDIO_FORMAT_F32P;
  raw.rate = static_cast<uint32_t>(node.device->rate());
  raw.channels = kChannels;
  raw.position[0] = SPA_AUDIO_CHANNEL_FL;
  raw.position[1] = SPA_AUDIO_CHANNEL_FR;
  return spa_format_audio_raw_build(builder, id, &raw);
}

int PortEnumParams(void* object, int seq, spa_direction direction, uint32_t portId, uint32_t id,
                   uint32_t start, uint32_t num, const spa_pod* filter) {
  Node& node = Self(object);
  if (direction != PortDirection(node) || portId != 0) return -EINVAL;
  Port& port = node.port;
  return EmitParams(
      node, seq, id, start, num, filter,
      [&](uint32_t index, spa_pod_builder* builder, spa_pod** param) {
        switch (id) {
          case SPA_PARAM_EnumFormat:
            if (index > 0) return 0;
            *param = BuildFormat(node, builder, id);
            return 1;
          case SPA_PARAM_Format:
            if (!port.haveFormat) return -EIO;
            if (index > 0) return 0;
            *param = BuildFormat(node, builder, id);
            return 1;
          case SPA_PARAM_Buffers:
            if (!port.haveFormat) return -EIO;
            if (index > 0) return 0;
            *param = static_cast<spa_pod*>(spa_pod_builder_add_object(
                builder, SPA_TYPE_OBJECT_ParamBuffers, id, SPA_PARAM_BUFFERS_buffers,
                SPA_POD_CHOICE_RANGE_Int(2, 1, int{kMaxBuffers}), SPA_PARAM_BUFFERS_blocks,
                SPA_POD_Int(int{kChannels}), SPA_PARAM_BUFFERS_size,
                SPA_POD_CHOICE_RANGE_Int(static_cast<int>(node.quantumLimit * kBytesPerSample),
                                         static_cast<int>(16 * kBytesPerSample), INT32_MAX),
                SPA_PARAM_BUFFERS_stride, SPA_POD_Int(int{kBytesPerSample})));
            return 1;
          case SPA_PARAM_IO:
            if (index > 0) return 0;
            *param = static_cast<spa_pod*>(spa_pod_builder_add_object(
                builder, SPA_TYPE_OBJECT_ParamIO, id, SPA_PARAM_IO_id, SPA_POD_Id(SPA_IO_Buffers),
                SPA_PARAM_IO_size, SPA_POD_Int(int{sizeof(spa_io_buffers)})));
            return 1;
          case SPA_PARAM_Latency:
            if (index > 1) return 0;
            *param = spa_latency_build(builder, id, &port.latency[index]);
            return 1;
          default:
            return -ENOENT;
        }
      });
}

int DoClearBuffers(spa_loop*, bool, uint32_t, const void*, size_t, void* data) {
  Node& node = Self(data);
  node.port.nBuffers = 0;
  node.port.nFree = 0;
  return 0;
}

// On the data thread, between two of its cycles: the adapter clears a running port's format when
// the device's formats change.
void ClearBuffers(Node& node) {
  spa_loop_invoke(node.dataLoop, DoClearBuffers, 0, nullptr, 0, true, &node);
}

int SetFormat(Node& node, const spa_pod* format) {
  Port& port = node.port;
  if (format == nullptr) {
    port.haveFormat = false;
    ClearBuffers(node);
  } else {
    uint32_t mediaType = 0, mediaSubtype = 0;
    if (spa_format_parse(format, &mediaType, &mediaSubtype) < 0) return -EINVAL;
    spa_audio_info_raw raw{};
    if (mediaType != SPA_MEDIA_TYPE_audio || mediaSubtype != SPA_MEDIA_SUBTYPE_raw ||
        spa_format_audio_raw_parse(format, &raw) < 0) {
      return -EINVAL;
    }
    // The device's one format: nothing is converted here, so the graph's converter is exact.
    if (raw.format != SPA_AUDIO_FORMAT_F32P || raw.channels != kChannels ||
        raw.rate != static_cast<uint32_t>(node.device->rate())) {
      return -EINVAL;
    }
    port.haveFormat = true;
    UpdateLatency(node, GraphQuantum(node));
  }
  port.info.change_mask |= SPA_PORT_CHANGE_MASK_PARAMS;
  if (port.haveFormat) {
    port.info.change_mask |= SPA_PORT_CHANGE_MASK_RATE;
    port.info.rate = SPA_FRACTION(1, static_cast<uint32_t>(node.device->rate()));
    port.params[1] = SPA_PARAM_INFO(SPA_PARAM_Format, SPA_PARAM_INFO_READWRITE);
    port.params[3] = SPA_PARAM_INFO(SPA_PARAM_Buffers, SPA_PARAM_INFO_READ);
  } else {
    port.params[1] = SPA_PARAM_INFO(SPA_PARAM_Format, SPA_PARAM_INFO_WRITE);
    port.params[3] = SPA_PARAM_INFO(SPA_PARAM_Buffers, 0);
  }
  EmitPortInfo(node, false);
  EmitNodeInfo(node, false);
  return 0;
}

int PortSetParam(void* object, spa_direction direction, uint32_t portId, uint32_t id, uint32_t,
                 const spa_pod* param) {
  Node& node = Self(object);
  if (direction != PortDirection(node) || portId != 0) return -EINVAL;
  switch (id) {
    case SPA_PARAM_Format:
      return SetFormat(node, param);
    case SPA_PARAM_Latency:
      return 0;  // the other side's latency: ours does not depend on it
    default:
      return -ENOENT;
  }
}

int PortUseBuffers(void* object, spa_direction direction, uint32_t portId, uint32_t,
                   spa_buffer** buffers, uint32_t nBuffers) {
  Node& node = Self(object);
  if (direction != PortDirection(node) || portId != 0) return -EINVAL;
  ClearBuffers(node);
  if (nBuffers > 0 && !node.port.haveFormat) return -EIO;
  if (nBuffers > kMaxBuffers) return -ENOSPC;
  for (uint32_t i = 0; i < nBuffers; ++i) {
    if (buffers[i]->n_datas < kChannels || buffers[i]->datas[0].data == nullptr ||
        buffers[i]->datas[1].data == nullptr) {
      spa_log_error(node.log, "buffer %u has no memory", i);
      return -EINVAL;
    }
    node.port.buffers[i] = buffers[i];
    node.port.free[i] = i;
  }
  node.port.nBuffers = nBuffers;
  node.port.nFree = nBuffers;
  return 0;
}

int PortSetIo(void* object, spa_direction direction, uint32_t portId, uint32_t id, void* data,
              size_t) {
  Node& node = Self(object);
  if (direction != PortDirection(node) || portId != 0) return -EINVAL;
  if (id != SPA_IO_Buffers) return -ENOENT;
  node.port.io = static_cast<spa_io_buffers*>(data);
  return 0;
}

// Ignores an id outside the current set and never grows the stack past its array. It does not look
// for duplicates, so callers must hand each buffer back once.
void Recycle(Port& port, uint32_t id) {
  if (id < port.nBuffers && port.nFree < kMaxBuffers) port.free[port.nFree++] = id;
}

int PortReuseBuffer(void* object, uint32_t portId, uint32_t bufferId) {
  Node& node = Self(object);
  // Only the source gives out buffers; the sink reads those the graph fills.
  if (node.sink || portId != 0) return -EINVAL;
  Recycle(node.port, bufferId);
  return 0;
}

// In a graph another node drives, the device's cycle comes with the first of our nodes that runs.
void FollowGraph(Node& node) {
  if (node.position == nullptr) return;
  // A sink that drives has already begun the cycle in OnTimeout. The source always calls
  // BeginCycle, because it may be the first of the two to run.
  if (!node.sink || node.following) {
    node.device->BeginCycle(node.position->clock.position, GraphQuantum(node));
  }
}

// A plane of the graph's buffer: its samples from the chunk's offset, `samples` of them.
const float* PlaneSamples(const spa_data& data, uint32_t& samples) {
  if (data.chunk == nullptr) {
    samples = 0;
    return nullptr;
  }
  const uint32_t offset = std::min(data.chunk->offset, data.maxsize);
  samples = std::min(data.chunk->size, data.maxsize - offset) / kBytesPerSample;
  return reinterpret_cast<const float*>(static_cast<const uint8_t*>(data.data) + offset);
}

int ProcessSink(Node& node) {
  spa_io_buffers* io = node.port.io;
  if (io == nullptr) return -EIO;
  FollowGraph(node);
  if (io->status != SPA_STATUS_HAVE_DATA) return io->status;
  if (io->buffer_id >= node.port.nBuffers) {
    io->status = -EINVAL;
    return io->status;
  }
  const spa_buffer& buffer = *node.port.buffers[io->buffer_id];
  uint32_t leftSamples = 0, rightSamples = 0;
  const float* left = PlaneSamples(buffer.datas[0], leftSamples);
  const float* right = PlaneSamples(buffer.datas[1], rightSamples);
  if (left != nullptr && right != nullptr) {
    node.device->WriteMix(left, right, std::min(leftSamples, rightSamples));
  }
  io->status = SPA_STATUS_OK;
  return SPA_STATUS_HAVE_DATA;
}

// The cycle's input, `given` interleaved frames of it, into the two planes of `frames` samples,
// silence after.
void FillPlanes(const float* input, uint32_t given, float* left, float* right, uint32_t frames) {
  for (uint32_t frame = 0; frame < given; ++frame) {
    left[frame] = input[std::size_t{frame} * kChannels];
    right[frame] = input[std::size_t{frame} * kChannels + 1];
  }
  std::fill(left + given, left + frames, 0.0f);
  std::fill(right + given, right + frames, 0.0f);
}

int ProcessSource(Node& node) {
  spa_io_buffers* io = node.port.io;
  if (io == nullptr) return -EIO;
  if (io->status == SPA_STATUS_HAVE_DATA) return SPA_STATUS_HAVE_DATA;
  if (io->buffer_id < node.port.nBuffers) {
    Recycle(node.port, io->buffer_id);
    io->buffer_id = SPA_ID_INVALID;
  }
  FollowGraph(node);
  if (node.port.nFree == 0) {
    io->status = -EPIPE;
    return io->status;
  }
  const uint32_t id = node.port.free[--node.port.nFree];
  spa_data* planes = node.port.buffers[id]->datas;
  SharedDevice& device = *node.device;
  const uint32_t frames = std::min({GraphQuantum(node), planes[0].maxsize / kBytesPerSample,
                                    planes[1].maxsize / kBytesPerSample});
  const bool current = device.ioRunning() && device.cycles() > 0;
  FillPlanes(device.input(), current ? std::min(frames, device.frames()) : 0,
             static_cast<float*>(planes[0].data), static_cast<float*>(planes[1].data), frames);
  for (uint32_t channel = 0; channel < kChannels; ++channel) {
    if (spa_chunk* chunk = planes[channel].chunk; chunk != nullptr) {
      chunk->offset = 0;
      chunk->size = frames * kBytesPerSample;
      chunk->stride = static_cast<int32_t>(kBytesPerSample);
    }
  }
  io->buffer_id = id;
  io->status = SPA_STATUS_HAVE_DATA;
  return SPA_STATUS_HAVE_DATA;
}

int Process(void* object) {
  Node& node = Self(object);
  return node.sink ? ProcessSink(node) : ProcessSource(node);
}

// Methods not set here stay null from the value initialisation.
const spa_node_methods kNodeMethods = [] {
  spa_node_methods methods{};
  methods.version = SPA_VERSION_NODE_METHODS;
  methods.add_listener = AddListener;
  methods.set_callbacks = SetCallbacks;
  methods.sync = Sync;
  methods.enum_params = EnumParams;
  methods.set_io = SetIo;
  methods.send_command = SendCommand;
  methods.port_enum_params = PortEnumParams;
  methods.port_set_param = PortSetParam;
  methods.port_use_buffers = PortUseBuffers;
  methods.port_set_io = PortSetIo;
  methods.port_reuse_buffer = PortReuseBuffer;
  methods.process = Process;
  return methods;
}();

// The pointer cast holds because the handle is the first member of Node. The interface points into
// the node, so it is valid only until Clear.
int GetInterface(spa_handle* handle, const char* type, void** interface) {
  if (handle == nullptr || interface == nullptr) return -EINVAL;
  if (!spa_streq(type, SPA_TYPE_INTERFACE_Node)) return -ENOENT;
  *interface = &reinterpret_cast<Node*>(handle)->node;
  return 0;
}

// Runs on the data loop, so the timer's callback cannot be running while its source is removed. A
// null loop means the source was never added.
int DoRemoveSources(spa_loop*, bool, uint32_t, const void*, size_t, void* data) {
  Node& node = Self(data);
  if (node.timer.loop != nullptr) spa_loop_remove_source(node.dataLoop, &node.timer);
  return 0;
}

int Clear(spa_handle* handle) {
  if (handle == nullptr) return -EINVAL;
  Node* node = reinterpret_cast<Node*>(handle);
  node->device->UnwatchRate(node->rateWatch);
  if (node->started && node->sink) {
    spa_loop_invoke(node->dataLoop, DoStop, 0, nullptr, 0, true, node);
  }
  if (node->timer.fd >= 0) {
    spa_loop_invoke(node->dataLoop, DoRemoveSources, 0, nullptr, 0, true, node);
    spa_system_close(node->dataSystem, node->timer.fd);
  }
  if (node->latencyEvent.fd >= 0) {
    if (node->latencyEvent.loop != nullptr)
      spa_loop_remove_source(node->mainLoop, &node->latencyEvent);
    spa_system_close(node->mainSystem, node->latencyEvent.fd);
  }
  node->~Node();
  return 0;
}

size_t GetSize(const spa_handle_factory*, const spa_dict*) { return sizeof(Node); }

int Init(const spa_handle_factory* factory, spa_handle* handle, const spa_dict* info,
         const spa_support* support, uint32_t nSupport, bool sink) {
  if (factory == nullptr || handle == nullptr) return -EINVAL;
  Node* node = new (handle) Node;
  node->handle.version = SPA_VERSION_HANDLE;
  node->handle.get_interface = GetInterface;
  node->handle.clear = Clear;
  node->sink = sink;
  node->timer.fd = -1;
  node->latencyEvent.fd = -1;
  node->log = static_cast<spa_log*>(spa_support_find(support, nSupport, SPA_TYPE_INTERFACE_Log));
  node->dataLoop =
      static_cast<spa_loop*>(spa_support_find(support, nSupport, SPA_TYPE_INTERFACE_DataLoop));
  node->mainLoop =
      static_cast<spa_loop*>(spa_support_find(support, nSupport, SPA_TYPE_INTERFACE_Loop));
  node->dataSystem =
      static_cast<spa_system*>(spa_support_find(support, nSupport, SPA_TYPE_INTERFACE_DataSystem));
  node->mainSystem =
      static_cast<spa_system*>(spa_support_find(support, nSupport, SPA_TYPE_INTERFACE_System));
  node->mainUtils = static_cast<spa_loop_utils*>(
      spa_support_find(support, nSupport, SPA_TYPE_INTERFACE_LoopUtils));
  const char* bundle = info != nullptr ? spa_dict_lookup(info, kBundleKey) : nullptr;
  const char* settings = info != nullptr ? spa_dict_lookup(info, kSettingsKey) : nullptr;
  const char* limit = info != nullptr ? spa_dict_lookup(info, "clock.quantum-limit") : nullptr;
  if (limit != nullptr) spa_atou32(limit, &node->quantumLimit, 0);
  node->quantumLimit = std::clamp<uint32_t>(node->quantumLimit, kMaxBufferFrames, 65536);

  const auto fail = [&](int res) {
    node->~Node();
    return res;
  };
  if (node->dataLoop == nullptr || node->mainLoop == nullptr || node->dataSystem == nullptr ||
      node->mainSystem == nullptr || node->mainUtils == nullptr) {
    spa_log_error(node->log, "zentavo: the daemon gave the node no data loop or main loop");
    return fail(-EINVAL);
  }
  if (bundle == nullptr || *bundle == '\0') {
    spa_log_error(node->log, "zentavo: no %s given: the node needs the device's bundle",
                  kBundleKey);
    return fail(-EINVAL);
  }
  std::string error;
  bool reported = false;
  node->device = SharedDevice::Open({bundle, settings != nullptr ? settings : ""},
                                    {node->log, node->dataLoop, node->mainUtils}, error, reported);
  if (node->device == nullptr) {
    // One line for the daemon's log, and no node.
    if (!reported) spa_log_error(node->log, "zentavo: %s", error.c_str());
    return fail(-EIO);
  }
  if (node->device->rate() <= 0) {
    spa_log_error(node->log, "zentavo: the device at %s reports no nominal rate", bundle);
    return fail(-EIO);
  }

  spa_hook_list_init(&node->hooks);
  node->node.iface =
      SPA_INTERFACE_INIT(SPA_TYPE_INTERFACE_Node, SPA_VERSION_NODE, &kNodeMethods, node);

  node->rateText = std::to_string(static_cast<uint32_t>(node->device->rate()));
  uint32_t items = 0;
  if (sink) node->items[items++] = SPA_DICT_ITEM_INIT(SPA_KEY_NODE_DRIVER, "true");
  // The graph runs at the device's rate whenever the device is in it: nothing is resampled.
  node->forceRateItem = items;
  node->items[items++] = SPA_DICT_ITEM_INIT("node.force-rate", node->rateText.c_str());
  // The session manager leaves the nodes unsuspended: the device's IO runs anyway, and a node
  // destroyed within the session manager's suspend timeout can crash it.
  node->items[items++] = SPA_DICT_ITEM_INIT("session.suspend-timeout-seconds", "0");
  node->dict = SPA_DICT_INIT(node->items, items);

  node->infoAll =
      SPA_NODE_CHANGE_MASK_FLAGS | SPA_NODE_CHANGE_MASK_PROPS | SPA_NODE_CHANGE_MASK_PARAMS;
  node->info = SPA_NODE_INFO_INIT();
  if (sink) {
    node->info.max_input_ports = 1;
  } else {
    node->info.max_output_ports = 1;
  }
  node->info.flags = SPA_NODE_FLAG_RT;
  node->params[0] = SPA_PARAM_INFO(SPA_PARAM_IO, SPA_PARAM_INFO_READ);
  node->params[1] = SPA_PARAM_INFO(SPA_PARAM_ProcessLatency, SPA_PARAM_INFO_READ);
  node->info.params = node->params;
  node->info.n_params = 2;

  Port& port = node->port;
  port.infoAll = SPA_PORT_CHANGE_MASK_FLAGS | SPA_PORT_CHANGE_MASK_PARAMS;
  port.info = SPA_PORT_INFO_INIT();
  port.info.flags = SPA_PORT_FLAG_NO_REF | SPA_PORT_FLAG_LIVE;
  port.params[0] = SPA_PARAM_INFO(SPA_PARAM_EnumFormat, SPA_PARAM_INFO_READ);
  port.params[1] = SPA_PARAM_INFO(SPA_PARAM_Format, SPA_PARAM_INFO_WRITE);
  port.params[2] = SPA_PARAM_INFO(SPA_PARAM_IO, SPA_PARAM_INFO_READ);
  port.params[3] = SPA_PARAM_INFO(SPA_PARAM_Buffers, 0);
  port.params[4] = SPA_PARAM_INFO(SPA_PARAM_Latency, SPA_PARAM_INFO_READ);
  port.info.params = port.params;
  port.info.n_params = 5;
  port.latency[SPA_DIRECTION_INPUT] = SPA_LATENCY_INFO(SPA_DIRECTION_INPUT);
  port.latency[SPA_DIRECTION_OUTPUT] = SPA_LATENCY_INFO(SPA_DIRECTION_OUTPUT);
  UpdateLatency(*node, kDefaultQuantum);
  node->port.params[4].user = node->params[1].user = 0;
  node->roundTripQuantum = kDefaultQuantum;

  if (sink) {
    node->timer.func = OnTimeout;
    node->timer.data = node;
    node->timer.fd = spa_system_timerfd_create(node->dataSystem, CLOCK_MONOTONIC,
                                               SPA_FD_CLOEXEC | SPA_FD_NONBLOCK);
    node->timer.mask = SPA_IO_IN;
    node->latencyEvent.func = OnLatencyEvent;
    node->latencyEvent.data = node;
    node->latencyEvent.fd =
        spa_system_eventfd_create(node->mainSystem, SPA_FD_CLOEXEC | SPA_FD_NONBLOCK);
    node->latencyEvent.mask = SPA_IO_IN;
    if (node->timer.fd < 0 || node->latencyEvent.fd < 0) {
      spa_log_error(node->log, "zentavo: cannot make the sink's timer: %s",
                    spa_strerror(node->timer.fd < 0 ? node->timer.fd : node->latencyEvent.fd));
      if (node->timer.fd >= 0) spa_system_close(node->dataSystem, node->timer.fd);
      if (node->latencyEvent.fd >= 0) spa_system_close(node->mainSystem, node->latencyEvent.fd);
      return fail(-EIO);
    }
    spa_loop_add_source(node->dataLoop, &node->timer);
    spa_loop_add_source(node->mainLoop, &node->latencyEvent);
  }
  node->rateWatch = node->device->WatchRate([node] { OnRateChanged(*node); });
  return 0;
}

int InitSink(const spa_handle_factory* factory, spa_handle* handle, const spa_dict* info,
             const spa_support* support, uint32_t nSupport) {
  return Init(factory, handle, info, support, nSupport, true);
}

int InitSource(const spa_handle_factory* factory, spa_handle* handle, const spa_dict* info,
               const spa_support* support, uint32_t nSupport) {
  return Init(factory, handle, info, support, nSupport, false);
}

const spa_interface_info kInterfaces[] = {{SPA_TYPE_INTERFACE_Node}};

// index is the caller's cursor: 1 is returned with an entry and the cursor moved on, and 0 when
// there are no more.
int EnumInterfaceInfo(const spa_handle_factory*, const spa_interface_info** info, uint32_t* index) {
  if (info == nullptr || index == nullptr) return -EINVAL;
  if (*index > 0) return 0;
  *info = &kInterfaces[(*index)++];
  return 1;
}

const spa_dict_item kSinkInfoItems[] = {
    {SPA_KEY_FACTORY_DESCRIPTION, "The loopback device's output, driving the graph"}};
const spa_dict_item kSourceInfoItems[] = {
    {SPA_KEY_FACTORY_DESCRIPTION, "The loopback device's input"}};
const spa_dict kSinkInfo = SPA_DICT_INIT_ARRAY(kSinkInfoItems);
const spa_dict kSourceInfo = SPA_DICT_INIT_ARRAY(kSourceInfoItems);

}  // namespace

// The two factories differ in their name, their description and the init function, which fixes the
// node's direction.
const spa_handle_factory kDeviceSinkFactory = {
    SPA_VERSION_HANDLE_FACTORY, kDeviceSinkFactoryName, &kSinkInfo, GetSize, InitSink,
    EnumInterfaceInfo};
const spa_handle_factory kDeviceSourceFactory = {
    SPA_VERSION_HANDLE_FACTORY, kDeviceSourceFactoryName, &kSourceInfo, GetSize, InitSource,
    EnumInterfaceInfo};

}  // namespace plugin_host

// The plugin's entry point, called repeatedly with an index that starts at 0. It yields the sink's
// factory, then the source's, and returns 0 on the third call without moving the index.
extern "C" SPA_EXPORT int spa_handle_factory_enum(const spa_handle_factory** factory,
                                                  uint32_t* index) {
  if (factory == nullptr || index == nullptr) return -EINVAL;
  switch (*index) {
    case 0:
      *factory = &plugin_host::kDeviceSinkFactory;
      break;
    case 1:
      *factory = &plugin_host::kDeviceSourceFactory;
      break;
    default:
      return 0;
  }
  ++*index;
  return 1;
}
