// Bundles: folders with Contents/Info.plist, registered process-wide so they can be found again.
#include <plist/plist.h>
#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <vector>

#include "cf_internal.h"

struct __CFBundle {
  cf::ObjectHeader header;
  std::string root;  // canonical path of the bundle folder
  // Owned by the bundle, as is the identifier. CFBundleCopyBundleURL retains it for its caller,
  // while CFBundleGetIdentifier lends the identifier out without a retain.
  CFURLRef url;
  CFStringRef identifier;  // null when the bundle has none
};

namespace {

// Bundles live until the process exits; the registry holds a reference to each.
struct Registry {
  // CFBundleCreate holds this from the search to the insertion, so two threads opening one folder
  // cannot both register it.
  std::mutex lock;
  std::vector<__CFBundle*> bundles;
};

bool IsDirectory(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// CFBundleIdentifier from an XML or binary property list, or null.
CFStringRef ReadIdentifier(const std::string& infoPlistPath) {
  std::ifstream file(infoPlistPath, std::ios::binary);
  if (!file) return nullptr;
  const std::string data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // plist_from_memory takes a 32-bit length, so a larger file is refused here instead of having
  // its size cut by the cast below.
  if (data.empty() || data.size() > UINT32_MAX) return nullptr;
  plist_t root = nullptr;
  plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &root);
  if (root == nullptr) return nullptr;
  CFStringRef identifier = nullptr;
  if (plist_get_node_type(root) == PLIST_DICT) {
    const plist_t item = plist_dict_get_item(root, "CFBundleIdentifier");
    if (item != nullptr && plist_get_node_type(item) == PLIST_STRING) {
      uint64_t length = 0;
      const char* text = plist_get_string_ptr(item, &length);
      // text points into the plist tree, so the identifier has to be built before plist_free. A
      // missing, empty, non-string or malformed value leaves it null, and CFBundleCreate still
      // makes the bundle.
      if (text != nullptr && length > 0 && cf::IsValidUtf8({text, length})) {
        identifier = cf::NewString({text, length});
      }
    }
  }
  plist_free(root);
  return identifier;
}

// A relative path that stays inside the folder it is taken from: no "..", not absolute.
bool IsContained(std::string_view relative) {
  if (relative.empty() || relative.front() == '/') return false;
  size_t start = 0;
  // The bound is inclusive so that the part after the last slash is examined even when it is
  // empty. Whole components are compared: "a/../b" is refused at its second part, while "a..b/c"
  // passes.
  while (start <= relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    if (relative.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

namespace cf {

void DestroyBundle(CFTypeRef cf) {
  // Only reached if the registry's own reference were released; kept for completeness.
  auto* bundle = static_cast<const __CFBundle*>(cf);
  CFRelease(bundle->url);
  if (bundle->identifier != nullptr) CFRelease(bundle->identifier);
  DeleteObject<__CFBundle>(cf);
}

}  // namespace cf

extern "C" {

CFTypeID CFBundleGetTypeID(void) { return cf::kBundleTypeID; }

CFBundleRef CFBundleCreate(CFAllocatorRef, CFURLRef bundleURL) {
  const std::string_view path = cf::URLPath(bundleURL);
  if (path.empty()) return nullptr;
  char resolved[PATH_MAX];
  // realpath resolves symbolic links and dots, so different spellings of a folder give the same
  // root, which is the key of the search below. It also fails for a path that does not exist.
  if (realpath(std::string(path).c_str(), resolved) == nullptr || !IsDirectory(resolved)) {
    return nullptr;
  }
  const std::string root = resolved;
  auto& registry = cf::Immortal<Registry>();
  const std::lock_guard guard(registry.lock);
  for (__CFBundle* bundle : registry.bundles) {
    // A folder already registered yields the same object with one more reference for the caller,
    // and its Info.plist is not read again.
    if (bundle->root == root) return static_cast<CFBundleRef>(const_cast<void*>(CFRetain(bundle)));
  }
  const CFURLRef url = cf::NewFileURL(root, true);
  if (url == nullptr) return nullptr;
  // Starts with two references: one stays with the registry, the other goes to the caller, whose
  // matching release therefore does not destroy the bundle.
  auto* bundle = cf::NewObject<__CFBundle>(
      __CFBundle{{cf::kBundleTypeID, 2}, root, url, ReadIdentifier(root + "/Contents/Info.plist")});
  registry.bundles.push_back(bundle);
  return bundle;
}

// Finds just the bundles CFBundleCreate has registered and does not search the disk. The result is
// not retained for the caller; the registry's reference keeps it alive.
CFBundleRef CFBundleGetBundleWithIdentifier(CFStringRef bundleID) {
  if (bundleID == nullptr) return nullptr;
  auto& registry = cf::Immortal<Registry>();
  const std::lock_guard guard(registry.lock);
  for (__CFBundle* bundle : registry.bundles) {
    if (CFEqual(bundle->identifier, bundleID)) return bundle;  // the first registered wins
  }
  return nullptr;
}

CFStringRef CFBundleGetIdentifier(CFBundleRef bundle) {
  return cf::IsKind(bundle, cf::kBundleTypeID, "CFBundleGetIdentifier") ? bundle->identifier
                                                                        : nullptr;
}

CFURLRef CFBundleCopyBundleURL(CFBundleRef bundle) {
  if (!cf::IsKind(bundle, cf::kBundleTypeID, "CFBundleCopyBundleURL")) return nullptr;
  return static_cast<CFURLRef>(CFRetain(bundle->url));
}

CFURLRef CFBundleCopyResourcesDirectoryURL(CFBundleRef bundle) {
  if (!cf::IsKind(bundle, cf::kBundleTypeID, "CFBundleCopyResourcesDirectoryURL")) return nullptr;
  return cf::NewFileURL(bundle->root + "/Contents/Resources", true);
}

CFURLRef CFBundleCopyResourceURL(CFBundleRef bundle, CFStringRef resourceName,
                                 CFStringRef resourceType, CFStringRef subDirName) {
  if (!cf::IsKind(bundle, cf::kBundleTypeID, "CFBundleCopyResourceURL")) return nullptr;
  const std::string_view name = cf::StringView(resourceName);
  if (name.empty()) return nullptr;
  std::string relative;
  if (const std::string_view subdirectory = cf::StringView(subDirName); !subdirectory.empty()) {
    relative.append(subdirectory).push_back('/');
  }
  relative.append(name);
  std::string_view type = cf::StringView(resourceType);
  // Both "png" and ".png" are accepted: name "icon" in subdirectory "images" gives
  // "images/icon.png" either way.
  if (!type.empty() && type.front() == '.') type.remove_prefix(1);
  if (!type.empty()) relative.append(".").append(type);
  // Checked after joining, because the pieces can form ".." together: name "." with type "./x"
  // loses the type's first dot and becomes "../x", which is refused.
  if (!IsContained(relative)) return nullptr;
  const std::string path = bundle->root + "/Contents/Resources/" + relative;
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return nullptr;
  return cf::NewFileURL(path, S_ISDIR(info.st_mode));
}

}  // extern "C"
