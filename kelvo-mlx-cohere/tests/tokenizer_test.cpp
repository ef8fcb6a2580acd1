#include "kelvo_mlx_cohere/tokenizer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "kelvo/json.h"
#include "kelvo_mlx_cohere_testsupport/tiny_refined_model.h"
#include "test_dir.h"

namespace {

using kelvo::Json;
using kelvo_mlx_cohere::tokenizer::kControlTokens;
using kelvo_mlx_cohere::tokenizer::kLanguageCodes;
using kelvo_mlx_cohere::tokenizer::SpecialTokens;
using kelvo_mlx_cohere::tokenizer::Tokenizer;
using refined_test::unpositioned;

// A tokenizer_config.json with the 24 protocol tokens at ids 100.. (languages first).
Json protocol_config() {
  Json decoder = Json::object();
  uint32_t id = 100;
  for (std::string_view code : kLanguageCodes) {
    decoder[std::to_string(id++)] = {{"content", "<|" + std::string(code) + "|>"}, {"special", true}};
  }
  for (std::string_view token : kControlTokens)
    decoder[std::to_string(id++)] = {{"content", token}, {"special", true}};
  return {{"added_tokens_decoder", decoder}, {"other", {{"x", 1}}}};
}

// Removes the entry whose content is `token`.
void drop(Json& config, const std::string& token) {
  Json& decoder = config["added_tokens_decoder"];
  for (auto it = decoder.begin(); it != decoder.end(); ++it) {
    if ((*it)["content"] == token) {
      decoder.erase(it);
      return;
    }
  }
}

struct Row {
  const char* name;
  std::function<void(Json&)> edit;
  const char* outer;  // nullptr: loads
  const char* inner;  // the wrapped description without its position, or nullptr
};

class RefinedTokenizerConfig : public ::testing::TestWithParam<Row> {};

TEST_P(RefinedTokenizerConfig, Table) {
  const Row& row = GetParam();
  Json config = protocol_config();
  row.edit(config);
  auto tokens = SpecialTokens::parse(kelvo::write_json_pretty(config));
  if (row.outer == nullptr) {
    ASSERT_TRUE(tokens.ok()) << tokens.error().to_string();
    return;
  }
  ASSERT_FALSE(tokens.ok());
  EXPECT_EQ(tokens.error().message(), row.outer);
  if (row.inner != nullptr) {
    ASSERT_EQ(tokens.error().chain().size(), 2u) << tokens.error().to_string();
    EXPECT_EQ(unpositioned(tokens.error().root_cause()), row.inner);
  } else {
    EXPECT_EQ(tokens.error().chain().size(), 1u) << tokens.error().to_string();
  }
}

void rekey(Json& config, const std::string& from, const std::string& to) {
  Json& decoder = config["added_tokens_decoder"];
  Json entry = decoder[from];
  decoder.erase(from);
  decoder[to] = entry;
}

constexpr const char* kInvalid = "invalid tokenizer_config.json";
constexpr const char* kBadId = "invalid tokenizer token ID";

INSTANTIATE_TEST_SUITE_P(
    Refined, RefinedTokenizerConfig,
    ::testing::Values(Row{"complete", [](Json&) {}, nullptr, nullptr},
                      Row{"missing_vi", [](Json& c) { drop(c, "<|vi|>"); },
                          "missing tokenizer protocol token <|vi|>", nullptr},
                      Row{"language_before_control",
                          [](Json& c) {
                            drop(c, "<|nospeech|>");
                            drop(c, "<|ko|>");
                          },
                          "missing tokenizer protocol token <|ko|>", nullptr},
                      Row{"controls_in_field_order",
                          [](Json& c) {
                            drop(c, "<|emo:undefined|>");
                            drop(c, "<|pnc|>");
                          },
                          "missing tokenizer protocol token <|pnc|>", nullptr},
                      Row{"key_12a",
                          [](Json& c) {
                            c["added_tokens_decoder"]["12a"] = {{"content", "x"}};
                          },
                          kBadId, "invalid digit found in string"},
                      Row{"key_minus",
                          [](Json& c) {
                            c["added_tokens_decoder"]["-1"] = {{"content", "x"}};
                          },
                          kBadId, "invalid digit found in string"},
                      Row{"key_empty",
                          [](Json& c) {
                            c["added_tokens_decoder"][""] = {{"content", "x"}};
                          },
                          kBadId, "cannot parse integer from empty string"},
                      Row{"key_plus_alone",
                          [](Json& c) {
                            c["added_tokens_decoder"]["+"] = {{"content", "x"}};
                          },
                          kBadId, "invalid digit found in string"},
                      Row{"key_past_u32",
                          [](Json& c) {
                            c["added_tokens_decoder"]["4294967296"] = {{"content", "x"}};
                          },
                          kBadId, "number too large to fit in target type"},
                      Row{"key_space",
                          [](Json& c) {
                            c["added_tokens_decoder"][" 7"] = {{"content", "x"}};
                          },
                          kBadId, "invalid digit found in string"},
                      Row{"key_u32_max",
                          [](Json& c) {
                            c["added_tokens_decoder"]["4294967295"] = {{"content", "x"}};
                          },
                          nullptr, nullptr},
                      Row{"no_decoder", [](Json& c) { c.erase("added_tokens_decoder"); }, kInvalid,
                          "missing field `added_tokens_decoder`"},
                      Row{"decoder_not_map", [](Json& c) { c["added_tokens_decoder"] = Json::array(); },
                          kInvalid, "invalid type: sequence, expected a map"},
                      Row{"entry_without_content",
                          [](Json& c) {
                            c["added_tokens_decoder"]["5"] = {{"special", true}};
                          },
                          kInvalid, "missing field `content`"},
                      Row{"special_not_bool",
                          [](Json& c) { c["added_tokens_decoder"]["100"]["special"] = 1; }, kInvalid,
                          "invalid type: integer `1`, expected a boolean"},
                      Row{"root_not_object", [](Json& c) { c = Json::array(); }, kInvalid,
                          "invalid type: sequence, expected struct TokenizerConfig"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RefinedSpecialTokens, PlusKeyAndSpecialFlags) {
  Json config = protocol_config();
  rekey(config, "100", "+7");                              // <|en|>
  config["added_tokens_decoder"]["101"].erase("special");  // <|fr|>
  auto tokens = SpecialTokens::parse(kelvo::write_json_compact(config));
  ASSERT_TRUE(tokens.ok()) << tokens.error().to_string();
  EXPECT_EQ(tokens->languages.at("en"), 7u);
  EXPECT_EQ(tokens->languages.size(), 14u);
  EXPECT_TRUE(tokens->special_ids.count(7));
  EXPECT_FALSE(tokens->special_ids.count(101));
  EXPECT_EQ(tokens->no_speech_id, 114u);
  EXPECT_EQ(tokens->undefined_emotion_id, 123u);
}

TEST(RefinedSpecialTokens, RepeatedKeyIsRefused) {
  std::string text = kelvo::write_json_compact(protocol_config());
  text.insert(text.find("\"100\""), "\"100\":{\"content\":\"x\"},");
  auto tokens = SpecialTokens::parse(text);
  ASSERT_FALSE(tokens.ok());
  EXPECT_EQ(tokens.error().message(), kInvalid);
  EXPECT_EQ(unpositioned(tokens.error().root_cause()), "duplicate field `100`");
}

TEST(RefinedSpecialTokens, PromptExample) {
  SpecialTokens t;
  t.start_of_context_id = 7;
  t.start_of_transcript_id = 4;
  t.undefined_emotion_id = 16;
  t.languages["en"] = 62;
  t.punctuation_id = 5;
  t.no_punctuation_id = 6;
  t.no_inverse_normalisation_id = 9;
  t.no_timestamp_id = 11;
  t.no_diarisation_id = 13;
  EXPECT_EQ(*t.build_prompt("en", true), (std::vector<uint32_t>{7, 4, 16, 62, 62, 5, 9, 11, 13}));
  EXPECT_EQ(*t.build_prompt("en", false), (std::vector<uint32_t>{7, 4, 16, 62, 62, 6, 9, 11, 13}));
  for (const char* code : {"EN", "en-US", "", "e"}) {
    auto prompt = t.build_prompt(code, true);
    ASSERT_FALSE(prompt.ok());
    EXPECT_EQ(prompt.error().to_string(), "unsupported Cohere language " + std::string(code));
  }
}

TEST(RefinedSpecialTokens, ProtocolIdsMustLieInTheVocabulary) {
  auto tokens = SpecialTokens::parse(kelvo::write_json_compact(protocol_config()));
  ASSERT_TRUE(tokens.ok()) << tokens.error().to_string();
  // The config's ids run from 100 (<|en|>) to 123 (<|emo:undefined|>).
  EXPECT_TRUE(tokens->check_vocabulary(124).ok());
  EXPECT_EQ(tokens->check_vocabulary(123).error().to_string(),
            "tokenizer_config.json gives <|emo:undefined|> the id 123, outside the model's vocabulary of 123");
  EXPECT_EQ(tokens->check_vocabulary(100).error().to_string(),
            "tokenizer_config.json gives <|en|> the id 100, outside the model's vocabulary of 100");
}

// The trained tokenizer of the tiny model, made once.
class RefinedTokenizer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new refined_test::TempDir();
    kelvo_testsupport::TinyRefinedModelOptions o;
    o.chain = true;
    o.not_special_token = "<|nodiarize|>";
    auto info = kelvo_testsupport::write_tiny_refined_model(dir_->path(), o);
    ASSERT_TRUE(info.ok()) << info.error().to_string();
    info_ = new kelvo_testsupport::TinyRefinedModelInfo(*info);
  }
  static void TearDownTestSuite() {
    delete info_;
    delete dir_;
  }
  static refined_test::TempDir* dir_;
  static kelvo_testsupport::TinyRefinedModelInfo* info_;
};
refined_test::TempDir* RefinedTokenizer::dir_ = nullptr;
kelvo_testsupport::TinyRefinedModelInfo* RefinedTokenizer::info_ = nullptr;

TEST_F(RefinedTokenizer, DecodeDropsSpecialIdsOnly) {
  auto tokenizer = Tokenizer::load(dir_->path());
  ASSERT_TRUE(tokenizer.ok()) << tokenizer.error().to_string();
  const SpecialTokens& s = tokenizer->special_tokens();
  const std::vector<uint32_t> pieces(info_->chain_ids.begin() + 1, info_->chain_ids.end() - 1);

  std::vector<uint32_t> ids = *s.build_prompt("en", true);
  ids.pop_back();  // <|nodiarize|> is written without "special" in this model
  ids.insert(ids.end(), pieces.begin(), pieces.end());
  ids.push_back(s.end_of_text_id);
  EXPECT_EQ(*tokenizer->decode(ids), info_->expected_text);
  EXPECT_EQ(info_->expected_text, kelvo_testsupport::kChainSentence);

  auto only_special = tokenizer->decode(*s.build_prompt("fr", false));
  ASSERT_TRUE(only_special.ok());
  EXPECT_EQ(*only_special, "<|nodiarize|>");  // the one entry without "special" survives
  EXPECT_EQ(*tokenizer->decode({s.end_of_text_id, s.no_speech_id, s.languages.at("ko")}), "");
  EXPECT_EQ(*tokenizer->decode({}), "");
}

TEST_F(RefinedTokenizer, DecodeOfAnIdPastTheVocabularyFails) {
  auto tokenizer = Tokenizer::load(dir_->path());
  ASSERT_TRUE(tokenizer.ok());
  for (uint32_t id : {info_->vocab_size, 0x80000000u, 0xFFFFFFFFu}) {
    auto text = tokenizer->decode({info_->chain_ids[1], id});
    ASSERT_FALSE(text.ok()) << id;
    EXPECT_EQ(text.error().message(), "SentencePiece decode failed");
  }
}

TEST_F(RefinedTokenizer, LoadFaults) {
  refined_test::TempDir dir;
  auto no_model = Tokenizer::load(dir.path());
  ASSERT_FALSE(no_model.ok());
  EXPECT_EQ(no_model.error().to_string(), "cannot load tokenizer.model: cannot read " +
                                              (dir / "tokenizer.model").string() +
                                              ": No such file or directory (os error 2)");
  // SentencePiece's own reader threw on a directory and blocked on a FIFO; neither reaches it.
  std::filesystem::create_directory(dir / "tokenizer.model");
  EXPECT_EQ(Tokenizer::load(dir.path()).error().to_string(),
            "cannot load tokenizer.model: cannot read " + (dir / "tokenizer.model").string() +
                ": is a directory, not a regular file");
  std::filesystem::remove(dir / "tokenizer.model");
  ASSERT_EQ(::mkfifo((dir / "tokenizer.model").c_str(), 0600), 0);
  EXPECT_EQ(Tokenizer::load(dir.path()).error().to_string(),
            "cannot load tokenizer.model: cannot read " + (dir / "tokenizer.model").string() +
                ": is a FIFO, not a regular file");
  std::filesystem::remove(dir / "tokenizer.model");

  std::filesystem::copy_file(dir_->path() / "tokenizer.model", dir / "tokenizer.model");
  auto no_config = Tokenizer::load(dir.path());
  ASSERT_FALSE(no_config.ok());
  EXPECT_EQ(no_config.error().to_string(), "cannot read " + (dir / "tokenizer_config.json").string() +
                                               ": No such file or directory (os error 2)");

  auto without_vi = kelvo_testsupport::tiny_tokenizer_config(dir / "tokenizer.model", "<|vi|>");
  ASSERT_TRUE(without_vi.ok());
  dir.write("tokenizer_config.json", *without_vi);
  auto refused = Tokenizer::load(dir.path());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(), "missing tokenizer protocol token <|vi|>");

  std::filesystem::resize_file(dir / "tokenizer_config.json", (16u << 20) + 1);
  EXPECT_EQ(Tokenizer::load(dir.path()).error().to_string(),
            "cannot read " + (dir / "tokenizer_config.json").string() +
                ": file of 16777217 bytes is larger than the 16777216 bytes allowed");

  dir.write("tokenizer.model", "not a model");
  auto garbage = Tokenizer::load(dir.path());
  ASSERT_FALSE(garbage.ok());
  EXPECT_EQ(garbage.error().message(), "cannot load tokenizer.model");
}

}  // namespace
