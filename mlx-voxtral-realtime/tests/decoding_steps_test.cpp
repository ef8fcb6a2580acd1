// Decode steps (reason codes, cache resets, the last-step record) and the diagnostics objects and
// token histogram, on the scripted tiny model.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "decoding_test_support.h"
#include "kelvo/info.h"
#include "mlx_voxtral_realtime/darsk_backend/switches.h"

namespace mlx_voxtral_realtime::darsk_backend {
namespace {

using draft_test::DecodingModel;
using draft_test::kEos;
using draft_test::kPad;
using draft_test::unsigned_prompt;

// Four ids, which the decode tests below count on: the prompt takes the first 4 audio rows, so a
// decode over 10 rows has room for 10 - 4 = 6 new ids. Changing its length moves the expected
// budgets, prefix shape and context size.
const std::vector<int32_t> kPrompt = {1, 40, 41, 42};
// Goes with a frame count of 0, so that the value count and the declared frames agree and the
// empty chunk is not taken for a malformed one.
const std::vector<float> kNoMel;

// The size must be 128 bins times the frame count given in the chunk; 16 frames need 2048 values.
// Every value is the same, since the tests depend on counts and on scripted ids, not on the sound.
std::vector<float> mel(uint64_t frames) { return std::vector<float>(128 * frames, -0.5f); }

// Sets an environment variable for the scope of a test.
class ScopedEnv {
 public:
  // Reads the old value before changing anything and copies it into a string, because the pointer
  // from getenv may stop being valid once the environment is modified. A null value asks for the
  // variable to be absent during the scope, which differs from setting it to an empty text.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Puts back the value found by the constructor, or removes the variable if there was none.
  // Guards on the same name may be nested: locals are destroyed in reverse order, so the inner one
  // restores the outer one's value first.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Kept as a pointer and used again in the destructor, so the name must outlive the guard; the
  // tests pass string literals.
  const char* name_;
  // Empty means the variable did not exist before, as opposed to existing with an empty value.
  std::optional<std::string> old_;
};

// ---- Decode steps

TEST(DraftDecodingSteps, IngestReasons) {
  DecodingModel m(true);
  // A chunk without frames on a step that is not final gets its own reason instead of an error,
  // yet it still counts as an ingest call.
  const auto none = m.rt().decode_step(MelChunk{kNoMel, 128, 0}, false, 0, std::nullopt);
  EXPECT_EQ(none.decode_reason, "not_final_chunk_no_mel_frames");
  EXPECT_EQ(m.rt().decode.ingest_calls, 1u);
  const auto values = mel(16);
  // The prompt size is reported even though the step only takes in audio and attempts no decode.
  const auto ingested = m.rt().decode_step(MelChunk{values, 128, 16}, false, 0, unsigned_prompt(kPrompt));
  EXPECT_EQ(ingested.decode_reason, "realtime_ingested");
  EXPECT_EQ(ingested.prompt_tokens_used, 4u);
  EXPECT_FALSE(ingested.attempted_decode);
  // 16 frames of 128 bins call for 2048 values, so 100 values contradict the declared shape and
  // the ingest must fail.
  const std::vector<float> short_values(100, 0.0f);
  const auto failed = m.rt().decode_step(MelChunk{short_values, 128, 16}, false, 0, std::nullopt);
  EXPECT_EQ(failed.decode_reason, "realtime_ingest_failed");
  ASSERT_TRUE(failed.error.has_value());
  // The same error text has to appear in three places: the returned step, the runtime's last error
  // and the record of the last step.
  EXPECT_EQ(m.rt().decode.last_error, failed.error);
  EXPECT_EQ(m.rt().decode.last_step_error, failed.error);
  // Three steps were made: the empty one, the ingested one and the failed one. Each counts as a
  // decode call whatever its outcome, and none was final.
  EXPECT_EQ(m.rt().decode.decode_calls, 3u);
  EXPECT_EQ(m.rt().decode.final_decode_calls, 0u);
}

// Runs final steps on one shared model, each row of the table giving one outcome. The model is not
// rebuilt between rows, so a row also shows that nothing from the one before leaks into its
// result.
TEST(DraftDecodingSteps, OneShotReasons) {
  DecodingModel m(true);
  const auto values = mel(16);
  struct Case {
    const char* reason;
    // No prompt and an empty prompt are separate inputs that must give the same reason.
    std::optional<std::vector<uint32_t>> prompt;
    // 0 selects the empty value vector in the loop, so the chunk stays consistent with its frame
    // count.
    uint64_t frames;
    uint64_t max_new;
  };
  const std::vector<Case> cases = {
      {"missing_prompt_tokens", std::nullopt, 16, 8},
      {"missing_prompt_tokens", std::vector<uint32_t>{}, 16, 8},
      {"no_mel_frames", std::vector<uint32_t>{1}, 0, 8},
      {"no_decodable_tokens", std::vector<uint32_t>{1}, 16, 0},
      {"runtime_decode_failed", std::vector<uint32_t>{1, 99}, 16, 8},
      {"runtime_forward_tokenizer", std::vector<uint32_t>{1}, 16, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    // Plants ids left over from an imagined earlier decode. Without them the check below that a
    // failed step leaves the list empty would pass even if the step did not clear it.
    m.rt().decode.last_generated_token_ids = {45, 46};
    const auto out =
        m.rt().decode_step(MelChunk{c.frames ? values : kNoMel, 128, c.frames}, true, c.max_new, c.prompt);
    EXPECT_EQ(out.decode_reason, c.reason);
    EXPECT_TRUE(out.attempted_decode);
    EXPECT_EQ(m.rt().decode.last_decode_reason, c.reason);
    // The decoder cache is reset on a final step with mel input whatever the outcome, including
    // the rows that stop before any decoding.
    EXPECT_EQ(m.rt().decode.decoder_cache_last_event, "final_mel_decode_reset");
    // The reason is a C string, so it is turned into a std::string to compare the text and not the
    // pointers.
    if (std::string(c.reason) == "runtime_forward_tokenizer") {
      // The scripted audio says " hello" at every row; past the rows the fed id repeats.
      EXPECT_EQ(out.transcript, std::optional<std::string>(" hello hello hello hello hello"));
      EXPECT_TRUE(out.decode_ready);
      EXPECT_EQ(m.rt().decode.last_generated_token_ids.size(), 5u);
      // The stop comes from the limit: the row allows 5 new ids and exactly 5 were produced.
      EXPECT_EQ(m.rt().decode.last_stop_reason, "lm_l0_budget_exhausted");
      // The text " hello" has 6 characters with its leading space, and 5 ids give 5 x 6 = 30.
      EXPECT_EQ(m.rt().decode.last_transcript_len, 30u);
      EXPECT_TRUE(m.rt().decode.greedy_probe.has_value());
    } else {
      EXPECT_TRUE(m.rt().decode.last_generated_token_ids.empty());
      // "none" is what a final step without a successful decode leaves behind; it is distinct from
      // "unknown", which the diagnostics show after a reset.
      EXPECT_EQ(m.rt().decode.last_stop_reason, "none");
      EXPECT_FALSE(out.transcript.has_value());
    }
    // Id 99 is beyond the tiny model's vocabulary, so this row passes the input checks and fails
    // in the decode itself, which is why it carries an error text.
    if (std::string(c.reason) == "runtime_decode_failed") {
      EXPECT_EQ(out.error, std::optional<std::string>("token id out of range: 99"));
      EXPECT_EQ(m.rt().decode.last_error, out.error);
    }
  }
  // Audio, prompt and limit are valid here, so the absent configuration is the sole cause of the
  // reason. The final call is counted although nothing could be decoded.
  MlxRealtimeRuntime bare(std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(bare.decode_step(MelChunk{values, 128, 16}, true, 8, std::vector<uint32_t>{1}).decode_reason,
            "missing_model_config");
  EXPECT_EQ(bare.decode.final_decode_calls, 1u);
}

// What the runtime measures of its own speed, the base of the final fallback's choice: streamed
// frames and the query-key pairs their windows hold, the realtime decodes, the whole input's
// frames and causal pairs and its verification pass; a reset keeps it.
TEST(DraftDecodingSteps, MeasuredSpeedForTheOneShotPrediction) {
  DecodingModel m(true);
  MlxRealtimeRuntime& rt = m.rt();
  // With nothing measured there is no estimate at all, rather than an estimate of 0 that would
  // make the one-shot decode look free.
  EXPECT_FALSE(rt.predicted_one_shot_decode_us(640, 40).has_value());
  const auto values = mel(32);
  for (int i = 0; i < 2; ++i) ASSERT_EQ(rt.decode_step(MelChunk{values, 128, 32}, false, 0, std::nullopt).decode_reason,
                                        "realtime_ingested");
  // 16 stem frames after none, then 16 after 16 (the window of 240 holds them all).
  EXPECT_EQ(rt.measured_speed.streaming.frames, 32u);
  // The first 16 frames see 1 + 2 + ... + 16 = 136 pairs. Each of the next 16 also sees the 16
  // earlier ones, so they add 16 x 16 + 136 = 392. The sum of 528 equals 32 x 33 / 2, the causal
  // pairs of 32 frames, because the window has not yet cut anything off.
  EXPECT_EQ(rt.measured_speed.streaming.pairs, 136u + 392u);
  EXPECT_FALSE(rt.predicted_one_shot_decode_us(640, 40).has_value());  // no decode measured yet
  // This decode supplies the per-id cost that was still lacking, after which a prediction becomes
  // possible even though no whole-input pass has run.
  const auto realtime = rt.decode_realtime_audio_embeddings_step(3, unsigned_prompt(kPrompt), true);
  ASSERT_EQ(realtime.decode_reason, "runtime_forward_tokenizer");
  EXPECT_EQ(rt.measured_speed.realtime.ids, rt.decode.last_generated_token_ids.size());
  EXPECT_GT(rt.measured_speed.realtime.us, 0u);
  EXPECT_TRUE(rt.predicted_one_shot_decode_us(640, 40).has_value());

  const auto whole_values = mel(64);
  ASSERT_EQ(rt.decode_step(MelChunk{whole_values, 128, 64}, true, 5, std::vector<uint32_t>{1}).decode_reason,
            "runtime_forward_tokenizer");
  // 64 mel frames become 32 stem frames, as the stem halves the length. Encoded in one go, they
  // hold 32 x 33 / 2 = 528 causal pairs.
  EXPECT_EQ(rt.measured_speed.whole.frames, 32u);
  EXPECT_EQ(rt.measured_speed.whole.pairs, 32u * 33u / 2u);
  EXPECT_EQ(rt.measured_speed.verify.ids, rt.decode.last_generated_token_ids.size());
  // The reset clears the decode state, but the speeds must outlast it, so that the next utterance
  // can be predicted from what was measured before.
  rt.reset_realtime_state();
  EXPECT_EQ(rt.measured_speed.whole.frames, 32u);
  EXPECT_EQ(rt.measured_speed.streaming.frames, 32u);

  // The model: the whole input's products per frame, its attention per causal pair (so the
  // square of the length), the verification pass per id.
  rt.measured_speed.whole = {100, 5050, 5050, 1000};
  rt.measured_speed.verify = {500, 50};
  // 400 mel frames are 200 stem frames, with 200 x 201 / 2 = 20100 pairs. The estimate is 2000 +
  // 20100 + 300 = 22400 microseconds.
  EXPECT_EQ(rt.predicted_one_shot_decode_us(400, 30), 10u * 200u + 20100u + 10u * 30u);
  // 200 stem frames make 50 audio rows, so a request for 1000 ids is capped at 50 and adds 500
  // instead of 10000.
  EXPECT_EQ(rt.predicted_one_shot_decode_us(400, 1000), 10u * 200u + 20100u + 10u * 50u);  // ids: one per row
  // Twice the audio doubles the per-frame part from 2000 to 4000, while the pair part grows about
  // fourfold, from 20100 to 400 x 401 / 2 = 80200. With 0 ids the verification adds nothing.
  EXPECT_EQ(rt.predicted_one_shot_decode_us(800, 0), 10u * 400u + 80200u);
}

// Goes through the realtime decode's early exits, then a partial and a final decode over the same
// audio, then failures. The order matters: later checks depend on the audio, cache and counters
// that earlier steps left in the model.
TEST(DraftDecodingSteps, RealtimeReasonsAndCacheResets) {
  DecodingModel m(true);
  const auto p = unsigned_prompt(kPrompt);
  struct Case {
    const char* reason;
    const char* reset;
    std::optional<std::vector<uint32_t>> prompt;
    uint64_t max_new;
  };
  MlxRealtimeRuntime bare(std::nullopt, std::nullopt, std::nullopt);
  // There is no audio here either, yet the missing configuration is what gets reported, so that
  // check comes before the one for audio.
  auto out = bare.decode_realtime_audio_embeddings_step(8, p, true);
  EXPECT_EQ(out.decode_reason, "missing_model_config");
  EXPECT_EQ(bare.decode.decoder_cache_last_event, "final_reset_missing_model_config");
  // No audio has been appended yet, so each row would also qualify for the last reason. The first
  // two rows thereby show that the prompt and the limit are checked before the audio.
  const std::vector<Case> cases = {
      {"missing_prompt_tokens", "final_reset_missing_prompt_tokens", std::nullopt, 8},
      {"no_decodable_tokens", "final_reset_no_decodable_tokens", p, 0},
      {"realtime_no_audio_embeddings", "final_reset_no_audio_embeddings", p, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    EXPECT_EQ(m.rt().decode_realtime_audio_embeddings_step(c.max_new, c.prompt, true).decode_reason,
              c.reason);
    EXPECT_EQ(m.rt().decode.decoder_cache_last_event, c.reset);
  }
  // 4 rows are all taken up by the 4 prompt ids, leaving 4 - 4 = 0 to decode. This has its own
  // reason, apart from having no audio at all.
  m.append(DecodingModel::script_rows(4, {kPad}, 4));
  EXPECT_EQ(m.rt().decode_realtime_audio_embeddings_step(8, p, true).decode_reason,
            "realtime_no_available_decode_tokens");
  EXPECT_EQ(m.rt().decode.decoder_cache_last_event, "final_reset_no_available_decode_tokens");

  // Rows whose ids are all control tokens: an empty transcript.
  m.rt().reset_realtime_state();
  m.append(DecodingModel::script_rows(4, {kPad, kPad, kPad, kPad}, 8));
  out = m.rt().decode_realtime_audio_embeddings_step(100, p, false);
  EXPECT_EQ(out.decode_reason, "runtime_forward_no_tokens");
  // The transcript is present but empty, which tells a decode that ran and found no text from one
  // that did not run; the step is still not ready.
  EXPECT_EQ(out.transcript, std::optional<std::string>(""));
  EXPECT_FALSE(out.decode_ready);
  // The budget is the smaller of the limit and the free rows: 100 is allowed, but 8 rows minus 4
  // prompt ids leave 4.
  EXPECT_EQ(m.rt().decode.last_decode_budget, 4u);
  // A partial step keeps the cache so that the next step can go on from it.
  EXPECT_TRUE(m.rt().decode.decoder_cache.has_value());
  // The same input as a final step gives the same result but must end by dropping the cache.
  out = m.rt().decode_realtime_audio_embeddings_step(100, p, true);
  EXPECT_EQ(out.decode_reason, "runtime_forward_no_tokens");
  EXPECT_FALSE(m.rt().decode.decoder_cache.has_value());
  EXPECT_EQ(m.rt().decode.decoder_cache_last_event, "final_reset_after_decode");
  // Only the final step counts as a cache reset; the partial one before it does not.
  EXPECT_EQ(m.rt().decode.decoder_cache_resets, 1u);
  EXPECT_EQ(m.rt().decode.decode_calls, 2u);
  EXPECT_EQ(m.rt().decode.final_decode_calls, 1u);

  // A failing final step invalidates all the same; a failing partial one leaves nothing stored.
  const std::vector<uint32_t> bad = {1, 99, 41, 42};
  out = m.rt().decode_realtime_audio_embeddings_step(100, bad, false);
  EXPECT_EQ(out.decode_reason, "runtime_decode_failed");
  EXPECT_EQ(out.error, std::optional<std::string>("token id out of range: 99"));
  EXPECT_EQ(m.rt().decode.last_step_error, out.error);
  ASSERT_TRUE(m.rt().decode_realtime_audio_embeddings_step(100, p, false).error == std::nullopt);
  // A good partial step right after the failed one finds the cache empty, which shows that the
  // failure stored nothing. This step also fills the cache again, so the failing final step below
  // has something to drop.
  EXPECT_EQ(m.rt().decode.decoder_cache_last_event, "miss_empty");
  out = m.rt().decode_realtime_audio_embeddings_step(100, bad, true);
  EXPECT_EQ(out.decode_reason, "runtime_decode_failed");
  EXPECT_EQ(m.rt().decode.decoder_cache_last_event, "final_reset_after_decode");
  EXPECT_FALSE(m.rt().decode.decoder_cache.has_value());
}

// Changes the quantization settings one at a time on a live configuration and asks again after
// each change whether the final draft may be verified in blocks.
TEST(DraftDecodingSteps, FinalDraftVerifyTokens) {
  // The tiny 4-bit affine model allows block verification with the default 16.
  DecodingModel m(true);
  // The first part says whether block verification is allowed, the second how many tokens a block
  // holds.
  EXPECT_EQ(m.rt().final_draft_verify_tokens_for_runtime(), (std::pair<bool, uint64_t>{true, 16}));
  // A reference, not a copy: the edits must reach the runtime's own configuration for the next
  // query to see them.
  auto& q = m.rt().config.model_config;
  q->quantization_bits = 8;
  q->quantization_mode = "mxfp8";
  q->quantization_group_size = 64;
  // With 8-bit mxfp8 a group size of 64 is refused outright, whatever the switch says.
  EXPECT_FALSE(m.rt().final_draft_verify_tokens_for_runtime().first);
  q->quantization_group_size = 32;
  // Compared with the switch itself and not with a fixed value, so the test holds whether the
  // environment turns this kind on or off.
  EXPECT_EQ(m.rt().final_draft_verify_tokens_for_runtime().first,
            switches::final_draft_verify_mxfp8_enabled());
  // Mode and group size stay as in the step before, so the bit width alone causes the refusal.
  q->quantization_bits = 6;
  EXPECT_FALSE(m.rt().final_draft_verify_tokens_for_runtime().first);
}

// ---- Diagnostics

const std::vector<std::string> kRealtimeKeys = {"ingestCalls",
                                                "melChunks",
                                                "melFrames",
                                                "melValues",
                                                "melBins",
                                                "accumulatedMelValues",
                                                "incrementalEncoderEnabled",
                                                "mmapWeightsEnabled",
                                                "mmapWeightsMode",
                                                "mmapWeightsLoaded",
                                                "mmapWeightsPath",
                                                "conv1TailFrames",
                                                "conv2TailFrames",
                                                "conv2TotalConv1Frames",
                                                "encoderDsBufFrames",
                                                "encoderCacheLayersWithKv",
                                                "encoderCacheTokensPerLayer",
                                                "encoderCachePosOffsetsPerLayer",
                                                "segmentAudioEmbeddings",
                                                "mlxCacheLimitMb",
                                                "audioEmbeddingShape",
                                                "audioEmbeddingTokens",
                                                "audioEmbeddingPendingSegments",
                                                "audioEmbeddingPendingTokens",
                                                "audioEmbeddingMaterialized",
                                                "evalAudioEmbeddingsEachAppend",
                                                "encoderLayersRan",
                                                "encoderLastUs",
                                                "encoderTotalUs",
                                                "finalEncoderLastUs",
                                                "finalEncoderTotalUs",
                                                "finalDecoderLastUs",
                                                "finalDecoderTotalUs",
                                                "finalDecoderPrefillLastUs",
                                                "finalDecoderTokenLoopLastUs",
                                                "draftVerifyCalls",
                                                "draftProposedComparisons",
                                                "draftAcceptedComparisons",
                                                "draftMismatches",
                                                "draftResyncs",
                                                "draftVerifyUs",
                                                "draftBailReason",
                                                "decoderLastUs",
                                                "decoderTotalUs",
                                                "decoderPrefillLastUs",
                                                "decoderPrefillTotalUs",
                                                "decoderTokenLoopLastUs",
                                                "decoderTokenLoopTotalUs",
                                                "decoderOpProfilingEnabled",
                                                "nativeDecoderEnabled",
                                                "nativeDecoderAttentionEnabled",
                                                "nativeDecoderLayerStepEnabled",
                                                "nativeDecoderLogitsEnabled",
                                                "nativeDecoderLiveEnabled",
                                                "nativeDecoderPrebindEnabled",
                                                "nativeDecoderFusedTokenEnabled",
                                                "nativeDecoderEmbeddingEnabled",
                                                "nativeDecoderMultiTokenEnabled",
                                                "nativeDecoderChainedMultiTokenEnabled",
                                                "gpuTokenQ4EmbeddingEnabled",
                                                "gpuPendingTokenCacheEnabled",
                                                "nativeDecoderPrewarmEnabled",
                                                "nativeMetalAvailable",
                                                "nativeDecoderPlan",
                                                "decoderLayerEvalInterval",
                                                "decoderCacheEvalEachToken",
                                                "decoderCacheEvalInterval",
                                                "decoderProfiledTokens",
                                                "decoderEmbeddingLastUs",
                                                "decoderEmbeddingTotalUs",
                                                "decoderLayerLastUs",
                                                "decoderLayerTotalUs",
                                                "decoderAttentionLastUs",
                                                "decoderAttentionTotalUs",
                                                "decoderQkvTotalUs",
                                                "decoderAttentionCoreTotalUs",
                                                "decoderWoTotalUs",
                                                "decoderFfnLastUs",
                                                "decoderFfnTotalUs",
                                                "decoderFfnGateUpTotalUs",
                                                "decoderFfnDownTotalUs",
                                                "decoderLogitsLastUs",
                                                "decoderLogitsTotalUs",
                                                "decoderLayerTotalUsByLayer",
                                                "decoderAttentionTotalUsByLayer",
                                                "decoderQkvTotalUsByLayer",
                                                "decoderAttentionCoreTotalUsByLayer",
                                                "decoderWoTotalUsByLayer",
                                                "decoderFfnTotalUsByLayer",
                                                "decoderFfnGateUpTotalUsByLayer",
                                                "decoderFfnDownTotalUsByLayer",
                                                "decoderCache",
                                                "nativeDecoderCache",
                                                "decoderCacheHits",
                                                "decoderCacheMisses",
                                                "decoderCacheResets",
                                                "specVerifyCalls",
                                                "specDraftedTokens",
                                                "specAcceptedTokens",
                                                "decoderCacheLastEvent"};

// Returns the keys in the object's own iteration order. The expected lists are not alphabetical,
// so comparing against them checks the order of the keys as well as their presence.
std::vector<std::string> keys_of(const kelvo::Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// Looks at the diagnostics three times: after a partial decode, after the id list is replaced by
// hand, and after a reset. The partial step matters, since a final one would have dropped the
// cache that the first look expects.
TEST(DraftDecodingDiagnostics, ObjectsAfterDecodeAndReset) {
  DecodingModel m(true);
  // Three scripted ids over 10 rows: after the 4 prompt rows come 45, 46 and 47, and the remaining
  // 3 positions repeat the last id, which gives the six ids expected below.
  m.append(DecodingModel::script_rows(4, {45, 46, 47}, 10));
  const auto p = unsigned_prompt(kPrompt);
  ASSERT_FALSE(m.rt().decode_realtime_audio_embeddings_step(100, p, false).error.has_value());
  kelvo::Json full = m.rt().debug_stats();
  EXPECT_EQ(keys_of(full),
            (std::vector<std::string>{"backend", "decodeCalls", "finalDecodeCalls", "mlxMemory", "lastStep",
                                      "checkpoint", "lastGeneratedTokens", "lastGeneratedTokenIds",
                                      "lastDecodeBudget", "lastStopReason", "lastTranscriptLen", "realtime",
                                      "lastError", "lastDecode"}));
  ASSERT_EQ(full["realtime"].size(), 100u);
  EXPECT_EQ(keys_of(full["realtime"]), kRealtimeKeys);
  EXPECT_EQ(full["backend"], "darsk");
  EXPECT_EQ(full["lastStopReason"], "lm_l0_budget_exhausted");
  EXPECT_EQ(full["lastGeneratedTokenIds"], kelvo::Json::parse("[45,46,47,47,47,47]"));
  EXPECT_EQ(full["realtime"]["decoderCache"]["present"], true);
  // The context equals the 4 prompt ids plus the 6 generated ones.
  EXPECT_EQ(full["realtime"]["decoderCache"]["contextTokens"], 10);
  EXPECT_EQ(full["realtime"]["decoderCacheLastEvent"], "miss_empty");
  EXPECT_EQ(full["realtime"]["audioEmbeddingShape"], kelvo::Json::parse("[10,64]"));
  // Timings differ from run to run, so only their type is checked: an unsigned number, not a
  // fraction or text.
  EXPECT_TRUE(full["realtime"]["decoderTotalUs"].is_number_unsigned());
  EXPECT_TRUE(full["realtime"]["encoderTotalUs"].is_number_unsigned());
  // The prefix has one row per prompt id, each as wide as the audio embeddings.
  EXPECT_EQ(full["lastDecode"]["prefixShape"], kelvo::Json::parse("[4,64]"));
  EXPECT_EQ(full["lastStep"]["decodeReason"], "runtime_forward_tokenizer");
  EXPECT_EQ(full["checkpoint"],
            kelvo::Json::parse(R"({"slicesRun":0,"suspends":0,"encoderUs":0,"decodeUs":0,)"
                               R"("verifyProposed":0,"verifyAccepted":0,"resyncs":0,"bailReason":""})"));

  // The tail holds the last 24 of 30 ids.
  std::vector<int32_t> thirty;
  for (int i = 1; i <= 30; ++i) thirty.push_back(i);
  // Written straight into the record, as the scripted decode above yields just 6 ids, too few for
  // the tail to be cut.
  m.rt().decode.last_generated_token_ids = thirty;
  const kelvo::Json summary = m.rt().summary_stats();
  EXPECT_EQ(keys_of(summary),
            (std::vector<std::string>{"decodeCalls", "finalDecodeCalls", "lastForwardDecodeBudget",
                                      "lastForwardGeneratedTokens", "lastForwardGeneratedTokenIdsTail",
                                      "lastForwardStopReason", "lastStep"}));
  // Skipping the first 6 of 30 leaves ids 7 to 30. The count next to it must still report 30, not
  // the 24 that are shown.
  EXPECT_EQ(summary["lastForwardGeneratedTokenIdsTail"],
            kelvo::Json(std::vector<int32_t>(thirty.begin() + 6, thirty.end())));
  EXPECT_EQ(summary["lastForwardGeneratedTokens"], 30);
  // The summary's step record has no error entry, unlike the full one, where the key is present
  // even when it is null.
  EXPECT_EQ(keys_of(summary["lastStep"]),
            (std::vector<std::string>{"attemptedDecode", "decodeReady", "decodeReason", "promptTokensUsed",
                                      "transcriptEmitted"}));

  // A mapped path that is not UTF-8 is reported with U+FFFD; it survives the reset.
  m.rt().mmap_weights_path = std::filesystem::path(std::string("/tmp/w\xff.safetensors"));
  m.rt().reset_realtime_state();
  full = m.rt().debug_stats();
  EXPECT_EQ(full["realtime"]["mmapWeightsPath"], "/tmp/w\xef\xbf\xbd.safetensors");
  EXPECT_EQ(full["decodeCalls"], 0);
  // A reset goes back to the state before any decode, which reads "unknown" and not the "none" of
  // a final step that failed.
  EXPECT_EQ(full["lastStopReason"], "unknown");
  EXPECT_TRUE(full["lastError"].is_null());
  EXPECT_TRUE(full["lastDecode"].is_null());
  EXPECT_EQ(full["lastGeneratedTokenIds"], kelvo::Json::array());
  EXPECT_EQ(full["lastStep"],
            kelvo::Json::parse(R"({"attemptedDecode":false,"decodeReady":false,"decodeReason":"",)"
                               R"("promptTokensUsed":0,"transcriptEmitted":false,"error":null})"));
  // Refers into the object above, so that object must not be assigned again while the checks below
  // use it.
  const kelvo::Json& rt = full["realtime"];
  EXPECT_EQ(rt["decoderCache"], kelvo::Json::parse(R"({"present":false})"));
  EXPECT_EQ(rt["nativeDecoderCache"], kelvo::Json::parse(R"({"present":false})"));
  EXPECT_EQ(rt["nativeDecoderPlan"], kelvo::Json::parse(R"({"present":false})"));
  EXPECT_EQ(rt["audioEmbeddingShape"], kelvo::Json::array());
  EXPECT_EQ(rt["audioEmbeddingTokens"], 0);
  EXPECT_EQ(rt["encoderCacheTokensPerLayer"], kelvo::Json::array());
  EXPECT_EQ(rt["decoderCacheLastEvent"], "");
  EXPECT_EQ(rt["draftBailReason"], "");
  for (const char* key : {"ingestCalls", "decoderTotalUs", "decoderCacheMisses", "decoderCacheHits",
                          "specVerifyCalls", "finalDecoderTotalUs", "decoderPrefillTotalUs"}) {
    EXPECT_EQ(rt[key], 0) << key;
  }
  EXPECT_EQ(m.rt().summary_stats()["lastForwardStopReason"], "unknown");
}

// Every counter of the table reports its own field under its key, and a reset sets it to 0.
TEST(DraftDecodingDiagnostics, CounterTableAndReset) {
  // No model is needed: the counters and the diagnostics work on a runtime without configuration.
  MlxRealtimeRuntime rt(std::nullopt, std::nullopt, std::nullopt);
  const auto& counters = realtime_counter_fields();
  // Fixes the size of the table, so adding or removing a counter has to be matched here.
  EXPECT_EQ(counters.size(), 53u);
  uint64_t value = 1000;
  // Gives each counter a value of its own, from 1000 to 1052. Two keys reading the same field, or
  // two swapped ones, would then show a wrong number, which equal values would hide.
  for (const RealtimeCounterField& c : counters) rt.decode.*c.field = value++;
  kelvo::Json realtime = rt.debug_stats()["realtime"];
  // Starts the count again, so that the second pass over the table, in the same order, expects the
  // numbers the first one wrote.
  value = 1000;
  for (const RealtimeCounterField& c : counters) EXPECT_EQ(realtime[c.key], value++) << c.key;
  rt.reset_realtime_state();
  // The earlier object is a copy taken before the reset, so the statistics have to be fetched
  // again.
  realtime = rt.debug_stats()["realtime"];
  for (const RealtimeCounterField& c : counters) EXPECT_EQ(realtime[c.key], 0) << c.key;
}

// ---- Token histogram

class DraftDecodingHistogram : public ::testing::Test {
 protected:
  // The hook captures this fixture, so it must not stay installed longer than the fixture lives;
  // the previous hook is kept to be put back in TearDown.
  void SetUp() override {
    previous_ = kelvo::set_info_hook([this](const kelvo::InfoEvent& e) { events_.push_back(e); });
  }
  void TearDown() override { kelvo::set_info_hook(previous_); }

  // Returns the whole file as one text, so the tests can compare line ends and the order of lines
  // too. A file that cannot be opened gives an empty text.
  std::string file_text() const {
    std::ifstream in(file_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Must stay declared before the file path, whose initializer uses it: members are initialized in
  // the order of declaration.
  draft_test::TempDir dir_;
  std::filesystem::path file_ = dir_ / "histogram.jsonl";
  std::vector<kelvo::InfoEvent> events_;
  kelvo::InfoHook previous_;
};

// Each call gives one event and, when a path is set, appends one line to the same file. Five calls
// are made and one has no path, so the file ends with four lines against five events.
TEST_F(DraftDecodingHistogram, LinesAndEvents) {
  MlxRealtimeRuntime rt(std::nullopt, std::nullopt, std::nullopt);
  ScopedEnv on("KELVO_DARSK_LOG_TOKEN_HISTOGRAM", "1");
  // The blanks around the path must be trimmed, since the result is read back from the plain path.
  // The temporary text lives until the guard is built, and setenv makes its own copy.
  ScopedEnv file("KELVO_DARSK_TOKEN_HISTOGRAM_FILE", (" " + file_.string() + " ").c_str());
  // With no mask the file gets exactly the permissions the logger asks for, which are checked at
  // the end. The mask acts when a file is created, so it is restored after the first call.
  const ::mode_t old_mask = ::umask(0);
  rt.maybe_log_generated_token_histogram(std::vector<int32_t>{5, 5, 5, 9});
  ::umask(old_mask);
  // The speculation counts are read from the runtime when a line is written, not derived from the
  // ids: the first line has zeros, the later ones 3, 45 and 40.
  rt.decode.spec_verify_calls = 3;
  rt.decode.spec_drafted_tokens = 45;
  rt.decode.spec_accepted_tokens = 40;
  // Id 5 comes in runs of 2, 1 and 3, hence 3 runs with mean 2.0, median 2 and maximum 3. Ids 7
  // and 9 do not repeat back to back and so do not appear among the runs.
  rt.maybe_log_generated_token_histogram(std::vector<int32_t>{5, 5, 7, 5, 9, 5, 5, 5});
  // An empty list is still logged, with zero totals and empty texts, and must not lead to a
  // division by the total of 0.
  rt.maybe_log_generated_token_histogram(std::vector<int32_t>{});
  // Ten different ids test the limit of the top list, which holds 8. Id 9 leads with 2 of 11, or
  // 18.2 %; equal counts go by ascending signed id, so -3 comes first and 7 and 8 drop out.
  rt.maybe_log_generated_token_histogram(std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 9, -3});
  // Exact halves round to the even digit: 93.75 % and 6.25 %.
  std::vector<int32_t> sixteen(15, 7);
  sixteen.push_back(8);
  {
    // Hides the path set by the outer guard for this one call, so the event appears without a
    // fifth line in the file.
    ScopedEnv no_file("KELVO_DARSK_TOKEN_HISTOGRAM_FILE", nullptr);
    rt.maybe_log_generated_token_histogram(sixteen);
  }
  EXPECT_EQ(
      file_text(),
      R"x({"total":4,"unique":2,"top":"5x3(75.0%) 9x1(25.0%)","runs":"id=5 runs=1 mean=3.0 p50=3 p90=3 max=3",)x"
      R"x("specVerifies":0,"specDrafted":0,"specAccepted":0,"ids":"5,5,5,9"})x"
      "\n"
      R"x({"total":8,"unique":3,"top":"5x6(75.0%) 7x1(12.5%) 9x1(12.5%)","runs":"id=5 runs=3 mean=2.0 p50=2 p90=3 max=3",)x"
      R"x("specVerifies":3,"specDrafted":45,"specAccepted":40,"ids":"5,5,7,5,9,5,5,5"})x"
      "\n"
      R"x({"total":0,"unique":0,"top":"","runs":"","specVerifies":3,"specDrafted":45,"specAccepted":40,"ids":""})x"
      "\n"
      R"x({"total":11,"unique":10,"top":"9x2(18.2%) -3x1(9.1%) 1x1(9.1%) 2x1(9.1%) 3x1(9.1%) 4x1(9.1%) 5x1(9.1%) 6x1(9.1%)",)x"
      R"x("runs":"id=9 runs=1 mean=2.0 p50=2 p90=2 max=2","specVerifies":3,"specDrafted":45,"specAccepted":40,)x"
      R"x("ids":"1,2,3,4,5,6,7,8,9,9,-3"})x"
      "\n");
  // The word struct is needed here because the function stat has the same name as the type.
  struct ::stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  // The mask removes the bits for the file type and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  ASSERT_EQ(events_.size(), 5u);
  // Fields are found by position: total, unique ids, top ids, top runs, in the order spelled out
  // for the first event below.
  EXPECT_EQ(events_[4].fields[2].second, "7x15(93.8%) 8x1(6.2%)");
  EXPECT_EQ(events_[4].fields[3].second, "id=7 runs=1 mean=15.0 p50=15 p90=15 max=15");
  EXPECT_EQ(events_[0].message, "generated token histogram");
  EXPECT_EQ(events_[0].fields, (std::vector<std::pair<std::string, std::string>>{
                                   {"total_generated", "4"},
                                   {"unique_ids", "2"},
                                   {"top_ids", "5x3(75.0%) 9x1(25.0%)"},
                                   {"top_runs", "id=5 runs=1 mean=3.0 p50=3 p90=3 max=3"}}));
  EXPECT_EQ(events_[2].fields[0].second, "0");
  EXPECT_EQ(events_[2].fields[3].second, "");
}

// Shows that the switch governs both outputs, while the path governs just the file: switched off
// there is neither event nor file, switched on without a usable path there is an event alone.
TEST_F(DraftDecodingHistogram, SwitchOffAndNoFile) {
  MlxRealtimeRuntime rt(std::nullopt, std::nullopt, std::nullopt);
  {
    ScopedEnv off("KELVO_DARSK_LOG_TOKEN_HISTOGRAM", "off");
    ScopedEnv file("KELVO_DARSK_TOKEN_HISTOGRAM_FILE", file_.c_str());
    rt.maybe_log_generated_token_histogram(std::vector<int32_t>{5});
  }
  EXPECT_FALSE(std::filesystem::exists(file_));
  EXPECT_TRUE(events_.empty());
  ScopedEnv on("KELVO_DARSK_LOG_TOKEN_HISTOGRAM", "yes");
  // A path of blanks must count as no path, the same as an unset variable. The cast gives both
  // elements of the list one type, without which the loop would not compile.
  for (const char* value : {"   ", static_cast<const char*>(nullptr)}) {
    ScopedEnv file("KELVO_DARSK_TOKEN_HISTOGRAM_FILE", value);
    rt.maybe_log_generated_token_histogram(std::vector<int32_t>{5});
  }
  // One event for each of the two passes above; the call made while switched off added none.
  EXPECT_EQ(events_.size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(file_));
}

// A successful final realtime decode logs its ids; a partial one does not.
TEST_F(DraftDecodingHistogram, FinalDecodeLogsItsIds) {
  DecodingModel m(true);
  ScopedEnv on("KELVO_DARSK_LOG_TOKEN_HISTOGRAM", "1");
  ScopedEnv file("KELVO_DARSK_TOKEN_HISTOGRAM_FILE", file_.c_str());
  // 8 rows leave room for 4 ids after the prompt, but the third scripted one is the end marker, so
  // the decode stops after 45 and 46.
  m.append(DecodingModel::script_rows(4, {45, 46, kEos}, 8));
  const auto p = unsigned_prompt(kPrompt);
  ASSERT_FALSE(m.rt().decode_realtime_audio_embeddings_step(100, p, false).error.has_value());
  EXPECT_TRUE(events_.empty());
  // Decodes the same audio again as the final step. The log must hold the full list of ids,
  // including those the partial step had already produced.
  ASSERT_FALSE(m.rt().decode_realtime_audio_embeddings_step(100, p, true).error.has_value());
  ASSERT_EQ(events_.size(), 1u);
  // The closing quote and brace are part of the search, so the list has to end at 46 and the end
  // marker cannot have been logged.
  EXPECT_NE(file_text().find(R"("ids":"45,46"})"), std::string::npos) << file_text();
}

}  // namespace
}  // namespace mlx_voxtral_realtime::darsk_backend
