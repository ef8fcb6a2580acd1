// The state of pause re-reads: per session (uuid, runtime, event counter, active arm) and per
// recording (telemetry, pause tracker, tentative layer, readings kept until their window is
// certified).
//
// Thread safety: none; owned by the decode worker. `opted_in` is written by the session thread
// and read with acquire ordering.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo/json.h"
#include "libkelvo_core/reread/admission.h"
#include "libkelvo_core/reread/pause_tracker.h"
#include "libkelvo_core/reread/reread_runtime.h"
#include "libkelvo_core/reread/telemetry.h"
#include "libkelvo_core/reread/tentative_layer.h"

namespace libkelvo_core::reread {

// At most this many readings of one window are kept; later ones are only counted.
inline constexpr size_t kMaxReadingsPerWindow = 32;

// A delivered reading kept until the chunk covering its window is certified.
struct RetainedReading {
  std::string event_id;
  std::string text;                   // the reading, trimmed
  std::string draft_span;             // the draft text it stood in for
  std::string_view draft_script;      // unicode_script_guess(draft_span)
  std::string_view tentative_script;  // unicode_script_guess(text)
  std::string clamp_cause;            // the frontier's reason at delivery, or "none"
  uint64_t window_start = 0;
  uint64_t full_words = 0;
  uint64_t full_chars = 0;
  uint64_t displayed_words = 0;
  uint64_t displayed_chars = 0;
  uint64_t dropped_words = 0;
  uint64_t dropped_chars = 0;
  uint32_t seq = 0;
};

// Fills the scripts and the word and character counts from the texts. `text` is trimmed of
// surrounding white space; it and `draft_span` are made valid UTF-8 (U+FFFD) first.
RetainedReading make_retained_reading(std::string event_id, std::string_view text,
                                      std::string_view draft_span, std::string_view displayed_text,
                                      std::string_view dropped_suffix, std::string_view clamp_cause,
                                      uint64_t window_start, uint32_t seq);

// The measures of a "sent" line.
struct DeliveryMeasures {
  uint64_t tentative_chars = 0;
  uint64_t diff_a_chars = 0;
  uint64_t diff_a_words = 0;
  uint64_t oscillation_chars = 0;
  uint64_t oscillation_words = 0;
  bool punctuation_only = false;
  bool operator==(const DeliveryMeasures&) const = default;
};

struct RereadRecordingState {
  RereadRecordingState(std::string session_uuid, const RereadArm& active_arm);

  std::optional<uint64_t> last_dispatch_pause_changes;
  RereadTelemetry telemetry;
  std::vector<RetainedReading> retained;
  PauseTracker tracker;
  std::optional<TentativeLayer> layer;
  uint64_t last_dispatch_total_samples = 0;
  uint64_t seq_window_start = 0;
  std::map<uint64_t, uint64_t> overflow;  // window start → readings not kept
  uint32_t next_seq = 1;
  bool disabled_after_deadline = false;
  bool in_flight = false;
  bool shown_mark = false;

  // Admission's `has_new_audio`: the recording grew since the last dispatch, and the pause
  // change count moved since then (or nothing was dispatched yet).
  bool has_new_audio(uint64_t audio_end, uint64_t pause_changes) const;
  // A tick at planner window start `window_start`: sequence numbers restart for a new window.
  void follow_window(uint64_t window_start);
  // Dispatch bookkeeping: remembers the pause change count and recording length of this
  // dispatch and hands out the next sequence number (saturating).
  uint32_t note_dispatch(uint64_t pause_changes, uint64_t total_samples);

  // Keeps the reading unless its window already holds 32; then counts it in `overflow`.
  void retain_reading(RetainedReading reading);

  // The measures of `reading` (already offered to retain_reading), against its draft span and
  // against the newest kept reading of the same window from another pause.
  DeliveryMeasures delivery_measures(const RetainedReading& reading) const;

  bool has_window(uint64_t window_start) const;
  // The window's chunk was certified with `chunk_text` as chunk `chunk_idx`: builds the
  // "reread_outcome" line, appends its reading objects to the telemetry's readings, and
  // forgets the window's readings and overflow count. Absent (and nothing changes) when no
  // reading of the window is kept.
  std::optional<kelvo::Json> take_window_outcome(uint64_t window_start, std::string_view chunk_text,
                                                 uint32_t chunk_idx, std::optional<uint64_t> recording_id);
};

// How much longer than the read itself a pass takes (window preparation, hand-offs), from the
// session's recent completed re-reads.
class DispatchOverhead {
 public:
  static constexpr size_t kKept = 8;

  // One completed pass: `pass_ms` from the dispatch to the reply, of which the read took
  // `read_ms`.
  void record(uint64_t pass_ms, uint64_t read_ms);
  // The lower median of the kept passes, so one slow hand-off does not shrink every window; 0
  // before the first.
  uint64_t estimate_ms() const;

 private:
  std::array<uint64_t, kKept> values_{};  // a ring of the latest overheads
  size_t count_ = 0;
  size_t next_ = 0;
};

struct RereadSession {
  // A session with a fresh uuid (mint_session_uuid), the arm chosen by `arm_ms`, `opted_in`
  // false and a fresh recording state.
  RereadSession(std::shared_ptr<RereadRuntime> runtime, std::optional<uint64_t> arm_ms);
  RereadSession(std::shared_ptr<RereadRuntime> runtime, std::optional<uint64_t> arm_ms,
                std::string session_uuid);

  RereadRecordingState recording_state;
  std::string session_uuid;
  std::shared_ptr<RereadRuntime> runtime;
  std::shared_ptr<std::atomic<bool>> opted_in;
  uint64_t pause_event_counter = 0;  // never reset per recording
  uint64_t active_age_ms = 0;
  uint64_t active_ceiling_ms = 0;      // the arm's own; the one in force is capped by the budget
  DispatchOverhead dispatch_overhead;  // carried across recordings

  RereadArm active_arm() const { return RereadArm{active_age_ms, active_ceiling_ms}; }
  // The budget of one tick: the runtime's measured speed (none without a runtime), the deadline
  // and the overhead measured so far.
  RereadBudget budget(std::chrono::milliseconds deadline) const;
  // Reports the active arm's ceiling in force under `budget`, and the speed behind it, in the
  // recording's telemetry.
  void note_budget(const RereadBudget& budget);
  // A new recording: a fresh recording state and the recording's opted-in handle (a false one
  // when null). The caller closes an open pause first ("censor").
  void begin_recording(std::shared_ptr<std::atomic<bool>> recording_opted_in);
  // Pause tracking of one tick for the active recording (see track_pause).
  PauseObservation track_pause(uint64_t recording_id, uint64_t quiet_samples, uint64_t total_samples,
                               uint64_t window_start, uint32_t chunk_count);
};

}  // namespace libkelvo_core::reread
