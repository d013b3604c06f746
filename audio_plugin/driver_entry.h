// The plug-in's front door: the factory, the one driver reference and the interface table.
#pragma once

#include <CoreAudio/AudioServerPlugIn.h>

#include "driver_state.h"

extern "C" __attribute__((visibility("default"))) void* ZentavoAudioDevice_Create(
    CFAllocatorRef inAllocator, CFUUIDRef inRequestedTypeUUID);

extern const AudioServerPlugInDriverInterface driverInterface;

// The bundle identifier of the plug-in; the icon is looked up in the bundle it names.
#define kZentavoBundleIdentifier "com.zentavo.audio.ZentavoAudioDevice"
