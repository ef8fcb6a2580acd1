// The slow-decode guard: a decode is judged against the audio it had to process, so a merged
// backlog decoded at many times real time leaves the refined pass alone, while decodes that
// keep falling behind real time lock it out at the stop.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "kelvo/thread.h"
#include "libkelvo_core/session/decode_worker.h"
#include "libkelvo_core/session/pause_boundary.h"
#include "libkelvo_core/session/testing/scripted_refined_pass.h"
#include "session_test_support.h"

namespace libkelvo_core::session {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using testing::FakeDraftBackend;
using testing::FakeDraftControl;
using testing::ScriptedRefinedFinalPass;

constexpr uint64_t kToken = 1280;  // samples of 80 ms

struct Decode {
  uint64_t wall_ms;
  uint64_t audio_samples;
};

std::vector<Decode> then(std::vector<Decode> a, const std::vector<Decode>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(SessionGuard, SlowDecodeTable) {
  struct Row {
    const char* what;
    std::vector<Decode> decodes;
    bool slow;
  };
  const std::vector<Decode> quick(5, Decode{3, kToken});
  const Row rows[] = {
      {"a merged backlog of 25.9 s decoded in 302 ms (86 times real time)", then(quick, {{302, 414400}}),
       false},
      {"merged backlogs again and again, each far faster than its audio",
       {{302, 414400}, {280, 380000}, {310, 420000}, {295, 400000}},
       false},
      {"one stall on a busy machine, six times the others",
       {{10, kToken}, {20, kToken}, {30, kToken}, {251, kToken}},
       false},
      {"decodes falling behind real time, their jobs growing with the backlog",
       {{200, kToken}, {500, 3200}, {1250, 8000}, {3125, 20000}},
       true},
      {"three decodes in a row slower than their audio", {{300, kToken}, {400, 3200}, {600, 6400}}, true},
      {"behind twice, then one that keeps up, then behind again",
       {{300, kToken}, {400, 3200}, {100, 6400}, {600, 6400}},
       false},
      {"slower than real time but never above 250 ms", std::vector<Decode>(6, Decode{200, kToken}), false},
      {"exactly real time is not behind", std::vector<Decode>(3, Decode{500, 8000}), false},
      {"a decode without new audio counts as one token", std::vector<Decode>(3, Decode{300, 0}), true},
  };
  for (const Row& r : rows) {
    SlowDecodeTracker t;
    uint64_t mark = 0;
    for (const Decode& d : r.decodes) t.note_draft_decode_wall(d.wall_ms, d.audio_samples, ++mark);
    EXPECT_EQ(t.slow_decode_seen, r.slow) << r.what;
    // The mark is the pause count of the last decode that fell behind.
    EXPECT_EQ(t.slow_decode_mark, r.slow ? mark : 0u) << r.what;
  }
}

// The share of the machine the draft needs, over about the last 5 s of audio.
TEST(SessionGuard, DraftLoadTable) {
  struct Row {
    const char* what;
    std::vector<Decode> decodes;
    std::optional<double> load;
  };
  const uint64_t commit = 3 * kToken;  // 240 ms
  const Row rows[] = {
      {"nothing decoded yet", {}, std::nullopt},
      {"less than a second of audio", std::vector<Decode>(3, Decode{100, commit}), std::nullopt},
      {"216 ms for each 240 ms commit", std::vector<Decode>(10, Decode{216, commit}), 0.9},
      {"a merged backlog: 5 s in 1 s", {{1000, 80000}}, 0.2},
      {"a slow start long past",
       then(std::vector<Decode>(40, Decode{480, commit}), std::vector<Decode>(200, Decode{48, commit})), 0.2},
  };
  for (const Row& r : rows) {
    DraftLoadMeter m;
    for (const Decode& d : r.decodes) m.note(d.wall_ms, d.audio_samples);
    ASSERT_EQ(m.load().has_value(), r.load.has_value()) << r.what;
    if (r.load) {
      EXPECT_NEAR(*m.load(), *r.load, 0.01) << r.what;
    }
  }
}

TEST(SessionGuard, APauseBoundaryKeepsTheGuardANewRecordingClearsIt) {
  DraftDecodeWorkerState st;
  for (int i = 0; i < 3; ++i) st.note_draft_decode_wall(400, kToken, 4);
  ASSERT_TRUE(st.metrics.slow.slow_decode_seen);
  std::atomic<bool> first_delta{false};
  reset_worker_segment_after_pause_boundary(st, first_delta);
  EXPECT_TRUE(st.metrics.slow.slow_decode_seen);
  EXPECT_EQ(st.metrics.slow.slow_decode_mark, 4u);

  st.reset_after_final();
  EXPECT_FALSE(st.metrics.slow.slow_decode_seen);
  EXPECT_EQ(st.metrics.slow.behind_run, 0u);
  // The next recording starts its own count: one decode behind is not yet a pattern.
  st.note_draft_decode_wall(400, kToken, 5);
  EXPECT_FALSE(st.metrics.slow.slow_decode_seen);
}

std::shared_ptr<ScriptedRefinedFinalPass> scripted_stop(const std::string& text) {
  auto pass = std::make_shared<ScriptedRefinedFinalPass>();
  pass->stop_results.emplace_back(text);
  return pass;
}

// A live recording through the real ingest and decode worker on a fake clock, the draft
// backend's decodes costing fake time by the audio they are given, and a refined pass whose stop
// assembly answers "refined words" when it is let run.
class SessionGuardRecording : public ::testing::Test {
 protected:
  void start(microseconds per_call, microseconds per_audio_second) {
    control_->set_decode_cost(clock_, per_call, per_audio_second);
    auto backend = std::make_unique<FakeDraftBackend>(control_);
    state_.config = fake_serve_config(*backend);
    state_.config.refined.available = true;
    state_.config.refined.status.reset();
    state_.draft_backend = std::make_shared<SharedDraftBackend>(std::move(backend));
    session_.retain_full_recording = true;
    session_.language = "en";
    session_.draft_metrics = true;  // the answers carry their decode walls
    auto [tx, rx] = waking_channel<RefinedControl>(wake_);
    session_.refined_control = tx;
    auto [reg_tx, reg_rx] = kelvo::oneshot<kelvo::Unit>();
    auto args = std::make_shared<DraftDecodeWorkerArgs>(
        DraftDecodeWorkerArgs{state_, "model-4bit", sink_, queue_, first_delta_, std::move(rx), wake_,
                              session_.flags, std::make_unique<testing::ScriptedRefinedPass>(final_), clock_,
                              languages_, [] {}, session_.pause_boundaries});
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
  // `tokens` of speech and a forced commit.
  void commit(size_t tokens) {
    ASSERT_TRUE(feed(append_text(std::vector<int16_t>(tokens * kToken, 3))).ok());
    ASSERT_TRUE(
        feed(kelvo::write_json_compact(kelvo::Json{{"type", "input_audio_buffer.commit"}, {"force", true}}))
            .ok());
    ++commits_;
  }
  // Waits (real time, bounded: only a hung worker waits the whole 10 s) for every commit's answer.
  bool wait_answers() {
    for (int i = 0; i < 2000; ++i) {
      if (sink_->of_type("response.done").size() >= commits_) return true;
      std::this_thread::sleep_for(milliseconds(5));
    }
    return false;
  }
  kelvo::Json finish() {
    EXPECT_TRUE(feed(commit_text(/*final=*/true)).ok());
    ++commits_;
    EXPECT_TRUE(wait_answers());
    auto done = sink_->of_type("transcription.done");
    EXPECT_EQ(done.size(), 1u);
    return done.empty() ? kelvo::Json() : done.back();
  }
  // The worker's own answers (not the queue's dropped ones) with their decode walls.
  std::vector<uint64_t> decode_walls() {
    std::vector<uint64_t> out;
    for (const auto& r : sink_->of_type("response.done")) {
      const auto& sd = r["response"]["session_debug"];
      if (!sd.contains("commitDropped") && r["response"]["final"] == false)
        out.push_back(sd.value("decodeWallMs", 0));
    }
    return out;
  }

  std::shared_ptr<FakeDraftControl> control_ = std::make_shared<FakeDraftControl>();
  std::shared_ptr<kelvo::FakeClock> clock_ = std::make_shared<kelvo::FakeClock>();
  std::shared_ptr<kelvo::Doorbell> wake_ = std::make_shared<kelvo::Doorbell>();
  std::shared_ptr<DraftDecodeQueue> queue_ = std::make_shared<DraftDecodeQueue>(wake_, clock_);
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::shared_ptr<std::atomic<bool>> first_delta_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<ScriptedRefinedFinalPass> final_ = scripted_stop("refined words");
  LanguagePredicate languages_ = [](std::string_view code) { return code == "en"; };
  AppState state_;
  RealtimeSession session_;
  std::thread worker_;
  size_t commits_ = 0;
};

// A fast client runs ahead of the worker: 324 commits of 80 ms arrive while one decode is in
// flight, the queue merges them, and the worker decodes 25.9 s of audio in one job of about
// 300 ms, six times anything before it. The stop still runs the refined pass, whose text stands.
TEST_F(SessionGuardRecording, AMergedBacklogLeavesTheRefinedTextStanding) {
  start(/*per_call=*/microseconds(2000), /*per_audio_second=*/microseconds(11600));
  for (size_t tokens : {12, 1, 1}) commit(tokens);  // enough audio for a decode budget first
  ASSERT_TRUE(wait_answers());
  control_->arm_gate();
  commit(1);
  ASSERT_TRUE(control_->wait_parked(1));
  for (int i = 0; i < 324; ++i) commit(1);
  control_->release_gate();
  ASSERT_TRUE(wait_answers());
  const std::vector<uint64_t> walls = decode_walls();
  ASSERT_FALSE(walls.empty());
  const uint64_t longest = *std::max_element(walls.begin(), walls.end());
  EXPECT_GT(longest, 250u);  // the merged job: beyond the old rule's 250 ms and 6 x the median
  EXPECT_LT(longest, 400u);

  const kelvo::Json done = finish();
  ASSERT_EQ(final_->stop_calls.size(), 1u);
  EXPECT_TRUE(final_->stop_calls[0].healthy);
  EXPECT_EQ(done["transcript"], "refined words");
  EXPECT_EQ(done["engine_meta"]["cohFallbackReason"], "none");
}

// A machine whose decodes take twice the audio they cover: three such decodes in a row lock the
// refined pass out at the stop, and the draft's text stands with the reason.
TEST_F(SessionGuardRecording, DecodesFallingBehindRealTimeLockTheRefinedPassOut) {
  start(/*per_call=*/microseconds(2000), /*per_audio_second=*/microseconds(2'000'000));
  for (size_t tokens : {12, 6, 6}) {  // 960 ms of audio decoded in 1.9 s, then 480 ms in 0.96 s
    commit(tokens);
    ASSERT_TRUE(wait_answers());
  }
  const kelvo::Json done = finish();
  ASSERT_EQ(final_->stop_calls.size(), 1u);
  EXPECT_FALSE(final_->stop_calls[0].healthy);
  EXPECT_NE(done["transcript"], "refined words");
  EXPECT_EQ(done["engine_meta"]["cohFallbackReason"], "health_guard_lockout");
}

}  // namespace
}  // namespace libkelvo_core::session
