// The decoder under its once-read switches, one process per case: CTest starts this binary with
// the case's environment (this library's CMakeLists.txt) and KELVO_TEST_DECODER_CASE naming it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <numeric>
#include <string>

#include "decoder_test_support.h"
#include "mlx_voxtral_realtime/darsk_backend/switches.h"

namespace mlx_voxtral_realtime::darsk_backend {
namespace {

using draft_test::DecoderHarness;

constexpr uint64_t kDelay = 6;

// An unset variable yields nullptr, from which no std::string may be built. The null check also
// makes a plain run of this binary skip its tests rather than fail them.
bool is_case(const char* name) {
  const char* v = std::getenv("KELVO_TEST_DECODER_CASE");
  return v != nullptr && std::string(v) == name;
}

// GTEST_SKIP returns from the function it stands in, so this belongs directly in a test body,
// ahead of the switch checks that would fail under another case's environment. The name must be a
// string literal because it is pasted onto the message.
#define REQUIRE_CASE(name) \
  if (!is_case(name)) GTEST_SKIP() << "runs only as the CTest entry of case " name

// A prefill and single rows (concat, then a ring of 4 that wraps), each against the reference.
void expect_incremental_matches(DecoderHarness& h) {
  for (std::optional<uint64_t> window : {std::optional<uint64_t>(), std::optional<uint64_t>(4)}) {
    const auto ids = DecoderHarness::tokens(9, 1);
    const auto ref = h.reference().logits(h.reference_rows(ids), kDelay, window);
    auto out = h.run({ids.begin(), ids.begin() + 3}, 0, nullptr, kDelay, 0, window);
    ASSERT_TRUE(out.ok()) << out.error().to_string();
    DecoderHarness::expect_matches(*out, ref, 0, "prefill");
    auto caches = std::move(out->caches);
    for (size_t p = 3; p < ids.size(); ++p) {
      // The offset is the number of positions the cache no longer holds. With the ring of 4 it is
      // 0 at p = 4, 1 at p = 5 and 4 at p = 8; without a window the cache holds p positions and
      // the offset stays 0.
      auto step = h.run({ids[p]}, p, &caches, kDelay, p - caches[0].cached_tokens, window);
      ASSERT_TRUE(step.ok()) << step.error().to_string();
      DecoderHarness::expect_matches(*step, ref, p, window ? "ring" : "concat");
      caches = std::move(step->caches);
    }
  }
}

TEST(DecoderSwitchProcess, native_attention) {
  REQUIRE_CASE("native_attention");
  ASSERT_TRUE(switches::native_decoder_attention_enabled());
  DecoderHarness h;
  expect_incremental_matches(h);
}

TEST(DecoderSwitchProcess, profiling) {
  REQUIRE_CASE("profiling");
  ASSERT_TRUE(switches::decoder_op_profiling_enabled());
  ASSERT_TRUE(switches::native_decoder_attention_enabled());  // profiling takes precedence
  DecoderHarness h;
  expect_incremental_matches(h);
  const RuntimeDecodeState& d = h.runtime().decode;
  // The helper makes two passes, one per window setting, of 9 rows each: 3 in the prefill and 6 as
  // single steps, so 9 + 9 = 18. Changing its token count changes this number.
  EXPECT_EQ(d.decoder_profiled_tokens, 18u);  // one per input row made
  for (const auto* list : {&d.decoder_layer_total_us_by_layer, &d.decoder_attention_total_us_by_layer,
                           &d.decoder_qkv_total_us_by_layer, &d.decoder_attention_core_total_us_by_layer,
                           &d.decoder_wo_total_us_by_layer, &d.decoder_ffn_total_us_by_layer,
                           &d.decoder_ffn_gate_up_total_us_by_layer, &d.decoder_ffn_down_total_us_by_layer}) {
    // One entry per decoder layer, and the tiny model has two. The loop below indexes these lists
    // by layer and relies on that size.
    EXPECT_EQ(list->size(), 2u);
  }
  auto sum = [](const std::vector<uint64_t>& v) { return std::accumulate(v.begin(), v.end(), uint64_t{0}); };
  EXPECT_GT(d.decoder_layer_total_us, 0u);
  EXPECT_EQ(d.decoder_layer_total_us, sum(d.decoder_layer_total_us_by_layer));
  EXPECT_EQ(d.decoder_attention_total_us, sum(d.decoder_attention_total_us_by_layer));
  EXPECT_EQ(d.decoder_ffn_down_total_us, sum(d.decoder_ffn_down_total_us_by_layer));
  for (size_t l = 0; l < 2; ++l) {
    // Nested stages take no longer than the stage around them.
    EXPECT_LE(d.decoder_attention_total_us_by_layer[l], d.decoder_layer_total_us_by_layer[l]);
    EXPECT_LE(d.decoder_qkv_total_us_by_layer[l], d.decoder_attention_total_us_by_layer[l]);
    EXPECT_LE(d.decoder_ffn_total_us_by_layer[l], d.decoder_layer_total_us_by_layer[l]);
    EXPECT_LE(d.decoder_ffn_down_total_us_by_layer[l], d.decoder_ffn_total_us_by_layer[l]);
  }
  EXPECT_LE(d.decoder_layer_last_us, d.decoder_layer_total_us);
  EXPECT_LE(d.decoder_logits_last_us, d.decoder_logits_total_us);
  // The reset must clear the totals and the per-layer lists together, or the sums compared above
  // would no longer agree in the next session.
  h.runtime().reset_realtime_state();
  EXPECT_EQ(h.runtime().decode.decoder_layer_total_us, 0u);
  EXPECT_TRUE(h.runtime().decode.decoder_layer_total_us_by_layer.empty());
}

TEST(DecoderSwitchProcess, eval_intervals) {
  REQUIRE_CASE("eval_intervals");
  ASSERT_EQ(switches::decoder_cache_eval_interval(), std::optional<uint64_t>(1));
  ASSERT_EQ(switches::decoder_layer_eval_interval(), std::optional<uint64_t>(1));
  DecoderHarness h;
  expect_incremental_matches(h);
  // A fresh ring's buffers are not needed by the ids; interval 1 evaluates them anyway.
  auto out = h.run(DecoderHarness::tokens(3), 0, nullptr, kDelay, 0, 8);
  ASSERT_TRUE(out.ok());
  // Nothing has read these buffers since the run, so they can be available only because the run
  // evaluated them itself. The plain_ffn_norm case makes the same call and expects the opposite.
  for (const auto& c : out->caches) {
    EXPECT_TRUE(c.k.raw().is_available());
    EXPECT_TRUE(c.v.raw().is_available());
  }
}

TEST(DecoderSwitchProcess, plain_ffn_norm) {
  REQUIRE_CASE("plain_ffn_norm");
  ASSERT_FALSE(switches::fold_decoder_ada_into_ffn_norm_enabled());
  DecoderHarness h;
  expect_incremental_matches(h);
  // With folding off no folded norm is stored, while the multiplier itself is still cached under
  // layer, width, delay and dtype.
  EXPECT_TRUE(h.runtime().derived_array_cache.empty());
  EXPECT_TRUE(h.runtime().ada_multiplier_cache.contains("1:64:6:Float32"));
  // Unevaluated ring buffers stay lazy without the interval.
  auto out = h.run(DecoderHarness::tokens(3), 0, nullptr, kDelay, 0, 8);
  ASSERT_TRUE(out.ok());
  EXPECT_FALSE(out->caches[0].k.raw().is_available());
}

}  // namespace
}  // namespace mlx_voxtral_realtime::darsk_backend
