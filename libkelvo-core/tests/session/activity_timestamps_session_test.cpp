// Activity timestamps as the session drives them: the opt-in, the evidence-complete flag, the
// final request carried by the final job, and the reset of a new recording.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <variant>

#include "kelvo/thread.h"
#include "kelvo/warning.h"
#include "libkelvo_core/session/activity_timestamps.h"
#include "libkelvo_core/session/decode_worker.h"
#include "libkelvo_core/session/pause_boundary.h"
#include "libkelvo_core/session/realtime_session.h"
#include "session_test_support.h"

namespace libkelvo_core::session {
namespace {

using testing::FakeDraftBackend;
using testing::FakeDraftControl;

// A detector whose frames are speech exactly where a sample is loud; positions restart at reset.
class LoudnessDetector final : public kelvo_vad::VoiceDetector {
 public:
  // Judges whole frames of 512 samples and keeps the rest for the next call. 8000 samples give 15
  // frames, up to sample 7680, and leave 320 waiting.
  kelvo::Result<std::vector<kelvo_vad::VoiceEvidence>> ingest_pcm16(std::span<const int16_t> samples) override {
    pending_.insert(pending_.end(), samples.begin(), samples.end());
    std::vector<kelvo_vad::VoiceEvidence> out;
    size_t whole = pending_.size() / 512 * 512;
    for (size_t at = 0; at < whole; at += 512) out.push_back(frame(at, 512));
    // Erased only after the loop, because frame() reads the samples out of pending_ by index.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(whole));
    return out;
  }
  // Judges the short remainder as one frame of its real length, so that evidence reaches the very
  // last sample.
  kelvo::Result<std::vector<kelvo_vad::VoiceEvidence>> finish() override {
    std::vector<kelvo_vad::VoiceEvidence> out;
    if (!pending_.empty()) out.push_back(frame(0, pending_.size()));
    pending_.clear();
    return out;
  }
  // Drops waiting samples without judging them and counts from 0 again. Positions are therefore
  // relative to the latest reset, and the session has to add the offset of the stretch.
  kelvo::Status reset() override {
    pending_.clear();
    cursor_ = 0;
    return kelvo::ok_status();
  }

 private:
  // `at` is an index into the waiting samples, while the reported range comes from cursor_, which
  // runs on across calls. Frames must therefore be taken in order, each exactly once.
  kelvo_vad::VoiceEvidence frame(size_t at, size_t n) {
    bool loud = false;
    // One sample over 1000 makes the whole frame speech, so spans widen outward to frame borders.
    // The tests use 8000 for loud and 10 for quiet, well clear of the limit on either side.
    for (size_t i = at; i < at + n; ++i) loud = loud || std::abs(pending_[i]) > 1000;
    kelvo_vad::VoiceEvidence e{cursor_, cursor_ + n, loud ? 0.9f : 0.1f, loud};
    cursor_ += n;
    return e;
  }
  std::vector<int16_t> pending_;
  uint64_t cursor_ = 0;
};

class ActivityTimestampsSession : public ::testing::Test {
 protected:
  // config_ is built from backend_, so backend_ must stay declared before it: members are
  // initialized in declaration order.
  ActivityTimestampsSession() : backend_(std::make_shared<FakeDraftControl>()), config_(fake_serve_config(backend_)) {
    session_.vad_enabled = true;
    session_.vad_factory = [] { return kelvo::Result<std::unique_ptr<kelvo_vad::VoiceDetector>>(std::make_unique<LoudnessDetector>()); };
  }
  // The count of live workers covers the whole process. The session's own state is released first;
  // any worker still counted after that has leaked and would take a slot from later tests.
  void TearDown() override {
    session_.activity.reset();
    EXPECT_EQ(live_activity_workers(), 0u);
  }

  // Each message goes through the real ingest function. The context is rebuilt every time; what
  // has to last between messages lives in session_ and the other fixture members.
  kelvo::Status feed(const std::string& text) {
    ClientIngestContext ctx{sink_, sink_handle_, queue_, first_delta_, config_, model_id_, *clock_, languages_};
    return handle_client_ingest_event(ctx, session_, text);
  }
  kelvo::Status opt_in() {
    return feed(R"({"type":"session.update","session":{"timestamps":"activity"}})");
  }
  // `ms` milliseconds of loud or quiet audio.
  void append_ms(uint64_t ms, bool loud) {
    // 16 samples per millisecond. A failed assert here only leaves this helper, and the calling
    // test runs on.
    ASSERT_TRUE(feed(append_text(std::vector<int16_t>(ms * 16, loud ? 8000 : 10))).ok());
  }
  // Commits the recording as final and then empties the queue in place of a decode worker. Other
  // jobs are thrown away; the result is empty if no final job was queued.
  std::optional<DraftDecodeJob> final_job() {
    EXPECT_TRUE(feed(commit_text(true)).ok());
    std::optional<DraftDecodeJob> final;
    while (auto j = queue_.try_pop()) {
      queue_.note_taken_in();
      if (j->final) final = std::move(*j);
    }
    return final;
  }
  std::vector<kelvo::Json> activity_done() { return sink_.of_type("activity.done"); }

  FakeDraftBackend backend_;
  ServeConfig config_;
  std::shared_ptr<kelvo::FakeClock> clock_ = std::make_shared<kelvo::FakeClock>();
  std::shared_ptr<RecordingSink> sink_handle_ = std::make_shared<RecordingSink>();
  // Refers to the same object as sink_handle_, which must therefore be declared first.
  RecordingSink& sink_ = *sink_handle_;
  // Uses clock_, so it has to stay below it in the class.
  DraftDecodeQueue queue_{std::make_shared<kelvo::Doorbell>(), clock_};
  std::atomic<bool> first_delta_{false};
  std::string model_id_ = "model-4bit";
  LanguagePredicate languages_ = [](std::string_view) { return false; };
  RealtimeSession session_;
};

TEST_F(ActivityTimestampsSession, FinalJobCarriesTheRequestForTheWholeRecording) {
  ASSERT_TRUE(opt_in().ok());
  ASSERT_TRUE(session_.activity.has_value());
  EXPECT_EQ(sink_.of_type("session.updated").size(), 1u);
  // Loud audio covers samples 8000 to 24000 of 32000. The frames that touch it run from 15 * 512 =
  // 7680 to 47 * 512 = 24064, which at 16 samples per millisecond gives the 480 and 1504 expected
  // below.
  append_ms(500, false);
  append_ms(1000, true);
  append_ms(500, false);
  // Repeating the opt-in after capture started is harmless.
  ASSERT_TRUE(opt_in().ok());

  auto job = final_job();
  ASSERT_TRUE(job.has_value());
  ASSERT_TRUE(job->activity_done.has_value());
  EXPECT_EQ(job->activity_done->total_samples(), 32000u);
  EXPECT_TRUE(job->activity_done->complete());
  // The job only carries the request; the activity.done event appears when the holder of the job
  // calls emit().
  ASSERT_TRUE(job->activity_done->emit().ok());
  auto done = activity_done();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(kelvo::write_json_compact(done[0]["spans"]), R"([{"start_ms":480,"end_ms":1504}])");
  EXPECT_EQ(done[0]["complete"], true);

  // The next recording starts from nothing: its stretches and offset are gone.
  append_ms(300, true);
  // No segment yet, although loud audio was just added: segments hold sealed stretches, and this
  // one is still open.
  EXPECT_TRUE(session_.activity->segments().empty());
  EXPECT_EQ(session_.activity->offset(), 0u);
  auto second = final_job();
  ASSERT_TRUE(second.has_value() && second->activity_done.has_value());
  EXPECT_EQ(second->activity_done->total_samples(), 4800u);
  ASSERT_TRUE(second->activity_done->emit().ok());
  ASSERT_EQ(activity_done().size(), 2u);
  // 4800 samples are nine whole frames, up to 4608, and 192 more. Without the detector's last
  // short frame the span would end at 288 ms, not 300.
  EXPECT_EQ(kelvo::write_json_compact(activity_done()[1]["spans"]), R"([{"start_ms":0,"end_ms":300}])");
}

TEST_F(ActivityTimestampsSession, PauseBoundaryKeepsSpansOnTheRecordingTimeline) {
  ASSERT_TRUE(opt_in().ok());
  append_ms(500, false);
  append_ms(1000, true);
  // The segment reset of a pause boundary: the stretch is sealed, the detector restarts at 0.
  reset_draft_segment_after_pause_boundary(session_, first_delta_, &*session_.activity);
  // The offset counts all the audio of the first stretch, 24000 samples, and not the 23552 that
  // the detector had put into frames. Using the latter would place later spans 28 ms too early.
  EXPECT_EQ(session_.activity->offset(), 24000u);
  ASSERT_EQ(session_.activity->segments().size(), 1u);
  // In the second stretch speech runs from sample 3200 to 12800. Its first frame starts at 3072,
  // and its last ends exactly at 25 * 512 = 12800, so the span ends at (24000 + 12800) / 16 = 2300
  // ms.
  append_ms(200, false);
  append_ms(600, true);
  append_ms(200, false);

  auto job = final_job();
  ASSERT_TRUE(job.has_value() && job->activity_done.has_value());
  // 24000 samples before the boundary and 16000 after it: the total covers the whole recording,
  // not just the last stretch.
  EXPECT_EQ(job->activity_done->total_samples(), 40000u);
  ASSERT_TRUE(job->activity_done->emit().ok());
  auto done = activity_done();
  ASSERT_EQ(done.size(), 1u);
  // The first stretch's pending 448 samples were dropped by the detector's reset; the second
  // stretch's speech from its detector sample 3072 lands at 24000 + 3072.
  EXPECT_EQ(kelvo::write_json_compact(done[0]["spans"]),
            R"([{"start_ms":480,"end_ms":1472},{"start_ms":1692,"end_ms":2300}])");
}

// The refined pass gets the recording's context right after its Begin and loses it at a pause
// boundary; the context it holds asks the activity worker for the window's spans.
TEST_F(ActivityTimestampsSession, RefinedPassGetsTheRecordingContext) {
  config_.refined.available = true;
  auto [tx, rx] = waking_channel<RefinedControl>(std::make_shared<kelvo::Doorbell>());
  // The session gets the sending end and the test keeps the receiving one, so the test sees the
  // messages in exactly the order in which they were sent.
  session_.refined_control = tx;
  ASSERT_TRUE(opt_in().ok());
  append_ms(500, true);
  std::vector<RefinedControl> sent;
  while (auto m = rx.try_recv().value) sent.push_back(std::move(*m));
  ASSERT_EQ(sent.size(), 3u);  // Begin, ActivityContext, Observe
  const auto& begin = std::get<refined_control::Begin>(sent[0]);
  const auto& context = std::get<refined_control::ActivityContext>(sent[1]);
  // The context must belong to the recording that Begin announced; the ids are how the two are
  // matched.
  EXPECT_EQ(context.recording_id, begin.recording_id);
  ASSERT_TRUE(context.context);
  EXPECT_TRUE(std::holds_alternative<refined_control::Observe>(sent[2]));

  // 8000 samples are the 500 ms appended above.
  context.context->enqueue(8000, 0);
  // The partial comes from the activity worker's own thread, so the test polls in real time, for
  // at most 2000 sleeps of 1 ms. If it never arrives the loop just ends and the check below fails.
  for (int i = 0; i < 2000 && sink_.of_type("activity.partial").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(sink_.of_type("activity.partial").size(), 1u);

  reset_draft_segment_after_pause_boundary(session_, first_delta_, &*session_.activity);
  sent.clear();
  while (auto m = rx.try_recv().value) sent.push_back(std::move(*m));
  ASSERT_GE(sent.size(), 1u);
  // The end of the context must be the first message after the boundary; whatever else follows it
  // is left open.
  const auto* end = std::get_if<refined_control::ActivityContextEnd>(&sent[0]);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->recording_id, begin.recording_id);
}

TEST_F(ActivityTimestampsSession, WithoutDetectionTheFinalIsIncompleteAndEmpty) {
  // Even with detection off the opt-in succeeds and the final still brings one activity.done. Its
  // `complete` is false, which tells a client that the empty list means missing evidence rather
  // than silence.
  session_.vad_enabled = false;
  ASSERT_TRUE(opt_in().ok());
  append_ms(1000, true);
  auto job = final_job();
  ASSERT_TRUE(job.has_value() && job->activity_done.has_value());
  EXPECT_FALSE(job->activity_done->complete());
  ASSERT_TRUE(job->activity_done->emit().ok());
  auto done = activity_done();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_TRUE(done[0]["spans"].empty());
  EXPECT_EQ(done[0]["complete"], false);
}

TEST_F(ActivityTimestampsSession, FailedDetectionMarksTheEvidenceIncomplete) {
  session_.vad_factory = [] {
    return kelvo::Result<std::unique_ptr<kelvo_vad::VoiceDetector>>(kelvo::Error::msg("weights missing"));
  };
  // Must exist before the audio is appended, as that is when the warning is raised.
  kelvo::ScopedWarningCapture warnings;
  ASSERT_TRUE(opt_in().ok());
  // Still true right after the opt-in: the detector is only created when the first audio arrives,
  // so the failure shows up in the append below.
  EXPECT_TRUE(session_.activity->shared().evidence_complete.load());
  append_ms(100, true);
  EXPECT_TRUE(warnings.saw("disabling VAD after load failure: weights missing"));
  EXPECT_FALSE(session_.activity->shared().evidence_complete.load());
  // A failed detector doesn't cancel the request: the final job still carries it, marked as
  // incomplete.
  auto job = final_job();
  ASSERT_TRUE(job.has_value() && job->activity_done.has_value());
  EXPECT_FALSE(job->activity_done->complete());
}

TEST_F(ActivityTimestampsSession, OptInOverTheCapIsNotAnError) {
  std::vector<ActivityTimestampState> others;
  // Takes all eight worker slots of the process outside the session, so that the opt-in below
  // finds none free.
  for (int i = 0; i < 8; ++i) {
    // On the fake clock their release waits for each thread's exit however long the machine
    // takes to schedule it, so every slot is back when the test ends (TearDown checks).
    auto s = ActivityTimestampState::new_if_capacity(sink_handle_, true, ActivityWorkerEnv{clock_, {}});
    ASSERT_TRUE(s.ok() && s->has_value());
    // The vector keeps the states, and with them their slots, until the test body returns. They
    // are gone before TearDown counts the live workers.
    others.push_back(std::move(**s));
  }
  kelvo::ScopedWarningCapture warnings;
  ASSERT_TRUE(opt_in().ok());
  // The message is accepted and answered with session.updated, but no activity state is created;
  // the warning is the only sign of it.
  EXPECT_FALSE(session_.activity.has_value());
  EXPECT_TRUE(warnings.saw("activity timestamp opt-in unavailable because live workers reached the process cap"));
  EXPECT_EQ(sink_.of_type("session.updated").size(), 1u);
  append_ms(100, true);
  auto job = final_job();
  ASSERT_TRUE(job.has_value());
  // Without the state the recording still gets its final job, just with no activity request in it.
  EXPECT_FALSE(job->activity_done.has_value());
}


// ---- Through the decode worker ----

// The session's sink, able to refuse activity.done (what a failed activity emission looks like).
class RefusingSink final : public events::EventSink {
 public:
  explicit RefusingSink(std::shared_ptr<RecordingSink> target) : target_(std::move(target)) {}
  kelvo::Status emit(events::Event event) override {
    // Refuses only activity.done; all other events still reach the recording sink, so the test can
    // see whether the text gets through.
    if (refuse_activity_done_ && std::holds_alternative<events::ActivityDoneEvent>(event)) {
      return kelvo::Error::msg("pipe event sink closed: refused");
    }
    return target_->emit(std::move(event));
  }
  // Atomic because the test sets it while the decode worker's thread reads it in emit().
  std::atomic<bool> refuse_activity_done_{false};

 private:
  std::shared_ptr<RecordingSink> target_;
};

// The worker over the fake backend; the test plays the session loop with the real ingest.
class ActivityTimestampsSessionWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    auto backend = std::make_unique<FakeDraftBackend>(control_);
    // Reads the config from the backend first, because the backend is moved away two lines later.
    state_.config = fake_serve_config(*backend);
    state_.config.model_variant = "4bit";
    state_.draft_backend = std::make_shared<SharedDraftBackend>(std::move(backend));
    session_.vad_enabled = true;
    session_.vad_factory = [] {
      return kelvo::Result<std::unique_ptr<kelvo_vad::VoiceDetector>>(std::make_unique<LoudnessDetector>());
    };
    // Shares its doorbell with queue_, so the worker can wait on one thing and be woken by a new
    // job as well as by a control message.
    auto [tx, rx] = waking_channel<RefinedControl>(wake_);
    session_.refined_control = tx;
    session_.retain_full_recording = true;
    auto [reg_tx, reg_rx] = kelvo::oneshot<kelvo::Unit>();
    DraftDecodeWorkerArgs args{.app_state = state_,
                               .draft_model_id = "model-4bit",
                               .event_sink = sink_,
                               .queue = queue_,
                               .first_delta_emitted = first_delta_,
                               .refined_control_rx = std::move(rx),
                               .wake = wake_,
                               .flags = session_.flags,
                               .refined_pass = std::make_unique<NullRefinedPass>(),
                               .clock = clock_,
                               .is_supported_language = nullptr,
                               .on_failure = [] {}};
    // The arguments own a unique_ptr and can't be copied. Holding them through a shared_ptr keeps
    // the thread's lambda copyable, and the lambda moves them out once it runs.
    auto shared_args = std::make_shared<DraftDecodeWorkerArgs>(std::move(args));
    auto shared_reg = std::make_shared<kelvo::OneShotSender<kelvo::Unit>>(std::move(reg_tx));
    auto t = kelvo::spawn_named("realtime-decode-worker", [shared_args, shared_reg] {
      realtime_decode_worker_loop_with_registration(std::move(*shared_args), std::move(*shared_reg));
    });
    ASSERT_TRUE(t.ok());
    worker_ = std::move(*t);
    // Waits until the worker has registered, so that no test feeds audio to a worker that isn't
    // running yet.
    ASSERT_TRUE(reg_rx.recv().has_value());
  }
  void TearDown() override {
    // Closing the queue lets the worker loop end; the join would hang without it. The joinable
    // check covers a SetUp that stopped before the thread was started.
    queue_->close();
    if (worker_.joinable()) worker_.join();
    // Released only after the join, when the decode worker can no longer be using an activity
    // request.
    session_.activity.reset();
    EXPECT_EQ(live_activity_workers(), 0u);
  }
  kelvo::Status feed(const std::string& text) {
    ClientIngestContext ctx{*sink_, sink_, *queue_, *first_delta_, state_.config, model_id_, *clock_, languages_};
    return handle_client_ingest_event(ctx, session_, text);
  }
  // Real time, bounded: only a hung worker would wait long.
  bool wait_final() {
    // A commit that isn't final has its own response.done, so the type alone isn't enough and the
    // `final` field is checked too. Gives up after 2000 sleeps of 5 ms, about ten seconds.
    for (int i = 0; i < 2000; ++i) {
      for (const auto& r : recording_->of_type("response.done")) {
        if (r["response"]["final"] == true) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  std::shared_ptr<FakeDraftControl> control_ = std::make_shared<FakeDraftControl>();
  std::shared_ptr<kelvo::FakeClock> clock_ = std::make_shared<kelvo::FakeClock>();
  std::shared_ptr<kelvo::Doorbell> wake_ = std::make_shared<kelvo::Doorbell>();
  // Built from wake_ and clock_, which must therefore be declared above it.
  std::shared_ptr<DraftDecodeQueue> queue_ = std::make_shared<DraftDecodeQueue>(wake_, clock_);
  std::shared_ptr<RecordingSink> recording_ = std::make_shared<RecordingSink>();
  std::shared_ptr<RefusingSink> sink_ = std::make_shared<RefusingSink>(recording_);
  std::shared_ptr<std::atomic<bool>> first_delta_ = std::make_shared<std::atomic<bool>>(false);
  AppState state_;
  RealtimeSession session_;
  std::string model_id_ = "model-4bit";
  LanguagePredicate languages_;
  std::thread worker_;
};

TEST_F(ActivityTimestampsSessionWorker, ActivityDoneComesJustBeforeTranscriptionDone) {
  ASSERT_TRUE(feed(R"({"type":"session.update","session":{"timestamps":"activity"}})").ok());
  ASSERT_TRUE(feed(append_text(std::vector<int16_t>(8000, 10))).ok());
  ASSERT_TRUE(feed(append_text(std::vector<int16_t>(16000, 8000))).ok());
  // A commit that isn't final, in the middle of the recording. It must neither split nor reset the
  // activity: the spans expected below are the same as for the same audio without it.
  ASSERT_TRUE(feed(commit_text()).ok());
  ASSERT_TRUE(feed(append_text(std::vector<int16_t>(8000, 10))).ok());
  ASSERT_TRUE(feed(commit_text(true)).ok());
  ASSERT_TRUE(wait_final());

  auto types = recording_->types();
  // Guards the indexes below, where subtracting from a smaller size would wrap around.
  ASSERT_GE(types.size(), 3u);
  EXPECT_EQ(types[types.size() - 3], "activity.done");
  EXPECT_EQ(types[types.size() - 2], "transcription.done");
  EXPECT_EQ(types[types.size() - 1], "response.done");
  auto done = recording_->of_type("activity.done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(kelvo::write_json_compact(done[0]["spans"]), R"([{"start_ms":480,"end_ms":1504}])");
  EXPECT_EQ(done[0]["complete"], true);
}

TEST_F(ActivityTimestampsSessionWorker, FailedActivityFinalDoesNotHoldUpTheText) {
  kelvo::ScopedWarningCapture warnings;
  // Set before any message is fed, so the very first activity.done is refused.
  sink_->refuse_activity_done_ = true;
  ASSERT_TRUE(feed(R"({"type":"session.update","session":{"timestamps":"activity"}})").ok());
  ASSERT_TRUE(feed(append_text(std::vector<int16_t>(16000, 8000))).ok());
  ASSERT_TRUE(feed(commit_text(true)).ok());
  ASSERT_TRUE(wait_final());

  EXPECT_TRUE(recording_->of_type("activity.done").empty());
  // The text arrives exactly once even though the event that should come just before it failed.
  EXPECT_EQ(recording_->of_type("transcription.done").size(), 1u);
  bool warned = false;
  // Searches all captured warnings, since others may have been raised as well. The error field
  // must carry the sink's own message, so the cause isn't lost on the way.
  for (const auto& w : warnings.events()) {
    if (w.message == "activity timestamp final unavailable; emitting transcription.done without activity.done") {
      warned = true;
      EXPECT_EQ(w.field("error"), "pipe event sink closed: refused");
    }
  }
  EXPECT_TRUE(warned);
  // The failure stopped the activity worker: the next recording's final is refused at once.
  ASSERT_TRUE(session_.activity.has_value());
  // Needs no further waiting: response.done comes after the attempt to send activity.done, so the
  // flag is already set once wait_final() returns.
  EXPECT_TRUE(session_.activity->shared().stop.load());
}

}  // namespace
}  // namespace libkelvo_core::session
