/*
 * Runs a ResidentEngine on one named, detached thread and gives other threads a handle that sends
 * it commands over a channel. Methods built on call() queue a command and wait for its one-shot
 * reply, while the submit methods return the receiving end at once. Handle and thread share the
 * loaded flag, the activity stamp and a ResidentControl, which holds ids, the outstanding count,
 * tentative cancel flags, abandoned ids and the suspect flag. Once the runtime is marked suspect,
 * call() and submit_reading() refuse new work, and callers waiting in call() give up at their next
 * poll.
 */
#include "kelvo_mlx_cohere/runtime/resident_runtime.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <thread>

#include "kelvo/thread.h"
#include "kelvo/warning.h"
#include "resident_state.h"

namespace kelvo_mlx_cohere::runtime {

namespace {
// How often a waiting caller looks at the suspect flag.
constexpr auto kReplyPoll = std::chrono::milliseconds(50);

kelvo::Error stopped_error() { return kelvo::Error(std::string(kResidentRuntimeStopped)); }
kelvo::Error suspect_error() { return kelvo::Error(std::string(kRereadDeadlineSuspect)); }
}  // namespace

uint64_t ms_since(kelvo::Clock::time_point start, kelvo::Clock::time_point now) {
  if (now <= start) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

// One more than the elapsed milliseconds, so a stamp is never zero: 0 ms gives 1 and 250 ms gives
// 251. At the top of the range it stays put instead of wrapping to 0.
uint64_t activity_stamp_ms(kelvo::Clock::time_point start, kelvo::Clock::time_point now) {
  const uint64_t ms = ms_since(start, now);
  return ms == std::numeric_limits<uint64_t>::max() ? ms : ms + 1;
}

// Raises a to at least v and never lowers it. A failed exchange reloads cur, so the loop ends as
// soon as another thread has stored v or more.
void atomic_raise(std::atomic<uint64_t>& a, uint64_t v) {
  uint64_t cur = a.load();
  while (cur < v && !a.compare_exchange_weak(cur, v)) {
  }
}

void note_activity(ResidentActivity& activity, const kelvo::Clock& clock, kelvo::Clock::time_point start) {
  std::lock_guard<std::mutex> g(activity.mu);
  atomic_raise(activity.last_activity_ms, activity_stamp_ms(start, clock.now()));
}

// Only raises the flags; the entries stay registered until remove_tentative() is called with their
// ids.
void ResidentControl::cancel_tentative_reads() {
  std::lock_guard<std::mutex> g(tentative_mu);
  for (auto& [id, flag] : tentative_flags) flag->store(true, std::memory_order_release);
}

void ResidentControl::remove_tentative(uint64_t id) {
  std::lock_guard<std::mutex> g(tentative_mu);
  std::erase_if(tentative_flags, [id](const auto& entry) { return entry.first == id; });
}

// Consumes the mark: the first call for an abandoned id returns true, and later ones return false
// unless it is abandoned again.
bool ResidentControl::take_abandoned(uint64_t id) {
  std::lock_guard<std::mutex> g(abandoned_mu);
  return abandoned.erase(id) > 0;
}

void ResidentControl::record_read(uint64_t n_samples, std::chrono::nanoseconds wall) {
  std::lock_guard<std::mutex> g(speed_mu);
  speed.record(n_samples, wall);
}

std::optional<double> ResidentControl::read_speed() {
  std::lock_guard<std::mutex> g(speed_mu);
  return speed.speed();
}

// Sets up the channel and the shared state, then starts the thread that builds and runs the
// engine. It does not wait for the engine, so a factory failure is not reported here: the thread
// warns and drops its receiving end, and callers get the stopped error. Only a failure to spawn
// the thread comes back as an error.
kelvo::Result<CohereResidentRuntime> CohereResidentRuntime::spawn_with_engine(
    std::filesystem::path model_dir, std::filesystem::path weights_path,
    std::chrono::milliseconds idle_unload, ResidentEngineFactory make_engine,
    std::shared_ptr<const kelvo::Clock> clock, ResidentLoopObserver observer) {
  auto [tx, rx] = kelvo::channel<ResidentCommand>();
  auto loaded = std::make_shared<std::atomic<bool>>(false);
  const kelvo::Clock::time_point start = clock->now();
  auto activity = std::make_shared<ResidentActivity>();
  auto control = std::make_shared<ResidentControl>();
  const uint64_t idle_unload_ms = idle_unload.count() < 0 ? 0 : static_cast<uint64_t>(idle_unload.count());

  // The thread holds the receiving end and the shared records, never a sending end, so it sees
  // the channel close once the last handle is gone.
  auto commands = std::make_shared<kelvo::Receiver<ResidentCommand>>(std::move(rx));
  // Shared pointers are captured by value, so the detached thread keeps the state alive after the
  // handle is gone. mutable lets the body reset commands.
  auto body = [=, make_engine = std::move(make_engine), observer = std::move(observer)]() mutable {
    // The thread's own work (loading, the MLX operations between the kernels' products) gives
    // way to the live draft's threads on a busy CPU; alone on it, it runs at full speed. A
    // refusal leaves the priority as it is.
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kResidentThreadNice);
    {
      // The engine is made, used and destroyed on this thread, as an engine such as CohereRuntime
      // needs, because it ties its model to the loading thread.
      kelvo::Result<std::unique_ptr<ResidentEngine>> engine = std::unique_ptr<ResidentEngine>();
      try {
        engine = make_engine(model_dir, weights_path);
      } catch (const std::exception& e) {
        engine = kelvo::Error(e.what());
      } catch (...) {
        engine = kelvo::Error("non-string panic payload");
      }
      if (engine.ok() && !*engine) engine = kelvo::Error("the engine factory returned no engine");
      if (!engine.ok()) {
        kelvo::warn("failed starting Cohere resident runtime", {{"error", engine.error().to_string()}});
      } else {
        resident_worker_loop(**engine, *commands, idle_unload_ms, *loaded, start, *activity, *control, *clock,
                             observer);
      }
      // Leaving drops the receiving end (queued commands' callers see the channel disconnect)
      // and then the engine, which frees the model.
      commands.reset();
    }
    // Comes after the inner scope, so the engine is already destroyed when kExit is seen.
    if (observer) observer(ResidentLoopEvent{.step = ResidentLoopStep::kExit});
  };
  auto thread = kelvo::spawn_named(std::string(kResidentThreadName), std::move(body));
  if (!thread.ok()) return std::move(thread).error().context("cannot spawn Cohere resident runtime");
  thread->detach();
  return CohereResidentRuntime(std::make_shared<ResidentCommandChannel>(std::move(tx)), std::move(clock),
                               start, std::move(loaded), std::move(activity), std::move(control));
}

CohereResidentRuntime::CohereResidentRuntime(std::shared_ptr<ResidentCommandChannel> commands,
                                             std::shared_ptr<const kelvo::Clock> clock,
                                             kelvo::Clock::time_point start,
                                             std::shared_ptr<std::atomic<bool>> loaded,
                                             std::shared_ptr<ResidentActivity> activity,
                                             std::shared_ptr<ResidentControl> control)
    : commands_(std::move(commands)),
      clock_(std::move(clock)),
      start_(start),
      loaded_(std::move(loaded)),
      activity_(std::move(activity)),
      control_(std::move(control)) {}

CohereResidentRuntime::~CohereResidentRuntime() = default;

void CohereResidentRuntime::note_activity() { runtime::note_activity(*activity_, *clock_, start_); }

// Queues one command and blocks until it is answered, the thread ends or the runtime turns
// suspect. make is called once, with the new id and the reply sender. outstanding is raised before
// the send, so resident_busy() has no gap; it is lowered here when the send fails or the channel
// disconnects, and left alone when a reply arrives or the command is abandoned.
template <typename T, typename Make>
kelvo::Result<T> CohereResidentRuntime::call(Make make) {
  ResidentControl& control = *control_;
  if (control.suspect.load()) return suspect_error();
  note_activity();
  const uint64_t id = control.next_id.fetch_add(1);
  // A refined request stops any pause re-read in flight.
  control.cancel_tentative_reads();
  control.outstanding.fetch_add(1);
  auto [reply_tx, reply_rx] = kelvo::oneshot<kelvo::Result<T>>();
  if (!commands_->sender.send(make(id, std::move(reply_tx)))) {
    control.outstanding.fetch_sub(1);
    return stopped_error();
  }
  while (true) {
    // The wait is cut into 50 ms slices because the reply alone cannot tell of a suspect runtime.
    // A reply that has arrived is taken before the flag is looked at.
    auto got = reply_rx.recv_timeout(*clock_, kReplyPoll);
    if (got.status == kelvo::RecvStatus::kValue) {
      note_activity();
      return std::move(*got.value);
    }
    if (got.status == kelvo::RecvStatus::kDisconnected) {
      // The thread ended with the command still queued: it was neither served nor skipped.
      control.outstanding.fetch_sub(1);
      return stopped_error();
    }
    if (control.suspect.load()) {
      {
        std::lock_guard<std::mutex> g(control.abandoned_mu);
        control.abandoned.insert(id);
      }
      return suspect_error();
    }
  }
}

kelvo::Status CohereResidentRuntime::ensure_loaded() {
  return call<kelvo::Unit>([](uint64_t id, kelvo::OneShotSender<kelvo::Status> reply) {
    return ResidentCommand(command::Load{id, std::move(reply)});
  });
}

kelvo::Status CohereResidentRuntime::unload() {
  return call<kelvo::Unit>([](uint64_t id, kelvo::OneShotSender<kelvo::Status> reply) {
    return ResidentCommand(command::Unload{id, std::move(reply)});
  });
}

kelvo::Result<std::optional<std::string>> CohereResidentRuntime::transcribe_pcm16(SampleSpan samples,
                                                                                  uint32_t sample_rate,
                                                                                  bool decode,
                                                                                  uint64_t max_new_tokens) {
  return transcribe_pcm16_with_options(samples, sample_rate, decode, max_new_tokens, TranscribeOptions{});
}

kelvo::Result<std::optional<std::string>> CohereResidentRuntime::transcribe_pcm16_with_options(
    SampleSpan samples, uint32_t sample_rate, bool decode, uint64_t max_new_tokens,
    TranscribeOptions options) {
  using Reply = kelvo::Result<std::optional<std::string>>;
  // The samples are copied into the command, because call() can return on a suspect runtime while
  // the command still waits, and the caller's buffer may then be gone. Moving options out relies
  // on call() running this only once.
  return call<std::optional<std::string>>([&](uint64_t id, kelvo::OneShotSender<Reply> reply) {
    return ResidentCommand(
        command::Transcribe{.id = id,
                            .samples = std::vector<int16_t>(samples.begin(), samples.end()),
                            .options = std::move(options),
                            .max_new_tokens = max_new_tokens,
                            .sample_rate = sample_rate,
                            .decode = decode,
                            .reply = std::move(reply)});
  });
}

kelvo::Result<std::vector<std::optional<std::string>>>
CohereResidentRuntime::transcribe_pcm16_batch_with_options(std::span<const SampleSpan> inputs,
                                                           uint32_t sample_rate, bool decode,
                                                           uint64_t max_new_tokens,
                                                           TranscribeOptions options) {
  using Texts = std::vector<std::optional<std::string>>;
  return call<Texts>([&](uint64_t id, kelvo::OneShotSender<kelvo::Result<Texts>> reply) {
    std::vector<std::vector<int16_t>> copies;
    copies.reserve(inputs.size());
    for (SampleSpan in : inputs) copies.emplace_back(in.begin(), in.end());
    return ResidentCommand(command::TranscribeBatch{.id = id,
                                                    .inputs = std::move(copies),
                                                    .options = std::move(options),
                                                    .max_new_tokens = max_new_tokens,
                                                    .sample_rate = sample_rate,
                                                    .decode = decode,
                                                    .reply = std::move(reply)});
  });
}

// Queues a read and returns at once with its id and reply receiver. Unlike call(), it does not
// cancel tentative reads, and the waiting is left to the caller.
kelvo::Result<ReadingSubmission> CohereResidentRuntime::submit_reading(std::vector<int16_t> samples,
                                                                       uint32_t sample_rate,
                                                                       uint64_t max_new_tokens,
                                                                       TranscribeOptions options) {
  ResidentControl& control = *control_;
  if (control.suspect.load()) return suspect_error();
  note_activity();
  const uint64_t id = control.next_id.fetch_add(1);
  control.outstanding.fetch_add(1);
  auto [reply_tx, reply_rx] = kelvo::oneshot<ReadingReply>();
  ResidentCommand c(command::Transcribe{.id = id,
                                        .samples = std::move(samples),
                                        .options = std::move(options),
                                        .max_new_tokens = max_new_tokens,
                                        .sample_rate = sample_rate,
                                        .decode = true,
                                        .reply = std::move(reply_tx)});
  if (!commands_->sender.send(std::move(c))) {
    control.outstanding.fetch_sub(1);
    return stopped_error();
  }
  return ReadingSubmission{id, std::move(reply_rx)};
}

bool CohereResidentRuntime::is_loaded() const { return loaded_->load(); }

// The exchange lets one caller win: while the lease is held, further attempts return false. It
// records no owner, so the winner must see that it is released.
bool CohereResidentRuntime::try_acquire_tentative_lease() {
  bool expected = false;
  return control_->tentative_lease.compare_exchange_strong(expected, true);
}

void CohereResidentRuntime::release_tentative_lease() { control_->tentative_lease.store(false); }

bool CohereResidentRuntime::resident_busy() const {
  return control_->tentative_lease.load() || control_->outstanding.load() > 0;
}

bool CohereResidentRuntime::is_suspect() const { return control_->suspect.load(); }

// suspect goes up last, so a thread that sees it also finds suspect_mark set. The mark is the next
// unused id: if 41 was the last id handed out, it is 42, and commands already issued lie below it.
void CohereResidentRuntime::mark_suspect() {
  control_->suspect_mark.store(control_->next_id.load());
  control_->cancel_tentative_reads();
  control_->suspect.store(true);
}

void CohereResidentRuntime::abandon_command(uint64_t id) {
  std::lock_guard<std::mutex> g(control_->abandoned_mu);
  control_->abandoned.insert(id);
}

// True once this id or a higher one has been recorded as dequeued; it does not tell whether the
// command has finished.
bool CohereResidentRuntime::command_started(uint64_t id) const {
  return control_->highest_dequeued.load() >= id;
}

// The caller must already hold the tentative lease and pass a non-null cancel flag. After a failed
// send the lease and the flag's entry are given up here; after a successful one both are left in
// place. The read is not added to outstanding, as the held lease already makes resident_busy()
// true.
kelvo::Result<TentativeSubmission> CohereResidentRuntime::submit_tentative(
    std::vector<int16_t> samples, TranscribeOptions options, std::shared_ptr<std::atomic<bool>> cancel) {
  ResidentControl& control = *control_;
  note_activity();
  const uint64_t id = control.next_id.fetch_add(1);
  {
    std::lock_guard<std::mutex> g(control.tentative_mu);
    // Registered before the send, so a call() made right after can already cancel this read;
    // cancel is copied here and moved into the command below.
    control.tentative_flags.emplace_back(id, cancel);
  }
  auto [reply_tx, reply_rx] = kelvo::oneshot<TentativeReply>();
  ResidentCommand c(command::Tentative{.id = id,
                                       .samples = std::move(samples),
                                       .options = std::move(options),
                                       .cancel = std::move(cancel),
                                       .sample_rate = 16000,
                                       .reply = std::move(reply_tx)});
  if (!commands_->sender.send(std::move(c))) {
    control.remove_tentative(id);
    control.tentative_lease.store(false);
    return stopped_error();
  }
  return TentativeSubmission{id, std::move(reply_rx)};
}

std::optional<double> CohereResidentRuntime::read_speed() const { return control_->read_speed(); }

// Times one reading from submission to reply, so time spent queued counts too: 48000 samples are
// 3.0 s of audio, and a reply after 1.5 s gives a speed of 2.0. speed keeps its default for empty
// input, a failed send, a timeout or a failed reading; late is set only for the timeout.
ReadSpeedMeasure CohereResidentRuntime::measure_read_speed(std::vector<int16_t> samples, TranscribeOptions options,
                                                          std::chrono::milliseconds wait) {
  ReadSpeedMeasure m;
  if (samples.empty()) return m;
  const double audio_s = static_cast<double>(samples.size()) / 16000.0;
  const kelvo::Clock::time_point started = clock_->now();
  const uint64_t cap = options.max_new_tokens;
  kelvo::Result<ReadingSubmission> sent = submit_reading(std::move(samples), 16000, cap, std::move(options));
  if (!sent.ok()) return m;
  kelvo::Received<ReadingReply> got = sent->reply.recv_timeout(*clock_, wait);
  m.waited = clock_->now() - started;
  if (got.status == kelvo::RecvStatus::kTimeout) {
    abandon_reading(sent->id);
    m.late = true;
    return m;
  }
  if (got.status != kelvo::RecvStatus::kValue || !got.value->ok()) return m;
  const double wall_s = std::chrono::duration<double>(m.waited).count();
  if (wall_s > 0) m.speed = audio_s / wall_s;
  return m;
}

uint64_t CohereResidentRuntime::live_sessions() const { return control_->live_sessions.load(); }

ResidentCounters CohereResidentRuntime::counters() const {
  ResidentCounters c;
  c.next_id = control_->next_id.load();
  c.outstanding = control_->outstanding.load();
  c.suspect_mark = control_->suspect_mark.load();
  c.highest_dequeued = control_->highest_dequeued.load();
  {
    std::lock_guard<std::mutex> g(control_->tentative_mu);
    c.registered_tentative_reads = control_->tentative_flags.size();
  }
  c.live_sessions = control_->live_sessions.load();
  return c;
}

// Counts one live session for as long as the object holds control_. It shares the control record,
// so it may outlast the runtime handle.
LiveSessionRegistration::LiveSessionRegistration(const CohereResidentRuntime& runtime)
    : control_(runtime.control_) {
  control_->live_sessions.fetch_add(1);
}

LiveSessionRegistration::~LiveSessionRegistration() {
  // A moved-from registration has a null control_ and holds no count.
  if (control_) control_->live_sessions.fetch_sub(1);
}

// Gives up this object's own count and takes over the other's without a second increment, so two
// registrations become one. Self-assignment changes nothing, which keeps the count from being
// dropped.
LiveSessionRegistration& LiveSessionRegistration::operator=(LiveSessionRegistration&& other) noexcept {
  if (this != &other) {
    if (control_) control_->live_sessions.fetch_sub(1);
    control_ = std::move(other.control_);
  }
  return *this;
}

}  // namespace kelvo_mlx_cohere::runtime
