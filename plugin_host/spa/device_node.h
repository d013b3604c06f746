// The SPA factories of the device's two nodes, which the daemon's adapter wraps (see
// device_node.cpp), and the library's one export, spa_handle_factory_enum.
#pragma once

#include <spa/support/plugin.h>

namespace plugin_host {

inline constexpr const char* kDeviceSinkFactoryName = "zentavo.audio-device.sink";
inline constexpr const char* kDeviceSourceFactoryName = "zentavo.audio-device.source";

extern const spa_handle_factory kDeviceSinkFactory;
extern const spa_handle_factory kDeviceSourceFactory;

}  // namespace plugin_host
