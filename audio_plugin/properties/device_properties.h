// What the device's properties share with the streams'.
#pragma once

#include <CoreAudio/AudioServerPlugIn.h>

// Asks the host, from a dispatch worker thread, to change the device's nominal rate. Only queues:
// the rate must already be one of kSupportedSampleRates, and no driver lock may be held.
void RequestSampleRateChange(Float64 rate);
