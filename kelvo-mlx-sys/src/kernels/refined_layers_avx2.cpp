// The attention blocks with AVX2 and FMA: eight columns per lane group, a fixed horizontal sum,
// then the columns past the last whole group in order.
#include <immintrin.h>

#include <algorithm>
#include <cmath>

#include "refined_layers_internal.h"

namespace kelvo_mlx_sys::refined_layers_internal {

namespace {

inline float hsum(__m256 v) {
  const __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  const __m128 t = _mm_add_ps(s, _mm_movehl_ps(s, s));
  return _mm_cvtss_f32(_mm_add_ss(t, _mm_shuffle_ps(t, t, 1)));
}

// The lane sums of four accumulators at once: lane 0 of the result is ((a0 + a1) + (a2 + a3)) +
// ((a4 + a5) + (a6 + a7)), and so on; every slot sums its lanes in the same order.
inline __m128 hsum4(__m256 a, __m256 b, __m256 c, __m256 d) {
  const __m256 abcd = _mm256_hadd_ps(_mm256_hadd_ps(a, b), _mm256_hadd_ps(c, d));
  return _mm_add_ps(_mm256_castps256_ps128(abcd), _mm256_extractf128_ps(abcd, 1));
}

// NR (1 or 2) rows of x against four rows of y (the first `ny` of them real; the others repeat
// the last and are not stored): lane products, the lane sums, then the columns past the last
// whole group of eight in order.
template <int NR>
inline void dot_tile(const float* x, int64_t ldx, const float* y, int64_t ldy, int ny, int64_t depth, float* out,
                     int64_t ldo) {
  const float* yr[4];
  for (int b = 0; b < 4; ++b) yr[b] = y + std::min(b, ny - 1) * ldy;
  __m256 acc[NR][4];
#pragma GCC unroll 2
  for (int r = 0; r < NR; ++r)
#pragma GCC unroll 4
    for (int b = 0; b < 4; ++b) acc[r][b] = _mm256_setzero_ps();
  const int64_t d8 = depth / 8 * 8;
  for (int64_t c = 0; c < d8; c += 8) {
    __m256 yv[4];
#pragma GCC unroll 4
    for (int b = 0; b < 4; ++b) yv[b] = _mm256_loadu_ps(yr[b] + c);
#pragma GCC unroll 2
    for (int r = 0; r < NR; ++r) {
      const __m256 xv = _mm256_loadu_ps(x + r * ldx + c);
#pragma GCC unroll 4
      for (int b = 0; b < 4; ++b) acc[r][b] = _mm256_fmadd_ps(xv, yv[b], acc[r][b]);
    }
  }
  for (int r = 0; r < NR; ++r) {
    alignas(16) float sums[4];
    _mm_store_ps(sums, hsum4(acc[r][0], acc[r][1], acc[r][2], acc[r][3]));
    const float* xr = x + r * ldx;
    for (int b = 0; b < ny; ++b) {
      float s = sums[b];
      for (int64_t c = d8; c < depth; ++c) s = std::fma(xr[c], yr[b][c], s);
      out[r * ldo + b] = s;
    }
  }
}

void dot(const float* x, int64_t ldx, int na, const float* y, int64_t ldy, int64_t ny, int64_t depth, float* out,
         int64_t ldo) {
  for (int64_t j = 0; j < ny; j += 4) {
    const int n = static_cast<int>(std::min<int64_t>(4, ny - j));
    int a = 0;
    for (; a + 2 <= na; a += 2) dot_tile<2>(x + a * ldx, ldx, y + j * ldy, ldy, n, depth, out + a * ldo + j, ldo);
    if (a < na) dot_tile<1>(x + a * ldx, ldx, y + j * ldy, ldy, n, depth, out + a * ldo + j, ldo);
  }
}

// NA rows of probabilities times V, NV groups of eight columns from column c.
template <int NA, int NV>
inline void weighted_tile(const float* p, int64_t ldp, const float* v, int64_t ldv, int64_t n, int64_t c,
                          float* out, int64_t ldo) {
  __m256 acc[NA][NV];
#pragma GCC unroll 8
  for (int a = 0; a < NA; ++a)
#pragma GCC unroll 4
    for (int b = 0; b < NV; ++b) acc[a][b] = _mm256_setzero_ps();
  for (int64_t j = 0; j < n; ++j) {
    __m256 vv[NV];
#pragma GCC unroll 4
    for (int b = 0; b < NV; ++b) vv[b] = _mm256_loadu_ps(v + j * ldv + c + 8 * b);
#pragma GCC unroll 8
    for (int a = 0; a < NA; ++a) {
      const __m256 pv = _mm256_broadcast_ss(p + a * ldp + j);
#pragma GCC unroll 4
      for (int b = 0; b < NV; ++b) acc[a][b] = _mm256_fmadd_ps(pv, vv[b], acc[a][b]);
    }
  }
#pragma GCC unroll 8
  for (int a = 0; a < NA; ++a)
#pragma GCC unroll 4
    for (int b = 0; b < NV; ++b) _mm256_storeu_ps(out + a * ldo + c + 8 * b, acc[a][b]);
}

template <int NA>
void weighted_rows(const float* p, int64_t ldp, const float* v, int64_t ldv, int64_t n, int64_t width, float* out,
                   int64_t ldo) {
  const int64_t w8 = width / 8 * 8;
  int64_t c = 0;
  for (; c + 16 <= w8; c += 16) weighted_tile<NA, 2>(p, ldp, v, ldv, n, c, out, ldo);
  for (; c < w8; c += 8) weighted_tile<NA, 1>(p, ldp, v, ldv, n, c, out, ldo);
  for (; c < width; ++c) {
    for (int a = 0; a < NA; ++a) {
      float s = 0.0f;
      for (int64_t j = 0; j < n; ++j) s = std::fma(p[a * ldp + j], v[j * ldv + c], s);
      out[a * ldo + c] = s;
    }
  }
}

void weighted(const float* p, int64_t ldp, int na, const float* v, int64_t ldv, int64_t n, int64_t width,
              float* out, int64_t ldo) {
  switch (na) {
    case 1: return weighted_rows<1>(p, ldp, v, ldv, n, width, out, ldo);
    case 2: return weighted_rows<2>(p, ldp, v, ldv, n, width, out, ldo);
    case 3: return weighted_rows<3>(p, ldp, v, ldv, n, width, out, ldo);
    case 4: return weighted_rows<4>(p, ldp, v, ldv, n, width, out, ldo);
    case 5: return weighted_rows<5>(p, ldp, v, ldv, n, width, out, ldo);
    default: return weighted_rows<6>(p, ldp, v, ldv, n, width, out, ldo);
  }
}

// MR rows of x against one panel of 16 rows of y: 2 × MR accumulators, a panel column's two
// vectors loaded once for the MR rows.
template <int MR>
inline void panel_tile(const float* x, int64_t ldx, const float* panel, int64_t depth, float* out,
                       int64_t ldo) {
  __m256 acc[MR][2];
#pragma GCC unroll 8
  for (int a = 0; a < MR; ++a) acc[a][0] = acc[a][1] = _mm256_setzero_ps();
  for (int64_t c = 0; c < depth; ++c) {
    const __m256 w0 = _mm256_loadu_ps(panel + c * kAttentionPanelRows);
    const __m256 w1 = _mm256_loadu_ps(panel + c * kAttentionPanelRows + 8);
#pragma GCC unroll 8
    for (int a = 0; a < MR; ++a) {
      const __m256 xv = _mm256_broadcast_ss(x + a * ldx + c);
      acc[a][0] = _mm256_fmadd_ps(xv, w0, acc[a][0]);
      acc[a][1] = _mm256_fmadd_ps(xv, w1, acc[a][1]);
    }
  }
#pragma GCC unroll 8
  for (int a = 0; a < MR; ++a) {
    _mm256_storeu_ps(out + a * ldo, acc[a][0]);
    _mm256_storeu_ps(out + a * ldo + 8, acc[a][1]);
  }
}

// Panels outermost, so a panel (16 rows of y, 10 KB at 160 columns) stays in L1 while every row
// of x goes over it.
void panel_dot(const float* x, int64_t ldx, int na, const float* panels, int64_t depth, int64_t n_panels,
               float* out, int64_t ldo) {
  for (int64_t s = 0; s < n_panels; ++s) {
    const float* panel = panels + s * depth * kAttentionPanelRows;
    float* o = out + s * kAttentionPanelRows;
    int a = 0;
    for (; a + 6 <= na; a += 6) panel_tile<6>(x + a * ldx, ldx, panel, depth, o + a * ldo, ldo);
    switch (na - a) {
      case 5:
        panel_tile<5>(x + a * ldx, ldx, panel, depth, o + a * ldo, ldo);
        break;
      case 4:
        panel_tile<4>(x + a * ldx, ldx, panel, depth, o + a * ldo, ldo);
        break;
      case 3:
        panel_tile<3>(x + a * ldx, ldx, panel, depth, o + a * ldo, ldo);
        break;
      case 2:
        panel_tile<2>(x + a * ldx, ldx, panel, depth, o + a * ldo, ldo);
        break;
      case 1:
        panel_tile<1>(x + a * ldx, ldx, panel, depth, o + a * ldo, ldo);
        break;
      default:
        break;
    }
  }
}

// exp(x) for eight lanes: Cephes' single-precision polynomial (about 2 ulp), inputs clamped to
// [-87.3, 88.4] so the result is finite and normal.
inline __m256 exp8(__m256 x) {
  x = _mm256_min_ps(_mm256_max_ps(x, _mm256_set1_ps(-87.3f)), _mm256_set1_ps(88.37f));
  const __m256 n = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(1.44269504088896341f)),
                                   _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693359375f), x);
  r = _mm256_fnmadd_ps(n, _mm256_set1_ps(-2.12194440e-4f), r);
  __m256 p = _mm256_set1_ps(1.9875691500e-4f);
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.3981999507e-3f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(8.3334519073e-3f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(4.1665795894e-2f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.6666665459e-1f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(5.0000001201e-1f));
  const __m256 y = _mm256_add_ps(_mm256_fmadd_ps(p, _mm256_mul_ps(r, r), r), _mm256_set1_ps(1.0f));
  const __m256i e = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
  return _mm256_mul_ps(y, _mm256_castsi256_ps(e));
}

// The same arithmetic for one value (the tails), so a value's bits do not depend on its position.
inline float exp1(float v) {
  return _mm256_cvtss_f32(exp8(_mm256_set1_ps(v)));
}

inline __m256 silu8(__m256 v) {
  const __m256 one = _mm256_set1_ps(1.0f);
  return _mm256_div_ps(v, _mm256_add_ps(one, exp8(_mm256_sub_ps(_mm256_setzero_ps(), v))));
}

void silu_bias(float* x, const float* bias, int64_t n) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256 v = _mm256_loadu_ps(x + i);
    if (bias != nullptr) v = _mm256_add_ps(v, _mm256_loadu_ps(bias + i));
    _mm256_storeu_ps(x + i, silu8(v));
  }
  for (; i < n; ++i) {
    const float v = bias != nullptr ? x[i] + bias[i] : x[i];
    x[i] = _mm256_cvtss_f32(silu8(_mm256_set1_ps(v)));
  }
}

float exp_shifted(float* x, float shift, int64_t n) {
  const __m256 s = _mm256_set1_ps(shift);
  __m256 acc = _mm256_setzero_ps();
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 e = exp8(_mm256_sub_ps(_mm256_loadu_ps(x + i), s));
    _mm256_storeu_ps(x + i, e);
    acc = _mm256_add_ps(acc, e);
  }
  float sum = hsum(acc);
  for (; i < n; ++i) sum += (x[i] = exp1(x[i] - shift));
  return sum;
}

void gated(const float* a, const float* gate, float* out, int64_t n) {
  const __m256 one = _mm256_set1_ps(1.0f);
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 g = _mm256_loadu_ps(gate + i);
    const __m256 sig = _mm256_div_ps(one, _mm256_add_ps(one, exp8(_mm256_sub_ps(_mm256_setzero_ps(), g))));
    _mm256_storeu_ps(out + i, _mm256_mul_ps(_mm256_loadu_ps(a + i), sig));
  }
  for (; i < n; ++i) out[i] = a[i] * (1.0f / (1.0f + exp1(-gate[i])));
}

}  // namespace

const AttentionBlocks kAttentionBlocksAvx2{"avx2", dot, weighted, panel_dot};
const ActivationKernels kActivationsAvx2{"avx2", silu_bias, exp_shifted, gated};

}  // namespace kelvo_mlx_sys::refined_layers_internal
