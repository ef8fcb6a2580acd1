// The MLX-graph text decoder against the double-precision reference: one pass, incremental
// decoding under concat, ring and emulated-window caches, the delay multiplier and its caches,
// head geometry, and every failure leaving the caller's caches as they were.
#include <gtest/gtest.h>

#include <functional>

#include "decoder_test_support.h"

namespace mlx_voxtral_realtime::darsk_backend {
namespace {

using draft_test::DecoderHarness;
using draft_test::DecoderReference;
namespace ts = kelvo_testsupport;

// This value is also spelled out in the cache keys expected below, as the 6 in "1:64:6:Float32",
// so the two have to change together.
constexpr uint64_t kDelay = 6;

// Makes separate cache lists that a test can damage while the originals stay fit for decoding. The
// clone result is dereferenced unchecked, so the input must be valid caches.
std::vector<DecoderKvCache> clones(const std::vector<DecoderKvCache>& caches) {
  std::vector<DecoderKvCache> out;
  for (const auto& c : caches) out.push_back(*clone_decoder_kv_cache(c));
  return out;
}

TEST(DraftDecoderStack, OnePassMatchesReference) {
  struct Case {
    const char* name;
    std::vector<int> without_ada_down;
    uint64_t delay;
  };
  // Delay 0 is a real case and not a way to turn the multiplier off: the cosine half of its
  // embedding is all ones, so the layers are still scaled. A layer without ada_down has no
  // multiplier at all.
  const std::vector<Case> cases = {
      {"plain", {}, kDelay},
      {"layer 1 without ada_down", {1}, kDelay},
      {"delay 0", {}, 0},
  };
  for (const Case& c : cases) {
    ts::TinyDraftModelOptions o;
    o.decoder_layers_without_ada_down = c.without_ada_down;
    DecoderHarness h(o);
    const auto ids = DecoderHarness::tokens(12);
    auto out = h.run(ids, 0, nullptr, c.delay);
    ASSERT_TRUE(out.ok()) << c.name << ": " << out.error().to_string();
    EXPECT_EQ(out->probe.hidden_shape, (std::vector<int32_t>{12, 64}));
    EXPECT_EQ(out->probe.normed_shape, (std::vector<int32_t>{12, 64}));
    EXPECT_EQ(out->probe.logits_shape, (std::vector<int32_t>{12, 64}));
    // The probe holds the first 16 of the 64 logits of each row, while the ids are taken over the
    // full width.
    EXPECT_EQ(out->probe.probe_shape, (std::vector<int32_t>{12, 16}));
    EXPECT_EQ(out->layers_ran, 2u);
    ASSERT_EQ(out->caches.size(), 2u);
    EXPECT_EQ(out->caches[0].cached_tokens, 12u);
    const auto ref = h.reference().logits(h.reference_rows(ids), c.delay);
    DecoderHarness::expect_matches(*out, ref, 0, c.name);
    // The model must say different things at different positions, or equality proves little.
    EXPECT_GE(DecoderHarness::distinct(out->probe.next_token_ids), 3u) << c.name;
  }
}

TEST(DraftDecoderStack, DelayAndMissingAdaChangeTheOutput) {
  DecoderHarness h;
  const auto ids = DecoderHarness::tokens(6);
  auto six = h.run(ids, 0, nullptr, kDelay);
  auto zero = h.run(ids, 0, nullptr, 0);
  ASSERT_TRUE(six.ok() && zero.ok());
  double diff = 0;
  // Looks for the largest gap between the two runs. Two outputs that each lie within the tolerance
  // of one reference can differ by at most twice the tolerance, so a gap above three times it
  // cannot be rounding.
  for (size_t i = 0; i < six->probe.probe_logits.size(); ++i) {
    diff = std::max(diff,
                    std::abs(static_cast<double>(six->probe.probe_logits[i] - zero->probe.probe_logits[i])));
  }
  EXPECT_GT(diff, 3 * draft_test::kLogitTolerance);  // the multiplier is applied at delay 0 too
  // Both delays are cached side by side.
  EXPECT_TRUE(h.runtime().ada_multiplier_cache.contains("0:64:6:Float32"));
  EXPECT_TRUE(h.runtime().ada_multiplier_cache.contains("1:64:0:Float32"));
  EXPECT_TRUE(h.runtime().derived_array_cache.contains("folded_ffn_norm:1:64:6:Float32"));
}

// Shared stepping loop for the concat and ring tests. Each step takes the caches returned by the
// step before, so an error in cache contents or rotary position shows up as a mismatch at a later
// position.
class DraftDecoderIncremental : public ::testing::Test {
 protected:
  // Prefill `prefill` rows, then `steps` single rows; each step checked against the reference
  // over all positions so far (with `window`, the reference's sliding window).
  void run_single_steps(DecoderHarness& h, size_t prefill, size_t steps, std::optional<uint64_t> ring_window,
                        std::optional<uint64_t> reference_window, const std::string& what) {
    const auto ids = DecoderHarness::tokens(static_cast<int>(prefill + steps), 5);
    // One reference pass over the whole sequence serves the prefill and the steps: the pass is
    // causal, so row p does not depend on the rows after it.
    const auto ref = h.reference().logits(h.reference_rows(ids), kDelay, reference_window);
    auto out = h.run({ids.begin(), ids.begin() + static_cast<ptrdiff_t>(prefill)}, 0, nullptr, kDelay, 0,
                     ring_window);
    ASSERT_TRUE(out.ok()) << out.error().to_string();
    DecoderHarness::expect_matches(*out, ref, 0, what + " prefill");
    std::vector<DecoderKvCache> caches = std::move(out->caches);
    std::vector<int32_t> step_ids;
    for (size_t p = prefill; p < prefill + steps; ++p) {
      // A full ring holds W positions whatever the position: the offset counts those dropped.
      const uint64_t offset = p - caches[0].cached_tokens;
      auto step = h.run({ids[p]}, p, &caches, kDelay, offset, ring_window);
      ASSERT_TRUE(step.ok()) << what << ": " << step.error().to_string();
      DecoderHarness::expect_matches(*step, ref, p, what);
      // The ids are collected to show that the steps do not all predict the same token, in which
      // case the id comparison would prove little.
      step_ids.push_back(step->probe.next_token_ids[0]);
      caches = std::move(step->caches);
    }
    EXPECT_GE(DecoderHarness::distinct(step_ids), 3u) << what;
    last_caches_ = std::move(caches);
  }

  // Caches after the last step, left here so that a test can check their length and ring state
  // once the loop has finished.
  std::vector<DecoderKvCache> last_caches_;
};

TEST_F(DraftDecoderIncremental, ConcatCachesEqualOnePass) {
  DecoderHarness h;
  // 7 prefilled rows and 9 steps make the 16 cached positions checked below. A ring_capacity of 0
  // marks a cache that grows by concatenation.
  run_single_steps(h, 7, 9, std::nullopt, std::nullopt, "concat");
  EXPECT_EQ(last_caches_[1].cached_tokens, 16u);
  EXPECT_EQ(last_caches_[1].ring_capacity, 0u);

  // The same positions in one pass give the same ids as the steps did.
  const auto ids = DecoderHarness::tokens(16, 5);
  auto one = h.run(ids, 0, nullptr, kDelay);
  ASSERT_TRUE(one.ok());
  const auto ref = h.reference().logits(h.reference_rows(ids), kDelay);
  DecoderHarness::expect_matches(*one, ref, 0, "one pass");
}

TEST_F(DraftDecoderIncremental, Mxfp8StepsEqualOnePass) {
  // The reference reads 4-bit weights only: here the single rows are held against one pass.
  ts::TinyDraftModelOptions o;
  // With these weights the harness loads no reference, so h.reference() and h.reference_rows()
  // must not be called in this test.
  o.quantization = ts::TinyDraftModelOptions::Quantization::Mxfp8;
  DecoderHarness h(o);
  const auto ids = DecoderHarness::tokens(12, 3);
  auto one = h.run(ids, 0, nullptr, kDelay);
  ASSERT_TRUE(one.ok()) << one.error().to_string();
  EXPECT_GE(DecoderHarness::distinct(one->probe.next_token_ids), 3u);
  auto out = h.run({ids.begin(), ids.begin() + 4}, 0, nullptr, kDelay);
  ASSERT_TRUE(out.ok());
  auto caches = std::move(out->caches);
  for (size_t p = 4; p < ids.size(); ++p) {
    // The offset keeps its default of 0 because a concat cache drops nothing: at position p it
    // holds exactly p positions.
    auto step = h.run({ids[p]}, p, &caches, kDelay);
    ASSERT_TRUE(step.ok()) << step.error().to_string();
    EXPECT_EQ(step->probe.next_token_ids[0], one->probe.next_token_ids[p]) << p;
    for (size_t i = 0; i < 16; ++i) {
      // The one-pass probe is flat with 16 values per row, so row p starts at p * 16; the first
      // step, p = 4, is compared with values 64 to 79.
      EXPECT_NEAR(step->probe.probe_logits[i], one->probe.probe_logits[p * 16 + i],
                  draft_test::kLogitTolerance);
    }
    caches = std::move(step->caches);
  }
}

TEST_F(DraftDecoderIncremental, WrappingRingEqualsWindowedReference) {
  DecoderHarness h;
  // The 5 prefilled rows leave the ring partly empty, and the 11 steps then fill it and go round.
  // The ring is full from position 8 on, and by the last step, p = 15, the offset has grown to 7.
  run_single_steps(h, 5, 11, 8, 8, "ring of 8");
  EXPECT_EQ(last_caches_[0].ring_capacity, 8u);
  EXPECT_EQ(last_caches_[0].cached_tokens, 8u);
  EXPECT_EQ(last_caches_[0].write_slot, 0u);  // 16 positions through 8 slots
}

TEST_F(DraftDecoderIncremental, EmulatedWindowEqualsWindowedReference) {
  constexpr uint64_t kW = 6;
  DecoderHarness h;
  // The window is set on the runtime and not passed to run(), so the caches stay concat-grown. A
  // multi-row call is then limited by its mask, and a single-row call by trimming the caches
  // beforehand.
  h.runtime().decode.emulated_decoder_window = kW;
  const auto ids = DecoderHarness::tokens(16, 9);
  const auto ref = h.reference().logits(h.reference_rows(ids), kDelay, kW);
  auto out = h.run({ids.begin(), ids.begin() + 5}, 0, nullptr, kDelay);
  ASSERT_TRUE(out.ok());
  DecoderHarness::expect_matches(*out, ref, 0, "prefill");
  std::vector<DecoderKvCache> caches = std::move(out->caches);
  // Three rows at once over the cache: the mask applies the window.
  auto block = h.run({ids.begin() + 5, ids.begin() + 8}, 5, &caches, kDelay);
  ASSERT_TRUE(block.ok()) << block.error().to_string();
  // The block covers positions 5 to 7 on top of 5 cached ones. With a window of 6, row 7 may see
  // only positions 2 to 7 although the cache reaches back to 0, so an unmasked pass would differ
  // from the reference.
  DecoderHarness::expect_matches(*block, ref, 5, "multi-row block");
  caches = std::move(block->caches);
  uint64_t offset = 0;
  std::vector<int32_t> step_ids;
  for (size_t p = 8; p < ids.size(); ++p) {
    // The trim changes the caches in place, so the length has to be read first to know how many
    // positions are dropped.
    const uint64_t before = caches[0].cached_tokens;
    // Trimming to kW - 1 leaves room for the new row itself, which completes the window of 6. At p
    // = 8 the cache shrinks from 8 to 5 and the offset becomes 3; at p = 9 it shrinks from 6 to 5
    // and the offset becomes 4. Offset plus cached length must equal p, or the row would be
    // rotated for the wrong position.
    ASSERT_TRUE(left_trim_decoder_caches_to_window(caches, kW - 1, h.stream()).ok());
    offset += before - caches[0].cached_tokens;
    auto step = h.run({ids[p]}, p, &caches, kDelay, offset);
    ASSERT_TRUE(step.ok()) << step.error().to_string();
    DecoderHarness::expect_matches(*step, ref, p, "trimmed single row");
    step_ids.push_back(step->probe.next_token_ids[0]);
    caches = std::move(step->caches);
  }
  // The last step appended its row to the 5 kept positions and nothing trims afterwards, hence 6
  // and not 5.
  EXPECT_EQ(caches[0].cached_tokens, kW);
  EXPECT_GE(DecoderHarness::distinct(step_ids), 3u);
}

TEST(DraftDecoderLayers, InputRowsAndProbe) {
  DecoderHarness h;
  auto& rt = h.runtime();
  const auto& s = h.stream();
  // Past the last audio row, and with audio that is not 2-D, the row is the embedding alone.
  auto past = decoder_token_embedding_with_audio_row(rt, 9, h.audio(), draft_test::kAudioRows, s);
  // A one-dimensional array asked for row 0, which would be in range if the array had rows, so the
  // shape alone decides that no audio is added.
  auto flat_audio = *kelvo_mlx::Array::zeros({64}, kelvo_mlx::DType::Float32, s);
  auto no_audio = decoder_token_embedding_with_audio_row(rt, 9, flat_audio, 0, s);
  ASSERT_TRUE(past.ok() && no_audio.ok());
  EXPECT_EQ(past->shape(), (std::vector<int32_t>{1, 64}));
  EXPECT_EQ(*past->dtype(), kelvo_mlx::DType::Float32);
  const auto a = *diag_host_f32(*past, s);
  const auto b = *diag_host_f32(*no_audio, s);
  const auto expected = h.reference().input_row(9, nullptr);
  for (size_t i = 0; i < 64; ++i) {
    EXPECT_EQ(a[i], b[i]);
    EXPECT_NEAR(a[i], expected[i], 1e-7);
  }
  // The row made from a token held on the device is the same, bit for bit, so decoding from a
  // device-held token continues exactly where host-fed decoding would.
  auto embedding = *rt.load_quantized_embedding();
  for (int32_t token : {0, 33, 63}) {
    // 47 is the last audio row and 48 the first position past it, so both sides of the boundary
    // are covered, along with the first and last token ids, 0 and 63.
    for (uint64_t position : {uint64_t{0}, uint64_t{47}, uint64_t{48}}) {
      auto held = *kelvo_mlx::Array::from_i32_slice({token}, {1});
      auto device = embedding.lookup_gpu_token_with_audio_row(held, h.audio(), position, s);
      auto host = decoder_token_embedding_with_audio_row(rt, token, h.audio(), position, s);
      ASSERT_TRUE(device.ok() && host.ok());
      EXPECT_EQ(*diag_host_f32(*device, s), *diag_host_f32(*host, s)) << token << " at " << position;
    }
  }
  // 64 is the first id outside the vocabulary of 64. It must come back as an error and not read
  // past the embedding table.
  auto bad = decoder_token_embedding_with_audio_row(rt, 64, h.audio(), 0, s);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string(), "token id out of range: 64");

  // Without the probe flag nothing of the logits is read but the ids.
  auto out = decoder_layers_logits_from_hidden_with_cache(rt, 2, h.rows({3, 4, 5}, 0), nullptr, kDelay, 0,
                                                          std::nullopt, false, s);
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(out->probe.probe_shape.empty());
  EXPECT_TRUE(out->probe.probe_logits.empty());
  EXPECT_EQ(out->probe.next_token_ids.size(), 3u);

  // The device variant gives the same ids without reading them.
  std::vector<DecoderKvCache> caches = std::move(out->caches);
  // Both calls start from the same three cached positions: run() takes the list through a pointer
  // to const and returns the grown caches separately, so the host call leaves them usable for the
  // device call.
  auto host = h.run({6}, 3, &caches, kDelay);
  auto device = decoder_layers_logits_arrays_from_hidden_with_cache(rt, 2, h.rows({6}, 3), caches, kDelay, 0,
                                                                    std::nullopt, s);
  ASSERT_TRUE(host.ok() && device.ok());
  EXPECT_EQ(*device->arrays.next_token_ids.to_vec_i32(), host->probe.next_token_ids);
  EXPECT_EQ(device->arrays.logits_shape, (std::vector<int32_t>{1, 64}));
  EXPECT_EQ(device->caches[1].cached_tokens, 4u);
}

TEST(DraftDecoderLayers, MultiplierDetails) {
  EXPECT_EQ(decoder_ada_multiplier_key(3, 3072, 6, kelvo_mlx::DType::BFloat16), "3:3072:6:BFloat16");
  // At delay 0 every cosine is 1 and every sine is 0, so a width of 6 gives three ones and then
  // three zeros, which fixes the order of the halves.
  const auto zero = decoder_delay_embedding(6, 0);
  EXPECT_EQ(zero, (std::vector<float>{1, 1, 1, 0, 0, 0}));  // cosines first
  // Width 5 has halves of 2: cosines at 0 and 1, sines at 2 and 3, and a zero filling index 4. The
  // second frequency is 10000 to the power -1/2, or 0.01, so index 1 is the cosine of 0.07.
  const auto odd = decoder_delay_embedding(5, 7);
  ASSERT_EQ(odd.size(), 5u);
  EXPECT_FLOAT_EQ(odd[0], std::cos(7.0f));
  EXPECT_FLOAT_EQ(odd[2], std::sin(7.0f));
  EXPECT_FLOAT_EQ(odd[1], std::cos(std::pow(10000.0f, -0.5f) * 7.0f));
  EXPECT_EQ(odd[4], 0.0f);

  ts::TinyDraftModelOptions o;
  o.decoder_layers_without_ada_down = {0};
  DecoderHarness h(o);
  auto& rt = h.runtime();
  // A layer without ada_down is a success holding no value, not an error, so callers have to check
  // both the result and the optional inside it.
  auto none = decoder_ada_multiplier(rt, 0, 64, kDelay, kelvo_mlx::DType::Float32, h.stream());
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  // A width the layer's ada_down does not take.
  auto narrow = decoder_ada_multiplier(rt, 1, 32, kDelay, kelvo_mlx::DType::Float32, h.stream());
  ASSERT_FALSE(narrow.ok());
  EXPECT_EQ(narrow.error().to_string(), "decoder layer 1 ada_down shape mismatch: [8, 64]");
  ASSERT_TRUE(h.run({1, 2}, 0, nullptr, kDelay).ok());
  EXPECT_FALSE(rt.ada_multiplier_cache.contains("0:64:6:Float32"));
  EXPECT_FALSE(rt.derived_array_cache.contains("folded_ffn_norm:0:64:6:Float32"));
  EXPECT_TRUE(rt.ada_multiplier_cache.contains("1:64:6:Float32"));
  EXPECT_TRUE(rt.derived_array_cache.contains("folded_ffn_norm:1:64:6:Float32"));
  // Both caches survive a reset and are emptied by a load.
  rt.reset_realtime_state();
  // One entry each, for layer 1 at delay 6: layer 0 has nothing to store, and the failed call with
  // width 32 left nothing behind.
  EXPECT_EQ(rt.ada_multiplier_cache.size(), 1u);
  EXPECT_EQ(rt.derived_array_cache.size(), 1u);
  ASSERT_TRUE(rt.load().ok());
  EXPECT_TRUE(rt.ada_multiplier_cache.empty());
  EXPECT_TRUE(rt.derived_array_cache.empty());
}

TEST(DraftDecoderGeometry, HeadGeometryTable) {
  using config::ModelConfigSummary;
  auto with = [](std::optional<uint64_t> heads, std::optional<uint64_t> kv, std::optional<uint64_t> hd) {
    ModelConfigSummary s;
    s.n_heads = heads;
    s.n_kv_heads = kv;
    s.head_dim = hd;
    return std::optional<ModelConfigSummary>(s);
  };
  // Exactly one of expected and error is set in each row; the loop below picks its checks by
  // whether expected has a value.
  struct Case {
    std::optional<ModelConfigSummary> summary;
    int32_t q_dim, k_dim;
    std::optional<DecoderHeadGeometry> expected;
    const char* error;
  };
  // Without a summary head_dim is 128 and the head counts are quotients: 4096 / 128 = 32 and 1024
  // / 128 = 8. Division truncates, so 3136 gives 24 heads, and the mismatch is found because 24 *
  // 128 is 3072. A given head count sets head_dim instead, 64 / 4 = 16, except that a count of 0
  // falls back to 128 and does not divide. An explicit 0 is kept and rejected, not replaced by a
  // default.
  const std::vector<Case> cases = {
      {std::nullopt, 4096, 1024, DecoderHeadGeometry{32, 8, 128}, nullptr},
      {std::nullopt, 3072 + 64, 1024, std::nullopt,
       "decoder attention shape mismatch: q_dim=3136, k_dim=1024, n_heads=24, n_kv_heads=8, head_dim=128"},
      {std::nullopt, 64, 32, std::nullopt,
       "invalid decoder attention dims: q_dim=64, k_dim=32, n_heads=0, n_kv_heads=0, head_dim=128"},
      {with(4, 2, std::nullopt), 64, 32, DecoderHeadGeometry{4, 2, 16}, nullptr},  // q_dim / n_heads
      {with(std::nullopt, std::nullopt, 16), 64, 32, DecoderHeadGeometry{4, 2, 16}, nullptr},
      {with(std::nullopt, std::nullopt, std::nullopt), 256, 128, DecoderHeadGeometry{2, 1, 128}, nullptr},
      {with(0, 2, std::nullopt), 256, 128, std::nullopt,
       "invalid decoder attention dims: q_dim=256, k_dim=128, n_heads=0, n_kv_heads=2, head_dim=128"},
      {with(4, 2, 0), 64, 32, std::nullopt,
       "invalid decoder attention dims: q_dim=64, k_dim=32, n_heads=4, n_kv_heads=2, head_dim=0"},
      {with(4, 3, 16), 64, 32, std::nullopt,
       "decoder attention shape mismatch: q_dim=64, k_dim=32, n_heads=4, n_kv_heads=3, head_dim=16"},
      {with(32, 8, 128), 4096, 1024, DecoderHeadGeometry{32, 8, 128}, nullptr},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    auto g = resolve_decoder_head_geometry(c.summary, c.q_dim, c.k_dim);
    if (c.expected) {
      ASSERT_TRUE(g.ok()) << i << ": " << g.error().to_string();
      EXPECT_EQ(g->n_heads, c.expected->n_heads) << i;
      EXPECT_EQ(g->n_kv_heads, c.expected->n_kv_heads) << i;
      EXPECT_EQ(g->head_dim, c.expected->head_dim) << i;
    } else {
      ASSERT_FALSE(g.ok()) << i;
      EXPECT_EQ(g.error().to_string(), c.error) << i;
    }
  }
  config::ModelConfigSummary theta;
  theta.rope_theta = 500.0f;
  EXPECT_EQ(decoder_rope_base(theta), 500.0f);
  // The default base equals the rope_theta the harness hands to the reference; if only one of them
  // changed, the two decoders would rotate differently.
  EXPECT_EQ(decoder_rope_base(std::nullopt), 1000000.0f);
}

TEST(DraftDecoderFailures, EachLeavesTheCallersCachesAsTheyWere) {
  DecoderHarness h;
  auto& rt = h.runtime();
  const auto& s = h.stream();
  const auto ids = DecoderHarness::tokens(8, 2);
  auto prefill = h.run({ids.begin(), ids.begin() + 4}, 0, nullptr, kDelay);
  ASSERT_TRUE(prefill.ok());
  std::vector<DecoderKvCache> caches = std::move(prefill->caches);
  auto ring_out = h.run({ids.begin(), ids.begin() + 4}, 0, nullptr, kDelay, 0, 8);
  ASSERT_TRUE(ring_out.ok());
  std::vector<DecoderKvCache> ring = std::move(ring_out->caches);
  std::vector<DecoderKvCache> short_list = clones(caches);
  short_list.pop_back();
  std::vector<DecoderKvCache> wrong_heads = clones(caches);
  // Key and value agree with each other and with the 4 cached tokens, so neither a length check
  // nor a comparison of the two can catch this; only the head axis is wrong, and only in layer 1.
  wrong_heads[1].k = *kelvo_mlx::Array::zeros({1, 4, 4, 16}, kelvo_mlx::DType::Float32, s);
  wrong_heads[1].v = *kelvo_mlx::Array::zeros({1, 4, 4, 16}, kelvo_mlx::DType::Float32, s);

  struct Case {
    std::string error;
    std::function<kelvo::Result<DecoderStackOutput>()> call;
  };
  // The calls are stored as lambdas and run one after another on the same lists, so damage done by
  // one failure would reach the later cases and the decoding at the end. Two rows are refused both
  // on ring caches and when a ring window is passed with concat caches.
  const std::vector<Case> cases = {
      {"decoder layer_count must be greater than zero",
       [&] {
         return decoder_layers_logits_from_hidden_with_cache(rt, 0, h.rows({1}, 4), &caches, kDelay, 0,
                                                             std::nullopt, true, s);
       }},
      {"decoder KV cache layer count mismatch: got 1, expected 2",
       [&] { return h.run({1}, 4, &short_list, kDelay); }},
      {"cached decoder attention expects one token, got hidden shape [2, 64]",
       [&] {
         return h.run({1, 2}, 4, &ring, kDelay);
       }},
      {"cached decoder attention expects one token, got hidden shape [2, 64]",
       [&] {
         return h.run({1, 2}, 4, &caches, kDelay, 0, 8);
       }},
      {"decoder KV cache shape mismatch: k=[1, 4, 4, 16], v=[1, 4, 4, 16], tokens=4",
       [&] { return h.run({1}, 4, &wrong_heads, kDelay); }},
      {"decoder hidden shape mismatch: [64]",
       [&] {
         auto flat = *h.rows({1}, 4).reshape({64}, s);
         return decoder_layers_logits_from_hidden_with_cache(rt, 2, std::move(flat), &caches, kDelay, 0,
                                                             std::nullopt, true, s);
       }},
  };
  for (const Case& c : cases) {
    auto r = c.call();
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error().to_string(), c.error);
  }
  // The caches still decode exactly as before the failures.
  EXPECT_EQ(caches[0].cached_tokens, 4u);
  EXPECT_EQ(ring[0].cached_tokens, 4u);
  EXPECT_EQ(ring[0].ring_capacity, 8u);
  // A reference without a window also serves the ring here: position 4 is the fifth, and a ring of
  // 8 has dropped nothing yet.
  const auto ref = h.reference().logits(h.reference_rows(ids), kDelay);
  auto next = h.run({ids[4]}, 4, &caches, kDelay);
  ASSERT_TRUE(next.ok());
  DecoderHarness::expect_matches(*next, ref, 4, "after failures");
  auto ring_next = h.run({ids[4]}, 4, &ring, kDelay, 0, 8);
  ASSERT_TRUE(ring_next.ok());
  DecoderHarness::expect_matches(*ring_next, ref, 4, "ring after failures");
}

TEST(DraftDecoderFailures, AdaDownWithoutAdaUp) {
  ts::TinyDraftModelOptions o;
  // Unlike a missing ada_down, which means no multiplier, a missing ada_up beside an ada_down is
  // an error. Layer 0 has been worked out by then, and its cached multiplier remains.
  o.decoder_layers_without_ada_up = {1};
  DecoderHarness h(o);
  auto r = h.run({1, 2}, 0, nullptr, kDelay);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "missing decoder layer 1 ada_up weight");
  EXPECT_TRUE(h.runtime().ada_multiplier_cache.contains("0:64:6:Float32"));  // kept
}

}  // namespace
}  // namespace mlx_voxtral_realtime::darsk_backend
