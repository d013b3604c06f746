/*
 * Checks how starting and stopping IO, asking for zero time stamps and running IO operations act
 * on the one shared driverState. The clock tests set a manual host clock, start, move the clock by
 * hand and compare the reported stamp with ticks worked out beforehand. The clock has to be set
 * before the start, because the start takes its anchor from it. The run-count tests follow the
 * count together with the ring, which exists only while the count is above zero. The last test
 * runs whole IO cycles and counts allocations through the hooks.
 */
#include "device_clock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "allocation_hooks.h"
#include "driver_entry.h"
#include "driver_state.h"
#include "io_fixture.h"
#include "loopback_io.h"
#include "testing/host_clock.h"

namespace {

constexpr UInt64 kAnchor = 1000;
// Host ticks per zero-time-stamp period at 44100 Hz with a 1/1 timebase, and the tick on which
// period 1 begins: the anchor plus the truncated offset.
constexpr Float64 kTicksPerPeriod44100 = 1e9 / 44100.0 * 16384.0;
// One period is 1e9 / 44100 * 16384 = 371519274.376 ticks; the fraction is dropped, which puts the
// start of period 1 at tick 371520274.
constexpr UInt64 kPeriod1Begins = kAnchor + 371519274;

struct ZeroTimeStamp {
  OSStatus status;
  Float64 sampleTime;
  UInt64 hostTime;
  UInt64 seed;
};

// Asks the driver once and returns the status with all three results. The starting values of the
// status, sample time and seed differ from those a successful call gives, so a result left
// unwritten shows up in the comparison.
ZeroTimeStamp AskZeroTimeStamp() {
  ZeroTimeStamp stamp{-1, -1.0, 0, 0};
  stamp.status = GetZeroTimeStamp(driverRef, kDeviceObjectID, 0, &stamp.sampleTime, &stamp.hostTime,
                                  &stamp.seed);
  return stamp;
}

OSStatus Start() { return StartIO(driverRef, kDeviceObjectID, 0); }
OSStatus Stop() { return StopIO(driverRef, kDeviceObjectID, 0); }

// Only the first start may allocate and anchor, and only the last stop may free. The count goes 1,
// 2, 1, 0, and the checks in the middle look for any trace of a second set-up.
TEST(IoRunCount, TwoStartsAndOneStopKeepTheRingAndTheClock) {
  UseManualClock(kAnchor);
  ASSERT_EQ(Start(), kAudioHardwareNoError);
  Byte* ring = driverState.ringBuffer;
  ASSERT_NE(ring, nullptr);
  // Moving into period 1 before the second start makes a re-anchoring visible: a clock started
  // again here would report sample time 0 instead of 16384.
  HostClockSet(kPeriod1Begins);
  ASSERT_EQ(AskZeroTimeStamp().sampleTime, 16384.0);
  // A marker in the ring: a ring that was cleared or replaced by the second start would no longer
  // hold it.
  ring[100] = 7;

  EXPECT_EQ(Start(), kAudioHardwareNoError);
  EXPECT_EQ(Stop(), kAudioHardwareNoError);
  EXPECT_EQ(driverState.ioRunningCount, 1u);
  EXPECT_EQ(driverState.ringBuffer, ring);
  EXPECT_EQ(ring[100], 7);
  EXPECT_EQ(driverState.anchorHostTime, kAnchor);
  EXPECT_EQ(AskZeroTimeStamp().sampleTime, 16384.0) << "the second start re-anchored the clock";

  EXPECT_EQ(Stop(), kAudioHardwareNoError);
  EXPECT_EQ(driverState.ioRunningCount, 0u);
  EXPECT_EQ(driverState.ringBuffer, nullptr);
}

// The count is unsigned, so a stop at zero that went ahead would wrap to the largest value. It is
// tried both before any start in this test and after a balanced start and stop.
TEST(IoRunCount, StopWhileStoppedIsRefused) {
  EXPECT_EQ(Stop(), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(driverState.ioRunningCount, 0u);
  ASSERT_EQ(Start(), kAudioHardwareNoError);
  ASSERT_EQ(Stop(), kAudioHardwareNoError);
  EXPECT_EQ(Stop(), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(driverState.ioRunningCount, 0u);
}

// One more start at UINT64_MAX would wrap the count to 0, which means stopped, while the ring is
// still in use. The start has to be refused with the count, the ring and the anchor unchanged.
TEST(IoRunCount, StartAtTheLargestCountIsRefused) {
  UseManualClock(kAnchor);
  ASSERT_EQ(Start(), kAudioHardwareNoError);
  Byte* ring = driverState.ringBuffer;
  driverState.ioRunningCount = UINT64_MAX;
  // Five ticks on, so that a refused start that still re-anchored would leave kAnchor + 5 behind.
  HostClockSet(kAnchor + 5);
  EXPECT_EQ(Start(), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(driverState.ioRunningCount, UINT64_MAX);
  EXPECT_EQ(driverState.ringBuffer, ring);
  EXPECT_EQ(driverState.anchorHostTime, kAnchor);
  // Back to the one start that really happened, so that the next stop is the last one and ends IO.
  driverState.ioRunningCount = 1;
  EXPECT_EQ(Stop(), kAudioHardwareNoError);
}

TEST(IoRunCount, StartWithoutMemoryForTheRingFailsAndStaysStopped) {
  // Arms a single failure, which the ring's calloc in the following start uses up. The later start
  // therefore allocates normally without any reset.
  FailNextCalloc();
  EXPECT_EQ(Start(), kAudioHardwareUnspecifiedError);
  EXPECT_EQ(driverState.ioRunningCount, 0u);
  EXPECT_EQ(driverState.ringBuffer, nullptr);
  // A failed start must not count as a start, so there is nothing for this stop to undo.
  EXPECT_EQ(Stop(), kAudioHardwareIllegalOperationError);

  // The next start, with memory to spare, runs as usual.
  EXPECT_EQ(Start(), kAudioHardwareNoError);
  EXPECT_EQ(driverState.ioRunningCount, 1u);
  EXPECT_NE(driverState.ringBuffer, nullptr);
  EXPECT_EQ(Stop(), kAudioHardwareNoError);
}

// A mix loop that holds its IO cycle inside WriteMix, with the ring in hand and ioLock taken,
// until the test lets it go.
std::atomic<bool> heldCycleInside{false};
// Both flags are shared by the test and the IO thread: the loop sets the first on entry, and the
// test sets the second to release it.
std::atomic<bool> heldCycleMayEnd{false};

// Stands in for the driver's mix loop. It reports that it has been entered, spins until released,
// and then does the real mixing with MixBaselineLoop, so the held cycle still touches the ring
// after the wait.
void HeldMixLoop(Float32* ring, Float32* mix, std::size_t count, Float32 outputGain,
                 Float32 inputGain) {
  heldCycleInside = true;
  while (!heldCycleMayEnd) std::this_thread::yield();
  MixBaselineLoop(ring, mix, count, outputGain, inputGain);
}

// A stop that freed the ring without waiting for the cycle would return while the cycle still has
// the ring to mix into (a use after free under the asan and tsan presets).
TEST(IoRunCount, TheLastStopWaitsForTheCycleUsingTheRingAndTheNextCycleFindsNone) {
  using namespace std::chrono_literals;
  ASSERT_EQ(Start(), kAudioHardwareNoError);
  const MixLoop chosen = driverState.mixLoop;
  // The loop is swapped while no cycle runs, and the chosen one is put back only after both
  // threads have joined, so no thread reads the pointer while it changes.
  driverState.mixLoop = HeldMixLoop;
  // The flags outlive the test, so they are cleared before the cycle starts; a stale true in
  // either would let the test or the loop run on without waiting.
  heldCycleInside = false;
  heldCycleMayEnd = false;
  const AudioServerPlugInIOCycleInfo cycle = CycleAt(0.0, 0.0);
  // 64 frames of two interleaved samples, 128 values in all, matching the frame count passed to
  // DoIOOperation.
  std::vector<Float32> mix(2 * 64, 0.5f);
  auto writeMix = [&] {
    return DoIOOperation(driverRef, kDeviceObjectID, kOutputStreamObjectID, 0,
                         kAudioServerPlugInIOOperationWriteMix, 64, &cycle, mix.data(), nullptr);
  };
  std::thread io([&] { EXPECT_EQ(writeMix(), kAudioHardwareNoError); });
  while (!heldCycleInside) std::this_thread::yield();

  std::atomic<bool> stopped{false};
  // A plain variable is enough here: it is written by the stop thread and read only after the
  // join, which orders the two.
  OSStatus stopStatus = -1;
  std::thread stop([&] {
    stopStatus = Stop();
    stopped = true;
  });
  // Long enough for a stop that does not wait to have returned; one that waits cannot fail here.
  for (int i = 0; i < 30 && !stopped; ++i) std::this_thread::sleep_for(10ms);
  // EXPECT and not ASSERT: returning from here would destroy two joinable threads, which
  // terminates the process. The test must go on to release the loop and join both.
  EXPECT_FALSE(stopped) << "StopIO returned while an IO cycle was using the ring";
  heldCycleMayEnd = true;
  io.join();
  stop.join();
  driverState.mixLoop = chosen;
  EXPECT_EQ(stopStatus, kAudioHardwareNoError);
  EXPECT_EQ(driverState.ringBuffer, nullptr);

  // Refilled with a known value, so that the comparison shows whether the cycle after the stop
  // changed the mix. With no ring the operation still succeeds and leaves the buffer as it was.
  std::fill(mix.begin(), mix.end(), 0.5f);
  EXPECT_EQ(writeMix(), kAudioHardwareNoError);
  EXPECT_EQ(mix, std::vector<Float32>(2 * 64, 0.5f)) << "a cycle after the stop found a ring";
}

// Goes through the wrong driver and device pairs twice: first while stopped, for the start and the
// time stamp, then while running, for the stop. A refused call must change neither the driver's
// state nor the caller's results.
TEST(IoRunCount, WrongDriverOrDeviceIsRefusedAndChangesNothing) {
  AudioServerPlugInDriverInterface* otherInterface = nullptr;
  // A reference that is not null but differs from driverRef, so a check for null alone would let
  // it through.
  const AudioServerPlugInDriverRef otherDriver = &otherInterface;
  struct Case {
    AudioServerPlugInDriverRef driver;
    AudioObjectID device;
  };
  const Case cases[] = {{nullptr, kDeviceObjectID},
                        {otherDriver, kDeviceObjectID},
                        {driverRef, kBoxObjectID},
                        {driverRef, kInputStreamObjectID},
                        {driverRef, kAudioObjectUnknown}};
  UseManualClock(kAnchor);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "device " << c.device);
    EXPECT_EQ(StartIO(c.driver, c.device, 0), kAudioHardwareBadObjectError);
    EXPECT_EQ(driverState.ioRunningCount, 0u);
    EXPECT_EQ(driverState.ringBuffer, nullptr);
    // Values that no valid answer here would have, so any write by a refused call is noticed.
    Float64 sampleTime = -5.0;
    UInt64 hostTime = 5;
    UInt64 seed = 5;
    EXPECT_EQ(GetZeroTimeStamp(c.driver, c.device, 0, &sampleTime, &hostTime, &seed),
              kAudioHardwareBadObjectError);
    EXPECT_EQ(sampleTime, -5.0);
    EXPECT_EQ(hostTime, 5u);
    EXPECT_EQ(seed, 5u);
  }
  ASSERT_EQ(Start(), kAudioHardwareNoError);
  for (const Case& c : cases) {
    EXPECT_EQ(StopIO(c.driver, c.device, 0), kAudioHardwareBadObjectError);
    // The count has to stay at 1 through all five refused stops; otherwise the real stop below
    // would be refused too.
    EXPECT_EQ(driverState.ioRunningCount, 1u);
  }
  EXPECT_EQ(Stop(), kAudioHardwareNoError);
}

TEST(ZeroTimeStamp, RightAfterTheFirstStartIsSampleZeroAtTheAnchor) {
  UseManualClock(kAnchor);
  ASSERT_EQ(Start(), kAudioHardwareNoError);
  // Asking repeatedly at the same tick must give the same stamp: the period advances with the
  // clock, not with the number of calls.
  for (int call = 0; call < 3; ++call) {
    const ZeroTimeStamp stamp = AskZeroTimeStamp();
    EXPECT_EQ(stamp.status, kAudioHardwareNoError);
    EXPECT_EQ(stamp.sampleTime, 0.0);
    EXPECT_EQ(stamp.hostTime, kAnchor);
    EXPECT_EQ(stamp.seed, 1u);
  }
}

TEST(ZeroTimeStamp, HostTimesAreSummedInDoublePrecision) {
  // 2^53 + 1 has no Float64 of its own: the anchor as a Float64 is 2^53.
  constexpr UInt64 kAnchorBeyondDouble = (UInt64{1} << 53) + 1;
  UseManualClock(kAnchorBeyondDouble);
  ASSERT_EQ(Start(), kAudioHardwareNoError);
  // The reported time is thus one tick before the anchor: 9007199254740993 is rounded to
  // 9007199254740992 when it becomes a Float64.
  EXPECT_EQ(AskZeroTimeStamp().hostTime, UInt64{1} << 53);
}

// Host times are truncated into the clock's range, and no period begins past the clock's end.
TEST(ZeroTimeStamp, HostTimesStayWithinTheClocksRange) {
  // The second anchor, 2^62, is a power of two and so exact as a Float64, which lets the reported
  // host time be compared with it directly. At 1e300 ticks a frame, period 1 would lie about
  // 1.6e304 ticks away, which is finite but far outside UInt64, so the stamp must stay at period
  // 0.
  struct Case {
    const char* name;
    UInt64 anchor;
    Float64 ticksPerFrame;  // 0: as the timebase and the rate give it
    UInt64 now;
  };
  const Case cases[] = {
      {"anchored at tick 0", 0, 0.0, 0},
      // Period 1 would begin past 2^64 ticks: it never begins, however late it is.
      {"a clock factor past the clock's range", UInt64{1} << 62, 1e300, INT64_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UseManualClock(c.anchor);
    // Replaces the factor after the manual clock is set up and before the start, so the whole run
    // uses it.
    if (c.ticksPerFrame != 0.0) driverState.hostTicksPerFrame = c.ticksPerFrame;
    ASSERT_EQ(Start(), kAudioHardwareNoError);
    HostClockSet(c.now);
    for (int call = 0; call < 3; ++call) {
      const ZeroTimeStamp stamp = AskZeroTimeStamp();
      EXPECT_EQ(stamp.sampleTime, 0.0) << "call " << call;
      EXPECT_EQ(stamp.hostTime, c.anchor) << "call " << call;
    }
    ASSERT_EQ(Stop(), kAudioHardwareNoError);
    // Works the factor out again from the timebase and the rate, so that the override does not
    // outlast its case.
    UpdateHostTicksPerFrame();
  }
}

// Each result pointer may be missing: the others are still written, and the clock still advances.
TEST(ZeroTimeStamp, AnyResultPointerMayBeMissing) {
  struct Case {
    const char* name;
    bool sampleTime;
    bool hostTime;
    bool seed;
  };
  const Case cases[] = {{"no sample time", false, true, true},
                        {"no host time", true, false, true},
                        {"no seed", true, true, false},
                        {"none", false, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UseManualClock(kAnchor);
    ASSERT_EQ(Start(), kAudioHardwareNoError);
    HostClockSet(kPeriod1Begins);
    ZeroTimeStamp stamp{-1, -1.0, 0, 0};
    EXPECT_EQ(
        GetZeroTimeStamp(driverRef, kDeviceObjectID, 0, c.sampleTime ? &stamp.sampleTime : nullptr,
                         c.hostTime ? &stamp.hostTime : nullptr, c.seed ? &stamp.seed : nullptr),
        kAudioHardwareNoError);
    // A result that was not asked for keeps its starting value from the stamp above: -1.0, 0 or 0.
    EXPECT_EQ(stamp.sampleTime, c.sampleTime ? 16384.0 : -1.0);
    EXPECT_EQ(stamp.hostTime, c.hostTime ? kPeriod1Begins : 0u);
    EXPECT_EQ(stamp.seed, c.seed ? 1u : 0u);
    EXPECT_EQ(driverState.timestampCount, 1u) << "the call without results still advanced";
    ASSERT_EQ(Stop(), kAudioHardwareNoError);
  }
}

// Checks both sides of the boundary. Period 1 mathematically begins at 371520274.376, yet it must
// be reported at 371520274, so the clock has to be compared with the truncated tick; a comparison
// with the fraction would come one tick late.
TEST(ZeroTimeStamp, AdvancesExactlyWhenTheNextPeriodIsReached) {
  UseManualClock(kAnchor);
  ASSERT_EQ(Start(), kAudioHardwareNoError);
  HostClockSet(kPeriod1Begins - 1);
  EXPECT_EQ(AskZeroTimeStamp().sampleTime, 0.0);
  HostClockSet(kPeriod1Begins);
  const ZeroTimeStamp stamp = AskZeroTimeStamp();
  EXPECT_EQ(stamp.sampleTime, 16384.0);
  EXPECT_EQ(stamp.hostTime, static_cast<UInt64>(1000.0 + kTicksPerPeriod44100));
  // The same tick written as a number, so that a mistake in the constants' formula cannot hide
  // behind itself.
  EXPECT_EQ(stamp.hostTime, 371520274u);
  EXPECT_EQ(stamp.seed, 1u);
}

// At 3.5 periods, three periods have begun. Each call moves on by at most one, so three calls are
// needed to reach 3 * 16384 = 49152, and the fourth stays there because period 4 has not begun.
TEST(ZeroTimeStamp, CatchesUpByOnePeriodPerCall) {
  UseManualClock(kAnchor);
  ASSERT_EQ(Start(), kAudioHardwareNoError);
  HostClockSet(kAnchor + static_cast<UInt64>(3.5 * kTicksPerPeriod44100));
  const Float64 expected[] = {16384.0, 32768.0, 49152.0, 49152.0};
  for (Float64 sampleTime : expected) EXPECT_EQ(AskZeroTimeStamp().sampleTime, sampleTime);
}

TEST(ZeroTimeStamp, StopAndStartBeginANewTimeLineAndASilentRing) {
  UseManualClock(kAnchor);
  ASSERT_EQ(Start(), kAudioHardwareNoError);
  HostClockSet(kPeriod1Begins);
  ASSERT_EQ(AskZeroTimeStamp().sampleTime, 16384.0);
  // Fills the old ring with non-zero bytes, so that old contents carried into the next run would
  // be found by the count below.
  std::memset(driverState.ringBuffer, 0x5A, kRingBufferBytes);
  ASSERT_EQ(Stop(), kAudioHardwareNoError);

  // Far beyond period 1 of the first run, so an anchor or a period count kept from that run would
  // give a different stamp.
  constexpr UInt64 kRestart = 5000000000;
  HostClockSet(kRestart);
  ASSERT_EQ(Start(), kAudioHardwareNoError);
  const ZeroTimeStamp stamp = AskZeroTimeStamp();
  EXPECT_EQ(stamp.sampleTime, 0.0);
  EXPECT_EQ(stamp.hostTime, kRestart);
  const Byte* ring = driverState.ringBuffer;
  // Counting the non-zero bytes gives one check for the whole ring instead of one for each byte.
  std::size_t nonZero = 0;
  for (std::size_t i = 0; i < kRingBufferBytes; ++i) nonZero += ring[i] != 0;
  EXPECT_EQ(nonZero, 0u);
}

// Zero time stamp n after a rate change: the clock is moved to each period's first tick in turn.
struct PeriodCase {
  const char* name;
  UInt32 numer;
  UInt32 denom;
  Float64 rate;
  // Each time is the anchor plus n whole periods, truncated only at the end. At 48000 Hz and 1/1,
  // stamp 3 is 1000 + 3 * 341333333.333 = 1024001000; adding up truncated periods would give
  // 1024000999 and drift further with each period.
  UInt64 hostTimes[5];  // of time stamps 0 to 4, anchored at tick 1000
};

// GoogleTest calls this to print the parameter in its messages; without it the struct would appear
// as raw bytes.
void PrintTo(const PeriodCase& c, std::ostream* out) { *out << c.name; }

class ZeroTimeStampPeriod : public testing::TestWithParam<PeriodCase> {};

TEST_P(ZeroTimeStampPeriod, FollowsTheRateAndTheTimebase) {
  const PeriodCase& c = GetParam();
  // The timebase and the rate both feed the ticks per frame, so they are set before
  // UpdateHostTicksPerFrame, and all of it comes before the start.
  HostClockSetTimebase(c.numer, c.denom);
  HostClockSet(kAnchor);
  driverState.sampleRate = c.rate;
  UpdateHostTicksPerFrame();
  ASSERT_EQ(Start(), kAudioHardwareNoError);
  // The periods are visited in order, one call for each, because a single call cannot skip a
  // period.
  for (UInt64 n = 0; n < 5; ++n) {
    HostClockSet(c.hostTimes[n]);
    const ZeroTimeStamp stamp = AskZeroTimeStamp();
    EXPECT_EQ(stamp.sampleTime, static_cast<Float64>(n * 16384)) << "stamp " << n;
    EXPECT_EQ(stamp.hostTime, c.hostTimes[n]) << "stamp " << n;
  }
}

// 48000 Hz at 1/1: 341333333.3333333 ticks a period; at 125/3, 24 MHz ticks: 8192000 a period.
INSTANTIATE_TEST_SUITE_P(
    Rates, ZeroTimeStampPeriod,
    testing::Values(PeriodCase{"Rate48000Timebase1over1",
                               1,
                               1,
                               48000.0,
                               {1000, 341334333, 682667666, 1024001000, 1365334333}},
                    PeriodCase{"Rate48000Timebase125over3",
                               125,
                               3,
                               48000.0,
                               {1000, 8193000, 16385000, 24577000, 32769000}},
                    PeriodCase{"Rate44100Timebase125over3",
                               125,
                               3,
                               44100.0,
                               {1000, 8917462, 17833925, 26750387, 35666850}}),
    [](const testing::TestParamInfo<PeriodCase>& info) { return std::string(info.param.name); });

TEST(IoPath, AllocatesNothing) {
  UseManualClock(kAnchor);
  // Counting the start first proves that the hooks are at work: without this, a count of zero
  // after the loop could also mean that nothing was being counted. It also shows that the ring is
  // the start's only allocation.
  ResetAllocationCount();
  ASSERT_EQ(Start(), kAudioHardwareNoError);
  ASSERT_EQ(AllocationCount(), 1u) << "the hooks must see the ring's allocation";

  std::vector<Float32> mix(2 * 512, 0.25f);
  std::vector<Float32> input(2 * 512);
  // Cleared only after the two vectors exist, since their own memory is counted as well.
  ResetAllocationCount();
  Float64 sampleTime = 0.0;
  // 200 cycles of 512 frames are 102400 frames, or 6.25 periods, so the loop also takes the path
  // on which the zero time stamp advances.
  for (int cycle = 0; cycle < 200; ++cycle) {
    // 512 / 44100 s is 11609977.3 ns, with the fraction dropped.
    HostClockAdvance(11609977);  // 512 frames at 44100 Hz
    Float64 zeroSampleTime;
    UInt64 zeroHostTime;
    UInt64 seed;
    GetZeroTimeStamp(driverRef, kDeviceObjectID, 0, &zeroSampleTime, &zeroHostTime, &seed);
    const AudioServerPlugInIOCycleInfo info = CycleAt(sampleTime, sampleTime + 512.0);
    for (UInt32 operation :
         {kAudioServerPlugInIOOperationReadInput, kAudioServerPlugInIOOperationWriteMix}) {
      Boolean willDo;
      Boolean inPlace;
      void* buffer = operation == kAudioServerPlugInIOOperationReadInput
                         ? static_cast<void*>(input.data())
                         : static_cast<void*>(mix.data());
      WillDoIOOperation(driverRef, kDeviceObjectID, 0, operation, &willDo, &inPlace);
      BeginIOOperation(driverRef, kDeviceObjectID, 0, operation, 512, &info);
      DoIOOperation(driverRef, kDeviceObjectID, kInputStreamObjectID, 0, operation, 512, &info,
                    buffer, nullptr);
      EndIOOperation(driverRef, kDeviceObjectID, 0, operation, 512, &info);
    }
    sampleTime += 512.0;
  }
  // Read before the stop, so the count covers the cycles alone.
  EXPECT_EQ(AllocationCount(), 0u);
  EXPECT_EQ(Stop(), kAudioHardwareNoError);
}

}  // namespace
