// The six controls' properties as a client sees them through the driver interface.
#include <atomic>
#include <cmath>
#include <limits>

#include "cf_failure_hooks.h"
#include "driver_state.h"
#include "property_calls.h"

namespace props {
namespace {

// In these three arrays index 0 is the input side and index 1 the output side. The tests rely on
// that order when they use the index as the side.
constexpr AudioObjectID kVolumes[] = {kInputVolumeControlID, kOutputVolumeControlID};
constexpr AudioObjectID kMutes[] = {kInputMuteControlID, kOutputMuteControlID};
constexpr AudioObjectID kDataSources[] = {kInputDataSourceControlID, kOutputDataSourceControlID};
constexpr Float32 kNaN = std::numeric_limits<Float32>::quiet_NaN();
constexpr Float32 kInfinity = std::numeric_limits<Float32>::infinity();

// The curves written out from their definitions, in single precision, for the exact expectations.
Float32 ReferenceScalar(Float32 gain) {
  // The scalar spreads the decibels evenly over a 64 dB range, and 0.015625 is 1/64: -32 dB gives
  // (-32 + 64) / 64 = 0.5. Results are compared for exact equality, so the operations must stay in
  // Float32 and in this order; an algebraically equal form may round differently.
  return gain > 0.00063095725f ? (20.0f * log10f(gain) + 64.0f) * 0.015625f : 0.0f;
}
Float32 ReferenceDecibels(Float32 gain) {
  // The threshold is 10^(-64/20), the gain of -64 dB. At or below it the bottom of the range is
  // returned, because the logarithm of 0 would give minus infinity.
  return gain > 0.00063095725f ? 20.0f * log10f(gain) : -64.0f;
}

// Reads the driver's state directly, past the property interface, so that a test can tell a wrong
// stored gain from a wrong conversion on reading.
Float32 StoredGain(AudioObjectID control) {
  const auto& gain =
      IsInputSideObject(control) ? driverState.inputVolumeGain : driverState.outputVolumeGain;
  return gain.load(std::memory_order_relaxed);
}

// Selectors that a control answers whatever its kind. None of them appears in a settable list, so
// they are expected to be read-only.
const std::vector<AudioObjectPropertySelector> kCommonSelectors = {'bcls', 'clas', 'stdv',
                                                                   'ownd', 'cscp', 'celm'};

// One row for each kind of control. objects points to an array of two IDs, input then output; own
// lists the selectors beyond the common ones, and settable must be a subset of own.
struct Kind {
  const char* name;
  const AudioObjectID* objects;
  AudioClassID classID;
  AudioClassID baseClassID;
  std::vector<AudioObjectPropertySelector> own;
  std::vector<AudioObjectPropertySelector> settable;
};

const Kind kKinds[] = {
    {"volume",
     kVolumes,
     'vlme',
     'levl',
     {'lcsv', 'lcdv', 'lcdr', 'lcsd', 'lcds'},
     {'lcsv', 'lcdv'}},
    {"mute", kMutes, 'mute', 'togl', {'bcvl'}, {'bcvl'}},
    {"data source", kDataSources, 'dsrc', 'slct', {'scai', 'scci', 'scin'}, {'scci'}},
};

bool Contains(const std::vector<AudioObjectPropertySelector>& list,
              AudioObjectPropertySelector selector) {
  return std::find(list.begin(), list.end(), selector) != list.end();
}

using ControlTest = PropertyTest;

TEST_F(ControlTest, EachKindHasExactlyItsSelectors) {
  // The selectors of all kinds together, so that a control can also be asked for those that belong
  // to the other kinds and must refuse them.
  std::vector<AudioObjectPropertySelector> everyOwn;
  for (const Kind& kind : kKinds) everyOwn.insert(everyOwn.end(), kind.own.begin(), kind.own.end());

  for (const Kind& kind : kKinds) {
    for (int side = 0; side < 2; ++side) {
      const AudioObjectID control = kind.objects[side];
      SCOPED_TRACE(std::string(kind.name) + " " + std::to_string(control));
      auto selectors = kCommonSelectors;
      selectors.insert(selectors.end(), kind.own.begin(), kind.own.end());
      for (AudioObjectPropertySelector selector : selectors) {
        SCOPED_TRACE(FourCC(selector));
        EXPECT_TRUE(Has(control, selector));
        // The scope of the request does not matter for these selectors: they are found even under
        // a scope that no control reports as its own in 'cscp'.
        EXPECT_TRUE(Has(control, selector, kAudioObjectPropertyScopePlayThrough));
        const SettableReply settable = IsSettable(control, selector);
        EXPECT_EQ(settable.status, kAudioHardwareNoError);
        // Asking whether a read-only selector can be set is not an error. The call succeeds and
        // the flag alone says no.
        EXPECT_EQ(settable.settable, Contains(kind.settable, selector) ? 1 : 0);
        EXPECT_EQ(DataSize(control, selector).status, kAudioHardwareNoError);
      }
      // The rows of the other kinds, and a device selector, are not this control's.
      for (AudioObjectPropertySelector selector : everyOwn) {
        if (Contains(kind.own, selector)) continue;
        ExpectUnknownSelector(control, selector);
      }
      ExpectUnknownSelector(control, kAudioDevicePropertyNominalSampleRate);
    }
  }
}

TEST_F(ControlTest, CommonRowsDescribeEachControl) {
  for (const Kind& kind : kKinds) {
    for (int side = 0; side < 2; ++side) {
      const AudioObjectID control = kind.objects[side];
      SCOPED_TRACE(std::to_string(control));
      EXPECT_EQ(GetValue<UInt32>(control, 'clas'), kind.classID);
      EXPECT_EQ(GetValue<UInt32>(control, 'bcls'), kind.baseClassID);
      EXPECT_EQ(GetValue<UInt32>(control, 'stdv'), kDeviceObjectID);
      // A multi-character literal has type int, so the braces turn both branches into the UInt32
      // that is read back.
      EXPECT_EQ(GetValue<UInt32>(control, 'cscp'), side == 0 ? UInt32{'inpt'} : UInt32{'outp'});
      EXPECT_EQ(GetValue<UInt32>(control, 'celm'), 0u);
      EXPECT_EQ(DataSize(control, 'ownd').size, 0u);
      // A control owns no objects. The empty list is a success with size 0, and the buffer offered
      // for it must stay as it was.
      const DataReply owned = GetData(control, 'ownd', 64);
      EXPECT_EQ(owned.status, kAudioHardwareNoError);
      EXPECT_EQ(owned.size, 0u);
      EXPECT_TRUE(owned.UntouchedFrom(0));
      // A single value is not cut short: three bytes for a four-byte scope are refused. Item lists
      // differ, since they return as many whole items as fit.
      EXPECT_EQ(GetData(control, 'cscp', 3).status, kAudioHardwareBadPropertySizeError);
    }
  }
}

TEST_F(ControlTest, ReadOnlySelectorsCannotBeSet) {
  const Byte data[16] = {};
  for (const Kind& kind : kKinds) {
    auto selectors = kCommonSelectors;
    selectors.insert(selectors.end(), kind.own.begin(), kind.own.end());
    for (AudioObjectPropertySelector selector : selectors) {
      if (Contains(kind.settable, selector)) continue;
      SCOPED_TRACE(FourCC(selector));
      // Writing a read-only selector reports an unknown property, although the same selector can
      // be read. The output-side control stands for its kind here.
      EXPECT_EQ(SetData(kind.objects[1], selector, 4, data), kAudioHardwareUnknownPropertyError);
    }
  }
}

TEST_F(ControlTest, AfterLoadVolumesAreFullAndNothingIsMuted) {
  for (AudioObjectID volume : kVolumes) {
    // The gain after load is 1.0, which is 20 * log10(1) = 0 dB and therefore scalar (0 + 64) / 64
    // = 1.
    EXPECT_EQ(GetValue<Float32>(volume, 'lcsv'), 1.0f);
    EXPECT_EQ(GetValue<Float32>(volume, 'lcdv'), 0.0f);
  }
  for (AudioObjectID mute : kMutes) EXPECT_EQ(GetValue<UInt32>(mute, 'bcvl'), 0u);
  for (AudioObjectID source : kDataSources) EXPECT_EQ(GetValue<UInt32>(source, 'scci'), 0u);
}

struct VolumeCase {
  const char* name;
  AudioObjectPropertySelector selector;
  Float32 value;
  Float32 gain;  // the exact single-precision gain stored
};

// A scalar s stands for s * 64 - 64 dB, and the gain is 10^(dB / 20): scalar 0.5 is -32 dB, a gain
// of about 0.0251. Values outside the range, infinities included, end up at its nearer end. The
// bottom is special: -64 dB and below store exactly 0.0, not the small gain the formula would
// give, so that the lowest setting is true silence.
TEST_F(ControlTest, VolumeSetsStoreTheGainOfTheValueCurve) {
  const VolumeCase cases[] = {
      {"scalar 0.5", 'lcsv', 0.5f, powf(10.0f, (0.5f * 64.0f - 64.0f) / 20.0f)},
      {"scalar 0.0", 'lcsv', 0.0f, 0.0f},
      {"scalar -1.0", 'lcsv', -1.0f, 0.0f},
      {"scalar 1.5", 'lcsv', 1.5f, 1.0f},
      {"scalar 0.75", 'lcsv', 0.75f, powf(10.0f, (0.75f * 64.0f - 64.0f) / 20.0f)},
      {"scalar +infinity", 'lcsv', kInfinity, 1.0f},
      {"scalar -infinity", 'lcsv', -kInfinity, 0.0f},
      {"-70 dB", 'lcdv', -70.0f, 0.0f},
      {"-64 dB", 'lcdv', -64.0f, 0.0f},
      {"+6 dB", 'lcdv', 6.0f, 1.0f},
      {"-6 dB", 'lcdv', -6.0f, powf(10.0f, -6.0f / 20.0f)},
      {"-63.9 dB", 'lcdv', -63.9f, powf(10.0f, -63.9f / 20.0f)},
      {"-infinity dB", 'lcdv', -kInfinity, 0.0f},
      {"+infinity dB", 'lcdv', kInfinity, 1.0f},
  };
  for (AudioObjectID volume : kVolumes) {
    for (const VolumeCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " on " + std::to_string(volume));
      ASSERT_EQ(SetValue(volume, c.selector, c.value), kAudioHardwareNoError);
      EXPECT_EQ(StoredGain(volume), c.gain);
      EXPECT_GE(StoredGain(volume), 0.0f);
      EXPECT_LE(StoredGain(volume), 1.0f);
      // Both readings are derived from the one stored gain, so they must agree whichever selector
      // did the writing.
      EXPECT_EQ(GetValue<Float32>(volume, 'lcsv'), ReferenceScalar(c.gain));
      EXPECT_EQ(GetValue<Float32>(volume, 'lcdv'), ReferenceDecibels(c.gain));
    }
  }
}

TEST_F(ControlTest, VolumeReadingsMatchTheWorkedExamples) {
  struct Case {
    AudioObjectPropertySelector selector;
    Float32 value;
    Float32 gain, scalar, decibels;  // "about" these
  };
  // For example, -6 dB is gain 10^(-0.3) = 0.501187 and scalar (64 - 6) / 64 = 0.90625, while
  // -63.9 dB is 0.1 dB above the bottom and gives scalar 0.1 / 64 = 0.0015625.
  const Case cases[] = {
      {'lcsv', 0.5f, 0.0251189f, 0.5f, -32.0f},
      {'lcdv', -6.0f, 0.501187f, 0.90625f, -6.0f},
      {'lcdv', -63.9f, 0.00063826f, 0.0015625f, -63.9f},
      {'lcsv', 0.0f, 0.0f, 0.0f, -64.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(FourCC(c.selector) + " " + std::to_string(c.value));
    ASSERT_EQ(SetValue(kOutputVolumeControlID, c.selector, c.value), kAudioHardwareNoError);
    // The table holds rounded decimals, so these comparisons allow a small error, unlike the exact
    // ones in the test before.
    EXPECT_NEAR(StoredGain(kOutputVolumeControlID), c.gain, 1e-6);
    EXPECT_NEAR(GetValue<Float32>(kOutputVolumeControlID, 'lcsv'), c.scalar, 1e-5);
    EXPECT_NEAR(GetValue<Float32>(kOutputVolumeControlID, 'lcdv'), c.decibels, 1e-4);
  }
  // Just above the silence threshold still reads as sound.
  ASSERT_EQ(SetValue(kOutputVolumeControlID, 'lcdv', -63.9f), kAudioHardwareNoError);
  // The gain of -63.9 dB is about 0.000638, a little over the 0.000631 at which the reference
  // curves switch to the bottom.
  EXPECT_GT(StoredGain(kOutputVolumeControlID), kSilenceGain);
}

TEST_F(ControlTest, AGainAtTheSilenceThresholdReadsAsSilence) {
  // -64 dB is gain 0.0 on a set; a stored gain at or below kSilenceGain reads as the bottom
  // (0.0 would otherwise read as minus infinity).
  for (Float32 gain : {0.0f, kSilenceGain / 2.0f}) {
    // Stored directly because a write cannot leave half the threshold behind: that gain lies about
    // 6 dB below the bottom, and a write at that level stores 0.0.
    driverState.inputVolumeGain.store(gain, std::memory_order_relaxed);
    EXPECT_EQ(GetValue<Float32>(kInputVolumeControlID, 'lcsv'), 0.0f);
    EXPECT_EQ(GetValue<Float32>(kInputVolumeControlID, 'lcdv'), -64.0f);
  }
  // Above it the curve applies (right at it, 20 * log10f(g) still rounds to -64.0).
  const Float32 quiet = kSilenceGain * 1.5f;
  driverState.inputVolumeGain.store(quiet, std::memory_order_relaxed);
  // One and a half times the threshold is about 3.5 dB above the bottom, so the scalar is about
  // 3.5 / 64 = 0.055.
  EXPECT_EQ(GetValue<Float32>(kInputVolumeControlID, 'lcsv'), ReferenceScalar(quiet));
  EXPECT_GT(GetValue<Float32>(kInputVolumeControlID, 'lcsv'), 0.0f);
  EXPECT_GT(GetValue<Float32>(kInputVolumeControlID, 'lcdv'), -64.0f);
}

TEST_F(ControlTest, VolumeChangeIsAnnouncedOnceWithScalarThenDecibels) {
  for (AudioObjectID volume : kVolumes) {
    for (AudioObjectPropertySelector selector : {'lcsv', 'lcdv'}) {
      SCOPED_TRACE(FourCC(selector) + " on " + std::to_string(volume));
      host.ClearRecords();
      // Both values differ from the gain held at that moment, so the first write is a real change:
      // scalar 0.25 means -48 dB, and the next pass writes -20 dB. Writing the same value again
      // gives the same gain and must stay silent.
      const Float32 value = selector == 'lcsv' ? 0.25f : -20.0f;
      ASSERT_EQ(SetValue(volume, selector, value), kAudioHardwareNoError);
      // One gain lies behind both selectors, so a write through either changes both readings. A
      // single notification has to carry the pair, with the scalar first.
      ExpectOneNotification(volume, {'lcsv', 'lcdv'});
      host.ClearRecords();
      ASSERT_EQ(SetValue(volume, selector, value), kAudioHardwareNoError);
      EXPECT_TRUE(host.notifications().empty());
    }
  }
}

TEST_F(ControlTest, VolumeSetsThatChangeNothingAnnounceNothing) {
  // After load the gain is 1.0: 0 dB, scalar 1, anything above and any clamp to the top.
  for (AudioObjectID volume : kVolumes) {
    ASSERT_EQ(SetValue(volume, 'lcdv', 0.0f), kAudioHardwareNoError);
    ASSERT_EQ(SetValue(volume, 'lcdv', 12.0f), kAudioHardwareNoError);
    ASSERT_EQ(SetValue(volume, 'lcsv', 1.0f), kAudioHardwareNoError);
    ASSERT_EQ(SetValue(volume, 'lcsv', 3.0f), kAudioHardwareNoError);
  }
  EXPECT_TRUE(host.notifications().empty());
  // -70 dB and -64 dB both give gain 0.0: the second is no change.
  ASSERT_EQ(SetValue(kInputVolumeControlID, 'lcdv', -70.0f), kAudioHardwareNoError);
  // Going from full volume to silence was a real change and was announced. Clearing the records
  // leaves only the repeated writes of gain 0.0 to be judged.
  host.ClearRecords();
  ASSERT_EQ(SetValue(kInputVolumeControlID, 'lcdv', -64.0f), kAudioHardwareNoError);
  ASSERT_EQ(SetValue(kInputVolumeControlID, 'lcsv', -2.0f), kAudioHardwareNoError);
  EXPECT_TRUE(host.notifications().empty());
}

TEST_F(ControlTest, EachVolumeControlHasItsOwnGain) {
  ASSERT_EQ(SetValue(kInputVolumeControlID, 'lcsv', 0.5f), kAudioHardwareNoError);
  // The input write must leave the output gain at its value after load. The checks at the end
  // repeat this the other way round.
  EXPECT_EQ(StoredGain(kOutputVolumeControlID), 1.0f);
  ASSERT_EQ(SetValue(kOutputVolumeControlID, 'lcdv', -12.0f), kAudioHardwareNoError);
  EXPECT_EQ(StoredGain(kInputVolumeControlID), powf(10.0f, (0.5f * 64.0f - 64.0f) / 20.0f));
  EXPECT_EQ(StoredGain(kOutputVolumeControlID), powf(10.0f, -12.0f / 20.0f));
}

TEST_F(ControlTest, RefusedVolumeSetsChangeNothing) {
  struct Case {
    const char* name;
    AudioObjectPropertySelector selector;
    Float32 value;
    UInt32 size;
    OSStatus status;
  };
  // Not-a-number has no place on the curve and is refused, whereas infinities can be ordered and
  // are accepted at the ends of the range. The size is given apart from the value, so a row can
  // pair a good value with a wrong size.
  const Case cases[] = {
      {"scalar not a number", 'lcsv', kNaN, 4, kAudioHardwareIllegalOperationError},
      {"decibels not a number", 'lcdv', kNaN, 4, kAudioHardwareIllegalOperationError},
      {"negative NaN", 'lcdv', -kNaN, 4, kAudioHardwareIllegalOperationError},
      {"scalar, two bytes", 'lcsv', 0.5f, 2, kAudioHardwareBadPropertySizeError},
      {"decibels, eight bytes", 'lcdv', -6.0f, 8, kAudioHardwareBadPropertySizeError},
  };
  for (AudioObjectID volume : kVolumes) {
    // Starts from a gain that is neither the one after load nor silence, so a refused write that
    // reset the control or stored 0.0 would be noticed.
    ASSERT_EQ(SetValue(volume, 'lcsv', 0.5f), kAudioHardwareNoError);
    const Float32 before = StoredGain(volume);
    host.ClearRecords();
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " on " + std::to_string(volume));
      // Two floats back the eight-byte case, so the driver gets a wrong size but the memory behind
      // it is real.
      const Float32 data[2] = {c.value, c.value};
      EXPECT_EQ(SetData(volume, c.selector, c.size, data), c.status);
      EXPECT_EQ(StoredGain(volume), before);
    }
    EXPECT_TRUE(host.notifications().empty());
  }
}

TEST_F(ControlTest, DecibelRange) {
  const DataReply reply = GetData(kInputVolumeControlID, 'lcdr', 16);
  EXPECT_EQ(reply.status, kAudioHardwareNoError);
  EXPECT_EQ(reply.size, 16u);
  EXPECT_EQ(reply.As<AudioValueRange>().mMinimum, -64.0);
  EXPECT_EQ(reply.As<AudioValueRange>().mMaximum, 0.0);
  // The range consists of two Float64 values. One byte too few is refused outright, without
  // handing over the minimum alone.
  EXPECT_EQ(GetData(kInputVolumeControlID, 'lcdr', 15).status, kAudioHardwareBadPropertySizeError);
}

// The qualifier pointer for the case that announces four bytes of qualifier but supplies none.
Byte* NoBytes() { return nullptr; }

// The converters take their input from the same buffer that receives the result. The value is
// therefore passed as the bytes the buffer holds before the call.
std::vector<Byte> BytesOf(Float32 value) {
  std::vector<Byte> bytes(sizeof value);
  std::memcpy(bytes.data(), &value, sizeof value);
  return bytes;
}

TEST_F(ControlTest, ConvertersUseTheirOwnCurveInPlace) {
  struct Case {
    AudioObjectPropertySelector selector;
    Float32 input;
    Float32 output;
  };
  // The converters follow a square law, unlike the even decibel scale of the stored volume. A
  // scalar s becomes s * s * 64 - 64 dB, so 0.5 converts to -48 dB here although setting 'lcsv' to
  // 0.5 means -32 dB. The way back is sqrt((dB + 64) / 64): -16 dB gives sqrt(0.75), about 0.866.
  // Input outside the range is limited first, so scalar 2 gives 0 dB and -100 dB gives scalar 0.
  const Case cases[] = {
      {'lcsd', 0.5f, -48.0f},  {'lcsd', 1.0f, 0.0f},
      {'lcsd', 2.0f, 0.0f},    {'lcsd', -1.0f, -64.0f},
      {'lcsd', 0.0f, -64.0f},  {'lcsd', 0.25f, 0.25f * 0.25f * 64 - 64},
      {'lcds', -48.0f, 0.5f},  {'lcds', -16.0f, sqrtf(48.0f * 0.015625f)},
      {'lcds', -100.0f, 0.0f}, {'lcds', 3.0f, 1.0f},
      {'lcds', 0.0f, 1.0f},
  };
  for (AudioObjectID volume : kVolumes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(FourCC(c.selector) + " " + std::to_string(c.input));
      const DataReply reply = GetData(volume, c.selector, 4, {.input = BytesOf(c.input)});
      EXPECT_EQ(reply.status, kAudioHardwareNoError);
      EXPECT_EQ(reply.size, 4u);
      EXPECT_EQ(reply.As<Float32>(), c.output);
    }
  }
  EXPECT_NEAR(GetData(kInputVolumeControlID, 'lcds', 4, {.input = BytesOf(-16.0f)}).As<Float32>(),
              0.8660254f, 1e-6);
  EXPECT_EQ(GetData(kInputVolumeControlID, 'lcsd', 3).status, kAudioHardwareBadPropertySizeError);
  // Conversions touch no state.
  EXPECT_EQ(StoredGain(kInputVolumeControlID), 1.0f);
  EXPECT_TRUE(host.notifications().empty());
}

TEST_F(ControlTest, MuteIsStoredPerControlAndAnnouncedOnChange) {
  // A non-zero value is stored as 1, so 7 reads back as 1. The later write of 1 is then no change
  // and must not be announced.
  ASSERT_EQ(SetValue(kInputMuteControlID, 'bcvl', UInt32{7}), kAudioHardwareNoError);
  ExpectOneNotification(kInputMuteControlID, {'bcvl'});
  EXPECT_EQ(GetValue<UInt32>(kInputMuteControlID, 'bcvl'), 1u);
  EXPECT_EQ(driverState.inputMuted.load(), 1);
  EXPECT_EQ(driverState.outputMuted.load(), 0);

  host.ClearRecords();
  ASSERT_EQ(SetValue(kInputMuteControlID, 'bcvl', UInt32{1}), kAudioHardwareNoError);
  EXPECT_TRUE(host.notifications().empty());

  // The output control is still at 0 from load, so this write succeeds without a notification.
  ASSERT_EQ(SetValue(kOutputMuteControlID, 'bcvl', UInt32{0}), kAudioHardwareNoError);
  EXPECT_TRUE(host.notifications().empty());
  ASSERT_EQ(SetValue(kOutputMuteControlID, 'bcvl', UInt32{1}), kAudioHardwareNoError);
  ExpectOneNotification(kOutputMuteControlID, {'bcvl'});

  host.ClearRecords();
  ASSERT_EQ(SetValue(kInputMuteControlID, 'bcvl', UInt32{0}), kAudioHardwareNoError);
  ExpectOneNotification(kInputMuteControlID, {'bcvl'});
  EXPECT_EQ(GetValue<UInt32>(kInputMuteControlID, 'bcvl'), 0u);
  // Unmuting the input side must not touch the output side, which was muted above.
  EXPECT_EQ(GetValue<UInt32>(kOutputMuteControlID, 'bcvl'), 1u);
}

TEST_F(ControlTest, MuteSetOfTheWrongSizeChangesNothing) {
  const UInt32 data[2] = {1, 1};
  for (AudioObjectID mute : kMutes) {
    // The data covers the larger of the two wrong sizes, and its value would mute the control.
    // Reading 0 afterwards shows that the size was refused before anything was stored.
    EXPECT_EQ(SetData(mute, 'bcvl', 1, data), kAudioHardwareBadPropertySizeError);
    EXPECT_EQ(SetData(mute, 'bcvl', 8, data), kAudioHardwareBadPropertySizeError);
    EXPECT_EQ(GetValue<UInt32>(mute, 'bcvl'), 0u);
  }
  EXPECT_TRUE(host.notifications().empty());
}

TEST_F(ControlTest, DataSourceOffersOneItem) {
  for (AudioObjectID source : kDataSources) {
    SCOPED_TRACE(std::to_string(source));
    EXPECT_EQ(DataSize(source, 'scai').size, 4u);
    // The list is filled with whole items only. Two bytes have room for none, which is still a
    // success, with size 0 and nothing written.
    const DataReply tooShort = GetData(source, 'scai', 2);
    EXPECT_EQ(tooShort.status, kAudioHardwareNoError);
    EXPECT_EQ(tooShort.size, 0u);
    EXPECT_TRUE(tooShort.UntouchedFrom(0));
    // A larger buffer yields no more than the one item: four bytes are reported, and those after
    // them stay untouched.
    for (UInt32 bufferSize : {4u, 64u}) {
      const DataReply items = GetData(source, 'scai', bufferSize);
      EXPECT_EQ(items.status, kAudioHardwareNoError);
      EXPECT_EQ(items.size, 4u);
      EXPECT_EQ(items.As<UInt32>(), 0u);
      EXPECT_TRUE(items.UntouchedFrom(4));
    }
  }
}

TEST_F(ControlTest, CurrentItemAcceptsOnlyItemZero) {
  for (AudioObjectID source : kDataSources) {
    SCOPED_TRACE(std::to_string(source));
    EXPECT_EQ(SetValue(source, 'scci', UInt32{1}), kAudioHardwareIllegalOperationError);
    EXPECT_EQ(SetValue(source, 'scci', UInt32{0xFFFFFFFF}), kAudioHardwareIllegalOperationError);
    // The value 0 would be accepted, so the refusal can only come from the size of two bytes.
    const UInt16 shortValue = 0;
    EXPECT_EQ(SetValue(source, 'scci', shortValue), kAudioHardwareBadPropertySizeError);
    // Item 0 is already the current one. Choosing it succeeds, but nothing changes and nothing is
    // announced.
    EXPECT_EQ(SetValue(source, 'scci', UInt32{0}), kAudioHardwareNoError);
    EXPECT_EQ(GetValue<UInt32>(source, 'scci'), 0u);
  }
  EXPECT_TRUE(host.notifications().empty());
}

TEST_F(ControlTest, ItemNameChecksQualifierThenBufferThenItem) {
  const UInt32 itemOne = 1;
  const UInt32 wide[2] = {0, 0};
  struct Case {
    const char* name;
    UInt32 qualifierSize;
    const void* qualifier;
    UInt32 bufferSize;
    OSStatus status;
  };
  // A row passes the checks that come before the one it is about. The name is returned as an
  // eight-byte string reference, so seven bytes are too few. In the last row both sizes are right,
  // and the missing qualifier data is treated like a bad item, not like a bad size.
  const Case cases[] = {
      {"no qualifier", 0, nullptr, 8, kAudioHardwareBadPropertySizeError},
      // Item 1 in the size cases: both sizes are checked before the item.
      {"two-byte qualifier", 2, &itemOne, 8, kAudioHardwareBadPropertySizeError},
      {"eight-byte qualifier", 8, wide, 8, kAudioHardwareBadPropertySizeError},
      {"short buffer", 4, &itemOne, 7, kAudioHardwareBadPropertySizeError},
      {"item 1", 4, &itemOne, 8, kAudioHardwareIllegalOperationError},
      {"qualifier size without data", 4, NoBytes(), 8, kAudioHardwareIllegalOperationError},
  };
  for (AudioObjectID source : kDataSources) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " on " + std::to_string(source));
      const DataReply reply = GetData(source, 'scin', c.bufferSize,
                                      {.qualifierSize = c.qualifierSize, .qualifier = c.qualifier});
      EXPECT_EQ(reply.status, c.status);
      // A refused read must write neither the size nor the data, so both still hold what they were
      // filled with before the call.
      EXPECT_EQ(reply.size, kUntouchedSize);
      EXPECT_TRUE(reply.UntouchedFrom(0));
    }
    // The size does not depend on the qualifier.
    EXPECT_EQ(DataSize(source, 'scin').size, 8u);
  }
}

TEST_F(ControlTest, AnItemNameThatCannotBeMadeIsAnUnspecifiedError) {
  const UInt32 itemZero = 0;
  for (AudioObjectID source : kDataSources) {
    SCOPED_TRACE(std::to_string(source));
    // Set up again for each control, since it affects just the next string that is made. The
    // qualifier and buffer below are valid, so the error can only come from the failed string.
    FailNextStringFormat();
    const DataReply reply =
        GetData(source, 'scin', 16, {.qualifierSize = 4, .qualifier = &itemZero});
    EXPECT_EQ(reply.status, kAudioHardwareUnspecifiedError);
    EXPECT_EQ(reply.size, kUntouchedSize);
    EXPECT_TRUE(reply.UntouchedFrom(0));
  }
}

TEST_F(ControlTest, ItemNameIsANewStringForTheCaller) {
  // Static storage lets the lambda use the item without capturing it, and keeps its address valid
  // each time the lambda is called.
  static const UInt32 kItemZero = 0;
  for (AudioObjectID source : kDataSources) {
    SCOPED_TRACE(std::to_string(source));
    // The read is passed as a function so that it can be repeated. Each returned name is a
    // reference that belongs to the caller, who has to release it.
    ExpectTwoNewReferences(
        [source] {
          return GetData(source, 'scin', 16, {.qualifierSize = 4, .qualifier = &kItemZero});
        },
        CFStringGetTypeID(), &ExpectDeviceNameText);
  }
}

}  // namespace
}  // namespace props
