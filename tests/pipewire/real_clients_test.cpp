#include "real_clients.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <vector>

namespace pipewire_test {
namespace {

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
