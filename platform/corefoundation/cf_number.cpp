// Numbers keep either a 64-bit integer or a double, with the canonical type they were made as.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>

#include "cf_internal.h"

// Stores a number as a 64-bit integer or a double and converts between the two on request,
// reporting whether the value survived exactly. Creation reduces the requested type to a
// fixed-size one, loads the caller's bytes into one of the two value fields and sets the flag that
// says which field counts. Later reads branch on that flag and use conversion helpers that write a
// result even when it is inexact. Equality and hashing share the real-to-integer conversion, so an
// integer and a double of the same value compare equal and hash alike.
struct __CFNumber {
  cf::ObjectHeader header;
  CFNumberType type;  // canonical: SInt8..SInt64, Float32 or Float64
  bool isFloat;
  SInt64 integer;
  double real;
};

namespace {

// One past the largest SInt64. As a power of two it is exact in a double, whereas the largest
// SInt64 itself would round up to it.
constexpr double kTwoTo63 = 9223372036854775808.0;

// No number type has the value 0; it stands for "none" where a type is asked of a non-number.
constexpr CFNumberType kNoNumberType = static_cast<CFNumberType>(0);

// The fixed-size type that a C type name stands for here (LP64).
CFNumberType Canonical(CFNumberType type) {
  switch (type) {
    case kCFNumberSInt8Type:
    case kCFNumberCharType:
      return kCFNumberSInt8Type;
    case kCFNumberSInt16Type:
    case kCFNumberShortType:
      return kCFNumberSInt16Type;
    case kCFNumberSInt32Type:
    case kCFNumberIntType:
      return kCFNumberSInt32Type;
    case kCFNumberSInt64Type:
    case kCFNumberLongType:
    case kCFNumberLongLongType:
    case kCFNumberCFIndexType:
    case kCFNumberNSIntegerType:
      return kCFNumberSInt64Type;
    case kCFNumberFloat32Type:
    case kCFNumberFloatType:
      return kCFNumberFloat32Type;
    case kCFNumberFloat64Type:
    case kCFNumberDoubleType:
    case kCFNumberCGFloatType:
      return kCFNumberFloat64Type;
    // CFNumberCreate turns this result into null, and CFNumberGetValue into false with the output
    // left untouched.
    default:
      return kNoNumberType;
  }
}

template <typename T>
T Load(const void* p) {
  T value;
  // Copying bytes puts no alignment demand on the caller's pointer.
  std::memcpy(&value, p, sizeof value);
  return value;
}

template <typename T>
void Store(void* p, T value) {
  std::memcpy(p, &value, sizeof value);
}

template <typename T>
bool IntegerToInteger(SInt64 value, void* out) {
  Store(out, static_cast<T>(value));  // wraps as a C conversion does
  // False tells the caller that the stored value was cut: 300 as SInt8 is stored as 44.
  return value >= std::numeric_limits<T>::min() && value <= std::numeric_limits<T>::max();
}

// C leaves out-of-range float to integer conversion undefined; saturate instead (NaN gives 0).
template <typename T>
bool RealToInteger(double value, void* out) {
  constexpr double lowest = static_cast<double>(std::numeric_limits<T>::min());
  const double limit = -lowest;  // one past the largest value, exactly representable
  // NaN fails both range comparisons below, so without this test it would reach the cast, which is
  // undefined for it.
  if (std::isnan(value)) {
    Store(out, T{0});
    return false;
  }
  if (value < lowest) {
    Store(out, std::numeric_limits<T>::min());
    return false;
  }
  // The bound is exclusive: for SInt8 it is 128, so 127.5 still passes and is truncated to 127,
  // while 128.0 saturates.
  if (value >= limit) {
    Store(out, std::numeric_limits<T>::max());
    return false;
  }
  const T converted = static_cast<T>(value);
  Store(out, converted);
  // The cast drops any fraction, so 2.5 stores 2 and returns false, while 2.0 stores 2 and returns
  // true.
  return static_cast<double>(converted) == value;
}

bool IntegerToReal(SInt64 value, CFNumberType type, void* out) {
  if (type == kCFNumberFloat32Type) {
    const auto converted = static_cast<float>(value);
    Store(out, converted);
    // Values near the top of the range can round up to 2^63, which SInt64 cannot hold, so the
    // bound is tested before casting back. As a float, 16777217 becomes 16777216 and gives false.
    return static_cast<double>(converted) < kTwoTo63 && static_cast<SInt64>(converted) == value;
  }
  const auto converted = static_cast<double>(value);
  Store(out, converted);
  return converted < kTwoTo63 && static_cast<SInt64>(converted) == value;
}

}  // namespace

namespace cf {

void DestroyNumber(CFTypeRef cf) { DeleteObject<__CFNumber>(cf); }

bool EqualNumbers(CFNumberRef a, CFNumberRef b) {
  if (!a->isFloat && !b->isFloat) return a->integer == b->integer;
  if (a->isFloat && b->isFloat) {
    // NaN differs from itself in C; here two NaN numbers count as equal, just as one object equals
    // itself.
    return a->real == b->real || (std::isnan(a->real) && std::isnan(b->real));
  }
  // A mixed pair is compared as integers, because turning the integer into a double would make
  // 2^53 + 1 look equal to 2^53.
  const CFNumberRef real = a->isFloat ? a : b;
  const CFNumberRef integer = a->isFloat ? b : a;
  SInt64 asInteger;
  // The conversion's result matters as much as the value: 2.5 yields 2 but reports a loss, so it
  // does not equal 2.
  return RealToInteger<SInt64>(real->real, &asInteger) && asInteger == integer->integer;
}

CFHashCode HashNumber(CFNumberRef number) {
  SInt64 integer = number->integer;
  // A double with a whole value in SInt64 range hashes as that integer, which keeps 2.0 and 2 in
  // step with EqualNumbers; -0.0 likewise hashes as 0. Other doubles hash by their own bytes.
  if (number->isFloat && !RealToInteger<SInt64>(number->real, &integer)) {
    return HashBytes({reinterpret_cast<const char*>(&number->real), sizeof number->real});
  }
  return HashBytes({reinterpret_cast<const char*>(&integer), sizeof integer});
}

std::string DescribeNumber(CFNumberRef number) {
  char text[64];
  if (number->isFloat) {
    // Seventeen significant digits are enough to read back the same double; 0.1 prints as
    // 0.10000000000000001.
    std::snprintf(text, sizeof text, "%.17g", number->real);
  } else {
    std::snprintf(text, sizeof text, "%lld", static_cast<long long>(number->integer));
  }
  return text;
}

}  // namespace cf

extern "C" {

CFTypeID CFNumberGetTypeID(void) { return cf::kNumberTypeID; }

CFNumberRef CFNumberCreate(CFAllocatorRef, CFNumberType theType, const void* valuePtr) {
  const CFNumberType type = Canonical(theType);
  if (type == 0 || valuePtr == nullptr) return nullptr;
  // The count starts at 1, and that reference belongs to the caller.
  auto* number = cf::NewObject<__CFNumber>(__CFNumber{{cf::kNumberTypeID, 1}, type, false, 0, 0.0});
  switch (type) {
    case kCFNumberSInt8Type:
      number->integer = Load<SInt8>(valuePtr);
      break;
    case kCFNumberSInt16Type:
      number->integer = Load<SInt16>(valuePtr);
      break;
    case kCFNumberSInt32Type:
      number->integer = Load<SInt32>(valuePtr);
      break;
    case kCFNumberSInt64Type:
      number->integer = Load<SInt64>(valuePtr);
      break;
    case kCFNumberFloat32Type:
      number->real = Load<Float32>(valuePtr);
      break;
    // Only Float64 is left here, since unknown types were turned away above.
    default:
      number->real = Load<Float64>(valuePtr);
      break;
  }
  number->isFloat = type == kCFNumberFloat32Type || type == kCFNumberFloat64Type;
  return number;
}

CFNumberType CFNumberGetType(CFNumberRef number) {
  return cf::IsKind(number, cf::kNumberTypeID, "CFNumberGetType") ? number->type : kNoNumberType;
}

Boolean CFNumberIsFloatType(CFNumberRef number) {
  return cf::IsKind(number, cf::kNumberTypeID, "CFNumberIsFloatType") && number->isFloat;
}

// A lossy conversion still writes its nearest or wrapped result and returns false. Only a null
// argument or an unknown type leaves the output unwritten.
Boolean CFNumberGetValue(CFNumberRef number, CFNumberType theType, void* valuePtr) {
  if (!cf::IsKind(number, cf::kNumberTypeID, "CFNumberGetValue") || valuePtr == nullptr) {
    return false;
  }
  const CFNumberType type = Canonical(theType);
  if (number->isFloat) {
    switch (type) {
      case kCFNumberSInt8Type:
        return RealToInteger<SInt8>(number->real, valuePtr);
      case kCFNumberSInt16Type:
        return RealToInteger<SInt16>(number->real, valuePtr);
      case kCFNumberSInt32Type:
        return RealToInteger<SInt32>(number->real, valuePtr);
      case kCFNumberSInt64Type:
        return RealToInteger<SInt64>(number->real, valuePtr);
      case kCFNumberFloat32Type: {
        const auto converted = static_cast<Float32>(number->real);
        Store(valuePtr, converted);
        // A stored 0.5 survives and gives true, 0.1 held as a double does not. NaN needs its own
        // test because it never equals itself.
        return static_cast<double>(converted) == number->real || std::isnan(number->real);
      }
      case kCFNumberFloat64Type:
        Store(valuePtr, number->real);
        return true;
      default:
        return false;
    }
  }
  switch (type) {
    case kCFNumberSInt8Type:
      return IntegerToInteger<SInt8>(number->integer, valuePtr);
    case kCFNumberSInt16Type:
      return IntegerToInteger<SInt16>(number->integer, valuePtr);
    case kCFNumberSInt32Type:
      return IntegerToInteger<SInt32>(number->integer, valuePtr);
    case kCFNumberSInt64Type:
      Store(valuePtr, number->integer);
      return true;
    case kCFNumberFloat32Type:
    case kCFNumberFloat64Type:
      return IntegerToReal(number->integer, type, valuePtr);
    default:
      return false;
  }
}

}  // extern "C"
