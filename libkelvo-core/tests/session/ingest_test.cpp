/*
 * Feeds client commands as JSON text straight into the ingest and checks its three outcomes: the
 * session's state, the events in the recording sink and the jobs left in the decode queue.
 * Commands pass through feed, and drain stands in for the worker by taking the jobs out. When a
 * test drains therefore decides whether a later commit finds jobs waiting, and so whether they are
 * coalesced, evicted or the commit is refused. The clock moves only when a test advances it, which
 * makes the timing fields exact. Tables whose rows must not affect each other replace session_ for
 * each row, while config_ keeps what the last row set.
 */
#include <gtest/gtest.h>

#include <memory>

#include "kelvo/warning.h"
#include "libkelvo_core/session/realtime_session.h"
#include "session_test_support.h"

namespace libkelvo_core::session {
namespace {

using testing::FakeDraftBackend;
using testing::FakeDraftControl;

// One session fed command by command on the test thread; no worker runs, so queued jobs stay.
class SessionIngestTest : public ::testing::Test {
 protected:
  // config_ is built from backend_, so backend_ has to stay declared before it.
  SessionIngestTest() : backend_(std::make_shared<FakeDraftControl>()), config_(fake_serve_config(backend_)) {}

  kelvo::Status feed(const std::string& text) {
    ClientIngestContext ctx{sink_, sink_handle_, queue_, first_delta_, config_, model_id_, *clock_, languages_};
    return handle_client_ingest_event(ctx, session_, text);
  }
  kelvo::Status update(const kelvo::Json& command) { return feed(kelvo::write_json_compact(command)); }
  // One token is 1280 samples, 80 ms of audio. The constant value keeps the samples irrelevant to
  // what the tests check.
  void append_tokens(size_t tokens, int16_t value = 7) {
    ASSERT_TRUE(feed(append_text(std::vector<int16_t>(tokens * 1280, value))).ok());
  }
  std::vector<DraftDecodeJob> drain() {
    std::vector<DraftDecodeJob> out;
    // try_pop gives nothing on an empty queue, which ends the loop without blocking. Each pop is
    // paired with note_taken_in.
    while (auto j = queue_.try_pop()) {
      queue_.note_taken_in();
      out.push_back(std::move(*j));
    }
    return out;
  }

  FakeDraftBackend backend_;
  ServeConfig config_;
  std::shared_ptr<kelvo::FakeClock> clock_ = std::make_shared<kelvo::FakeClock>();
  std::shared_ptr<RecordingSink> sink_handle_ = std::make_shared<RecordingSink>();
  // The context wants the sink both as a reference and as a shared handle. Both name the same
  // object, so this must be declared after the handle.
  RecordingSink& sink_ = *sink_handle_;
  DraftDecodeQueue queue_{std::make_shared<kelvo::Doorbell>(), clock_};
  std::atomic<bool> first_delta_{false};
  std::string model_id_ = "model-4bit";
  // Matches the code exactly, so "EN" is not supported here.
  LanguagePredicate languages_ = [](std::string_view code) { return code == "en" || code == "fr"; };
  RealtimeSession session_;
};

TEST_F(SessionIngestTest, EmptyUpdateReportsTheSessionAndFixesTentativeTier) {
  ASSERT_TRUE(update({{"type", "session.update"}}).ok());
  auto updated = sink_.of_type("session.updated");
  ASSERT_EQ(updated.size(), 1u);
  // The whole text is compared, so the order of the keys and the presence of each one are fixed as
  // well as the values.
  EXPECT_EQ(kelvo::write_json_compact(updated[0]),
            R"({"type":"session.updated","protocol_version":1,"session":{"model":"model-4bit","mode":"live",)"
            R"("backend":"darsk","final_author":"refine","final_author_reason":"model_artifact_missing",)"
            R"("status":"artifacts_ready","transcription_delay_ms":480,"artifacts_ready":true,)"
            R"("weights_source":"consolidated","weight_format_hint":"unknown",)"
            R"("expected_weight_format_hint":"unknown","setup_issues":[]}})");
  // An update that leaves the field out settles it as false, and a later update that asks for true
  // then counts as a change.
  EXPECT_EQ(session_.accepts_tentative_tier, false);
}

// Each row: the update, whether capture started first, the error (empty: success), the mode after.
TEST_F(SessionIngestTest, UpdateTable) {
  struct Row {
    const char* name;
    kelvo::Json command;
    bool captured;
    std::string error;
    RealtimeSessionMode mode_after;
  };
  // The mode inside "session" wins over the top-level one, but only if it is a string; the number
  // 3 falls back to "batch". After capture has started, repeating the current mode is accepted and
  // changing it is not. An update is not undone as a whole: in the alignment row the mode is
  // already batch when the timestamps are refused.
  const std::vector<Row> rows = {
      {"top-level mode", {{"type", "session.update"}, {"mode", "batch"}}, false, "", RealtimeSessionMode::Batch},
      {"session mode wins", {{"type", "session.update"}, {"mode", "batch"}, {"session", {{"mode", "live"}}}}, false, "",
       RealtimeSessionMode::Live},
      {"number falls back", {{"type", "session.update"}, {"mode", "batch"}, {"session", {{"mode", 3}}}}, false, "",
       RealtimeSessionMode::Batch},
      {"bad mode", {{"type", "session.update"}, {"session", {{"mode", "stream"}}}}, false,
       "mode must be 'live' or 'batch', got: stream", RealtimeSessionMode::Live},
      {"same mode after capture", {{"type", "session.update"}, {"mode", "live"}}, true, "", RealtimeSessionMode::Live},
      {"other mode after capture", {{"type", "session.update"}, {"mode", "batch"}}, true,
       "session mode can only be changed before audio capture starts", RealtimeSessionMode::Live},
      {"language after capture", {{"type", "session.update"}, {"language", "en"}}, true,
       "session language can only be changed before audio capture starts", RealtimeSessionMode::Live},
      {"timestamps not a string", {{"type", "session.update"}, {"session", {{"timestamps", 1}}}}, false,
       "session.timestamps must be a string", RealtimeSessionMode::Live},
      {"timestamps other", {{"type", "session.update"}, {"session", {{"timestamps", "Activity"}}}}, false,
       "timestamps must be 'activity', got: Activity", RealtimeSessionMode::Live},
      {"alignment keeps the new mode", {{"type", "session.update"}, {"session", {{"mode", "batch"}, {"timestamps", "alignment"}}}},
       false, "timestamps 'alignment' is reserved but not supported", RealtimeSessionMode::Batch},
      {"activity after capture", {{"type", "session.update"}, {"session", {{"timestamps", "activity"}}}}, true,
       "session timestamps can only be changed before audio capture starts", RealtimeSessionMode::Live},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new session for each row, since a started capture would make the later rows fail.
    session_ = RealtimeSession();
    sink_.clear();
    // A single token of audio is enough to start the capture.
    if (row.captured) append_tokens(1);
    kelvo::Status st = update(row.command);
    if (row.error.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().to_string();
      EXPECT_EQ(sink_.of_type("session.updated").size(), 1u);
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().to_string(), row.error);
      EXPECT_TRUE(sink_.of_type("session.updated").empty());
    }
    // Checked after failures too, as a refused update may or may not have moved the mode.
    EXPECT_EQ(session_.effective_mode(config_), row.mode_after);
  }
}

TEST_F(SessionIngestTest, LanguageIsTrimmedAndDecidesFinalAuthor) {
  // Makes the refined runtime available and clears its status, so that the language alone decides
  // the author.
  config_.refined.available = true;
  config_.refined.status.reset();
  // The ideographic space is trimmed along with the plain ones. What remains is an empty string,
  // which counts as a missing language.
  ASSERT_TRUE(update({{"type", "session.update"}, {"language", "  \u3000"}}).ok());
  EXPECT_EQ(session_.language, "");
  EXPECT_EQ(sink_.of_type("session.updated")[0]["session"]["final_author_reason"], "unsupported_or_missing_language");
  ASSERT_TRUE(update({{"type", "session.update"}, {"session", {{"language", " en "}}}}).ok());
  EXPECT_EQ(session_.language, "en");
  EXPECT_EQ(sink_.of_type("session.updated")[1]["session"]["final_author"], "cohere");
}

TEST_F(SessionIngestTest, FinalAuthorTable) {
  struct Row {
    bool enabled, available;
    std::optional<std::string> status, language;
    FinalAuthor expected;
  };
  // The reasons have an order. A status, when set, is given whether or not the feature is enabled;
  // next comes the switch, then availability, and the language is asked last. So {true, false, no
  // status, "en"} gives "feature_disabled" although the language is supported.
  for (const Row& r : std::vector<Row>{
           {false, false, std::nullopt, "en", {"refine", "kill_switch_off"}},
           {false, false, "insufficient_memory", "en", {"refine", "insufficient_memory"}},
           {true, false, std::nullopt, "en", {"refine", "feature_disabled"}},
           {true, false, "insufficient_memory", "en", {"refine", "insufficient_memory"}},
           {true, true, std::nullopt, "en", {"cohere", "enabled"}},
           {true, true, std::nullopt, "EN", {"refine", "unsupported_or_missing_language"}},
           {true, true, std::nullopt, std::nullopt, {"refine", "unsupported_or_missing_language"}},
       }) {
    config_.refined.enabled = r.enabled;
    config_.refined.available = r.available;
    config_.refined.status = r.status;
    EXPECT_EQ(final_author_decision(config_, r.language, languages_), r.expected);
  }
}

TEST_F(SessionIngestTest, TentativeTierFailsClosedOnChange) {
  kelvo::ScopedWarningCapture warnings;
  const std::string kWarning =
      "tentative capability changed after the first session.update; fail-closed to false for the whole session";
  ASSERT_TRUE(update({{"type", "session.update"}, {"session", {{"accepts_tentative_tier", true}}}}).ok());
  EXPECT_TRUE(session_.tentative_capability->load());
  // Leaving the field out means false, which differs from the true that the first update settled.
  ASSERT_TRUE(update({{"type", "session.update"}}).ok());
  EXPECT_FALSE(session_.tentative_capability->load());
  EXPECT_EQ(warnings.events().size(), 1u);
  // Asking for true again does not bring the capability back; it only adds a second warning.
  ASSERT_TRUE(update({{"type", "session.update"}, {"session", {{"accepts_tentative_tier", true}}}}).ok());
  EXPECT_FALSE(session_.tentative_capability->load());
  EXPECT_EQ(warnings.events().size(), 2u);
  EXPECT_TRUE(warnings.saw(kWarning));
}

TEST_F(SessionIngestTest, MalformedCommands) {
  struct Row {
    std::string text;
    std::string error;
  };
  // An empty error means success, and "*" means that some error is expected but its text is not
  // checked. "AAAA" decodes to three bytes, one and a half samples, while "AAA=" gives two bytes,
  // one sample. The last two rows are a space inside the text and missing padding.
  for (const Row& r : std::vector<Row>{
           {"{not json", "invalid JSON event"},
           {R"({"type":"input_audio_buffer.append"})", "input_audio_buffer.append missing string field 'audio'"},
           {R"({"type":"input_audio_buffer.append","audio":"AAAA"})", "audio payload must contain whole i16 samples"},
           {R"({"type":"input_audio_buffer.append","audio":"AAA="})", ""},
           {R"({"type":"input_audio_buffer.append","audio":"AA A"})", "*"},
           {R"({"type":"input_audio_buffer.append","audio":"AA"})", "*"},
       }) {
    // The session is kept from row to row, so the sample count at the end proves that the refused
    // rows added nothing.
    SCOPED_TRACE(r.text);
    kelvo::Status st = feed(r.text);
    if (r.error.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().to_string();
    } else {
      ASSERT_FALSE(st.ok());
      if (r.error != "*") {
        EXPECT_EQ(st.error().to_string(), r.error);
      }
    }
  }
  EXPECT_EQ(session_.recording_samples, 1u);  // only "AAA=" (one zero sample) was taken
}

TEST_F(SessionIngestTest, UnknownTypeIsAWarning) {
  ASSERT_TRUE(feed(R"({"type":"response.create"})").ok());
  // An array has no type field. It is answered with a warning that names an empty type, and the
  // call still succeeds.
  ASSERT_TRUE(feed(R"([1,2])").ok());
  auto warnings = sink_.of_type("warning");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0]["message"], "unsupported event type: response.create");
  EXPECT_EQ(warnings[1]["message"], "unsupported event type: ");
}

TEST_F(SessionIngestTest, EmptyAppendStartsNothing) {
  ASSERT_TRUE(feed(append_text({})).ok());
  // Capture has not started, so the mode and language may still be changed after an empty append.
  EXPECT_FALSE(session_.capture_started);
  EXPECT_EQ(session_.recording_samples, 0u);
}

// Cadence rows: settings and the commits (1-based) that must ask for a partial decode.
TEST_F(SessionIngestTest, CommitCadenceTable) {
  struct Row {
    const char* name;
    size_t every_n;
    std::optional<size_t> after_first;
    bool first_delta_every_commit;
    bool first_delta;
    std::vector<uint64_t> wanted;  // among commits 1..9
  };
  // Commit 1 asks for a decode in all rows, and after it the multiples of n do: n = 3 gives 3, 6
  // and 9. Once the first delta is out, after_first takes the place of every_n, so 4 gives 1, 4
  // and 8. With first_delta_every_commit on, the commits before the first delta all ask. An n of 0
  // is taken as 1.
  for (const Row& r : std::vector<Row>{
           {"every 3, switch off", 3, std::nullopt, false, false, {1, 3, 6, 9}},
           {"every 3, switch on before the first delta", 3, std::nullopt, true, false, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
           {"every 3, switch on after the first delta", 3, std::nullopt, true, true, {1, 3, 6, 9}},
           {"after first delta 4", 1, 4, true, true, {1, 4, 8}},
           {"after first delta 4, no delta yet", 1, 4, true, false, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
           {"every 0 is every 1", 0, std::nullopt, false, false, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
       }) {
    SCOPED_TRACE(r.name);
    config_.settings.partial_decode_every_n_commits = r.every_n;
    config_.settings.partial_decode_after_first_delta_every_n_commits = r.after_first;
    config_.settings.draft_first_delta_every_commit = r.first_delta_every_commit;
    session_ = RealtimeSession();
    session_.retain_full_recording = true;
    // No worker runs to raise this flag, so each row sets it.
    first_delta_ = r.first_delta;
    std::vector<uint64_t> wanted;
    for (uint64_t c = 1; c <= 9; ++c) {
      append_tokens(1);
      ASSERT_TRUE(feed(commit_text()).ok());
      // Drained after each commit, so that no job is evicted or merged before its flag is read.
      for (auto& j : drain()) {
        if (j.decode_wanted) wanted.push_back(j.commit_index);
      }
    }
    EXPECT_EQ(wanted, r.wanted);
  }
}

TEST_F(SessionIngestTest, PartialJobTakesWholeTokensWithLeftPad) {
  session_.retain_full_recording = true;
  ASSERT_TRUE(feed(append_text(std::vector<int16_t>(1280 + 100, 5))).ok());
  ASSERT_TRUE(feed(commit_text()).ok());
  auto jobs = drain();
  ASSERT_EQ(jobs.size(), 1u);
  const auto& j = jobs[0];
  EXPECT_EQ(j.commit_index, 1u);
  EXPECT_TRUE(j.decode_wanted);
  // The first job of a recording is led by 32 tokens of left pad, so one whole token of audio
  // makes 33 tokens, 42240 samples.
  EXPECT_EQ(j.audio.size(), (32 + 1) * 1280u);
  EXPECT_EQ(j.safe_total_tokens, 32u + 1);
  // The 100 samples past the whole token wait for a later commit. The total below counts all 1380
  // received samples and no pad.
  EXPECT_EQ(j.raw_audio_buffered_samples, 100u);
  EXPECT_EQ(j.audio_samples_total, 1380u);
  EXPECT_EQ(j.commit_audio_ms, 86u);  // 1380 samples = 86.25 ms
  EXPECT_EQ(j.partial_decode_seq, 1u);
  EXPECT_EQ(session_.partial_decode_seq, 1u);
}

TEST_F(SessionIngestTest, ForcedCommitDecodesEvenWithPartialDecodeOff) {
  // With partial decoding off, an ordinary commit still queues a job, but one that asks for no
  // decode.
  config_.settings.streaming_partial_decode = false;
  append_tokens(2);
  ASSERT_TRUE(feed(commit_text()).ok());
  append_tokens(1);
  ASSERT_TRUE(feed(commit_text(false, true)).ok());
  auto jobs = drain();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_FALSE(jobs[0].decode_wanted);
  EXPECT_TRUE(jobs[1].decode_wanted);
  // 32 tokens of pad and 3 of audio: the two tokens of commit 1, whose job asked for no decode,
  // are decoded together with the new one.
  EXPECT_EQ(jobs[1].audio.size(), (32 + 3) * 1280u);
}

TEST_F(SessionIngestTest, FinalTakesOverQueuedPartialsOfItsRecording) {
  session_.retain_full_recording = true;
  append_tokens(2);
  ASSERT_TRUE(feed(commit_text()).ok());
  ASSERT_TRUE(feed(commit_text(true)).ok());
  // The partial that was taken over is answered at once, so its commit does not go without a
  // response.
  auto answers = sink_.of_type("response.done");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["response"]["session_debug"]["dropReason"], "coalesced");
  auto jobs = drain();
  ASSERT_EQ(jobs.size(), 1u);
  // Two tokens are the whole recording, without pad. Putting the partial's audio in front would
  // double what the final already holds.
  EXPECT_EQ(jobs[0].audio.size(), 2 * 1280u);  // a whole-recording final keeps its own audio
}

TEST_F(SessionIngestTest, FinalCarriesWholeRecordingAndStartsNextRecordingOnAudio) {
  session_.retain_full_recording = true;
  append_tokens(3);
  ASSERT_TRUE(feed(commit_text()).ok());
  // With the queue empty the final has no partial to take over, so its fields come from the
  // session alone.
  ASSERT_EQ(drain().size(), 1u);  // taken by the worker before the final arrives
  ASSERT_TRUE(feed(append_text(std::vector<int16_t>(700, 9))).ok());
  ASSERT_TRUE(feed(commit_text(true)).ok());
  auto jobs = drain();
  ASSERT_EQ(jobs.size(), 1u);
  const auto& f = jobs[0];
  EXPECT_TRUE(f.final);
  EXPECT_TRUE(f.final_full_recording);
  // This flag asks for a partial decode; a final is marked by `final` and leaves it off.
  EXPECT_FALSE(f.decode_wanted);
  // 3840 + 700 = 4540 samples, the recording exactly as received.
  EXPECT_EQ(f.audio.size(), 3 * 1280u + 700);
  EXPECT_EQ(f.final_tail_audio.size(), 1280u + 17 * 1280);  // 700 pending, zero-filled, right pad
  // Three whole tokens and the zero-filled fourth, 32 of left pad and 17 of right pad: 53 in all.
  EXPECT_EQ(f.safe_total_tokens, 4u + 32 + 17);
  EXPECT_EQ(f.gap_snapshot.append_count, 2u);
  EXPECT_TRUE(session_.final_pending);

  ASSERT_TRUE(feed(append_text({})).ok());
  EXPECT_EQ(session_.recording_id, 0u);  // an empty append starts nothing
  append_tokens(1);
  // The next recording begins with its first audio, not with the final. Only now does the id go up
  // and the commit count return to 0, so that commit indexes start again from 1.
  EXPECT_EQ(session_.recording_id, 1u);
  EXPECT_EQ(session_.commit_count, 0u);
  EXPECT_TRUE(session_.capture_started);
  ASSERT_TRUE(feed(commit_text()).ok());
  EXPECT_EQ(drain().at(0).commit_index, 1u);
}

TEST_F(SessionIngestTest, RefusedAndEvictedJobsAreAnswered) {
  // Eight commits, each with a token of audio, fill the queue to its capacity of 8.
  for (int c = 1; c <= 8; ++c) {
    append_tokens(1);
    ASSERT_TRUE(feed(commit_text()).ok());
  }
  // Commit 9 brings no audio and finds the queue full, so it is the one dropped.
  ASSERT_TRUE(feed(commit_text()).ok());  // no audio: refused
  append_tokens(1);
  ASSERT_TRUE(feed(commit_text()).ok());  // evicts commit 1
  auto answers = sink_.of_type("response.done");
  ASSERT_EQ(answers.size(), 2u);
  // Answers come in the order of the drops, so commit 9 stands before commit 1.
  EXPECT_EQ(answers[0]["response"]["commit_index"], 9);
  EXPECT_EQ(answers[0]["response"]["session_debug"]["dropReason"], "queue_full");
  EXPECT_EQ(answers[1]["response"]["commit_index"], 1);
  EXPECT_EQ(answers[1]["response"]["session_debug"]["dropReason"], "coalesced");
  // The answer to a dropped commit keeps that commit's own total, 1280 samples, and reports a
  // chunk of 0 because nothing of it was decoded under its index.
  EXPECT_EQ(kelvo::write_json_compact(answers[1]),
            R"({"type":"response.done","response":{"status":"completed","model":"model-4bit","commit_index":1,)"
            R"("final":false,"audio_samples_total":1280,"chunk_samples":0,"session_debug":{"mode":"live",)"
            R"("commitDropped":true,"dropReason":"coalesced","commit_index":1,"decodeQueueCapacity":8}}})");
  EXPECT_EQ(session_.dropped_job_count, 2u);
  EXPECT_LE(queue_.depth(), 8u);

  ASSERT_TRUE(feed(commit_text(true)).ok());
  // A second final for the same recording is answered as completed with `final` false, so it
  // cannot be mistaken for the answer to the real final.
  ASSERT_TRUE(feed(commit_text(true)).ok());
  answers = sink_.of_type("response.done");
  EXPECT_EQ(answers.back()["response"]["session_debug"]["dropReason"], "duplicate_final_ignored");
  EXPECT_EQ(answers.back()["response"]["final"], false);
  EXPECT_EQ(answers.back()["response"]["status"], "completed");
}

TEST_F(SessionIngestTest, RefusedFinalIsCancelled) {
  for (uint64_t r = 0; r < 8; ++r) {
    // No worker answers these finals, so the session is made ready for another one by hand: the
    // pending mark is lowered here and the metrics are reset after the commit.
    session_.final_pending = false;
    append_tokens(1);
    ASSERT_TRUE(feed(commit_text(true)).ok());
    reset_draft_recording_metrics_after_final_response(session_);
  }
  append_tokens(1);
  // The queue now holds eight finals, and none of them is evicted to make room. The ninth is
  // refused.
  ASSERT_TRUE(feed(commit_text(true)).ok());
  auto answers = sink_.of_type("response.done");
  ASSERT_EQ(answers.size(), 1u);
  // A dropped partial is answered "completed"; a refused final is "cancelled", as its recording
  // gets no transcript.
  EXPECT_EQ(answers[0]["response"]["status"], "cancelled");
  EXPECT_EQ(answers[0]["response"]["final"], true);
  EXPECT_EQ(answers[0]["response"]["session_debug"]["dropReason"], "final_queue_full");
}

TEST_F(SessionIngestTest, ClosedQueueFailsTheCommit) {
  queue_.close();
  // The append works on a closed queue; only the commit, which has to hand over a job, fails.
  append_tokens(1);
  kelvo::Status st = feed(commit_text());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().to_string(), "realtime decode worker closed");
  // The commit is counted before its job is offered to the queue, so the count stays raised after
  // the failure.
  EXPECT_EQ(session_.commit_count, 1u);
}

TEST_F(SessionIngestTest, CommitTimingFromTheFakeClock) {
  using namespace std::chrono_literals;
  session_.draft_metrics = true;
  // Time runs like this: the first append at 0 ms, commit 1 and the second append at 50 ms,
  // commits 2 and 3 at 110 ms.
  append_tokens(1);
  clock_->advance(50ms);
  ASSERT_TRUE(feed(commit_text()).ok());
  append_tokens(1);
  clock_->advance(60ms);
  ASSERT_TRUE(feed(commit_text()).ok());
  // A commit without audio is queued as long as there is room; it is refused only when the queue
  // is full.
  ASSERT_TRUE(feed(commit_text()).ok());
  auto jobs = drain();
  ASSERT_EQ(jobs.size(), 3u);
  // The first commit has no earlier one to measure from, so the field is unset and not 0.
  EXPECT_FALSE(jobs[0].wall_since_previous_commit_ms);
  EXPECT_EQ(jobs[1].wall_since_previous_commit_ms, 60u);
  // The jitter is wall time less audio time, 60 - 80, so a commit that arrives early is negative.
  EXPECT_EQ(jobs[1].commit_arrival_jitter_ms, -20);  // 60 ms of wall for 80 ms of audio
  EXPECT_EQ(jobs[1].ms_since_first_audio, 110u);
  // Commit 3 brought no new audio, which leaves its duration unset.
  EXPECT_FALSE(jobs[2].commit_audio_ms);
  EXPECT_EQ(jobs[0].trace_first_append_ms, 0u);
  // Measured from the first append, and repeated on later jobs of the recording.
  EXPECT_EQ(jobs[2].trace_first_commit_ms, 50u);
}

TEST_F(SessionIngestTest, PauseNeedsForceAndFinalIgnoresIt) {
  append_tokens(1);
  // pause without force is an ordinary commit; final ignores the rest.
  ASSERT_TRUE(update({{"type", "input_audio_buffer.commit"}, {"pause", true}}).ok());
  // Taken out before the final is sent, which would otherwise take over the waiting partial and
  // leave one job to look at.
  auto jobs = drain();
  ASSERT_TRUE(update({{"type", "input_audio_buffer.commit"}, {"final", true}, {"force", true}, {"pause", true}}).ok());
  for (auto& j : drain()) jobs.push_back(std::move(j));
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_FALSE(jobs[0].pause_flush);
  EXPECT_TRUE(jobs[1].final);
  EXPECT_FALSE(jobs[1].pause_flush);
}

// A partial committed before the detector had judged anything carries audio; when the
// detector then hears no speech, a pause with reset still folds that audio into its flush, and
// the flush decodes it although the pause itself wants no partial.
TEST_F(SessionIngestTest, PauseFlushDecodesTheAudioItTookOver) {
  append_tokens(2);
  session_.vad_enabled = true;  // no evidence yet: voice counts as heard
  // Forced, so a job with audio is certain to be waiting when the pause arrives.
  ASSERT_TRUE(update({{"type", "input_audio_buffer.commit"}, {"force", true}}).ok());
  session_.voice_evidence->frames.push_back(kelvo_vad::VoiceEvidence{0, 512, 0.1f, false});
  ASSERT_TRUE(update({{"type", "input_audio_buffer.commit"},
                      {"force", true},
                      {"pause", true},
                      {"reset_after_pause", true}})
                  .ok());
  auto jobs = drain();
  // A silent pause with nothing queued is answered without a job. Here a job with audio was
  // waiting, so the flush has to go to the worker.
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_TRUE(jobs[0].pause_flush);
  EXPECT_EQ(jobs[0].voice_state, VoiceState::kNoSpeech);
  // One job was dropped, and it stood for one commit, its own.
  EXPECT_EQ(jobs[0].pause_boundary.dropped_jobs, 1u);
  EXPECT_EQ(jobs[0].replaced_commits, 1u);
  EXPECT_FALSE(jobs[0].audio.empty());
  EXPECT_TRUE(jobs[0].decode_wanted);
}

// The index of alternative T in variant V.
template <typename V, typename T, size_t I = 0>
constexpr size_t variant_index() {
  if constexpr (std::is_same_v<std::variant_alternative_t<I, V>, T>) {
    return I;
  } else {
    return variant_index<V, T, I + 1>();
  }
}

TEST_F(SessionIngestTest, RefinedHandoffWhenRuntimeAvailable) {
  config_.refined.available = true;
  auto wake = std::make_shared<kelvo::Doorbell>();
  // The test keeps the receiving end in place of the worker, so the messages stay there to be
  // read.
  auto [tx, rx] = waking_channel<RefinedControl>(wake);
  session_.refined_control = tx;
  // Two seconds of sound, then two silent appends of 250 ms each. The half second of silence
  // raises pause_active.
  ASSERT_TRUE(feed(append_text(std::vector<int16_t>(32000, 1000))).ok());
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(feed(append_text(std::vector<int16_t>(4000, 0))).ok());
  EXPECT_TRUE(session_.flags->pause_active.load());
  // 100 ms of sound ends the pause at once. With the rise before it, that makes two transitions.
  ASSERT_TRUE(feed(append_text(std::vector<int16_t>(1600, 1000))).ok());
  EXPECT_FALSE(session_.flags->pause_active.load());
  EXPECT_EQ(session_.flags->pause_transition_count.load(), 2u);
  std::vector<size_t> kinds;
  while (auto m = rx.try_recv().value) kinds.push_back(m->index());
  // Begin, then one Observe per append (no activity context without activity timestamps).
  constexpr size_t kBegin = variant_index<RefinedControl, refined_control::Begin>();
  constexpr size_t kObserve = variant_index<RefinedControl, refined_control::Observe>();
  // Begin is sent once, before the first append's Observe. The silent appends are observed like
  // the others, so four appends give four.
  EXPECT_EQ(kinds, (std::vector<size_t>{kBegin, kObserve, kObserve, kObserve, kObserve}));
  // The refined audio keeps the silence as well: 41600 samples, the sum of the four appends.
  EXPECT_EQ(session_.refined_audio->samples.size(), 32000u + 8000 + 1600);
}

}  // namespace
}  // namespace libkelvo_core::session
