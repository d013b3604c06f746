/*
 * Carries property values between the driver and a JSON section of the settings store. A set goes
 * from raw bytes through Decode and Write into an entry filed by group, UID, object name and
 * four-character code. Restore walks the driver's boxes and devices, looks up the same path and
 * sends the values back through Encode and Driver::Set. One table decides which properties take
 * part and in what form. The nominal rate travels apart: RecordRate writes it and a callback
 * restores it.
 */
#include "device_memory.h"

#include <algorithm>
#include <cstring>

#include "property_catalog.h"

namespace plugin_host {
namespace {

// Each form fixes both the byte size of a set and the JSON type accepted from the file. A string's
// bytes are a CFStringRef, so a pointer and not the text.
enum class Stored { kFloat32, kUInt32, kFloat64, kString };

struct KeptProperty {
  ObjectKind kind;
  AudioObjectPropertySelector selector;
  Stored type;
  bool replacesOthers;  // a volume is one value, whether it was set as a scalar or in decibels
};

// A row marked true clears the object's whole entry when it is written, so it cannot share a kind
// with a property that must be kept beside it.
constexpr KeptProperty kKept[] = {
    {ObjectKind::kDevice, kAudioDevicePropertyNominalSampleRate, Stored::kFloat64, false},
    {ObjectKind::kVolume, kAudioLevelControlPropertyScalarValue, Stored::kFloat32, true},
    {ObjectKind::kVolume, kAudioLevelControlPropertyDecibelValue, Stored::kFloat32, true},
    {ObjectKind::kMute, kAudioBooleanControlPropertyValue, Stored::kUInt32, false},
    {ObjectKind::kDataSource, kAudioSelectorControlPropertyCurrentItem, Stored::kUInt32, false},
    {ObjectKind::kBox, kAudioObjectPropertyName, Stored::kString, false},
};

const KeptProperty* FindKept(ObjectKind kind, AudioObjectPropertySelector selector) {
  for (const auto& kept : kKept) {
    if (kept.kind == kind && kept.selector == selector) return &kept;
  }
  return nullptr;
}

// Where an object's values are filed: the group and the UID of the device or box.
bool Owner(const Driver& driver, AudioObjectID object, ObjectKind kind, std::string& group,
           std::string& uid) {
  // A box carries its own UID, while a control is filed under the device that its owner property
  // names. A missing or empty UID gives false, as no later run could match such an entry to its
  // object.
  if (kind == ObjectKind::kBox) {
    group = "boxes";
    uid = driver.GetString(object, Address(kAudioBoxPropertyBoxUID)).value_or("");
  } else {
    const AudioObjectID device =
        kind == ObjectKind::kDevice
            ? object
            : driver.GetValue<UInt32>(object, Address(kAudioObjectPropertyOwner)).value_or(0);
    group = "devices";
    uid = driver.GetString(device, Address(kAudioDevicePropertyDeviceUID)).value_or("");
  }
  return !uid.empty();
}

// A recorded value as the bytes of its set; false when the file holds something else.
bool Encode(const KeptProperty& kept, const nlohmann::json& value, std::vector<std::byte>& data,
            CfRef<CFStringRef>& string) {
  auto bytes = [&data](const auto& number) {
    data.resize(sizeof number);
    std::memcpy(data.data(), &number, sizeof number);
  };
  switch (kept.type) {
    case Stored::kFloat32:
      if (!value.is_number()) return false;
      bytes(value.get<Float32>());
      return true;
    case Stored::kFloat64:
      if (!value.is_number()) return false;
      bytes(value.get<Float64>());
      return true;
    case Stored::kUInt32:
      // The range is checked in 64 bits, before narrowing could wrap: 4294967295 passes, while
      // 4294967296, -1 and 0.5 are refused.
      if (!value.is_number_integer() || value.get<std::int64_t>() < 0 ||
          value.get<std::int64_t>() > 0xFFFFFFFF)
        return false;
      bytes(value.get<UInt32>());
      return true;
    case Stored::kString:
      if (!value.is_string() || !(string = MakeCfString(value.get<std::string>()))) return false;
      // Only the pointer goes into data, so the reference is handed to the caller through string
      // and must outlive the set.
      bytes(string.get());
      return true;
  }
  return false;
}

// decibels: the volume control's range, where it has one.
nlohmann::json Decode(const KeptProperty& kept, const std::vector<std::byte>& data,
                      const std::optional<AudioValueRange>& decibels) {
  auto number = [&data](auto zero) {
    // Bytes of any other size than the type's yield the zero passed in, so the copy never reads
    // past the end of data.
    if (data.size() != sizeof zero) return zero;
    std::memcpy(&zero, data.data(), sizeof zero);
    return zero;
  };
  switch (kept.type) {
    case Stored::kFloat32: {
      // The value the set amounts to: beyond the range the gain is the same as at its end.
      const Float32 value = number(Float32{0});
      // With a range of -60 to 0, a set of 6 dB is recorded as 0; without a range the value is
      // kept as it came. A scalar of 1.5 is recorded as 1.
      if (kept.selector == kAudioLevelControlPropertyDecibelValue) {
        return decibels ? std::clamp(value, static_cast<Float32>(decibels->mMinimum),
                                     static_cast<Float32>(decibels->mMaximum))
                        : value;
      }
      return std::clamp(value, 0.0f, 1.0f);
    }
    case Stored::kFloat64:
      return number(Float64{0});
    case Stored::kUInt32:
      return number(UInt32{0});
    case Stored::kString: {
      // The reference is borrowed: the text is copied out and nothing is released here. A null
      // string becomes JSON null, which Encode later refuses.
      CFStringRef string = number(CFStringRef{});
      return string != nullptr ? nlohmann::json(ToStdString(string)) : nlohmann::json();
    }
  }
  return nullptr;
}

}  // namespace

bool DeviceMemory::Lasts(const Driver& driver, AudioObjectID object,
                         AudioObjectPropertySelector selector) {
  return FindKept(KindOfObject(driver, object), selector) != nullptr;
}

std::string DeviceMemory::Record(const Driver& driver, AudioObjectID object,
                                 AudioObjectPropertySelector selector,
                                 const std::vector<std::byte>& data) {
  const ObjectKind kind = KindOfObject(driver, object);
  const KeptProperty* kept = FindKept(kind, selector);
  // An empty answer also covers properties that are not kept, so a caller may pass on any accepted
  // set without asking Lasts first.
  if (kept == nullptr || kept->type == Stored::kFloat64) return {};
  const nlohmann::json value =
      Decode(*kept, data,
             selector == kAudioLevelControlPropertyDecibelValue ? driver.DecibelRange(object)
                                                                : std::nullopt);
  std::string group, uid;
  if (!Owner(driver, object, kind, group, uid)) return "the object's owner has no UID";
  // The user name is part of the path in the file, and Restore must arrive at the same one. It
  // looks a box up under the literal "box", so ObjectUserName has to answer that for boxes;
  // changing a name orphans the values stored under it.
  return Write(group, uid, ObjectUserName(driver, object), selector, value, kept->replacesOthers);
}

std::string DeviceMemory::RecordRate(const Driver& driver, AudioObjectID device, Float64 rate) {
  std::string group, uid;
  if (!Owner(driver, device, ObjectKind::kDevice, group, uid)) return "the device has no UID";
  // Restore looks for exactly this name, "device", and for the selector's code 'nsrt'; the three
  // must change together.
  return Write(group, uid, "device", kAudioDevicePropertyNominalSampleRate, rate, false);
}

std::string DeviceMemory::Write(const std::string& group, const std::string& uid,
                                const std::string& name, AudioObjectPropertySelector selector,
                                const nlohmann::json& value, bool replacesOthers) {
  // Only this object's entry changes, in the file as it is now: other writers' entries stay.
  const std::string code = FourCharCodeText(selector);
  return store_.UpdateSection(kDeviceMemoryKey, {group, uid, name},
                              [&](const nlohmann::json& entry) -> std::optional<nlohmann::json> {
                                // Starting from an empty object drops the other form of the same
                                // volume: {"lcdv": -6.0} followed by a scalar set of 0.5 becomes
                                // {"lcsv": 0.5}. Were both kept, Restore would set both, and the
                                // one sorted last would win, however old it was.
                                nlohmann::json next =
                                    replacesOthers ? nlohmann::json::object() : entry;
                                next[code] = value;
                                return next;
                              });
}

void DeviceMemory::Restore(const Driver& driver,
                           const std::function<std::string(Float64)>& changeRate,
                           const Warning& warn, const Applied& applied) {
  // This is a copy, so anything recorded while the restore runs does not disturb the values being
  // walked.
  const nlohmann::json section = store_.Section(kDeviceMemoryKey);
  auto entries = [&section](const char* group, const std::string& uid, const std::string& name) {
    // The file may hold anything at each level. Whatever is absent or not an object turns into an
    // empty object, which the callers walk without restoring a thing.
    const auto groupIt = section.find(group);
    if (groupIt == section.end() || !groupIt->is_object()) return nlohmann::json::object();
    const auto owner = groupIt->find(uid);
    if (owner == groupIt->end() || !owner->is_object()) return nlohmann::json::object();
    const auto object = owner->find(name);
    return object != owner->end() && object->is_object() ? *object : nlohmann::json::object();
  };
  auto refused = [&warn](const std::string& owner, const std::string& what,
                         const nlohmann::json& value, const std::string& why) {
    if (warn)
      warn(owner + ": the stored " + what + " " + value.dump() + " was not restored: " + why);
  };
  // Everything but the rate, which goes through the host's configuration change.
  auto restore = [&](AudioObjectID object, const std::string& owner, const nlohmann::json& stored) {
    const ObjectKind kind = KindOfObject(driver, object);
    for (const auto& [code, value] : stored.items()) {
      const auto selector = ParseSelector(code);
      const KeptProperty* kept = selector ? FindKept(kind, *selector) : nullptr;
      const std::string what = ObjectUserName(driver, object) + " '" + code + "'";
      // Codes that cannot be parsed or do not belong to this kind of object are passed over
      // without a warning, and stay in the file.
      if (kept == nullptr || kept->type == Stored::kFloat64) continue;
      std::vector<std::byte> data;
      // Declared inside the loop so that the string lives through both the set and the applied
      // call, and is released before the next value. A listener that wants the string for longer
      // must retain it.
      CfRef<CFStringRef> string;
      if (!Encode(*kept, value, data, string)) {
        refused(owner, what, value, "it is not a value of that property");
        continue;
      }
      const auto address = Address(*selector);
      const OSStatus status =
          driver.Set(object, address, data.data(), static_cast<UInt32>(data.size()));
      if (status != 0) {
        refused(owner, what, value, RefusalText(driver, object, address, status));
      } else if (applied) {
        applied(object, *selector, data);
      }
    }
  };

  for (AudioObjectID box :
       driver.GetObjectList(kPlugInObject, Address(kAudioPlugInPropertyBoxList))) {
    const std::string uid = driver.GetString(box, Address(kAudioBoxPropertyBoxUID)).value_or("");
    if (!uid.empty()) restore(box, "box \"" + uid + "\"", entries("boxes", uid, "box"));
  }
  for (AudioObjectID device :
       driver.GetObjectList(kPlugInObject, Address(kAudioPlugInPropertyDeviceList))) {
    const std::string uid =
        driver.GetString(device, Address(kAudioDevicePropertyDeviceUID)).value_or("");
    if (uid.empty()) continue;
    const std::string owner = "device \"" + uid + "\"";
    const nlohmann::json stored = entries("devices", uid, "device");
    // The callback answers why the rate could not be changed, or an empty string on success.
    // Unlike warn and applied it is not tested before use, so it must be callable whenever a
    // numeric rate is stored.
    if (const auto rate = stored.find("nsrt"); rate != stored.end()) {
      const std::string why =
          rate->is_number() ? changeRate(rate->get<Float64>()) : "it is not a sample rate";
      if (!why.empty()) refused(owner, "nominal rate 'nsrt'", *rate, why);
    }
    // The controls are listed after the rate change, so these are the ones the device has at its
    // new rate. A refused rate does not keep them from being restored.
    for (AudioObjectID control :
         driver.GetObjectList(device, Address(kAudioObjectPropertyControlList))) {
      restore(control, owner, entries("devices", uid, ObjectUserName(driver, control)));
    }
  }
}

}  // namespace plugin_host
