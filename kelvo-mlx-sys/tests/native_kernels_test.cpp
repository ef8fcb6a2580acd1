// The native kernel libraries and the kernels other than the 4-bit family, against MLX's own
// operations (fast::rms_norm, fast::rope, fast::scaled_dot_product_attention, argmax) or a plain
// scalar reference.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "kelvo_mlx_sys/native_kernels.h"
#include "kernels/fast_exp.h"
#include "kernels/native_kernels_internal.h"
#include "native_test_util.h"

namespace kelvo_mlx_sys {
namespace {

using namespace testing;

// ---- registry ----

TEST(NativeKernelRegistry, EveryLibraryHoldsExactlyItsKernels) {
  // The counts of 14 libraries here and 43 kernels below are fixed on purpose: adding or removing
  // a kernel means changing them together with the table.
  ASSERT_EQ(native_library_table().size(), 14u);
  size_t total = 0;
  for (const NativeLibraryInfo& info : native_library_table()) {
    auto library = native_library(info.library);
    ASSERT_TRUE(library.ok()) << info.library;
    // The table lists names and the library holds the kernels themselves; equal sizes catch one
    // that was added on one side only.
    EXPECT_EQ((*library)->size(), info.kernels.size()) << info.library;
    for (const char* name : info.kernels) {
      const std::string n = name;
      // rfind from position 0 can match only at the very start, so this is a prefix test; the next
      // line compares the last 7 characters, the length of "_kernel".
      EXPECT_EQ(n.rfind("mlx_kelvo_", 0), 0u) << n;
      EXPECT_EQ(n.substr(n.size() - 7), "_kernel") << n;
    }
    total += info.kernels.size();
  }
  EXPECT_EQ(total, 43u);
}

TEST(NativeKernelRegistry, MissingNamesFailWithTheDeviceText) {
  auto missing = native_kernel<CopyArgs>(kLibSessionCopy, "mlx_kelvo_copy_f64_kernel");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(),
            "[metal::Device] Unable to load kernel mlx_kelvo_copy_f64_kernel");
  // A kernel of other arguments is not the one asked for.
  auto wrong = native_kernel<CopyArgs>(kLibSessionCopy, "mlx_kelvo_copy_f32_kernel");
  ASSERT_TRUE(wrong.ok());
  // The lookup above used the kernel's own argument type and succeeded. Here only the type
  // differs, so a failure shows that the argument type is part of the lookup, not just the name.
  auto mistyped = native_kernel<ResidualArgs>(kLibSessionCopy, "mlx_kelvo_copy_f32_kernel");
  ASSERT_FALSE(mistyped.ok());
  auto no_library = native_library("mlx_kelvo_nothing");
  ASSERT_FALSE(no_library.ok());
}

// Two libraries hold a kernel of the same name with different argument structs. Each lookup must
// find the one in its own library, and asking with the other library's struct must fail.
TEST(NativeKernelRegistry, SameKernelNameResolvesWithinItsOwnLibrary) {
  const char* name = "mlx_kelvo_q4_embedding_add_audio_from_token_f16_kernel";
  EXPECT_TRUE((native_kernel<Q4EmbeddingFromTokenArgs>(kLibQ4AffineMatvec, name).ok()));
  EXPECT_FALSE((native_kernel<HistoryEmbeddingArgs>(kLibQ4AffineMatvec, name).ok()));
  EXPECT_TRUE((native_kernel<HistoryEmbeddingArgs>(kLibTokenHistoryProbe, name).ok()));
  EXPECT_FALSE((native_kernel<Q4EmbeddingFromTokenArgs>(kLibTokenHistoryProbe, name).ok()));
}

// ---- half stores ----

TEST(NativeKernelHalf, StoresRoundToNearestEvenLikeMlx) {
  // Edges of the half format. 65504 is the largest finite half; 65519 still rounds down to it, and
  // 65520, midway to 65536, goes to infinity. 2.9802322e-08 is half the smallest subnormal and
  // ties to zero, while the next float up rounds to that subnormal. 1.00048828125 lies midway
  // between 1 and the next half and ties down to 1; 1.00146484375 is the next midpoint and ties
  // up.
  std::vector<float> values = {0.0f, -0.0f, 1.0f, 65504.0f, 65519.0f, 65520.0f, 1e6f,
                               -1e6f, 6.1035156e-05f, 5.9604645e-08f, 2.9802322e-08f,
                               2.9802326e-08f, 1e-9f, 1.0009766f, 1.00048828125f,
                               1.00146484375f, std::numeric_limits<float>::infinity()};
  // The range runs past 65504 on both sides, so some values overflow to infinity. The second
  // batch, within 1e-4 of zero, falls largely among the subnormal halves below about 6.1e-5.
  const std::vector<float> random = random_floats(4000, 3, -70000.0f, 70000.0f);
  values.insert(values.end(), random.begin(), random.end());
  const std::vector<float> small = random_floats(4000, 4, -1e-4f, 1e-4f);
  values.insert(values.end(), small.begin(), small.end());
  mx::array h = mx::astype(to_mx(values, {static_cast<int>(values.size())}), mx::float16, cpu());
  mx::eval(h);
  const uint16_t* want = reinterpret_cast<const uint16_t*>(h.data<mx::float16_t>());
  for (size_t i = 0; i < values.size(); ++i) {
    ASSERT_EQ(float_to_half(values[i]), want[i]) << values[i];
    ASSERT_EQ(half_to_float(want[i]), half_to_float(float_to_half(values[i])));
  }
  // NaN is kept out of the bit comparison with MLX; only its surviving the round trip is required.
  EXPECT_TRUE(std::isnan(half_to_float(float_to_half(kNaN))));
}

// The row conversions must agree with the scalar functions bit for bit, so callers may use either
// one. The scalar pair is itself compared with MLX in the test above.
TEST(NativeKernelHalf, RowConversionsGiveTheScalarBits) {
  std::vector<float> values = {0.0f, -0.0f, 65504.0f, 65519.0f, 65520.0f, -65520.0f, 1e6f,
                               6.1035156e-05f, 5.9604645e-08f, 2.9802322e-08f, 2.9802326e-08f,
                               -2.9802322e-08f, 1e-40f, 1.00048828125f, 1.00146484375f,
                               std::numeric_limits<float>::infinity(),
                               -std::numeric_limits<float>::infinity()};
  // NaNs of both signs and several payloads: the scalar store makes each the quiet 0x7e00.
  for (uint32_t bits : {0x7fc00000u, 0xffc00000u, 0x7f800001u, 0xff812345u, 0x7fbfffffu}) {
    float f;
    std::memcpy(&f, &bits, 4);
    values.push_back(f);
  }
  // The odd lengths bring the total to 17 + 5 + 1001 + 1003 = 2026 values, which is not a multiple
  // of 8, so a loop over vectors of 8 is left with a tail to handle.
  const std::vector<float> random = random_floats(1001, 5, -70000.0f, 70000.0f);
  values.insert(values.end(), random.begin(), random.end());
  const std::vector<float> small = random_floats(1003, 6, -1e-4f, 1e-4f);
  values.insert(values.end(), small.begin(), small.end());
  // Filled with a recognisable pattern, so that an element the conversion skips shows up as a
  // mismatch.
  std::vector<uint16_t> halves(values.size(), 0x1234);
  float_to_half_row(values.data(), halves.data(), static_cast<int64_t>(values.size()));
  std::vector<float> back(values.size());
  half_to_float_row(halves.data(), back.data(), static_cast<int64_t>(values.size()));
  for (size_t i = 0; i < values.size(); ++i) {
    ASSERT_EQ(halves[i], float_to_half(values[i])) << i << " " << values[i];
    // Compared as bytes because a NaN never equals itself and 0.0f equals -0.0f; a float
    // comparison would fail on the first and miss the second.
    ASSERT_TRUE(same_bits(&back[i], std::vector<float>{half_to_float(halves[i])}.data(), 4)) << i;
  }
}

// ---- RMS norm ----

TEST(NativeKernelRmsNorm, MatchesMlxInBothTypes) {
  auto f32 = kernel<RmsNormArgs>(kLibRmsNorm, "mlx_kelvo_rms_norm_f32_kernel");
  auto f16 = kernel<RmsNormArgs>(kLibRmsNorm, "mlx_kelvo_rms_norm_f16_kernel");
  auto mul32 = kernel<RmsNormMulArgs>(kLibRmsNorm, "mlx_kelvo_rms_norm_mul_f32_kernel");
  auto mul16 = kernel<RmsNormMulArgs>(kLibRmsNorm, "mlx_kelvo_rms_norm_mul_f16_kernel");
  const float eps = 1e-5f;
  // 31 and 33 sit either side of 32, and 257 and 1025 are one past a power of two, so leftover
  // elements after whole vectors are covered; 1 leaves nothing but the leftover.
  for (int32_t n : {1, 31, 33, 257, 1025, 3072}) {
    SCOPED_TRACE("hidden " + std::to_string(n));
    // Inputs are rounded to values a half can hold, so the f32 and f16 kernels start from the same
    // numbers and their results can be compared exactly.
    const std::vector<float> x = half_rounded(random_floats(n, n, -3.0f, 3.0f));
    const std::vector<float> w = half_rounded(random_floats(n, n + 1, 0.5f, 1.5f));
    const std::vector<float> m = half_rounded(random_floats(n, n + 2));
    const std::vector<float> want =
        to_vec(mx::fast::rms_norm(to_mx(x, {n}), to_mx(w, {n}), eps, cpu()));
    std::vector<float> out(n, kNaN);
    f32->run({x.data(), w.data(), out.data(), n, eps}, 1);
    expect_close(out, want, 1e-6f, 2e-6f, "f32");
    std::vector<float> mout(n, kNaN);
    mul32->run({x.data(), w.data(), m.data(), mout.data(), n, eps}, 1);
    std::vector<float> want_mul(n);
    // The mul kernel is the norm followed by an elementwise product with m, so its reference comes
    // from MLX's norm and needs a slightly wider tolerance.
    for (int32_t i = 0; i < n; ++i) want_mul[i] = want[i] * m[i];
    expect_close(mout, want_mul, 1e-6f, 4e-6f, "mul f32");

    const std::vector<uint16_t> xh = to_half(x), wh = to_half(w), mh = to_half(m);
    std::vector<uint16_t> oh(n, kHalfNaN), moh(n, kHalfNaN);
    f16->run({xh.data(), wh.data(), oh.data(), n, eps}, 1);
    mul16->run({xh.data(), wh.data(), mh.data(), moh.data(), n, eps}, 1);
    // Same float32 arithmetic as the f32 kernel on the same values, rounded once at the store.
    for (int32_t i = 0; i < n; ++i) {
      ASSERT_EQ(oh[i], float_to_half(out[i])) << i;
      // The expected half is the rounded float32 product. Rounding the norm to half before
      // multiplying would round twice and could differ in the last bit.
      ASSERT_EQ(moh[i], float_to_half(mout[i])) << i;
    }
    // In place.
    std::vector<float> inplace = x;
    // Output over input must give the same bits, which requires the mean square to be complete
    // before the first element is overwritten.
    f32->run({inplace.data(), w.data(), inplace.data(), n, eps}, 1);
    EXPECT_TRUE(same_bits(inplace.data(), out.data(), n * 4));
  }
}

// The mean square of a constant vector is c squared, so each output is 0.75 / sqrt(0.5625 +
// 0.001), about 0.9991. With eps this large, leaving it out would give 1 and miss the 1e-6
// tolerance by far.
TEST(NativeKernelRmsNorm, ConstantVectorGivesCOverSqrtOfCSquaredPlusEps) {
  const float c = 0.75f, eps = 1e-3f;
  const std::vector<float> x(100, c), w(100, 1.0f);
  std::vector<float> out(100, kNaN);
  kernel<RmsNormArgs>(kLibRmsNorm, "mlx_kelvo_rms_norm_f32_kernel")
      ->run({x.data(), w.data(), out.data(), 100, eps}, 1);
  for (float v : out) EXPECT_NEAR(v, c / std::sqrt(c * c + eps), 1e-6f);
  // A length of 0 must return without writing, so the NaNs stay.
  std::vector<float> untouched(4, kNaN);
  kernel<RmsNormArgs>(kLibRmsNorm, "mlx_kelvo_rms_norm_f32_kernel")
      ->run({x.data(), w.data(), untouched.data(), 0, eps}, 1);
  for (float v : untouched) EXPECT_TRUE(std::isnan(v));
}

// ---- elementwise ----

TEST(NativeKernelElementwise, MatchScalarReferenceForAnyThreadCount) {
  for (int32_t n : {1, 33, 20000}) {
    SCOPED_TRACE("len " + std::to_string(n));
    const std::vector<float> a = half_rounded(random_floats(n, 1, -4.0f, 4.0f));
    const std::vector<float> b = half_rounded(random_floats(n, 2, -4.0f, 4.0f));
    const std::vector<uint16_t> ah = to_half(a), bh = to_half(b);
    std::vector<float> mul(n), silu(n), sum(n);
    for (int32_t i = 0; i < n; ++i) {
      mul[i] = a[i] * b[i];
      // The comparison below is on bits, so this expression also fixes the order of operations:
      // divide by 1 + exp(-a) first, then multiply by b. A kernel that regroups them can differ in
      // the last bit.
      silu[i] = a[i] / (1.0f + std::exp(-a[i])) * b[i];
      sum[i] = a[i] + b[i];
    }
    // Each element depends only on its own inputs, so splitting the range over threads may not
    // change a single bit; every thread count is held to the same serial reference.
    for (int threads : kThreadCounts) {
      std::vector<float> o1(n, kNaN), o2(n, kNaN), o3(n, kNaN), o4(n, kNaN);
      kernel<MulScratchArgs>(kLibMulScratch, "mlx_kelvo_mul_scratch_array_f32_kernel")
          ->run({a.data(), b.data(), o1.data(), n}, threads);
      kernel<SiluMulArgs>(kLibSiluMul, "mlx_kelvo_silu_mul_f32_kernel")
          ->run({a.data(), b.data(), o2.data(), n}, threads);
      kernel<ResidualArgs>(kLibResidual, "mlx_kelvo_residual_f32_kernel")
          ->run({a.data(), b.data(), o3.data(), n}, threads);
      kernel<CopyArgs>(kLibSessionCopy, "mlx_kelvo_copy_f32_kernel")
          ->run({a.data(), o4.data(), n}, threads);
      EXPECT_TRUE(same_bits(o1.data(), mul.data(), n * 4));
      EXPECT_TRUE(same_bits(o2.data(), silu.data(), n * 4));
      EXPECT_TRUE(same_bits(o3.data(), sum.data(), n * 4));
      EXPECT_TRUE(same_bits(o4.data(), a.data(), n * 4));

      std::vector<uint16_t> h1(n, kHalfNaN), h2(n, kHalfNaN), h3(n, kHalfNaN), h4(n, kHalfNaN);
      kernel<MulScratchArgs>(kLibMulScratch, "mlx_kelvo_mul_scratch_array_f16_kernel")
          ->run({ah.data(), bh.data(), h1.data(), n}, threads);
      kernel<SiluMulArgs>(kLibSiluMul, "mlx_kelvo_silu_mul_f16_kernel")
          ->run({ah.data(), bh.data(), h2.data(), n}, threads);
      kernel<ResidualArgs>(kLibResidual, "mlx_kelvo_residual_f16_kernel")
          ->run({ah.data(), bh.data(), h3.data(), n}, threads);
      kernel<CopyArgs>(kLibSessionCopy, "mlx_kelvo_copy_f16_kernel")
          ->run({ah.data(), h4.data(), n}, threads);
      // The f16 kernels must compute in float32 and round once at the store, which is what
      // rounding the float32 reference gives. The copy has no arithmetic and must move the halves
      // unchanged.
      EXPECT_EQ(h1, to_half(mul));
      EXPECT_EQ(h2, to_half(silu));
      EXPECT_EQ(h3, to_half(sum));
      EXPECT_EQ(h4, ah);
    }
  }
}

// ---- rotary embedding and KV writes ----

struct RopeCase {
  // `offset` is the token position and `scale` multiplies it before the angles are formed: offset
  // 500 with scale 0.5 turns as far as position 250 would.
  int32_t n_heads, n_kv_heads, head_dim, offset;
  float base, scale;
};

// The first case has offset 0, where the rotation is the identity. The last has an odd head count
// and 30 values per head, which is not a multiple of 4 or 8.
const RopeCase kRopeCases[] = {
    {4, 2, 64, 0, 10000.0f, 1.0f},
    {32, 8, 128, 37, 1000000.0f, 1.0f},
    {3, 1, 30, 500, 10000.0f, 0.5f},
};

// MLX's rotation of [heads, head_dim] rows at one position, interleaved pairs.
std::vector<float> mlx_rope(const std::vector<float>& x, int32_t heads, const RopeCase& c) {
  // The sequence axis has length 1, so MLX rotates each head at position c.offset alone. The
  // `true` selects its traditional layout, in which elements 2i and 2i + 1 form a pair.
  auto a = to_mx(x, {1, heads, 1, c.head_dim});
  return to_vec(mx::fast::rope(a, c.head_dim, true, c.base, c.scale, c.offset, std::nullopt,
                               cpu()));
}

TEST(NativeKernelRope, ScratchRotationMatchesMlx) {
  for (const RopeCase& c : kRopeCases) {
    SCOPED_TRACE("heads " + std::to_string(c.n_heads) + " dim " + std::to_string(c.head_dim) +
                 " offset " + std::to_string(c.offset));
    const int32_t n = c.n_heads * c.head_dim;
    const std::vector<float> x = half_rounded(random_floats(n, 5));
    const std::vector<float> want = mlx_rope(x, c.n_heads, c);
    std::vector<float> out(n, kNaN);
    kernel<RopeScratchArgs>(kLibRopeScratch, "mlx_kelvo_rope_scratch_f32_kernel")
        ->run({x.data(), out.data(), c.n_heads, c.head_dim, c.offset, c.base, c.scale}, 1);
    expect_close(out, want, 2e-5f, 1e-5f, "f32");
    // At offset 0 every angle is 0, with cosine 1 and sine 0, so the output must be the input bit
    // for bit and not merely close.
    if (c.offset == 0) {
      EXPECT_TRUE(same_bits(out.data(), x.data(), n * 4));
    }
    // The f16 run writes over its input, so both elements of a pair have to be read before either
    // is stored.
    std::vector<uint16_t> inplace = to_half(x);
    kernel<RopeScratchArgs>(kLibRopeScratch, "mlx_kelvo_rope_scratch_f16_kernel")
        ->run({inplace.data(), inplace.data(), c.n_heads, c.head_dim, c.offset, c.base, c.scale},
              1);
    EXPECT_EQ(inplace, to_half(out));
  }
}

TEST(NativeKernelRope, PairZeroTurnsByScaleTimesOffset) {
  const float x[4] = {1.0f, 0.0f, 1.0f, 0.0f};
  float out[4];
  kernel<RopeScratchArgs>(kLibRopeScratch, "mlx_kelvo_rope_scratch_f32_kernel")
      ->run({x, out, 1, 4, 3, 10000.0f, 0.25f}, 1);
  EXPECT_NEAR(out[0], std::cos(0.75f), 1e-6f);
  EXPECT_NEAR(out[1], std::sin(0.75f), 1e-6f);
}

// A ring of `max_tokens` slots per KV head, every slot NaN.
std::vector<float> nan_ring(int32_t n_kv_heads, int32_t max_tokens, int32_t head_dim) {
  // The layout is head, then slot, then element. NaN serves two purposes: a slot written by
  // mistake stops being NaN, and one read by mistake spreads NaN into the result.
  return std::vector<float>(static_cast<size_t>(n_kv_heads) * max_tokens * head_dim, kNaN);
}

// The fused kernel rotates q and k in place and stores the rotated k and the unrotated v in slot
// write_idx of each KV head. A separate copy of the inputs is kept because the run destroys q and
// k.
TEST(NativeKernelRope, FusedRotatesQkAndWritesTheRingSlotOnly) {
  for (const RopeCase& c : kRopeCases) {
    SCOPED_TRACE("heads " + std::to_string(c.n_heads));
    const int32_t max_tokens = 5, write_idx = 3;
    const int32_t nq = c.n_heads * c.head_dim, nk = c.n_kv_heads * c.head_dim;
    const std::vector<float> q0 = half_rounded(random_floats(nq, 6));
    const std::vector<float> k0 = half_rounded(random_floats(nk, 7));
    const std::vector<float> v = half_rounded(random_floats(nk, 8));
    const std::vector<float> want_q = mlx_rope(q0, c.n_heads, c);
    const std::vector<float> want_k = mlx_rope(k0, c.n_kv_heads, c);

    std::vector<float> q = q0, k = k0;
    std::vector<float> kv_k = nan_ring(c.n_kv_heads, max_tokens, c.head_dim), kv_v = kv_k;
    kernel<RopeFusedArgs>(kLibRopeQkWriteKvFused, "mlx_kelvo_rope_qk_write_kv_fused_f32_kernel")
        ->run({q.data(), k.data(), v.data(), kv_k.data(), kv_v.data(), c.n_heads, c.n_kv_heads,
               c.head_dim, max_tokens, write_idx, c.offset, c.base, c.scale},
              2);
    expect_close(q, want_q, 2e-5f, 1e-5f, "q");
    expect_close(k, want_k, 2e-5f, 1e-5f, "k");
    for (int32_t h = 0; h < c.n_kv_heads; ++h) {
      for (int32_t s = 0; s < max_tokens; ++s) {
        for (int32_t d = 0; d < c.head_dim; ++d) {
          // For head 1, slot 3, a ring of 5 and 64 values per head, the first element is at (1 x 5
          // + 3) x 64 = 512.
          const size_t i = (static_cast<size_t>(h) * max_tokens + s) * c.head_dim + d;
          if (s == write_idx) {
            // Exact equality with the k just written back: the cache and the caller's array must
            // hold the same rotated value, not two separate computations of it.
            ASSERT_EQ(kv_k[i], k[h * c.head_dim + d]);
            ASSERT_EQ(kv_v[i], v[h * c.head_dim + d]);
          } else {
            ASSERT_TRUE(std::isnan(kv_k[i]) && std::isnan(kv_v[i]));
          }
        }
      }
    }

    // float16: computed angles, and the table written by rope_table_f32, give the same halves;
    // the rotated k goes to k and to the cache as one rounded value.
    std::vector<uint16_t> qh = to_half(q0), kh = to_half(k0), vh = to_half(v);
    std::vector<uint16_t> ring_k(kv_k.size(), kHalfNaN), ring_v(kv_k.size(), kHalfNaN);
    kernel<RopeFusedArgs>(kLibRopeQkWriteKvFused, "mlx_kelvo_rope_qk_write_kv_fused_f16_kernel")
        ->run({qh.data(), kh.data(), vh.data(), ring_k.data(), ring_v.data(), c.n_heads,
               c.n_kv_heads, c.head_dim, max_tokens, write_idx, c.offset, c.base, c.scale},
              2);
    EXPECT_EQ(qh, to_half(q));
    EXPECT_EQ(kh, to_half(k));
    // One cosine and one sine per pair, hence head_dim / 2 entries. The table is for a single
    // position and has to be filled before the table kernel runs, since that kernel is given no
    // offset, base or scale.
    std::vector<float> cos_t(c.head_dim / 2), sin_t(c.head_dim / 2);
    kernel<RopeTableArgs>(kLibRopeQkWriteKvFused, "mlx_kelvo_rope_table_f32_kernel")
        ->run({cos_t.data(), sin_t.data(), c.head_dim / 2, c.offset, c.base, c.scale}, 1);
    // qh and kh were already rotated in place, so the table variant needs fresh copies; reusing
    // them would rotate twice.
    std::vector<uint16_t> qt = to_half(q0), kt = to_half(k0);
    std::vector<uint16_t> ring_kt(kv_k.size(), kHalfNaN), ring_vt(kv_k.size(), kHalfNaN);
    kernel<RopeFusedTableArgs>(kLibRopeQkWriteKvFused,
                               "mlx_kelvo_rope_qk_write_kv_fused_f16_table_kernel")
        ->run({qt.data(), kt.data(), vh.data(), ring_kt.data(), ring_vt.data(), c.n_heads,
               c.n_kv_heads, c.head_dim, max_tokens, write_idx, cos_t.data(), sin_t.data()},
              2);
    EXPECT_EQ(qt, qh);
    EXPECT_EQ(kt, kh);
    EXPECT_EQ(ring_kt, ring_k);
    EXPECT_EQ(ring_vt, ring_v);
    for (int32_t h = 0; h < c.n_kv_heads; ++h) {
      for (int32_t d = 0; d < c.head_dim; ++d) {
        // Only the written slot is looked at here; the comparison with the other run's whole ring
        // above covers the rest.
        const size_t i = (static_cast<size_t>(h) * max_tokens + write_idx) * c.head_dim + d;
        ASSERT_EQ(ring_k[i], kh[h * c.head_dim + d]);
        ASSERT_EQ(ring_v[i], vh[h * c.head_dim + d]);
      }
    }
  }
}

TEST(NativeKernelKv, WriteKvFillsOneSlotAndRefusesSlotsOutsideTheRing) {
  const int32_t heads = 2, dim = 3, max_tokens = 4;
  const std::vector<float> src = {1, 2, 3, 4, 5, 6};
  auto write = kernel<WriteKvArgs>(kLibWriteKv, "mlx_kelvo_write_kv_f32_kernel");
  std::vector<float> kv = nan_ring(heads, max_tokens, dim);
  // Slot 2 of 4 has a neighbour on each side, so a write that is off by one slot in either
  // direction is caught.
  write->run({src.data(), kv.data(), heads, dim, max_tokens, 2}, 1);
  for (int32_t h = 0; h < heads; ++h) {
    for (int32_t s = 0; s < max_tokens; ++s) {
      for (int32_t d = 0; d < dim; ++d) {
        const float got = kv[(h * max_tokens + s) * dim + d];
        if (s == 2) {
          EXPECT_EQ(got, src[h * dim + d]);
        } else {
          EXPECT_TRUE(std::isnan(got));
        }
      }
    }
  }
  // The nearest indices outside the ring, one on each side. The kernel must return without
  // writing: slot 4 of head 0 would otherwise land on slot 0 of head 1.
  for (int32_t bad : {-1, max_tokens}) {
    std::vector<float> untouched = nan_ring(heads, max_tokens, dim);
    write->run({src.data(), untouched.data(), heads, dim, max_tokens, bad}, 1);
    for (float v : untouched) ASSERT_TRUE(std::isnan(v)) << bad;
  }
  std::vector<uint16_t> src_h = to_half(src), kv_h(heads * max_tokens * dim, kHalfNaN);
  kernel<WriteKvArgs>(kLibWriteKv, "mlx_kelvo_write_kv_f16_kernel")
      ->run({src_h.data(), kv_h.data(), heads, dim, max_tokens, 0}, 1);
  EXPECT_EQ(kv_h[0], src_h[0]);
  // Head 1 starts at 4 x 3 = 12, so index 14 is its third element in slot 0 and must hold src[3 +
  // 2].
  EXPECT_EQ(kv_h[max_tokens * dim + 2], src_h[5]);
}

// ---- attention ----

struct AttentionCase {
  // A window of seq_len positions starts at slot kv_start_idx and wraps at max_tokens. In each
  // case below n_heads is a multiple of n_kv_heads, which the mapping of query heads to KV heads
  // needs.
  int32_t n_heads, n_kv_heads, head_dim, max_tokens, seq_len, kv_start_idx;
};

const AttentionCase kAttentionCases[] = {
    {32, 8, 128, 16, 3, 15},  // ring read wraps: slots 15, 0, 1
    {4, 1, 64, 8, 8, 5},      // full ring
    {2, 2, 31, 40, 33, 0},
    {6, 3, 16, 4, 1, 2},      // one position: its value row
    // Several blocks of positions, merged: the draft's window wrapping, a block and one more
    // position, odd widths and head counts per KV head.
    {32, 8, 128, 384, 384, 217},
    {4, 1, 64, 200, 129, 150},
    {10, 2, 33, 70, 70, 0},
};

std::string describe(const AttentionCase& c) {
  return "heads " + std::to_string(c.n_heads) + "/" + std::to_string(c.n_kv_heads) + " dim " +
         std::to_string(c.head_dim) + " ring " + std::to_string(c.max_tokens) + " seq " +
         std::to_string(c.seq_len) + " start " + std::to_string(c.kv_start_idx);
}

// K/V of seq_len positions [n_kv_heads, seq_len, head_dim] and the ring holding them, unused
// slots NaN.
struct AttentionData {
  std::vector<float> q, k, v, ring_k, ring_v;
  std::vector<float> want;

  // Builds the same K/V twice: contiguous for MLX and the contiguous kernels, and scattered into
  // the ring for the ring kernels. `want` is computed from the contiguous form, so it does not
  // depend on any ring arithmetic.
  AttentionData(const AttentionCase& c, float scale) {
    q = half_rounded(random_floats(c.n_heads * c.head_dim, 91, -2.0f, 2.0f));
    k = half_rounded(random_floats(c.n_kv_heads * c.seq_len * c.head_dim, 92, -2.0f, 2.0f));
    v = half_rounded(random_floats(c.n_kv_heads * c.seq_len * c.head_dim, 93));
    ring_k = nan_ring(c.n_kv_heads, c.max_tokens, c.head_dim);
    ring_v = ring_k;
    for (int32_t h = 0; h < c.n_kv_heads; ++h) {
      for (int32_t pos = 0; pos < c.seq_len; ++pos) {
        // With start 150, a ring of 200 and 129 positions, positions 0 to 49 go to slots 150 to
        // 199 and the rest to slots 0 to 78.
        const int32_t s = (c.kv_start_idx + pos) % c.max_tokens;
        for (int32_t d = 0; d < c.head_dim; ++d) {
          ring_k[(h * c.max_tokens + s) * c.head_dim + d] = k[(h * c.seq_len + pos) * c.head_dim + d];
          ring_v[(h * c.max_tokens + s) * c.head_dim + d] = v[(h * c.seq_len + pos) * c.head_dim + d];
        }
      }
    }
    auto o = mx::fast::scaled_dot_product_attention(
        to_mx(q, {1, c.n_heads, 1, c.head_dim}), to_mx(k, {1, c.n_kv_heads, c.seq_len, c.head_dim}),
        to_mx(v, {1, c.n_kv_heads, c.seq_len, c.head_dim}), scale, "", std::nullopt, std::nullopt,
        false, cpu());
    want = to_vec(o);
  }
};

// The first thread count is compared with MLX within a tolerance, and the others with that first
// result bit for bit. Since unused slots hold NaN, a read outside the window would turn the output
// into NaN.
TEST(NativeKernelAttention, RingAttentionMatchesMlxAndNeverReadsUnusedSlots) {
  for (const AttentionCase& c : kAttentionCases) {
    SCOPED_TRACE(describe(c));
    const float scale = 1.0f / std::sqrt(static_cast<float>(c.head_dim));
    AttentionData d(c, scale);
    const int32_t n = c.n_heads * c.head_dim;
    std::vector<float> first;
    for (int threads : kThreadCounts) {
      std::vector<float> out(n, kNaN);
      kernel<AttentionScratchArgs>(kLibAttentionScratch, "mlx_kelvo_attention_scratch_f32_kernel")
          ->run({d.q.data(), d.ring_k.data(), d.ring_v.data(), out.data(), c.n_heads,
                 c.n_kv_heads, c.head_dim, c.max_tokens, c.seq_len, scale, c.kv_start_idx},
                threads);
      // `first` is empty only on the first pass, so this branch picks the baseline for the later
      // thread counts and for the in-place run.
      if (first.empty()) {
        expect_close(out, d.want, 2e-6f, 1e-5f, "f32");
        first = out;
      } else {
        EXPECT_TRUE(same_bits(out.data(), first.data(), n * 4)) << threads;
      }
    }
    // The decoder writes the output over q: no block may see another's output.
    std::vector<float> in_place = d.q;
    kernel<AttentionScratchArgs>(kLibAttentionScratch, "mlx_kelvo_attention_scratch_f32_kernel")
        ->run({in_place.data(), d.ring_k.data(), d.ring_v.data(), in_place.data(), c.n_heads,
               c.n_kv_heads, c.head_dim, c.max_tokens, c.seq_len, scale, c.kv_start_idx},
              8);
    EXPECT_TRUE(same_bits(in_place.data(), first.data(), n * 4)) << "in place";
    // The softmax of a single score is exactly 1, so the output must be the value row itself with
    // no rounding at all.
    if (c.seq_len == 1) {
      for (int32_t h = 0; h < c.n_heads; ++h) {
        // Consecutive query heads share a KV head: with 6 heads over 3, heads 0 and 1 read KV head
        // 0, heads 2 and 3 read 1, and heads 4 and 5 read 2.
        const int32_t kh = h / (c.n_heads / c.n_kv_heads);
        for (int32_t dd = 0; dd < c.head_dim; ++dd) {
          EXPECT_EQ(first[h * c.head_dim + dd], d.v[kh * c.head_dim + dd]);
        }
      }
    }
    const std::vector<uint16_t> qh = to_half(d.q);
    // The whole ring is converted, unused slots included, so these stay NaN in half and guard the
    // f16 kernels in the same way.
    std::vector<uint16_t> rkh(d.ring_k.size()), rvh(d.ring_v.size());
    for (size_t i = 0; i < rkh.size(); ++i) {
      rkh[i] = float_to_half(d.ring_k[i]);
      rvh[i] = float_to_half(d.ring_v[i]);
    }
    for (const char* name : {"mlx_kelvo_attention_scratch_f16_kernel",
                             "mlx_kelvo_attention_scratch_f16_parallel_softmax_kernel"}) {
      std::vector<uint16_t> out_h(n, kHalfNaN), again(n, kHalfNaN);
      auto kern = kernel<AttentionScratchArgs>(kLibAttentionScratch, name);
      kern->run({qh.data(), rkh.data(), rvh.data(), out_h.data(), c.n_heads, c.n_kv_heads,
                 c.head_dim, c.max_tokens, c.seq_len, scale, c.kv_start_idx},
                1);
      kern->run({qh.data(), rkh.data(), rvh.data(), again.data(), c.n_heads, c.n_kv_heads,
                 c.head_dim, c.max_tokens, c.seq_len, scale, c.kv_start_idx},
                8);
      // Between thread counts the halves must be identical; only the comparison with MLX's float32
      // result has a tolerance.
      EXPECT_EQ(out_h, again) << name;
      expect_close(from_half(out_h), d.want, 1e-3f, 2e-3f, name);
    }
  }
}

TEST(NativeKernelAttention, EveryBuildGivesThePortableBits) {
  const auto builds = native_internal::attention_kernel_builds();
  // With a single build there is nothing to compare it with.
  if (builds.size() < 2) GTEST_SKIP() << "the CPU runs only the portable build";
  for (const AttentionCase& c : kAttentionCases) {
    SCOPED_TRACE(describe(c));
    AttentionData d(c, 0.125f);
    const int32_t n = c.n_heads * c.head_dim;
    const std::vector<uint16_t> qh = to_half(d.q), kh = to_half(d.ring_k), vh = to_half(d.ring_v);
    std::vector<float> first_f32;
    std::vector<uint16_t> first_f16;
    for (const auto& [isa, kernels] : builds) {
      std::vector<float> out(n, kNaN);
      // The two kernels run with 3 and 2 threads, so the builds must agree when the work is
      // divided as well.
      kernels->scratch_f32.run({d.q.data(), d.ring_k.data(), d.ring_v.data(), out.data(),
                                c.n_heads, c.n_kv_heads, c.head_dim, c.max_tokens, c.seq_len,
                                0.125f, c.kv_start_idx},
                               3);
      std::vector<uint16_t> out_h(n, kHalfNaN);
      kernels->scratch_f16_parallel.run({qh.data(), kh.data(), vh.data(), out_h.data(),
                                         c.n_heads, c.n_kv_heads, c.head_dim, c.max_tokens,
                                         c.seq_len, 0.125f, c.kv_start_idx},
                                        2);
      // The first build in the list sets the bits the later ones must reproduce. A build that adds
      // up in another order or fuses a multiply and add differently fails here, even where its
      // result is as accurate.
      if (first_f32.empty()) {
        first_f32 = out;
        first_f16 = out_h;
      } else {
        EXPECT_TRUE(same_bits(out.data(), first_f32.data(), n * 4)) << isa;
        EXPECT_EQ(out_h, first_f16) << isa;
      }
    }
  }
}

TEST(NativeKernelAttention, EqualScoresGiveTheMeanOfTheValues) {
  // Keys all zero: every score is 0 and every weight 1/seq_len.
  const int32_t dim = 4, seq = 3, ring = 4;
  // The query is arbitrary: with zero keys its dot products are 0 in any case.
  std::vector<float> q = {1, 2, 3, 4}, k = nan_ring(1, ring, dim), v = k;
  for (int32_t pos = 0; pos < seq; ++pos) {
    // Start 2 in a ring of 4 gives slots 2, 3 and 0. Slot 1 keeps its NaNs, so weighing all the
    // slots instead of the window would show.
    const int32_t s = (2 + pos) % ring;
    for (int32_t d = 0; d < dim; ++d) {
      k[s * dim + d] = 0.0f;
      v[s * dim + d] = static_cast<float>(pos * 10 + d);
    }
  }
  std::vector<float> out(dim, kNaN);
  kernel<AttentionScratchArgs>(kLibAttentionScratch, "mlx_kelvo_attention_scratch_f32_kernel")
      ->run({q.data(), k.data(), v.data(), out.data(), 1, 1, dim, ring, seq, 1.0f, 2}, 1);
  // The values at element d are d, 10 + d and 20 + d, whose mean is 10 + d.
  for (int32_t d = 0; d < dim; ++d) EXPECT_NEAR(out[d], 10.0f + d, 1e-5f);
}

// Each row changes one number of a valid call (2 KV heads, ring of 6, window of 3 from slot 0) so
// that the arguments no longer describe a window in the ring. The kernel must then leave the
// output as it was, here NaN.
TEST(NativeKernelAttention, WindowsOutsideTheRingWriteNothing) {
  const AttentionCase c{4, 2, 8, 6, 3, 0};
  AttentionData d(c, 0.5f);
  struct Row {
    const char* what;
    int32_t n_kv_heads, max_tokens, seq_len, kv_start_idx;
  };
  const Row rows[] = {{"start at max_tokens", 2, 6, 3, 6},
                      {"negative start", 2, 6, 3, -1},
                      {"window longer than the ring", 2, 6, 7, 0},
                      {"empty window", 2, 6, 0, 0},
                      {"no kv heads", 0, 6, 3, 0}};
  for (const Row& r : rows) {
    std::vector<float> out(c.n_heads * c.head_dim, kNaN);
    kernel<AttentionScratchArgs>(kLibAttentionScratch, "mlx_kelvo_attention_scratch_f32_kernel")
        ->run({d.q.data(), d.ring_k.data(), d.ring_v.data(), out.data(), c.n_heads, r.n_kv_heads,
               c.head_dim, r.max_tokens, r.seq_len, 0.5f, r.kv_start_idx},
              2);
    for (float v : out) ASSERT_TRUE(std::isnan(v)) << r.what;
  }
}

// The contiguous kernels take no ring size or start slot, so each case reduces to its head counts,
// width and seq_len. The f16 result must be the f32 result rounded once, which is stricter than
// the tolerance against MLX.
TEST(NativeKernelAttention, ContiguousDecoderAttentionMatchesMlx) {
  for (const AttentionCase& c : kAttentionCases) {
    SCOPED_TRACE(describe(c));
    const float scale = 0.3f;
    AttentionData d(c, scale);
    const int32_t n = c.n_heads * c.head_dim;
    std::vector<float> out(n, kNaN);
    kernel<DecoderAttentionArgs>(kLibDecoderAttentionF32, "mlx_kelvo_decoder_attention_f32_kernel")
        ->run({d.q.data(), d.k.data(), d.v.data(), out.data(), c.n_heads, c.n_kv_heads,
               c.head_dim, c.seq_len, scale},
              3);
    expect_close(out, d.want, 2e-6f, 1e-5f, "f32");
    const std::vector<uint16_t> qh = to_half(d.q), kh = to_half(d.k), vh = to_half(d.v);
    std::vector<uint16_t> out_h(n, kHalfNaN);
    kernel<DecoderAttentionArgs>(kLibDecoderAttentionF16, "mlx_kelvo_decoder_attention_f16_kernel")
        ->run({qh.data(), kh.data(), vh.data(), out_h.data(), c.n_heads, c.n_kv_heads, c.head_dim,
               c.seq_len, scale},
              3);
    EXPECT_EQ(out_h, to_half(out));
  }
}

// ---- argmax ----

// The single scan of 256 slots and the halving tree, written plainly.
std::pair<int32_t, float> argmax_reference(const std::vector<float>& x) {
  constexpr int T = kNativeReductionWidth;
  // Slots that see no element keep -FLT_MAX and index 0, so an empty input gives the pair (0,
  // -FLT_MAX).
  std::vector<float> val(T, -FLT_MAX);
  std::vector<int32_t> idx(T, 0);
  for (int t = 0; t < T; ++t) {
    for (size_t p = t; p < x.size(); p += T) {
      // Strictly greater, so the lowest position wins a tie within a slot. A NaN fails the
      // comparison and is never taken.
      if (x[p] > val[t]) {
        val[t] = x[p];
        idx[t] = static_cast<int32_t>(p);
      }
    }
  }
  // Slot t + stride replaces slot t only when strictly greater, so a tie goes to the lower slot of
  // that pair, which is not always the lowest position. For {0, 5, 5, 1}, stride 2 moves position
  // 2 into slot 0; at stride 1 slot 1 only equals it, so the answer is 2 and not 1.
  for (int stride = T / 2; stride >= 1; stride /= 2) {
    for (int t = 0; t < stride; ++t) {
      if (val[t + stride] > val[t]) {
        val[t] = val[t + stride];
        idx[t] = idx[t + stride];
      }
    }
  }
  return {idx[0], val[0]};
}

std::pair<int32_t, float> run_argmax(const std::vector<float>& x, int threads) {
  // Neither start value is a possible answer, so a kernel that fails to write one of its outputs
  // is noticed.
  int32_t index = -7;
  float value = kNaN;
  kernel<ArgmaxArgs>(kLibLogitsArgmax, "mlx_kelvo_logits_argmax_f32_kernel")
      ->run({x.data(), &index, &value, static_cast<int32_t>(x.size())}, threads);
  return {index, value};
}

// The comparison needs a single largest value: on ties the kernel follows its slot tree, which can
// pick another index than MLX does.
TEST(NativeKernelArgmax, MatchesMlxOnDistinctValues) {
  for (int32_t n : {1, 255, 1025, 131072}) {
    const std::vector<float> x = random_floats(n, n, -30.0f, 30.0f);
    const int32_t want =
        static_cast<int32_t>(mx::argmax(to_mx(x, {n}), cpu()).item<uint32_t>());
    for (int threads : kThreadCounts) {
      auto [index, value] = run_argmax(x, threads);
      EXPECT_EQ(index, want) << n << " threads " << threads;
      EXPECT_EQ(value, x[want]);
    }
  }
}

// The kernels' exp takes a broken model's NaN activations without undefined behaviour (the
// undefined-behaviour sanitizer build checks it) and gives NaN back; finite arguments keep
// their values.
TEST(NativeKernelExp, NanInNanOut) {
  EXPECT_TRUE(std::isnan(kernel_exp::fast_exp(std::numeric_limits<float>::quiet_NaN())));
  EXPECT_EQ(kernel_exp::fast_exp(0.0f), 1.0f);
  EXPECT_NEAR(kernel_exp::fast_exp(1.0f), 2.7182817f, 1e-6f);
  // Large arguments are clamped: 1000 gives the same result as 88.3, whose exponential of about
  // 2.2e38 still fits in a float.
  EXPECT_EQ(kernel_exp::fast_exp(1000.0f), kernel_exp::fast_exp(88.3f));
}

// One non-finite logit anywhere, in any task's range, makes the value word NaN for any thread
// count; the index is the argmax of the finite values as before.
TEST(NativeKernelArgmax, NonFiniteLogitsMakeTheValueNaN) {
  const int32_t n = 131072;
  const std::vector<float> x = random_floats(n, 11, -30.0f, 30.0f);
  const auto clean = run_argmax(x, 1);
  for (float bad : {kNaN, std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()}) {
    for (int32_t at : {0, 255, 16384, n - 1}) {
      // Overwriting the maximum itself would change the expected index, so that position is left
      // out.
      if (at == clean.first) continue;
      std::vector<float> y = x;
      y[at] = bad;
      for (int threads : kThreadCounts) {
        const auto [index, value] = run_argmax(y, threads);
        EXPECT_TRUE(std::isnan(value)) << bad << " at " << at << " threads " << threads;
        // Written as a negation so that NaN is included, because any comparison with NaN is false.
        // Only positive infinity is excluded: it is larger than every finite logit and takes the
        // index for itself.
        if (!(bad > 0)) {
          EXPECT_EQ(index, clean.first) << bad << " at " << at << " threads " << threads;
        }
      }
    }
  }
  EXPECT_EQ(run_argmax(x, 3), clean) << "finite logits keep their value";
}

TEST(NativeKernelArgmax, TiesFollowTheSlotTreeForAnyThreadCount) {
  std::mt19937 rng(5);
  // 2 and 4 leave nearly all slots empty, 256 gives each slot one element, and 257 gives slot 0 a
  // second one. The longer inputs are there for ties between elements that different threads may
  // scan.
  for (int32_t n : {2, 4, 256, 257, 16384 + 300, 40000, 131072}) {
    // Few distinct values: many tied maxima spread over slots and tasks.
    std::vector<float> x(n);
    for (auto& v : x) v = static_cast<float>(rng() % 5);
    const auto want = argmax_reference(x);
    for (int threads : kThreadCounts) {
      EXPECT_EQ(run_argmax(x, threads), want) << n << " threads " << threads;
    }
  }
  // Equal maxima at positions 1 and 2: slot 2 beats slot 1 in the tree.
  EXPECT_EQ(run_argmax({0.0f, 5.0f, 5.0f, 1.0f}, 1).first, 2);
  // Only maximum at the last position.
  EXPECT_EQ(run_argmax({0.0f, 1.0f, 2.0f, 9.0f}, 1).first, 3);
  // One slot's tied positions: the lowest wins, also across tasks.
  std::vector<float> same_slot(40000, 0.0f);
  // Positions 300 and 300 + 17920 = 18220 both leave remainder 44 when divided by 256, so they
  // compete within one slot, where the lower position has to win even if another task finds the
  // higher one.
  same_slot[300] = same_slot[300 + 256 * 70] = 1.0f;
  EXPECT_EQ(run_argmax(same_slot, 8).first, 300);
}

TEST(NativeKernelArgmax, EmptyInfiniteAndNanInputs) {
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(run_argmax({}, 1), std::make_pair(0, -FLT_MAX));
  // The index as a plain scan gives it; the value NaN, since some logit is not finite.
  for (const auto& [x, index] : std::vector<std::pair<std::vector<float>, int32_t>>{
           {{-inf, -inf, -inf}, 0}, {{kNaN, 1.0f, kNaN, 0.5f}, 1}, {{kNaN, kNaN}, 0}}) {
    // Negative infinity is not greater than the starting -FLT_MAX and NaN compares false, so
    // inputs holding nothing else leave index 0. In {NaN, 1, NaN, 0.5} the finite 1 wins at index
    // 1.
    const auto [got_index, value] = run_argmax(x, 1);
    EXPECT_EQ(got_index, index);
    EXPECT_TRUE(std::isnan(value));
  }
}

// ---- token history ----

TEST(NativeKernelTokenHistory, SeededTokenIsEmbeddedByTheHistoryKernel) {
  // Follows a token from one kernel to the next: seed writes 5 into slot 0, store copies the
  // argmax index 3 into slot 1, and the embedding kernel reads the token from the history at
  // `step`. The order matters, as the later kernels use what the earlier ones left there.
  Q4Matrix table(8, 64, 32, 101);
  // Prefilled with -1 so that the comparison below also shows slots 2 and 3 were left alone.
  std::vector<int32_t> history(4, -1);
  kernel<SeedTokenHistoryArgs>(kLibTokenHistoryProbe, "mlx_kelvo_seed_token_history_kernel")
      ->run({history.data(), 0, 5}, 1);
  const int32_t argmax_index = 3;
  kernel<StoreTokenHistoryArgs>(kLibTokenHistoryProbe, "mlx_kelvo_store_token_history_kernel")
      ->run({&argmax_index, history.data(), 1}, 1);
  EXPECT_EQ(history, (std::vector<int32_t>{5, 3, -1, -1}));

  auto embed = kernel<HistoryEmbeddingArgs>(kLibTokenHistoryProbe,
                                            "mlx_kelvo_q4_embedding_add_audio_from_token_f32_kernel");
  for (int32_t step : {0, 1}) {
    std::vector<float> out(64, kNaN);
    // No audio array is passed, so the result must be the plain table row: token 5 for step 0 and
    // token 3 for step 1.
    embed->run({table.w.data(), table.scales.data(), table.biases.data(), nullptr, history.data(),
                out.data(), step, 64, 32, 0, 64, 0},
               1);
    expect_close(out, table.dequantized_row(history[step]), 1e-6f, 1e-6f,
                 "step " + std::to_string(step));
  }
  std::vector<uint16_t> out_h(64, kHalfNaN);
  kernel<HistoryEmbeddingArgs>(kLibTokenHistoryProbe,
                               "mlx_kelvo_q4_embedding_add_audio_from_token_f16_kernel")
      ->run({table.w.data(), table.scales_h.data(), table.biases_h.data(), nullptr,
             history.data(), out_h.data(), 0, 64, 32, 0, 64, 0},
            1);
  // Step 0 reads token 5. The halves must equal the dequantized float row rounded once, with no
  // tolerance.
  EXPECT_EQ(out_h, to_half(table.dequantized_row(5)));
}

}  // namespace
}  // namespace kelvo_mlx_sys
