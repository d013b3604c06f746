// Our device beside PipeWire's own null sink, in one private session: the same signal played into
// each sink and recorded back (from our source, from the null sink's monitor) by the two streams
// of plugin-host loopback's PipeWire client, as pw-play and pw-record would, starting on one
// graph cycle, so that the round-trip latency is counted in the graph's own positions. The device
// runs two ways: inside the daemon (our SPA plugin, its nodes made by the drop-in) and isolated in
// plugin-host serve --isolated. Reports latency, exactness, the CPU time of the daemon and of any
// process of ours (serve) per second of audio, and their context switches per graph cycle, at
// quanta 256 and 1024, interleaved, over BENCH_REPEAT (6) repetitions: each a median with its
// range. BENCH_QUANTA (256,1024) and BENCH_DEVICES (null,daemon,serve) choose what runs. Every
// process of the session runs on the CPUs the bench is started on (taskset -c 0,1 ...).
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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

#include "pipewire_streams.h"
#include "process_timing.h"
#include "signal_analysis.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr unsigned kRate = 48000;
constexpr std::size_t kSeconds = 4;

// Runs a program with the bench's environment and `overrides` ("NAME=value") on top of it.
pid_t Spawn(const std::vector<std::string>& arguments, bool quiet,
            const std::vector<std::string>& overrides = {}) {
  std::vector<std::string> environment;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    const std::string entry = *variable;
    const bool overridden = std::any_of(overrides.begin(), overrides.end(), [&](const auto& o) {
      return entry.compare(0, o.find('=') + 1, o, 0, o.find('=') + 1) == 0;
    });
    if (!overridden) environment.push_back(entry);
  }
  environment.insert(environment.end(), overrides.begin(), overrides.end());
  std::vector<char*> argv, envp;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (quiet) {
      std::FILE* null = std::fopen("/dev/null", "w");
      ::dup2(::fileno(null), 1);
      ::dup2(::fileno(null), 2);
    }
    ::execvpe(argv[0], argv.data(), envp.data());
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

// The CPU time of a process in seconds, the scheduler's own count, in nanoseconds (the clock
// ticks of /proc/PID/stat are too coarse for a few seconds of audio): of all its threads, and of
// those but its main thread (the daemon's data thread, where the graph runs).
struct CpuTime {
  double all = 0, besideMain = 0;
};
CpuTime CpuSeconds(pid_t pid) {
  CpuTime time;
  std::error_code error;
  const std::string main = std::to_string(pid);
  for (const auto& task : fs::directory_iterator("/proc/" + main + "/task", error)) {
    std::ifstream schedstat(task.path() / "schedstat");
    unsigned long long nanoseconds = 0;
    if (!(schedstat >> nanoseconds)) continue;
    time.all += static_cast<double>(nanoseconds) / 1e9;
    if (task.path().filename() != main) time.besideMain += static_cast<double>(nanoseconds) / 1e9;
  }
  return time;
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

// Plays the signal once and records as much as there is room for.
class Recorder : public plugin_host::IoClient {
 public:
  Recorder(std::vector<float> signal, std::size_t recordFrames)
      : signal_(std::move(signal)), recorded_(recordFrames * 2, 0.0f) {}

  void Play(float* mix, UInt32 frames) override {
    const std::size_t n = std::min<std::size_t>(frames * 2, signal_.size() - played_);
    std::copy_n(signal_.begin() + static_cast<std::ptrdiff_t>(played_), n, mix);
    std::fill(mix + n, mix + std::size_t{frames} * 2, 0.0f);
    played_ += n;
  }
  void Record(const float* input, UInt32 frames) override {
    const std::size_t n = std::min<std::size_t>(frames * 2, recorded_.size() - recordedAt_);
    std::copy_n(input, n, recorded_.begin() + static_cast<std::ptrdiff_t>(recordedAt_));
    recordedAt_ += n;
  }
  const std::vector<float>& signal() const { return signal_; }
  std::vector<float> recording() const {
    return {recorded_.begin(), recorded_.begin() + static_cast<std::ptrdiff_t>(recordedAt_)};
  }

 private:
  std::vector<float> signal_, recorded_;
  std::size_t played_ = 0, recordedAt_ = 0;
};

// Context switches of a process, all its threads, voluntary or not.
double ContextSwitches(pid_t pid) {
  double total = 0;
  std::error_code error;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
          line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        total += std::stod(line.substr(line.find(':') + 1));
    }
  }
  return total;
}

struct Row {
  std::string device;
  unsigned quantum = 0;
  int round = 0;
  int64_t latency = -1;
  bool exact = false;
  double servingCpu = 0, daemonCpu = 0;  // seconds per second of audio
  double daemonDataCpu = 0;              // of daemonCpu, the threads beside its main thread
  double switchesPerCycle = 0;           // daemon and serving process together
};

double TotalMilliseconds(const Row& row) { return (row.servingCpu + row.daemonCpu) * 1000; }

std::optional<Row> MeasureOnce(const std::string& device, unsigned quantum, int round,
                               const std::string& sink, const std::string& captureTarget,
                               bool monitor, pid_t serving) {
  Row row{device, quantum, round};
  Recorder recorder(plugin_host::MakeTestSignal(kSeconds * kRate), (kSeconds + 1) * kRate);
  plugin_host::PipeWireLoopOptions options;
  options.sink = sink;
  options.source = captureTarget;
  options.sourceIsMonitor = monitor;
  options.rate = kRate;
  std::optional<plugin_host::PipeWireLoop> loop;
  try {
    loop.emplace(recorder, options);
  } catch (const std::runtime_error& error) {
    std::fprintf(stderr, "pipewire_loopback: %s\n", error.what());
    std::exit(1);
  }
  std::this_thread::sleep_for(1500ms);  // linked and running

  const auto daemon = DaemonPid();
  const bool apart = daemon && serving != *daemon;
  const auto switches = [&] {
    return (daemon ? ContextSwitches(*daemon) : 0) + (apart ? ContextSwitches(serving) : 0);
  };
  const CpuTime servingBefore = apart ? CpuSeconds(serving) : CpuTime{},
                daemonBefore = daemon ? CpuSeconds(*daemon) : CpuTime{};
  const double switchesBefore = switches();
  if (const plugin_host::Status started = loop->Start(5s); !started) {
    std::fprintf(stderr, "pipewire_loopback: %s\n", started.error().c_str());
    return std::nullopt;
  }
  std::this_thread::sleep_for(std::chrono::seconds(kSeconds) + 700ms);
  const double elapsed = kSeconds + 0.7;
  const CpuTime servingAfter = apart ? CpuSeconds(serving) : CpuTime{},
                daemonAfter = daemon ? CpuSeconds(*daemon) : CpuTime{};
  row.servingCpu = (servingAfter.all - servingBefore.all) / elapsed;
  row.daemonCpu = (daemonAfter.all - daemonBefore.all) / elapsed;
  row.daemonDataCpu = (daemonAfter.besideMain - daemonBefore.besideMain) / elapsed;
  row.switchesPerCycle = (switches() - switchesBefore) / (elapsed * kRate / quantum);
  loop.reset();

  // Both streams start on one graph cycle: the latency is the round trip through the graph.
  const auto recorded = recorder.recording();
  const auto analysis =
      plugin_host::AnalyseLoopback(recorder.signal(), recorded, 1.0f, 1.0f, recorded.size() / 2);
  if (analysis.latency) row.latency = static_cast<int64_t>(*analysis.latency);
  row.exact = analysis.exact;
  return row;
}

// A loaded machine may keep the streams from starting in time: tried again, three times at most.
// Each run is told on standard error as it ends.
Row Measure(const std::string& device, unsigned quantum, int round, const std::string& sink,
            const std::string& captureTarget, bool monitor, pid_t serving) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (auto row = MeasureOnce(device, quantum, round, sink, captureTarget, monitor, serving)) {
      std::fprintf(stderr,
                   "pipewire_loopback: round %d, %s at %u: %s, CPU ms/s %.2f (daemon %.2f, its "
                   "data thread %.2f), %.2f switches per cycle\n",
                   round + 1, device.c_str(), quantum, row->exact ? "exact" : "inexact",
                   TotalMilliseconds(*row), row->daemonCpu * 1000, row->daemonDataCpu * 1000,
                   row->switchesPerCycle);
      return *row;
    }
  }
  std::exit(1);
}

bool WaitFor(const std::string& command, const std::string& text) {
  for (int i = 0; i < 100; ++i) {
    if (Capture(command).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// The in-daemon device's nodes, named apart from serve's, so that both can be in one session.
constexpr const char* kDaemonSink = "bench_device.sink";
constexpr const char* kDaemonSource = "bench_device.source";

// The built drop-in with the bench's node names and settings file.
std::string BenchDropIn(const std::string& settings) {
  std::ifstream in(SPA_DROP_IN);
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const auto replaceAll = [&](const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
  };
  // Their names and their group: serve's nodes form a group of that name too.
  replaceAll("\"ZentavoAudioDevice_UID", "\"bench_device");
  replaceAll("zentavo.bundle   =",
             "zentavo.settings = \"" + settings + "\"\n            zentavo.bundle =");
  const fs::path file = fs::temp_directory_path() / "pipewire-loopback-bench.conf";
  std::ofstream(file) << text;
  return file.string();
}

// Each device's median and range, and two ratios to the null sink: of the medians, and the
// median of each round's own ratio (the runs of a round are next to each other in time, so a
// machine whose load drifts moves both).
void PrintSummary(const std::vector<Row>& rows, unsigned quantum) {
  const auto spreadOf = [&](const std::string& device, auto value) {
    std::vector<double> values;
    for (const Row& row : rows)
      if (row.device == device && row.quantum == quantum) values.push_back(value(row));
    return process_timing::SpreadOf(values);
  };
  const auto nullIn = [&](int round) -> const Row* {
    for (const Row& row : rows)
      if (row.device == "null sink" && row.quantum == quantum && row.round == round) return &row;
    return nullptr;
  };
  const double nullTotal = spreadOf("null sink", TotalMilliseconds).median;
  for (const char* device : {"null sink", "in the daemon", "serve --isolated"}) {
    int exact = 0, runs = 0;
    int64_t latency = -1;
    std::vector<double> ratios;
    for (const Row& row : rows) {
      if (row.device != device || row.quantum != quantum) continue;
      exact += row.exact ? 1 : 0;
      ++runs;
      latency = row.latency;
      if (const Row* null = nullIn(row.round); null != nullptr && TotalMilliseconds(*null) > 0)
        ratios.push_back(TotalMilliseconds(row) / TotalMilliseconds(*null));
    }
    if (runs == 0) continue;
    const std::string exactText = std::to_string(exact) + "/" + std::to_string(runs);
    const auto cpu = spreadOf(device, TotalMilliseconds);
    const auto switches = spreadOf(device, [](const Row& row) { return row.switchesPerCycle; });
    const auto data = spreadOf(device, [](const Row& row) { return row.daemonDataCpu * 1000; });
    std::printf("%-18s %7u %9lld %6s %8.2f (%5.2f-%5.2f) %6.2fx %6.2fx %6.1f (%4.1f-%4.1f) %8.2f\n",
                device, quantum, static_cast<long long>(latency), exactText.c_str(), cpu.median,
                cpu.low, cpu.high, nullTotal > 0 ? cpu.median / nullTotal : 0.0,
                process_timing::SpreadOf(ratios).median, switches.median, switches.low,
                switches.high, data.median);
  }
}

// A comma-separated list from the environment, or its default.
std::string ListOption(const char* name, const char* fallback) {
  const char* text = std::getenv(name);
  return "," + std::string(text != nullptr && *text != '\0' ? text : fallback) + ",";
}

bool Listed(const std::string& list, const std::string& word) {
  return list.find("," + word + ",") != std::string::npos;
}

std::vector<unsigned> Quanta() {
  std::vector<unsigned> quanta;
  std::istringstream list(ListOption("BENCH_QUANTA", "256,1024"));
  for (std::string word; std::getline(list, word, ',');) {
    const unsigned long quantum = std::strtoul(word.c_str(), nullptr, 10);
    if (quantum > 0 && quantum <= 8192) quanta.push_back(static_cast<unsigned>(quantum));
  }
  return quanta;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string settings =
      (fs::temp_directory_path() / "pipewire-loopback-bench.plist").string();
  const std::string serveSettings =
      (fs::temp_directory_path() / "pipewire-loopback-bench-serve.plist").string();
  if (std::getenv("PIPEWIRE_BENCH_SESSION") == nullptr) {
    ::setenv("PIPEWIRE_BENCH_SESSION", "1", 1);
    // The daemon finds our plugin in the build and makes the in-daemon device's nodes.
    ::setenv("SPA_PLUGIN_DIR", SPA_PLUGIN_DIRS, 1);
    ::setenv("PIPEWIRE_SESSION_DROP_INS", BenchDropIn(settings).c_str(), 1);
    for (const std::string& file : {settings, serveSettings})
      RunQuietly({PLUGIN_HOST, "set", "device", "nsrt", std::to_string(kRate), "--settings", file});
    std::vector<char*> arguments{const_cast<char*>(PIPEWIRE_SESSION), argv[0], nullptr};
    ::execv(PIPEWIRE_SESSION, arguments.data());
    std::perror("pipewire_loopback: cannot start " PIPEWIRE_SESSION);
    return 1;
  }
  (void)argc;
  const char* repeatText = std::getenv("BENCH_REPEAT");
  const int repeat = std::max(1, repeatText != nullptr ? std::atoi(repeatText) : 6);
  const std::vector<unsigned> quanta = Quanta();
  const std::string devices = ListOption("BENCH_DEVICES", "null,daemon,serve");
  std::vector<Row> rows;
  const std::string sessionRuntime = std::getenv("XDG_RUNTIME_DIR");
  const fs::path serveRuntime = fs::temp_directory_path() / "pipewire-loopback-bench-serve";
  fs::create_directories(serveRuntime);
  fs::permissions(serveRuntime, fs::perms::owner_all);
  const auto daemon = DaemonPid();
  if (!daemon || !WaitFor("pw-cli ls Node", kDaemonSink)) {
    std::fprintf(stderr, "pipewire_loopback: the in-daemon device's nodes did not appear\n");
    return 1;
  }
  const std::string module = Capture(
      "pactl load-module module-null-sink sink_name=bench_null "
      "rate=" +
      std::to_string(kRate) + " channels=2");
  WaitFor("pw-cli ls Node", "bench_null");
  for (unsigned quantum : quanta) {
    RunQuietly(
        {"pw-metadata", "-n", "settings", "0", "clock.force-quantum", std::to_string(quantum)});
    for (int round = 0; round < repeat; ++round) {
      if (Listed(devices, "null"))
        rows.push_back(
            Measure("null sink", quantum, round, "bench_null", "bench_null", true, *daemon));
      if (Listed(devices, "daemon"))
        rows.push_back(
            Measure("in the daemon", quantum, round, kDaemonSink, kDaemonSource, false, *daemon));
      if (!Listed(devices, "serve")) continue;
      // The in-daemon device answers the session's socket: serve has a runtime folder of its
      // own for its socket, reaches the daemon through PIPEWIRE_RUNTIME_DIR, and has its own
      // settings file.
      const pid_t serve = Spawn({PLUGIN_HOST, "serve", "--isolated", "--buffer-size",
                                 std::to_string(quantum), "--settings", serveSettings},
                                true,
                                {"XDG_RUNTIME_DIR=" + serveRuntime.string(),
                                 std::string("PIPEWIRE_RUNTIME_DIR=") + sessionRuntime});
      if (!WaitFor("pw-cli ls Node", "ZentavoAudioDevice_UID.sink")) {
        std::fprintf(stderr, "pipewire_loopback: serve's nodes did not appear\n");
        return 1;
      }
      rows.push_back(Measure("serve --isolated", quantum, round, "ZentavoAudioDevice_UID.sink",
                             "ZentavoAudioDevice_UID.source", false, serve));
      ::kill(serve, SIGTERM);
      ::waitpid(serve, nullptr, 0);
    }
  }
  RunQuietly({"pw-metadata", "-n", "settings", "0", "clock.force-quantum", "0"});
  RunQuietly({"pactl", "unload-module", std::to_string(std::atoi(module.c_str()))});
  fs::remove(settings);
  fs::remove(serveSettings);
  fs::remove_all(serveRuntime);
  std::printf("%d repetitions, interleaved; CPU = the daemon's and serve's, per second of audio\n",
              repeat);
  std::printf("%-18s %7s %9s %6s %25s %7s %7s %18s %8s\n", "device", "quantum", "latency", "exact",
              "total CPU ms/s (range)", "x null", "paired", "switches/cycle", "data ms/s");
  for (unsigned quantum : quanta) PrintSummary(rows, quantum);
  return 0;
}
