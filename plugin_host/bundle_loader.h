// Loading a plug-in bundle the way the audio server does: Info.plist, the factory registered for
// the plug-in type, the executable, the factory call, the driver interface, Initialize.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

#include "cf_ref.h"

namespace plugin_host {

// One failed step of loading; what() is the whole one-line message, naming the bundle and step.
class LoadError : public std::runtime_error {
 public:
  LoadError(const std::filesystem::path& bundle, const std::string& step,
            const std::string& detail);
};

struct BundleInfo {
  std::filesystem::path folder;
  std::string identifier;       // CFBundleIdentifier
  std::string executable;       // CFBundleExecutable
  std::string factoryUUID;      // the factory registered for the plug-in type
  std::string factoryFunction;  // its function name under CFPlugInFactories
};

// Reads and checks Contents/Info.plist. Throws LoadError.
BundleInfo ReadBundleInfo(const std::filesystem::path& folder);

// The loaded plug-in: its executable stays mapped for the rest of the process (driver tasks
// queued on dispatch may still run after we are done with it), and the one interface reference
// obtained from QueryInterface is released when this object goes away.
class PlugIn {
 public:
  // Opens the executable, registers the bundle, calls the factory, asks for the driver
  // interface. Throws LoadError.
  explicit PlugIn(const BundleInfo& info);
  ~PlugIn();
  PlugIn(const PlugIn&) = delete;
  PlugIn& operator=(const PlugIn&) = delete;

  // Throws LoadError when the driver refuses.
  void Initialize(AudioServerPlugInHostRef host);

  AudioServerPlugInDriverRef driver() const { return driver_; }
  const BundleInfo& info() const { return info_; }

 private:
  BundleInfo info_;
  void* library_ = nullptr;
  CfRef<CFBundleRef> bundle_;
  AudioServerPlugInDriverRef driver_ = nullptr;
};

}  // namespace plugin_host
