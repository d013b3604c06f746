// The five property operations of the driver interface: the common checks, then the routing by
// object ID to the table of the object's kind.
#pragma once

#include <CoreAudio/AudioServerPlugIn.h>

// Reports false for bad arguments too, so false does not prove that the object exists.
Boolean HasProperty(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID,
                    pid_t inClientProcessID, const AudioObjectPropertyAddress* inAddress);
// The answer depends on the object's kind and the selector, not on the scope.
OSStatus IsPropertySettable(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID,
                            pid_t inClientProcessID, const AudioObjectPropertyAddress* inAddress,
                            Boolean* outIsSettable);
// For a list this is the size at the time of the call; the qualifier is passed on to the count.
OSStatus GetPropertyDataSize(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID,
                             pid_t inClientProcessID, const AudioObjectPropertyAddress* inAddress,
                             UInt32 inQualifierDataSize, const void* inQualifierData,
                             UInt32* outDataSize);
// inDataSize is the room in outData and *outDataSize the bytes written, which for a list may be
// fewer than GetPropertyDataSize gave.
OSStatus GetPropertyData(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID,
                         pid_t inClientProcessID, const AudioObjectPropertyAddress* inAddress,
                         UInt32 inQualifierDataSize, const void* inQualifierData, UInt32 inDataSize,
                         UInt32* outDataSize, void* outData);
// Nothing is stored by the routing itself; the result after the common checks is that of the row's
// set.
OSStatus SetPropertyData(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID,
                         pid_t inClientProcessID, const AudioObjectPropertyAddress* inAddress,
                         UInt32 inQualifierDataSize, const void* inQualifierData, UInt32 inDataSize,
                         const void* inData);
