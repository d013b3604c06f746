// What runs the device's IO, as the host's configuration changes see it: the IO engine of a
// command, or the PipeWire bridge of the service.
#pragma once

#include <CoreAudio/AudioServerPlugIn.h>

namespace plugin_host {

// What the IO has done since the service started, and whether it can run now.
struct IoCounters {
  UInt64 cycles = 0;         // device cycles run
  UInt64 lateWakeups = 0;    // cycles whose wake-up came a cycle or more after its time
  UInt64 skippedCycles = 0;  // cycle times passed over to catch up with the device's clock
  // Cycles where a player's buffer came late: soon after cycles without one, or a second in
  // one cycle.
  UInt64 latePlayers = 0;
  // Cycles where a recorder missed the call for a cycle: it falls a cycle behind, or loses them.
  UInt64 lateRecorders = 0;
  // False while what the IO runs in (the PipeWire daemon) is gone and the IO waits for it.
  bool connected = true;
};

// A gap in a client's buffers, in frames, short enough that the buffer after it counts as late.
constexpr UInt64 kPlayerGapFrames = 16384;

class IoControl {
 public:
  virtual ~IoControl() = default;
  // Stops IO if it runs, answering whether it did.
  virtual bool Suspend() = 0;
  // Starts IO again with the device re-read.
  virtual OSStatus Resume() = 0;
  virtual IoCounters Counters() const { return {}; }
};

}  // namespace plugin_host
