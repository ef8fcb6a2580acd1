/*
 * Builds a small Cohere-ASR-style model directory from nothing: a freshly trained SentencePiece
 * tokenizer, two JSON configs and one safetensors file of seeded pseudo-random weights.
 * write_tiny_refined_model drives the steps in order, because the tokenizer fixes the vocabulary
 * size, which the config, token embedding and head depend on. Tensors gather in a Builder that
 * shares one Rng with add_decoder, so the order of calls decides the values. In chain mode the
 * decoder weights are set by hand so that each token of a known sentence predicts the next. The
 * broken variants spoil one aspect at different stages: options, config, tokenizer config or the
 * finished tensor list.
 */
#include "kelvo_mlx_cohere_testsupport/tiny_refined_model.h"

#include <sentencepiece_processor.h>
#include <sentencepiece_trainer.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <set>

#include "kelvo/json.h"
#include "kelvo_mlx_cohere/tensor_names.h"
#include "kelvo_mlx_cohere/tokenizer.h"
#include "kelvo_mlx_cohere_testsupport/quant6.h"
#include "kelvo_testsupport/safetensors_writer.h"

namespace kelvo_testsupport {
namespace {

namespace fs = std::filesystem;
namespace names = kelvo_mlx_cohere::tensor_names;
using kelvo::Json;

// The single nonzero entry in a chain token's embedding row, far above the +-0.5 of the ordinary
// random rows.
constexpr float kChainEmbedding = 15.75f;  // 63 x 0.25: exact in 6 bits

// Deterministic pseudo-random numbers (splitmix64).
class Rng {
 public:
  // Multiplying by an odd constant is one-to-one modulo 2^64, so different seeds give different
  // states; seed 0 starts at 7.
  explicit Rng(uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 7) {}
  uint64_t next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Keeps the top 24 bits, which a float holds exactly, and scales them by 2^-24. A draw of 2^23
  // gives the midpoint of lo and hi.
  float uniform(float lo, float hi) {
    return lo + (hi - lo) * static_cast<float>(next() >> 40) / static_cast<float>(1ull << 24);
  }

 private:
  uint64_t state_;
};

// The fixed training corpus: varied sentences, the chain sentence's words frequent enough to be
// whole pieces.
std::vector<std::string> corpus() {
  const char* base[] = {
      "the tiny model says hello",
      "hello there, the weather is fine today",
      "a small model can say a few words",
      "she says the model is tiny but it works",
      "we read the numbers one two three four five six seven eight nine ten",
      "quick brown foxes jump over lazy dogs",
      "please write down what you hear, word by word",
      "my name is not important; the sound is",
      "the tiny model says hello again and again",
      "voice, speech, text and punctuation marks!",
      "would you like some coffee or tea?",
      "zero apples, many pears and jam",
  };
  std::vector<std::string> lines;
  // Twenty rounds over the twelve sentences give 240 lines, which raises word counts without
  // adding new words.
  for (int round = 0; round < 20; ++round) {
    for (const char* line : base) lines.emplace_back(line);
  }
  return lines;
}

// Owns its lines, and value() hands out a reference into them, so the iterator must outlive the
// training call. value() may be read only while done() is false, as it does no bounds check.
class CorpusIterator : public sentencepiece::SentenceIterator {
 public:
  explicit CorpusIterator(std::vector<std::string> lines) : lines_(std::move(lines)) {}
  bool done() const override { return i_ >= lines_.size(); }
  void Next() override { ++i_; }
  const std::string& value() const override { return lines_[i_]; }
  sentencepiece::util::Status status() const override { return {}; }

 private:
  std::vector<std::string> lines_;
  size_t i_ = 0;
};

// Language codes are wrapped, so a code "en" becomes "<|en|>", while control tokens are taken as
// they stand. Training and tiny_tokenizer_config both use this list, which keeps the trained
// symbols and the declared ones in step.
std::vector<std::string> protocol_tokens() {
  std::vector<std::string> out;
  for (std::string_view code : kelvo_mlx_cohere::tokenizer::kLanguageCodes)
    out.push_back("<|" + std::string(code) + "|>");
  for (std::string_view t : kelvo_mlx_cohere::tokenizer::kControlTokens) out.emplace_back(t);
  return out;
}

// The protocol tokens go in as user-defined symbols, so the trainer keeps them as whole pieces
// instead of splitting them. With the hard limit off, 160 is a soft target, and callers must ask
// the trained model for its real piece count.
kelvo::Result<std::string> train_tokenizer() {
  std::string symbols;
  // The trainer takes the symbols as one comma-separated string, so no token may contain a comma
  // itself.
  for (const std::string& t : protocol_tokens()) symbols += (symbols.empty() ? "" : ",") + t;
  const std::unordered_map<std::string, std::string> args = {
      {"model_type", "unigram"},     {"vocab_size", "160"},
      {"hard_vocab_limit", "false"}, {"character_coverage", "1.0"},
      {"num_threads", "1"},          {"user_defined_symbols", symbols},
      {"minloglevel", "2"},          {"seed_sentencepiece_size", "10000"}};
  CorpusIterator it(corpus());
  std::string model;
  const auto status = sentencepiece::SentencePieceTrainer::Train(args, &it, &model);
  if (!status.ok()) return kelvo::Error::msg("SentencePiece training failed: " + status.ToString());
  return model;
}

kelvo::Status write_text(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing before the check makes a failed final flush show up in the stream state; a failed open
  // is caught by the same test.
  out.close();
  if (!out) return kelvo::Error::msg("failed writing " + path.string());
  return kelvo::ok_status();
}

// The vocabulary size is a separate argument because the final row count may exceed o.vocab_size.
// The "4bit-config" variant changes just the declared bits, so the tensors remain 6-bit and
// disagree with the config.
std::string config_text(const TinyRefinedModelOptions& o, uint32_t vocab) {
  Json languages = Json::array();
  for (std::string_view code : kelvo_mlx_cohere::tokenizer::kLanguageCodes) languages.push_back(code);
  Json config = {
      {"model_type", "cohere_asr"},
      {"encoder",
       {{"d_model", o.encoder_width},
        {"n_layers", o.encoder_layers},
        {"n_heads", o.encoder_heads},
        {"ff_expansion_factor", o.ff_expansion},
        {"conv_kernel_size", o.conv_kernel},
        {"subsampling_factor", 8},
        {"subsampling_conv_channels", kRefinedSubsamplingChannels},
        {"feat_in", kRefinedMelFeatures},
        {"pos_emb_max_len", 5000},
        {"xscaling", false}}},
      {"transf_decoder",
       {{"config_dict",
         {{"hidden_size", o.decoder_width},
          {"inner_size", o.decoder_inner},
          {"num_attention_heads", o.decoder_heads},
          {"num_layers", o.decoder_layers},
          {"max_sequence_length", o.max_sequence_length},
          {"hidden_act", "relu"}}}}},
      {"head", {{"hidden_size", o.decoder_width}, {"num_classes", vocab}, {"log_softmax", true}}},
      {"preprocessor",
       {{"sample_rate", 16000},
        {"features", kRefinedMelFeatures},
        {"n_fft", 512},
        {"window_size", 0.025},
        {"window_stride", 0.01},
        {"window", "hann"},
        {"normalize", "per_feature"},
        {"dither", 1e-5},
        {"log", true},
        {"pad_to", 0},
        {"pad_value", 0.0},
        {"preemph", 0.97},
        {"log_zero_guard_value", 5.9604645e-8}}},
      {"quantization", {{"bits", o.broken == "4bit-config" ? 4 : 6}, {"group_size", 64}, {"mode", "affine"}}},
      {"vocab_size", vocab},
      {"max_audio_clip_s", 35},
      {"sample_rate", 16000},
      {"supported_languages", languages}};
  return kelvo::write_json_pretty(config) + "\n";
}

// Two bytes per value in host byte order, so 64 values become 128 bytes.
std::string f16_bytes(const std::vector<float>& values) {
  std::string out(values.size() * 2, '\0');
  for (size_t i = 0; i < values.size(); ++i) {
    const uint16_t h = float_to_f16(values[i]);
    std::memcpy(out.data() + 2 * i, &h, 2);
  }
  return out;
}

// Copies the memory image of the elements, so T must be trivially copyable; three uint32_t values
// give 12 bytes.
template <typename T>
std::string raw_bytes(const std::vector<T>& values) {
  std::string out(values.size() * sizeof(T), '\0');
  std::memcpy(out.data(), values.data(), out.size());
  return out;
}

// Collects the tensors of the model.
class Builder {
 public:
  // Both arguments are kept by reference and must outlive the Builder. Draws made here also
  // advance the caller's generator.
  Builder(const TinyRefinedModelOptions& o, Rng& rng) : o_(o), rng_(rng) {}

  // The caller must supply as many values as the product of the shape; a mismatch is not detected
  // here.
  void dense(const std::string& name, std::vector<int64_t> shape, const std::vector<float>& values) {
    tensors_.push_back(TensorData{name, "F16", std::move(shape), f16_bytes(values)});
  }
  // Takes one draw per element, so changing a shape also shifts the random values of the tensors
  // added after it.
  void dense_random(const std::string& name, std::vector<int64_t> shape, float scale) {
    size_t n = 1;
    for (int64_t d : shape) n *= static_cast<size_t>(d);
    std::vector<float> v(n);
    for (float& x : v) x = rng_.uniform(-scale, scale);
    dense(name, std::move(shape), v);
  }
  void filled(const std::string& name, int64_t n, float value) {
    dense(name, {n}, std::vector<float>(static_cast<size_t>(n), value));
  }
  // Weight one and bias zero make the learned scale and shift of the norm do nothing.
  void norm(const std::string& prefix, int64_t width) {
    filled(prefix + ".weight", width, 1.0f);
    filled(prefix + ".bias", width, 0.0f);
  }

  // A [out, in] weight from explicit values (6-bit unless dense), no bias.
  void matrix(const std::string& prefix, int out, int in, const std::vector<float>& values) {
    // Quantization works on whole groups, so an input width that leaves a partial group falls back
    // to F16, as the width 127 of the "odd-width" variant does.
    if (o_.dense || in % kQ6GroupSize != 0) {
      dense(prefix + ".weight", {out, in}, values);
      return;
    }
    const Quantized6Data q = quantize_6bit(values, out, in);
    put_q6(prefix, q);
  }

  // A random [out, in] weight, uniform in +-1/sqrt(in), with a random bias; all zeros when `zero`.
  void linear(const std::string& prefix, int out, int in, bool zero = false, bool bias = true) {
    // The range shrinks with the input width to keep sums over many inputs moderate: 256 inputs
    // give a = 0.0625.
    const float a = 1.0f / std::sqrt(static_cast<float>(in));
    if (zero) {
      matrix(prefix, out, in, std::vector<float>(static_cast<size_t>(out) * in, 0.0f));
    } else if (o_.dense || in % kQ6GroupSize != 0) {
      dense_random(prefix + ".weight", {out, in}, a);
    } else {
      // Any bit pattern is a valid row of codes: random words, then scale and bias map 0..63
      // onto [-a, a]. Fast enough for real-size models.
      Quantized6Data q;
      q.rows = out;
      q.cols = in;
      // A group of 64 codes at 6 bits takes 384 bits, or twelve 32-bit words, so a row of 1024
      // columns takes 192 words.
      q.words.resize(static_cast<size_t>(out) * (in / kQ6GroupSize) * kQ6WordsPerGroup);
      for (uint32_t& w : q.words) w = static_cast<uint32_t>(rng_.next());
      // The 63 steps between code 0 and code 63 span 2a. With a = 0.0625 the scale is about
      // 0.00198, so code 0 gives -0.0625 and code 63 gives about +0.0625, up to half-precision
      // rounding.
      q.scales.assign(static_cast<size_t>(out) * (in / kQ6GroupSize), float_to_f16(2.0f * a / 63.0f));
      q.biases.assign(q.scales.size(), float_to_f16(-a));
      put_q6(prefix, q);
    }
    // Without a bias the tensor is left out altogether rather than written as zeros.
    if (!bias) return;
    // A zero weight needs a zero bias too, otherwise the layer would still add a constant to its
    // output.
    if (zero) {
      filled(prefix + ".bias", out, 0.0f);
    } else {
      dense_random(prefix + ".bias", {out}, 0.02f);
    }
  }

  // Stores one quantized matrix as three tensors: the packed words, then one scale and one bias
  // for each row and group. Code that removes or replaces such a matrix has to deal with all three
  // names.
  void put_q6(const std::string& prefix, const Quantized6Data& q) {
    const int64_t groups = q.cols / kQ6GroupSize;
    tensors_.push_back(
        TensorData{prefix + ".weight", "U32", {q.rows, groups * kQ6WordsPerGroup}, raw_bytes(q.words)});
    tensors_.push_back(TensorData{prefix + ".scales", "F16", {q.rows, groups}, raw_bytes(q.scales)});
    tensors_.push_back(TensorData{prefix + ".biases", "F16", {q.rows, groups}, raw_bytes(q.biases)});
  }

  std::vector<TensorData>& tensors() { return tensors_; }
  // Returns null when the name is absent. The pointer goes into the vector, so adding or erasing
  // tensors can invalidate it.
  TensorData* find(const std::string& name) {
    for (TensorData& t : tensors_) {
      if (t.name == name) return &t;
    }
    return nullptr;
  }
  // Does nothing if no tensor has the name, so callers may erase .scales and .biases on a dense
  // model as well.
  void erase(const std::string& name) {
    tensors_.erase(
        std::remove_if(tensors_.begin(), tensors_.end(), [&](const TensorData& t) { return t.name == name; }),
        tensors_.end());
  }

 private:
  const TinyRefinedModelOptions& o_;
  Rng& rng_;
  std::vector<TensorData> tensors_;
};

std::string join(const std::string& prefix, std::string_view part) {
  return prefix + "." + std::string(part);
}

// Adds the encoder tensors from the subsampling convolutions through the layers to the optional
// projection to the decoder width. It must run before add_decoder to keep the weights of a given
// seed unchanged.
void add_encoder(Builder& b, const TinyRefinedModelOptions& o) {
  const int c = kRefinedSubsamplingChannels;
  // conv 0: 1 -> c (3x3), 2: depthwise 3x3, 3: pointwise, 5: depthwise 3x3, 6: pointwise.
  const std::vector<std::vector<int64_t>> shapes = {
      {c, 3, 3, 1}, {c, 3, 3, 1}, {c, 1, 1, c}, {c, 3, 3, 1}, {c, 1, 1, c}};
  // Shapes are matched to the convolution indices by position, so the two lists must have the same
  // length and order.
  for (size_t e = 0; e < names::kPreEncodeConvIndices.size(); ++e) {
    const std::string prefix = names::pre_encode_conv(names::kPreEncodeConvIndices[e]);
    // The inputs per output are the product of the last three dimensions: a depthwise 3x3 kernel
    // has 9, giving a range of +-1/3.
    const int64_t fan_in = shapes[e][1] * shapes[e][2] * shapes[e][3];
    b.dense_random(prefix + ".weight", shapes[e], 1.0f / std::sqrt(static_cast<float>(fan_in)));
    b.dense_random(prefix + ".bias", {c}, 0.02f);
  }
  const int freq = kRefinedMelFeatures / 8;  // three stride-2 stages
  const int d = o.encoder_width;
  // The input width is the channel count times the mel bins left after subsampling, flattened into
  // one vector per frame.
  b.linear(std::string(names::kPreEncodeOut), d, c * freq);
  // Width per attention head, which shapes the position biases as [heads, dk]; a width of 128 with
  // 4 heads gives 32.
  const int dk = o.encoder_heads > 0 ? d / o.encoder_heads : 0;
  for (int i = 0; i < o.encoder_layers; ++i) {
    const std::string layer = names::encoder_layer(static_cast<size_t>(i));
    for (std::string_view ff : names::kEncoderFeedForwards) {
      b.linear(join(join(layer, ff), names::kFeedForwardLinears[0]), d * o.ff_expansion, d);
      b.linear(join(join(layer, ff), names::kFeedForwardLinears[1]), d, d * o.ff_expansion);
    }
    const std::string attn = join(layer, names::kSelfAttention);
    // The position projection has no bias, as in the real checkpoints.
    for (std::string_view lin : names::kSelfAttentionLinears) {
      b.linear(join(attn, lin), d, d, false, lin != "linear_pos");
    }
    for (std::string_view bias : names::kPositionBiases)
      b.dense_random(join(attn, bias), {o.encoder_heads, dk}, 0.05f);
    const std::string conv = join(layer, names::kConv) + ".";
    const float pw = 1.0f / std::sqrt(static_cast<float>(d));
    // This convolution produces 2d channels but the depthwise one below takes d, because the gated
    // linear unit of a Conformer block halves them in between.
    b.dense_random(conv + "pointwise_conv1.weight", {2 * d, 1, d}, pw);
    b.dense_random(conv + "pointwise_conv1.bias", {2 * d}, 0.02f);
    b.dense_random(conv + "depthwise_conv.weight", {d, o.conv_kernel, 1},
                   1.0f / std::sqrt(static_cast<float>(o.conv_kernel)));
    b.dense_random(conv + "depthwise_conv.bias", {d}, 0.02f);
    // Unit scale and variance with zero bias and mean make the batch norm pass its input through
    // almost unchanged.
    b.filled(conv + "batch_norm.weight", d, 1.0f);
    b.filled(conv + "batch_norm.bias", d, 0.0f);
    b.filled(conv + "batch_norm.running_mean", d, 0.0f);
    b.filled(conv + "batch_norm.running_var", d, 1.0f);
    b.dense_random(conv + "pointwise_conv2.weight", {d, 1, d}, pw);
    b.dense_random(conv + "pointwise_conv2.bias", {d}, 0.02f);
    for (std::string_view n : names::kEncoderNorms) b.norm(join(layer, n), d);
  }
  // The projection is needed just when the widths differ. The "widths-without-projection" variant
  // leaves it out, and check_options makes sure that the widths do differ there.
  if (o.encoder_width != o.decoder_width && o.broken != "widths-without-projection") {
    b.linear(std::string(names::kEncoderDecoderProj), o.decoder_width, d);
  }
}

// The successor chain: slot k of the residual width belongs to chain token k.
struct Chain {
  // With self_loop the list ends at the last piece and endoftext gets no slot.
  std::vector<uint32_t> ids;      // nodiarize, pieces..., endoftext
  // Even positions hold a token and the following odd position its successor.
  std::vector<uint32_t> succ_of;  // pairs (t, succ t) flattened
};

// With a chain, the attention and feed-forward blocks output zero, so the residual still carries
// the one-hot embedding of the input token. A layer norm with unit weight and zero bias keeps its
// peak in the same slot, and the head row of the successor reads that slot. A null chain gives an
// ordinary random decoder.
void add_decoder(Builder& b, const TinyRefinedModelOptions& o, uint32_t vocab, const Chain* chain, Rng& rng) {
  const int h = o.decoder_width;
  const bool is_chain = chain != nullptr;
  // Token embedding.
  std::vector<float> embedding(static_cast<size_t>(vocab) * h);
  for (float& x : embedding) x = rng.uniform(-0.5f, 0.5f);
  if (is_chain) {
    // Overwrites the random rows of the chain tokens: ids[k] becomes zero except for column k.
    // make_chain has already ensured that k stays below the decoder width.
    for (size_t k = 0; k < chain->ids.size(); ++k) {
      float* row = embedding.data() + static_cast<size_t>(chain->ids[k]) * h;
      std::fill(row, row + h, 0.0f);
      row[k] = kChainEmbedding;
    }
  }
  b.matrix(std::string(names::kTokenEmbedding), static_cast<int>(vocab), h, embedding);
  b.norm(std::string(names::kEmbeddingNorm), h);

  for (int i = 0; i < o.decoder_layers; ++i) {
    const std::string layer = names::decoder_layer(static_cast<size_t>(i));
    for (std::string_view n : names::kDecoderNorms) b.norm(join(layer, n), h);
    for (std::string_view block : {names::kSelfAttentionBlock, names::kCrossAttentionBlock}) {
      for (std::string_view lin : names::kAttentionLinears) {
        // Zeroing the output projection alone silences the whole attention block, so query, key
        // and value can stay random.
        b.linear(join(join(layer, block), lin), h, h, is_chain && lin == "out_projection");
      }
    }
    const std::string ff = join(layer, names::kFeedForwardBlock);
    b.linear(join(ff, names::kDecoderFeedForwardLinears[0]), o.decoder_inner, h);
    // The second linear writes to the residual, so zeroing it cancels the feed-forward block in a
    // chain.
    b.linear(join(ff, names::kDecoderFeedForwardLinears[1]), h, o.decoder_inner, is_chain);
  }
  b.norm(std::string(names::kFinalNorm), h);

  // Head: in the chain, row succ(t) is the one-hot of t's slot; every other row is zero.
  const std::string head(names::kHead);
  if (is_chain) {
    std::vector<float> rows(static_cast<size_t>(vocab) * h, 0.0f);
    // Steps over whole pairs; writing the bound as k + 1 avoids unsigned underflow on an empty
    // list.
    for (size_t k = 0; k + 1 < chain->succ_of.size(); k += 2) {
      const uint32_t t = chain->succ_of[k];
      const uint32_t next = chain->succ_of[k + 1];
      const size_t slot =
          static_cast<size_t>(std::find(chain->ids.begin(), chain->ids.end(), t) - chain->ids.begin());
      // For ids {n, p1, p2, e}, the pair (p1, p2) sets column 1 of row p2. In a self loop, p1
      // follows both n and p2, so its row holds ones in columns 0 and 2.
      rows[static_cast<size_t>(next) * h + slot] = 1.0f;
    }
    b.matrix(head, static_cast<int>(vocab), h, rows);
    b.filled(head + ".bias", vocab, 0.0f);
  } else {
    b.linear(head, static_cast<int>(vocab), h);
  }
}

// Runs on the finished tensor list and reports the name of the spoiled tensor through
// broken_tensor. Variants applied elsewhere, and an empty one, match no branch and leave both
// untouched.
kelvo::Status apply_broken_tensor(Builder& b, const TinyRefinedModelOptions& o, std::string& broken_tensor) {
  const std::string layer0 = names::decoder_layer(0);
  const std::string self = join(layer0, names::kSelfAttentionBlock);
  if (o.broken == "missing-tensor") {
    broken_tensor = join(self, "query_net") + ".weight";
    // Removes just the weight; in a quantized model its scales and biases stay behind.
    b.erase(broken_tensor);
  } else if (o.broken == "packed-columns") {
    const std::string prefix = join(join(layer0, names::kFeedForwardBlock), "dense_out");
    broken_tensor = prefix + ".weight";
    TensorData* w = b.find(broken_tensor);
    // A width of 1024 makes 16 groups of 12 words, the 192 expected here.
    if (w == nullptr || w->dtype != "U32" || w->shape[1] != 192) {
      return kelvo::Error::msg("packed-columns needs a 6-bit model with a decoder inner width of 1024");
    }
    // 190 words are not a multiple of 12, so they hold no whole number of groups. The bytes are
    // cut to match the new shape, which keeps the tensor's size consistent and leaves the column
    // count as the mismatch.
    w->shape[1] = 190;
    w->bytes.resize(static_cast<size_t>(w->shape[0]) * 190 * 4);
  } else if (o.broken == "i32-linear") {
    const std::string prefix = join(self, "key_net");
    broken_tensor = prefix + ".weight";
    b.erase(prefix + ".weight");
    b.erase(prefix + ".scales");
    b.erase(prefix + ".biases");
    // The replacement holds one 4-byte zero per element of the unpacked square matrix, so its byte
    // count agrees with its shape.
    const size_t n = static_cast<size_t>(o.decoder_width) * o.decoder_width;
    b.tensors().push_back(
        TensorData{broken_tensor, "I32", {o.decoder_width, o.decoder_width}, std::string(n * 4, '\0')});
  } else if (o.broken == "short-bias") {
    broken_tensor = join(self, "value_net") + ".bias";
    TensorData* bias = b.find(broken_tensor);
    // Drops one entry from the shape and its two F16 bytes from the data, so a width of 128 leaves
    // 127 values in 254 bytes.
    bias->shape[0] -= 1;
    bias->bytes.resize(bias->bytes.size() - 2);
  }
  return kelvo::ok_status();
}

kelvo::Result<Chain> make_chain(const sentencepiece::SentencePieceProcessor& sp,
                                const TinyRefinedModelOptions& o, std::string& expected_text) {
  std::vector<int> pieces;
  if (const auto st = sp.Encode(std::string(kChainSentence), &pieces); !st.ok()) {
    return kelvo::Error::msg("cannot encode the chain sentence: " + st.ToString());
  }
  // A token has a single slot and a single successor, so a piece that occurred twice would make
  // the chain ambiguous. An empty encoding is refused here too, which guarantees that ids[1]
  // exists below.
  const std::set<int> distinct(pieces.begin(), pieces.end());
  if (distinct.size() != pieces.size() || pieces.empty()) {
    return kelvo::Error::msg("the chain sentence's pieces are not distinct");
  }
  Chain chain;
  chain.ids.push_back(static_cast<uint32_t>(sp.PieceToId("<|nodiarize|>")));
  for (int p : pieces) chain.ids.push_back(static_cast<uint32_t>(p));
  const uint32_t eot = static_cast<uint32_t>(sp.PieceToId("<|endoftext|>"));
  // Checked before endoftext is appended, since it may appear only as the end of the chain.
  for (uint32_t id : chain.ids) {
    if (id == eot) return kelvo::Error::msg("the chain sentence holds <|endoftext|>");
  }
  for (size_t k = 0; k + 1 < chain.ids.size(); ++k) {
    chain.succ_of.push_back(chain.ids[k]);
    chain.succ_of.push_back(chain.ids[k + 1]);
  }
  // The loop returns to the first piece at ids[1], not to the start token at ids[0], and never
  // reaches endoftext.
  if (o.self_loop) {
    chain.succ_of.push_back(chain.ids.back());
    chain.succ_of.push_back(chain.ids[1]);
  } else {
    chain.succ_of.push_back(chain.ids.back());
    chain.succ_of.push_back(eot);
    chain.ids.push_back(eot);
  }
  // Each id takes one column of the residual, so ten pieces plus the start and end tokens need a
  // width of at least 12.
  if (chain.ids.size() > static_cast<size_t>(o.decoder_width)) {
    return kelvo::Error::msg("the chain needs a decoder width of at least " +
                             std::to_string(chain.ids.size()));
  }
  // The expected text comes from decoding the pieces, not from the original sentence, so it
  // includes any normalization by the tokenizer.
  if (const auto st = sp.Decode(pieces, &expected_text); !st.ok()) {
    return kelvo::Error::msg("cannot decode the chain: " + st.ToString());
  }
  return chain;
}

// Rewrites the options in place for variants that concern dimensions, then validates the result,
// so the adjusted values pass the same checks as the caller's.
kelvo::Status check_options(TinyRefinedModelOptions& o) {
  if (!o.broken.empty() && std::find(std::begin(kRefinedBrokenVariants), std::end(kRefinedBrokenVariants),
                                     o.broken) == std::end(kRefinedBrokenVariants)) {
    return kelvo::Error::msg("unknown broken variant " + o.broken);
  }
  if (o.broken == "odd-width") {
    // One head divides 127, which leaves the odd width as the sole irregularity.
    o.decoder_width = 127;
    o.decoder_heads = 1;
  } else if (o.broken == "heads-not-dividing") {
    o.decoder_heads = 3;
  } else if (o.broken == "widths-without-projection" && o.encoder_width == o.decoder_width) {
    // Doubling makes the widths differ and keeps a multiple of 64 a multiple of 64.
    o.decoder_width = o.encoder_width * 2;
  }
  // Layer counts may be zero, while the other dimensions must be at least one.
  const bool widths_ok = o.encoder_width > 0 && o.decoder_width > 0 && o.decoder_inner > 0 &&
                         o.ff_expansion > 0 && o.encoder_layers >= 0 && o.decoder_layers >= 0 &&
                         o.encoder_heads > 0 && o.decoder_heads > 0 && o.conv_kernel > 0 &&
                         o.max_sequence_length > 0;
  if (!widths_ok) return kelvo::Error::msg("every dimension must be positive");
  if (!o.dense && o.broken != "odd-width" &&
      (o.encoder_width % 64 != 0 || o.decoder_width % 64 != 0 || o.decoder_inner % 64 != 0)) {
    return kelvo::Error::msg("6-bit linears need widths that are multiples of 64 (or --dense)");
  }
  // A self loop is a form of chain, so asking for it turns the chain on.
  if (o.self_loop) o.chain = true;
  return kelvo::ok_status();
}

}  // namespace

// Looks up the ids in the tokenizer file, which must already be on disk. The drop token gets no
// entry, while the not_special token keeps its entry but lacks the special flag.
kelvo::Result<std::string> tiny_tokenizer_config(const fs::path& tokenizer_model, std::string_view drop,
                                                 std::string_view not_special) {
  sentencepiece::SentencePieceProcessor sp;
  if (const auto st = sp.Load(tokenizer_model.native()); !st.ok()) {
    return kelvo::Error::msg("cannot load " + tokenizer_model.string() + ": " + st.ToString());
  }
  Json decoder = Json::object();
  for (const std::string& token : protocol_tokens()) {
    if (token == drop) continue;
    const int id = sp.PieceToId(token);
    // SentencePiece maps an unknown piece to the unknown id, so this result means the token did
    // not make it into the vocabulary.
    if (id == sp.unk_id()) return kelvo::Error::msg("the trained tokenizer lacks " + token);
    Json entry = {{"content", token}, {"lstrip", false}, {"normalized", false}, {"rstrip", false}};
    if (token != not_special) entry["special"] = true;
    decoder[std::to_string(id)] = entry;
  }
  Json config = {{"added_tokens_decoder", decoder},
                 {"model_max_length", 1000000},
                 {"tokenizer_class", "CohereAsrTokenizer"}};
  return kelvo::write_json_pretty(config) + "\n";
}

kelvo::Result<TinyRefinedModelInfo> write_tiny_refined_model(const fs::path& dir,
                                                             const TinyRefinedModelOptions& options) {
  TinyRefinedModelOptions o = options;
  KELVO_TRY(check_options(o));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return kelvo::Error::msg("cannot create " + dir.string() + ": " + ec.message());

  TinyRefinedModelInfo info;
  info.dir = dir;
  KELVO_ASSIGN_OR_RETURN(std::string model, train_tokenizer());
  // Must precede tiny_tokenizer_config, which loads this file again.
  KELVO_TRY(write_text(dir / "tokenizer.model", model));
  KELVO_ASSIGN_OR_RETURN(std::string tokenizer_config,
                         tiny_tokenizer_config(dir / "tokenizer.model", o.broken == "no-vi" ? "<|vi|>" : "",
                                               o.not_special_token));
  KELVO_TRY(write_text(dir / "tokenizer_config.json", tokenizer_config));

  sentencepiece::SentencePieceProcessor sp;
  if (const auto st = sp.LoadFromSerializedProto(model); !st.ok()) {
    return kelvo::Error::msg("cannot load the trained tokenizer: " + st.ToString());
  }
  const uint32_t pieces = static_cast<uint32_t>(sp.GetPieceSize());
  // The request can enlarge the vocabulary but not shrink it below the piece count, and a negative
  // request counts as zero. With 150 pieces and a request of 200, the last 50 rows have no piece.
  info.vocab_size = std::max<uint32_t>(pieces, static_cast<uint32_t>(std::max(o.vocab_size, 0)));
  KELVO_TRY(write_text(dir / "config.json", config_text(o, info.vocab_size)));

  Rng rng(o.seed);
  Builder b(o, rng);
  std::optional<Chain> chain;
  if (o.chain) {
    // The chain is made before any tensor is added, so a sentence that does not fit fails early;
    // it takes no random draws.
    KELVO_ASSIGN_OR_RETURN(Chain made, make_chain(sp, o, info.expected_text));
    chain = std::move(made);
    info.chain_ids = chain->ids;
  }
  add_encoder(b, o);
  add_decoder(b, o, info.vocab_size, chain ? &*chain : nullptr, rng);
  // Has to come before the header length is computed, because it changes names, shapes and sizes.
  KELVO_TRY(apply_broken_tensor(b, o, info.broken_tensor));

  SafetensorsWriteOptions write;
  write.metadata = {{"format", "mlx"}};
  if (o.aligned) {
    write.data_start_alignment = 4096;
  } else {
    KELVO_ASSIGN_OR_RETURN(uint64_t n, safetensors_header_length(b.tensors(), write));
    // Safetensors data starts after an 8-byte length and the header. If that point falls on a 4096
    // boundary by chance, 8 more header bytes move it off: a header of 8184 starts the data at
    // 8192, one of 8192 at 8200.
    if ((8 + n) % 4096 == 0) write.header_length = n + 8;
  }
  // Measured again because the alignment or the longer header chosen above affects the length, and
  // data_start must match the file as written.
  KELVO_ASSIGN_OR_RETURN(uint64_t n, safetensors_header_length(b.tensors(), write));
  info.weights_path = dir / "model.safetensors";
  KELVO_TRY(write_safetensors(info.weights_path, b.tensors(), write));
  info.data_start = 8 + n;
  info.tensor_count = b.tensors().size();
  return info;
}

}  // namespace kelvo_testsupport
