// The speech detector on one core: one 32 ms frame, and 60 s of audio fed as a session feeds
// it. Real-time factors are counters of the same run (audio seconds per wall second). The
// scalar kernel runs beside the AVX2 one so their ratio is measured in the same run.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "kelvo_vad/silero_vad.h"

namespace {

using kelvo_vad::CpuKernel;
using kelvo_vad::SileroVad;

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

SileroVad make_vad(CpuKernel kernel) {
  auto vad = SileroVad::new_with_weights(kelvo_vad::built_in_weights(), kernel);
  if (!vad.ok()) std::abort();
  return std::move(vad).value();
}

void BM_VadOneFrame(benchmark::State& state) {
  const CpuKernel kernel = state.range(0) ? CpuKernel::kAvx2 : CpuKernel::kScalar;
  SileroVad vad = make_vad(kernel);
  const std::vector<int16_t> audio = make_audio(512 * 64);
  size_t frame = 0;
  for (auto _ : state) {
    auto r = vad.ingest_pcm16(std::span(audio).subspan(512 * (frame++ % 64), 512));
    benchmark::DoNotOptimize(r);
  }
  state.SetLabel(vad.network().kernel() == CpuKernel::kAvx2 ? "avx2" : "scalar");
  // 32 ms of audio per iteration.
  state.counters["x_realtime"] = benchmark::Counter(
      0.032 * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_VadOneFrame)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

void BM_Vad60Seconds(benchmark::State& state) {
  const std::vector<int16_t> audio = make_audio(16000 * 60);
  const size_t chunk = static_cast<size_t>(state.range(0));
  SileroVad vad = make_vad(CpuKernel::kAuto);
  for (auto _ : state) {
    if (!vad.reset().ok()) std::abort();
    size_t frames = 0;
    for (size_t at = 0; at < audio.size(); at += chunk) {
      auto r = vad.ingest_pcm16(std::span(audio).subspan(at, std::min(chunk, audio.size() - at)));
      frames += r->size();
    }
    auto last = vad.finish();
    benchmark::DoNotOptimize(frames);
  }
  state.SetLabel(vad.network().kernel() == CpuKernel::kAvx2 ? "avx2" : "scalar");
  state.counters["x_realtime"] =
      benchmark::Counter(60.0 * double(state.iterations()), benchmark::Counter::kIsRate);
}
// 100 ms appends as a session sends them, and the whole minute in one call.
BENCHMARK(BM_Vad60Seconds)->Arg(1600)->Arg(16000 * 60)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
