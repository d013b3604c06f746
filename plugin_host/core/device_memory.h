// What the host remembers between runs, as the audio server does: for each device, by its UID,
// the control values and the nominal rate that were set through the host; for each box, by its
// UID, its name. The plug-in's own stored settings ("box acquired") stay the plug-in's.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "driver.h"
#include "settings_store.h"

namespace plugin_host {

// The key of the settings file under which the host keeps its records.
inline constexpr const char* kDeviceMemoryKey = "plugin-host";

class DeviceMemory {
 public:
  explicit DeviceMemory(SettingsStore& store) : store_(store) {}

  // Whether the property's value is one the host keeps between runs.
  static bool Lasts(const Driver& driver, AudioObjectID object,
                    AudioObjectPropertySelector selector);

  // After a set the driver accepted: records the value set, when it is one that lasts (the
  // nominal rate is recorded once the device has changed to it, see RecordRate). Answers why it
  // could not be kept, or nothing.
  std::string Record(const Driver& driver, AudioObjectID object,
                     AudioObjectPropertySelector selector, const std::vector<std::byte>& data);
  std::string RecordRate(const Driver& driver, AudioObjectID device, Float64 rate);

  using Warning = std::function<void(const std::string&)>;
  using Applied = std::function<void(AudioObjectID object, AudioObjectPropertySelector selector,
                                     const std::vector<std::byte>& data)>;
  // Puts every recorded value back through the property sets, the rate first (waiting for the
  // change through changeRate). A value the driver refuses is a warning; it stays recorded.
  // applied hears each value the driver took.
  void Restore(const Driver& driver, const std::function<std::string(Float64)>& changeRate,
               const Warning& warn, const Applied& applied);

 private:
  std::string Write(const std::string& group, const std::string& uid, const std::string& name,
                    AudioObjectPropertySelector selector, const nlohmann::json& value,
                    bool replacesOthers);

  SettingsStore& store_;
};

}  // namespace plugin_host
