// Immutable strings: UTF-8 bytes after the common header, laid out as a CFSTR literal is.
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <new>

#include "cf_internal.h"

// Holds immutable text as UTF-8 and converts it at the edges: creation from a C string checks the
// input and turns it into UTF-8, and the C string getters turn it back. Readers go through one
// view function that hides whether the object is native or a Mac constant string; UTF-16 literals
// are converted on first use and cached under a lock. Lengths are reported in UTF-16 units
// although storage is in bytes.
struct __CFString {
  cf::ObjectHeader header;
  const char* bytes;
  CFIndex byteLength;
  // A created string keeps its NUL-terminated bytes right after this record.
};

namespace {

constexpr UInt32 kReplacementCharacter = 0xFFFD;

// Length of the valid UTF-8 sequence at the start of text, or 0 when it is not one.
size_t SequenceLength(std::string_view text) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  // The text must not be empty; both calling loops stop before its end.
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  size_t length;
  UInt32 codePoint;
  // Bytes 0x80 to 0xBF only continue a sequence, and 0xC0 and 0xC1 could only start overlong forms
  // of ASCII, so two-byte leads begin at 0xC2.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, codePoint = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, codePoint = lead & 0x0Fu;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, codePoint = lead & 0x07u;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid, and the loop below must not read past
  // the view.
  if (text.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    codePoint = (codePoint << 6) | (byte(i) & 0x3Fu);
  }
  // E0 80 80 would decode to 0 in three bytes and is refused here. Two-byte forms need no such
  // test because of their lead range.
  const bool overlong = (length == 3 && codePoint < 0x800) || (length == 4 && codePoint < 0x10000);
  const bool surrogate = codePoint >= 0xD800 && codePoint <= 0xDFFF;
  if (overlong || surrogate || codePoint > 0x10FFFF) return 0;
  return length;
}

// Next code point of valid UTF-8 text, advancing position.
UInt32 DecodeAt(std::string_view text, size_t& position) {
  // Nothing is checked here: the text must be valid UTF-8 and position must lie before its end.
  const auto lead = static_cast<unsigned char>(text[position]);
  const size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  // The mask keeps the lead's payload bits: for length 3 it is 0x0F, which turns 0xE2 into 2.
  UInt32 codePoint = length == 1 ? lead : lead & (0x7Fu >> length);
  for (size_t i = 1; i < length; ++i) {
    codePoint = (codePoint << 6) | (static_cast<unsigned char>(text[position + i]) & 0x3Fu);
  }
  position += length;
  return codePoint;
}

bool IsAscii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

bool CopyIfAscii(std::string_view text, std::string& out) {
  if (!IsAscii(text)) return false;
  // ASCII bytes are the same in UTF-8, so this one copy serves both directions of conversion.
  out.assign(text);
  return true;
}

// MacRoman is accepted for its ASCII half only: nothing here needs its upper half.
bool IsSingleByteEncoding(CFStringEncoding encoding) {
  return encoding == kCFStringEncodingASCII || encoding == kCFStringEncodingMacRoman ||
         encoding == kCFStringEncodingISOLatin1;
}

// The text converted from encoding to UTF-8; false when it cannot be.
bool ToUtf8(std::string_view text, CFStringEncoding encoding, std::string& out) {
  switch (encoding) {
    case kCFStringEncodingUTF8:
      if (!cf::IsValidUtf8(text)) return false;
      out.assign(text);
      return true;
    case kCFStringEncodingASCII:
    case kCFStringEncodingMacRoman:
      return CopyIfAscii(text, out);
    case kCFStringEncodingISOLatin1:
      out.clear();
      // A Latin-1 byte is its own code point, so this cannot fail: 0xE9 becomes C3 A9.
      for (const char c : text) cf::AppendUtf8(out, static_cast<unsigned char>(c));
      return true;
    default:
      return false;
  }
}

// The UTF-8 text converted to encoding; false when a character has no place in it.
bool FromUtf8(std::string_view text, CFStringEncoding encoding, std::string& out) {
  switch (encoding) {
    case kCFStringEncodingUTF8:
      out.assign(text);
      return true;
    case kCFStringEncodingASCII:
    case kCFStringEncodingMacRoman:
      return CopyIfAscii(text, out);
    case kCFStringEncodingISOLatin1:
      out.clear();
      for (size_t position = 0; position < text.size();) {
        const UInt32 codePoint = DecodeAt(text, position);
        // The output may already hold part of the text here, so callers may use it only after a
        // true result.
        if (codePoint > 0xFF) return false;
        out.push_back(static_cast<char>(codePoint));
      }
      return true;
    default:
      return false;
  }
}

// The UTF-8 text of a UTF-16 Mac constant string, converted once and kept, as the literal itself
// is, for the rest of the process.
std::string_view Utf16LiteralText(const cf::MacConstantString& literal) {
  struct Converted {
    std::mutex lock;
    std::map<const void*, std::string> texts;
  };
  Converted& converted = cf::Immortal<Converted>();
  // The lock is held through the conversion, so a second thread asking for the same literal waits
  // for the finished text.
  std::lock_guard hold(converted.lock);
  // A map does not move its entries when others are added, so views returned earlier stay valid as
  // more literals are converted.
  auto [at, fresh] = converted.texts.try_emplace(&literal);
  if (fresh) {
    const auto* units = reinterpret_cast<const UInt16*>(literal.bytes);
    for (CFIndex i = 0; i < literal.length; ++i) {
      UInt32 codePoint = units[i];
      // The index test keeps a high surrogate in last place from reading beyond the literal.
      if (codePoint >= 0xD800 && codePoint <= 0xDBFF && i + 1 < literal.length &&
          units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
        // The pair D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The increment consumes the
        // second unit.
        codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (units[++i] - 0xDC00u);
      } else if (codePoint >= 0xD800 && codePoint <= 0xDFFF) {
        // A surrogate without its partner has no UTF-8 form.
        codePoint = kReplacementCharacter;
      }
      cf::AppendUtf8(at->second, codePoint);
    }
  }
  return at->second;
}

std::string_view MacConstantStringView(CFStringRef string) {
  const auto& literal = *reinterpret_cast<const cf::MacConstantString*>(string);
  if (literal.bytes == nullptr || literal.length < 0)
    cf::Fatal("CFString", "a damaged constant string");
  // The flags also settle what length counts: bytes in an 8-bit literal, 16-bit units in a UTF-16
  // one.
  switch (literal.flags) {
    case cf::kMacConstantString8Bit:
      return {literal.bytes, static_cast<size_t>(literal.length)};
    case cf::kMacConstantStringUTF16:
      return Utf16LiteralText(literal);
    default:
      cf::Fatal("CFString", "a constant string of unknown flags");
  }
}

// Only A to Z change, so the bytes of multi-byte sequences pass through intact.
char FoldAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

namespace cf {

std::string_view StringView(CFStringRef string) {
  // Null reads as empty text, and the view's data pointer is then null as well.
  if (!IsKind(string, kStringTypeID, "CFString")) return {};
  // The two layouts agree on where bytes and length lie, but a UTF-16 literal cannot be viewed in
  // place.
  if (IsMacConstantString(string)) return MacConstantStringView(string);
  return {string->bytes, static_cast<size_t>(string->byteLength)};
}

CFStringRef NewString(std::string_view utf8) {
  // Record, text and a closing NUL share one block, so a single free releases them all. Failure
  // gives null instead of an exception.
  void* memory = std::malloc(sizeof(__CFString) + utf8.size() + 1);
  if (memory == nullptr) return nullptr;
  char* bytes = static_cast<char*>(memory) + sizeof(__CFString);
  std::memcpy(bytes, utf8.data(), utf8.size());
  // The NUL is not part of the length; it lets CFStringGetCStringPtr hand out the stored bytes as
  // a C string.
  bytes[utf8.size()] = '\0';
  return new (memory) __CFString{{kStringTypeID, 1}, bytes, static_cast<CFIndex>(utf8.size())};
}

void DestroyString(CFTypeRef cf) { std::free(const_cast<void*>(cf)); }

bool IsValidUtf8(std::string_view text) {
  for (size_t position = 0; position < text.size();) {
    const size_t length = SequenceLength(text.substr(position));
    if (length == 0) return false;
    position += length;
  }
  return true;
}

std::string SanitizeUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t position = 0; position < text.size();) {
    const size_t length = SequenceLength(text.substr(position));
    if (length == 0) {
      AppendUtf8(out, kReplacementCharacter);
      // Advancing by a single byte keeps good text that follows a broken sequence: E2 82 followed
      // by 'a' gives two replacement characters and then 'a'.
      ++position;
    } else {
      out.append(text.substr(position, length));
      position += length;
    }
  }
  return out;
}

void AppendUtf8(std::string& out, UInt32 codePoint) {
  if (codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
    codePoint = kReplacementCharacter;
  }
  if (codePoint < 0x80) {
    out.push_back(static_cast<char>(codePoint));
  } else if (codePoint < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
    out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
  } else if (codePoint < 0x10000) {
    // For 0x20AC the three bytes come out as E2, 82 and AC.
    out.push_back(static_cast<char>(0xE0 | (codePoint >> 12)));
    out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (codePoint >> 18)));
    out.push_back(static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
  }
}

CFHashCode HashBytes(std::string_view bytes) {
  CFHashCode hash = 14695981039346656037ull;  // FNV-1a
  for (const char c : bytes) {
    // The unsigned cast keeps bytes from 0x80 up from being sign-extended into the upper bits of
    // the hash. The product is meant to wrap.
    hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  }
  return hash;
}

}  // namespace cf

extern "C" {

CFTypeID CFStringGetTypeID(void) { return cf::kStringTypeID; }

CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char* cStr, CFStringEncoding encoding) {
  if (cStr == nullptr) return nullptr;
  std::string utf8;
  // An unsupported encoding and text that is invalid in its encoding both end in null.
  if (!ToUtf8(cStr, encoding, utf8)) return nullptr;
  return cf::NewString(utf8);
}

CFStringRef CFStringCreateCopy(CFAllocatorRef, CFStringRef theString) {
  if (!cf::IsKind(theString, cf::kStringTypeID, "CFStringCreateCopy")) return nullptr;
  return static_cast<CFStringRef>(CFRetain(theString));  // immutable: the copy is the string
}

CFIndex CFStringGetLength(CFStringRef theString) {
  CFIndex units = 0;
  for (const char c : cf::StringView(theString)) {
    const auto byte = static_cast<unsigned char>(c);
    // Each byte that is not a continuation starts a character. 'a', U+00E9 and U+1F600 take 7
    // bytes and count as 1 + 1 + 2 = 4 units.
    if ((byte & 0xC0) != 0x80) ++units;
    if (byte >= 0xF0) ++units;  // outside the BMP: a surrogate pair
  }
  return units;
}

Boolean CFStringGetCString(CFStringRef theString, char* buffer, CFIndex bufferSize,
                           CFStringEncoding encoding) {
  if (buffer == nullptr || bufferSize <= 0) return false;
  // From here on a failure leaves an empty string in the buffer rather than old contents.
  buffer[0] = '\0';
  if (!cf::IsKind(theString, cf::kStringTypeID, "CFStringGetCString")) return false;
  std::string converted;
  if (!FromUtf8(cf::StringView(theString), encoding, converted)) return false;
  // Text is not truncated to fit. Equality fails too because the NUL needs a place: 4 bytes of
  // text require a buffer of 5.
  if (converted.size() >= static_cast<size_t>(bufferSize)) return false;
  std::memcpy(buffer, converted.c_str(), converted.size() + 1);
  return true;
}

const char* CFStringGetCStringPtr(CFStringRef theString, CFStringEncoding encoding) {
  if (!cf::IsKind(theString, cf::kStringTypeID, "CFStringGetCStringPtr")) return nullptr;
  const std::string_view text = cf::StringView(theString);
  // ASCII text has the same bytes in these encodings, so the stored bytes can be lent without
  // conversion. The caller must not free the pointer or use it after the string is gone.
  if (encoding == kCFStringEncodingUTF8 || (IsSingleByteEncoding(encoding) && IsAscii(text))) {
    return text.data();
  }
  return nullptr;
}

CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding) {
  if (length < 0) return kCFNotFound;
  if (IsSingleByteEncoding(encoding)) return length;
  if (encoding == kCFStringEncodingUTF8) {
    // The test comes before the product, which could otherwise overflow. Surrogate pairs are
    // covered too, as their two units need 4 bytes and are allowed 6. The result leaves out the
    // closing NUL.
    if (length > LONG_MAX / 3) return kCFNotFound;
    return length * 3;  // a UTF-16 unit needs at most 3 bytes
  }
  return kCFNotFound;
}

CFComparisonResult CFStringCompare(CFStringRef theString1, CFStringRef theString2,
                                   CFStringCompareFlags compareOptions) {
  // A null string takes part as empty text.
  const std::string_view a = cf::StringView(theString1);
  const std::string_view b = cf::StringView(theString2);
  const bool fold = (compareOptions & kCFCompareCaseInsensitive) != 0;
  const size_t common = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < common; ++i) {
    // Comparing unsigned bytes orders UTF-8 by code point; with a signed char, non-ASCII text
    // would sort before ASCII.
    const auto x = static_cast<unsigned char>(fold ? FoldAscii(a[i]) : a[i]);
    const auto y = static_cast<unsigned char>(fold ? FoldAscii(b[i]) : b[i]);
    if (x != y) return x < y ? kCFCompareLessThan : kCFCompareGreaterThan;
  }
  // With the common part equal, the shorter string comes first: "ab" precedes "abc".
  if (a.size() == b.size()) return kCFCompareEqualTo;
  return a.size() < b.size() ? kCFCompareLessThan : kCFCompareGreaterThan;
}

}  // extern "C"
