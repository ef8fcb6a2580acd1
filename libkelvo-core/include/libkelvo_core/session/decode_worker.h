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
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kelvo/channel.h"
#include "kelvo/clock.h"
#include "kelvo/json.h"
#include "libkelvo_core/events/event_sink.h"
#include "libkelvo_core/session/app_state.h"
#include "libkelvo_core/session/decode_worker_state.h"
#include "libkelvo_core/session/draft_decode_queue.h"
#include "libkelvo_core/session/draft_line.h"
#include "libkelvo_core/session/pause_boundary.h"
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
  bool live_metrics_due = false;            // decided at intake
  std::optional<uint64_t> engine_total_us;  // read after the decode when the live line is due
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
