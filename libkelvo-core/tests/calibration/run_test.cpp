#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "kelvo/clock.h"
#include "libkelvo_core/backend/draft_artifacts.h"
#include "libkelvo_core/calibration/command.h"
#include "libkelvo_core/calibration/fixture.h"
#include "libkelvo_core/calibration/identity.h"
#include "libkelvo_core/calibration/pace_selection.h"
#include "libkelvo_core/calibration/report.h"
#include "libkelvo_core/calibration/run.h"

namespace libkelvo_core::calibration {
namespace {

using namespace std::chrono_literals;

DraftCalibrationOptions defaults() { return *DraftCalibrationOptions::from_values({}, {}, {}, {}, {}, {}); }

TEST(CalibrationMock, DefaultOptionsPickTheSteadyBlitz) {
  kelvo::FakeClock clock;
  auto r = run_mock_draft_calibration(std::nullopt, defaults(), clock);
  ASSERT_TRUE(r.ok) << r.error.value_or("");
  EXPECT_STREQ(r.mode, "mock");
  EXPECT_EQ(r.measurements.size(), 24u);
  ASSERT_TRUE(r.blitz.has_value());
  EXPECT_EQ(r.blitz->commit_ms, 200u);
  EXPECT_EQ(r.blitz->partial_every_n_commits, 1u);
  EXPECT_EQ(r.blitz->min_feed_tokens, 3u);
  EXPECT_EQ(r.blitz->transcription_delay_ms, 480u);
  EXPECT_DOUBLE_EQ(r.blitz->live_rtf, 18.0 / 200 + (0.083 + 0.004));
  EXPECT_STREQ(r.blitz->budget_label, "steady");
  EXPECT_STREQ(r.selected_budget->label, "steady");
  EXPECT_EQ(r.metadata.result_tier, "steady");
  auto triple = select_policy_paces(r.measurements, r.budgets);
  ASSERT_TRUE(triple.has_value());
  EXPECT_EQ(triple->second.measurement->candidate, (CalibrationCandidate{240, 1, 3}));
  EXPECT_EQ(triple->third.measurement->candidate, (CalibrationCandidate{480, 2, 4}));
  // Modelled values of the table.
  EXPECT_EQ(r.measurements[0].wall_ms, 2261u);
  EXPECT_EQ(r.measurements[11].wall_ms, 1018u);
  EXPECT_EQ(r.measurements[0].deadline_ms, 1320u);

  EXPECT_EQ(calibration_report_text(r),
            "live calibration ok=true mode=mock fixture=pelk-mono-16k-v1 budget=steady\n"
            "blitz: commit_ms=200 partial_every_n_commits=1 min_feed_tokens=3 transcription_delay_ms=480 "
            "live_rtf=0.177\n");
}

TEST(CalibrationMock, BudgetVariants) {
  kelvo::FakeClock clock;
  auto steady_is_fast = run_mock_draft_calibration(std::nullopt, *DraftCalibrationOptions::from_values(0.2, 0.2, {}, {}, {}, {}), clock);
  ASSERT_TRUE(steady_is_fast.ok);
  EXPECT_EQ(steady_is_fast.measurements.size(), 12u);
  EXPECT_STREQ(steady_is_fast.selected_budget->label, "fast");

  auto none_fit = run_mock_draft_calibration(std::nullopt, *DraftCalibrationOptions::from_values(0.01, 0.01, 0.01, 0.01, {}, {}), clock);
  EXPECT_FALSE(none_fit.ok);
  EXPECT_EQ(none_fit.error, "no mock calibration candidate fit safe live_rtf budget");
  EXPECT_EQ(none_fit.measurements.size(), 12u);
  EXPECT_FALSE(none_fit.metadata.result_tier.has_value());
  EXPECT_EQ(calibration_report_text(none_fit),
            "live calibration ok=false mode=mock fixture=pelk-mono-16k-v1 budget=none\n"
            "error=no mock calibration candidate fit safe live_rtf budget\n");

  auto with_text = run_mock_draft_calibration(std::nullopt, *DraftCalibrationOptions::from_values({}, {}, {}, {}, {}, false), clock);
  for (const auto& m : with_text.measurements) EXPECT_EQ(m.transcript_text, "mock transcript");
}

// The command prints the reason of a failed run once: as its error, not also as the text
// report's "error=" line. The JSON document keeps it.
TEST(CalibrationReport, CommandTextLeavesTheReasonToTheError) {
  kelvo::FakeClock clock;
  auto none_fit = run_mock_draft_calibration(
      std::nullopt, *DraftCalibrationOptions::from_values(0.01, 0.01, 0.01, 0.01, {}, {}), clock);
  ASSERT_FALSE(none_fit.ok);
  EXPECT_EQ(calibration_command_report(none_fit, false),
            "live calibration ok=false mode=mock fixture=pelk-mono-16k-v1 budget=none\n");
  EXPECT_EQ(kelvo::Json::parse(calibration_command_report(none_fit, true))["error"],
            "no mock calibration candidate fit safe live_rtf budget");
  auto ok = run_mock_draft_calibration(std::nullopt, defaults(), clock);
  EXPECT_EQ(calibration_command_report(ok, false), calibration_report_text(ok));
}

// Only the built-in fixture's digest gives "pelk-mono-16k-v1": the recording shipped beside the
// executable is our own, so it is an "override" however the run found it (fallback path, --fixture
// or KELVO_CALIBRATION_FIXTURE).
TEST(CalibrationFixture, ShippedRecordingIsAnOverrideHoweverItIsFound) {
  // The tests run from <build>/tests, beside <build>/share/kelvo/calibration/calibrate.wav.
  auto fallback = load_command_fixture(std::nullopt, std::nullopt);
  ASSERT_TRUE(fallback.ok()) << fallback.error().to_string();
  EXPECT_EQ(fallback->id, "override");
  EXPECT_EQ(fallback->expected_final_chars, std::nullopt);
  EXPECT_EQ(fallback->duration_ms, 11000u);
  for (const auto& [flag, configured] :
       {std::pair<std::optional<std::filesystem::path>, std::optional<std::filesystem::path>>{
            KELVO_CALIBRATION_FIXTURE_WAV, std::nullopt},
        {std::nullopt, KELVO_CALIBRATION_FIXTURE_WAV}}) {
    auto named = load_command_fixture(flag, configured);
    ASSERT_TRUE(named.ok()) << named.error().to_string();
    EXPECT_EQ(named->id, "override");
  }
}

TEST(CalibrationReport, JsonShape) {
  kelvo::FakeClock clock;
  auto r = run_mock_draft_calibration(std::nullopt, defaults(), clock);
  const std::string doc = calibration_report_json(r);
  ASSERT_EQ(doc.back(), '\n');
  ASSERT_NE(doc[doc.size() - 2], '\n');
  auto parsed = kelvo::read_json_strict(doc);
  ASSERT_TRUE(parsed.ok());
  const kelvo::Json& j = *parsed;
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "mode", "metadata", "fixture", "budgets", "selectedBudget", "blitz",
                                            "measurements", "durationMs", "error"}));
  EXPECT_TRUE(j["error"].is_null());
  EXPECT_EQ(j["measurements"].size(), 24u);
  const kelvo::Json& m0 = j["measurements"][0];
  EXPECT_FALSE(m0.contains("transcriptText"));
  EXPECT_FALSE(m0.contains("decode_latency_sum_ms"));
  EXPECT_TRUE(m0["error"].is_null());
  EXPECT_EQ(j["metadata"]["schema"], 3);
  EXPECT_EQ(j["metadata"]["quantizationBits"], 4);
  EXPECT_EQ(j["metadata"]["modelHash"], sha256_hex_bytes("mock-model"));
  // Integral doubles keep their ".0"; the budget list is written in full.
  EXPECT_NE(doc.find("\"liveRtf\": 0.2\n"), std::string::npos);
  EXPECT_NE(doc.find("\"budgetLiveRtf\": 0.12,\n"), std::string::npos);
}

std::string wav_bytes(uint32_t rate, uint16_t channels, uint16_t bits, size_t frames) {
  const uint32_t block = channels * bits / 8;
  const uint32_t data = static_cast<uint32_t>(frames * block);
  std::string b;
  auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) b += static_cast<char>(v >> (8 * i)); };
  auto u16 = [&](uint16_t v) { for (int i = 0; i < 2; ++i) b += static_cast<char>(v >> (8 * i)); };
  b += "RIFF";
  u32(36 + data);
  b += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(channels);
  u32(rate);
  u32(rate * block);
  u16(static_cast<uint16_t>(block));
  u16(bits);
  b += "data";
  u32(data);
  for (size_t i = 0; i < data; ++i) b += static_cast<char>(i % 7);
  return b;
}

TEST(CalibrationFixture, ChecksInOrder) {
  const std::string kMustBeWav = "the calibration fixture must be a WAV file of 16 kHz mono 16-bit PCM";
  struct Case {
    std::string bytes;
    std::string error;
  } cases[] = {
      {wav_bytes(44100, 2, 8, 10), "calibration fixture must be 16000Hz, got 44100"},
      {wav_bytes(16000, 2, 16, 10), "calibration fixture must be mono, got 2"},
      {wav_bytes(16000, 1, 8, 10), "calibration fixture must be PCM16, got 8 bits per sample"},
      {std::string("RIFF\x04\0\0\0WAVX", 12), "failed parsing calibration fixture f.wav: RIFF file is not WAVE"},
      {std::string("fLaC\0\0\0\x22", 8) + std::string(64, '\0'),
       "failed parsing calibration fixture f.wav: a FLAC file: " + kMustBeWav},
      {"hello", "failed parsing calibration fixture f.wav: not a WAV file: " + kMustBeWav},
      {wav_bytes(16000, 1, 16, 10).substr(0, 50), "failed parsing calibration fixture f.wav: chunk 'data' of 20 bytes runs past the end of the file"},
  };
  for (const auto& c : cases) {
    auto r = parse_calibration_fixture(c.bytes, "f.wav");
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error().to_string(), c.error);
  }
  auto ok = parse_calibration_fixture(wav_bytes(16000, 1, 16, 176000), "f.wav");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->id, "override");
  EXPECT_EQ(ok->duration_ms, 11000u);
  EXPECT_FALSE(ok->expected_final_chars.has_value());
  EXPECT_EQ(ok->audio_sha256, sha256_hex_bytes(wav_bytes(16000, 1, 16, 176000)));

  // The fixture this build ships is our own recording, so it is an override.
  auto shipped = load_calibration_fixture(KELVO_CALIBRATION_FIXTURE_WAV);
  ASSERT_TRUE(shipped.ok()) << shipped.error().to_string();
  EXPECT_EQ(shipped->id, "override");
  EXPECT_EQ(shipped->duration_ms, 11000u);
  EXPECT_EQ(shipped->samples.size(), 176000u);

  auto missing = load_calibration_fixture("/nonexistent/calibrate.wav");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "failed reading calibration fixture /nonexistent/calibrate.wav");
  EXPECT_EQ(default_calibration_fixture_path(std::filesystem::path("/nonexistent/x.wav")),
            std::filesystem::path("/nonexistent/x.wav"));
}

// A draft backend whose speed and text are scripted: each decode adds `engine_us_per_decode` of
// engine time and moves the fake clock by `wall_per_decode`.
class ScriptedBackend : public backend::DraftBackend {
 public:
  explicit ScriptedBackend(kelvo::FakeClock& clock) : clock_(clock) {}

  std::optional<uint32_t> delay = 480;
  uint64_t engine_us_per_decode = 1000;
  kelvo::Clock::duration wall_per_decode{0};
  kelvo::Clock::duration wall_per_reset{0};
  std::string text = "hello world";
  std::optional<std::string> fail_with;
  bool ingest = false;
  std::vector<size_t> decode_sizes;
  int resets = 0;
  // When set, the engine time of the k-th candidate (k counted from the resets, two per candidate).
  std::vector<uint64_t> engine_us_by_candidate;

  std::string_view name() const override { return "scripted"; }
  size_t left_pad_tokens() const override { return 2; }
  size_t right_pad_tokens() const override { return 3; }
  std::optional<size_t> prompt_prefix_len() const override { return 4; }
  std::optional<kelvo::Json> debug_stats() const override {
    kelvo::Json j = kelvo::Json::object();
    const uint64_t engine_us = engine_us_by_candidate.empty()
                                   ? engine_us_
                                   : engine_us_by_candidate.at(static_cast<size_t>(resets / 2));
    j["runtime"] = kelvo::Json::object({{"realtime", kelvo::Json::object({{"encoderTotalUs", engine_us},
                                                                          {"decoderTotalUs", 0}})}});
    return j;
  }
  std::optional<uint64_t> realtime_engine_total_us() const override { return engine_us_; }
  bool wants_realtime_ingest() const override { return ingest; }
  void reset_realtime_state() override {
    ++resets;
    engine_us_ = 0;
    clock_.advance(wall_per_reset);
  }
  std::optional<uint32_t> transcription_delay_ms() const override { return delay; }
  kelvo::Result<std::optional<std::string>> transcribe_pcm16(std::span<const int16_t> s, uint32_t rate, bool decode,
                                                             size_t max_new) override {
    return transcribe_pcm16_with_options(s, rate, decode, max_new, {});
  }
  kelvo::Result<std::optional<std::string>> transcribe_pcm16_with_options(std::span<const int16_t> s, uint32_t,
                                                                          bool, size_t,
                                                                          const backend::DraftTranscribeOptions&) override {
    decode_sizes.push_back(s.size());
    engine_us_ += engine_us_per_decode;
    clock_.advance(wall_per_decode);
    if (fail_with) return kelvo::Error(*fail_with);
    return std::optional<std::string>(text);
  }

 private:
  kelvo::FakeClock& clock_;
  uint64_t engine_us_ = 0;
};

CalibrationFixture silent_fixture(size_t samples) {
  CalibrationFixture f;
  f.id = "override";
  f.samples.assign(samples, 0);
  f.audio_sha256 = sha256_hex_bytes("x");
  f.duration_ms = samples * 125 / 2000;
  return f;
}

DraftCalibrationIdentity test_identity() {
  DraftCalibrationIdentity id;
  id.engine = "scripted";
  return id;
}

TEST(CalibrationLive, WrongDelayFailsAtOnce) {
  kelvo::FakeClock clock;
  ScriptedBackend b(clock);
  b.delay = 400;
  auto r = run_draft_calibration_with_backend(b, silent_fixture(176000), defaults(), test_identity(), {}, clock);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "live calibration requires transcription_delay_ms=480 but backend is using 400");
  EXPECT_TRUE(r.measurements.empty());
  EXPECT_TRUE(b.decode_sizes.empty());
}

TEST(CalibrationLive, FastBackendSelectsAPaceWithStageDeadlines) {
  kelvo::FakeClock clock;
  ScriptedBackend b(clock);
  b.delay = std::nullopt;  // no delay reported: calibrated anyway
  auto r = run_draft_calibration_with_backend(b, silent_fixture(176000), defaults(), test_identity(), {}, clock);
  ASSERT_TRUE(r.ok) << r.error.value_or("");
  EXPECT_STREQ(r.mode, "real");
  ASSERT_GE(r.measurements.size(), 7u);
  // The fast list first, under 0.12 × 11000 × 1.35 = 1782.0000000000002 → 1783 ms.
  EXPECT_EQ(r.measurements[0].candidate, (CalibrationCandidate{480, 2, 4}));
  EXPECT_EQ(r.measurements[0].deadline_ms, 1783u);
  EXPECT_EQ(r.measurements[6].candidate, (CalibrationCandidate{160, 1, 2}));
  EXPECT_STREQ(r.measurements[6].budget_label, "steady");
  EXPECT_EQ(r.measurements[6].deadline_ms, 2970u);
  EXPECT_TRUE(r.measurements[0].quality_ok);
  EXPECT_FALSE(r.measurements[0].transcript_text.has_value());
  EXPECT_EQ(r.measurements[0].transcript_chars, 11u);
  ASSERT_TRUE(r.measurements[0].engine_ms.has_value());
  EXPECT_DOUBLE_EQ(*r.measurements[0].live_rtf, *r.measurements[0].engine_ms / 11000.0);
  // Reset before and after every candidate.
  EXPECT_EQ(b.resets, static_cast<int>(2 * r.measurements.size()));
  ASSERT_TRUE(r.blitz.has_value());
}

TEST(CalibrationLive, SlowBackendExhaustsThePlan) {
  kelvo::FakeClock clock;
  ScriptedBackend b(clock);
  b.engine_us_per_decode = 1'000'000;  // far beyond every budget
  auto r = run_draft_calibration_with_backend(b, silent_fixture(32000), defaults(), test_identity(), {}, clock);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "no live calibration candidate fit safe live_rtf budget");
  EXPECT_EQ(r.measurements.size(), 6u + 12u + 6u + 12u + 12u);
  // A 2000 ms fixture under 0.12: the 900 ms floor.
  EXPECT_EQ(r.measurements[0].deadline_ms, 900u);
}

TEST(CalibrationLive, RunningOutOfTime) {
  kelvo::FakeClock clock;
  ScriptedBackend b(clock);
  b.engine_us_per_decode = 1'000'000;
  b.wall_per_reset = 1000ms;
  auto o = *DraftCalibrationOptions::from_values({}, {}, {}, {}, 5000, {});
  auto r = run_draft_calibration_with_backend(b, silent_fixture(176000), o, test_identity(), {}, clock);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error,
            "live calibration ran out of time: 5000 ms (--max-duration-ms) passed before a pace was chosen");
  ASSERT_EQ(r.measurements.size(), 3u);
  // The third started with 1000 ms left, so that is its limit; it took 2000 ms.
  EXPECT_EQ(r.measurements[2].deadline_ms, 1000u);
  EXPECT_TRUE(r.measurements[2].timed_out);
  EXPECT_EQ(r.measurements[2].error, "candidate exceeded deadline after backend decode: wall=2000ms deadline=1000ms");
}

// A new candidate starts only while more than 250 ms of the maximum duration are left, and its
// limit is the time left. Each candidate here takes two resets' worth of time.
TEST(CalibrationLive, TimeGateNeedsMoreThan250MsLeft) {
  struct Row {
    std::chrono::milliseconds per_reset;
    size_t measured;
    uint64_t last_deadline_ms;
    const char* error;
  } rows[] = {
      // 250 ms left after the first candidate: the plan stops, still inside the maximum duration.
      {2375ms, 1, 1783, "no live calibration candidate fit safe live_rtf budget"},
      // 252 ms left: one more candidate, limited to them, which overruns the maximum duration.
      {2374ms, 2, 252,
       "live calibration ran out of time: 5000 ms (--max-duration-ms) passed before a pace was chosen"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.per_reset.count());
    kelvo::FakeClock clock;
    ScriptedBackend b(clock);
    b.wall_per_reset = row.per_reset;
    auto o = *DraftCalibrationOptions::from_values({}, {}, {}, {}, 5000, {});
    auto r = run_draft_calibration_with_backend(b, silent_fixture(176000), o, test_identity(), {}, clock);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, row.error);
    ASSERT_EQ(r.measurements.size(), row.measured);
    EXPECT_EQ(r.measurements.back().deadline_ms, row.last_deadline_ms);
  }
}

TEST(CalibrationLive, BackendErrorsAndTimeouts) {
  kelvo::FakeClock clock;
  ScriptedBackend b(clock);
  b.fail_with = "decode timed out in the encoder";
  auto o = *DraftCalibrationOptions::from_values({}, {}, {}, {}, 1000, {});
  auto r = run_draft_calibration_with_backend(b, silent_fixture(176000), o, test_identity(), {}, clock);
  ASSERT_FALSE(r.measurements.empty());
  EXPECT_TRUE(r.measurements[0].timed_out);
  EXPECT_EQ(r.measurements[0].transcript_sha256, sha256_hex_bytes(""));
  EXPECT_FALSE(r.measurements[0].live_rtf.has_value());

  ScriptedBackend other(clock);
  other.fail_with = "out of memory";
  r = run_draft_calibration_with_backend(other, silent_fixture(176000), o, test_identity(), {}, clock);
  EXPECT_FALSE(r.measurements[0].timed_out);
  EXPECT_EQ(r.measurements[0].error, "out of memory");

  // A backend that fails every candidate the same way (a model that cannot load) is reported by
  // that error, not as a budget miss.
  auto unlimited = *DraftCalibrationOptions::from_values({}, {}, {}, {}, {}, {});
  ScriptedBackend broken(clock);
  broken.fail_with = "darsk runtime realtime ingest failed: missing tensor: decoder.norm.weight";
  r = run_draft_calibration_with_backend(broken, silent_fixture(176000), unlimited, test_identity(), {}, clock);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "live calibration could not run the draft model: darsk runtime realtime ingest failed: "
                     "missing tensor: decoder.norm.weight");

  // Decodes slower than the limit stop the candidate with the time-out message.
  ScriptedBackend slow(clock);
  slow.wall_per_decode = 2000ms;
  r = run_draft_calibration_with_backend(slow, silent_fixture(176000), o, test_identity(), {}, clock);
  EXPECT_EQ(r.measurements[0].error, "candidate timed out after 1000ms");
  EXPECT_TRUE(r.measurements[0].timed_out);
}

TEST(CalibrationLive, BlankTextKeepsTheTranscriptEmpty) {
  kelvo::FakeClock clock;
  ScriptedBackend b(clock);
  b.text = "\xE3\x80\x80 \xC2\xA0";  // ideographic and no-break spaces only
  auto o = *DraftCalibrationOptions::from_values({}, {}, {}, {}, 1000, {});
  auto r = run_draft_calibration_with_backend(b, silent_fixture(176000), o, test_identity(), {}, clock);
  ASSERT_FALSE(r.measurements.empty());
  EXPECT_EQ(r.measurements[0].transcript_chars, 0u);
  EXPECT_FALSE(r.measurements[0].quality_ok);
}

TEST(CalibrationLive, PartialDecodesFollowTheCadence) {
  kelvo::FakeClock clock;
  ScriptedBackend b(clock);
  b.ingest = true;  // one token is enough for a chunk
  b.engine_us_per_decode = 1'000'000;
  auto o = *DraftCalibrationOptions::from_values({}, {}, {}, {}, 1000, {});
  // 320 ms commits (4 tokens each) over 7 commits; every second commit decodes: 1, 2, 4, 6.
  auto r = run_draft_calibration_with_backend(b, silent_fixture(7 * 5120), o, test_identity(), {}, clock);
  ASSERT_FALSE(r.measurements.empty());
  // The first candidate of the fast list is (480,2,4): 7680-sample commits → 5 commits, decodes
  // on commits 1, 2 and 4, then the final flush.
  EXPECT_EQ(r.measurements[0].decode_latency_count, 3u);
  ASSERT_GE(b.decode_sizes.size(), 4u);
  EXPECT_EQ(b.decode_sizes[0], 2 * 1280u + 7680u);  // left pad in front of the first chunk
  EXPECT_EQ(b.decode_sizes[1], 7680u);
  EXPECT_EQ(b.decode_sizes[2], 2 * 7680u);
  EXPECT_EQ(b.decode_sizes[3], 5120u + 3 * 1280u);  // the final flush with the right pad
}

// The early stop of the steady stage: the gate on the Blitz candidates, the rule of three
// cadences, and the confirmation a (400,1,3) second pace needs. Each row gives the live RTF of
// some candidates (every other one runs at 0.5, beyond every budget) and where the run stops.
TEST(CalibrationLive, EarlyStopRules) {
  using C = CalibrationCandidate;
  struct Row {
    const char* name;
    std::vector<std::pair<C, double>> rtf;
    size_t stops_after;
    C blitz;
    const char* blitz_label;
  } rows[] = {
      // The fast list passes "fast", but no Blitz candidate fits "steady": the gate holds until all
      // three have been measured under "steady".
      {"gate waits for all three Blitz candidates",
       {{{480, 2, 4}, 0.1}, {{400, 1, 3}, 0.1}, {{480, 1, 4}, 0.1}, {{400, 2, 3}, 0.1}, {{360, 2, 3}, 0.1},
        {{320, 2, 3}, 0.1}},
       9, {400, 1, 3}, "fast"},
      // A Blitz candidate within "steady" opens the gate at once; the (400,1,3) second pace is
      // then held back until (240,1,3) and (320,1,3) have both been measured.
      {"second pace (400,1,3) waits for 240 and 320",
       {{{480, 2, 4}, 0.1}, {{400, 1, 3}, 0.1}, {{160, 1, 2}, 0.15}},
       10, {160, 1, 2}, "steady"},
      // Only "stable" fits: the run stops once three distinct cadences pass it, one of them every
      // second commit. (480,1,4) and (240,2,3) share the cadence 480.
      {"three distinct cadences",
       {{{480, 2, 4}, 0.25}, {{480, 1, 4}, 0.25}, {{240, 2, 3}, 0.25}, {{280, 2, 3}, 0.25}},
       14, {480, 1, 4}, "stable"},
      // Three cadences, but none decoding every second commit: no early stop; the steady stage
      // runs to its end.
      {"three cadences need an every-second-commit pace",
       {{{400, 1, 3}, 0.25}, {{480, 1, 4}, 0.25}, {{320, 1, 3}, 0.25}},
       18, {320, 1, 3}, "stable"},
  };
  // The plan under the default budgets.
  std::vector<C> plan;
  for (const auto& stage : {fast_candidate_list(), visible_latency_candidate_order(), remaining_fast_candidates(),
                            visible_latency_candidate_order(), visible_latency_candidate_order()}) {
    plan.insert(plan.end(), stage.begin(), stage.end());
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    kelvo::FakeClock clock;
    ScriptedBackend b(clock);
    for (const C& c : plan) {
      double rtf = 0.5;
      for (const auto& [candidate, value] : row.rtf)
        if (candidate == c) rtf = value;
      b.engine_us_by_candidate.push_back(static_cast<uint64_t>(rtf * 11'000'000.0 + 0.5));
    }
    auto r = run_draft_calibration_with_backend(b, silent_fixture(176000), defaults(), test_identity(), {}, clock);
    ASSERT_TRUE(r.ok) << r.error.value_or("");
    EXPECT_EQ(r.measurements.size(), row.stops_after);
    ASSERT_TRUE(r.blitz.has_value());
    EXPECT_EQ((C{r.blitz->commit_ms, r.blitz->partial_every_n_commits, r.blitz->min_feed_tokens}), row.blitz);
    EXPECT_STREQ(r.blitz->budget_label, row.blitz_label);
  }
}

TEST(CalibrationIdentity, HashFollowsFileFacts) {
  const auto dir = std::filesystem::temp_directory_path() / ("calib-id-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto weights = dir / "consolidated.safetensors";
  std::ofstream(weights) << "abc";
  DraftModelArtifacts a;
  a.model_dir = dir;
  a.has_consolidated = true;
  ModelConfigSummary s;
  s.file_name = "config.json";
  s.quantization_bits = 4;
  s.quantization_group_size = 64;
  s.dim = 3072;
  a.config = s;
  auto q = model_quant_identity("model-4bit", a);
  EXPECT_EQ(q.quantization_mode, "affine");
  const std::string h1 = model_identity_hash("model-4bit", a);
  std::ofstream(weights) << "abcd";
  const std::string h2 = model_identity_hash("model-4bit", a);
  EXPECT_NE(h1, h2);
  struct timespec times[2] = {{0, UTIME_OMIT}, {1000000, 0}};
  ::utimensat(AT_FDCWD, weights.c_str(), times, 0);
  EXPECT_NE(model_identity_hash("model-4bit", a), h2);
  EXPECT_NE(model_identity_hash("model-8bit", a), h2);

  DraftModelArtifacts bare;
  EXPECT_EQ(model_quant_identity("m", bare).quantization_mode, "unknown");
  s.quantization_bits.reset();
  s.quantization_mode = "  MXFP8 ";
  a.config = s;
  EXPECT_EQ(model_quant_identity("m", a).quantization_mode, "mxfp8");
  EXPECT_EQ(hardware_key().size(), 64u);
  EXPECT_EQ(hardware_key_text().rfind("linux-x86_64", 0), 0u);
  std::filesystem::remove_all(dir);
}

// The model hash is one SHA-256 over a fixed sequence of pieces; these rows spell the sequence out.
TEST(CalibrationIdentity, HashCoversThePiecesInOrder) {
  const auto dir = std::filesystem::temp_directory_path() / ("calib-hash-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto weights = dir / "consolidated.safetensors";
  const auto tekken = dir / "tekken.json";
  std::ofstream(weights) << "abc";
  std::ofstream(tekken) << "{}";
  const struct timespec weights_time[2] = {{0, UTIME_OMIT}, {1000000, 5}};
  const struct timespec tekken_time[2] = {{0, UTIME_OMIT}, {2000000, 7}};
  ASSERT_EQ(::utimensat(AT_FDCWD, weights.c_str(), weights_time, 0), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, tekken.c_str(), tekken_time, 0), 0);
  const auto le = [](uint64_t v, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
    return out;
  };
  const std::string file_facts = "consolidated.safetensors" + le(3, 8) + le(1000000, 8) + le(5, 4) + "tekken.json" +
                                 le(2, 8) + le(2000000, 8) + le(7, 4);

  DraftModelArtifacts bare;
  bare.model_dir = dir;
  bare.tekken_path = tekken;
  bare.has_consolidated = true;
  DraftModelArtifacts configured = bare;
  ModelConfigSummary s;
  s.file_name = "config.json";
  s.quantization_bits = 4;
  s.quantization_group_size = 64;
  s.dim = 3072;
  configured.config = s;
  configured.consolidated_weight_format = DraftWeightFormat::OriginalMistral;
  struct Row {
    const char* name;
    const DraftModelArtifacts& artifacts;
    std::string pieces;
  } rows[] = {
      {"no config summary", bare, "m" "balanced" "unknown" "consolidated" "unknown" "unknown" + file_facts},
      {"q4 config.json over mistral weights", configured,
       "m" "balanced" "affine" "4" "64" "consolidated" "original_mistral" "converted_tessil" "config.json" "3072" "4" +
           file_facts},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(model_identity_hash("m", row.artifacts), sha256_hex_bytes(row.pieces));
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace libkelvo_core::calibration
