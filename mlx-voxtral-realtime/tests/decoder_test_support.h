// A tiny draft model with its runtime, random audio rows and the double-precision reference, with
// verbs that run the MLX-graph decoder and the reference over the same inputs.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <set>
#include <vector>

#include "decoder_reference.h"
#include "mlx_voxtral_realtime/darsk_backend/decoder.h"
#include "mlx_voxtral_realtime_testsupport/tiny_draft_model.h"
#include "test_dir.h"

namespace draft_test {

namespace ts = kelvo_testsupport;
using mlx_voxtral_realtime::darsk_backend::DecoderKvCache;
using mlx_voxtral_realtime::darsk_backend::DecoderStackOutput;
using mlx_voxtral_realtime::darsk_backend::MlxRealtimeRuntime;

// Positions from 48 on have no audio row, and both decoders then use the token embedding alone.
inline constexpr int kAudioRows = 48;
// Absolute bound per logit, which has to absorb the rounding between the model's arithmetic and
// the double-precision reference.
inline constexpr double kLogitTolerance = 1e-4;

class DecoderHarness {
 public:
  // Uses EXPECT and not ASSERT because a fatal assertion returns from its function, which a
  // constructor does not allow. The model has to be written first, since the runtime and the
  // reference both open its files.
  explicit DecoderHarness(ts::TinyDraftModelOptions options = {}) {
    auto info = ts::write_tiny_draft_model(dir_.path(), options);
    EXPECT_TRUE(info.ok()) << info.error().to_string();
    auto summary = mlx_voxtral_realtime::config::read_model_config_summary(dir_ / "config.json");
    EXPECT_TRUE(summary.ok());
    runtime_.emplace(info->weights_path, dir_ / "tekken.json", *summary);
    // Filled by position, so the order must follow the fields of ReferenceDims: swapping two of
    // the eight integers would still compile.
    ReferenceDims dims{ts::kTinyDecoderDim,
                       ts::kTinyDecoderLayers,
                       ts::kTinyDecoderHeads,
                       ts::kTinyDecoderKvHeads,
                       ts::kTinyHeadDim,
                       ts::kTinyDecoderHidden,
                       static_cast<int>(ts::kTinyVocabSize),
                       options.group_size,
                       1000000.0};
    // For other quantizations reference_ stays empty, and reference() and reference_rows() must
    // then not be called.
    if (options.quantization == ts::TinyDraftModelOptions::Quantization::Q4Affine) {
      auto ref = DecoderReference::load(info->weights_path, dims);  // reads 4-bit weights only
      EXPECT_TRUE(ref.ok()) << ref.error().to_string();
      reference_.emplace(std::move(*ref));
    }
    std::mt19937 rng(options.seed + 17);
    std::uniform_real_distribution<float> u(-0.5f, 0.5f);
    audio_values_.resize(static_cast<size_t>(kAudioRows) * ts::kTinyDecoderDim);
    for (float& x : audio_values_) x = u(rng);
    audio_.emplace(*kelvo_mlx::Array::from_f32_slice(audio_values_, {kAudioRows, ts::kTinyDecoderDim}));
  }

  MlxRealtimeRuntime& runtime() { return *runtime_; }
  const DecoderReference& reference() const { return *reference_; }
  const kelvo_mlx::Array& audio() const { return *audio_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  const kelvo_mlx::Stream& stream() const { return stream_; }

  // A token sequence whose ids differ from row to row.
  static std::vector<int32_t> tokens(int count, int salt = 0) {
    std::vector<int32_t> out;
    // With a vocabulary of 64 the step of 7 shares no factor with it, so an id repeats only after
    // 64 rows. tokens(3) gives 3, 10, 17; with salt 1 it gives 4, 11, 18.
    for (int i = 0; i < count; ++i) out.push_back((7 * i + 3 + salt) % static_cast<int>(ts::kTinyVocabSize));
    return out;
  }

  // MLX input rows of tokens at positions first, first + 1, ...
  kelvo_mlx::Array rows(const std::vector<int32_t>& ids, uint64_t first) {
    std::vector<kelvo_mlx::Array> parts;
    for (size_t i = 0; i < ids.size(); ++i) {
      auto r = mlx_voxtral_realtime::darsk_backend::decoder_token_embedding_with_audio_row(
          *runtime_, ids[i], *audio_, first + i, stream_);
      EXPECT_TRUE(r.ok()) << r.error().to_string();
      parts.push_back(std::move(*r));
    }
    // The pointers are taken only once parts is complete, because a push_back that reallocates
    // would leave earlier ones dangling.
    std::vector<const kelvo_mlx::Array*> ptrs;
    for (const auto& p : parts) ptrs.push_back(&p);
    return *kelvo_mlx::Array::concatenate(ptrs, 0, stream_);
  }

  // Reference input rows of tokens at positions 0, 1, ...
  std::vector<DecoderReference::Row> reference_rows(const std::vector<int32_t>& ids) const {
    std::vector<DecoderReference::Row> out;
    for (size_t i = 0; i < ids.size(); ++i) {
      // Reads the same floats the MLX audio array was built from. Positions always start at 0
      // here, unlike in rows(), so a test builds the whole sequence and picks its rows through the
      // first argument of expect_matches.
      const float* audio = i < kAudioRows ? &audio_values_[i * ts::kTinyDecoderDim] : nullptr;
      out.push_back(reference_->input_row(ids[i], audio));
    }
    return out;
  }

  // The stack over `ids` at positions first... with the given caches (none: fresh).
  kelvo::Result<DecoderStackOutput> run(const std::vector<int32_t>& ids, uint64_t first,
                                        const std::vector<DecoderKvCache>* caches, uint64_t delay,
                                        uint64_t offset = 0, std::optional<uint64_t> window = std::nullopt) {
    // The caches go in as const and the updated ones come back in the output, so a caller must
    // carry those into its next step. The default offset of 0 is right only while the caches still
    // hold every earlier position.
    return mlx_voxtral_realtime::darsk_backend::decoder_layers_logits_from_hidden_with_cache(
        *runtime_, ts::kTinyDecoderLayers, rows(ids, first), caches, delay, offset, window, true, stream_);
  }

  // Checks each row of `out` (positions first...) against reference logits of those positions.
  static void expect_matches(const DecoderStackOutput& out,
                             const std::vector<DecoderReference::Row>& ref_logits, size_t first,
                             const std::string& what) {
    // Row r of the output is held against ref_logits[first + r], so the reference must reach that
    // far. Only 16 logits per row are compared by value, but the id check takes the argmax over
    // the full reference row and so covers the rest.
    const size_t rows = out.probe.next_token_ids.size();
    ASSERT_EQ(out.probe.probe_logits.size(), rows * 16) << what;
    for (size_t r = 0; r < rows; ++r) {
      const auto& ref = ref_logits[first + r];
      EXPECT_EQ(out.probe.next_token_ids[r], DecoderReference::argmax(ref)) << what << " row " << first + r;
      for (size_t i = 0; i < 16; ++i) {
        EXPECT_NEAR(out.probe.probe_logits[r * 16 + i], ref[i], kLogitTolerance)
            << what << " row " << first + r << " logit " << i;
      }
    }
  }

  static size_t distinct(const std::vector<int32_t>& ids) {
    return std::set<int32_t>(ids.begin(), ids.end()).size();
  }

 private:
  // Members are destroyed in reverse order, so the directory object, declared first, outlives the
  // runtime opened on files inside it.
  TempDir dir_;
  std::optional<MlxRealtimeRuntime> runtime_;
  std::optional<DecoderReference> reference_;
  std::vector<float> audio_values_;
  std::optional<kelvo_mlx::Array> audio_;
  kelvo_mlx::Stream stream_ = mlx_voxtral_realtime::darsk_backend::draft_stream();
};

}  // namespace draft_test
