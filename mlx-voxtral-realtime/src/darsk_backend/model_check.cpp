/*
 * Checks that a draft model's weights, config and tokenizer fit together and fit the runtime, and
 * returns the sizes it found. The weights come from one safetensors file or from the shards of an
 * index, and the byte layout of each file is checked before its tensors are used. Checker then
 * settles the quantisation scheme, which its matrix lookups depend on, and follows the widths from
 * the embedding through the decoder, the audio encoder and the adapter. The DraftModelShape it
 * returns is what the prompt and tokenizer checks compare their ids with. The first mismatch ends
 * the check with an error that names the file, tensor or key concerned.
 */
#include "mlx_voxtral_realtime/darsk_backend/model_check.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>

#include "darsk_backend/safetensors_header.h"
#include "json_decode.h"
#include "kelvo/model_limits.h"
#include "mlx_voxtral_realtime/darsk_backend/decoder.h"
#include "mlx_voxtral_realtime/darsk_backend/runtime.h"
#include "mlx_voxtral_realtime/darsk_backend/weight_format.h"

namespace mlx_voxtral_realtime::darsk_backend {
namespace {

namespace fs = std::filesystem;
using kelvo_mlx::SafetensorsCatalog;
using kelvo_mlx::SafetensorsTensorInfo;
using mlx_voxtral_realtime::detail::display_path;

// Unsigned, so it compares directly with the group size; comparisons with signed tensor dimensions
// cast it to int64_t first.
constexpr uint64_t kI32Max = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());

// Half-open, as the layout check treats ranges: the end is the first byte past the tensor, so [0,
// 16) covers 16 bytes.
std::string range_text(const SafetensorsTensorInfo& t) {
  return "[" + std::to_string(t.start) + ", " + std::to_string(t.end) + ")";
}

// Dimensions 4 and 3 give "[4, 3]"; a scalar, which has no dimensions, gives "[]".
std::string shape_list(const std::vector<int64_t>& shape) {
  std::string out = "[";
  for (size_t i = 0; i < shape.size(); ++i) out += (i ? ", " : "") + std::to_string(shape[i]);
  return out + "]";
}

// The quantised projections the runtime reads, as one matrix shape.
struct Matrix {
  // Rows come first: for the embedding, out is the vocabulary size and in is the model width.
  int64_t out = 0;
  int64_t in = 0;
};

// Keeps references to the catalog and the summary, so both must outlive it. The lookups behind
// matrix() depend on mxfp8_ and group_size_, which is why run() calls read_quantization() before
// anything else.
class Checker {
 public:
  Checker(const SafetensorsCatalog& catalog, const config::ModelConfigSummary& summary, std::string weights_name)
      : catalog_(catalog), summary_(summary), config_name_(summary.file_name), weights_name_(std::move(weights_name)) {}

  kelvo::Result<DraftModelShape> run() {
    KELVO_TRY(read_quantization());
    DraftModelShape shape;
    // The embedding fixes the decoder width and the vocabulary size; the decoder layers, the final
    // norm and the adapter's output are all held to this width.
    KELVO_ASSIGN_OR_RETURN(const Matrix embedding, matrix("decoder.tok_embeddings"));
    KELVO_TRY(agrees("dim", summary_.dim, embedding.in, "the width of decoder.tok_embeddings"));
    KELVO_TRY(agrees("vocab_size", summary_.vocab_size, embedding.out, "the row count of decoder.tok_embeddings"));
    // Must come before the two casts below, which would otherwise cut a larger size down to a
    // wrong 32-bit value.
    if (embedding.in > static_cast<int64_t>(kI32Max) || embedding.out > static_cast<int64_t>(kI32Max)) {
      return fail_weights("decoder.tok_embeddings " + std::to_string(embedding.out) + " x " +
                          std::to_string(embedding.in) + " is beyond the runtime's 32-bit sizes");
    }
    shape.dim = static_cast<int32_t>(embedding.in);
    shape.vocab_size = static_cast<int32_t>(embedding.out);

    KELVO_ASSIGN_OR_RETURN(shape.decoder_layers, layer_count("decoder.layers."));
    // A config without n_layers is accepted, and the count found in the weights is used.
    if (summary_.n_layers && *summary_.n_layers != shape.decoder_layers) {
      return fail_config("n_layers " + std::to_string(*summary_.n_layers) + " does not match the weights, which hold " +
                         std::to_string(shape.decoder_layers) + " decoder layers");
    }
    for (uint64_t l = 0; l < shape.decoder_layers; ++l) KELVO_TRY(check_decoder_layer(l, shape.dim));
    KELVO_TRY(vector("decoder.norm.weight", shape.dim));

    KELVO_ASSIGN_OR_RETURN(shape.encoder_layers, layer_count("encoder.transformer_layers."));
    // Unlike the decoder, whose depth is read from the weights, the encoder has a fixed depth, so
    // both fewer and more layers are refused. This also catches weights with no encoder at all,
    // where the count is 0.
    if (shape.encoder_layers != kEncoderLayers) {
      return fail_weights("holds " + std::to_string(shape.encoder_layers) +
                          " audio encoder layers (encoder.transformer_layers.N); the encoder runs " +
                          std::to_string(kEncoderLayers));
    }
    // The bin count is read from the weights first, because check_encoder() needs it as the input
    // width of the first convolution.
    KELVO_ASSIGN_OR_RETURN(shape.mel_bins, stem_bins());
    KELVO_TRY(agrees("mel_bins", summary_.mel_bins, shape.mel_bins,
                     "the input channels of encoder.conv_layers_0_conv.conv.weight"));
    KELVO_TRY(check_encoder(shape.dim, shape.mel_bins));
    KELVO_TRY(agrees("downsample_factor", summary_.downsample_factor, static_cast<int64_t>(kEncoderDownsample),
                     "the encoder's fixed downsampling"));
    KELVO_TRY(check_rope("rope_theta", summary_.rope_theta));
    KELVO_TRY(check_rope("encoder rope_theta", summary_.encoder_rope_theta));
    // The decoder's delay conditioning is built for this many tokens: one of the delays the
    // model runs (80 to 1200 ms in steps of 80, or 2400).
    if (const auto& delay = summary_.default_num_delay_tokens;
        delay && (*delay > 30 || !config::is_valid_transcription_delay_ms(static_cast<uint32_t>(*delay * 80)))) {
      // Values above 30 are refused before the multiplication by 80, so the cast to 32 bits never
      // sees more than 30 * 80 = 2400.
      return fail_config("default_num_delay_tokens " + std::to_string(*delay) +
                         " is not a delay the model runs (1 to 15 tokens, or 30)");
    }
    return shape;
  }

 private:
  // The two helpers join their text differently: this one adds a colon after the file name, while
  // fail_weights() adds only a space. Text passed to fail_weights() must therefore read on from
  // the file name, as in "holds 3 audio encoder layers".
  kelvo::Error fail_config(const std::string& what) const { return kelvo::Error::msg(config_name_ + ": " + what); }
  kelvo::Error fail_weights(const std::string& what) const { return kelvo::Error::msg(weights_name_ + " " + what); }

  // Only the two schemes the runtime runs, read from the bit width as written (260 is not 4).
  kelvo::Status read_quantization() {
    const auto q = config::QuantizationConfig::from_model_summary(&summary_);
    if (!q) {
      return fail_config("runtime requires config.quantization bits/group_size (quantization.bits and "
                         "quantization.group_size, both above 0)");
    }
    // Read without a test of its own: this relies on from_model_summary() giving no value when the
    // bit width is absent.
    const uint64_t bits = *summary_.quantization_bits;
    if (bits != 4 && bits != 8) {
      return fail_config("quantization bits " + std::to_string(bits) + " is not a width the runtime reads (4 or 8)");
    }
    // The bound also keeps the later conversion to int64_t exact.
    if (q->group_size > kI32Max) {
      return fail_config("quantization group_size " + std::to_string(q->group_size) + " is too large");
    }
    // The 4-bit affine scheme takes whatever group size the config gives, within the bound above.
    // The 8-bit scheme is accepted only with groups of 32, because matrix() looks those tensors up
    // with 32 and 8 written in.
    if (bits == 4 && q->mode == config::QuantizationMode::Affine) {
      mxfp8_ = false;
    } else if (bits == 8 && q->mode == config::QuantizationMode::Mxfp8 && q->group_size == 32) {
      mxfp8_ = true;
    } else {
      // Also reached by a known bit width with the wrong partner, such as 8 bits in affine mode or
      // mxfp8 with groups of 64. An absent mode is printed as affine.
      return fail_config("unsupported quantization: bits " + std::to_string(bits) + ", group_size " +
                         std::to_string(q->group_size) + ", mode " +
                         kelvo::message_excerpt(summary_.quantization_mode.value_or("affine")));
    }
    group_size_ = static_cast<int64_t>(q->group_size);
    return kelvo::ok_status();
  }

  // An absent key agrees with anything, so the config may leave sizes out but may not contradict
  // the weights. With dim 1024 in the config and an embedding 1280 wide, the message gives both
  // numbers.
  kelvo::Status agrees(const char* key, const std::optional<uint64_t>& configured, int64_t actual,
                       const std::string& what) const {
    if (!configured || *configured == static_cast<uint64_t>(actual)) return kelvo::ok_status();
    return fail_config(std::string(key) + " " + std::to_string(*configured) + " does not match the weights: " + what +
                       " is " + std::to_string(actual));
  }

  // An absent base passes. The finite test is what stops infinity, which would pass the comparison
  // with 0; NaN fails both tests.
  kelvo::Status check_rope(const char* key, const std::optional<float>& theta) const {
    if (!theta || (std::isfinite(*theta) && *theta > 0.0f)) return kelvo::ok_status();
    return fail_config(std::string(key) + " " + std::to_string(*theta) + " is not a positive finite rotary base");
  }

  // Takes the name without a suffix and leaves it to the catalog to find and check the tensors
  // that make up one quantised matrix. Its error is kept and given the weights file and tensor
  // name as context.
  kelvo::Result<Matrix> matrix(const std::string& base) const {
    if (mxfp8_) {
      auto info = catalog_.mxfp8_tensor(base, 32, 8);
      if (!info.ok()) return info.error().to_error().context(weights_name_ + " tensor " + base);
      return Matrix{info->out_dim, info->in_dim};
    }
    auto info = catalog_.q4_tensor(base, group_size_, 4);
    if (!info.ok()) return info.error().to_error().context(weights_name_ + " tensor " + base);
    return Matrix{info->out_dim, info->in_dim};
  }

  // A negative out means that the row count is not known yet: the caller takes it from the
  // returned matrix and holds the partner projections to it. The input width is always checked.
  kelvo::Result<Matrix> projection(const std::string& base, int64_t out, int64_t in) const {
    KELVO_ASSIGN_OR_RETURN(const Matrix m, matrix(base));
    if (out >= 0 && m.out != out) {
      return fail_weights("tensor " + base + " has " + std::to_string(m.out) + " output rows, expected " +
                          std::to_string(out));
    }
    if (m.in != in) {
      return fail_weights("tensor " + base + " reads " + std::to_string(m.in) + " inputs, expected " +
                          std::to_string(in));
    }
    return m;
  }

  // The whole shape is compared, so a tensor of shape [1, width] is refused even though it holds
  // the same number of values.
  kelvo::Status vector(const std::string& name, int64_t width) const {
    const SafetensorsTensorInfo* t = catalog_.find(name);
    if (t == nullptr) return fail_weights("has no tensor " + name);
    if (t->shape != std::vector<int64_t>{width}) {
      return fail_weights("tensor " + name + " has shape " + shape_list(t->shape) + ", expected [" +
                          std::to_string(width) + "]");
    }
    return kelvo::ok_status();
  }

  // Layers are numbered 0..n-1 without a hole.
  kelvo::Result<uint64_t> layer_count(std::string_view prefix) const {
    // A set, because many tensors belong to the same layer and each layer must count once.
    std::set<uint64_t> seen;
    for (const auto& t : catalog_.tensors) {
      std::string_view name = t.name;
      if (!name.starts_with(prefix)) continue;
      name.remove_prefix(prefix.size());
      const size_t dot = name.find('.');
      // For "decoder.layers.12.attention.wq.weight" this is "12". Without a dot, substr takes the
      // whole rest of the name, and the npos test below then refuses it.
      const std::string_view digits = name.substr(0, dot);
      uint64_t index = 0;
      // Nine digits at most keep the index far from overflow.
      bool ok = !digits.empty() && digits.size() <= 9 && dot != std::string_view::npos;
      for (char c : digits) {
        ok = ok && c >= '0' && c <= '9';
        // This runs for characters that are not digits too; the arithmetic is unsigned and the
        // result is dropped when ok is false.
        index = index * 10 + static_cast<uint64_t>(c - '0');
      }
      if (!ok) return fail_weights("has a tensor " + t.name + " that names no layer");
      seen.insert(index);
    }
    // The indices are distinct, so the highest plus one equals their number exactly when none is
    // missing. Layers 0, 1 and 3 give 4 against 3, and the search below stops at 2.
    if (!seen.empty() && *seen.rbegin() + 1 != seen.size()) {
      uint64_t missing = 0;
      while (seen.count(missing)) ++missing;
      return fail_weights("has no tensors of layer " + std::string(prefix) + std::to_string(missing) +
                          " but has layers up to " + std::to_string(*seen.rbegin()));
    }
    // No tensor under the prefix gives 0, not an error; what that means is left to the caller.
    return static_cast<uint64_t>(seen.size());
  }

  // Follows the widths through one layer. Queries and keys may each have their own row count,
  // values must match the keys, and wo must take the query width back to dim. Any failure names
  // the tensor that does not fit.
  kelvo::Status check_decoder_layer(uint64_t layer, int64_t dim) const {
    const std::string p = "decoder.layers." + std::to_string(layer) + ".";
    KELVO_ASSIGN_OR_RETURN(const Matrix wq, projection(p + "attention.wq", -1, dim));
    KELVO_ASSIGN_OR_RETURN(const Matrix wk, projection(p + "attention.wk", -1, dim));
    KELVO_TRY(projection(p + "attention.wv", wk.out, dim));
    KELVO_TRY(projection(p + "attention.wo", dim, wq.out));
    // The head counts are resolved from layer 0 alone, since the config gives one set of them for
    // the decoder. The bound comes first because the resolver takes 32-bit sizes.
    if (layer == 0) {
      if (wq.out > static_cast<int64_t>(kI32Max) || wk.out > static_cast<int64_t>(kI32Max)) {
        return fail_weights("tensor " + p + "attention.wq is beyond the runtime's 32-bit sizes");
      }
      auto geometry = resolve_decoder_head_geometry(summary_, static_cast<int32_t>(wq.out), static_cast<int32_t>(wk.out));
      if (!geometry.ok()) return std::move(geometry).error().context(config_name_);
      // Each key/value head serves a whole number of query heads: 32 over 8 gives 4 each, while 32
      // over 6 leaves 2 over and is refused.
      if (geometry->n_heads % geometry->n_kv_heads != 0) {
        return fail_config("n_heads " + std::to_string(geometry->n_heads) + " is not a multiple of n_kv_heads " +
                           std::to_string(geometry->n_kv_heads));
      }
    }
    // The row count of w1 is the hidden width: w3 must have the same shape, and w2 must lead from
    // that width back to dim.
    KELVO_ASSIGN_OR_RETURN(const Matrix w1, projection(p + "feed_forward_w1", -1, dim));
    if (layer == 0) KELVO_TRY(agrees("hidden_dim", summary_.hidden_dim, w1.out, "the row count of " + p + "feed_forward_w1"));
    KELVO_TRY(projection(p + "feed_forward_w3", w1.out, dim));
    KELVO_TRY(projection(p + "feed_forward_w2", dim, w1.out));
    KELVO_TRY(vector(p + "attention_norm.weight", dim));
    KELVO_TRY(vector(p + "ffn_norm.weight", dim));
    // The delay conditioning, when the layer has it: ada_down [inner, dim], ada_up [dim, inner].
    const std::string down = p + "ada_rms_norm_t_cond.ada_down.weight", up = p + "ada_rms_norm_t_cond.ada_up.weight";
    // The inner width is free and is read from ada_down. With dim 1024 and an inner width of 32,
    // down is [32, 1024] and up must be [1024, 32]. Once down is present, a missing up is an
    // error.
    if (const SafetensorsTensorInfo* d = catalog_.find(down)) {
      if (d->shape.size() != 2 || d->shape[0] < 1 || d->shape[1] != dim) {
        return fail_weights("tensor " + down + " has shape " + shape_list(d->shape) + ", expected [inner, " +
                            std::to_string(dim) + "]");
      }
      const SafetensorsTensorInfo* u = catalog_.find(up);
      if (u == nullptr) return fail_weights("has " + down + " but no tensor " + up);
      if (u->shape != std::vector<int64_t>{dim, d->shape[0]}) {
        return fail_weights("tensor " + up + " has shape " + shape_list(u->shape) + ", expected [" +
                            std::to_string(dim) + ", " + std::to_string(d->shape[0]) + "]");
      }
    }
    return kelvo::ok_status();
  }

  // A tensor the runtime reads only when the weights hold it; when they do, of this width.
  kelvo::Status optional_vector(const std::string& name, int64_t width) const {
    if (catalog_.find(name) == nullptr) return kelvo::ok_status();
    return vector(name, width);
  }

  // A convolution weight [out, 3, in] of the stem; returns out.
  kelvo::Result<int64_t> conv(const std::string& name, int64_t in) const {
    // The input width is known to the caller, while the output width is learned here and becomes
    // the input of whatever follows. The middle dimension, the kernel length, must be 3.
    const SafetensorsTensorInfo* t = catalog_.find(name);
    if (t == nullptr) return fail_weights("has no tensor " + name);
    if (t->shape.size() != 3 || t->shape[0] < 1 || t->shape[0] > static_cast<int64_t>(kI32Max) || t->shape[1] != 3 ||
        t->shape[2] != in) {
      return fail_weights("tensor " + name + " has shape " + shape_list(t->shape) + ", expected [width, 3, " +
                          std::to_string(in) + "]");
    }
    return t->shape[0];
  }

  // Every tensor the audio encoder reads, against the widths of the stem and of each other:
  // a mismatch found here would otherwise end a recording's first chunk.
  kelvo::Status check_encoder(int64_t decoder_dim, int64_t mel_bins) const {
    // The widths chain: mel bins into the first convolution, its output into the second, and the
    // second's output is the width that the encoder layers work in.
    KELVO_ASSIGN_OR_RETURN(const int64_t stem, conv("encoder.conv_layers_0_conv.conv.weight", mel_bins));
    KELVO_TRY(vector("encoder.conv_layers_0_conv.conv.bias", stem));
    KELVO_ASSIGN_OR_RETURN(const int64_t width, conv("encoder.conv_layers_1_conv.conv.weight", stem));
    KELVO_TRY(vector("encoder.conv_layers_1_conv.conv.bias", width));
    for (uint64_t l = 0; l < kEncoderLayers; ++l) {
      const std::string p = "encoder.transformer_layers." + std::to_string(l) + ".";
      KELVO_ASSIGN_OR_RETURN(const Matrix wq, projection(p + "attention.wq", -1, width));
      KELVO_ASSIGN_OR_RETURN(const Matrix wk, projection(p + "attention.wk", -1, width));
      // Kept, unlike its decoder counterpart, because the encoder's head geometry takes the value
      // width as well and the optional bias is measured against it.
      KELVO_ASSIGN_OR_RETURN(const Matrix wv, projection(p + "attention.wv", wk.out, width));
      KELVO_TRY(projection(p + "attention.wo", width, wq.out));
      if (l == 0) {
        if (wq.out > static_cast<int64_t>(kI32Max) || wk.out > static_cast<int64_t>(kI32Max)) {
          return fail_weights("tensor " + p + "attention.wq is beyond the runtime's 32-bit sizes");
        }
        auto geometry = resolve_encoder_head_geometry(summary_, static_cast<int32_t>(wq.out),
                                                      static_cast<int32_t>(wk.out), static_cast<int32_t>(wv.out));
        if (!geometry.ok()) return std::move(geometry).error().context(config_name_);
      }
      // A bias has one value per output row, so each is held to its own projection's rows; for wo
      // that is the encoder width again.
      KELVO_TRY(optional_vector(p + "attention.wq.bias", wq.out));
      KELVO_TRY(optional_vector(p + "attention.wk.bias", wk.out));
      KELVO_TRY(optional_vector(p + "attention.wv.bias", wv.out));
      KELVO_TRY(optional_vector(p + "attention.wo.bias", width));
      KELVO_TRY(vector(p + "attention_norm.weight", width));
      KELVO_TRY(vector(p + "ffn_norm.weight", width));
      KELVO_ASSIGN_OR_RETURN(const Matrix w1, projection(p + "feed_forward_w1", -1, width));
      KELVO_TRY(projection(p + "feed_forward_w3", w1.out, width));
      KELVO_TRY(projection(p + "feed_forward_w2", width, w1.out));
      KELVO_TRY(optional_vector(p + "feed_forward_w2.bias", width));
    }
    KELVO_TRY(vector("encoder.transformer_norm.weight", width));
    // The adapter reads kEncoderDownsample rows side by side and makes decoder-width rows.
    KELVO_ASSIGN_OR_RETURN(const Matrix adapter,
                           projection("encoder.audio_language_projection_0", -1,
                                      width * static_cast<int64_t>(kEncoderDownsample)));
    // The adapter's last step must end at the decoder's width, which ties the two halves of the
    // model together.
    KELVO_TRY(projection("encoder.audio_language_projection_2", decoder_dim, adapter.out));
    return kelvo::ok_status();
  }

  // The first convolution is [width, 3, bins].
  kelvo::Result<int32_t> stem_bins() const {
    // Reads the same tensor as conv(), but without knowing the input width, since that is the
    // value wanted here. The output width is left for conv() to check.
    const std::string name = "encoder.conv_layers_0_conv.conv.weight";
    const SafetensorsTensorInfo* t = catalog_.find(name);
    if (t == nullptr) return fail_weights("has no tensor " + name);
    if (t->shape.size() != 3 || t->shape[1] != 3 || t->shape[2] < 1 || t->shape[2] > static_cast<int64_t>(kI32Max)) {
      return fail_weights("tensor " + name + " has shape " + shape_list(t->shape) + ", expected [width, 3, bins]");
    }
    // The bound tested above makes this cast exact.
    return static_cast<int32_t>(t->shape[2]);
  }

  const SafetensorsCatalog& catalog_;
  const config::ModelConfigSummary& summary_;
  const std::string config_name_;
  const std::string weights_name_;
  bool mxfp8_ = false;
  // Used only for the 4-bit lookup; the 8-bit branch of matrix() does not read it.
  int64_t group_size_ = 0;
};

// A shard must be a plain file name beside its index.
bool is_plain_name(const std::string& name) {
  // The name is joined to the index's folder later, so a slash or ".." could lead out of that
  // folder, and a NUL would cut the path short when the file is opened.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

}  // namespace

// Shows that the tensors fill the data section exactly. First each tensor's shape and dtype must
// account for the length of its range; then the ranges, sorted by start, must follow one another
// without overlap, gap or leftover.
kelvo::Status check_safetensors_data_layout(const SafetensorsCatalog& catalog) {
  std::vector<const SafetensorsTensorInfo*> order;
  order.reserve(catalog.tensors.size());
  for (const auto& t : catalog.tensors) {
    auto type = t.dtype_mlx();
    if (!type.ok()) return kelvo::Error::msg("tensor " + t.name + " has dtype " + t.dtype + ", which the runtime does not read");
    // Starts at the size of one element, so a scalar, which has no dimensions to multiply by,
    // still needs one element's bytes. A four-byte type of shape [2, 3] needs 4 * 2 * 3 = 24.
    uint64_t bytes = kelvo_mlx::dtype_size(*type);
    for (int64_t d : t.shape) {
      // Without the overflow test a huge shape could wrap round to a small number that happens to
      // match the range.
      if (__builtin_mul_overflow(bytes, static_cast<uint64_t>(d), &bytes)) {
        return kelvo::Error::msg("tensor " + t.name + " has shape " + shape_list(t.shape) + ", too large to hold");
      }
    }
    if (bytes != t.byte_len()) {
      return kelvo::Error::msg("tensor " + t.name + " of shape " + shape_list(t.shape) + " and dtype " + t.dtype +
                               " needs " + std::to_string(bytes) + " bytes but its range " + range_text(t) +
                               " holds " + std::to_string(t.byte_len()));
    }
    // Empty tensors cover no bytes, so their position says nothing about the layout; left in, one
    // placed inside another tensor's range would be reported as an overlap.
    if (t.start != t.end) order.push_back(&t);
  }
  std::sort(order.begin(), order.end(), [](const SafetensorsTensorInfo* a, const SafetensorsTensorInfo* b) {
    return a->start != b->start ? a->start < b->start : a->end < b->end;
  });
  // In the loop, every byte below covered belongs to exactly one tensor already passed. Ranges [0,
  // 16) and [16, 40) move it to 16 and then 40; a next start of 48 is reported as 8 bytes that
  // belong to no tensor.
  uint64_t covered = 0;
  const SafetensorsTensorInfo* last = nullptr;
  for (const SafetensorsTensorInfo* t : order) {
    // last is set whenever this is true: covered is 0 for the first tensor, and an unsigned start
    // cannot be below 0.
    if (t->start < covered) {
      return kelvo::Error::msg("tensors " + last->name + " " + range_text(*last) + " and " + t->name + " " +
                               range_text(*t) + " overlap");
    }
    if (t->start > covered) {
      return kelvo::Error::msg(std::to_string(t->start - covered) + " bytes before tensor " + t->name + " " +
                               range_text(*t) + " belong to no tensor");
    }
    covered = t->end;
    last = t;
  }
  const uint64_t data_len = catalog.file_len - catalog.data_start;
  // With no tensors, or only empty ones, covered is still 0, so any data at all counts as extra.
  if (covered != data_len) {
    const uint64_t extra = data_len - covered;
    return kelvo::Error::msg("the data section holds " + std::to_string(extra) + (extra == 1 ? " byte" : " bytes") +
                             " after the last tensor (a header length off by one, or a file with bytes appended?)");
  }
  return kelvo::ok_status();
}

// Used for a single weights file and for each shard alike, so both get the same layout check, and
// the path is put in front of whatever went wrong.
kelvo::Result<SafetensorsCatalog> load_checked_weights_catalog(const fs::path& path) {
  const auto fail = [&](const kelvo::Error& cause) {
    return kelvo::Error::msg("failed reading draft model weights " + display_path(path) + ": " + cause.to_string());
  };
  auto catalog = SafetensorsCatalog::load(path);
  if (!catalog.ok()) return fail(catalog.error().to_error());
  if (auto st = check_safetensors_data_layout(*catalog); !st.ok()) return fail(st.error());
  return std::move(catalog).value();
}

kelvo::Result<SafetensorsCatalog> load_draft_weights_catalog(const fs::path& weights_path) {
  if (!names_sharded_index(weights_path)) return load_checked_weights_catalog(weights_path);
  SafetensorsCatalog merged;
  KELVO_ASSIGN_OR_RETURN(auto entries, detail::read_sharded_index_entries(weights_path));
  std::map<std::string, std::string> shard_of;
  // Many tensors name the same shard; the set has each file opened once, in name order rather than
  // in the order of the index.
  std::set<std::string> shards;
  for (auto& [tensor, shard] : entries) {
    if (!is_plain_name(shard)) {
      return kelvo::Error::msg(display_path(weights_path) + " names shard \"" + shard +
                               "\", which is not a file beside the index");
    }
    shards.insert(shard);
    shard_of[tensor] = shard;
  }
  std::map<std::string, std::string> origin;
  for (const std::string& shard : shards) {
    KELVO_ASSIGN_OR_RETURN(SafetensorsCatalog c, load_checked_weights_catalog(weights_path.parent_path() / shard));
    for (auto& t : c.tensors) {
      // emplace keeps the first entry when the name is already there, so it->second is the shard
      // that held the tensor first.
      auto [it, inserted] = origin.emplace(t.name, shard);
      if (!inserted) return kelvo::Error::msg("tensor " + t.name + " appears in shards " + it->second + " and " + shard);
      // The name has already been copied into origin, so moving the tensor out does not disturb
      // the duplicate test or the check against the index.
      merged.tensors.push_back(std::move(t));
    }
    // Tested after each shard, so the loop stops as soon as the total is too high instead of
    // loading the rest.
    if (merged.tensors.size() > kelvo::kMaxModelTensors) {
      return kelvo::Error::msg("the shards of " + display_path(weights_path) + " together " +
                               detail::too_many_tensors_text("name"));
    }
  }
  // Each tensor the index lists must have been found in the very shard it names; turning up in
  // another shard is reported as missing too.
  for (const auto& [tensor, shard] : shard_of) {
    auto it = origin.find(tensor);
    if (it == origin.end() || it->second != shard) {
      return kelvo::Error::msg("tensor " + tensor + " of " + display_path(weights_path) +
                               " is missing from shard " + shard);
    }
  }
  std::sort(merged.tensors.begin(), merged.tensors.end(),
            [](const SafetensorsTensorInfo& a, const SafetensorsTensorInfo& b) { return a.name < b.name; });
  // The index stores positions in the vector, so it can be built only after the sort, and
  // reordering the tensors later would make it wrong.
  for (size_t i = 0; i < merged.tensors.size(); ++i) merged.index.emplace(merged.tensors[i].name, i);
  // Byte ranges still count from each tensor's own shard, so two tensors here may both start at 0.
  // The layout check therefore has to run per shard and cannot be run on the merged catalog.
  return merged;
}

// Loads the weights before looking at the summary, so broken weights are reported first. Without a
// summary the quantisation scheme is unknown and no matrix could be looked up, so that is an error
// and not a check passed over.
kelvo::Result<DraftModelShape> check_draft_model(const fs::path& weights_path,
                                                 const std::optional<config::ModelConfigSummary>& summary) {
  KELVO_ASSIGN_OR_RETURN(const SafetensorsCatalog merged, load_draft_weights_catalog(weights_path));
  if (!summary) return kelvo::Error::msg("runtime requires config.quantization bits/group_size");
  // The temporary Checker refers to merged and summary, which both live until run() has returned
  // its result by value.
  return Checker(merged, *summary, weights_path.filename().string()).run();
}

kelvo::Status check_draft_prompt_ids(const config::TekkenPromptInfo& prompt, const DraftModelShape& shape,
                                     std::string_view tokenizer_name) {
  for (const auto& [text, id] : {std::pair<const char*, uint32_t>{"<s>", prompt.bos_token_id},
                                 {"[STREAMING_PAD]", prompt.streaming_pad_token_id},
                                 {"</s>", prompt.eos_token_id}}) {
    // Ids start at 0, so the vocabulary size itself is already outside: a size of 32000 allows ids
    // up to 31999.
    if (id >= static_cast<uint32_t>(shape.vocab_size)) {
      return kelvo::Error::msg(std::string(tokenizer_name) + ": special token " + text + " has id " +
                               std::to_string(id) + ", outside the model's vocabulary of " +
                               std::to_string(shape.vocab_size) + " ids");
    }
  }
  return kelvo::ok_status();
}

kelvo::Status check_draft_tokenizer(const tekken::Tekkenizer& tokenizer, const config::TekkenPromptInfo& prompt,
                                    const DraftModelShape& shape, std::string_view tokenizer_name) {
  const std::string name(tokenizer_name);
  // The sizes must be equal: with a larger model vocabulary the model could produce ids that the
  // tokenizer does not have, and with a smaller one the tokenizer would have ids without an
  // embedding row.
  if (tokenizer.vocab_size() != static_cast<uint32_t>(shape.vocab_size)) {
    return kelvo::Error::msg(name + ": the tokenizer has " + std::to_string(tokenizer.vocab_size()) +
                             " ids (config.default_vocab_size) but the model's vocabulary has " +
                             std::to_string(shape.vocab_size));
  }
  auto eos = tokenizer.get_control_token("</s>");
  // A tokenizer without the end token and one that gives it another id get the same message; in
  // both cases the tokenizer and the prompt settings disagree on which id ends the text.
  if (!eos.ok() || *eos != prompt.eos_token_id) {
    return kelvo::Error::msg(name + ": the tokenizer's end token </s> is not the special token of rank " +
                             std::to_string(prompt.eos_token_id));
  }
  return kelvo::ok_status();
}

}  // namespace mlx_voxtral_realtime::darsk_backend
