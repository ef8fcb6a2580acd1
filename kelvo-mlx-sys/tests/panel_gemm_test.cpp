/*
 * Checks the float matrix kernels that multiply input rows by panel rows while carrying a small
 * block of partial sums per output element. Seeded random problems are built from one shared table
 * of shapes, run through accumulate, and compared bit for bit: variants against the reference,
 * split depths against one call, and single elements against the whole. Separate tests turn the
 * state into floats and hold them to a double-precision dot product within a tolerance, since bit
 * equality alone would not show that the reference is right. The scaled form repeats this with a
 * vector of factors per depth segment.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kernels/panel_gemm.h"

namespace kelvo_mlx_sys {
namespace {

// Here rows counts the input rows, cols the panel rows and depth the length of each dot product.
// The depths in the table are multiples of 16, which the depth splits below rely on.
struct PanelCase {
  int64_t rows, cols, depth;
  int64_t x_pad, panel_pad;  // extra floats between rows (non-contiguous rows)
};

std::string describe(const PanelCase& c) {
  return "rows=" + std::to_string(c.rows) + " cols=" + std::to_string(c.cols) +
         " depth=" + std::to_string(c.depth) + " x_pad=" + std::to_string(c.x_pad) +
         " panel_pad=" + std::to_string(c.panel_pad);
}

const std::vector<PanelCase>& panel_cases() {
  static const std::vector<PanelCase> all = {
      {1, 1, 16, 0, 0},   {2, 1, 32, 3, 0},    {3, 2, 48, 0, 5},   {4, 3, 64, 1, 1},
      {5, 5, 1040, 0, 0}, {31, 33, 256, 2, 7}, {7, 16, 3072, 0, 0}, {33, 2, 80, 0, 0},
      // The 4-bit product's panels of 16 rows with 12 and 16 input rows.
      {16, 16, 320, 1, 0}, {12, 16, 128, 0, 2}, {14, 8, 64, 0, 0},
  };
  return all;
}

// Holds one random input, panel and starting state. The state is row-major by output element:
// element (i, j) starts at (i * cols + j) * kPanelAccFloats.
struct PanelProblem {
  PanelCase c;
  std::vector<float> x, panel, acc0;

  explicit PanelProblem(const PanelCase& pc, uint32_t seed) : c(pc) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> d(0.0f, 1.0f);
    x.resize(c.rows * ldx());
    panel.resize(c.cols * ldp());
    // The padding between rows gets random values too, so a kernel that reads past the depth picks
    // up noise instead of harmless zeros.
    for (auto& v : x) v = d(rng);
    for (auto& v : panel) v = d(rng);
    // A running state, as after earlier depth blocks.
    acc0.resize(c.rows * c.cols * kPanelAccFloats);
    for (auto& v : acc0) v = d(rng);
  }
  int64_t ldx() const { return c.depth + c.x_pad; }
  int64_t ldp() const { return c.depth + c.panel_pad; }

  // The state after columns [c0, c1), fed in one call from `acc`.
  std::vector<float> accumulate(const PanelGemmKernel& k, std::vector<float> acc, int64_t c0,
                                int64_t c1) const {
    // Moving both base pointers by c0 while keeping the strides selects a column range: c0 = 16
    // and c1 = 48 feeds 32 columns of the same rows. The state is passed by value, so the caller's
    // copy can start several runs.
    k.accumulate(x.data() + c0, ldx(), c.rows, panel.data() + c0, ldp(), c.cols, c1 - c0,
                 acc.data());
    return acc;
  }
};

// Compares bytes, so 0.0f and -0.0f count as different and equal NaN patterns as the same. The
// size check comes first and keeps memcmp within both buffers.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

TEST(NativePanelGemm, EveryRunnableVariantGivesTheReferenceBits) {
  for (const PanelCase& c : panel_cases()) {
    PanelProblem p(c, 11 + c.depth);
    const auto ref = p.accumulate(panel_gemm_reference(), p.acc0, 0, c.depth);
    for (const PanelGemmVariant& v : panel_gemm_variants(detect_cpu_features())) {
      // A variant this CPU can't run must be skipped before its kernel is called, since its
      // instructions could fault.
      if (!v.runnable) continue;
      SCOPED_TRACE(describe(c) + " isa=" + v.kernel->isa);
      EXPECT_TRUE(same_bits(p.accumulate(*v.kernel, p.acc0, 0, c.depth), ref));
    }
  }
}

TEST(NativePanelGemm, DepthBlocksRowSubsetsAndColumnSubsetsGiveTheSameBits) {
  const PanelGemmKernel& k = panel_gemm_kernel();
  for (const PanelCase& c : panel_cases()) {
    SCOPED_TRACE(describe(c));
    PanelProblem p(c, 3);
    const auto whole = p.accumulate(k, p.acc0, 0, c.depth);
    // The depth in two calls, split at every multiple of 16 up to 64 columns in.
    for (int64_t split = 16; split < c.depth && split <= 64; split += 16) {
      const auto first = p.accumulate(k, p.acc0, 0, split);
      EXPECT_TRUE(same_bits(p.accumulate(k, first, split, c.depth), whole)) << "split " << split;
    }
    // Each element alone: one row by one column.
    for (int64_t i = 0; i < c.rows; i += 3) {
      for (int64_t j = 0; j < c.cols; j += 2) {
        const float* a0 = p.acc0.data() + (i * c.cols + j) * kPanelAccFloats;
        std::vector<float> one(a0, a0 + kPanelAccFloats);
        k.accumulate(p.x.data() + i * p.ldx(), p.ldx(), 1, p.panel.data() + j * p.ldp(), p.ldp(),
                     1, c.depth, one.data());
        const float* expect = whole.data() + (i * c.cols + j) * kPanelAccFloats;
        EXPECT_EQ(std::memcmp(one.data(), expect, sizeof(float) * kPanelAccFloats), 0)
            << "row " << i << " col " << j;
      }
    }
  }
}

// Named error budget: float32 sums of a few thousand products of unit normals, relative to the
// square root of the depth (the size of such a sum).
constexpr double kPanelBudget = 1e-5;

TEST(NativePanelGemm, FinishedValuesMatchTheDotProducts) {
  const PanelGemmKernel& k = panel_gemm_kernel();
  for (const PanelCase& c : panel_cases()) {
    SCOPED_TRACE(describe(c));
    PanelProblem p(c, 9);
    // Starts from zeros rather than acc0, so that the finished value holds the products alone.
    std::vector<float> acc(c.rows * c.cols * kPanelAccFloats, 0.0f);
    acc = p.accumulate(k, acc, 0, c.depth);
    for (int64_t i = 0; i < c.rows; ++i) {
      for (int64_t j = 0; j < c.cols; ++j) {
        double dot = 0;
        for (int64_t col = 0; col < c.depth; ++col) {
          dot += double(p.x[i * p.ldx() + col]) * p.panel[j * p.ldp() + col];
        }
        const float got = panel_gemm_finish(acc.data() + (i * c.cols + j) * kPanelAccFloats);
        // Dividing by the root of the depth scales the limit: at depth 256 the root is 16, so an
        // absolute error below 1.6e-4 passes.
        EXPECT_LT(std::fabs(got - dot) / std::sqrt(double(c.depth)), kPanelBudget)
            << "row " << i << " col " << j;
      }
    }
  }
}

// The scaled form: small integers in the panel, one 8-lane scale vector per segment.
struct ScaledProblem {
  PanelProblem p;
  int64_t segment;
  std::vector<float> scales, r0;

  ScaledProblem(const PanelCase& c, int64_t seg, uint32_t seed) : p(c, seed), segment(seg) {
    std::mt19937 rng(seed + 1);
    // Replaces the normal draws made by PanelProblem with integers from 0 to 15, the range of a
    // 4-bit value.
    for (auto& v : p.panel) v = static_cast<float>(rng() % 16);
    std::normal_distribution<float> d(0.0f, 0.1f);
    scales.resize(c.cols * lds());
    for (auto& v : scales) v = d(rng);
    r0.resize(c.rows * c.cols * kPanelScaledAccFloats);
    for (auto& v : r0) v = d(rng);
  }
  // Floats between the scale rows of two panel rows: eight per segment plus three of padding.
  // Depth 128 with segment 32 gives 4 segments and a stride of 35. The depth must be a multiple of
  // the segment, or the division would drop the tail.
  int64_t lds() const { return 8 * (p.c.depth / segment) + 3; }

  std::vector<float> accumulate(const PanelGemmKernel& k, std::vector<float> acc, int64_t c0,
                                int64_t c1) const {
    // The scales advance by eight floats per whole segment skipped, so c0 must lie on a segment
    // boundary: with segment 32, c0 = 32 starts at scale 8.
    k.accumulate_scaled(p.x.data() + c0, p.ldx(), p.c.rows, p.panel.data() + c0, p.ldp(),
                        p.c.cols, c1 - c0, segment, scales.data() + 8 * (c0 / segment), lds(),
                        acc.data());
    return acc;
  }
};

TEST(NativePanelGemm, ScaledFormGivesTheReferenceBitsForAnyBlocking) {
  for (const PanelCase& c : panel_cases()) {
    for (int64_t segment : {16, 32, 64, 128}) {
      // Depth 320 runs with segments 16, 32 and 64 but not 128, which would leave a partial
      // segment.
      if (c.depth % segment != 0) continue;
      SCOPED_TRACE(describe(c) + " segment=" + std::to_string(segment));
      ScaledProblem sp(c, segment, 21);
      const auto ref = sp.accumulate(panel_gemm_reference(), sp.r0, 0, c.depth);
      for (const PanelGemmVariant& v : panel_gemm_variants(detect_cpu_features())) {
        if (!v.runnable) continue;
        SCOPED_TRACE(std::string("isa=") + v.kernel->isa);
        EXPECT_TRUE(same_bits(sp.accumulate(*v.kernel, sp.r0, 0, c.depth), ref));
        if (c.depth > segment) {
          // The cut falls after the first segment, which keeps the second call's scale offset
          // exact.
          const auto first = sp.accumulate(*v.kernel, sp.r0, 0, segment);
          EXPECT_TRUE(same_bits(sp.accumulate(*v.kernel, first, segment, c.depth), ref));
        }
      }
      // Values: sum over segments of scale * (panel . x) per lane.
      std::vector<float> zero(sp.r0.size(), 0.0f);
      const auto acc = sp.accumulate(panel_gemm_kernel(), zero, 0, c.depth);
      for (int64_t i = 0; i < c.rows; ++i) {
        for (int64_t j = 0; j < c.cols; ++j) {
          double want = 0;
          for (int64_t col = 0; col < c.depth; ++col) {
            // The scale is picked by segment and by lane, the column modulo 8. With segment 32,
            // column 37 is in segment 1, lane 5, and so uses scale 8 + 5 = 13 of its panel row.
            want += double(sp.p.x[i * sp.p.ldx() + col]) * sp.p.panel[j * sp.p.ldp() + col] *
                    sp.scales[j * sp.lds() + 8 * (col / segment) + col % 8];
          }
          const float got =
              panel_gemm_finish_scaled(acc.data() + (i * c.cols + j) * kPanelScaledAccFloats);
          EXPECT_LT(std::fabs(got - want) / std::sqrt(double(c.depth)), kPanelBudget)
              << "row " << i << " col " << j;
        }
      }
    }
  }
}

TEST(NativePanelGemm, EveryVariantFinishesManyElementsAsOneAtATime) {
  std::mt19937 rng(17);
  std::normal_distribution<float> d(0.0f, 1.0f);
  std::vector<float> acc(19 * kPanelAccFloats);
  // Magnitudes far apart, so a different order of the sums would show in the bits.
  for (size_t i = 0; i < acc.size(); ++i) acc[i] = d(rng) * (i % 5 == 0 ? 1e6f : 1.0f);
  // The counts lie below, at and above multiples of eight, so both full groups of eight and
  // leftovers are covered. The largest, 19, is the number of states in acc.
  for (int64_t n : {1, 7, 8, 16, 19}) {
    for (const PanelGemmVariant& v : panel_gemm_variants(detect_cpu_features())) {
      if (!v.runnable) continue;
      SCOPED_TRACE("n=" + std::to_string(n) + " isa=" + v.kernel->isa);
      // Prefilled with NaN so that an element the kernel leaves unwritten fails the comparison.
      std::vector<float> out(n, std::nanf(""));
      v.kernel->finish(acc.data(), n, out.data());
      for (int64_t j = 0; j < n; ++j) {
        const float want = panel_gemm_finish(acc.data() + j * kPanelAccFloats);
        EXPECT_EQ(std::memcmp(&out[j], &want, sizeof want), 0) << "element " << j;
      }
    }
  }
}

TEST(NativePanelGemm, AccumulateFinishGivesTheFinishedStateOfAccumulate) {
  for (const PanelCase& c : panel_cases()) {
    PanelProblem p(c, 5);
    for (const PanelGemmVariant& v : panel_gemm_variants(detect_cpu_features())) {
      if (!v.runnable) continue;
      SCOPED_TRACE(describe(c) + " isa=" + v.kernel->isa);
      // From a running state and from the zero state (null).
      for (bool from_zero : {false, true}) {
        // The expected state is computed from explicit zeros when the kernel under test gets a
        // null state, which shows that null and a zeroed state give the same bits.
        std::vector<float> start = p.acc0;
        if (from_zero) std::fill(start.begin(), start.end(), 0.0f);
        const auto state = p.accumulate(*v.kernel, start, 0, c.depth);
        // Output rows lie three floats further apart than their width, so a kernel that packed
        // them tightly would put later rows in the wrong place.
        const int64_t ldo = c.cols + 3;
        std::vector<float> out(c.rows * ldo, std::nanf(""));
        v.kernel->accumulate_finish(p.x.data(), p.ldx(), c.rows, p.panel.data(), p.ldp(), c.cols,
                                    c.depth, from_zero ? nullptr : p.acc0.data(), out.data(), ldo);
        for (int64_t i = 0; i < c.rows; ++i) {
          for (int64_t j = 0; j < c.cols; ++j) {
            const float want = panel_gemm_finish(state.data() + (i * c.cols + j) * kPanelAccFloats);
            EXPECT_EQ(std::memcmp(&out[i * ldo + j], &want, sizeof want), 0)
                << "row " << i << " col " << j << (from_zero ? " from zero" : "");
          }
        }
      }
    }
  }
}

TEST(NativePanelGemm, FinishReducesInItsFixedOrder) {
  // Lane 4 (2^-24 after E + O) vanishes into 1 + 2^-24 when paired with lane 0 first, as the
  // order says; summed in lane order it would survive the cancellation of lanes 0 and 2.
  float acc[kPanelAccFloats] = {};
  acc[0] = 1.0f;
  acc[2] = -1.0f;
  acc[4] = 0x1p-25f;
  // Index 8 + 4 is lane 4 of the second group of eight. Added to acc[4] it makes 2^-24, half the
  // spacing of floats just above 1, so 1 + 2^-24 is a tie that rounds to even, back to 1. Lane 2's
  // -1 then cancels it to exactly 0.
  acc[8 + 4] = 0x1p-25f;
  EXPECT_EQ(panel_gemm_finish(acc), 0.0f);
}

}  // namespace
}  // namespace kelvo_mlx_sys
