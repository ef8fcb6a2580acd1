// Argmax over logits and the token-history kernels of chained generation.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <vector>

#include "kelvo_mlx_sys/device.h"
#include "kelvo_mlx_sys/native_kernels.h"
#include "native_kernels_internal.h"

namespace kelvo_mlx_sys::native_internal {

namespace {

constexpr int kSlots = kNativeReductionWidth;
// Positions per task: a whole number of slot rounds, so every task sees every slot in order.
constexpr int64_t kPositionsPerTask = 64 * kSlots;

// Slot t keeps the first strictly greatest of positions t, t + 256, ... (NaN never wins); the
// slots are then combined by a halving tree in which slot t beats slot t + stride on a tie.
// Tasks split the positions into runs of whole slot rounds and their slots are merged in
// position order with the same strict test, which is the single scan's result exactly. A
// non-finite logit anywhere makes the value word NaN (the index is chosen as before), so the
// caller can tell a broken model's garbage from a prediction without a second pass.
void logits_argmax_f32(const ArgmaxArgs& a, int n_threads) {
  thread_local std::vector<float> task_values;
  thread_local std::vector<int32_t> task_indices;
  thread_local std::vector<unsigned char> task_non_finite;
  const int64_t len = std::max(a.len, 0);
  const int64_t n_tasks = (len + kPositionsPerTask - 1) / kPositionsPerTask;
  task_values.assign(static_cast<size_t>(std::max<int64_t>(n_tasks, 1)) * kSlots, -FLT_MAX);
  task_indices.assign(task_values.size(), 0);
  task_non_finite.assign(static_cast<size_t>(std::max<int64_t>(n_tasks, 1)), 0);
  // Pointers taken here: inside the tasks the names would denote the pool threads' own copies.
  float* const all_values = task_values.data();
  int32_t* const all_indices = task_indices.data();
  unsigned char* const all_non_finite = task_non_finite.data();
  device().pool().parallel_for(n_tasks, native_threads(n_threads), [&](int64_t t) {
    float* values = all_values + t * kSlots;
    int32_t* indices = all_indices + t * kSlots;
    bool non_finite = false;
    const int64_t end = std::min(len, (t + 1) * kPositionsPerTask);
    for (int64_t b = t * kPositionsPerTask; b < end; b += kSlots) {
      const int m = static_cast<int>(std::min<int64_t>(kSlots, end - b));
      for (int s = 0; s < m; ++s) {
        const float v = a.logits[b + s];
        non_finite |= !(std::fabs(v) <= FLT_MAX);  // NaN or an infinity
        if (v > values[s]) {
          values[s] = v;
          indices[s] = static_cast<int32_t>(b + s);
        }
      }
    }
    all_non_finite[t] = non_finite;
  });
  float values[kSlots];
  int32_t indices[kSlots];
  std::copy_n(task_values.data(), kSlots, values);
  std::copy_n(task_indices.data(), kSlots, indices);
  for (int64_t t = 1; t < n_tasks; ++t) {
    for (int s = 0; s < kSlots; ++s) {
      if (task_values[t * kSlots + s] > values[s]) {
        values[s] = task_values[t * kSlots + s];
        indices[s] = task_indices[t * kSlots + s];
      }
    }
  }
  for (int stride = kSlots / 2; stride >= 1; stride /= 2) {
    for (int s = 0; s < stride; ++s) {
      if (values[s + stride] > values[s]) {
        values[s] = values[s + stride];
        indices[s] = indices[s + stride];
      }
    }
  }
  a.index_out[0] = indices[0];
  const bool non_finite = std::any_of(task_non_finite.begin(), task_non_finite.end(), [](unsigned char f) { return f; });
  a.value_out[0] = non_finite ? std::numeric_limits<float>::quiet_NaN() : values[0];
}

void store_token_history(const StoreTokenHistoryArgs& a, int) {
  if (a.step < 0) return;
  a.token_history[a.step] = a.token_in[0];
}

void seed_token_history(const SeedTokenHistoryArgs& a, int) {
  if (a.step < 0) return;
  a.token_history[a.step] = a.token_id;
}

const NativeKernel<ArgmaxArgs> kArgmaxF32 = {"mlx_kelvo_logits_argmax_f32_kernel",
                                             logits_argmax_f32};
const NativeKernel<StoreTokenHistoryArgs> kStoreHistory = {"mlx_kelvo_store_token_history_kernel",
                                                           store_token_history};
const NativeKernel<SeedTokenHistoryArgs> kSeedHistory = {"mlx_kelvo_seed_token_history_kernel",
                                                         seed_token_history};

}  // namespace

void add_argmax_kernels(KernelLibrary& library) { add_kernel(library, &kArgmaxF32); }

void add_token_history_kernels(KernelLibrary& library) {
  add_kernel(library, &kStoreHistory);
  add_kernel(library, &kSeedHistory);
  add_history_embedding_kernels(library);
}

}  // namespace kelvo_mlx_sys::native_internal
