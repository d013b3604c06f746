// The checks that every property operation makes before it reaches an object's table, in their
// order, and the size rules the generic layer applies to the rows.
#include <functional>
#include <ostream>
#include <string>

#include "driver_calls.h"
#include "properties/property_table.h"

namespace {

// Null itself, but its address is not. kOtherDriver is thus a non-null reference that differs from
// the driver's own, so the wrong-driver row tests a different check from the null-driver row.
AudioServerPlugInDriverInterface* otherInterfacePointer = nullptr;
const AudioServerPlugInDriverRef kOtherDriver = &otherInterfacePointer;

// HasProperty answers a Boolean; in this table its false stands for every failure.
constexpr OSStatus kFalse = 'fals';
constexpr OSStatus kTrue = 'true';

// The arguments that vary between rows. The lambdas below fix the rest: client process 0 and no
// qualifier.
struct Call {
  AudioServerPlugInDriverRef driver;
  AudioObjectID object;
  const AudioObjectPropertyAddress* address;
  // HasProperty and SetPropertyData have no result pointers and ignore this flag.
  bool resultPointers;  // outIsSettable, outDataSize and outData present
};

struct Operation {
  const char* name;
  std::function<OSStatus(const Call&)> call;
};

const Operation kOperations[] = {
    {"HasProperty",
     [](const Call& c) {
       // HasProperty returns no status, so its answer is mapped to one here and can share the
       // expected array with the other four.
       return Driver().HasProperty(c.driver, c.object, 0, c.address) ? kTrue : kFalse;
     }},
    {"IsPropertySettable",
     [](const Call& c) {
       Boolean settable = 0;
       return Driver().IsPropertySettable(c.driver, c.object, 0, c.address,
                                          c.resultPointers ? &settable : nullptr);
     }},
    {"GetPropertyDataSize",
     [](const Call& c) {
       UInt32 size = 0;
       return Driver().GetPropertyDataSize(c.driver, c.object, 0, c.address, 0, nullptr,
                                           c.resultPointers ? &size : nullptr);
     }},
    {"GetPropertyData",
     [](const Call& c) {
       UInt32 size = 0;
       UInt32 data = 0;
       // The room offered is 4 bytes, enough for the class value the successful rows read, so the
       // size rule does not interfere with the checks under test.
       return Driver().GetPropertyData(c.driver, c.object, 0, c.address, 0, nullptr, sizeof data,
                                       c.resultPointers ? &size : nullptr,
                                       c.resultPointers ? &data : nullptr);
     }},
    {"SetPropertyData",
     [](const Call& c) {
       UInt32 data = 0;
       // The data pointer is present in every row. That is why a row without result pointers still
       // gets past this argument check and fails on the object instead.
       return Driver().SetPropertyData(c.driver, c.object, 0, c.address, 0, nullptr, sizeof data,
                                       &data);
     }},
};

// These have static storage because the rows below keep pointers to them.
const AudioObjectPropertyAddress kClass = Address(kAudioObjectPropertyClass);
const AudioObjectPropertyAddress kAcquired = Address(kAudioBoxPropertyAcquired);
const AudioObjectPropertyAddress kUnknown = Address('zzzz');

// The loop in FailInTheirOrder runs to the size of kOperations and indexes expected with the same
// counter, so the two arrays must grow and be reordered together.
struct CheckCase {
  const char* name;
  Call call;
  // The status each operation answers, in the order of kOperations.
  OSStatus expected[5];
};
// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of the raw
// bytes of the struct.
void PrintTo(const CheckCase& c, std::ostream* out) { *out << c.name; }

constexpr OSStatus kBadObject = kAudioHardwareBadObjectError;
constexpr OSStatus kNope = kAudioHardwareIllegalOperationError;
constexpr OSStatus kWho = kAudioHardwareUnknownPropertyError;

// Each row breaks one check and every later one, so it shows which check comes first.
const CheckCase kCheckCases[] = {
    {"WrongDriverBeforeEverything",
     {kOtherDriver, 0, nullptr, false},
     {kFalse, kBadObject, kBadObject, kBadObject, kBadObject}},
    {"NullDriverBeforeEverything",
     {nullptr, 0, nullptr, false},
     {kFalse, kBadObject, kBadObject, kBadObject, kBadObject}},
    {"MissingAddressBeforeObject",
     {driverRef, 0, nullptr, false},
     {kFalse, kNope, kNope, kNope, kNope}},
    {"MissingResultBeforeObject",
     {driverRef, 0, &kClass, false},
     {kFalse, kNope, kNope, kNope, kBadObject}},
    {"ObjectZero",
     {driverRef, 0, &kClass, true},
     {kFalse, kBadObject, kBadObject, kBadObject, kBadObject}},
    {"ObjectTwelve",
     {driverRef, 12, &kClass, true},
     {kFalse, kBadObject, kBadObject, kBadObject, kBadObject}},
    {"ObjectFarOutside",
     {driverRef, 0xFFFFFFFF, &kUnknown, true},
     {kFalse, kBadObject, kBadObject, kBadObject, kBadObject}},
    {"UnknownSelectorOnPlugIn", {driverRef, 1, &kUnknown, true}, {kFalse, kWho, kWho, kWho, kWho}},
    {"UnknownSelectorOnBox", {driverRef, 2, &kUnknown, true}, {kFalse, kWho, kWho, kWho, kWho}},
    {"GettableButNotSettable",
     {driverRef, 2, &kClass, true},
     {kTrue, kAudioHardwareNoError, kAudioHardwareNoError, kAudioHardwareNoError, kWho}},
    {"PlugInSetsNothing",
     {driverRef, 1, &kClass, true},
     {kTrue, kAudioHardwareNoError, kAudioHardwareNoError, kAudioHardwareNoError, kWho}},
};

class CommonChecks : public InitializedDriverTest,
                     public ::testing::WithParamInterface<CheckCase> {};

// For example, MissingResultBeforeObject passes object 0 and no result pointers. The three
// operations that need a result answer kNope, which puts that check ahead of the object lookup;
// SetPropertyData needs none and goes on to kBadObject.
TEST_P(CommonChecks, FailInTheirOrder) {
  const CheckCase& c = GetParam();
  for (std::size_t i = 0; i < std::size(kOperations); ++i) {
    // EXPECT rather than ASSERT, so one run reports every operation that breaks a row, each
    // labelled with its name.
    EXPECT_EQ(FourCC(static_cast<UInt32>(kOperations[i].call(c.call))),
              FourCC(static_cast<UInt32>(c.expected[i])))
        << kOperations[i].name;
  }
  // SetPropertyData fails in every row, so the host must not be told of a change.
  EXPECT_TRUE(host.notifications().empty());
}

// The row's name becomes the last part of the test's name, so it must be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, CommonChecks, ::testing::ValuesIn(kCheckCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The table drops both result pointers at once; here each is missing alone. Object 0 does not
// exist, so kNope also shows that both checks come before the object lookup.
TEST_F(InitializedDriverTest, GetPropertyDataChecksOutDataSizeBeforeOutData) {
  UInt32 data = 0;
  UInt32 size = 0;
  EXPECT_EQ(Driver().GetPropertyData(driverRef, 0, 0, &kClass, 0, nullptr, 4, nullptr, &data),
            kNope);
  EXPECT_EQ(Driver().GetPropertyData(driverRef, 0, 0, &kClass, 0, nullptr, 4, &size, nullptr),
            kNope);
  EXPECT_EQ(size, 0u);
}

// --- Size rules ----------------------------------------------------------------------------

TEST_F(InitializedDriverTest, FixedSizeGetNeedsAtLeastTheSize) {
  // The class is a 4-byte value, so 3 bytes of room is one too few.
  Reply<UInt32> small = Get<UInt32>(2, kAudioObjectPropertyClass, 3);
  EXPECT_EQ(small.status, kAudioHardwareBadPropertySizeError);
  EXPECT_EQ(small.size, 0xDEADu) << "nothing is written on failure";
  EXPECT_EQ(small.value, 0xA5A5A5A5u);

  // The second member lies just past the 4-byte value, so a write that ran on into the spare room
  // would change it.
  struct Wide {
    UInt32 value;
    UInt32 after;
  };
  Reply<Wide> large = Get<Wide>(2, kAudioObjectPropertyClass, 8);
  EXPECT_EQ(large.status, kAudioHardwareNoError);
  // The size reported is what was written, 4, not the 8 bytes offered.
  EXPECT_EQ(large.size, 4u);
  EXPECT_EQ(FourCC(large.value.value), FourCC(kAudioBoxClassID));
  EXPECT_EQ(large.value.after, 0xA5A5A5A5u) << "only the value's bytes are written";
}

TEST_F(InitializedDriverTest, ListGetWritesTheWholeItemsThatFit) {
  // Unlike a fixed-size value, a list accepts too little room: zero bytes succeeds with zero
  // items.
  ListReply none = GetList(1, kAudioObjectPropertyOwnedObjects, 0);
  EXPECT_EQ(none.status, kAudioHardwareNoError);
  EXPECT_EQ(none.size, 0u);

  // 5 bytes hold one whole 4-byte ID, so the reply is cut to 4 bytes and the second slot stays
  // untouched.
  ListReply one = GetList(1, kAudioObjectPropertyOwnedObjects, 5);
  EXPECT_EQ(one.status, kAudioHardwareNoError);
  EXPECT_EQ(one.size, 4u);
  EXPECT_EQ(one.items[0], kBoxObjectID);
  EXPECT_EQ(one.items[1], kUnwritten);
}

TEST_F(InitializedDriverTest, DataSizeIgnoresTheQualifier) {
  AudioObjectPropertyAddress address = Address(kAudioPlugInPropertyTranslateUIDToBox);
  UInt32 size = 0;
  EXPECT_EQ(Driver().GetPropertyDataSize(driverRef, 1, 0, &address, 0, nullptr, &size),
            kAudioHardwareNoError);
  EXPECT_EQ(size, 4u);
  UInt32 junk = 0;
  // A 3-byte qualifier could not hold a string reference, yet the size query succeeds, because the
  // answer is one 4-byte object ID whatever the qualifier says.
  EXPECT_EQ(Driver().GetPropertyDataSize(driverRef, 1, 0, &address, 3, &junk, &size),
            kAudioHardwareNoError);
  EXPECT_EQ(size, 4u);
}

TEST_F(InitializedDriverTest, SetNeedsExactlyTheSizeAndData) {
  struct Wide {
    UInt32 value;
    UInt32 after;
  };
  // 5 and 3 sit on either side of the required 4. Wide is 8 bytes long, so a claimed size of 5
  // still lies within real memory.
  EXPECT_EQ(Set(2, kAudioBoxPropertyAcquired, Wide{0, 0}, 5), kAudioHardwareBadPropertySizeError);
  EXPECT_EQ(Set(2, kAudioBoxPropertyAcquired, Wide{0, 0}, 3), kAudioHardwareBadPropertySizeError);
  EXPECT_EQ(Driver().SetPropertyData(driverRef, 2, 0, &kAcquired, 0, nullptr, 4, nullptr), kNope)
      << "a set without data is refused";
  // The refused sets carried 0, so a 1 here shows that none of them took effect.
  EXPECT_EQ(Get<UInt32>(2, kAudioBoxPropertyAcquired).value, 1u);
  EXPECT_TRUE(host.writes().empty());
  EXPECT_TRUE(host.notifications().empty());
}

TEST_F(InitializedDriverTest, ScopeAndElementDoNotMatterAboveTheDevice) {
  for (AudioObjectPropertyScope scope :
       {kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyScopeInput,
        kAudioObjectPropertyScopeOutput, kAudioObjectPropertyScopePlayThrough}) {
    // Element 7 is an arbitrary non-main element. The plug-in must still report both objects it
    // owns: two IDs of 4 bytes, 8 in all.
    AudioObjectPropertyAddress address{kAudioObjectPropertyOwnedObjects, scope, 7};
    EXPECT_TRUE(Driver().HasProperty(driverRef, 1, 0, &address)) << FourCC(scope);
    UInt32 size = 0;
    EXPECT_EQ(Driver().GetPropertyDataSize(driverRef, 1, 0, &address, 0, nullptr, &size),
              kAudioHardwareNoError);
    EXPECT_EQ(size, 8u) << FourCC(scope);
  }
}

// Whatever rows the object kinds have, the generic operations answer them the same way.
TEST_F(InitializedDriverTest, OperationsAgreeWithEveryRow) {
  for (AudioObjectID object = kFirstObjectID; object <= kLastObjectID; ++object) {
    const PropertyTable* table = PropertyTableForObject(object);
    ASSERT_NE(table, nullptr) << object;
    for (UInt32 i = 0; i < table->count; ++i) {
      // This must stay a reference, since the lookup below is compared by address and a copy would
      // not match.
      const PropertyRow& row = table->rows[i];
      SCOPED_TRACE(std::to_string(object) + " " + FourCC(row.selector));
      ASSERT_NE(row.get, nullptr);
      const bool isList = (row.flags & kRowList) != 0;
      if (isList) {
        ASSERT_NE(row.itemCount, nullptr);
      }
      // If two rows shared a selector, the lookup would give both the same pointer and one of them
      // would fail here.
      EXPECT_EQ(FindPropertyRow(*table, row.selector), &row) << "one row per selector";

      const bool ioOnly = (row.flags & kRowIOScopesOnly) != 0;
      for (AudioObjectPropertyScope scope :
           {kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyScopeInput,
            kAudioObjectPropertyScopeOutput, kAudioObjectPropertyScopePlayThrough}) {
        const bool ioScope =
            scope == kAudioObjectPropertyScopeInput || scope == kAudioObjectPropertyScopeOutput;
        AudioObjectPropertyAddress address = Address(row.selector, scope);
        // A row limited to input and output scopes must be absent in the global and play-through
        // scopes; other rows must be present in all four.
        EXPECT_EQ(Driver().HasProperty(driverRef, object, 0, &address) != 0, !ioOnly || ioScope)
            << FourCC(scope);
      }
      // Output scope is one that both kinds of row accept, so the queries below can treat them
      // alike.
      AudioObjectPropertyAddress address = Address(row.selector, kAudioObjectPropertyScopeOutput);
      // 7 is neither answer, so the operation has to write its result for the comparison to pass.
      Boolean settable = 7;
      ASSERT_EQ(Driver().IsPropertySettable(driverRef, object, 0, &address, &settable),
                kAudioHardwareNoError);
      EXPECT_EQ(settable, row.set != nullptr ? 1 : 0);
      UInt32 size = 0xDEAD;
      ASSERT_EQ(Driver().GetPropertyDataSize(driverRef, object, 0, &address, 0, nullptr, &size),
                kAudioHardwareNoError);
      // For a list row.size is the size of one item, and the count may vary or be zero, so just
      // the divisibility is fixed. Otherwise it is the whole value's size.
      if (isList) {
        EXPECT_EQ(size % row.size, 0u);
      } else {
        EXPECT_EQ(size, row.size);
      }
    }
  }
}

}  // namespace
