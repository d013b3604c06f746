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

// Every variant that runs here gives the baseline's samples, at any start and length (the
// vector loops' remainders and the index's wrap at 2^32 samples included).
TEST(TestSignal, EveryLoopGivesTheBaselinesSamples) {
  const auto loops = SignalLoops();
  ASSERT_STREQ(loops.back().name, "baseline");
  // clang-format off
  const struct { std::uint64_t first; std::size_t samples; } cases[] = {
      {0, 1},
      {0, 4099},
      {7, 33},
      {(std::uint64_t{1} << 32) - 21, 64},
      {(std::uint64_t{1} << 40) + 3, 1000},
  };
  // clang-format on
  for (const auto& loop : loops) {
    if (!loop.runsHere()) continue;
    for (const auto& c : cases) {
      std::vector<float> expected(c.samples), got(c.samples + 1, 7.0f);
      loops.back().loop(expected.data(), c.first, c.samples);
      loop.loop(got.data(), c.first, c.samples);
      EXPECT_TRUE(std::equal(expected.begin(), expected.end(), got.begin()))
          << loop.name << " from " << c.first << ", " << c.samples << " samples";
      EXPECT_EQ(got[c.samples], 7.0f) << loop.name << " wrote past its end";
    }
  }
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

// Two cycles' mixes written at one place: that place holds their sum and the place before it
// stays silent. The sum is named as such, not counted as lost; a wrong sample is neither.
TEST(LoopbackAnalysis, NamesASummedQuantum) {
  constexpr std::size_t kQuantum = 512, kLatency = 1024, kPlace = 6 * kQuantum;
  const auto played = MakeTestSignal(20 * kQuantum);
  auto recorded = Delayed(played, kLatency, 1, 1, 4000);
  for (std::size_t f = 0; f < kQuantum; ++f) {
    for (std::size_t c = 0; c < kChannels; ++c) {
      recorded[(kLatency + kPlace + f) * kChannels + c] +=
          played[(kPlace - kQuantum + f) * kChannels + c];
      recorded[(kLatency + kPlace - kQuantum + f) * kChannels + c] = 0.0f;
    }
  }
  recorded[(kLatency + 12 * kQuantum) * kChannels] += 0.25f;  // wrong, but no sum
  const auto result = AnalyseLoopback(played, recorded, 1, 1, 8000);
  ASSERT_EQ(result.latency, std::optional<std::size_t>(kLatency));
  EXPECT_EQ(result.summedRuns, 1u);
  EXPECT_EQ(result.summedFrames, kQuantum);
  EXPECT_EQ(result.lostFrames, kQuantum);
  EXPECT_EQ(result.dropouts, 1u);
  EXPECT_EQ(result.differingFrames, 2 * kQuantum + 1);
}

// A player a quantum late from some place on: silence there, and all after it a quantum later,
// its last quantum past the end of the signal. That is lost and stray sound, not a sum, though
// the stray quantum is what was played a quantum before.
TEST(LoopbackAnalysis, AQuantumLateIsNoSum) {
  constexpr std::size_t kQuantum = 256, kLatency = 1024, kPlace = 16 * kQuantum;
  const auto played = MakeTestSignal(20 * kQuantum);
  const auto onTime = Delayed(played, kLatency, 1, 1, 4000);
  auto recorded = onTime;
  std::fill(recorded.begin() + (kLatency + kPlace) * kChannels,
            recorded.begin() + (kLatency + kPlace + kQuantum) * kChannels, 0.0f);
  std::copy(onTime.begin() + (kLatency + kPlace) * kChannels, onTime.end() - kQuantum * kChannels,
            recorded.begin() + (kLatency + kPlace + kQuantum) * kChannels);
  const auto result = AnalyseLoopback(played, recorded, 1, 1, 8000);
  ASSERT_EQ(result.latency, std::optional<std::size_t>(kLatency));
  EXPECT_FALSE(result.exact);
  EXPECT_EQ(result.summedRuns, 0u);
  EXPECT_EQ(result.strayFrames, kQuantum);
  EXPECT_EQ(result.dropouts, 1u);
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

// Two tones, 440 Hz left and 660 Hz right, at 48 kHz: its correlation has a peak of nearly the
// same height every period, the case that once gave a wrong latency.
std::vector<float> TwoTones(std::size_t frames) {
  std::vector<float> signal(frames * kChannels);
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / 48000.0;
    signal[i * 2] = static_cast<float>(0.8 * std::sin(2 * M_PI * 440 * t));
    signal[i * 2 + 1] = static_cast<float>(0.8 * std::sin(2 * M_PI * 660 * t));
  }
  return signal;
}

// Every frame where the two differ, counted directly.
std::size_t CountDiffering(const std::vector<float>& expected, const std::vector<float>& got) {
  std::size_t count = 0;
  for (std::size_t f = 0; f < std::max(expected.size(), got.size()) / kChannels; ++f) {
    for (std::size_t c = 0; c < kChannels; ++c) {
      const std::size_t i = f * kChannels + c;
      if ((i < expected.size() ? expected[i] : 0.0f) != (i < got.size() ? got[i] : 0.0f)) {
        ++count;
        break;
      }
    }
  }
  return count;
}

constexpr std::size_t kLatency = 7680, kMaxLag = 17408;

// Damage of a recording of a periodic signal (and of noise), each reported where it is: the
// latency, the first frame that differs with its channel and values, and how many differ.
TEST(LoopbackAnalysis, DamagedRecordingsAreReportedPrecisely) {
  for (const bool periodic : {true, false}) {
    SCOPED_TRACE(periodic ? "two tones" : "noise");
    const auto played = periodic ? TwoTones(48000) : MakeTestSignal(48000);
    const auto clean = Delayed(played, kLatency, 1, 1, 20000);
    struct Damage {
      const char* name;
      std::vector<float> recorded;
      std::size_t latency, firstFrame, channel;
    };
    std::vector<Damage> cases;

    auto changed = clean;
    changed[(kLatency + 1000) * 2 + 1] += 0.25f;
    cases.push_back({"one frame changed", changed, kLatency, kLatency + 1000, 1});

    auto gap = clean;
    std::fill(gap.begin() + (kLatency + 20000) * 2, gap.begin() + (kLatency + 20100) * 2, 0.0f);
    cases.push_back({"a gap of 100 frames", gap, kLatency, kLatency + 20000, 0});

    auto slip = clean;  // one frame dropped: everything after it comes one frame early
    slip.erase(slip.begin() + (kLatency + 30000) * 2, slip.begin() + (kLatency + 30001) * 2);
    cases.push_back({"one frame dropped", slip, kLatency, kLatency + 30000, 0});

    auto gain = clean;
    for (float& sample : gain) sample *= 0.5f;
    const std::size_t firstSound = periodic ? 1 : 0;  // a sine starts at zero
    cases.push_back({"a gain error", gain, kLatency, kLatency + firstSound, 0});

    for (const auto& damage : cases) {
      SCOPED_TRACE(damage.name);
      const auto result = AnalyseLoopback(played, damage.recorded, 1, 1, kMaxLag);
      ASSERT_EQ(result.latency, std::optional<std::size_t>(damage.latency));
      EXPECT_FALSE(result.exact);
      ASSERT_TRUE(result.firstDifference);
      EXPECT_EQ(result.firstDifference->frame, damage.firstFrame);
      EXPECT_EQ(result.firstDifference->channel, damage.channel);
      const std::size_t f = damage.firstFrame, c = damage.channel;
      EXPECT_EQ(result.firstDifference->expected, clean[f * 2 + c]);
      EXPECT_EQ(result.firstDifference->got, damage.recorded[f * 2 + c]);
      EXPECT_EQ(result.differingFrames + result.missingFrames,
                CountDiffering(clean, damage.recorded));
    }
    const auto gapped = AnalyseLoopback(played, cases[1].recorded, 1, 1, kMaxLag);
    EXPECT_EQ(gapped.lostFrames, 100u);
    EXPECT_EQ(gapped.dropouts, 1u);
    double halfOfLargest = 0;
    for (float sample : played) halfOfLargest = std::max(halfOfLargest, std::fabs(sample * 0.5));
    EXPECT_EQ(AnalyseLoopback(played, gain, 1, 1, kMaxLag).largestError, halfOfLargest);

    // A recording that starts one frame later is not damaged: its latency is one frame longer.
    std::vector<float> later(2, 0.0f);
    later.insert(later.end(), clean.begin(), clean.end());
    const auto shifted = AnalyseLoopback(played, later, 1, 1, kMaxLag);
    EXPECT_EQ(shifted.latency, std::optional<std::size_t>(kLatency + 1));
    EXPECT_TRUE(shifted.exact);
  }
}

// A click before the sound arrives misleads the first-sound candidate; the correlation's
// peaks, each verified, still find the latency, and the click is the one difference.
TEST(LoopbackAnalysis, AStrayClickBeforeTheSoundIsFoundByTheVerifiedCorrelation) {
  for (const bool periodic : {true, false}) {
    SCOPED_TRACE(periodic ? "two tones" : "noise");
    const auto played = periodic ? TwoTones(30000) : MakeTestSignal(30000);
    auto recorded = Delayed(played, kLatency, 1, 1, 20000);
    recorded[3000 * 2] = 0.5f;
    const auto result = AnalyseLoopback(played, recorded, 1, 1, kMaxLag);
    EXPECT_EQ(result.latency, std::optional<std::size_t>(kLatency));
    EXPECT_EQ(result.latencySource, LatencySource::kCorrelation);
    EXPECT_EQ(result.differingFrames, 1u);
    EXPECT_EQ(result.strayFrames, 1u);
    ASSERT_TRUE(result.firstDifference);
    EXPECT_EQ(result.firstDifference->frame, 3000u);
  }
}

// Fed block by block, with the played side a little ahead as the job feeds it, the analysis
// keeps only a bounded stretch and reaches the same result as over the whole signals.
TEST(LoopbackAnalysis, BlockByBlockGivesTheSameResultAsTheWhole) {
  const auto played = TwoTones(200000);
  auto recorded = Delayed(played, kLatency, 1, 1, 20000);
  recorded[(kLatency + 150000) * 2] = 0.0f;
  const auto whole = AnalyseLoopback(played, recorded, 1, 1, kMaxLag);
  for (const std::size_t block : {1u, 512u, 4096u}) {
    SCOPED_TRACE(block);
    LoopbackAnalyser analyser({1, 1, kMaxLag, false});
    const std::size_t ahead = 3 * block;
    const std::size_t frames = recorded.size() / 2;
    for (std::size_t at = 0; at < frames; at += block) {
      const std::size_t from = std::min(at + ahead, played.size() / 2);
      const std::size_t to = std::min(at + ahead + block, played.size() / 2);
      if (at == 0) analyser.AddPlayed({played.data(), std::min(ahead, played.size() / 2) * 2});
      if (from < to) analyser.AddPlayed({played.data() + from * 2, (to - from) * 2});
      const std::size_t n = std::min(block, frames - at);
      analyser.AddRecorded({recorded.data() + at * 2, n * 2});
    }
    const auto streamed = analyser.Finish();
    EXPECT_EQ(streamed.latency, whole.latency);
    EXPECT_EQ(streamed.exact, whole.exact);
    EXPECT_EQ(streamed.differingFrames, 1u);
    EXPECT_EQ(streamed.firstDifference->frame, whole.firstDifference->frame);
    EXPECT_EQ(streamed.lostFrames, whole.lostFrames);
    EXPECT_EQ(streamed.playedFrames, 200000u);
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
