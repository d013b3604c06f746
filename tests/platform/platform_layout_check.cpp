// The platform facts that code written here relies on, as the public macOS SDK declares them:
// record sizes and field offsets, slot offsets of the two interface tables, the widths and
// signedness of the scalar types and of the constants. Checked at compile time only, so this file
// builds both against our stand-in (in every test build) and against the real SDK, for x86_64 and
// for arm64 (tools/mac-cross-build), and the two cannot drift apart unnoticed. Both architectures
// are LP64 with natural alignment, so one set of numbers holds for both.
#include <CoreAudio/AudioServerPlugIn.h>
#include <CoreFoundation/CoreFoundation.h>
#include <dispatch/dispatch.h>
#include <mach/mach_time.h>

#include <cstddef>
#include <type_traits>

namespace {

template <typename T>
constexpr bool kIsSigned32 = sizeof(T) == 4 && std::is_signed_v<std::underlying_type_t<T>>;
template <typename T>
constexpr bool kIsUnsigned32 = sizeof(T) == 4 && std::is_unsigned_v<std::underlying_type_t<T>>;
template <typename T>
constexpr bool kIsWordWide = sizeof(T) == 8;

// Scalars.
static_assert(std::is_same_v<UInt64, unsigned long long>);
static_assert(std::is_same_v<SInt64, long long>);
static_assert(std::is_same_v<UInt32, unsigned int> && std::is_same_v<SInt32, int>);
static_assert(std::is_same_v<OSStatus, SInt32>);
static_assert(sizeof(Boolean) == 1 && std::is_unsigned_v<Boolean>);
static_assert(std::is_same_v<CFIndex, long> && std::is_same_v<CFOptionFlags, unsigned long>);
static_assert(std::is_same_v<dispatch_time_t, unsigned long long>);
static_assert(std::is_same_v<decltype(mach_absolute_time()), unsigned long long>);

// CoreFoundation constants are CFIndex- or CFOptionFlags-wide.
static_assert(kIsWordWide<CFNumberType> && kIsWordWide<decltype(kCFNumberSInt32Type)>);
static_assert(kIsWordWide<CFComparisonResult> && kIsWordWide<decltype(kCFCompareEqualTo)>);
static_assert(kIsWordWide<decltype(kCFCompareCaseInsensitive)>);
static_assert(kIsWordWide<CFURLPathStyle> && kIsWordWide<decltype(kCFURLPOSIXPathStyle)>);
static_assert(std::is_same_v<decltype(kCFNotFound), const CFIndex>);
static_assert(std::is_same_v<CFStringEncoding, UInt32>);
static_assert(sizeof(CFUUIDBytes) == 16 && sizeof(CFRange) == 16);

// Status codes are signed, like the OSStatus they are returned as; selectors, classes and object
// IDs are unsigned.
static_assert(kIsSigned32<decltype(kAudioHardwareNoError)>);
static_assert(kIsSigned32<decltype(kAudioHardwareBadObjectError)>);
static_assert(kIsSigned32<decltype(kAudioDeviceUnsupportedFormatError)>);
static_assert(kIsUnsigned32<decltype(kAudioDevicePropertyNominalSampleRate)>);
static_assert(kIsUnsigned32<decltype(kAudioDevicePropertyZeroTimeStampPeriod)>);
static_assert(kIsUnsigned32<decltype(kAudioVolumeControlClassID)>);
static_assert(kIsUnsigned32<decltype(kAudioObjectPlugInObject)>);
static_assert(kIsUnsigned32<decltype(kAudioServerPlugInIOOperationWriteMix)>);
static_assert(kIsUnsigned32<decltype(kAudioObjectPropertyScopeGlobal)>);
static_assert(kIsUnsigned32<decltype(kAudioObjectPropertyElementWildcard)>);
static_assert(kIsUnsigned32<decltype(kAudioFormatLinearPCM)>);
static_assert(kAudioHardwareUnspecifiedError == 'what' && kAudioHardwareBadObjectError == '!obj' &&
              kAudioHardwareUnknownPropertyError == 'who?' &&
              kAudioHardwareBadPropertySizeError == '!siz' &&
              kAudioHardwareIllegalOperationError == 'nope' &&
              kAudioHardwareUnsupportedOperationError == 'unop' &&
              kAudioDeviceUnsupportedFormatError == '!dat');

// The IO cycle record.
static_assert(sizeof(AudioTimeStamp) == 64);
static_assert(offsetof(AudioTimeStamp, mSampleTime) == 0 &&
              offsetof(AudioTimeStamp, mHostTime) == 8 &&
              offsetof(AudioTimeStamp, mRateScalar) == 16 &&
              offsetof(AudioTimeStamp, mWordClockTime) == 24 &&
              offsetof(AudioTimeStamp, mSMPTETime) == 32 && offsetof(AudioTimeStamp, mFlags) == 56);
static_assert(std::is_same_v<decltype(AudioTimeStamp::mHostTime), UInt64> &&
              std::is_same_v<decltype(AudioTimeStamp::mWordClockTime), UInt64>);
static_assert(sizeof(AudioServerPlugInIOCycleInfo) == 224);
static_assert(offsetof(AudioServerPlugInIOCycleInfo, mIOCycleCounter) == 0 &&
              offsetof(AudioServerPlugInIOCycleInfo, mNominalIOBufferFrameSize) == 8 &&
              offsetof(AudioServerPlugInIOCycleInfo, mCurrentTime) == 16 &&
              offsetof(AudioServerPlugInIOCycleInfo, mInputTime) == 80 &&
              offsetof(AudioServerPlugInIOCycleInfo, mOutputTime) == 144 &&
              offsetof(AudioServerPlugInIOCycleInfo, mDeviceHostTicksPerFrame) == 216);
static_assert(std::is_same_v<decltype(AudioServerPlugInIOCycleInfo::mIOCycleCounter), UInt64>);

// The other records the driver and the host exchange.
static_assert(sizeof(AudioServerPlugInClientInfo) == 24 &&
              offsetof(AudioServerPlugInClientInfo, mProcessID) == 4 &&
              offsetof(AudioServerPlugInClientInfo, mIsNativeEndian) == 8 &&
              offsetof(AudioServerPlugInClientInfo, mBundleID) == 16);
static_assert(sizeof(AudioServerPlugInCustomPropertyInfo) == 12);
static_assert(sizeof(AudioObjectPropertyAddress) == 12);
static_assert(sizeof(AudioValueRange) == 16);
static_assert(sizeof(AudioStreamBasicDescription) == 40 &&
              offsetof(AudioStreamBasicDescription, mFormatID) == 8 &&
              offsetof(AudioStreamBasicDescription, mBitsPerChannel) == 32);
static_assert(sizeof(AudioStreamRangedDescription) == 56 &&
              offsetof(AudioStreamRangedDescription, mSampleRateRange) == 40);
static_assert(sizeof(AudioChannelDescription) == 20 && sizeof(AudioChannelLayout) == 32 &&
              offsetof(AudioChannelLayout, mChannelDescriptions) == 12);
static_assert(sizeof(mach_timebase_info_data_t) == 8);

// The two interface tables, slot by slot.
static_assert(sizeof(AudioServerPlugInDriverInterface) == 184);
static_assert(offsetof(AudioServerPlugInDriverInterface, QueryInterface) == 8 &&
              offsetof(AudioServerPlugInDriverInterface, Initialize) == 32 &&
              offsetof(AudioServerPlugInDriverInterface, PerformDeviceConfigurationChange) == 72 &&
              offsetof(AudioServerPlugInDriverInterface, HasProperty) == 88 &&
              offsetof(AudioServerPlugInDriverInterface, SetPropertyData) == 120 &&
              offsetof(AudioServerPlugInDriverInterface, StartIO) == 128 &&
              offsetof(AudioServerPlugInDriverInterface, GetZeroTimeStamp) == 144 &&
              offsetof(AudioServerPlugInDriverInterface, DoIOOperation) == 168 &&
              offsetof(AudioServerPlugInDriverInterface, EndIOOperation) == 176);
static_assert(sizeof(AudioServerPlugInHostInterface) == 40);
static_assert(offsetof(AudioServerPlugInHostInterface, PropertiesChanged) == 0 &&
              offsetof(AudioServerPlugInHostInterface, CopyFromStorage) == 8 &&
              offsetof(AudioServerPlugInHostInterface, WriteToStorage) == 16 &&
              offsetof(AudioServerPlugInHostInterface, DeleteFromStorage) == 24 &&
              offsetof(AudioServerPlugInHostInterface, RequestDeviceConfigurationChange) == 32);

}  // namespace
