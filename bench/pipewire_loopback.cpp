// Our device beside PipeWire's own null sink, in one private session: the same file played into
// each sink and recorded back (from our source, from the null sink's monitor) by two streams of
// one client, as pw-play and pw-record would, so that both run in the same graph cycles and the
// round-trip latency can be counted in the graph's own positions. Reports latency, exactness and
// the CPU time of the serving process (plugin-host serve; for the null sink, the PipeWire daemon,
// where it runs) and of the daemon, per second of audio, at quanta 256 and 1024.
#include <dirent.h>
#include <pipewire/pipewire.h>
#include <signal.h>
#include <spa/param/audio/format-utils.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "signal_analysis.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr unsigned kRate = 48000;
constexpr std::size_t kSeconds = 4;

pid_t Spawn(const std::vector<std::string>& arguments, bool quiet) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (quiet) {
      std::FILE* null = std::fopen("/dev/null", "w");
      ::dup2(::fileno(null), 1);
      ::dup2(::fileno(null), 2);
    }
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

int RunQuietly(const std::vector<std::string>& arguments) {
  int status = 0;
  ::waitpid(Spawn(arguments, true), &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Capture(const std::string& command) {
  std::string out;
  if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
    std::array<char, 4096> chunk{};
    while (std::size_t got = std::fread(chunk.data(), 1, chunk.size(), pipe))
      out.append(chunk.data(), got);
    ::pclose(pipe);
  }
  return out;
}

// The CPU time of a process, all its threads, in seconds: the scheduler's own count, in
// nanoseconds (the clock ticks of /proc/PID/stat are too coarse for a few seconds of audio).
double CpuSeconds(pid_t pid) {
  double total = 0;
  std::error_code error;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream schedstat(task.path() / "schedstat");
    unsigned long long nanoseconds = 0;
    if (schedstat >> nanoseconds) total += static_cast<double>(nanoseconds) / 1e9;
  }
  return total;
}

// The PipeWire daemon of this session: the "pipewire" process whose XDG_RUNTIME_DIR is ours.
std::optional<pid_t> DaemonPid() {
  const std::string runtime = std::string("XDG_RUNTIME_DIR=") + std::getenv("XDG_RUNTIME_DIR");
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream comm(entry.path() / "comm");
    std::string command;
    std::getline(comm, command);
    if (command != "pipewire") continue;
    std::ifstream environ(entry.path() / "environ");
    for (std::string variable; std::getline(environ, variable, '\0');) {
      if (variable == runtime) return static_cast<pid_t>(std::stol(name));
    }
  }
  return std::nullopt;
}

// A playback and a capture stream of one client, in one graph.
struct Loop {
  std::vector<float> signal;
  std::vector<float> recorded;
  std::atomic<bool> playing{false};
  std::size_t played = 0;
  int64_t firstPlayed = -1;    // graph position of the first frame played
  int64_t firstSounding = -1;  // graph position of the first frame recorded with sound
  std::size_t recordedAt = 0;
  pw_stream* playback = nullptr;
  pw_stream* capture = nullptr;
  spa_io_position* playPosition = nullptr;
  spa_io_position* capturePosition = nullptr;
  spa_hook playListener{}, captureListener{};
};

void OnPlayIo(void* data, uint32_t id, void* area, uint32_t) {
  if (id == SPA_IO_Position)
    static_cast<Loop*>(data)->playPosition = static_cast<spa_io_position*>(area);
}
void OnCaptureIo(void* data, uint32_t id, void* area, uint32_t) {
  if (id == SPA_IO_Position)
    static_cast<Loop*>(data)->capturePosition = static_cast<spa_io_position*>(area);
}

void OnPlay(void* data) {
  auto& loop = *static_cast<Loop*>(data);
  pw_buffer* buffer = pw_stream_dequeue_buffer(loop.playback);
  if (buffer == nullptr) return;
  spa_data& d = buffer->buffer->datas[0];
  auto* out = static_cast<float*>(d.data);
  std::size_t frames =
      std::min<std::size_t>(d.maxsize / 8, buffer->requested ? buffer->requested : 1024);
  for (std::size_t i = 0; i < frames * 2; ++i) out[i] = 0.0f;
  if (loop.playing.load() && loop.played * 2 < loop.signal.size()) {
    if (loop.firstPlayed < 0 && loop.playPosition != nullptr)
      loop.firstPlayed = static_cast<int64_t>(loop.playPosition->clock.position);
    const std::size_t n = std::min(frames * 2, loop.signal.size() - loop.played * 2);
    std::copy_n(loop.signal.begin() + static_cast<std::ptrdiff_t>(loop.played * 2), n, out);
    loop.played += n / 2;
  }
  d.chunk->offset = 0;
  d.chunk->stride = 8;
  d.chunk->size = static_cast<uint32_t>(frames * 8);
  pw_stream_queue_buffer(loop.playback, buffer);
}

void OnCapture(void* data) {
  auto& loop = *static_cast<Loop*>(data);
  pw_buffer* buffer = pw_stream_dequeue_buffer(loop.capture);
  if (buffer == nullptr) return;
  spa_data& d = buffer->buffer->datas[0];
  const auto* in = static_cast<const float*>(d.data);
  const std::size_t samples =
      std::min<std::size_t>(d.chunk->size / 4, loop.recorded.size() - loop.recordedAt);
  if (loop.playing.load()) {
    for (std::size_t i = 0; i < samples; ++i) {
      if (loop.firstSounding < 0 && in[i] != 0.0f && loop.capturePosition != nullptr)
        loop.firstSounding = static_cast<int64_t>(loop.capturePosition->clock.position + i / 2);
    }
    std::copy_n(in, samples, loop.recorded.begin() + static_cast<std::ptrdiff_t>(loop.recordedAt));
    loop.recordedAt += samples;
  }
  pw_stream_queue_buffer(loop.capture, buffer);
}

struct Row {
  std::string device;
  unsigned quantum = 0;
  int64_t latency = -1;
  bool exact = false;
  double servingCpu = 0, daemonCpu = 0;
};

pw_stream* MakeStream(pw_core* core, const char* name, const std::string& target, bool monitor,
                      bool playback, Loop& loop) {
  pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY,
                                           playback ? "Playback" : "Capture", PW_KEY_TARGET_OBJECT,
                                           target.c_str(), nullptr);
  if (monitor) pw_properties_set(props, PW_KEY_STREAM_CAPTURE_SINK, "true");
  static const pw_stream_events playEvents = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.io_changed = OnPlayIo;
    e.process = OnPlay;
    return e;
  }();
  static const pw_stream_events captureEvents = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.io_changed = OnCaptureIo;
    e.process = OnCapture;
    return e;
  }();
  pw_stream* stream = pw_stream_new(core, name, props);
  pw_stream_add_listener(stream, playback ? &loop.playListener : &loop.captureListener,
                         playback ? &playEvents : &captureEvents, &loop);
  std::array<uint8_t, 1024> buffer{};
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer.data(), buffer.size());
  spa_audio_info_raw format{};
  format.format = SPA_AUDIO_FORMAT_F32;
  format.rate = kRate;
  format.channels = 2;
  format.position[0] = SPA_AUDIO_CHANNEL_FL;
  format.position[1] = SPA_AUDIO_CHANNEL_FR;
  const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &format)};
  pw_stream_connect(
      stream, playback ? PW_DIRECTION_OUTPUT : PW_DIRECTION_INPUT, PW_ID_ANY,
      static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                   PW_STREAM_FLAG_RT_PROCESS),
      params, 1);
  return stream;
}

Row Measure(const std::string& device, unsigned quantum, const std::string& sink,
            const std::string& captureTarget, bool monitor, pid_t serving) {
  Row row{device, quantum};
  Loop loop;
  loop.signal = plugin_host::MakeTestSignal(kSeconds * kRate);
  loop.recorded.assign((kSeconds + 1) * kRate * 2, 0.0f);
  pw_thread_loop* thread = pw_thread_loop_new("bench", nullptr);
  pw_context* context = pw_context_new(pw_thread_loop_get_loop(thread), nullptr, 0);
  pw_thread_loop_start(thread);
  pw_thread_loop_lock(thread);
  pw_core* core = pw_context_connect(context, nullptr, 0);
  if (core == nullptr) {
    pw_thread_loop_unlock(thread);
    std::fprintf(stderr, "pipewire_loopback: no PipeWire daemon\n");
    std::exit(1);
  }
  loop.capture = MakeStream(core, "bench-record", captureTarget, monitor, false, loop);
  loop.playback = MakeStream(core, "bench-play", sink, false, true, loop);
  pw_thread_loop_unlock(thread);
  std::this_thread::sleep_for(1500ms);  // linked and running

  const auto daemon = DaemonPid();
  const double servingBefore = CpuSeconds(serving), daemonBefore = daemon ? CpuSeconds(*daemon) : 0;
  loop.playing = true;
  std::this_thread::sleep_for(std::chrono::seconds(kSeconds) + 700ms);
  loop.playing = false;
  row.servingCpu = (CpuSeconds(serving) - servingBefore) / kSeconds;
  row.daemonCpu = daemon ? (CpuSeconds(*daemon) - daemonBefore) / kSeconds : 0;

  pw_thread_loop_lock(thread);
  pw_stream_destroy(loop.playback);
  pw_stream_destroy(loop.capture);
  pw_core_disconnect(core);
  pw_thread_loop_unlock(thread);
  pw_thread_loop_stop(thread);
  pw_context_destroy(context);
  pw_thread_loop_destroy(thread);

  loop.recorded.resize(loop.recordedAt);
  if (loop.firstPlayed >= 0 && loop.firstSounding >= 0)
    row.latency = loop.firstSounding - loop.firstPlayed;
  row.exact =
      plugin_host::AnalyseLoopback(loop.signal, loop.recorded, 1.0f, 1.0f, loop.recorded.size() / 2)
          .exact;
  return row;
}

bool WaitFor(const std::string& command, const std::string& text) {
  for (int i = 0; i < 100; ++i) {
    if (Capture(command).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("PIPEWIRE_BENCH_SESSION") == nullptr) {
    ::setenv("PIPEWIRE_BENCH_SESSION", "1", 1);
    std::vector<char*> arguments{const_cast<char*>(PIPEWIRE_SESSION), argv[0], nullptr};
    ::execv(PIPEWIRE_SESSION, arguments.data());
    std::perror("pipewire_loopback: cannot start " PIPEWIRE_SESSION);
    return 1;
  }
  (void)argc;
  pw_init(nullptr, nullptr);
  const std::string settings =
      (fs::temp_directory_path() / "pipewire-loopback-bench.plist").string();
  std::vector<Row> rows;
  const auto daemon = DaemonPid();
  for (unsigned quantum : {256u, 1024u}) {
    const pid_t serve = Spawn(
        {PLUGIN_HOST, "serve", "--buffer-size", std::to_string(quantum), "--settings", settings},
        true);
    if (!WaitFor("pw-cli ls Node", "ZentavoAudioDevice_UID.sink")) {
      std::fprintf(stderr, "pipewire_loopback: the device's nodes did not appear\n");
      return 1;
    }
    RunQuietly({PLUGIN_HOST, "set", "device", "nsrt", std::to_string(kRate)});
    WaitFor("pactl list short sinks", std::to_string(kRate) + "Hz");
    rows.push_back(Measure("Zentavo Audio Device", quantum, "ZentavoAudioDevice_UID.sink",
                           "ZentavoAudioDevice_UID.source", false, serve));
    ::kill(serve, SIGTERM);
    ::waitpid(serve, nullptr, 0);

    const std::string module = Capture(
        "pactl load-module module-null-sink sink_name=bench_null "
        "rate=" +
        std::to_string(kRate) + " channels=2");
    RunQuietly(
        {"pw-metadata", "-n", "settings", "0", "clock.force-quantum", std::to_string(quantum)});
    WaitFor("pw-cli ls Node", "bench_null");
    rows.push_back(Measure("null sink", quantum, "bench_null", "bench_null", true,
                           daemon.value_or(::getpid())));
    RunQuietly({"pw-metadata", "-n", "settings", "0", "clock.force-quantum", "0"});
    RunQuietly({"pactl", "unload-module", std::to_string(std::atoi(module.c_str()))});
  }
  fs::remove(settings);
  std::printf("%-22s %8s %16s %7s %22s %18s\n", "device", "quantum", "latency (frames)", "exact",
              "serving CPU (ms/s)", "daemon CPU (ms/s)");
  for (const Row& row : rows) {
    std::printf("%-22s %8u %16lld %7s %22.2f %18.2f\n", row.device.c_str(), row.quantum,
                static_cast<long long>(row.latency), row.exact ? "yes" : "no",
                row.servingCpu * 1000, row.daemonCpu * 1000);
  }
  std::printf(
      "serving process: plugin-host serve for the device; the PipeWire daemon, which runs "
      "the null sink, for it\n");
  return 0;
}
