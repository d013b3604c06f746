/*
 * Checks CFString from bytes to text and back: decoding, length, encoding, comparison, copying,
 * and constants in the Mac memory layout. Text enters as UTF-8 or another named encoding and
 * leaves through CFStringGetCString, a direct pointer, or TextOf. Lengths count UTF-16 units, so
 * they often differ from the byte counts of the literals here. Created strings and constants are
 * expected to behave alike apart from their lifetime.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "cf_test_support.h"

namespace {

TEST(CFString, CreatedStringRoundTripsAndReadsLikeALiteral) {
  const char* const text = "Zentavo \xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB5";  // é € 🎵
  const Owned<CFStringRef> string = MakeString(text);
  ASSERT_NE(string, nullptr);
  EXPECT_EQ(CFGetTypeID(string.get()), CFStringGetTypeID());
  EXPECT_EQ(TextOf(string.get()), text);
  // The direct pointer has to be available for text beyond ASCII as well. It belongs to the string
  // and is not freed by the caller.
  EXPECT_STREQ(CFStringGetCStringPtr(string.get(), kCFStringEncodingUTF8), text);
  EXPECT_TRUE(CFEqual(string.get(), CFSTR("Zentavo \xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB5")));
  EXPECT_EQ(TextOf(CFSTR("literal")), "literal");
}

TEST(CFString, LengthCountsUtf16Units) {
  // The last row adds up as 1 for "a", 2 for the surrogate pair, 1 for "z" and 1 for the accented
  // letter: 5 units from 8 bytes.
  const struct {
    const char* text;
    CFIndex units;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"\xC3\xA9", 1},          // é: two bytes, one unit
      {"\xE2\x82\xAC", 1},      // €: three bytes, one unit
      {"\xF0\x9F\x8E\xB5", 2},  // outside the BMP: a surrogate pair
      {"a\xF0\x9F\x8E\xB5z\xC3\xA9", 5},
  };
  for (const auto& c : cases) {
    const Owned<CFStringRef> string = MakeString(c.text);
    EXPECT_EQ(CFStringGetLength(string.get()), c.units) << c.text;
  }
  EXPECT_EQ(CFStringGetLength(CFSTR("\xF0\x9F\x8E\xB5")), 2);
}

TEST(CFString, InvalidInputGivesNull) {
  // Overlong forms spell a character in more bytes than it needs: C0 AF and E0 80 AF both decode
  // to 2F, a slash. ED A0 80 would be the surrogate D800, and F4 90 80 80 would be 110000, one
  // past the last code point.
  const struct {
    const char* name;
    const char* bytes;
    CFStringEncoding encoding;
  } cases[] = {
      {"lone continuation byte", "a\x80", kCFStringEncodingUTF8},
      {"truncated sequence", "\xE2\x82", kCFStringEncodingUTF8},
      {"overlong slash", "\xC0\xAF", kCFStringEncodingUTF8},
      {"overlong three bytes", "\xE0\x80\xAF", kCFStringEncodingUTF8},
      {"encoded surrogate", "\xED\xA0\x80", kCFStringEncodingUTF8},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", kCFStringEncodingUTF8},
      {"non-ASCII as ASCII", "caf\xC3\xA9", kCFStringEncodingASCII},
      {"unknown encoding", "abc", 0x12345678},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CFStringCreateWithCString(nullptr, c.bytes, c.encoding), nullptr) << c.name;
  }
  EXPECT_EQ(CFStringCreateWithCString(nullptr, nullptr, kCFStringEncodingUTF8), nullptr);
}

TEST(CFString, Latin1ConvertsBothWays) {
  const Owned<CFStringRef> string(
      CFStringCreateWithCString(nullptr, "caf\xE9", kCFStringEncodingISOLatin1));
  EXPECT_EQ(TextOf(string.get()), "caf\xC3\xA9");
  char latin1[8];
  ASSERT_TRUE(CFStringGetCString(string.get(), latin1, sizeof latin1, kCFStringEncodingISOLatin1));
  EXPECT_STREQ(latin1, "caf\xE9");
  // The euro sign is U+20AC, above the FF limit of Latin-1, so the conversion must fail and not
  // substitute a character.
  EXPECT_FALSE(
      CFStringGetCString(CFSTR("\xE2\x82\xAC"), latin1, sizeof latin1, kCFStringEncodingISOLatin1));
}

TEST(CFString, GetCStringFailsCleanlyWhenItCannot) {
  char buffer[8];
  // Exactly fits: six bytes and the NUL in seven.
  EXPECT_TRUE(CFStringGetCString(CFSTR("sixsix"), buffer, 7, kCFStringEncodingUTF8));
  EXPECT_STREQ(buffer, "sixsix");
  // Filling the buffer first shows whether a failed call really wrote its terminator or left old
  // contents behind.
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_FALSE(CFStringGetCString(CFSTR("sixsix"), buffer, 6, kCFStringEncodingUTF8));
  EXPECT_STREQ(buffer, "");
  std::memset(buffer, 'x', sizeof buffer);
  // The buffer is large enough here, so the failure comes from the encoding alone.
  EXPECT_FALSE(
      CFStringGetCString(CFSTR("caf\xC3\xA9"), buffer, sizeof buffer, kCFStringEncodingASCII));
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(CFStringGetCStringPtr(CFSTR("caf\xC3\xA9"), kCFStringEncodingASCII), nullptr);
  EXPECT_TRUE(CFStringGetCString(CFSTR("plain"), buffer, sizeof buffer, kCFStringEncodingASCII));
  EXPECT_STREQ(buffer, "plain");
  // With size zero there is no room even for the terminator.
  EXPECT_FALSE(CFStringGetCString(CFSTR("a"), buffer, 0, kCFStringEncodingUTF8));
}

TEST(CFString, CompareIsExactUnlessAskedToFoldCase) {
  // Without flags the order follows character codes: "Z" (5A) comes before "z" (7A), and a prefix
  // comes before the longer string. Folding touches ASCII letters only, so E9 still sorts after C9
  // in the last row.
  const struct {
    const char* a;
    const char* b;
    CFStringCompareFlags options;
    CFComparisonResult result;
  } cases[] = {
      {"ZentavoAudioDevice_UID", "ZentavoAudioDevice_UID", 0, kCFCompareEqualTo},
      {"ZentavoAudioDevice_UID", "zentavoaudiodevice_uid", 0, kCFCompareLessThan},
      {"ZentavoAudioDevice_UID", "zentavoaudiodevice_uid", kCFCompareCaseInsensitive,
       kCFCompareEqualTo},
      {"abc", "abcd", 0, kCFCompareLessThan},
      {"abd", "abc", 0, kCFCompareGreaterThan},
      {"", "", 0, kCFCompareEqualTo},
      {"a", "\xC3\xA9", 0, kCFCompareLessThan},
      {"\xC3\xA9", "\xC3\x89", kCFCompareCaseInsensitive, kCFCompareGreaterThan},  // ASCII only
  };
  for (const auto& c : cases) {
    const Owned<CFStringRef> a = MakeString(c.a);
    const Owned<CFStringRef> b = MakeString(c.b);
    EXPECT_EQ(CFStringCompare(a.get(), b.get(), c.options), c.result) << c.a << " vs " << c.b;
  }
}

TEST(CFString, CopyOfAnImmutableStringIsTheSameObject) {
  const Owned<CFStringRef> string = MakeString("kept");
  // Immutable text needs no second object, so the copy is one more reference to the first; string
  // and copy each own one of the two counted below.
  const Owned<CFStringRef> copy(CFStringCreateCopy(nullptr, string.get()));
  EXPECT_EQ(copy.get(), string.get());
  EXPECT_EQ(CFGetRetainCount(string.get()), 2);
  const CFStringRef literal = CFSTR("literal");
  EXPECT_EQ(CFStringCreateCopy(nullptr, literal), literal);
}

// A constant string as the compiler lays out CFSTR for the Mac, as a loaded Mach-O image holds it.
extern "C" const long __CFConstantStringClassReference[];
// Field order and widths must match the compiler's layout, because the tests cast a pointer to
// this struct straight to CFStringRef.
struct MacLiteral {
  const void* isa;
  UInt32 flags;
  // Holds 8-bit characters or UInt16 units, depending on flags.
  const void* bytes;
  // Counted in units of that width, without the terminator: kUtf16 has five elements and the
  // length given is 4.
  CFIndex length;
};

TEST(CFString, MacConstantStringsAreImmortalStringsEqualToTheirText) {
  // D83C and DFB5 are a surrogate pair: 10000 + (3C << 10) + 3B5 = 1F3B5 in hexadecimal, one
  // character in two units.
  static const UInt16 kUtf16[] = {'Z', 0xE9, 0xD83C, 0xDFB5, 0};  // Z é 🎵
  static const MacLiteral kEightBit = {__CFConstantStringClassReference, 0x7C8, "Device", 6};
  static const MacLiteral kWide = {__CFConstantStringClassReference, 0x7D0, kUtf16, 4};
  const struct {
    const MacLiteral* literal;
    const char* text;
    CFIndex units;
  } cases[] = {
      {&kEightBit, "Device", 6},
      {&kWide, "Z\xC3\xA9\xF0\x9F\x8E\xB5", 4},
  };
  for (const auto& c : cases) {
    const auto string = reinterpret_cast<CFStringRef>(c.literal);
    EXPECT_EQ(CFGetTypeID(string), CFStringGetTypeID()) << c.text;
    EXPECT_EQ(TextOf(string), c.text);
    EXPECT_EQ(CFStringGetLength(string), c.units) << c.text;
    const Owned<CFStringRef> same = MakeString(c.text);
    // Tried both ways round, so that this layout is read correctly as either argument.
    EXPECT_TRUE(CFEqual(string, same.get())) << c.text;
    EXPECT_TRUE(CFEqual(same.get(), string)) << c.text;
    EXPECT_EQ(CFHash(string), CFHash(same.get())) << c.text;
    EXPECT_EQ(CFStringCompare(string, same.get(), 0), kCFCompareEqualTo) << c.text;
    // The wide constant holds no UTF-8 bytes, so the pointer returned for it must lead to
    // converted text kept elsewhere.
    EXPECT_STREQ(CFStringGetCStringPtr(string, kCFStringEncodingUTF8), c.text);
    EXPECT_EQ(CFRetain(string), string);
    CFRelease(string);
    CFRelease(string);
    EXPECT_EQ(CFGetRetainCount(string), LONG_MAX) << c.text;
  }
}

}  // namespace
