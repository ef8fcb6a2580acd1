#include <gtest/gtest.h>
#include <pmmintrin.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kelvo_mlx_sys/device.h"
#include "kelvo_mlx_sys/q4_affine.h"

namespace kelvo_mlx_sys {
namespace {

uint16_t to_bf16(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  return static_cast<uint16_t>((bits + 0x7fff + ((bits >> 16) & 1)) >> 16);
}

// F16 of a value exactly representable in half (tests use multiples of 1/1024 below 16).
uint16_t to_f16_exact(float f) {
  if (f == 0.0f) return 0;
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  const uint32_t sign = (bits >> 16) & 0x8000;
  const int exp = static_cast<int>((bits >> 23) & 0xff) - 127 + 15;
  return static_cast<uint16_t>(sign | (exp << 10) | ((bits >> 13) & 0x3ff));
}

// A random 4-bit matrix with its parameters in the chosen type, and inputs.
struct Problem {
  int64_t out_dim, in_dim;
  int32_t group_size;
  ScaleType type;
  std::vector<uint8_t> w;
  std::vector<float> scales_f32, biases_f32;
  std::vector<uint16_t> scales_16, biases_16;

  Problem(int64_t out, int64_t in, int32_t g, ScaleType t, uint32_t seed)
      : out_dim(out), in_dim(in), group_size(g), type(t) {
    std::mt19937 rng(seed);
    w.resize(out * in / 2);
    for (auto& b : w) b = static_cast<uint8_t>(rng());
    std::uniform_int_distribution<int> step(-64, 64);
    const int64_t n = out * (in / g);
    for (int64_t i = 0; i < n; ++i) {
      // Multiples of 1/1024: exact in every parameter type.
      scales_f32.push_back(step(rng) / 1024.0f);
      biases_f32.push_back(step(rng) / 1024.0f);
      if (t == ScaleType::BF16) {
        scales_16.push_back(to_bf16(scales_f32.back()));
        biases_16.push_back(to_bf16(biases_f32.back()));
      } else if (t == ScaleType::F16) {
        scales_16.push_back(to_f16_exact(scales_f32.back()));
        biases_16.push_back(to_f16_exact(biases_f32.back()));
      }
    }
  }

  Q4AffineWeights weights() const {
    Q4AffineWeights q;
    q.w = w.data();
    q.scales = type == ScaleType::F32 ? static_cast<const void*>(scales_f32.data())
                                      : static_cast<const void*>(scales_16.data());
    q.biases = type == ScaleType::F32 ? static_cast<const void*>(biases_f32.data())
                                      : static_cast<const void*>(biases_16.data());
    q.scale_type = type;
    q.out_dim = out_dim;
    q.in_dim = in_dim;
    q.group_size = group_size;
    return q;
  }

  // Dequantise every weight and multiply in double precision.
  std::vector<double> dense_product(const std::vector<float>& x, int64_t ldx, int64_t rows) const {
    std::vector<double> y(rows * out_dim);
    const int64_t groups = in_dim / group_size;
    for (int64_t m = 0; m < rows; ++m) {
      for (int64_t r = 0; r < out_dim; ++r) {
        double acc = 0;
        for (int64_t c = 0; c < in_dim; ++c) {
          const uint8_t byte = w[r * in_dim / 2 + c / 2];
          const int q = c % 2 ? byte >> 4 : byte & 0xf;
          const int64_t g = r * groups + c / group_size;
          acc += double(x[m * ldx + c]) * (q * double(scales_f32[g]) + biases_f32[g]);
        }
        y[m * out_dim + r] = acc;
      }
    }
    return y;
  }
};

std::vector<float> random_x(int64_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, 1.0f);
  std::vector<float> x(n);
  for (auto& v : x) v = d(rng);
  return x;
}

std::vector<float> run(const Problem& p, const std::vector<float>& x, int64_t ldx, int64_t rows,
                       int threads, const Q4AffineKernel* kernel) {
  std::vector<float> out(rows * p.out_dim, std::nanf(""));
  auto st = q4_affine_matmul(p.weights(), x.data(), ldx, rows, out.data(), p.out_dim, threads,
                             kernel);
  EXPECT_TRUE(st.ok());
  return out;
}

struct Case {
  int64_t out_dim, in_dim;
  int32_t group_size;
  ScaleType type;
  int64_t rows;
  int64_t ldx_pad;  // extra floats between input rows (non-contiguous rows)
};

std::string describe(const Case& c) {
  const char* t = c.type == ScaleType::F32 ? "f32" : c.type == ScaleType::F16 ? "f16" : "bf16";
  return "out=" + std::to_string(c.out_dim) + " in=" + std::to_string(c.in_dim) +
         " G=" + std::to_string(c.group_size) + " " + t + " rows=" + std::to_string(c.rows) +
         " pad=" + std::to_string(c.ldx_pad);
}

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {31, 3072, 64, ScaleType::BF16, 1, 0},  {33, 3072, 64, ScaleType::BF16, 17, 0},
      {7, 96, 32, ScaleType::F32, 1, 0},      {7, 96, 32, ScaleType::F16, 3, 5},
      {1025, 256, 128, ScaleType::BF16, 2, 0}, {7, 2560, 128, ScaleType::F32, 1, 0},
      {5, 48, 16, ScaleType::BF16, 4, 0},     {9, 64, 64, ScaleType::F16, 33, 1},
      // Group 32 over several chunks ending in half a 64-column block; group 128 with a partial
      // last chunk of groups.
      {33, 544, 32, ScaleType::F32, 5, 2},    {19, 1408, 128, ScaleType::F16, 6, 0},
      // Enough rows for the decoded-panel path, with odd output rows and every unit shape.
      {35, 544, 32, ScaleType::BF16, 26, 3},  {21, 1408, 128, ScaleType::F32, 30, 0},
      {37, 1024, 64, ScaleType::F16, 41, 0},  {35, 1280, 64, ScaleType::BF16, 16, 0},
      // Rows wider than the one-row path's chunk of columns (the FFN's down projection), with an
      // odd number of output rows: every chunk size, a partial last chunk, and half a block.
      {17, 6176, 32, ScaleType::F16, 3, 0},   {9, 9216, 64, ScaleType::BF16, 3, 1},
      {5, 6400, 128, ScaleType::F32, 3, 0},
      // More rows than one pass takes: a second pass of 45 rows laid out into the same buffer.
      {19, 320, 64, ScaleType::BF16, kQ4MaxRows + 45, 2},
      // A long streaming chunk of a small model: many passes in one job of the pool, the last
      // pass one row (the one-row path) or seventeen (no row laid out alone).
      {192, 64, 32, ScaleType::BF16, 3 * kQ4MaxRows + 1, 0},
      {40, 128, 32, ScaleType::F16, 5 * kQ4MaxRows + 17, 3},
  };
  return all;
}

// Named error budget: float32 accumulation over a few thousand terms, relative to the largest
// output.
constexpr double kKernelBudget = 1e-5;

TEST(NativeQ4Affine, EveryRunnableVariantMatchesTheDenseDefinition) {
  for (const Case& c : cases()) {
    Problem p(c.out_dim, c.in_dim, c.group_size, c.type, 1234 + c.in_dim);
    const int64_t ldx = c.in_dim + c.ldx_pad;
    const auto x = random_x(c.rows * ldx, 99 + c.rows);
    const auto dense = p.dense_product(x, ldx, c.rows);
    double max_ref = 1e-9;
    for (double v : dense) max_ref = std::max(max_ref, std::fabs(v));
    for (const Q4AffineVariant& v : q4_affine_variants(detect_cpu_features())) {
      if (!v.runnable) continue;
      SCOPED_TRACE(describe(c) + " isa=" + v.kernel->isa);
      const auto out = run(p, x, ldx, c.rows, 3, v.kernel);
      double max_diff = 0;
      for (size_t i = 0; i < out.size(); ++i) {
        max_diff = std::max(max_diff, std::fabs(out[i] - dense[i]));
      }
      EXPECT_LT(max_diff / max_ref, kKernelBudget);
    }
  }
}

TEST(NativeQ4Affine, BitwiseIdenticalForAnyThreadCountAndRowCount) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(describe(c));
    Problem p(c.out_dim, c.in_dim, c.group_size, c.type, 77);
    const int64_t ldx = c.in_dim + c.ldx_pad;
    const auto x = random_x(c.rows * ldx, 5);
    const auto one = run(p, x, ldx, c.rows, 1, nullptr);
    for (int threads : {2, 3, 8}) {
      const auto many = run(p, x, ldx, c.rows, threads, nullptr);
      EXPECT_EQ(std::memcmp(one.data(), many.data(), one.size() * sizeof(float)), 0)
          << threads << " threads";
    }
    // Each input row alone gives the same bits as within the batch.
    for (int64_t m = 0; m < c.rows; ++m) {
      std::vector<float> row(x.begin() + m * ldx, x.begin() + m * ldx + c.in_dim);
      const auto single = run(p, row, c.in_dim, 1, 2, nullptr);
      EXPECT_EQ(std::memcmp(single.data(), one.data() + m * c.out_dim,
                            c.out_dim * sizeof(float)),
                0)
          << "row " << m;
    }
  }
}

// The one-row path reads its input differently from batches (unconverted nibbles against a
// rescaled copy of the row, within a range of magnitudes): inside that range and outside it, one
// row gives the bits it gets within a batch of three.
TEST(NativeQ4Affine, OneRowGivesItsBatchBitsAtAnyMagnitude) {
  struct MagnitudeCase {
    const char* what;
    ScaleType type;
    float scale_factor;  // applied to the F32 scales
    std::function<float(int64_t, float)> x;  // column, standard normal draw
  };
  const std::vector<MagnitudeCase> all = {
      {"tiny", ScaleType::BF16, 1.0f, [](int64_t, float v) { return std::ldexp(v, -100); }},
      {"huge", ScaleType::F16, 1.0f, [](int64_t, float v) { return std::ldexp(v, 60); }},
      {"wide range", ScaleType::F32, 1.0f,
       [](int64_t c, float v) { return std::ldexp(v, c % 2 ? -60 : 50); }},
      {"subnormal", ScaleType::F32, 1.0f,
       [](int64_t c, float v) { return c % 3 ? std::ldexp(v, -130) : v; }},
      {"one nonzero", ScaleType::F16, 1.0f, [](int64_t c, float v) { return c == 5 ? v : 0.0f; }},
      {"all zero", ScaleType::F32, 1.0f, [](int64_t, float) { return -0.0f; }},
      {"scales past the rescaled range", ScaleType::F32, 0x1p60f,
       [](int64_t, float v) { return std::ldexp(v, 50); }},
  };
  for (const MagnitudeCase& c : all) {
    for (int64_t in_dim : {96, 3072, 6176}) {
      SCOPED_TRACE(std::string(c.what) + " in=" + std::to_string(in_dim));
      Problem p(37, in_dim, 32, c.type, 12);
      for (float& s : p.scales_f32) s *= c.scale_factor;
      auto x = random_x(3 * in_dim, 3);
      for (int64_t i = 0; i < in_dim; ++i) x[i] = c.x(i, x[i]);
      const auto batch = run(p, x, in_dim, 3, 2, nullptr);
      const std::vector<float> row(x.begin(), x.begin() + in_dim);
      for (int threads : {1, 3}) {
        const auto single = run(p, row, in_dim, 1, threads, nullptr);
        EXPECT_EQ(std::memcmp(single.data(), batch.data(), p.out_dim * sizeof(float)), 0)
            << threads << " threads";
      }
    }
  }
}

// A thread that flushes subnormals (DAZ and FTZ, as fast-math start-up code sets them) would read
// the one-row path's unconverted nibbles as zero: it takes the converted path instead.
TEST(NativeQ4Affine, OneRowUnderFlushedSubnormalsGivesItsBatchBits) {
  Problem p(37, 3072, 64, ScaleType::F16, 12);
  const auto x = random_x(3 * 3072, 8);
  const auto batch = run(p, x, 3072, 3, 1, nullptr);
  const std::vector<float> row(x.begin(), x.begin() + 3072);
  const unsigned int csr = _mm_getcsr();
  _mm_setcsr(csr | _MM_DENORMALS_ZERO_MASK | _MM_FLUSH_ZERO_MASK);
  const auto single = run(p, row, 3072, 1, 1, nullptr);  // one thread: on this one
  _mm_setcsr(csr);
  EXPECT_EQ(std::memcmp(single.data(), batch.data(), p.out_dim * sizeof(float)), 0);
}

// Parts cut together with a rows-done callback (gate/up with their SwiGLU) over a long input of
// many passes: every output row and column range is reported exactly once, after its values are
// the single products' bits.
TEST(NativeQ4Affine, RowsDoneSeesEveryRowOnceOverManyPasses) {
  const int64_t rows = 3 * kQ4MaxRows + 17, in_dim = 64, width = 40;
  Problem gate(width, in_dim, 32, ScaleType::BF16, 500), up(width, in_dim, 32, ScaleType::BF16, 501);
  const auto x = random_x(rows * in_dim, 43);
  const auto gate_single = run(gate, x, in_dim, rows, 1, nullptr);
  const auto up_single = run(up, x, in_dim, rows, 1, nullptr);
  for (int threads : {1, 3, 8}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    std::vector<float> g(rows * width, std::nanf("")), u(rows * width, std::nanf(""));
    const Q4AffinePart parts[2] = {{gate.weights(), g.data(), width}, {up.weights(), u.data(), width}};
    std::mutex mu;
    std::vector<int> seen(rows * width, 0);
    bool finished = true;
    const Q4RowsDone done = [&](int64_t r0, int64_t r1, int64_t m0, int32_t n) {
      std::lock_guard<std::mutex> lock(mu);
      for (int64_t m = m0; m < m0 + n; ++m) {
        for (int64_t c = r0; c < r1; ++c) {
          ++seen[m * width + c];
          finished = finished && std::memcmp(&g[m * width + c], &gate_single[m * width + c], sizeof(float)) == 0 &&
                     std::memcmp(&u[m * width + c], &up_single[m * width + c], sizeof(float)) == 0;
        }
      }
    };
    ASSERT_TRUE(q4_affine_matmul_parts(parts, 2, x.data(), in_dim, rows, threads, nullptr, &done).ok());
    EXPECT_TRUE(finished);
    EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](int n) { return n == 1; }));
  }
}

// Several matrices over one input in one job (a layer's q/k/v, gate/up): each output is the
// single product's, bit for bit, for any thread count; mismatched widths are refused.
TEST(NativeQ4Affine, PartsGiveEachSingleProductsBits) {
  struct PartsCase {
    std::vector<int64_t> out_dims;
    int64_t in_dim;
    int32_t group_size;
    ScaleType type;
    int64_t rows;
  };
  const std::vector<PartsCase> all = {
      {{40, 24, 24}, 1024, 64, ScaleType::BF16, 12},  // q/k/v at a streaming chunk's rows
      {{33, 33}, 544, 32, ScaleType::F16, 1},         // gate/up of one row
      {{17, 5, 9, 30}, 1408, 128, ScaleType::F32, 26},
  };
  for (const PartsCase& c : all) {
    std::vector<Problem> problems;
    for (size_t i = 0; i < c.out_dims.size(); ++i) {
      problems.emplace_back(c.out_dims[i], c.in_dim, c.group_size, c.type, 300 + static_cast<uint32_t>(i));
    }
    const int64_t ldx = c.in_dim + 3;
    const auto x = random_x(c.rows * ldx, 41);
    for (int threads : {1, 2, 3, 8}) {
      SCOPED_TRACE(std::to_string(c.out_dims.size()) + " parts, rows " + std::to_string(c.rows) + ", " +
                   std::to_string(threads) + " threads");
      std::vector<std::vector<float>> outs;
      std::vector<Q4AffinePart> parts;
      for (const Problem& p : problems) outs.emplace_back(c.rows * (p.out_dim + 2), std::nanf(""));
      for (size_t i = 0; i < problems.size(); ++i) {
        parts.push_back({problems[i].weights(), outs[i].data(), problems[i].out_dim + 2});
      }
      ASSERT_TRUE(q4_affine_matmul_parts(parts.data(), static_cast<int>(parts.size()), x.data(), ldx, c.rows,
                                         threads)
                      .ok());
      for (size_t i = 0; i < problems.size(); ++i) {
        const auto single = run(problems[i], x, ldx, c.rows, 1, nullptr);
        for (int64_t m = 0; m < c.rows; ++m) {
          EXPECT_EQ(std::memcmp(single.data() + m * problems[i].out_dim, outs[i].data() + m * parts[i].ldo,
                                problems[i].out_dim * sizeof(float)),
                    0)
              << "part " << i << " row " << m;
        }
      }
    }
  }
  Problem a(8, 64, 64, ScaleType::F32, 1), b(8, 128, 64, ScaleType::F32, 2), g32(8, 64, 32, ScaleType::F32, 3);
  std::vector<float> x(128), ya(8), yb(8);
  const Q4AffinePart widths[2] = {{a.weights(), ya.data(), 8}, {b.weights(), yb.data(), 8}};
  const Q4AffinePart groups[2] = {{a.weights(), ya.data(), 8}, {g32.weights(), yb.data(), 8}};
  for (const Q4AffinePart* bad : {widths, groups}) {
    auto st = q4_affine_matmul_parts(bad, 2, x.data(), 128, 1);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().to_string(), "q4_affine_matmul params");
  }
}

TEST(NativeQ4Affine, Avx512GivesTheAvx2Bits) {
  const auto variants = q4_affine_variants(detect_cpu_features());
  const Q4AffineKernel* avx2 = nullptr;
  const Q4AffineKernel* avx512 = nullptr;
  for (const Q4AffineVariant& v : variants) {
    if (!v.runnable) continue;
    if (std::string(v.kernel->isa) == "avx2") avx2 = v.kernel;
    if (std::string(v.kernel->isa) == "avx512") avx512 = v.kernel;
  }
  if (avx2 == nullptr || avx512 == nullptr) GTEST_SKIP() << "the CPU lacks AVX-512";
  for (const Case& c : cases()) {
    SCOPED_TRACE(describe(c));
    Problem p(c.out_dim, c.in_dim, c.group_size, c.type, 8);
    const int64_t ldx = c.in_dim + c.ldx_pad;
    const auto x = random_x(c.rows * ldx, 6);
    const auto a = run(p, x, ldx, c.rows, 3, avx2);
    const auto b = run(p, x, ldx, c.rows, 3, avx512);
    EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0);
  }
}

TEST(NativeQ4Affine, NibbleOrderLowNibbleIsTheEvenColumn) {
  // One row, 32 columns, group 32: byte 0 = 0xA3, all others 0; scale 1, bias 0.
  std::vector<uint8_t> w(16, 0);
  w[0] = 0xA3;
  const float scale = 1.0f, bias = 0.0f;
  Q4AffineWeights q{w.data(), &scale, &bias, ScaleType::F32, 1, 32, 32};
  for (const Q4AffineVariant& v : q4_affine_variants(detect_cpu_features())) {
    if (!v.runnable) continue;
    SCOPED_TRACE(v.kernel->isa);
    std::vector<float> x(32, 0.0f);
    float y = 0;
    x[0] = 1.0f;
    ASSERT_TRUE(q4_affine_matmul(q, x.data(), 32, 1, &y, 1, 1, v.kernel).ok());
    EXPECT_EQ(y, 3.0f);
    x[0] = 0.0f;
    x[1] = 1.0f;
    ASSERT_TRUE(q4_affine_matmul(q, x.data(), 32, 1, &y, 1, 1, v.kernel).ok());
    EXPECT_EQ(y, 10.0f);
  }
}

TEST(NativeQ4Affine, ParameterChecks) {
  Problem p(4, 64, 64, ScaleType::F32, 1);
  std::vector<float> x(64), out(4);
  struct Bad {
    const char* what;
    Q4AffineWeights w;
  };
  std::vector<Bad> bad;
  Q4AffineWeights w = p.weights();
  w.group_size = 0;
  bad.push_back({"group 0", w});
  w = p.weights();
  w.group_size = 48;  // does not divide 64
  bad.push_back({"group 48", w});
  w = p.weights();
  w.w = nullptr;
  bad.push_back({"null weight", w});
  w = p.weights();
  w.in_dim = 0;
  bad.push_back({"in 0", w});
  for (const Bad& b : bad) {
    auto st = q4_affine_matmul(b.w, x.data(), 64, 1, out.data(), 4);
    ASSERT_FALSE(st.ok()) << b.what;
    EXPECT_EQ(st.error().to_string(), "q4_affine_matmul params");
  }
}

TEST(NativeDevice, LibraryIsBuiltOnceAndKernelTypesAreChecked) {
  Device& dev = device();
  const KernelLibrary& a = dev.get_library(kQ4AffineLibrary, build_q4_affine_library);
  const KernelLibrary& b = dev.get_library(kQ4AffineLibrary, build_q4_affine_library);
  EXPECT_EQ(&a, &b);
  auto k = a.get<Q4AffineKernel>(kQ4AffineMatvecF32);
  ASSERT_TRUE(k.ok());
  EXPECT_EQ(std::string((*k)->isa), cpu_features().best_level());
  auto wrong_type = a.get<int>(kQ4AffineMatvecF32);
  ASSERT_FALSE(wrong_type.ok());
  auto missing = a.get<Q4AffineKernel>("mlx_kelvo_nothing_kernel");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(),
            "Unable to load kernel mlx_kelvo_nothing_kernel from library mlx_kelvo_q4_affine_matvec");
}

TEST(NativeThreadPool, EveryTaskRunsOnceForAnyThreadCount) {
  ThreadPool pool(3);
  EXPECT_EQ(pool.max_threads(), 4);
  for (int threads : {1, 2, 4, 9}) {
    for (int64_t n : {0, 1, 5, 1000}) {
      std::vector<std::atomic<int>> hits(n);
      pool.parallel_for(n, threads, [&](int64_t i) { hits[i].fetch_add(1); });
      for (int64_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1) << threads << "/" << n;
    }
  }
}

// Workers sleep after a while without work; a job wakes the ones it needs, each runs one of the
// tasks at the same time as the others (a task here waits for all four, bounded so a lost
// wake-up fails instead of hanging).
TEST(NativeThreadPool, SleepingWorkersWakeForTheNextJob) {
  ThreadPool pool(3);
  for (int round = 0; round < 3; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::atomic<int> arrived{0};
    std::atomic<int> met{0};
    pool.parallel_for(4, 4, [&](int64_t) {
      arrived.fetch_add(1);
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (arrived.load() < 4 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::yield();
      }
      if (arrived.load() == 4) met.fetch_add(1);
    });
    EXPECT_EQ(met.load(), 4) << "round " << round;
  }
}

// Sleepers are woken in a tree (the caller wakes two, each woken worker the next two), so a job
// must reach every worker it was given whether they all slept, all spun, or partly each (a small
// job keeps its own workers spinning while the others fall asleep). Each step is a job of
// `threads` tasks that wait for one another, after a pause of `pause_us`.
TEST(NativeThreadPool, EveryWorkerOfAJobComesWhetherSpinningOrAsleep) {
  struct Step {
    int threads;
    int pause_us;
  };
  const std::vector<std::vector<Step>> cases = {
      {{8, 3000}, {8, 3000}},
      {{8, 0}, {8, 0}, {8, 0}},
      {{2, 3000}, {8, 0}, {3, 3000}, {8, 0}},
      {{5, 3000}, {5, 3000}, {8, 1000}, {4, 0}, {8, 2000}},
      {{8, 3000}, {2, 0}, {7, 1000}, {8, 100}},
  };
  ThreadPool pool(7);
  for (size_t c = 0; c < cases.size(); ++c) {
    for (int round = 0; round < 20; ++round) {
      for (size_t s = 0; s < cases[c].size(); ++s) {
        const Step& step = cases[c][s];
        std::this_thread::sleep_for(std::chrono::microseconds(step.pause_us));
        std::atomic<int> arrived{0};
        std::atomic<int> met{0};
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        pool.parallel_for(step.threads, step.threads, [&](int64_t) {
          arrived.fetch_add(1);
          while (arrived.load() < step.threads && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::yield();
          }
          if (arrived.load() == step.threads) met.fetch_add(1);
        });
        ASSERT_EQ(met.load(), step.threads)
            << "case " << c << " round " << round << " step " << s << ": " << step.threads
            << " threads after " << step.pause_us << " us";
      }
    }
  }
}

TEST(NativeThreadPool, ConcurrentCallersEachGetTheirWorkDone) {
  ThreadPool pool(2);
  std::atomic<int64_t> total{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      for (int round = 0; round < 50; ++round) {
        pool.parallel_for(37, 3, [&](int64_t i) { total.fetch_add(i + 1); });
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(total.load(), 4 * 50 * (37 * 38 / 2));
}

}  // namespace
}  // namespace kelvo_mlx_sys

namespace kelvo_mlx_sys {
namespace {

TEST(NativeDevice, ForceReferenceSwitchHidesEveryFeature) {
  const char* v = std::getenv("KELVO_MLX_FORCE_REFERENCE");
  const bool forced = v != nullptr && std::string(v) == "1";
  if (forced) {
    EXPECT_EQ(cpu_features().best_level(), "portable");
  } else {
    EXPECT_EQ(cpu_features().best_level(), detect_cpu_features().best_level());
  }
}

}  // namespace
}  // namespace kelvo_mlx_sys
