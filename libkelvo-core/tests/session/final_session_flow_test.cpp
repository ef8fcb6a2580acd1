// Recordings through the real ingest and a decode worker thread on the fake draft backend: the
// final path's events, the answers per commit, and pause boundaries on both sides of the queue.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <variant>
#include <thread>

#include "kelvo/thread.h"
#include "libkelvo_core/session/decode_worker.h"
#include "libkelvo_core/session/pause_boundary.h"
#include "session_test_support.h"

namespace libkelvo_core::session {
namespace {

using testing::FakeDraftBackend;
using testing::FakeDraftControl;
using testing::make_coded_audio;

// The test thread plays the client and runs the ingest, while the worker decodes on its own
// thread. Both sides share queue_, session_.flags, session_.pause_boundaries and, by default,
// sink_, so a test must wait for an answer before it checks anything the worker writes.
class SessionFinalFlow : public ::testing::Test {
 protected:
  // Builds the worker's arguments and returns once the worker has registered. Whatever a test
  // wants to change in the worker's inputs, such as worker_sink_ or the decode gate, must be set
  // before this call.
  void start(uint64_t every_n = 1) {
    auto backend = std::make_unique<FakeDraftBackend>(control_);
    // The config is read from the backend here because the backend is moved into its shared
    // wrapper below.
    state_.config = fake_serve_config(*backend);
    state_.config.model_variant = "4bit";
    state_.config.settings.partial_decode_every_n_commits = every_n;
    // With this switch on, commits before the first delta would all ask for a decode and hide the
    // effect of every_n.
    state_.config.settings.draft_first_delta_every_commit = false;
    state_.draft_backend = std::make_shared<SharedDraftBackend>(std::move(backend));
    // The session sends on this channel and the worker receives. It is built on the same doorbell
    // as queue_, and the worker gets that doorbell too.
    auto [tx, rx] = waking_channel<RefinedControl>(wake_);
    session_.refined_control = tx;
    session_.retain_full_recording = true;
    auto [reg_tx, reg_rx] = kelvo::oneshot<kelvo::Unit>();
    // The arguments own a unique_ptr and so cannot be copied; holding them through a shared_ptr
    // keeps the thread's closure copyable. A sink set in worker_sink_ replaces sink_ for the
    // worker only, and the ingest goes on writing to sink_.
    auto args = std::make_shared<DraftDecodeWorkerArgs>(DraftDecodeWorkerArgs{
        state_, model_id_, worker_sink_ ? worker_sink_ : sink_, queue_, first_delta_, std::move(rx), wake_, session_.flags,
        std::make_unique<NullRefinedPass>(), clock_, nullptr, [] {}, session_.pause_boundaries});
    auto reg = std::make_shared<kelvo::OneShotSender<kelvo::Unit>>(std::move(reg_tx));
    auto t = kelvo::spawn_named("realtime-decode-worker", [args, reg] {
      realtime_decode_worker_loop_with_registration(std::move(*args), std::move(*reg));
    });
    ASSERT_TRUE(t.ok());
    worker_ = std::move(*t);
    // Blocks until the worker loop has sent its registration, so a test's first commit never races
    // the thread's start.
    ASSERT_TRUE(reg_rx.recv().has_value());
  }
  // The queue is closed first because the join would otherwise wait for a loop that still expects
  // jobs. The joinable check covers a test that has already joined the worker itself.
  void TearDown() override {
    queue_->close();
    if (worker_.joinable()) worker_.join();
  }
  // The context only ties the fixture's parts together for one call; what must last between
  // commands lives in session_, queue_ and first_delta_.
  kelvo::Status feed(const std::string& text) {
    ClientIngestContext ctx{*sink_, sink_, *queue_, *first_delta_, state_.config, model_id_, *clock_, languages_};
    return handle_client_ingest_event(ctx, session_, text);
  }
  // Keys in `extra` are written over the base command, so a test adds only the flags it is about.
  kelvo::Status commit(kelvo::Json extra = kelvo::Json::object()) {
    kelvo::Json c{{"type", "input_audio_buffer.commit"}};
    for (auto it = extra.begin(); it != extra.end(); ++it) c[it.key()] = it.value();
    return feed(kelvo::write_json_compact(c));
  }
  // Waits (real time, bounded: only a hung worker would wait) for `n` answers.
  std::vector<kelvo::Json> wait_responses(size_t n) {
    // 2000 rounds of 5 ms give about 10 s. On a timeout the answers so far are returned, so
    // callers check the size themselves before indexing.
    for (int i = 0; i < 2000 && sink_->of_type("response.done").size() < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return sink_->of_type("response.done");
  }

  // Kept by the fixture as well as the backend, so a test can still work the decode gate after the
  // backend has moved into the worker's state.
  std::shared_ptr<FakeDraftControl> control_ = std::make_shared<FakeDraftControl>();
  std::shared_ptr<kelvo::FakeClock> clock_ = std::make_shared<kelvo::FakeClock>();
  std::shared_ptr<kelvo::Doorbell> wake_ = std::make_shared<kelvo::Doorbell>();
  // Must stay below wake_ and clock_: members are initialised in declaration order, and the queue
  // would otherwise be given null pointers.
  std::shared_ptr<DraftDecodeQueue> queue_ = std::make_shared<DraftDecodeQueue>(wake_, clock_);
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::shared_ptr<events::EventSink> worker_sink_;  // the worker's sink when not sink_
  std::shared_ptr<std::atomic<bool>> first_delta_ = std::make_shared<std::atomic<bool>>(false);
  AppState state_;
  RealtimeSession session_;
  std::string model_id_ = "model-4bit";
  LanguagePredicate languages_;
  std::thread worker_;
};

class SessionFinalFlowCadence : public SessionFinalFlow, public ::testing::WithParamInterface<uint64_t> {};

TEST_P(SessionFinalFlowCadence, OneDoneAndOneAnswerPerCommit) {
  start(GetParam());
  const auto audio = make_coded_audio({21, 22, 23});
  size_t commits = 0;
  // The slice end is not clamped, so the audio length has to be a multiple of 1280 samples.
  for (size_t off = 0; off < audio.size(); off += 1280) {
    ASSERT_TRUE(feed(append_text(std::vector<int16_t>(audio.begin() + off, audio.begin() + off + 1280))).ok());
    ASSERT_TRUE(commit().ok());
    ++commits;
    // Waiting for each answer keeps the queue empty, so no commit is coalesced into a later one. A
    // commit whose decode the cadence skips must be answered too.
    ASSERT_EQ(wait_responses(commits).size(), commits);
  }
  ASSERT_TRUE(commit({{"final", true}}).ok());
  ++commits;
  auto responses = wait_responses(commits);
  ASSERT_EQ(responses.size(), commits);
  for (size_t i = 0; i < commits; ++i) EXPECT_EQ(responses[i]["response"]["commit_index"], i + 1);
  auto done = sink_->of_type("transcription.done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["transcript"], "w21 w22 w23");
  EXPECT_EQ(done[0]["commit_index"], commits);
  EXPECT_EQ(done[0]["engine_meta"]["cohFallbackReason"], "model_artifact_missing");
  // Provisional, invalidation, done, then the final answer with the same engine metadata.
  auto types = sink_->types();
  // Guards the end() - 4 below, which would be out of range with fewer than four events.
  ASSERT_GE(types.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(types.end() - 4, types.end()),
            (std::vector<std::string>{"transcription.provisional", "chunks.invalidated", "transcription.done",
                                      "response.done"}));
  EXPECT_EQ(sink_->of_type("transcription.provisional")[0]["provisional_transcript"], "w21 w22 w23");
  // The final replaces the segment even though its text equals the provisional one.
  EXPECT_EQ(done[0]["replaces_segment"], "w21 w22 w23");
  EXPECT_EQ(responses.back()["response"]["session_debug"]["engine_meta"], done[0]["engine_meta"]);
  EXPECT_EQ(responses.back()["response"]["final"], true);
}

// With 3, commit 2 asks for no decode and the final still has to deliver all the words.
INSTANTIATE_TEST_SUITE_P(SessionFinal, SessionFinalFlowCadence, ::testing::Values(1, 2, 3));

TEST_F(SessionFinalFlow, SecondRecordingIsInvalidatedAgain) {
  start();
  for (int16_t code : {31, 32}) {
    ASSERT_TRUE(feed(append_text(make_coded_audio({code}))).ok());
    ASSERT_TRUE(commit({{"final", true}}).ok());
    // Answers pile up in the sink across recordings, so the second round waits for a total of two.
    wait_responses(code == 31 ? 1 : 2);
  }
  auto done = sink_->of_type("transcription.done");
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0]["transcript"], "w31");
  EXPECT_EQ(done[1]["transcript"], "w32");
  EXPECT_EQ(sink_->of_type("chunks.invalidated").size(), 2u);
}

TEST_F(SessionFinalFlow, SilentPauseIsAnsweredAtOnce) {
  start();
  ASSERT_TRUE(feed(append_text(std::vector<int16_t>(2000, 5))).ok());
  // The segment's detector evidence holds frames and none of them is speech.
  session_.vad_enabled = true;
  // An empty evidence list would count as voice heard, so one frame without speech is needed to
  // make the pause silent.
  session_.voice_evidence->frames.push_back(kelvo_vad::VoiceEvidence{});
  ASSERT_TRUE(commit({{"force", true}, {"pause", true}, {"right_pad_flush", true}}).ok());
  // Read without waiting: the answer must be there by the time the commit call returns.
  auto responses = sink_->of_type("response.done");
  ASSERT_EQ(responses.size(), 1u);  // answered by the ingest, no job
  const auto& sd = responses[0]["response"]["session_debug"];
  EXPECT_EQ(sd["pauseFlush"], true);
  // Nothing is drained or padded, although 2000 samples were appended and a right pad was asked
  // for.
  EXPECT_EQ(sd["pauseTailDrainedSamples"], 0);
  EXPECT_EQ(sd["pauseRightPadSamples"], 0);
  EXPECT_EQ(sd["pauseHeldTailMetricSource"], "unavailable");
  // In a queued flush the worker lowers this flag. No job goes to the worker here, so the ingest
  // must not leave it raised.
  EXPECT_FALSE(session_.flags->stop_pending.load());
  EXPECT_EQ(queue_->depth(), 0u);
}

TEST_F(SessionFinalFlow, PauseWithResetFlushesReplacesAndKeepsCommitIndexesRising) {
  control_->arm_gate();
  start();
  // Commit 1 (enough audio for a decode budget past the 39 prompt tokens) parks the worker
  // inside its decode; commits 2 and 3 wait in the queue.
  ASSERT_TRUE(feed(append_text(std::vector<int16_t>(12 * 1280, 41))).ok());
  ASSERT_TRUE(commit().ok());
  // Commits 2 and 3 may be queued only once commit 1 is parked; otherwise the worker could take
  // one of them and the dropped count of 2 would depend on timing.
  ASSERT_TRUE(control_->wait_parked(1));
  for (int16_t code : {42, 43}) {
    ASSERT_TRUE(feed(append_text(make_coded_audio({code}))).ok());
    ASSERT_TRUE(commit().ok());
  }
  ASSERT_TRUE(feed(append_text(std::vector<int16_t>(700, 44))).ok());
  ASSERT_TRUE(commit({{"force", true}, {"pause", true}, {"reset_after_pause", true}}).ok());
  // The boundary is commit 4, the pause itself, and is already visible while the worker is still
  // parked.
  EXPECT_EQ(session_.pause_boundaries->boundary(session_.recording_id), 4u);
  EXPECT_EQ(session_.recording_samples, 0u);  // the session's segment starts afresh
  EXPECT_EQ(session_.commit_count, 4u);
  control_->release_gate();
  auto responses = wait_responses(2);
  ASSERT_EQ(responses.size(), 2u);  // commit 1, then the flush; 2 and 3 went into the flush
  EXPECT_EQ(responses[0]["response"]["commit_index"], 1);
  EXPECT_FALSE(session_.flags->stop_pending.load());  // lowered by the worker after the flush
  const auto& flush = responses[1]["response"];
  EXPECT_EQ(flush["commit_index"], 4);
  const auto& sd = flush["session_debug"];
  EXPECT_EQ(sd["pauseFlush"], true);
  EXPECT_EQ(sd["pauseBoundaryResetApplied"], true);
  EXPECT_EQ(sd["pauseBoundaryDroppedJobs"], 2);
  EXPECT_EQ(sd["pauseBoundaryReplacedCommits"], 2);  // they had absorbed no commits themselves
  EXPECT_EQ(sd["pauseBoundaryResetReason"], "pause_boundary");
  // One attempt for commit 1 and one for the flush. The next segment's first decode reports 1
  // again.
  EXPECT_EQ(sd["partialDecodeAttempts"], 2);  // the state from before the worker's reset
  EXPECT_EQ(sd["pauseHeldTailMetricSource"], "worker");
  // The next segment: commit indexes go on from the boundary.
  ASSERT_TRUE(feed(append_text(make_coded_audio({45}))).ok());
  ASSERT_TRUE(commit().ok());
  // Commit 5 must be answered before the final is sent, or the final could take it over while it
  // waits.
  ASSERT_EQ(wait_responses(3).size(), 3u);
  ASSERT_TRUE(commit({{"final", true}}).ok());
  responses = wait_responses(4);
  ASSERT_EQ(responses.size(), 4u);
  EXPECT_EQ(responses[2]["response"]["commit_index"], 5);
  EXPECT_EQ(responses[2]["response"]["session_debug"]["partialDecodeAttempts"], 1);
  EXPECT_EQ(responses[3]["response"]["commit_index"], 6);
  ASSERT_EQ(sink_->of_type("transcription.done").size(), 1u);
}

TEST_F(SessionFinalFlow, RightPadFlushAfterAChunkSendsPadOnly) {
  start();
  ASSERT_TRUE(feed(append_text(make_coded_audio({51}))).ok());
  ASSERT_TRUE(commit().ok());
  // With commit 1 answered, no queued job is left for the pause to fold in.
  ASSERT_EQ(wait_responses(1).size(), 1u);
  ASSERT_TRUE(commit({{"force", true}, {"pause", true}, {"right_pad_flush", true}}).ok());
  auto responses = wait_responses(2);
  ASSERT_EQ(responses.size(), 2u);
  const auto& r = responses[1]["response"];
  // No audio came after commit 1, so the chunk is the right pad alone: 17 tokens of 1280 samples,
  // 21760 in all.
  EXPECT_EQ(r["chunk_samples"], 17 * 1280);
  EXPECT_EQ(r["session_debug"]["pauseRightPadSamples"], 17 * 1280);
  EXPECT_EQ(r["session_debug"]["pauseBoundaryResetApplied"], false);
  // Without a reset the reason is left out altogether, not sent empty.
  EXPECT_FALSE(r["session_debug"].contains("pauseBoundaryResetReason"));
}

// The event writer misses the stop-terminal deadline for transcription.done.
class DoneDeadlineSink final : public events::EventSink {
 public:
  explicit DoneDeadlineSink(std::shared_ptr<RecordingSink> inner) : inner_(std::move(inner)) {}
  // Only transcription.done fails. Other events reach the inner sink, which is how the test sees
  // the worker's error event.
  kelvo::Status emit(events::Event event) override {
    if (std::holds_alternative<events::TranscriptionDoneEvent>(event)) {
      return kelvo::Error::msg(
          "stop-terminal pipe event flush failed before deadline: timed out waiting on channel; closing session");
    }
    return inner_->emit(std::move(event));
  }

 private:
  std::shared_ptr<RecordingSink> inner_;
};

TEST_F(SessionFinalFlow, MissedDoneDeadlineEndsTheWorkerWithAnError) {
  // Set before start(), which reads it when it builds the worker's arguments.
  worker_sink_ = std::make_shared<DoneDeadlineSink>(sink_);
  start();
  ASSERT_TRUE(feed(append_text(make_coded_audio({61}))).ok());
  ASSERT_TRUE(commit({{"final", true}}).ok());
  for (int i = 0; i < 2000 && sink_->of_type("error").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto errors = sink_->of_type("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["error"]["code"], "server_error");
  EXPECT_NE(errors[0]["error"]["message"].get<std::string>().find("realtime decode worker stopped: stop-terminal"),
            std::string::npos);
  EXPECT_TRUE(sink_->of_type("response.done").empty());  // the final is not answered
  // The worker has ended: a later job is never answered.
  ASSERT_TRUE(feed(append_text(make_coded_audio({62}))).ok());
  ASSERT_TRUE(commit({{"final", true}}).ok());
  // After the join nothing can add events any more, so the empty check below is conclusive and
  // needs no waiting time.
  queue_->close();
  worker_.join();
  EXPECT_TRUE(sink_->of_type("response.done").empty());
}

}  // namespace
}  // namespace libkelvo_core::session
