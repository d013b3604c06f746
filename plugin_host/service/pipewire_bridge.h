// The device published to PipeWire: an Audio/Sink node whose playback is the device's WriteMix
// and an Audio/Source node whose capture is its ReadInput, driven by the device's own clock.
//
// The two nodes form one group with the bridge as its graph driver: a timer on PipeWire's data
// thread wakes at the device's cycle times (from its zero time stamps, as the audio server
// does) and starts each graph cycle, whose quantum is the IO buffer size, locked. Each cycle
// reads the device's input before any mix is written, as the audio server orders them; the IO
// runs on the data thread, where nothing but the driver's own calls allocates, locks or enters
// the kernel. The device's cycles keep to its clock whether the graph runs or not; each cycle
// reads the input, and the sink writes at most one mix into it. Volume and mute set on a node act
// through the device's controls (PipeWire's own software volume stays at unity), and a change of
// those controls shows on the nodes.
//
// When the daemon goes away, the device's IO stops and the bridge connects again, more slowly
// each time up to every 2 s; once the daemon answers, the nodes are published again, showing
// the device's controls as they are then, and IO starts.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "io_control.h"
#include "node_names.h"
#include "pipewire_link.h"
#include "session.h"

namespace plugin_host {

struct BridgeOptions {
  UInt32 quantum = 512;                          // the IO buffer size, in frames
  std::function<void(const std::string&)> warn;  // once each, from any thread
  // What the bridge does of itself (the daemon gone, the nodes back), from any thread.
  std::function<void(const std::string&)> note;
  // For tests: every stallEvery-th cycle the data thread sleeps this long before it runs.
  UInt32 stallEvery = 0;
  double stallSeconds = 0;
};

struct BridgeStats {
  IoCounters counters;
  Float64 rate = 0;       // the rate the nodes run at
  bool realTime = false;  // whether the data thread has a real-time policy
};

class PipeWireBridge : public IoControl {
 public:
  // Connects to the session's PipeWire daemon, publishes both nodes and starts the device's IO.
  // Throws BridgeError saying what failed (no daemon answering among them).
  PipeWireBridge(Session& session, const BridgeOptions& options);
  ~PipeWireBridge() override;
  PipeWireBridge(const PipeWireBridge&) = delete;
  PipeWireBridge& operator=(const PipeWireBridge&) = delete;

  // While the daemon is gone, a suspension holds back the IO that its return would start, and
  // answers true: the host's Resume then lets it go.
  bool Suspend() override;
  OSStatus Resume() override;
  IoCounters Counters() const override;

  // Empty while the bridge goes on (waiting for the daemon included); else why it cannot.
  std::string failure() const;
  BridgeStats stats() const;
  std::string sinkName() const;
  std::string sourceName() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The device's UID and name, which its nodes are named by and show. Throws BridgeError when it
// has no UID.
struct DeviceNames {
  std::string uid, name;
};
DeviceNames ReadDeviceNames(const Driver& driver);

}  // namespace plugin_host
