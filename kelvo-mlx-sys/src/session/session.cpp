// The session record's life (creation, release, inspection), the protocol pieces every step
// shares, and the environment switches of the native decoder.
#include <mlx/array.h>
#include <mlx/stream.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "native_error.h"
#include "session_internal.h"

namespace kelvo_mlx_sys {

namespace mx = mlx::core;

// The old allocation is released first, so a failure leaves the buffer empty rather than holding
// its former contents.
bool SessionBuffer::allocate(size_t bytes) {
  reset();
  mx::allocator::Buffer buffer{nullptr};
  try {
    buffer = mx::allocator::allocator().malloc(bytes);
  } catch (const std::exception&) {
    return false;  // MLX refuses sizes past its limit by throwing
  }
  if (buffer.ptr() == nullptr) return false;
  buffer_ = buffer;
  data_ = buffer_.raw_ptr();
  bytes_ = bytes;
  std::memset(data_, 0, bytes_);
  return true;
}

// Returning every field to its empty state makes a repeated call, such as the destructor's after
// an explicit reset, free nothing twice.
void SessionBuffer::reset() {
  if (buffer_.ptr() != nullptr) mx::allocator::allocator().free(buffer_);
  buffer_ = mx::allocator::Buffer(nullptr);
  data_ = nullptr;
  bytes_ = 0;
}

namespace session_internal {

int fail(std::string message) { return report_native_failure(std::move(message)); }

mx::Dtype session_dtype(const NativeSessionRecord& s) {
  return s.f16() ? mx::float16 : mx::float32;
}

// Dereferences all three handles and divides by group, so callers must have ruled out null handles
// and a zero group. The sizes are minimums: larger arrays pass.
std::optional<std::string> check_q4_matrix(const char* what, const Q4Handles& m, int64_t in,
                                           int64_t rows, int32_t group, mx::Dtype type) {
  auto message = [&](const char* text) {
    return std::string("native decoder session ") + what + " " + text;
  };
  if (m.w->dtype() != mx::uint32) return message("requires uint32 packed weights");
  if (m.scales->dtype() != type || m.biases->dtype() != type) return message("dtype mismatch");
  // Layout is tested before size because stored_elements gives 0 for an array that is not
  // row-contiguous, which would otherwise be reported as a size mismatch.
  if (!row_contiguous(*m.w) || !row_contiguous(*m.scales) || !row_contiguous(*m.biases)) {
    return message("requires row-contiguous arrays");
  }
  // One scale and one bias per group: in 128, rows 100 and group 64 need 200 of each, and 1600
  // words of packed weight.
  const int64_t params = rows * (in / group);
  if (stored_elements(*m.w) < q4_weight_words(in, rows) || stored_elements(*m.scales) < params ||
      stored_elements(*m.biases) < params) {
    return message("array size mismatch");
  }
  if (!has_data(*m.w) || !has_data(*m.scales) || !has_data(*m.biases)) {
    return message("requires evaluated buffers");
  }
  return std::nullopt;
}

bool vector_ok(NativeArray a, mx::Dtype type, int64_t len) {
  return a->dtype() == type && row_contiguous(*a) && stored_elements(*a) >= len && has_data(*a);
}

void drain(NativeStream stream, std::initializer_list<NativeArray> inputs) {
  mx::synchronize(*stream);
  // Inputs scheduled on another stream than the one given are waited for one by one.
  for (NativeArray a : inputs) {
    // A copied mx::array shares the original's state, so waiting on the copy waits for the input
    // itself.
    mx::array handle = *a;
    handle.wait();
  }
}

// Encoding must end before the commit. Without wait, 0 means only that the buffer was committed;
// an error while it runs is not reported here. With wait, the status is read after completion,
// when it is final.
int finish(NativeSessionRecord& s, const std::shared_ptr<NativeCommandBuffer>& buffer, bool wait) {
  buffer->encoder().end_encoding();
  auto committed = s.queue->commit(buffer);
  if (!committed.ok()) return fail(committed.error().to_string());
  if (!wait) return 0;
  buffer->wait_until_completed();
  if (buffer->status() == NativeCommandBuffer::Status::Error) {
    return fail(buffer->error_description());
  }
  return 0;
}

}  // namespace session_internal

using namespace session_internal;

namespace {

// a · b, or nothing on overflow.
std::optional<size_t> mul(std::initializer_list<size_t> factors) {
  size_t product = 1;
  for (size_t f : factors) {
    if (__builtin_mul_overflow(product, f, &product)) return std::nullopt;
  }
  return product;
}

// The ok flag tells an overflow apart from sizes that are truly zero; native_session_capacities
// drops it and then returns default capacities.
struct Capacities {
  bool ok = false;
  NativeSessionCapacities caps;
};

// Also reached through native_session_capacities with a config nobody has validated, so negative
// dimensions are clamped to zero before the conversion to size_t could make them huge.
Capacities compute_capacities(const mlx_kelvo_decoder_session_config& c) {
  Capacities out;
  const size_t e = c.dtype == kNativeSessionFloat16 ? 2 : 4;
  // Half of head_dim as 4-byte floats whatever the session's dtype, and at least one element:
  // head_dim 64 gives 128 bytes.
  const size_t rope = std::max<size_t>(static_cast<size_t>(std::max(c.head_dim, 0)) / 2, 1) * 4;
  const auto u = [](int32_t v) { return static_cast<size_t>(std::max<int32_t>(v, 0)); };
  // Two slots of hidden_dim elements, matching the slot numbers 0 and 1 that slot_ok accepts.
  auto hidden = mul({2, u(c.hidden_dim), e});
  auto scratch = mul({3, u(std::max(c.ffn_dim, c.hidden_dim)), e});
  // One block holds the keys or the values of one layer. With 8 kv heads, 2048 tokens, head_dim
  // 128 and 2-byte elements it takes 4194304 bytes, and each layer needs two, keys before values.
  auto block = mul({u(c.n_kv_heads), u(c.max_tokens), u(c.head_dim), e});
  auto kv = block ? mul({2, u(c.n_layers), *block}) : std::nullopt;
  auto history = mul({u(c.max_tokens), 4});
  if (!hidden || !scratch || !block || !kv || !history) return out;
  out.caps.hidden = *hidden;
  out.caps.scratch = *scratch;
  out.caps.kv_block = *block;
  out.caps.kv_cache = *kv;
  out.caps.token_history = *history;
  out.caps.argmax_index = 4;
  out.caps.argmax_value = 4;
  out.caps.rope_cos = rope;
  out.caps.rope_sin = rope;
  out.ok = true;
  return out;
}

}  // namespace

NativeSessionCapacities native_session_capacities(const mlx_kelvo_decoder_session_config& config) {
  return compute_capacities(config).caps;
}

// The output handle is cleared before validation, so later failures leave it null. Until the end a
// unique_ptr owns the record, and each early return frees whatever was built. The logits buffer is
// not allocated here; the argmax step creates it once the vocabulary size is known.
int mlx_kelvo_decoder_session_create(mlx_kelvo_decoder_session_* out,
                                     const mlx_kelvo_decoder_session_config* config,
                                     NativeStream stream) {
  if (out == nullptr || config == nullptr) {
    return fail("native decoder session create received null input");
  }
  *out = mlx_kelvo_decoder_session_{};
  const mlx_kelvo_decoder_session_config& c = *config;
  if (c.n_layers < 1 || c.n_heads < 1 || c.n_kv_heads < 1 || c.head_dim < 1 || c.hidden_dim < 1 ||
      c.ffn_dim < 1 || c.max_tokens < 1 ||
      (c.dtype != kNativeSessionFloat16 && c.dtype != kNativeSessionFloat32)) {
    return fail("invalid native decoder session config");
  }
  try {
    if (stream == nullptr) return fail("expected a non-empty mlx_stream");
    auto record = std::make_unique<NativeSessionRecord>();
    record->config = c;
    record->e = c.dtype == kNativeSessionFloat16 ? 2 : 4;
    const Capacities caps = compute_capacities(c);
    if (!caps.ok) return fail("failed to allocate native decoder buffers");
    record->caps = caps.caps;
    // A separate handler gives a queue that cannot start the same message as a failed allocation,
    // instead of the exception's own text from the outer handler.
    try {
      record->queue = std::make_unique<NativeCommandQueue>();
    } catch (const std::exception&) {
      return fail("failed to allocate native decoder buffers");  // no thread for the queue
    }
    // Evaluation stops at the first buffer that fails, and those already allocated go with the
    // record.
    const bool allocated = record->hidden.allocate(record->caps.hidden) &&
                           record->scratch.allocate(record->caps.scratch) &&
                           record->kv_cache.allocate(record->caps.kv_cache) &&
                           record->argmax_index.allocate(record->caps.argmax_index) &&
                           record->argmax_value.allocate(record->caps.argmax_value) &&
                           record->token_history.allocate(record->caps.token_history) &&
                           record->rope_cos.allocate(record->caps.rope_cos) &&
                           record->rope_sin.allocate(record->caps.rope_sin);
    if (!allocated) return fail("failed to allocate native decoder buffers");
    // Ownership passes to the handle here and ends in mlx_kelvo_decoder_session_free.
    out->ctx = record.release();
    return 0;
  } catch (const std::bad_alloc&) {
    return fail("failed to allocate native decoder buffers");
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

int mlx_kelvo_decoder_session_free(mlx_kelvo_decoder_session_ session) {
  // The queue's destructor runs what was committed before its thread stops, so no dispatch
  // outlives the buffers it writes.
  if (session.ctx == nullptr) return 0;
  // Members are destroyed in reverse order of declaration and the queue is declared before the
  // buffers, so a plain delete would free the buffers while queued work could still write them.
  // The handle came by value, so the caller's copy still holds the old pointer and must not be
  // used again.
  session.ctx->queue.reset();
  delete session.ctx;
  return 0;
}

// The pointers are borrowed from the session and end with it. The call does not wait for queued
// work, so contents are settled only after native_session_wait_idle. The logits pointer is null
// until the first q4 argmax and changes when a larger vocabulary makes that buffer grow.
bool native_session_view(mlx_kelvo_decoder_session_ session, NativeSessionView* out) {
  if (session.ctx == nullptr || out == nullptr) return false;
  NativeSessionRecord& s = *session.ctx;
  out->config = &s.config;
  out->element_size = s.e;
  out->hidden = s.hidden.data();
  out->scratch = s.scratch.data();
  out->kv_cache = s.kv_cache.data();
  out->token_history = static_cast<int32_t*>(s.token_history.data());
  out->argmax_index = static_cast<int32_t*>(s.argmax_index.data());
  out->argmax_value = static_cast<float*>(s.argmax_value.data());
  out->rope_cos = static_cast<float*>(s.rope_cos.data());
  out->rope_sin = static_cast<float*>(s.rope_sin.data());
  out->logits = static_cast<float*>(s.logits.data());
  out->capacities = s.caps;
  out->capacities.logits = s.logits.bytes();
  out->capacities.logits_elements = s.logits_capacity;
  return true;
}

void native_session_wait_idle(mlx_kelvo_decoder_session_ session) {
  if (session.ctx != nullptr && session.ctx->queue) session.ctx->queue->wait_idle();
}

// The session keeps ownership of the returned queue.
NativeCommandQueue* native_session_queue(mlx_kelvo_decoder_session_ session) {
  return session.ctx != nullptr ? session.ctx->queue.get() : nullptr;
}

namespace session_internal {

namespace {

// Relaxed access is enough because the flag orders no other data; the totals have their own mutex.
std::atomic<bool> g_stage_timing{false};

struct StageTimes {
  std::mutex mu;
  std::vector<std::pair<std::string, std::pair<uint64_t, uint64_t>>> totals;  // ns, calls
};

StageTimes& stage_times() {
  static StageTimes* const t = new StageTimes;  // used from the queue thread until exit
  return *t;
}

}  // namespace

void set_stage_timing(bool on) { g_stage_timing.store(on, std::memory_order_relaxed); }

bool stage_timing() { return g_stage_timing.load(std::memory_order_relaxed); }

// The name is copied into the list on first use, so the pointer need only last for the call. The
// linear search keeps stages in the order they first ran.
void add_stage_time(const char* stage, uint64_t ns) {
  StageTimes& t = stage_times();
  std::lock_guard<std::mutex> lock(t.mu);
  for (auto& entry : t.totals) {
    if (entry.first == stage) {
      entry.second.first += ns;
      entry.second.second += 1;
      return;
    }
  }
  t.totals.push_back({stage, {ns, 1}});
}

// Tasks may overlap in time, so their sum can exceed the wall time and serves only as a ratio: a
// wall time of 100 with tasks of 300 and 100 books 75 and 25. If no task recorded time, the wall
// time is split evenly.
void add_split_stage_times(std::chrono::steady_clock::time_point start, const char* const* stages,
                           const uint64_t* task_ns, int n) {
  const auto wall = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              std::chrono::steady_clock::now() - start)
                                              .count());
  uint64_t total = 0;
  for (int i = 0; i < n; ++i) total += task_ns[i];
  for (int i = 0; i < n; ++i) {
    // The product is formed in double because two nanosecond counts could overflow uint64_t.
    // Truncation may leave the parts slightly under the wall time.
    add_stage_time(stages[i], total > 0 ? static_cast<uint64_t>(static_cast<double>(wall) *
                                                                static_cast<double>(task_ns[i]) /
                                                                static_cast<double>(total))
                                        : wall / static_cast<uint64_t>(n));
  }
}

std::string take_stage_times() {
  StageTimes& t = stage_times();
  std::lock_guard<std::mutex> lock(t.mu);
  std::string out;
  for (const auto& [name, total] : t.totals) {
    if (!out.empty()) out += ' ';
    // Whole microseconds, rounded down: 1234567 ns over 2 calls under the stage "logits" prints as
    // logits=1234us/2.
    out += name + "=" + std::to_string(total.first / 1000) + "us/" + std::to_string(total.second);
  }
  // Cleared under the same lock as the read, so a time added from the queue thread falls in this
  // report or the next and is not lost.
  t.totals.clear();
  return out;
}

}  // namespace session_internal

// Matching is exact and case-sensitive, so "TRUE" or "2" gives the default, just as an unset or
// empty variable does.
bool env_flag(const char* name, bool default_value) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return default_value;
  for (const char* on : {"1", "true", "yes", "on"}) {
    if (std::strcmp(value, on) == 0) return true;
  }
  for (const char* off : {"0", "false", "no", "off"}) {
    if (std::strcmp(value, off) == 0) return false;
  }
  return default_value;
}

int32_t native_decoder_layer_batch_size() {
  constexpr int32_t kDefault = 26;
  constexpr int32_t kMax = 64;
  const char* value = std::getenv(kSwitchLayerBatchSize);
  if (value == nullptr || *value == '\0') return kDefault;
  char* end = nullptr;
  errno = 0;
  const long parsed = std::strtol(value, &end, 10);
  // Text without leading digits, zero and negatives fall back to the default, while trailing text
  // is ignored: "abc" and "0" give 26, "12x" gives 12 and "100" is capped at 64.
  if (end == value || parsed < 1) return kDefault;
  if (parsed >= kMax) return kMax;  // also a value past long's range
  return static_cast<int32_t>(parsed);
}

}  // namespace kelvo_mlx_sys
