// tekken.json: the prompt facts, the delay, the prompt and the realtime padding; the tokenizer
// reader.
#include <gtest/gtest.h>

#include "mlx_voxtral_realtime/config.h"
#include "mlx_voxtral_realtime/tekken.h"
#include "mlx_voxtral_realtime/types.h"
#include "mlx_voxtral_realtime_testsupport/tiny_draft_model.h"
#include "test_dir.h"

namespace mlx_voxtral_realtime {
namespace {

using draft_test::TempDir;
using namespace config;

// Feeds small JSON texts to the loader of the prompt facts and to the tokenizer reader, and checks
// the functions that turn such facts into a delay, a prompt and padded audio. Loaders return
// either a value or an error, so the tests look at ok() before using the value and compare error
// texts in part or in full. The tokenizer tests share a fixture that parses a tiny vocabulary
// afresh for each test. The specials helper leaves the outer object open: callers append the
// closing brace, or an audio section and then the brace.
std::string specials(const std::string& entries) { return R"({"special_tokens":[)" + entries + "]"; }

TEST(DraftTekkenPrompt, ReadsControlRanksAndAudioSection) {
  TempDir dir;
  struct Case {
    std::string text;
    std::optional<TekkenPromptInfo> expected;
    // Only a part of the message, so a row can leave out the position or the wrapping text that is
    // not its point.
    std::string error;  // substring, when it fails
  };
  const std::string bos = R"({"rank":1,"token_str":"<s>"})";
  // Listed between ranks 1 and 2, so the loader cannot rely on entries being sorted by rank. It
  // alone carries is_control, which the other two do without.
  const std::string pad = R"({"rank":32,"token_str":"[STREAMING_PAD]","is_control":true})";
  const std::string eos = R"({"rank":2,"token_str":"</s>"})";
  const std::string all = bos + "," + pad + "," + eos;
  // The braces of TekkenPromptInfo run bos, pad, audio, eos. With an empty list all three tokens
  // are missing and <s> is the one reported. Columns count from 1: the opening text takes 19
  // characters and the entry up to the end of -1 another 10, hence column 29. Unknown audio keys
  // are skipped, but a repeated audio key is an error even when both are null.
  const std::vector<Case> cases = {
      {specials(all) + "}", TekkenPromptInfo{1, 32, std::nullopt, 2}, ""},
      {specials(all) + R"(,"audio":null})", TekkenPromptInfo{1, 32, std::nullopt, 2}, ""},
      {specials(all) + R"(,"audio":{"transcription_delay_ms":480.0,"streaming_n_left_pad_tokens":null,"x":1}})",
       TekkenPromptInfo{1, 32, TekkenAudioConfig{480.0f, std::nullopt}, 2}, ""},
      {specials(pad + "," + eos) + "}", std::nullopt, "tekken.json: tekken special token <s> not found"},
      {specials("") + "}", std::nullopt, "tekken.json: tekken special token <s> not found"},
      {specials(bos + "," + eos) + "}", std::nullopt, "tekken.json: tekken special token [STREAMING_PAD] not found"},
      // The decoder stops at </s>: without it, or with two of them, it would run past the speech.
      {specials(bos + "," + pad) + "}", std::nullopt,
       "tekken.json: tekken special token </s> not found: the decoder would not know where to stop"},
      {specials(all + R"(,{"rank":5,"token_str":"</s>"})") + "}", std::nullopt,
       "special token </s> is given twice, at ranks 2 and 5 at line 1 column 166"},
      {specials(all + R"(,{"rank":7,"token_str":"<s>"})") + "}", std::nullopt, "special token <s> is given twice, at ranks 1 and 7"},
      {specials(bos + "," + pad + R"(,{"rank":1,"token_str":"</s>"})") + "}", std::nullopt,
       "special tokens <s> and </s> share rank 1"},
      {"{}", std::nullopt, "failed parsing tekken JSON"},
      {specials(R"({"rank":-1,"token_str":"<s>"})") + "}", std::nullopt, "invalid value: integer `-1`, expected u32 at line 1 column 29"},
      {specials(all) + R"(,"audio":{"streaming_n_left_pad_tokens":"x"}})", std::nullopt, "expected u32"},
      {specials(all) + R"(,"audio":5})", std::nullopt, "expected struct TekkenAudioConfig"},
      {specials(all) + R"(,"audio":null,"audio":null})", std::nullopt, "duplicate field `audio`"},
  };
  for (const Case& c : cases) {
    auto r = load_tekken_prompt_info(dir.write("tekken.json", c.text));
    if (c.expected) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().to_string();
      EXPECT_EQ(r->bos_token_id, c.expected->bos_token_id) << c.text;
      EXPECT_EQ(r->streaming_pad_token_id, c.expected->streaming_pad_token_id) << c.text;
      EXPECT_EQ(r->eos_token_id, c.expected->eos_token_id) << c.text;
      EXPECT_EQ(r->audio, c.expected->audio) << c.text;
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_NE(r.error().to_string().find(c.error), std::string::npos) << r.error().to_string();
    }
  }
  auto missing = load_tekken_prompt_info(dir / "nope.json");
  // rfind with position 0 tests for a prefix. The system's own reason follows the last colon and
  // is left unchecked.
  EXPECT_EQ(missing.error().to_string().rfind("failed reading tekken file " + (dir / "nope.json").string() + ": ", 0), 0u);
}

TEST(DraftTranscriptionDelay, ResolutionTable) {
  struct Case {
    std::optional<uint32_t> override_ms;
    std::optional<float> model_ms;
    uint32_t default_ms;
    std::optional<uint32_t> expected;  // nullopt: the delay error
  };
  // An override that is not allowed is an error and is not replaced by the model's value or the
  // default. A model value that is not allowed is passed over in silence for the default, which
  // must itself be valid. Model values are floats, so a tiny deviation is accepted: 480.0004
  // counts as 480, while 480.5 and 479.99 do not. 1280 is a multiple of 80 but lies above 1200, so
  // it falls back as well.
  const Case cases[] = {
      {80, std::nullopt, 480, 80},       {1200, std::nullopt, 480, 1200},
      {2400, std::nullopt, 480, 2400},   {0, std::nullopt, 480, std::nullopt},
      {40, std::nullopt, 480, std::nullopt}, {1280, std::nullopt, 480, std::nullopt},
      {2320, std::nullopt, 480, std::nullopt}, {4800, std::nullopt, 480, std::nullopt},
      {160, 560.0f, 480, 160},  // the override wins over the model
      {std::nullopt, 480.0f, 440, 480},   {std::nullopt, 480.0004f, 440, 480},
      {std::nullopt, 480.5f, 440, std::nullopt},  // default 440 is invalid itself
      {std::nullopt, 480.5f, 320, 320},   {std::nullopt, 560.0f, 480, 560},
      {std::nullopt, 2400.0f, 480, 2400}, {std::nullopt, 1280.0f, 480, 480},
      {std::nullopt, -80.0f, 480, 480},   {std::nullopt, 479.9995f, 480, 480},
      {std::nullopt, 479.99f, 440, std::nullopt}, {std::nullopt, std::nullopt, 480, 480},
  };
  for (const Case& c : cases) {
    std::optional<TekkenAudioConfig> audio;
    // Without a model value the whole audio section stays absent; the check after the loop covers
    // a section that is present but has no delay.
    if (c.model_ms) audio = TekkenAudioConfig{c.model_ms, std::nullopt};
    auto r = resolve_transcription_delay_ms(c.override_ms, audio, c.default_ms);
    const std::string label = "override " + (c.override_ms ? std::to_string(*c.override_ms) : "-") +
                              " model " + (c.model_ms ? std::to_string(*c.model_ms) : "-");
    if (c.expected) {
      ASSERT_TRUE(r.ok()) << label;
      EXPECT_EQ(*r, *c.expected) << label;
    } else {
      ASSERT_FALSE(r.ok()) << label;
      // The message names the override or else the default, not the model's value: a model delay
      // of 480.5 with a default of 440 reports 440.
      const uint32_t named = c.override_ms ? *c.override_ms : c.default_ms;
      EXPECT_EQ(r.error().to_string(), "invalid transcription delay ms=" + std::to_string(named) +
                                           "; expected multiples of 80 in [80..1200], or 2400")
          << label;
    }
  }
  EXPECT_EQ(*resolve_transcription_delay_ms(std::nullopt, TekkenAudioConfig{}, 480), 480u);
}

TEST(DraftPromptAndPadding, PromptSequence) {
  // The first two arguments are counts, the last two are ids: one id 1, then 32 + 6 = 38 pads of
  // id 32, 39 in all.
  const auto ids = types::build_prompt_token_sequence(32, 6, 1, 32);
  ASSERT_EQ(ids.size(), 39u);
  EXPECT_EQ(ids[0], 1u);
  EXPECT_EQ(std::count(ids.begin() + 1, ids.end(), 32u), 38);
  // With both counts at zero only the leading id is left, and the pad id 9 does not appear.
  EXPECT_EQ(types::build_prompt_token_sequence(0, 0, 5, 9), std::vector<uint32_t>{5});
}

TEST(DraftPromptAndPadding, PaddingTable) {
  struct Case {
    size_t n, left, right;
    // Zeros that fill the audio up to a multiple of 1280: 1281 samples need 2560 - 1281 = 1279,
    // while 0 and 1280 need none. left and right count whole blocks of 1280.
    size_t align_zeros;
  };
  const Case cases[] = {{1281, 32, 17, 1279}, {0, 32, 17, 0}, {1280, 1, 0, 0}, {1, 0, 0, 1279}, {2559, 2, 1, 1}};
  for (const Case& c : cases) {
    std::vector<int16_t> samples(c.n);
    for (size_t i = 0; i < c.n; ++i) samples[i] = static_cast<int16_t>(i % 1000 + 1);  // never 0
    const auto out = pad_audio_for_realtime(samples, c.left, c.right);
    const size_t left = c.left * 1280;
    // Fatal on purpose, as the iterators below rely on this size. For the first row it is 40960 +
    // 1281 + 1279 + 21760 = 65280, or 51 blocks.
    ASSERT_EQ(out.size(), left + c.n + c.align_zeros + c.right * 1280) << c.n;
    EXPECT_EQ(out.size() % 1280, 0u);
    EXPECT_TRUE(std::all_of(out.begin(), out.begin() + left, [](int16_t s) { return s == 0; }));
    EXPECT_TRUE(std::equal(samples.begin(), samples.end(), out.begin() + left)) << c.n;
    EXPECT_TRUE(std::all_of(out.begin() + left + c.n, out.end(), [](int16_t s) { return s == 0; }));
  }
  // Empty audio still gets its left and right blocks, 32 + 17 = 49.
  EXPECT_EQ(pad_audio_for_realtime({}, 32, 17).size(), 49u * 1280u);
}

// ---- the tokenizer reader

class DraftTekkenizer : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test works on the empty default
  // tokenizer.
  void SetUp() override {
    auto t = tekken::Tekkenizer::from_json_text(kelvo_testsupport::tiny_tekken_json());
    ASSERT_TRUE(t.ok()) << t.error().to_string();
    tok_ = std::move(*t);
  }
  std::string decode(std::vector<uint32_t> ids) {
    auto r = tok_.decode(ids, tekken::SpecialTokenPolicy::Ignore);
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    return r.ok() ? *r : "<error>";
  }
  tekken::Tekkenizer tok_;
};

TEST_F(DraftTekkenizer, ControlTokensAndVocabularySize) {
  EXPECT_EQ(tok_.get_control_token("</s>").value(), 2u);
  EXPECT_EQ(tok_.get_control_token("<s>").value(), 1u);
  EXPECT_EQ(tok_.get_control_token("[STREAMING_PAD]").value(), 32u);
  // An ordinary vocabulary piece is not found under the control tokens, even though its text
  // exists.
  EXPECT_FALSE(tok_.get_control_token(" hello").ok());
  EXPECT_EQ(tok_.num_special_tokens(), 40u);
  // The file lists 30 byte tokens; the vocabulary size keeps 24 of them.
  EXPECT_EQ(tok_.vocab_size(), 64u);
}

TEST_F(DraftTekkenizer, DecodeTable) {
  using kelvo_testsupport::kTinyTokenCafHead;
  using kelvo_testsupport::kTinyTokenCafTail;
  using kelvo_testsupport::kTinyTokenHello;
  using kelvo_testsupport::kTinyTokenWorld;
  struct Case {
    std::vector<uint32_t> ids;
    std::string text;
  };
  // Token bytes are joined first and turned into text afterwards, so the two bytes of one
  // character may come from two tokens, even with a dropped special id between them. A half left
  // alone becomes U+FFFD, the bytes EF BF BD.
  const std::vector<Case> cases = {
      {{}, ""},
      {{kTinyTokenHello, kTinyTokenWorld}, " hello world"},
      {{1, 32, kTinyTokenHello, 2, 33}, " hello"},  // specials dropped
      {{32, 2}, ""},                                // only control tokens
      {{kTinyTokenCafHead, kTinyTokenCafTail}, " caf\xC3\xA9"},  // bytes joined before UTF-8
      {{kTinyTokenCafHead, 32, kTinyTokenCafTail}, " caf\xC3\xA9"},
      {{kTinyTokenCafHead}, " caf\xEF\xBF\xBD"},    // half a character is repaired
      {{kTinyTokenCafTail, kTinyTokenHello}, "\xEF\xBF\xBD hello"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode(c.ids), c.text);
  // Ids past the truncated vocabulary are refused.
  EXPECT_FALSE(tok_.decode(std::vector<uint32_t>{64}, tekken::SpecialTokenPolicy::Ignore).ok());
  // The last of the 30 byte tokens in the file: 40 special ids put it at 69, past the vocabulary
  // size of 64, so being listed is not enough.
  EXPECT_FALSE(tok_.decode(std::vector<uint32_t>{40 + 29}, tekken::SpecialTokenPolicy::Ignore).ok());
  // Keep writes a special token's text into the output, and Raise turns its presence into an
  // error.
  EXPECT_EQ(*tok_.decode(std::vector<uint32_t>{1, kTinyTokenHello}, tekken::SpecialTokenPolicy::Keep), "<s> hello");
  EXPECT_FALSE(tok_.decode(std::vector<uint32_t>{1}, tekken::SpecialTokenPolicy::Raise).ok());
}

TEST(DraftTekkenizerFile, LoadFailuresNameTheFile) {
  TempDir dir;
  auto missing = tekken::Tekkenizer::from_file(dir / "tekken.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().to_string().find((dir / "tekken.json").string()), std::string::npos);
  // "!!" is not base64, the form in which tekken.json holds token bytes. The error has to name the
  // field.
  auto bad = tekken::Tekkenizer::from_file(dir.write("tekken.json", R"({"vocab":[{"rank":0,"token_bytes":"!!"}],"special_tokens":[]})"));
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().to_string().find("token_bytes"), std::string::npos);
  auto ok = tekken::Tekkenizer::from_file(dir.write("t2.json", kelvo_testsupport::tiny_tekken_json()));
  EXPECT_TRUE(ok.ok());
}

// The reader the decoder loads agrees with the prompt facts: a text given twice, or one rank
// with two texts, has no single id.
TEST(DraftTekkenHostile, RepeatedSpecialTokensAreRefused) {
  // Unlike specials, this closes the document and adds the config the tokenizer reader works with.
  // Eight special ids leave room for the ranks used below, so the repeat is the only thing to
  // refuse.
  const auto with_specials = [](const std::string& entries) {
    return R"({"vocab":[],"config":{"default_num_special_tokens":8,"default_vocab_size":8},"special_tokens":[)" + entries + "]}";
  };
  auto twice = tekken::Tekkenizer::from_json_text(
      with_specials(R"({"rank":2,"token_str":"</s>"},{"rank":3,"token_str":"</s>"})"));
  ASSERT_FALSE(twice.ok());
  // Compared in full: the wording matches the prompt loader's, but there is no line and column at
  // the end.
  EXPECT_EQ(twice.error().to_string(), "special token </s> is given twice, at ranks 2 and 3");
  auto shared = tekken::Tekkenizer::from_json_text(
      with_specials(R"({"rank":1,"token_str":"<s>"},{"rank":1,"token_str":"</s>"})"));
  ASSERT_FALSE(shared.ok());
  EXPECT_EQ(shared.error().to_string(), "special tokens <s> and </s> share rank 1");
}

// The count of special ids is read from the file: a huge one must not be allocated up front.
TEST(DraftTekkenizerFile, HugeSpecialCountIsNotAllocated) {
  // Four billion still fits 32 bits, but even one byte per id would take about 4 GB. Both counts
  // are equal, so special ids fill the whole vocabulary.
  auto t = tekken::Tekkenizer::from_json_text(
      R"({"vocab":[],"special_tokens":[{"rank":2,"token_str":"</s>"}],)"
      R"("config":{"default_num_special_tokens":4000000000,"default_vocab_size":4000000000}})");
  ASSERT_TRUE(t.ok()) << t.error().to_string();
  EXPECT_EQ(t->num_special_tokens(), 4000000000u);
  EXPECT_EQ(t->get_control_token("</s>").value(), 2u);
  // Id 3999999999 is the last valid one and has no entry in the file, so its text is made from the
  // number when asked for.
  EXPECT_EQ(*t->decode(std::vector<uint32_t>{2, 3999999999u}, tekken::SpecialTokenPolicy::Keep),
            "</s><SPECIAL_3999999999>");
  // Id 7 has no entry either but still counts as special, so Ignore drops both ids.
  EXPECT_EQ(*t->decode(std::vector<uint32_t>{2, 7}, tekken::SpecialTokenPolicy::Ignore), "");
}

}  // namespace
}  // namespace mlx_voxtral_realtime
