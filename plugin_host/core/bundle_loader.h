// Loading a plug-in bundle the way the audio server does: Info.plist, the factory registered for
// the plug-in type, the executable, the factory call, the driver interface, Initialize.
//
// The bundle is untrusted input. Its executable must lie inside Contents/MacOS, be an ELF shared
// object for this machine or an x86_64 Mach-O bundle (see macho_loader.h), and whole; the factory
// must be a function defined in that executable; every slot of an interface is checked before it is
// called. The steps that run the plug-in's code run once first in a forked probe with a time limit,
// so that a plug-in that crashes or hangs cannot take the host with it.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "cf_ref.h"

namespace plugin_host {

// The steps of loading, as they are named in errors.
inline constexpr const char* kStepOpenBundle = "open bundle";
inline constexpr const char* kStepReadInfoPlist = "read Info.plist";
inline constexpr const char* kStepFindFactory = "find factory";
inline constexpr const char* kStepOpenExecutable = "open executable";
inline constexpr const char* kStepFindFactoryFunction = "find factory function";
inline constexpr const char* kStepRegisterBundle = "register bundle";
inline constexpr const char* kStepCallFactory = "call factory";
inline constexpr const char* kStepQueryInterface = "query driver interface";
inline constexpr const char* kStepInitialize = "initialize";

// How long the probe waits for each step of the plug-in's own code.
inline constexpr std::chrono::milliseconds kProbeStepLimit{5000};

// One failed step of loading; what() is the whole one-line message, naming the bundle and step.
class LoadError : public std::runtime_error {
 public:
  // "cannot load BUNDLE: STEP: DETAIL"
  LoadError(const std::filesystem::path& bundle, const std::string& step,
            const std::string& detail);
  // A message already whole, e.g. "cannot load BUNDLE: the plug-in crashed during STEP (SIGBUS)".
  LoadError(const std::string& step, const std::string& message);

  const std::string& step() const { return step_; }

 private:
  std::string step_;
};

struct BundleInfo {
  std::filesystem::path folder;
  std::string identifier;       // CFBundleIdentifier
  std::string executable;       // CFBundleExecutable
  std::string factoryUUID;      // the factory registered for the plug-in type
  std::string factoryFunction;  // its function name under CFPlugInFactories
};

// What names the bundle, for its settings file and its service's socket: its identifier, or the
// executable's name where it has none.
std::string BundleIdentifier(const BundleInfo& info);

// Reads and checks Contents/Info.plist. Throws LoadError.
BundleInfo ReadBundleInfo(const std::filesystem::path& folder);

// The executable, every symbolic link resolved, after checking that it lies inside
// Contents/MacOS and is a whole ELF shared object for this machine or a sound x86_64 Mach-O
// file. Throws LoadError.
std::filesystem::path CheckedExecutable(const BundleInfo& info);

// The loaded and initialised plug-in: its executable stays mapped for the rest of the process
// (driver tasks queued on dispatch may still run after we are done with it), and the one
// interface reference obtained from QueryInterface is released when this object goes away.
class PlugIn {
 public:
  // Probes the bundle in a forked child (open, factory, driver interface, Initialize; each step
  // within probeStepLimit), then does the same here, with host handed to Initialize. Throws
  // LoadError.
  PlugIn(const BundleInfo& info, AudioServerPlugInHostRef host,
         std::chrono::milliseconds probeStepLimit = kProbeStepLimit);
  ~PlugIn();
  PlugIn(const PlugIn&) = delete;
  PlugIn& operator=(const PlugIn&) = delete;

  AudioServerPlugInDriverRef driver() const { return driver_; }
  const BundleInfo& info() const { return info_; }

 private:
  BundleInfo info_;
  void* library_ = nullptr;
  std::shared_ptr<void> image_;  // a Mach-O executable loaded by the host, in place of library_
  CfRef<CFBundleRef> bundle_;
  AudioServerPlugInDriverRef driver_ = nullptr;
};

}  // namespace plugin_host
