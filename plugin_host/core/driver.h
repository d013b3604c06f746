// Typed access to the driver's property operations, as the audio server's clients see them.
#pragma once

#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "cf_ref.h"
#include "object_ids.h"

namespace plugin_host {

// The driver's objects that the host addresses by ID, under the host's names.
constexpr AudioObjectID kPlugInObject = kAudioObjectPlugInObject;
constexpr AudioObjectID kDeviceID = kDeviceObjectID;
constexpr AudioObjectID kInputStreamID = kInputStreamObjectID;
constexpr AudioObjectID kOutputStreamID = kOutputStreamObjectID;

inline AudioObjectPropertyAddress Address(
    AudioObjectPropertySelector selector,
    AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
  return {selector, scope, kMainElement};
}

// The status codes as their four characters, e.g. 'who?'; 0 as "ok".
std::string StatusText(OSStatus status);

class Driver {
 public:
  explicit Driver(AudioServerPlugInDriverRef ref) : ref_(ref) {}

  AudioServerPlugInDriverRef ref() const { return ref_; }
  const AudioServerPlugInDriverInterface& operator*() const { return **ref_; }
  const AudioServerPlugInDriverInterface* operator->() const { return *ref_; }

  bool Has(AudioObjectID object, const AudioObjectPropertyAddress& address) const;
  OSStatus IsSettable(AudioObjectID object, const AudioObjectPropertyAddress& address,
                      bool& settable) const;
  // The value's bytes, sized by GetPropertyDataSize (strings and URLs are references the
  // caller must release; see CopyString).
  OSStatus Get(AudioObjectID object, const AudioObjectPropertyAddress& address,
               std::vector<std::byte>& data, const void* qualifier = nullptr,
               UInt32 qualifierSize = 0) const;
  OSStatus Set(AudioObjectID object, const AudioObjectPropertyAddress& address, const void* data,
               UInt32 size) const;

  template <typename T>
  std::optional<T> GetValue(AudioObjectID object, const AudioObjectPropertyAddress& address) const {
    T value{};
    UInt32 size = sizeof value;
    if ((*ref_)->GetPropertyData(ref_, object, 0, &address, 0, nullptr, sizeof value, &size,
                                 &value) != 0 ||
        size != sizeof value) {
      return std::nullopt;
    }
    return value;
  }
  template <typename T>
  OSStatus SetValue(AudioObjectID object, const AudioObjectPropertyAddress& address,
                    const T& value) const {
    return Set(object, address, &value, sizeof value);
  }

  // The text of a string-valued property (the reference handed out is released here).
  std::optional<std::string> GetString(AudioObjectID object,
                                       const AudioObjectPropertyAddress& address) const;
  std::vector<AudioObjectID> GetObjectList(AudioObjectID object,
                                           const AudioObjectPropertyAddress& address) const;
  Float64 NominalRate() const;
  // A volume control's range in decibels, as the control itself reports it.
  std::optional<AudioValueRange> DecibelRange(AudioObjectID control) const;
  bool IsRunning() const;

 private:
  AudioServerPlugInDriverRef ref_;
};

}  // namespace plugin_host
