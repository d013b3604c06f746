// The host side of the plug-in: the host interface handed to Initialize. Notifications and
// configuration-change requests may come from any thread; they are queued and handled on the
// host's own thread, which alone calls back into the driver for them (the driver may hold its
// state lock while it calls us). Storage goes to the settings file.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include "driver.h"
#include "io_control.h"
#include "settings_store.h"

namespace plugin_host {

class IoControl;

struct PropertiesChangedEvent {
  AudioObjectID object = 0;
  std::vector<AudioObjectPropertyAddress> addresses;
};

struct ConfigurationChangeEvent {
  AudioObjectID device = 0;
  UInt64 action = 0;
  void* info = nullptr;  // handed back to the driver as it gave it
  OSStatus status = 0;   // of PerformDeviceConfigurationChange
  Float64 rateBefore = 0, rateAfter = 0;
  bool ioWasRunning = false;
  OSStatus restartStatus = 0;  // of restarting IO, when it was running
};

using HostEvent = std::variant<PropertiesChangedEvent, ConfigurationChangeEvent>;

class Host {
 public:
  // Called on the host's thread, where calling the driver is allowed.
  using Listener = std::function<void(const HostEvent&)>;

  explicit Host(SettingsStore& settings);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // The host reference for Initialize; valid for the whole process (the driver keeps it).
  AudioServerPlugInHostRef ref() const;

  // From now on queued events are handled against this driver, with IO suspended around
  // configuration changes when an engine is given.
  void Attach(const Driver* driver, IoControl* engine);
  // The attached engine's counters; none without one.
  std::optional<IoCounters> EngineCounters() const;

  int AddListener(Listener listener);
  // Once this returns, the listener is not running and will not run again, so whatever it
  // captured may go. On the host's own thread (from inside a listener) it only unregisters.
  void RemoveListener(int id);

  // Until every event queued so far has been handled.
  bool WaitIdle(std::chrono::milliseconds deadline) const;
  bool WaitForConfigurationChanges(std::size_t count, std::chrono::milliseconds deadline) const;
  std::size_t configurationChanges() const;

  // Handles what is queued, then ends the host thread; later calls from the driver are dropped.
  void Shutdown();

  // Entry points of the host interface (called through ref()).
  void Enqueue(HostEvent event);
  SettingsStore& settings() { return settings_; }

 private:
  void Loop();
  void Handle(HostEvent& event);

  SettingsStore& settings_;
  const Driver* driver_ = nullptr;
  IoControl* engine_ = nullptr;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<HostEvent> queue_;
  bool handling_ = false;
  bool stopping_ = false;
  std::size_t configurationChanges_ = 0;
  std::map<int, Listener> listeners_;
  int nextListener_ = 1;
  int calling_ = 0;  // the listener being called on the host's thread, 0 for none
  std::thread thread_;
};

}  // namespace plugin_host
