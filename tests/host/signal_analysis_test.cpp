#include "signal_analysis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace plugin_host {
namespace {

// The recording a perfect loopback would make: silence for latency frames, then signal * gains.
std::vector<float> Delayed(const std::vector<float>& signal, std::size_t latency, float gainOut,
                           float gainIn, std::size_t tail) {
  std::vector<float> recorded((latency + tail) * kChannels, 0.0f);
  recorded.insert(recorded.begin() + static_cast<long>(latency * kChannels), signal.begin(),
                  signal.end());
  for (std::size_t i = latency * kChannels; i < latency * kChannels + signal.size(); ++i) {
    const float scaled = recorded[i] * gainOut;
    recorded[i] = scaled * gainIn;
  }
  return recorded;
}

TEST(TestSignal, IsRepeatableNoiseWithinHalfScale) {
  const auto a = MakeTestSignal(48000), b = MakeTestSignal(48000);
  ASSERT_EQ(a.size(), 96000u);
  EXPECT_EQ(a, b);
  EXPECT_TRUE(std::all_of(a.begin(), a.end(), [](float s) { return s >= -0.5f && s < 0.5f; }));
  EXPECT_NE(a[0], a[1]);  // the channels differ
}

TEST(LoopbackAnalysis, FindsTheLatencyAndConfirmsAnExactScaledCopy) {
  const auto played = MakeTestSignal(20000);
  const float gainOut = std::pow(10.0f, -6.0f / 20.0f), gainIn = 0.25f;
  const auto recorded = Delayed(played, 7680, gainOut, gainIn, 9000);
  const auto result = AnalyseLoopback(played, recorded, gainOut, gainIn, 20000);
  ASSERT_TRUE(result.latency.has_value());
  EXPECT_EQ(*result.latency, 7680u);
  EXPECT_TRUE(result.exact);
  EXPECT_EQ(result.largestError, 0.0);
  EXPECT_EQ(result.dropouts, 0u);
  // The same data against the wrong gain is not exact, though the latency is the same.
  const auto wrongGain = AnalyseLoopback(played, recorded, gainOut, 0.5f, 20000);
  EXPECT_EQ(wrongGain.latency, result.latency);
  EXPECT_FALSE(wrongGain.exact);
  EXPECT_GT(wrongGain.largestError, 0.0);
}

TEST(LoopbackAnalysis, CountsDropoutsAndStraySound) {
  const auto played = MakeTestSignal(20000);
  auto recorded = Delayed(played, 1000, 1, 1, 4000);
  for (std::size_t frame : {5000u, 5001u, 5002u, 9000u})
    recorded[(1000 + frame) * 2] = recorded[(1000 + frame) * 2 + 1] = 0;
  recorded[10 * 2] = 0.125f;  // sound before anything was played
  const auto result = AnalyseLoopback(played, recorded, 1, 1, 8000);
  ASSERT_EQ(result.latency, std::optional<std::size_t>(1000));
  EXPECT_FALSE(result.exact);
  EXPECT_EQ(result.dropouts, 2u);
  EXPECT_EQ(result.lostFrames, 4u);
  EXPECT_EQ(result.strayFrames, 1u);
}

TEST(LoopbackAnalysis, SilenceIsExactOnlyWhereSilenceIsExpected) {
  const auto played = MakeTestSignal(10000);
  const std::vector<float> silence(30000 * kChannels, 0.0f);
  const auto muted = AnalyseLoopback(played, silence, 0.0f, 1.0f, 16384);
  EXPECT_TRUE(muted.exact);
  EXPECT_TRUE(muted.silent);
  const auto lost = AnalyseLoopback(played, silence, 1.0f, 1.0f, 16384);
  EXPECT_FALSE(lost.latency.has_value());
  EXPECT_FALSE(lost.exact);
  EXPECT_TRUE(lost.silent);
  EXPECT_EQ(lost.lostFrames, 10000u);
  EXPECT_EQ(lost.dropouts, 1u);
  auto leaked = silence;
  leaked[400] = 1e-3f;
  EXPECT_FALSE(AnalyseLoopback(played, leaked, 0.0f, 1.0f, 16384).exact);
}

// Nothing of the signal found: every sounding played frame is lost, whatever came back instead.
TEST(LoopbackAnalysis, ASignalNotFoundIsLostInFull) {
  auto played = MakeTestSignal(10000);
  std::fill(played.begin() + 4000 * kChannels, played.begin() + 5000 * kChannels, 0.0f);
  const auto noise = MakeTestSignal(40000);
  const std::vector<float> unrelated(noise.begin() + 20000 * kChannels, noise.end());
  const auto result = AnalyseLoopback(played, unrelated, 1.0f, 1.0f, 16384);
  EXPECT_FALSE(result.latency.has_value());
  EXPECT_FALSE(result.exact);
  EXPECT_FALSE(result.silent);
  EXPECT_EQ(result.lostFrames, 9000u);
  EXPECT_EQ(result.dropouts, 2u);
}

// With nothing but zeros played, exact means nothing came back.
TEST(LoopbackAnalysis, ASilentOrEmptySignalIsExactWhenTheRecordingIsSilent) {
  const std::vector<float> silence(20000 * kChannels, 0.0f);
  auto leaked = silence;
  leaked[9001] = 0.25f;
  const std::vector<float> played[] = {std::vector<float>(5000 * kChannels, 0.0f), {}};
  for (const auto& signal : played) {
    SCOPED_TRACE(signal.size());
    const auto quiet = AnalyseLoopback(signal, silence, 1.0f, 1.0f, 16384);
    EXPECT_TRUE(quiet.exact);
    EXPECT_EQ(quiet.lostFrames, 0u);
    const auto stray = AnalyseLoopback(signal, leaked, 1.0f, 1.0f, 16384);
    EXPECT_FALSE(stray.exact);
    EXPECT_EQ(stray.strayFrames, 1u);
    EXPECT_EQ(stray.largestError, 0.25);
  }
}

TEST(VolumeCurve, GainsForDecibelsAndScalars) {
  EXPECT_EQ(VolumeGainForDecibels(0.0f), 1.0f);
  EXPECT_EQ(VolumeGainForDecibels(6.0f), 1.0f);
  EXPECT_EQ(VolumeGainForDecibels(-64.0f), 0.0f);
  EXPECT_EQ(VolumeGainForDecibels(-70.0f), 0.0f);
  EXPECT_EQ(VolumeGainForDecibels(-6.0f), std::pow(10.0f, -6.0f / 20.0f));
  EXPECT_EQ(VolumeGainForScalar(1.0f), 1.0f);
  EXPECT_EQ(VolumeGainForScalar(0.0f), 0.0f);
  EXPECT_EQ(VolumeGainForScalar(1.5f), 1.0f);
  EXPECT_NEAR(VolumeGainForScalar(0.5f), 0.0251189f, 1e-6f);
}

}  // namespace
}  // namespace plugin_host
