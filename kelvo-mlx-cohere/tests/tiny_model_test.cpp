/*
 * Verifies the generated tiny test models: their tensors, their configuration, the text their
 * decoder produces and the faults of their broken variants. Each test writes a model into a
 * temporary directory and loads it back through the catalog, ModelConfig or Tokenizer. For the
 * text, WeightReader turns stored tensors into floats and greedy_chain runs the decoder on them in
 * plain loops, independent of the MLX implementation. Writing again in the same fixture reuses the
 * directory, so results of an earlier write must be read before the next one.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>

#include "kelvo_mlx_cohere/config.h"
#include "kelvo_mlx_cohere/tensor_names.h"
#include "kelvo_mlx_cohere/tokenizer.h"
#include "kelvo_mlx_cohere/weights.h"
#include "kelvo_mlx_cohere_testsupport/quant6.h"
#include "kelvo_mlx_cohere_testsupport/tiny_refined_model.h"
#include "test_dir.h"

namespace {

namespace fs = std::filesystem;
namespace names = kelvo_mlx_cohere::tensor_names;
using kelvo_mlx_cohere::DType;
using kelvo_mlx_cohere::weights::SafetensorsCatalog;
using kelvo_mlx_cohere::weights::TensorInfo;
using kelvo_testsupport::TinyRefinedModelOptions;

// Reads tensors of a model file as float matrices, 6-bit ones dequantized by the plain reference.
class WeightReader {
 public:
  // Keeps the whole file in memory beside its catalog. Tensor offsets are used directly as
  // positions in these bytes, so they count from the start of the file, not of the data section.
  explicit WeightReader(const fs::path& path) : bytes_(refined_test::read_all(path)) {
    auto catalog = SafetensorsCatalog::load(path);
    EXPECT_TRUE(catalog.ok()) << catalog.error().to_string();
    // When loading fails the catalog stays empty, and the accessors below must not be called, as
    // they dereference it unchecked.
    if (catalog.ok()) catalog_ = std::move(*catalog);
  }
  const SafetensorsCatalog& catalog() const { return *catalog_; }

  // Decodes an F16 tensor in storage order, two bytes per element. The name must exist: the
  // expectations record a failure but do not stop the function.
  std::vector<float> dense(const std::string& name) const {
    const TensorInfo* t = catalog_->tensor(name);
    EXPECT_NE(t, nullptr) << name;
    EXPECT_EQ(t->dtype, DType::F16) << name;
    std::vector<float> out(t->byte_length / 2);
    for (size_t i = 0; i < out.size(); ++i) {
      uint16_t h;
      // Copying through memcpy keeps the read valid at an odd address, which the file layout may
      // produce.
      std::memcpy(&h, bytes_.data() + t->offset + 2 * i, 2);
      out[i] = kelvo_testsupport::f16_to_float(h);
    }
    return out;
  }
  // The [out, in] matrix of a linear or embedding prefix, dense or 6-bit.
  std::vector<float> matrix(const std::string& prefix) const {
    const TensorInfo* w = catalog_->tensor(prefix + ".weight");
    EXPECT_NE(w, nullptr) << prefix;
    // The dtype of the weight decides the form: U32 means packed 6-bit words, anything else has to
    // be F16.
    if (w->dtype != DType::U32) return dense(prefix + ".weight");
    kelvo_testsupport::Quantized6Data q;
    q.rows = w->shape[0];
    // A group of 64 values at 6 bits takes 384 bits, which is 12 words of 32 bits. A row of 24
    // words therefore holds 24 / 12 * 64 = 128 columns. The division comes first, so the word
    // count must be a multiple of 12.
    q.cols = w->shape[1] / 12 * 64;
    q.words.resize(w->byte_length / 4);
    std::memcpy(q.words.data(), bytes_.data() + w->offset, w->byte_length);
    // Scales and biases are copied as raw 16-bit patterns. These biases belong to the
    // quantization, one per group, and are not the linear layer's own .bias tensor.
    for (auto [suffix, target] : {std::pair{".scales", &q.scales}, std::pair{".biases", &q.biases}}) {
      const TensorInfo* t = catalog_->tensor(prefix + suffix);
      target->resize(t->byte_length / 2);
      std::memcpy(target->data(), bytes_.data() + t->offset, t->byte_length);
    }
    return kelvo_testsupport::dequantize_6bit_ref(q);
  }

 private:
  std::string bytes_;
  std::optional<SafetensorsCatalog> catalog_;
};

// Normalizes over the whole vector with the variance divided by n, not n - 1, and 1e-5 added under
// the root. For x = {1, 3} the mean is 2 and the variance 1, so the values become about -1 and 1
// before w and b are applied. Equal inputs give exactly b for finite w. The vector must not be
// empty.
std::vector<float> layer_norm(const std::vector<float>& x, const std::vector<float>& w,
                              const std::vector<float>& b) {
  double mean = 0;
  for (float v : x) mean += v;
  mean /= x.size();
  double var = 0;
  for (float v : x) var += (v - mean) * (v - mean);
  var /= x.size();
  std::vector<float> out(x.size());
  for (size_t i = 0; i < x.size(); ++i)
    out[i] = static_cast<float>((x[i] - mean) / std::sqrt(var + 1e-5)) * w[i] + b[i];
  return out;
}

// An empty vector counts as zero, and so does negative zero; a NaN does not.
bool all_zero(const std::vector<float>& v) {
  return std::all_of(v.begin(), v.end(), [](float x) { return x == 0.0f; });
}

// Greedy decoding of the decoder in plain loops, the layers skipped: the test first proves that
// every layer adds exactly zero to the residual stream (out_projection and dense_out are zero).
std::vector<uint32_t> greedy_chain(const WeightReader& r, const kelvo_mlx_cohere::config::ModelConfig& config,
                                   const std::vector<uint32_t>& prompt, uint32_t end_of_text, size_t cap) {
  const auto& dec = config.transf_decoder.config_dict;
  const size_t h = dec.hidden_size;
  // A block whose output projection has zero weight and zero bias adds nothing to the residual
  // stream, whatever its inner tensors hold. Both have to be checked, since a bias alone would
  // shift the stream and make skipping the layers wrong.
  for (size_t i = 0; i < dec.num_layers; ++i) {
    const std::string layer = names::decoder_layer(i);
    for (std::string_view block : {names::kSelfAttentionBlock, names::kCrossAttentionBlock}) {
      const std::string out = layer + "." + std::string(block) + ".out_projection";
      EXPECT_TRUE(all_zero(r.matrix(out)) && all_zero(r.dense(out + ".bias"))) << out;
    }
    const std::string ff = layer + "." + std::string(names::kFeedForwardBlock) + ".dense_out";
    EXPECT_TRUE(all_zero(r.matrix(ff)) && all_zero(r.dense(ff + ".bias"))) << ff;
  }
  const auto embedding = r.matrix(std::string(names::kTokenEmbedding));
  const auto head = r.matrix(std::string(names::kHead));
  const auto head_bias = r.dense(std::string(names::kHead) + ".bias");
  const std::string emb_norm(names::kEmbeddingNorm);
  const std::string final_norm(names::kFinalNorm);
  const auto ew = r.dense(emb_norm + ".weight"), eb = r.dense(emb_norm + ".bias");
  const auto fw = r.dense(final_norm + ".weight"), fb = r.dense(final_norm + ".bias");
  // The size of the head's bias gives the number of logits, so this does not rely on the
  // configuration.
  const size_t vocab = head_bias.size();

  std::vector<uint32_t> generated;
  // The prompt must hold at least one token.
  uint32_t token = prompt[0];
  // pos counts prompt and generated tokens together, as the position encoding needs it, whereas
  // cap limits the generated ones alone.
  for (size_t pos = 0; generated.size() < cap; ++pos) {
    // Row token of the embedding, h values long, is copied so that adding the position leaves the
    // table unchanged.
    std::vector<float> x(embedding.begin() + token * h, embedding.begin() + (token + 1) * h);
    // Adds the fixed sinusoidal position encoding, sine at even and cosine at odd indices, scaled
    // by 1 / sqrt(h). At position 0 the even entries gain 0 and the odd ones 1 / sqrt(h), about
    // 0.088 for h = 128. The pairs require an even h.
    for (size_t j = 0; 2 * j < h; ++j) {
      const float e = std::exp(-9.2103405f / static_cast<float>(h) * static_cast<float>(2 * j));
      x[2 * j] += std::sin(e * pos) / std::sqrt(static_cast<float>(h));
      x[2 * j + 1] += std::cos(e * pos) / std::sqrt(static_cast<float>(h));
    }
    // The inner call is the embedding norm, the outer one the final norm; the layers that would
    // run between them change nothing.
    x = layer_norm(layer_norm(x, ew, eb), fw, fb);
    uint32_t best = 0;
    float best_logit = -INFINITY;
    for (size_t v = 0; v < vocab; ++v) {
      float logit = head_bias[v];
      for (size_t k = 0; k < h; ++k) logit += head[v * h + k] * x[k];
      // The strict comparison keeps the lowest id when logits are equal, and the start at minus
      // infinity lets a first finite logit win.
      if (logit > best_logit) {
        best_logit = logit;
        best = static_cast<uint32_t>(v);
      }
    }
    // With a prompt of P tokens, positions 0 to P - 2 just feed the next one. The prediction at P
    // - 1 is the first that counts.
    if (pos + 1 < prompt.size()) {
      token = prompt[pos + 1];  // the prompt is fed, its predictions unused
      continue;
    }
    // The end token stops the loop before it is stored, so it does not appear in the result.
    if (best == end_of_text) break;
    generated.push_back(best);
    token = best;
  }
  return generated;
}

class RefinedTinyModel : public ::testing::Test {
 protected:
  // Writes the model into the fixture's directory. On failure the test is marked failed and an
  // empty info is returned, so that the caller does not read a missing result.
  kelvo_testsupport::TinyRefinedModelInfo write(const TinyRefinedModelOptions& o) {
    auto info = kelvo_testsupport::write_tiny_refined_model(dir_.path(), o);
    EXPECT_TRUE(info.ok()) << info.error().to_string();
    return info.ok() ? *info : kelvo_testsupport::TinyRefinedModelInfo{};
  }
  refined_test::TempDir dir_;
};

TEST_F(RefinedTinyModel, ChainSaysItsSentence) {
  // Quantized and dense weights must both lead to the same sentence. The second round overwrites
  // the first model in the same directory.
  for (bool dense : {false, true}) {
    TinyRefinedModelOptions o;
    o.chain = true;
    o.dense = dense;
    const auto info = write(o);
    auto config = kelvo_mlx_cohere::config::ModelConfig::load(dir_.path());
    ASSERT_TRUE(config.ok()) << config.error().to_string();
    auto tokenizer = kelvo_mlx_cohere::tokenizer::Tokenizer::load(dir_.path());
    ASSERT_TRUE(tokenizer.ok()) << tokenizer.error().to_string();
    const auto& special = tokenizer->special_tokens();
    // The chain is bounded by two protocol tokens: the first leads into the sentence and the last
    // ends it.
    EXPECT_EQ(info.chain_ids.front(), special.no_diarisation_id);
    EXPECT_EQ(info.chain_ids.back(), special.end_of_text_id);

    WeightReader reader(info.weights_path);
    // The prompt is built from the loaded tokenizer, so its ids match the vocabulary of this
    // model. The cap of 64 keeps a chain that misses its end token from running on.
    const auto ids =
        greedy_chain(reader, *config, *special.build_prompt("en", true), special.end_of_text_id, 64);
    // The first and last ids are cut off, because greedy_chain returns neither prompt tokens nor
    // the end token.
    EXPECT_EQ(ids, std::vector<uint32_t>(info.chain_ids.begin() + 1, info.chain_ids.end() - 1));
    EXPECT_EQ(*tokenizer->decode(ids), info.expected_text);
    EXPECT_EQ(info.expected_text, kelvo_testsupport::kChainSentence);
  }
}

// The pieces lead back to the first one instead of to the end token, so decoding stops only at the
// cap.
TEST_F(RefinedTinyModel, SelfLoopNeverEnds) {
  TinyRefinedModelOptions o;
  o.self_loop = true;
  const auto info = write(o);
  auto config = kelvo_mlx_cohere::config::ModelConfig::load(dir_.path());
  auto tokenizer = kelvo_mlx_cohere::tokenizer::Tokenizer::load(dir_.path());
  ASSERT_TRUE(config.ok() && tokenizer.ok());
  const auto& special = tokenizer->special_tokens();
  WeightReader reader(info.weights_path);
  const auto ids =
      greedy_chain(reader, *config, *special.build_prompt("de", false), special.end_of_text_id, 40);
  ASSERT_EQ(ids.size(), 40u);
  // Here just the leading token is left out, so chain_ids[1] to chain_ids[n] repeat. With n = 5,
  // step 5 would expect chain_ids[1] again.
  const size_t n = info.chain_ids.size() - 1;  // the pieces
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], info.chain_ids[1 + i % n]) << i;
}

TEST_F(RefinedTinyModel, EveryNamedTensorWithItsForm) {
  const auto info = write({});
  WeightReader reader(info.weights_path);
  const auto& c = reader.catalog();
  EXPECT_EQ(c.tensors().size(), info.tensor_count);
  // A default model deliberately has an unaligned data section, in contrast to the aligned option
  // tested below.
  EXPECT_NE(info.data_start % 4096, 0u);
  // 6-bit linears: U32 words [out, in / 64 * 12], F16 scales and biases, a dense bias.
  const auto q6 = [&](const std::string& prefix, int32_t out, int32_t in) {
    // The check guards the dereferences after it, but it ends just this lambda; the test itself
    // goes on with the next tensor.
    ASSERT_NE(c.tensor(prefix + ".weight"), nullptr) << prefix;
    EXPECT_EQ(c.tensor(prefix + ".weight")->dtype, DType::U32) << prefix;
    EXPECT_EQ(c.tensor(prefix + ".weight")->shape, (std::vector<int32_t>{out, in / 64 * 12})) << prefix;
    EXPECT_EQ(c.tensor(prefix + ".scales")->shape, (std::vector<int32_t>{out, in / 64})) << prefix;
    EXPECT_EQ(c.tensor(prefix + ".biases")->dtype, DType::F16) << prefix;
  };
  // The input width is 256 * 16 = 4096, so a row has 4096 / 64 = 64 groups and 64 * 12 = 768
  // words.
  q6(std::string(names::kPreEncodeOut), 64, 256 * 16);
  q6(std::string(names::kEncoderDecoderProj), 128, 64);
  q6(names::encoder_layer(1) + ".feed_forward2.linear2", 64, 256);
  q6(names::encoder_layer(0) + ".self_attn.linear_pos", 64, 64);
  // linear_pos is the exception among the linears checked here: it has no bias tensor, while
  // linear_q of the same layer does.
  EXPECT_EQ(c.tensor(names::encoder_layer(0) + ".self_attn.linear_pos.bias"), nullptr);
  EXPECT_NE(c.tensor(names::encoder_layer(0) + ".self_attn.linear_q.bias"), nullptr);
  q6(names::decoder_layer(1) + ".third_sub_layer.dense_out", 128, 1024);
  q6(names::decoder_layer(0) + ".second_sub_layer.value_net", 128, 128);
  q6(std::string(names::kTokenEmbedding), static_cast<int32_t>(info.vocab_size), 128);
  q6(std::string(names::kHead), static_cast<int32_t>(info.vocab_size), 128);
  // MLX stores convolution weights as output channels, height, width and input channels per group.
  // Convolution 3 is thus a 1 by 1 mix of 256 channels, and convolution 5 a 3 by 3 kernel with one
  // input channel per output.
  EXPECT_EQ(c.tensor(names::pre_encode_conv(3) + ".weight")->shape, (std::vector<int32_t>{256, 1, 1, 256}));
  EXPECT_EQ(c.tensor(names::pre_encode_conv(5) + ".weight")->shape, (std::vector<int32_t>{256, 3, 3, 1}));
  EXPECT_EQ(c.tensor(names::encoder_layer(0) + ".conv.depthwise_conv.weight")->shape,
            (std::vector<int32_t>{64, 9, 1}));
  // 4 rows of 16 values cover the encoder width of 64.
  EXPECT_EQ(c.tensor(names::encoder_layer(1) + ".self_attn.pos_bias_v")->shape,
            (std::vector<int32_t>{4, 16}));
  // The two dtypes cover the entire default file, so a tensor written in another type fails here
  // even if it is not named above.
  for (const auto& t : c.tensors()) {
    EXPECT_TRUE(t.dtype == DType::U32 || t.dtype == DType::F16) << t.name;
  }
  for (std::string_view n : names::kConvTensors) {
    EXPECT_NE(c.tensor(names::encoder_layer(1) + ".conv." + std::string(n)), nullptr) << n;
  }

  // The configuration must agree with the tensors, as both the model's vocabulary and the head's
  // classes equal the size used for the embedding and head rows.
  auto config = kelvo_mlx_cohere::config::ModelConfig::load(dir_.path());
  ASSERT_TRUE(config.ok()) << config.error().to_string();
  EXPECT_EQ(config->encoder.feat_in, 128u);
  EXPECT_EQ(config->encoder.subsampling_conv_channels, 256u);
  EXPECT_EQ(config->vocab_size, info.vocab_size);
  EXPECT_EQ(config->head.num_classes, info.vocab_size);
}

TEST_F(RefinedTinyModel, AlignedOptionAndSeeds) {
  TinyRefinedModelOptions o;
  o.aligned = true;
  const auto info = write(o);
  EXPECT_EQ(info.data_start % 4096, 0u);
  // The bytes are read before the next write, which replaces the file at the same path.
  const std::string first = refined_test::read_all(info.weights_path);
  write(o);
  EXPECT_EQ(refined_test::read_all(info.weights_path), first) << "the same seed writes the same model";
  // Only the seed differs from the previous write, so a change in the bytes comes from it.
  o.seed = 2;
  write(o);
  EXPECT_NE(refined_test::read_all(info.weights_path), first);
}

// A fault by the name that the broken option takes, with a check that the written model shows it.
struct BrokenRow {
  const char* variant;
  std::function<void(const fs::path& dir, const kelvo_testsupport::TinyRefinedModelInfo&)> check;
};

// Inherits write() and the directory, and adds the row as parameter.
class RefinedTinyBroken : public RefinedTinyModel, public ::testing::WithParamInterface<BrokenRow> {};

// Each broken variant carries exactly its fault; the catalog of every one of them still loads.
TEST_P(RefinedTinyBroken, CarriesItsFault) {
  TinyRefinedModelOptions o;
  o.broken = GetParam().variant;
  const auto info = write(o);
  // The catalog load has to succeed even here, because the checks look up tensors through it; the
  // faults concern the model, not the file format.
  EXPECT_TRUE(SafetensorsCatalog::load(info.weights_path).ok());
  GetParam().check(dir_.path(), info);
}

const TensorInfo* tensor_of(const fs::path& dir, const std::string& name,
                            std::optional<SafetensorsCatalog>& keep) {
  // The catalog is stored in the caller's optional so that it outlives this call and the returned
  // pointer stays usable. A second call with the same optional replaces the catalog and ends the
  // use of earlier pointers. A null result means the tensor is absent.
  keep = *SafetensorsCatalog::load(dir / "model.safetensors");
  return keep->tensor(name);
}

INSTANTIATE_TEST_SUITE_P(
    Refined, RefinedTinyBroken,
    ::testing::Values(
        BrokenRow{"missing-tensor",
                  [](const fs::path& dir, const auto& info) {
                    // The weight is gone while its scales remain, so the quantized layer is
                    // incomplete rather than absent as a whole.
                    std::optional<SafetensorsCatalog> c;
                    EXPECT_EQ(tensor_of(dir, info.broken_tensor, c), nullptr);
                    EXPECT_EQ(info.broken_tensor,
                              "transf_decoder.decoder.layers.0.first_sub_layer.query_net.weight");
                    EXPECT_NE(c->tensor("transf_decoder.decoder.layers.0.first_sub_layer.query_net.scales"),
                              nullptr);
                  }},
        BrokenRow{"packed-columns",
                  [](const fs::path& dir, const auto& info) {
                    // 1024 inputs need 1024 / 64 * 12 = 192 words per row. With 190 the row is no
                    // multiple of 12, while the scales still show 16 groups.
                    std::optional<SafetensorsCatalog> c;
                    EXPECT_EQ(tensor_of(dir, info.broken_tensor, c)->shape, (std::vector<int32_t>{128, 190}));
                    const std::string scales =
                        "transf_decoder.decoder.layers.0.third_sub_layer.dense_out.scales";
                    EXPECT_EQ(c->tensor(scales)->shape, (std::vector<int32_t>{128, 16}));
                  }},
        BrokenRow{"i32-linear",
                  [](const fs::path& dir, const auto& info) {
                    // Only the element type is off: I32 has the same width as the expected U32, so
                    // the sizes give no hint.
                    std::optional<SafetensorsCatalog> c;
                    EXPECT_EQ(tensor_of(dir, info.broken_tensor, c)->dtype, DType::I32);
                  }},
        BrokenRow{"short-bias",
                  [](const fs::path& dir, const auto& info) {
                    // One value fewer than the 128 outputs of a decoder layer.
                    std::optional<SafetensorsCatalog> c;
                    EXPECT_EQ(tensor_of(dir, info.broken_tensor, c)->shape, (std::vector<int32_t>{127}));
                  }},
        BrokenRow{"odd-width",
                  [](const fs::path& dir, const auto&) {
                    // A width of 127 is odd and cannot be split into groups of 64. The embedding's
                    // second dimension is therefore the width itself, not a count of packed words.
                    auto config = kelvo_mlx_cohere::config::ModelConfig::load(dir);
                    ASSERT_TRUE(config.ok());
                    EXPECT_EQ(config->transf_decoder.config_dict.hidden_size, 127u);
                    std::optional<SafetensorsCatalog> c;
                    EXPECT_EQ(tensor_of(dir, std::string(names::kTokenEmbedding) + ".weight", c)->shape[1],
                              127);
                  }},
        BrokenRow{"heads-not-dividing",
                  [](const fs::path& dir, const auto&) {
                    // A width of 128 split among 3 heads would leave a remainder of 2. The
                    // configuration still loads, so the fault is left for later checks.
                    auto config = kelvo_mlx_cohere::config::ModelConfig::load(dir);
                    ASSERT_TRUE(config.ok());
                    EXPECT_EQ(config->transf_decoder.config_dict.num_attention_heads, 3u);
                    EXPECT_NE(config->transf_decoder.config_dict.hidden_size % 3, 0u);
                  }},
        BrokenRow{"widths-without-projection",
                  [](const fs::path& dir, const auto&) {
                    // Encoder and decoder widths differ, which calls for a projection between
                    // them, but its weight is absent.
                    auto config = kelvo_mlx_cohere::config::ModelConfig::load(dir);
                    ASSERT_TRUE(config.ok());
                    EXPECT_NE(config->encoder.d_model, config->transf_decoder.config_dict.hidden_size);
                    std::optional<SafetensorsCatalog> c;
                    EXPECT_EQ(tensor_of(dir, std::string(names::kEncoderDecoderProj) + ".weight", c),
                              nullptr);
                  }},
        BrokenRow{"4bit-config",
                  [](const fs::path& dir, const auto&) {
                    // Here the load itself must fail. The message gives both values, although just
                    // the bits differ from the required 6-bit, group-64 form.
                    EXPECT_EQ(kelvo_mlx_cohere::config::ModelConfig::load(dir).error().to_string(),
                              "checkpoint must use MLX affine 6-bit group-64 weights: config.json "
                              "quantization.bits is 4 and quantization.group_size 64");
                  }},
        BrokenRow{"no-vi",
                  [](const fs::path& dir, const auto&) {
                    // The model's tensors are not consulted: the missing language token is
                    // reported by the tokenizer load alone.
                    EXPECT_EQ(kelvo_mlx_cohere::tokenizer::Tokenizer::load(dir).error().to_string(),
                              "missing tokenizer protocol token <|vi|>: tokenizer_config.json "
                              "added_tokens_decoder has no entry with this content");
                  }}),
    [](const auto& info) {
      // Test names may not contain hyphens, so the variant 4bit-config runs as 4bit_config, while
      // the option keeps its hyphenated text.
      std::string name = info.param.variant;
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

}  // namespace
