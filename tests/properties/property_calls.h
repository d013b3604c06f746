// Property calls through the driver interface table, as the audio server makes them, for the
// device, stream and control suites.
#pragma once

#include <CoreAudio/AudioServerPlugIn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "driver_entry.h"
#include "fake_host.h"

namespace props {

using namespace std::chrono_literals;

// Long enough for a dispatch worker on a loaded machine; only ever waited out when a test fails.
constexpr auto kArrivalDeadline = 5s;
// How long a test waits for something that must not come (it would come within microseconds).
constexpr auto kAbsenceDeadline = 200ms;

// Fills buffers so that a test can see which bytes the driver wrote.
constexpr Byte kFill = 0xA5;
constexpr UInt32 kUntouchedSize = 0xDEADBEEF;

inline const AudioServerPlugInDriverInterface& Driver() { return **driverRef; }

constexpr AudioObjectPropertyAddress Address(
    AudioObjectPropertySelector selector,
    AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
  return {selector, scope, kMainElement};
}

inline bool Has(AudioObjectID object, AudioObjectPropertySelector selector,
                AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
  const AudioObjectPropertyAddress address = Address(selector, scope);
  return Driver().HasProperty(driverRef, object, 0, &address);
}

struct SettableReply {
  OSStatus status;
  Boolean settable;
};

inline SettableReply IsSettable(AudioObjectID object, AudioObjectPropertySelector selector) {
  const AudioObjectPropertyAddress address = Address(selector);
  SettableReply reply{0, 0xA5};
  reply.status = Driver().IsPropertySettable(driverRef, object, 0, &address, &reply.settable);
  return reply;
}

struct SizeReply {
  OSStatus status;
  UInt32 size;
};

inline SizeReply DataSize(AudioObjectID object, AudioObjectPropertySelector selector,
                          AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
  const AudioObjectPropertyAddress address = Address(selector, scope);
  SizeReply reply{0, kUntouchedSize};
  reply.status =
      Driver().GetPropertyDataSize(driverRef, object, 0, &address, 0, nullptr, &reply.size);
  return reply;
}

// What GetPropertyData answered, with the whole buffer offered (pre-filled with kFill, plus
// slack beyond inDataSize to show nothing is written past it).
struct DataReply {
  OSStatus status;
  UInt32 size;
  std::vector<Byte> bytes;

  template <typename T>
  T As(std::size_t offset = 0) const {
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
  }
  bool UntouchedFrom(std::size_t offset) const {
    for (std::size_t i = offset; i < bytes.size(); ++i) {
      if (bytes[i] != kFill) return false;
    }
    return true;
  }
};

struct GetOptions {
  AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal;
  UInt32 qualifierSize = 0;
  const void* qualifier = nullptr;
  // Placed at the start of the buffer before the call (for the in-place conversions).
  std::vector<Byte> input = {};
};

inline DataReply GetData(AudioObjectID object, AudioObjectPropertySelector selector,
                         UInt32 inDataSize, const GetOptions& options = {}) {
  DataReply reply{0, kUntouchedSize, std::vector<Byte>(inDataSize + 16, kFill)};
  if (!options.input.empty()) {
    std::memcpy(reply.bytes.data(), options.input.data(), options.input.size());
  }
  const AudioObjectPropertyAddress address = Address(selector, options.scope);
  reply.status =
      Driver().GetPropertyData(driverRef, object, 0, &address, options.qualifierSize,
                               options.qualifier, inDataSize, &reply.size, reply.bytes.data());
  return reply;
}

// Reads a fixed-size value that the test expects to succeed.
template <typename T>
T GetValue(AudioObjectID object, AudioObjectPropertySelector selector,
           AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
  const DataReply reply = GetData(object, selector, sizeof(T), {.scope = scope});
  EXPECT_EQ(reply.status, kAudioHardwareNoError) << FourCC(selector) << " on " << object;
  EXPECT_EQ(reply.size, sizeof(T)) << FourCC(selector) << " on " << object;
  return reply.As<T>();
}

template <typename T>
std::vector<T> ItemsOf(const DataReply& reply) {
  std::vector<T> items(reply.size / sizeof(T));
  if (!items.empty()) std::memcpy(items.data(), reply.bytes.data(), items.size() * sizeof(T));
  return items;
}

inline OSStatus SetData(AudioObjectID object, AudioObjectPropertySelector selector,
                        UInt32 inDataSize, const void* data) {
  const AudioObjectPropertyAddress address = Address(selector);
  return Driver().SetPropertyData(driverRef, object, 0, &address, 0, nullptr, inDataSize, data);
}

template <typename T>
OSStatus SetValue(AudioObjectID object, AudioObjectPropertySelector selector, const T& value) {
  return SetData(object, selector, sizeof(T), &value);
}

// A selector the object does not have: every operation denies it, in every scope.
inline void ExpectUnknownSelector(AudioObjectID object, AudioObjectPropertySelector selector) {
  SCOPED_TRACE(FourCC(selector) + " on " + std::to_string(object));
  for (AudioObjectPropertyScope scope :
       {kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyScopeInput}) {
    EXPECT_FALSE(Has(object, selector, scope));
  }
  EXPECT_EQ(IsSettable(object, selector).status, kAudioHardwareUnknownPropertyError);
  EXPECT_EQ(DataSize(object, selector).status, kAudioHardwareUnknownPropertyError);
  EXPECT_EQ(GetData(object, selector, 64).status, kAudioHardwareUnknownPropertyError);
  const Byte data[64] = {};
  EXPECT_EQ(SetData(object, selector, 4, data), kAudioHardwareUnknownPropertyError);
}

// Reads, twice, a property whose value is created for each caller: two distinct objects of the
// given type, each the caller's alone (one release frees it). Checks each with expectValue, then
// releases both.
inline void ExpectTwoNewReferences(const std::function<DataReply()>& read, CFTypeID type,
                                   const std::function<void(CFTypeRef)>& expectValue) {
  const DataReply first = read();
  const DataReply second = read();
  ASSERT_EQ(first.status, kAudioHardwareNoError);
  ASSERT_EQ(second.status, kAudioHardwareNoError);
  EXPECT_EQ(first.size, sizeof(CFTypeRef));
  EXPECT_EQ(second.size, sizeof(CFTypeRef));
  const auto a = first.As<CFTypeRef>();
  const auto b = second.As<CFTypeRef>();
  EXPECT_NE(a, b);
  for (CFTypeRef reference : {a, b}) {
    EXPECT_EQ(CFGetTypeID(reference), type);
    EXPECT_EQ(CFGetRetainCount(reference), 1);
    expectValue(reference);
    CFRelease(reference);
  }
}

inline void ExpectDeviceNameText(CFTypeRef string) {
  EXPECT_EQ(StringOf(static_cast<CFStringRef>(string)), "Zentavo Audio Device");
}

inline bool SameAddresses(const std::vector<AudioObjectPropertyAddress>& actual,
                          const std::vector<AudioObjectPropertySelector>& selectors) {
  if (actual.size() != selectors.size()) return false;
  for (std::size_t i = 0; i < actual.size(); ++i) {
    if (actual[i].mSelector != selectors[i] ||
        actual[i].mScope != kAudioObjectPropertyScopeGlobal || actual[i].mElement != kMainElement) {
      return false;
    }
  }
  return true;
}

// The driver, initialised with a fake host whose records start empty.
class PropertyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Driver().Initialize(driverRef, host.ref()), kAudioHardwareNoError);
    host.ClearRecords();
  }

  // Expects exactly one notification, for object, with these selectors (scope global, element 0).
  void ExpectOneNotification(AudioObjectID object,
                             const std::vector<AudioObjectPropertySelector>& selectors) {
    const auto notifications = host.notifications();
    ASSERT_EQ(notifications.size(), 1u);
    EXPECT_EQ(notifications[0].objectID, object);
    EXPECT_TRUE(SameAddresses(notifications[0].addresses, selectors));
  }

  FakeHost host;
};

}  // namespace props
