// The 4-bit affine family of the native kernels against MLX's quantized_matmul and dequantize.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "kelvo_mlx_sys/native_kernels.h"
#include "native_test_util.h"

namespace kelvo_mlx_sys {
namespace {

using namespace testing;

// The element type lives only in the kernel name, because one argument struct carries both float32
// and float16 buffers. A caller must pair an f16 name with half activations, scales and biases;
// the packed weights are the same for both.
const NativeKernel<Q4MatvecArgs>* q4(const char* name) {
  return kernel<Q4MatvecArgs>(kLibQ4AffineMatvec, name);
}

struct MatvecCase {
  int32_t out_dim, in_dim, group_size;
};

std::string describe(const MatvecCase& c) {
  return "out " + std::to_string(c.out_dim) + " in " + std::to_string(c.in_dim) + " group " +
         std::to_string(c.group_size);
}

// Odd row counts, the general kernels' small groups, and the draft's widths.
const MatvecCase kGeneralCases[] = {{33, 256, 64},  {31, 96, 32},     {17, 512, 128},
                                    {5, 160, 32},   {1025, 1024, 64}, {8, 3072, 64}};

TEST(NativeQ4Family, GeneralProductsMatchMlxInBothTypesAndAnyThreadCount) {
  for (const MatvecCase& c : kGeneralCases) {
    SCOPED_TRACE(describe(c));
    Q4Matrix m(c.out_dim, c.in_dim, c.group_size, 7 + c.out_dim);
    const std::vector<float> x = random_floats(c.in_dim, 11);
    const std::vector<uint16_t> xh = to_half(x);
    const std::vector<float> want32 = m.oracle(x);
    // The float16 reference starts from the already rounded activations, so the loss in to_half is
    // not counted as kernel error.
    const std::vector<float> want16 = m.oracle(from_half(xh));
    // The absolute tolerance grows with the number of summed columns: 96 columns allow about
    // 0.0002, 3072 columns about 0.006.
    const float atol = 2e-6f * c.in_dim;

    // float32 activations; matvec and logits are the same product.
    for (const char* name :
         {"mlx_kelvo_q4_affine_matvec_f32_kernel", "mlx_kelvo_q4_affine_logits_f32_kernel"}) {
      // Only the first thread count is compared with MLX, within tolerance. Its output is kept
      // here, and later thread counts must reproduce it exactly, so how rows are split over
      // threads may not change a result.
      std::vector<float> first;
      for (int threads : kThreadCounts) {
        // A row the kernel skips stays NaN instead of holding a plausible number.
        std::vector<float> out(c.out_dim, kNaN);
        q4(name)->run({x.data(), m.w.data(), m.scales.data(), m.biases.data(), out.data(),
                       c.in_dim, c.out_dim, c.group_size},
                      threads);
        if (first.empty()) {
          expect_close(out, want32, atol, 1e-5f, name);
          first = out;
        } else {
          // The length is in bytes, four per float. Comparing bits also tells 0.0 from -0.0, which
          // a float comparison would not.
          EXPECT_TRUE(same_bits(out.data(), first.data(), out.size() * 4)) << name << threads;
        }
      }
    }
    // float16 activations: half output rounded once, logits in float32.
    std::vector<uint16_t> out_h(c.out_dim, kHalfNaN);
    q4("mlx_kelvo_q4_affine_matvec_f16_kernel")
        ->run({xh.data(), m.w.data(), m.scales_h.data(), m.biases_h.data(), out_h.data(),
               c.in_dim, c.out_dim, c.group_size},
              3);
    std::vector<float> logits(c.out_dim, kNaN);
    q4("mlx_kelvo_q4_affine_logits_f16_kernel")
        ->run({xh.data(), m.w.data(), m.scales_h.data(), m.biases_h.data(), logits.data(),
               c.in_dim, c.out_dim, c.group_size},
              3);
    // Only the float32 logits are held against MLX. The half output is tied to MLX through them by
    // the exact check below, so both checks are needed.
    expect_close(logits, want16, atol, 1e-5f, "logits_f16");
    for (int32_t r = 0; r < c.out_dim; ++r) {
      // The half result must equal the float32 sum rounded a single time. A kernel that
      // accumulated in half, or rounded at an intermediate step, could differ in the last bit.
      ASSERT_EQ(out_h[r], float_to_half(logits[r])) << "row " << r;
    }
  }
}

TEST(NativeQ4Family, Group64KernelsEqualTheGeneralOnesAtDraftWidths) {
  // Both widths are whole multiples of 1024, which the group-64 kernels need; 512 columns are
  // refused in UnsupportedShapesWriteNothing.
  for (const MatvecCase& c : {MatvecCase{40, 1024, 64}, MatvecCase{9, 3072, 64}}) {
    SCOPED_TRACE(describe(c));
    Q4Matrix m(c.out_dim, c.in_dim, 64, 3);
    const std::vector<uint16_t> xh = to_half(random_floats(c.in_dim, 5));
    std::vector<uint16_t> general(c.out_dim, kHalfNaN), fast(c.out_dim, kHalfNaN);
    std::vector<float> logits(c.out_dim, kNaN), logits64(c.out_dim, kNaN);
    // The output is untyped because the same lambda fills half vectors for the matvec kernels and
    // float vectors for the logits kernels. The name passed in must match the buffer.
    auto run = [&](const char* name, void* out, int32_t group) {
      q4(name)->run({xh.data(), m.w.data(), m.scales_h.data(), m.biases_h.data(), out, c.in_dim,
                     c.out_dim, group},
                    2);
    };
    run("mlx_kelvo_q4_affine_matvec_f16_kernel", general.data(), 64);
    run("mlx_kelvo_q4_affine_logits_f16_kernel", logits.data(), 64);
    // The group-64 kernels do not read the group size.
    run("mlx_kelvo_q4_affine_matvec64_f16_kernel", fast.data(), 0);
    // Zero would make a general kernel write nothing, so passing it here would expose a group-64
    // kernel that started to depend on the field.
    run("mlx_kelvo_q4_affine_logits64_f16_kernel", logits64.data(), 0);
    // The elements are raw half patterns, so plain vector equality is already a bit comparison;
    // the float logits need same_bits for that.
    EXPECT_EQ(general, fast);
    EXPECT_TRUE(same_bits(logits.data(), logits64.data(), logits.size() * 4));
  }
}

// The fused kernels give exactly what their unfused parts give.
struct Fused {
  // Shared by all matrices here and passed as a constant to every kernel, so a matrix handed to
  // logits() must have this many columns and groups of 64.
  static constexpr int32_t kIn = 1024;
  // The differing last arguments give each projection its own contents, so a fused kernel that
  // mixed up k and v, which have the same shape, would be caught.
  Q4Matrix q{64, kIn, 64, 21}, k{32, kIn, 64, 22}, v{32, kIn, 64, 23};
  std::vector<uint16_t> xh = to_half(random_floats(kIn, 24));

  // Computes the reference product in float32 on one thread. Tests round it only after adding or
  // multiplying, which is where the fused kernels must round too.
  std::vector<float> logits(const Q4Matrix& m) const {
    std::vector<float> out(m.out_dim, kNaN);
    q4("mlx_kelvo_q4_affine_logits64_f16_kernel")
        ->run({xh.data(), m.w.data(), m.scales_h.data(), m.biases_h.data(), out.data(), kIn,
               m.out_dim, 64},
              1);
    return out;
  }

  // Offsets count elements, not bytes: q fills 10 to 73, k 100 to 131 and v 140 to 171, so scratch
  // needs at least 172 halves. The returned pointers refer to this object's vectors, so it must
  // outlive the run. The group is a parameter so that a refusal can be tested with 32.
  Q4QkvArgs qkv(void* scratch, int32_t group) const {
    return {xh.data(),   q.w.data(),        q.scales_h.data(), q.biases_h.data(),
            k.w.data(),  k.scales_h.data(), k.biases_h.data(), v.w.data(),
            v.scales_h.data(), v.biases_h.data(), scratch, kIn, q.out_dim, k.out_dim, v.out_dim,
            /*q_output_offset=*/10, /*k_output_offset=*/100, /*v_output_offset=*/140, group};
  }
};

TEST(NativeQ4Family, FusedQkvWritesEachProductAtItsOffsetAndNothingElse) {
  Fused f;
  auto kern = kernel<Q4QkvArgs>(kLibQ4AffineMatvec, "mlx_kelvo_q4_qkv_affine64_f16_kernel");
  const std::vector<float> lq = f.logits(f.q), lk = f.logits(f.k), lv = f.logits(f.v);
  std::vector<uint16_t> first;
  for (int threads : kThreadCounts) {
    // Refilled for each thread count, so results of an earlier run cannot hide a missing write.
    // The 28 elements past the end of v catch an overrun.
    std::vector<uint16_t> scratch(200, kHalfNaN);
    kern->run(f.qkv(scratch.data(), 64), threads);
    for (int i = 0; i < 200; ++i) {
      // Elements outside the three ranges keep this default, so the loop checks the gaps as
      // strictly as the products.
      uint16_t want = kHalfNaN;
      if (i >= 10 && i < 74) want = float_to_half(lq[i - 10]);
      if (i >= 100 && i < 132) want = float_to_half(lk[i - 100]);
      if (i >= 140 && i < 172) want = float_to_half(lv[i - 140]);
      ASSERT_EQ(scratch[i], want) << "scratch " << i << " threads " << threads;
    }
  }
}

TEST(NativeQ4Family, FusedResidualAndGateUpMatchTheirParts) {
  Fused f;
  const std::vector<float> product = f.logits(f.q);
  const std::vector<uint16_t> residual = to_half(random_floats(64, 31));
  auto res_kernel = kernel<Q4ResidualArgs>(kLibQ4AffineMatvec,
                                           "mlx_kelvo_q4_affine_matvec64_residual_f16_kernel");
  // Out and residual in one buffer: each row reads its residual before writing.
  std::vector<uint16_t> inout = residual;
  res_kernel->run({f.xh.data(), f.q.w.data(), f.q.scales_h.data(), f.q.biases_h.data(),
                   inout.data(), inout.data(), Fused::kIn, 64, 64},
                  3);
  for (int r = 0; r < 64; ++r) {
    // The sum is formed in float32 and rounded once. Adding the residual to an already rounded
    // product would round twice and could miss by one bit. The untouched copy in residual is
    // needed because inout has been overwritten.
    ASSERT_EQ(inout[r], float_to_half(half_to_float(residual[r]) + product[r])) << r;
  }

  Q4Matrix gate(64, Fused::kIn, 64, 41), up(64, Fused::kIn, 64, 42);
  const std::vector<float> g = f.logits(gate), u = f.logits(up);
  auto gu_kernel =
      kernel<Q4GateUpArgs>(kLibQ4AffineMatvec, "mlx_kelvo_q4_gate_up_silu64_f16_kernel");
  std::vector<uint16_t> out(64, kHalfNaN);
  gu_kernel->run({f.xh.data(), gate.w.data(), gate.scales_h.data(), gate.biases_h.data(),
                  up.w.data(), up.scales_h.data(), up.biases_h.data(), out.data(), Fused::kIn, 64,
                  64},
                 8);
  for (int r = 0; r < 64; ++r) {
    // SiLU is g times the sigmoid of g: an input of 0 gives 0, and 1 gives about 0.731.
    const float silu = g[r] / (1.0f + std::exp(-g[r]));
    // The match is exact, so the kernel must keep the SiLU value in float32 until it is multiplied
    // by up, and its exponential must be close enough to round to the same half.
    ASSERT_EQ(out[r], float_to_half(silu * u[r])) << r;
  }
}

// A layer stage's products in one pool job: q/k/v, and gate/up with the SiLU product in place
// over gate, give the bits of the kernels run one after another, in both types and on the
// group-64 path; what the batch does not cover is refused with nothing written.
TEST(NativeQ4Family, BatchedStageGivesTheBitsOfItsKernelsOneByOne) {
  struct Case {
    const char* matvec;
    const char* silu;
    int32_t in_dim, group;
    bool half;
  };
  for (const Case& c :
       {Case{"mlx_kelvo_q4_affine_matvec_f32_kernel", "mlx_kelvo_silu_mul_f32_kernel", 160, 32,
             false},
        Case{"mlx_kelvo_q4_affine_matvec_f16_kernel", "mlx_kelvo_silu_mul_f16_kernel", 512, 128,
             true},
        Case{"mlx_kelvo_q4_affine_matvec64_f16_kernel", "mlx_kelvo_silu_mul_f16_kernel", 1024, 64,
             true}}) {
    SCOPED_TRACE(c.matvec);
    const NativeKernel<Q4MatvecArgs>* matvec = q4(c.matvec);
    const auto* silu = kernel<SiluMulArgs>(kLibSiluMul, c.silu);
    // Offsets below are in elements; this turns them into bytes. Element 1100 is byte 2200 in
    // float16 and byte 4400 in float32.
    const size_t elem = c.half ? 2 : 4;
    // Row counts are chosen to fit the scratch layout: q ends at 1148, k at 1176, v at 1196, gate
    // at 1239 and up at 1289. Changing one means checking that it still ends before the next
    // offset.
    Q4Matrix q(49, c.in_dim, c.group, 61), k(17, c.in_dim, c.group, 62),
        v(17, c.in_dim, c.group, 63), gate(40, c.in_dim, c.group, 64),
        up(40, c.in_dim, c.group, 65);
    // One scratch: the input at 0, then every output at its own offset.
    constexpr int32_t kQ = 1100, kK = 1160, kV = 1180, kGate = 1200, kUp = 1250, kSize = 1300;
    std::vector<float> x = random_floats(c.in_dim, 66);
    const std::vector<uint16_t> xh = to_half(x);
    // All-ones bytes read as NaN in both element types. The widest input, 1024 elements, ends
    // before the first output at 1100, and the gaps keep this pattern.
    std::vector<uint8_t> init(kSize * elem, 0xff);
    std::memcpy(init.data(), c.half ? static_cast<const void*>(xh.data()) : x.data(),
                c.in_dim * elem);
    // Builds arguments whose input is the start of s and whose output begins at element at. The
    // pointers go into the vector's storage, so s must not be resized before the run.
    const auto args = [&](std::vector<uint8_t>& s, const Q4Matrix& m, int32_t at) {
      return Q4MatvecArgs{s.data(), m.w.data(),
                          c.half ? static_cast<const void*>(m.scales_h.data()) : m.scales.data(),
                          c.half ? static_cast<const void*>(m.biases_h.data()) : m.biases.data(),
                          s.data() + at * elem, c.in_dim, m.out_dim, c.group};
    };
    std::vector<uint8_t> one_by_one = init, batched = init;
    const std::pair<const Q4Matrix*, int32_t> outputs[] = {
        {&q, kQ}, {&k, kK}, {&v, kV}, {&gate, kGate}, {&up, kUp}};
    // Gate and up have to be complete before the SiLU product, which reads both and overwrites
    // gate.
    for (const auto& [m, at] : outputs) matvec->run(args(one_by_one, *m, at), 0);
    silu->run({one_by_one.data() + kGate * elem, one_by_one.data() + kUp * elem,
               one_by_one.data() + kGate * elem, 40},
              0);
    const Q4MatvecArgs qkv[3] = {args(batched, q, kQ), args(batched, k, kK), args(batched, v, kV)};
    uint64_t ns[3] = {};
    // All three parts read the same input at the start of the scratch and write ranges that do not
    // overlap.
    ASSERT_TRUE(run_q4_matvec_parts(matvec, qkv, 3, ns));
    const SiluMulArgs in_place{batched.data() + kGate * elem, batched.data() + kUp * elem,
                               batched.data() + kGate * elem, 40};
    // The product's inputs are the two outputs of this same call, so its pointers must agree with
    // the gate and up offsets.
    ASSERT_TRUE(run_q4_gate_up_silu(matvec, args(batched, gate, kGate), args(batched, up, kUp),
                                    in_place, nullptr));
    // Compares the whole scratch, so a changed input or a stray write into a gap fails as well as
    // a wrong product.
    EXPECT_TRUE(same_bits(batched.data(), one_by_one.data(), batched.size()));
    // The array starts at zero, so a positive value shows that the batch recorded a time for its
    // first part.
    EXPECT_GT(ns[0], 0u);

    // Refused, nothing written: a kernel the batch does not cover, an output over the input,
    // and a SiLU product shifted over gate (rows of other tasks would read it).
    std::vector<uint8_t> untouched = init;
    // The placement is the valid one used above, which leaves the logits kernel as the only reason
    // for refusal.
    const Q4MatvecArgs parts[1] = {args(untouched, q, kQ)};
    const char* logits = c.half ? "mlx_kelvo_q4_affine_logits_f16_kernel"
                                : "mlx_kelvo_q4_affine_logits_f32_kernel";
    EXPECT_FALSE(run_q4_matvec_parts(q4(logits), parts, 1, nullptr));
    // Offset 0 puts q's output on the activations that its own rows are still reading.
    const Q4MatvecArgs over_input[1] = {args(untouched, q, 0)};
    EXPECT_FALSE(run_q4_matvec_parts(matvec, over_input, 1, nullptr));
    // With a shift of one element, the result of row 0 would land on gate's row 1 before that row
    // is necessarily read. Exact overlap is accepted because each row replaces only its own input.
    const SiluMulArgs shifted{untouched.data() + kGate * elem, untouched.data() + kUp * elem,
                              untouched.data() + (kGate + 1) * elem, 40};
    EXPECT_FALSE(run_q4_gate_up_silu(matvec, args(untouched, gate, kGate),
                                     args(untouched, up, kUp), shifted, nullptr));
    EXPECT_EQ(untouched, init);
  }
}

// Constants outside what a kernel handles leave every output element as it was.
TEST(NativeQ4Family, UnsupportedShapesWriteNothing) {
  Q4Matrix m(16, 1024, 64, 51);
  Q4Matrix m512(16, 512, 64, 52);
  const std::vector<float> x = random_floats(1024, 53);
  const std::vector<uint16_t> xh = to_half(x);
  struct Row {
    const char* what;
    const char* kernel;
    const Q4Matrix* m;
    // These are the values handed to the kernel and may disagree with the matrix on purpose.
    int32_t in_dim, group_size;
    bool half;
  };
  // Each row breaks one rule. Group 8 divides 1024 evenly, so only the multiple-of-16 rule rejects
  // it; 1000 columns leave a remainder of 40 with groups of 64.
  const Row rows[] = {
      {"group not a multiple of 16", "mlx_kelvo_q4_affine_matvec_f32_kernel", &m, 1024, 8, false},
      {"group does not divide in_dim", "mlx_kelvo_q4_affine_matvec_f32_kernel", &m, 1000, 64,
       false},
      {"in_dim zero", "mlx_kelvo_q4_affine_logits_f32_kernel", &m, 0, 64, false},
      {"group zero", "mlx_kelvo_q4_affine_matvec_f16_kernel", &m, 1024, 0, true},
      {"group-64 kernel with in_dim 512", "mlx_kelvo_q4_affine_matvec64_f16_kernel", &m512, 512,
       64, true},
  };
  for (const Row& row : rows) {
    // Float storage serves the f16 rows as well: sixteen halves would take up only its first eight
    // elements.
    std::vector<float> out(16, kNaN);
    q4(row.kernel)->run({row.half ? static_cast<const void*>(xh.data()) : x.data(),
                         row.m->w.data(),
                         row.half ? static_cast<const void*>(row.m->scales_h.data())
                                  : row.m->scales.data(),
                         row.half ? static_cast<const void*>(row.m->biases_h.data())
                                  : row.m->biases.data(),
                         out.data(), row.in_dim, 16, row.group_size},
                        2);
    for (float v : out) ASSERT_TRUE(std::isnan(v)) << row.what;
  }

  Fused f;
  auto qkv = kernel<Q4QkvArgs>(kLibQ4AffineMatvec, "mlx_kelvo_q4_qkv_affine64_f16_kernel");
  std::vector<uint16_t> scratch(200, kHalfNaN);
  qkv->run(f.qkv(scratch.data(), 32), 2);
  EXPECT_EQ(scratch, std::vector<uint16_t>(200, kHalfNaN)) << "qkv with group 32";
  auto res = kernel<Q4ResidualArgs>(kLibQ4AffineMatvec,
                                    "mlx_kelvo_q4_affine_matvec64_residual_f16_kernel");
  std::vector<uint16_t> out(64, kHalfNaN);
  res->run({f.xh.data(), f.q.w.data(), f.q.scales_h.data(), f.q.biases_h.data(), out.data(),
            out.data(), Fused::kIn, 64, 32},
           2);
  EXPECT_EQ(out, std::vector<uint16_t>(64, kHalfNaN)) << "residual with group 32";
  auto gu = kernel<Q4GateUpArgs>(kLibQ4AffineMatvec, "mlx_kelvo_q4_gate_up_silu64_f16_kernel");
  // The matrices really have 1024 columns; only the stated width of 512 is unsupported. The output
  // buffer can be reused because the check before this one showed it still holds NaN.
  gu->run({f.xh.data(), f.q.w.data(), f.q.scales_h.data(), f.q.biases_h.data(), f.q.w.data(),
           f.q.scales_h.data(), f.q.biases_h.data(), out.data(), 512, 64, 64},
          2);
  EXPECT_EQ(out, std::vector<uint16_t>(64, kHalfNaN)) << "gate/up with in_dim 512";
}

TEST(NativeQ4Family, Group64RuleNeedsGroup64AndWidthsInWholeKibiColumns) {
  // Every width in the list must qualify: 3072 and 9216 are 3 and 9 times 1024, while a single 512
  // rejects the whole list. Zero is refused although it divides evenly.
  EXPECT_TRUE(q4_group64_kernels_apply(64, {3072, 9216}));
  EXPECT_TRUE(q4_group64_kernels_apply(64, {4096}));
  EXPECT_FALSE(q4_group64_kernels_apply(64, {3072, 512}));
  EXPECT_FALSE(q4_group64_kernels_apply(32, {3072}));
  EXPECT_FALSE(q4_group64_kernels_apply(128, {4096}));
  EXPECT_FALSE(q4_group64_kernels_apply(64, {0}));
}

// ---- embedding rows ----

struct EmbeddingCase {
  const char* what;
  // An audio row is added only when decode_pos lies in 0 to audio_tokens - 1. The audio_dim value
  // is also the distance between rows in the audio table.
  int32_t decode_pos, audio_tokens, audio_dim;
};

const EmbeddingCase kEmbeddingCases[] = {
    {"audio row added", 2, 4, 96},
    {"decode_pos -1 adds nothing", -1, 4, 96},
    {"decode_pos == audio_tokens adds nothing", 4, 4, 96},
    {"narrow audio table: elements past audio_dim get none", 1, 4, 40},
};

TEST(NativeQ4Family, EmbeddingRowPlusAudioMatchesDequantize) {
  constexpr int32_t kVocab = 10, kDim = 96, kGroup = 32;
  Q4Matrix table(kVocab, kDim, kGroup, 61);
  auto f32 = kernel<Q4EmbeddingArgs>(kLibQ4AffineMatvec,
                                     "mlx_kelvo_q4_embedding_add_audio_f32_kernel");
  auto f16 = kernel<Q4EmbeddingArgs>(kLibQ4AffineMatvec,
                                     "mlx_kelvo_q4_embedding_add_audio_f16_kernel");
  for (const EmbeddingCase& c : kEmbeddingCases) {
    SCOPED_TRACE(c.what);
    // Audio values are rounded to half first, so both kernels add exactly the same numbers and
    // their outputs can be compared bit for bit.
    const std::vector<float> audio = half_rounded(random_floats(c.audio_tokens * c.audio_dim, 62));
    const std::vector<uint16_t> audio_h = to_half(audio);
    const int32_t token = 7;
    std::vector<float> want = table.dequantized_row(token);
    if (c.decode_pos >= 0 && c.decode_pos < c.audio_tokens) {
      // With 40 audio columns and 96 embedding columns, elements 0 to 39 get audio and 40 to 95
      // stay the plain dequantized row.
      for (int32_t i = 0; i < std::min(kDim, c.audio_dim); ++i) {
        // In the narrow case row 1 starts at index 40, not 96, so a kernel stepping by the
        // embedding width would read the wrong values.
        want[i] += audio[c.decode_pos * c.audio_dim + i];
      }
    }
    std::vector<float> out(kDim, kNaN);
    f32->run({table.w.data(), table.scales.data(), table.biases.data(), audio.data(), out.data(),
              token, kDim, kGroup, c.audio_tokens, c.audio_dim, c.decode_pos},
             1);
    expect_close(out, want, 1e-6f, 1e-6f, "f32");
    std::vector<uint16_t> out_h(kDim, kHalfNaN);
    f16->run({table.w.data(), table.scales_h.data(), table.biases_h.data(), audio_h.data(),
              out_h.data(), token, kDim, kGroup, c.audio_tokens, c.audio_dim, c.decode_pos},
             1);
    // The float32 output has just been checked against MLX, so it serves as the reference: the f16
    // kernel must add in float32 and round once.
    for (int32_t i = 0; i < kDim; ++i) ASSERT_EQ(out_h[i], float_to_half(out[i])) << i;
  }
}

TEST(NativeQ4Family, FromTokenEmbeddingGivesZerosOutsideTheVocabulary) {
  constexpr int32_t kVocab = 6, kDim = 64, kGroup = 64;
  Q4Matrix table(kVocab, kDim, kGroup, 71);
  auto f32 = kernel<Q4EmbeddingFromTokenArgs>(
      kLibQ4AffineMatvec, "mlx_kelvo_q4_embedding_add_audio_from_token_f32_kernel");
  auto f16 = kernel<Q4EmbeddingFromTokenArgs>(
      kLibQ4AffineMatvec, "mlx_kelvo_q4_embedding_add_audio_from_token_f16_kernel");
  const std::vector<float> audio(kDim, 0.5f);
  const std::vector<uint16_t> audio_h = to_half(audio);
  // Covers both sides of each bound: 5 is the last valid row and 6 the first invalid one. For 1 <<
  // 30, a row offset of token times 64 would not fit in 32 bits, so the range check must not rely
  // on such a product.
  for (int32_t token : {-1, 0, 5, 6, 1 << 30}) {
    SCOPED_TRACE("token " + std::to_string(token));
    // Outside the vocabulary the expected row is all zeros, without even the 0.5 of audio,
    // although decode_pos 0 is valid.
    std::vector<float> want(kDim, 0.0f);
    if (token >= 0 && token < kVocab) {
      want = table.dequantized_row(token);
      for (float& v : want) v += 0.5f;
    }
    std::vector<float> out(kDim, kNaN);
    f32->run({&token, table.w.data(), table.scales.data(), table.biases.data(), audio.data(),
              out.data(), kVocab, kDim, kGroup, 1, kDim, 0},
             1);
    expect_close(out, want, 1e-6f, 1e-6f, "f32");
    std::vector<uint16_t> out_h(kDim, kHalfNaN);
    f16->run({&token, table.w.data(), table.scales_h.data(), table.biases_h.data(),
              audio_h.data(), out_h.data(), kVocab, kDim, kGroup, 1, kDim, 0},
             1);
    for (int32_t i = 0; i < kDim; ++i) ASSERT_EQ(out_h[i], float_to_half(out[i])) << i;
  }
}

TEST(NativeQ4Family, EmbeddingNibbleOrderIsLowThenHigh) {
  // One row of two columns in byte 0xA3: column 0 holds 3, column 1 holds 10.
  const uint8_t w[2] = {0xA3, 0x00};
  // With scale 1 and bias 0 the output is the stored 4-bit code itself, so swapped nibbles would
  // show as 10 and 3.
  const float scale = 1.0f, bias = 0.0f;
  const int32_t token = 0;
  float out[2] = {kNaN, kNaN};
  // A null audio table goes with zero audio tokens and decode_pos -1, so no audio is added. The
  // two columns lie within one group of 16, which is why a single scale and bias are enough.
  kernel<Q4EmbeddingFromTokenArgs>(kLibQ4AffineMatvec,
                                   "mlx_kelvo_q4_embedding_add_audio_from_token_f32_kernel")
      ->run({&token, w, &scale, &bias, nullptr, out, 1, 2, 16, 0, 0, -1}, 1);
  EXPECT_EQ(out[0], 3.0f);
  EXPECT_EQ(out[1], 10.0f);
}

}  // namespace
}  // namespace kelvo_mlx_sys
