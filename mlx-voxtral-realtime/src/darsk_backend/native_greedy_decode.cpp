// Greedy decoding of realtime calls on the native decoder session. The session and its KV cache
// live in the runtime's native record between calls; a call asking for the same prompt and audio
// context continues from the kept pending token.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <span>
#include <string>

#include "mlx_voxtral_realtime/darsk_backend/decoder.h"
#include "mlx_voxtral_realtime/darsk_backend/native_decoder.h"
#include "mlx_voxtral_realtime/darsk_backend/speculative_verify.h"
#include "mlx_voxtral_realtime/darsk_backend/switches.h"

namespace mlx_voxtral_realtime::darsk_backend {

using kelvo_mlx::Array;
using kelvo_mlx::NativeDecoderSession;
using kelvo_mlx::NativeGreedyToken;
using kelvo_mlx::QuantizedMatrix;
using kelvo_mlx::Stream;

namespace {

using Clock = std::chrono::steady_clock;
// 2^31 is the first position an int32_t cannot hold, so a position must be below it before it is
// cast; 2147483647 still passes.
constexpr uint64_t kI32Positions = uint64_t{1} << 31;

uint64_t elapsed_us(Clock::time_point start) {
  const auto d = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
  // A negative count is turned into 0 here, because the cast to an unsigned type would make it a
  // huge duration.
  return d < 0 ? 0 : static_cast<uint64_t>(d);
}

// What one call asks for, laid out for comparison with the kept record. The prompt is held by
// reference, so a NativeCall must not outlive the vector it was built from.
struct NativeCall {
  const std::vector<int32_t>& prompt;
  uint64_t layers;
  uint64_t delay;
  uint64_t encoder_layers;
  uint64_t prefix;
  uint64_t width;
  uint64_t max_tokens;
  uint64_t rows;
  uint64_t needed;
  bool ring;  // ring cache on the plan path: the capacity test is skipped
};

// Returns nullptr when the kept session can be continued, otherwise the text that native_decode
// appends to "native_miss_". The first failing test wins, so the order of the tests decides which
// reason is reported when several differ.
const char* native_miss_reason(const NativeRealtimeDecoderCache& c, const NativeCall& call) {
  if (c.prompt_ids != call.prompt) return "prompt_mismatch";
  if (c.decoder_layers != call.layers) return "decoder_layers_mismatch";
  if (c.delay_tokens != call.delay) return "delay_tokens_mismatch";
  if (c.encoder_layers != call.encoder_layers) return "encoder_layers_mismatch";
  if (c.prefix_tokens != call.prefix) return "prefix_tokens_mismatch";
  // The width of the call was clamped to 0 in the same way, so a negative dimension on either side
  // compares as 0 instead of wrapping.
  if (static_cast<uint64_t>(std::max(c.audio_dim, 0)) != call.width) return "audio_dim_mismatch";
  // Once the context has run past the last audio row, some kept positions were computed when no
  // row existed for them, and a different row count would make them stale. With 100 rows and a
  // context of 120, a call with 130 rows misses; with a context of 80 it may go on and use the new
  // rows.
  if (c.audio_tokens_available < c.context_tokens && call.rows != c.audio_tokens_available) {
    return "audio_rows_changed_after_context";
  }
  // Ids already generated cannot be taken back out of the session, so 12 kept ids miss for a call
  // that wants 10. An equal count is a hit, and the generation loop then ends without a step.
  if (call.max_tokens < c.generated_ids.size()) return "requested_shorter_decode";
  // The record's max_tokens holds the slot capacity its session was created with, not a token
  // limit. With a prefix of 39 and 100 new tokens the call needs 140 slots. A ring reuses its
  // slots, so its length sets no such limit.
  if (!call.ring && c.max_tokens < call.needed) return "requested_longer_decode";
  return nullptr;
}

// Gives nullptr when the weight holds some other matrix kind. Callers on the decode path turn that
// into an error, while prompt_rows_kernels records a group size of 0.
const QuantizedMatrix* q4(const RuntimeQuantizedLinearWeight& w) { return std::get_if<QuantizedMatrix>(&w.matrix); }

// One decode's path, plan and session.
class NativeRun {
 public:
  // The runtime, audio and stream are kept as references and must outlive the run. The session
  // starts empty and has to be set before the first step, which dereferences it unchecked.
  NativeRun(MlxRealtimeRuntime& rt, const Array& audio, uint64_t delay, const Stream& s)
      : rt_(rt), audio_(audio), delay_(delay), s_(s) {}

  // An empty plan selects plan_free_step. The fused list is filled only after a plan exists, so
  // code that finds fused set may use the plan.
  std::optional<RuntimeNativeDecoderPlan> plan;
  std::optional<std::vector<kelvo_mlx::NativeDecoderFusedLayer>> fused;
  std::optional<NativeDecoderSession> session;
  // In ring mode this is the modulus for write slots, so it has to equal the capacity the session
  // was created with.
  uint64_t capacity = 0;
  bool ring = false;
  bool profiling = false;

  bool plan_path() const { return plan.has_value(); }

  // Token t at position p through every layer and the head.
  kelvo::Result<NativeGreedyToken> step(int32_t token, uint64_t position) {
    if (!plan) return plan_free_step(token, position);
    if (position >= kI32Positions) return kelvo::Error::msg("native decoder context exceeds i32 range");
    const int32_t p = static_cast<int32_t>(position);
    // The ring wraps the slot but not the position: with a capacity of 8, position 10 writes slot
    // 2 and attends over min(11, 8) = 8 rows, while the rotary offset stays 10. Without a ring the
    // slot is the position and the context is position + 1.
    const int32_t write_slot = ring ? static_cast<int32_t>(position % capacity) : p;
    const int32_t context = static_cast<int32_t>(std::min<uint64_t>(position + 1, ring ? capacity : position + 1));
    // This branch is tested before the fused one, so with the embedding switch on a single step
    // goes through the prebound call even when a fused list was built.
    if (switches::native_decoder_embedding_enabled()) {
      const auto* embedding = std::get_if<QuantizedMatrix>(&plan->embedding.matrix);
      if (!embedding) return kelvo::Error::msg("native q4 decoder requires affine 4-bit embeddings");
      const Clock::time_point t0 = Clock::now();
      KELVO_TRY(session->load_q4_embedding_with_audio_row(*embedding, static_cast<uint32_t>(token), audio_, p, 0, s_));
      record_embedding(t0);
      return native_decoder_prebound_token_from_loaded_hidden(*session, *plan, write_slot, context, p, s_);
    }
    const Clock::time_point t0 = Clock::now();
    KELVO_ASSIGN_OR_RETURN(const Array hidden, decoder_token_embedding_with_audio_row_prebound(plan->embedding, token,
                                                                                              audio_, position, s_));
    // MLX arrays are lazy. Without this evaluation the timer would cover only the building of the
    // graph, and the embedding's work would be counted in a later stage.
    if (profiling) KELVO_TRY(Array::eval_many({&hidden}));
    record_embedding(t0);
    if (fused) {
      const QuantizedMatrix* head = q4(plan->head);
      if (!head) return kelvo::Error::msg("native q4 decoder requires affine 4-bit weights");
      const Array* final_norm = &plan->final_norm;
      // The head and the final norm are switched together, so that one step does not mix a typed
      // weight with an untyped one. The check above still runs on the plan's own head.
      if (plan->typed) head = &plan->typed->head, final_norm = &plan->typed->final_norm;
      const Clock::time_point t1 = Clock::now();
      KELVO_ASSIGN_OR_RETURN(const NativeGreedyToken t,
                             kelvo_mlx::fused_token_from_hidden(*session, hidden, *fused, token_position(p, write_slot, context),
                                                                *final_norm, *head, s_));
      record_fused(t1);
      return t;
    }
    // The embedding goes into hidden slot 0, the slot from which the first layer reads.
    KELVO_TRY(session->load_hidden(hidden, 0, s_));
    return native_decoder_prebound_token_from_loaded_hidden(*session, *plan, write_slot, context, p, s_);
  }

  // Describes one token for the fused kernel. write_idx may be wrapped by the ring and seq_len is
  // the number of rows attended, but rope_offset must stay the absolute position, or rotary angles
  // would repeat after each wrap.
  kelvo_mlx::NativeTokenPosition token_position(int32_t p, int32_t write_slot, int32_t context) const {
    kelvo_mlx::NativeTokenPosition pos;
    pos.input_slot = 0;
    pos.output_slot = 1;
    pos.seq_len = context;
    pos.write_idx = write_slot;
    pos.n_heads = plan->n_heads;
    pos.n_kv_heads = plan->n_kv_heads;
    pos.head_dim = plan->head_dim;
    pos.rope_offset = p;
    pos.rope_base = plan->rope_theta;
    pos.rope_scale = 1.0f;
    // The usual 1/sqrt(head_dim) scaling of attention scores: a head_dim of 64 gives 0.125.
    pos.attention_scale = 1.0f / std::sqrt(static_cast<float>(plan->head_dim));
    pos.eps = plan->rms_norm_eps;
    return pos;
  }

 private:
  // The path without a plan asks the runtime for the head and norm weights by name on each token.
  // It knows no ring: position p writes slot p and attends over p + 1 rows.
  kelvo::Result<NativeGreedyToken> plan_free_step(int32_t token, uint64_t position) {
    if (position >= kI32Positions) return kelvo::Error::msg("native decoder context exceeds i32 range");
    const int32_t p = static_cast<int32_t>(position);
    KELVO_ASSIGN_OR_RETURN(const Array hidden, decoder_token_embedding_with_audio_row(rt_, token, audio_, position, s_));
    KELVO_TRY(session->load_hidden(hidden, 0, s_));
    const uint64_t layers = static_cast<uint64_t>(session->config().n_layers);
    for (uint64_t l = 0; l < layers; ++l) {
      // The first layer takes its input from hidden slot 0, where the embedding was loaded, and
      // later layers take it from slot 1. The final logits are read from slot 1 too.
      KELVO_TRY(native_decoder_layer_step_scaffold(rt_, *session, l, l == 0 ? 0 : 1, p, p + 1, delay_, s_));
    }
    // The output head is the token embedding matrix used a second time, hence the name that is
    // loaded here.
    KELVO_ASSIGN_OR_RETURN(const RuntimeQuantizedLinearWeight head, rt_.load_quantized_linear("decoder.tok_embeddings"));
    const QuantizedMatrix* h = q4(head);
    if (!h) return kelvo::Error::msg("native q4 decoder requires affine 4-bit weights");
    KELVO_ASSIGN_OR_RETURN(const Array norm, rt_.load_array("decoder.norm.weight"));
    return session->logits_argmax_scaffold(1, norm, *h, s_, 1e-5f).into_result();
  }

  void record_embedding(Clock::time_point t0) {
    if (!profiling) return;
    RuntimeDecodeState& d = rt_.decode;
    const uint64_t us = elapsed_us(t0);
    // The profiled token count is raised here and not in record_fused, so a token counts once
    // whichever way its layers run afterwards.
    saturating_add(d.decoder_profiled_tokens, 1);
    d.decoder_embedding_last_us = us;
    saturating_add(d.decoder_embedding_total_us, us);
  }

  void record_fused(Clock::time_point t0) {
    if (!profiling) return;
    RuntimeDecodeState& d = rt_.decode;
    const uint64_t us = elapsed_us(t0);
    d.decoder_layer_last_us = us;
    saturating_add(d.decoder_layer_total_us, us);
    // A fused token gives one duration for all its layers together, so it is booked under index 0,
    // which must exist before it is added to.
    if (d.decoder_layer_total_us_by_layer.empty()) d.decoder_layer_total_us_by_layer.push_back(0);
    saturating_add(d.decoder_layer_total_us_by_layer[0], us);
  }

  MlxRealtimeRuntime& rt_;
  const Array& audio_;
  uint64_t delay_;
  const Stream& s_;
};

// What the prompt rows of a plan-path session depend on besides the ids and the audio: the
// plan's dimensions, floats and delay, the session's type, whether whole tokens run fused, and
// the kernels each layer's step dispatches with the switches as they are now.
std::string prompt_rows_kernels(const NativeRun& run) {
  const RuntimeNativeDecoderPlan& p = *run.plan;
  const kelvo_mlx::NativeDecoderSessionConfig& c = run.session->config();
  // Two runs may share prompt rows only if these strings are equal. The session's capacity is left
  // out on purpose of the comparison, so rows read from a session of one length can be written
  // into one of another. The blanks keep neighbouring numbers apart: "1 12" and "11 2" stay
  // different.
  std::string key = std::to_string(c.n_layers) + " " + std::to_string(c.n_heads) + " " + std::to_string(c.n_kv_heads) +
                    " " + std::to_string(c.head_dim) + " " + std::to_string(c.hidden_dim) + " " +
                    std::to_string(c.ffn_dim) + " " + std::to_string(static_cast<int>(c.dtype)) + " " +
                    std::to_string(p.delay_tokens) + " " + std::to_string(p.rope_theta) + " " +
                    std::to_string(p.rms_norm_eps) + (run.fused ? " fused" : " stepped");
  const auto group = [](const RuntimeQuantizedLinearWeight& w) {
    const QuantizedMatrix* m = q4(w);
    return m ? m->group_size() : 0;
  };
  for (const RuntimeNativeDecoderLayerWeights& l : p.layer_weights) {
    // Names are added layer by layer, so a change in the group size or kernel of a single layer is
    // enough to make kept rows unusable.
    for (const std::string& name : kelvo_mlx_sys::native_session_layer_kernel_names(
             run.session->handle(), group(l.wq), group(l.wo), group(l.w1), group(l.w3), group(l.w2))) {
      key += " " + name;
    }
  }
  return key;
}

// Audio rows [0, n) as float32 (widening keeps every value of a narrower type).
kelvo::Result<std::vector<float>> leading_audio_rows(const Array& audio, uint64_t n, int32_t width, const Stream& s) {
  KELVO_ASSIGN_OR_RETURN(Array rows, audio.slice({0, 0}, {static_cast<int32_t>(n), width}, {1, 1}, s));
  KELVO_ASSIGN_OR_RETURN(const kelvo_mlx::DType type, rows.dtype());
  if (type != kelvo_mlx::DType::Float32) {
    KELVO_ASSIGN_OR_RETURN(Array widened, rows.astype(kelvo_mlx::DType::Float32, s));
    rows = std::move(widened);
  }
  // A slice can be a strided view of the larger array. Packing it puts the row of position i at
  // offset i * width, the layout that the comparisons of kept audio rely on.
  KELVO_ASSIGN_OR_RETURN(const Array contiguous, rows.contiguous(false, s));
  return contiguous.to_vec_f32().into_result();
}

// Writes the kept rows of the leading positions whose id and audio row are the ones kept into
// the new session and returns their count: at most prefix - 1, as the last prompt position is
// stepped for its logits.
kelvo::Result<uint64_t> reuse_prompt_rows(const std::optional<NativePromptRows>& kept, const std::string& kernels,
                                          const std::vector<int32_t>& prompt, const std::vector<float>& audio,
                                          int32_t width, uint64_t prefix, NativeDecoderSession& session) {
  // The test for a zero prefix also protects the next lines, where prefix - 1 would wrap to a huge
  // limit.
  if (!kept || kept->kernels != kernels || kept->audio_dim != width || prefix == 0) return uint64_t{0};
  const size_t w = static_cast<size_t>(width);
  // With a prefix of 39 and 39 kept ids at most 38 positions are reused; with only 20 kept ids at
  // most 20 are.
  const uint64_t limit = std::min<uint64_t>(prefix - 1, kept->ids.size());
  uint64_t n = 0;
  // The scan stops at the first difference, because a position's keys and values depend on the
  // positions before it: a match further on would still hold rows from another history. Audio is
  // compared by its bytes, so 0.0 and -0.0 count as different and the position is computed again.
  while (n < limit && kept->ids[n] == prompt[n] &&
         std::memcmp(kept->audio.data() + n * w, audio.data() + n * w, w * sizeof(float)) == 0) {
    ++n;
  }
  for (uint64_t i = 0; i < n; ++i) KELVO_TRY(session.write_kv_rows(static_cast<int32_t>(i), 1, kept->rows[i]));
  return n;
}

}  // namespace

namespace {

// Runs one decode: take the plan and the record out of the runtime, continue the kept session or
// prefill a new one, generate, then put everything back. Throughout, pending is the predicted id
// that has not yet been emitted, and context counts the positions already in the KV cache.
// Emitting an id and advancing context go together, so context equals prefix plus the number of
// generated ids; a change that moves one without the other breaks the next continued call.
kelvo::Result<CachedGreedyDecodeProbe> native_decode(MlxRealtimeRuntime& rt, const std::vector<int32_t>& prompt,
                                                     const Array& audio, uint64_t encoder_layers, uint64_t max_tokens,
                                                     uint64_t layers, uint64_t prefix, uint64_t delay,
                                                     uint64_t audio_rows, int32_t audio_dim, const Stream& s) {
  RuntimeDecodeState& d = rt.decode;
  NativeRun run(rt, audio, delay, s);
  run.profiling = switches::decoder_op_profiling_enabled();
  const bool plan_path = switches::native_decoder_prebind_enabled() || switches::native_decoder_fused_token_enabled() ||
                         switches::native_decoder_embedding_enabled() || switches::native_decoder_multi_token_enabled();
  const kelvo_mlx::DType dtype = switches::native_decoder_session_dtype();
  if (plan_path) {
    // Taken out for the call; dropped on any error, so the next call builds it again.
    std::optional<RuntimeNativeDecoderPlan> kept = std::move(rt.native_plan);
    rt.native_plan.reset();
    if (kept && native_plan_reusable(*kept, layers, delay, dtype)) {
      run.plan = std::move(kept);
    } else {
      // The unusable plan is released before the new one is built, so this function does not hold
      // both sets of weights at once.
      kept.reset();
      KELVO_ASSIGN_OR_RETURN(RuntimeNativeDecoderPlan built, build_native_decoder_plan(rt, layers, delay, dtype, s));
      run.plan = std::move(built);
    }
    if (switches::native_decoder_fused_token_enabled()) {
      KELVO_ASSIGN_OR_RETURN(auto list, native_decoder_fused_layers(*run.plan));
      run.fused = std::move(list);
    }
  }

  const std::optional<uint64_t> window = d.decoder_window_tokens;
  // A ring needs the plan path, because the other path has no wrapped slots, and a window above
  // zero, because its length is used as a modulus.
  run.ring = plan_path && switches::native_decoder_ring_cache_enabled() && window && *window > 0;
  const uint64_t capacity = native_decoder_capacity(plan_path, run.ring, window, prefix, max_tokens);
  // prefix + 1 + max_tokens, pinned to the largest value on overflow. The first test catches
  // prefix + 1 itself wrapping to 0, the second the whole sum. A wrapped sum would look small and
  // let a session that is too short pass as a hit.
  const uint64_t needed = prefix + 1 < prefix || prefix + 1 > UINT64_MAX - max_tokens ? UINT64_MAX
                                                                                      : prefix + 1 + max_tokens;
  KELVO_ASSIGN_OR_RETURN(const std::optional<int32_t> eos, rt.tokenizer_eos_id());
  // The argmax reports NaN as its value when a step's logits are not all finite: its id is
  // garbage, never a prediction.
  const auto finite = [&](float logit) -> kelvo::Status {
    if (std::isfinite(logit)) return kelvo::ok_status();
    return rt.non_finite_error("decoder logits");
  };

  // Cache probe.
  const Clock::time_point t0 = Clock::now();
  std::optional<NativeRealtimeDecoderCache> stored = std::move(d.native_decoder_cache);
  d.native_decoder_cache.reset();
  const NativeCall call{prompt, layers, delay, encoder_layers, prefix, static_cast<uint64_t>(std::max(audio_dim, 0)),
                        max_tokens, audio_rows, needed, run.ring};
  const char* miss = stored ? native_miss_reason(*stored, call) : "empty";
  std::vector<int32_t> generated;
  int32_t pending = 0;
  float pending_logit = 0.0f;
  uint64_t context = 0;
  uint64_t prefill_us = 0;
  if (miss) {
    // The old session and its KV cache are released before the new one is created.
    stored.reset();
    saturating_add(d.decoder_cache_misses, 1);
    d.decoder_cache_last_event = std::string("native_miss_") + miss;
    // Fresh start.
    run.capacity = capacity;
    // Checked before the capacity is narrowed to int32_t for the session's configuration.
    if (capacity > static_cast<uint64_t>(INT32_MAX)) {
      return kelvo::Error::msg("native decoder context exceeds i32 range");
    }
    kelvo_mlx::NativeDecoderSessionConfig cfg;
    if (run.plan) {
      cfg = {static_cast<int32_t>(run.plan->layers), run.plan->n_heads, run.plan->n_kv_heads, run.plan->head_dim,
             run.plan->hidden_dim, run.plan->ffn_dim, static_cast<int32_t>(capacity), run.plan->dtype};
    } else {
      KELVO_ASSIGN_OR_RETURN(cfg, native_decoder_session_config(rt, layers, capacity));
    }
    KELVO_ASSIGN_OR_RETURN(NativeDecoderSession created, NativeDecoderSession::create(cfg, s));
    run.session.emplace(std::move(created));
    const Clock::time_point tp = Clock::now();
    // On the plan path the leading positions an earlier prefill left the same rows for are
    // copied in, not prefilled. The kept rows are taken out for the call, so a failed one leaves
    // none behind.
    std::optional<NativePromptRows> kept = std::move(rt.native_prompt_rows);
    rt.native_prompt_rows.reset();
    uint64_t reused = 0;
    std::string kernels;
    std::vector<float> audio_head;
    if (run.plan) {
      // The key reads the session's configuration and handle, so it can be built only after the
      // session exists.
      kernels = prompt_rows_kernels(run);
      KELVO_ASSIGN_OR_RETURN(audio_head, leading_audio_rows(audio, prefix, audio_dim, s));
      KELVO_ASSIGN_OR_RETURN(reused, reuse_prompt_rows(kept, kernels, prompt, audio_head, audio_dim, prefix,
                                                       *run.session));
      saturating_add(d.decoder_prefill_reused_positions, reused);
    }
    // The other prompt positions but the last in one pass over the weights, where the batch
    // gives the steps' bits (the embedding path, not profiling); the last one is stepped for its
    // logits.
    uint64_t first = reused;
    // prefix >= first + 2 means at least one position is left besides the last, and it keeps
    // prefix - 1 - first from wrapping. With a prefix of 39 and 10 reused positions the batch
    // covers the 28 positions 10 to 37, and position 38 is stepped.
    if (run.plan && prefix >= first + 2 && switches::native_decoder_embedding_enabled() && !run.profiling &&
        switches::native_decoder_batch_prefill_enabled()) {
      const std::span<const int32_t> rows(prompt.data() + first, prefix - 1 - first);
      KELVO_ASSIGN_OR_RETURN(const bool batched,
                             native_decoder_prefill(*run.session, *run.plan, rows, first, audio, s));
      // If the batch does not apply, first stays where it was and the loop below steps all the
      // remaining positions.
      if (batched) first = prefix - 1;
    }
    for (uint64_t i = first; i < prefix; ++i) {
      KELVO_ASSIGN_OR_RETURN(const NativeGreedyToken t, run.step(prompt[i], i));
      KELVO_TRY(finite(t.value));
      // Each prompt step overwrites the prediction, so only the one after the last prompt position
      // survives as the first candidate for output. Reuse and batch both stop at prefix - 1 at the
      // latest, so a nonempty prefix gets at least one step here.
      pending = t.token_id;
      pending_logit = t.value;
    }
    context = prefix;
    if (run.plan) {
      // Kept for the next fresh decode, before generation may wrap the ring over them.
      NativePromptRows next{std::move(kernels), std::vector<int32_t>(prompt.begin(), prompt.begin() + prefix),
                            std::move(audio_head), audio_dim, {}};
      next.rows.reserve(prefix);
      for (uint64_t i = 0; i < prefix; ++i) {
        if (i < reused) {
          // reused is above 0 only when kept holds a value, so this access is valid. Those rows
          // are moved rather than read back, as they are the bytes just written to the session.
          next.rows.push_back(std::move(kept->rows[i]));
        } else {
          KELVO_ASSIGN_OR_RETURN(std::vector<std::byte> row, run.session->read_kv_rows(static_cast<int32_t>(i), 1));
          next.rows.push_back(std::move(row));
        }
      }
      rt.native_prompt_rows = std::move(next);
    }
    prefill_us = elapsed_us(tp);
  } else {
    saturating_add(d.decoder_cache_hits, 1);
    d.decoder_cache_last_event = "native_hit";
    run.session.emplace(std::move(stored->session));
    // The capacity comes from the record, not from the value computed for this call: ring slots
    // must keep the modulus with which the session's rows were written.
    run.capacity = stored->max_tokens;
    generated = std::move(stored->generated_ids);
    pending = stored->pending_id;
    pending_logit = stored->pending_logit_value;
    context = stored->context_tokens;
    stored.reset();
  }

  // Generation.
  const Clock::time_point tg = Clock::now();
  // An end id is noticed while it is still pending, so the loop stops before emitting it. It
  // remains pending in the record, and a repeated call stops at once as well.
  const auto more = [&] { return generated.size() < max_tokens && !(eos && pending == *eos); };
  if (run.plan && switches::native_decoder_multi_token_enabled()) {
    if (!run.fused) return kelvo::Error::msg("native multi-token decode requires fused layers");
    if (more()) {
      const auto* embedding = std::get_if<QuantizedMatrix>(&run.plan->embedding.matrix);
      if (!embedding) return kelvo::Error::msg("native q4 decoder requires affine 4-bit embeddings");
      const QuantizedMatrix* head = q4(run.plan->head);
      if (!head) return kelvo::Error::msg("native q4 decoder requires affine 4-bit weights");
      const Array* final_norm = &run.plan->final_norm;
      // All three weights are replaced together when the plan has typed ones; the checks above
      // look at the plan's own weights in either case.
      if (const auto& typed = run.plan->typed) {
        embedding = &typed->embedding;
        head = &typed->head;
        final_norm = &typed->final_norm;
      }
      kelvo_mlx::NativeGenerateRequest req;
      req.stop_token = eos;
      req.n_heads = run.plan->n_heads;
      req.n_kv_heads = run.plan->n_kv_heads;
      req.head_dim = run.plan->head_dim;
      req.chained = switches::native_decoder_chained_multi_token_enabled();
      req.rope_base = run.plan->rope_theta;
      req.rope_scale = 1.0f;
      req.attention_scale = 1.0f / std::sqrt(static_cast<float>(run.plan->head_dim));
      req.eps = run.plan->rms_norm_eps;
      const auto [pad_allowed, n_pad] = speculative_pad_decode_tokens_for_runtime(rt);
      const bool spec = pad_allowed && switches::native_decoder_spec_pad_enabled() &&
                        !switches::env_flag_value("KELVO_DARSK_SPEC_DRY_RUN").value_or(false);
      // The calls below each bring the audio to the session's type: done once here instead.
      const Array* rows = &audio;
      std::optional<Array> typed_audio;
      KELVO_ASSIGN_OR_RETURN(const kelvo_mlx::DType audio_type, audio.dtype());
      // Worth doing only for the speculative loop, which may make many calls; the plain path below
      // makes a single one. rows then points into typed_audio, which must stay alive and unchanged
      // until generation ends.
      if (spec && audio_type != run.session->config().dtype) {
        KELVO_ASSIGN_OR_RETURN(Array converted, audio.astype(run.session->config().dtype, s));
        KELVO_ASSIGN_OR_RETURN(Array contiguous, converted.contiguous(false, s));
        KELVO_TRY(Array::eval_many({&contiguous}));
        typed_audio = std::move(contiguous);
        rows = &*typed_audio;
      }
      // Runs count more tokens and moves generated, context and the pending pair forward as a
      // unit. The request is shared between calls, so its start and count fields have to be set
      // again each time.
      const auto generate = [&](uint64_t count) -> kelvo::Status {
        req.start_token = pending;
        req.start_position = context;
        req.max_new_tokens = count;
        KELVO_ASSIGN_OR_RETURN(kelvo_mlx::NativeGeneratedTokens out,
                               kelvo_mlx::generate_fused_tokens_impl(*run.session, req, *embedding, *rows,
                                                                     *run.fused, *final_norm, *head, s));
        // The host-looped generation stops at the first step whose logits are not finite.
        KELVO_TRY(finite(out.last_logit));
        generated.insert(generated.end(), out.tokens.begin(), out.tokens.end());
        context += out.tokens.size();
        pending = out.last_token;
        pending_logit = out.last_logit;
        return kelvo::ok_status();
      };
      const Clock::time_point tc = Clock::now();
      if (!spec) {
        // One call asks for all that is left: with a limit of 100 and 30 ids continued from the
        // record it requests 70, and the stop token may end it sooner.
        KELVO_TRY(generate(max_tokens - generated.size()));
      } else {
        // Where the pending id is the pad, the pads that follow it are guessed and checked in one
        // pass over the weights; elsewhere, and where the pass does not apply, one step at a time.
        while (more()) {
          // Becomes 0 once the context is past the last audio row, which makes n 0 and sends the
          // loop to single steps.
          const uint64_t rows_left = audio_rows > context ? audio_rows - context : 0;
          // With 10 tokens still wanted, n_pad at 8 and 5 audio rows left, the block is 5 long.
          const uint64_t n = std::min({max_tokens - generated.size(), n_pad, rows_left});
          const std::optional<int32_t> pad = spec_pad_token_id(rt);
          // A block shorter than 2 would hold only the pending id and no guess to check.
          if (n >= 2 && pad && *pad == pending) {
            const std::vector<int32_t> block = [&] {
              std::vector<int32_t> b(static_cast<size_t>(n), *pad);
              b[0] = pending;
              return b;
            }();
            req.start_position = context;
            KELVO_ASSIGN_OR_RETURN(std::optional<kelvo_mlx::NativeVerifiedTokens> verified,
                                   kelvo_mlx::verify_fused_tokens(*run.session, req, block, *embedding, *rows,
                                                                  *run.fused, *final_norm, *head, s));
            if (verified) {
              const size_t accepted = verified->accepted;
              // Only the logits the result rests on are tested: those of the pending id and of
              // each accepted guess. Logits after the first rejected guess are not used.
              for (size_t i = 0; i <= accepted; ++i) KELVO_TRY(finite(verified->logits[i]));
              // The pending id was already predicted, so it is emitted along with the accepted
              // guesses. For a block of 5 with 3 accepted, 4 guesses count as drafted, 4 ids are
              // emitted, context grows by 4 and next[3] becomes pending. The following call then
              // starts right after the accepted ids.
              const std::span<const int32_t> ids(block.data(), accepted + 1);
              saturating_add(d.spec_verify_calls, 1);
              saturating_add(d.spec_drafted_tokens, n - 1);
              saturating_add(d.spec_accepted_tokens, accepted);
              spec_observe_generated_ids(rt, true, ids);
              generated.insert(generated.end(), ids.begin(), ids.end());
              context += ids.size();
              pending = verified->next[accepted];
              pending_logit = verified->logits[accepted];
              continue;
            }
          }
          // Must come before generate, which replaces pending with the next prediction.
          spec_observe_generated_ids(rt, true, std::span<const int32_t>(&pending, 1));
          KELVO_TRY(generate(1));
        }
      }
      // The time of the whole generation is booked under layer 0, since these calls give no split
      // by layer.
      if (run.profiling) record_decoder_layer_profile_us(rt, 0, elapsed_us(tc));
    }
  } else {
    while (more()) {
      // The pending id is emitted first and then run to predict its successor, so the last emitted
      // id is also in the KV cache. With a prefix of 39 and a limit of 3, positions 39 to 41 are
      // run, context ends at 42 and a fourth prediction is left pending for a later, longer call.
      generated.push_back(pending);
      KELVO_ASSIGN_OR_RETURN(const NativeGreedyToken t, run.step(pending, context));
      KELVO_TRY(finite(t.value));
      pending = t.token_id;
      pending_logit = t.value;
      ++context;
      if (switches::clear_cache_each_step_enabled()) clear_mlx_buffer_cache();
    }
  }
  const uint64_t loop_us = elapsed_us(tg);

  // Finish.
  const uint64_t total_us = elapsed_us(t0);
  d.decoder_last_us = total_us;
  saturating_add(d.decoder_total_us, total_us);
  d.decoder_prefill_last_us = prefill_us;
  saturating_add(d.decoder_prefill_total_us, prefill_us);
  d.decoder_token_loop_last_us = loop_us;
  saturating_add(d.decoder_token_loop_total_us, loop_us);
  // After a successful native decode the other decoder record is dropped, leaving the native one
  // as the state to continue from.
  d.decoder_cache.reset();

  // Copied because the session is moved into the record below, while the configuration is still
  // needed for the shapes and for the record's later fields.
  const kelvo_mlx::NativeDecoderSessionConfig cfg = run.session->config();
  int32_t vocab = 0;
  if (run.plan) {
    vocab = run.plan->head.out_dim;
  } else {
    KELVO_ASSIGN_OR_RETURN(const RuntimeQuantizedLinearWeight head, rt.load_quantized_linear("decoder.tok_embeddings"));
    vocab = head.out_dim;
  }
  // A ring holds no more rows than it has slots: a context of 900 in a capacity of 750 reports
  // 750. The uncapped figure is reported in final_context_tokens.
  const uint64_t cached = run.plan ? std::min(context, run.capacity) : context;
  CachedGreedyDecodeProbe probe;
  probe.prefix_shape = {static_cast<int32_t>(prefix), audio_dim};
  // This has to be a copy made before the record is built, which moves the vector away.
  probe.generated_ids = generated;
  probe.final_cache_k_shape = {1, cfg.n_kv_heads, static_cast<int32_t>(std::min<uint64_t>(cached, INT32_MAX)),
                               cfg.head_dim};
  probe.final_cache_v_shape = probe.final_cache_k_shape;
  probe.last_logits_shape = {1, vocab};
  probe.last_probe_values = {pending_logit};
  probe.encoder_layers_ran = encoder_layers;
  probe.decoder_layers_ran = layers;
  probe.final_context_tokens = context;
  probe.cache_layers = layers;

  // The values are matched to fields by position. run.capacity lands in the field that is later
  // read as max_tokens, and audio_rows in audio_tokens_available, both of which native_miss_reason
  // tests on the next call.
  d.native_decoder_cache = NativeRealtimeDecoderCache{prompt,
                                                      std::move(generated),
                                                      std::move(*run.session),
                                                      layers,
                                                      delay,
                                                      encoder_layers,
                                                      prefix,
                                                      context,
                                                      run.capacity,
                                                      audio_rows,
                                                      audio_dim,
                                                      pending,
                                                      cfg.n_kv_heads,
                                                      cfg.head_dim,
                                                      vocab,
                                                      pending_logit};
  if (run.plan) rt.native_plan = std::move(run.plan);
  return probe;
}

}  // namespace

// Computes, or accepts from the caller's store, the KV rows for every one of the given ids, in the
// form reuse_prompt_rows consumes. It uses a session of its own, so the kept decode record is not
// touched, and it returns the rows without installing them in the runtime.
kelvo::Result<std::optional<NativePromptRows>> native_prompt_rows_for(
    MlxRealtimeRuntime& rt, const std::vector<int32_t>& ids, const Array& audio, uint64_t layers, uint64_t delay,
    const std::function<std::optional<NativePromptRows>(const std::string& kernels)>& stored, bool* from_stored,
    const Stream& s) {
  if (from_stored) *from_stored = false;
  const bool plan_path = switches::native_decoder_live_enabled() &&
                         (switches::native_decoder_prebind_enabled() || switches::native_decoder_fused_token_enabled() ||
                          switches::native_decoder_embedding_enabled() || switches::native_decoder_multi_token_enabled());
  // No value here is a success that means there is nothing to prepare, as opposed to the errors
  // below.
  if (!plan_path || ids.empty()) return std::optional<NativePromptRows>();
  const uint64_t n = ids.size();
  // INT32_MAX itself is refused too, because the session is created with n + 1 slots and that
  // count must fit an int32_t.
  if (n >= static_cast<uint64_t>(INT32_MAX)) return kelvo::Error::msg("native decoder context exceeds i32 range");
  const auto shape = audio.shape();
  // More audio rows than ids are accepted, since only the first n are read.
  if (shape.size() != 2 || shape[0] < 0 || static_cast<uint64_t>(shape[0]) < n) {
    return kelvo::Error::msg("native prompt rows need " + std::to_string(n) + " audio rows");
  }
  const int32_t width = shape[1];
  const kelvo_mlx::DType dtype = switches::native_decoder_session_dtype();

  NativeRun run(rt, audio, delay, s);
  run.profiling = switches::decoder_op_profiling_enabled();
  // The plan is taken out for the call and put back after it, as a decode does.
  std::optional<RuntimeNativeDecoderPlan> kept = std::move(rt.native_plan);
  rt.native_plan.reset();
  if (kept && native_plan_reusable(*kept, layers, delay, dtype)) {
    run.plan = std::move(kept);
  } else {
    KELVO_ASSIGN_OR_RETURN(RuntimeNativeDecoderPlan built, build_native_decoder_plan(rt, layers, delay, dtype, s));
    run.plan = std::move(built);
  }
  if (switches::native_decoder_fused_token_enabled()) {
    KELVO_ASSIGN_OR_RETURN(auto list, native_decoder_fused_layers(*run.plan));
    run.fused = std::move(list);
  }
  // Ring mode stays off in this run, so position i is in slot i and can be read back by its index
  // at the end.
  run.capacity = n + 1;
  const kelvo_mlx::NativeDecoderSessionConfig cfg{static_cast<int32_t>(run.plan->layers), run.plan->n_heads,
                                                  run.plan->n_kv_heads, run.plan->head_dim, run.plan->hidden_dim,
                                                  run.plan->ffn_dim, static_cast<int32_t>(run.capacity), run.plan->dtype};
  KELVO_ASSIGN_OR_RETURN(NativeDecoderSession created, NativeDecoderSession::create(cfg, s));
  run.session.emplace(std::move(created));

  // The key needs a live session, which is why one is created even when the rows turn out to come
  // from the store.
  NativePromptRows out{prompt_rows_kernels(run), ids, {}, width, {}};
  KELVO_ASSIGN_OR_RETURN(out.audio, leading_audio_rows(audio, n, width, s));
  if (stored) {
    std::optional<NativePromptRows> offered = stored(out.kernels);
    // The callback only receives the key, so its answer is compared with the ids, width and audio
    // of this call before use. The sizes are tested ahead of memcmp, which would otherwise read
    // past a shorter buffer. Any mismatch falls through to computing the rows.
    if (offered && offered->kernels == out.kernels && offered->ids == out.ids && offered->audio_dim == width &&
        offered->audio.size() == out.audio.size() && offered->rows.size() == n &&
        std::memcmp(offered->audio.data(), out.audio.data(), out.audio.size() * sizeof(float)) == 0) {
      if (from_stored) *from_stored = true;
      rt.native_plan = std::move(run.plan);
      return std::optional<NativePromptRows>(std::move(*offered));
    }
  }
  // Every position as a decode's prefill runs it: in one batch where the batch gives the steps'
  // bits, else stepped.
  bool batched = false;
  if (switches::native_decoder_embedding_enabled() && !run.profiling && switches::native_decoder_batch_prefill_enabled()) {
    // Unlike a decode's prefill, the batch includes the last position, because no logits are
    // wanted from it.
    KELVO_ASSIGN_OR_RETURN(batched, native_decoder_prefill(*run.session, *run.plan, std::span<const int32_t>(ids), 0,
                                                           audio, s));
  }
  if (!batched) {
    // The predictions are dropped; the steps are run for the rows they leave in the KV cache.
    for (uint64_t i = 0; i < n; ++i) KELVO_TRY(run.step(ids[i], i));
  }
  out.rows.reserve(n);
  for (uint64_t i = 0; i < n; ++i) {
    KELVO_ASSIGN_OR_RETURN(std::vector<std::byte> row, run.session->read_kv_rows(static_cast<int32_t>(i), 1));
    out.rows.push_back(std::move(row));
  }
  // Reached only on success. An error after the plan was taken out leaves the runtime without one,
  // and the next call builds it anew.
  rt.native_plan = std::move(run.plan);
  return std::optional<NativePromptRows>(std::move(out));
}

// prefix must not exceed prompt.size(), because the prefill indexes the prompt directly up to
// prefix - 1.
kelvo::Result<CachedGreedyDecodeProbe> native_cached_greedy_decode_from_audio_embeddings(
    MlxRealtimeRuntime& rt, const std::vector<int32_t>& prompt, const Array& audio, uint64_t encoder_layers,
    uint64_t max_tokens, uint64_t layers, uint64_t prefix, uint64_t delay, uint64_t audio_rows, int32_t audio_dim,
    const Stream& s) {
  auto r = native_decode(rt, prompt, audio, encoder_layers, max_tokens, layers, prefix, delay, audio_rows, audio_dim, s);
  // A failed call leaves no native record behind, whichever step failed.
  if (!r.ok()) rt.decode.native_decoder_cache.reset();
  return r;
}

}  // namespace mlx_voxtral_realtime::darsk_backend
