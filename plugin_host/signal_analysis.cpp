/*
 * Makes a repeatable stereo noise signal, and measures how a recording of a played signal differs
 * from what should have come back. FindLatency correlates the two through an FFT to get the delay.
 * AnalyseLoopback then walks both frame by frame at that delay, comparing samples exactly and
 * counting lost, stray and dropped-out frames. When silence is expected the search is skipped and
 * every recorded sample is compared with zero. The volume functions turn a control's decibels or
 * scalar into a linear gain between 0 and 1. Nothing is kept between calls.
 */
#include "signal_analysis.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

namespace plugin_host {
namespace {

constexpr std::size_t kCorrelationWindow =
    4096;                            // frames of the signal matched against the recording
constexpr double kSimilarity = 0.3;  // normalised correlation needed to call it a match
constexpr float kSilenceDecibels = -64.0f;

// Works in place and needs a power-of-two size, which FindLatency ensures by doubling from 1. Only
// the inverse divides by n, so a forward and then an inverse transform restores the input's scale.
void Fft(std::vector<std::complex<double>>& data, bool inverse) {
  const std::size_t n = data.size();
  // Puts the input in bit-reversed order, with j as the mirror of i: for n = 8, i = 1 gives j = 4
  // and i = 3 gives j = 6. Testing i < j swaps each pair once; without it the second visit would
  // undo the first.
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(data[i], data[j]);
  }
  for (std::size_t length = 2; length <= n; length <<= 1) {
    const double angle = 2 * std::numbers::pi / static_cast<double>(length) * (inverse ? 1 : -1);
    const std::complex<double> step(std::cos(angle), std::sin(angle));
    for (std::size_t start = 0; start < n; start += length) {
      std::complex<double> w(1);
      for (std::size_t k = 0; k < length / 2; ++k) {
        const auto even = data[start + k];
        const auto odd = data[start + k + length / 2] * w;
        data[start + k] = even + odd;
        data[start + k + length / 2] = even - odd;
        w *= step;
      }
    }
  }
  if (inverse) {
    for (auto& value : data) value /= static_cast<double>(n);
  }
}

// Sums the two channels. Past the end it gives 0, so callers may read a window that overruns the
// recording.
double MonoFrame(const std::vector<float>& samples, std::size_t frame) {
  const std::size_t at = frame * kChannels;
  return at + 1 < samples.size() ? double{samples[at]} + double{samples[at + 1]} : 0.0;
}

bool FrameIsZero(const std::vector<float>& samples, std::size_t frame) {
  const std::size_t at = frame * kChannels;
  return at + 1 >= samples.size() || (samples[at] == 0.0f && samples[at + 1] == 0.0f);
}

}  // namespace

std::vector<float> MakeTestSignal(std::size_t frames) {
  std::vector<float> signal(frames * kChannels);
  // Each channel has its own xorshift state. The seeds must differ, or the channels would be
  // equal, and must not be 0, since these steps turn 0 into 0 for good.
  std::uint32_t state[kChannels] = {0x9E3779B9u, 0x7F4A7C15u};
  for (std::size_t i = 0; i < signal.size(); ++i) {
    std::uint32_t& x = state[i % kChannels];
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // 24 bits of the state: exactly representable, uniform in [-0.5, 0.5).
    signal[i] = static_cast<float>(x >> 8) / 16777216.0f - 0.5f;
  }
  return signal;
}

std::optional<std::size_t> FindLatency(const std::vector<float>& played,
                                       const std::vector<float>& recorded, std::size_t maxLag) {
  const std::size_t playedFrames = played.size() / kChannels;
  const std::size_t recordedFrames = recorded.size() / kChannels;
  // Leading silence carries nothing to match. The same start is used in both buffers, so the lag
  // needs no correction: a signal sounding from frame 100 and recorded from frame 612 gives lag
  // 512.
  std::size_t start = 0;
  while (start < playedFrames && FrameIsZero(played, start)) ++start;
  if (start >= playedFrames || start >= recordedFrames) return std::nullopt;
  const std::size_t window = std::min(kCorrelationWindow, playedFrames - start);
  // The check above ensures start < recordedFrames, so this cannot wrap below zero.
  maxLag = std::min(maxLag, recordedFrames - start - 1);

  // FFT correlation is circular, so the padding keeps large lags from wrapping onto small ones. A
  // window of 4096 with maxLag 10000 needs 18192 and gets 32768.
  std::size_t size = 1;
  while (size < window + maxLag + window) size <<= 1;
  std::vector<std::complex<double>> a(size), b(size);
  for (std::size_t i = 0; i < window; ++i) a[i] = MonoFrame(played, start + i);
  for (std::size_t i = 0; i < maxLag + window && start + i < recordedFrames; ++i) {
    b[i] = MonoFrame(recorded, start + i);
  }
  Fft(a, false);
  Fft(b, false);
  // Multiplying by the conjugate gives correlation instead of convolution: after the inverse,
  // a[lag] holds the sum of played[i] * recorded[i + lag] over the window.
  for (std::size_t i = 0; i < size; ++i) a[i] = std::conj(a[i]) * b[i];
  Fft(a, true);

  std::size_t best = 0;
  for (std::size_t lag = 1; lag <= maxLag; ++lag) {
    if (a[lag].real() > a[best].real()) best = lag;
  }
  // Confirm in the time domain: the match must be real, not the largest of noise.
  double cross = 0, energyPlayed = 0, energyRecorded = 0;
  for (std::size_t i = 0; i < window; ++i) {
    const double p = MonoFrame(played, start + i), r = MonoFrame(recorded, start + i + best);
    cross += p * r;
    energyPlayed += p * p;
    energyRecorded += r * r;
  }
  if (energyPlayed <= 0 || energyRecorded <= 0) return std::nullopt;
  if (cross / std::sqrt(energyPlayed * energyRecorded) < kSimilarity) return std::nullopt;
  return best;
}

LoopbackAnalysis AnalyseLoopback(const std::vector<float>& played,
                                 const std::vector<float>& recorded, float gainOut, float gainIn,
                                 std::size_t maxLag) {
  LoopbackAnalysis result;
  const std::size_t playedFrames = played.size() / kChannels;
  const std::size_t recordedFrames = recorded.size() / kChannels;
  result.silent = std::all_of(recorded.begin(), recorded.end(), [](float s) { return s == 0.0f; });
  const bool playedSilent =
      std::all_of(played.begin(), played.end(), [](float s) { return s == 0.0f; });
  const bool expectSilence = gainOut == 0.0f || gainIn == 0.0f || playedSilent;
  if (!expectSilence) result.latency = FindLatency(played, recorded, maxLag);

  // What should be at each recorded frame: the scaled signal after the latency, else silence.
  const std::size_t latency = result.latency.value_or(0);
  const bool aligned = result.latency.has_value();
  bool exact = aligned || expectSilence;
  bool inRun = false;
  // Runs past a short recording so that a missing tail clears exact. Such frames are not counted
  // as lost, because frameLost needs a recorded frame.
  for (std::size_t frame = 0; frame < std::max(recordedFrames, latency + playedFrames); ++frame) {
    const bool inSignal = aligned && frame >= latency && frame - latency < playedFrames;
    bool frameLost = inSignal && frame < recordedFrames;
    bool expectedSound = false, stray = false;
    for (std::size_t c = 0; c < kChannels; ++c) {
      float expected = 0.0f;
      if (inSignal && !expectSilence) {
        // Two separate float products, in this order, because the comparison is bit for bit:
        // multiplying the gains together first could round differently.
        const float scaled = played[(frame - latency) * kChannels + c] * gainOut;
        expected = scaled * gainIn;
      }
      if (frame >= recordedFrames) {
        // The recording ended before the signal had come back in full.
        if (expected != 0.0f) exact = false;
        continue;
      }
      const float actual = recorded[frame * kChannels + c];
      if (actual != expected) exact = false;
      result.largestError =
          std::max(result.largestError, std::fabs(double{actual} - double{expected}));
      if (expected != 0.0f) expectedSound = true;
      if (actual != 0.0f) frameLost = false;
      if (!inSignal && actual != 0.0f) stray = true;
    }
    if (stray) ++result.strayFrames;
    frameLost = frameLost && expectedSound;
    if (frameLost) {
      ++result.lostFrames;
      if (!inRun) ++result.dropouts;
    }
    inRun = frameLost;
  }
  // strayFrames and largestError keep their values from the loop above, where everything was
  // compared with silence.
  if (!aligned && !expectSilence) {
    // Nothing of the signal was found, so all of it counts as lost, one dropout per sounding run.
    result.lostFrames = result.dropouts = 0;
    bool sounding = false;
    for (std::size_t frame = 0; frame < playedFrames; ++frame) {
      const bool sound = !FrameIsZero(played, frame);
      if (sound) ++result.lostFrames;
      if (sound && !sounding) ++result.dropouts;
      sounding = sound;
    }
  }
  result.exact = exact;
  return result;
}

// -20 dB gives 0.1. NaN and anything at or below -64 dB give 0, and anything above 0 dB is held at
// 1.
float VolumeGainForDecibels(float decibels) {
  if (std::isnan(decibels) || decibels <= kSilenceDecibels) return 0.0f;
  if (decibels > 0.0f) return 1.0f;
  return std::pow(10.0f, decibels / 20.0f);
}

// Maps 0 to 1 linearly onto -64 to 0 dB: 0.5 becomes -32 dB, a gain of about 0.025, while 0 is
// fully silent.
float VolumeGainForScalar(float scalar) {
  const float decibels = scalar * 64.0f + kSilenceDecibels;
  if (std::isnan(decibels) || decibels <= kSilenceDecibels) return 0.0f;
  return std::clamp(std::pow(10.0f, decibels / 20.0f), 0.0f, 1.0f);
}

}  // namespace plugin_host
