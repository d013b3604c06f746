// The IO operations: WriteMix adds the scaled output mix into the ring, ReadInput reads it back.
#pragma once

#include <CoreAudio/AudioServerPlugIn.h>

#include <cstddef>

#include "driver_state.h"

// The mix loops this build carries, the widest first; the last one runs on every CPU. Each gives
// the same result to the bit.
struct MixLoopChoice {
  const char* name;
  bool (*runsHere)();
  MixLoop loop;
};
extern const MixLoopChoice kMixLoops[];
extern const std::size_t kMixLoopCount;

// Makes the widest loop that this CPU runs the one WriteMix uses. Initialize calls it, before any
// IO, so that the IO path never asks again.
void ChooseMixLoop();

// Where an operation at sampleTime lies in the ring: the byte positions (0 to 65535) of the sample
// time and of the sample time less clearLagBytes, where ReadInput's clearing begins. The IO
// operations' own computation, for tests to hold against the Float64 rule.
struct RingPlace {
  UInt32 start;
  UInt32 clear;
};
RingPlace RingPlaceAt(Float64 sampleTime, UInt32 clearLagBytes);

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
