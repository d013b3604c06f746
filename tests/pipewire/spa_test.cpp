// The device inside the PipeWire daemon: the drop-in makes its two nodes at the daemon's start,
// with no process of ours, and PipeWire's own clients play into the sink and record from the
// source. Each test starts a private session of its own with the drop-in it needs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "graph_xruns.h"
#include "pipewire_clients.h"
#include "real_clients.h"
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
using pipewire_test::WriteWav;

std::string ReadText(const fs::path& file) {
  std::ifstream in(file);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Result {
  int status = -1;
  std::string output;
};

class SpaTest : public testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v pipewire wireplumber pw-play pw-record pw-dump >/dev/null") != 0)
      GTEST_SKIP() << "needs PipeWire, WirePlumber and their clients (tools/install-deps)";
    std::string pattern = (fs::temp_directory_path() / "spa-test-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
  }
  void TearDown() override {
    xruns_.reset();
    StopSession();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  Result Run(const std::vector<std::string>& arguments) {
    Process process(arguments, dir_ / ("run-" + std::to_string(runs_++) + ".log"));
    Result result;
    result.status = process.Wait(30s).value_or(-1);
    result.output = process.Output();
    return result;
  }

  // The built drop-in, for another bundle and with a settings file of the test's own.
  fs::path DropIn(const fs::path& bundle) {
    std::string text = ReadText(SPA_TEST_DROP_IN);
    const std::string built = std::string("zentavo.bundle   = \"") + SPA_TEST_BUNDLE + "\"";
    const std::string chosen = "zentavo.bundle = \"" + bundle.string() + "\"\n" +
                               "            zentavo.settings = \"" +
                               (dir_ / "settings.plist").string() + "\"";
    for (auto at = text.find(built); at != std::string::npos; at = text.find(built, at)) {
      text.replace(at, built.size(), chosen);
      at += chosen.size();
    }
    const fs::path file = dir_ / "zentavo-audio-device.conf";
    std::ofstream(file) << text;
    return file;
  }

  // A private session whose daemon reads the drop-in and finds our plugin in the build; this
  // process and the programs it starts then use it.
  void StartSession(const fs::path& dropIn) {
    const fs::path ready = dir_ / "session";
    session_ = std::make_unique<Process>(
        std::vector<std::string>{
            "env",
            std::string("SPA_PLUGIN_DIR=") + SPA_TEST_PLUGIN_DIR + ":" + SPA_SYSTEM_PLUGIN_DIR,
            "PIPEWIRE_SESSION_DROP_INS=" + dropIn.string(), PIPEWIRE_TEST_SESSION, "sh", "-c",
            "printf '%s\\n%s\\n' \"$XDG_RUNTIME_DIR\" \"$DBUS_SESSION_BUS_ADDRESS\" > \"$0.tmp\" "
            "&& mv \"$0.tmp\" \"$0\" && while [ -e \"$0\" ]; do sleep 0.1; done",
            ready.string()},
        dir_ / "session.log");
    ready_ = ready;
    for (int i = 0; i < 600 && !fs::exists(ready); ++i) {
      ASSERT_FALSE(session_->Wait(100ms).has_value()) << session_->Output();
    }
    std::istringstream lines(ReadText(ready));
    std::string runtime, bus;
    std::getline(lines, runtime);
    std::getline(lines, bus);
    ASSERT_FALSE(runtime.empty()) << session_->Output();
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
    daemonLog_ = fs::path(runtime).parent_path() / "logs" / "pipewire.log";
    xruns_ = std::make_unique<pipewire_test::GraphXruns>();
  }
  void StopSession() {
    if (!session_) return;
    std::error_code ignored;
    fs::remove(ready_, ignored);
    EXPECT_EQ(session_->Wait(30s), 0) << session_->Output();
    session_.reset();
  }

  // The daemon's nodes by name, from pw-dump.
  nlohmann::json Node(const std::string& name) {
    const auto dump = nlohmann::json::parse(Run({"pw-dump"}).output, nullptr, false);
    if (!dump.is_array()) return nullptr;
    for (const auto& object : dump) {
      if (object.value("type", "") != "PipeWire:Interface:Node") continue;
      const auto& props = object["info"]["props"];
      if (props.value("node.name", "") == name) return object;
    }
    return nullptr;
  }
  bool WaitForNodes() {
    for (int i = 0; i < 100; ++i) {
      if (!Node(kSink).is_null() && !Node(kSource).is_null()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  bool DaemonAnswers() { return Run({"pw-cli", "info", "0"}).status == 0; }

  void ForceQuantum(unsigned quantum) {
    ASSERT_EQ(
        Run({"pw-metadata", "-n", "settings", "0", "clock.force-quantum", std::to_string(quantum)})
            .status,
        0);
  }

  // Until a port the node plays out of has a link, at most 10 s.
  bool WaitForLink(const std::string& node) {
    return pipewire_test::WaitForLink(node, pipewire_test::Ports::kOutput, dir_);
  }

  fs::path dir_, ready_, daemonLog_;
  std::unique_ptr<Process> session_;
  std::unique_ptr<pipewire_test::GraphXruns> xruns_;
  int runs_ = 0;
};

class SpaClientsTest : public SpaTest,
                       public testing::WithParamInterface<pipewire_test::ClientCase> {};

// The device's rate is its own (kept in the settings file, as a user's `set` leaves it); the
// graph runs at it and at the quantum forced for the session. What the machine missed is what
// the daemon's profiler saw.
TEST_P(SpaClientsTest, ComeBackExactly) {
  const pipewire_test::ClientCase& c = GetParam();
  const fs::path settings = dir_ / "settings.plist";
  const Result set = Run({PIPEWIRE_TEST_PROGRAM, "set", "device", "nsrt", std::to_string(c.rate),
                          "--bundle", SPA_TEST_BUNDLE, "--settings", settings.string()});
  ASSERT_EQ(set.status, 0) << set.output;
  StartSession(DropIn(SPA_TEST_BUNDLE));
  ASSERT_TRUE(WaitForNodes()) << ReadText(daemonLog_);
  ForceQuantum(c.quantum);
  ASSERT_TRUE(xruns_->Listening()) << "the daemon's profiler was not bound";
  const auto misses = [&] { return pipewire_test::MissCounts{{"graph xruns", xruns_->Xruns()}}; };
  pipewire_test::RunClientCase(c, {kSink, kSource, dir_, pipewire_test::RealTime, misses});
}

INSTANTIATE_TEST_SUITE_P(RealClients, SpaClientsTest,
                         testing::ValuesIn(pipewire_test::RealClientCases()),
                         [](const auto& info) { return pipewire_test::CaseName(info.param); });

// The sink tells PipeWire the device's round trip, the ring less one cycle: what a client that
// compensates needs, at the quantum the graph runs.
TEST_F(SpaTest, TheSinkReportsTheRoundTripAsItsLatency) {
  StartSession(DropIn(SPA_TEST_BUNDLE));
  ASSERT_TRUE(WaitForNodes()) << ReadText(daemonLog_);
  ForceQuantum(256);
  // The quantum takes effect with the graph's next cycle: a recorder runs it.
  Process recorder({"pw-record", "--target", kSource, "--format", "f32", "--channels", "2",
                    (dir_ / "recorded.wav").string()},
                   dir_ / "record.log");
  ASSERT_TRUE(WaitForLink(kSource));
  std::optional<nlohmann::json> latency;
  for (int i = 0; i < 100; ++i) {
    const auto sink = Node(kSink);
    for (const auto& entry : sink["info"]["params"].value("Latency", nlohmann::json::array())) {
      if (entry.value("direction", "") == "Input" && entry.value("minRate", 0) == 8192 - 256)
        latency = entry;
    }
    if (latency) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(latency.has_value()) << Node(kSink)["info"]["params"].dump();
  EXPECT_EQ(latency->value("maxRate", 0), 8192 - 256);
  const auto process = Node(kSink)["info"]["params"].value("ProcessLatency", nlohmann::json());
  ASSERT_TRUE(process.is_array() && !process.empty()) << process.dump();
  EXPECT_EQ(process[0].value("rate", 0), 8192 - 256);
  recorder.Signal(SIGINT);
  recorder.Wait(10s);
}

// The device's input is read in every cycle while its IO runs, recorded or not, and reading is
// what empties its ring: sound played while nobody recorded is gone by the time someone does.
// A silent player keeps the graph, and so the device's IO, running throughout.
TEST_F(SpaTest, NoOldSoundInANewRecording) {
  StartSession(DropIn(SPA_TEST_BUNDLE));
  ASSERT_TRUE(WaitForNodes()) << ReadText(daemonLog_);
  const unsigned rate = 44100;  // the device's own, with no settings yet
  const fs::path tone = dir_ / "tone.wav", silence = dir_ / "silence.wav",
                 recording = dir_ / "later.wav";
  WriteWav(tone, plugin_host::MakeTestSignal(rate / 2), rate);
  WriteWav(silence, std::vector<float>(std::size_t{rate} * 2 * 20, 0.0f), rate);
  Process keeper({"pw-play", "--target", kSink, silence.string()}, dir_ / "keeper.log");
  std::this_thread::sleep_for(500ms);
  ASSERT_EQ(Run({"pw-play", "--target", kSink, tone.string()}).status, 0);
  std::this_thread::sleep_for(1s);  // far beyond the round trip of 8192 frames
  {
    Process recorder({"pw-record", "--target", kSource, "--format", "f32", "--rate",
                      std::to_string(rate), "--channels", "2", recording.string()},
                     dir_ / "record.log");
    ASSERT_TRUE(WaitForLink(kSource));
    std::this_thread::sleep_for(500ms);
    recorder.Signal(SIGINT);
    ASSERT_TRUE(recorder.Wait(10s).has_value());
  }
  ASSERT_FALSE(keeper.Wait(0ms).has_value()) << "the silent player ended early";
  const auto recorded = ReadWav(recording);
  ASSERT_FALSE(recorded.empty());
  const auto sounding =
      std::find_if(recorded.begin(), recorded.end(), [](float s) { return s != 0; });
  EXPECT_EQ(sounding, recorded.end()) << "old sound at frame " << (sounding - recorded.begin()) / 2
                                      << " of " << recorded.size() / 2;
}

// A bundle that cannot be loaded is one line in the daemon's log naming it, no node of ours,
// and a daemon that goes on running: the loader's checks, and its probe for a plug-in that
// crashes, keep the fault out of the daemon.
TEST_F(SpaTest, ABrokenBundleIsOneLogLineAndNoNode) {
  struct Broken {
    const char* what;
    fs::path bundle;
  };
  const fs::path crashing = dir_ / "Crashing.driver";
  fs::create_directories(crashing / "Contents" / "MacOS");
  fs::copy_file(SPA_TEST_CRASHING_PLUGIN, crashing / "Contents" / "MacOS" / "Crashing");
  std::ofstream(crashing / "Contents" / "Info.plist")
      << host_test::InfoPlist("Crashing", "HostilePlugIn_Create");
  // clang-format off
  const Broken cases[] = {
      {"a folder that is no bundle", dir_ / "Missing.driver"},
      {"a plug-in that crashes in Initialize", crashing},
  };
  // clang-format on
  for (const Broken& c : cases) {
    SCOPED_TRACE(c.what);
    StartSession(DropIn(c.bundle));
    ASSERT_TRUE(DaemonAnswers()) << ReadText(daemonLog_);
    // Made or not, the objects of the drop-in exist by the time the session manager is up.
    EXPECT_TRUE(Node(kSink).is_null());
    EXPECT_TRUE(Node(kSource).is_null());
    std::istringstream log(ReadText(daemonLog_));
    std::vector<std::string> ours;
    for (std::string line; std::getline(log, line);) {
      if (line.find("zentavo: ") != std::string::npos) ours.push_back(line);
    }
    ASSERT_EQ(ours.size(), 1u) << ReadText(daemonLog_);
    EXPECT_NE(ours[0].find(c.bundle.string()), std::string::npos) << ours[0];
    xruns_.reset();
    StopSession();
  }
}

}  // namespace
