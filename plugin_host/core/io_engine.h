// The IO engine: one IO thread that runs the device's IO cycles as the audio server does, for one
// client that plays into the output stream and records the input stream.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "driver.h"
#include "io_control.h"
#include "io_cycle.h"
#include "timeline.h"

namespace plugin_host {

// The device's safety offsets as they stand, which place each cycle's input and output times.
CycleOffsets ReadCycleOffsets(const Driver& driver);

// Runs on the IO thread; must not block or allocate.
class IoClient {
 public:
  virtual ~IoClient() = default;
  // Fills the cycle's mix: frames interleaved stereo Float32 frames.
  virtual void Play(float* mix, UInt32 frames) = 0;
  // Receives the cycle's input, read from the device.
  virtual void Record(const float* input, UInt32 frames) = 0;
};

// Whether the host clock can be driven by hand: only the platform stand-in's can. On a Mac the
// clock is the system's, and IO runs in real time.
constexpr bool kVirtualHostClock = ZENTAVO_VIRTUAL_HOST_CLOCK != 0;

struct IoSettings {
  UInt32 bufferFrames = 512;
  // Drive the virtual host clock and run as fast as the machine allows (kVirtualHostClock only).
  bool offline = false;
  // Cycles to run over all restarts; 0 runs until Stop.
  UInt64 maxCycles = 0;
};

// Real time: how late each cycle woke, in bins of a twentieth of the buffer; the last bin holds
// every cycle later than that.
constexpr std::size_t kLatenessBins = 41;
constexpr UInt32 kLatenessBinsPerBuffer = 20;

struct IoStats {
  UInt64 cycles = 0;        // over all restarts
  UInt64 missedCycles = 0;  // real-time cycles that woke more than one buffer late
  UInt64 restarts = 0;      // IO restarts after configuration changes
  Float64 sampleRate = 0;   // the device's rate of the current (or last) run
  CycleOffsets offsets;
  UInt32 inputLatency = 0, outputLatency = 0;
  std::chrono::duration<double> busy{};  // wall time spent running cycles
  std::array<UInt64, kLatenessBins> lateness{};
};

// The buffer sizes the engine accepts: up to half the device's ring, so that the input read
// ahead of a cycle never reaches the place its mix lands.
constexpr UInt32 kMinBufferFrames = 1;
constexpr UInt32 kMaxBufferFrames = 4096;

class IoEngine : public IoControl {
 public:
  IoEngine(const Driver& driver, IoClient& client);
  ~IoEngine() override;
  IoEngine(const IoEngine&) = delete;
  IoEngine& operator=(const IoEngine&) = delete;

  // AddDeviceClient, StartIO, then the IO thread. Returns the driver's status of the first step
  // that failed (nothing is left started then).
  OSStatus Start(const IoSettings& settings);
  // Ends the IO thread, StopIO, RemoveDeviceClient. Safe to call more than once.
  void Stop();

  // For configuration changes: stop IO if it runs (answering whether it did), and start it
  // again with the device re-read.
  bool Suspend() override;
  OSStatus Resume() override;

  bool running() const;
  bool WaitForCycles(UInt64 cycles, std::chrono::milliseconds deadline) const;
  IoStats stats() const;

 private:
  OSStatus StartRunLocked();
  void StopRunLocked();
  void Run();
  bool RunCycle();

  const Driver& driver_;
  IoClient& client_;
  IoSettings settings_;

  mutable std::mutex lifecycle_;  // Start, Stop, Suspend, Resume
  DeviceClient deviceClient_;
  std::thread thread_;
  std::atomic<bool> stopRequested_{false};

  // Set outside the IO thread; cycles and missed cycles are counted by it without a lock.
  mutable std::mutex statsMutex_;
  IoStats stats_;
  std::atomic<UInt64> cycles_{0};
  std::atomic<UInt64> missedCycles_{0};
  std::array<std::atomic<UInt64>, kLatenessBins> lateness_{};

  // IO thread state, reset at each run.
  IoCycle cycle_;
  std::vector<float> input_, mix_;
  UInt64 lastClockSet_ = 0;
};

}  // namespace plugin_host
