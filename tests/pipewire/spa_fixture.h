// The device inside the PipeWire daemon, for tests: a private session whose daemon reads our
// drop-in, and what its tests ask of it (nodes, links, the quantum).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "graph_xruns.h"
#include "pipewire_clients.h"

namespace spa_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kSink = "ZentavoAudioDevice_UID.sink";
constexpr const char* kSource = "ZentavoAudioDevice_UID.source";

inline std::string ReadText(const fs::path& file) {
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
    pipewire_test::Process process(arguments, dir_ / ("run-" + std::to_string(runs_++) + ".log"));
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
    session_ = std::make_unique<pipewire_test::Process>(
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
  std::unique_ptr<pipewire_test::Process> session_;
  std::unique_ptr<pipewire_test::GraphXruns> xruns_;
  int runs_ = 0;
};

}  // namespace spa_test
