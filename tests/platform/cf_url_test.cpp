/*
 * Checks how file paths and CFURL objects turn into each other through percent-encoded URL text,
 * path strings and raw file system bytes. The tests build URLs from POSIX paths or bytes and read
 * them back, with FileSystemPath doing the trip to a path string. Inputs that have no valid URL or
 * path must give null or false instead of a partial result.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "cf_test_support.h"

namespace {

std::string FileSystemPath(CFURLRef url) {
  const Owned<CFStringRef> path(CFURLCopyFileSystemPath(url, kCFURLPOSIXPathStyle));
  return TextOf(path.get());
}

TEST(CFURL, FilePathsRoundTripWithPercentEncodedText) {
  const struct {
    const char* path;
    bool isDirectory;
    const char* text;
    const char* pathBack;
  } cases[] = {
      {"/tmp/plain", false, "file:///tmp/plain", "/tmp/plain"},
      {"/Library/Audio/Plug-Ins/HAL/Zentavo Audio.driver", true,
       "file:///Library/Audio/Plug-Ins/HAL/Zentavo%20Audio.driver/",
       "/Library/Audio/Plug-Ins/HAL/Zentavo Audio.driver"},
      {"/a/b/", true, "file:///a/b/", "/a/b"},
      {"/", true, "file:///", "/"},
      {"/x/100%#?\xC3\xA9", false, "file:///x/100%25%23%3F%C3%A9", "/x/100%#?\xC3\xA9"},
  };
  for (const auto& c : cases) {
    const Owned<CFStringRef> path = MakeString(c.path);
    const Owned<CFURLRef> url(
        CFURLCreateWithFileSystemPath(nullptr, path.get(), kCFURLPOSIXPathStyle, c.isDirectory));
    ASSERT_NE(url, nullptr) << c.path;
    EXPECT_EQ(TextOf(CFURLGetString(url.get())), c.text);
    EXPECT_EQ(FileSystemPath(url.get()), c.pathBack);
    UInt8 buffer[256];
    ASSERT_TRUE(CFURLGetFileSystemRepresentation(url.get(), true, buffer, sizeof buffer));
    EXPECT_STREQ(reinterpret_cast<const char*>(buffer), c.pathBack);

    // Building from raw bytes must give an equal URL. The length comes from strlen, so the
    // terminating zero is not part of the path.
    const Owned<CFURLRef> fromBytes(CFURLCreateFromFileSystemRepresentation(
        nullptr, reinterpret_cast<const UInt8*>(c.path), static_cast<CFIndex>(strlen(c.path)),
        c.isDirectory));
    EXPECT_TRUE(CFEqual(fromBytes.get(), url.get())) << c.path;
  }
}

TEST(CFURL, RelativePathsAreTakenFromTheWorkingDirectory) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  const Owned<CFURLRef> url(
      CFURLCreateWithFileSystemPath(nullptr, CFSTR("some/file"), kCFURLPOSIXPathStyle, false));
  EXPECT_EQ(FileSystemPath(url.get()), std::string(cwd) + "/some/file");
}

TEST(CFURL, RejectsWhatItCannotRepresent) {
  EXPECT_EQ(CFURLCreateWithFileSystemPath(nullptr, CFSTR(""), kCFURLPOSIXPathStyle, false),
            nullptr);
  EXPECT_EQ(CFURLCreateWithFileSystemPath(nullptr, nullptr, kCFURLPOSIXPathStyle, false), nullptr);
  EXPECT_EQ(CFURLCreateWithFileSystemPath(nullptr, CFSTR("C:\\x"), kCFURLWindowsPathStyle, false),
            nullptr);
  const Owned<CFURLRef> url(
      CFURLCreateWithFileSystemPath(nullptr, CFSTR("/long/path"), kCFURLPOSIXPathStyle, false));
  // Ten bytes hold the characters of "/long/path" but not the terminating zero, so the conversion
  // must fail and leave an empty string in the buffer.
  UInt8 small[10];
  EXPECT_FALSE(CFURLGetFileSystemRepresentation(url.get(), true, small, sizeof small));
  EXPECT_EQ(small[0], 0);
  // File system bytes that are not text give a URL, but no path string.
  const UInt8 latin1[] = {'/', 'c', 'a', 'f', 0xE9};
  const Owned<CFURLRef> bytesUrl(
      CFURLCreateFromFileSystemRepresentation(nullptr, latin1, sizeof latin1, false));
  ASSERT_NE(bytesUrl, nullptr);
  // A lone 0xE9 is not valid UTF-8. It can still be escaped byte by byte as %E9, but it cannot be
  // decoded into a CFString.
  EXPECT_EQ(TextOf(CFURLGetString(bytesUrl.get())), "file:///caf%E9");
  EXPECT_EQ(CFURLCopyFileSystemPath(bytesUrl.get(), kCFURLPOSIXPathStyle), nullptr);
}

}  // namespace
