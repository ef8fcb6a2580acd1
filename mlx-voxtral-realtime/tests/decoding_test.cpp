// Decoding in the default switch state: the tokenizer operations, realtime decoding with reuse,
// the final verification pass, decode steps and diagnostics.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "decoding_test_support.h"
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

TEST(DraftDecodingTokenizer, TekkenWithoutEndToken) {
  DecodingModel m(true);
  std::string json = kelvo_testsupport::tiny_tekken_json();
  const auto at = json.find("\"</s>\"");
  ASSERT_NE(at, std::string::npos);
  json.replace(at, 6, "\"</z>\"");
  std::ofstream(m.dir() / "tekken.json", std::ios::trunc) << json;
  auto eos = m.rt().tokenizer_eos_id();
  ASSERT_TRUE(eos.ok()) << eos.error().to_string();
  EXPECT_FALSE(eos->has_value());
  // Decoding then runs to the budget through the end id.
  auto probe = m.realtime(kPrompt, DecodingModel::script_rows(4, {45, kEos, 46}, 10), 3);
  ASSERT_TRUE(probe.ok()) << probe.error().to_string();
  EXPECT_EQ(probe->generated_ids, (std::vector<int32_t>{45, kEos, 46}));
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

}  // namespace
}  // namespace mlx_voxtral_realtime::darsk_backend
