// bench_refine_stop: the chunk layer's stop over a 10-minute recording cut into 20 chunks, the
// refined engine answering at once, so the time is the pipeline's own: the plan's finish, the
// tail-trim valve, chunk preparation, completions, the join and the replay proof.
//
// Counters: stop_to_recording is the stop's time as a fraction of the recording's length
// (target below 1/50000 for the pipeline's own part); own_to_recording leaves out the chunk
// preparation (the RMS trim over every sample), measured alone in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "libkelvo_core/refined_chunk/chunk_prepare.h"
#include "libkelvo_core/refined_chunk/recording_chunks.h"

namespace {

namespace rc = libkelvo_core::refined_chunk;
namespace rt = kelvo_mlx_cohere::runtime;

constexpr uint64_t kRecording = 1;
constexpr size_t kSeconds = 600;
constexpr size_t kSamples = kSeconds * 16000;
constexpr size_t kChunks = 20;

// An engine that answers every chunk at once with a fixed sentence.
class InstantEngine final : public rt::CohereBackend {
 public:
  std::string_view name() const override { return "instant"; }
  kelvo::Status ensure_loaded() override { return kelvo::ok_status(); }
  void note_activity() override {}
  kelvo::Result<std::optional<std::string>> transcribe_pcm16(rt::SampleSpan, uint32_t, bool,
                                                             uint64_t) override {
    return std::optional<std::string>(kText);
  }
  kelvo::Result<std::optional<std::string>> transcribe_pcm16_with_options(rt::SampleSpan, uint32_t, bool,
                                                                          uint64_t,
                                                                          rt::TranscribeOptions) override {
    return std::optional<std::string>(kText);
  }
  kelvo::Result<std::vector<std::optional<std::string>>> transcribe_pcm16_batch_with_options(
      std::span<const rt::SampleSpan> inputs, uint32_t, bool, uint64_t, rt::TranscribeOptions) override {
    return std::vector<std::optional<std::string>>(inputs.size(), kText);
  }
  kelvo::Status unload() override { return kelvo::ok_status(); }
  bool is_loaded() const override { return true; }

 private:
  static constexpr const char* kText = "the quick brown fox jumps over the lazy dog and runs far away.";
};

// Speech-like audio: 240 ms bursts with 80 ms gaps, and a 1 s pause every 30 s where the cuts go.
std::vector<int16_t> recording() {
  std::vector<int16_t> pcm(kSamples, 0);
  for (size_t i = 0; i < kSamples; ++i) {
    const size_t in_chunk = i % (kSamples / kChunks);
    if (in_chunk + 16000 >= kSamples / kChunks) continue;
    if (i % 5120 < 3840) pcm[i] = static_cast<int16_t>((i % 64 < 32) ? 3000 : -3000);
  }
  return pcm;
}

// Plans the 19 pause cuts; the final chunk is left to the stop.
rc::RecordingChunks planned(bool parallel) {
  rc::RecordingChunks chunks(48000, parallel, false);
  chunks.begin(kRecording);
  const uint64_t chunk = kSamples / kChunks;
  for (uint64_t k = 1; k < kChunks; ++k) (void)chunks.observe(kRecording, k * chunk + 8000, 16000);
  return chunks;
}

void Stop(benchmark::State& state) {
  const bool parallel = state.range(0) != 0;
  const std::vector<int16_t> pcm = recording();
  InstantEngine engine;
  double stop_s = 0;
  double prepare_s = 0;
  for (auto _ : state) {
    state.PauseTiming();
    rc::RecordingChunks chunks = planned(parallel);
    // The preparation of the same chunks alone, to take it out of the pipeline's own time.
    const auto p0 = std::chrono::steady_clock::now();
    for (const rc::ChunkJob& job : chunks.queued()) {
      benchmark::DoNotOptimize(
          rc::prepare_chunk_with_voice_and_cap(pcm, job, rc::VoiceVerdict::kUncovered, false, 0, 1.0f));
    }
    prepare_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - p0).count();
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    rc::ChunkDecodeStats stats;
    auto out =
        chunks.assemble_stop_with_stats_and_tail_trim(kRecording, pcm, std::nullopt, "", 1.0f, engine, "en",
                                                      1024, stats, 0, libkelvo_core::TailTrimMode::On);
    stop_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!out.ok()) {
      state.SkipWithError(out.error().to_string().c_str());
      return;
    }
    if (stats.completions.size() != kChunks) {
      state.SkipWithError(
          ("the stop completed " + std::to_string(stats.completions.size()) + " chunks, not 20").c_str());
      return;
    }
    benchmark::DoNotOptimize(out->text);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["stop_ms"] = stop_s / n * 1e3;
  state.counters["prepare_ms"] = prepare_s / n * 1e3;
  state.counters["stop_to_recording"] = stop_s / n / kSeconds;
  state.counters["own_to_recording"] = std::max(0.0, stop_s - prepare_s) / n / kSeconds;
  state.counters["target"] = 1.0 / 50000;
}
BENCHMARK(Stop)->Arg(0)->Arg(1)->ArgName("parallel")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
