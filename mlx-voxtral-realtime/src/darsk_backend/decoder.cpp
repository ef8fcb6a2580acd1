/*
 * Runs the transformer decoder on MLX: token rows with audio added go through the layers'
 * attention and gated feed-forward, and come out as logits and one argmax id per row. Both stack
 * entry points go through run_stack, which hands the hidden rows from layer to layer and gathers a
 * new cache list; the old caches are taken as const, and the caller replaces them with the
 * returned ones. MLX arrays are lazy, so the code mainly builds a graph that is computed when
 * something evaluates it or reads it to the host. Weights, cached multipliers, folded norms and
 * timing counters live in the runtime that is passed along. Profiling evaluates after each part so
 * that its time can be told apart.
 */
#include "mlx_voxtral_realtime/darsk_backend/decoder.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "kelvo_mlx/native_entry.h"
#include "mlx_voxtral_realtime/darsk_backend/switches.h"

namespace mlx_voxtral_realtime::darsk_backend {

using kelvo_mlx::Array;
using kelvo_mlx::AttentionMask;
using kelvo_mlx::DType;
using kelvo_mlx::Stream;

namespace {

using Clock = std::chrono::steady_clock;

// Lazy arrays make this the time of graph building alone, unless the results are evaluated before
// the call; the profiling blocks below therefore evaluate first and read the clock second.
uint64_t elapsed_us(Clock::time_point start) {
  const auto d = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
  return d < 0 ? 0 : static_cast<uint64_t>(d);
}

// MLX takes slice bounds and rotary offsets as int32_t. A larger value sticks at 2147483647 and
// does not wrap to a negative position.
int32_t clamp_i32(uint64_t n) {
  return static_cast<int32_t>(std::min<uint64_t>(n, std::numeric_limits<int32_t>::max()));
}

// The test is turned round so that it cannot overflow itself: for a = UINT64_MAX - 1 and b = 3, a
// exceeds UINT64_MAX - 3 and the result is UINT64_MAX.
uint64_t add_saturating(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

std::string layer_prefix(uint64_t layer) { return "decoder.layers." + std::to_string(layer) + "."; }

// A null last serves parts that keep only totals. The per-layer vector grows on demand: recording
// layer 5 into an empty one makes six entries, the first five being zero.
void record(uint64_t* last, uint64_t& total, std::vector<uint64_t>& by_layer, uint64_t layer, uint64_t us) {
  if (last != nullptr) *last = us;
  saturating_add(total, us);
  if (by_layer.size() < layer + 1) by_layer.resize(layer + 1, 0);
  saturating_add(by_layer[layer], us);
}

kelvo::Status eval_all(const std::vector<const Array*>& arrays) {
  KELVO_TRY(Array::eval_many(arrays));
  return kelvo::ok_status();
}

kelvo::Result<Array> project(MlxRealtimeRuntime& rt, const std::string& name, const Array& x,
                             const Stream& s) {
  KELVO_ASSIGN_OR_RETURN(RuntimeQuantizedLinearWeight w, rt.load_quantized_linear(name));
  return w.project(x, s);
}

// The audio rows [position, position + count) converted to x's type and added to x.
kelvo::Result<Array> add_audio_rows(Array x, const Array& audio, uint64_t position, int32_t count,
                                    const Stream& s) {
  const auto a = audio.shape();
  // The caller must have checked that the rows exist; the single-token path below does so before
  // calling with a count of 1.
  const auto p = clamp_i32(position);
  KELVO_ASSIGN_OR_RETURN(Array rows, audio.slice({p, 0}, {p + count, a[1]}, {1, 1}, s));
  KELVO_ASSIGN_OR_RETURN(const DType type, x.dtype());
  // Without the cast, adding float32 audio to a narrower x would widen the sum and everything
  // computed from it.
  KELVO_ASSIGN_OR_RETURN(Array cast, rows.astype(type, s));
  KELVO_ASSIGN_OR_RETURN(Array sum, x.add(cast, s));
  return sum.contiguous(false, s).into_result();
}

// The additive mask of a multi-row step over a concat-grown cache: row r is the query at cache
// index p0 + r, p0 = max(L - T, 0); keys after it are hidden, and with an emulated window w so
// are keys older than its own position minus w - 1.
kelvo::Result<Array> multi_row_mask(int32_t t, int32_t l, std::optional<uint64_t> window, DType type,
                                    const Stream& s) {
  // With 3 new rows and 5 keys in all, p0 is 2: row 0 sees keys 0 to 2 and row 2 sees keys 0 to 4.
  // With a window of 2, row 2 sits at q = 4 and hides the keys below 4 + 1 - 2 = 3, so it sees
  // keys 3 and 4.
  const int64_t p0 = std::max<int64_t>(static_cast<int64_t>(l) - t, 0);
  const float ninf = -std::numeric_limits<float>::infinity();
  std::vector<float> m(static_cast<size_t>(t) * static_cast<size_t>(l), 0.0f);
  for (int64_t r = 0; r < t; ++r) {
    const int64_t q = p0 + r;
    for (int64_t j = 0; j < l; ++j) {
      bool hidden = j > q;
      if (window) {
        // At least 1, so that a row can see itself and softmax has one finite score; at most
        // INT32_MAX, so that the signed subtraction stays in range.
        const int64_t w = static_cast<int64_t>(std::min<uint64_t>(std::max<uint64_t>(*window, 1), INT32_MAX));
        hidden = hidden || j < q + 1 - w;
      }
      if (hidden) m[static_cast<size_t>(r * l + j)] = ninf;
    }
  }
  // Filled on the host in float32, where -infinity is easy to write, then cast to the query type
  // that the attention call works in.
  KELVO_ASSIGN_OR_RETURN(Array mask, Array::from_f32_slice(m, {t, l}));
  return mask.astype(type, s).into_result();
}

// RMSNorm(h) ⊙ ffn_norm ⊙ multiplier, in the folded form (the multiplier multiplied into a cached
// copy of the norm weight) or the plain one.
kelvo::Result<Array> ffn_norm_with_multiplier(MlxRealtimeRuntime& rt, uint64_t layer, const Array& h,
                                              uint64_t delay_tokens, const Stream& s) {
  const auto hs = h.shape();
  const int32_t dim = hs.size() >= 2 ? hs[1] : 0;
  const std::string norm_name = layer_prefix(layer) + "ffn_norm.weight";
  // RMSNorm multiplies by its weight last, so norm(h) * w * m equals norm(h) * (w * m) up to
  // rounding. Folding m into w saves one multiplication per layer and step.
  if (switches::fold_decoder_ada_into_ffn_norm_enabled() && dim >= 1) {
    KELVO_ASSIGN_OR_RETURN(const DType type, h.dtype());
    // The key holds everything the folded weight depends on, including the element type. A hit
    // skips loading both the norm weight and the multiplier.
    const std::string key = "folded_ffn_norm:" + decoder_ada_multiplier_key(layer, dim, delay_tokens, type);
    if (auto it = rt.derived_array_cache.find(key); it != rt.derived_array_cache.end()) {
      return h.rms_norm(it->second, kDecoderNormEps, s).into_result();
    }
    KELVO_ASSIGN_OR_RETURN(std::optional<Array> m,
                           decoder_ada_multiplier(rt, layer, dim, delay_tokens, type, s));
    KELVO_ASSIGN_OR_RETURN(Array norm, rt.load_array(norm_name));
    // A layer without conditioning weights uses the plain norm, and nothing is stored for it.
    if (!m) return h.rms_norm(norm, kDecoderNormEps, s).into_result();
    KELVO_ASSIGN_OR_RETURN(Array norm_typed, norm.astype(type, s));
    // The multiplier has shape {1, dim}, while rms_norm takes a one-dimensional weight.
    KELVO_ASSIGN_OR_RETURN(Array flat, m->reshape({dim}, s));
    KELVO_ASSIGN_OR_RETURN(Array product, norm_typed.multiply(flat, s));
    KELVO_ASSIGN_OR_RETURN(Array folded, product.contiguous(false, s));
    // Starts the computation now, so that the array kept in the cache becomes a finished value and
    // not a graph that later steps carry along.
    KELVO_TRY(Array::async_eval_many({&folded}));
    KELVO_ASSIGN_OR_RETURN(Array stored, folded.try_clone());
    rt.derived_array_cache.insert_or_assign(key, std::move(stored));
    return h.rms_norm(folded, kDecoderNormEps, s).into_result();
  }
  KELVO_ASSIGN_OR_RETURN(Array norm, rt.load_array(norm_name));
  KELVO_ASSIGN_OR_RETURN(Array x, h.rms_norm(norm, kDecoderNormEps, s));
  const auto xs = x.shape();
  KELVO_ASSIGN_OR_RETURN(const DType type, x.dtype());
  // Here the {1, dim} multiplier broadcasts over all rows after the norm; a missing one leaves the
  // normed rows as they are.
  KELVO_ASSIGN_OR_RETURN(std::optional<Array> m, decoder_ada_multiplier(rt, layer, xs.size() >= 2 ? xs[1] : 0,
                                                                        delay_tokens, type, s));
  if (!m) return x;
  return x.multiply(*m, s).into_result();
}

// What both entry points need from one pass. The arrays may still be lazy, so each entry point
// decides whether to read them; logits_start is taken before the head so that the caller can close
// the measurement.
struct StackCore {
  Array logits;
  Array ids;
  Array finite;  // all_finite of the logits, a separate branch off them
  std::vector<int32_t> hidden_shape;
  std::vector<int32_t> normed_shape;
  std::vector<DecoderKvCache> caches;
  Clock::time_point logits_start;
};

// Null caches mean a first pass over a prefix; otherwise there must be exactly one cache per
// layer, matched by index. The result carries a new cache for each layer, and the caller's list is
// left unchanged, so a failed step does not spoil it.
kelvo::Result<StackCore> run_stack(MlxRealtimeRuntime& rt, uint64_t layer_count, Array hidden,
                                   const std::vector<DecoderKvCache>* caches, uint64_t delay_tokens,
                                   uint64_t offset, std::optional<uint64_t> window, const Stream& s) {
  if (layer_count == 0) return kelvo::Error::msg("decoder layer_count must be greater than zero");
  if (caches != nullptr && caches->size() != layer_count) {
    return kelvo::Error::msg("decoder KV cache layer count mismatch: got " + std::to_string(caches->size()) +
                             ", expected " + std::to_string(layer_count));
  }
  const bool profiling = switches::decoder_op_profiling_enabled();
  const std::optional<uint64_t> eval_every = switches::decoder_layer_eval_interval();
  std::vector<DecoderKvCache> fresh;
  fresh.reserve(layer_count);
  for (uint64_t l = 0; l < layer_count; ++l) {
    const DecoderKvCache* old = caches != nullptr ? &(*caches)[l] : nullptr;
    KELVO_ASSIGN_OR_RETURN(DecoderLayerOutput out,
                           decoder_layer_output_from_hidden_with_cache(rt, l, std::move(hidden), old,
                                                                       delay_tokens, offset, window, s));
    hidden = std::move(out.hidden);
    fresh.push_back(std::move(out.cache));
    // Limits how large the pending graph grows: an interval of 4 with 10 layers evaluates after
    // layers 4 and 8, and the rest waits for a later read. Profiling skips this because each layer
    // then evaluates its own output.
    if (!profiling && eval_every && *eval_every > 0 && (l + 1) % *eval_every == 0) {
      KELVO_TRY(eval_all({&hidden}));
    }
  }
  const Clock::time_point logits_start = Clock::now();
  std::vector<int32_t> hidden_shape = hidden.shape();
  KELVO_ASSIGN_OR_RETURN(Array norm, rt.load_array("decoder.norm.weight"));
  KELVO_ASSIGN_OR_RETURN(Array normed, hidden.rms_norm(norm, kDecoderNormEps, s));
  // The output head is the input embedding table, used as a projection.
  KELVO_ASSIGN_OR_RETURN(Array logits, project(rt, "decoder.tok_embeddings", normed, s));
  // Axis 1 must be the vocabulary for the argmax below, which yields one id per input row.
  if (logits.ndim() != 2) {
    return kelvo::Error::msg("decoder logits shape mismatch: " + shape_text(logits.shape()));
  }
  KELVO_ASSIGN_OR_RETURN(Array ids, logits.argmax_axis(1, false, s));
  KELVO_ASSIGN_OR_RETURN(Array finite, logits.all_finite(s));
  std::vector<int32_t> normed_shape = normed.shape();
  return StackCore{std::move(logits),       std::move(ids),   std::move(finite), std::move(hidden_shape),
                   std::move(normed_shape), std::move(fresh), logits_start};
}

// Acts on an interval of exactly 1, where caches are evaluated after each stack run so that their
// appends do not pile up as a lazy graph. For any other interval this does nothing.
kelvo::Status eval_caches_when_every_token(const std::vector<DecoderKvCache>& caches) {
  const auto interval = switches::decoder_cache_eval_interval();
  if (interval && *interval == 1) return eval_decoder_caches(caches);
  return kelvo::ok_status();
}

}  // namespace

// ---- Head geometry and constants

kelvo::Result<DecoderHeadGeometry> resolve_decoder_head_geometry(
    const std::optional<config::ModelConfigSummary>& summary, int32_t q_dim, int32_t k_dim) {
  auto as_i32 = [](uint64_t v) { return static_cast<int32_t>(v); };
  int32_t head_dim = 128;
  int32_t n_heads = 0;
  int32_t n_kv_heads = 0;
  // Captures by reference, so the message shows the values reached when the check failed, not the
  // starting ones.
  auto invalid = [&] {
    return kelvo::Error::msg("invalid decoder attention dims: q_dim=" + std::to_string(q_dim) +
                             ", k_dim=" + std::to_string(k_dim) + ", n_heads=" + std::to_string(n_heads) +
                             ", n_kv_heads=" + std::to_string(n_kv_heads) +
                             ", head_dim=" + std::to_string(head_dim));
  };
  // Without a config, heads of 128 are assumed: a q_dim of 4096 gives 32 heads and a k_dim of 1024
  // gives 8 key/value heads.
  if (!summary) {
    n_heads = q_dim / head_dim;
    n_kv_heads = k_dim / head_dim;
  } else {
    // A configured head size wins over one derived from the head count. A head count of 0 is not
    // divided by; it is copied below and then rejected by the check for values under 1.
    if (summary->head_dim) {
      head_dim = as_i32(*summary->head_dim);
    } else if (summary->n_heads && as_i32(*summary->n_heads) != 0) {
      head_dim = q_dim / as_i32(*summary->n_heads);
    }
    if (summary->n_heads) n_heads = as_i32(*summary->n_heads);
    if (summary->n_kv_heads) n_kv_heads = as_i32(*summary->n_kv_heads);
    if (head_dim < 1) return invalid();  // before dividing by it
    if (!summary->n_heads) n_heads = q_dim / head_dim;
    if (!summary->n_kv_heads) n_kv_heads = k_dim / head_dim;
  }
  if (head_dim < 1 || n_heads < 1 || n_kv_heads < 1) return invalid();
  // Integer division above drops remainders, so the products are checked again: a q_dim of 4100
  // with heads of 128 gives 32 heads, 32 * 128 = 4096, and is rejected. The products use 64 bits
  // so that large config values cannot overflow.
  if (static_cast<int64_t>(n_heads) * head_dim != q_dim ||
      static_cast<int64_t>(n_kv_heads) * head_dim != k_dim) {
    return kelvo::Error::msg("decoder attention shape mismatch: q_dim=" + std::to_string(q_dim) +
                             ", k_dim=" + std::to_string(k_dim) + ", n_heads=" + std::to_string(n_heads) +
                             ", n_kv_heads=" + std::to_string(n_kv_heads) +
                             ", head_dim=" + std::to_string(head_dim));
  }
  return DecoderHeadGeometry{n_heads, n_kv_heads, head_dim};
}

float decoder_rope_base(const std::optional<config::ModelConfigSummary>& summary) {
  if (summary && summary->rope_theta) return *summary->rope_theta;
  return kDecoderDefaultRopeBase;
}

// Sinusoidal embedding of the delay: cosines fill the first half and sines the second, with
// frequencies falling from 1 towards 1/10000. For dim 4 and delay 6 the frequencies are 1 and
// 0.01, giving cos 6, cos 0.06, sin 6, sin 0.06. An odd dim leaves its last entry at 0.
std::vector<float> decoder_delay_embedding(int32_t dim, uint64_t delay_tokens) {
  std::vector<float> e(static_cast<size_t>(std::max(dim, 0)), 0.0f);
  const int32_t half = dim / 2;
  const float t = static_cast<float>(delay_tokens);
  for (int32_t i = 0; i < half; ++i) {
    const float f = std::pow(10000.0f, -static_cast<float>(i) / static_cast<float>(std::max(half, 1)));
    e[static_cast<size_t>(i)] = std::cos(f * t);
    e[static_cast<size_t>(half + i)] = std::sin(f * t);
  }
  return e;
}

// Names every input of the multiplier except the weights, so two delays or element types cannot
// share an entry. The folded norm cache builds its own key on this one.
std::string decoder_ada_multiplier_key(uint64_t layer, int32_t dim, uint64_t delay_tokens, DType dtype) {
  return std::to_string(layer) + ":" + std::to_string(dim) + ":" + std::to_string(delay_tokens) + ":" +
         kelvo_mlx::dtype_name(dtype);
}

// ---- Input rows

kelvo::Result<Array> decoder_embedding_rows_f32(const RuntimeQuantizedEmbeddingWeight& embedding,
                                                const std::vector<int32_t>& ids, const Stream& s) {
  // The matrix is a variant. The 4-bit form is handled row by row below; any other form goes
  // through the embedding's own lookup.
  const auto* q4 = std::get_if<kelvo_mlx::QuantizedMatrix>(&embedding.matrix);
  if (q4 == nullptr) {
    // FP8 codes times power-of-two scales are exact in any float type MLX dequantises into.
    KELVO_ASSIGN_OR_RETURN(Array rows, embedding.lookup(ids, s));
    return rows.astype(DType::Float32, s).into_result();
  }
  // MLX does not bounds-check gathered indices, so a bad id has to be caught on the host or it
  // would read outside the table.
  for (int32_t id : ids) {
    if (id < 0 || id >= embedding.vocab_size) {
      return kelvo::Error::msg("token id out of range: " + std::to_string(id));
    }
  }
  if (embedding.group_size < 1 || embedding.bits != 4) {
    return kelvo_mlx::MlxError::check("QuantizedMatrix::from_parts_q4_affine params").to_error();
  }
  // Picks the rows of the given ids from the packed weights, scales and biases with the same
  // index, so that just these rows are dequantised and not the whole vocabulary.
  KELVO_ASSIGN_OR_RETURN(Array index, Array::from_i32_slice(ids, {static_cast<int32_t>(ids.size())}));
  KELVO_ASSIGN_OR_RETURN(Array w, q4->weight().take_axis(index, 0, s));
  KELVO_ASSIGN_OR_RETURN(Array sc, q4->scales().take_axis(index, 0, s));
  KELVO_ASSIGN_OR_RETURN(Array bi, q4->biases().take_axis(index, 0, s));
  // Float32 scales and biases make the dequantised rows float32 and exact: dequantising into
  // bfloat16 rounds every value twice.
  KELVO_ASSIGN_OR_RETURN(Array sc32, sc.astype(DType::Float32, s));
  KELVO_ASSIGN_OR_RETURN(Array bi32, bi.astype(DType::Float32, s));
  // The picked rows form a small quantised matrix of their own, with the group size of the full
  // table, since grouping runs along a row and is unaffected by the choice of rows.
  KELVO_ASSIGN_OR_RETURN(kelvo_mlx::QuantizedMatrix rows,
                         kelvo_mlx::QuantizedMatrix::from_parts_q4_affine(
                             std::move(w), std::move(sc32), std::move(bi32), embedding.group_size, 4));
  return rows.dequantize_q4_affine(s).into_result();
}

// Takes an embedding that is already loaded, so a loop can load it once and call this for each
// token.
kelvo::Result<Array> decoder_token_embedding_with_audio_row_prebound(
    const RuntimeQuantizedEmbeddingWeight& embedding, int32_t token, const Array& audio, uint64_t position,
    const Stream& s) {
  KELVO_ASSIGN_OR_RETURN(Array row, decoder_embedding_rows_f32(embedding, {token}, s));
  KELVO_ASSIGN_OR_RETURN(Array x, row.contiguous(false, s));
  const auto a = audio.shape();
  // Past the last audio row the token embedding is returned alone and not as an error, so decoding
  // can run on after the audio ends. With 50 rows, positions 0 to 49 get audio and position 50
  // does not.
  if (a.size() != 2 || position >= static_cast<uint64_t>(std::max(a[0], 0))) return x;
  return add_audio_rows(std::move(x), audio, position, 1, s);
}

// Loads the embedding table and defers to the prebound form. When profiling, this is also where
// the count of profiled tokens goes up, once per call.
kelvo::Result<Array> decoder_token_embedding_with_audio_row(MlxRealtimeRuntime& rt, int32_t token,
                                                            const Array& audio, uint64_t position,
                                                            const Stream& s) {
  const bool profiling = switches::decoder_op_profiling_enabled();
  const Clock::time_point start = Clock::now();
  KELVO_ASSIGN_OR_RETURN(RuntimeQuantizedEmbeddingWeight embedding, rt.load_quantized_embedding());
  KELVO_ASSIGN_OR_RETURN(
      Array x, decoder_token_embedding_with_audio_row_prebound(embedding, token, audio, position, s));
  if (profiling) {
    KELVO_TRY(eval_all({&x}));
    const uint64_t us = elapsed_us(start);
    RuntimeDecodeState& d = rt.decode;
    saturating_add(d.decoder_profiled_tokens, 1);
    d.decoder_embedding_last_us = us;
    saturating_add(d.decoder_embedding_total_us, us);
  }
  return x;
}

// ---- Attention

kelvo::Result<DecoderAttentionOutput> decoder_attention_output_from_hidden_with_cache(
    MlxRealtimeRuntime& rt, uint64_t layer, Array hidden, const DecoderKvCache* cache,
    uint64_t cache_position_offset, std::optional<uint64_t> decoder_window, const Stream& s) {
  const bool profiling = switches::decoder_op_profiling_enabled();
  const Clock::time_point start = Clock::now();
  const std::string p = layer_prefix(layer);
  // From here on: norm, projections, rotary positions, cache append, attention, output projection.
  // The input rows are returned unchanged beside the result, because the residual addition is left
  // to the layer.
  const auto hs = hidden.shape();
  if (hs.size() != 2) return kelvo::Error::msg("decoder hidden shape mismatch: " + shape_text(hs));

  KELVO_ASSIGN_OR_RETURN(Array norm, rt.load_array(p + "attention_norm.weight"));
  KELVO_ASSIGN_OR_RETURN(Array x, hidden.rms_norm(norm, kDecoderNormEps, s));
  KELVO_ASSIGN_OR_RETURN(Array q, project(rt, p + "attention.wq", x, s));
  KELVO_ASSIGN_OR_RETURN(Array k, project(rt, p + "attention.wk", x, s));
  KELVO_ASSIGN_OR_RETURN(Array v, project(rt, p + "attention.wv", x, s));
  Clock::time_point core_start = start;
  if (profiling) {
    // All three are evaluated together, so that their time is booked here and does not slip into
    // the attention core, which would otherwise be the first to need them.
    KELVO_TRY(eval_all({&q, &k, &v}));
    const uint64_t us = elapsed_us(start);
    record(nullptr, rt.decode.decoder_qkv_total_us, rt.decode.decoder_qkv_total_us_by_layer, layer, us);
    core_start = Clock::now();
  }

  const int32_t t = hs[0];
  const bool windowed = decoder_window && *decoder_window > 0;
  // Several rows at once over a cache need a mask that assumes keys in time order with none
  // dropped. A ring buffer or a live window breaks that assumption, so these take one row per
  // call. A window of 0 counts as no window.
  if (cache != nullptr && t != 1 && (windowed || cache->ring_capacity != 0)) {
    return kelvo::Error::msg("cached decoder attention expects one token, got hidden shape " +
                             shape_text(hs));
  }
  const auto qs = q.shape();
  const auto ks = k.shape();
  const auto vs = v.shape();
  // Keys and values must match exactly since they share a head layout and a cache. Queries may be
  // wider, because several query heads can share one key/value head.
  if (qs.size() != 2 || ks.size() != 2 || vs.size() != 2 || ks != vs) {
    return kelvo::Error::msg("decoder attention prelude shape mismatch: q=" + shape_text(qs) +
                             ", k=" + shape_text(ks) + ", v=" + shape_text(vs));
  }
  const int32_t q_dim = qs[1];
  KELVO_ASSIGN_OR_RETURN(const DecoderHeadGeometry g,
                         resolve_decoder_head_geometry(rt.config.model_config, q_dim, ks[1]));
  uint64_t rope_offset = cache_position_offset;
  // New rows continue after the cached ones: with offset 0 and 39 cached tokens, the next row is
  // rotated as position 39. The token count is used here, not the length of the key array.
  if (cache != nullptr) {
    KELVO_TRY(validate_decoder_kv_cache(*cache, g.n_kv_heads, g.head_dim));
    rope_offset = add_saturating(rope_offset, cache->cached_tokens);
  }
  const float base = decoder_rope_base(rt.config.model_config);
  KELVO_ASSIGN_OR_RETURN(Array q_heads, q.reshape({1, t, g.n_heads, g.head_dim}, s));
  // Heads move ahead of rows because MLX's rope and attention take the second-to-last axis as the
  // position.
  KELVO_ASSIGN_OR_RETURN(Array q_t, q_heads.transpose_axes({0, 2, 1, 3}, s));
  KELVO_ASSIGN_OR_RETURN(Array q_rot,
                         q_t.rope(g.head_dim, true, base, 1.0f, clamp_i32(rope_offset), nullptr, s));
  KELVO_ASSIGN_OR_RETURN(Array k_heads, k.reshape({1, t, g.n_kv_heads, g.head_dim}, s));
  KELVO_ASSIGN_OR_RETURN(Array k_t, k_heads.transpose_axes({0, 2, 1, 3}, s));
  KELVO_ASSIGN_OR_RETURN(Array k_rot,
                         k_t.rope(g.head_dim, true, base, 1.0f, clamp_i32(rope_offset), nullptr, s));
  // Values are left unrotated: position enters through the product of queries and keys alone.
  KELVO_ASSIGN_OR_RETURN(Array v_heads, v.reshape({1, t, g.n_kv_heads, g.head_dim}, s));
  KELVO_ASSIGN_OR_RETURN(Array v_t, v_heads.transpose_axes({0, 2, 1, 3}, s));

  // Keys are appended after rotation, so each cached key keeps the rotation of its own position
  // and later steps need not touch it again.
  KELVO_ASSIGN_OR_RETURN(DecoderKvAppend kv, append_decoder_kv_cache(cache, k_rot, v_t, decoder_window, s));
  // One over the square root of the head size, about 0.088 for 128; it keeps the scores from
  // growing with the head size.
  const float scale = std::pow(static_cast<float>(g.head_dim), -0.5f);
  const int32_t l = kv.keys.shape()[2];

  std::optional<Array> attention;
  // The native call takes no mask, so it is limited to one new row over a cache, where every key
  // in view belongs to the row itself or to an earlier one. Profiling takes the general path
  // instead.
  if (switches::native_decoder_attention_enabled() && cache != nullptr && !profiling && t == 1) {
    KELVO_ASSIGN_OR_RETURN(
        Array out, kelvo_mlx::native_decoder_attention(q_rot, kv.keys, kv.values, g.n_heads, g.n_kv_heads,
                                                       g.head_dim, l, scale, s));
    attention.emplace(std::move(out));
  } else {
    std::optional<Array> mask_array;
    AttentionMask mask = AttentionMask::causal();
    // Without a cache the rows must not see later ones, hence causal. One row over a cache has
    // nothing later to hide and needs no mask. Several rows over a cache need the explicit mask,
    // since their queries sit at the end of the longer key list.
    if (cache != nullptr && t <= 1) {
      mask = AttentionMask::none();
    } else if (cache != nullptr) {
      KELVO_ASSIGN_OR_RETURN(const DType qt, q_rot.dtype());
      KELVO_ASSIGN_OR_RETURN(Array m, multi_row_mask(t, l, rt.decode.emulated_decoder_window, qt, s));
      // Held outside this branch so that the array is still alive when the attention call uses the
      // mask.
      mask_array.emplace(std::move(m));
      mask = AttentionMask::explicit_mask(*mask_array);
    }
    KELVO_ASSIGN_OR_RETURN(Array out,
                           q_rot.scaled_dot_product_attention(kv.keys, kv.values, scale, mask, nullptr, s));
    KELVO_ASSIGN_OR_RETURN(Array out_t, out.transpose_axes({0, 2, 1, 3}, s));
    // Joins the heads back into one row; the geometry check guarantees that n_heads * head_dim
    // equals q_dim.
    KELVO_ASSIGN_OR_RETURN(Array rows, out_t.reshape({t, q_dim}, s));
    attention.emplace(std::move(rows));
  }

  Clock::time_point wo_start = start;
  if (profiling) {
    KELVO_TRY(eval_all({&*attention}));
    record(nullptr, rt.decode.decoder_attention_core_total_us,
           rt.decode.decoder_attention_core_total_us_by_layer, layer, elapsed_us(core_start));
    wo_start = Clock::now();
  }
  KELVO_ASSIGN_OR_RETURN(Array o, project(rt, p + "attention.wo", *attention, s));
  if (profiling) {
    KELVO_TRY(eval_all({&o}));
    record_decoder_wo_profile_us(rt, layer, elapsed_us(wo_start));
    KELVO_TRY(eval_all({&o}));
    // Measured from the start of the function, so this figure contains the three partial times
    // recorded before it and must not be added to them.
    record_decoder_attention_profile_us(rt, layer, elapsed_us(start));
  }
  return DecoderAttentionOutput{std::move(hidden), std::move(kv.cache), std::move(o)};
}

// Both projections read the same normed rows and are returned unmultiplied, so the layer can
// evaluate and time them before applying the gate.
kelvo::Result<std::pair<Array, Array>> decoder_ffn_gate_up(MlxRealtimeRuntime& rt, uint64_t layer,
                                                           const Array& x, const Stream& s) {
  const std::string p = layer_prefix(layer);
  KELVO_ASSIGN_OR_RETURN(Array gate, project(rt, p + "feed_forward_w1", x, s));
  KELVO_ASSIGN_OR_RETURN(Array up, project(rt, p + "feed_forward_w3", x, s));
  return std::pair<Array, Array>(std::move(gate), std::move(up));
}

kelvo::Result<std::optional<Array>> decoder_ada_multiplier(MlxRealtimeRuntime& rt, uint64_t layer,
                                                           int32_t dim, uint64_t delay_tokens, DType dtype,
                                                           const Stream& s) {
  const std::string key = decoder_ada_multiplier_key(layer, dim, delay_tokens, dtype);
  // The multiplier depends on the weights and the key alone, so it is computed once and then
  // cloned at each later use.
  if (auto it = rt.ada_multiplier_cache.find(key); it != rt.ada_multiplier_cache.end()) {
    KELVO_ASSIGN_OR_RETURN(Array again, it->second.try_clone());
    return std::optional<Array>(std::move(again));
  }
  KELVO_TRY(rt.ensure_loaded());
  const std::string p = layer_prefix(layer) + "ada_rms_norm_t_cond.";
  KELVO_ASSIGN_OR_RETURN(std::optional<Array> down, rt.weights->get(p + "ada_down.weight"));
  // A missing down weight means that the layer has no conditioning, which is a valid answer. A
  // down weight without its up partner is an error.
  if (!down) return std::optional<Array>();
  KELVO_ASSIGN_OR_RETURN(std::optional<Array> up, rt.weights->get(p + "ada_up.weight"));
  if (!up) return kelvo::Error::msg("missing decoder layer " + std::to_string(layer) + " ada_up weight");
  const auto ds = down->shape();
  // With r as the inner size, down is {r, dim} and up is {dim, r}. Transposed, they take the {1,
  // dim} embedding to {1, r} and back to {1, dim}.
  if (ds.size() != 2 || ds[1] != dim) {
    return kelvo::Error::msg("decoder layer " + std::to_string(layer) +
                             " ada_down shape mismatch: " + shape_text(ds));
  }
  const auto us = up->shape();
  if (us.size() != 2 || us[0] != dim || us[1] != ds[0]) {
    return kelvo::Error::msg("decoder layer " + std::to_string(layer) +
                             " ada_up shape mismatch: " + shape_text(us));
  }
  KELVO_ASSIGN_OR_RETURN(Array e32,
                         Array::from_f32_slice(decoder_delay_embedding(dim, delay_tokens), {1, dim}));
  KELVO_ASSIGN_OR_RETURN(Array e, e32.astype(dtype, s));
  KELVO_ASSIGN_OR_RETURN(Array down_t, down->transpose(s));
  KELVO_ASSIGN_OR_RETURN(Array pre, e.matmul(down_t, s));
  KELVO_ASSIGN_OR_RETURN(Array g, pre.gelu(s));
  KELVO_ASSIGN_OR_RETURN(Array up_t, up->transpose(s));
  KELVO_ASSIGN_OR_RETURN(Array u, g.matmul(up_t, s));
  KELVO_ASSIGN_OR_RETURN(const DType ut, u.dtype());
  // The network's output is an offset from 1, so an output of zero leaves the normed rows
  // unchanged. The constant is cast first so that the addition keeps the type of u.
  KELVO_ASSIGN_OR_RETURN(Array one32, Array::from_f32_slice({1.0f}, {}));
  KELVO_ASSIGN_OR_RETURN(Array one, one32.astype(ut, s));
  KELVO_ASSIGN_OR_RETURN(Array sum, one.add(u, s));
  KELVO_ASSIGN_OR_RETURN(Array m, sum.contiguous(false, s));
  // Evaluation starts before the array is stored, so cached entries do not hold on to the graph
  // and the weights that made them.
  KELVO_TRY(Array::async_eval_many({&m}));
  KELVO_ASSIGN_OR_RETURN(Array stored, m.try_clone());
  rt.ada_multiplier_cache.insert_or_assign(key, std::move(stored));
  return std::optional<Array>(std::move(m));
}

kelvo::Result<DecoderLayerOutput> decoder_layer_output_from_hidden_with_cache(
    MlxRealtimeRuntime& rt, uint64_t layer, Array hidden, const DecoderKvCache* cache, uint64_t delay_tokens,
    uint64_t cache_position_offset, std::optional<uint64_t> decoder_window, const Stream& s) {
  const bool profiling = switches::decoder_op_profiling_enabled();
  const Clock::time_point start = Clock::now();
  KELVO_ASSIGN_OR_RETURN(DecoderAttentionOutput att,
                         decoder_attention_output_from_hidden_with_cache(
                             rt, layer, std::move(hidden), cache, cache_position_offset, decoder_window, s));
  const Clock::time_point ffn_start = Clock::now();
  // The first residual adds the attention output to the rows before the norm. They come back from
  // the attention call, since hidden was moved into it.
  KELVO_ASSIGN_OR_RETURN(Array residual, att.hidden.add(att.output, s));
  KELVO_ASSIGN_OR_RETURN(Array h, residual.contiguous(false, s));
  KELVO_ASSIGN_OR_RETURN(Array x, ffn_norm_with_multiplier(rt, layer, h, delay_tokens, s));

  const Clock::time_point gate_up_start = Clock::now();
  KELVO_ASSIGN_OR_RETURN(auto gate_up, decoder_ffn_gate_up(rt, layer, x, s));
  if (profiling) {
    KELVO_TRY(eval_all({&gate_up.first, &gate_up.second}));
    record_decoder_ffn_gate_up_profile_us(rt, layer, elapsed_us(gate_up_start));
  }
  // Gated feed-forward: SiLU of one projection scales the other element by element, and w2 brings
  // the product back to the model width before the second residual.
  KELVO_ASSIGN_OR_RETURN(Array act, gate_up.first.silu(s));
  KELVO_ASSIGN_OR_RETURN(Array prod, act.multiply(gate_up.second, s));
  KELVO_ASSIGN_OR_RETURN(Array a, prod.contiguous(false, s));

  const Clock::time_point down_start = Clock::now();
  KELVO_ASSIGN_OR_RETURN(Array d, project(rt, layer_prefix(layer) + "feed_forward_w2", a, s));
  KELVO_ASSIGN_OR_RETURN(Array sum, h.add(d, s));
  KELVO_ASSIGN_OR_RETURN(Array out, sum.contiguous(false, s));
  // These times nest: the feed-forward figure includes gate/up and down, and the layer figure
  // includes attention and feed-forward. Summing them would count the same work more than once.
  if (profiling) {
    KELVO_TRY(eval_all({&out}));
    record_decoder_ffn_down_profile_us(rt, layer, elapsed_us(down_start));
    KELVO_TRY(eval_all({&out}));
    record_decoder_ffn_profile_us(rt, layer, elapsed_us(ffn_start));
    record_decoder_layer_profile_us(rt, layer, elapsed_us(start));
  }
  return DecoderLayerOutput{std::move(out), std::move(att.cache)};
}

// ---- The stack

kelvo::Result<DecoderStackOutput> decoder_layers_logits_from_hidden_with_cache(
    MlxRealtimeRuntime& rt, uint64_t layer_count, Array hidden, const std::vector<DecoderKvCache>* caches,
    uint64_t delay_tokens, uint64_t cache_position_offset, std::optional<uint64_t> decoder_window, bool probe,
    const Stream& s) {
  KELVO_ASSIGN_OR_RETURN(StackCore core, run_stack(rt, layer_count, std::move(hidden), caches, delay_tokens,
                                                   cache_position_offset, decoder_window, s));
  DecoderStackOutput out;
  out.probe.hidden_shape = std::move(core.hidden_shape);
  out.probe.normed_shape = std::move(core.normed_shape);
  out.probe.logits_shape = core.logits.shape();
  KELVO_ASSIGN_OR_RETURN(Array ids, core.ids.astype(DType::Int32, s));
  KELVO_ASSIGN_OR_RETURN(Array ids_c, ids.contiguous(false, s));
  // Reading the ids to the host forces the pass to be computed and waits for it. Callers that must
  // not wait use the array form below.
  KELVO_ASSIGN_OR_RETURN(out.probe.next_token_ids, ids_c.to_vec_i32());
  // Argmax yields an id even for logits with NaN or infinity, so the flag is checked before the
  // ids can be returned.
  KELVO_TRY(rt.require_finite({&core.finite}, "decoder logits"));
  if (probe) {
    const int32_t rows = out.probe.logits_shape[0];
    // The probe copies the first 16 vocabulary columns of each row, enough for comparing runs
    // without moving the full logits to the host.
    KELVO_ASSIGN_OR_RETURN(Array head, core.logits.slice({0, 0}, {rows, 16}, {1, 1}, s));
    KELVO_ASSIGN_OR_RETURN(out.probe.probe_logits, diag_host_f32(head, s));
    out.probe.probe_shape = head.shape();
  }
  if (switches::decoder_op_profiling_enabled()) {
    // The span reaches from the final norm past the host read, which is where the lazy head is
    // actually computed.
    const uint64_t us = elapsed_us(core.logits_start);
    rt.decode.decoder_logits_last_us = us;
    saturating_add(rt.decode.decoder_logits_total_us, us);
  }
  KELVO_TRY(eval_caches_when_every_token(core.caches));
  out.caches = std::move(core.caches);
  out.layers_ran = layer_count;
  return out;
}

// Leaves the ids and the finite flag as arrays, so a caller can build the next step on the ids
// without waiting for the host. The flag is not checked here; that falls to the caller when it
// reads the results. Caches are required, so a prefix pass has to come first.
kelvo::Result<DecoderStackArraysOutput> decoder_layers_logits_arrays_from_hidden_with_cache(
    MlxRealtimeRuntime& rt, uint64_t layer_count, Array hidden, const std::vector<DecoderKvCache>& caches,
    uint64_t delay_tokens, uint64_t cache_position_offset, std::optional<uint64_t> decoder_window,
    const Stream& s) {
  KELVO_ASSIGN_OR_RETURN(StackCore core, run_stack(rt, layer_count, std::move(hidden), &caches, delay_tokens,
                                                   cache_position_offset, decoder_window, s));
  KELVO_ASSIGN_OR_RETURN(Array ids, core.ids.astype(DType::Int32, s));
  KELVO_ASSIGN_OR_RETURN(Array ids_c, ids.contiguous(false, s));
  if (switches::decoder_op_profiling_enabled()) {
    const uint64_t us = elapsed_us(core.logits_start);
    rt.decode.decoder_logits_last_us = us;
    saturating_add(rt.decode.decoder_logits_total_us, us);
  }
  KELVO_TRY(eval_caches_when_every_token(core.caches));
  // Only the shape of the logits is kept. The ids and the flag hold what they need of the graph
  // themselves.
  DecoderStackArraysOutput out{DecoderLogitsArrays{std::move(core.hidden_shape), std::move(core.normed_shape),
                                                   core.logits.shape(), std::move(ids_c), std::move(core.finite)},
                               std::move(core.caches)};
  return out;
}

// Narrow types such as bfloat16 have no plain host type, so values are widened to float32. The
// contiguous step puts them in row order before the flat copy.
kelvo::Result<std::vector<float>> diag_host_f32(const Array& array, const Stream& s) {
  KELVO_ASSIGN_OR_RETURN(Array f, array.astype(DType::Float32, s));
  KELVO_ASSIGN_OR_RETURN(Array c, f.contiguous(false, s));
  return c.to_vec_f32().into_result();
}

// ---- Profile recorders

void record_decoder_layer_profile_us(MlxRealtimeRuntime& rt, uint64_t layer, uint64_t us) {
  // The layer, attention and feed-forward recorders also keep the latest time; the recorders for
  // their parts pass null and keep only the total and the per-layer sums.
  RuntimeDecodeState& d = rt.decode;
  record(&d.decoder_layer_last_us, d.decoder_layer_total_us, d.decoder_layer_total_us_by_layer, layer, us);
}

void record_decoder_attention_profile_us(MlxRealtimeRuntime& rt, uint64_t layer, uint64_t us) {
  RuntimeDecodeState& d = rt.decode;
  record(&d.decoder_attention_last_us, d.decoder_attention_total_us, d.decoder_attention_total_us_by_layer,
         layer, us);
}

// Adds to the same counters that the attention function updates directly through record, so
// reporting the same span here as well would count it twice.
void record_decoder_attention_core_profile_us(MlxRealtimeRuntime& rt, uint64_t layer, uint64_t us) {
  RuntimeDecodeState& d = rt.decode;
  record(nullptr, d.decoder_attention_core_total_us, d.decoder_attention_core_total_us_by_layer, layer, us);
}

void record_decoder_wo_profile_us(MlxRealtimeRuntime& rt, uint64_t layer, uint64_t us) {
  RuntimeDecodeState& d = rt.decode;
  record(nullptr, d.decoder_wo_total_us, d.decoder_wo_total_us_by_layer, layer, us);
}

void record_decoder_ffn_profile_us(MlxRealtimeRuntime& rt, uint64_t layer, uint64_t us) {
  RuntimeDecodeState& d = rt.decode;
  record(&d.decoder_ffn_last_us, d.decoder_ffn_total_us, d.decoder_ffn_total_us_by_layer, layer, us);
}

void record_decoder_ffn_gate_up_profile_us(MlxRealtimeRuntime& rt, uint64_t layer, uint64_t us) {
  RuntimeDecodeState& d = rt.decode;
  record(nullptr, d.decoder_ffn_gate_up_total_us, d.decoder_ffn_gate_up_total_us_by_layer, layer, us);
}

void record_decoder_ffn_down_profile_us(MlxRealtimeRuntime& rt, uint64_t layer, uint64_t us) {
  RuntimeDecodeState& d = rt.decode;
  record(nullptr, d.decoder_ffn_down_total_us, d.decoder_ffn_down_total_us_by_layer, layer, us);
}

}  // namespace mlx_voxtral_realtime::darsk_backend
