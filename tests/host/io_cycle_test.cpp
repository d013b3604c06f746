/*
 * Runs device registration, IO cycles and clock conversion against a driver that exists only in
 * memory. The fake fills an interface table with functions that log each call and answer from
 * plain fields. A test sets those fields, drives a DeviceClient or an IoCycle through the fake's
 * Driver, then compares the log with the expected sequence, so the order of calls is checked as
 * well as their arguments. The time tests at the end use no driver: one compares with literal
 * values, the other with the running clock.
 */
#include "io_cycle.h"

#include <gtest/gtest.h>
#include <mach/mach_time.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace plugin_host {
namespace {

// A driver that only records the calls a runner of IO makes, and answers as a test tells it.
struct FakeDriver {
  // One logged call. Fields that a slot has no argument for stay zero, so look at the name before
  // trusting the others.
  struct Call {
    // Calls that are logged with their client carry its ID in the text, as in "StartIO 2", so
    // comparing names checks the client too. WillDo, Begin, Do and End are logged without it.
    std::string name;
    UInt32 operation = 0;
    AudioObjectID stream = 0;
    UInt32 frames = 0;
    // Copied by value, so the stamps of different calls can still be compared after the cycle has
    // moved on.
    AudioServerPlugInIOCycleInfo info{};
    // Only the address is kept, to check which buffer was passed; its contents are not saved.
    const void* buffer = nullptr;
  };

  OSStatus addStatus = 0, startStatus = 0;
  // willRead answers for ReadInput alone; willWrite answers for every other operation.
  Boolean willRead = 1, willWrite = 1;
  Float64 zeroSample = 0;
  UInt64 zeroHost = 1'000'000'000, seed = 1;
  AudioServerPlugInClientInfo added{};
  std::vector<Call> calls;

  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const Call& call : calls) names.push_back(call.name);
    return names;
  }

  // The driver reference points at the interface pointer; the fake rides beside it.
  struct Ref {
    // Must stay the first member: a driver reference is read as a pointer to an interface pointer,
    // and the address of a Ref is also the address of its first member.
    AudioServerPlugInDriverInterface* interface;
    FakeDriver* fake;
  };
  // Undoes the cast made for the driver member below, so it works only on a reference that came
  // from a FakeDriver's own Ref.
  static FakeDriver& Of(AudioServerPlugInDriverRef ref) {
    return *reinterpret_cast<Ref*>(ref)->fake;
  }
  // Checks the device ID of every logged call in one place. The check is not fatal, so a call for
  // the wrong device is still logged.
  static void Record(AudioServerPlugInDriverRef ref, AudioObjectID device, Call call) {
    EXPECT_EQ(device, kDeviceID) << call.name;
    Of(ref).calls.push_back(call);
  }

  // Begin and End of an IO operation.
  static OSStatus Stage(const char* name, AudioServerPlugInDriverRef ref, AudioObjectID device,
                        UInt32, UInt32 operation, UInt32 frames,
                        const AudioServerPlugInIOCycleInfo* info) {
    // The 0 is the stream, which Begin and End are not given.
    Record(ref, device, {name, operation, 0, frames, *info});
    return 0;
  }

  // The table starts zeroed, so a slot not set here is null, and calling it crashes the test
  // instead of passing unnoticed. The lambdas capture nothing because they must convert to plain
  // function pointers; they reach their state through the reference.
  static AudioServerPlugInDriverInterface Table() {
    AudioServerPlugInDriverInterface table{};
    table.AddDeviceClient = [](AudioServerPlugInDriverRef ref, AudioObjectID device,
                               const AudioServerPlugInClientInfo* info) {
      // Logged before the status is returned, so a refused attempt shows in the log as well.
      Record(ref, device, {"AddDeviceClient " + std::to_string(info->mClientID)});
      Of(ref).added = *info;
      return Of(ref).addStatus;
    };
    table.RemoveDeviceClient = [](AudioServerPlugInDriverRef ref, AudioObjectID device,
                                  const AudioServerPlugInClientInfo* info) -> OSStatus {
      Record(ref, device, {"RemoveDeviceClient " + std::to_string(info->mClientID)});
      return 0;
    };
    table.StartIO = [](AudioServerPlugInDriverRef ref, AudioObjectID device, UInt32 client) {
      Record(ref, device, {"StartIO " + std::to_string(client)});
      return Of(ref).startStatus;
    };
    table.StopIO = [](AudioServerPlugInDriverRef ref, AudioObjectID device,
                      UInt32 client) -> OSStatus {
      Record(ref, device, {"StopIO " + std::to_string(client)});
      return 0;
    };
    table.GetZeroTimeStamp = [](AudioServerPlugInDriverRef ref, AudioObjectID device, UInt32 client,
                                Float64* sample, UInt64* host, UInt64* seed) -> OSStatus {
      Record(ref, device, {"GetZeroTimeStamp " + std::to_string(client)});
      *sample = Of(ref).zeroSample;
      *host = Of(ref).zeroHost;
      *seed = Of(ref).seed;
      return 0;
    };
    table.WillDoIOOperation = [](AudioServerPlugInDriverRef ref, AudioObjectID device, UInt32,
                                 UInt32 operation, Boolean* willDo, Boolean* inPlace) -> OSStatus {
      Record(ref, device, {"WillDo", operation});
      *willDo = operation == kAudioServerPlugInIOOperationReadInput ? Of(ref).willRead
                                                                    : Of(ref).willWrite;
      *inPlace = 1;
      return 0;
    };
    // The generic lambda takes its parameter types from the slot it is assigned to, and Stage adds
    // the name under which the call is logged.
    table.BeginIOOperation = [](auto... args) { return Stage("Begin", args...); };
    table.DoIOOperation = [](AudioServerPlugInDriverRef ref, AudioObjectID device,
                             AudioObjectID stream, UInt32, UInt32 operation, UInt32 frames,
                             const AudioServerPlugInIOCycleInfo* info, void* buffer,
                             void*) -> OSStatus {
      Record(ref, device, {"Do", operation, stream, frames, *info, buffer});
      // What the device's input gives: the cycle's counter, so a test sees what was read.
      if (operation == kAudioServerPlugInIOOperationReadInput) {
        auto* samples = static_cast<float*>(buffer);
        // Two interleaved channels, so 512 frames fill 1024 floats. Adding 1 makes cycle 0 read as
        // 1.0, which differs both from silence and from the -1.0 the fixture fills in beforehand.
        std::fill_n(samples, std::size_t{frames} * 2,
                    static_cast<float>(info->mIOCycleCounter + 1));
      }
      return 0;
    };
    table.EndIOOperation = [](auto... args) { return Stage("End", args...); };
    return table;
  }

  // The table, ref and driver of one object are linked by address. A copied FakeDriver would still
  // point at the original, so each test uses its fake in place.
  AudioServerPlugInDriverInterface table = Table();
  Ref ref{&table, this};
  Driver driver{reinterpret_cast<AudioServerPlugInDriverRef>(&ref)};
};

constexpr UInt32 kClient = 2;

TEST(DeviceClient, AddsThenStartsAndIsUndoneInReverseAtTheEnd) {
  FakeDriver fake;
  {
    // The inner scope destroys the client before the log is compared. The test calls neither
    // StopIO nor Remove, so those two entries must come from the destructor.
    DeviceClient client(fake.driver, kClient, CFSTR("host test"));
    EXPECT_EQ(client.Add(), 0);
    EXPECT_EQ(client.StartIO(), 0);
    EXPECT_TRUE(client.added());
    EXPECT_TRUE(client.ioStarted());
  }
  EXPECT_EQ(fake.Names(), (std::vector<std::string>{"AddDeviceClient 2", "StartIO 2", "StopIO 2",
                                                    "RemoveDeviceClient 2"}));
  EXPECT_EQ(fake.added.mClientID, kClient);
  EXPECT_EQ(fake.added.mProcessID, ::getpid());
  EXPECT_EQ(fake.added.mIsNativeEndian, 1);
  EXPECT_TRUE(CFEqual(fake.added.mBundleID, CFSTR("host test")));
}

// A configuration change stops IO and starts it again while the client stays added; a step
// already taken is not taken twice.
TEST(DeviceClient, IoStopsAndStartsAgainWhileAdded) {
  FakeDriver fake;
  DeviceClient client(fake.driver, kClient, CFSTR("host test"));
  ASSERT_EQ(client.Add(), 0);
  // Answers success again without reaching the driver: the log below holds a single
  // AddDeviceClient.
  ASSERT_EQ(client.Add(), 0);
  ASSERT_EQ(client.StartIO(), 0);
  EXPECT_TRUE(client.StopIO());
  // The result tells whether there was IO to stop, so the second call gives false and logs
  // nothing.
  EXPECT_FALSE(client.StopIO());
  EXPECT_TRUE(client.added());
  ASSERT_EQ(client.StartIO(), 0);
  ASSERT_EQ(client.StartIO(), 0);
  // Called while IO runs, so it has to stop IO before removing the client; the log ends with
  // StopIO, then RemoveDeviceClient. The second call adds nothing.
  client.Remove();
  client.Remove();
  EXPECT_FALSE(client.added());
  EXPECT_FALSE(client.ioStarted());
  EXPECT_EQ(fake.Names(),
            (std::vector<std::string>{"AddDeviceClient 2", "StartIO 2", "StopIO 2", "StartIO 2",
                                      "StopIO 2", "RemoveDeviceClient 2"}));
}

TEST(DeviceClient, AFailingStepLeavesNothingStarted) {
  struct Case {
    const char* name;
    OSStatus addStatus, startStatus;
    // A refused start leaves the client added, so its destructor still has to remove it. After a
    // refused add there is nothing to remove.
    bool added;
    std::vector<std::string> calls;  // over the client's whole life
  };
  // clang-format off
  const Case cases[] = {
      {"add refused",   kAudioHardwareBadObjectError, 0,                              false, {"AddDeviceClient 2"}},
      {"start refused", 0,                            kAudioHardwareNotRunningError,  true,  {"AddDeviceClient 2", "StartIO 2", "RemoveDeviceClient 2"}},
  };
  // clang-format on
  for (const Case& c : cases) {
    FakeDriver fake;
    fake.addStatus = c.addStatus;
    fake.startStatus = c.startStatus;
    {
      DeviceClient client(fake.driver, kClient, CFSTR("host test"));
      const OSStatus added = client.Add();
      EXPECT_EQ(added, c.addStatus) << c.name;
      const OSStatus started = client.StartIO();
      // Without a successful Add, StartIO answers kAudioHardwareIllegalOperationError by itself;
      // the expected log for that case has no StartIO entry.
      EXPECT_EQ(started, c.addStatus != 0 ? kAudioHardwareIllegalOperationError : c.startStatus)
          << c.name;
      EXPECT_EQ(client.added(), c.added) << c.name;
      EXPECT_FALSE(client.ioStarted()) << c.name;
      EXPECT_FALSE(client.StopIO()) << c.name;
    }
    // Compared after the scope has closed, so the calls made by the destructor are included.
    EXPECT_EQ(fake.Names(), c.calls) << c.name;
  }
}

// Gives each test a fresh fake and a cycle reset to 512 stereo frames at 48 kHz.
class IoCycleTest : public ::testing::Test {
 protected:
  static constexpr UInt32 kFrames = 512;
  static constexpr Float64 kRate = 48000;

  void SetUp() override { cycle.Reset(kRate, kFrames, offsets); }

  // Reading and writing log the same names, so the operation is needed to tell them apart. Matches
  // keep the order in which they were called.
  std::vector<FakeDriver::Call> CallsOf(const char* name, UInt32 operation) const {
    std::vector<FakeDriver::Call> found;
    for (const auto& call : fake.calls)
      if (call.name == name && call.operation == operation) found.push_back(call);
    return found;
  }

  // Declared before the cycle, whose initializer uses the fake's driver.
  FakeDriver fake;
  IoCycle cycle{fake.driver, kClient};
  // The first value moves the input time back and the second moves the output time forward.
  CycleOffsets offsets{3, 5};
  // Filled with -1.0, so a test can tell silence (0.0) and device data (1.0 and up) from a buffer
  // nobody wrote.
  std::vector<float> input = std::vector<float>(kFrames * 2, -1.0f);
  std::vector<float> mix = std::vector<float>(kFrames * 2, 0.5f);
};

// The platform's order: input read, then the mix written, each WillDo, Begin, Do, End, all with
// the one cycle's time stamps, on the time line of the device's zero time stamp.
TEST_F(IoCycleTest, ACycleReadsThenWritesWithItsOwnTimeStamps) {
  // This is the step that asks the device for its zero time stamp, so it comes before the cycle
  // whose times are checked.
  cycle.UpdateTimeline();
  // Reads the input as part of starting the cycle. The reference is used again after WriteMix,
  // which has to work with the same time stamps.
  const AudioServerPlugInIOCycleInfo& info = cycle.Next(input.data());
  cycle.WriteMix(mix.data(), kFrames);

  EXPECT_EQ(fake.Names(), (std::vector<std::string>{"GetZeroTimeStamp 2", "WillDo", "Begin", "Do",
                                                    "End", "WillDo", "Begin", "Do", "End"}));
  ASSERT_TRUE(cycle.timeline().valid());
  EXPECT_EQ(info.mIOCycleCounter, 0u);
  EXPECT_EQ(info.mNominalIOBufferFrameSize, kFrames);
  EXPECT_EQ(info.mCurrentTime.mSampleTime, 0.0);
  EXPECT_EQ(info.mCurrentTime.mHostTime, fake.zeroHost);
  // One buffer behind the current time and 3 frames more: 0 - 512 - 3 = -515. The output below
  // lies one buffer ahead and 5 more: 512 + 5 = 517.
  EXPECT_EQ(info.mInputTime.mSampleTime, -1.0 * kFrames - 3);
  EXPECT_EQ(info.mOutputTime.mSampleTime, 1.0 * kFrames + 5);

  const auto read = CallsOf("Do", kAudioServerPlugInIOOperationReadInput);
  const auto write = CallsOf("Do", kAudioServerPlugInIOOperationWriteMix);
  ASSERT_EQ(read.size(), 1u);
  ASSERT_EQ(write.size(), 1u);
  EXPECT_EQ(read[0].stream, kInputStreamID);
  EXPECT_EQ(read[0].buffer, input.data());
  EXPECT_EQ(write[0].stream, kOutputStreamID);
  EXPECT_EQ(write[0].buffer, mix.data());
  for (const auto& call : fake.calls) {
    // These slots get neither a frame count nor a cycle info, so their entries hold zeros there.
    if (call.name == "GetZeroTimeStamp 2" || call.name == "WillDo") continue;
    EXPECT_EQ(call.frames, kFrames) << call.name;
    EXPECT_EQ(call.info.mCurrentTime.mSampleTime, info.mCurrentTime.mSampleTime) << call.name;
    EXPECT_EQ(call.info.mOutputTime.mHostTime, info.mOutputTime.mHostTime) << call.name;
  }
  EXPECT_EQ(input.front(), 1.0f);  // what the device read
}

// However far the device's clock has run ahead of the cycles (a late IO thread), cycle k has the
// time k * N, so that each place of the ring is read once and written once in each pass; a new
// run starts again at cycle 0.
TEST_F(IoCycleTest, CycleKHasTimeKTimesNHoweverLate) {
  for (UInt64 k = 0; k < 5; ++k) {
    // The device moves on 24,576 frames per pass while a cycle covers 512. At k = 2 its zero time
    // stamp is at 49,152, yet the cycle must be at 1,024.
    fake.zeroSample = static_cast<Float64>(k) * 3 * 8192;
    fake.zeroHost += 3 * 8192 * 20'833;
    cycle.UpdateTimeline();
    // Read before Next, it already gives the time of the cycle about to run.
    EXPECT_EQ(cycle.nextTime(), static_cast<Float64>(k * kFrames));
    const AudioServerPlugInIOCycleInfo& info = cycle.Next(input.data());
    EXPECT_EQ(info.mIOCycleCounter, k);
    EXPECT_EQ(info.mCurrentTime.mSampleTime, static_cast<Float64>(k * kFrames));
    EXPECT_EQ(info.mCurrentTime.mHostTime, cycle.timeline().HostTimeAt(k * kFrames));
    EXPECT_EQ(cycle.cycles(), k + 1);
  }
  cycle.Reset(kRate, 256, offsets);
  EXPECT_EQ(cycle.cycles(), 0u);
  // Runs without another UpdateTimeline: the sample time follows from the cycle count alone, so it
  // is 0 again.
  const AudioServerPlugInIOCycleInfo& info = cycle.Next(input.data());
  EXPECT_EQ(info.mIOCycleCounter, 0u);
  EXPECT_EQ(info.mCurrentTime.mSampleTime, 0.0);
  EXPECT_EQ(info.mNominalIOBufferFrameSize, 256u);
}

TEST_F(IoCycleTest, WhatTheDeviceWillNotDoIsNotCalledAndTheInputIsSilence) {
  fake.willRead = 0;
  fake.willWrite = 0;
  cycle.Next(input.data());
  cycle.WriteMix(mix.data(), kFrames);
  EXPECT_EQ(fake.Names(), (std::vector<std::string>{"WillDo", "WillDo"}));
  // The device was never asked for data, so the zeros over the initial -1.0 were written by Next
  // itself.
  EXPECT_EQ(input, std::vector<float>(kFrames * 2, 0.0f));
}

// A mix shorter than the cycle is written as it is; a longer one only up to the cycle's frames.
TEST_F(IoCycleTest, TheMixIsWrittenUpToTheCyclesFrames) {
  cycle.Next(input.data());
  cycle.WriteMix(mix.data(), 100);
  // Asks for 1024 frames where both the cycle and the mix buffer hold 512, so the limit also keeps
  // the driver inside the buffer.
  cycle.WriteMix(mix.data(), kFrames * 2);
  const auto writes = CallsOf("Do", kAudioServerPlugInIOOperationWriteMix);
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].frames, 100u);
  EXPECT_EQ(writes[1].frames, kFrames);
  EXPECT_EQ(CallsOf("End", kAudioServerPlugInIOOperationWriteMix).back().frames, kFrames);
}

// The nanosecond part must stay within 0 to 999,999,999 even when the sum is negative. For {2,
// 500} less 2,500,000,000 ns the total is -499,999,500 ns, which is written as -1 s plus
// 500,000,500 ns.
TEST(MonotonicAfter, CarriesIntoSecondsBothWays) {
  struct Case {
    timespec from;
    SInt64 nanoseconds;
    timespec expected;
  };
  // clang-format off
  const Case cases[] = {
      {{1, 999'999'999}, 1,              {2, 0}},
      {{1, 500'000'000}, 3'700'000'000,  {5, 200'000'000}},
      {{1, 0},           -1,             {0, 999'999'999}},
      {{5, 100},         -2'000'000'100, {3, 0}},
      {{2, 500},         -2'500'000'000, {-1, 500'000'500}},
      {{0, 0},           0,              {0, 0}},
  };
  // clang-format on
  for (const Case& c : cases) {
    const timespec got = MonotonicAfter(c.from, c.nanoseconds);
    EXPECT_EQ(got.tv_sec, c.expected.tv_sec)
        << c.from.tv_sec << "." << c.from.tv_nsec << " + " << c.nanoseconds;
    EXPECT_EQ(got.tv_nsec, c.expected.tv_nsec)
        << c.from.tv_sec << "." << c.from.tv_nsec << " + " << c.nanoseconds;
  }
}

// Widens the seconds before multiplying, so the product is computed in 64 bits.
SInt64 Nanoseconds(timespec t) { return SInt64{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

// A host time ahead lands as far ahead on the monotonic clock; one already past is now.
TEST(MonotonicAtHostTime, KeepsTheDistanceFromNow) {
  mach_timebase_info_data_t timebase{};
  mach_timebase_info(&timebase);
  const UInt64 aheadTicks = 2'000'000'000ULL * timebase.denom / timebase.numer;  // 2 s
  // Converted back from whole ticks, because the division above may round down; the bounds then
  // use the distance really asked for.
  const SInt64 aheadNs = static_cast<SInt64>(aheadTicks * timebase.numer / timebase.denom);
  constexpr SInt64 kRounding = 1000;  // ns: a tick or two of the timebase either way

  // The order matters: this reading and the last one enclose the calls between them, which gives a
  // lower and an upper bound however long the calls take.
  const SInt64 before = Nanoseconds(MonotonicNow());
  const UInt64 hostBefore = mach_absolute_time();
  const SInt64 ahead = Nanoseconds(MonotonicAtHostTime(hostBefore + aheadTicks));
  // The guard keeps the unsigned subtraction from wrapping round to a time far in the future.
  const SInt64 past = Nanoseconds(MonotonicAtHostTime(hostBefore > 10 ? hostBefore - 10 : 0));
  const SInt64 after = Nanoseconds(MonotonicNow());

  EXPECT_GE(ahead, before + aheadNs - kRounding);
  EXPECT_LE(ahead, after + aheadNs + kRounding);
  EXPECT_GE(past, before);
  EXPECT_LE(past, after);
}

}  // namespace
}  // namespace plugin_host
