/*
 * Turns an audio driver's properties into text and JSON, and text typed by a user into selectors,
 * scopes, object IDs and bytes ready to set. A constant table gives each known selector a name, a
 * value kind and the object kinds that have it; ReadProperty picks the decoding by that value
 * kind, and ParseSetValue goes the other way from text to bytes. ResolveObject and ObjectUserName
 * do the same for objects, from word to ID and back. Nothing is remembered here between calls:
 * what an object is gets asked of the driver each time. A failed status ends up as words through
 * StatusWords or RefusalText.
 */
#include "property_catalog.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "text.h"
#include "volume_curve.h"

namespace plugin_host {
namespace {

// The kinds are used as bit flags, so that one table row can name several of them. That works only
// while each of these enumerators is a bit of its own.
constexpr unsigned Bits(ObjectKind kind) { return static_cast<unsigned>(kind); }
constexpr unsigned kPlugIn = Bits(ObjectKind::kPlugIn), kBox = Bits(ObjectKind::kBox),
                   kDevice = Bits(ObjectKind::kDevice), kStream = Bits(ObjectKind::kStream),
                   kVolume = Bits(ObjectKind::kVolume), kMute = Bits(ObjectKind::kMute),
                   kDataSource = Bits(ObjectKind::kDataSource);
// The three control kinds share the scope and element rows; a new kind of control has to be added
// here to get them too.
constexpr unsigned kControl = kVolume | kMute | kDataSource;
// Covers the low eight bits only. A kind with a higher bit would miss these rows in FindProperty's
// first pass and reach them only through its second.
constexpr unsigned kAny = 0xFF;

// The value kind in a row decides both how ReadProperty decodes the bytes and how ParseSetValue
// builds them, so it must match the property's real data type. Order matters where two rows have
// the same selector, as the device's and the stream's latency do: a lookup whose kind fits neither
// gets the earlier row.
constexpr PropertyInfo kCatalog[] = {
    {kAudioObjectPropertyBaseClass, "kAudioObjectPropertyBaseClass", ValueKind::kClass, kAny},
    {kAudioObjectPropertyClass, "kAudioObjectPropertyClass", ValueKind::kClass, kAny},
    {kAudioObjectPropertyOwner, "kAudioObjectPropertyOwner", ValueKind::kObjectID, kAny},
    {kAudioObjectPropertyName, "kAudioObjectPropertyName", ValueKind::kString, kAny},
    {kAudioObjectPropertyModelName, "kAudioObjectPropertyModelName", ValueKind::kString, kAny},
    {kAudioObjectPropertyManufacturer, "kAudioObjectPropertyManufacturer", ValueKind::kString,
     kAny},
    {kAudioObjectPropertySerialNumber, "kAudioObjectPropertySerialNumber", ValueKind::kString,
     kAny},
    {kAudioObjectPropertyFirmwareVersion, "kAudioObjectPropertyFirmwareVersion", ValueKind::kString,
     kAny},
    {kAudioObjectPropertyOwnedObjects, "kAudioObjectPropertyOwnedObjects", ValueKind::kObjectList,
     kAny},
    {kAudioObjectPropertyIdentify, "kAudioObjectPropertyIdentify", ValueKind::kUInt32, kAny},
    {kAudioObjectPropertyControlList, "kAudioObjectPropertyControlList", ValueKind::kObjectList,
     kAny},
    {kAudioPlugInPropertyBundleID, "kAudioPlugInPropertyBundleID", ValueKind::kString, kPlugIn},
    {kAudioPlugInPropertyBoxList, "kAudioPlugInPropertyBoxList", ValueKind::kObjectList, kPlugIn},
    {kAudioPlugInPropertyTranslateUIDToBox, "kAudioPlugInPropertyTranslateUIDToBox",
     ValueKind::kTranslateUID, kPlugIn},
    {kAudioPlugInPropertyDeviceList, "kAudioPlugInPropertyDeviceList", ValueKind::kObjectList,
     kPlugIn},
    {kAudioPlugInPropertyTranslateUIDToDevice, "kAudioPlugInPropertyTranslateUIDToDevice",
     ValueKind::kTranslateUID, kPlugIn},
    {kAudioPlugInPropertyResourceBundle, "kAudioPlugInPropertyResourceBundle", ValueKind::kString,
     kPlugIn},
    {kAudioBoxPropertyBoxUID, "kAudioBoxPropertyBoxUID", ValueKind::kString, kBox},
    {kAudioBoxPropertyTransportType, "kAudioBoxPropertyTransportType", ValueKind::kFourCC, kBox},
    {kAudioBoxPropertyHasAudio, "kAudioBoxPropertyHasAudio", ValueKind::kBool, kBox},
    {kAudioBoxPropertyHasVideo, "kAudioBoxPropertyHasVideo", ValueKind::kBool, kBox},
    {kAudioBoxPropertyHasMIDI, "kAudioBoxPropertyHasMIDI", ValueKind::kBool, kBox},
    {kAudioBoxPropertyIsProtected, "kAudioBoxPropertyIsProtected", ValueKind::kBool, kBox},
    {kAudioBoxPropertyAcquired, "kAudioBoxPropertyAcquired", ValueKind::kBool, kBox},
    {kAudioBoxPropertyAcquisitionFailed, "kAudioBoxPropertyAcquisitionFailed", ValueKind::kBool,
     kBox},
    {kAudioBoxPropertyDeviceList, "kAudioBoxPropertyDeviceList", ValueKind::kObjectList, kBox},
    {kAudioDevicePropertyDeviceUID, "kAudioDevicePropertyDeviceUID", ValueKind::kString, kDevice},
    {kAudioDevicePropertyModelUID, "kAudioDevicePropertyModelUID", ValueKind::kString, kDevice},
    {kAudioDevicePropertyTransportType, "kAudioDevicePropertyTransportType", ValueKind::kFourCC,
     kDevice},
    {kAudioDevicePropertyRelatedDevices, "kAudioDevicePropertyRelatedDevices",
     ValueKind::kObjectList, kDevice},
    {kAudioDevicePropertyClockDomain, "kAudioDevicePropertyClockDomain", ValueKind::kUInt32,
     kDevice},
    {kAudioDevicePropertyDeviceIsAlive, "kAudioDevicePropertyDeviceIsAlive", ValueKind::kBool,
     kDevice},
    {kAudioDevicePropertyDeviceIsRunning, "kAudioDevicePropertyDeviceIsRunning", ValueKind::kBool,
     kDevice},
    {kAudioDevicePropertyDeviceCanBeDefaultDevice, "kAudioDevicePropertyDeviceCanBeDefaultDevice",
     ValueKind::kBool, kDevice},
    {kAudioDevicePropertyDeviceCanBeDefaultSystemDevice,
     "kAudioDevicePropertyDeviceCanBeDefaultSystemDevice", ValueKind::kBool, kDevice},
    {kAudioDevicePropertyLatency, "kAudioDevicePropertyLatency", ValueKind::kUInt32, kDevice},
    {kAudioDevicePropertySafetyOffset, "kAudioDevicePropertySafetyOffset", ValueKind::kUInt32,
     kDevice},
    {kAudioDevicePropertyStreams, "kAudioDevicePropertyStreams", ValueKind::kObjectList, kDevice},
    {kAudioDevicePropertyNominalSampleRate, "kAudioDevicePropertyNominalSampleRate",
     ValueKind::kRate, kDevice},
    {kAudioDevicePropertyAvailableNominalSampleRates,
     "kAudioDevicePropertyAvailableNominalSampleRates", ValueKind::kValueRangeList, kDevice},
    {kAudioDevicePropertyZeroTimeStampPeriod, "kAudioDevicePropertyZeroTimeStampPeriod",
     ValueKind::kUInt32, kDevice},
    {kAudioDevicePropertyIsHidden, "kAudioDevicePropertyIsHidden", ValueKind::kBool, kDevice},
    {kAudioDevicePropertyIcon, "kAudioDevicePropertyIcon", ValueKind::kURL, kDevice},
    {kAudioDevicePropertyPreferredChannelsForStereo,
     "kAudioDevicePropertyPreferredChannelsForStereo", ValueKind::kChannelPair, kDevice},
    {kAudioDevicePropertyPreferredChannelLayout, "kAudioDevicePropertyPreferredChannelLayout",
     ValueKind::kChannelLayout, kDevice},
    {kAudioStreamPropertyIsActive, "kAudioStreamPropertyIsActive", ValueKind::kBool, kStream},
    {kAudioStreamPropertyDirection, "kAudioStreamPropertyDirection", ValueKind::kDirection,
     kStream},
    {kAudioStreamPropertyTerminalType, "kAudioStreamPropertyTerminalType", ValueKind::kFourCC,
     kStream},
    {kAudioStreamPropertyStartingChannel, "kAudioStreamPropertyStartingChannel", ValueKind::kUInt32,
     kStream},
    {kAudioStreamPropertyLatency, "kAudioStreamPropertyLatency", ValueKind::kUInt32, kStream},
    {kAudioStreamPropertyVirtualFormat, "kAudioStreamPropertyVirtualFormat", ValueKind::kFormat,
     kStream},
    {kAudioStreamPropertyAvailableVirtualFormats, "kAudioStreamPropertyAvailableVirtualFormats",
     ValueKind::kFormatList, kStream},
    {kAudioStreamPropertyPhysicalFormat, "kAudioStreamPropertyPhysicalFormat", ValueKind::kFormat,
     kStream},
    {kAudioStreamPropertyAvailablePhysicalFormats, "kAudioStreamPropertyAvailablePhysicalFormats",
     ValueKind::kFormatList, kStream},
    {kAudioControlPropertyScope, "kAudioControlPropertyScope", ValueKind::kFourCC, kControl},
    {kAudioControlPropertyElement, "kAudioControlPropertyElement", ValueKind::kUInt32, kControl},
    {kAudioLevelControlPropertyScalarValue, "kAudioLevelControlPropertyScalarValue",
     ValueKind::kScalar, kVolume},
    {kAudioLevelControlPropertyDecibelValue, "kAudioLevelControlPropertyDecibelValue",
     ValueKind::kDecibels, kVolume},
    {kAudioLevelControlPropertyDecibelRange, "kAudioLevelControlPropertyDecibelRange",
     ValueKind::kValueRange, kVolume},
    {kAudioLevelControlPropertyConvertScalarToDecibels,
     "kAudioLevelControlPropertyConvertScalarToDecibels", ValueKind::kConverter, kVolume},
    {kAudioLevelControlPropertyConvertDecibelsToScalar,
     "kAudioLevelControlPropertyConvertDecibelsToScalar", ValueKind::kConverter, kVolume},
    {kAudioBooleanControlPropertyValue, "kAudioBooleanControlPropertyValue", ValueKind::kBool,
     kMute},
    {kAudioSelectorControlPropertyCurrentItem, "kAudioSelectorControlPropertyCurrentItem",
     ValueKind::kUInt32, kDataSource},
    {kAudioSelectorControlPropertyAvailableItems, "kAudioSelectorControlPropertyAvailableItems",
     ValueKind::kObjectList, kDataSource},
    {kAudioSelectorControlPropertyItemName, "kAudioSelectorControlPropertyItemName",
     ValueKind::kItemName, kDataSource},
};

// Reads the data as an array of T, which must be trivially copyable. The division rounds down, so
// an incomplete item at the end is dropped: 10 bytes read as UInt32 give 2 items.
template <typename T>
std::vector<T> Items(const std::vector<std::byte>& data) {
  std::vector<T> items(data.size() / sizeof(T));
  // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
  if (!items.empty()) std::memcpy(items.data(), data.data(), items.size() * sizeof(T));
  return items;
}

// Reads one T from the front of the data and ignores what follows it. Data that is too short gives
// nullopt, which the decoders take as "leave the output as it was".
template <typename T>
std::optional<T> One(const std::vector<std::byte>& data) {
  if (data.size() < sizeof(T)) return std::nullopt;
  T value;
  // Copied rather than read through a cast pointer, since no T object lives in the byte vector.
  std::memcpy(&value, data.data(), sizeof value);
  return value;
}

std::string Number(double value) {
  std::ostringstream out;
  out.precision(10);
  out << value;
  return out.str();
}

// The IDs 2 and 3 give "[2, 3]", and an empty list gives "[]".
std::string ListText(const std::vector<UInt32>& ids) {
  std::string text = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) text += (i ? ", " : "") + std::to_string(ids[i]);
  return text + "]";
}

// The fields stay plain numbers, except the format ID, which is written as its character code.
// DecodeFormatList adds a rate range to the object this returns, so it must remain a JSON object.
nlohmann::json FormatJson(const AudioStreamBasicDescription& f) {
  return {{"sampleRate", f.mSampleRate},
          {"formatID", FourCharCodeText(f.mFormatID)},
          {"formatFlags", f.mFormatFlags},
          {"bytesPerPacket", f.mBytesPerPacket},
          {"framesPerPacket", f.mFramesPerPacket},
          {"bytesPerFrame", f.mBytesPerFrame},
          {"channelsPerFrame", f.mChannelsPerFrame},
          {"bitsPerChannel", f.mBitsPerChannel}};
}

// The flags appear twice, as the raw number and as the two bits read from it: flags 9 print as
// "flags 9 (float, packed)". Anything without the float bit is called int, whether or not it is
// signed.
std::string FormatText(const AudioStreamBasicDescription& f) {
  std::ostringstream out;
  out << Number(f.mSampleRate) << " Hz " << QuotedCode(f.mFormatID) << " flags " << f.mFormatFlags
      << ((f.mFormatFlags & kAudioFormatFlagIsFloat) ? " (float" : " (int")
      << ((f.mFormatFlags & kAudioFormatFlagIsPacked) ? ", packed)" : ")") << ", "
      << f.mChannelsPerFrame << " ch x " << f.mBitsPerChannel << " bit, " << f.mBytesPerFrame
      << " bytes/frame, " << f.mFramesPerPacket << " frame/packet";
  return out.str();
}

// Short words for the text form only. DecodeChannelLayout puts the label's number in the JSON, so
// a label shown as "other" can still be told apart there.
const char* LabelText(UInt32 label) {
  switch (label) {
    case kAudioChannelLabel_Left:
      return "left";
    case kAudioChannelLabel_Right:
      return "right";
    case kAudioChannelLabel_Center:
      return "center";
    case kAudioChannelLabel_Unused:
      return "unused";
    default:
      return "other";
  }
}

// The data holds a CFStringRef, not characters, and by the platform's convention releasing it
// falls to the caller, hence the CfRef. A null reference sets only the text, to "(none)"; data too
// short for a reference changes nothing.
void DecodeString(const std::vector<std::byte>& data, PropertyValue& out) {
  if (auto v = One<CFStringRef>(data)) {
    CfRef<CFStringRef> owned(*v);
    if (owned) {
      out.json = ToStdString(owned.get());
      out.text = "\"" + out.json.get<std::string>() + "\"";
    } else {
      out.text = "(none)";
    }
  }
}

// Works as DecodeString does, except that a null reference leaves both the text and the JSON as
// they were.
void DecodeURL(const std::vector<std::byte>& data, PropertyValue& out) {
  if (auto v = One<CFURLRef>(data)) {
    CfRef<CFURLRef> owned(*v);
    if (owned) {
      // CFURLGetString returns a string that still belongs to the URL, so it gets no CfRef of its
      // own and must be converted while owned is alive.
      out.json = ToStdString(CFURLGetString(owned.get()));
      out.text = out.json.get<std::string>();
    }
  }
}

// One range, or a list of them; a single value where a range's two ends are the same.
void DecodeRanges(bool list, const std::vector<std::byte>& data, PropertyValue& out) {
  // The text is appended to below, so out.text has to be empty on entry; ReadProperty passes a
  // fresh value.
  const auto ranges = Items<AudioValueRange>(data);
  out.json = nlohmann::json::array();
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    // The JSON keeps both ends even where they are equal, while the text folds them: 44100 to
    // 44100 and 48000 to 96000 read "44100, 48000..96000".
    out.json.push_back({ranges[i].mMinimum, ranges[i].mMaximum});
    out.text +=
        (i ? ", " : "") + (ranges[i].mMinimum == ranges[i].mMaximum
                               ? Number(ranges[i].mMinimum)
                               : Number(ranges[i].mMinimum) + ".." + Number(ranges[i].mMaximum));
  }
  // A property that is a single range gives [low, high] rather than [[low, high]]. The assignment
  // takes its argument by value, so the element is copied out before the array holding it is
  // replaced.
  if (!list && ranges.size() == 1) out.json = out.json[0];
}

// The JSON has each format in full with its rate range; the text has the number of formats, their
// rates and the details of the first only. Two formats could read "2 formats: 44100 48000 Hz; the
// first: ...", and an empty list reads "0 formats:".
void DecodeFormatList(const std::vector<std::byte>& data, PropertyValue& out) {
  const auto formats = Items<AudioStreamRangedDescription>(data);
  out.json = nlohmann::json::array();
  out.text = std::to_string(formats.size()) + " formats:";
  for (const auto& f : formats) {
    auto entry = FormatJson(f.mFormat);
    entry["rateRange"] = {f.mSampleRateRange.mMinimum, f.mSampleRateRange.mMaximum};
    out.json.push_back(entry);
    out.text += " " + Number(f.mFormat.mSampleRate);
  }
  if (!formats.empty()) out.text += " Hz; the first: " + FormatText(formats[0].mFormat);
}

// The layout's head and as many of its channel descriptions as the data holds.
void DecodeChannelLayout(const std::vector<std::byte>& data, PropertyValue& out) {
  // The struct declares one channel description at its end, so its sizeof is more than a layout
  // without descriptions needs. The offset of that member is the real minimum size.
  if (data.size() < offsetof(AudioChannelLayout, mChannelDescriptions)) return;
  // Only the fields ahead of the descriptions are filled in, so head.mChannelDescriptions must not
  // be read; the loop copies each description from the data instead.
  AudioChannelLayout head;
  std::memcpy(&head, data.data(), offsetof(AudioChannelLayout, mChannelDescriptions));
  const std::size_t available = (data.size() - offsetof(AudioChannelLayout, mChannelDescriptions)) /
                                sizeof(AudioChannelDescription);
  // The count in the head is the driver's claim, and the bytes received set the limit. With a
  // 12-byte head and 20-byte descriptions, 52 bytes hold (52 - 12) / 20 = 2, so a claim of 4 is
  // cut to 2 and the loop stays inside the data.
  const std::size_t count = std::min<std::size_t>(head.mNumberChannelDescriptions, available);
  out.json = {{"tag", head.mChannelLayoutTag}, {"bitmap", head.mChannelBitmap}};
  out.text =
      "tag " + std::to_string(head.mChannelLayoutTag) + ", " + std::to_string(count) + " channels:";
  // A reference into out.json, which must not be assigned anew while the loop appends through it.
  auto& channels = out.json["channels"] = nlohmann::json::array();
  for (std::size_t i = 0; i < count; ++i) {
    AudioChannelDescription d;
    std::memcpy(&d, data.data() + offsetof(AudioChannelLayout, mChannelDescriptions) + i * sizeof d,
                sizeof d);
    channels.push_back(
        {{"label", d.mChannelLabel},
         {"flags", d.mChannelFlags},
         {"coordinates", {d.mCoordinates[0], d.mCoordinates[1], d.mCoordinates[2]}}});
    out.text += std::string(" ") + LabelText(d.mChannelLabel);
  }
}

// Fills in the JSON and the text but leaves the status alone. For a single value, data that is too
// short leaves the output untouched; for a list, empty data gives an empty list. The switch has no
// default, so a compiler can warn when a new ValueKind is not handled.
void Decode(ValueKind kind, const std::vector<std::byte>& data, PropertyValue& out) {
  switch (kind) {
    case ValueKind::kUInt32:
    case ValueKind::kObjectID:
      if (auto v = One<UInt32>(data)) {
        out.json = *v;
        out.text = std::to_string(*v);
      }
      return;
    case ValueKind::kBool:
      if (auto v = One<UInt32>(data)) {
        // Any number but 0 counts as true, and the text keeps the number itself: 2 becomes true in
        // the JSON and "2 (yes)" in the text.
        out.json = *v != 0;
        out.text = std::to_string(*v) + (*v ? " (yes)" : " (no)");
      }
      return;
    case ValueKind::kDirection:
      if (auto v = One<UInt32>(data)) {
        // The JSON keeps the raw number, and only the text explains it: 0 is output, anything else
        // input.
        out.json = *v;
        out.text = std::to_string(*v) + (*v ? " (input)" : " (output)");
      }
      return;
    case ValueKind::kClass:
    case ValueKind::kFourCC:
      if (auto v = One<UInt32>(data)) {
        out.json = FourCharCodeText(*v);
        out.text = QuotedCode(*v);
      }
      return;
    case ValueKind::kObjectList: {
      const auto ids = Items<UInt32>(data);
      out.json = ids;
      out.text = ListText(ids);
      return;
    }
    case ValueKind::kChannelPair: {
      const auto channels = Items<UInt32>(data);
      out.json = channels;
      out.text = ListText(channels);
      return;
    }
    case ValueKind::kString:
      DecodeString(data, out);
      return;
    case ValueKind::kURL:
      DecodeURL(data, out);
      return;
    case ValueKind::kRate:
      if (auto v = One<Float64>(data)) {
        out.json = *v;
        out.text = Number(*v) + " Hz";
      }
      return;
    case ValueKind::kScalar:
      if (auto v = One<Float32>(data)) {
        out.json = *v;
        out.text = Number(*v);
      }
      return;
    case ValueKind::kDecibels:
      if (auto v = One<Float32>(data)) {
        // The Float32 is widened to double in the JSON, so a level with no exact binary form shows
        // more digits there than were set.
        out.json = *v;
        out.text = Number(*v) + " dB";
      }
      return;
    case ValueKind::kValueRange:
    case ValueKind::kValueRangeList:
      DecodeRanges(kind == ValueKind::kValueRangeList, data, out);
      return;
    case ValueKind::kFormat:
      if (auto v = One<AudioStreamBasicDescription>(data)) {
        out.json = FormatJson(*v);
        out.text = FormatText(*v);
      }
      return;
    case ValueKind::kFormatList:
      DecodeFormatList(data, out);
      return;
    case ValueKind::kChannelLayout:
      DecodeChannelLayout(data, out);
      return;
    case ValueKind::kTranslateUID:
    case ValueKind::kItemName:
    case ValueKind::kConverter:
      return;  // read with a qualifier or an input, see ReadProperty
  }
}

// Takes a quoted code of four characters or a number, and throws std::invalid_argument for
// anything else. The code is packed with its first character highest: 'abcd' gives 0x61626364.
UInt32 ParseUInt32(const std::string& text) {
  if (text.size() == 6 && text.front() == '\'' && text.back() == '\'') {
    UInt32 code = 0;
    // Without the cast, a character above 0x7F would be sign-extended where char is signed, and
    // would overwrite the characters already shifted in.
    for (char c : text.substr(1, 4)) code = (code << 8) | static_cast<unsigned char>(c);
    return code;
  }
  char* end = nullptr;
  // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would
  // otherwise reject a good number.
  errno = 0;
  // Base 0 lets the prefix choose the base: "0x10" is 16, "010" is octal 8 and "10" is 10.
  const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
  // Empty text needs its own test, because strtoull returns 0 for it with end at the terminator.
  // The minus needs one because strtoull negates instead of failing: "-18446744073709551615" would
  // come out as 1. The test on end refuses trailing characters, such as the x in "12x".
  if (text.empty() || text[0] == '-' || *end != '\0' || errno == ERANGE || value > 0xFFFFFFFFull) {
    throw std::invalid_argument("\"" + text + "\" is not a 32-bit unsigned number");
  }
  return static_cast<UInt32>(value);
}

// Text that is none of the words goes on to ParseUInt32, so a number such as 2 is passed on as it
// is and not reduced to 1, and an unknown word throws there.
UInt32 ParseFlag(const std::string& text) {
  const std::string lower = Lower(text);
  if (lower == "1" || lower == "true" || lower == "yes" || lower == "on") return 1;
  if (lower == "0" || lower == "false" || lower == "no" || lower == "off") return 0;
  return ParseUInt32(text);
}

// The number of bytes comes from T, so the argument must already have the property's own type: a
// Float32 gives 4 bytes, a double 8. For a CFStringRef only the reference is copied, and the
// string has to be kept alive elsewhere.
template <typename T>
std::vector<std::byte> Bytes(const T& value) {
  std::vector<std::byte> data(sizeof value);
  std::memcpy(data.data(), &value, sizeof value);
  return data;
}

}  // namespace

// The span looks into a constant of static lifetime, so callers may keep it, and pointers to its
// rows, without limit.
std::span<const PropertyInfo> PropertyCatalog() { return kCatalog; }

// Prefers the row made for this kind of object, so that a selector shared by devices and streams
// gets the stream's name on a stream. The second pass ignores the kind, so a result does not prove
// that the object has the property: a device selector asked of a box still finds the device's row.
// Null means that the selector is not in the table.
const PropertyInfo* FindProperty(AudioObjectPropertySelector selector, ObjectKind kind) {
  for (const auto& info : kCatalog) {
    if (info.selector == selector && (info.kinds & Bits(kind))) return &info;
  }
  for (const auto& info : kCatalog) {
    if (info.selector == selector) return &info;
  }
  return nullptr;
}

std::string PropertyName(AudioObjectPropertySelector selector, ObjectKind kind) {
  const PropertyInfo* info = FindProperty(selector, kind);
  return info ? info->name : QuotedCode(selector);
}

// Accepts a full constant name, matched with its exact case, or a code of one to four characters
// with or without single quotes. Short codes are padded with spaces, so "uid" becomes 'uid ', or
// 0x75696420.
std::optional<AudioObjectPropertySelector> ParseSelector(const std::string& text) {
  for (const auto& info : kCatalog) {
    if (text == info.name) return info.selector;
  }
  std::string code = text;
  // A lone quote is both the first and the last character; the size test keeps it out, since
  // size() - 2 would wrap around.
  if (code.size() >= 2 && code.front() == '\'' && code.back() == '\'')
    code = code.substr(1, code.size() - 2);
  // Tested after the quotes are gone, so '' is refused as empty, and a quoted code may have six
  // characters in all. A misspelt constant name usually ends here too, being longer than four.
  if (code.empty() || code.size() > 4) return std::nullopt;
  code.resize(4, ' ');
  UInt32 value = 0;
  for (char c : code) {
    // Limits codes to printable ASCII. Where char is signed, a byte above 0x7F is negative and
    // fails the first comparison; where it is unsigned, it fails the second.
    if (c < 0x20 || c > 0x7E) return std::nullopt;
    value = (value << 8) | static_cast<unsigned char>(c);
  }
  return value;
}

// Takes the four-character code or the plain word for these five scopes. Another code gives
// nullopt, even one that a driver might define for itself.
std::optional<AudioObjectPropertyScope> ParseScope(const std::string& text) {
  const std::string lower = Lower(text);
  if (lower == "glob" || lower == "global") return kAudioObjectPropertyScopeGlobal;
  if (lower == "inpt" || lower == "input") return kAudioObjectPropertyScopeInput;
  if (lower == "outp" || lower == "output") return kAudioObjectPropertyScopeOutput;
  if (lower == "ptru" || lower == "play-through") return kAudioObjectPropertyScopePlayThrough;
  if (lower == "****" || lower == "wildcard") return kAudioObjectPropertyScopeWildcard;
  return std::nullopt;
}

std::string ScopeText(AudioObjectPropertyScope scope) { return FourCharCodeText(scope); }

// Matches the exact class only, so a class derived from one of these counts as kOther. So does 0,
// which KindOfObject passes when the class cannot be read.
ObjectKind KindOfClass(AudioClassID classID) {
  switch (classID) {
    case kAudioPlugInClassID:
      return ObjectKind::kPlugIn;
    case kAudioBoxClassID:
      return ObjectKind::kBox;
    case kAudioDeviceClassID:
      return ObjectKind::kDevice;
    case kAudioStreamClassID:
      return ObjectKind::kStream;
    case kAudioVolumeControlClassID:
      return ObjectKind::kVolume;
    case kAudioMuteControlClassID:
      return ObjectKind::kMute;
    case kAudioDataSourceControlClassID:
      return ObjectKind::kDataSource;
    default:
      return ObjectKind::kOther;
  }
}

// Asks the driver on each call and does not report failure: an object that does not exist looks
// the same as one of an unknown class, kOther.
ObjectKind KindOfObject(const Driver& driver, AudioObjectID object) {
  return KindOfClass(
      driver.GetValue<UInt32>(object, Address(kAudioObjectPropertyClass)).value_or(0));
}

const char* KindName(ObjectKind kind) {
  switch (kind) {
    case ObjectKind::kPlugIn:
      return "plug-in";
    case ObjectKind::kBox:
      return "box";
    case ObjectKind::kDevice:
      return "device";
    case ObjectKind::kStream:
      return "stream";
    case ObjectKind::kVolume:
      return "volume control";
    case ObjectKind::kMute:
      return "mute control";
    case ObjectKind::kDataSource:
      return "data source control";
    default:
      return "object";
  }
}

// Properties that cannot be read become 0 or an empty name instead of an error, so a summary comes
// back for an invalid ID as well.
ObjectSummary Summarise(const Driver& driver, AudioObjectID object) {
  ObjectSummary summary;
  summary.id = object;
  summary.classID = driver.GetValue<UInt32>(object, Address(kAudioObjectPropertyClass)).value_or(0);
  summary.kind = KindOfClass(summary.classID);
  summary.owner = driver.GetValue<UInt32>(object, Address(kAudioObjectPropertyOwner)).value_or(0);
  if (driver.Has(object, Address(kAudioObjectPropertyName))) {
    summary.name = driver.GetString(object, Address(kAudioObjectPropertyName)).value_or("");
  }
  // Builds a name for an object that publishes none or an empty one. Scope is tried first, then
  // direction, which gives names such as "input volume control" or "output stream"; an object with
  // neither is called by its kind alone.
  if (summary.name.empty()) {
    std::string side;
    if (auto scope = driver.GetValue<UInt32>(object, Address(kAudioControlPropertyScope))) {
      // Any scope other than input is called output here, the global one included.
      side = *scope == kAudioObjectPropertyScopeInput ? "input " : "output ";
    } else if (auto direction =
                   driver.GetValue<UInt32>(object, Address(kAudioStreamPropertyDirection))) {
      side = *direction ? "input " : "output ";
    }
    summary.name = side + KindName(summary.kind);
  }
  summary.owned = driver.GetObjectList(object, Address(kAudioObjectPropertyOwnedObjects));
  return summary;
}

// Takes a decimal ID, "plugin", "box", "device", or a side with a kind, such as "input-volume". A
// number is returned without asking the driver whether such an object exists; the other words,
// "plugin" apart, need an object that is really there.
std::optional<AudioObjectID> ResolveObject(const Driver& driver, const std::string& text) {
  // all_of is true for empty text, which strtoul would then turn into object 0, hence the first
  // test. The lambda takes unsigned char because isdigit is undefined for negative values.
  if (!text.empty() &&
      std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); })) {
    const unsigned long id = std::strtoul(text.c_str(), nullptr, 10);
    // With a 64-bit long, a number too large for strtoul comes back as the largest value and is
    // refused here as well.
    if (id > 0xFFFFFFFFul) return std::nullopt;
    return static_cast<AudioObjectID>(id);
  }
  const std::string name = Lower(text);
  if (name == "plugin" || name == "plug-in") return kPlugInObject;

  // Everything else is found by walking the tree the plug-in publishes.
  std::vector<AudioObjectID> pending{kPlugInObject}, all;
  // The walk takes the last entry first, so of two children 2 and 3, object 3 and what it owns
  // come before 2; where several objects fit a word, this order decides which is returned. The
  // limit of 1024 ends the walk for a driver whose lists never stop yielding new IDs.
  while (!pending.empty() && all.size() < 1024) {
    const AudioObjectID id = pending.back();
    pending.pop_back();
    all.push_back(id);
    for (AudioObjectID child :
         driver.GetObjectList(id, Address(kAudioObjectPropertyOwnedObjects))) {
      // Objects already visited are not queued again, so a child that lists its parent does not
      // cause an endless loop.
      if (std::find(all.begin(), all.end(), child) == all.end()) pending.push_back(child);
    }
  }
  std::string side, what = name;
  // rfind with position 0 looks only at the start of the name. "input-stream" splits into side
  // "input" and what "stream"; without a prefix, side stays empty.
  if (name.rfind("input-", 0) == 0) side = "input", what = name.substr(6);
  if (name.rfind("output-", 0) == 0) side = "output", what = name.substr(7);
  for (AudioObjectID id : all) {
    const ObjectKind kind = KindOfObject(driver, id);
    const bool wantSide = !side.empty();
    bool isInput = false;
    if (kind == ObjectKind::kStream) {
      isInput =
          driver.GetValue<UInt32>(id, Address(kAudioStreamPropertyDirection)).value_or(0) != 0;
    } else if (kind == ObjectKind::kVolume || kind == ObjectKind::kMute ||
               kind == ObjectKind::kDataSource) {
      isInput = driver.GetValue<UInt32>(id, Address(kAudioControlPropertyScope)).value_or(0) ==
                kAudioObjectPropertyScopeInput;
    }
    // A box or device has isInput false and so gets past this for "output-box"; the !wantSide
    // tests below are what refuse it.
    if (wantSide && isInput != (side == "input")) continue;
    // Streams and controls need a side and the box and device must have none, so a bare "volume"
    // finds nothing instead of picking one of the two sides.
    const bool match = (what == "box" && kind == ObjectKind::kBox && !wantSide) ||
                       (what == "device" && kind == ObjectKind::kDevice && !wantSide) ||
                       (wantSide && what == "stream" && kind == ObjectKind::kStream) ||
                       (wantSide && what == "volume" && kind == ObjectKind::kVolume) ||
                       (wantSide && what == "mute" && kind == ObjectKind::kMute) ||
                       (wantSide && what == "source" && kind == ObjectKind::kDataSource);
    if (match) return id;
  }
  return std::nullopt;
}

// Reads one property and describes it, choosing the method by info's value kind; without info the
// value is taken as a UInt32. Most kinds need just one read, but three need something passed in: a
// UID, an item ID or a number to convert. A failure is not thrown but comes back in the value's
// status and text.
PropertyValue ReadProperty(const Driver& driver, AudioObjectID object,
                           const AudioObjectPropertyAddress& address, const PropertyInfo* info) {
  PropertyValue value;
  std::vector<std::byte> data;
  const ValueKind kind = info ? info->kind : ValueKind::kUInt32;
  if (kind == ValueKind::kTranslateUID) {
    // The UID to translate is the one the device itself reports.
    const std::string uid =
        driver.GetString(kDeviceID, Address(kAudioDevicePropertyDeviceUID)).value_or("");
    CfRef<CFStringRef> qualifier = MakeCfString(uid);
    // The qualifier is passed as the address of the reference, so it needs a variable of its own,
    // and qualifier has to keep the string alive until the call returns.
    CFStringRef ref = qualifier.get();
    value.status = driver.Get(object, address, data, &ref, sizeof ref);
    if (value.status == 0) {
      const UInt32 id = One<UInt32>(data).value_or(0);
      value.json = {{"uid", uid}, {"object", id}};
      value.text = "\"" + uid + "\" -> " + std::to_string(id);
    }
  } else if (kind == ValueKind::kItemName) {
    const auto items =
        driver.GetObjectList(object, Address(kAudioSelectorControlPropertyAvailableItems));
    value.json = nlohmann::json::object();
    for (UInt32 item : items) {
      // The item's ID goes in as the qualifier, one call for each name. The first failure ends the
      // loop, and the error text below then replaces the names gathered so far.
      value.status = driver.Get(object, address, data, &item, sizeof item);
      if (value.status != 0) break;
      // A fresh value each time round, since Decode leaves its output alone when the data is too
      // short and the previous item's name would show again.
      PropertyValue name;
      Decode(ValueKind::kString, data, name);
      value.json[std::to_string(item)] = name.json;
      value.text += (value.text.empty() ? "" : ", ") + std::to_string(item) + ": " + name.text;
    }
  } else if (kind == ValueKind::kConverter) {
    // Shown by a sample conversion: the buffer holds the input and comes back with the result.
    const bool toDecibels = address.mSelector == kAudioLevelControlPropertyConvertScalarToDecibels;
    Float32 sample = toDecibels ? 0.5f : -6.0f;
    // Kept aside because the call overwrites sample with its result, and the text shows both.
    const Float32 input = sample;
    UInt32 size = sizeof sample;
    // Calls the interface directly, as the buffer has to carry the input to the driver; size goes
    // in as the bytes available and is the driver's to update.
    value.status = driver->GetPropertyData(driver.ref(), object, 0, &address, 0, nullptr,
                                           sizeof sample, &size, &sample);
    // The converters keep a curve of their own: the control's scalar says otherwise.
    if (value.status == 0) {
      value.json = {{"in", input}, {"out", sample}};
      value.text =
          toDecibels ? Number(input) + " -> " + Number(sample) +
                           " dB (the converter's curve; as the control's scalar, " + Number(input) +
                           " is " + Number(VolumeDecibelsForScalar(input)) + " dB)"
                     : Number(input) + " dB -> " + Number(sample) +
                           " (the converter's curve; the control's scalar for " + Number(input) +
                           " dB is " + Number(VolumeScalarForDecibels(input)) + ")";
    }
  } else {
    value.status = driver.Get(object, address, data);
    if (value.status == 0) Decode(kind, data, value);
  }
  // One place for failures of each kind above. It overwrites whatever was gathered before the
  // failure, so a partial result is not shown as a whole one.
  if (value.status != 0) {
    value.json = nullptr;
    value.text = "(error: " + StatusWords(value.status) + ")";
  }
  return value;
}

// Gives the word that ResolveObject takes, such as "input-mute", and the number for kinds that
// have no word, which it takes too. If two objects share a side and a kind they get the same word,
// and ResolveObject returns only one of them.
std::string ObjectUserName(const Driver& driver, AudioObjectID object) {
  const ObjectKind kind = KindOfObject(driver, object);
  std::string what;
  bool input = false;
  switch (kind) {
    case ObjectKind::kPlugIn:
      return "plugin";
    case ObjectKind::kBox:
      return "box";
    case ObjectKind::kDevice:
      return "device";
    case ObjectKind::kStream:
      what = "stream";
      // An unreadable direction counts as 0, so such a stream is named as an output, which agrees
      // with how ResolveObject matches it.
      input = driver.GetValue<UInt32>(object, Address(kAudioStreamPropertyDirection)).value_or(0);
      break;
    case ObjectKind::kVolume:
    case ObjectKind::kMute:
    case ObjectKind::kDataSource:
      what = kind == ObjectKind::kVolume ? "volume" : kind == ObjectKind::kMute ? "mute" : "source";
      input = driver.GetValue<UInt32>(object, Address(kAudioControlPropertyScope)).value_or(0) ==
              kAudioObjectPropertyScopeInput;
      break;
    default:
      return std::to_string(object);
  }
  return (input ? "input-" : "output-") + what;
}

// Explains why a property could not be set, asking the driver what would have been allowed. A
// status without an explanation here falls back to StatusWords.
std::string RefusalText(const Driver& driver, AudioObjectID object,
                        const AudioObjectPropertyAddress& address, OSStatus status) {
  const ObjectKind kind = KindOfObject(driver, object);
  const AudioObjectPropertySelector selector = address.mSelector;
  std::string why;
  switch (status) {
    case kAudioHardwareUnknownPropertyError:
      // The status alone does not tell a missing property from one that cannot be written. If the
      // object does have it, the refusal was about writing.
      if (driver.Has(object, address)) {
        why = "read-only";
      } else {
        why = std::string("the ") + KindName(kind) + " has no property " + QuotedCode(selector) +
              " in scope " + ScopeText(address.mScope);
      }
      break;
    case kAudioHardwareIllegalOperationError:
      if (selector == kAudioDevicePropertyNominalSampleRate ||
          selector == kAudioStreamPropertyVirtualFormat ||
          selector == kAudioStreamPropertyPhysicalFormat) {
        std::vector<std::byte> data;
        // The rates are read from the device even when a stream's format was refused, as the
        // available rates are a device property.
        driver.Get(kDeviceID, Address(kAudioDevicePropertyAvailableNominalSampleRates), data);
        std::string rates;
        for (const auto& range : Items<AudioValueRange>(data)) {
          // Ranges are written out in words: 44100 alone and 48000 to 96000 give "44100, 48000 to
          // 96000".
          rates += (rates.empty() ? "" : ", ") + Number(range.mMinimum);
          if (range.mMaximum != range.mMinimum) rates += " to " + Number(range.mMaximum);
        }
        why = "not one of the device's rates: " + rates;
      } else if (selector == kAudioSelectorControlPropertyCurrentItem) {
        std::string items;
        for (UInt32 item :
             driver.GetObjectList(object, Address(kAudioSelectorControlPropertyAvailableItems)))
          items += (items.empty() ? "" : ", ") + std::to_string(item);
        why = "not one of the control's items: " + items;
      } else if (selector == kAudioLevelControlPropertyScalarValue ||
                 selector == kAudioLevelControlPropertyDecibelValue) {
        // Numbers outside the range are the business of VolumeClampWarning, which reports them as
        // kept at a level and not as refused.
        why = "not a number";
      } else {
        why = "the value is not allowed";
      }
      break;
    case kAudioHardwareBadPropertySizeError:
      why = "the value has the wrong size for this property";
      break;
    case kAudioHardwareBadObjectError:
      why = "no such object";
      break;
    default:
      // Returns at once because StatusWords already adds the status code; going on to the last
      // line would print it twice.
      return StatusWords(status);
  }
  return why + " (" + StatusText(status) + ")";
}

// Success is the bare word "ok"; other statuses are followed by their code in brackets, so an
// unknown one can still be looked up.
std::string StatusWords(OSStatus status) {
  // Every status the platform defines for the audio object model, and the interface query's.
  static constexpr struct {
    OSStatus status;
    const char* words;
  } kWords[] = {
      // clang-format off
      {kAudioHardwareNoError, "ok"},
      {kAudioHardwareNotRunningError, "the device is not running"},
      {kAudioHardwareUnspecifiedError, "an unspecified failure"},
      {kAudioHardwareUnknownPropertyError, "no such property"},
      {kAudioHardwareBadPropertySizeError, "the wrong data size for the property"},
      {kAudioHardwareIllegalOperationError, "not allowed"},
      {kAudioHardwareBadObjectError, "no such object"},
      {kAudioHardwareBadDeviceError, "no such device"},
      {kAudioHardwareBadStreamError, "no such stream"},
      {kAudioHardwareUnsupportedOperationError, "not supported"},
      {kAudioDeviceUnsupportedFormatError, "the format is not supported"},
      {kAudioDevicePermissionsError, "permission denied"},
      {static_cast<OSStatus>(E_NOINTERFACE), "no such interface"},
      // clang-format on
  };
  for (const auto& entry : kWords) {
    if (entry.status != status) continue;
    return status == kAudioHardwareNoError
               ? entry.words
               : std::string(entry.words) + " (" + StatusText(status) + ")";
  }
  return "an unknown status (" + StatusText(status) + ")";
}

// The unit in the text chooses the property: "-6dB" gives the decibel selector with -6, and "0.5"
// the scalar selector with 0.5. The suffix has to be stripped first, because ParseNumber is given
// only what remains.
VolumeValue ParseVolumeText(const std::string& text) {
  std::string value = text;
  const bool decibels = StripSuffix(value, "db");
  return {decibels ? kAudioLevelControlPropertyDecibelValue : kAudioLevelControlPropertyScalarValue,
          static_cast<Float32>(ParseNumber(value, "a volume (\"-6dB\" or a scalar 0..1)"))};
}

// Call this after the volume has been set: it reads the control's value back to say what was kept.
// The scalar range is 0 to 1; the decibel range is the control's own, or kSilenceDecibels to 0 if
// that cannot be read. Typing "-6" as a scalar gives "-6 is below the volume's range (0 to 1)",
// then the value kept and the hint to type -6dB.
std::optional<std::string> VolumeClampWarning(const Driver& driver, AudioObjectID control,
                                              const VolumeValue& asked, const std::string& typed) {
  const bool decibels = asked.selector == kAudioLevelControlPropertyDecibelValue;
  double low = 0, high = 1;
  if (decibels) {
    const auto range = driver.DecibelRange(control);
    low = range ? range->mMinimum : kSilenceDecibels;
    high = range ? range->mMaximum : 0;
  }
  // NaN is neither above nor below a range, and would otherwise be reported as below, since every
  // comparison with it is false.
  if (std::isnan(asked.number) || (asked.number >= low && asked.number <= high))
    return std::nullopt;
  const bool above = asked.number > high;
  // Read through the selector that was asked for, so the number has the same unit as the range. If
  // it cannot be read, the nearer end of the range is shown in its place.
  const auto kept = driver.GetValue<Float32>(control, Address(asked.selector));
  const char* unit = decibels ? " dB" : "";
  std::ostringstream text;
  text << typed << " is " << (above ? "above" : "below") << " the volume's range (" << low << " to "
       << high << unit << "): it keeps "
       << (kept    ? static_cast<double>(*kept)
           : above ? high
                   : low)
       << unit;
  // A bare number is a scalar now, wherever it was typed: one meant as decibels is silence.
  if (!decibels && !above && std::isfinite(asked.number))
    text << "; for decibels, type " << asked.number << "dB";
  return text.str();
}

// Turns typed text into the bytes of the property's own type; text that does not fit throws
// std::invalid_argument. The caller must set request.selector and not the selector it passed in,
// as a volume's unit can change it.
SetRequest ParseSetValue(const Driver& driver, AudioObjectID object,
                         AudioObjectPropertySelector selector, ObjectKind kind,
                         const std::string& text) {
  SetRequest request;
  request.selector = selector;
  const PropertyInfo* info = FindProperty(selector, kind);
  // An unknown selector is treated as a UInt32, the same assumption ReadProperty makes, so what
  // was read can be typed back.
  const ValueKind valueKind = info ? info->kind : ValueKind::kUInt32;
  std::string value = text;
  switch (valueKind) {
    case ValueKind::kScalar:
    case ValueKind::kDecibels: {
      request.volume = ParseVolumeText(value);
      // "-6dB" typed for the scalar property is sent to the decibel property, and a bare "0.5"
      // typed for the decibel property goes to the scalar one.
      request.selector = request.volume->selector;
      request.data = Bytes(request.volume->number);
      return request;
    }
    case ValueKind::kRate:
      request.data = Bytes(ParseRateText(value));
      return request;
    case ValueKind::kFormat: {
      // Only the rate can be typed, so the other fields are taken from the current format. Without
      // that format there is nothing to complete the rate with, hence the error.
      auto format = driver.GetValue<AudioStreamBasicDescription>(object, Address(selector));
      if (!format) throw std::invalid_argument("the current format cannot be read");
      format->mSampleRate = ParseRateText(value);
      request.data = Bytes(*format);
      return request;
    }
    case ValueKind::kBool:
      request.data = Bytes(ParseFlag(value));
      return request;
    case ValueKind::kString:
      // request.string owns the string, while data holds just the reference to it, so the request
      // has to live until the property has been set.
      request.string = MakeCfString(value);
      if (!request.string) throw std::invalid_argument("the text is not valid UTF-8");
      request.data = Bytes(request.string.get());
      return request;
    case ValueKind::kUInt32:
    case ValueKind::kObjectID:
    case ValueKind::kFourCC:
    case ValueKind::kClass:
    case ValueKind::kDirection:
      // These five kinds share a 32-bit type, so a code may be typed in quotes or as its number,
      // and a direction as 0 or 1.
      request.data = Bytes(ParseUInt32(value));
      return request;
    default:
      // Lists, ranges, URLs, channel layouts and the kinds read with a qualifier or an input end
      // up here.
      throw std::invalid_argument(std::string("values of ") +
                                  (info ? info->name : "this property") +
                                  " cannot be given as text");
  }
}

// Finds the first control in the device's list with this exact kind and scope. A control with the
// global scope matches neither side.
std::optional<AudioObjectID> DeviceControl(const Driver& driver, ObjectKind kind, bool input) {
  const AudioObjectPropertyScope scope =
      input ? kAudioObjectPropertyScopeInput : kAudioObjectPropertyScopeOutput;
  for (AudioObjectID control :
       driver.GetObjectList(kDeviceID, Address(kAudioObjectPropertyControlList))) {
    // Comparing an empty optional with a value is false, so a control whose scope cannot be read
    // is passed over and not taken for one of the sides.
    if (KindOfObject(driver, control) == kind &&
        driver.GetValue<UInt32>(control, Address(kAudioControlPropertyScope)) == scope)
      return control;
  }
  return std::nullopt;
}

}  // namespace plugin_host
