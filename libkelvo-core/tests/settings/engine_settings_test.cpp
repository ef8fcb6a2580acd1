/*
 * Checks how the engine settings are read from environment variables: the defaults, the names
 * looked up and their order, what accepted and rejected texts do to the record, and the warnings
 * raised. The tests hand from_env an Environment made from a map, or one whose lookup function
 * records the names it is asked for. The large table applies a row's change to the defaults and
 * compares the whole record, so a variable that also disturbs another field fails. Warnings are
 * collected by a scoped capture that has to exist before the read. The last tests carry the record
 * on into the refined configuration and the range check for the draft engine.
 */
#include "libkelvo_core/settings/engine_settings.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "kelvo/warning.h"
#include "libkelvo_core/model/dirs.h"

namespace libkelvo_core {
namespace {

using Vars = std::map<std::string, std::string>;

// A home that does not exist, so the refined model directory resolves to the models directory.
constexpr const char* kHome = "/nonexistent-kelvo-test-home";
// Neither byte can occur in UTF-8, so a variable holding this is set but unreadable as text. The
// text variables tried with it in the table keep their defaults without a warning, while the
// refined model directory and the start sound keep the bytes as they are.
const char* const kNotUtf8 = "\xff\xfe";

Environment env_with(Vars vars) {
  // emplace does not replace a HOME the caller has already put in vars. Some HOME is needed
  // because the default refined model directory is built from it and the tests compare the whole
  // record.
  vars.emplace("HOME", kHome);
  return Environment::from_map(std::move(vars));
}

template <typename T>
std::string show(const std::optional<T>& v) {
  // An absent value and a string that reads none print alike. That does not affect any result,
  // since the text only goes into failure messages and the comparisons use the records themselves.
  if (!v) return "none";
  std::ostringstream out;
  out << *v;
  return out.str();
}

// Field-by-field text of a record, so that a failed comparison says which field differs.
std::string describe(const EngineSettings& s) {
  // Flags print as 0 and 1, because boolalpha is not set. A new settings field has to be added
  // here by hand; a field missing from this text can make a comparison fail with two printed
  // records that look the same.
  std::ostringstream out;
  out << "draft_model_id=" << s.draft_model_id << " model_dir=" << show(s.model_dir)
      << " model_dir_from_env=" << s.model_dir_from_env
      << " transcription_delay_ms=" << show(s.transcription_delay_ms)
      << " default_mode=" << realtime_session_mode_name(s.default_mode)
      << " refine_enabled=" << s.refine_enabled << " refine_min_ram_gib=" << s.refine_min_ram_gib
      << " refine_idle_unload_secs=" << s.refine_idle_unload_secs
      << " refine_parallel_stop_decode=" << s.refine_parallel_stop_decode
      << " refine_on_pause=" << s.refine_on_pause
      << " refine_start_delay_ms=" << s.refine_start_delay_ms
      << " tail_trim=" << tail_trim_mode_name(s.tail_trim)
      << " refine_model_dir=" << s.refine_model_dir
      << " refine_language=" << show(s.refine_language)
      << " streaming_encoder=" << s.streaming_encoder
      << " streaming_partial_decode=" << s.streaming_partial_decode
      << " partial_decode_every_n_commits=" << s.partial_decode_every_n_commits
      << " partial_decode_after_first_delta_every_n_commits="
      << show(s.partial_decode_after_first_delta_every_n_commits)
      << " partial_decode_max_new_tokens=" << show(s.partial_decode_max_new_tokens)
      << " streaming_min_feed_tokens=" << s.streaming_min_feed_tokens
      << " live_decoder_window_tokens=" << show(s.live_decoder_window_tokens)
      << " min_decoder_window_tokens=" << s.min_decoder_window_tokens
      << " draft_redecode_bound_ms=" << s.draft_redecode_bound_ms
      << " refine_stop_bound_ms=" << s.refine_stop_bound_ms
      << " reread_arm_ms=" << show(s.reread_arm_ms)
      << " held_tail_release_ms=" << s.held_tail_release_ms << " vad_enabled=" << s.vad_enabled
      << " refine_fallback_alert=" << s.refine_fallback_alert
      << " response_debug_every_commit=" << s.response_debug_every_commit
      << " relaxed_initial_draft_partial=" << s.relaxed_initial_draft_partial
      << " draft_first_delta_every_commit=" << s.draft_first_delta_every_commit
      << " defer_realtime_ingest_until_partial_decode="
      << s.defer_realtime_ingest_until_partial_decode << " draft_metrics=" << s.draft_metrics
      << " model_mirror_url=" << show(s.model_mirror_url)
      << " calibration_fixture=" << show(s.calibration_fixture)
      << " start_sound=" << show(s.start_sound);
  return out.str();
}

TEST(SettingsDefaults, EmptyEnvironmentGivesTheDocumentedDefaults) {
  Environment env = env_with({});
  // Begins as a default-built record, so the fields not assigned below, such as refine_language,
  // reread_arm_ms and draft_metrics, are compared with the struct's own initial values. If
  // from_env applied a different default to one of them, this test would fail.
  EngineSettings expected;
  expected.draft_model_id = "model-4bit";
  expected.model_dir = std::nullopt;
  expected.model_dir_from_env = false;
  expected.transcription_delay_ms = std::nullopt;
  expected.default_mode = RealtimeSessionMode::Live;
  expected.refine_enabled = true;
  // Compared through the constant, so a change of that default needs no change here, unlike the
  // literal numbers around it.
  expected.refine_min_ram_gib = kDefaultRefineMinRamGib;
  expected.refine_idle_unload_secs = 900;
  expected.refine_parallel_stop_decode = false;
  expected.refine_on_pause = true;
  expected.refine_start_delay_ms = 3000;
  expected.tail_trim = TailTrimMode::On;
  // The prefix is the HOME that env_with supplies; the rest of the path is fixed text that the
  // default adds to it.
  expected.refine_model_dir =
      std::string(kHome) + "/.local/share/kelvo/models/model-6bit";
  expected.streaming_encoder = true;
  expected.streaming_partial_decode = true;
  expected.partial_decode_every_n_commits = 1;
  expected.streaming_min_feed_tokens = 3;
  // An empty optional means no window, so the default has to be a present 340. Leaving the
  // variable unset and setting it to 0 therefore give different results.
  expected.live_decoder_window_tokens = 340;
  expected.min_decoder_window_tokens = 384;
  expected.draft_redecode_bound_ms = 2000;
  expected.refine_stop_bound_ms = 2000;
  // Zero does not switch this delay off: the table expects 700 for 0 as well as for a word that is
  // not a number.
  expected.held_tail_release_ms = 700;
  expected.vad_enabled = true;
  expected.draft_first_delta_every_commit = true;
  // True holds only while the variable is unset. Once it is set it is read as a plain flag, and a
  // word such as enabled gives false.
  expected.defer_realtime_ingest_until_partial_decode = true;

  // Opened before the first read, so it sees what from_env and the defaults call below would
  // report.
  kelvo::ScopedWarningCapture warnings;
  EngineSettings from_env = EngineSettings::from_env(env);
  EXPECT_EQ(from_env, expected) << describe(from_env);
  // The variable table takes defaults(env) as its starting point. If the two ways to build a
  // record disagreed with nothing set, rows there would fail over fields they do not touch.
  EXPECT_EQ(EngineSettings::defaults(env), from_env) << describe(EngineSettings::defaults(env));
  // An unset variable has to stay silent. An empty one need not: an empty kill switch does raise a
  // warning, so the reader must tell unset and empty apart.
  EXPECT_TRUE(warnings.events().empty());
}

// Every variable is looked up, in the documented order, legacy names right after their
// current names when the current one is unset.
TEST(SettingsFromEnv, ReadsEveryVariableInOrder) {
  std::vector<std::string> looked_up;
  Environment env;
  // A lookup function takes the place of from_map, because a map could not tell in which order it
  // was asked.
  env.var = [&](const std::string& name) -> std::optional<std::string> {
    // HOME and other names outside the KELVO_ family are passed over. Asking for one name twice in
    // a row counts as one lookup, so the test does not fix how often a reader probes a variable:
    // A, A, B is recorded as A, B, but A, B, A stays three entries and would fail.
    if (name.starts_with("KELVO_") && (looked_up.empty() || looked_up.back() != name))
      looked_up.push_back(name);
    // Reporting everything as unset is what makes the current names fall through to their legacy
    // names; a value given here would keep the matching legacy name out of the list.
    return std::nullopt;
  };
  // The lookup above gives no HOME either, so neither source in this environment supplies a home
  // directory and from_env still has to finish. It also keeps the account that runs the tests out
  // of the picture.
  env.account_home = [] { return std::optional<std::string>(); };
  (void)EngineSettings::from_env(env);
  // A variable added to from_env needs its entry at the place where it is read, with a legacy name
  // directly behind the current one. Names without a legacy partner stand alone, such as
  // KELVO_REFINE_START_DELAY_MS.
  const std::vector<std::string> expected = {
      "KELVO_MODEL_DIR",
      "KELVO_REFINE_MODEL", "KELVO_COHERE_FINAL",
      "KELVO_REFINE_MODEL_MIN_RAM_GIB", "KELVO_COHERE_FINAL_MIN_RAM_GIB",
      "KELVO_REFINE_MODEL_IDLE_UNLOAD_SECS", "KELVO_COHERE_FINAL_IDLE_UNLOAD_SECS",
      "KELVO_REFINE_PARALLEL_STOP_DECODE", "KELVO_COHERE_FINAL_PARALLEL_STOP_DECODE",
      "KELVO_REFINE_ON_PAUSE", "KELVO_COHERE_REFINE_ON_PAUSE",
      "KELVO_REFINE_START_DELAY_MS",
      "KELVO_TAIL_TRIM",
      "KELVO_REFINE_MODEL_DIR", "KELVO_COHERE_MODEL_DIR",
      "KELVO_REFINE_LANGUAGE", "KELVO_COHERE_FINAL_LANGUAGE",
      "KELVO_MLX_DISABLE_STREAMING_ENCODER",
      "KELVO_MLX_DISABLE_STREAMING_PARTIAL_DECODE",
      "KELVO_MLX_PARTIAL_DECODE_EVERY_N_COMMITS",
      "KELVO_MLX_PARTIAL_DECODE_AFTER_FIRST_DELTA_EVERY_N_COMMITS",
      "KELVO_MLX_PARTIAL_DECODE_MAX_NEW_TOKENS",
      "KELVO_MLX_STREAMING_MIN_FEED_TOKENS",
      "KELVO_MLX_LIVE_DECODER_WINDOW_TOKENS",
      "KELVO_DARSK_MIN_DECODER_WINDOW_TOKENS",
      "KELVO_DRAFT_REDECODE_BOUND_MS",
      "KELVO_REFINE_STOP_BOUND_MS",
      "KELVO_REFINE_REREAD_ARM_MS", "KELVO_COHERE_REREAD_ARM_MS",
      "KELVO_HELD_TAIL_RELEASE_MS",
      "KELVO_VAD",
      "KELVO_REFINE_FALLBACK_ALERT", "KELVO_COHERE_FALLBACK_ALERT",
      "KELVO_MLX_RESPONSE_DEBUG_EVERY_COMMIT",
      "KELVO_RELAXED_INITIAL_DRAFT_PARTIAL", "KELVO_RELAXED_INITIAL_LIVE_PARTIAL",
      "KELVO_DRAFT_FIRST_DELTA_EVERY_COMMIT", "KELVO_LIVE_FIRST_DELTA_EVERY_COMMIT",
      "KELVO_DARSK_DEFER_REALTIME_INGEST_UNTIL_PARTIAL_DECODE",
      "KELVO_DRAFT_METRICS", "KELVO_LIVE_METRICS",
      "KELVO_MODEL_MIRROR_URL",
      "KELVO_CALIBRATION_FIXTURE",
      "KELVO_START_SOUND",
  };
  // Comparing the whole lists catches a missing name, an extra name and two swapped names alike.
  EXPECT_EQ(looked_up, expected);
}

TEST(SettingsFromEnv, LegacyNamesAreNotReadWhenCurrentNamesAreSet) {
  // The same twelve pairs that stand side by side in the order test. A renamed variable left out
  // of this list would go unnoticed, because the lookup below records only the legacy names it
  // finds here.
  const std::vector<std::pair<std::string, std::string>> renamed = {
      {"KELVO_REFINE_MODEL", "KELVO_COHERE_FINAL"},
      {"KELVO_REFINE_MODEL_MIN_RAM_GIB", "KELVO_COHERE_FINAL_MIN_RAM_GIB"},
      {"KELVO_REFINE_MODEL_IDLE_UNLOAD_SECS", "KELVO_COHERE_FINAL_IDLE_UNLOAD_SECS"},
      {"KELVO_REFINE_PARALLEL_STOP_DECODE", "KELVO_COHERE_FINAL_PARALLEL_STOP_DECODE"},
      {"KELVO_REFINE_ON_PAUSE", "KELVO_COHERE_REFINE_ON_PAUSE"},
      {"KELVO_REFINE_MODEL_DIR", "KELVO_COHERE_MODEL_DIR"},
      {"KELVO_REFINE_LANGUAGE", "KELVO_COHERE_FINAL_LANGUAGE"},
      {"KELVO_REFINE_REREAD_ARM_MS", "KELVO_COHERE_REREAD_ARM_MS"},
      {"KELVO_REFINE_FALLBACK_ALERT", "KELVO_COHERE_FALLBACK_ALERT"},
      {"KELVO_RELAXED_INITIAL_DRAFT_PARTIAL", "KELVO_RELAXED_INITIAL_LIVE_PARTIAL"},
      {"KELVO_DRAFT_FIRST_DELTA_EVERY_COMMIT", "KELVO_LIVE_FIRST_DELTA_EVERY_COMMIT"},
      {"KELVO_DRAFT_METRICS", "KELVO_LIVE_METRICS"},
  };
  std::vector<std::string> legacy_reads;
  Environment env;
  env.var = [&](const std::string& name) -> std::optional<std::string> {
    for (const auto& [current, legacy] : renamed) {
      // An unreadable value is the hardest case for the rule. A reader that searched for usable
      // text would go on to the legacy name, while one that asks only whether the current name is
      // set stops here.
      if (name == current) return std::string(kNotUtf8);  // set, though unreadable
      // The name is noted and then answered as unset, so the mere attempt to read it is the
      // failure, whatever value it might have held.
      if (name == legacy) legacy_reads.push_back(name);
    }
    return std::nullopt;
  };
  env.account_home = [] { return std::optional<std::string>(); };
  (void)EngineSettings::from_env(env);
  // front() on an empty vector would be undefined, but GoogleTest evaluates the streamed part only
  // when the expectation fails, and then the list holds at least one name.
  EXPECT_TRUE(legacy_reads.empty()) << legacy_reads.front();
}

// One row of the table: the variables to set, the change they should make to the defaults and the
// warning they should raise. The label becomes part of the test's name, so GoogleTest needs it to
// be unique among the rows and made of ASCII letters, digits and underscores.
struct VariableCase {
  const char* label;
  Vars vars;
  std::function<void(EngineSettings&)> expect;  // applied to the defaults
  // Rows that expect silence leave this member out, and the initialiser supplies the null.
  const char* warning = nullptr;                // the one warning expected, if any
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of VariableCase. Without it a failing row would be printed as the raw bytes of the struct.
void PrintTo(const VariableCase& c, std::ostream* os) { *os << c.label; }

// Adds no state of its own; TEST_P needs a fixture class from which the row can be fetched with
// GetParam.
class SettingsVariables : public testing::TestWithParam<VariableCase> {};

// The fallback to a legacy name depends on the current name being unset, not on its value being
// useful. With KELVO_REFINE_MODEL_MIN_RAM_GIB at x and its legacy name at 12, the row expects the
// default and not 12.
TEST_P(SettingsVariables, ChangesOnlyItsField) {
  const VariableCase& c = GetParam();
  Environment env = env_with(c.vars);
  // defaults gets the row's own environment, so that the path built from HOME agrees on both
  // sides. In start_delay_trimmed the record begins with 3000 and the row's function turns it into
  // 1500, which from_env must then read out of a text with a blank in front and a tab behind.
  EngineSettings expected = EngineSettings::defaults(env);
  c.expect(expected);
  // Opened after defaults has run, so the events counted below come from from_env alone.
  kelvo::ScopedWarningCapture warnings;
  EngineSettings actual = EngineSettings::from_env(env);
  // The entire record is compared and not just the row's field, so a variable that leaks into a
  // second setting is caught. For the legacy rows this also shows that an old name ends in the
  // same field as the new one.
  EXPECT_EQ(actual, expected) << "got:      " << describe(actual)
                              << "\nexpected: " << describe(expected);
  std::vector<kelvo::WarningEvent> events = warnings.events();
  // A null warning demands silence; it does not mean that warnings are ignored. Values dropped
  // quietly, such as the number in min_ram_overflow, have to stay quiet.
  if (c.warning == nullptr) {
    EXPECT_TRUE(events.empty()) << events.front().message;
  } else {
    // A wrong count ends the test here, because the next line needs an element to read.
    ASSERT_EQ(events.size(), 1u);
    // Only the message is compared in the table; the fields attached to a warning are checked in
    // the SettingsWarnings tests.
    EXPECT_EQ(events[0].message, c.warning);
  }
}

// Belongs to KELVO_REFINE_MODEL and KELVO_VAD, which both fail towards enabled: an unknown word or
// an empty value keeps the feature on and warns. For KELVO_REFINE_MODEL the table also shows that
// a value that is not UTF-8 keeps it on without a warning.
constexpr const char* kKillWarning = "invalid kill-switch value; keeping feature enabled";
// Raised for an unknown word and for an empty value, which both leave the mode at On. Blanks
// around the word and its case do not matter, so SHADOW between blanks is accepted without it.
constexpr const char* kTailWarning = "invalid KELVO_TAIL_TRIM value; using on";
// UINT64_MAX in decimal, the largest number a 64-bit setting can hold. The minimum RAM row expects
// it to be taken as it is, so the limit itself is still valid.
const std::string kMaxU64 = "18446744073709551615";
// One more than kMaxU64. A parser that let it wrap would deliver 0, which the minimum RAM setting
// accepts as a real value; the rows using it expect the default instead.
const std::string kBeyondU64 = "18446744073709551616";
// For rows that must end in the defaults, whether the value is rejected, unreadable, hidden by
// another name or simply spells out the default, as refine_on does with Yes.
auto same = [](EngineSettings&) {};

// The rows hold apart parsing rules that look alike. Some numbers are trimmed and some are not:
// blanks around 1500 are accepted for the start delay, but a blank before 16 makes the minimum RAM
// invalid. Zero can be a plain value (redecode bound), mean no window (live window) or give the
// default (held tail). Plain flags compare untrimmed text and take an unknown word as false even
// where the default is true, so a blank before 1 turns refine_on_pause off. Switches with a
// default keep it instead: 2 leaves draft_first_delta_every_commit on.
INSTANTIATE_TEST_SUITE_P(
    SettingsTable, SettingsVariables,
    testing::Values(
        // KELVO_MODEL_DIR: UTF-8, trimmed, empty gives no override.
        VariableCase{"model_dir", {{"KELVO_MODEL_DIR", "  /m/draft \t"}},
                     [](EngineSettings& s) { s.model_dir = "/m/draft"; s.model_dir_from_env = true; }},
        VariableCase{"model_dir_blank", {{"KELVO_MODEL_DIR", "   "}}, same},
        VariableCase{"model_dir_empty", {{"KELVO_MODEL_DIR", ""}}, same},
        VariableCase{"model_dir_not_utf8", {{"KELVO_MODEL_DIR", std::string("/m/") + kNotUtf8}}, same},
        // KELVO_REFINE_MODEL (kill switch) with its legacy name.
        VariableCase{"refine_off", {{"KELVO_REFINE_MODEL", "off"}},
                     [](EngineSettings& s) { s.refine_enabled = false; }},
        VariableCase{"refine_false_trimmed", {{"KELVO_REFINE_MODEL", " FALSE\n"}},
                     [](EngineSettings& s) { s.refine_enabled = false; }},
        VariableCase{"refine_on", {{"KELVO_REFINE_MODEL", "Yes"}}, same},
        VariableCase{"refine_invalid", {{"KELVO_REFINE_MODEL", "maybe"}}, same, kKillWarning},
        VariableCase{"refine_empty", {{"KELVO_REFINE_MODEL", ""}}, same, kKillWarning},
        VariableCase{"refine_not_utf8", {{"KELVO_REFINE_MODEL", kNotUtf8}}, same},
        VariableCase{"refine_legacy_off", {{"KELVO_COHERE_FINAL", "0"}},
                     [](EngineSettings& s) { s.refine_enabled = false; }},
        VariableCase{"refine_current_beats_legacy",
                     {{"KELVO_REFINE_MODEL", "1"}, {"KELVO_COHERE_FINAL", "0"}}, same},
        VariableCase{"refine_unreadable_current_hides_legacy",
                     {{"KELVO_REFINE_MODEL", kNotUtf8}, {"KELVO_COHERE_FINAL", "0"}}, same},
        // KELVO_REFINE_MODEL_MIN_RAM_GIB: untrimmed integer, zero allowed.
        VariableCase{"min_ram", {{"KELVO_REFINE_MODEL_MIN_RAM_GIB", "16"}},
                     [](EngineSettings& s) { s.refine_min_ram_gib = 16; }},
        VariableCase{"min_ram_zero", {{"KELVO_REFINE_MODEL_MIN_RAM_GIB", "0"}},
                     [](EngineSettings& s) { s.refine_min_ram_gib = 0; }},
        VariableCase{"min_ram_plus", {{"KELVO_REFINE_MODEL_MIN_RAM_GIB", "+8"}},
                     [](EngineSettings& s) { s.refine_min_ram_gib = 8; }},
        VariableCase{"min_ram_untrimmed", {{"KELVO_REFINE_MODEL_MIN_RAM_GIB", " 16"}}, same},
        VariableCase{"min_ram_negative", {{"KELVO_REFINE_MODEL_MIN_RAM_GIB", "-1"}}, same},
        VariableCase{"min_ram_max", {{"KELVO_REFINE_MODEL_MIN_RAM_GIB", kMaxU64}},
                     [](EngineSettings& s) { s.refine_min_ram_gib = UINT64_MAX; }},
        VariableCase{"min_ram_overflow", {{"KELVO_REFINE_MODEL_MIN_RAM_GIB", kBeyondU64}}, same},
        VariableCase{"min_ram_legacy", {{"KELVO_COHERE_FINAL_MIN_RAM_GIB", "12"}},
                     [](EngineSettings& s) { s.refine_min_ram_gib = 12; }},
        VariableCase{"min_ram_invalid_current_hides_legacy",
                     {{"KELVO_REFINE_MODEL_MIN_RAM_GIB", "x"}, {"KELVO_COHERE_FINAL_MIN_RAM_GIB", "12"}},
                     same},
        // KELVO_REFINE_MODEL_IDLE_UNLOAD_SECS: untrimmed integer, zero allowed.
        VariableCase{"idle_zero", {{"KELVO_REFINE_MODEL_IDLE_UNLOAD_SECS", "0"}},
                     [](EngineSettings& s) { s.refine_idle_unload_secs = 0; }},
        VariableCase{"idle_untrimmed", {{"KELVO_REFINE_MODEL_IDLE_UNLOAD_SECS", "60 "}}, same},
        VariableCase{"idle_legacy", {{"KELVO_COHERE_FINAL_IDLE_UNLOAD_SECS", "30"}},
                     [](EngineSettings& s) { s.refine_idle_unload_secs = 30; }},
        // KELVO_REFINE_PARALLEL_STOP_DECODE: plain flag, default false.
        VariableCase{"parallel_yes", {{"KELVO_REFINE_PARALLEL_STOP_DECODE", "YES"}},
                     [](EngineSettings& s) { s.refine_parallel_stop_decode = true; }},
        VariableCase{"parallel_untrimmed", {{"KELVO_REFINE_PARALLEL_STOP_DECODE", " yes"}}, same},
        VariableCase{"parallel_legacy", {{"KELVO_COHERE_FINAL_PARALLEL_STOP_DECODE", "on"}},
                     [](EngineSettings& s) { s.refine_parallel_stop_decode = true; }},
        VariableCase{"parallel_unreadable_current_hides_legacy",
                     {{"KELVO_REFINE_PARALLEL_STOP_DECODE", kNotUtf8},
                      {"KELVO_COHERE_FINAL_PARALLEL_STOP_DECODE", "1"}},
                     same},
        // KELVO_REFINE_ON_PAUSE: plain flag, default true.
        VariableCase{"on_pause_blank_one", {{"KELVO_REFINE_ON_PAUSE", " 1"}},
                     [](EngineSettings& s) { s.refine_on_pause = false; }},
        VariableCase{"on_pause_true", {{"KELVO_REFINE_ON_PAUSE", "TRUE"}}, same},
        VariableCase{"on_pause_empty", {{"KELVO_REFINE_ON_PAUSE", ""}},
                     [](EngineSettings& s) { s.refine_on_pause = false; }},
        VariableCase{"on_pause_not_utf8", {{"KELVO_REFINE_ON_PAUSE", kNotUtf8}}, same},
        VariableCase{"on_pause_legacy", {{"KELVO_COHERE_REFINE_ON_PAUSE", "0"}},
                     [](EngineSettings& s) { s.refine_on_pause = false; }},
        VariableCase{"on_pause_unreadable_current_hides_legacy",
                     {{"KELVO_REFINE_ON_PAUSE", kNotUtf8}, {"KELVO_COHERE_REFINE_ON_PAUSE", "0"}},
                     same},
        // KELVO_REFINE_START_DELAY_MS: trimmed integer, zero allowed.
        VariableCase{"start_delay_zero", {{"KELVO_REFINE_START_DELAY_MS", "0"}},
                     [](EngineSettings& s) { s.refine_start_delay_ms = 0; }},
        VariableCase{"start_delay_trimmed", {{"KELVO_REFINE_START_DELAY_MS", " 1500\t"}},
                     [](EngineSettings& s) { s.refine_start_delay_ms = 1500; }},
        VariableCase{"start_delay_invalid", {{"KELVO_REFINE_START_DELAY_MS", "1.5"}}, same},
        // KELVO_TAIL_TRIM.
        VariableCase{"tail_shadow", {{"KELVO_TAIL_TRIM", "  SHADOW "}},
                     [](EngineSettings& s) { s.tail_trim = TailTrimMode::Shadow; }},
        VariableCase{"tail_off", {{"KELVO_TAIL_TRIM", "Off"}},
                     [](EngineSettings& s) { s.tail_trim = TailTrimMode::Off; }},
        VariableCase{"tail_invalid", {{"KELVO_TAIL_TRIM", "partial"}}, same, kTailWarning},
        VariableCase{"tail_empty", {{"KELVO_TAIL_TRIM", ""}}, same, kTailWarning},
        VariableCase{"tail_not_utf8", {{"KELVO_TAIL_TRIM", kNotUtf8}}, same},
        // KELVO_REFINE_MODEL_DIR: raw bytes, untrimmed.
        VariableCase{"refine_dir_raw", {{"KELVO_REFINE_MODEL_DIR", " /r/dir "}},
                     [](EngineSettings& s) { s.refine_model_dir = " /r/dir "; }},
        VariableCase{"refine_dir_not_utf8", {{"KELVO_REFINE_MODEL_DIR", std::string("/r/") + kNotUtf8}},
                     [](EngineSettings& s) { s.refine_model_dir = std::string("/r/") + kNotUtf8; }},
        VariableCase{"refine_dir_empty", {{"KELVO_REFINE_MODEL_DIR", ""}},
                     [](EngineSettings& s) { s.refine_model_dir = ""; }},
        VariableCase{"refine_dir_legacy", {{"KELVO_COHERE_MODEL_DIR", "/legacy/cohere"}},
                     [](EngineSettings& s) { s.refine_model_dir = "/legacy/cohere"; }},
        VariableCase{"refine_dir_current_beats_legacy",
                     {{"KELVO_REFINE_MODEL_DIR", "/new"}, {"KELVO_COHERE_MODEL_DIR", "/old"}},
                     [](EngineSettings& s) { s.refine_model_dir = "/new"; }},
        // KELVO_REFINE_LANGUAGE: UTF-8, trimmed, empty gives none.
        VariableCase{"language", {{"KELVO_REFINE_LANGUAGE", " de\n"}},
                     [](EngineSettings& s) { s.refine_language = "de"; }},
        VariableCase{"language_blank", {{"KELVO_REFINE_LANGUAGE", " \u3000 "}}, same},
        VariableCase{"language_legacy", {{"KELVO_COHERE_FINAL_LANGUAGE", "fr"}},
                     [](EngineSettings& s) { s.refine_language = "fr"; }},
        VariableCase{"language_unreadable_current_hides_legacy",
                     {{"KELVO_REFINE_LANGUAGE", kNotUtf8}, {"KELVO_COHERE_FINAL_LANGUAGE", "fr"}},
                     same},
        // KELVO_MLX_DISABLE_STREAMING_*: plain flags that switch a feature off.
        VariableCase{"no_streaming_encoder", {{"KELVO_MLX_DISABLE_STREAMING_ENCODER", "TRUE"}},
                     [](EngineSettings& s) { s.streaming_encoder = false; }},
        VariableCase{"streaming_encoder_false", {{"KELVO_MLX_DISABLE_STREAMING_ENCODER", "false"}}, same},
        VariableCase{"streaming_encoder_zero", {{"KELVO_MLX_DISABLE_STREAMING_ENCODER", "0"}}, same},
        VariableCase{"streaming_encoder_empty", {{"KELVO_MLX_DISABLE_STREAMING_ENCODER", ""}}, same},
        VariableCase{"streaming_encoder_untrimmed", {{"KELVO_MLX_DISABLE_STREAMING_ENCODER", "1 "}}, same},
        VariableCase{"no_streaming_partial", {{"KELVO_MLX_DISABLE_STREAMING_PARTIAL_DECODE", "on"}},
                     [](EngineSettings& s) { s.streaming_partial_decode = false; }},
        // KELVO_MLX_PARTIAL_DECODE_EVERY_N_COMMITS: untrimmed, at least 1.
        VariableCase{"every_n_zero", {{"KELVO_MLX_PARTIAL_DECODE_EVERY_N_COMMITS", "0"}}, same},
        VariableCase{"every_n_plus", {{"KELVO_MLX_PARTIAL_DECODE_EVERY_N_COMMITS", "+3"}},
                     [](EngineSettings& s) { s.partial_decode_every_n_commits = 3; }},
        VariableCase{"every_n_untrimmed", {{"KELVO_MLX_PARTIAL_DECODE_EVERY_N_COMMITS", " 3"}}, same},
        // KELVO_MLX_PARTIAL_DECODE_AFTER_FIRST_DELTA_EVERY_N_COMMITS: zero gives none.
        VariableCase{"after_delta", {{"KELVO_MLX_PARTIAL_DECODE_AFTER_FIRST_DELTA_EVERY_N_COMMITS", "4"}},
                     [](EngineSettings& s) { s.partial_decode_after_first_delta_every_n_commits = 4; }},
        VariableCase{"after_delta_zero", {{"KELVO_MLX_PARTIAL_DECODE_AFTER_FIRST_DELTA_EVERY_N_COMMITS", "0"}}, same},
        VariableCase{"after_delta_untrimmed", {{"KELVO_MLX_PARTIAL_DECODE_AFTER_FIRST_DELTA_EVERY_N_COMMITS", "4 "}}, same},
        // KELVO_MLX_PARTIAL_DECODE_MAX_NEW_TOKENS: positive count.
        VariableCase{"max_new", {{"KELVO_MLX_PARTIAL_DECODE_MAX_NEW_TOKENS", "12"}},
                     [](EngineSettings& s) { s.partial_decode_max_new_tokens = 12; }},
        VariableCase{"max_new_zero", {{"KELVO_MLX_PARTIAL_DECODE_MAX_NEW_TOKENS", "0"}}, same},
        VariableCase{"max_new_overflow", {{"KELVO_MLX_PARTIAL_DECODE_MAX_NEW_TOKENS", kBeyondU64}}, same},
        VariableCase{"max_new_untrimmed", {{"KELVO_MLX_PARTIAL_DECODE_MAX_NEW_TOKENS", " 12"}}, same},
        // KELVO_MLX_STREAMING_MIN_FEED_TOKENS: positive count, else 3.
        VariableCase{"min_feed", {{"KELVO_MLX_STREAMING_MIN_FEED_TOKENS", "5"}},
                     [](EngineSettings& s) { s.streaming_min_feed_tokens = 5; }},
        VariableCase{"min_feed_zero", {{"KELVO_MLX_STREAMING_MIN_FEED_TOKENS", "0"}}, same},
        // KELVO_MLX_LIVE_DECODER_WINDOW_TOKENS: trimmed; zero means no window.
        VariableCase{"window_zero", {{"KELVO_MLX_LIVE_DECODER_WINDOW_TOKENS", "0"}},
                     [](EngineSettings& s) { s.live_decoder_window_tokens = std::nullopt; }},
        VariableCase{"window_invalid", {{"KELVO_MLX_LIVE_DECODER_WINDOW_TOKENS", "abc"}}, same},
        VariableCase{"window_empty", {{"KELVO_MLX_LIVE_DECODER_WINDOW_TOKENS", ""}}, same},
        VariableCase{"window_trimmed", {{"KELVO_MLX_LIVE_DECODER_WINDOW_TOKENS", " 512 "}},
                     [](EngineSettings& s) { s.live_decoder_window_tokens = 512; }},
        // KELVO_DARSK_MIN_DECODER_WINDOW_TOKENS: positive count, else 384.
        VariableCase{"min_window", {{"KELVO_DARSK_MIN_DECODER_WINDOW_TOKENS", "128"}},
                     [](EngineSettings& s) { s.min_decoder_window_tokens = 128; }},
        VariableCase{"min_window_zero", {{"KELVO_DARSK_MIN_DECODER_WINDOW_TOKENS", "0"}}, same},
        // KELVO_DRAFT_REDECODE_BOUND_MS: trimmed milliseconds, zero allowed, else 2000.
        VariableCase{"redecode_bound", {{"KELVO_DRAFT_REDECODE_BOUND_MS", " 500 "}},
                     [](EngineSettings& s) { s.draft_redecode_bound_ms = 500; }},
        VariableCase{"redecode_bound_zero", {{"KELVO_DRAFT_REDECODE_BOUND_MS", "0"}},
                     [](EngineSettings& s) { s.draft_redecode_bound_ms = 0; }},
        VariableCase{"redecode_bound_invalid", {{"KELVO_DRAFT_REDECODE_BOUND_MS", "2s"}}, same},
        // KELVO_REFINE_STOP_BOUND_MS: trimmed milliseconds, zero allowed, else 2000.
        VariableCase{"refine_stop_bound", {{"KELVO_REFINE_STOP_BOUND_MS", " 750 "}},
                     [](EngineSettings& s) { s.refine_stop_bound_ms = 750; }},
        VariableCase{"refine_stop_bound_zero", {{"KELVO_REFINE_STOP_BOUND_MS", "0"}},
                     [](EngineSettings& s) { s.refine_stop_bound_ms = 0; }},
        VariableCase{"refine_stop_bound_invalid", {{"KELVO_REFINE_STOP_BOUND_MS", "2s"}}, same},
        // KELVO_REFINE_REREAD_ARM_MS: trimmed, zero allowed, invalid gives none.
        VariableCase{"arm_zero", {{"KELVO_REFINE_REREAD_ARM_MS", "0"}},
                     [](EngineSettings& s) { s.reread_arm_ms = 0; }},
        VariableCase{"arm_trimmed", {{"KELVO_REFINE_REREAD_ARM_MS", " 250 "}},
                     [](EngineSettings& s) { s.reread_arm_ms = 250; }},
        VariableCase{"arm_invalid", {{"KELVO_REFINE_REREAD_ARM_MS", "soon"}}, same},
        VariableCase{"arm_legacy", {{"KELVO_COHERE_REREAD_ARM_MS", "100"}},
                     [](EngineSettings& s) { s.reread_arm_ms = 100; }},
        // KELVO_HELD_TAIL_RELEASE_MS: trimmed; zero or invalid gives 700.
        VariableCase{"held_zero", {{"KELVO_HELD_TAIL_RELEASE_MS", "0"}}, same},
        VariableCase{"held_trimmed", {{"KELVO_HELD_TAIL_RELEASE_MS", " 300 "}},
                     [](EngineSettings& s) { s.held_tail_release_ms = 300; }},
        VariableCase{"held_invalid", {{"KELVO_HELD_TAIL_RELEASE_MS", "fast"}}, same},
        // KELVO_VAD (kill switch).
        VariableCase{"vad_off", {{"KELVO_VAD", "off"}},
                     [](EngineSettings& s) { s.vad_enabled = false; }},
        VariableCase{"vad_maybe", {{"KELVO_VAD", "maybe"}}, same, kKillWarning},
        VariableCase{"vad_empty", {{"KELVO_VAD", ""}}, same, kKillWarning},
        // KELVO_REFINE_FALLBACK_ALERT: plain flag, default false.
        VariableCase{"alert", {{"KELVO_REFINE_FALLBACK_ALERT", "on"}},
                     [](EngineSettings& s) { s.refine_fallback_alert = true; }},
        VariableCase{"alert_untrimmed", {{"KELVO_REFINE_FALLBACK_ALERT", " on"}}, same},
        VariableCase{"alert_legacy", {{"KELVO_COHERE_FALLBACK_ALERT", "1"}},
                     [](EngineSettings& s) { s.refine_fallback_alert = true; }},
        // KELVO_MLX_RESPONSE_DEBUG_EVERY_COMMIT: plain flag.
        VariableCase{"debug_every_commit", {{"KELVO_MLX_RESPONSE_DEBUG_EVERY_COMMIT", "1"}},
                     [](EngineSettings& s) { s.response_debug_every_commit = true; }},
        VariableCase{"debug_every_commit_no", {{"KELVO_MLX_RESPONSE_DEBUG_EVERY_COMMIT", "no"}}, same},
        // Switches with a default: trimmed, unknown words keep the default.
        VariableCase{"relaxed", {{"KELVO_RELAXED_INITIAL_DRAFT_PARTIAL", " Yes "}},
                     [](EngineSettings& s) { s.relaxed_initial_draft_partial = true; }},
        VariableCase{"relaxed_unknown", {{"KELVO_RELAXED_INITIAL_DRAFT_PARTIAL", "maybe"}}, same},
        VariableCase{"relaxed_legacy", {{"KELVO_RELAXED_INITIAL_LIVE_PARTIAL", "1"}},
                     [](EngineSettings& s) { s.relaxed_initial_draft_partial = true; }},
        VariableCase{"first_delta_no", {{"KELVO_DRAFT_FIRST_DELTA_EVERY_COMMIT", " No "}},
                     [](EngineSettings& s) { s.draft_first_delta_every_commit = false; }},
        VariableCase{"first_delta_unknown", {{"KELVO_DRAFT_FIRST_DELTA_EVERY_COMMIT", "2"}}, same},
        VariableCase{"first_delta_legacy", {{"KELVO_LIVE_FIRST_DELTA_EVERY_COMMIT", "off"}},
                     [](EngineSettings& s) { s.draft_first_delta_every_commit = false; }},
        VariableCase{"metrics", {{"KELVO_DRAFT_METRICS", "TRUE"}},
                     [](EngineSettings& s) { s.draft_metrics = true; }},
        VariableCase{"metrics_legacy", {{"KELVO_LIVE_METRICS", "on"}},
                     [](EngineSettings& s) { s.draft_metrics = true; }},
        VariableCase{"metrics_unreadable_current_hides_legacy",
                     {{"KELVO_DRAFT_METRICS", kNotUtf8}, {"KELVO_LIVE_METRICS", "on"}}, same},
        // KELVO_DARSK_DEFER_REALTIME_INGEST_UNTIL_PARTIAL_DECODE: plain flag, unset gives true.
        VariableCase{"defer_zero", {{"KELVO_DARSK_DEFER_REALTIME_INGEST_UNTIL_PARTIAL_DECODE", "0"}},
                     [](EngineSettings& s) { s.defer_realtime_ingest_until_partial_decode = false; }},
        VariableCase{"defer_word", {{"KELVO_DARSK_DEFER_REALTIME_INGEST_UNTIL_PARTIAL_DECODE", "enabled"}},
                     [](EngineSettings& s) { s.defer_realtime_ingest_until_partial_decode = false; }},
        VariableCase{"defer_not_utf8", {{"KELVO_DARSK_DEFER_REALTIME_INGEST_UNTIL_PARTIAL_DECODE", kNotUtf8}}, same},
        // Texts and paths.
        VariableCase{"mirror_unchanged", {{"KELVO_MODEL_MIRROR_URL", " https://m.example/ "}},
                     [](EngineSettings& s) { s.model_mirror_url = " https://m.example/ "; }},
        VariableCase{"mirror_empty", {{"KELVO_MODEL_MIRROR_URL", ""}},
                     [](EngineSettings& s) { s.model_mirror_url = ""; }},
        VariableCase{"mirror_not_utf8", {{"KELVO_MODEL_MIRROR_URL", kNotUtf8}}, same},
        VariableCase{"fixture", {{"KELVO_CALIBRATION_FIXTURE", "/f/fixture.wav"}},
                     [](EngineSettings& s) { s.calibration_fixture = "/f/fixture.wav"; }},
        VariableCase{"fixture_empty", {{"KELVO_CALIBRATION_FIXTURE", ""}},
                     [](EngineSettings& s) { s.calibration_fixture = ""; }},
        VariableCase{"start_sound", {{"KELVO_START_SOUND", std::string("/s/") + kNotUtf8}},
                     [](EngineSettings& s) { s.start_sound = std::string("/s/") + kNotUtf8; }},
        VariableCase{"start_sound_empty", {{"KELVO_START_SOUND", ""}}, same}),
    [](const testing::TestParamInfo<VariableCase>& info) { return info.param.label; });

TEST(SettingsWarnings, KillSwitchWarningNamesTheCurrentVariableAndTheValue) {
  kelvo::ScopedWarningCapture warnings;
  // The first value is set under the legacy name, yet the warning below has to carry
  // KELVO_REFINE_MODEL: it reports the current name whichever of the two held the value.
  EngineSettings s = EngineSettings::from_env(
      env_with({{"KELVO_COHERE_FINAL", " perhaps "}, {"KELVO_VAD", "maybe"}}));
  EXPECT_TRUE(s.refine_enabled);
  EXPECT_TRUE(s.vad_enabled);
  std::vector<kelvo::WarningEvent> events = warnings.events();
  // Both switches warn, so one bad value does not stop the reading of the next. The events come in
  // lookup order, KELVO_REFINE_MODEL before KELVO_VAD, and the indexes below depend on that.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message, kKillWarning);
  EXPECT_EQ(events[0].field("environment_variable"), "KELVO_REFINE_MODEL");
  // The value is reported as it was written, blanks included, although the switch trims before
  // comparing: the table accepts FALSE with a blank in front and a newline behind as off.
  EXPECT_EQ(events[0].field("value"), " perhaps ");
  EXPECT_EQ(events[1].field("environment_variable"), "KELVO_VAD");
  EXPECT_EQ(events[1].field("value"), "maybe");
}

TEST(SettingsWarnings, TailTrimWarningCarriesTheValue) {
  kelvo::ScopedWarningCapture warnings;
  (void)EngineSettings::from_env(env_with({{"KELVO_TAIL_TRIM", "partial"}}));
  std::vector<kelvo::WarningEvent> events = warnings.events();
  ASSERT_EQ(events.size(), 1u);
  // Just one field is expected. The kill-switch message serves more than one variable and needs a
  // field for the name, whereas this message already contains KELVO_TAIL_TRIM.
  ASSERT_EQ(events[0].fields.size(), 1u);
  EXPECT_EQ(events[0].field("value"), "partial");
}

TEST(SettingsRefinedChunkConfig, TakesTheSettingsAndCombinesPauseWithAvailability) {
  // Fields not changed below keep their defaults. refine_enabled and refine_on_pause are true
  // there, and the expectations on up.enabled and up.refine_on_pause rest on that.
  EngineSettings s = EngineSettings::defaults(env_with({}));
  s.refine_model_dir = "/models/model-6bit";
  s.refine_language = "de";
  // The values from here on differ from the defaults (60 against 900, 1200 against 3000, 250
  // against none, true against false, Shadow against On), so a field that from_settings failed to
  // copy would show up.
  s.refine_idle_unload_secs = 60;
  s.refine_start_delay_ms = 1200;
  s.reread_arm_ms = 250;
  s.refine_parallel_stop_decode = true;
  s.tail_trim = TailTrimMode::Shadow;

  // The available case: the second argument arrives in available and the third in status, which
  // stays empty when there is no refusal to explain.
  RefinedChunkConfig up = RefinedChunkConfig::from_settings(s, true, std::nullopt, true);
  EXPECT_TRUE(up.enabled);
  EXPECT_TRUE(up.available);
  EXPECT_EQ(up.model_dir, "/models/model-6bit");
  // Derived by adding the file name to model_dir, so the weights follow a directory chosen in the
  // settings.
  EXPECT_EQ(up.weights_path, "/models/model-6bit/model.safetensors");
  EXPECT_EQ(up.language, "de");
  EXPECT_EQ(up.status, std::nullopt);
  EXPECT_EQ(up.idle_unload_secs, 60u);
  EXPECT_EQ(up.start_delay_ms, 1200u);
  EXPECT_EQ(up.reread_arm_ms, 250u);
  EXPECT_TRUE(up.parallel_stop_decode);
  EXPECT_TRUE(up.refine_on_pause);
  EXPECT_TRUE(up.head_speech_on);
  EXPECT_EQ(up.tail_trim, TailTrimMode::Shadow);

  RefinedChunkConfig refused =
      RefinedChunkConfig::from_settings(s, false, "insufficient_memory", false);
  // The settings still ask for refinement on a pause, as the checks on up show, so this false
  // comes from the arguments. A configuration that is not available must not announce a pass at a
  // pause.
  EXPECT_FALSE(refused.refine_on_pause);
  EXPECT_EQ(refused.status, "insufficient_memory");
  // Cloned from the refused configuration because it carries a status text, which the copy has to
  // keep along with the other fields.
  EXPECT_EQ(refused.clone(), refused);
}

// Decoder windows the draft engine cannot hold (its token positions are 32-bit) are refused
// before the engine is built, naming the variable and the range it takes; everything up to the
// limit passes. Without this check every decode failed "native decoder context exceeds i32
// range", naming nothing.
TEST(SettingsDraftEngineRanges, WindowsPastThe32BitPositionsAreRefusedByName) {
  struct Row {
    Vars vars;
    std::string error;  // empty: accepted
  };
  const std::string live = "KELVO_MLX_LIVE_DECODER_WINDOW_TOKENS";
  const std::string min = "KELVO_DARSK_MIN_DECODER_WINDOW_TOKENS";
  // Common ending of both messages. The rows place it after the number, so a change of wording is
  // made in one spot.
  const std::string why = ": the draft decoder keeps token positions in 32 bits";
  // 2147483647 is the largest signed 32-bit number, so 2147483648 is the first value refused.
  // 4294967296 is 2 to the power of 32, whose low 32 bits are zero: a check made after narrowing
  // would see 0 and take the live window as switched off. The row with blanks shows that the
  // message prints the parsed number and not the variable's text. The ranges start differently
  // because 0 is a real choice for the live window, while for the minimum window from_env replaces
  // it by 384.
  const std::vector<Row> rows = {
      {{}, ""},
      {{{live, "0"}}, ""},
      {{{live, "2147483647"}}, ""},
      {{{min, "2147483647"}}, ""},
      {{{live, " 2147483648 "}},
       live + " must be in 0..=2147483647 (0: no window), got 2147483648" + why},
      {{{live, "4294967296"}},
       live + " must be in 0..=2147483647 (0: no window), got 4294967296" + why},
      {{{live, kMaxU64}},
       live + " must be in 0..=2147483647 (0: no window), got " + kMaxU64 + why},
      {{{min, "2147483648"}}, min + " must be in 1..=2147483647, got 2147483648" + why},
      {{{min, "4294967296"}}, min + " must be in 1..=2147483647, got 4294967296" + why},
      // Both wrong: the live window is named first.
      {{{live, "4294967296"}, {min, "4294967296"}},
       live + " must be in 0..=2147483647 (0: no window), got 4294967296" + why},
  };
  for (const Row& row : rows) {
    // Reading does not refuse anything: from_env stores the large numbers unchanged, and the
    // separate call below judges them. A caller that left out that call would carry such a window
    // on to the engine.
    const EngineSettings settings = EngineSettings::from_env(env_with(row.vars));
    const kelvo::Status status = settings.check_draft_engine_ranges();
    if (row.error.empty()) {
      // The streamed text is built only when the expectation fails, so error() is not asked of a
      // status that is ok.
      EXPECT_TRUE(status.ok()) << status.error().to_string();
    } else {
      // ASSERT is used because the next line reads error(), which needs a failed status. It also
      // ends the whole loop, so the rows after a wrongly accepted one are not run; the streamed
      // text tells which row it was.
      ASSERT_FALSE(status.ok()) << row.error;
      // The full text is compared, so the variable's name, the range and the number all have to be
      // right.
      EXPECT_EQ(status.error().to_string(), row.error);
    }
  }
}

}  // namespace
}  // namespace libkelvo_core
