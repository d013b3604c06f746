// Placeholder until the loopback IO lands.
#include "loopback_io.h"

OSStatus WillDoIOOperation(AudioServerPlugInDriverRef, AudioObjectID, UInt32, UInt32, Boolean*,
                           Boolean*) {
  return kAudioHardwareUnsupportedOperationError;
}
OSStatus BeginIOOperation(AudioServerPlugInDriverRef, AudioObjectID, UInt32, UInt32, UInt32,
                          const AudioServerPlugInIOCycleInfo*) {
  return kAudioHardwareUnsupportedOperationError;
}
OSStatus DoIOOperation(AudioServerPlugInDriverRef, AudioObjectID, AudioObjectID, UInt32, UInt32,
                       UInt32, const AudioServerPlugInIOCycleInfo*, void*, void*) {
  return kAudioHardwareUnsupportedOperationError;
}
OSStatus EndIOOperation(AudioServerPlugInDriverRef, AudioObjectID, UInt32, UInt32, UInt32,
                        const AudioServerPlugInIOCycleInfo*) {
  return kAudioHardwareUnsupportedOperationError;
}
