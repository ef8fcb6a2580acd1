// Greedy token selection: float32 logits of the 4-bit head over a scratch vector into the
// session's logits buffer, then the argmax on the host.
#include <cfloat>
#include <cmath>
#include <exception>
#include <limits>
#include <new>

#include "session_internal.h"

namespace kelvo_mlx_sys {

using namespace session_internal;

// Needs len of at least 1, because logits[0] is read before the loop. The index comes from the
// comparisons alone, while one non-finite entry anywhere turns the reported value into NaN: {1,
// inf, 3} gives index 1 and NaN. A NaN in front stays best, so {NaN, 5} gives index 0.
void native_session_cpu_argmax(const float* logits, int32_t len, int32_t* index, float* value) {
  float best = logits[0];
  int32_t id = 0;
  // The negated comparison catches NaN as well as both infinities, since any comparison with NaN
  // is false.
  bool non_finite = !(std::fabs(logits[0]) <= FLT_MAX);
  for (int32_t i = 1; i < len; ++i) {
    non_finite |= !(std::fabs(logits[i]) <= FLT_MAX);
    // Strictly greater: equal maxima keep the lowest index, a NaN never compares greater.
    if (logits[i] > best) {
      best = logits[i];
      id = i;
    }
  }
  *index = id;
  *value = non_finite ? std::numeric_limits<float>::quiet_NaN() : best;
}

int mlx_kelvo_decoder_session_q4_argmax_scratch(int32_t* token_id, float* value,
                                                mlx_kelvo_decoder_session_ session,
                                                NativeArray weight, NativeArray scales,
                                                NativeArray biases, int32_t in_dim,
                                                int32_t vocab_rows, int32_t group_size,
                                                int32_t scratch_offset, NativeStream stream) {
  if (token_id == nullptr || value == nullptr) {
    return fail("native decoder session q4 argmax received null output");
  }
  if (session.ctx == nullptr) return fail("native decoder session q4 argmax received null session");
  NativeSessionRecord& s = *session.ctx;
  if (in_dim < 1 || vocab_rows < 1 || !product_group_ok(group_size) || scratch_offset < 0 ||
      in_dim % group_size != 0) {
    return fail("invalid native decoder session q4 argmax dimensions");
  }
  // The matrix check below dereferences these handles, so nulls have to be turned away first.
  if (any_null({weight, scales, biases})) return fail("expected a non-empty mlx_array");
  if (!s.scratch_fits(scratch_offset, in_dim)) {
    return fail("native decoder session q4 argmax scratch range exceeds buffer");
  }
  const Q4Handles head{weight, scales, biases};
  if (auto message =
          check_q4_matrix("q4 argmax", head, in_dim, vocab_rows, group_size, session_dtype(s))) {
    return fail(*message);
  }
  // The buffer only grows: a smaller vocabulary reuses the larger one and writes its first
  // vocab_rows elements.
  if (s.logits_capacity < vocab_rows) {
    // Nothing may still write the old buffer before it goes.
    s.queue->wait_idle();
    // Capacity drops to zero together with the buffer, so a failed allocation leaves the two in
    // agreement and the next call tries again.
    s.logits.reset();
    s.logits_capacity = 0;
    if (!s.logits.allocate(static_cast<size_t>(vocab_rows) * sizeof(float))) {
      return fail("native decoder session q4 argmax failed to allocate logits");
    }
    s.logits_capacity = vocab_rows;
  }
  try {
    if (stream == nullptr) return fail("expected a non-empty mlx_stream");
    // The kernel reads the weights through raw pointers on the host, so their values must be in
    // place before it is encoded.
    drain(stream, {weight, scales, biases});
    const bool group64 = s.f16() && q4_group64_kernels_apply(group_size, {in_dim});
    const std::string name = group64 ? "mlx_kelvo_q4_affine_logits64_f16_kernel"
                                     : typed(s, "mlx_kelvo_q4_affine_logits");
    std::string error;
    auto* logits_kernel = kernel<Q4MatvecArgs>(kLibQ4AffineMatvec, name, &error);
    if (logits_kernel == nullptr) return fail(error);
    float* logits = static_cast<float*>(s.logits.data());
    auto buffer = s.queue->command_buffer();
    NativeComputeEncoder& enc = buffer->encoder();
    retain(enc, head);
    encode(enc, logits_kernel,
           matvec_args(s.scratch_at(scratch_offset), head, logits, in_dim, vocab_rows, group_size),
           "logits");
    // Waiting is required here, as the host scan below reads what the kernel writes. On failure
    // the function returns with token_id and value untouched.
    if (const int status = finish(s, buffer, true); status != 0) return status;
    native_session_cpu_argmax(logits, vocab_rows, token_id, value);
    return 0;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace kelvo_mlx_sys
