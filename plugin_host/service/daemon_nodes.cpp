#include "daemon_nodes.h"

#include <pipewire/pipewire.h>
#include <spa/param/audio/raw.h>
#include <spa/utils/keys.h>
#include <spa/utils/result.h>

#include <chrono>
#include <cstring>
#include <map>
#include <mutex>

#include "pipewire_bridge.h"
#include "pipewire_link.h"
#include "text.h"

namespace plugin_host {
namespace {

// How long the daemon may take to answer, making a node included (the device's bundle is loaded
// then, its forked probe first): far more than it takes on a busy machine.
constexpr std::chrono::seconds kAnswerTimeout{30};

}  // namespace

std::vector<std::pair<std::string, std::string>> DaemonNodeProperties(bool sink,
                                                                      const std::string& uid,
                                                                      const std::string& name) {
  std::vector<std::pair<std::string, std::string>> properties = {
      {SPA_KEY_FACTORY_NAME, sink ? "zentavo.audio-device.sink" : "zentavo.audio-device.source"},
      {PW_KEY_NODE_NAME, sink ? SinkNodeName(uid) : SourceNodeName(uid)},
      {PW_KEY_NODE_DESCRIPTION, name},
      {PW_KEY_MEDIA_CLASS, sink ? "Audio/Sink" : "Audio/Source"},
      {SPA_KEY_AUDIO_POSITION, "FL,FR"},
      {PW_KEY_NODE_GROUP, PlainName(uid)},
      // Not suspended by the session manager after use: the device's IO runs anyway, and a node
      // destroyed within its suspend timeout can crash it.
      {"session.suspend-timeout-seconds", "0"},
  };
  if (sink) {
    // Below the sound cards' usual priorities: a card linked into the same graph drives it.
    properties.emplace_back(PW_KEY_PRIORITY_DRIVER, "900");
    properties.emplace_back("monitor.channel-volumes", "true");
  }
  return properties;
}

struct DaemonNodes::Impl {
  // One node asked of the daemon.
  struct Made {
    Impl* nodes = nullptr;
    bool sink = false;
    std::string name;
    pw_proxy* proxy = nullptr;
    spa_hook listener{};
    uint32_t global = SPA_ID_INVALID;  // once the daemon made it
    std::string refusal;               // the daemon's error, when it did not
    int refusalCode = 0;
  };

  explicit Impl(const DaemonNodesOptions& options);
  ~Impl() { Teardown(); }

  void StartLoop();
  void Teardown();

  // With the loop's lock held. Connect and Make throw BridgeError when the connection fails or
  // the daemon does not answer; Make answers the daemon's refusal, empty when both nodes are
  // made.
  void Connect();
  std::string Make();
  void MakeNode(Made& node);
  std::string Refusal(const Made& node) const;
  std::string ExistingNodes() const;
  // The nodes made destroyed in the daemon, and forgotten here.
  void Unmake();
  void ForgetNodes();
  void Disconnect();
  void Roundtrip();
  template <typename Done>
  void WaitFor(Done done, const std::string& what);

  // The reconnector's steps.
  void Lost(const std::string& why);
  bool Retry();

  // On the loop, from the daemon's events.
  void ConnectionLost(const std::string& why);
  void Fail(const std::string& why);
  void Note(const std::string& what) const {
    if (options.note) options.note(what);
  }

  DaemonNodesOptions options;
  ThreadLoop thread;

  // The loop's lock guards what follows.
  pw_core* core = nullptr;
  spa_hook coreListener{};
  pw_registry* registry = nullptr;
  spa_hook registryListener{};
  int syncSeq = -1;
  bool synced = false;
  bool lost = false;  // the connection broke
  std::string lostWhy;
  bool serving = false;                  // both nodes made on this connection
  std::map<uint32_t, std::string> seen;  // the daemon's nodes of our names, by global
  Made sink, source;

  Reconnector reconnector{
      {[this](const std::string& why) { Lost(why); }, [this] { return Retry(); }}};
  mutable std::mutex failureMutex;
  std::string failureText;
};

namespace {

DaemonNodes::Impl& NodesOf(void* data) { return *static_cast<DaemonNodes::Impl*>(data); }

void OnCoreDone(void* data, uint32_t id, int seq) {
  auto& nodes = NodesOf(data);
  if (id != PW_ID_CORE || seq != nodes.syncSeq) return;
  nodes.synced = true;
  pw_thread_loop_signal(nodes.thread.loop, false);
}

// A broken connection (the daemon gone) is waited out; another error of the core ends serving.
// Errors of a node asked for come to its own listener.
void OnCoreError(void* data, uint32_t id, int, int res, const char* message) {
  if (id != PW_ID_CORE) return;
  auto& nodes = NodesOf(data);
  const std::string why = message != nullptr ? message : spa_strerror(res);
  if (res == -EPIPE) {
    nodes.ConnectionLost(why);
  } else {
    nodes.Fail("PipeWire: " + why);
  }
  pw_thread_loop_signal(nodes.thread.loop, false);
}

const pw_core_events kCoreEvents = [] {
  pw_core_events events{};
  events.version = PW_VERSION_CORE_EVENTS;
  events.done = OnCoreDone;
  events.error = OnCoreError;
  return events;
}();

void OnGlobal(void* data, uint32_t id, uint32_t, const char* type, uint32_t,
              const spa_dict* props) {
  auto& nodes = NodesOf(data);
  if (std::strcmp(type, PW_TYPE_INTERFACE_Node) != 0 || props == nullptr) return;
  const char* name = spa_dict_lookup(props, PW_KEY_NODE_NAME);
  if (name == nullptr || (name != nodes.sink.name && name != nodes.source.name)) return;
  nodes.seen[id] = name;
  pw_thread_loop_signal(nodes.thread.loop, false);
}

// A node of ours that goes while serving was destroyed by another program: serving ends.
void OnGlobalRemove(void* data, uint32_t id) {
  auto& nodes = NodesOf(data);
  const auto found = nodes.seen.find(id);
  if (found == nodes.seen.end()) return;
  if (nodes.serving && (id == nodes.sink.global || id == nodes.source.global)) {
    nodes.Fail(found->second + " was destroyed in the PipeWire daemon by another program");
  }
  nodes.seen.erase(found);
  pw_thread_loop_signal(nodes.thread.loop, false);
}

const pw_registry_events kRegistryEvents = [] {
  pw_registry_events events{};
  events.version = PW_VERSION_REGISTRY_EVENTS;
  events.global = OnGlobal;
  events.global_remove = OnGlobalRemove;
  return events;
}();

void OnBound(void* data, uint32_t global) {
  auto& node = *static_cast<DaemonNodes::Impl::Made*>(data);
  node.global = global;
  pw_thread_loop_signal(node.nodes->thread.loop, false);
}

void OnNodeError(void* data, int, int res, const char* message) {
  auto& node = *static_cast<DaemonNodes::Impl::Made*>(data);
  node.refusal = message != nullptr ? message : spa_strerror(res);
  node.refusalCode = res;
  pw_thread_loop_signal(node.nodes->thread.loop, false);
}

const pw_proxy_events kNodeEvents = [] {
  pw_proxy_events events{};
  events.version = PW_VERSION_PROXY_EVENTS;
  events.bound = OnBound;
  events.error = OnNodeError;
  return events;
}();

}  // namespace

DaemonNodes::Impl::Impl(const DaemonNodesOptions& o) : options(o) {
  sink.nodes = source.nodes = this;
  sink.sink = true;
  sink.name = SinkNodeName(options.uid);
  source.name = SourceNodeName(options.uid);
  try {
    StartLoop();
    LoopLock lock(thread.loop);
    Connect();
    const std::string refusal = Make();
    if (!refusal.empty()) throw BridgeError(refusal);
  } catch (...) {
    Teardown();
    throw;
  }
  reconnector.Start();
}

void DaemonNodes::Impl::StartLoop() { thread.Start("plugin-host-nodes", nullptr); }

// The one way down, from nodes that serve or from a constructor that failed part way: the nodes
// made are destroyed where the daemon still answers, then the connection and the loop go.
void DaemonNodes::Impl::Teardown() {
  reconnector.Stop();
  if (thread.running) {
    LoopLock lock(thread.loop);
    if (core != nullptr && !lost) {
      try {
        Unmake();
      } catch (const BridgeError&) {
        // The daemon went or does not answer: what it had made goes with it or stays, untold.
      }
    }
    Disconnect();
  }
  thread.End();
}

void DaemonNodes::Impl::Connect() {
  core = ConnectToDaemon(thread.context);
  pw_core_add_listener(core, &coreListener, &kCoreEvents, this);
  registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
  pw_registry_add_listener(registry, &registryListener, &kRegistryEvents, this);
}

// Nodes of these names already in the daemon are another's: serve makes its own or none. Once
// the sink is made, a source the daemon refuses takes it away again.
std::string DaemonNodes::Impl::Make() {
  Roundtrip();  // the registry has told every node the daemon has
  if (!seen.empty()) return ExistingNodes();
  for (Made* node : {&sink, &source}) {
    MakeNode(*node);
    if (node->refusal.empty()) continue;
    const std::string refusal = Refusal(*node);
    Unmake();
    return refusal;
  }
  serving = true;
  return "";
}

void DaemonNodes::Impl::MakeNode(Made& node) {
  pw_properties* props = pw_properties_new(nullptr, nullptr);
  for (const auto& [key, value] : DaemonNodeProperties(node.sink, options.uid, options.name))
    pw_properties_set(props, key.c_str(), value.c_str());
  // The daemon loads the library by this name when its configuration names none for the
  // factory.
  pw_properties_set(props, SPA_KEY_LIBRARY_NAME, kDeviceSpaLibrary);
  pw_properties_set(props, "zentavo.bundle", options.bundle.c_str());
  pw_properties_set(props, "zentavo.settings", options.settings.c_str());
  pw_properties_set(props, PW_KEY_OBJECT_LINGER, "true");
  pw_properties_setf(props, PW_KEY_NODE_FORCE_QUANTUM, "%u", options.quantum);
  pw_properties_set(props, PW_KEY_NODE_LOCK_QUANTUM, "true");
  node.proxy = static_cast<pw_proxy*>(pw_core_create_object(
      core, "adapter", PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, &props->dict, 0));
  pw_properties_free(props);
  if (node.proxy == nullptr) {
    throw BridgeError("cannot ask the PipeWire daemon for " + node.name + ": " +
                      std::strerror(errno));
  }
  pw_proxy_add_listener(node.proxy, &node.listener, &kNodeEvents, &node);
  WaitFor(
      [&] {
        return !node.refusal.empty() ||
               (node.global != SPA_ID_INVALID && seen.count(node.global) != 0);
      },
      "to make " + node.name);
}

// What to do about it, in one line: a plugin the daemon does not find is installed; a bundle that
// fails in the daemon is in its log.
std::string DaemonNodes::Impl::Refusal(const Made& node) const {
  const std::string cannot =
      "the PipeWire daemon cannot make " + node.name + " (" + node.refusal + "): ";
  if (node.refusalCode == -ENOENT) {
    return cannot + "it finds no " + kDeviceSpaLibrary +
           " in its SPA folders; install the device's plugin there (cmake --install), or run "
           "serve --isolated";
  }
  return cannot + "its log says why; serve --isolated runs the device in this process instead";
}

std::string DaemonNodes::Impl::ExistingNodes() const {
  std::string names, commands;
  for (const auto& [id, name] : seen) {
    const char* joint = names.empty() ? "" : " and ";
    names += joint + name + " (id " + std::to_string(id) + ")";
    commands += joint + std::string("pw-cli destroy ") + std::to_string(id);
  }
  const bool both = seen.size() > 1;
  return names + (both ? " exist" : " exists") +
         " in the PipeWire daemon already: its drop-in (zentavo-audio-device.conf) makes them, "
         "or another serve runs, or a serve that was killed left them (" +
         commands + (both ? " remove them)" : " removes it)");
}

void DaemonNodes::Impl::Unmake() {
  serving = false;
  for (Made* node : {&sink, &source}) {
    if (seen.count(node->global) != 0) pw_registry_destroy(registry, node->global);
  }
  WaitFor([&] { return seen.count(sink.global) == 0 && seen.count(source.global) == 0; },
          "to destroy the nodes");
  ForgetNodes();
}

void DaemonNodes::Impl::ForgetNodes() {
  for (Made* node : {&sink, &source}) {
    if (node->proxy != nullptr) {
      spa_hook_remove(&node->listener);
      pw_proxy_destroy(node->proxy);
      node->proxy = nullptr;
    }
    node->global = SPA_ID_INVALID;
    node->refusal.clear();
    node->refusalCode = 0;
  }
}

void DaemonNodes::Impl::Disconnect() {
  ForgetNodes();
  serving = false;
  seen.clear();
  if (registry != nullptr) {
    spa_hook_remove(&registryListener);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
    registry = nullptr;
  }
  if (core != nullptr) {
    spa_hook_remove(&coreListener);
    pw_core_disconnect(core);
    core = nullptr;
  }
  lost = false;
}

// Until the daemon has answered everything asked before.
void DaemonNodes::Impl::Roundtrip() {
  synced = false;
  syncSeq = pw_core_sync(core, PW_ID_CORE, 0);
  WaitFor([this] { return synced; }, "");
}

template <typename Done>
void DaemonNodes::Impl::WaitFor(Done done, const std::string& what) {
  const auto deadline = std::chrono::steady_clock::now() + kAnswerTimeout;
  while (!done()) {
    if (lost) throw BridgeError("the PipeWire daemon went away (" + lostWhy + ")");
    if (std::chrono::steady_clock::now() >= deadline) {
      throw BridgeError("the PipeWire daemon did not answer" + (what.empty() ? "" : " " + what) +
                        " within " + std::to_string(kAnswerTimeout.count()) + " s");
    }
    pw_thread_loop_timed_wait(thread.loop, 1);
  }
}

void DaemonNodes::Impl::ConnectionLost(const std::string& why) {
  lost = true;
  lostWhy = why;
  // While the nodes are being made, the one who makes them hears of it.
  if (serving) reconnector.Lost(why);
}

void DaemonNodes::Impl::Lost(const std::string& why) {
  Note("the PipeWire daemon went away (" + why + "): " + sink.name + " and " + source.name +
       " went with it, and are made again once it is back");
  LoopLock lock(thread.loop);
  Disconnect();
}

// A daemon that answers and refuses the nodes ends serving, as at the start.
bool DaemonNodes::Impl::Retry() {
  std::string refusal;
  {
    LoopLock lock(thread.loop);
    try {
      Connect();
      refusal = Make();
    } catch (const BridgeError&) {
      Disconnect();  // what a half-made connection left
      return false;
    }
  }
  if (!refusal.empty()) {
    Fail(refusal);
  } else {
    Note("the PipeWire daemon is back: " + sink.name + " and " + source.name +
         " are made in it again");
  }
  return true;
}

void DaemonNodes::Impl::Fail(const std::string& why) {
  std::lock_guard lock(failureMutex);
  if (failureText.empty()) failureText = why;
}

DaemonNodes::DaemonNodes(const DaemonNodesOptions& options)
    : impl_(std::make_unique<Impl>(options)) {}

DaemonNodes::~DaemonNodes() = default;

std::string DaemonNodes::failure() const {
  std::lock_guard lock(impl_->failureMutex);
  return impl_->failureText;
}

}  // namespace plugin_host
