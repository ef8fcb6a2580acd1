/*
 * Carries a recording from its last audio to the done record. run_provisional_finish, if admitted,
 * decodes the tail right away and sends an interim transcript. finish_final then settles on
 * refined text, the shown line completed by the draft, or a draft fallback, sends the done record
 * and clears the line for the next recording. The first step's provisional_decode and
 * provisional_text feed the second, so the tail is not streamed twice and done names the text it
 * replaces. Both return nullopt to mean carry on, even after a failed decode.
 */
#include "libkelvo_core/session/final_path.h"

#include <exception>

#include "kelvo/utf8.h"
#include "libkelvo_core/session/draft_text_rules.h"
#include "libkelvo_core/session/engine_meta.h"
#include "libkelvo_core/session/held_tail.h"
#include "libkelvo_core/session/responses.h"

namespace libkelvo_core::session {

namespace {

std::optional<FinalPathFailure> emit_failure(kelvo::Status st) {
  if (st.ok()) return std::nullopt;
  // The false flag marks a sink failure. Places that cannot build a valid record set it to true
  // instead.
  return FinalPathFailure{false, std::move(st).error()};
}

// Resets the draft engine's stream; a poisoned backend is skipped silently.
void reset_backend_stream(SharedDraftBackend& shared) {
  std::lock_guard<std::mutex> g(shared.mu);
  if (shared.poisoned) return;
  try {
    shared.backend->reset_realtime_state();
  } catch (...) {
    // After a throw the stream's state is unknown, so the backend is marked and later decodes that
    // test the flag refuse it.
    shared.poisoned = true;
  }
}

}  // namespace

kelvo::Json transcription_done_record(const std::string& transcript, const std::string& replaces_segment,
                                      uint64_t commit_index, std::optional<uint64_t> solid_end,
                                      const kelvo::Json& engine_meta) {
  kelvo::Json v = kelvo::Json::object();
  v["type"] = "transcription.done";
  v["transcript"] = transcript;
  v["replaces_segment"] = replaces_segment;
  v["commit_index"] = commit_index;
  v["final"] = true;
  // The offset comes from the refined pass while the transcript may be draft text, so it can lie
  // past the end or inside a character. It is then omitted.
  if (solid_end && *solid_end <= transcript.size() &&
      kelvo::is_utf8_char_boundary(transcript, static_cast<size_t>(*solid_end))) {
    v["solid_end"] = *solid_end;
  }
  v["preview_hypothesis_suffix"] = "";
  v["engine_meta"] = engine_meta;
  return v;
}

// The two optional outputs mean different things. provisional_decode is set once a decode has been
// tried, even if it failed, and provisional_text is set once the interim transcript has been sent.
std::optional<FinalPathFailure> run_provisional_finish(const FinalPathEnv& env, const DraftDecodeJob& job,
                                                       uint64_t budget, DraftLineState& line, bool slow_decode_seen,
                                                       std::optional<std::string>& provisional_text,
                                                       std::optional<DraftDecodeResult>& provisional_decode,
                                                       uint64_t& decode_wall_ms) {
  const auto& refined_cfg = env.config.refined;
  ProvisionalAdmission a;
  a.refine_enabled = refined_cfg.enabled;
  a.slow_decode_seen = slow_decode_seen;
  a.runtime_available = refined_cfg.available;
  a.commit_line = env.refined.commit_line();
  a.audio_samples_total = job.audio_samples_total;
  a.committed_sample_mark = line.committed_sample_mark;
  a.final_full_recording = job.final_full_recording;
  a.batch_mode = job.batch_mode;
  a.final_tail_audio_empty = job.final_tail_audio.empty();
  a.final_tail_voice = job.final_tail_voice;
  // Leaving here keeps provisional_decode empty, which tells finish_final that the tail still has
  // to be streamed.
  if (!provisional_finish_admitted(a)) return std::nullopt;

  backend::DraftTranscribeOptions options;
  options.decoder_window_tokens = env.config.settings.live_decoder_window_tokens;
  options.realtime = true;
  options.caller_flag = job.streaming_encoder;
  options.final_decode = true;
  const auto t0 = env.clock.now();
  kelvo::Result<std::optional<std::string>> decoded =
      env.backend.decode_or_poison(job.final_tail_audio, static_cast<size_t>(budget), options);
  // Time is added before the result is tested, so a failed decode counts too.
  decode_wall_ms = sat_add(decode_wall_ms, kelvo::elapsed_ms(t0, env.clock.now()));
  // Stored before the error check so that finish_final can see a failed attempt and retry without
  // sending the tail again.
  provisional_decode = decoded;
  if (!decoded.ok()) return std::nullopt;  // dropped: done names last_wire_text instead
  const std::string text = kelvo::utf8_lossy(decoded->value_or(""));

  const std::string_view trimmed = trim_draft_text(text);
  // Blank or unchanged text does not move the mark, since it commits nothing new.
  if (!trimmed.empty() && trimmed != line.final_recompute_text) {
    line.final_recompute_text = std::string(trimmed);
    // The mark does not go backwards: from 48000, a total of 64000 raises it to 64000, while a
    // total of 40000 leaves it at 48000.
    line.committed_sample_mark = std::max(line.committed_sample_mark, job.audio_samples_total);
  }
  // A held word must not be released by its timer after the closing text has gone out.
  cancel_held_tail_for_final(line);
  std::optional<std::string_view> anchor;
  if (line.released_held_base) anchor = *line.released_held_base;
  const std::string candidate =
      select_draft_final_transcript(text, line.last_snapshot_text, line.last_raw_candidate, false, anchor);
  std::string provisional = env.refined.project_raw_snapshot_for_delivery(candidate, line.last_wire_text);
  // Nothing is sent for a blank projection. provisional_text stays unset, so done will replace
  // last_wire_text.
  if (is_blank_draft_text(provisional)) return std::nullopt;

  auto record = events::TranscriptionProvisionalEvent::try_from(transcription_provisional_payload(
      provisional, line.last_wire_text, job.commit_index, env.refined.solid_end()));
  if (!record.ok()) return FinalPathFailure{true, std::move(record).error()};
  if (auto f = emit_failure(env.sink.emit(events::Event(std::move(record).value())))) return f;
  // Set after the emit succeeded. last_wire_text keeps its old value, so this is the sole record
  // of what the receiver now shows.
  provisional_text = std::move(provisional);
  return std::nullopt;
}

// Takes one of three routes: refined text accepted, shown line finished by the draft, or draft
// fallback. They meet again at the metadata, and from there share the error handling, the done
// record and the reset.
std::optional<FinalPathFailure> finish_final(const FinalPathEnv& env, const DraftDecodeJob& job, uint64_t budget,
                                             DraftLineState& line, bool slow_decode_seen,
                                             const std::optional<std::string>& provisional_text,
                                             const DraftDecodeResult* provisional_decode,
                                             const ActivityDoneRequest* activity, FinalOutcome& out) {
  const auto& settings = env.config.settings;
  // Refined decision.
  kelvo::Result<std::string> stop = kelvo::Error::msg("feature_disabled");
  std::optional<StopReadingPlan> stop_plan;
  if (auto unavailable = refined_stop_unavailable(env.config.refined, job.language, env.is_supported_language)) {
    stop = std::move(*unavailable);
  } else {
    // A live stop reads what the refined pass has not read only when that fits its bound; a
    // pass the health guard locked out is not read at all (the stop assembly says why).
    if (!job.batch_mode && !slow_decode_seen) {
      stop_plan = env.refined.plan_stop_reading(job.refined_recording_id, settings.refine_stop_bound_ms, line,
                                                env.sink);
    }
    // A missing plan means a batch job or a slow decode, and both go to the assembly. A plan
    // without read_rest skips it and leads to the shown line.
    if (!stop_plan || stop_plan->read_rest) {
      // The committed draft line; what its frontier marks as volatile lies beyond it.
      const std::string solid_prefix =
          stop_solid_prefix(line.last_snapshot_text, draft_commit_frontier(line, line.last_snapshot_text));
      stop = env.refined.assemble_stop_with_tail_trim(job.refined_recording_id, !slow_decode_seen, solid_prefix,
                                                      line.committed_sample_mark, env.config.refined.tail_trim,
                                                      env.sink);
    }
  }
  // Started after the stop assembly, so fallback_wall_ms measures the fallback work and not the
  // refined reading.
  const auto t0 = env.clock.now();
  bool accepted = false;
  // The line as shown (its certified refined prefix) finished by the draft's final decode.
  const bool shown_line = stop_plan && !stop_plan->read_rest;
  std::string decoded;
  std::optional<kelvo::Error> decode_error;
  std::optional<DraftFallbackPlan> plan;
  if (shown_line) {
    // Without speech the draft stays a successful empty text and the backend is left alone.
    DraftDecodeResult draft = std::optional<std::string>(std::string());
    if (job.voice_state != VoiceState::kNoSpeech) {
      // A successful provisional decode is reused. After a failed one the decode runs again, and
      // the last argument then holds back the tail.
      draft = provisional_decode != nullptr && provisional_decode->ok()
                  ? *provisional_decode
                  : run_realtime_final_decode(env.backend, job, budget, settings.live_decoder_window_tokens,
                                              provisional_decode != nullptr);
    }
    out.fallback_wall_ms = kelvo::elapsed_ms(t0, env.clock.now());
    if (draft.ok()) {
      decoded = kelvo::utf8_lossy(draft->value_or(""));
    } else {
      decode_error = std::move(draft).error();
    }
    // The final holds the draft's words for what the stop left unread, so it names why. With no
    // refined chunk in the line the whole text is the draft's: the recording's refined pass is
    // invalidated as for any fallback (chunks.invalidated, no solid_end).
    out.fallback_reason = std::string(kStopReadingOverBound);
    if (env.refined.substituted_text().empty()) {
      env.refined.fail(job.refined_recording_id, std::string(kStopReadingOverBound), &line, env.sink);
    }
  } else if (RefinedDecision decision = resolve_refined_authoritative(
                 env.refined, job.refined_recording_id, std::move(stop), &line, env.sink,
                 RefinedFallbackInputs{env.backend, job, budget, env.config.refined.head_speech_on,
                                       settings.draft_redecode_bound_ms, settings.live_decoder_window_tokens,
                                       provisional_decode});
             auto* refined = std::get_if<AcceptedRefinedText>(&decision)) {
    accepted = true;
    decoded = std::move(refined->text);
  } else {
    // The decision declared in the if condition is still in scope here, and it holds a
    // DraftFallback because the other alternative was ruled out.
    auto& fallback = std::get<DraftFallback>(decision);
    out.fallback_wall_ms = kelvo::elapsed_ms(t0, env.clock.now());
    out.fallback_reason = fallback.reason;
    plan = fallback.plan;
    if (fallback.result.ok()) {
      decoded = kelvo::utf8_lossy(fallback.result->value_or(""));
    } else {
      decode_error = std::move(fallback.result).error();
    }
  }

  // Engine metadata, with this final's fallback reason in place.
  out.engine_meta = session_engine_meta(env.config, job, env.refined.telemetry(), env.is_supported_language);
  // Written after the general metadata so that this final's reason replaces any value already
  // there.
  if (out.fallback_reason) (*out.engine_meta)["cohFallbackReason"] = *out.fallback_reason;
  // A plan exists on the fallback route alone, so these keys are absent for accepted refined text
  // and for the shown line.
  if (plan) {
    kelvo::Json& meta = *out.engine_meta;
    meta["draftFallbackText"] = std::string(draft_fallback_text_name(plan->text));
    meta["draftFallbackTextReason"] = plan->why;
    if (plan->predicted_ms) {
      meta["draftRedecodePredictedMs"] = *plan->predicted_ms;
      meta["draftRedecodeBoundMs"] = settings.draft_redecode_bound_ms;
    }
  }
  if (stop_plan) {
    kelvo::Json& meta = *out.engine_meta;
    // The value "draft_fallback" covers a stop that was read to its end but whose refined text was
    // then refused or failed.
    meta["refineStopText"] = accepted ? "refined" : shown_line ? "certified_then_draft" : "draft_fallback";
    meta["refineStopReason"] = stop_plan->why;
    if (stop_plan->predicted_ms) meta["refineStopPredictedMs"] = *stop_plan->predicted_ms;
    meta["refineStopBoundMs"] = stop_plan->bound_ms;
    meta["chunksReadBeforeStop"] = stop_plan->chunks_read;
    meta["chunksCertifiedBeforeStop"] = stop_plan->chunks_certified;
    if (stop_plan->measure_ms) meta["refineStopMeasureMs"] = *stop_plan->measure_ms;
  }

  // The receiver gets an error in place of a done record. The return is still nullopt because the
  // path itself worked, and decode_failed carries the news to the caller.
  if (decode_error) {
    out.decode_failed = true;
    if (auto f = emit_failure(
            send_outbound_error(env.sink, "backend_error", "backend transcription error: " + decode_error->to_string()))) {
      return f;
    }
    reset_backend_stream(env.backend);
    return std::nullopt;
  }

  // Does nothing if the provisional finish has already cancelled the hold.
  if (!job.batch_mode) cancel_held_tail_for_final(line);
  FinalTranscriptInput in;
  in.batch_mode = job.batch_mode;
  in.voice_state = job.voice_state;
  in.refined_accepted = accepted;
  in.decoded = decoded;
  in.last_snapshot_text = line.last_snapshot_text;
  in.last_raw_candidate = line.last_raw_candidate;
  in.final_full_recording = job.final_full_recording;
  if (line.released_held_base) in.released_held_base = *line.released_held_base;
  std::string transcript = kelvo::utf8_lossy(final_transcript(in));
  // The draft's text is projected onto the line so that refined parts stay in place. An empty
  // transcript is skipped, so silence does not bring the line's text back.
  if (shown_line && !transcript.empty()) {
    transcript = env.refined.project_raw_snapshot_for_delivery(std::move(transcript), line.last_wire_text);
  }

  out.session_debug = final_session_debug(job, decoded, line.last_raw_candidate, transcript);

  if (activity) emit_activity_done_or_warn(*activity);

  // This may refer to last_wire_text itself, so the record has to be built before the line is
  // cleared below.
  const std::string& replaces = provisional_text ? *provisional_text : line.last_wire_text;
  auto record = events::TranscriptionDoneEvent::try_from(
      transcription_done_record(transcript, replaces, job.commit_index, env.refined.solid_end(), *out.engine_meta));
  if (!record.ok()) return FinalPathFailure{true, std::move(record).error()};
  // A failed emit returns before the reset, leaving done_sent unset and the line state as it was.
  if (auto f = emit_failure(env.sink.emit(events::Event(std::move(record).value())))) return f;
  out.done_sent = true;

  // From here the recording is closed. Each field goes back to its starting value so the next
  // recording is not compared with old text. A leftover sample mark, for example, would make its
  // new audio look already committed.
  env.refined.discard_tentative_layer();
  reset_backend_stream(env.backend);
  line.last_wire_text.clear();
  line.last_snapshot_text.clear();
  line.last_raw_candidate.clear();
  line.final_recompute_text.clear();
  line.last_candidate_held = false;
  line.committed_sample_mark = 0;
  line.last_emitted_commit_index = 0;
  line.last_emitted_n_decodable_tokens = 0;
  line.released_held_base.reset();
  // Relaxed order makes the store atomic but publishes nothing else, so readers must not infer
  // from this flag that the line has been cleared.
  env.first_delta_emitted.store(false, std::memory_order_relaxed);
  return std::nullopt;
}

}  // namespace libkelvo_core::session
