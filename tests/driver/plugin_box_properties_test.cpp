// The plug-in object (1) and the box (2): their selectors, lists, UID translations and sets.
#include <syslog.h>

#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "driver_calls.h"

namespace {

using namespace std::chrono_literals;

// An upper limit for notifications that come from another thread. The longest delay expected here
// is the two seconds of the identify property, so five leave room for a slow machine.
constexpr auto kDeadline = 5s;

// Changes the flag under the lock but past the property interface, so nothing is written to the
// host's storage and nothing is announced. Tests use it to reach a state while the host's records
// are still empty.
void SetBoxAcquiredDirectly(bool acquired) {
  ScopedLock lock(driverState.stateLock);
  driverState.boxAcquired = acquired ? 1 : 0;
}

// --- Every selector ------------------------------------------------------------------------

struct PropertyCase {
  // One expected answer for one selector of one object. The kind decides which of number, text and
  // list is compared; the other two are placeholders in that row.
  const char* name;
  AudioObjectID object;
  AudioObjectPropertySelector selector;
  bool settable;
  enum Kind { kNumber, kString, kList } kind;
  UInt32 number;
  const char* text;
  std::vector<AudioObjectID> list;
  // True for the two UID translations, which need a CFStringRef as qualifier; the other rows are
  // read without one.
  bool takesUIDQualifier;
};
void PrintTo(const PropertyCase& c, std::ostream* out) { *out << c.name; }

// The box and the device share this UID. Which object a translation gives depends on the selector
// alone.
const char* const kUID = "ZentavoAudioDevice_UID";

// The values hold for a driver initialized from a host with nothing stored: the box is acquired,
// so device 3 appears in the lists, and the box has its default name. A row added here is also
// covered by the test that tries to set every property that is not settable.
const PropertyCase kPropertyCases[] = {
    {"PlugInBaseClass",
     1,
     kAudioObjectPropertyBaseClass,
     false,
     PropertyCase::kNumber,
     kAudioObjectClassID,
     nullptr,
     {},
     false},
    {"PlugInClass",
     1,
     kAudioObjectPropertyClass,
     false,
     PropertyCase::kNumber,
     kAudioPlugInClassID,
     nullptr,
     {},
     false},
    {"PlugInOwner",
     1,
     kAudioObjectPropertyOwner,
     false,
     PropertyCase::kNumber,
     0,
     nullptr,
     {},
     false},
    {"PlugInManufacturer",
     1,
     kAudioObjectPropertyManufacturer,
     false,
     PropertyCase::kString,
     0,
     "Apple Inc.",
     {},
     false},
    {"PlugInOwnedObjects",
     1,
     kAudioObjectPropertyOwnedObjects,
     false,
     PropertyCase::kList,
     0,
     nullptr,
     {2, 3},
     false},
    {"PlugInBoxList",
     1,
     kAudioPlugInPropertyBoxList,
     false,
     PropertyCase::kList,
     0,
     nullptr,
     {2},
     false},
    {"PlugInTranslateUIDToBox",
     1,
     kAudioPlugInPropertyTranslateUIDToBox,
     false,
     PropertyCase::kNumber,
     2,
     nullptr,
     {},
     true},
    {"PlugInDeviceList",
     1,
     kAudioPlugInPropertyDeviceList,
     false,
     PropertyCase::kList,
     0,
     nullptr,
     {3},
     false},
    {"PlugInTranslateUIDToDevice",
     1,
     kAudioPlugInPropertyTranslateUIDToDevice,
     false,
     PropertyCase::kNumber,
     3,
     nullptr,
     {},
     true},
    {"PlugInResourceBundle",
     1,
     kAudioPlugInPropertyResourceBundle,
     false,
     PropertyCase::kString,
     0,
     "",
     {},
     false},
    {"BoxBaseClass",
     2,
     kAudioObjectPropertyBaseClass,
     false,
     PropertyCase::kNumber,
     kAudioObjectClassID,
     nullptr,
     {},
     false},
    {"BoxClass",
     2,
     kAudioObjectPropertyClass,
     false,
     PropertyCase::kNumber,
     kAudioBoxClassID,
     nullptr,
     {},
     false},
    {"BoxOwner", 2, kAudioObjectPropertyOwner, false, PropertyCase::kNumber, 1, nullptr, {}, false},
    {"BoxName",
     2,
     kAudioObjectPropertyName,
     true,
     PropertyCase::kString,
     0,
     "ZentavoAudioDevice Box",
     {},
     false},
    {"BoxModelName",
     2,
     kAudioObjectPropertyModelName,
     false,
     PropertyCase::kString,
     0,
     "Null Model",
     {},
     false},
    {"BoxManufacturer",
     2,
     kAudioObjectPropertyManufacturer,
     false,
     PropertyCase::kString,
     0,
     "Apple Inc.",
     {},
     false},
    {"BoxSerialNumber",
     2,
     kAudioObjectPropertySerialNumber,
     false,
     PropertyCase::kString,
     0,
     "00000001",
     {},
     false},
    {"BoxFirmwareVersion",
     2,
     kAudioObjectPropertyFirmwareVersion,
     false,
     PropertyCase::kString,
     0,
     "1.0",
     {},
     false},
    {"BoxOwnedObjects",
     2,
     kAudioObjectPropertyOwnedObjects,
     false,
     PropertyCase::kList,
     0,
     nullptr,
     {},
     false},
    {"BoxIdentify",
     2,
     kAudioObjectPropertyIdentify,
     true,
     PropertyCase::kNumber,
     0,
     nullptr,
     {},
     false},
    {"BoxUID", 2, kAudioBoxPropertyBoxUID, false, PropertyCase::kString, 0, kUID, {}, false},
    {"BoxTransportType",
     2,
     kAudioBoxPropertyTransportType,
     false,
     PropertyCase::kNumber,
     kAudioDeviceTransportTypeVirtual,
     nullptr,
     {},
     false},
    {"BoxHasAudio",
     2,
     kAudioBoxPropertyHasAudio,
     false,
     PropertyCase::kNumber,
     1,
     nullptr,
     {},
     false},
    {"BoxHasVideo",
     2,
     kAudioBoxPropertyHasVideo,
     false,
     PropertyCase::kNumber,
     0,
     nullptr,
     {},
     false},
    {"BoxHasMIDI",
     2,
     kAudioBoxPropertyHasMIDI,
     false,
     PropertyCase::kNumber,
     0,
     nullptr,
     {},
     false},
    {"BoxIsProtected",
     2,
     kAudioBoxPropertyIsProtected,
     false,
     PropertyCase::kNumber,
     0,
     nullptr,
     {},
     false},
    {"BoxAcquired",
     2,
     kAudioBoxPropertyAcquired,
     true,
     PropertyCase::kNumber,
     1,
     nullptr,
     {},
     false},
    {"BoxAcquisitionFailed",
     2,
     kAudioBoxPropertyAcquisitionFailed,
     false,
     PropertyCase::kNumber,
     0,
     nullptr,
     {},
     false},
    {"BoxDeviceList",
     2,
     kAudioBoxPropertyDeviceList,
     false,
     PropertyCase::kList,
     0,
     nullptr,
     {3},
     false},
};

// Gives the exact size of the full answer: 4 bytes for a number, the size of a pointer for a
// string, and 4 bytes an item for a list, so {2, 3} takes 8 and an empty list 0.
UInt32 ValueSize(const PropertyCase& c) {
  switch (c.kind) {
    case PropertyCase::kNumber:
      return sizeof(UInt32);
    case PropertyCase::kString:
      return sizeof(CFStringRef);
    case PropertyCase::kList:
      break;
  }
  return static_cast<UInt32>(c.list.size() * sizeof(AudioObjectID));
}

// The fixture already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second Test base.
class EveryProperty : public InitializedDriverTest,
                      public ::testing::WithParamInterface<PropertyCase> {};

// HasProperty, IsPropertySettable, GetPropertyDataSize and GetPropertyData agree on each row, and
// a read followed by the caller's release leaves every reference count as it was.
TEST_P(EveryProperty, AnswersItsValueWithTheFullSize) {
  const PropertyCase& c = GetParam();
  AudioObjectPropertyAddress address = Address(c.selector);
  EXPECT_TRUE(Driver().HasProperty(driverRef, c.object, 0, &address));
  // 7 is neither answer, so an output left unwritten fails below, and so does a true value other
  // than 1.
  Boolean settable = 7;
  ASSERT_EQ(Driver().IsPropertySettable(driverRef, c.object, 0, &address, &settable),
            kAudioHardwareNoError);
  EXPECT_EQ(settable, c.settable ? 1 : 0);
  const UInt32 size = ValueSize(c);
  EXPECT_EQ(GetSize(c.object, c.selector).size, size);

  // The qualifier is passed as the address of a variable that holds the reference, not as the
  // reference itself. Both the variable and the string therefore have to live until the last read
  // of the test.
  CFHolder uid(MakeString(kUID));
  const CFStringRef qualifier = static_cast<CFStringRef>(uid.get());
  const UInt32 qualifierSize = c.takesUIDQualifier ? sizeof(CFStringRef) : 0;
  const void* qualifierData = c.takesUIDQualifier ? &qualifier : nullptr;
  switch (c.kind) {
    case PropertyCase::kNumber: {
      Reply<UInt32> reply = Get<UInt32>(c.object, c.selector, size, qualifierSize, qualifierData);
      ASSERT_EQ(reply.status, kAudioHardwareNoError);
      EXPECT_EQ(reply.size, size);
      // Both sides go through FourCC, so a wrong class ID or transport type is printed as its
      // four-character code.
      EXPECT_EQ(FourCC(reply.value), FourCC(c.number));
      break;
    }
    case PropertyCase::kString: {
      Reply<CFStringRef> first = Get<CFStringRef>(c.object, c.selector, size);
      ASSERT_EQ(first.status, kAudioHardwareNoError);
      EXPECT_EQ(first.size, size);
      EXPECT_EQ(StringOf(first.value), c.text);
      // The count is taken while the first answer is still held, and compared at the same point of
      // the second read. A reference leaked by a read would make the second count one higher; a
      // string handed out without its own reference would make it one lower.
      const CFIndex handedOut = CFGetRetainCount(first.value);
      CFRelease(first.value);
      Reply<CFStringRef> second = Get<CFStringRef>(c.object, c.selector, size);
      ASSERT_EQ(second.status, kAudioHardwareNoError);
      // first.value has been released by now, so it is only compared as a pointer and not used as
      // an object.
      EXPECT_EQ(second.value, first.value) << "the same object each time";
      EXPECT_EQ(CFGetRetainCount(second.value), handedOut) << "a read and release leak nothing";
      CFRelease(second.value);
      break;
    }
    case PropertyCase::kList: {
      // 64 bytes hold 16 items, more than any row expects, so nothing is cut off here.
      ListReply reply = GetList(c.object, c.selector, 64);
      ASSERT_EQ(reply.status, kAudioHardwareNoError);
      EXPECT_EQ(reply.size, size);
      // The reply keeps the whole buffer. It is trimmed to the items the driver reported: 8 bytes
      // leave 2.
      reply.items.resize(reply.size / sizeof(AudioObjectID));
      EXPECT_EQ(reply.items, c.list);
      break;
    }
  }
  // A number or a string is never cut: 3 or 7 bytes are refused. Lists are left out because some
  // of them accept a short buffer and write fewer items, which the Lists cases check.
  if (c.kind != PropertyCase::kList) {
    Reply<UInt32> shortReply =
        Get<UInt32>(c.object, c.selector, size - 1, qualifierSize, qualifierData);
    EXPECT_EQ(shortReply.status, kAudioHardwareBadPropertySizeError) << "one byte short";
  }
  // None of the queries above may announce anything to the host.
  EXPECT_TRUE(host.notifications().empty());
}

INSTANTIATE_TEST_SUITE_P(PlugInAndBox, EveryProperty, ::testing::ValuesIn(kPropertyCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(InitializedDriverTest, OtherSelectorsAreUnknown) {
  struct Unknown {
    AudioObjectID object;
    AudioObjectPropertySelector selector;
  };
  // Several of these are selectors that the other object answers, such as the name on the plug-in
  // or the resource bundle on the box, so a lookup that ignored the object ID would be caught.
  const Unknown unknown[] = {
      {1, kAudioObjectPropertyName},
      {1, kAudioObjectPropertyIdentify},
      {1, kAudioBoxPropertyDeviceList},
      {1, kAudioPlugInPropertyBundleID},
      {1, kAudioPlugInPropertyClockDeviceList},
      {1, kAudioPlugInPropertyTranslateUIDToClockDevice},
      {2, kAudioPlugInPropertyDeviceList},
      {2, kAudioPlugInPropertyBoxList},
      {2, kAudioDevicePropertyDeviceUID},
      {2, kAudioBoxPropertyClockDeviceList},
      {2, kAudioPlugInPropertyResourceBundle},
      {2, kAudioObjectPropertyControlList},
  };
  // The three queries have to agree. HasProperty answers false, while the size and the read both
  // give the unknown property error.
  for (const Unknown& u : unknown) {
    AudioObjectPropertyAddress address = Address(u.selector);
    EXPECT_FALSE(Driver().HasProperty(driverRef, u.object, 0, &address)) << FourCC(u.selector);
    EXPECT_EQ(GetSize(u.object, u.selector).status, kAudioHardwareUnknownPropertyError)
        << FourCC(u.selector);
    EXPECT_EQ(Get<UInt32>(u.object, u.selector).status, kAudioHardwareUnknownPropertyError)
        << FourCC(u.selector);
  }
}

TEST_F(InitializedDriverTest, OnlyNameIdentifyAndAcquiredAreSettable) {
  for (const PropertyCase& c : kPropertyCases) {
    if (c.settable) continue;
    // A value of the right size still meets 'who?' before anything else.
    CFStringRef value = nullptr;
    // The size is 8 for strings and for the two-item list, and 4 for the rest. The empty list has
    // a value size of 0 and is sent as 4, so no row is tried with an empty value.
    EXPECT_EQ(Set(c.object, c.selector, value, ValueSize(c) == 8 ? 8 : 4),
              kAudioHardwareUnknownPropertyError)
        << c.name;
  }
  EXPECT_TRUE(host.notifications().empty());
  EXPECT_TRUE(host.writes().empty());
}

// --- Lists ---------------------------------------------------------------------------------

struct ListCase {
  // One read of a list into a buffer of inDataSize bytes, with the box acquired or released
  // beforehand. items are the IDs that must be written, which may be fewer than the list holds.
  const char* name;
  AudioObjectID object;
  AudioObjectPropertySelector selector;
  bool acquired;
  UInt32 inDataSize;
  OSStatus status;
  std::vector<AudioObjectID> items;
};
void PrintTo(const ListCase& c, std::ostream* out) { *out << c.name; }

// Short name for success, used in the tables and tests from here on.
constexpr OSStatus kOK = kAudioHardwareNoError;

// The plug-in's lists write as many whole items as fit: 7 bytes hold one ID, 8 hold two, and 3
// hold none, which is still a success. The box's device list is stricter. While the box is
// acquired it refuses a buffer below 4 bytes; once the box is released there is nothing to write,
// so even 0 bytes succeed.
const ListCase kListCases[] = {
    {"OwnedAcquiredEmptyBuffer", 1, kAudioObjectPropertyOwnedObjects, true, 0, kOK, {}},
    {"OwnedAcquiredThreeBytes", 1, kAudioObjectPropertyOwnedObjects, true, 3, kOK, {}},
    {"OwnedAcquiredOneItem", 1, kAudioObjectPropertyOwnedObjects, true, 4, kOK, {2}},
    {"OwnedAcquiredSevenBytes", 1, kAudioObjectPropertyOwnedObjects, true, 7, kOK, {2}},
    {"OwnedAcquiredExact", 1, kAudioObjectPropertyOwnedObjects, true, 8, kOK, {2, 3}},
    {"OwnedAcquiredLong", 1, kAudioObjectPropertyOwnedObjects, true, 16, kOK, {2, 3}},
    {"OwnedReleasedLong", 1, kAudioObjectPropertyOwnedObjects, false, 8, kOK, {2}},
    {"BoxListShort", 1, kAudioPlugInPropertyBoxList, true, 3, kOK, {}},
    {"BoxListReleased", 1, kAudioPlugInPropertyBoxList, false, 8, kOK, {2}},
    {"DeviceListAcquiredShort", 1, kAudioPlugInPropertyDeviceList, true, 2, kOK, {}},
    {"DeviceListAcquiredLong", 1, kAudioPlugInPropertyDeviceList, true, 12, kOK, {3}},
    {"DeviceListReleased", 1, kAudioPlugInPropertyDeviceList, false, 8, kOK, {}},
    {"BoxDevicesAcquiredShort",
     2,
     kAudioBoxPropertyDeviceList,
     true,
     3,
     kAudioHardwareBadPropertySizeError,
     {}},
    {"BoxDevicesAcquiredNone",
     2,
     kAudioBoxPropertyDeviceList,
     true,
     0,
     kAudioHardwareBadPropertySizeError,
     {}},
    {"BoxDevicesAcquiredExact", 2, kAudioBoxPropertyDeviceList, true, 4, kOK, {3}},
    {"BoxDevicesAcquiredLong", 2, kAudioBoxPropertyDeviceList, true, 9, kOK, {3}},
    {"BoxDevicesReleasedNone", 2, kAudioBoxPropertyDeviceList, false, 0, kOK, {}},
    {"BoxDevicesReleasedLong", 2, kAudioBoxPropertyDeviceList, false, 8, kOK, {}},
    {"BoxOwnedNone", 2, kAudioObjectPropertyOwnedObjects, true, 0, kOK, {}},
    {"BoxOwnedLong", 2, kAudioObjectPropertyOwnedObjects, true, 8, kOK, {}},
};

class Lists : public InitializedDriverTest, public ::testing::WithParamInterface<ListCase> {};

TEST_P(Lists, WriteTheWholeItemsThatFit) {
  const ListCase& c = GetParam();
  SetBoxAcquiredDirectly(c.acquired);
  ListReply reply = GetList(c.object, c.selector, c.inDataSize);
  ASSERT_EQ(FourCC(static_cast<UInt32>(reply.status)), FourCC(static_cast<UInt32>(c.status)));
  if (c.status != kOK) {
    // A refused read has to leave the size and the buffer with the values they had before the
    // call. items[0] is looked at even for the row with 0 bytes, so GetList must always provide at
    // least one element.
    EXPECT_EQ(reply.size, 0xDEADu);
    EXPECT_EQ(reply.items[0], kUnwritten);
    return;
  }
  EXPECT_EQ(reply.size, c.items.size() * sizeof(AudioObjectID));
  std::vector<AudioObjectID> expected = c.items;
  // Padded with the marker to the full length of the buffer, so a write past the reported items
  // fails too. With 16 bytes and {2, 3}, everything after the second element must still be
  // kUnwritten.
  expected.resize(reply.items.size(), kUnwritten);
  EXPECT_EQ(reply.items, expected) << "items from the first, nothing beyond";
}

INSTANTIATE_TEST_SUITE_P(PlugInAndBox, Lists, ::testing::ValuesIn(kListCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Releasing the box removes device 3 from every list that has it. The plug-in's owned objects go
// from 8 bytes to 4, both device lists from 4 to 0, and the box list keeps its 4 because the box
// itself stays.
TEST_F(InitializedDriverTest, ListSizesFollowTheAcquiredState) {
  struct SizeCase {
    AudioObjectID object;
    AudioObjectPropertySelector selector;
    UInt32 acquired;
    UInt32 released;
  };
  const SizeCase cases[] = {{1, kAudioObjectPropertyOwnedObjects, 8, 4},
                            {1, kAudioPlugInPropertyBoxList, 4, 4},
                            {1, kAudioPlugInPropertyDeviceList, 4, 0},
                            {2, kAudioBoxPropertyDeviceList, 4, 0},
                            {2, kAudioObjectPropertyOwnedObjects, 0, 0}};
  for (bool acquired : {true, false}) {
    SetBoxAcquiredDirectly(acquired);
    for (const SizeCase& c : cases) {
      Reply<UInt32> size = GetSize(c.object, c.selector);
      EXPECT_EQ(size.status, kOK);
      EXPECT_EQ(size.size, acquired ? c.acquired : c.released)
          << c.object << " " << FourCC(c.selector) << (acquired ? " acquired" : " released");
    }
  }
}

// The refusal is an early way out of the read, and a lock left held there would block later calls.
// pthread_mutex_trylock reports that as an error where a plain lock could hang the test. The
// ASSERT makes sure that the unlock only runs on a lock this test has taken.
TEST_F(InitializedDriverTest, RefusedBoxDeviceListLeavesTheLockFree) {
  ASSERT_EQ(GetList(2, kAudioBoxPropertyDeviceList, 3).status, kAudioHardwareBadPropertySizeError);
  ASSERT_EQ(pthread_mutex_trylock(&driverState.stateLock), 0);
  pthread_mutex_unlock(&driverState.stateLock);
  EXPECT_EQ(Get<UInt32>(2, kAudioBoxPropertyAcquired).value, 1u);
}

// --- UID translations ----------------------------------------------------------------------

struct UIDCase {
  // One UID lookup. make, qualifierSize and qualifierPresent describe the qualifier, and
  // inDataSize is the room for the answer. matches only counts when status is success.
  const char* name;
  CFTypeRef (*make)();  // the qualifier's reference, owned by the test (null allowed)
  UInt32 qualifierSize;
  // False passes a null qualifier pointer while qualifierSize still claims 8 bytes.
  bool qualifierPresent;
  UInt32 inDataSize;
  OSStatus status;
  bool matches;
};
void PrintTo(const UIDCase& c, std::ostream* out) { *out << c.name; }

// Two kinds of miss are kept apart. A UID that differs in case or by a trailing space, an empty or
// null string, or an object that is not a string is a valid question whose answer is the unknown
// object. A wrong qualifier size, a missing qualifier or fewer than 4 bytes of room is a size
// error.
const UIDCase kUIDCases[] = {
    {"Exact", [] { return CFTypeRef(MakeString(kUID)); }, 8, true, 4, kOK, true},
    {"LargeBuffer", [] { return CFTypeRef(MakeString(kUID)); }, 8, true, 8, kOK, true},
    {"ConstantString", [] { return CFTypeRef(CFSTR("ZentavoAudioDevice_UID")); }, 8, true, 4, kOK,
     true},
    {"LowerCase", [] { return CFTypeRef(MakeString("zentavoaudiodevice_uid")); }, 8, true, 4, kOK,
     false},
    {"TrailingSpace", [] { return CFTypeRef(MakeString("ZentavoAudioDevice_UID ")); }, 8, true, 4,
     kOK, false},
    {"Empty", [] { return CFTypeRef(MakeString("")); }, 8, true, 4, kOK, false},
    {"NullReference", [] { return CFTypeRef(nullptr); }, 8, true, 4, kOK, false},
    {"NotAString", [] { return CFTypeRef(MakeNumber(2)); }, 8, true, 4, kOK, false},
    {"BooleanNotAString", [] { return CFTypeRef(kCFBooleanTrue); }, 8, true, 4, kOK, false},
    {"QualifierSizeFour", [] { return CFTypeRef(MakeString(kUID)); }, 4, true, 4,
     kAudioHardwareBadPropertySizeError, false},
    {"QualifierSizeZero", [] { return CFTypeRef(MakeString(kUID)); }, 0, true, 4,
     kAudioHardwareBadPropertySizeError, false},
    {"QualifierMissing", [] { return CFTypeRef(MakeString(kUID)); }, 8, false, 4,
     kAudioHardwareBadPropertySizeError, false},
    {"ShortBuffer", [] { return CFTypeRef(MakeString(kUID)); }, 8, true, 3,
     kAudioHardwareBadPropertySizeError, false},
};

class TranslateUID : public InitializedDriverTest, public ::testing::WithParamInterface<UIDCase> {};

TEST_P(TranslateUID, ToBoxAndToDevice) {
  const UIDCase& c = GetParam();
  CFHolder uid(c.make());
  // As a CFTypeRef variable this can hold a number, a Boolean or null, and its address is what the
  // driver receives. The holder keeps the object alive for all four reads below.
  CFTypeRef qualifier = uid.get();
  const void* qualifierData = c.qualifierPresent ? &qualifier : nullptr;
  // Each row runs against both selectors, so the same UID has to lead to the box through one and
  // to the device through the other.
  const struct {
    AudioObjectPropertySelector selector;
    AudioObjectID object;
  } translations[] = {{kAudioPlugInPropertyTranslateUIDToBox, kBoxObjectID},
                      {kAudioPlugInPropertyTranslateUIDToDevice, kDeviceObjectID}};
  // The answer does not depend on whether the box is acquired.
  for (bool acquired : {true, false}) {
    SetBoxAcquiredDirectly(acquired);
    for (const auto& t : translations) {
      Reply<UInt32> reply =
          Get<UInt32>(1, t.selector, c.inDataSize, c.qualifierSize, qualifierData);
      ASSERT_EQ(FourCC(static_cast<UInt32>(reply.status)), FourCC(static_cast<UInt32>(c.status)))
          << FourCC(t.selector);
      // For a refused row the status is the whole check.
      if (c.status != kOK) continue;
      // The answer is one 4-byte ID even when the buffer has room for 8.
      EXPECT_EQ(reply.size, 4u);
      EXPECT_EQ(reply.value, c.matches ? t.object : AudioObjectID{kAudioObjectUnknown})
          << FourCC(t.selector);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Qualifiers, TranslateUID, ::testing::ValuesIn(kUIDCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Acquired state ------------------------------------------------------------------------

bool SameAddresses(const std::vector<AudioObjectPropertyAddress>& actual,
                   std::initializer_list<AudioObjectPropertySelector> selectors) {
  // The order of the addresses counts, and each must have global scope and the main element.
  // Comparing the sizes first keeps the indexing below within actual.
  if (actual.size() != selectors.size()) return false;
  std::size_t i = 0;
  for (AudioObjectPropertySelector selector : selectors) {
    const AudioObjectPropertyAddress& a = actual[i++];
    if (a.mSelector != selector || a.mScope != kAudioObjectPropertyScopeGlobal ||
        a.mElement != kMainElement) {
      return false;
    }
  }
  return true;
}

// The box's notification comes on the caller's thread, the plug-in's from a dispatch worker.
void ExpectAcquiredNotifications(const FakeHost& host) {
  // Waits for two and then checks that there are exactly two. An ASSERT that fails in here ends
  // this function only; the calling test goes on.
  ASSERT_TRUE(host.WaitForNotifications(2, kDeadline));
  std::vector<FakeHost::Notification> notifications = host.notifications();
  ASSERT_EQ(notifications.size(), 2u);
  const FakeHost::Notification* box = nullptr;
  const FakeHost::Notification* plugIn = nullptr;
  // The two come from different threads, so their order is not fixed and they are sorted by
  // object. Anything that is not the box lands in plugIn, which is why its ID is checked below;
  // two from the box would leave plugIn null.
  for (const auto& n : notifications) (n.objectID == kBoxObjectID ? box : plugIn) = &n;
  ASSERT_NE(box, nullptr);
  ASSERT_NE(plugIn, nullptr);
  EXPECT_EQ(plugIn->objectID, kAudioObjectPlugInObject);
  EXPECT_TRUE(
      SameAddresses(box->addresses, {kAudioBoxPropertyAcquired, kAudioBoxPropertyDeviceList}));
  EXPECT_TRUE(SameAddresses(plugIn->addresses, {kAudioPlugInPropertyDeviceList}));
  EXPECT_EQ(box->thread, std::this_thread::get_id());
  EXPECT_NE(plugIn->thread, std::this_thread::get_id());
}

TEST_F(InitializedDriverTest, ReleasingTheBoxStoresAndAnnouncesIt) {
  ASSERT_EQ(Set(2, kAudioBoxPropertyAcquired, UInt32{0}), kOK);
  // The stored value is the Boolean constant itself, so comparing pointers is enough.
  EXPECT_EQ(host.Stored("box acquired"), kCFBooleanFalse);
  EXPECT_EQ(host.writes(), std::vector<std::string>{"box acquired"});
  // Waiting here also makes sure that the worker has delivered its notification before the test
  // ends.
  ExpectAcquiredNotifications(host);

  // The change shows at once in what depends on it: no devices, only the box (4 bytes) among the
  // owned objects, and a box device list that now accepts an empty buffer.
  EXPECT_EQ(Get<UInt32>(2, kAudioBoxPropertyAcquired).value, 0u);
  EXPECT_EQ(GetList(1, kAudioPlugInPropertyDeviceList, 8).size, 0u);
  EXPECT_EQ(GetList(1, kAudioObjectPropertyOwnedObjects, 8).size, 4u);
  EXPECT_EQ(GetList(2, kAudioBoxPropertyDeviceList, 0).status, kOK);
}

// Both directions are tried: 1 while the box is acquired, then 0 while it is released. The direct
// change in between adds no write or notification of its own, so the host's records must still be
// empty at the end.
TEST_F(InitializedDriverTest, AcquiredSetThatChangesNothingIsSilent) {
  ASSERT_EQ(Set(2, kAudioBoxPropertyAcquired, UInt32{1}), kOK);
  SetBoxAcquiredDirectly(false);
  ASSERT_EQ(Set(2, kAudioBoxPropertyAcquired, UInt32{0}), kOK);
  EXPECT_TRUE(host.writes().empty());
  EXPECT_TRUE(host.notifications().empty());
  // The plug-in's notification would come from a worker: give it the chance to show.
  EXPECT_FALSE(host.WaitForNotifications(1, 300ms));
}

TEST_F(InitializedDriverTest, AnyNonZeroValueAcquiresTheBox) {
  SetBoxAcquiredDirectly(false);
  // 256 has a low byte of 0, so a driver that narrowed the value to one byte before testing it
  // would see a release. The state reads back as 1, not as 256.
  ASSERT_EQ(Set(2, kAudioBoxPropertyAcquired, UInt32{256}), kOK);
  EXPECT_EQ(Get<UInt32>(2, kAudioBoxPropertyAcquired).value, 1u);
  EXPECT_EQ(host.Stored("box acquired"), kCFBooleanTrue);
  ExpectAcquiredNotifications(host);
}

TEST_F(InitializedDriverTest, StoredReleaseHoldsAtTheNextStart) {
  ASSERT_EQ(Set(2, kAudioBoxPropertyAcquired, UInt32{0}), kOK);
  // Lets both notifications of this set arrive while host is still the one the driver holds;
  // Initialize below replaces it.
  ASSERT_TRUE(host.WaitForNotifications(2, kDeadline));
  // A later process starts acquired and reads what this one stored.
  FakeHost next;
  next.Store("box acquired", host.Stored("box acquired"));
  // Puts the flag back to acquired, so the 0 read at the end can only come from the stored value.
  SetBoxAcquiredDirectly(true);
  ASSERT_EQ(Driver().Initialize(driverRef, next.ref()), kOK);
  EXPECT_EQ(Get<UInt32>(2, kAudioBoxPropertyAcquired).value, 0u);
}

// --- Name ----------------------------------------------------------------------------------

std::size_t NameNotifications(const FakeHost& host) {
  // Counts the box's name announcements. Any other notification is recorded as a failure without
  // stopping, so the caller still gets its count.
  std::size_t count = 0;
  for (const auto& n : host.notifications()) {
    if (n.objectID == kBoxObjectID && SameAddresses(n.addresses, {kAudioObjectPropertyName})) {
      ++count;
    } else {
      ADD_FAILURE() << "unexpected notification for object " << n.objectID;
    }
  }
  return count;
}

TEST_F(InitializedDriverTest, NameSetHoldsOneReferenceAndReadsHandOutAnother) {
  CFHolder studio(MakeString("Studio"));
  const CFStringRef name = static_cast<CFStringRef>(studio.get());
  // The count before the driver has seen the string. The later counts are read against it: one
  // more while the driver holds the name, and two more while a reader holds it as well.
  const CFIndex own = CFGetRetainCount(name);

  ASSERT_EQ(Set(2, kAudioObjectPropertyName, name), kOK);
  EXPECT_EQ(CFGetRetainCount(name), own + 1);
  // Checked with no wait, so the announcement has to be made before the set returns.
  EXPECT_EQ(NameNotifications(host), 1u);

  Reply<CFStringRef> read = Get<CFStringRef>(2, kAudioObjectPropertyName);
  ASSERT_EQ(read.status, kOK);
  EXPECT_EQ(read.value, name);
  EXPECT_EQ(CFGetRetainCount(name), own + 2);
  CFRelease(read.value);

  // The same name again: announced again, and the count stays.
  ASSERT_EQ(Set(2, kAudioObjectPropertyName, name), kOK);
  EXPECT_EQ(CFGetRetainCount(name), own + 1);
  EXPECT_EQ(NameNotifications(host), 2u);

  CFHolder other(MakeString("Other"));
  ASSERT_EQ(Set(2, kAudioObjectPropertyName, static_cast<CFStringRef>(other.get())), kOK);
  EXPECT_EQ(CFGetRetainCount(name), own) << "the old name is released";
  EXPECT_EQ(NameNotifications(host), 3u);
  // Initialize takes a name from storage, but a set does not put one there, unlike the acquired
  // state.
  EXPECT_TRUE(host.writes().empty()) << "the name is not stored";
}

TEST_F(InitializedDriverTest, NullNameIsAcceptedAndReadBackAsNull) {
  // The typed null makes this a value of full pointer size whose content is null, which is
  // different from passing no data.
  ASSERT_EQ(Set(2, kAudioObjectPropertyName, CFStringRef{nullptr}), kOK);
  Reply<CFStringRef> read = Get<CFStringRef>(2, kAudioObjectPropertyName);
  ASSERT_EQ(read.status, kOK);
  // A successful read can thus give null, so a caller has to check before CFRelease, which does
  // not accept null. This is why nothing is released here.
  EXPECT_EQ(read.value, nullptr);
  EXPECT_EQ(read.size, 8u);
  EXPECT_EQ(NameNotifications(host), 1u);
}

// The first two values have the right size and fail on their type; the 4-byte integer already
// fails on its size. None of them may replace the name, be retained or cause an announcement.
TEST_F(InitializedDriverTest, NameThatIsNotAStringIsRefused) {
  CFHolder number(MakeNumber(5));
  const CFIndex own = CFGetRetainCount(number.get());
  EXPECT_EQ(Set(2, kAudioObjectPropertyName, number.get()), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(CFGetRetainCount(number.get()), own);
  EXPECT_EQ(Set(2, kAudioObjectPropertyName, CFTypeRef(kCFBooleanTrue)),
            kAudioHardwareIllegalOperationError);
  EXPECT_EQ(Set(2, kAudioObjectPropertyName, UInt32{0}), kAudioHardwareBadPropertySizeError);

  Reply<CFStringRef> read = Get<CFStringRef>(2, kAudioObjectPropertyName);
  EXPECT_EQ(StringOf(read.value), "ZentavoAudioDevice Box");
  CFRelease(read.value);
  EXPECT_TRUE(host.notifications().empty());
}

// --- Identify ------------------------------------------------------------------------------

const char kIdentifyMessage[] =
    "The identify property has been set on the Box implemented by the ZentavoAudioDevice driver.";

// The log also goes to stderr, where the test can read it.
class IdentifyTest : public InitializedDriverTest {
 protected:
  // The base set-up runs first. LOG_PERROR makes syslog copy each message to stderr. openlog may
  // keep the pointer to the name it is given, and a string literal stays valid for as long as that
  // lasts.
  void SetUp() override {
    InitializedDriverTest::SetUp();
    openlog("driver-test", LOG_PERROR, LOG_USER);
  }
  void TearDown() override { closelog(); }
};

TEST_F(IdentifyTest, LogsAndAnnouncesTwoSecondsLater) {
  // Taken before the set, so the measured time can only be longer than the driver's delay, not
  // shorter.
  const auto start = std::chrono::steady_clock::now();
  ::testing::internal::CaptureStderr();
  // The status is kept and checked after the capture has ended. An ASSERT that returned in between
  // would leave stderr captured for the tests that follow.
  const OSStatus status = Set(2, kAudioObjectPropertyIdentify, UInt32{1});
  const std::string logged = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(status, kOK);
  EXPECT_NE(logged.find(kIdentifyMessage), std::string::npos) << logged;
  EXPECT_TRUE(host.notifications().empty()) << "nothing is announced at the time of the set";
  // The set is an event, not a stored value: after setting 1 the property still reads 0.
  EXPECT_EQ(Get<UInt32>(2, kAudioObjectPropertyIdentify).value, 0u);

  ASSERT_TRUE(host.WaitForNotifications(1, kDeadline));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // Allows 100 ms less than the two seconds, so small differences between timers do not fail the
  // test.
  EXPECT_GE(elapsed, 1900ms);
  std::vector<FakeHost::Notification> notifications = host.notifications();
  ASSERT_EQ(notifications.size(), 1u);
  EXPECT_EQ(notifications[0].objectID, kBoxObjectID);
  EXPECT_TRUE(SameAddresses(notifications[0].addresses, {kAudioObjectPropertyIdentify}));
  // The delayed announcement comes from another thread, unlike that of the name, which is already
  // there when the set returns.
  EXPECT_NE(notifications[0].thread, std::this_thread::get_id());
}

// The value does not matter: 0 is announced like 1. Two sets in quick succession are not merged
// into one, and the short wait for a third shows that neither is announced twice.
TEST_F(IdentifyTest, EachAcceptedSetAnnouncesOnce) {
  ASSERT_EQ(Set(2, kAudioObjectPropertyIdentify, UInt32{0}), kOK);
  ASSERT_EQ(Set(2, kAudioObjectPropertyIdentify, UInt32{1}), kOK);
  ASSERT_TRUE(host.WaitForNotifications(2, kDeadline));
  EXPECT_FALSE(host.WaitForNotifications(3, 300ms));
}

TEST_F(IdentifyTest, WrongSizeIsLoggedThenRefused) {
  // The valid size is 4; these lie below and above it. The value is a UInt64, so even the stated 8
  // bytes are really there to be read.
  for (UInt32 size : {2u, 0u, 8u}) {
    ::testing::internal::CaptureStderr();
    const OSStatus status = Set(2, kAudioObjectPropertyIdentify, UInt64{0}, size);
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, kAudioHardwareBadPropertySizeError) << size;
    // The message has to appear although the set fails, so the driver logs before it checks the
    // size.
    EXPECT_NE(logged.find(kIdentifyMessage), std::string::npos) << size;
  }
}

TEST_F(IdentifyTest, MissingDataIsLoggedThenRefusedWithNothingScheduled) {
  const AudioObjectPropertyAddress address = {kAudioObjectPropertyIdentify,
                                              kAudioObjectPropertyScopeGlobal, 0};
  struct Case {
    UInt32 size;
    OSStatus expected;
  };
  // Both cases pass null data. With the right size that is an illegal operation; with 2 bytes the
  // size error wins, so the size is checked before the pointer.
  for (const Case& c : {Case{4, kAudioHardwareIllegalOperationError},
                        Case{2, kAudioHardwareBadPropertySizeError}}) {
    ::testing::internal::CaptureStderr();
    // The slot is called directly because the Set helper works from a value, and this test needs a
    // null data pointer together with a size that is not 0.
    const OSStatus status =
        (*driverRef)
            ->SetPropertyData(driverRef, kBoxObjectID, 0, &address, 0, nullptr, c.size, nullptr);
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, c.expected) << c.size;
    EXPECT_NE(logged.find(kIdentifyMessage), std::string::npos) << c.size;
  }
  // The wait is longer than the two-second delay, so an announcement scheduled by either refused
  // set would arrive within it.
  EXPECT_FALSE(host.WaitForNotifications(1, 2500ms)) << "a refused set schedules nothing";
}

}  // namespace
