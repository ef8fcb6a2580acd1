// Reading config.json / params.json into the summary, and the quantisation settings.
#include <gtest/gtest.h>

#include "mlx_voxtral_realtime/config.h"
#include "test_dir.h"

namespace mlx_voxtral_realtime::config {
namespace {

using draft_test::TempDir;

// Uses EXPECT because ASSERT macros only work in functions returning void. After a failure it
// returns an empty summary, so the caller's comparisons fail normally instead of touching an error
// result.
ModelConfigSummary read(const TempDir& dir, const std::string& text, const std::string& name = "config.json") {
  auto r = read_model_config_summary(dir.write(name, text));
  EXPECT_TRUE(r.ok()) << text << " -> " << (r.ok() ? "" : r.error().to_string());
  return r.ok() ? *r : ModelConfigSummary{};
}

TEST(DraftConfigSummary, FieldsResolveFromTheirCandidatesInOrder) {
  TempDir dir;
  struct Case {
    const char* text;
    // A pointer to member lets one table cover all fields of this type; the rotary bases and the
    // mode text have other types and get their own test.
    std::optional<uint64_t> ModelConfigSummary::*field;
    std::optional<uint64_t> expected;
  };
  using S = ModelConfigSummary;
  // The first rows cover number forms: strings count as numbers, fractions are cut off (4.0969e3
  // is 4096.9, so 4096), and values beyond 64 bits stop at the maximum. The later rows cover which
  // key wins, and the order differs by field: a top-level hidden_size beats decoder.dim, but
  // decoder.sliding_window beats the top-level one. An empty nested encoder_args does not hide the
  // value 300 given elsewhere. The last row shows that unknown keys are ignored whatever they
  // hold.
  const Case cases[] = {
      {R"({"dim":"4096"})", &S::dim, 4096},
      {R"({"dim":4096})", &S::dim, 4096},
      {R"({"dim":4096.9})", &S::dim, 4096},
      {R"({"dim":"4.0969e3"})", &S::dim, 4096},
      {R"({"dim":"+7"})", &S::dim, 7},
      {R"({"dim":"99999999999999999999"})", &S::dim, 18446744073709551615ull},
      {R"({"dim":1e30})", &S::dim, 18446744073709551615ull},
      {R"({"hidden_size":3072,"decoder":{"dim":1024}})", &S::dim, 3072},
      {R"({"text_config":{"hidden_size":12},"decoder":{"dim":11}})", &S::dim, 11},
      {R"({"text_config":{"num_hidden_layers":26}})", &S::n_layers, 26},
      {R"({"decoder":{"sliding_window":750},"sliding_window":8192})", &S::decoder_sliding_window, 750},
      {R"({"sliding_window":8192})", &S::decoder_sliding_window, 8192},
      {R"({"encoder_args":{"sliding_window":300},"multimodal":{"whisper_model_args":{"encoder_args":{"sliding_window":750}}}})",
       &S::encoder_sliding_window, 750},
      {R"({"encoder_args":{"sliding_window":300},"multimodal":{"whisper_model_args":{"encoder_args":{}}}})",
       &S::encoder_sliding_window, 300},
      {R"({"audio_config":{"sliding_window":"240"}})", &S::encoder_sliding_window, 240},
      {R"({"sliding_window":8192.0})", &S::decoder_sliding_window, 8192},
      {R"({"multimodal":{"whisper_model_args":{"encoder_args":{"audio_encoding_args":{"num_mel_bins":128}}}}})",
       &S::mel_bins, 128},
      {R"({"multimodal":{"whisper_model_args":{"downsample_args":{"downsample_factor":4}}},"downsample_factor":9})",
       &S::downsample_factor, 4},
      {R"({"encoder_args":{"downsample_factor":3},"downsample_factor":9})", &S::downsample_factor, 3},
      {R"({"quantization":{"bits":4},"quantization_config":{"group_size":64}})", &S::quantization_group_size, 64},
      {R"({"default_num_delay_tokens":6,"decoder":{"default_num_delay_tokens":7}})", &S::default_num_delay_tokens, 6},
      {R"({"extra":[1,{"x":true}],"decoder":{"extra":"x","n_heads":32}})", &S::n_heads, 32},
  };
  for (const Case& c : cases) EXPECT_EQ(read(dir, c.text).*(c.field), c.expected) << c.text;
}

TEST(DraftConfigSummary, RotaryBasesAndModeText) {
  TempDir dir;
  // The base is accepted as a string in exponent form. Exact comparison works because 1000000, 2
  // and 3 are all representable as float.
  auto s = read(dir, R"({"text_config":{"rope_parameters":{"rope_theta":"1e6"}}})");
  EXPECT_EQ(s.rope_theta, 1000000.0f);
  EXPECT_EQ(read(dir, R"({"decoder":{"rope_theta":2}})").rope_theta, 2.0f);
  // A base under audio_config belongs to the encoder and lands in its own field.
  EXPECT_EQ(read(dir, R"({"audio_config":{"rope_parameters":{"rope_theta":3}}})").encoder_rope_theta, 3.0f);

  // Bits and group size come from two different objects here, so the summary must combine them
  // rather than pick one object.
  auto q = read(dir, R"({"quantization":{"bits":4},"quantization_config":{"group_size":64,"mode":" MXFP8 "}})");
  EXPECT_EQ(q.quantization_bits, 4u);
  // The summary keeps the mode text exactly as written; trimming and ignoring case happen only in
  // the conversion to QuantizationConfig.
  EXPECT_EQ(q.quantization_mode, " MXFP8 ");
  auto qc = QuantizationConfig::from_model_summary(q);
  // ASSERT, because the lines below dereference the optional.
  ASSERT_TRUE(qc.has_value());
  EXPECT_EQ(qc->mode, QuantizationMode::Mxfp8);
  EXPECT_EQ(qc->group_size, 64u);
}

TEST(DraftConfigSummary, QuantizationConfigTable) {
  TempDir dir;
  struct Case {
    const char* quantization;
    std::optional<QuantizationConfig> expected;
  };
  // The expected values list group size first and bits second, the reverse of the JSON. A missing
  // or empty mode means Affine, while an unrecognised one gives Unknown instead of dropping the
  // settings. Trimming includes Unicode spaces such as U+00A0 and U+2003. Bits are expected to
  // keep their low eight bits: 260 - 256 = 4 is usable, but 256 leaves 0, which gives no settings
  // just as a plain 0 does. A zero or missing group size also gives none.
  const Case cases[] = {
      {R"({"bits":4,"group_size":64,"mode":""})", QuantizationConfig{64, 4, QuantizationMode::Affine}},
      {R"({"bits":4,"group_size":64})", QuantizationConfig{64, 4, QuantizationMode::Affine}},
      {R"({"bits":4,"group_size":64,"mode":"int4"})", QuantizationConfig{64, 4, QuantizationMode::Unknown}},
      {R"({"bits":4,"group_size":64,"mode":"\u00a0Affine\u2003"})", QuantizationConfig{64, 4, QuantizationMode::Affine}},
      {R"({"bits":260,"group_size":64})", QuantizationConfig{64, 4, QuantizationMode::Affine}},
      {R"({"bits":256,"group_size":64})", std::nullopt},
      {R"({"bits":0,"group_size":64})", std::nullopt},
      {R"({"bits":4,"group_size":0})", std::nullopt},
      {R"({"bits":4})", std::nullopt},
  };
  for (const Case& c : cases) {
    // Wraps the fragment into a full document, so the table only needs to spell out the
    // quantization object.
    const auto s = read(dir, std::string(R"({"quantization":)") + c.quantization + "}");
    EXPECT_EQ(QuantizationConfig::from_model_summary(s), c.expected) << c.quantization;
  }
  // Having no summary at all gives no settings, like a summary without them.
  EXPECT_EQ(QuantizationConfig::from_model_summary(std::optional<ModelConfigSummary>()), std::nullopt);
}

TEST(DraftConfigSummary, EmptyObjectAndFileName) {
  TempDir dir;
  // An empty object is valid: every setting is optional, and the file name comes from the path.
  auto s = read(dir, "{}", "params.json");
  EXPECT_EQ(s.file_name, "params.json");
  // Tests whether the optionals hold a value, so even a stored 0 would fail here.
  EXPECT_FALSE(s.dim || s.n_layers || s.quantization_bits || s.quantization_mode || s.rope_theta);
  EXPECT_EQ(QuantizationConfig::from_model_summary(s), std::nullopt);
  // The folder must exist for the system to resolve sub/.. back to its parent; otherwise the read
  // below would fail for a missing path and not because the path is a directory.
  std::filesystem::create_directories(dir / "sub");
  auto parent = read_model_config_summary(dir.write("config.json", "{}").parent_path() / "sub" / "..");
  // A directory cannot be read, whatever its name.
  EXPECT_FALSE(parent.ok());
  // Parsing takes the text directly and uses the path for its name only. A path ending in .. has
  // no usable file name, hence the fallback.
  auto named = parse_model_config_summary("{}", dir / "sub" / "..");
  ASSERT_TRUE(named.ok());
  EXPECT_EQ(named->file_name, "unknown");
}

// A known key holding a value the model cannot use is a broken file, never a missing key: the
// error names the key by its path, shows the value (at most 200 bytes of it) and says what it
// should have been.
TEST(DraftConfigHostileValues, EachInvalidValueNamesItsKey) {
  TempDir dir;
  struct Case {
    std::string text;
    std::string fault;  // after "failed parsing model config {path}: "
  };
  // The middle part shared by all window errors. The rows differ in the lower bound, 384 for
  // decoder windows and 240 for encoder ones, and test just outside the limits with 239 and
  // 2147483648.
  const std::string window = ", expected a whole number of positions from ";
  // The column is that of the value's last byte, counted from 1: in {"dim":-1 the 1 is the ninth
  // byte, and a string counts up to its closing quote. The first row has a valid hidden_size
  // beside the bad dim and still fails, so a fault is not hidden by falling back to another key;
  // rope_theta -5 checks the same. Windows must be whole, so "750.5" fails although dim drops a
  // fraction. In the last row, 7 bytes before the string, 5001 inside it and two quotes make
  // column 5010.
  const Case cases[] = {
      {R"({"dim":-1,"hidden_size":3072})", "dim: invalid value: integer `-1`, expected a non-negative integer at line 1 column 9"},
      {R"({"n_layers":-9223372036854775808})",
       "n_layers: invalid value: integer `-9223372036854775808`, expected a non-negative integer at line 1 column 32"},
      {R"({"n_layers":null})", "n_layers: invalid value: null, expected a non-negative integer at line 1 column 16"},
      {R"({"vocab_size":"nan"})", "vocab_size: invalid value: string \"nan\", expected a non-negative integer at line 1 column 19"},
      {R"({"decoder":{"dim":"0x40"}})",
       "decoder.dim: invalid value: string \"0x40\", expected a non-negative integer at line 1 column 24"},
      {R"({"dim":" 7"})", "dim: invalid value: string \" 7\", expected a non-negative integer at line 1 column 11"},
      {R"({"text_config":{"num_hidden_layers":{}}})",
       "text_config.num_hidden_layers: data did not match any variant of untagged enum NumberField at line 1 column 38"},
      {R"({"quantization":{"group_size":[]}})",
       "quantization.group_size: data did not match any variant of untagged enum NumberField at line 1 column 32"},
      {R"({"quantization":{"mode":null}})", "quantization.mode: invalid type: null, expected a string at line 1 column 28"},
      {R"({"decoder":null})", "decoder: invalid type: null, expected struct DecoderDoc at line 1 column 15"},
      {R"({"rope_theta":"nan"})", "rope_theta: invalid value: string \"nan\", expected a positive finite rotary base at line 1 column 19"},
      {R"({"rope_theta":-5,"decoder":{"rope_theta":2}})",
       "rope_theta: invalid value: integer `-5`, expected a positive finite rotary base at line 1 column 16"},
      {R"({"sliding_window":0})", "sliding_window: invalid value: integer `0`" + window + "384 to 2147483647 at line 1 column 19"},
      {R"({"decoder":{"sliding_window":1}})",
       "decoder.sliding_window: invalid value: integer `1`" + window + "384 to 2147483647 at line 1 column 30"},
      {R"({"text_config":{"sliding_window":2147483648}})",
       "text_config.sliding_window: invalid value: integer `2147483648`" + window + "384 to 2147483647 at line 1 column 43"},
      {R"({"multimodal":{"whisper_model_args":{"encoder_args":{"sliding_window":1}}}})",
       "multimodal.whisper_model_args.encoder_args.sliding_window: invalid value: integer `1`" + window +
           "240 to 2147483647 at line 1 column 71"},
      {R"({"multimodal":{"whisper_model_args":{"encoder_args":{"sliding_window":0.5}}}})",
       "multimodal.whisper_model_args.encoder_args.sliding_window: invalid value: floating point `0.5`" + window +
           "240 to 2147483647 at line 1 column 73"},
      {R"({"audio_config":{"sliding_window":"750.5"}})",
       "audio_config.sliding_window: invalid value: string \"750.5\"" + window + "240 to 2147483647 at line 1 column 41"},
      {R"({"encoder_args":{"sliding_window":239}})",
       "encoder_args.sliding_window: invalid value: integer `239`" + window + "240 to 2147483647 at line 1 column 37"},
      {"{\"dim\":\"" + std::string(5000, '9') + "x\"}",
       "dim: invalid value: string \"" + std::string(200, '9') + "\"... (5001 bytes), expected a non-negative integer at line "
       "1 column 5010"},
  };
  for (const Case& c : cases) {
    const auto path = dir.write("config.json", c.text);
    auto r = read_model_config_summary(path);
    // Stops at the first document that is wrongly accepted, since the next line needs an error to
    // read.
    ASSERT_FALSE(r.ok()) << c.text;
    // Compares the complete message, so a change in wording, key path or position shows up here.
    EXPECT_EQ(r.error().to_string(), "failed parsing model config " + path.string() + ": " + c.fault) << c.text;
  }
}

TEST(DraftConfigSummary, ParseFailuresNameTheFileAndTheFault) {
  TempDir dir;
  struct Case {
    const char* text;
    const char* fault;  // the description after the path
  };
  const Case cases[] = {
      {R"({"n_layers":true})", "data did not match any variant of untagged enum NumberField at line 1 column 16"},
      {R"({"n_layers":[1]})", "data did not match any variant of untagged enum NumberField at line 1 column 15"},
      {R"({"dim":1,"dim":2})", "duplicate field `dim` at line 1 column 14"},
      {R"({"decoder":{"dim":1,"dim":2}})", "duplicate field `dim`"},
      {R"({"decoder":5})", "invalid type: integer `5`, expected struct DecoderDoc at line 1 column 12"},
      {"{\n  \"multimodal\": {\"whisper_model_args\": {\"encoder_args\": {\"sliding_window\": 750, \"audio_encoding_args\": []}}}}",
       "invalid type: sequence, expected struct AudioEncodingArgsDoc at line 2 column 105"},
      {R"({"multimodal":{"whisper_model_args":"x"}})", "invalid type: string \"x\", expected struct WhisperModelArgsDoc"},
      {R"({"quantization":{"mode":4}})", "invalid type: integer `4`, expected a string"},
      {R"([1])", "invalid type: sequence, expected struct ModelConfigDoc"},
      {R"({} x)", "trailing characters"},
      {R"({"dim":)", "EOF while parsing"},
  };
  for (const Case& c : cases) {
    const auto path = dir.write("config.json", c.text);
    auto r = read_model_config_summary(path);
    ASSERT_FALSE(r.ok()) << c.text;
    const std::string msg = r.error().to_string();
    const std::string prefix = "failed parsing model config " + path.string() + ": ";
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    EXPECT_EQ(msg.rfind(prefix, 0), 0u) << msg;
    EXPECT_NE(msg.find(c.fault), std::string::npos) << c.text << " -> " << msg;
    EXPECT_EQ(r.error().chain().size(), 1u) << "one message, no causes";
  }
  // A file that cannot be read gets the prefix "failed reading" and the system's own error text,
  // which separates it from the "failed parsing" cases above.
  auto missing = read_model_config_summary(dir / "absent.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(),
            "failed reading model config " + (dir / "absent.json").string() +
                ": No such file or directory (os error 2)");
  // The byte FF cannot occur in valid UTF-8, so this file is expected to be refused while reading,
  // before its JSON is parsed.
  auto binary = read_model_config_summary(dir.write("config.json", "{\"a\":\"\xff\"}"));
  EXPECT_NE(binary.error().to_string().find("failed reading model config"), std::string::npos);
}

}  // namespace
}  // namespace mlx_voxtral_realtime::config
