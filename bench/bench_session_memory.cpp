// The resident memory a live session needs here with both speech models at their real sizes
// (random weights): the measure behind the default of KELVO_REFINE_MODEL_MIN_RAM_GIB.
//
// As in the product, one process holds the draft backend and the refined runtime: a thread of its
// own loads the refined model (support/refined_model.h) and transcribes its 35 s chunk again and
// again, while the main thread streams a recording through the draft backend (240 ms commits,
// each ingested and followed by a partial decode) and ends it with the final realtime decode. The
// process's peak resident size (VmHWM, file-backed weight pages included) is the session's need.
//
// Counters:
//   peak_rss_gib        peak resident memory of the process
//   weights_gib         the two models' weight files
//   refined_chunks      refined chunks transcribed while the draft streamed
//   min_ram_gib         the admission figure this run suggests: the peak and half again for the
//                       system and the applications beside it, rounded up to whole GiB
//
// --pad-share=X streams the pad model of that share (bench support) its speech with pauses.
//
// Run: build/bin/bench_session_memory [--seconds=S] [--pad-share=X] (default 60 s of audio)
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "libkelvo_core/backend/darsk_backend.h"
#include "libkelvo_core/backend/draft_artifacts.h"
#include "libkelvo_core/settings/engine_settings.h"
#include "mlx_voxtral_realtime_testsupport/pad_channel.h"
#include "support/draft_model.h"
#include "support/refined_model.h"
#include "support/speech_like_audio.h"
#include "support/thread_runs.h"

namespace {

namespace fs = std::filesystem;
namespace lb = libkelvo_core::backend;

constexpr size_t kTokenSamples = 1280;
constexpr size_t kCommitSamples = 3 * kTokenSamples;  // 240 ms
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

double g_seconds = 60.0;
std::unique_ptr<lb::DraftBackend> g_backend;
uint64_t g_weight_bytes = 0;

double peak_rss_bytes() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) * 1024.0;
  }
  return 0;
}

// The refined model on its own thread, transcribing its 35 s chunk until told to stop.
class RefinedLoop {
 public:
  RefinedLoop() : thread_([this] { serve(); }) {
    std::unique_lock lock(mutex_);
    loaded_cv_.wait(lock, [&] { return loaded_; });
  }
  ~RefinedLoop() {
    stop_.store(true);
    thread_.join();
  }
  std::string error() {
    std::lock_guard lock(mutex_);
    return error_;
  }
  uint64_t chunks() const { return chunks_.load(); }

 private:
  void serve() {
    auto rt = kelvo_bench::load_refined_model();
    {
      std::lock_guard lock(mutex_);
      if (!rt.ok()) error_ = rt.error().to_string();
      loaded_ = true;
      loaded_cv_.notify_all();
    }
    if (!rt.ok()) return;
    const auto samples = kelvo_bench::speechlike(560000);
    kelvo_mlx_cohere::runtime::TranscribeOptions options;
    options.max_new_tokens = 120;
    while (!stop_.load()) {
      auto t = (*rt)->transcribe(samples, 16000, options);
      if (!t.ok()) {
        std::lock_guard lock(mutex_);
        error_ = t.error().to_string();
        return;
      }
      chunks_.fetch_add(1);
    }
  }

  std::mutex mutex_;
  std::condition_variable loaded_cv_;
  bool loaded_ = false;
  std::string error_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> chunks_{0};
  std::thread thread_;
};

std::optional<double> g_pad_share;

uint64_t safetensors_bytes(const fs::path& dir) {
  uint64_t total = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() == ".safetensors") total += fs::file_size(entry.path());
  }
  return total;
}

void bench_memory(benchmark::State& state) {
  lb::DraftBackend& b = *g_backend;
  const std::vector<int16_t> speech =
      g_pad_share ? kelvo_testsupport::speech_with_pauses(g_seconds) : kelvo_bench::speech_like_audio(g_seconds);
  std::vector<int16_t> stream(b.left_pad_tokens() * kTokenSamples, 0);
  stream.insert(stream.end(), speech.begin(), speech.end());
  const size_t audio_end = stream.size();
  stream.insert(stream.end(), b.right_pad_tokens() * kTokenSamples, 0);
  const size_t prefix = *b.prompt_prefix_len();
  for (auto _ : state) {
    RefinedLoop refined;  // writes the refined model's files first when they are missing
    if (const std::string e = refined.error(); !e.empty()) return state.SkipWithError(e.c_str());
    const uint64_t weight_bytes = g_weight_bytes + safetensors_bytes(kelvo_bench::refined_model_dir());
    const auto start = std::chrono::steady_clock::now();
    b.reset_realtime_state();
    size_t sent = 0;
    kelvo::Result<std::optional<std::string>> r = std::optional<std::string>();
    while (r.ok() && sent < audio_end) {
      const size_t end =
          std::min(audio_end, sent + kCommitSamples + (sent == 0 ? b.left_pad_tokens() * kTokenSamples : 0));
      r = b.transcribe_pcm16_with_options(std::span(stream).subspan(sent, end - sent), 16000, false, 0, {});
      sent = end;
      const size_t tokens = sent / kTokenSamples;
      if (!r.ok() || tokens <= prefix) continue;
      lb::DraftTranscribeOptions o;
      o.realtime = true;
      o.decoder_window_tokens = 340;
      r = b.transcribe_pcm16_with_options({}, 16000, true, tokens - prefix, o);
    }
    if (r.ok()) {
      lb::DraftTranscribeOptions o;
      o.realtime = true;
      o.final_decode = true;
      o.decoder_window_tokens = 340;
      r = b.transcribe_pcm16_with_options(std::span(stream).subspan(sent), 16000, true,
                                          stream.size() / kTokenSamples - prefix, o);
    }
    if (!r.ok()) return state.SkipWithError(r.error().to_string().c_str());
    // The refined model keeps going until the draft is done and finishes its chunk.
    while (refined.chunks() == 0 && refined.error().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (const std::string e = refined.error(); !e.empty()) return state.SkipWithError(e.c_str());
    const double peak = peak_rss_bytes();
    state.counters["peak_rss_gib"] = peak / kGiB;
    state.counters["weights_gib"] = static_cast<double>(weight_bytes) / kGiB;
    state.counters["refined_chunks"] = static_cast<double>(refined.chunks());
    state.counters["min_ram_gib"] = std::ceil(1.5 * peak / kGiB);
  }
}

int run(int argc, char** argv) {
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--seconds=", 0) == 0) {
      g_seconds = std::stod(arg.substr(10));
    } else if (arg.rfind("--pad-share=", 0) == 0) {
      g_pad_share = std::stod(arg.substr(12));
    } else {
      rest.push_back(argv[i]);
    }
  }
  std::string why;
  const auto model =
      kelvo_bench::ensure_real_size_draft_model(kelvo_bench::default_bench_cache_dir(), &why, g_pad_share);
  if (!model) {
    std::printf("bench_session_memory: skipped: %s\n", why.c_str());
    return 0;
  }
  auto artifacts = libkelvo_core::resolve_draft_model_artifacts_for_paths(*model);
  if (!artifacts.ok()) {
    std::fprintf(stderr, "bench_session_memory: %s\n", artifacts.error().to_string().c_str());
    return 1;
  }
  auto built = lb::build_draft_backend(libkelvo_core::EngineSettings::defaults(), *artifacts);
  if (!built.ok()) {
    std::fprintf(stderr, "bench_session_memory: %s\n", built.error().to_string().c_str());
    return 1;
  }
  g_backend = std::move(built->backend);
  g_weight_bytes = safetensors_bytes(*model);
  int bench_argc = static_cast<int>(rest.size());
  benchmark::Initialize(&bench_argc, rest.data());
  benchmark::RegisterBenchmark(("SessionMemory/" + std::to_string(static_cast<int>(g_seconds)) + "s").c_str(),
                               bench_memory)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace

int main(int argc, char** argv) { kelvo_bench::run_then_exit(run, argc, argv, "bench_session_memory"); }
