// One loaded plug-in with its host: what every command starts from.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "bundle_loader.h"
#include "driver.h"
#include "host.h"
#include "settings_store.h"

namespace plugin_host {

class IoEngine;

// The bundle built with this program, when it was built in a tree that has one.
std::filesystem::path DefaultBundlePath();

struct SessionOptions {
  std::filesystem::path bundle;
  std::optional<std::filesystem::path> settings;  // else DefaultSettingsPath(bundle identifier)
  std::function<void(const std::string&)> warn;   // warnings (settings moved aside, ...)
};

class Session {
 public:
  // Loads and initialises the plug-in. Throws LoadError.
  explicit Session(const SessionOptions& options);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const Driver& driver() const { return *driver_; }
  Host& host() { return *host_; }
  const BundleInfo& bundle() const { return info_; }
  const std::filesystem::path& settingsFile() const { return settings_->file(); }

  // The engine whose IO a configuration change stops and restarts; null to detach it.
  void UseEngine(IoEngine* engine);

  // Linear gains this host last set on volume controls, by control ID, so that a loopback
  // knows exactly what to expect.
  std::map<AudioObjectID, float>& knownGains() { return knownGains_; }

 private:
  BundleInfo info_;
  std::unique_ptr<SettingsStore> settings_;
  std::unique_ptr<Host> host_;
  std::unique_ptr<PlugIn> plugIn_;
  std::unique_ptr<Driver> driver_;
  std::map<AudioObjectID, float> knownGains_;
};

}  // namespace plugin_host
