// The device's two nodes made inside the PipeWire daemon, as serve makes them: PipeWire's adapter
// around the device's SPA node, which the daemon loads from its SPA folders with the bundle, so
// that the daemon itself runs the device's IO. The nodes linger: they belong to the daemon, not
// to this connection, and are destroyed by name of their globals when serving stops.
//
// When the daemon goes away, the nodes go with it; once a daemon answers again (the wait of
// pipewire_link.h), they are made in it again.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <MacTypes.h>

namespace plugin_host {

// Where the daemon finds the device's nodes, in its SPA folders (SPA_PLUGIN_DIR, or the folder
// cmake --install puts the plugin in).
constexpr const char* kDeviceSpaLibrary = "zentavo/libspa-zentavo-audio-device";

// The properties of the device's sink or source node in the daemon, for the device's UID and
// name: serve makes them so, and the drop-in (plugin_host/spa/zentavo-audio-device.conf.in)
// lists the same, which a test holds it to. The bundle, the settings file and what a run of
// serve adds are not among them.
std::vector<std::pair<std::string, std::string>> DaemonNodeProperties(bool sink,
                                                                      const std::string& uid,
                                                                      const std::string& name);

struct DaemonNodesOptions {
  std::filesystem::path bundle, settings;  // absolute: the daemon runs elsewhere
  std::string uid, name;                   // the device's
  UInt32 quantum = 512;                    // the quantum the nodes hold the graph at
  // What happens of itself (the daemon gone, the nodes back), from any thread.
  std::function<void(const std::string&)> note;
};

class DaemonNodes {
 public:
  // Connects to the session's daemon and makes the sink, then the source, waiting until both
  // are in its registry. Throws BridgeError in one line saying what failed and what to do: no
  // daemon answers, nodes of these names exist already, or the daemon cannot make one (then
  // neither is left).
  explicit DaemonNodes(const DaemonNodesOptions& options);
  // Destroys the nodes made, where the daemon is there to do it.
  ~DaemonNodes();
  DaemonNodes(const DaemonNodes&) = delete;
  DaemonNodes& operator=(const DaemonNodes&) = delete;

  // Empty while serving goes on (waiting for the daemon included); else why it cannot.
  std::string failure() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace plugin_host
