// The worker layer of a recording's stop: the plan of what it still reads, within its bound,
// and the stop assembly.
#include <chrono>
#include <cmath>
#include <limits>
#include <set>
#include <utility>
#include <vector>

#include "libkelvo_core/refined_chunk/chunk_decode.h"
#include "libkelvo_core/refined_chunk/chunk_planner.h"
#include "libkelvo_core/refined_chunk/language_catalog.h"
#include "libkelvo_core/refined_chunk/waterfall.h"
#include "libkelvo_core/refined_worker/refined_decode_worker.h"
#include "libkelvo_core/session/draft_line.h"

namespace libkelvo_core::refined_worker {

namespace rc = refined_chunk;

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

void sat_add(uint64_t& counter, uint64_t n) { counter = counter > kMax - n ? kMax : counter + n; }

template <typename Duration>
uint64_t whole_ms(Duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

const char* completion_kind(const rc::StopChunkCompletion& c) {
  if (c.merged_back) return "merged_back";
  if (c.active_samples > 0) return "decoded";
  if (c.decoded_samples > 0) return "decoded_zero_active";
  return "skipped_vad";
}

}  // namespace

kelvo::Json stop_assembly_line(uint64_t recording_id, bool ok, uint64_t assembly_ms, uint64_t drain_ms,
                               const rc::ChunkDecodeStats& stats, std::optional<std::string_view> session_uuid) {
  kelvo::Json completions = kelvo::Json::array();
  for (const rc::StopChunkCompletion& c : stats.completions) {
    completions.push_back(kelvo::Json{{"chunkIdx", c.chunk_idx},
                                      {"kind", completion_kind(c)},
                                      {"activeSamples", c.active_samples},
                                      {"decodedSamples", c.decoded_samples}});
  }
  kelvo::Json line = kelvo::Json::object();
  line["schemaVersion"] = 1;
  line["kind"] = "stop_assembly";
  line["sessionUuid"] = session_uuid ? kelvo::Json(std::string(*session_uuid)) : kelvo::Json();
  line["recordingId"] = recording_id;
  line["outcome"] = ok ? "ok" : "error";
  line["assemblyMs"] = assembly_ms;
  line["drainMs"] = drain_ms;
  line["headSpeechWindows"] =
      stats.head_speech_windows ? kelvo::Json(*stats.head_speech_windows) : kelvo::Json();
  line["completions"] = std::move(completions);
  return line;
}

uint64_t RefinedDecodeWorker::unread_samples_at_stop() {
  std::lock_guard<std::mutex> g(recording_audio_->mu);
  const std::span<const int16_t> pcm(recording_audio_->samples);
  const uint64_t total = pcm.size();
  // A range VAD heard no speech in is completed without the model.
  const auto read = [&](uint64_t start, uint64_t end) {
    return end > start && vad_voice_present(pcm, start, end) != std::optional<bool>(false);
  };
  uint64_t n = 0;
  for (const rc::ChunkJob& job : chunks_.queued()) {
    if (read(job.start, job.end)) n += job.end - job.start;
  }
  const uint64_t tail_start = chunks_.planner() ? chunks_.planner()->next_start() : total;
  if (!read(tail_start, total)) return n;
  n += total - tail_start;
  // A short final chunk is read again together with the chunk before it.
  std::optional<uint64_t> last_start;
  if (!chunks_.queued().empty()) {
    last_start = chunks_.queued().back().start;
  } else if (reading_) {
    last_start = reading_->prepared.job.start;
  } else if (!chunks_.finalized().empty()) {
    last_start = chunks_.finalized().back().job.start;
  }
  if (last_start && total - tail_start < rc::kMergeBackActiveLimit && total - *last_start <= rc::kMaxMergeSpanSamples &&
      tail_start > *last_start) {
    n += tail_start - *last_start;
  }
  return n;
}

std::vector<int16_t> RefinedDecodeWorker::stop_measure_audio(uint64_t n_samples) {
  std::lock_guard<std::mutex> g(recording_audio_->mu);
  const std::vector<int16_t>& pcm = recording_audio_->samples;
  const uint64_t total = pcm.size();
  // Where the unread audio starts: the first chunk still queued, else the tail not yet cut.
  uint64_t start = chunks_.planner() ? chunks_.planner()->next_start() : total;
  if (!chunks_.queued().empty()) start = std::min(start, chunks_.queued().front().start);
  // Too little left there: the recording's last samples read alike.
  if (total - std::min(start, total) < n_samples) start = total > n_samples ? total - n_samples : 0;
  const uint64_t end = std::min(total, start + n_samples);
  return std::vector<int16_t>(pcm.begin() + static_cast<ptrdiff_t>(start), pcm.begin() + static_cast<ptrdiff_t>(end));
}

session::StopReadingPlan RefinedDecodeWorker::plan_stop_reading(uint64_t recording_id, uint64_t bound_ms,
                                                                session::DraftLineState& line,
                                                                events::EventSink& sink) {
  session::StopReadingPlan plan;
  plan.bound_ms = bound_ms;
  const bool readable = config_.enabled && active_recording_ == recording_id && !failure_ && runtime_ &&
                        language_ && rc::is_supported_language(*language_) && recording_audio_;
  // A reading that finished meanwhile joins the ledger, but sends no substitution: the final
  // commit's path shows the client nothing between transcription.provisional and
  // transcription.done; whatever it certifies reaches the client in the final transcript.
  if (readable && reading_) (void)collect_reading(nullptr, sink, /*wait=*/false);
  if (!readable || failure_) {
    // The stop assembly gives the reason.
    stop_plan_ = plan;
    return plan;
  }
  plan.chunks_read = chunks_.finalized().size();
  plan.chunks_certified = certified_chunk_idx_ ? uint64_t{*certified_chunk_idx_} + 1 : 0;
  const uint64_t unread = unread_samples_at_stop();
  if (unread == 0 && !reading_) {
    plan.why = "nothing_unread";
    plan.predicted_ms = 0;
  } else if (!reread_) {
    plan.why = "no_measured_speed";
  } else if (bound_ms == 0) {
    plan.read_rest = false;
    plan.why = "predicted_over_bound";
  } else {
    // The stop predicts from the speed the runtime reads at now, with the machine to itself (the
    // draft's final decode is done): readings measured while the user spoke ran beside the live
    // draft and may have read several times slower, so none of them decides alone. The measure
    // reads the start of what is unread (a chunk's words per second and token cap), and waits
    // only as long as a reading that fits the bound could take; a reading in flight is finished
    // first by the runtime.
    const uint64_t probe_n = std::min<uint64_t>(kStopMeasureSamples, std::max<uint64_t>(unread, 16000));
    std::vector<int16_t> probe = stop_measure_audio(probe_n);
    const double share = 2.0 * static_cast<double>(bound_ms) * static_cast<double>(probe.size()) /
                         static_cast<double>(std::max<uint64_t>(unread, 1));
    // At most a quarter of the bound: a machine too slow for that is past it anyway, and the
    // final should not wait long to learn so.
    const auto wait = std::chrono::milliseconds(
        static_cast<int64_t>(std::min(static_cast<double>(bound_ms) / 4.0, std::ceil(share))));
    const uint64_t cap = std::max<uint64_t>(
        1, (kChunkTokenCap * probe.size() + rc::kMaxChunkSamples - 1) / rc::kMaxChunkSamples);
    const double probe_s = static_cast<double>(probe.size()) / 16000.0;
    const kelvo_mlx_cohere::runtime::ReadSpeedMeasure m =
        reread_->runtime->measure_read_speed(std::move(probe), rc::chunk_reading_options(*language_, cap), wait);
    plan.measure_ms = whole_ms(m.waited);
    const double waited_ms = std::chrono::duration<double, std::milli>(m.waited).count();
    if (m.late) {
      // Slower than the bound allows: the rest would take at least this long.
      const double ms = static_cast<double>(unread) / 16000.0 / probe_s * waited_ms;
      plan.predicted_ms = ms >= 1.8e19 ? kMax : static_cast<uint64_t>(std::ceil(ms));
      plan.read_rest = false;
      plan.why = "predicted_over_bound";
    } else if (!m.speed || !(*m.speed > 0)) {
      plan.why = "no_measured_speed";
    } else {
      // A reading in flight counts for what is left of its time (the measure queued behind it,
      // so usually nothing).
      double ms = static_cast<double>(unread) / 16000.0 / *m.speed * 1000.0;
      if (reading_) {
        const double whole = static_cast<double>(reading_->n_samples) / 16000.0 / *m.speed * 1000.0;
        const double spent = std::chrono::duration<double, std::milli>(clock_->now() - reading_->submitted).count();
        ms += std::max(0.0, whole - spent);
      }
      plan.predicted_ms = ms >= 1.8e19 ? kMax : static_cast<uint64_t>(std::ceil(ms));
      plan.read_rest = static_cast<double>(*plan.predicted_ms) + waited_ms <= static_cast<double>(bound_ms);
      plan.why = plan.read_rest ? "predicted_within_bound" : "predicted_over_bound";
    }
  }
  if (!plan.read_rest) {
    // Nothing more is read: no later chunk can revise the newest read chunk nor merge into it,
    // so it joins the certified prefix, which the final transcript carries ahead of the draft's
    // words (applied to the pass's state only: no snapshot inside the final path).
    drop_reading();
    stop_decided_ = true;
    if (hold_chunk_idx_) hold_released_ = true;
    refresh_certified_prefix();
    (void)emit_pending_chunk_substitution(line, sink, /*send=*/false);
  }
  stop_plan_ = plan;
  return plan;
}

kelvo::Result<std::string> RefinedDecodeWorker::assemble_stop_with_tail_trim(
    uint64_t recording_id, bool healthy, std::string_view solid_prefix, uint64_t draft_horizon,
    TailTrimMode tail_trim, events::EventSink& sink) {
  // Another recording's stop writes nothing.
  if (active_recording_ && *active_recording_ != recording_id) {
    return kelvo::Error::msg("chunk recording state missing");
  }
  const kelvo::Clock::time_point started = clock_->now();
  if (reread_) {
    if (std::optional<reread::PauseCandidate> open = reread_->recording_state.tracker.take()) {
      close_pause_candidate(std::move(*open), "stop");
    }
    if (reread_->runtime->is_suspect()) {
      // A read abandoned at its deadline usually ends soon after and clears the mark: wait for
      // it, bounded, rather than throw the recording's refined text away.
      wait_for_abandoned_read();
      if (reread_->runtime->is_suspect()) {
        telemetry_.assembly_ms = whole_ms(clock_->now() - started);
        sat_add(telemetry_.stop_failures, 1);
        return kelvo::Error::msg(std::string(kelvo_mlx_cohere::runtime::kRereadDeadlineSuspect));
      }
    }
  }

  rc::ChunkDecodeStats stats;
  kelvo::Result<rc::StopAssembly> assembled = [&]() -> kelvo::Result<rc::StopAssembly> {
    if (!config_.enabled) return kelvo::Error::msg(config_.status.value_or("feature_disabled"));
    if (!active_recording_) return kelvo::Error::msg("chunk recording state missing");
    if (!healthy) return kelvo::Error::msg("health_guard_lockout");
    if (failure_) return kelvo::Error::msg(*failure_);
    // The chunk in flight is completed before the ones still queued.
    if (reading_) {
      (void)collect_reading(nullptr, sink, /*wait=*/true);
      if (failure_) return kelvo::Error::msg(*failure_);
    }
    std::optional<std::vector<kelvo_vad::VoiceEvidence>> evidence;
    if (vad_enabled_ && voice_evidence_) {
      std::lock_guard<std::mutex> g(voice_evidence_->mu);
      evidence = voice_evidence_->frames;
    }
    if (!language_ || !rc::is_supported_language(*language_)) {
      return kelvo::Error::msg("unsupported_or_missing_language");
    }
    if (!runtime_) return kelvo::Error::msg("Cohere runtime unavailable");
    if (!recording_audio_) return kelvo::Error::msg("chunk PCM unavailable");
    std::optional<std::span<const kelvo_vad::VoiceEvidence>> frames;
    if (evidence) frames = std::span<const kelvo_vad::VoiceEvidence>(*evidence);
    std::lock_guard<std::mutex> g(recording_audio_->mu);
    return chunks_.assemble_stop_with_stats_and_tail_trim(recording_id, recording_audio_->samples, frames,
                                                          solid_prefix, rms_floor_, *runtime_, *language_,
                                                          kChunkTokenCap, stats, draft_horizon, tail_trim);
  }();

  stop_decided_ = true;
  telemetry_.assembly_ms = whole_ms(clock_->now() - started);
  telemetry_.drain_ms_at_stop = whole_ms(stats.drain);
  telemetry_.tail_trim = stats.tail_trim;
  std::optional<std::string_view> uuid;
  if (reread_) uuid = reread_->session_uuid;
  rc::write_waterfall_line(stop_assembly_line(recording_id, assembled.ok(), telemetry_.assembly_ms,
                                              telemetry_.drain_ms_at_stop, stats, uuid));
  sat_add(telemetry_.stop_chunks_active, stats.chunks_active);
  sat_add(telemetry_.stop_chunks_zero_active, stats.chunks_zero_active);
  if (!assembled.ok()) {
    sat_add(telemetry_.stop_failures, 1);
    return std::move(assembled).error();
  }

  certified_text_ = assembled->text;
  KELVO_TRY(send_events(sink));
  if (reread_) {
    std::set<uint64_t> windows;
    for (const reread::RetainedReading& r : reread_->recording_state.retained) windows.insert(r.window_start);
    for (uint64_t window : windows) note_reread_window_certified(window);
  }
  return std::move(assembled->text);
}

void RefinedDecodeWorker::wait_for_abandoned_read() {
  if (!abandoned_read_) return;
  auto answer = abandoned_read_->reply.recv_timeout(*clock_, reread_timing_.abandoned_read_stop_wait);
  // A read still running is kept for a later stop.
  if (answer.status != kelvo::RecvStatus::kTimeout) abandoned_read_.reset();
}

}  // namespace libkelvo_core::refined_worker
