// Small RAII and conversion helpers over the CoreFoundation types the host handles.
#pragma once

#include <CoreAudio/AudioServerPlugIn.h>

#include <cstdio>
#include <string>
#include <utility>

namespace plugin_host {

// Owns one reference to a CF object and releases it at the end of its life.
template <typename T>
class CfRef {
 public:
  CfRef() = default;
  // Takes over a reference the caller owns (a Create or Copy result).
  explicit CfRef(T ref) : ref_(ref) {}
  CfRef(const CfRef&) = delete;
  CfRef& operator=(const CfRef&) = delete;
  CfRef(CfRef&& other) noexcept : ref_(std::exchange(other.ref_, nullptr)) {}
  CfRef& operator=(CfRef&& other) noexcept {
    if (this != &other) reset(std::exchange(other.ref_, nullptr));
    return *this;
  }
  ~CfRef() { reset(); }

  T get() const { return ref_; }
  explicit operator bool() const { return ref_ != nullptr; }
  T release() { return std::exchange(ref_, nullptr); }
  void reset(T ref = nullptr) {
    if (ref_ != nullptr) CFRelease(ref_);
    ref_ = ref;
  }

 private:
  T ref_ = nullptr;
};

inline std::string ToStdString(CFStringRef string) {
  if (string == nullptr) return {};
  if (const char* direct = CFStringGetCStringPtr(string, kCFStringEncodingUTF8)) return direct;
  const CFIndex capacity =
      CFStringGetMaximumSizeForEncoding(CFStringGetLength(string), kCFStringEncodingUTF8) + 1;
  std::string text(static_cast<std::size_t>(capacity), '\0');
  if (!CFStringGetCString(string, text.data(), capacity, kCFStringEncodingUTF8)) return {};
  text.resize(text.find('\0'));
  return text;
}

inline CfRef<CFStringRef> MakeCfString(const std::string& text) {
  return CfRef<CFStringRef>(
      CFStringCreateWithCString(kCFAllocatorDefault, text.c_str(), kCFStringEncodingUTF8));
}

// 'nsrt' for 0x6E737274; codes with bytes outside printable ASCII are shown in hexadecimal.
inline std::string FourCharCodeText(UInt32 code) {
  std::string text(4, ' ');
  for (int i = 0; i < 4; ++i) {
    const char c = static_cast<char>((code >> (24 - 8 * i)) & 0xFF);
    if (c < 0x20 || c > 0x7E) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "0x%08X", code);
      return hex;
    }
    text[static_cast<std::size_t>(i)] = c;
  }
  return text;
}

inline std::string QuotedCode(UInt32 code) {
  const std::string text = FourCharCodeText(code);
  return text.rfind("0x", 0) == 0 ? text : "'" + text + "'";
}

}  // namespace plugin_host
