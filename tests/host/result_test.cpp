/*
 * Checks that a Result holds either a value, even a move-only one, or the text given to Fail, and
 * that Status does the same without a value.
 */
#include "result.h"

#include <gtest/gtest.h>

#include <memory>

namespace plugin_host {
namespace {

Result<std::unique_ptr<int>> Parse(bool good) {
  if (!good) return Fail("not a number");
  return std::make_unique<int>(7);
}

TEST(Result, CarriesAValueOrTheReason) {
  auto good = Parse(true);
  ASSERT_TRUE(good);
  EXPECT_EQ(**good, 7);
  const std::unique_ptr<int> taken = std::move(good).value();  // a move-only value moves out
  EXPECT_EQ(*taken, 7);

  const auto bad = Parse(false);
  EXPECT_FALSE(bad);
  EXPECT_EQ(bad.error(), "not a number");

  // A default-constructed Status is success; failure has to be assigned through Fail.
  const Status done, failed = Fail("no such property");
  EXPECT_TRUE(done.ok());
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "no such property");
}

}  // namespace
}  // namespace plugin_host
