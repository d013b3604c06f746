// The device's properties as a client sees them through the driver interface.
#include <climits>
#include <cmath>
#include <limits>
#include <set>
#include <thread>

#include "cf_failure_hooks.h"
#include "driver_state.h"
#include "property_calls.h"

namespace props {
namespace {

constexpr AudioObjectPropertyScope kGlobal = kAudioObjectPropertyScopeGlobal;
constexpr AudioObjectPropertyScope kInput = kAudioObjectPropertyScopeInput;
constexpr AudioObjectPropertyScope kOutput = kAudioObjectPropertyScopeOutput;
// The device has no objects of its own in this scope: its owned-object and stream lists are empty
// here, while the control list stays the same as elsewhere.
constexpr AudioObjectPropertyScope kPlayThrough = kAudioObjectPropertyScopePlayThrough;

// One expected row per selector. Several tests loop over the same table, so a new property needs a
// row here to be covered by them.
struct DeviceSelector {
  AudioObjectPropertySelector selector;
  UInt32 globalSize;  // what GetPropertyDataSize reports in the global scope
  bool ioScopesOnly;  // HasProperty admits it only in the input and output scopes
  // A list is cut to the whole items that fit, so a short buffer is no error for it and the
  // short-buffer test skips these rows.
  bool list;
};

// The list sizes are item count times item size: 8 objects of 4 bytes make 32, 6 controls make 24,
// and 6 rate ranges of 16 bytes make 96. The 52 bytes of 'srnd' are a 12-byte head and two 20-byte
// channel descriptions.
constexpr DeviceSelector kDeviceSelectors[] = {
    {'bcls', 4, false, false}, {'clas', 4, false, false}, {'stdv', 4, false, false},
    {'lnam', 8, false, false}, {'lmak', 8, false, false}, {'ownd', 32, false, true},
    {'uid ', 8, false, false}, {'muid', 8, false, false}, {'tran', 4, false, false},
    {'akin', 4, false, true},  {'clkd', 4, false, false}, {'livn', 4, false, false},
    {'goin', 4, false, false}, {'dflt', 4, true, false},  {'sflt', 4, true, false},
    {'ltnc', 4, true, false},  {'saft', 4, true, false},  {'stm#', 8, false, true},
    {'ctrl', 24, false, true}, {'nsrt', 8, false, false}, {'nsr#', 96, false, true},
    {'ring', 4, false, false}, {'hidn', 4, false, false}, {'icon', 8, false, false},
    {'dch2', 8, true, false},  {'srnd', 52, true, false},
};

using DeviceTest = PropertyTest;

// The ioScopesOnly rows are denied by HasProperty in the global and play-through scopes, yet the
// size query in the global scope still answers for them. Both halves are checked, so making the
// operations agree on that point would fail here.
TEST_F(DeviceTest, FourOperationsAgreeOnTheTwentySixSelectorsByScope) {
  for (const DeviceSelector& row : kDeviceSelectors) {
    SCOPED_TRACE(FourCC(row.selector));
    EXPECT_TRUE(Has(kDeviceObjectID, row.selector, kInput));
    EXPECT_TRUE(Has(kDeviceObjectID, row.selector, kOutput));
    EXPECT_EQ(Has(kDeviceObjectID, row.selector, kGlobal), !row.ioScopesOnly);
    EXPECT_EQ(Has(kDeviceObjectID, row.selector, kPlayThrough), !row.ioScopesOnly);

    const SettableReply settable = IsSettable(kDeviceObjectID, row.selector);
    EXPECT_EQ(settable.status, kAudioHardwareNoError);
    EXPECT_EQ(settable.settable, row.selector == 'nsrt' ? 1 : 0);

    const SizeReply size = DataSize(kDeviceObjectID, row.selector);
    EXPECT_EQ(size.status, kAudioHardwareNoError);
    EXPECT_EQ(size.size, row.globalSize);
  }
}

// These selectors must be refused by the device even where another object answers to them, so a
// lookup that ignores the object ID would fail.
TEST_F(DeviceTest, SelectorsOfOtherObjectsAreUnknown) {
  for (AudioObjectPropertySelector selector :
       {AudioObjectPropertySelector{'zzzz'}, AudioObjectPropertySelector{'bxon'},
        AudioObjectPropertySelector{'sfmt'}, AudioObjectPropertySelector{'lcsv'},
        AudioObjectPropertySelector{'dev#'}}) {
    ExpectUnknownSelector(kDeviceObjectID, selector);
  }
}

TEST_F(DeviceTest, FixedValues) {
  struct Case {
    AudioObjectPropertySelector selector;
    UInt32 value;
  };
  // The four-character values are class and transport codes held in a UInt32, so they compare as
  // plain numbers. The 0 for 'goin' is its idle value and holds because this test starts no IO.
  const Case cases[] = {
      {'bcls', 'aobj'}, {'clas', 'adev'}, {'stdv', 1}, {'tran', 'virt'}, {'clkd', 0},
      {'livn', 1},      {'goin', 0},      {'dflt', 1}, {'sflt', 1},      {'ltnc', 0},
      {'saft', 0},      {'ring', 16384},  {'hidn', 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(FourCC(c.selector));
    // The input-and-output-only rows still answer in the global scope, and alike in every scope.
    for (AudioObjectPropertyScope scope : {kGlobal, kInput, kOutput}) {
      EXPECT_EQ(GetValue<UInt32>(kDeviceObjectID, c.selector, scope), c.value);
    }
  }
}

TEST_F(DeviceTest, FixedSizeRowsRefuseAShortBufferAndWriteNothing) {
  for (const DeviceSelector& row : kDeviceSelectors) {
    if (row.list) continue;
    SCOPED_TRACE(FourCC(row.selector));
    // The input scope is one where HasProperty admits each row, so the size is the sole reason to
    // refuse. For 'srnd' this offers 51 bytes and for a UInt32 property 3.
    const DataReply shortReply =
        GetData(kDeviceObjectID, row.selector, row.globalSize - 1, {.scope = kInput});
    EXPECT_EQ(shortReply.status, kAudioHardwareBadPropertySizeError);
    EXPECT_EQ(shortReply.size, kUntouchedSize);
    EXPECT_TRUE(shortReply.UntouchedFrom(0));
  }
}

TEST_F(DeviceTest, ALargerBufferStillReportsTheFixedSize) {
  // The reported size is what was written, 4, and not the 100 offered. Bytes from the fifth on
  // must keep their fill.
  const DataReply reply = GetData(kDeviceObjectID, 'ltnc', 100);
  EXPECT_EQ(reply.status, kAudioHardwareNoError);
  EXPECT_EQ(reply.size, 4u);
  EXPECT_EQ(reply.As<UInt32>(), 0u);
  EXPECT_TRUE(reply.UntouchedFrom(4));
}

// The number of IDs returned is the smaller of bufferSize / 4, rounded down, and the count in that
// scope. For 'ownd' in the input scope, 7 bytes hold one whole ID, so the answer is {4}; 3 bytes
// hold none, and the result is an empty list with success.
TEST_F(DeviceTest, ObjectListsByScopeAndBuffer) {
  struct Case {
    AudioObjectPropertySelector selector;
    AudioObjectPropertyScope scope;
    UInt32 bufferSize;
    std::vector<AudioObjectID> expected;
  };
  // Objects 4 to 7 belong to the input side and 8 to 11 to the output side. The first of each
  // group is its stream and the other three are its controls. 'ctrl' ignores the scope, so asking
  // for input controls still returns both groups, and 23 bytes cut the six to five.
  const Case cases[] = {
      {'ownd', kGlobal, 100, {4, 5, 6, 7, 8, 9, 10, 11}},
      {'ownd', kGlobal, 32, {4, 5, 6, 7, 8, 9, 10, 11}},
      {'ownd', kGlobal, 12, {4, 5, 6}},
      {'ownd', kGlobal, 3, {}},
      {'ownd', kInput, 100, {4, 5, 6, 7}},
      {'ownd', kInput, 7, {4}},
      {'ownd', kOutput, 100, {8, 9, 10, 11}},
      {'ownd', kPlayThrough, 100, {}},
      {'stm#', kGlobal, 4, {4}},
      {'stm#', kGlobal, 64, {4, 8}},
      {'stm#', kInput, 64, {4}},
      {'stm#', kOutput, 64, {8}},
      {'stm#', kOutput, 0, {}},
      {'stm#', kPlayThrough, 64, {}},
      {'ctrl', kGlobal, 1000, {5, 6, 7, 9, 10, 11}},
      {'ctrl', kInput, 1000, {5, 6, 7, 9, 10, 11}},
      {'ctrl', kOutput, 23, {5, 6, 7, 9, 10}},
      {'ctrl', kGlobal, 0, {}},
      {'akin', kGlobal, 4, {3}},
      {'akin', kOutput, 400, {3}},
      {'akin', kGlobal, 3, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(FourCC(c.selector) + " in " + FourCC(c.scope) + ", " +
                 std::to_string(c.bufferSize) + " bytes");
    const DataReply reply = GetData(kDeviceObjectID, c.selector, c.bufferSize, {.scope = c.scope});
    EXPECT_EQ(reply.status, kAudioHardwareNoError);
    EXPECT_EQ(reply.size, c.expected.size() * sizeof(AudioObjectID));
    EXPECT_EQ(ItemsOf<AudioObjectID>(reply), c.expected);
    // A partial item must not be written: with a 7-byte buffer, the last three bytes stay as they
    // were.
    EXPECT_TRUE(reply.UntouchedFrom(reply.size));
  }
}

// The size query takes no buffer, so it gives the full size for the scope where a read may return
// less. A client that allocates this much gets the complete list.
TEST_F(DeviceTest, ListSizesFollowTheScope) {
  struct Case {
    AudioObjectPropertySelector selector;
    AudioObjectPropertyScope scope;
    UInt32 size;
  };
  const Case cases[] = {
      {'ownd', kGlobal, 32},      {'ownd', kInput, 16},      {'ownd', kOutput, 16},
      {'ownd', kPlayThrough, 0},  {'stm#', kGlobal, 8},      {'stm#', kInput, 4},
      {'stm#', kOutput, 4},       {'stm#', kPlayThrough, 0}, {'ctrl', kInput, 24},
      {'ctrl', kPlayThrough, 24}, {'akin', kOutput, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(FourCC(c.selector) + " in " + FourCC(c.scope));
    const SizeReply reply = DataSize(kDeviceObjectID, c.selector, c.scope);
    EXPECT_EQ(reply.status, kAudioHardwareNoError);
    EXPECT_EQ(reply.size, c.size);
  }
}

TEST_F(DeviceTest, AvailableRatesAreSixDiscreteEntries) {
  const Float64 rates[] = {44100, 48000, 88200, 96000, 176400, 192000};
  // The sizes sit on both sides of an item boundary: 15 bytes hold no entry, 16 hold one, 95 hold
  // five and 96 hold six. At 500 bytes there is room for 31, and the count stops at six.
  for (UInt32 bufferSize : {0u, 15u, 16u, 95u, 96u, 500u}) {
    SCOPED_TRACE(std::to_string(bufferSize) + " bytes");
    const DataReply reply = GetData(kDeviceObjectID, 'nsr#', bufferSize);
    const std::size_t expectedCount = std::min<std::size_t>(bufferSize / 16, 6);
    EXPECT_EQ(reply.status, kAudioHardwareNoError);
    EXPECT_EQ(reply.size, expectedCount * 16);
    const auto entries = ItemsOf<AudioValueRange>(reply);
    ASSERT_EQ(entries.size(), expectedCount);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      // A range whose minimum equals its maximum stands for a single rate, so nothing between two
      // entries is offered.
      EXPECT_EQ(entries[i].mMinimum, rates[i]);
      EXPECT_EQ(entries[i].mMaximum, rates[i]);
    }
    EXPECT_TRUE(reply.UntouchedFrom(reply.size));
  }
}

TEST_F(DeviceTest, StereoChannelsAndLayout) {
  const DataReply channels = GetData(kDeviceObjectID, 'dch2', 8, {.scope = kOutput});
  EXPECT_EQ(channels.status, kAudioHardwareNoError);
  EXPECT_EQ(channels.size, 8u);
  // Channel numbers start at 1, so the stereo pair is 1 and 2, not 0 and 1.
  EXPECT_EQ(channels.As<UInt32>(0), 1u);
  EXPECT_EQ(channels.As<UInt32>(4), 2u);

  // All 52 bytes, field by field as they lie: tag, bitmap, count, then two descriptions of
  // label, flags and three zero coordinates.
  const UInt32 expected[13] = {0, 0, 2, 1, 0, 0, 0, 0, 2, 0, 0, 0, 0};
  const DataReply layout = GetData(kDeviceObjectID, 'srnd', 52, {.scope = kInput});
  EXPECT_EQ(layout.status, kAudioHardwareNoError);
  EXPECT_EQ(layout.size, 52u);
  // The coordinates are floats, but a positive zero has no bits set, so comparing them with
  // integer zeros is exact. The array is 13 words of 4 bytes, which makes the 52.
  EXPECT_EQ(std::memcmp(layout.bytes.data(), expected, 52), 0);
  EXPECT_TRUE(layout.UntouchedFrom(52));

  // The layout is not a list: one byte short refuses it as a whole instead of returning the first
  // description alone.
  EXPECT_EQ(GetData(kDeviceObjectID, 'srnd', 51, {.scope = kInput}).status,
            kAudioHardwareBadPropertySizeError);
}

// Each read hands out a reference of its own, unlike the identity strings below, which are shared
// constants.
TEST_F(DeviceTest, NameIsANewStringOnEveryRead) {
  ExpectTwoNewReferences([] { return GetData(kDeviceObjectID, 'lnam', 8); }, CFStringGetTypeID(),
                         &ExpectDeviceNameText);
}

TEST_F(DeviceTest, ANameThatCannotBeMadeIsAnUnspecifiedError) {
  // The failure has to be armed before the read, since the name is formatted during the read
  // itself. Nothing may reach the caller then, not even a null pointer with a success status.
  FailNextStringFormat();
  const DataReply reply = GetData(kDeviceObjectID, 'lnam', 8);
  EXPECT_EQ(reply.status, kAudioHardwareUnspecifiedError);
  EXPECT_EQ(reply.size, kUntouchedSize);
  EXPECT_TRUE(reply.UntouchedFrom(0));
}

TEST_F(DeviceTest, IdentityStringsAreConstantsHandedOutWithoutARetain) {
  struct Case {
    AudioObjectPropertySelector selector;
    const char* text;
  };
  const Case cases[] = {{'lmak', "Quorvex Inc."},
                        {'uid ', "ZentavoAudioDevice_UID"},
                        {'muid', "ZentavoAudioDevice_ModelUID"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(FourCC(c.selector));
    const auto first = GetValue<CFStringRef>(kDeviceObjectID, c.selector);
    const auto second = GetValue<CFStringRef>(kDeviceObjectID, c.selector);
    EXPECT_EQ(StringOf(first), c.text);
    // Equal pointers, not just equal text, show that the same object is handed out on both reads.
    EXPECT_EQ(first, second);
    // A constant: releasing what the caller was given changes nothing.
    const CFIndex before = CFGetRetainCount(first);
    // The two releases match the two reads, as a client that owns its results would do. An
    // ordinary string passed out without a retain would lose references here and could be freed
    // while still in use.
    CFRelease(first);
    CFRelease(second);
    EXPECT_EQ(CFGetRetainCount(first), before);
    EXPECT_EQ(StringOf(first), c.text);
  }
}

// The property is a flag over a count. The count goes 0, 1, 2, 1, 0 while the flag reads 0, 1, 1,
// 1, 0. The same client starts twice and both starts count, so a single stop must not report the
// device as idle.
TEST_F(DeviceTest, IsRunningFollowsTheIORunCount) {
  constexpr UInt32 kClient = 7;
  EXPECT_EQ(GetValue<UInt32>(kDeviceObjectID, 'goin'), 0u);
  ASSERT_EQ(Driver().StartIO(driverRef, kDeviceObjectID, kClient), kAudioHardwareNoError);
  EXPECT_EQ(GetValue<UInt32>(kDeviceObjectID, 'goin'), 1u);
  ASSERT_EQ(Driver().StartIO(driverRef, kDeviceObjectID, kClient), kAudioHardwareNoError);
  EXPECT_EQ(GetValue<UInt32>(kDeviceObjectID, 'goin'), 1u);
  ASSERT_EQ(Driver().StopIO(driverRef, kDeviceObjectID, kClient), kAudioHardwareNoError);
  EXPECT_EQ(GetValue<UInt32>(kDeviceObjectID, 'goin'), 1u);
  ASSERT_EQ(Driver().StopIO(driverRef, kDeviceObjectID, kClient), kAudioHardwareNoError);
  EXPECT_EQ(GetValue<UInt32>(kDeviceObjectID, 'goin'), 0u);
}

TEST_F(DeviceTest, OnlyTheNominalRateCanBeSet) {
  const Byte data[64] = {};
  for (const DeviceSelector& row : kDeviceSelectors) {
    if (row.selector == 'nsrt') continue;
    SCOPED_TRACE(FourCC(row.selector));
    // The refusal says that the property is unknown, although reading the same selector works.
    // Clients see this status, so a different error code would change the contract.
    EXPECT_EQ(SetData(kDeviceObjectID, row.selector, row.globalSize, data),
              kAudioHardwareUnknownPropertyError);
  }
  EXPECT_TRUE(host.notifications().empty());
}

// A set is accepted at once, but it just queues a request. The host is asked later from another
// thread, so the test must wait for the request to arrive before it can look at it.
TEST_F(DeviceTest, NominalRateSetAsksTheHostFromAnotherThreadAndChangesNothingItself) {
  EXPECT_EQ(GetValue<Float64>(kDeviceObjectID, 'nsrt'), 44100.0);
  ASSERT_EQ(SetValue(kDeviceObjectID, 'nsrt', Float64{48000.0}), kAudioHardwareNoError);
  // The old rate must still be read after a successful set, because the change belongs to the host
  // and has not been performed yet.
  EXPECT_EQ(GetValue<Float64>(kDeviceObjectID, 'nsrt'), 44100.0);

  ASSERT_TRUE(host.WaitForConfigurationRequests(1, kArrivalDeadline));
  const auto requests = host.configurationRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].deviceID, kDeviceObjectID);
  // The new rate travels as the integer change action, which is why changeInfo can stay null.
  EXPECT_EQ(requests[0].changeAction, 48000u);
  EXPECT_EQ(requests[0].changeInfo, nullptr);
  EXPECT_NE(requests[0].thread, std::this_thread::get_id());
  EXPECT_TRUE(host.notifications().empty());
  EXPECT_TRUE(host.writes().empty());
  // Absence can be shown only by waiting: no second request may turn up before this deadline
  // passes.
  EXPECT_FALSE(host.WaitForConfigurationRequests(2, kAbsenceDeadline));
}

TEST_F(DeviceTest, EveryOtherSupportedRateIsRequestedAsItsInteger) {
  // 44100 is left out because it is the current rate and would queue nothing. A multiset ignores
  // arrival order but still counts duplicates, so a rate requested twice would not match.
  const std::multiset<UInt64> expected = {48000, 88200, 96000, 176400, 192000};
  for (UInt64 rate : expected) {
    // The host records these requests without performing them, so the current rate stays 44100 and
    // each of the five differs from it.
    ASSERT_EQ(SetValue(kDeviceObjectID, 'nsrt', static_cast<Float64>(rate)), kAudioHardwareNoError);
  }
  ASSERT_TRUE(host.WaitForConfigurationRequests(expected.size(), kArrivalDeadline));
  std::multiset<UInt64> actions;
  for (const auto& request : host.configurationRequests()) actions.insert(request.changeAction);
  EXPECT_EQ(actions, expected);
}

// A set is compared with the current rate, not with one already requested. The rate is still 44100
// at the second call, so the repeat is queued too and the two are not merged.
TEST_F(DeviceTest, TwoSetsBeforeTheHostActsQueueTwoRequests) {
  ASSERT_EQ(SetValue(kDeviceObjectID, 'nsrt', Float64{96000.0}), kAudioHardwareNoError);
  ASSERT_EQ(SetValue(kDeviceObjectID, 'nsrt', Float64{96000.0}), kAudioHardwareNoError);
  ASSERT_TRUE(host.WaitForConfigurationRequests(2, kArrivalDeadline));
  for (const auto& request : host.configurationRequests()) EXPECT_EQ(request.changeAction, 96000u);
}

TEST_F(DeviceTest, RefusedOrUnchangedRateSetsQueueNothing) {
  struct Case {
    const char* name;
    Float64 rate;
    UInt32 size;
    OSStatus status;
  };
  // The current rate succeeds without a request. Other values must equal a listed rate exactly:
  // 48000.000000001 is a distinct Float64 and is refused, though rounding to Float32 would let it
  // pass. NaN equals nothing, so it matches no entry. The last row has both a wrong size and a
  // wrong rate, and its status shows that the size is checked first.
  const Case cases[] = {
      {"the current rate", 44100.0, 8, kAudioHardwareNoError},
      {"a hair above a supported rate", 48000.000000001, 8, kAudioHardwareIllegalOperationError},
      {"a fraction", 44100.5, 8, kAudioHardwareIllegalOperationError},
      {"a rate missing from the list", 22050.0, 8, kAudioHardwareIllegalOperationError},
      {"a negative rate", -48000.0, 8, kAudioHardwareIllegalOperationError},
      {"not a number", std::numeric_limits<Float64>::quiet_NaN(), 8,
       kAudioHardwareIllegalOperationError},
      {"infinity", std::numeric_limits<Float64>::infinity(), 8,
       kAudioHardwareIllegalOperationError},
      {"four bytes", 48000.0, 4, kAudioHardwareBadPropertySizeError},
      {"sixteen bytes", 48000.0, 16, kAudioHardwareBadPropertySizeError},
      {"the size before the value", 22050.0, 4, kAudioHardwareBadPropertySizeError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two values are stored so that the sixteen-byte case has sixteen real bytes to point at.
    Float64 data[2] = {c.rate, c.rate};
    EXPECT_EQ(SetData(kDeviceObjectID, 'nsrt', c.size, data), c.status);
  }
  // A request that one of them queued would be ahead of this one.
  ASSERT_EQ(SetValue(kDeviceObjectID, 'nsrt', Float64{192000.0}), kAudioHardwareNoError);
  ASSERT_TRUE(host.WaitForConfigurationRequests(1, kArrivalDeadline));
  EXPECT_FALSE(host.WaitForConfigurationRequests(2, kAbsenceDeadline));
  // Finding 192000 at the front shows that nothing was queued before it, and the wait above shows
  // that nothing followed.
  EXPECT_EQ(host.configurationRequests()[0].changeAction, 192000u);
  EXPECT_TRUE(host.notifications().empty());
  EXPECT_EQ(GetValue<Float64>(kDeviceObjectID, 'nsrt'), 44100.0);
}

TEST_F(DeviceTest, TheRateReadsNewOnlyOnceTheHostPerformsTheChange) {
  ASSERT_EQ(SetValue(kDeviceObjectID, 'nsrt', Float64{88200.0}), kAudioHardwareNoError);
  ASSERT_TRUE(host.WaitForConfigurationRequests(1, kArrivalDeadline));
  // The request is copied, so its fields stay valid when the records are cleared further down.
  const auto request = host.configurationRequests()[0];
  // The test plays the host here and passes back what it was given. This call, and not the set
  // before it, is what makes the new rate current.
  ASSERT_EQ(Driver().PerformDeviceConfigurationChange(driverRef, request.deviceID,
                                                      request.changeAction, request.changeInfo),
            kAudioHardwareNoError);
  EXPECT_EQ(GetValue<Float64>(kDeviceObjectID, 'nsrt'), 88200.0);

  // Now 88200 is the current rate, and asking for it again asks nothing.
  host.ClearRecords();
  // The roles of the two rates are now swapped: 88200 is a no-op and 44100 a real change. If the
  // driver compared with its starting rate instead of the current one, the recorded action would
  // be 88200.
  ASSERT_EQ(SetValue(kDeviceObjectID, 'nsrt', Float64{88200.0}), kAudioHardwareNoError);
  ASSERT_EQ(SetValue(kDeviceObjectID, 'nsrt', Float64{44100.0}), kAudioHardwareNoError);
  ASSERT_TRUE(host.WaitForConfigurationRequests(1, kArrivalDeadline));
  EXPECT_FALSE(host.WaitForConfigurationRequests(2, kAbsenceDeadline));
  EXPECT_EQ(host.configurationRequests()[0].changeAction, 44100u);
}

}  // namespace
}  // namespace props
