// The IO operations: WriteMix adds the scaled output mix into the ring, ReadInput reads it back.
#pragma once

#include <CoreAudio/AudioServerPlugIn.h>

OSStatus WillDoIOOperation(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                           UInt32 inClientID, UInt32 inOperationID, Boolean* outWillDo,
                           Boolean* outWillDoInPlace);
OSStatus BeginIOOperation(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                          UInt32 inClientID, UInt32 inOperationID, UInt32 inIOBufferFrameSize,
                          const AudioServerPlugInIOCycleInfo* inIOCycleInfo);
OSStatus DoIOOperation(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                       AudioObjectID inStreamObjectID, UInt32 inClientID, UInt32 inOperationID,
                       UInt32 inIOBufferFrameSize,
                       const AudioServerPlugInIOCycleInfo* inIOCycleInfo, void* ioMainBuffer,
                       void* ioSecondaryBuffer);
OSStatus EndIOOperation(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                        UInt32 inClientID, UInt32 inOperationID, UInt32 inIOBufferFrameSize,
                        const AudioServerPlugInIOCycleInfo* inIOCycleInfo);
