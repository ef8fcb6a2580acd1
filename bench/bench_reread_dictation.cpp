// bench_reread_dictation: pause re-reads through a live session at this machine's refined-model
// speed.
//
// The real-size refined model (bench_refined_model's random weights) is timed once, in this run,
// on windows of 2 to 30 s with 3.6 tokens per second of audio (its decoder generates exactly its
// cap; 80 tokens for 22 s as in bench_refined_model). Those times, interpolated by window
// length, then pace a word-tone engine behind the real resident runtime: every read of the
// session (the prewarm's, the chunks', the pauses') takes as long as the real model takes for that
// much audio. A 5-minute
// dictation with a pause after every 2-10 s of speech is appended at real time through the real
// ingest and decode worker, by a client that accepts tentative text.
//
// Counters:
//   tentative_share     pauses that got tentative text ("sent" / candidate pauses)
//   deadline_misses     re-reads abandoned at the 1.5 s deadline (target 0)
//   max_draft_stall_ms  the longest wait of the decode worker on one re-read, from taking the
//                       lease to the reply or the give-up (target below the 1500 ms deadline)
//   ceiling_refusals    pauses refused because the window exceeded the ceiling in force
//   active_ceiling_ms, read_speed_x  the ceiling in force at the end and the measured speed
//   model_ms_at_{2,5,10,22,30}s  the real model's reading times, as measured
//   load1_start, load1_end  the machine is shared: its load beside the figures
//
// Flags (before the benchmark flags): --recording-seconds=N (default 300); --model-time-scale=F
// multiplies the measured reading times (a machine 1/F times as fast; default 1, this machine).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kelvo_mlx_cohere/runtime/cohere_runtime.h"
#include "refined_worker/live_session_harness.h"
#include "refined_worker/worker_test_support.h"
#include "support/refined_model.h"

namespace {

namespace rt = kelvo_mlx_cohere::runtime;
using namespace libkelvo_core::refined_worker::testing;
using libkelvo_core::refined_chunk::testing::WordToneRecording;

double g_recording_seconds = 300.0;
double g_model_time_scale = 1.0;

// The timed reads as measured, before the times were made non-decreasing.
std::vector<std::pair<double, double>>& raw_model_ms() {
  static std::vector<std::pair<double, double>> points;
  return points;
}

double load_average() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return one;
}

// Reading time of the real-size model, from timed reads: linear between the measured windows,
// made non-decreasing (a busier moment can make a shorter read slower), at the shortest window's
// speed below it and along the last segment beyond the longest.
struct ModelTimes {
  std::vector<std::pair<double, double>> points;  // (audio s, wall ms), by window

  double ms_for(double audio_s) const {
    const auto& p = points;
    double ms = 0;
    if (audio_s <= p.front().first) {
      ms = p.front().second * audio_s / p.front().first;
    } else {
      size_t i = 1;
      while (i + 1 < p.size() && audio_s > p[i].first) ++i;
      const auto& [x0, y0] = p[i - 1];
      const auto& [x1, y1] = p[i];
      ms = y0 + (y1 - y0) * (audio_s - x0) / (x1 - x0);
    }
    return g_model_time_scale * ms;
  }
};

kelvo::Result<ModelTimes> time_real_model() {
  KELVO_ASSIGN_OR_RETURN(std::unique_ptr<rt::CohereRuntime> model, kelvo_bench::load_refined_model());
  std::atomic<bool> cancel{false};
  auto read = [&](double seconds) -> kelvo::Result<double> {
    const auto samples = kelvo_bench::speechlike(static_cast<size_t>(seconds * 16000));
    rt::TranscribeOptions o;
    o.max_new_tokens = static_cast<uint64_t>(std::lround(3.6 * seconds));
    const auto start = std::chrono::steady_clock::now();
    KELVO_ASSIGN_OR_RETURN(rt::TentativeReadOutcome r,
                           model->transcribe_tentative(samples, 16000, o, cancel));
    if (!r.is_completed()) return kelvo::Error::msg("the timing read was cancelled");
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  };
  KELVO_TRY(read(2.0));  // warm-up: first-touch of the weights and buffers
  ModelTimes t;
  for (double seconds : {2.0, 5.0, 10.0, 22.0, 30.0}) {
    KELVO_ASSIGN_OR_RETURN(double ms, read(seconds));
    t.points.emplace_back(seconds, ms);
  }
  raw_model_ms() = t.points;
  for (size_t i = 1; i < t.points.size(); ++i) {
    t.points[i].second = std::max(t.points[i].second, t.points[i - 1].second);
  }
  return t;
}

// Forwards to the session's resident runtime and times each pass: from the lease to the reply
// reaching the worker, or to the worker releasing the lease or giving the read up.
class PassTimingRuntime final : public libkelvo_core::reread::RereadRuntime {
 public:
  explicit PassTimingRuntime(rt::CohereResidentRuntime inner) : inner_(std::move(inner)) {}
  ~PassTimingRuntime() override {
    for (std::thread& t : forwarders_) t.join();
  }

  bool try_acquire_tentative_lease() override {
    if (!inner_.try_acquire_tentative_lease()) return false;
    std::lock_guard<std::mutex> g(mu_);
    pass_start_ = std::chrono::steady_clock::now();
    ++pass_;
    return true;
  }
  void release_tentative_lease() override {
    inner_.release_tentative_lease();
    end_pass(current_pass());
  }
  bool resident_busy() const override { return inner_.resident_busy(); }
  bool is_suspect() const override { return inner_.is_suspect(); }
  void mark_suspect() override { inner_.mark_suspect(); }
  void abandon_command(uint64_t id) override {
    inner_.abandon_command(id);
    end_pass(current_pass());
  }
  bool command_started(uint64_t id) const override { return inner_.command_started(id); }
  std::optional<double> read_speed() const override { return inner_.read_speed(); }
  kelvo::Result<rt::TentativeSubmission> submit_tentative(
      std::vector<int16_t> samples, rt::TranscribeOptions options,
      std::shared_ptr<std::atomic<bool>> cancel) override {
    const uint64_t pass = current_pass();
    kelvo::Result<rt::TentativeSubmission> sent =
        inner_.submit_tentative(std::move(samples), std::move(options), std::move(cancel));
    if (!sent.ok()) {
      end_pass(pass);
      return sent;
    }
    auto [tx, rx] = kelvo::oneshot<rt::TentativeReply>();
    auto from = std::make_shared<kelvo::OneShotReceiver<rt::TentativeReply>>(std::move(sent->reply));
    auto to = std::make_shared<kelvo::OneShotSender<rt::TentativeReply>>(std::move(tx));
    std::lock_guard<std::mutex> g(mu_);
    forwarders_.emplace_back([this, from, to, pass] {
      std::optional<rt::TentativeReply> reply = from->recv();
      end_pass(pass);
      if (reply) to->send(std::move(*reply));
    });
    return rt::TentativeSubmission{sent->id, std::move(rx)};
  }

  double max_stall_ms() const {
    std::lock_guard<std::mutex> g(mu_);
    return max_stall_ms_;
  }
  uint64_t passes() const {
    std::lock_guard<std::mutex> g(mu_);
    return pass_;
  }

 private:
  uint64_t current_pass() const {
    std::lock_guard<std::mutex> g(mu_);
    return pass_;
  }
  // The first end of a pass counts; later ones (the reply of a read given up) do not.
  void end_pass(uint64_t pass) {
    std::lock_guard<std::mutex> g(mu_);
    if (pass == 0 || pass <= ended_) return;
    ended_ = pass;
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - pass_start_).count();
    max_stall_ms_ = std::max(max_stall_ms_, ms);
  }

  rt::CohereResidentRuntime inner_;
  mutable std::mutex mu_;
  // Guarded by mu_.
  std::chrono::steady_clock::time_point pass_start_;
  uint64_t pass_ = 0;
  uint64_t ended_ = 0;
  double max_stall_ms_ = 0;
  std::vector<std::thread> forwarders_;
};

// Runs of 2-10 s of speech (240 ms words) each followed by a 1-2 s pause, to the length; the
// same every run.
WordToneRecording dictation(double seconds) {
  std::mt19937 rng(43);
  std::uniform_int_distribution<size_t> words(9, 41);
  std::uniform_int_distribution<size_t> pause(13, 25);  // 1280-sample tokens
  const size_t total = static_cast<size_t>(seconds * 16000);
  std::vector<Run> runs;
  for (size_t at = 0; at < total;) {
    const Run run{words(rng), pause(rng)};
    at += run.words * 3840 + run.pause_tokens * 1280;
    runs.push_back(run);
  }
  WordToneRecording rec = make_recording(runs, 0);
  rec.pad_to(total);
  return rec;
}

void PauseRereadsAtThisMachinesSpeed(benchmark::State& state) {
  const double load_start = load_average();
  kelvo::Result<ModelTimes> times = time_real_model();
  if (!times.ok()) {
    state.SkipWithError(times.error().to_string().c_str());
    return;
  }
  const WordToneRecording rec = dictation(g_recording_seconds);
  std::shared_ptr<PassTimingRuntime> probe;
  kelvo::Json meta;
  for (auto _ : state) {
    LiveSessionOptions options;
    options.real_time = true;
    options.accepts_tentative_tier = true;
    options.appends_per_commit = 4;  // a commit every 320 ms
    options.wrap_reread_runtime = [&](const rt::CohereResidentRuntime& runtime) {
      probe = std::make_shared<PassTimingRuntime>(runtime);
      return probe;
    };
    LiveSessionHarness h(rec, options);
    const ModelTimes model = *times;
    h.engine().set_latency_by_samples([model](size_t n) {
      return std::chrono::nanoseconds(
          static_cast<int64_t>(model.ms_for(static_cast<double>(n) / 16000.0) * 1e6));
    });
    // The waterfall lines go to a file; the counters come from the engine metadata.
    const int saved_stderr = dup(STDERR_FILENO);
    const int lines_fd =
        open("/tmp/bench_reread_dictation.waterfall", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    dup2(lines_fd, STDERR_FILENO);
    kelvo::Status run = h.start();
    if (run.ok()) run = h.play(rec.pcm());
    if (run.ok()) run = h.finish();
    dup2(saved_stderr, STDERR_FILENO);
    close(saved_stderr);
    close(lines_fd);
    if (!run.ok()) {
      state.SkipWithError(run.error().to_string().c_str());
      return;
    }
    const std::vector<kelvo::Json> done = h.sink().of_type("transcription.done");
    if (done.size() != 1 || !done[0]["engine_meta"].contains("reread")) {
      state.SkipWithError("no re-read telemetry in the final");
      return;
    }
    meta = done[0]["engine_meta"]["reread"];
  }
  const double pauses = meta["candidatePauses"].get<double>();
  state.counters["pauses"] = pauses;
  state.counters["fired"] = meta["fired"].get<double>();
  state.counters["tentative_share"] = pauses > 0 ? meta["sent"].get<double>() / pauses : 0;
  state.counters["deadline_misses"] = meta["deadlineExceeded"].get<double>();
  state.counters["max_draft_stall_ms"] = probe ? probe->max_stall_ms() : 0;
  const kelvo::Json& refusals = meta["rejections"];
  state.counters["ceiling_refusals"] =
      refusals.contains("ceiling_exceeded") ? refusals["ceiling_exceeded"].get<double>() : 0;
  state.counters["active_ceiling_ms"] = meta["activeCeilingMs"].get<double>();
  state.counters["read_speed_x"] =
      meta["readSpeedAudioSecPerSec"].is_number() ? meta["readSpeedAudioSecPerSec"].get<double>() : 0;
  for (const auto& [seconds, ms] : raw_model_ms()) {
    state.counters["model_ms_at_" + std::to_string(static_cast<int>(seconds)) + "s"] = ms;
  }
  state.counters["model_time_scale"] = g_model_time_scale;
  state.counters["load1_start"] = load_start;
  state.counters["load1_end"] = load_average();
}
BENCHMARK(PauseRereadsAtThisMachinesSpeed)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--recording-seconds=", 20) == 0) {
      g_recording_seconds = std::atof(argv[i] + 20);
    } else if (std::strncmp(argv[i], "--model-time-scale=", 19) == 0) {
      g_model_time_scale = std::atof(argv[i] + 19);
    } else {
      rest.push_back(argv[i]);
    }
  }
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
