#include "timeline.h"

#include <gtest/gtest.h>

namespace plugin_host {
namespace {

TEST(DeviceTimeline, UsesTheNominalRateUntilTwoStampsMeasureIt) {
  DeviceTimeline timeline(1000.0);
  EXPECT_FALSE(timeline.valid());
  EXPECT_TRUE(timeline.Update(0, 5'000'000, 1));
  EXPECT_EQ(timeline.HostTimeAt(512), 5'000'000u + 512'000u);
  EXPECT_FALSE(timeline.Update(0, 5'000'000, 1));  // the same stamp again

  // The device's clock runs 1% slow against the nominal rate.
  EXPECT_TRUE(timeline.Update(16384, 5'000'000 + 16384 * 1010, 1));
  EXPECT_DOUBLE_EQ(timeline.ticksPerFrame(), 1010.0);
  EXPECT_DOUBLE_EQ(timeline.rateScalar(), 1.01);
  EXPECT_EQ(timeline.HostTimeAt(16384 + 100), 5'000'000u + 16384u * 1010u + 101'000u);
  EXPECT_DOUBLE_EQ(timeline.SampleTimeAt(5'000'000 + 16384 * 1010 + 2020), 16386.0);
}

TEST(DeviceTimeline, RoundsWakeUpTimesUpToAWholeTick) {
  DeviceTimeline timeline(22675.736961451246);  // 44100 Hz on a nanosecond clock
  timeline.Update(0, 1000, 1);
  // 3 frames are 68027.21... ticks: waking at 68027 would come before the third frame.
  EXPECT_EQ(timeline.HostTimeAt(3), 1000u + 68028u);
}

TEST(DeviceTimeline, AStampGoingBackStartsANewTimeLine) {
  DeviceTimeline timeline(1000.0);
  timeline.Update(0, 1'000'000, 1);
  timeline.Update(16384, 1'000'000 + 16384 * 1200, 1);
  ASSERT_DOUBLE_EQ(timeline.ticksPerFrame(), 1200.0);
  // IO restarted: the device anchors sample time 0 again, later.
  EXPECT_TRUE(timeline.Update(0, 90'000'000, 1));
  EXPECT_DOUBLE_EQ(timeline.ticksPerFrame(), 1000.0);
  EXPECT_EQ(timeline.HostTimeAt(10), 90'010'000u);
}

// Input behind by a buffer and the safety offset, output ahead, the mix at the cycle's own time.
TEST(CycleInfo, TimeStampsFollowTheDocumentedModel) {
  DeviceTimeline timeline(1000.0);
  timeline.Update(0, 1'000'000'000, 1);
  const CycleOffsets offsets{3, 5};
  const auto info = MakeCycleInfo(7, 3584, 512, offsets, timeline);
  EXPECT_EQ(info.mIOCycleCounter, 7u);
  EXPECT_EQ(info.mNominalIOBufferFrameSize, 512u);
  EXPECT_EQ(info.mCurrentTime.mSampleTime, 3584.0);
  EXPECT_EQ(info.mInputTime.mSampleTime, 3584.0 - 512 - 3);
  EXPECT_EQ(info.mOutputTime.mSampleTime, 3584.0 + 512 + 5);
  EXPECT_EQ(info.mCurrentTime.mHostTime, 1'000'000'000u + 3'584'000u);
  EXPECT_EQ(info.mOutputTime.mHostTime, 1'000'000'000u + 4'101'000u);
  EXPECT_EQ(info.mInputTime.mFlags,
            kAudioTimeStampSampleHostTimeValid | kAudioTimeStampRateScalarValid);
  EXPECT_EQ(info.mOutputTime.mRateScalar, 1.0);
  EXPECT_EQ(info.mMasterHostTicksPerFrame, 1000.0);
  EXPECT_EQ(info.mDeviceHostTicksPerFrame, 1000.0);
}

}  // namespace
}  // namespace plugin_host
