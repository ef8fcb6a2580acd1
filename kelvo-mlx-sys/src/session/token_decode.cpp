// Whole-token decode: every decoder layer of one token in layer groups, one command buffer per
// group, with the final norm, logits and argmax in the last group's buffer.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

#include "kelvo_mlx_sys/device.h"
#include "kelvo_mlx_sys/native_token.h"
#include "kelvo_mlx_sys/thread_pool.h"
#include "session_internal.h"
#include "token_internal.h"

namespace kelvo_mlx_sys {

using namespace session_internal;

namespace {

using Clock = std::chrono::steady_clock;

// Whole microseconds of one interval (truncated before it is summed).
uint64_t micros_since(Clock::time_point start) {
  // Rounding down per interval means that sums can fall short: two intervals of 1999 ns add up to
  // 2 us, although together they last 3.998 us. The clock is steady, so the difference is not
  // negative and the unsigned cast keeps its value.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
  return static_cast<uint64_t>(ns.count()) / 1000;
}

// One write per line, so concurrent writers never split it.
void write_line(const std::string& line) {
  size_t done = 0;
  // A write may accept part of the line, so the loop goes on from the first byte not yet written.
  while (done < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n <= 0) return;  // standard error gone: the line is lost, the step is not
    done += static_cast<size_t>(n);
  }
}

// Finishes the stream and waits for every array a layer group or the final batch reads (arrays
// still unscheduled are left to the steps' own checks, which refuse them).
void drain_token(NativeStream stream, const mlx_kelvo_decoder_fused_layer_* layers,
                 int32_t layer_count, std::initializer_list<NativeArray> final_arrays) {
  // This covers the work queued on the stream; the waits below cover arrays that are still being
  // computed, whichever stream produces them.
  mx::synchronize(*stream);
  // Weights are evaluated once: only an array still being computed needs a handle and a wait.
  const auto wait_for = [](NativeArray a) {
    // Null pointers are passed over because this runs before the layer and final steps have
    // checked their arrays; those steps report the error.
    if (a != nullptr && a->status() != mx::array::Status::unscheduled && !a->is_available()) {
      // Copying an mx::array shares the underlying array, so waiting on the handle waits for the
      // original, and no data is copied.
      mx::array handle = *a;
      handle.wait();
    }
  };
  for (int32_t l = 0; l < layer_count; ++l) {
    const mlx_kelvo_decoder_fused_layer_& r = layers[l];
    // The list has to name every array the layer kernels read. Those kernels use raw pointers, so
    // an array added to the layer record but not here could be read while it is still being
    // computed.
    for (NativeArray a :
         {r.attention_norm, r.ffn_norm,    r.ffn_multiplier, r.q_weight,   r.q_scales,
          r.q_biases,       r.k_weight,    r.k_scales,       r.k_biases,   r.v_weight,
          r.v_scales,       r.v_biases,    r.o_weight,       r.o_scales,   r.o_biases,
          r.gate_weight,    r.gate_scales, r.gate_biases,    r.up_weight,  r.up_scales,
          r.up_biases,      r.down_weight, r.down_scales,    r.down_biases}) {
      wait_for(a);
    }
  }
  for (NativeArray a : final_arrays) wait_for(a);
}

// Values that stay the same for all layers of one token, bundled so that run_layer and
// run_layer_stages get the same set. The decode function fills it by position, so the field order
// is part of the contract: two swapped integers would still compile.
struct TokenScalars {
  int32_t input_slot, output_slot, seq_len, write_idx, n_heads, n_kv_heads, head_dim, rope_offset;
  float rope_base, rope_scale, attention_scale, eps;
};

// Runs one layer as a single fused step. Layer 0 reads input_slot and later layers read
// output_slot, which each layer also writes: with slots 0 and 1, layer 0 goes 0 to 1 and layer 1
// goes 1 to 1. A null enc is used for layers run one at a time; otherwise the work joins the
// caller's buffer, which the caller commits.
int run_layer(mlx_kelvo_decoder_session_ session, const mlx_kelvo_decoder_fused_layer_& r,
              int32_t l, const TokenScalars& t, NativeStream stream, NativeComputeEncoder* enc) {
  return mlx_kelvo_decoder_session_layer_fused_impl(
      session, r.attention_norm, r.ffn_norm, r.ffn_multiplier,
      l == 0 ? t.input_slot : t.output_slot, t.output_slot, t.eps, 0, r.q_weight, r.q_scales,
      r.q_biases, r.q_rows, r.q_offset, r.k_weight, r.k_scales, r.k_biases, r.k_rows, r.k_offset,
      r.v_weight, r.v_scales, r.v_biases, r.v_rows, r.v_offset, r.qkv_group_size, r.o_weight,
      r.o_scales, r.o_biases, r.o_group_size, r.attention_projection_offset, r.gate_weight,
      r.gate_scales, r.gate_biases, r.up_weight, r.up_scales, r.up_biases, r.down_weight,
      r.down_scales, r.down_biases, r.gate_group_size, r.up_group_size, r.down_group_size,
      r.gate_offset, r.up_offset, r.activation_offset, r.down_offset, l, t.seq_len, t.write_idx,
      t.n_heads, t.n_kv_heads, t.head_dim, t.rope_offset, t.rope_base, t.rope_scale,
      t.attention_scale, stream,
      /*wait=*/true, enc);
}

// The three steps of one layer, each in its own waited command buffer, timed separately.
int run_layer_stages(mlx_kelvo_decoder_session_ session, const mlx_kelvo_decoder_fused_layer_& r,
                     int32_t l, const TokenScalars& t, NativeStream stream, NativeTokenProfile* p) {
  // Same slot choice as run_layer. The first two steps both take this slot, because the residual
  // of the attention step needs the hidden state from before the layer; the feed-forward step then
  // works on output_slot alone.
  const int32_t in = l == 0 ? t.input_slot : t.output_slot;
  auto start = Clock::now();
  // This step must come first: the attention step is given the same q_offset and layer index, and
  // relies on the query and the KV entries being in place.
  if (const int status = mlx_kelvo_decoder_session_rms_qkv_rope_write_kv(
          session, r.attention_norm, in, 0, r.q_weight, r.q_scales, r.q_biases, r.q_rows, t.eps,
          t.rope_base, t.rope_scale, r.q_offset, r.k_weight, r.k_scales, r.k_biases, r.k_rows,
          r.k_offset, r.v_weight, r.v_scales, r.v_biases, r.v_rows, r.v_offset, r.qkv_group_size, l,
          t.write_idx, t.n_heads, t.n_kv_heads, t.head_dim, t.rope_offset, stream);
      status != 0) {
    return status;
  }
  // The stage times add up over the layers. A step that fails returns before its time is added.
  p->attention_prep_us += micros_since(start);
  start = Clock::now();
  const int32_t hidden = session.ctx->H();
  // The output projection takes q_rows values in and gives the hidden width back, so its result
  // can be added to the hidden state.
  if (const int status = mlx_kelvo_decoder_session_attention_wo_residual(
          session, r.q_offset, l, t.seq_len, r.o_weight, r.o_scales, r.o_biases, t.attention_scale,
          r.q_rows, hidden, r.o_group_size, r.attention_projection_offset, in, t.output_slot,
          t.n_heads, t.n_kv_heads, t.head_dim, stream);
      status != 0) {
    return status;
  }
  p->attention_wo_us += micros_since(start);
  start = Clock::now();
  if (const int status = mlx_kelvo_decoder_session_ffn_rms_ada_gate_up_down_residual(
          session, r.ffn_norm, r.ffn_multiplier, t.output_slot, 0, r.gate_weight, r.gate_scales,
          r.gate_biases, t.eps, r.up_weight, r.up_scales, r.up_biases, r.down_weight, r.down_scales,
          r.down_biases, r.gate_group_size, r.up_group_size, r.down_group_size, r.gate_offset,
          r.up_offset, r.activation_offset, r.down_offset, t.output_slot, stream);
      status != 0) {
    return status;
  }
  p->ffn_us += micros_since(start);
  return 0;
}

// The developer stage profile of one token (kSwitchProfileStages): timing on from construction,
// the two lines written and timing off at destruction, whatever path the token took.
class StageProfileScope {
 public:
  StageProfileScope() : on_(env_flag(kSwitchProfileStages, false)) {
    // The switch is read once and kept in on_, so the destructor undoes exactly what the
    // constructor did even if the environment changes while the token runs.
    if (!on_) return;
    start_ = Clock::now();
    set_stage_timing(true);
    device().pool().set_profiling(true);
    // The returned text is dropped on purpose: times gathered before this token are taken here so
    // that they do not show up in its line.
    take_stage_times();
  }
  ~StageProfileScope() {
    if (!on_) return;
    // The total is read first, so collecting the profile and building the text do not count as
    // token time.
    const uint64_t total_us = micros_since(start_);
    ThreadPool& pool = device().pool();
    const ThreadPool::Profile p = pool.take_profile();
    pool.set_profiling(false);
    set_stage_timing(false);
    std::string busy;
    std::string idle;
    for (uint64_t ns : p.worker_task_ns) {
      // The two lists grow together, so testing one of them is enough to decide whether both need
      // a comma.
      if (!busy.empty()) {
        busy.push_back(',');
        idle.push_back(',');
      }
      const uint64_t us = ns / 1000;
      busy.append(std::to_string(us));
      // Idle time is what the worker's busy time leaves of the total: 500 us with 120 us busy
      // gives 380. The values are unsigned and measured separately, so a busy time above the total
      // is shown as 0 instead of wrapping to a huge number.
      idle.append(std::to_string(total_us > us ? total_us - us : 0));
    }
    write_line("[kelvo-native-stage-times] total_us=" + std::to_string(total_us) + " " +
               take_stage_times() + "\n");
    write_line("[kelvo-native-pool] jobs=" + std::to_string(p.jobs) +
               " caller_tasks_us=" + std::to_string(p.caller_task_ns / 1000) +
               " caller_wake_us=" + std::to_string(p.caller_wake_ns / 1000) +
               " caller_wait_us=" + std::to_string(p.caller_wait_ns / 1000) +
               " worker_tasks_us=" + busy + " worker_idle_us=" + idle + "\n");
  }
  // A copy would have its own destructor, which would write the lines and switch timing off a
  // second time.
  StageProfileScope(const StageProfileScope&) = delete;
  StageProfileScope& operator=(const StageProfileScope&) = delete;

 private:
  // When this is false, start_ is not set and the destructor returns before using it.
  bool on_;
  Clock::time_point start_;
};

}  // namespace

// Adds a check to the command buffer that throws when the event is still below the wanted value.
// For value 7, an event at 6 throws while 7 or 8 passes. It does not block, so it depends on the
// signalling buffer having run before this one. The event is captured as a bare pointer and must
// outlive the buffer's execution.
void token_internal::encode_event_wait(NativeComputeEncoder& encoder, NativeSharedEvent* event,
                                       uint64_t value) {
  encoder.dispatch([event, value] {
    if (event->value() < value) {
      throw std::runtime_error("native decoder command buffer waited for an event value (" +
                               std::to_string(value) + ") that an earlier buffer never signalled");
    }
  });
}

// Formats one profile as a single line with its newline included, ready for write_line. The stage
// form reports the three layer steps and the final; the other form reports encode, wait and
// batching figures, which the stage route does not fill.
std::string native_token_profile_line(const NativeTokenProfile& p) {
  char line[512];
  if (p.stage_split) {
    // snprintf cuts off text beyond the buffer, and the newline is the last character, so longer
    // formats need a larger buffer to keep it. The casts make the arguments match %llu on
    // platforms where uint64_t is a different type.
    std::snprintf(line, sizeof(line),
                  "[kelvo-native-stage-profile] fused_token layers=%d command_buffers=%d "
                  "attention_prep_us=%llu attention_wo_us=%llu ffn_us=%llu final_us=%llu "
                  "total_us=%llu\n",
                  p.layers, p.command_buffers, static_cast<unsigned long long>(p.attention_prep_us),
                  static_cast<unsigned long long>(p.attention_wo_us),
                  static_cast<unsigned long long>(p.ffn_us),
                  static_cast<unsigned long long>(p.final_us),
                  static_cast<unsigned long long>(p.total_us));
  } else {
    std::snprintf(
        line, sizeof(line),
        "[kelvo-native-profile] fused_token layers=%d batch_size=%d batch_layers=%d "
        "batch_final=%d final_mode=%s command_buffers=%d layer_call_us=%llu "
        "final_encode_us=%llu final_separate_us=%llu wait_us=%llu total_us=%llu\n",
        p.layers, p.batch_size, p.batch_layers ? 1 : 0, p.batch_final ? 1 : 0, p.final_mode.c_str(),
        p.command_buffers, static_cast<unsigned long long>(p.layer_call_us),
        static_cast<unsigned long long>(p.final_encode_us),
        static_cast<unsigned long long>(p.final_separate_us),
        static_cast<unsigned long long>(p.wait_us), static_cast<unsigned long long>(p.total_us));
  }
  return line;
}

// Appends the final norm, the logits and, if asked, the argmax to an encoder the caller owns.
// Nothing is committed here: the results in the session's buffers are valid only after the caller
// has committed the buffer and it has completed. The norm overwrites the first H elements of the
// scratch, so layer data kept there is gone afterwards.
int mlx_kelvo_decoder_session_encode_final_norm_q4_logits(
    mlx_kelvo_decoder_session_ session, NativeComputeEncoder* encoder, int32_t output_slot,
    NativeArray final_norm, NativeArray head_weight, NativeArray head_scales,
    NativeArray head_biases, int32_t in_dim, int32_t out_dim, int32_t group_size, float eps,
    NativeStream stream, bool gpu_argmax) {
  if (session.ctx == nullptr || encoder == nullptr) {
    return fail("native decoder final batch received null session or encoder");
  }
  NativeSessionRecord& s = *session.ctx;
  const int32_t H = s.H();
  // The head must take exactly the hidden width as input. As group_size is tested before the
  // remainder, zero cannot reach the division.
  if (!slot_ok(output_slot) || H < 1 || in_dim != H || out_dim < 1 || group_size < 1 ||
      in_dim % group_size != 0) {
    return fail("invalid native decoder final batch dimensions");
  }
  if (any_null({final_norm, head_weight, head_scales, head_biases})) {
    return fail("expected a non-empty mlx_array");
  }
  if (!s.slot_fits(output_slot) || !s.scratch_fits(0, H)) {
    return fail("native decoder final batch hidden range exceeds buffer");
  }
  const mx::Dtype type = session_dtype(s);
  if (!vector_ok(final_norm, type, H)) return fail("native decoder final batch norm mismatch");
  if (head_weight->dtype() != mx::uint32) {
    return fail("native decoder final batch requires uint32 packed head weights");
  }
  if (head_scales->dtype() != type || head_biases->dtype() != type) {
    return fail("native decoder final batch head dtype mismatch");
  }
  if (!row_contiguous(*head_weight) || !row_contiguous(*head_scales) ||
      !row_contiguous(*head_biases)) {
    return fail("native decoder final batch requires row-contiguous head arrays");
  }
  // One scale and one bias per group and output row: out_dim 32000 with in_dim 1024 in groups of
  // 64 needs 16 * 32000 = 512000 of each.
  const int64_t params = static_cast<int64_t>(out_dim) * (in_dim / group_size);
  if (stored_elements(*head_weight) < q4_weight_words(in_dim, out_dim) ||
      stored_elements(*head_scales) < params || stored_elements(*head_biases) < params) {
    return fail("native decoder final batch head array size mismatch");
  }
  if (!has_data(*head_weight) || !has_data(*head_scales) || !has_data(*head_biases)) {
    return fail("native decoder final batch requires evaluated head buffers");
  }
  // The product kernels write nothing for group sizes they do not compute; refuse those rather
  // than report stale logits as a result.
  if (!product_group_ok(group_size)) return fail("invalid native decoder final batch dimensions");
  // The buffer grows and is not shrunk: a capacity of 32000 also serves an out_dim of 1000.
  // Growing replaces the storage, so a logits pointer taken before this call may no longer be
  // valid.
  if (s.logits_capacity < out_dim) {
    // Nothing committed may still write the old buffer before it goes.
    s.queue->wait_idle();
    s.logits.reset();
    // The capacity is cleared before the allocation, so after a failure the next call sees 0 and
    // tries again instead of using a missing buffer.
    s.logits_capacity = 0;
    // Logits are stored as float whatever element type the session uses, which is what the f32
    // argmax kernel and the CPU scan read.
    if (!s.logits.allocate(static_cast<size_t>(out_dim) * sizeof(float))) {
      return fail("native decoder final batch failed to allocate logits");
    }
    s.logits_capacity = out_dim;
  }
  try {
    if (stream == nullptr) return fail("expected a non-empty mlx_stream");
    std::string error;
    auto* norm = kernel<RmsNormArgs>(kLibRmsNorm, typed(s, "mlx_kelvo_rms_norm"), &error);
    if (norm == nullptr) return fail(error);
    // The variant for groups of 64 needs a half-precision session and the helper's consent on the
    // input width. Both variants take the same Q4MatvecArgs, so only the kernel name depends on
    // this choice.
    const bool group64 = s.f16() && q4_group64_kernels_apply(group_size, {in_dim});
    const std::string logits_name = group64 ? "mlx_kelvo_q4_affine_logits64_f16_kernel"
                                            : typed(s, "mlx_kelvo_q4_affine_logits");
    auto* logits_kernel = kernel<Q4MatvecArgs>(kLibQ4AffineMatvec, logits_name, &error);
    if (logits_kernel == nullptr) return fail(error);
    const NativeKernel<ArgmaxArgs>* argmax = nullptr;
    // The kernel is looked up before the first encode, so a failed lookup leaves no part of the
    // final batch in the encoder.
    if (gpu_argmax) {
      argmax = kernel<ArgmaxArgs>(kLibLogitsArgmax, "mlx_kelvo_logits_argmax_f32_kernel", &error);
      if (argmax == nullptr) return fail(error);
    }
    NativeComputeEncoder& enc = *encoder;
    const Q4Handles head{head_weight, head_scales, head_biases};
    retain(enc, {final_norm});
    retain(enc, head);
    float* logits = static_cast<float*>(s.logits.data());
    // The order of the encodes is the data path: the norm writes the scratch at 0, the logits
    // kernel reads it there and fills the logits buffer, and the argmax reads that buffer.
    encode(
        enc, norm,
        RmsNormArgs{s.hidden_slot(output_slot), final_norm->data<void>(), s.scratch_at(0), H, eps},
        "final_norm");
    encode(enc, logits_kernel,
           matvec_args(s.scratch_at(0), head, logits, in_dim, out_dim, group_size), "logits");
    if (argmax != nullptr) {
      encode(enc, argmax,
             ArgmaxArgs{logits, static_cast<int32_t*>(s.argmax_index.data()),
                        static_cast<float*>(s.argmax_value.data()), out_dim},
             "argmax");
    }
    return 0;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

// Decodes one token whose hidden state is already in input_slot. Layers run by one of three
// routes: timed stage by stage, one at a time, or in groups that share a command buffer. The final
// goes into the last group's buffer or runs separately. A nonzero return does not roll back layers
// that have already run, so their KV writes remain.
int mlx_kelvo_decoder_session_fused_loaded_token_impl(
    int32_t* out_token, float* out_logit, mlx_kelvo_decoder_session_ session, int32_t input_slot,
    int32_t output_slot, const mlx_kelvo_decoder_fused_layer_* layers, int32_t layer_count,
    int32_t seq_len, int32_t write_idx, int32_t n_heads, int32_t n_kv_heads, int32_t head_dim,
    int32_t rope_offset, float rope_base, float rope_scale, float attention_scale,
    NativeArray final_norm, NativeArray head_weight, NativeArray head_scales,
    NativeArray head_biases, int32_t in_dim, int32_t out_dim, int32_t group_size, float eps,
    NativeStream stream, const NativeTokenOptions& o) {
  if (layers == nullptr || (o.host_output && (out_token == nullptr || out_logit == nullptr))) {
    return fail("native decoder fused loaded token received null pointer");
  }
  if (layer_count < 1) return fail("native decoder fused loaded token requires at least one layer");
  // From here on each return, failures included, passes through this object's destructor, which
  // writes the profile lines when the switch is on.
  const StageProfileScope stage_profile;
  const bool profiling = env_flag(kSwitchProfileDecoderOps, false);
  // The stage split has no effect unless operator profiling is switched on too.
  const bool stage_split = profiling && env_flag(kSwitchProfileStageSplit, false);
  // The split route ends in separate_final, which writes through out_token and out_logit; with
  // device output these may be null.
  if (stage_split && !o.host_output) {
    return fail(
        "native decoder fused loaded token device-output mode does not support stage "
        "profile");
  }
  const TokenScalars t{input_slot, output_slot, seq_len,   write_idx,  n_heads,         n_kv_heads,
                       head_dim,   rope_offset, rope_base, rope_scale, attention_scale, eps};
  NativeTokenProfile p;
  p.layers = layer_count;
  p.batch_size = o.layer_batch_size;

  // Separate final: norm into the scratch at 0 in its own buffer, then the logits and the CPU
  // argmax in another (only with host output: device output without the final batch is refused
  // before any layer runs).
  const auto separate_final = [&](uint64_t* elapsed_us) -> int {
    const auto start = Clock::now();
    // This call waits for completion, so the normalized hidden state is in the scratch at 0 when
    // the logits step reads it.
    if (const int status = mlx_kelvo_decoder_session_rms_norm_hidden_impl(
            session, final_norm, output_slot, eps, 0, stream);
        status != 0) {
      return status;
    }
    p.command_buffers += 1;
    // The results go into locals first, so the caller's outputs stay untouched when either step
    // fails.
    int32_t token = 0;
    float logit = 0.0f;
    if (const int status = mlx_kelvo_decoder_session_q4_argmax_scratch(
            &token, &logit, session, head_weight, head_scales, head_biases, in_dim, out_dim,
            group_size, 0, stream);
        status != 0) {
      return status;
    }
    p.command_buffers += 1;
    *elapsed_us += micros_since(start);
    *out_token = token;
    *out_logit = logit;
    return 0;
  };

  if (stage_split) {
    const auto total_start = Clock::now();
    p.stage_split = true;
    for (int32_t l = 0; l < layer_count; ++l) {
      if (const int status = run_layer_stages(session, layers[l], l, t, stream, &p); status != 0) {
        return status;
      }
    }
    if (const int status = separate_final(&p.final_us); status != 0) return status;
    // Three buffers per layer plus two for the final: 24 layers give 74. The assignment replaces
    // the two that separate_final has already counted.
    p.command_buffers = 3 * layer_count + 2;
    p.final_mode = kFinalModeSeparate;
    p.total_us = micros_since(total_start);
    if (o.profile != nullptr) *o.profile = p;
    write_line(native_token_profile_line(p));
    return 0;
  }

  // A batch size of 0 or 1 means one layer at a time, each with its own buffer.
  const bool batched = o.layer_batch_size >= 2;
  const bool batch_final = batched && env_flag(kSwitchBatchFinal, true);
  p.batch_layers = batched;
  p.batch_final = batch_final;
  // Events are encoded only into group buffers, so the unbatched route would drop them silently
  // and is refused. Without waiting, no result is ready on return, so that mode needs the final
  // inside the last buffer and no host output.
  if (o.wait) {
    if (!batched && (o.wait_event != nullptr || o.signal_event != nullptr)) {
      return fail("native decoder fused loaded token event mode requires batched layers");
    }
  } else if (!(batched && batch_final && !o.host_output)) {
    return fail("native decoder fused loaded token async mode requires batched device output");
  }
  // Device output needs the final batch; refused here, before any layer has changed the KV
  // cache, rather than after the layers and the final norm have run.
  if (!o.host_output && !batch_final) {
    return fail("native decoder fused loaded token device-output mode requires batched final");
  }

  const auto total_start = Clock::now();
  try {
    if (batched) {
      // The group loop uses the session's queue directly, so null has to be caught here; on the
      // unbatched route the check is left to the layer step.
      if (session.ctx == nullptr) {
        return fail("native decoder fused loaded token received null session");
      }
      if (stream == nullptr) return fail("expected a non-empty mlx_stream");
      // Draining once covers all groups, since the layers and the final batch read the arrays
      // named here.
      drain_token(stream, layers, layer_count, {final_norm, head_weight, head_scales, head_biases});
    }
    const bool gpu_argmax = o.force_gpu_argmax || env_flag(kSwitchGpuArgmax, false);
    const int32_t step = batched ? o.layer_batch_size : 1;
    bool final_done = false;
    // With 26 layers and a batch size of 8 the groups are 0-7, 8-15, 16-23 and 24-25. std::min
    // shortens the last one, and that group also carries the final when batch_final is set.
    for (int32_t begin = 0; begin < layer_count; begin += step) {
      const int32_t end = std::min(layer_count, begin + step);
      const bool final_group = batch_final && end == layer_count;
      if (!batched) {
        const auto start = Clock::now();
        const int status = run_layer(session, layers[begin], begin, t, stream, nullptr);
        p.layer_call_us += micros_since(start);
        if (status != 0) return status;
        p.command_buffers += 1;
        continue;
      }
      // A group buffer that fails while encoding is dropped uncommitted: none of it runs.
      auto buffer = session.ctx->queue->command_buffer();
      NativeComputeEncoder& enc = buffer->encoder();
      // The event check goes in before the layers, so none of the group's work is ahead of it in
      // the buffer.
      if (o.wait_event != nullptr)
        token_internal::encode_event_wait(enc, o.wait_event, o.wait_value);
      for (int32_t l = begin; l < end; ++l) {
        const auto start = Clock::now();
        const int status = run_layer(session, layers[l], l, t, stream, &enc);
        p.layer_call_us += micros_since(start);
        // Returning here drops this group alone; groups committed earlier are not undone.
        if (status != 0) return status;
      }
      if (final_group) {
        const auto start = Clock::now();
        const int status = mlx_kelvo_decoder_session_encode_final_norm_q4_logits(
            session, &enc, output_slot, final_norm, head_weight, head_scales, head_biases, in_dim,
            out_dim, group_size, eps, stream, gpu_argmax);
        p.final_encode_us += micros_since(start);
        if (status != 0) return status;
      }
      // Encoding is closed before the signal and the commit, so the signal follows the group's
      // layers and final.
      enc.end_encoding();
      if (o.signal_event != nullptr) o.signal_event->encode_signal(enc, o.signal_value);
      if (auto committed = session.ctx->queue->commit(buffer); !committed.ok()) {
        return fail(committed.error().to_string());
      }
      p.command_buffers += 1;
      // The next group is encoded without waiting for this one. An error during execution is then
      // not part of this call's return value, since the status check below is skipped.
      if (!o.wait) {
        if (final_group) {
          p.final_mode = kFinalModeBatchedDeviceAsync;
          final_done = true;
        }
        continue;
      }
      const auto wait_start = Clock::now();
      // A group completes before the next one is encoded, and the status is read only after
      // completion, so a failed group stops the token before later layers use its output.
      buffer->wait_until_completed();
      p.wait_us += micros_since(wait_start);
      if (buffer->status() == NativeCommandBuffer::Status::Error) {
        return fail(buffer->error_description());
      }
      if (final_group) {
        final_done = true;
        // With device output the results stay in the session: the logits, and the argmax pair if
        // gpu_argmax was set. The out pointers are not touched.
        if (!o.host_output) {
          p.final_mode = kFinalModeBatchedDevice;
        } else {
          const NativeSessionRecord& s = *session.ctx;
          if (gpu_argmax) {
            *out_token = *static_cast<const int32_t*>(s.argmax_index.data());
            *out_logit = *static_cast<const float*>(s.argmax_value.data());
          } else {
            // Without the argmax kernel the CPU scans the out_dim logits, which are complete
            // because the buffer has been waited for.
            native_session_cpu_argmax(static_cast<const float*>(s.logits.data()), out_dim,
                                      out_token, out_logit);
          }
          p.final_mode = kFinalModeBatched;
        }
      }
    }
    // This is reached with batch_final off. Otherwise the last group has set final_done, as
    // layer_count is at least 1. Device output without batch_final was refused above, so the out
    // pointers are non-null here.
    if (!final_done) {
      if (const int status = separate_final(&p.final_separate_us); status != 0) return status;
      p.final_mode = kFinalModeSeparate;
    }
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  // The total includes the initial drain, so it can exceed the sum of the layer, final and wait
  // times.
  p.total_us = micros_since(total_start);
  // The caller's profile is filled on success whether or not the switch is on; the switch decides
  // only about the written line.
  if (o.profile != nullptr) *o.profile = p;
  if (profiling) write_line(native_token_profile_line(p));
  return 0;
}

int mlx_kelvo_decoder_session_fused_loaded_token(
    int32_t* out_token, float* out_logit, mlx_kelvo_decoder_session_ session, int32_t input_slot,
    int32_t output_slot, const mlx_kelvo_decoder_fused_layer_* layers, int32_t layer_count,
    int32_t seq_len, int32_t write_idx, int32_t n_heads, int32_t n_kv_heads, int32_t head_dim,
    int32_t rope_offset, float rope_base, float rope_scale, float attention_scale,
    NativeArray final_norm, NativeArray head_weight, NativeArray head_scales,
    NativeArray head_biases, int32_t in_dim, int32_t out_dim, int32_t group_size, float eps,
    NativeStream stream) {
  // Apart from the layer batch size, the options keep their defaults.
  NativeTokenOptions options;
  options.layer_batch_size = native_decoder_layer_batch_size();
  return mlx_kelvo_decoder_session_fused_loaded_token_impl(
      out_token, out_logit, session, input_slot, output_slot, layers, layer_count, seq_len,
      write_idx, n_heads, n_kv_heads, head_dim, rope_offset, rope_base, rope_scale, attention_scale,
      final_norm, head_weight, head_scales, head_biases, in_dim, out_dim, group_size, eps, stream,
      options);
}

int mlx_kelvo_decoder_session_fused_token(
    int32_t* out_token, float* out_logit, mlx_kelvo_decoder_session_ session, NativeArray hidden,
    int32_t input_slot, int32_t output_slot, const mlx_kelvo_decoder_fused_layer_* layers,
    int32_t layer_count, int32_t seq_len, int32_t write_idx, int32_t n_heads, int32_t n_kv_heads,
    int32_t head_dim, int32_t rope_offset, float rope_base, float rope_scale, float attention_scale,
    NativeArray final_norm, NativeArray head_weight, NativeArray head_scales,
    NativeArray head_biases, int32_t in_dim, int32_t out_dim, int32_t group_size, float eps,
    NativeStream stream) {
  // The load waits for its copy, so the hidden state is in input_slot before layer 0 reads it. If
  // it fails, no layer runs and the KV cache is left as it was.
  if (const int status = mlx_kelvo_decoder_session_load_hidden(session, hidden, input_slot, stream);
      status != 0) {
    return status;
  }
  return mlx_kelvo_decoder_session_fused_loaded_token(
      out_token, out_logit, session, input_slot, output_slot, layers, layer_count, seq_len,
      write_idx, n_heads, n_kv_heads, head_dim, rope_offset, rope_base, rope_scale, attention_scale,
      final_norm, head_weight, head_scales, head_biases, in_dim, out_dim, group_size, eps, stream);
}

}  // namespace kelvo_mlx_sys
