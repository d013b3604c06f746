// The loopback job's signals: the built-in test signal, and the analysis of what came back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "volume_curve.h"

namespace plugin_host {

constexpr std::size_t kChannels = 2;

// Interleaved stereo noise in [-0.5, 0.5), the two channels independent: it correlates sharply
// at one lag only, so the latency it gives is unambiguous. The same frames for the same count,
// whether made at once or block by block.
class TestSignalGenerator {
 public:
  void Fill(float* interleaved, std::size_t frames);

 private:
  std::uint64_t next_ = 0;  // the next frame
};
std::vector<float> MakeTestSignal(std::size_t frames);

// The generator's loop, built for each instruction set; the first that runs here is chosen once,
// on first use.
using SignalLoop = void (*)(float* out, std::uint64_t firstSample, std::size_t samples);
struct SignalLoopChoice {
  const char* name;
  bool (*runsHere)();
  SignalLoop loop;
};
std::span<const SignalLoopChoice> SignalLoops();  // the preferred first, the baseline last

// How the latency was found.
enum class LatencySource {
  kNone,         // nothing of the signal came back, or nothing was expected
  kFirstSound,   // the first sounding recorded frame against the first sounding played one
  kCorrelation,  // the cross-correlation's peaks, each verified against the recording
};

struct FrameDifference {
  std::size_t frame = 0;  // in the recording
  std::size_t channel = 0;
  float expected = 0, got = 0;
};

struct LoopbackAnalysis {
  std::optional<std::size_t> latency;  // frames; none when nothing came back
  LatencySource latencySource = LatencySource::kNone;
  bool exact = false;  // recorded == (played * gainOut) * gainIn, bit for bit, after latency
  std::optional<FrameDifference> firstDifference;
  std::size_t differingFrames = 0;  // recorded frames with any sample not as expected
  std::size_t missingFrames = 0;    // frames of the signal after the recording had ended
  double largestError = 0;          // over every recorded sample against what was expected there
  std::size_t lostFrames = 0;       // frames that should have sound and came back silent
  std::size_t dropouts = 0;         // runs of lost frames
  // Frames that are the sum of the expected frame and one a quantum away: two cycles' mixes
  // written at one place. Their runs: each a summed quantum.
  std::size_t summedFrames = 0, summedRuns = 0;
  std::size_t strayFrames = 0;      // frames with sound where silence was expected
  bool silent = false;              // the recording is all zeros
  std::size_t playedFrames = 0, recordedFrames = 0;
};

// What a picture of the analysis needs, kept when asked for: the recording and what was
// expected there around the first difference (or where the sound begins), and the normalised
// cross-correlation around the latency.
struct AnalysisContext {
  std::size_t firstFrame = 0;             // recorded frame of the first entry below
  std::vector<float> expected, recorded;  // interleaved stereo
  std::size_t firstLag = 0;               // lag of correlation[0]
  std::vector<double> correlation;
};

struct AnalysisOptions {
  float gainOut = 1, gainIn = 1;  // 0 for a muted side
  std::size_t maxLag = 0;         // the longest latency searched, in frames
  bool keepContext = false;       // for a picture
  std::size_t lead = 0;           // how far the played frames may come ahead of the recorded ones
};

// Matches what was recorded against what was played, block by block: memory depends on the
// longest lag, not on the length of the run, provided the played frames are given no further
// ahead of the recorded ones than the latency and a buffer or so.
//
// The latency: a recording is silent until the played sound arrives, so the first sounding
// recorded frame against the first sounding played frame gives a candidate, checked bit for bit
// over the first kVerifyFrames of the signal. Only when that fails are the peaks of the
// normalised cross-correlation over every lag up to maxLag (computed by FFT) verified the same
// way. The tie rule, for periodic signals whose peaks are alike: an exact lag wins; else the
// fewest differing frames; then the higher correlation; then the shorter lag. A lag is found only
// when it is exact or its normalised correlation reaches kSimilarity; otherwise the played
// sound is lost in full.
class LoopbackAnalyser {
 public:
  static constexpr std::size_t kVerifyFrames = 65536;
  static constexpr double kSimilarity = 0.3;

  explicit LoopbackAnalyser(const AnalysisOptions& options);
  ~LoopbackAnalyser();
  LoopbackAnalyser(const LoopbackAnalyser&) = delete;
  LoopbackAnalyser& operator=(const LoopbackAnalyser&) = delete;

  // Interleaved stereo frames, in order.
  void AddPlayed(std::span<const float> frames);
  void AddRecorded(std::span<const float> frames);
  // After the last frames of both.
  LoopbackAnalysis Finish();
  // Filled by Finish when keepContext was asked for.
  const AnalysisContext& context() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The whole analysis of two complete signals.
LoopbackAnalysis AnalyseLoopback(const std::vector<float>& played,
                                 const std::vector<float>& recorded, float gainOut, float gainIn,
                                 std::size_t maxLag);

}  // namespace plugin_host
