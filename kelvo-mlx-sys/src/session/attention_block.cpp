// The attention half of a decoder layer for one token: the whole block, and its two halves
// (norm, projections, rotary embedding and KV write; attention, output projection, residual).
#include <exception>
#include <initializer_list>
#include <tuple>

#include "session_internal.h"

namespace kelvo_mlx_sys {

using namespace session_internal;

namespace {

// Pointers to the kernels of the first half, filled by find_prep. They are borrowed, and
// encode_prep expects all four to be set.
struct PrepKernels {
  const NativeKernel<RmsNormArgs>* norm = nullptr;
  const NativeKernel<Q4MatvecArgs>* matvec = nullptr;
  const NativeKernel<RopeScratchArgs>* rope = nullptr;
  const NativeKernel<WriteKvArgs>* write_kv = nullptr;
};

struct TailKernels {
  const NativeKernel<AttentionScratchArgs>* attention = nullptr;
  const NativeKernel<Q4MatvecArgs>* matvec = nullptr;
  const NativeKernel<ResidualArgs>* residual = nullptr;
};

// Looks the kernels up one by one and stops at the first null, leaving the later fields null.
// Callers then return the error text, so the struct must not be used after a false result.
bool find_prep(const NativeSessionRecord& s, PrepKernels* k, std::string* error) {
  k->norm = kernel<RmsNormArgs>(kLibRmsNorm, typed(s, "mlx_kelvo_rms_norm"), error);
  if (k->norm == nullptr) return false;
  k->matvec =
      kernel<Q4MatvecArgs>(kLibQ4AffineMatvec, typed(s, "mlx_kelvo_q4_affine_matvec"), error);
  if (k->matvec == nullptr) return false;
  k->rope = kernel<RopeScratchArgs>(kLibRopeScratch, typed(s, "mlx_kelvo_rope_scratch"), error);
  if (k->rope == nullptr) return false;
  k->write_kv = kernel<WriteKvArgs>(kLibWriteKv, typed(s, "mlx_kelvo_write_kv"), error);
  return k->write_kv != nullptr;
}

// Follows the same stop-at-first-null rule as find_prep. The matvec kernel is looked up again here
// so that the second half can run without the first.
bool find_tail(const NativeSessionRecord& s, TailKernels* k, std::string* error) {
  k->attention =
      kernel<AttentionScratchArgs>(kLibAttentionScratch, attention_kernel_name(s), error);
  if (k->attention == nullptr) return false;
  k->matvec =
      kernel<Q4MatvecArgs>(kLibQ4AffineMatvec, typed(s, "mlx_kelvo_q4_affine_matvec"), error);
  if (k->matvec == nullptr) return false;
  k->residual = kernel<ResidualArgs>(kLibResidual, typed(s, "mlx_kelvo_residual"), error);
  return k->residual != nullptr;
}

// Parameters of the first half, already checked by the entry point; encode_prep repeats none of
// the checks. Offsets locate vectors in the session's scratch memory, while input_slot selects a
// hidden vector. The initializers below are positional, so field order matters.
struct PrepArgs {
  NativeArray norm;
  int32_t input_slot, normed_offset;
  Q4Handles q, k, v;
  int32_t q_offset, k_offset, v_offset, group_qkv, layer, write_idx, rope_offset;
  float eps, rope_base, rope_scale;
};

// Norm, q/k/v projections, rotary embedding of q and k in place, K and V rows at write_idx.
void encode_prep(NativeSessionRecord& s, NativeComputeEncoder& enc, const PrepKernels& k,
                 const PrepArgs& a) {
  const mlx_kelvo_decoder_session_config& c = s.config;
  const int32_t H = s.H();
  // Query and key/value widths differ when key/value heads are shared: 8 heads of 64 make A = 512,
  // while 2 key/value heads make K = 128.
  const int32_t A = c.n_heads * c.head_dim;
  const int32_t K = c.n_kv_heads * c.head_dim;
  void* normed = s.scratch_at(a.normed_offset);
  void* q = s.scratch_at(a.q_offset);
  void* kk = s.scratch_at(a.k_offset);
  void* v = s.scratch_at(a.v_offset);
  // The kernel arguments hold raw data pointers, so the arrays are retained by the buffer until
  // its work has run.
  retain(enc, {a.norm});
  retain(enc, a.q);
  retain(enc, a.k);
  retain(enc, a.v);
  // The norm writes to scratch and leaves the hidden slot unchanged, because the residual step
  // later adds that original vector.
  encode(enc, k.norm,
         RmsNormArgs{s.hidden_slot(a.input_slot), a.norm->data<void>(), normed, H, a.eps});
  // All three projections read the same normed vector, so the q, k and v ranges must not overlap
  // it or one another.
  encode(enc, k.matvec, matvec_args(normed, a.q, q, H, A, a.group_qkv));
  encode(enc, k.matvec, matvec_args(normed, a.k, kk, H, K, a.group_qkv));
  encode(enc, k.matvec, matvec_args(normed, a.v, v, H, K, a.group_qkv));
  // Source and destination are the same range, so the unrotated q is gone after this step. The
  // projection has to come first.
  encode(enc, k.rope,
         RopeScratchArgs{q, q, c.n_heads, c.head_dim, a.rope_offset, a.rope_base, a.rope_scale});
  // Keys use the same offset, base and scale as queries, which keeps their relative rotation
  // consistent; only the head count differs.
  encode(
      enc, k.rope,
      RopeScratchArgs{kk, kk, c.n_kv_heads, c.head_dim, a.rope_offset, a.rope_base, a.rope_scale});
  // The key is stored after its rotation, so attention can use cached rows without rotating them
  // again. Writing it earlier would cache an unrotated key.
  encode(enc, k.write_kv,
         WriteKvArgs{kk, s.k_block(a.layer), c.n_kv_heads, c.head_dim, s.cap(), a.write_idx});
  // Values carry no rotary embedding and go into the cache straight from their projection, at the
  // same row index as the key.
  encode(enc, k.write_kv,
         WriteKvArgs{v, s.v_block(a.layer), c.n_kv_heads, c.head_dim, s.cap(), a.write_idx});
}

// Parameters of the second half. q_offset must name the range where the first half left the
// rotated query, and seq_len with ring_start selects the cached rows to attend over.
struct TailArgs {
  int32_t q_offset, layer, seq_len, ring_start;
  float attn_scale;
  Q4Handles o;
  int32_t group_out, attn_proj_offset, input_slot, output_slot;
};

// Attention over the ring (output over q), output projection, residual into the output slot.
void encode_tail(NativeSessionRecord& s, NativeComputeEncoder& enc, const TailKernels& k,
                 const TailArgs& a) {
  const mlx_kelvo_decoder_session_config& c = s.config;
  const int32_t H = s.H();
  const int32_t A = c.n_heads * c.head_dim;
  void* q = s.scratch_at(a.q_offset);
  void* proj = s.scratch_at(a.attn_proj_offset);
  retain(enc, a.o);
  // The query range is passed as both input and output. Its A = n_heads * head_dim elements hold
  // the attention result afterwards, so the query cannot be reused without running the first half
  // again.
  encode(enc, k.attention,
         AttentionScratchArgs{q, s.k_block(a.layer), s.v_block(a.layer), q, c.n_heads, c.n_kv_heads,
                              c.head_dim, s.cap(), a.seq_len, a.attn_scale, a.ring_start});
  // Projects the joined heads from width A back to the hidden width H, into a separate scratch
  // range.
  encode(enc, k.matvec, matvec_args(q, a.o, proj, A, H, a.group_out));
  // The sum uses the hidden vector from before the norm. It must follow the projection, whose
  // output is its second operand.
  encode(enc, k.residual,
         ResidualArgs{s.hidden_slot(a.input_slot), proj, s.hidden_slot(a.output_slot), H});
}

// The caller's head layout must equal the session's, since the encoders take their sizes from the
// config and not from these arguments. The head size must also be even because rotary embedding
// turns elements in pairs: 64 passes and 63 is refused.
bool head_shape_ok(const NativeSessionRecord& s, int32_t n_heads, int32_t n_kv_heads,
                   int32_t head_dim) {
  return n_heads == s.config.n_heads && n_kv_heads == s.config.n_kv_heads && head_dim % 2 == 0 &&
         head_dim >= 1 && head_dim == s.config.head_dim;
}

}  // namespace

// Runs the whole attention block for one token in a single command buffer. Arguments are checked
// from cheap to costly: dimensions, null handles, memory ranges, then array types and shapes. No
// work is encoded until all of them pass and every kernel has been found.
int mlx_kelvo_decoder_session_attention_layer_fused(
    mlx_kelvo_decoder_session_ session, NativeArray attn_norm, int32_t input_slot,
    int32_t normed_offset, NativeArray q_weight, NativeArray q_scales, NativeArray q_biases,
    int32_t q_rows, float eps, float rope_base, float rope_scale, float attn_scale,
    int32_t q_offset, NativeArray k_weight, NativeArray k_scales, NativeArray k_biases,
    int32_t k_rows, int32_t k_offset, NativeArray v_weight, NativeArray v_scales,
    NativeArray v_biases, int32_t v_rows, int32_t v_offset, int32_t group_qkv, NativeArray o_weight,
    NativeArray o_scales, NativeArray o_biases, int32_t group_out, int32_t attn_proj_offset,
    int32_t layer, int32_t seq_len, int32_t write_idx, int32_t n_heads, int32_t n_kv_heads,
    int32_t head_dim, int32_t rope_offset, int32_t output_slot, NativeStream stream) {
  if (session.ctx == nullptr) {
    return fail("native decoder session attention layer fused received null session");
  }
  NativeSessionRecord& s = *session.ctx;
  const int32_t H = s.H();
  // The group checks stand ahead of the modulo tests, so short-circuiting avoids dividing by a
  // refused group. H is the input width of q, k and v and is tested against group_qkv; q_rows is
  // the input width of the output projection and is tested against group_out. A ring of 1024 rows
  // accepts write_idx 0 to 1023 and seq_len 1 to 1024.
  const bool dims_ok =
      product_group_ok(group_out) && product_group_ok(group_qkv) && slot_ok(input_slot) &&
      slot_ok(output_slot) && H % group_qkv == 0 && q_offset >= 0 && normed_offset >= 0 &&
      k_offset >= 0 && v_offset >= 0 && attn_proj_offset >= 0 && layer >= 0 &&
      q_rows % group_out == 0 && seq_len >= 1 && layer < s.config.n_layers && write_idx < s.cap() &&
      write_idx >= 0 && seq_len <= s.cap() && head_shape_ok(s, n_heads, n_kv_heads, head_dim) &&
      q_rows == head_dim * n_heads && k_rows == head_dim * n_kv_heads && v_rows == k_rows &&
      rope_base > 0.0f;
  if (!dims_ok) return fail("invalid native decoder session attention layer fused dimensions");
  const std::initializer_list<NativeArray> arrays = {
      attn_norm, q_weight, q_scales, q_biases, k_weight, k_scales, k_biases,
      v_weight,  v_scales, v_biases, o_weight, o_scales, o_biases};
  // Handles are dereferenced later, so nulls have to be turned away before any shape or type is
  // read.
  if (any_null(arrays)) return fail("expected a non-empty mlx_array");
  // The normed vector and the output projection are both H elements long, whereas the q, k and v
  // ranges checked next use their own row counts.
  if (!s.slot_fits(input_slot) || !s.slot_fits(output_slot) || !s.scratch_fits(normed_offset, H) ||
      !s.scratch_fits(attn_proj_offset, H)) {
    return fail("native decoder session attention layer fused hidden range exceeds buffer");
  }
  if (!s.scratch_fits(q_offset, q_rows) || !s.scratch_fits(k_offset, k_rows) ||
      !s.scratch_fits(v_offset, v_rows)) {
    return fail("native decoder session attention layer fused qkv range exceeds buffer");
  }
  const mx::Dtype type = session_dtype(s);
  // The norm weight is read through an untyped pointer, so its type and length must match the
  // session before encoding.
  if (!vector_ok(attn_norm, type, H)) {
    return fail("native decoder session attention layer fused weight mismatch");
  }
  const Q4Handles q{q_weight, q_scales, q_biases};
  const Q4Handles k{k_weight, k_scales, k_biases};
  const Q4Handles v{v_weight, v_scales, v_biases};
  const Q4Handles o{o_weight, o_scales, o_biases};
  const char* what = "attention layer fused";
  // Each tuple gives a matrix with its input width, output rows and group size. The output
  // projection runs the other way from q, with q_rows inputs and H outputs.
  for (auto [m, in, rows, group] :
       {std::tuple{&q, H, q_rows, group_qkv}, std::tuple{&k, H, k_rows, group_qkv},
        std::tuple{&v, H, v_rows, group_qkv}, std::tuple{&o, q_rows, H, group_out}}) {
    if (auto message = check_q4_matrix(what, *m, in, rows, group, type)) return fail(*message);
  }
  // Exceptions from here on become a failure result instead of leaving through the
  // integer-returning interface.
  try {
    if (stream == nullptr) return fail("expected a non-empty mlx_stream");
    drain(stream, arrays);
    std::string error;
    PrepKernels prep;
    TailKernels tail;
    // Both sets are resolved before a command buffer is requested, so a missing kernel leaves no
    // half-encoded block.
    if (!find_prep(s, &prep, &error) || !find_tail(s, &tail, &error)) return fail(error);
    auto buffer = s.queue->command_buffer();
    NativeComputeEncoder& enc = buffer->encoder();
    // The first half must be encoded first: the second reads the rotated query and the cache rows
    // this one writes.
    encode_prep(
        s, enc, prep,
        PrepArgs{attn_norm, input_slot, normed_offset, q, k, v, q_offset, k_offset, v_offset,
                 group_qkv, layer, write_idx, rope_offset, eps, rope_base, rope_scale});
    encode_tail(s, enc, tail,
                TailArgs{q_offset, layer, seq_len, ring_start(write_idx, seq_len, s.cap()),
                         attn_scale, o, group_out, attn_proj_offset, input_slot, output_slot});
    return finish(s, buffer, true);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

// Runs the first half alone and leaves the rotated query at q_offset for a later attention call.
// The key and value rows are in the cache once its work completes; no output slot is written.
int mlx_kelvo_decoder_session_rms_qkv_rope_write_kv(
    mlx_kelvo_decoder_session_ session, NativeArray attn_norm, int32_t input_slot,
    int32_t normed_offset, NativeArray q_weight, NativeArray q_scales, NativeArray q_biases,
    int32_t q_rows, float eps, float rope_base, float rope_scale, int32_t q_offset,
    NativeArray k_weight, NativeArray k_scales, NativeArray k_biases, int32_t k_rows,
    int32_t k_offset, NativeArray v_weight, NativeArray v_scales, NativeArray v_biases,
    int32_t v_rows, int32_t v_offset, int32_t group_qkv, int32_t layer, int32_t write_idx,
    int32_t n_heads, int32_t n_kv_heads, int32_t head_dim, int32_t rope_offset,
    NativeStream stream) {
  if (session.ctx == nullptr) {
    return fail("native decoder session attention prep received null session");
  }
  NativeSessionRecord& s = *session.ctx;
  const int32_t H = s.H();
  // There is no output projection here, so group_out and seq_len play no part; the remaining
  // limits match those of the fused call.
  const bool dims_ok = product_group_ok(group_qkv) && slot_ok(input_slot) && H % group_qkv == 0 &&
                       q_offset >= 0 && normed_offset >= 0 && k_offset >= 0 && v_offset >= 0 &&
                       layer >= 0 && write_idx >= 0 && layer < s.config.n_layers &&
                       write_idx < s.cap() && head_shape_ok(s, n_heads, n_kv_heads, head_dim) &&
                       q_rows == head_dim * n_heads && k_rows == head_dim * n_kv_heads &&
                       v_rows == k_rows && rope_base > 0.0f;
  if (!dims_ok) return fail("invalid native decoder session attention prep dimensions");
  const std::initializer_list<NativeArray> arrays = {attn_norm, q_weight, q_scales, q_biases,
                                                      k_weight,  k_scales, k_biases, v_weight,
                                                      v_scales,  v_biases};
  if (any_null(arrays)) return fail("expected a non-empty mlx_array");
  if (!s.slot_fits(input_slot) || !s.scratch_fits(normed_offset, H)) {
    return fail("native decoder session attention prep rms range exceeds buffer");
  }
  const mx::Dtype type = session_dtype(s);
  if (!vector_ok(attn_norm, type, H)) {
    return fail("native decoder session attention prep weight mismatch");
  }
  const Q4Handles q{q_weight, q_scales, q_biases};
  const Q4Handles k{k_weight, k_scales, k_biases};
  const Q4Handles v{v_weight, v_scales, v_biases};
  // The three matrices share input width H and group_qkv, so only the output range and row count
  // vary. The range is checked before the matrix, which decides the message when both are wrong.
  for (auto [m, offset, rows] : {std::tuple{&q, q_offset, q_rows}, std::tuple{&k, k_offset, k_rows},
                                 std::tuple{&v, v_offset, v_rows}}) {
    if (!s.scratch_fits(offset, rows)) {
      return fail("native decoder session attention prep output range exceeds buffer");
    }
    if (auto message = check_q4_matrix("attention prep", *m, H, rows, group_qkv, type)) {
      return fail(*message);
    }
  }
  try {
    if (stream == nullptr) return fail("expected a non-empty mlx_stream");
    drain(stream, arrays);
    std::string error;
    PrepKernels prep;
    if (!find_prep(s, &prep, &error)) return fail(error);
    auto buffer = s.queue->command_buffer();
    encode_prep(
        s, buffer->encoder(), prep,
        PrepArgs{attn_norm, input_slot, normed_offset, q, k, v, q_offset, k_offset, v_offset,
                 group_qkv, layer, write_idx, rope_offset, eps, rope_base, rope_scale});
    return finish(s, buffer, true);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

// Runs the second half alone, including the addition of the input slot. It relies on an earlier
// call having put the rotated query at q_offset and filled the cache rows of this layer, and it
// overwrites that query.
int mlx_kelvo_decoder_session_attention_wo_residual(
    mlx_kelvo_decoder_session_ session, int32_t q_offset, int32_t layer, int32_t seq_len,
    NativeArray o_weight, NativeArray o_scales, NativeArray o_biases, float attn_scale,
    int32_t q_rows, int32_t hidden_dim, int32_t group_out, int32_t attn_proj_offset,
    int32_t input_slot, int32_t output_slot, int32_t n_heads, int32_t n_kv_heads, int32_t head_dim,
    NativeStream stream) {
  if (session.ctx == nullptr) {
    return fail("native decoder session attention wo residual received null session");
  }
  NativeSessionRecord& s = *session.ctx;
  const int32_t H = s.H();
  const mlx_kelvo_decoder_session_config& c = s.config;
  // Head sizes are compared with the config directly; evenness matters to the rotation, which this
  // half does not perform. hidden_dim must equal H because the encoder uses the session's width.
  const bool dims_ok =
      q_offset >= 0 && layer >= 0 && attn_proj_offset >= 0 && seq_len >= 1 && layer < c.n_layers &&
      seq_len <= s.cap() && n_heads == c.n_heads && n_kv_heads == c.n_kv_heads &&
      head_dim == c.head_dim && q_rows == head_dim * n_heads && product_group_ok(group_out) &&
      hidden_dim == H && slot_ok(input_slot) && slot_ok(output_slot) && q_rows % group_out == 0;
  if (!dims_ok) return fail("invalid native decoder session attention wo residual dimensions");
  if (any_null({o_weight, o_scales, o_biases})) return fail("expected a non-empty mlx_array");
  // The product is widened to 64 bits before the range check. It covers the query range, which
  // also receives the attention output.
  if (!s.scratch_fits(q_offset, static_cast<int64_t>(n_heads) * head_dim) ||
      !s.scratch_fits(attn_proj_offset, H) || !s.slot_fits(input_slot) ||
      !s.slot_fits(output_slot)) {
    return fail("native decoder session attention wo residual range exceeds buffer");
  }
  const Q4Handles o{o_weight, o_scales, o_biases};
  // The output matrix takes q_rows inputs and produces H rows, the reverse of the query
  // projection.
  if (auto message =
          check_q4_matrix("attention wo residual", o, q_rows, H, group_out, session_dtype(s))) {
    return fail(*message);
  }
  try {
    if (stream == nullptr) return fail("expected a non-empty mlx_stream");
    drain(stream, {o_weight, o_scales, o_biases});
    std::string error;
    TailKernels tail;
    if (!find_tail(s, &tail, &error)) return fail(error);
    auto buffer = s.queue->command_buffer();
    // This call has no write index from which to derive a ring start, so it passes 0.
    encode_tail(s, buffer->encoder(), tail,
                TailArgs{q_offset, layer, seq_len, 0, attn_scale, o, group_out, attn_proj_offset,
                         input_slot, output_slot});
    return finish(s, buffer, true);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace kelvo_mlx_sys
