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
#include "spa_fixture.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using pipewire_test::Describe;
using pipewire_test::Process;
using pipewire_test::ReadWav;
using pipewire_test::WriteWav;
using spa_test::kSink;
using spa_test::kSource;
using spa_test::ReadText;
using spa_test::Result;
using spa_test::SpaTest;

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
