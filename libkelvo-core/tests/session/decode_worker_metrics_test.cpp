// The session's diagnostics and counts through the real ingest and decode worker over the fake
// draft backend, on a fake clock: the first-delta trace and its line, the held-tail figures of
// the answers and the lines, when the engine time is reported, and the accounting of commits
// that a pause boundary folds into one flush.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "kelvo/thread.h"
#include "libkelvo_core/session/decode_worker.h"
#include "session_test_support.h"

namespace libkelvo_core::session {
namespace {

using std::chrono::milliseconds;
using testing::FakeDraftBackend;
using testing::FakeDraftCall;
using testing::FakeDraftControl;

std::vector<std::string> lines_starting_with(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(prefix)) out.push_back(line);
  }
  return out;
}

// Captures standard error for the guard's lifetime; take() returns it once.
class StderrCapture {
 public:
  StderrCapture() { ::testing::internal::CaptureStderr(); }
  ~StderrCapture() {
    if (!taken_) (void)::testing::internal::GetCapturedStderr();
  }
  std::string take() {
    taken_ = true;
    return ::testing::internal::GetCapturedStderr();
  }

 private:
  bool taken_ = false;
};

bool has_pair(const std::string& line, const std::string& pair) {
  return (line + " ").find(" " + pair + " ") != std::string::npos;
}

class SessionWorkerMetrics : public ::testing::Test {
 protected:
  void SetUp() override {
    auto backend = std::make_unique<FakeDraftBackend>(control_);
    state_.config = fake_serve_config(*backend);
    state_.draft_backend = std::make_shared<SharedDraftBackend>(std::move(backend));
    session_.draft_metrics = true;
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
        .is_supported_language = languages_,
        .on_failure = nullptr,
        .pause_boundaries = session_.pause_boundaries,
    });
    auto reg = std::make_shared<kelvo::OneShotSender<kelvo::Unit>>(std::move(reg_tx));
    auto t = kelvo::spawn_named("realtime-decode-worker", [args, reg] {
      realtime_decode_worker_loop_with_registration(std::move(*args), std::move(*reg));
    });
    ASSERT_TRUE(t.ok());
    worker_ = std::move(*t);
    ASSERT_TRUE(reg_rx.recv().has_value());
  }
  void TearDown() override {
    control_->release_gate();
    queue_->close();
    if (worker_.joinable()) worker_.join();
  }

  kelvo::Status feed(const std::string& text) {
    ClientIngestContext ctx{*sink_,        sink_,        *queue_, *first_delta_,
                            state_.config, "model-4bit", *clock_, languages_};
    return handle_client_ingest_event(ctx, session_, text);
  }
  // One forced commit (a pause commit with `pause`) over new audio; the fake answers its
  // decode with `text`.
  void commit(const std::string& text, size_t tokens = 1, bool pause = false, bool reset = false) {
    control_->push_script(testing::script::Text{text});
    ASSERT_TRUE(feed(append_text(std::vector<int16_t>(tokens * 1280, 3))).ok());
    kelvo::Json c{{"type", "input_audio_buffer.commit"}, {"force", true}};
    if (pause) c["pause"] = true;
    if (reset) c["reset_after_pause"] = true;
    ASSERT_TRUE(feed(kelvo::write_json_compact(c)).ok());
  }
  // The answer of the job just committed.
  kelvo::Json commit_and_answer(const std::string& text, size_t tokens = 1, bool pause = false,
                                bool reset = false) {
    const size_t before = responses().size();
    commit(text, tokens, pause, reset);
    EXPECT_TRUE(wait_for_type("response.done", before + 1));
    return responses().back()["response"]["session_debug"];
  }
  // Real time, bounded: only a hung worker waits the whole 10 s.
  bool wait_for_type(const std::string& type, size_t n) {
    for (int i = 0; i < 2000; ++i) {
      if (sink_->of_type(type).size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  std::vector<kelvo::Json> responses() { return sink_->of_type("response.done"); }

  std::shared_ptr<FakeDraftControl> control_ = std::make_shared<FakeDraftControl>();
  std::shared_ptr<kelvo::FakeClock> clock_ = std::make_shared<kelvo::FakeClock>();
  std::shared_ptr<kelvo::Doorbell> wake_ = std::make_shared<kelvo::Doorbell>();
  std::shared_ptr<DraftDecodeQueue> queue_ = std::make_shared<DraftDecodeQueue>(wake_, clock_);
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::shared_ptr<std::atomic<bool>> first_delta_ = std::make_shared<std::atomic<bool>>(false);
  AppState state_;
  RealtimeSession session_;
  LanguagePredicate languages_;
  std::thread worker_;
};

// The trace of a segment's first visible delta: the decode times of its first partial, the
// partials that showed nothing before it, and one "first delta metrics" line per segment.
TEST_F(SessionWorkerMetrics, FirstDeltaTraceAndItsLineOncePerSegment) {
  StderrCapture err;
  control_->arm_gate();
  commit("hello", 12);  // enough audio for a decode budget
  ASSERT_TRUE(control_->wait_parked(1));
  clock_->advance(milliseconds(40));  // the first decode takes 40 ms
  control_->release_gate();
  ASSERT_TRUE(wait_for_type("response.done", 1));
  const kelvo::Json first = responses()[0]["response"]["session_debug"];
  EXPECT_EQ(
      kelvo::write_json_compact(first["firstDelta"]),
      R"({"firstAudioAppendMs":0,"firstCommitReceivedMs":0,"firstDecodeQueuedMs":0,"firstDecodeStartMs":0,)"
      R"("firstDecodeEndMs":40,"firstNonEmptyDeltaMs":null,"noVisibleDeltaAttempts":1})");
  EXPECT_EQ(first["decodeWallMs"], 40);
  clock_->advance(milliseconds(100));
  EXPECT_EQ(commit_and_answer("hello there")["firstDelta"]["noVisibleDeltaAttempts"], 2);
  clock_->advance(milliseconds(100));
  const kelvo::Json third = commit_and_answer("hello there friend");
  ASSERT_EQ(sink_->of_type("transcription.delta").back()["delta"], "hello there");
  EXPECT_EQ(third["firstDelta"]["firstNonEmptyDeltaMs"], 240);
  EXPECT_EQ(third["firstDelta"]["noVisibleDeltaAttempts"], 2);
  EXPECT_EQ(third["firstDelta"]["firstDecodeEndMs"], 40);
  clock_->advance(milliseconds(100));
  const kelvo::Json fourth = commit_and_answer("hello there friend now");
  EXPECT_EQ(fourth["firstDelta"]["firstNonEmptyDeltaMs"], 240);  // only the first counts

  // A pause boundary starts a new segment, which reports its own first delta.
  commit_and_answer("hello there friend now", 1, /*pause=*/true, /*reset=*/true);
  clock_->advance(milliseconds(1000));
  const kelvo::Json next = commit_and_answer("again", 12);
  EXPECT_EQ(next["firstDelta"]["firstNonEmptyDeltaMs"], nullptr);
  EXPECT_EQ(next["firstDelta"]["noVisibleDeltaAttempts"], 1);
  clock_->advance(milliseconds(50));
  commit_and_answer("again and");
  clock_->advance(milliseconds(50));
  EXPECT_EQ(commit_and_answer("again and more")["firstDelta"]["firstNonEmptyDeltaMs"], 100);

  const auto lines = lines_starting_with(err.take(), "kelvo-serve first delta metrics ");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(
      lines[0],
      "kelvo-serve first delta metrics mode=live backend=darsk firstAudioAppendMs=0 firstCommitReceivedMs=0 "
      "firstDecodeQueuedMs=0 firstDecodeStartMs=0 firstDecodeEndMs=40 firstNonEmptyDeltaMs=240 "
      "noVisibleDeltaAttempts=2 audioMs=1120 commitIndex=3 partialDecodeAttempts=3 decodeQueueLagMs=0 "
      "decodeWallMs=0 commitProcessWallMs=0 decodeBudgetTokens=7 currentPartialDecodeEveryNCommits=1");
  EXPECT_TRUE(has_pair(lines[1], "firstNonEmptyDeltaMs=100")) << lines[1];
  EXPECT_TRUE(has_pair(lines[1], "noVisibleDeltaAttempts=2")) << lines[1];
  EXPECT_TRUE(has_pair(lines[1], "commitIndex=8")) << lines[1];
}

// The held word's counters reach the answers, the pause-flush keys and the live and summary
// lines; the engine time is reported only where it was read.
TEST_F(SessionWorkerMetrics, HeldTailFiguresAndEngineTime) {
  control_->set_engine_total_us(250000);
  StderrCapture capture;
  commit_and_answer("hello", 12);
  commit_and_answer("hello there");
  commit_and_answer("hello there friend");
  const kelvo::Json held = commit_and_answer("hello there friend");
  ASSERT_EQ(sink_->of_type("transcription.delta").back()["preview_hypothesis_suffix"], " friend");
  EXPECT_EQ(held["heldTailPendingCount"], 1);
  EXPECT_EQ(held["heldTailTimedReleaseCount"], 0);
  EXPECT_EQ(held["heldTailReleaseDelayMs"], nullptr);
  EXPECT_EQ(held["engineMs"], nullptr);  // neither debug value nor a due live line
  EXPECT_EQ(held["liveRtf"], nullptr);

  clock_->advance(milliseconds(700));
  ASSERT_TRUE(wait_for_type("transcription.delta", 5));
  ASSERT_EQ(sink_->of_type("transcription.delta").back()["delta"], " friend");

  // 5.1 s after the segment's first audio: the live line is due, and the engine time read.
  clock_->advance(milliseconds(4400));
  const kelvo::Json live = commit_and_answer("hello there friend");
  EXPECT_EQ(live["heldTailPendingCount"], 1);
  EXPECT_EQ(live["heldTailTimedReleaseCount"], 1);
  EXPECT_EQ(live["heldTailReleaseDelayMs"], 700);
  EXPECT_EQ(live["engineMs"], 250.0);
  EXPECT_EQ(live["liveRtf"], 0.25 / (static_cast<double>(16 * 1280) / 16000.0));
  EXPECT_EQ(commit_and_answer("hello there friend")["engineMs"], nullptr);  // the next line is 5 s away

  const kelvo::Json pause = commit_and_answer("hello there friend", 1, /*pause=*/true);
  EXPECT_EQ(pause["pauseHeldTailMetricSource"], "worker");
  EXPECT_EQ(pause["pauseHeldTailPendingCount"], pause["heldTailPendingCount"]);
  EXPECT_GE(pause["pauseHeldTailPendingCount"].get<uint64_t>(), 1u);
  EXPECT_EQ(pause["pauseHeldTailTimedReleaseCount"], 1);
  EXPECT_EQ(pause["pauseHeldTailReleaseDelayMs"], 700);

  ASSERT_TRUE(feed(commit_text(/*final=*/true)).ok());
  ASSERT_TRUE(wait_for_type("transcription.done", 1));
  ASSERT_TRUE(wait_for_type("response.done", 8));
  const kelvo::Json final_debug = responses().back()["response"]["session_debug"];
  EXPECT_EQ(final_debug["engineMs"], 250.0);  // the final's debug value carries it
  EXPECT_EQ(final_debug["heldTailTimedReleaseCount"], 1);

  const std::string err = capture.take();
  const auto live_lines = lines_starting_with(err, "kelvo-serve live metrics ");
  ASSERT_EQ(live_lines.size(), 1u);
  for (const char* pair : {"engineMs=250", "heldTailPendingCount=1", "heldTailTimedReleaseCount=1",
                           "heldTailReleaseDelayMs=700", "commits=5"}) {
    EXPECT_TRUE(has_pair(live_lines[0], pair)) << pair << " in " << live_lines[0];
  }
  const auto summary = lines_starting_with(err, "kelvo-serve realtime session summary ");
  ASSERT_EQ(summary.size(), 1u);
  for (const char* pair : {"engineMs=250", "heldTailTimedReleaseCount=1", "heldTailReleaseDelayMs=700"}) {
    EXPECT_TRUE(has_pair(summary[0], pair)) << pair << " in " << summary[0];
  }
  // The engine time was asked of the backend for the due line only.
  size_t engine_reads = 0;
  for (const auto& c : control_->calls()) engine_reads += c.kind == FakeDraftCall::Kind::kEngineTotal;
  EXPECT_EQ(engine_reads, 1u);
}

// Pause commits with reset_after_pause, 100 ms apart, pile up behind a busy worker: each flush
// replaces the one queued before it. Every commit is accounted for exactly once: by its own
// answer, or in the `pauseBoundaryReplacedCommits` of the answer that took it over, also when a
// final supersedes the last flush in the queue. `pauseBoundaryDroppedJobs` counts only the
// queued jobs a flush's own boundary replaced.
class SessionWorkerStackedPauses : public SessionWorkerMetrics {
 protected:
  // Waits for the worker's own answer to `commit_index`.
  bool wait_worker_answer(uint64_t commit_index) {
    for (int i = 0; i < 2000; ++i) {
      for (const auto& r : responses()) {
        if (r["response"]["commit_index"] == commit_index &&
            !r["response"]["session_debug"].contains("commitDropped")) {
          return true;
        }
      }
      std::this_thread::sleep_for(milliseconds(5));
    }
    return false;
  }
  // The commits the answers account for; each commit index is answered at most once.
  uint64_t accounted_commits() {
    uint64_t accounted = 0;
    std::set<uint64_t> answered;
    for (const auto& r : responses()) {
      const auto& response = r["response"];
      EXPECT_TRUE(answered.insert(response["commit_index"].get<uint64_t>()).second)
          << response["commit_index"];
      accounted += 1 + response["session_debug"].value("pauseBoundaryReplacedCommits", uint64_t{0});
    }
    return accounted;
  }
  void send_forty_pauses() {
    control_->arm_gate();
    commit("w", 12, /*pause=*/true, /*reset=*/true);
    ASSERT_TRUE(control_->wait_parked(1));
    for (int c = 2; c <= 40; ++c) {
      clock_->advance(milliseconds(100));
      commit("w", 1, /*pause=*/true, /*reset=*/true);
    }
  }
};

TEST_F(SessionWorkerStackedPauses, TheLastFlushAccountsForTheOnesItReplaced) {
  send_forty_pauses();
  control_->release_gate();
  ASSERT_TRUE(wait_worker_answer(40));
  EXPECT_TRUE(sink_->of_type("error").empty());
  const auto r = responses();
  ASSERT_EQ(r.size(), 2u);  // the flush the worker had taken in, and the last one
  EXPECT_EQ(r[1]["response"]["session_debug"]["pauseBoundaryDroppedJobs"], 1);  // flush 39, queued
  EXPECT_EQ(r[1]["response"]["session_debug"]["pauseBoundaryReplacedCommits"], 38);  // flushes 2..39
  EXPECT_EQ(accounted_commits(), 40u);
}

TEST_F(SessionWorkerStackedPauses, AFinalThatSupersedesTheLastFlushTakesOverItsCount) {
  send_forty_pauses();
  ASSERT_TRUE(feed(commit_text(/*final=*/true)).ok());
  control_->release_gate();
  ASSERT_TRUE(wait_worker_answer(41));
  EXPECT_TRUE(sink_->of_type("error").empty());
  const auto r = responses();
  ASSERT_EQ(r.size(), 3u);
  // The last flush left the queue for the final: answered on its own, its count handed over.
  EXPECT_EQ(r[0]["response"]["commit_index"], 40);
  EXPECT_EQ(r[0]["response"]["session_debug"]["dropReason"], "coalesced");
  EXPECT_FALSE(r[0]["response"]["session_debug"].contains("pauseBoundaryReplacedCommits"));
  EXPECT_EQ(r[2]["response"]["final"], true);
  EXPECT_EQ(r[2]["response"]["session_debug"]["pauseBoundaryReplacedCommits"], 38);
  EXPECT_FALSE(r[2]["response"]["session_debug"].contains("pauseBoundaryDroppedJobs"));  // no boundary of its own
  EXPECT_EQ(accounted_commits(), 41u);
}

}  // namespace
}  // namespace libkelvo_core::session
