// Once-read switches, one process per case: CTest starts this binary with the case's
// environment (see this library's CMakeLists.txt) and KELVO_TEST_SWITCH_CASE naming the case.
// Each case also changes the environment after the first read and checks nothing moves.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "mlx_voxtral_realtime/darsk_backend/switches.h"

namespace mlx_voxtral_realtime::darsk_backend::switches {
namespace {

bool is_case(const char* name) {
  const char* v = std::getenv("KELVO_TEST_SWITCH_CASE");
  return v != nullptr && std::string(v) == name;
}

#define REQUIRE_CASE(name) \
  if (!is_case(name)) GTEST_SKIP() << "runs only as the CTest entry of case " name

// Sets every variable of the native chain to `value`, after the first reads.
void flip_environment(const char* value) {
  for (const char* name :
       {"KELVO_DARSK_NATIVE_DECODER", "KELVO_DARSK_NATIVE_DECODER_LAYER_STEP", "KELVO_DARSK_NATIVE_DECODER_LOGITS",
        "KELVO_DARSK_NATIVE_DECODER_LIVE", "KELVO_DARSK_NATIVE_DECODER_MULTI_TOKEN",
        "KELVO_DARSK_NATIVE_DECODER_EMBEDDING", "KELVO_DARSK_MMAP_WEIGHTS", "KELVO_DARSK_FINAL_DRAFT_VERIFY_TOKENS",
        "KELVO_DARSK_NATIVE_DECODER_SESSION_DTYPE", "KELVO_DARSK_PROFILE_DECODER_STAGE_SPLIT"}) {
    ::setenv(name, value, 1);
  }
}

TEST(SwitchProcess, defaults) {
  REQUIRE_CASE("defaults");
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(mmap_weights_mode(), MmapWeightsMode::AutoExisting);
    // Linux: the native plan path, ring cache and host-looped generation read as on.
    EXPECT_TRUE(native_decoder_enabled());
    EXPECT_TRUE(native_decoder_live_enabled());
    EXPECT_TRUE(native_decoder_prebind_enabled());
    EXPECT_TRUE(native_decoder_embedding_enabled());
    EXPECT_TRUE(native_decoder_fused_token_enabled());
    EXPECT_TRUE(native_decoder_multi_token_enabled());
    EXPECT_FALSE(native_decoder_chained_multi_token_enabled());
    EXPECT_TRUE(native_decoder_spec_pad_enabled());  // runs of pads verified in one pass
    EXPECT_TRUE(native_decoder_prewarm_enabled());  // and with it the draft backend's warm start
    EXPECT_TRUE(native_decoder_ring_cache_enabled());
    EXPECT_TRUE(native_decoder_attention_enabled());
    EXPECT_FALSE(native_metal_available());
    EXPECT_EQ(native_decoder_session_dtype(), kelvo_mlx::DType::Float16);
    EXPECT_TRUE(gpu_token_q4_embedding_enabled());
    EXPECT_TRUE(gpu_pending_token_cache_enabled());
    EXPECT_TRUE(final_draft_verify_mxfp8_enabled());
    EXPECT_EQ(final_draft_verify_tokens(), 16u);
    EXPECT_EQ(speculative_pad_decode_tokens(), 16u);
    EXPECT_EQ(speculative_pad_token_id_override(), std::nullopt);
    EXPECT_EQ(decode_async_eval_interval(), 3u);
    EXPECT_EQ(decoder_cache_eval_interval(), std::nullopt);
    EXPECT_EQ(decoder_layer_eval_interval(), std::nullopt);
    EXPECT_TRUE(realtime_incremental_encoder_enabled());
    EXPECT_TRUE(fold_decoder_ada_into_ffn_norm_enabled());
    EXPECT_TRUE(segment_realtime_audio_embeddings_enabled());
    EXPECT_FALSE(eval_realtime_audio_embeddings_each_append_enabled());
    EXPECT_FALSE(clear_cache_each_step_enabled());
    flip_environment("1");
  }
}

// Set off, speculative pad decoding stays off; the path it rides on does not depend on it. Set on
// without multi-token generation, it is off.
TEST(SwitchProcess, spec_pad_off) {
  REQUIRE_CASE("spec_pad_off");  // KELVO_DARSK_NATIVE_DECODER_SPEC_PAD=0
  for (int round = 0; round < 2; ++round) {
    EXPECT_FALSE(native_decoder_spec_pad_enabled());
    EXPECT_TRUE(native_decoder_multi_token_enabled());
    flip_environment("1");
  }
}

TEST(SwitchProcess, spec_pad_without_multi_token) {
  REQUIRE_CASE("spec_pad_without_multi_token");  // ..._SPEC_PAD=1, ..._MULTI_TOKEN=0
  EXPECT_FALSE(native_decoder_multi_token_enabled());
  EXPECT_FALSE(native_decoder_spec_pad_enabled());
}

TEST(SwitchProcess, live_alone) {
  REQUIRE_CASE("live_alone");  // KELVO_DARSK_NATIVE_DECODER_LIVE=1 with KELVO_DARSK_NATIVE_DECODER=0
  EXPECT_FALSE(native_decoder_layer_step_enabled());
  EXPECT_FALSE(native_decoder_logits_enabled());
  EXPECT_FALSE(native_decoder_live_enabled());
  EXPECT_FALSE(native_decoder_attention_enabled());
}

TEST(SwitchProcess, live_chain) {
  // The full chain with MULTI_TOKEN=1 and EMBEDDING=0, DISABLE_RING_CACHE=off.
  REQUIRE_CASE("live_chain");
  for (int round = 0; round < 2; ++round) {
    EXPECT_TRUE(native_decoder_live_enabled());
    EXPECT_TRUE(native_decoder_embedding_enabled()) << "MULTI_TOKEN turns embedding on despite EMBEDDING=0";
    EXPECT_TRUE(native_decoder_fused_token_enabled());
    EXPECT_TRUE(native_decoder_multi_token_enabled());
    EXPECT_FALSE(native_decoder_chained_multi_token_enabled());
    EXPECT_TRUE(native_decoder_ring_cache_enabled());
    EXPECT_TRUE(native_decoder_attention_enabled());
    EXPECT_TRUE(native_decoder_prebind_enabled()) << "unset reads as on";
    flip_environment("0");
  }
}

TEST(SwitchProcess, parts_off) {
  // LIVE unset, EMBEDDING=0, PREBIND=no: a switch set off turns it and its dependants off.
  REQUIRE_CASE("parts_off");
  EXPECT_TRUE(native_decoder_live_enabled());
  EXPECT_FALSE(native_decoder_embedding_enabled());
  EXPECT_FALSE(native_decoder_multi_token_enabled()) << "needs the embedding step";
  EXPECT_TRUE(native_decoder_fused_token_enabled());
  EXPECT_FALSE(native_decoder_prebind_enabled());
}

TEST(SwitchProcess, live_off) {
  REQUIRE_CASE("live_off");  // KELVO_DARSK_NATIVE_DECODER_LIVE=0
  EXPECT_TRUE(native_decoder_enabled());
  EXPECT_TRUE(native_decoder_layer_step_enabled());
  EXPECT_FALSE(native_decoder_live_enabled());
  EXPECT_FALSE(native_decoder_prebind_enabled());
  EXPECT_FALSE(native_decoder_fused_token_enabled());
  EXPECT_FALSE(native_decoder_multi_token_enabled());
  EXPECT_FALSE(native_decoder_ring_cache_enabled());
}

TEST(SwitchProcess, stage_split) {
  // The chain, MULTI_TOKEN=1, CHAINED_MULTI_TOKEN=1, both profiling switches on.
  REQUIRE_CASE("stage_split");
  EXPECT_TRUE(decoder_stage_split_profiling_enabled());
  EXPECT_FALSE(native_decoder_multi_token_enabled());
  EXPECT_FALSE(native_decoder_chained_multi_token_enabled());
  EXPECT_TRUE(native_decoder_embedding_enabled());
  EXPECT_TRUE(native_decoder_fused_token_enabled());
  EXPECT_FALSE(native_decoder_ring_cache_enabled()) << "DISABLE_RING_CACHE=yes";
}

TEST(SwitchProcess, values) {
  REQUIRE_CASE("values");
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(mmap_weights_mode(), MmapWeightsMode::Disabled);                 // "OFF"
    EXPECT_EQ(native_decoder_session_dtype(), kelvo_mlx::DType::Float32);     // "FLOAT32"
    EXPECT_EQ(final_draft_verify_tokens(), 100u);                             // "100"
    EXPECT_EQ(speculative_pad_decode_tokens(), std::nullopt);                 // "1"
    EXPECT_EQ(speculative_pad_token_id_override(), 0);                        // "-0"
    EXPECT_EQ(decode_async_eval_interval(), std::nullopt);                    // "0"
    EXPECT_FALSE(eval_decoder_cache_each_token_enabled());                    // " yes"
    EXPECT_EQ(decoder_cache_eval_interval(), std::nullopt);                   // "0"
    EXPECT_EQ(decoder_layer_eval_interval(), 4u);                             // "4"
    EXPECT_FALSE(realtime_incremental_encoder_enabled());                     // "true"
    EXPECT_FALSE(gpu_token_q4_embedding_enabled());                           // "No"
    EXPECT_TRUE(native_decoder_attention_enabled());                          // ATTENTION=on alone
    EXPECT_FALSE(native_decoder_enabled());                                   // "0"
    flip_environment("1");
    ::setenv("KELVO_DARSK_NATIVE_DECODER_SESSION_DTYPE", "f16", 1);
  }
}

TEST(SwitchProcess, intervals) {
  REQUIRE_CASE("intervals");
  EXPECT_TRUE(eval_decoder_cache_each_token_enabled());  // "yes"
  EXPECT_EQ(decoder_cache_eval_interval(), 1u);          // "abc" falls back to each token
  EXPECT_EQ(decode_async_eval_interval(), 3u);           // "abc"
  EXPECT_EQ(final_draft_verify_tokens(), 5u);            // "+5"
  EXPECT_EQ(speculative_pad_decode_tokens(), std::nullopt);  // "-4"
  EXPECT_EQ(speculative_pad_token_id_override(), std::nullopt);  // "2147483648"
  EXPECT_EQ(mmap_weights_mode(), MmapWeightsMode::AutoExisting);  // "maybe"
}

}  // namespace
}  // namespace mlx_voxtral_realtime::darsk_backend::switches
