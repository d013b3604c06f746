#include "client_misses.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "pipewire_clients.h"
#include "signal_analysis.h"

namespace pipewire_test {
namespace {

constexpr std::size_t kQuantum = 256, kLatency = 1000;

void InsertSilence(std::vector<float>& recorded, std::size_t at) {
  recorded.insert(recorded.begin() + static_cast<std::ptrdiff_t>(at * 2), kQuantum * 2, 0.0f);
}
void Remove(std::vector<float>& recorded, std::size_t at, std::size_t frames = kQuantum) {
  recorded.erase(recorded.begin() + static_cast<std::ptrdiff_t>(at * 2),
                 recorded.begin() + static_cast<std::ptrdiff_t>((at + frames) * 2));
}

TEST(ClientMisses, TellsWholeQuantaPutInOrLeftOutFromAnyOtherDifference) {
  const auto played = plugin_host::MakeTestSignal(40 * kQuantum);
  const auto exact = Delayed(played, kLatency, 4 * kQuantum);
  EXPECT_EQ(ClientMisses(played, exact, kLatency, kQuantum, 1.0f), 0u);

  auto playerLate = exact;  // a player's miss, then a recorder's nine quanta later
  InsertSilence(playerLate, kLatency + 7 * kQuantum);
  EXPECT_EQ(ClientMisses(played, playerLate, kLatency, kQuantum, 1.0f), 1u);
  Remove(playerLate, kLatency + 17 * kQuantum);
  EXPECT_EQ(ClientMisses(played, playerLate, kLatency, kQuantum, 1.0f), 2u);

  auto recorderLost = exact;  // two quanta lost at once
  Remove(recorderLost, kLatency + 3 * kQuantum, 2 * kQuantum);
  EXPECT_EQ(ClientMisses(played, recorderLost, kLatency, kQuantum, 1.0f), 2u);

  auto partial = exact;  // part of a quantum lost
  Remove(partial, kLatency + 3 * kQuantum, kQuantum / 2);
  EXPECT_FALSE(ClientMisses(played, partial, kLatency, kQuantum, 1.0f));

  auto summed = exact;  // two cycles written at one place
  for (std::size_t i = 0; i < kQuantum * 2; ++i)
    summed[(kLatency + 9 * kQuantum) * 2 + i] += played[8 * kQuantum * 2 + i];
  EXPECT_FALSE(ClientMisses(played, summed, kLatency, kQuantum, 1.0f));

  auto wrong = exact;  // one wrong sample
  wrong[(kLatency + 20 * kQuantum) * 2 + 1] += 0.25f;
  EXPECT_FALSE(ClientMisses(played, wrong, kLatency, kQuantum, 1.0f));

  EXPECT_FALSE(ClientMisses(played, exact, kLatency, kQuantum, 0.5f));  // the wrong gain
  auto many = exact;
  for (std::size_t place : {30u, 24u, 18u, 12u, 6u}) InsertSilence(many, kLatency + place * kQuantum);
  EXPECT_FALSE(ClientMisses(played, many, kLatency, kQuantum, 1.0f, 4));
}

}  // namespace
}  // namespace pipewire_test
