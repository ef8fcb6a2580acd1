// Background chunk reading: each chunk is sent to the refined model's own thread as soon as it
// is cut, one at a time, and completed into the ledger at the first observation after the model
// answered, so the draft model keeps the decode worker while the refined model reads. And the
// certification of the refined prefix each completion extends.
#include <limits>
#include <utility>

#include "libkelvo_core/refined_chunk/chunk_decode.h"
#include "libkelvo_core/refined_chunk/language_catalog.h"
#include "libkelvo_core/refined_worker/line_text.h"
#include "libkelvo_core/refined_worker/refined_decode_worker.h"

namespace libkelvo_core::refined_worker {

namespace rc = refined_chunk;
namespace rt = kelvo_mlx_cohere::runtime;

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
// How often a stop waiting for a reading looks at the runtime's suspect mark.
constexpr auto kReadingPoll = std::chrono::milliseconds(50);

void sat_inc(uint64_t& counter) {
  if (counter != kMax) ++counter;
}

uint64_t sat_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }
uint64_t sat_add(uint64_t a, uint64_t b) { return a > kMax - b ? kMax : a + b; }

bool is_suspect_skip(const kelvo::Error& e) { return e.message() == rt::kRereadDeadlineSuspect; }

}  // namespace

void RefinedDecodeWorker::try_background_decode(session::DraftLineState& line,
                                                session::RefinedSignals& signals, events::EventSink& sink) {
  if (!active_recording_ || failure_ || stop_decided_ || observed_total_samples_ < head_samples()) return;
  if (reading_ && !collect_reading(&line, sink, /*wait=*/false)) return;
  // The stop reads what is left, within its bound.
  if (failure_ || signals.stop_pending()) return;
  if (chunks_.recording() != active_recording_ || chunks_.queued().empty()) return;
  // The live draft comes first: a reading starts only while the draft's decodes leave the machine
  // room (beside a reading the draft's decodes slow down, so a busy machine reads at the stop),
  // and not while draft jobs wait (a worker behind the voice decodes merged backlogs, whose
  // share of the audio's time looks lower than the draft's pace really is).
  if (const std::optional<double> load = signals.draft_load(); load && *load > kBackgroundReadMaxDraftLoad) return;
  if (signals.draft_queue_depth() > 0) return;
  // A suspect runtime refuses readings until it recovers.
  if (reread_ && reread_->runtime->is_suspect()) {
    sat_inc(telemetry_.background_busy_skips);
    return;
  }
  start_reading(&line, sink);
  // A backend without a thread of its own has answered already.
  if (reading_) (void)collect_reading(&line, sink, /*wait=*/false);
}

void RefinedDecodeWorker::start_reading(session::DraftLineState* line, events::EventSink& sink) {
  // A job taken off the queue is completed, put back at the front, or in flight.
  std::optional<rc::ChunkJob> job = chunks_.pop_front();
  if (!job) return;
  if (!recording_audio_) {
    (void)chunks_.requeue_front(*active_recording_, *job);
    return;
  }
  kelvo::Result<rc::PreparedChunk> prepared = [&] {
    std::lock_guard<std::mutex> g(recording_audio_->mu);
    const std::span<const int16_t> pcm(recording_audio_->samples);
    const std::optional<bool> voice = vad_voice_present(pcm, job->start, job->end);
    const rc::VoiceVerdict verdict = !voice
                                         ? rc::VoiceVerdict::kUncovered
                                         : (*voice ? rc::VoiceVerdict::kSpeech : rc::VoiceVerdict::kSilent);
    return rc::prepare_chunk_with_voice_and_cap(pcm, *job, verdict, false, 0, rms_floor_);
  }();
  if (!prepared.ok()) {
    complete_reading(std::move(prepared).error(), line, sink);
    return;
  }
  const bool readable = runtime_ && language_ && rc::is_supported_language(*language_);
  if (prepared->silent || !readable) {
    complete_reading(decode_background(std::move(prepared).value()), line, sink);
    return;
  }
  std::vector<int16_t> samples = std::move(prepared->samples);
  prepared->samples.clear();
  const uint64_t n_samples = samples.size();
  kelvo::Result<rt::ReadingSubmission> sent = runtime_->submit_reading(
      std::move(samples), 16000, kChunkTokenCap, rc::chunk_reading_options(*language_, kChunkTokenCap));
  if (!sent.ok()) {
    if (is_suspect_skip(sent.error())) {
      sat_inc(telemetry_.background_busy_skips);
      (void)chunks_.requeue_front(*active_recording_, prepared->job);
      return;
    }
    complete_reading(std::move(sent).error().context("Cohere chunk decode failed"), line, sink);
    return;
  }
  reading_.emplace(BackgroundReading{std::move(prepared).value(), sent->id, std::move(sent->reply), clock_->now(),
                                     n_samples});
}

bool RefinedDecodeWorker::collect_reading(session::DraftLineState* line, events::EventSink& sink, bool wait) {
  if (!reading_) return true;
  kelvo::Received<rt::ReadingReply> got = reading_->reply.try_recv();
  while (wait && got.status == kelvo::RecvStatus::kTimeout) {
    if (reread_ && reread_->runtime->is_suspect()) break;
    got = reading_->reply.recv_timeout(*clock_, kReadingPoll);
  }
  if (got.status == kelvo::RecvStatus::kTimeout && !wait) return false;
  BackgroundReading reading = std::move(*reading_);
  reading_.reset();
  if (got.status == kelvo::RecvStatus::kTimeout) {
    // Given up on a suspect runtime: the chunk goes back to the queue for the stop to judge.
    runtime_->abandon_reading(reading.id);
    (void)chunks_.requeue_front(*active_recording_, reading.prepared.job);
    return true;
  }
  if (got.status == kelvo::RecvStatus::kDisconnected) {
    complete_reading(kelvo::Error::msg(std::string(rt::kResidentRuntimeStopped)).context("Cohere chunk decode failed"),
                     line, sink);
    return true;
  }
  rt::ReadingReply& reply = *got.value;
  if (!reply.ok()) {
    if (is_suspect_skip(reply.error())) {
      // Skipped by the runtime after a re-read missed its deadline: read again later.
      sat_inc(telemetry_.background_busy_skips);
      (void)chunks_.requeue_front(*active_recording_, reading.prepared.job);
      return true;
    }
    complete_reading(std::move(reply).error().context("Cohere chunk decode failed"), line, sink);
    return true;
  }
  kelvo::Result<rc::DecodedChunk> decoded = rc::decoded_from_reading(reading.prepared, *reply);
  if (decoded.ok()) decoded->silent = reading.prepared.silent;
  complete_reading(std::move(decoded), line, sink);
  return true;
}

void RefinedDecodeWorker::complete_reading(kelvo::Result<rc::DecodedChunk> decoded, session::DraftLineState* line,
                                           events::EventSink& sink) {
  const uint64_t id = *active_recording_;
  std::optional<uint64_t> previous_boundary;
  if (!decoded.ok()) {
    sat_inc(telemetry_.background_decode_errors);
    fail(id, "chunk_decode_error:" + decoded.error().to_string(), line, sink);
  } else {
    const bool silent = decoded->silent;
    const uint64_t boundary = decoded->job.previous_boundary;
    kelvo::Status completed = chunks_.complete(id, std::move(decoded).value());
    if (completed.ok()) {
      sat_inc(silent ? telemetry_.stop_chunks_zero_active : telemetry_.stop_chunks_active);
      refresh_certified_prefix();
      previous_boundary = boundary;
    } else {
      sat_inc(telemetry_.background_complete_errors);
      fail(id, "chunk_completion_error:" + completed.error().to_string(), line, sink);
    }
  }
  // Emit errors are dropped: the events stay queued for the next send.
  if (!send_events(sink).ok()) return;
  if (!line) return;
  const kelvo::Result<bool> substituted = emit_pending_chunk_substitution(*line, sink);
  // The chunk certified the window of earlier re-reads: compare them, and withdraw their text
  // unless the substitution already replaced it.
  if (failure_ || !previous_boundary) return;
  note_reread_window_certified(*previous_boundary);
  const bool emitted = substituted.ok() && *substituted;
  if (reread_ && !emitted && reread_->recording_state.layer &&
      reread_->recording_state.layer->window_start == *previous_boundary) {
    (void)withdraw_tentative_layer(*line, sink);
  }
}

void RefinedDecodeWorker::drop_reading() {
  if (!reading_) return;
  if (runtime_) runtime_->abandon_reading(reading_->id);
  reading_.reset();
}

kelvo::Result<rc::DecodedChunk> RefinedDecodeWorker::decode_background(rc::PreparedChunk prepared) {
  if (!runtime_) return kelvo::Error::msg("Cohere runtime unavailable");
  if (!language_ || !rc::is_supported_language(*language_)) {
    return kelvo::Error::msg("unsupported_or_missing_language");
  }
  const bool silent = prepared.silent;
  KELVO_ASSIGN_OR_RETURN(rc::DecodedChunk decoded,
                         rc::decode_prepared(*runtime_, std::move(prepared), *language_, kChunkTokenCap));
  decoded.silent = silent;
  return decoded;
}

void RefinedDecodeWorker::refresh_certified_prefix() {
  // 1.
  const std::optional<rc::PromotionSnapshot> s = chunks_.promotion_snapshot();
  if (!s) return;
  const uint32_t i = s->last_chunk_idx;
  // 2.
  bool released = false;
  if (hold_chunk_idx_ == i) {
    released = sat_sub(observed_loud_samples_, hold_loud_samples_) / 1024 > 124 || hold_released_;
  } else {
    hold_chunk_idx_ = i;
    hold_loud_samples_ = observed_loud_samples_;
    hold_released_ = false;
  }
  // 3.
  const uint64_t tail = sat_add(s->last_kept_len, sat_sub(observed_total_samples_, s->last_end));
  // 4.
  std::string seam_text;
  std::string full_text;
  std::optional<uint32_t> certified_idx;
  if (tail <= kHoldReleaseTailSamples && !released) {
    if (i > 0) certified_idx = i - 1;
  } else {
    full_text = s->last_text;
    seam_text = s->last_tail_forced ? s->seam_safe_last_text() : s->last_text;
    certified_idx = i;
  }
  // 5, 6. A certified prefix never contradicts what was already substituted.
  std::string t1 = join_protocol_text(s->prefix_text, seam_text);
  std::string t2 = join_protocol_text(s->prefix_text, full_text);
  if (t1.starts_with(substituted_text_) && t2.starts_with(t1)) {
    certified_text_ = std::move(t1);
    certified_full_text_ = std::move(t2);
    certified_chunk_idx_ = certified_idx;
  }
}

}  // namespace libkelvo_core::refined_worker
