// The attention blocks with AVX2 and FMA: eight columns per lane group, a fixed horizontal sum,
// then the columns past the last whole group in order.
#include <immintrin.h>

#include <cmath>

#include "refined_layers_internal.h"

namespace kelvo_mlx_sys::refined_layers_internal {

namespace {

inline float hsum(__m256 v) {
  const __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  const __m128 t = _mm_add_ps(s, _mm_movehl_ps(s, s));
  return _mm_cvtss_f32(_mm_add_ss(t, _mm_shuffle_ps(t, t, 1)));
}

// The finish every dot product shares: the lanes' sum, then the tail columns in order.
inline float finish_dot(__m256 acc, const float* x, const float* y, int64_t c0, int64_t depth) {
  float s = hsum(acc);
  for (int64_t c = c0; c < depth; ++c) s = std::fma(x[c], y[c], s);
  return s;
}

// NA rows of x against NY rows of y starting at y.
template <int NA, int NY>
inline void dot_tile(const float* x, int64_t ldx, const float* y, int64_t ldy, int64_t depth, float* out,
                     int64_t ldo) {
  __m256 acc[NA][NY];
  for (int a = 0; a < NA; ++a)
    for (int b = 0; b < NY; ++b) acc[a][b] = _mm256_setzero_ps();
  const int64_t d8 = depth / 8 * 8;
  for (int64_t c = 0; c < d8; c += 8) {
    __m256 yv[NY];
    for (int b = 0; b < NY; ++b) yv[b] = _mm256_loadu_ps(y + b * ldy + c);
    for (int a = 0; a < NA; ++a) {
      const __m256 xv = _mm256_loadu_ps(x + a * ldx + c);
      for (int b = 0; b < NY; ++b) acc[a][b] = _mm256_fmadd_ps(xv, yv[b], acc[a][b]);
    }
  }
  for (int a = 0; a < NA; ++a)
    for (int b = 0; b < NY; ++b) out[a * ldo + b] = finish_dot(acc[a][b], x + a * ldx, y + b * ldy, d8, depth);
}

template <int NA>
void dot_rows(const float* x, int64_t ldx, const float* y, int64_t ldy, int64_t ny, int64_t depth, float* out,
              int64_t ldo) {
  constexpr int kNy = 12 / NA > 4 ? 4 : 12 / NA;
  int64_t j = 0;
  for (; j + kNy <= ny; j += kNy) dot_tile<NA, kNy>(x, ldx, y + j * ldy, ldy, depth, out + j, ldo);
  for (; j < ny; ++j) dot_tile<NA, 1>(x, ldx, y + j * ldy, ldy, depth, out + j, ldo);
}

void dot(const float* x, int64_t ldx, int na, const float* y, int64_t ldy, int64_t ny, int64_t depth, float* out,
         int64_t ldo) {
  switch (na) {
    case 1: return dot_rows<1>(x, ldx, y, ldy, ny, depth, out, ldo);
    case 2: return dot_rows<2>(x, ldx, y, ldy, ny, depth, out, ldo);
    case 3: return dot_rows<3>(x, ldx, y, ldy, ny, depth, out, ldo);
    default: return dot_rows<4>(x, ldx, y, ldy, ny, depth, out, ldo);
  }
}

// NA rows of probabilities times V, NV groups of eight columns from column c.
template <int NA, int NV>
inline void weighted_tile(const float* p, int64_t ldp, const float* v, int64_t ldv, int64_t n, int64_t c,
                          float* out, int64_t ldo) {
  __m256 acc[NA][NV];
  for (int a = 0; a < NA; ++a)
    for (int b = 0; b < NV; ++b) acc[a][b] = _mm256_setzero_ps();
  for (int64_t j = 0; j < n; ++j) {
    __m256 vv[NV];
    for (int b = 0; b < NV; ++b) vv[b] = _mm256_loadu_ps(v + j * ldv + c + 8 * b);
    for (int a = 0; a < NA; ++a) {
      const __m256 pv = _mm256_broadcast_ss(p + a * ldp + j);
      for (int b = 0; b < NV; ++b) acc[a][b] = _mm256_fmadd_ps(pv, vv[b], acc[a][b]);
    }
  }
  for (int a = 0; a < NA; ++a)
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
    default: return weighted_rows<4>(p, ldp, v, ldv, n, width, out, ldo);
  }
}

}  // namespace

const AttentionBlocks kAttentionBlocksAvx2{"avx2", dot, weighted};

}  // namespace kelvo_mlx_sys::refined_layers_internal
