// What the host knows about the audio object model: the selectors it can name, how to show their
// values, how to turn text into a value to set, and how to find objects by name.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "driver.h"
#include "text.h"

namespace plugin_host {

enum class ObjectKind : unsigned {
  kPlugIn = 1,
  kBox = 2,
  kDevice = 4,
  kStream = 8,
  kVolume = 16,
  kMute = 32,
  kDataSource = 64,
  kOther = 128,
};

enum class ValueKind {
  kUInt32,
  kBool,
  kClass,
  kFourCC,
  kObjectID,
  kObjectList,
  kString,
  kURL,
  kRate,
  kScalar,
  kDecibels,
  kValueRange,
  kValueRangeList,
  kFormat,
  kFormatList,
  kChannelLayout,
  kChannelPair,
  kDirection,
  kTranslateUID,
  kItemName,
  kConverter,
};

struct PropertyInfo {
  AudioObjectPropertySelector selector;
  const char* name;
  ValueKind kind;
  unsigned kinds;  // ObjectKind bits it applies to
};

// Every selector the host knows, in listing order.
std::span<const PropertyInfo> PropertyCatalog();
const PropertyInfo* FindProperty(AudioObjectPropertySelector selector, ObjectKind kind);
// "nsrt", "'nsrt'", "uid" (padded with spaces) or a platform name; nothing when unknown.
std::optional<AudioObjectPropertySelector> ParseSelector(const std::string& text);
// "glob", "inpt", "outp", "ptru", "****", or global / input / output / play-through.
std::optional<AudioObjectPropertyScope> ParseScope(const std::string& text);
std::string ScopeText(AudioObjectPropertyScope scope);

ObjectKind KindOfClass(AudioClassID classID);
ObjectKind KindOfObject(const Driver& driver, AudioObjectID object);
const char* KindName(ObjectKind kind);

struct ObjectSummary {
  AudioObjectID id = 0;
  AudioClassID classID = 0;
  ObjectKind kind = ObjectKind::kOther;
  std::string name;  // a name, UID or the kind, whichever the object offers
  AudioObjectID owner = 0;
  std::vector<AudioObjectID> owned;
};
ObjectSummary Summarise(const Driver& driver, AudioObjectID object);

// A number, or plugin, box, device, input-stream, output-stream, input-volume, input-mute,
// input-source, output-volume, output-mute, output-source (found through the object tree).
std::optional<AudioObjectID> ResolveObject(const Driver& driver, const std::string& text);

// The name users type for the object (see ResolveObject), or its ID as text.
std::string ObjectUserName(const Driver& driver, AudioObjectID object);

// The value parsers of every command (a rate's in text.h). Each throws std::invalid_argument
// with a readable reason.
// A volume, wherever one is typed: decibels with the suffix (-6dB), else the control's scalar
// (0.5), whichever of the two selectors was named.
struct VolumeValue {
  AudioObjectPropertySelector selector = kAudioLevelControlPropertyScalarValue;  // or 'lcdv'
  Float32 number = 0;
};
VolumeValue ParseVolumeText(const std::string& text);

// A volume beyond its control's range is not refused but held at the end of the range: what it
// kept, in words (typed: how the user gave it), or nothing when it was within the range.
std::optional<std::string> VolumeClampWarning(const Driver& driver, AudioObjectID control,
                                              const VolumeValue& asked, const std::string& typed);

struct PropertyValue {
  OSStatus status = 0;
  nlohmann::json json;  // null unless status is 0
  std::string text;     // readable; the status when it failed
};
// Reads and shows one property (qualifiers the host can supply itself are filled in).
PropertyValue ReadProperty(const Driver& driver, AudioObjectID object,
                           const AudioObjectPropertyAddress& address, const PropertyInfo* info);

struct SetRequest {
  AudioObjectPropertySelector selector = 0;  // may differ from the one named: "-6dB" on 'lcsv'
  std::vector<std::byte> data;
  CfRef<CFStringRef> string;          // keeps a string value alive until the set is done
  std::optional<VolumeValue> volume;  // a volume's value, as parsed
};
// Throws std::invalid_argument with a readable reason.
SetRequest ParseSetValue(const Driver& driver, AudioObjectID object,
                         AudioObjectPropertySelector selector, ObjectKind kind,
                         const std::string& text);

// A status the driver answered, in words with its code: "no such property ('who?')"; 0 is "ok".
// Every message that shows one uses this; JSON fields keep the bare code.
std::string StatusWords(OSStatus status);

// Why the driver refused a set, in words: "read-only", "not one of the device's rates: 44100,
// 48000, ...", and the status code.
std::string RefusalText(const Driver& driver, AudioObjectID object,
                        const AudioObjectPropertyAddress& address, OSStatus status);

// The property's platform name for that object, or its code when the host does not know it.
std::string PropertyName(AudioObjectPropertySelector selector, ObjectKind kind);

// The device's control of a kind on one side, from the device's own list: the object tree does
// not reach the device while the box is released.
std::optional<AudioObjectID> DeviceControl(const Driver& driver, ObjectKind kind, bool input);

}  // namespace plugin_host
