// The names the device's nodes carry in PipeWire, wherever they are published from.
#pragma once

#include <string>

#include "text.h"

namespace plugin_host {

// The node names for a device UID: what `pw-play --target` and `pactl` take.
inline std::string SinkNodeName(const std::string& deviceUID) {
  return PlainName(deviceUID) + ".sink";
}
inline std::string SourceNodeName(const std::string& deviceUID) {
  return PlainName(deviceUID) + ".source";
}

}  // namespace plugin_host
