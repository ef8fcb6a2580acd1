/*
 * Runs whole decoder passes, from hidden state or token to result, through single native calls:
 * one token, a generation loop, a prefill of known tokens, or a check of proposed tokens. The
 * entry points validate the request against the session's config, turn the layers into native
 * records through Prepared, and pass pointers to them. Those records hold addresses of arrays
 * inside Prepared, so it must stay alive until the native call returns. Prefill and verify can
 * also decline without an error, by false or an empty optional, and the caller then needs another
 * route.
 */
#include "kelvo_mlx/native_decoder_token.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelvo_mlx_sys/native_entry.h"
#include "kelvo_mlx_sys/native_session.h"
#include "kelvo_mlx_sys/native_token.h"

namespace kelvo_mlx {

namespace sys = kelvo_mlx_sys;

namespace {

// Reads the native error text when called, so it belongs directly after the failing entry.
MlxError native_failure(int code, const char* function) {
  return MlxError{code, function, sys::mlx_kelvo_last_error()};
}

// The check texts of one method.
struct Texts {
  // Also reported by prepare_layer when a layer has a null pointer.
  const char* params;
  const char* q4_params;
  const char* q4_scales_shape;
  // Used when columns times group size does not fit in int32.
  const char* q4_in_dim;
};

// The helpers below are shared between entry points and receive one of these sets, so that an
// error names the operation the caller asked for.
constexpr Texts kLoadedTexts{
    "session fused loaded token params", "session fused loaded token q4 params",
    "session fused loaded token q4 scales shape", "session fused loaded token q4 in_dim"};
constexpr Texts kTokenTexts{"session fused token params", "session fused token q4 params",
                            "session fused token q4 scales shape", "session fused token q4 in_dim"};
constexpr Texts kPrefillTexts{"session fused prefill params", "session fused prefill q4 params",
                              "session fused prefill q4 scales shape",
                              "session fused prefill q4 in_dim"};
constexpr Texts kVerifyTexts{"session fused verify params", "session fused verify q4 params",
                             "session fused verify q4 scales shape",
                             "session fused verify q4 in_dim"};
constexpr Texts kGenerateTexts{"session fused generate params", "session fused generate q4 params",
                               "session fused generate q4 scales shape",
                               "session fused generate q4 in_dim"};

// Output rows and input width of a quantized matrix, as read from its scales.
struct Dims {
  int32_t rows = 0;
  int32_t in_dim = 0;
};

// Rows of the scales and columns × group size, refused with the method's texts.
MlxResult<Dims> read_dims(const QuantizedMatrix& m, const Texts& t) {
  // The rank test has to come before shape()[1] is read. As an example, scales of 1000 rows and 40
  // columns with group size 32 give rows 1000 and in_dim 1280.
  if (m.bits() != 4 || m.group_size() <= 0) return MlxError::check(t.q4_params);
  if (m.scales().ndim() != 2) return MlxError::check(t.q4_scales_shape);
  const int64_t width = static_cast<int64_t>(m.scales().shape()[1]) * m.group_size();
  if (width < 0 || width > std::numeric_limits<int32_t>::max()) {
    return MlxError::check(t.q4_in_dim);
  }
  return Dims{m.scales().shape()[0], static_cast<int32_t>(width)};
}

// The arrays one native call reads, prepared and kept alive until the call has returned.
class Prepared {
 public:
  // Keeps a reference to the stream, which must outlive this object.
  Prepared(DType type, const Stream& stream) : type_(type), stream_(stream) {}

  // Converted to the session's type when it differs, then made row-contiguous.
  MlxResult<sys::NativeArray> vector(const Array& a) {
    // A conversion produces a new lazy array, so it goes straight to contiguous(). When the type
    // already matches, packed() takes over and can reuse an evaluated array without adding a graph
    // node.
    KELVO_ASSIGN_OR_RETURN(DType type, a.dtype());
    if (type != type_) {
      KELVO_ASSIGN_OR_RETURN(Array converted, a.astype(type_, stream_));
      KELVO_ASSIGN_OR_RETURN(Array contiguous, converted.contiguous(false, stream_));
      return keep(std::move(contiguous));
    }
    return packed(a);
  }
  // Packed weights: only made row-contiguous.
  MlxResult<sys::NativeArray> packed(const Array& a) {
    // An evaluated row-contiguous array is what its contiguous copy would share: passed as it
    // is, since a token's 600-odd weights would otherwise cost a graph node each per call.
    if (a.raw().is_available() && a.raw().flags().row_contiguous) {
      // is_available() is tested before flags() because MLX settles an array's layout flags when
      // it is evaluated. Keeping a clone means the handle refers to an Array held here, not to the
      // caller's object.
      KELVO_ASSIGN_OR_RETURN(Array same, a.try_clone());
      return keep(std::move(same));
    }
    // Reached by arrays that are still unevaluated or whose rows are not contiguous in memory.
    KELVO_ASSIGN_OR_RETURN(Array contiguous, a.contiguous(false, stream_));
    return keep(std::move(contiguous));
  }
  // Schedules what was prepared since the last call, without waiting.
  MlxStatus schedule() {
    // Starts where the previous call stopped, so repeated calls do not resubmit earlier arrays. If
    // the first layer adds 24 arrays, the next call begins at index 24. Arrays that are already
    // evaluated are left out of the batch.
    std::vector<const Array*> batch;
    for (size_t i = scheduled_; i < arrays_.size(); ++i) {
      if (!arrays_[i].raw().is_available()) batch.push_back(&arrays_[i]);
    }
    scheduled_ = arrays_.size();
    // With weights that were evaluated and contiguous from the start, nothing is left to submit
    // and this is the usual exit.
    if (batch.empty()) return mlx_ok();
    return Array::async_eval_many(batch);
  }

 private:
  // Takes ownership and returns the address of the stored array. That address is what ends up in
  // the native records, so it is valid for as long as this object exists.
  sys::NativeArray keep(Array a) {
    arrays_.push_back(std::move(a));  // a deque: earlier handles stay where they are
    return &arrays_.back().raw();
  }

  DType type_;
  const Stream& stream_;
  std::deque<Array> arrays_;
  // Index of the first array that schedule() has not yet looked at.
  size_t scheduled_ = 0;
};

// The native record of one layer: its 24 arrays prepared and scheduled.
MlxResult<sys::mlx_kelvo_decoder_fused_layer_> prepare_layer(const NativeDecoderFusedLayer& l,
                                                             Prepared& p, const Texts& t) {
  // Everything below dereferences these ten pointers, so a missing one is refused before any work
  // is prepared.
  if (l.attention_norm == nullptr || l.ffn_norm == nullptr || l.ffn_multiplier == nullptr ||
      l.q == nullptr || l.k == nullptr || l.v == nullptr || l.o == nullptr || l.gate == nullptr ||
      l.up == nullptr || l.down == nullptr) {
    return MlxError::check(t.params);
  }
  sys::mlx_kelvo_decoder_fused_layer_ r{};
  KELVO_ASSIGN_OR_RETURN(r.attention_norm, p.vector(*l.attention_norm));
  KELVO_ASSIGN_OR_RETURN(r.ffn_norm, p.vector(*l.ffn_norm));
  KELVO_ASSIGN_OR_RETURN(r.ffn_multiplier, p.vector(*l.ffn_multiplier));
  // Ties a matrix to the three record fields it fills, so that one loop handles all seven. With
  // the three vectors above, that makes 3 + 7 * 3 = 24 arrays.
  struct Slot {
    const QuantizedMatrix* m;
    sys::NativeArray *w, *s, *b;
  };
  const Slot slots[] = {{l.q, &r.q_weight, &r.q_scales, &r.q_biases},
                        {l.k, &r.k_weight, &r.k_scales, &r.k_biases},
                        {l.v, &r.v_weight, &r.v_scales, &r.v_biases},
                        {l.o, &r.o_weight, &r.o_scales, &r.o_biases},
                        {l.gate, &r.gate_weight, &r.gate_scales, &r.gate_biases},
                        {l.up, &r.up_weight, &r.up_scales, &r.up_biases},
                        {l.down, &r.down_weight, &r.down_scales, &r.down_biases}};
  for (const Slot& s : slots) {
    // Weights go through packed(), because converting the type would corrupt their 4-bit codes.
    // Scales and biases are ordinary numbers and are brought to the session's type.
    KELVO_ASSIGN_OR_RETURN(*s.w, p.packed(s.m->weight()));
    KELVO_ASSIGN_OR_RETURN(*s.s, p.vector(s.m->scales()));
    KELVO_ASSIGN_OR_RETURN(*s.b, p.vector(s.m->biases()));
  }
  // Submitting per layer lets evaluation of this layer's arrays begin while the next layer is
  // still being prepared.
  KELVO_TRY(p.schedule());
  KELVO_ASSIGN_OR_RETURN(Dims q, read_dims(*l.q, t));
  KELVO_ASSIGN_OR_RETURN(Dims k, read_dims(*l.k, t));
  KELVO_ASSIGN_OR_RETURN(Dims v, read_dims(*l.v, t));
  r.q_rows = q.rows;
  r.k_rows = k.rows;
  r.v_rows = v.rows;
  // The record has one group size for q, k and v, filled from q, so k and v must be quantized with
  // the same one.
  r.qkv_group_size = l.q->group_size();
  r.o_group_size = l.o->group_size();
  r.gate_group_size = l.gate->group_size();
  r.up_group_size = l.up->group_size();
  r.down_group_size = l.down->group_size();
  // The offsets are copied as the caller gave them, without a range check here.
  r.q_offset = l.q_offset;
  r.k_offset = l.k_offset;
  r.v_offset = l.v_offset;
  r.attention_projection_offset = l.attention_projection_offset;
  r.gate_offset = l.gate_offset;
  r.up_offset = l.up_offset;
  r.activation_offset = l.activation_offset;
  r.down_offset = l.down_offset;
  return r;
}

// NaN passes, as `!(x <= 0)` lets it.
bool rope_base_ok(float rope_base) { return !(rope_base <= 0.0f); }

// Handles for the final norm and output matrix. They point into the Prepared that made them and
// are valid no longer than it is.
struct Head {
  sys::NativeArray norm, w, s, b;
  Dims dims;
};

MlxResult<Head> prepare_head(const Array& final_norm, const QuantizedMatrix& output, Prepared& p,
                             const Texts& t) {
  Head h{};
  KELVO_ASSIGN_OR_RETURN(h.norm, p.vector(final_norm));
  KELVO_ASSIGN_OR_RETURN(h.w, p.packed(output.weight()));
  KELVO_ASSIGN_OR_RETURN(h.s, p.vector(output.scales()));
  KELVO_ASSIGN_OR_RETURN(h.b, p.vector(output.biases()));
  KELVO_ASSIGN_OR_RETURN(h.dims, read_dims(output, t));
  // Submits everything added since the last schedule(), not just the head. In
  // generate_fused_tokens_impl that includes the embedding and audio arrays prepared just before.
  KELVO_TRY(p.schedule());
  return h;
}

// The arguments every whole-token pass shares: the session and the model's shapes, the prepared
// layers and the request's attention settings.
void set_pass_args(sys::NativeGenerateArgs& a, NativeDecoderSession& session,
                   const NativeGenerateRequest& r, const QuantizedMatrix& embedding,
                   const Array& audio, std::vector<sys::mlx_kelvo_decoder_fused_layer_>& records,
                   const Stream& stream) {
  // The callers have already bounded start_position below 2^31, so the narrowing keeps its value.
  // They have also checked that the embedding scales and the audio are 2-D, which the shape reads
  // below need.
  a.session = session.handle();
  a.start_position = static_cast<int32_t>(r.start_position);
  a.vocab_rows = embedding.scales().shape()[0];
  a.dim = session.config().hidden_dim;
  a.embedding_group_size = embedding.group_size();
  a.audio_tokens = std::max(audio.shape()[0], 0);
  a.audio_dim = audio.shape()[1];
  // Stores a pointer into the vector, so records must not grow or be destroyed between this point
  // and the end of the native call.
  a.layers = records.data();
  a.layer_count = static_cast<int32_t>(records.size());
  a.n_heads = r.n_heads;
  a.n_kv_heads = r.n_kv_heads;
  a.head_dim = r.head_dim;
  a.stream = &stream.raw();
  a.rope_base = r.rope_base;
  a.rope_scale = r.rope_scale;
  a.attention_scale = r.attention_scale;
  a.eps = r.eps;
}

// Used by generate and verify. Prefill takes no output matrix and does not call it.
void set_head_args(sys::NativeGenerateArgs& a, const Head& h, const QuantizedMatrix& output) {
  a.final_norm = h.norm;
  a.head_weight = h.w;
  a.head_scales = h.s;
  a.head_biases = h.b;
  a.in_dim = h.dims.in_dim;
  a.out_dim = h.dims.rows;
  a.group_size = output.group_size();
}

MlxResult<NativeGreedyToken> fused_token(NativeDecoderSession& session, const Array* hidden,
                                         const std::vector<NativeDecoderFusedLayer>& layers,
                                         const NativeTokenPosition& a, const Array& final_norm,
                                         const QuantizedMatrix& output, const Stream& stream,
                                         const Texts& t) {
  const NativeDecoderSessionConfig& c = session.config();
  // The layer count must equal the session's, because the records are passed as one block.
  // Unsigned casts limit both slots to 0 or 1. write_idx must be an existing cache row, while
  // seq_len may equal the full capacity: with max_tokens 1024, write_idx stops at 1023 and seq_len
  // at 1024.
  const bool params_ok = static_cast<int64_t>(layers.size()) == c.n_layers &&
                         static_cast<uint32_t>(a.input_slot) <= 1 &&
                         static_cast<uint32_t>(a.output_slot) <= 1 && rope_base_ok(a.rope_base) &&
                         a.write_idx >= 0 && a.write_idx < c.max_tokens && a.seq_len >= 1 &&
                         a.seq_len <= c.max_tokens && a.n_heads == c.n_heads &&
                         a.n_kv_heads == c.n_kv_heads && a.head_dim == c.head_dim &&
                         output.bits() == 4 && output.group_size() > 0;
  if (!params_ok) return MlxError::check(t.params);
  Prepared p(c.dtype, stream);
  // Stays null when the hidden state is already in the session. Otherwise it is submitted ahead of
  // the layers, so its evaluation can start while they are prepared.
  sys::NativeArray hidden_handle = nullptr;
  if (hidden != nullptr) {
    KELVO_ASSIGN_OR_RETURN(hidden_handle, p.vector(*hidden));
    KELVO_TRY(p.schedule());
  }
  std::vector<sys::mlx_kelvo_decoder_fused_layer_> records;
  for (const NativeDecoderFusedLayer& l : layers) {
    KELVO_ASSIGN_OR_RETURN(auto record, prepare_layer(l, p, t));
    // Copies the record, but the handles in it still refer to arrays kept in p.
    records.push_back(record);
  }
  KELVO_ASSIGN_OR_RETURN(Head h, prepare_head(final_norm, output, p, t));
  NativeGreedyToken out;
  const int32_t n = static_cast<int32_t>(records.size());
  // The two native entries take the same arguments apart from the hidden array. They stay separate
  // so that a failure names the one that was called.
  if (hidden != nullptr) {
    const int code = sys::mlx_kelvo_decoder_session_fused_token(
        &out.token_id, &out.value, session.handle(), hidden_handle, a.input_slot, a.output_slot,
        records.data(), n, a.seq_len, a.write_idx, a.n_heads, a.n_kv_heads, a.head_dim,
        a.rope_offset, a.rope_base, a.rope_scale, a.attention_scale, h.norm, h.w, h.s, h.b,
        h.dims.in_dim, h.dims.rows, output.group_size(), a.eps, &stream.raw());
    if (code != 0) return native_failure(code, "mlx_kelvo_decoder_session_fused_token");
    return out;
  }
  const int code = sys::mlx_kelvo_decoder_session_fused_loaded_token(
      &out.token_id, &out.value, session.handle(), a.input_slot, a.output_slot, records.data(), n,
      a.seq_len, a.write_idx, a.n_heads, a.n_kv_heads, a.head_dim, a.rope_offset, a.rope_base,
      a.rope_scale, a.attention_scale, h.norm, h.w, h.s, h.b, h.dims.in_dim, h.dims.rows,
      output.group_size(), a.eps, &stream.raw());
  if (code != 0) return native_failure(code, "mlx_kelvo_decoder_session_fused_loaded_token");
  return out;
}

}  // namespace

MlxResult<NativeGreedyToken> fused_token_from_loaded_hidden(
    NativeDecoderSession& session, const std::vector<NativeDecoderFusedLayer>& layers,
    const NativeTokenPosition& position, const Array& final_norm, const QuantizedMatrix& output,
    const Stream& stream) {
  // The null hidden array selects the variant that reads its input from the session, so an earlier
  // load call must have put the state there.
  return fused_token(session, nullptr, layers, position, final_norm, output, stream, kLoadedTexts);
}

MlxResult<NativeGreedyToken> fused_token_from_hidden(
    NativeDecoderSession& session, const Array& hidden,
    const std::vector<NativeDecoderFusedLayer>& layers, const NativeTokenPosition& position,
    const Array& final_norm, const QuantizedMatrix& output, const Stream& stream) {
  return fused_token(session, &hidden, layers, position, final_norm, output, stream, kTokenTexts);
}

MlxResult<NativeGeneratedTokens> generate_fused_tokens_impl(
    NativeDecoderSession& session, const NativeGenerateRequest& r, const QuantizedMatrix& embedding,
    const Array& audio, const std::vector<NativeDecoderFusedLayer>& layers, const Array& final_norm,
    const QuantizedMatrix& output, const Stream& stream) {
  const NativeDecoderSessionConfig& c = session.config();
  const Texts& t = kGenerateTexts;
  // Positions and counts arrive as 64-bit values but are passed on as int32. 2147483647 is
  // accepted and 2147483648 is refused, so the later casts keep their value.
  constexpr uint64_t kLimit = uint64_t(1) << 31;
  const bool params_ok =
      static_cast<int64_t>(layers.size()) == c.n_layers &&
      static_cast<uint32_t>(r.input_slot) <= 1 && static_cast<uint32_t>(r.output_slot) <= 1 &&
      rope_base_ok(r.rope_base) && r.start_position < kLimit && r.max_new_tokens < kLimit &&
      r.n_heads == c.n_heads && r.n_kv_heads == c.n_kv_heads && r.head_dim == c.head_dim &&
      output.bits() == 4 && output.group_size() > 0 && embedding.bits() == 4 &&
      embedding.group_size() > 0;
  if (!params_ok) return MlxError::check(t.params);
  if (embedding.scales().ndim() != 2) return MlxError::check(t.q4_scales_shape);
  const int64_t width =
      static_cast<int64_t>(embedding.scales().shape()[1]) * embedding.group_size();
  // A negative width is not tested here; it fails the comparison with hidden_dim below.
  if (width > std::numeric_limits<int32_t>::max()) return MlxError::check(t.q4_in_dim);
  const int32_t vocab = embedding.scales().shape()[0];
  // The start token indexes the embedding rows, so with 1000 rows the valid ids are 0 to 999.
  if (width != c.hidden_dim || r.start_token < 0 || r.start_token >= vocab) {
    return MlxError::check("session fused generate embedding shape");
  }
  if (audio.ndim() != 2) return MlxError::check("session fused generate audio shape");
  const int32_t audio_tokens = std::max(audio.shape()[0], 0);
  const int32_t audio_dim = audio.shape()[1];
  // Audio rows are indexed by position, so their width counts only if generation starts before
  // they end. With 10 rows, a start at 9 needs hidden_dim columns and a start at 10 skips the
  // test.
  if (static_cast<uint64_t>(audio_tokens) > r.start_position && audio_dim != c.hidden_dim) {
    return MlxError::check("session fused generate audio dim");
  }
  Prepared p(c.dtype, stream);
  std::vector<sys::mlx_kelvo_decoder_fused_layer_> records;
  for (const NativeDecoderFusedLayer& l : layers) {
    KELVO_ASSIGN_OR_RETURN(auto record, prepare_layer(l, p, t));
    records.push_back(record);
  }
  sys::NativeGenerateArgs a;
  // These arrays are not scheduled here; prepare_head submits them together with its own.
  KELVO_ASSIGN_OR_RETURN(a.embedding_weight, p.packed(embedding.weight()));
  KELVO_ASSIGN_OR_RETURN(a.embedding_scales, p.vector(embedding.scales()));
  KELVO_ASSIGN_OR_RETURN(a.embedding_biases, p.vector(embedding.biases()));
  KELVO_ASSIGN_OR_RETURN(a.audio, p.vector(audio));
  KELVO_ASSIGN_OR_RETURN(Head h, prepare_head(final_norm, output, p, t));
  // Sized for the longest possible result up front, because the native call writes through a raw
  // pointer and cannot grow the vector.
  std::vector<int32_t> tokens(static_cast<size_t>(r.max_new_tokens), 0);
  int32_t count = 0;
  int32_t last_token = 0;
  float last_logit = 0.0f;
  // These point at locals of this function, so the native call must be finished with them before
  // it returns.
  a.out_tokens = tokens.data();
  a.out_count = &count;
  a.out_last_token = &last_token;
  a.out_last_logit = &last_logit;
  set_pass_args(a, session, r, embedding, audio, records, stream);
  set_head_args(a, h, output);
  a.start_token = r.start_token;
  a.max_new_tokens = static_cast<int32_t>(r.max_new_tokens);
  // Token ids are non-negative, so -1 matches none of them and means that no stop token was
  // requested.
  a.stop_token = r.stop_token.value_or(-1);
  a.input_slot = r.input_slot;
  a.output_slot = r.output_slot;
  const int code = r.chained ? sys::mlx_kelvo_decoder_session_generate_fused_tokens_chained(a)
                             : sys::mlx_kelvo_decoder_session_generate_fused_tokens(a);
  if (code != 0) {
    return native_failure(code, r.chained
                                    ? "mlx_kelvo_decoder_session_generate_fused_tokens_chained"
                                    : "mlx_kelvo_decoder_session_generate_fused_tokens");
  }
  // Limits the reported count to the buffer, so resize can only shrink it. If 50 tokens were
  // allowed and 12 produced, 12 remain; a negative count leaves none.
  const size_t n = std::min<size_t>(tokens.size(), static_cast<size_t>(std::max(count, 0)));
  tokens.resize(n);
  return NativeGeneratedTokens{std::move(tokens), last_token, last_logit};
}

// Runs known tokens through the layers to fill the cache, without producing logits. True means the
// pass ran and false means this route does not apply, which is not an error.
MlxResult<bool> prefill_fused_tokens(NativeDecoderSession& session,
                                     const NativeGenerateRequest& r,
                                     std::span<const int32_t> tokens,
                                     const QuantizedMatrix& embedding, const Array& audio,
                                     const std::vector<NativeDecoderFusedLayer>& layers,
                                     const Stream& stream) {
  const NativeDecoderSessionConfig& c = session.config();
  const Texts& t = kPrefillTexts;
  constexpr uint64_t kLimit = uint64_t(1) << 31;
  const bool params_ok =
      static_cast<int64_t>(layers.size()) == c.n_layers && rope_base_ok(r.rope_base) &&
      r.start_position < kLimit && tokens.size() < kLimit && r.n_heads == c.n_heads &&
      r.n_kv_heads == c.n_kv_heads && r.head_dim == c.head_dim && embedding.bits() == 4 &&
      embedding.group_size() > 0;
  if (!params_ok) return MlxError::check(t.params);
  if (embedding.scales().ndim() != 2) return MlxError::check(t.q4_scales_shape);
  const int64_t width =
      static_cast<int64_t>(embedding.scales().shape()[1]) * embedding.group_size();
  if (width != c.hidden_dim) return MlxError::check("session fused prefill embedding shape");
  if (audio.ndim() != 2) return MlxError::check("session fused prefill audio shape");
  // The whole run must fit in the cache without wrapping. With max_tokens 1024 and start 1000, 24
  // tokens are accepted and 25 return false. Both terms are below 2^31, so the 64-bit sum cannot
  // overflow.
  if (r.start_position + tokens.size() > static_cast<uint64_t>(std::max(c.max_tokens, 0))) {
    return false;
  }
  Prepared p(c.dtype, stream);
  std::vector<sys::mlx_kelvo_decoder_fused_layer_> records;
  for (const NativeDecoderFusedLayer& l : layers) {
    KELVO_ASSIGN_OR_RETURN(auto record, prepare_layer(l, p, t));
    records.push_back(record);
  }
  // The native side decides from the finished records whether it can handle these layers, so the
  // question has to follow the preparation loop.
  if (!sys::native_session_prefill_applies(session.handle(), records.data(),
                                           static_cast<int32_t>(records.size()))) {
    return false;
  }
  sys::NativeGenerateArgs a;
  KELVO_ASSIGN_OR_RETURN(a.embedding_weight, p.packed(embedding.weight()));
  KELVO_ASSIGN_OR_RETURN(a.embedding_scales, p.vector(embedding.scales()));
  KELVO_ASSIGN_OR_RETURN(a.embedding_biases, p.vector(embedding.biases()));
  KELVO_ASSIGN_OR_RETURN(a.audio, p.vector(audio));
  // There is no prepare_head call on this path to submit the embedding and audio arrays, so it is
  // done here.
  KELVO_TRY(p.schedule());
  set_pass_args(a, session, r, embedding, audio, records, stream);
  const int code = sys::mlx_kelvo_decoder_session_prefill_fused_tokens(
      a, tokens.data(), static_cast<int32_t>(tokens.size()));
  if (code != 0) return native_failure(code, "mlx_kelvo_decoder_session_prefill_fused_tokens");
  return true;
}

MlxResult<std::optional<NativeVerifiedTokens>> verify_fused_tokens(
    NativeDecoderSession& session, const NativeGenerateRequest& r, std::span<const int32_t> tokens,
    const QuantizedMatrix& embedding, const Array& audio,
    const std::vector<NativeDecoderFusedLayer>& layers, const Array& final_norm,
    const QuantizedMatrix& output, const Stream& stream) {
  const NativeDecoderSessionConfig& c = session.config();
  const Texts& t = kVerifyTexts;
  constexpr uint64_t kLimit = uint64_t(1) << 31;
  // The end position may equal 2^31, because the last token sits one before it: start 2147483640
  // with 8 tokens ends at 2147483647, which still fits int32. An empty token list is an error
  // here, whereas prefill has no such test.
  const bool params_ok =
      static_cast<int64_t>(layers.size()) == c.n_layers && rope_base_ok(r.rope_base) &&
      !tokens.empty() && r.start_position < kLimit && tokens.size() < kLimit &&
      r.start_position + tokens.size() <= kLimit && r.n_heads == c.n_heads &&
      r.n_kv_heads == c.n_kv_heads && r.head_dim == c.head_dim && embedding.bits() == 4 &&
      embedding.group_size() > 0 && output.bits() == 4 && output.group_size() > 0;
  if (!params_ok) return MlxError::check(t.params);
  if (embedding.scales().ndim() != 2) return MlxError::check(t.q4_scales_shape);
  const int64_t width =
      static_cast<int64_t>(embedding.scales().shape()[1]) * embedding.group_size();
  if (width != c.hidden_dim) return MlxError::check("session fused verify embedding shape");
  if (audio.ndim() != 2) return MlxError::check("session fused verify audio shape");
  // Unlike prefill, this compares the batch length alone with the capacity, so start_position
  // itself may lie beyond max_tokens. An empty optional tells the caller that the route does not
  // apply.
  if (tokens.size() > static_cast<uint64_t>(std::max(c.max_tokens, 0))) {
    return std::optional<NativeVerifiedTokens>();
  }
  Prepared p(c.dtype, stream);
  std::vector<sys::mlx_kelvo_decoder_fused_layer_> records;
  for (const NativeDecoderFusedLayer& l : layers) {
    KELVO_ASSIGN_OR_RETURN(auto record, prepare_layer(l, p, t));
    records.push_back(record);
  }
  if (!sys::native_session_prefill_applies(session.handle(), records.data(),
                                           static_cast<int32_t>(records.size()))) {
    return std::optional<NativeVerifiedTokens>();
  }
  sys::NativeGenerateArgs a;
  KELVO_ASSIGN_OR_RETURN(a.embedding_weight, p.packed(embedding.weight()));
  KELVO_ASSIGN_OR_RETURN(a.embedding_scales, p.vector(embedding.scales()));
  KELVO_ASSIGN_OR_RETURN(a.embedding_biases, p.vector(embedding.biases()));
  KELVO_ASSIGN_OR_RETURN(a.audio, p.vector(audio));
  KELVO_ASSIGN_OR_RETURN(Head h, prepare_head(final_norm, output, p, t));
  KELVO_TRY(p.schedule());
  set_pass_args(a, session, r, embedding, audio, records, stream);
  set_head_args(a, h, output);
  NativeVerifiedTokens out;
  // One predicted token and one logit per input token. Both buffers get their full size now
  // because the native call writes through their data pointers.
  out.next.assign(tokens.size(), 0);
  out.logits.assign(tokens.size(), 0.0f);
  int32_t accepted = 0;
  const int code = sys::mlx_kelvo_decoder_session_verify_fused_tokens(
      a, tokens.data(), static_cast<int32_t>(tokens.size()), out.next.data(), out.logits.data(),
      &accepted);
  if (code != 0) return native_failure(code, "mlx_kelvo_decoder_session_verify_fused_tokens");
  // Clamped before the cast, since a negative count converted to size_t would become a huge
  // number.
  out.accepted = static_cast<size_t>(std::max(accepted, 0));
  return std::optional<NativeVerifiedTokens>(std::move(out));
}

}  // namespace kelvo_mlx
