// Control of the device inside the PipeWire daemon: the daemon serves the service's socket for
// the device it runs, so that plugin-host's commands, which find the socket as they find serve's,
// act on that device, and only the daemon's session writes the settings file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "real_clients.h"
#include "service_frames.h"
#include "service_protocol.h"
#include "spa_fixture.h"
#include "volume_curve.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using pipewire_test::Process;
using spa_test::kSink;
using spa_test::kSource;
using spa_test::ReadText;
using spa_test::Result;

class SpaControlTest : public spa_test::SpaTest {
 protected:
  // The daemon with the device, its socket answering.
  void StartDevice() {
    StartSession(DropIn(SPA_TEST_BUNDLE));
    ASSERT_TRUE(WaitForNodes()) << ReadText(daemonLog_);
    ASSERT_TRUE(fs::exists(SocketPath())) << ReadText(daemonLog_);
    // The graph's quantum stays put: a player asking for another would restart the device's IO.
    ForceQuantum(kQuantum);
  }
  static constexpr unsigned kQuantum = 1024;

  // plugin-host with the session's runtime folder, where it finds the daemon's socket.
  Result Host(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), PIPEWIRE_TEST_PROGRAM);
    return Run(arguments);
  }
  // A property of the device, as its JSON value.
  nlohmann::json Get(const std::string& object, const std::string& selector) {
    return JsonLine(Host({"get", object, selector, "--json"}).output, "value")["value"];
  }
  nlohmann::json Counters() { return JsonLine(Host({"status", "--json"}).output, "cycles"); }
  static nlohmann::json JsonLine(const std::string& output, const std::string& key) {
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
      const auto json = nlohmann::json::parse(line, nullptr, false);
      if (json.is_object() && json.contains(key)) return json;
    }
    ADD_FAILURE() << "no JSON with \"" << key << "\" in: " << output;
    return {{key, nullptr}};
  }
  std::string SettingsText() { return ReadText(dir_ / "settings.plist"); }
  // The rate the node's port was given by the graph; 0 before it has one.
  unsigned FormatRate(const std::string& node) {
    const auto format = Node(node)["info"]["params"].value("Format", nlohmann::json::array());
    return format.empty() ? 0 : format[0].value("rate", 0u);
  }

  // pw-play into the sink while pw-record records the source, at the device's rate: what comes
  // back is what was played at the device's output gain, but for what the graph's xruns account.
  void ExpectPlayedBack(unsigned rate, float gain) {
    const auto misses = [&] { return pipewire_test::MissCounts{{"graph xruns", xruns_->Xruns()}}; };
    pipewire_test::RunClientCase({pipewire_test::Clients::kPipeWire, rate, kQuantum, 1},
                                 {kSink, kSource, dir_, pipewire_test::RealTime, misses}, gain);
  }

  // `loopback --seconds 1` with the options, exact; a run the machine's missed cycles (the
  // device's own counters, or the graph's xruns) account for is repeated.
  void ExactLoopback(std::vector<std::string> options) {
    options.insert(options.begin(),
                   {"loopback", "--seconds", "1", "--output", (dir_ / "loopback.wav").string()});
    std::string failures;
    for (int attempt = 0; attempt < 3; ++attempt) {
      const unsigned xruns = xruns_->Xruns();
      const nlohmann::json before = Counters();
      const Result run = Host(options);
      if (run.status == 0) return;
      const nlohmann::json after = Counters();
      const auto missed = after.value("lateWakeups", 0u) - before.value("lateWakeups", 0u) +
                          xruns_->Xruns() - xruns;
      failures += "\n" + run.output + "(" + std::to_string(missed) + " late wake-ups and xruns)";
      if (run.status != 2 || missed == 0) break;
    }
    ADD_FAILURE() << "not exact:" << failures;
  }

  // The session's daemon, as the kernel names the peer of its socket; 0 when none listens.
  static pid_t DaemonPid() {
    const int fd = Connect(fs::path(std::getenv("XDG_RUNTIME_DIR")) / "pipewire-0");
    if (fd < 0) return 0;
    ucred peer{};
    socklen_t size = sizeof peer;
    const bool known = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0;
    ::close(fd);
    return known ? peer.pid : 0;
  }
  static std::size_t Threads(pid_t pid) {
    const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(tasks), fs::directory_iterator()));
  }
  // Whether the session manager is still the daemon's client.
  bool SessionManagerRuns() {
    const auto dump = nlohmann::json::parse(Run({"pw-dump"}).output, nullptr, false);
    for (const auto& object : dump.is_array() ? dump : nlohmann::json::array()) {
      if (object.value("type", "") == "PipeWire:Interface:Client" &&
          object["info"]["props"].value("application.name", "") == "WirePlumber")
        return true;
    }
    return false;
  }

  static fs::path SocketPath() {
    return fs::path(std::getenv("XDG_RUNTIME_DIR")) / "zentavo-plugin-host" /
           "com.zentavo.audio.ZentavoAudioDevice.sock";
  }
  // A client of the socket, reached through its folder as the program reaches it (the runtime
  // folder's path may be longer than a socket address takes); -1 when nobody listens.
  static int Connect(const fs::path& socket = SocketPath()) {
    const int folder = ::open(socket.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "/proc/self/fd/%d/%s", folder,
                  socket.filename().c_str());
    const bool connected =
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(folder);
    if (connected) return fd;
    ::close(fd);
    return -1;
  }
};

// What is set through the socket is set on the daemon's device: the sound comes back at its
// gain, and the daemon's session alone records it.
TEST_F(SpaControlTest, ListGetAndSetReachTheDaemonsDevice) {
  StartDevice();
  const Result list = Host({"list"});
  ASSERT_EQ(list.status, 0) << list.output;
  EXPECT_NE(list.output.find("Zentavo Audio Device"), std::string::npos) << list.output;
  const Result set = Host({"set", "output-volume", "lcdv", "-12dB"});
  ASSERT_EQ(set.status, 0) << set.output;
  EXPECT_NEAR(Get("output-volume", "lcdv").get<double>(), -12.0, 0.01);
  const std::string settings = SettingsText();
  const auto key = settings.find("<key>lcdv</key>"), real = settings.find("<real>", key);
  ASSERT_NE(real, std::string::npos) << settings;
  EXPECT_NEAR(std::stod(settings.substr(real + 6)), -12.0, 1e-3) << settings;
  const auto rate = static_cast<unsigned>(Get("device", "nsrt").get<double>());
  ExpectPlayedBack(rate, plugin_host::VolumeGainForDecibels(-12.0f));
}

// A watch served by the daemon hears of what another client sets.
TEST_F(SpaControlTest, AWatchSeesASetMadeByAnother) {
  StartDevice();
  Process watcher({PIPEWIRE_TEST_PROGRAM, "watch"}, dir_ / "watch.log");
  bool served = false;
  for (int i = 0; i < 300 && !served; ++i, std::this_thread::sleep_for(100ms))
    served = watcher.Output().find("(in the running service)") != std::string::npos;
  ASSERT_TRUE(served) << watcher.Output();
  ASSERT_EQ(Host({"set", "output-mute", "bcvl", "1"}).status, 0);
  const std::string heard = "notification: mute control";
  bool notified = false;
  for (int i = 0; i < 100 && !notified; ++i, std::this_thread::sleep_for(100ms))
    notified = watcher.Output().find(heard) != std::string::npos;
  EXPECT_TRUE(notified) << watcher.Output();
  watcher.Signal(SIGINT);
  EXPECT_TRUE(watcher.Wait(10s).has_value()) << watcher.Output();
}

// The daemon's device counts its cycles as audio runs, and says so through the socket.
TEST_F(SpaControlTest, StatusCountsTheDaemonsCycles) {
  StartDevice();
  const fs::path silence = dir_ / "silence.wav";
  pipewire_test::WriteWav(silence, std::vector<float>(std::size_t{44100} * 2 * 20, 0.0f), 44100);
  Process player({"pw-play", "--target", kSink, silence.string()}, dir_ / "play.log");
  const nlohmann::json first = Counters();
  EXPECT_EQ(first.value("pipewireConnected", false), true) << first.dump();
  unsigned long long cycles = first.value("cycles", 0ull);
  for (int i = 0; i < 100 && cycles <= first.value("cycles", 0ull); ++i) {
    std::this_thread::sleep_for(100ms);
    cycles = Counters().value("cycles", 0ull);
  }
  EXPECT_GT(cycles, first.value("cycles", 0ull)) << "the cycles stood still while pw-play ran";
  const Result text = Host({"status"});
  EXPECT_EQ(text.status, 0) << text.output;
  EXPECT_NE(text.output.find("late wake-ups"), std::string::npos) << text.output;
}

// A rate set through the socket is the graph's: the nodes are negotiated again at it and the
// sound comes back exactly, rate after rate, with the session manager still there. The graph is
// idle at each change, or runs throughout for a silent player, which plays on.
TEST_F(SpaControlTest, ARateChangeRunsTheNodesAtTheNewRate) {
  for (const bool running : {false, true}) {
    SCOPED_TRACE(running ? "while a player plays" : "with the graph idle");
    StartDevice();
    const fs::path silence = dir_ / "silence.wav";
    pipewire_test::WriteWav(silence, std::vector<float>(std::size_t{48000} * 2 * 120, 0.0f), 48000);
    std::optional<Process> keeper;
    if (running) {
      keeper.emplace(std::vector<std::string>{"pw-play", "--target", kSink, silence.string()},
                     dir_ / "keeper.log");
      ASSERT_TRUE(pipewire_test::WaitForLink("pw-play", pipewire_test::Ports::kOutput, dir_));
    }
    for (const unsigned rate : {48000u, 96000u, 44100u}) {
      SCOPED_TRACE(std::to_string(rate) + " Hz");
      const Result set = Host({"set", "device", "nsrt", std::to_string(rate)});
      ASSERT_EQ(set.status, 0) << set.output;
      EXPECT_EQ(Node(kSink)["info"]["props"].value("node.force-rate", 0u), rate);
      EXPECT_EQ(Node(kSource)["info"]["props"].value("node.force-rate", 0u), rate);
      ExpectPlayedBack(rate, 1.0f);
      EXPECT_EQ(FormatRate(kSink), rate);
      EXPECT_EQ(FormatRate(kSource), rate);
      EXPECT_TRUE(SessionManagerRuns()) << ReadText(daemonLog_);
    }
    if (keeper) {
      EXPECT_FALSE(keeper->Wait(0ms).has_value()) << keeper->Output();
    }
    keeper.reset();
    xruns_.reset();
    StopSession();
  }
}

// The loopback through the socket sets the daemon's device up (rate and volume included) and
// plays through its nodes; both come back exact.
TEST_F(SpaControlTest, ALoopbackThroughTheDaemonsDeviceIsExact) {
  StartDevice();
  ExactLoopback({});
  ExactLoopback({"--rate", "96kHz", "--output-volume", "-6dB"});
  EXPECT_NEAR(Get("output-volume", "lcdv").get<double>(), -6.0, 0.01);
  EXPECT_EQ(Node(kSink)["info"]["props"].value("node.force-rate", 0u), 96000u);
}

// Clients that connect and send nothing cost the daemon no thread, and one that announces a
// message of the largest size and never sends it holds nothing up.
TEST_F(SpaControlTest, IdleAndStalledClientsLeaveTheDaemonAnswering) {
  StartDevice();
  const pid_t daemon = DaemonPid();
  ASSERT_GT(daemon, 0);
  ASSERT_EQ(Host({"get", "device", "nsrt"}).status, 0);
  const std::size_t threads = Threads(daemon);
  std::vector<int> idle;
  for (int i = 0; i < 200; ++i) {
    idle.push_back(Connect());
    ASSERT_GE(idle.back(), 0) << "client " << i;
  }
  // The newest: the clients the service turns away to make room are the oldest idle ones.
  const int stalled = Connect();
  ASSERT_GE(stalled, 0);
  const std::string header =
      service_test::Frame("", static_cast<uint32_t>(plugin_host::kMaxMessageBytes));
  ASSERT_EQ(::send(stalled, header.data(), header.size(), MSG_NOSIGNAL), 4);
  EXPECT_EQ(Threads(daemon), threads);
  const Result get = Host({"get", "device", "nsrt"});
  EXPECT_EQ(get.status, 0) << get.output;
  for (const int fd : idle) ::close(fd);
  // The stalled client is answered once its time for a request is up.
  nlohmann::json reply;
  std::string why;
  EXPECT_EQ(plugin_host::ReadMessage(stalled, reply, why, 60000), plugin_host::ReadStatus::kMessage)
      << why;
  EXPECT_NE(reply.value("err", "").find("did not arrive in full"), std::string::npos)
      << reply.dump();
  ::close(stalled);
  EXPECT_EQ(Threads(daemon), threads);
}

// A second device of the bundle (with a settings file of its own) finds the socket taken: its
// nodes run without control, the daemon's log says so once, and the commands reach the first.
TEST_F(SpaControlTest, ADeviceWhoseSocketIsTakenRunsWithoutControl) {
  std::string text = ReadText(DropIn(SPA_TEST_BUNDLE));
  const std::string list = "context.objects = [";
  const std::size_t begin = text.find(list) + list.size(), end = text.rfind(']');
  std::string second = text.substr(begin, end - begin);
  for (const auto& [from, to] :
       {std::pair<std::string, std::string>{"settings.plist", "other.plist"},
        {".sink\"", ".sink.2\""},
        {".source\"", ".source.2\""}}) {
    for (auto at = second.find(from); at != std::string::npos; at = second.find(from, at + 1))
      second.replace(at, from.size(), to);
  }
  text.insert(end, second);
  const fs::path dropIn = dir_ / "two-devices.conf";
  std::ofstream(dropIn) << text;
  StartSession(dropIn);
  ASSERT_TRUE(WaitForNodes()) << ReadText(daemonLog_);
  for (int i = 0; i < 100 && Node(std::string(kSource) + ".2").is_null(); ++i)
    std::this_thread::sleep_for(100ms);
  ASSERT_FALSE(Node(std::string(kSource) + ".2").is_null()) << ReadText(daemonLog_);
  std::istringstream log(ReadText(daemonLog_));
  std::vector<std::string> warnings;
  for (std::string line; std::getline(log, line);) {
    if (line.find("zentavo: the nodes run without control") != std::string::npos)
      warnings.push_back(line);
  }
  ASSERT_EQ(warnings.size(), 1u) << ReadText(daemonLog_);
  EXPECT_NE(warnings[0].find("already runs"), std::string::npos) << warnings[0];
  ASSERT_EQ(Host({"set", "output-volume", "lcdv", "-12dB"}).status, 0);
  EXPECT_NE(SettingsText().find("<key>lcdv</key>"), std::string::npos) << SettingsText();
  EXPECT_EQ(ReadText(dir_ / "other.plist").find("<key>lcdv</key>"), std::string::npos);
}

}  // namespace
