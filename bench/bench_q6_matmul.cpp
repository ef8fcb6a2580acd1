// The refined model's products at its real shapes: the 6-bit affine and the F16/BF16 dense
// kernels beside the machine's read bandwidth (one to four rows), its FMA peak (the encoder's
// 438 frames of a 35 s chunk) and MLX's own kernels, all measured in this run.
//
// Cases (threads 1, 2, the refined model's share and all; one thread gives the per-core figure a
// shared machine disturbs least):
//   q6 / f16 rows 438 of 1280 -> 5120 (feed-forward in), 5120 -> 1280 (out), 1280 -> 1280
//     (attention): target of_fma_peak >= 0.70 at 8 threads.
//   q6 / f16 rows 1 and 4 of 1024 -> 4096 (decoder feed-forward) and 1024 -> 16384 (vocabulary
//     head): target of_bw >= 0.60. These cycle through enough matrices to exceed the caches, so
//     the weights stream from memory as they do in a decoder step.
// Counters per case:
//   weights_GBps  weight bytes (packed + F16 scales and biases, or the 16-bit matrix) per second
//   read_bw_GBps  the machine's streaming read bandwidth with the same thread count (this run)
//   of_bw         weights_GBps / read_bw_GBps
//   GFLOPs        2 * rows * in * out per second
//   of_fma_peak   GFLOPs / the FMA peak of the same threads on a register-only loop (this run)
//   best_of_bw, best_of_fma_peak  the same for the fastest single product: the peak and the
//                 bandwidth are best-of runs too, so on a busy machine these compare like with like
//   vs_mlx        MLX's time for the same product / ours: quantized_matmul (bits 6) for q6, and
//                 for f16 its float32 matmul on a float32 copy of the weights (MLX refuses float16
//                 matmul here); MLX on one matrix, its own thread
// The *_binding cases run two of the products through the MLX custom primitive, all threads.
//
// Run: build/bin/bench_q6_matmul [--benchmark_filter=...]; pin with taskset where useful.
#include <benchmark/benchmark.h>
#include <mlx/mlx.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "kelvo_mlx_sys/device.h"
#include "kelvo_mlx_sys/half_dense.h"
#include "kelvo_mlx_sys/q6_affine.h"
#include "kelvo_mlx_sys/refined_primitives.h"
#include "support/fma_peak.h"
#include "support/read_bandwidth.h"

namespace {

namespace mx = mlx::core;
namespace sys = kelvo_mlx_sys;
using Clock = std::chrono::steady_clock;

constexpr size_t kWorkingSetBytes = size_t(256) << 20;  // 8x this machine's 32 MiB L3
constexpr int32_t kGroup = 64;

enum class Family { Q6, F16 };

struct Shape {
  int64_t in_dim, out_dim;
};

size_t weight_bytes(Family f, const Shape& s) {
  const size_t n = size_t(s.out_dim) * s.in_dim;
  return f == Family::Q6 ? n * 3 / 4 + 2 * 2 * size_t(s.out_dim) * (s.in_dim / kGroup) : n * 2;
}

// One matrix (random bytes: the kernels' speed does not depend on the values).
struct Matrix {
  std::vector<uint8_t> packed;
  std::vector<uint16_t> halves, scales, biases;

  Matrix(Family f, const Shape& s, std::mt19937& rng) {
    if (f == Family::Q6) {
      packed.resize(size_t(s.out_dim) * s.in_dim * 3 / 4);
      for (size_t j = 0; j < packed.size(); j += 64) packed[j] = uint8_t(rng());
      scales.assign(size_t(s.out_dim) * (s.in_dim / kGroup), 0x2000);  // f16 ~ 0.0078
      biases.assign(scales.size(), 0xa800);
    } else {
      halves.resize(size_t(s.out_dim) * s.in_dim);
      for (size_t j = 0; j < halves.size(); ++j) halves[j] = uint16_t(0x2000 | (rng() & 0x3ff));
    }
  }

  kelvo::Status multiply(Family f, const Shape& s, const float* x, int64_t rows, float* y,
                         int threads) const {
    if (f == Family::Q6) {
      sys::Q6AffineWeights w;
      w.w = packed.data();
      w.scales = scales.data();
      w.biases = biases.data();
      w.scale_type = sys::ScaleType::F16;
      w.out_dim = s.out_dim;
      w.in_dim = s.in_dim;
      w.group_size = kGroup;
      return sys::q6_affine_matmul(w, x, s.in_dim, rows, y, s.out_dim, threads);
    }
    const sys::HalfDenseWeights w{halves.data(), sys::HalfType::F16, s.out_dim, s.in_dim};
    return sys::half_dense_matmul(w, x, s.in_dim, rows, y, s.out_dim, threads);
  }
};

std::map<int, double> g_bandwidth;  // GB/s by thread count
std::map<int, double> g_fma_peak;   // GFLOP/s by thread count

// MLX's seconds for the same product on one matrix, measured once per case.
double mlx_seconds(Family f, const Shape& s, int rows) {
  static std::map<std::tuple<Family, int64_t, int64_t, int>, double> cache;
  const auto key = std::make_tuple(f, s.in_dim, s.out_dim, rows);
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  auto x = mx::random::normal({rows, int(s.in_dim)});
  std::vector<mx::array> args;
  if (f == Family::Q6) {
    auto q = mx::quantize(mx::random::normal({int(s.out_dim), int(s.in_dim)}, mx::float32, 0.0f, 0.05f),
                          kGroup, 6, "affine");
    args = {q[0], mx::astype(q[1], mx::float16), mx::astype(q[2], mx::float16)};
  } else {
    args = {mx::transpose(mx::random::normal({int(s.out_dim), int(s.in_dim)}))};
    args[0] = mx::contiguous(args[0]);
  }
  args.push_back(x);
  mx::eval(args);
  double total = 0;
  int n = 0;
  while (n < 1 || (total < 0.5 && n < 10)) {
    const auto t0 = Clock::now();
    auto y = f == Family::Q6 ? mx::quantized_matmul(x, args[0], args[1], args[2], true, kGroup, 6)
                             : mx::matmul(x, args[0]);
    mx::eval(y);
    total += std::chrono::duration<double>(Clock::now() - t0).count();
    ++n;
  }
  return cache[key] = total / n;
}

void bench_product(benchmark::State& state, Family f, Shape s, int rows, int threads) {
  // One case's matrices at a time: the largest working sets would not fit together.
  static std::map<std::tuple<Family, int64_t, int64_t, bool>, std::vector<std::unique_ptr<Matrix>>> store;
  const bool streamed = rows <= sys::kRefinedMatvecMaxRows;
  const auto key = std::make_tuple(f, s.in_dim, s.out_dim, streamed);
  for (auto it = store.begin(); it != store.end();) {
    it = it->first == key ? std::next(it) : store.erase(it);
  }
  auto& mats = store[key];
  if (mats.empty()) {
    std::mt19937 rng(1);
    const size_t n = streamed ? std::max<size_t>(1, kWorkingSetBytes / weight_bytes(f, s) + 1) : 1;
    for (size_t i = 0; i < n; ++i) mats.push_back(std::make_unique<Matrix>(f, s, rng));
  }
  std::vector<float> x(size_t(rows) * s.in_dim, 0.5f), y(size_t(rows) * s.out_dim);
  size_t i = 0;
  double secs = 0, best = 1e30;
  int64_t products = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto st = mats[i]->multiply(f, s, x.data(), rows, y.data(), threads);
    const double one = std::chrono::duration<double>(Clock::now() - t0).count();
    secs += one;
    best = std::min(best, one);
    if (!st.ok()) state.SkipWithError(st.error().to_string().c_str());
    benchmark::DoNotOptimize(y.data());
    i = (i + 1) % mats.size();
    ++products;
  }
  const double per = secs / double(std::max<int64_t>(products, 1));
  const double gbps = double(weight_bytes(f, s)) / per / 1e9;
  const double gflops = 2.0 * rows * s.in_dim * s.out_dim / per / 1e9;
  state.counters["weights_GBps"] = gbps;
  state.counters["GFLOPs"] = gflops;
  const double best_ratio = per / best;  // the best product's speed over the mean one's
  if (streamed) {
    state.counters["read_bw_GBps"] = g_bandwidth[threads];
    state.counters["of_bw"] = gbps / g_bandwidth[threads];
    state.counters["best_of_bw"] = gbps * best_ratio / g_bandwidth[threads];
  } else if (g_fma_peak[threads] > 0) {
    state.counters["of_fma_peak"] = gflops / g_fma_peak[threads];
    state.counters["best_of_fma_peak"] = gflops * best_ratio / g_fma_peak[threads];
  }
  state.counters["vs_mlx"] = mlx_seconds(f, s, rows) / per;
}

// The same product through the custom primitive (lazy node, evaluated on an MLX stream), as the
// refined model runs it: the node's input copy and type conversions included.
void bench_binding(benchmark::State& state, Family f, Shape s, int rows) {
  auto x = mx::random::normal({rows, int(s.in_dim)});
  std::vector<mx::array> m;
  if (f == Family::Q6) {
    auto q = mx::quantize(mx::random::normal({int(s.out_dim), int(s.in_dim)}, mx::float32, 0.0f, 0.05f),
                          kGroup, 6, "affine");
    m = {q[0], mx::astype(q[1], mx::float16), mx::astype(q[2], mx::float16)};
  } else {
    m = {mx::astype(mx::random::normal({int(s.out_dim), int(s.in_dim)}), mx::float16)};
  }
  m.push_back(x);
  mx::eval(m);
  const mx::Stream stream = mx::default_stream(mx::Device::cpu);
  for (auto _ : state) {
    auto y = f == Family::Q6 ? sys::q6_affine_matmul_node(x, m[0], m[1], m[2], kGroup, stream)
                             : sys::half_dense_matmul_node(x, m[0], stream);
    mx::eval(y);
  }
  // MLX's seconds per product times iterations over our total seconds: the speed-up.
  state.counters["vs_mlx"] =
      benchmark::Counter(mlx_seconds(f, s, rows), benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const int all = sys::device().pool().max_threads();
  // The refined model's share too (all but two by default): the encoder's products run on it.
  std::vector<int> thread_counts = {1, 2, sys::device().refined_threads(), all};
  std::sort(thread_counts.begin(), thread_counts.end());
  thread_counts.erase(std::unique(thread_counts.begin(), thread_counts.end()), thread_counts.end());
  g_bandwidth = kelvo_bench::measure_read_bandwidths(thread_counts, kWorkingSetBytes);
  g_fma_peak = kelvo_bench::measure_fma_peaks(thread_counts);
  std::printf("kernel: %s\n", sys::cpu_features().best_level().c_str());
  struct Case {
    Shape shape;
    int rows;
  };
  const std::vector<Case> cases = {
      {{1280, 5120}, 438}, {{5120, 1280}, 438}, {{1280, 1280}, 438}, {{1024, 4096}, 1},
      {{1024, 4096}, 4},   {{1024, 16384}, 1},  {{1024, 16384}, 4},
  };
  for (Family f : {Family::Q6, Family::F16}) {
    for (const Case& c : cases) {
      for (int t : thread_counts) {
        const std::string name = std::string(f == Family::Q6 ? "q6" : "f16") + "_matmul/in" +
                                 std::to_string(c.shape.in_dim) + "_out" + std::to_string(c.shape.out_dim) +
                                 "/rows" + std::to_string(c.rows) + "/threads" + std::to_string(t);
        benchmark::RegisterBenchmark(name.c_str(), bench_product, f, c.shape, c.rows, t)
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
      }
    }
  }
  for (Family f : {Family::Q6, Family::F16}) {
    for (const Case& c : {Case{{1280, 5120}, 438}, Case{{1024, 4096}, 1}}) {
      const std::string name = std::string(f == Family::Q6 ? "q6" : "f16") + "_matmul_binding/in" +
                               std::to_string(c.shape.in_dim) + "_out" + std::to_string(c.shape.out_dim) +
                               "/rows" + std::to_string(c.rows);
      benchmark::RegisterBenchmark(name.c_str(), bench_binding, f, c.shape, c.rows)
          ->Unit(benchmark::kMicrosecond)
          ->UseRealTime();
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
