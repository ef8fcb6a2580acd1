/*
 * Takes the client's JSON events for one session and turns audio into decode jobs. An update sets
 * mode, language and timestamps; an append decodes samples and passes them to the voice detector,
 * the refined consumer and two commit buffers; a commit cuts audio from a buffer and pushes a job
 * to the decode queue. Flags, voice evidence and refined audio sit behind shared pointers because
 * other components read them: atomics carry the state, and a mutex guards each sample or frame
 * list. The state of a finished recording stays until the next append with audio, which starts a
 * new one.
 */
#include "libkelvo_core/session/realtime_session.h"

#include <algorithm>
#include <cstdio>

#include "kelvo/base64.h"
#include "kelvo/warning.h"
#include "libkelvo_core/refined_chunk/chunk_prepare.h"
#include "libkelvo_core/refined_chunk/head_discount.h"
#include "libkelvo_core/refined_chunk/unicode.h"
#include "libkelvo_core/refined_chunk/waterfall.h"
#include "libkelvo_core/session/pause_boundary.h"
#include "libkelvo_core/session/responses.h"

namespace libkelvo_core::session {

// The shared objects follow two patterns. voice_evidence and refined_audio are replaced by new
// objects on a reset, so whoever still holds the old pointer keeps the old recording's data. The
// flags, the tentative capability and the pause boundaries keep their identity for the whole
// session, so holders see each change.
RealtimeSession::RealtimeSession()
    : tentative_capability(std::make_shared<std::atomic<bool>>(false)),
      vad_factory(kelvo_vad::make_session_detector),
      voice_evidence(std::make_shared<SharedVoiceEvidence>()),
      refined_audio(std::make_shared<SharedRecordingAudio>()),
      flags(std::make_shared<SessionSharedFlags>()),
      pause_boundaries(std::make_shared<RealtimePauseBoundaryState>()) {}

// Returns false when no refined consumer is attached, which lets callers send without checking
// first. Most callers ignore the result; the prewarm step relies on it.
bool RealtimeSession::send_refined(RefinedControl message) const {
  if (!refined_control) return false;
  return refined_control->send(std::move(message));
}

// Picks who writes the final text. The checks run from general to specific: enabled, available,
// then language. A configured status text replaces the default reason in the first two cases. With
// both switches on but no language set, the result is "refine" with
// "unsupported_or_missing_language"; a missing predicate gives the same.
FinalAuthor final_author_decision(const ServeConfig& config, const std::optional<std::string>& language,
                                  const LanguagePredicate& is_supported_language) {
  const auto& refined = config.refined;
  if (!refined.enabled) return {"refine", refined.status.value_or("kill_switch_off")};
  if (!refined.available) return {"refine", refined.status.value_or("feature_disabled")};
  if (language && is_supported_language && is_supported_language(*language)) return {"cohere", "enabled"};
  return {"refine", "unsupported_or_missing_language"};
}

kelvo::Json session_updated_session_object(const ServeConfig& config, const std::string& model_id,
                                           RealtimeSessionMode mode, const FinalAuthor& author) {
  const auto& a = config.artifacts;
  kelvo::Json s = kelvo::Json::object();
  s["model"] = model_id;
  s["mode"] = std::string(realtime_session_mode_name(mode));
  s["backend"] = config.backend_name;
  s["final_author"] = author.author;
  s["final_author_reason"] = author.reason;
  s["status"] = a.inference_readiness;
  s["transcription_delay_ms"] = config.transcription_delay_ms;
  s["artifacts_ready"] = a.inference_readiness == "artifacts_ready";
  // If both kinds of weights were found, "consolidated" is reported.
  s["weights_source"] = a.consolidated_weights_found ? "consolidated"
                        : a.sharded_weights_found    ? "sharded"
                                                     : "missing";
  s["weight_format_hint"] = a.weight_format_hint;
  s["expected_weight_format_hint"] = a.expected_weight_format_hint;
  s["setup_issues"] = a.setup_issues;
  return s;
}

// Decides how many commits pass between partial decodes. Take every_n 4, an after-first-delta
// value of 2 and a live "darsk" session: the cadence is 4 before the first delta, or 1 if
// draft_first_delta_every_commit is set, and 2 afterwards. For another backend the effective value
// stays empty and the cadence remains 4.
CommitCadence commit_cadence(const EngineSettings& settings, std::string_view backend_name, bool live,
                             bool first_delta) {
  CommitCadence c;
  c.every_n = settings.partial_decode_every_n_commits;
  if (settings.partial_decode_after_first_delta_every_n_commits) {
    c.after_first_delta = *settings.partial_decode_after_first_delta_every_n_commits;
  }
  if (backend_name == "darsk" && live) c.effective_after_first_delta = c.after_first_delta;
  uint64_t n = (c.effective_after_first_delta && first_delta) ? *c.effective_after_first_delta : c.every_n;
  // A configured 0 becomes 1, so the result can serve as a divisor.
  n = std::max<uint64_t>(n, 1);
  if (live && !first_delta && settings.draft_first_delta_every_commit) n = 1;
  c.current = n;
  return c;
}

// Says whether a non-final commit should decode now. Without voice the answer is no for each kind.
// Forced and pause commits ignore both the cadence and the enable switch; ordinary ones decode at
// commit 1 and at multiples of the cadence, so with a cadence of 3 at commits 1, 3, 6 and 9.
// Finals return false because handle_commit decides about them separately.
bool partial_decode_wanted(CommitKind kind, uint64_t commit_index, uint64_t cadence,
                           bool partial_decode_enabled, bool voice_heard) {
  switch (kind) {
    case CommitKind::kFinal:
      return false;
    case CommitKind::kForced:
    case CommitKind::kPause:
      return voice_heard;
    case CommitKind::kOrdinary:
      if (!partial_decode_enabled) return false;
      return (commit_index == 1 || commit_index % std::max<uint64_t>(cadence, 1) == 0) && voice_heard;
  }
  // Reached only with a value outside the enumerators.
  return false;
}

// For example 24 samples are 1.5 ms and give 2, while 23 samples give 1.
uint64_t samples_to_ms_rounded(uint64_t samples) {
  // samples × 1000 / 16000 = samples / 16, halves away from zero.
  return samples / 16 + (samples % 16 >= 8 ? 1 : 0);
}

// Sent only after Begin. If the detector fails earlier, the Begin message that follows carries
// vad_enabled as false and tells the consumer the same.
void notify_refined_vad_disabled(RealtimeSession& session) {
  if (session.refined_begin_sent) {
    session.send_refined(refined_control::VadDisabled{session.refined_recording_id});
  }
}

// Retires the current refined recording and prepares the next one. The generation is raised and
// reread_cancel set before the Reset message goes out, so work in progress can notice the change
// without waiting for the message. reread_cancel is lowered again at the end; the raised
// generation is the mark that lasts.
void reset_refined_producer(RealtimeSession& session) {
  auto& f = *session.flags;
  f.refined_generation.fetch_add(1, std::memory_order_acq_rel);
  f.reread_cancel.store(true, std::memory_order_release);
  // Must use the old id, so it goes before the increment below. No Reset is sent if the consumer
  // was never told about this recording.
  if (session.refined_begin_sent) session.send_refined(refined_control::Reset{session.refined_recording_id});
  // A new object, not a cleared one: the consumer got the old pointer with Begin and may still be
  // reading from it.
  session.refined_audio = std::make_shared<SharedRecordingAudio>();
  session.refined_recording_id = sat_add(session.refined_recording_id, 1);
  session.refined_begin_sent = false;
  session.refined_speech_samples = 0;
  f.pause_active.store(false, std::memory_order_release);
  f.pause_transition_count.fetch_add(1, std::memory_order_acq_rel);
  // This also lowers stop_pending. A caller that needs it to stay raised across the reset has to
  // set it again, as handle_commit does after a pause with reset.
  f.stop_pending.store(false, std::memory_order_release);
  f.reread_cancel.store(false, std::memory_order_release);
  f.audio_handoff_active.store(false, std::memory_order_release);
}

namespace {

// Turns voice detection off after a failure instead of failing the session; nothing in these
// functions turns it on again. The stage name is kept and later copied into each job. The client
// is destroyed here, so callers must not use vad_client afterwards.
void disable_vad(RealtimeSession& session, const char* stage, const kelvo::Error& error) {
  kelvo::warn(std::string("disabling VAD after ") + stage + " failure: " + error.to_string());
  session.vad_enabled = false;
  session.vad_failure_stage = stage;
  session.vad_client.reset();
  if (session.activity) session.activity->mark_evidence_incomplete();
}

}  // namespace

void reset_voice_evidence(RealtimeSession& session) {
  // A new object is made so that holders of the old evidence, such as a final job's activity
  // request, are not emptied while in use.
  session.voice_evidence = std::make_shared<SharedVoiceEvidence>();
  if (!session.vad_client) return;
  // The arrow resets the detector itself; vad_client.reset() with a dot would destroy it. A
  // failure here needs no message to the refined consumer: the callers have already run
  // reset_refined_producer, so the next Begin will carry the new vad_enabled value.
  kelvo::Status st = session.vad_client->reset();
  if (!st.ok()) disable_vad(session, "reset", st.error());
}

// Starts a new recording after a final. handle_append calls it at the first audio after the final,
// not at the commit itself. Besides the segment state it moves recording_id on and lets the commit
// count start over.
void reset_draft_recording_metrics_after_final_response(RealtimeSession& session) {
  if (session.activity) {
    // Sent before reset_refined_producer, which changes the id that this message must name.
    session.send_refined(refined_control::ActivityContextEnd{session.refined_recording_id});
    session.activity->begin_recording(session.vad_enabled && !session.vad_failure_stage);
  }
  reset_refined_producer(session);
  session.recording_pcm.clear();
  session.append_samples.clear();
  session.recording_samples = 0;
  // Commit indexes restart with the new recording_id below. The two belong together: pause
  // boundaries are stored per recording, and an old boundary would otherwise match the new low
  // indexes.
  session.commit_count = 0;
  session.samples_since_commit = 0;
  session.commit_state = StreamingCommitState{};
  session.realtime_commit_state = StreamingCommitState{};
  session.partial_decode_seq = 0;
  session.recording_first_audio_at.reset();
  session.last_audio_commit_at.reset();
  session.gap_tracker.reset();
  reset_voice_evidence(session);
  session.trace_first_append_at.reset();
  session.trace_first_commit_at.reset();
  session.trace_first_partial_enqueued_at.reset();
  session.recording_id = sat_add(session.recording_id, 1);
  session.capture_started = false;
  session.final_pending = false;
  session.dropped_job_count = 0;
}

namespace {

// Gives nullptr both for a missing key and for a value that is not an object. The pointer refers
// into the parsed command, so copy what must outlive the call.
const kelvo::Json* member(const kelvo::Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A value of the wrong type counts as missing, which lets handle_session_update go on to its next
// place to look.
const kelvo::Json* string_member(const kelvo::Json* object, const char* key) {
  if (!object) return nullptr;
  const kelvo::Json* v = member(*object, key);
  return v && v->is_string() ? v : nullptr;
}

// Only a JSON true counts; 1 or "true" are taken as false.
bool is_true(const kelvo::Json& object, const char* key) {
  const kelvo::Json* v = member(object, key);
  return v && v->is_boolean() && v->get<bool>();
}


// Applies the parts of an update one after another and returns at the first error. There is no
// rollback, so with a valid mode and a bad timestamps value the new mode stays in force. A
// "session" that is not an object is treated as absent.
kelvo::Status handle_session_update(ClientIngestContext& ctx, RealtimeSession& s, const kelvo::Json& command) {
  const kelvo::Json* session_obj = member(command, "session");
  if (session_obj && !session_obj->is_object()) session_obj = nullptr;
  const bool captured = s.capture_started;

  // 1. Mode.
  const kelvo::Json* mode_value = string_member(session_obj, "mode");
  // The value inside "session" wins; the top level of the command is the fallback. Language
  // follows the same rule.
  if (!mode_value) mode_value = string_member(&command, "mode");
  if (mode_value) {
    KELVO_ASSIGN_OR_RETURN(RealtimeSessionMode parsed,
                           parse_realtime_session_mode(mode_value->get_ref<const std::string&>()));
    // Repeating the mode already in force is allowed during capture, so a client may resend its
    // settings.
    if (parsed != s.effective_mode(ctx.config) && captured) {
      return kelvo::Error::msg("session mode can only be changed before audio capture starts");
    }
    s.mode = parsed;
  }

  // 2. Timestamps.
  if (const kelvo::Json* ts = session_obj ? member(*session_obj, "timestamps") : nullptr) {
    if (!ts->is_string()) return kelvo::Error::msg("session.timestamps must be a string");
    KELVO_ASSIGN_OR_RETURN(TimestampMode tmode, parse_timestamp_mode(ts->get_ref<const std::string&>()));
    if (tmode == TimestampMode::Alignment) {
      return kelvo::Error::msg("timestamps 'alignment' is reserved but not supported");
    }
    // Created once and kept, so a later update that names timestamps does not restart it.
    // new_if_capacity can succeed without giving an object; then timestamps stay off without an
    // error, and another update before capture may try again.
    if (!s.activity) {
      if (captured) return kelvo::Error::msg("session timestamps can only be changed before audio capture starts");
      KELVO_ASSIGN_OR_RETURN(auto activity, ActivityTimestampState::new_if_capacity(
                                                ctx.event_sink_handle, s.vad_enabled && !s.vad_failure_stage));
      if (activity) s.activity = std::move(*activity);
    }
  }

  // 3. Language.
  const kelvo::Json* lang_value = string_member(session_obj, "language");
  if (!lang_value) lang_value = string_member(&command, "language");
  if (lang_value) {
    if (captured) return kelvo::Error::msg("session language can only be changed before audio capture starts");
    s.language = std::string(refined_chunk::trim_white_space(lang_value->get_ref<const std::string&>()));
  }

  // 4. Tentative tier: fixed by the first update; a change fails closed to false.
  const bool v = session_obj && is_true(*session_obj, "accepts_tentative_tier");
  if (!s.accepts_tentative_tier) {
    s.accepts_tentative_tier = v;
    s.tentative_capability->store(v, std::memory_order_release);
  } else if (*s.accepts_tentative_tier != v) {
    // After this the stored value is false. Another update with true is a change again and repeats
    // the warning, while one with false matches and passes quietly. The atomic is what the refined
    // consumer received with Begin, so it learns of the change without a message.
    s.accepts_tentative_tier = false;
    s.tentative_capability->store(false, std::memory_order_release);
    kelvo::warn("tentative capability changed after the first session.update; fail-closed to false for the whole session");
    refined_chunk::write_waterfall_line(kelvo::Json{{"schemaVersion", 1}, {"kind", "reread_capability_protocol_error"}});
  }

  // 5. Final author and prewarm.
  const FinalAuthor author = final_author_decision(ctx.config, s.language, ctx.is_supported_language);
  if (author.author == "cohere" && !s.prewarm_sent && s.refined_control) {
    // Marked as sent only when the send succeeded, so a later update can try again.
    if (s.send_refined(refined_control::Prewarm{})) s.prewarm_sent = true;
  }

  // 6. session.updated.
  kelvo::Json event = kelvo::Json::object();
  event["type"] = "session.updated";
  event["protocol_version"] = 1;
  event["session"] = session_updated_session_object(ctx.config, ctx.model_id, s.effective_mode(ctx.config), author);
  KELVO_ASSIGN_OR_RETURN(auto record, events::SessionUpdatedEvent::try_from(std::move(event)));
  return ctx.event_sink.emit(events::Event(std::move(record)));
}

// Keeps "no frames" apart from "frames without speech", since a session without a detector also
// has no frames. One speech frame is enough for speech.
VoiceState classify(const std::vector<kelvo_vad::VoiceEvidence>& frames) {
  if (frames.empty()) return VoiceState::kNoEvidence;
  for (const auto& f : frames) {
    if (f.speech) return VoiceState::kSpeech;
  }
  return VoiceState::kNoSpeech;
}

// Processes one piece of audio. The detector runs first because the loudness tracker needs its
// verdict for this append, and the refined handoff in turn needs both results. The commit buffers
// are filled last. An append without samples passes validation and changes none of these.
kelvo::Status handle_append(ClientIngestContext& ctx, RealtimeSession& s, const kelvo::Json& command) {
  const auto arrival = ctx.clock.now();
  const kelvo::Json* audio = member(command, "audio");
  if (!audio || !audio->is_string()) {
    return kelvo::Error::msg("input_audio_buffer.append missing string field 'audio'");
  }
  KELVO_ASSIGN_OR_RETURN(std::vector<uint8_t> bytes, kelvo::base64_decode(audio->get_ref<const std::string&>()));
  if (bytes.size() % 2 != 0) return kelvo::Error::msg("audio payload must contain whole i16 samples");
  // The reset waits for real audio, so the figures of the last recording remain until a new one
  // begins. An empty append does not begin one.
  if (!bytes.empty() && s.final_pending) {
    reset_draft_recording_metrics_after_final_response(s);
    ctx.first_delta_emitted.store(false, std::memory_order_relaxed);
  }
  // The buffer is reused between appends. Resizing it to 0 for an empty payload matters as well,
  // because the pushes at the end would otherwise add the previous samples again.
  s.append_samples.resize(bytes.size() / 2);
  for (size_t i = 0; i < s.append_samples.size(); ++i) {
    // Bytes arrive low byte first: 0x34 followed by 0x12 gives 0x1234, or 4660.
    s.append_samples[i] = static_cast<int16_t>(static_cast<uint16_t>(bytes[2 * i]) |
                                               static_cast<uint16_t>(bytes[2 * i + 1]) << 8);
  }
  const uint64_t n = s.append_samples.size();
  if (n > 0) {
    s.capture_started = true;
    if (!s.recording_first_audio_at) s.recording_first_audio_at = arrival;
    if (s.draft_metrics && !s.trace_first_append_at) s.trace_first_append_at = arrival;

    // Voice activity.
    VoiceState voice = VoiceState::kNoEvidence;
    if (s.vad_enabled) {
      // The detector is created at the first append with audio, so a session that sends none does
      // not load it. A load failure leaves vad_client empty, and the ingest step below is skipped.
      if (!s.vad_client) {
        auto client = kelvo_vad::VadClient::create_with(s.vad_factory);
        if (client.ok()) {
          s.vad_client.emplace(std::move(client).value());
        } else {
          disable_vad(s, "load", client.error());
        }
      }
      if (s.vad_client) {
        auto frames = s.vad_client->ingest(s.append_samples);
        if (frames.ok()) {
          voice = classify(*frames);
          // The refined consumer holds the same evidence object, so frames are added under its
          // mutex.
          std::lock_guard<std::mutex> g(s.voice_evidence->mu);
          s.voice_evidence->frames.insert(s.voice_evidence->frames.end(), frames->begin(), frames->end());
        } else {
          disable_vad(s, "ingest", frames.error());
        }
      }
      // This block is entered with detection on, so finding it off here means it failed during
      // this very append and the consumer is told once.
      if (!s.vad_enabled) notify_refined_vad_disabled(s);
    }

    // Loudness.
    const bool quiet = s.gap_tracker.update(s.append_samples, voice);

    // Refined handoff.
    if (ctx.config.refined.available) {
      auto& f = *s.flags;
      // Stays raised until the samples and the Observe message are out, so a reader of the flag
      // can tell that a handoff is still under way.
      f.audio_handoff_active.store(true, std::memory_order_release);
      // The whole append counts as speech or not at all; it is not split at the point where it
      // gets quiet.
      if (!quiet) s.refined_speech_samples = sat_add(s.refined_speech_samples, n);
      if (!s.refined_begin_sent) {
        s.refined_begin_sent = true;
        f.refined_generation.fetch_add(1, std::memory_order_acq_rel);
        // Begin goes before the first Observe of a recording and after the detector step, so
        // vad_enabled already reflects a failure in this append. It hands over the shared audio
        // object itself; samples added later arrive through that pointer, not in messages.
        s.send_refined(refined_control::Begin{s.refined_recording_id, s.language, s.refined_audio,
                                              s.voice_evidence, s.tentative_capability, s.vad_enabled});
        if (s.activity && s.refined_control) {
          s.send_refined(refined_control::ActivityContext{
              std::make_shared<const ActivityPartialContext>(s.activity->partial_context(s.voice_evidence)),
              s.refined_recording_id});
        }
      }
      uint64_t total;
      {
        std::lock_guard<std::mutex> g(s.refined_audio->mu);
        s.refined_audio->samples.insert(s.refined_audio->samples.end(), s.append_samples.begin(),
                                        s.append_samples.end());
        // Read under the same lock as the insert, so the total given to Observe covers exactly the
        // samples that are in place.
        total = s.refined_audio->samples.size();
      }
      // 8000 quiet samples are 500 ms at 16 kHz.
      const bool in_pause = s.gap_tracker.quiet_run_samples() >= 8000;
      // exchange returns the previous state, so the counter rises when a pause begins or ends and
      // not on each append inside one.
      if (f.pause_active.exchange(in_pause, std::memory_order_acq_rel) != in_pause) {
        f.pause_transition_count.fetch_add(1, std::memory_order_acq_rel);
      }
      s.send_refined(refined_control::Observe{s.refined_recording_id, total, s.gap_tracker.quiet_run_samples(),
                                              s.refined_speech_samples,
                                              f.pause_transition_count.load(std::memory_order_acquire),
                                              s.gap_tracker.floor_rms()});
      f.audio_handoff_active.store(false, std::memory_order_release);
    }
  }

  // Commit buffers.
  s.commit_state.push_audio(s.append_samples);
  s.realtime_commit_state.push_audio(s.append_samples);
  s.recording_samples = sat_add(s.recording_samples, n);
  s.samples_since_commit = sat_add(s.samples_since_commit, n);
  // The full recording is kept only where a final will need it: in batch mode or when retention is
  // asked for. Otherwise memory stays bounded by what the commit buffers hold.
  if (s.effective_mode(ctx.config) == RealtimeSessionMode::Batch || s.retain_full_recording) {
    s.recording_pcm.insert(s.recording_pcm.end(), s.append_samples.begin(), s.append_samples.end());
  }
  return kelvo::ok_status();
}

std::vector<int16_t> take_or_empty(std::optional<std::vector<int16_t>> chunk) {
  return chunk ? std::move(*chunk) : std::vector<int16_t>{};
}

// Turns one commit into at most one job. It settles the kind, the timing and the cadence, takes
// audio from the buffers, fills in the job, pushes it and then updates the session from the
// outcome. The order matters: flags are raised before the queue is touched, and the segment is
// reset only after the job has copied what it needs.
kelvo::Status handle_commit(ClientIngestContext& ctx, RealtimeSession& s, const kelvo::Json& command) {
  const bool metrics = s.draft_metrics;
  const auto arrival = ctx.clock.now();
  CommitKind kind = CommitKind::kOrdinary;
  bool reset_after_pause = false;
  bool right_pad_flush = false;
  // "final" wins over "force", and "pause" has no effect without "force". The two pause options
  // below are read for pauses only, so other kinds ignore them.
  if (is_true(command, "final")) {
    kind = CommitKind::kFinal;
  } else if (is_true(command, "force")) {
    kind = is_true(command, "pause") ? CommitKind::kPause : CommitKind::kForced;
    reset_after_pause = kind == CommitKind::kPause && is_true(command, "reset_after_pause");
    right_pad_flush = kind == CommitKind::kPause && is_true(command, "right_pad_flush");
  }
  const bool is_final = kind == CommitKind::kFinal;
  const ServeConfig& cfg = ctx.config;
  const EngineSettings& settings = cfg.settings;
  auto& f = *s.flags;

  // 2. Finish the detector at a final.
  if (is_final && s.vad_enabled && s.vad_client) {
    auto frames = s.vad_client->finish();
    if (frames.ok()) {
      std::lock_guard<std::mutex> g(s.voice_evidence->mu);
      s.voice_evidence->frames.insert(s.voice_evidence->frames.end(), frames->begin(), frames->end());
    } else {
      disable_vad(s, "finish", frames.error());
      notify_refined_vad_disabled(s);
    }
  }
  // 3.
  if (kind == CommitKind::kPause || is_final) {
    // Raised ahead of the queue work. A refused pause and a pause answered without a job lower
    // both flags again on their way out.
    f.stop_pending.store(true, std::memory_order_release);
    f.reread_cancel.store(true, std::memory_order_release);
  }
  // 4.
  s.commit_count = sat_add(s.commit_count, 1);
  const uint64_t commit_index = s.commit_count;
  // 5. Pause: admission, then the queued jobs a boundary with reset replaces.
  std::vector<DraftDecodeJob> replaced;
  if (kind == CommitKind::kPause) {
    // Admission is checked before queued jobs are taken out, so a refused pause leaves the queue
    // as it was.
    KELVO_TRY(admit_pause_commit(ctx.queue, f, s.recording_id, reset_after_pause, commit_index));
    if (reset_after_pause) {
      replaced = replace_jobs_before_pause_boundary(ctx.queue, *s.pause_boundaries, s.recording_id, commit_index);
    }
  }

  DraftDecodeJob job;
  job.arrived_at = arrival;
  // 6. Commit timing.
  const uint64_t since = s.samples_since_commit;
  s.samples_since_commit = 0;
  if (since > 0) {
    if (metrics && !s.trace_first_commit_at) s.trace_first_commit_at = arrival;
    if (!s.recording_first_audio_at) s.recording_first_audio_at = arrival;
    if (s.last_audio_commit_at) job.wall_since_previous_commit_ms = kelvo::elapsed_ms(*s.last_audio_commit_at, arrival);
    s.last_audio_commit_at = arrival;
    job.commit_audio_ms = samples_to_ms_rounded(since);
    if (job.wall_since_previous_commit_ms) {
      // Positive when the commit came later than its audio length explains. 7680 samples are 480
      // ms: arriving 530 ms after the previous commit gives 50, arriving after 450 ms gives -30.
      // Hence the signed casts before subtracting.
      job.commit_arrival_jitter_ms =
          static_cast<int64_t>(*job.wall_since_previous_commit_ms) - static_cast<int64_t>(*job.commit_audio_ms);
    }
  } else if (s.recording_samples > 0 && metrics && !s.trace_first_commit_at) {
    s.trace_first_commit_at = arrival;
  }
  job.ms_since_first_audio = s.recording_first_audio_at ? kelvo::elapsed_ms(*s.recording_first_audio_at, arrival) : 0;

  // 7-10. Mode, voice, cadence.
  const bool live = s.effective_mode(cfg) == RealtimeSessionMode::Live;
  VoiceState voice = VoiceState::kNoEvidence;
  if (s.vad_enabled) {
    std::lock_guard<std::mutex> g(s.voice_evidence->mu);
    // All frames since the last evidence reset are looked at, not just those of this commit, so
    // once speech was heard the segment counts as voiced to its end.
    voice = classify(s.voice_evidence->frames);
  }
  const bool heard = voice_heard(voice);
  const bool first_delta = live && ctx.first_delta_emitted.load(std::memory_order_relaxed);
  const CommitCadence cadence = commit_cadence(settings, cfg.backend_name, live, first_delta);
  const bool partial = partial_decode_wanted(kind, commit_index, cadence.current,
                                             settings.streaming_partial_decode, heard);
  // The same choice as in take_non_final_audio_for_commit; the two must agree, or a pause and a
  // final would read different buffers.
  StreamingCommitState& live_buffer = cfg.wants_realtime_ingest ? s.realtime_commit_state : s.commit_state;
  const uint64_t left_pad = cfg.left_pad_tokens;
  const uint64_t right_pad = cfg.right_pad_tokens;

  // 11. The job audio.
  if (is_final && (!live || s.retain_full_recording)) {
    job.audio = s.recording_pcm;
    job.final_full_recording = live;
  } else if (is_final) {
    job.audio = take_or_empty(live_buffer.take_final_flush_chunk_with_left_pad_if_needed(left_pad, right_pad));
  } else if (kind == CommitKind::kPause) {
    // The right padding is granted only if speech was heard, whatever the client asked for.
    NonFinalAudioRequest request{left_pad, right_pad, settings.streaming_min_feed_tokens, cfg.wants_realtime_ingest,
                                 partial, heard, right_pad_flush && heard};
    NonFinalCommitAudio taken = take_non_final_audio_for_commit(s, request);
    // Counts the prepended audio as drained too, so the figure covers all samples from before the
    // pause that end up in this job.
    taken.tail_drained_samples =
        sat_add(taken.tail_drained_samples, prepend_pre_boundary_audio_to_pause_flush(taken.audio, replaced));
    job.audio = std::move(taken.audio);
    job.pause_flush = true;
    job.pause_tail_drained_samples = taken.tail_drained_samples;
    job.pause_mirror_discarded_samples = taken.mirror_discarded_samples;
    job.pause_boundary = pause_boundary_debug_for_job(taken.right_pad_samples, replaced.size(), reset_after_pause);
    job.replaced_commits = replaced_commit_count(replaced);
  } else if (partial) {
    const size_t min_tokens = cfg.wants_realtime_ingest ? 1 : settings.streaming_min_feed_tokens;
    job.audio = take_or_empty(live_buffer.take_next_token_aligned_chunk_with_min_tokens(left_pad, min_tokens));
  }
  // 12. Final tail of a whole-recording final.
  if (is_final && live && s.retain_full_recording) {
    if (s.vad_enabled) {
      // Speech in the samples not yet committed to the live buffer; speech frames in the
      // recording head count only where the head discount found real speech.
      const uint64_t from = live_buffer.committed;
      const uint64_t to = sat_add(from, live_buffer.pending.size());
      // Converts the start delay to samples: 500 ms gives 8000. Multiplying first avoids losing
      // the fraction of a second.
      const uint64_t head_samples = sat_mul(cfg.refined.start_delay_ms, 16000) / 1000;
      std::lock_guard<std::mutex> g(s.voice_evidence->mu);
      const std::vector<kelvo_vad::VoiceEvidence>& frames = s.voice_evidence->frames;
      const refined_chunk::HeadDiscount discount =
          refined_chunk::HeadDiscount::make(s.recording_pcm, frames, head_samples, cfg.refined.head_speech_on);
      const bool speech =
          refined_chunk::voice_gate_in_range(frames, from, to, discount) == refined_chunk::VoiceVerdict::kSpeech;
      // With the detector on, the result is speech or no speech, never "no evidence". With it off,
      // the field keeps its default.
      job.final_tail_voice = speech ? VoiceState::kSpeech : VoiceState::kNoSpeech;
    }
    job.final_tail_audio =
        take_or_empty(live_buffer.take_final_flush_chunk_with_left_pad_if_needed(left_pad, right_pad));
  }
  // 13.
  job.safe_total_tokens =
      is_final ? sat_add(sat_add((s.recording_samples + 1279) / 1280, left_pad), right_pad)
               : sat_add(left_pad, live_buffer.committed / 1280);
  // A pause without audio and without reset is answered at once.
  if (kind == CommitKind::kPause && job.audio.empty() && !reset_after_pause) {
    // No job follows from here, so the flags raised above are lowered at once instead of waiting
    // for one.
    f.stop_pending.store(false, std::memory_order_release);
    f.reread_cancel.store(false, std::memory_order_release);
    PauseFlushDebugRecord record;
    record.commit_index = commit_index;
    record.audio_samples_total = s.recording_samples;
    // For a pause this is the left padding plus the whole tokens of 1280 samples already
    // committed: 16000 samples count as 12. A final rounds up to 13 instead and adds the right
    // padding.
    record.safe_total_tokens = job.safe_total_tokens;
    record.tail_drained_samples = job.pause_tail_drained_samples;
    record.mirror_discarded_samples = job.pause_mirror_discarded_samples;
    record.boundary = job.pause_boundary;
    record.batch_mode = !live;
    return send_pause_flush_debug_response(ctx.event_sink, ctx.model_id, record);
  }
  // 14.
  if (is_final) {
    // Marks the case where a live final decodes just its remaining tail. Batch and whole-recording
    // finals leave it false although they carry audio.
    job.decode_wanted = live && !job.final_full_recording && !job.audio.empty();
  } else {
    // A pause flush decodes what it took even when the segment had no speech: the audio of
    // the jobs it replaced may be there.
    job.decode_wanted = (kind == CommitKind::kPause || partial) && !job.audio.empty();
  }
  // The next number is only proposed here. The session takes it over at the end if the job was
  // queued, so a job that the queue turned away does not use one up.
  job.partial_decode_seq = (!is_final && job.decode_wanted) ? sat_add(s.partial_decode_seq, 1) : s.partial_decode_seq;
  // 15. Audio fed to the streaming encoder without a decode.
  if (live && !is_final && !partial && cfg.wants_realtime_ingest && heard &&
      !(cfg.backend_name == "darsk" && settings.defer_realtime_ingest_until_partial_decode)) {
    // Keeps the encoder supplied on commits that do not decode. Forced and pause commits do not
    // get here, because for them "partial" equals "heard"; their audio therefore goes into
    // job.audio alone and is not taken twice.
    job.ingest_audio = take_or_empty(s.realtime_commit_state.take_next_token_aligned_chunk_with_min_tokens(left_pad, 1));
  }
  // 17. Trace offsets.
  job.enqueued_at = ctx.clock.now();
  // Remembers the first job that asks for a decode, and stays set until the next reset.
  if (metrics && !is_final && job.decode_wanted && !s.trace_first_partial_enqueued_at) {
    s.trace_first_partial_enqueued_at = job.enqueued_at;
  }
  if (metrics && s.trace_first_append_at) {
    const auto base = *s.trace_first_append_at;
    // The first append is the base of these offsets, so its own is 0 by definition. A first commit
    // 80 ms after it gives 80.
    job.trace_first_append_ms = 0;
    if (s.trace_first_commit_at) job.trace_first_commit_ms = kelvo::elapsed_ms(base, *s.trace_first_commit_at);
    if (s.trace_first_partial_enqueued_at) {
      job.trace_first_partial_ms = kelvo::elapsed_ms(base, *s.trace_first_partial_enqueued_at);
    }
  }
  // 18.
  if (is_final) job.gap_snapshot = s.gap_tracker.snapshot();
  if (is_final && s.activity) job.activity_done = s.activity->done_request(s.recording_samples, s.voice_evidence);

  // 19. Assemble and push.
  job.commit_index = commit_index;
  job.recording_id = s.recording_id;
  job.refined_recording_id = s.refined_recording_id;
  job.final = is_final;
  job.reset_after_pause = reset_after_pause;
  job.batch_mode = !live;
  job.wants_realtime_ingest = cfg.wants_realtime_ingest;
  job.first_delta_seen = first_delta;
  job.streaming_encoder = settings.streaming_encoder;
  job.voice_state = voice;
  job.draft_metrics = metrics;
  job.language = s.language;
  job.backend_name = cfg.backend_name;
  job.vad_failure_stage = s.vad_failure_stage;
  job.left_pad_tokens = left_pad;
  job.right_pad_tokens = right_pad;
  job.audio_samples_total = s.recording_samples;
  // Taken after the cuts above, so in live mode it shows what remains in the buffer, not what the
  // job carries.
  job.raw_audio_buffered_samples = live ? live_buffer.pending.size() : s.recording_pcm.size();
  job.full_audio_buffered_samples = s.recording_pcm.size();
  job.partial_cadence = cadence.current;
  if (settings.partial_decode_max_new_tokens) job.max_new_tokens = *settings.partial_decode_max_new_tokens;
  if (cfg.backend_name == "darsk" && live) {
    job.after_first_delta_cadence = cadence.after_first_delta;
    job.effective_after_first_delta_cadence = cadence.effective_after_first_delta;
  }
  job.every_n_cadence = cadence.every_n;
  job.partial_decode_enabled = settings.streaming_partial_decode;
  job.recording_first_audio_at = s.recording_first_audio_at;

  // These two are copied out because the job is moved into the queue on the way.
  const bool decode_wanted = job.decode_wanted;
  const uint64_t job_seq = job.partial_decode_seq;
  KELVO_ASSIGN_OR_RETURN(DraftDecodeQueuePushResult pushed, ctx.queue.push(std::move(job), s.dropped_job_count));

  // 20. After the push. Its dropped jobs count before a boundary with reset zeroes the count,
  // and also when the reset job was not enqueued.
  uint64_t partial_dropped = 0;
  for (const auto& d : pushed.dropped) {
    if (!d.final) ++partial_dropped;
  }
  s.dropped_job_count = sat_add(s.dropped_job_count, partial_dropped);
  if (kind == CommitKind::kPause && reset_after_pause) {
    // Returns before the reset, so the segment's state remains when the queue did not take the
    // job.
    if (!pushed.queued) return kelvo::Error::msg("input pause boundary reset was not enqueued");
    reset_draft_segment_after_pause_boundary(s, ctx.first_delta_emitted, s.activity ? &*s.activity : nullptr);
    // The reset has just lowered this flag, but the pause job is still waiting in the queue, so it
    // is raised again. reread_cancel stays lowered.
    f.stop_pending.store(true, std::memory_order_release);
  }
  if (is_final) {
    // Only a mark: the actual reset happens at the next append with audio.
    s.final_pending = true;
    s.final_pending_recording_id = s.recording_id;
  }
  // A repeated final is answered with its own reason, so the client gets a reply for that commit
  // as well.
  for (const auto& d : pushed.duplicates) {
    KELVO_TRY(send_dropped_decode_response(ctx.event_sink, ctx.model_id, d, "duplicate_final_ignored", false));
  }
  for (const auto& d : pushed.dropped) {
    // Tells the client why a job was dropped: a final did not fit, a job with audio was coalesced,
    // or a job without audio found no room.
    const char* reason = d.final ? "final_queue_full" : d.has_any_audio() ? "coalesced" : "queue_full";
    KELVO_TRY(send_dropped_decode_response(ctx.event_sink, ctx.model_id, d, reason, d.final));
  }
  // Only a queued decode moves the number on.
  if (!is_final && decode_wanted && pushed.queued) s.partial_decode_seq = job_seq;
  return kelvo::ok_status();
}

}  // namespace

// The entry point for one text message. Malformed JSON is an error, whereas an unknown, missing or
// non-string "type" leads to a warning event, and the call returns the status of sending it.
kelvo::Status handle_client_ingest_event(ClientIngestContext& ctx, RealtimeSession& session, std::string_view text) {
  auto parsed = kelvo::Json::parse(text, nullptr, /*allow_exceptions=*/false);
  // Parsing runs without exceptions, so a bad message shows up as a discarded value and has to be
  // tested before it is used.
  if (parsed.is_discarded()) return kelvo::Error::msg("invalid JSON event");
  std::string type;
  if (const kelvo::Json* t = member(parsed, "type"); t && t->is_string()) type = t->get<std::string>();
  if (type == "session.update") return handle_session_update(ctx, session, parsed);
  if (type == "input_audio_buffer.append") return handle_append(ctx, session, parsed);
  if (type == "input_audio_buffer.commit") return handle_commit(ctx, session, parsed);
  return send_warning(ctx.event_sink, "unsupported event type: " + type);
}

}  // namespace libkelvo_core::session
