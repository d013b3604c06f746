/*
 * Converts between decibels, scalar and linear gain without any state; a NaN handed to either gain
 * function gives silence.
 */
#include "volume_curve.h"

#include <algorithm>
#include <cmath>

namespace plugin_host {

float VolumeGainForDecibels(float decibels) {
  if (std::isnan(decibels) || decibels <= kSilenceDecibels) return 0.0f;
  if (decibels > 0.0f) return 1.0f;
  return std::pow(10.0f, decibels / 20.0f);
}

float VolumeGainForScalar(float scalar) {
  // The scalar is not clamped first: 0.5 gives -32 dB, a gain of about 0.025, and one above 1 is
  // held by the final clamp.
  const float decibels = scalar * 64.0f + kSilenceDecibels;
  if (std::isnan(decibels) || decibels <= kSilenceDecibels) return 0.0f;
  return std::clamp(std::pow(10.0f, decibels / 20.0f), 0.0f, 1.0f);
}

float VolumeDecibelsForScalar(float scalar) {
  return std::clamp(scalar, 0.0f, 1.0f) * -kSilenceDecibels + kSilenceDecibels;
}

float VolumeScalarForDecibels(float decibels) {
  return (std::clamp(decibels, kSilenceDecibels, 0.0f) - kSilenceDecibels) / -kSilenceDecibels;
}

}  // namespace plugin_host
