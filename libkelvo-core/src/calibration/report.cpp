/*
 * Turns a finished calibration result into either a JSON document or a short plain text summary.
 * The JSON path builds one object per nested struct with small helpers and joins them in
 * calibration_result_json, which calibration_report_json then prints. The text path reads the same
 * result directly and goes to standard output. Nothing here changes the result or keeps state, so
 * the calls can come in any order.
 */
#include "libkelvo_core/calibration/report.h"

#include <cstdio>

namespace libkelvo_core::calibration {

namespace {

using kelvo::Json;

// An empty optional becomes an explicit null, so the key stays in the report and a reader can tell
// "no value" from zero.
template <typename T>
Json or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

Json budget_json(const CalibrationBudget& b) {
  Json j = Json::object();
  j["label"] = b.label;
  j["liveRtf"] = b.live_rtf;
  return j;
}

Json candidate_json(const CalibrationCandidate& c) {
  Json j = Json::object();
  j["commitMs"] = c.commit_ms;
  j["partialEveryNCommits"] = c.partial_every_n_commits;
  j["minFeedTokens"] = c.min_feed_tokens;
  j["transcriptionDelayMs"] = c.transcription_delay_ms;
  return j;
}

Json measurement_json(const CalibrationMeasurement& m) {
  Json j = Json::object();
  j["candidate"] = candidate_json(m.candidate);
  j["budgetLabel"] = m.budget_label;
  j["budgetLiveRtf"] = m.budget_live_rtf;
  j["audioMs"] = m.audio_ms;
  j["deadlineMs"] = m.deadline_ms;
  j["wallMs"] = m.wall_ms;
  j["engineMs"] = or_null(m.engine_ms);
  j["liveRtf"] = or_null(m.live_rtf);
  j["transcriptChars"] = m.transcript_chars;
  j["transcriptSha256"] = m.transcript_sha256;
  // Unlike the other optional values here, this key is left out altogether when there is no text,
  // which is the case for failed runs and when the options omit the transcript.
  if (m.transcript_text) j["transcriptText"] = *m.transcript_text;
  j["qualityOk"] = m.quality_ok;
  j["timedOut"] = m.timed_out;
  j["error"] = or_null(m.error);
  return j;
}

Json metadata_json(const DraftCalibrationMetadata& md) {
  Json j = Json::object();
  j["schema"] = md.schema;
  j["engine"] = md.engine;
  j["engineBuildId"] = md.engine_build_id;
  j["modelHash"] = md.model_hash;
  j["modelTier"] = md.model_tier;
  j["quantizationMode"] = md.quantization_mode;
  j["quantizationBits"] = or_null(md.quantization_bits);
  j["quantizationGroupSize"] = or_null(md.quantization_group_size);
  j["hardwareKey"] = md.hardware_key;
  j["fixtureHash"] = md.fixture_hash;
  j["fastLiveRtf"] = md.fast_live_rtf;
  j["steadyLiveRtf"] = md.steady_live_rtf;
  j["stableLiveRtf"] = md.stable_live_rtf;
  j["safeLiveRtf"] = md.safe_live_rtf;
  j["resultTier"] = or_null(md.result_tier);
  // Milliseconds since 1970 fit 64 bits for the next few hundred million years.
  const unsigned __int128 ms = md.last_validated_at_unix_ms;
  // The source value is 128 bits wide but the JSON number is written from 64, so anything larger
  // is pinned to the 64-bit maximum instead of wrapping to a small, plausible time.
  j["lastValidatedAtUnixMs"] = ms > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(ms);
  return j;
}

Json fixture_json(const CalibrationFixtureSummary& f) {
  Json j = Json::object();
  j["id"] = f.id;
  j["sampleRateHz"] = f.sample_rate_hz;
  j["channels"] = f.channels;
  j["durationMs"] = f.duration_ms;
  j["audioSha256"] = f.audio_sha256;
  j["expectedFinalChars"] = or_null(f.expected_final_chars);
  j["expectedFinalSha256"] = or_null(f.expected_final_sha256);
  return j;
}

Json pace_json(const CalibratedPace& p) {
  Json j = Json::object();
  j["commitMs"] = p.commit_ms;
  j["partialEveryNCommits"] = p.partial_every_n_commits;
  j["minFeedTokens"] = p.min_feed_tokens;
  j["transcriptionDelayMs"] = p.transcription_delay_ms;
  j["liveRtf"] = p.live_rtf;
  j["budgetLabel"] = p.budget_label;
  j["budgetLiveRtf"] = p.budget_live_rtf;
  return j;
}

}  // namespace

Json calibration_result_json(const DraftCalibrationResult& r) {
  Json j = Json::object();
  j["ok"] = r.ok;
  j["mode"] = r.mode;
  j["metadata"] = metadata_json(r.metadata);
  j["fixture"] = fixture_json(r.fixture);
  Json budgets = Json::array();
  for (const auto& b : r.budgets) budgets.push_back(budget_json(b));
  j["budgets"] = std::move(budgets);
  // The helper takes a struct, not an optional, so the null case is decided here. A failed result
  // carries neither a selected budget nor a blitz pace, and both keys then read null.
  j["selectedBudget"] = r.selected_budget ? budget_json(*r.selected_budget) : Json(nullptr);
  j["blitz"] = r.blitz ? pace_json(*r.blitz) : Json(nullptr);
  Json ms = Json::array();
  for (const auto& m : r.measurements) ms.push_back(measurement_json(m));
  j["measurements"] = std::move(ms);
  j["durationMs"] = r.duration_ms;
  j["error"] = or_null(r.error);
  return j;
}

std::string calibration_report_json(const DraftCalibrationResult& result) {
  return kelvo::write_json_pretty(calibration_result_json(result)) + "\n";
}

// The first line is written for success and failure alike, with "none" standing in for a missing
// budget. The pace line and the error line follow only when the result has them.
std::string calibration_report_text(const DraftCalibrationResult& r) {
  std::string out = "live calibration ok=" + std::string(r.ok ? "true" : "false") + " mode=" + r.mode +
                    " fixture=" + r.fixture.id + " budget=" + (r.selected_budget ? r.selected_budget->label : "none") +
                    "\n";
  if (r.blitz) {
    char rtf[64];
    // Three decimals keep the line short: 0.1205 loses its last digit here, while the JSON report
    // passes on the full double. snprintf cuts the text to the buffer size if it is ever longer.
    std::snprintf(rtf, sizeof rtf, "%.3f", r.blitz->live_rtf);
    out += "blitz: commit_ms=" + std::to_string(r.blitz->commit_ms) +
           " partial_every_n_commits=" + std::to_string(r.blitz->partial_every_n_commits) +
           " min_feed_tokens=" + std::to_string(r.blitz->min_feed_tokens) +
           " transcription_delay_ms=" + std::to_string(r.blitz->transcription_delay_ms) + " live_rtf=" + rtf + "\n";
  }
  if (r.error) out += "error=" + *r.error + "\n";
  return out;
}

void print_draft_calibration_text(const DraftCalibrationResult& result) {
  const std::string text = calibration_report_text(result);
  // Writes by length, so the text is never read as a format string and a percent sign inside an
  // error message prints as it is.
  std::fwrite(text.data(), 1, text.size(), stdout);
}

}  // namespace libkelvo_core::calibration
