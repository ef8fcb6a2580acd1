// What the final path of the decode worker needs of the refined pass: the stop assembly with
// the refinement pipeline's own inputs (recording, health, the draft's solid prefix, the draft
// horizon, tail-trim mode), the substituted refined prefix the client has been shown, the
// recording's failure, the tail-trim bypass mark and the figures reported in the engine
// metadata. Every call runs on the decode worker's thread.
//
// RefinedPass (refined_pass.h) extends it with the live side; NullRefinedPass is the refined
// pass of a session without a refined runtime.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo/json.h"
#include "kelvo/result.h"
#include "libkelvo_core/events/event_sink.h"
#include "libkelvo_core/settings/modes.h"

namespace libkelvo_core::session {

struct DraftLineState;

// The refined pass's per-recording figures read by the engine metadata, the session debug
// object and the summary line, under the refinement pipeline's own names. All counters
// saturate. The session reports them under its keys (see refined_counter_keys below).
struct RefinedTelemetryView {
  uint64_t stop_chunks_active = 0;         // "chunkDecodesOk"
  uint64_t stop_chunks_zero_active = 0;    // "chunkSkips"
  uint64_t background_decode_errors = 0;   // "chunkDecodeErrors"
  uint64_t background_complete_errors = 0; // "chunkCompletionErrors"
  uint64_t stop_failures = 0;              // "chunkAssemblyErrors"
  uint64_t background_busy_skips = 0;      // "chunkProducerDeferrals"
  uint64_t substitutions_applied = 0;      // "chunkSubstApplied"
  uint64_t substitution_diff_chars = 0;    // "chunkSubstDiffChars"
  uint64_t seam_dedups = 0;                // "chunkSubstSeamDedups"
  uint64_t seam_dedup_bytes = 0;           // "chunkSubstSeamDedupBytes"
  uint64_t drain_ms_at_stop = 0;           // "drainMsAtStop"
  uint64_t assembly_ms = 0;                // "cohereAssemblyMs"
  uint64_t load_ms = 0;                    // "cohLoadMs"
  // Of the recording's chunk state.
  uint64_t chunks_cut = 0;                 // "chunksCut"
  uint64_t stop_merges = 0;                // "mergeBacks"
  uint64_t seam_revisions = 0;             // "seamRevisions": chunk.seam_revision events recorded
  uint64_t overlap_dedups = 0;             // "headDedups"
  std::optional<std::string> fallback_reason;
  std::optional<kelvo::Json> tail_trim;
  // The recording's pause re-read telemetry in engine-metadata form, while it has re-read state.
  std::optional<kelvo::Json> reread;
};

// The fallback reason of a final whose stop left audio to the draft because its reading was
// predicted past the bound (KELVO_REFINE_STOP_BOUND_MS).
inline constexpr std::string_view kStopReadingOverBound = "stop_reading_over_bound";

// How a recording's stop treats what the refined pass has not read yet: read it (the stop
// assembly), or leave it to the draft when its reading is predicted past the bound.
struct StopReadingPlan {
  // False: the final is the line as the user last saw it, finished by the draft's final
  // decode; the refined chunks certified and substituted into it stay refined.
  bool read_rest = true;
  // "nothing_unread", "no_measured_speed", "predicted_within_bound", "predicted_over_bound",
  // or "not_reading" (the refined pass cannot read this recording: the stop gives the reason).
  std::string why = "not_reading";
  std::optional<uint64_t> predicted_ms;  // the reading of the rest, when predicted
  uint64_t bound_ms = 0;
  // How long the stop's own timing of the runtime took, when it timed it.
  std::optional<uint64_t> measure_ms;
  // Chunks read, and chunks certified into the line, before the stop.
  uint64_t chunks_read = 0;
  uint64_t chunks_certified = 0;
};

class RefinedFinalPass {
 public:
  virtual ~RefinedFinalPass() = default;

  virtual std::optional<uint64_t> active_recording() const = 0;
  // The certified refined prefix last substituted into the draft line ("" when none was); its
  // byte length is the solid end while the pass is enabled and the recording not invalidated.
  virtual std::string_view substituted_text() const = 0;
  virtual std::optional<uint64_t> solid_end() const = 0;
  // The last raw draft text the pass noted.
  virtual std::string_view commit_line() const = 0;
  // Notes `raw` as the commit line and returns it with the part refined chunks already replaced
  // in its refined wording (`fallback` when the recorded offset no longer fits `raw`).
  virtual std::string project_raw_snapshot_for_delivery(std::string raw, std::string fallback) = 0;

  // Decides, at the final commit of `recording_id` and before any stop assembly, whether the
  // stop reads what is still unread: it predicts that reading from the speed the refined model
  // reads at now, timed on a piece of the unread audio, and reads only when it fits `bound_ms`. A reading that finished meanwhile is
  // completed first; when the rest is left to the draft, a reading still running is dropped,
  // the newest read chunk is certified into `line` (no later chunk can revise it), and no chunk
  // of the recording is read any more.
  virtual StopReadingPlan plan_stop_reading(uint64_t /*recording_id*/, uint64_t bound_ms, DraftLineState& /*line*/,
                                            events::EventSink& /*sink*/) {
    StopReadingPlan plan;
    plan.bound_ms = bound_ms;
    return plan;
  }

  // The refined text of the whole recording, or why there is none.
  virtual kelvo::Result<std::string> assemble_stop_with_tail_trim(uint64_t recording_id, bool healthy,
                                                                  std::string_view solid_prefix,
                                                                  uint64_t draft_horizon, TailTrimMode tail_trim,
                                                                  events::EventSink& sink) = 0;
  // Records the reason as the recording's failure and fallback reason; on the recording's first
  // failure withdraws a shown tentative layer and sends "chunks.invalidated". Emit errors are
  // ignored.
  virtual void fail(uint64_t recording_id, std::string reason, DraftLineState* draft, events::EventSink& sink) = 0;
  // The tail-trim statistics of the last stop (see mark_tail_trim_fallback_bypass).
  virtual std::optional<kelvo::Json>& tail_trim_stats() = 0;
  virtual RefinedTelemetryView telemetry() const = 0;
  // After transcription.done: the tentative layer is forgotten without a message.
  virtual void discard_tentative_layer() = 0;
  // At a pause boundary with reset: withdraws a shown tentative layer with a snapshot of the
  // draft line without it; nothing when none is shown.
  virtual kelvo::Status emit_explicit_layer_clear(DraftLineState* draft, events::EventSink& sink) = 0;
};

}  // namespace libkelvo_core::session
