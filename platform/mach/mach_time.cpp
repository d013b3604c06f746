// mach_absolute_time over CLOCK_MONOTONIC, scaled by a timebase that tests may change.
#include <mach/mach_time.h>
#include <time.h>

#include "host_clock_state.h"

namespace hostclock {

// Constant initialization makes both words valid before any dynamic initializer runs, so static
// constructors may already read the clock.
constinit std::atomic<uint64_t> clockWord{kRealOneToOne};
constinit std::atomic<uint64_t> timebaseWord{(1ull << 32) | 1u};

uint64_t MonotonicNanoseconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
}

uint64_t RealTicks(uint64_t word) {
  const uint64_t nanoseconds = MonotonicNanoseconds();
  if (word == kRealOneToOne) return nanoseconds;
  const auto numer = static_cast<uint32_t>(word);
  const auto denom = static_cast<uint32_t>(word >> 32);
  // The product can exceed 64 bits, hence the 128-bit step. Multiplying first keeps precision:
  // 1000 ns at numer 125, denom 3 gives 3000 / 125 = 24 ticks. numer must not be zero.
  return static_cast<uint64_t>(static_cast<unsigned __int128>(nanoseconds) * denom / numer);
}

}  // namespace hostclock

extern "C" {

unsigned long long mach_absolute_time(void) {
  // Mode and value come from one load, so they belong together. Relaxed order suffices because the
  // word publishes no other data.
  const uint64_t word = hostclock::clockWord.load(std::memory_order_relaxed);
  if (word & hostclock::kManualBit) return word & hostclock::kMaxManualTicks;
  return hostclock::RealTicks(word);
}

kern_return_t mach_timebase_info(mach_timebase_info_t info) {
  if (info == nullptr) return KERN_INVALID_ARGUMENT;
  const uint64_t word = hostclock::timebaseWord.load(std::memory_order_relaxed);
  info->numer = static_cast<uint32_t>(word);
  info->denom = static_cast<uint32_t>(word >> 32);
  return KERN_SUCCESS;
}

}  // extern "C"
