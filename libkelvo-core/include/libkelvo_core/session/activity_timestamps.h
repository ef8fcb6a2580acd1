// Activity timestamps of a live session: where the user spoke, as `activity.partial` windows
// while the user is still speaking and one `activity.done` per recording, in milliseconds from
// the start of the recording.
//
// The spans are computed from the session's voice evidence on a thread of the session's own,
// "activity-timestamps", which also emits the events, so that neither the session loop nor the
// decode worker spends time on them. At most kActivityWorkerCap such threads are alive in the
// process; a session over the cap gets no activity events.
//
// The detector restarts its sample count at every pause boundary, so the recording's evidence
// is a list of stretches, each placed on the recording's timeline by its sample offset: sealed
// ActivityEvidenceSegments plus the stretch the session is still filling.
//
// Thread safety: ActivityTimestampState belongs to the session loop. ActivityPartialContext and
// ActivityDoneRequest are handed to the decode worker and used there. The worker thread only
// ever tries an evidence list's lock (retrying every 1 ms) and never blocks on it; every wait
// of a caller is bounded (500 ms for the final answer, 100 ms for the exit acknowledgement).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "kelvo/channel.h"
#include "kelvo/clock.h"
#include "kelvo/result.h"
#include "kelvo_vad/silero_vad.h"
#include "libkelvo_core/events/event_sink.h"
#include "libkelvo_core/events/records.h"
#include "libkelvo_core/session/refined_pass.h"

namespace libkelvo_core::session {

// Live "activity-timestamps" threads allowed in the process.
inline constexpr uint64_t kActivityWorkerCap = 8;
// How long the worker waits for a command before it looks at its stop flag again.
inline constexpr auto kActivityCommandPoll = std::chrono::milliseconds(25);
// Between two tries of a busy evidence lock.
inline constexpr auto kActivityLockRetry = std::chrono::milliseconds(1);
// The decode worker's wait for the final answer.
inline constexpr auto kActivityFinalTimeout = std::chrono::milliseconds(500);
// The session's wait for the thread's exit acknowledgement at teardown.
inline constexpr auto kActivityTeardownTimeout = std::chrono::milliseconds(100);

// The process-wide count of live activity threads (acquire load). A thread holds its slot from
// its creation until it has left its loop, also after it was detached.
uint64_t live_activity_workers();

// One stretch of a recording's evidence on the recording's timeline. Immutable once made.
struct ActivityEvidenceSegment {
  std::shared_ptr<SharedVoiceEvidence> evidence;  // the list the session filled in the stretch
  uint64_t sample_offset = 0;                     // where the stretch begins in the recording
  uint64_t sample_count = 0;                      // evidence ending after this is ignored
};
using ActivitySegments = std::vector<std::shared_ptr<const ActivityEvidenceSegment>>;
using SharedActivitySegments = std::shared_ptr<const ActivitySegments>;

// A request for one `activity.partial`. Positions are samples from the current stretch's start.
struct ActivityPartialJob {
  SharedActivitySegments segments;                    // sealed when the context was made
  std::shared_ptr<SharedVoiceEvidence> current_evidence;
  uint64_t offset = 0;        // the current stretch's place on the recording timeline
  uint64_t until = 0;         // spans are wanted up to here
  uint64_t window_start = 0;  // the reported window begins here
  uint64_t generation = 0;
};

// The worker's answer to a final request: success or why there is no `activity.done`.
using ActivityDoneReply = kelvo::OneShotSender<kelvo::Status>;

namespace activity_command {
struct Partial {
  ActivityPartialJob job;
};
struct Done {
  SharedActivitySegments segments;  // every stretch of the recording, the last one sealed too
  uint64_t total_samples = 0;
  bool complete = false;
  ActivityDoneReply reply;
};
struct Shutdown {};
}  // namespace activity_command
using ActivityWorkerCommand =
    std::variant<activity_command::Partial, activity_command::Done, activity_command::Shutdown>;

// What the worker needs from its surroundings; tests replace both.
struct ActivityWorkerEnv {
  // Measures the waits, the lock retries and the final's real-time factor.
  std::shared_ptr<const kelvo::Clock> clock = kelvo::Clock::real();
  // Starts the thread; empty: a named std::thread that never lets an exception escape. On
  // failure returns the system's reason.
  std::function<kelvo::Result<std::thread>(std::string name, std::function<void()> body)> spawn;
};

// One worker's flags, shared by its thread, the session and every context and request.
struct ActivityWorkerShared {
  std::atomic<uint64_t> generation{0};     // moves whenever earlier partial requests go stale
  std::atomic<bool> evidence_complete{false};  // detection has run for the recording without failing
  std::atomic<bool> stop{false};           // once set the worker ends; requests are refused
};

// The refined pass's handle for asking for `activity.partial` in the recording it was made for.
class ActivityPartialContext {
 public:
  // Asks for the spans of the recording up to `until`, clipped to the window from
  // `window_start` (both in samples from the current stretch's start). Never blocks; does
  // nothing when the worker stopped, the evidence is incomplete or the context went stale.
  void enqueue(uint64_t until, uint64_t window_start) const;

  uint64_t generation_snapshot() const { return generation_snapshot_; }
  uint64_t offset() const { return offset_; }

 private:
  friend class ActivityTimestampState;
  kelvo::Sender<ActivityWorkerCommand> commands_;
  SharedActivitySegments segments_;
  std::shared_ptr<SharedVoiceEvidence> current_evidence_;
  std::shared_ptr<ActivityWorkerShared> shared_;
  uint64_t offset_ = 0;
  uint64_t generation_snapshot_ = 0;

  explicit ActivityPartialContext(kelvo::Sender<ActivityWorkerCommand> commands) : commands_(std::move(commands)) {}
};

// The final request of a recording, made at its final commit and carried by the final job.
class ActivityDoneRequest {
 public:
  // Has the worker build and emit `activity.done` and waits for it, at most 500 ms. Every
  // failure leaves the worker stopped: the session gets no further activity events.
  kelvo::Status emit() const;

  const SharedActivitySegments& segments() const { return segments_; }
  uint64_t total_samples() const { return total_samples_; }
  bool complete() const { return complete_; }

 private:
  friend class ActivityTimestampState;
  kelvo::Sender<ActivityWorkerCommand> commands_;
  SharedActivitySegments segments_;
  uint64_t total_samples_ = 0;
  bool complete_ = false;
  std::shared_ptr<ActivityWorkerShared> shared_;
  std::shared_ptr<const kelvo::Clock> clock_;

  explicit ActivityDoneRequest(kelvo::Sender<ActivityWorkerCommand> commands) : commands_(std::move(commands)) {}
};

// The session's owner of its activity thread and of the current recording's sealed stretches.
// Dropping it stops the thread: it waits at most 100 ms for the thread to leave, then detaches
// it with a warning (the thread keeps its slot until it has actually left).
class ActivityTimestampState {
 public:
  // A new state with its running thread; nothing (after a warning) when the process already
  // runs kActivityWorkerCap of them; "failed to spawn activity timestamp worker: {e}" when
  // the thread cannot start. `evidence_complete`: detection is on and has not failed.
  static kelvo::Result<std::optional<ActivityTimestampState>> new_if_capacity(
      std::shared_ptr<events::EventSink> sink, bool evidence_complete, ActivityWorkerEnv env = {});

  ActivityTimestampState(ActivityTimestampState&&) noexcept;
  ActivityTimestampState& operator=(ActivityTimestampState&&) noexcept;
  ActivityTimestampState(const ActivityTimestampState&) = delete;
  ActivityTimestampState& operator=(const ActivityTimestampState&) = delete;
  ~ActivityTimestampState();

  // The refined pass's handle for the recording that begins now; `current_evidence` is the
  // list the session fills in the current stretch.
  ActivityPartialContext partial_context(std::shared_ptr<SharedVoiceEvidence> current_evidence) const;

  // The final request: every sealed stretch plus the current one sealed at `current_count`
  // samples. Makes every earlier partial request stale; the state itself is not changed.
  ActivityDoneRequest done_request(uint64_t current_count,
                                   std::shared_ptr<SharedVoiceEvidence> current_evidence) const;

  // A pause boundary: when the current stretch holds samples, seals it (earlier partial
  // requests go stale) and moves the offset past it.
  void seal_stretch(std::shared_ptr<SharedVoiceEvidence> current_evidence, uint64_t sample_count);

  // A new recording: earlier partial requests go stale, every stretch is dropped, the offset
  // returns to 0 and `evidence_complete` says whether detection is on for it.
  void begin_recording(bool evidence_complete);

  // Detection was switched off after a failure: no further partials, the final is incomplete.
  void mark_evidence_incomplete();

  const ActivitySegments& segments() const { return segments_; }
  uint64_t offset() const { return offset_; }
  // The flags the thread and every context and request share.
  const ActivityWorkerShared& shared() const;

 private:
  struct Worker;
  explicit ActivityTimestampState(std::unique_ptr<Worker> worker);

  std::unique_ptr<Worker> worker_;
  ActivitySegments segments_;
  uint64_t offset_ = 0;
};

// ---- Worker-side builders (run on the activity thread; exposed for tests) ----

// True while the build should go on.
using ActivityCancelTest = std::function<bool()>;

// The evidence of all segments on the recording timeline, in segment order; only entries that
// end within their segment's sample count are kept. Nothing when the cancellation test fails
// (it is asked before each segment, before each 1 ms sleep on a busy lock, and at the end).
std::optional<std::vector<kelvo_vad::VoiceEvidence>> fold_activity_segments_until(
    const ActivitySegments& segments, const ActivityCancelTest& keep_going, const kelvo::Clock& clock);

// `activity.partial` for a job: the spans of the recording up to its `until`, clipped to its
// window; nothing when cancelled.
std::optional<events::ActivityPartialEvent> activity_partial_event_until(
    const ActivityPartialJob& job, const ActivityCancelTest& keep_going, const kelvo::Clock& clock);

// `activity.done` for a final request; nothing when cancelled.
std::optional<events::ActivityDoneEvent> activity_done_event_until(
    const SharedActivitySegments& segments, uint64_t total_samples, bool complete,
    const ActivityCancelTest& keep_going, const kelvo::Clock& clock);

// Milliseconds of a position given as a stretch offset plus a position in the stretch
// (saturating; 16 samples per millisecond, rounded down).
uint64_t activity_position_ms(uint64_t offset, uint64_t position);

// Spans kept where they overlap [window_start_ms, until_ms), cut to it, in order.
std::vector<events::ActivitySpanEvent> clip_activity_spans(
    const std::vector<kelvo_vad::ActivitySpan>& spans, uint64_t window_start_ms, uint64_t until_ms);

// Seconds spent per second of audio; 0 without audio.
double activity_rtf(kelvo::Clock::duration elapsed, uint64_t total_samples);

}  // namespace libkelvo_core::session
