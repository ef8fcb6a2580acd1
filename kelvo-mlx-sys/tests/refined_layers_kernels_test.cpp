// The refined model's layer kernels (attention, norms, convolution module, element-wise steps)
// against double-precision definitions written from the layer descriptions, for the portable
// and the CPU's attention blocks, odd sizes and strides, and 1/2/3/8 threads (bit-identical).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "kelvo_mlx_sys/refined_layers.h"

namespace kelvo_mlx_sys {
namespace {

// The seeds are fixed, so a failing case comes back with the same inputs. Each array of a test
// gets its own seed, because a kernel that mixed up two equal arrays would still pass. `scale` is
// the standard deviation.
std::vector<float> random_values(size_t n, uint32_t seed, float scale = 1.0f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, scale);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

// The largest difference over the largest reference magnitude.
double worst_relative(const std::vector<float>& got, const std::vector<double>& want) {
  // One worst difference is set against one largest magnitude, so a small element is judged on the
  // scale of the whole output and not on its own. The 1e-30 start keeps the division defined when
  // the reference is all zeros. `got` must hold at least as many elements as `want`.
  double worst = 0, scale = 1e-30;
  for (size_t i = 0; i < want.size(); ++i) {
    worst = std::max(worst, std::abs(double(got[i]) - want[i]));
    scale = std::max(scale, std::abs(want[i]));
  }
  return worst / scale;
}

// Comparing bytes is stricter than comparing floats: 0.0 and -0.0 count as different, and a NaN
// equals a NaN with the same bits. The size test comes first, so memcmp stays within both buffers.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

void softmax(std::vector<double>& s) {
  // Subtracting the maximum makes the largest exponent exp(0) = 1, so nothing overflows and the
  // sum is at least 1. The vector must not be empty, since the iterator is dereferenced unchecked.
  const double m = *std::max_element(s.begin(), s.end());
  double sum = 0;
  // The inner assignment stores the exponential back into the vector while the sum is being built;
  // the second loop then divides the stored values.
  for (double& x : s) sum += (x = std::exp(x - m));
  for (double& x : s) x /= sum;
}

struct AttentionCase {
  int64_t t, heads, dk, pad;  // pad: extra floats per row (strided rows)
};

std::string describe(const AttentionCase& c) {
  return "t=" + std::to_string(c.t) + " heads=" + std::to_string(c.heads) + " dk=" + std::to_string(c.dk) +
         " pad=" + std::to_string(c.pad);
}

// One set of inputs that `run` hands to the kernel and `reference` evaluates in double. Both
// return rows of width + 1 floats with -7 in the last column, so the two buffers can be compared
// element by element.
struct RelPosProblem {
  AttentionCase c;
  // The constructor computes `ld` from `width`, and members are initialized in the order they are
  // declared, so `width` has to stay before `ld`. Case {5, 2, 3, 1} gives width 6 and ld 7.
  int64_t width, ld;
  std::vector<float> q, k, v, pos, u, w;
  explicit RelPosProblem(const AttentionCase& cs) : c(cs), width(cs.heads * cs.dk), ld(width + cs.pad) {
    q = random_values(static_cast<size_t>(c.t * ld), 1);
    k = random_values(static_cast<size_t>(c.t * ld), 2);
    v = random_values(static_cast<size_t>(c.t * ld), 3);
    // There is one position row for each relative distance between two of t steps: t = 5 needs 9
    // rows, from +4 down to -4.
    pos = random_values(static_cast<size_t>((2 * c.t - 1) * ld), 4);
    u = random_values(static_cast<size_t>(width), 5, 0.1f);
    w = random_values(static_cast<size_t>(width), 6, 0.1f);
  }
  float scale() const { return 1.0f / std::sqrt(float(c.dk)); }

  std::vector<float> run(int threads, const AttentionBlocks* blocks) const {
    // Each output row has one column more than the kernel may write. It starts at -7 here and in
    // the reference, so a write past the row's width shows up as a difference.
    std::vector<float> out(static_cast<size_t>(c.t * (width + 1)), -7.0f);
    RelPosAttentionArgs a;
    a.q = q.data();
    a.k = k.data();
    a.v = v.data();
    a.ld = ld;
    a.pos = pos.data();
    a.ld_pos = ld;
    a.bias_u = u.data();
    // The second bias is stored as `w` because `v` already names the attention values.
    a.bias_v = w.data();
    a.t = c.t;
    a.heads = c.heads;
    a.head_width = c.dk;
    a.scale = scale();
    a.out = out.data();
    a.ld_out = width + 1;
    EXPECT_TRUE(rel_pos_attention(a, threads, blocks).ok());
    return out;
  }

  // The graph's formulation: full position scores [t, 2t - 1], then the shift by padding a zero
  // column, reading the [t, 2t] buffer as [2t, t], dropping its first row and keeping [t, t].
  std::vector<double> reference() const {
    const int64_t t = c.t, p = 2 * t - 1;
    std::vector<double> out(static_cast<size_t>(t * (width + 1)), -7.0);
    for (int64_t h = 0; h < c.heads; ++h) {
      // Scores of every query row against all 2t - 1 position rows, using the query plus the
      // second bias. Only t of them per row survive the shift below.
      std::vector<double> bd_full(static_cast<size_t>(t * p));
      for (int64_t i = 0; i < t; ++i)
        for (int64_t r = 0; r < p; ++r) {
          double s = 0;
          for (int64_t e = 0; e < c.dk; ++e)
            s += (double(q[i * ld + h * c.dk + e]) + w[h * c.dk + e]) * pos[r * ld + h * c.dk + e];
          bd_full[i * p + r] = s;
        }
      // The extra zero column makes each row 2t long, which is what moves the rows against each
      // other when the buffer is read back in rows of 2t - 1.
      std::vector<double> padded(static_cast<size_t>(t * (p + 1)));
      for (int64_t i = 0; i < t; ++i) {
        padded[i * (p + 1)] = 0;
        for (int64_t r = 0; r < p; ++r) padded[i * (p + 1) + 1 + r] = bd_full[i * p + r];
      }
      // As [p + 1, t] without its first row, read back as [t, p].
      const double* shifted = padded.data() + t;
      for (int64_t i = 0; i < t; ++i) {
        std::vector<double> s(static_cast<size_t>(t));
        for (int64_t j = 0; j < t; ++j) {
          double ac = 0;
          for (int64_t e = 0; e < c.dk; ++e)
            ac += (double(q[i * ld + h * c.dk + e]) + u[h * c.dk + e]) * k[j * ld + h * c.dk + e];
          // Content and position scores are added before scaling, so one factor of 1/sqrt(dk)
          // covers both. The content part uses the first bias, the position part the second.
          s[j] = (ac + shifted[i * p + j]) * scale();
        }
        softmax(s);
        for (int64_t e = 0; e < c.dk; ++e) {
          double acc = 0;
          for (int64_t j = 0; j < t; ++j) acc += s[j] * v[j * ld + h * c.dk + e];
          out[i * (width + 1) + h * c.dk + e] = acc;
        }
      }
    }
    return out;
  }
};

// The cases mix a single step, odd head widths that leave vector remainders, and padded rows. The
// list is a function-local static, so the returned reference stays valid for the tests that loop
// over it.
const std::vector<AttentionCase>& attention_cases() {
  static const std::vector<AttentionCase> all = {
      {1, 1, 1, 0},
      {2, 1, 8, 0},
      {5, 2, 3, 1},
      {13, 3, 16, 0},
      {33, 2, 20, 5},
      {31, 8, 17, 0},
      {64, 4, 33, 3},
      // The encoder's head width; several tasks of query rows, the last one short.
      {47, 2, 160, 0},
  };
  return all;
}

// Float32 sums over at most a few hundred terms against double: a few ulps of the largest value.
constexpr double kAttentionBudget = 2e-5;

TEST(RefinedKernelsLayers, RelPosAttentionMatchesTheShiftedScoresDefinition) {
  for (const AttentionCase& c : attention_cases()) {
    SCOPED_TRACE(describe(c));
    const RelPosProblem p(c);
    const std::vector<double> want = p.reference();
    // The portable and the CPU's blocks are each held to the double reference on their own, so an
    // error common to both would still be caught.
    for (const AttentionBlocks* b : {&attention_blocks_ref(), &attention_blocks()}) {
      SCOPED_TRACE(b->isa);
      EXPECT_LT(worst_relative(p.run(1, b), want), kAttentionBudget);
    }
  }
}

TEST(RefinedKernelsLayers, RelPosAttentionBitsDoNotDependOnTheThreadCount) {
  for (const AttentionCase& c : attention_cases()) {
    SCOPED_TRACE(describe(c));
    const RelPosProblem p(c);
    // A null block table leaves the choice of blocks to the kernel. The one-thread result is the
    // baseline, and the others must match it bit for bit, so splitting the work may not change the
    // order in which any sum is rounded.
    const std::vector<float> one = p.run(1, nullptr);
    for (int threads : {2, 3, 8}) EXPECT_TRUE(same_bits(p.run(threads, nullptr), one)) << threads << " threads";
  }
}

// The key panels' product gives the portable block's bits on this CPU: any row count (tiles of
// six and every remainder), odd depths, several panels.
TEST(RefinedKernelsLayers, PanelDotGivesThePortableBits) {
  for (int64_t depth : {1, 7, 160}) {
    for (int na : {1, 5, 6, 13}) {
      // Input rows are three floats further apart than they are deep, and output rows have one
      // spare column after the panels' columns. A block that confuses a stride with a width gives
      // wrong values or overwrites the -7.
      const int64_t n_panels = 3, ldx = depth + 3, ldo = n_panels * kAttentionPanelRows + 1;
      const std::vector<float> x = random_values(static_cast<size_t>(na * ldx), 21);
      const std::vector<float> panels =
          random_values(static_cast<size_t>(n_panels * depth * kAttentionPanelRows), 22);
      auto run = [&](const AttentionBlocks& b) {
        std::vector<float> out(static_cast<size_t>(na * ldo), -7.0f);
        b.panel_dot(x.data(), ldx, na, panels.data(), depth, n_panels, out.data(), ldo);
        return out;
      };
      const std::vector<float> want = run(attention_blocks_ref());
      EXPECT_TRUE(same_bits(run(attention_blocks()), want)) << "depth " << depth << ", " << na << " rows";
      // The portable block is the definition: one fused multiply-add per term, in order.
      float first = 0.0f;
      // Within a panel, the values for one depth step lie side by side, so column 1 of the first
      // panel is every kAttentionPanelRows-th float starting at 1. fma rounds once per term; a
      // separate multiply and add, or another order, could change the last bit and fail the exact
      // comparison.
      for (int64_t c = 0; c < depth; ++c) first = std::fma(x[c], panels[c * kAttentionPanelRows + 1], first);
      EXPECT_EQ(want[1], first);
      EXPECT_EQ(want[ldo - 1], -7.0f) << "past the panels' columns";
    }
  }
}

// `length` is how many cached positions take part in the attention; `capacity` is how many each
// head has room for, and so sets the distance between heads.
struct CachedCase {
  int64_t rows, heads, dk, length, capacity;
};

TEST(RefinedKernelsLayers, CachedAttentionMatchesTheDefinitionForAnyThreadCount) {
  const std::vector<CachedCase> cases = {
      {1, 1, 1, 1, 1}, {1, 8, 16, 101, 128}, {2, 3, 5, 7, 9}, {4, 2, 33, 33, 40}, {3, 8, 128, 1, 4},
  };
  for (const CachedCase& c : cases) {
    SCOPED_TRACE("rows=" + std::to_string(c.rows) + " heads=" + std::to_string(c.heads) +
                 " dk=" + std::to_string(c.dk) + " length=" + std::to_string(c.length));
    const int64_t width = c.heads * c.dk, ld_q = width + 2;
    const std::vector<float> q = random_values(static_cast<size_t>(c.rows * ld_q), 11);
    // The cache is laid out as [rows, heads, capacity, dk]. It is filled with random values up to
    // its capacity, so a kernel that attended past `length` would not match the reference.
    const size_t cache = static_cast<size_t>(c.rows * c.heads * c.capacity * c.dk);
    const std::vector<float> k = random_values(cache, 12), v = random_values(cache, 13);
    const float scale = 0.3f;
    auto run = [&](int threads, const AttentionBlocks* b) {
      std::vector<float> out(static_cast<size_t>(c.rows * width), -7.0f);
      CachedAttentionArgs a;
      a.q = q.data();
      a.ld_q = ld_q;
      a.k = k.data();
      a.v = v.data();
      a.ld_cache = c.capacity;
      a.length = c.length;
      a.rows = c.rows;
      a.heads = c.heads;
      a.head_width = c.dk;
      a.scale = scale;
      a.out = out.data();
      a.ld_out = width;
      EXPECT_TRUE(cached_attention(a, threads, b).ok());
      return out;
    };
    std::vector<double> want(static_cast<size_t>(c.rows * width));
    for (int64_t r = 0; r < c.rows; ++r)
      for (int64_t h = 0; h < c.heads; ++h) {
        // Each row and head has its own block of the cache. For {2, 3, 5, 7, 9}, row 1 and head 2
        // start at (1 * 3 + 2) * 9 * 5 = 225.
        const size_t base = static_cast<size_t>((r * c.heads + h) * c.capacity * c.dk);
        std::vector<double> s(static_cast<size_t>(c.length));
        for (int64_t j = 0; j < c.length; ++j) {
          double dot = 0;
          for (int64_t e = 0; e < c.dk; ++e) dot += double(q[r * ld_q + h * c.dk + e]) * k[base + j * c.dk + e];
          s[j] = dot * scale;
        }
        softmax(s);
        for (int64_t e = 0; e < c.dk; ++e) {
          double acc = 0;
          for (int64_t j = 0; j < c.length; ++j) acc += s[j] * v[base + j * c.dk + e];
          want[r * width + h * c.dk + e] = acc;
        }
      }
    EXPECT_LT(worst_relative(run(1, &attention_blocks_ref()), want), kAttentionBudget);
    const std::vector<float> one = run(1, nullptr);
    EXPECT_LT(worst_relative(one, want), kAttentionBudget);
    for (int threads : {2, 3, 8}) EXPECT_TRUE(same_bits(run(threads, nullptr), one)) << threads << " threads";
  }
}

// Runs `kernel` at 1/2/3/8 threads: every result has the bits of the first.
std::vector<float> same_for_every_thread_count(const std::function<std::vector<float>(int)>& kernel) {
  // The kernel is called four times, so it must start from fresh data each time. That is why the
  // in-place tests copy their input inside the lambda.
  const std::vector<float> one = kernel(1);
  for (int threads : {2, 3, 8}) EXPECT_TRUE(same_bits(kernel(threads), one)) << threads << " threads";
  return one;
}

TEST(RefinedKernelsLayers, LayerNormRowsInPlaceAndStrided) {
  // At width 1 the variance is 0 and the value equals its mean, so the epsilon prevents 0/0 and
  // the result is just the bias.
  for (int64_t width : {1, 31, 1280}) {
    SCOPED_TRACE("width " + std::to_string(width));
    const int64_t rows = 37, ld = width + 3;
    const std::vector<float> x = random_values(static_cast<size_t>(rows * ld), 21, 3.0f);
    const std::vector<float> w = random_values(static_cast<size_t>(width), 22), b = random_values(width, 23);
    const std::vector<float> got = same_for_every_thread_count([&](int threads) {
      std::vector<float> y = x;
      layer_norm_rows(y.data(), ld, rows, width, w.data(), b.data(), 1e-5f, y.data(), ld, threads);
      return y;
    });
    // Starting from the input makes the three padding floats of each row part of the comparison:
    // they must come through the in-place call unchanged.
    std::vector<double> want(x.begin(), x.end());
    for (int64_t r = 0; r < rows; ++r) {
      double mean = 0, var = 0;
      for (int64_t c = 0; c < width; ++c) mean += x[r * ld + c];
      mean /= double(width);
      for (int64_t c = 0; c < width; ++c) var += (x[r * ld + c] - mean) * (x[r * ld + c] - mean);
      // The variance divides by the width, not by width - 1, and the epsilon is added under the
      // square root.
      var /= double(width);
      for (int64_t c = 0; c < width; ++c)
        want[r * ld + c] = (x[r * ld + c] - mean) / std::sqrt(var + 1e-5) * w[c] + b[c];
    }
    EXPECT_LT(worst_relative(got, want), 1e-6);
  }
}

TEST(RefinedKernelsLayers, ConvModuleMiddleGluDepthwiseNormSwish) {
  struct Case {
    int64_t t, width, kernel;
  };
  for (const Case& c : std::vector<Case>{{1, 1, 1}, {3, 5, 9}, {13, 33, 3}, {40, 64, 9}}) {
    SCOPED_TRACE("t=" + std::to_string(c.t) + " width=" + std::to_string(c.width) +
                 " kernel=" + std::to_string(c.kernel));
    // Each step holds 2 * width floats: first the values, then the gates. The reference multiplies
    // each value by the sigmoid of the gate `width` places later.
    const std::vector<float> y = random_values(static_cast<size_t>(c.t * 2 * c.width), 31);
    const std::vector<float> dw = random_values(static_cast<size_t>(c.width * c.kernel), 32, 0.5f);
    const std::vector<float> bias = random_values(c.width, 33), scale = random_values(c.width, 34),
                             shift = random_values(c.width, 35);
    const std::vector<float> got = same_for_every_thread_count([&](int threads) {
      std::vector<float> out(static_cast<size_t>(c.t * c.width));
      ConvModuleArgs a{y.data(),    c.t,          c.width,      dw.data(), c.kernel,
                       bias.data(), scale.data(), shift.data(), out.data()};
      EXPECT_TRUE(conv_module_middle(a, threads).ok());
      return out;
    });
    std::vector<double> want(got.size());
    // Half the kernel on each side keeps the output as long as the input, which needs an odd
    // kernel.
    const int64_t pad = (c.kernel - 1) / 2;
    auto glu = [&](int64_t i, int64_t ch) {
      return double(y[i * 2 * c.width + ch]) / (1.0 + std::exp(-double(y[i * 2 * c.width + c.width + ch])));
    };
    for (int64_t i = 0; i < c.t; ++i)
      for (int64_t ch = 0; ch < c.width; ++ch) {
        double s = 0;
        for (int64_t tap = 0; tap < c.kernel; ++tap) {
          const int64_t src = i + tap - pad;
          // Taps that fall outside the sequence add nothing, as with zero padding. With t = 3 and
          // kernel 9 the pad is 4, so step 0 uses only taps 4 to 6.
          if (src >= 0 && src < c.t) s += glu(src, ch) * dw[ch * c.kernel + tap];
        }
        // The order matters: the bias is added before the scale and the shift after it, so bias
        // and shift cannot be swapped or merged without rescaling.
        const double n = (s + bias[ch]) * scale[ch] + shift[ch];
        want[i * c.width + ch] = n / (1.0 + std::exp(-n));
      }
    EXPECT_LT(worst_relative(got, want), 1e-5);
    // Rows further apart: the same bits, the gaps untouched.
    const int64_t ld = c.width + 3;
    std::vector<float> strided(static_cast<size_t>(c.t * ld), -7.0f);
    ConvModuleArgs a{y.data(),   c.t,          c.width,      dw.data(),      c.kernel,
                     bias.data(), scale.data(), shift.data(), strided.data(), ld};
    ASSERT_TRUE(conv_module_middle(a, 3).ok());
    for (int64_t i = 0; i < c.t; ++i) {
      EXPECT_EQ(std::memcmp(strided.data() + i * ld, got.data() + i * c.width, c.width * sizeof(float)), 0) << i;
      // This checks the first of the three gap floats after each row, the one an overlong write
      // would reach first.
      EXPECT_EQ(strided[i * ld + c.width], -7.0f) << i;
    }
  }
}

TEST(RefinedKernelsLayers, RowStepsAddBiasActivateAndAccumulate) {
  // 517 is 5 more than a multiple of 16, so vector loops of 8 or 16 floats leave a tail. The row
  // stride of 520 leaves three floats per row that must keep their input values.
  const int64_t rows = 9, width = 517, ld = 520;
  const std::vector<float> x = random_values(static_cast<size_t>(rows * ld), 41, 4.0f);
  const std::vector<float> bias = random_values(width, 42);
  struct Case {
    RowOp op;
    double (*f)(double);
  };
  const Case cases[] = {{RowOp::AddBias, [](double v) { return v; }},
                        {RowOp::AddBiasSilu, [](double v) { return v / (1.0 + std::exp(-v)); }},
                        {RowOp::AddBiasRelu, [](double v) { return std::max(v, 0.0); }}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.op));
    const std::vector<float> got = same_for_every_thread_count([&](int threads) {
      std::vector<float> y = x;
      rows_apply(c.op, y.data(), ld, rows, width, bias.data(), threads);
      return y;
    });
    std::vector<double> want(x.begin(), x.end());
    for (int64_t r = 0; r < rows; ++r)
      for (int64_t i = 0; i < width; ++i) want[r * ld + i] = c.f(double(x[r * ld + i]) + bias[i]);
    EXPECT_LT(worst_relative(got, want), 1e-6);
  }
  const std::vector<float> y = random_values(static_cast<size_t>(rows * width), 43);
  const std::vector<float> got = same_for_every_thread_count([&](int threads) {
    std::vector<float> acc = x;
    // The accumulated rows are 520 floats apart while the added rows are packed at 517, so the two
    // strides must not be mixed up. The bias is added to y before the factor 0.5 applies to both.
    rows_accumulate(acc.data(), ld, y.data(), width, rows, width, bias.data(), 0.5f, threads);
    return acc;
  });
  std::vector<double> want(x.begin(), x.end());
  for (int64_t r = 0; r < rows; ++r)
    for (int64_t i = 0; i < width; ++i) want[r * ld + i] += 0.5 * (double(y[r * width + i]) + bias[i]);
  EXPECT_LT(worst_relative(got, want), 1e-6);
}

TEST(RefinedKernelsLayers, ResidualLayerNormAddsThenNormsInOnePass) {
  const int64_t rows = 11, width = 1280;
  std::vector<float> x = random_values(static_cast<size_t>(rows * width), 51, 2.0f);
  const std::vector<float> y = random_values(x.size(), 52), bias = random_values(width, 53),
                           w = random_values(width, 54), b = random_values(width, 55);
  // The expected result comes from the two separate kernels on one thread, not from a double
  // reference: the fused kernel must reproduce their rounding exactly, in the updated x as well as
  // in the normed output.
  std::vector<float> split_x = x, split_h(x.size());
  rows_accumulate(split_x.data(), width, y.data(), width, rows, width, bias.data(), 0.5f, 1);
  layer_norm_rows(split_x.data(), width, rows, width, w.data(), b.data(), 1e-5f, split_h.data(), width, 1);
  std::vector<float> fused_x;
  const std::vector<float> fused_h = same_for_every_thread_count([&](int threads) {
    // x is updated in place, so it is reset for every run. After the helper returns, `fused_x`
    // holds the state left by the last run, the one with 8 threads.
    fused_x = x;
    std::vector<float> h(x.size());
    residual_layer_norm(fused_x.data(), width, y.data(), width, rows, width, bias.data(), 0.5f, w.data(), b.data(),
                        1e-5f, h.data(), width, threads);
    return h;
  });
  EXPECT_TRUE(same_bits(fused_x, split_x));
  EXPECT_TRUE(same_bits(fused_h, split_h));
}

TEST(RefinedKernelsLayers, ActivationsWithinAFewUlpOfTheDefinitionAtAnyLength) {
  // Values past the exponential's range on both sides, and lengths with and without tails.
  for (int64_t n : {1, 7, 8, 9, 1027}) {
    SCOPED_TRACE("n=" + std::to_string(n));
    std::vector<float> x = random_values(static_cast<size_t>(n), 61, 6.0f);
    // With a single element, -120 would make the whole sum exp(-120), about 7.7e-53, which a float
    // cannot hold, and the sum check has no absolute allowance. 0.5 is clamped to 0 below and
    // gives a sum of 1.
    x[0] = n > 1 ? -120.0f : 0.5f;
    if (n > 2) x[n - 1] = 95.0f;
    const std::vector<float> gate = random_values(static_cast<size_t>(n), 62, 6.0f);
    for (const ActivationKernels* k : {&activations_ref(), &activations()}) {
      SCOPED_TRACE(k->isa);
      std::vector<float> s = x;
      k->silu_bias(s.data(), nullptr, n);
      std::vector<float> e = x;
      // The exponential is tested on inputs of at most zero, as softmax has after its maximum is
      // subtracted. The 95 at the end becomes 0 and yields 1 instead of overflowing.
      for (float& v : e) v = std::min(v, 0.0f);
      const float sum = k->exp_shifted(e.data(), 0.0f, n);
      std::vector<float> g(static_cast<size_t>(n));
      k->gated(x.data(), gate.data(), g.data(), n);
      double want_sum = 0;
      for (int64_t i = 0; i < n; ++i) {
        const double v = x[i];
        const double silu = v / (1.0 + std::exp(-v));
        EXPECT_NEAR(s[i], silu, 4e-7 * std::abs(silu) + 1e-30) << i;
        const double ex = std::exp(std::min(v, 0.0));
        want_sum += ex;
        // The absolute term is just above the smallest normal float, about 1.2e-38, so for inputs
        // such as -120 either zero or a tiny positive result is accepted.
        EXPECT_NEAR(e[i], ex, 4e-7 * ex + 2e-38) << i;
        const double gd = v / (1.0 + std::exp(-double(gate[i])));
        EXPECT_NEAR(g[i], gd, 4e-7 * std::abs(gd) + 1e-30) << i;
      }
      EXPECT_NEAR(sum, want_sum, 1e-6 * want_sum);
    }
  }
}

TEST(RefinedKernelsLayers, SubsampleConvStridesPadsAndMasksRows) {
  struct Case {
    int64_t rows, cols, in_channels, channels, valid, kernel;
    bool relu;
  };
  for (const Case& c : std::vector<Case>{{1, 1, 1, 1, 1, 3, true},
                                         {7, 16, 1, 8, 5, 3, true},
                                         {8, 9, 6, 6, 8, 3, false},
                                         {13, 5, 3, 3, 0, 5, false},
                                         {33, 32, 16, 16, 20, 3, false}}) {
    SCOPED_TRACE("rows=" + std::to_string(c.rows) + " cols=" + std::to_string(c.cols) + " in=" +
                 std::to_string(c.in_channels) + " valid=" + std::to_string(c.valid));
    const std::vector<float> in = random_values(static_cast<size_t>(c.rows * c.cols * c.in_channels), 71);
    const std::vector<float> w = random_values(static_cast<size_t>(c.channels * c.kernel * c.kernel), 72);
    const std::vector<float> bias = random_values(static_cast<size_t>(c.channels), 73);
    const int64_t out_rows = subsample_conv_out(c.rows, c.kernel), out_cols = subsample_conv_out(c.cols, c.kernel);
    const std::vector<float> got = same_for_every_thread_count([&](int threads) {
      std::vector<float> out(static_cast<size_t>(out_rows * out_cols * c.channels));
      SubsampleConvArgs a;
      a.in = in.data();
      a.rows = c.rows;
      a.cols = c.cols;
      a.in_channels = c.in_channels;
      a.valid_rows = c.valid;
      a.weight = w.data();
      a.kernel = c.kernel;
      a.bias = bias.data();
      a.channels = c.channels;
      a.relu = c.relu;
      a.out = out.data();
      EXPECT_TRUE(subsample_conv(a, threads).ok());
      return out;
    });
    const int64_t pad = (c.kernel - 1) / 2;
    std::vector<double> want(got.size());
    for (int64_t t = 0; t < out_rows; ++t)
      for (int64_t f = 0; f < out_cols; ++f)
        for (int64_t ch = 0; ch < c.channels; ++ch) {
          double s = 0;
          for (int64_t i = 0; i < c.kernel; ++i)
            for (int64_t j = 0; j < c.kernel; ++j) {
              // The stride is 2 in both directions. With kernel 3 the pad is 1, so output row 2
              // covers input rows 3, 4 and 5; in the case with 5 valid rows, row 5 is skipped.
              const int64_t r = 2 * t + i - pad, col = 2 * f + j - pad;
              // Rows from `valid` on count as zeros even though the input holds random values
              // there. With no valid rows every term is skipped and each output is just its
              // channel's bias.
              if (r < 0 || r >= c.valid || col < 0 || col >= c.cols) continue;
              // A single input channel feeds every output channel; otherwise each output channel
              // reads only the input channel of the same index.
              s += double(w[(ch * c.kernel + i) * c.kernel + j]) *
                   in[(r * c.cols + col) * c.in_channels + (c.in_channels == 1 ? 0 : ch)];
            }
          s += bias[ch];
          want[(t * out_cols + f) * c.channels + ch] = c.relu ? std::max(s, 0.0) : s;
        }
    EXPECT_LT(worst_relative(got, want), 1e-6);
  }
}

TEST(RefinedKernelsLayers, ParameterChecks) {
  const RelPosProblem p({4, 2, 4, 0});
  RelPosAttentionArgs a;
  a.q = a.k = a.v = p.q.data();
  a.pos = p.pos.data();  // 2t - 1 rows, more than q's t
  a.bias_u = a.bias_v = p.u.data();
  std::vector<float> out(64);
  a.out = out.data();
  a.t = 4;
  a.heads = 2;
  a.head_width = 4;
  a.ld = a.ld_pos = a.ld_out = 8;
  // The unmodified arguments have to pass first. Each failure below can then be put down to the
  // one field that was changed, since every lambda works on a fresh copy.
  EXPECT_TRUE(rel_pos_attention(a).ok());
  // Two heads of width 4 need rows of 8 floats, so a stride of 7 is the largest that must be
  // refused.
  for (auto broken : std::vector<std::function<void(RelPosAttentionArgs&)>>{
           [](RelPosAttentionArgs& b) { b.t = 0; }, [](RelPosAttentionArgs& b) { b.ld = 7; },
           [](RelPosAttentionArgs& b) { b.ld_pos = 7; }, [](RelPosAttentionArgs& b) { b.pos = nullptr; },
           [](RelPosAttentionArgs& b) { b.head_width = 0; }}) {
    RelPosAttentionArgs b = a;
    broken(b);
    auto st = rel_pos_attention(b);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "rel_pos_attention params");
  }
  CachedAttentionArgs c;
  c.q = c.k = c.v = p.q.data();
  c.out = out.data();
  c.rows = 1;
  c.heads = 2;
  c.head_width = 4;
  c.ld_q = c.ld_out = 8;
  c.length = 3;
  c.ld_cache = 2;  // shorter than the length
  EXPECT_EQ(cached_attention(c).error().message(), "cached_attention params");
  ConvModuleArgs m{p.q.data(), 2, 2, p.q.data(), 4, p.q.data(), p.q.data(), p.q.data(), out.data()};
  EXPECT_EQ(conv_module_middle(m).error().message(), "conv_module params");  // even kernel
  SubsampleConvArgs sc;
  sc.in = sc.weight = sc.bias = p.q.data();
  sc.out = out.data();
  sc.rows = sc.cols = 4;
  sc.kernel = 3;
  sc.channels = 4;
  sc.in_channels = 2;  // neither one nor the output channels
  EXPECT_EQ(subsample_conv(sc).error().message(), "subsample_conv params");
}

}  // namespace
}  // namespace kelvo_mlx_sys
