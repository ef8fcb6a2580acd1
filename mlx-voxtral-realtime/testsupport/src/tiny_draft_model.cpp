/*
 * Writes a complete miniature speech model to a directory: tokenizer, config and weights.
 * write_tiny_draft_model checks the options, writes the two JSON files, lets TensorBuilder make
 * the tensors in memory, optionally edits them through TinyPadTarget, and finally saves them as
 * one file or as shards with an index. The builder draws from one generator in a fixed order, so
 * the seed and the order of its calls together decide the values. Tensor shapes, config_json and
 * tiny_tekken_json use the same dimension constants, and the literal ids and rates among them must
 * be kept in step by hand.
 */
#include "mlx_voxtral_realtime_testsupport/tiny_draft_model.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "kelvo/base64.h"
#include "kelvo/json.h"
#include "kelvo/utf8.h"

namespace kelvo_testsupport {
namespace {

namespace fs = std::filesystem;
using kelvo::Json;

kelvo::Status write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing before the test flushes the buffer, so a full disk is reported too. A failed open also
  // leaves the stream in a failed state and ends in the same error.
  out.close();
  if (!out) return kelvo::Error::msg("failed writing " + path.string());
  return kelvo::ok_status();
}

// Deterministic pseudo-random numbers (splitmix64).
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  uint64_t next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [lo, hi).
  float uniform(float lo, float hi) {
    // 24 random bits fit a float's significand, so the conversion and the division by 2^24 are
    // exact.
    return lo + (hi - lo) * static_cast<float>(next() >> 40) / static_cast<float>(1ull << 24);
  }

 private:
  uint64_t state_;
};

// Low byte first, whatever the host's byte order, as the safetensors format stores its numbers.
void put_u16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A dense float matrix, row-major.
struct Matrix {
  int rows = 0;
  int cols = 0;
  std::vector<float> v;
  Matrix(int r, int c) : rows(r), cols(c), v(static_cast<size_t>(r) * c, 0.0f) {}
  float& at(int r, int c) { return v[static_cast<size_t>(r) * cols + c]; }
};

// The shape is not checked against the number of values, so callers must pass a shape whose
// product equals values.size().
TensorData bf16_tensor(const std::string& name, std::vector<int64_t> shape, const std::vector<float>& values) {
  TensorData t{name, "BF16", std::move(shape), {}};
  t.bytes.reserve(values.size() * 2);
  for (float x : values) put_u16(t.bytes, float_to_bf16(x));
  return t;
}

std::vector<float> filled(size_t n, float value) { return std::vector<float>(n, value); }

std::vector<float> random_values(Rng& rng, size_t n, float scale) {
  std::vector<float> out(n);
  for (float& x : out) x = rng.uniform(-scale, scale);
  return out;
}

// 4-bit affine parts of an exact matrix of small integers (0..15): scale 1, bias 0, so the
// dequantised matrix equals the input exactly.
std::vector<TensorData> q4_exact(const std::string& base, const Matrix& m, int group) {
  // Eight 4-bit codes share one U32, so the stored shape counts words, not columns: 64 columns
  // become 8. The column count must be a multiple of both 8 and the group size.
  TensorData w{base + ".weight", "U32", {m.rows, m.cols / 8}, {}};
  for (int r = 0; r < m.rows; ++r) {
    for (int c = 0; c < m.cols; c += 8) {
      uint32_t word = 0;
      for (int j = 0; j < 8; ++j) {
        const auto q = static_cast<uint32_t>(std::lround(m.v[static_cast<size_t>(r) * m.cols + c + j]));
        // Column c + j takes bits 4j to 4j + 3. A one-hot row with its 1 in column 9 thus has 0x10
        // as its second word. Values above 15 would be cut to their low four bits.
        word |= (q & 0xF) << (4 * j);
      }
      put_u32(w.bytes, word);
    }
  }
  const size_t groups = static_cast<size_t>(m.rows) * (m.cols / group);
  return {std::move(w), bf16_tensor(base + ".scales", {m.rows, m.cols / group}, filled(groups, 1.0f)),
          bf16_tensor(base + ".biases", {m.rows, m.cols / group}, filled(groups, 0.0f))};
}

// 4-bit affine parts with random codes and small scales centred on zero.
std::vector<TensorData> q4_random(Rng& rng, const std::string& base, int rows, int cols, int group,
                                  float weight_scale) {
  TensorData w{base + ".weight", "U32", {rows, cols / 8}, {}};
  // Each random word supplies eight codes at once, with all 16 code values equally likely.
  for (int i = 0; i < rows * cols / 8; ++i) put_u32(w.bytes, static_cast<uint32_t>(rng.next()));
  const size_t groups = static_cast<size_t>(rows) * (cols / group);
  std::vector<float> scales(groups);
  std::vector<float> biases(groups);
  for (size_t g = 0; g < groups; ++g) {
    scales[g] = rng.uniform(0.004f, 0.012f) * weight_scale;
    // Codes run from 0 to 15, so -7.5 x scale centres them: they decode to between -7.5 and +7.5
    // scales, at most about 0.09 in magnitude when weight_scale is 1.
    biases[g] = -7.5f * scales[g];
  }
  return {std::move(w), bf16_tensor(base + ".scales", {rows, cols / group}, scales),
          bf16_tensor(base + ".biases", {rows, cols / group}, biases)};
}

// FP8 E4M3 code of a small exact value (0 or 1 in the scripted model).
uint8_t fp8_exact(float x) { return x == 1.0f ? 0x38 : 0x00; }

std::vector<TensorData> mxfp8_exact(const std::string& base, const Matrix& m) {
  TensorData w{base + ".weight", "U32", {m.rows, m.cols / 4}, {}};
  for (int r = 0; r < m.rows; ++r) {
    for (int c = 0; c < m.cols; c += 4) {
      uint32_t word = 0;
      for (int j = 0; j < 4; ++j) {
        word |= static_cast<uint32_t>(fp8_exact(m.v[static_cast<size_t>(r) * m.cols + c + j])) << (8 * j);
      }
      put_u32(w.bytes, word);
    }
  }
  // The scale bytes are powers of two with an exponent bias of 127, so 127 means 1 and the codes
  // keep their value. There is one scale for each 32 columns, whatever the group_size option says.
  TensorData s{base + ".scales", "U8", {m.rows, m.cols / 32}, std::string(static_cast<size_t>(m.rows) * (m.cols / 32), static_cast<char>(127))};
  return {std::move(w), std::move(s)};
}

std::vector<TensorData> mxfp8_random(Rng& rng, const std::string& base, int rows, int cols) {
  // The largest code, 0x37, is 0.9375, so after the scale of 2^-4 the weights stay below about
  // 0.06 in magnitude. Neither group_size nor weight_scale plays a part in this format.
  TensorData w{base + ".weight", "U32", {rows, cols / 4}, {}};
  for (int i = 0; i < rows * cols / 4; ++i) {
    uint32_t word = 0;
    for (int j = 0; j < 4; ++j) {
      // Codes of magnitude below 1 (exponent field < 7); never the NaN code 0x7F.
      const uint32_t code = static_cast<uint32_t>(rng.next() % 0x38) | ((rng.next() & 1) << 7);
      word |= code << (8 * j);
    }
    put_u32(w.bytes, word);
  }
  // Scale 2^-4.
  TensorData s{base + ".scales", "U8", {rows, cols / 32}, std::string(static_cast<size_t>(rows) * (cols / 32), static_cast<char>(123))};
  return {std::move(w), std::move(s)};
}

float bf16_to_float(uint16_t bits) {
  // A BF16 value is the upper half of a 32-bit float, so filling the lower half with zeros
  // converts it exactly.
  const uint32_t wide = uint32_t{bits} << 16;
  float f;
  std::memcpy(&f, &wide, sizeof f);
  return f;
}

// The pad channel's edits on the tensors as built.
class TinyPadTarget : public PadChannelTarget {
 public:
  // Keeps a reference and edits the tensors in place, so the vector must outlive this object.
  // Lookups use the converted names, which is why the Mistral layout cannot be edited here.
  explicit TinyPadTarget(std::vector<TensorData>& tensors) : tensors_(tensors) {}

  void set_dense(const std::string& name, size_t offset, const std::vector<float>& values) override {
    TensorData& t = find(name);
    // The offset counts elements, not bytes, in row-major order, and is not checked against the
    // tensor's size.
    for (size_t i = 0; i < values.size(); ++i) put_bf16(t, offset + i, values[i]);
  }

  void set_q4_row(const std::string& base, int row, const std::vector<std::pair<int, float>>& entries) override {
    TensorData& w = find(base + ".weight");
    TensorData& s = find(base + ".scales");
    TensorData& b = find(base + ".biases");
    // Column count and group size are recovered from the stored shapes: a weight of shape [64, 8]
    // with scales of shape [64, 2] has 64 columns in groups of 32.
    const int cols = static_cast<int>(w.shape[1]) * 8;
    const int groups = static_cast<int>(s.shape[1]);
    const Q4Row q = q4_sparse_row(cols, cols / groups, entries);
    for (int c = 0; c < cols; ++c) put_code(w, cols, row, c, q.codes[static_cast<size_t>(c)]);
    for (int g = 0; g < groups; ++g) {
      put_bf16(s, static_cast<size_t>(row) * groups + g, q.scales[static_cast<size_t>(g)]);
      put_bf16(b, static_cast<size_t>(row) * groups + g, q.biases[static_cast<size_t>(g)]);
    }
  }

  void zero_q4_column(const std::string& base, int column) override {
    TensorData& w = find(base + ".weight");
    TensorData& s = find(base + ".scales");
    TensorData& b = find(base + ".biases");
    const int rows = static_cast<int>(w.shape[0]);
    const int cols = static_cast<int>(w.shape[1]) * 8;
    const int groups = static_cast<int>(s.shape[1]);
    const int g = column / (cols / groups);
    for (int r = 0; r < rows; ++r) {
      const size_t i = static_cast<size_t>(r) * groups + g;
      // The random matrices use the bias -7.5 x scale, where no code decodes to zero. With -8 x
      // scale, code 8 gives exactly 0, since a factor of 8 only changes the BF16 exponent. The
      // group's other columns shift down by half a step. The bias comes from the scale, not from
      // the old bias, so clearing several columns of one group does not add up shifts.
      put_bf16(b, i, -8.0f * get_bf16(s, i));
      put_code(w, cols, r, column, 8);
    }
  }

 private:
  TensorData& find(const std::string& name) {
    for (TensorData& t : tensors_) {
      if (t.name == name) return t;
    }
    // Thrown rather than returned because the PadChannelTarget methods have no result;
    // write_tiny_draft_model catches it and turns it into an Error.
    throw std::runtime_error("tiny draft model: no tensor " + name);
  }
  static float get_bf16(const TensorData& t, size_t i) {
    const auto lo = static_cast<uint8_t>(t.bytes[2 * i]);
    const auto hi = static_cast<uint8_t>(t.bytes[2 * i + 1]);
    return bf16_to_float(static_cast<uint16_t>(lo | (hi << 8)));
  }
  static void put_bf16(TensorData& t, size_t i, float v) {
    const uint16_t bits = float_to_bf16(v);
    t.bytes[2 * i] = static_cast<char>(bits & 0xFF);
    t.bytes[2 * i + 1] = static_cast<char>(bits >> 8);
  }
  static void put_code(TensorData& w, int cols, int row, int col, uint8_t code) {
    // Column 20 is in word 2 of its row at shift 16. The mask clears only those four bits, so the
    // seven neighbouring codes stay as they are.
    const size_t word = static_cast<size_t>(row) * (cols / 8) + col / 8;
    uint32_t v = 0;
    std::memcpy(&v, w.bytes.data() + 4 * word, 4);
    const int shift = 4 * (col % 8);
    v = (v & ~(0xFu << shift)) | (uint32_t{code} << shift);
    std::memcpy(w.bytes.data() + 4 * word, &v, 4);
  }

  std::vector<TensorData>& tensors_;
};

std::string mistral_name(const std::string& converted) {
  // "decoder.layers.0.attention.wq" becomes "layers.0.attention.wq", while encoder names, the
  // audio projections included, get the prefix "whisper_encoder.".
  if (converted.rfind("decoder.", 0) == 0) return converted.substr(8);
  if (converted.rfind("encoder.", 0) == 0) return "whisper_encoder." + converted.substr(8);
  return converted;
}

// Builds every tensor of the model.
class TensorBuilder {
 public:
  TensorBuilder(const TinyDraftModelOptions& o, uint32_t scripted_token)
      : o_(o), rng_(o.seed), scripted_token_(scripted_token) {}

  std::vector<TensorData> build() {
    const int D = kTinyEncoderDim;
    dense("encoder.conv_layers_0_conv.conv.weight", {D, 3, kTinyMelBins}, 0.05f);
    dense("encoder.conv_layers_0_conv.conv.bias", {D}, 0.05f);
    dense("encoder.conv_layers_1_conv.conv.weight", {D, 3, D}, 0.05f);
    // With zero convolution weights in the scripted variant, the output of the second convolution
    // is its bias alone, so the audio has no influence from here on.
    if (o_.scripted) {
      std::vector<float> bias(D, 0.0f);
      bias[0] = 1.0f;  // the stem's constant output, GELU(1) in channel 0
      add_dense("encoder.conv_layers_1_conv.conv.bias", {D}, bias);
    } else {
      dense("encoder.conv_layers_1_conv.conv.bias", {D}, 0.05f);
    }
    for (int l = 0; l < kTinyEncoderLayers; ++l) {
      const std::string p = "encoder.transformer_layers." + std::to_string(l) + ".";
      ones(p + "attention_norm.weight", D);
      linear(p + "attention.wq", D, D);
      // An empty option compares unequal to each layer number. The malformed shape holds the same
      // number of values, so it draws as many random numbers and the other tensors keep theirs.
      if (o_.malformed_encoder_bias_layer == l) {
        dense(p + "attention.wq.bias", {1, D}, 0.02f);
      } else {
        dense(p + "attention.wq.bias", {D}, 0.02f);
      }
      linear(p + "attention.wk", D, D);
      linear(p + "attention.wv", D, D);
      dense(p + "attention.wv.bias", {D}, 0.02f);
      linear(p + "attention.wo", D, D);
      dense(p + "attention.wo.bias", {D}, 0.02f);
      ones(p + "ffn_norm.weight", D);
      // Shapes are output size first, then input size: w1 and w3 widen 64 to 128, and w2 brings
      // 128 back to 64.
      linear(p + "feed_forward_w1", kTinyEncoderHidden, D);
      linear(p + "feed_forward_w3", kTinyEncoderHidden, D);
      linear(p + "feed_forward_w2", D, kTinyEncoderHidden);
      dense(p + "feed_forward_w2.bias", {D}, 0.02f);
    }
    ones("encoder.transformer_norm.weight", D);
    {
      // In the scripted variant only channel 0 is non-zero after the stem, so an RMS norm over 64
      // channels raises it to sqrt(64) = 8. This single 1 picks channel 0 of the first of the four
      // joined frames.
      Matrix m(kTinyDecoderDim, D * kTinyDownsample);
      m.at(0, 0) = 1.0f;
      linear("encoder.audio_language_projection_0", m);
    }
    {
      Matrix m(kTinyDecoderDim, kTinyDecoderDim);
      // Moves the 8 from input 0 to the scripted token's own dimension, where it matches that
      // token's one-hot row in the embedding table.
      m.at(static_cast<int>(scripted_token_), 0) = 1.0f;
      linear("encoder.audio_language_projection_2", m);
    }
    {
      Matrix m(kTinyVocabSize, kTinyDecoderDim);
      // The one-hot table needs a column for each id, so the vocabulary must not be larger than
      // the decoder width; here both are 64.
      for (uint32_t t = 0; t < kTinyVocabSize; ++t) m.at(static_cast<int>(t), static_cast<int>(t)) = 1.0f;
      linear("decoder.tok_embeddings", m);
    }
    const int dim = kTinyDecoderDim;
    const int q_dim = kTinyDecoderHeads * kTinyHeadDim;
    // The decoder has half as many key/value heads as query heads, so wk and wv have 2 x 16 = 32
    // rows where wq has 64.
    const int kv_dim = kTinyDecoderKvHeads * kTinyHeadDim;
    for (int l = 0; l < kTinyDecoderLayers; ++l) {
      const std::string p = "decoder.layers." + std::to_string(l) + ".";
      ones(p + "attention_norm.weight", dim);
      linear(p + "attention.wq", q_dim, dim);
      linear(p + "attention.wk", kv_dim, dim);
      linear(p + "attention.wv", kv_dim, dim);
      linear(p + "attention.wo", dim, q_dim);
      ones(p + "ffn_norm.weight", dim);
      // Leaving a tensor out also skips its random draws, so in the plain model the tensors built
      // after it get other values than in a model that has it.
      if (!listed(o_.decoder_layers_without_ada_down, l)) {
        dense(p + "ada_rms_norm_t_cond.ada_down.weight", {kTinyAdaDim, dim}, 0.05f);
      }
      if (!listed(o_.decoder_layers_without_ada_up, l)) {
        dense(p + "ada_rms_norm_t_cond.ada_up.weight", {dim, kTinyAdaDim}, 0.05f);
      }
      linear(p + "feed_forward_w1", kTinyDecoderHidden, dim);
      linear(p + "feed_forward_w3", kTinyDecoderHidden, dim);
      linear(p + "feed_forward_w2", dim, kTinyDecoderHidden);
    }
    ones("decoder.norm.weight", dim);
    return std::move(out_);
  }

 private:
  static bool listed(const std::vector<int>& layers, int l) {
    return std::find(layers.begin(), layers.end(), l) != layers.end();
  }

  bool mistral() const { return o_.layout == TinyDraftModelOptions::Layout::Mistral; }

  std::string named(const std::string& converted) const {
    return mistral() ? mistral_name(converted) : converted;
  }

  void add_dense(const std::string& name, std::vector<int64_t> shape, const std::vector<float>& values) {
    out_.push_back(bf16_tensor(named(name), std::move(shape), values));
  }

  // Random small values, or zeros in the scripted model.
  void dense(const std::string& name, std::vector<int64_t> shape, float scale) {
    size_t n = 1;
    for (int64_t d : shape) n *= static_cast<size_t>(d);
    // The scripted variant takes nothing from the generator, here or in linear, so its weights do
    // not depend on the seed.
    add_dense(name, std::move(shape), o_.scripted ? filled(n, 0.0f) : random_values(rng_, n, scale));
  }

  // Norm weights are 1 in both variants, so the norms only rescale.
  void ones(const std::string& name, int n) { add_dense(name, {n}, filled(static_cast<size_t>(n), 1.0f)); }

  // A projection: random in the plain model, zero in the scripted one.
  void linear(const std::string& base, int rows, int cols) {
    // The Mistral layout and the scripted variant need explicit matrix values, so both go through
    // the other overload. Only the plain converted model makes its quantised parts directly.
    if (o_.scripted || mistral()) {
      Matrix m(rows, cols);
      if (!o_.scripted) {
        for (float& x : m.v) x = rng_.uniform(-0.05f, 0.05f);
      }
      linear(base, m);
      return;
    }
    append(o_.quantization == TinyDraftModelOptions::Quantization::Mxfp8
               ? mxfp8_random(rng_, base, rows, cols)
               : q4_random(rng_, base, rows, cols, o_.group_size, o_.weight_scale));
  }

  // A projection with the given values (exact in every format for 0/1 matrices). The plain
  // model only passes fixed matrices for the audio projections and the embedding table, which
  // it randomises here.
  void linear(const std::string& base, const Matrix& given) {
    Matrix m = given;
    if (!o_.scripted && !mistral()) {
      // The base name is used without named() because this branch runs only for the converted
      // layout, where the name stays the same.
      append(o_.quantization == TinyDraftModelOptions::Quantization::Mxfp8
                 ? mxfp8_random(rng_, base, m.rows, m.cols)
                 : q4_random(rng_, base, m.rows, m.cols, o_.group_size, o_.weight_scale));
      return;
    }
    if (!o_.scripted) {
      for (float& x : m.v) x = rng_.uniform(-0.05f, 0.05f);
    }
    // The Mistral layout stores dense BF16 whatever the quantization option says, and config_json
    // accordingly writes no quantization entry for it.
    if (mistral()) {
      out_.push_back(bf16_tensor(named(base) + ".weight", {m.rows, m.cols}, m.v));
      return;
    }
    append(o_.quantization == TinyDraftModelOptions::Quantization::Mxfp8
               ? mxfp8_exact(base, m)
               : q4_exact(base, m, o_.group_size));
  }

  void append(std::vector<TensorData> parts) {
    for (auto& t : parts) out_.push_back(std::move(t));
  }

  const TinyDraftModelOptions& o_;
  Rng rng_;
  uint32_t scripted_token_;
  std::vector<TensorData> out_;
};

// The byte vocabulary: ranks 0..23 are the model's, 24.. lie beyond the vocabulary size and
// are cut off when the tokenizer loads.
const std::vector<std::string>& tiny_vocab_bytes() {
  // A token's id is 40 plus its position here: " hello" is entry 9, hence id 49. Inserting or
  // moving an entry shifts the kTinyToken constants. The bytes C3 and A9 that end entry 5 and form
  // entry 6 make up one character.
  static const std::vector<std::string> kBytes = {
      " the", " cat", " sat", " on", " mat", " caf\xC3", "\xA9", ".", ",", " hello",
      " world", "a", "b", "c", " ", "\n", " is", " a", " test", " draft",
      " model", " tiny", "!", "?", " never", " seen", " beyond", " the end", "x", "y"};
  return kBytes;
}

Json config_json(const TinyDraftModelOptions& o) {
  Json encoder_args = Json::object();
  // These agree with one another: 16000 samples per second at a hop of 160 give 100 frames per
  // second.
  encoder_args["audio_encoding_args"] = Json{{"sampling_rate", 16000}, {"frame_rate", 100.0},
                                             {"num_mel_bins", kTinyMelBins}, {"hop_length", 160},
                                             {"window_size", 400}};
  encoder_args["dim"] = kTinyEncoderDim;
  encoder_args["n_layers"] = kTinyEncoderLayers;
  encoder_args["head_dim"] = kTinyHeadDim;
  encoder_args["hidden_dim"] = kTinyEncoderHidden;
  // The encoder takes over the decoder's head count: 4 heads of 16 give its width of 64. With as
  // many key/value heads, its wk and wv are square, as TensorBuilder makes them.
  encoder_args["n_heads"] = kTinyDecoderHeads;
  encoder_args["n_kv_heads"] = kTinyDecoderHeads;
  encoder_args["rope_theta"] = 1000000.0;
  encoder_args["sliding_window"] = 750;
  encoder_args["causal"] = true;

  Json c = Json::object();
  c["dim"] = kTinyDecoderDim;
  c["n_layers"] = kTinyDecoderLayers;
  c["head_dim"] = kTinyHeadDim;
  c["hidden_dim"] = kTinyDecoderHidden;
  c["n_heads"] = kTinyDecoderHeads;
  c["n_kv_heads"] = kTinyDecoderKvHeads;
  c["rope_theta"] = 1000000.0;
  c["norm_eps"] = 1e-5;
  c["vocab_size"] = kTinyVocabSize;
  c["sliding_window"] = 8192;
  // Matches the default delay in tekken.json: 480 ms at 12.5 tokens per second is 6 tokens.
  // default_pad_reference counts on the same 6.
  c["default_num_delay_tokens"] = 6;
  c["ada_rms_norm_t_cond"] = true;
  c["ada_rms_norm_t_cond_dim"] = kTinyAdaDim;
  c["multimodal"] = Json{{"whisper_model_args",
                          Json{{"encoder_args", encoder_args},
                               {"downsample_args", Json{{"downsample_factor", kTinyDownsample}}}}}};
  if (o.layout == TinyDraftModelOptions::Layout::Converted) {
    if (o.quantization == TinyDraftModelOptions::Quantization::Mxfp8) {
      // The group size is fixed at 32 here because the MXFP8 tensors hold one scale per 32
      // columns, while the 4-bit entry follows the option.
      c["quantization"] = Json{{"group_size", 32}, {"bits", 8}, {"mode", "mxfp8"}};
    } else {
      c["quantization"] = Json{{"group_size", o.group_size}, {"bits", 4}, {"mode", "affine"}};
    }
  }
  return c;
}

}  // namespace

std::string tiny_tekken_json(const TinyDraftModelOptions& options) {
  Json specials = Json::array();
  for (uint32_t i = 0; i < kTinyNumSpecialTokens; ++i) {
    // Ids without a special role get a numbered placeholder, so that all 40 ranks exist and the
    // byte tokens start at id 40. The ids 1, 2 and 32 are repeated in TinyDraftModelInfo and must
    // stay equal.
    std::string text = "<SPECIAL_" + std::to_string(i) + ">";
    if (i == 0) text = "<unk>";
    if (i == 1) text = "<s>";
    if (i == 2) text = "</s>";
    if (i == 3) text = "[INST]";
    if (i == 4) text = "[/INST]";
    if (i == 32) text = "[STREAMING_PAD]";
    if (i == 33) text = "[STREAMING_WORD]";
    specials.push_back(Json{{"rank", i}, {"token_str", text}, {"is_control", true}});
  }
  Json vocab = Json::array();
  const auto& bytes = tiny_vocab_bytes();
  for (size_t r = 0; r < bytes.size(); ++r) {
    // The base64 field carries the exact bytes. The readable text cannot, since half of a split
    // character is not valid UTF-8 and is replaced there.
    Json entry{{"rank", r}, {"token_bytes", kelvo::base64_encode(bytes[r])}};
    entry["token_str"] = kelvo::utf8_lossy(bytes[r]);
    vocab.push_back(entry);
  }
  Json doc = Json::object();
  doc["config"] = Json{{"pattern", "[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}| ?[^\\s\\p{L}\\p{N}]+"},
                       {"num_vocab_tokens", bytes.size()},
                       {"default_vocab_size", kTinyVocabSize},
                       {"default_num_special_tokens", kTinyNumSpecialTokens},
                       {"version", "v7"}};
  doc["vocab"] = vocab;
  doc["special_tokens"] = specials;
  Json audio = Json::object();
  audio["sampling_rate"] = 16000;
  // The 100 mel frames per second are halved by the stride of the second convolution and divided
  // by 4 in the adapter, which leaves 12.5 tokens per second.
  audio["frame_rate"] = 12.5;
  // An empty option leaves the key out altogether instead of writing a null or a zero.
  if (options.tekken_transcription_delay_ms) {
    audio["transcription_delay_ms"] = *options.tekken_transcription_delay_ms;
  }
  audio["streaming_n_left_pad_tokens"] = options.tekken_left_pad_tokens;
  doc["audio"] = audio;
  return kelvo::write_json_pretty(doc);
}

kelvo::Result<TinyDraftModelInfo> write_tiny_draft_model(const fs::path& dir,
                                                         const TinyDraftModelOptions& options) {
  // Accepts 8, 16, 32 and 64. The matrices are 64, 128 or 256 columns wide, so a divisor of 64
  // fits them all, and 8 is the number of codes in a word. Testing the lower bound first also
  // keeps a group size of 0 away from the modulo.
  if (options.group_size < 8 || kTinyEncoderDim % options.group_size != 0) {
    return kelvo::Error::msg("tiny draft model: the group size must divide 64");
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return kelvo::Error::msg("tiny draft model: cannot create " + dir.string() + ": " + ec.message());

  TinyDraftModelInfo info;
  info.dir = dir;
  info.vocab_size = kTinyVocabSize;
  info.num_special_tokens = kTinyNumSpecialTokens;
  info.bos_token_id = 1;
  info.eos_token_id = 2;
  info.streaming_pad_token_id = 32;
  info.scripted_token_id = kTinyTokenHello;

  KELVO_TRY(write_file(dir / "tekken.json", tiny_tekken_json(options)));
  const bool mistral = options.layout == TinyDraftModelOptions::Layout::Mistral;
  KELVO_TRY(write_file(dir / (mistral ? "params.json" : "config.json"),
                       kelvo::write_json_pretty(config_json(options))));

  std::vector<TensorData> tensors = TensorBuilder(options, info.scripted_token_id).build();
  if (options.pad_share) {
    // The edits look up converted names with 4-bit weight, scales and biases. Channels 3 and 35
    // share a group once groups exceed 32 columns, and a small epsilon entry could then round to
    // zero beside the gate.
    if (options.scripted || mistral || options.quantization != TinyDraftModelOptions::Quantization::Q4Affine ||
        options.group_size > 32) {
      return kelvo::Error::msg(
          "tiny draft model: the pad channel needs the plain 4-bit converted model with groups of at most 32");
    }
    // The default reference uses the same left padding that tekken.json announces, so the levels
    // are ranked over the positions that are really generated. A caller's own reference must keep
    // to that too.
    const PadReference reference =
        options.pad_reference ? *options.pad_reference : default_pad_reference(options.tekken_left_pad_tokens);
    info.pad_epsilon = pad_channel_epsilon(*options.pad_share, reference);
    PadChannelModel model;
    model.mel_bins = kTinyMelBins;
    model.encoder_dim = kTinyEncoderDim;
    model.encoder_layers = kTinyEncoderLayers;
    model.downsample = kTinyDownsample;
    model.decoder_dim = kTinyDecoderDim;
    model.decoder_layers = kTinyDecoderLayers;
    // Loud and constant channels in different quantisation groups.
    model.layout = PadChannelLayout{3, 35, 6, 7, 20};
    // Its ids follow the audio with logits far apart: the pad needs the larger gain.
    model.head_gain = 6000.0f;
    TinyPadTarget target(tensors);
    try {
      // The edits must come before the tensors are saved or moved into shards, because the target
      // finds them by name in this vector.
      write_pad_channel(target, model, *info.pad_epsilon);
    } catch (const std::exception& e) {
      return kelvo::Error::msg(e.what());
    }
  }
  // Counts stored tensors, so a 4-bit matrix adds three and an MXFP8 matrix two. It is taken
  // before sharding moves the tensors away.
  info.tensor_count = tensors.size();
  SafetensorsWriteOptions write_options;
  write_options.misaligned = options.misaligned;
  write_options.metadata["format"] = mistral ? "mistral" : "mlx";
  if (options.shards <= 0) {
    info.weights_path = dir / "consolidated.safetensors";
    KELVO_TRY(write_safetensors(info.weights_path, tensors, write_options));
    return info;
  }
  // Shards: tensors dealt out in name order, whole quantized matrices kept together.
  std::sort(tensors.begin(), tensors.end(), [](const TensorData& a, const TensorData& b) { return a.name < b.name; });
  const int n = options.shards;
  std::vector<std::vector<TensorData>> parts(static_cast<size_t>(n));
  Json weight_map = Json::object();
  uint64_t total = 0;
  // Rounded up, so that n blocks hold everything: 10 tensors in 4 shards are dealt out as 3, 3, 3
  // and 1. With few tensors and many shards the last files can be empty, but they are still
  // written.
  size_t block = (tensors.size() + static_cast<size_t>(n) - 1) / static_cast<size_t>(n);
  for (size_t i = 0; i < tensors.size(); ++i) {
    const size_t shard = std::min(i / block, static_cast<size_t>(n - 1));
    char name[64];
    std::snprintf(name, sizeof name, "model-%05zu-of-%05d.safetensors", shard + 1, n);
    weight_map[tensors[i].name] = name;
    // Name and size have to be read before the move below empties the tensor.
    total += tensors[i].bytes.size();
    parts[shard].push_back(std::move(tensors[i]));
  }
  for (int s = 0; s < n; ++s) {
    char name[64];
    // Must give the same text as the name put in the weight map above, for example
    // model-00001-of-00003.safetensors, or the index would point to files that do not exist.
    std::snprintf(name, sizeof name, "model-%05d-of-%05d.safetensors", s + 1, n);
    info.shard_files.emplace_back(name);
    KELVO_TRY(write_safetensors(dir / name, parts[static_cast<size_t>(s)], write_options));
  }
  Json index = Json::object();
  // The sum covers tensor data only, not the headers of the shard files.
  index["metadata"] = Json{{"total_size", total}};
  index["weight_map"] = weight_map;
  info.weights_path = dir / "model.safetensors.index.json";
  // The index comes last, after the shards it refers to have been written.
  KELVO_TRY(write_file(info.weights_path, kelvo::write_json_pretty(index)));
  return info;
}

}  // namespace kelvo_testsupport
