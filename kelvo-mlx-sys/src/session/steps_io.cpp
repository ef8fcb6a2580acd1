// Steps that move data into and out of the session: hidden load, token embedding, hidden RMS
// norm into the scratch, and the scratch copy.
#include <mlx/transforms.h>

#include <cstring>
#include <exception>

#include "session_internal.h"

namespace kelvo_mlx_sys {

using namespace session_internal;

// Copies the first H elements of x into one hidden slot with a copy kernel and waits for it, so
// the slot can be read as soon as the call returns 0. The argument checks run before a command
// buffer exists, so a refused call encodes nothing.
int mlx_kelvo_decoder_session_load_hidden(mlx_kelvo_decoder_session_ session, NativeArray x,
                                          int32_t slot, NativeStream stream) {
  if (session.ctx == nullptr) {
    return fail("native decoder session load hidden received null session");
  }
  NativeSessionRecord& s = *session.ctx;
  if (!slot_ok(slot)) return fail("invalid native decoder session hidden slot");
  if (x == nullptr) return fail("expected a non-empty mlx_array");
  if (!s.slot_fits(slot)) return fail("native decoder session load hidden range exceeds buffer");
  const mx::Dtype type = session_dtype(s);
  if (x->dtype() != type) return fail("native decoder session load hidden dtype mismatch");
  if (!row_contiguous(*x)) {
    return fail("native decoder session load hidden requires row-contiguous array");
  }
  // A larger array passes, because the copy takes H elements from the start of x and ignores the
  // rest.
  if (stored_elements(*x) < s.H()) {
    return fail("native decoder session load hidden array size mismatch");
  }
  // An array without a buffer is refused rather than evaluated here; the encode below takes its
  // raw data pointer.
  if (!has_data(*x)) return fail("native decoder session load hidden requires evaluated buffer");
  try {
    if (stream == nullptr) return fail("expected a non-empty mlx_stream");
    // The kernel reads x through a bare pointer, outside MLX's own dependency tracking, so pending
    // work on the stream is dealt with before anything is encoded.
    drain(stream, {x});
    std::string error;
    auto* copy = kernel<CopyArgs>(kLibSessionCopy, typed(s, "mlx_kelvo_copy"), &error);
    if (copy == nullptr) return fail(error);
    auto buffer = s.queue->command_buffer();
    NativeComputeEncoder& enc = buffer->encoder();
    // CopyArgs holds an address and no ownership, so x is given to the encoder's retain before the
    // dispatch that uses it.
    retain(enc, {x});
    encode(enc, copy, CopyArgs{x->data<void>(), s.hidden_slot(slot), s.H()});
    return finish(s, buffer, true);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

// Blocking form of the embedding step: it passes true for wait, while callers of the impl can
// choose to commit without waiting.
int mlx_kelvo_decoder_session_load_q4_embedding(mlx_kelvo_decoder_session_ session,
                                                NativeArray weight, NativeArray scales,
                                                NativeArray biases, NativeArray audio,
                                                int32_t vocab_rows, int32_t dim, int32_t group_size,
                                                int32_t token_id, int32_t audio_tokens,
                                                int32_t audio_dim, int32_t decode_pos, int32_t slot,
                                                NativeStream stream) {
  return mlx_kelvo_decoder_session_load_q4_embedding_impl(
      session, weight, scales, biases, audio, vocab_rows, dim, group_size, token_id, audio_tokens,
      audio_dim, decode_pos, slot, stream, true);
}

// Writes the embedding of token_id into a hidden slot, with the audio row for decode_pos added
// when that position lies inside the audio. With wait false the step may still be running on
// return, which is why mlx_kelvo_decoder_session_copy_scratch idles the queue before it reads.
int mlx_kelvo_decoder_session_load_q4_embedding_impl(
    mlx_kelvo_decoder_session_ session, NativeArray weight, NativeArray scales, NativeArray biases,
    NativeArray audio, int32_t vocab_rows, int32_t dim, int32_t group_size, int32_t token_id,
    int32_t audio_tokens, int32_t audio_dim, int32_t decode_pos, int32_t slot, NativeStream stream,
    bool wait) {
  if (session.ctx == nullptr) {
    return fail("native decoder session q4 embedding received null session");
  }
  NativeSessionRecord& s = *session.ctx;
  const char* kDims = "invalid native decoder session q4 embedding dimensions";
  // The group_size test has to stay ahead of the remainder, since short-circuit evaluation is what
  // prevents a division by zero. token_id is an index into the rows, so with vocab_rows 1000 the
  // last valid id is 999.
  if (group_size < 1 || dim < 1 || vocab_rows < 1 || !slot_ok(slot) || token_id < 0 ||
      dim % group_size != 0 || token_id >= vocab_rows || audio_dim < 0 || audio_tokens < 0) {
    return fail(kDims);
  }
  if (dim != s.H()) return fail(kDims);
  // With audio_tokens 10, positions 0 to 9 add audio, while -1 and 10 give the plain token
  // embedding. Only in the first case must audio_dim equal dim. The kernel gets decode_pos and
  // audio_tokens as they are, so its own test has to agree with this one.
  const bool adds_audio = decode_pos >= 0 && decode_pos < audio_tokens;
  if (adds_audio && audio_dim != dim) {
    return fail("native decoder session q4 embedding audio dim mismatch");
  }
  // The audio array is required even for a position that adds no audio, because its type, layout
  // and data pointer are used below in either case.
  if (weight == nullptr || scales == nullptr || biases == nullptr || audio == nullptr) {
    return fail("expected a non-empty mlx_array");
  }
  // The check is on the end of the slot: slot 1 with dim 1024 needs 2048 elements. The product is
  // widened first so that it cannot overflow 32 bits.
  if (!s.fits((static_cast<int64_t>(slot) + 1) * dim, s.caps.hidden)) {
    return fail("native decoder session q4 embedding hidden range exceeds buffer");
  }
  const mx::Dtype type = session_dtype(s);
  if (weight->dtype() != mx::uint32) {
    return fail("native decoder session q4 embedding requires uint32 packed weights");
  }
  if (scales->dtype() != type || biases->dtype() != type || audio->dtype() != type) {
    return fail("native decoder session q4 embedding dtype mismatch");
  }
  if (!row_contiguous(*weight) || !row_contiguous(*scales) || !row_contiguous(*biases) ||
      !row_contiguous(*audio)) {
    return fail("native decoder session q4 embedding requires row-contiguous arrays");
  }
  // Each row has one scale and one bias per group: 1000 rows of dim 1024 in groups of 64 need 16 *
  // 1000 = 16000 of each.
  const int64_t params = static_cast<int64_t>(vocab_rows) * (dim / group_size);
  // These are lower bounds, so longer arrays pass. With audio_tokens or audio_dim at 0 the audio
  // bound is 0 and its size places no demand.
  if (stored_elements(*weight) < q4_weight_words(dim, vocab_rows) ||
      stored_elements(*scales) < params || stored_elements(*biases) < params ||
      stored_elements(*audio) < static_cast<int64_t>(audio_dim) * audio_tokens) {
    return fail("native decoder session q4 embedding array size mismatch");
  }
  if (!has_data(*weight) || !has_data(*scales) || !has_data(*biases) || !has_data(*audio)) {
    return fail("native decoder session q4 embedding requires evaluated buffers");
  }
  try {
    if (stream == nullptr) return fail("expected a non-empty mlx_stream");
    drain(stream, {weight, scales, biases, audio});
    std::string error;
    auto* embed = kernel<Q4EmbeddingArgs>(kLibQ4AffineMatvec,
                                          typed(s, "mlx_kelvo_q4_embedding_add_audio"), &error);
    if (embed == nullptr) return fail(error);
    auto buffer = s.queue->command_buffer();
    NativeComputeEncoder& enc = buffer->encoder();
    retain(enc, {weight, scales, biases, audio});
    encode(enc, embed,
           Q4EmbeddingArgs{packed(weight), scales->data<void>(), biases->data<void>(),
                           audio->data<void>(), s.hidden_slot(slot), token_id, dim, group_size,
                           audio_tokens, audio_dim, decode_pos});
    return finish(s, buffer, wait);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

int mlx_kelvo_decoder_session_rms_norm_hidden(mlx_kelvo_decoder_session_ session,
                                              NativeArray weight, int32_t slot, float eps,
                                              int32_t out_offset, NativeStream stream) {
  return mlx_kelvo_decoder_session_rms_norm_hidden_impl(session, weight, slot, eps, out_offset,
                                                        stream);
}

// Normalizes one hidden slot into the scratch at out_offset, leaving the slot itself as the input.
// The whole-token decode uses it with offset 0 when the final norm has its own buffer, and the
// logits step then reads the same offset.
int mlx_kelvo_decoder_session_rms_norm_hidden_impl(mlx_kelvo_decoder_session_ session,
                                                   NativeArray weight, int32_t slot, float eps,
                                                   int32_t out_offset, NativeStream stream) {
  if (session.ctx == nullptr) {
    return fail("native decoder session hidden rms norm received null session");
  }
  NativeSessionRecord& s = *session.ctx;
  if (!slot_ok(slot) || out_offset < 0) {
    return fail("invalid native decoder session hidden rms norm dimensions");
  }
  if (weight == nullptr) return fail("expected a non-empty mlx_array");
  // Both ends are checked: the slot being read, and the H scratch elements written from out_offset
  // on.
  if (!s.slot_fits(slot) || !s.scratch_fits(out_offset, s.H())) {
    return fail("native decoder session hidden rms norm range exceeds buffer");
  }
  const mx::Dtype type = session_dtype(s);
  if (weight->dtype() != type) {
    return fail("native decoder session hidden rms norm dtype mismatch");
  }
  if (!row_contiguous(*weight)) {
    return fail("native decoder session hidden rms norm requires row-contiguous weight");
  }
  if (stored_elements(*weight) < s.H()) {
    return fail("native decoder session hidden rms norm weight size mismatch");
  }
  if (!has_data(*weight)) {
    return fail("native decoder session hidden rms norm requires evaluated weight");
  }
  try {
    if (stream == nullptr) return fail("expected a non-empty mlx_stream");
    drain(stream, {weight});
    std::string error;
    auto* norm = kernel<RmsNormArgs>(kLibRmsNorm, typed(s, "mlx_kelvo_rms_norm"), &error);
    if (norm == nullptr) return fail(error);
    auto buffer = s.queue->command_buffer();
    NativeComputeEncoder& enc = buffer->encoder();
    retain(enc, {weight});
    encode(enc, norm,
           RmsNormArgs{s.hidden_slot(slot), weight->data<void>(), s.scratch_at(out_offset), s.H(),
                       eps});
    // The wait makes the normalized values ready before a following step or a CPU copy reads the
    // scratch.
    return finish(s, buffer, true);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

// Copies count scratch elements into the storage of an array the caller already has; out is filled
// in place and not replaced. It is a CPU copy, so both sides must be at rest first: out evaluated,
// and the session's queue idle.
int mlx_kelvo_decoder_session_copy_scratch(mlx::core::array* out,
                                           mlx_kelvo_decoder_session_ session, int32_t offset,
                                           int32_t count, NativeStream stream) {
  if (session.ctx == nullptr) {
    return fail("native decoder session copy scratch received null session");
  }
  NativeSessionRecord& s = *session.ctx;
  // A count of 0 is an error here, not an empty copy.
  if (offset < 0 || count < 1) return fail("invalid native decoder session copy scratch range");
  if (out == nullptr) return fail("expected a non-empty mlx_array");
  if (out->dtype() != session_dtype(s) || static_cast<int64_t>(out->size()) < count) {
    return fail("native decoder session copy scratch output mismatch");
  }
  if (!s.scratch_fits(offset, count)) {
    return fail("native decoder session copy scratch range exceeds buffer");
  }
  if (stream == nullptr) return fail("expected a non-empty mlx_stream");
  try {
    // No arrays are listed because the source is the session's scratch; out gets its own
    // evaluation and wait next.
    drain(stream, {});
    // Evaluation gives out the storage that the next check measures and memcpy fills. The size
    // test above is on the logical shape: one value broadcast to 1000 elements passes it while
    // storing a single element.
    mx::eval(*out);
    out->wait();
    // The copy writes out's own storage: a broadcast or strided result cannot take it.
    if (stored_elements(*out) < count) {
      return fail("native decoder session copy scratch output mismatch");
    }
    // Steps that committed without waiting may still be writing the scratch.
    s.queue->wait_idle();
    // s.e is the size of one element in bytes, so 1024 elements of 2 bytes copy 2048 bytes. The
    // count is widened to size_t before the multiplication.
    std::memcpy(out->data<char>(), s.scratch_at(offset), static_cast<size_t>(count) * s.e);
    return 0;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace kelvo_mlx_sys
