#include "libkelvo_core/session/activity_timestamps.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include "kelvo/warning.h"

namespace libkelvo_core::session {
namespace {

using namespace std::chrono_literals;
using kelvo_vad::ActivitySpan;
using kelvo_vad::VoiceEvidence;
using Span = events::ActivitySpanEvent;

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Detector frames over [start, end): 512-sample frames, the last one cut at `end`.
std::vector<VoiceEvidence> frames(uint64_t start, uint64_t end, bool speech) {
  std::vector<VoiceEvidence> out;
  for (uint64_t s = start; s < end; s += 512) {
    out.push_back({s, std::min(s + 512, end), speech ? 0.9f : 0.1f, speech});
  }
  return out;
}

std::shared_ptr<SharedVoiceEvidence> evidence(std::initializer_list<std::vector<VoiceEvidence>> runs) {
  auto list = std::make_shared<SharedVoiceEvidence>();
  for (const auto& run : runs) list->frames.insert(list->frames.end(), run.begin(), run.end());
  return list;
}

// Records every event and the name of the thread that emitted it; can fail, or hold the
// emitting thread until released.
class CaptureSink final : public events::EventSink {
 public:
  kelvo::Status emit(events::Event event) override {
    std::unique_lock<std::mutex> lk(mu_);
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    thread_names_.push_back(name);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return !held_; });
    if (failing_) return kelvo::Error::msg("pipe event sink closed: test");
    events_.push_back(std::move(event));
    cv_.notify_all();
    return kelvo::ok_status();
  }
  void hold() { set(held_, true); }
  void release() { set(held_, false); }
  void fail() { set(failing_, true); }
  // Waits (bounded, so a fault fails the test instead of hanging it) for `n` emits to begin.
  bool wait_entered(size_t n) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return entered_ >= n; });
  }
  std::vector<events::Event> events() const {
    std::lock_guard<std::mutex> g(mu_);
    return events_;
  }
  std::vector<std::string> thread_names() const {
    std::lock_guard<std::mutex> g(mu_);
    return thread_names_;
  }

 private:
  void set(bool& flag, bool value) {
    std::lock_guard<std::mutex> g(mu_);
    flag = value;
    cv_.notify_all();
  }
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<events::Event> events_;
  std::vector<std::string> thread_names_;
  size_t entered_ = 0;
  bool held_ = false;
  bool failing_ = false;
};

// Moves a fake clock forward in 1 ms steps while it lives, for the stretches of a test in which
// a bounded wait has to run out. Outcomes never depend on how far it got.
class ClockDriver {
 public:
  explicit ClockDriver(kelvo::FakeClock& clock)
      : thread_([this, &clock] {
          while (!stop_.load()) {
            clock.advance(1ms);
            std::this_thread::sleep_for(20us);
          }
        }) {}
  ~ClockDriver() {
    stop_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Fake time that passes only by sleeping on it: every sleep moves it forward at once.
class SleepAdvancedClock final : public kelvo::Clock {
 public:
  time_point now() const override { return fake_.now(); }
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point deadline,
                  const std::function<bool()>& pred) const override {
    return fake_.wait_until(lock, cv, deadline, pred);
  }
  void sleep_for(duration d) const override { fake_.advance(d); }

 private:
  mutable kelvo::FakeClock fake_;
};

// Real-time bound for conditions another thread brings about; a fault fails instead of hanging.
template <typename Pred>
bool eventually(Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(200us);
  }
  return true;
}

bool keep_going() { return true; }

// Holds a mutex on a thread of its own while it lives (a thread may not try a lock it holds).
class LockHolder {
 public:
  explicit LockHolder(std::mutex& mu)
      : thread_([this, &mu] {
          std::unique_lock<std::mutex> held(mu);
          std::unique_lock<std::mutex> lk(state_mu_);
          locked_ = true;
          cv_.notify_all();
          cv_.wait(lk, [&] { return released_; });
        }) {
    std::unique_lock<std::mutex> lk(state_mu_);
    cv_.wait(lk, [&] { return locked_; });
  }
  ~LockHolder() {
    {
      std::lock_guard<std::mutex> g(state_mu_);
      released_ = true;
      cv_.notify_all();
    }
    thread_.join();
  }

 private:
  std::mutex state_mu_;
  std::condition_variable cv_;
  bool locked_ = false;
  bool released_ = false;
  std::thread thread_;
};

// ---- Pure builders ----

TEST(ActivityTimestampsBuild, ClipsSpansToTheirWindow) {
  struct Row {
    const char* name;
    std::vector<ActivitySpan> spans;
    uint64_t window_start_ms, until_ms;
    std::vector<Span> expected;
  };
  const std::vector<Row> rows = {
      {"inside", {{300, 400}}, 250, 1000, {{300, 400}}},
      {"cut at the window start", {{100, 400}}, 250, 1000, {{250, 400}}},
      {"cut at until", {{900, 1400}}, 250, 1000, {{900, 1000}}},
      {"covers the window", {{0, 2000}}, 250, 1000, {{250, 1000}}},
      {"ends where the window starts", {{100, 250}}, 250, 1000, {}},
      {"starts where the window ends", {{1000, 1200}}, 250, 1000, {}},
      {"before and after", {{0, 100}, {2000, 2500}}, 250, 1000, {}},
      {"empty window", {{0, 2000}}, 500, 500, {}},
      {"several, order kept", {{0, 300}, {400, 600}, {950, 1100}}, 250, 1000, {{250, 300}, {400, 600}, {950, 1000}}},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(clip_activity_spans(r.spans, r.window_start_ms, r.until_ms), r.expected) << r.name;
  }
}

TEST(ActivityTimestampsBuild, PartialCutsTheCurrentStretchAtUntilAndClips) {
  // Stretch one (sealed, 8000 samples at offset 0): speech [0, 4096). Current stretch at
  // offset 8000: speech [0, 8192) of which until = 6144 keeps [0, 6144).
  auto sealed = evidence({frames(0, 4096, true), frames(4096, 8000, false)});
  auto current = evidence({frames(0, 8192, true)});
  ActivityPartialJob job;
  job.segments = std::make_shared<const ActivitySegments>(
      ActivitySegments{std::make_shared<const ActivityEvidenceSegment>(ActivityEvidenceSegment{sealed, 0, 8000})});
  job.current_evidence = current;
  job.offset = 8000;
  job.until = 6144;
  job.window_start = 1600;  // 9600 on the recording: 600 ms
  kelvo::FakeClock clock;
  auto event = activity_partial_event_until(job, keep_going, clock);
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->window_start_ms, 600u);
  // Recording spans: [0, 256) ms and [500, 884) ms (8000 + 6144 = 14144 -> 884); clipped to
  // [600, 884).
  EXPECT_EQ(event->spans, (std::vector<Span>{{600, 884}}));

  // A window with no speech still gives the event, with no spans.
  auto quiet = evidence({frames(0, 8192, false)});
  job.current_evidence = quiet;
  event = activity_partial_event_until(job, keep_going, clock);
  ASSERT_TRUE(event.has_value());
  EXPECT_TRUE(event->spans.empty());
}

TEST(ActivityTimestampsBuild, FoldShiftsStretchesAndDropsEvidencePastTheirCount) {
  auto first = evidence({frames(0, 8192, true)});  // the frame [7680, 8192) ends past 8000
  auto second = evidence({frames(0, 1024, true)});
  ActivitySegments segments{
      std::make_shared<const ActivityEvidenceSegment>(ActivityEvidenceSegment{first, 0, 8000}),
      std::make_shared<const ActivityEvidenceSegment>(ActivityEvidenceSegment{second, 8000, 1024})};
  kelvo::FakeClock clock;
  auto folded = fold_activity_segments_until(segments, keep_going, clock);
  ASSERT_TRUE(folded.has_value());
  ASSERT_EQ(folded->size(), 15u + 2u);
  EXPECT_EQ((*folded)[14].end_sample, 7680u);
  // Detector sample 0 of the second stretch lands at the first stretch's length.
  EXPECT_EQ((*folded)[15].start_sample, 8000u);
  EXPECT_EQ((*folded)[15].end_sample, 8512u);
  EXPECT_FLOAT_EQ((*folded)[15].probability, 0.9f);
  EXPECT_TRUE((*folded)[15].speech);
}

TEST(ActivityTimestampsBuild, PositionsNearTheTopSaturate) {
  auto list = evidence({std::vector<VoiceEvidence>{VoiceEvidence{0, 512, 0.9f, true}}});
  ActivitySegments segments{
      std::make_shared<const ActivityEvidenceSegment>(ActivityEvidenceSegment{list, kMax - 100, 512})};
  kelvo::FakeClock clock;
  auto folded = fold_activity_segments_until(segments, keep_going, clock);
  ASSERT_TRUE(folded.has_value());
  ASSERT_EQ(folded->size(), 1u);
  EXPECT_EQ((*folded)[0].start_sample, kMax - 100);
  EXPECT_EQ((*folded)[0].end_sample, kMax);

  EXPECT_EQ(activity_position_ms(kMax - 5, 10), kMax / 16);
  EXPECT_EQ(activity_position_ms(8000, 1600), 600u);
  EXPECT_EQ(activity_position_ms(0, 15), 0u);
}

TEST(ActivityTimestampsBuild, RealTimeFactor) {
  EXPECT_DOUBLE_EQ(activity_rtf(2s, 16000), 2.0);
  EXPECT_DOUBLE_EQ(activity_rtf(250ms, 32000), 0.125);
  EXPECT_DOUBLE_EQ(activity_rtf(1500ms, 0), 0.0);
  EXPECT_DOUBLE_EQ(activity_rtf(-5ms, 16000), 0.0);
}

TEST(ActivityTimestampsBuild, BusyLockIsRetriedEveryMillisecondUntilCancelled) {
  auto list = evidence({frames(0, 2048, true)});
  ActivitySegments segments{std::make_shared<const ActivityEvidenceSegment>(ActivityEvidenceSegment{list, 0, 2048})};
  SleepAdvancedClock clock;
  const auto start = clock.now();
  int tests = 0;
  std::optional<std::vector<VoiceEvidence>> folded;
  {
    LockHolder busy(list->mu);
    // Passes before the segment and before three sleeps, then fails.
    folded = fold_activity_segments_until(segments, [&] { return ++tests <= 4; }, clock);
  }
  EXPECT_FALSE(folded.has_value());
  EXPECT_EQ(tests, 5);
  EXPECT_EQ(clock.now() - start, 3ms);

  // Free lock: no sleep at all, and a test failing only at the end still gives nothing.
  tests = 0;
  folded = fold_activity_segments_until(segments, [&] { return ++tests <= 1; }, clock);
  EXPECT_FALSE(folded.has_value());
  EXPECT_EQ(clock.now() - start, 3ms);
}

// ---- The worker ----

class ActivityTimestampsWorker : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(live_activity_workers(), 0u) << "a worker of an earlier test is alive"; }
  void TearDown() override {
    states_.clear();
    EXPECT_TRUE(eventually([] { return live_activity_workers() == 0; }));
  }

  ActivityWorkerEnv env() { return ActivityWorkerEnv{clock_, {}}; }

  ActivityTimestampState& start(std::shared_ptr<CaptureSink> sink, bool complete = true) {
    auto state = ActivityTimestampState::new_if_capacity(sink, complete, env());
    EXPECT_TRUE(state.ok());
    EXPECT_TRUE(state->has_value());
    states_.push_back(std::move(**state));
    return states_.back();
  }

  std::shared_ptr<kelvo::FakeClock> clock_ = std::make_shared<kelvo::FakeClock>();
  std::vector<ActivityTimestampState> states_;
};

std::vector<Span> done_spans(const events::Event& event) { return std::get<events::ActivityDoneEvent>(event).spans; }

TEST_F(ActivityTimestampsWorker, FinalIsEmittedByTheWorkerBeforeEmitReturns) {
  auto sink = std::make_shared<CaptureSink>();
  auto& state = start(sink);
  auto list = evidence({frames(0, 3200, false), frames(3200, 19200, true), frames(19200, 24000, false)});

  auto context = state.partial_context(list);
  auto request = state.done_request(24000, list);
  // Made stale by the final request: never reaches the worker.
  context.enqueue(24000, 0);
  ASSERT_TRUE(request.emit().ok());

  auto events = sink->events();
  ASSERT_EQ(events.size(), 1u);
  const auto& done = std::get<events::ActivityDoneEvent>(events[0]);
  EXPECT_EQ(done.spans, (std::vector<Span>{{200, 1200}}));
  EXPECT_TRUE(done.complete);
  EXPECT_DOUBLE_EQ(done.rtf, 0.0);  // no time passed on the injected clock
  EXPECT_EQ(request.total_samples(), 24000u);
  EXPECT_EQ(sink->thread_names(), std::vector<std::string>{"activity-timest"});

  // A final request with no audio: no spans, rtf 0.
  state.begin_recording(true);
  ASSERT_TRUE(state.done_request(0, evidence({})).emit().ok());
  events = sink->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(done_spans(events[1]).empty());
  EXPECT_DOUBLE_EQ(std::get<events::ActivityDoneEvent>(events[1]).rtf, 0.0);
}

TEST_F(ActivityTimestampsWorker, PartialIsClippedToItsWindow) {
  auto sink = std::make_shared<CaptureSink>();
  auto& state = start(sink);
  auto list = evidence({frames(0, 8192, true), frames(8192, 16384, false), frames(16384, 24576, true)});
  auto context = state.partial_context(list);
  context.enqueue(/*until=*/20000, /*window_start=*/4000);
  ASSERT_TRUE(sink->wait_entered(1));
  ASSERT_TRUE(eventually([&] { return sink->events().size() == 1; }));
  const auto partial = std::get<events::ActivityPartialEvent>(sink->events()[0]);
  EXPECT_EQ(partial.window_start_ms, 250u);
  EXPECT_EQ(partial.spans, (std::vector<Span>{{250, 512}, {1024, 1248}}));
}

TEST_F(ActivityTimestampsWorker, SealedStretchesShiftAndMergeAcrossTheirBoundary) {
  auto sink = std::make_shared<CaptureSink>();
  auto& state = start(sink);
  // Stretch one: speech [4096, 7680) plus a frame ending past its 8000 samples (ignored).
  auto first = evidence({frames(0, 4096, false), frames(4096, 8192, true)});
  state.seal_stretch(first, 8000);
  state.seal_stretch(evidence({}), 0);  // an empty stretch seals nothing
  EXPECT_EQ(state.offset(), 8000u);
  ASSERT_EQ(state.segments().size(), 1u);
  // Stretch two restarts the detector's count: its speech [0, 4096) lies at [8000, 12096), and
  // the 320-sample gap to stretch one's speech merges both into one span.
  auto second = evidence({frames(0, 4096, true), frames(4096, 16000, false)});
  auto request = state.done_request(16000, second);
  EXPECT_EQ(request.total_samples(), 24000u);
  EXPECT_EQ(state.segments().size(), 1u);  // the request sealed a copy, not the state
  ASSERT_TRUE(request.emit().ok());
  ASSERT_EQ(sink->events().size(), 1u);
  EXPECT_EQ(done_spans(sink->events()[0]), (std::vector<Span>{{256, 756}}));

  // A partial of the second stretch reports on the recording timeline too.
  state.begin_recording(true);
  EXPECT_EQ(state.offset(), 0u);
  EXPECT_TRUE(state.segments().empty());
  state.seal_stretch(first, 8000);
  state.partial_context(second).enqueue(4096, 0);
  ASSERT_TRUE(eventually([&] { return sink->events().size() == 2; }));
  const auto partial = std::get<events::ActivityPartialEvent>(sink->events()[1]);
  EXPECT_EQ(partial.window_start_ms, 500u);
  EXPECT_EQ(partial.spans, (std::vector<Span>{{500, 756}}));
}

TEST_F(ActivityTimestampsWorker, StaleAndIncompleteRequestsSendNothing) {
  auto sink = std::make_shared<CaptureSink>();
  auto& state = start(sink);
  auto list = evidence({frames(0, 8192, true)});

  auto before_boundary = state.partial_context(list);
  state.seal_stretch(list, 8192);
  before_boundary.enqueue(8192, 0);  // the boundary made it stale
  auto before_new_recording = state.partial_context(list);
  state.begin_recording(true);
  before_new_recording.enqueue(8192, 0);
  auto current = state.partial_context(list);
  state.mark_evidence_incomplete();  // detection failed
  current.enqueue(8192, 0);

  // The final is still sent, marked incomplete. Commands are served in order, so a partial
  // that had been queued would have come first.
  auto request = state.done_request(8192, list);
  EXPECT_FALSE(request.complete());
  ASSERT_TRUE(request.emit().ok());
  auto events = sink->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_FALSE(std::get<events::ActivityDoneEvent>(events[0]).complete);
  EXPECT_EQ(done_spans(events[0]), (std::vector<Span>{{0, 512}}));
}

TEST_F(ActivityTimestampsWorker, FinalTimesOutAfter500msThenTheWorkerIsUnavailable) {
  auto sink = std::make_shared<CaptureSink>();
  auto& state = start(sink);
  auto list = evidence({frames(0, 8192, true)});
  auto request = state.done_request(8192, list);
  {
    std::lock_guard<std::mutex> busy(list->mu);  // the worker can only retry
    ClockDriver driver(*clock_);
    auto status = request.emit();
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().to_string(), "activity timestamp final timed out after 500ms");
    EXPECT_TRUE(state.shared().stop.load());
  }
  {
    ClockDriver driver(*clock_);  // its next 1 ms retry sees the stop and gives up
    ASSERT_TRUE(eventually([] { return live_activity_workers() == 0; }));
  }
  auto later = state.done_request(8192, list).emit();
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().to_string(), "activity timestamp worker is unavailable");
  EXPECT_TRUE(sink->events().empty());
}

TEST_F(ActivityTimestampsWorker, FailedEmissionsStopTheWorker) {
  {
    auto sink = std::make_shared<CaptureSink>();
    sink->fail();
    auto& state = start(sink);
    auto list = evidence({frames(0, 4096, true)});
    auto status = state.done_request(4096, list).emit();
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().to_string(), "pipe event sink closed: test");
    ASSERT_TRUE(eventually([] { return live_activity_workers() == 0; }));
    EXPECT_EQ(state.done_request(4096, list).emit().error().to_string(), "activity timestamp worker is unavailable");
  }
  states_.clear();
  {
    kelvo::ScopedWarningCapture warnings;
    auto sink = std::make_shared<CaptureSink>();
    sink->fail();
    auto& state = start(sink);
    auto list = evidence({frames(0, 4096, true)});
    state.partial_context(list).enqueue(4096, 0);
    ASSERT_TRUE(eventually([] { return live_activity_workers() == 0; }));
    ASSERT_TRUE(warnings.saw("activity timestamp partial emission failed; stopping worker"));
    EXPECT_EQ(warnings.events()[0].field("error"), "pipe event sink closed: test");
    EXPECT_EQ(state.done_request(4096, list).emit().error().to_string(), "activity timestamp worker is unavailable");
  }
}

TEST_F(ActivityTimestampsWorker, NineSessionsGiveEightWorkersAndAWarning) {
  kelvo::ScopedWarningCapture warnings;
  for (int i = 0; i < 8; ++i) start(std::make_shared<CaptureSink>());
  EXPECT_EQ(live_activity_workers(), 8u);
  EXPECT_TRUE(warnings.events().empty());

  auto ninth = ActivityTimestampState::new_if_capacity(std::make_shared<CaptureSink>(), true, env());
  ASSERT_TRUE(ninth.ok());
  EXPECT_FALSE(ninth->has_value());
  EXPECT_EQ(live_activity_workers(), 8u);
  ASSERT_EQ(warnings.events().size(), 1u);
  const auto w = warnings.events()[0];
  EXPECT_EQ(w.message, "activity timestamp opt-in unavailable because live workers reached the process cap");
  EXPECT_EQ(w.field("live_activity_workers"), "8");
  EXPECT_EQ(w.field("activity_worker_cap"), "8");

  // A worker that leaves promptly gives its slot back before its release returns.
  states_.erase(states_.begin());
  EXPECT_EQ(live_activity_workers(), 7u);
  start(std::make_shared<CaptureSink>());
  EXPECT_EQ(live_activity_workers(), 8u);
}

TEST_F(ActivityTimestampsWorker, SlowTeardownDetachesAndKeepsTheSlotUntilTheThreadExits) {
  kelvo::ScopedWarningCapture warnings;
  auto stuck_sink = std::make_shared<CaptureSink>();
  stuck_sink->hold();
  {
    auto& stuck = start(stuck_sink);
    stuck.partial_context(evidence({frames(0, 4096, true)})).enqueue(4096, 0);
  }
  ASSERT_TRUE(stuck_sink->wait_entered(1));  // the worker sits in emit
  for (int i = 0; i < 7; ++i) start(std::make_shared<CaptureSink>());

  {
    ClockDriver driver(*clock_);
    states_.erase(states_.begin());  // waits 100 ms on the clock, then detaches
  }
  ASSERT_TRUE(warnings.saw("activity timestamp worker teardown timed out; detaching worker with its live slot retained"));
  const auto w = warnings.events().back();
  EXPECT_EQ(w.field("timeout_ms"), "100");
  EXPECT_EQ(w.field("live_activity_workers"), "8");
  EXPECT_EQ(w.field("activity_worker_cap"), "8");

  // The detached thread still holds its slot.
  EXPECT_EQ(live_activity_workers(), 8u);
  auto refused = ActivityTimestampState::new_if_capacity(std::make_shared<CaptureSink>(), true, env());
  ASSERT_TRUE(refused.ok());
  EXPECT_FALSE(refused->has_value());

  stuck_sink->release();
  ASSERT_TRUE(eventually([] { return live_activity_workers() == 7; }));
  start(std::make_shared<CaptureSink>());
  EXPECT_EQ(live_activity_workers(), 8u);
}

TEST_F(ActivityTimestampsWorker, ThreadThatCannotStartGivesItsSlotBack) {
  ActivityWorkerEnv failing{clock_, [](std::string, std::function<void()>) -> kelvo::Result<std::thread> {
                              return kelvo::Error::msg("Resource temporarily unavailable (os error 11)");
                            }};
  auto state = ActivityTimestampState::new_if_capacity(std::make_shared<CaptureSink>(), true, failing);
  ASSERT_FALSE(state.ok());
  EXPECT_EQ(state.error().to_string(),
            "failed to spawn activity timestamp worker: Resource temporarily unavailable (os error 11)");
  EXPECT_EQ(live_activity_workers(), 0u);
}

}  // namespace
}  // namespace libkelvo_core::session
