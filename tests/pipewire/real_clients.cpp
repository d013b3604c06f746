#include "real_clients.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>

#include "client_misses.h"
#include "pipewire_clients.h"
#include "signal_analysis.h"

namespace pipewire_test {

namespace {

// The longest round trip of the device: what was played comes back one ring later at most.
constexpr std::size_t kRingFrames = 8192;
// Lengths are whole quanta of every case: a player need not deliver a last partial quantum.
constexpr std::size_t kPlayedFrames = 16 * 1024;
// Two players: the first plays throughout the second, which starts once the first is linked.
constexpr std::size_t kLongFrames = 144 * 1024;

// The test signal, whose samples lie in [-1/2, 1/2), made multiples of 2^-bits of at most peak.
std::vector<float> OnGrid(std::vector<float> signal, int bits, float peak) {
  for (float& sample : signal)
    sample = std::ldexp(std::round(std::ldexp(sample * 2 * peak, bits)), -bits);
  return signal;
}

std::vector<std::string> PlayerCommand(Clients clients, const std::string& sink,
                                       const std::filesystem::path& file) {
  switch (clients) {
    case Clients::kPipeWire:
      return {"pw-play", "--target", sink, file.string()};
    case Clients::kPulse:
      return {"paplay", "--device=" + sink, file.string()};
    case Clients::kAlsa:
      return {"env", "PIPEWIRE_NODE=" + sink, "aplay", "-q", "-D", "pipewire", file.string()};
    case Clients::kSox:
      return {"sox", "-q", "-D", file.string(), "-t", "pulseaudio", sink};
  }
  return {};
}

// Each records stereo floats at the device's rate. What a recorder still holds when it is stopped
// is not written, so those that buffer much by default are told to hold little.
std::vector<std::string> RecorderCommand(const ClientCase& c, const std::string& source,
                                         const std::filesystem::path& file) {
  const std::string rate = std::to_string(c.rate);
  // clang-format off
  switch (c.clients) {
    case Clients::kPipeWire:
      return {"pw-record", "--target", source, "--format", "f32", "--rate", rate,
              "--channels", "2", file.string()};
    case Clients::kPulse:
      return {"parecord", "--device=" + source, "--latency-msec=20", "--file-format=wav",
              "--format=float32le", "--rate=" + rate, "--channels=2", file.string()};
    case Clients::kAlsa:
      return {"env", "PIPEWIRE_NODE=" + source, "arecord", "-q", "-D", "pipewire",
              "-f", "FLOAT_LE", "-c", "2", "-r", rate, "-t", "wav", file.string()};
    case Clients::kSox:
      // The pulse server's fragment for it (2 s unless the client asks): a quantum.
      return {"env", "PULSE_PROP=pulse.default.frag='" + std::to_string(c.quantum) + "/" + rate + "'",
              "sox", "-q", "-D", "-t", "pulseaudio", "-r", rate, "-c", "2", source,
              "-e", "floating-point", "-b", "32", file.string()};
  }
  // clang-format on
  return {};
}

bool OnPath(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// Why the case cannot run here, if it cannot.
std::optional<std::string> Missing(Clients clients) {
  const auto needs = [](std::vector<std::string> programs) -> std::optional<std::string> {
    for (const auto& program : programs)
      if (!OnPath(program)) return "needs " + program + " (tools/install-deps)";
    return std::nullopt;
  };
  switch (clients) {
    case Clients::kPipeWire:
      return needs({"pw-play", "pw-record"});
    case Clients::kPulse:
      return needs({"paplay", "parecord"});
    case Clients::kAlsa:
      if (auto missing = needs({"aplay", "arecord"})) return missing;
      if (std::system("aplay -L 2>/dev/null | grep -qx pipewire") != 0)
        return std::string("ALSA has no pipewire device (pipewire-alsa, tools/install-deps)");
      return std::nullopt;
    case Clients::kSox:
      if (auto missing = needs({"sox"})) return missing;
      if (std::system("sox --help 2>/dev/null | grep -q '^AUDIO DEVICE DRIVERS:.*pulseaudio'") != 0)
        return std::string(
            "this sox has no pulseaudio driver (libsox-fmt-pulse, tools/install-deps)");
      return std::nullopt;
  }
  return std::nullopt;
}

// Until the recording holds what the device still had when the players finished (its round trip
// and more, however the recorder buffers), or the recorder has ended; at most 20 s.
void AwaitTheLastSound(Process& recorder, const std::filesystem::path& file, unsigned rate) {
  const auto frames = [&] {
    std::error_code unknown;
    const auto bytes = std::filesystem::file_size(file, unknown);
    return unknown ? std::uintmax_t{0} : bytes / (2 * sizeof(float));
  };
  const auto wanted = frames() + kRingFrames + rate * 2 / 5;
  for (int i = 0; i < 200 && frames() < wanted && !recorder.Wait(0ms); ++i)
    std::this_thread::sleep_for(100ms);
}

// The played signals and what came back of each.
std::vector<Voice> Voices(const ClientCase& c, const ClientRig& rig) {
  auto signals = PlayedSignals(c);
  const auto recorded = PlayAndRecord(c, signals, rig);
  if (signals.size() == 1) return {{std::move(signals[0]), recorded}};
  auto [first, second] = SplitVoices(recorded);
  return {{std::move(signals[0]), std::move(first)}, {std::move(signals[1]), std::move(second)}};
}

// What the counts grew by, in words, and in all.
std::pair<std::string, unsigned> Grown(const MissCounts& before, const MissCounts& after) {
  std::string words;
  unsigned total = 0;
  for (std::size_t i = 0; i < after.size(); ++i) {
    const unsigned grown = after[i].second - (i < before.size() ? before[i].second : 0);
    words += (i > 0 ? ", " : "") + std::to_string(grown) + " " + after[i].first;
    total += grown;
  }
  return {words, total};
}

}  // namespace

// Each sample of sox's passes through its 32-bit integers and PipeWire's 24-bit ones unchanged;
// PipeWire's, pulse's and ALSA's clients take floats as they are, so they get every bit of the
// noise.
std::vector<std::vector<float>> PlayedSignals(const ClientCase& c) {
  if (c.players == 2) {
    std::vector<float> second = plugin_host::MakeTestSignal(kLongFrames + kPlayedFrames);
    second.erase(second.begin(), second.begin() + kLongFrames * 2);  // noise of its own
    return {OnGrid(plugin_host::MakeTestSignal(kLongFrames), 8, 0.125f),
            OnGrid(std::move(second), 18, std::ldexp(1.0f, -11))};
  }
  if (c.clients == Clients::kSox)
    return {OnGrid(plugin_host::MakeTestSignal(kPlayedFrames), 23, 0.5f)};
  return {plugin_host::MakeTestSignal(kPlayedFrames)};
}

std::vector<float> PlayAndRecord(const ClientCase& c,
                                 const std::vector<std::vector<float>>& signals,
                                 const ClientRig& rig) {
  const auto recording = rig.folder / "recorded.wav";
  std::error_code ignored;
  std::filesystem::remove(recording, ignored);
  Process recorder(rig.command(RecorderCommand(c, rig.source, recording)),
                   rig.folder / "record.log");
  EXPECT_TRUE(WaitForLink(rig.source, Ports::kOutput, rig.folder))
      << "the recorder was not linked to the source: " << recorder.Output();
  std::vector<std::unique_ptr<Process>> players;
  for (std::size_t i = 0; i < signals.size(); ++i) {
    if (i > 0) {
      EXPECT_TRUE(WaitForLink(rig.sink, Ports::kInput, rig.folder))
          << "the first player was not linked to the sink: " << players.front()->Output();
    }
    const auto file = rig.folder / ("played-" + std::to_string(i + 1) + ".wav");
    WriteWav(file, signals[i], c.rate);
    players.push_back(
        std::make_unique<Process>(rig.command(PlayerCommand(c.clients, rig.sink, file)),
                                  rig.folder / ("play-" + std::to_string(i + 1) + ".log")));
  }
  for (const auto& player : players) EXPECT_EQ(player->Wait(60s), 0) << player->Output();
  AwaitTheLastSound(recorder, recording, c.rate);
  recorder.Signal(SIGINT);
  EXPECT_TRUE(recorder.Wait(10s).has_value()) << "the recorder did not stop";
  return ReadWav(recording);
}

RunVerdict JudgeRun(const std::vector<Voice>& voices, unsigned quantum, float gainOut,
                    unsigned missed) {
  RunVerdict verdict;
  for (std::size_t v = 0; v < voices.size(); ++v) {
    const auto& [played, recorded] = voices[v];
    const auto analysis =
        plugin_host::AnalyseLoopback(played, recorded, gainOut, 1.0f, recorded.size() / 2);
    if (analysis.exact) continue;
    if (voices.size() > 1) verdict.losses += " player " + std::to_string(v + 1) + ":";
    verdict.losses += " " + Describe(analysis) + ";";
    const bool graphMissed = analysis.summedRuns == 0 && missed > 0 &&
                             analysis.lostFrames <= std::size_t{missed} * quantum;
    const auto clientMisses =
        analysis.latency ? ClientMisses(played, recorded, *analysis.latency, quantum, gainOut)
                         : std::nullopt;
    if (clientMisses)
      verdict.losses += " " + std::to_string(*clientMisses) + " quanta the clients missed;";
    if (!graphMissed && !clientMisses) {
      verdict.kind = RunVerdict::kUnaccounted;
    } else if (verdict.kind == RunVerdict::kExact) {
      verdict.kind = RunVerdict::kTheMachines;
    }
  }
  return verdict;
}

void ExpectExactOrAccounted(const std::string& name, unsigned quantum, float gainOut,
                            const std::function<std::vector<Voice>()>& run,
                            const std::function<MissCounts()>& misses) {
  std::string failures;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const auto before = misses();
    const auto voices = run();
    const auto [counted, missed] = Grown(before, misses());
    for (const auto& voice : voices)
      ASSERT_FALSE(voice.recorded.empty()) << name << ": nothing was recorded";
    const RunVerdict verdict = JudgeRun(voices, quantum, gainOut, missed);
    if (verdict.kind == RunVerdict::kExact) {
      if (!failures.empty()) std::cout << name << ": repeated after:" << failures << std::endl;
      return;
    }
    failures += "\n  run " + std::to_string(attempt + 1) + ":" + verdict.losses + " " + counted;
    if (verdict.kind == RunVerdict::kUnaccounted) {
      ADD_FAILURE() << name << ", not exact:" << failures
                    << " (a loss no missed cycle accounts for)";
      return;
    }
  }
  GTEST_SKIP() << name
               << ": the machine missed cycles in every run, each loss its own:" << failures;
}

const std::vector<ClientCase>& RealClientCases() {
  // clang-format off
  static const std::vector<ClientCase> cases = {
      {Clients::kPipeWire, 48000,  256,  1},
      {Clients::kPipeWire, 96000,  1024, 1},
      {Clients::kPipeWire, 44100,  512,  1},
      {Clients::kPipeWire, 192000, 2048, 1},  // where two cycles once wrote at one place
      {Clients::kPulse,    96000,  512,  1},
      {Clients::kAlsa,     44100,  1024, 1},
      {Clients::kSox,      48000,  512,  1},
      {Clients::kPipeWire, 48000,  512,  2},
  };
  // clang-format on
  return cases;
}

std::string CaseName(const ClientCase& c) {
  const char* clients = "";
  switch (c.clients) {
    case Clients::kPipeWire:
      clients = "pw_play_pw_record";
      break;
    case Clients::kPulse:
      clients = "paplay_parecord";
      break;
    case Clients::kAlsa:
      clients = "aplay_arecord";
      break;
    case Clients::kSox:
      clients = "sox_pulseaudio";
      break;
  }
  return std::string(c.players == 2 ? "two_players_" : "") + clients + "_" +
         std::to_string(c.rate) + "Hz_quantum" + std::to_string(c.quantum);
}

void PrintTo(const ClientCase& c, std::ostream* out) { *out << CaseName(c); }

void RunClientCase(const ClientCase& c, const ClientRig& rig, float gainOut) {
  if (const auto missing = Missing(c.clients)) GTEST_SKIP() << *missing;
  const std::string gain = gainOut != 1.0f ? " at gain " + std::to_string(gainOut) : "";
  ExpectExactOrAccounted(
      CaseName(c) + gain, c.quantum, gainOut, [&] { return Voices(c, rig); }, rig.misses);
}

std::pair<std::vector<float>, std::vector<float>> SplitVoices(const std::vector<float>& sum) {
  std::pair<std::vector<float>, std::vector<float>> voices;
  voices.first.reserve(sum.size());
  voices.second.reserve(sum.size());
  for (const float sample : sum) {
    const float first = std::ldexp(std::round(std::ldexp(sample, 8)), -8);
    voices.first.push_back(first);
    voices.second.push_back(sample - first);
  }
  return voices;
}

}  // namespace pipewire_test
