/*
 * Tests four CPU kernels: a residual add with RMS norm, a SwiGLU gate, a bias with GELU, and one
 * streaming attention step. Each runs once through its reference version, which the run helpers
 * select with 0 threads, and then with 1, 2, 3 and 8 threads, which must give the same bits,
 * except that GELU lets one NaN stand for another. Results are also held against MLX's own
 * operations, exactly or within a budget. The node tests put the kernels in an MLX graph, expect
 * the reference bits, count evaluations and expect std::invalid_argument for arguments that do not
 * fit.
 */
#include "kelvo_mlx_sys/encoder_kernels.h"

#include <gtest/gtest.h>
#include <mlx/fast.h>
#include <mlx/ops.h>
#include <mlx/transforms.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelvo_mlx_sys {
namespace {

namespace mx = mlx::core;

std::vector<float> random_values(size_t n, uint32_t seed, float sd = 1.0f) {
  // A new generator for each call makes the values depend on the arguments alone. Problems give
  // each of their tensors a different seed, so that a kernel mixing up two inputs does not go
  // unnoticed. With n = 0 the result is empty, as for attention without held rows.
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, sd);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  // An empty vector's data() may be null, which memcmp must not get even for no bytes.
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

std::vector<float> values_of(mx::array a) {
  // A transposed or sliced array can share memory in another order; contiguous gives packed rows,
  // and eval must come before data(). No type conversion happens here, so the array has to be
  // float32 already.
  a = mx::contiguous(a);
  mx::eval(a);
  return std::vector<float>(a.data<float>(), a.data<float>() + a.size());
}

// Largest |a - b| / (1 + |b|).
float worst_error(const std::vector<float>& a, const std::vector<float>& b) {
  // This check does not stop the function, so the loop below also stops at the shorter vector.
  EXPECT_EQ(a.size(), b.size());
  float worst = 0.0f;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    // The 1 in the divisor makes the measure absolute near zero and relative for large values: an
    // error of 1e-6 against 0 counts as 1e-6, and an error of 1e-4 against 99 also counts as 1e-6.
    worst = std::max(worst, std::fabs(a[i] - b[i]) / (1.0f + std::fabs(b[i])));
  }
  return worst;
}

// ---- Residual add and RMS norm -----------------------------------------------------------------

struct NormCase {
  int64_t rows, cols;
  // Which optional inputs are passed, and through them which outputs are asked for: delta or bias
  // asks for the sum, weight for the normed rows.
  bool delta, bias, weight;
};

std::string describe(const NormCase& c) {
  return "rows=" + std::to_string(c.rows) + " cols=" + std::to_string(c.cols) + " delta=" + std::to_string(c.delta) +
         " bias=" + std::to_string(c.bias) + " weight=" + std::to_string(c.weight);
}

struct NormProblem {
  NormCase c;
  // Members are initialized in this order, and delta takes its length from h.size(), so h must
  // stay declared before delta.
  std::vector<float> h, delta, bias, weight;
  NormProblem(const NormCase& nc, uint32_t seed)
      : c(nc),
        h(random_values(static_cast<size_t>(nc.rows * nc.cols), seed, 3.0f)),
        delta(random_values(h.size(), seed + 1)),
        bias(random_values(static_cast<size_t>(nc.cols), seed + 2, 0.1f)),
        weight(random_values(static_cast<size_t>(nc.cols), seed + 3)) {}

  // {sum, normed}; an output the case does not ask for stays empty.
  std::pair<std::vector<float>, std::vector<float>> run(int n_threads) const {
    // The NaN fill exposes elements a run does not write. A vector of size 0 becomes a null output
    // pointer below, which tells the kernel to leave that output out.
    std::vector<float> sum(c.delta || c.bias ? h.size() : 0, std::nanf("")), normed(c.weight ? h.size() : 0, std::nanf(""));
    ResidualNormArgs a;
    a.h = h.data();
    // All four vectors are drawn for each case, whatever its flags; a null pointer is what marks
    // an input as absent.
    a.delta = c.delta ? delta.data() : nullptr;
    a.bias = c.bias ? bias.data() : nullptr;
    a.weight = c.weight ? weight.data() : nullptr;
    a.sum = sum.empty() ? nullptr : sum.data();
    a.normed = normed.empty() ? nullptr : normed.data();
    a.rows = c.rows;
    a.cols = c.cols;
    a.eps = 1e-5f;
    // Zero is not a thread count here: it selects the reference version. The run helpers of the
    // other kernels follow the same rule.
    n_threads == 0 ? residual_rms_norm_ref(a) : residual_rms_norm(a, n_threads);
    return {sum, normed};
  }
  mx::array h_array() const { return mx::array(h.data(), {static_cast<int>(c.rows), static_cast<int>(c.cols)}); }
  mx::array delta_array() const {
    return mx::array(delta.data(), {static_cast<int>(c.rows), static_cast<int>(c.cols)});
  }
  mx::array bias_array() const { return mx::array(bias.data(), {static_cast<int>(c.cols)}); }
  mx::array weight_array() const { return mx::array(weight.data(), {static_cast<int>(c.cols)}); }
};

const std::vector<NormCase>& norm_cases() {
  static const std::vector<NormCase> all = {
      {12, 1280, false, false, true},  // a layer's first norm over a chunk
      {12, 1280, true, true, true},    // output projection + bias folded into the FFN norm
      {12, 1280, true, true, false},   // the closing residual add
      {64, 1280, true, false, true},   // large enough for the pool
      {33, 1025, false, true, true},   {3, 31, true, false, true}, {1, 1, true, true, true},
  };
  return all;
}

TEST(NativeEncoderKernels, ResidualNormEveryThreadCountGivesTheReferenceBits) {
  for (const NormCase& c : norm_cases()) {
    SCOPED_TRACE(describe(c));
    NormProblem p(c, 11 + static_cast<uint32_t>(c.cols));
    const auto ref = p.run(0);
    for (int threads : {1, 2, 3, 8}) {
      SCOPED_TRACE("threads=" + std::to_string(threads));
      const auto got = p.run(threads);
      // For a case without delta and bias both sums are empty, and same_bits accepts them as
      // equal.
      EXPECT_TRUE(same_bits(got.first, ref.first));
      EXPECT_TRUE(same_bits(got.second, ref.second));
    }
  }
}

TEST(NativeEncoderKernels, ResidualNormMatchesMlxAddsAndRmsNorm) {
  // Budget: float32 sums of up to 1280 squares, relative to 1 + |value|.
  constexpr float kBudget = 2e-6f;
  for (const NormCase& c : norm_cases()) {
    SCOPED_TRACE(describe(c));
    NormProblem p(c, 5 + static_cast<uint32_t>(c.rows));
    // One thread count is enough here, as the test above ties the others to the same bits.
    const auto got = p.run(8);
    mx::array sum = p.h_array();
    if (c.delta && c.bias) {
      // The grouping matters: h + (delta + bias) can round differently from (h + delta) + bias,
      // and the sum is compared bit for bit below.
      sum = mx::add(sum, mx::add(p.delta_array(), p.bias_array()));
    } else if (c.delta) {
      sum = mx::add(sum, p.delta_array());
    } else if (c.bias) {
      sum = mx::add(sum, p.bias_array());
    }
    if (c.delta || c.bias) {
      EXPECT_TRUE(same_bits(got.first, values_of(sum))) << "the sum is exact";
    }
    if (c.weight) {
      // Without delta and bias, sum is still h, so the norm is taken of h itself. Each row is
      // divided by sqrt(mean of squares + eps) and multiplied by the weight: in the one-column
      // case a value of 3 gives 3 / sqrt(9 + 1e-5), so the result is very close to the weight. The
      // eps must be the one that run() passes.
      EXPECT_LT(worst_error(got.second, values_of(mx::fast::rms_norm(sum, p.weight_array(), 1e-5f))), kBudget);
    }
  }
}

TEST(NativeEncoderKernels, ResidualNormNodeGivesTheKernelBitsAndRefusesMisfits) {
  const NormCase c{12, 40, true, true, true};
  NormProblem p(c, 3);
  const auto ref = p.run(0);
  const mx::Stream s = mx::default_stream(mx::Device::cpu);
  const mx::array h = p.h_array(), delta = p.delta_array(), bias = p.bias_array(), weight = p.weight_array();
  // The counter is compared with a reading taken first, so evaluations from earlier tests do not
  // matter.
  const uint64_t before = residual_rms_norm_eval_count();
  auto both = residual_rms_norm_node(h, &delta, &bias, &weight, 1e-5f, s);
  // With delta or bias and a weight the node has two outputs, the sum first and the normed rows
  // second.
  ASSERT_EQ(both.size(), 2u);
  EXPECT_TRUE(same_bits(values_of(both[0]), ref.first));
  EXPECT_TRUE(same_bits(values_of(both[1]), ref.second));
  // Both outputs come from one evaluation: reading the second one must not run the kernel again.
  EXPECT_EQ(residual_rms_norm_eval_count(), before + 1);
  // A bfloat16 weight is widened; only the normed rows come back without delta and bias.
  auto normed_only = residual_rms_norm_node(both[0], nullptr, nullptr, &weight, 1e-5f, s);
  ASSERT_EQ(normed_only.size(), 1u);
  // Here the input is the sum from the first node, so adding and normalizing in two nodes must
  // give the same bits as doing both in one.
  EXPECT_TRUE(same_bits(values_of(normed_only[0]), ref.second));
  const mx::array weight16 = mx::astype(weight, mx::bfloat16);
  // This node is built for its output count alone and is not evaluated.
  EXPECT_EQ(residual_rms_norm_node(both[0], nullptr, nullptr, &weight16, 1e-5f, s).size(), 1u);

  const mx::array short_bias = mx::zeros({39}, mx::float32);
  const mx::array other_rows = mx::zeros({11, 40}, mx::float32);
  // Three refusals for h of {12, 40}: a call that asks for no output at all, a bias of 39 values
  // for 40 columns, and a delta of 11 rows for 12.
  EXPECT_THROW(residual_rms_norm_node(h, nullptr, nullptr, nullptr, 1e-5f, s), std::invalid_argument);
  EXPECT_THROW(residual_rms_norm_node(h, nullptr, &short_bias, nullptr, 1e-5f, s), std::invalid_argument);
  EXPECT_THROW(residual_rms_norm_node(h, &other_rows, nullptr, &weight, 1e-5f, s), std::invalid_argument);
}

// ---- SwiGLU -------------------------------------------------------------------------------------

std::vector<float> run_swiglu(const std::vector<float>& a, const std::vector<float>& b, int n_threads) {
  // The output takes its length from a, the gate, and b must hold at least as many values. Each
  // element is a * sigmoid(a) * b.
  std::vector<float> out(a.size(), std::nanf(""));
  const auto n = static_cast<int64_t>(a.size());
  n_threads == 0 ? swiglu_ref(a.data(), b.data(), out.data(), n) : swiglu(a.data(), b.data(), out.data(), n, n_threads);
  return out;
}

TEST(NativeEncoderKernels, SwigluEveryThreadCountGivesTheReferenceBitsAndMatchesMlx) {
  // Budget: the polynomial exp (about 1 ulp) against MLX's, through one division and two products.
  constexpr float kBudget = 1e-6f;
  // Lengths from a single value up to 12 rows of 5120. 1025 is one more than 1024 and 8192 * 3 + 5
  // is five more than a multiple of 8192, so work split into round blocks leaves a short
  // remainder.
  for (int64_t n : {1, 7, 31, 1025, 8192 * 3 + 5, 12 * 5120}) {
    SCOPED_TRACE("n=" + std::to_string(n));
    auto a = random_values(static_cast<size_t>(n), 17, 4.0f);
    const auto b = random_values(static_cast<size_t>(n), 18);
    // The clamped ends of exp and both signs of large gates.
    const float ends[] = {-200.0f, -90.0f, -88.0f, 0.0f, 87.0f, 90.0f, 200.0f};
    // Written from the back, so that the extreme gates fall in the last elements, where a short
    // remainder would be: for n = 1025 they fill 1018 to 1024, with -200 at the very end. For n =
    // 1 only -200 fits, and the size check keeps the index from wrapping below zero.
    for (size_t i = 0; i < std::size(ends) && i < a.size(); ++i) a[a.size() - 1 - i] = ends[i];
    const auto ref = run_swiglu(a, b, 0);
    for (int threads : {1, 2, 3, 8}) {
      SCOPED_TRACE("threads=" + std::to_string(threads));
      EXPECT_TRUE(same_bits(run_swiglu(a, b, threads), ref));
    }
    const mx::array av(a.data(), {static_cast<int>(n)}), bv(b.data(), {static_cast<int>(n)});
    const auto want = values_of(mx::multiply(mx::multiply(av, mx::sigmoid(av)), bv));
    // Only the reference is compared with MLX, since the loop above requires the threaded runs to
    // have its bits.
    EXPECT_LT(worst_error(ref, want), kBudget);
  }
}

TEST(NativeEncoderKernels, SwigluNodeGivesTheKernelBitsAndRefusesMisfits) {
  const auto a = random_values(12 * 40, 1, 3.0f), b = random_values(12 * 40, 2);
  const mx::Stream s = mx::default_stream(mx::Device::cpu);
  const uint64_t before = swiglu_eval_count();
  // The gate as a transposed view: the node makes it contiguous first.
  const mx::array gate = mx::transpose(mx::transpose(mx::array(a.data(), {12, 40})));
  const auto got = values_of(swiglu_node(gate, mx::array(b.data(), {12, 40}), s));
  EXPECT_TRUE(same_bits(got, run_swiglu(a, b, 0)));
  // Only the one node read through values_of has run by now; the refused call below would add
  // nothing, as it throws while being built.
  EXPECT_EQ(swiglu_eval_count(), before + 1);
  EXPECT_THROW(swiglu_node(gate, mx::zeros({12, 41}, mx::float32), s), std::invalid_argument);
}

// ---- Bias and GELU ------------------------------------------------------------------------------

std::vector<float> run_bias_gelu(const std::vector<float>& x, const std::vector<float>* bias, int64_t cols,
                                 int n_threads) {
  std::vector<float> out(x.size(), std::nanf(""));
  // The row count is derived, so the length of x has to be a multiple of cols.
  const int64_t rows = static_cast<int64_t>(x.size()) / cols;
  const float* b = bias != nullptr ? bias->data() : nullptr;
  n_threads == 0 ? bias_gelu_ref(x.data(), b, out.data(), rows, cols)
                 : bias_gelu(x.data(), b, out.data(), rows, cols, n_threads);
  return out;
}

// MLX's own operations in the order the binding composes GELU (kelvo_mlx::Array::gelu) after
// adding the bias.
std::vector<float> mlx_bias_gelu(const std::vector<float>& x, const std::vector<float>* bias, int cols) {
  const int rows = static_cast<int>(x.size()) / cols;
  mx::array s(x.data(), {rows, cols});
  // Reshaped to {1, cols} so that the same bias is broadcast over each row.
  if (bias != nullptr) s = mx::add(s, mx::reshape(mx::array(bias->data(), {cols}), {1, cols}));
  // GELU as s * 0.5 * (1 + erf(s / sqrt(2))). The caller compares bits, so the float32 constants
  // and the grouping of the products are part of the expected result: another order may round
  // differently.
  const mx::array e = mx::erf(mx::multiply(s, mx::array(0.70710677f, mx::float32)));
  return values_of(mx::multiply(mx::multiply(s, mx::array(0.5f, mx::float32)),
                                mx::add(e, mx::array(1.0f, mx::float32))));
}

// Same bits, NaN standing for any NaN.
::testing::AssertionResult same_values(const std::vector<float>& got, const std::vector<float>& want,
                                       const std::vector<float>& x) {
  if (got.size() != want.size()) return ::testing::AssertionFailure() << "sizes differ";
  for (size_t i = 0; i < got.size(); ++i) {
    // NaNs can carry different sign and payload bits from one computation to another, so two NaNs
    // count as equal. Everything else is compared by bits, which also tells 0.0 from -0.0.
    const bool both_nan = std::isnan(got[i]) && std::isnan(want[i]);
    if (!both_nan && std::memcmp(&got[i], &want[i], sizeof(float)) != 0) {
      // Reports the input at the same index, so x must be the vector both results were computed
      // from.
      return ::testing::AssertionFailure() << "at " << i << " input " << x[i] << ": " << got[i] << " against " << want[i];
    }
  }
  return ::testing::AssertionSuccess();
}

TEST(NativeEncoderKernels, BiasGeluGivesMlxBitsForEveryThreadCount) {
  struct GeluCase {
    int64_t rows, cols;
    bool bias;
    float sd;
  };
  // The stem's rows, the adapter's, odd widths (the vector tails), and one row of every kind of
  // float: specials, subnormals, erf's saturated tails and exp's clamp near |x| = 13.27.
  const GeluCase cases[] = {{24, 1280, true, 1.0f}, {3, 3072, false, 3.0f}, {5, 1283, true, 30.0f},
                            {7, 31, false, 0.1f},   {1, 9, true, 1.0f},    {2, 4099, false, 8.0f}};
  for (const GeluCase& c : cases) {
    SCOPED_TRACE("rows=" + std::to_string(c.rows) + " cols=" + std::to_string(c.cols) + " bias=" +
                 std::to_string(c.bias));
    auto x = random_values(static_cast<size_t>(c.rows * c.cols), 31 + c.cols, c.sd);
    const auto bias = random_values(static_cast<size_t>(c.cols), 7, 0.5f);
    const float inf = std::numeric_limits<float>::infinity();
    // x * x / 2, the exponent inside erf's tail, is about 87.1 at 13.2, 88.0 at 13.27 and 88.4 at
    // 13.3, so these inputs lie on both sides of the clamp.
    const float specials[] = {0.0f, -0.0f, inf, -inf, std::nanf(""), 1e-45f, -3e-39f, 1e-30f, -1e-20f,
                              13.2f, -13.2f, 13.27f, -13.27f, 13.3f, -13.3f, 1e30f, -1e30f, 5.0f, -5.0f};
    std::mt19937 rng(c.cols);
    for (size_t i = 0; i < x.size(); ++i) {
      // Every 97th element from index 3 takes the next of the 19 specials: index 3 gets 0.0, index
      // 100 gets -0.0, index 197 gets inf. One round ends at index 1749, so the small cases see
      // only the first few.
      if (i % 97 == 3) x[i] = specials[(i / 97) % std::size(specials)];
      // This comes second and wins where both patterns meet, first at index 6502, which is 67 * 97
      // + 3 and also 73 * 89 + 5.
      if (i % 89 == 5) {
        // Any bit pattern.
        const uint32_t bits = rng();
        // Copying the bytes turns the random bits into a float without converting the number, so
        // the result may be a NaN, an infinity or a subnormal.
        std::memcpy(&x[i], &bits, sizeof bits);
      }
    }
    const std::vector<float>* b = c.bias ? &bias : nullptr;
    const auto ref = run_bias_gelu(x, b, c.cols, 0);
    // No error budget here: the reference must give MLX's own bits, and the threaded runs are then
    // compared with the reference.
    EXPECT_TRUE(same_values(ref, mlx_bias_gelu(x, b, static_cast<int>(c.cols)), x));
    for (int threads : {1, 2, 3, 8}) {
      SCOPED_TRACE("threads=" + std::to_string(threads));
      EXPECT_TRUE(same_values(run_bias_gelu(x, b, c.cols, threads), ref, x));
    }
  }
}

TEST(NativeEncoderKernels, BiasGeluNodeGivesTheKernelBitsAndRefusesMisfits) {
  const auto x = random_values(6 * 40, 3, 2.0f), bias = random_values(40, 4);
  const mx::Stream s = mx::default_stream(mx::Device::cpu);
  const uint64_t before = bias_gelu_eval_count();
  // The input as a transposed view: the node makes it contiguous first.
  const mx::array xv = mx::transpose(mx::transpose(mx::array(x.data(), {1, 6, 40})));
  const mx::array bv(bias.data(), {40});
  EXPECT_TRUE(same_bits(values_of(bias_gelu_node(xv, &bv, s)), run_bias_gelu(x, &bias, 40, 0)));
  EXPECT_TRUE(same_bits(values_of(bias_gelu_node(xv, nullptr, s)), run_bias_gelu(x, nullptr, 40, 0)));
  // Two nodes were evaluated, one with the bias and one without.
  EXPECT_EQ(bias_gelu_eval_count(), before + 2);
  const mx::array wrong = mx::zeros({41}, mx::float32);
  EXPECT_THROW(bias_gelu_node(xv, &wrong, s), std::invalid_argument);
}

// ---- One streaming attention step --------------------------------------------------------------

struct AttentionCase {
  // In these cases heads is a multiple of kv_heads, head_dim is even because RoPE rotates pairs,
  // and n_keep lies between 1 and n_held + n_q.
  int32_t heads, kv_heads, n_q, n_held, head_dim, n_keep;
  // k_start is the position of the oldest key. Held rows come first, so with k_start 1000 and 240
  // held rows the new rows start at position 1240.
  uint64_t window, k_start;
  bool biases;
};

std::string describe(const AttentionCase& c) {
  return "heads=" + std::to_string(c.heads) + "/" + std::to_string(c.kv_heads) + " q=" + std::to_string(c.n_q) +
         " held=" + std::to_string(c.n_held) + " d=" + std::to_string(c.head_dim) + " keep=" + std::to_string(c.n_keep) +
         " window=" + std::to_string(c.window) + " k_start=" + std::to_string(c.k_start) +
         " biases=" + std::to_string(c.biases);
}

const std::vector<AttentionCase>& attention_cases() {
  static const std::vector<AttentionCase> all = {
      // The encoder's chunk: 12 new rows after a full 240-row window.
      {32, 32, 12, 240, 64, 240, 240, 1000, true},
      // A first call: no held rows, the window wider and narrower than the rows.
      {4, 4, 13, 0, 64, 13, 240, 0, false},
      {5, 5, 7, 0, 16, 3, 3, 0, true},
      // Grouped heads, odd counts; the kept rows start inside the held ones or the new ones.
      {4, 2, 5, 33, 30, 20, 20, 40, true},
      {3, 1, 6, 10, 8, 4, 4, 7, false},
      {2, 2, 1, 1, 2, 2, 1025, 0, true},
      // A whole input: no window, nothing held, more rows than one job of a chunk takes.
      {4, 2, 150, 0, 64, 1, std::numeric_limits<uint64_t>::max(), 0, true},
      {3, 3, 97, 0, 32, 97, 40, 0, false},
  };
  return all;
}

struct AttentionProblem {
  AttentionCase c;
  std::vector<float> q, k, v, qb, kb, vb, k_held, v_held;

  AttentionProblem(const AttentionCase& ac, uint32_t seed) : c(ac) {
    // Queries are heads * head_dim wide, keys and values only kv_heads * head_dim: with 4 and 2
    // heads of 30 that is 120 against 60.
    const size_t qw = static_cast<size_t>(c.heads) * c.head_dim, kw = static_cast<size_t>(c.kv_heads) * c.head_dim;
    q = random_values(c.n_q * qw, seed);
    k = random_values(c.n_q * kw, seed + 1);
    v = random_values(c.n_q * kw, seed + 2);
    qb = random_values(qw, seed + 3, 0.1f);
    kb = random_values(kw, seed + 4, 0.1f);
    vb = random_values(kw, seed + 5, 0.1f);
    k_held = random_values(static_cast<size_t>(c.n_held) * kw, seed + 6);
    v_held = random_values(k_held.size(), seed + 7);
  }
  uint64_t q_start() const { return c.k_start + static_cast<uint64_t>(c.n_held); }
  // The usual attention factor 1 / sqrt(head_dim), 0.125 for 64; the kernel and the MLX side both
  // take it from here.
  float scale() const { return 1.0f / std::sqrt(static_cast<float>(c.head_dim)); }
  static constexpr float kTheta = 1'000'000.0f;

  struct Out {
    std::vector<float> out, k_window, v_window;
  };
  Out run(int n_threads) const {
    // The kept rows are laid out as [kv_heads, n_keep, head_dim], the order of the slice that the
    // MLX side returns.
    const size_t window_size = static_cast<size_t>(c.kv_heads) * c.n_keep * c.head_dim;
    Out o{std::vector<float>(q.size(), std::nanf("")), std::vector<float>(window_size, std::nanf("")),
          std::vector<float>(window_size, std::nanf(""))};
    EncoderAttentionArgs a;
    a.q = q.data();
    a.k = k.data();
    a.v = v.data();
    if (c.biases) {
      a.q_bias = qb.data();
      a.k_bias = kb.data();
      a.v_bias = vb.data();
    }
    // Null rather than an empty vector's data(), which need not be null, so that a first call
    // clearly has no held rows.
    a.k_held = c.n_held > 0 ? k_held.data() : nullptr;
    a.v_held = c.n_held > 0 ? v_held.data() : nullptr;
    a.out = o.out.data();
    a.k_window = o.k_window.data();
    a.v_window = o.v_window.data();
    a.n_heads = c.heads;
    a.n_kv_heads = c.kv_heads;
    a.n_q = c.n_q;
    a.n_held = c.n_held;
    a.head_dim = c.head_dim;
    a.n_keep = c.n_keep;
    // New queries and new keys are rotated from the same position, the one after the held rows.
    // Held keys are passed as they are kept, already rotated.
    a.rope_offset = q_start();
    a.q_start = q_start();
    a.k_start = c.k_start;
    a.window = c.window;
    a.rope_theta = kTheta;
    a.scale = scale();
    n_threads == 0 ? encoder_attention_ref(a) : encoder_attention(a, n_threads);
    return o;
  }

  mx::array rows(const std::vector<float>& a, int heads) const {
    return mx::array(a.data(), {c.n_q, heads * c.head_dim}, mx::float32);
  }
  mx::array held(const std::vector<float>& a) const {
    // Held rows have the head axis before the row axis, unlike new rows, which come as [rows,
    // heads * head_dim].
    return mx::array(a.data(), {1, c.kv_heads, c.n_held, c.head_dim}, mx::float32);
  }
  // New rows (+ bias) as [1, heads, T, D], RoPE'd by MLX when asked.
  mx::array heads_of(const std::vector<float>& a, const std::vector<float>& bias, int heads, bool rope) const {
    mx::array x = rows(a, heads);
    // The bias belongs to the projection, so it is added before the rotation; adding it afterwards
    // would give different keys and queries.
    if (c.biases) x = mx::add(x, mx::array(bias.data(), {heads * c.head_dim}, mx::float32));
    // RoPE takes positions from the second last axis, so rows must be moved behind heads before it
    // is applied.
    x = mx::transpose(mx::reshape(x, {1, c.n_q, heads, c.head_dim}), {0, 2, 1, 3});
    if (rope) x = mx::fast::rope(x, c.head_dim, true, kTheta, 1.0f, static_cast<int>(q_start()));
    return x;
  }

  // MLX's RoPE, the joined keys and values, attention with the window as a mask, the kept rows.
  Out mlx_oracle() const {
    // Values are not rotated; only queries and keys carry a position.
    mx::array qr = heads_of(q, qb, c.heads, true), kr = heads_of(k, kb, c.kv_heads, true),
              vr = heads_of(v, vb, c.kv_heads, false);
    if (c.n_held > 0) {
      // Held rows go in front because they are older: index j on axis 2 then stands for position
      // k_start + j.
      kr = mx::concatenate({held(k_held), kr}, 2);
      vr = mx::concatenate({held(v_held), vr}, 2);
    }
    const int32_t n_k = c.n_held + c.n_q;
    // The mask is added to the scores, so minus infinity shuts a key out and 0 lets it through.
    std::vector<float> mask(static_cast<size_t>(c.n_q) * n_k, -std::numeric_limits<float>::infinity());
    for (int32_t i = 0; i < c.n_q; ++i) {
      for (int32_t j = 0; j < n_k; ++j) {
        const uint64_t qp = q_start() + i, kp = c.k_start + j;
        // A query sees itself and the window - 1 positions before it: at position 1240 with a
        // window of 240, keys 1001 to 1240. kp <= qp is tested first because the unsigned
        // difference would wrap for later keys. The lower limit of 1 lets a row always see itself,
        // so the softmax never has only minus infinities.
        if (kp <= qp && qp - kp < std::max<uint64_t>(c.window, 1)) mask[static_cast<size_t>(i) * n_k + j] = 0.0f;
      }
    }
    const mx::array m(mask.data(), {1, 1, c.n_q, n_k}, mx::float32);
    mx::array y = mx::fast::scaled_dot_product_attention(qr, kr, vr, scale(), "", m);
    y = mx::reshape(mx::transpose(y, {0, 2, 1, 3}), {c.n_q, c.heads * c.head_dim});
    // The last n_keep of the joined rows. With 33 held, 5 new and 20 kept the slice starts at row
    // 18, inside the held rows; with 10, 6 and 4 it starts at row 12, inside the new ones.
    const mx::Shape from = {0, 0, n_k - c.n_keep, 0}, to = {1, c.kv_heads, n_k, c.head_dim};
    return {values_of(y), values_of(mx::slice(kr, from, to)), values_of(mx::slice(vr, from, to))};
  }
};

TEST(NativeEncoderKernels, AttentionEveryThreadCountGivesTheReferenceBits) {
  for (const AttentionCase& c : attention_cases()) {
    SCOPED_TRACE(describe(c));
    AttentionProblem p(c, 23 + static_cast<uint32_t>(c.n_held));
    const auto ref = p.run(0);
    for (int threads : {1, 2, 3, 8}) {
      SCOPED_TRACE("threads=" + std::to_string(threads));
      const auto got = p.run(threads);
      EXPECT_TRUE(same_bits(got.out, ref.out));
      EXPECT_TRUE(same_bits(got.k_window, ref.k_window));
      EXPECT_TRUE(same_bits(got.v_window, ref.v_window));
    }
  }
}

TEST(NativeEncoderKernels, AttentionMatchesMlxRopeAttentionAndJoinedWindow) {
  // Budgets: angles near position 1250 are rounded to float32 by MLX and kept in double here
  // (about 1e-4 rad apart); values are copied exactly.
  constexpr float kRopeBudget = 5e-4f;
  for (const AttentionCase& c : attention_cases()) {
    SCOPED_TRACE(describe(c));
    AttentionProblem p(c, 31 + static_cast<uint32_t>(c.head_dim));
    const auto got = p.run(8);
    const auto want = p.mlx_oracle();
    EXPECT_LT(worst_error(got.out, want.out), kRopeBudget);
    EXPECT_LT(worst_error(got.k_window, want.k_window), kRopeBudget);
    // Each kept value is either a held one copied over or a single float32 sum of value and bias,
    // so there is no rounding to allow for.
    EXPECT_TRUE(same_bits(got.v_window, want.v_window));
  }
}

// Streaming equals whole: a whole input attended in one step gives, row for row, the bits of the
// same rows streamed in chunks whose steps keep every earlier row as their window.
TEST(NativeEncoderKernels, AttentionOfAWholeInputEqualsItsStreamedChunks) {
  constexpr int32_t kRows = 140, kHeads = 4, kKvHeads = 2, kDim = 64;
  // The whole input keeps one row, the least that is accepted, since only its attention output is
  // used. The unlimited window lets each row see all rows before it.
  const AttentionCase whole_case{kHeads, kKvHeads, kRows, 0, kDim, 1, std::numeric_limits<uint64_t>::max(), 0, true};
  const AttentionProblem whole(whole_case, 77);
  const auto expected = whole.run(8).out;
  const size_t q_width = static_cast<size_t>(kHeads) * kDim, kv_width = static_cast<size_t>(kKvHeads) * kDim;
  std::vector<float> k_held, v_held, streamed;
  int32_t done = 0;
  // The chunks add up to 140, so they start at rows 0, 13, 14, 54 and 61.
  for (int32_t chunk : {13, 1, 40, 7, 79}) {
    // All earlier rows are held and k_start stays 0, so the new rows start at position done, just
    // where they stand in the whole input. Keeping done + chunk rows passes everything on to the
    // next step.
    const AttentionCase c{kHeads, kKvHeads, chunk, done, kDim, done + chunk, std::numeric_limits<uint64_t>::max(),
                          0, true};
    // The seed does not matter, because all eight drawn vectors are replaced below.
    AttentionProblem p(c, 1);
    const auto rows = [&](const std::vector<float>& all, size_t width) {
      return std::vector<float>(all.begin() + static_cast<std::ptrdiff_t>(done * width),
                                all.begin() + static_cast<std::ptrdiff_t>((done + chunk) * width));
    };
    p.q = rows(whole.q, q_width);
    p.k = rows(whole.k, kv_width);
    p.v = rows(whole.v, kv_width);
    p.qb = whole.qb;
    p.kb = whole.kb;
    p.vb = whole.vb;
    p.k_held = k_held;
    p.v_held = v_held;
    // The thread count changes between steps, 3, 8, 3, 3, 8, so the bits must not depend on how
    // many threads produced the held rows.
    const auto out = p.run(done % 2 == 0 ? 3 : 8);
    streamed.insert(streamed.end(), out.out.begin(), out.out.end());
    // The kept keys already contain bias and rotation and go back unchanged as the next step's
    // held keys. After the first chunk these are 13 rows, matching the n_held of the second.
    k_held = out.k_window;
    v_held = out.v_window;
    done += chunk;
  }
  // Guards the chunk list: a sum other than kRows would compare different numbers of rows.
  ASSERT_EQ(done, kRows);
  EXPECT_TRUE(same_bits(streamed, expected));
}

TEST(NativeEncoderKernels, AttentionNodeGivesTheKernelBitsAndRefusesMisfits) {
  const AttentionCase c{4, 2, 5, 33, 30, 20, 20, 40, true};
  AttentionProblem p(c, 9);
  const auto ref = p.run(0);
  const mx::Stream s = mx::default_stream(mx::Device::cpu);
  const mx::array q = p.rows(p.q, 4), k = p.rows(p.k, 2), v = p.rows(p.v, 2);
  const mx::array qb(p.qb.data(), {120}), kb(p.kb.data(), {60}), vb(p.vb.data(), {60});
  // The held values as a view of a longer window, as a slice of the kept rows hands them over.
  const mx::array k_held = p.held(p.k_held);
  const mx::array v_longer = mx::concatenate({mx::zeros({1, 2, 3, 30}, mx::float32), p.held(p.v_held)}, 2);
  // Rows 3 to 35 are the 33 held ones. The heads in this view lie 36 rows apart instead of 33, so
  // reading it as packed memory would give the second head wrong values.
  const mx::array v_held = mx::slice(v_longer, {0, 0, 3, 0}, {1, 2, 36, 30});
  EncoderAttentionParams params;
  params.n_heads = 4;
  params.n_keep = 20;
  // 40 + 33 = 73, the position of the first new row, serves for both the rotation and the window.
  params.rope_offset = params.q_start = p.q_start();
  params.k_start = 40;
  params.window = 20;
  params.rope_theta = AttentionProblem::kTheta;
  params.scale = p.scale();
  const uint64_t before = encoder_attention_eval_count();
  auto outs = encoder_attention_node(q, k, v, &qb, &kb, &vb, &k_held, &v_held, params, s);
  ASSERT_EQ(outs.size(), 3u);
  EXPECT_EQ(outs[0].shape(), (mx::Shape{5, 120}));
  EXPECT_EQ(outs[1].shape(), (mx::Shape{1, 2, 20, 30}));
  EXPECT_TRUE(same_bits(values_of(outs[0]), ref.out));
  EXPECT_TRUE(same_bits(values_of(outs[1]), ref.k_window));
  EXPECT_TRUE(same_bits(values_of(outs[2]), ref.v_window));
  // Reading three outputs must still have run the kernel just once.
  EXPECT_EQ(encoder_attention_eval_count(), before + 1);

  struct Misfit {
    const char* what;
    EncoderAttentionParams p;
    const mx::array* k_held;
    const mx::array* v_held;
    mx::array k;
  };
  EncoderAttentionParams keep_zero = params, keep_past = params, heads3 = params, heads8 = params;
  keep_zero.n_keep = 0;
  // 33 held and 5 new rows make 38, so 39 is one more than there are to keep.
  keep_past.n_keep = 39;
  heads3.n_heads = 3;  // 120 / 3 = 40 wide, 60 is no multiple
  heads8.n_heads = 8;  // head dim 15: odd
  const std::vector<Misfit> misfits = {
      {"no kept rows", keep_zero, &k_held, &v_held, k},
      {"more kept rows than rows", keep_past, &k_held, &v_held, k},
      {"held keys without values", params, &k_held, nullptr, k},
      {"key width not in heads", heads3, nullptr, nullptr, k},
      {"odd head dim", heads8, nullptr, nullptr, k},
      {"row counts differ", params, nullptr, nullptr, mx::zeros({4, 60}, mx::float32)},
  };
  for (const Misfit& m : misfits) {
    SCOPED_TRACE(m.what);
    // Biases are left out throughout, so none of these refusals can come from them.
    EXPECT_THROW(encoder_attention_node(q, m.k, v, nullptr, nullptr, nullptr, m.k_held, m.v_held, m.p, s),
                 std::invalid_argument);
  }
}

}  // namespace
}  // namespace kelvo_mlx_sys
