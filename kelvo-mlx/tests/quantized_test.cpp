#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>

#include <mlx/mlx.h>

#include "kelvo_mlx/quantized.h"
#include "kelvo_mlx_sys/int16_affine.h"
#include "kelvo_mlx_sys/q4_affine_primitive.h"

namespace kelvo_mlx {
namespace {

namespace mx = mlx::core;

Stream cpu() { return Stream::default_cpu(); }

// A 4-bit matrix made by MLX's own quantizer from random weights, scales and biases stored as
// BF16 (as in the weight files).
struct Q4Fixture {
  mx::array w, scales, biases;
  int group_size;
};

Q4Fixture make_q4(int out_dim, int in_dim, int group_size, uint64_t seed,
                  mx::Dtype param_type = mx::bfloat16) {
  auto key = mx::random::key(seed);
  auto dense = mx::random::normal({out_dim, in_dim}, mx::float32, 0.0f, 0.05f, key);
  auto q = mx::quantize(dense, group_size, 4, "affine");
  auto s = mx::astype(q[1], param_type);
  auto b = mx::astype(q[2], param_type);
  mx::eval({q[0], s, b});
  return {q[0], s, b, group_size};
}

QuantizedMatrix matrix_of(const Q4Fixture& f) {
  return std::move(QuantizedMatrix::from_parts_q4_affine(Array(f.w), Array(f.scales),
                                                         Array(f.biases), f.group_size, 4))
      .value();
}

Array random_input(std::vector<int32_t> shape, uint64_t seed) {
  auto key = mx::random::key(seed);
  // Evaluated here: MLX's random ops run on the calling thread's own default stream.
  auto x = mx::random::normal(mx::Shape(shape.begin(), shape.end()), mx::float32, key);
  mx::eval(x);
  return Array(x);
}

// Largest |ours - oracle| relative to the oracle's largest magnitude.
double relative_error(const std::vector<float>& ours, const std::vector<float>& oracle) {
  double max_diff = 0, max_ref = 1e-12;
  for (size_t i = 0; i < ours.size(); ++i) {
    max_diff = std::max(max_diff, std::fabs(double(ours[i]) - oracle[i]));
    max_ref = std::max(max_ref, std::fabs(double(oracle[i])));
  }
  return max_diff / max_ref;
}

// Largest |ours - oracle| relative to sum |x| * |w| of the same output: the size of the terms
// whose rounding the two orders of summation differ in (robust when outputs cancel to ~0).
double error_over_terms(const std::vector<float>& ours, const std::vector<float>& oracle,
                        const Array& x, const Q4Fixture& f) {
  auto dense = mx::dequantize(f.w, f.scales, f.biases, f.group_size, 4, "affine", std::nullopt,
                              mx::float32);
  auto terms = mx::matmul(mx::abs(x.raw()), mx::transpose(mx::abs(dense)));
  mx::eval(terms);
  double worst = 0;
  for (size_t i = 0; i < ours.size(); ++i) {
    const double t = std::max(1e-12, double(terms.data<float>()[i]));
    worst = std::max(worst, std::fabs(double(ours[i]) - oracle[i]) / t);
  }
  return worst;
}

// float32 accumulation in a different order than MLX's: a few ulps of the row's magnitude.
constexpr double kProductBudget = 2e-5;
// The same against the sum of the terms' magnitudes: float32 rounding over up to 3072 terms.
constexpr double kTermBudget = 2e-6;

struct ProductCase {
  int out_dim, in_dim, group_size, rows;
  mx::Dtype param_type;
};

std::string name_of(const ProductCase& c) {
  return "out=" + std::to_string(c.out_dim) + " in=" + std::to_string(c.in_dim) +
         " G=" + std::to_string(c.group_size) + " rows=" + std::to_string(c.rows);
}

TEST(QuantizedProduct, MatchesMlxOracleOnEveryPath) {
  // Held to the MLX oracle at float32's tolerance: the float32 products.
  const kelvo_mlx_sys::ActivationsScope float32_products(true);
  const std::vector<ProductCase> cases = {
      {7, 3072, 64, 1, mx::bfloat16},   {7, 3072, 64, 17, mx::bfloat16},
      {7, 96, 32, 1, mx::bfloat16},     {7, 96, 32, 17, mx::bfloat16},
      {7, 2560, 128, 1, mx::bfloat16},  {7, 2560, 128, 17, mx::bfloat16},
      {33, 1024, 64, 2, mx::float32},   {40, 512, 32, 33, mx::float16},
      {1, 64, 64, 1, mx::bfloat16},
  };
  for (const ProductCase& c : cases) {
    SCOPED_TRACE(name_of(c));
    Q4Fixture f = make_q4(c.out_dim, c.in_dim, c.group_size, 7 + c.in_dim, c.param_type);
    QuantizedMatrix m = matrix_of(f);
    Array x = random_input({c.rows, c.in_dim}, 11 + c.rows);
    const uint64_t evals_before = kelvo_mlx_sys::q4_affine_primitive_eval_count();
    auto ours = x.quantized_matmul_q4_affine(m, true, cpu());
    ASSERT_TRUE(ours.ok()) << ours.error().detail;
    EXPECT_EQ(ours->shape(), (std::vector<int32_t>{c.rows, c.out_dim}));
    auto ours_v = ours->to_vec_f32();
    ASSERT_TRUE(ours_v.ok()) << ours_v.error().detail;
    // The product went through the native primitive, not MLX's kernel.
    EXPECT_EQ(kelvo_mlx_sys::q4_affine_primitive_eval_count(), evals_before + 1);
    auto oracle = mx::quantized_matmul(x.raw(), f.w, f.scales, f.biases, true, c.group_size, 4,
                                       "affine");
    oracle = mx::astype(oracle, mx::float32);
    mx::eval(oracle);
    std::vector<float> oracle_v(oracle.data<float>(), oracle.data<float>() + oracle.size());
    EXPECT_LT(error_over_terms(*ours_v, oracle_v, x, f), kTermBudget);
  }
}

// q/k/v and gate/up as one node: each output the single product's bits, and the gate/up node
// with its SwiGLU the bits of the products followed by swiglu.
TEST(QuantizedProduct, PartsAndGateUpSwigluGiveTheSeparateNodesBits) {
  const auto bits_of = [](const Array& a) {
    auto v = a.to_vec_f32();
    EXPECT_TRUE(v.ok());
    return v.ok() ? *v : std::vector<float>{};
  };
  for (const int32_t rows : {1, 12, 30}) {
    SCOPED_TRACE("rows " + std::to_string(rows));
    const QuantizedMatrix q = matrix_of(make_q4(40, 256, 64, 1)), k = matrix_of(make_q4(24, 256, 64, 2)),
                          v = matrix_of(make_q4(24, 256, 64, 3));
    const Array x = random_input({rows, 256}, 9);
    auto parts = x.quantized_matmul_q4_affine_parts({&q, &k, &v}, cpu());
    ASSERT_TRUE(parts.ok()) << parts.error().detail;
    ASSERT_EQ(parts->size(), 3u);
    const QuantizedMatrix* each[3] = {&q, &k, &v};
    for (int i = 0; i < 3; ++i) {
      auto single = x.quantized_matmul_q4_affine(*each[i], true, cpu());
      ASSERT_TRUE(single.ok());
      EXPECT_EQ(bits_of((*parts)[i]), bits_of(*single)) << "part " << i;
    }
    const QuantizedMatrix gate = matrix_of(make_q4(48, 256, 64, 4)), up = matrix_of(make_q4(48, 256, 64, 5));
    auto fused = x.quantized_gate_up_swiglu_q4_affine(gate, up, cpu());
    ASSERT_TRUE(fused.ok()) << fused.error().detail;
    auto a = x.quantized_matmul_q4_affine(gate, true, cpu());
    auto b = x.quantized_matmul_q4_affine(up, true, cpu());
    ASSERT_TRUE(a.ok() && b.ok());
    auto g = a->swiglu(*b, cpu());
    ASSERT_TRUE(g.ok());
    EXPECT_EQ(fused->shape(), g->shape());
    EXPECT_EQ(bits_of(*fused), bits_of(*g));
  }
  // Gate and up of different widths are refused before any node is made.
  const QuantizedMatrix gate = matrix_of(make_q4(48, 256, 64, 4)), up = matrix_of(make_q4(40, 256, 64, 5));
  auto bad = random_input({2, 256}, 1).quantized_gate_up_swiglu_q4_affine(gate, up, cpu());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().context, "mlx_quantized_matmul");
}

TEST(QuantizedProduct, BatchedInputKeepsLeadingAxesAndOutputType) {
  // Held to the MLX oracle at float32's tolerance: the float32 products.
  const kelvo_mlx_sys::ActivationsScope float32_products(true);
  Q4Fixture f = make_q4(9, 128, 64, 3);
  QuantizedMatrix m = matrix_of(f);
  Array x = random_input({2, 3, 128}, 5);
  auto y = x.quantized_matmul_q4_affine(m, true, cpu());
  ASSERT_TRUE(y.ok());
  EXPECT_EQ(y->shape(), (std::vector<int32_t>{2, 3, 9}));
  EXPECT_EQ(*y->dtype(), DType::Float32);
  auto xb = x.astype(DType::BFloat16, cpu());
  auto yb = xb->quantized_matmul_q4_affine(m, true, cpu());
  ASSERT_TRUE(yb.ok());
  auto oracle = mx::quantized_matmul(xb->raw(), f.w, f.scales, f.biases, true, 64, 4);
  EXPECT_EQ(yb->raw().dtype(), oracle.dtype());
  // A transposed (non-contiguous) input is made contiguous first.
  Array xt = random_input({128, 4}, 6);
  auto t = xt.transpose(cpu());
  auto yt = t->quantized_matmul_q4_affine(m, true, cpu());
  ASSERT_TRUE(yt.ok());
  auto oracle_t = mx::quantized_matmul(t->raw(), f.w, f.scales, f.biases, true, 64, 4);
  mx::eval(oracle_t);
  auto yv = *yt->to_vec_f32();
  std::vector<float> ov(oracle_t.data<float>(), oracle_t.data<float>() + oracle_t.size());
  EXPECT_LT(relative_error(yv, ov), kProductBudget);
}

TEST(QuantizedProduct, UntransposedProductMatchesDenseReference) {
  // x [2, 64] @ W where W is [64, 96] quantized along its rows of 96. MLX's own untransposed
  // quantized kernel rounds through the scales' type (errors near 5e-3 with BF16 scales), so the
  // reference is the float32 expansion multiplied in double precision.
  Q4Fixture f = make_q4(64, 96, 32, 9);
  QuantizedMatrix m = matrix_of(f);
  Array x = random_input({2, 64}, 10);
  auto y = x.quantized_matmul_q4_affine(m, false, cpu());
  ASSERT_TRUE(y.ok()) << y.error().detail;
  EXPECT_EQ(y->shape(), (std::vector<int32_t>{2, 96}));
  auto dense = mx::dequantize(f.w, f.scales, f.biases, 32, 4, "affine", std::nullopt, mx::float32);
  mx::eval(dense);
  const float* w = dense.data<float>();
  const auto xv = *x.to_vec_f32();
  std::vector<float> ref(2 * 96);
  for (int i = 0; i < 2; ++i) {
    for (int j = 0; j < 96; ++j) {
      double acc = 0;
      for (int k = 0; k < 64; ++k) acc += double(xv[i * 64 + k]) * w[k * 96 + j];
      ref[i * 96 + j] = static_cast<float>(acc);
    }
  }
  EXPECT_LT(relative_error(*y->to_vec_f32(), ref), kProductBudget);
}

TEST(QuantizedProduct, ShapeMisfitsAreErrorsBeforeEvaluation) {
  Q4Fixture f = make_q4(8, 128, 64, 4);
  QuantizedMatrix m = matrix_of(f);
  Array x = random_input({1, 96}, 1);
  auto y = x.quantized_matmul_q4_affine(m, true, cpu());
  ASSERT_FALSE(y.ok());
  EXPECT_EQ(y.error().context, "mlx_quantized_matmul");
  EXPECT_EQ(y.error().code, 1);
  // Scales that do not fit the group size.
  auto wrong_group = QuantizedMatrix::from_parts_q4_affine(Array(f.w), Array(f.scales),
                                                           Array(f.biases), 32, 4);
  ASSERT_TRUE(wrong_group.ok());
  Array x128 = random_input({1, 128}, 2);
  auto z = x128.quantized_matmul_q4_affine(*wrong_group, true, cpu());
  ASSERT_FALSE(z.ok());
  EXPECT_EQ(z.error().context, "mlx_quantized_matmul");
}

TEST(QuantizedParams, FromPartsAndUseTimeChecks) {
  struct Case {
    int32_t group_size, bits;
  };
  for (const Case& c : std::vector<Case>{{64, 8}, {0, 4}, {-64, 4}}) {
    SCOPED_TRACE(std::to_string(c.group_size) + "/" + std::to_string(c.bits));
    Q4Fixture f = make_q4(2, 64, 64, 1);
    // The arrays are taken over and released: only the fixture's handles remain.
    const auto uses_before = f.w.id();
    auto r = QuantizedMatrix::from_parts_q4_affine(Array(f.w), Array(f.scales), Array(f.biases),
                                                   c.group_size, c.bits);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, -1);
    EXPECT_EQ(r.error().context, "QuantizedMatrix::from_parts_q4_affine params");
    EXPECT_EQ(f.w.id(), uses_before);

    QuantizedMatrix bad = QuantizedMatrix::unchecked_for_tests(
        Array(f.w), Array(f.scales), Array(f.biases), c.group_size, c.bits);
    const uint64_t evals_before = kelvo_mlx_sys::q4_affine_primitive_eval_count();
    Array x = random_input({1, 64}, 1);
    auto p = x.quantized_matmul_q4_affine(bad, true, cpu());
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().code, -1);
    EXPECT_EQ(p.error().context, "Array::quantized_matmul_q4_affine params");
    auto d = bad.dequantize_q4_affine(cpu());
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().context, "QuantizedMatrix::dequantize_q4_affine params");
    EXPECT_EQ(kelvo_mlx_sys::q4_affine_primitive_eval_count(), evals_before);
  }
  auto mx8 = Mxfp8Matrix::from_parts_mxfp8(Array(mx::zeros({2, 16}, mx::uint32)),
                                           Array(mx::zeros({2, 2}, mx::uint8)), 64, 8);
  ASSERT_FALSE(mx8.ok());
  EXPECT_EQ(mx8.error().context, "Mxfp8Matrix::from_parts_mxfp8 params");
  Mxfp8Matrix bad8 = Mxfp8Matrix::unchecked_for_tests(Array(mx::zeros({2, 16}, mx::uint32)),
                                                      Array(mx::zeros({2, 2}, mx::uint8)), 32, 4);
  auto p8 = random_input({1, 64}, 3).quantized_matmul_mxfp8(bad8, true, cpu());
  ASSERT_FALSE(p8.ok());
  EXPECT_EQ(p8.error().context, "Array::quantized_matmul_mxfp8 params");
}

TEST(QuantizedDequantize, DenseShapeAndValuesMatchOracle) {
  Q4Fixture f = make_q4(5, 256, 64, 12);
  QuantizedMatrix m = matrix_of(f);
  EXPECT_EQ(m.out_dim(), 5);
  EXPECT_EQ(m.in_dim(), 256);
  auto d = m.dequantize_q4_affine(cpu());
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->shape(), (std::vector<int32_t>{5, 256}));
  EXPECT_EQ(*d->dtype(), DType::BFloat16);  // MLX's default: the scales' type
  auto oracle = mx::dequantize(f.w, f.scales, f.biases, 64, 4);
  EXPECT_TRUE(mx::array_equal(d->raw(), oracle).item<bool>());
}

TEST(QuantizedMxfp8, ProductAndDequantizeOnMlxKernel) {
  auto key = mx::random::key(21);
  auto dense = mx::random::normal({6, 64}, mx::float32, key);
  auto q = mx::quantize(dense, 32, 8, "mxfp8");
  auto m = Mxfp8Matrix::from_parts_mxfp8(Array(q[0]), Array(q[1]), 32, 8);
  ASSERT_TRUE(m.ok());
  auto d = m->dequantize_mxfp8(cpu());
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->shape(), (std::vector<int32_t>{6, 64}));
  Array x = random_input({3, 64}, 22);
  auto y = x.quantized_matmul_mxfp8(*m, true, cpu());
  ASSERT_TRUE(y.ok()) << y.error().detail;
  auto dense_product = mx::matmul(x.raw(), mx::transpose(mx::astype(d->raw(), mx::float32)));
  mx::eval(dense_product);
  std::vector<float> ref(dense_product.data<float>(),
                         dense_product.data<float>() + dense_product.size());
  EXPECT_LT(relative_error(*y->astype(DType::Float32, cpu())->to_vec_f32(), ref), 1e-5);
}

// The draft model is built on one thread and run on the decode worker.
TEST(QuantizedProduct, GraphBuiltOnOneThreadRunsOnAnother) {
  Q4Fixture f = make_q4(16, 256, 64, 30);
  std::optional<Array> y;
  std::optional<Array> x;
  std::thread builder([&] {
    Stream s = Stream::default_cpu();
    QuantizedMatrix m = matrix_of(f);
    x.emplace(random_input({2, 256}, 31));
    auto h = x->quantized_matmul_q4_affine(m, true, s);
    y.emplace(std::move(h->silu(s)).value());
  });
  builder.join();
  auto v = y->to_vec_f32();
  ASSERT_TRUE(v.ok()) << v.error().detail;
  auto oracle = mx::quantized_matmul(x->raw(), f.w, f.scales, f.biases, true, 64, 4);
  oracle = mx::multiply(oracle, mx::sigmoid(oracle));
  mx::eval(oracle);
  std::vector<float> ov(oracle.data<float>(), oracle.data<float>() + oracle.size());
  EXPECT_LT(relative_error(*v, ov), kProductBudget);
}

}  // namespace
}  // namespace kelvo_mlx
