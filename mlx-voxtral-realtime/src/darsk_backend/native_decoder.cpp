// The native decoder path's building blocks: plan, session configuration, prewarm, fused-layer
// list and the two per-layer steps.
#include "mlx_voxtral_realtime/darsk_backend/native_decoder.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

#include "mlx_voxtral_realtime/darsk_backend/decoder.h"
#include "mlx_voxtral_realtime/darsk_backend/switches.h"

namespace mlx_voxtral_realtime::darsk_backend {

using kelvo_mlx::Array;
using kelvo_mlx::QuantizedMatrix;
using kelvo_mlx::Stream;

namespace {

// Prepares and drives a quantized decoder on a native session that keeps hidden states in numbered
// slots and intermediates in a scratch area. A plan is built once from the runtime's weights, with
// dimensions checked and scratch offsets worked out, and is then borrowed by prewarm, prefill and
// the per-token step. A token's hidden state is loaded into slot 0 first; layer 0 reads it there
// and writes slot 1, and later layers read and write slot 1 until the final norm and argmax. The
// scaffold step does the same work for one layer but loads its weights by name on each call.
constexpr float kRmsNormEps = 1e-5f;
// Session capacity for prewarming when the caller has set no window; a set window replaces it.
constexpr uint64_t kPrewarmCapacity = 384;

// Builds the weight key for one layer: layer 3 with "attention.wq" gives
// "decoder.layers.3.attention.wq".
std::string layer_name(uint64_t layer, const char* suffix) {
  return "decoder.layers." + std::to_string(layer) + "." + suffix;
}

// Returns a pointer into `w`, so it is valid only while `w` lives and keeps its matrix. Null means
// the variant holds another kind of matrix, which callers turn into not_affine() or a fallback.
// The bit width is not looked at here; native_typed_weights tests it separately.
const QuantizedMatrix* q4(const RuntimeQuantizedLinearWeight& w) {
  return std::get_if<QuantizedMatrix>(&w.matrix);
}

kelvo::Error not_affine() { return kelvo::Error::msg("native q4 decoder requires affine 4-bit weights"); }

// Falls back to 1e6 when either the model config or its theta is absent. The plan stores the
// result, while the scaffold step asks again on each call.
float rope_theta(const MlxRealtimeRuntime& rt) {
  return rt.config.model_config && rt.config.model_config->rope_theta ? *rt.config.model_config->rope_theta : 1e6f;
}

// Head counts as configured, narrowed to the int32 the session takes. head_dim stays empty until a
// query width is known, see derived_head_dim.
struct HeadDims {
  int32_t n_heads = 0;
  int32_t n_kv_heads = 0;
  std::optional<int32_t> head_dim;  // configured; else derived from the query width
};

// n_heads must be present and nonzero, because derived_head_dim divides by it. A missing or zero
// n_kv_heads means one key/value head per query head, and a zero head_dim counts as not
// configured.
kelvo::Result<HeadDims> head_dims(const MlxRealtimeRuntime& rt) {
  const auto& mc = rt.config.model_config;
  if (!mc || !mc->n_heads || *mc->n_heads == 0) {
    return kelvo::Error::msg("native decoder requires model_config.n_heads");
  }
  HeadDims d;
  d.n_heads = static_cast<int32_t>(*mc->n_heads);
  d.n_kv_heads = mc->n_kv_heads && *mc->n_kv_heads > 0 ? static_cast<int32_t>(*mc->n_kv_heads) : d.n_heads;
  if (mc->head_dim && *mc->head_dim > 0) d.head_dim = static_cast<int32_t>(*mc->head_dim);
  return d;
}

// A configured value wins; otherwise the query width is split over the heads, so 4096 over 32
// heads gives 128. The division truncates: 100 over 32 gives 3, and the callers' check that
// n_heads * head_dim equals the width then refuses it, since 96 is not 100.
int32_t derived_head_dim(const HeadDims& d, int32_t q_width) {
  return d.head_dim ? *d.head_dim : std::max(q_width / d.n_heads, 1);
}

// Start positions in the session's scratch area, counted in elements of the last dimension.
struct ScratchOffsets {
  int32_t q, k, v, up;
};

// The first `hidden` elements are kept for the normed input and the projections back to hidden
// width. With hidden 1024, q 1024, kv 256 and ffn 4096, q starts at 1024, k at 2048, v at 2304 and
// up at 5120. The gate starts at `hidden` too, so the feed-forward part reuses the space of q, k
// and v once attention is done with it.
ScratchOffsets scratch_offsets(int32_t hidden, int32_t q_width, int32_t kv_width, int32_t ffn) {
  return {hidden, hidden + q_width, hidden + q_width + kv_width, hidden + ffn};
}

// Gives a width that is positive, or an error with the caller's text for a scalar or an empty last
// dimension.
kelvo::Result<int32_t> last_dim(const Array& a, const char* what) {
  const auto shape = a.shape();
  if (shape.empty() || shape.back() <= 0) return kelvo::Error::msg(what);
  return shape.back();
}

// One layer on the session, with or without a fused multiplier; shared by the name-keyed and
// the plan steps.
struct LayerRefs {
  // The members are references, so the plan or the caller's locals must outlive this struct. It is
  // built just before run_layer and dropped after it.
  const Array& attention_norm;
  const Array& ffn_norm;
  // Chooses the path in run_layer: a value takes the single fused call, an empty optional takes
  // attention and feed-forward as separate calls.
  const std::optional<Array>& multiplier;
  const RuntimeQuantizedLinearWeight &wq, &wk, &wv, &wo, &w1, &w3, &w2;
  // `hidden` doubles as the gate and activation offset, because both start right after the first
  // hidden-wide region.
  int32_t hidden, q_offset, k_offset, v_offset, up_offset;
};

// `typed`, when given, holds the layer's arrays already in the session's type (multiplier path).
kelvo::Status run_layer(kelvo_mlx::NativeDecoderSession& session, const LayerRefs& l, uint64_t layer,
                        int32_t input_slot, int32_t write_slot, int32_t context, int32_t position, int32_t n_heads,
                        int32_t n_kv_heads, int32_t head_dim, float theta, const Stream& s,
                        const RuntimeNativeTypedLayer* typed = nullptr) {
  // The widths the weights promise. The session reports the ones it projected, and a difference
  // means the k and v offsets, which were computed from these widths, do not fit the data.
  const kelvo_mlx::NativeQkvWidths expected{l.wq.out_dim, l.wk.out_dim, l.wv.out_dim};
  // The usual 1/sqrt(head_dim) attention scaling: a head_dim of 64 gives 0.125. Prewarm and
  // prefill compute it the same way, which keeps their attention equal to this step's.
  const float attn_scale = 1.0f / std::sqrt(static_cast<float>(head_dim));
  const QuantizedMatrix *q = q4(l.wq), *k = q4(l.wk), *v = q4(l.wv), *o = q4(l.wo);
  if (l.multiplier) {
    const QuantizedMatrix *g = q4(l.w1), *u = q4(l.w3), *dn = q4(l.w2);
    if (!q || !k || !v || !o || !g || !u || !dn) return not_affine();
    // The typed copies are read by index, so their order must stay q, k, v, o, gate (w1), up (w3),
    // down (w2), as native_typed_weights stores them. Without them the plan's or caller's own
    // arrays are passed.
    const kelvo_mlx::NativeLayerWeights w =
        typed ? kelvo_mlx::NativeLayerWeights{&typed->attention_norm, &typed->ffn_norm, &typed->ffn_multiplier,
                                              &typed->matrices[0], &typed->matrices[1], &typed->matrices[2],
                                              &typed->matrices[3], &typed->matrices[4], &typed->matrices[5],
                                              &typed->matrices[6]}
              : kelvo_mlx::NativeLayerWeights{&l.attention_norm, &l.ffn_norm, &*l.multiplier, q, k, v, o, g, u, dn};
    kelvo_mlx::NativeLayerParams p;
    p.input_slot = input_slot;
    // The result goes to slot 1 whatever the input slot was, and the next layer and the final norm
    // count on finding it there.
    p.output_slot = 1;
    p.eps = kRmsNormEps;
    p.rope_base = theta;
    p.rope_scale = 1.0f;
    p.attn_scale = attn_scale;
    p.q_offset = l.q_offset;
    p.k_offset = l.k_offset;
    p.v_offset = l.v_offset;
    // Offset 0 is used in turn by the attention output projection and the down projection. Gate
    // and activation share the region at `hidden`, and `up` lies one ffn width further, so gate
    // and up do not overlap.
    p.attn_proj_offset = 0;
    p.gate_offset = l.hidden;
    p.up_offset = l.up_offset;
    p.act_offset = l.hidden;
    p.down_offset = 0;
    p.layer = static_cast<int32_t>(layer);
    // The cache position and the rotary position are separate inputs: write_idx says where the
    // keys and values go, rope_offset says which position they are rotated for, and seq_len is the
    // context length. A caller can therefore reuse cache slots while the position keeps growing.
    p.seq_len = context;
    p.write_idx = write_slot;
    p.n_heads = n_heads;
    p.n_kv_heads = n_kv_heads;
    p.head_dim = head_dim;
    p.rope_offset = position;
    KELVO_ASSIGN_OR_RETURN(const kelvo_mlx::NativeQkvWidths got, session.layer_fused_to_hidden(w, p, s));
    // The widths are the call's return value, so this check can only come after the layer has run.
    // On a mismatch the contents of slot 1 should not be used.
    if (!(got == expected)) return kelvo::Error::msg("native decoder QKV projection mismatch");
    return kelvo::ok_status();
  }
  // Without a multiplier the layer runs in steps: attention into slot 1, the norm of slot 1 into
  // scratch, then the feed-forward with its residual back into slot 1. `typed` is not consulted on
  // this path.
  if (!q || !k || !v || !o) return not_affine();
  kelvo_mlx::NativeAttentionParams p;
  p.input_slot = input_slot;
  p.eps = kRmsNormEps;
  p.rope_base = theta;
  p.rope_scale = 1.0f;
  p.attn_scale = attn_scale;
  p.q_offset = l.q_offset;
  p.k_offset = l.k_offset;
  p.v_offset = l.v_offset;
  p.attn_proj_offset = 0;
  p.layer = static_cast<int32_t>(layer);
  p.seq_len = context;
  p.write_idx = write_slot;
  p.n_heads = n_heads;
  p.n_kv_heads = n_kv_heads;
  p.head_dim = head_dim;
  p.rope_offset = position;
  p.output_slot = 1;
  KELVO_ASSIGN_OR_RETURN(const kelvo_mlx::NativeQkvWidths got,
                         session.attention_layer_fused_to_hidden(l.attention_norm, *q, *k, *v, *o, p, s));
  if (!(got == expected)) return kelvo::Error::msg("native decoder QKV projection mismatch");
  // Reads slot 1, which now holds the attention result, and puts the normed values at scratch
  // offset 0. It has to follow the attention call and come before the copy below.
  KELVO_ASSIGN_OR_RETURN(const int32_t normed, session.rms_norm_hidden_to_scratch(l.ffn_norm, 1, 0, kRmsNormEps, s));
  (void)normed;
  // Takes the hidden-wide normed vector out of scratch as an array, the form in which the
  // feed-forward call receives its input.
  KELVO_ASSIGN_OR_RETURN(const Array x, session.copy_scratch(0, l.hidden, s));
  const QuantizedMatrix *g = q4(l.w1), *u = q4(l.w3), *dn = q4(l.w2);
  if (!g || !u || !dn) return not_affine();
  // The offsets match the fused path: gate at `hidden`, up at up_offset, activation at `hidden`,
  // down at 0. The two final ones are hidden slots: the residual is read from slot 1 and the sum
  // is written back there.
  KELVO_ASSIGN_OR_RETURN(const int32_t h, session.ffn_gate_up_down_residual_to_hidden(
                                              x, *g, *u, *dn, l.hidden, l.up_offset, l.hidden, 0, 1, 1, s));
  (void)h;
  return kelvo::ok_status();
}

// As the native calls prepare a float array: converted when its type differs, then made
// row-contiguous. The same operations, so the values are the ones each call would make.
kelvo::Result<Array> session_typed(const Array& a, kelvo_mlx::DType dtype, const Stream& s) {
  KELVO_ASSIGN_OR_RETURN(const kelvo_mlx::DType type, a.dtype());
  if (type == dtype) return a.contiguous(false, s).into_result();
  KELVO_ASSIGN_OR_RETURN(const Array converted, a.astype(dtype, s));
  return converted.contiguous(false, s).into_result();
}

// Converts just the scales and biases. The weight holds packed 4-bit codes, not floats, so casting
// it would destroy them; it is cloned as it is.
kelvo::Result<QuantizedMatrix> session_typed(const QuantizedMatrix& m, kelvo_mlx::DType dtype, const Stream& s) {
  KELVO_ASSIGN_OR_RETURN(Array weight, m.weight().try_clone());
  KELVO_ASSIGN_OR_RETURN(Array scales, session_typed(m.scales(), dtype, s));
  KELVO_ASSIGN_OR_RETURN(Array biases, session_typed(m.biases(), dtype, s));
  return QuantizedMatrix::from_parts_q4_affine(std::move(weight), std::move(scales), std::move(biases),
                                               m.group_size(), m.bits())
      .into_result();
}

// The typed copies of a plan, evaluated; none when some layer or matrix cannot run natively
// (the fused-layer list then refuses the plan as before).
kelvo::Result<std::shared_ptr<const RuntimeNativeTypedWeights>> native_typed_weights(
    const RuntimeNativeDecoderPlan& plan, const Stream& s) {
  using Typed = std::shared_ptr<const RuntimeNativeTypedWeights>;
  const auto* embedding = std::get_if<QuantizedMatrix>(&plan.embedding.matrix);
  const QuantizedMatrix* head = q4(plan.head);
  // An empty pointer is a successful result here, not an error: the plan is still built, and its
  // users fall back to the original arrays or refuse it themselves.
  if (!embedding || !head || embedding->bits() != 4 || head->bits() != 4) return Typed();
  for (const RuntimeNativeDecoderLayerWeights& l : plan.layer_weights) {
    // The typed layer stores a multiplier by value, so one layer without it rules out typed copies
    // for the whole plan.
    if (!l.ffn_multiplier) return Typed();
    for (const auto* w : {&l.wq, &l.wk, &l.wv, &l.wo, &l.w1, &l.w3, &l.w2}) {
      if (!q4(*w) || q4(*w)->bits() != 4) return Typed();
    }
  }
  const kelvo_mlx::DType t = plan.dtype;
  KELVO_ASSIGN_OR_RETURN(QuantizedMatrix typed_embedding, session_typed(*embedding, t, s));
  KELVO_ASSIGN_OR_RETURN(QuantizedMatrix typed_head, session_typed(*head, t, s));
  KELVO_ASSIGN_OR_RETURN(Array final_norm, session_typed(plan.final_norm, t, s));
  // The copies live in a shared object, so copying a plan shares them instead of converting them
  // again.
  auto out = std::make_shared<RuntimeNativeTypedWeights>(
      RuntimeNativeTypedWeights{{}, std::move(typed_embedding), std::move(typed_head), std::move(final_norm)});
  out->layers.reserve(plan.layer_weights.size());
  for (const RuntimeNativeDecoderLayerWeights& l : plan.layer_weights) {
    KELVO_ASSIGN_OR_RETURN(Array attention_norm, session_typed(l.attention_norm, t, s));
    KELVO_ASSIGN_OR_RETURN(Array ffn_norm, session_typed(l.ffn_norm, t, s));
    KELVO_ASSIGN_OR_RETURN(Array multiplier, session_typed(*l.ffn_multiplier, t, s));
    RuntimeNativeTypedLayer layer{std::move(attention_norm), std::move(ffn_norm), std::move(multiplier), {}};
    layer.matrices.reserve(7);
    // This order fixes the meaning of matrices[0] to matrices[6] for run_layer and
    // native_decoder_fused_layers. Change it in those places too, or weights will be swapped
    // without an error when their shapes agree.
    for (const auto* w : {&l.wq, &l.wk, &l.wv, &l.wo, &l.w1, &l.w3, &l.w2}) {
      KELVO_ASSIGN_OR_RETURN(QuantizedMatrix m, session_typed(*q4(*w), t, s));
      layer.matrices.push_back(std::move(m));
    }
    out->layers.push_back(std::move(layer));
  }
  // Evaluated here, once: the copies' memory is the plan's from now on.
  std::vector<const Array*> all{&out->embedding.scales(), &out->embedding.biases(), &out->head.scales(),
                                &out->head.biases(), &out->final_norm};
  // The pointers reach into the layer vectors, so they are gathered after the last push_back;
  // growth of a vector could otherwise leave them dangling.
  for (const RuntimeNativeTypedLayer& l : out->layers) {
    all.insert(all.end(), {&l.attention_norm, &l.ffn_norm, &l.ffn_multiplier});
    for (const QuantizedMatrix& m : l.matrices) all.insert(all.end(), {&m.scales(), &m.biases()});
  }
  // MLX arrays are lazy. Without this the conversions would stay pending and their cost would fall
  // on the first call that uses the plan.
  KELVO_TRY(Array::eval_many(all));
  return Typed(std::move(out));
}

}  // namespace

// Loads each layer's weights, checks that the layers agree with each other and with the head
// counts, and computes each one's scratch offsets and multiplier. Any failure returns an error and
// no partial plan.
kelvo::Result<RuntimeNativeDecoderPlan> build_native_decoder_plan(MlxRealtimeRuntime& rt, uint64_t layers,
                                                                  uint64_t delay_tokens, kelvo_mlx::DType dtype,
                                                                  const Stream& s) {
  if (layers == 0) return kelvo::Error::msg("native decoder plan requires at least one decoder layer");
  KELVO_ASSIGN_OR_RETURN(Array final_norm, rt.load_array("decoder.norm.weight"));
  // The output head is loaded as a linear layer under the token embedding's name, so the same
  // stored weight serves both ends of the decoder.
  KELVO_ASSIGN_OR_RETURN(RuntimeQuantizedLinearWeight head, rt.load_quantized_linear("decoder.tok_embeddings"));
  KELVO_ASSIGN_OR_RETURN(RuntimeQuantizedEmbeddingWeight embedding, rt.load_quantized_embedding());
  KELVO_ASSIGN_OR_RETURN(const HeadDims dims, head_dims(rt));
  std::optional<int32_t> head_dim = dims.head_dim;
  int32_t hidden_expected = 0;
  int32_t ffn_expected = 0;
  std::vector<RuntimeNativeDecoderLayerWeights> layer_weights;
  layer_weights.reserve(layers);
  for (uint64_t i = 0; i < layers; ++i) {
    KELVO_ASSIGN_OR_RETURN(Array attention_norm, rt.load_array(layer_name(i, "attention_norm.weight")));
    KELVO_ASSIGN_OR_RETURN(Array ffn_norm, rt.load_array(layer_name(i, "ffn_norm.weight")));
    KELVO_ASSIGN_OR_RETURN(RuntimeQuantizedLinearWeight wq, rt.load_quantized_linear(layer_name(i, "attention.wq")));
    KELVO_ASSIGN_OR_RETURN(RuntimeQuantizedLinearWeight wk, rt.load_quantized_linear(layer_name(i, "attention.wk")));
    KELVO_ASSIGN_OR_RETURN(RuntimeQuantizedLinearWeight wv, rt.load_quantized_linear(layer_name(i, "attention.wv")));
    KELVO_ASSIGN_OR_RETURN(RuntimeQuantizedLinearWeight wo, rt.load_quantized_linear(layer_name(i, "attention.wo")));
    KELVO_ASSIGN_OR_RETURN(RuntimeQuantizedLinearWeight w1, rt.load_quantized_linear(layer_name(i, "feed_forward_w1")));
    KELVO_ASSIGN_OR_RETURN(RuntimeQuantizedLinearWeight w3, rt.load_quantized_linear(layer_name(i, "feed_forward_w3")));
    KELVO_ASSIGN_OR_RETURN(RuntimeQuantizedLinearWeight w2, rt.load_quantized_linear(layer_name(i, "feed_forward_w2")));
    KELVO_ASSIGN_OR_RETURN(const int32_t hidden, last_dim(attention_norm, "native decoder attention norm shape mismatch"));
    // Layer 0 sets the hidden and ffn widths. Later layers must match, because a single session is
    // sized for the whole stack.
    if (i == 0) hidden_expected = hidden;
    if (hidden != hidden_expected) {
      return kelvo::Error::msg("native decoder hidden dim mismatch at layer " + std::to_string(i) + ": got " +
                               std::to_string(hidden) + ", expected " + std::to_string(hidden_expected));
    }
    const int32_t ffn = w1.out_dim;
    if (i == 0) ffn_expected = ffn;
    if (ffn != ffn_expected) {
      return kelvo::Error::msg("native decoder ffn dim mismatch at layer " + std::to_string(i) + ": got " +
                               std::to_string(ffn) + ", expected " + std::to_string(ffn_expected));
    }
    // If head_dim is not configured, layer 0's query width fixes it and later layers are held to
    // that value. With 32 heads, 8 key/value heads and a query width of 4096 it becomes 128, so k
    // and v must be 1024 wide.
    if (!head_dim) head_dim = derived_head_dim(dims, wq.out_dim);
    if (wq.out_dim != dims.n_heads * *head_dim || wk.out_dim != dims.n_kv_heads * *head_dim ||
        wv.out_dim != dims.n_kv_heads * *head_dim) {
      return kelvo::Error::msg("native decoder attention projection shape mismatch at layer " + std::to_string(i));
    }
    // The multiplier depends on delay_tokens and dtype, which is why native_plan_reusable compares
    // both. It may be empty, and then run_layer takes the stepwise path.
    KELVO_ASSIGN_OR_RETURN(std::optional<Array> multiplier, decoder_ada_multiplier(rt, i, hidden, delay_tokens, dtype, s));
    const ScratchOffsets off = scratch_offsets(hidden, wq.out_dim, wk.out_dim, ffn);
    layer_weights.push_back(RuntimeNativeDecoderLayerWeights{std::move(wq), std::move(wk), std::move(wv), std::move(wo),
                                                             std::move(w1), std::move(w3), std::move(w2),
                                                             std::move(multiplier), std::move(attention_norm),
                                                             std::move(ffn_norm), hidden, off.q, off.k, off.v, off.up});
  }
  // last_dim has already refused a hidden width of zero, so in practice this catches an ffn width
  // of zero.
  if (hidden_expected == 0 || ffn_expected == 0) return kelvo::Error::msg("native decoder plan dimensions are invalid");
  RuntimeNativeDecoderPlan plan{std::move(head),
                                  std::move(embedding),
                                  std::move(layer_weights),
                                  std::move(final_norm),
                                  layers,
                                  delay_tokens,
                                  dims.n_heads,
                                  dims.n_kv_heads,
                                  *head_dim,
                                  hidden_expected,
                                  ffn_expected,
                                  kRmsNormEps,
                                  rope_theta(rt),
                                  dtype,
                                  nullptr};
  // Comes last because the typed copies are made from the finished plan.
  KELVO_ASSIGN_OR_RETURN(plan.typed, native_typed_weights(plan, s));
  return plan;
}

// Sizes a session from the final norm and layer 0 alone, without building a plan. Agreement
// between the layers is checked by build_native_decoder_plan, not here.
kelvo::Result<kelvo_mlx::NativeDecoderSessionConfig> native_decoder_session_config(MlxRealtimeRuntime& rt,
                                                                                   uint64_t layers,
                                                                                   uint64_t max_tokens) {
  if (layers == 0) return kelvo::Error::msg("native decoder session config requires nonzero sizes");
  KELVO_ASSIGN_OR_RETURN(const Array norm, rt.load_array("decoder.norm.weight"));
  KELVO_ASSIGN_OR_RETURN(const int32_t hidden, last_dim(norm, "decoder.norm.weight shape is invalid"));
  KELVO_ASSIGN_OR_RETURN(const RuntimeQuantizedLinearWeight w1, rt.load_quantized_linear("decoder.layers.0.feed_forward_w1"));
  KELVO_ASSIGN_OR_RETURN(const RuntimeQuantizedLinearWeight wq, rt.load_quantized_linear("decoder.layers.0.attention.wq"));
  KELVO_ASSIGN_OR_RETURN(const RuntimeQuantizedLinearWeight wk, rt.load_quantized_linear("decoder.layers.0.attention.wk"));
  KELVO_ASSIGN_OR_RETURN(const HeadDims dims, head_dims(rt));
  const int32_t head_dim = derived_head_dim(dims, wq.out_dim);
  if (wq.out_dim != dims.n_heads * head_dim || wk.out_dim != dims.n_kv_heads * head_dim) {
    return kelvo::Error::msg("native decoder attention dims mismatch: wq=" + std::to_string(wq.out_dim) +
                             ", wk=" + std::to_string(wk.out_dim) + ", n_heads=" + std::to_string(dims.n_heads) +
                             ", n_kv_heads=" + std::to_string(dims.n_kv_heads) +
                             ", head_dim=" + std::to_string(head_dim));
  }
  // max_tokens is clamped before narrowing, so a huge request becomes INT32_MAX instead of a
  // negative capacity.
  return kelvo_mlx::NativeDecoderSessionConfig{static_cast<int32_t>(layers),
                                               dims.n_heads,
                                               dims.n_kv_heads,
                                               head_dim,
                                               hidden,
                                               w1.out_dim,
                                               static_cast<int32_t>(std::min<uint64_t>(max_tokens, INT32_MAX)),
                                               switches::native_decoder_session_dtype()};
}

// Gives the fused calls one entry per layer, in layer order. The entries hold pointers into the
// plan or its typed copies, so the plan must outlive the list and keep its layers unchanged.
kelvo::Result<std::vector<kelvo_mlx::NativeDecoderFusedLayer>> native_decoder_fused_layers(
    const RuntimeNativeDecoderPlan& plan) {
  std::vector<kelvo_mlx::NativeDecoderFusedLayer> out;
  out.reserve(plan.layer_weights.size());
  for (size_t i = 0; i < plan.layer_weights.size(); ++i) {
    const RuntimeNativeDecoderLayerWeights& l = plan.layer_weights[i];
    // The fused call needs a multiplier in each layer. Prefill tests this beforehand so that it
    // can return false; prewarm passes the error on.
    if (!l.ffn_multiplier) return kelvo::Error::msg("native fused token requires decoder ada multiplier");
    const QuantizedMatrix *q = q4(l.wq), *k = q4(l.wk), *v = q4(l.wv), *o = q4(l.wo), *g = q4(l.w1), *u = q4(l.w3),
                          *dn = q4(l.w2);
    if (!q || !k || !v || !o || !g || !u || !dn) return not_affine();
    const Array *attention_norm = &l.attention_norm, *ffn_norm = &l.ffn_norm, *multiplier = &*l.ffn_multiplier;
    // Swaps in the converted arrays where they exist, which spares the native calls the
    // conversion. The offsets below still come from the plan, since conversion does not change
    // shapes.
    if (plan.typed && i < plan.typed->layers.size()) {
      const RuntimeNativeTypedLayer& t = plan.typed->layers[i];
      attention_norm = &t.attention_norm;
      ffn_norm = &t.ffn_norm;
      multiplier = &t.ffn_multiplier;
      q = &t.matrices[0], k = &t.matrices[1], v = &t.matrices[2], o = &t.matrices[3];
      g = &t.matrices[4], u = &t.matrices[5], dn = &t.matrices[6];
    }
    // The numbers after the weights are the scratch offsets in run_layer's order: q, k, v,
    // attention projection, gate, up, activation, down.
    out.push_back(kelvo_mlx::NativeDecoderFusedLayer{attention_norm, ffn_norm, multiplier, q, k, v, o, g, u, dn,
                                                     l.q_offset, l.k_offset, l.v_offset, 0, l.hidden_dim,
                                                     l.up_offset, l.hidden_dim, 0});
  }
  return out;
}

// Runs one whole token through a temporary session, so that first-use costs are paid before real
// input arrives. The plan itself is not changed.
kelvo::Status prewarm_native_decoder_plan(bool window_set, uint64_t window_tokens, const RuntimeNativeDecoderPlan& plan,
                                          const Stream& s) {
  // A window that is set to 0 still gives a capacity of 1, as the token below needs a cache slot
  // to write. An unset window gives 384.
  const uint64_t capacity = window_set ? std::max<uint64_t>(window_tokens, 1) : kPrewarmCapacity;
  const kelvo_mlx::NativeDecoderSessionConfig cfg{static_cast<int32_t>(plan.layers),
                                                  plan.n_heads,
                                                  plan.n_kv_heads,
                                                  plan.head_dim,
                                                  plan.hidden_dim,
                                                  plan.ffn_dim,
                                                  static_cast<int32_t>(std::min<uint64_t>(capacity, INT32_MAX)),
                                                  plan.dtype};
  // The session and the zero state are freed on every return.
  KELVO_ASSIGN_OR_RETURN(kelvo_mlx::NativeDecoderSession session, kelvo_mlx::NativeDecoderSession::create(cfg, s));
  KELVO_ASSIGN_OR_RETURN(const Array zero, Array::zeros({1, plan.hidden_dim}, plan.dtype, s));
  // A zero hidden state in slot 0 is enough, because the resulting token is thrown away.
  KELVO_TRY(session.load_hidden(zero, 0, s));
  KELVO_ASSIGN_OR_RETURN(const auto fused, native_decoder_fused_layers(plan));
  const QuantizedMatrix* head = q4(plan.head);
  if (!head) return not_affine();
  kelvo_mlx::NativeTokenPosition pos;
  pos.input_slot = 0;
  pos.output_slot = 1;
  // One token of context, written to cache slot 0 at rotary position 0.
  pos.seq_len = 1;
  pos.write_idx = 0;
  pos.n_heads = plan.n_heads;
  pos.n_kv_heads = plan.n_kv_heads;
  pos.head_dim = plan.head_dim;
  pos.rope_offset = 0;
  pos.rope_base = plan.rope_theta;
  pos.rope_scale = 1.0f;
  pos.attention_scale = 1.0f / std::sqrt(static_cast<float>(plan.head_dim));
  pos.eps = plan.rms_norm_eps;
  KELVO_ASSIGN_OR_RETURN(const kelvo_mlx::NativeGreedyToken t,
                         kelvo_mlx::fused_token_from_loaded_hidden(
                             session, fused, pos, plan.typed ? plan.typed->final_norm : plan.final_norm,
                             plan.typed ? plan.typed->head : *head, s));
  (void)t;
  // Waits for the stream's work to finish, so that the warm-up is complete on return and does not
  // run into the first real step.
  KELVO_TRY(s.synchronize());
  return kelvo::ok_status();
}

// Runs a single layer without a plan, looking up its weights and multiplier again on each call.
// The caller steps through the layers itself and chooses input_slot; the result is in slot 1.
kelvo::Status native_decoder_layer_step_scaffold(MlxRealtimeRuntime& rt, kelvo_mlx::NativeDecoderSession& session,
                                                 uint64_t layer, int32_t input_slot, int32_t position,
                                                 int32_t context_tokens, uint64_t delay_tokens, const Stream& s) {
  KELVO_ASSIGN_OR_RETURN(const Array attention_norm, rt.load_array(layer_name(layer, "attention_norm.weight")));
  KELVO_ASSIGN_OR_RETURN(const Array ffn_norm, rt.load_array(layer_name(layer, "ffn_norm.weight")));
  KELVO_ASSIGN_OR_RETURN(const auto wq, rt.load_quantized_linear(layer_name(layer, "attention.wq")));
  KELVO_ASSIGN_OR_RETURN(const auto wk, rt.load_quantized_linear(layer_name(layer, "attention.wk")));
  KELVO_ASSIGN_OR_RETURN(const auto wv, rt.load_quantized_linear(layer_name(layer, "attention.wv")));
  KELVO_ASSIGN_OR_RETURN(const auto wo, rt.load_quantized_linear(layer_name(layer, "attention.wo")));
  KELVO_ASSIGN_OR_RETURN(const auto w1, rt.load_quantized_linear(layer_name(layer, "feed_forward_w1")));
  KELVO_ASSIGN_OR_RETURN(const auto w3, rt.load_quantized_linear(layer_name(layer, "feed_forward_w3")));
  KELVO_ASSIGN_OR_RETURN(const auto w2, rt.load_quantized_linear(layer_name(layer, "feed_forward_w2")));
  const auto shape = attention_norm.shape();
  if (shape.empty()) return kelvo::Error::msg("native decoder attention norm shape mismatch");
  const int32_t hidden = shape.back();
  KELVO_ASSIGN_OR_RETURN(const HeadDims dims, head_dims(rt));
  const int32_t head_dim = derived_head_dim(dims, wq.out_dim);
  // k and v must be equally wide because scratch_offsets takes one kv width for both.
  if (wq.out_dim != dims.n_heads * head_dim || wk.out_dim != dims.n_kv_heads * head_dim || wv.out_dim != wk.out_dim) {
    return kelvo::Error::msg("native decoder attention projection shape mismatch");
  }
  KELVO_ASSIGN_OR_RETURN(const std::optional<Array> multiplier,
                         decoder_ada_multiplier(rt, layer, hidden, delay_tokens,
                                                switches::native_decoder_session_dtype(), s));
  const ScratchOffsets off = scratch_offsets(hidden, wq.out_dim, wk.out_dim, w1.out_dim);
  const LayerRefs refs{attention_norm, ffn_norm, multiplier, wq, wk, wv, wo, w1, w3, w2,
                       hidden, off.q, off.k, off.v, off.up};
  // `position` is passed twice, as the cache slot to write and as the rotary offset, so here the
  // cache index follows the token position directly. No typed copies are passed.
  return run_layer(session, refs, layer, input_slot, position, context_tokens, position, dims.n_heads,
                   dims.n_kv_heads, head_dim, rope_theta(rt), s);
}

// Expects the token's hidden state in slot 0. The caller gives write_slot and position separately,
// so the cache slot may differ from the absolute position.
kelvo::Result<kelvo_mlx::NativeGreedyToken> native_decoder_prebound_token_from_loaded_hidden(
    kelvo_mlx::NativeDecoderSession& session, const RuntimeNativeDecoderPlan& plan, int32_t write_slot,
    int32_t context_tokens, int32_t position, const Stream& s) {
  for (size_t i = 0; i < plan.layer_weights.size(); ++i) {
    const RuntimeNativeDecoderLayerWeights& l = plan.layer_weights[i];
    const LayerRefs refs{l.attention_norm, l.ffn_norm, l.ffn_multiplier, l.wq, l.wk, l.wv, l.wo, l.w1, l.w3, l.w2,
                         l.hidden_dim, l.q_offset, l.k_offset, l.v_offset, l.up_offset};
    // Typed copies are used just for layers that have a multiplier, as run_layer reads them on
    // that path alone.
    const RuntimeNativeTypedLayer* typed =
        plan.typed && l.ffn_multiplier && i < plan.typed->layers.size() ? &plan.typed->layers[i] : nullptr;
    // Layer 0 reads the loaded state from slot 0 and the others read slot 1. With three layers the
    // slots go 0 to 1, 1 to 1, 1 to 1.
    KELVO_TRY(run_layer(session, refs, i, i == 0 ? 0 : 1, write_slot, context_tokens, position, plan.n_heads,
                        plan.n_kv_heads, plan.head_dim, plan.rope_theta, s, typed));
  }
  const QuantizedMatrix* head = q4(plan.head);
  if (!head) return not_affine();
  const Array* final_norm = &plan.final_norm;
  // Head and final norm are switched together, so both are in the session's type.
  if (plan.typed) head = &plan.typed->head, final_norm = &plan.typed->final_norm;
  // Normalizes slot 1 into scratch offset 0, where the argmax then reads it. The value returned by
  // the norm call is handed on to the argmax.
  KELVO_ASSIGN_OR_RETURN(const int32_t h, session.rms_norm_hidden_to_scratch(*final_norm, 1, 0, plan.rms_norm_eps, s));
  KELVO_ASSIGN_OR_RETURN(const kelvo_mlx::NativeGreedyToken t, session.q4_argmax_scratch(*head, h, 0, s));
  return t;
}

// Feeds a run of tokens with their audio through the fused layers. A false from the checks below
// means that the plan does not suit this path and that the session has not been touched; a matrix
// that is not affine is an error instead.
kelvo::Result<bool> native_decoder_prefill(kelvo_mlx::NativeDecoderSession& session,
                                           const RuntimeNativeDecoderPlan& plan,
                                           std::span<const int32_t> tokens, uint64_t first_position,
                                           const Array& audio, const Stream& s) {
  const auto* embedding = std::get_if<QuantizedMatrix>(&plan.embedding.matrix);
  if (!embedding) return false;
  // Checked before the fused list is built, which would report the same condition as an error.
  for (const RuntimeNativeDecoderLayerWeights& l : plan.layer_weights) {
    if (!l.ffn_multiplier) return false;
  }
  KELVO_ASSIGN_OR_RETURN(const auto layers, native_decoder_fused_layers(plan));
  // The original embedding was needed for the type check above; the typed copy replaces it for the
  // actual lookup.
  if (plan.typed) embedding = &plan.typed->embedding;
  // The floats run_layer gives each step.
  kelvo_mlx::NativeGenerateRequest req;
  req.start_position = first_position;
  req.n_heads = plan.n_heads;
  req.n_kv_heads = plan.n_kv_heads;
  req.head_dim = plan.head_dim;
  req.rope_base = plan.rope_theta;
  req.rope_scale = 1.0f;
  req.attention_scale = 1.0f / std::sqrt(static_cast<float>(plan.head_dim));
  req.eps = kRmsNormEps;
  return kelvo_mlx::prefill_fused_tokens(session, req, tokens, *embedding, audio, layers, s).into_result();
}

// A plan can be kept when the inputs that shaped it are unchanged: the layer count, the delay
// behind the multipliers and the type of the typed copies. The vector size is compared as well, so
// a plan with a different number of layers in it is not taken.
bool native_plan_reusable(const RuntimeNativeDecoderPlan& plan, uint64_t layers, uint64_t delay_tokens,
                          kelvo_mlx::DType dtype) {
  return plan.layers == layers && plan.layer_weights.size() == layers && plan.delay_tokens == delay_tokens &&
         plan.dtype == dtype;
}

// Chooses how many cache slots a session gets. A ring cache on the plan path reuses its slots and
// needs no room for the full output; otherwise prefix, output and one extra slot must fit.
uint64_t native_decoder_capacity(bool plan_path, bool ring_cache, std::optional<uint64_t> window, uint64_t prefix,
                                 uint64_t max_tokens) {
  // Stops at UINT64_MAX instead of wrapping, since a wrapped sum would give a tiny capacity for a
  // huge request.
  const auto sat_add = [](uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; };
  // The prefix plus one token must fit even if the window is smaller: with a window of 375, a
  // prefix of 100 gives 375 and a prefix of 500 gives 501. A window of 0 does not count as a ring
  // and falls through.
  if (plan_path && ring_cache && window && *window > 0) return std::max(sat_add(prefix, 1), *window);
  const uint64_t needed = sat_add(sat_add(prefix, max_tokens), 1);
  // The window, or 2048 without one, is a lower bound and not a limit. With no window, prefix 100
  // and 500 tokens need 601 and get 2048, while prefix 2000 and 500 tokens get 2501.
  return std::max(needed, window ? *window : uint64_t{2048});
}

}  // namespace mlx_voxtral_realtime::darsk_backend
