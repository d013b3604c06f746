// Private layout and helpers shared by the CoreFoundation sources of the stand-in.
#ifndef ZENTAVO_PLATFORM_CF_INTERNAL_H
#define ZENTAVO_PLATFORM_CF_INTERNAL_H

#include <CoreFoundation/CoreFoundation.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

// What a Mac constant string points to: only its address matters. The host binds the imports of
// that name to it.
extern "C" CF_EXPORT const long __CFConstantStringClassReference[];

namespace cf {

// Every object begins with this header; __CFConstStr shares it so CFSTR literals need no set-up.
struct ObjectHeader {
  CFTypeID typeID;
  SInt64 refCount;  // < 0: immortal, never written
};

constexpr CFTypeID kStringTypeID = __kCFConstStrTypeID;
constexpr CFTypeID kBooleanTypeID = 21;
constexpr CFTypeID kNumberTypeID = 22;
constexpr CFTypeID kUUIDTypeID = 29;
constexpr CFTypeID kURLTypeID = 30;
constexpr CFTypeID kBundleTypeID = 31;

inline const ObjectHeader* Header(CFTypeRef cf) { return static_cast<const ObjectHeader*>(cf); }

// A constant string as the compiler lays out CFSTR for the Mac, found in a Mach-O image that the
// host loads: {isa, flags, bytes, length}. Its bytes and length lie where a native string's do;
// its first word, the address of the class below, tells it from a native object, whose first
// word is a small type ID.
struct MacConstantString {
  const void* isa;
  UInt32 flags;
  const char* bytes;
  CFIndex length;
};
// The flags of an 8-bit literal; a literal with characters beyond ASCII is UTF-16.
constexpr UInt32 kMacConstantString8Bit = 0x7C8;
constexpr UInt32 kMacConstantStringUTF16 = 0x7D0;

inline bool IsMacConstantString(CFTypeRef cf) {
  return static_cast<const MacConstantString*>(cf)->isa == __CFConstantStringClassReference;
}
inline CFTypeID TypeOf(CFTypeRef cf) {
  return IsMacConstantString(cf) ? kStringTypeID : Header(cf)->typeID;
}

// Aborts with a message naming the caller's mistake: these are bugs, not conditions to report.
[[noreturn]] void Fatal(const char* function, const char* what);

// Null or an object of the given type; anything else is a caller bug and aborts.
bool IsKind(CFTypeRef cf, CFTypeID typeID, const char* function);

// Objects are heap records handed out as raw pointers through the C interface.
template <typename T, typename... Args>
T* NewObject(Args&&... args) {
  return std::make_unique<T>(std::forward<Args>(args)...).release();
}
template <typename T>
void DeleteObject(const void* object) {
  std::unique_ptr<T> owner(static_cast<T*>(const_cast<void*>(object)));
}

// Process-wide state that must outlive every thread, so it is never destroyed.
template <typename T>
T& Immortal() {
  static T* const instance = NewObject<T>();
  return *instance;
}

// --- Strings -------------------------------------------------------------------------------------

// A string's UTF-8 text, also for CFSTR literals.
std::string_view StringView(CFStringRef string);
// A new string holding text, which must be valid UTF-8.
CFStringRef NewString(std::string_view utf8);
bool IsValidUtf8(std::string_view text);
// Replaces every invalid UTF-8 sequence by U+FFFD.
std::string SanitizeUtf8(std::string_view text);
void AppendUtf8(std::string& out, UInt32 codePoint);

// --- URLs ----------------------------------------------------------------------------------------

// A new file URL; a relative path is taken from the working directory. Null for an empty path.
CFURLRef NewFileURL(std::string_view path, bool isDirectory);
// The URL's absolute file system path, without a trailing slash (except for "/").
std::string_view URLPath(CFURLRef url);

// --- Per-type behaviour (each source file provides its own)
// ---------------------------------------

void DestroyString(CFTypeRef cf);
void DestroyNumber(CFTypeRef cf);
void DestroyUUID(CFTypeRef cf);
void DestroyURL(CFTypeRef cf);
void DestroyBundle(CFTypeRef cf);

bool EqualNumbers(CFNumberRef a, CFNumberRef b);
CFHashCode HashNumber(CFNumberRef number);
std::string DescribeNumber(CFNumberRef number);
bool EqualUUIDs(CFUUIDRef a, CFUUIDRef b);
CFHashCode HashBytes(std::string_view bytes);

}  // namespace cf

#endif
