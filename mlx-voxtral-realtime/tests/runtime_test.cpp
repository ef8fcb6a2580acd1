// The runtime record: creation, loading (failure leaves nothing behind), the buffer-cache
// limit, plain arrays, decoder-cache invalidation, reset, and use across threads.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include <mlx/memory.h>

#include "mlx_voxtral_realtime/darsk_backend/runtime.h"
#include "mlx_voxtral_realtime_testsupport/tiny_draft_model.h"
#include "test_dir.h"

namespace mlx_voxtral_realtime::darsk_backend {
namespace {

namespace fs = std::filesystem;
using draft_test::TempDir;

// Checks the state a runtime exposes as it is built, loaded, invalidated and reset. The fixture
// writes a tiny model into its own directory and returns a runtime pointing there, with no weights
// read yet. Loading comes later, through load or on demand from the tensor loaders. Weights and
// their caches sit beside the per-session decode record, so a reset can clear one and keep the
// other. The tests read and set those fields directly instead of going through real decoding.
class RuntimeLifecycle : public ::testing::Test {
 protected:
  // The checks here are EXPECT because gtest's ASSERT macros need a function returning void. The
  // runtime refers to files under dir_, so it is usable only while the fixture exists.
  MlxRealtimeRuntime tiny_runtime() {
    auto info = kelvo_testsupport::write_tiny_draft_model(dir_.path());
    EXPECT_TRUE(info.ok());
    auto summary = config::read_model_config_summary(dir_ / "config.json");
    EXPECT_TRUE(summary.ok());
    return MlxRealtimeRuntime(info->weights_path, dir_ / "tekken.json", *summary);
  }

  TempDir dir_;
};

TEST_F(RuntimeLifecycle, NewHoldsOnlyTheConfiguration) {
  // No such file is ever written, so construction has to succeed without opening the path.
  MlxRealtimeRuntime runtime(dir_ / "nothing.safetensors", std::nullopt, std::nullopt);
  EXPECT_FALSE(runtime.weights_loaded());
  EXPECT_EQ(runtime.config.weights_path, dir_ / "nothing.safetensors");
  EXPECT_TRUE(runtime.linear_weights.empty());
  EXPECT_EQ(runtime.decode.ingest_calls, 0u);
  EXPECT_TRUE(runtime.decode.encoder_kv_caches.empty());
  EXPECT_FALSE(runtime.decode.decoder_cache.has_value());
}

TEST_F(RuntimeLifecycle, FailedLoadChangesNothingAndIsRetried) {
  MlxRealtimeRuntime bare(std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(bare.load().error().to_string(), "darsk backend requires a weights path");
  // The same text as from load: the array lookup goes through loading first and passes its error
  // on.
  EXPECT_EQ(bare.load_array("x").error().to_string(), "darsk backend requires a weights path");

  auto runtime = tiny_runtime();
  const fs::path real = *runtime.config.weights_path;
  // Renaming keeps the contents intact, so the missing path is the sole cause of failure and
  // moving it back makes the same runtime loadable.
  const fs::path aside = dir_ / "aside";
  fs::rename(real, aside);
  EXPECT_FALSE(runtime.load().ok());
  EXPECT_FALSE(runtime.weights_loaded());
  EXPECT_FALSE(runtime.load_array("decoder.norm.weight").ok());
  fs::rename(aside, real);
  // No explicit load here: asking for an array retries the load that failed above.
  auto norm = runtime.load_array("decoder.norm.weight");
  ASSERT_TRUE(norm.ok()) << norm.error().to_string();
  EXPECT_EQ(norm->shape(), std::vector<int32_t>{kelvo_testsupport::kTinyDecoderDim});
  EXPECT_TRUE(runtime.weights_loaded());
  EXPECT_EQ(runtime.load_array("decoder.nothing").error().to_string(), "missing tensor: decoder.nothing");
}

TEST_F(RuntimeLifecycle, CacheLimitIsReadAtEveryCall) {
  struct Case {
    const char* value;
    std::optional<uint64_t> expected;
  };
  // Blanks around the number and a leading plus are accepted. Text that does not parse, a negative
  // number and 2^64, one past the largest uint64_t, fall back to 128. An explicit 0 gives nullopt,
  // not the default.
  const std::vector<Case> cases = {{nullptr, 128}, {"", 128},  {"abc", 128}, {"-1", 128}, {"+", 128},
                                   {" 256 ", 256}, {"+64", 64}, {"0", std::nullopt},
                                   {"18446744073709551616", 128}};
  for (const Case& c : cases) {
    if (c.value) {
      ::setenv("KELVO_DARSK_CACHE_LIMIT_MB", c.value, 1);
    } else {
      ::unsetenv("KELVO_DARSK_CACHE_LIMIT_MB");
    }
    EXPECT_EQ(MlxRealtimeRuntime::mlx_cache_limit_mb(), c.expected) << (c.value ? c.value : "unset");
  }

  // load sets m MiB, saturating from 2^44 MiB.
  auto runtime = tiny_runtime();
  const size_t before = mlx::core::set_cache_limit(mlx::core::get_cache_memory() + (size_t{1} << 30));
  ::setenv("KELVO_DARSK_CACHE_LIMIT_MB", "3", 1);
  ASSERT_TRUE(runtime.load().ok());
  // set_cache_limit returns the previous limit, so this one call reads what load installed, 3 *
  // 2^20 = 3145728 bytes, and puts the old limit back.
  EXPECT_EQ(mlx::core::set_cache_limit(before), size_t{3} << 20);
  ::setenv("KELVO_DARSK_CACHE_LIMIT_MB", "17592186044416", 1);
  ASSERT_TRUE(runtime.load().ok());
  // 2^44 MiB is 2^64 bytes, which would wrap to 0 in 64 bits; the limit is clamped to the maximum
  // instead.
  EXPECT_EQ(mlx::core::set_cache_limit(before), SIZE_MAX);
  ::unsetenv("KELVO_DARSK_CACHE_LIMIT_MB");
  mlx::core::set_cache_limit(before);
}

TEST_F(RuntimeLifecycle, InvalidateCountsOnlyWhatItDrops) {
  auto runtime = tiny_runtime();
  runtime.invalidate_realtime_decoder_cache("first");
  // With no cache held the event is still recorded, but the reset counter stays.
  EXPECT_EQ(runtime.decode.decoder_cache_resets, 0u);
  EXPECT_EQ(runtime.decode.decoder_cache_last_event, "first");
  runtime.decode.decoder_cache.emplace();
  runtime.invalidate_realtime_decoder_cache("audio_embedding_dim_changed");
  EXPECT_FALSE(runtime.decode.decoder_cache.has_value());
  EXPECT_EQ(runtime.decode.decoder_cache_resets, 1u);
  EXPECT_EQ(runtime.decode.decoder_cache_last_event, "audio_embedding_dim_changed");
  // At the maximum, one more drop must leave the counter there instead of wrapping it to 0.
  runtime.decode.decoder_cache_resets = UINT64_MAX;
  runtime.decode.decoder_cache.emplace();
  runtime.invalidate_realtime_decoder_cache("x");
  EXPECT_EQ(runtime.decode.decoder_cache_resets, UINT64_MAX);
}

TEST_F(RuntimeLifecycle, ResetKeepsWeightsAndTheirCaches) {
  auto runtime = tiny_runtime();
  // Loads the weights on demand and leaves one entry in linear_weights, which must survive the
  // reset below.
  ASSERT_TRUE(runtime.load_quantized_linear("encoder.transformer_layers.0.attention.wq").ok());
  runtime.decode.decode_calls = 5;
  runtime.decode.encoder_total_us = 77;
  runtime.decode.mel_bins = 128;
  runtime.decode.last_decode_reason = "realtime_ingested";
  runtime.decode.decoder_cache.emplace();
  runtime.reset_realtime_state();
  EXPECT_EQ(runtime.decode.decode_calls, 0u);
  EXPECT_EQ(runtime.decode.encoder_total_us, 0u);
  EXPECT_EQ(runtime.decode.mel_bins, 0u);
  EXPECT_EQ(runtime.decode.last_decode_reason, "");
  EXPECT_FALSE(runtime.decode.decoder_cache.has_value());
  EXPECT_TRUE(runtime.weights_loaded());
  EXPECT_EQ(runtime.linear_weights.size(), 1u);
}

}  // namespace
}  // namespace mlx_voxtral_realtime::darsk_backend
