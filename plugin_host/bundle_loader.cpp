/*
 * Finds a plug-in's factory from its property list, then turns that factory into a live driver
 * interface. ReadBundleInfo only reads files and returns a BundleInfo whose executable and factory
 * function are non-empty; the PlugIn constructor relies on both to open the library and look up
 * the symbol. No code of the plug-in runs before that dlopen. Initialize is a separate call, made
 * on a constructed PlugIn.
 */
#include "bundle_loader.h"

#include <dlfcn.h>
#include <plist/plist.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <system_error>
#include <vector>

namespace plugin_host {
namespace {

constexpr const char* kPlugInTypeUUIDText = "443ABAB8-E7B3-491A-B985-BEB9187030DB";

struct PlistFree {
  void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

// A missing node and one of another type both give an empty string, so callers need only test for
// empty. libplist hands out a copy of the text, which is freed here.
std::string StringValue(plist_t node) {
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return {};
  char* text = nullptr;
  plist_get_string_val(node, &text);
  std::string value = text ? text : "";
  std::free(text);
  return value;
}

// UUID keys are compared as UUIDs, so letter case does not matter.
bool SameUUID(const std::string& a, const std::string& b) {
  // Text that does not parse as a UUID matches nothing, not even the same text.
  CfRef<CFStringRef> textA = MakeCfString(a), textB = MakeCfString(b);
  CfRef<CFUUIDRef> uuidA(CFUUIDCreateFromString(kCFAllocatorDefault, textA.get()));
  CfRef<CFUUIDRef> uuidB(CFUUIDCreateFromString(kCFAllocatorDefault, textB.get()));
  return uuidA && uuidB && CFEqual(uuidA.get(), uuidB.get());
}

// Tries the keys one by one, because a lookup by text would miss a key written in other letter
// case. The first match wins. The node returned still belongs to dict, so it must not be freed, or
// used once the root is gone.
plist_t FindUUIDKey(plist_t dict, const std::string& uuid) {
  plist_dict_iter it = nullptr;
  plist_dict_new_iter(dict, &it);
  plist_t found = nullptr;
  for (;;) {
    char* key = nullptr;
    plist_t value = nullptr;
    plist_dict_next_item(dict, it, &key, &value);
    if (key == nullptr) break;
    const bool match = SameUUID(key, uuid);
    std::free(key);
    if (match) {
      found = value;
      break;
    }
  }
  std::free(it);
  return found;
}

}  // namespace

LoadError::LoadError(const std::filesystem::path& bundle, const std::string& step,
                     const std::string& detail)
    : std::runtime_error("cannot load " + bundle.string() + ": " + step + ": " + detail) {}

BundleInfo ReadBundleInfo(const std::filesystem::path& folder) {
  BundleInfo info;
  info.folder = folder;
  std::error_code error;
  // The error_code form answers false for a path that cannot be examined, where the other form
  // would throw a filesystem_error. The caller thus gets a LoadError, which PluginHostRunCommand
  // answers with 3 and not 1.
  if (!std::filesystem::is_directory(folder, error)) {
    throw LoadError(folder, "open bundle", "no such folder");
  }
  const auto plistPath = folder / "Contents" / "Info.plist";
  std::ifstream in(plistPath, std::ios::binary);
  if (!in) throw LoadError(folder, "read Info.plist", "no file " + plistPath.string());
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  plist_t parsed = nullptr;
  // An empty file leaves parsed null and ends in the same error as text that does not parse.
  if (!text.empty()) plist_from_memory(text.data(), static_cast<uint32_t>(text.size()), &parsed);
  PlistPtr root(parsed);
  if (!root || plist_get_node_type(root.get()) != PLIST_DICT) {
    throw LoadError(folder, "read Info.plist", "not a property list dictionary");
  }

  info.identifier = StringValue(plist_dict_get_item(root.get(), "CFBundleIdentifier"));
  info.executable = StringValue(plist_dict_get_item(root.get(), "CFBundleExecutable"));

  plist_t types = plist_dict_get_item(root.get(), "CFPlugInTypes");
  plist_t factories = plist_dict_get_item(root.get(), "CFPlugInFactories");
  if (types == nullptr || plist_get_node_type(types) != PLIST_DICT) {
    throw LoadError(folder, "find factory", "Info.plist has no CFPlugInTypes dictionary");
  }
  plist_t forType = FindUUIDKey(types, kPlugInTypeUUIDText);
  if (forType == nullptr || plist_get_node_type(forType) != PLIST_ARRAY ||
      plist_array_get_size(forType) == 0) {
    throw LoadError(
        folder, "find factory",
        std::string("no factory registered for the plug-in type ") + kPlugInTypeUUIDText);
  }
  if (factories == nullptr || plist_get_node_type(factories) != PLIST_DICT) {
    throw LoadError(folder, "find factory", "Info.plist has no CFPlugInFactories dictionary");
  }
  // The first factory of the type that names a function is the one the audio server would use.
  for (uint32_t i = 0; i < plist_array_get_size(forType); ++i) {
    const std::string uuid = StringValue(plist_array_get_item(forType, i));
    plist_t function = uuid.empty() ? nullptr : FindUUIDKey(factories, uuid);
    // A UUID with no function under CFPlugInFactories is passed over: for the list A, B with a
    // function for B alone, B is chosen.
    if (const std::string name = StringValue(function); !name.empty()) {
      info.factoryUUID = uuid;
      info.factoryFunction = name;
      break;
    }
  }
  if (info.factoryFunction.empty()) {
    throw LoadError(folder, "find factory",
                    "no factory of the plug-in type has a function under CFPlugInFactories");
  }
  if (info.executable.empty()) {
    throw LoadError(folder, "read Info.plist", "no CFBundleExecutable");
  }
  return info;
}

PlugIn::PlugIn(const BundleInfo& info) : info_(info) {
  const auto executable = info.folder / "Contents" / "MacOS" / info.executable;
  // RTLD_NOW makes an unresolved symbol fail here, as a LoadError, and not in the middle of a
  // later driver call.
  library_ = ::dlopen(executable.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library_ == nullptr) {
    const char* why = ::dlerror();
    throw LoadError(info.folder, "open executable", why ? why : executable.string());
  }
  ::dlerror();
  void* symbol = ::dlsym(library_, info.factoryFunction.c_str());
  if (symbol == nullptr) {
    throw LoadError(info.folder, "find factory function",
                    "missing symbol " + info.factoryFunction + " in " + executable.string());
  }

  // Registered before the factory runs, so that the driver finds its own resources.
  const std::string folderText = std::filesystem::absolute(info.folder).string();
  // The path was made absolute, so the URL does not depend on the working directory; the last
  // argument marks it as a folder.
  CfRef<CFURLRef> url(CFURLCreateFromFileSystemRepresentation(
      kCFAllocatorDefault, reinterpret_cast<const UInt8*>(folderText.data()),
      static_cast<CFIndex>(folderText.size()), true));
  bundle_.reset(url ? CFBundleCreate(kCFAllocatorDefault, url.get()) : nullptr);
  if (!bundle_) throw LoadError(info.folder, "register bundle", "CFBundleCreate failed");

  auto factory = reinterpret_cast<CFPlugInFactoryFunction>(symbol);
  void* object = factory(kCFAllocatorDefault, kAudioServerPlugInTypeUUID);
  if (object == nullptr) {
    throw LoadError(info.folder, "call factory",
                    info.factoryFunction + " returned null for the plug-in type");
  }
  // A COM object starts with a pointer to its function table, so its address is a pointer to a
  // table pointer, and the object itself goes in as the first argument of each call.
  auto unknown = static_cast<IUnknownVTbl**>(object);
  LPVOID found = nullptr;
  const HRESULT result = (*unknown)->QueryInterface(
      object, CFUUIDGetUUIDBytes(kAudioServerPlugInDriverInterfaceUUID), &found);
  if (result != S_OK || found == nullptr) {
    char detail[96];
    std::snprintf(detail, sizeof detail, "the driver interface was refused (HRESULT 0x%08X)",
                  static_cast<unsigned>(result));
    throw LoadError(info.folder, "query driver interface", detail);
  }
  driver_ = static_cast<AudioServerPlugInDriverRef>(found);
}

PlugIn::~PlugIn() {
  // Members are destroyed after this body, so the driver is released while bundle_ is still held.
  if (driver_ != nullptr) (*driver_)->Release(driver_);
}

void PlugIn::Initialize(AudioServerPlugInHostRef host) {
  // After a refusal driver_ is still held, and the destructor releases it.
  const OSStatus status = (*driver_)->Initialize(driver_, host);
  if (status != 0) {
    throw LoadError(info_.folder, "initialize",
                    "Initialize answered " + QuotedCode(static_cast<UInt32>(status)));
  }
}

}  // namespace plugin_host
