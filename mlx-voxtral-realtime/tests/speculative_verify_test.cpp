// Speculative block verification against serial greedy decoding on the tiny model.
#include "mlx_voxtral_realtime/darsk_backend/speculative_verify.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "decoder_test_support.h"

namespace mlx_voxtral_realtime::darsk_backend {
namespace {

using draft_test::DecoderHarness;
namespace ts = kelvo_testsupport;

// Feeds a block of guessed ids through the decoder in one step and holds the result against
// feeding them one at a time. Setup decodes a prompt, keeps its caches and the id predicted next,
// and runs a serial greedy reference from there. In a block the first id is that pending one; each
// later id is a guess, accepted while it equals the prediction of the row before. The step returns
// the accepted ids, the next pending id and caches cut back to them, from which decoding can go
// on.
constexpr uint64_t kDelay = 6;
// The prompt fills positions 0 to 5, so the first id after it is fed at position 6.
constexpr uint64_t kPrefill = 6;

class DraftDecoderVerify : public ::testing::Test {
 protected:
  // Runs before each test, so every test starts from fresh prompt caches and its own reference.
  void SetUp() override {
    auto out = h_.run(DecoderHarness::tokens(kPrefill, 4), 0, nullptr, kDelay);
    ASSERT_TRUE(out.ok());
    // The prediction of the last prompt row: chosen already, but not yet fed, so the caches do not
    // contain it.
    pending_ = out->probe.next_token_ids.back();
    prefill_caches_ = std::move(out->caches);
    embedding_.emplace(*h_.runtime().load_quantized_embedding());
    // Serial greedy decoding: serial_[i] is fed at position kPrefill + i.
    serial_ = serial_from(pending_, kPrefill, prefill_caches_, 12);
    // A reference repeating one id would also match when compared at a shifted index, so some
    // variety is required.
    ASSERT_GE(DecoderHarness::distinct(serial_), 3u);
  }

  // Greedy ids fed one per step from `token` at `position`, the first being `token` itself.
  std::vector<int32_t> serial_from(int32_t token, uint64_t position, const std::vector<DecoderKvCache>& start,
                                   size_t count) {
    // Works on clones, because the same starting caches are used again for the next case and must
    // keep their length.
    std::vector<DecoderKvCache> caches;
    for (const auto& c : start) caches.push_back(*clone_decoder_kv_cache(c));
    std::vector<int32_t> fed;
    for (size_t i = 0; i < count; ++i) {
      fed.push_back(token);
      auto step = h_.run({token}, position + i, &caches, kDelay);
      EXPECT_TRUE(step.ok()) << step.error().to_string();
      token = step->probe.next_token_ids[0];
      // Each step continues from the caches the previous one returned, so position and cache
      // length grow together.
      caches = std::move(step->caches);
    }
    // The last prediction is added without being fed, so the result holds count + 1 ids: 12 steps
    // give indices 0 to 12.
    fed.push_back(token);
    return fed;
  }

  kelvo::Result<SpeculativeVerifyOutput> verify(const std::vector<int32_t>& draft,
                                                const std::vector<DecoderKvCache>& caches,
                                                uint64_t position = kPrefill) {
    return speculative_verify_step(h_.runtime(), *embedding_, draft, ts::kTinyDecoderLayers, h_.audio(),
                                   caches, kDelay, 0, position, h_.stream());
  }

  // A guess that is surely wrong at a position where the serial id is `right`.
  static int32_t wrong(int32_t right) { return (right + 1) % static_cast<int32_t>(ts::kTinyVocabSize); }

  // Declared first and therefore destroyed last, after the caches and the embedding obtained
  // through it.
  DecoderHarness h_;
  int32_t pending_ = 0;
  std::vector<DecoderKvCache> prefill_caches_;
  std::optional<RuntimeQuantizedEmbeddingWeight> embedding_;
  // Index 0 equals pending_, so a block copied from the front of this list already has the form a
  // draft needs.
  std::vector<int32_t> serial_;
};

TEST_F(DraftDecoderVerify, BlocksEqualSerialDecoding) {
  struct Case {
    const char* name;
    int wrong_at;  // index of the first wrong guess in a draft of 5; -1: none
    // Counts correct guesses only; the pending id at index 0 is not among them.
    uint64_t accepted;
  };
  // With a wrong id at index 3, the guesses at 1 and 2 hold, so 2 are accepted. A wrong id at
  // index 1 ends the run at once, and a later correct guess no longer counts.
  const std::vector<Case> cases = {{"all right", -1, 4}, {"wrong at 3", 3, 2}, {"wrong first", 1, 0}};
  for (const Case& c : cases) {
    std::vector<int32_t> draft(serial_.begin(), serial_.begin() + 5);
    if (c.wrong_at >= 0)
      draft[static_cast<size_t>(c.wrong_at)] = wrong(draft[static_cast<size_t>(c.wrong_at)]);
    auto out = verify(draft, prefill_caches_);
    ASSERT_TRUE(out.ok()) << c.name << ": " << out.error().to_string();
    EXPECT_EQ(out->accepted, c.accepted) << c.name;
    // The output is the pending id plus the accepted guesses: for 2 accepted, serial ids 0 to 2.
    EXPECT_EQ(out->out_ids,
              std::vector<int32_t>(serial_.begin(), serial_.begin() + static_cast<ptrdiff_t>(c.accepted + 1)))
        << c.name;
    // The replacement for the first wrong guess comes from the decoder's own prediction, so even a
    // block with nothing accepted advances by one id. When every guess holds, it is the prediction
    // after the last one.
    EXPECT_EQ(out->next_pending, serial_[c.accepted + 1]) << c.name;
    ASSERT_EQ(out->caches.size(), 2u);
    for (const auto& cache : out->caches) {
      // Rows of rejected guesses must be gone: with 2 accepted, 6 + 2 + 1 = 9 tokens remain out of
      // the 11 that were fed.
      EXPECT_EQ(cache.cached_tokens, kPrefill + c.accepted + 1) << c.name;
      EXPECT_EQ(cache.write_slot, kPrefill + c.accepted + 1) << c.name;
      // The array itself is cut along axis 2, not just the counters.
      EXPECT_EQ(cache.k.shape()[2], static_cast<int32_t>(kPrefill + c.accepted + 1)) << c.name;
    }
    EXPECT_EQ(prefill_caches_[0].cached_tokens, kPrefill) << c.name;  // the caller's, untouched

    // Decoding on from the cut caches gives the serial ids.
    const uint64_t next_position = kPrefill + c.accepted + 1;
    // Leftovers of a rejected guess, or a position off by one, would show up here as different
    // ids.
    const auto continued = serial_from(out->next_pending, next_position, out->caches, 4);
    EXPECT_EQ(continued, std::vector<int32_t>(serial_.begin() + static_cast<ptrdiff_t>(c.accepted + 1),
                                              serial_.begin() + static_cast<ptrdiff_t>(c.accepted + 6)))
        << c.name;
  }
}

TEST_F(DraftDecoderVerify, AudioRowsBoundTheBlock) {
  // 11 audio rows cover positions 0 to 10. A block of five from position 6 ends exactly on the
  // last row, while a block of six would need row 11.
  const int32_t rows = static_cast<int32_t>(kPrefill) + 5;
  auto audio = *h_.audio().slice({0, 0}, {rows, 64}, {1, 1}, h_.stream());
  std::vector<int32_t> five(serial_.begin(), serial_.begin() + 5);
  auto fits = speculative_verify_step(h_.runtime(), *embedding_, five, 2, audio, prefill_caches_, kDelay, 0,
                                      kPrefill, h_.stream());
  ASSERT_TRUE(fits.ok()) << fits.error().to_string();
  EXPECT_EQ(fits->accepted, 4u);
  std::vector<int32_t> six(serial_.begin(), serial_.begin() + 6);
  auto over = speculative_verify_step(h_.runtime(), *embedding_, six, 2, audio, prefill_caches_, kDelay, 0,
                                      kPrefill, h_.stream());
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().to_string(),
            "speculative verify rows exceed audio embeddings: pos=6, draft=6, audio=11");

  // A lone pending id carries no guess to verify, so the step refuses it instead of acting as a
  // plain decode.
  auto single = verify({pending_}, prefill_caches_);
  ASSERT_FALSE(single.ok());
  EXPECT_EQ(single.error().to_string(), "speculative verify requires draft_len >= 2");
  auto out_of_vocab = verify({pending_, 64}, prefill_caches_);
  ASSERT_FALSE(out_of_vocab.ok());
  EXPECT_EQ(out_of_vocab.error().to_string(), "token id out of range: 64");
}

TEST_F(DraftDecoderVerify, WithoutCachesKeepsPositionPlusAccepted) {
  // The prompt itself as a block from position 0: the guesses are the prompt's own ids, so the
  // decoder's predictions decide how many are accepted.
  const auto prompt = DecoderHarness::tokens(kPrefill, 4);
  auto out = verify(prompt, {}, 0);
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  // The same rule as with a prompt, position + accepted + 1, where position is 0 and no caches
  // came in.
  for (const auto& cache : out->caches) EXPECT_EQ(cache.cached_tokens, out->accepted + 1);

  EXPECT_EQ(out->out_ids.size(), out->accepted + 1);
}

TEST_F(DraftDecoderVerify, PadStepsCountOnSuccessOnly) {
  // A reference to the runtime's live record, so the counters read below include both calls.
  auto& d = h_.runtime().decode;
  // The block is the pending id followed by copies of one pad guess. Passing the true next id as
  // the pad makes the first guess right; the others hold only if the reference repeats it.
  auto out = speculative_pad_verify_step(h_.runtime(), *embedding_, serial_[0], serial_[1], 4, 2, h_.audio(),
                                         prefill_caches_, kDelay, 0, kPrefill, h_.stream());
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  EXPECT_GE(out->accepted, 1u);  // the pad guess is the serial id at the first position
  EXPECT_EQ(out->out_ids[0], serial_[0]);
  EXPECT_EQ(d.spec_verify_calls, 1u);
  // A block length of 4 includes the pending id, which leaves 3 drafted guesses.
  EXPECT_EQ(d.spec_drafted_tokens, 3u);
  EXPECT_EQ(d.spec_accepted_tokens, out->accepted);
  // Positions up to 1005 exceed the 48 audio rows, so the step fails, and the counters must stay
  // as the first call left them.
  auto failed = speculative_pad_verify_step(h_.runtime(), *embedding_, serial_[0], serial_[1], 1000, 2,
                                            h_.audio(), prefill_caches_, kDelay, 0, kPrefill, h_.stream());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string(),
            "speculative verify rows exceed audio embeddings: pos=6, draft=1000, audio=48");
  EXPECT_EQ(d.spec_verify_calls, 1u);
  EXPECT_EQ(d.spec_drafted_tokens, 3u);
}

TEST_F(DraftDecoderVerify, RingCachesAreRefused) {
  auto ring = h_.run(DecoderHarness::tokens(kPrefill, 4), 0, nullptr, kDelay, 0, 16);
  ASSERT_TRUE(ring.ok());
  auto out = verify({serial_[0], serial_[1]}, ring->caches);
  ASSERT_FALSE(out.ok());
  // The step passes the decoder's refusal on unchanged. These caches take one token at a time, and
  // the leading 2 in the shape is the length of the block.
  EXPECT_EQ(out.error().to_string(), "cached decoder attention expects one token, got hidden shape [2, 64]");
}

TEST_F(DraftDecoderVerify, TraceLineOfAStep) {
  draft_test::TempDir dir;
  const auto file = dir / "trace.jsonl";
  ::setenv("KELVO_DARSK_TOKEN_HISTOGRAM_FILE", file.c_str(), 1);
  ::setenv("KELVO_DARSK_SPEC_TRACE", "1", 1);
  ::setenv("KELVO_DARSK_SPEC_EVAL_AFTER_TRIM", "1", 1);
  // The guess at index 1 is right and the one at index 2 wrong, which gives the accepted count of
  // 1 in the trace.
  std::vector<int32_t> draft = {serial_[0], serial_[1], wrong(serial_[2])};
  auto out = verify(draft, prefill_caches_);
  ::unsetenv("KELVO_DARSK_TOKEN_HISTOGRAM_FILE");
  ::unsetenv("KELVO_DARSK_SPEC_TRACE");
  ::unsetenv("KELVO_DARSK_SPEC_EVAL_AFTER_TRIM");
  // Checked only after the variables are unset: a fatal failure leaves the test at once and would
  // let them leak into later tests.
  ASSERT_TRUE(out.ok());
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  // The traced ids are the predictions of all three rows. The third follows a wrong guess, so its
  // value is not known from the reference, and the text is compared only up to it and again from
  // the closing bracket.
  const std::string expected_prefix = "{\"verify\":{\"pos\":6,\"pending\":" + std::to_string(serial_[0]) +
                                      ",\"draft\":3,\"accepted\":1,\"out\":[" + std::to_string(serial_[1]) +
                                      ", " + std::to_string(serial_[2]) + ", ";
  EXPECT_EQ(text.str().substr(0, expected_prefix.size()), expected_prefix);
  // 6 is the cache length before the block; after the cut it would be 6 + 1 + 1 = 8.
  EXPECT_TRUE(text.str().ends_with("],\"caches\":6}}\n")) << text.str();
}

TEST(DraftDecoderPadRuntime, RulesOnTheRuntime) {
  config::ModelConfigSummary q4;
  q4.quantization_bits = 4;
  q4.quantization_group_size = 64;
  q4.quantization_mode = "affine";
  MlxRealtimeRuntime affine(std::nullopt, std::nullopt, q4);
  // Known from the configuration alone, before any id has been observed and without loading
  // weights.
  EXPECT_EQ(spec_pad_token_id(affine), 32);
  EXPECT_EQ(speculative_pad_decode_tokens_for_runtime(affine), std::make_pair(true, uint64_t{16}));

  config::ModelConfigSummary fp8;
  fp8.quantization_bits = 8;
  fp8.quantization_group_size = 32;
  fp8.quantization_mode = "mxfp8";
  MlxRealtimeRuntime mx(std::nullopt, std::nullopt, fp8);
  // The quantization changes only the flag; the block length of 16 is the same for both.
  EXPECT_EQ(speculative_pad_decode_tokens_for_runtime(mx), std::make_pair(false, uint64_t{16}));
  std::vector<int32_t> ids(60, 7);
  spec_observe_generated_ids(mx, true, ids);
  EXPECT_EQ(spec_pad_token_id(mx), std::nullopt);  // 60 observations
  spec_observe_generated_ids(mx, false, ids);
  EXPECT_EQ(mx.decode.generated_ids_observed, 60u);
  // Brings the total to 64, the minimum, with id 7 holding 63 of them.
  spec_observe_generated_ids(mx, true, std::vector<int32_t>{7, 7, 7, 9});
  EXPECT_EQ(spec_pad_token_id(mx), 7);
  // The histogram belongs to the decode state, so a reset empties it and the id has to be learned
  // again.
  mx.reset_realtime_state();
  EXPECT_EQ(spec_pad_token_id(mx), std::nullopt);
}

}  // namespace
}  // namespace mlx_voxtral_realtime::darsk_backend
