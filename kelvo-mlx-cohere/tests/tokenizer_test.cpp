/*
 * Pins down how the tokenizer library reads its two files and how it words its refusals.
 * SpecialTokens::parse turns tokenizer_config.json text into protocol ids, read_model_pieces walks
 * the protobuf bytes of tokenizer.model, check_vocabulary and check_pieces compare the ids with
 * the model, and Tokenizer::load does the reading from a directory before decode can be used. The
 * config tests edit an in-memory document, the piece tests use hand-built bytes, and the last
 * group shares one generated model directory. Error texts are mostly compared whole, so rewording
 * a message in the library breaks tests here.
 */
#include "kelvo_mlx_cohere/tokenizer.h"

#include <gtest/gtest.h>
#include <sentencepiece_processor.h>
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
  // The id counter runs on from the languages into the control tokens: 14 languages take 100 to
  // 113 and 10 controls take 114 to 123. Later tests rely on these numbers, so a change to either
  // list or its order shifts their expectations.
  Json decoder = Json::object();
  uint32_t id = 100;
  for (std::string_view code : kLanguageCodes) {
    // Language codes are stored bare ("en") and get their <| |> wrapping here, while the control
    // tokens below already carry it.
    decoder[std::to_string(id++)] = {{"content", "<|" + std::string(code) + "|>"}, {"special", true}};
  }
  for (std::string_view token : kControlTokens)
    decoder[std::to_string(id++)] = {{"content", token}, {"special", true}};
  // The extra "other" member shows that unknown top-level fields are ignored: the "complete" row
  // parses with it in place.
  return {{"added_tokens_decoder", decoder}, {"other", {{"x", 1}}}};
}

// Removes the entry whose content is `token`.
void drop(Json& config, const std::string& token) {
  // A reference, so that the erase below changes the caller's config and not a copy.
  Json& decoder = config["added_tokens_decoder"];
  for (auto it = decoder.begin(); it != decoder.end(); ++it) {
    if ((*it)["content"] == token) {
      // Erasing invalidates the iterator, so the loop has to end here. If no entry matches, the
      // config is left as it was and the row would then fail by loading.
      decoder.erase(it);
      return;
    }
  }
}

// One edit to a valid config and the outcome it must produce. Starting from a complete config
// keeps each row down to the faults it introduces itself.
struct Row {
  // Becomes the suffix of the generated test name, so it must be unique in the table and made of
  // letters, digits and underscores.
  const char* name;
  std::function<void(Json&)> edit;
  const char* outer;  // nullptr: loads
  const char* rest;   // the causes after the outer line, without the reader's position
};

// Parameterised on Row and without state of its own; each row runs as a separate test on a freshly
// built config.
class RefinedTokenizerConfig : public ::testing::TestWithParam<Row> {};

// The config is edited as JSON, written back to text and parsed, so the rows exercise the reader
// from raw text onwards.
TEST_P(RefinedTokenizerConfig, Table) {
  const Row& row = GetParam();
  Json config = protocol_config();
  row.edit(config);
  auto tokens = SpecialTokens::parse(kelvo::write_json_pretty(config));
  // A row that loads checks success alone; the values that come out are checked in the
  // RefinedSpecialTokens tests.
  if (row.outer == nullptr) {
    ASSERT_TRUE(tokens.ok()) << tokens.error().to_string();
    return;
  }
  ASSERT_FALSE(tokens.ok());
  // message() is the outermost line alone, while to_string() joins it to its causes with ": ".
  // Checking both pins where the outer line ends, which the joined text could not show.
  EXPECT_EQ(tokens.error().message(), row.outer);
  EXPECT_EQ(unpositioned(tokens.error().to_string()), std::string(row.outer) + ": " + row.rest);
}

// Moves an entry to another id key with its content and flags unchanged.
void rekey(Json& config, const std::string& from, const std::string& to) {
  Json& decoder = config["added_tokens_decoder"];
  // Copied by value before the erase, since a reference into the decoder would dangle once the
  // entry is gone.
  Json entry = decoder[from];
  decoder.erase(from);
  decoder[to] = entry;
}

// These outer lines and the shared cause are kept in one place because several rows, and some
// later tests, expect the same text.
constexpr const char* kInvalid = "invalid tokenizer_config.json";
constexpr const char* kBadId = "invalid tokenizer token ID";
constexpr const char* kNoEntry = "tokenizer_config.json added_tokens_decoder has no entry with this content";
// Expected cause for the key_100_kb row: 100000 nines and an "x" make 100001 bytes, of which the
// first kMaxQuotedBytes are quoted, followed by an ellipsis and the full length. Row keeps just a
// pointer to the text, so the string needs static lifetime.
const std::string kLongKeyFault = "tokenizer_config.json added_tokens_decoder key \"" +
                                  std::string(kelvo::kMaxQuotedBytes, '9') +
                                  "\"\u2026 (100001 bytes): invalid digit found in string";

// The key_ rows add a faulty or borderline entry and leave the 24 protocol tokens alone, so the
// key itself decides the outcome. The rows that drop two tokens settle which one is reported
// first.
INSTANTIATE_TEST_SUITE_P(
    Refined, RefinedTokenizerConfig,
    ::testing::Values(Row{"complete", [](Json&) {}, nullptr, nullptr},
                      Row{"missing_vi", [](Json& c) { drop(c, "<|vi|>"); },
                          "missing tokenizer protocol token <|vi|>", kNoEntry},
                      Row{"language_before_control",
                          [](Json& c) {
                            // Dropped first, yet the error names <|ko|>: missing languages are
                            // reported ahead of missing control tokens, whatever the order of the
                            // edits.
                            drop(c, "<|nospeech|>");
                            drop(c, "<|ko|>");
                          },
                          "missing tokenizer protocol token <|ko|>", kNoEntry},
                      Row{"controls_in_field_order",
                          [](Json& c) {
                            // With two controls gone the error names <|pnc|>, which shows that the
                            // order of the checks is fixed and does not follow the order of
                            // removal.
                            drop(c, "<|emo:undefined|>");
                            drop(c, "<|pnc|>");
                          },
                          "missing tokenizer protocol token <|pnc|>", kNoEntry},
                      Row{"key_12a",
                          [](Json& c) {
                            // Digits followed by a letter must fail as a whole; a lenient parse
                            // that stopped at the "a" would take this as id 12.
                            c["added_tokens_decoder"]["12a"] = {{"content", "x"}};
                          },
                          kBadId, "tokenizer_config.json added_tokens_decoder key \"12a\": invalid digit found in string"},
                      Row{"key_minus",
                          [](Json& c) {
                            c["added_tokens_decoder"]["-1"] = {{"content", "x"}};
                          },
                          kBadId, "tokenizer_config.json added_tokens_decoder key \"-1\": invalid digit found in string"},
                      Row{"key_empty",
                          [](Json& c) {
                            c["added_tokens_decoder"][""] = {{"content", "x"}};
                          },
                          kBadId, "tokenizer_config.json added_tokens_decoder key \"\": cannot parse integer from empty string"},
                      Row{"key_plus_alone",
                          [](Json& c) {
                            // A plus sign is accepted in front of digits, as
                            // PlusKeyAndSpecialFlags shows with "+7", but is no number by itself.
                            c["added_tokens_decoder"]["+"] = {{"content", "x"}};
                          },
                          kBadId, "tokenizer_config.json added_tokens_decoder key \"+\": invalid digit found in string"},
                      Row{"key_past_u32",
                          [](Json& c) {
                            // This is 2^32, one more than a uint32_t holds. Wrapping would turn it
                            // into id 0, so it has to be refused; key_u32_max below checks that
                            // the largest value still loads.
                            c["added_tokens_decoder"]["4294967296"] = {{"content", "x"}};
                          },
                          kBadId,
                          "tokenizer_config.json added_tokens_decoder key \"4294967296\": number too large to fit in "
                          "target type"},
                      Row{"key_space",
                          [](Json& c) {
                            // Leading whitespace is not skipped, unlike in strtoul and similar C
                            // functions.
                            c["added_tokens_decoder"][" 7"] = {{"content", "x"}};
                          },
                          kBadId, "tokenizer_config.json added_tokens_decoder key \" 7\": invalid digit found in string"},
                      // A hostile key is quoted in part.
                      Row{"key_100_kb",
                          [](Json& c) {
                            // The final "x" makes the fault an invalid digit. The point of the
                            // length is that the error message stays short however large the key
                            // is.
                            c["added_tokens_decoder"][std::string(100000, '9') + "x"] = {{"content", "x"}};
                          },
                          kBadId, kLongKeyFault.c_str()},
                      Row{"key_u32_max",
                          [](Json& c) {
                            c["added_tokens_decoder"]["4294967295"] = {{"content", "x"}};
                          },
                          nullptr, nullptr},
                      Row{"no_decoder", [](Json& c) { c.erase("added_tokens_decoder"); }, kInvalid,
                          "missing field `added_tokens_decoder`"},
                      Row{"decoder_not_map", [](Json& c) { c["added_tokens_decoder"] = Json::array(); },
                          kInvalid, "added_tokens_decoder: invalid type: sequence, expected a map"},
                      Row{"entry_without_content",
                          [](Json& c) {
                            // The cause names the path to the entry, here added_tokens_decoder.5,
                            // so that the bad entry can be found in a large file.
                            c["added_tokens_decoder"]["5"] = {{"special", true}};
                          },
                          kInvalid, "added_tokens_decoder.5: missing field `content`"},
                      Row{"special_not_bool",
                          [](Json& c) { c["added_tokens_decoder"]["100"]["special"] = 1; }, kInvalid,
                          "added_tokens_decoder.100.special: invalid type: integer `1`, expected a boolean"},
                      Row{"root_not_object", [](Json& c) { c = Json::array(); }, kInvalid,
                          "invalid type: sequence, expected struct TokenizerConfig"}),
    [](const auto& info) { return std::string(info.param.name); });

// Checks the values parse produces, where the table above checks mostly its refusals.
TEST(RefinedSpecialTokens, PlusKeyAndSpecialFlags) {
  Json config = protocol_config();
  // "+7" is read as the number 7, so <|en|> moves from id 100 to id 7.
  rekey(config, "100", "+7");                              // <|en|>
  // An entry without "special" is still accepted, but its id stays out of special_ids, which the
  // check on 101 below confirms.
  config["added_tokens_decoder"]["101"].erase("special");  // <|fr|>
  auto tokens = SpecialTokens::parse(kelvo::write_json_compact(config));
  ASSERT_TRUE(tokens.ok()) << tokens.error().to_string();
  EXPECT_EQ(tokens->languages.at("en"), 7u);
  EXPECT_EQ(tokens->languages.size(), 14u);
  EXPECT_TRUE(tokens->special_ids.count(7));
  EXPECT_FALSE(tokens->special_ids.count(101));
  // The control ids keep their places, 114 for the first and 123 for the last, because the
  // re-keyed language changed its own id alone.
  EXPECT_EQ(tokens->no_speech_id, 114u);
  EXPECT_EQ(tokens->undefined_emotion_id, 123u);
}

// A key given twice must be an error, since silently keeping one of the two would leave the
// token's id mapping in doubt.
TEST(RefinedSpecialTokens, RepeatedKeyIsRefused) {
  std::string text = kelvo::write_json_compact(protocol_config());
  // The duplicate is spliced into the text because a Json object holds one value per key. The
  // insertion goes just before the existing "100" and ends in a comma, so the result is still
  // well-formed JSON.
  text.insert(text.find("\"100\""), "\"100\":{\"content\":\"x\"},");
  auto tokens = SpecialTokens::parse(text);
  ASSERT_FALSE(tokens.ok());
  EXPECT_EQ(tokens.error().message(), kInvalid);
  EXPECT_EQ(unpositioned(tokens.error().root_cause()), "duplicate field `100`");
}

// Fills the ids by hand, with distinct values, so that each position in the prompt can be traced
// to one field without going through parse.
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
  // The order is start of context 7, start of transcript 4, undefined emotion 16, the language 62
  // twice, punctuation, then 9, 11 and 13. The flag swaps a single position: 5 with punctuation, 6
  // without.
  EXPECT_EQ(*t.build_prompt("en", true), (std::vector<uint32_t>{7, 4, 16, 62, 62, 5, 9, 11, 13}));
  EXPECT_EQ(*t.build_prompt("en", false), (std::vector<uint32_t>{7, 4, 16, 62, 62, 6, 9, 11, 13}));
  // The language lookup is exact: no case folding, no region suffix, no prefix match, and an empty
  // code is refused like any other unknown one.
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
  // A vocabulary of n holds ids 0 to n-1, so id 123 needs a size of at least 124. Here just the
  // last token falls outside.
  EXPECT_EQ(tokens->check_vocabulary(123).error().to_string(),
            "tokenizer_config.json gives <|emo:undefined|> the id 123, outside the model's vocabulary of 123");
  // Now all 24 ids are outside, and the error names the first language, not the last token found.
  EXPECT_EQ(tokens->check_vocabulary(100).error().to_string(),
            "tokenizer_config.json gives <|en|> the id 100, outside the model's vocabulary of 100");
}

// tokenizer.model's pieces read as protobuf fields, before SentencePiece sees the file.
TEST(RefinedTokenizerModel, PiecesAndTheirTypesFromTheFields) {
  using kelvo_mlx_cohere::tokenizer::PieceType;
  using kelvo_mlx_cohere::tokenizer::read_model_pieces;
  // Piece 0: text "a", a score (fixed32) and type 3; piece 1: two texts (the last counts), a type
  // outside the enum (normal); then a skipped trainer spec (field 2) and a fixed64 field.
  const std::string model = std::string("\x0a\x0a\x0a\x01" "a" "\x15\x00\x00\x80\x3f\x18\x03", 12) +
                            std::string("\x0a\x08\x0a\x01x\x0a\x01y\x18\x63", 10) +
                            std::string("\x12\x02\x08\x01\x19\x01\x02\x03\x04\x05\x06\x07\x08", 13);
  // The literals above are built with explicit lengths because they contain zero bytes, which
  // would otherwise cut the strings short.
  auto pieces = read_model_pieces(model);
  ASSERT_TRUE(pieces.ok()) << pieces.error().to_string();
  ASSERT_EQ(pieces->size(), 2u);
  EXPECT_EQ((*pieces)[0].text, "a");
  EXPECT_EQ((*pieces)[0].type, PieceType::kControl);
  EXPECT_EQ((*pieces)[1].text, "y");
  // The type byte 0x63 is 99, which no enumerator has; it must become normal and not be cast to an
  // invalid PieceType.
  EXPECT_EQ((*pieces)[1].type, PieceType::kNormal);
  // Zero bytes hold zero fields, so this reader returns an empty list and no error.
  EXPECT_TRUE(read_model_pieces("")->empty());
}

// Pieces no SentencePiece trie can hold are refused before SentencePiece builds one: its builder
// throws on an empty key or a NUL byte, and recurses once per byte of a key.
TEST(RefinedTokenizerModel, PiecesNoTrieCanHoldAreRefused) {
  using kelvo_mlx_cohere::tokenizer::kMaxPieceBytes;
  using kelvo_mlx_cohere::tokenizer::read_model_pieces;
  // Encodes one piece the way the model file stores it: the text as a length-prefixed field inside
  // a length-prefixed piece message.
  auto piece = [](const std::string& text) {
    std::string body = "\x0a";
    // Writes the length as a varint, seven bits at a time with the lowest first, and the top bit
    // set while more follow. For 4096 that gives 0x80 0x20. The exit test sits after the write so
    // that a length of 0 still yields its one byte.
    for (size_t n = text.size(); ; n >>= 7) {
      body += static_cast<char>((n & 0x7F) | (n >= 0x80 ? 0x80 : 0));
      if (n < 0x80) break;
    }
    body += text;
    std::string field = "\x0a";
    for (size_t n = body.size(); ; n >>= 7) {
      field += static_cast<char>((n & 0x7F) | (n >= 0x80 ? 0x80 : 0));
      if (n < 0x80) break;
    }
    return field + body;
  };
  // A good piece goes first in each input, so the faulty one has index 1; the errors thereby also
  // prove that pieces are counted from 0.
  const std::string fine = piece("ok");
  // Exactly kMaxPieceBytes is allowed; the last row below is one byte longer and refused.
  EXPECT_TRUE(read_model_pieces(fine + piece(std::string(kMaxPieceBytes, 'q'))).ok());
  const std::pair<std::string, const char*> rows[] = {
      {fine + piece(""), "piece 1 is empty"},
      {fine + std::string("\x0a\x02\x18\x01", 4), "piece 1 is empty"},  // no text field at all
      {fine + piece(std::string("a\0b", 3)), "piece 1 holds a NUL byte"},
      {fine + piece(std::string(kMaxPieceBytes + 1, 'q')),
       "piece 1 is 4097 bytes long, above the 4096 bytes a tokenizer piece may hold"},
  };
  for (const auto& [bytes, error] : rows) {
    auto pieces = read_model_pieces(bytes);
    ASSERT_FALSE(pieces.ok()) << error;
    EXPECT_EQ(pieces.error().to_string(), error);
  }
}

TEST(RefinedTokenizerModel, BytesThatAreNotFieldsAreRefused) {
  using kelvo_mlx_cohere::tokenizer::read_model_pieces;
  // Offsets count from the start of the whole file, even inside a nested message: in the third row
  // the inner length sits at byte 3, not at byte 1 of its piece. The fault is placed at the value
  // that could not be read, or at the tag when the tag itself is bad.
  const std::pair<std::string, const char*> rows[] = {
      {std::string("\x0a", 1), "a truncated varint at byte 1"},
      {std::string("\x0a\x05" "ab", 4), "a length past the end of its message at byte 1"},
      {std::string("\x0a\x03\x0a\x05" "a", 5), "a length past the end of its message at byte 3"},
      {std::string("\x0b", 1), "wire type 3 at byte 0"},
      {std::string("\x00\x01", 2), "field number 0 at byte 0"},
      {std::string("\x15\x01\x02", 3), "a fixed-width value past the end of its message at byte 1"},
      {std::string(10, '\xff') + '\x01', "a varint longer than 10 bytes at byte 0"},
  };
  for (const auto& [bytes, fault] : rows) {
    auto pieces = read_model_pieces(bytes);
    ASSERT_FALSE(pieces.ok()) << fault;
    EXPECT_EQ(pieces.error().to_string(), std::string("not a SentencePiece model: ") + fault);
  }
}

// Two tokenizer files that disagree are refused; each case names both files.
TEST(RefinedTokenizerModel, TheTwoFilesMustAgree) {
  using kelvo_mlx_cohere::tokenizer::ModelPiece;
  using kelvo_mlx_cohere::tokenizer::PieceType;
  // The index in this list is the piece's id. Of the five, just pieces 1 and 2 can decode to text,
  // being user-defined and normal, and the last case depends on that.
  const std::vector<ModelPiece> pieces = {{"<unk>", PieceType::kUnknown},
                                          {"<|endoftext|>", PieceType::kUserDefined},
                                          {"\u2581the", PieceType::kNormal},
                                          {"<s>", PieceType::kControl},
                                          {"x", PieceType::kUnused}};
  // The config side of one comparison, set against the fixed piece list above.
  struct Case {
    // Pairs of id and content as the config would give them. When the content exists under another
    // id the error adds where it really is; <|pnc|> is no piece at all, so its error has no such
    // hint.
    std::vector<std::pair<uint32_t, std::string>> added;
    // Ids that decode drops. Marking both 1 and 2 leaves nothing that could produce text, which is
    // refused even though the ids themselves agree.
    std::vector<uint32_t> special;
    const char* error;  // nullptr: they agree
  };
  const Case cases[] = {
      {{{1, "<|endoftext|>"}, {0, "<unk>"}}, {1}, nullptr},
      {{{2, "<|endoftext|>"}},
       {2},
       "tokenizer_config.json gives \"<|endoftext|>\" the id 2, but piece 2 of tokenizer.model is \"\u2581the\" "
       "(\"<|endoftext|>\" is piece 1)"},
      {{{1, "<|endoftext|>"}, {3, "<|pnc|>"}},
       {1},
       "tokenizer_config.json gives \"<|pnc|>\" the id 3, but piece 3 of tokenizer.model is \"<s>\""},
      {{{5, "<|endoftext|>"}},
       {},
       "tokenizer_config.json gives \"<|endoftext|>\" the id 5, but tokenizer.model holds only 5 pieces"},
      // The one piece that decodes to text is special: every reading would be empty.
      {{{2, "\u2581the"}, {1, "<|endoftext|>"}},
       {1, 2},
       "no piece of tokenizer.model decodes to text: each of its 5 pieces is control, unknown or unused, or "
       "special in tokenizer_config.json"},
  };
  for (const Case& c : cases) {
    SpecialTokens tokens;
    // Set directly, without parse, so the cases need not list all 24 protocol tokens.
    tokens.added_tokens = c.added;
    tokens.special_ids.insert(c.special.begin(), c.special.end());
    const kelvo::Status agreed = tokens.check_pieces(pieces);
    if (c.error == nullptr) {
      EXPECT_TRUE(agreed.ok()) << agreed.error().to_string();
    } else {
      ASSERT_FALSE(agreed.ok()) << c.error;
      EXPECT_EQ(agreed.error().to_string(), c.error);
    }
  }
}

// The trained tokenizer of the tiny model, made once.
class RefinedTokenizer : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The directory is shared, so tests must treat it
  // as read-only; those that need altered files copy them into a TempDir of their own.
  static void SetUpTestSuite() {
    dir_ = new refined_test::TempDir();
    kelvo_testsupport::TinyRefinedModelOptions o;
    o.chain = true;
    // Leaves one protocol token without its "special" flag, so that the decode test can tell
    // special tokens from those that are merely added.
    o.not_special_token = "<|nodiarize|>";
    auto info = kelvo_testsupport::write_tiny_refined_model(dir_->path(), o);
    ASSERT_TRUE(info.ok()) << info.error().to_string();
    // Copied to the heap because the result object ends with this function, while the tests read
    // the info later.
    info_ = new kelvo_testsupport::TinyRefinedModelInfo(*info);
  }
  // Both objects are owned by the suite through raw pointers and released after its last test.
  static void TearDownTestSuite() {
    delete info_;
    delete dir_;
  }
  // Static because gtest makes a new fixture object for each test, and the model has to outlive
  // them.
  static refined_test::TempDir* dir_;
  static kelvo_testsupport::TinyRefinedModelInfo* info_;
};
refined_test::TempDir* RefinedTokenizer::dir_ = nullptr;
kelvo_testsupport::TinyRefinedModelInfo* RefinedTokenizer::info_ = nullptr;

TEST_F(RefinedTokenizer, DecodeDropsSpecialIdsOnly) {
  auto tokenizer = Tokenizer::load(dir_->path());
  ASSERT_TRUE(tokenizer.ok()) << tokenizer.error().to_string();
  const SpecialTokens& s = tokenizer->special_tokens();
  // Leaves out the first and last ids of the chain; what remains is the part that must decode to
  // expected_text.
  const std::vector<uint32_t> pieces(info_->chain_ids.begin() + 1, info_->chain_ids.end() - 1);

  // Builds a full sequence of prompt, text and end marker, so the expected text comes back only if
  // the special ids on both sides are dropped.
  std::vector<uint32_t> ids = *s.build_prompt("en", true);
  // It is the last id of the prompt, and without the flag decode would print it in front of the
  // sentence.
  ids.pop_back();  // <|nodiarize|> is written without "special" in this model
  ids.insert(ids.end(), pieces.begin(), pieces.end());
  ids.push_back(s.end_of_text_id);
  EXPECT_EQ(*tokenizer->decode(ids), info_->expected_text);
  EXPECT_EQ(info_->expected_text, kelvo_testsupport::kChainSentence);

  auto only_special = tokenizer->decode(*s.build_prompt("fr", false));
  ASSERT_TRUE(only_special.ok());
  EXPECT_EQ(*only_special, "<|nodiarize|>");  // the one entry without "special" survives
  // Nothing but special ids gives an empty string and not an error, the same as an empty list.
  EXPECT_EQ(*tokenizer->decode({s.end_of_text_id, s.no_speech_id, s.languages.at("ko")}), "");
  EXPECT_EQ(*tokenizer->decode({}), "");
}

TEST_F(RefinedTokenizer, DecodeOfAnIdPastTheVocabularyFails) {
  auto tokenizer = Tokenizer::load(dir_->path());
  ASSERT_TRUE(tokenizer.ok());
  // vocab_size is the first id out of range. The other two exceed INT_MAX and would turn negative
  // in a signed 32-bit id, so they catch a range check that looks at the upper end alone.
  for (uint32_t id : {info_->vocab_size, 0x80000000u, 0xFFFFFFFFu}) {
    // The valid id in front shows that one bad id fails the whole call and no partial text is
    // returned.
    auto text = tokenizer->decode({info_->chain_ids[1], id});
    ASSERT_FALSE(text.ok()) << id;
    EXPECT_EQ(text.error().message(), "SentencePiece decode failed");
  }
}

// The tiny model's pieces as the field reader finds them are SentencePiece's own, and every
// entry of its tokenizer_config.json names its piece.
TEST_F(RefinedTokenizer, PiecesReadAsSentencePieceReadsThem) {
  using kelvo_mlx_cohere::tokenizer::PieceType;
  // The reference reader: SentencePiece loads the same file independently, and its answers are
  // compared with those of read_model_pieces id by id.
  sentencepiece::SentencePieceProcessor sp;
  ASSERT_TRUE(sp.Load((dir_->path() / "tokenizer.model").native()).ok());
  auto pieces = kelvo_mlx_cohere::tokenizer::read_model_pieces(refined_test::read_all(dir_->path() / "tokenizer.model"));
  ASSERT_TRUE(pieces.ok()) << pieces.error().to_string();
  ASSERT_EQ(pieces->size(), static_cast<size_t>(sp.GetPieceSize()));
  size_t control = 0, user_defined = 0;
  for (int id = 0; id < sp.GetPieceSize(); ++id) {
    const auto& p = (*pieces)[static_cast<size_t>(id)];
    EXPECT_EQ(p.text, sp.IdToPiece(id)) << id;
    // Comparing the two booleans catches a mismatch either way, a control piece missed as well as
    // one wrongly reported.
    EXPECT_EQ(p.type == PieceType::kControl, sp.IsControl(id)) << id;
    EXPECT_EQ(p.type == PieceType::kUnknown, sp.IsUnknown(id)) << id;
    control += p.type == PieceType::kControl;
    user_defined += p.type == PieceType::kUserDefined;
  }
  EXPECT_EQ(user_defined, 24u) << "the 24 protocol tokens";
  EXPECT_GE(control, 2u) << "<s> and </s>";
  auto tokenizer = Tokenizer::load(dir_->path());
  ASSERT_TRUE(tokenizer.ok()) << tokenizer.error().to_string();
  EXPECT_EQ(tokenizer->special_tokens().added_tokens.size(), 24u);
}

// A piece as long as a tokenizer piece may be loads (SentencePiece builds its trie of it); one
// byte more is refused before SentencePiece sees the file, naming the file and the piece.
TEST_F(RefinedTokenizer, APieceIsBoundedBeforeSentencePieceBuildsItsTrie) {
  using kelvo_mlx_cohere::tokenizer::kMaxPieceBytes;
  // A private directory, because the test rewrites the model file and the suite's copy must stay
  // intact.
  refined_test::TempDir dir;
  std::filesystem::copy_file(dir_->path() / "tokenizer_config.json", dir / "tokenizer_config.json");
  const std::filesystem::path model = dir / "tokenizer.model";
  std::filesystem::copy_file(dir_->path() / "tokenizer.model", model);
  // Piece 60 is a normal piece of the trained model, no protocol token.
  ASSERT_TRUE(kelvo_testsupport::set_tokenizer_piece(model, 60, std::string(kMaxPieceBytes, 'q')).ok());
  auto at_bound = Tokenizer::load(dir.path());
  ASSERT_TRUE(at_bound.ok()) << at_bound.error().to_string();
  // Decoding gives back all 4096 bytes, so the long piece was really used and not shortened on
  // loading.
  EXPECT_EQ(*at_bound->decode({60}), std::string(kMaxPieceBytes, 'q'));

  // Overwrites the same piece again; the config is untouched, so the extra byte is the one
  // difference from the load that succeeded.
  ASSERT_TRUE(kelvo_testsupport::set_tokenizer_piece(model, 60, std::string(kMaxPieceBytes + 1, 'q')).ok());
  EXPECT_EQ(Tokenizer::load(dir.path()).error().to_string(),
            "cannot load tokenizer.model: " + model.string() +
                ": piece 60 is 4097 bytes long, above the 4096 bytes a tokenizer piece may hold");
}

// Walks one directory through a series of broken states, each step building on the files left by
// the one before, so the order of the blocks matters.
TEST_F(RefinedTokenizer, LoadFaults) {
  refined_test::TempDir dir;
  // Both files are missing here and the error names tokenizer.model, so that is the fault reported
  // first.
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
  // mkfifo fails if the path exists, so the directory has to go first.
  std::filesystem::remove(dir / "tokenizer.model");
  // Nobody opens the writing end, so an ordinary blocking open for reading would hang the test.
  // The file's type must be checked before waiting on it.
  ASSERT_EQ(::mkfifo((dir / "tokenizer.model").c_str(), 0600), 0);
  EXPECT_EQ(Tokenizer::load(dir.path()).error().to_string(),
            "cannot load tokenizer.model: cannot read " + (dir / "tokenizer.model").string() +
                ": is a FIFO, not a regular file");
  std::filesystem::remove(dir / "tokenizer.model");

  // With a real model in place loading gets past it, and the missing config becomes the fault
  // reported.
  std::filesystem::copy_file(dir_->path() / "tokenizer.model", dir / "tokenizer.model");
  auto no_config = Tokenizer::load(dir.path());
  ASSERT_FALSE(no_config.ok());
  EXPECT_EQ(no_config.error().to_string(), "cannot read " + (dir / "tokenizer_config.json").string() +
                                               ": No such file or directory (os error 2)");

  // Builds a config to match this model but without <|vi|>, so the absent token is the fault that
  // load reports.
  auto without_vi = kelvo_testsupport::tiny_tokenizer_config(dir / "tokenizer.model", "<|vi|>");
  ASSERT_TRUE(without_vi.ok());
  dir.write("tokenizer_config.json", *without_vi);
  auto refused = Tokenizer::load(dir.path());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(), std::string("missing tokenizer protocol token <|vi|>: ") + kNoEntry);

  // The limit is 16 << 20 = 16777216 bytes, and this is one more. The contents would not parse
  // either, so getting the size error shows that the size is checked first.
  std::filesystem::resize_file(dir / "tokenizer_config.json", (16u << 20) + 1);
  EXPECT_EQ(Tokenizer::load(dir.path()).error().to_string(),
            "cannot read " + (dir / "tokenizer_config.json").string() +
                ": file of 16777217 bytes is larger than the 16777216 bytes allowed");

  // The oversized config is still there, yet the error is about the model, which again puts the
  // model's faults ahead of the config's. Just the outer line is compared, leaving the cause
  // unpinned.
  dir.write("tokenizer.model", "not a model");
  auto garbage = Tokenizer::load(dir.path());
  ASSERT_FALSE(garbage.ok());
  EXPECT_EQ(garbage.error().message(), "cannot load tokenizer.model");
}

}  // namespace
