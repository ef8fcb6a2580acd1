/*
 * Checks a native 1-D convolution product in two ways: bit for bit against its own reference run,
 * and as an MLX graph node against MLX's conv1d within a tolerance. One table of shapes feeds both
 * tests. For each shape a problem object draws seeded random input and weights, then either runs
 * the kernel on raw pointers or hands the same buffers to MLX as arrays. A last test gives the
 * node mismatched arguments and expects an exception while the node is being built.
 */
#include "kelvo_mlx_sys/conv1d_product.h"

#include <gtest/gtest.h>
#include <mlx/ops.h>
#include <mlx/transforms.h>

#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelvo_mlx_sys {
namespace {

namespace mx = mlx::core;

struct ConvCase {
  int length, channels, out_channels, kernel, stride;
};

std::string describe(const ConvCase& c) {
  return "length=" + std::to_string(c.length) + " channels=" + std::to_string(c.channels) +
         " out=" + std::to_string(c.out_channels) + " kernel=" + std::to_string(c.kernel) +
         " stride=" + std::to_string(c.stride);
}

const std::vector<ConvCase>& conv_cases() {
  // Without padding a case yields (length - kernel) / stride + 1 frames: 26 rows at stride 1 give
  // 24, 25 rows at stride 2 give 12, and 131 rows at stride 2 give 65.
  static const std::vector<ConvCase> all = {
      // The stem's shapes at a chunk (26 frames of 128 bins; 25 of 1280 channels, stride 2),
      // channels cut to keep the test fast.
      {26, 128, 160, 3, 1},
      {25, 1280, 33, 3, 2},
      // Odd sizes: rows that are not a multiple of 16, one output frame, more frames than a pass.
      {5, 31, 17, 3, 1},
      {3, 33, 1, 3, 2},
      {131, 7, 40, 3, 2},
      {70, 9, 5, 1, 1},
  };
  return all;
}

struct ConvProblem {
  ConvCase c;
  std::vector<float> x, w;

  ConvProblem(const ConvCase& cc, uint32_t seed) : c(cc) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> d(0.0f, 1.0f);
    x.resize(static_cast<size_t>(c.length) * c.channels);
    w.resize(static_cast<size_t>(c.out_channels) * c.kernel * c.channels);
    // One generator fills x and then w, so swapping the loops would change both for the same seed.
    for (float& v : x) v = d(rng);
    for (float& v : w) v = d(rng);
  }
  int64_t frames() const { return conv1d_product_frames(c.length, c.kernel, c.stride); }

  std::vector<float> run(int n_threads, bool reference) const {
    // Filled with NaN, so an element left unwritten, or added to instead of assigned, cannot pass
    // for a computed value.
    std::vector<float> out(static_cast<size_t>(frames()) * c.out_channels, std::nanf(""));
    Conv1dProductArgs a;
    a.x = x.data();
    a.length = c.length;
    a.channels = c.channels;
    a.w = w.data();
    a.out_channels = c.out_channels;
    a.kernel = c.kernel;
    a.stride = c.stride;
    a.out = out.data();
    conv1d_product(a, n_threads, reference);
    return out;
  }
  mx::array x_array() const { return mx::array(x.data(), {1, c.length, c.channels}, mx::float32); }
  mx::array w_array() const {
    return mx::array(w.data(), {c.out_channels, c.kernel, c.channels}, mx::float32);
  }
};

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  // Comparing bytes is stricter than ==: 0.0 and -0.0 differ, while two NaNs with equal bits
  // match.
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

std::vector<float> values(mx::array y) {
  // MLX is lazy, so eval must run before data() is read; contiguous makes the y.size() floats lie
  // in row order.
  y = mx::contiguous(mx::astype(y, mx::float32));
  mx::eval(y);
  return std::vector<float>(y.data<float>(), y.data<float>() + y.size());
}

TEST(NativeConv1dProduct, EveryThreadCountAndTheScalarPanelGiveTheSameBits) {
  for (const ConvCase& c : conv_cases()) {
    SCOPED_TRACE(describe(c));
    ConvProblem p(c, 3 + c.channels);
    const auto ref = p.run(1, true);
    for (int threads : {1, 2, 3, 8}) {
      SCOPED_TRACE("threads=" + std::to_string(threads));
      EXPECT_TRUE(same_bits(p.run(threads, false), ref));
    }
  }
}

TEST(NativeConv1dProduct, GraphNodeMatchesMlxConv1dForEveryWeightType) {
  const mx::Stream s = mx::default_stream(mx::Device::cpu);
  for (const ConvCase& c : conv_cases()) {
    ConvProblem p(c, 29 + c.length);
    for (mx::Dtype type : {mx::float32, mx::float16, mx::bfloat16}) {
      SCOPED_TRACE(describe(c) + " weight type size " + std::to_string(type.size()));
      // The oracle gets the same rounded weights, widened: only the summation order differs.
      const mx::array w = mx::astype(p.w_array(), type);
      // Read before the node is evaluated inside values(), so the difference counts this node's
      // run alone.
      const uint64_t before = conv1d_product_eval_count();
      const auto got = values(conv1d_product_node(p.x_array(), w, c.stride, s));
      EXPECT_EQ(conv1d_product_eval_count(), before + 1);
      const auto want = values(mx::conv1d(p.x_array(), mx::astype(w, mx::float32), c.stride, 0, 1, 1));
      ASSERT_EQ(got.size(), want.size());
      // Budget: float32 sums of up to 3840 unit-normal products.
      const float budget = 2e-6f * static_cast<float>(c.kernel * c.channels);
      for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], budget) << "element " << i;
    }
  }
}

TEST(NativeConv1dProduct, GraphNodeRefusesMisfitsBeforeAnyNode) {
  const mx::Stream s = mx::default_stream(mx::Device::cpu);
  const mx::array x = mx::zeros({1, 6, 4}, mx::float32);
  struct Misfit {
    const char* what;
    mx::array x, w;
    int stride;
  };
  // The fitting call would be x {1, 6, 4}, w {2, 3, 4} and stride 1; each entry departs from it in
  // one respect.
  const std::vector<Misfit> misfits = {
      {"2-D input", mx::zeros({6, 4}, mx::float32), mx::zeros({2, 3, 4}, mx::float32), 1},
      {"channels differ", x, mx::zeros({2, 3, 5}, mx::float32), 1},
      {"stride 0", x, mx::zeros({2, 3, 4}, mx::float32), 0},
      {"integer weight", x, mx::zeros({2, 3, 4}, mx::int32), 1},
      {"batch of two", mx::zeros({2, 6, 4}, mx::float32), mx::zeros({2, 3, 4}, mx::float32), 1},
  };
  for (const Misfit& m : misfits) {
    SCOPED_TRACE(m.what);
    // Nothing evaluates the result, so the exception has to come from building the node.
    EXPECT_THROW(conv1d_product_node(m.x, m.w, m.stride, s), std::invalid_argument);
  }
}

}  // namespace
}  // namespace kelvo_mlx_sys
