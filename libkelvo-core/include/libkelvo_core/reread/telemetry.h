// Re-read telemetry of one recording: counters, latency histograms, the quiet-run survival
// histogram and bounded lists of re-read events and pause ends, reported as the "reread" object
// of the engine metadata. Counters and sums saturate at the u64 maximum.
//
// Thread safety: none; owned by the decode worker.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvo/json.h"
#include "libkelvo_core/reread/timing.h"

namespace libkelvo_core::reread {

inline void saturating_add(uint64_t& value, uint64_t by) {
  value = value > UINT64_MAX - by ? UINT64_MAX : value + by;
}
inline void saturating_increment(uint64_t& value) { saturating_add(value, 1); }

// Inclusive upper bounds in ms. Table B is table A with 350 after 300.
inline constexpr std::array<uint64_t, 18> kLatencyBoundsA = {
    1, 2, 5, 10, 20, 50, 100, 150, 200, 300, 400, 550, 750, 1000, 1500, 2500, 5000, 10000};
inline constexpr std::array<uint64_t, 19> kLatencyBoundsB = {
    1, 2, 5, 10, 20, 50, 100, 150, 200, 300, 350, 400, 550, 750, 1000, 1500, 2500, 5000, 10000};

// Values in ms, one bucket per bound plus an overflow bucket.
class LogHistogram {
 public:
  // Requires: `bounds` has static storage (one of the tables above) and ascends.
  explicit LogHistogram(std::span<const uint64_t> bounds);
  static LogHistogram table_a() { return LogHistogram(kLatencyBoundsA); }
  static LogHistogram table_b() { return LogHistogram(kLatencyBoundsB); }

  // Into the first bucket whose bound is ≥ value, else the overflow bucket.
  void record(uint64_t value_ms);

  // {"edgesMs", "counts", "total", "p50UpperMs", "p95UpperMs", "p99UpperMs"}. A percentile is
  // the bound of the bucket where the running count reaches ⌈total × q / 100⌉, the u64
  // maximum for the overflow bucket, null for an empty histogram.
  kelvo::Json to_json() const;

  std::span<const uint64_t> bounds() const { return bounds_; }
  const std::vector<uint64_t>& counts() const { return counts_; }
  uint64_t total() const { return total_; }

 private:
  std::vector<uint64_t> counts_;
  std::span<const uint64_t> bounds_;
  uint64_t total_ = 0;
};

// Quiet runs of pauses. Bucket i holds runs with (number of edges ≤ run) = i.
inline constexpr std::array<uint64_t, 9> kSurvivalEdgesMs = {500,  650,  768,  1000, 1250,
                                                             1500, 2000, 3000, 5000};

struct SurvivalHistogram {
  std::array<uint64_t, 10> counts{};
  std::array<uint64_t, 10> fired{};
  std::array<uint64_t, 10> resumed_before_emit{};

  static size_t bucket_of(uint64_t run_ms);
  void record(uint64_t run_ms, bool was_fired, bool resumed_before_emit_flag);
  // {"edgesMs", "counts", "fired", "resumedBeforeEmit"}.
  kelvo::Json to_json() const;
};

// One delivered or skipped re-read.
struct RereadEventRecord {
  std::string pause_event_id;
  uint32_t seq = 0;
  std::string outcome;
  bool text_changed = false;
  uint64_t pause_to_emit_ms = 0;
  uint64_t onset_to_emit_ms = 0;
  std::optional<uint64_t> quiet_run_end_at_rec_ms;
  std::optional<std::string> run_end_reason;
  bool operator==(const RereadEventRecord&) const = default;
};

struct RereadPauseEndRecord {
  std::string pause_event_id;
  uint64_t quiet_run_end_at_rec_ms = 0;
  std::string run_end_reason;  // "speech", "stop", "reset" or "censor"
  bool operator==(const RereadPauseEndRecord&) const = default;
};

// The measured read speed as a JSON value: audio seconds per wall second to three decimals, or
// null before the first measured read. Reported as "readSpeedAudioSecPerSec" beside
// "activeCeilingMs".
kelvo::Json read_speed_json(std::optional<double> speed);

// Fields in the order of their keys in the engine metadata. Counters without a note_* operation
// are incremented directly by the re-read code that owns the event.
struct RereadTelemetry {
  static constexpr size_t kEventsKept = 16;  // in events_first and in events_last
  static constexpr size_t kStopWaitExamples = 8;
  static constexpr size_t kCollisionExamples = 32;  // filled by the worker's queue drain

  RereadTelemetry(std::string session_uuid, uint64_t active_age_ms, uint64_t active_ceiling_ms);

  std::string session_uuid;
  uint64_t active_age_ms = 0;
  uint64_t active_ceiling_ms = 0;    // the active arm's ceiling in force, as capped by the read speed
  std::optional<double> read_speed;  // the measured speed behind it; absent before the first read
  uint64_t candidate_pauses = 0;
  uint64_t fired = 0;
  uint64_t sent = 0;
  uint64_t text_changed = 0;
  uint64_t skipped_silence = 0;
  uint64_t decode_errors = 0;
  uint64_t deadline_exceeded = 0;
  uint64_t cancelled = 0;
  uint64_t token_cap_hit = 0;
  std::map<std::string, uint64_t> dropped;     // ascending byte order of the reasons
  std::map<std::string, uint64_t> rejections;  // likewise
  uint64_t floor_invalidated = 0;
  uint64_t horizon_consumed = 0;
  uint64_t horizon_consumed_bytes = 0;
  uint64_t branch_consumed = 0;
  uint64_t resume_seam_dedups = 0;
  uint64_t resume_seam_interior_dedups = 0;
  uint64_t stop_during_pass = 0;
  uint64_t collisions = 0;
  uint64_t disabled_for_recording_after_deadline = 0;
  LogHistogram pause_to_emit_ms = LogHistogram::table_a();
  LogHistogram onset_to_emit_ms = LogHistogram::table_a();
  LogHistogram backend_ms = LogHistogram::table_a();
  LogHistogram collision_delay_ms = LogHistogram::table_b();
  LogHistogram stop_wait_ms = LogHistogram::table_a();
  SurvivalHistogram pause_survival;
  std::vector<uint64_t> collision_examples_ms;
  std::vector<uint64_t> stop_wait_examples_ms;  // at most kStopWaitExamples
  std::vector<kelvo::Json> readings;            // one reading object per certified reading
  std::vector<RereadPauseEndRecord> pause_ends;
  std::vector<RereadEventRecord> events_first;  // the first kEventsKept
  std::deque<RereadEventRecord> events_last;    // the latest kEventsKept after those
  uint64_t events_overflow = 0;
  // Run ends noted before their event arrived: pause event id → (ms, reason). Not reported.
  std::map<std::string, std::pair<uint64_t, std::string>> pending_run_ends;

  // Attaches a pending run end of the same pause, then keeps the record in the first 16, else
  // in the last 16 (dropping the oldest there and counting it in events_overflow).
  void note_event(RereadEventRecord record);
  // dropped[reason] += 1.
  void note_dropped(std::string_view reason);
  // Updates or appends the pause end, and sets it on the pause's event record, or keeps it for
  // the event that arrives later.
  void note_run_end(std::string_view pause_event_id, uint64_t quiet_run_end_at_rec_ms,
                    std::string_view reason);
  // stop_during_pass += 1, the histogram, and the first eight waits as examples.
  void note_stop_wait(uint64_t wait_ms);
  // The collision of one live job delayed by a re-read: collisions, collision_delay_ms, and the
  // first 32 delays as examples.
  void note_collision(uint64_t delay_ms);

  // The "reread" object of the engine metadata. "deadlineMs" and "cancelGraceMs" report the
  // timings in use.
  kelvo::Json to_engine_meta(const RereadTiming& timing = RereadTiming{}) const;
};

}  // namespace libkelvo_core::reread
