// The commands of plugin-host, over a Session. Each returns the process exit status.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>

#include "session.h"
#include "signal_analysis.h"

namespace plugin_host {

// Every duration a command takes, in seconds: long enough to mean something, short enough to
// count in milliseconds without overflow.
constexpr double kMinSeconds = 0.001;
constexpr double kMaxSeconds = 86400;

struct CommonOptions {
  std::filesystem::path bundle = DefaultBundlePath();
  std::optional<std::filesystem::path> settings;
};

// The object tree with every property, as text or JSON.
void WriteObjectTree(const Driver& driver, bool json, std::ostream& out);
int RunList(const CommonOptions& common, bool json, std::ostream& out, std::ostream& err);
int RunGet(const CommonOptions& common, const std::string& object, const std::string& selector,
           const std::string& scope, bool json, std::ostream& out, std::ostream& err);
// Prints the notifications the set caused: it waits until none has come for a moment, at most
// waitSeconds.
int RunSet(const CommonOptions& common, const std::string& object, const std::string& selector,
           const std::string& value, const std::string& scope, double waitSeconds,
           std::ostream& out, std::ostream& err);
// Prints notifications until seconds have passed (forever without). Lines on standard input,
// "set OBJECT SELECTOR VALUE" or "get OBJECT SELECTOR", are carried out meanwhile.
int RunWatch(const CommonOptions& common, std::optional<double> seconds, int inputFd,
             std::ostream& out, std::ostream& err);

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
std::string LoopbackReport(const LoopbackResult& result, bool json);
int RunLoopback(const CommonOptions& common, const LoopbackOptions& options, bool json,
                std::ostream& out, std::ostream& err);

// Sets the device's nominal rate through 'nsrt' and waits for the host to perform the change.
// Returns an empty string on success, else why not.
std::string ChangeRate(Session& session, Float64 rate);

}  // namespace plugin_host
