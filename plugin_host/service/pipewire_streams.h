// A client of the session's PipeWire daemon with two streams: one plays into a sink, the other
// records a source (or a sink's monitor). Both run in the same graph cycles, and the IoClient
// they drive starts on one cycle for both, so that what comes back lies after what was played by
// the round trip through the graph alone.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "io_engine.h"
#include "result.h"

namespace plugin_host {

struct PipeWireLoopOptions {
  std::string sink, source;  // node names
  bool sourceIsMonitor = false;
  unsigned rate = 48000;  // the streams' format, F32 stereo interleaved
};

struct PipeWireLoopStats {
  UInt64 cycles = 0;        // recorded cycles since the start
  UInt64 missedCycles = 0;  // graph cycles skipped between them
  UInt32 quantum = 0;       // frames of the last cycle
};

class PipeWireLoop {
 public:
  // Connects and links both streams. Throws std::runtime_error when there is no daemon.
  PipeWireLoop(IoClient& client, const PipeWireLoopOptions& options);
  ~PipeWireLoop();
  PipeWireLoop(const PipeWireLoop&) = delete;
  PipeWireLoop& operator=(const PipeWireLoop&) = delete;

  // Waits until both streams run at the rate asked for, then starts the client on the next
  // cycle; fails saying why not.
  Status Start(std::chrono::milliseconds timeout);
  // The client is called no more.
  void Stop();
  PipeWireLoopStats stats() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace plugin_host
