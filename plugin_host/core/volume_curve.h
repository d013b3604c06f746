#pragma once

namespace plugin_host {

// The device's volume curve: the linear gain a volume control stores for a set in decibels or
// as a scalar. At or below kSilenceDecibels a control is silent.
constexpr float kSilenceDecibels = -64.0f;
float VolumeGainForDecibels(float decibels);
float VolumeGainForScalar(float scalar);

}  // namespace plugin_host
