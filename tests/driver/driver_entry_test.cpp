// The factory, interface queries, reference counts, Initialize and the management slots.
#include <testing/host_clock.h>

#include <cstdint>
#include <ostream>

#include "cf_failure_hooks.h"
#include "device_clock.h"
#include "driver_calls.h"
#include "host_interface.h"
#include "loopback_io.h"
#include "properties/property_operations.h"

namespace {

// The address of this null pointer serves as a driver reference that is not driverRef. A slot has
// to compare the reference it is given before using it, because the table pointer behind this one
// is null.
AudioServerPlugInDriverInterface* otherInterfacePointer = nullptr;
const AudioServerPlugInDriverRef kOtherDriver = &otherInterfacePointer;

// The value is copied out while stateLock is held. Tests that expect 0 at the start rely on the
// state being as loaded: those that write refCount directly do not put it back.
UInt32 RefCount() {
  ScopedLock lock(driverState.stateLock);
  return driverState.refCount;
}

// The interface UUID and IUnknownUUID, both of which QueryInterface accepts, give null here. The
// factory matches the plug-in type alone, and a null type is answered with null too.
TEST(Factory, AnswersOnlyThePlugInType) {
  EXPECT_EQ(ZentavoAudioDevice_Create(nullptr, kAudioServerPlugInTypeUUID), driverRef);
  EXPECT_EQ(ZentavoAudioDevice_Create(nullptr, kAudioServerPlugInDriverInterfaceUUID), nullptr);
  EXPECT_EQ(ZentavoAudioDevice_Create(nullptr, IUnknownUUID), nullptr);
  EXPECT_EQ(ZentavoAudioDevice_Create(nullptr, nullptr), nullptr);
  // A UUID made at run time with the same bytes is the same type.
  CFHolder same(CFUUIDCreateFromUUIDBytes(nullptr, CFUUIDGetUUIDBytes(kAudioServerPlugInTypeUUID)));
  EXPECT_EQ(ZentavoAudioDevice_Create(nullptr, static_cast<CFUUIDRef>(same.get())), driverRef);
  EXPECT_EQ(RefCount(), 0u) << "the factory adds no reference";
}

// Both outputs start null, so finding driverRef in them shows that the call wrote it. Each
// successful query adds one reference: from 0, two queries give 2.
TEST(QueryInterface, BothInterfacesGiveTheOneDriverAndCount) {
  LPVOID first = nullptr;
  LPVOID second = nullptr;
  EXPECT_EQ(Driver().QueryInterface(driverRef, CFUUIDGetUUIDBytes(IUnknownUUID), &first), S_OK);
  EXPECT_EQ(Driver().QueryInterface(
                driverRef, CFUUIDGetUUIDBytes(kAudioServerPlugInDriverInterfaceUUID), &second),
            S_OK);
  EXPECT_EQ(first, driverRef);
  EXPECT_EQ(second, driverRef);
  EXPECT_EQ(RefCount(), 2u);
}

// The UUID asked for is the one the factory accepts, but it names a type and not an interface. The
// address of sentinel marks the output, so clearing it to null would fail the test as surely as
// storing a driver in it.
TEST(QueryInterface, OtherInterfaceLeavesOutputAndCount) {
  int sentinel = 0;
  LPVOID out = &sentinel;
  EXPECT_EQ(
      Driver().QueryInterface(driverRef, CFUUIDGetUUIDBytes(kAudioServerPlugInTypeUUID), &out),
      E_NOINTERFACE);
  EXPECT_EQ(out, &sentinel);
  EXPECT_EQ(RefCount(), 0u);
}

// These calls pin the order of the checks. The second has both a wrong driver and a null output
// and must report the bad object; only with the right driver does the null output give the illegal
// operation error.
TEST(QueryInterface, RefusesWrongDriverThenMissingOutput) {
  LPVOID out = nullptr;
  REFIID unknown = CFUUIDGetUUIDBytes(IUnknownUUID);
  EXPECT_EQ(Driver().QueryInterface(kOtherDriver, unknown, &out), kAudioHardwareBadObjectError);
  EXPECT_EQ(Driver().QueryInterface(nullptr, unknown, nullptr), kAudioHardwareBadObjectError);
  EXPECT_EQ(Driver().QueryInterface(driverRef, unknown, nullptr),
            kAudioHardwareIllegalOperationError);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(RefCount(), 0u);
}

// The interface asked for is one that other tests get with S_OK, so the refusal can only come from
// the failed creation. It is reported as an illegal operation and not as E_NOINTERFACE, and it
// adds no reference.
TEST(QueryInterface, AUUIDThatCannotBeMadeIsRefused) {
  int sentinel = 0;
  LPVOID out = &sentinel;
  FailNextUUIDCreation();
  EXPECT_EQ(Driver().QueryInterface(driverRef, CFUUIDGetUUIDBytes(IUnknownUUID), &out),
            kAudioHardwareIllegalOperationError);
  EXPECT_EQ(out, &sentinel);
  EXPECT_EQ(RefCount(), 0u);
}

// UINT32_MAX plus 1 is 0 in 32-bit unsigned arithmetic, and the query still succeeds. AddRef
// differs: at the same value it stays where it is.
TEST(QueryInterface, CountWrapsAtTheTop) {
  driverState.refCount = UINT32_MAX;
  LPVOID out = nullptr;
  EXPECT_EQ(Driver().QueryInterface(driverRef, CFUUIDGetUUIDBytes(IUnknownUUID), &out), S_OK);
  EXPECT_EQ(RefCount(), 0u);
}

// The count goes 0, 0, 1, 2, 1, 0, 0: a Release at 0 answers 0 and does not wrap to UINT32_MAX.
TEST(ReferenceCount, AddRefAndReleaseCountWithinBounds) {
  EXPECT_EQ(Driver().Release(driverRef), 0u) << "Release stays at 0";
  EXPECT_EQ(Driver().AddRef(driverRef), 1u);
  EXPECT_EQ(Driver().AddRef(driverRef), 2u);
  EXPECT_EQ(Driver().Release(driverRef), 1u);
  EXPECT_EQ(Driver().Release(driverRef), 0u);
  EXPECT_EQ(Driver().Release(driverRef), 0u);
  // A saturated count is not frozen. AddRef leaves it at UINT32_MAX, and the next Release takes it
  // down to 4294967294.
  driverState.refCount = UINT32_MAX;
  EXPECT_EQ(Driver().AddRef(driverRef), UINT32_MAX) << "AddRef saturates";
  EXPECT_EQ(RefCount(), UINT32_MAX);
  EXPECT_EQ(Driver().Release(driverRef), UINT32_MAX - 1);
}

// Starting from 5 makes the answer 0 distinct from the real count, and leaves room for a change in
// either direction to show.
TEST(ReferenceCount, WrongDriverAnswersZeroAndChangesNothing) {
  driverState.refCount = 5;
  EXPECT_EQ(Driver().AddRef(kOtherDriver), 0u);
  EXPECT_EQ(Driver().Release(kOtherDriver), 0u);
  EXPECT_EQ(Driver().AddRef(nullptr), 0u);
  EXPECT_EQ(Driver().Release(nullptr), 0u);
  EXPECT_EQ(RefCount(), 5u);
}

// --- Initialize ----------------------------------------------------------------------------

TEST(Initialize, WrongDriverStoresNoHost) {
  FakeHost host;
  EXPECT_EQ(Driver().Initialize(kOtherDriver, host.ref()), kAudioHardwareBadObjectError);
  // This needs a process state in which no Initialize has stored a host yet.
  EXPECT_EQ(driverState.host, nullptr);
  // With no storage reads at all, the driver reference must be checked before the host is used.
  EXPECT_EQ(host.copyCalls(), 0);
}

TEST(Initialize, DefaultsWithNothingStored) {
  FakeHost host;
  ASSERT_EQ(Driver().Initialize(driverRef, host.ref()), kAudioHardwareNoError);
  EXPECT_EQ(driverState.host, host.ref());
  // The two reads are for the acquired setting and the box name. Both are tried even though the
  // host has neither.
  EXPECT_EQ(host.copyCalls(), 2);
  EXPECT_EQ(Get<UInt32>(2, kAudioBoxPropertyAcquired).value, 1u);
  Reply<CFStringRef> name = Get<CFStringRef>(2, kAudioObjectPropertyName);
  ASSERT_EQ(name.status, kAudioHardwareNoError);
  EXPECT_EQ(StringOf(name.value), "ZentavoAudioDevice Box");
  // A string read through the property interface comes with a reference that belongs to the
  // caller, so each successful read of one has to be paired with a release.
  CFRelease(name.value);
  EXPECT_TRUE(host.writes().empty()) << "Initialize only reads";
  EXPECT_TRUE(host.notifications().empty());
}

// Each row holds a function that makes the stored value, so the object comes into being inside the
// test that uses it and not while the suite is being registered.
struct StoredAcquiredCase {
  const char* name;
  CFPropertyListRef (*make)();  // a new reference, or an immortal constant
  bool acquired;
};
// GoogleTest finds this overload by argument type and uses it to print the parameter; without it a
// failure would show the raw bytes of the struct.
void PrintTo(const StoredAcquiredCase& c, std::ostream* out) { *out << c.name; }

// The explicit 64-bit type lets the rows store 2^31 and 2^32, neither of which fits in an SInt32.
CFNumberRef MakeInt64(SInt64 value) { return CFNumberCreate(nullptr, kCFNumberSInt64Type, &value); }
CFNumberRef MakeFloat64(Float64 value) {
  return CFNumberCreate(nullptr, kCFNumberFloat64Type, &value);
}

class InitializeBoxAcquired : public ::testing::TestWithParam<StoredAcquiredCase> {};

TEST_P(InitializeBoxAcquired, ReadsTheStoredValue) {
  driverState.boxAcquired = 1;  // as loaded, whatever an earlier case in this process left
  FakeHost host;
  CFHolder stored(GetParam().make());
  host.Store("box acquired", stored.get());
  // Taken after Store, so a reference held by the host is already in the number. What remains to
  // be seen is whether Initialize gives back the reference it got from its read.
  CFIndex countBefore = CFGetRetainCount(stored.get());
  ASSERT_EQ(Driver().Initialize(driverRef, host.ref()), kAudioHardwareNoError);
  EXPECT_EQ(driverState.boxAcquired != 0, GetParam().acquired);
  // For the Boolean constants the count does not move whatever is done, so this check has force
  // only for rows that make a real object.
  EXPECT_EQ(CFGetRetainCount(stored.get()), countBefore) << "the copy read is released";
}

// A number means acquired unless it equals zero. The low 32 bits of 2^32 are 0 and 0.5 truncates
// to 0, yet both must acquire the box, while -0.0 compares equal to 0.0 and releases it. The
// string "0" is not parsed: the value 1 set at the start of the test stays. The row names become
// part of the test names, so they have to be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    StoredValues, InitializeBoxAcquired,
    ::testing::Values(
        StoredAcquiredCase{"BooleanFalse", [] { return CFPropertyListRef(kCFBooleanFalse); },
                           false},
        StoredAcquiredCase{"BooleanTrue", [] { return CFPropertyListRef(kCFBooleanTrue); }, true},
        StoredAcquiredCase{"NumberZero", [] { return CFPropertyListRef(MakeNumber(0)); }, false},
        StoredAcquiredCase{"NumberSeven", [] { return CFPropertyListRef(MakeNumber(7)); }, true},
        StoredAcquiredCase{"NumberMinusOne", [] { return CFPropertyListRef(MakeNumber(-1)); },
                           true},
        StoredAcquiredCase{"NumberTwo", [] { return CFPropertyListRef(MakeNumber(2)); }, true},
        // Values that an SInt32 reading would turn into 0.
        StoredAcquiredCase{"Number2To32", [] { return CFPropertyListRef(MakeInt64(1LL << 32)); },
                           true},
        StoredAcquiredCase{"Number2To31", [] { return CFPropertyListRef(MakeInt64(1LL << 31)); },
                           true},
        StoredAcquiredCase{"NumberHalf", [] { return CFPropertyListRef(MakeFloat64(0.5)); }, true},
        StoredAcquiredCase{"NumberFloatZero", [] { return CFPropertyListRef(MakeFloat64(0.0)); },
                           false},
        StoredAcquiredCase{"NumberNegativeZero",
                           [] { return CFPropertyListRef(MakeFloat64(-0.0)); }, false},
        StoredAcquiredCase{"StringIgnored", [] { return CFPropertyListRef(MakeString("0")); },
                           true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Initialize, TakesAStoredBoxNameAndHoldsOneReference) {
  FakeHost host;
  CFHolder stored(MakeString("Studio Box"));
  host.Store("box name", stored.get());
  CFIndex countBefore = CFGetRetainCount(stored.get());
  ASSERT_EQ(Driver().Initialize(driverRef, host.ref()), kAudioHardwareNoError);
  // The pointers are compared, not the text: the driver keeps the very object the host handed
  // over. The count was taken after Store, so the one extra reference is the driver's.
  EXPECT_EQ(driverState.boxName, stored.get());
  EXPECT_EQ(CFGetRetainCount(stored.get()), countBefore + 1);
}

// The two counts are taken at different moments. firstCount comes before Store, so its extra
// reference at the end belongs to the first host, the driver having let go. secondCount comes
// after Store, so its extra reference belongs to the driver.
TEST(Initialize, ASecondInitializeReplacesTheNameItHolds) {
  CFHolder first(MakeString("Studio Box"));
  CFHolder second(MakeString("Stage Box"));
  const CFIndex firstCount = CFGetRetainCount(first.get());
  FakeHost host;
  host.Store("box name", first.get());
  ASSERT_EQ(Driver().Initialize(driverRef, host.ref()), kAudioHardwareNoError);
  FakeHost later;
  later.Store("box name", second.get());
  const CFIndex secondCount = CFGetRetainCount(second.get());
  ASSERT_EQ(Driver().Initialize(driverRef, later.ref()), kAudioHardwareNoError);
  EXPECT_EQ(driverState.boxName, second.get());
  EXPECT_EQ(CFGetRetainCount(second.get()), secondCount + 1);
  EXPECT_EQ(CFGetRetainCount(first.get()), firstCount + 1) << "only the first host holds it now";
}

// Before Initialize there is no host: what would call it goes on without it.
TEST(Initialize, WithoutAHostTheDriverWorksAndCallsNoHost) {
  // Set explicitly, so the test does not depend on whether a host was stored before it. Each of
  // the three calls below has to return without going through the null pointer.
  driverState.host = nullptr;
  EXPECT_EQ(HostCopyFromStorage(BoxAcquiredSettingKey()), nullptr);
  HostWriteToStorage(BoxAcquiredSettingKey(), kCFBooleanFalse);
  HostRequestDeviceConfigurationChange(kDeviceObjectID, 48000, nullptr);
  // A control change must still take effect and read back when there is nobody to notify. The
  // second set turns the mute off again.
  EXPECT_EQ(Set<UInt32>(kInputMuteControlID, kAudioBooleanControlPropertyValue, 1),
            kAudioHardwareNoError);
  EXPECT_EQ(Get<UInt32>(kInputMuteControlID, kAudioBooleanControlPropertyValue).value, 1u);
  EXPECT_EQ(Set<UInt32>(kInputMuteControlID, kAudioBooleanControlPropertyValue, 0),
            kAudioHardwareNoError);

  // Set beforehand so that the expected 1 is known to be the value from before Initialize. A null
  // host is accepted with success, not refused.
  driverState.boxAcquired = 1;
  ASSERT_EQ(Driver().Initialize(driverRef, nullptr), kAudioHardwareNoError);
  EXPECT_EQ(driverState.boxAcquired, 1) << "nothing stored, the default stays";
}

// The unusable value is still read from the host, so it has to be released even though it is not
// kept. The unchanged count shows that, and the default name stays.
TEST(Initialize, IgnoresABoxNameThatIsNotAString) {
  FakeHost host;
  CFHolder stored(MakeNumber(3));
  host.Store("box name", stored.get());
  CFIndex countBefore = CFGetRetainCount(stored.get());
  ASSERT_EQ(Driver().Initialize(driverRef, host.ref()), kAudioHardwareNoError);
  EXPECT_EQ(StringOf(driverState.boxName), "ZentavoAudioDevice Box");
  EXPECT_EQ(CFGetRetainCount(stored.get()), countBefore);
}

// --- Host clock factor ---------------------------------------------------------------------

struct TicksCase {
  const char* name;
  // The timebase follows the Mach convention: a tick lasts numer/denom nanoseconds. 125/3 is about
  // 41.67 ns, which makes 24,000,000 ticks a second.
  uint32_t numer;
  uint32_t denom;
  UInt64 rate;
  Float64 expected;
};
void PrintTo(const TicksCase& c, std::ostream* out) { *out << c.name; }

class HostTicksPerFrame : public ::testing::TestWithParam<TicksCase> {};

// Initialize computes the factor at 44100 Hz; a configuration change recomputes it.
TEST_P(HostTicksPerFrame, FollowsTimebaseAndRate) {
  const TicksCase& c = GetParam();
  // The timebase has to be in place before Initialize, because that call already computes a factor
  // from it.
  HostClockSetTimebase(c.numer, c.denom);
  FakeHost host;
  ASSERT_EQ(Driver().Initialize(driverRef, host.ref()), kAudioHardwareNoError);
  // Rows at 44100 skip the change, so they check the factor Initialize computed itself; the other
  // rows check the recomputed one.
  if (c.rate != 44100) {
    ASSERT_EQ(
        Driver().PerformDeviceConfigurationChange(driverRef, kDeviceObjectID, c.rate, nullptr),
        kAudioHardwareNoError);
  }
  EXPECT_EQ(driverState.sampleRate, static_cast<Float64>(c.rate));
  // This is an exact comparison of doubles, so a reordering of the driver's arithmetic that rounds
  // differently can fail here.
  EXPECT_EQ(driverState.hostTicksPerFrame, c.expected);
}

// The factor is 1e9 * denom / numer / rate. For 125/3 at 48000 that is 24,000,000 / 48000 = 500
// ticks a frame, and for 1/1 at 48000 it is 1e9 / 48000, about 20833.33.
INSTANTIATE_TEST_SUITE_P(
    Timebases, HostTicksPerFrame,
    ::testing::Values(TicksCase{"Nanoseconds44100", 1, 1, 44100, 22675.736961451246},
                      TicksCase{"Nanoseconds48000", 1, 1, 48000, 20833.333333333332},
                      TicksCase{"Ticks125Over3At44100", 125, 3, 44100, 544.2176870748299},
                      TicksCase{"Ticks125Over3At48000", 125, 3, 48000, 500.0}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Configuration changes -----------------------------------------------------------------

TEST(PerformDeviceConfigurationChange, AcceptsExactlyTheSixRates) {
  FakeHost host;
  ASSERT_EQ(Driver().Initialize(driverRef, host.ref()), kAudioHardwareNoError);
  // 44100 comes last so that it is a real change from 192000 and not a repeat of the rate that
  // Initialize leaves. The expected factor, 1e9 / rate, assumes a timebase of 1/1, which this test
  // does not set itself.
  for (UInt64 rate : {48000u, 88200u, 96000u, 176400u, 192000u, 44100u}) {
    EXPECT_EQ(Driver().PerformDeviceConfigurationChange(driverRef, kDeviceObjectID, rate, nullptr),
              kAudioHardwareNoError)
        << rate;
    EXPECT_EQ(driverState.sampleRate, static_cast<Float64>(rate));
    EXPECT_EQ(driverState.hostTicksPerFrame, 1e9 / static_cast<Float64>(rate)) << rate;
  }
  ASSERT_EQ(Driver().PerformDeviceConfigurationChange(driverRef, kDeviceObjectID, 96000, nullptr),
            kAudioHardwareNoError);
  const Float64 ticks = driverState.hostTicksPerFrame;
  // The action is the new rate itself, compared in all 64 bits: 96000 + 2^32 has 96000 in its low
  // half and would pass if it were narrowed to 32 bits. The current rate is 96000, so a refused
  // action that still changed the rate or the factor would show.
  for (UInt64 action : {UInt64{0}, UInt64{1}, UInt64{44099}, UInt64{44101}, UInt64{22050},
                        UInt64{384000}, UInt64{96000} + (UInt64{1} << 32), ~UInt64{0}}) {
    EXPECT_EQ(
        Driver().PerformDeviceConfigurationChange(driverRef, kDeviceObjectID, action, nullptr),
        kAudioHardwareBadObjectError)
        << action;
    EXPECT_EQ(driverState.sampleRate, 96000.0) << action;
    EXPECT_EQ(driverState.hostTicksPerFrame, ticks) << action;
  }
  EXPECT_TRUE(host.notifications().empty()) << "the change itself is not announced";
}

TEST(PerformDeviceConfigurationChange, RefusesOtherDevicesAndDrivers) {
  EXPECT_EQ(Driver().PerformDeviceConfigurationChange(driverRef, kBoxObjectID, 48000, nullptr),
            kAudioHardwareBadObjectError);
  EXPECT_EQ(
      Driver().PerformDeviceConfigurationChange(kOtherDriver, kDeviceObjectID, 48000, nullptr),
      kAudioHardwareBadObjectError);
  // No Initialize runs in this test, so 44100 is the rate the driver state has when loaded.
  EXPECT_EQ(driverState.sampleRate, 44100.0);
}

// --- Device management slots ---------------------------------------------------------------

TEST(DeviceManagement, CreateAndDestroyAreUnsupported) {
  // 77 is a marker: an unsupported CreateDevice must leave the caller's ID as it was. The driver
  // reference is checked first, so a wrong one gets the bad object error instead.
  AudioObjectID created = 77;
  EXPECT_EQ(Driver().CreateDevice(driverRef, nullptr, nullptr, &created),
            kAudioHardwareUnsupportedOperationError);
  EXPECT_EQ(created, 77u);
  EXPECT_EQ(Driver().CreateDevice(kOtherDriver, nullptr, nullptr, &created),
            kAudioHardwareBadObjectError);
  EXPECT_EQ(Driver().DestroyDevice(driverRef, kDeviceObjectID),
            kAudioHardwareUnsupportedOperationError);
  EXPECT_EQ(Driver().DestroyDevice(kOtherDriver, kDeviceObjectID), kAudioHardwareBadObjectError);
}

TEST(DeviceManagement, ClientsAndAbortAcceptOnlyTheDevice) {
  AudioServerPlugInClientInfo client{1, 100, 1, nullptr};
  EXPECT_EQ(Driver().AddDeviceClient(driverRef, kDeviceObjectID, &client), kAudioHardwareNoError);
  EXPECT_EQ(Driver().RemoveDeviceClient(driverRef, kDeviceObjectID, &client),
            kAudioHardwareNoError);
  EXPECT_EQ(Driver().AbortDeviceConfigurationChange(driverRef, kDeviceObjectID, 48000, nullptr),
            kAudioHardwareNoError);
  // The device is object 3. These IDs lie on both sides of it and include 0, the unknown object,
  // and 2, the box, so a check that only refused 0 would not pass.
  for (AudioObjectID object : {0u, 2u, 4u, 12u}) {
    EXPECT_EQ(Driver().AddDeviceClient(driverRef, object, &client), kAudioHardwareBadObjectError);
    EXPECT_EQ(Driver().RemoveDeviceClient(driverRef, object, &client),
              kAudioHardwareBadObjectError);
    EXPECT_EQ(Driver().AbortDeviceConfigurationChange(driverRef, object, 48000, nullptr),
              kAudioHardwareBadObjectError);
  }
  EXPECT_EQ(Driver().AddDeviceClient(kOtherDriver, kDeviceObjectID, &client),
            kAudioHardwareBadObjectError);
  EXPECT_EQ(Driver().RemoveDeviceClient(kOtherDriver, kDeviceObjectID, &client),
            kAudioHardwareBadObjectError);
  EXPECT_EQ(Driver().AbortDeviceConfigurationChange(kOtherDriver, kDeviceObjectID, 48000, nullptr),
            kAudioHardwareBadObjectError);
}

// The host calls through this table by position, so a swapped pair of slots would call the wrong
// function. The table is read as an array of pointers: slot 0 is the reserved one, 1 to 10 run
// from QueryInterface to AbortDeviceConfigurationChange, and 11 to 22 are the twelve functions
// listed below, 23 in all.
TEST(DriverInterface, SlotsAreInThePlatformOrder) {
  const AudioServerPlugInDriverInterface& table = Driver();
  EXPECT_EQ(table._reserved, nullptr);
  const auto* slots = reinterpret_cast<void* const*>(&table);
  // An ASSERT, because the loops below index the table up to slot 22 and would read past the end
  // of a shorter one.
  ASSERT_EQ(sizeof(AudioServerPlugInDriverInterface) / sizeof(void*), 23u);
  // These slots are only checked for being filled; which function sits in each shows in the tests
  // that call them.
  for (std::size_t i = 1; i < 11; ++i) EXPECT_NE(slots[i], nullptr) << "slot " << i;
  // The slots from HasProperty on are the operations that other files implement.
  const void* const expected[] = {
      reinterpret_cast<const void*>(&HasProperty),
      reinterpret_cast<const void*>(&IsPropertySettable),
      reinterpret_cast<const void*>(&GetPropertyDataSize),
      reinterpret_cast<const void*>(&GetPropertyData),
      reinterpret_cast<const void*>(&SetPropertyData),
      reinterpret_cast<const void*>(&StartIO),
      reinterpret_cast<const void*>(&StopIO),
      reinterpret_cast<const void*>(&GetZeroTimeStamp),
      reinterpret_cast<const void*>(&WillDoIOOperation),
      reinterpret_cast<const void*>(&BeginIOOperation),
      reinterpret_cast<const void*>(&DoIOOperation),
      reinterpret_cast<const void*>(&EndIOOperation),
  };
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(slots[11 + i], expected[i]) << "slot " << 11 + i;
  }
}

}  // namespace
