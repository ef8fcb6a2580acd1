// The 4-bit and 6-bit affine products with int16 activations: every kernel against its portable
// reference bit for bit, the sibling paths (rows at once or one by one, any thread count), the
// bias term from the float activations, and the error against float32 and float64 products.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kelvo_mlx_sys/cpu_features.h"
#include "kelvo_mlx_sys/int16_affine.h"
#include "kelvo_mlx_sys/q4_affine.h"
#include "kelvo_mlx_sys/q6_affine.h"
#include "kernels/half_float.h"

namespace kelvo_mlx_sys {
namespace {

uint16_t to_bf16(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  return static_cast<uint16_t>((bits + 0x7fff + ((bits >> 16) & 1)) >> 16);
}

float from_bf16(uint16_t h) {
  const uint32_t bits = static_cast<uint32_t>(h) << 16;
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

// A random 4- or 6-bit matrix with its parameters in the chosen type, and its weights dequantised.
struct Matrix {
  int bits;
  int64_t out_dim, in_dim;
  int32_t group_size;
  ScaleType type;
  std::vector<uint8_t> packed;
  std::vector<float> scales32, biases32;
  std::vector<uint16_t> scales16, biases16;
  std::vector<double> dense;

  Matrix(int b, int64_t out, int64_t in, int32_t g, ScaleType t, uint32_t seed)
      : bits(b), out_dim(out), in_dim(in), group_size(g), type(t) {
    std::mt19937 rng(seed);
    packed.resize(static_cast<size_t>(out * in * bits / 8));
    for (auto& v : packed) v = static_cast<uint8_t>(rng());
    std::normal_distribution<float> d(0.0f, 1.0f);
    const int64_t groups = in / g;
    const float levels = bits == 4 ? 15.0f : 63.0f;
    for (int64_t i = 0; i < out * groups; ++i) {
      // An MLX-like group: range about 6 around a random centre, scale range / levels.
      const float lo = -3.0f + 0.5f * d(rng);
      float s = (6.0f + 0.5f * d(rng)) / levels;
      float b = lo;
      if (t == ScaleType::F16) {
        s = native_internal::half_to_float(native_internal::float_to_half(s));
        b = native_internal::half_to_float(native_internal::float_to_half(b));
        scales16.push_back(native_internal::float_to_half(s));
        biases16.push_back(native_internal::float_to_half(b));
      } else if (t == ScaleType::BF16) {
        s = from_bf16(to_bf16(s));
        b = from_bf16(to_bf16(b));
        scales16.push_back(to_bf16(s));
        biases16.push_back(to_bf16(b));
      }
      scales32.push_back(s);
      biases32.push_back(b);
    }
    dense.resize(static_cast<size_t>(out * in));
    for (int64_t r = 0; r < out; ++r) {
      for (int64_t c = 0; c < in; ++c) {
        const int64_t gi = r * groups + c / g;
        dense[r * in + c] = q(r, c) * double(scales32[gi]) + biases32[gi];
      }
    }
  }

  int q(int64_t r, int64_t c) const {
    if (bits == 4) {
      const uint8_t byte = packed[r * in_dim / 2 + c / 2];
      return c % 2 ? byte >> 4 : byte & 0xf;
    }
    const uint8_t* p = packed.data() + r * in_dim * 3 / 4 + c / 4 * 3;
    const uint32_t word = p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16);
    return static_cast<int>((word >> (6 * (c % 4))) & 63);
  }

  Q4AffineWeights kernel_weights() const {
    Q4AffineWeights w;
    w.w = packed.data();
    const bool f32 = type == ScaleType::F32;
    w.scales = f32 ? static_cast<const void*>(scales32.data()) : scales16.data();
    w.biases = f32 ? static_cast<const void*>(biases32.data()) : biases16.data();
    w.scale_type = type;
    w.out_dim = out_dim;
    w.in_dim = in_dim;
    w.group_size = group_size;
    return w;
  }

  Q6AffineWeights q6() const {
    const Q4AffineWeights k = kernel_weights();
    Q6AffineWeights w;
    w.w = k.w;
    w.scales = k.scales;
    w.biases = k.biases;
    w.scale_type = k.scale_type;
    w.out_dim = k.out_dim;
    w.in_dim = k.in_dim;
    w.group_size = k.group_size;
    return w;
  }

  std::vector<double> product(const std::vector<float>& x, int64_t ldx, int64_t rows) const {
    std::vector<double> y(static_cast<size_t>(rows * out_dim));
    for (int64_t m = 0; m < rows; ++m) {
      for (int64_t r = 0; r < out_dim; ++r) {
        double acc = 0;
        for (int64_t c = 0; c < in_dim; ++c) acc += double(x[m * ldx + c]) * dense[r * in_dim + c];
        y[m * out_dim + r] = acc;
      }
    }
    return y;
  }
};

// Rows of N(0, 1) activations with three outlier columns (`outlier` to 3 x `outlier` times larger,
// as a transformer's residual stream has) and, in row 0, an all-zero group and a group of one
// large value among small ones.
std::vector<float> activations(int64_t rows, int64_t in_dim, int64_t ldx, uint32_t seed, float outlier = 100.0f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, 1.0f);
  std::vector<float> x(static_cast<size_t>(rows * ldx), std::nanf(""));
  const int64_t outliers[] = {5, in_dim / 3 + 1, in_dim - 7};
  for (int64_t m = 0; m < rows; ++m) {
    for (int64_t c = 0; c < in_dim; ++c) x[m * ldx + c] = d(rng);
    for (int i = 0; i < 3; ++i) x[m * ldx + outliers[i]] *= outlier * (1.0f + i);
  }
  if (in_dim >= 96) {
    std::fill(x.begin() + 32, x.begin() + 64, 0.0f);
    for (int64_t c = 64; c < 96; ++c) x[c] = 1e-3f * d(rng);
    x[70] = 50.0f;
  }
  return x;
}

const Q4AffineKernel& reference(int bits) {
  return bits == 4 ? q4_affine_i16_reference_kernel() : q6_affine_i16_reference_kernel();
}

std::vector<Q4AffineVariant> variants(int bits) {
  return bits == 4 ? q4_affine_i16_variants(cpu_features()) : q6_affine_i16_variants(cpu_features());
}

// The kernel's own prepare and compute over all rows and output rows, on the calling thread.
struct Direct {
  std::vector<float> prepared, out;
};
Direct run_direct(const Q4AffineKernel& k, const Matrix& w, const std::vector<float>& x, int64_t ldx,
                  int32_t rows) {
  Direct d;
  d.prepared.assign(k.prepared_floats(rows, w.in_dim, w.group_size), 0.0f);
  k.prepare(x.data(), ldx, rows, w.in_dim, w.group_size, d.prepared.data());
  d.out.assign(static_cast<size_t>(rows * w.out_dim), std::nanf(""));
  k.compute(w.kernel_weights(), d.prepared.data(), rows, d.out.data(), w.out_dim, 0, w.out_dim);
  return d;
}

// The prepared rows from the buffer's first 32-byte boundary.
std::vector<float> prepared_rows(const Q4AffineKernel& k, const Matrix& w, const Direct& d, int32_t rows) {
  const auto a = reinterpret_cast<uintptr_t>(d.prepared.data());
  const size_t skip = ((a + 31) / 32 * 32 - a) / sizeof(float);
  const size_t n = k.prepared_floats(rows, w.in_dim, w.group_size) - k.prepared_floats(0, w.in_dim, w.group_size);
  return {d.prepared.begin() + static_cast<std::ptrdiff_t>(skip),
          d.prepared.begin() + static_cast<std::ptrdiff_t>(skip + n)};
}

// The products through the library paths (int16 or float32 as set).
std::vector<float> product(const Matrix& w, const std::vector<float>& x, int64_t ldx, int64_t rows, int threads) {
  std::vector<float> out(static_cast<size_t>(rows * w.out_dim), std::nanf(""));
  const kelvo::Status st =
      w.bits == 4 ? q4_affine_matmul(w.kernel_weights(), x.data(), ldx, rows, out.data(), w.out_dim, threads)
                  : q6_affine_matmul(w.q6(), x.data(), ldx, rows, out.data(), w.out_dim, threads);
  EXPECT_TRUE(st.ok());
  return out;
}

struct Case {
  int bits;
  int64_t out_dim, in_dim;
  int32_t group_size;
  ScaleType type;
  int32_t rows;
  int64_t ldx_pad;
};

std::string describe(const Case& c) {
  const char* t = c.type == ScaleType::F32 ? "f32" : c.type == ScaleType::F16 ? "f16" : "bf16";
  return std::to_string(c.bits) + "-bit out=" + std::to_string(c.out_dim) + " in=" + std::to_string(c.in_dim) +
         " G=" + std::to_string(c.group_size) + " " + t + " rows=" + std::to_string(c.rows) +
         " pad=" + std::to_string(c.ldx_pad);
}

// Every block shape of the AVX2 kernel (1, 2, 3-4, 5-8 rows and their sums), output rows not a
// multiple of a block, each group size, more groups than a chunk and a partial last chunk.
const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {4, 37, 1024, 64, ScaleType::F16, 1, 0},   {4, 33, 3072, 64, ScaleType::BF16, 2, 3},
      {4, 19, 96, 32, ScaleType::F32, 3, 0},     {4, 21, 544, 32, ScaleType::F16, 4, 1},
      {4, 35, 1280, 128, ScaleType::BF16, 5, 0}, {4, 17, 640, 64, ScaleType::F32, 7, 0},
      {4, 24, 1024, 64, ScaleType::F16, 8, 0},   {4, 13, 2048, 64, ScaleType::BF16, 12, 2},
      {4, 9, 320, 64, ScaleType::F16, 27, 0},    {6, 33, 1280, 64, ScaleType::F16, 1, 0},
      {6, 31, 1280, 64, ScaleType::BF16, 3, 7},  {6, 21, 256, 64, ScaleType::F16, 70, 0},
      {6, 7, 96, 32, ScaleType::F32, 5, 1},      {6, 19, 384, 128, ScaleType::BF16, 9, 0},
      {6, 17, 544, 32, ScaleType::F16, 2, 3},    {6, 11, 5120, 64, ScaleType::F16, 12, 0},
  };
  return all;
}

TEST(Int16Products, EveryVariantGivesItsReferenceBits) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(describe(c));
    const Matrix w(c.bits, c.out_dim, c.in_dim, c.group_size, c.type, 11 + static_cast<uint32_t>(c.in_dim));
    const int64_t ldx = c.in_dim + c.ldx_pad;
    const std::vector<float> x = activations(c.rows, c.in_dim, ldx, 5 + c.rows);
    const Q4AffineKernel& ref = reference(c.bits);
    const Direct expected = run_direct(ref, w, x, ldx, c.rows);
    const std::vector<float> expected_rows = prepared_rows(ref, w, expected, c.rows);
    for (const Q4AffineVariant& v : variants(c.bits)) {
      if (!v.runnable) continue;
      SCOPED_TRACE(v.kernel->isa);
      const Direct got = run_direct(*v.kernel, w, x, ldx, c.rows);
      const std::vector<float> got_rows = prepared_rows(*v.kernel, w, got, c.rows);
      ASSERT_EQ(got_rows.size(), expected_rows.size());
      EXPECT_EQ(std::memcmp(got_rows.data(), expected_rows.data(), got_rows.size() * sizeof(float)), 0);
      EXPECT_EQ(std::memcmp(got.out.data(), expected.out.data(), got.out.size() * sizeof(float)), 0);
    }
    // The library path with int16 activations gives the kernel's bits.
    const ActivationsScope int16_products(false);
    const std::vector<float> library = product(w, x, ldx, c.rows, 0);
    EXPECT_EQ(std::memcmp(library.data(), expected.out.data(), library.size() * sizeof(float)), 0);
  }
}

// Streaming = whole input, verify = serial steps, prefill = steps: each row's output is the same
// bits whether it is multiplied alone, in blocks of three, or with all the others, on any number
// of threads.
TEST(Int16Products, SiblingPathsGiveTheSameBits) {
  const ActivationsScope int16_products(false);
  for (const Case& c : {Case{4, 520, 1024, 64, ScaleType::BF16, 40, 0}, Case{6, 300, 1280, 64, ScaleType::F16, 40, 0},
                        Case{4, 64, 320, 64, ScaleType::F16, 2 * kQ4MaxRows + 9, 0}}) {
    SCOPED_TRACE(describe(c));
    const Matrix w(c.bits, c.out_dim, c.in_dim, c.group_size, c.type, 3);
    const std::vector<float> x = activations(c.rows, c.in_dim, c.in_dim, 9);
    const std::vector<float> whole = product(w, x, c.in_dim, c.rows, 8);
    for (const int threads : {1, 3, 0}) {
      SCOPED_TRACE(threads);
      EXPECT_EQ(std::memcmp(product(w, x, c.in_dim, c.rows, threads).data(), whole.data(),
                            whole.size() * sizeof(float)),
                0);
      for (const int64_t block : {int64_t{1}, int64_t{3}}) {
        for (int64_t m0 = 0; m0 < c.rows; m0 += block) {
          const int64_t n = std::min(block, c.rows - m0);
          const std::vector<float> part(x.begin() + m0 * c.in_dim, x.begin() + (m0 + n) * c.in_dim);
          const std::vector<float> got = product(w, part, c.in_dim, n, threads);
          ASSERT_EQ(std::memcmp(got.data(), whole.data() + m0 * c.out_dim, got.size() * sizeof(float)), 0)
              << "rows " << m0 << ".." << m0 + n;
        }
      }
    }
  }
}

// The bias term multiplies the float activations' group sums: with every code at the centre (the
// integer sums then vanish) a group of one large value and small ones (which quantize to zero)
// still adds the small ones, through the bias.
TEST(Int16Products, BiasTermTakesTheFloatColumnSums) {
  for (const int bits : {4, 6}) {
    Matrix w(bits, 8, 64, 32, ScaleType::F32, 1);
    for (size_t i = 0; i < w.packed.size(); ++i) {
      // Code 8 in both nibbles; code 32 in each 6-bit field of the 24-bit words 0x820820.
      w.packed[i] = bits == 4 ? uint8_t{0x88} : (i % 3 == 0 ? uint8_t{0x20} : i % 3 == 1 ? uint8_t{0x08} : uint8_t{0x82});
    }
    ASSERT_EQ(w.q(0, 5), bits == 4 ? 8 : 32);
    std::fill(w.scales32.begin(), w.scales32.end(), 0.5f);
    std::fill(w.biases32.begin(), w.biases32.end(), -3.0f);
    std::vector<float> x(64, 0.0f);
    x[0] = 1000.0f;
    for (int c = 1; c < 32; ++c) x[c] = 1e-3f;
    for (int c = 32; c < 64; ++c) x[c] = -2e-3f;
    x[40] = 3.0f;
    double sum = 0;
    for (float v : x) sum += v;
    const double exact = (-3.0 + 0.5 * (bits == 4 ? 8 : 32)) * sum;
    for (const Q4AffineVariant& v : variants(bits)) {
      if (!v.runnable) continue;
      const Direct d = run_direct(*v.kernel, w, x, 64, 1);
      for (float y : d.out) EXPECT_NEAR(y, exact, 1e-6 * std::fabs(exact)) << bits << "-bit " << v.kernel->isa;
    }
  }
}

// The error of each arithmetic against the float64 product, relative to the largest output,
// over products at the draft and refined models' shapes with outlier columns: int16 activations,
// float32 ones, and float16 ones (the storage the decoder's own kernels keep activations in).
TEST(Int16Products, FidelityTableOfTheProducts) {
  struct Shape {
    const char* name;
    int bits;
    int64_t out_dim, in_dim;
    int32_t group_size;
    int32_t rows;
    float outlier;
  };
  const Shape shapes[] = {
      {"encoder 12x1280->512 o20", 4, 512, 1280, 64, 12, 20.0f},
      {"decoder 3x3072->512 o20", 4, 512, 3072, 64, 3, 20.0f},
      {"logits 1x3072->1024 o20", 4, 1024, 3072, 64, 1, 20.0f},
      {"12x3072->512 G32 o20", 4, 512, 3072, 32, 12, 20.0f},
      {"refined 24x1280->512 o20", 6, 512, 1280, 64, 24, 20.0f},
      {"refined 8x5120->256 o20", 6, 256, 5120, 64, 8, 20.0f},
      {"12x3072->512 o100", 4, 512, 3072, 64, 12, 100.0f},
      {"refined 8x5120->256 o100", 6, 256, 5120, 64, 8, 100.0f},
  };
  std::printf("%-26s %10s %10s %10s %10s\n", "product", "int16-f64", "f32-f64", "int16-f32", "f16act-f64");
  for (const Shape& s : shapes) {
    SCOPED_TRACE(s.name);
    const Matrix w(s.bits, s.out_dim, s.in_dim, s.group_size, ScaleType::BF16, 21);
    const std::vector<float> x = activations(s.rows, s.in_dim, s.in_dim, 4, s.outlier);
    std::vector<float> x16(x.size());
    for (size_t i = 0; i < x.size(); ++i) {
      x16[i] = native_internal::half_to_float(native_internal::float_to_half(x[i]));
    }
    const std::vector<double> exact = w.product(x, s.in_dim, s.rows);
    set_float_activations(false);
    const std::vector<float> i16 = product(w, x, s.in_dim, s.rows, 0);
    set_float_activations(true);
    const std::vector<float> f32 = product(w, x, s.in_dim, s.rows, 0);
    const std::vector<float> f16 = product(w, x16, s.in_dim, s.rows, 0);
    set_float_activations(false);
    double largest = 0, e_i16 = 0, e_f32 = 0, e_between = 0, e_f16 = 0;
    for (size_t i = 0; i < exact.size(); ++i) {
      largest = std::max(largest, std::fabs(exact[i]));
      e_i16 = std::max(e_i16, std::fabs(i16[i] - exact[i]));
      e_f32 = std::max(e_f32, std::fabs(f32[i] - exact[i]));
      e_f16 = std::max(e_f16, std::fabs(f16[i] - exact[i]));
      e_between = std::max(e_between, std::fabs(double(i16[i]) - f32[i]));
    }
    std::printf("%-26s %10.2e %10.2e %10.2e %10.2e\n", s.name, e_i16 / largest, e_f32 / largest,
                e_between / largest, e_f16 / largest);
    EXPECT_LT(e_i16 / largest, 1e-4);
    EXPECT_LT(e_between / largest, 1e-4);
    // Well inside what float16 activations err, even with outliers of a few hundred times the
    // row's typical size (whose group's other values then keep fewer bits).
    EXPECT_LT(e_i16, 0.5 * e_f16);
    // float32 stays far more exact: the oracle the int16 path is measured by.
    EXPECT_LT(e_f32 / largest, 1e-5);
  }
}

}  // namespace
}  // namespace kelvo_mlx_sys
