// The state behind mach_absolute_time, shared with the host clock controls in testing/.
#ifndef ZENTAVO_PLATFORM_HOST_CLOCK_STATE_H
#define ZENTAVO_PLATFORM_HOST_CLOCK_STATE_H

#include <atomic>
#include <cstdint>

namespace hostclock {

// One word tells mach_absolute_time everything, so it needs a single load:
//   manual: kManualBit | ticks (63 bits)
//   real:   denom (31 bits) << 32 | numer (32 bits), the timebase reduced to lowest terms
inline constexpr uint64_t kManualBit = 1ull << 63;
inline constexpr uint64_t kMaxManualTicks = kManualBit - 1;
inline constexpr uint64_t kRealOneToOne = (1ull << 32) | 1u;

extern std::atomic<uint64_t> clockWord;
// The timebase as set, numer in the low half, for mach_timebase_info.
extern std::atomic<uint64_t> timebaseWord;

uint64_t MonotonicNanoseconds();
// Ticks of the real clock under the real-mode word.
uint64_t RealTicks(uint64_t word);

}  // namespace hostclock

#endif
