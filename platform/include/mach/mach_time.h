// Mach absolute time: a monotonic tick count and the fraction that turns ticks into nanoseconds.
#ifndef ZENTAVO_PLATFORM_MACH_TIME_H
#define ZENTAVO_PLATFORM_MACH_TIME_H

#include <stdint.h>

#if defined(__cplusplus)
extern "C" {
#endif

typedef int kern_return_t;
#define KERN_SUCCESS 0
#define KERN_INVALID_ARGUMENT 4

struct mach_timebase_info {
  uint32_t numer;
  uint32_t denom;
};
typedef struct mach_timebase_info* mach_timebase_info_t;
typedef struct mach_timebase_info mach_timebase_info_data_t;

// nanoseconds = ticks * numer / denom. Ticks are uint64_t on the platform, unsigned long long
// there.
__attribute__((visibility("default"))) kern_return_t mach_timebase_info(mach_timebase_info_t info);
__attribute__((visibility("default"))) unsigned long long mach_absolute_time(void);

#if defined(__cplusplus)
}
#endif

#endif
