// The one loaded device behind both nodes of the daemon: the bundle loaded through the session
// (the forked probe and the loader's checks first), the daemon registered as one client of the
// device, its IO cycles, and the service socket through which the other commands reach it.
//
// The main thread opens and closes it and serves the socket's connections, whose requests the
// server's one work thread carries out in turn; the data thread starts and stops IO and runs the
// cycles.
// A cycle is begun once for each graph cycle, by whichever node of the graph comes first (the
// sink's timer when it drives), so that its input is read before any mix is written.
//
// A configuration change (a new rate) is carried out on the host's thread, which holds the IO
// and lets it go through the main loop: the main loop stops and starts it on the data thread,
// and tells the nodes of a new rate, so that PipeWire runs them at it. Nothing on the main loop
// waits for the host's thread but the closing, which first lets any such wait go.
#pragma once

#include <spa/support/log.h>
#include <spa/support/loop.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "io_control.h"
#include "io_cycle.h"
#include "session.h"

namespace plugin_host {

class ServiceServer;

struct SharedDeviceKey {
  std::string bundle;
  std::string settings;  // empty: the session's default file
};

// What the daemon gives the nodes, which the device uses too.
struct DaemonSupport {
  spa_log* log = nullptr;
  spa_loop* dataLoop = nullptr;
  spa_loop_utils* mainLoop = nullptr;
};

class SharedDevice : public IoControl {
 public:
  // The device already open for the key, or a newly loaded one; null with `error` set when the
  // bundle does not load. Main thread.
  // `reported` says that the same failure was already answered for the key (the other node of
  // the pair), so that a daemon's log has it once.
  static std::shared_ptr<SharedDevice> Open(const SharedDeviceKey& key, const DaemonSupport& daemon,
                                            std::string& error, bool& reported);

  SharedDevice(const SharedDevice&) = delete;
  SharedDevice& operator=(const SharedDevice&) = delete;
  ~SharedDevice() override;

  const Driver& driver() const { return session_->driver(); }
  // The device's rate: the nodes' one rate. Any thread.
  Float64 rate() const { return rate_.load(std::memory_order_relaxed); }
  std::string uid() const;
  std::string name() const;

  // Main thread: `changed` is called on the main loop once the device runs at a new rate; the
  // id is the one to stop it with.
  int WatchRate(std::function<void()> changed);
  void UnwatchRate(int id);

  // Data thread. IO wanted by the sink, running unless a configuration change holds it.
  OSStatus StartIO(UInt32 frames);
  void StopIO();
  bool ioRunning() const { return ioRunning_; }

  // The host's thread, around a configuration change.
  bool Suspend() override;
  OSStatus Resume() override;
  // Any thread.
  IoCounters Counters() const override;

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

  // The current cycle's input, its frames * 2 samples.
  const float* input() const { return input_.data(); }
  UInt32 frames() const { return cycle_.frames(); }
  UInt64 cycles() const { return cycle_.cycles(); }
  const DeviceTimeline& timeline() const { return cycle_.timeline(); }
  // The current cycle's mix, one plane of `frames` samples for each channel, taken once: a second
  // in one cycle is dropped (answers false).
  bool WriteMix(const float* left, const float* right, UInt32 frames);

  // Frames from a frame played to the same frame recorded, at `frames` per cycle: the ring less
  // the cycle that reads ahead of the time it writes at and the output safety offset.
  UInt32 RoundTripFrames(UInt32 frames) const;

 private:
  enum class Request { kNone, kHold, kRelease };

  SharedDevice(const SharedDeviceKey& key, const SessionOptions& options,
               const DaemonSupport& daemon);
  OSStatus Start(UInt32 frames);
  void Halt();
  // The control socket, or a warning in the daemon's log saying why the nodes run without.
  void Serve();
  // The host's thread: the request carried out by the main loop, or dropped once closing.
  void Ask(Request request, Float64 rate);
  static void OnRequest(void* data, uint64_t count);
  static void OnServerEvent(void* data, int fd, uint32_t mask);
  static int DoHold(spa_loop*, bool, uint32_t, const void*, size_t, void* data);
  static int DoRelease(spa_loop*, bool, uint32_t, const void* rate, size_t, void* data);

  SharedDeviceKey key_;
  DaemonSupport daemon_;
  std::shared_ptr<Session> session_;
  DeviceClient client_;
  IoCycle cycle_;
  std::atomic<Float64> rate_{0};
  std::atomic<UInt32> safetyOffset_{0};  // the device's output safety offset, as last read

  // Data thread.
  bool ioWanted_ = false, ioHeld_ = false, ioRunning_ = false;
  static constexpr UInt64 kNoCycle = ~0ULL;
  UInt64 graphCycle_ = kNoCycle;
  UInt64 mixedCycle_ = kNoCycle;
  Float64 pace_ = 0;
  std::atomic<UInt64> cyclesRun_{0}, lateWakeups_{0}, skippedCycles_{0}, latePlayers_{0};
  std::vector<float> input_, mix_;

  // The host's thread asks, the main loop answers.
  std::mutex requestMutex_;
  std::condition_variable requestDone_;
  Request request_ = Request::kNone;
  Float64 requestRate_ = 0;
  bool closing_ = false;
  spa_source* requestEvent_ = nullptr;

  // Main thread.
  std::map<int, std::function<void()>> rateWatchers_;
  int nextWatcher_ = 0;
  std::unique_ptr<ServiceServer> server_;
  spa_source* serverEvent_ = nullptr;
};

}  // namespace plugin_host
