// The resident runtime's thread: one command at a time, in arrival order, and the idle unload.
#include <algorithm>
#include <exception>
#include <set>
#include <string>

#include "kelvo/warning.h"
#include "resident_state.h"

namespace kelvo_mlx_cohere::runtime {

namespace {

constexpr uint64_t kMaxWaitMs = 24ull * 3600 * 1000;

kelvo::Error panic_error(std::exception_ptr e) {
  std::string message = "non-string panic payload";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    message = ex.what();
  } catch (...) {
  }
  return kelvo::Error(std::string(kResidentCommandPanicked) + message);
}

// Runs `work`; an exception becomes the panic error.
template <typename T, typename Work>
kelvo::Result<T> guarded(Work&& work) {
  try {
    return work();
  } catch (...) {
    return panic_error(std::current_exception());
  }
}

std::vector<SampleSpan> spans_of(const std::vector<std::vector<int16_t>>& inputs) {
  std::vector<SampleSpan> spans;
  spans.reserve(inputs.size());
  for (const auto& in : inputs) spans.emplace_back(in);
  return spans;
}

class Loop {
 public:
  Loop(ResidentEngine& engine, uint64_t idle_unload_ms, std::atomic<bool>& loaded,
       kelvo::Clock::time_point start, ResidentActivity& activity, ResidentControl& control,
       const kelvo::Clock& clock, const ResidentLoopObserver& observer)
      : engine_(engine),
        idle_unload_ms_(idle_unload_ms),
        loaded_(loaded),
        start_(start),
        activity_(activity),
        control_(control),
        clock_(clock),
        observer_(observer) {}

  void run(kelvo::Receiver<ResidentCommand>& commands) {
    while (true) {
      std::optional<ResidentCommand> next;
      if (!engine_.is_loaded()) {
        // Unloaded: sleep until a command comes; no periodic wake-up.
        next = commands.recv();
        if (!next) return;
      } else {
        const kelvo::Clock::time_point now = clock_.now();
        const uint64_t idle = idle_so_far_ms(now);
        const uint64_t remaining = idle >= idle_unload_ms_ ? 0 : idle_unload_ms_ - idle;
        // Long periods are waited in day-long steps, so the deadline cannot overflow.
        const kelvo::Clock::time_point deadline =
            now + std::chrono::milliseconds(std::min(remaining, kMaxWaitMs));
        notify(ResidentLoopEvent{.step = ResidentLoopStep::kIdleWait, .wait_ms = remaining});
        auto got = commands.recv_until(clock_, deadline);
        if (got.status == kelvo::RecvStatus::kDisconnected) return;
        if (got.status == kelvo::RecvStatus::kTimeout) {
          idle_check();
          continue;
        }
        next = std::move(got.value);
      }
      std::visit([&](auto& c) { dequeue(c); }, *next);
    }
  }

 private:
  uint64_t idle_so_far_ms(kelvo::Clock::time_point now) const {
    const uint64_t now_ms = ms_since(start_, now);
    const uint64_t last = activity_.last_activity_ms.load();
    return now_ms > last ? now_ms - last : 0;
  }

  void notify(ResidentLoopEvent event) const {
    if (observer_) observer_(event);
  }
  void notify_command(ResidentLoopStep step, uint64_t id, ResidentCommandKind kind) const {
    notify(ResidentLoopEvent{.step = step, .command_id = id, .command = kind});
  }

  // The activity mutex is held from the idle test to the end of the unload, so an activity note
  // made meanwhile waits, and the command behind it loads the model again.
  void idle_check() {
    IdleCheckOutcome outcome = IdleCheckOutcome::kNotIdle;
    {
      std::lock_guard<std::mutex> hold(activity_.mu);
      if (idle_so_far_ms(clock_.now()) >= idle_unload_ms_) {
        kelvo::Status unloaded = guarded<kelvo::Unit>([&] { return engine_.unload_model(); });
        if (unloaded.ok()) {
          control_.suspect.exchange(false);
          outcome = IdleCheckOutcome::kUnloaded;
        } else {
          kelvo::warn("failed unloading idle Cohere runtime", {{"error", unloaded.error().to_string()}});
          // The next attempt waits a full idle period.
          atomic_raise(activity_.last_activity_ms, activity_stamp_ms(start_, clock_.now()));
          outcome = IdleCheckOutcome::kUnloadFailed;
        }
        loaded_.store(engine_.is_loaded());
      }
    }
    notify(ResidentLoopEvent{.step = ResidentLoopStep::kIdleCheck, .idle = outcome});
  }

  // Notes activity and publishes whether a model is loaded; runs after every command.
  void after_command() {
    note_activity(activity_, clock_, start_);
    loaded_.store(engine_.is_loaded());
  }

  template <typename C>
  void dequeue(C& c) {
    atomic_raise(control_.highest_dequeued, c.id);
    notify_command(ResidentLoopStep::kDequeued, c.id, kind_of(c));
    serve(c);
  }

  static ResidentCommandKind kind_of(const command::Load&) { return ResidentCommandKind::kLoad; }
  static ResidentCommandKind kind_of(const command::Unload&) { return ResidentCommandKind::kUnload; }
  static ResidentCommandKind kind_of(const command::Transcribe&) { return ResidentCommandKind::kTranscribe; }
  static ResidentCommandKind kind_of(const command::TranscribeBatch&) {
    return ResidentCommandKind::kTranscribeBatch;
  }
  static ResidentCommandKind kind_of(const command::Tentative&) { return ResidentCommandKind::kTentative; }

  // Both tests always run, so an abandoned id leaves the set even when the mark skips it too.
  bool skipped(uint64_t id) {
    const bool abandoned = control_.take_abandoned(id);
    return abandoned || id < control_.suspect_mark.load();
  }

  // The audio a command reads, for the speed measure. Equal-length inputs of a batch are read
  // together at about the cost of one, so each length counts once (the measure errs slow).
  static uint64_t audio_read(const command::Load&) { return 0; }
  static uint64_t audio_read(const command::Unload&) { return 0; }
  static uint64_t audio_read(const command::Transcribe& c) {
    return c.decode && c.max_new_tokens > 0 ? c.samples.size() : 0;
  }
  static uint64_t audio_read(const command::TranscribeBatch& c) {
    if (!c.decode || c.max_new_tokens == 0) return 0;
    std::set<size_t> lengths;
    for (const auto& in : c.inputs) lengths.insert(in.size());
    uint64_t n = 0;
    for (size_t len : lengths) n += len;
    return n;
  }

  // Feeds the speed measure with a read that ran to its end on a model already loaded (a load is
  // no reading) and that nobody gave up on.
  void measure(uint64_t id, uint64_t n_samples, bool was_loaded, kelvo::Clock::time_point started) {
    const bool abandoned = control_.take_abandoned(id);
    if (!was_loaded || abandoned || n_samples == 0) return;
    control_.record_read(n_samples, clock_.now() - started);
  }

  kelvo::Status work(command::Load&) { return engine_.ensure_loaded(); }
  kelvo::Status work(command::Unload&) { return engine_.unload_model(); }
  kelvo::Result<std::optional<std::string>> work(command::Transcribe& c) {
    if (c.samples.empty() || !c.decode || c.max_new_tokens == 0) return std::optional<std::string>();
    c.options.max_new_tokens = std::min(c.options.max_new_tokens, c.max_new_tokens);
    auto t = engine_.transcribe(c.samples, c.sample_rate, std::move(c.options));
    if (!t.ok()) return std::move(t).error();
    return std::optional<std::string>(std::move(t->text));
  }
  kelvo::Result<std::vector<std::optional<std::string>>> work(command::TranscribeBatch& c) {
    const std::vector<SampleSpan> spans = spans_of(c.inputs);
    return engine_.transcribe_pcm16_batch_with_options(spans, c.sample_rate, c.decode, c.max_new_tokens,
                                                       std::move(c.options));
  }

  // A CohereBackend command.
  template <typename C>
  void serve(C& c) {
    if (skipped(c.id)) {
      control_.outstanding.fetch_sub(1);
      c.reply.send(kelvo::Error(std::string(kRereadDeadlineSuspect)));
      notify_command(ResidentLoopStep::kSkipped, c.id, kind_of(c));
      return;
    }
    using Reply = decltype(work(c));
    const bool was_loaded = engine_.is_loaded();
    const kelvo::Clock::time_point started = clock_.now();
    Reply reply = guarded<typename ReplyValue<Reply>::type>([&] { return work(c); });
    if (reply.ok()) measure(c.id, audio_read(c), was_loaded, started);
    if (reply.ok()) control_.suspect.exchange(false);
    control_.outstanding.fetch_sub(1);
    after_command();
    c.reply.send(std::move(reply));  // dropped silently when nobody waits
    notify_command(ResidentLoopStep::kServed, c.id, kind_of(c));
  }

  void serve(command::Tentative& c) {
    const bool skip = skipped(c.id) || c.cancel->load(std::memory_order_acquire);
    TentativeReply reply = TentativeReadOutcome::cancelled();
    if (!skip) {
      const bool was_loaded = engine_.is_loaded();
      const kelvo::Clock::time_point started = clock_.now();
      reply = guarded<TentativeReadOutcome>([&] {
        return engine_.transcribe_tentative(c.samples, c.sample_rate, std::move(c.options), *c.cancel);
      });
      // A read stopped by its cancel flag, or finished after it was raised, measures nothing.
      const bool completed =
          reply.ok() && reply->is_completed() && !c.cancel->load(std::memory_order_acquire);
      if (completed) measure(c.id, c.samples.size(), was_loaded, started);
    }
    control_.remove_tentative(c.id);
    if (!skip && reply.ok()) control_.suspect.exchange(false);
    control_.tentative_lease.store(false);
    after_command();
    c.reply.send(std::move(reply));
    notify_command(skip ? ResidentLoopStep::kSkipped : ResidentLoopStep::kServed, c.id,
                   ResidentCommandKind::kTentative);
  }

  template <typename R>
  struct ReplyValue;
  template <typename T>
  struct ReplyValue<kelvo::Result<T>> {
    using type = T;
  };

  ResidentEngine& engine_;
  const uint64_t idle_unload_ms_;
  std::atomic<bool>& loaded_;
  const kelvo::Clock::time_point start_;
  ResidentActivity& activity_;
  ResidentControl& control_;
  const kelvo::Clock& clock_;
  const ResidentLoopObserver& observer_;
};

}  // namespace

void resident_worker_loop(ResidentEngine& engine, kelvo::Receiver<ResidentCommand>& commands,
                          uint64_t idle_unload_ms, std::atomic<bool>& loaded, kelvo::Clock::time_point start,
                          ResidentActivity& activity, ResidentControl& control, const kelvo::Clock& clock,
                          const ResidentLoopObserver& observer) {
  Loop(engine, idle_unload_ms, loaded, start, activity, control, clock, observer).run(commands);
}

}  // namespace kelvo_mlx_cohere::runtime
