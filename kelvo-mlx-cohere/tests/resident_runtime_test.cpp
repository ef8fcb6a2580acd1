// The resident runtime on a scripted engine and a fake clock: the tests move time and wait on
// the loop's reported steps, never on real time.
#include "kelvo_mlx_cohere/runtime/resident_runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "kelvo/clock.h"
#include "kelvo/warning.h"
#include "kelvo_mlx_cohere_testsupport/fake_resident_engine.h"

namespace kelvo_mlx_cohere::runtime {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeEngineScript;

// The values do not matter: the scripted engine answers with the sample count and the token cap,
// as in "heard 1600 samples cap 64".
std::vector<int16_t> pcm(size_t n) { return std::vector<int16_t>(n, 100); }

// Every step the runtime thread reports, with a cursor for waiting on the next one of a kind.
class LoopLog {
 public:
  using Pred = std::function<bool(const ResidentLoopEvent&)>;

  // The callback runs on the runtime thread and keeps a pointer to this log, so the log must
  // outlive that thread. The fixture sees to it by waiting for the exit step before its members
  // go.
  ResidentLoopObserver observer() {
    return [this](const ResidentLoopEvent& e) {
      std::lock_guard<std::mutex> g(mu_);
      events_.push_back(e);
      cv_.notify_all();
    };
  }

  // The first event from the cursor on that matches; the cursor moves past it.
  ResidentLoopEvent next(const Pred& pred) {
    std::unique_lock<std::mutex> lk(mu_);
    std::optional<ResidentLoopEvent> found;
    // The ten seconds are real time and only bound a hang. An event reported before the call
    // matches at once, so there is no race between causing a step and waiting for it.
    const bool ok = cv_.wait_for(lk, 10s, [&] {
      // Events that do not match are passed over for good, so a test must await steps in the order
      // in which the loop reports them. Awaiting a later step first would make the earlier one
      // unreachable.
      for (; cursor_ < events_.size(); ++cursor_) {
        if (pred(events_[cursor_])) {
          found = events_[cursor_++];
          return true;
        }
      }
      return false;
    });
    // A timeout records a failure and returns a default event, so the test goes on and its later
    // checks may fail as well.
    if (!ok) ADD_FAILURE() << "the runtime thread never reported the awaited step";
    return found.value_or(ResidentLoopEvent{});
  }

  // Scans the whole log and leaves the cursor alone. It therefore works whatever next has
  // consumed, and a test may call it before TearDown does so again.
  bool wait_exit() {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, 10s, [&] {
      for (const auto& e : events_) {
        if (e.step == ResidentLoopStep::kExit) return true;
      }
      return false;
    });
  }

  std::vector<ResidentLoopEvent> all() const {
    std::lock_guard<std::mutex> g(mu_);
    return events_;
  }

 private:
  // Guards events_ and cursor_, which the runtime thread and the test thread share. Predicates run
  // with it held, so they must not call back into the log.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ResidentLoopEvent> events_;
  size_t cursor_ = 0;
};

LoopLog::Pred step_is(ResidentLoopStep step) {
  return [step](const ResidentLoopEvent& e) { return e.step == step; };
}
// Matches on the step as well as the command, because a skipped command is reported with its kind
// too.
LoopLog::Pred served(ResidentCommandKind kind) {
  return
      [kind](const ResidentLoopEvent& e) { return e.step == ResidentLoopStep::kServed && e.command == kind; };
}
// Matches by id, which tells apart several tentative reads waiting in one queue.
LoopLog::Pred skipped(uint64_t id) {
  return
      [id](const ResidentLoopEvent& e) { return e.step == ResidentLoopStep::kSkipped && e.command_id == id; };
}
LoopLog::Pred idle_check(IdleCheckOutcome outcome) {
  return [outcome](const ResidentLoopEvent& e) {
    return e.step == ResidentLoopStep::kIdleCheck && e.idle == outcome;
  };
}

class ResidentRuntimeTest : public ::testing::Test {
 protected:
  void TearDown() override { stop(); }

  // The idle period runs on the fake clock, so it passes only when a test, or an engine with a
  // scripted read time, moves that clock.
  void start(std::chrono::milliseconds idle_unload = 2000ms) {
    auto r =
        CohereResidentRuntime::spawn_with_engine("model", "model/model.safetensors", idle_unload,
                                                 FakeEngineScript::factory(script_), clock_, log_.observer());
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    rt_.emplace(std::move(*r));
  }
  // Drops the test's handle and waits for the thread to end.
  void stop() {
    // A test that dropped the handle itself gets no wait here, so it has to call wait_exit on its
    // own.
    if (!rt_) return;
    // The thread ends only when the last copy of the handle is gone. Copies held by a test body
    // are destroyed before TearDown, so this one is the last by then.
    rt_.reset();
    EXPECT_TRUE(log_.wait_exit());
  }
  CohereResidentRuntime& rt() { return *rt_; }

  void advance(std::chrono::milliseconds by) { clock_->advance(by); }
  // Moves time on in 50 ms steps, each long enough for a waiting caller's poll, until `done`.
  void advance_polls_until(const std::function<bool()>& done) {
    // The bound is 1000 s of fake time and at least 10 s of real time. The short sleep lets the
    // waiting thread wake and look at its flag between two steps.
    for (int i = 0; i < 20000 && !done(); ++i) {
      advance(50ms);
      std::this_thread::sleep_for(500us);
    }
  }
  // Loads the model and waits until the loop has begun its idle wait.
  void load() {
    ASSERT_TRUE(rt().ensure_loaded().ok());
    log_.next(step_is(ResidentLoopStep::kIdleWait));
  }
  // Folds the three outcomes into one string, so that a test can compare text, no text and failure
  // in a single line.
  std::string transcribe(size_t n, uint64_t cap = 64) {
    const auto samples = pcm(n);
    auto r = rt().transcribe_pcm16(samples, 16000, true, cap);
    if (!r.ok()) return "error: " + r.error().to_string();
    return r->value_or("<none>");
  }
  // Starts a blocking transcription on a thread of its own.
  std::thread transcribe_in_thread(kelvo::Result<std::optional<std::string>>* out, std::atomic<bool>* done) {
    // The thread gets its own copy of the handle, which keeps the runtime alive until the call
    // returns. It must be joined before stop, and out and done must outlive it. done is set after
    // the result is written, so a test that sees it may rely on the result.
    CohereResidentRuntime handle = rt();
    return std::thread([handle, out, done]() mutable {
      const auto samples = pcm(1600);
      *out = handle.transcribe_pcm16(samples, 16000, true, 64);
      *done = true;
    });
  }
  TentativeSubmission submit(
      std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false)) {
    auto s = rt().submit_tentative(pcm(1600), TranscribeOptions{}, std::move(cancel));
    EXPECT_TRUE(s.ok());
    return std::move(*s);
  }
  static TentativeReply reply_of(TentativeSubmission& s) {
    // Blocks until the runtime answers. A reply channel closed without an answer becomes an error,
    // so a dropped command fails the test's check.
    auto r = s.reply.recv();
    if (!r) return kelvo::Error("reply disconnected");
    return std::move(*r);
  }
  // Waits (real time, bounded) until the counters satisfy `pred`.
  bool wait_counters(const std::function<bool(const ResidentCounters&)>& pred) {
    // 20000 tries at half a millisecond give up after about ten seconds. The fake clock is not
    // moved, so waiting here cannot set off an idle unload.
    for (int i = 0; i < 20000; ++i) {
      if (pred(rt().counters())) return true;
      std::this_thread::sleep_for(500us);
    }
    return false;
  }

  // Shared with the engine that the factory builds on the runtime thread, so the test can steer
  // that engine and read its calls from outside.
  std::shared_ptr<FakeEngineScript> script_ = std::make_shared<FakeEngineScript>();
  std::shared_ptr<kelvo::FakeClock> clock_ = std::make_shared<kelvo::FakeClock>();
  LoopLog log_;
  // Declared last and so destroyed first, before the log, clock and script that its thread uses.
  std::optional<CohereResidentRuntime> rt_;
};

const std::string kSuspect(kRereadDeadlineSuspect);
const std::string kStopped(kResidentRuntimeStopped);

TEST_F(ResidentRuntimeTest, IdleUnloadOneMillisecondAfterActivityPlusIdle) {
  start(2000ms);
  ASSERT_TRUE(rt().ensure_loaded().ok());
  EXPECT_TRUE(rt().is_loaded());
  // Every note of the load fell on ms 0: stamp 1, so the whole period is left.
  EXPECT_EQ(log_.next(step_is(ResidentLoopStep::kIdleWait)).wait_ms, 2000u);

  advance(2000ms);  // activity + idle: still loaded
  log_.next(idle_check(IdleCheckOutcome::kNotIdle));
  EXPECT_TRUE(rt().is_loaded());
  // Exactly 2000 ms after the activity is not yet idle. The loop waits one more millisecond, and
  // the unload happens at 2001.
  EXPECT_EQ(log_.next(step_is(ResidentLoopStep::kIdleWait)).wait_ms, 1u);

  advance(1ms);
  log_.next(idle_check(IdleCheckOutcome::kUnloaded));
  EXPECT_FALSE(rt().is_loaded());
  EXPECT_EQ(script_->count("unload"), 1);

  // The next request loads the model again.
  EXPECT_EQ(transcribe(1600), "heard 1600 samples cap 64");
  EXPECT_TRUE(rt().is_loaded());
}

TEST_F(ResidentRuntimeTest, NoteActivityKeepsTheModelLoaded) {
  start(2000ms);
  load();
  // Six steps of 1000 ms cover three whole idle periods, yet no gap between two notes is longer
  // than half a period, so no check finds the model idle.
  for (int second = 0; second < 6; ++second) {
    advance(1000ms);
    rt().note_activity();
  }
  log_.next(idle_check(IdleCheckOutcome::kNotIdle));
  EXPECT_TRUE(rt().is_loaded());
  EXPECT_EQ(script_->count("unload"), 0);

  advance(2001ms);  // the notes stop: a full period after the last one it goes
  log_.next(idle_check(IdleCheckOutcome::kUnloaded));
  EXPECT_FALSE(rt().is_loaded());
}

TEST_F(ResidentRuntimeTest, ActivityDuringAnIdleUnloadWaitsForItToEnd) {
  start(2000ms);
  load();
  // The gate holds the engine inside its unload, which keeps the activity lock taken for as long
  // as the test wants.
  script_->gate("unload");
  advance(2001ms);
  ASSERT_TRUE(script_->wait_entered("unload"));

  std::atomic<bool> noted{false};
  CohereResidentRuntime handle = rt();
  std::thread noter([&] {
    handle.note_activity();
    noted = true;
  });
  // Real time for the noter to reach the lock. Without it the check below could pass merely
  // because the thread had not started.
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(noted) << "note_activity returned while the idle unload held the activity lock";
  script_->open("unload");
  noter.join();
  EXPECT_TRUE(noted);
  log_.next(idle_check(IdleCheckOutcome::kUnloaded));
  EXPECT_FALSE(rt().is_loaded());

  ASSERT_TRUE(rt().ensure_loaded().ok());  // the caller's command loads it again
  // One load came from the setup and one from the command after the unload. The note itself does
  // not bring the model back.
  EXPECT_EQ(script_->count("load"), 2);
  EXPECT_TRUE(rt().is_loaded());
}

TEST_F(ResidentRuntimeTest, FailingIdleUnloadWarnsAndRetriesAFullPeriodLater) {
  kelvo::ScopedWarningCapture warnings;
  start(2000ms);
  load();
  // Only one unload fails. The load is at 0 ms, the failed attempt at 2001, the check at 4001
  // still finds the model in use, and the second attempt at 4002 succeeds.
  script_->fail_next_unload(kelvo::Error("device busy"));
  advance(2001ms);
  log_.next(idle_check(IdleCheckOutcome::kUnloadFailed));
  EXPECT_TRUE(rt().is_loaded());
  ASSERT_TRUE(warnings.saw("failed unloading idle Cohere runtime"));
  EXPECT_EQ(warnings.events().front().field("error"), "device busy");

  // The failure counts as activity: the next attempt waits a whole period.
  EXPECT_EQ(log_.next(step_is(ResidentLoopStep::kIdleWait)).wait_ms, 2000u);
  advance(2000ms);
  log_.next(idle_check(IdleCheckOutcome::kNotIdle));
  EXPECT_TRUE(rt().is_loaded());
  advance(1ms);
  log_.next(idle_check(IdleCheckOutcome::kUnloaded));
  EXPECT_FALSE(rt().is_loaded());
}

TEST_F(ResidentRuntimeTest, NoOpRequestsAnswerNoTextAndLoadNothing) {
  start();
  struct Case {
    const char* what;
    size_t n;
    bool decode;
    uint64_t cap;
  };
  for (const Case& c : {Case{"empty samples", 0, true, 64}, Case{"decode off", 1600, false, 64},
                        Case{"cap 0", 1600, true, 0}}) {
    const auto samples = pcm(c.n);
    // A sample rate the model refuses shows that nothing else is examined.
    auto r = rt().transcribe_pcm16_with_options(samples, 8000, c.decode, c.cap, TranscribeOptions{});
    ASSERT_TRUE(r.ok()) << c.what;
    EXPECT_FALSE(r->has_value()) << c.what;
  }
  // No call at all reached the engine: these requests are answered without it.
  EXPECT_TRUE(script_->calls().empty());
  EXPECT_FALSE(rt().is_loaded());

  // Ten samples are fewer than the direct runtime accepts, so a success here shows that with
  // decoding off the length is not looked at either.
  const std::vector<int16_t> too_short = pcm(10);
  const std::vector<SampleSpan> inputs = {too_short, too_short};
  auto batch = rt().transcribe_pcm16_batch_with_options(inputs, 16000, false, 64, TranscribeOptions{});
  ASSERT_TRUE(batch.ok());
  EXPECT_EQ(*batch, std::vector<std::optional<std::string>>(2));
  EXPECT_FALSE(rt().is_loaded());
  EXPECT_EQ(rt().counters().outstanding, 0u);
}

TEST_F(ResidentRuntimeTest, TokenCapIsTheSmallerOfCallerAndOptions) {
  start();
  const auto samples = pcm(1600);
  TranscribeOptions options;  // cap 256
  // min(50, 256) is 50, and in the next call min(500, 256) is 256: neither side can raise the
  // other's limit.
  ASSERT_TRUE(rt().transcribe_pcm16_with_options(samples, 16000, true, 50, options).ok());
  EXPECT_EQ(script_->last_cap(), 50u);
  ASSERT_TRUE(rt().transcribe_pcm16_with_options(samples, 16000, true, 500, options).ok());
  EXPECT_EQ(script_->last_cap(), 256u);

  const std::vector<SampleSpan> inputs = {samples, samples};
  auto batch = rt().transcribe_pcm16_batch_with_options(inputs, 16000, true, 30, options);
  ASSERT_TRUE(batch.ok());
  EXPECT_EQ(*batch, (std::vector<std::optional<std::string>>{"heard 1600 samples cap 30",
                                                             "heard 1600 samples cap 30"}));
}

TEST_F(ResidentRuntimeTest, MarkSuspectAbandonsTheLoadQueuedBehindARunningTranscription) {
  start();
  script_->gate("transcribe");
  kelvo::Result<std::optional<std::string>> running = kelvo::Error("unset");
  std::atomic<bool> a_done{false}, b_done{false};
  std::thread a = transcribe_in_thread(&running, &a_done);
  ASSERT_TRUE(script_->wait_entered("transcribe"));

  kelvo::Status queued = kelvo::Error("unset");
  CohereResidentRuntime handle = rt();
  std::thread b([&] {
    queued = handle.ensure_loaded();
    b_done = true;
  });
  // The load has to be in the queue before the mark. Otherwise ensure_loaded could meet the flag
  // and be refused at once, and the test would not cover a queued command.
  ASSERT_TRUE(wait_counters([](const ResidentCounters& c) { return c.outstanding == 2; }));

  rt().mark_suspect();
  EXPECT_TRUE(rt().is_suspect());
  // While the flag is set a blocking call is refused immediately, without being queued.
  auto at_once = rt().ensure_loaded();
  ASSERT_FALSE(at_once.ok());
  EXPECT_EQ(at_once.error().to_string(), kSuspect);

  // Both waiting callers look at the flag at their next poll.
  advance_polls_until([&] { return a_done && b_done; });
  b.join();
  a.join();
  ASSERT_FALSE(queued.ok());
  EXPECT_EQ(queued.error().to_string(), kSuspect);
  ASSERT_FALSE(running.ok());
  EXPECT_EQ(running.error().to_string(), kSuspect);

  // The running transcription completes (its reply dropped) and clears the flag; the Load is
  // skipped at dequeue.
  script_->open("transcribe");
  log_.next(served(ResidentCommandKind::kTranscribe));
  // Nobody waits for the load any more, so it is dropped and the engine's load count stays at
  // zero.
  EXPECT_EQ(log_.next(step_is(ResidentLoopStep::kSkipped)).command, ResidentCommandKind::kLoad);
  EXPECT_FALSE(rt().is_suspect());
  EXPECT_EQ(script_->count("load"), 0);
  EXPECT_EQ(rt().counters().outstanding, 0u);
}

TEST_F(ResidentRuntimeTest, SuspectStaysThroughFailuresAndSkippedReadsAndClearsOnARead) {
  start();
  // A running transcription that fails does not clear the flag.
  script_->gate("transcribe");
  script_->throw_next("model fault");
  kelvo::Result<std::optional<std::string>> running = kelvo::Error("unset");
  std::atomic<bool> a_done{false};
  std::thread a = transcribe_in_thread(&running, &a_done);
  ASSERT_TRUE(script_->wait_entered("transcribe"));
  // Submitted while the transcription runs, so its id is below the mark. Its own cancel flag stays
  // down, which leaves the mark as the only reason to skip it.
  TentativeSubmission before_mark = submit();

  rt().mark_suspect();
  advance_polls_until([&] { return a_done.load(); });
  a.join();
  // The scripted exception is thrown once the gate opens. The command still counts as served, but
  // a failure is no sign that the runtime is healthy again.
  script_->open("transcribe");
  log_.next(served(ResidentCommandKind::kTranscribe));
  EXPECT_TRUE(rt().is_suspect());

  // A read submitted before the mark is skipped: Cancelled, flag kept.
  auto skipped_reply = reply_of(before_mark);
  ASSERT_TRUE(skipped_reply.ok());
  EXPECT_TRUE(skipped_reply->is_cancelled());
  log_.next(skipped(before_mark.id));
  EXPECT_TRUE(rt().is_suspect());

  // So is one whose cancel flag is already raised.
  TentativeSubmission cancelled = submit(std::make_shared<std::atomic<bool>>(true));
  EXPECT_TRUE(reply_of(cancelled)->is_cancelled());
  log_.next(skipped(cancelled.id));
  EXPECT_TRUE(rt().is_suspect());

  // A read submitted after the mark runs, and its outcome clears the flag.
  TentativeSubmission after_mark = submit();
  auto completed = reply_of(after_mark);
  ASSERT_TRUE(completed.ok());
  ASSERT_TRUE(completed->is_completed());
  EXPECT_EQ(completed->transcription->text, "heard 1600 samples cap 256");
  // Checked right after the reply, without waiting for a loop step, so the flag has to be cleared
  // before the answer is sent.
  EXPECT_FALSE(rt().is_suspect());
  EXPECT_TRUE(rt().ensure_loaded().ok());
}

TEST_F(ResidentRuntimeTest, IdleUnloadClearsSuspect) {
  start(2000ms);
  load();
  rt().mark_suspect();
  advance(2001ms);
  log_.next(idle_check(IdleCheckOutcome::kUnloaded));
  EXPECT_FALSE(rt().is_suspect());
}

TEST_F(ResidentRuntimeTest, BlockingCallCancelsTheRunningAndTheQueuedTentativeReads) {
  start();
  // In this mode a read ends only when its flag is raised. If the blocking call did not cancel it,
  // the transcription below would wait behind it without end.
  script_->set_tentative_mode(FakeEngineScript::TentativeMode::kRunUntilCancel);
  auto running_cancel = std::make_shared<std::atomic<bool>>(false);
  auto queued_cancel = std::make_shared<std::atomic<bool>>(false);
  TentativeSubmission running = submit(running_cancel);
  ASSERT_TRUE(script_->wait_entered("tentative"));
  TentativeSubmission queued = submit(queued_cancel);

  EXPECT_EQ(transcribe(3200), "heard 3200 samples cap 64");
  EXPECT_TRUE(running_cancel->load());
  EXPECT_TRUE(queued_cancel->load());
  // The running read stopped at its next check; the queued one never started; the
  // transcription was served right after them.
  EXPECT_TRUE(reply_of(running)->is_cancelled());
  EXPECT_TRUE(reply_of(queued)->is_cancelled());
  EXPECT_EQ(log_.next(served(ResidentCommandKind::kTentative)).command_id, running.id);
  log_.next(skipped(queued.id));
  log_.next(served(ResidentCommandKind::kTranscribe));
  // One tentative call for two submissions: the queued read was answered without reaching the
  // engine.
  EXPECT_EQ(script_->count("tentative"), 1);
  EXPECT_EQ(rt().counters().registered_tentative_reads, 0u);
}

TEST_F(ResidentRuntimeTest, TheTentativeLeaseIsOnePerRuntimeAndFreedAfterEachRead) {
  start();
  // A copy of the handle shares the runtime's state, so the lease taken through one is seen as
  // taken through the other.
  CohereResidentRuntime other = rt();
  EXPECT_FALSE(rt().resident_busy());
  EXPECT_TRUE(rt().try_acquire_tentative_lease());
  EXPECT_FALSE(other.try_acquire_tentative_lease());
  EXPECT_TRUE(other.resident_busy());

  script_->gate("tentative");
  TentativeSubmission read = submit();
  ASSERT_TRUE(script_->wait_entered("tentative"));
  EXPECT_FALSE(rt().try_acquire_tentative_lease());
  script_->open("tentative");
  ASSERT_TRUE(reply_of(read).ok());
  // The runtime frees the lease itself when the read is over; the caller releases nothing. The
  // test awaits the served step, by which time the lease must be free.
  log_.next(served(ResidentCommandKind::kTentative));
  EXPECT_FALSE(rt().resident_busy());
  EXPECT_TRUE(other.try_acquire_tentative_lease());
  other.release_tentative_lease();
  EXPECT_TRUE(rt().try_acquire_tentative_lease());
}

TEST_F(ResidentRuntimeTest, CommandStartedCoversSkippedAndLowerIds) {
  start();
  script_->gate("transcribe");
  kelvo::Result<std::optional<std::string>> running = kelvo::Error("unset");
  std::atomic<bool> a_done{false};
  std::thread a = transcribe_in_thread(&running, &a_done);
  ASSERT_TRUE(script_->wait_entered("transcribe"));
  TentativeSubmission read = submit();
  // Ids count up from 1 in the order of submission: the transcription has 1 and this read has 2.
  ASSERT_EQ(read.id, 2u);
  EXPECT_TRUE(rt().command_started(1));
  EXPECT_FALSE(rt().command_started(2));

  rt().abandon_command(read.id);
  script_->open("transcribe");
  a.join();
  EXPECT_TRUE(running.ok());
  EXPECT_TRUE(reply_of(read)->is_cancelled());
  log_.next(skipped(read.id));
  EXPECT_TRUE(rt().command_started(1));
  // A command counts as started once it has left the queue, even if it was then skipped. Id 3 has
  // not been handed out and does not count.
  EXPECT_TRUE(rt().command_started(2));
  EXPECT_FALSE(rt().command_started(3));
  // Abandoning one command does not put the whole runtime under suspicion, as mark_suspect does.
  EXPECT_FALSE(rt().is_suspect());
}

TEST_F(ResidentRuntimeTest, AnEngineExceptionIsAnsweredAsAnErrorAndTheNextCommandServed) {
  start();
  struct Case {
    std::optional<std::string> thrown;
    std::string error;
  };
  // The second case throws something without a message, which is answered with fixed text. The
  // good transcription after each throw shows that the exception did not end the runtime thread.
  for (const Case& c : {Case{"tensor exploded", "Cohere resident command panicked: tensor exploded"},
                        Case{std::nullopt, "Cohere resident command panicked: non-string panic payload"}}) {
    script_->throw_next(c.thrown);
    EXPECT_EQ(transcribe(1600), "error: " + c.error);
    EXPECT_EQ(transcribe(1600), "heard 1600 samples cap 64");
  }
  // Taken before the failing read to show that the lease comes back after an exception as well.
  ASSERT_TRUE(rt().try_acquire_tentative_lease());
  script_->throw_next("read fault");
  TentativeSubmission read = submit();
  auto reply = reply_of(read);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().to_string(), "Cohere resident command panicked: read fault");
  log_.next(served(ResidentCommandKind::kTentative));
  EXPECT_FALSE(rt().resident_busy());
  EXPECT_EQ(rt().counters().outstanding, 0u);
}

TEST_F(ResidentRuntimeTest, QueuedCommandsAreServedAfterTheLastHandleDrops) {
  start();
  script_->gate("tentative");
  TentativeSubmission first = submit();
  TentativeSubmission second = submit();
  ASSERT_TRUE(script_->wait_entered("tentative"));
  // This is the last handle. The thread still has to finish the read at the gate and the one
  // behind it, so its engine stays alive until both are answered.
  rt_.reset();
  EXPECT_EQ(script_->engines_alive(), 1);
  script_->open("tentative");
  EXPECT_TRUE(reply_of(first)->is_completed());
  EXPECT_TRUE(reply_of(second)->is_completed());
  // Needed here because TearDown does nothing once rt_ is empty. The engine count may be read as
  // zero only after the thread has ended.
  ASSERT_TRUE(log_.wait_exit());
  EXPECT_EQ(script_->engines_alive(), 0);
}

TEST_F(ResidentRuntimeTest, EveryEngineCallRunsOnTheNamedRuntimeThread) {
  start();
  ASSERT_TRUE(rt().ensure_loaded().ok());
  EXPECT_EQ(transcribe(1600), "heard 1600 samples cap 64");
  const auto samples = pcm(1600);
  const std::vector<SampleSpan> inputs = {samples};
  ASSERT_TRUE(rt().transcribe_pcm16_batch_with_options(inputs, 16000, true, 8, TranscribeOptions{}).ok());
  TentativeSubmission read = submit();
  ASSERT_TRUE(reply_of(read).ok());
  ASSERT_TRUE(rt().unload().ok());
  EXPECT_FALSE(rt().is_loaded());

  EXPECT_EQ(script_->factory_thread_name(), "cohere-resident");
  const auto threads = script_->engine_threads();
  // A loaded model belongs to the thread that loaded it, and the direct runtime refuses others, so
  // one single thread must make all these calls.
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_NE(*threads.begin(), std::this_thread::get_id());
  EXPECT_EQ(script_->calls(),
            (std::vector<std::string>{"load", "transcribe", "batch", "tentative", "unload"}));
}

TEST_F(ResidentRuntimeTest, LiveSessionRegistrationsAreCountedAndDoNotKeepTheThread) {
  start();
  std::optional<CohereResidentRuntime> clone(rt());
  std::optional<LiveSessionRegistration> first(std::in_place, rt());
  EXPECT_EQ(clone->live_sessions(), 1u);
  {
    LiveSessionRegistration second(*clone);
    EXPECT_EQ(rt().live_sessions(), 2u);
    // A move hands the registration over without counting it twice, and the moved-from object
    // gives nothing back. Leaving the scope therefore lowers the count by one, from 2 to 1.
    LiveSessionRegistration moved(std::move(second));
    EXPECT_EQ(rt().live_sessions(), 2u);
  }
  EXPECT_EQ(rt().live_sessions(), 1u);

  clone.reset();
  stop();  // every handle gone: the thread ends though a registration lives
  // The registration is released after the runtime thread has ended, which must work as well.
  first.reset();
}

TEST_F(ResidentRuntimeTest, AStoppedRuntimeFailsEveryCallAndFreesTheLease) {
  kelvo::ScopedWarningCapture warnings;
  // Set before start, because the factory runs on the new thread. start still succeeds: the
  // failure shows up as a warning and the end of the thread, not as an error from the spawn.
  script_->fail_factory(kelvo::Error("no engine here"));
  start();
  // Waiting for the exit first makes sure that the calls below meet a stopped runtime and do not
  // race with its startup.
  ASSERT_TRUE(log_.wait_exit());
  EXPECT_TRUE(warnings.saw("failed starting Cohere resident runtime"));

  const auto samples = pcm(1600);
  const std::vector<SampleSpan> inputs = {samples};
  std::vector<kelvo::Status> statuses;
  statuses.push_back(rt().ensure_loaded());
  statuses.push_back(rt().unload());
  auto text = rt().transcribe_pcm16(samples, 16000, true, 8);
  auto batch = rt().transcribe_pcm16_batch_with_options(inputs, 16000, true, 8, TranscribeOptions{});
  for (const auto& s : statuses) {
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().to_string(), kStopped);
  }
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().to_string(), kStopped);
  ASSERT_FALSE(batch.ok());
  EXPECT_EQ(batch.error().to_string(), kStopped);

  // The lease can be taken even on a stopped runtime. The refused submission has to give it back
  // and undo its registration, or the runtime would look busy from then on.
  ASSERT_TRUE(rt().try_acquire_tentative_lease());
  auto read =
      rt().submit_tentative(pcm(1600), TranscribeOptions{}, std::make_shared<std::atomic<bool>>(false));
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().to_string(), kStopped);
  EXPECT_FALSE(rt().resident_busy());
  EXPECT_EQ(rt().counters().outstanding, 0u);
  EXPECT_EQ(rt().counters().registered_tentative_reads, 0u);
  EXPECT_TRUE(rt().try_acquire_tentative_lease());
}

// The runtime measures its reading speed from the reads it serves to their end on a loaded
// model, of every kind; the read that loaded the model, a failed, a cancelled and an abandoned
// read do not count, and one slow read among them does not set the measure.
TEST_F(ResidentRuntimeTest, ReadSpeedComesFromCompletedReadsOnALoadedModel) {
  // Ten minutes of idle time, because the scripted read times move the fake clock and must not set
  // off an unload that would make the next read a loading one.
  start(600000ms);
  EXPECT_EQ(rt().read_speed(), std::nullopt);
  script_->set_read_time(clock_, 500ms);
  EXPECT_EQ(transcribe(16000), "heard 16000 samples cap 64");
  EXPECT_EQ(rt().read_speed(), std::nullopt) << "that read loaded the model";
  EXPECT_EQ(transcribe(16000), "heard 16000 samples cap 64");
  EXPECT_EQ(rt().read_speed(), 2.0);  // 1 s in 0.5 s

  script_->throw_next("model fault");
  // rfind with position 0 tests for a prefix, so this asks only whether the text starts with
  // "error: ".
  EXPECT_EQ(transcribe(64000).rfind("error: ", 0), 0u);
  EXPECT_EQ(rt().read_speed(), 2.0);

  script_->set_tentative_mode(FakeEngineScript::TentativeMode::kRunUntilCancel);
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  TentativeSubmission cancelled = submit(cancel);
  ASSERT_TRUE(script_->wait_entered("tentative"));
  cancel->store(true);
  EXPECT_TRUE(reply_of(cancelled)->is_cancelled());
  EXPECT_EQ(rt().read_speed(), 2.0);

  script_->set_tentative_mode(FakeEngineScript::TentativeMode::kComplete);
  script_->gate("tentative");
  TentativeSubmission abandoned = submit();
  // The cancelled read was the first entry into the tentative call, so this waits for the second.
  ASSERT_TRUE(script_->wait_entered("tentative", 2));
  rt().abandon_command(abandoned.id);
  script_->open("tentative");
  EXPECT_TRUE(reply_of(abandoned)->is_completed());
  // The first of these two steps belongs to the cancelled read and the second to the abandoned
  // one. Only after the second can the speed have been updated.
  log_.next(served(ResidentCommandKind::kTentative));
  log_.next(served(ResidentCommandKind::kTentative));
  EXPECT_EQ(rt().read_speed(), 2.0);

  script_->set_read_time(clock_, 25ms);
  TentativeSubmission read = submit();  // 0.1 s in 25 ms
  EXPECT_TRUE(reply_of(read)->is_completed());
  log_.next(served(ResidentCommandKind::kTentative));
  // Had the abandoned read counted, its 0.1 s in 500 ms would be a speed of 0.2, and the median of
  // 0.2, 2 and 4 would be 2.
  EXPECT_EQ(rt().read_speed(), 4.0);  // the upper median of 2 and 4

  // Equal lengths of a batch are read together: 1 s and 2 s in 1 s.
  script_->set_read_time(clock_, 1000ms);
  const std::vector<int16_t> one = pcm(16000), two = pcm(32000);
  const std::vector<SampleSpan> batch = {one, two, one};
  ASSERT_TRUE(rt().transcribe_pcm16_batch_with_options(batch, 16000, true, 64, TranscribeOptions{}).ok());
  // The second one-second input adds nothing: 1 s + 2 s in 1 s is 3, where counting it again would
  // give 4.
  EXPECT_EQ(rt().read_speed(), 3.0);  // of 2, 4 and 3

  script_->set_read_time(clock_, 10000ms);
  EXPECT_EQ(transcribe(16000), "heard 16000 samples cap 64");
  // The slow read is 1 s in 10 s, a speed of 0.1. Sorted, the values are 0.1, 2, 3 and 4, and the
  // upper median is still 3.
  EXPECT_EQ(rt().read_speed(), 3.0) << "one slow read is ignored";
}

// The stop's own timing: one reading made now and timed to its answer; a reading still running
// when the wait ends is abandoned and reported late, without a speed.
TEST_F(ResidentRuntimeTest, MeasureReadSpeedTimesOneReadingNow) {
  start(600000ms);
  // Loads the model beforehand, since a reading that has to load it would give no speed.
  load();
  script_->set_read_time(clock_, 250ms);
  TranscribeOptions options;
  options.max_new_tokens = 64;
  const ReadSpeedMeasure m = rt().measure_read_speed(pcm(32000), options, 1000ms);
  ASSERT_TRUE(m.speed.has_value());
  EXPECT_EQ(*m.speed, 8.0);  // 2 s in 0.25 s
  EXPECT_EQ(m.waited, 250ms);
  EXPECT_FALSE(m.late);
  EXPECT_EQ(rt().read_speed(), 8.0) << "the timed reading is a read like any other";

  script_->gate("transcribe");
  std::atomic<bool> answered{false};
  ReadSpeedMeasure late;
  std::thread t([&] {
    late = rt().measure_read_speed(pcm(32000), options, 100ms);
    answered.store(true);
  });
  // The first measurement was entry one. Waiting for entry two makes sure that the reading is
  // running when the clock starts to move.
  ASSERT_TRUE(script_->wait_entered("transcribe", 2));
  advance_polls_until([&] { return answered.load(); });
  t.join();
  EXPECT_TRUE(late.late);
  EXPECT_FALSE(late.speed.has_value());
  // A lower bound only, because the clock moves in steps of 50 ms and may pass the limit before
  // the waiting thread looks.
  EXPECT_GE(late.waited, 100ms);
  script_->open("transcribe");
  // The abandoned reading still runs to its end on the runtime thread. The speed is looked at once
  // the runtime is no longer busy, with a real bound of about two seconds.
  for (int i = 0; i < 2000 && rt().resident_busy(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(rt().read_speed(), 8.0) << "an abandoned reading does not count";

  // Nothing to read, or a runtime that refuses: no measure.
  EXPECT_FALSE(rt().measure_read_speed({}, options, 1000ms).speed.has_value());
}

}  // namespace
}  // namespace kelvo_mlx_cohere::runtime

namespace kelvo_mlx_cohere::runtime {
namespace {

TEST_F(ResidentRuntimeTest, SubmittedReadingAnswersWithoutBlockingAndLeavesTentativeReadsAlone) {
  start();
  script_->set_tentative_mode(FakeEngineScript::TentativeMode::kRunUntilCancel);
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  TentativeSubmission tentative = submit(cancel);
  ASSERT_TRUE(script_->wait_entered("tentative"));
  // Set before the tentative read ends, so the reading can later be seen running but unanswered.
  script_->gate("transcribe");

  // Returns at once, queued behind the running tentative read, which it does not cancel; it
  // counts as outstanding, so the runtime reports itself busy.
  auto sent = rt().submit_reading(pcm(3200), 16000, 64, TranscribeOptions{});
  ASSERT_TRUE(sent.ok()) << sent.error().to_string();
  EXPECT_FALSE(cancel->load());
  // The count is one although two commands are in the runtime: the running tentative read is not
  // part of it.
  EXPECT_EQ(rt().counters().outstanding, 1u);
  EXPECT_TRUE(rt().resident_busy());
  // try_recv does not block, and kTimeout means that no answer is there yet while the channel is
  // still open.
  EXPECT_EQ(sent->reply.try_recv().status, kelvo::RecvStatus::kTimeout);

  cancel->store(true);
  EXPECT_TRUE(reply_of(tentative)->is_cancelled());
  ASSERT_TRUE(script_->wait_entered("transcribe"));
  EXPECT_EQ(sent->reply.try_recv().status, kelvo::RecvStatus::kTimeout);
  script_->open("transcribe");
  auto reply = sent->reply.recv();
  ASSERT_TRUE(reply.has_value());
  ASSERT_TRUE(reply->ok()) << reply->error().to_string();
  // The first star unwraps the received value and the second the result, which leaves the optional
  // text.
  EXPECT_EQ(**reply, "heard 3200 samples cap 64");
  log_.next(served(ResidentCommandKind::kTranscribe));
  EXPECT_EQ(rt().counters().outstanding, 0u);
}

TEST_F(ResidentRuntimeTest, SubmittedReadingIsRefusedWhileSuspectAndSkippedAfterTheMark) {
  start();
  script_->gate("transcribe");
  auto running = rt().submit_reading(pcm(1600), 16000, 64, TranscribeOptions{});
  ASSERT_TRUE(running.ok());
  ASSERT_TRUE(script_->wait_entered("transcribe"));
  // Queued behind the gate, so its id lies below the mark that follows.
  auto queued = rt().submit_reading(pcm(1600), 16000, 64, TranscribeOptions{});
  ASSERT_TRUE(queued.ok());

  rt().mark_suspect();
  auto refused = rt().submit_reading(pcm(1600), 16000, 64, TranscribeOptions{});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(), kSuspect);
  // The running reading finishes; the queued one, drawn before the mark, is skipped.
  script_->open("transcribe");
  auto first = running->reply.recv();
  ASSERT_TRUE(first.has_value());
  // The answer still arrives after the mark, because no caller is blocked in a poll that would
  // give up on it. A blocking transcription in the same place returns the suspect error.
  EXPECT_TRUE(first->ok());
  auto second = queued->reply.recv();
  ASSERT_TRUE(second.has_value());
  ASSERT_FALSE(second->ok());
  // A skipped reading is answered with the suspect error, whereas a tentative read skipped for the
  // same reason is reported as cancelled.
  EXPECT_EQ(second->error().to_string(), kSuspect);
  EXPECT_EQ(log_.next(step_is(ResidentLoopStep::kSkipped)).command_id, queued->id);
  EXPECT_EQ(script_->count("transcribe"), 1);
  EXPECT_EQ(rt().counters().outstanding, 0u);
}

}  // namespace
}  // namespace kelvo_mlx_cohere::runtime
