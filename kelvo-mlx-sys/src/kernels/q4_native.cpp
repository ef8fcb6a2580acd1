// The 4-bit affine family of the native decoder: plain and logits products, the group-64 fused
// products (q/k/v, output projection with residual, gate/up with SiLU) and the embedding rows.
// Every product runs on the 4-bit core (q4_affine.h): the activation is converted to float32
// once, laid out for the core (as int16 per group of 32 when int16 activations are asked,
// int16_affine.h), and the output rows are cut into fixed chunks on the pool.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <vector>

#include "kelvo_mlx_sys/cpu_features.h"
#include "kelvo_mlx_sys/device.h"
#include "kelvo_mlx_sys/int16_affine.h"
#include "kelvo_mlx_sys/native_kernels.h"
#include "kelvo_mlx_sys/q4_affine.h"
#include "native_common.h"
#include "native_kernels_internal.h"

namespace kelvo_mlx_sys::native_internal {

namespace {

// Output rows per task: a fixed split, so the result is the same for any thread count.
constexpr int64_t kRowsPerTask = 16;

// Both the group-64 entry points and the general ones get their kernel here, so equal group sizes
// lead to the same core lookup. run_parts relies on that when it compares kernel addresses to
// share a prepared input.
const Q4AffineKernel& core_kernel(int32_t group_size) { return q4_affine_product_kernel(group_size); }

// The activation in float32, laid out for `kernel` in `prepared`.
template <Act A>
const float* prepare_into(const Q4AffineKernel& kernel, const void* x, int32_t in_dim,
                          int32_t group_size, std::vector<float>& prepared) {
  // Float32 activations pass straight through as x32. Only F16 ones need this conversion buffer,
  // which keeps its capacity between calls on the same thread.
  thread_local std::vector<float> xf;
  const float* x32 = static_cast<const float*>(x);
  if constexpr (A == Act::F16) {
    xf.resize(in_dim);
    x32 = row_as_float<A>(x, 0, in_dim, xf.data());
  }
  // The kernel decides how many floats its layout takes, so the size comes from it and not from
  // in_dim. The resize has to precede data(), since growing the vector may move it.
  prepared.resize(kernel.prepared_floats(1, in_dim, group_size));
  kernel.prepare(x32, in_dim, 1, in_dim, group_size, prepared.data());
  return prepared.data();
}

// prepare_into a buffer that belongs to the calling thread.
template <Act A>
const float* prepare_input(const Q4AffineKernel& kernel, const void* x, int32_t in_dim,
                           int32_t group_size) {
  // The returned pointer stays good until the next prepare_input with the same A on this thread.
  // run_parts needs several inputs alive at once, so it brings its own vectors to prepare_into.
  thread_local std::vector<float> prepared;
  return prepare_into<A>(kernel, x, in_dim, group_size, prepared);
}

template <Act A>
Q4AffineWeights matrix(const uint8_t* w, const void* scales, const void* biases, int32_t out_dim,
                       int32_t in_dim, int32_t group_size) {
  Q4AffineWeights m;
  m.w = w;
  m.scales = scales;
  m.biases = biases;
  // The parameters are taken to be stored in the activation's type: float32 beside float32
  // activations, half floats otherwise.
  m.scale_type = A == Act::F32 ? ScaleType::F32 : ScaleType::F16;
  m.out_dim = out_dim;
  m.in_dim = in_dim;
  m.group_size = group_size;
  return m;
}

// Float32 results of `rows` output rows, owned by the calling thread (two: gate and up).
float* row_buffer(int64_t rows, int which = 0) {
  // A second call with the same `which` hands back the same memory, possibly moved by the resize.
  // Results that must live side by side therefore use different slots, or one request for the
  // summed length.
  thread_local std::vector<float> acc[2];
  acc[which].resize(static_cast<size_t>(rows));
  return acc[which].data();
}

// Group sizes must be multiples of 16 and divide the input exactly. With in_dim 4096, 32 passes,
// 24 fails the first test (24 % 16 = 8) and 48 fails the second (4096 % 48 = 16).
bool general_fits(int32_t in_dim, int32_t group_size) {
  return in_dim > 0 && group_size > 0 && group_size % 16 == 0 && in_dim % group_size == 0;
}

// Stricter than whole groups of 64: 2048 passes, while 1536 is refused although it holds 24
// groups.
bool group64_fits(int32_t in_dim) { return in_dim > 0 && in_dim % 1024 == 0; }

// out[row] for every row of one matrix; `Out` is the stored type (act, or float32 for logits).
template <Act A, Act Out>
void matvec_rows(const Q4MatvecArgs& a, int32_t group_size, int n_threads) {
  const Q4AffineKernel& kernel = core_kernel(group_size);
  const float* p = prepare_input<A>(kernel, a.x, a.in_dim, group_size);
  const Q4AffineWeights m = matrix<A>(a.w, a.scales, a.biases, a.out_dim, a.in_dim, group_size);
  // For float32 results the kernel writes straight into the caller's array. For F16 it fills a
  // float32 buffer first, and each task then narrows its own rows.
  float* acc = Out == Act::F32 ? static_cast<float*>(a.out) : row_buffer(a.out_dim);
  // Rounds up, so the last task may be short: 40 rows give 3 tasks covering 0-15, 16-31 and 32-39.
  const int64_t n_tasks = (a.out_dim + kRowsPerTask - 1) / kRowsPerTask;
  // p and acc are taken as plain pointers before the job starts. Naming the thread_local vectors
  // inside the lambda would reach the worker's own, unfilled ones.
  device().pool().parallel_for(n_tasks, native_threads(n_threads), [&](int64_t t) {
    const int64_t r0 = t * kRowsPerTask;
    const int64_t r1 = std::min<int64_t>(a.out_dim, r0 + kRowsPerTask);
    kernel.compute(m, p, 1, acc, a.out_dim, r0, r1);
    if constexpr (Out == Act::F16) {
      for (int64_t r = r0; r < r1; ++r) store<Out>(a.out, r, acc[r]);
    }
  });
}

template <Act A, Act Out>
void q4_general(const Q4MatvecArgs& a, int n_threads) {
  // A shape the core cannot take returns with the output untouched; nothing is reported to the
  // caller.
  if (a.out_dim <= 0 || !general_fits(a.in_dim, a.group_size)) return;
  matvec_rows<A, Out>(a, a.group_size, n_threads);
}

template <Act Out>
void q4_group64(const Q4MatvecArgs& a, int n_threads) {
  if (a.out_dim <= 0 || !group64_fits(a.in_dim)) return;
  // The group size is fixed at 64 here and a.group_size is not read, unlike in the qkv, residual
  // and gate/up products, which refuse any other value.
  matvec_rows<Act::F16, Out>(a, 64, n_threads);
}

void q4_qkv64_f16(const Q4QkvArgs& a, int n_threads) {
  // A zero output size is allowed for any of the three and simply adds no tasks. Negative sizes
  // and offsets stop the whole call before anything is written.
  if (a.group_size != 64 || !group64_fits(a.in_dim) || a.q_out_dim < 0 || a.k_out_dim < 0 ||
      a.v_out_dim < 0 || a.q_output_offset < 0 || a.k_output_offset < 0 ||
      a.v_output_offset < 0) {
    return;
  }
  const Q4AffineKernel& kernel = core_kernel(64);
  // q, k and v multiply the same activation, so it is converted and laid out once for all three.
  const float* p = prepare_input<Act::F16>(kernel, a.x, a.in_dim, 64);
  struct Part {
    Q4AffineWeights m;
    int32_t offset;
    int64_t first_task;
    float* acc;
  };
  const int32_t dims[3] = {a.q_out_dim, a.k_out_dim, a.v_out_dim};
  const uint8_t* ws[3] = {a.wq, a.wk, a.wv};
  const void* ss[3] = {a.q_scales, a.k_scales, a.v_scales};
  const void* bs[3] = {a.q_biases, a.k_biases, a.v_biases};
  const int32_t offsets[3] = {a.q_output_offset, a.k_output_offset, a.v_output_offset};
  // One buffer holds the three results end to end, because separate row_buffer calls would return
  // the same memory. The cast makes the sum 64-bit from the first addition.
  float* acc = row_buffer(static_cast<int64_t>(dims[0]) + dims[1] + dims[2]);
  Part parts[3];
  int64_t n_tasks = 0;
  for (int i = 0; i < 3; ++i) {
    // first_task is the running count before this part is added. Sizes 40, 0 and 16 give first
    // tasks 0, 3 and 3, and 4 tasks in all.
    parts[i] = {matrix<Act::F16>(ws[i], ss[i], bs[i], dims[i], a.in_dim, 64), offsets[i], n_tasks,
                acc};
    n_tasks += (dims[i] + kRowsPerTask - 1) / kRowsPerTask;
    acc += dims[i];
  }
  device().pool().parallel_for(n_tasks, native_threads(n_threads), [&](int64_t t) {
    // Searching from the last part down skips empty ones. With sizes 40, 0 and 16, task 3 stops at
    // part 2 at once, though the empty part 1 also starts at 3; task 2 walks down to part 0.
    int i = 2;
    while (t < parts[i].first_task) --i;
    const Part& part = parts[i];
    const int64_t r0 = (t - part.first_task) * kRowsPerTask;
    const int64_t r1 = std::min<int64_t>(part.m.out_dim, r0 + kRowsPerTask);
    kernel.compute(part.m, p, 1, part.acc, part.m.out_dim, r0, r1);
    // acc is indexed from the part's own row 0; the offset into the shared scratch applies only to
    // the store.
    for (int64_t r = r0; r < r1; ++r) store<Act::F16>(a.scratch, part.offset + r, part.acc[r]);
  });
}

void q4_residual64_f16(const Q4ResidualArgs& a, int n_threads) {
  if (a.group_size != 64 || !group64_fits(a.in_dim) || a.out_dim <= 0) return;
  const Q4AffineKernel& kernel = core_kernel(64);
  const float* p = prepare_input<Act::F16>(kernel, a.x, a.in_dim, 64);
  const Q4AffineWeights m = matrix<Act::F16>(a.w, a.scales, a.biases, a.out_dim, a.in_dim, 64);
  float* acc = row_buffer(a.out_dim);
  const int64_t n_tasks = (a.out_dim + kRowsPerTask - 1) / kRowsPerTask;
  device().pool().parallel_for(n_tasks, native_threads(n_threads), [&](int64_t t) {
    const int64_t r0 = t * kRowsPerTask;
    const int64_t r1 = std::min<int64_t>(a.out_dim, r0 + kRowsPerTask);
    kernel.compute(m, p, 1, acc, a.out_dim, r0, r1);
    for (int64_t r = r0; r < r1; ++r) {
      // The sum is formed in float32 and narrowed once. Row r of the residual is read before row r
      // of out is written, so the two may be the same array.
      store<Act::F16>(a.out, r, load<Act::F16>(a.residual, r) + acc[r]);
    }
  });
}

void q4_gate_up_silu64_f16(const Q4GateUpArgs& a, int n_threads) {
  if (a.group_size != 64 || !group64_fits(a.in_dim) || a.out_dim <= 0) return;
  const Q4AffineKernel& kernel = core_kernel(64);
  const float* p = prepare_input<Act::F16>(kernel, a.x, a.in_dim, 64);
  const Q4AffineWeights gate =
      matrix<Act::F16>(a.gate_w, a.gate_scales, a.gate_biases, a.out_dim, a.in_dim, 64);
  const Q4AffineWeights up =
      matrix<Act::F16>(a.up_w, a.up_scales, a.up_biases, a.out_dim, a.in_dim, 64);
  float* g = row_buffer(a.out_dim, 0);
  // Slot 1 keeps up apart from gate; slot 0 again would overwrite the gate results.
  float* u = row_buffer(a.out_dim, 1);
  const int64_t n_tasks = (a.out_dim + kRowsPerTask - 1) / kRowsPerTask;
  device().pool().parallel_for(n_tasks, native_threads(n_threads), [&](int64_t t) {
    const int64_t r0 = t * kRowsPerTask;
    const int64_t r1 = std::min<int64_t>(a.out_dim, r0 + kRowsPerTask);
    // Both products cover the same rows in one task, so the combining loop below finds g and u
    // complete without a second job.
    kernel.compute(gate, p, 1, g, a.out_dim, r0, r1);
    kernel.compute(up, p, 1, u, a.out_dim, r0, r1);
    for (int64_t r = r0; r < r1; ++r) {
      // For a very negative g the exponential overflows to infinity and the quotient becomes -0,
      // not NaN: at g = -100, -100 / inf. The gate stays in float32 until the product is stored,
      // so only the final value is rounded to F16.
      const float silu = g[r] / (1.0f + std::exp(-g[r]));
      store<Act::F16>(a.out, r, silu * u[r]);
    }
  });
}

// Element idx of the dequantised row plus the audio row.
template <Act A>
float embedding_value(const uint8_t* w, const void* scales, const void* biases, const void* audio,
                      int32_t token_id, int32_t idx, int32_t dim, int32_t group_size,
                      int32_t audio_tokens, int32_t audio_dim, int32_t decode_pos) {
  // Each row starts on a whole byte, so an odd dim leaves half a byte unused: dim 5 takes 3 bytes.
  // The 64-bit arithmetic carries into the offsets computed from it below.
  const int64_t row_bytes = (static_cast<int64_t>(dim) + 1) / 2;
  // A last, partial group has its own scale and bias, so this rounds up: dim 100 with groups of 64
  // has 2.
  const int64_t groups = (static_cast<int64_t>(dim) + group_size - 1) / group_size;
  const uint8_t byte = w[token_id * row_bytes + idx / 2];
  // Even columns sit in the low half of the byte. A byte 0xA3 holds 3 for the even column and 10
  // for the odd one after it.
  const int q = (idx % 2 == 0) ? (byte & 0x0f) : ((byte >> 4) & 0x0f);
  // Scales and biases run row after row. With dim 128 and groups of 64, token 3 at idx 70 uses
  // entry 3 * 2 + 1 = 7.
  const int64_t g = token_id * groups + idx / group_size;
  float value = static_cast<float>(q) * load<A>(scales, g) + load<A>(biases, g);
  // Outside the audio positions, or past audio_dim, the audio pointer is not read and the token's
  // value stands alone. A negative decode_pos therefore switches the audio off.
  if (decode_pos >= 0 && decode_pos < audio_tokens && idx < audio_dim) {
    value += load<A>(audio, static_cast<int64_t>(decode_pos) * audio_dim + idx);
  }
  return value;
}

template <Act A>
void q4_embedding(const Q4EmbeddingArgs& a, int) {
  // The unnamed thread count is ignored: the row is filled on the calling thread. A negative token
  // leaves hidden as it was.
  if (a.dim <= 0 || a.group_size <= 0 || a.token_id < 0) return;
  for (int32_t idx = 0; idx < a.dim; ++idx) {
    store<A>(a.hidden, idx,
             embedding_value<A>(a.w, a.scales, a.biases, a.audio, a.token_id, idx, a.dim,
                                a.group_size, a.audio_tokens, a.audio_dim, a.decode_pos));
  }
}

template <Act A>
void q4_embedding_from_token(const Q4EmbeddingFromTokenArgs& a, int) {
  if (a.dim <= 0 || a.group_size <= 0) return;
  const int32_t token_id = a.token[0];
  // An id outside the vocabulary yields a row of zeros, without the audio either, instead of
  // leaving the old contents of out. The test also keeps such an id from being used as an index
  // into w.
  const bool in_range = token_id >= 0 && token_id < a.vocab_size;
  for (int32_t idx = 0; idx < a.dim; ++idx) {
    store<A>(a.out, idx,
             in_range ? embedding_value<A>(a.w, a.scales, a.biases, a.audio, token_id, idx, a.dim,
                                           a.group_size, a.audio_tokens, a.audio_dim,
                                           a.decode_pos)
                      : 0.0f);
  }
}

template <Act A>
void history_embedding(const HistoryEmbeddingArgs& a, int) {
  if (a.dim <= 0 || a.group_size <= 0 || a.step < 0) return;
  const int32_t token_id = a.token_history[a.step];
  // Here a negative history entry leaves hidden unchanged, where q4_embedding_from_token would
  // write zeros.
  if (token_id < 0) return;
  for (int32_t idx = 0; idx < a.dim; ++idx) {
    store<A>(a.hidden, idx,
             embedding_value<A>(a.w, a.scales, a.biases, a.audio, token_id, idx, a.dim,
                                a.group_size, a.audio_tokens, a.audio_dim, a.decode_pos));
  }
}

const NativeKernel<Q4MatvecArgs> kMatvecF32 = {"mlx_kelvo_q4_affine_matvec_f32_kernel",
                                               q4_general<Act::F32, Act::F32>};
const NativeKernel<Q4MatvecArgs> kMatvecF16 = {"mlx_kelvo_q4_affine_matvec_f16_kernel",
                                               q4_general<Act::F16, Act::F16>};
// The same function as kMatvecF32 but a separate object. run_matvec_parts tells kernels apart by
// address, so it takes kMatvecF32 and declines this one.
const NativeKernel<Q4MatvecArgs> kLogitsF32 = {"mlx_kelvo_q4_affine_logits_f32_kernel",
                                               q4_general<Act::F32, Act::F32>};
// F16 activations with float32 results, so the logits are not narrowed.
const NativeKernel<Q4MatvecArgs> kLogitsF16 = {"mlx_kelvo_q4_affine_logits_f16_kernel",
                                               q4_general<Act::F16, Act::F32>};
const NativeKernel<Q4MatvecArgs> kMatvec64F16 = {"mlx_kelvo_q4_affine_matvec64_f16_kernel",
                                                 q4_group64<Act::F16>};
const NativeKernel<Q4MatvecArgs> kLogits64F16 = {"mlx_kelvo_q4_affine_logits64_f16_kernel",
                                                 q4_group64<Act::F32>};
const NativeKernel<Q4QkvArgs> kQkv64F16 = {"mlx_kelvo_q4_qkv_affine64_f16_kernel", q4_qkv64_f16};
const NativeKernel<Q4ResidualArgs> kResidual64F16 = {
    "mlx_kelvo_q4_affine_matvec64_residual_f16_kernel", q4_residual64_f16};
const NativeKernel<Q4GateUpArgs> kGateUp64F16 = {"mlx_kelvo_q4_gate_up_silu64_f16_kernel",
                                                 q4_gate_up_silu64_f16};
const NativeKernel<Q4EmbeddingArgs> kEmbeddingF32 = {"mlx_kelvo_q4_embedding_add_audio_f32_kernel",
                                                     q4_embedding<Act::F32>};
const NativeKernel<Q4EmbeddingArgs> kEmbeddingF16 = {"mlx_kelvo_q4_embedding_add_audio_f16_kernel",
                                                     q4_embedding<Act::F16>};
const NativeKernel<Q4EmbeddingFromTokenArgs> kFromTokenF32 = {
    "mlx_kelvo_q4_embedding_add_audio_from_token_f32_kernel", q4_embedding_from_token<Act::F32>};
const NativeKernel<Q4EmbeddingFromTokenArgs> kFromTokenF16 = {
    "mlx_kelvo_q4_embedding_add_audio_from_token_f16_kernel", q4_embedding_from_token<Act::F16>};
// Carries the same name as kFromTokenF32 but takes different arguments. That is why the history
// kernels have their own registration function: the two sets must not share a library.
const NativeKernel<HistoryEmbeddingArgs> kHistoryEmbeddingF32 = {
    "mlx_kelvo_q4_embedding_add_audio_from_token_f32_kernel", history_embedding<Act::F32>};
const NativeKernel<HistoryEmbeddingArgs> kHistoryEmbeddingF16 = {
    "mlx_kelvo_q4_embedding_add_audio_from_token_f16_kernel", history_embedding<Act::F16>};

// ---- the products of one layer stage in one pool job ----

constexpr int kMaxParts = 3;

// Half-open ranges, so neighbours that only touch do not count: 16 bytes at 100 and 16 bytes at
// 116 are apart. Integers are compared because ordering pointers into different arrays is
// unspecified in C++.
bool overlaps(const void* a, int64_t a_bytes, const void* b, int64_t b_bytes) {
  const auto pa = reinterpret_cast<uintptr_t>(a);
  const auto pb = reinterpret_cast<uintptr_t>(b);
  return pa < pb + static_cast<uintptr_t>(b_bytes) && pb < pa + static_cast<uintptr_t>(a_bytes);
}

// Runs every part (and, with `silu`, the SiLU product of parts 0 and 1) as `group64` or the
// general kernel of activation type A would, one after another, but in one pool job: the same
// prepared inputs, rows per task, kernel calls and stores, so the same bits. False (nothing run)
// when some part is not one those kernels compute, or the parts' buffers overlap so that the
// order of the calls could matter.
template <Act A>
bool run_parts(const Q4MatvecArgs* args, int n, bool group64, const SiluMulArgs* silu,
               uint64_t* part_ns) {
  // The upper bound matches the fixed arrays below, and the SiLU form needs exactly a gate and an
  // up part. All refusals come before the first write, so after false the caller can still run the
  // kernels singly.
  if (n < 1 || n > kMaxParts || (silu != nullptr && n != 2)) return false;
  constexpr int64_t kElem = A == Act::F32 ? 4 : 2;
  for (int i = 0; i < n; ++i) {
    const Q4MatvecArgs& a = args[i];
    if (a.out_dim <= 0 ||
        !(group64 ? group64_fits(a.in_dim) : general_fits(a.in_dim, a.group_size))) {
      return false;
    }
    for (int j = 0; j < n; ++j) {
      // j also takes the value i, so a part may not write over its own input either. All inputs
      // are prepared before any row is stored, so a part that reads an earlier part's output would
      // see the old values.
      if (overlaps(a.out, a.out_dim * kElem, args[j].x, args[j].in_dim * kElem)) return false;
      if (j != i && overlaps(a.out, a.out_dim * kElem, args[j].out, args[j].out_dim * kElem)) {
        return false;
      }
    }
  }
  if (silu != nullptr) {
    const int64_t len = args[0].out_dim;
    // The SiLU step must read exactly what parts 0 and 1 write, at the same length; anything else
    // is not this fused stage.
    if (silu->len != len || args[1].out_dim != len || silu->gate != args[0].out ||
        silu->up != args[1].out) {
      return false;
    }
    // In place over gate or up (row by row), or apart from both.
    for (int i = 0; i < 2; ++i) {
      // The same start address is fine because each task reads its rows before storing them. A
      // shifted overlap is not: one task could overwrite gate or up rows that another has yet to
      // read.
      if (silu->out != args[i].out && overlaps(silu->out, len * kElem, args[i].out, len * kElem)) {
        return false;
      }
      if (overlaps(silu->out, len * kElem, args[i].x, args[i].in_dim * kElem)) return false;
    }
  }
  struct Part {
    const Q4AffineKernel* kernel;
    Q4AffineWeights m;
    const float* prepared;
    float* acc;
    void* out;
    int64_t first_task;
  };
  // One vector per part, so resizing one cannot move another's data while Part still points at it.
  // Workers reach them only through the pointers stored in parts.
  thread_local std::vector<float> prepared[kMaxParts];
  thread_local std::vector<float> accs[kMaxParts];
  Part parts[kMaxParts];
  int64_t n_tasks = 0;
  for (int i = 0; i < n; ++i) {
    const Q4MatvecArgs& a = args[i];
    const int32_t gs = group64 ? 64 : a.group_size;
    Part& p = parts[i];
    p.kernel = &core_kernel(gs);
    p.m = matrix<A>(a.w, a.scales, a.biases, a.out_dim, a.in_dim, gs);
    p.prepared = nullptr;
    for (int j = 0; j < i; ++j) {
      // Address, length, group size and kernel must all agree before a layout is reused. For three
      // products over one activation, parts 1 and 2 then take part 0's pointer and the conversion
      // runs once.
      if (args[j].x == a.x && args[j].in_dim == a.in_dim && parts[j].m.group_size == gs &&
          parts[j].kernel == p.kernel) {
        p.prepared = parts[j].prepared;  // the same input laid out the same way
      }
    }
    if (p.prepared == nullptr) {
      p.prepared = prepare_into<A>(*p.kernel, a.x, a.in_dim, gs, prepared[i]);
    }
    if constexpr (A == Act::F32) {
      // Float32 results land directly in the output, so `rows` has nothing left to store for this
      // type.
      p.acc = static_cast<float*>(a.out);
    } else {
      accs[i].resize(static_cast<size_t>(a.out_dim));
      p.acc = accs[i].data();
    }
    p.out = a.out;
    p.first_task = n_tasks;
    // With SiLU a task does gate, up and their product for the same rows, so only part 0 is
    // counted: 40 rows make 3 tasks, not 6. Part 1's first_task goes unused in that case.
    if (silu == nullptr || i == 0) n_tasks += (a.out_dim + kRowsPerTask - 1) / kRowsPerTask;
  }
  // One slot per part and one more for the SiLU step, which uses slot 2.
  std::atomic<uint64_t> ns[kMaxParts + 1] = {};
  const auto timed_run = [&](int slot, auto&& f) {
    if (part_ns == nullptr) return f();
    const auto t0 = std::chrono::steady_clock::now();
    f();
    // Times from all threads are added up, so a part's figure can exceed the elapsed time. Relaxed
    // order is enough for a plain sum read after the job.
    ns[slot].fetch_add(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                 std::chrono::steady_clock::now() - t0)
                                                 .count()),
                       std::memory_order_relaxed);
  };
  const auto rows = [&](const Part& p, int64_t r0, int64_t r1) {
    p.kernel->compute(p.m, p.prepared, 1, p.acc, p.m.out_dim, r0, r1);
    if constexpr (A == Act::F16) store_row<A>(p.out, r0, p.acc + r0, r1 - r0);
  };
  device().pool().parallel_for(n_tasks, native_threads(0), [&](int64_t t) {
    if (silu != nullptr) {
      const int64_t r0 = t * kRowsPerTask;
      const int64_t r1 = std::min<int64_t>(parts[0].m.out_dim, r0 + kRowsPerTask);
      timed_run(0, [&] { rows(parts[0], r0, r1); });
      timed_run(1, [&] { rows(parts[1], r0, r1); });
      // silu_mul's arithmetic on the stored gate and up values.
      timed_run(2, [&] {
        // Gate and up are read back after their store, so with F16 they carry that rounding, as
        // they would for a separate silu_mul. q4_gate_up_silu64_f16 uses the unrounded values, so
        // its bits may differ.
        float gate_rows[kRowsPerTask], up_rows[kRowsPerTask], values[kRowsPerTask];
        const int64_t m = r1 - r0;
        const float* g = row_as_float<A>(silu->gate, r0, m, gate_rows);
        const float* u = row_as_float<A>(silu->up, r0, m, up_rows);
        for (int64_t j = 0; j < m; ++j) values[j] = g[j] / (1.0f + std::exp(-g[j])) * u[j];
        // Written only once the whole chunk is in `values`, which is what lets out be the gate or
        // up array itself.
        store_row<A>(silu->out, r0, values, m);
      });
      return;
    }
    // The same downward search as for q/k/v, over n parts; here every part has at least one task.
    int i = n - 1;
    while (t < parts[i].first_task) --i;
    const int64_t r0 = (t - parts[i].first_task) * kRowsPerTask;
    const int64_t r1 = std::min<int64_t>(parts[i].m.out_dim, r0 + kRowsPerTask);
    timed_run(i, [&] { rows(parts[i], r0, r1); });
  });
  if (part_ns != nullptr) {
    // part_ns must have room for n entries, or three with the SiLU step.
    for (int i = 0; i < n + (silu != nullptr ? 1 : 0); ++i) part_ns[i] = ns[i].load();
  }
  return true;
}

bool run_matvec_parts(const NativeKernel<Q4MatvecArgs>* kernel, const Q4MatvecArgs* args, int n,
                      const SiluMulArgs* silu, uint64_t* part_ns) {
  // Matching is by address, so only these exact kernel objects qualify. Any other, the logits
  // kernels included, gives false with nothing run, as run_parts does when it refuses the
  // arguments.
  if (kernel == &kMatvecF32) return run_parts<Act::F32>(args, n, false, silu, part_ns);
  if (kernel == &kMatvecF16) return run_parts<Act::F16>(args, n, false, silu, part_ns);
  if (kernel == &kMatvec64F16) return run_parts<Act::F16>(args, n, true, silu, part_ns);
  return false;
}

}  // namespace

void add_q4_affine_kernels(KernelLibrary& library) {
  add_kernel(library, &kMatvecF32);
  add_kernel(library, &kMatvecF16);
  add_kernel(library, &kLogitsF32);
  add_kernel(library, &kLogitsF16);
  add_kernel(library, &kMatvec64F16);
  add_kernel(library, &kLogits64F16);
  add_kernel(library, &kQkv64F16);
  add_kernel(library, &kResidual64F16);
  add_kernel(library, &kGateUp64F16);
  add_kernel(library, &kEmbeddingF32);
  add_kernel(library, &kEmbeddingF16);
  add_kernel(library, &kFromTokenF32);
  add_kernel(library, &kFromTokenF16);
}

// Kept apart from add_q4_affine_kernels because these two reuse the names of its from-token
// kernels.
void add_history_embedding_kernels(KernelLibrary& library) {
  add_kernel(library, &kHistoryEmbeddingF32);
  add_kernel(library, &kHistoryEmbeddingF16);
}

}  // namespace kelvo_mlx_sys::native_internal

namespace kelvo_mlx_sys {

bool run_q4_matvec_parts(const NativeKernel<Q4MatvecArgs>* kernel, const Q4MatvecArgs* parts,
                         int n_parts, uint64_t* part_ns) {
  return native_internal::run_matvec_parts(kernel, parts, n_parts, nullptr, part_ns);
}

bool run_q4_gate_up_silu(const NativeKernel<Q4MatvecArgs>* kernel, const Q4MatvecArgs& gate,
                         const Q4MatvecArgs& up, const SiluMulArgs& silu, uint64_t* part_ns) {
  // Copied side by side because run_parts takes an array; the order matters, with gate as part 0
  // and up as part 1.
  const Q4MatvecArgs parts[2] = {gate, up};
  return native_internal::run_matvec_parts(kernel, parts, 2, &silu, part_ns);
}

}  // namespace kelvo_mlx_sys
