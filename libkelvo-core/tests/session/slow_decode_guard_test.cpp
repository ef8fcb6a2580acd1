// The slow-decode guard: a decode is judged against the audio it had to process, so a merged
// backlog decoded at many times real time leaves the refined pass alone, while decodes that
// keep falling behind real time lock it out at the stop.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "kelvo/thread.h"
#include "libkelvo_core/session/decode_worker.h"
#include "libkelvo_core/session/pause_boundary.h"
#include "libkelvo_core/session/refined_pass.h"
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

TEST(SessionGuard, SlowDecodeTable) {
  struct Row {
    const char* what;
    std::vector<Decode> decodes;
    bool slow;
  };
  const std::vector<Decode> quick(5, Decode{3, kToken});
  auto then = [](std::vector<Decode> a, const std::vector<Decode>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Row rows[] = {
      {"a merged backlog of 25.9 s decoded in 302 ms (86 times real time)", then(quick, {{302, 414400}}), false},
      {"merged backlogs again and again, each far faster than its audio",
       {{302, 414400}, {280, 380000}, {310, 420000}, {295, 400000}}, false},
      {"one stall on a busy machine, six times the others", {{10, kToken}, {20, kToken}, {30, kToken}, {251, kToken}},
       false},
      {"decodes falling behind real time, their jobs growing with the backlog",
       {{200, kToken}, {500, 3200}, {1250, 8000}, {3125, 20000}}, true},
      {"three decodes in a row slower than their audio", {{300, kToken}, {400, 3200}, {600, 6400}}, true},
      {"behind twice, then one that keeps up, then behind again",
       {{300, kToken}, {400, 3200}, {100, 6400}, {600, 6400}}, false},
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

// The refined pass's side of the final path, scripted, that locks itself out when the worker
// calls the stop unhealthy, as the refined decode worker does ("health_guard_lockout").
class GuardedRefinedPass final : public RefinedPass {
 public:
  explicit GuardedRefinedPass(std::shared_ptr<ScriptedRefinedFinalPass> final) : final_(std::move(final)) {}

  void prewarm() override {}
  void begin(const refined_control::Begin&, events::EventSink&) override {}
  void observe(const refined_control::Observe&, std::string_view) override {}
  void store_activity_context(std::shared_ptr<const ActivityPartialContext>, uint64_t) override {}
  void clear_activity_context(uint64_t) override {}
  void after_observe(DraftLineState&, RefinedSignals&, events::EventSink&) override {}
  WireSnapshotProjection project_wire_snapshot(std::string_view candidate, std::string_view, uint64_t,
                                               bool) override {
    return {std::string(candidate), std::nullopt, false};
  }
  void sync_commit_line_volatile_suffix(std::optional<std::string_view>) override {}
  void disable_vad(uint64_t) override {}
  void reset(uint64_t) override {}
  void drain_reread_queue_telemetry(DraftDecodeQueue&) override {}
  std::optional<uint64_t> current_recording() const override { return final_->active; }
  bool active() const override { return true; }
  bool failed_in_recording() const override { return final_->invalidated; }
  std::string_view solid_prefix() const override { return final_->substituted; }
  std::optional<std::string> fallback_reason() const override { return final_->failure; }

  std::optional<uint64_t> active_recording() const override { return final_->active_recording(); }
  std::string_view substituted_text() const override { return final_->substituted_text(); }
  std::optional<uint64_t> solid_end() const override { return final_->solid_end(); }
  std::string_view commit_line() const override { return final_->commit_line(); }
  std::string project_raw_snapshot_for_delivery(std::string raw, std::string fallback) override {
    return final_->project_raw_snapshot_for_delivery(std::move(raw), std::move(fallback));
  }
  kelvo::Result<std::string> assemble_stop_with_tail_trim(uint64_t recording_id, bool healthy,
                                                          std::string_view solid_prefix, uint64_t draft_horizon,
                                                          TailTrimMode tail_trim, events::EventSink& sink) override {
    auto text = final_->assemble_stop_with_tail_trim(recording_id, healthy, solid_prefix, draft_horizon, tail_trim,
                                                     sink);
    if (!healthy) return kelvo::Error::msg("health_guard_lockout");
    return text;
  }
  void fail(uint64_t recording_id, std::string reason, DraftLineState* draft, events::EventSink& sink) override {
    final_->fail(recording_id, std::move(reason), draft, sink);
  }
  std::optional<kelvo::Json>& tail_trim_stats() override { return final_->tail_trim_stats(); }
  RefinedTelemetryView telemetry() const override { return final_->telemetry(); }
  void discard_tentative_layer() override { final_->discard_tentative_layer(); }
  kelvo::Status emit_explicit_layer_clear(DraftLineState* draft, events::EventSink& sink) override {
    return final_->emit_explicit_layer_clear(draft, sink);
  }

 private:
  std::shared_ptr<ScriptedRefinedFinalPass> final_;
};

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
    auto args = std::make_shared<DraftDecodeWorkerArgs>(DraftDecodeWorkerArgs{
        state_, "model-4bit", sink_, queue_, first_delta_, std::move(rx), wake_, session_.flags,
        std::make_unique<GuardedRefinedPass>(final_), clock_, languages_, [] {}, session_.pause_boundaries});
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
    ClientIngestContext ctx{*sink_, sink_, *queue_, *first_delta_, state_.config, "model-4bit", *clock_, languages_};
    return handle_client_ingest_event(ctx, session_, text);
  }
  // `tokens` of speech and a forced commit.
  void commit(size_t tokens) {
    ASSERT_TRUE(feed(append_text(std::vector<int16_t>(tokens * kToken, 3))).ok());
    ASSERT_TRUE(feed(kelvo::write_json_compact(kelvo::Json{{"type", "input_audio_buffer.commit"}, {"force", true}})).ok());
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
      if (!sd.contains("commitDropped") && r["response"]["final"] == false) out.push_back(sd.value("decodeWallMs", 0));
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
