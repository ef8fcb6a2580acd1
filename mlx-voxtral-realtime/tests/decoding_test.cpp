// Decoding in the default switch state: the tokenizer operations, realtime decoding with reuse,
// the final verification pass, decode steps and diagnostics.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "decoding_test_support.h"
#include "mlx_voxtral_realtime/darsk_backend/speculative_verify.h"
#include "mlx_voxtral_realtime/darsk_backend/switches.h"

namespace mlx_voxtral_realtime::darsk_backend {
namespace {

using draft_test::DecodingModel;
using draft_test::kEos;
using draft_test::kPad;

const std::vector<int32_t> kPrompt = {1, 40, 41, 42};

// ---- Tokenizer

TEST(DraftDecodingTokenizer, EosIdAndText) {
  DecodingModel m(true);
  auto eos = m.rt().tokenizer_eos_id();
  ASSERT_TRUE(eos.ok()) << eos.error().to_string();
  EXPECT_EQ(*eos, std::optional<int32_t>(kEos));
  auto text = m.rt().decode_generated_token_ids({49, 50, 32, 2});
  ASSERT_TRUE(text.ok()) << text.error().to_string();
  EXPECT_EQ(*text, " hello world");
  auto empty = m.rt().decode_generated_token_ids({kPad, kEos});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "");
  auto bad = m.rt().decode_generated_token_ids({64});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().rfind("darsk tokenizer decode failed: ", 0), 0u) << bad.error().message();
}

TEST(DraftDecodingTokenizer, NoPathAndNegativeIds) {
  DecodingModel m(true, false);
  auto eos = m.rt().tokenizer_eos_id();
  ASSERT_TRUE(eos.ok());
  EXPECT_FALSE(eos->has_value());
  auto text = m.rt().decode_generated_token_ids({49});
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().message(), "darsk backend requires a Tekken tokenizer path");
  auto negative = m.rt().decode_generated_token_ids({5, -1, 7});
  ASSERT_FALSE(negative.ok());
  EXPECT_EQ(negative.error().message(), "generated token id out of range: -1");
  EXPECT_FALSE(m.rt().tokenizer.has_value());
}

// A tokenizer without its end token would let a decode run past the speech to its budget: the
// decode fails instead, naming the file.
TEST(DraftDecodingTokenizer, TekkenWithoutEndTokenIsAnError) {
  DecodingModel m(true);
  std::string json = kelvo_testsupport::tiny_tekken_json();
  const auto at = json.find("\"</s>\"");
  ASSERT_NE(at, std::string::npos);
  json.replace(at, 6, "\"</z>\"");
  std::ofstream(m.dir() / "tekken.json", std::ios::trunc) << json;
  const std::string error = (m.dir() / "tekken.json").string() +
                            ": tekken special token </s> not found: the decoder would not know where to stop";
  auto eos = m.rt().tokenizer_eos_id();
  ASSERT_FALSE(eos.ok());
  EXPECT_EQ(eos.error().to_string(), error);
  auto probe = m.realtime(kPrompt, DecodingModel::script_rows(4, {45, kEos, 46}, 10), 3);
  ASSERT_FALSE(probe.ok());
  EXPECT_EQ(probe.error().to_string(), error);
}

// ---- Realtime decoding on the scripted model

TEST(DraftDecodingScripted, ScriptedIdsAndTheEndIdStopTheDecode) {
  DecodingModel m(true);
  const std::vector<int32_t> script = {45, 46, 47, 48, kEos};
  const auto rows = DecodingModel::script_rows(kPrompt.size(), script, 12);
  EXPECT_EQ(m.serial_greedy(kPrompt, rows, 20), (std::vector<int32_t>{45, 46, 47, 48}));
  auto probe = m.realtime(kPrompt, rows, 20);
  ASSERT_TRUE(probe.ok()) << probe.error().to_string();
  EXPECT_EQ(probe->generated_ids, (std::vector<int32_t>{45, 46, 47, 48}));
  EXPECT_EQ(probe->prefix_shape, (std::vector<int32_t>{4, 64}));
  EXPECT_EQ(probe->cache_layers, 2u);
  EXPECT_EQ(probe->final_context_tokens, 8u);
}

// The decode after the prompt: 30 ids of the byte vocabulary (the first 24 distinct), then the
// end id.
std::vector<int32_t> script30() {
  std::vector<int32_t> ids;
  for (int k = 0; k < 30; ++k) ids.push_back(40 + (k * 7) % 24);
  return ids;
}

std::vector<int32_t> with_end(std::vector<int32_t> ids) {
  ids.push_back(kEos);
  return ids;
}

// Every reuse test names its miss; the record's counts that no legal call sequence changes are
// edited in the stored record.
TEST(DraftDecodingScripted, ReuseMissReasons) {
  using Edit = std::function<void(MlxRealtimeRuntime&, RealtimeDecoderCache&)>;
  struct Case {
    const char* event;
    size_t first_rows;
    uint64_t first_steps;
    Edit edit;
    std::vector<int32_t> prompt = kPrompt;
    uint64_t steps = 6;
    uint64_t encoder_layers = 32;
  };
  const Edit none = [](MlxRealtimeRuntime&, RealtimeDecoderCache&) {};
  const std::vector<Case> cases = {
      {"hit", 12, 4, none},
      {"miss_prompt_mismatch", 12, 4, none, {1, 40, 41, 43}},
      {"miss_decoder_layers_mismatch", 12, 4, [](auto&, auto& c) { c.decoder_layers = 3; }},
      {"miss_delay_tokens_mismatch", 12, 4, [](auto&, auto& c) { c.delay_tokens += 1; }},
      {"miss_encoder_layers_mismatch", 12, 4, none, kPrompt, 6, 31},
      {"miss_prefix_tokens_mismatch", 3, 4, none},
      {"miss_decoder_sliding_window_mismatch", 12, 4,
       [](MlxRealtimeRuntime& rt, auto&) { rt.decode.decoder_window_tokens = 8; }},
      {"miss_cache_position_offset_mismatch", 12, 4,
       [](auto&, auto& c) { c.cache_position_offset = c.context_tokens + 1; }},
      {"miss_audio_dim_mismatch", 12, 4, [](auto&, auto& c) { c.audio_dim = 32; }},
      {"miss_cache_layer_mismatch", 12, 4, [](auto&, auto& c) { c.caches.pop_back(); }},
      {"miss_context_token_mismatch", 12, 4, [](auto&, auto& c) { c.context_tokens += 1; }},
      {"miss_requested_shorter_decode", 12, 4, none, kPrompt, 2},
      // The first call decoded positions past its 6 rows.
      {"miss_audio_rows_changed_after_context", 6, 6, none, kPrompt, 8},
  };
  const auto script = script30();
  const auto rows = DecodingModel::script_rows(kPrompt.size(), script, 12);
  DecodingModel m(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    m.rt().reset_realtime_state();
    auto first = m.realtime(kPrompt, std::vector<float>(rows.begin(), rows.begin() + c.first_rows * 64),
                            c.first_steps);
    ASSERT_TRUE(first.ok()) << first.error().to_string();
    EXPECT_EQ(m.rt().decode.decoder_cache_last_event, "miss_empty");
    ASSERT_TRUE(m.rt().decode.decoder_cache.has_value());
    c.edit(m.rt(), *m.rt().decode.decoder_cache);
    auto second = m.realtime(c.prompt, rows, c.steps, c.encoder_layers);
    ASSERT_TRUE(second.ok()) << second.error().to_string();
    EXPECT_EQ(m.rt().decode.decoder_cache_last_event, c.event);
    const bool hit = std::string(c.event) == "hit";
    EXPECT_EQ(m.rt().decode.decoder_cache_hits, hit ? 1u : 0u);
    EXPECT_EQ(m.rt().decode.decoder_cache_misses, hit ? 1u : 2u);
    if (c.prompt == kPrompt && c.edit.target_type() == none.target_type()) {
      EXPECT_EQ(second->generated_ids, m.serial_greedy(c.prompt, rows, c.steps));
    }
  }
  // The same row count after decoding past the rows is a hit.
  m.rt().reset_realtime_state();
  const std::vector<float> six(rows.begin(), rows.begin() + 6 * 64);
  ASSERT_TRUE(m.realtime(kPrompt, six, 6).ok());
  auto again = m.realtime(kPrompt, six, 8);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(m.rt().decode.decoder_cache_last_event, "hit");
  EXPECT_EQ(again->generated_ids, m.serial_greedy(kPrompt, six, 8));
}

TEST(DraftDecodingScripted, EntryChecks) {
  DecodingModel m(true);
  ASSERT_TRUE(m.realtime(kPrompt, DecodingModel::script_rows(4, {45}, 8), 2).ok());
  ASSERT_TRUE(m.rt().decode.decoder_cache.has_value());
  // max_steps 0 with reuse off has already dropped the stored state.
  auto zero = m.rt().cached_greedy_decode_from_audio_embeddings(
      kPrompt, DecodingModel::array(std::vector<float>(64)), 32, 0, false, false, false, std::nullopt);
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().message(), "cached greedy decode requires max_steps > 0");
  EXPECT_FALSE(m.rt().decode.decoder_cache.has_value());
  auto flat = m.rt().cached_greedy_decode_from_audio_embeddings(
      kPrompt, *kelvo_mlx::Array::from_f32_slice(std::vector<float>(64), {64}), 32, 4, true, true, true,
      std::nullopt);
  ASSERT_FALSE(flat.ok());
  EXPECT_EQ(flat.error().message(), "audio embeddings shape mismatch: [64]");
  auto no_rows = m.rt().cached_greedy_decode_from_audio_embeddings(
      kPrompt, *kelvo_mlx::Array::from_f32_slice({}, {0, 64}), 32, 4, true, true, true, std::nullopt);
  ASSERT_FALSE(no_rows.ok());
  EXPECT_EQ(no_rows.error().message(), "cached greedy decode produced zero prefix tokens");
  // A failed call leaves no stored state: the next one misses with "miss_empty".
  ASSERT_TRUE(m.realtime(kPrompt, DecodingModel::script_rows(4, {45}, 8), 2).ok());
  EXPECT_EQ(m.rt().decode.decoder_cache_last_event, "miss_empty");
  // The prefill already predicts the end id: nothing generated.
  auto at_end = m.realtime({1, 40, 41, 43}, DecodingModel::script_rows(4, {kEos}, 8), 4);
  ASSERT_TRUE(at_end.ok());
  EXPECT_TRUE(at_end->generated_ids.empty());
}

// Runs of the pad id are verified in blocks bounded by the rows left; past the last row the
// decode goes on serially.
TEST(DraftDecodingScripted, PadRunsVerifiedInBlocks) {
  DecodingModel m(true);
  std::vector<int32_t> script(26, kPad);
  script[0] = 45;
  const auto rows = DecodingModel::script_rows(kPrompt.size(), script, 30);
  auto probe = m.realtime(kPrompt, rows, 40);
  ASSERT_TRUE(probe.ok()) << probe.error().to_string();
  EXPECT_EQ(probe->generated_ids, m.serial_greedy(kPrompt, rows, 40));
  // Blocks at positions 5 (16 ids) and 21 (9 ids, the rows left).
  EXPECT_EQ(m.rt().decode.spec_verify_calls, 2u);
  EXPECT_EQ(m.rt().decode.spec_drafted_tokens, 23u);
  EXPECT_EQ(m.rt().decode.spec_accepted_tokens, 23u);
  EXPECT_EQ(m.rt().decode.generated_id_counts[kPad], 39u);
}

// Every stop reason of the final verification pass with its counters; the ids are always those
// of serial greedy decoding.
TEST(DraftDecodingScripted, FinalPassStopReasons) {
  const auto s = script30();
  const auto rows = DecodingModel::script_rows(kPrompt.size(), with_end(s), 40);
  auto edited = [&](std::initializer_list<std::pair<size_t, int32_t>> changes) {
    std::vector<int32_t> d = s;
    for (auto [i, id] : changes) d[i] = id;
    return d;
  };
  std::vector<int32_t> insertion = s;  // the decoder says s[5], which the draft lacks
  insertion.erase(insertion.begin() + 5);
  std::vector<int32_t> deletion = s;  // the decoder skips the draft's 7
  deletion.insert(deletion.begin() + 5, 7);
  std::vector<int32_t> lost(s.begin(), s.begin() + 5);
  for (int i = 0; i < 25; ++i) lost.push_back(4 + i);
  std::vector<int32_t> holding_end(s.begin(), s.begin() + 10);
  holding_end.push_back(kEos);
  holding_end.insert(holding_end.end(), s.begin() + 10, s.end());
  std::vector<int32_t> starting_with_end = s;
  starting_with_end.insert(starting_with_end.begin(), kEos);

  struct Case {
    const char* name;
    std::vector<int32_t> draft;
    uint64_t budget;
    const char* bail;  // "" when verification never ran
    uint64_t calls, proposed, accepted, mismatches, resyncs;
  };
  const std::vector<Case> cases = {
      {"perfect", s, 60, "eos", 2, 28, 28, 0, 0},
      {"half", {s.begin(), s.begin() + 12}, 60, "draft_exhausted", 1, 11, 11, 0, 0},
      {"budget", s, 16, "budget", 1, 15, 15, 0, 0},
      {"block too small", s, 17, "block_too_small", 1, 15, 15, 0, 0},
      {"substitution", edited({{5, 7}}), 60, "eos", 3, 37, 26, 1, 2},
      {"insertion", insertion, 60, "eos", 3, 37, 26, 1, 1},
      {"deletion", deletion, 60, "eos", 3, 37, 26, 1, 2},
      {"nothing within 24", lost, 60, "resync_exhausted", 1, 15, 4, 1, 2},
      {"7 of 30", edited({{8, 7}, {10, 8}}), 60, "low_acceptance", 2, 30, 7, 2, 2},
      {"holding the end id", holding_end, 60, "draft_exhausted", 1, 9, 9, 0, 0},
      {"starting with the end id", starting_with_end, 60, "", 0, 0, 0, 0, 0},
      {"empty", {}, 60, "", 0, 0, 0, 0, 0},
      {"one id", {s[0]}, 60, "", 0, 0, 0, 0, 0},
  };
  DecodingModel m(true);
  const auto serial = m.serial_greedy(kPrompt, rows, 60);
  ASSERT_EQ(serial, s);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m.rt().reset_realtime_state();
    auto probe = m.verify(kPrompt, rows, c.budget, c.draft);
    ASSERT_TRUE(probe.ok()) << probe.error().to_string();
    EXPECT_EQ(probe->generated_ids,
              std::vector<int32_t>(s.begin(), s.begin() + std::min<size_t>(c.budget, 30)));
    const RuntimeDecodeState& d = m.rt().decode;
    EXPECT_EQ(d.draft_bail_reason, c.bail);
    EXPECT_EQ(d.draft_verify_calls, c.calls);
    EXPECT_EQ(d.draft_proposed_comparisons, c.proposed);
    EXPECT_EQ(d.draft_accepted_comparisons, c.accepted);
    EXPECT_EQ(d.draft_mismatches, c.mismatches);
    EXPECT_EQ(d.draft_resyncs, c.resyncs);
    EXPECT_EQ(d.draft_verify_us > 0, c.calls > 0);
  }
  // 15 accepted of 30 after two blocks goes on (30 >= 30).
  m.rt().reset_realtime_state();
  auto probe = m.verify(kPrompt, rows, 60, edited({{8, 7}, {18, 8}}));
  ASSERT_TRUE(probe.ok());
  EXPECT_EQ(probe->generated_ids, s);
  EXPECT_GT(m.rt().decode.draft_verify_calls, 2u);
  EXPECT_NE(m.rt().decode.draft_bail_reason, "low_acceptance");
}

// A pass whose verification is off from the start names why in its first slice.
TEST(DraftDecodingScripted, VerificationOffFromTheStart) {
  DecodingModel m(true);
  for (const auto& [draft, reason] :
       std::vector<std::pair<std::vector<int32_t>, std::string>>{{{45}, "disabled"}, {{}, "no_draft"}}) {
    FreshFinalDecodeState st{.audio_embeddings = DecodingModel::array(std::vector<float>(64))};
    st.draft_ids = draft;
    st.max_steps = 0;  // the budget is spent: the slice decodes nothing
    uint64_t resyncs = 0;
    ASSERT_TRUE(m.rt().fresh_final_decode_slice(st, resyncs).ok());
    EXPECT_EQ(st.stop_reason, reason);
    EXPECT_TRUE(st.generated_ids.empty());
  }
}

// Under the dry-run flag (read at every call) no pad block runs; the ids stay the same.
TEST(DraftDecodingScripted, DryRunRunsNoPadBlock) {
  DecodingModel m(true);
  std::vector<int32_t> script(20, kPad);
  script[0] = 45;
  const auto rows = DecodingModel::script_rows(kPrompt.size(), script, 24);
  ::setenv("KELVO_DARSK_SPEC_DRY_RUN", "1", 1);
  auto probe = m.realtime(kPrompt, rows, 16);
  auto pass = m.verify(kPrompt, rows, 16, std::nullopt);
  ::unsetenv("KELVO_DARSK_SPEC_DRY_RUN");
  ASSERT_TRUE(probe.ok()) << probe.error().to_string();
  ASSERT_TRUE(pass.ok()) << pass.error().to_string();
  const auto serial = m.serial_greedy(kPrompt, rows, 16);
  EXPECT_EQ(probe->generated_ids, serial);
  EXPECT_EQ(pass->generated_ids, serial);
  EXPECT_EQ(m.rt().decode.spec_verify_calls, 0u);
  // Without the flag the same decodes verify the pad run in blocks.
  if (!switches::gpu_token_q4_embedding_enabled() || !speculative_pad_decode_tokens_for_runtime(m.rt()).first)
    return;
  m.rt().reset_realtime_state();
  ASSERT_TRUE(m.realtime(kPrompt, rows, 16).ok());
  const uint64_t realtime_blocks = m.rt().decode.spec_verify_calls;
  EXPECT_GT(realtime_blocks, 0u);
  auto verified = m.verify(kPrompt, rows, 16, std::nullopt);
  ASSERT_TRUE(verified.ok());
  EXPECT_EQ(verified->generated_ids, serial);
  EXPECT_GT(m.rt().decode.spec_verify_calls, realtime_blocks);
}

}  // namespace
}  // namespace mlx_voxtral_realtime::darsk_backend
