/*
 * Checks the clock behind mach_absolute_time in both its modes: running, where it follows
 * CLOCK_MONOTONIC scaled by the timebase, and manual, where it holds a tick value until it is set
 * or advanced. Mode and timebase are separate settings, so switching back to the real clock keeps
 * the timebase that was set last.
 */
#include "testing/host_clock.h"

#include <gtest/gtest.h>
#include <mach/mach_time.h>
#include <time.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

uint64_t MonotonicNanoseconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
}

mach_timebase_info_data_t Timebase() {
  mach_timebase_info_data_t info{};
  EXPECT_EQ(mach_timebase_info(&info), KERN_SUCCESS);
  return info;
}

TEST(HostClock, DefaultsToTheMonotonicClockInNanoseconds) {
  EXPECT_FALSE(HostClockIsManual());
  EXPECT_EQ(Timebase().numer, 1u);
  EXPECT_EQ(Timebase().denom, 1u);
  EXPECT_EQ(mach_timebase_info(nullptr), KERN_INVALID_ARGUMENT);
  uint64_t previous = mach_absolute_time();
  for (int i = 0; i < 1000; ++i) {
    // Monotonic readings taken before and after bracket the tick value, so the check needs no
    // tolerance.
    const uint64_t before = MonotonicNanoseconds();
    const uint64_t ticks = mach_absolute_time();
    const uint64_t after = MonotonicNanoseconds();
    ASSERT_GE(ticks, before);
    ASSERT_LE(ticks, after);
    ASSERT_GE(ticks, previous);
    previous = ticks;
  }
}

TEST(HostClock, RealClockTicksAtTheTimebaseThatWasSet) {
  HostClockSetTimebase(125, 3);
  EXPECT_EQ(Timebase().numer, 125u);
  EXPECT_EQ(Timebase().denom, 3u);
  const uint64_t before = MonotonicNanoseconds();
  const uint64_t ticks = mach_absolute_time();
  const uint64_t after = MonotonicNanoseconds();
  // A tick lasts numer / denom nanoseconds, so ticks are nanoseconds * 3 / 125: 1,000,000 ns make
  // 24,000 ticks. The limits round down in the same way as whole ticks do.
  EXPECT_GE(ticks, before * 3 / 125);
  EXPECT_LE(ticks, after * 3 / 125);
  HostClockSetTimebase(0, 7);  // ignored: a timebase has no zero terms
  EXPECT_EQ(Timebase().numer, 125u);
  EXPECT_EQ(Timebase().denom, 3u);
}

TEST(HostClock, ManualClockStandsStillUntilMoved) {
  HostClockSet(5000);
  EXPECT_TRUE(HostClockIsManual());
  EXPECT_EQ(mach_absolute_time(), 5000u);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(mach_absolute_time(), 5000u);
  HostClockAdvance(250);
  EXPECT_EQ(mach_absolute_time(), 5250u);
  HostClockSet(10);  // setting may also go back
  EXPECT_EQ(mach_absolute_time(), 10u);
  HostClockSetTimebase(125, 3);  // the timebase changes, the held ticks do not
  EXPECT_EQ(mach_absolute_time(), 10u);

  HostClockUseReal();
  EXPECT_FALSE(HostClockIsManual());
  const uint64_t before = MonotonicNanoseconds();
  const uint64_t ticks = mach_absolute_time();
  EXPECT_GE(ticks, before * 3 / 125);
  EXPECT_LE(ticks, MonotonicNanoseconds() * 3 / 125);
}

TEST(HostClock, AdvancingARunningClockStopsItWhereItIs) {
  const uint64_t before = mach_absolute_time();
  HostClockAdvance(1000);
  const uint64_t held = mach_absolute_time();
  EXPECT_TRUE(HostClockIsManual());
  // The clock ran on between the first reading and the advance, so the held value can be bounded
  // but not predicted exactly.
  EXPECT_GE(held, before + 1000);
  EXPECT_LE(held, MonotonicNanoseconds() + 1000);
  EXPECT_EQ(mach_absolute_time(), held);
}

TEST(HostClock, ReadersSeeAdvancesInOrder) {
  HostClockSet(0);
  std::atomic<bool> done{false};
  std::atomic<bool> wentBack{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      uint64_t previous = 0;
      while (!done.load()) {
        const uint64_t now = mach_absolute_time();
        // Each reader compares with its own previous reading. The flag is never reset, so a single
        // step back in one thread is enough to fail the test.
        if (now < previous) wentBack = true;
        previous = now;
      }
    });
  }
  for (int i = 0; i < 100000; ++i) HostClockAdvance(3);
  done = true;
  for (auto& reader : readers) reader.join();
  EXPECT_FALSE(wentBack.load());
  // 100000 advances of 3 ticks: a lost update would leave the sum short of 300000.
  EXPECT_EQ(mach_absolute_time(), 300000u);
}

}  // namespace
