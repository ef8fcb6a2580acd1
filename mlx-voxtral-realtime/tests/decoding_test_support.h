// Decoding fixtures: a tiny draft model (scripted or random) with its runtime, chosen audio rows,
// and plain serial greedy decoding built from the decoder stack as the reference for every path.
//
// In the scripted model token embeddings are one-hot and the layers are zero, so the decoder
// predicts the larger of (fed token, audio row): an audio row 2·e(w) at position p makes it
// predict w there, and a position without an audio row repeats the fed token. `script_rows`
// lays out rows so that greedy decoding after the prompt produces a chosen id sequence.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <set>
#include <vector>

#include "mlx_voxtral_realtime/config.h"
#include "mlx_voxtral_realtime/darsk_backend/decoder.h"
#include "mlx_voxtral_realtime/darsk_backend/runtime.h"
#include "mlx_voxtral_realtime_testsupport/tiny_draft_model.h"
#include "test_dir.h"

namespace draft_test {

namespace ts = kelvo_testsupport;
namespace db = mlx_voxtral_realtime::darsk_backend;

inline constexpr int32_t kEos = 2;
inline constexpr int32_t kPad = 32;
inline constexpr int kWidth = ts::kTinyDecoderDim;

class DecodingModel {
 public:
  explicit DecodingModel(bool scripted, bool with_tokenizer = true, ts::TinyDraftModelOptions options = {}) {
    options.scripted = scripted;
    auto info = ts::write_tiny_draft_model(dir_.path(), options);
    EXPECT_TRUE(info.ok()) << info.error().to_string();
    auto summary = mlx_voxtral_realtime::config::read_model_config_summary(dir_ / "config.json");
    EXPECT_TRUE(summary.ok());
    runtime_.emplace(
        info->weights_path,
        with_tokenizer ? std::optional<std::filesystem::path>(dir_ / "tekken.json") : std::nullopt, *summary);
  }

  db::MlxRealtimeRuntime& rt() { return *runtime_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

  static kelvo_mlx::Array array(const std::vector<float>& values) {
    const int rows = static_cast<int>(values.size() / kWidth);
    return *kelvo_mlx::Array::from_f32_slice(values, {rows, kWidth});
  }

  // `rows` audio rows; after the prompt of `prompt_len` ids greedy decoding yields `ids` (then
  // repeats the last one while rows last, and without rows repeats the fed id).
  static std::vector<float> script_rows(size_t prompt_len, const std::vector<int32_t>& ids, size_t rows) {
    std::vector<float> values(rows * kWidth, 0.0f);
    for (size_t k = 0; k < ids.size(); ++k) {
      const size_t p = prompt_len - 1 + k;
      if (p < rows) values[p * kWidth + static_cast<size_t>(ids[k])] = 2.0f;
    }
    return values;
  }

  // Random rows, scaled so that the random model's greedy ids follow the audio.
  static std::vector<float> random_rows(size_t rows, uint32_t seed, float scale = 3.0f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-scale, scale);
    std::vector<float> values(rows * kWidth);
    for (float& x : values) x = u(rng);
    return values;
  }

  static size_t distinct_count(const std::vector<int32_t>& ids) {
    return std::set<int32_t>(ids.begin(), ids.end()).size();
  }

  // Plain serial greedy decoding over the rows: the prefix in one pass, then one fed id per step
  // with its audio row, stopping at the end-of-sequence id or the budget.
  std::vector<int32_t> serial_greedy(const std::vector<int32_t>& prompt, const std::vector<float>& rows,
                                     uint64_t max_steps) {
    db::MlxRealtimeRuntime& r = *runtime_;
    const kelvo_mlx::Stream& s = db::draft_stream();
    const kelvo_mlx::Array audio = array(rows);
    const size_t n_rows = rows.size() / kWidth;
    const size_t prefix = std::min(n_rows, prompt.size());
    const uint64_t delay =
        r.config.model_config->default_num_delay_tokens.value_or(prompt.size() > 32 ? prompt.size() - 33 : 0);
    std::vector<kelvo_mlx::Array> parts;
    for (size_t i = 0; i < prefix; ++i) {
      parts.push_back(*db::decoder_token_embedding_with_audio_row(r, prompt[i], audio, i, s));
    }
    std::vector<const kelvo_mlx::Array*> ptrs;
    for (const auto& p : parts) ptrs.push_back(&p);
    auto hidden = kelvo_mlx::Array::concatenate(ptrs, 0, s);
    auto out = db::decoder_layers_logits_from_hidden_with_cache(r, ts::kTinyDecoderLayers, std::move(*hidden),
                                                                nullptr, delay, 0, std::nullopt, false, s);
    EXPECT_TRUE(out.ok()) << out.error().to_string();
    int32_t token = out->probe.next_token_ids.back();
    std::vector<db::DecoderKvCache> caches = std::move(out->caches);
    std::vector<int32_t> ids;
    for (uint64_t position = prefix; ids.size() < max_steps && token != kEos; ++position) {
      ids.push_back(token);
      auto row = db::decoder_token_embedding_with_audio_row(r, token, audio, position, s);
      auto step = db::decoder_layers_logits_from_hidden_with_cache(r, ts::kTinyDecoderLayers, std::move(*row),
                                                                   &caches, delay, 0, std::nullopt, false, s);
      EXPECT_TRUE(step.ok()) << step.error().to_string();
      token = step->probe.next_token_ids.back();
      caches = std::move(step->caches);
    }
    return ids;
  }

  // A realtime decode (all options on) over the rows.
  kelvo::Result<db::CachedGreedyDecodeProbe> realtime(const std::vector<int32_t>& prompt,
                                                      const std::vector<float>& rows, uint64_t max_steps,
                                                      uint64_t encoder_layers = 32) {
    return runtime_->cached_greedy_decode_from_audio_embeddings(prompt, array(rows), encoder_layers,
                                                                max_steps, true, true, true, std::nullopt);
  }

  // A fresh final pass (all options off) verifying `draft`.
  kelvo::Result<db::CachedGreedyDecodeProbe> verify(const std::vector<int32_t>& prompt,
                                                    const std::vector<float>& rows, uint64_t max_steps,
                                                    std::optional<std::vector<int32_t>> draft) {
    return runtime_->cached_greedy_decode_from_audio_embeddings(prompt, array(rows), 32, max_steps, false,
                                                                false, false, draft);
  }

  // Appends rows to the runtime's streamed audio embeddings.
  void append(const std::vector<float>& rows) {
    auto st = runtime_->append_realtime_audio_embeddings(array(rows), db::draft_stream());
    ASSERT_TRUE(st.ok()) << st.error().to_string();
  }

 private:
  TempDir dir_;
  std::optional<db::MlxRealtimeRuntime> runtime_;
};

// A prompt shaped like the real one: "<s>" then 38 pad tokens.
inline std::vector<int32_t> long_prompt() {
  std::vector<int32_t> p(39, kPad);
  p[0] = 1;
  return p;
}

inline std::vector<uint32_t> unsigned_prompt(const std::vector<int32_t>& p) {
  return std::vector<uint32_t>(p.begin(), p.end());
}

}  // namespace draft_test
