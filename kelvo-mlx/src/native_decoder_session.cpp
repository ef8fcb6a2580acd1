/*
 * Checks arguments against the session's config, readies the arrays and runs decoder steps on a
 * native session that this object owns. A pass loads a hidden state or token embedding into a
 * slot, runs attention and feed-forward work layer by layer, then normalises into scratch and
 * picks the top token. The array-reading methods share one path: validate, collect arrays in a
 * Prepared in a fixed order, schedule them, then hand p[i] handles to the native function. A
 * non-zero code becomes an MlxError carrying the native text. The key/value row methods instead
 * copy cache bytes directly, once the session is idle.
 */
#include "kelvo_mlx/native_decoder_session.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "kelvo_mlx_sys/native_entry.h"
#include "kelvo_mlx_sys/native_session.h"

namespace kelvo_mlx {

namespace sys = kelvo_mlx_sys;

namespace {

// Fetches the native error text at the moment of the call, so use it straight after the entry that
// failed, before another native call is made.
MlxError native_failure(int code, const char* function) {
  return MlxError{code, function, sys::mlx_kelvo_last_error()};
}

// The element count of `a` when every dimension is >= 0 and the product fits in int32.
std::optional<int64_t> element_count(const Array& a) {
  // The product is tested after each factor, so it stays below 2^31 before the next int32
  // multiplication and cannot overflow int64. An empty shape gives 1, and callers comparing the
  // result with a width treat nullopt as a mismatch.
  int64_t product = 1;
  for (int32_t d : a.shape()) {
    if (d < 0) return std::nullopt;
    product *= d;
    if (product > std::numeric_limits<int32_t>::max()) return std::nullopt;
  }
  return product;
}

// Columns of a 2-D scales array times the group size, when it fits in int32.
std::optional<int32_t> in_width(const QuantizedMatrix& m) {
  // Scales hold one column per group, so 20 columns with group size 64 describe 1280 inputs. The
  // cast comes before the multiplication so that a large product is detected rather than wrapped.
  // Reading shape()[1] needs a 2-D array, which is why callers test ndim() first.
  const int64_t width = static_cast<int64_t>(m.scales().shape()[1]) * m.group_size();
  if (width < 0 || width > std::numeric_limits<int32_t>::max()) return std::nullopt;
  return static_cast<int32_t>(width);
}

// Scales have one row per matrix output, so this is the output width. The packed weight's own
// shape is not consulted.
int32_t rows_of(const QuantizedMatrix& m) { return m.scales().shape()[0]; }

// Bytes of one position's rows over every layer, key/value head and both of K and V.
size_t kv_position_bytes(const sys::NativeSessionView& v) {
  // The leading size_t cast widens the whole product. With 2 layers, 4 key/value heads, head_dim 8
  // and 2-byte elements, one position takes 2 * 2 * 4 * 8 * 2 = 256 bytes.
  const auto& c = *v.config;
  return static_cast<size_t>(c.n_layers) * 2 * c.n_kv_heads * c.head_dim * v.element_size;
}

// Calls visit(cache row, offset in read_kv_rows' layout, row bytes) for every row of positions
// [first, first + count).
template <typename Visit>
void for_each_kv_row(const sys::NativeSessionView& v, int32_t first, int32_t count, Visit visit) {
  // The cache is a ring of max_tokens rows per head, while the outside layout is dense. With
  // max_tokens 8, first 6 and count 4, the visited cache rows are 6, 7, 0 and 1, and the dense
  // offset simply grows by one row each time.
  const auto& c = *v.config;
  const size_t row = static_cast<size_t>(c.head_dim) * v.element_size;
  const size_t cap = static_cast<size_t>(c.max_tokens);
  std::byte* cache = static_cast<std::byte*>(v.kv_cache);
  size_t at = 0;
  // There are two blocks per layer, one for keys and one for values, spaced kv_block bytes apart.
  // The spacing comes from the session view and is not recomputed from the shapes.
  for (int32_t block = 0; block < 2 * c.n_layers; ++block) {
    std::byte* base = cache + static_cast<size_t>(block) * v.capacities.kv_block;
    for (size_t h = 0; h < static_cast<size_t>(c.n_kv_heads); ++h) {
      for (int32_t i = 0; i < count; ++i, at += row) {
        // Head h starts h * cap rows into its block, and the modulo wraps inside that head's rows.
        // With cap 8, head 1 and position 9, the row index is 8 + 1 = 9.
        visit(base + (h * cap + (static_cast<size_t>(first) + i) % cap) * row, at, row);
      }
    }
  }
}

// The arrays one native call reads, prepared and kept alive until the call has returned.
class Prepared {
 public:
  // The stream is held by reference, so it must outlive this object. One instance serves one
  // native call and lives on the caller's stack until that call returns.
  Prepared(DType type, const Stream& stream) : type_(type), stream_(stream) {}

  // Converted to the session's type when it differs, then made row-contiguous.
  MlxStatus vector(const Array& a) {
    // The native side gets bare handles and works in the session's element type, so a mismatch is
    // resolved here. The conversion and the contiguous copy are lazy graph nodes until schedule()
    // runs.
    KELVO_ASSIGN_OR_RETURN(DType type, a.dtype());
    std::optional<Array> typed;
    if (type != type_) {
      KELVO_ASSIGN_OR_RETURN(Array converted, a.astype(type_, stream_));
      typed.emplace(std::move(converted));
    } else {
      // A clone gives this branch an Array of its own, so both branches end with an owned value in
      // typed.
      KELVO_ASSIGN_OR_RETURN(Array clone, a.try_clone());
      typed.emplace(std::move(clone));
    }
    KELVO_ASSIGN_OR_RETURN(Array contiguous, typed->contiguous(false, stream_));
    arrays_.push_back(std::move(contiguous));
    return mlx_ok();
  }
  // Packed weights: only made row-contiguous.
  MlxStatus packed(const Array& a) {
    // A type conversion would treat the packed words as plain numbers and destroy the 4-bit codes
    // inside them, so the element type is left as it is.
    KELVO_ASSIGN_OR_RETURN(Array contiguous, a.contiguous(false, stream_));
    arrays_.push_back(std::move(contiguous));
    return mlx_ok();
  }
  // Appends two arrays, scales and then biases. The index arithmetic in the callers depends on
  // that order and on there being exactly two.
  MlxStatus params_of(const QuantizedMatrix& m) {
    KELVO_TRY(vector(m.scales()));
    return vector(m.biases());
  }
  // Starts evaluation without waiting for the results. Call it after the last append, since it
  // submits whatever has been collected so far, and before the handles go to the native function.
  MlxStatus schedule() {
    std::vector<const Array*> all;
    for (const Array& a : arrays_) all.push_back(&a);
    return Array::async_eval_many(all);
  }
  // The i-th prepared array as a native handle.
  sys::NativeArray operator[](size_t i) const { return &arrays_[i].raw(); }

 private:
  DType type_;
  const Stream& stream_;
  // Append order is the index used in p[i]. Growing the vector may move its elements, so handles
  // must be taken after the last append.
  std::vector<Array> arrays_;
};

// The enumerator's numeric value crosses into the native config unchanged, so renumbering DType
// would change what the session is created with.
int32_t dtype_code(DType dtype) { return static_cast<int32_t>(dtype); }

}  // namespace

MlxResult<NativeDecoderSession> NativeDecoderSession::create(
    const NativeDecoderSessionConfig& config, const Stream& stream) {
  // The fields are filled by position, so this list must follow the declaration order of the
  // native struct. Several neighbours are plain int32 values, and swapping two would still
  // compile.
  const sys::mlx_kelvo_decoder_session_config native{
      config.n_layers,   config.n_heads, config.n_kv_heads, config.head_dim,
      config.hidden_dim, config.ffn_dim, config.max_tokens, dtype_code(config.dtype)};
  sys::mlx_kelvo_decoder_session_ handle;
  const int code = sys::mlx_kelvo_decoder_session_create(&handle, &native, &stream.raw());
  if (code != 0) return native_failure(code, "mlx_kelvo_decoder_session_create");
  // Ownership starts here: the handle is wrapped after a zero code, and the destructor frees it
  // from then on.
  return NativeDecoderSession(handle, config);
}

// The source is left with a default handle, so its destructor does not free the session that moved
// here. The config is copied, so the source keeps its shape values but no longer has a session to
// go with them.
NativeDecoderSession::NativeDecoderSession(NativeDecoderSession&& other) noexcept
    : handle_(std::exchange(other.handle_, sys::mlx_kelvo_decoder_session_{})),
      config_(other.config_) {}

// The self-check matters: without it, the session would be freed first and the dead handle then
// taken back. The session held until now is released before the new one replaces it.
NativeDecoderSession& NativeDecoderSession::operator=(NativeDecoderSession&& other) noexcept {
  if (this != &other) {
    sys::mlx_kelvo_decoder_session_free(handle_);
    handle_ = std::exchange(other.handle_, sys::mlx_kelvo_decoder_session_{});
    config_ = other.config_;
  }
  return *this;
}

// This also runs for moved-from objects, in which case free receives a default handle.
NativeDecoderSession::~NativeDecoderSession() {
  sys::mlx_kelvo_decoder_session_free(handle_);
  handle_ = sys::mlx_kelvo_decoder_session_{};
}

// Tests the element count rather than the exact shape, so with hidden_dim 1280 both {1280} and {1,
// 1280} are accepted. A negative dimension or an oversized product yields nullopt, which compares
// unequal and is refused as well.
MlxStatus NativeDecoderSession::load_hidden(const Array& x, int32_t slot, const Stream& stream) {
  if (element_count(x) != config_.hidden_dim) return MlxError::check("session load_hidden x shape");
  Prepared p(config_.dtype, stream);
  KELVO_TRY(p.vector(x));
  KELVO_TRY(p.schedule());
  const int code = sys::mlx_kelvo_decoder_session_load_hidden(handle_, p[0], slot, &stream.raw());
  if (code != 0) return native_failure(code, "mlx_kelvo_decoder_session_load_hidden");
  return mlx_ok();
}

MlxStatus NativeDecoderSession::load_q4_embedding_with_audio_row(const QuantizedMatrix& embedding,
                                                                 uint32_t token, const Array& audio,
                                                                 int32_t decode_pos, int32_t slot,
                                                                 const Stream& stream) {
  const int32_t H = config_.hidden_dim;
  // The scales' rank is tested after this and before in_width, because in_width reads the second
  // dimension.
  if (embedding.bits() != 4 || embedding.group_size() < 1) {
    return MlxError::check("session q4 embedding params");
  }
  if (embedding.scales().ndim() != 2) return MlxError::check("session q4 embedding scales shape");
  const std::optional<int32_t> in_dim = in_width(embedding);
  if (!in_dim) return MlxError::check("session q4 embedding dim");
  const int32_t rows = rows_of(embedding);
  // Casting slot to unsigned turns negatives into large values, so one comparison admits just 0
  // and 1. The rows < 1 test is needed because a negative row count, cast the same way, would let
  // nearly every token through.
  if (static_cast<uint32_t>(slot) > 1 || token >= static_cast<uint32_t>(rows) || rows < 1 ||
      *in_dim != H) {
    return MlxError::check("session q4 embedding shape");
  }
  if (audio.ndim() != 2) return MlxError::check("session q4 embedding audio shape");
  // Audio width matters while the position still falls inside the audio rows. With 10 rows,
  // position 3 needs hidden_dim columns, whereas position 12 lies past the audio and skips the
  // width test.
  const int32_t audio_rows = std::max(audio.shape()[0], 0);
  const int32_t audio_cols = audio.shape()[1];
  // Unlike the native test, a negative decode_pos also requires the audio width to be H.
  if (decode_pos < audio_rows && audio_cols != H) {
    return MlxError::check("session q4 embedding audio dim");
  }
  Prepared p(config_.dtype, stream);
  // The append order fixes the handles below: p[0] is the packed weight, p[1] the scales, p[2] the
  // biases and p[3] the audio.
  KELVO_TRY(p.packed(embedding.weight()));
  KELVO_TRY(p.params_of(embedding));
  KELVO_TRY(p.vector(audio));
  KELVO_TRY(p.schedule());
  const int code = sys::mlx_kelvo_decoder_session_load_q4_embedding(
      handle_, p[0], p[1], p[2], p[3], rows, H, embedding.group_size(), static_cast<int32_t>(token),
      audio_rows, audio_cols, decode_pos, slot, &stream.raw());
  if (code != 0) return native_failure(code, "mlx_kelvo_decoder_session_load_q4_embedding");
  return mlx_ok();
}

// Normalises the hidden state in a slot and writes the result to scratch at out_offset. Returns
// the number of elements in that result, which logits_argmax_scaffold passes on as the head's
// input width.
MlxResult<int32_t> NativeDecoderSession::rms_norm_hidden_to_scratch(const Array& weight,
                                                                    int32_t slot,
                                                                    int32_t out_offset, float eps,
                                                                    const Stream& stream) {
  if (element_count(weight) != config_.hidden_dim) {
    return MlxError::check("session hidden rms_norm weight shape");
  }
  Prepared p(config_.dtype, stream);
  KELVO_TRY(p.vector(weight));
  KELVO_TRY(p.schedule());
  const int code = sys::mlx_kelvo_decoder_session_rms_norm_hidden(handle_, p[0], slot, eps,
                                                                  out_offset, &stream.raw());
  if (code != 0) return native_failure(code, "mlx_kelvo_decoder_session_rms_norm_hidden");
  return config_.hidden_dim;
}

MlxResult<Array> NativeDecoderSession::copy_scratch(int32_t offset, int32_t count,
                                                    const Stream& stream) {
  if (count < 1) return MlxError::check("session copy_scratch len");
  // The destination is created with the session's type, as one row of count elements, and its
  // evaluation is started before the native call receives it.
  KELVO_ASSIGN_OR_RETURN(Array out, Array::zeros({1, count}, config_.dtype, stream));
  KELVO_TRY(Array::async_eval_many({&out}));
  // Copying an mlx array copies a reference to the same underlying array, not the data. Returning
  // out therefore relies on the native call filling that shared buffer rather than pointing raw at
  // another one.
  mlx::core::array raw = out.raw();
  const int code =
      sys::mlx_kelvo_decoder_session_copy_scratch(&raw, handle_, offset, count, &stream.raw());
  if (code != 0) return native_failure(code, "mlx_kelvo_decoder_session_copy_scratch");
  return out;
}

MlxResult<NativeQkvWidths> NativeDecoderSession::attention_layer_fused_to_hidden(
    const Array& attn_norm, const QuantizedMatrix& q, const QuantizedMatrix& k,
    const QuantizedMatrix& v, const QuantizedMatrix& o, const NativeAttentionParams& a,
    const Stream& stream) {
  const NativeDecoderSessionConfig& c = config_;
  if (element_count(attn_norm) != c.hidden_dim) {
    return MlxError::check("session attention layer fused weight shape");
  }
  // The native call takes a single group size for q, k and v, hence the equality tests. write_idx
  // must name a cache row and seq_len may be at most the whole cache. head_dim has to be even
  // because rotary embedding works on pairs of elements. The rope_base comparison also refuses
  // NaN.
  const bool params_ok =
      q.group_size() == k.group_size() && q.group_size() > 0 && o.bits() == 4 && v.bits() == 4 &&
      k.bits() == 4 && q.bits() == 4 && a.rope_base > 0.0f && a.write_idx >= 0 && a.seq_len >= 1 &&
      a.layer >= 0 && v.group_size() == q.group_size() && o.group_size() >= 1 &&
      a.n_heads == c.n_heads && a.n_kv_heads == c.n_kv_heads && a.head_dim == c.head_dim &&
      a.layer < c.n_layers && a.seq_len <= c.max_tokens && a.write_idx < c.max_tokens &&
      a.head_dim % 2 == 0;
  if (!params_ok) return MlxError::check("session attention layer fused params");
  // Must come before the in_width calls, which index the second dimension of the scales.
  for (const QuantizedMatrix* m : {&q, &k, &v, &o}) {
    if (m->scales().ndim() != 2)
      return MlxError::check("session attention layer fused scales shape");
  }
  const auto q_in = in_width(q), k_in = in_width(k), v_in = in_width(v);
  if (!q_in || !k_in || !v_in) return MlxError::check("session attention layer fused in_dim");
  const auto o_in = in_width(o);
  if (!o_in) return MlxError::check("session attention layer fused wo in_dim");
  const int32_t q_rows = rows_of(q), k_rows = rows_of(k), v_rows = rows_of(v);
  // Keys and values may have fewer heads than queries. With 8 heads, 2 key/value heads and
  // head_dim 64, q has 512 rows while k and v have 128, and o must take 512 inputs and return
  // hidden_dim outputs.
  const int32_t kv_width = c.n_kv_heads * c.head_dim;
  if (q_rows != c.n_heads * c.head_dim || *q_in != c.hidden_dim || *k_in != c.hidden_dim ||
      *v_in != c.hidden_dim || rows_of(o) != c.hidden_dim || k_rows != kv_width ||
      v_rows != kv_width || *o_in != q_rows) {
    return MlxError::check("session attention layer fused shape");
  }
  Prepared p(c.dtype, stream);
  KELVO_TRY(p.vector(attn_norm));                                                      // 0
  for (const QuantizedMatrix* m : {&q, &k, &v, &o}) KELVO_TRY(p.params_of(*m));        // 1..8
  for (const QuantizedMatrix* m : {&q, &k, &v, &o}) KELVO_TRY(p.packed(m->weight()));  // 9..12
  KELVO_TRY(p.schedule());
  // Counting q, k, v, o as i = 0 to 3, the weight is p[9 + i], the scales p[1 + 2i] and the biases
  // p[2 + 2i]. For v that gives p[11], p[5] and p[6]. The argument list is positional, so a change
  // to the append order must be carried through here.
  const int code = sys::mlx_kelvo_decoder_session_attention_layer_fused(
      handle_, p[0], a.input_slot, a.normed_offset, p[9], p[1], p[2], q_rows, a.eps, a.rope_base,
      a.rope_scale, a.attn_scale, a.q_offset, p[10], p[3], p[4], k_rows, a.k_offset, p[11], p[5],
      p[6], v_rows, a.v_offset, q.group_size(), p[12], p[7], p[8], o.group_size(),
      a.attn_proj_offset, a.layer, a.seq_len, a.write_idx, a.n_heads, a.n_kv_heads, a.head_dim,
      a.rope_offset, a.output_slot, &stream.raw());
  if (code != 0) return native_failure(code, "mlx_kelvo_decoder_session_attention_layer_fused");
  return NativeQkvWidths{q_rows, k_rows, v_rows};
}

MlxResult<int32_t> NativeDecoderSession::ffn_gate_up_down_residual_to_hidden(
    const Array& x, const QuantizedMatrix& gate, const QuantizedMatrix& up,
    const QuantizedMatrix& down, int32_t gate_offset, int32_t up_offset, int32_t act_offset,
    int32_t down_offset, int32_t input_slot, int32_t output_slot, const Stream& stream) {
  const NativeDecoderSessionConfig& c = config_;
  for (const QuantizedMatrix* m : {&gate, &up, &down}) {
    if (m->bits() != 4 || m->group_size() <= 0) return MlxError::check("session ffn fused params");
  }
  for (const QuantizedMatrix* m : {&gate, &up, &down}) {
    if (m->scales().ndim() != 2) return MlxError::check("session ffn fused scales shape");
  }
  // The widths are resolved one at a time so that an oversized one is reported under its own
  // matrix name.
  const auto gate_in = in_width(gate);
  if (!gate_in) return MlxError::check("session ffn fused gate in_dim");
  const auto up_in = in_width(up);
  if (!up_in) return MlxError::check("session ffn fused up in_dim");
  const auto down_in = in_width(down);
  if (!down_in) return MlxError::check("session ffn fused down in_dim");
  // Gate and up both map hidden_dim to ffn_dim, and down maps ffn_dim back to hidden_dim.
  // Comparing down's input with the rows of both others ties the three together.
  if (*gate_in != c.hidden_dim || *up_in != c.hidden_dim || rows_of(gate) != c.ffn_dim ||
      *down_in != rows_of(gate) || *down_in != rows_of(up) || rows_of(down) != c.hidden_dim) {
    return MlxError::check("session ffn fused shape");
  }
  Prepared p(c.dtype, stream);
  KELVO_TRY(p.vector(x));                                                                 // 0
  for (const QuantizedMatrix* m : {&gate, &up, &down}) KELVO_TRY(p.params_of(*m));        // 1..6
  for (const QuantizedMatrix* m : {&gate, &up, &down}) KELVO_TRY(p.packed(m->weight()));  // 7..9
  KELVO_TRY(p.schedule());
  // Counting gate, up, down as i = 0 to 2, the weight is p[7 + i], the scales p[1 + 2i] and the
  // biases p[2 + 2i]; down is p[9], p[5] and p[6]. The group sizes travel separately, so the three
  // matrices may differ in them.
  const int code = sys::mlx_kelvo_decoder_session_ffn_gate_up_down_residual(
      handle_, p[0], p[7], p[1], p[2], p[8], p[3], p[4], p[9], p[5], p[6], gate.group_size(),
      up.group_size(), down.group_size(), gate_offset, up_offset, act_offset, down_offset,
      input_slot, output_slot, &stream.raw());
  if (code != 0) {
    return native_failure(code, "mlx_kelvo_decoder_session_ffn_gate_up_down_residual");
  }
  return c.hidden_dim;
}

MlxResult<NativeQkvWidths> NativeDecoderSession::layer_fused_to_hidden(const NativeLayerWeights& w,
                                                                       const NativeLayerParams& a,
                                                                       const Stream& stream) {
  const NativeDecoderSessionConfig& c = config_;
  // The three vectors and seven matrices in w are dereferenced directly, so the caller must set
  // all ten pointers.
  for (const Array* vec : {w.attn_norm, w.ffn_norm, w.ffn_multiplier}) {
    if (element_count(*vec) != c.hidden_dim)
      return MlxError::check("session layer fused vector shape");
  }
  // This order is the matrix index for the rest of the method: kInDimContexts, in[] and the W, S
  // and B helpers depend on it. Reordering it means changing each of them.
  const QuantizedMatrix* all[] = {w.q, w.k, w.v, w.o, w.gate, w.up, w.down};
  bool params_ok = true;
  for (const QuantizedMatrix* m : all) params_ok = params_ok && m->bits() == 4;
  params_ok = params_ok && w.q->group_size() > 0 && w.k->group_size() == w.q->group_size() &&
              w.v->group_size() == w.q->group_size() && a.rope_base > 0.0f && a.write_idx >= 0 &&
              a.seq_len >= 1 && a.layer >= 0 && w.o->group_size() >= 1 &&
              w.gate->group_size() >= 1 && w.up->group_size() >= 1 && w.down->group_size() >= 1 &&
              a.n_heads == c.n_heads && a.n_kv_heads == c.n_kv_heads && a.head_dim == c.head_dim &&
              a.layer < c.n_layers && a.seq_len <= c.max_tokens && a.write_idx < c.max_tokens &&
              a.head_dim % 2 == 0;
  if (!params_ok) return MlxError::check("session layer fused params");
  for (const QuantizedMatrix* m : all) {
    if (m->scales().ndim() != 2) return MlxError::check("session layer fused scales shape");
  }
  static const char* const kInDimContexts[] = {
      "session layer fused q in_dim",    "session layer fused k in_dim",
      "session layer fused v in_dim",    "session layer fused wo in_dim",
      "session layer fused gate in_dim", "session layer fused up in_dim",
      "session layer fused down in_dim"};
  // Input widths in the order of all: 0 to 2 are q, k and v, 3 is o, 4 and 5 are gate and up, 6 is
  // down.
  int32_t in[7];
  for (int i = 0; i < 7; ++i) {
    const auto width = in_width(*all[i]);
    if (!width) return MlxError::check(kInDimContexts[i]);
    in[i] = *width;
  }
  const int32_t H = c.hidden_dim;
  const int32_t q_rows = rows_of(*w.q), k_rows = rows_of(*w.k), v_rows = rows_of(*w.v);
  const int32_t kv_width = c.n_kv_heads * c.head_dim;
  // Follows the data through the layer: q, k and v read the hidden state, o takes the joined heads
  // back to H, gate and up widen to ffn_dim, and down returns to H. The native call gets no row
  // counts for o, gate, up or down, so they are checked here.
  if (q_rows != c.n_heads * c.head_dim || in[0] != H || in[1] != H || in[2] != H ||
      k_rows != kv_width || v_rows != kv_width || in[3] != q_rows || rows_of(*w.o) != H ||
      in[4] != H || in[5] != H || rows_of(*w.gate) != c.ffn_dim || in[6] != rows_of(*w.gate) ||
      rows_of(*w.up) != rows_of(*w.gate) || rows_of(*w.down) != H) {
    return MlxError::check("session layer fused shape");
  }
  Prepared p(c.dtype, stream);
  for (const Array* vec : {w.attn_norm, w.ffn_norm, w.ffn_multiplier}) KELVO_TRY(p.vector(*vec));
  for (const QuantizedMatrix* m : all) KELVO_TRY(p.params_of(*m));        // 3..16
  for (const QuantizedMatrix* m : all) KELVO_TRY(p.packed(m->weight()));  // 17..23
  KELVO_TRY(p.schedule());
  // Matrix i: weight p[17 + i], scales p[3 + 2i], biases p[4 + 2i].
  const auto W = [&](int i) { return p[17 + i]; };
  // For gate, i = 4, so the scales are p[11], the biases p[12] and the weight p[21].
  const auto S = [&](int i) { return p[3 + 2 * i]; };
  const auto B = [&](int i) { return p[4 + 2 * i]; };
  const int code = sys::mlx_kelvo_decoder_session_layer_fused(
      handle_, p[0], p[1], p[2], a.input_slot, a.output_slot, a.eps, a.normed_offset, W(0), S(0),
      B(0), q_rows, a.q_offset, W(1), S(1), B(1), k_rows, a.k_offset, W(2), S(2), B(2), v_rows,
      a.v_offset, w.q->group_size(), W(3), S(3), B(3), w.o->group_size(), a.attn_proj_offset, W(4),
      S(4), B(4), W(5), S(5), B(5), W(6), S(6), B(6), w.gate->group_size(), w.up->group_size(),
      w.down->group_size(), a.gate_offset, a.up_offset, a.act_offset, a.down_offset, a.layer,
      a.seq_len, a.write_idx, a.n_heads, a.n_kv_heads, a.head_dim, a.rope_offset, a.rope_base,
      a.rope_scale, a.attn_scale, &stream.raw());
  if (code != 0) return native_failure(code, "mlx_kelvo_decoder_session_layer_fused");
  return NativeQkvWidths{q_rows, k_rows, v_rows};
}

// Picks the best-scoring row of the head for a vector already in scratch. in_dim is the length of
// that vector and must equal the head's input width; the head's row count serves as the vocabulary
// size.
MlxResult<NativeGreedyToken> NativeDecoderSession::q4_argmax_scratch(const QuantizedMatrix& head,
                                                                     int32_t in_dim,
                                                                     int32_t scratch_offset,
                                                                     const Stream& stream) {
  if (head.bits() != 4 || head.group_size() <= 0)
    return MlxError::check("session q4_argmax params");
  if (head.scales().ndim() != 2) return MlxError::check("session q4_argmax scales shape");
  const auto width = in_width(head);
  if (!width || *width != in_dim) return MlxError::check("session q4_argmax in_dim");
  const int32_t vocab = rows_of(head);
  Prepared p(config_.dtype, stream);
  // Parameters go in before the weight here, so p[0] is the scales, p[1] the biases and p[2] the
  // packed weight.
  KELVO_TRY(p.params_of(head));
  KELVO_TRY(p.packed(head.weight()));
  KELVO_TRY(p.schedule());
  NativeGreedyToken token;
  const int code = sys::mlx_kelvo_decoder_session_q4_argmax_scratch(
      &token.token_id, &token.value, handle_, p[2], p[0], p[1], in_dim, vocab, head.group_size(),
      scratch_offset, &stream.raw());
  if (code != 0) return native_failure(code, "mlx_kelvo_decoder_session_q4_argmax_scratch");
  return token;
}

MlxResult<NativeGreedyToken> NativeDecoderSession::logits_argmax_scaffold(
    int32_t slot, const Array& norm_weight, const QuantizedMatrix& head, const Stream& stream,
    float eps) {
  // The normalised vector is written at scratch offset 0 and read back from there by the next
  // call, replacing what was in that range. An error in the first step returns before the head is
  // touched.
  KELVO_ASSIGN_OR_RETURN(int32_t written,
                         rms_norm_hidden_to_scratch(norm_weight, slot, 0, eps, stream));
  return q4_argmax_scratch(head, written, 0, stream);
}

MlxResult<std::vector<std::byte>> NativeDecoderSession::read_kv_rows(int32_t first,
                                                                   int32_t count) const {
  sys::NativeSessionView v;
  // first may lie beyond max_tokens because rows wrap around the ring. count may not, since a
  // longer run would visit the same cache row twice.
  if (!sys::native_session_view(handle_, &v) || first < 0 || count < 0 ||
      count > config_.max_tokens) {
    return MlxError::check("session read_kv_rows range");
  }
  // The copy below runs on the CPU, so session work that may still be writing the cache has to
  // finish first.
  sys::native_session_wait_idle(handle_);
  // A count of zero gives an empty buffer and the visitor is not called.
  std::vector<std::byte> rows(kv_position_bytes(v) * static_cast<size_t>(count));
  for_each_kv_row(v, first, count, [&](const std::byte* slot, size_t at, size_t row) {
    std::memcpy(rows.data() + at, slot, row);
  });
  return rows;
}

MlxStatus NativeDecoderSession::write_kv_rows(int32_t first, int32_t count,
                                              std::span<const std::byte> rows) {
  sys::NativeSessionView v;
  if (!sys::native_session_view(handle_, &v) || first < 0 || count < 0 ||
      count > config_.max_tokens) {
    return MlxError::check("session write_kv_rows range");
  }
  // The size is compared before anything is written, so a wrong buffer leaves the cache untouched.
  // With 256 bytes per position, 4 positions need exactly 1024 bytes.
  if (rows.size() != kv_position_bytes(v) * static_cast<size_t>(count)) {
    return MlxError::check("session write_kv_rows bytes");
  }
  // Pending work could still read or write these rows, so it must finish before they are
  // overwritten.
  sys::native_session_wait_idle(handle_);
  // Uses the same traversal as read_kv_rows, so bytes saved there return to the same layer, head
  // and position when first and count match.
  for_each_kv_row(v, first, count, [&](std::byte* slot, size_t at, size_t row) {
    std::memcpy(slot, rows.data() + at, row);
  });
  return mlx_ok();
}

}  // namespace kelvo_mlx
