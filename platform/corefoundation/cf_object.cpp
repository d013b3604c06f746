// Reference counting, type IDs, equality and descriptions common to every object, and the booleans.
#include <climits>
#include <cstdio>

#include "cf_internal.h"

// Implements what objects share whatever their type: retain and release, type lookup, equality,
// hashing and description, plus the boolean constants and the default allocator. The type is read
// from the first word of the object, and a switch then picks the per-type helper. Dropping the
// last reference runs the destroy step once. Immortal objects, among them the constants here and
// Mac constant strings, pass through retain and release with nothing written.
struct __CFAllocator {
  cf::ObjectHeader header;
};

struct __CFBoolean {
  cf::ObjectHeader header;
  Boolean value;
};

namespace {

// Type ID 0 is also what CFGetTypeID gives for null.
constexpr __CFAllocator kSystemAllocator = {{0, __kCFImmortalRefCount}};
constexpr __CFBoolean kTrue = {{cf::kBooleanTypeID, __kCFImmortalRefCount}, true};
constexpr __CFBoolean kFalse = {{cf::kBooleanTypeID, __kCFImmortalRefCount}, false};

// The cast only serves atomic_ref, which wants a mutable object. Callers write through the result
// only after IsImmortal has returned false, because the constants above are const.
SInt64& CountOf(CFTypeRef cf) { return const_cast<cf::ObjectHeader*>(cf::Header(cf))->refCount; }

// Immortal objects may sit in read-only storage, so their count is only ever read; a Mac constant
// string has flags where the count would be.
bool IsImmortal(CFTypeRef cf) {
  return cf::IsMacConstantString(cf) ||
         std::atomic_ref<SInt64>(CountOf(cf)).load(std::memory_order_relaxed) < 0;
}

void Destroy(CFTypeRef cf) {
  switch (cf::TypeOf(cf)) {
    case cf::kStringTypeID:
      cf::DestroyString(cf);
      break;
    case cf::kNumberTypeID:
      cf::DestroyNumber(cf);
      break;
    case cf::kUUIDTypeID:
      cf::DestroyUUID(cf);
      break;
    case cf::kURLTypeID:
      cf::DestroyURL(cf);
      break;
    case cf::kBundleTypeID:
      cf::DestroyBundle(cf);
      break;
    // Booleans and the allocator have no case because their immortal count keeps CFRelease from
    // getting here.
    default:
      cf::Fatal("CFRelease", "object of unknown type");
  }
}

}  // namespace

// Twelve words, as large as the class it stands for on the Mac.
extern "C" const long __CFConstantStringClassReference[12] = {};

namespace cf {

void Fatal(const char* function, const char* what) {
  std::fprintf(stderr, "%s: %s\n", function, what);
  std::abort();
}

bool IsKind(CFTypeRef cf, CFTypeID typeID, const char* function) {
  // Null has to be caught before TypeOf, which reads the object's first word.
  if (cf == nullptr) return false;
  if (TypeOf(cf) != typeID) Fatal(function, "object of the wrong type");
  return true;
}

}  // namespace cf

extern "C" {

const CFAllocatorRef kCFAllocatorSystemDefault = &kSystemAllocator;
const CFBooleanRef kCFBooleanTrue = &kTrue;
const CFBooleanRef kCFBooleanFalse = &kFalse;

CFTypeID CFGetTypeID(CFTypeRef cf) { return cf == nullptr ? 0 : cf::TypeOf(cf); }

CFTypeRef CFRetain(CFTypeRef cf) {
  if (cf == nullptr) cf::Fatal("CFRetain", "called with NULL");
  // Relaxed order is enough for an increment: the caller already holds a reference, so the object
  // cannot go away meanwhile.
  if (!IsImmortal(cf)) std::atomic_ref<SInt64>(CountOf(cf)).fetch_add(1, std::memory_order_relaxed);
  return cf;
}

void CFRelease(CFTypeRef cf) {
  if (cf == nullptr) cf::Fatal("CFRelease", "called with NULL");
  if (IsImmortal(cf)) return;
  // Lowering the count and reading its old value are one atomic step, so of several threads
  // releasing at once just one sees 1. The acquire-release order makes the other holders' earlier
  // writes visible to the thread that destroys the object.
  const SInt64 before =
      std::atomic_ref<SInt64>(CountOf(cf)).fetch_sub(1, std::memory_order_acq_rel);
  if (before == 1) {
    Destroy(cf);
  } else if (before <= 0) {
    cf::Fatal("CFRelease", "object released more often than retained");
  }
}

CFIndex CFGetRetainCount(CFTypeRef cf) {
  if (cf == nullptr) cf::Fatal("CFGetRetainCount", "called with NULL");
  // The stored word is negative here, or no count at all in a Mac constant string, so a fixed
  // large value is reported instead.
  if (IsImmortal(cf)) return LONG_MAX;
  return static_cast<CFIndex>(std::atomic_ref<SInt64>(CountOf(cf)).load(std::memory_order_relaxed));
}

Boolean CFEqual(CFTypeRef cf1, CFTypeRef cf2) {
  // Null equals nothing, not even another null, which is why this test precedes the identity test.
  if (cf1 == nullptr || cf2 == nullptr) return false;
  if (cf1 == cf2) return true;
  const CFTypeID type = cf::TypeOf(cf1);
  if (type != cf::TypeOf(cf2)) return false;
  switch (type) {
    case cf::kStringTypeID:
      // Comparing views rather than records lets a Mac literal, even a UTF-16 one, equal a native
      // string of the same text.
      return cf::StringView(static_cast<CFStringRef>(cf1)) ==
             cf::StringView(static_cast<CFStringRef>(cf2));
    case cf::kNumberTypeID:
      return cf::EqualNumbers(static_cast<CFNumberRef>(cf1), static_cast<CFNumberRef>(cf2));
    case cf::kUUIDTypeID:
      return cf::EqualUUIDs(static_cast<CFUUIDRef>(cf1), static_cast<CFUUIDRef>(cf2));
    case cf::kURLTypeID:
      // URLs are compared by their strings, through the case above; CFHash goes the same way, so
      // equal URLs hash alike.
      return CFEqual(CFURLGetString(static_cast<CFURLRef>(cf1)),
                     CFURLGetString(static_cast<CFURLRef>(cf2)));
    default:
      return false;  // booleans and bundles are equal only to themselves
  }
}

CFHashCode CFHash(CFTypeRef cf) {
  if (cf == nullptr) return 0;
  switch (cf::TypeOf(cf)) {
    case cf::kStringTypeID:
      return cf::HashBytes(cf::StringView(static_cast<CFStringRef>(cf)));
    case cf::kNumberTypeID:
      return cf::HashNumber(static_cast<CFNumberRef>(cf));
    case cf::kUUIDTypeID: {
      const CFUUIDBytes bytes = CFUUIDGetUUIDBytes(static_cast<CFUUIDRef>(cf));
      return cf::HashBytes({reinterpret_cast<const char*>(&bytes), sizeof bytes});
    }
    case cf::kURLTypeID:
      return CFHash(CFURLGetString(static_cast<CFURLRef>(cf)));
    default:
      // The address fits the identity comparison that CFEqual uses for these types.
      return reinterpret_cast<CFHashCode>(cf);
  }
}

// Each non-null result is a reference the caller must release, whether it is an existing string
// retained once more or a new one.
CFStringRef CFCopyDescription(CFTypeRef cf) {
  if (cf == nullptr) return nullptr;
  switch (cf::TypeOf(cf)) {
    case cf::kStringTypeID:
      return static_cast<CFStringRef>(CFRetain(cf));
    case cf::kBooleanTypeID:
      return cf::NewString(CFBooleanGetValue(static_cast<CFBooleanRef>(cf)) ? "true" : "false");
    case cf::kNumberTypeID:
      return cf::NewString(cf::DescribeNumber(static_cast<CFNumberRef>(cf)));
    case cf::kUUIDTypeID:
      return CFUUIDCreateString(nullptr, static_cast<CFUUIDRef>(cf));
    case cf::kURLTypeID:
      return static_cast<CFStringRef>(CFRetain(CFURLGetString(static_cast<CFURLRef>(cf))));
    case cf::kBundleTypeID: {
      const CFURLRef url = CFBundleCopyBundleURL(static_cast<CFBundleRef>(const_cast<void*>(cf)));
      std::string text = "CFBundle ";
      text += cf::StringView(CFURLGetString(url));
      // The copied URL is this function's to release, but only after the view into its string has
      // been appended to the text.
      CFRelease(url);
      return cf::NewString(text);
    }
    default: {
      char text[48];
      std::snprintf(text, sizeof text, "<CFType %p>", cf);
      return cf::NewString(text);
    }
  }
}

CFTypeID CFBooleanGetTypeID(void) { return cf::kBooleanTypeID; }

Boolean CFBooleanGetValue(CFBooleanRef boolean) {
  return cf::IsKind(boolean, cf::kBooleanTypeID, "CFBooleanGetValue") && boolean->value;
}

}  // extern "C"
