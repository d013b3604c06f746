// The device icon: the URL the icon property hands out, and the ICNS file the bundle ships.
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>

#include "driver_state.h"
#include "property_calls.h"

namespace props {
namespace {

namespace fs = std::filesystem;

// The folder is fixed at compile time by a macro that the build has to define. The icon path below
// is built from this one, so the two must keep their order.
const fs::path kBundleDir = ZENTAVO_BUNDLE_DIR;
const fs::path kShippedIcon = kBundleDir / "Contents" / "Resources" / "ZentavoAudioDevice.icns";

// Registers the bundle folder with CoreFoundation, as loading the plug-in does.
CFBundleRef RegisterBundle(const fs::path& folder) {
  const std::string path = folder.string();
  CFURLRef url =
      CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8*>(path.data()),
                                              static_cast<CFIndex>(path.size()), true);
  // The bundle comes back with a reference that the caller has to release, and it is null when the
  // folder cannot be opened as a bundle. While it lives, a lookup by bundle identifier can find
  // it.
  CFBundleRef bundle = CFBundleCreate(nullptr, url);
  CFRelease(url);
  return bundle;
}

// A URL with no file system form yields "<?>", which matches no real path, so the comparison fails
// with readable text instead of reading an unfilled buffer.
std::string PathOf(CFURLRef url) {
  UInt8 buffer[4096];
  if (!CFURLGetFileSystemRepresentation(url, true, buffer, sizeof buffer)) return "<?>";
  return reinterpret_cast<const char*>(buffer);
}

using DeviceIconTest = PropertyTest;

TEST_F(DeviceIconTest, IsTheShippedResourceAsANewURLEachRead) {
  CFBundleRef bundle = RegisterBundle(kBundleDir);
  ASSERT_NE(bundle, nullptr);

  // canonical() resolves symbolic links and throws when the icon is absent, so a bundle built
  // without the resource fails here.
  const std::string expectedPath = fs::canonical(kShippedIcon).string();
  ExpectTwoNewReferences(
      [] { return GetData(kDeviceObjectID, 'icon', 8); }, CFURLGetTypeID(),
      [&](CFTypeRef url) { EXPECT_EQ(PathOf(static_cast<CFURLRef>(url)), expectedPath); });
  CFRelease(bundle);
}

// No bundle is registered here, so this case depends on the other tests releasing theirs. The
// untouched size shows that the failure leaves the reported size alone too, not just the data.
TEST_F(DeviceIconTest, WithoutTheBundleIsUnspecifiedErrorAndWritesNothing) {
  const DataReply reply = GetData(kDeviceObjectID, 'icon', 8);
  EXPECT_EQ(reply.status, kAudioHardwareUnspecifiedError);
  EXPECT_EQ(reply.size, kUntouchedSize);
  EXPECT_TRUE(reply.UntouchedFrom(0));
}

TEST_F(DeviceIconTest, WithoutTheResourceIsUnspecifiedErrorAndWritesNothing) {
  // A bundle with our identifier but no icon among its resources.
  const fs::path folder =
      fs::temp_directory_path() / ("props-icon-" + std::to_string(getpid())) / "Bare.driver";
  fs::create_directories(folder / "Contents" / "Resources");
  // The copied Info.plist carries the identifier. copy_file refuses an existing target, which is
  // why the folder name includes the process id.
  fs::copy_file(kBundleDir / "Contents" / "Info.plist", folder / "Contents" / "Info.plist");
  CFBundleRef bundle = RegisterBundle(folder);
  ASSERT_NE(bundle, nullptr);
  // This proves that the lookup reaches the bare bundle, so the error below comes from the missing
  // icon and not from a missing bundle.
  ASSERT_EQ(CFBundleGetBundleWithIdentifier(CFSTR(kZentavoBundleIdentifier)), bundle);

  const DataReply reply = GetData(kDeviceObjectID, 'icon', 8);
  EXPECT_EQ(reply.status, kAudioHardwareUnspecifiedError);
  EXPECT_EQ(reply.size, kUntouchedSize);
  EXPECT_TRUE(reply.UntouchedFrom(0));
  CFRelease(bundle);
  fs::remove_all(folder.parent_path());
}

TEST_F(DeviceIconTest, AShortBufferIsABadSizeEvenWithTheBundle) {
  CFBundleRef bundle = RegisterBundle(kBundleDir);
  ASSERT_NE(bundle, nullptr);
  // One byte less than the pointer needs. With the bundle registered, the size is the one thing
  // wrong with the request.
  const DataReply reply = GetData(kDeviceObjectID, 'icon', 7);
  EXPECT_EQ(reply.status, kAudioHardwareBadPropertySizeError);
  EXPECT_TRUE(reply.UntouchedFrom(0));
  CFRelease(bundle);
}

// The caller must make sure that four bytes exist at offset. Bytes 00 00 01 00 give 256. Without
// the unsigned cast, a byte such as 0x80 could be sign-extended and overwrite the higher bits with
// ones.
UInt32 BigEndian(const std::string& bytes, std::size_t offset) {
  UInt32 value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[offset + i]);
  }
  return value;
}

TEST(ShippedIcon, IsAWellFormedICNSWithAnImage) {
  std::ifstream file(kShippedIcon, std::ios::binary);
  ASSERT_TRUE(file) << kShippedIcon;
  const std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  ASSERT_GE(bytes.size(), 8u);
  EXPECT_EQ(bytes.substr(0, 4), "icns");
  // The length in the header counts the whole file, its own 8 bytes included.
  EXPECT_EQ(BigEndian(bytes, 4), bytes.size());

  // Entry types that hold a picture (PNG or raw), as opposed to a table of contents or the like.
  const std::set<std::string> imageTypes = {"ic07", "ic08", "ic09", "ic10", "ic11", "ic12",
                                            "ic13", "ic14", "is32", "il32", "ih32", "it32"};
  const std::map<std::string, UInt32> kPngSides = {
      {"ic07", 128}, {"ic08", 256}, {"ic09", 512}, {"ic10", 1024}};
  const std::string pngSignature = "\x89PNG\r\n\x1a\n";
  int images = 0;
  std::size_t offset = 8;
  // Each entry is a 4-byte type and a 4-byte length that includes those 8 bytes, so an entry at 8
  // with length 40 puts the next at 48. A length of zero would keep the loop in place forever,
  // hence the minimum of 8 before the step.
  while (offset < bytes.size()) {
    ASSERT_LE(offset + 8, bytes.size()) << "entry header cut short at " << offset;
    const std::string type = bytes.substr(offset, 4);
    const UInt32 length = BigEndian(bytes, offset + 4);
    ASSERT_GE(length, 8u) << type;
    ASSERT_LE(offset + length, bytes.size()) << type << " runs past the end";
    if (imageTypes.count(type) != 0) {
      ++images;
      if (const auto side = kPngSides.find(type); side != kPngSides.end()) {
        // The 24 bytes are the PNG signature (8), the chunk length (4), the chunk name (4), the
        // width (4) and the height (4). That puts the width 16 bytes into the picture and the
        // height 20.
        ASSERT_GE(length, 8u + 24u) << type;
        EXPECT_EQ(bytes.substr(offset + 8, pngSignature.size()), pngSignature) << type;
        // IHDR comes first: width and height of the picture.
        EXPECT_EQ(BigEndian(bytes, offset + 8 + 16), side->second) << type;
        EXPECT_EQ(BigEndian(bytes, offset + 8 + 20), side->second) << type;
      }
    }
    offset += length;
  }
  EXPECT_EQ(offset, bytes.size());
  EXPECT_GE(images, 1);
}

}  // namespace
}  // namespace props
