// CFStringCreateWithFormat: printf conversions plus %@ for objects.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "cf_internal.h"

namespace {

enum class Length { kNone, kChar, kShort, kLong, kLongLong, kSize, kIntMax, kPtrDiff, kLongDouble };

// One parsed directive. A width or precision of -1 means none was given, which differs from 0:
// "%.0f" prints 2.7 as "3", but "%f" prints "2.700000".
struct Conversion {
  std::string flags;
  int width = -1;
  int precision = -1;
  Length length = Length::kNone;
  char kind = 0;
};

// printf's own text for one conversion with a value of type T.
template <typename T>
void AppendPrintf(std::string& out, const Conversion& c, const char* lengthText, T value) {
  std::string directive = "%" + c.flags;
  if (c.width >= 0) directive += std::to_string(c.width);
  if (c.precision >= 0) directive += "." + std::to_string(c.precision);
  directive += lengthText;
  directive.push_back(c.kind);
  // The first call only measures and the second writes, with one extra byte for the terminator,
  // which is not appended. A size of 0 is a valid result, as for "%.0d" with 0, and a negative one
  // is an error; both add nothing.
  const int size = std::snprintf(nullptr, 0, directive.c_str(), value);
  if (size <= 0) return;
  std::string text(static_cast<size_t>(size) + 1, '\0');
  std::snprintf(text.data(), text.size(), directive.c_str(), value);
  out.append(text.data(), static_cast<size_t>(size));
}

// Pads text to the conversion's width, on the right with the '-' flag.
void AppendPadded(std::string& out, const Conversion& c, std::string_view text) {
  // Width counts bytes, not characters, so a two-byte letter at width 5 gets three spaces. Text
  // longer than the width is not cut.
  const auto width = static_cast<size_t>(c.width < 0 ? 0 : c.width);
  const bool left = c.flags.find('-') != std::string::npos;
  if (!left && text.size() < width) out.append(width - text.size(), ' ');
  out.append(text);
  if (left && text.size() < width) out.append(width - text.size(), ' ');
}

void AppendObject(std::string& out, const Conversion& c, CFTypeRef object) {
  if (object == nullptr) {
    AppendPadded(out, c, "(null)");
    return;
  }
  const CFStringRef description = CFCopyDescription(object);
  // text is a view of description, so the release has to wait until the padding has copied it to
  // out. Precision limits it in bytes, but does not apply to the "(null)" above.
  std::string_view text = cf::StringView(description);
  if (c.precision >= 0 && text.size() > static_cast<size_t>(c.precision)) {
    text = text.substr(0, static_cast<size_t>(c.precision));
  }
  AppendPadded(out, c, text);
  if (description != nullptr) CFRelease(description);
}

// Fetches the argument with the type its length modifier names, since a wrong type would misread
// it and those after it. char and short arrive promoted to int and are narrowed back: "%hhd" with
// 200 prints -56. Widening the result lets one "ll" directive serve every length.
void AppendSigned(std::string& out, const Conversion& c, va_list& args) {
  long long value;
  switch (c.length) {
    case Length::kChar:
      value = static_cast<signed char>(va_arg(args, int));
      break;
    case Length::kShort:
      value = static_cast<short>(va_arg(args, int));
      break;
    case Length::kLong:
      value = va_arg(args, long);
      break;
    case Length::kLongLong:
      value = va_arg(args, long long);
      break;
    case Length::kSize:
      value = va_arg(args, ssize_t);
      break;
    case Length::kIntMax:
      value = va_arg(args, intmax_t);
      break;
    case Length::kPtrDiff:
      value = va_arg(args, ptrdiff_t);
      break;
    default:
      value = va_arg(args, int);
      break;
  }
  AppendPrintf(out, c, "ll", value);
}

// Works like AppendSigned, but narrows to unsigned types so that widening adds no sign bits:
// "%hhx" with 0x1FF prints "ff".
void AppendUnsigned(std::string& out, const Conversion& c, va_list& args) {
  unsigned long long value;
  switch (c.length) {
    case Length::kChar:
      value = static_cast<unsigned char>(va_arg(args, unsigned));
      break;
    case Length::kShort:
      value = static_cast<unsigned short>(va_arg(args, unsigned));
      break;
    case Length::kLong:
      value = va_arg(args, unsigned long);
      break;
    case Length::kLongLong:
      value = va_arg(args, unsigned long long);
      break;
    case Length::kSize:
      value = va_arg(args, size_t);
      break;
    case Length::kIntMax:
      value = va_arg(args, uintmax_t);
      break;
    case Length::kPtrDiff:
      value = static_cast<unsigned long long>(va_arg(args, ptrdiff_t));
      break;
    default:
      value = va_arg(args, unsigned);
      break;
  }
  AppendPrintf(out, c, "ll", value);
}

void AppendCharacter(std::string& out, const Conversion& c, va_list& args) {
  std::string text;
  if (c.length == Length::kLong) {
    cf::AppendUtf8(text, static_cast<UInt32>(va_arg(args, wint_t)));
  } else {
    // A byte of 0x80 or above is not valid UTF-8 by itself; the finished text goes through
    // SanitizeUtf8 before it becomes a string.
    text.push_back(static_cast<char>(va_arg(args, int)));
  }
  AppendPadded(out, c, text);
}

void AppendCString(std::string& out, const Conversion& c, va_list& args) {
  std::string text;
  if (c.length == Length::kLong) {
    const wchar_t* wide = va_arg(args, const wchar_t*);
    if (wide == nullptr) wide = L"(null)";
    for (; *wide != 0; ++wide) {
      if (c.precision >= 0 && text.size() >= static_cast<size_t>(c.precision)) break;
      cf::AppendUtf8(text, static_cast<UInt32>(*wide));
    }
  } else {
    const char* narrow = va_arg(args, const char*);
    if (narrow == nullptr) narrow = "(null)";
    // With a precision, strnlen reads at most that many bytes, so the argument needs no terminator
    // within them.
    const size_t limit = c.precision < 0 ? SIZE_MAX : static_cast<size_t>(c.precision);
    text.assign(narrow, strnlen(narrow, limit));
  }
  AppendPadded(out, c, text);
}

// Reads flags, width, precision and length after a '%'; position ends on the conversion letter.
Conversion Parse(std::string_view format, size_t& position, va_list& args) {
  Conversion c;
  const auto at = [&]() { return position < format.size() ? format[position] : '\0'; };
  // The test for '\0', which at() gives past the end, must come first: strchr also matches the
  // terminator of its set, and the loop would run on.
  while (at() != '\0' && std::strchr("-+ #0'", at()) != nullptr)
    c.flags.push_back(format[position++]);
  // Star arguments are consumed here, width before precision and both before the value: "%*.*f"
  // with 8, 2 and 3.14159 is rebuilt as "%8.2f" and prints four spaces and 3.14.
  if (at() == '*') {
    ++position;
    c.width = va_arg(args, int);
    // As in printf, a negative star width means left alignment: -8 becomes the '-' flag and width
    // 8. INT32_MIN has no positive counterpart, so it becomes INT32_MAX.
    if (c.width < 0) {
      c.flags.push_back('-');
      c.width = c.width == INT32_MIN ? INT32_MAX : -c.width;
    }
  } else {
    while (at() >= '0' && at() <= '9')
      c.width = (c.width < 0 ? 0 : c.width) * 10 + (format[position++] - '0');
  }
  if (at() == '.') {
    ++position;
    c.precision = 0;
    if (at() == '*') {
      ++position;
      c.precision = va_arg(args, int);  // negative: as if omitted
    } else {
      while (at() >= '0' && at() <= '9')
        c.precision = c.precision * 10 + (format[position++] - '0');
    }
  }
  switch (at()) {
    case 'h':
      ++position;
      c.length = at() == 'h' ? (++position, Length::kChar) : Length::kShort;
      break;
    case 'l':
      ++position;
      c.length = at() == 'l' ? (++position, Length::kLongLong) : Length::kLong;
      break;
    case 'q':
      ++position;
      c.length = Length::kLongLong;
      break;
    case 'z':
      ++position;
      c.length = Length::kSize;
      break;
    case 'j':
      ++position;
      c.length = Length::kIntMax;
      break;
    case 't':
      ++position;
      c.length = Length::kPtrDiff;
      break;
    case 'L':
      ++position;
      c.length = Length::kLongDouble;
      break;
    default:
      break;
  }
  c.kind = at();
  return c;
}

// Copies plain text byte by byte and expands each directive in turn. args goes to the helpers by
// reference, so that what one of them reads moves the list on for the next.
std::string Format(std::string_view format, va_list& args) {
  std::string out;
  for (size_t position = 0; position < format.size(); ++position) {
    if (format[position] != '%') {
      out.push_back(format[position]);
      continue;
    }
    const size_t start = position++;
    const Conversion c = Parse(format, position, args);
    switch (c.kind) {
      case '%':
        out.push_back('%');
        break;
      case '@':
        AppendObject(out, c, va_arg(args, CFTypeRef));
        break;
      case 'd':
      case 'i':
        AppendSigned(out, c, args);
        break;
      case 'u':
      case 'x':
      case 'X':
      case 'o':
        AppendUnsigned(out, c, args);
        break;
      case 'c':
        AppendCharacter(out, c, args);
        break;
      case 's':
        AppendCString(out, c, args);
        break;
      case 'p':
        AppendPrintf(out, c, "", va_arg(args, void*));
        break;
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G':
      case 'a':
      case 'A':
        // A float argument arrives promoted to double, but long double is passed as its own type
        // and must be fetched as such.
        if (c.length == Length::kLongDouble) {
          AppendPrintf(out, c, "L", va_arg(args, long double));
        } else {
          AppendPrintf(out, c, "", va_arg(args, double));
        }
        break;
      case 'n':
        // The pointer is still taken, so that later directives read their own arguments.
        va_arg(args, void*);
        break;  // writing through an argument is never wanted here
      // "%y" is copied as both characters, and the lone percent sign that ends "100%" is kept with
      // no letter to add.
      default:
        // Not a conversion: keep the text as written.
        out.append(format.substr(start, position - start + (c.kind != '\0' ? 1 : 0)));
        if (c.kind == '\0') position = format.size();
        break;
    }
  }
  return out;
}

}  // namespace

extern "C" {

CFStringRef CFStringCreateWithFormatAndArguments(CFAllocatorRef, CFDictionaryRef,
                                                 CFStringRef format, va_list arguments) {
  if (!cf::IsKind(format, cf::kStringTypeID, "CFStringCreateWithFormat")) return nullptr;
  va_list args;
  // The copy leaves the caller's list where it was. The reference parameters need it too: where
  // va_list is an array type, as on x86-64, the parameter has decayed to a pointer and cannot bind
  // to va_list&.
  va_copy(args, arguments);
  const std::string text = Format(cf::StringView(format), args);
  va_end(args);
  return cf::NewString(cf::SanitizeUtf8(text));
}

// The work is done by CFStringCreateWithFormatAndArguments, which ignores both the allocator and
// formatOptions.
CFStringRef CFStringCreateWithFormat(CFAllocatorRef alloc, CFDictionaryRef formatOptions,
                                     CFStringRef format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const CFStringRef string =
      CFStringCreateWithFormatAndArguments(alloc, formatOptions, format, arguments);
  va_end(arguments);
  return string;
}

}  // extern "C"
