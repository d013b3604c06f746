// Controls of the host clock. Writers serialise on a mutex; mach_absolute_time only loads.
#include "testing/host_clock.h"

#include <mutex>
#include <numeric>

#include "mach/host_clock_state.h"

namespace {

// Keeps the clock's whole state in one atomic word: with kManualBit set it holds a fixed tick
// count, otherwise the packed timebase of the real clock, so a single load gets mode and value
// together. The timebase also has a word of its own, because a manual count overwrites the packed
// one and HostClockUseReal needs it to rebuild the real word.
std::mutex writerLock;  // trivially destructible in practice; guards read-modify-write of the words

// The real-mode word for the timebase as set: reduced, and narrowed if denom needs over 31 bits.
uint64_t RealWord(uint64_t timebase) {
  uint64_t numer = static_cast<uint32_t>(timebase);
  uint64_t denom = timebase >> 32;
  const uint64_t divisor = std::gcd(numer, denom);
  numer /= divisor;
  denom /= divisor;
  // Leaves bit 63 of the packed word clear. For 7/4294967295 one pass gives 3/2147483647; numer
  // stays at least 1, so the ratio does not fall to zero.
  while (denom >= (1ull << 31)) {
    numer = numer > 1 ? numer >> 1 : 1;
    denom >>= 1;
  }
  return denom << 32 | numer;
}

uint64_t CurrentTicks(uint64_t word) {
  return (word & hostclock::kManualBit) ? word & hostclock::kMaxManualTicks
                                        : hostclock::RealTicks(word);
}

void StoreManual(uint64_t ticks) {
  if (ticks > hostclock::kMaxManualTicks) ticks = hostclock::kMaxManualTicks;
  hostclock::clockWord.store(hostclock::kManualBit | ticks, std::memory_order_relaxed);
}

}  // namespace

extern "C" {

void HostClockSetTimebase(uint32_t numer, uint32_t denom) {
  if (numer == 0 || denom == 0) return;
  const std::lock_guard guard(writerLock);
  const uint64_t timebase = static_cast<uint64_t>(denom) << 32 | numer;
  hostclock::timebaseWord.store(timebase, std::memory_order_relaxed);
  // A stopped clock keeps its count; the new timebase takes effect at HostClockUseReal.
  if (!(hostclock::clockWord.load(std::memory_order_relaxed) & hostclock::kManualBit)) {
    hostclock::clockWord.store(RealWord(timebase), std::memory_order_relaxed);
  }
}

void HostClockSet(uint64_t ticks) {
  const std::lock_guard guard(writerLock);
  StoreManual(ticks);
}

void HostClockAdvance(uint64_t ticks) {
  const std::lock_guard guard(writerLock);
  const uint64_t now = CurrentTicks(hostclock::clockWord.load(std::memory_order_relaxed));
  // Compared with the room left, because now + ticks could wrap: 5 below the limit, an advance of
  // 10 stops at the limit.
  StoreManual(ticks > hostclock::kMaxManualTicks - now ? hostclock::kMaxManualTicks : now + ticks);
}

void HostClockUseReal(void) {
  const std::lock_guard guard(writerLock);
  hostclock::clockWord.store(RealWord(hostclock::timebaseWord.load(std::memory_order_relaxed)),
                             std::memory_order_relaxed);
}

int HostClockIsManual(void) {
  return (hostclock::clockWord.load(std::memory_order_relaxed) & hostclock::kManualBit) != 0;
}

}  // extern "C"
