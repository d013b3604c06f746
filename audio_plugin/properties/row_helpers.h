// Row functions that several object kinds share: values fixed at build time and empty lists.
#pragma once

#include "properties/property_table.h"

template <UInt32 kValue>
OSStatus GetUInt32Constant(const PropertyRequest&, UInt32, UInt32* outDataSize, void* outData) {
  return WritePropertyValue(kValue, outDataSize, outData);
}

// Built-in constant strings are handed out without a retain: releasing them does nothing.
template <CFStringRef (*kString)()>
OSStatus GetStringConstant(const PropertyRequest&, UInt32, UInt32* outDataSize, void* outData) {
  return WritePropertyValue(kString(), outDataSize, outData);
}

// A new string with the device's name for each request; the caller owns and releases it.
inline OSStatus WriteNewDeviceName(UInt32* outDataSize, void* outData) {
  CFStringRef string = CFStringCreateWithFormat(nullptr, nullptr, CFSTR(kDeviceNameText));
  if (string == nullptr) return kAudioHardwareUnspecifiedError;
  return WritePropertyValue(string, outDataSize, outData);
}

inline UInt32 NoItems(const PropertyRequest&) { return 0; }

inline OSStatus GetEmptyList(const PropertyRequest&, UInt32, UInt32* outDataSize, void*) {
  *outDataSize = 0;
  return kAudioHardwareNoError;
}
