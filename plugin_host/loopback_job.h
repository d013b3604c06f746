// The loopback job: plays a signal into the device's output, records its input, and analyses
// what came back.
#pragma once

#include <cstddef>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "session.h"
#include "signal_analysis.h"

namespace plugin_host {

struct LoopbackOptions {
  double seconds = 2.0;
  UInt32 bufferFrames = 512;
  bool offline = false;
  std::optional<Float64> rate;
  std::optional<std::string> outputVolume, inputVolume;  // "-6dB" or a scalar "0.5"
  std::optional<bool> muteOutput, muteInput;
  std::optional<std::filesystem::path> input;  // an audio file to play, else the test signal
  std::optional<std::filesystem::path>
      output;  // the recording; a float WAV in a named folder by default
  bool writeRecording = true;
  bool progress = true;  // a progress bar on standard error when it is a terminal
};

struct LoopbackResult {
  bool ok = false;
  std::string error;
  Float64 rate = 0;
  UInt32 bufferFrames = 0;
  std::size_t playedFrames = 0, recordedFrames = 0;
  float gainOut = 1, gainIn = 1;
  bool outputMuted = false, inputMuted = false;
  LoopbackAnalysis analysis;
  UInt64 cycles = 0, missedCycles = 0;
  double realTimeFactor = 0;
  std::filesystem::path recording;
  std::vector<float> played, recorded;
};

// The main job on an open session.
LoopbackResult RunLoopbackJob(Session& session, const LoopbackOptions& options, std::ostream& err);

}  // namespace plugin_host
