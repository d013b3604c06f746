// Small helpers shared by the CoreFoundation tests.
#ifndef ZENTAVO_TESTS_PLATFORM_CF_TEST_SUPPORT_H
#define ZENTAVO_TESTS_PLATFORM_CF_TEST_SUPPORT_H

#include <CoreFoundation/CoreFoundation.h>

#include <memory>
#include <string>
#include <type_traits>

// unique_ptr does not call its deleter for a null pointer, so an empty Owned never reaches
// CFRelease, which aborts on null.
struct Releaser {
  void operator()(CFTypeRef ref) const { CFRelease(ref); }
};

// Owns one reference to a CoreFoundation object.
template <typename Ref>
using Owned = std::unique_ptr<std::remove_pointer_t<Ref>, Releaser>;

// Gives an empty Owned when the text is not valid UTF-8.
inline Owned<CFStringRef> MakeString(const char* text) {
  return Owned<CFStringRef>(CFStringCreateWithCString(nullptr, text, kCFStringEncodingUTF8));
}

// The UTF-8 text of a string, or "<null>".
inline std::string TextOf(CFStringRef string) {
  if (string == nullptr) return "<null>";
  // Reserves the worst case for the UTF-16 length, plus one byte for the terminator.
  std::string text(static_cast<size_t>(CFStringGetMaximumSizeForEncoding(CFStringGetLength(string),
                                                                         kCFStringEncodingUTF8)) +
                       1,
                   '\0');
  if (!CFStringGetCString(string, text.data(), static_cast<CFIndex>(text.size()),
                          kCFStringEncodingUTF8)) {
    return "<unconvertible>";
  }
  // Cuts the spare space off at the first NUL, so text with an embedded NUL would be shortened
  // there.
  text.resize(std::char_traits<char>::length(text.c_str()));
  return text;
}

#endif
