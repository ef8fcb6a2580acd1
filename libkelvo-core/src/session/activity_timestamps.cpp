// The session's activity thread: its slot in the process-wide cap, its command loop and the
// bounded waits of those who ask it for something.
#include <cstdio>
#include <exception>
#include <limits>
#include <string>
#include <system_error>

#include "kelvo/thread.h"
#include "kelvo/warning.h"
#include "libkelvo_core/session/activity_timestamps.h"

namespace libkelvo_core::session {

namespace {

constexpr const char* kThreadName = "activity-timestamps";

// Counts slots taken, not threads proven alive: new_if_capacity raises it before the thread
// exists, and it falls again when ExitGuard runs or the spawn fails. A thread detached after a
// teardown timeout still counts until it leaves.
std::atomic<uint64_t> g_live_activity_workers{0};

uint64_t saturating_add(uint64_t a, uint64_t b) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  return b > kMax - a ? kMax : a + b;
}

// Turns a refused thread start into an error value carrying the system's code. Exceptions from the
// body are caught on the new thread, because one that escaped a std::thread function would end the
// whole process.
kelvo::Result<std::thread> spawn_activity_thread(std::string name, std::function<void()> body) {
  try {
    return std::thread([name, body = std::move(body)] {
      kelvo::set_current_thread_name(name);
      try {
        body();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "thread %s ended with an exception: %s\n", name.c_str(), e.what());
      } catch (...) {
        std::fprintf(stderr, "thread %s ended with an unknown exception\n", name.c_str());
      }
    });
  } catch (const std::system_error& e) {
    return kelvo::Error::os_only(e.code().value());
  }
}

// What the thread owns. Moved out by the thread at its start, so that everything is released
// on the thread itself when it leaves.
struct ThreadContext {
  std::optional<kelvo::Receiver<ActivityWorkerCommand>> commands;
  std::optional<kelvo::OneShotSender<kelvo::Unit>> exit_ack;
  std::shared_ptr<ActivityWorkerShared> shared;
  std::shared_ptr<events::EventSink> sink;
  std::shared_ptr<const kelvo::Clock> clock;
};

// Runs however the thread leaves its loop: stop set, the slot given back, the exit offered to
// whoever waits for it (never blocking).
class ExitGuard {
 public:
  ExitGuard(kelvo::OneShotSender<kelvo::Unit> ack, std::shared_ptr<ActivityWorkerShared> shared)
      : ack_(std::move(ack)), shared_(std::move(shared)) {}
  ~ExitGuard() {
    // Stop is set before the slot is returned and the exit announced, so whoever receives the
    // acknowledgement already finds the worker marked as stopped. An exception unwinding out of a
    // handler passes through here as well.
    shared_->stop.store(true, std::memory_order_release);
    g_live_activity_workers.fetch_sub(1, std::memory_order_seq_cst);
    ack_.send(kelvo::Unit{});
  }
  ExitGuard(const ExitGuard&) = delete;
  ExitGuard& operator=(const ExitGuard&) = delete;

 private:
  kelvo::OneShotSender<kelvo::Unit> ack_;
  std::shared_ptr<ActivityWorkerShared> shared_;
};

void handle_partial(activity_command::Partial& partial, ActivityWorkerShared& shared, events::EventSink& sink,
                    const kelvo::Clock& clock) {
  const ActivityPartialJob& job = partial.job;
  // A job is worth finishing only while the worker runs, the evidence is whole and no later
  // recording, seal or final request has raised the generation. The same test goes into the
  // builder, which can then give up midway.
  auto current = [&] {
    return !shared.stop.load(std::memory_order_acquire) &&
           shared.evidence_complete.load(std::memory_order_acquire) &&
           shared.generation.load(std::memory_order_acquire) == job.generation;
  };
  if (!current()) return;
  auto event = activity_partial_event_until(job, current, clock);
  // The recording may have moved on while the spans were built.
  if (!event || !current()) return;
  auto emitted = sink.emit(events::Event{std::move(*event)});
  if (!emitted.ok()) {
    kelvo::warn("activity timestamp partial emission failed; stopping worker",
                {{"error", emitted.error().to_string()}});
    shared.stop.store(true, std::memory_order_release);
  }
}

void handle_done(activity_command::Done& done, ActivityWorkerShared& shared, events::EventSink& sink,
                 const kelvo::Clock& clock) {
  // Unlike a partial, a final ignores the generation, which its own request has already raised,
  // and ignores missing evidence, which it reports through done.complete. Only a stop cancels it.
  auto running = [&] { return !shared.stop.load(std::memory_order_acquire); };
  auto event = activity_done_event_until(done.segments, done.total_samples, done.complete, running, clock);
  if (!event || !running()) {
    done.reply.send(kelvo::Error::msg("activity timestamp worker closed during final"));
    shared.stop.store(true, std::memory_order_release);
    return;
  }
  auto emitted = sink.emit(events::Event{std::move(*event)});
  if (!emitted.ok()) {
    shared.stop.store(true, std::memory_order_release);
    done.reply.send(std::move(emitted).error());
    return;
  }
  // A requester that stopped waiting no longer takes the answer; it is dropped.
  done.reply.send(kelvo::ok_status());
}

void run_activity_worker(ThreadContext& context) {
  auto commands = std::move(*context.commands);
  auto shared = std::move(context.shared);
  auto sink = std::move(context.sink);
  auto clock = std::move(context.clock);
  // Created before the first return, so each way out gives the slot back. Declared after the other
  // locals, so it is destroyed first: the exit is announced while the receiver, sink and clock are
  // still held here, and they are released just after.
  ExitGuard guard(std::move(*context.exit_ack), shared);
  context.commands.reset();
  context.exit_ack.reset();

  auto stopped = [&] { return shared->stop.load(std::memory_order_acquire); };
  if (stopped()) return;
  while (true) {
    // The wait is bounded because setting the stop flag does not wake the channel; after a timeout
    // the flag is read and, if it is clear, the wait starts over.
    auto received = commands.recv_timeout(*clock, kActivityCommandPoll);
    if (received.status == kelvo::RecvStatus::kTimeout) {
      if (stopped()) return;
      continue;
    }
    if (received.status == kelvo::RecvStatus::kDisconnected) return;
    ActivityWorkerCommand command = std::move(*received.value);
    if (std::holds_alternative<activity_command::Shutdown>(command)) return;
    if (auto* partial = std::get_if<activity_command::Partial>(&command)) {
      handle_partial(*partial, *shared, *sink, *clock);
    } else if (auto* done = std::get_if<activity_command::Done>(&command)) {
      handle_done(*done, *shared, *sink, *clock);
    }
    if (stopped()) return;
  }
}

}  // namespace

uint64_t live_activity_workers() { return g_live_activity_workers.load(std::memory_order_acquire); }

// ---- The thread handle ----

struct ActivityTimestampState::Worker {
  explicit Worker(kelvo::Sender<ActivityWorkerCommand> tx) : commands(std::move(tx)) {}
  ~Worker();

  kelvo::Sender<ActivityWorkerCommand> commands;
  // The destructor uses this, shared and clock without testing them, so new_if_capacity has to
  // fill all three before a Worker can be destroyed.
  std::optional<kelvo::OneShotReceiver<kelvo::Unit>> exit_ack;
  std::shared_ptr<ActivityWorkerShared> shared;
  std::shared_ptr<const kelvo::Clock> clock;
  std::thread thread;
};

// Release: every earlier request goes stale, the thread is told to stop and given 100 ms to
// say it left; it is then detached either way. It gives its slot back itself when it leaves.
ActivityTimestampState::Worker::~Worker() {
  shared->generation.fetch_add(1, std::memory_order_seq_cst);
  shared->stop.store(true, std::memory_order_release);
  // The stop flag makes a build in progress give up at its next check, while this command ends a
  // wait for work without the poll interval having to run out.
  commands.send(activity_command::Shutdown{});
  auto ack = exit_ack->recv_timeout(*clock, kActivityTeardownTimeout);
  if (ack.status == kelvo::RecvStatus::kTimeout) {
    kelvo::warn("activity timestamp worker teardown timed out; detaching worker with its live slot retained",
                {{"timeout_ms", std::to_string(kActivityTeardownTimeout.count())},
                 {"live_activity_workers", std::to_string(live_activity_workers())},
                 {"activity_worker_cap", std::to_string(kActivityWorkerCap)}});
  }
  // Destroying a joinable std::thread terminates the process, and joining could block on a slow
  // sink. Detaching works because the thread holds its own references to what it uses.
  if (thread.joinable()) thread.detach();
}

// ---- State ----

kelvo::Result<std::optional<ActivityTimestampState>> ActivityTimestampState::new_if_capacity(
    std::shared_ptr<events::EventSink> sink, bool evidence_complete, ActivityWorkerEnv env) {
  // Reserves a slot by compare-and-swap before anything is built, so two sessions racing for the
  // last one cannot both get it. A failed exchange reloads live, and the loop tests the cap again:
  // at one below the cap, the loser reads the full count and stops.
  uint64_t live = g_live_activity_workers.load(std::memory_order_acquire);
  bool reserved = false;
  while (live < kActivityWorkerCap) {
    if (g_live_activity_workers.compare_exchange_weak(live, live + 1, std::memory_order_seq_cst,
                                                      std::memory_order_acquire)) {
      reserved = true;
      break;
    }
  }
  if (!reserved) {
    kelvo::warn("activity timestamp opt-in unavailable because live workers reached the process cap",
                {{"live_activity_workers", std::to_string(live)},
                 {"activity_worker_cap", std::to_string(kActivityWorkerCap)}});
    return std::optional<ActivityTimestampState>{};
  }

  auto [tx, rx] = kelvo::channel<ActivityWorkerCommand>();
  auto [ack_tx, ack_rx] = kelvo::oneshot<kelvo::Unit>();
  auto shared = std::make_shared<ActivityWorkerShared>();
  shared->evidence_complete.store(evidence_complete, std::memory_order_release);
  auto clock = env.clock ? env.clock : kelvo::Clock::real();

  auto context = std::make_shared<ThreadContext>();
  context->commands.emplace(std::move(rx));
  context->exit_ack.emplace(std::move(ack_tx));
  context->shared = shared;
  context->sink = std::move(sink);
  context->clock = clock;

  auto spawn = env.spawn ? env.spawn : spawn_activity_thread;
  auto thread = spawn(kThreadName, [context] { run_activity_worker(*context); });
  if (!thread.ok()) {
    // No thread means no ExitGuard, so the slot reserved above is given back by hand.
    g_live_activity_workers.fetch_sub(1, std::memory_order_seq_cst);
    return kelvo::Error::msg("failed to spawn activity timestamp worker: " + thread.error().to_string());
  }

  auto worker = std::make_unique<Worker>(std::move(tx));
  worker->exit_ack.emplace(std::move(ack_rx));
  worker->shared = std::move(shared);
  worker->clock = std::move(clock);
  worker->thread = std::move(thread).value();
  return std::optional<ActivityTimestampState>(ActivityTimestampState(std::move(worker)));
}

ActivityTimestampState::ActivityTimestampState(std::unique_ptr<Worker> worker) : worker_(std::move(worker)) {}
ActivityTimestampState::ActivityTimestampState(ActivityTimestampState&&) noexcept = default;
// Defined here because unique_ptr can destroy a Worker only where its type is complete. Assigning
// over a live state destroys the old Worker, so the assignment can wait out the teardown limit.
ActivityTimestampState& ActivityTimestampState::operator=(ActivityTimestampState&&) noexcept = default;
ActivityTimestampState::~ActivityTimestampState() = default;

const ActivityWorkerShared& ActivityTimestampState::shared() const { return *worker_->shared; }

ActivityPartialContext ActivityTimestampState::partial_context(
    std::shared_ptr<SharedVoiceEvidence> current_evidence) const {
  ActivityPartialContext context(worker_->commands);
  // A copy of the sealed list, so a later seal or new recording changes segments_ without touching
  // a request already handed out. The generation taken below marks how old this copy is.
  context.segments_ = std::make_shared<const ActivitySegments>(segments_);
  context.current_evidence_ = std::move(current_evidence);
  context.shared_ = worker_->shared;
  context.offset_ = offset_;
  context.generation_snapshot_ = worker_->shared->generation.load(std::memory_order_acquire);
  return context;
}

ActivityDoneRequest ActivityTimestampState::done_request(uint64_t current_count,
                                                         std::shared_ptr<SharedVoiceEvidence> current_evidence) const {
  worker_->shared->generation.fetch_add(1, std::memory_order_seq_cst);
  // The unsealed stretch is added to a copy only; the state keeps its segments and offset. With
  // 32000 samples sealed and 16000 current, the request covers 48000, the last stretch starting at
  // 32000.
  ActivitySegments all = segments_;
  all.push_back(std::make_shared<const ActivityEvidenceSegment>(
      ActivityEvidenceSegment{std::move(current_evidence), offset_, current_count}));

  ActivityDoneRequest request(worker_->commands);
  request.segments_ = std::make_shared<const ActivitySegments>(std::move(all));
  request.complete_ = worker_->shared->evidence_complete.load(std::memory_order_acquire);
  request.shared_ = worker_->shared;
  request.clock_ = worker_->clock;
  request.total_samples_ = saturating_add(current_count, offset_);
  return request;
}

void ActivityTimestampState::seal_stretch(std::shared_ptr<SharedVoiceEvidence> current_evidence,
                                          uint64_t sample_count) {
  // An empty stretch leaves the generation alone too, so partial contexts handed out before it
  // stay valid.
  if (sample_count == 0) return;
  worker_->shared->generation.fetch_add(1, std::memory_order_seq_cst);
  segments_.push_back(std::make_shared<const ActivityEvidenceSegment>(
      ActivityEvidenceSegment{std::move(current_evidence), offset_, sample_count}));
  // Advanced only after the segment has taken the old value: stretches of 16000 and 8000 samples
  // start at 0 and 16000, and the next one at 24000.
  offset_ = saturating_add(offset_, sample_count);
}

void ActivityTimestampState::begin_recording(bool evidence_complete) {
  // The generation has to rise before the flag is set. A worker that sees the new flag through its
  // acquiring load then also sees the new generation, so a partial of the previous recording
  // cannot pass its test on the strength of the fresh flag.
  worker_->shared->generation.fetch_add(1, std::memory_order_seq_cst);
  worker_->shared->evidence_complete.store(evidence_complete, std::memory_order_release);
  segments_.clear();
  offset_ = 0;
}

void ActivityTimestampState::mark_evidence_incomplete() {
  // Partials stop, including one being built, while a final requested later still goes out and
  // carries complete as false. Nothing but begin_recording sets the flag again.
  worker_->shared->evidence_complete.store(false, std::memory_order_release);
}

// ---- Requests ----

void ActivityPartialContext::enqueue(uint64_t until, uint64_t window_start) const {
  if (shared_->stop.load(std::memory_order_acquire)) return;
  if (!shared_->evidence_complete.load(std::memory_order_acquire)) return;
  if (shared_->generation.load(std::memory_order_acquire) != generation_snapshot_) return;
  // A worker that is gone cannot take it; the refined pass has nothing to do about that.
  commands_.send(activity_command::Partial{
      ActivityPartialJob{segments_, current_evidence_, offset_, until, window_start, generation_snapshot_}});
}

// Blocks the caller until the worker answers or the final timeout passes. Any failure after the
// first check also sets stop, which retires the worker for good: later partials and finals are
// refused at once.
kelvo::Status ActivityDoneRequest::emit() const {
  if (shared_->stop.load(std::memory_order_acquire)) {
    return kelvo::Error::msg("activity timestamp worker is unavailable");
  }
  auto [reply_tx, reply_rx] = kelvo::oneshot<kelvo::Status>();
  if (!commands_.send(activity_command::Done{segments_, total_samples_, complete_, std::move(reply_tx)})) {
    shared_->stop.store(true, std::memory_order_release);
    return kelvo::Error::msg("activity timestamp worker stopped before final: sending on a closed channel");
  }
  auto reply = reply_rx.recv_timeout(*clock_, kActivityFinalTimeout);
  switch (reply.status) {
    case kelvo::RecvStatus::kValue:
      if (reply.value->ok()) return kelvo::ok_status();
      shared_->stop.store(true, std::memory_order_release);
      return std::move(*reply.value).error();
    case kelvo::RecvStatus::kDisconnected:
      shared_->stop.store(true, std::memory_order_release);
      return kelvo::Error::msg("activity timestamp worker stopped during final");
    case kelvo::RecvStatus::kTimeout:
      break;
  }
  shared_->stop.store(true, std::memory_order_release);
  return kelvo::Error::msg("activity timestamp final timed out after " +
                           std::to_string(kActivityFinalTimeout.count()) + "ms");
}

}  // namespace libkelvo_core::session
