// The seam between the session and the refined pass that runs inside the decode worker.
//
// The session loop tells the refined pass about each recording through RefinedControl
// messages; the decode worker owns one RefinedPass and calls it on its own thread. The
// refined pipeline implements RefinedPass; until its model is available the session runs
// with NullRefinedPass, so every final takes the draft path.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelvo/result.h"
#include "kelvo_vad/silero_vad.h"
#include "libkelvo_core/events/event_sink.h"
#include "libkelvo_core/session/draft_line.h"
#include "libkelvo_core/session/refined_final.h"
#include "libkelvo_core/settings/modes.h"

namespace libkelvo_core::session {

class ActivityPartialContext;
class DraftDecodeQueue;

// The recording's audio as handed to the refined pass. Guarded by `mu`.
struct SharedRecordingAudio {
  std::mutex mu;
  std::vector<int16_t> samples;
};

// Every detector frame of the recording, in order. Guarded by `mu`.
struct SharedVoiceEvidence {
  std::mutex mu;
  std::vector<kelvo_vad::VoiceEvidence> frames;
};

namespace refined_control {
struct Prewarm {};
struct Begin {
  uint64_t recording_id = 0;
  std::optional<std::string> language;
  std::shared_ptr<SharedRecordingAudio> audio;
  std::shared_ptr<SharedVoiceEvidence> voice_evidence;
  std::shared_ptr<std::atomic<bool>> tentative_capability;
  bool vad_enabled = false;
};
// The recording's handle for asking the activity worker for `activity.partial`.
struct ActivityContext {
  std::shared_ptr<const ActivityPartialContext> context;
  uint64_t recording_id = 0;
};
struct ActivityContextEnd {
  uint64_t recording_id = 0;
};
struct Observe {
  uint64_t recording_id = 0;
  uint64_t total_samples = 0;
  uint64_t quiet_run_samples = 0;
  uint64_t speech_samples = 0;
  uint64_t pause_transition_count = 0;
  float rms_floor = 0;
};
struct VadDisabled {
  uint64_t recording_id = 0;
};
struct Reset {
  uint64_t recording_id = 0;
};
struct Shutdown {};
}  // namespace refined_control

// Message from the session loop to the refined pass in the decode worker.
using RefinedControl =
    std::variant<refined_control::Prewarm, refined_control::Begin, refined_control::ActivityContext,
                 refined_control::ActivityContextEnd, refined_control::Observe, refined_control::VadDisabled,
                 refined_control::Reset, refined_control::Shutdown>;

// What the worker loop shows the refined pass of the session around it, read when the pass
// decides whether an idle moment may be spent on the refined model. The values are written by
// the session thread and read with acquire ordering; the control receiver is only inspected.
class RefinedSignals {
 public:
  virtual ~RefinedSignals() = default;
  virtual uint64_t draft_queue_depth() const = 0;
  // The recording's quiet run is at least 8000 samples.
  virtual bool pause_active() const = 0;
  // Advanced each time the pause flag changes.
  virtual uint64_t pause_transition_count() const = 0;
  // A final or pause-flush commit is waiting.
  virtual bool stop_pending() const = 0;
  // Raised with stop_pending and for the length of a refined producer reset.
  virtual bool flush_pending() const = 0;
  // Advanced by the session at every refined Begin and producer reset.
  virtual uint64_t segment_generation() const = 0;
  // The session is in the middle of sending the control messages of one append.
  virtual bool producer_busy() const = 0;
  virtual bool control_receiver_empty() const = 0;
  // The pause-boundary barrier of the worker's draft state: 0 when none, else the pause change
  // count at which it was set. The session never sets one; the refined pass clears a stale one.
  virtual uint64_t& pause_boundary_barrier() = 0;
  // The share of the machine the live draft needs now (DraftLoadMeter); none before it is known.
  virtual std::optional<double> draft_load() const { return std::nullopt; }
  // Parks a "reread" waterfall line until the draft jobs queued now have left the queue;
  // returns it at once when none is queued.
  virtual std::optional<kelvo::Json> defer_reread_line(kelvo::Json line, uint64_t recording_id) = 0;
};

// The refined pass's per-session state as the decode worker drives it, its final-path side
// (RefinedFinalPass) included. Every call runs on the decode worker's thread; calls that take
// the sink may emit events and return its failure.
class RefinedPass : public RefinedFinalPass {
 public:
  virtual ~RefinedPass() = default;

  virtual void prewarm() = 0;
  virtual void begin(const refined_control::Begin& begin, events::EventSink& sink) = 0;
  virtual void observe(const refined_control::Observe& observe, std::string_view last_snapshot_text) = 0;
  // Keeps the recording's activity context when `recording_id` is the current recording (the
  // previous one is dropped); otherwise drops it.
  virtual void store_activity_context(std::shared_ptr<const ActivityPartialContext> context,
                                      uint64_t recording_id) = 0;
  // Drops the kept activity context when `recording_id` is the current recording.
  virtual void clear_activity_context(uint64_t recording_id) = 0;
  // The work an observation may release when the worker is otherwise idle (chunk substitution,
  // background chunk decodes, pause re-reads) over the worker's draft line. Results are the
  // pipeline's own business, except a substitution snapshot that fails its check or its emit:
  // that error is returned (nothing else runs), and the worker ends.
  virtual kelvo::Status after_observe(DraftLineState& line, RefinedSignals& signals, events::EventSink& sink) = 0;
  // Maps a draft snapshot onto the line the client shows (the refined prefix substituted).
  virtual WireSnapshotProjection project_wire_snapshot(std::string_view candidate, std::string_view previous_wire,
                                                       uint64_t pause_transition_count, bool pause_active) = 0;
  // The volatile text kept behind the commit line (none clears it).
  virtual void sync_commit_line_volatile_suffix(std::optional<std::string_view> suffix) = 0;
  virtual void disable_vad(uint64_t recording_id) = 0;
  virtual void reset(uint64_t recording_id) = 0;
  // Writes the "reread" lines the queue finished and takes its live-job delays; called before
  // every wake-up that is not a draft job.
  virtual void drain_reread_queue_telemetry(DraftDecodeQueue& queue) = 0;

  virtual std::optional<uint64_t> current_recording() const = 0;
  // Enabled for the session: the solid prefix counts while the recording has not failed.
  virtual bool active() const = 0;
  // The recording's chunk pass was invalidated: its solid end is no longer sent.
  virtual bool failed_in_recording() const = 0;
  // The refined text substituted into the draft line (its byte length is the solid end).
  virtual std::string_view solid_prefix() const = 0;
  virtual std::optional<std::string> fallback_reason() const = 0;
};

// The refined pass of a session without a refined runtime: never active, every stop assembly
// fails with "refined runtime unavailable", texts pass through unchanged. A recording's first
// failure is announced with "chunks.invalidated".
class NullRefinedPass final : public RefinedPass {
 public:
  void prewarm() override {}
  void begin(const refined_control::Begin& begin, events::EventSink&) override;
  void observe(const refined_control::Observe&, std::string_view) override {}
  void store_activity_context(std::shared_ptr<const ActivityPartialContext>, uint64_t) override {}
  void clear_activity_context(uint64_t) override {}
  kelvo::Status after_observe(DraftLineState&, RefinedSignals&, events::EventSink&) override {
    return kelvo::ok_status();
  }
  WireSnapshotProjection project_wire_snapshot(std::string_view candidate, std::string_view, uint64_t,
                                               bool) override {
    return {std::string(candidate), std::nullopt, false};
  }
  void sync_commit_line_volatile_suffix(std::optional<std::string_view>) override {}
  void disable_vad(uint64_t) override {}
  void reset(uint64_t recording_id) override;
  void drain_reread_queue_telemetry(DraftDecodeQueue& queue) override;

  std::optional<uint64_t> current_recording() const override { return current_recording_; }
  bool active() const override { return false; }
  bool failed_in_recording() const override { return failure_reason_.has_value(); }
  std::string_view solid_prefix() const override { return {}; }
  std::string_view commit_line() const override { return {}; }
  std::optional<std::string> fallback_reason() const override { return failure_reason_; }

  kelvo::Result<std::string> assemble_stop_with_tail_trim(uint64_t, bool, std::string_view, uint64_t,
                                                          TailTrimMode, events::EventSink&) override;
  std::string project_raw_snapshot_for_delivery(std::string raw, std::string) override { return raw; }

  std::optional<uint64_t> active_recording() const override { return current_recording_; }
  std::string_view substituted_text() const override { return {}; }
  std::optional<uint64_t> solid_end() const override { return std::nullopt; }
  void fail(uint64_t recording_id, std::string reason, DraftLineState* draft, events::EventSink& sink) override;
  std::optional<kelvo::Json>& tail_trim_stats() override { return tail_trim_; }
  RefinedTelemetryView telemetry() const override;
  void discard_tentative_layer() override {}
  kelvo::Status emit_explicit_layer_clear(DraftLineState*, events::EventSink&) override { return kelvo::ok_status(); }

 private:
  std::optional<uint64_t> current_recording_;
  std::optional<std::string> failure_reason_;
  bool invalidated_ = false;
  std::optional<kelvo::Json> tail_trim_;
};

}  // namespace libkelvo_core::session
