// The refined model's product families (6-bit affine, F16/BF16 dense) against their dense
// definition, across variants, paths, thread counts and odd sizes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kelvo_mlx_sys/device.h"
#include "kelvo_mlx_sys/half_dense.h"
#include "kelvo_mlx_sys/q6_affine.h"
#include "kelvo_mlx_sys/refined_layers.h"
#include "kelvo_mlx_sys/refined_products.h"
#include "kelvo_mlx_sys/thread_pool.h"
#include "kernels/half_float.h"

namespace kelvo_mlx_sys {
namespace {

using native_internal::float_to_half;
using native_internal::half_to_float;

enum class Family { Q6, F16, BF16 };

uint16_t to_bf16(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  return static_cast<uint16_t>((bits + 0x7fff + ((bits >> 16) & 1)) >> 16);
}

float from_bf16(uint16_t h) {
  const uint32_t bits = uint32_t{h} << 16;
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

struct Case {
  Family family;
  int64_t out_dim, in_dim;
  int32_t group_size;    // 6-bit only
  ScaleType scale_type;  // 6-bit only
  int64_t rows;
  int64_t ldx_pad;  // extra floats between input rows (non-contiguous rows)
};

std::string describe(const Case& c) {
  const char* f = c.family == Family::Q6 ? "q6" : c.family == Family::F16 ? "f16" : "bf16";
  const char* t = c.scale_type == ScaleType::F32 ? "f32" : c.scale_type == ScaleType::F16 ? "f16" : "bf16";
  std::string s = std::string(f) + " out=" + std::to_string(c.out_dim) + " in=" + std::to_string(c.in_dim) +
                  " rows=" + std::to_string(c.rows) + " pad=" + std::to_string(c.ldx_pad);
  if (c.family == Family::Q6) s += " G=" + std::to_string(c.group_size) + " scales=" + t;
  return s;
}

// Every case runs on both paths where its row count allows: rows 1 and 3 take the
// matrix-vector path, 17 and 438 the blocked one.
const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {Family::Q6, 33, 1280, 64, ScaleType::F16, 1, 0},
      {Family::Q6, 31, 1280, 64, ScaleType::BF16, 3, 7},
      {Family::Q6, 1025, 64, 64, ScaleType::F16, 17, 0},
      {Family::Q6, 21, 256, 64, ScaleType::F16, 438, 0},
      {Family::Q6, 7, 96, 32, ScaleType::F32, 5, 1},
      {Family::Q6, 19, 384, 128, ScaleType::BF16, 9, 0},
      {Family::Q6, 17, 544, 32, ScaleType::F16, 8, 3},
      {Family::Q6, 3, 40, 20, ScaleType::F32, 2, 0},  // a group size only the reference takes
      // Four and two input rows wider than one pass of columns (1024), the last pass one group.
      {Family::Q6, 37, 2112, 64, ScaleType::F16, 6, 0},
      // The blocked path over several depth blocks (of 1280 columns), with a short last block.
      {Family::Q6, 19, 2688, 64, ScaleType::F16, 20, 0},
      // Deep enough that eight threads cut the rows into parts of one panel (one thread does not).
      {Family::Q6, 35, 5120, 64, ScaleType::F16, 130, 0},
      {Family::F16, 33, 1025, 0, ScaleType::F32, 1, 0},
      {Family::F16, 31, 33, 0, ScaleType::F32, 3, 2},
      {Family::F16, 1025, 31, 0, ScaleType::F32, 17, 0},
      {Family::F16, 21, 280, 0, ScaleType::F32, 438, 0},
      {Family::F16, 9, 1301, 0, ScaleType::F32, 29, 2},
      {Family::F16, 35, 5120, 0, ScaleType::F32, 130, 3},
      {Family::BF16, 5, 1280, 0, ScaleType::F32, 4, 0},
      {Family::BF16, 17, 517, 0, ScaleType::F32, 33, 5},
      {Family::BF16, 16, 16, 0, ScaleType::F32, 7, 0},
  };
  return all;
}

// A random matrix of the case's family, with its exact float32 expansion.
struct Problem {
  Case c;
  std::vector<uint8_t> packed;   // 6-bit
  std::vector<uint16_t> halves;  // F16/BF16 weights, or 6-bit scales and biases when 16-bit
  std::vector<uint16_t> biases16;
  std::vector<float> scales32, biases32;
  std::vector<float> dense;  // W[r][c] as float32 (exact: q * s + b for 6-bit is within 2^-24)

  explicit Problem(const Case& cs, uint32_t seed) : c(cs) {
    std::mt19937 rng(seed);
    dense.resize(c.out_dim * c.in_dim);
    if (c.family == Family::Q6) {
      packed.resize(c.out_dim * c.in_dim * 3 / 4);
      for (auto& b : packed) b = static_cast<uint8_t>(rng());
      std::uniform_int_distribution<int> step(-64, 64);
      const int64_t groups = c.in_dim / c.group_size;
      for (int64_t i = 0; i < c.out_dim * groups; ++i) {
        // Multiples of 1/4096: exact in every parameter type, and q * s + b exact in float32.
        scales32.push_back(step(rng) / 4096.0f);
        biases32.push_back(step(rng) / 256.0f);
        if (c.scale_type == ScaleType::F16) {
          halves.push_back(float_to_half(scales32.back()));
          biases16.push_back(float_to_half(biases32.back()));
        } else if (c.scale_type == ScaleType::BF16) {
          halves.push_back(to_bf16(scales32.back()));
          biases16.push_back(to_bf16(biases32.back()));
        }
      }
      const int64_t rb = c.in_dim * 3 / 4;
      for (int64_t r = 0; r < c.out_dim; ++r) {
        for (int64_t k = 0; k < c.in_dim; ++k) {
          const uint8_t* p = packed.data() + r * rb + k / 4 * 3;
          const uint32_t word = p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16);
          const int q = (word >> (6 * (k % 4))) & 63;
          const int64_t g = r * groups + k / c.group_size;
          dense[r * c.in_dim + k] = q * scales32[g] + biases32[g];
        }
      }
    } else {
      std::normal_distribution<float> d(0.0f, 0.5f);
      for (int64_t i = 0; i < c.out_dim * c.in_dim; ++i) {
        const float v = d(rng);
        halves.push_back(c.family == Family::F16 ? float_to_half(v) : to_bf16(v));
        dense[i] = c.family == Family::F16 ? half_to_float(halves.back()) : from_bf16(halves.back());
      }
    }
  }

  Q6AffineWeights q6() const {
    Q6AffineWeights w;
    w.w = packed.data();
    const bool f32 = c.scale_type == ScaleType::F32;
    w.scales = f32 ? static_cast<const void*>(scales32.data()) : halves.data();
    w.biases = f32 ? static_cast<const void*>(biases32.data()) : biases16.data();
    w.scale_type = c.scale_type;
    w.out_dim = c.out_dim;
    w.in_dim = c.in_dim;
    w.group_size = c.group_size;
    return w;
  }

  HalfDenseWeights half() const {
    return {halves.data(), c.family == Family::F16 ? HalfType::F16 : HalfType::BF16, c.out_dim, c.in_dim};
  }

  std::vector<double> product(const std::vector<float>& x, int64_t ldx) const {
    std::vector<double> y(c.rows * c.out_dim);
    for (int64_t m = 0; m < c.rows; ++m) {
      for (int64_t r = 0; r < c.out_dim; ++r) {
        double acc = 0;
        for (int64_t k = 0; k < c.in_dim; ++k) {
          acc += double(x[m * ldx + k]) * dense[r * c.in_dim + k];
        }
        y[m * c.out_dim + r] = acc;
      }
    }
    return y;
  }

  // Sum of |x| * |w| per output: the size of what float32 rounding errs on.
  std::vector<double> magnitudes(const std::vector<float>& x, int64_t ldx) const {
    std::vector<double> y(c.rows * c.out_dim);
    for (int64_t m = 0; m < c.rows; ++m) {
      for (int64_t r = 0; r < c.out_dim; ++r) {
        double acc = 0;
        for (int64_t k = 0; k < c.in_dim; ++k) {
          acc += std::fabs(double(x[m * ldx + k]) * dense[r * c.in_dim + k]);
        }
        y[m * c.out_dim + r] = acc;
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

// One implementation of a family, by name: runs rows of x through it.
struct Runner {
  std::string isa;
  std::function<kelvo::Status(const float* x, int64_t ldx, int64_t rows, float* out, int threads)> run;
};

std::vector<Runner> runners(const Problem& p, bool only_default) {
  std::vector<Runner> out;
  const CpuFeatures features = detect_cpu_features();
  if (p.c.family == Family::Q6) {
    const Q6AffineWeights w = p.q6();
    if (only_default) {
      out.push_back({"default", [w, &p](const float* x, int64_t ldx, int64_t rows, float* o, int t) {
                       return q6_affine_matmul(w, x, ldx, rows, o, p.c.out_dim, t);
                     }});
      return out;
    }
    for (const Q6AffineVariant& v : q6_affine_variants(features)) {
      if (!v.runnable) continue;
      const Q6AffineKernel* k = v.kernel;
      out.push_back({k->isa, [w, k, &p](const float* x, int64_t ldx, int64_t rows, float* o, int t) {
                       return q6_affine_matmul(w, x, ldx, rows, o, p.c.out_dim, t, k);
                     }});
    }
  } else {
    const HalfDenseWeights w = p.half();
    if (only_default) {
      out.push_back({"default", [w, &p](const float* x, int64_t ldx, int64_t rows, float* o, int t) {
                       return half_dense_matmul(w, x, ldx, rows, o, p.c.out_dim, t);
                     }});
      return out;
    }
    for (const HalfDenseVariant& v : half_dense_variants(features)) {
      if (!v.runnable) continue;
      const HalfDenseKernel* k = v.kernel;
      out.push_back({k->isa, [w, k, &p](const float* x, int64_t ldx, int64_t rows, float* o, int t) {
                       return half_dense_matmul(w, x, ldx, rows, o, p.c.out_dim, t, k);
                     }});
    }
  }
  return out;
}

std::vector<float> run(const Runner& r, const Problem& p, const std::vector<float>& x, int64_t ldx,
                       int64_t rows, int threads) {
  std::vector<float> out(rows * p.c.out_dim, std::nanf(""));
  auto st = r.run(x.data(), ldx, rows, out.data(), threads);
  EXPECT_TRUE(st.ok()) << st.error().to_string();
  return out;
}

// Named error budget: float32 rounding over up to 1280 terms, against the sum of the terms'
// magnitudes (robust where outputs cancel to nearly zero).
constexpr double kTermBudget = 2e-6;

bool same_bits(const std::vector<float>& a, const float* b) {
  return std::memcmp(a.data(), b, a.size() * sizeof(float)) == 0;
}

TEST(RefinedKernels, EveryVariantGivesTheReferenceBitsWithinTheBudgetOfTheDefinition) {
  for (const Case& c : cases()) {
    Problem p(c, 1234 + static_cast<uint32_t>(c.in_dim));
    const int64_t ldx = c.in_dim + c.ldx_pad;
    const auto x = random_x(c.rows * ldx, 99 + static_cast<uint32_t>(c.rows));
    const auto exact = p.product(x, ldx);
    const auto size = p.magnitudes(x, ldx);
    std::vector<float> reference;
    for (const Runner& r : runners(p, false)) {  // the portable one last
      SCOPED_TRACE(describe(c) + " isa=" + r.isa);
      const auto out = run(r, p, x, ldx, c.rows, 3);
      double worst = 0;
      for (size_t i = 0; i < out.size(); ++i) {
        worst = std::max(worst, std::fabs(out[i] - exact[i]) / std::max(size[i], 1e-30));
      }
      EXPECT_LT(worst, kTermBudget);
      if (r.isa == "portable") reference = out;
    }
    for (const Runner& r : runners(p, false)) {
      SCOPED_TRACE(describe(c) + " isa=" + r.isa + " against the portable bits");
      EXPECT_TRUE(same_bits(run(r, p, x, ldx, c.rows, 2), reference.data()));
    }
  }
}

TEST(RefinedKernels, BitwiseIdenticalForAnyThreadCountRowCountAndPath) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(describe(c));
    Problem p(c, 77);
    const int64_t ldx = c.in_dim + c.ldx_pad;
    const auto x = random_x(c.rows * ldx, 5);
    const Runner r = runners(p, true).front();
    const auto one = run(r, p, x, ldx, c.rows, 1);
    for (int threads : {2, 3, 8}) {
      EXPECT_TRUE(same_bits(run(r, p, x, ldx, c.rows, threads), one.data())) << threads << " threads";
    }
    // A row alone (matrix-vector path) and a batch of 17 (blocked path) give the bits they have
    // within the whole batch, whichever path that took.
    for (int64_t sub_rows : {int64_t{1}, kRefinedMatvecMaxRows + 1}) {
      for (int64_t m = 0; m + sub_rows <= c.rows; m += std::max<int64_t>(sub_rows, c.rows / 3)) {
        std::vector<float> sub(x.begin() + m * ldx, x.begin() + (m + sub_rows) * ldx);
        EXPECT_TRUE(same_bits(run(r, p, sub, ldx, sub_rows, 2), one.data() + m * c.out_dim))
            << sub_rows << " rows from " << m;
      }
    }
  }
}

// Products run as one job (refined_matmul_parts) give each part the bits of its own product
// followed by rows_apply: parts sharing an input, an input already at the in-place stride,
// outputs side by side in one buffer, bias and Swish, both families, odd widths, both paths; and
// each part's rows_done sees every row once, finished.
TEST(RefinedKernels, PartsInOneJobGiveEachProductItsOwnBits) {
  struct PartCase {
    Case c;
    int input;  // which of the inputs it reads
    bool bias, silu;
  };
  struct SetCase {
    const char* name;
    std::vector<PartCase> parts;
  };
  const std::vector<SetCase> sets = {
      {"q/k/v and positions",
       {{{Family::Q6, 40, 1280, 64, ScaleType::F16, 40, 0}, 0, true, false},
        {{Family::Q6, 21, 1280, 64, ScaleType::F16, 40, 0}, 0, true, false},
        {{Family::Q6, 35, 1280, 64, ScaleType::F16, 40, 0}, 0, false, false},
        {{Family::Q6, 33, 1280, 64, ScaleType::F16, 250, 0}, 1, true, false}}},
      {"families and widths mixed",
       {{{Family::F16, 70, 33, 0, ScaleType::F32, 20, 0}, 0, true, true},
        {{Family::Q6, 19, 2688, 64, ScaleType::BF16, 29, 0}, 1, false, true},
        {{Family::BF16, 17, 517, 0, ScaleType::F32, 3, 0}, 2, true, true}}},
  };
  for (const SetCase& set : sets) {
    SCOPED_TRACE(set.name);
    std::vector<Problem> problems;
    std::vector<Q6AffineWeights> q6s(set.parts.size());
    std::vector<HalfDenseWeights> halves(set.parts.size());
    for (size_t i = 0; i < set.parts.size(); ++i) {
      problems.emplace_back(set.parts[i].c, 300 + static_cast<uint32_t>(i));
      if (set.parts[i].c.family == Family::Q6) {
        q6s[i] = problems[i].q6();
      } else {
        halves[i] = problems[i].half();
      }
    }
    // Input i: rows of the widest part reading it, at the in-place stride for input 1.
    std::vector<std::vector<float>> inputs(3);
    std::vector<int64_t> lds(3, 0), rows(3, 0);
    for (const PartCase& pc : set.parts) {
      lds[pc.input] = pc.input == 1 ? refined_input_stride(pc.c.in_dim) : pc.c.in_dim + 3;
      rows[pc.input] = pc.c.rows;
    }
    for (size_t i = 0; i < inputs.size(); ++i) {
      // 16 floats of slack so input 1 can start on a cache line.
      inputs[i] = random_x(rows[i] * lds[i] + 16, 40 + static_cast<uint32_t>(i));
    }
    auto input = [&](int i) {
      const float* p = inputs[i].data();
      if (i == 1) p = reinterpret_cast<const float*>((reinterpret_cast<uintptr_t>(p) + 63) & ~uintptr_t{63});
      return p;
    };
    std::vector<float> biases = random_x(4096, 8);
    // The parts' outputs side by side in one buffer of rows of their summed widths.
    int64_t ldo = 0;
    for (const PartCase& pc : set.parts) ldo += pc.c.out_dim;
    const int64_t max_rows = *std::max_element(rows.begin(), rows.end());
    auto part_of = [&](size_t i, std::vector<float>& out, int64_t column) {
      const PartCase& pc = set.parts[i];
      RefinedProductPart part;
      if (pc.c.family == Family::Q6) {
        part.w = &q6s[i];
      } else {
        part.w = &halves[i];
      }
      part.x = input(pc.input);
      part.ldx = lds[pc.input];
      part.n_rows = pc.c.rows;
      part.out = out.data() + column;
      part.ldo = ldo;
      part.bias = pc.bias ? biases.data() : nullptr;
      part.silu = pc.silu;
      return part;
    };
    // Each part on its own, one thread.
    std::vector<float> expected(max_rows * ldo, 0.0f);
    int64_t column = 0;
    for (size_t i = 0; i < set.parts.size(); ++i) {
      const RefinedProductPart part = part_of(i, expected, column);
      ASSERT_TRUE(refined_matmul_parts(&part, 1, 1).ok());
      column += set.parts[i].c.out_dim;
    }
    // The same by the single products and rows_apply.
    column = 0;
    for (size_t i = 0; i < set.parts.size(); ++i) {
      const PartCase& pc = set.parts[i];
      std::vector<float> own(pc.c.rows * pc.c.out_dim);
      const Runner r = runners(problems[i], true).front();
      ASSERT_TRUE(r.run(input(pc.input), lds[pc.input], pc.c.rows, own.data(), 2).ok());
      if (pc.bias || pc.silu) {
        rows_apply(pc.silu ? RowOp::AddBiasSilu : RowOp::AddBias, own.data(), pc.c.out_dim, pc.c.rows,
                   pc.c.out_dim, pc.bias ? biases.data() : nullptr, 2);
      }
      for (int64_t m = 0; m < pc.c.rows; ++m) {
        EXPECT_EQ(std::memcmp(own.data() + m * pc.c.out_dim, expected.data() + m * ldo + column,
                              pc.c.out_dim * sizeof(float)),
                  0)
            << "part " << i << " row " << m;
      }
      column += pc.c.out_dim;
    }
    for (int threads : {2, 3, 8}) {
      std::vector<float> together(max_rows * ldo, 0.0f);
      std::vector<RefinedProductPart> parts;
      // Each part's rows as its rows_done saw them, and how often it saw each.
      std::vector<std::vector<float>> seen(set.parts.size());
      std::vector<std::vector<std::atomic<int>>> calls;
      std::vector<std::function<void(int64_t, int64_t)>> done(set.parts.size());
      for (size_t i = 0; i < set.parts.size(); ++i) calls.emplace_back(set.parts[i].c.rows);
      column = 0;
      for (size_t i = 0; i < set.parts.size(); ++i) {
        parts.push_back(part_of(i, together, column));
        seen[i].assign(max_rows * ldo, 0.0f);
        done[i] = [&, i, column](int64_t m0, int64_t m1) {
          for (int64_t m = m0; m < m1; ++m) {
            std::memcpy(seen[i].data() + m * ldo + column, together.data() + m * ldo + column,
                        set.parts[i].c.out_dim * sizeof(float));
            ++calls[i][m];
          }
        };
        parts.back().rows_done = &done[i];
        column += set.parts[i].c.out_dim;
      }
      ASSERT_TRUE(refined_matmul_parts(parts.data(), static_cast<int>(parts.size()), threads).ok());
      EXPECT_TRUE(same_bits(expected, together.data())) << threads << " threads";
      column = 0;
      for (size_t i = 0; i < set.parts.size(); ++i) {
        for (int64_t m = 0; m < set.parts[i].c.rows; ++m) {
          EXPECT_EQ(calls[i][m], 1) << "part " << i << " row " << m << ", " << threads << " threads";
          EXPECT_EQ(std::memcmp(seen[i].data() + m * ldo + column, expected.data() + m * ldo + column,
                                set.parts[i].c.out_dim * sizeof(float)),
                    0)
              << "part " << i << " row " << m << " was not finished when its rows_done ran";
        }
        column += set.parts[i].c.out_dim;
      }
    }
  }
}

// Inputs and outputs in blocks of columns (refined_row_offset) give the plain rows' bits: an input
// in the layout read in place, one in blocks at another stride (copied first), an output in
// blocks with bias and Swish, on both paths (5 and 40 rows), widths of one block, several and a
// short last one, any thread count.
TEST(RefinedKernels, BlockedRowsGiveThePlainRowsBits) {
  const Case layout_cases[] = {
      {Family::Q6, 2600, 2688, 64, ScaleType::F16, 40, 0},  // both wider than a block, short last blocks
      {Family::Q6, 2600, 2688, 64, ScaleType::F16, 5, 0},
      {Family::F16, 1290, 5120, 0, ScaleType::F32, 40, 0},
      {Family::BF16, 1280, 1280, 0, ScaleType::F32, 37, 0},  // one block: blocks are plain rows
  };
  const std::vector<float> biases = random_x(4096, 8);
  for (const Case& c : layout_cases) {
    SCOPED_TRACE(describe(c));
    Problem problem(c, 61);
    const Q6AffineWeights q6 = c.family == Family::Q6 ? problem.q6() : Q6AffineWeights{};
    const HalfDenseWeights half = c.family == Family::Q6 ? HalfDenseWeights{} : problem.half();
    auto product = [&](const float* x, int64_t ldx, int64_t x_blocks, float* out, int64_t ldo,
                       int64_t out_blocks) {
      RefinedProductPart part;
      if (c.family == Family::Q6) {
        part.w = &q6;
      } else {
        part.w = &half;
      }
      part.x = x;
      part.ldx = ldx;
      part.x_block_stride = x_blocks;
      part.n_rows = c.rows;
      part.out = out;
      part.ldo = ldo;
      part.out_block_stride = out_blocks;
      part.bias = biases.data();
      part.silu = true;
      return part;
    };
    const std::vector<float> plain_x = random_x(c.rows * c.in_dim, 62);
    std::vector<float> want(c.rows * c.out_dim);
    const RefinedProductPart plain = product(plain_x.data(), c.in_dim, 0, want.data(), c.out_dim, 0);
    ASSERT_TRUE(refined_matmul_parts(&plain, 1, 1).ok());

    // The input in the in-place layout, and in blocks 3 floats wider per row (not in place).
    const RefinedRowLayout in = refined_input_layout(c.in_dim, c.rows);
    struct Blocks {
      int64_t ld, block_stride;
    };
    const Blocks input_layouts[] = {{in.ld, in.block_stride}, {in.ld + 3, (in.ld + 3) * c.rows + 5}};
    const RefinedRowLayout out = refined_input_layout(c.out_dim, c.rows);
    for (const Blocks& b : input_layouts) {
      const int64_t blocks = std::max<int64_t>(b.block_stride, 1);
      std::vector<float> x_buffer((c.in_dim / kRefinedDepthBlock + 1) * blocks + c.rows * b.ld + 16,
                                  std::nanf(""));
      float* x =
          reinterpret_cast<float*>((reinterpret_cast<uintptr_t>(x_buffer.data()) + 63) & ~uintptr_t{63});
      for (int64_t m = 0; m < c.rows; ++m) {
        for (int64_t k = 0; k < c.in_dim; ++k)
          x[refined_row_offset(m, k, b.ld, b.block_stride)] = plain_x[m * c.in_dim + k];
      }
      for (int threads : {1, 3, 8}) {
        std::vector<float> got_plain(c.rows * c.out_dim), got_blocks(out.floats + 16, std::nanf(""));
        const RefinedProductPart to_plain = product(x, b.ld, b.block_stride, got_plain.data(), c.out_dim, 0);
        ASSERT_TRUE(refined_matmul_parts(&to_plain, 1, threads).ok());
        EXPECT_TRUE(same_bits(want, got_plain.data()))
            << "input ld " << b.ld << ", " << threads << " threads";
        const RefinedProductPart to_blocks =
            product(x, b.ld, b.block_stride, got_blocks.data(), out.ld, out.block_stride);
        ASSERT_TRUE(refined_matmul_parts(&to_blocks, 1, threads).ok());
        std::vector<float> unblocked(c.rows * c.out_dim);
        for (int64_t m = 0; m < c.rows; ++m) {
          for (int64_t r = 0; r < c.out_dim; ++r) {
            unblocked[m * c.out_dim + r] = got_blocks[refined_row_offset(m, r, out.ld, out.block_stride)];
          }
        }
        EXPECT_TRUE(same_bits(want, unblocked.data()))
            << "blocked output, input ld " << b.ld << ", " << threads << " threads";
      }
    }
  }
  // Blocks that overlap are refused.
  Problem problem(Case{Family::Q6, 40, 2560, 64, ScaleType::F16, 30, 0}, 1);
  const Q6AffineWeights q6 = problem.q6();
  std::vector<float> x(30 * 2560), out(30 * 40);
  RefinedProductPart part;
  part.w = &q6;
  part.x = x.data();
  part.ldx = 1280;
  part.x_block_stride = 1280 * 29;
  part.n_rows = 30;
  part.out = out.data();
  part.ldo = 40;
  EXPECT_EQ(refined_matmul_parts(&part, 1, 2).error().to_string(), "q6_affine_matmul params");
}

TEST(RefinedKernels, PartsWithABadShapeRunNothing) {
  Problem good(Case{Family::Q6, 40, 256, 64, ScaleType::F16, 30, 0}, 1);
  Problem half(Case{Family::F16, 20, 64, 0, ScaleType::F32, 30, 0}, 2);
  const auto x = random_x(30 * 256, 3);
  const Q6AffineWeights q6 = good.q6();
  const HalfDenseWeights h = half.half();
  struct Bad {
    const char* error;
    std::function<void(RefinedProductPart&)> spoil;
  };
  const Bad bad[] = {
      {"q6_affine_matmul params", [](RefinedProductPart& p) { p.ldx = 100; }},
      {"q6_affine_matmul params", [](RefinedProductPart& p) { p.x = nullptr; }},
      {"half_dense_matmul params", [&](RefinedProductPart& p) { p.w = &h; p.ldo = 10; }},
  };
  for (const Bad& b : bad) {
    std::vector<float> out(30 * 40, std::nanf(""));
    RefinedProductPart parts[2];
    for (RefinedProductPart& p : parts) {
      p.w = &q6;
      p.x = x.data();
      p.ldx = 256;
      p.n_rows = 30;
      p.out = out.data();
      p.ldo = 40;
    }
    b.spoil(parts[1]);
    const kelvo::Status st = refined_matmul_parts(parts, 2, 3);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().to_string(), b.error);
    EXPECT_TRUE(std::isnan(out[0])) << b.error << ": the good part ran";
  }
}

// A long blocked product lets another caller have the pool part-way through (its tasks put off
// run in a later job) and still gives the bits of one thread.
TEST(RefinedKernels, LongProductGivesWayToAnotherCallerWithTheSameBits) {
  const Case c{Family::F16, 256, 1280, 0, ScaleType::F32, 200, 0};
  Problem p(c, 91);
  const auto x = random_x(c.rows * c.in_dim, 6);
  const Runner r = runners(p, true).front();
  const auto one = run(r, p, x, c.in_dim, c.rows, 1);
  ThreadPool& pool = device().pool();
  std::atomic<bool> stop{false};
  std::atomic<int64_t> other_calls{0};
  std::thread other([&] {
    while (!stop) {
      pool.parallel_for(2, 2, [](int64_t) {});
      ++other_calls;
    }
  });
  bool got_in = false;
  for (int attempt = 0; attempt < 50 && !got_in; ++attempt) {
    const int64_t before = other_calls;
    const auto y = run(r, p, x, c.in_dim, c.rows, 3);
    got_in = other_calls - before > 1;
    EXPECT_TRUE(same_bits(y, one.data())) << "attempt " << attempt;
  }
  stop = true;
  other.join();
  EXPECT_TRUE(got_in);
}

TEST(RefinedKernels, SixBitPackingIsLittleEndianFourColumnsPerThreeBytes) {
  // One row of 32 columns, group 32, scale 1, bias 0: column 4i + j is bits 6j..6j+5 of the
  // 24-bit word i. Word 0 = 0xF3DFBF holds 63, 62, 61, 60; word 1 = 0x000FC1 holds 1, 63, 0, 0.
  std::vector<uint8_t> w(24, 0);
  const uint8_t head[6] = {0xbf, 0xdf, 0xf3, 0xc1, 0x0f, 0x00};
  std::memcpy(w.data(), head, 6);
  w[23] = 0xfc;  // column 31 = 63
  const float scale = 1.0f, bias = 0.0f;
  const Q6AffineWeights q{w.data(), &scale, &bias, ScaleType::F32, 1, 32, 32};
  const std::vector<std::pair<int, float>> expected = {{0, 63}, {1, 62}, {2, 61}, {3, 60},
                                                       {4, 1},  {5, 63}, {6, 0},  {31, 63}};
  for (const Q6AffineVariant& v : q6_affine_variants(detect_cpu_features())) {
    if (!v.runnable) continue;
    SCOPED_TRACE(v.kernel->isa);
    for (const auto& [column, value] : expected) {
      for (int64_t rows : {int64_t{1}, kRefinedMatvecMaxRows + 1}) {
        std::vector<float> x(rows * 32, 0.0f), y(rows, std::nanf(""));
        for (int64_t m = 0; m < rows; ++m) x[m * 32 + column] = 1.0f;
        ASSERT_TRUE(q6_affine_matmul(q, x.data(), 32, rows, y.data(), 1, 1, v.kernel).ok());
        for (float got : y) EXPECT_EQ(got, value) << "column " << column << ", rows " << rows;
      }
    }
  }
}

// Scales so small that a SIMD variant's in-place unpacking (the scale times 64^-3) would round
// them as subnormals: every variant still gives the portable bits, on rows beside ordinary ones.
// Group 64 takes the SIMD variants' unrolled loop for the ordinary rows, 32 their rolled one.
TEST(RefinedKernels, TinyScalesGiveThePortableBits) {
  for (int32_t group_size : {32, 64}) {
    const Case c{Family::Q6, 9, 256, group_size, ScaleType::F32, 1, 0};
    SCOPED_TRACE(describe(c));
    Problem p(c, 5);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> mantissa(1.0f, 2.0f);
    const int64_t groups = c.in_dim / c.group_size;
    for (int64_t r = 0; r < c.out_dim; r += 2) {
      for (int64_t g = r * groups; g < (r + 1) * groups; ++g) {
        p.scales32[g] = std::ldexp(mantissa(rng), -120 + static_cast<int>(g % 12)) * (g % 3 == 0 ? -1 : 1);
        p.biases32[g] = 0.0f;  // else the bias would hide the scale's low bits
      }
    }
    for (int64_t rows : {int64_t{1}, int64_t{3}, int64_t{4}, kRefinedMatvecMaxRows + 1}) {
      const auto x = random_x(rows * c.in_dim, 8);
      std::vector<std::vector<float>> outs;
      for (const Runner& r : runners(p, false)) outs.push_back(run(r, p, x, c.in_dim, rows, 2));
      for (size_t i = 0; i + 1 < outs.size(); ++i) {
        EXPECT_TRUE(same_bits(outs[i], outs.back().data())) << runners(p, false)[i].isa << ", rows " << rows;
      }
    }
  }
}

TEST(RefinedKernels, ParameterChecks) {
  const Case c{Family::Q6, 4, 64, 64, ScaleType::F32, 1, 0};
  Problem p(c, 1);
  std::vector<float> x(64), out(4);
  struct Bad {
    const char* what;
    Q6AffineWeights w;
    int64_t ldx;
  };
  std::vector<Bad> bad;
  auto with = [&](const char* what, auto edit, int64_t ldx = 64) {
    Q6AffineWeights w = p.q6();
    edit(w);
    bad.push_back({what, w, ldx});
  };
  with("group 0", [](Q6AffineWeights& w) { w.group_size = 0; });
  with("group 48 does not divide 64", [](Q6AffineWeights& w) { w.group_size = 48; });
  with(
      "in 66 not whole packs", [](Q6AffineWeights& w) { w.in_dim = 66, w.group_size = 33; }, 66);
  with("null scales", [](Q6AffineWeights& w) { w.scales = nullptr; });
  with("in 0", [](Q6AffineWeights& w) { w.in_dim = 0; });
  with(
      "ldx below in", [](Q6AffineWeights&) {}, 32);
  for (const Bad& b : bad) {
    auto st = q6_affine_matmul(b.w, x.data(), b.ldx, 1, out.data(), 4);
    ASSERT_FALSE(st.ok()) << b.what;
    EXPECT_EQ(st.error().to_string(), "q6_affine_matmul params") << b.what;
  }
  const Case h{Family::F16, 4, 64, 0, ScaleType::F32, 1, 0};
  Problem ph(h, 1);
  HalfDenseWeights hw = ph.half();
  hw.in_dim = 0;
  auto st = half_dense_matmul(hw, x.data(), 64, 1, out.data(), 4);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().to_string(), "half_dense_matmul params");
  hw = ph.half();
  st = half_dense_matmul(hw, x.data(), 64, 1, out.data(), 3);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().to_string(), "half_dense_matmul params");
  // Nothing to do is not an error.
  EXPECT_TRUE(half_dense_matmul(ph.half(), x.data(), 64, 0, out.data(), 4).ok());
}

TEST(RefinedKernels, LibrariesHoldTheBestRunnableVariant) {
  Device& dev = device();
  const KernelLibrary& q6 = dev.get_library(kQ6AffineLibrary, build_q6_affine_library);
  EXPECT_EQ(&q6, &dev.get_library(kQ6AffineLibrary, build_q6_affine_library));
  auto k6 = q6.get<Q6AffineKernel>(kQ6AffineMatmulF32);
  ASSERT_TRUE(k6.ok());
  EXPECT_EQ(std::string((*k6)->isa), cpu_features().best_level());
  const KernelLibrary& half = dev.get_library(kHalfDenseLibrary, build_half_dense_library);
  auto kh = half.get<HalfDenseKernel>(kHalfDenseMatmulF32);
  ASSERT_TRUE(kh.ok());
  EXPECT_EQ(std::string((*kh)->isa), cpu_features().best_level());
  auto wrong = half.get<Q6AffineKernel>(kHalfDenseMatmulF32);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().to_string(),
            "Unable to load kernel mlx_kelvo_half_dense_matmul_f32_kernel from library "
            "mlx_kelvo_half_dense_matmul");
}

}  // namespace
}  // namespace kelvo_mlx_sys
