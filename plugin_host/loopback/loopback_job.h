// The loopback job: plays a signal into the device's output, records its input, and analyses
// what came back.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <iosfwd>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "audio_files.h"
#include "io_engine.h"
#include "result.h"
#include "session.h"
#include "signal_analysis.h"

namespace plugin_host {

struct LoopbackOptions {
  double seconds = 2.0;
  UInt32 bufferFrames = 512;
  bool bufferFramesGiven = false;  // typed rather than the default
  bool offline = false;
  std::optional<Float64> rate;
  std::optional<std::string> outputVolume, inputVolume;  // "-6dB" or a scalar "0.5"
  std::optional<bool> muteOutput, muteInput;
  std::optional<std::filesystem::path> input;  // an audio file to play, else the test signal
  // The recording, its format by extension; by default a float WAV in RecordingsFolder(), where
  // only the newest kKeptRecordings are kept.
  std::optional<std::filesystem::path> output;
  bool writeRecording = true;
  bool progress = true;      // a progress bar on standard error when it is a terminal
  bool keepContext = false;  // what a picture needs (LoopbackResult::context)
  bool keepSignals = false;  // the whole of both signals in the result, for tests
  // Set (to a signal number) from outside to stop the run: IO stops and the unfinished
  // recording is removed.
  const std::atomic<int>* stop = nullptr;
  // For the command: a picture (an empty path: beside the recording), and the timings.
  std::optional<std::filesystem::path> plot;
  bool timings = false;
};

// Where the time went, in seconds. The job's thread streams while the IO thread runs, so the
// phases of the run overlap.
struct LoopbackTimings {
  double setUp = 0;     // rate, controls, files opened
  double run = 0;       // IO start to the last frame recorded
  double signal = 0;    // generating or reading the played signal
  double analysis = 0;  // comparing, during the run and after it
  double writing = 0;   // the recording to its file, closing included
  double waiting = 0;   // the job's thread waiting for the IO thread
  double ioBusy = 0;    // the IO thread running cycles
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
  std::size_t underrunFrames = 0, overrunFrames = 0;  // real time: what the host was late for
  int interruptedBy = 0;                              // the stop signal, when it came
  std::filesystem::path recording;
  LoopbackTimings timings;
  AnalysisContext context;
  std::vector<UInt64> lateness;  // real time: cycles per wake-up lateness bin (IoStats)
  double latenessBinSeconds = 0;
  std::vector<float> played, recorded;  // only with keepSignals
  bool throughGraph = false;  // played and recorded through PipeWire, via a running service
};

// The device's side of a run: what the options set on it, and what the job needs of it.
struct LoopbackDevice {
  std::string error;  // why it could not be set up
  Float64 rate = 0;
  float gainOut = 1, gainIn = 1;
  bool outputMuted = false, inputMuted = false;
  UInt32 period = 16384;     // the zero time stamp period
  std::string sink, source;  // through a service: its nodes
};

// What runs the job's cycles: the host's own IO engine, or a PipeWire graph.
class LoopbackIo {
 public:
  virtual ~LoopbackIo() = default;
  // The longest cycle it may run, for a buffer size asked for.
  virtual UInt32 LongestCycle(UInt32 bufferFrames) const = 0;
  virtual Status Start(IoClient& client, UInt64 cycles) = 0;
  // After this the client is called no more.
  virtual void Stop() = 0;
  // The cycles' counts and timing, after Stop.
  virtual void Collect(LoopbackResult& result) = 0;
};

// The main job on an open session.
LoopbackResult RunLoopbackJob(Session& session, const LoopbackOptions& options, std::ostream& err);
// The same, once OpenLoopbackInput has checked the options (checked: what is wrong) and opened
// the input: an input is opened once, whoever runs the job.
LoopbackResult RunLoopbackJob(Session& session, const LoopbackOptions& options,
                              const Status& checked, std::optional<AudioFileReader>& reader,
                              std::ostream& err);

// Its steps. The checks that need no device (the plot's file among them), and the input file
// opened.
Status OpenLoopbackInput(const LoopbackOptions& options, std::optional<AudioFileReader>& reader);
// Sets the rate (the input file's, where the device offers it), the volumes and the mutes.
LoopbackDevice ConfigureLoopbackDevice(Session& session, const LoopbackOptions& options,
                                       std::optional<Float64> fileRate, std::ostream& err);
// Streams the signal through the cycles io runs and analyses what came back.
LoopbackResult RunLoopbackStreams(const LoopbackDevice& device, const LoopbackOptions& options,
                                  std::optional<AudioFileReader>& reader, LoopbackIo& io,
                                  std::chrono::steady_clock::time_point began, std::ostream& err);

}  // namespace plugin_host
