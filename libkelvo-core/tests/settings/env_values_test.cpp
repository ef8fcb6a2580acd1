/*
 * Pins down the exact text rules for settings: trimming, lowercasing, flag and kill-switch words,
 * integer parsing, mode names and command-line lookup. Most tests run a table of inputs against
 * expected results and print the input on failure. The environment tests build an Environment from
 * a literal map, and names such as UNSET are left out of it to stand for missing variables. In the
 * readers that take two names, the first is the current one and the second a legacy fallback.
 */
#include "libkelvo_core/settings/env_values.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvo/warning.h"
#include "libkelvo_core/settings/cli_flags.h"
#include "libkelvo_core/settings/modes.h"
#include "libkelvo_core/settings/parse_int.h"

namespace libkelvo_core {
namespace {

// Only the ends are trimmed: the space inside "x y" survives, and a string made wholly of white
// space becomes empty.
TEST(SettingsTextRules, TrimRemovesUnicodeWhiteSpaceOnly) {
  struct Case { std::string in, out; };
  const std::vector<Case> cases = {
      {"  x  ", "x"},
      {"\t\n\v\f\rx\r\n", "x"},
      {"\u00a0\u2003x y\u3000\u2029", "x y"},
      {"\u0085x\u202f", "x"},
      {"\u200bx", "\u200bx"},  // zero-width space is not white space
      {"\u00e9", "\u00e9"},
      {" \u3000 ", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(trim_unicode_whitespace(c.in), c.out) << c.in;
}

// The accented capital stays as it is because neither of its UTF-8 bytes falls in the range A to
// Z.
TEST(SettingsTextRules, LowercaseMapsOnlyAsciiLetters) {
  EXPECT_EQ(ascii_lowercase("TRUE On \u00c9Z"), "true on \u00c9z");
}

// Anything outside the four accepted words is simply false, so a typo such as "truee" can't be
// told from "off". With no trimming, " 1" is false too.
TEST(SettingsTextRules, PlainFlagIsUntrimmedAndCaseInsensitive) {
  for (const char* on : {"1", "on", "yes", "true", "TRUE", "Yes", "oN"})
    EXPECT_TRUE(parse_env_flag_value(on)) << on;
  for (const char* off : {"", "0", "off", " 1", "1 ", "y", "enabled", "truee"})
    EXPECT_FALSE(parse_env_flag_value(off)) << off;
}

// Unlike the plain flag, this parser trims first and keeps unrecognised text apart from Off. Empty
// text is therefore Invalid here, where the plain flag reads it as false.
TEST(SettingsTextRules, KillSwitchValues) {
  struct Case { const char* in; KillSwitchValue want; };
  const std::vector<Case> cases = {
      {"1", KillSwitchValue::On},       {" ON ", KillSwitchValue::On},
      {"True\n", KillSwitchValue::On},  {"yes", KillSwitchValue::On},
      {"0", KillSwitchValue::Off},      {"\tNo", KillSwitchValue::Off},
      {"OFF", KillSwitchValue::Off},    {"false", KillSwitchValue::Off},
      {"", KillSwitchValue::Invalid},   {"maybe", KillSwitchValue::Invalid},
      {"o n", KillSwitchValue::Invalid}, {"2", KillSwitchValue::Invalid},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_env_flag_default_on_value(c.in), c.want) << c.in;
}

TEST(SettingsEnvReaders, FlagReadersOverCurrentAndLegacyNames) {
  // BAD holds malformed UTF-8: 0xC3 opens a two-byte sequence, but 0x28 is not a continuation
  // byte. It stands for a variable that is set but unreadable.
  Environment env = Environment::from_map({{"A", "yes"},
                                           {"B", "no"},
                                           {"BAD", "\xc3\x28"},
                                           {"LEGACY_ON", "1"},
                                           {"SPACED", " true "}});
  EXPECT_EQ(process_env_flag(env, "A"), true);
  EXPECT_EQ(process_env_flag(env, "B"), false);
  EXPECT_EQ(process_env_flag(env, "BAD"), std::nullopt);
  EXPECT_EQ(process_env_flag(env, "UNSET"), std::nullopt);

  // The legacy name counts only when the current one is absent. A readable "no" in B beats the
  // legacy "1", and an unreadable BAD gives no value instead of falling through.
  EXPECT_EQ(process_renamed_env_flag(env, "UNSET", "LEGACY_ON"), true);
  EXPECT_EQ(process_renamed_env_flag(env, "B", "LEGACY_ON"), false);
  EXPECT_EQ(process_renamed_env_flag(env, "BAD", "LEGACY_ON"), std::nullopt);
  EXPECT_EQ(process_renamed_env_flag(env, "UNSET", "UNSET2"), std::nullopt);

  // The default passed here is the opposite of the expected result, which proves that the text
  // decided. " true " counts as true, so this reader tolerates the outer spaces that the plain
  // flag rejects.
  EXPECT_TRUE(process_renamed_env_bool(env, "SPACED", "UNSET", false));
  EXPECT_FALSE(process_renamed_env_bool(env, "B", "LEGACY_ON", true));
  EXPECT_TRUE(process_renamed_env_bool(env, "UNSET", "LEGACY_ON", false));
  EXPECT_TRUE(process_renamed_env_bool(env, "BAD", "B", true));  // legacy not consulted
  EXPECT_FALSE(process_renamed_env_bool(env, "UNSET", "UNSET2", false));
}

TEST(SettingsEnvReaders, PositiveCount) {
  // BIG is 2^64, one more than a 64-bit count can hold. Zero, malformed, overflowing and unset
  // values all end up as the same empty result.
  Environment env = Environment::from_map({{"N", "42"},
                                           {"PLUS", "+7"},
                                           {"ZERO", "0"},
                                           {"BLANK", " 4"},
                                           {"NEG", "-4"},
                                           {"BIG", "18446744073709551616"},
                                           {"EMPTY", ""}});
  EXPECT_EQ(process_env_positive_usize(env, "N"), 42u);
  EXPECT_EQ(process_env_positive_usize(env, "PLUS"), 7u);
  for (const char* name : {"ZERO", "BLANK", "NEG", "BIG", "EMPTY", "UNSET"})
    EXPECT_EQ(process_env_positive_usize(env, name), std::nullopt) << name;
}

TEST(SettingsEnvReaders, KillSwitchWarnsOnlyForInvalidReadableText) {
  Environment env = Environment::from_map(
      {{"K_OFF", "off"}, {"K_BAD", "nah"}, {"K_RAW", "\xff"}, {"K_LEGACY", "0"}});
  // The capture must exist before the first call, and its events add up across calls. The empty
  // check therefore covers the four calls before it, and the single event later belongs to the
  // fifth.
  kelvo::ScopedWarningCapture warnings;
  EXPECT_FALSE(process_kill_switch(env, "K_OFF"));
  EXPECT_TRUE(process_kill_switch(env, "K_UNSET"));
  // 0xFF can't occur in valid UTF-8, so K_RAW is unreadable. Had the legacy "0" been consulted,
  // the result would be false; true shows that the switch keeps its default.
  EXPECT_TRUE(process_kill_switch(env, "K_RAW", "K_LEGACY"));
  EXPECT_FALSE(process_kill_switch(env, "K_UNSET", "K_LEGACY"));
  EXPECT_TRUE(warnings.events().empty());
  // K_CURRENT is not in the map, so the text comes from K_BAD. The warning still reports the
  // current name, paired with the legacy value.
  EXPECT_TRUE(process_kill_switch(env, "K_CURRENT", "K_BAD"));
  ASSERT_EQ(warnings.events().size(), 1u);
  EXPECT_EQ(warnings.events()[0].field("environment_variable"), "K_CURRENT");
  EXPECT_EQ(warnings.events()[0].field("value"), "nah");
}

// Fields that don't apply to a row are filled with 0 or an empty string and never compared.
struct IntCase {
  std::string text;
  bool ok;
  int64_t value;          // when ok
  std::string reason;     // when not ok
};

// Compared as whole strings, so any rewording breaks the tests. The empty-string text is for
// zero-length input only; a lone sign reports an invalid digit.
constexpr const char* kEmpty = "cannot parse integer from empty string";
constexpr const char* kDigit = "invalid digit found in string";
constexpr const char* kLarge = "number too large to fit in target type";
constexpr const char* kSmall = "number too small to fit in target type";

// A template because the parsers return different integer types. A failed ASSERT leaves only this
// function: the remaining rows are skipped, but the calling test carries on.
template <typename Parse>
void check_int_cases(Parse parse, const std::vector<IntCase>& cases) {
  for (const IntCase& c : cases) {
    auto r = parse(c.text);
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << "'" << c.text << "': " << r.error().to_string();
      EXPECT_EQ(static_cast<int64_t>(*r), c.value) << c.text;
    } else {
      ASSERT_FALSE(r.ok()) << "'" << c.text << "' parsed";
      EXPECT_EQ(r.error().to_string(), c.reason) << c.text;
    }
  }
}

TEST(SettingsParseInt, UnsignedSixtyFour) {
  auto parse = [](const std::string& t) { return parse_u64(t); };
  // Unsigned parsing accepts a leading plus but no minus, not even "-0". In the last row, nineteen
  // nines still fit in 64 bits and the twentieth overflows, so the error is raised before the x is
  // reached.
  std::vector<IntCase> cases = {
      {"0", true, 0, ""},
      {"+5000", true, 5000, ""},
      {"007", true, 7, ""},
      {"", false, 0, kEmpty},
      {"+", false, 0, kDigit},
      {"-", false, 0, kDigit},
      {"-1", false, 0, kDigit},
      {"-0", false, 0, kDigit},
      {" 1", false, 0, kDigit},
      {"1 ", false, 0, kDigit},
      {"1x", false, 0, kDigit},
      {"++1", false, 0, kDigit},
      {"0x10", false, 0, kDigit},
      {"18446744073709551616", false, 0, kLarge},
      {"99999999999999999999x", false, 0, kLarge},  // overflow comes before the x
  };
  check_int_cases(parse, cases);
  // Checked outside the table because 2^64 - 1 doesn't fit the signed value field of IntCase.
  auto max = parse_u64("18446744073709551615");
  ASSERT_TRUE(max.ok());
  EXPECT_EQ(*max, UINT64_MAX);
}

TEST(SettingsParseInt, UnsignedThirtyTwo) {
  auto parse = [](const std::string& t) { return parse_u32(t); };
  check_int_cases(parse, {{"4294967295", true, 4294967295LL, ""},
                          {"4294967296", false, 0, kLarge},
                          {"-1", false, 0, kDigit},
                          {"", false, 0, kEmpty}});
}

TEST(SettingsParseInt, SignedThirtyTwo) {
  auto parse = [](const std::string& t) { return parse_i32(t); };
  // The range is lopsided: -2147483648 parses while 2147483648 is too large, so a parser can't
  // build the positive magnitude in 32 bits and negate it afterwards.
  check_int_cases(parse, {{"+7", true, 7, ""},
                          {"-7", true, -7, ""},
                          {"-0", true, 0, ""},
                          {"2147483647", true, 2147483647LL, ""},
                          {"-2147483648", true, -2147483648LL, ""},
                          {"2147483648", false, 0, kLarge},
                          {"-2147483649", false, 0, kSmall},
                          {"-", false, 0, kDigit},
                          {"+", false, 0, kDigit},
                          {"--1", false, 0, kDigit},
                          {"-1a", false, 0, kDigit},
                          {"", false, 0, kEmpty}});
}

TEST(SettingsModes, SessionModeParseIsLenient) {
  struct Case { const char* in; RealtimeSessionMode want; };
  for (const Case& c : std::vector<Case>{{"live", RealtimeSessionMode::Live},
                                         {" BATCH\t", RealtimeSessionMode::Batch},
                                         {"\u00a0Live\u3000", RealtimeSessionMode::Live}}) {
    auto r = parse_realtime_session_mode(c.in);
    ASSERT_TRUE(r.ok()) << c.in;
    EXPECT_EQ(*r, c.want) << c.in;
  }
  for (const char* bad : {"", " lives ", "li ve"}) {
    auto r = parse_realtime_session_mode(bad);
    ASSERT_FALSE(r.ok()) << bad;
    // The message quotes the input as given, so " lives " keeps its outer spaces although matching
    // ignores them.
    EXPECT_EQ(r.error().to_string(), std::string("mode must be 'live' or 'batch', got: ") + bad);
  }
  EXPECT_EQ(realtime_session_mode_name(RealtimeSessionMode::Batch), "batch");
  EXPECT_EQ(realtime_session_mode_name(RealtimeSessionMode::Live), "live");
}

// Unlike the session mode, neither case nor surrounding spaces are forgiven.
TEST(SettingsModes, TimestampModeParseIsExact) {
  auto activity = parse_timestamp_mode("activity");
  ASSERT_TRUE(activity.ok());
  EXPECT_EQ(*activity, TimestampMode::Activity);
  auto alignment = parse_timestamp_mode("alignment");
  ASSERT_TRUE(alignment.ok());
  EXPECT_EQ(*alignment, TimestampMode::Alignment);
  for (const char* bad : {"Activity", " activity", "activity ", ""}) {
    auto r = parse_timestamp_mode(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().to_string(), std::string("timestamps must be 'activity', got: ") + bad);
  }
}

TEST(SettingsModes, TailTrimNames) {
  EXPECT_EQ(tail_trim_mode_name(TailTrimMode::Off), "off");
  EXPECT_EQ(tail_trim_mode_name(TailTrimMode::Shadow), "shadow");
  EXPECT_EQ(tail_trim_mode_name(TailTrimMode::On), "on");
}

// The value is whatever argument follows the first match. Here the first "--kind" yields "--json",
// and the later "refined" is ignored. The same "--json" still counts as a present flag, since
// has_flag compares whole arguments without regard to position.
TEST(SettingsCliFlags, FirstOccurrenceWinsAndValuesMayLookLikeFlags) {
  const std::vector<std::string> args = {"list", "--kind", "--json", "--kind", "refined",
                                         "--name"};
  EXPECT_TRUE(cli::has_flag(args, "--json"));
  EXPECT_TRUE(cli::has_flag(args, "list"));
  EXPECT_FALSE(cli::has_flag(args, "--JSON"));
  EXPECT_FALSE(cli::has_flag(args, "--js"));
  EXPECT_EQ(cli::flag_value(args, "--kind"), "--json");
  EXPECT_EQ(cli::flag_value(args, "--name"), std::nullopt);  // last argument
  EXPECT_EQ(cli::flag_value(args, "--all"), std::nullopt);
  EXPECT_EQ(cli::flag_value(std::vector<std::string>{}, "--kind"), std::nullopt);
}

}  // namespace
}  // namespace libkelvo_core
