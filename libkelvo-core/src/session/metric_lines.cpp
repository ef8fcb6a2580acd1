/*
 * Turns the figures of a decode job into two outputs: one-line "key=value" text for stderr and
 * keys in a session debug JSON object. Both sides read the same JobMetricValues, so a pair and the
 * JSON key of the same name show the same field. A missing or non-finite figure becomes "none" in
 * text and null in JSON. The accumulators here (first delta trace, aggregates, slow-decode
 * tracker, load meter) are updated job by job and take no lock, so their owner must keep calls
 * from overlapping. Small pure functions supply the derived figures, such as lag and realtime
 * ratio.
 */
#include "libkelvo_core/session/metric_lines.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace libkelvo_core::session {

namespace {

// Looks for debug.realtime first and then for debug.runtime.realtime. A top-level "realtime" that
// is not an object does not end the search, so the nested one can still be found. The returned
// pointer refers into the caller's value and holds only while that value lives unchanged; nullptr
// stands for an absent debug value, a wrong type or a missing entry.
const kelvo::Json* realtime_object(const std::optional<kelvo::Json>& debug) {
  if (!debug || !debug->is_object()) return nullptr;
  if (auto it = debug->find("realtime"); it != debug->end() && it->is_object()) return &*it;
  if (auto r = debug->find("runtime"); r != debug->end() && r->is_object()) {
    if (auto it = r->find("realtime"); it != r->end() && it->is_object()) return &*it;
  }
  return nullptr;
}

// Reads a counter and falls back to 0 for a missing key, a negative number, a float or a string,
// so callers cannot tell "absent" from "zero". For example -3, 2.0 and "7" all give 0.
uint64_t non_negative_integer(const kelvo::Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return 0;
  // The unsigned case is tested first because a value above the int64_t maximum would not survive
  // the signed read on the next line.
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
  return 0;
}

// An empty optional becomes JSON null rather than leaving the key out, so the set of keys in the
// debug object stays the same from job to job.
kelvo::Json opt_u64(const std::optional<uint64_t>& v) { return v ? kelvo::Json(*v) : kelvo::Json(); }
// NaN and infinity have no form in JSON, so they are mapped to null like a missing value.
kelvo::Json opt_f64(const std::optional<double>& v) {
  return v && std::isfinite(*v) ? kelvo::Json(*v) : kelvo::Json();
}

std::string u64_text(const std::optional<uint64_t>& v) { return v ? std::to_string(*v) : "none"; }

// Formats with a fixed number of decimals, for example 0.98765 with 3 decimals gives "0.988".
// Non-finite values print as "none", which keeps "nan" and "inf" out of the line. snprintf bounds
// the text to the buffer, so a result longer than 63 characters is cut.
std::string fixed_text(const std::optional<double>& v, int decimals) {
  if (!v || !std::isfinite(*v)) return "none";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, *v);
  return buf;
}

const char* bool_text(bool b) { return b ? "true" : "false"; }

// Appends " key=value" (no space before the first pair).
class LineBuilder {
 public:
  explicit LineBuilder(std::string head) : out_(std::move(head)) {}
  // The space is written before each pair, so the head passed to the constructor must not end in
  // one. The line's own "mode=" pair is part of the head for the same reason. Values are written
  // as given, without quotes or escapes.
  LineBuilder& kv(const char* key, const std::string& value) {
    out_ += ' ';
    out_ += key;
    out_ += '=';
    out_ += value;
    return *this;
  }
  // An argument of another integer type, such as int, converts equally well to uint64_t and to
  // bool, which makes the call ambiguous. Cast such a value to uint64_t first.
  LineBuilder& kv(const char* key, uint64_t value) { return kv(key, std::to_string(value)); }
  // The explicit std::string matters. A bare const char* converts to bool by a standard
  // conversion, which overload resolution prefers over building a std::string, so without the
  // wrapper this overload would call itself without end. A string literal passed as a value
  // elsewhere would likewise print "true".
  LineBuilder& kv(const char* key, bool value) { return kv(key, std::string(bool_text(value))); }
  // Takes text that already has its "key=value" form, possibly several pairs joined by spaces, and
  // adds just the leading space.
  LineBuilder& raw(const std::string& text) {
    out_ += ' ';
    out_ += text;
    return *this;
  }
  // Builds a new string and leaves out_ as it is, so a second call gives the same line with one
  // newline, not two.
  std::string done() { return out_ + "\n"; }

 private:
  std::string out_;
};

const char* mode_text(const JobMetricValues& v) { return v.batch_mode ? "batch" : "live"; }

// Shared by the live and summary lines, so a key added here shows up in both.
// held_tail_horizon_consumed_count is not among these pairs; add_draft_metrics_session_debug puts
// it in the JSON.
void held_tail_pairs(LineBuilder& b, const JobMetricValues& v) {
  const auto& h = v.held_tail;
  b.kv("heldTailPendingCount", h.held_tail_pending_count)
      .kv("heldTailTimedReleaseCount", h.held_tail_timed_release_count)
      .kv("heldTailCanceledRawChangedCount", h.held_tail_canceled_raw_changed_count)
      .kv("heldTailCanceledBaseChangedCount", h.held_tail_canceled_base_changed_count)
      .kv("heldTailCanceledNormalDeltaCount", h.held_tail_canceled_normal_delta_count)
      .kv("heldTailCanceledFinalCount", h.held_tail_canceled_final_count)
      .kv("heldTailUpdatedCount", h.held_tail_updated_count)
      .kv("heldTailReleaseDelayMs", u64_text(v.held_tail_release_delay_ms));
}

// The pairs from elapsedMs to liveRtf, shared by the live and summary lines.
void head_pairs(LineBuilder& b, const JobMetricValues& v) {
  // Pairs named max or min come from the running aggregates, the others from the current job.
  // Millisecond values that are doubles are printed without decimals, while ratios keep three so
  // that small drifts stay visible.
  b.kv("elapsedMs", v.elapsed_ms)
      .kv("audioMs", fixed_text(v.audio_ms, 0))
      .kv("inputLagMs", v.input_lag_ms)
      .kv("maxInputLagMs", v.aggregates.max_input_lag_ms)
      .kv("audioRealtimeRatio", fixed_text(v.audio_realtime_ratio, 3))
      .kv("minAudioRealtimeRatio", fixed_text(v.aggregates.min_audio_realtime_ratio, 3))
      .kv("engineMs", fixed_text(v.engine_ms, 0))
      .kv("liveRtf", fixed_text(v.live_rtf, 3));
}

// The pairs from pendingCommits to decodedCommitLag, shared by the live and summary lines.
void timing_pairs(LineBuilder& b, const JobMetricValues& v) {
  // Two fields appear under two names each: commit_audio_ms as commitAudioMs and observedCommitMs,
  // and pending_commits as pendingCommits and decodedCommitLag. A change to either field therefore
  // moves both of its pairs. The arrival jitter can be negative, which is why it goes through
  // optional_i64_log_value and not u64_text.
  b.kv("pendingCommits", v.pending_commits)
      .kv("maxPendingCommits", v.max_pending_commits)
      .kv("msSinceLastPartial", u64_text(v.ms_since_last_partial))
      .kv("commitReceivedWallMs", v.commit_received_wall_ms)
      .kv("commitAudioMs", u64_text(v.commit_audio_ms))
      .kv("observedCommitMs", u64_text(v.commit_audio_ms))
      .kv("wallSincePreviousCommitMs", u64_text(v.wall_since_previous_commit_ms))
      .kv("commitArrivalJitterMs", optional_i64_log_value(v.commit_arrival_jitter_ms))
      .kv("commitProcessWallMs", v.commit_process_wall_ms)
      .kv("decodeWallMs", v.decode_wall_ms)
      .kv("nonDecodeWallMs", v.non_decode_wall_ms)
      .kv("maxDecodeWallMs", v.aggregates.max_decode_wall_ms)
      .kv("avgDecodeWallMs", fixed_text(v.aggregates.avg_decode_wall_ms(), 0))
      .kv("maxCommitProcessWallMs", v.aggregates.max_commit_process_wall_ms)
      .kv("decodeQueueDepth", v.decode_queue_depth)
      .kv("maxDecodeQueueDepth", v.max_decode_queue_depth)
      .kv("decodeQueueLagMs", v.decode_queue_lag_ms)
      .kv("maxDecodeQueueLagMs", v.max_decode_queue_lag_ms)
      .kv("droppedDecodeJobs", v.dropped_decode_jobs)
      .kv("ingestInputLagMs", v.ingest_input_lag_ms)
      .kv("ingestAudioRealtimeRatio", fixed_text(v.ingest_audio_realtime_ratio, 3))
      .kv("decodedCommitLag", v.pending_commits);
}

}  // namespace

// The signed counterpart of u64_text: -30 prints as "-30" and an empty optional as "none".
std::string optional_i64_log_value(std::optional<int64_t> value) {
  return value ? std::to_string(*value) : "none";
}

// Copies the backend's draft counters out of its realtime debug object. Without such an object the
// default DraftSummary is returned, and each counter that is missing or of the wrong type reads as
// 0. The bail reason keeps its default unless the backend sent a string.
DraftSummary backend_draft_summary(const std::optional<kelvo::Json>& debug) {
  DraftSummary s;
  const kelvo::Json* rt = realtime_object(debug);
  if (!rt) return s;
  if (auto it = rt->find("draftBailReason"); it != rt->end() && it->is_string()) {
    s.draft_bail_reason = it->get<std::string>();
  }
  s.draft_verify_calls = non_negative_integer(*rt, "draftVerifyCalls");
  s.draft_proposed_comparisons = non_negative_integer(*rt, "draftProposedComparisons");
  s.draft_accepted_comparisons = non_negative_integer(*rt, "draftAcceptedComparisons");
  s.draft_mismatches = non_negative_integer(*rt, "draftMismatches");
  s.draft_resyncs = non_negative_integer(*rt, "draftResyncs");
  return s;
}

// Adds the encoder and decoder totals, for example 1200 and 3400 give 4600. A sum of zero is
// reported as no value, since absent counters also read as 0 and would otherwise look like an
// engine that took no time.
std::optional<uint64_t> backend_realtime_engine_total_us(const std::optional<kelvo::Json>& debug) {
  const kelvo::Json* rt = realtime_object(debug);
  if (!rt) return std::nullopt;
  const uint64_t total = sat_add(non_negative_integer(*rt, "encoderTotalUs"), non_negative_integer(*rt, "decoderTotalUs"));
  if (total == 0) return std::nullopt;
  return total;
}

// Records when the first non-final decode started and ended, as offsets from the first audio of
// the recording. Later calls leave the stored values alone until the trace is reset. Final jobs
// are skipped, and so are jobs without a first-audio time, because there is no base to measure
// from.
void FirstDeltaTrace::note_decode(const DraftDecodeJob& job, kelvo::Clock::time_point start,
                                  kelvo::Clock::time_point end) {
  if (job.final || !job.recording_first_audio_at) return;
  const auto base = *job.recording_first_audio_at;
  if (!first_decode_start_ms) first_decode_start_ms = kelvo::elapsed_ms(base, start);
  if (!first_decode_end_ms) first_decode_end_ms = kelvo::elapsed_ms(base, end);
}

// Returns true for one call per trace: the one that records the first visible delta. Two attempts
// without visible text followed by one with it return false, false and true and leave the attempt
// counter at 2; after that each call returns false. Final jobs, batch jobs and jobs without draft
// metrics do not touch the trace.
bool FirstDeltaTrace::note_delta(const DraftDecodeJob& job, bool visible_delta, kelvo::Clock::time_point now) {
  if (job.final || job.batch_mode || !job.draft_metrics || first_non_empty_delta_ms) return false;
  if (!visible_delta) {
    no_visible_delta_attempts = sat_add(no_visible_delta_attempts, 1);
    return false;
  }
  // A visible delta without a first-audio time is not recorded, so the trace stays open and a
  // later job that has the time can still close it.
  if (!job.recording_first_audio_at) return false;
  first_non_empty_delta_ms = kelvo::elapsed_ms(*job.recording_first_audio_at, now);
  return true;
}

// The first three offsets come from the job, which got them in handle_commit relative to the first
// append; the others come from the trace and count from recording_first_audio_at. Offsets that
// were not reached are null, while the attempt counter is a plain number, 0 at the start.
kelvo::Json first_delta_trace_session_debug_value(const DraftDecodeJob& job, const FirstDeltaTrace& trace) {
  kelvo::Json v = kelvo::Json::object();
  v["firstAudioAppendMs"] = opt_u64(job.trace_first_append_ms);
  v["firstCommitReceivedMs"] = opt_u64(job.trace_first_commit_ms);
  v["firstDecodeQueuedMs"] = opt_u64(job.trace_first_partial_ms);
  v["firstDecodeStartMs"] = opt_u64(trace.first_decode_start_ms);
  v["firstDecodeEndMs"] = opt_u64(trace.first_decode_end_ms);
  v["firstNonEmptyDeltaMs"] = opt_u64(trace.first_non_empty_delta_ms);
  v["noVisibleDeltaAttempts"] = trace.no_visible_delta_attempts;
  return v;
}

// Folds one job into the running figures. A decode time of 0 means the job did not decode, so it
// is left out of the sum and count and cannot pull the average down: times of 0, 100 and 300 give
// a maximum of 300 and an average of 200. The lag and the commit time count for such jobs too.
void DraftMetricAggregates::note(uint64_t decode_wall_ms, uint64_t input_lag, std::optional<double> ratio,
                                 uint64_t commit_process_wall_ms) {
  if (decode_wall_ms != 0) {
    max_decode_wall_ms = std::max(max_decode_wall_ms, decode_wall_ms);
    decode_wall_sum_ms = sat_add(decode_wall_sum_ms, decode_wall_ms);
    decode_wall_count = sat_add(decode_wall_count, 1);
  }
  max_input_lag_ms = std::max(max_input_lag_ms, input_lag);
  // The minimum starts out empty and takes the first finite ratio as it is. A numeric start value
  // of 0 would stay the minimum for good, and a NaN let in here would spoil later comparisons.
  if (ratio && std::isfinite(*ratio)) {
    min_audio_realtime_ratio = min_audio_realtime_ratio ? std::min(*min_audio_realtime_ratio, *ratio) : *ratio;
  }
  max_commit_process_wall_ms = std::max(max_commit_process_wall_ms, commit_process_wall_ms);
}

// Reports no value before the first decode, which avoids dividing zero by zero.
std::optional<double> DraftMetricAggregates::avg_decode_wall_ms() const {
  if (decode_wall_count == 0) return std::nullopt;
  return static_cast<double>(decode_wall_sum_ms) / static_cast<double>(decode_wall_count);
}

// Counts consecutive decodes that fell behind their audio and latches slow_decode_seen once
// kBehindRun of them come in a row. A single decode that keeps up sets the run back to 0 but
// leaves the latch, which clear() releases.
void SlowDecodeTracker::note_draft_decode_wall(uint64_t decode_wall_ms, uint64_t audio_samples, uint64_t mark) {
  // Dividing by 16 turns samples at 16 kHz into milliseconds, so 16000 samples count as 1000 ms.
  // The lower bound kMinCoveredSamples keeps a very short feed from looking slow just because a
  // decode has fixed costs.
  const uint64_t covered_ms = std::max(audio_samples, kMinCoveredSamples) / 16;
  const bool behind = decode_wall_ms > covered_ms && decode_wall_ms > kMinBehindWallMs;
  behind_run = behind ? sat_add(behind_run, 1) : 0;
  // While a run goes on past the threshold the mark moves with it, so it names the latest decode
  // that was behind, not the first.
  if (behind_run >= kBehindRun) {
    slow_decode_seen = true;
    slow_decode_mark = mark;
  }
}

// Keeps decode time and audio time for a window of at most kWindowMs of audio, without storing
// single jobs.
void DraftLoadMeter::note(uint64_t decode_wall_ms, uint64_t audio_samples) {
  wall_ms += static_cast<double>(decode_wall_ms);
  audio_ms += static_cast<double>(audio_samples) / 16.0;
  // Scaling both sums by the same factor keeps their ratio while shrinking the weight of older
  // jobs. With W for kWindowMs, sums of 1.25 W audio and 1.0 W decode time give a factor of 0.8
  // and become W and 0.8 W; the load is 0.8 before and after.
  if (audio_ms > kWindowMs) {
    const double keep = kWindowMs / audio_ms;
    wall_ms *= keep;
    audio_ms = kWindowMs;
  }
}

// Decode time per unit of audio: above 1.0 means decoding took longer than the audio lasted. Until
// kMinAudioMs of audio has been gathered there is no answer, since one short job would dominate
// the ratio.
std::optional<double> DraftLoadMeter::load() const {
  if (audio_ms < kMinAudioMs) return std::nullopt;
  return wall_ms / audio_ms;
}

// slow_decode_mark keeps its old value, so it has meaning only while slow_decode_seen is true.
void SlowDecodeTracker::clear() {
  slow_decode_seen = false;
  behind_run = 0;
}

// Starts the figures afresh for a new segment. With last_live_metrics_at empty, live_metrics_due
// measures from the segment's first commit again instead of from the last line of the previous
// segment.
void DraftWorkerMetrics::reset_segment() {
  aggregates = {};
  first_delta = {};
  first_delta_metrics_logged = false;
  last_live_metrics_at.reset();
}

// Limits live metrics lines to one per five seconds, measured in job arrival times rather than in
// decode times. With a first commit at 10 s and no line yet, a job that arrived at 14.9 s is not
// due and one at 15 s is; once 15 s is stored as the last line, the next is due from 20 s on. A
// job that arrived before the reference time is not due.
bool live_metrics_due(const DraftDecodeJob& job, std::optional<kelvo::Clock::time_point> segment_first_commit_at,
                      std::optional<kelvo::Clock::time_point> last_live_metrics_at) {
  if (!job.draft_metrics || job.final || job.batch_mode || job.audio_samples_total == 0) return false;
  if (!segment_first_commit_at) return false;
  const auto since = last_live_metrics_at ? *last_live_metrics_at : *segment_first_commit_at;
  return job.arrived_at >= since && job.arrived_at - since >= std::chrono::seconds(5);
}

// How far the audio received trails the wall clock, rounded to a millisecond: 5000 ms elapsed with
// 4200.4 ms of audio gives 800. Audio ahead of the clock gives 0, and so does a missing or
// non-finite length, which also keeps NaN away from the conversion to an unsigned integer.
uint64_t input_lag_ms(uint64_t elapsed_ms, std::optional<double> audio_ms) {
  if (!audio_ms || !std::isfinite(*audio_ms)) return 0;
  const double lag = std::round(static_cast<double>(elapsed_ms) - *audio_ms);
  return lag > 0 ? static_cast<uint64_t>(lag) : 0;
}

// Audio time divided by wall time, so 4500 ms of audio in 5000 ms gives 0.9 and a value below 1
// means audio came in slower than real time. Zero elapsed time gives no value instead of infinity.
std::optional<double> audio_realtime_ratio(std::optional<double> audio_ms, uint64_t elapsed_ms) {
  if (!audio_ms || elapsed_ms == 0) return std::nullopt;
  const double r = *audio_ms / static_cast<double>(elapsed_ms);
  if (!std::isfinite(r)) return std::nullopt;
  return r;
}

// Several keys differ from their field names: chunkSkips holds stop_chunks_zero_active and
// chunkAssemblyErrors holds stop_failures, for instance. session_summary_line uses the same
// mapping, so change both together.
void add_refined_chunk_session_debug(kelvo::Json& d, const RefinedTelemetryView& r) {
  d["chunkDecodesOk"] = r.stop_chunks_active;
  d["chunkSkips"] = r.stop_chunks_zero_active;
  d["chunkDecodeErrors"] = r.background_decode_errors;
  d["chunkCompletionErrors"] = r.background_complete_errors;
  d["chunkAssemblyErrors"] = r.stop_failures;
  d["chunkProducerDeferrals"] = r.background_busy_skips;
  d["drainMsAtStop"] = r.drain_ms_at_stop;
  d["cohereAssemblyMs"] = r.assembly_ms;
}

// The JSON side of the timing and held-tail pairs. Keys match the text lines where both exist, but
// the values keep full precision here instead of being rounded.
void add_draft_metrics_session_debug(kelvo::Json& d, const JobMetricValues& v) {
  const auto& a = v.aggregates;
  d["commitReceivedWallMs"] = v.commit_received_wall_ms;
  d["commitAudioMs"] = opt_u64(v.commit_audio_ms);
  d["wallSincePreviousCommitMs"] = opt_u64(v.wall_since_previous_commit_ms);
  // Built by hand because the jitter is signed and opt_u64 takes unsigned values.
  d["commitArrivalJitterMs"] = v.commit_arrival_jitter_ms ? kelvo::Json(*v.commit_arrival_jitter_ms) : kelvo::Json();
  d["commitProcessWallMs"] = v.commit_process_wall_ms;
  d["decodeWallMs"] = v.decode_wall_ms;
  d["nonDecodeWallMs"] = v.non_decode_wall_ms;
  d["inputLagMs"] = v.input_lag_ms;
  d["audioRealtimeRatio"] = opt_f64(v.audio_realtime_ratio);
  d["maxInputLagMs"] = a.max_input_lag_ms;
  d["minAudioRealtimeRatio"] = opt_f64(a.min_audio_realtime_ratio);
  d["maxDecodeWallMs"] = a.max_decode_wall_ms;
  d["avgDecodeWallMs"] = opt_f64(a.avg_decode_wall_ms());
  d["maxCommitProcessWallMs"] = a.max_commit_process_wall_ms;
  d["decodeQueueDepth"] = v.decode_queue_depth;
  d["remainingDecodeQueueDepth"] = v.remaining_decode_queue_depth;
  d["maxDecodeQueueDepth"] = v.max_decode_queue_depth;
  d["decodeQueueLagMs"] = v.decode_queue_lag_ms;
  d["maxDecodeQueueLagMs"] = v.max_decode_queue_lag_ms;
  // A constant in the output, not read from v or from a queue, so it does not follow a capacity
  // change elsewhere.
  d["decodeQueueCapacity"] = 8;
  d["droppedDecodeJobs"] = v.dropped_decode_jobs;
  d["ingestInputLagMs"] = v.ingest_input_lag_ms;
  d["ingestAudioRealtimeRatio"] = opt_f64(v.ingest_audio_realtime_ratio);
  d["decodedCommitLag"] = v.pending_commits;
  // Inserted as it stands. The text line does not read this value; it takes its figures from
  // first_delta_trace and the trace offsets in v.
  d["firstDelta"] = v.first_delta;
  const auto& h = v.held_tail;
  d["heldTailPendingCount"] = h.held_tail_pending_count;
  d["heldTailTimedReleaseCount"] = h.held_tail_timed_release_count;
  d["heldTailCanceledRawChangedCount"] = h.held_tail_canceled_raw_changed_count;
  d["heldTailCanceledBaseChangedCount"] = h.held_tail_canceled_base_changed_count;
  d["heldTailCanceledNormalDeltaCount"] = h.held_tail_canceled_normal_delta_count;
  d["heldTailCanceledFinalCount"] = h.held_tail_canceled_final_count;
  d["heldTailUpdatedCount"] = h.held_tail_updated_count;
  d["heldTailReleaseDelayMs"] = opt_u64(v.held_tail_release_delay_ms);
  d["heldTailHorizonConsumedCount"] = h.held_tail_horizon_consumed_count;
}

// One line for the moment of the first visible delta. The keys from firstAudioAppendMs to
// noVisibleDeltaAttempts match those of first_delta_trace_session_debug_value, with "none" where
// the JSON has null.
std::string first_delta_metrics_line(const JobMetricValues& v) {
  const auto& t = v.first_delta_trace;
  LineBuilder b(std::string("kelvo-serve first delta metrics mode=") + mode_text(v));
  b.kv("backend", v.backend)
      .kv("firstAudioAppendMs", u64_text(v.trace_first_append_ms))
      .kv("firstCommitReceivedMs", u64_text(v.trace_first_commit_ms))
      .kv("firstDecodeQueuedMs", u64_text(v.trace_first_partial_ms))
      .kv("firstDecodeStartMs", u64_text(t.first_decode_start_ms))
      .kv("firstDecodeEndMs", u64_text(t.first_decode_end_ms))
      .kv("firstNonEmptyDeltaMs", u64_text(t.first_non_empty_delta_ms))
      .kv("noVisibleDeltaAttempts", t.no_visible_delta_attempts)
      .kv("audioMs", fixed_text(v.audio_ms, 0))
      .kv("commitIndex", v.commit_index)
      .kv("partialDecodeAttempts", v.partial_decode_attempts)
      .kv("decodeQueueLagMs", v.decode_queue_lag_ms)
      .kv("decodeWallMs", v.decode_wall_ms)
      .kv("commitProcessWallMs", v.commit_process_wall_ms)
      .kv("decodeBudgetTokens", v.decode_budget_tokens)
      .kv("currentPartialDecodeEveryNCommits", v.partial_cadence);
  return b.done();
}

// Pairs appear in the order of the calls below, so moving a helper call changes the layout of the
// line for whoever reads it by position.
std::string live_metrics_line(const JobMetricValues& v) {
  LineBuilder b(std::string("kelvo-serve live metrics mode=") + mode_text(v));
  b.kv("backend", v.backend);
  head_pairs(b, v);
  b.kv("commits", v.commit_index).kv("partialDecodeAttempts", v.partial_decode_attempts);
  timing_pairs(b, v);
  // "Configured" is the setting as given, "effective" is what commit_cadence let take part, and
  // "current" is the cadence used for this job. handle_commit fills the first two for live jobs of
  // the "darsk" backend; for other jobs they stay at their defaults.
  b.kv("partialDecodeEveryNCommits", v.every_n_cadence)
      .kv("configuredPartialDecodeAfterFirstDeltaEveryNCommits", u64_text(v.after_first_delta_cadence))
      .kv("effectivePartialDecodeAfterFirstDeltaEveryNCommits", u64_text(v.effective_after_first_delta_cadence))
      .kv("currentPartialDecodeEveryNCommits", v.partial_cadence);
  held_tail_pairs(b, v);
  return b.done();
}

// Extends the live line's groups with buffer sizes, draft counters, gap statistics and refined
// chunk counters. Attempts and commits come in the reverse order here, so the two lines do not
// share one layout.
std::string session_summary_line(const JobMetricValues& v) {
  LineBuilder b(std::string("kelvo-serve realtime session summary mode=") + mode_text(v));
  b.kv("backend", v.backend);
  head_pairs(b, v);
  b.kv("partialDecodeAttempts", v.partial_decode_attempts).kv("commits", v.commit_index);
  timing_pairs(b, v);
  b.kv("partialDecodeEnabled", v.partial_decode_enabled)
      .kv("partialDecodeEveryNCommits", v.every_n_cadence)
      .kv("configuredPartialDecodeAfterFirstDeltaEveryNCommits", u64_text(v.after_first_delta_cadence))
      .kv("effectivePartialDecodeAfterFirstDeltaEveryNCommits", u64_text(v.effective_after_first_delta_cadence))
      .kv("liveFinalRecompute", v.live_final_recompute)
      .kv("rawAudioBufferedSamples", v.raw_audio_buffered_samples)
      .kv("fullAudioBufferedSamples", v.full_audio_buffered_samples)
      .kv("audioSamplesTotal", v.audio_samples_total)
      .kv("chunkSamples", v.chunk_samples)
      .kv("nDecodableTokens", v.n_decodable_tokens);
  held_tail_pairs(b, v);
  const auto& d = v.draft;
  b.kv("draftVerifyCalls", d.draft_verify_calls)
      .kv("draftProposedComparisons", d.draft_proposed_comparisons)
      .kv("draftAcceptedComparisons", d.draft_accepted_comparisons)
      .kv("draftMismatches", d.draft_mismatches)
      .kv("draftResyncs", d.draft_resyncs)
      .kv("draftBailReason", d.draft_bail_reason);
  const auto& g = v.gap;
  // The bucket index and the number in the key must stay paired: gap_buckets[0] goes with
  // gapRuns300 and gap_buckets[4] with gapRuns3000, so the array needs at least five entries in
  // that order.
  b.kv("gapFloorRms", fixed_text(static_cast<double>(g.floor_rms), 1))
      .kv("gapChunks", g.append_count)
      .kv("gapQuietChunks", g.quiet_append_count)
      .kv("gapRuns300", g.gap_buckets[0])
      .kv("gapRuns500", g.gap_buckets[1])
      .kv("gapRuns768", g.gap_buckets[2])
      .kv("gapRuns1500", g.gap_buckets[3])
      .kv("gapRuns3000", g.gap_buckets[4])
      .kv("gapLongestMs", g.longest_gap_ms)
      .kv("gapQuietTotalMs", g.quiet_total_ms)
      .raw("speechRmsMean=" + fixed_text(static_cast<double>(g.speech_rms_mean), 1) +
           " speechRmsP90=" + fixed_text(static_cast<double>(g.speech_rms_p90), 1));
  const auto& r = v.refined;
  b.kv("chunksCut", r.chunks_cut)
      .kv("chunkDecodesOk", r.stop_chunks_active)
      .kv("chunkSkips", r.stop_chunks_zero_active)
      .kv("chunkDecodeErrors", r.background_decode_errors)
      .kv("chunkCompletionErrors", r.background_complete_errors)
      .kv("chunkAssemblyErrors", r.stop_failures)
      .kv("chunkProducerDeferrals", r.background_busy_skips)
      .kv("chunkSubstApplied", r.substitutions_applied)
      .kv("chunkSubstDiffChars", r.substitution_diff_chars)
      .kv("mergeBacks", r.stop_merges)
      .kv("seamRevisions", r.seam_revisions)
      .kv("headDedups", r.overlap_dedups)
      .kv("drainMsAtStop", r.drain_ms_at_stop)
      .kv("cohereAssemblyMs", r.assembly_ms)
      .kv("cohFallbackReason", v.coh_fallback_reason.value_or("none"))
      .kv("cohLoadMs", r.load_ms);
  return b.done();
}

// Sends the whole line, newline included, in one fwrite and goes by its size, not by a terminating
// zero. The result is dropped on purpose: a failed log write must not disturb the session.
void write_diagnostic_line(const std::string& line) {
  (void)std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace libkelvo_core::session
