/*
 * Checks the choices made when a recording stops: whether a provisional transcript may go out
 * first, whether the refined text is accepted or the draft backend reads the audio again, and
 * which text becomes the final transcript. The plain rules are run as tables of inputs and wanted
 * results. The fallback tests share a fixture with a scripted refined pass, a fake draft backend
 * and a recording sink, so each decision can be checked together with its side effects: failure
 * reasons, chunks.invalidated events, tail trim data and decode calls. The last tests cover the
 * fallback alert, the pass used when there is no refined model, and the debug fields of the final
 * response.
 */
#include "libkelvo_core/session/final_decision.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include <memory>

#include "libkelvo_core/session/refined_pass.h"
#include "libkelvo_core/session/testing/scripted_refined_pass.h"
#include "session_test_support.h"

namespace libkelvo_core::session {
namespace {

using testing::FakeDraftBackend;
using testing::FakeDraftControl;
using testing::ScriptedRefinedFinalPass;
using testing::make_coded_audio;
using testing::word_for_code;

// A baseline that is admitted, with 100000 samples of new audio past the mark. Rows start from a
// fresh copy and change only what they test, so a changed result can be put down to that change.
ProvisionalAdmission live_final() {
  ProvisionalAdmission a;
  a.refine_enabled = true;
  a.runtime_available = true;
  a.commit_line = "hello there";
  a.audio_samples_total = 100000;
  a.committed_sample_mark = 0;
  a.final_full_recording = true;
  a.final_tail_audio_empty = false;
  a.final_tail_voice = VoiceState::kSpeech;
  return a;
}

TEST(SessionFinalProvisional, AdmissionTable) {
  // The rows without captures convert to plain function pointers. The limit is 33600 samples past
  // the mark, 2.1 s at 16000 a second: a mark of 66400 out of 100000 is admitted, and 66401 is
  // refused.
  struct Row {
    const char* what;
    void (*change)(ProvisionalAdmission&);
    bool admitted;
  } rows[] = {
      {"enough new audio", [](ProvisionalAdmission&) {}, true},
      {"1 s past the mark with a refined final expected",
       [](ProvisionalAdmission& a) { a.committed_sample_mark = a.audio_samples_total - 16000; }, false},
      {"exactly 33600 past the mark",
       [](ProvisionalAdmission& a) { a.committed_sample_mark = a.audio_samples_total - 33600; }, true},
      {"33599 past the mark", [](ProvisionalAdmission& a) { a.committed_sample_mark = a.audio_samples_total - 33599; },
       false},
      {"blank commit line", [](ProvisionalAdmission& a) {
         // With the mark at the total there is no new audio, so the sample rule alone would
         // refuse. Admission here has to come from the blank line.
         a.committed_sample_mark = a.audio_samples_total;
         a.commit_line = " \t";
       }, true},
      {"slow decode seen", [](ProvisionalAdmission& a) {
         // Again no new audio: a slow decode seen earlier is enough by itself.
         a.committed_sample_mark = a.audio_samples_total;
         a.slow_decode_seen = true;
       }, true},
      {"runtime unavailable", [](ProvisionalAdmission& a) {
         // No refined final can follow without the runtime, so the amount of new audio does not
         // matter.
         a.committed_sample_mark = a.audio_samples_total;
         a.runtime_available = false;
       }, true},
      {"batch mode", [](ProvisionalAdmission& a) { a.batch_mode = true; }, false},
      {"not a whole-recording final", [](ProvisionalAdmission& a) { a.final_full_recording = false; }, false},
      {"empty final tail", [](ProvisionalAdmission& a) { a.final_tail_audio_empty = true; }, false},
      {"no speech in the final tail", [](ProvisionalAdmission& a) { a.final_tail_voice = VoiceState::kNoSpeech; },
       false},
      {"no evidence for the final tail", [](ProvisionalAdmission& a) { a.final_tail_voice = VoiceState::kNoEvidence; },
       true},
  };
  for (const auto& r : rows) {
    ProvisionalAdmission a = live_final();
    r.change(a);
    EXPECT_EQ(provisional_finish_admitted(a), r.admitted) << r.what;
  }
}

TEST(SessionFinalProvisional, PayloadKeysAndSolidEnd) {
  // The payload goes through the typed event and back to text, so this checks that the record
  // accepts it as well as the order of the keys. The solid end of 6 is a byte offset: "héllo" has
  // five letters, but the accented one takes two bytes.
  auto record = events::TranscriptionProvisionalEvent::try_from(
      transcription_provisional_payload("héllo world", "héllo", 9, 6));
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(events::event_json(events::Event(*record)),
            R"({"type":"transcription.provisional","provisional_transcript":"héllo world","replaces_segment":"héllo",)"
            R"("commit_index":9,"final":false,"provisional":true,"authoritative":false,"revision":"replace",)"
            R"("solid_end":6,"preview_hypothesis_suffix":""})");
  // Off a character boundary, or past the end: left out, never a crash.
  EXPECT_FALSE(transcription_provisional_payload("héllo", "", 1, 2).contains("solid_end"));
  EXPECT_FALSE(transcription_provisional_payload("", "", 1, 3).contains("solid_end"));
  EXPECT_FALSE(transcription_provisional_payload("abc", "", 1, std::nullopt).contains("solid_end"));
  // An offset equal to the length is a valid boundary and is kept, unlike one past the end.
  EXPECT_EQ(transcription_provisional_payload("abc", "", 1, 3)["solid_end"], 3);
}

TEST(SessionFinalDecision, StopUnavailableReasons) {
  // The catalog compares codes exactly, which is why "En" below is refused.
  const LanguagePredicate catalog = [](std::string_view c) { return c == "en"; };
  RefinedChunkConfig c;
  c.enabled = true;
  c.available = false;
  // With no status to report, an unavailable pass gives this general reason even though enabled is
  // true. Once a status is set, it becomes the reason.
  EXPECT_EQ(refined_stop_unavailable(c, "en", catalog)->to_string(), "feature_disabled");
  c.status = "insufficient_memory";
  EXPECT_EQ(refined_stop_unavailable(c, "en", catalog)->to_string(), "insufficient_memory");
  c.available = true;
  c.status.reset();
  EXPECT_FALSE(refined_stop_unavailable(c, "en", catalog).has_value());
  EXPECT_EQ(refined_stop_unavailable(c, "En", catalog)->to_string(), "unsupported_or_missing_language");
  EXPECT_EQ(refined_stop_unavailable(c, std::nullopt, catalog)->to_string(), "unsupported_or_missing_language");
  // A null predicate supports no language, so it has to be tested before it is called.
  EXPECT_EQ(refined_stop_unavailable(c, "en", nullptr)->to_string(), "unsupported_or_missing_language");
}

TEST(SessionFinalDecision, StopSolidPrefixDropsTheVolatileSuffix) {
  EXPECT_EQ(stop_solid_prefix("hello wor", std::nullopt), "hello wor");
  // The offset is where the solid part ends: the 9 bytes of the line less the 4 of " wor" leave 5,
  // which is "hello". An offset past the end, as in the last check, keeps the whole line.
  EXPECT_EQ(stop_solid_prefix("hello wor", DraftCommitFrontier{" wor", "held_word_volatile_suffix", 5}), "hello");
  EXPECT_EQ(stop_solid_prefix("hé", DraftCommitFrontier{"", "candidate_extension", 2}), "hé");  // off a boundary
  EXPECT_EQ(stop_solid_prefix("ab", DraftCommitFrontier{"", "candidate_extension", 9}), "ab");
}

// Only a cut that really took effect is rewritten, that is, mode "on" with wouldCut true. Shadow
// mode keeps its data because nothing was cut there, and a missing reason is added. An absent
// value stays absent.
TEST(SessionFinalDecision, TailTrimBypassTable) {
  struct Row {
    const char* before;
    const char* after;
  } rows[] = {
      {R"({"mode":"on","wouldCut":true,"reason":"cut"})", R"({"mode":"on","wouldCut":false,"reason":"fallback_bypass"})"},
      {R"({"mode":"shadow","wouldCut":true,"reason":"cut"})", R"({"mode":"shadow","wouldCut":true,"reason":"cut"})"},
      {R"({"mode":"on","wouldCut":false,"reason":"speech"})", R"({"mode":"on","wouldCut":false,"reason":"speech"})"},
      {R"({"mode":"on","wouldCut":true})", R"({"mode":"on","wouldCut":false,"reason":"fallback_bypass"})"},
  };
  for (const auto& r : rows) {
    std::optional<kelvo::Json> t = kelvo::Json::parse(r.before);
    mark_tail_trim_fallback_bypass(t);
    EXPECT_EQ(kelvo::write_json_compact(*t), r.after) << r.before;
  }
  std::optional<kelvo::Json> none;
  mark_tail_trim_fallback_bypass(none);
  EXPECT_FALSE(none.has_value());
}

// Resolves a stop for recording 7, which is also the active one unless a test says otherwise. The
// refined pass, sink and backend are real members, so a test can look at their state after the
// decision.
class SessionFinalFallback : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_ = std::make_shared<SharedDraftBackend>(std::make_unique<FakeDraftBackend>(control_));
    job_.final = true;
    // The fake backend answers coded audio with one word per code when no script is waiting.
    // Getting the words for 3 and 4 back therefore proves that this job's own audio was decoded.
    job_.audio = make_coded_audio({3, 4});
    job_.voice_state = VoiceState::kSpeech;
    refined_.active = 7;
  }
  // The stop result is the refined text or the error that replaced it. The 100 is the token budget
  // for a fallback decode, and the mismatch test looks for it in the recorded call.
  RefinedDecision resolve(kelvo::Result<std::string> stop, uint64_t recording = 7, bool head_speech_on = true) {
    return resolve_refined_authoritative(refined_, recording, std::move(stop), nullptr, sink_,
                                         RefinedFallbackInputs{*backend_, job_, 100, head_speech_on});
  }
  std::vector<std::string> invalidations() {
    std::vector<std::string> out;
    for (const auto& e : sink_.of_type("chunks.invalidated")) out.push_back(e["reason"].get<std::string>());
    return out;
  }
  std::string draft_text() { return word_for_code(3) + " " + word_for_code(4); }

  std::shared_ptr<FakeDraftControl> control_ = std::make_shared<FakeDraftControl>();
  std::shared_ptr<SharedDraftBackend> backend_;
  DraftDecodeJob job_;
  ScriptedRefinedFinalPass refined_;
  RecordingSink sink_;
};

TEST_F(SessionFinalFallback, RefinedTextExtendingTheSubstitutedPrefixIsAccepted) {
  refined_.substituted = "Hello";
  // Text equal to the substituted prefix counts as extending it. Accepting has no side effects: no
  // decode, no recorded failure and no event.
  for (const char* text : {"Hello", "Hello there."}) {
    RefinedDecision d = resolve(std::string(text));
    ASSERT_TRUE(std::holds_alternative<AcceptedRefinedText>(d)) << text;
    EXPECT_EQ(std::get<AcceptedRefinedText>(d).text, text);
  }
  EXPECT_EQ(control_->decode_calls(), 0u);
  EXPECT_TRUE(refined_.fail_reasons.empty());
  EXPECT_TRUE(sink_.events().empty());
  refined_.substituted.clear();  // nothing substituted: anything goes, even ""
  EXPECT_TRUE(std::holds_alternative<AcceptedRefinedText>(resolve(std::string())));
}

TEST_F(SessionFinalFallback, MismatchFailsTheRecordingAndReReadsWithTheDraft) {
  refined_.substituted = "Hello";
  refined_.tail_trim = kelvo::Json{{"mode", "on"}, {"wouldCut", true}};
  // Differs from "Hello" in the fifth letter, so text already shown to the user would be
  // contradicted.
  RefinedDecision d = resolve(std::string("Hellp there"));
  ASSERT_TRUE(std::holds_alternative<DraftFallback>(d));
  const auto& f = std::get<DraftFallback>(d);
  EXPECT_EQ(f.reason, "solid_prefix_mismatch");
  ASSERT_TRUE(f.result.ok());
  EXPECT_EQ(f.result->value_or(""), draft_text());
  EXPECT_EQ(invalidations(), std::vector<std::string>{"solid_prefix_mismatch"});
  // The draft read the untrimmed audio, so the trim data must no longer claim a cut.
  EXPECT_EQ((*refined_.tail_trim)["reason"], "fallback_bypass");
  EXPECT_FALSE(refined_.solid_end().has_value());  // the recording no longer sends a solid end
  auto calls = control_->calls();
  ASSERT_FALSE(calls.empty());
  const auto& c = calls.back();
  // The fallback takes the whole recording as a final decode with no realtime mode and no token
  // window, unlike the partial decodes.
  EXPECT_EQ(c.n_samples, job_.audio.size());
  EXPECT_TRUE(c.decode);
  EXPECT_EQ(c.max_new_tokens, 100u);
  EXPECT_FALSE(c.options.realtime);
  EXPECT_FALSE(c.options.decoder_window_tokens.has_value());
  EXPECT_TRUE(c.options.final_decode);
}

TEST_F(SessionFinalFallback, EmptyRefinedTextAfterHeardSpeechInADiscountedHeadFallsBack) {
  // The fallback needs three things at once: empty refined text, a head whose speech check is off,
  // and speech found in the audio. The accepted rows each remove one of them, so empty text alone
  // is a valid answer.
  struct Row {
    const char* what;
    const char* text;
    bool head_speech_on;
    VoiceState voice;
    const char* reason;  // nullptr: accepted
  } rows[] = {
      {"empty, head discounted, speech heard", "", false, VoiceState::kSpeech, "empty_refined_text_with_speech"},
      {"empty, start sound checked", "", true, VoiceState::kSpeech, nullptr},
      {"empty, no speech in the evidence", "", false, VoiceState::kNoSpeech, nullptr},
      {"empty, no evidence", "", false, VoiceState::kNoEvidence, nullptr},
      {"text, head discounted, speech heard", "Hi.", false, VoiceState::kSpeech, nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // A failed recording is announced only once and its reasons pile up, so each row gets a fresh
    // pass. That also clears the active recording, which has to be set again.
    refined_ = ScriptedRefinedFinalPass{};
    refined_.active = 7;
    job_.voice_state = r.voice;
    RefinedDecision d = resolve(std::string(r.text), 7, r.head_speech_on);
    if (!r.reason) {
      ASSERT_TRUE(std::holds_alternative<AcceptedRefinedText>(d));
      EXPECT_EQ(std::get<AcceptedRefinedText>(d).text, r.text);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<DraftFallback>(d));
    EXPECT_EQ(std::get<DraftFallback>(d).reason, r.reason);
    EXPECT_EQ(std::get<DraftFallback>(d).result->value_or(""), draft_text());
    EXPECT_EQ(refined_.fail_reasons, std::vector<std::string>{r.reason});
  }
}

TEST_F(SessionFinalFallback, ReasonsCarryTheWholeCauseChain) {
  struct Row {
    // Causes are listed from the outermost inwards and joined with a colon and a space. The three
    // rows run on one recording without a reset, which the checks after the loop depend on.
    std::vector<std::string> chain;
    const char* reason;
  } rows[] = {
      {{"feature_disabled"}, "feature_disabled"},
      {{"Cohere chunk batch decode failed", "runtime closed"}, "Cohere chunk batch decode failed: runtime closed"},
      {{"a", "b", "c"}, "a: b: c"},
  };
  for (const auto& r : rows) {
    RefinedDecision d = resolve(ScriptedRefinedFinalPass::error_chain(r.chain));
    ASSERT_TRUE(std::holds_alternative<DraftFallback>(d));
    EXPECT_EQ(std::get<DraftFallback>(d).reason, r.reason);
  }
  // Later failures of the recording update the reason but announce nothing new.
  EXPECT_EQ(invalidations(), std::vector<std::string>{"feature_disabled"});
  EXPECT_EQ(refined_.telemetry().fallback_reason, "a: b: c");
}

TEST_F(SessionFinalFallback, AnotherActiveRecordingIsLeftAloneButTheDraftStillReReads) {
  refined_.tail_trim = kelvo::Json{{"mode", "on"}, {"wouldCut", true}};
  // Recording 7 is active, so a failure of recording 6 must not mark it as failed, send an event
  // or touch its trim data. The audio of the job is still decoded by the draft.
  RefinedDecision d = resolve(kelvo::Error::msg("chunk recording state missing"), /*recording=*/6);
  ASSERT_TRUE(std::holds_alternative<DraftFallback>(d));
  EXPECT_EQ(std::get<DraftFallback>(d).result->value_or(""), draft_text());
  EXPECT_TRUE(refined_.fail_reasons.empty());
  EXPECT_TRUE(invalidations().empty());
  EXPECT_EQ((*refined_.tail_trim)["wouldCut"], true);
  refined_.active.reset();  // no active recording: this one is failed
  resolve(kelvo::Error::msg("chunk recording state missing"), 6);
  EXPECT_EQ(invalidations(), std::vector<std::string>{"chunk recording state missing"});
}

TEST_F(SessionFinalFallback, NoVoiceGivesEmptyTextWithoutADecode) {
  job_.voice_state = VoiceState::kNoSpeech;
  DraftDecodeResult r = run_refined_fallback(*backend_, job_, 100);
  ASSERT_TRUE(r.ok());
  // The result is a success holding an empty string, which is not the same as a success holding
  // nothing.
  EXPECT_EQ(*r, std::optional<std::string>(""));
  EXPECT_EQ(control_->decode_calls(), 0u);
  job_.voice_state = VoiceState::kNoEvidence;  // no evidence: re-read
  EXPECT_EQ(run_refined_fallback(*backend_, job_, 100)->value_or(""), draft_text());
}

TEST_F(SessionFinalFallback, BackendFailuresComeBackAsErrors) {
  control_->push_script(testing::script::Fail{"decoder exploded"});
  DraftDecodeResult r = run_refined_fallback(*backend_, job_, 100);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().to_string().find("decoder exploded"), std::string::npos);
  // Tested last because the flag stays set. The failure comes back as an error result, not as a
  // crash.
  backend_->poisoned = true;
  DraftDecodeResult p = run_refined_fallback(*backend_, job_, 100);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().to_string(), "backend lock poisoned");
}

TEST(SessionFinalDecision, FinalTranscriptRules) {
  // Rows go by precedence. No speech gives empty text even when refined text was accepted.
  // Accepted text is then used as it is, spaces included, and batch mode returns its decode even
  // if blank. A live decode gives way, when blank, to the line, then to the raw candidate, and is
  // returned itself when those are blank too.
  struct Row {
    const char* what;
    FinalTranscriptInput in;
    const char* transcript;
  } rows[] = {
      {"no voice", {false, VoiceState::kNoSpeech, true, "refined", "snap", "raw", true, std::nullopt}, ""},
      {"accepted refined text", {false, VoiceState::kSpeech, true, " Refined. ", "snap", "raw", true, std::nullopt},
       " Refined. "},
      {"batch takes the decode", {true, VoiceState::kSpeech, false, "  ", "snap", "raw", false, std::nullopt}, "  "},
      {"live decode with text", {false, VoiceState::kSpeech, false, "draft text", "snap", "raw", true, std::nullopt},
       "draft text"},
      {"blank decode falls back to the line", {false, VoiceState::kSpeech, false, " ", "snap", "raw", true, std::nullopt},
       "snap"},
      {"then the raw candidate", {false, VoiceState::kSpeech, false, "", "", "raw", true, std::nullopt}, "raw"},
      {"else the decode itself", {false, VoiceState::kNoEvidence, false, " ", "", "\t", true, std::nullopt}, " "},
  };
  for (const auto& r : rows) EXPECT_EQ(final_transcript(r.in), r.transcript) << r.what;
}

TEST(SessionFinalDecision, FallbackAlertLeavesTheValueUnchanged) {
  const kelvo::Json v = kelvo::Json{{"type", "response.done"}};
  // The alert needs both a fallback and a reason; each call here lacks one of them. The value is
  // handed back unchanged either way, so the call can sit inside an expression that builds the
  // response.
  EXPECT_EQ(tap_refined_fallback_alert(false, "solid_prefix_mismatch", v), v);
  EXPECT_EQ(tap_refined_fallback_alert(true, std::nullopt, v), v);
}

TEST(SessionFinalDecision, FallbackAlertRunsTheNotifierWithTheReason) {
  // Declared before the runner, so it is destroyed after it and the captured reference stays valid
  // while the runner is installed.
  std::promise<std::vector<std::string>> seen;
  ScopedFallbackAlertRunner runner([&seen](std::vector<std::string> args) { seen.set_value(std::move(args)); });
  const kelvo::Json v = kelvo::Json{{"type", "response.done"}};
  EXPECT_EQ(tap_refined_fallback_alert(true, "solid_prefix_mismatch", v), v);
  auto got = seen.get_future();
  // The notifier may run on another thread, so the wait is bounded to keep a missing call from
  // hanging the test.
  ASSERT_EQ(got.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(got.get(), (std::vector<std::string>{"--", "Kelvo Cohere fallback", "solid_prefix_mismatch"}));
}

TEST(SessionFinalDecision, NullRefinedPassAnnouncesEachRecordingsFirstFailureOnce) {
  // This pass never has a solid end and its stop gives an error, so a caller always ends up with
  // the draft.
  NullRefinedPass pass;
  RecordingSink sink;
  EXPECT_FALSE(pass.solid_end().has_value());
  EXPECT_FALSE(pass.assemble_stop_with_tail_trim(1, true, "", 0, TailTrimMode::On, sink).ok());
  pass.fail(1, "model_artifact_missing", nullptr, sink);
  // A second failure replaces the reason in the telemetry but sends no second event.
  pass.fail(1, "solid_prefix_mismatch", nullptr, sink);
  EXPECT_EQ(sink.of_type("chunks.invalidated").size(), 1u);
  EXPECT_EQ(pass.telemetry().fallback_reason, "solid_prefix_mismatch");
  // The reset clears the reason, and the failure of recording 2 is announced afresh, taking the
  // count from 1 to 2.
  pass.reset(1);
  EXPECT_FALSE(pass.telemetry().fallback_reason.has_value());
  pass.fail(2, "model_artifact_missing", nullptr, sink);
  EXPECT_EQ(sink.of_type("chunks.invalidated").size(), 2u);
}

TEST(SessionFinalDecision, FinalDebugBase) {
  DraftDecodeJob job;
  job.final_full_recording = true;
  job.raw_audio_buffered_samples = 5;
  job.full_audio_buffered_samples = 6;
  job.audio_samples_total = 7;
  // Compared as text, so the order of the keys is fixed too. The final_full_recording flag appears
  // as liveFinalRecompute, and the sample counts 5, 6 and 7 differ so that a swap would show.
  EXPECT_EQ(kelvo::write_json_compact(final_session_debug(job, "raw", "prev", "stable")),
            R"({"mode":"live","rawCandidate":"raw","previousCandidate":"prev","stableSnapshot":"stable",)"
            R"("liveFinalRecompute":true,"rawAudioBufferedSamples":5,"fullAudioBufferedSamples":6,"audioSamplesTotal":7})");
}

}  // namespace
}  // namespace libkelvo_core::session
