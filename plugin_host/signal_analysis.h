// The loopback job's signals: the built-in test signal, and the analysis of what came back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace plugin_host {

constexpr std::size_t kChannels = 2;

// Interleaved stereo noise in [-0.5, 0.5), the two channels independent: it correlates sharply
// at one lag only, so the latency it gives is unambiguous. The same frames for the same count.
std::vector<float> MakeTestSignal(std::size_t frames);

// The lag (in frames) at which the recording best matches the played signal, searched up to
// maxLag; nothing when the recording does not resemble the signal at all.
std::optional<std::size_t> FindLatency(const std::vector<float>& played,
                                       const std::vector<float>& recorded, std::size_t maxLag);

struct LoopbackAnalysis {
  std::optional<std::size_t> latency;  // frames; none when nothing came back
  bool exact = false;       // recorded == (played * gainOut) * gainIn, bit for bit, after latency
  double largestError = 0;  // over every recorded sample against what was expected there
  std::size_t lostFrames = 0;   // frames that should have sound and came back silent
  std::size_t dropouts = 0;     // runs of lost frames
  std::size_t strayFrames = 0;  // frames with sound where silence was expected
  bool silent = false;          // the recording is all zeros
};

// Expected: each played sample times gainOut, then times gainIn, in single precision, as the
// device mixes it. With a gain of zero (or a mute), or a played signal of zeros, silence is
// expected throughout. When sound was played and none of it is found, every sounding frame is
// lost.
LoopbackAnalysis AnalyseLoopback(const std::vector<float>& played,
                                 const std::vector<float>& recorded, float gainOut, float gainIn,
                                 std::size_t maxLag);

// The device's volume curve: the linear gain a volume control stores for a set in decibels or
// as a scalar.
float VolumeGainForDecibels(float decibels);
float VolumeGainForScalar(float scalar);

}  // namespace plugin_host
