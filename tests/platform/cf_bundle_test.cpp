/*
 * Runs CFBundle against real folders on disk, checking registration, property list reading and
 * resource lookup. The fixture writes a bundle tree, UrlOf turns a relative path into the URL
 * handed to CFBundleCreate, and PathOf turns URLs that come back into text to compare with
 * Canonical paths. The folder goes away after each test, but a bundle with an identifier stays
 * registered for the life of the process. Tests sharing a process therefore share that registry,
 * and their order matters.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "cf_test_support.h"

namespace {

namespace fs = std::filesystem;

// The identifier in this text is the key the tests look up. A test that needs another identity
// overwrites the file before it creates the bundle.
constexpr const char* kInfoPlist = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>CFBundleIdentifier</key>
  <string>com.example.test.bundle</string>
  <key>CFBundleName</key>
  <string>Test</string>
</dict>
</plist>
)";

// A temporary bundle folder: Contents/Info.plist and a few resources.
class BundleFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the XXXXXX in place with the name it chose.
    char pattern[] = "/tmp/platform-bundle-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    // Makes the missing parents too, Contents among them. It has to come before the writes, since
    // ofstream creates files but not folders.
    fs::create_directories(root_ / "Test.bundle/Contents/Resources/icons");
    Write("Test.bundle/Contents/Info.plist", kInfoPlist);
    Write("Test.bundle/Contents/Resources/ZentavoAudioDevice.icns", "icon");
    Write("Test.bundle/Contents/Resources/icons/small.png", "png");
    // Sits beside the bundle, three levels above Resources, as the target for lookups that try to
    // climb out.
    Write("outside.txt", "not a resource");
  }
  void TearDown() override { fs::remove_all(root_); }

  // Replaces a file that already exists. The temporary stream closes at the end of the statement,
  // so the text is on disk before the next call reads it.
  void Write(const std::string& relative, const std::string& text) {
    std::ofstream(root_ / relative) << text;
  }
  // Sets the directory flag even for a path that is a plain file, so the URL itself does not tell
  // CFBundleCreate that outside.txt is no folder.
  Owned<CFURLRef> UrlOf(const std::string& relative) {
    const std::string path = (root_ / relative).string();
    return Owned<CFURLRef>(CFURLCreateFromFileSystemRepresentation(
        nullptr, reinterpret_cast<const UInt8*>(path.c_str()), static_cast<CFIndex>(path.size()),
        true));
  }
  std::string PathOf(CFURLRef url) {
    const Owned<CFStringRef> path(CFURLCopyFileSystemPath(url, kCFURLPOSIXPathStyle));
    return TextOf(path.get());
  }
  // Resolves symbolic links and "..", the form in which bundle URLs are expected back. The path
  // must exist, or fs::canonical throws.
  std::string Canonical(const std::string& relative) {
    return fs::canonical(root_ / relative).string();
  }

  fs::path root_;
};

TEST_F(BundleFolder, CreateRegistersTheBundleUnderItsIdentifier) {
  // Holds only while no earlier test in this process has created a bundle with this identifier.
  // The resource lookup test does so too, and it is defined later.
  EXPECT_EQ(CFBundleGetBundleWithIdentifier(CFSTR("com.example.test.bundle")), nullptr);
  const CFBundleRef bundle = CFBundleCreate(nullptr, UrlOf("Test.bundle").get());
  ASSERT_NE(bundle, nullptr);
  EXPECT_EQ(CFGetTypeID(bundle), CFBundleGetTypeID());
  EXPECT_EQ(TextOf(CFBundleGetIdentifier(bundle)), "com.example.test.bundle");
  EXPECT_EQ(CFBundleGetBundleWithIdentifier(CFSTR("com.example.test.bundle")), bundle);
  EXPECT_EQ(CFBundleGetBundleWithIdentifier(CFSTR("com.example.other")), nullptr);

  // The same folder, even spelt differently, is the same bundle with one more reference.
  const CFIndex before = CFGetRetainCount(bundle);
  // "Test.bundle/Contents/.." leads back to Test.bundle, so bundles have to be matched by resolved
  // path and not by URL text.
  const CFBundleRef again = CFBundleCreate(nullptr, UrlOf("Test.bundle/Contents/..").get());
  EXPECT_EQ(again, bundle);
  EXPECT_EQ(CFGetRetainCount(bundle), before + 1);

  // Released by every caller, it stays registered until the process ends.
  CFRelease(again);
  CFRelease(bundle);
  EXPECT_EQ(CFBundleGetBundleWithIdentifier(CFSTR("com.example.test.bundle")), bundle);

  // Using the bundle after its last release relies on the registry still keeping the object alive.
  const Owned<CFURLRef> url(CFBundleCopyBundleURL(bundle));
  EXPECT_EQ(PathOf(url.get()), Canonical("Test.bundle"));
  const Owned<CFURLRef> resources(CFBundleCopyResourcesDirectoryURL(bundle));
  EXPECT_EQ(PathOf(resources.get()), Canonical("Test.bundle/Contents/Resources"));
}

TEST_F(BundleFolder, ReadsABinaryInfoPlist) {
  // bplist00 of {"CFBundleIdentifier": "bin.id"}
  const unsigned char binary[] = {
      0x62, 0x70, 0x6C, 0x69, 0x73, 0x74, 0x30, 0x30, 0xD1, 0x01, 0x02, 0x5F, 0x10, 0x12, 0x43,
      0x46, 0x42, 0x75, 0x6E, 0x64, 0x6C, 0x65, 0x49, 0x64, 0x65, 0x6E, 0x74, 0x69, 0x66, 0x69,
      0x65, 0x72, 0x56, 0x62, 0x69, 0x6E, 0x2E, 0x69, 0x64, 0x08, 0x0B, 0x20, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x27};
  // The length is passed explicitly because the data contains zero bytes, where a plain C string
  // would end.
  Write("Test.bundle/Contents/Info.plist",
        std::string(reinterpret_cast<const char*>(binary), sizeof binary));
  const CFBundleRef bundle = CFBundleCreate(nullptr, UrlOf("Test.bundle").get());
  ASSERT_NE(bundle, nullptr);
  EXPECT_EQ(TextOf(CFBundleGetIdentifier(bundle)), "bin.id");
  EXPECT_EQ(CFBundleGetBundleWithIdentifier(CFSTR("bin.id")), bundle);
}

// Covers two ways to lack an identifier: no Contents folder at all, and a property list without
// the key. Both still give a bundle, with a null identifier.
TEST_F(BundleFolder, WithoutAnIdentifierItIsABundleNobodyFindsByName) {
  fs::create_directories(root_ / "Bare.bundle");
  fs::create_directories(root_ / "NoId.bundle/Contents");
  Write("NoId.bundle/Contents/Info.plist",
        "<plist version=\"1.0\"><dict><key>CFBundleName</key><string>x</string></dict></plist>");
  for (const char* name : {"Bare.bundle", "NoId.bundle"}) {
    const CFBundleRef bundle = CFBundleCreate(nullptr, UrlOf(name).get());
    ASSERT_NE(bundle, nullptr) << name;
    EXPECT_EQ(CFBundleGetIdentifier(bundle), nullptr) << name;
  }
  EXPECT_EQ(CFBundleGetBundleWithIdentifier(CFSTR("")), nullptr);
}

TEST_F(BundleFolder, MissingFolderGivesNull) {
  EXPECT_EQ(CFBundleCreate(nullptr, UrlOf("Absent.bundle").get()), nullptr);
  // This path exists but is a file, so existence alone is not enough to make a bundle.
  EXPECT_EQ(CFBundleCreate(nullptr, UrlOf("outside.txt").get()), nullptr);
  EXPECT_EQ(CFBundleCreate(nullptr, nullptr), nullptr);
}

TEST_F(BundleFolder, ResourceLookupFindsExistingFilesInsideTheBundleOnly) {
  const CFBundleRef bundle = CFBundleCreate(nullptr, UrlOf("Test.bundle").get());
  ASSERT_NE(bundle, nullptr);
  const std::string resources = Canonical("Test.bundle/Contents/Resources");
  // Name, type and subdirectory are joined below Resources: "small", "png" and "icons" give
  // icons/small.png. Three ".." steps lead from Resources to the folder holding outside.txt. The
  // row that climbs by type has four, because the first only cancels the component that begins
  // with "x".
  const struct {
    const char* name;
    CFStringRef resourceName;
    CFStringRef type;
    CFStringRef subdirectory;
    const char* found;  // relative to Resources, or null
  } cases[] = {
      {"name with its extension, no type", CFSTR("ZentavoAudioDevice.icns"), nullptr, nullptr,
       "ZentavoAudioDevice.icns"},
      {"name and type", CFSTR("ZentavoAudioDevice"), CFSTR("icns"), nullptr,
       "ZentavoAudioDevice.icns"},
      {"type with a dot", CFSTR("ZentavoAudioDevice"), CFSTR(".icns"), nullptr,
       "ZentavoAudioDevice.icns"},
      {"in a subdirectory", CFSTR("small"), CFSTR("png"), CFSTR("icons"), "icons/small.png"},
      {"missing file", CFSTR("absent.icns"), nullptr, nullptr, nullptr},
      {"wrong type", CFSTR("ZentavoAudioDevice"), CFSTR("png"), nullptr, nullptr},
      {"climbing out by name", CFSTR("../../../outside.txt"), nullptr, nullptr, nullptr},
      {"climbing out by subdirectory", CFSTR("outside.txt"), nullptr, CFSTR("../../.."), nullptr},
      {"climbing out by type", CFSTR("x"), CFSTR("/../../../../outside.txt"), nullptr, nullptr},
      {"absolute name", CFSTR("/etc/hostname"), nullptr, nullptr, nullptr},
      {"empty name", CFSTR(""), nullptr, nullptr, nullptr},
  };
  // Without this file the climbing cases would pass merely because there was nothing to find.
  ASSERT_TRUE(fs::exists(root_ / "outside.txt"));
  for (const auto& c : cases) {
    const Owned<CFURLRef> url(
        CFBundleCopyResourceURL(bundle, c.resourceName, c.type, c.subdirectory));
    if (c.found == nullptr) {
      EXPECT_EQ(url, nullptr) << c.name;
      continue;
    }
    ASSERT_NE(url, nullptr) << c.name;
    // The caller holds the only reference, so the URL is not shared with a cache inside the
    // bundle.
    EXPECT_EQ(CFGetRetainCount(url.get()), 1) << c.name;
    EXPECT_EQ(PathOf(url.get()), resources + "/" + c.found) << c.name;
  }
}

}  // namespace
