// Parsing of the tuning switches. The once-read accessors are checked in their own processes
// (switch_process_test.cpp), since a value read once stays for the life of the process.
#include <gtest/gtest.h>

#include <cstdlib>

#include "mlx_voxtral_realtime/darsk_backend/switches.h"

namespace mlx_voxtral_realtime::darsk_backend::switches {
namespace {

// Checks how the text of a switch becomes a value. The first three tests hand literals straight to
// the parsers, so the environment plays no part in them. The last one sets real variables and
// calls accessors that read them anew at each call, which is why one process can try many values
// in turn. It unsets the variables it used, because they would otherwise stay for whatever runs
// later in the same process.
TEST(DraftSwitchParsing, FlagTable) {
  // An unknown word gives no value rather than false, so a caller can tell "off" from "not
  // understood". Case is ignored and the ends are trimmed, Unicode spaces such as U+00A0 and
  // U+3000 included.
  const std::pair<const char*, std::optional<bool>> rows[] = {
      {"1", true},     {"on", true},       {" YeS ", true},  {"\tTrue\n", true},
      {"\u00a0on\u3000", true}, {"0", false}, {"no", false},   {"OFF", false},
      {"false", false}, {"", std::nullopt}, {"  ", std::nullopt}, {"2", std::nullopt},
      {"enable", std::nullopt}, {"y", std::nullopt}};
  for (const auto& [text, expected] : rows) EXPECT_EQ(parse_flag(text), expected) << text;
}

TEST(DraftSwitchParsing, CountTable) {
  struct Row {
    std::optional<std::string_view> text;
    CountParse kind;
    // Stays 0 for Unset and Invalid as well, so only kind tells a real "0" from a failure.
    uint64_t value;
  };
  // The largest accepted number is 2^64 - 1; one more is Invalid and is neither wrapped nor
  // clamped. One leading plus is allowed, a minus is not.
  const Row rows[] = {
      {std::nullopt, CountParse::Unset, 0},   {"16", CountParse::Value, 16},
      {" +100 ", CountParse::Value, 100},     {"0", CountParse::Value, 0},
      {"", CountParse::Invalid, 0},           {"+", CountParse::Invalid, 0},
      {"-", CountParse::Invalid, 0},          {"-3", CountParse::Invalid, 0},
      {"++3", CountParse::Invalid, 0},        {"1.5", CountParse::Invalid, 0},
      {"18446744073709551615", CountParse::Value, 18446744073709551615ull},
      {"18446744073709551616", CountParse::Invalid, 0}, {"abc", CountParse::Invalid, 0}};
  for (const Row& r : rows) {
    const ParsedCount c = parse_count(r.text);
    EXPECT_EQ(c.kind, r.kind) << (r.text ? *r.text : "unset");
    EXPECT_EQ(c.value, r.value) << (r.text ? *r.text : "unset");
  }
}

TEST(DraftSwitchParsing, TokenIdExactFlagDtypeAndMmapMode) {
  EXPECT_EQ(parse_token_id("-0"), 0);
  EXPECT_EQ(parse_token_id(" -5 "), -5);
  EXPECT_EQ(parse_token_id("+7"), 7);
  EXPECT_EQ(parse_token_id("2147483647"), 2147483647);
  // Written as a subtraction because 2147483648 does not fit an int, and the minus sign is applied
  // only after the literal has its type.
  EXPECT_EQ(parse_token_id("-2147483648"), -2147483647 - 1);
  EXPECT_EQ(parse_token_id("2147483648"), std::nullopt);
  EXPECT_EQ(parse_token_id(""), std::nullopt);
  EXPECT_EQ(parse_token_id("1e3"), std::nullopt);

  // Unlike parse_flag, this neither trims nor folds case, and it has no third outcome: whatever it
  // does not accept is false.
  EXPECT_TRUE(parse_exact_flag("yes"));
  EXPECT_FALSE(parse_exact_flag(" yes "));
  EXPECT_FALSE(parse_exact_flag("YES"));
  EXPECT_FALSE(parse_exact_flag("ON"));
  EXPECT_FALSE(parse_exact_flag(std::nullopt));

  EXPECT_EQ(parse_session_dtype("FLOAT32"), kelvo_mlx::DType::Float32);
  EXPECT_EQ(parse_session_dtype("f32"), kelvo_mlx::DType::Float32);
  // Case is folded but spaces are not trimmed, so the leading blank makes this an unknown word and
  // gives the default.
  EXPECT_EQ(parse_session_dtype(" float32"), kelvo_mlx::DType::Float16);
  EXPECT_EQ(parse_session_dtype(std::nullopt), kelvo_mlx::DType::Float16);

  EXPECT_EQ(parse_mmap_weights_mode("OFF"), MmapWeightsMode::Disabled);
  EXPECT_EQ(parse_mmap_weights_mode("yes"), MmapWeightsMode::ForceCreate);
  EXPECT_EQ(parse_mmap_weights_mode("sometimes"), MmapWeightsMode::AutoExisting);
  EXPECT_EQ(parse_mmap_weights_mode(std::nullopt), MmapWeightsMode::AutoExisting);
  EXPECT_EQ(mmap_weights_mode_text(MmapWeightsMode::ForceCreate), "force_create");
}

// Per-use switches see every change of the environment.
TEST(DraftSwitchParsing, PerUseSwitchesFollowTheEnvironment) {
  struct Row {
    const char* value;  // nullptr: unset
    std::optional<uint64_t> cache_mb;
    // Values under 32 are not raised to 32 but dropped for the default: "31" gives 96, "32" gives
    // 32.
    uint64_t window_frames;
    // Here "0" becomes 1, and a set value may exceed the configured 750. Unset, the configured
    // window is capped at 240.
    uint64_t sliding_window;  // with a configured encoder window of 750
  };
  const Row rows[] = {
      {nullptr, 128, 96, 240}, {"0", std::nullopt, 96, 1}, {"abc", 128, 96, 240},
      {"31", 31, 96, 31},      {"32", 32, 32, 32},         {"1000", 1000, 1000, 1000}};
  config::ModelConfigSummary summary;
  summary.encoder_sliding_window = 750;
  for (const Row& r : rows) {
    // The three variables get the same text, so one row shows how differently they treat it.
    for (const char* name : {"KELVO_DARSK_CACHE_LIMIT_MB", "KELVO_DARSK_REALTIME_ENCODER_WINDOW_FRAMES",
                             "KELVO_MLX_ENCODER_SLIDING_WINDOW_TOKENS"}) {
      if (r.value) {
        ::setenv(name, r.value, 1);
      } else {
        ::unsetenv(name);
      }
    }
    const std::string label = r.value ? r.value : "unset";
    EXPECT_EQ(mlx_cache_limit_mb(), r.cache_mb) << label;
    EXPECT_EQ(realtime_encoder_window_frames(), r.window_frames) << label;
    EXPECT_EQ(encoder_sliding_window(&summary), r.sliding_window) << label;
  }
  ::unsetenv("KELVO_MLX_ENCODER_SLIDING_WINDOW_TOKENS");
  // The last row left 1000 in the variable, which would win over the summary had it not been unset
  // just above. A configured 100 is under the cap of 240 and is kept.
  summary.encoder_sliding_window = 100;
  EXPECT_EQ(encoder_sliding_window(&summary), 100u);
  EXPECT_EQ(encoder_sliding_window(nullptr), 240u);
  ::unsetenv("KELVO_DARSK_CACHE_LIMIT_MB");
  ::unsetenv("KELVO_DARSK_REALTIME_ENCODER_WINDOW_FRAMES");

  ::setenv("KELVO_DARSK_TOKEN_HISTOGRAM_FILE", "  /tmp/h.jsonl ", 1);
  EXPECT_EQ(token_histogram_file(), "/tmp/h.jsonl");
  ::setenv("KELVO_DARSK_TOKEN_HISTOGRAM_FILE", "   ", 1);
  EXPECT_EQ(token_histogram_file(), std::nullopt);
  ::unsetenv("KELVO_DARSK_TOKEN_HISTOGRAM_FILE");
  ::setenv("KELVO_DARSK_SPEC_TRACE", "On", 1);
  EXPECT_EQ(env_flag_value("KELVO_DARSK_SPEC_TRACE"), true);
  ::setenv("KELVO_DARSK_SPEC_TRACE", "\xff", 1);
  // The byte 0xFF cannot occur in UTF-8, and such a value reads as no value.
  EXPECT_EQ(env_flag_value("KELVO_DARSK_SPEC_TRACE"), std::nullopt);
  ::unsetenv("KELVO_DARSK_SPEC_TRACE");
}

}  // namespace
}  // namespace mlx_voxtral_realtime::darsk_backend::switches
