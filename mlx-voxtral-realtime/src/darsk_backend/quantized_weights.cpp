/*
 * Works on weight matrices held in one of two quantised formats, 4-bit affine and MXFP8: it clones
 * them, multiplies inputs by them and looks up embedding rows. Each operation branches on the
 * alternative the matrix variant holds, because affine carries biases next to its scales and MXFP8
 * does not. The loading helpers gather the parts of a named tensor from a weight map, and
 * mxfp8_dims derives the matrix dimensions from the shapes of those parts. Bad parameters, ids or
 * widths tested here come back as errors before the array operation that would use them.
 */
#include "mlx_voxtral_realtime/darsk_backend/quantized_weights.h"

#include <limits>

#include "kelvo_mlx/native_entry.h"

namespace mlx_voxtral_realtime::darsk_backend {
namespace {

using kelvo_mlx::Array;
using kelvo_mlx::DType;
using kelvo_mlx::MlxError;
using kelvo_mlx::Mxfp8Matrix;
using kelvo_mlx::QuantizedMatrix;
using kelvo_mlx::Stream;

std::string str(std::string_view s) { return std::string(s); }

// Keeps two failures apart: an error from the map itself is passed on as it is, while a tensor
// that is not there gives the caller's message.
kelvo::Result<Array> require_part(const kelvo_mlx::ArrayMap& weights, const std::string& key,
                                  const std::string& missing_message) {
  KELVO_ASSIGN_OR_RETURN(std::optional<Array> found, weights.get(key));
  if (!found) return kelvo::Error::msg(missing_message);
  return std::move(*found);
}

// Last-axis width of x must match the matrix's input width; checked here so that a bad shape
// is an error instead of a throw inside MLX's evaluation.
kelvo::Status check_input_width(const Array& x, int32_t in_dim) {
  const auto shape = x.shape();
  // The empty test has to come first, since back() on an empty shape is undefined.
  if (shape.empty() || shape.back() != in_dim) {
    return MlxError{-1, "mlx_quantized_matmul",
                    "input last axis " + shape_text(shape) + " does not match " +
                        std::to_string(in_dim)}
        .to_error();
  }
  return kelvo::ok_status();
}

}  // namespace

// Gives "[2, 3]" for two axes and "[]" for none; used in error messages.
std::string shape_text(const std::vector<int32_t>& shape) {
  std::string out = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(shape[i]);
  }
  return out + "]";
}

kelvo::Result<QuantizedWeightMatrix> clone_matrix(const QuantizedWeightMatrix& matrix) {
  // The copy keeps the record's parameters as they are; the operations check them at use.
  if (const auto* q4 = std::get_if<QuantizedMatrix>(&matrix)) {
    KELVO_ASSIGN_OR_RETURN(Array w, q4->weight().try_clone());
    KELVO_ASSIGN_OR_RETURN(Array s, q4->scales().try_clone());
    KELVO_ASSIGN_OR_RETURN(Array b, q4->biases().try_clone());
    return QuantizedWeightMatrix(QuantizedMatrix::unchecked_for_tests(
        std::move(w), std::move(s), std::move(b), q4->group_size(), q4->bits()));
  }
  // Once affine is ruled out, std::get expects MXFP8 and throws on any other alternative, so a
  // further format would need its own branch here and in the methods below.
  const auto& mx8 = std::get<Mxfp8Matrix>(matrix);
  KELVO_ASSIGN_OR_RETURN(Array w, mx8.weight().try_clone());
  KELVO_ASSIGN_OR_RETURN(Array s, mx8.scales().try_clone());
  return QuantizedWeightMatrix(
      Mxfp8Matrix::unchecked_for_tests(std::move(w), std::move(s), mx8.group_size(), mx8.bits()));
}

kelvo::Result<RuntimeQuantizedLinearWeight> RuntimeQuantizedLinearWeight::clone() const {
  KELVO_ASSIGN_OR_RETURN(QuantizedWeightMatrix m, clone_matrix(matrix));
  return RuntimeQuantizedLinearWeight{std::move(m), in_dim, out_dim};
}

kelvo::Result<RuntimeQuantizedEmbeddingWeight> RuntimeQuantizedEmbeddingWeight::clone() const {
  KELVO_ASSIGN_OR_RETURN(QuantizedWeightMatrix m, clone_matrix(matrix));
  return RuntimeQuantizedEmbeddingWeight{std::move(m), vocab_size, dim, group_size, bits};
}

// Multiplies x by the matrix with the kernel for its format. The parameters are tested before the
// input width, so a matrix with unsupported settings reports that first. Affine accepts any
// positive group size with 4 bits, while MXFP8 accepts only groups of 32 with 8 bits.
kelvo::Result<Array> RuntimeQuantizedLinearWeight::project(const Array& x,
                                                           const Stream& stream) const {
  if (const auto* q4 = std::get_if<QuantizedMatrix>(&matrix)) {
    if (q4->group_size() < 1 || q4->bits() != 4) {
      return MlxError::check("Array::quantized_matmul_q4_affine params").to_error();
    }
    KELVO_TRY(check_input_width(x, in_dim));
    return x.quantized_matmul_q4_affine(*q4, true, stream).into_result();
  }
  const auto& mx8 = std::get<Mxfp8Matrix>(matrix);
  if (mx8.group_size() != 32 || mx8.bits() != 8) {
    return MlxError::check("Array::quantized_matmul_mxfp8 params").to_error();
  }
  KELVO_TRY(check_input_width(x, in_dim));
  return x.quantized_matmul_mxfp8(mx8, true, stream).into_result();
}

// Picks the packed rows for the ids and dequantises only those, not the whole table. The result
// has one row per id in the order given, and a repeated id gives a repeated row.
kelvo::Result<Array> RuntimeQuantizedEmbeddingWeight::lookup(const std::vector<int32_t>& ids,
                                                             const Stream& stream) const {
  // MLX indexing does no bounds check of its own, so each id is tested while it is still a plain
  // number.
  for (int32_t id : ids) {
    if (id < 0 || id >= vocab_size) {
      return kelvo::Error::msg("token id out of range: " + std::to_string(id));
    }
  }
  // The id count becomes an int32 array dimension in the next step, so it must fit one.
  if (ids.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    return MlxError::check("Array::from_i32_slice shape").to_error();
  }
  KELVO_ASSIGN_OR_RETURN(Array index,
                         Array::from_i32_slice(ids, {static_cast<int32_t>(ids.size())}));
  if (const auto* q4 = std::get_if<QuantizedMatrix>(&matrix)) {
    if (group_size < 1 || bits != 4) {
      return MlxError::check("QuantizedMatrix::from_parts_q4_affine params").to_error();
    }
    // Axis 0 is the vocabulary. Using one index for all the parts keeps each row together with its
    // own scales and biases.
    KELVO_ASSIGN_OR_RETURN(Array w, q4->weight().take_axis(index, 0, stream));
    KELVO_ASSIGN_OR_RETURN(Array s, q4->scales().take_axis(index, 0, stream));
    KELVO_ASSIGN_OR_RETURN(Array b, q4->biases().take_axis(index, 0, stream));
    // The selected rows form a smaller matrix in the same format, built with the group size and
    // bits kept in this record.
    KELVO_ASSIGN_OR_RETURN(QuantizedMatrix rows,
                           QuantizedMatrix::from_parts_q4_affine(std::move(w), std::move(s),
                                                                 std::move(b), group_size, bits));
    return rows.dequantize_q4_affine(stream).into_result();
  }
  const auto& mx8 = std::get<Mxfp8Matrix>(matrix);
  KELVO_ASSIGN_OR_RETURN(Array w, mx8.weight().take_axis(index, 0, stream));
  KELVO_ASSIGN_OR_RETURN(Array s, mx8.scales().take_axis(index, 0, stream));
  KELVO_ASSIGN_OR_RETURN(Mxfp8Matrix rows,
                         Mxfp8Matrix::from_parts_mxfp8(std::move(w), std::move(s), group_size, bits));
  return rows.dequantize_mxfp8(stream).into_result();
}

// Builds the embedding of one token and adds the audio row at position to it. The token stays an
// array whose value is not inspected in this method, so unlike lookup there is no range test on it
// here. Affine hands the whole job to one helper; MXFP8 does it step by step.
kelvo::Result<Array> RuntimeQuantizedEmbeddingWeight::lookup_gpu_token_with_audio_row(
    const Array& token, const Array& audio, uint64_t position, const Stream& stream) const {
  if (const auto* q4 = std::get_if<QuantizedMatrix>(&matrix)) {
    // Tested before the cast below, which would otherwise cut a large position down to 32 bits.
    if (position > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
      return MlxError::check("q4_embedding_from_token params").to_error();
    }
    return kelvo_mlx::q4_embedding_with_audio_from_token(*q4, token, audio,
                                                         static_cast<uint32_t>(position), stream)
        .into_result();
  }
  const auto& mx8 = std::get<Mxfp8Matrix>(matrix);
  // A one-element index keeps the row axis, so the gathered parts are still two-dimensional as a
  // matrix needs.
  KELVO_ASSIGN_OR_RETURN(Array flat, token.reshape({1}, stream));
  KELVO_ASSIGN_OR_RETURN(Array index, flat.astype(DType::Int32, stream));
  KELVO_ASSIGN_OR_RETURN(Array w, mx8.weight().take_axis(index, 0, stream));
  KELVO_ASSIGN_OR_RETURN(Array s, mx8.scales().take_axis(index, 0, stream));
  KELVO_ASSIGN_OR_RETURN(Mxfp8Matrix row,
                         Mxfp8Matrix::from_parts_mxfp8(std::move(w), std::move(s), group_size, bits));
  KELVO_ASSIGN_OR_RETURN(Array embedding, row.dequantize_mxfp8(stream));
  const auto audio_shape = audio.shape();
  // A position past the last audio row is no error: the token's embedding is returned alone. With
  // 5 audio rows, positions 0 to 4 add audio and 5 does not.
  if (audio_shape.size() != 2 || position >= static_cast<uint64_t>(audio_shape[0])) {
    return embedding;
  }
  // Without this test an audio width of 1 would broadcast over the whole embedding instead of
  // failing.
  if (audio_shape[1] != dim) {
    return MlxError{-1, "mlx_add", "audio width " + std::to_string(audio_shape[1]) +
                                       " does not match embedding width " + std::to_string(dim)}
        .to_error();
  }
  // The position is below an int32 dimension by now, so neither the cast nor p + 1 can overflow.
  const auto p = static_cast<int32_t>(position);
  // Taking the range p to p + 1 keeps two axes, which matches the one-row embedding.
  KELVO_ASSIGN_OR_RETURN(Array audio_row, audio.slice({p, 0}, {p + 1, audio_shape[1]}, {1, 1}, stream));
  KELVO_ASSIGN_OR_RETURN(DType type, embedding.dtype());
  // Audio is brought to the embedding's type so that the sum keeps that type rather than being
  // promoted.
  KELVO_ASSIGN_OR_RETURN(Array cast, audio_row.astype(type, stream));
  KELVO_ASSIGN_OR_RETURN(Array sum, embedding.add(cast, stream));
  return sum.contiguous(false, stream).into_result();
}

// All three parts are required and the error names the first one missing. Shapes are not compared
// here.
kelvo::Result<Q4AffineParts> load_q4_affine_parts(const kelvo_mlx::ArrayMap& weights,
                                                  std::string_view name) {
  const std::string n = str(name);
  KELVO_ASSIGN_OR_RETURN(Array w, require_part(weights, n + ".weight", "missing packed weight for " + n));
  KELVO_ASSIGN_OR_RETURN(Array s, require_part(weights, n + ".scales", "missing scales for " + n));
  KELVO_ASSIGN_OR_RETURN(Array b, require_part(weights, n + ".biases", "missing biases for " + n));
  return Q4AffineParts{std::move(w), std::move(s), std::move(b)};
}

kelvo::Result<Mxfp8Parts> load_mxfp8_parts(const kelvo_mlx::ArrayMap& weights,
                                           std::string_view name) {
  const std::string n = str(name);
  KELVO_ASSIGN_OR_RETURN(Array w, require_part(weights, n + ".weight", "missing MXFP8 packed weight for " + n));
  KELVO_ASSIGN_OR_RETURN(Array s, require_part(weights, n + ".scales", "missing MXFP8 scales for " + n));
  // Biases belong to the affine format, so finding them means the tensor is not the expected kind;
  // it is refused rather than read with the biases ignored.
  KELVO_ASSIGN_OR_RETURN(std::optional<Array> biases, weights.get(n + ".biases"));
  if (biases) return kelvo::Error::msg("unexpected MXFP8 biases for " + n);
  return Mxfp8Parts{std::move(w), std::move(s)};
}

// Returns the input width first and the row count second. Each 32-bit word packs four 8-bit values
// and each scale serves 32 of them: packed [100, 16] gives an input width of 64, needs scales
// [100, 2] and returns (64, 100).
kelvo::Result<std::pair<int32_t, int32_t>> mxfp8_dims(const Array& packed, const Array& scales,
                                                      std::string_view name, int32_t group_size) {
  const std::string n = str(name);
  if (group_size != 32) {
    return kelvo::Error::msg("MXFP8 group_size mismatch for " + n + ": " + std::to_string(group_size));
  }
  KELVO_ASSIGN_OR_RETURN(DType packed_type, packed.dtype());
  KELVO_ASSIGN_OR_RETURN(DType scales_type, scales.dtype());
  if (packed_type != DType::Uint32 || scales_type != DType::Uint8) {
    return kelvo::Error::msg("MXFP8 dtype mismatch for " + n);
  }
  const auto ps = packed.shape();
  const auto ss = scales.shape();
  // Both ranks are checked before the code indexes into the shapes.
  if (ps.size() != 2 || ss.size() != 2) {
    return kelvo::Error::msg("MXFP8 shape mismatch for " + n + ": packed=" + shape_text(ps) +
                             ", scales=" + shape_text(ss));
  }
  // 2^29 words times 4 would be 2^31, one more than an int32 holds.
  if (ps[1] >= (1 << 29)) return kelvo::Error::msg("invalid MXFP8 input dim for " + n);
  const int32_t in_dim = ps[1] * 4;
  // The last group must be full: 12 words make 48 values, which leaves 16 over and is refused.
  if (in_dim % 32 != 0) {
    return kelvo::Error::msg("MXFP8 input dim " + std::to_string(in_dim) +
                             " is not divisible by group_size 32 for " + n);
  }
  if (ss[0] != ps[0] || ss[1] != in_dim / 32) {
    return kelvo::Error::msg("MXFP8 scales shape mismatch for " + n + ": got " + shape_text(ss) +
                             ", expected [" + std::to_string(ps[0]) + ", " +
                             std::to_string(in_dim / 32) + "]");
  }
  return std::make_pair(in_dim, ps[0]);
}

}  // namespace mlx_voxtral_realtime::darsk_backend
