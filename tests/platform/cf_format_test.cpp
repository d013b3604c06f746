/*
 * Checks CFString formatting by comparing the UTF-8 text of formatted strings with the text
 * expected for each format. The variadic Formatted helper carries the arguments to CoreFoundation
 * and returns a std::string, so tables can hold plain text and no object outlives its row.
 * Separate tests cover the identity of the result and unusual formats.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>

#include "cf_test_support.h"

namespace {

// Arguments pass through "..." unchecked, so each must have the type its conversion reads after
// the default promotions; hence the casts and suffixes in the tables. A failed creation comes back
// as "<null>", distinct from the "(null)" printed for a null argument.
std::string Formatted(CFStringRef format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const Owned<CFStringRef> string(
      CFStringCreateWithFormatAndArguments(nullptr, nullptr, format, arguments));
  va_end(arguments);
  return TextOf(string.get());
}

TEST(CFStringFormat, PlainTextGivesANewStringOfThatText) {
  const CFStringRef literal = CFSTR("Zentavo Audio Device");
  const Owned<CFStringRef> first(CFStringCreateWithFormat(kCFAllocatorDefault, nullptr, literal));
  const Owned<CFStringRef> second(CFStringCreateWithFormat(kCFAllocatorDefault, nullptr, literal));
  ASSERT_NE(first, nullptr);
  // Even without conversions the result is a new object, neither the format itself nor one shared
  // between calls.
  EXPECT_NE(first.get(), literal);
  EXPECT_NE(first.get(), second.get());
  EXPECT_EQ(CFGetRetainCount(first.get()), 1);
  EXPECT_EQ(CFStringCompare(first.get(), literal, 0), kCFCompareEqualTo);
  EXPECT_TRUE(CFEqual(first.get(), second.get()));
}

TEST(CFStringFormat, ConversionsMatchPrintf) {
  const SInt32 seven = 7;
  const Owned<CFNumberRef> number(CFNumberCreate(nullptr, kCFNumberSInt32Type, &seven));
  int pointerTarget = 0;
  char pointerText[32];
  // The text of an address changes from run to run, so printf supplies the expected value for the
  // same pointer.
  std::snprintf(pointerText, sizeof pointerText, "%p", static_cast<void*>(&pointerTarget));
  // Short length modifiers keep the low bits: 0x1FF becomes 0xFF, read as -1 by %hhd and 255 by
  // %hhu. A negative "*" width means left alignment, so -3 and 9 give "9" and two spaces. The %lu
  // row expects a 64-bit long.
  const struct {
    std::string actual;
    std::string expected;
  } cases[] = {
      {Formatted(CFSTR("%@ / %@"), CFSTR("text"), number.get()), "text / 7"},
      {Formatted(CFSTR("[%8@|%-6@]"), CFSTR("right"), CFSTR("left")), "[   right|left  ]"},
      {Formatted(CFSTR("%@"), nullptr), "(null)"},
      {Formatted(CFSTR("100%%")), "100%"},
      {Formatted(CFSTR("%d %i %+d % d"), -12, 34, 5, 6), "-12 34 +5  6"},
      {Formatted(CFSTR("%05d|%-5d|%.3d"), 42, 42, 7), "00042|42   |007"},
      {Formatted(CFSTR("%*d|%-*d|%.*d"), 4, 1, 3, 2, 2, 3), "   1|2  |03"},
      {Formatted(CFSTR("%*d"), -3, 9), "9  "},
      {Formatted(CFSTR("%u %x %X %o %#x %#o"), 4000000000u, 255u, 255u, 8u, 255u, 8u),
       "4000000000 ff FF 10 0xff 010"},
      {Formatted(CFSTR("%hhd %hhu %hd %hu"), 0x1FF, 0x1FF, 0x1FFFF, 0x1FFFF), "-1 255 -1 65535"},
      {Formatted(CFSTR("%ld %lld %lu %llx"), -1L, INT64_MIN, ULONG_MAX, UINT64_MAX),
       "-1 -9223372036854775808 18446744073709551615 ffffffffffffffff"},
      {Formatted(CFSTR("%zu %zd %jd %td"), size_t{3}, ssize_t{-3}, intmax_t{-4}, ptrdiff_t{-5}),
       "3 -3 -4 -5"},
      {Formatted(CFSTR("%c%c%lc"), 'o', 'k', static_cast<wint_t>(0xE9)), "ok\xC3\xA9"},
      {Formatted(CFSTR("[%s|%5s|%-5s|%.2s]"), "abc", "ab", "ab", "abc"), "[abc|   ab|ab   |ab]"},
      {Formatted(CFSTR("%s"), static_cast<const char*>(nullptr)), "(null)"},
      {Formatted(CFSTR("%f %.2f %F %8.3f"), 1.5, 3.14159, 2.0, -1.0),
       "1.500000 3.14 2.000000   -1.000"},
      {Formatted(CFSTR("%e %.1E %g %G"), 12345.678, 0.00012, 0.0001, 1e20),
       "1.234568e+04 1.2E-04 0.0001 1E+20"},
      {Formatted(CFSTR("%Lf"), 2.5L), "2.500000"},
      {Formatted(CFSTR("%p"), static_cast<void*>(&pointerTarget)), pointerText},
      {Formatted(CFSTR("%d %@ %s %.1f %c"), 1, CFSTR("two"), "three", 4.0, '5'),
       "1 two three 4.0 5"},
      {Formatted(CFSTR("rate %d Hz"), 44100), "rate 44100 Hz"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected);
}

TEST(CFStringFormat, OddFormatTextStaysSafe) {
  EXPECT_EQ(Formatted(CFSTR("50%")), "50%");  // a lone '%' at the end
  EXPECT_EQ(Formatted(CFSTR("%k!")), "%k!");  // not a conversion: kept as written
  int untouched = 17;
  // The pointer is still consumed although nothing is stored through it; otherwise %d would read
  // the pointer and not the 3.
  EXPECT_EQ(Formatted(CFSTR("a%nb%d"), &untouched, 3), "ab3");  // %n writes nothing
  EXPECT_EQ(untouched, 17);
  // A C string that is not UTF-8 cannot make an invalid string.
  EXPECT_EQ(Formatted(CFSTR("[%s]"), "caf\xE9"), "[caf\xEF\xBF\xBD]");
  EXPECT_EQ(CFStringCreateWithFormat(nullptr, nullptr, nullptr), nullptr);
}

}  // namespace
