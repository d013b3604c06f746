// File URLs: an absolute path, and its "file://" text with the path percent-encoded.
#include <unistd.h>

#include <cstring>

#include "cf_internal.h"

// Keeps each file path in two forms: the raw bytes in path, and their percent-encoded form in
// text. Both creation calls end in NewFileURL, which makes the path absolute, drops trailing
// slashes, encodes the result and stores a string reference that DestroyURL gives back. Path
// queries answer from the raw bytes and CFURLGetString from the text, so the slash added for a
// directory shows only in the text.
struct __CFURL {
  cf::ObjectHeader header;
  std::string path;
  CFStringRef text;
};

namespace {

// Characters a URL path may carry as they are (RFC 3986 unreserved, sub-delims, ':', '@', '/').
bool IsPathCharacter(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  // strchr also finds the terminator of its string, so without the second test a NUL byte would
  // pass as a path character.
  return std::strchr("-._~!$&'()*+,;=:@/", c) != nullptr && c != '\0';
}

std::string PercentEncoded(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : path) {
    // Where char is signed, 0xC3 would be negative and index outside kHex. As an unsigned byte it
    // gives 12 and 3, hence %C3.
    const auto byte = static_cast<unsigned char>(c);
    if (IsPathCharacter(byte)) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xF]);
    }
  }
  return out;
}

// The path must not be empty, because front() is read at once; NewFileURL checks that. Parts such
// as ".." are kept as they are.
std::string Absolute(std::string_view path) {
  if (path.front() == '/') return std::string(path);
  std::string base;
  char buffer[4096];
  if (getcwd(buffer, sizeof buffer) != nullptr) base = buffer;
  // If getcwd fails, base is empty and the path is placed under the root.
  if (base.empty() || base.back() != '/') base.push_back('/');
  return base.append(path);
}

}  // namespace

namespace cf {

CFURLRef NewFileURL(std::string_view path, bool isDirectory) {
  if (path.empty()) return nullptr;
  std::string absolute = Absolute(path);
  while (absolute.size() > 1 && absolute.back() == '/') absolute.pop_back();
  std::string text = "file://" + PercentEncoded(absolute);
  if (isDirectory && absolute != "/") text.push_back('/');
  const CFStringRef string = NewString(text);
  if (string == nullptr) return nullptr;
  return NewObject<__CFURL>(__CFURL{{kURLTypeID, 1}, std::move(absolute), string});
}

std::string_view URLPath(CFURLRef url) {
  if (!IsKind(url, kURLTypeID, "CFURL")) return {};
  return url->path;
}

void DestroyURL(CFTypeRef cf) {
  auto* url = static_cast<const __CFURL*>(cf);
  CFRelease(url->text);
  DeleteObject<__CFURL>(cf);
}

}  // namespace cf

extern "C" {

CFTypeID CFURLGetTypeID(void) { return cf::kURLTypeID; }

CFURLRef CFURLCreateWithFileSystemPath(CFAllocatorRef, CFStringRef filePath,
                                       CFURLPathStyle pathStyle, Boolean isDirectory) {
  if (pathStyle != kCFURLPOSIXPathStyle) return nullptr;
  return cf::NewFileURL(cf::StringView(filePath), isDirectory);
}

CFURLRef CFURLCreateFromFileSystemRepresentation(CFAllocatorRef, const UInt8* buffer,
                                                 CFIndex bufLen, Boolean isDirectory) {
  if (buffer == nullptr || bufLen <= 0) return nullptr;
  const auto* bytes = reinterpret_cast<const char*>(buffer);
  // The buffer needs no terminator: the path ends at the first NUL or after bufLen bytes.
  const std::string_view path(bytes, strnlen(bytes, static_cast<size_t>(bufLen)));
  return cf::NewFileURL(path, isDirectory);
}

CFStringRef CFURLCopyFileSystemPath(CFURLRef anURL, CFURLPathStyle pathStyle) {
  if (pathStyle != kCFURLPOSIXPathStyle) return nullptr;
  if (!cf::IsKind(anURL, cf::kURLTypeID, "CFURLCopyFileSystemPath")) return nullptr;
  // A path from raw file system bytes may not be text.
  if (!cf::IsValidUtf8(anURL->path)) return nullptr;
  return cf::NewString(anURL->path);
}

Boolean CFURLGetFileSystemRepresentation(CFURLRef url, Boolean, UInt8* buffer, CFIndex maxBufLen) {
  if (buffer == nullptr || maxBufLen <= 0) return false;
  buffer[0] = 0;
  const std::string_view path = cf::URLPath(url);
  // A path of 4 bytes needs a buffer of 5, for the terminator.
  if (path.empty() || path.size() >= static_cast<size_t>(maxBufLen)) return false;
  std::memcpy(buffer, path.data(), path.size());
  buffer[path.size()] = 0;
  return true;
}

CFStringRef CFURLGetString(CFURLRef anURL) {
  // The string is not retained for the caller; it lives as long as the URL holds it.
  return cf::IsKind(anURL, cf::kURLTypeID, "CFURLGetString") ? anURL->text : nullptr;
}

}  // extern "C"
