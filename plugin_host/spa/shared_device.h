// The one loaded device behind both nodes of the daemon: the bundle loaded through the session
// (the forked probe and the loader's checks first), the daemon registered as one client of the
// device, and its IO cycles.
//
// The main thread opens and closes it and starts and stops IO; the data thread runs the cycles.
// A cycle is begun once for each graph cycle, by whichever node of the graph comes first (the
// sink's timer when it drives), so that its input is read before any mix is written.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "io_cycle.h"
#include "session.h"

namespace plugin_host {

struct SharedDeviceKey {
  std::string bundle;
  std::string settings;  // empty: the session's default file
};

class SharedDevice {
 public:
  // The device already open for the key, or a newly loaded one; null with `error` set when the
  // bundle does not load. Main thread.
  // `reported` says that the same failure was already answered for the key (the other node of
  // the pair), so that a daemon's log has it once.
  static std::shared_ptr<SharedDevice> Open(const SharedDeviceKey& key, std::string& error,
                                            bool& reported);

  SharedDevice(const SharedDevice&) = delete;
  SharedDevice& operator=(const SharedDevice&) = delete;
  ~SharedDevice();

  const Driver& driver() const { return session_.driver(); }
  // The rate the device had when it was loaded: the nodes' one rate (nothing in the daemon
  // changes it).
  Float64 rate() const { return rate_; }
  std::string uid() const;
  std::string name() const;

  // Main thread, with the data thread out of the cycles (a blocking invoke before).
  OSStatus StartIO(UInt32 frames);
  void StopIO();
  bool ioRunning() const { return ioRunning_; }

  // Data thread. One device cycle for the graph cycle `graphCycle`, of `frames` frames; nothing
  // when it has begun already. A cycle of another length restarts IO first, so that the ring's
  // places stay one read and one write apart. Answers whether a cycle is current.
  bool BeginCycle(UInt64 graphCycle, UInt32 frames);
  // Pacing by the device's clock, for the node that drives the graph: the device sample time of
  // the next wake-up.
  Float64 paceTime() const { return pace_; }
  // Before a paced cycle: a wake-up a cycle or more late is counted, and pacing goes on from the
  // cycle time it woke in, the ones passed over counted as skipped. The cycles' own times still
  // follow one another, so nothing is written twice at one place.
  void CatchUp(UInt32 frames);
  // After a paced cycle: the next wake-up a cycle on.
  void Paced() { pace_ += cycle_.frames(); }
  UInt64 lateWakeups() const { return lateWakeups_.load(std::memory_order_relaxed); }
  UInt64 skippedCycles() const { return skippedCycles_.load(std::memory_order_relaxed); }
  UInt64 droppedMixes() const { return droppedMixes_.load(std::memory_order_relaxed); }

  // The current cycle's input, its frames * 2 samples.
  const float* input() const { return input_.data(); }
  UInt32 frames() const { return cycle_.frames(); }
  UInt64 cycles() const { return cycle_.cycles(); }
  const DeviceTimeline& timeline() const { return cycle_.timeline(); }
  // The current cycle's mix, taken once: a second in one cycle is dropped (answers false).
  bool WriteMix(const float* mix, UInt32 frames);

  // Frames from a frame played to the same frame recorded, at `frames` per cycle: the ring less
  // the cycle that reads ahead of the time it writes at and the output safety offset.
  UInt32 RoundTripFrames(UInt32 frames) const;

 private:
  SharedDevice(const SharedDeviceKey& key, const SessionOptions& options);
  OSStatus Start(UInt32 frames);

  SharedDeviceKey key_;
  Session session_;
  DeviceClient client_;
  IoCycle cycle_;
  Float64 rate_ = 0;
  CycleOffsets offsets_;
  bool ioRunning_ = false;
  static constexpr UInt64 kNoCycle = ~0ULL;
  UInt64 graphCycle_ = kNoCycle;
  UInt64 mixedCycle_ = kNoCycle;
  Float64 pace_ = 0;
  std::atomic<UInt64> lateWakeups_{0}, skippedCycles_{0}, droppedMixes_{0};
  std::vector<float> input_, mix_;
};

}  // namespace plugin_host
