#include "kelvo_mlx_sys/sequential_product.h"

#include <gtest/gtest.h>
#include <mlx/ops.h>
#include <mlx/transforms.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace kelvo_mlx_sys {
namespace {

namespace mx = mlx::core;

struct ProductCase {
  int64_t m, k, n;
};

std::string describe(const ProductCase& c) {
  return "m=" + std::to_string(c.m) + " k=" + std::to_string(c.k) + " n=" + std::to_string(c.n);
}

const std::vector<ProductCase>& product_cases() {
  static const std::vector<ProductCase> all = {
      // The log-mel front end's products: windows against the DFT's cosines and sines, powers
      // against the mel filters (rows cut to keep the test fast, but past one task of rows).
      {301, 400, 402},
      {77, 201, 128},
      // Odd sizes: fewer rows than a tile, columns that are not a multiple of 16, k of 1.
      {3, 5, 19},
      {5, 1, 16},
      {1, 33, 7},
  };
  return all;
}

struct Problem {
  ProductCase c;
  std::vector<float> a, b;
  Problem(const ProductCase& cc, uint32_t seed) : c(cc) {
    std::mt19937 rng(seed);
    // Wide magnitudes, as windowed audio samples and spectral powers have: the rounding of
    // every partial sum shows.
    std::lognormal_distribution<float> mag(0.0f, 3.0f);
    std::bernoulli_distribution sign(0.5);
    a.resize(static_cast<size_t>(c.m * c.k));
    b.resize(static_cast<size_t>(c.k * c.n));
    for (float& v : a) v = sign(rng) ? mag(rng) : -mag(rng);
    for (float& v : b) v = sign(rng) ? mag(rng) : -mag(rng);
  }
  std::vector<float> run(int n_threads, bool reference) const {
    std::vector<float> out(static_cast<size_t>(c.m * c.n), std::nanf(""));
    SequentialProductArgs p{a.data(), b.data(), out.data(), c.m, c.k, c.n};
    if (reference) {
      sequential_product_ref(p);
    } else {
      sequential_product(p, n_threads);
    }
    return out;
  }
};

bool same_bits(const std::vector<float>& x, const std::vector<float>& y) {
  return x.size() == y.size() && std::memcmp(x.data(), y.data(), x.size() * sizeof(float)) == 0;
}

TEST(NativeSequentialProduct, MatchesMlxMatmulBitForBitAtEveryThreadCount) {
  for (const ProductCase& c : product_cases()) {
    SCOPED_TRACE(describe(c));
    Problem p(c, static_cast<uint32_t>(7 + c.k));
    mx::array y = mx::matmul(mx::array(p.a.data(), {static_cast<int>(c.m), static_cast<int>(c.k)}, mx::float32),
                             mx::array(p.b.data(), {static_cast<int>(c.k), static_cast<int>(c.n)}, mx::float32),
                             mx::default_stream(mx::Device::cpu));
    y = mx::contiguous(y);
    mx::eval(y);
    const std::vector<float> want(y.data<float>(), y.data<float>() + y.size());
    EXPECT_TRUE(same_bits(p.run(1, true), want));
    for (int threads : {1, 2, 3, 8}) {
      SCOPED_TRACE("threads=" + std::to_string(threads));
      EXPECT_TRUE(same_bits(p.run(threads, false), want));
    }
  }
}

}  // namespace
}  // namespace kelvo_mlx_sys
