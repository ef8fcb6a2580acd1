/*
 * Checks how calibrate-live reads its flags and in which order it reports errors. The parser is
 * called directly for values and messages, and the whole command once, to show that a bad option
 * is reported ahead of anything else. The environment is a fixed map, so variables of the machine
 * play no part.
 */
#include "orvik_helper/calibrate_command.h"

#include <gtest/gtest.h>

namespace orvik_helper {
namespace {

using libkelvo_core::Environment;

TEST(CliCalibrate, FlagsFillTheSettings) {
  const Environment env = Environment::from_map({{"HOME", "/nonexistent-cli-home"}});
  // The argument after --fixture is its value even though it starts with dashes, and a leading
  // plus sign is accepted in a number.
  auto s = parse_calibrate_live_args({"--json", "--fixture", "--odd.wav", "--max-duration-ms", "+5000"}, env);
  ASSERT_TRUE(s.ok()) << s.error().to_string();
  EXPECT_TRUE(s->json);
  EXPECT_EQ(s->fixture, std::filesystem::path("--odd.wav"));
  EXPECT_EQ(s->max_duration_ms, 5000u);
  EXPECT_FALSE(s->mock);
  EXPECT_FALSE(s->fast_live_rtf.has_value());
  EXPECT_TRUE(s->settings.refine_enabled);

  // A flag without a value at the end of the list is ignored, not refused.
  auto last = parse_calibrate_live_args({"--max-duration-ms"}, env);
  ASSERT_TRUE(last.ok());
  EXPECT_FALSE(last->max_duration_ms.has_value());

  struct Case {
    const char* value;
    const char* error;
  } cases[] = {
      {"-1", "--max-duration-ms must be a whole number of milliseconds ≥ 0, got '-1'"},
      {"", "--max-duration-ms must be a whole number of milliseconds ≥ 0, got ''"},
      {"1.5", "--max-duration-ms must be a whole number of milliseconds ≥ 0, got '1.5'"},
      {"+", "--max-duration-ms must be a whole number of milliseconds ≥ 0, got '+'"},
      {"99999999999999999999", "--max-duration-ms must be in 1000..=300000, got 99999999999999999999"},
  };
  // The last case consists of digits only but overflows, so it gets the range error with its
  // digits as typed instead of the whole-number error.
  for (const auto& c : cases) {
    auto r = parse_calibrate_live_args({"--max-duration-ms", c.value}, env);
    ASSERT_FALSE(r.ok()) << c.value;
    EXPECT_EQ(r.error().to_string(), c.error);
  }
}

TEST(CliCalibrate, OptionErrorsComeBeforeTheBackend) {
  const Environment env = Environment::from_map({{"HOME", "/nonexistent-cli-home"}});
  // 500 is a whole number below the lower limit of 1000, so it passes the number check and fails
  // the range check.
  auto r = calibrate_live_command({"--max-duration-ms", "500"}, env);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "--max-duration-ms must be in 1000..=300000, got 500");
}

}  // namespace
}  // namespace orvik_helper
