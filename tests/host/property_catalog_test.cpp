#include "property_catalog.h"

#include <gtest/gtest.h>

namespace plugin_host {
namespace {

TEST(PropertyCatalog, SelectorsAreNamedByCodeOrPlatformName) {
  const struct {
    const char* text;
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
  EXPECT_EQ(PropertyName('zzzz', ObjectKind::kBox), "'zzzz'");
}

}  // namespace
}  // namespace plugin_host
