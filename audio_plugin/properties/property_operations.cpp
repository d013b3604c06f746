/*
 * Turns each property call into a lookup of one PropertyRow, whose size, flags and function
 * pointers then decide the answer. The checks run from the driver reference through the pointers
 * and the object to the selector, and the first that fails decides the result. Sizes are judged
 * last, since the limit comes from the row. The client process ID is ignored. The code here keeps
 * no state and takes no lock, so row functions that touch shared state do their own locking.
 */
#include "properties/property_operations.h"

#include "driver_state.h"
#include "properties/property_table.h"

namespace {

// The common checks that follow the result pointers: the object ID, then the selector.
OSStatus FindRow(AudioObjectID objectID, AudioObjectPropertySelector selector,
                 const PropertyRow** outRow) {
  // The object is settled before the selector, so an unknown object gives the bad-object error
  // whatever the selector. In that case *outRow is not written; an unknown selector sets it to
  // null. Callers may use the row only after kAudioHardwareNoError.
  const PropertyTable* table = PropertyTableForObject(objectID);
  if (table == nullptr) return kAudioHardwareBadObjectError;
  *outRow = FindPropertyRow(*table, selector);
  return *outRow != nullptr ? kAudioHardwareNoError : kAudioHardwareUnknownPropertyError;
}

bool IsIOScope(AudioObjectPropertyScope scope) {
  return scope == kAudioObjectPropertyScopeInput || scope == kAudioObjectPropertyScopeOutput;
}

}  // namespace

// Input and output objects of a pair get the same table, so a row function that must tell them
// apart looks at the request's objectID. An ID outside the cases, such as 0, gives null, which
// FindRow turns into the bad-object error.
const PropertyTable* PropertyTableForObject(AudioObjectID objectID) {
  switch (objectID) {
    case kAudioObjectPlugInObject:
      return &kPlugInPropertyTable;
    case kBoxObjectID:
      return &kBoxPropertyTable;
    case kDeviceObjectID:
      return &kDevicePropertyTable;
    case kInputStreamObjectID:
    case kOutputStreamObjectID:
      return &kStreamPropertyTable;
    case kInputVolumeControlID:
    case kOutputVolumeControlID:
      return &kVolumeControlPropertyTable;
    case kInputMuteControlID:
    case kOutputMuteControlID:
      return &kMuteControlPropertyTable;
    case kInputDataSourceControlID:
    case kOutputDataSourceControlID:
      return &kDataSourceControlPropertyTable;
    default:
      return nullptr;
  }
}

// Scans from the first row and returns a pointer into the table itself, not a copy. If a selector
// stood in two rows, the later one would never be reached.
const PropertyRow* FindPropertyRow(const PropertyTable& table,
                                   AudioObjectPropertySelector selector) {
  for (UInt32 i = 0; i < table.count; ++i) {
    if (table.rows[i].selector == selector) return &table.rows[i];
  }
  return nullptr;
}

// A Boolean has no room for an error code, so a wrong driver reference, a null address, an unknown
// object and an unknown selector all come out as false.
Boolean HasProperty(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID, pid_t,
                    const AudioObjectPropertyAddress* inAddress) {
  if (!IsDriverRef(inDriver) || inAddress == nullptr) return false;
  const PropertyRow* row = nullptr;
  if (FindRow(inObjectID, inAddress->mSelector, &row) != kAudioHardwareNoError) return false;
  // The scope counts here alone: the other four operations find the row by selector and leave the
  // scope to the row's functions.
  if ((row->flags & kRowIOScopesOnly) != 0) return IsIOScope(inAddress->mScope);
  return true;
}

OSStatus IsPropertySettable(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID, pid_t,
                            const AudioObjectPropertyAddress* inAddress, Boolean* outIsSettable) {
  if (!IsDriverRef(inDriver)) return kAudioHardwareBadObjectError;
  if (inAddress == nullptr || outIsSettable == nullptr) return kAudioHardwareIllegalOperationError;
  const PropertyRow* row = nullptr;
  OSStatus status = FindRow(inObjectID, inAddress->mSelector, &row);
  // On this path *outIsSettable keeps the caller's old value.
  if (status != kAudioHardwareNoError) return status;
  *outIsSettable = row->set != nullptr ? 1 : 0;
  return kAudioHardwareNoError;
}

OSStatus GetPropertyDataSize(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID, pid_t,
                             const AudioObjectPropertyAddress* inAddress,
                             UInt32 inQualifierDataSize, const void* inQualifierData,
                             UInt32* outDataSize) {
  if (!IsDriverRef(inDriver)) return kAudioHardwareBadObjectError;
  if (inAddress == nullptr || outDataSize == nullptr) return kAudioHardwareIllegalOperationError;
  const PropertyRow* row = nullptr;
  OSStatus status = FindRow(inObjectID, inAddress->mSelector, &row);
  if (status != kAudioHardwareNoError) return status;
  // A row flagged kRowList must have an itemCount, which is called without a null test; fixed rows
  // may leave it null. A stream's owned objects give 0 items of 4 bytes, so the size is 0 and the
  // call still succeeds.
  if ((row->flags & kRowList) != 0) {
    PropertyRequest request{inObjectID, inAddress, inQualifierDataSize, inQualifierData};
    *outDataSize = row->itemCount(request) * row->size;
  } else {
    *outDataSize = row->size;
  }
  return kAudioHardwareNoError;
}

OSStatus GetPropertyData(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID, pid_t,
                         const AudioObjectPropertyAddress* inAddress, UInt32 inQualifierDataSize,
                         const void* inQualifierData, UInt32 inDataSize, UInt32* outDataSize,
                         void* outData) {
  if (!IsDriverRef(inDriver)) return kAudioHardwareBadObjectError;
  if (inAddress == nullptr || outDataSize == nullptr || outData == nullptr) {
    return kAudioHardwareIllegalOperationError;
  }
  const PropertyRow* row = nullptr;
  OSStatus status = FindRow(inObjectID, inAddress->mSelector, &row);
  if (status != kAudioHardwareNoError) return status;
  // For a fixed value the buffer may be larger than needed but not smaller: with a 4-byte row, 8
  // bytes pass and 3 are refused. The row's get relies on this and does not check again.
  if ((row->flags & kRowList) == 0 && inDataSize < row->size) {
    return kAudioHardwareBadPropertySizeError;
  }
  // The request lives on this stack frame and borrows the caller's address and qualifier, so a row
  // function must not keep pointers to it.
  PropertyRequest request{inObjectID, inAddress, inQualifierDataSize, inQualifierData};
  return row->get(request, inDataSize, outDataSize, outData);
}

OSStatus SetPropertyData(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID, pid_t,
                         const AudioObjectPropertyAddress* inAddress, UInt32 inQualifierDataSize,
                         const void* inQualifierData, UInt32 inDataSize, const void* inData) {
  if (!IsDriverRef(inDriver)) return kAudioHardwareBadObjectError;
  if (inAddress == nullptr) return kAudioHardwareIllegalOperationError;
  const PropertyRow* row = nullptr;
  OSStatus status = FindRow(inObjectID, inAddress->mSelector, &row);
  if (status != kAudioHardwareNoError) return status;
  // Tested before the size, so a read-only property gives this error whatever data comes with it.
  if (row->set == nullptr) return kAudioHardwareUnknownPropertyError;
  // Unlike a get, a set needs the exact size: 8 bytes for a 4-byte row are refused.
  if ((row->flags & kRowSetChecksSize) == 0 && inDataSize != row->size) {
    return kAudioHardwareBadPropertySizeError;
  }
  // The host always passes data with a set; without it there is nothing to store. A row that
  // checks its own size acts before its checks and makes this one itself.
  if (inData == nullptr && (row->flags & kRowSetChecksSize) == 0) {
    return kAudioHardwareIllegalOperationError;
  }
  PropertyRequest request{inObjectID, inAddress, inQualifierDataSize, inQualifierData};
  return row->set(request, inDataSize, inData);
}
