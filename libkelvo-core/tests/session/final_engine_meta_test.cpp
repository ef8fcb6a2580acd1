/*
 * Checks the metadata object that session_engine_meta builds for a finished decode job. Small
 * builders supply a serve config, a final job and a two-language catalog, and the tests feed these
 * with a telemetry view into the function. Two tests compare the whole compact JSON text, so key
 * order, number formatting and omitted keys are part of what they hold fixed. The others look up
 * single keys, either across a table of author decisions or to confirm that optional keys stay
 * absent.
 */
#include "libkelvo_core/session/engine_meta.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace libkelvo_core::session {
namespace {

// The match is exact and case-sensitive, which is what lets the author table show that "EN" is
// turned down while "en" is accepted.
LanguagePredicate catalog() {
  return [](std::string_view code) { return code == "en" || code == "de"; };
}

ServeConfig config_with(bool enabled, bool available, std::optional<std::string> status, bool refine_on_pause = false) {
  ServeConfig c;
  c.model_variant = "4bit";
  c.refined.enabled = enabled;
  c.refined.available = available;
  c.refined.status = std::move(status);
  c.refined.refine_on_pause = refine_on_pause;
  return c;
}

// The two voice arguments feed different keys: voice drives vadVoicePresent and tail drives
// vadProvisionalVoicePresent. The level figures are exact in binary, so 1250.5 and 12.25 print
// without stray digits after widening from float.
DraftDecodeJob final_job(std::optional<std::string> language, VoiceState voice = VoiceState::kSpeech,
                         VoiceState tail = VoiceState::kSpeech) {
  DraftDecodeJob j;
  j.final = true;
  j.language = std::move(language);
  j.voice_state = voice;
  j.final_tail_voice = tail;
  j.gap_snapshot.speech_rms_mean = 1250.5f;
  j.gap_snapshot.speech_rms_p90 = 2000.0f;
  j.gap_snapshot.floor_rms = 12.25f;
  return j;
}

std::string meta(const ServeConfig& c, const DraftDecodeJob& j, const RefinedTelemetryView& r = {}) {
  return kelvo::write_json_compact(session_engine_meta(c, j, r, catalog()));
}

// The author reason follows the config status, while cohFallbackReason follows the telemetry view,
// so the same string has to be set in both places here.
TEST(SessionFinalEngineMeta, RefinedRuntimeUnavailable) {
  RefinedTelemetryView r;
  r.fallback_reason = "insufficient_memory";
  EXPECT_EQ(meta(config_with(true, false, "insufficient_memory"), final_job("en"), r),
            R"({"speechRmsMean":1250.5,"speechRmsP90":2000.0,"gapFloorRms":12.25,"modelVariant":"4bit",)"
            R"("modelTier":"balanced","finalAuthor":"refine","finalAuthorReason":"insufficient_memory",)"
            R"("cohFallbackReason":"insufficient_memory","chunksCut":0,"chunkSubstApplied":0,)"
            R"("chunkSubstDiffChars":0,"chunkSubstSeamDedups":0,"chunkSubstSeamDedupBytes":0,)"
            R"("drainMsAtStop":0,"cohereAssemblyMs":0,"cohLoadMs":0,"serveVersion":"0.1.84",)"
            R"("vadVoicePresent":true,"vadProvisionalVoicePresent":true,"languageSetting":"en"})");
}

// The rows show the order of the decision. A disabled or unavailable config yields "refine" with
// its status as the reason, and without a status the reason falls back to "kill_switch_off" or
// "feature_disabled". The language is what decides once the config is both enabled and available.
TEST(SessionFinalEngineMeta, FinalAuthorTable) {
  struct Row {
    ServeConfig config;
    std::optional<std::string> language;
    const char* author;
    const char* reason;
  } rows[] = {
      {config_with(false, false, std::nullopt), "en", "refine", "kill_switch_off"},
      {config_with(false, false, "kill_switch_off"), "en", "refine", "kill_switch_off"},
      {config_with(true, false, std::nullopt), "en", "refine", "feature_disabled"},
      {config_with(true, false, "model_artifact_missing"), "en", "refine", "model_artifact_missing"},
      {config_with(true, true, std::nullopt), "en", "cohere", "enabled"},
      {config_with(true, true, std::nullopt), "EN", "refine", "unsupported_or_missing_language"},
      {config_with(true, true, std::nullopt), std::nullopt, "refine", "unsupported_or_missing_language"},
  };
  for (const auto& r : rows) {
    kelvo::Json m = session_engine_meta(r.config, final_job(r.language), {}, catalog());
    EXPECT_EQ(m["finalAuthor"], r.author) << r.language.value_or("(none)");
    EXPECT_EQ(m["finalAuthorReason"], r.reason) << r.language.value_or("(none)");
    if (r.language) {
      EXPECT_EQ(m["languageSetting"], *r.language);
    } else {
      // A missing language leaves the key out altogether; it is not written as null.
      EXPECT_FALSE(m.contains("languageSetting"));
    }
  }
}

TEST(SessionFinalEngineMeta, RefinedFiguresAndOptionalKeysInOrder) {
  RefinedTelemetryView r;
  r.chunks_cut = 3;
  r.substitutions_applied = 2;
  r.substitution_diff_chars = 17;
  r.seam_dedups = 1;
  r.seam_dedup_bytes = 6;
  r.drain_ms_at_stop = 40;
  r.assembly_ms = 250;
  // The largest unsigned 64-bit value must come out as 18446744073709551615, so it may not pass
  // through a signed or floating-point type.
  r.load_ms = std::numeric_limits<uint64_t>::max();
  r.tail_trim = kelvo::Json{{"mode", "on"}, {"wouldCut", false}};
  r.reread = kelvo::Json{{"sessionUuid", "u"}};
  // The padded language is reported trimmed as "de", yet the author is still "refine", because the
  // catalog is asked about the untrimmed text. kNoSpeech gives false for the voice key, whereas
  // kNoEvidence for the tail drops the provisional key.
  DraftDecodeJob j = final_job("  de\n", VoiceState::kNoSpeech, VoiceState::kNoEvidence);
  j.vad_failure_stage = "finish";
  // JSON has no NaN or infinity, so both become null, while a real zero level stays 0.0.
  j.gap_snapshot.speech_rms_mean = std::numeric_limits<float>::quiet_NaN();
  j.gap_snapshot.speech_rms_p90 = std::numeric_limits<float>::infinity();
  j.gap_snapshot.floor_rms = 0;
  EXPECT_EQ(meta(config_with(true, true, std::nullopt, /*refine_on_pause=*/true), j, r),
            R"({"speechRmsMean":null,"speechRmsP90":null,"gapFloorRms":0.0,"modelVariant":"4bit",)"
            R"("modelTier":"balanced","finalAuthor":"refine","finalAuthorReason":"unsupported_or_missing_language",)"
            R"("cohFallbackReason":"none","chunksCut":3,"chunkSubstApplied":2,"chunkSubstDiffChars":17,)"
            R"("chunkSubstSeamDedups":1,"chunkSubstSeamDedupBytes":6,"drainMsAtStop":40,"cohereAssemblyMs":250,)"
            R"("cohLoadMs":18446744073709551615,"serveVersion":"0.1.84","vadVoicePresent":false,)"
            R"("vadFault":"finish","tailTrim":{"mode":"on","wouldCut":false},"languageSetting":"de",)"
            R"("reread":{"sessionUuid":"u"}})");
}

TEST(SessionFinalEngineMeta, DetectorOffAndRereadOffLeaveTheirKeysOut) {
  RefinedTelemetryView r;
  r.reread = kelvo::Json{{"sessionUuid", "u"}};  // re-read state, but the switch is off
  // A language of blanks is empty after trimming and counts as not set, so languageSetting must be
  // absent.
  DraftDecodeJob j = final_job("   ", VoiceState::kNoEvidence, VoiceState::kNoEvidence);
  j.gap_snapshot = {};
  kelvo::Json m = session_engine_meta(config_with(true, true, std::nullopt), j, r, catalog());
  for (const char* key : {"vadVoicePresent", "vadProvisionalVoicePresent", "vadFault", "tailTrim",
                          "languageSetting", "reread"}) {
    EXPECT_FALSE(m.contains(key)) << key;
  }
  EXPECT_EQ(m["speechRmsMean"], 0.0);  // no speech append: a number, not null
  // The optional keys come after serveVersion, so with none of them present it is the last entry.
  EXPECT_EQ(m.back(), "0.1.84");
}

}  // namespace
}  // namespace libkelvo_core::session
