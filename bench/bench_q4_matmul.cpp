// The 4-bit affine product at the draft model's real shapes: our kernel's GB/s of weight bytes
// beside the machine's read bandwidth and MLX's own quantized_matmul, all measured in this run.
//
// Each case cycles through enough matrices to exceed the caches (at least kWorkingSetBytes), so
// the weights stream from memory as they do in a decode step. One-row cases at the decoder's
// shapes (targets: of_bw 0.75 or more); batched cases of 12, 16 and 240 rows at the encoder's
// and the decoder's shapes (targets at 8 threads: of_fma_peak 0.45 at 12-16 rows, 0.6 at 240). The q4_matmul_cached cases reuse one
// matrix that fits in L2 or L3: they measure the kernel's arithmetic per core, which the shared
// machine's memory traffic does not disturb (run them pinned: taskset -c N). Counters per case:
//   weights_GBps  weight bytes (packed + BF16 scales and biases) read per second
//   read_bw_GBps  the machine's streaming read bandwidth with the same thread count
//   of_bw         weights_GBps / read_bw_GBps
//   GFLOPs        2 * rows * in * out per second
//   of_fma_peak   GFLOPs / the FMA peak of the same threads on a register-only loop (this run)
//   vs_mlx        MLX's quantized_matmul time / ours (same shape and rows, MLX on one matrix)
//   vs_direct     (binding cases) the kernel called directly / the product through the binding
//   vs_f32        (int16 cases, name ending /i16) the float32 case's time / this case's time:
//                 the speed-up of int16 activations over float32 ones, both measured in this run
//                 (each /f32 case runs just before its /i16 twin). Target at 8 threads: 1.7 or
//                 more at 12 rows.
//
// The q4_panel_tile cases time the register-tiled float32 product under the batched path alone,
// one thread, its operands in L1/L2 (48 rows by a 16-row, 256-column panel, as the product runs
// it): `folded_per_group` with a scale fold every 64 columns (the 4-bit format's groups: each
// element's sums leave the registers for its running sum in memory), `unfolded` the same tiles
// with one sum over the whole depth. Their of_fma_peak bounds what the whole product can reach.
//
// Run: build-<dir>/bin/bench_q4_matmul [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <mlx/mlx.h>

#include "kelvo_mlx/quantized.h"
#include "kelvo_mlx_sys/device.h"
#include "kelvo_mlx_sys/int16_affine.h"
#include "kelvo_mlx_sys/q4_affine.h"
#include "kernels/panel_gemm.h"
#include "support/fma_peak.h"
#include "support/read_bandwidth.h"

namespace {

namespace mx = mlx::core;
namespace sys = kelvo_mlx_sys;
using Clock = std::chrono::steady_clock;

constexpr size_t kWorkingSetBytes = size_t(256) << 20;  // 8x this machine's 32 MiB L3

struct Shape {
  int64_t in_dim, out_dim;
};

// One packed matrix with BF16 parameters (random bytes: the kernel's speed does not depend on
// the values).
struct Matrix {
  std::vector<uint8_t> w;
  std::vector<uint16_t> scales, biases;
  sys::Q4AffineWeights view(const Shape& s) const {
    sys::Q4AffineWeights q;
    q.w = w.data();
    q.scales = scales.data();
    q.biases = biases.data();
    q.scale_type = sys::ScaleType::BF16;
    q.out_dim = s.out_dim;
    q.in_dim = s.in_dim;
    q.group_size = 64;
    return q;
  }
};

size_t weight_bytes(const Shape& s) {
  return size_t(s.out_dim) * s.in_dim / 2 + 2 * 2 * size_t(s.out_dim) * (s.in_dim / 64);
}

std::vector<std::unique_ptr<Matrix>> make_matrices(const Shape& s, bool cached) {
  const size_t n = cached ? 1
                          : std::max<size_t>(1, (kWorkingSetBytes + weight_bytes(s) - 1) /
                                                    weight_bytes(s));
  std::vector<std::unique_ptr<Matrix>> mats;
  std::mt19937 rng(1);
  for (size_t i = 0; i < n; ++i) {
    auto m = std::make_unique<Matrix>();
    m->w.resize(size_t(s.out_dim) * s.in_dim / 2);
    for (size_t j = 0; j < m->w.size(); j += 64) m->w[j] = uint8_t(rng());
    m->scales.assign(size_t(s.out_dim) * (s.in_dim / 64), 0x3c00);  // bf16 ~ 0.0078
    m->biases.assign(m->scales.size(), 0xbc00);
    mats.push_back(std::move(m));
  }
  return mats;
}

std::map<int, double> g_bandwidth;  // GB/s by thread count
std::map<int, double> g_fma_peak;   // GFLOP/s by thread count

// MLX's own quantized_matmul on one matrix of the shape (seconds per product), measured once.
double mlx_seconds(const Shape& s, int rows) {
  static std::map<std::pair<int64_t, int64_t>, std::map<int, double>> cache;
  auto& slot = cache[{s.in_dim * 1000003 + s.out_dim, 0}];
  if (auto it = slot.find(rows); it != slot.end()) return it->second;
  auto key = mx::random::key(3);
  auto w = mx::random::randint(0, 1 << 30, {int(s.out_dim), int(s.in_dim / 8)}, mx::uint32, key);
  auto sc = mx::full({int(s.out_dim), int(s.in_dim / 64)}, 0.01f, mx::bfloat16);
  auto bi = mx::full({int(s.out_dim), int(s.in_dim / 64)}, -0.05f, mx::bfloat16);
  auto x = mx::random::normal({rows, int(s.in_dim)});
  mx::eval({w, sc, bi, x});
  double total = 0;
  int n = 0;
  while (n < 2 || (total < 0.5 && n < 20)) {
    const auto t0 = Clock::now();
    auto y = mx::quantized_matmul(x, w, sc, bi, true, 64, 4);
    mx::eval(y);
    total += std::chrono::duration<double>(Clock::now() - t0).count();
    ++n;
  }
  return slot[rows] = total / n;
}

// The arithmetic the process started with (KELVO_MLX_INT16_ACTIVATIONS), for the binding cases.
bool g_default_float = false;

// Seconds per product of each float32 case, for its int16 twin.
std::map<std::string, double> g_f32_seconds;

void bench_kernel(benchmark::State& state, Shape s, int rows, int threads, bool cached, bool i16,
                  std::string key_name) {
  sys::set_float_activations(!i16);
  // One shape's matrices at a time: the largest working sets would not fit together.
  static std::map<std::tuple<int64_t, int64_t, bool>, std::vector<std::unique_ptr<Matrix>>> store;
  const std::tuple<int64_t, int64_t, bool> key{s.in_dim, s.out_dim, cached};
  for (auto it = store.begin(); it != store.end();) {
    it = it->first == key ? std::next(it) : store.erase(it);
  }
  auto& m = store[key];
  if (m.empty()) m = make_matrices(s, cached);
  std::vector<float> x(size_t(rows) * s.in_dim, 0.5f), y(size_t(rows) * s.out_dim);
  size_t i = 0;
  double secs = 0;
  int64_t products = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto st = sys::q4_affine_matmul(m[i]->view(s), x.data(), s.in_dim, rows, y.data(), s.out_dim,
                                    threads);
    secs += std::chrono::duration<double>(Clock::now() - t0).count();
    if (!st.ok()) state.SkipWithError(st.error().to_string().c_str());
    benchmark::DoNotOptimize(y.data());
    i = (i + 1) % m.size();
    ++products;
  }
  const double per = secs / double(std::max<int64_t>(products, 1));
  const double gbps = double(weight_bytes(s)) / per / 1e9;
  state.counters["weights_GBps"] = gbps;
  state.counters["read_bw_GBps"] = g_bandwidth[threads];
  state.counters["of_bw"] = gbps / g_bandwidth[threads];
  const double gflops = 2.0 * rows * s.in_dim * s.out_dim / per / 1e9;
  state.counters["GFLOPs"] = gflops;
  if (g_fma_peak[threads] > 0) state.counters["of_fma_peak"] = gflops / g_fma_peak[threads];
  state.counters["matrices"] = double(m.size());
  if (!i16) {
    g_f32_seconds[key_name] = per;
  } else if (auto it = g_f32_seconds.find(key_name); it != g_f32_seconds.end()) {
    state.counters["vs_f32"] = it->second / per;
  }
  // MLX's scalar kernel takes seconds at 240 rows: compared up to 16.
  if (!cached && rows <= 16 && (rows == 1 || s.out_dim <= 9216)) {
    state.counters["vs_mlx"] = mlx_seconds(s, rows) / per;
  }
}

// The same product through the binding (lazy node, eval on the stream): one row at a decode
// shape, and 16 rows at an encoder shape, where the primitive's own cost (graph node, stream
// hand-off, input layout) shows most. vs_direct: our kernel called directly on the same
// matrix (all threads, this run) over the binding's time per product.
void bench_binding(benchmark::State& state, Shape s, int rows) {
  sys::set_float_activations(g_default_float);
  using namespace kelvo_mlx;
  Stream stream = Stream::default_cpu();
  auto key = mx::random::key(4);
  const int out = int(s.out_dim), in = int(s.in_dim);
  auto w = mx::random::randint(0, 1 << 30, {out, in / 8}, mx::uint32, key);
  auto sc = mx::full({out, in / 64}, 0.01f, mx::bfloat16);
  auto bi = mx::full({out, in / 64}, -0.05f, mx::bfloat16);
  mx::eval({w, sc, bi});
  auto m = QuantizedMatrix::from_parts_q4_affine(Array(w), Array(sc), Array(bi), 64, 4);
  Array x(mx::ones({rows, in}));
  double secs = 0;
  int64_t products = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto y = x.quantized_matmul_q4_affine(*m, true, stream);
    auto st = Array::eval_many({&*y});
    secs += std::chrono::duration<double>(Clock::now() - t0).count();
    ++products;
    if (!st.ok()) state.SkipWithError("eval failed");
  }
  const double per = secs / double(std::max<int64_t>(products, 1));
  // The direct call on the same bytes.
  sys::Q4AffineWeights q;
  q.w = w.data<uint8_t>();
  q.scales = sc.data<uint16_t>();
  q.biases = bi.data<uint16_t>();
  q.scale_type = sys::ScaleType::BF16;
  q.out_dim = s.out_dim;
  q.in_dim = s.in_dim;
  q.group_size = 64;
  std::vector<float> xd(size_t(rows) * in, 1.0f), yd(size_t(rows) * out);
  const int reps = int(std::max<int64_t>(products, 20));
  const auto t0 = Clock::now();
  for (int rep = 0; rep < reps; ++rep) {
    (void)sys::q4_affine_matmul(q, xd.data(), in, rows, yd.data(), out, 0);
  }
  const double direct = std::chrono::duration<double>(Clock::now() - t0).count() / reps;
  state.counters["direct_us"] = direct * 1e6;
  state.counters["vs_direct"] = direct / per;
  if (rows == 1) state.counters["vs_mlx"] = mlx_seconds(s, rows) / per;
}

// The panel product's tiles alone (see the file comment).
void bench_panel_tile(benchmark::State& state, bool folded) {
  constexpr int64_t kRows = 48, kPanelRows = 16, kDepth = 256, kGroup = 64;
  const sys::PanelGemmKernel& k = sys::panel_gemm_kernel();
  std::vector<float> xb, pb, sb, ab;
  float* x = sys::aligned_floats(xb, kRows * kDepth);
  float* panel = sys::aligned_floats(pb, kPanelRows * kDepth);
  constexpr int64_t lds = 8 * (kDepth / kGroup);
  float* scales = sys::aligned_floats(sb, kPanelRows * lds);
  float* acc = sys::aligned_floats(ab, kRows * kPanelRows * sys::kPanelAccFloats);
  std::mt19937 rng(5);
  for (int64_t i = 0; i < kRows * kDepth; ++i) x[i] = float(rng() % 1000) * 1e-3f;
  for (int64_t i = 0; i < kPanelRows * kDepth; ++i) panel[i] = float(rng() & 15);
  std::fill(scales, scales + kPanelRows * lds, 0.01f);
  std::fill(acc, acc + kRows * kPanelRows * sys::kPanelAccFloats, 0.0f);
  double secs = 0;
  int64_t calls = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int rep = 0; rep < 64; ++rep) {
      if (folded) {
        k.accumulate_scaled(x, kDepth, kRows, panel, kDepth, kPanelRows, kDepth, kGroup, scales,
                            lds, acc);
      } else {
        k.accumulate(x, kDepth, kRows, panel, kDepth, kPanelRows, kDepth, acc);
      }
    }
    secs += std::chrono::duration<double>(Clock::now() - t0).count();
    calls += 64;
    benchmark::DoNotOptimize(acc);
  }
  const double gflops = 2.0 * kRows * kPanelRows * kDepth * double(calls) / secs / 1e9;
  state.counters["GFLOPs"] = gflops;
  if (g_fma_peak[1] > 0) state.counters["of_fma_peak"] = gflops / g_fma_peak[1];
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  g_default_float = sys::float_activations();
  const int all = sys::device().pool().max_threads();
  std::vector<int> thread_counts = {1, 2, all};
  thread_counts.erase(std::unique(thread_counts.begin(), thread_counts.end()),
                      thread_counts.end());
  g_bandwidth = kelvo_bench::measure_read_bandwidths(thread_counts, kWorkingSetBytes);
  g_fma_peak = kelvo_bench::measure_fma_peaks(thread_counts);
  std::printf("kernel: %s\n", sys::cpu_features().best_level().c_str());
  const auto add = [&](const Shape& s, int rows, int t) {
    const std::string name = "q4_matmul/in" + std::to_string(s.in_dim) + "_out" +
                             std::to_string(s.out_dim) + "/rows" + std::to_string(rows) +
                             "/threads" + std::to_string(t);
    for (const bool i16 : {false, true}) {
      benchmark::RegisterBenchmark((name + (i16 ? "/i16" : "/f32")).c_str(), bench_kernel, s, rows, t, false, i16,
                                   name)
          ->Unit(benchmark::kMicrosecond)
          ->UseRealTime();
    }
  };
  // One row (and four, block verification) at the decoder's shapes, weights from memory.
  const std::vector<Shape> decode_shapes = {{3072, 4096}, {3072, 1024}, {3072, 9216},
                                            {9216, 3072}, {3072, 131072}, {14336, 4096}};
  for (const Shape& s : decode_shapes) {
    for (int rows : {1, 4}) {
      for (int t : thread_counts) add(s, rows, t);
    }
  }
  // Batched: the encoder's shapes and the decoder's (prefill, block verification).
  const std::vector<Shape> batched_shapes = {{1280, 2048}, {1280, 5120}, {5120, 1280},
                                             {3072, 4096}, {3072, 9216}, {9216, 3072}};
  for (const Shape& s : batched_shapes) {
    for (int rows : {12, 16, 240}) {
      for (int t : thread_counts) add(s, rows, t);
    }
  }
  // In cache, one thread: 3072x256 (0.4 MiB) stays in L2, 3072x4096 (6 MiB) in L3.
  for (const Shape& s : {Shape{3072, 256}, Shape{3072, 4096}}) {
    for (int rows : {1, 2, 4, 8, 16, 32}) {
      const std::string name = "q4_matmul_cached/in" + std::to_string(s.in_dim) + "_out" +
                               std::to_string(s.out_dim) + "/rows" + std::to_string(rows) +
                               "/threads1";
      for (const bool i16 : {false, true}) {
        benchmark::RegisterBenchmark((name + (i16 ? "/i16" : "/f32")).c_str(), bench_kernel, s, rows, 1, true,
                                     i16, name)
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
      }
    }
  }
  for (bool folded : {true, false}) {
    const std::string name = std::string("q4_panel_tile/rows48_panel16_depth256/") +
                             (folded ? "folded_per_group" : "unfolded") + "/threads1";
    benchmark::RegisterBenchmark(name.c_str(), bench_panel_tile, folded)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
  }
  benchmark::RegisterBenchmark("q4_matmul_binding/in3072_out4096/rows1", bench_binding,
                               Shape{3072, 4096}, 1)
      ->Unit(benchmark::kMicrosecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("q4_matmul_binding/in1280_out2048/rows16", bench_binding,
                               Shape{1280, 2048}, 16)
      ->Unit(benchmark::kMicrosecond)
      ->UseRealTime();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
