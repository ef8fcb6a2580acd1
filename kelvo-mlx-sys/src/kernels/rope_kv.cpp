// Rotary position embedding and the ring KV-cache writes of the native decoder.
#include <cmath>
#include <cstring>
#include <vector>

#include "kelvo_mlx_sys/native_kernels.h"
#include "native_common.h"
#include "native_kernels_internal.h"

namespace kelvo_mlx_sys::native_internal {

namespace {

// The angle of pair p: scale * offset * base^(-p / half_dim), the frequency as 2^(-d log2 base).
inline float rope_theta(int32_t p, int32_t half_dim, int32_t offset, float base, float scale) {
  const float d = static_cast<float>(p) / static_cast<float>(half_dim);
  const float inv_freq = std::exp2(-d * std::log2(base));
  return scale * static_cast<float>(offset) * inv_freq;
}

// cos and sin of every pair's angle, computed once per call (every head uses the same ones).
struct Angles {
  const float* cos;
  const float* sin;
};

Angles angles_for(int32_t half_dim, int32_t offset, float base, float scale) {
  thread_local std::vector<float> c;
  thread_local std::vector<float> s;
  c.resize(half_dim);
  s.resize(half_dim);
  for (int32_t p = 0; p < half_dim; ++p) {
    const float theta = rope_theta(p, half_dim, offset, base, scale);
    c[p] = std::cos(theta);
    s[p] = std::sin(theta);
  }
  return {c.data(), s.data()};
}

// Rotates the pair at element i of `in` into `out` (which may be `in`); returns the stored
// values' bits through `out` only.
template <Act A>
inline void rotate_pair(const void* in, void* out, int64_t i, float c, float s) {
  const float x1 = load<A>(in, i);
  const float x2 = load<A>(in, i + 1);
  store<A>(out, i, x1 * c - x2 * s);
  store<A>(out, i + 1, x1 * s + x2 * c);
}

template <Act A>
void rope_scratch(const RopeScratchArgs& a, int) {
  const int32_t half_dim = a.head_dim >> 1;
  if (half_dim <= 0 || a.n_heads <= 0) return;
  const Angles ang = angles_for(half_dim, a.offset, a.base, a.scale);
  // A head at a time through float32 rows (whole-row conversions), the arithmetic per pair as in
  // rotate_pair; a head is read before it is written, so `out` may be `in`.
  thread_local std::vector<float> row_in;
  thread_local std::vector<float> row_out;
  row_in.resize(a.head_dim);
  row_out.resize(a.head_dim);
  for (int32_t h = 0; h < a.n_heads; ++h) {
    const int64_t base = static_cast<int64_t>(h) * a.head_dim;
    const float* x = row_as_float<A>(a.in, base, 2 * half_dim, row_in.data());
    for (int32_t p = 0; p < half_dim; ++p) {
      const float x1 = x[2 * p];
      const float x2 = x[2 * p + 1];
      row_out[2 * p] = x1 * ang.cos[p] - x2 * ang.sin[p];
      row_out[2 * p + 1] = x1 * ang.sin[p] + x2 * ang.cos[p];
    }
    store_row<A>(a.out, base, row_out.data(), 2 * half_dim);
  }
}

void rope_table_f32(const RopeTableArgs& a, int) {
  if (a.half_dim <= 0) return;
  for (int32_t p = 0; p < a.half_dim; ++p) {
    const float theta = rope_theta(p, a.half_dim, a.offset, a.base, a.scale);
    a.cos_table[p] = std::cos(theta);
    a.sin_table[p] = std::sin(theta);
  }
}

template <Act A>
inline void copy_element(const void* src, int64_t i, void* dst, int64_t j) {
  if constexpr (A == Act::F32) {
    static_cast<float*>(dst)[j] = static_cast<const float*>(src)[i];
  } else {
    static_cast<uint16_t*>(dst)[j] = static_cast<const uint16_t*>(src)[i];
  }
}

bool ring_write_fits(int32_t n_kv_heads, int32_t head_dim, int32_t max_tokens,
                     int32_t write_idx) {
  return n_kv_heads >= 0 && head_dim > 0 && max_tokens > 0 && write_idx >= 0 &&
         write_idx < max_tokens;
}

// q and k rotated in place; the rotated k and the unchanged v written to the ring slot.
// The k value is rounded to the storage type once, and that same value goes to both places.
template <Act A>
void rope_fused_with(void* q, void* k, const void* v, void* kv_k, void* kv_v, int32_t n_heads,
                     int32_t n_kv_heads, int32_t head_dim, int32_t max_tokens, int32_t write_idx,
                     Angles ang) {
  const int32_t half_dim = head_dim >> 1;
  for (int32_t h = 0; h < n_heads; ++h) {
    for (int32_t p = 0; p < half_dim; ++p) {
      rotate_pair<A>(q, q, static_cast<int64_t>(h) * head_dim + 2 * p, ang.cos[p], ang.sin[p]);
    }
  }
  for (int32_t h = 0; h < n_kv_heads; ++h) {
    const int64_t slot = (static_cast<int64_t>(h) * max_tokens + write_idx) * head_dim;
    for (int32_t p = 0; p < half_dim; ++p) {
      const int64_t i = static_cast<int64_t>(h) * head_dim + 2 * p;
      rotate_pair<A>(k, k, i, ang.cos[p], ang.sin[p]);
      copy_element<A>(k, i, kv_k, slot + 2 * p);
      copy_element<A>(k, i + 1, kv_k, slot + 2 * p + 1);
    }
    for (int32_t d = 0; d < head_dim; ++d) {
      copy_element<A>(v, static_cast<int64_t>(h) * head_dim + d, kv_v, slot + d);
    }
  }
}

template <Act A>
void rope_fused(const RopeFusedArgs& a, int) {
  const int32_t half_dim = a.head_dim >> 1;
  if (half_dim <= 0 || a.n_heads < 0 ||
      !ring_write_fits(a.n_kv_heads, a.head_dim, a.max_tokens, a.write_idx)) {
    return;
  }
  rope_fused_with<A>(a.q, a.k, a.v, a.kv_k, a.kv_v, a.n_heads, a.n_kv_heads, a.head_dim,
                     a.max_tokens, a.write_idx, angles_for(half_dim, a.offset, a.base, a.scale));
}

void rope_fused_f16_table(const RopeFusedTableArgs& a, int) {
  const int32_t half_dim = a.head_dim >> 1;
  if (half_dim <= 0 || a.n_heads < 0 ||
      !ring_write_fits(a.n_kv_heads, a.head_dim, a.max_tokens, a.write_idx)) {
    return;
  }
  rope_fused_with<Act::F16>(a.q, a.k, a.v, a.kv_k, a.kv_v, a.n_heads, a.n_kv_heads, a.head_dim,
                            a.max_tokens, a.write_idx, Angles{a.cos_table, a.sin_table});
}

template <Act A>
void write_kv(const WriteKvArgs& a, int) {
  if (!ring_write_fits(a.n_kv_heads, a.head_dim, a.max_tokens, a.write_idx)) return;
  for (int32_t h = 0; h < a.n_kv_heads; ++h) {
    const int64_t slot = (static_cast<int64_t>(h) * a.max_tokens + a.write_idx) * a.head_dim;
    for (int32_t d = 0; d < a.head_dim; ++d) {
      copy_element<A>(a.src, static_cast<int64_t>(h) * a.head_dim + d, a.kv, slot + d);
    }
  }
}

const NativeKernel<RopeScratchArgs> kRopeScratchF32 = {"mlx_kelvo_rope_scratch_f32_kernel",
                                                       rope_scratch<Act::F32>};
const NativeKernel<RopeScratchArgs> kRopeScratchF16 = {"mlx_kelvo_rope_scratch_f16_kernel",
                                                       rope_scratch<Act::F16>};
const NativeKernel<RopeTableArgs> kRopeTableF32 = {"mlx_kelvo_rope_table_f32_kernel",
                                                   rope_table_f32};
const NativeKernel<RopeFusedArgs> kRopeFusedF32 = {
    "mlx_kelvo_rope_qk_write_kv_fused_f32_kernel", rope_fused<Act::F32>};
const NativeKernel<RopeFusedArgs> kRopeFusedF16 = {
    "mlx_kelvo_rope_qk_write_kv_fused_f16_kernel", rope_fused<Act::F16>};
const NativeKernel<RopeFusedTableArgs> kRopeFusedF16Table = {
    "mlx_kelvo_rope_qk_write_kv_fused_f16_table_kernel", rope_fused_f16_table};
const NativeKernel<WriteKvArgs> kWriteKvF32 = {"mlx_kelvo_write_kv_f32_kernel", write_kv<Act::F32>};
const NativeKernel<WriteKvArgs> kWriteKvF16 = {"mlx_kelvo_write_kv_f16_kernel", write_kv<Act::F16>};

}  // namespace

void add_rope_scratch_kernels(KernelLibrary& library) {
  add_kernel(library, &kRopeScratchF32);
  add_kernel(library, &kRopeScratchF16);
}
void add_write_kv_kernels(KernelLibrary& library) {
  add_kernel(library, &kWriteKvF32);
  add_kernel(library, &kWriteKvF16);
}
void add_rope_fused_kernels(KernelLibrary& library) {
  add_kernel(library, &kRopeTableF32);
  add_kernel(library, &kRopeFusedF32);
  add_kernel(library, &kRopeFusedF16);
  add_kernel(library, &kRopeFusedF16Table);
}

}  // namespace kelvo_mlx_sys::native_internal
