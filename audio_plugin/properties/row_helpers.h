// Row functions that several object kinds share: values fixed at build time and empty lists.
#pragma once

#include "properties/property_table.h"

template <UInt32 kValue>
OSStatus GetUInt32Constant(const PropertyRequest&, UInt32, UInt32* outDataSize, void* outData) {
  return WritePropertyValue(kValue, outDataSize, outData);
}

inline UInt32 NoItems(const PropertyRequest&) { return 0; }

inline OSStatus GetEmptyList(const PropertyRequest&, UInt32, UInt32* outDataSize, void*) {
  *outDataSize = 0;
  return kAudioHardwareNoError;
}
