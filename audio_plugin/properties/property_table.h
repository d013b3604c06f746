// One table of selectors per object kind. The five property operations are answered from these
// rows alone (existence, scope rule, settable, size), so they agree by construction; each row's
// get and set functions do the work that is particular to the property.
#pragma once

#include <CoreAudio/AudioServerPlugIn.h>

#include <cstring>

#include "driver_state.h"

// A property request after the common checks, as the row functions see it.
struct PropertyRequest {
  AudioObjectID objectID;
  const AudioObjectPropertyAddress* address;
  UInt32 qualifierDataSize;
  const void* qualifierData;
};

enum PropertyRowFlags : UInt8 {
  kRowFixedSize = 0,
  // The value is an array of items of `size` bytes; itemCount gives how many there are now.
  // GetPropertyData never refuses a list for size (the row's get writes the whole items that fit).
  kRowList = 1 << 0,
  // HasProperty admits the selector only in the input and output scopes.
  kRowIOScopesOnly = 1 << 1,
  // The row's set checks the data size itself (for a set that must act before that check).
  kRowSetChecksSize = 1 << 2,
};

struct PropertyRow {
  AudioObjectPropertySelector selector;
  UInt32 size;  // the fixed size in bytes, or the size of one item of a list
  UInt8 flags;
  // Lists only: the number of items the value has now, for this request's object and scope.
  UInt32 (*itemCount)(const PropertyRequest& request);
  // Called after the common checks and, for fixed sizes, after inDataSize >= size.
  OSStatus (*get)(const PropertyRequest& request, UInt32 inDataSize, UInt32* outDataSize,
                  void* outData);
  // Null when the property is not settable. Called after inDataSize == size and after inData was
  // found present, unless the row has kRowSetChecksSize: then it makes both checks itself.
  OSStatus (*set)(const PropertyRequest& request, UInt32 inDataSize, const void* inData);
};

struct PropertyTable {
  const PropertyRow* rows;
  UInt32 count;
};

template <UInt32 N>
constexpr PropertyTable MakePropertyTable(const PropertyRow (&rows)[N]) {
  return PropertyTable{rows, N};
}

// The table of each object kind; a pair of objects (input and output) shares one table.
extern const PropertyTable kPlugInPropertyTable;
extern const PropertyTable kBoxPropertyTable;
extern const PropertyTable kDevicePropertyTable;
extern const PropertyTable kStreamPropertyTable;
extern const PropertyTable kVolumeControlPropertyTable;
extern const PropertyTable kMuteControlPropertyTable;
extern const PropertyTable kDataSourceControlPropertyTable;

// The table that serves objectID (1 to 11), or null.
const PropertyTable* PropertyTableForObject(AudioObjectID objectID);
const PropertyRow* FindPropertyRow(const PropertyTable& table,
                                   AudioObjectPropertySelector selector);

// Writes one fixed-size value and its size.
template <typename T>
inline OSStatus WritePropertyValue(const T& value, UInt32* outDataSize, void* outData) {
  std::memcpy(outData, &value, sizeof(T));
  *outDataSize = static_cast<UInt32>(sizeof(T));
  return kAudioHardwareNoError;
}

// Writes as many whole items of a list as fit, from the first, and their size.
template <typename T>
inline OSStatus WritePropertyList(const T* items, UInt32 itemCount, UInt32 inDataSize,
                                  UInt32* outDataSize, void* outData) {
  UInt32 fit = inDataSize / static_cast<UInt32>(sizeof(T));
  UInt32 n = itemCount < fit ? itemCount : fit;
  if (n > 0) std::memcpy(outData, items, n * sizeof(T));
  *outDataSize = n * static_cast<UInt32>(sizeof(T));
  return kAudioHardwareNoError;
}

// Reads the UInt32 or other scalar value of a set (the size was checked by the caller).
template <typename T>
inline T ReadPropertyValue(const void* inData) {
  T value;
  std::memcpy(&value, inData, sizeof(T));
  return value;
}

constexpr AudioObjectPropertyAddress GlobalAddress(AudioObjectPropertySelector selector) {
  return AudioObjectPropertyAddress{selector, kAudioObjectPropertyScopeGlobal, kMainElement};
}
