// What the session's step files share: the session record, failure reporting, the argument
// checks every step runs, stream draining and kernel dispatch.
#pragma once

#include <mlx/allocator.h>
#include <mlx/array.h>
#include <mlx/stream.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "kelvo/result.h"
#include "kelvo_mlx_sys/native_kernels.h"
#include "kelvo_mlx_sys/native_session.h"
#include "kelvo_mlx_sys/native_session_queue.h"

namespace kelvo_mlx_sys {

// One allocation from MLX's allocator (counted in MLX's memory figures, returned to its cache).
class SessionBuffer {
 public:
  SessionBuffer() = default;
  SessionBuffer(const SessionBuffer&) = delete;
  SessionBuffer& operator=(const SessionBuffer&) = delete;
  ~SessionBuffer() { reset(); }

  // Allocates `bytes` zero-filled bytes; false when the allocator gives nothing.
  bool allocate(size_t bytes);
  void reset();
  void* data() const { return data_; }
  size_t bytes() const { return bytes_; }

 private:
  mlx::core::allocator::Buffer buffer_{nullptr};
  void* data_ = nullptr;
  size_t bytes_ = 0;
};

struct NativeSessionRecord {
  mlx_kelvo_decoder_session_config config{};
  size_t e = 0;  // element size of T
  NativeSessionCapacities caps;

  std::unique_ptr<NativeCommandQueue> queue;
  SessionBuffer hidden;
  SessionBuffer scratch;
  SessionBuffer kv_cache;
  SessionBuffer argmax_index;
  SessionBuffer argmax_value;
  SessionBuffer token_history;
  SessionBuffer rope_cos;
  SessionBuffer rope_sin;
  SessionBuffer logits;
  int32_t logits_capacity = 0;  // elements

  bool f16() const { return config.dtype == kNativeSessionFloat16; }
  int32_t H() const { return config.hidden_dim; }
  int32_t F() const { return config.ffn_dim; }
  int32_t cap() const { return config.max_tokens; }

  // Addresses a step binds; the caller has checked the ranges.
  void* hidden_slot(int32_t slot) const {
    return static_cast<char*>(hidden.data()) + static_cast<size_t>(slot) * H() * e;
  }
  void* scratch_at(int32_t offset) const {
    return static_cast<char*>(scratch.data()) + static_cast<size_t>(offset) * e;
  }
  void* k_block(int32_t layer) const {
    return static_cast<char*>(kv_cache.data()) + 2 * static_cast<size_t>(layer) * caps.kv_block;
  }
  void* v_block(int32_t layer) const { return static_cast<char*>(k_block(layer)) + caps.kv_block; }

  // True when elements [0, end) of type T fit into a buffer of `bytes` bytes.
  bool fits(int64_t end_elements, size_t bytes) const {
    return end_elements >= 0 && static_cast<uint64_t>(end_elements) * e <= bytes;
  }
  bool slot_fits(int32_t slot) const {
    return fits((static_cast<int64_t>(slot) + 1) * H(), caps.hidden);
  }
  bool scratch_fits(int32_t offset, int64_t len) const {
    return fits(static_cast<int64_t>(offset) + len, caps.scratch);
  }
};

namespace session_internal {

namespace mx = mlx::core;

// Keeps `message` as the calling thread's last native failure and returns 1.
int fail(std::string message);

inline bool slot_ok(int32_t slot) { return static_cast<uint32_t>(slot) <= 1; }

// Group sizes the 4-bit product kernels compute (they write nothing for others, which would
// leave a step "successful" with stale outputs). MLX quantizes with 32, 64 or 128.
inline bool product_group_ok(int32_t group) { return group >= 1 && group % 16 == 0; }

mx::Dtype session_dtype(const NativeSessionRecord& s);

inline bool row_contiguous(const mx::array& a) { return a.flags().row_contiguous; }
inline bool has_data(const mx::array& a) {
  return a.status() != mx::array::Status::unscheduled && a.data_shared_ptr() != nullptr;
}
// Elements the array's own storage holds in row order (0 unless row-contiguous).
inline int64_t stored_elements(const mx::array& a) {
  return row_contiguous(a) ? static_cast<int64_t>(a.size()) : 0;
}

// ⌈⌊(in + 1) / 2⌋ · rows / 4⌉ uint32 words of packed 4-bit weights.
inline int64_t q4_weight_words(int64_t in, int64_t rows) { return ((in + 1) / 2 * rows + 3) / 4; }

// A 4-bit matrix as three array handles.
struct Q4Handles {
  NativeArray w;
  NativeArray scales;
  NativeArray biases;
};

// The five tests of one 4-bit matrix in their order (type of the packed weight, type of the
// parameters, layout, sizes, data); returns the failing message, built as
// "native decoder session {what} {test text}".
std::optional<std::string> check_q4_matrix(const char* what, const Q4Handles& m, int64_t in,
                                           int64_t rows, int32_t group, mx::Dtype type);

// A vector of type T: type, layout, at least `len` elements, data.
bool vector_ok(NativeArray a, mx::Dtype type, int64_t len);

// Finishes the stream's pending MLX work and waits until every input holds its values.
void drain(NativeStream stream, std::initializer_list<NativeArray> inputs);

// The kernel of that library and name, or the failure's text in `error`.
template <typename Args>
const NativeKernel<Args>* kernel(const char* library, const std::string& name, std::string* error) {
  auto k = native_kernel<Args>(library, name);
  if (!k.ok()) {
    *error = k.error().to_string();
    return nullptr;
  }
  return *k;
}

// "_f16_kernel" / "_f32_kernel" variant of `stem` for the session's type.
inline std::string typed(const NativeSessionRecord& s, const char* stem) {
  return std::string(stem) + (s.f16() ? "_f16_kernel" : "_f32_kernel");
}

// The decoder profile's per-stage times: while on, every encoded kernel's run is timed under its
// stage name (the kernel's name when the encoder gave none). Runs happen on the queue's thread;
// the totals are read and reset by the token decode that switched the timing on.
void set_stage_timing(bool on);
bool stage_timing();
void add_stage_time(const char* stage, uint64_t ns);
// "stage=us/calls ..." in first-run order; resets the totals.
std::string take_stage_times();

// Runs a kernel at the default thread count, timed under `stage` while stage timing is on.
template <typename Args>
void run_staged(const NativeKernel<Args>* kernel, const Args& args, const char* stage) {
  if (!stage_timing()) return kernel->run(args, 0);
  const auto start = std::chrono::steady_clock::now();
  kernel->run(args, 0);
  add_stage_time(stage != nullptr ? stage : kernel->name,
                 static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                           std::chrono::steady_clock::now() - start)
                                           .count()));
}

template <typename Args>
void encode(NativeComputeEncoder& encoder, const NativeKernel<Args>* kernel, const Args& args,
            const char* stage = nullptr) {
  encoder.dispatch([kernel, args, stage] { run_staged(kernel, args, stage); });
}

// The stages of one job that ran several of them since `start`: its wall time split between
// them by their task time.
void add_split_stage_times(std::chrono::steady_clock::time_point start, const char* const* stages,
                           const uint64_t* task_ns, int n);

// Retains the arrays a buffer reads until it has run.
inline void retain(NativeComputeEncoder& encoder, std::initializer_list<NativeArray> arrays) {
  for (NativeArray a : arrays) encoder.retain(*a);
}

// Ends, commits and (when `wait`) waits for a step's own command buffer; a failed buffer gives
// its error description as the step's failure.
int finish(NativeSessionRecord& s, const std::shared_ptr<NativeCommandBuffer>& buffer, bool wait);

// Ring start of the attention: (w + 1) mod cap once the window is full, else 0.
inline int32_t ring_start(int32_t write_idx, int32_t seq_len, int32_t cap) {
  if (cap >= 1 && seq_len >= cap && write_idx >= 0) return (write_idx + 1) % cap;
  return 0;
}

// The attention kernel of the session's type: float32 sessions never read the switch.
inline std::string attention_kernel_name(const NativeSessionRecord& s) {
  if (!s.f16()) return "mlx_kelvo_attention_scratch_f32_kernel";
  return env_flag(kSwitchParallelAttentionSoftmax, true)
             ? "mlx_kelvo_attention_scratch_f16_parallel_softmax_kernel"
             : "mlx_kelvo_attention_scratch_f16_kernel";
}

// Pointers of a 4-bit matrix for a kernel.
inline const uint8_t* packed(NativeArray w) {
  return reinterpret_cast<const uint8_t*>(w->data<uint32_t>());
}

inline Q4MatvecArgs matvec_args(const void* x, const Q4Handles& m, void* out, int32_t in_dim,
                                int32_t out_dim, int32_t group) {
  return Q4MatvecArgs{
      x, packed(m.w), m.scales->data<void>(), m.biases->data<void>(), out, in_dim, out_dim, group};
}

inline void retain(NativeComputeEncoder& encoder, const Q4Handles& m) {
  retain(encoder, {m.w, m.scales, m.biases});
}

inline bool any_null(std::initializer_list<NativeArray> arrays) {
  for (NativeArray a : arrays) {
    if (a == nullptr) return true;
  }
  return false;
}

}  // namespace session_internal

}  // namespace kelvo_mlx_sys
