// Decodes each input into a sequence of driver calls made through the interface table, as the
// audio server makes them but with whatever arguments its clients might send, and checks after
// every call what must hold whatever the caller sent: the status is one the operation may return,
// no state changed unless the call succeeded and owns that state, the gains, flags and rate keep
// their ranges, the IO run count and the ring agree, handed-out references balance, and no byte
// outside the buffers handed over is touched (AddressSanitizer, and a guard page where the driver
// must touch nothing).
//
// The driver's state is process-wide and has no reset, so each input ends by bringing the driver
// back to the state it had after Initialize through the interface itself (IO stopped, the settings
// as loaded, the clock at its start): an input then replays the same way on its own.
//
// Main buffers hold up to kMaxBufferFrames frames and are exactly as large as the frame count says.
// A larger frame count is passed only where the driver must not touch the buffer (no ring, an
// operation it does not do, a wrong object, no cycle information), with a guard page as the buffer;
// where the driver would legitimately fill gigabytes, only the bookkeeping operations see it.
#include <CoreAudio/AudioServerPlugIn.h>
#include <mach/mach_time.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "driver_entry.h"
#include "driver_state.h"
#include "fuzz_check.h"
#include "fuzz_host.h"
#include "fuzz_input.h"
#include "testing/host_clock.h"

namespace {

// DoIOCycle gives a call a real buffer up to and including this count and the guard page above it.
// The buffer holds the frame count times kChannelsPerFrame samples of four bytes, so raising the
// limit raises the memory one operation can take.
constexpr UInt32 kMaxBufferFrames = 65536;
// Property buffers of 0 to 511 bytes (nine bits of the input): past the largest answer, the six
// ranged formats of a stream (336 bytes), so that every list can also be read whole. Checked
// against every size the driver reports.
constexpr UInt32 kMaxPropertyBuffer = 511;
// LLVMFuzzerInitialize and LLVMFuzzerTestOneInput both set the clock to this value, so the driver
// is initialized and each input begins at the same host time. A start that differed between inputs
// would make a replay take other paths.
constexpr UInt64 kStartTicks = 1'000'000'000'000;
constexpr HRESULT kNoInterface = static_cast<HRESULT>(E_NOINTERFACE);

// Goes through the reference that the factory hands out, table pointer first and then table, as a
// caller holding only the reference must. The IO and management operations below call
// driverInterface directly instead.
const AudioServerPlugInDriverInterface& Driver() { return **driverRef; }

// Another pointer to the same table: a driver reference that is not the driver's.
AudioServerPlugInDriverInterface* impostorInterface =
    const_cast<AudioServerPlugInDriverInterface*>(&driverInterface);
// Calls made with it still land in the driver's own functions, because the table is the same. Only
// the address of the pointer to the table differs, so a function notices it only by comparing the
// reference it was given.
const AudioServerPlugInDriverRef impostorRef = &impostorInterface;

// DecodePropertyCall indexes this table with a byte below 0xF0 modulo its length, so it must stay
// at or below 240 entries for each one to be reachable. Inserting or reordering entries changes
// what a saved input means. The last three entries are there to be unknown selectors.
constexpr AudioObjectPropertySelector kSelectors[] = {
    kAudioObjectPropertyBaseClass,
    kAudioObjectPropertyClass,
    kAudioObjectPropertyOwner,
    kAudioObjectPropertyName,
    kAudioObjectPropertyModelName,
    kAudioObjectPropertyManufacturer,
    kAudioObjectPropertyOwnedObjects,
    kAudioObjectPropertyIdentify,
    kAudioObjectPropertySerialNumber,
    kAudioObjectPropertyFirmwareVersion,
    kAudioObjectPropertyControlList,
    kAudioPlugInPropertyBoxList,
    kAudioPlugInPropertyTranslateUIDToBox,
    kAudioPlugInPropertyDeviceList,
    kAudioPlugInPropertyTranslateUIDToDevice,
    kAudioPlugInPropertyResourceBundle,
    kAudioBoxPropertyBoxUID,
    kAudioBoxPropertyTransportType,
    kAudioBoxPropertyHasAudio,
    kAudioBoxPropertyHasVideo,
    kAudioBoxPropertyHasMIDI,
    kAudioBoxPropertyIsProtected,
    kAudioBoxPropertyAcquired,
    kAudioBoxPropertyAcquisitionFailed,
    kAudioBoxPropertyDeviceList,
    kAudioDevicePropertyDeviceUID,
    kAudioDevicePropertyModelUID,
    kAudioDevicePropertyTransportType,
    kAudioDevicePropertyRelatedDevices,
    kAudioDevicePropertyClockDomain,
    kAudioDevicePropertyDeviceIsAlive,
    kAudioDevicePropertyDeviceIsRunning,
    kAudioDevicePropertyDeviceCanBeDefaultDevice,
    kAudioDevicePropertyDeviceCanBeDefaultSystemDevice,
    kAudioDevicePropertyLatency,
    kAudioDevicePropertySafetyOffset,
    kAudioDevicePropertyStreams,
    kAudioDevicePropertyNominalSampleRate,
    kAudioDevicePropertyAvailableNominalSampleRates,
    kAudioDevicePropertyZeroTimeStampPeriod,
    kAudioDevicePropertyIsHidden,
    kAudioDevicePropertyIcon,
    kAudioDevicePropertyPreferredChannelsForStereo,
    kAudioDevicePropertyPreferredChannelLayout,
    kAudioStreamPropertyIsActive,
    kAudioStreamPropertyDirection,
    kAudioStreamPropertyTerminalType,
    kAudioStreamPropertyStartingChannel,
    kAudioStreamPropertyLatency,
    kAudioStreamPropertyVirtualFormat,
    kAudioStreamPropertyPhysicalFormat,
    kAudioStreamPropertyAvailableVirtualFormats,
    kAudioStreamPropertyAvailablePhysicalFormats,
    kAudioControlPropertyScope,
    kAudioControlPropertyElement,
    kAudioLevelControlPropertyScalarValue,
    kAudioLevelControlPropertyDecibelValue,
    kAudioLevelControlPropertyDecibelRange,
    kAudioLevelControlPropertyConvertScalarToDecibels,
    kAudioLevelControlPropertyConvertDecibelsToScalar,
    kAudioBooleanControlPropertyValue,
    kAudioSelectorControlPropertyAvailableItems,
    kAudioSelectorControlPropertyCurrentItem,
    kAudioSelectorControlPropertyItemName,
    0,
    'xxxx',
    0xFFFFFFFF,
};

// Chosen with a byte modulo five, except that a byte whose remainder by eight is seven takes 32
// free bits instead. Byte 9, for example, has remainder 1 by eight and so picks entry 4, the zero
// scope.
constexpr AudioObjectPropertyScope kScopes[] = {kAudioObjectPropertyScopeGlobal,
                                                kAudioObjectPropertyScopeInput,
                                                kAudioObjectPropertyScopeOutput, 'ptru', 0};

// ReadInput and WriteMix fill four of the twelve slots, which doubles the weight of the two
// operations that reach the ring. Removing the repeats would leave more of the cycles on
// operations where the driver has nothing to do.
constexpr UInt32 kIOOperations[] = {
    kAudioServerPlugInIOOperationReadInput,     kAudioServerPlugInIOOperationWriteMix,
    kAudioServerPlugInIOOperationReadInput,     kAudioServerPlugInIOOperationWriteMix,
    kAudioServerPlugInIOOperationThread,        kAudioServerPlugInIOOperationCycle,
    kAudioServerPlugInIOOperationConvertInput,  kAudioServerPlugInIOOperationProcessInput,
    kAudioServerPlugInIOOperationProcessOutput, kAudioServerPlugInIOOperationMixOutput,
    kAudioServerPlugInIOOperationProcessMix,    kAudioServerPlugInIOOperationConvertMix,
};

// The action of a configuration change is the new rate itself. The values 44101 and 192001 lie one
// above a listed rate and catch a check that rounds or tests only a range.
// DoPerformConfigurationChange works out from kSupportedSampleRates which of them must succeed,
// not from their place here.
constexpr UInt64 kChangeActions[] = {44100, 48000, 88200, 96000,  176400,    192000,
                                     0,     1,     44101, 192001, UINT64_MAX};

// The statuses each operation may return.
constexpr OSStatus kPropertyQueryStatuses[] = {0, kAudioHardwareBadObjectError,
                                               kAudioHardwareIllegalOperationError,
                                               kAudioHardwareUnknownPropertyError};
// A get has two more ways to fail than the queries above: the buffer may have the wrong size, and
// producing the value may itself fail.
constexpr OSStatus kGetStatuses[] = {0,
                                     kAudioHardwareBadObjectError,
                                     kAudioHardwareIllegalOperationError,
                                     kAudioHardwareUnknownPropertyError,
                                     kAudioHardwareBadPropertySizeError,
                                     kAudioHardwareUnspecifiedError};
// A set may refuse a stream format but has no unspecified failure, so a driver path that returned
// one would be reported by DoSetPropertyData.
constexpr OSStatus kSetStatuses[] = {0,
                                     kAudioHardwareBadObjectError,
                                     kAudioHardwareIllegalOperationError,
                                     kAudioHardwareUnknownPropertyError,
                                     kAudioHardwareBadPropertySizeError,
                                     kAudioDeviceUnsupportedFormatError};

// Taking the array by reference lets the compiler deduce its length, so a status added to a table
// above needs no count changed here.
template <std::size_t N>
bool IsAmong(OSStatus status, const OSStatus (&statuses)[N]) {
  for (OSStatus allowed : statuses) {
    if (status == allowed) return true;
  }
  return false;
}

// Relies on the driver's object IDs being contiguous. An ID added outside this range would make
// CommonCheckStatus expect a bad object error for a real object.
bool IsObjectID(AudioObjectID objectID) {
  return objectID >= kFirstObjectID && objectID <= kLastObjectID;
}

// --- The settable state, and which call may change which part of it ------------------------------

enum SettingBit : UInt32 {
  // Each bit stands for one part of Settings. ChangedSettings reports the parts that differ, and
  // Checked compares them with the mask its caller allows, so a new field in Settings needs a bit
  // and a comparison or its changes go unnoticed.
  kInputGainBit = 1 << 0,
  kOutputGainBit = 1 << 1,
  kInputMutedBit = 1 << 2,
  kOutputMutedBit = 1 << 3,
  kBoxAcquiredBit = 1 << 4,
  kBoxNameBit = 1 << 5,
  kInputActiveBit = 1 << 6,
  kOutputActiveBit = 1 << 7,
  // Granted to PerformDeviceConfigurationChange alone. A successful set of the rate property that
  // changed the rate on the spot would therefore fail in Checked.
  kSampleRateBit = 1 << 8,
  // Covers the input and the output item together. No call is given this bit, so a change of
  // either item is reported whatever the status was.
  kDataSourceBit = 1 << 9,
};

// A copy of the driver's settings at one moment, taken before and after a call so that the two can
// be compared.
struct Settings {
  Float32 inputGain;
  Float32 outputGain;
  Boolean inputMuted;
  Boolean outputMuted;
  Boolean boxAcquired;
  // Borrowed: ReadSettings adds no reference, so taking a snapshot does not disturb the retain
  // counts that the box name checks measure.
  CFStringRef boxName;
  Boolean inputActive;
  Boolean outputActive;
  Float64 sampleRate;
  UInt32 inputItem;
  UInt32 outputItem;
};

Settings ReadSettings() {
  // Held while all fields are copied, so the plain ones are read under the lock that guards them
  // and the snapshot is consistent. It is released on return, which lets CheckInvariants and
  // DoStartIO take it again afterwards.
  ScopedLock lock(driverState.stateLock);
  return Settings{driverState.inputVolumeGain.load(std::memory_order_relaxed),
                  driverState.outputVolumeGain.load(std::memory_order_relaxed),
                  driverState.inputMuted.load(std::memory_order_relaxed),
                  driverState.outputMuted.load(std::memory_order_relaxed),
                  driverState.boxAcquired,
                  driverState.boxName,
                  driverState.inputStreamActive,
                  driverState.outputStreamActive,
                  driverState.sampleRate,
                  driverState.inputDataSourceItem,
                  driverState.outputDataSourceItem};
}

bool SameBytes(const void* a, const void* b, std::size_t count) {
  // An empty vector may give a null pointer, and memcmp must not be handed null even for a count
  // of zero, so that case is answered first.
  return count == 0 || std::memcmp(a, b, count) == 0;
}

// Compares the representation and not the value. Minus zero differs from zero here although ==
// calls them equal, and a NaN equals itself if its bits agree. A gain that turned from 0.0 into
// -0.0 thus counts as changed.
bool SameBits(Float32 a, Float32 b) { return SameBytes(&a, &b, sizeof a); }

// Returns one bit for each part that differs and 0 when the snapshots agree. If the input gain and
// the input mute both changed, the result is 1 + 4 = 5.
UInt32 ChangedSettings(const Settings& before, const Settings& after) {
  UInt32 changed = 0;
  if (!SameBits(before.inputGain, after.inputGain)) changed |= kInputGainBit;
  if (!SameBits(before.outputGain, after.outputGain)) changed |= kOutputGainBit;
  if (before.inputMuted != after.inputMuted) changed |= kInputMutedBit;
  if (before.outputMuted != after.outputMuted) changed |= kOutputMutedBit;
  if (before.boxAcquired != after.boxAcquired) changed |= kBoxAcquiredBit;
  // Compares the pointers and not the text, so replacing the name with another string object of
  // the same content counts as a change. RestoreBaseline depends on this when it asks for the very
  // same object back.
  if (before.boxName != after.boxName) changed |= kBoxNameBit;
  if (before.inputActive != after.inputActive) changed |= kInputActiveBit;
  if (before.outputActive != after.outputActive) changed |= kOutputActiveBit;
  if (before.sampleRate != after.sampleRate) changed |= kSampleRateBit;
  if (before.inputItem != after.inputItem || before.outputItem != after.outputItem) {
    changed |= kDataSourceBit;
  }
  return changed;
}

// What a successful set of this address may change; a failed one changes nothing.
UInt32 SettingsOwnedBySet(AudioObjectID objectID, AudioObjectPropertySelector selector) {
  // Only the object and the selector decide the mask. Scope, element, size and value are left to
  // the driver, because Checked drops the mask altogether when the set fails.
  switch (selector) {
    // The two properties are views of the same stored gain, so a decibel set on the input volume
    // control owns kInputGainBit just as a scalar set does.
    case kAudioLevelControlPropertyScalarValue:
    case kAudioLevelControlPropertyDecibelValue:
      if (objectID == kInputVolumeControlID) return kInputGainBit;
      if (objectID == kOutputVolumeControlID) return kOutputGainBit;
      // The selector belongs to a volume control but the object is something else, so even a set
      // that succeeded could not justify a changed gain.
      return 0;
    case kAudioBooleanControlPropertyValue:
      if (objectID == kInputMuteControlID) return kInputMutedBit;
      if (objectID == kOutputMuteControlID) return kOutputMutedBit;
      return 0;
    case kAudioBoxPropertyAcquired:
      return objectID == kBoxObjectID ? kBoxAcquiredBit : 0;
    case kAudioObjectPropertyName:
      return objectID == kBoxObjectID ? kBoxNameBit : 0;
    case kAudioStreamPropertyIsActive:
      if (objectID == kInputStreamObjectID) return kInputActiveBit;
      if (objectID == kOutputStreamObjectID) return kOutputActiveBit;
      return 0;
    default:
      return 0;  // rate sets only ask the host; the data source has one item
  }
}

// --- The fuzzer's own record of what the driver must hold ------------------------------------

struct Shadow {
  // Starts minus stops that the driver accepted. DoStartIO and DoStopIO keep it, and
  // CheckInvariants requires the driver's own count to equal it after each call.
  UInt64 ioRunningCount = 0;
  // Follows the driver's count through QueryInterface, AddRef and Release, including its stops at
  // 0 and at UINT32_MAX.
  UInt32 refCount = 0;
  // The driver's ring as read after an accepted start, and null when no run is active. It is
  // borrowed: the fuzzer reads its bytes to compare them but does not free it.
  const Byte* ring = nullptr;
  // The latest zero time stamp seen in the present run, below which the next one must not fall.
  // The first start of a run sets it back to zero.
  Float64 lastZeroSampleTime = 0.0;
};

// Lives across inputs like the driver's own state, so RestoreBaseline must bring both back
// together or the next input fails on a difference it did not cause.
Shadow shadow;
// Read once after Initialize. RestoreBaseline has to reach these settings again at the end of each
// input.
Settings baseline;
UInt32 baselineRefCount = 0;
void* guardPage = nullptr;  // no access at all: any touch is a SEGV

// References a caller might pass as a qualifier or as a set's data. Made once and held by the
// fuzzer (one reference each), so that every count the driver adds must come back.
struct ReferencePool {
  CFStringRef uid;
  // The same text as uid but in lower case, so a UID translation can be asked for a name that
  // differs only in case.
  CFStringRef lowerCaseUID;
  CFStringRef otherName;
  CFStringRef emptyName;
  // Not a string. Passed as a box name it must not be stored, since CheckInvariants accepts only
  // null or a CFString there.
  CFNumberRef number;
  CFStringRef defaultBoxName;

  // Lists the references whose retain counts mean something. The constant string that Pick may
  // return is left out, as a compile-time string has no count that follows retain and release.
  std::array<CFTypeRef, 6> All() const {
    return {uid, lowerCaseUID, otherName, emptyName, number, defaultBoxName};
  }
  // Returns a borrowed reference. The caller must not release it, because RestoreBaseline expects
  // exactly the pool's own reference on each member afterwards.
  CFTypeRef Pick(FuzzInput& in) const {
    switch (in.Byte() % 8) {
      case 0:
        return uid;
      case 1:
        return lowerCaseUID;
      case 2:
        return otherName;
      case 3:
        return emptyName;
      case 4:
        return number;
      case 5:
        return defaultBoxName;
      case 6:
        return CFSTR("a constant name");
      default:
        // A null reference is a case of its own: the size is that of a reference and the data
        // pointer is valid, but nothing lies behind the value.
        return nullptr;
    }
  }
};
ReferencePool pool;

// Nanoseconds are ticks times numer over denom, so denom over numer times 1e9 is ticks per second.
// With a timebase of 125/3 that gives 24,000,000 ticks a second, and at a rate of 48000 it gives
// 500 ticks a frame.
Float64 ExpectedTicksPerFrame(Float64 rate) {
  mach_timebase_info_data_t timebase = {0, 0};
  mach_timebase_info(&timebase);
  // CheckInvariants compares this with the driver's value by ==, so the order of the operations
  // matters: multiplying or dividing in another order may round the last bit differently.
  return (static_cast<Float64>(timebase.denom) / static_cast<Float64>(timebase.numer)) * 1e9 / rate;
}

// The argument is the name of the call just made and only feeds the messages. The function changes
// nothing and can run at any point where the shadow record already reflects that call.
void CheckInvariants(const char* after) {
  const Settings s = ReadSettings();
  // A NaN fails both comparisons and is therefore reported too, which a test for values outside
  // the range would let through.
  FUZZ_CHECK(s.inputGain >= 0.0f && s.inputGain <= 1.0f, "after %s: input gain %g", after,
             static_cast<double>(s.inputGain));
  FUZZ_CHECK(s.outputGain >= 0.0f && s.outputGain <= 1.0f, "after %s: output gain %g", after,
             static_cast<double>(s.outputGain));
  // Boolean is an unsigned byte, so a flag stored straight from a caller's value, such as 2, would
  // show here. The driver has to reduce it to 0 or 1.
  FUZZ_CHECK(s.inputMuted <= 1 && s.outputMuted <= 1 && s.boxAcquired <= 1 && s.inputActive <= 1 &&
                 s.outputActive <= 1,
             "after %s: a flag holds neither 0 nor 1", after);
  FUZZ_CHECK(s.inputItem == 0 && s.outputItem == 0, "after %s: data source item not 0", after);
  FUZZ_CHECK(IsSupportedSampleRate(s.sampleRate), "after %s: sample rate %g", after, s.sampleRate);
  FUZZ_CHECK(s.boxName == nullptr || CFGetTypeID(s.boxName) == CFStringGetTypeID(),
             "after %s: the box name is not a string", after);

  // Taken only after ReadSettings has released the same lock, so this thread does not take it
  // twice. What follows reads the driver's fields directly, because Settings does not hold them.
  ScopedLock lock(driverState.stateLock);
  FUZZ_CHECK(driverState.hostTicksPerFrame == ExpectedTicksPerFrame(driverState.sampleRate),
             "after %s: host ticks per frame %.17g do not follow the rate", after,
             driverState.hostTicksPerFrame);
  FUZZ_CHECK(driverState.ioRunningCount == shadow.ioRunningCount,
             "after %s: IO run count %llu, expected %llu", after,
             static_cast<unsigned long long>(driverState.ioRunningCount),
             static_cast<unsigned long long>(shadow.ioRunningCount));
  // The ring exists exactly while a run is active. A ring left after the last stop and a run
  // without a ring both break this.
  FUZZ_CHECK((driverState.ioRunningCount == 0) == (driverState.ringBuffer == nullptr),
             "after %s: IO run count %llu with ring %p", after,
             static_cast<unsigned long long>(driverState.ioRunningCount),
             static_cast<void*>(driverState.ringBuffer));
  // The first start of a run supplies the address, and rate changes, property calls and IO
  // operations during the run must keep it.
  FUZZ_CHECK(driverState.ringBuffer == shadow.ring, "after %s: the ring moved during a run", after);
  FUZZ_CHECK(driverState.refCount == shadow.refCount, "after %s: reference count %u, expected %u",
             after, driverState.refCount, shadow.refCount);
}

// Every call runs through here. It may change only the settings it owns, and only when it succeeds
// (returns 0): a failure leaves everything as it was.
template <typename Call>
auto Checked(const char* name, UInt32 mayChangeOnSuccess, Call&& call) {
  // Taken right before the call, so a difference found afterwards belongs to this call alone.
  const Settings before = ReadSettings();
  // The call must update the shadow record before it returns, because CheckInvariants below
  // compares the record with the driver. That is why callers such as DoStopIO do their counting
  // inside the lambda and not after Checked.
  auto result = call();
  // Zero counts as success, which is right for statuses. HasProperty, AddRef, Release and the
  // factory return something else, but they pass a mask of 0, so the choice makes no difference
  // for them.
  const UInt32 mayChange = result == 0 ? mayChangeOnSuccess : 0;
  const UInt32 changed = ChangedSettings(before, ReadSettings());
  // A successful set of the input gain has mask 1. If it also flipped the input mute, changed is
  // 5, and 5 without the allowed bit leaves 4, which fails.
  FUZZ_CHECK((changed & ~mayChange) == 0, "%s (%s) changed settings %#x it may not", name,
             result == 0 ? "succeeded" : "failed", changed);
  CheckInvariants(name);
  return result;
}

// One byte value in sixteen picks the impostor and sets the flag, from which callers derive the
// status they expect.
AudioServerPlugInDriverRef PickDriver(FuzzInput& in, bool* wrong) {
  *wrong = in.Byte() % 16 == 15;
  return *wrong ? impostorRef : driverRef;
}

AudioObjectID PickDevice(FuzzInput& in) {
  const uint8_t choice = in.Byte();
  // Of eight remainders, seven give the real device. The free 32 bits of the eighth can happen to
  // equal kDeviceObjectID, so callers compare the ID themselves and do not assume that it is
  // wrong.
  return choice % 8 == 7 ? in.U32() : kDeviceObjectID;
}

// --- Property operations ------------------------------------------------------------------

struct PropertyCall {
  AudioServerPlugInDriverRef driver;
  bool wrongDriver;
  AudioObjectID objectID;
  // Stays decoded even when nullAddress is set, so the messages can still name the selector. The
  // tested calls must use Address(), which applies the flag.
  AudioObjectPropertyAddress address;
  bool nullAddress;
  UInt32 qualifierSize;
  const void* qualifier;
  // Storage for a qualifier that is a reference: the qualifier pointer then holds the address of
  // this member, since the driver expects a pointer to the reference.
  CFTypeRef qualifierReference;
  std::array<uint8_t, 24> qualifierBytes;

  const AudioObjectPropertyAddress* Address() const { return nullAddress ? nullptr : &address; }
};

// Writes the size and the pointer of the qualifier together. Of the six cases, one passes nothing,
// two a reference, one an item ID, one raw bytes and one a size with a null pointer.
void DecodeQualifier(FuzzInput& in, PropertyCall& call) {
  call.qualifierSize = 0;
  call.qualifier = nullptr;
  switch (in.Byte() % 6) {
    case 0:
      break;
    case 1:  // a reference, as the UID translations take: a string, a number or null
    case 2:
      call.qualifierReference = pool.Pick(in);
      call.qualifierSize = sizeof(CFTypeRef);
      call.qualifier = &call.qualifierReference;
      break;
    case 3: {  // an item ID, as the item name takes
      // Three of four choices give item 0, the one item the data source has, and so reach the path
      // that answers. The rest try other IDs.
      const UInt32 item = in.Byte() % 4 == 0 ? AwkwardUInt32(in) : 0;
      std::memcpy(call.qualifierBytes.data(), &item, sizeof item);
      call.qualifierSize = sizeof item;
      call.qualifier = call.qualifierBytes.data();
      break;
    }
    case 4: {  // bytes of any size but that of a reference, which would have to be a real one
      UInt32 size = in.Byte() % call.qualifierBytes.size();
      // The sizes drawn are 0 to 23. With references of eight bytes an 8 becomes 9, which still
      // fits the 24 bytes of storage.
      if (size == sizeof(CFTypeRef)) ++size;
      in.Bytes(call.qualifierBytes.data(), size);
      call.qualifierSize = size;
      call.qualifier = call.qualifierBytes.data();
      break;
    }
    default:  // a size with no data behind it
      // Sizes 0 to 15 include that of a reference, so a driver that tests the size alone and not
      // the pointer would read through null here.
      call.qualifierSize = in.Byte() % 16;
      break;
  }
}

// In place: the qualifier may point into the call itself.
void DecodePropertyCall(FuzzInput& in, PropertyCall& call) {
  // The order of the reads is the encoding of an input. Adding, dropping or moving one shifts the
  // meaning of the bytes after it in inputs saved earlier.
  call.driver = PickDriver(in, &call.wrongDriver);
  // Gives 0 to kLastObjectID + 1, which covers the driver's objects and the value one past the
  // last of them.
  call.objectID = in.Byte() % (kLastObjectID + 2);
  const uint8_t selectorChoice = in.Byte();
  call.address.mSelector =
      selectorChoice < 0xF0 ? kSelectors[selectorChoice % std::size(kSelectors)] : in.U32();
  const uint8_t scopeChoice = in.Byte();
  call.address.mScope = scopeChoice % 8 == 7 ? in.U32() : kScopes[scopeChoice % std::size(kScopes)];
  call.address.mElement = in.Byte() % 8 == 7 ? in.U32() : kMainElement;
  // One byte value in 32 drops the address, which keeps most of the calls on the paths behind the
  // first checks.
  call.nullAddress = in.Byte() % 32 == 31;
  DecodeQualifier(in, call);
}

// The status that the common checks give, or 0 when the call passes them.
OSStatus CommonCheckStatus(const PropertyCall& call, bool resultPointersPresent) {
  // The order of these tests is part of what is checked. An impostor reference with a null address
  // must give the bad object error, because the reference is judged before the pointers, and an
  // unknown object with a null address must give the illegal operation error.
  if (call.wrongDriver) return kAudioHardwareBadObjectError;
  if (call.nullAddress || !resultPointersPresent) return kAudioHardwareIllegalOperationError;
  if (!IsObjectID(call.objectID)) return kAudioHardwareBadObjectError;
  return 0;
}

void CheckCommonChecks(const char* operation, const PropertyCall& call, bool resultPointersPresent,
                       OSStatus status) {
  const OSStatus expected = CommonCheckStatus(call, resultPointersPresent);
  // When the common checks fail, the status must be exactly theirs. When they pass, other errors
  // remain possible, but a bad object error is not, since the object has been accepted.
  FUZZ_CHECK(expected == 0 ? status != kAudioHardwareBadObjectError : status == expected,
             "%s on object %u: status %d, the common checks give %d", operation, call.objectID,
             static_cast<int>(status), static_cast<int>(expected));
}

OSStatus SizeOf(const PropertyCall& call, UInt32* size) {
  // Uses the true driver reference and the decoded address whatever the flags say, so callers ask
  // only after the call has passed the common checks. The qualifier is the same as in the call
  // under test, because the size of an answer may depend on it.
  return Driver().GetPropertyDataSize(driverRef, call.objectID, 0, &call.address,
                                      call.qualifierSize, call.qualifier, size);
}

void DoHasProperty(const PropertyCall& call) {
  const Boolean has = Checked("HasProperty", 0, [&] {
    return Driver().HasProperty(call.driver, call.objectID, 0, call.Address());
  });
  // HasProperty has no result pointer to be null, hence the true. It also has no status, so a
  // failed common check can show only as a false answer.
  if (CommonCheckStatus(call, true) != 0) {
    FUZZ_CHECK(!has, "HasProperty true where the common checks fail");
    return;
  }
  // Checked in one direction: a property that exists must have a size. The opposite, a size for a
  // property reported as absent, is not looked at.
  if (has) {
    UInt32 size = 0;
    FUZZ_CHECK(SizeOf(call, &size) == 0, "HasProperty '%.4s' on %u but no data size",
               reinterpret_cast<const char*>(&call.address.mSelector), call.objectID);
  }
}

void DoIsPropertySettable(FuzzInput& in, const PropertyCall& call) {
  const bool nullResult = in.Byte() % 32 == 31;
  // The value 0xA5 is neither 0 nor 1, so a result that the driver wrote on failure, or did not
  // write on success, stands out.
  Boolean settable = 0xA5;
  const OSStatus status = Checked("IsPropertySettable", 0, [&] {
    return Driver().IsPropertySettable(call.driver, call.objectID, 0, call.Address(),
                                       nullResult ? nullptr : &settable);
  });
  FUZZ_CHECK(IsAmong(status, kPropertyQueryStatuses), "IsPropertySettable status %d",
             static_cast<int>(status));
  CheckCommonChecks("IsPropertySettable", call, !nullResult, status);
  if (status != 0) {
    FUZZ_CHECK(settable == 0xA5, "IsPropertySettable failed and wrote its result");
    return;
  }
  FUZZ_CHECK(settable <= 1, "IsPropertySettable stored %u", settable);
  UInt32 size = 0;
  FUZZ_CHECK(SizeOf(call, &size) == 0, "settable answered but no data size");
  if (settable == 0) {
    // Passes neither data nor size, and the property must still be refused as unknown. The driver
    // thus has to decide whether a property can be set before it looks at the size or the pointer.
    const OSStatus setStatus = Checked("SetPropertyData of a fixed property", 0, [&] {
      return Driver().SetPropertyData(driverRef, call.objectID, 0, &call.address, 0, nullptr, 0,
                                      nullptr);
    });
    FUZZ_CHECK(setStatus == kAudioHardwareUnknownPropertyError,
               "a set of a property that is not settable gave %d", static_cast<int>(setStatus));
  }
}

void DoGetPropertyDataSize(FuzzInput& in, const PropertyCall& call) {
  const bool nullResult = in.Byte() % 32 == 31;
  // Larger than kMaxPropertyBuffer, so a success that stores no size also fails the check below.
  UInt32 size = 0xDEADBEEF;
  const OSStatus status = Checked("GetPropertyDataSize", 0, [&] {
    return Driver().GetPropertyDataSize(call.driver, call.objectID, 0, call.Address(),
                                        call.qualifierSize, call.qualifier,
                                        nullResult ? nullptr : &size);
  });
  FUZZ_CHECK(IsAmong(status, kPropertyQueryStatuses), "GetPropertyDataSize status %d",
             static_cast<int>(status));
  CheckCommonChecks("GetPropertyDataSize", call, !nullResult, status);
  if (status == 0) {
    // Ties the driver's answers to the range DoGetPropertyData draws from. If a list grows past
    // 511 bytes, this fails and kMaxPropertyBuffer has to grow with it.
    FUZZ_CHECK(size <= kMaxPropertyBuffer,
               "GetPropertyDataSize of %u bytes, more than the fuzzer's buffers hold", size);
  } else {
    FUZZ_CHECK(size == 0xDEADBEEF, "GetPropertyDataSize failed and wrote a size");
  }
}

// Properties whose value is a reference that the caller must release.
enum class Handout { kNone, kConstant, kBoxName, kNew, kIcon };

// Repeats the driver's division of properties into references and plain values. A property that
// begins to hand out a reference must be added here, or DoGetPropertyData treats it as plain bytes
// and nobody releases the reference.
Handout HandoutOf(AudioObjectID objectID, AudioObjectPropertySelector selector) {
  switch (objectID) {
    case kAudioObjectPlugInObject:
      if (selector == kAudioObjectPropertyManufacturer ||
          selector == kAudioPlugInPropertyResourceBundle) {
        return Handout::kConstant;
      }
      return Handout::kNone;
    case kBoxObjectID:
      switch (selector) {
        case kAudioObjectPropertyName:
          return Handout::kBoxName;
        case kAudioObjectPropertyModelName:
        case kAudioObjectPropertyManufacturer:
        case kAudioObjectPropertySerialNumber:
        case kAudioObjectPropertyFirmwareVersion:
        case kAudioBoxPropertyBoxUID:
          return Handout::kConstant;
        default:
          return Handout::kNone;
      }
    case kDeviceObjectID:
      switch (selector) {
        case kAudioObjectPropertyName:
          // The device name is built for each request, unlike the box name, which is the stored
          // object with one more reference. TakeHandout checks the two differently.
          return Handout::kNew;
        case kAudioObjectPropertyManufacturer:
        case kAudioDevicePropertyDeviceUID:
        case kAudioDevicePropertyModelUID:
          return Handout::kConstant;
        case kAudioDevicePropertyIcon:
          return Handout::kIcon;
        default:
          return Handout::kNone;
      }
    case kInputDataSourceControlID:
    case kOutputDataSourceControlID:
      return selector == kAudioSelectorControlPropertyItemName ? Handout::kNew : Handout::kNone;
    default:
      return Handout::kNone;
  }
}

// Tells whether a retain count may be compared exactly. Null, the constant string from Pick and
// strings that the driver made itself give false, and the counting checks are then skipped.
bool IsPoolReference(CFTypeRef reference) {
  for (CFTypeRef own : pool.All()) {
    if (reference == own) return true;
  }
  return false;
}

// Checks a reference the driver handed out, and gives it back as its owner would.
void TakeHandout(Handout kind, CFTypeRef reference, const Settings& before, CFIndex nameCount) {
  // The snapshot and the count were both taken before the get, so the checks can tell what the get
  // itself added.
  switch (kind) {
    case Handout::kNone:
      return;
    case Handout::kConstant:
      FUZZ_CHECK(reference != nullptr && CFGetTypeID(reference) == CFStringGetTypeID(),
                 "a constant string property handed out something else");
      break;
    case Handout::kBoxName:
      // The get must return the stored object, not a copy of it. Null is a valid answer when no
      // name is stored, and the return below then avoids CFRelease, which does not accept null.
      FUZZ_CHECK(reference == before.boxName, "the box name handed out is not the stored one");
      if (reference == nullptr) return;
      if (IsPoolReference(reference)) {
        // A pool string in use as the box name has two references, the pool's and the driver's.
        // The get must raise that to three, and the release at the end brings it back to two.
        FUZZ_CHECK(CFGetRetainCount(reference) == nameCount + 1,
                   "the box name was handed out with %ld references added",
                   static_cast<long>(CFGetRetainCount(reference) - nameCount));
      }
      break;
    case Handout::kNew:
      FUZZ_CHECK(reference != nullptr && CFGetTypeID(reference) == CFStringGetTypeID(),
                 "a new string property handed out something else");
      // A count of one means that the caller holds the only reference. Two would mean that the
      // driver kept one as well, and the string would outlive the release below.
      FUZZ_CHECK(CFGetRetainCount(reference) == 1,
                 "a new string was handed out with %ld references",
                 static_cast<long>(CFGetRetainCount(reference)));
      break;
    case Handout::kIcon:
      FUZZ_CHECK(reference != nullptr && CFGetTypeID(reference) == CFURLGetTypeID(),
                 "the icon is not a URL");
      FUZZ_CHECK(CFGetRetainCount(reference) == 1,
                 "the icon URL was handed out with %ld references",
                 static_cast<long>(CFGetRetainCount(reference)));
      break;
  }
  // Gives back the reference that the get added. Without it a pool string would stay above one
  // reference and RestoreBaseline would report it.
  CFRelease(reference);
}

void FillBuffer(FuzzInput& in, uint8_t* buffer, std::size_t size) {
  // A fixed pattern makes the contents known even where the input adds nothing, so bytes written
  // by mistake can be seen in the comparison.
  std::memset(buffer, 0xA5, size);
  switch (in.Byte() % 3) {
    case 0:
      break;
    case 1:
      // The conversions between scalar and decibels take their argument from the buffer that
      // receives the answer, so its first four bytes are worth setting to a chosen float.
      if (size >= sizeof(Float32)) {
        const Float32 value = AwkwardFloat(in);
        std::memcpy(buffer, &value, sizeof value);
      }
      break;
    default:
      in.Bytes(buffer, size);
      break;
  }
}

void DoGetPropertyData(FuzzInput& in, const PropertyCall& call) {
  // One byte decides both, so the size pointer and the data pointer are not null in the same call:
  // remainder 31 drops the size pointer and remainder 30 the data pointer.
  const uint8_t nullChoice = in.Byte();
  const bool nullSize = nullChoice % 32 == 31;
  const bool nullData = nullChoice % 32 == 30;
  const UInt32 bufferSize =
      (in.Byte() | static_cast<UInt32>(in.Byte() & 1) << 8) % (kMaxPropertyBuffer + 1);
  // Exactly bufferSize bytes, so that AddressSanitizer sees a write one byte too far.
  auto buffer = std::make_unique<uint8_t[]>(bufferSize);
  FillBuffer(in, buffer.get(), bufferSize);
  // Compared with the buffer after a failed get, which must leave each byte as it was.
  const std::vector<uint8_t> original(buffer.get(), buffer.get() + bufferSize);

  const Settings before = ReadSettings();
  // The true leaves null result pointers out of account. That does no harm, because such a call
  // has to fail and returns before the handout is used.
  const Handout handout = CommonCheckStatus(call, true) == 0
                              ? HandoutOf(call.objectID, call.address.mSelector)
                              : Handout::kNone;
  // Has to be read before the call, as the get adds a reference. It is 0 when no name is stored,
  // since CFGetRetainCount does not accept null.
  const CFIndex nameCount = before.boxName != nullptr ? CFGetRetainCount(before.boxName) : 0;
  UInt32 outSize = 0xDEADBEEF;
  const OSStatus status = Checked("GetPropertyData", 0, [&] {
    return Driver().GetPropertyData(
        call.driver, call.objectID, 0, call.Address(), call.qualifierSize, call.qualifier,
        bufferSize, nullSize ? nullptr : &outSize, nullData ? nullptr : buffer.get());
  });
  FUZZ_CHECK(IsAmong(status, kGetStatuses), "GetPropertyData status %d", static_cast<int>(status));
  CheckCommonChecks("GetPropertyData", call, !nullSize && !nullData, status);
  if (status != 0) {
    FUZZ_CHECK(SameBytes(original.data(), buffer.get(), bufferSize),
               "GetPropertyData '%.4s' on %u failed with %d and wrote into the buffer",
               reinterpret_cast<const char*>(&call.address.mSelector), call.objectID,
               static_cast<int>(status));
    return;
  }
  // Also catches a success that stored no size, as outSize would still be far above any buffer
  // drawn here.
  FUZZ_CHECK(outSize <= bufferSize, "GetPropertyData wrote %u bytes into a buffer of %u", outSize,
             bufferSize);
  if (handout != Handout::kNone) {
    FUZZ_CHECK(outSize == sizeof(CFTypeRef), "a reference property answered %u bytes", outSize);
    CFTypeRef reference;
    // Copied out because a byte array gives no right to read it as a pointer. The check above has
    // made sure that the driver wrote a whole reference.
    std::memcpy(&reference, buffer.get(), sizeof reference);
    TakeHandout(handout, reference, before, nameCount);
  }
}

std::size_t DecodeSetSize(FuzzInput& in) {
  constexpr UInt32 kSizes[] = {0, 1, 2, 3, 4, 4, 4, 5, 7, 8, 8, 9, 16, 39, 40, 40, 41, 44, 56};
  const uint8_t choice = in.Byte();
  // The list centres on 4, 8 and 40 bytes, the sizes of a UInt32 or Float32, of a Float64 or
  // reference and of a stream format, and has their neighbours 3 and 5, 7 and 9, 39 and 41. The
  // top sixteen byte values give a size from 0 to 255.
  return choice >= 0xF0 ? in.Byte() : kSizes[choice % std::size(kSizes)];
}

void FillSetData(FuzzInput& in, const PropertyCall& call, uint8_t* data, std::size_t size) {
  std::memset(data, 0, size);
  // The box name set takes a reference, which a caller must hand over alive.
  const bool takesReference = call.objectID == kBoxObjectID &&
                              call.address.mSelector == kAudioObjectPropertyName &&
                              size == sizeof(CFTypeRef);
  // The box name is forced to the case that writes a pool reference, without reading a byte for
  // the choice. Any other eight bytes would be a pointer to nothing when the driver examined it as
  // an object.
  const uint8_t kind = takesReference ? 4 : in.Byte() % 5;
  switch (kind) {
    case 0:
      in.Bytes(data, size);
      break;
    case 1:
      if (size >= sizeof(Float32)) {
        const Float32 value = AwkwardFloat(in);
        std::memcpy(data, &value, sizeof value);
      }
      break;
    case 2:
      if (size >= sizeof(Float64)) {
        const Float64 value = AwkwardDouble(in);
        std::memcpy(data, &value, sizeof value);
      }
      break;
    case 3: {
      // A stream format, right but for what the input changes.
      AudioStreamBasicDescription format = {
          AwkwardDouble(in), kAudioFormatLinearPCM, 9, 8, 1, 8, 2, 32, 0};
      const uint8_t field = in.Byte() % 10;
      // Replaces one of the eight UInt32 fields that follow the sample rate. Field 5 lies at 8 + 5
      // * 4 = 28, the channels per frame. The choices 8 and 9 leave the rest right, so only the
      // rate decides.
      if (field < 8) {
        UInt32 value = AwkwardUInt32(in);
        std::memcpy(reinterpret_cast<uint8_t*>(&format) + sizeof(Float64) + field * 4, &value,
                    sizeof value);
      }
      // A short size cuts the format off and a longer one keeps the zeros behind it, so the copy
      // stays inside both objects.
      std::memcpy(data, &format, size < sizeof format ? size : sizeof format);
      break;
    }
    default:
      if (size >= sizeof(CFTypeRef)) {
        CFTypeRef reference = pool.Pick(in);
        // Writes the reference without retaining it. A driver that keeps it must take its own
        // reference, which DoSetPropertyData checks.
        std::memcpy(data, &reference, sizeof reference);
      } else if (size >= sizeof(UInt32)) {
        const UInt32 value = AwkwardUInt32(in);
        std::memcpy(data, &value, sizeof value);
      }
      break;
  }
}

void DoSetPropertyData(FuzzInput& in, const PropertyCall& call) {
  const bool nullData = in.Byte() % 32 == 31;
  const std::size_t size = DecodeSetSize(in);
  // Exactly as large as the size handed to the driver, so reading one byte too many is seen.
  auto data = std::make_unique<uint8_t[]>(size);
  FillSetData(in, call, data.get(), size);
  const std::vector<uint8_t> original(data.get(), data.get() + size);

  // Remains null unless the call is a box name set of the right size, the one case in which the
  // data are a reference.
  CFTypeRef newName = nullptr;
  if (call.objectID == kBoxObjectID && call.address.mSelector == kAudioObjectPropertyName &&
      size == sizeof(CFTypeRef)) {
    std::memcpy(&newName, data.get(), sizeof newName);
  }
  const Settings before = ReadSettings();
  // The counts of the old and the new name are read before the call and only for pool members.
  // Zero stands for a name whose count is not followed.
  const CFIndex oldNameCount =
      IsPoolReference(before.boxName) ? CFGetRetainCount(before.boxName) : 0;
  const CFIndex newNameCount = IsPoolReference(newName) ? CFGetRetainCount(newName) : 0;

  // A call that must fail the common checks owns nothing, whichever object and selector it names.
  const UInt32 owned = CommonCheckStatus(call, true) == 0
                           ? SettingsOwnedBySet(call.objectID, call.address.mSelector)
                           : 0;
  const OSStatus status = Checked("SetPropertyData", owned, [&] {
    return Driver().SetPropertyData(call.driver, call.objectID, 0, call.Address(),
                                    call.qualifierSize, call.qualifier, static_cast<UInt32>(size),
                                    nullData ? nullptr : data.get());
  });
  FUZZ_CHECK(IsAmong(status, kSetStatuses), "SetPropertyData status %d", static_cast<int>(status));
  CheckCommonChecks("SetPropertyData", call, true, status);
  FUZZ_CHECK(SameBytes(original.data(), data.get(), size),
             "SetPropertyData wrote into the caller's data");
  // A failed set has nothing to put in force, and Checked has already seen that it changed
  // nothing. A success that owns no setting, such as a request for another rate, ends here too.
  if (status != 0 || owned == 0) return;

  const Settings after = ReadSettings();
  UInt32 value = 0;
  if (size >= sizeof value) std::memcpy(&value, data.get(), sizeof value);
  // SettingsOwnedBySet returns at most one bit, so the mask can be used as the case label.
  switch (owned) {
    case kBoxAcquiredBit:
      // The flags are set through a UInt32, of which any value but zero means true. Data holding 2
      // must therefore leave the stored flag at 1.
      FUZZ_CHECK(after.boxAcquired == (value != 0 ? 1 : 0), "box acquired not in force");
      // The stored setting is compared only when the flag really changed, so a set to the value
      // already in force may leave the host's storage alone.
      if (before.boxAcquired != after.boxAcquired) {
        FUZZ_CHECK(LastStoredBoxAcquired() == (value != 0 ? kCFBooleanTrue : kCFBooleanFalse),
                   "the stored box acquired setting does not follow the set");
      }
      break;
    case kInputMutedBit:
      FUZZ_CHECK(after.inputMuted == (value != 0 ? 1 : 0), "input mute not in force");
      break;
    case kOutputMutedBit:
      FUZZ_CHECK(after.outputMuted == (value != 0 ? 1 : 0), "output mute not in force");
      break;
    case kInputActiveBit:
      FUZZ_CHECK(after.inputActive == (value != 0 ? 1 : 0), "input active flag not in force");
      break;
    case kOutputActiveBit:
      FUZZ_CHECK(after.outputActive == (value != 0 ? 1 : 0), "output active flag not in force");
      break;
    case kBoxNameBit:
      FUZZ_CHECK(after.boxName == newName, "the box name set is not in force");
      // Going from an unused pool string to the box name raises its count from 1 to 2. Setting the
      // name that is already stored is left out, since the driver may retain and release it or do
      // nothing.
      if (IsPoolReference(newName) && newName != before.boxName) {
        FUZZ_CHECK(CFGetRetainCount(newName) == newNameCount + 1,
                   "the new box name was not retained once");
      }
      if (IsPoolReference(before.boxName) && newName != before.boxName) {
        FUZZ_CHECK(CFGetRetainCount(before.boxName) == oldNameCount - 1,
                   "the old box name was not released once");
      }
      break;
    default:
      // The gains come here. Their exact value is not compared, only their range, which
      // CheckInvariants has already tested.
      break;
  }
}

void DoPropertyOperation(FuzzInput& in, uint8_t which) {
  // Kept here and passed on by reference, because a copy would carry a qualifier pointer that
  // still points into the original.
  PropertyCall call{};
  DecodePropertyCall(in, call);
  switch (which % 5) {
    case 0:
      DoHasProperty(call);
      break;
    case 1:
      DoIsPropertySettable(in, call);
      break;
    case 2:
      DoGetPropertyDataSize(in, call);
      break;
    case 3:
      DoGetPropertyData(in, call);
      break;
    default:
      DoSetPropertyData(in, call);
      break;
  }
}

// --- IO lifecycle, clock and IO operations ---------------------------------------------------

void DoStartIO(FuzzInput& in) {
  bool wrong = false;
  const AudioServerPlugInDriverRef driver = PickDriver(in, &wrong);
  const AudioObjectID device = PickDevice(in);
  const bool ours = !wrong && device == kDeviceObjectID;
  // Must be looked at before the call, while a count of zero still shows that this start opens a
  // run.
  if (ours && shadow.ioRunningCount == 0) {
    // The first start of a run anchors a new clock.
    shadow.lastZeroSampleTime = 0.0;
  }
  OSStatus status = 0;
  {
    const Settings before = ReadSettings();
    // Made without Checked. The steps are the same, but the ring's address has to be read from the
    // driver before the invariants can be compared with the shadow record.
    status = driverInterface.StartIO(driver, device, in.U32());
    if (status == 0 && ours) {
      ++shadow.ioRunningCount;
      // Lasts only to the end of this block, so the ReadSettings call below can take the lock
      // again.
      ScopedLock lock(driverState.stateLock);
      shadow.ring = driverState.ringBuffer;
    }
    FUZZ_CHECK(ChangedSettings(before, ReadSettings()) == 0, "StartIO changed a setting");
  }
  FUZZ_CHECK(ours ? status == 0 : status == kAudioHardwareBadObjectError, "StartIO status %d",
             static_cast<int>(status));
  // A count of 1 after an accepted start means that the ring is new. It must be zero throughout,
  // so that a ReadInput before the first WriteMix gives silence and no leftover memory. A later
  // start joins a run whose ring may already hold sound.
  if (ours && shadow.ioRunningCount == 1) {
    static const std::array<Byte, kRingBufferBytes> kSilence{};
    FUZZ_CHECK(shadow.ring != nullptr && SameBytes(shadow.ring, kSilence.data(), kRingBufferBytes),
               "a new run's ring does not hold silence");
  }
  CheckInvariants("StartIO");
}

void DoStopIO(FuzzInput& in) {
  bool wrong = false;
  const AudioServerPlugInDriverRef driver = PickDriver(in, &wrong);
  const AudioObjectID device = PickDevice(in);
  const bool ours = !wrong && device == kDeviceObjectID;
  // Worked out before the call, because the lambda lowers the count. The object is judged first: a
  // wrong device with no run active gives the bad object error and not the illegal operation
  // error.
  const OSStatus expected = !ours                        ? kAudioHardwareBadObjectError
                            : shadow.ioRunningCount == 0 ? kAudioHardwareIllegalOperationError
                                                         : 0;
  const OSStatus status = Checked("StopIO", 0, [&] {
    const OSStatus result = driverInterface.StopIO(driver, device, in.U32());
    // The tests run from left to right, so the count drops only for an accepted stop. After two
    // starts the first stop leaves 1 and the ring in place, the second leaves 0 and no ring, and a
    // third must be refused.
    if (result == 0 && ours && --shadow.ioRunningCount == 0) shadow.ring = nullptr;
    return result;
  });
  FUZZ_CHECK(status == expected, "StopIO status %d, expected %d", static_cast<int>(status),
             static_cast<int>(expected));
}

void DoGetZeroTimeStamp(FuzzInput& in) {
  bool wrong = false;
  const AudioServerPlugInDriverRef driver = PickDriver(in, &wrong);
  const AudioObjectID device = PickDevice(in);
  const bool ours = !wrong && device == kDeviceObjectID;
  // No real zero time stamp is negative, so a value still at -1 proves that a refused call wrote
  // nothing there.
  Float64 sampleTime = -1.0;
  UInt64 hostTime = 0;
  UInt64 seed = 0;
  const OSStatus status = Checked("GetZeroTimeStamp", 0, [&] {
    return driverInterface.GetZeroTimeStamp(driver, device, 0, &sampleTime, &hostTime, &seed);
  });
  if (!ours) {
    FUZZ_CHECK(status == kAudioHardwareBadObjectError && seed == 0 && sampleTime == -1.0,
               "GetZeroTimeStamp for a wrong object: status %d, outputs written",
               static_cast<int>(status));
    return;
  }
  // The seed has to be 1 at any time, also after a rate change within the same input.
  FUZZ_CHECK(status == 0 && seed == 1, "GetZeroTimeStamp status %d seed %llu",
             static_cast<int>(status), static_cast<unsigned long long>(seed));
  // Zero time stamps lie on whole periods of the ring's clock, so the remainder must be exactly
  // zero.
  FUZZ_CHECK(sampleTime >= 0.0 && std::fmod(sampleTime, kZeroTimeStampPeriod) == 0.0,
             "zero time stamp at sample time %.17g", sampleTime);
  // Only stamps from within a run are compared, as the next run may begin again from zero.
  if (shadow.ioRunningCount > 0) {
    FUZZ_CHECK(sampleTime >= shadow.lastZeroSampleTime, "zero time stamps went back in time");
    shadow.lastZeroSampleTime = sampleTime;
  }
}

void DoAdvanceClock(FuzzInput& in) {
  const uint8_t choice = in.Byte();
  UInt64 ticks;
  // One choice in four shifts a 64-bit number right by 0 to 63 places, so steps of any magnitude
  // occur. The others advance by quarters of a zero time stamp period: choice 6 gives 6 / 4, one
  // and a half periods, and choice 4 exactly one.
  if (choice % 4 == 3) {
    ticks = in.U64() >> (in.Byte() % 64);
  } else {
    // Whole and partial periods at the current rate.
    ticks = static_cast<UInt64>(driverState.hostTicksPerFrame * kZeroTimeStampPeriod *
                                (choice % 16) / 4.0);
  }
  HostClockAdvance(ticks);
}

struct IOCall {
  AudioServerPlugInDriverRef driver;
  bool wrongDriver;
  AudioObjectID device;
  AudioObjectID stream;
  UInt32 operation;
  UInt32 frames;
  bool nullCycle;
  bool nullMainBuffer;
  AudioServerPlugInIOCycleInfo cycle;
};

UInt32 DecodeFrames(FuzzInput& in) {
  const uint8_t choice = in.Byte();
  switch (choice % 4) {
    case 0:
      return 512;
    case 1:
      // Sixteen bits reach 65535, which the remainder leaves as it is. Exactly 65536 frames and
      // more come only from the two cases below.
      return in.Read<uint16_t>() % (kMaxBufferFrames + 1);
    case 2:
      return AwkwardUInt32(in);
    default:
      return in.U32();
  }
}

// Returned by value without harm, since the structure holds no pointer into itself. DoIOCycle
// takes the address of the cycle from its own copy.
IOCall DecodeIOCall(FuzzInput& in) {
  IOCall call{};
  call.driver = PickDriver(in, &call.wrongDriver);
  call.device = PickDevice(in);
  const uint8_t streamChoice = in.Byte();
  // Remainders 0 to 5 give one of the two streams, even bytes the input and odd ones the output.
  // Remainder 6 uses the same byte to name some other object ID, and 7 takes 32 free bits.
  switch (streamChoice % 8) {
    case 7:
      call.stream = in.U32();
      break;
    case 6:
      call.stream = streamChoice % (kLastObjectID + 2);
      break;
    default:
      call.stream = streamChoice % 2 == 0 ? kInputStreamObjectID : kOutputStreamObjectID;
  }
  const uint8_t operationChoice = in.Byte();
  call.operation = operationChoice >= 0xF8
                       ? in.U32()
                       : kIOOperations[operationChoice % std::size(kIOOperations)];
  call.frames = DecodeFrames(in);
  const uint8_t flags = in.Byte();
  // Both flags come from the low six bits, so the cycle information and the main buffer are not
  // missing together and each missing pointer is tried on its own.
  call.nullCycle = flags % 64 == 63;
  call.nullMainBuffer = flags % 64 == 62;
  call.cycle.mIOCycleCounter = in.U64();
  call.cycle.mNominalIOBufferFrameSize = call.frames;
  call.cycle.mOutputTime.mSampleTime = AwkwardDouble(in);
  // The top bit makes the current time equal the output time, a match that two independently drawn
  // doubles would seldom give.
  call.cycle.mCurrentTime.mSampleTime =
      flags & 0x80 ? call.cycle.mOutputTime.mSampleTime : AwkwardDouble(in);
  call.cycle.mInputTime.mSampleTime = AwkwardDouble(in);
  call.cycle.mDeviceHostTicksPerFrame = AwkwardDouble(in);
  return call;
}

void FillSamples(FuzzInput& in, Float32* samples, std::size_t count) {
  // Read before the test for an empty buffer, so the byte is used up whatever the frame count is.
  const uint8_t kind = in.Byte() % 4;
  if (count == 0) return;
  if (kind == 0) {
    std::memset(samples, 0, count * sizeof(Float32));
    return;
  }
  const Float32 first = AwkwardFloat(in);
  const Float32 second = AwkwardFloat(in);
  for (std::size_t i = 0; i < count; ++i) {
    // Kind 1 repeats one value. Kinds 2 and 3 alternate between two values scaled by the index
    // modulo seven, so neighbouring samples differ and samples 0, 7 and 14 are zero times a value.
    samples[i] = kind == 1 ? first : (i % 2 == 0 ? first : second) * static_cast<Float32>(i % 7);
  }
  // Raw bytes replace at most the first 64 bytes, 16 samples. A long buffer thus does not use up
  // the rest of the input that later operations need.
  if (kind == 3) in.Bytes(samples, count * sizeof(Float32) < 64 ? count * sizeof(Float32) : 64);
}

// Expects success for an unknown operation, a missing cycle or any frame count. For these three
// calls only the driver reference and the device can be wrong, and the stream is not an argument.
void CheckIOStatus(const char* name, const IOCall& call, OSStatus status) {
  const bool ours = !call.wrongDriver && call.device == kDeviceObjectID;
  FUZZ_CHECK(ours ? status == 0 : status == kAudioHardwareBadObjectError, "%s status %d", name,
             static_cast<int>(status));
}

void DoIOCycle(FuzzInput& in) {
  const IOCall call = DecodeIOCall(in);
  const AudioServerPlugInIOCycleInfo* cycle = call.nullCycle ? nullptr : &call.cycle;

  Boolean willDo = 0xA5;
  Boolean inPlace = 0xA5;
  // Drops both results at once. The status must be the same as with them, so the answer is checked
  // only when there was somewhere to put it.
  const bool nullOuts = in.Byte() % 16 == 15;
  const OSStatus willStatus = Checked("WillDoIOOperation", 0, [&] {
    return driverInterface.WillDoIOOperation(call.driver, call.device, 0, call.operation,
                                             nullOuts ? nullptr : &willDo,
                                             nullOuts ? nullptr : &inPlace);
  });
  CheckIOStatus("WillDoIOOperation", call, willStatus);
  const bool loopsBack = call.operation == kAudioServerPlugInIOOperationReadInput ||
                         call.operation == kAudioServerPlugInIOOperationWriteMix;
  if (willStatus == 0 && !nullOuts) {
    // An operation that the driver does not do must still be answered as in place, so inPlace is 1
    // in either case.
    FUZZ_CHECK(willDo == (loopsBack ? 1 : 0) && inPlace == 1, "WillDoIOOperation answered %u %u",
               willDo, inPlace);
  }

  CheckIOStatus("BeginIOOperation", call, Checked("BeginIOOperation", 0, [&] {
                  return driverInterface.BeginIOOperation(call.driver, call.device, 0,
                                                          call.operation, call.frames, cycle);
                }));

  const bool validStream =
      call.stream == kInputStreamObjectID || call.stream == kOutputStreamObjectID;
  const bool ours = !call.wrongDriver && call.device == kDeviceObjectID;
  // Whether the driver may touch the main buffer at all.
  const bool touches = ours && validStream && loopsBack && shadow.ioRunningCount > 0 &&
                       !call.nullCycle && !call.nullMainBuffer;
  std::unique_ptr<Float32[]> samples;
  // Stays in place when the frame count is too large for a real buffer, so a touch by the driver
  // ends the process at the faulty access.
  void* mainBuffer = guardPage;
  std::size_t sampleCount = 0;
  if (call.nullMainBuffer) {
    mainBuffer = nullptr;
  } else if (call.frames <= kMaxBufferFrames) {
    sampleCount = static_cast<std::size_t>(call.frames) * kChannelsPerFrame;
    samples = std::make_unique<Float32[]>(sampleCount);
    FillSamples(in, samples.get(), sampleCount);
    mainBuffer = samples.get();
  }
  // Leaves out only the calls that would have the driver work through more than kMaxBufferFrames
  // frames. Begin and End still run for them with the large count. A refused or idle call is made
  // with the guard page.
  const bool doIt = touches ? mainBuffer != guardPage : true;
  if (doIt) {
    std::vector<Float32> original;
    // Only a buffer that must stay untouched is copied, because ReadInput and WriteMix rightly
    // change theirs.
    if (!touches) original.assign(samples.get(), samples.get() + sampleCount);
    std::vector<Byte> ringBefore;
    const bool muted = driverState.inputMuted.load() || driverState.outputMuted.load();
    // Either mute is enough to keep new sound out of the ring. The whole ring is copied before the
    // call, so a write at any position would be found.
    const bool checkRing =
        touches && muted && call.operation == kAudioServerPlugInIOOperationWriteMix;
    if (checkRing) ringBefore.assign(shadow.ring, shadow.ring + kRingBufferBytes);

    const OSStatus status = Checked("DoIOOperation", 0, [&] {
      // The guard page is also the secondary buffer in each case, since the driver works in place
      // and has no use for a second one.
      return driverInterface.DoIOOperation(call.driver, call.device, call.stream, 0, call.operation,
                                           call.frames, cycle, mainBuffer, guardPage);
    });
    // Here the stream counts as well, unlike in the other three calls. A missing cycle or main
    // buffer on a valid stream must still return 0.
    const OSStatus expected = ours && validStream ? 0 : kAudioHardwareBadObjectError;
    FUZZ_CHECK(status == expected, "DoIOOperation status %d, expected %d", static_cast<int>(status),
               static_cast<int>(expected));
    if (!touches && sampleCount > 0) {
      FUZZ_CHECK(SameBytes(original.data(), samples.get(), sampleCount * sizeof(Float32)),
                 "DoIOOperation touched a buffer it had no business with");
    }
    if (touches && call.operation == kAudioServerPlugInIOOperationWriteMix) {
      for (std::size_t i = 0; i < sampleCount; ++i) {
        // Holds whether the output is muted or not. The bits are compared, so a sample of minus
        // zero does not pass as cleared.
        FUZZ_CHECK(SameBits(samples[i], 0.0f), "WriteMix left sample %zu of the mix uncleared", i);
      }
    }
    if (checkRing) {
      FUZZ_CHECK(SameBytes(ringBefore.data(), shadow.ring, kRingBufferBytes),
                 "a muted WriteMix changed the ring");
    }
  }

  CheckIOStatus("EndIOOperation", call, Checked("EndIOOperation", 0, [&] {
                  return driverInterface.EndIOOperation(call.driver, call.device, 0, call.operation,
                                                        call.frames, cycle);
                }));
}

// --- Configuration changes, reference counting and the other management operations ----------

void DoPerformConfigurationChange(FuzzInput& in) {
  bool wrong = false;
  const AudioServerPlugInDriverRef driver = PickDriver(in, &wrong);
  const AudioObjectID device = PickDevice(in);
  const uint8_t choice = in.Byte();
  const UInt64 action =
      choice % 8 == 7 ? in.U64() : kChangeActions[choice % std::size(kChangeActions)];
  const bool abort = in.Byte() % 8 == 7;
  const bool ours = !wrong && device == kDeviceObjectID;
  if (abort) {
    const OSStatus status = Checked("AbortDeviceConfigurationChange", 0, [&] {
      return driverInterface.AbortDeviceConfigurationChange(driver, device, action, nullptr);
    });
    // Aborting is accepted for any action, also for a rate that the driver would not perform, and
    // Checked sees to it that no setting changes.
    FUZZ_CHECK(status == (ours ? 0 : kAudioHardwareBadObjectError),
               "AbortDeviceConfigurationChange status %d", static_cast<int>(status));
    return;
  }
  bool supported = false;
  // The action is compared as an integer, so 44101 does not pass for 44100.
  for (Float64 rate : kSupportedSampleRates) supported |= action == static_cast<UInt64>(rate);
  const OSStatus status = Checked("PerformDeviceConfigurationChange", kSampleRateBit, [&] {
    return driverInterface.PerformDeviceConfigurationChange(driver, device, action, nullptr);
  });
  // An unsupported rate gives the same error as a wrong object. The result does not depend on the
  // run count, so a change must also succeed while IO runs, and CheckInvariants then requires the
  // same ring and new ticks per frame.
  FUZZ_CHECK(status == (ours && supported ? 0 : kAudioHardwareBadObjectError),
             "PerformDeviceConfigurationChange to %llu: status %d",
             static_cast<unsigned long long>(action), static_cast<int>(status));
  if (status == 0) {
    FUZZ_CHECK(ReadSettings().sampleRate == static_cast<Float64>(action),
               "the performed rate change is not in force");
  }
}

CFUUIDBytes UUIDBytes(FuzzInput& in) {
  switch (in.Byte() % 5) {
    case 0:
      return CFUUIDGetUUIDBytes(IUnknownUUID);
    case 1:
      return CFUUIDGetUUIDBytes(kAudioServerPlugInDriverInterfaceUUID);
    case 2:
      // A real identifier, but of the plug-in type and not of an interface: the factory accepts it
      // and QueryInterface must refuse it.
      return CFUUIDGetUUIDBytes(kAudioServerPlugInTypeUUID);
    default:
      return in.Read<CFUUIDBytes>();
  }
}

void DoReferenceCounting(FuzzInput& in) {
  bool wrong = false;
  void* driver = PickDriver(in, &wrong);
  switch (in.Byte() % 4) {
    case 0: {
      const CFUUIDBytes bytes = UUIDBytes(in);
      const bool nullOut = in.Byte() % 16 == 15;
      CFUUIDRef asked = CFUUIDCreateFromUUIDBytes(nullptr, bytes);
      FUZZ_CHECK(asked != nullptr, "no UUID from 16 bytes");
      const bool known =
          CFEqual(asked, IUnknownUUID) || CFEqual(asked, kAudioServerPlugInDriverInterfaceUUID);
      CFRelease(asked);
      // The address of the shadow record serves as a marker that the driver cannot hand out. A
      // refused query must leave it there, so setting the result to null would also be reported.
      LPVOID result = &shadow;
      const HRESULT status = Checked("QueryInterface", 0, [&] {
        const HRESULT answer =
            driverInterface.QueryInterface(driver, bytes, nullOut ? nullptr : &result);
        // Counted inside the lambda, because CheckInvariants compares the reference counts before
        // Checked returns.
        if (answer == S_OK) ++shadow.refCount;
        return answer;
      });
      // The reference is judged first, then the result pointer, then the identifier. An unknown
      // identifier with no place for the result therefore gives the illegal operation error.
      const HRESULT expected = wrong     ? kAudioHardwareBadObjectError
                               : nullOut ? kAudioHardwareIllegalOperationError
                               : known   ? S_OK
                                         : kNoInterface;
      FUZZ_CHECK(status == expected, "QueryInterface status %d, expected %d",
                 static_cast<int>(status), static_cast<int>(expected));
      if (!nullOut) {
        FUZZ_CHECK(status == S_OK ? result == driverRef : result == &shadow,
                   "QueryInterface handed out the wrong interface");
      }
      break;
    }
    case 1:
    case 2: {
      const bool add = in.Byte() % 2 == 0;
      const ULONG count = Checked(add ? "AddRef" : "Release", 0, [&] {
        const ULONG answer = add ? driverInterface.AddRef(driver) : driverInterface.Release(driver);
        if (!wrong) {
          // The count stops at both ends. Releasing at 0 must answer 0 and stay there instead of
          // wrapping to UINT32_MAX, and AddRef at the maximum must not wrap to 0.
          if (add && shadow.refCount != UINT32_MAX) ++shadow.refCount;
          if (!add && shadow.refCount != 0) --shadow.refCount;
        }
        return answer;
      });
      FUZZ_CHECK(count == (wrong ? 0 : shadow.refCount), "%s answered %u, expected %u",
                 add ? "AddRef" : "Release", count, wrong ? 0 : shadow.refCount);
      break;
    }
    default: {
      // Remains null for the third choice, so the factory is also asked for no type at all.
      CFUUIDRef type = nullptr;
      const uint8_t choice = in.Byte() % 3;
      if (choice == 0) type = kAudioServerPlugInTypeUUID;
      if (choice == 1) type = kAudioServerPlugInDriverInterfaceUUID;
      // The shadow count is not raised here, so the factory must hand out the driver without
      // adding a reference. Only QueryInterface, AddRef and Release may move the count.
      void* made =
          Checked("the factory", 0, [&] { return ZentavoAudioDevice_Create(nullptr, type); });
      FUZZ_CHECK(made == (choice == 0 ? static_cast<void*>(driverRef) : nullptr),
                 "the factory answered %p for choice %u", made, choice);
      break;
    }
  }
}

void DoDeviceManagement(FuzzInput& in) {
  bool wrong = false;
  const AudioServerPlugInDriverRef driver = PickDriver(in, &wrong);
  const AudioObjectID device = PickDevice(in);
  const bool ours = !wrong && device == kDeviceObjectID;
  AudioServerPlugInClientInfo client = {in.U32(), 0, 1, nullptr};
  switch (in.Byte() % 4) {
    case 0: {
      // A marker that must survive, as the driver creates no devices and so has no ID to store.
      AudioObjectID made = 0xA5A5A5A5;
      const OSStatus status = Checked("CreateDevice", 0, [&] {
        return driverInterface.CreateDevice(driver, nullptr, &client, &made);
      });
      FUZZ_CHECK(status == (wrong ? kAudioHardwareBadObjectError
                                  : kAudioHardwareUnsupportedOperationError) &&
                     made == 0xA5A5A5A5,
                 "CreateDevice status %d", static_cast<int>(status));
      break;
    }
    case 1: {
      const OSStatus status = Checked(
          "DestroyDevice", 0, [&] { return driverInterface.DestroyDevice(driver, device); });
      // Only the driver reference matters here. Any device ID, the real one included, gives the
      // unsupported error, while the client calls below tell the real device from others.
      FUZZ_CHECK(status == (wrong ? kAudioHardwareBadObjectError
                                  : kAudioHardwareUnsupportedOperationError),
                 "DestroyDevice status %d", static_cast<int>(status));
      break;
    }
    default: {
      const bool add = in.Byte() % 2 == 0;
      const OSStatus status = Checked("a device client change", 0, [&] {
        return add ? driverInterface.AddDeviceClient(driver, device, &client)
                   : driverInterface.RemoveDeviceClient(driver, device, &client);
      });
      FUZZ_CHECK(status == (ours ? 0 : kAudioHardwareBadObjectError),
                 "a device client change gave %d", static_cast<int>(status));
      break;
    }
  }
}

// --- Back to the state after Initialize ------------------------------------------------------

void Set(AudioObjectID objectID, AudioObjectPropertySelector selector, const void* data,
         UInt32 size) {
  // Called only to restore settings, with a valid address and outside Checked. RestoreBaseline
  // checks the result as a whole once all of them are set.
  const AudioObjectPropertyAddress address = {selector, kAudioObjectPropertyScopeGlobal,
                                              kMainElement};
  const OSStatus status =
      driverInterface.SetPropertyData(driverRef, objectID, 0, &address, 0, nullptr, size, data);
  FUZZ_CHECK(status == 0, "restoring '%.4s' on %u failed with %d",
             reinterpret_cast<const char*>(&selector), objectID, static_cast<int>(status));
}

void RestoreBaseline() {
  // Each accepted start needs its own stop, and the last one makes the driver give up its ring.
  // Any run left open would carry into the next input.
  while (shadow.ioRunningCount > 0) {
    FUZZ_CHECK(driverInterface.StopIO(driverRef, kDeviceObjectID, 0) == 0, "StopIO refused");
    --shadow.ioRunningCount;
  }
  shadow.ring = nullptr;
  while (shadow.refCount > baselineRefCount) shadow.refCount = driverInterface.Release(driverRef);
  while (shadow.refCount < baselineRefCount) shadow.refCount = driverInterface.AddRef(driverRef);

  // These values restate what Initialize leaves behind: full gain, no mute, active streams and an
  // acquired box. If the driver's starting values change, they must change here too, or the
  // comparison with baseline below fails.
  const Float32 fullScale = 1.0f;
  const UInt32 on = 1;
  const UInt32 off = 0;
  Set(kInputVolumeControlID, kAudioLevelControlPropertyScalarValue, &fullScale, sizeof fullScale);
  Set(kOutputVolumeControlID, kAudioLevelControlPropertyScalarValue, &fullScale, sizeof fullScale);
  Set(kInputMuteControlID, kAudioBooleanControlPropertyValue, &off, sizeof off);
  Set(kOutputMuteControlID, kAudioBooleanControlPropertyValue, &off, sizeof off);
  Set(kInputStreamObjectID, kAudioStreamPropertyIsActive, &on, sizeof on);
  Set(kOutputStreamObjectID, kAudioStreamPropertyIsActive, &on, sizeof on);
  Set(kBoxObjectID, kAudioBoxPropertyAcquired, &on, sizeof on);
  // Sets the name only when another object is stored. The old object itself goes back in, as
  // ChangedSettings compares the pointers.
  if (ReadSettings().boxName != baseline.boxName) {
    Set(kBoxObjectID, kAudioObjectPropertyName, &baseline.boxName, sizeof baseline.boxName);
  }
  // A set of the rate property only asks the host for a change, so the rate is put back by
  // performing the change directly.
  FUZZ_CHECK(driverInterface.PerformDeviceConfigurationChange(driverRef, kDeviceObjectID, 44100,
                                                              nullptr) == 0,
             "restoring the rate failed");

  FUZZ_CHECK(ChangedSettings(baseline, ReadSettings()) == 0, "the baseline did not come back");
  for (CFTypeRef reference : pool.All()) {
    // Comes after the box name is restored, since until then the driver may rightly hold one of
    // these strings. A higher count now means a missing release, and the number in the message is
    // how many references are left over.
    FUZZ_CHECK(CFGetRetainCount(reference) == 1,
               "a reference passed to the driver keeps %ld counts after the driver let it go",
               static_cast<long>(CFGetRetainCount(reference) - 1));
  }
  CheckInvariants("restoring the baseline");
}

// The caller owns the one reference that comes with the new string, as the pool's counting
// requires.
CFStringRef MakeString(const char* text) {
  return CFStringCreateWithCString(nullptr, text, kCFStringEncodingUTF8);
}

// A bundle folder with the plug-in's identifier and its icon resource, registered as loading the
// plug-in would, so that the icon property hands out URLs. It lives in a scratch folder removed at
// exit.
void RegisterPlugInBundle() {
  // Being static, it is filled once and is in place before the exit handler is registered.
  // Handlers run before statics that were completed earlier are destroyed, so the path is still
  // valid when the folder is removed.
  static const std::filesystem::path folder = [] {
    std::string scratch =
        (std::filesystem::temp_directory_path() / "driver_fuzzer.XXXXXX").string();
    // mkdtemp replaces the six X in the string itself, so the same variable holds the final path
    // afterwards.
    FUZZ_CHECK(mkdtemp(scratch.data()) != nullptr, "no scratch folder");
    return std::filesystem::path(scratch);
  }();
  std::atexit([] { std::filesystem::remove_all(folder); });
  const std::filesystem::path bundle = folder / "ZentavoAudioDevice.driver";
  std::filesystem::create_directories(bundle / "Contents" / "Resources");
  // The stream is a temporary that closes its file at the end of the statement. The property list
  // is therefore complete on disk when CFBundleCreate reads it.
  std::ofstream(bundle / "Contents" / "Info.plist")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
         "<key>CFBundleIdentifier</key><string>" kZentavoBundleIdentifier
         "</string>"
         "</dict></plist>\n";
  std::ofstream(bundle / "Contents" / "Resources" / "ZentavoAudioDevice.icns") << "icns";
  const std::string path = bundle.string();
  CFURLRef url =
      CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8*>(path.data()),
                                              static_cast<CFIndex>(path.size()), true);
  // The bundle's reference is kept for the life of the process, so that the bundle stays known to
  // CoreFoundation under its identifier. Only the URL is released below.
  FUZZ_CHECK(url != nullptr && CFBundleCreate(nullptr, url) != nullptr,
             "the plug-in bundle could not be registered");
  CFRelease(url);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Set before the driver is created and initialized, so that it does not see another time first.
  HostClockSet(kStartTicks);
  FUZZ_CHECK(ZentavoAudioDevice_Create(nullptr, kAudioServerPlugInTypeUUID) == driverRef,
             "the factory did not answer the plug-in type");
  LPVOID interface = nullptr;
  FUZZ_CHECK(
      driverInterface.QueryInterface(
          driverRef, CFUUIDGetUUIDBytes(kAudioServerPlugInDriverInterfaceUUID), &interface) == S_OK,
      "no driver interface");
  // The query above took the one reference, and the factory adds none. RestoreBaseline brings the
  // count back to this number, so the driver stays held between inputs.
  shadow.refCount = baselineRefCount = 1;
  FUZZ_CHECK(driverInterface.Initialize(driverRef, FuzzHost()) == 0, "Initialize failed");

  const SInt32 seven = 7;
  pool = ReferencePool{MakeString("ZentavoAudioDevice_UID"),
                       MakeString("zentavoaudiodevice_uid"),
                       MakeString("Another Box"),
                       MakeString(""),
                       CFNumberCreate(nullptr, kCFNumberSInt32Type, &seven),
                       MakeString("ZentavoAudioDevice Box")};
  RegisterPlugInBundle();
  // Must follow Initialize, which loads the settings, and come before the first input, which may
  // change them.
  baseline = ReadSettings();
  const long page = sysconf(_SC_PAGESIZE);
  // One page suffices because an access at its start already faults. The mapping reports failure
  // as MAP_FAILED and not as null, hence the check below.
  guardPage =
      mmap(nullptr, static_cast<std::size_t>(page), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  FUZZ_CHECK(guardPage != MAP_FAILED, "no guard page");
  CheckInvariants("Initialize");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  // RestoreBaseline has ended any earlier run, so the next first start anchors its clock at this
  // time again.
  HostClockSet(kStartTicks);
  FuzzInput in(data, size);
  // Each pass reads at least one byte, so the loop ends with the input. An empty input goes
  // straight to RestoreBaseline.
  while (!in.empty()) {
    const uint8_t operation = in.Byte();
    // The sixteen remainders set the weights: six for properties, three for IO cycles and one for
    // each of the other kinds. Moving a case changes what saved inputs do.
    switch (operation % 16) {
      case 0:
      case 1:
      case 2:
      case 3:
      case 4:
      case 5:
        DoPropertyOperation(in, in.Byte());
        break;
      case 6:
        DoStartIO(in);
        break;
      case 7:
        DoStopIO(in);
        break;
      case 8:
        DoGetZeroTimeStamp(in);
        break;
      case 9:
      case 10:
      case 11:
        DoIOCycle(in);
        break;
      case 12:
        DoAdvanceClock(in);
        break;
      case 13:
        DoPerformConfigurationChange(in);
        break;
      case 14:
        DoReferenceCounting(in);
        break;
      default:
        DoDeviceManagement(in);
        break;
    }
  }
  // Runs after the operations of each input and carries checks of its own, among them the leak
  // check on the pool. Leaving it out would make a failure depend on the inputs that ran before.
  RestoreBaseline();
  return 0;
}
