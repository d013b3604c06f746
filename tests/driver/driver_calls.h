// Calls into the driver through its interface table, as the audio server makes them.
#pragma once

#include <CoreAudio/AudioServerPlugIn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "driver_entry.h"
#include "driver_state.h"
#include "fake_host.h"

// The driver reference points to a pointer to the function table, hence two dereferences.
inline const AudioServerPlugInDriverInterface& Driver() { return **driverRef; }

constexpr AudioObjectPropertyAddress Address(
    AudioObjectPropertySelector selector,
    AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
  return {selector, scope, kMainElement};
}

// Releases a CoreFoundation object that a test owns.
struct CFReleaser {
  void operator()(CFTypeRef ref) const {
    // CFRelease does not accept null, which a failed create function would leave here.
    if (ref != nullptr) CFRelease(ref);
  }
};
using CFHolder = std::unique_ptr<const void, CFReleaser>;

// The caller owns the result, as with MakeNumber, and can give it to a CFHolder.
inline CFStringRef MakeString(const char* text) {
  return CFStringCreateWithCString(nullptr, text, kCFStringEncodingUTF8);
}
inline CFNumberRef MakeNumber(SInt32 value) {
  // CFNumberCreate copies the value, so the address of a parameter is enough.
  return CFNumberCreate(nullptr, kCFNumberSInt32Type, &value);
}

template <typename T>
struct Reply {
  // The size is what the driver reported, which may differ from sizeof(T), so tests check it
  // separately from the value.
  OSStatus status;
  UInt32 size;
  T value;
};

// Reads a fixed-size value into a buffer of inDataSize bytes (at least sizeof(T)).
template <typename T>
Reply<T> Get(AudioObjectID object, AudioObjectPropertySelector selector,
             UInt32 inDataSize = sizeof(T), UInt32 qualifierSize = 0,
             const void* qualifier = nullptr) {
  // The fill makes unwritten bytes visible. With a UInt32 and an inDataSize of 2, the driver is
  // told 2, the buffer has 4 bytes, and those left alone still read 0xA5.
  std::vector<Byte> buffer(inDataSize > sizeof(T) ? inDataSize : sizeof(T), 0xA5);
  AudioObjectPropertyAddress address = Address(selector);
  Reply<T> reply{};
  // A marker that shows whether the driver set the size at all, for instance on a failed call.
  reply.size = 0xDEAD;
  reply.status = Driver().GetPropertyData(driverRef, object, 0, &address, qualifierSize, qualifier,
                                          inDataSize, &reply.size, buffer.data());
  std::memcpy(&reply.value, buffer.data(), sizeof(T));
  return reply;
}

struct ListReply {
  OSStatus status;
  UInt32 size;
  std::vector<AudioObjectID> items;  // the whole buffer, unwritten items left at kUnwritten
};
constexpr AudioObjectID kUnwritten = 0xA5A5A5A5;

inline ListReply GetList(AudioObjectID object, AudioObjectPropertySelector selector,
                         UInt32 inDataSize) {
  // One item more than the driver is told of. An inDataSize of 8 gives three items, and the third
  // must still be kUnwritten after the call.
  std::vector<AudioObjectID> buffer(inDataSize / sizeof(AudioObjectID) + 1, kUnwritten);
  AudioObjectPropertyAddress address = Address(selector);
  ListReply reply{};
  reply.size = 0xDEAD;
  reply.status = Driver().GetPropertyData(driverRef, object, 0, &address, 0, nullptr, inDataSize,
                                          &reply.size, buffer.data());
  reply.items = buffer;
  return reply;
}

inline Reply<UInt32> GetSize(AudioObjectID object, AudioObjectPropertySelector selector) {
  AudioObjectPropertyAddress address = Address(selector);
  Reply<UInt32> reply{};
  reply.status =
      Driver().GetPropertyDataSize(driverRef, object, 0, &address, 0, nullptr, &reply.value);
  // The same number stands in both fields, and is 0 if the driver wrote none.
  reply.size = reply.value;
  return reply;
}

template <typename T>
OSStatus Set(AudioObjectID object, AudioObjectPropertySelector selector, const T& value,
             UInt32 inDataSize = sizeof(T)) {
  // The driver sees inDataSize and not the type, so a test can offer a size that does not fit the
  // property. A size above sizeof(T) would describe bytes beyond the value.
  AudioObjectPropertyAddress address = Address(selector);
  return Driver().SetPropertyData(driverRef, object, 0, &address, 0, nullptr, inDataSize, &value);
}

// A driver initialised with a fake host that holds the given stored settings.
class InitializedDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed assertion in SetUp keeps the test body from running on a driver that is not
    // initialised.
    ASSERT_EQ(Driver().Initialize(driverRef, host.ref()), kAudioHardwareNoError);
    // Drops what Initialize caused, so a test sees only the host calls of its own actions.
    host.ClearRecords();
  }
  FakeHost host;
};
