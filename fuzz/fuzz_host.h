// The fuzzer's audio server: it answers the driver's four host calls, checks their arguments, and
// keeps no growing record, so that millions of calls cost no memory.
#pragma once

#include <CoreAudio/AudioServerPlugIn.h>

AudioServerPlugInHostRef FuzzHost();

// The value last written under "box acquired": kCFBooleanTrue, kCFBooleanFalse, or null if none.
CFPropertyListRef LastStoredBoxAcquired();
