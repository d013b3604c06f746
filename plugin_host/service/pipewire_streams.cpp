/*
 * Runs one playback and one capture stream on a PipeWire thread loop and passes their buffers to
 * an IoClient. Start only arms the object and waits. The playback callback picks the starting
 * graph position once the capture callback has reported the right rate, and both callbacks then
 * compare their cycle's position with it. The control thread and the callbacks share state through
 * atomics in Impl. Neither the starting position nor the stop flag is ever reset, so one object
 * serves one run.
 */
#include "pipewire_streams.h"

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace plugin_host {

struct PipeWireLoop::Impl {
  IoClient& client;
  PipeWireLoopOptions options;
  pw_thread_loop* thread = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_stream* playback = nullptr;
  pw_stream* capture = nullptr;
  // The streams' listener lists link through these hooks, so they must stay in place until the
  // streams are destroyed.
  spa_hook playListener{}, captureListener{};
  // Null until PipeWire supplies the position area, so the callbacks test for null before reading
  // the clock.
  spa_io_position* playPosition = nullptr;
  spa_io_position* capturePosition = nullptr;
  std::atomic<bool> armed{false}, stopped{false}, captureRunning{false};
  // The graph position of the first cycle the client takes part in; -1 until chosen.
  std::atomic<int64_t> start{-1};
  std::atomic<UInt64> cycles{0}, missed{0};
  std::atomic<UInt32> quantum{0};
  // Position at which the next recorded cycle should begin, or -1 before the first. Only OnCapture
  // touches it, so it needs no atomic.
  int64_t nextCapture = -1;

  Impl(IoClient& c, const PipeWireLoopOptions& o) : client(c), options(o) {}
  // A null position counts as no match. The graph rate is a fraction such as 1/48000, so the
  // denominator is what is compared with the rate in Hz.
  bool RateMatches(const spa_io_position* position) const {
    return position != nullptr && position->clock.rate.denom == options.rate;
  }
};

namespace {

void OnPlayIo(void* data, uint32_t id, void* area, uint32_t) {
  if (id == SPA_IO_Position)
    static_cast<PipeWireLoop::Impl*>(data)->playPosition = static_cast<spa_io_position*>(area);
}

void OnCaptureIo(void* data, uint32_t id, void* area, uint32_t) {
  if (id == SPA_IO_Position)
    static_cast<PipeWireLoop::Impl*>(data)->capturePosition = static_cast<spa_io_position*>(area);
}

void OnPlay(void* data) {
  auto& loop = *static_cast<PipeWireLoop::Impl*>(data);
  pw_buffer* buffer = pw_stream_dequeue_buffer(loop.playback);
  if (buffer == nullptr) return;
  spa_data& d = buffer->buffer->datas[0];
  auto* out = static_cast<float*>(d.data);
  // A stereo float frame takes 8 bytes, so a buffer of 8192 bytes caps this at 1024 frames. A
  // request for 512 gives 512; a request of 0 means no hint and falls back to 1024, still under
  // the cap.
  const auto frames = static_cast<UInt32>(std::min<uint64_t>(
      d.maxsize / (2 * sizeof(float)), buffer->requested ? buffer->requested : 1024));
  const spa_io_position* position = loop.playPosition;
  int64_t start = loop.start.load();
  // The client starts on the cycle after the one that chose it, so that the capture stream,
  // whichever of the two runs first in a cycle, sees the choice in time.
  if (start < 0 && loop.armed.load() && loop.captureRunning.load() && loop.RateMatches(position)) {
    // With a position of 10240 and a duration of 512 the start is 10752: both streams skip the
    // current cycle and take part from the next.
    start = static_cast<int64_t>(position->clock.position + position->clock.duration);
    loop.start.store(start);
  }
  if (start >= 0 && !loop.stopped.load() && position != nullptr &&
      static_cast<int64_t>(position->clock.position) >= start) {
    loop.client.Play(out, frames);
  } else {
    // The buffer is queued whether or not the client plays, so it has to be filled with silence
    // rather than left with old samples.
    std::fill(out, out + std::size_t{frames} * 2, 0.0f);
  }
  d.chunk->offset = 0;
  d.chunk->stride = 2 * sizeof(float);
  d.chunk->size = frames * 2 * static_cast<uint32_t>(sizeof(float));
  pw_stream_queue_buffer(loop.playback, buffer);
}

void OnCapture(void* data) {
  auto& loop = *static_cast<PipeWireLoop::Impl*>(data);
  pw_buffer* buffer = pw_stream_dequeue_buffer(loop.capture);
  if (buffer == nullptr) return;
  const spa_data& d = buffer->buffer->datas[0];
  const spa_io_position* position = loop.capturePosition;
  // Set before the start is read and never cleared: one cycle at the right rate is enough to let
  // OnPlay choose the start.
  if (loop.RateMatches(position)) loop.captureRunning.store(true);
  const int64_t start = loop.start.load();
  if (start >= 0 && !loop.stopped.load() && position != nullptr && d.data != nullptr &&
      static_cast<int64_t>(position->clock.position) >= start) {
    const auto frames =
        static_cast<UInt32>(std::min(d.chunk->size, d.maxsize) / (2 * sizeof(float)));
    const auto at = static_cast<int64_t>(position->clock.position);
    // If 1024 was expected and the cycle begins at 2048 with 512 frames, two cycles were missed.
    // The test on frames also keeps the division from dividing by zero.
    if (loop.nextCapture >= 0 && at > loop.nextCapture && frames > 0)
      loop.missed.fetch_add(static_cast<UInt64>((at - loop.nextCapture) / frames));
    loop.nextCapture = at + frames;
    loop.quantum.store(frames);
    loop.cycles.fetch_add(1);
    loop.client.Record(
        static_cast<const float*>(SPA_PTROFF(d.data, d.chunk->offset % d.maxsize, void)), frames);
  }
  // Reached on skipped cycles too, since a buffer that is not returned would be lost to the
  // stream.
  pw_stream_queue_buffer(loop.capture, buffer);
}

// The stream keeps a pointer to this table, so it has static lifetime. Callbacks left null are not
// called.
const pw_stream_events kPlayEvents = [] {
  pw_stream_events e{};
  e.version = PW_VERSION_STREAM_EVENTS;
  e.io_changed = OnPlayIo;
  e.process = OnPlay;
  return e;
}();

const pw_stream_events kCaptureEvents = [] {
  pw_stream_events e{};
  e.version = PW_VERSION_STREAM_EVENTS;
  e.io_changed = OnCaptureIo;
  e.process = OnCapture;
  return e;
}();

// Call with the thread loop locked and the core connected. Returns null if the stream cannot be
// created, which Start later reports.
pw_stream* MakeStream(PipeWireLoop::Impl& loop, bool playback) {
  const std::string& target = playback ? loop.options.sink : loop.options.source;
  const std::string rate = "1/" + std::to_string(loop.options.rate);
  // The node rate is requested and resampling disabled so that samples pass through unconverted.
  // The stream takes ownership of the properties.
  pw_properties* props = pw_properties_new(
      PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, playback ? "Playback" : "Capture",
      PW_KEY_MEDIA_ROLE, "Test", PW_KEY_TARGET_OBJECT, target.c_str(), PW_KEY_NODE_RATE,
      rate.c_str(), "resample.disable", "true", PW_KEY_NODE_DONT_RECONNECT, "true", nullptr);
  if (!playback && loop.options.sourceIsMonitor)
    pw_properties_set(props, PW_KEY_STREAM_CAPTURE_SINK, "true");
  pw_stream* stream = pw_stream_new(
      loop.core, playback ? "plugin-host loopback play" : "plugin-host loopback record", props);
  if (stream == nullptr) return nullptr;
  pw_stream_add_listener(stream, playback ? &loop.playListener : &loop.captureListener,
                         playback ? &kPlayEvents : &kCaptureEvents, &loop);
  std::array<uint8_t, 1024> buffer{};
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer.data(), buffer.size());
  spa_audio_info_raw format{};
  format.format = SPA_AUDIO_FORMAT_F32;
  format.rate = loop.options.rate;
  format.channels = 2;
  format.position[0] = SPA_AUDIO_CHANNEL_FL;
  format.position[1] = SPA_AUDIO_CHANNEL_FR;
  const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &format)};
  // Real-time processing runs the process callbacks on PipeWire's data thread, not the loop
  // thread, hence the atomics in Impl. Mapped buffers let those callbacks use the data pointers
  // directly.
  pw_stream_connect(
      stream, playback ? PW_DIRECTION_OUTPUT : PW_DIRECTION_INPUT, PW_ID_ANY,
      static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                   PW_STREAM_FLAG_RT_PROCESS),
      params, 1);
  return stream;
}

std::once_flag pipewireInit;

}  // namespace

PipeWireLoop::PipeWireLoop(IoClient& client, const PipeWireLoopOptions& options)
    : impl_(std::make_unique<Impl>(client, options)) {
  // Several loops may be created in one process, yet the library is initialised once.
  std::call_once(pipewireInit, [] { pw_init(nullptr, nullptr); });
  Impl& loop = *impl_;
  loop.thread = pw_thread_loop_new("plugin-host loopback", nullptr);
  if (loop.thread == nullptr) throw std::runtime_error("cannot start a PipeWire client thread");
  loop.context = pw_context_new(pw_thread_loop_get_loop(loop.thread), nullptr, 0);
  if (loop.context == nullptr || pw_thread_loop_start(loop.thread) != 0) {
    if (loop.context != nullptr) pw_context_destroy(loop.context);
    pw_thread_loop_destroy(loop.thread);
    throw std::runtime_error("cannot start a PipeWire client");
  }
  // The loop thread is already running, so the core and streams may only be touched under its
  // lock.
  pw_thread_loop_lock(loop.thread);
  loop.core = pw_context_connect(loop.context, nullptr, 0);
  if (loop.core != nullptr) {
    loop.capture = MakeStream(loop, false);
    loop.playback = MakeStream(loop, true);
  }
  pw_thread_loop_unlock(loop.thread);
  if (loop.core == nullptr) {
    impl_.reset();
    throw std::runtime_error("cannot connect to the PipeWire daemon");
  }
}

// Streams go before the core that carries them, under the lock. The lock is released before
// stopping, because stopping joins a thread that may need it. The context goes before the loop it
// runs on.
PipeWireLoop::~PipeWireLoop() {
  if (!impl_) return;
  Impl& loop = *impl_;
  pw_thread_loop_lock(loop.thread);
  if (loop.playback != nullptr) pw_stream_destroy(loop.playback);
  if (loop.capture != nullptr) pw_stream_destroy(loop.capture);
  if (loop.core != nullptr) pw_core_disconnect(loop.core);
  pw_thread_loop_unlock(loop.thread);
  pw_thread_loop_stop(loop.thread);
  pw_context_destroy(loop.context);
  pw_thread_loop_destroy(loop.thread);
}

Status PipeWireLoop::Start(std::chrono::milliseconds timeout) {
  Impl& loop = *impl_;
  if (loop.playback == nullptr || loop.capture == nullptr) return Fail("cannot create the streams");
  loop.armed.store(true);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Polls every 10 ms for the position OnPlay stores. Success means the starting cycle is chosen,
  // not that the client has already been called.
  while (loop.start.load() < 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return Fail("the streams did not both run at " + std::to_string(loop.options.rate) +
                  " Hz linked to " + loop.options.sink + " and " + loop.options.source);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

void PipeWireLoop::Stop() {
  // A cycle already past its check may still finish; the streams, destroyed before the client,
  // end the rest.
  impl_->stopped.store(true);
}

PipeWireLoopStats PipeWireLoop::stats() const {
  // Each counter is loaded separately, so values read during a run may come from neighbouring
  // cycles.
  return {impl_->cycles.load(), impl_->missed.load(), impl_->quantum.load()};
}

}  // namespace plugin_host
