// The tiny draft model writer: every variant loads with the readers, and the scripted variant
// holds exactly the weights its outputs depend on.
#include <gtest/gtest.h>

#include "kelvo_mlx/safetensors.h"
#include "kelvo_mlx/safetensors_mmap.h"
#include "mlx_voxtral_realtime/config.h"
#include "mlx_voxtral_realtime/darsk_backend/weight_format.h"
#include "mlx_voxtral_realtime/tekken.h"
#include "mlx_voxtral_realtime_testsupport/tiny_draft_model.h"
#include "test_dir.h"

namespace mlx_voxtral_realtime {
namespace {

using draft_test::TempDir;
using kelvo_testsupport::TinyDraftModelOptions;

// Unpacks the 4-bit matrix `name` (groups of 32) on the CPU and converts the result to Float32,
// whatever type the dequantizer yields. Callers get a flat vector and address row r, column c of a
// 64-wide matrix as r * 64 + c.
std::vector<float> dequantized(const kelvo_mlx::MmapSafetensors& weights, const std::string& name) {
  auto m = weights.q4_affine_matrix(name, 32, 4);
  EXPECT_TRUE(m.ok()) << name;
  auto dense = m->dequantize_q4_affine(kelvo_mlx::Stream::default_cpu());
  EXPECT_TRUE(dense.ok());
  auto f32 = dense->astype(kelvo_mlx::DType::Float32, kelvo_mlx::Stream::default_cpu());
  return f32->to_vec_f32().value();
}

TEST(DraftTinyModel, ScriptedWeightsAreExact) {
  TempDir dir;
  TinyDraftModelOptions options;
  options.scripted = true;
  auto info = kelvo_testsupport::write_tiny_draft_model(dir.path(), options);
  ASSERT_TRUE(info.ok()) << info.error().to_string();
  auto weights = kelvo_mlx::MmapSafetensors::load(info->weights_path);
  ASSERT_TRUE(weights.ok()) << weights.error().to_string();

  const auto table = dequantized(*weights, "decoder.tok_embeddings");
  // The size is asserted first because the loops below index the vector without any bounds check.
  ASSERT_EQ(table.size(), 64u * 64u);
  for (int r = 0; r < 64; ++r) {
    // The table must be the exact identity. The scoring loop further down relies on it: the dot
    // product of h with row v is then simply h[v].
    for (int c = 0; c < 64; ++c) ASSERT_EQ(table[r * 64 + c], r == c ? 1.0f : 0.0f) << r << "," << c;
  }
  const auto proj = dequantized(*weights, "encoder.audio_language_projection_2");
  for (int r = 0; r < 64; ++r) {
    for (int c = 0; c < 64; ++c) {
      // The single 1 sits in the scripted token's row at column 0, so the projection copies its
      // input 0 to that one output and leaves the other 63 at zero.
      ASSERT_EQ(proj[r * 64 + c], (r == static_cast<int>(info->scripted_token_id) && c == 0) ? 1.0f : 0.0f);
    }
  }
  // These matrices are the last step of an attention or feed-forward block, so zeros there mean
  // the block adds nothing to the residual stream. The sample takes both decoder layers and the
  // two ends of the encoder, layers 0 and 31.
  for (const char* zero : {"decoder.layers.0.attention.wo", "decoder.layers.1.feed_forward_w2",
                           "encoder.transformer_layers.31.attention.wo", "encoder.transformer_layers.0.feed_forward_w2"}) {
    const auto w = dequantized(*weights, zero);
    EXPECT_TRUE(std::all_of(w.begin(), w.end(), [](float x) { return x == 0.0f; })) << zero;
  }
  // With zeroed layers and the tied head, row t + 8 * row s scores s highest for every t.
  for (uint32_t t = 0; t < 64; ++t) {
    std::vector<float> h(64, 0.0f);
    // Both writes add instead of assigning, so t equal to the scripted id gives 9 there. Otherwise
    // the scripted id scores 8, t scores 1 and the remaining rows 0.
    h[t] += 1.0f;
    h[info->scripted_token_id] += 8.0f;
    int best = 0;
    for (int v = 1; v < 64; ++v) {
      float dot_v = 0, dot_b = 0;
      for (int k = 0; k < 64; ++k) {
        dot_v += h[k] * table[v * 64 + k];
        dot_b += h[k] * table[best * 64 + k];
      }
      // The strict comparison keeps the lowest id on a tie. That never decides the result here,
      // because the scripted row wins by at least 7.
      if (dot_v > dot_b) best = v;
    }
    EXPECT_EQ(best, static_cast<int>(info->scripted_token_id)) << t;
  }
  auto tok = tekken::Tekkenizer::from_file(dir / "tekken.json");
  ASSERT_TRUE(tok.ok());
  EXPECT_EQ(*tok->decode(std::vector<uint32_t>{info->scripted_token_id}, tekken::SpecialTokenPolicy::Ignore), " hello");
}

TEST(DraftTinyModel, VariantsReadBack) {
  struct Case {
    const char* label;
    TinyDraftModelOptions options;
    const char* config_file;
    // Optional because the header reader reports a layout it does not recognise as nullopt.
    std::optional<darsk_backend::DraftWeightFormat> layout;
  };
  // Each option set changes one field from the defaults, so a failing label points at that one
  // setting. The "q4" case is the defaults themselves.
  TinyDraftModelOptions mx;
  mx.quantization = TinyDraftModelOptions::Quantization::Mxfp8;
  TinyDraftModelOptions mistral;
  mistral.layout = TinyDraftModelOptions::Layout::Mistral;
  TinyDraftModelOptions sharded;
  sharded.shards = 3;
  const Case cases[] = {
      {"q4", {}, "config.json", darsk_backend::DraftWeightFormat::ConvertedTessil},
      {"mxfp8", mx, "config.json", darsk_backend::DraftWeightFormat::ConvertedTessil},
      {"mistral", mistral, "params.json", darsk_backend::DraftWeightFormat::OriginalMistral},
      {"sharded", sharded, "config.json", darsk_backend::DraftWeightFormat::ConvertedTessil},
  };
  for (const Case& c : cases) {
    // A new directory for each variant keeps the files of one case from being read by the next.
    TempDir dir;
    auto info = kelvo_testsupport::write_tiny_draft_model(dir.path(), c.options);
    ASSERT_TRUE(info.ok()) << c.label;
    // Only the name of the config file depends on the layout; the values expected from it are the
    // same for all four variants.
    auto summary = config::read_model_config_summary(dir / c.config_file);
    ASSERT_TRUE(summary.ok()) << c.label;
    EXPECT_EQ(summary->n_layers, 2u) << c.label;
    EXPECT_EQ(summary->dim, 64u);
    EXPECT_EQ(summary->vocab_size, 64u);
    EXPECT_EQ(summary->mel_bins, 128u);
    EXPECT_EQ(summary->downsample_factor, 4u);
    EXPECT_EQ(summary->encoder_sliding_window, 750u);
    EXPECT_EQ(summary->decoder_sliding_window, 8192u);
    EXPECT_EQ(summary->default_num_delay_tokens, 6u);
    auto headers = darsk_backend::read_safetensors_header_summary(info->weights_path);
    ASSERT_TRUE(headers.ok()) << c.label;
    // Compares the writer's own count with what the header reader finds. For the sharded case the
    // path names an index, so the reader counts the keys of its weight_map.
    EXPECT_EQ(headers->tensor_count, info->tensor_count) << c.label;
    EXPECT_EQ(headers->weight_format, c.layout) << c.label;
    if (c.options.shards > 0) {
      ASSERT_EQ(info->shard_files.size(), 3u);
      uint64_t total = 0;
      for (const auto& shard : info->shard_files) {
        auto catalog = kelvo_mlx::SafetensorsCatalog::load(dir / shard);
        ASSERT_TRUE(catalog.ok()) << shard;
        // The shard catalogs are added up because a tensor written to two shards, or to none,
        // would shift the total away from the writer's count.
        total += catalog->tensors.size();
      }
      EXPECT_EQ(total, info->tensor_count);
      // The checks below map one safetensors file, while weights_path is a JSON index here.
      continue;
    }
    auto weights = kelvo_mlx::MmapSafetensors::load(info->weights_path);
    ASSERT_TRUE(weights.ok()) << c.label;
    if (c.options.quantization == TinyDraftModelOptions::Quantization::Mxfp8) {
      EXPECT_TRUE(weights->mxfp8_matrix("decoder.layers.1.feed_forward_w2", 32, 8).ok());
      EXPECT_EQ(config::QuantizationConfig::from_model_summary(*summary)->mode, config::QuantizationMode::Mxfp8);
    } else if (c.options.layout == TinyDraftModelOptions::Layout::Converted) {
      // The catalog has to report the logical size of the packed matrix, 256 inputs by 64 outputs.
      auto q = weights->catalog().q4_tensor("encoder.audio_language_projection_0", 32, 4);
      ASSERT_TRUE(q.ok());
      EXPECT_EQ(q->in_dim, 256);
      EXPECT_EQ(q->out_dim, 64);
    } else {
      // In this layout the token embedding has no "decoder." prefix and the encoder's tensors sit
      // under "whisper_encoder.".
      EXPECT_NE(weights->catalog().find("tok_embeddings.weight"), nullptr);
      EXPECT_NE(weights->catalog().find("whisper_encoder.transformer_layers.31.attention.wq.weight"), nullptr);
    }
  }
}

}  // namespace
}  // namespace mlx_voxtral_realtime

#include "mlx_voxtral_realtime/darsk_backend/weight_loading.h"

namespace mlx_voxtral_realtime {
namespace {

TEST(DraftWeightLoading, EveryShardOfAnIndexIsLoaded) {
  TempDir dir;
  TinyDraftModelOptions sharded;
  sharded.shards = 3;
  auto info = kelvo_testsupport::write_tiny_draft_model(dir.path(), sharded);
  ASSERT_TRUE(info.ok());
  const auto stream = kelvo_mlx::Stream::default_cpu();
  auto merged = darsk_backend::load_weight_arrays(info->weights_path, stream);
  ASSERT_TRUE(merged.ok()) << merged.error().to_string();
  // Equal counts show that merging neither dropped a tensor nor let two shards collide on one
  // name.
  EXPECT_EQ(merged->size(), info->tensor_count);
  // Tensors of the first and the last shard are both there.
  EXPECT_TRUE(merged->get("decoder.layers.0.attention.wq.weight")->has_value());
  EXPECT_TRUE(merged->get("encoder.transformer_norm.weight")->has_value());

  TempDir single;
  auto one = kelvo_testsupport::write_tiny_draft_model(single.path(), {});
  auto whole = darsk_backend::load_weight_arrays(one->weights_path, stream);
  ASSERT_TRUE(whole.ok());
  // The same model written as one file must give as many arrays: sharding changes where tensors
  // are stored, not which ones exist.
  EXPECT_EQ(whole->size(), merged->size());

  // A shard that lacks a tensor the index names is refused, naming both.
  std::ofstream(info->weights_path) << R"({"weight_map":{"decoder.norm.weight":")" << info->shard_files[0]
                                    << R"(","absent.weight":")" << info->shard_files[0] << R"("}})";
  // The index was just overwritten through a temporary stream, which flushes and closes at the end
  // of its statement, so this load sees the whole text. Both names now point at the first shard,
  // which does not hold absent.weight.
  auto missing = darsk_backend::load_weight_arrays(info->weights_path, stream);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().to_string().find("tensor absent.weight of "), std::string::npos);
  EXPECT_NE(missing.error().to_string().find("is missing from shard " + info->shard_files[0]), std::string::npos);
}

}  // namespace
}  // namespace mlx_voxtral_realtime
