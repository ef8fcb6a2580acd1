#include "kelvo_mlx_sys/windowed_attention.h"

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

struct WindowCase {
  int32_t heads, kv_heads, n_q, n_k, head_dim;
  uint64_t q_start, k_start, window;
};

std::string describe(const WindowCase& c) {
  return "heads=" + std::to_string(c.heads) + "/" + std::to_string(c.kv_heads) +
         " q=" + std::to_string(c.n_q) + " k=" + std::to_string(c.n_k) + " d=" + std::to_string(c.head_dim) +
         " q_start=" + std::to_string(c.q_start) + " k_start=" + std::to_string(c.k_start) +
         " window=" + std::to_string(c.window);
}

constexpr uint64_t kTop = std::numeric_limits<uint64_t>::max();

const std::vector<WindowCase>& window_cases() {
  static const std::vector<WindowCase> all = {
      // The encoder's chunk: 12 new rows after a full 240-row window.
      {32, 32, 12, 252, 64, 1240, 1000, 240},
      // The tests' tiny encoder (16-wide heads, a 750-row window): 40 new rows after a full one.
      {4, 4, 40, 790, 16, 2000, 1250, 750},
      // Self-attention of a first call, window wider and narrower than the rows.
      {4, 4, 13, 13, 64, 0, 0, 240},
      {5, 5, 7, 7, 17, 0, 0, 3},
      // Odd sizes, grouped heads, a window of 0 (sees only itself) and one past every key.
      {3, 1, 5, 33, 31, 35, 3, 0},
      {4, 2, 31, 33, 33, 20, 3, 1025},
      {2, 2, 1, 1025, 8, 1024, 0, 1025},
      // Saturating key positions: every key at the top sees the top query.
      {2, 1, 3, 6, 9, kTop - 2, kTop - 3, 2},
      // A whole input: plainly causal over many blocks of rows and tiles of keys, and a window
      // shorter than the input.
      {3, 1, 200, 200, 64, 0, 0, kTop},
      {2, 2, 150, 150, 32, 0, 0, 70},
  };
  return all;
}

struct WindowProblem {
  WindowCase c;
  std::vector<float> q, k, v;

  WindowProblem(const WindowCase& wc, uint32_t seed) : c(wc) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> d(0.0f, 1.0f);
    q.resize(static_cast<size_t>(c.heads) * c.n_q * c.head_dim);
    k.resize(static_cast<size_t>(c.kv_heads) * c.n_k * c.head_dim);
    v.resize(k.size());
    for (auto* a : {&q, &k, &v}) {
      for (float& x : *a) x = d(rng);
    }
  }
  float scale() const { return 1.0f / std::sqrt(static_cast<float>(c.head_dim)); }

  WindowedAttentionArgs args(float* out) const {
    WindowedAttentionArgs a;
    a.q = q.data();
    a.k = k.data();
    a.v = v.data();
    a.out = out;
    a.n_heads = c.heads;
    a.n_kv_heads = c.kv_heads;
    a.n_q = c.n_q;
    a.n_k = c.n_k;
    a.head_dim = c.head_dim;
    a.q_start = c.q_start;
    a.k_start = c.k_start;
    a.window = c.window;
    a.scale = scale();
    return a;
  }
  std::vector<float> run(int n_threads) const {
    std::vector<float> out(q.size(), std::nanf(""));
    n_threads == 0 ? windowed_attention_ref(args(out.data()))
                   : windowed_attention(args(out.data()), n_threads);
    return out;
  }
  // The keys' first `n_held` rows (per KV head) as a separate held part.
  std::vector<float> head_rows(const std::vector<float>& a, int32_t from, int32_t to) const {
    std::vector<float> part;
    for (int32_t h = 0; h < c.kv_heads; ++h) {
      const auto base = a.begin() + (static_cast<int64_t>(h) * c.n_k + from) * c.head_dim;
      part.insert(part.end(), base, base + static_cast<int64_t>(to - from) * c.head_dim);
    }
    return part;
  }
  std::vector<float> run_split(int32_t n_held, int n_threads) const {
    const auto kh = head_rows(k, 0, n_held), vh = head_rows(v, 0, n_held);
    const auto kn = head_rows(k, n_held, c.n_k), vn = head_rows(v, n_held, c.n_k);
    std::vector<float> out(q.size(), std::nanf(""));
    WindowedAttentionArgs a = args(out.data());
    a.k_held = kh.data();
    a.v_held = vh.data();
    a.n_held = n_held;
    a.k = kn.data();
    a.v = vn.data();
    a.n_k = c.n_k - n_held;
    windowed_attention(a, n_threads);
    return out;
  }

  static uint64_t sat(uint64_t a, uint64_t b) { return a > kTop - b ? kTop : a + b; }
  bool visible(int32_t i, int32_t j) const {
    const uint64_t qp = sat(c.q_start, i), kp = sat(c.k_start, j);
    return kp <= qp && qp - kp < std::max<uint64_t>(c.window, 1);
  }
  bool sees_any(int32_t i) const {
    for (int32_t j = 0; j < c.n_k; ++j) {
      if (visible(i, j)) return true;
    }
    return false;
  }

  mx::array q_array() const { return mx::array(q.data(), {1, c.heads, c.n_q, c.head_dim}, mx::float32); }
  mx::array k_array() const { return mx::array(k.data(), {1, c.kv_heads, c.n_k, c.head_dim}, mx::float32); }
  mx::array v_array() const { return mx::array(v.data(), {1, c.kv_heads, c.n_k, c.head_dim}, mx::float32); }

  // MLX's own attention with the same window as an additive mask.
  std::vector<float> mlx_oracle() const {
    std::vector<float> mask(static_cast<size_t>(c.n_q) * c.n_k, -std::numeric_limits<float>::infinity());
    for (int32_t i = 0; i < c.n_q; ++i) {
      for (int32_t j = 0; j < c.n_k; ++j) {
        if (visible(i, j)) mask[static_cast<size_t>(i) * c.n_k + j] = 0.0f;
      }
    }
    const mx::array m(mask.data(), {1, 1, c.n_q, c.n_k}, mx::float32);
    mx::array y = mx::fast::scaled_dot_product_attention(q_array(), k_array(), v_array(), scale(), "", m);
    y = mx::contiguous(y);
    mx::eval(y);
    return std::vector<float>(y.data<float>(), y.data<float>() + y.size());
  }
};

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

TEST(NativeWindowedAttention, EveryThreadCountGivesTheReferenceBits) {
  for (const WindowCase& c : window_cases()) {
    SCOPED_TRACE(describe(c));
    WindowProblem p(c, 7 + c.n_k);
    const auto ref = p.run(0);
    for (int threads : {1, 2, 3, 8}) {
      SCOPED_TRACE("threads=" + std::to_string(threads));
      EXPECT_TRUE(same_bits(p.run(threads), ref));
    }
    // Held rows read in place give the joined keys' bits.
    if (c.n_k >= 2) {
      for (int32_t n_held : {1, c.n_k / 3 + 1, c.n_k - 1}) {
        SCOPED_TRACE("held=" + std::to_string(n_held));
        EXPECT_TRUE(same_bits(p.run_split(n_held, 3), ref));
      }
    }
  }
}

TEST(NativeWindowedAttention, MatchesMlxAttentionWithTheWindowAsMask) {
  // Budget: float32 sums over up to 1025 weighted rows of unit-normal values.
  constexpr float kBudget = 2e-5f;
  for (const WindowCase& c : window_cases()) {
    SCOPED_TRACE(describe(c));
    WindowProblem p(c, 19 + c.head_dim);
    const auto got = p.run(8);
    const auto want = p.mlx_oracle();
    const size_t row = static_cast<size_t>(c.head_dim);
    int checked = 0;
    for (int32_t h = 0; h < c.heads; ++h) {
      for (int32_t i = 0; i < c.n_q; ++i) {
        const size_t base = (static_cast<size_t>(h) * c.n_q + i) * row;
        for (size_t d = 0; d < row; ++d) {
          if (p.sees_any(i)) {
            ASSERT_NEAR(got[base + d], want[base + d], kBudget)
                << "head " << h << " row " << i << " dim " << d;
            ++checked;
          } else {
            ASSERT_EQ(got[base + d], 0.0f) << "a row that sees no key is zeros";
          }
        }
      }
    }
    EXPECT_GT(checked, 0);
  }
}

TEST(NativeWindowedAttention, RowsBeforeEveryKeyComeOutAsZeros) {
  WindowProblem p({2, 2, 4, 5, 16, 10, 12, 240}, 3);
  const auto out = p.run(2);
  const size_t row = 16;
  for (int32_t h = 0; h < 2; ++h) {
    for (int32_t i = 0; i < 4; ++i) {
      const size_t base = (static_cast<size_t>(h) * 4 + i) * row;
      for (size_t d = 0; d < row; ++d) {
        if (i < 2) {
          EXPECT_EQ(out[base + d], 0.0f);
        } else {
          EXPECT_FALSE(std::isnan(out[base + d]));
        }
      }
    }
  }
}

// A key holding NaN or an infinity: the weights computed eight at a time give the portable
// kernel's result, NaN where it has NaN (a NaN score must stay NaN through the exponential's
// clamp and be passed over by the maximum, as in the scalar steps).
TEST(NativeWindowedAttention, NonFiniteKeysGiveTheReferenceResult) {
  for (const float bad : {std::nanf(""), std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity()}) {
    SCOPED_TRACE("key value " + std::to_string(bad));
    // Every row sees keys 0..30 at least: more than eight weights per row.
    WindowProblem p({2, 2, 12, 40, 16, 30, 0, 240}, 5);
    p.k[5 * 16 + 3] = bad;
    const auto ref = p.run(0);
    const auto got = p.run(2);
    ASSERT_EQ(got.size(), ref.size());
    int nans = 0;
    for (size_t i = 0; i < ref.size(); ++i) {
      if (std::isnan(ref[i])) {
        EXPECT_TRUE(std::isnan(got[i])) << "element " << i;
        ++nans;
      } else {
        EXPECT_EQ(std::memcmp(&got[i], &ref[i], sizeof(float)), 0) << "element " << i;
      }
    }
    if (std::isnan(bad)) {
      EXPECT_GT(nans, 0);
    }
  }
}

TEST(NativeWindowedAttention, GraphNodeRunsTheKernelOnNonContiguousInputs) {
  const WindowCase c{4, 2, 6, 19, 24, 30, 17, 8};
  WindowProblem p(c, 5);
  const auto ref = p.run(0);
  // Values given as a transposed view of [1, L, Hkv, D], as the encoder hands them over.
  mx::array v_tokens = mx::contiguous(mx::transpose(p.v_array(), {0, 2, 1, 3}));
  mx::array v_view = mx::transpose(v_tokens, {0, 2, 1, 3});
  const uint64_t before = windowed_attention_eval_count();
  mx::array y = windowed_attention_node(p.q_array(), p.k_array(), v_view, p.scale(), c.q_start, c.k_start,
                                        c.window, mx::default_stream(mx::Device::cpu));
  mx::eval(y);
  EXPECT_EQ(windowed_attention_eval_count(), before + 1);
  ASSERT_EQ(y.shape(), (mx::Shape{1, 4, 6, 24}));
  EXPECT_TRUE(same_bits(std::vector<float>(y.data<float>(), y.data<float>() + y.size()), ref));

  // The same keys as 7 held rows and the rest, the held values a view too.
  const mx::Stream s = mx::default_stream(mx::Device::cpu);
  const mx::array k_all = p.k_array(), v_all = p.v_array();
  const mx::array k_held = mx::slice(k_all, {0, 0, 0, 0}, {1, 2, 7, 24});
  const mx::array v_held = mx::slice(v_view, {0, 0, 0, 0}, {1, 2, 7, 24});
  mx::array y2 = windowed_attention_node(p.q_array(), mx::slice(k_all, {0, 0, 7, 0}, {1, 2, 19, 24}),
                                         mx::slice(v_all, {0, 0, 7, 0}, {1, 2, 19, 24}), p.scale(), c.q_start,
                                         c.k_start, c.window, s, &k_held, &v_held);
  mx::eval(y2);
  EXPECT_TRUE(same_bits(std::vector<float>(y2.data<float>(), y2.data<float>() + y2.size()), ref));
  EXPECT_THROW(windowed_attention_node(p.q_array(), k_all, v_all, p.scale(), 0, 0, 4, s, &k_held, nullptr),
               std::invalid_argument);
  const mx::array wrong_heads = mx::zeros({1, 4, 7, 24}, mx::float32);
  EXPECT_THROW(
      windowed_attention_node(p.q_array(), k_all, v_all, p.scale(), 0, 0, 4, s, &wrong_heads, &wrong_heads),
      std::invalid_argument);
}

TEST(NativeWindowedAttention, GraphNodeRefusesMisfitShapesBeforeAnyNode) {
  const mx::Stream s = mx::default_stream(mx::Device::cpu);
  const mx::array q = mx::zeros({1, 4, 3, 8}, mx::float32);
  const mx::array k = mx::zeros({1, 2, 5, 8}, mx::float32);
  struct Misfit {
    const char* what;
    mx::array q, k, v;
  };
  const std::vector<Misfit> misfits = {
      {"3-D queries", mx::zeros({4, 3, 8}, mx::float32), k, k},
      {"keys and values differ", q, k, mx::zeros({1, 2, 6, 8}, mx::float32)},
      {"head dims differ", q, mx::zeros({1, 2, 5, 7}, mx::float32), mx::zeros({1, 2, 5, 7}, mx::float32)},
      {"heads not a multiple", q, mx::zeros({1, 3, 5, 8}, mx::float32), mx::zeros({1, 3, 5, 8}, mx::float32)},
      {"batch of two", mx::zeros({2, 4, 3, 8}, mx::float32), k, k},
      {"integer keys", q, mx::zeros({1, 2, 5, 8}, mx::int32), mx::zeros({1, 2, 5, 8}, mx::int32)},
  };
  for (const Misfit& m : misfits) {
    SCOPED_TRACE(m.what);
    EXPECT_THROW(windowed_attention_node(m.q, m.k, m.v, 1.0f, 0, 0, 4, s), std::invalid_argument);
  }
}

}  // namespace
}  // namespace kelvo_mlx_sys
