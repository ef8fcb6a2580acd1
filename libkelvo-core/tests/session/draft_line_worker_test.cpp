// The draft line through the real ingest and decode worker over the fake draft backend, on a
// fake clock: deltas building the line, the held word as preview and its timed release, a job
// waiting in the queue going before a due release, and a snapshot on a repeated rewrite.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "kelvo/thread.h"
#include "libkelvo_core/session/decode_worker.h"
#include "session_test_support.h"

namespace libkelvo_core::session {
namespace {

using testing::FakeDraftBackend;
using testing::FakeDraftControl;

// The real worker loop runs on its own thread, while the test thread feeds client events and polls
// the sink for what came out. Both sides share the clock, queue and sink through shared pointers,
// and worker time moves only when a test advances the clock.
class SessionTextWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    auto backend = std::make_unique<FakeDraftBackend>(control_);
    // The config is read from the backend here because the next line moves the backend away.
    state_.config = fake_serve_config(*backend);
    state_.draft_backend = std::make_shared<SharedDraftBackend>(std::move(backend));
    auto [tx, rx] = waking_channel<RefinedControl>(wake_);
    session_.refined_control = tx;
    auto [reg_tx, reg_rx] = kelvo::oneshot<kelvo::Unit>();
    auto args = std::make_shared<DraftDecodeWorkerArgs>(DraftDecodeWorkerArgs{
        .app_state = state_,
        .draft_model_id = "model-4bit",
        .event_sink = sink_,
        .queue = queue_,
        .first_delta_emitted = first_delta_,
        .refined_control_rx = std::move(rx),
        .wake = wake_,
        .flags = session_.flags,
        .refined_pass = std::make_unique<NullRefinedPass>(),
        .clock = clock_,
        .is_supported_language = {},
        .on_failure = {},
    });
    auto reg = std::make_shared<kelvo::OneShotSender<kelvo::Unit>>(std::move(reg_tx));
    // The arguments hold move-only members, so the lambda shares them by pointer, which also keeps
    // them alive after SetUp returns. The loop moves out of both pointers, so the lambda can run
    // only once.
    auto t = kelvo::spawn_named("realtime-decode-worker", [args, reg] {
      realtime_decode_worker_loop_with_registration(std::move(*args), std::move(*reg));
    });
    ASSERT_TRUE(t.ok());
    worker_ = std::move(*t);
    // Blocks until the worker has registered; an empty result would mean the sender went away
    // without doing so.
    ASSERT_TRUE(reg_rx.recv().has_value());
  }
  void TearDown() override {
    // The gate opens first: a worker parked inside a decode could not notice the closed queue, and
    // the join would hang.
    control_->release_gate();
    queue_->close();
    if (worker_.joinable()) worker_.join();
  }

  // One forced commit over new audio; the fake answers its decode with `text`.
  void commit(const std::string& text, size_t tokens = 1) {
    // The answer is scripted before the commit is fed, since the worker may start the decode as
    // soon as the job is queued.
    control_->push_script(testing::script::Text{text});
    ASSERT_TRUE(feed(append_text(std::vector<int16_t>(tokens * 1280, 3))).ok());
    ASSERT_TRUE(feed(commit_text(false, true)).ok());
  }
  void commit_and_wait(const std::string& text, size_t tokens = 1) {
    // Counted before the commit, so a quick answer is not mistaken for an old one. A job's delta
    // comes before its response.done, so the delta can be read once this returns.
    const size_t before = sink_->of_type("response.done").size();
    commit(text, tokens);
    ASSERT_TRUE(wait_for_type("response.done", before + 1));
  }
  kelvo::Status feed(const std::string& text) {
    ClientIngestContext ctx{*sink_, sink_, *queue_, *first_delta_, state_.config, "model-4bit", *clock_, languages_};
    return handle_client_ingest_event(ctx, session_, text);
  }
  // Real time, bounded: only a hung worker waits the whole 10 s.
  bool wait_for_type(const std::string& type, size_t n) {
    for (int i = 0; i < 2000; ++i) {
      if (sink_->of_type(type).size() >= n) return true;
      // A real sleep leaves the fake clock where it is, so waiting here cannot make a release fall
      // due.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  std::vector<kelvo::Json> deltas() { return sink_->of_type("transcription.delta"); }

  std::shared_ptr<FakeDraftControl> control_ = std::make_shared<FakeDraftControl>();
  std::shared_ptr<kelvo::FakeClock> clock_ = std::make_shared<kelvo::FakeClock>();
  std::shared_ptr<kelvo::Doorbell> wake_ = std::make_shared<kelvo::Doorbell>();
  // Built from wake_ and clock_, so both must stay declared above it.
  std::shared_ptr<DraftDecodeQueue> queue_ = std::make_shared<DraftDecodeQueue>(wake_, clock_);
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::shared_ptr<std::atomic<bool>> first_delta_ = std::make_shared<std::atomic<bool>>(false);
  AppState state_;
  RealtimeSession session_;
  LanguagePredicate languages_;
  std::thread worker_;
};

TEST_F(SessionTextWorker, DeltasBuildTheLineAndTheHeldWordIsReleased) {
  commit_and_wait("hello", 12);  // enough audio for a decode budget
  commit_and_wait("hello there");
  EXPECT_FALSE(first_delta_->load());
  commit_and_wait("hello there friend");
  EXPECT_TRUE(first_delta_->load());
  commit_and_wait("hello there friend");
  // One delta per job. The lone word "hello" is not committed by the first two jobs, the third
  // commits "hello there", and the fourth still holds " friend" back as a preview although it was
  // decoded twice.
  auto d = deltas();
  ASSERT_EQ(d.size(), 4u);
  EXPECT_EQ(d[0]["delta"], "");
  EXPECT_EQ(d[1]["delta"], "");
  EXPECT_EQ(d[2]["delta"], "hello there");
  EXPECT_EQ(d[3]["delta"], "");
  EXPECT_EQ(d[3]["preview_hypothesis_suffix"], " friend");
  EXPECT_EQ(d[3]["commit_index"], 4);
  auto responses = sink_->of_type("response.done");
  EXPECT_EQ(responses.back()["response"]["session_debug"]["stableSnapshot"], "hello there");

  clock_->advance(std::chrono::milliseconds(699));
  // The absence of an event cannot be waited for, so the worker gets some real time to emit one
  // too early. The hold lasts 700 ms: 699 must do nothing, and one more releases the word.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(deltas().size(), 4u);
  clock_->advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(wait_for_type("transcription.delta", 5));
  auto release = deltas()[4];
  EXPECT_EQ(release["delta"], " friend");
  EXPECT_EQ(release["preview_hypothesis_suffix"], "");
  EXPECT_EQ(release["commit_index"], 4);
  EXPECT_EQ(sink_->types().back(), "transcription.delta");  // no response.done for a release
}

TEST_F(SessionTextWorker, QueuedJobGoesBeforeADueRelease) {
  commit_and_wait("hello", 12);
  commit_and_wait("hello there");
  commit_and_wait("hello there friend");
  commit_and_wait("hello there friend");
  ASSERT_EQ(deltas().back()["preview_hypothesis_suffix"], " friend");

  // The worker is inside a decode when the release falls due and another job is queued.
  control_->arm_gate();
  commit("hello there friend");
  // Job 5 must already be inside its decode before the clock moves. Otherwise the worker could be
  // idle at 700 ms and release the word before job 6 is queued.
  ASSERT_TRUE(control_->wait_parked(1));
  clock_->advance(std::chrono::milliseconds(700));
  commit("hello there friend");
  control_->release_gate();
  ASSERT_TRUE(wait_for_type("response.done", 6));
  ASSERT_TRUE(wait_for_type("transcription.delta", 7));
  // Job 5, job 6, then the release: two delta and response.done pairs followed by a lone delta. A
  // release that ran between the jobs would put two deltas side by side.
  const auto types = sink_->types();
  const std::vector<std::string> tail(types.end() - 5, types.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"transcription.delta", "response.done", "transcription.delta",
                                            "response.done", "transcription.delta"}));
  EXPECT_EQ(deltas().back()["delta"], " friend");
  EXPECT_EQ(deltas().back()["commit_index"], 6);  // the last job updated the hold
}

TEST_F(SessionTextWorker, RepeatedRewriteIsASnapshot) {
  commit_and_wait("he wants it", 12);
  commit_and_wait("he wants it");
  ASSERT_EQ(deltas().back()["delta"], "he wants");
  // The new wording contradicts the committed "he wants", so these three jobs emit empty deltas
  // and the line stays as it was.
  for (const char* text : {"we went to the", "we went to the store", "we went to the store now"}) {
    commit_and_wait(text);
    EXPECT_EQ(deltas().back()["delta"], "");
  }
  commit_and_wait("we went to the store now and");
  auto snapshots = sink_->of_type("transcription.snapshot");
  ASSERT_EQ(snapshots.size(), 1u);
  EXPECT_EQ(snapshots[0]["replaces"], "he wants");
  // The last word of the sixth decode, "and", is left out because it may still be unfinished.
  EXPECT_EQ(snapshots[0]["revised_transcript"], "we went to the store now");
  EXPECT_EQ(snapshots[0]["commit_index"], 6);
  EXPECT_EQ(sink_->of_type("transcription.delta").size(), 5u);  // one event per job
}

}  // namespace
}  // namespace libkelvo_core::session
