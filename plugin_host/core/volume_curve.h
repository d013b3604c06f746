#pragma once

namespace plugin_host {

// The device's volume curve: the linear gain a volume control stores for a set in decibels or
// as a scalar. At or below kSilenceDecibels a control is silent.
constexpr float kSilenceDecibels = -64.0f;
float VolumeGainForDecibels(float decibels);
float VolumeGainForScalar(float scalar);

// The control's scalar is linear in decibels: 0 is kSilenceDecibels, 1 is 0 dB (0.5 is -32 dB).
// Its converter properties follow another curve of the device's own and are no guide to it.
float VolumeDecibelsForScalar(float scalar);
float VolumeScalarForDecibels(float decibels);

}  // namespace plugin_host
