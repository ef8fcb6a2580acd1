// The int16-activation affine products for CPUs with AVX2 (see int16_affine.h).
//
// Unpacking: 4-bit weights widen byte by byte to 16-bit lanes (vpmovzxbw); the low nibbles are
// the group's even columns, the high ones its odd columns, the order the prepared row keeps them
// in. 6-bit weights: each 16-bit lane gathers the two bytes that hold its column (vpshufb), a
// multiply by a power of two puts the column's six bits at the top and a shift brings them down.
// The codes are centred (int16_affine_internal.h: kCentre) with one subtraction per vector. Each
// pair of products is summed by vpmaddwd into int32 lanes.
//
// Blocking: eight lanes are eight (output row, input row) pairs, R output rows by M input rows
// (1 x 8 for many input rows, 2 x 4, 4 x 2, 8 x 1 for one). For every group the eight pairs'
// int32 vectors are reduced together (unpack and add, no horizontal sum per pair) into one vector
// whose lanes are the pairs' exact group sums, and the group is folded into the eight running
// sums at once. The groups are taken in chunks whose activations stay in L1 while the task's
// output rows go over them.
#include <immintrin.h>

#include <algorithm>
#include <vector>

#include "avx2_util.h"
#include "int16_affine_internal.h"

namespace kelvo_mlx_sys::i16_internal {

namespace {

using avx2_internal::load_param;

template <int Bits>
void avx2_prepare(const float* x, int64_t ldx, int32_t n_rows, int64_t in_dim, int32_t, float* prepared) {
  const int64_t groups = groups_of(in_dim);
  const int64_t stride = row_stride(in_dim);
  float* base = align32(prepared);
  const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  const __m256 lo = _mm256_set1_ps(-kI16Max);
  const __m256 hi = _mm256_set1_ps(kI16Max);
  alignas(32) int32_t t[kI16Group];
  for (int32_t m = 0; m < n_rows; ++m) {
    const float* xr = x + m * ldx;
    float* row = base + m * stride;
    auto* q = reinterpret_cast<int16_t*>(row);
    for (int64_t g = 0; g < groups; ++g) {
      const float* xg = xr + g * kI16Group;
      const __m256 v0 = _mm256_loadu_ps(xg);
      const __m256 v1 = _mm256_loadu_ps(xg + 8);
      const __m256 v2 = _mm256_loadu_ps(xg + 16);
      const __m256 v3 = _mm256_loadu_ps(xg + 24);
      const __m256 a = _mm256_max_ps(_mm256_max_ps(_mm256_and_ps(v0, abs_mask), _mm256_and_ps(v1, abs_mask)),
                                     _mm256_max_ps(_mm256_and_ps(v2, abs_mask), _mm256_and_ps(v3, abs_mask)));
      __m128 h = _mm_max_ps(_mm256_castps256_ps128(a), _mm256_extractf128_ps(a, 1));
      h = _mm_max_ps(h, _mm_movehl_ps(h, h));
      h = _mm_max_ss(h, _mm_movehdup_ps(h));
      const float amax = _mm_cvtss_f32(h);
      const float inv = amax > 0.0f ? kI16Max / amax : 0.0f;
      const __m256 iv = _mm256_set1_ps(inv);
      const auto quant = [&](__m256 v) {
        return _mm256_cvtps_epi32(_mm256_min_ps(_mm256_max_ps(_mm256_mul_ps(v, iv), lo), hi));
      };
      _mm256_store_si256(reinterpret_cast<__m256i*>(t), quant(v0));
      _mm256_store_si256(reinterpret_cast<__m256i*>(t + 8), quant(v1));
      _mm256_store_si256(reinterpret_cast<__m256i*>(t + 16), quant(v2));
      _mm256_store_si256(reinterpret_cast<__m256i*>(t + 24), quant(v3));
      for (int c = 0; c < kI16Group; ++c) q[g * kI16Group + slot<Bits>(c)] = static_cast<int16_t>(t[c]);
      row[16 * groups + g] = amax / kI16Max;
      // The column sum in group_sum's order.
      const __m256 s = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(v0, v1), v2), v3);
      const __m128 h4 = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
      const __m128 k2 = _mm_add_ps(h4, _mm_movehl_ps(h4, h4));
      row[17 * groups + g] = _mm_cvtss_f32(_mm_add_ss(k2, _mm_movehdup_ps(k2)));
    }
    std::fill(row + 18 * groups, row + stride, 0.0f);
  }
}

// The 6-bit lanes: for the 16 columns of one 128-bit half pair (8 per half), the bytes that hold
// each column (relative to the half's load) and the power of two that lifts its bits to the top.
struct Unpack6Tables {
  alignas(32) uint8_t ctrl_a[32];
  alignas(32) uint8_t ctrl_b[32];
  alignas(32) int16_t mult[16];
};

constexpr Unpack6Tables make_unpack6_tables() {
  Unpack6Tables t{};
  constexpr int kOffset[4] = {0, 0, 1, 2};
  constexpr int kShift[4] = {0, 6, 4, 2};
  const auto fill = [&](uint8_t* ctrl, int base_lo, int base_hi) {
    for (int half = 0; half < 2; ++half) {
      const int b0 = half == 0 ? base_lo : base_hi;
      for (int k = 0; k < 8; ++k) {
        const int j = k % 4;
        const int start = b0 + 3 * (k / 4) + kOffset[j];
        ctrl[half * 16 + 2 * k] = static_cast<uint8_t>(start);
        ctrl[half * 16 + 2 * k + 1] = kShift[j] + 6 > 8 ? static_cast<uint8_t>(start + 1) : uint8_t{0x80};
      }
    }
  };
  // Columns 0..15 from the group's bytes 0..15; columns 16..31 from its bytes 8..23.
  fill(t.ctrl_a, 0, 6);
  fill(t.ctrl_b, 4, 10);
  for (int k = 0; k < 16; ++k) t.mult[k] = static_cast<int16_t>(1 << (10 - kShift[k % 4]));
  return t;
}

constexpr Unpack6Tables kUnpack6 = make_unpack6_tables();

template <int Bits>
[[gnu::always_inline]] inline void unpack(const uint8_t* p, __m256i& a, __m256i& b) {
  if constexpr (Bits == 4) {
    const __m256i w = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    const __m256i c = _mm256_set1_epi16(kCentre<4>);
    a = _mm256_sub_epi16(_mm256_and_si256(w, _mm256_set1_epi16(0x0f)), c);
    b = _mm256_sub_epi16(_mm256_srli_epi16(w, 4), c);
  } else {
    const __m256i mult = _mm256_load_si256(reinterpret_cast<const __m256i*>(kUnpack6.mult));
    const __m256i wa = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    const __m256i wb = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8)));
    const __m256i c = _mm256_set1_epi16(kCentre<6>);
    a = _mm256_sub_epi16(
        _mm256_srli_epi16(
            _mm256_mullo_epi16(
                _mm256_shuffle_epi8(wa, _mm256_load_si256(reinterpret_cast<const __m256i*>(kUnpack6.ctrl_a))), mult),
            10),
        c);
    b = _mm256_sub_epi16(
        _mm256_srli_epi16(
            _mm256_mullo_epi16(
                _mm256_shuffle_epi8(wb, _mm256_load_si256(reinterpret_cast<const __m256i*>(kUnpack6.ctrl_b))), mult),
            10),
        c);
  }
}

// Lane l of the result: the sum of the eight lanes of v[l].
[[gnu::always_inline]] inline __m256i reduce8(const __m256i (&v)[8]) {
  const auto pair = [](__m256i a, __m256i b) {
    return _mm256_add_epi32(_mm256_unpacklo_epi32(a, b), _mm256_unpackhi_epi32(a, b));
  };
  const auto quad = [](__m256i a, __m256i b) {
    return _mm256_add_epi32(_mm256_unpacklo_epi64(a, b), _mm256_unpackhi_epi64(a, b));
  };
  const __m256i t0 = quad(pair(v[0], v[1]), pair(v[2], v[3]));
  const __m256i t1 = quad(pair(v[4], v[5]), pair(v[6], v[7]));
  return _mm256_add_epi32(_mm256_permute2x128_si256(t0, t1, 0x20), _mm256_permute2x128_si256(t0, t1, 0x31));
}

// Parameters i .. i + 7 as float32.
template <ScaleType T>
[[gnu::always_inline]] inline __m256 load_params8(const void* base, int64_t i) {
  if constexpr (T == ScaleType::F32) {
    return _mm256_loadu_ps(static_cast<const float*>(base) + i);
  } else {
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(static_cast<const uint16_t*>(base) + i));
    if constexpr (T == ScaleType::F16) {
      return _mm256_cvtph_ps(h);
    } else {
      return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
    }
  }
}

// Groups per chunk: 8 input rows' activations of a chunk (8 KB) stay in L1.
constexpr int64_t kChunkGroups = 16;

struct BlockArgs {
  int64_t groups = 0;
  int64_t wgroups = 0;
  int64_t groups_per_weight_group = 0;
  const uint8_t* wrow[8] = {};
  int64_t r_first = 0;  // the output row of a block of one
  const int16_t* xq[8] = {};
  const float* sx = nullptr;  // one input row: its scales; else the lanes' table [g][8]
  const float* xs = nullptr;
  const float* sw = nullptr;  // several output rows: the lanes' tables [weight group][8]
  const float* bw = nullptr;  // (centred biases)
};

template <int Bits, ScaleType T, int R, int M>
void run_block(const Q4AffineWeights& w, const BlockArgs& a, int64_t g0, int64_t g1, __m256& acc) {
  constexpr int64_t kGroupBytes = kI16Group * Bits / 8;
  // The weights' group of g and the parameters of its lanes, advanced as g crosses into the next
  // (no division per group).
  int64_t gw = g0 / a.groups_per_weight_group;
  int64_t left = a.groups_per_weight_group - g0 % a.groups_per_weight_group;
  __m256 sw, bw;
  const auto load_params = [&] {
    if constexpr (R == 1) {
      const float sw1 = load_param<T>(w.scales, a.r_first * a.wgroups + gw);
      sw = _mm256_set1_ps(sw1);
      bw = _mm256_set1_ps(centred_bias<Bits>(sw1, load_param<T>(w.biases, a.r_first * a.wgroups + gw)));
    } else {
      sw = _mm256_load_ps(a.sw + gw * 8);
      bw = _mm256_load_ps(a.bw + gw * 8);
    }
  };
  load_params();
  for (int64_t g = g0; g < g1; ++g) {
    if (left == 0) {
      ++gw;
      left = a.groups_per_weight_group;
      load_params();
    }
    --left;
    __m256i v[8];
    for (int i = 0; i < R; ++i) {
      __m256i wa, wb;
      unpack<Bits>(a.wrow[i] + g * kGroupBytes, wa, wb);
      for (int j = 0; j < M; ++j) {
        const auto* xp = reinterpret_cast<const __m256i*>(a.xq[j] + g * kI16Group);
        v[i * M + j] = _mm256_add_epi32(_mm256_madd_epi16(wa, _mm256_load_si256(xp)),
                                        _mm256_madd_epi16(wb, _mm256_load_si256(xp + 1)));
      }
    }
    const __m256 s = _mm256_cvtepi32_ps(reduce8(v));
    __m256 sx, xs;
    if constexpr (M == 1) {
      sx = _mm256_set1_ps(a.sx[g]);
      xs = _mm256_set1_ps(a.xs[g]);
    } else {
      sx = _mm256_load_ps(a.sx + g * 8);
      xs = _mm256_load_ps(a.xs + g * 8);
    }
    const __m256 t = _mm256_mul_ps(_mm256_mul_ps(sw, sx), s);
    const __m256 u = _mm256_mul_ps(bw, xs);
    acc = _mm256_add_ps(acc, _mm256_add_ps(t, u));
  }
}

template <int Bits, ScaleType T, int R, int M>
void compute_rows(const Q4AffineWeights& w, const float* base, int64_t stride, int32_t m0, int32_t rows,
                  float* out, int64_t ldo, int64_t row_begin, int64_t row_end) {
  const int64_t k = w.in_dim;
  const int64_t groups = groups_of(k);
  const int64_t wgroups = k / w.group_size;
  const int64_t row_bytes = k * Bits / 8;
  thread_local std::vector<float> zero_row;
  thread_local std::vector<float> tables;
  if (static_cast<int64_t>(zero_row.size()) < stride + 8) zero_row.assign(static_cast<size_t>(stride + 8), 0.0f);
  const float* zero = align32(zero_row.data());
  const int64_t n_blocks = (row_end - row_begin + R - 1) / R;
  // Tables: the input rows' scales and sums by lane (M > 1), each block's weight parameters by
  // lane (R > 1), the running sums of every block.
  const int64_t x_floats = M > 1 ? 16 * groups : 0;
  const int64_t w_floats = R > 1 ? 16 * wgroups * n_blocks : 0;
  const size_t need = static_cast<size_t>(x_floats + w_floats + 8 * n_blocks + 8);
  if (tables.size() < need) tables.resize(need);
  float* const tab = align32(tables.data());
  float* const sx_tab = tab;
  float* const xs_tab = tab + 8 * groups;
  float* const w_tab = tab + x_floats;
  float* const acc_tab = w_tab + w_floats;

  const float* xrow[8];
  for (int j = 0; j < M; ++j) xrow[j] = j < rows ? base + (m0 + j) * stride : zero;
  if constexpr (M > 1) {
    for (int64_t g = 0; g < groups; ++g) {
      for (int l = 0; l < 8; ++l) {
        sx_tab[g * 8 + l] = xrow[l % M][16 * groups + g];
        xs_tab[g * 8 + l] = xrow[l % M][17 * groups + g];
      }
    }
  }
  const auto block_row = [&](int64_t b, int i) { return std::min(row_end - 1, row_begin + b * R + i); };
  if constexpr (R > 1) {
    for (int64_t b = 0; b < n_blocks; ++b) {
      float* sw = w_tab + b * 16 * wgroups;
      float* bw = sw + 8 * wgroups;
      int64_t rows_of_lanes[8];
      for (int l = 0; l < 8; ++l) rows_of_lanes[l] = block_row(b, l / M);
      // Eight weight groups at a time: each lane's row's eight parameters, transposed into eight
      // vectors of the lanes (the same values and the same single rounding of the centred bias
      // as one at a time).
      int64_t gw = 0;
      const __m256 centre = _mm256_set1_ps(static_cast<float>(kCentre<Bits>));
      for (; gw + 8 <= wgroups; gw += 8) {
        __m256 ts[8], tb[8];
        for (int l = 0; l < 8; ++l) {
          ts[l] = load_params8<T>(w.scales, rows_of_lanes[l] * wgroups + gw);
          tb[l] = load_params8<T>(w.biases, rows_of_lanes[l] * wgroups + gw);
        }
        avx2_internal::transpose8(ts);
        avx2_internal::transpose8(tb);
        for (int j = 0; j < 8; ++j) {
          _mm256_store_ps(sw + (gw + j) * 8, ts[j]);
          _mm256_store_ps(bw + (gw + j) * 8, _mm256_add_ps(tb[j], _mm256_mul_ps(centre, ts[j])));
        }
      }
      for (; gw < wgroups; ++gw) {
        for (int l = 0; l < 8; ++l) {
          const int64_t r = rows_of_lanes[l];
          sw[gw * 8 + l] = load_param<T>(w.scales, r * wgroups + gw);
          bw[gw * 8 + l] = centred_bias<Bits>(sw[gw * 8 + l], load_param<T>(w.biases, r * wgroups + gw));
        }
      }
    }
  }
  BlockArgs a;
  a.groups = groups;
  a.wgroups = wgroups;
  a.groups_per_weight_group = w.group_size / kI16Group;
  for (int j = 0; j < M; ++j) a.xq[j] = reinterpret_cast<const int16_t*>(xrow[j]);
  a.sx = M > 1 ? sx_tab : xrow[0] + 16 * groups;
  a.xs = M > 1 ? xs_tab : xrow[0] + 17 * groups;
  for (int64_t g0 = 0; g0 < groups; g0 += kChunkGroups) {
    const int64_t g1 = std::min(groups, g0 + kChunkGroups);
    for (int64_t b = 0; b < n_blocks; ++b) {
      for (int i = 0; i < R; ++i) a.wrow[i] = w.w + block_row(b, i) * row_bytes;
      a.r_first = block_row(b, 0);
      if constexpr (R > 1) {
        a.sw = w_tab + b * 16 * wgroups;
        a.bw = a.sw + 8 * wgroups;
      }
      __m256 acc = g0 == 0 ? _mm256_setzero_ps() : _mm256_load_ps(acc_tab + b * 8);
      run_block<Bits, T, R, M>(w, a, g0, g1, acc);
      _mm256_store_ps(acc_tab + b * 8, acc);
    }
  }
  for (int64_t b = 0; b < n_blocks; ++b) {
    for (int l = 0; l < 8; ++l) {
      const int i = l / M, j = l % M;
      const int64_t r = row_begin + b * R + i;
      if (j < rows && r < row_end) out[(m0 + j) * ldo + r] = acc_tab[b * 8 + l];
    }
  }
}

template <int Bits, ScaleType T>
void compute_t(const Q4AffineWeights& w, const float* prepared, int32_t n_rows, float* out, int64_t ldo,
               int64_t row_begin, int64_t row_end) {
  const float* base = align32(prepared);
  const int64_t stride = row_stride(w.in_dim);
  for (int32_t m0 = 0; m0 < n_rows;) {
    const int32_t left = n_rows - m0;
    if (left >= 5) {
      const int32_t rows = std::min(left, 8);
      compute_rows<Bits, T, 1, 8>(w, base, stride, m0, rows, out, ldo, row_begin, row_end);
      m0 += rows;
    } else if (left >= 3) {
      compute_rows<Bits, T, 2, 4>(w, base, stride, m0, left, out, ldo, row_begin, row_end);
      m0 += left;
    } else if (left == 2) {
      compute_rows<Bits, T, 4, 2>(w, base, stride, m0, 2, out, ldo, row_begin, row_end);
      m0 += 2;
    } else {
      compute_rows<Bits, T, 8, 1>(w, base, stride, m0, 1, out, ldo, row_begin, row_end);
      m0 += 1;
    }
  }
}

template <int Bits>
void avx2_compute(const Q4AffineWeights& w, const float* prepared, int32_t n_rows, float* out, int64_t ldo,
                  int64_t row_begin, int64_t row_end) {
  if (row_end <= row_begin || n_rows <= 0) return;
  switch (w.scale_type) {
    case ScaleType::F32:
      return compute_t<Bits, ScaleType::F32>(w, prepared, n_rows, out, ldo, row_begin, row_end);
    case ScaleType::F16:
      return compute_t<Bits, ScaleType::F16>(w, prepared, n_rows, out, ldo, row_begin, row_end);
    case ScaleType::BF16:
      return compute_t<Bits, ScaleType::BF16>(w, prepared, n_rows, out, ldo, row_begin, row_end);
  }
}

bool avx2_supports(int32_t group_size) { return i16_supports(group_size); }

}  // namespace

const Q4AffineKernel kQ4I16Avx2 = {"avx2", avx2_supports, prepared_floats, avx2_prepare<4>, avx2_compute<4>};
const Q4AffineKernel kQ6I16Avx2 = {"avx2", avx2_supports, prepared_floats, avx2_prepare<6>, avx2_compute<6>};

}  // namespace kelvo_mlx_sys::i16_internal
