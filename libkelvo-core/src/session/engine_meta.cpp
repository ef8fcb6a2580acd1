/*
 * Builds the JSON object that describes how a session was processed, from the config, the decode
 * job and the refined telemetry. Measurements and counters are written on each call, while keys
 * that depend on evidence or settings are left out when there is none, so a reader must treat
 * absence as "unknown" and not as false or zero.
 */
#include "libkelvo_core/session/engine_meta.h"

#include <cmath>

#include "libkelvo_core/session/draft_text_rules.h"

namespace libkelvo_core::session {

namespace {

// JSON has no form for NaN or infinity, so such values are not passed on as numbers.
kelvo::Json f32_number_or_null(float v) {
  return std::isfinite(v) ? kelvo::Json(static_cast<double>(v)) : kelvo::Json();
}

}  // namespace

kelvo::Json session_engine_meta(const ServeConfig& config, const DraftDecodeJob& job,
                                const RefinedTelemetryView& refined, const LanguagePredicate& is_supported_language) {
  const FinalAuthor author = final_author_decision(config, job.language, is_supported_language);
  kelvo::Json m = kelvo::Json::object();
  m["speechRmsMean"] = f32_number_or_null(job.gap_snapshot.speech_rms_mean);
  m["speechRmsP90"] = f32_number_or_null(job.gap_snapshot.speech_rms_p90);
  m["gapFloorRms"] = f32_number_or_null(job.gap_snapshot.floor_rms);
  m["modelVariant"] = config.model_variant;
  m["modelTier"] = "balanced";
  m["finalAuthor"] = author.author;
  m["finalAuthorReason"] = author.reason;
  m["cohFallbackReason"] = refined.fallback_reason.value_or("none");
  m["chunksCut"] = refined.chunks_cut;
  m["chunkSubstApplied"] = refined.substitutions_applied;
  m["chunkSubstDiffChars"] = refined.substitution_diff_chars;
  m["chunkSubstSeamDedups"] = refined.seam_dedups;
  m["chunkSubstSeamDedupBytes"] = refined.seam_dedup_bytes;
  m["drainMsAtStop"] = refined.drain_ms_at_stop;
  m["cohereAssemblyMs"] = refined.assembly_ms;
  m["cohLoadMs"] = refined.load_ms;
  m["serveVersion"] = kServeVersion;
  // Three outcomes: no key without evidence, true for speech, false for any other state.
  if (job.voice_state != VoiceState::kNoEvidence) m["vadVoicePresent"] = job.voice_state == VoiceState::kSpeech;
  if (job.final_tail_voice != VoiceState::kNoEvidence) {
    m["vadProvisionalVoicePresent"] = job.final_tail_voice == VoiceState::kSpeech;
  }
  if (job.vad_failure_stage) m["vadFault"] = *job.vad_failure_stage;
  if (refined.tail_trim) m["tailTrim"] = *refined.tail_trim;
  if (job.language) {
    // A setting of only white space counts as unset and adds no key.
    const std::string_view language = trim_draft_text(*job.language);
    if (!language.empty()) m["languageSetting"] = std::string(language);
  }
  // Needs both the setting and a recorded value; either alone adds nothing.
  if (config.refined.refine_on_pause && refined.reread) m["reread"] = *refined.reread;
  return m;
}

}  // namespace libkelvo_core::session
