// The decode worker: the session's only consumer of draft decode jobs and the home of the
// refined pass. It runs on its own thread, "realtime-decode-worker", waits on one doorbell
// shared by its sources and handles, in this priority order, refined control messages, then
// decode jobs. Every job it takes in is answered by one response.done.
//
// The worker never ends silently: a failed record check or an escaped exception becomes an
// `error` event with code "server_error" and `on_failure` is called so that the session loop
// ends; a failed emit has already told the loop through the session's event sink.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kelvo/channel.h"
#include "kelvo/clock.h"
#include "kelvo/json.h"
#include "libkelvo_core/events/event_sink.h"
#include "libkelvo_core/session/app_state.h"
#include "libkelvo_core/session/draft_decode_queue.h"
#include "libkelvo_core/session/pause_boundary.h"
#include "libkelvo_core/session/draft_line.h"
#include "libkelvo_core/session/realtime_session.h"
#include "libkelvo_core/session/refined_pass.h"

namespace libkelvo_core::session {

struct DraftDecodeWorkerArgs {
  AppState app_state;
  std::string draft_model_id;
  std::shared_ptr<events::EventSink> event_sink;  // the session's SessionEventSink
  std::shared_ptr<DraftDecodeQueue> queue;
  std::shared_ptr<std::atomic<bool>> first_delta_emitted;
  kelvo::Receiver<RefinedControl> refined_control_rx;
  // Rung by the queue and by the control channel's senders.
  std::shared_ptr<kelvo::Doorbell> wake;
  std::shared_ptr<SessionSharedFlags> flags;
  std::unique_ptr<RefinedPass> refined_pass;
  std::shared_ptr<const kelvo::Clock> clock;
  LanguagePredicate is_supported_language;
  // Called once when the worker ends on an error the session loop cannot see otherwise.
  std::function<void()> on_failure;
  // The session's pause boundaries; none: no job is ever dropped at a boundary.
  std::shared_ptr<RealtimePauseBoundaryState> pause_boundaries = nullptr;
};

// The worker's per-session state; reset per recording after a final's response.done. The draft
// line and its held word are the DraftLineState part.
struct DraftDecodeWorkerState : DraftLineState {
  EngineSettings settings;
  std::optional<kelvo::Clock::time_point> segment_first_commit_at;
  std::optional<kelvo::Clock::time_point> last_decode_done_at;
  uint64_t last_decoded_commit = 0;
  uint64_t max_decoded_commit_lag = 0;
  bool slow_decode_seen = false;
  uint64_t slow_decode_mark = 0;
  uint64_t partial_decode_budget_tokens = 0;
  uint64_t partial_decode_attempts = 0;
  // Aggregates of the draft metrics.
  std::optional<double> min_audio_realtime_ratio;
  uint64_t max_input_lag_ms = 0;
  uint64_t max_decode_wall_ms = 0;
  uint64_t decode_wall_sum_ms = 0;
  uint64_t decode_wall_count = 0;
  uint64_t max_commit_process_wall_ms = 0;
  std::optional<uint64_t> first_decode_start_ms;
  std::optional<uint64_t> first_decode_end_ms;
  // The last decode walls in ms, at most 31; they survive recordings.
  std::deque<uint64_t> recent_decode_walls;

  // Marks a slow decode: a wall above max(6 × the upper median of the kept walls, 250) ms,
  // once at least 3 walls are kept. `mark` is the session's pause transition count.
  void note_draft_decode_wall(uint64_t wall_ms, uint64_t mark);
  void reset_after_final();
};

// What one job's backend section produced.
struct JobDecode {
  std::optional<uint64_t> prefix_len;
  uint64_t n_decodable_tokens = 0;
  uint64_t budget = 0;
  bool decode_ran = false;  // a plan pass that decoded (an ingest-only pass does not count)
  std::optional<std::string> text;              // the plan pass's text, when not blank
  std::optional<kelvo::Error> error;            // a backend error of the ingest call or the pass
  std::optional<kelvo::Json> backend_debug;
  uint64_t decode_wall_ms = 0;
  uint64_t remaining_queue_depth = 0;  // the queue's depth right after this job's intake
  uint64_t queue_lag_ms = 0;
  std::optional<kelvo::Clock::time_point> decode_started_at;
  std::optional<kelvo::Clock::time_point> decode_ended_at;
};

// Token budget of a job: `prefix_len` prompt tokens ahead of the audio.
uint64_t decode_budget_tokens(const DraftDecodeJob& job, std::optional<uint64_t> prefix_len,
                              uint64_t& partial_decode_budget_tokens);

// The worker body; signals registration on `registration` before it waits for work.
void realtime_decode_worker_loop_with_registration(DraftDecodeWorkerArgs args,
                                                   kelvo::OneShotSender<kelvo::Unit> registration);

}  // namespace libkelvo_core::session
