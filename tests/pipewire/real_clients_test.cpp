#include "real_clients.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <vector>

#include "pipewire_clients.h"
#include "signal_analysis.h"

namespace pipewire_test {
namespace {

constexpr std::size_t kQuantum = 512, kLatency = 3000;

// The recorded quantum that begins at the frame, changed.
void ChangeQuantum(std::vector<float>& recorded, std::size_t at,
                   const std::function<float(std::size_t sample)>& change) {
  for (std::size_t i = at * 2; i < (at + kQuantum) * 2; ++i) recorded[i] = change(i);
}

// A run is exact, or its losses are the machine's when the misses counted in it cover them (a
// quantum each) or a client's miss shows, or nothing accounts for them: a summed quantum never
// is the machine's, nor a loss greater than the misses, in either of two voices.
TEST(RealClientsTest, RunsAreJudgedExactTheMachinesOrUnaccounted) {
  const auto played = plugin_host::MakeTestSignal(16 * kQuantum);
  const auto heard = Delayed(played, kLatency, 4 * kQuantum);
  const std::size_t at = kLatency + 5 * kQuantum;  // a quantum of the sound
  auto silenced = heard, twoSilenced = heard, summed = heard, late = heard;
  ChangeQuantum(silenced, at, [](std::size_t) { return 0.0f; });
  twoSilenced = silenced;
  ChangeQuantum(twoSilenced, at + 3 * kQuantum, [](std::size_t) { return 0.0f; });
  ChangeQuantum(summed, at, [&](std::size_t i) { return heard[i] + heard[i + kQuantum * 2]; });
  // A player that had no buffer ready: a quantum of silence, and the rest a quantum later.
  late.insert(late.begin() + static_cast<std::ptrdiff_t>(at * 2), kQuantum * 2, 0.0f);
  const auto half = [](std::vector<float> signal) {
    for (float& sample : signal) sample *= 0.5f;
    return signal;
  };
  // clang-format off
  const struct {
    const char* what;
    std::vector<Voice> voices;
    float gainOut;
    unsigned missed;
    RunVerdict::Kind kind;
  } cases[] = {
      {"exact",                                 {{played, heard}},                 1.0f, 0, RunVerdict::kExact},
      {"exact at the device's gain",            {{played, half(heard)}},           0.5f, 0, RunVerdict::kExact},
      {"a gain not the device's",               {{played, heard}},                 0.5f, 0, RunVerdict::kUnaccounted},
      {"a lost quantum and a miss",             {{played, silenced}},              1.0f, 1, RunVerdict::kTheMachines},
      {"a lost quantum and none",               {{played, silenced}},              1.0f, 0, RunVerdict::kUnaccounted},
      {"two lost quanta and one miss",          {{played, twoSilenced}},           1.0f, 1, RunVerdict::kUnaccounted},
      {"a summed quantum and misses",           {{played, summed}},                1.0f, 4, RunVerdict::kUnaccounted},
      {"a player's miss",                       {{played, late}},                  1.0f, 0, RunVerdict::kTheMachines},
      {"two voices, one lost quantum, a miss",  {{played, heard}, {played, silenced}}, 1.0f, 1, RunVerdict::kTheMachines},
      {"two voices, one lost quantum and none", {{played, heard}, {played, silenced}}, 1.0f, 0, RunVerdict::kUnaccounted},
  };
  // clang-format on
  for (const auto& c : cases) {
    const RunVerdict verdict = JudgeRun(c.voices, kQuantum, c.gainOut, c.missed);
    EXPECT_EQ(verdict.kind, c.kind) << c.what << ":" << verdict.losses;
    EXPECT_EQ(verdict.losses.empty(), c.kind == RunVerdict::kExact) << c.what;
  }
}

// Two players' signals heard at once, each at a lag of its own, come apart again exactly, and so
// do they where two cycles were written at one place: each voice then shows its own summed
// quantum, for the analysis to find.
TEST(RealClientsTest, TwoPlayersSplitExactlyEvenWhereAQuantumIsSummed) {
  const auto* twoPlayers = &*std::find_if(RealClientCases().begin(), RealClientCases().end(),
                                          [](const ClientCase& c) { return c.players == 2; });
  const auto signals = PlayedSignals(*twoPlayers);
  ASSERT_EQ(signals.size(), 2u);
  constexpr std::size_t kFirstLag = 300, kSecondLag = 7000, kQuantum = 512, kSummedAt = 20000;
  const std::size_t frames = signals[0].size() / 2 + kFirstLag + kQuantum;
  // The voices as the device gives them back, and the sum it records.
  std::vector<float> first(frames * 2, 0.0f), second(frames * 2, 0.0f);
  std::copy(signals[0].begin(), signals[0].end(), first.begin() + kFirstLag * 2);
  std::copy(signals[1].begin(), signals[1].end(), second.begin() + kSecondLag * 2);
  for (auto* voice : {&first, &second}) {
    for (std::size_t i = kSummedAt * 2; i < (kSummedAt + kQuantum) * 2; ++i)
      (*voice)[i] += (*voice)[i + kQuantum * 2];
  }
  std::vector<float> sum(frames * 2);
  for (std::size_t i = 0; i < sum.size(); ++i) sum[i] = first[i] + second[i];
  const auto [gotFirst, gotSecond] = SplitVoices(sum);
  EXPECT_EQ(gotFirst, first);
  EXPECT_EQ(gotSecond, second);
}

}  // namespace
}  // namespace pipewire_test
