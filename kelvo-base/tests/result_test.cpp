/*
 * Checks how context wraps an error on its way up through nested calls, and how an OS error prints
 * its number. A negative input fails in parse_positive, passes through doubled and gains its
 * outermost text in check.
 */
#include <cerrno>

#include <gtest/gtest.h>

#include "kelvo/result.h"

namespace kelvo {
namespace {

Result<int> parse_positive(int v) {
  if (v <= 0) return Error("value must be positive").context("parsing input");
  return v;
}

Result<int> doubled(int v) {
  // On failure this returns the error with no context added, so the printed chain has three parts,
  // not four.
  KELVO_ASSIGN_OR_RETURN(int x, parse_positive(v));
  return x * 2;
}

Status check(int v) {
  KELVO_TRY(doubled(v).context("doubling"));
  return ok_status();
}

TEST(BaseResult, ChainPrintsOutermostFirst) {
  auto r = check(-1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "doubling: parsing input: value must be positive");
  EXPECT_EQ(r.error().message(), "doubling");
  EXPECT_EQ(r.error().root_cause(), "value must be positive");
  EXPECT_EQ(*doubled(4), 8);
}

TEST(BaseResult, OsErrorCarriesNumber) {
  Error e = Error::os(ENOENT, "failed opening /nope");
  EXPECT_EQ(e.to_string(), "failed opening /nope: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace kelvo
