// Decoding paths that must give the same ids: run in the default process and again, one process
// per case, under each switch setting (this library's CMakeLists.txt lists the cases). Every
// expectation holds under every setting; where a path's bookkeeping differs the test asks the
// switches which path ran.
#include <gtest/gtest.h>

#include <random>

#include "decoding_test_support.h"
#include "mlx_voxtral_realtime/darsk_backend/speculative_verify.h"
#include "mlx_voxtral_realtime/darsk_backend/switches.h"

namespace mlx_voxtral_realtime::darsk_backend {
namespace {

using draft_test::DecodingModel;
using draft_test::kEos;
using draft_test::long_prompt;
using draft_test::unsigned_prompt;

constexpr uint32_t kRowsSeed = 11;

// Partial decodes over growing rows continue the stored state and give the ids of a fresh
// decode over the same rows (a decode is causal: a fresh decode over all 60 rows begins with
// the ids of every shorter one); without a window also those of plain serial greedy decoding.
TEST(DraftDecodingMatrix, ReuseEqualsFresh) {
  const auto prompt = long_prompt();
  const auto all_rows = DecodingModel::random_rows(60, kRowsSeed);
  for (std::optional<uint64_t> window : {std::optional<uint64_t>(), std::optional<uint64_t>(48)}) {
    SCOPED_TRACE(window ? "window 48" : "no window");
    DecodingModel cached(false);
    cached.rt().decode.decoder_window_tokens = window;
    std::vector<int32_t> fresh_ids;
    {
      DecodingModel fresh(false);
      fresh.rt().decode.decoder_window_tokens = window;
      auto reference = fresh.realtime(prompt, all_rows, 60 - prompt.size());
      ASSERT_TRUE(reference.ok()) << reference.error().to_string();
      fresh_ids = reference->generated_ids;
      ASSERT_EQ(fresh_ids.size(), 60 - prompt.size());
      ASSERT_GE(DecodingModel::distinct_count(fresh_ids), 4u) << "the model must follow the audio";
      if (!window) {
        EXPECT_EQ(fresh_ids, fresh.serial_greedy(prompt, all_rows, 60 - prompt.size()));
      }
    }
    size_t appended = 0;
    for (size_t rows : {45, 46, 50, 51, 60}) {
      SCOPED_TRACE("rows " + std::to_string(rows));
      cached.append(
          std::vector<float>(all_rows.begin() + static_cast<ptrdiff_t>(appended * draft_test::kWidth),
                             all_rows.begin() + static_cast<ptrdiff_t>(rows * draft_test::kWidth)));
      appended = rows;
      const RuntimeStepOutput out =
          cached.rt().decode_realtime_audio_embeddings_step(100, unsigned_prompt(prompt), false);
      ASSERT_FALSE(out.error.has_value()) << *out.error;
      const std::vector<int32_t>& ids = cached.rt().decode.last_generated_token_ids;
      EXPECT_EQ(cached.rt().decode.last_decode_budget, rows - prompt.size());
      EXPECT_EQ(ids, std::vector<int32_t>(fresh_ids.begin(),
                                          fresh_ids.begin() + static_cast<ptrdiff_t>(rows - prompt.size())));
      if (rows > 45) {
        EXPECT_EQ(cached.rt().decode.decoder_prefill_last_us, 0u);
      }
    }
    EXPECT_EQ(cached.rt().decode.decoder_cache_misses, 1u);
    EXPECT_EQ(cached.rt().decode.decoder_cache_hits, 4u);
    EXPECT_EQ(cached.rt().decode.decoder_cache_last_event, "hit");
    ASSERT_TRUE(cached.rt().decode.decoder_cache.has_value());
    const RealtimeDecoderCache& record = *cached.rt().decode.decoder_cache;
    EXPECT_EQ(record.decoder_sliding_window_tokens, window);
    const bool spec = speculative_pad_decode_tokens_for_runtime(cached.rt()).first;
    const bool pending_on_device =
        switches::gpu_token_q4_embedding_enabled() && switches::gpu_pending_token_cache_enabled() && !spec;
    EXPECT_EQ(record.pending_gpu_token.has_value(), pending_on_device);
    // Mode E keeps concat-grown caches trimmed by the decode; a window otherwise gives rings.
    const bool emulated = window && spec && switches::gpu_token_q4_embedding_enabled();
    EXPECT_EQ(record.caches.front().ring_capacity, window && !emulated ? *window : 0u);
    EXPECT_EQ(cached.rt().decode.emulated_decoder_window, emulated ? window : std::nullopt);
  }
}

// The end-of-sequence id at step 3: the device paths truncate there and store nothing; the host
// loop stores its state, and the same call again is a hit that adds nothing.
TEST(DraftDecodingMatrix, EndIdByPath) {
  DecodingModel m(true);
  const std::vector<int32_t> prompt = {1, 40, 41, 42};
  const auto rows = DecodingModel::script_rows(prompt.size(), {45, 46, 47, kEos, 48}, 14);
  auto probe = m.realtime(prompt, rows, 8);
  ASSERT_TRUE(probe.ok()) << probe.error().to_string();
  EXPECT_EQ(probe->generated_ids, (std::vector<int32_t>{45, 46, 47}));
  if (switches::gpu_token_q4_embedding_enabled()) {
    EXPECT_FALSE(m.rt().decode.decoder_cache.has_value());
    EXPECT_EQ(m.rt().decode.decoder_cache_last_event, "gpu_token_q4_embedding_eos_no_cache");
    auto again = m.realtime(prompt, rows, 8);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(m.rt().decode.decoder_cache_last_event, "gpu_token_q4_embedding_eos_no_cache");
    EXPECT_EQ(m.rt().decode.decoder_cache_misses, 2u);
  } else {
    ASSERT_TRUE(m.rt().decode.decoder_cache.has_value());
    EXPECT_EQ(m.rt().decode.decoder_cache->pending_id, static_cast<uint32_t>(kEos));
    auto again = m.realtime(prompt, rows, 8);
    ASSERT_TRUE(again.ok()) << again.error().to_string();
    EXPECT_EQ(m.rt().decode.decoder_cache_last_event, "hit");
    EXPECT_EQ(again->generated_ids, probe->generated_ids);
    EXPECT_EQ(m.rt().decode.decoder_cache->context_tokens, 7u);
  }
}

// The one-shot pass gives serial greedy ids whatever its draft.
TEST(DraftDecodingMatrix, OneShotDraftsEqualSerial) {
  DecodingModel m(false);
  const std::vector<int32_t> prompt = {1, 32, 32, 32, 32, 32};
  const uint64_t budget = 20;  // runs past the last row
  const auto rows = DecodingModel::random_rows(24, kRowsSeed + 2);
  const std::vector<int32_t> serial = m.serial_greedy(prompt, rows, budget);
  ASSERT_EQ(serial.size(), budget);
  ASSERT_GE(DecodingModel::distinct_count(serial), 4u);

  std::vector<int32_t> substituted = serial;
  substituted[5] = substituted[5] == 45 ? 46 : 45;
  std::vector<int32_t> inserted = serial;
  inserted.insert(inserted.begin() + 8, 61);
  std::vector<int32_t> deleted = serial;
  deleted.erase(deleted.begin() + 8);
  std::vector<int32_t> garbage;
  std::mt19937 rng(5);
  for (int i = 0; i < 20; ++i) garbage.push_back(static_cast<int32_t>(rng() % 64));
  std::vector<int32_t> with_end(serial.begin(), serial.begin() + 10);
  with_end.push_back(kEos);
  with_end.insert(with_end.end(), serial.begin() + 10, serial.end());
  const std::vector<std::pair<const char*, std::optional<std::vector<int32_t>>>> drafts = {
      {"perfect", serial},      {"substituted", substituted}, {"inserted", inserted},
      {"deleted", deleted},     {"garbage", garbage},         {"empty", std::vector<int32_t>{}},
      {"absent", std::nullopt}, {"end id", with_end}};
  for (const auto& [name, draft] : drafts) {
    SCOPED_TRACE(name);
    auto probe = m.verify(prompt, rows, budget, draft);
    ASSERT_TRUE(probe.ok()) << probe.error().to_string();
    EXPECT_EQ(probe->generated_ids, serial);
    EXPECT_FALSE(m.rt().decode.decoder_cache.has_value());
  }
  // Rows where the decoder says the end id after 12 ids: the pass stops there as serial decoding.
  const auto ending_rows = DecodingModel::random_rows(24, 3);
  const std::vector<int32_t> ending = m.serial_greedy(prompt, ending_rows, budget);
  ASSERT_EQ(ending.size(), 12u);
  for (const auto& draft : {ending, serial}) {
    auto probe = m.verify(prompt, ending_rows, budget, draft);
    ASSERT_TRUE(probe.ok()) << probe.error().to_string();
    EXPECT_EQ(probe->generated_ids, ending);
  }
  // The drafts above were verified in blocks where the weights and switches allow it.
  const bool verifying =
      m.rt().final_draft_verify_tokens_for_runtime().first && switches::gpu_token_q4_embedding_enabled();
  EXPECT_EQ(m.rt().decode.draft_verify_calls > 0, verifying);
  if (verifying) {
    EXPECT_GT(m.rt().decode.draft_accepted_comparisons, 25u);
  }
}

// The one-shot decode step: the whole-input encoder, then the pass over its rows (or the
// sequential path under its switch), verifying the previous decode's ids.
TEST(DraftDecodingMatrix, OneShotStepEqualsSerial) {
  DecodingModel m(false);
  const std::vector<int32_t> prompt = {1, 32, 32, 32, 32, 32};
  std::vector<float> mel(128 * 96);
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (float& x : mel) x = u(rng);
  auto encoded = m.rt().encoder_audio_embeddings_arrays_from_mel_values(mel, 128, 96, draft_stream());
  ASSERT_TRUE(encoded.ok()) << encoded.error().to_string();
  const auto rows = encoded->audio_embeddings.to_vec_f32();
  ASSERT_TRUE(rows.ok());
  const std::vector<int32_t> serial = m.serial_greedy(prompt, *rows, 12);

  std::vector<int32_t> draft = serial;
  if (draft.size() > 3) draft[3] = draft[3] == 45 ? 46 : 45;
  m.rt().decode.last_generated_token_ids = draft;
  const RuntimeStepOutput out = m.rt().decode_step(MelChunk{mel, 128, 96}, true, 12, unsigned_prompt(prompt));
  ASSERT_FALSE(out.error.has_value()) << *out.error;
  EXPECT_EQ(m.rt().decode.last_generated_token_ids, serial);
  EXPECT_TRUE(out.attempted_decode);
  EXPECT_EQ(m.rt().decode.decoder_cache_last_event, "final_mel_decode_reset");
  if (switches::final_sequential_decode_enabled()) {
    EXPECT_EQ(m.rt().decode.final_encoder_total_us, 0u);
    EXPECT_EQ(m.rt().decode.final_decoder_total_us, 0u);
  } else {
    EXPECT_GT(m.rt().decode.final_encoder_total_us, 0u);
    EXPECT_GT(m.rt().decode.final_decoder_total_us, 0u);
  }
}

// MXFP8 weights: no pad decoding, so the realtime decode runs the device token chain (with the
// asynchronous evaluation of its pending token); the final pass verifies blocks on them too.
TEST(DraftDecodingMatrix, Mxfp8EqualsSerial) {
  kelvo_testsupport::TinyDraftModelOptions options;
  options.quantization = kelvo_testsupport::TinyDraftModelOptions::Quantization::Mxfp8;
  DecodingModel m(false, true, options);
  const std::vector<int32_t> prompt = {1, 32, 32, 32, 32, 32};
  const auto rows = DecodingModel::random_rows(24, kRowsSeed + 2);
  const std::vector<int32_t> serial = m.serial_greedy(prompt, rows, 16);
  ASSERT_GE(DecodingModel::distinct_count(serial), 4u);
  auto first =
      m.realtime(prompt, std::vector<float>(rows.begin(), rows.begin() + 14 * draft_test::kWidth), 8);
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  auto second = m.realtime(prompt, rows, 16);
  ASSERT_TRUE(second.ok()) << second.error().to_string();
  EXPECT_EQ(second->generated_ids, serial);
  EXPECT_EQ(m.rt().decode.decoder_cache_hits, 1u);
  std::vector<int32_t> draft = serial;
  draft[4] = draft[4] == 45 ? 46 : 45;
  auto pass = m.verify(prompt, rows, 16, draft);
  ASSERT_TRUE(pass.ok()) << pass.error().to_string();
  EXPECT_EQ(pass->generated_ids, serial);
  const bool verifying =
      switches::final_draft_verify_mxfp8_enabled() && switches::gpu_token_q4_embedding_enabled();
  EXPECT_EQ(m.rt().decode.draft_verify_calls > 0, verifying);
}

}  // namespace
}  // namespace mlx_voxtral_realtime::darsk_backend
