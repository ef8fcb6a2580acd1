/*
 * Checks caller-supplied MLX arrays and puts a lazy node in the output handle; the native kernel
 * itself runs later, when MLX evaluates that node. An entry point validates dimensions, pointers,
 * types, layout, sizes and buffers in turn, looks the kernel up by library and symbol name, and
 * builds a primitive holding the kernel pointer and the scalar arguments. On evaluation, eval_cpu
 * goes through dispatch_into, which queues the kernel call on the stream's CPU thread. Failures
 * are reported as status 1 plus a message kept per thread, so the message has to be read on the
 * thread that made the call.
 */
#include "kelvo_mlx_sys/native_entry.h"

#include <cstring>
#include <exception>
#include <stdexcept>

#include <mlx/backend/cpu/encoder.h>
#include <mlx/primitives.h>

#include "kelvo_mlx_sys/native_kernels.h"
#include "native_error.h"

namespace kelvo_mlx_sys {

namespace mx = mlx::core;

namespace {

// Empty until the thread's first failure. A later success does not clear it, so the text is
// meaningful only right after a call on this thread returned non-zero.
thread_local std::string g_last_error;

int fail(std::string message) { return report_native_failure(std::move(message)); }

bool row_contiguous(const mx::array& a) { return a.flags().row_contiguous; }
// A lazy array that has not been evaluated yet is unscheduled and has no data pointer to hand
// over. The entry points refuse such arrays instead of evaluating them, so the caller has to
// evaluate inputs first.
bool has_buffer(const mx::array& a) { return a.status() != mx::array::Status::unscheduled; }

// Allocates the output, zeroes it (elements past what the kernel writes stay zero, as in an
// output made with zeros) and runs `run` on the stream's CPU thread after the inputs.
template <typename Run>
void dispatch_into(mx::Stream stream, const std::vector<mx::array>& inputs, mx::array& out,
                   Run run) {
  // The allocation has to come before the weak copy of `out` below, because that copy takes over
  // the buffer pointer `out` has at that moment.
  out.set_data(mx::allocator::malloc(out.nbytes()));
  auto& encoder = mx::cpu::get_command_encoder(stream);
  for (const mx::array& in : inputs) encoder.set_input_array(in);
  encoder.set_output_array(out);
  std::vector<mx::array> held;
  // Weak copies share the buffer without owning it. The queued task therefore depends on MLX's
  // evaluator keeping inputs and output alive until the stream has run it. `held` keeps the order
  // of `inputs`, which is how `run` tells its operands apart.
  for (const mx::array& in : inputs) held.push_back(mx::array::unsafe_weak_copy(in));
  encoder.dispatch([held = std::move(held), o = mx::array::unsafe_weak_copy(out), run]() mutable {
    std::memset(o.data<void>(), 0, o.nbytes());
    run(held, o);
  });
}

class DecoderAttentionPrimitive : public mx::UnaryPrimitive {
 public:
  // The kernel is kept as a raw pointer and used when the node is evaluated, which may be long
  // after the entry point returned, so it must outlive every graph that contains this node.
  DecoderAttentionPrimitive(mx::Stream stream, const NativeKernel<DecoderAttentionArgs>* kernel,
                            int32_t n_heads, int32_t n_kv_heads, int32_t head_dim,
                            int32_t seq_len, float scale)
      : mx::UnaryPrimitive(stream),
        kernel_(kernel),
        n_heads_(n_heads),
        n_kv_heads_(n_kv_heads),
        head_dim_(head_dim),
        seq_len_(seq_len),
        scale_(scale) {}

  void eval_cpu(const std::vector<mx::array>& inputs, mx::array& out) override {
    // Fields are captured by value instead of through `this`, since the task runs on another
    // thread and may start after eval_cpu has returned. in[0], in[1] and in[2] are q, k and v, in
    // the order decoder_attention lists them as node inputs; changing one order requires changing
    // the other.
    dispatch_into(stream(), inputs, out,
                  [kernel = kernel_, n_heads = n_heads_, n_kv_heads = n_kv_heads_,
                   head_dim = head_dim_, seq_len = seq_len_,
                   scale = scale_](std::vector<mx::array>& in, mx::array& o) {
                    DecoderAttentionArgs args{in[0].data<void>(), in[1].data<void>(),
                                              in[2].data<void>(), o.data<void>(), n_heads,
                                              n_kv_heads, head_dim, seq_len, scale};
                    kernel->run(args, 0);
                  });
  }
  void eval_gpu(const std::vector<mx::array>&, mx::array&) override {
    throw std::runtime_error("[KelvoDecoderAttention] runs on the CPU only");
  }
  // The cast is unchecked, so `other` must already be known to be of this class. Two nodes count
  // as equal only if kernel and scalars agree; a new field that affects the result has to be added
  // here, or MLX could merge nodes that compute different things.
  bool is_equivalent(const mx::Primitive& other) const override {
    const auto& o = static_cast<const DecoderAttentionPrimitive&>(other);
    return kernel_ == o.kernel_ && n_heads_ == o.n_heads_ && n_kv_heads_ == o.n_kv_heads_ &&
           head_dim_ == o.head_dim_ && seq_len_ == o.seq_len_ && scale_ == o.scale_;
  }
  const char* name() const override { return "KelvoDecoderAttention"; }

 private:
  const NativeKernel<DecoderAttentionArgs>* kernel_;
  int32_t n_heads_, n_kv_heads_, head_dim_, seq_len_;
  float scale_;
};

class Q4EmbeddingFromTokenPrimitive : public mx::UnaryPrimitive {
 public:
  Q4EmbeddingFromTokenPrimitive(mx::Stream stream,
                                const NativeKernel<Q4EmbeddingFromTokenArgs>* kernel,
                                int32_t vocab_size, int32_t dim, int32_t group_size,
                                int32_t audio_tokens, int32_t audio_dim, int32_t decode_pos)
      : mx::UnaryPrimitive(stream),
        kernel_(kernel),
        vocab_size_(vocab_size),
        dim_(dim),
        group_size_(group_size),
        audio_tokens_(audio_tokens),
        audio_dim_(audio_dim),
        decode_pos_(decode_pos) {}

  void eval_cpu(const std::vector<mx::array>& inputs, mx::array& out) override {
    dispatch_into(stream(), inputs, out,
                  [kernel = kernel_, vocab_size = vocab_size_, dim = dim_,
                   group_size = group_size_, audio_tokens = audio_tokens_,
                   audio_dim = audio_dim_,
                   decode_pos = decode_pos_](std::vector<mx::array>& in, mx::array& o) {
                    // The inputs are token, w, scales, biases and audio, as listed by
                    // mlx_kelvo_q4_embedding_add_audio_from_token. Weights are stored as uint32
                    // words but handed over as bytes, two 4-bit values to a byte. Scales, biases,
                    // audio and output go as untyped pointers, so their element type is fixed
                    // solely by which kernel the entry point picked.
                    Q4EmbeddingFromTokenArgs args{
                        in[0].data<int32_t>(),
                        reinterpret_cast<const uint8_t*>(in[1].data<uint32_t>()),
                        in[2].data<void>(),
                        in[3].data<void>(),
                        in[4].data<void>(),
                        o.data<void>(),
                        vocab_size,
                        dim,
                        group_size,
                        audio_tokens,
                        audio_dim,
                        decode_pos};
                    kernel->run(args, 0);
                  });
  }
  void eval_gpu(const std::vector<mx::array>&, mx::array&) override {
    throw std::runtime_error("[KelvoQ4EmbeddingFromToken] runs on the CPU only");
  }
  bool is_equivalent(const mx::Primitive& other) const override {
    const auto& o = static_cast<const Q4EmbeddingFromTokenPrimitive&>(other);
    // decode_pos takes part in the comparison, so nodes for two different decoding steps are kept
    // apart even when their input arrays are the same.
    return kernel_ == o.kernel_ && vocab_size_ == o.vocab_size_ && dim_ == o.dim_ &&
           group_size_ == o.group_size_ && audio_tokens_ == o.audio_tokens_ &&
           audio_dim_ == o.audio_dim_ && decode_pos_ == o.decode_pos_;
  }
  const char* name() const override { return "KelvoQ4EmbeddingFromToken"; }

 private:
  const NativeKernel<Q4EmbeddingFromTokenArgs>* kernel_;
  int32_t vocab_size_, dim_, group_size_, audio_tokens_, audio_dim_, decode_pos_;
};

int decoder_attention(bool f16, mx::array* out, const mx::array* q, const mx::array* k,
                      const mx::array* v, int32_t n_heads, int32_t n_kv_heads, int32_t head_dim,
                      int32_t seq_len, float scale, mx::Stream stream) {
  const std::string tag = f16 ? "f16" : "f32";
  if (n_heads < 1 || n_kv_heads < 1 || head_dim < 1 || seq_len < 1) {
    return fail("invalid native decoder attention dimensions");
  }
  // This has to precede the type, layout and size checks, which dereference the four pointers.
  // `out` must be a real array too: its shape and type are the template for the result.
  if (out == nullptr || q == nullptr || k == nullptr || v == nullptr) {
    return fail("expected a non-empty mlx_array");
  }
  const mx::Dtype type = f16 ? mx::float16 : mx::float32;
  if (q->dtype() != type || k->dtype() != type || v->dtype() != type || out->dtype() != type) {
    return fail("native decoder attention " + tag + " requires " +
                (f16 ? "float16" : "float32") + " arrays");
  }
  if (!row_contiguous(*q) || !row_contiguous(*k) || !row_contiguous(*v) ||
      !row_contiguous(*out)) {
    return fail("native decoder attention " + tag + " requires row-contiguous arrays");
  }
  // These are minimum element counts, so larger arrays pass. With 8 heads, 4 key/value heads,
  // head_dim 128 and seq_len 100, q and out need 8 * 128 = 1024 elements, while k and v need 4 *
  // 100 * 128 = 51200. The cast on the first factor makes the products 64-bit.
  const int64_t q_elems = static_cast<int64_t>(n_heads) * head_dim;
  const int64_t kv_elems = static_cast<int64_t>(n_kv_heads) * seq_len * head_dim;
  if (static_cast<int64_t>(q->size()) < q_elems || static_cast<int64_t>(out->size()) < q_elems ||
      static_cast<int64_t>(k->size()) < kv_elems || static_cast<int64_t>(v->size()) < kv_elems) {
    return fail("native decoder attention " + tag + " array size mismatch");
  }
  if (!has_buffer(*q) || !has_buffer(*k) || !has_buffer(*v) || !has_buffer(*out)) {
    return fail("native decoder attention " + tag + " requires evaluated buffers");
  }
  try {
    const char* library = f16 ? kLibDecoderAttentionF16 : kLibDecoderAttentionF32;
    const char* name = f16 ? "mlx_kelvo_decoder_attention_f16_kernel"
                           : "mlx_kelvo_decoder_attention_f32_kernel";
    auto kernel = native_kernel<DecoderAttentionArgs>(library, name);
    // On success the handle is replaced by a new lazy array with the old shape and type; the old
    // output buffer is not written. If `out` is larger than n_heads * head_dim, the tail reads as
    // zero because dispatch_into clears the buffer first. The new array is unscheduled, so it must
    // be evaluated before it can be passed to these functions again.
    if (!kernel.ok()) return fail(kernel.error().to_string());
    *out = mx::array(out->shape(), type,
                     std::make_shared<DecoderAttentionPrimitive>(stream, *kernel, n_heads,
                                                                 n_kv_heads, head_dim, seq_len,
                                                                 scale),
                     {*q, *k, *v});
    return 0;
  } catch (const std::exception& e) {
    // Exceptions from the kernel lookup or node construction become status 1 here. Evaluation
    // happens after this function has returned and is outside this try block.
    return fail(e.what());
  }
}

}  // namespace

int report_native_failure(std::string message) {
  g_last_error = std::move(message);
  return 1;
}

// Returns a reference to the thread's own string, so the next failure on the same thread changes
// the text behind it. Copy it if it has to last longer.
const std::string& mlx_kelvo_last_error() { return g_last_error; }

int mlx_kelvo_metal_is_available(bool* out) {
  if (out == nullptr) return fail("mlx_kelvo_metal_is_available received null output");
  *out = false;
  // The status says whether the call worked, and the answer is in *out: 0 together with false
  // means Metal is reported as unavailable, not that the query failed.
  return 0;
}

int mlx_kelvo_decoder_attention_f32(mx::array* out, const mx::array* q, const mx::array* k,
                                    const mx::array* v, int32_t n_heads, int32_t n_kv_heads,
                                    int32_t head_dim, int32_t seq_len, float scale,
                                    mx::Stream stream) {
  return decoder_attention(false, out, q, k, v, n_heads, n_kv_heads, head_dim, seq_len, scale,
                           stream);
}

int mlx_kelvo_decoder_attention_f16(mx::array* out, const mx::array* q, const mx::array* k,
                                    const mx::array* v, int32_t n_heads, int32_t n_kv_heads,
                                    int32_t head_dim, int32_t seq_len, float scale,
                                    mx::Stream stream) {
  return decoder_attention(true, out, q, k, v, n_heads, n_kv_heads, head_dim, seq_len, scale,
                           stream);
}

int mlx_kelvo_q4_embedding_add_audio_from_token(mx::array* out, const mx::array* token,
                                                const mx::array* w, const mx::array* scales,
                                                const mx::array* biases, const mx::array* audio,
                                                int32_t vocab_size, int32_t dim,
                                                int32_t group_size, int32_t audio_tokens,
                                                int32_t audio_dim, int32_t decode_pos,
                                                mx::Stream stream) {
  // group_size is tested before the modulo, and the short-circuit keeps a zero from reaching the
  // division. audio_tokens and audio_dim may be 0, which describes a call without audio.
  if (vocab_size < 1 || dim < 1 || group_size < 1 || audio_tokens < 0 || audio_dim < 0 ||
      dim % group_size != 0) {
    return fail("invalid native q4 embedding dimensions");
  }
  // The widths must agree only when decode_pos falls in [0, audio_tokens). With audio_tokens 0 no
  // position qualifies, so audio_dim 0 is accepted beside dim 1024. The audio array itself must
  // still be non-null, of the right type and evaluated.
  if (audio_dim != dim && decode_pos >= 0 && decode_pos < audio_tokens) {
    return fail("native q4 embedding audio dim mismatch");
  }
  const mx::array* all[] = {out, token, w, scales, biases, audio};
  for (const mx::array* a : all) {
    if (a == nullptr) return fail("expected a non-empty mlx_array");
  }
  if (token->dtype() != mx::int32) return fail("native q4 embedding requires int32 token");
  if (w->dtype() != mx::uint32) return fail("native q4 embedding requires uint32 packed weights");
  const mx::Dtype type = out->dtype();
  if (scales->dtype() != type || biases->dtype() != type || audio->dtype() != type) {
    return fail("native q4 embedding requires matching scales/biases/audio/out dtype");
  }
  // Scales, biases and audio were just matched to the output's type, so this one test restricts
  // all four, and the choice between the two kernels below can rest on `type` alone.
  if (type != mx::float16 && type != mx::float32) {
    return fail("native q4 embedding supports float16 or float32 output");
  }
  for (const mx::array* a : all) {
    if (!row_contiguous(*a)) return fail("native q4 embedding requires row-contiguous arrays");
  }
  // A row takes (dim + 1) / 2 bytes, rows follow each other without padding, and only the whole
  // table is rounded up to 4-byte words. For vocab_size 3 and dim 5 that is 3 * 3 = 9 bytes, hence
  // 3 words. dim is widened before the + 1 so that the largest int32 does not overflow.
  const int64_t table_words =
      (static_cast<int64_t>(vocab_size) * ((static_cast<int64_t>(dim) + 1) / 2) + 3) / 4;
  // One scale and one bias per group of a row: vocab_size 10, dim 128 and group_size 64 need 10 *
  // 2 = 20 of each.
  const int64_t params = static_cast<int64_t>(vocab_size) * (dim / group_size);
  if (token->size() == 0 || static_cast<int64_t>(w->size()) < table_words ||
      static_cast<int64_t>(scales->size()) < params ||
      static_cast<int64_t>(biases->size()) < params ||
      static_cast<int64_t>(audio->size()) < static_cast<int64_t>(audio_tokens) * audio_dim ||
      static_cast<int64_t>(out->size()) < dim) {
    return fail("native q4 embedding array size mismatch");
  }
  for (const mx::array* a : all) {
    if (!has_buffer(*a)) return fail("native q4 embedding requires evaluated buffers");
  }
  try {
    const char* name = type == mx::float16
                           ? "mlx_kelvo_q4_embedding_add_audio_from_token_f16_kernel"
                           : "mlx_kelvo_q4_embedding_add_audio_from_token_f32_kernel";
    auto kernel = native_kernel<Q4EmbeddingFromTokenArgs>(kLibQ4AffineMatvec, name);
    if (!kernel.ok()) return fail(kernel.error().to_string());
    *out = mx::array(out->shape(), type,
                     std::make_shared<Q4EmbeddingFromTokenPrimitive>(
                         stream, *kernel, vocab_size, dim, group_size, audio_tokens, audio_dim,
                         decode_pos),
                     {*token, *w, *scales, *biases, *audio});
    return 0;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace kelvo_mlx_sys
