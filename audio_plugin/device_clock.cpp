// Placeholder until the device clock lands.
#include "device_clock.h"

OSStatus StartIO(AudioServerPlugInDriverRef, AudioObjectID, UInt32) {
  return kAudioHardwareUnsupportedOperationError;
}
OSStatus StopIO(AudioServerPlugInDriverRef, AudioObjectID, UInt32) {
  return kAudioHardwareUnsupportedOperationError;
}
OSStatus GetZeroTimeStamp(AudioServerPlugInDriverRef, AudioObjectID, UInt32, Float64*, UInt64*,
                          UInt64*) {
  return kAudioHardwareUnsupportedOperationError;
}
