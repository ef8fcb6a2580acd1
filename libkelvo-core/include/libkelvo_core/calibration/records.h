// The records of a calibration run: candidates, measurements, paces, fixture summary,
// identity, metadata and the result.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "libkelvo_core/calibration/options.h"

namespace libkelvo_core {
struct DraftModelArtifacts;
}

namespace libkelvo_core::calibration {

// Every live pace runs with this transcription delay.
inline constexpr uint32_t kCalibrationDelayMs = 480;

struct CalibrationCandidate {
  uint32_t commit_ms = 0;
  uint32_t partial_every_n_commits = 0;
  uint32_t min_feed_tokens = 0;
  uint32_t transcription_delay_ms = kCalibrationDelayMs;

  bool operator==(const CalibrationCandidate&) const = default;
};

// The twelve paces, in table order.
const std::array<CalibrationCandidate, 12>& candidate_table();
// Rows 12, 9, 11, 10, 8, 7 of the table: tried first under the "fast" budget.
std::vector<CalibrationCandidate> fast_candidate_list();
// Rows 1 to 6: the table rows not in the fast list.
std::vector<CalibrationCandidate> remaining_fast_candidates();
// Rows 1, 2 and 3: every-commit paces with the shortest commit intervals.
std::vector<CalibrationCandidate> blitz_candidates();

struct CalibrationMeasurement {
  CalibrationCandidate candidate;
  const char* budget_label = "";
  double budget_live_rtf = 0.0;
  uint64_t audio_ms = 0;
  uint64_t deadline_ms = 0;
  uint64_t wall_ms = 0;
  std::optional<double> engine_ms;
  std::optional<double> live_rtf;
  uint64_t transcript_chars = 0;
  std::string transcript_sha256;
  std::optional<std::string> transcript_text;
  bool quality_ok = false;
  bool timed_out = false;
  std::optional<std::string> error;
  // Kept out of the report.
  uint64_t decode_latency_sum_ms = 0;
  uint64_t decode_latency_max_ms = 0;
  uint32_t decode_latency_count = 0;
};

struct CalibratedPace {
  uint32_t commit_ms = 0;
  uint32_t partial_every_n_commits = 0;
  uint32_t min_feed_tokens = 0;
  uint32_t transcription_delay_ms = kCalibrationDelayMs;
  double live_rtf = 0.0;
  const char* budget_label = "";
  double budget_live_rtf = 0.0;
};

struct CalibrationFixtureSummary {
  std::string id;
  std::string audio_sha256;
  uint64_t duration_ms = 0;
  std::optional<uint64_t> expected_final_chars;
  std::optional<std::string> expected_final_sha256;
  uint32_t sample_rate_hz = 16000;
  uint16_t channels = 1;
};

struct CalibrationFixture {
  std::string id;
  std::vector<int16_t> samples;
  std::string audio_sha256;
  uint64_t duration_ms = 0;
  std::optional<uint64_t> expected_final_chars;
  std::optional<std::string> expected_final_sha256;
  uint32_t sample_rate_hz = 16000;
  uint16_t channels = 1;

  CalibrationFixtureSummary summary() const {
    return {id, audio_sha256, duration_ms, expected_final_chars, expected_final_sha256, sample_rate_hz, channels};
  }
};

struct ModelQuantIdentity {
  std::optional<uint64_t> quantization_bits;
  std::optional<uint64_t> quantization_group_size;
  std::string model_tier = "balanced";
  std::string quantization_mode;
};

struct DraftCalibrationIdentity {
  std::optional<uint64_t> quantization_bits;
  std::optional<uint64_t> quantization_group_size;
  std::string engine;
  std::string engine_build_id;
  std::string model_hash;
  std::string model_tier;
  std::string quantization_mode;
  std::string hardware_key;

  // The identity of a run with the named engine over the draft model's files; cannot fail.
  static DraftCalibrationIdentity for_artifacts(const std::string& engine, const std::string& model_id,
                                                const DraftModelArtifacts& artifacts);
};

struct DraftCalibrationMetadata {
  uint32_t schema = 3;
  std::string engine;
  std::string engine_build_id;
  std::string model_hash;
  std::string model_tier;
  std::string quantization_mode;
  std::optional<uint64_t> quantization_bits;
  std::optional<uint64_t> quantization_group_size;
  std::string hardware_key;
  std::string fixture_hash;
  double fast_live_rtf = 0.0;
  double steady_live_rtf = 0.0;
  double stable_live_rtf = 0.0;
  double safe_live_rtf = 0.0;
  std::optional<std::string> result_tier;
  unsigned __int128 last_validated_at_unix_ms = 0;
};

struct DraftCalibrationResult {
  bool ok = false;
  const char* mode = "real";
  DraftCalibrationMetadata metadata;
  CalibrationFixtureSummary fixture;
  std::vector<CalibrationBudget> budgets;
  std::optional<CalibrationBudget> selected_budget;
  std::optional<CalibratedPace> blitz;
  std::vector<CalibrationMeasurement> measurements;
  uint64_t duration_ms = 0;
  std::optional<std::string> error;
};

// The calibration state a session keeps: created "idle" with nothing in it.
struct DraftCalibrationStatus {
  std::string state = "idle";
  std::optional<DraftCalibrationResult> last_result;
  std::optional<std::string> error;
};

}  // namespace libkelvo_core::calibration
