// The speech detector on one core: one 32 ms frame, and 60 s of audio fed as a session feeds
// it. Real-time factors are counters of the same run (audio seconds per wall second: MLX runs
// its work on the stream's own thread, so the calling thread's CPU time would flatter it). The
// scalar kernel runs beside the AVX2 one, and the MLX engine beside the CPU engine, so their
// ratios are measured in the same run; the ratios are printed after the table.
//
// Pin it for figures that mean something: taskset -c 3 build/bin/bench_vad
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "kelvo_vad/silero_vad.h"

namespace {

using kelvo_vad::CpuKernel;
using kelvo_vad::SileroVad;
using kelvo_vad::VadEngine;

// Which network a case runs: 0 the CPU engine with the scalar kernel, 1 the CPU engine with the
// AVX2 kernel (the CPU's best), 2 the MLX engine.
enum EngineArg : int64_t { kCpuScalar = 0, kCpuAvx2 = 1, kMlx = 2 };

// Speech-like test audio: bursts of a voiced harmonic tone with noise, quiet gaps.
std::vector<int16_t> make_audio(size_t n) {
  std::mt19937 rng(42);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  std::vector<int16_t> out(n);
  for (size_t i = 0; i < n; ++i) {
    const float t = float(i) / 16000.0f;
    const bool voiced = std::fmod(t, 1.6f) < 1.0f;
    float v = 30.0f * noise(rng);
    if (voiced) {
      for (int h = 1; h <= 5; ++h) v += 3000.0f / h * std::sin(2.0f * 3.14159265f * 140.0f * h * t);
    }
    out[i] = static_cast<int16_t>(std::max(-32768.0f, std::min(32767.0f, v)));
  }
  return out;
}

SileroVad make_vad(int64_t engine) {
  auto vad = engine == kMlx
                 ? SileroVad::new_with_engine(VadEngine::kMlx)
                 : SileroVad::new_with_weights(kelvo_vad::built_in_weights(),
                                               engine == kCpuAvx2 ? CpuKernel::kAvx2
                                                                  : CpuKernel::kScalar);
  if (!vad.ok()) {
    std::fprintf(stderr, "bench_vad: %s\n", vad.error().to_string().c_str());
    std::abort();
  }
  return std::move(vad).value();
}

std::string label(const SileroVad& vad) {
  if (vad.cpu_network() == nullptr) return "mlx";
  return vad.cpu_network()->kernel() == CpuKernel::kAvx2 ? "cpu avx2" : "cpu scalar";
}

void BM_VadOneFrame(benchmark::State& state) {
  SileroVad vad = make_vad(state.range(0));
  const std::vector<int16_t> audio = make_audio(512 * 64);
  size_t frame = 0;
  for (auto _ : state) {
    auto r = vad.ingest_pcm16(std::span(audio).subspan(512 * (frame++ % 64), 512));
    if (!r.ok()) state.SkipWithError(r.error().to_string().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetLabel(label(vad));
  // 32 ms of audio per iteration.
  state.counters["x_realtime"] = benchmark::Counter(
      0.032 * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_VadOneFrame)
    ->Arg(kCpuAvx2)
    ->Arg(kCpuScalar)
    ->Arg(kMlx)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

void BM_Vad60Seconds(benchmark::State& state) {
  const std::vector<int16_t> audio = make_audio(16000 * 60);
  const size_t chunk = static_cast<size_t>(state.range(0));
  SileroVad vad = make_vad(state.range(1));
  for (auto _ : state) {
    if (!vad.reset().ok()) std::abort();
    size_t frames = 0;
    for (size_t at = 0; at < audio.size(); at += chunk) {
      auto r = vad.ingest_pcm16(std::span(audio).subspan(at, std::min(chunk, audio.size() - at)));
      if (!r.ok()) {
        state.SkipWithError(r.error().to_string().c_str());
        break;
      }
      frames += r->size();
    }
    auto last = vad.finish();
    benchmark::DoNotOptimize(frames);
  }
  state.SetLabel(label(vad));
  state.counters["x_realtime"] =
      benchmark::Counter(60.0 * double(state.iterations()), benchmark::Counter::kIsRate);
}
// 100 ms appends as a session sends them, and the whole minute in one call; the CPU engine's
// best kernel beside the MLX engine.
BENCHMARK(BM_Vad60Seconds)
    ->ArgsProduct({{1600, 16000 * 60}, {kCpuAvx2, kMlx}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Collects each case's real-time factor while the usual console table is printed, so that the
// engines can be compared as ratios of the same run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      auto it = run.counters.find("x_realtime");
      if (it != run.counters.end()) x_realtime_[run.benchmark_name()] = it->second.value;
    }
  }

  void PrintRatios() const {
    const auto ratio = [&](const std::string& what, const std::string& a, const std::string& b) {
      auto ia = x_realtime_.find(a), ib = x_realtime_.find(b);
      if (ia == x_realtime_.end() || ib == x_realtime_.end() || ib->second <= 0) return;
      std::printf("%-44s %8.3f  (%.1fx / %.1fx real time)\n", what.c_str(),
                  ia->second / ib->second, ia->second, ib->second);
    };
    std::printf("\nratios of the same run:\n");
    ratio("one frame: mlx / cpu avx2", "BM_VadOneFrame/2/real_time",
          "BM_VadOneFrame/1/real_time");
    ratio("one frame: cpu scalar / cpu avx2", "BM_VadOneFrame/0/real_time",
          "BM_VadOneFrame/1/real_time");
    ratio("60 s in 100 ms appends: mlx / cpu avx2", "BM_Vad60Seconds/1600/2/real_time",
          "BM_Vad60Seconds/1600/1/real_time");
    ratio("60 s in one call: mlx / cpu avx2", "BM_Vad60Seconds/960000/2/real_time",
          "BM_Vad60Seconds/960000/1/real_time");
  }

 private:
  std::map<std::string, double> x_realtime_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
