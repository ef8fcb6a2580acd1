#include "libkelvo_core/session/decode_worker.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

#include "kelvo/utf8.h"
#include "libkelvo_core/session/final_decision.h"
#include "libkelvo_core/session/responses.h"

namespace libkelvo_core::session {

void DraftDecodeWorkerState::reset_after_final() {
  segment_first_commit_at.reset();
  last_decode_done_at.reset();
  last_decoded_commit = 0;
  max_decoded_commit_lag = 0;
  last_wire_text.clear();
  last_snapshot_text.clear();
  last_raw_candidate.clear();
  final_recompute_text.clear();
  partial_decode_budget_tokens = 0;
  committed_sample_mark = 0;
  partial_decode_attempts = 0;
  min_audio_realtime_ratio.reset();
  max_input_lag_ms = 0;
  max_decode_wall_ms = 0;
  decode_wall_sum_ms = 0;
  decode_wall_count = 0;
  max_commit_process_wall_ms = 0;
  first_decode_start_ms.reset();
  first_decode_end_ms.reset();
}

void DraftDecodeWorkerState::note_draft_decode_wall(uint64_t wall_ms, uint64_t mark) {
  if (recent_decode_walls.size() >= 3) {
    std::vector<uint64_t> sorted(recent_decode_walls.begin(), recent_decode_walls.end());
    std::sort(sorted.begin(), sorted.end());
    const uint64_t threshold = std::max<uint64_t>(sat_mul(sorted[sorted.size() / 2], 6), 250);
    if (wall_ms > threshold) {
      slow_decode_seen = true;
      slow_decode_mark = mark;
    }
  }
  recent_decode_walls.push_back(wall_ms);
  while (recent_decode_walls.size() > 31) recent_decode_walls.pop_front();
}

uint64_t decode_budget_tokens(const DraftDecodeJob& job, std::optional<uint64_t> prefix_len,
                              uint64_t& partial_decode_budget_tokens) {
  const uint64_t prefix = prefix_len.value_or(0);
  const uint64_t n_decodable = sat_sub(job.safe_total_tokens, prefix);
  if (prefix == 0 || job.voice_state == VoiceState::kNoSpeech) return 0;
  if (job.final) return n_decodable;
  if (!job.decode_wanted) return 0;
  uint64_t budget = n_decodable;
  if (job.max_new_tokens) {
    budget = job.safe_total_tokens <= prefix
                 ? 0
                 : std::min(n_decodable, sat_add(std::min(n_decodable, partial_decode_budget_tokens), *job.max_new_tokens));
  }
  partial_decode_budget_tokens = budget;
  return budget;
}

namespace {

bool is_blank(std::string_view text) {
  for (char c : text) {
    if (!(c == ' ' || (c >= 0x09 && c <= 0x0D))) {
      // Non-ASCII bytes may be Unicode white space; only the ASCII set is treated as blank here.
      return false;
    }
  }
  return true;
}

kelvo::Json f32_or_null(float v) { return std::isfinite(v) ? kelvo::Json(static_cast<double>(v)) : kelvo::Json(); }

std::string optional_u64_text(const std::optional<uint64_t>& v) { return v ? std::to_string(*v) : "none"; }

// Engine time of the realtime section of the debug object, when it reports any.
std::optional<uint64_t> backend_realtime_engine_total_us(const std::optional<kelvo::Json>& debug) {
  if (!debug || !debug->is_object()) return std::nullopt;
  const kelvo::Json* rt = nullptr;
  if (auto it = debug->find("realtime"); it != debug->end() && it->is_object()) {
    rt = &*it;
  } else if (auto r = debug->find("runtime"); r != debug->end() && r->is_object()) {
    if (auto it2 = r->find("realtime"); it2 != r->end() && it2->is_object()) rt = &*it2;
  }
  if (!rt) return std::nullopt;
  auto read = [&](const char* key) -> uint64_t {
    auto it = rt->find(key);
    return it != rt->end() && it->is_number_unsigned() ? it->get<uint64_t>() : 0;
  };
  const uint64_t total = sat_add(read("encoderTotalUs"), read("decoderTotalUs"));
  return total == 0 ? std::nullopt : std::optional<uint64_t>(total);
}

}  // namespace

kelvo::Json transcription_done_payload(const std::string& transcript, const std::string& replaces_segment,
                                       uint64_t commit_index, std::optional<uint64_t> solid_end) {
  kelvo::Json v = kelvo::Json::object();
  v["type"] = "transcription.done";
  v["transcript"] = transcript;
  v["replaces_segment"] = replaces_segment;
  v["commit_index"] = commit_index;
  v["final"] = true;
  // A solid end off a character boundary of the transcript is left out rather than sent.
  if (solid_end && *solid_end <= transcript.size() && kelvo::is_utf8_char_boundary(transcript, *solid_end)) {
    v["solid_end"] = *solid_end;
  }
  v["preview_hypothesis_suffix"] = "";
  return v;
}

kelvo::Json session_engine_meta(const AppState& state, const DraftDecodeJob& job, const RefinedPass& refined,
                                const LanguagePredicate& is_supported_language) {
  const auto& gap = job.gap_snapshot;
  const FinalAuthor author = final_author_decision(state.config, job.language, is_supported_language);
  kelvo::Json m = kelvo::Json::object();
  m["speechRmsMean"] = f32_or_null(gap.speech_rms_mean);
  m["speechRmsP90"] = f32_or_null(gap.speech_rms_p90);
  m["gapFloorRms"] = f32_or_null(gap.floor_rms);
  m["modelVariant"] = state.config.model_variant;
  m["modelTier"] = "balanced";
  m["finalAuthor"] = author.author;
  m["finalAuthorReason"] = author.reason;
  m["cohFallbackReason"] = refined.fallback_reason().value_or("none");
  for (const char* key : {"chunksCut", "chunkSubstApplied", "chunkSubstDiffChars", "chunkSubstSeamDedups",
                          "chunkSubstSeamDedupBytes", "drainMsAtStop", "cohereAssemblyMs", "cohLoadMs"}) {
    m[key] = 0;
  }
  m["serveVersion"] = "0.1.84";
  if (job.voice_state != VoiceState::kNoEvidence) m["vadVoicePresent"] = job.voice_state == VoiceState::kSpeech;
  if (job.final_tail_voice != VoiceState::kNoEvidence) {
    m["vadProvisionalVoicePresent"] = job.final_tail_voice == VoiceState::kSpeech;
  }
  if (job.vad_failure_stage) m["vadFault"] = *job.vad_failure_stage;
  if (job.language) {
    std::string_view lang = *job.language;
    while (!lang.empty() && (lang.front() == ' ' || (lang.front() >= 0x09 && lang.front() <= 0x0D))) lang.remove_prefix(1);
    while (!lang.empty() && (lang.back() == ' ' || (lang.back() >= 0x09 && lang.back() <= 0x0D))) lang.remove_suffix(1);
    if (!lang.empty()) m["languageSetting"] = std::string(lang);
  }
  return m;
}

namespace {

// Ends the worker loop.
struct EndLoop {};

class Worker {
 public:
  explicit Worker(DraftDecodeWorkerArgs args) : a_(std::move(args)) {
    st_.settings = a_.app_state.config.settings;
  }

  void run() {
    for (;;) {
      // Biased select: control first, then jobs. The doorbell is shared by both sources.
      auto control = a_.refined_control_rx.try_recv();
      if (control.status == kelvo::RecvStatus::kDisconnected) return;
      if (control.status == kelvo::RecvStatus::kValue) {
        drain_reread_telemetry();
        if (!handle_control(*control.value, /*final_drain=*/false)) return;
        continue;
      }
      if (auto job = a_.queue->try_pop()) {
        drain_reread_telemetry();
        if (!handle_job(std::move(*job))) return;
        continue;
      }
      if (a_.queue->is_closed_and_empty()) return;
      a_.wake->wait();
    }
  }

 private:
  events::EventSink& sink() { return *a_.event_sink; }
  const kelvo::Clock& clock() const { return *a_.clock; }

  void drain_reread_telemetry() {
    auto [lines, delays] = a_.queue->take_reread_telemetry();
    for (const auto& line : lines) {
      std::string text = "kelvo-serve waterfall " + kelvo::write_json_compact(line) + "\n";
      std::fwrite(text.data(), 1, text.size(), stderr);
    }
  }

  // False ends the loop.
  bool handle_control(RefinedControl& message, bool final_drain) {
    return std::visit(
        [&](auto& m) -> bool {
          using T = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<T, refined_control::Prewarm>) {
            refined().prewarm();
          } else if constexpr (std::is_same_v<T, refined_control::Begin>) {
            st_.final_recompute_text.clear();
            st_.committed_sample_mark = 0;
            refined().begin(m, sink());
          } else if constexpr (std::is_same_v<T, refined_control::Observe>) {
            refined().observe(m, st_.last_snapshot_text);
            if (!final_drain) refined().after_observe(sink());
          } else if constexpr (std::is_same_v<T, refined_control::VadDisabled>) {
            refined().disable_vad(m.recording_id);
          } else if constexpr (std::is_same_v<T, refined_control::Reset>) {
            st_.final_recompute_text.clear();
            st_.committed_sample_mark = 0;
            refined().reset(m.recording_id);
          } else {
            return false;  // Shutdown
          }
          return true;
        },
        message);
  }

  RefinedPass& refined() { return *a_.refined_pass; }

  // The draft backend's lock, or nothing when it is poisoned.
  std::unique_lock<std::mutex> lock_backend(bool& poisoned) {
    std::unique_lock<std::mutex> lk(a_.app_state.draft_backend->mu);
    poisoned = a_.app_state.draft_backend->poisoned;
    return lk;
  }
  backend::DraftBackend& backend() { return *a_.app_state.draft_backend->backend; }

  // Runs `call` with the backend lock held; an exception poisons the backend and is rethrown.
  template <typename F>
  auto guarded(F&& call) {
    try {
      return call();
    } catch (...) {
      a_.app_state.draft_backend->poisoned = true;
      throw;
    }
  }

  void reset_backend_if_healthy() {
    bool poisoned;
    auto lk = lock_backend(poisoned);
    if (!poisoned) guarded([&] { backend().reset_realtime_state(); });
  }

  kelvo::Result<std::optional<std::string>> transcribe(std::span<const int16_t> audio, bool decode, uint64_t max_new,
                                                       const backend::DraftTranscribeOptions& options,
                                                       uint64_t& wall_ms) {
    const auto t0 = clock().now();
    auto r = guarded([&] {
      return backend().transcribe_pcm16_with_options(audio, 16000, decode, static_cast<size_t>(max_new), options);
    });
    wall_ms = sat_add(wall_ms, kelvo::elapsed_ms(t0, clock().now()));
    return r;
  }

  void emit_or_end(kelvo::Status st) {
    if (!st.ok()) throw EndLoop{};
  }

  // A record that fails its check: the worker cannot answer the job honestly any more.
  [[noreturn]] void check_failed(const kelvo::Error& e) {
    throw std::runtime_error("event record check failed: " + e.to_string());
  }

  bool handle_job(DraftDecodeJob job) {
    try {
      process_job(std::move(job));
      return true;
    } catch (const EndLoop&) {
      return false;
    }
  }

  void process_job(DraftDecodeJob job) {
    const auto& cfg = a_.app_state.config;
    // 1. A final job first takes every waiting control message.
    if (job.final) {
      for (;;) {
        auto c = a_.refined_control_rx.try_recv();
        if (c.status != kelvo::RecvStatus::kValue) break;
        if (!handle_control(*c.value, /*final_drain=*/true)) throw EndLoop{};
      }
    }
    // 2. Intake.
    JobDecode d;
    d.remaining_queue_depth = a_.queue->note_taken_in();
    // 4. Lag and segment timing.
    const auto now = clock().now();
    d.queue_lag_ms = kelvo::elapsed_ms(job.enqueued_at, now);
    a_.queue->note_lag_ms(d.queue_lag_ms);
    if (!st_.segment_first_commit_at) {
      if (job.recording_first_audio_at) {
        st_.segment_first_commit_at = job.recording_first_audio_at;
      } else if (job.commit_audio_ms) {
        st_.segment_first_commit_at = job.arrived_at;
      }
    }
    st_.max_decoded_commit_lag =
        std::max(st_.max_decoded_commit_lag, sat_sub(job.commit_index, st_.last_decoded_commit));
    // 5.
    const uint64_t transitions = a_.flags->pause_transition_count.load(std::memory_order_acquire);
    if (a_.flags->pause_active.load(std::memory_order_acquire) && st_.slow_decode_seen &&
        st_.slow_decode_mark != transitions) {
      st_.slow_decode_seen = false;
    }

    // 7-8. The backend section.
    {
      bool poisoned;
      auto lk = lock_backend(poisoned);
      if (poisoned) {
        lk.unlock();
        emit_or_end(send_outbound_error(sink(), "backend_error", "backend lock poisoned"));
        return;
      }
      run_backend_section(job, d);
    }
    const bool live = !job.batch_mode;

    // 9. After the lock.
    std::optional<std::string> fallback_reason;
    bool refined_accepted = false;
    std::string accepted_text;
    if (job.final) {
      // Refined decision: with the refined runtime unavailable every final falls back to a
      // draft decode of the whole recording.
      kelvo::Result<std::string> stop =
          !cfg.refined.available ? kelvo::Result<std::string>(kelvo::Error::msg(cfg.refined.status.value_or("feature_disabled")))
          : !(job.language && (a_.is_supported_language && a_.is_supported_language(*job.language)))
              ? kelvo::Result<std::string>(kelvo::Error::msg("unsupported_or_missing_language"))
              : refined().assemble_stop_with_tail_trim(job.refined_recording_id, !st_.slow_decode_seen,
                                                       refined().commit_line(), st_.committed_sample_mark,
                                                       cfg.refined.tail_trim, sink());
      const std::string_view solid = refined().solid_prefix();
      if (stop.ok() && std::string_view(*stop).starts_with(solid)) {
        refined_accepted = true;
        accepted_text = *stop;
      } else {
        fallback_reason = stop.ok() ? std::string("solid_prefix_mismatch") : stop.error().to_string();
        const auto current = refined().current_recording();
        if (!current || *current == job.refined_recording_id) {
          emit_or_end(refined().fail(job.refined_recording_id, *fallback_reason, sink()));
        }
        run_refined_fallback(job, d);
      }
    } else if (d.pass_ran) {
      if (job.decode_wanted) st_.note_draft_decode_wall(d.decode_wall_ms, transitions);
      if (job.recording_first_audio_at && d.decode_started_at) {
        if (!st_.first_decode_start_ms) st_.first_decode_start_ms = kelvo::elapsed_ms(*job.recording_first_audio_at, *d.decode_started_at);
        if (!st_.first_decode_end_ms) st_.first_decode_end_ms = kelvo::elapsed_ms(*job.recording_first_audio_at, *d.decode_ended_at);
      }
      st_.partial_decode_attempts = sat_add(st_.partial_decode_attempts, 1);
      st_.last_decoded_commit = job.commit_index;
      st_.last_decode_done_at = clock().now();
    }

    // 11. Backend error.
    kelvo::Json session_debug = kelvo::Json::object();
    std::optional<kelvo::Json> engine_meta;
    if (d.error) {
      emit_or_end(send_outbound_error(sink(), "backend_error", "backend transcription error: " + d.error->to_string()));
      if (job.final) reset_backend_if_healthy();
    } else if (job.final) {
      // 12. The final path.
      engine_meta = session_engine_meta(a_.app_state, job, refined(), a_.is_supported_language);
      if (fallback_reason) (*engine_meta)["cohFallbackReason"] = *fallback_reason;
      std::string decoded = refined_accepted ? accepted_text : d.text.value_or("");
      std::string transcript;
      if (job.voice_state == VoiceState::kNoSpeech) {
        transcript.clear();
      } else if (refined_accepted || job.batch_mode) {
        transcript = decoded;
      } else if (!is_blank(decoded)) {
        transcript = decoded;
      } else if (!is_blank(st_.last_snapshot_text)) {
        transcript = st_.last_snapshot_text;
      } else if (!is_blank(st_.last_raw_candidate)) {
        transcript = st_.last_raw_candidate;
      } else {
        transcript = decoded;
      }
      transcript = kelvo::utf8_lossy(transcript);
      std::optional<uint64_t> solid_end;
      if (refined().active() && !refined().failed_in_recording()) solid_end = refined().solid_prefix().size();
      session_debug["mode"] = live ? "live" : "batch";
      session_debug["rawCandidate"] = kelvo::utf8_lossy(decoded);
      session_debug["previousCandidate"] = st_.last_raw_candidate;
      session_debug["stableSnapshot"] = transcript;
      session_debug["liveFinalRecompute"] = job.final_full_recording;
      session_debug["rawAudioBufferedSamples"] = job.raw_audio_buffered_samples;
      session_debug["fullAudioBufferedSamples"] = job.full_audio_buffered_samples;
      session_debug["audioSamplesTotal"] = job.audio_samples_total;
      kelvo::Json done = transcription_done_payload(transcript, st_.last_wire_text, job.commit_index, solid_end);
      done["engine_meta"] = *engine_meta;
      if (job.activity_done) emit_activity_done_or_warn(*job.activity_done);
      auto record = events::TranscriptionDoneEvent::try_from(std::move(done));
      if (!record.ok()) check_failed(record.error());
      emit_or_end(sink().emit(events::Event(std::move(record).value())));
      reset_backend_if_healthy();
      st_.last_wire_text.clear();
      st_.last_snapshot_text.clear();
      st_.last_raw_candidate.clear();
      st_.final_recompute_text.clear();
      st_.committed_sample_mark = 0;
      st_.partial_decode_budget_tokens = 0;
      a_.first_delta_emitted->store(false, std::memory_order_relaxed);
    }

    // 13 and 15. The answer.
    kelvo::Json response = worker_response(job, d, std::move(session_debug), engine_meta);
    auto record = events::ResponseDoneEvent::try_from(std::move(response));
    if (!record.ok()) check_failed(record.error());
    emit_or_end(sink().emit(events::Event(std::move(record).value())));

    // 16. Per-recording reset.
    if (job.final) {
      st_.reset_after_final();
      a_.first_delta_emitted->store(false, std::memory_order_relaxed);
      refined().reset(job.refined_recording_id);
    }
  }

  void run_backend_section(const DraftDecodeJob& job, JobDecode& d) {
    const auto& cfg = a_.app_state.config;
    const auto& settings = cfg.settings;
    d.prefix_len = guarded([&] { return backend().prompt_prefix_len(); });
    d.n_decodable_tokens = sat_sub(job.safe_total_tokens, d.prefix_len.value_or(0));
    d.budget = decode_budget_tokens(job, d.prefix_len, st_.partial_decode_budget_tokens);
    // The ingest-only call for audio that reached the model without a decode.
    if (!job.ingest_audio.empty()) {
      auto r = transcribe(job.ingest_audio, false, 0, backend::DraftTranscribeOptions{}, d.decode_wall_ms);
      if (!r.ok()) d.error = std::move(r).error();
    }
    // The plan's pass. A final job skips it while the refined pass is switched on: its text
    // comes from the refined decision or the draft fallback.
    if (!d.error && !(job.final && settings.refine_enabled)) {
      std::optional<backend::DraftTranscribeOptions> pass;
      bool decode = true;
      const bool live = !job.batch_mode;
      if (job.decode_wanted) {
        if (!job.audio.empty()) {
          backend::DraftTranscribeOptions o;
          if (live) o.decoder_window_tokens = settings.live_decoder_window_tokens;
          o.realtime = true;
          o.caller_flag = job.streaming_encoder;
          o.final_decode = job.final;
          pass = o;
        }
      } else if (job.final) {
        if (!live || (job.final_full_recording && !job.audio.empty())) {
          pass = backend::DraftTranscribeOptions{std::nullopt, false, job.streaming_encoder, true};
        }
      } else {
        pass = backend::DraftTranscribeOptions{};
        decode = false;
      }
      if (pass) {
        d.pass_ran = true;
        d.decode_started_at = clock().now();
        auto r = transcribe(job.audio, decode, decode ? d.budget : 0, *pass, d.decode_wall_ms);
        d.decode_ended_at = clock().now();
        if (!r.ok()) {
          d.error = std::move(r).error();
        } else if (r->has_value() && !is_blank(**r)) {
          d.text = std::move(**r);
        }
      }
    }
    if (job.final || settings.response_debug_every_commit) d.backend_debug = guarded([&] { return backend().debug_stats(); });
    engine_total_us_ = backend_realtime_engine_total_us(d.backend_debug);
    if (!engine_total_us_) engine_total_us_ = guarded([&] { return backend().realtime_engine_total_us(); });
  }

  void run_refined_fallback(const DraftDecodeJob& job, JobDecode& d) {
    if (job.voice_state == VoiceState::kNoSpeech) {
      d.text = std::string();
      return;
    }
    bool poisoned;
    auto lk = lock_backend(poisoned);
    if (poisoned) {
      d.error = kelvo::Error::msg("backend lock poisoned");
      return;
    }
    backend::DraftTranscribeOptions o{std::nullopt, false, job.streaming_encoder, true};
    auto r = transcribe(job.audio, true, d.budget, o, d.decode_wall_ms);
    if (!r.ok()) {
      d.error = std::move(r).error();
    } else {
      d.text = r->value_or("");
    }
  }

  // The timing and queue keys of session_debug, with their running aggregates.
  void add_draft_metrics(const DraftDecodeJob& job, const JobDecode& d, kelvo::Clock::time_point now,
                         double audio_ms, kelvo::Json& sd) {
    auto opt = [](const auto& v) { return v ? kelvo::Json(*v) : kelvo::Json(); };
    auto round_lag = [](double wall_ms, double audio) -> uint64_t {
      if (!std::isfinite(audio)) return 0;
      const double lag = std::round(wall_ms - audio);
      return lag > 0 ? static_cast<uint64_t>(lag) : 0;
    };
    const uint64_t elapsed = st_.segment_first_commit_at ? kelvo::elapsed_ms(*st_.segment_first_commit_at, now) : 0;
    const uint64_t process_wall = kelvo::elapsed_ms(job.arrived_at, now);
    const uint64_t input_lag = round_lag(static_cast<double>(elapsed), audio_ms);
    const double ratio = audio_ms / static_cast<double>(elapsed);
    if (d.decode_wall_ms > 0) {
      st_.max_decode_wall_ms = std::max(st_.max_decode_wall_ms, d.decode_wall_ms);
      st_.decode_wall_sum_ms = sat_add(st_.decode_wall_sum_ms, d.decode_wall_ms);
      st_.decode_wall_count = sat_add(st_.decode_wall_count, 1);
    }
    st_.max_input_lag_ms = std::max(st_.max_input_lag_ms, input_lag);
    if (elapsed > 0 && std::isfinite(ratio)) {
      st_.min_audio_realtime_ratio = st_.min_audio_realtime_ratio ? std::min(*st_.min_audio_realtime_ratio, ratio) : ratio;
    }
    st_.max_commit_process_wall_ms = std::max(st_.max_commit_process_wall_ms, process_wall);
    const uint64_t ingest_wall =
        job.recording_first_audio_at ? kelvo::elapsed_ms(*job.recording_first_audio_at, job.arrived_at) : 0;
    const double ingest_ratio = audio_ms / static_cast<double>(ingest_wall);
    sd["commitReceivedWallMs"] = job.ms_since_first_audio;
    sd["commitAudioMs"] = opt(job.commit_audio_ms);
    sd["wallSincePreviousCommitMs"] = opt(job.wall_since_previous_commit_ms);
    sd["commitArrivalJitterMs"] = opt(job.commit_arrival_jitter_ms);
    sd["commitProcessWallMs"] = process_wall;
    sd["decodeWallMs"] = d.decode_wall_ms;
    sd["nonDecodeWallMs"] = sat_sub(process_wall, d.decode_wall_ms);
    sd["inputLagMs"] = input_lag;
    sd["audioRealtimeRatio"] = elapsed > 0 && std::isfinite(ratio) ? kelvo::Json(ratio) : kelvo::Json();
    sd["maxInputLagMs"] = st_.max_input_lag_ms;
    sd["minAudioRealtimeRatio"] = opt(st_.min_audio_realtime_ratio);
    sd["maxDecodeWallMs"] = st_.max_decode_wall_ms;
    sd["avgDecodeWallMs"] = st_.decode_wall_count == 0
                                ? kelvo::Json()
                                : kelvo::Json(static_cast<double>(st_.decode_wall_sum_ms) /
                                              static_cast<double>(st_.decode_wall_count));
    sd["maxCommitProcessWallMs"] = st_.max_commit_process_wall_ms;
    sd["decodeQueueDepth"] = job.queue_depth_at_enqueue;
    sd["remainingDecodeQueueDepth"] = d.remaining_queue_depth;
    sd["maxDecodeQueueDepth"] = std::max(a_.queue->max_depth(), job.max_queue_depth_at_enqueue);
    sd["decodeQueueLagMs"] = d.queue_lag_ms;
    sd["maxDecodeQueueLagMs"] = a_.queue->max_lag_ms();
    sd["decodeQueueCapacity"] = DraftDecodeQueue::kCapacity;
    sd["droppedDecodeJobs"] = job.dropped_decode_jobs;
    sd["ingestInputLagMs"] = round_lag(static_cast<double>(ingest_wall), audio_ms);
    sd["ingestAudioRealtimeRatio"] = ingest_wall > 0 && std::isfinite(ingest_ratio) ? kelvo::Json(ingest_ratio) : kelvo::Json();
    sd["decodedCommitLag"] = sat_sub(job.commit_index, st_.last_decoded_commit);
    kelvo::Json first = kelvo::Json::object();
    first["firstAudioAppendMs"] = opt(job.trace_first_append_ms);
    first["firstCommitReceivedMs"] = opt(job.trace_first_commit_ms);
    first["firstDecodeQueuedMs"] = opt(job.trace_first_partial_ms);
    first["firstDecodeStartMs"] = opt(st_.first_decode_start_ms);
    first["firstDecodeEndMs"] = opt(st_.first_decode_end_ms);
    first["firstNonEmptyDeltaMs"] = kelvo::Json();
    first["noVisibleDeltaAttempts"] = 0;
    sd["firstDelta"] = std::move(first);
  }

  kelvo::Json worker_response(const DraftDecodeJob& job, const JobDecode& d, kelvo::Json session_debug,
                              const std::optional<kelvo::Json>& engine_meta) {
    const auto now = clock().now();
    auto set = [&](const char* key, kelvo::Json v) { session_debug[key] = std::move(v); };
    auto buffered = [&](const char* key, uint64_t fallback) -> kelvo::Json {
      auto it = session_debug.find(key);
      if (it != session_debug.end() && it->is_number_unsigned()) return *it;
      return fallback;
    };
    set("mode", job.batch_mode ? "batch" : "live");
    set("rawAudioBufferedSamples", buffered("rawAudioBufferedSamples", job.raw_audio_buffered_samples));
    set("fullAudioBufferedSamples", buffered("fullAudioBufferedSamples", job.full_audio_buffered_samples));
    set("audioSamplesTotal", job.audio_samples_total);
    set("partialDecodeAttempts", st_.partial_decode_attempts);
    set("elapsedMs", st_.segment_first_commit_at ? kelvo::elapsed_ms(*st_.segment_first_commit_at, now) : 0);
    set("observedCommitMs", job.commit_audio_ms ? kelvo::Json(*job.commit_audio_ms) : kelvo::Json());
    set("commitsSeen", job.commit_index);
    for (const char* key : {"chunkDecodesOk", "chunkSkips", "chunkDecodeErrors", "chunkCompletionErrors",
                            "chunkAssemblyErrors", "chunkProducerDeferrals", "drainMsAtStop", "cohereAssemblyMs"}) {
      set(key, 0);
    }
    set("lastDecodedCommit", st_.last_decoded_commit);
    set("pendingCommits", sat_sub(job.commit_index, st_.last_decoded_commit));
    set("maxPendingCommits", st_.max_decoded_commit_lag);
    set("msSinceLastPartial",
        st_.last_decode_done_at ? kelvo::Json(kelvo::elapsed_ms(*st_.last_decode_done_at, now)) : kelvo::Json());
    kelvo::Json cadence = kelvo::Json::object();
    cadence["partialDecodeEnabled"] = job.partial_decode_enabled;
    cadence["baseEveryNCommits"] = job.every_n_cadence;
    cadence["configuredAfterFirstDeltaEveryNCommits"] = optional_u64_text(job.after_first_delta_cadence);
    cadence["effectiveAfterFirstDeltaEveryNCommits"] = optional_u64_text(job.effective_after_first_delta_cadence);
    cadence["currentEveryNCommits"] = job.partial_cadence;
    cadence["hasLiveDelta"] = job.first_delta_seen;
    set("realtimeDecodeCadence", std::move(cadence));
    const double audio_ms = static_cast<double>(job.audio_samples_total) * 1000.0 / 16000.0;
    set("audioMs", std::isfinite(audio_ms) ? kelvo::Json(audio_ms) : kelvo::Json());
    if (engine_total_us_) {
      set("engineMs", static_cast<double>(*engine_total_us_) / 1000.0);
      set("liveRtf", job.audio_samples_total == 0
                         ? kelvo::Json()
                         : kelvo::Json((static_cast<double>(*engine_total_us_) / 1e6) /
                                       (static_cast<double>(job.audio_samples_total) / 16000.0)));
    } else {
      set("engineMs", kelvo::Json());
      set("liveRtf", kelvo::Json());
    }
    if (job.draft_metrics) add_draft_metrics(job, d, now, audio_ms, session_debug);
    if (engine_meta) set("engine_meta", *engine_meta);

    kelvo::Json response = kelvo::Json::object();
    response["status"] = "completed";
    response["model"] = a_.draft_model_id;
    response["commit_index"] = job.commit_index;
    response["final"] = job.final;
    response["audio_samples_total"] = job.audio_samples_total;
    response["chunk_samples"] = job.audio.size();
    response["safe_total_tokens"] = job.safe_total_tokens;
    response["left_pad_tokens"] = job.left_pad_tokens;
    response["right_pad_tokens"] = job.right_pad_tokens;
    response["backend_wants_realtime_ingest"] = job.wants_realtime_ingest;
    response["prefix_len"] = d.prefix_len ? kelvo::Json(*d.prefix_len) : kelvo::Json();
    response["n_decodable_tokens"] = d.n_decodable_tokens;
    response["decode_budget_tokens"] = d.budget;
    response["partial_decode_max_new_tokens"] = job.max_new_tokens ? kelvo::Json(*job.max_new_tokens) : kelvo::Json();
    response["partial_decode_budget_tokens"] = st_.partial_decode_budget_tokens;
    response["backend_debug"] = d.backend_debug ? *d.backend_debug : kelvo::Json();
    response["session_debug"] = std::move(session_debug);
    kelvo::Json v = kelvo::Json::object();
    v["type"] = "response.done";
    v["response"] = std::move(response);
    return v;
  }

  DraftDecodeWorkerArgs a_;
  DraftDecodeWorkerState st_;
  std::optional<uint64_t> engine_total_us_;
};

}  // namespace

void realtime_decode_worker_loop_with_registration(DraftDecodeWorkerArgs args,
                                                   kelvo::OneShotSender<kelvo::Unit> registration) {
  registration.send(kelvo::Unit{});
  auto sink = args.event_sink;
  auto on_failure = args.on_failure;
  try {
    Worker worker(std::move(args));
    worker.run();
  } catch (const std::exception& e) {
    (void)send_outbound_error(*sink, "server_error", std::string("realtime decode worker failed: ") + e.what());
    if (on_failure) on_failure();
  } catch (...) {
    (void)send_outbound_error(*sink, "server_error", "realtime decode worker failed: unknown exception");
    if (on_failure) on_failure();
  }
}

}  // namespace libkelvo_core::session
