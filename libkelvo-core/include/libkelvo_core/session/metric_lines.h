// The decode worker's draft metrics: the running aggregates of a segment, the first-delta
// trace, the slow-decode mark, the timing keys of a response's session debug object and the
// three standard-error lines ("kelvo-serve first delta metrics", "kelvo-serve live metrics",
// "kelvo-serve realtime session summary"). Values absent print "none"; floats print with a
// fixed number of decimals.
//
// Everything here belongs to the decode worker thread; the functions are pure except the
// aggregates' and trackers' own updates.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "kelvo/clock.h"
#include "kelvo/json.h"
#include "libkelvo_core/session/draft_decode_job.h"
#include "libkelvo_core/session/held_tail.h"
#include "libkelvo_core/session/refined_final.h"
#include "libkelvo_core/session/silence_gap_tracker.h"

namespace libkelvo_core::session {

// Decimal text with a leading "-" for negative values, or "none".
std::string optional_i64_log_value(std::optional<int64_t> value);

// The draft engine's verification figures in its debug object (the object `realtime`, at the
// top level or inside `runtime`).
struct DraftSummary {
  std::string draft_bail_reason = "none";
  uint64_t draft_verify_calls = 0;
  uint64_t draft_proposed_comparisons = 0;
  uint64_t draft_accepted_comparisons = 0;
  uint64_t draft_mismatches = 0;
  uint64_t draft_resyncs = 0;
  bool operator==(const DraftSummary&) const = default;
};
DraftSummary backend_draft_summary(const std::optional<kelvo::Json>& debug);

// encoderTotalUs + decoderTotalUs of the realtime object (saturating), when non-zero.
std::optional<uint64_t> backend_realtime_engine_total_us(const std::optional<kelvo::Json>& debug);

// Milliseconds from a segment's first audio to its first partial decode and first visible delta.
struct FirstDeltaTrace {
  std::optional<uint64_t> first_decode_start_ms;
  std::optional<uint64_t> first_decode_end_ms;
  std::optional<uint64_t> first_non_empty_delta_ms;
  uint64_t no_visible_delta_attempts = 0;

  // After a non-final decode: the decode's start and end, each set once.
  void note_decode(const DraftDecodeJob& job, kelvo::Clock::time_point start, kelvo::Clock::time_point end);
  // After a live non-final job with draft metrics while no visible delta was seen; true when
  // this job became the segment's first-delta job.
  bool note_delta(const DraftDecodeJob& job, bool visible_delta, kelvo::Clock::time_point now);
};

kelvo::Json first_delta_trace_session_debug_value(const DraftDecodeJob& job, const FirstDeltaTrace& trace);

// Running maxima of a segment, kept only with draft metrics.
struct DraftMetricAggregates {
  std::optional<double> min_audio_realtime_ratio;
  uint64_t max_input_lag_ms = 0;
  uint64_t max_decode_wall_ms = 0;
  uint64_t decode_wall_sum_ms = 0;
  uint64_t decode_wall_count = 0;
  uint64_t max_commit_process_wall_ms = 0;

  void note(uint64_t decode_wall_ms, uint64_t input_lag_ms, std::optional<double> audio_realtime_ratio,
            uint64_t commit_process_wall_ms);
  std::optional<double> avg_decode_wall_ms() const;
};

// Judges whether the machine falls behind the audio. A decode falls behind when its wall time
// exceeds both the audio it had to process (the new samples it fed, counted as at least one
// 80 ms token) and 250 ms; slow decodes are seen once 3 decodes in a row fell behind. So a long
// decode of a long backlog that the worker merged into one job is not slow (25.9 s of audio in
// 302 ms is 86 times real time), nor is a single stall on a busy machine, while a machine whose
// decodes keep taking longer than their audio, their jobs growing with the backlog, is.
// A segment reset keeps the guard; the pause rule of the worker and a new recording clear it.
struct SlowDecodeTracker {
  static constexpr uint64_t kMinBehindWallMs = 250;
  static constexpr uint64_t kMinCoveredSamples = 1280;
  static constexpr uint64_t kBehindRun = 3;
  uint64_t behind_run = 0;  // decodes in a row that fell behind
  bool slow_decode_seen = false;
  uint64_t slow_decode_mark = 0;  // `mark` of the last decode that made or kept it seen

  void note_draft_decode_wall(uint64_t decode_wall_ms, uint64_t audio_samples, uint64_t mark);
  // The pause rule: the machine had a quiet stretch to catch up since the mark.
  void clear();
};

// The share of the machine the live draft needs: its decodes' wall time over the audio they
// processed, over about the last kWindowMs of audio (older decodes weigh less and less). A
// machine property, so it is kept across recordings. Known once kMinAudioMs of audio was decoded.
struct DraftLoadMeter {
  static constexpr double kWindowMs = 5000;
  static constexpr double kMinAudioMs = 1000;
  double wall_ms = 0;
  double audio_ms = 0;

  void note(uint64_t decode_wall_ms, uint64_t audio_samples);
  std::optional<double> load() const;
};

// The worker's metric state. The segment part is cleared at a pause boundary with reset and
// after a final; the slow-decode tracker survives the pause boundary.
struct DraftWorkerMetrics {
  DraftMetricAggregates aggregates;
  FirstDeltaTrace first_delta;
  bool first_delta_metrics_logged = false;
  std::optional<kelvo::Clock::time_point> last_live_metrics_at;
  SlowDecodeTracker slow;

  void reset_segment();
};

// Whether the live metrics line is due for a job arriving at the job's `arrived_at`.
bool live_metrics_due(const DraftDecodeJob& job, std::optional<kelvo::Clock::time_point> segment_first_commit_at,
                      std::optional<kelvo::Clock::time_point> last_live_metrics_at);

// `elapsed_ms` − `audio_ms` rounded half away from zero; 0 when negative or not finite.
uint64_t input_lag_ms(uint64_t elapsed_ms, std::optional<double> audio_ms);
// `audio_ms` / `elapsed_ms`; none when `elapsed_ms` is 0 or the result is not finite.
std::optional<double> audio_realtime_ratio(std::optional<double> audio_ms, uint64_t elapsed_ms);

// Every value of one answer's metric keys and lines.
struct JobMetricValues {
  bool batch_mode = false;
  std::string backend;
  uint64_t commit_index = 0;
  uint64_t elapsed_ms = 0;
  std::optional<double> audio_ms;
  uint64_t input_lag_ms = 0;
  std::optional<double> audio_realtime_ratio;
  std::optional<double> engine_ms;
  std::optional<double> live_rtf;
  uint64_t partial_decode_attempts = 0;
  uint64_t pending_commits = 0;
  uint64_t max_pending_commits = 0;
  std::optional<uint64_t> ms_since_last_partial;
  uint64_t commit_received_wall_ms = 0;
  std::optional<uint64_t> commit_audio_ms;
  std::optional<uint64_t> wall_since_previous_commit_ms;
  std::optional<int64_t> commit_arrival_jitter_ms;
  uint64_t commit_process_wall_ms = 0;
  uint64_t decode_wall_ms = 0;
  uint64_t non_decode_wall_ms = 0;
  DraftMetricAggregates aggregates;  // after this job's update
  uint64_t decode_queue_depth = 0;
  uint64_t remaining_decode_queue_depth = 0;
  uint64_t max_decode_queue_depth = 0;
  uint64_t decode_queue_lag_ms = 0;
  uint64_t max_decode_queue_lag_ms = 0;
  uint64_t dropped_decode_jobs = 0;
  uint64_t ingest_input_lag_ms = 0;
  std::optional<double> ingest_audio_realtime_ratio;
  // Cadence.
  bool partial_decode_enabled = true;
  uint64_t every_n_cadence = 1;
  std::optional<uint64_t> after_first_delta_cadence;
  std::optional<uint64_t> effective_after_first_delta_cadence;
  uint64_t partial_cadence = 1;
  // First delta.
  kelvo::Json first_delta = kelvo::Json::object();  // first_delta_trace_session_debug_value
  FirstDeltaTrace first_delta_trace;
  std::optional<uint64_t> trace_first_append_ms;
  std::optional<uint64_t> trace_first_commit_ms;
  std::optional<uint64_t> trace_first_partial_ms;
  uint64_t decode_budget_tokens = 0;
  // Held tail.
  HeldTailCounters held_tail;
  std::optional<uint64_t> held_tail_release_delay_ms;
  // Summary only.
  bool live_final_recompute = false;
  uint64_t raw_audio_buffered_samples = 0;
  uint64_t full_audio_buffered_samples = 0;
  uint64_t audio_samples_total = 0;
  uint64_t chunk_samples = 0;
  uint64_t n_decodable_tokens = 0;
  DraftSummary draft;
  GapSnapshot gap;
  RefinedTelemetryView refined;
  std::optional<std::string> coh_fallback_reason;
};

// The chunk counters of a session debug object: chunkDecodesOk … cohereAssemblyMs, set in order.
void add_refined_chunk_session_debug(kelvo::Json& debug, const RefinedTelemetryView& refined);

// Sets the draft-metrics keys of a session debug object, in order, after `liveRtf`.
void add_draft_metrics_session_debug(kelvo::Json& debug, const JobMetricValues& v);

// The lines, each ending in "\n".
std::string first_delta_metrics_line(const JobMetricValues& v);
std::string live_metrics_line(const JobMetricValues& v);
std::string session_summary_line(const JobMetricValues& v);

// Writes a diagnostic line to standard error; the result is ignored.
void write_diagnostic_line(const std::string& line);

}  // namespace libkelvo_core::session
