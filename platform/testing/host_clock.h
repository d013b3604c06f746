// Controls of the host clock behind mach_absolute_time, for tests and the plug-in host.
//
// By default the clock is the monotonic clock with a 1/1 timebase (one tick a nanosecond). A test
// may set another timebase, or take the clock over by hand: after HostClockSet the clock stands
// still at that tick count until it is set again, advanced, or handed back to the real clock.
#ifndef ZENTAVO_PLATFORM_TESTING_HOST_CLOCK_H
#define ZENTAVO_PLATFORM_TESTING_HOST_CLOCK_H

#include <stdint.h>

#if defined(__cplusplus)
extern "C" {
#endif

// numer/denom as mach_timebase_info reports them (both non-zero); the real clock then ticks
// nanoseconds * denom / numer.
__attribute__((visibility("default"))) void HostClockSetTimebase(uint32_t numer, uint32_t denom);
// Stops the clock at ticks.
__attribute__((visibility("default"))) void HostClockSet(uint64_t ticks);
// Moves a stopped clock forward by ticks (a running clock is first stopped where it is).
__attribute__((visibility("default"))) void HostClockAdvance(uint64_t ticks);
// Hands the clock back to the monotonic clock (the timebase stays as set).
__attribute__((visibility("default"))) void HostClockUseReal(void);
// Whether the clock is currently set by hand.
__attribute__((visibility("default"))) int HostClockIsManual(void);

#if defined(__cplusplus)
}
#endif

#endif
