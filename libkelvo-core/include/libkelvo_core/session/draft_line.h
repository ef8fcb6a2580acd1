// The draft line: how a job's draft decode is planned, and how the decoder's text of every
// partial job becomes one transcription.delta or transcription.snapshot of an append-only line
// (stabilised against the previous decode, rewritten only by a gated display reset, projected
// through the refined pass, with the held-back trailing word beside it).
//
// Thread safety: the state and every function here belong to the decode worker thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo/clock.h"
#include "kelvo/json.h"
#include "libkelvo_core/backend/draft_backend.h"
#include "libkelvo_core/events/event.h"
#include "libkelvo_core/session/held_tail.h"

namespace libkelvo_core::session {

// --- Decode plan ---

struct DraftDecodePass {
  backend::DraftTranscribeOptions options;  // caller_flag carries the job's streaming-encoder flag
  size_t max_new_tokens = 0;
  bool decode = false;  // false feeds the audio to the model without generating text
};

struct DraftDecodePlanRequest {
  bool batch_mode = false;                      // batch sessions pass no decoder window
  std::optional<size_t> decoder_window_tokens;  // the live decoder window (live sessions)
  bool whole_recording = false;                 // a live final job whose audio is the whole recording
  uint64_t budget = 0;
  bool final = false;
  bool decode_wanted = false;
  bool has_audio = false;
  bool streaming_encoder = false;
};

// The one backend pass of a job over its audio, or none.
std::optional<DraftDecodePass> build_decode_plan(const DraftDecodePlanRequest& request);

// --- Projection through the refined pass ---

struct TentativePart {
  uint64_t tentative_end = 0;
  uint32_t reread_seq = 0;
  bool operator==(const TentativePart&) const = default;
};

struct WireSnapshotProjection {
  std::string line;
  std::optional<TentativePart> tentative;
  bool layer_reset = false;  // the projection withdrew its tentative layer or a reset was pending
};

// What the draft line needs of the refined pass.
class WireProjector {
 public:
  virtual ~WireProjector() = default;
  // Maps a draft snapshot onto the line the client shows.
  virtual WireSnapshotProjection project_wire_snapshot(std::string_view candidate, std::string_view previous_wire,
                                                       uint64_t pause_transition_count, bool pause_active) = 0;
  // The volatile text kept behind the refined pass's commit line (none clears it).
  virtual void sync_commit_line_volatile_suffix(std::optional<std::string_view> suffix) = 0;
  // Byte offset up to which the refined pass made the line final, while it is enabled and has
  // not failed in the recording.
  virtual std::optional<uint64_t> draft_solid_end() const = 0;
};

// The projection of a session without a refined pass: the line is the candidate.
class PassThroughWireProjector final : public WireProjector {
 public:
  WireSnapshotProjection project_wire_snapshot(std::string_view candidate, std::string_view, uint64_t,
                                               bool) override {
    return {std::string(candidate), std::nullopt, false};
  }
  void sync_commit_line_volatile_suffix(std::optional<std::string_view>) override {}
  std::optional<uint64_t> draft_solid_end() const override { return std::nullopt; }
};

// --- Line state ---

// The draft line of the current recording segment and the held word beside it.
struct DraftLineState {
  std::string last_wire_text;      // the line as last sent (projected)
  std::string last_snapshot_text;  // the last stabilised, unprojected snapshot
  std::string last_raw_candidate;  // the previous non-blank raw decoder text
  bool last_candidate_held = false;
  std::string divergent_candidate;
  uint64_t divergent_candidate_repeats = 0;
  std::optional<kelvo::Clock::time_point> last_display_reset_at;
  std::string final_recompute_text;  // the last non-blank raw decoder text, trimmed
  uint64_t committed_sample_mark = 0;
  uint64_t last_emitted_commit_index = 0;
  uint64_t last_emitted_n_decodable_tokens = 0;

  std::optional<PendingHeldTail> pending_held_tail;
  std::optional<std::string> released_held_base;
  uint64_t held_tail_generation = 0;
  HeldTailCounters held_tail_counters;
  std::optional<uint64_t> held_tail_release_delay_ms;

  // The pending hold unless it was released.
  const PendingHeldTail* active_held_tail() const {
    return pending_held_tail && !pending_held_tail->released ? &*pending_held_tail : nullptr;
  }
  // Drops the hold and starts a new generation (stale timers then do nothing).
  void drop_held_tail();

  // Pause boundary: a new segment; the display-reset time is kept.
  void reset_line_for_segment();
  // After a final's response.done: a new recording.
  void reset_line_after_final();
};

// --- The partial path ---

struct DraftPartialInput {
  std::string_view decoder_text;  // the pass's text; empty when the job has none
  uint64_t commit_index = 0;
  uint64_t n_decodable_tokens = 0;
  uint64_t audio_samples_total = 0;
  bool live = true;
  bool first_delta_seen = false;           // the job's: a delta was out when it was committed
  bool relaxed_initial_partial = false;    // the session setting
  uint64_t held_tail_release_ms = 700;     // the session setting
  uint64_t pause_transition_count = 0;     // read once before the projection
  bool pause_active = false;
  kelvo::Clock::time_point now{};
};

struct DraftPartialResult {
  // The job's delta or snapshot; absent when the line would only shrink.
  std::optional<events::Event> event;
  // rawCandidate, previousCandidate, stableSnapshot of the job's session debug object.
  kelvo::Json debug;
  bool delta_non_blank = false;
};

// Shapes the decoder text of one non-final job into the line's next event and updates the
// state (the held word included). The caller sends the event.
DraftPartialResult draft_partial_update(DraftLineState& state, const DraftPartialInput& input, WireProjector& projector,
                                        HeldTailTimers& timers, std::atomic<bool>& first_delta_emitted);

// --- Events ---

// The solid end an event may carry with `line` and `preview`; a failed boundary check leaves
// it out with a warning, so the worker goes on with a consistent event.
std::optional<uint64_t> checked_solid_end(std::string_view line, std::string_view preview,
                                          std::optional<uint64_t> solid_end);

events::TranscriptionDeltaEvent draft_delta_event(std::string delta, uint64_t commit_index,
                                                  uint64_t n_decodable_tokens, std::optional<uint64_t> solid_end,
                                                  std::string preview_hypothesis_suffix,
                                                  std::optional<TentativePart> tentative);
events::TranscriptionSnapshotEvent draft_snapshot_event(std::string replaces, std::string revised,
                                                        uint64_t commit_index, uint64_t n_decodable_tokens,
                                                        std::optional<uint64_t> solid_end,
                                                        std::string preview_hypothesis_suffix,
                                                        std::optional<TentativePart> tentative);

// --- Commit frontier ---

struct DraftCommitFrontier {
  std::string volatile_suffix;
  std::string reason;  // "held_word_volatile_suffix", "candidate_extension" or "low_confidence_branch"
  uint64_t committed_len = 0;
  bool operator==(const DraftCommitFrontier&) const = default;
};

// The volatile text beyond the committed line `line`: the held word, or the raw candidate's
// extension of the line.
std::optional<DraftCommitFrontier> draft_commit_frontier(const DraftLineState& state, std::string_view line);

}  // namespace libkelvo_core::session
