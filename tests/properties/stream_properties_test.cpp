// The two streams' properties as a client sees them through the driver interface.
#include <cstddef>
#include <functional>
#include <limits>
#include <thread>

#include "driver_state.h"
#include "property_calls.h"

namespace props {
namespace {

constexpr AudioObjectID kStreams[] = {kInputStreamObjectID, kOutputStreamObjectID};
// The order matters: the available-format test compares list entry i with kRates[i], so this must
// follow the order in which the driver lists its rates.
constexpr Float64 kRates[] = {44100, 48000, 88200, 96000, 176400, 192000};

// One row of what a stream must report: size is the answer of GetPropertyDataSize, settable that
// of IsPropertySettable. The rows with settable false also drive the test that read-only selectors
// refuse a set.
struct StreamSelector {
  AudioObjectPropertySelector selector;
  UInt32 size;
  bool settable;
};

// 40 is the size of one AudioStreamBasicDescription. 336 is six ranged entries, one per rate, of
// 56 bytes each: the 40-byte format and two Float64 range bounds. A new rate would change both 336
// rows as well as kRates.
constexpr StreamSelector kStreamSelectors[] = {
    {'bcls', 4, false},   {'clas', 4, false}, {'stdv', 4, false}, {'ownd', 0, false},
    {'sact', 4, true},    {'sdir', 4, false}, {'term', 4, false}, {'schn', 4, false},
    {'ltnc', 4, false},   {'sfmt', 40, true}, {'pft ', 40, true}, {'sfma', 336, false},
    {'pfta', 336, false},
};

// Builds the one layout the streams accept, in which only the rate varies: two 32-bit float
// channels make 8 bytes per frame, and a packet is one frame. The value-initialisation leaves
// mReserved at 0 in the formats that the tests send.
AudioStreamBasicDescription DeviceFormat(Float64 rate) {
  AudioStreamBasicDescription format{};
  format.mSampleRate = rate;
  format.mFormatID = kAudioFormatLinearPCM;
  format.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
  format.mBytesPerPacket = 8;
  format.mFramesPerPacket = 1;
  format.mBytesPerFrame = 8;
  format.mChannelsPerFrame = 2;
  format.mBitsPerChannel = 32;
  return format;
}

// Compares every field but mReserved, which the driver leaves as the caller's buffer held it.
void ExpectFormat(const DataReply& reply, std::size_t offset, Float64 rate) {
  // The offset lets the same check serve a single format (0) and an entry of a list (i * 56).
  const auto format = reply.As<AudioStreamBasicDescription>(offset);
  const AudioStreamBasicDescription expected = DeviceFormat(rate);
  EXPECT_EQ(format.mSampleRate, expected.mSampleRate);
  EXPECT_EQ(format.mFormatID, expected.mFormatID);
  EXPECT_EQ(format.mFormatFlags, expected.mFormatFlags);
  EXPECT_EQ(format.mBytesPerPacket, expected.mBytesPerPacket);
  EXPECT_EQ(format.mFramesPerPacket, expected.mFramesPerPacket);
  EXPECT_EQ(format.mBytesPerFrame, expected.mBytesPerFrame);
  EXPECT_EQ(format.mChannelsPerFrame, expected.mChannelsPerFrame);
  EXPECT_EQ(format.mBitsPerChannel, expected.mBitsPerChannel);
  // GetData fills the buffer with kFill (0xA5) before the call, so four bytes the driver skipped
  // read as this word. The check therefore holds only for replies whose buffer had no other input
  // at that place.
  EXPECT_EQ(format.mReserved, 0xA5A5A5A5u);
}

using StreamTest = PropertyTest;

TEST_F(StreamTest, FourOperationsAgreeOnTheThirteenSelectorsInEveryScope) {
  for (AudioObjectID stream : kStreams) {
    for (const StreamSelector& row : kStreamSelectors) {
      SCOPED_TRACE(FourCC(row.selector) + " on " + std::to_string(stream));
      // Presence and size are asked in each of these scopes; IsSettable below always asks in the
      // global one.
      for (AudioObjectPropertyScope scope :
           {kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyScopeInput,
            kAudioObjectPropertyScopeOutput, kAudioObjectPropertyScopePlayThrough}) {
        EXPECT_TRUE(Has(stream, row.selector, scope));
        EXPECT_EQ(DataSize(stream, row.selector, scope).size, row.size);
      }
      const SettableReply settable = IsSettable(stream, row.selector);
      EXPECT_EQ(settable.status, kAudioHardwareNoError);
      // The helper starts the flag at 0xA5, so a driver that returned success without writing it
      // would fail here.
      EXPECT_EQ(settable.settable, row.settable ? 1 : 0);
    }
    // Selectors that a stream must deny, although the device answers to some of them, such as
    // 'nsrt'.
    for (AudioObjectPropertySelector selector : {'nsrt', 'lnam', 'goin', 'zzzz'}) {
      ExpectUnknownSelector(stream, selector);
    }
  }
}

// Expects the state as it stands right after SetUp, so 'sact' must read 1 on both streams here.
TEST_F(StreamTest, FixedValuesByStream) {
  struct Case {
    AudioObjectPropertySelector selector;
    UInt32 input;
    UInt32 output;
  };
  const Case cases[] = {
      {'bcls', 'aobj', 'aobj'}, {'clas', 'astr', 'astr'}, {'stdv', 3, 3}, {'sact', 1, 1},
      {'sdir', 1, 0},           {'term', 'micr', 'spkr'}, {'schn', 1, 1}, {'ltnc', 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(FourCC(c.selector));
    EXPECT_EQ(GetValue<UInt32>(kInputStreamObjectID, c.selector), c.input);
    EXPECT_EQ(GetValue<UInt32>(kOutputStreamObjectID, c.selector), c.output);
    // One byte short of a UInt32 must be an error, not a truncated value.
    EXPECT_EQ(GetData(kInputStreamObjectID, c.selector, 3).status,
              kAudioHardwareBadPropertySizeError);
  }
}

TEST_F(StreamTest, OwnedObjectsIsAnEmptyListWhateverTheBuffer) {
  for (AudioObjectID stream : kStreams) {
    // No size is too small for an empty list, not even 0. GetData adds 16 bytes of slack, so even
    // then there are filled bytes in which a stray write would show.
    for (UInt32 bufferSize : {0u, 4u, 100u}) {
      const DataReply reply = GetData(stream, 'ownd', bufferSize);
      EXPECT_EQ(reply.status, kAudioHardwareNoError);
      EXPECT_EQ(reply.size, 0u);
      EXPECT_TRUE(reply.UntouchedFrom(0));
    }
  }
}

TEST_F(StreamTest, CurrentFormatLeavesTheReservedWordAlone) {
  for (AudioObjectID stream : kStreams) {
    for (AudioObjectPropertySelector selector : {'sfmt', 'pft '}) {
      SCOPED_TRACE(FourCC(selector) + " on " + std::to_string(stream));
      const DataReply reply = GetData(stream, selector, 40);
      EXPECT_EQ(reply.status, kAudioHardwareNoError);
      EXPECT_EQ(reply.size, 40u);
      ExpectFormat(reply, 0, 44100.0);
      // mReserved starts at byte 36, after one Float64 and seven UInt32 fields (8 + 28). The check
      // covers its four bytes and the slack behind the format.
      EXPECT_TRUE(reply.UntouchedFrom(36));

      // Unlike the lists, a single format is never cut short: one byte too few fails and leaves
      // the buffer as it was.
      const DataReply shortReply = GetData(stream, selector, 39);
      EXPECT_EQ(shortReply.status, kAudioHardwareBadPropertySizeError);
      EXPECT_TRUE(shortReply.UntouchedFrom(0));
    }
  }
}

TEST_F(StreamTest, CurrentFormatFollowsAPerformedRateChange) {
  // Takes the host's part directly: the change action is the new rate as an integer, and the
  // change takes effect in this call without a request before it.
  ASSERT_EQ(Driver().PerformDeviceConfigurationChange(driverRef, kDeviceObjectID, 176400, nullptr),
            kAudioHardwareNoError);
  for (AudioObjectID stream : kStreams) ExpectFormat(GetData(stream, 'sfmt', 40), 0, 176400.0);
}

TEST_F(StreamTest, AvailableFormatsAreWholeEntriesThatFit) {
  for (AudioObjectPropertySelector selector : {'sfma', 'pfta'}) {
    // The sizes sit on either side of the entry boundaries: 55 holds no entry, 56 and 100 hold
    // one, 335 five, 336 and 1000 all six.
    for (UInt32 bufferSize : {0u, 55u, 56u, 100u, 335u, 336u, 1000u}) {
      SCOPED_TRACE(FourCC(selector) + ", " + std::to_string(bufferSize) + " bytes");
      const DataReply reply = GetData(kOutputStreamObjectID, selector, bufferSize);
      // 1000 / 56 is 17, hence the cap at the six entries that exist.
      const std::size_t count = std::min<std::size_t>(bufferSize / 56, 6);
      EXPECT_EQ(reply.status, kAudioHardwareNoError);
      EXPECT_EQ(reply.size, count * 56);
      for (std::size_t i = 0; i < count; ++i) {
        ExpectFormat(reply, i * 56, kRates[i]);
        // The range follows the 40-byte format within its entry; equal bounds mean a single
        // discrete rate.
        const auto range = reply.As<AudioValueRange>(i * 56 + 40);
        EXPECT_EQ(range.mMinimum, kRates[i]);
        EXPECT_EQ(range.mMaximum, kRates[i]);
      }
      // No part of an entry may be written: with 100 bytes, everything from byte 56 on keeps its
      // fill.
      EXPECT_TRUE(reply.UntouchedFrom(reply.size));
    }
  }
}

TEST_F(StreamTest, FormatSetChecksFieldsThenRate) {
  using Edit = std::function<void(AudioStreamBasicDescription&)>;
  struct Case {
    const char* name;
    Edit edit;
    OSStatus status;
  };
  // Each edit starts from a valid format at the current rate, so the status comes from that edit
  // alone. The rate must match exactly: 48000.000000001 is a distinct Float64, and NaN equals
  // nothing.
  const Case cases[] = {
      {"format ID", [](auto& f) { f.mFormatID = 'aac '; }, kAudioDeviceUnsupportedFormatError},
      {"format flags", [](auto& f) { f.mFormatFlags = 1; }, kAudioDeviceUnsupportedFormatError},
      {"bytes per packet", [](auto& f) { f.mBytesPerPacket = 4; },
       kAudioDeviceUnsupportedFormatError},
      {"frames per packet", [](auto& f) { f.mFramesPerPacket = 2; },
       kAudioDeviceUnsupportedFormatError},
      {"bytes per frame", [](auto& f) { f.mBytesPerFrame = 4; },
       kAudioDeviceUnsupportedFormatError},
      {"one channel", [](auto& f) { f.mChannelsPerFrame = 1; }, kAudioDeviceUnsupportedFormatError},
      {"16 bits", [](auto& f) { f.mBitsPerChannel = 16; }, kAudioDeviceUnsupportedFormatError},
      {"fields are tested before the rate",
       [](auto& f) {
         // Both the channel count and the rate are wrong; getting the format error rather than the
         // rate error shows which test comes first.
         f.mChannelsPerFrame = 1;
         f.mSampleRate = 22050;
       },
       kAudioDeviceUnsupportedFormatError},
      {"unsupported rate", [](auto& f) { f.mSampleRate = 22050; },
       kAudioHardwareIllegalOperationError},
      {"rate a hair off", [](auto& f) { f.mSampleRate = 48000.000000001; },
       kAudioHardwareIllegalOperationError},
      {"rate not a number",
       [](auto& f) { f.mSampleRate = std::numeric_limits<Float64>::quiet_NaN(); },
       kAudioHardwareIllegalOperationError},
      {"the current rate, reserved word ignored", [](auto& f) { f.mReserved = 0xFFFFFFFF; },
       kAudioHardwareNoError},
  };
  for (AudioObjectID stream : kStreams) {
    for (AudioObjectPropertySelector selector : {'sfmt', 'pft '}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ", " + FourCC(selector) + " on " +
                     std::to_string(stream));
        AudioStreamBasicDescription format = DeviceFormat(44100.0);
        c.edit(format);
        EXPECT_EQ(SetValue(stream, selector, format), c.status);
      }
      // The size must be exactly 40. The zeroed bytes would also fail as a format, so the size
      // error shows that the size is tested before the content.
      const Byte wide[44] = {};
      EXPECT_EQ(SetData(stream, selector, 44, wide), kAudioHardwareBadPropertySizeError);
      EXPECT_EQ(SetData(stream, selector, 39, wide), kAudioHardwareBadPropertySizeError);
    }
  }
  // Nothing above asked for a change: the one request is the one made now.
  ASSERT_EQ(SetValue(kInputStreamObjectID, 'sfmt', DeviceFormat(96000.0)), kAudioHardwareNoError);
  ASSERT_TRUE(host.WaitForConfigurationRequests(1, kArrivalDeadline));
  // Requests arrive from another thread, so a late one from the cases above gets time to show up.
  // Had one come earlier, it would hold slot 0 in place of 96000.
  EXPECT_FALSE(host.WaitForConfigurationRequests(2, kAbsenceDeadline));
  EXPECT_EQ(host.configurationRequests()[0].changeAction, 96000u);
  EXPECT_TRUE(host.notifications().empty());
}

TEST_F(StreamTest, FormatSetOfANewRateAsksTheHostForTheDeviceChange) {
  struct Case {
    AudioObjectID stream;
    AudioObjectPropertySelector selector;
    Float64 rate;
  };
  const Case cases[] = {{kInputStreamObjectID, 'sfmt', 48000},
                        {kOutputStreamObjectID, 'sfmt', 88200},
                        {kInputStreamObjectID, 'pft ', 176400},
                        {kOutputStreamObjectID, 'pft ', 192000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(FourCC(c.selector) + " on " + std::to_string(c.stream));
    // Each case counts from zero. As no change is performed in this test, the device stays at
    // 44100 and each rate in the table is a new one.
    host.ClearRecords();
    ASSERT_EQ(SetValue(c.stream, c.selector, DeviceFormat(c.rate)), kAudioHardwareNoError);
    ASSERT_TRUE(host.WaitForConfigurationRequests(1, kArrivalDeadline));
    const auto requests = host.configurationRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].deviceID, kDeviceObjectID);
    EXPECT_EQ(requests[0].changeAction, static_cast<UInt64>(c.rate));
    EXPECT_EQ(requests[0].changeInfo, nullptr);
    // The request must not be made on the thread that is still inside SetPropertyData.
    EXPECT_NE(requests[0].thread, std::this_thread::get_id());
    EXPECT_TRUE(host.notifications().empty());
    // Until the host performs the change, both streams keep the old rate.
    for (AudioObjectID stream : kStreams) ExpectFormat(GetData(stream, 'sfmt', 40), 0, 44100.0);
  }
}

TEST_F(StreamTest, ActiveFlagIsStoredPerStreamAndAnnouncedOnChange) {
  // Already true: any non-zero value is true, so nothing changes.
  ASSERT_EQ(SetValue(kInputStreamObjectID, 'sact', UInt32{5}), kAudioHardwareNoError);
  EXPECT_TRUE(host.notifications().empty());

  ASSERT_EQ(SetValue(kInputStreamObjectID, 'sact', UInt32{0}), kAudioHardwareNoError);
  ExpectOneNotification(kInputStreamObjectID, {'sact'});
  EXPECT_EQ(GetValue<UInt32>(kInputStreamObjectID, 'sact'), 0u);
  EXPECT_EQ(GetValue<UInt32>(kOutputStreamObjectID, 'sact'), 1u);

  // ExpectOneNotification demands exactly one record in all, so the earlier ones must go before
  // each new step.
  host.ClearRecords();
  ASSERT_EQ(SetValue(kInputStreamObjectID, 'sact', UInt32{0}), kAudioHardwareNoError);
  EXPECT_TRUE(host.notifications().empty());

  ASSERT_EQ(SetValue(kInputStreamObjectID, 'sact', UInt32{5}), kAudioHardwareNoError);
  ExpectOneNotification(kInputStreamObjectID, {'sact'});
  // The 5 that was set reads back as 1: the flag is normalised, not stored as given.
  EXPECT_EQ(GetValue<UInt32>(kInputStreamObjectID, 'sact'), 1u);

  host.ClearRecords();
  ASSERT_EQ(SetValue(kOutputStreamObjectID, 'sact', UInt32{0}), kAudioHardwareNoError);
  ExpectOneNotification(kOutputStreamObjectID, {'sact'});
  // The two streams end with different values, so a set that reached the wrong stream's field
  // would show here.
  EXPECT_EQ(driverState.outputStreamActive, 0);
  EXPECT_EQ(driverState.inputStreamActive, 1);
}

TEST_F(StreamTest, ActiveFlagSetOfTheWrongSizeChangesNothing) {
  // Zeros, so that a set wrongly accepted would turn the active flag off and be seen in the read
  // below.
  const UInt32 data[2] = {0, 0};
  EXPECT_EQ(SetData(kOutputStreamObjectID, 'sact', 2, data), kAudioHardwareBadPropertySizeError);
  EXPECT_EQ(SetData(kOutputStreamObjectID, 'sact', 8, data), kAudioHardwareBadPropertySizeError);
  EXPECT_EQ(GetValue<UInt32>(kOutputStreamObjectID, 'sact'), 1u);
  EXPECT_TRUE(host.notifications().empty());
}

TEST_F(StreamTest, ReadOnlySelectorsCannotBeSet) {
  // Large enough for the biggest row, 336 bytes.
  const Byte data[400] = {};
  for (AudioObjectID stream : kStreams) {
    for (const StreamSelector& row : kStreamSelectors) {
      if (row.settable) continue;
      SCOPED_TRACE(FourCC(row.selector));
      // Sends the size the property itself reports, so the refusal cannot be put down to the size.
      // The status is the one an unknown selector gets, although HasProperty is true for these.
      EXPECT_EQ(SetData(stream, row.selector, row.size, data), kAudioHardwareUnknownPropertyError);
    }
  }
}

}  // namespace
}  // namespace props
