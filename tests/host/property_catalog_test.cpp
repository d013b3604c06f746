/*
 * Checks the text side of the host's property tools and the volume curve: typed selectors, scopes
 * and volumes are parsed to constants and numbers, while codes and statuses are turned back into
 * words. Most tests walk a table of inputs and expected results, naming the failing row in the
 * message. Unknown selectors and scopes give nullopt, but a malformed volume throws. The curve
 * tests cover both directions and the gain derived from either end.
 */
#include "property_catalog.h"

#include <gtest/gtest.h>

#include "volume_curve.h"

namespace plugin_host {
namespace {

TEST(PropertyCatalog, SelectorsAreNamedByCodeOrPlatformName) {
  const struct {
    const char* text;
    // A nullopt here means the text must be refused, not matched to the nearest name.
    std::optional<AudioObjectPropertySelector> selector;
  } cases[] = {
      {"nsrt", kAudioDevicePropertyNominalSampleRate},
      {"'nsrt'", kAudioDevicePropertyNominalSampleRate},
      {"kAudioDevicePropertyNominalSampleRate", kAudioDevicePropertyNominalSampleRate},
      {"uid", kAudioDevicePropertyDeviceUID},  // padded with spaces
      {"'pft '", kAudioStreamPropertyPhysicalFormat},
      {"toolong", std::nullopt},
      {"", std::nullopt},
      {"kAudioNoSuchProperty", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseSelector(c.text), c.selector) << c.text;
  }
}

TEST(PropertyCatalog, ScopesByCodeOrWord) {
  EXPECT_EQ(ParseScope("glob"), kAudioObjectPropertyScopeGlobal);
  EXPECT_EQ(ParseScope("input"), kAudioObjectPropertyScopeInput);
  // Upper case is accepted for a scope's code.
  EXPECT_EQ(ParseScope("OUTP"), kAudioObjectPropertyScopeOutput);
  EXPECT_EQ(ParseScope("ptru"), kAudioObjectPropertyScopePlayThrough);
  EXPECT_EQ(ParseScope("sideways"), std::nullopt);
}

// The same code names different properties on different objects.
TEST(PropertyCatalog, NamesDependOnTheObjectKind) {
  EXPECT_EQ(PropertyName(kAudioDevicePropertyLatency, ObjectKind::kDevice),
            "kAudioDevicePropertyLatency");
  EXPECT_EQ(PropertyName(kAudioStreamPropertyLatency, ObjectKind::kStream),
            "kAudioStreamPropertyLatency");
  EXPECT_EQ(PropertyName(kAudioBoxPropertyTransportType, ObjectKind::kBox),
            "kAudioBoxPropertyTransportType");
  // A code without a known name falls back to the quoted form, which ParseSelector also accepts,
  // as with 'nsrt' above.
  EXPECT_EQ(PropertyName('zzzz', ObjectKind::kBox), "'zzzz'");
}

// One grammar for a volume, whichever selector was named: the suffix makes decibels.
TEST(PropertyCatalog, AVolumeIsDecibelsOnlyWithItsSuffix) {
  const struct {
    const char* text;
    AudioObjectPropertySelector selector;
    Float32 number;
  } cases[] = {
      // clang-format off
      {"-6dB", kAudioLevelControlPropertyDecibelValue, -6.0f},
      {"-6 DB", kAudioLevelControlPropertyDecibelValue, -6.0f},
      {"+6dB", kAudioLevelControlPropertyDecibelValue, 6.0f},
      {"0.5", kAudioLevelControlPropertyScalarValue, 0.5f},
      {"-6", kAudioLevelControlPropertyScalarValue, -6.0f},
      {"1", kAudioLevelControlPropertyScalarValue, 1.0f},
      // clang-format on
  };
  for (const auto& c : cases) {
    // The number is not held to a range here: "-6" without a suffix stays a scalar of -6. Case and
    // a space before the suffix make no difference.
    const VolumeValue volume = ParseVolumeText(c.text);
    EXPECT_EQ(volume.selector, c.selector) << c.text;
    EXPECT_EQ(volume.number, c.number) << c.text;
  }
  // An empty text, a suffix without a number, a second suffix and trailing letters are errors
  // rather than zero or a partly read number.
  for (const char* bad : {"", "dB", "loud", "-6 dB dB", "0.5x"})
    EXPECT_THROW(ParseVolumeText(bad), std::invalid_argument) << bad;
}

// The control's scalar is linear in decibels; the converter properties' curve is not this one.
TEST(VolumeCurve, TheScalarIsLinearInDecibels) {
  // The range is 64 dB wide, so decibels = 64 * scalar - 64: 0.90625 gives 58 - 64 = -6. Scalars
  // outside 0 to 1 are clamped to the ends. These values are exact in binary, which lets the test
  // compare with EXPECT_EQ.
  const struct {
    float scalar, decibels;
  } there[] = {
      // clang-format off
      {0.5f, -32.0f},
      {0.90625f, -6.0f},
      {0.0f, -64.0f},
      {1.0f, 0.0f},
      {1.5f, 0.0f},
      {-1.0f, -64.0f},
      // clang-format on
  };
  for (const auto& c : there) EXPECT_EQ(VolumeDecibelsForScalar(c.scalar), c.decibels) << c.scalar;
  // The inverse is (decibels + 64) / 64, clamped too: -100 gives 0 and 6 gives 1.
  const struct {
    float decibels, scalar;
  } back[] = {
      // clang-format off
      {-6.0f, 0.90625f},
      {-32.0f, 0.5f},
      {-64.0f, 0.0f},
      {-100.0f, 0.0f},
      {6.0f, 1.0f},
      // clang-format on
  };
  for (const auto& c : back) EXPECT_EQ(VolumeScalarForDecibels(c.decibels), c.scalar) << c.decibels;
  // Both sets of the curve store the same gain for the same point.
  EXPECT_FLOAT_EQ(VolumeGainForScalar(0.90625f), VolumeGainForDecibels(-6.0f));
  // Half the scalar is -32 dB, and 10^(-32/20) is about 0.0251189, not a gain of one half.
  EXPECT_NEAR(VolumeGainForScalar(0.5f), 0.0251189f, 1e-7f);
}

TEST(PropertyCatalog, DriverStatusesAreWordsWithTheirCode) {
  // A status without words of its own shows its four characters when they are printable, as 'abcd'
  // does, and otherwise its 32 bits in hex: -50 is 0xFFFFFFCE.
  const struct {
    OSStatus status;
    const char* words;
  } cases[] = {
      // clang-format off
      {0, "ok"},
      {kAudioHardwareUnknownPropertyError, "no such property ('who?')"},
      {kAudioHardwareBadObjectError, "no such object ('!obj')"},
      {kAudioHardwareBadPropertySizeError, "the wrong data size for the property ('!siz')"},
      {kAudioHardwareIllegalOperationError, "not allowed ('nope')"},
      {kAudioHardwareUnsupportedOperationError, "not supported ('unop')"},
      {kAudioHardwareUnspecifiedError, "an unspecified failure ('what')"},
      {kAudioDeviceUnsupportedFormatError, "the format is not supported ('!dat')"},
      {static_cast<OSStatus>(E_NOINTERFACE), "no such interface (E_NOINTERFACE)"},
      {'abcd', "an unknown status ('abcd')"},
      {-50, "an unknown status (0xFFFFFFCE)"},
      // clang-format on
  };
  for (const auto& c : cases) EXPECT_EQ(StatusWords(c.status), c.words) << c.status;
}

}  // namespace
}  // namespace plugin_host
