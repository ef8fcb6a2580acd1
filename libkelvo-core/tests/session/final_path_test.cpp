/*
 * Drives one final decode job through run_provisional_finish and finish_final on a fake draft
 * backend, then checks the events sent, the backend calls made and the line state left behind. The
 * provisional step comes first, and its text and decode result are handed to finish_final, which
 * settles on the refined text or on a draft fallback. Tests shape the outcome beforehand through
 * config_, job_, line_, the refined pass and the script in control_, then start the path. Several
 * tests run the path more than once in one body and call SetUp() again in between, so it matters
 * which members that call restores.
 */
#include "libkelvo_core/session/final_path.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "libkelvo_core/session/refined_pass.h"
#include "libkelvo_core/session/testing/scripted_refined_pass.h"
#include "session_test_support.h"

namespace libkelvo_core::session {
namespace {

using testing::FakeDraftBackend;
using testing::FakeDraftCall;
using testing::FakeDraftControl;
using testing::ScriptedRefinedFinalPass;
using testing::make_coded_audio;

// One final job through the final path on the fake draft backend: the test plays the decode
// worker (backend lock around the provisional finish, then the rest).
class SessionFinalPath : public ::testing::Test {
 protected:
  // Because tests also call this by hand between runs, it assigns and never relies on empty
  // members. It renews config_, backend_, the audio and voice fields of job_ and the three texts
  // of line_. It leaves sink_, refined_, outcome_, the provisional results, the job's language and
  // batch_mode, and line_.committed_sample_mark as the last run left them.
  void SetUp() override {
    auto backend = std::make_unique<FakeDraftBackend>(control_);
    // The config has to be taken while backend still owns the object; after the std::move below
    // the pointer is null.
    config_ = fake_serve_config(*backend);
    config_.model_variant = "4bit";
    backend_ = std::make_shared<SharedDraftBackend>(std::move(backend));
    // The live stream already holds the first two words; the final tail brings the third.
    const auto head = make_coded_audio({3, 4});
    const auto tail = make_coded_audio({5});
    // This only feeds the stream: tests that expect decode_calls() to be 0 hold although this call
    // came first, so it does not count as a decode.
    ASSERT_TRUE(backend_->backend->transcribe_pcm16_with_options(head, 16000, false, 0, {}).ok());
    job_.final = true;
    job_.final_full_recording = true;
    job_.commit_index = 6;
    job_.refined_recording_id = 2;
    job_.audio = head;
    // audio is the whole recording, and final_tail_audio repeats just its end. The expected
    // n_samples tells them apart: a one-shot re-read takes the whole, a realtime finish takes the
    // tail.
    job_.audio.insert(job_.audio.end(), tail.begin(), tail.end());
    job_.final_tail_audio = tail;
    job_.voice_state = VoiceState::kSpeech;
    job_.final_tail_voice = VoiceState::kSpeech;
    job_.audio_samples_total = job_.audio.size();
    // A successful final empties the wire and snapshot texts, so a rerun needs them put back.
    line_.last_wire_text = "w3 w4";
    line_.last_snapshot_text = "w3 w4";
    line_.last_raw_candidate = "w3 w4";
  }

  // Call this after SetUp() and after replacing refined_, since either would undo part of it. The
  // default language is the one code that catalog_ accepts.
  void use_refined(bool available, std::optional<std::string> language = "en") {
    config_.refined.available = available;
    config_.refined.status.reset();
    job_.language = std::move(language);
    refined_.active = job_.refined_recording_id;
  }

  // Runs the whole path; returns the failure, if any.
  std::optional<FinalPathFailure> run(RefinedFinalPass& refined, bool slow_decode_seen = false) {
    FinalPathEnv env{config_, *backend_, sink_, refined, catalog_, first_delta_, clock_};
    {
      // Held for the provisional finish only. The scope ends before finish_final, which is entered
      // with the mutex free.
      std::lock_guard<std::mutex> g(backend_->mu);
      if (auto f = run_provisional_finish(env, job_, 100, line_, slow_decode_seen, provisional_, provisional_decode_,
                                          wall_ms_)) {
        return f;
      }
    }
    // Copied now because finish_final can empty last_wire_text, and then the effect of the
    // provisional step alone could no longer be checked.
    wire_after_provisional_ = line_.last_wire_text;
    // If there was no provisional decode, finish_final gets a null pointer for it, not an empty
    // result.
    return finish_final(env, job_, 100, line_, slow_decode_seen, provisional_,
                        provisional_decode_ ? &*provisional_decode_ : nullptr, nullptr, outcome_);
  }

  // Expects exactly one done event in sink_, so a rerun must clear the sink first. The size check
  // is not fatal, hence the empty Json for a missing event instead of an out-of-range index.
  // Reading does not consume the event.
  kelvo::Json done() {
    auto d = sink_.of_type("transcription.done");
    EXPECT_EQ(d.size(), 1u);
    return d.empty() ? kelvo::Json() : d[0];
  }
  // Adds 1 for each reset and 0 for other calls. control_ outlives SetUp(), so a rerun does not
  // start the count afresh.
  size_t resets() {
    size_t n = 0;
    for (const auto& c : control_->calls()) n += c.kind == FakeDraftCall::Kind::kReset;
    return n;
  }

  // Shared with the backend made in SetUp(), so a test can still script failures and read the call
  // log after the backend has been moved away.
  std::shared_ptr<FakeDraftControl> control_ = std::make_shared<FakeDraftControl>();
  std::shared_ptr<SharedDraftBackend> backend_;
  ServeConfig config_;
  LanguagePredicate catalog_ = [](std::string_view code) { return code == "en"; };
  // Starts true so that a test can see the final path lower it.
  std::atomic<bool> first_delta_{true};
  kelvo::FakeClock clock_;
  RecordingSink sink_;
  DraftDecodeJob job_;
  DraftLineState line_;
  ScriptedRefinedFinalPass refined_;
  std::optional<std::string> provisional_;
  std::optional<DraftDecodeResult> provisional_decode_;
  std::string wire_after_provisional_;
  uint64_t wall_ms_ = 0;
  FinalOutcome outcome_;
};

// With no refined pass the draft writes the final. The order is provisional text, invalidation,
// done, and the configured status must turn up unchanged as the reason in the event, in both
// engine_meta keys and in the outcome.
TEST_F(SessionFinalPath, RefinedRuntimeUnavailable) {
  config_.refined.status = "insufficient_memory";
  NullRefinedPass refined;
  ASSERT_FALSE(run(refined).has_value());
  EXPECT_EQ(sink_.types(), (std::vector<std::string>{"transcription.provisional", "chunks.invalidated",
                                                     "transcription.done"}));
  const kelvo::Json p = sink_.of_type("transcription.provisional")[0];
  EXPECT_EQ(p["provisional_transcript"], "w3 w4 w5");
  EXPECT_EQ(p["replaces_segment"], "w3 w4");
  EXPECT_EQ(p["final"], false);
  EXPECT_EQ(wire_after_provisional_, "w3 w4");  // the provisional event does not move the wire text
  EXPECT_EQ(sink_.of_type("chunks.invalidated")[0]["reason"], "insufficient_memory");
  const kelvo::Json d = done();
  EXPECT_EQ(d["transcript"], "w3 w4 w5");  // the draft's full re-read
  // The done event replaces the provisional text, which is what was sent last, although
  // last_wire_text still read "w3 w4" when finish_final began.
  EXPECT_EQ(d["replaces_segment"], "w3 w4 w5");
  EXPECT_EQ(d["commit_index"], 6);
  EXPECT_FALSE(d.contains("solid_end"));
  EXPECT_EQ(d["engine_meta"]["finalAuthor"], "refine");
  EXPECT_EQ(d["engine_meta"]["finalAuthorReason"], "insufficient_memory");
  EXPECT_EQ(d["engine_meta"]["cohFallbackReason"], "insufficient_memory");
  EXPECT_EQ(outcome_.fallback_reason, "insufficient_memory");
  EXPECT_EQ(outcome_.session_debug["stableSnapshot"], "w3 w4 w5");
  // The one-shot re-read covers the whole recording.
  const auto calls = control_->calls();
  // The last call is the reset, so the re-read is the one before it.
  const auto& fallback = calls[calls.size() - 2];
  EXPECT_EQ(fallback.n_samples, job_.audio.size());
  EXPECT_FALSE(fallback.options.realtime);
  EXPECT_EQ(calls.back().kind, FakeDraftCall::Kind::kReset);
  // Only a final that got its done event out clears the line in these tests; after a failed decode
  // or emit the wire text is still there.
  EXPECT_TRUE(line_.last_wire_text.empty());
  EXPECT_TRUE(line_.last_snapshot_text.empty());
  EXPECT_FALSE(first_delta_.load());
}

// The refined text is accepted because it begins with the substituted prefix "W3 w4". That prefix
// is 5 characters long, which gives solid_end 5. With no provisional event sent, the replaced
// segment is the wire text.
TEST_F(SessionFinalPath, AcceptedRefinedTextStandsWithItsSolidEnd) {
  use_refined(true);
  job_.final_tail_audio.clear();  // no provisional finish
  refined_.substituted = "W3 w4";
  refined_.stop_results.push_back(std::string("W3 w4 w5."));
  line_.committed_sample_mark = 2560;
  ASSERT_FALSE(run(refined_).has_value());
  EXPECT_EQ(sink_.types(), std::vector<std::string>{"transcription.done"});
  const kelvo::Json d = done();
  EXPECT_EQ(d["transcript"], "W3 w4 w5.");
  EXPECT_EQ(d["solid_end"], 5);
  EXPECT_EQ(d["replaces_segment"], "w3 w4");
  EXPECT_EQ(d["engine_meta"]["finalAuthor"], "cohere");
  EXPECT_EQ(d["engine_meta"]["cohFallbackReason"], "none");
  // The refined stop receives the job's recording id, the wire text as solid_prefix and the
  // committed sample mark as draft_horizon. healthy is true in this run, which saw neither a slow
  // nor a failed decode.
  ASSERT_EQ(refined_.stop_calls.size(), 1u);
  const auto& call = refined_.stop_calls[0];
  EXPECT_EQ(call.recording_id, 2u);
  EXPECT_TRUE(call.healthy);
  EXPECT_EQ(call.solid_prefix, "w3 w4");
  EXPECT_EQ(call.draft_horizon, 2560u);
  EXPECT_EQ(control_->decode_calls(), 0u);  // no draft decode at all
  EXPECT_EQ(refined_.tentative_discards, 1u);
}

// Each row makes the refined pass unusable in a different way, and each must end in the draft's
// three words without a solid_end. The invalidation event is left out in the row where the pass
// already reports invalidated.
TEST_F(SessionFinalPath, FallbackReasonsAndTheirAnnouncements) {
  struct Row {
    const char* what;
    std::function<void(ScriptedRefinedFinalPass&, DraftDecodeJob&)> arrange;
    const char* reason;
    std::vector<std::string> events;
  } rows[] = {
      {"refined text off the substituted prefix",
       [](ScriptedRefinedFinalPass& r, DraftDecodeJob& j) {
         r.substituted = "W3";
         // "X3 w4" does not begin with "W3", so the text is refused although the stop itself
         // succeeded.
         r.stop_results.push_back(std::string("X3 w4"));
       },
       "solid_prefix_mismatch", {"chunks.invalidated", "transcription.done"}},
      {"stop assembly error with its causes",
       [](ScriptedRefinedFinalPass& r, DraftDecodeJob& j) {
         // The causes are joined with ": " in the order given, and the joined text becomes the
         // reason.
         r.stop_results.push_back(
             ScriptedRefinedFinalPass::error_chain({"Cohere chunk batch decode failed", "runtime closed"}));
       },
       "Cohere chunk batch decode failed: runtime closed", {"chunks.invalidated", "transcription.done"}},
      {"recording failed earlier",
       [](ScriptedRefinedFinalPass& r, DraftDecodeJob& j) {
         r.failure = "planner_error:bad";
         r.invalidated = true;
       },
       "planner_error:bad", {"transcription.done"}},
      {"no language",
       [](ScriptedRefinedFinalPass&, DraftDecodeJob& j) { j.language.reset(); },
       "unsupported_or_missing_language", {"chunks.invalidated", "transcription.done"}},
  };
  for (const auto& r : rows) {
    SetUp();
    sink_.clear();
    refined_ = ScriptedRefinedFinalPass{};
    outcome_ = FinalOutcome{};
    use_refined(true);
    refined_.substituted = "W3";
    job_.final_tail_audio.clear();
    // Comes after the defaults so that a row can override them, such as the language set by
    // use_refined.
    r.arrange(refined_, job_);
    ASSERT_FALSE(run(refined_).has_value()) << r.what;
    EXPECT_EQ(sink_.types(), r.events) << r.what;
    const kelvo::Json d = done();
    EXPECT_EQ(d["transcript"], "w3 w4 w5") << r.what;
    EXPECT_FALSE(d.contains("solid_end")) << r.what;
    EXPECT_EQ(d["engine_meta"]["cohFallbackReason"], r.reason) << r.what;
    // Two events mean the invalidation came first, and its reason has to agree with the one in
    // done.
    if (r.events.size() == 2) {
      EXPECT_EQ(sink_.events()[0]["reason"], r.reason) << r.what;
    }
  }
}

// No speech overrules the refined pass, which offers "Hello" both as prefix and as result. It does
// not lead to a draft decode either.
TEST_F(SessionFinalPath, NoVoiceGivesAnEmptyTranscriptWithoutDecodingAndNoStraySolidEnd) {
  use_refined(true);
  job_.voice_state = VoiceState::kNoSpeech;
  job_.final_tail_voice = VoiceState::kNoSpeech;
  refined_.substituted = "Hello";
  refined_.stop_results.push_back(std::string("Hello"));
  ASSERT_FALSE(run(refined_).has_value());
  const kelvo::Json d = done();
  EXPECT_EQ(d["transcript"], "");
  EXPECT_FALSE(d.contains("solid_end"));  // 5 does not fit "": left out
  EXPECT_EQ(control_->decode_calls(), 0u);
}

// When no provisional event has gone out, done must name the wire text as the replaced segment,
// whether the step was skipped or its decode failed.
TEST_F(SessionFinalPath, ProvisionalSkippedOrDroppedNamesTheWireText) {
  // A refined final is expected, the commit line is not blank and only 1 s lies past the mark.
  use_refined(true);
  refined_.line = "w3 w4";
  line_.committed_sample_mark = job_.audio_samples_total - 16000;
  refined_.stop_results.push_back(std::string("w3 w4 w5"));
  ASSERT_FALSE(run(refined_).has_value());
  EXPECT_TRUE(sink_.of_type("transcription.provisional").empty());
  EXPECT_EQ(done()["replaces_segment"], "w3 w4");

  // Slow decode seen: the provisional finish runs regardless; a failing decode is dropped.
  SetUp();
  sink_.clear();
  refined_ = ScriptedRefinedFinalPass{};
  use_refined(true);
  refined_.line = "w3 w4";
  line_.committed_sample_mark = job_.audio_samples_total;
  // The failure stays inside the provisional step: run() still returns no failure and the done
  // event is sent.
  control_->push_script(testing::script::Fail{"stream broke"});
  ASSERT_FALSE(run(refined_, /*slow_decode_seen=*/true).has_value());
  EXPECT_TRUE(sink_.of_type("transcription.provisional").empty());
  // The refined stop is told that the draft had trouble in this run; an undisturbed run passes
  // true.
  EXPECT_FALSE(refined_.stop_calls.back().healthy);
  EXPECT_EQ(done()["replaces_segment"], "w3 w4");
}

// The pass maps "w3 w4" to "W3 W4", so the draft's "w3 w4 w5" goes out as "W3 W4 w5", with
// solid_end 5 for the length of the refined part. Since that wording was sent, done must name it,
// and not the raw draft text, as the segment it replaces.
TEST_F(SessionFinalPath, ProvisionalShowsTheRefinedWording) {
  use_refined(true);
  refined_.projected_from = "w3 w4";
  refined_.projected_prefix = "W3 W4";
  refined_.substituted = "W3 W4";
  refined_.stop_results.push_back(std::string("W3 W4 w5"));
  ASSERT_FALSE(run(refined_).has_value());
  const kelvo::Json p = sink_.of_type("transcription.provisional")[0];
  EXPECT_EQ(p["provisional_transcript"], "W3 W4 w5");
  EXPECT_EQ(p["solid_end"], 5);
  EXPECT_EQ(done()["replaces_segment"], "W3 W4 w5");
  EXPECT_EQ(done()["solid_end"], 5);
}

// A failed fallback decode is reported as an error event and in outcome_, while run() itself
// returns no failure. The backend is still reset once.
TEST_F(SessionFinalPath, FailedFallbackDecodeSendsABackendErrorAndNoDone) {
  config_.refined.status = "insufficient_memory";
  // Without a tail no provisional decode runs, which leaves the scripted failure below for the
  // fallback decode.
  job_.final_tail_audio.clear();
  control_->push_script(testing::script::Fail{"decoder exploded"});
  NullRefinedPass refined;
  ASSERT_FALSE(run(refined).has_value());
  EXPECT_TRUE(outcome_.decode_failed);
  EXPECT_FALSE(outcome_.done_sent);
  EXPECT_EQ(sink_.types(), (std::vector<std::string>{"chunks.invalidated", "error"}));
  const kelvo::Json e = sink_.of_type("error")[0];
  EXPECT_EQ(e["error"]["code"], "backend_error");
  EXPECT_NE(e["error"]["message"].get<std::string>().find("backend transcription error: "), std::string::npos);
  EXPECT_EQ(resets(), 1u);
  EXPECT_EQ(line_.last_wire_text, "w3 w4");  // the line waits for the per-recording reset
}

// No provisional event is sent in this mode, even though the job still carries a tail with speech.
TEST_F(SessionFinalPath, BatchFinalTakesTheDecodedTextAsIs) {
  config_.refined.status = "insufficient_memory";
  job_.batch_mode = true;
  job_.final_full_recording = false;
  NullRefinedPass refined;
  ASSERT_FALSE(run(refined).has_value());
  EXPECT_TRUE(sink_.of_type("transcription.provisional").empty());
  EXPECT_EQ(done()["transcript"], "w3 w4 w5");
  EXPECT_EQ(outcome_.session_debug["mode"], "batch");
}

// The draft fallback re-decodes the recording only when the backend predicts the re-decode
// within the bound; past it, or with the provisional decode failed or not run, the text is the
// realtime final decode over the streamed rows. Either way the fallback is announced as before.
TEST_F(SessionFinalPath, DraftFallbackTextWithinAndPastTheRedecodeBound) {
  enum class Provisional { kRan, kFailed, kSkipped };
  struct Row {
    const char* what;
    // The bound is 2000 ms and belongs to the allowed range: 1500 and 2000 re-decode, 2001 does
    // not. Without a prediction the re-decode is chosen as well.
    std::optional<uint64_t> predicted_ms;
    // Past the bound this decides what is left to do. After kRan the decoded text is reused and no
    // call follows. After kFailed the stream already has the tail, so the call carries 0 samples
    // and still yields "w5". After kSkipped the tail has not been fed and goes in with the final
    // decode.
    Provisional provisional;
    const char* text;  // draftFallbackText
    const char* why;
    // The fallback's own backend call: a one-shot over the recording, a realtime final decode
    // with the tail (or, after a failed provisional decode, without it), or none.
    enum class Call { kOneShot, kRealtimeWithTail, kRealtimeWithoutTail, kNone } call;
  } rows[] = {
      {"no measured speed", std::nullopt, Provisional::kRan, "redecode", "no_measured_speed", Row::Call::kOneShot},
      {"within the bound", 1500, Provisional::kRan, "redecode", "predicted_within_bound", Row::Call::kOneShot},
      {"exactly the bound", 2000, Provisional::kRan, "redecode", "predicted_within_bound", Row::Call::kOneShot},
      {"past the bound, provisional decode ran", 2001, Provisional::kRan, "realtime_final", "predicted_over_bound",
       Row::Call::kNone},
      {"past the bound, provisional decode failed", 90000, Provisional::kFailed, "realtime_final",
       "predicted_over_bound", Row::Call::kRealtimeWithoutTail},
      {"past the bound, no provisional decode", 90000, Provisional::kSkipped, "realtime_final",
       "predicted_over_bound", Row::Call::kRealtimeWithTail},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    SetUp();
    sink_.clear();
    outcome_ = FinalOutcome{};
    // In a row that skips the provisional decode, a result left by an earlier row would be handed
    // to finish_final as if it were current.
    provisional_decode_.reset();
    config_.refined.status = "insufficient_memory";
    control_->set_predicted_one_shot_ms(r.predicted_ms);
    // A silent tail is enough to skip the provisional decode. voice_state stays kSpeech, so the
    // transcript is not emptied.
    if (r.provisional == Provisional::kSkipped) job_.final_tail_voice = VoiceState::kNoSpeech;
    if (r.provisional == Provisional::kFailed) control_->push_script(testing::script::Fail{"stream broke"});
    // The log in control_ runs on over all rows. Counting after SetUp() separates this row's job
    // from everything before it.
    const size_t calls_before = control_->calls().size();
    NullRefinedPass refined;
    ASSERT_FALSE(run(refined).has_value());
    const kelvo::Json d = done();
    EXPECT_EQ(d["transcript"], "w3 w4 w5");
    const kelvo::Json& meta = d["engine_meta"];
    EXPECT_EQ(meta["cohFallbackReason"], "insufficient_memory");
    EXPECT_EQ(meta["draftFallbackText"], r.text);
    EXPECT_EQ(meta["draftFallbackTextReason"], r.why);
    // A missing prediction is left out of the metadata, not reported as zero or null.
    EXPECT_EQ(meta.contains("draftRedecodePredictedMs"), r.predicted_ms.has_value());
    if (r.predicted_ms) {
      EXPECT_EQ(meta["draftRedecodePredictedMs"], *r.predicted_ms);
      EXPECT_EQ(meta["draftRedecodeBoundMs"], 2000);
    }
    EXPECT_EQ(sink_.of_type("chunks.invalidated").size(), 1u);
    EXPECT_EQ(outcome_.fallback_reason, "insufficient_memory");

    // The calls of this job: the provisional decode when admitted, the fallback's, the reset.
    std::vector<FakeDraftCall> calls = control_->calls();
    calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(calls_before));
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().kind, FakeDraftCall::Kind::kReset);
    calls.pop_back();
    if (r.provisional != Provisional::kSkipped) {
      ASSERT_FALSE(calls.empty());
      // The provisional decode takes the tail, not the whole recording. It is removed here so that
      // only the fallback's own call remains to be checked.
      EXPECT_TRUE(calls.front().options.realtime);
      EXPECT_EQ(calls.front().n_samples, job_.final_tail_audio.size());
      calls.erase(calls.begin());
    }
    if (r.call == Row::Call::kNone) {
      EXPECT_TRUE(calls.empty());
      continue;
    }
    ASSERT_EQ(calls.size(), 1u);
    const FakeDraftCall& c = calls[0];
    EXPECT_TRUE(c.decode);
    EXPECT_TRUE(c.options.final_decode);
    EXPECT_EQ(c.max_new_tokens, 100u);
    if (r.call == Row::Call::kOneShot) {
      EXPECT_FALSE(c.options.realtime);
      EXPECT_EQ(c.n_samples, job_.audio.size());
    } else {
      EXPECT_TRUE(c.options.realtime);
      EXPECT_EQ(c.options.decoder_window_tokens, std::optional<size_t>(340));
      EXPECT_EQ(c.n_samples, r.call == Row::Call::kRealtimeWithTail ? job_.final_tail_audio.size() : 0u);
    }
  }
}

// With no streamed rows to finish from, even a predicted 90000 ms, far over the bound, leads to a
// one-shot decode, and the prediction is not reported.
TEST_F(SessionFinalPath, DraftFallbackWithoutStreamedRowsReDecodesWhateverThePrediction) {
  config_.refined.status = "insufficient_memory";
  control_->set_predicted_one_shot_ms(90000);
  job_.batch_mode = true;
  job_.final_full_recording = false;
  NullRefinedPass refined;
  ASSERT_FALSE(run(refined).has_value());
  const kelvo::Json meta = done()["engine_meta"];
  EXPECT_EQ(meta["draftFallbackText"], "redecode");
  EXPECT_EQ(meta["draftFallbackTextReason"], "no_streamed_rows");
  EXPECT_FALSE(meta.contains("draftRedecodePredictedMs"));
  const auto calls = control_->calls();
  EXPECT_FALSE(calls[calls.size() - 2].options.realtime);

  // An accepted refined text is no fallback: none of the keys.
  SetUp();
  sink_.clear();
  refined_ = ScriptedRefinedFinalPass{};
  use_refined(true);
  job_.final_tail_audio.clear();
  refined_.stop_results.push_back(std::string("w3 w4 w5."));
  ASSERT_FALSE(run(refined_).has_value());
  EXPECT_FALSE(done()["engine_meta"].contains("draftFallbackText"));
}

// Unlike a decode failure, an emit failure is returned to the caller.
TEST_F(SessionFinalPath, AFailedDoneEmitEndsTheWorker) {
  config_.refined.status = "insufficient_memory";
  job_.final_tail_audio.clear();
  NullRefinedPass refined;
  FinalPathEnv env{config_, *backend_, sink_, refined, catalog_, first_delta_, clock_};
  sink_.set_failing(true);
  // Called directly with no provisional result, so finish_final alone meets the failing sink.
  auto f = finish_final(env, job_, 100, line_, false, std::nullopt, nullptr, nullptr, outcome_);
  ASSERT_TRUE(f.has_value());
  EXPECT_FALSE(f->record_check);
  EXPECT_FALSE(outcome_.done_sent);
  EXPECT_EQ(line_.last_wire_text, "w3 w4");
}

}  // namespace
}  // namespace libkelvo_core::session
