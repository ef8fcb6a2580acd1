// The refined model's products through the binding: the 6-bit affine and F16/BF16 dense
// primitives against MLX's own quantized_matmul, dequantize and matmul.
#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "kelvo_mlx/quantized.h"
#include "kelvo_mlx_sys/int16_affine.h"
#include "kelvo_mlx_sys/half_dense.h"
#include "kelvo_mlx_sys/q6_affine.h"
#include "kelvo_mlx_sys/refined_primitives.h"

namespace kelvo_mlx {
namespace {

namespace mx = mlx::core;
namespace sys = kelvo_mlx_sys;

// Compares the 6-bit affine and half-precision dense products with MLX's own results on the same
// arrays. Fixtures are quantized and evaluated by MLX, the binding computes the product, and
// error_over_terms measures the distance to MLX's answer, since the two may add the terms in
// different orders. The native kernels are also called directly on the same memory with several
// thread counts and must give the binding's exact bytes. Evaluation counters are read before and
// after a product to show whether the native primitive ran; because MLX evaluates lazily, the
// count is checked only after the values have been read.
Stream cpu() { return Stream::default_cpu(); }

// A 6-bit matrix made by MLX's own quantizer from random weights.
struct Q6Fixture {
  // w holds the packed 6-bit values in 32-bit words, so a row of 128 values takes 128 * 6 / 32 =
  // 24 words. scales and biases have one entry per group and row, [out_dim, in_dim / group_size].
  mx::array w, scales, biases;
  int group_size;
};

Q6Fixture make_q6(int out_dim, int in_dim, int group_size, uint64_t seed, mx::Dtype param_type) {
  auto dense = mx::random::normal({out_dim, in_dim}, mx::float32, 0.0f, 0.05f, mx::random::key(seed));
  auto q = mx::quantize(dense, group_size, 6, "affine");
  // The parameters are rounded to the requested type before either side sees them, so this
  // rounding is common to both products and is no part of the measured error.
  auto s = mx::astype(q[1], param_type);
  auto b = mx::astype(q[2], param_type);
  // Evaluated here because q6_direct reads the buffers through data(), which needs an evaluated
  // array.
  mx::eval({q[0], s, b});
  return {q[0], s, b, group_size};
}

QuantizedMatrix matrix_of(const Q6Fixture& f) {
  return std::move(QuantizedMatrix::from_parts_q6_affine(Array(f.w), Array(f.scales), Array(f.biases),
                                                         f.group_size, 6))
      .value();
}

mx::array random_weight(int out_dim, int in_dim, uint64_t seed, mx::Dtype type) {
  auto w = mx::astype(mx::random::normal({out_dim, in_dim}, mx::float32, 0.0f, 0.05f, mx::random::key(seed)),
                      type);
  // Evaluated because the dense test hands the raw data pointer to the kernel.
  mx::eval(w);
  return w;
}

Array random_input(std::vector<int32_t> shape, uint64_t seed) {
  auto x = mx::random::normal(mx::Shape(shape.begin(), shape.end()), mx::float32, mx::random::key(seed));
  // The direct kernel calls read this array through data(), so it has to be evaluated before it is
  // wrapped.
  mx::eval(x);
  return Array(x);
}

// Goes through float32 so that results of any float type can be compared. The copy takes size()
// elements in storage order, so the array passed in should be laid out row by row, as the products
// and fixture parameters used here are.
std::vector<float> values(mx::array a) {
  a = mx::astype(a, mx::float32);
  mx::eval(a);
  return std::vector<float>(a.data<float>(), a.data<float>() + a.size());
}

// Largest |ours - oracle| relative to sum |x| * |w| of the same output (the float32 expansion
// of the matrix): robust where outputs cancel to nearly zero.
double error_over_terms(const std::vector<float>& ours, const std::vector<float>& oracle, const mx::array& x,
                        const mx::array& dense_f32) {
  // Has the same [rows, out_dim] order as the product, so index i names the same output in all
  // three arrays.
  const auto terms = values(mx::matmul(mx::abs(x), mx::transpose(mx::abs(dense_f32))));
  double worst = 0;
  for (size_t i = 0; i < ours.size(); ++i) {
    // With x = (1, -1) and weights (0.5, 0.5) the output is 0 but the terms sum to 1, so an error
    // of 1e-7 counts as 1e-7 and not as an unbounded ratio. The floor of 1e-12 avoids dividing by
    // zero when every term is zero.
    worst = std::max(worst, std::fabs(double(ours[i]) - oracle[i]) / std::max(1e-12, double(terms[i])));
  }
  return worst;
}

// float32 accumulation in another order than MLX's over up to 1280 terms.
constexpr double kTermBudget = 2e-6;

struct Q6Case {
  int out_dim, in_dim, group_size, rows;
  mx::Dtype param_type;
};

std::string name_of(const Q6Case& c) {
  return "out=" + std::to_string(c.out_dim) + " in=" + std::to_string(c.in_dim) +
         " G=" + std::to_string(c.group_size) + " rows=" + std::to_string(c.rows);
}

// Runs the native kernel on the fixture's evaluated arrays directly, on `threads` threads.
std::vector<float> q6_direct(const Q6Fixture& f, const mx::array& x, int threads) {
  sys::Q6AffineWeights w;
  // The kernel takes the packed words as bytes. These are borrowed pointers, so the fixture must
  // stay alive during the call.
  w.w = reinterpret_cast<const uint8_t*>(f.w.data<uint32_t>());
  w.scales = f.scales.data<void>();
  w.biases = f.biases.data<void>();
  // Any type other than the two half formats is passed as F32, so fixtures must use one of these
  // three types for their parameters.
  w.scale_type = f.scales.dtype() == mx::float16    ? sys::ScaleType::F16
                 : f.scales.dtype() == mx::bfloat16 ? sys::ScaleType::BF16
                                                    : sys::ScaleType::F32;
  w.out_dim = f.w.shape(0);
  // Turns 32-bit words back into 6-bit values: 32 / 6 = 16 / 3 per word, so 24 words give 128. The
  // multiplication has to come first, since 16 / 3 alone would truncate to 5.
  w.in_dim = f.w.shape(1) * 16 / 3;
  w.group_size = f.group_size;
  const int64_t rows = x.size() / w.in_dim;
  // Filled with NaN so that an output the kernel leaves unwritten cannot match the computed
  // product in the byte comparison.
  std::vector<float> out(rows * w.out_dim, std::nanf(""));
  // in_dim and out_dim are also passed as the row strides, meaning rows without gaps. EXPECT is
  // used because ASSERT returns without a value and so cannot stand in a function that returns
  // one.
  EXPECT_TRUE(sys::q6_affine_matmul(w, x.data<float>(), w.in_dim, rows, out.data(), w.out_dim, threads).ok());
  return out;
}

TEST(RefinedProduct, SixBitMatchesMlxQuantizedMatmulOnEveryPathAndThreadCount) {
  // Held to the MLX oracle at float32's tolerance: the float32 products.
  const kelvo_mlx_sys::ActivationsScope float32_products(true);
  // Mixes single rows, small batches and 438 rows with odd output counts and all three parameter
  // types. Each input width must be a multiple of its group size.
  const std::vector<Q6Case> cases = {
      {33, 1280, 64, 1, mx::float16},   {31, 1280, 64, 3, mx::bfloat16}, {33, 1024, 64, 17, mx::float16},
      {21, 1280, 64, 438, mx::float16}, {7, 96, 32, 3, mx::float32},     {17, 384, 128, 17, mx::bfloat16},
      {1025, 128, 128, 1, mx::float16}, {9, 160, 32, 9, mx::float16},
  };
  for (const Q6Case& c : cases) {
    SCOPED_TRACE(name_of(c));
    Q6Fixture f = make_q6(c.out_dim, c.in_dim, c.group_size, 7 + c.in_dim, c.param_type);
    QuantizedMatrix m = matrix_of(f);
    // The width is not passed to the matrix; it has to be recovered from the packed row length.
    EXPECT_EQ(m.in_dim(), c.in_dim);
    Array x = random_input({c.rows, c.in_dim}, 11 + c.rows);
    const uint64_t evals_before = sys::q6_affine_primitive_eval_count();
    auto ours = x.quantized_matmul_q6_affine(m, cpu());
    ASSERT_TRUE(ours.ok()) << ours.error().detail;
    EXPECT_EQ(ours->shape(), (std::vector<int32_t>{c.rows, c.out_dim}));
    // Reading the values evaluates the graph, so the counter can be checked only after this line.
    auto ours_v = ours->astype(DType::Float32, cpu())->to_vec_f32();
    ASSERT_TRUE(ours_v.ok()) << ours_v.error().detail;
    // The product went through the native primitive, once.
    EXPECT_EQ(sys::q6_affine_primitive_eval_count(), evals_before + 1);
    const auto oracle =
        values(mx::quantized_matmul(x.raw(), f.w, f.scales, f.biases, true, c.group_size, 6, "affine"));
    const auto dense =
        mx::dequantize(f.w, f.scales, f.biases, c.group_size, 6, "affine", std::nullopt, mx::float32);
    EXPECT_LT(error_over_terms(*ours_v, oracle, x.raw(), dense), kTermBudget);
    // The direct kernel writes float32, so its bytes can be compared only with a result that was
    // not rounded to a narrower type.
    if (ours->raw().dtype() == mx::float32) {
      for (int threads : {1, 2, 3, 8}) {
        const auto direct = q6_direct(f, x.raw(), threads);
        // Splitting the work over more threads must not change the order in which one output's
        // terms are added, or the last bits would differ.
        EXPECT_EQ(std::memcmp(direct.data(), ours_v->data(), direct.size() * sizeof(float)), 0)
            << threads << " threads";
      }
    }
  }
}

TEST(RefinedProduct, SixBitExpansionMatchesMlxDequantize) {
  // Held to the MLX oracle at float32's tolerance: the float32 products.
  const kelvo_mlx_sys::ActivationsScope float32_products(true);
  // Unit input rows read our expansion of the matrix back column by column (128 rows: the
  // blocked path; one row at a time: the matrix-vector path). MLX's dequantize with unit scales
  // and zero biases gives the unpacked integers, so the two unpackings must agree exactly and
  // every weight must be fma(q, s, b) in float32.
  for (mx::Dtype t : {mx::float16, mx::bfloat16}) {
    Q6Fixture f = make_q6(5, 128, 64, 3, t);
    QuantizedMatrix m = matrix_of(f);
    auto d = m.dequantize_q6_affine(cpu());
    ASSERT_TRUE(d.ok()) << d.error().detail;
    EXPECT_EQ(d->shape(), (std::vector<int32_t>{5, 128}));
    EXPECT_EQ(d->raw().dtype(), t);  // MLX's default: the scales' type
    EXPECT_TRUE(mx::array_equal(d->raw(), mx::dequantize(f.w, f.scales, f.biases, 64, 6)).item<bool>());
    // Five rows of 128 values in groups of 64 need [5, 2] scales and biases. With ones and zeros,
    // q * 1 + 0 leaves the packed integers 0 to 63, which float32 holds exactly.
    const auto q = values(mx::dequantize(f.w, mx::ones({5, 2}), mx::zeros({5, 2}), 64, 6));
    const auto s = values(f.scales);
    const auto b = values(f.biases);
    // 128 rows make one pass over the whole identity matrix; 1 row makes 128 passes, k0 being the
    // column read each time.
    for (int rows : {128, 1}) {
      for (int k0 = 0; k0 < 128; k0 += rows) {
        // Input row i has its single 1 at column k0 + i. The other terms are exact zeros, so the
        // output is that column of the matrix without any summation error.
        auto eye = mx::slice(mx::eye(128, mx::float32), {k0, 0}, {k0 + rows, 128});
        auto y = Array(eye).quantized_matmul_q6_affine(m, cpu());
        ASSERT_TRUE(y.ok());
        const auto got = values(y->raw());  // [rows, 5]
        for (int i = 0; i < rows; ++i) {
          for (int r = 0; r < 5; ++r) {
            const int c = k0 + i;
            // Row 2, column 70 uses q[2 * 128 + 70] = q[326] and, as 70 / 64 = 1, entry 2 * 2 + 1
            // = 5 of the scales and biases. fma rounds once; a separate product and sum would
            // round twice and could miss the exact match.
            const float want = std::fma(q[r * 128 + c], s[r * 2 + c / 64], b[r * 2 + c / 64]);
            ASSERT_EQ(got[i * 5 + r], want) << "row " << r << " column " << c;
          }
        }
      }
    }
  }
}

struct DenseCase {
  int out_dim, in_dim, rows;
  mx::Dtype type;
};

TEST(RefinedProduct, HalfDenseMatchesMlxMatmulOfTheFloat32Weights) {
  // A dense weight has no groups, so widths such as 1025, 257 and 5 are allowed and exercise
  // lengths that are not a multiple of a vector width.
  const std::vector<DenseCase> cases = {
      {33, 1025, 1, mx::float16},   {31, 1280, 3, mx::bfloat16}, {1025, 33, 17, mx::float16},
      {21, 257, 438, mx::bfloat16}, {16, 16, 9, mx::float16},    {7, 5, 438, mx::float16},
  };
  for (const DenseCase& c : cases) {
    SCOPED_TRACE("out=" + std::to_string(c.out_dim) + " in=" + std::to_string(c.in_dim) +
                 " rows=" + std::to_string(c.rows));
    const mx::array w = random_weight(c.out_dim, c.in_dim, 5 + c.in_dim, c.type);
    Array x = random_input({c.rows, c.in_dim}, 3 + c.rows);
    const uint64_t evals_before = sys::half_dense_primitive_eval_count();
    auto ours = x.matmul_transposed_half(Array(w), cpu());
    ASSERT_TRUE(ours.ok()) << ours.error().detail;
    EXPECT_EQ(ours->shape(), (std::vector<int32_t>{c.rows, c.out_dim}));
    // The half-precision weight must not narrow the result of a float32 input.
    EXPECT_EQ(*ours->dtype(), DType::Float32);
    const auto ours_v = *ours->to_vec_f32();
    EXPECT_EQ(sys::half_dense_primitive_eval_count(), evals_before + 1);
    // Every float16 and bfloat16 value is exact in float32, so widening the weights adds no error
    // to the reference.
    const mx::array w32 = mx::astype(w, mx::float32);
    const auto oracle = values(mx::matmul(x.raw(), mx::transpose(w32)));
    EXPECT_LT(error_over_terms(ours_v, oracle, x.raw(), w32), kTermBudget);
    for (int threads : {1, 2, 3, 8}) {
      // Borrows the weight's buffer, which random_weight has already evaluated; w has to outlive
      // the kernel calls.
      sys::HalfDenseWeights hw{w.data<uint16_t>(),
                               c.type == mx::float16 ? sys::HalfType::F16 : sys::HalfType::BF16, c.out_dim,
                               c.in_dim};
      std::vector<float> direct(c.rows * c.out_dim);
      ASSERT_TRUE(sys::half_dense_matmul(hw, x.raw().data<float>(), c.in_dim, c.rows, direct.data(),
                                         c.out_dim, threads)
                      .ok());
      // Checks both that the binding adds nothing to the kernel's result and that the thread count
      // does not alter it.
      EXPECT_EQ(std::memcmp(direct.data(), ours_v.data(), direct.size() * sizeof(float)), 0)
          << threads << " threads";
    }
  }
}

TEST(RefinedProduct, LeadingAxesViewsAndOutputTypes) {
  // Held to the MLX oracle at float32's tolerance: the float32 products.
  const kelvo_mlx_sys::ActivationsScope float32_products(true);
  Q6Fixture f = make_q6(9, 128, 64, 3, mx::float16);
  QuantizedMatrix m = matrix_of(f);
  // [2, 3, 128] keeps its leading axes; a float16 input gives MLX's float16 result.
  Array x = random_input({2, 3, 128}, 5);
  auto y = x.quantized_matmul_q6_affine(m, cpu());
  ASSERT_TRUE(y.ok());
  EXPECT_EQ(y->shape(), (std::vector<int32_t>{2, 3, 9}));
  auto xh = x.astype(DType::Float16, cpu());
  auto yh = xh->quantized_matmul_q6_affine(m, cpu());
  ASSERT_TRUE(yh.ok());
  // Only the type is asked for. MLX knows it when the graph is built, so neither product has to be
  // evaluated.
  EXPECT_EQ(yh->raw().dtype(), mx::quantized_matmul(xh->raw(), f.w, f.scales, f.biases, true, 64, 6).dtype());
  // A transposed (non-contiguous) input is made contiguous first.
  Array xt = random_input({128, 4}, 6);
  // Gives a [4, 128] view whose neighbouring row elements lie 4 apart in memory; read as if
  // contiguous, the values would be in the wrong order.
  auto t = xt.transpose(cpu());
  auto yt = t->quantized_matmul_q6_affine(m, cpu());
  ASSERT_TRUE(yt.ok());
  const auto oracle = values(mx::quantized_matmul(t->raw(), f.w, f.scales, f.biases, true, 64, 6));
  const auto dense = mx::dequantize(f.w, f.scales, f.biases, 64, 6, "affine", std::nullopt, mx::float32);
  EXPECT_LT(error_over_terms(values(yt->raw()), oracle, t->raw(), dense), kTermBudget);
  // The dense product of a float16 input and weight is float16, of float32 and bfloat16 float32.
  const mx::array w = random_weight(4, 32, 1, mx::bfloat16);
  auto xs = random_input({2, 1, 32}, 2);
  auto yd = xs.matmul_transposed_half(Array(w), cpu());
  ASSERT_TRUE(yd.ok());
  EXPECT_EQ(yd->shape(), (std::vector<int32_t>{2, 1, 4}));
  EXPECT_EQ(*yd->dtype(), DType::Float32);
  const mx::array wh = random_weight(4, 32, 1, mx::float16);
  // Both operands have to be float16 for a float16 result; the bfloat16 weight above with a
  // float32 input gives float32.
  auto yhh = xs.astype(DType::Float16, cpu())->matmul_transposed_half(Array(wh), cpu());
  ASSERT_TRUE(yhh.ok());
  EXPECT_EQ(*yhh->dtype(), DType::Float16);
  // An empty batch gives an empty result without reaching the kernel.
  const uint64_t evals_before = sys::q6_affine_primitive_eval_count();
  // Zero rows of the right width: the shape check still applies and the result is [0, 9], one
  // column per matrix row.
  auto empty = Array(mx::zeros({0, 128})).quantized_matmul_q6_affine(m, cpu());
  ASSERT_TRUE(empty.ok()) << empty.error().detail;
  EXPECT_EQ(empty->shape(), (std::vector<int32_t>{0, 9}));
  EXPECT_TRUE(empty->to_vec_f32()->empty());
  EXPECT_EQ(sys::q6_affine_primitive_eval_count(), evals_before);
  // A weight that is a transposed view is laid out row by row before the kernel reads it.
  const mx::array wt = mx::transpose(random_weight(32, 4, 9, mx::float16));
  // wt is a [4, 32] view of memory laid out as [32, 4], so handing its pointer to the kernel
  // unchanged would mix up rows and columns.
  auto yv = xs.matmul_transposed_half(Array(wt), cpu());
  ASSERT_TRUE(yv.ok()) << yv.error().detail;
  const mx::array wt32 = mx::astype(wt, mx::float32);
  const auto oracle_v = values(mx::matmul(xs.raw(), mx::transpose(wt32)));
  // Dropping the middle axis of length 1 gives [2, 4] terms, the same eight outputs in the same
  // order as the [2, 1, 4] product.
  EXPECT_LT(error_over_terms(values(yv->raw()), oracle_v, mx::reshape(xs.raw(), {2, 32}), wt32), kTermBudget);
}

TEST(RefinedProduct, MisfitsAreErrorsBeforeAnyNodeIsMade) {
  Q6Fixture f = make_q6(8, 128, 64, 4, mx::float16);
  QuantizedMatrix m = matrix_of(f);
  const uint64_t q6_before = sys::q6_affine_primitive_eval_count();
  const uint64_t half_before = sys::half_dense_primitive_eval_count();
  // Holds each finished result with its expected context, so that all calls are made first and
  // checked in one loop.
  struct Bad {
    const char* what;
    MlxResult<Array> result;
    const char* context;
  };
  auto wrong_group =
      QuantizedMatrix::from_parts_q6_affine(Array(f.w), Array(f.scales), Array(f.biases), 32, 6);
  // The constructor accepts this because it checks the parameters alone. The scales are [8, 2],
  // while group 32 over a width of 128 would need [8, 4], and that is found only when the matrix
  // is used.
  ASSERT_TRUE(wrong_group.ok());
  // from_parts_q6_affine refuses 4 bits, as checked at the end of this test, so the unchecked
  // constructor is the way to reach the product's own parameter check.
  const QuantizedMatrix bad_bits =
      QuantizedMatrix::unchecked_for_tests(Array(f.w), Array(f.scales), Array(f.biases), 64, 4);
  std::vector<Bad> bad;
  // Has to stay the first entry: the check of the detail text after the loop reads bad[0].
  bad.push_back({"input width 96 against 128", random_input({1, 96}, 1).quantized_matmul_q6_affine(m, cpu()),
                 "mlx_quantized_matmul"});
  bad.push_back({"scales of group 64 read as group 32",
                 random_input({1, 128}, 1).quantized_matmul_q6_affine(*wrong_group, cpu()),
                 "mlx_quantized_matmul"});
  bad.push_back({"a 4-bit matrix", random_input({1, 128}, 1).quantized_matmul_q6_affine(bad_bits, cpu()),
                 "Array::quantized_matmul_q6_affine params"});
  // mx::zeros makes float32 by default, and this product takes only the two half types as weights.
  bad.push_back({"float32 dense weight",
                 random_input({1, 32}, 1).matmul_transposed_half(Array(mx::zeros({4, 32})), cpu()),
                 "mlx_matmul"});
  bad.push_back(
      {"dense width 32 against 16",
       random_input({1, 16}, 1).matmul_transposed_half(Array(random_weight(4, 32, 1, mx::float16)), cpu()),
       "mlx_matmul"});
  bad.push_back({"integer input",
                 Array(mx::zeros({1, 32}, mx::int32))
                     .matmul_transposed_half(Array(random_weight(4, 32, 1, mx::float16)), cpu()),
                 "mlx_matmul"});
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.what);
    ASSERT_FALSE(b.result.ok());
    EXPECT_EQ(b.result.error().context, b.context);
  }
  // The message must name the width the matrix expects, so a caller can see which side is wrong.
  EXPECT_NE(bad[0].result.error().detail.find("does not end in the matrix's input width 128"),
            std::string::npos)
      << bad[0].result.error().detail;
  auto refused = QuantizedMatrix::from_parts_q6_affine(Array(f.w), Array(f.scales), Array(f.biases), 64, 4);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().context, "QuantizedMatrix::from_parts_q6_affine params");
  // Neither counter may have moved, so none of the refused calls reached a native kernel.
  EXPECT_EQ(sys::q6_affine_primitive_eval_count(), q6_before);
  EXPECT_EQ(sys::half_dense_primitive_eval_count(), half_before);
}

}  // namespace
}  // namespace kelvo_mlx
