/*
 * Settles which text closes a recording: the refined text if it passes two checks, otherwise a
 * draft fallback. resolve_refined_authoritative is the hub. It tests the refined result, records a
 * failure, has plan_draft_fallback weigh the cost of a full new decode, and then runs that decode
 * or finishes the realtime stream. The decode helpers here take the backend's mutex and look at
 * its poisoned flag first, so a backend that has failed answers with an error. The remaining
 * functions supply the admission test and payload for provisional text, the final text choice, the
 * debug fields and a desktop alert.
 */
#include "libkelvo_core/session/final_decision.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "kelvo/thread.h"
#include "kelvo/utf8.h"
#include "kelvo/warning.h"
#include "libkelvo_core/session/draft_text_rules.h"

extern char** environ;

namespace libkelvo_core::session {

bool refined_final_expected(const ProvisionalAdmission& a) {
  return a.refine_enabled && !a.slow_decode_seen && a.runtime_available;
}

bool enough_new_audio_for_provisional(std::string_view commit_line, uint64_t audio_samples_total,
                                      uint64_t committed_sample_mark) {
  // With a blank line nothing is on show yet, so the amount of new audio is not weighed.
  if (is_blank_draft_text(commit_line)) return true;
  // The slack is added to the mark before subtracting. With a mark of 1000, slack S and minimum M,
  // the total must reach 1000 + S + M before the audio counts as enough.
  const uint64_t past = sat_sub(audio_samples_total, sat_add(committed_sample_mark, kProvisionalMarkSlackSamples));
  return past >= kProvisionalMinNewSamples;
}

bool provisional_finish_admitted(const ProvisionalAdmission& a) {
  // The audio test matters just when a refined final is expected to follow. Without one, the
  // provisional text is worth producing however little audio is new.
  const bool worth_it = !refined_final_expected(a) ||
                        enough_new_audio_for_provisional(a.commit_line, a.audio_samples_total, a.committed_sample_mark);
  return worth_it && a.final_full_recording && !a.batch_mode && !a.final_tail_audio_empty &&
         a.final_tail_voice != VoiceState::kNoSpeech;
}

namespace {

// The offset counts bytes. The size test comes first, so the boundary check is not given an offset
// past the end. In a text that starts with the two-byte letter é, offset 1 falls inside the
// character and is refused.
bool solid_end_fits(const std::string& text, std::optional<uint64_t> solid_end) {
  return solid_end && *solid_end <= text.size() && kelvo::is_utf8_char_boundary(text, static_cast<size_t>(*solid_end));
}

}  // namespace

kelvo::Json transcription_provisional_payload(const std::string& provisional_transcript,
                                              const std::string& replaces_segment, uint64_t commit_index,
                                              std::optional<uint64_t> solid_end) {
  kelvo::Json v = kelvo::Json::object();
  v["type"] = "transcription.provisional";
  v["provisional_transcript"] = provisional_transcript;
  v["replaces_segment"] = replaces_segment;
  v["commit_index"] = commit_index;
  v["final"] = false;
  v["provisional"] = true;
  v["authoritative"] = false;
  v["revision"] = "replace";
  // An offset that does not fit is left out rather than clamped, and the rest of the payload still
  // goes out.
  if (solid_end_fits(provisional_transcript, solid_end)) v["solid_end"] = *solid_end;
  v["preview_hypothesis_suffix"] = "";
  return v;
}

// Returns the reason why refined text cannot be used, or nullopt when it can. Availability is
// tested before language, so the configured status wins when both are missing.
std::optional<kelvo::Error> refined_stop_unavailable(const RefinedChunkConfig& config,
                                                     const std::optional<std::string>& language,
                                                     const LanguagePredicate& is_supported_language) {
  if (!config.available) return kelvo::Error::msg(config.status.value_or("feature_disabled"));
  // The predicate itself is tested before it is called, so an unset one counts as an unsupported
  // language.
  if (!language || !is_supported_language || !is_supported_language(*language)) {
    return kelvo::Error::msg("unsupported_or_missing_language");
  }
  return std::nullopt;
}

// Cuts the line to its committed bytes. For "hello wor" a committed_len of 6 gives "hello ". With
// no frontier, a length of 20, or a cut inside a character, the whole line counts as solid.
std::string stop_solid_prefix(std::string_view line, const std::optional<DraftCommitFrontier>& frontier) {
  if (!frontier || frontier->committed_len > line.size() ||
      !kelvo::is_utf8_char_boundary(line, static_cast<size_t>(frontier->committed_len))) {
    return std::string(line);
  }
  return std::string(line.substr(0, static_cast<size_t>(frontier->committed_len)));
}

// Joins the error chain from first to last, so "stop failed" and "timeout" become "stop failed:
// timeout".
std::string refined_fallback_reason(const kelvo::Error& error) {
  std::string out;
  for (const auto& line : error.chain()) {
    if (!out.empty()) out += ": ";
    out += line;
  }
  return out;
}

// Decodes job.audio in one shot, unlike run_realtime_final_decode, which hands over no more than
// the tail. A recording without speech yields empty text as a success and does not touch the
// backend or its lock.
DraftDecodeResult run_refined_fallback(SharedDraftBackend& shared, const DraftDecodeJob& job, uint64_t budget) {
  if (job.voice_state == VoiceState::kNoSpeech) return std::optional<std::string>(std::string());
  std::lock_guard<std::mutex> g(shared.mu);
  if (shared.poisoned) return kelvo::Error::msg("backend lock poisoned");
  const backend::DraftTranscribeOptions options{std::nullopt, false, job.streaming_encoder, true};
  return shared.decode_or_poison(job.audio, static_cast<size_t>(budget), options);
}

std::string_view draft_fallback_text_name(DraftFallbackText text) {
  return text == DraftFallbackText::kRedecode ? "redecode" : "realtime_final";
}

// A prediction above the bound is the one case that picks kRealtimeFinal. The other outcomes keep
// the plan's initial text and just record why.
DraftFallbackPlan plan_draft_fallback(SharedDraftBackend& shared, const DraftDecodeJob& job, uint64_t budget,
                                      uint64_t bound_ms) {
  DraftFallbackPlan plan;
  if (job.voice_state == VoiceState::kNoSpeech) {
    plan.why = "no_voice";
    return plan;
  }
  if (job.batch_mode || !job.final_full_recording) {
    plan.why = "no_streamed_rows";
    return plan;
  }
  {
    // The lock must end with this block: the decode chosen from the plan locks the same mutex,
    // which is not recursive.
    std::lock_guard<std::mutex> g(shared.mu);
    if (!shared.poisoned) {
      try {
        plan.predicted_ms = shared.backend->predicted_one_shot_decode_ms(job.audio.size(), static_cast<size_t>(budget));
      } catch (...) {
        // A throw leaves predicted_ms empty, so the plan reads "no_measured_speed", and the decode
        // that follows is refused because of the flag.
        shared.poisoned = true;
      }
    }
  }
  if (!plan.predicted_ms) {
    plan.why = "no_measured_speed";
  } else if (*plan.predicted_ms <= bound_ms) {
    plan.why = "predicted_within_bound";
  } else {
    plan.text = DraftFallbackText::kRealtimeFinal;
    plan.why = "predicted_over_bound";
  }
  return plan;
}

DraftDecodeResult run_realtime_final_decode(SharedDraftBackend& shared, const DraftDecodeJob& job, uint64_t budget,
                                            std::optional<size_t> decoder_window_tokens, bool tail_ingested) {
  std::lock_guard<std::mutex> g(shared.mu);
  if (shared.poisoned) return kelvo::Error::msg("backend lock poisoned");
  backend::DraftTranscribeOptions options;
  options.decoder_window_tokens = decoder_window_tokens;
  options.realtime = true;
  options.caller_flag = job.streaming_encoder;
  options.final_decode = true;
  // An earlier attempt has already handed the tail to the stream, so an empty span is passed to
  // avoid feeding the same audio twice.
  const std::span<const int16_t> tail =
      tail_ingested ? std::span<const int16_t>() : std::span<const int16_t>(job.final_tail_audio);
  return shared.decode_or_poison(tail, static_cast<size_t>(budget), options);
}

RefinedDecision resolve_refined_authoritative(RefinedFinalPass& refined, uint64_t recording_id,
                                              kelvo::Result<std::string> stop, DraftLineState* draft,
                                              events::EventSink& sink, const RefinedFallbackInputs& fallback) {
  std::string reason;
  if (stop.ok()) {
    // Empty refined text is suspicious when the voice state says speech, unless head_speech_on is
    // set. In that case the empty text is accepted.
    const bool speech_lost =
        stop->empty() && !fallback.head_speech_on && fallback.job.voice_state == VoiceState::kSpeech;
    // The accepted text has to extend the refined text already substituted into the line. If that
    // is "Hello there." and the stop gives "Hello, there.", they part at the comma and the stop is
    // refused.
    if (!std::string_view(*stop).starts_with(refined.substituted_text())) {
      reason = "solid_prefix_mismatch";
    } else if (speech_lost) {
      reason = "empty_refined_text_with_speech";
    } else {
      return AcceptedRefinedText{std::move(stop).value()};
    }
  } else {
    reason = refined_fallback_reason(stop.error());
  }
  const std::optional<uint64_t> active = refined.active_recording();
  // When another recording is active, its refined pass must not be failed for this one's stop. The
  // fallback below runs either way.
  if (!active || *active == recording_id) {
    mark_tail_trim_fallback_bypass(refined.tail_trim_stats());
    refined.fail(recording_id, reason, draft, sink);
  }
  DraftFallbackPlan plan = plan_draft_fallback(fallback.backend, fallback.job, fallback.budget, fallback.redecode_bound_ms);
  if (plan.text == DraftFallbackText::kRedecode) {
    return DraftFallback{std::move(reason), run_refined_fallback(fallback.backend, fallback.job, fallback.budget),
                         std::move(plan)};
  }
  // The provisional finish has run the realtime final decode already; after a failed attempt
  // the decode is tried once more over what was streamed.
  if (fallback.provisional_decode != nullptr && fallback.provisional_decode->ok()) {
    return DraftFallback{std::move(reason), *fallback.provisional_decode, std::move(plan)};
  }
  // A null provisional_decode means the tail has not been streamed yet, so it is passed now. A
  // failed attempt is repeated with an empty tail.
  return DraftFallback{std::move(reason),
                       run_realtime_final_decode(fallback.backend, fallback.job, fallback.budget,
                                                 fallback.live_decoder_window_tokens,
                                                 fallback.provisional_decode != nullptr),
                       std::move(plan)};
}

namespace {

// Runs notify-send without a shell and waits a bounded time for it; every failure is ignored.
void run_notify_send(std::vector<std::string> notifier_args) {
  std::vector<std::string> args = {"notify-send"};
  for (auto& a : notifier_args) args.push_back(std::move(a));
  // Pointers are taken after args has its final size, because growing the vector moves the strings
  // and would leave earlier pointers dangling.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "notify-send", nullptr, nullptr, argv.data(), environ) != 0) return;
  // 100 polls with 50 ms sleeps give the child about 5 seconds.
  for (int i = 0; i < 100; ++i) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    // A result of 0 means the child is still running and EINTR is worth another poll. Any other
    // error ends the wait.
    if (r == pid || (r < 0 && errno != EINTR)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid, SIGKILL);
  int status = 0;
  // The killed child still has to be reaped, or it would remain as a zombie process.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

std::mutex alert_runner_mu;
FallbackAlertRunner alert_runner;  // guarded by alert_runner_mu; notify-send when empty

// Hands out a copy, so the alert runs without the lock held and a later change of runner does not
// affect it.
FallbackAlertRunner current_alert_runner() {
  std::lock_guard<std::mutex> g(alert_runner_mu);
  return alert_runner ? alert_runner : FallbackAlertRunner(run_notify_send);
}

}  // namespace

ScopedFallbackAlertRunner::ScopedFallbackAlertRunner(FallbackAlertRunner runner) {
  std::lock_guard<std::mutex> g(alert_runner_mu);
  alert_runner = std::move(runner);
}

ScopedFallbackAlertRunner::~ScopedFallbackAlertRunner() {
  std::lock_guard<std::mutex> g(alert_runner_mu);
  // Goes back to the notify-send default, not to a runner that was set before this one.
  alert_runner = nullptr;
}

kelvo::Json tap_refined_fallback_alert(bool enabled, const std::optional<std::string>& message, kelvo::Json value) {
  if (enabled && message) {
    // The text and the runner are copied into the closure here, because the detached thread can
    // outlive both the message reference and a scoped runner.
    auto thread = kelvo::spawn_named("cohere-fallback-alert", [text = *message, run = current_alert_runner()] {
      // The "--" ends option parsing, so a message that starts with a dash is still shown as text.
      run({"--", "Kelvo Cohere fallback", text});
    });
    if (thread.ok()) thread->detach();
  }
  return value;
}

std::string final_transcript(const FinalTranscriptInput& in) {
  // Silence wins over everything else, even an accepted refined text.
  if (in.voice_state == VoiceState::kNoSpeech) return std::string();
  // Refined and batch text is complete as it stands. Live draft text still has to be reconciled
  // with what the line last showed.
  if (in.refined_accepted || in.batch_mode) return std::string(in.decoded);
  return select_draft_final_transcript(in.decoded, in.last_snapshot_text, in.last_raw_candidate,
                                       in.final_full_recording, in.released_held_base);
}

kelvo::Json final_session_debug(const DraftDecodeJob& job, std::string_view raw_candidate,
                                std::string_view previous_candidate, std::string_view stable_snapshot) {
  kelvo::Json d = kelvo::Json::object();
  d["mode"] = job.batch_mode ? "batch" : "live";
  d["rawCandidate"] = kelvo::utf8_lossy(raw_candidate);
  d["previousCandidate"] = kelvo::utf8_lossy(previous_candidate);
  d["stableSnapshot"] = kelvo::utf8_lossy(stable_snapshot);
  d["liveFinalRecompute"] = job.final_full_recording;
  d["rawAudioBufferedSamples"] = job.raw_audio_buffered_samples;
  d["fullAudioBufferedSamples"] = job.full_audio_buffered_samples;
  d["audioSamplesTotal"] = job.audio_samples_total;
  return d;
}

void emit_activity_done_or_warn(const ActivityDoneRequest& request) {
  kelvo::Status st = request.emit();
  if (!st.ok()) {
    kelvo::warn("activity timestamp final unavailable; emitting transcription.done without activity.done",
                {{"error", st.error().to_string()}});
  }
}

}  // namespace libkelvo_core::session
