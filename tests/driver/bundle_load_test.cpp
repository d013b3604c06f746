// Loads the built bundle the way the audio server does: the property list names the factory
// registered for the plug-in type, the executable is opened, the factory called and asked for the
// driver interface.
#include <CoreAudio/AudioServerPlugIn.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <plist/plist.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "driver_entry.h"
#include "fake_host.h"

namespace {

const std::string kBundle = ZENTAVO_BUNDLE_DIR;
// The plug-in type as text, because the property list uses it as a dictionary key. The factory
// call below takes the CFUUID constant instead.
const char kPlugInType[] = "443ABAB8-E7B3-491A-B985-BEB9187030DB";

struct PlistFree {
  // Frees the whole tree from its root. The nodes that plist_dict_get_item and
  // plist_array_get_item return belong to that tree and must not be freed on their own.
  void operator()(plist_t node) const { plist_free(node); }
};
using Plist = std::unique_ptr<void, PlistFree>;

// A file that cannot be opened gives an empty string, which ends as an empty Registration and
// fails the test's first assertion.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Answers an empty string for a missing node or one of another type, so callers can pass a
// lookup's result unchecked.
std::string StringValue(plist_t node) {
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return {};
  char* value = nullptr;
  plist_get_string_val(node, &value);
  std::string result = value != nullptr ? value : "";
  // plist_get_string_val hands over a copy that the caller owns, so it is freed once result has
  // its own.
  free(value);
  return result;
}

// A field stays empty when its entry is missing, and the test's comparisons then show which one.
struct Registration {
  std::string identifier;
  std::string executable;
  std::string factoryFunction;
};

// The factory registered for the plug-in type, as CFPlugIn finds it.
Registration ReadRegistration() {
  std::string xml = ReadFile(kBundle + "/Contents/Info.plist");
  // Stays null when the text does not parse, which the check on root below catches.
  plist_t parsed = nullptr;
  plist_from_memory(xml.data(), static_cast<uint32_t>(xml.size()), &parsed);
  Plist root(parsed);
  if (root == nullptr || plist_get_node_type(root.get()) != PLIST_DICT) return {};
  Registration registration;
  registration.identifier = StringValue(plist_dict_get_item(root.get(), "CFBundleIdentifier"));
  registration.executable = StringValue(plist_dict_get_item(root.get(), "CFBundleExecutable"));
  plist_t types = plist_dict_get_item(root.get(), "CFPlugInTypes");
  plist_t factories = plist_dict_get_item(root.get(), "CFPlugInFactories");
  if (types == nullptr || factories == nullptr) return registration;
  // The lookup takes two steps: CFPlugInTypes maps the type to an array of factory UUIDs, and
  // CFPlugInFactories maps such a UUID to a function name. Only the first UUID of the array is
  // followed.
  plist_t forType = plist_dict_get_item(types, kPlugInType);
  if (forType == nullptr || plist_get_node_type(forType) != PLIST_ARRAY ||
      plist_array_get_size(forType) == 0) {
    return registration;
  }
  std::string factoryUUID = StringValue(plist_array_get_item(forType, 0));
  registration.factoryFunction = StringValue(plist_dict_get_item(factories, factoryUUID.c_str()));
  return registration;
}

bool IsDirectory(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Each stage needs the one before it, so a result that later calls use is asserted and ends the
// test, while the others are only expected.
TEST(Bundle, LoadsAsTheAudioServerLoadsIt) {
  Registration registration = ReadRegistration();
  ASSERT_EQ(registration.executable, "ZentavoAudioDevice");
  EXPECT_EQ(registration.identifier, kZentavoBundleIdentifier) << "the driver finds its icon by it";
  ASSERT_EQ(registration.factoryFunction, "ZentavoAudioDevice_Create");
  EXPECT_TRUE(IsDirectory(kBundle + "/Contents/Resources"));

  const std::string executable = kBundle + "/Contents/MacOS/" + registration.executable;
  // RTLD_NOW resolves the symbols at once, so an undefined function fails here and not at its
  // first call. RTLD_LOCAL keeps the bundle's symbols from serving later loads.
  void* library = dlopen(executable.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  auto factory = reinterpret_cast<CFPlugInFactoryFunction>(
      dlsym(library, registration.factoryFunction.c_str()));
  ASSERT_NE(factory, nullptr);
  // The factory must refuse a UUID that is not the plug-in type. The interface's own UUID is a
  // near miss, as it is valid only for QueryInterface.
  EXPECT_EQ(factory(nullptr, kAudioServerPlugInDriverInterfaceUUID), nullptr);
  auto driver =
      static_cast<AudioServerPlugInDriverRef>(factory(nullptr, kAudioServerPlugInTypeUUID));
  ASSERT_NE(driver, nullptr);

  LPVOID interface = nullptr;
  ASSERT_EQ((*driver)->QueryInterface(
                driver, CFUUIDGetUUIDBytes(kAudioServerPlugInDriverInterfaceUUID), &interface),
            S_OK);
  EXPECT_EQ(interface, driver);
  // An answer of 2 means that one reference was counted after the factory call and the query
  // together. The Release brings the count back to that one.
  EXPECT_EQ((*driver)->AddRef(driver), 2u);
  EXPECT_EQ((*driver)->Release(driver), 1u);

  FakeHost host;
  // Initialize comes before the property read, and the host lives on the stack until the test
  // ends.
  ASSERT_EQ((*driver)->Initialize(driver, host.ref()), 0);
  AudioObjectPropertyAddress address{kAudioObjectPropertyClass, kAudioObjectPropertyScopeGlobal,
                                     kMainElement};
  UInt32 boxClass = 0;
  UInt32 size = 0;
  // Object 2 is addressed by its number and must say that its class is the box.
  EXPECT_EQ((*driver)->GetPropertyData(driver, 2, 0, &address, 0, nullptr, sizeof boxClass, &size,
                                       &boxClass),
            0);
  EXPECT_EQ(FourCC(boxClass), FourCC(kAudioBoxClassID));
  EXPECT_EQ(host.copyCalls(), 2) << "Initialize read the stored settings through our host";
}

std::set<std::string> DefinedDynamicSymbols(const std::string& path) {
  std::set<std::string> names;
  // -D lists the dynamic symbols, which are what a loader can see, and --defined-only leaves out
  // those the bundle imports.
  const std::string command = "nm -D --defined-only '" + path + "' 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (pipe == nullptr) return names;
  char line[1024];
  while (fgets(line, sizeof line, pipe.get()) != nullptr) {
    std::istringstream fields(line);
    std::string address, type, name;
    // A line counts only with all three fields: "0000000000001139 T ZentavoAudioDevice_Create"
    // adds the last one. If nm gives no output the set stays empty, and the comparison in the test
    // fails.
    if (fields >> address >> type >> name) names.insert(name);
  }
  return names;
}

// Comparing whole sets catches both an extra export and a missing factory.
TEST(Bundle, ExportsOnlyTheFactory) {
  std::set<std::string> names =
      DefinedDynamicSymbols(kBundle + "/Contents/MacOS/ZentavoAudioDevice");
  EXPECT_EQ(names, std::set<std::string>{"ZentavoAudioDevice_Create"});
}

}  // namespace
