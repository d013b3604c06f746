// One loaded plug-in with its host: what every command starts from.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "bundle_loader.h"
#include "device_memory.h"
#include "driver.h"
#include "host.h"
#include "settings_store.h"

namespace plugin_host {

class IoControl;

struct SessionOptions {
  std::filesystem::path bundle;
  std::optional<std::filesystem::path> settings;  // else DefaultSettingsPath(bundle identifier)
  std::function<void(const std::string&)> warn;   // warnings (settings moved aside, ...)
};

struct SetStatus {
  OSStatus status = 0;    // the driver's answer
  std::string keepError;  // why a value that lasts between runs could not be recorded
};

class Session {
 public:
  // Loads and initialises the plug-in, then puts back what the host remembers of its devices.
  // Throws LoadError.
  explicit Session(const SessionOptions& options);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const Driver& driver() const { return *driver_; }
  Host& host() { return *host_; }
  const BundleInfo& bundle() const { return info_; }
  const std::filesystem::path& settingsFile() const { return settings_->file(); }

  // The engine whose IO a configuration change stops and restarts; null to detach it.
  void UseEngine(IoControl* engine);

  // A set as a user of the device makes it: through the driver, then recorded when it is a
  // value that lasts between runs.
  SetStatus Set(AudioObjectID object, const AudioObjectPropertyAddress& address,
                const std::vector<std::byte>& data);

  // Why the last write of the settings file, by the plug-in or the host, failed; empty when it
  // succeeded (a later write that succeeds has saved everything again).
  std::string settingsFailure() const;

  // The linear gain this host last set on a volume control, so that a loopback knows exactly
  // what to expect. Sets may run on other threads meanwhile.
  std::optional<float> KnownGain(AudioObjectID control) const;

 private:
  BundleInfo info_;
  void Applied(AudioObjectID object, AudioObjectPropertySelector selector,
               const std::vector<std::byte>& data);

  // Before the parts that report to them, so that they outlive those.
  mutable std::mutex gainsMutex_;
  std::map<AudioObjectID, float> knownGains_;
  mutable std::mutex failureMutex_;
  std::string settingsFailure_;
  std::unique_ptr<SettingsStore> settings_;
  std::unique_ptr<DeviceMemory> memory_;
  std::unique_ptr<Host> host_;
  std::unique_ptr<PlugIn> plugIn_;
  std::unique_ptr<Driver> driver_;
};

// Sets the device's nominal rate through 'nsrt' and waits for the host to perform the change.
// Returns an empty string on success, else why not.
std::string ChangeRate(Session& session, Float64 rate);

}  // namespace plugin_host
