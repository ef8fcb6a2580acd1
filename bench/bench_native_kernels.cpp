// The native decoder's fused 4-bit products at the draft model's real shapes (hidden 3072,
// feed-forward 9216, 32 query / 8 KV heads of 128, vocabulary 131072), against the machine's
// read bandwidth measured in the same run with the same thread count.
//
// Each case cycles through enough weight sets to exceed the caches, so the weights stream from
// memory as in a decode step. Counters:
//   weights_GBps  weight bytes (packed + float16 scales and biases) read per second
//   read_bw_GBps  streaming read bandwidth, same thread count, measured just before the case
//   of_bw         weights_GBps / read_bw_GBps (attention: kv_GBps / read_bw_GBps; its 1.5 MiB of
//                 K/V stay in cache, so above 1 is possible)
//   us_per_token, best_us_per_token   attention over 26 layers' own K/V (40 MiB, from memory as
//                 in a token): mean and fastest sweep, the second for a busy machine
//
// Run: build-<dir>/bin/bench_native_kernels [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kelvo_mlx_sys/device.h"
#include "kelvo_mlx_sys/native_kernels.h"
#include "support/read_bandwidth.h"

namespace {

namespace sys = kelvo_mlx_sys;
using Clock = std::chrono::steady_clock;

constexpr size_t kWorkingSetBytes = size_t(256) << 20;
constexpr int32_t kHidden = 3072, kFfn = 9216, kHeads = 32, kKvHeads = 8, kHeadDim = 128,
                  kVocab = 131072;

// One packed matrix with float16 parameters (random bytes: speed does not depend on values).
struct Matrix {
  int32_t out_dim, in_dim;
  std::vector<uint8_t> w;
  std::vector<uint16_t> scales, biases;
  Matrix(int32_t out, int32_t in, uint32_t seed) : out_dim(out), in_dim(in) {
    std::mt19937 rng(seed);
    w.resize(size_t(out) * in / 2);
    for (size_t j = 0; j < w.size(); j += 64) w[j] = uint8_t(rng());
    scales.assign(size_t(out) * (in / 64), 0x2000);
    biases.assign(scales.size(), 0xa000);
  }
  size_t bytes() const { return w.size() + 2 * scales.size() + 2 * biases.size(); }
};

// The matrices one call reads.
struct WeightSet {
  std::vector<std::unique_ptr<Matrix>> m;
  size_t bytes() const {
    size_t b = 0;
    for (const auto& x : m) b += x->bytes();
    return b;
  }
};

using Shapes = std::vector<std::pair<int32_t, int32_t>>;  // {out, in} per matrix

std::vector<WeightSet> make_sets(const Shapes& shapes) {
  size_t one = 0;
  for (auto [out, in] : shapes) one += size_t(out) * in / 2 + size_t(out) * (in / 64) * 4;
  const size_t n = std::max<size_t>(2, (kWorkingSetBytes + one - 1) / one);
  std::vector<WeightSet> sets(n);
  uint32_t seed = 1;
  for (auto& s : sets) {
    for (auto [out, in] : shapes) s.m.push_back(std::make_unique<Matrix>(out, in, seed++));
  }
  return sets;
}

template <typename Args>
const sys::NativeKernel<Args>* lookup(const char* name) {
  auto k = sys::native_kernel<Args>(sys::kLibQ4AffineMatvec, name);
  return k.ok() ? *k : nullptr;
}

// Runs `call(set)` over the sets in turn and reports the weight bytes per second.
template <typename Call>
void run_case(benchmark::State& state, const Shapes& shapes, int threads, Call call) {
  static std::map<Shapes, std::vector<WeightSet>> store;
  for (auto it = store.begin(); it != store.end();) {
    it = it->first == shapes ? std::next(it) : store.erase(it);
  }
  auto& sets = store[shapes];
  if (sets.empty()) sets = make_sets(shapes);
  // The bandwidth again right before the case: the machine is shared, and its load moves.
  const double bandwidth = kelvo_bench::measure_read_bandwidth(threads, kWorkingSetBytes);
  size_t i = 0;
  double secs = 0;
  int64_t calls = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    call(sets[i], threads);
    secs += std::chrono::duration<double>(Clock::now() - t0).count();
    i = (i + 1) % sets.size();
    ++calls;
  }
  const double per = secs / double(std::max<int64_t>(calls, 1));
  const double gbps = double(sets[0].bytes()) / per / 1e9;
  state.counters["weights_GBps"] = gbps;
  state.counters["read_bw_GBps"] = bandwidth;
  state.counters["of_bw"] = gbps / bandwidth;
  state.counters["us_per_call"] = per * 1e6;
}

std::vector<uint16_t> g_x(kFfn, 0x3800), g_residual(kHidden, 0x3c00), g_out(kVocab * 2);

void bench_qkv(benchmark::State& state, int threads) {
  static auto* k = lookup<sys::Q4QkvArgs>("mlx_kelvo_q4_qkv_affine64_f16_kernel");
  const int32_t q = kHeads * kHeadDim, kv = kKvHeads * kHeadDim;
  run_case(state, {{q, kHidden}, {kv, kHidden}, {kv, kHidden}}, threads,
           [&](const WeightSet& s, int t) {
             k->run({g_x.data(), s.m[0]->w.data(), s.m[0]->scales.data(), s.m[0]->biases.data(),
                     s.m[1]->w.data(), s.m[1]->scales.data(), s.m[1]->biases.data(),
                     s.m[2]->w.data(), s.m[2]->scales.data(), s.m[2]->biases.data(), g_out.data(),
                     kHidden, q, kv, kv, 0, q, q + kv, 64},
                    t);
           });
}

void bench_out_residual(benchmark::State& state, int threads) {
  static auto* k = lookup<sys::Q4ResidualArgs>("mlx_kelvo_q4_affine_matvec64_residual_f16_kernel");
  const int32_t in = kHeads * kHeadDim;
  run_case(state, {{kHidden, in}}, threads, [&](const WeightSet& s, int t) {
    k->run({g_x.data(), s.m[0]->w.data(), s.m[0]->scales.data(), s.m[0]->biases.data(),
            g_residual.data(), g_out.data(), in, kHidden, 64},
           t);
  });
}

void bench_gate_up(benchmark::State& state, int threads) {
  static auto* k = lookup<sys::Q4GateUpArgs>("mlx_kelvo_q4_gate_up_silu64_f16_kernel");
  run_case(state, {{kFfn, kHidden}, {kFfn, kHidden}}, threads, [&](const WeightSet& s, int t) {
    k->run({g_x.data(), s.m[0]->w.data(), s.m[0]->scales.data(), s.m[0]->biases.data(),
            s.m[1]->w.data(), s.m[1]->scales.data(), s.m[1]->biases.data(), g_out.data(), kHidden,
            kFfn, 64},
           t);
  });
}

void bench_down(benchmark::State& state, int threads) {
  static auto* k = lookup<sys::Q4MatvecArgs>("mlx_kelvo_q4_affine_matvec64_f16_kernel");
  run_case(state, {{kHidden, kFfn}}, threads, [&](const WeightSet& s, int t) {
    k->run({g_x.data(), s.m[0]->w.data(), s.m[0]->scales.data(), s.m[0]->biases.data(),
            g_out.data(), kFfn, kHidden, 64},
           t);
  });
}

void bench_logits(benchmark::State& state, int threads) {
  static auto* k = lookup<sys::Q4MatvecArgs>("mlx_kelvo_q4_affine_logits64_f16_kernel");
  run_case(state, {{kVocab, kHidden}}, threads, [&](const WeightSet& s, int t) {
    k->run({g_x.data(), s.m[0]->w.data(), s.m[0]->scales.data(), s.m[0]->biases.data(),
            g_out.data(), kHidden, kVocab, 64},
           t);
  });
}

// Attention of one decoder layer over a ring of 384 float16 positions (the draft's window),
// parallel softmax; reported as K/V bytes read per second.
void bench_attention(benchmark::State& state, int threads) {
  static auto* k = [] {
    auto r = sys::native_kernel<sys::AttentionScratchArgs>(
        sys::kLibAttentionScratch, "mlx_kelvo_attention_scratch_f16_parallel_softmax_kernel");
    return r.ok() ? *r : nullptr;
  }();
  constexpr int32_t kRing = 384;
  const size_t kv = size_t(kKvHeads) * kRing * kHeadDim;
  static std::vector<uint16_t> q(kHeads * kHeadDim, 0x3000), kc(kv, 0x2e00), vc(kv, 0x3400),
      out(kHeads * kHeadDim);
  double secs = 0;
  int64_t calls = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    k->run({q.data(), kc.data(), vc.data(), out.data(), kHeads, kKvHeads, kHeadDim, kRing, kRing,
            0.088f, 17},
           threads);
    secs += std::chrono::duration<double>(Clock::now() - t0).count();
    ++calls;
  }
  const double per = secs / double(std::max<int64_t>(calls, 1));
  const double gbps = double(2 * kv * 2) / per / 1e9;
  const double bandwidth = kelvo_bench::measure_read_bandwidth(threads, kWorkingSetBytes);
  state.counters["kv_GBps"] = gbps;
  state.counters["read_bw_GBps"] = bandwidth;
  state.counters["of_bw"] = gbps / bandwidth;
  state.counters["us_per_call"] = per * 1e6;
}


// The same attention through the 26 layers of a token, each layer's K/V its own (40 MiB in all,
// past the last-level cache), so the K/V stream from memory as in a decode step; the time of a
// whole sweep is the attention's share of a token.
void bench_attention_layers(benchmark::State& state, int threads) {
  static auto* k = [] {
    auto r = sys::native_kernel<sys::AttentionScratchArgs>(
        sys::kLibAttentionScratch, "mlx_kelvo_attention_scratch_f16_parallel_softmax_kernel");
    return r.ok() ? *r : nullptr;
  }();
  constexpr int32_t kRing = 384, kLayers = 26;
  const size_t kv = size_t(kKvHeads) * kRing * kHeadDim;
  static std::vector<uint16_t> q(kHeads * kHeadDim, 0x3000), kc(kv * kLayers, 0x2e00),
      vc(kv * kLayers, 0x3400), out(kHeads * kHeadDim);
  double secs = 0, best = 1e9;
  int64_t calls = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int32_t l = 0; l < kLayers; ++l) {
      k->run({q.data(), kc.data() + l * kv, vc.data() + l * kv, out.data(), kHeads, kKvHeads,
              kHeadDim, kRing, kRing, 0.088f, 17},
             threads);
    }
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    secs += s;
    best = std::min(best, s);
    ++calls;
  }
  const double per = secs / double(std::max<int64_t>(calls, 1));
  const double bandwidth = kelvo_bench::measure_read_bandwidth(threads, kWorkingSetBytes);
  state.counters["kv_GBps"] = double(2 * kv * 2 * kLayers) / per / 1e9;
  state.counters["read_bw_GBps"] = bandwidth;
  state.counters["of_bw"] = state.counters["kv_GBps"] / bandwidth;
  state.counters["us_per_token"] = per * 1e6;
  state.counters["best_us_per_token"] = best * 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const int all = sys::device().pool().max_threads();
  std::vector<int> thread_counts = {1, 2, 4, all};
  std::sort(thread_counts.begin(), thread_counts.end());
  thread_counts.erase(std::unique(thread_counts.begin(), thread_counts.end()),
                      thread_counts.end());
  thread_counts.erase(std::remove_if(thread_counts.begin(), thread_counts.end(),
                                     [&](int t) { return t > all; }),
                      thread_counts.end());
  kelvo_bench::measure_read_bandwidths(thread_counts, kWorkingSetBytes);
  for (int t : thread_counts) {
    const std::string suffix = "/threads:" + std::to_string(t);
    benchmark::RegisterBenchmark(("qkv_3072_to_4096+1024+1024" + suffix).c_str(), bench_qkv, t)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("out_residual_4096_to_3072" + suffix).c_str(),
                                 bench_out_residual, t)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("gate_up_silu_3072_to_2x9216" + suffix).c_str(), bench_gate_up,
                                 t)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("down_9216_to_3072" + suffix).c_str(), bench_down, t)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("logits_3072_to_131072" + suffix).c_str(), bench_logits, t)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("attention_f16_32x8x128_ring384" + suffix).c_str(),
                                 bench_attention, t)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("attention_f16_32x8x128_ring384_26_layers" + suffix).c_str(),
                                 bench_attention_layers, t)
        ->UseRealTime();
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
