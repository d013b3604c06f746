/*
 * Checks that OpenLibrary tries file names in turn and fills the function pointers given through
 * Bind. It returns an empty string on success and otherwise a message with the purpose, the file
 * and the cause.
 */
#include "lazy_library.h"

#include <gtest/gtest.h>

#include <string>

namespace plugin_host {
namespace {

TEST(LazyLibrary, SetsEveryFunctionFromTheFirstFileThatLoads) {
  double (*cosine)(double) = nullptr;
  // The first name must fail without ending the search, so the cosine can only come from the
  // second.
  const char* files[] = {"libzentavo-no-such-library.so.9", "libm.so.6"};
  const LibraryFunction functions[] = {Bind(cosine, "cos")};
  EXPECT_EQ(OpenLibrary("the test needs libm", files, functions), "");
  ASSERT_NE(cosine, nullptr);
  EXPECT_EQ(cosine(0.0), 1.0);
}

TEST(LazyLibrary, SaysWhatNeededItWhenTheLibraryOrAFunctionIsMissing) {
  void (*function)() = nullptr;
  const LibraryFunction functions[] = {Bind(function, "zentavo_no_such_function")};
  // clang-format off
  const struct { const char* file; const char* reason; } cases[] = {
      {"libzentavo-no-such-library.so.9", "libzentavo-no-such-library.so.9: cannot open shared object file"},
      {"libm.so.6", "it has no function zentavo_no_such_function"},
  };
  // clang-format on
  for (const auto& c : cases) {
    const char* files[] = {c.file};
    const std::string why = OpenLibrary("the plot needs it", files, functions);
    // Finding the text at position 0 makes this a test of how the message begins.
    EXPECT_EQ(
        why.rfind(std::string("the plot needs it (") + c.file + "), which could not be loaded: ",
                  0),
        0u)
        << why;
    EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    EXPECT_EQ(function, nullptr) << c.file;
  }
}

}  // namespace
}  // namespace plugin_host
