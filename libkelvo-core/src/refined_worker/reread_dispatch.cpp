// Pause re-reads: at a pause the refined model reads the audio behind the last chunk cut once,
// and the reading is shown as tentative text behind the certified prefix. The pass runs on the
// decode worker and blocks it only while the draft side has nothing to do; a stop, a flush or
// a new segment cuts the wait short.
#include <chrono>
#include <limits>
#include <utility>

#include "kelvo/utf8.h"
#include "libkelvo_core/refined_chunk/chunk_prepare.h"
#include "libkelvo_core/refined_chunk/language_catalog.h"
#include "libkelvo_core/refined_chunk/text_measures.h"
#include "libkelvo_core/refined_chunk/unicode.h"
#include "libkelvo_core/refined_chunk/waterfall.h"
#include "libkelvo_core/refined_worker/line_text.h"
#include "libkelvo_core/refined_worker/refined_decode_worker.h"
#include "libkelvo_core/reread/reading_measures.h"
#include "libkelvo_core/session/activity_timestamps.h"
#include "libkelvo_core/session/draft_line.h"

namespace libkelvo_core::refined_worker {

namespace rc = refined_chunk;
namespace rt = kelvo_mlx_cohere::runtime;
using reread::saturating_add;
using reread::saturating_increment;

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
// The window's chunk index: no chunk of the plan.
constexpr uint32_t kRereadChunkIdx = 4294967295u;

// Returns 0 when the clock values are equal or reversed. A negative duration cast to uint64_t
// would otherwise show up as an enormous time.
uint64_t us_between(kelvo::Clock::time_point from, kelvo::Clock::time_point to) {
  if (to <= from) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(to - from).count());
}

// Truncates to whole microseconds, so 1999 ns gives 1, and a negative duration gives 0 instead of
// wrapping in the unsigned cast.
uint64_t duration_us(std::chrono::nanoseconds d) {
  return d.count() <= 0 ? 0 : static_cast<uint64_t>(d.count()) / 1000;
}

// The division tests for overflow before the product is formed, and the check on b comes first so
// that zero never becomes a divisor. A product that does not fit stays at kMax.
uint64_t sat_mul(uint64_t a, uint64_t b) { return b != 0 && a > kMax / b ? kMax : a * b; }
uint64_t sat_sum(uint64_t a, uint64_t b) { return a > kMax - b ? kMax : a + b; }

// What identifies one dispatched re-read in its "reread" line.
struct RereadLineHead {
  std::string event_id;
  uint32_t seq = 0;
  uint64_t recording_id = 0;
  uint32_t chunk_count = 0;
  uint64_t window_start = 0;
  uint64_t window_end = 0;
};

// A key that is absent or holds something other than an unsigned number reads as 0. Lines for
// re-reads that were never sent therefore record zero latencies, since those fields are filled in
// only on the sent path.
uint64_t field_u64(const kelvo::Json& fields, const char* key) {
  auto it = fields.find(key);
  return it != fields.end() && it->is_number_unsigned() ? it->get<uint64_t>() : 0;
}

}  // namespace

// The answer of the delivery of one reading, with what the "sent" line and the retained
// reading need of it.
struct ReadingDelivery {
  // Starts as a failure, so a delivery counts as emitted only once the emission has answered so.
  TentativeEmission answer = TentativeEmission::kFailed;
  bool text_changed = false;
  std::string draft_span;
  std::string displayed;
  std::string dropped_suffix;
  std::string clamp_cause = "none";
  uint64_t emit_us = 0;
};

namespace {

// Writes the "reread" line of one re-read, or parks it until the draft jobs queued now have
// left the queue.
void emit_reread_line(reread::RereadRecordingState& state, std::string_view session_uuid,
                      const RereadLineHead& head, std::string_view outcome,
                      std::optional<std::string_view> dropped_reason, session::RefinedSignals& signals,
                      const kelvo::Json& fields) {
  // 1.
  reread::RereadEventRecord record;
  record.pause_event_id = head.event_id;
  record.seq = head.seq;
  record.outcome = std::string(outcome);
  // Only a textChanged field that is present and a true boolean counts as a change. Outcomes that
  // end before delivery carry no such field and are recorded as unchanged.
  auto changed = fields.find("textChanged");
  record.text_changed = changed != fields.end() && changed->is_boolean() && changed->get<bool>();
  record.pause_to_emit_ms = field_u64(fields, "pauseToEmitUs") / 1000;
  record.onset_to_emit_ms = field_u64(fields, "onsetToEmitUs") / 1000;
  state.telemetry.note_event(std::move(record));
  // 2.
  kelvo::Json line = kelvo::Json::object();
  line["schemaVersion"] = 1;
  line["kind"] = "reread";
  line["pauseEventId"] = head.event_id;
  line["recordingId"] = head.recording_id;
  line["segmentId"] = head.recording_id;
  line["chunkIdx"] = head.chunk_count;
  line["rereadSeq"] = head.seq;
  line["windowStartSample"] = head.window_start;
  line["windowEndSample"] = head.window_end;
  // The window end can lie before its start, because a re-read refused for exactly that reason
  // still writes a line. The comparison keeps the unsigned subtraction from wrapping and reports
  // an age of 0.
  line["windowTriggerAgeMs"] =
      reread::samples_to_ms(head.window_end > head.window_start ? head.window_end - head.window_start : 0);
  line["outcome"] = std::string(outcome);
  line["droppedReason"] = dropped_reason ? kelvo::Json(std::string(*dropped_reason)) : kelvo::Json();
  line["sessionUuid"] = std::string(session_uuid);
  // The ceiling the window was admitted under, and the speed behind it.
  line["activeCeilingMs"] = state.telemetry.active_ceiling_ms;
  line["readSpeedAudioSecPerSec"] = reread::read_speed_json(state.telemetry.read_speed);
  // The outcome's own fields are copied last, so a field with the same key as one set above
  // replaces it. New keys in the callers should not collide with the common ones.
  for (const auto& [key, value] : fields.items()) line[key] = value;
  // 3, 4.
  if (std::optional<kelvo::Json> now = signals.defer_reread_line(std::move(line), head.recording_id)) {
    rc::write_waterfall_line(*now);
  }
}

}  // namespace

// Settles one finished pause: updates the counters, then writes a single "pause_event" line that
// joins to the "reread" line through the event id and sequence number. The candidate is taken by
// value because the caller has already removed it from tracking.
void RefinedDecodeWorker::close_pause_candidate(reread::PauseCandidate candidate, std::string_view reason) {
  if (!reread_) return;
  reread::RereadTelemetry& t = reread_->recording_state.telemetry;
  // 1, 2.
  saturating_increment(t.candidate_pauses);
  // The list holds just the latest refusal, because maybe_fire_reread replaces it on each refused
  // tick and clears it on admission. A pause that was refused on fifty ticks therefore does not
  // add fifty ticks' worth of counts.
  for (std::string_view rejection : candidate.rejections) saturating_increment(t.rejections[std::string(rejection)]);
  // 3.
  const uint64_t quiet_ms = reread::samples_to_ms(candidate.quiet_samples);
  // Counts a resumption only if speech ended the run, a re-read was dispatched, and the speaker
  // was not seen still paused when the text went out. maybe_fire_reread assigns paused_at_emit
  // only after a successful emission.
  const bool resumed = reason == "speech" && candidate.fired && !candidate.paused_at_emit;
  t.pause_survival.record(quiet_ms, candidate.fired, resumed);
  // 4.
  const uint64_t end_ms = reread::samples_to_ms(candidate.total_samples);
  if (candidate.fired_seq) t.note_run_end(candidate.event_id, end_ms, reason);
  // 5.
  kelvo::Json snapshots = kelvo::Json::array();
  for (const reread::CandidateSnapshot& s : candidate.snapshots) {
    kelvo::Json bits = kelvo::Json::array();
    for (std::string_view bit : s.gate_bits) bits.push_back(std::string(bit));
    kelvo::Json o = kelvo::Json::object();
    o["thresholdMs"] = s.threshold_ms;
    o["crossed"] = s.crossed;
    o["gateBits"] = std::move(bits);
    snapshots.push_back(std::move(o));
  }
  kelvo::Json rejections = kelvo::Json::array();
  for (std::string_view r : candidate.rejections) rejections.push_back(std::string(r));
  kelvo::Json line = kelvo::Json::object();
  line["schemaVersion"] = 1;
  line["kind"] = "pause_event";
  line["sessionUuid"] = reread_->session_uuid;
  line["pauseEventId"] = candidate.event_id;
  line["recordingId"] = candidate.recording_id;
  line["segmentId"] = candidate.recording_id;
  line["chunkIdx"] = candidate.chunk_idx;
  line["quietRunMs"] = quiet_ms;
  line["quietRunEndAtRecMs"] = end_ms;
  line["runEndReason"] = std::string(reason);
  line["onsetAtRecMs"] = reread::samples_to_ms(candidate.onset_sample);
  line["windowAgeAtOnsetMs"] = candidate.window_age_at_onset_ms;
  line["activeThresholdMs"] = reread_->active_age_ms;
  line["activeCeilingMs"] = t.active_ceiling_ms;
  line["readSpeedAudioSecPerSec"] = reread::read_speed_json(t.read_speed);
  line["fired"] = candidate.fired;
  // Null marks a pause that never dispatched a re-read, which keeps it distinct from any real
  // sequence number.
  line["rereadSeq"] = candidate.fired_seq ? kelvo::Json(*candidate.fired_seq) : kelvo::Json();
  line["rejections"] = std::move(rejections);
  line["candidateSnapshots"] = std::move(snapshots);
  rc::write_waterfall_line(line);
}

// Pairs a retained reading with the certified text that later covers the same audio start. It
// leaves early if no reading is held for this window, and the outcome line is written only when
// the recording state returns one.
void RefinedDecodeWorker::note_reread_window_certified(uint64_t window_start) {
  if (!reread_ || !reread_->recording_state.has_window(window_start)) return;
  const rc::FinalizedChunk* chunk = nullptr;
  for (const rc::FinalizedChunk& c : chunks_.finalized()) {
    // The loop does not stop at the first match, so if several finalized chunks share this
    // boundary the last one supplies the text.
    if (c.job.previous_boundary == window_start) chunk = &c;
  }
  if (!chunk) return;
  std::optional<kelvo::Json> line = reread_->recording_state.take_window_outcome(
      window_start, chunk->text, chunk->job.chunk_idx, active_recording_);
  if (line) rc::write_waterfall_line(*line);
}

// Tells whether the displayed substitution agrees with the certified text. With no finalized
// chunk, both texts must be empty and no substitution may exist. Otherwise the certified and
// substituted texts must match and the substitution must carry the full certified text; its
// presence is tested before it is dereferenced.
bool RefinedDecodeWorker::substitution_clean() const {
  if (chunks_.finalized().empty()) {
    return certified_full_text_.empty() && substituted_text_.empty() && !substitution_;
  }
  return certified_text_ == substituted_text_ && substitution_ && substitution_->refined_text == certified_full_text_;
}

// Runs one tick of pause tracking and, when the tick is admitted, the whole re-read: lease, window
// preparation, submission, wait, staleness checks and delivery. It blocks the calling thread
// during the wait, so values that signals can change are sampled before it and checked again
// afterwards.
void RefinedDecodeWorker::maybe_fire_reread(session::DraftLineState& line, session::RefinedSignals& signals,
                                            uint64_t quiet, events::EventSink& sink) {
  // Entry.
  if (!config_.refine_on_pause || !reread_ || !active_recording_ || !language_ ||
      !rc::is_supported_language(*language_) || !chunks_.planner()) {
    return;
  }
  RereadSession& session = *reread_;
  reread::RereadRecordingState& rs = session.recording_state;
  const reread::RereadArm arm = session.active_arm();
  const uint64_t recording = *active_recording_;

  // Tick preparation.
  const rc::ChunkPlanner& planner = *chunks_.planner();
  const uint64_t window_start = planner.boundary();
  const uint64_t finalized = chunks_.finalized().size();
  const uint64_t total = observed_total_samples_;
  const uint64_t start_delay_samples = reread::ms_to_samples(config_.start_delay_ms);
  const bool paused = signals.pause_active();
  const uint64_t pause_changes = signals.pause_transition_count();
  const uint64_t queue_depth = signals.draft_queue_depth();
  const bool stop_pending = signals.stop_pending();
  const bool producer_pending = signals.producer_busy() || !signals.control_receiver_empty();
  uint64_t& barrier = signals.pause_boundary_barrier();
  // A nonzero barrier holds a pause transition count and is lifted by a pause with a different
  // count. With the barrier at 4, a tick paused at count 4 stays blocked, while one paused at
  // count 5 resets it to 0 and may be admitted.
  if (paused && barrier != 0 && barrier != pause_changes) barrier = 0;
  const bool pipeline_failed = failure_.has_value();
  const bool opted_in = session.opted_in->load(std::memory_order_acquire);
  const bool resident_busy = session.runtime->resident_busy();
  const bool runtime_suspect = session.runtime->is_suspect();
  const reread::RereadBudget budget = session.budget(reread_timing_.deadline);

  // Pause tracking.
  rs.follow_window(window_start);
  reread::PauseObservation observation =
      session.track_pause(recording, quiet, total, window_start, static_cast<uint32_t>(finalized));
  if (observation.kind == reread::PauseObservation::Kind::kClosed) {
    close_pause_candidate(std::move(*observation.closed), "speech");
    return;
  }
  // This pointer is used until the end of the function, including after the blocking wait. Nothing
  // called in between may close or replace the open candidate.
  reread::PauseCandidate* candidate = rs.tracker.open();
  if (!candidate) return;
  session.note_budget(budget);

  reread::RereadAdmissionInput tick;
  tick.certified_chunk_idx = certified_chunk_idx_;
  tick.window_start = window_start;
  tick.finalized_chunks = finalized;
  tick.forced_seam_head = planner.next_head_forced();
  tick.substitution_clean = substitution_clean();
  tick.audio_end = total;
  tick.quiet_samples = quiet;
  tick.chunk_backlog = chunks_.queued().size();
  tick.opted_in = opted_in;
  tick.disabled_after_deadline = rs.disabled_after_deadline;
  tick.in_flight = rs.in_flight;
  // note_dispatch receives the same two values at dispatch, so both calls must keep using the same
  // sources for the new-audio test to compare like with like.
  tick.has_new_audio = rs.has_new_audio(total, observed_pause_changes_);
  tick.paused = paused;
  tick.queue_idle = queue_depth == 0;
  tick.producer_pending = producer_pending;
  // This field carries the stop request. The pause boundary barrier is reported separately through
  // barrier_clear.
  tick.barrier_pending = stop_pending;
  tick.barrier_clear = barrier == 0;
  tick.pipeline_failed = pipeline_failed;
  tick.resident_busy = resident_busy;
  tick.runtime_suspect = runtime_suspect;
  // Snapshots are taken ahead of the gates below, so the pause line also describes ticks that were
  // too short, too early or refused.
  reread::record_arm_snapshots(*candidate, quiet, tick, budget);

  // Dispatch gate.
  if (quiet < arm.age_samples()) return;
  // The fired flag limits each pause to one dispatch, whatever became of its reading. The start
  // delay is measured on the recording's total samples, not on the length of this quiet run.
  if (total < start_delay_samples || candidate->fired) return;
  if (std::optional<std::vector<std::string_view>> refused =
          reread::evaluate_reread_admission(tick.for_arm(budget.cap(arm)))) {
    candidate->rejections = std::move(*refused);
    return;
  }
  candidate->rejections.clear();
  reread::RereadRuntime& runtime = *session.runtime;
  // From here until submission this function owns the lease, and each early exit has to release
  // it. A missed release would leave the lease taken for later re-reads.
  if (!runtime.try_acquire_tentative_lease()) {
    candidate->rejections = {reread::kResidentBusy};
    return;
  }

  // The draft text the reading will stand in for; nothing on this thread changes it before the
  // delivery.
  const std::string raw = raw_snapshot_;
  // The frontier's offsets refer to this exact copy of the draft, so both are handed to the
  // delivery together. Pairing the frontier with a later draft could cut the text at the wrong
  // byte.
  const std::optional<session::DraftCommitFrontier> frontier = session::draft_commit_frontier(line, raw);

  // Dispatch bookkeeping.
  const uint32_t seq = rs.note_dispatch(observed_pause_changes_, total);
  candidate->fired = true;
  candidate->fired_seq = seq;
  reread::RereadTelemetry& t = rs.telemetry;
  saturating_increment(t.fired);
  // The deadline and the latency figures count from this point, so window preparation uses up part
  // of the allowed time.
  const kelvo::Clock::time_point t0 = clock_->now();
  // Compared again during and after the wait; a different value means the segment was reset and
  // the reading belongs to audio that is no longer current.
  const uint64_t generation_at_dispatch = signals.segment_generation();
  const RereadLineHead head{candidate->event_id, seq, recording, static_cast<uint32_t>(finalized), window_start, total};
  auto finish = [&](std::string_view outcome, std::optional<std::string_view> dropped, const kelvo::Json& fields) {
    emit_reread_line(rs, session.session_uuid, head, outcome, dropped, signals, fields);
  };
  // For failures before submission only, because it gives the lease back. Failures after
  // submission count the error themselves and must not call this.
  auto decode_error = [&](kelvo::Json fields) {
    runtime.release_tentative_lease();
    saturating_increment(t.decode_errors);
    finish("decode_error", std::nullopt, fields);
  };

  // Window preparation.
  if (total < window_start) {
    decode_error(kelvo::Json::object());
    return;
  }
  const kelvo::Clock::time_point t1 = clock_->now();
  if (!recording_audio_) {
    decode_error(kelvo::Json::object());
    return;
  }
  // The lock covers the voice lookup and the preparation, both of which work on a span over the
  // shared samples. It ends with the lambda, so the long wait below does not hold up other users
  // of the audio.
  kelvo::Result<rc::PreparedChunk> prepared = [&] {
    std::lock_guard<std::mutex> g(recording_audio_->mu);
    const std::span<const int16_t> pcm(recording_audio_->samples);
    const std::optional<bool> voice = vad_voice_present(pcm, window_start, total);
    // A missing voice answer is kept apart from a negative one: no coverage becomes kUncovered,
    // while only an explicit false becomes kSilent.
    const rc::VoiceVerdict verdict =
        !voice ? rc::VoiceVerdict::kUncovered : (*voice ? rc::VoiceVerdict::kSpeech : rc::VoiceVerdict::kSilent);
    const rc::ChunkJob job{window_start, total, recording, window_start, 0, false, false, kRereadChunkIdx};
    return rc::prepare_chunk_with_voice_and_cap(pcm, job, verdict, false, 0, rms_floor_);
  }();
  const uint64_t prepare_us = us_between(t1, clock_->now());
  kelvo::Json prepare_only = kelvo::Json::object();
  prepare_only["prepareUs"] = prepare_us;
  if (!prepared.ok()) {
    decode_error(prepare_only);
    return;
  }
  // A silent window is never submitted, so the lease goes back here and the pause ends as a skip,
  // not as an error.
  if (prepared->silent) {
    runtime.release_tentative_lease();
    saturating_increment(t.skipped_silence);
    finish("skipped_silence", std::nullopt, prepare_only);
    return;
  }

  // Submit.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  rt::TranscribeOptions options;
  options.language = *language_;
  options.max_new_tokens = reread::kRereadMaxNewTokens;
  options.punctuation = true;
  options.tail_pad = false;
  kelvo::Result<rt::TentativeSubmission> submitted =
      runtime.submit_tentative(std::move(prepared->samples), std::move(options), cancel);
  if (!submitted.ok()) {
    // The runtime has released the lease itself.
    saturating_increment(t.decode_errors);
    finish("decode_error", std::nullopt, prepare_only);
    return;
  }
  const uint64_t command_id = submitted->id;
  rs.in_flight = true;
  if (activity_context_) activity_context_->enqueue(total, window_start);

  // Wait for the reply, watching for reasons to give up.
  enum class LoopEnd { kReply, kDisconnected, kDeadline, kGrace };
  const kelvo::Clock::time_point deadline = t0 + reread_timing_.deadline;
  std::optional<kelvo::Clock::time_point> stop_at;
  std::optional<kelvo::Clock::time_point> cancel_at;
  std::optional<rt::TentativeReply> reply;
  LoopEnd end = LoopEnd::kDeadline;
  // Waits in slices of one poll interval so that a stop, flush or segment change is noticed
  // without a reply. The reply is looked at before those signals, so one that arrives together
  // with a stop still leaves the loop as a reply and is judged by the staleness checks.
  for (;;) {
    kelvo::Received<rt::TentativeReply> got = submitted->reply.recv_timeout(*clock_, reread_timing_.poll);
    if (got.status == kelvo::RecvStatus::kValue) {
      reply = std::move(got.value);
      end = LoopEnd::kReply;
      break;
    }
    if (got.status == kelvo::RecvStatus::kDisconnected) {
      end = LoopEnd::kDisconnected;
      break;
    }
    const kelvo::Clock::time_point now = clock_->now();
    if (signals.stop_pending() || signals.flush_pending() ||
        signals.segment_generation() != generation_at_dispatch) {
      // Keeps the first moment a stop was seen, so the reported wait covers the whole delay and
      // not just the last poll.
      if (!stop_at) stop_at = now;
    } else if (!cancel->load(std::memory_order_acquire)) {
      // The deadline applies only until cancellation is requested. After that the grace period
      // alone bounds the wait, even if the signal has cleared again. With a grace of 100 ms and a
      // stop seen at 300 ms, the loop gives up on the first poll at or after 400 ms.
      if (now >= deadline) {
        end = LoopEnd::kDeadline;
        break;
      }
      continue;
    }
    cancel->store(true, std::memory_order_release);
    if (!cancel_at) cancel_at = now;
    if (now - *cancel_at >= reread_timing_.cancel_grace) {
      end = LoopEnd::kGrace;
      break;
    }
  }
  const kelvo::Clock::time_point replied_at = clock_->now();
  // Cleared before the outcome is sorted out, so none of the returns below can leave the state
  // marked as busy.
  rs.in_flight = false;
  kelvo::Json stop_wait_us;  // null unless a stop arrived during the pass
  if (stop_at) {
    const uint64_t wait_ms = kelvo::elapsed_ms(*stop_at, clock_->now());
    t.note_stop_wait(wait_ms);
    stop_wait_us = sat_mul(wait_ms, 1000);
  }
  kelvo::Json with_stop = prepare_only;
  with_stop["stopArrivedDuringPass"] = stop_at.has_value();
  with_stop["stopWaitAttributedUs"] = stop_wait_us;

  // Outcome classification.
  if (end == LoopEnd::kDeadline || end == LoopEnd::kGrace) {
    const bool grace = end == LoopEnd::kGrace;
    const std::string_view outcome = grace ? "cancelled" : "deadline_exceeded";
    saturating_increment(grace ? t.cancelled : t.deadline_exceeded);
    // A command that has started may still occupy the runtime, so the runtime is marked suspect
    // and re-reads are switched off through disabled_after_deadline. One still waiting in the
    // queue is only cancelled and abandoned, with no lasting penalty.
    if (runtime.command_started(command_id)) {
      runtime.abandon_command(command_id);
      runtime.mark_suspect();
      saturating_increment(t.disabled_for_recording_after_deadline);
      rs.disabled_after_deadline = true;
      // The stop waits for this read, bounded, before it judges the runtime suspect.
      abandoned_read_.emplace(AbandonedRead{command_id, std::move(submitted->reply)});
      finish(outcome, std::nullopt, with_stop);
    } else {
      // On the deadline path the flag has not been set yet; setting it tells a command that is
      // still queued that its result is unwanted.
      cancel->store(true, std::memory_order_release);
      runtime.abandon_command(command_id);
      t.note_dropped("deadline_queued_behind_certified");
      finish(outcome, "deadline_queued_behind_certified", with_stop);
    }
    return;
  }
  if (end == LoopEnd::kDisconnected) {
    saturating_increment(t.decode_errors);
    finish("decode_error", std::nullopt, with_stop);
    return;
  }
  if (!reply->ok()) {
    saturating_increment(t.decode_errors);
    finish("decode_error", std::nullopt, prepare_only);
    return;
  }
  if (reply->value().is_cancelled()) {
    saturating_increment(t.cancelled);
    finish("cancelled", std::nullopt, with_stop);
    return;
  }
  const rt::Transcription& reading = *reply->value().transcription;
  // Records the time from dispatch to reply beside the model's own time, so the cost of
  // preparation and queueing can be told apart from decoding.
  session.dispatch_overhead.record(us_between(t0, replied_at) / 1000, duration_us(reading.total_time) / 1000);

  // A completed reading may have gone stale while it ran.
  std::optional<std::string_view> stale;
  // The order decides which reason is reported when several apply. The cancel flag is tested as
  // well as the live signals because a flush may have come and gone during the wait, and the flag
  // still remembers it.
  if (signals.stop_pending() || signals.flush_pending()) {
    stale = "stop_pending";
  } else if (signals.segment_generation() != generation_at_dispatch) {
    stale = "segment_reset";
  } else if (cancel->load(std::memory_order_acquire)) {
    stale = "cancelled";
  } else if (failure_ || active_recording_ != recording || !session.opted_in->load(std::memory_order_acquire)) {
    stale = "recording_reset";
  }
  if (stale) {
    t.note_dropped(*stale);
    finish("dropped_stale", stale, prepare_only);
    return;
  }
  // Invalid UTF-8 is replaced before trimming. A reading of white space alone becomes empty and is
  // counted as a decode error below, so it never reaches the display.
  const std::string text(rc::trim_white_space(kelvo::utf8_lossy(reading.text)));
  kelvo::Json timed = prepare_only;
  timed["backendWallUs"] = duration_us(reading.total_time);
  timed["frontendUs"] = duration_us(reading.feature_time);
  timed["encoderUs"] = duration_us(reading.encoder_time);
  timed["decoderUs"] = duration_us(reading.decode_time);
  if (text.empty()) {
    saturating_increment(t.decode_errors);
    finish("decode_error", std::nullopt, timed);
    return;
  }

  // Delivery.
  const ReadingDelivery delivery = deliver_reading(line, sink, text, raw, frontier, window_start, total,
                                                   candidate->event_id, seq, pause_changes);
  const bool token_cap_hit = reading.tokens.size() > reread::kTokenCapHitAbove;
  kelvo::Json fields = kelvo::Json::object();
  fields["textChanged"] = delivery.text_changed;
  fields["tokenCapHit"] = token_cap_hit;
  for (const auto& [key, value] : timed.items()) fields[key] = value;
  fields["emitUs"] = delivery.emit_us;
  // A held reading shows nothing new and stores no layer, so it is logged as dropped and is not
  // retained for comparison with the certified text.
  if (delivery.answer == TentativeEmission::kHeld) {
    t.note_dropped("no_blank_pure_shrink");
    finish("held_no_blank", "no_blank_pure_shrink", fields);
    return;
  }
  if (delivery.answer == TentativeEmission::kFailed) {
    t.note_dropped("recording_reset");
    finish("dropped_stale", "recording_reset", fields);
    return;
  }

  // Emitted: 1 (the layer) was stored by the delivery; 2.
  reread::RetainedReading retained =
      reread::make_retained_reading(candidate->event_id, text, delivery.draft_span, delivery.displayed,
                                    delivery.dropped_suffix, delivery.clamp_cause, window_start, seq);
  rs.retain_reading(retained);
  // 3, 4.
  saturating_increment(t.sent);
  if (delivery.text_changed) saturating_increment(t.text_changed);
  if (token_cap_hit) saturating_increment(t.token_cap_hit);
  t.backend_ms.record(duration_us(reading.total_time) / 1000);
  // 5.
  const uint64_t quiet_us = sat_mul(reread::samples_to_ms(quiet), 1000);
  const uint64_t age_us = sat_mul(arm.age_ms, 1000);
  const uint64_t pause_to_emit_us =
      sat_sum(quiet_us > age_us ? quiet_us - age_us : 0, us_between(t0, clock_->now()));
  t.pause_to_emit_ms.record(pause_to_emit_us / 1000);
  const uint64_t onset_to_emit_us = sat_sum(quiet_us, us_between(t0, clock_->now()));
  t.onset_to_emit_ms.record(onset_to_emit_us / 1000);
  // 6.
  const bool still_paused = signals.pause_active();
  candidate->paused_at_emit = still_paused;
  // 7.
  const reread::DeliveryMeasures m = rs.delivery_measures(retained);
  // 8.
  fields["pauseToEmitUs"] = pause_to_emit_us;
  fields["onsetToEmitUs"] = onset_to_emit_us;
  fields["speechResumedBeforeEmit"] = !still_paused;
  fields["tentativeChars"] = m.tentative_chars;
  fields["draftSpanScriptGuess"] = std::string(retained.draft_script);
  fields["tentativeScriptGuess"] = std::string(retained.tentative_script);
  fields["scriptGuessMethod"] = std::string(reread::kScriptGuessMethod);
  fields["diffAChars"] = m.diff_a_chars;
  fields["diffAWords"] = m.diff_a_words;
  fields["oscillationChars"] = m.oscillation_chars;
  fields["oscillationWords"] = m.oscillation_words;
  fields["punctuationOnly"] = m.punctuation_only;
  // A sent reading carries false and null here: stop_at is set only in a loop pass that also sets
  // the cancel flag, and that flag would have made the reading stale.
  fields["stopArrivedDuringPass"] = with_stop["stopArrivedDuringPass"];
  fields["stopWaitAttributedUs"] = with_stop["stopWaitAttributedUs"];
  finish("sent", std::nullopt, fields);
}

// Turns a reading into the text to show, emits it behind the certified prefix and, if that
// succeeds, stores it as the current layer. Draft, frontier and window must all be those of the
// dispatch, since the offsets are only meaningful together.
ReadingDelivery RefinedDecodeWorker::deliver_reading(session::DraftLineState& line, events::EventSink& sink,
                                                     const std::string& reading, const std::string& raw,
                                                     const std::optional<session::DraftCommitFrontier>& frontier,
                                                     uint64_t window_start, uint64_t window_end,
                                                     const std::string& event_id, uint32_t seq, uint64_t segment) {
  ReadingDelivery out;
  // 1. The draft text the reading stands in for.
  const uint64_t end = frontier ? frontier->committed_len : raw.size();
  // The span runs from the substitution seam to the commit line, in bytes. With a seam at 45 and
  // 60 bytes committed it is bytes 45 to 59; a seam at 70 is pulled back to 60 and gives an empty
  // span.
  const uint64_t start = substitution_ ? std::min(end, substitution_->seam_offset) : 0;
  // An end past the draft or an offset inside a multi-byte character leaves the span empty,
  // instead of throwing or splitting a character.
  if (end <= raw.size() && is_char_boundary(raw, start) && is_char_boundary(raw, end)) {
    out.draft_span = raw.substr(start, end - start);
  }
  if (frontier) out.clamp_cause = frontier->reason;
  // 2.
  out.displayed = frontier ? refinement_prefix_at_commit_line(reading, out.draft_span, frontier->volatile_suffix)
                           : reading;
  // If "go home now" is shown as "go home", the dropped suffix is " now". It stays empty when the
  // displayed text is not a literal prefix of the reading.
  if (std::string_view(reading).starts_with(out.displayed)) out.dropped_suffix = reading.substr(out.displayed.size());
  // 3-5.
  const std::string wire = join_protocol_text(certified_full_text_, out.displayed);
  // Only the substituted text may count as solid. With refinement disabled or invalidated, no
  // solid end is passed at all.
  const std::optional<uint64_t> solid_end =
      config_.enabled && !invalidated_ ? std::optional<uint64_t>(substituted_text_.size()) : std::nullopt;
  // Compared before the emission, which receives the line as mutable state and could change the
  // last wire text.
  out.text_changed = wire != line.last_wire_text;
  // 6. The emission never claims less audio than the dispatch read.
  uint64_t pcm_len = 0;
  // Without recording audio the length stays 0, and the maximum below then falls back to the
  // window end.
  if (recording_audio_) {
    std::lock_guard<std::mutex> g(recording_audio_->mu);
    pcm_len = recording_audio_->samples.size();
  }
  TentativeExtras extras;
  extras.tentative_end = wire.size();
  extras.reread_seq = seq;
  extras.pause_event_id = event_id;
  extras.trigger_at_rec_ms = reread::samples_to_ms(window_end);
  extras.emit_at_rec_ms = reread::samples_to_ms(std::max(pcm_len, window_end));
  const kelvo::Clock::time_point emit_start = clock_->now();
  // 7.
  out.answer = emit_anchored_wire_snapshot(line, sink, wire, solid_end, frontier.has_value(), extras);
  out.emit_us = us_between(emit_start, clock_->now());
  // 8.
  if (out.answer == TentativeEmission::kEmitted) {
    TentativeLayer layer;
    layer.text = wire;
    layer.raw_text = raw;
    layer.event_id = event_id;
    layer.frontier_suffix = frontier ? frontier->volatile_suffix : std::string();
    layer.tentative_end = wire.size();
    // Marks how much of the draft existed at dispatch, so draft text that arrives later can be
    // told from what the reading replaced.
    layer.covered_len = raw.size();
    layer.window_start = window_start;
    // The caller passes the pause transition count sampled at the start of the tick, not the
    // signals' segment generation. Code that compares this id must use the same counter.
    layer.segment_id = segment;
    layer.seq = seq;
    layer.has_frontier = frontier.has_value();
    reread_->recording_state.layer = std::move(layer);
    reread_->recording_state.shown_mark = false;
  }
  return out;
}

}  // namespace libkelvo_core::refined_worker
