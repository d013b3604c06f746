/*
 * Wraps the driver's C function table in calls that return C++ values. Get asks for the size and
 * then the data, and GetObjectList builds on it; the other readers use the fixed-size GetValue,
 * where a failure or an unexpected size gives no value. The calls made here pass 0 as the client
 * process ID.
 */
#include "driver.h"

#include <algorithm>

namespace plugin_host {

std::string StatusText(OSStatus status) {
  if (status == 0) return "ok";
  // The byte 0x80 is not printable, so QuotedCode would show this status only as 0x80000004.
  if (static_cast<UInt32>(status) == 0x80000004u) return "E_NOINTERFACE";
  return QuotedCode(static_cast<UInt32>(status));
}

bool Driver::Has(AudioObjectID object, const AudioObjectPropertyAddress& address) const {
  return (*ref_)->HasProperty(ref_, object, 0, &address) != 0;
}

OSStatus Driver::IsSettable(AudioObjectID object, const AudioObjectPropertyAddress& address,
                            bool& settable) const {
  Boolean flag = 0;
  const OSStatus status = (*ref_)->IsPropertySettable(ref_, object, 0, &address, &flag);
  // Written on failure too, and false unless the driver set the flag.
  settable = flag != 0;
  return status;
}

OSStatus Driver::Get(AudioObjectID object, const AudioObjectPropertyAddress& address,
                     std::vector<std::byte>& data, const void* qualifier,
                     UInt32 qualifierSize) const {
  UInt32 size = 0;
  OSStatus status =
      (*ref_)->GetPropertyDataSize(ref_, object, 0, &address, qualifierSize, qualifier, &size);
  if (status != 0) return status;
  // Never a null buffer, even for an empty list: the driver requires somewhere to write.
  data.assign(std::max<UInt32>(size, 1), std::byte{0});
  UInt32 written = 0;
  status = (*ref_)->GetPropertyData(ref_, object, 0, &address, qualifierSize, qualifier, size,
                                    &written, data.data());
  // The driver's count can shorten the result but never lengthen it: 8 bytes written of 12
  // announced leave 8. After a failure data is not meaningful, so callers must check the status
  // first.
  if (status == 0) data.resize(std::min(written, size));
  return status;
}

OSStatus Driver::Set(AudioObjectID object, const AudioObjectPropertyAddress& address,
                     const void* data, UInt32 size) const {
  return (*ref_)->SetPropertyData(ref_, object, 0, &address, 0, nullptr, size, data);
}

std::optional<std::string> Driver::GetString(AudioObjectID object,
                                             const AudioObjectPropertyAddress& address) const {
  auto string = GetValue<CFStringRef>(object, address);
  if (!string) return std::nullopt;
  // The reader owns the reference it was handed, and this releases it once the text is copied. A
  // null string gives empty text, not nullopt.
  CfRef<CFStringRef> owned(*string);
  return ToStdString(owned.get());
}

std::vector<AudioObjectID> Driver::GetObjectList(AudioObjectID object,
                                                 const AudioObjectPropertyAddress& address) const {
  std::vector<std::byte> data;
  if (Get(object, address, data) != 0) return {};
  // The division drops an incomplete last ID: 10 bytes give two.
  std::vector<AudioObjectID> ids(data.size() / sizeof(AudioObjectID));
  if (!ids.empty()) std::memcpy(ids.data(), data.data(), ids.size() * sizeof(AudioObjectID));
  return ids;
}

Float64 Driver::NominalRate() const {
  // A rate that cannot be read comes back as 0.
  return GetValue<Float64>(kDeviceID, Address(kAudioDevicePropertyNominalSampleRate)).value_or(0.0);
}

std::optional<AudioValueRange> Driver::DecibelRange(AudioObjectID control) const {
  return GetValue<AudioValueRange>(control, Address(kAudioLevelControlPropertyDecibelRange));
}

bool Driver::IsRunning() const {
  // False can also mean that the driver did not answer.
  return GetValue<UInt32>(kDeviceID, Address(kAudioDevicePropertyDeviceIsRunning)).value_or(0) != 0;
}

}  // namespace plugin_host
