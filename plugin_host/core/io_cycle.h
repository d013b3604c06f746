// What every runner of the device's IO shares (the IO engine's thread, the PipeWire nodes): the
// client's registration with the device, one IO cycle as the audio server runs it, and the host
// clock against CLOCK_MONOTONIC.
#pragma once

#include <time.h>

#include "driver.h"
#include "timeline.h"

namespace plugin_host {

// A client of the device, registered as the audio server registers one: AddDeviceClient, then
// StartIO; undone in the reverse order, by hand or at the end of its life. IO may stop and start
// again (a configuration change) while the client stays added. Not thread-safe: its owner
// serialises the calls.
class DeviceClient {
 public:
  DeviceClient(const Driver& driver, UInt32 clientID, CFStringRef bundleID);
  ~DeviceClient();
  DeviceClient(const DeviceClient&) = delete;
  DeviceClient& operator=(const DeviceClient&) = delete;

  // Each returns the driver's status; a step already taken answers 0 and does nothing.
  OSStatus Add();
  OSStatus StartIO();
  // Whether IO ran.
  bool StopIO();
  // StopIO first when IO runs.
  void Remove();

  bool added() const { return added_; }
  bool ioStarted() const { return ioStarted_; }
  UInt32 id() const { return info_.mClientID; }

 private:
  const Driver& driver_;
  AudioServerPlugInClientInfo info_{};
  bool added_ = false, ioStarted_ = false;
};

// The IO cycles of one run, as the audio server runs them for one client. Cycle k has the time
// k * N (N the cycle's frames) whenever it runs, so that each place of the device's ring is read
// once and written once in each pass; the time stamps it passes follow timeline.h. Runs on the IO
// thread: no allocation, no lock and no system call of its own.
class IoCycle {
 public:
  IoCycle(const Driver& driver, UInt32 clientID);

  // At the start of a run: the device's rate, frames per cycle and safety offsets; the time line
  // starts afresh and the next cycle is cycle 0.
  void Reset(Float64 rate, UInt32 frames, const CycleOffsets& offsets);

  // The device's latest zero time stamp taken into the time line.
  void UpdateTimeline();
  // The next cycle begun: its time stamps made (after UpdateTimeline), and its input read into
  // `input` (frames * 2 interleaved samples; silence when the device reads none).
  const AudioServerPlugInIOCycleInfo& Next(float* input);
  // The current cycle's mix (up to its frames) written to the device.
  void WriteMix(float* mix, UInt32 frames);

  const DeviceTimeline& timeline() const { return timeline_; }
  const AudioServerPlugInIOCycleInfo& info() const { return info_; }
  UInt32 frames() const { return frames_; }
  // Cycles begun in this run: the current one is cycles() - 1.
  UInt64 cycles() const { return cycles_; }
  // The time of the cycle Next will begin.
  Float64 nextTime() const { return static_cast<Float64>(cycles_) * frames_; }

 private:
  const Driver& driver_;
  UInt32 clientID_;
  DeviceTimeline timeline_;
  CycleOffsets offsets_;
  UInt32 frames_ = 0;
  UInt64 cycles_ = 0;
  AudioServerPlugInIOCycleInfo info_{};
};

// The host clock against CLOCK_MONOTONIC, which it runs over at the rate its timebase gives.
timespec MonotonicNow();
UInt64 MonotonicNanoseconds();
// The CLOCK_MONOTONIC instant of a host time (now, for a host time already past).
timespec MonotonicAtHostTime(UInt64 hostTime);
// An instant `nanoseconds` after another, normalised.
timespec MonotonicAfter(timespec from, SInt64 nanoseconds);
// Sleeps until the host clock reaches hostTime (at once when it has).
void SleepUntilHostTime(UInt64 hostTime);

}  // namespace plugin_host
