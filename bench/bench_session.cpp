// bench_session: the session's own cost, with the draft model taken out. Thirty minutes of
// audio go through the ingest (appends of 80 ms, a commit after each) and the decode worker
// over a backend that answers at once; and a ping-pong run measures the worker's time per
// job (commit pushed to answer emitted) as percentiles.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "kelvo/base64.h"
#include "kelvo/thread.h"
#include "libkelvo_core/events/event.h"
#include "libkelvo_core/session/decode_worker.h"

namespace {

namespace ls = libkelvo_core::session;
using namespace std::chrono;

// Answers at once: the session's cost alone.
class ZeroCostBackend final : public libkelvo_core::backend::DraftBackend {
 public:
  std::string_view name() const override { return "darsk"; }
  // One append of 1280 samples is one token. By the rule bench_session_live uses (left pad plus
  // tokens so far must exceed the prompt prefix), 32 + 7 = 39 is not enough and 32 + 8 = 40 is, so
  // with a commit per append the eighth commit is the first decodable one.
  size_t left_pad_tokens() const override { return 32; }
  size_t right_pad_tokens() const override { return 17; }
  std::optional<size_t> prompt_prefix_len() const override { return 39; }
  std::optional<kelvo::Json> debug_stats() const override { return std::nullopt; }
  std::optional<uint64_t> realtime_engine_total_us() const override { return std::nullopt; }
  bool wants_realtime_ingest() const override { return true; }
  void reset_realtime_state() override {}
  std::optional<uint32_t> transcription_delay_ms() const override { return 480; }
  kelvo::Result<std::optional<std::string>> transcribe_pcm16(std::span<const int16_t>, uint32_t, bool,
                                                             size_t) override {
    return std::optional<std::string>("hello world");
  }
  // Same fixed answer as the overload above, so the figures don't depend on which of the two the
  // worker calls.
  kelvo::Result<std::optional<std::string>> transcribe_pcm16_with_options(
      std::span<const int16_t>, uint32_t, bool, size_t, const libkelvo_core::backend::DraftTranscribeOptions&) override {
    return std::optional<std::string>("hello world");
  }
};

// Encodes every event as the pipe sink would, and notes when each answer was emitted.
class TimingSink final : public libkelvo_core::events::EventSink {
 public:
  kelvo::Status emit(libkelvo_core::events::Event event) override {
    std::string out;
    (void)libkelvo_core::events::write_event_json(event, out);
    const bool answer = std::holds_alternative<libkelvo_core::events::ResponseDoneEvent>(event);
    const bool final = answer && std::get<libkelvo_core::events::ResponseDoneEvent>(event).is_final();
    // Taken only after the encoding, which therefore counts towards the answer's latency but
    // doesn't hold up a thread waiting on the counters.
    std::lock_guard<std::mutex> g(mu);
    bytes += out.size();
    if (answer) {
      ++answers;
      last_answer = steady_clock::now();
    }
    if (final) final_seen = true;
    // Rung for every event, answer or not; the waiters' predicates sort out which one they need.
    cv.notify_all();
    return kelvo::ok_status();
  }
  std::mutex mu;
  std::condition_variable cv;
  uint64_t answers = 0;
  uint64_t bytes = 0;
  bool final_seen = false;
  steady_clock::time_point last_answer;
};

// One session with its client side on the calling thread and its decode worker on a thread of its
// own; the two meet in the queue, the control channel and the sink.
struct Harness {
  Harness() {
    auto backend = std::make_unique<ZeroCostBackend>();
    libkelvo_core::EngineSettings settings;
    settings.vad_enabled = false;
    libkelvo_core::RefinedChunkConfig refined;
    refined.enabled = true;
    refined.status = "model_artifact_missing";
    // Must come before the backend is moved into the shared handle below, because the config is
    // derived from the live backend object.
    state.config = libkelvo_core::serve_config_for_backend(settings, *backend, {}, refined);
    state.draft_backend = std::make_shared<libkelvo_core::SharedDraftBackend>(std::move(backend));
    session.retain_full_recording = true;
    // The control channel and the decode queue are built on the same doorbell, which the worker
    // receives too.
    auto [tx, rx] = ls::waking_channel<ls::RefinedControl>(wake);
    session.refined_control = tx;
    auto [reg_tx, reg_rx] = kelvo::oneshot<kelvo::Unit>();
    auto args = std::make_shared<ls::DraftDecodeWorkerArgs>(ls::DraftDecodeWorkerArgs{
        state, "model-4bit", sink, queue, first_delta, std::move(rx), wake, session.flags,
        std::make_unique<ls::NullRefinedPass>(), kelvo::Clock::real(), nullptr, nullptr});
    // The closure holds shared pointers so that it stays copyable around move-only contents; it
    // moves them out when it runs, so it is good for one run.
    auto reg = std::make_shared<kelvo::OneShotSender<kelvo::Unit>>(std::move(reg_tx));
    worker = std::move(*kelvo::spawn_named("realtime-decode-worker", [args, reg] {
      ls::realtime_decode_worker_loop_with_registration(std::move(*args), std::move(*reg));
    }));
    // Waits for the worker's registration, so the first feed doesn't race with the thread's start.
    reg_rx.recv();
  }
  // The control sender is dropped and the queue closed before the join, since the worker's loop
  // would otherwise have no signal to end on.
  ~Harness() {
    session.refined_control.reset();
    queue->close();
    worker.join();
  }
  // Runs the ingest synchronously on the caller's thread. A failed event aborts the process, so no
  // figures come from a broken session.
  void feed(const std::string& text) {
    ls::ClientIngestContext ctx{*sink, sink, *queue, *first_delta, state.config, model_id, *kelvo::Clock::real(),
                                languages};
    auto st = ls::handle_client_ingest_event(ctx, session, text);
    if (!st.ok()) std::abort();
  }

  libkelvo_core::AppState state;
  // Declared before the queue, whose initializer uses it.
  std::shared_ptr<kelvo::Doorbell> wake = std::make_shared<kelvo::Doorbell>();
  std::shared_ptr<ls::DraftDecodeQueue> queue = std::make_shared<ls::DraftDecodeQueue>(wake, kelvo::Clock::real());
  std::shared_ptr<TimingSink> sink = std::make_shared<TimingSink>();
  std::shared_ptr<std::atomic<bool>> first_delta = std::make_shared<std::atomic<bool>>(false);
  ls::RealtimeSession session;
  std::string model_id = "model-4bit";
  ls::LanguagePredicate languages;
  std::thread worker;
};

// 80 ms at 16 kHz is 1280 samples, or 2560 bytes, low byte first: the value 7 becomes 07 00. Built
// once by each benchmark, outside its timed loop.
std::string append_command(int16_t value) {
  std::string bytes(1280 * 2, '\0');
  for (size_t i = 0; i < 1280; ++i) {
    bytes[2 * i] = static_cast<char>(value & 0xFF);
    bytes[2 * i + 1] = static_cast<char>((value >> 8) & 0xFF);
  }
  return R"({"type":"input_audio_buffer.append","audio":")" + kelvo::base64_encode(bytes) + R"("})";
}

// 30 minutes = 22 500 appends of 80 ms, each followed by a commit, then the final.
void BM_ThirtyMinutesOfAudio(benchmark::State& bench) {
  const size_t appends = 30 * 60 * 1000 / 80;
  const std::string append = append_command(7);
  const std::string commit = R"({"type":"input_audio_buffer.commit"})";
  for (auto _ : bench) {
    // A fresh session per iteration, so its setup and the worker's join are timed as well.
    Harness h;
    for (size_t i = 0; i < appends; ++i) {
      h.feed(append);
      h.feed(commit);
    }
    h.feed(R"({"type":"input_audio_buffer.commit","final":true})");
    // Declared after the harness and so released before its destructor joins the worker, which may
    // still need this mutex to emit.
    std::unique_lock<std::mutex> lk(h.sink->mu);
    h.sink->cv.wait(lk, [&] { return h.sink->final_seen; });
    bench.counters["answers"] = static_cast<double>(h.sink->answers);
  }
  bench.counters["audio_s"] = 30 * 60;
}
// Wall time, because much of the work runs on the worker's thread, which this thread's CPU time
// would miss.
BENCHMARK(BM_ThirtyMinutesOfAudio)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// One commit at a time: from the commit's push to its answer's emit. The worker wakes from
// its wait for every job, so this is the job's full cost in the worker plus one wake-up.
void BM_WorkerPerJob(benchmark::State& bench) {
  // One session serves all iterations, so over 5000 of them it grows to 400 s of audio.
  Harness h;
  const std::string append = append_command(7);
  const std::string commit = R"({"type":"input_audio_buffer.commit"})";
  std::vector<double> us;
  for (auto _ : bench) {
    h.feed(append);
    // Read before the commit is sent; read afterwards, it could already include the answer, and
    // the wait would not end.
    const uint64_t before = h.sink->answers;
    // Started after the append, so a sample leaves out the append's ingest but includes that of
    // the commit command.
    const auto t0 = steady_clock::now();
    h.feed(commit);
    std::unique_lock<std::mutex> lk(h.sink->mu);
    h.sink->cv.wait(lk, [&] { return h.sink->answers > before; });
    // The sink stamps the time inside emit, so this thread's own wake-up is not counted.
    us.push_back(duration<double, std::micro>(h.sink->last_answer - t0).count());
  }
  std::sort(us.begin(), us.end());
  // With 5000 sorted samples these are indices 2500 and 4950, the latter leaving 49 samples above
  // it.
  bench.counters["p50_us"] = us[us.size() / 2];
  bench.counters["p99_us"] = us[us.size() * 99 / 100];
}
BENCHMARK(BM_WorkerPerJob)->Iterations(5000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
