/*
 * Checks how CFNumber stores, reports and converts values. A table drives the conversions: raw
 * bytes go into CFNumberCreate, CFNumberGetValue writes the requested type into a second buffer,
 * and both the bytes and the returned flag are compared. Keeping values as bytes with a type code
 * lets integers and reals share that table. The remaining tests cover type aliases and rejected
 * arguments.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "cf_test_support.h"

namespace {

// A value of any number type, kept as raw bytes.
struct Value {
  CFNumberType type;
  // Starts as zeros so that unused bytes compare equal. An SInt16 fills two bytes, and the other
  // six must still be zero after a conversion.
  unsigned char bytes[8] = {};
  // T must be the C type that the type code stands for, and nothing checks the pairing. Naming T
  // at the call makes a literal take the right width before its bytes are copied.
  template <typename T>
  static Value Of(CFNumberType type, T value) {
    static_assert(sizeof(T) <= 8);
    Value v{type};
    std::memcpy(v.bytes, &value, sizeof value);
    return v;
  }
  // Compares bit patterns, which is stricter than comparing numbers: 0.0 and -0.0 would differ.
  bool operator==(const Value& other) const {
    return type == other.type && std::memcmp(bytes, other.bytes, sizeof bytes) == 0;
  }
};

struct Conversion {
  const char* name;
  Value stored;
  Value wanted;  // the type asked for and the value expected as C converts (or saturates)
  // The expected return value of CFNumberGetValue. When it is false the converted value is still
  // written and still checked.
  bool exact;
};

// Integers that do not fit keep their low bits: 0x100000001 becomes 1, and 200 as SInt8 becomes
// 200 - 256 = -56. Reals drop the fraction and then saturate, so 1e12 gives INT32_MAX, while NaN
// gives 0. A double has 53 significant bits, so 2^53 + 1 rounds to 2^53; a float has 24, so
// 16777217 rounds to 16777216. Infinity converts to float exactly, but 1e300 becoming infinity
// counts as a loss.
const Conversion kConversions[] = {
    {"SInt32 to SInt32", Value::Of<SInt32>(kCFNumberSInt32Type, -5),
     Value::Of<SInt32>(kCFNumberSInt32Type, -5), true},
    {"SInt8 widened", Value::Of<SInt8>(kCFNumberSInt8Type, -128),
     Value::Of<SInt64>(kCFNumberSInt64Type, -128), true},
    {"SInt64 narrowed in range", Value::Of<SInt64>(kCFNumberSInt64Type, 1000),
     Value::Of<SInt16>(kCFNumberSInt16Type, 1000), true},
    {"SInt64 narrowed out of range wraps", Value::Of<SInt64>(kCFNumberSInt64Type, 0x100000001LL),
     Value::Of<SInt32>(kCFNumberSInt32Type, 1), false},
    {"SInt32 to SInt8 out of range", Value::Of<SInt32>(kCFNumberSInt32Type, 200),
     Value::Of<SInt8>(kCFNumberSInt8Type, static_cast<SInt8>(-56)), false},
    {"int to double exact", Value::Of<int>(kCFNumberIntType, 44100),
     Value::Of<double>(kCFNumberDoubleType, 44100.0), true},
    {"large SInt64 to Float64 rounds", Value::Of<SInt64>(kCFNumberSInt64Type, (1LL << 53) + 1),
     Value::Of<double>(kCFNumberFloat64Type, 9007199254740992.0), false},
    {"SInt64 max to Float64", Value::Of<SInt64>(kCFNumberSInt64Type, INT64_MAX),
     Value::Of<double>(kCFNumberFloat64Type, 9223372036854775808.0), false},
    {"SInt32 to Float32 rounds", Value::Of<SInt32>(kCFNumberSInt32Type, 16777217),
     Value::Of<float>(kCFNumberFloat32Type, 16777216.0f), false},
    {"whole double to SInt32", Value::Of<double>(kCFNumberFloat64Type, 48000.0),
     Value::Of<SInt32>(kCFNumberSInt32Type, 48000), true},
    {"fraction truncates", Value::Of<double>(kCFNumberFloat64Type, -2.75),
     Value::Of<SInt32>(kCFNumberSInt32Type, -2), false},
    {"double too large saturates", Value::Of<double>(kCFNumberFloat64Type, 1e12),
     Value::Of<SInt32>(kCFNumberSInt32Type, INT32_MAX), false},
    {"double too small saturates", Value::Of<double>(kCFNumberFloat64Type, -1e30),
     Value::Of<SInt64>(kCFNumberSInt64Type, INT64_MIN), false},
    {"2^63 does not fit SInt64", Value::Of<double>(kCFNumberFloat64Type, 9223372036854775808.0),
     Value::Of<SInt64>(kCFNumberSInt64Type, INT64_MAX), false},
    {"NaN to integer", Value::Of<double>(kCFNumberFloat64Type, std::nan("")),
     Value::Of<SInt32>(kCFNumberSInt32Type, 0), false},
    {"double to float exact", Value::Of<double>(kCFNumberFloat64Type, 0.5),
     Value::Of<float>(kCFNumberFloat32Type, 0.5f), true},
    {"double to float rounds", Value::Of<double>(kCFNumberFloat64Type, 0.1),
     Value::Of<float>(kCFNumberFloat32Type, 0.1f), false},
    {"double beyond float range", Value::Of<double>(kCFNumberFloat64Type, 1e300),
     Value::Of<float>(kCFNumberFloat32Type, std::numeric_limits<float>::infinity()), false},
    {"float widened", Value::Of<float>(kCFNumberFloat32Type, 0.1f),
     Value::Of<double>(kCFNumberFloat64Type, static_cast<double>(0.1f)), true},
    {"infinity stays", Value::Of<double>(kCFNumberFloat64Type, INFINITY),
     Value::Of<float>(kCFNumberFloat32Type, std::numeric_limits<float>::infinity()), true},
};

TEST(CFNumber, GetValueConvertsAndReportsLoss) {
  for (const Conversion& c : kConversions) {
    const Owned<CFNumberRef> number(CFNumberCreate(nullptr, c.stored.type, c.stored.bytes));
    ASSERT_NE(number, nullptr) << c.name;
    // Carries the wanted type from the start, so the comparison below turns on the bytes alone.
    Value got{c.wanted.type};
    EXPECT_EQ(CFNumberGetValue(number.get(), c.wanted.type, got.bytes), c.exact) << c.name;
    EXPECT_TRUE(got == c.wanted) << c.name;
  }
}

// Types named after C types are reported as the fixed-width type of the same size, so code that
// switches on CFNumberGetType sees SInt32 for a number created as int. The long and CFIndex rows
// expect 64 bits.
TEST(CFNumber, TypesAreCanonicalAndFloatnessIsKept) {
  const struct {
    CFNumberType created;
    CFNumberType reported;
    bool isFloat;
  } cases[] = {
      {kCFNumberCharType, kCFNumberSInt8Type, false},
      {kCFNumberShortType, kCFNumberSInt16Type, false},
      {kCFNumberIntType, kCFNumberSInt32Type, false},
      {kCFNumberLongType, kCFNumberSInt64Type, false},
      {kCFNumberCFIndexType, kCFNumberSInt64Type, false},
      {kCFNumberFloatType, kCFNumberFloat32Type, true},
      {kCFNumberCGFloatType, kCFNumberFloat64Type, true},
  };
  // Eight bytes cover the widest type in the table, and all zeros is a valid value for each of
  // them.
  const unsigned char zeros[8] = {};
  for (const auto& c : cases) {
    const Owned<CFNumberRef> number(CFNumberCreate(nullptr, c.created, zeros));
    EXPECT_EQ(CFNumberGetType(number.get()), c.reported) << c.created;
    EXPECT_EQ(CFNumberIsFloatType(number.get()), c.isFloat) << c.created;
  }
}

TEST(CFNumber, RejectsBadArguments) {
  const SInt32 value = 3;
  // Out-of-range type codes, as a caller holding a stray CFIndex would pass them.
  EXPECT_EQ(CFNumberCreate(nullptr, static_cast<CFNumberType>(0), &value), nullptr);
  // One past the largest type code, to pin down the upper edge of the accepted range.
  EXPECT_EQ(CFNumberCreate(nullptr, static_cast<CFNumberType>(kCFNumberMaxType + 1), &value),
            nullptr);
  EXPECT_EQ(CFNumberCreate(nullptr, kCFNumberSInt32Type, nullptr), nullptr);
  // A valid number, so the two failures below can come only from the type code or the null
  // destination.
  const Owned<CFNumberRef> number(CFNumberCreate(nullptr, kCFNumberSInt32Type, &value));
  SInt32 out = 0;
  EXPECT_FALSE(CFNumberGetValue(number.get(), static_cast<CFNumberType>(99), &out));
  EXPECT_FALSE(CFNumberGetValue(number.get(), kCFNumberSInt32Type, nullptr));
}

}  // namespace
