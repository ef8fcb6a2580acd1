// The decode worker's per-session state: the draft line with its held word (the
// DraftLineState part), the segment's decode counters and the draft metrics. A pause boundary
// with reset starts a new segment; a final's response.done starts a new recording. The
// settings copy survives both, the slow-decode guard a segment but not a recording.
//
// Thread safety: decode worker thread only.
#pragma once

#include <cstdint>
#include <optional>

#include "kelvo/clock.h"
#include "libkelvo_core/session/draft_line.h"
#include "libkelvo_core/session/metric_lines.h"
#include "libkelvo_core/settings/engine_settings.h"

namespace libkelvo_core::session {

struct DraftDecodeWorkerState : DraftLineState {
  EngineSettings settings;
  std::optional<kelvo::Clock::time_point> segment_first_commit_at;
  std::optional<kelvo::Clock::time_point> last_decode_done_at;
  uint64_t last_decoded_commit = 0;
  uint64_t max_decoded_commit_lag = 0;
  uint64_t partial_decode_budget_tokens = 0;
  uint64_t partial_decode_attempts = 0;
  // Partial jobs of the segment the worker merged into a newer one's decode (answered
  // "coalesced"); dropped partial jobs like those the ingest's queue evicts.
  uint64_t merged_partial_jobs = 0;
  // Aggregates, first-delta trace, the last live line's time and the slow-decode mark.
  DraftWorkerMetrics metrics;

  // A draft decode of `audio_samples` new samples took `wall_ms` (SlowDecodeTracker); `mark`
  // is the session's pause transition count.
  void note_draft_decode_wall(uint64_t wall_ms, uint64_t audio_samples, uint64_t mark) {
    metrics.slow.note_draft_decode_wall(wall_ms, audio_samples, mark);
  }

  // The decode counters and metrics of a segment start afresh; the draft line is the caller's.
  void reset_segment_figures();
  // After a final's response.done: a new recording (line, counters, metrics and the
  // slow-decode guard).
  void reset_after_final();
};

}  // namespace libkelvo_core::session
