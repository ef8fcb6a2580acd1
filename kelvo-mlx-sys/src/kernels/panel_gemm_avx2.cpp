// The panel product with AVX2 and FMA (this file is built with those flags and is only called
// when the CPU has them).
//
// A tile of three activation rows by two panel rows keeps its 12 accumulators (even and odd
// lanes of six elements) in registers over the whole depth: per 8 columns, three activation and
// two panel loads feed six FMAs, with 15 of the 16 vector registers live. Rows are walked
// outermost, so a tile's activations stay in L1 while it goes over the panel (which the caller
// sizes to stay in L1 too). The scaled form keeps the same 12 accumulators for one segment and
// folds them into the running sums in memory (L1) at its end: per 64-column segment 48 FMAs
// and 6 folds. One Zen core, 48 rows by 24 panel rows by 256 columns in L1: 80 GFLOP/s plain
// (87 over 1280 columns), 77 scaled, against about 95 on a register-only FMA loop. Each row of
// tiles is inlined into the call: as a function of its own, called per tile row, the scaled form
// ran at 58. A wider tile with the same bits (four rows by three panel rows, one accumulator per
// element, the even and odd lanes in two passes over each depth chunk: seven loads per 12 FMAs)
// ran slower on a Zen 3 core: 61 against 86 GFLOP/s at 48 rows by 16 panel rows by 1280 columns,
// 77 against 88 at 12 by 6 by 512, and 58 against 77 on a whole 438 x 1280 -> 5120 product.
// Nor would a different arithmetic with one accumulator per element help the scaled form (the
// 4-bit products'): a four-by-three tile of single accumulators, timed on its own on one Zen 3
// core (48 or 240 rows by 12-24 panel rows by 256 columns, in L1/L2), ran at 62-67 GFLOP/s with
// a scale fold every 64 columns, the same as this tile, and at 80-85 only without the folds: with
// the running sums out of the 16 registers, the fold per group is the ceiling, not the tile.
// The scaled form's leftover pairs of rows (16 rows: four tiles of three, two of two) take
// three panel rows per tile, the same loads per FMA as three by two: a two-by-two tile ran at
// about half the three-by-two's speed, and 16 rows by 16 panel rows went 65 -> 71 GFLOP/s.
#include <immintrin.h>

#include "avx2_util.h"
#include "panel_gemm.h"

namespace kelvo_mlx_sys::panel_internal {

namespace {

constexpr int kTileRows = 3;
constexpr int kTileCols = 2;

// Keeps a loaded activation vector in a register: left alone, the compiler folds the load into
// each of its NR multiply-adds, and the loads, not the FMAs, bound the loop (55 against 66-71
// GFLOP/s on one Zen core, tile in L1).
[[gnu::always_inline]] inline void pin(__m256& v) { asm("" : "+x"(v)); }

// kFinish: the state starts from acc, or from zero when acc is null, and the tile ends by
// storing each element's finished value (panel_gemm_finish's operations on the registers) at
// out + i * ldo + j instead of its state.
template <int MR, int NR, bool kFinish>
[[gnu::always_inline]] inline void tile(const float* x, int64_t ldx, const float* panel,
                                        int64_t ldp, int64_t depth, float* acc,
                                        int64_t acc_row_stride, float* out, int64_t ldo) {
  __m256 a[MR][NR][2];
  for (int i = 0; i < MR; ++i) {
    for (int j = 0; j < NR; ++j) {
      if (kFinish && acc == nullptr) {
        a[i][j][0] = a[i][j][1] = _mm256_setzero_ps();
      } else {
        const float* p = acc + i * acc_row_stride + j * kPanelAccFloats;
        a[i][j][0] = _mm256_loadu_ps(p);
        a[i][j][1] = _mm256_loadu_ps(p + 8);
      }
    }
  }
  for (int64_t c = 0; c < depth; c += 16) {
    for (int h = 0; h < 2; ++h) {
      __m256 w[NR];
      for (int j = 0; j < NR; ++j) w[j] = _mm256_loadu_ps(panel + j * ldp + c + 8 * h);
      for (int i = 0; i < MR; ++i) {
        __m256 xv = _mm256_loadu_ps(x + i * ldx + c + 8 * h);
        pin(xv);
        for (int j = 0; j < NR; ++j) a[i][j][h] = _mm256_fmadd_ps(w[j], xv, a[i][j][h]);
      }
    }
  }
  for (int i = 0; i < MR; ++i) {
    for (int j = 0; j < NR; ++j) {
      if constexpr (kFinish) {
        out[i * ldo + j] = avx2_internal::hsum8(_mm256_add_ps(a[i][j][0], a[i][j][1]));
      } else {
        float* p = acc + i * acc_row_stride + j * kPanelAccFloats;
        _mm256_storeu_ps(p, a[i][j][0]);
        _mm256_storeu_ps(p + 8, a[i][j][1]);
      }
    }
  }
}

// SEG: the segment length when fixed at compile time (0: `segment`), so that a group's few
// steps unroll.
template <int MR, int NR, int SEG>
[[gnu::always_inline]] inline void scaled_tile(const float* x, int64_t ldx, const float* panel,
                                               int64_t ldp, int64_t depth, int64_t run_segment,
                                               const float* scales, int64_t lds, float* acc,
                                               int64_t acc_row_stride) {
  const int64_t segment = SEG != 0 ? SEG : run_segment;
  for (int64_t s0 = 0, seg = 0; s0 < depth; s0 += segment, ++seg) {
    __m256 a[MR][NR][2];
    for (int i = 0; i < MR; ++i) {
      for (int j = 0; j < NR; ++j) a[i][j][0] = a[i][j][1] = _mm256_setzero_ps();
    }
    for (int64_t c = 0; c < segment; c += 16) {
      for (int h = 0; h < 2; ++h) {
        if constexpr (MR >= NR) {
          __m256 w[NR];
          for (int j = 0; j < NR; ++j) w[j] = _mm256_loadu_ps(panel + j * ldp + s0 + c + 8 * h);
          for (int i = 0; i < MR; ++i) {
            __m256 xv = _mm256_loadu_ps(x + i * ldx + s0 + c + 8 * h);
            pin(xv);
            for (int j = 0; j < NR; ++j) a[i][j][h] = _mm256_fmadd_ps(w[j], xv, a[i][j][h]);
          }
        } else {
          // The transposed tile (more panel rows than activation rows): the activations held,
          // each panel vector loaded once for the MR rows.
          __m256 xv[MR];
          for (int i = 0; i < MR; ++i) {
            xv[i] = _mm256_loadu_ps(x + i * ldx + s0 + c + 8 * h);
            pin(xv[i]);
          }
          for (int j = 0; j < NR; ++j) {
            __m256 w = _mm256_loadu_ps(panel + j * ldp + s0 + c + 8 * h);
            pin(w);
            for (int i = 0; i < MR; ++i) a[i][j][h] = _mm256_fmadd_ps(w, xv[i], a[i][j][h]);
          }
        }
      }
    }
    for (int j = 0; j < NR; ++j) {
      const __m256 sv = _mm256_loadu_ps(scales + j * lds + 8 * seg);
      for (int i = 0; i < MR; ++i) {
        float* r = acc + i * acc_row_stride + j * kPanelScaledAccFloats;
        _mm256_storeu_ps(r, _mm256_fmadd_ps(_mm256_add_ps(a[i][j][0], a[i][j][1]), sv,
                                            _mm256_loadu_ps(r)));
      }
    }
  }
}

// One tile's rows (MR of them, 1 to 3) over every panel column pair of the call, inlined into one
// function per segment length: the tiles of the scaled form are short (a 64-column segment is
// eight FMAs per chain), so call and loop overhead between them shows (a separate function per
// tile row ran 58 against 77 GFLOP/s on one Zen core, 48 rows by 24 panel rows in L1).
template <int MR, int SEG, int NR = kTileCols>
[[gnu::always_inline]] inline void scaled_row_tile(const float* x, int64_t ldx, const float* panel,
                                                   int64_t ldp, int64_t n_cols, int64_t depth,
                                                   int64_t segment, const float* scales,
                                                   int64_t lds, float* acc) {
  const int64_t stride = n_cols * kPanelScaledAccFloats;
  int64_t j = 0;
  for (; j + NR <= n_cols; j += NR) {
    scaled_tile<MR, NR, SEG>(x, ldx, panel + j * ldp, ldp, depth, segment, scales + j * lds, lds,
                             acc + j * kPanelScaledAccFloats, stride);
  }
  if constexpr (NR > 2) {
    if (j + 2 <= n_cols) {
      scaled_tile<MR, 2, SEG>(x, ldx, panel + j * ldp, ldp, depth, segment, scales + j * lds, lds,
                              acc + j * kPanelScaledAccFloats, stride);
      j += 2;
    }
  }
  if (j < n_cols) {
    scaled_tile<MR, 1, SEG>(x, ldx, panel + j * ldp, ldp, depth, segment, scales + j * lds, lds,
                            acc + j * kPanelScaledAccFloats, stride);
  }
}

template <int SEG>
void accumulate_scaled_seg(const float* x, int64_t ldx, int64_t n_rows, const float* panel,
                           int64_t ldp, int64_t n_cols, int64_t depth, int64_t segment,
                           const float* scales, int64_t lds, float* acc) {
  const int64_t stride = n_cols * kPanelScaledAccFloats;
  int64_t i = 0;
  // Three rows at a time; a last single row joins the tile before it as two tiles of two rows
  // (a one-row tile loads two panel vectors per two FMAs).
  const int64_t threes = n_rows % kTileRows == 1 && n_rows > kTileRows ? n_rows - 4 : n_rows;
  for (; i + kTileRows <= threes; i += kTileRows) {
    scaled_row_tile<kTileRows, SEG>(x + i * ldx, ldx, panel, ldp, n_cols, depth, segment, scales,
                                    lds, acc + i * stride);
  }
  for (; i + 2 <= n_rows; i += 2) {
    scaled_row_tile<2, SEG, 3>(x + i * ldx, ldx, panel, ldp, n_cols, depth, segment, scales, lds,
                               acc + i * stride);
  }
  if (i < n_rows) {
    scaled_row_tile<1, SEG>(x + i * ldx, ldx, panel, ldp, n_cols, depth, segment, scales, lds,
                            acc + i * stride);
  }
}

void avx2_accumulate_scaled(const float* x, int64_t ldx, int64_t n_rows, const float* panel,
                            int64_t ldp, int64_t n_cols, int64_t depth, int64_t segment,
                            const float* scales, int64_t lds, float* acc) {
  switch (segment) {
    case 64:
      return accumulate_scaled_seg<64>(x, ldx, n_rows, panel, ldp, n_cols, depth, segment,
                                       scales, lds, acc);
    case 128:
      return accumulate_scaled_seg<128>(x, ldx, n_rows, panel, ldp, n_cols, depth, segment,
                                        scales, lds, acc);
    default:
      return accumulate_scaled_seg<0>(x, ldx, n_rows, panel, ldp, n_cols, depth, segment,
                                      scales, lds, acc);
  }
}

template <int MR, bool kFinish>
[[gnu::always_inline]] inline void row_tile(const float* x, int64_t ldx, const float* panel,
                                            int64_t ldp, int64_t n_cols, int64_t depth,
                                            float* acc, float* out, int64_t ldo) {
  const int64_t stride = n_cols * kPanelAccFloats;
  auto at = [&](int64_t j) { return acc == nullptr ? acc : acc + j * kPanelAccFloats; };
  // Accumulating passes have no output; offsetting a null pointer is undefined.
  auto out_at = [&](int64_t j) { return out == nullptr ? out : out + j; };
  int64_t j = 0;
  for (; j + kTileCols <= n_cols; j += kTileCols) {
    tile<MR, kTileCols, kFinish>(x, ldx, panel + j * ldp, ldp, depth, at(j), stride, out_at(j), ldo);
  }
  if (j < n_cols) {
    tile<MR, 1, kFinish>(x, ldx, panel + j * ldp, ldp, depth, at(j), stride, out_at(j), ldo);
  }
}

template <bool kFinish>
void accumulate_rows(const float* x, int64_t ldx, int64_t n_rows, const float* panel,
                     int64_t ldp, int64_t n_cols, int64_t depth, float* acc, float* out,
                     int64_t ldo) {
  const int64_t stride = n_cols * kPanelAccFloats;
  auto at = [&](int64_t i) { return acc == nullptr ? acc : acc + i * stride; };
  int64_t i = 0;
  const int64_t threes = n_rows % kTileRows == 1 && n_rows > kTileRows ? n_rows - 4 : n_rows;
  for (; i + kTileRows <= threes; i += kTileRows) {
    row_tile<kTileRows, kFinish>(x + i * ldx, ldx, panel, ldp, n_cols, depth, at(i),
                                 out + i * ldo, ldo);
  }
  for (; i + 2 <= n_rows; i += 2) {
    row_tile<2, kFinish>(x + i * ldx, ldx, panel, ldp, n_cols, depth, at(i), out + i * ldo, ldo);
  }
  if (i < n_rows) {
    row_tile<1, kFinish>(x + i * ldx, ldx, panel, ldp, n_cols, depth, at(i), out + i * ldo, ldo);
  }
}

void avx2_accumulate(const float* x, int64_t ldx, int64_t n_rows, const float* panel,
                     int64_t ldp, int64_t n_cols, int64_t depth, float* acc) {
  accumulate_rows<false>(x, ldx, n_rows, panel, ldp, n_cols, depth, acc, nullptr, 0);
}

// The last depth block with the finish in registers: no trip of the states through memory (a
// tenth of a 438-row product's time when stored and finished afterwards).
void avx2_accumulate_finish(const float* x, int64_t ldx, int64_t n_rows, const float* panel,
                            int64_t ldp, int64_t n_cols, int64_t depth, const float* acc,
                            float* out, int64_t ldo) {
  accumulate_rows<true>(x, ldx, n_rows, panel, ldp, n_cols, depth, const_cast<float*>(acc), out,
                        ldo);
}

// Eight elements at a time with their lanes transposed, so one vector add does a step of eight
// elements' sums: lane by lane panel_gemm_finish's own operations (a tenth of a 438-row
// product's time when done one element at a time).
void avx2_finish(const float* acc, int64_t n, float* out) {
  int64_t j = 0;
  for (; j + 8 <= n; j += 8) {
    const float* a = acc + j * kPanelAccFloats;
    __m256 e[8], o[8];
    for (int l = 0; l < 8; ++l) {
      e[l] = _mm256_loadu_ps(a + l * kPanelAccFloats);
      o[l] = _mm256_loadu_ps(a + l * kPanelAccFloats + 8);
    }
    avx2_internal::transpose8(e);
    avx2_internal::transpose8(o);
    __m256 s[8];
    for (int l = 0; l < 8; ++l) s[l] = _mm256_add_ps(e[l], o[l]);
    _mm256_storeu_ps(out + j, _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(s[0], s[4]), _mm256_add_ps(s[2], s[6])),
                                            _mm256_add_ps(_mm256_add_ps(s[1], s[5]), _mm256_add_ps(s[3], s[7]))));
  }
  for (; j < n; ++j) out[j] = panel_gemm_finish(acc + j * kPanelAccFloats);
}

}  // namespace

extern const PanelGemmKernel kPanelGemmAvx2;
const PanelGemmKernel kPanelGemmAvx2 = {"avx2", avx2_accumulate, avx2_accumulate_scaled,
                                        avx2_finish, avx2_accumulate_finish};

}  // namespace kelvo_mlx_sys::panel_internal
