// The encoder stage kernels: the portable build, the choice, and the splits over the pool (built
// without ISA flags).
#include <cmath>
#include <cstring>
#include <vector>

#include "kelvo_mlx_sys/cpu_features.h"
#include "kelvo_mlx_sys/device.h"
#include "kelvo_mlx_sys/thread_pool.h"
#include "encoder_kernels_impl.h"
#include "native_common.h"

namespace kelvo_mlx_sys {
namespace {

using encoder_internal::AttentionScratch;
using encoder_internal::Kernels;

const Kernels& kernels() {
  static const Kernels k = cpu_features().has_avx2_fma_f16c()
                               ? encoder_internal::encoder_kernels_avx2()
                               : Kernels{encoder_internal::norm_row,        encoder_internal::swiglu_span_scalar,
                                         encoder_internal::attention_group, encoder_internal::prepare_group,
                                         encoder_internal::attend_rows,     encoder_internal::bias_gelu_row_scalar};
  return k;
}

// Below this many elements SwiGLU runs on the calling thread: waking the pool costs more than
// the work.
constexpr int64_t kSerialElements = 16384;
// And a norm: a streaming chunk's 12 x 1280 norm took 13 us on the calling thread (three per
// layer, while the pool's workers spin idle between the products), its rows split over the
// spinning workers a few.
constexpr int64_t kSerialNormElements = 8192;
// SwiGLU spans per task (a multiple of 8 keeps the vector lanes whole; the bits do not depend on it).
constexpr int64_t kSwigluSpan = 8192;

int threads_for(int n_threads) { return n_threads > 0 ? n_threads : device().default_threads(); }

// RoPE angles of each new row in double precision, rounded once to float. Every layer of a
// chunk asks for the same rows: the tables are kept per thread and made again only when the
// rows change (a chunk's 32 layers made them 32 times, on the calling thread before the job).
struct RopeTables {
  uint64_t offset = 0;
  int32_t n_q = -1, head_dim = -1;
  float theta = 0.0f;
  std::vector<float> cos, sin;
};

const RopeTables& rope_tables(const EncoderAttentionArgs& a) {
  thread_local RopeTables r;
  if (r.offset == a.rope_offset && r.n_q == a.n_q && r.head_dim == a.head_dim &&
      std::memcmp(&r.theta, &a.rope_theta, sizeof r.theta) == 0) {
    return r;
  }
  const int32_t half = a.head_dim / 2;
  r.cos.resize(static_cast<size_t>(a.n_q) * half);
  r.sin.resize(r.cos.size());
  for (int32_t p = 0; p < half; ++p) {
    const double inv_freq =
        std::pow(static_cast<double>(a.rope_theta), -2.0 * static_cast<double>(p) / static_cast<double>(a.head_dim));
    for (int32_t i = 0; i < a.n_q; ++i) {
      const double angle = static_cast<double>(a.rope_offset + static_cast<uint64_t>(i)) * inv_freq;
      r.cos[static_cast<size_t>(i) * half + p] = static_cast<float>(std::cos(angle));
      r.sin[static_cast<size_t>(i) * half + p] = static_cast<float>(std::sin(angle));
    }
  }
  r.offset = a.rope_offset;
  r.n_q = a.n_q;
  r.head_dim = a.head_dim;
  r.theta = a.rope_theta;
  return r;
}

// Each group writes its own rows of the scratch before reading them.
using native_internal::scratch;

// Past this many new rows (a whole input rather than a streaming chunk) the rows are prepared in
// one job and attended in others, one task per query head and block of rows, so a few heads
// still use every thread; the scratch is then the call's own, not kept for the next call.
constexpr int32_t kSplitRows = 64;
// Tasks per attention job of a long input: between jobs the pool lets a waiting caller in (the
// live draft path is not held up for a whole-input encode).
constexpr int64_t kTasksPerJob = 256;

void run_attention(const EncoderAttentionArgs& a, const Kernels& k, int n_threads) {
  const RopeTables& rope = rope_tables(a);
  const int64_t t = a.n_q, d = a.head_dim;
  const size_t q_floats = static_cast<size_t>(a.n_heads * t * d), kv_floats = static_cast<size_t>(a.n_kv_heads * t * d);
  if (t <= kSplitRows) {
    thread_local std::vector<float> q, kr, vr;
    const AttentionScratch s{rope.cos.data(), rope.sin.data(), scratch(q, q_floats), scratch(kr, kv_floats),
                             scratch(vr, kv_floats)};
    if (n_threads == 1) {
      for (int32_t g = 0; g < a.n_kv_heads; ++g) k.attention_group(a, s, g);
      return;
    }
    device().pool().parallel_for(a.n_kv_heads, n_threads,
                                 [&](int64_t g) { k.attention_group(a, s, static_cast<int32_t>(g)); });
    return;
  }
  std::vector<float> q(q_floats), kr(kv_floats), vr(kv_floats);
  const AttentionScratch s{rope.cos.data(), rope.sin.data(), q.data(), kr.data(), vr.data()};
  const int32_t block = windowed_internal::kQueryBlock;
  const int64_t blocks = (t + block - 1) / block, tasks = a.n_heads * blocks;
  const auto attend = [&](int64_t i) {
    const auto b = static_cast<int32_t>(i % blocks);
    k.attend_rows(a, s, static_cast<int32_t>(i / blocks), b * block, std::min(a.n_q, (b + 1) * block));
  };
  if (n_threads == 1) {
    for (int32_t g = 0; g < a.n_kv_heads; ++g) k.prepare_group(a, s, g);
    for (int64_t i = 0; i < tasks; ++i) attend(i);
    return;
  }
  ThreadPool& pool = device().pool();
  pool.parallel_for(a.n_kv_heads, n_threads, [&](int64_t g) { k.prepare_group(a, s, static_cast<int32_t>(g)); });
  for (int64_t from = 0; from < tasks; from += kTasksPerJob) {
    pool.let_waiting_callers_in();
    pool.parallel_for(std::min(kTasksPerJob, tasks - from), n_threads, [&](int64_t i) { attend(from + i); });
  }
}

const Kernels kPortable{encoder_internal::norm_row,        encoder_internal::swiglu_span_scalar,
                        encoder_internal::attention_group, encoder_internal::prepare_group,
                        encoder_internal::attend_rows,     encoder_internal::bias_gelu_row_scalar};

}  // namespace

void residual_rms_norm_ref(const ResidualNormArgs& a) {
  for (int64_t r = 0; r < a.rows; ++r) encoder_internal::norm_row(a, r);
}

void residual_rms_norm(const ResidualNormArgs& a, int n_threads) {
  const Kernels& k = kernels();
  if (a.rows * a.cols < kSerialNormElements || threads_for(n_threads) == 1) {
    for (int64_t r = 0; r < a.rows; ++r) k.norm_row(a, r);
    return;
  }
  device().pool().parallel_for(a.rows, threads_for(n_threads), [&](int64_t r) { k.norm_row(a, r); });
}

void swiglu_ref(const float* a, const float* b, float* out, int64_t n) {
  encoder_internal::swiglu_span_scalar(a, b, out, n);
}

void swiglu_span(const float* a, const float* b, float* out, int64_t n) { kernels().swiglu_span(a, b, out, n); }

void swiglu(const float* a, const float* b, float* out, int64_t n, int n_threads) {
  const Kernels& k = kernels();
  if (n < kSerialElements || threads_for(n_threads) == 1) {
    k.swiglu_span(a, b, out, n);
    return;
  }
  const int64_t spans = (n + kSwigluSpan - 1) / kSwigluSpan;
  device().pool().parallel_for(spans, threads_for(n_threads), [&](int64_t i) {
    const int64_t from = i * kSwigluSpan;
    k.swiglu_span(a + from, b + from, out + from, std::min(kSwigluSpan, n - from));
  });
}

void bias_gelu_ref(const float* x, const float* bias, float* out, int64_t rows, int64_t cols) {
  for (int64_t r = 0; r < rows; ++r) encoder_internal::bias_gelu_row_scalar(x + r * cols, bias, out + r * cols, cols);
}

void bias_gelu(const float* x, const float* bias, float* out, int64_t rows, int64_t cols, int n_threads) {
  const Kernels& k = kernels();
  if (rows * cols < kSerialElements || threads_for(n_threads) == 1) {
    for (int64_t r = 0; r < rows; ++r) k.bias_gelu_row(x + r * cols, bias, out + r * cols, cols);
    return;
  }
  device().pool().parallel_for(rows, threads_for(n_threads),
                               [&](int64_t r) { k.bias_gelu_row(x + r * cols, bias, out + r * cols, cols); });
}

void encoder_attention_ref(const EncoderAttentionArgs& a) { run_attention(a, kPortable, 1); }


void encoder_attention(const EncoderAttentionArgs& a, int n_threads) {
  run_attention(a, kernels(), threads_for(n_threads));
}

}  // namespace kelvo_mlx_sys
