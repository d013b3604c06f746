// plugin-host serve as PipeWire's programs see it: pw-play, pw-record, paplay, parecord and wpctl
// use the device through the session's daemon, and the other plugin-host commands reach it
// through the service's socket. What both ways of serving share (the device's nodes made in the
// daemon, or published by serve --isolated) runs against each; the rest against its own. Every
// test runs in a private session of its own, whose daemon finds the device's plugin in the build.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "daemon_nodes.h"
#include "graph_xruns.h"
#include "pipewire_clients.h"
#include "real_clients.h"
#include "service_frames.h"
#include "service_protocol.h"
#include "settings_store.h"
#include "signal_analysis.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kSink = "ZentavoAudioDevice_UID.sink";
constexpr const char* kSource = "ZentavoAudioDevice_UID.source";

using pipewire_test::Describe;
using pipewire_test::Process;
using pipewire_test::ReadWav;
using pipewire_test::RealTime;
using pipewire_test::WriteWav;

struct Result {
  int status = -1;
  std::string output;
};

// What a loss in a run may be put down to: the late clients the service counted and the xruns of
// the graph (a client or the graph that missed a cycle, which the service cannot see).
struct Tally {
  nlohmann::json counters;
  unsigned graphXruns = 0;
};

// The cycles the service counted as missed between two readings of its counters: late players
// and recorders, and its IO thread's wake-ups a cycle or more late with the cycles they passed
// over (the machine did not run it in time; the graph it drives is as late, and PipeWire's own
// clients, which fill and empty their buffers outside the graph's thread, can lose a quantum
// then that no xrun shows).
unsigned MissedCycles(const nlohmann::json& before, const nlohmann::json& after) {
  unsigned missed = 0;
  for (const char* counter : {"latePlayers", "lateRecorders", "lateWakeups", "skippedCycles"})
    missed += after.value(counter, 0u) - before.value(counter, 0u);
  return missed;
}

// The two ways of serving: the device in the PipeWire daemon (the default), or in serve's own
// process.
enum class Mode { kInDaemon, kIsolated };

class ServeTest : public testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("PLUGIN_HOST_TEST_SESSION") == nullptr) {
      GTEST_SKIP() << "needs PipeWire, WirePlumber, pipewire-pulse and their clients (installed by "
                      "tools/install-deps); the test binary then starts a private session";
    }
    std::string pattern = (fs::temp_directory_path() / "serve-test-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    xruns_ = std::make_unique<pipewire_test::GraphXruns>();
  }
  void TearDown() override {
    if (serve_) StopServe();
    std::error_code ignored;
    if (!dir_.empty()) fs::remove_all(dir_, ignored);
  }

  // A command to its end (at most 30 s), its standard output and error together.
  Result Run(const std::vector<std::string>& arguments) {
    Process process(arguments, dir_ / ("run-" + std::to_string(runs_++) + ".log"));
    Result result;
    result.status = process.Wait(30s).value_or(-1);
    result.output = process.Output();
    return result;
  }
  Result Host(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), PIPEWIRE_TEST_PROGRAM);
    arguments.insert(arguments.end(), {"--settings", (dir_ / "settings.plist").string()});
    return Run(WithBundle(arguments));
  }
  // The bundle ZENTAVO_TEST_BUNDLE names (the Mac build, say), else the one built beside.
  static std::vector<std::string> WithBundle(std::vector<std::string> arguments) {
    const char* bundle = std::getenv("ZENTAVO_TEST_BUNDLE");
    if (bundle != nullptr && *bundle != '\0')
      arguments.insert(arguments.end(), {"--bundle", bundle});
    return arguments;
  }

  // In the test's mode. environment: VARIABLE=value words for the service, such as its test
  // hook.
  void StartServe(unsigned quantum = 512, const std::vector<std::string>& environment = {}) {
    std::vector<std::string> command{"env"};
    command.insert(command.end(), environment.begin(), environment.end());
    for (const auto& word :
         WithBundle({PIPEWIRE_TEST_PROGRAM, "serve", "--buffer-size", std::to_string(quantum),
                     "--settings", (dir_ / "settings.plist").string()}))
      command.push_back(word);
    if (mode_ == Mode::kIsolated) command.push_back("--isolated");
    serve_ =
        std::make_unique<Process>(command, dir_ / ("serve-" + std::to_string(serves_++) + ".log"));
    ASSERT_TRUE(WaitForNodes("")) << serve_->Output();
  }
  // A loopback through the service that must be exact; one that is not is repeated when the
  // service counted a missed cycle in it or the graph had an xrun.
  void ExactLoopback(std::vector<std::string> options) {
    options.insert(options.begin(),
                   {"loopback", "--seconds", "1", "--output", (dir_ / "loopback.wav").string()});
    std::string failures;
    for (int attempt = 0; attempt < 3; ++attempt) {
      const auto before = Accounts();
      const Result run = Host(options);
      if (run.status == 0) return;
      const auto after = Accounts();
      const auto missed =
          MissedCycles(before.counters, after.counters) + after.graphXruns - before.graphXruns;
      failures +=
          "\n" + run.output + "(" + std::to_string(missed) + " missed cycles and graph xruns)";
      if (run.status != 2 || missed == 0) break;
    }
    ADD_FAILURE() << "not exact:" << failures;
  }
  std::string SettingsText() const {
    std::ifstream file(dir_ / "settings.plist");
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  }
  // The service's IO counters (status --json).
  nlohmann::json Counters() {
    std::istringstream lines(Host({"status", "--json"}).output);
    for (std::string line; std::getline(lines, line);) {
      const auto json = nlohmann::json::parse(line, nullptr, false);
      if (json.is_object() && json.contains("latePlayers")) return json;
    }
    ADD_FAILURE() << "no counters from the service";
    return nlohmann::json::object();
  }
  // The service's counters and the graph's xruns so far.
  Tally Accounts() {
    EXPECT_TRUE(xruns_->Listening()) << "the daemon's profiler was not bound";
    return {Counters(), xruns_->Xruns()};
  }
  void StopServe() {
    serve_->Signal(SIGTERM);
    EXPECT_EQ(serve_->Wait(10s), 0) << serve_->Output();
    serve_.reset();
  }

  // Until the pulse server lists both nodes, at the rate when one is given.
  bool WaitForNodes(const std::string& rate) {
    for (int i = 0; i < 100; ++i) {
      const std::string sinks = Run({"pactl", "list", "short", "sinks"}).output;
      const std::string sources = Run({"pactl", "list", "short", "sources"}).output;
      const auto listed = [&](const std::string& list, const char* name) {
        std::istringstream lines(list);
        for (std::string line; std::getline(lines, line);) {
          if (line.find(name) != std::string::npos &&
              (rate.empty() || line.find(" " + rate + "Hz") != std::string::npos))
            return true;
        }
        return false;
      };
      if (listed(sinks, kSink) && listed(sources, kSource)) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  // Until a port the node plays out of has a link, at most 10 s.
  bool WaitForLink(const std::string& node) {
    return pipewire_test::WaitForLink(node, pipewire_test::Ports::kOutput, dir_);
  }
  // The sink's PipeWire object ID, which wpctl takes.
  std::string SinkID() {
    std::istringstream lines(Run({"pactl", "list", "sinks"}).output);
    const std::string key = "object.id = \"";
    for (std::string line; std::getline(lines, line);) {
      if (const auto at = line.find(key); at != std::string::npos) {
        return line.substr(at + key.size(), line.find('"', at + key.size()) - at - key.size());
      }
    }
    return "";
  }
  // A property of the device through the service, as its JSON value.
  nlohmann::json Get(const std::string& object, const std::string& selector) {
    // Standard error shares the output here: the answer is the line that is a get's JSON.
    std::istringstream lines(Host({"get", object, selector, "--json"}).output);
    for (std::string line; std::getline(lines, line);) {
      const auto json = nlohmann::json::parse(line, nullptr, false);
      if (json.is_object() && json.contains("value")) return json["value"];
    }
    return nlohmann::json();
  }
  // Until the property reads the value (numbers to within 0.01), at most 5 s.
  bool WaitForValue(const std::string& object, const std::string& selector, double value) {
    for (int i = 0; i < 50; ++i) {
      const auto read = Get(object, selector);
      if (read.is_boolean() && read.get<bool>() == (value != 0)) return true;
      if (read.is_number() && std::abs(read.get<double>() - value) < 0.01) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  fs::path SocketPath() {
    return fs::path(std::getenv("XDG_RUNTIME_DIR")) / "zentavo-plugin-host" /
           "com.zentavo.audio.ZentavoAudioDevice.sock";
  }
  // Through the folder, as the program connects: the runtime folder's path may be long. -1 when
  // nobody listens there.
  static int ConnectThroughFolder(const fs::path& socket) {
    const int folder = ::open(socket.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "/proc/self/fd/%d/%s", folder,
                  socket.filename().c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      fd = -1;
    }
    ::close(folder);
    return fd;
  }
  int ConnectToService() {
    const int fd = ConnectThroughFolder(SocketPath());
    EXPECT_GE(fd, 0) << std::strerror(errno);
    return fd;
  }
  // The PID of the PipeWire daemon of the session, as the kernel names the peer of its socket;
  // 0 while none listens.
  static pid_t DaemonPid() {
    const int fd = ConnectThroughFolder(fs::path(std::getenv("XDG_RUNTIME_DIR")) / "pipewire-0");
    if (fd < 0) return 0;
    ucred peer{};
    socklen_t size = sizeof peer;
    const bool known = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0;
    ::close(fd);
    return known ? peer.pid : 0;
  }
  // A service of the session (pipewire, wireplumber), started as tools/run-pipewire-session
  // starts them: with the session's own state folder.
  std::unique_ptr<Process> StartSessionService(const std::string& program) {
    const std::string state =
        (fs::path(std::getenv("XDG_RUNTIME_DIR")).parent_path() / "state").string();
    return std::make_unique<Process>(std::vector<std::string>{"env", "XDG_STATE_HOME=" + state,
                                                              "XDG_CONFIG_HOME=" + state, program},
                                     dir_ / (program + ".log"));
  }
  // Until the service has written the line count times, at most 10 s.
  bool WaitForServeLine(const std::string& line, int count = 1) {
    for (int i = 0; i < 100; ++i) {
      const std::string output = serve_->Output();
      int found = 0;
      for (auto at = output.find(line); at != std::string::npos; at = output.find(line, at + 1))
        ++found;
      if (found >= count) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  // A node's properties and its Props as pw-dump shows them; null when there is no such node.
  nlohmann::json DumpedNode(const std::string& name) {
    const auto objects = nlohmann::json::parse(Run({"pw-dump"}).output, nullptr, false);
    if (!objects.is_array()) return nullptr;
    for (const auto& object : objects) {
      const auto& info = object.value("info", nlohmann::json::object());
      if (!info.is_object()) continue;
      const auto& props = info.value("props", nlohmann::json::object());
      if (props.value("node.name", "") == name) return info;
    }
    return nullptr;
  }
  // The text and status of the service's answer to what was sent (-1: none came).
  static std::pair<std::string, int> Answer(int fd) {
    std::string text;
    for (;;) {
      nlohmann::json reply;
      std::string why;
      if (plugin_host::ReadMessage(fd, reply, why, 30000) != plugin_host::ReadStatus::kMessage)
        return {text + why, -1};
      text += reply.value("err", "") + reply.value("out", "");
      if (reply.contains("status")) return {text, reply["status"].get<int>()};
    }
  }

  // The device's rate in the settings file, set while no service runs: the device starts at it.
  void StoreRate(unsigned rate) {
    const Result set = Host({"set", "device", "nsrt", std::to_string(rate)});
    ASSERT_EQ(set.status, 0) << set.output;
    ASSERT_EQ(set.output.find("running service"), std::string::npos) << set.output;
  }
  // Until the daemon has neither node, at most 10 s.
  bool WaitForNoNodes() {
    for (int i = 0; i < 100; ++i, std::this_thread::sleep_for(100ms)) {
      if (DumpedNode(kSink).is_null() && DumpedNode(kSource).is_null()) return true;
    }
    return false;
  }

  void SetRate(unsigned rate) {
    const Result set = Host({"set", "device", "nsrt", std::to_string(rate)});
    ASSERT_EQ(set.status, 0) << set.output;
    ASSERT_TRUE(WaitForNodes(std::to_string(rate))) << "nodes not at " << rate << " Hz";
  }

  // What the machine missed so far, as the service and the graph counted it.
  pipewire_test::MissCounts Misses() {
    const Tally tally = Accounts();
    const auto count = [&](const char* counter) { return tally.counters.value(counter, 0u); };
    return {{"late players", count("latePlayers")},
            {"late recorders", count("lateRecorders")},
            {"late wake-ups", count("lateWakeups")},
            {"skipped cycles", count("skippedCycles")},
            {"graph xruns", tally.graphXruns}};
  }
  // The real clients' table against the service's nodes.
  pipewire_test::ClientRig Rig() {
    return {kSink, kSource, dir_, RealTime, [this] { return Misses(); }};
  }
  // pw-play plays the test signal at the rate while pw-record records the source.
  pipewire_test::Voice PlayAndRecord(unsigned rate) {
    pipewire_test::Voice voice{plugin_host::MakeTestSignal(16 * 1024), {}};
    voice.recorded = pipewire_test::PlayAndRecord({pipewire_test::Clients::kPipeWire, rate, 512, 1},
                                                  {voice.played}, Rig());
    return voice;
  }

  fs::path dir_;
  std::unique_ptr<pipewire_test::GraphXruns> xruns_;
  std::unique_ptr<Process> serve_;
  Mode mode_ = Mode::kIsolated;
  int runs_ = 0, serves_ = 0;
};

// Whether this build can serve in the daemon: the daemon is no sanitizer's program and cannot
// load a sanitized plugin.
#ifdef SERVE_TEST_PLUGIN_DIR
constexpr bool kDaemonLoadsThePlugin = true;
#else
constexpr bool kDaemonLoadsThePlugin = false;
#endif

const char* ModeName(Mode mode) { return mode == Mode::kIsolated ? "Isolated" : "InDaemon"; }

// A test of what both ways of serving do, in the mode of its parameter.
template <typename Param>
class ServeModeTest : public ServeTest, public testing::WithParamInterface<Param> {
 protected:
  void SetUp() override {
    ServeTest::SetUp();
    if (IsSkipped()) return;
    mode_ = ModeOf(this->GetParam());
    if (mode_ == Mode::kInDaemon && !kDaemonLoadsThePlugin)
      GTEST_SKIP() << "a sanitized plugin cannot be loaded into the daemon";
  }

 private:
  static Mode ModeOf(Mode mode) { return mode; }
  template <typename Case>
  static Mode ModeOf(const std::tuple<Mode, Case>& param) {
    return std::get<0>(param);
  }
};
using ServeModesTest = ServeModeTest<Mode>;

// Serving in the daemon alone.
class ServeInDaemonTest : public ServeTest {
 protected:
  void SetUp() override {
    ServeTest::SetUp();
    if (IsSkipped()) return;
    mode_ = Mode::kInDaemon;
    if (!kDaemonLoadsThePlugin) GTEST_SKIP() << "a sanitized plugin cannot be loaded into the daemon";
  }
  std::string DaemonLog() const {
    std::ifstream in(fs::path(std::getenv("XDG_RUNTIME_DIR")).parent_path() / "logs" /
                     "pipewire.log");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
};

struct LoopCase {
  unsigned rate, quantum;
};

class ServeLoopbackTest : public ServeTest, public testing::WithParamInterface<LoopCase> {};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Lengths are whole quanta: pw-play does not deliver a last partial quantum to any sink.
TEST_P(ServeLoopbackTest, PwPlayComesBackFromPwRecordExactly) {
  const LoopCase c = GetParam();
  // A sanitizer slows the service two to three times: cycles under 6 ms then outrun it on a busy
  // machine, and the graph drops more of them than a run may lose. The plain build runs them.
  if (kSanitized && c.quantum < 512)
    GTEST_SKIP() << "quantum " << c.quantum << " under a sanitizer";
  StoreRate(c.rate);
  StartServe(c.quantum);
  ASSERT_TRUE(WaitForNodes(std::to_string(c.rate))) << "nodes not at " << c.rate << " Hz";
  pipewire_test::RunClientCase({pipewire_test::Clients::kPipeWire, c.rate, c.quantum, 1}, Rig());
}

INSTANTIATE_TEST_SUITE_P(
    RatesAndQuanta, ServeLoopbackTest,
    testing::Values(LoopCase{44100, 256}, LoopCase{44100, 512}, LoopCase{44100, 1024},
                    LoopCase{48000, 256}, LoopCase{48000, 512}, LoopCase{48000, 1024},
                    LoopCase{96000, 256}, LoopCase{96000, 512}, LoopCase{96000, 1024}),
    [](const auto& info) {
      return std::to_string(info.param.rate) + "Hz_quantum" + std::to_string(info.param.quantum);
    });

// wpctl's 0.5 is 0.125 in gain (its cubic scale): the device's output volume becomes
// 20 log10(0.125) dB, the recording carries the device's gain and nothing of PipeWire's, and a
// mute set on the node silences the device. A change made on the device shows on the node.
TEST_F(ServeTest, VolumeAndMuteOfTheSinkActThroughTheDeviceOnce) {
  StartServe();
  SetRate(48000);
  const std::string id = SinkID();
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(Run({"wpctl", "set-volume", id, "0.5"}).status, 0);
  const float decibels = 20.0f * std::log10(0.125f);
  ASSERT_TRUE(WaitForValue("output-volume", "lcdv", decibels)) << Get("output-volume", "lcdv");
  const float gain = plugin_host::VolumeGainForDecibels(decibels);
  pipewire_test::RunClientCase({pipewire_test::Clients::kPipeWire, 48000, 512, 1}, Rig(), gain);

  ASSERT_EQ(Run({"wpctl", "set-mute", id, "1"}).status, 0);
  ASSERT_TRUE(WaitForValue("output-mute", "bcvl", 1));
  const auto recorded = PlayAndRecord(48000).recorded;
  EXPECT_FALSE(recorded.empty());
  EXPECT_TRUE(std::all_of(recorded.begin(), recorded.end(), [](float s) { return s == 0.0f; }))
      << "a muted device let sound through";

  ASSERT_EQ(Host({"set", "output-mute", "bcvl", "0"}).status, 0);
  ASSERT_EQ(Host({"set", "output-volume", "lcdv", "-6dB"}).status, 0);
  bool shown = false;
  for (int i = 0; i < 50 && !shown; ++i, std::this_thread::sleep_for(100ms)) {
    const std::string sinks = Run({"pactl", "list", "sinks"}).output;
    shown =
        sinks.find("-6.00 dB") != std::string::npos && sinks.find("Mute: no") != std::string::npos;
  }
  EXPECT_TRUE(shown) << Run({"pactl", "list", "sinks"}).output;
}

// The device's controls are the one truth for the volume. One set on the node by wpctl goes
// through the session: the settings file keeps it and a loopback through the service expects it.
// A republished node (a rate change) takes the device's volume, and nothing puts an old node
// volume back over it.
TEST_F(ServeTest, TheDevicesControlsHoldTheVolume) {
  StartServe();
  SetRate(48000);
  const std::string id = SinkID();
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(Run({"wpctl", "set-volume", id, "0.5"}).status, 0);
  const float decibels = 20.0f * std::log10(0.125f);
  ASSERT_TRUE(WaitForValue("output-volume", "lcdv", decibels));
  ExactLoopback({});
  const std::string settings = SettingsText();
  const auto key = settings.find("<key>lcdv</key>"), real = settings.find("<real>", key);
  ASSERT_NE(key, std::string::npos) << settings;
  ASSERT_NE(real, std::string::npos) << settings;
  EXPECT_NEAR(std::stod(settings.substr(real + 6)), decibels, 1e-3) << settings;

  ASSERT_EQ(Host({"set", "device", "nsrt", "44100"}).status, 0);
  ASSERT_EQ(Host({"set", "output-volume", "lcdv", "0dB"}).status, 0);
  ExactLoopback({"--rate", "96kHz", "--output-volume", "-6dB"});
  EXPECT_TRUE(WaitForValue("output-volume", "lcdv", -6.0)) << Get("output-volume", "lcdv");
}

// A volume set here and then one set on the node: the node's is the one that lasts, in the
// settings file, and the one a served loopback expects.
TEST_F(ServeTest, AVolumeSetOnTheNodeAfterOneSetHereLastsAndIsExpected) {
  StartServe();
  SetRate(48000);
  ASSERT_EQ(Host({"set", "output-volume", "lcdv", "-6dB"}).status, 0);
  const std::string id = SinkID();
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(Run({"wpctl", "set-volume", id, "0.5"}).status, 0);
  const float decibels = 20.0f * std::log10(0.125f);
  ASSERT_TRUE(WaitForValue("output-volume", "lcdv", decibels)) << Get("output-volume", "lcdv");
  ExactLoopback({});
  const std::string settings = SettingsText();
  const auto key = settings.find("<key>lcdv</key>"), real = settings.find("<real>", key);
  ASSERT_NE(real, std::string::npos) << settings;
  EXPECT_NEAR(std::stod(settings.substr(real + 6)), decibels, 1e-3) << settings;
}

// The served watch is the watch: the lines on its standard input are carried out in the
// service, their answers and notifications printed, the last line without its newline too.
TEST_F(ServeTest, AServedWatchCarriesOutItsInputLines) {
  StartServe();
  std::string command = "printf 'set output-volume lcdv -6dB\\nget output-volume lcdv' | " +
                        std::string(PIPEWIRE_TEST_PROGRAM) + " watch --seconds 1.5 --settings " +
                        (dir_ / "settings.plist").string();
  if (const char* bundle = std::getenv("ZENTAVO_TEST_BUNDLE"); bundle != nullptr && *bundle)
    command += std::string(" --bundle ") + bundle;
  const Result watch = Run({"sh", "-c", command});
  EXPECT_EQ(watch.status, 0) << watch.output;
  EXPECT_NE(watch.output.find("(in the running service)"), std::string::npos) << watch.output;
  const std::string address = "'lcdv' kAudioLevelControlPropertyDecibelValue [glob]";
  EXPECT_NE(watch.output.find("set volume control (9) " + address + " to -6dB: ok"),
            std::string::npos)
      << watch.output;
  EXPECT_NE(watch.output.find("notification: volume control (9) " + address + " = -6 dB"),
            std::string::npos)
      << watch.output;
  EXPECT_NE(watch.output.find("\nvolume control (9) " + address + " = -6 dB\n"), std::string::npos)
      << watch.output;
  EXPECT_TRUE(WaitForValue("output-volume", "lcdv", -6.0)) << Get("output-volume", "lcdv");
}

// The programs of a desktop reach the device in either way it is served: PipeWire's own, those
// of the other two sound systems through PipeWire's bridges to them (paplay and parecord through
// pipewire-pulse, aplay and arecord through pipewire-alsa, sox through pulseaudio), and two
// players at once, each case of the real clients' table at its rate and quantum.
using ServeClientsTest = ServeModeTest<std::tuple<Mode, pipewire_test::ClientCase>>;

TEST_P(ServeClientsTest, RealClientsComeBackExactly) {
  const auto& c = std::get<1>(GetParam());
  StoreRate(c.rate);
  StartServe(c.quantum);
  ASSERT_TRUE(WaitForNodes(std::to_string(c.rate))) << "nodes not at " << c.rate << " Hz";
  pipewire_test::RunClientCase(c, Rig());
}

INSTANTIATE_TEST_SUITE_P(
    Table, ServeClientsTest,
    testing::Combine(testing::Values(Mode::kInDaemon, Mode::kIsolated),
                     testing::ValuesIn(pipewire_test::RealClientCases())),
    [](const auto& info) {
      return std::string(ModeName(std::get<0>(info.param))) + "_" +
             pipewire_test::CaseName(std::get<1>(info.param));
    });

// What was played while nobody recorded is gone from the device once its round trip has
// passed: a recording made later is silent, and a loopback after it is exact.
TEST_P(ServeModesTest, NoOldSoundInANewRecording) {
  StoreRate(48000);
  StartServe();
  ASSERT_TRUE(WaitForNodes("48000"));
  const fs::path file = dir_ / "tone.wav", recording = dir_ / "later.wav";
  WriteWav(file, plugin_host::MakeTestSignal(24000), 48000);
  ASSERT_EQ(Run(RealTime({"pw-play", "--target", kSink, file.string()})).status, 0);
  std::this_thread::sleep_for(1s);  // far beyond the round trip of 8192 frames
  {
    Process recorder(RealTime({"pw-record", "--target", kSource, "--format", "f32", "--rate",
                               "48000", "--channels", "2", recording.string()}),
                     dir_ / "record.log");
    ASSERT_TRUE(WaitForLink(kSource));
    std::this_thread::sleep_for(500ms);
    recorder.Signal(SIGINT);
    ASSERT_TRUE(recorder.Wait(10s).has_value());
  }
  const auto recorded = ReadWav(recording);
  ASSERT_FALSE(recorded.empty());
  const auto sounding =
      std::find_if(recorded.begin(), recorded.end(), [](float s) { return s != 0; });
  EXPECT_EQ(sounding, recorded.end()) << "old sound at frame " << (sounding - recorded.begin()) / 2
                                      << " of " << recorded.size() / 2;
  const Result loopback =
      Host({"loopback", "--seconds", "1", "--output", (dir_ / "loopback.wav").string()});
  EXPECT_EQ(loopback.status, 0) << loopback.output;
}

// A volume set through the socket acts on the device that serves, once: the recording carries
// the device's gain, and nothing of PipeWire's.
TEST_P(ServeModesTest, AVolumeSetThroughTheSocketActsOnce) {
  StoreRate(48000);
  StartServe();
  const Result set = Host({"set", "output-volume", "lcdv", "-6dB"});
  ASSERT_EQ(set.status, 0) << set.output;
  const Result status = Host({"status"});
  EXPECT_EQ(status.status, 0) << "no service answers the socket: " << status.output;
  pipewire_test::RunClientCase({pipewire_test::Clients::kPipeWire, 48000, 512, 1}, Rig(),
                               plugin_host::VolumeGainForDecibels(-6.0f));
}

// The ramp: frame i is i / 2^24 on the left and its negative on the right, exact in a float, so
// that a recording shows which played frame each of its frames is.
std::vector<float> MakeRamp(std::size_t frames) {
  std::vector<float> ramp(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    ramp[i * 2] = std::ldexp(static_cast<float>(i + 1), -24);
    ramp[i * 2 + 1] = -ramp[i * 2];
  }
  return ramp;
}

// What a recorded ramp shows: frames not of the ramp (such as a sum of two), frames that come
// again or go back, and the played frames that never came (gaps, and the end not reached).
// Silence between is what a player that missed cycles put in, and no fault.
struct RampCheck {
  std::string faults;  // each a frame that is wrong
  std::size_t missing = 0;
  std::string gaps;  // where frames are missing
};
RampCheck CheckRamp(const std::vector<float>& recorded, std::size_t played) {
  RampCheck check;
  std::ostringstream faults, gaps;
  std::size_t next = 1, shown = 0, shownGaps = 0;
  for (std::size_t f = 0; f < recorded.size() / 2; ++f) {
    const float left = recorded[f * 2], right = recorded[f * 2 + 1];
    if (left == 0.0f && right == 0.0f) continue;
    const float index = std::ldexp(left, 24);
    const auto at = static_cast<std::size_t>(index);
    if (right != -left || index != std::floor(index) || index < 1 || at < next) {
      if (shown++ < 5) faults << " frame " << f << " is " << index << " after " << next - 1 << ";";
      continue;
    }
    if (at != next && shownGaps++ < 5)
      gaps << " frames " << next << " to " << at - 1 << " missing at frame " << f << ";";
    check.missing += at - next;
    next = at + 1;
  }
  if (next <= played) gaps << " the recording ends at frame " << next - 1 << " of " << played;
  check.missing += played + 1 - std::min(next, played + 1);
  check.faults = faults.str();
  check.gaps = gaps.str();
  return check;
}

// A ramp comes back with each frame once and in order, however late the cycles run: when the
// service's data thread wakes late on purpose (its test hook), and when the player stops for
// 60 ms. No quantum is summed or doubled, and the service counts the late cycles.
TEST_F(ServeTest, LateCyclesNeitherRepeatNorSum) {
  // clang-format off
  const struct {
    const char* name;
    std::vector<std::string> environment;
    bool stopPlayer;
  } cases[] = {
      {"data thread late", {"PLUGIN_HOST_TEST_STALL=20:30"}, false},
      {"player stopped",   {},                               true},
  };
  // clang-format on
  constexpr unsigned kRate = 48000;
  constexpr std::size_t kFrames = 288 * 512;  // whole quanta, three seconds
  const fs::path file = dir_ / "ramp.wav", recording = dir_ / "ramp-recorded.wav";
  WriteWav(file, MakeRamp(kFrames), kRate);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartServe(512, c.environment);
    SetRate(kRate);
    const auto before = Accounts();
    {
      Process recorder(RealTime({"pw-record", "--target", kSource, "--format", "f32", "--rate",
                                 std::to_string(kRate), "--channels", "2", recording.string()}),
                       dir_ / "record.log");
      ASSERT_TRUE(WaitForLink(kSource));
      Process player(RealTime({"pw-play", "--target", kSink, file.string()}), dir_ / "play.log");
      if (c.stopPlayer) {
        std::this_thread::sleep_for(1s);
        player.Signal(SIGSTOP);
        std::this_thread::sleep_for(60ms);
        player.Signal(SIGCONT);
      }
      EXPECT_EQ(player.Wait(30s), 0) << player.Output();
      std::this_thread::sleep_for(std::chrono::milliseconds(400 + 8192 * 1000 / kRate));
      recorder.Signal(SIGINT);
      ASSERT_TRUE(recorder.Wait(10s).has_value());
    }
    const auto [after, graphXruns] = Accounts();
    const auto recorded = ReadWav(recording);
    const RampCheck ramp = CheckRamp(recorded, kFrames);
    const auto missed = MissedCycles(before.counters, after);
    EXPECT_EQ(ramp.faults, "") << after.dump();
    // The late cycles were seen for what they were. Frames missing are no fault of the ramp
    // here: a loaded machine may drop a client's buffer outside the device (the loopback tests
    // hold losses to account); they are in the log.
    const char* counter = c.stopPlayer ? "latePlayers" : "lateWakeups";
    EXPECT_GT(after[counter].get<unsigned>(), before.counters[counter].get<unsigned>())
        << after.dump();
    if (ramp.missing > 0)
      std::cout << c.name << ": " << ramp.missing << " frames missing (" << missed
                << " missed cycles, " << graphXruns - before.graphXruns
                << " graph xruns):" << ramp.gaps << std::endl;
    StopServe();
  }
}

// SIGTERM while the data thread is inside a cycle: the stop that the main thread queues for the
// data thread can run in the middle of that cycle (PipeWire runs queued work whenever the data
// thread itself calls into its loop, as a driving stream's trigger does), and the cycle must not
// go on with the timer the stop took away. A stall in every cycle keeps the data thread there.
// A rate change first stops and restarts IO from the host's thread, inside a cycle too.
TEST_F(ServeTest, SigtermInsideACycleStopsCleanly) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round + 1));
    StartServe(512, {"PLUGIN_HOST_TEST_STALL=1:150"});
    Process recorder({"pw-record", "--target", kSource, (dir_ / "stalled.wav").string()},
                     dir_ / "record.log");
    ASSERT_TRUE(WaitForLink(kSource));
    std::this_thread::sleep_for(std::chrono::milliseconds(200 + 50 * round));
    if (round == 0) {
      const Result set = Host({"set", "device", "nsrt", "48000"});
      EXPECT_EQ(set.status, 0) << set.output;
      EXPECT_FALSE(serve_->Wait(0ms).has_value()) << "the service ended: " << serve_->Output();
    }
    StopServe();
    recorder.Signal(SIGKILL);
    recorder.Wait(5s);
  }
}

// plugin-host loopback with the service running plays into its sink and records its source
// through PipeWire, and its settings go to the service's device.
TEST_F(ServeTest, LoopbackThroughTheServiceIsExact) {
  StartServe();
  const auto report = [&](std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"loopback", "--json", "--seconds", "1", "--output",
                                         (dir_ / "loopback.wav").string()});
    const Result run = Host(arguments);
    const auto at = run.output.find('{'), end = run.output.rfind('}');
    const auto json = nlohmann::json::parse(
        at == std::string::npos ? "" : run.output.substr(at, end - at + 1), nullptr, false);
    return std::pair{run, json};
  };
  const struct {
    std::vector<std::string> options;
    float gainOut;
    std::vector<std::string> warnings;  // the buffer size is the service's, the volume held
  } cases[] = {
      // clang-format off
      {{"--rate", "48000"}, 1.0f, {}},
      {{"--buffer-size", "256", "--output-volume", "7"}, 1.0f, {"warning: --buffer-size is ignored through the running service", "warning: --output-volume 7 is above the volume's range (0 to 1): it keeps 1"}},
      {{"--output-volume", "-6dB"}, plugin_host::VolumeGainForDecibels(-6.0f), {}},
      // clang-format on
  };
  for (const auto& c : cases) {
    const auto [run, json] = report(c.options);
    SCOPED_TRACE(c.options[0]);
    ASSERT_EQ(run.status, 0) << run.output;
    for (const auto& warning : c.warnings)
      EXPECT_NE(run.output.find(warning), std::string::npos) << warning << "\n" << run.output;
    ASSERT_TRUE(json.is_object()) << run.output;
    EXPECT_EQ(json["rate"], 48000.0);
    EXPECT_EQ(json["gainOut"].get<float>(), c.gainOut);
    EXPECT_TRUE(json["exact"].get<bool>()) << run.output;
    EXPECT_FALSE(json["silent"].get<bool>());
    EXPECT_EQ(json["latencyMeasure"], "round trip through the PipeWire graph");
    EXPECT_EQ(json["bufferFrames"], 512);
  }
  EXPECT_TRUE(WaitForValue("output-volume", "lcdv", -6.0));

  // Offline there is no graph to run: one line, exit 1, and the volume asked for is not set.
  const Result offline = Host({"loopback", "--offline", "--output-volume", "-20dB"});
  EXPECT_EQ(offline.status, 1) << offline.output;
  EXPECT_EQ(std::count(offline.output.begin(), offline.output.end(), '\n'), 1) << offline.output;
  EXPECT_NE(offline.output.find("--offline cannot run through the running service"),
            std::string::npos)
      << offline.output;
  EXPECT_TRUE(WaitForValue("output-volume", "lcdv", -6.0));
}

// What serve cannot run is one line and exit 1, with nothing left behind.
TEST_F(ServeTest, RefusesWhatItCannotRun) {
  const fs::path empty = dir_ / "no-session";
  fs::create_directories(empty);
  fs::permissions(empty, fs::perms::owner_all);
  const std::string settings = (dir_ / "settings.plist").string();
  struct Case {
    std::vector<std::string> command;
    const char* says;
  } cases[] = {
      {{PIPEWIRE_TEST_PROGRAM, "serve", "--isolated", "--buffer-size", "500", "--settings",
        settings},
       "not a power of two"},
      {{"env", "-u", "XDG_RUNTIME_DIR", PIPEWIRE_TEST_PROGRAM, "serve", "--isolated",
        "--settings", settings},
       "XDG_RUNTIME_DIR is not set"},
      {{"env", "XDG_RUNTIME_DIR=" + empty.string(), PIPEWIRE_TEST_PROGRAM, "serve", "--isolated",
        "--settings", settings},
       "no PipeWire daemon answers"},
      {{"env", "XDG_RUNTIME_DIR=" + empty.string(), PIPEWIRE_TEST_PROGRAM, "serve", "--settings",
        settings},
       "no PipeWire daemon answers"},
  };
  for (const auto& c : cases) {
    const Result result = Run(c.command);
    EXPECT_EQ(result.status, 1) << c.says << ": " << result.output;
    EXPECT_NE(result.output.find(c.says), std::string::npos) << result.output;
  }
  EXPECT_FALSE(
      fs::exists(empty / "zentavo-plugin-host" / "com.zentavo.audio.ZentavoAudioDevice.sock"));
}

// What the daemon cannot serve is one line and exit status, and no node of ours in the daemon:
// a bundle that crashes in Initialize is caught by the checks here and never reaches the daemon;
// nodes of the device's names exist already (another serve's); a daemon that finds no plugin
// (its own session, its SPA folders without ours).
TEST_F(ServeInDaemonTest, RefusesWhatTheDaemonCannotServe) {
  const std::string settings = (dir_ / "settings.plist").string();
  const fs::path crashing = dir_ / "Crashing.driver";
  fs::create_directories(crashing / "Contents" / "MacOS");
  fs::copy_file(SERVE_TEST_CRASHING_PLUGIN, crashing / "Contents" / "MacOS" / "Crashing");
  std::ofstream(crashing / "Contents" / "Info.plist")
      << host_test::InfoPlist("Crashing", "HostilePlugIn_Create");
  const auto oneLine = [](const Result& result, int status, const std::string& says) {
    EXPECT_EQ(result.status, status) << result.output;
    EXPECT_EQ(std::count(result.output.begin(), result.output.end(), '\n'), 1) << result.output;
    EXPECT_NE(result.output.find(says), std::string::npos) << result.output;
  };

  const Result crashed = Run({PIPEWIRE_TEST_PROGRAM, "serve", "--bundle", crashing.string(),
                              "--settings", settings});
  oneLine(crashed, 3, "crashed");
  EXPECT_TRUE(DumpedNode(kSink).is_null());
  EXPECT_TRUE(DumpedNode(kSource).is_null());
  EXPECT_EQ(DaemonLog().find("zentavo"), std::string::npos) << DaemonLog();

  StartServe();
  const Result second = Host({"serve"});
  oneLine(second, 1, "exist in the PipeWire daemon already");
  EXPECT_FALSE(serve_->Wait(0ms).has_value()) << serve_->Output();
  EXPECT_FALSE(DumpedNode(kSink).is_null()) << "the first serve's nodes went";
  StopServe();

  const fs::path folders = dir_ / "spa-without-ours";
  fs::create_directory(folders);
  for (const auto& entry : fs::directory_iterator(SERVE_TEST_SYSTEM_PLUGIN_DIR)) {
    if (entry.path().filename() != "zentavo")
      fs::create_symlink(entry.path(), folders / entry.path().filename());
  }
  const fs::path output = dir_ / "no-plugin.log", dump = dir_ / "no-plugin.json";
  std::vector<std::string> inSession = {
      "env", "SPA_PLUGIN_DIR=" + folders.string(), PIPEWIRE_TEST_SESSION, "sh", "-c",
      "dump=$1; shift; \"$@\" >\"$0\" 2>&1; status=$?; pw-dump >\"$dump\"; exit $status",
      output.string(),
      dump.string()};
  for (const auto& word : WithBundle({PIPEWIRE_TEST_PROGRAM, "serve", "--settings", settings}))
    inSession.push_back(word);
  const Result missing = Run(inSession);
  std::ifstream in(output);
  oneLine({missing.status, {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()}},
          1, "--isolated");
  std::ifstream dumped(dump);
  const std::string objects{std::istreambuf_iterator<char>(dumped),
                            std::istreambuf_iterator<char>()};
  EXPECT_NE(objects.find("PipeWire:Interface:Node"), std::string::npos) << "no pw-dump";
  EXPECT_EQ(objects.find(kSink), std::string::npos) << "half a pair left";
  EXPECT_EQ(objects.find(kSource), std::string::npos);
}

// The drop-in makes the nodes with the properties serve gives them, and names the library serve
// names: one set of properties, whichever way the device comes up.
TEST(DaemonNodeProperties, AreTheDropIns) {
#ifndef SERVE_TEST_DROP_IN
  GTEST_SKIP() << "no SPA plugin in this build";
#else
  std::ifstream in(SERVE_TEST_DROP_IN);
  std::map<std::string, std::map<std::string, std::string>> blocks;  // by factory.name
  std::map<std::string, std::string> block;
  bool inArgs = false, libraryNamed = false;
  const auto trim = [](std::string text) {
    const auto first = text.find_first_not_of(" \t\""), last = text.find_last_not_of(" \t\"");
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
  };
  for (std::string line; std::getline(in, line);) {
    const std::string text = trim(line.substr(0, line.find('#')));
    if (text.rfind("zentavo.audio-device.* =", 0) == 0)
      libraryNamed = trim(text.substr(text.find('=') + 1)) == plugin_host::kDeviceSpaLibrary;
    if (text == "args = {") {
      inArgs = true;
      block.clear();
    } else if (inArgs && text == "}") {
      inArgs = false;
      blocks[block["factory.name"]] = block;
    } else if (inArgs && text.find('=') != std::string::npos) {
      const auto at = text.find('=');
      const std::string key = trim(text.substr(0, at));
      if (key.rfind("zentavo.", 0) != 0) block[key] = trim(text.substr(at + 1));
    }
  }
  EXPECT_TRUE(libraryNamed) << "the drop-in's context.spa-libs names another library";
  for (bool sink : {true, false}) {
    std::map<std::string, std::string> served;
    for (const auto& [key, value] :
         plugin_host::DaemonNodeProperties(sink, "ZentavoAudioDevice_UID", "Zentavo Audio Device"))
      served[key] = value;
    EXPECT_EQ(blocks[served["factory.name"]], served) << (sink ? "the sink" : "the source");
  }
  EXPECT_EQ(blocks.size(), 2u);
#endif
}

// While pw-play plays, the device's rate changes: the nodes come back at the new rate and the
// session links the player to them again; it plays to its end.
TEST_F(ServeTest, RateChangeWhilePlayingReconfiguresTheNodes) {
  StartServe();
  SetRate(44100);
  const fs::path file = dir_ / "long.wav";
  WriteWav(file, plugin_host::MakeTestSignal(3 * 44100), 44100);
  Process player(RealTime({"pw-play", "--target", kSink, file.string()}), dir_ / "play.log");
  ASSERT_TRUE(WaitForLink("pw-play"));
  ASSERT_EQ(Host({"set", "device", "nsrt", "96000"}).status, 0);
  EXPECT_TRUE(WaitForNodes("96000"));
  EXPECT_EQ(player.Wait(15s), 0) << "the player did not play to its end: " << player.Output();
}

// The session manager suspends an idle node after a timeout, and WirePlumber 0.4.13 crashes
// when the node goes within it (a rate change republishes ours): our nodes are never suspended.
// Rate changes right after a player has gone leave the session manager running.
TEST_F(ServeTest, RateChangesRightAfterUseLeaveTheSessionManagerRunning) {
  StartServe();
  const fs::path file = dir_ / "short.wav";
  WriteWav(file, plugin_host::MakeTestSignal(4800), 48000);
  for (unsigned rate : {96000u, 44100u, 48000u}) {
    SCOPED_TRACE(rate);
    ASSERT_EQ(Run({"pw-play", "--target", kSink, file.string()}).status, 0);
    ASSERT_EQ(Host({"set", "device", "nsrt", std::to_string(rate)}).status, 0);
    ASSERT_TRUE(WaitForNodes(std::to_string(rate)));
  }
  const auto objects = nlohmann::json::parse(Run({"pw-dump"}).output, nullptr, false);
  ASSERT_TRUE(objects.is_array());
  bool managerRuns = false;
  std::vector<std::string> nodes;
  for (const auto& object : objects) {
    const auto props =
        object.value("info", nlohmann::json::object()).value("props", nlohmann::json::object());
    managerRuns |= props.value("application.name", "") == "WirePlumber";
    const std::string name = props.value("node.name", "");
    if (name == kSink || name == kSource) {
      nodes.push_back(name);
      EXPECT_EQ(props.value("session.suspend-timeout-seconds", nlohmann::json()).dump(), "0")
          << name;
    }
  }
  EXPECT_TRUE(managerRuns) << "WirePlumber is gone";
  EXPECT_EQ(nodes.size(), 2u);
}

// What a client sends that is not a request gets an error reply; one that goes away mid-request
// changes nothing; the service answers the next client, and a second service is refused.
TEST_F(ServeTest, SocketWithstandsBadClients) {
  StartServe();
  const auto frame = [](std::optional<uint32_t> declared, const std::string& body) {
    return service_test::Frame(body, declared);
  };
  const std::string halfSet =
      R"({"version":1,"command":"set","arguments":{"object":"output-volume","selector":"lcdv","value":"-20dB"}})";
  struct BadClient {
    const char* name;
    std::string bytes;
    const char* reply;  // in the error text; nullptr: the client hangs up instead
  } cases[] = {
      {"not JSON", frame({}, "not json!"), "not a JSON object"},
      {"a JSON array", frame({}, "[]"), "not a JSON object"},
      {"another version", frame({}, R"({"version":9})"), "protocol version 9"},
      {"oversized", frame(0xFFFFFFFFu, ""), "over the limit"},
      {"an unknown command", frame({}, R"({"version":1,"command":"nope"})"), "no command"},
      {"gone mid-header", std::string("\0\0", 2), nullptr},
      {"gone mid-request", frame(static_cast<uint32_t>(halfSet.size()), halfSet.substr(0, 40)),
       nullptr},
  };
  for (const auto& c : cases) {
    const int fd = ConnectToService();
    ASSERT_EQ(::send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(c.bytes.size()))
        << c.name;
    if (c.reply != nullptr) {
      std::string text;
      for (;;) {
        nlohmann::json reply;
        std::string why;
        ASSERT_EQ(plugin_host::ReadMessage(fd, reply, why, 5000), plugin_host::ReadStatus::kMessage)
            << c.name << ": " << why;
        text += reply.value("err", "");
        if (reply.contains("status")) {
          EXPECT_EQ(reply["status"], 1) << c.name;
          break;
        }
      }
      EXPECT_NE(text.find(c.reply), std::string::npos) << c.name << ": " << text;
    }
    ::close(fd);
  }
  EXPECT_TRUE(WaitForValue("output-volume", "lcdv", 0))
      << "a vanished client changed the volume: " << Host({"get", "output-volume", "lcdv"}).output;
  const Result second = Host({"serve", "--isolated"});
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.output.find("already runs"), std::string::npos) << second.output;
  EXPECT_TRUE(WaitForNodes("")) << "the service went away";
}

// What the process uses: resident memory and threads.
struct Usage {
  long rssKiB = 0, threads = 0;
};
Usage UsageOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  Usage usage;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) usage.rssKiB = std::stol(line.substr(6));
    if (line.rfind("Threads:", 0) == 0) usage.threads = std::stol(line.substr(8));
  }
  return usage;
}

// Bad frames, a flood of 1,000 connections that announce 1 MiB and send nothing more, and a
// watch stopped while thousands of changes are made: through it all a get answers, afterwards
// the service's memory and threads are back near where they were, and a rate change is made.
// The bounds are generous, for a busy machine; the figures are printed.
TEST_F(ServeTest, AdversarialClientsLeaveItAnswering) {
  StartServe();
  ASSERT_EQ(Host({"get", "device", "nsrt"}).status, 0);
  const Usage before = UsageOf(serve_->pid());
  double slowest = 0;
  const auto get = [&](const char* during) {
    const auto began = std::chrono::steady_clock::now();
    const Result got = Host({"get", "output-volume", "lcdv"});
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
    slowest = std::max(slowest, took.count());
    EXPECT_EQ(got.status, 0) << during << ": " << got.output;
    EXPECT_LT(took.count(), 10.0) << during;
  };
  for (const auto& bad : service_test::BadFrames()) {
    const int fd = ConnectToService();
    EXPECT_GT(::send(fd, bad.bytes.data(), bad.bytes.size(), MSG_NOSIGNAL), 0) << bad.name;
    const auto [text, status] = Answer(fd);
    ::close(fd);
    EXPECT_EQ(status, 1) << bad.name;
    EXPECT_NE(text.find(bad.says), std::string::npos) << bad.name << ": " << text;
    get(bad.name);
  }

  std::vector<int> flood;
  for (int i = 0; i < 1000; ++i) {
    flood.push_back(ConnectToService());
    [[maybe_unused]] const ssize_t sent =
        ::send(flood.back(), "\0\x10\0\0", 4, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (i % 200 == 199) get("the flood of connections");
  }
  const Usage flooded = UsageOf(serve_->pid());
  for (int fd : flood) ::close(fd);

  Process watcher(
      {PIPEWIRE_TEST_PROGRAM, "watch", "--settings", (dir_ / "settings.plist").string()},
      dir_ / "stopped-watch.log");
  for (int i = 0; i < 100 && watcher.Output().find("watching") == std::string::npos; ++i)
    std::this_thread::sleep_for(50ms);
  watcher.Signal(SIGSTOP);
  const nlohmann::json volumes[] = {"-1dB", "-2dB"};
  for (int flight = 0; flight < 150; ++flight) {
    std::vector<int> sets;
    for (int i = 0; i < 16; ++i) {
      sets.push_back(ConnectToService());
      const std::string request = service_test::Frame(nlohmann::json{
          {"version", 1},
          {"command", "set"},
          {"arguments",
           {{"object", "output-volume"},
            {"selector", "lcdv"},
            {"value", volumes[i % 2]},
            {"wait", 0.001}}}}.dump());
      EXPECT_GT(::send(sets.back(), request.data(), request.size(), MSG_NOSIGNAL), 0);
    }
    for (int fd : sets) {
      EXPECT_EQ(Answer(fd).second, 0) << "a set in flight " << flight;
      ::close(fd);
    }
    if (flight % 30 == 29) get("the stopped watch");
  }
  const Usage stopped = UsageOf(serve_->pid());
  watcher.Signal(SIGCONT);
  EXPECT_EQ(watcher.Wait(10s), 1) << "the stopped watch was not dropped: " << watcher.Output();

  Usage after;
  for (int i = 0; i < 100; ++i, std::this_thread::sleep_for(100ms)) {
    after = UsageOf(serve_->pid());
    if (after.threads <= before.threads + 2 &&
        (kSanitized || after.rssKiB <= before.rssKiB + 16 * 1024))
      break;
  }
  std::cout << "serve RSS " << before.rssKiB << " KiB, threads " << before.threads
            << "; with 1000 connections " << flooded.rssKiB << " KiB, " << flooded.threads
            << "; after the stopped watch " << stopped.rssKiB << " KiB, " << stopped.threads
            << "; at the end " << after.rssKiB << " KiB, " << after.threads << "; slowest get "
            << slowest << " s" << std::endl;
  EXPECT_LE(after.threads, before.threads + 2);
  // A sanitizer's own bookkeeping keeps freed memory from going back.
  if (!kSanitized) {
    EXPECT_LE(after.rssKiB, before.rssKiB + 16 * 1024);
  }
  // The host's thread was never held: a rate change is made (its threads are not counted).
  SetRate(48000);
  EXPECT_TRUE(WaitForValue("device", "nsrt", 48000));

  // A set of the value there answers at once, whatever it may wait; SIGTERM then waits for no
  // client, not for a watch that stopped reading either.
  const auto began = std::chrono::steady_clock::now();
  const int unchanged = ConnectToService();
  const std::string request = service_test::Frame(nlohmann::json{
      {"version", 1},
      {"command", "set"},
      {"arguments",
       {{"object", "device"}, {"selector", "nsrt"}, {"value", "48000"}, {"wait", 3600}}}}
                                                      .dump());
  EXPECT_GT(::send(unchanged, request.data(), request.size(), MSG_NOSIGNAL), 0);
  EXPECT_EQ(Answer(unchanged).second, 0);
  ::close(unchanged);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 60s);
  Process stalled(
      {PIPEWIRE_TEST_PROGRAM, "watch", "--settings", (dir_ / "settings.plist").string()},
      dir_ / "stalled-watch.log");
  for (int i = 0; i < 100 && stalled.Output().find("watching") == std::string::npos; ++i)
    std::this_thread::sleep_for(50ms);
  stalled.Signal(SIGSTOP);
  StopServe();
  stalled.Signal(SIGKILL);
}

// Killed outright, the service leaves a waiting client an error and nothing hanging (a player
// is moved by the session to what else there is, and plays to its end); started again, the
// device has the volume set before.
TEST_F(ServeTest, KilledServiceComesBackWithItsStoredVolume) {
  StartServe();
  ASSERT_EQ(Host({"set", "output-volume", "lcdv", "-6dB"}).status, 0);
  Process watcher(
      {PIPEWIRE_TEST_PROGRAM, "watch", "--settings", (dir_ / "settings.plist").string()},
      dir_ / "watch.log");
  const fs::path file = dir_ / "two-seconds.wav";
  WriteWav(file, plugin_host::MakeTestSignal(2 * 44100), 44100);
  Process player({"pw-play", "--target", kSink, file.string()}, dir_ / "play.log");
  ASSERT_TRUE(WaitForLink("pw-play"));
  // The watcher served by the service, not started too late to find it.
  bool watching = false;
  for (int i = 0; i < 300 && !watching; ++i, std::this_thread::sleep_for(100ms))
    watching = watcher.Output().find("(in the running service)") != std::string::npos;
  ASSERT_TRUE(watching) << watcher.Output();
  serve_->Signal(SIGKILL);
  EXPECT_EQ(serve_->Wait(30s), 128 + SIGKILL);
  serve_.reset();
  EXPECT_EQ(watcher.Wait(30s), 1) << watcher.Output();
  EXPECT_EQ(player.Wait(10s), 0) << "the player hangs: " << player.Output();
  EXPECT_NE(watcher.Output().find("the service stopped"), std::string::npos) << watcher.Output();
  // Its socket is left behind: a command finds no one there and runs by itself.
  const Result alone = Host({"get", "device", "nsrt"});
  EXPECT_EQ(alone.status, 0) << alone.output;
  StartServe();
  EXPECT_TRUE(WaitForValue("output-volume", "lcdv", -6));
  bool shown = false;
  for (int i = 0; i < 50 && !shown; ++i, std::this_thread::sleep_for(100ms)) {
    shown = Run({"pactl", "list", "sinks"}).output.find("-6.00 dB") != std::string::npos;
  }
  EXPECT_TRUE(shown) << "the new nodes do not show the restored volume";
}

// When the PipeWire daemon dies (SIGKILL), serve waits for another, and SIGTERM ends it while it
// waits. A volume and a rate set meanwhile reach the device: isolated, through the socket, which
// answers and whose status says PipeWire is not connected; in the daemon, where the device and
// its socket went with the daemon, through the settings file. A new daemon gets both nodes again
// at the device's rate, and sound goes through them as exactly as before at the device's volume
// then; in the daemon, the socket is served again.
TEST_P(ServeModesTest, ADaemonThatDiesIsWaitedForAndGetsTheNodesAgain) {
  const bool isolated = mode_ == Mode::kIsolated;
  StoreRate(48000);
  StartServe();
  const pid_t first = DaemonPid();
  ASSERT_GT(first, 0);
  ASSERT_EQ(::kill(first, SIGKILL), 0) << std::strerror(errno);
  ASSERT_TRUE(WaitForServeLine("the PipeWire daemon went away")) << serve_->Output();
  EXPECT_FALSE(serve_->Wait(0ms).has_value()) << serve_->Output();
  const Result volume = Host({"set", "output-volume", "lcdv", "-12dB"});
  EXPECT_EQ(volume.status, 0) << volume.output;
  const Result rate = Host({"set", "device", "nsrt", "44100"});
  EXPECT_EQ(rate.status, 0) << rate.output;
  EXPECT_TRUE(WaitForValue("output-volume", "lcdv", -12)) << Get("output-volume", "lcdv");
  EXPECT_TRUE(WaitForValue("device", "nsrt", 44100)) << Get("device", "nsrt");
  if (isolated) {
    EXPECT_EQ(Counters().value("pipewireConnected", true), false);
  } else {
    const Result status = Host({"status"});
    EXPECT_EQ(status.status, 1) << "a service answers without the daemon: " << status.output;
  }

  // The session manager and the pulse server may have ended with the daemon: the nodes are
  // looked for in the daemon, and a new session manager links the clients.
  const auto pipewire = StartSessionService("pipewire");
  for (int i = 0; i < 100 && DaemonPid() != pipewire->pid(); ++i)
    std::this_thread::sleep_for(100ms);
  ASSERT_EQ(DaemonPid(), pipewire->pid()) << pipewire->Output();
  const auto wireplumber = StartSessionService("wireplumber");
  ASSERT_TRUE(WaitForServeLine("the PipeWire daemon is back")) << serve_->Output();
  nlohmann::json sink, source;
  for (int i = 0; i < 100 && (sink.is_null() || source.is_null());
       ++i, std::this_thread::sleep_for(100ms)) {
    sink = DumpedNode(kSink);
    source = DumpedNode(kSource);
  }
  ASSERT_FALSE(sink.is_null()) << "no sink node after the daemon came back";
  ASSERT_FALSE(source.is_null()) << "no source node after the daemon came back";
  EXPECT_TRUE(WaitForNodes("44100"));
  if (isolated) {
    EXPECT_EQ(sink["props"].value("node.rate", ""), "1/44100") << sink["props"];
    EXPECT_EQ(source["props"].value("node.rate", ""), "1/44100") << source["props"];
    EXPECT_EQ(Counters().value("pipewireConnected", false), true);
  } else {
    bool answered = false;
    for (int i = 0; i < 100 && !answered; ++i, std::this_thread::sleep_for(100ms))
      answered = Host({"status"}).status == 0;
    EXPECT_TRUE(answered) << "the new daemon's device does not answer the socket";
  }

  xruns_ = std::make_unique<pipewire_test::GraphXruns>();  // the profiler of the new daemon
  for (int i = 0; i < 100 && !xruns_->Listening(); ++i) std::this_thread::sleep_for(100ms);
  // At the device's gain alone: nothing put an old node volume back over its control, and
  // PipeWire's own volume of the new nodes is at unity.
  pipewire_test::RunClientCase({pipewire_test::Clients::kPipeWire, 44100, 512, 1}, Rig(),
                               plugin_host::VolumeGainForDecibels(-12.0f));

  for (Process* service : {wireplumber.get(), pipewire.get()}) {
    service->Signal(SIGTERM);
    EXPECT_TRUE(service->Wait(10s).has_value()) << service->Output();
  }
  ASSERT_TRUE(WaitForServeLine("the PipeWire daemon went away", 2)) << serve_->Output();
  StopServe();
}

// SIGTERM while a player and a recorder use the nodes: serve ends with 0, the nodes and the
// device's socket are gone, and the clients are not left hanging.
TEST_P(ServeModesTest, SigtermStopsCleanlyAndTheNodesAreGone) {
  const fs::path file = dir_ / "long.wav";
  WriteWav(file, plugin_host::MakeTestSignal(3 * 44100), 44100);
  StartServe();
  Process recorder({"pw-record", "--target", kSource, (dir_ / "recorded.wav").string()},
                   dir_ / "record.log");
  Process player({"pw-play", "--target", kSink, file.string()}, dir_ / "play.log");
  ASSERT_TRUE(WaitForLink("pw-play"));
  ASSERT_TRUE(WaitForLink(kSource));
  serve_->Signal(SIGTERM);
  EXPECT_EQ(serve_->Wait(10s), 0) << serve_->Output();
  EXPECT_NE(serve_->Output().find("stopped\n"), std::string::npos) << serve_->Output();
  serve_.reset();
  EXPECT_TRUE(WaitForNoNodes()) << DumpedNode(kSink) << DumpedNode(kSource);
  // The device's socket went with it: no service answers.
  const Result status = Host({"status"});
  EXPECT_EQ(status.status, 1) << status.output;
  EXPECT_TRUE(player.Wait(15s).has_value()) << "the player hangs: " << player.Output();
  recorder.Signal(SIGINT);
  EXPECT_TRUE(recorder.Wait(10s).has_value()) << "the recorder hangs: " << recorder.Output();
}

INSTANTIATE_TEST_SUITE_P(Modes, ServeModesTest,
                         testing::Values(Mode::kInDaemon, Mode::kIsolated),
                         [](const auto& info) { return std::string(ModeName(info.param)); });

// SIGTERM while clients play, record, watch and change the volume: the device's IO stops, its
// notifications of that reach watchers that are being hung up on, and the service ends with 0
// every time, whatever is in flight.
TEST_F(ServeTest, SigtermWhileBusyStopsCleanly) {
  const fs::path file = dir_ / "two-seconds.wav";
  WriteWav(file, plugin_host::MakeTestSignal(2 * 44100), 44100);
  const std::string settings = (dir_ / "settings.plist").string();
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round + 1));
    StartServe(round % 2 == 0 ? 512 : 256);
    const std::string id = SinkID();
    ASSERT_FALSE(id.empty());
    std::vector<std::unique_ptr<Process>> clients;
    const auto start = [&](std::vector<std::string> command, const std::string& name) {
      clients.push_back(std::make_unique<Process>(std::move(command), dir_ / (name + ".log")));
    };
    for (int w = 0; w < 3; ++w) {
      start({PIPEWIRE_TEST_PROGRAM, "watch", "--settings", settings}, "watch" + std::to_string(w));
    }
    start({"pw-record", "--target", kSource, (dir_ / "busy.wav").string()}, "record");
    start({"pw-play", "--target", kSink, file.string()}, "play");
    start({"sh", "-c",
           "while :; do wpctl set-volume " + id + " 0.3; wpctl set-volume " + id +
               " 0.7; wpctl set-mute " + id + " toggle; done"},
          "volume");
    start({"sh", "-c", "while :; do \"$0\" set output-volume lcdv -9dB --settings \"$1\"; done",
           PIPEWIRE_TEST_PROGRAM, settings},
          "set");
    ASSERT_TRUE(WaitForLink("pw-play"));
    std::this_thread::sleep_for(std::chrono::milliseconds(150 * (round + 1)));
    StopServe();
    for (auto& client : clients) client->Signal(SIGKILL);
  }
}

// The service and commands that run in processes of their own (here: where they find no
// socket) write one settings file at once, each its own value, over and over: every value ends
// as its writer last set it.
TEST_F(ServeTest, TheServiceAndOtherWritersOfItsFileLoseNoUpdate) {
  StartServe();
  const std::string settings = (dir_ / "settings.plist").string();
  const fs::path elsewhere = dir_ / "no-service";
  fs::create_directory(elsewhere);
  fs::permissions(elsewhere, fs::perms::owner_all);
  constexpr int kRounds = 10;
  // Round i sets the object's property to prefix, i, suffix.
  const std::string loop = "i=1; while [ $i -le " + std::to_string(kRounds) +
                           " ]; do \"$0\" set \"$2\" \"$3\" \"$4$i$5\" --settings \"$1\" "
                           ">/dev/null || exit 1; i=$((i + 1)); done";
  struct Writer {
    const char* object;
    const char* selector;
    const char* prefix;
    const char* suffix;
    bool served;
  };
  // clang-format off
  const Writer writers[] = {
      {"output-volume", "lcdv", "-",     "dB", true},
      {"input-volume",  "lcdv", "-",     "dB", false},
      {"box",           "lnam", "Round ", "",  false},
  };
  // clang-format on
  std::vector<std::unique_ptr<Process>> running;
  for (const auto& writer : writers) {
    std::vector<std::string> command = {"sh",
                                        "-c",
                                        loop,
                                        PIPEWIRE_TEST_PROGRAM,
                                        settings,
                                        writer.object,
                                        writer.selector,
                                        writer.prefix,
                                        writer.suffix};
    if (!writer.served)
      command.insert(command.begin(), {"env", "XDG_RUNTIME_DIR=" + elsewhere.string()});
    running.push_back(std::make_unique<Process>(
        command, dir_ / ("writer-" + std::to_string(running.size()) + ".log")));
  }
  for (auto& writer : running) EXPECT_EQ(writer->Wait(120s), 0) << writer->Output();
  StopServe();
  plugin_host::SettingsStore store(settings, nullptr);
  nlohmann::json records = store.Section("plugin-host");
  nlohmann::json device = records["devices"]["ZentavoAudioDevice_UID"];
  EXPECT_EQ(device["output-volume"]["lcdv"], -kRounds) << records;
  EXPECT_EQ(device["input-volume"]["lcdv"], -kRounds) << records;
  ASSERT_EQ(records["boxes"].size(), 1u) << records;
  EXPECT_EQ(records["boxes"].front()["box"]["lnam"], "Round " + std::to_string(kRounds)) << records;
}

// Outside a session of its own, the binary starts one and runs itself in it; listing the tests
// needs none.
bool OnPath(const std::string& program) {
  std::istringstream path(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "");
  for (std::string folder; std::getline(path, folder, ':');) {
    if (::access((fs::path(folder) / program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  bool available = true;
  for (const char* program :
       {"pipewire", "wireplumber", "pipewire-pulse", "dbus-daemon", "pw-play", "pw-record",
        "pw-link", "pactl", "paplay", "parecord", "wpctl", "aplay", "chrt"}) {
    available &= OnPath(program);
  }
  bool listing = !available;
  for (int i = 1; i < argc; ++i) listing |= std::string(argv[i]).rfind("--gtest_list", 0) == 0;
  if (!listing && std::getenv("PLUGIN_HOST_TEST_SESSION") == nullptr) {
    ::setenv("PLUGIN_HOST_TEST_SESSION", "1", 1);
#ifdef SERVE_TEST_PLUGIN_DIR
    // The session's daemon finds the device's plugin in the build, before its own folder.
    ::setenv("SPA_PLUGIN_DIR", SERVE_TEST_PLUGIN_DIR ":" SERVE_TEST_SYSTEM_PLUGIN_DIR, 1);
#endif
    std::vector<char*> arguments{const_cast<char*>(PIPEWIRE_TEST_SESSION), argv[0]};
    for (int i = 1; i < argc; ++i) arguments.push_back(argv[i]);
    arguments.push_back(nullptr);
    ::execv(PIPEWIRE_TEST_SESSION, arguments.data());
    std::perror("pipewire_tests: cannot start " PIPEWIRE_TEST_SESSION);
    return 1;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
