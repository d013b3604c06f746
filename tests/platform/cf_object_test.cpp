/*
 * Checks what CoreFoundation objects of different kinds have in common: reference counts, type
 * IDs, equality with hashing, descriptions, and aborts on misuse. Two tables of factory functions
 * divide the kinds by lifetime, and one test walks each table. Immortal constants report LONG_MAX
 * however often they are released, while created objects start at one and must be balanced. Tests
 * that exercise the count by hand use raw references; elsewhere Owned releases them.
 */
#include <gtest/gtest.h>

#include <climits>
#include <thread>
#include <vector>

#include "cf_test_support.h"

namespace {

struct ObjectKind {
  const char* name;
  CFTypeRef (*make)();  // a new reference, or an immortal constant
  // A function and not a stored ID, so no CoreFoundation call runs while the tables are being
  // initialised.
  CFTypeID (*typeID)();
};

// Each factory must return the same pointer on every call, which the test checks at its end. For
// the UUID this means that equal bytes find the existing object.
const ObjectKind kImmortalKinds[] = {
    {"CFSTR literal", [] { return CFTypeRef(CFSTR("constant")); }, CFStringGetTypeID},
    {"kCFBooleanTrue", [] { return CFTypeRef(kCFBooleanTrue); }, CFBooleanGetTypeID},
    {"kCFBooleanFalse", [] { return CFTypeRef(kCFBooleanFalse); }, CFBooleanGetTypeID},
    {"constant UUID",
     [] {
       return CFTypeRef(CFUUIDGetConstantUUIDWithBytes(nullptr, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11,
                                                       12, 13, 14, 15, 16));
     },
     CFUUIDGetTypeID},
};

// Each call hands over a new reference with a count of one, which the test has to release itself.
const ObjectKind kCountedKinds[] = {
    {"string",
     [] { return CFTypeRef(CFStringCreateWithCString(nullptr, "x", kCFStringEncodingUTF8)); },
     CFStringGetTypeID},
    {"formatted string",
     [] { return CFTypeRef(CFStringCreateWithFormat(nullptr, nullptr, CFSTR("plain"))); },
     CFStringGetTypeID},
    {"number",
     [] {
       const SInt32 value = 5;
       return CFTypeRef(CFNumberCreate(nullptr, kCFNumberSInt32Type, &value));
     },
     CFNumberGetTypeID},
    {"UUID", [] { return CFTypeRef(CFUUIDCreateFromUUIDBytes(nullptr, CFUUIDBytes{})); },
     CFUUIDGetTypeID},
    {"URL",
     [] {
       return CFTypeRef(
           CFURLCreateWithFileSystemPath(nullptr, CFSTR("/tmp/x"), kCFURLPOSIXPathStyle, false));
     },
     CFURLGetTypeID},
};

TEST(CFObject, ConstantsAreImmortal) {
  for (const ObjectKind& kind : kImmortalKinds) {
    SCOPED_TRACE(kind.name);
    const CFTypeRef object = kind.make();
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(CFGetTypeID(object), kind.typeID());
    EXPECT_EQ(CFGetRetainCount(object), LONG_MAX);
    EXPECT_EQ(CFRetain(object), object);
    // Ten releases against one retain would destroy a counted object; here the count must not
    // move.
    for (int i = 0; i < 10; ++i) CFRelease(object);  // more releases than retains: still alive
    EXPECT_EQ(CFGetRetainCount(object), LONG_MAX);
    EXPECT_EQ(kind.make(), object);
  }
}

TEST(CFObject, CreatedObjectsAreCountedFromOne) {
  for (const ObjectKind& kind : kCountedKinds) {
    SCOPED_TRACE(kind.name);
    const CFTypeRef object = kind.make();
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(CFGetTypeID(object), kind.typeID());
    EXPECT_EQ(CFGetRetainCount(object), 1);
    EXPECT_EQ(CFRetain(object), object);
    EXPECT_EQ(CFGetRetainCount(object), 2);
    CFRelease(object);
    EXPECT_EQ(CFGetRetainCount(object), 1);
    CFRelease(object);  // frees it; the sanitizer build catches a leak or a double free
  }
}

TEST(CFObject, TypeIDsAreFixedAndDistinct) {
  // Only the string ID is tied to a number. The others just have to be nonzero and different from
  // each other.
  EXPECT_EQ(CFStringGetTypeID(), 7u);
  const CFTypeID ids[] = {CFStringGetTypeID(), CFBooleanGetTypeID(), CFNumberGetTypeID(),
                          CFUUIDGetTypeID(),   CFURLGetTypeID(),     CFBundleGetTypeID()};
  for (size_t i = 0; i < std::size(ids); ++i) {
    EXPECT_NE(ids[i], 0u);
    // Starting at i + 1 visits each pair once and avoids comparing an ID with itself.
    for (size_t j = i + 1; j < std::size(ids); ++j) EXPECT_NE(ids[i], ids[j]) << i << " " << j;
  }
  // Zero is the answer for null, which is why no real type may use it.
  EXPECT_EQ(CFGetTypeID(nullptr), 0u);
}

// The first phase only retains, giving 1 + 8 * 20000 = 160001. In the second, each round retains
// once and releases twice, a net loss of one, so 160000 rounds bring the count back to 1. A single
// lost update in either phase would show in the totals. The reference held by Owned is the one
// that remains.
TEST(CFObject, CountsStayExactUnderConcurrentRetainAndRelease) {
  const Owned<CFStringRef> string = MakeString("shared");
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) CFRetain(string.get());
    });
  }
  // The count is exact only after all threads have finished, so the joins come before the check.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(CFGetRetainCount(string.get()), 1 + kThreads * kRounds);
  // Drops the joined threads before the vector is reused; joining one of them again in the second
  // loop would throw.
  threads.clear();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        CFRetain(string.get());
        CFRelease(string.get());
        CFRelease(string.get());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(CFGetRetainCount(string.get()), 1);
}

TEST(CFObject, EqualComparesTypeAndValue) {
  const SInt32 one = 1;
  const SInt64 wideOne = 1;
  const double oneReal = 1.0;
  const double half = 0.5;
  const Owned<CFNumberRef> number(CFNumberCreate(nullptr, kCFNumberSInt32Type, &one));
  const Owned<CFNumberRef> sameNumber(CFNumberCreate(nullptr, kCFNumberSInt64Type, &wideOne));
  const Owned<CFNumberRef> realOne(CFNumberCreate(nullptr, kCFNumberFloat64Type, &oneReal));
  const Owned<CFNumberRef> realHalf(CFNumberCreate(nullptr, kCFNumberFloat64Type, &half));
  const Owned<CFStringRef> text = MakeString("1");
  const Owned<CFURLRef> url(
      CFURLCreateWithFileSystemPath(nullptr, CFSTR("/a b"), kCFURLPOSIXPathStyle, false));
  // The 4 is the byte length of "/a b", passed because this call takes a length and not a
  // terminated string.
  const Owned<CFURLRef> sameUrl(CFURLCreateFromFileSystemRepresentation(
      nullptr, reinterpret_cast<const UInt8*>("/a b"), 4, false));
  const Owned<CFURLRef> directoryUrl(
      CFURLCreateWithFileSystemPath(nullptr, CFSTR("/a b"), kCFURLPOSIXPathStyle, true));
  // Numbers compare by value across types, so 1 as SInt32 equals 1.0, yet a number never equals a
  // string or a boolean here. For URLs the directory flag counts as part of the value.
  const struct {
    const char* name;
    CFTypeRef a;
    CFTypeRef b;
    bool equal;
  } cases[] = {
      {"literal and created string", CFSTR("1"), text.get(), true},
      {"strings differ in case", CFSTR("a"), CFSTR("A"), false},
      {"SInt32 and SInt64 one", number.get(), sameNumber.get(), true},
      {"integer and real one", number.get(), realOne.get(), true},
      {"one and a half", realOne.get(), realHalf.get(), false},
      {"number and string", number.get(), text.get(), false},
      {"number one and true", number.get(), kCFBooleanTrue, false},
      {"true and false", kCFBooleanTrue, kCFBooleanFalse, false},
      {"URLs of one path", url.get(), sameUrl.get(), true},
      {"file and directory URL", url.get(), directoryUrl.get(), false},
      {"null", nullptr, text.get(), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CFEqual(c.a, c.b), c.equal) << c.name;
    // Equality must not depend on argument order, including when one side is null.
    EXPECT_EQ(CFEqual(c.b, c.a), c.equal) << c.name << " (swapped)";
    if (c.equal) {
      // Equal objects must hash alike, so integer 1 and real 1.0 need one hash. Unequal objects
      // may collide, so nothing is checked for them.
      EXPECT_EQ(CFHash(c.a), CFHash(c.b)) << c.name;
    }
  }
}

TEST(CFObject, DescriptionsNameTheValue) {
  const SInt32 seven = 7;
  const Owned<CFNumberRef> number(CFNumberCreate(nullptr, kCFNumberSInt32Type, &seven));
  // The UUID has nonzero bytes only at its two ends, so a reversed byte order would change the
  // text.
  const struct {
    CFTypeRef object;
    const char* text;
  } cases[] = {
      {CFSTR("text"), "text"},
      {kCFBooleanTrue, "true"},
      {number.get(), "7"},
      {CFUUIDGetConstantUUIDWithBytes(nullptr, 0xAB, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1),
       "AB000000-0000-0000-0000-000000000001"},
  };
  for (const auto& c : cases) {
    const Owned<CFStringRef> description(CFCopyDescription(c.object));
    EXPECT_EQ(TextOf(description.get()), c.text);
  }
}

TEST(CFObjectDeathTest, NullOrMistypedObjectsAbortWithAMessage) {
  // This style runs the test program again for each death check instead of continuing in a forked
  // copy, which matters in a process that may have started threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(CFRetain(nullptr), "CFRetain: called with NULL");
  EXPECT_DEATH(CFRelease(nullptr), "CFRelease: called with NULL");
  const SInt32 value = 1;
  const Owned<CFNumberRef> number(CFNumberCreate(nullptr, kCFNumberSInt32Type, &value));
  // The object is alive and valid but of another kind, so the abort has to come from a type check
  // at run time.
  EXPECT_DEATH(CFStringGetLength(reinterpret_cast<CFStringRef>(number.get())), "wrong type");
}

}  // namespace
