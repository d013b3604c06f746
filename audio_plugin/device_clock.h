// Starting and stopping IO, and the device's clock: zero time stamps derived from the host clock.
#pragma once

#include <CoreAudio/AudioServerPlugIn.h>

OSStatus StartIO(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                 UInt32 inClientID);
OSStatus StopIO(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                UInt32 inClientID);
OSStatus GetZeroTimeStamp(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                          UInt32 inClientID, Float64* outSampleTime, UInt64* outHostTime,
                          UInt64* outSeed);
