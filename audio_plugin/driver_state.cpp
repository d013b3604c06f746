#include "driver_state.h"

#include <mach/mach_time.h>

DriverState driverState = {
    PTHREAD_MUTEX_INITIALIZER,  // stateLock
    PTHREAD_MUTEX_INITIALIZER,  // ioLock
    nullptr,                    // host
    0,                          // refCount
    1,                          // boxAcquired
    nullptr,                    // boxName
    44100.0,                    // sampleRate
    0.0,                        // hostTicksPerFrame
    0,                          // ioRunningCount
    0,                          // timestampCount
    0,                          // anchorHostTime
    nullptr,                    // ringBuffer
    1,                          // inputStreamActive
    1,                          // outputStreamActive
    1.0f,                       // inputVolumeGain
    1.0f,                       // outputVolumeGain
    0,                          // inputMuted
    0,                          // outputMuted
    0,                          // inputDataSourceItem
    0,                          // outputDataSourceItem
};

void UpdateHostTicksPerFrame() {
  mach_timebase_info_data_t timebase = {0, 0};
  mach_timebase_info(&timebase);
  Float64 hostTicksPerSecond =
      (static_cast<Float64>(timebase.denom) / static_cast<Float64>(timebase.numer)) * 1e9;
  driverState.hostTicksPerFrame = hostTicksPerSecond / driverState.sampleRate;
}
