/*
 * Gives the shared state its starting values and derives host ticks per frame from the sample
 * rate; hostTicksPerFrame stays 0 until Initialize calls the function here.
 */
#include "driver_state.h"

#include <mach/mach_time.h>

DriverState driverState = {
    .stateLock = PTHREAD_MUTEX_INITIALIZER,
    .host = nullptr,
    .refCount = 0,
    .boxAcquired = 1,
    .boxName = nullptr,
    .sampleRate = 44100.0,
    .ioRunningCount = 0,
    .inputStreamActive = 1,
    .outputStreamActive = 1,
    .inputDataSourceItem = 0,
    .outputDataSourceItem = 0,
    .ioLock = PTHREAD_MUTEX_INITIALIZER,
    .hostTicksPerFrame = 0.0,
    .timestampCount = 0,
    .anchorHostTime = 0,
    .ringBuffer = nullptr,
    .mixLoop = MixBaselineLoop,
    .inputVolumeGain = 1.0f,
    .outputVolumeGain = 1.0f,
    .inputMuted = 0,
    .outputMuted = 0,
};

void UpdateHostTicksPerFrame() {
  mach_timebase_info_data_t timebase = {0, 0};
  mach_timebase_info(&timebase);
  // numer / denom is nanoseconds per tick, so its inverse times 1e9 is ticks per second: 125/3
  // gives 24,000,000, about 544.2 per frame at 44100 Hz.
  Float64 hostTicksPerSecond =
      (static_cast<Float64>(timebase.denom) / static_cast<Float64>(timebase.numer)) * 1e9;
  driverState.hostTicksPerFrame = hostTicksPerSecond / driverState.sampleRate;
}
