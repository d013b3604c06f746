/*
 * Checks that constant CFUUIDs are shared per value, even when several threads ask at once, while
 * created ones are separate objects that compare equal by content. Parsing and printing of the
 * text form are covered too. PlugInType supplies the reference value, which is compared by pointer
 * for identity and by CFEqual or bytes for content.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "cf_test_support.h"

namespace {

CFUUIDRef PlugInType() {
  return CFUUIDGetConstantUUIDWithBytes(nullptr, 0x44, 0x3A, 0xBA, 0xB8, 0xE7, 0xB3, 0x49, 0x1A,
                                        0xB9, 0x85, 0xBE, 0xB9, 0x18, 0x70, 0x30, 0xDB);
}

TEST(CFUUID, ConstantsAreInternedPerValue) {
  // Both calls must return the same pointer. The other value differs in its last byte alone, 0xDC
  // instead of 0xDB, and must still get an object of its own.
  EXPECT_EQ(PlugInType(), PlugInType());
  const CFUUIDRef other =
      CFUUIDGetConstantUUIDWithBytes(nullptr, 0x44, 0x3A, 0xBA, 0xB8, 0xE7, 0xB3, 0x49, 0x1A, 0xB9,
                                     0x85, 0xBE, 0xB9, 0x18, 0x70, 0x30, 0xDC);
  EXPECT_NE(other, PlugInType());
  EXPECT_FALSE(CFEqual(other, PlugInType()));
}

TEST(CFUUID, InterningIsSafeAcrossThreads) {
  std::vector<std::thread> threads;
  CFUUIDRef seen[8] = {};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&seen, t] {
      for (int i = 0; i < 200; ++i) {
        // The byte i % 7 makes seven values that all eight threads request at the same time. The
        // last one is 199 % 7 = 3, so the slots of seen must end up with one common pointer. Each
        // thread writes its own slot, so seen needs no lock.
        seen[t] = CFUUIDGetConstantUUIDWithBytes(nullptr, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9,
                                                 static_cast<UInt8>(i % 7), 9);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const CFUUIDRef uuid : seen) EXPECT_EQ(uuid, seen[0]);  // each thread ended on i = 199
}

TEST(CFUUID, CreatedFromBytesIsNewAndEqualToTheConstant) {
  const CFUUIDBytes bytes = CFUUIDGetUUIDBytes(PlugInType());
  const Owned<CFUUIDRef> created(CFUUIDCreateFromUUIDBytes(nullptr, bytes));
  ASSERT_NE(created, nullptr);
  EXPECT_NE(created.get(), PlugInType());
  EXPECT_EQ(CFGetRetainCount(created.get()), 1);
  EXPECT_TRUE(CFEqual(created.get(), PlugInType()));
  const CFUUIDBytes back = CFUUIDGetUUIDBytes(created.get());
  EXPECT_EQ(std::memcmp(&back, &bytes, sizeof bytes), 0);
  EXPECT_EQ(bytes.byte0, 0x44);
  EXPECT_EQ(bytes.byte15, 0xDB);
}

TEST(CFUUID, ParsesAndPrintsTheCanonicalText) {
  // Parsing accepts mixed case, while printing gives upper case, so the text that comes back
  // differs from the input.
  const Owned<CFUUIDRef> parsed(
      CFUUIDCreateFromString(nullptr, CFSTR("443abab8-E7B3-491a-B985-beb9187030DB")));
  ASSERT_NE(parsed, nullptr);
  EXPECT_TRUE(CFEqual(parsed.get(), PlugInType()));
  const Owned<CFStringRef> text(CFUUIDCreateString(nullptr, parsed.get()));
  EXPECT_EQ(TextOf(text.get()), "443ABAB8-E7B3-491A-B985-BEB9187030DB");

  const char* const malformed[] = {
      "",
      "443ABAB8-E7B3-491A-B985-BEB9187030D",    // one digit short
      "443ABAB8-E7B3-491A-B985-BEB9187030DB0",  // one too many
      "443ABAB8E-7B3-491A-B985-BEB9187030DB",   // hyphen misplaced
      "443ABAB8-E7B3-491A-B985-BEB9187030DG",   // not hex
      "443ABAB8 E7B3 491A B985 BEB9187030DB",
      "{443ABAB8-E7B3-491A-B985-BEB9187030D}",
  };
  for (const char* text : malformed) {
    const Owned<CFStringRef> string = MakeString(text);
    EXPECT_EQ(CFUUIDCreateFromString(nullptr, string.get()), nullptr) << text;
  }
}

}  // namespace
