/*
 * Pins down which configurations ModelConfig accepts, the values it yields and the wording of its
 * refusals. The cases build on one JSON document that loads as it stands: a table of rows edits
 * it, writes it back to text and compares the resulting error chain, while separate tests edit the
 * text itself or put files on disk for ModelConfig::load. A refusal has an outer line saying what
 * failed and, for a fault inside the document, an inner line naming the key. Rows share no state,
 * since each edits a document parsed afresh. Messages are mostly compared as whole strings, so
 * rewording one in the reader means changing it here too.
 */
#include "kelvo_mlx_cohere/config.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "kelvo/json.h"
#include "test_dir.h"

namespace {

using kelvo::Json;
using kelvo_mlx_cohere::config::ModelConfig;
using refined_test::unpositioned;

// The baseline must load unedited, or a row would fail for a reason other than its own edit. Its
// values satisfy the linked rules: features equals feat_in at 128, and max_sequence_length 1536
// lies between 447 and 4096. The lower bound agrees with the values here: 35 s at a 0.01 s stride
// is 3500 frames, 438 after the subsampling factor of 8 rounded up, plus 9 prompt tokens. The keys
// pad_to, pad_value, preemph and log_zero_guard_value are left out on purpose of testing their
// defaults.
Json base_config() {
  return Json::parse(R"({
    "encoder": {"d_model": 64, "n_layers": 2, "n_heads": 4, "ff_expansion_factor": 4, "conv_kernel_size": 9,
                "subsampling_factor": 8, "subsampling_conv_channels": 256, "feat_in": 128, "pos_emb_max_len": 5000},
    "transf_decoder": {"config_dict": {"hidden_size": 128, "inner_size": 1024, "num_attention_heads": 4,
                                       "num_layers": 2, "max_sequence_length": 1536, "hidden_act": "relu"}},
    "head": {"hidden_size": 128, "num_classes": 128, "log_softmax": true},
    "preprocessor": {"sample_rate": 16000, "features": 128, "n_fft": 512, "window_size": 0.025,
                     "window_stride": 0.01, "window": "hann", "normalize": "per_feature", "dither": 1e-05,
                     "log": true},
    "quantization": {"bits": 6, "group_size": 64, "mode": "affine"},
    "vocab_size": 128,
    "max_audio_clip_s": 35.5,
    "sample_rate": 16000,
    "supported_languages": ["en", "fr"]
  })");
}

// One edit of the baseline and the outcome it must give. With outer null, inner is not looked at;
// with outer set and inner null, the error must consist of the outer line alone.
struct Row {
  const char* name;
  // Changes the parsed document in place, so a row states only its difference from base_config().
  std::function<void(Json&)> edit;
  const char* outer;  // the error's outermost line; nullptr when the config loads
  const char* inner;  // the reader's description without its position, when there is one
};

// Gives every Row a test of its own, so one wrong message fails under its own name and the other
// rows still run.
class RefinedConfig : public ::testing::TestWithParam<Row> {};

TEST_P(RefinedConfig, Table) {
  const Row& row = GetParam();
  Json doc = base_config();
  row.edit(doc);
  // The edited document goes through text again because the reader judges how a number is written:
  // 6.0 set as a double has to reach it as `6.0`, not as the integer 6.
  auto config = ModelConfig::parse(kelvo::write_json_pretty(doc));
  if (row.outer == nullptr) {
    ASSERT_TRUE(config.ok()) << config.error().to_string();
    return;
  }
  // A fatal check, because the lines below read the error, which a loaded config does not have.
  ASSERT_FALSE(config.ok());
  const auto& chain = config.error().chain();
  // The chain runs from the outermost line at the front to the root cause at the back.
  EXPECT_EQ(chain.front(), row.outer);
  if (row.inner != nullptr) {
    // The size must be exactly 2 before back() is compared; with a longer chain the root cause
    // could match while an extra line in between went unnoticed.
    ASSERT_EQ(chain.size(), 2u) << config.error().to_string();
    // The position is stripped because each edit moves the line and column; FaultsArePositioned
    // checks the position itself.
    EXPECT_EQ(unpositioned(chain.back()), row.inner);
  } else {
    EXPECT_EQ(chain.size(), 1u) << config.error().to_string();
  }
}

// Outer line for a document that cannot be read into the config's types, or whose sizes are out of
// range.
constexpr const char* kInvalid = "invalid Cohere config.json";
// Outer line for quantization numbers that read as valid i32 values but are not 6 and 64. A value
// of the wrong type, such as 6.0, gets kInvalid instead.
constexpr const char* kQuant = "checkpoint must use MLX affine 6-bit group-64 weights";
// A hostile value is quoted in part: a 900 KB mode does not make a 900 KB message.
const std::string kLongModeFault = "quantization.mode: unknown variant \"" + std::string(kelvo::kMaxQuotedBytes, 'q') +
                                   "\"\u2026 (900000 bytes), expected `affine`";

// The size rows sit at or just past a limit, so a bound off by one shows up. Feed-forward width is
// a product: d_model 64 times 1024 is exactly 65536 and allowed, times 1025 is 65600 and refused.
// The factor 2^60 covers overflow: 64 times 2^60 is 2^66, which wraps to 0 in 64 bits and would
// pass a plain comparison. The last argument names each test after its row; GoogleTest needs these
// names unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Refined, RefinedConfig,
    ::testing::Values(
        Row{"extra_keys_everywhere",
            [](Json& d) {
              // Unknown keys are ignored at the top level, in each section and in the nested
              // config_dict, so a checkpoint may carry extra settings and still load.
              d["model_type"] = "x";
              for (const char* k : {"encoder", "head", "preprocessor", "quantization", "transf_decoder"})
                d[k]["extra"] = {1, 2};
              d["transf_decoder"]["config_dict"]["extra"] = Json::object();
            },
            nullptr, nullptr},
        Row{"rate_tested_before_quantisation",
            [](Json& d) {
              // Both edits are faults by themselves. Expecting the rate message fixes the order of
              // the checks: swapping them would report the bits first.
              d["sample_rate"] = 44100;
              d["quantization"]["bits"] = 4;
            },
            "Cohere checkpoint must use 16kHz audio", "config.json sample_rate is 44100"},
        Row{"four_bits", [](Json& d) { d["quantization"]["bits"] = 4; }, kQuant,
            "config.json quantization.bits is 4 and quantization.group_size 64"},
        Row{"group_32", [](Json& d) { d["quantization"]["group_size"] = 32; }, kQuant,
            "config.json quantization.bits is 6 and quantization.group_size 32"},
        Row{"mode_mxfp8", [](Json& d) { d["quantization"]["mode"] = "mxfp8"; }, kInvalid,
            "quantization.mode: unknown variant \"mxfp8\", expected `affine`"},
        Row{"mode_900_kb", [](Json& d) { d["quantization"]["mode"] = std::string(900000, 'q'); }, kInvalid,
            kLongModeFault.c_str()},
        Row{"bits_written_6_0", [](Json& d) { d["quantization"]["bits"] = 6.0; }, kInvalid,
            "quantization.bits: invalid type: floating point `6.0`, expected i32"},
        Row{"unsigned_written_6_0", [](Json& d) { d["encoder"]["n_heads"] = 6.0; }, kInvalid,
            "encoder.n_heads: invalid type: floating point `6.0`, expected u64"},
        Row{"negative_unsigned", [](Json& d) { d["vocab_size"] = -1; }, kInvalid,
            "vocab_size: invalid value: integer `-1`, expected u64"},
        Row{"bits_beyond_i32", [](Json& d) { d["quantization"]["bits"] = 2147483648u; }, kInvalid,
            "quantization.bits: invalid value: integer `2147483648`, expected i32"},
        Row{"missing_languages", [](Json& d) { d.erase("supported_languages"); }, kInvalid,
            "missing field `supported_languages`"},
        Row{"several_missing_name_the_first_in_table_order",
            [](Json& d) {
              // The key removed first is not the one reported: the error names `head`, so neither
              // the order of removal nor the last gap found decides it.
              d.erase("supported_languages");
              d.erase("head");
              d.erase("vocab_size");
            },
            kInvalid, "missing field `head`"},
        Row{"several_missing_inside_a_record",
            [](Json& d) {
              // The same rule one level down: `n_heads` is named although it is removed second,
              // and the path prefix `encoder` tells which record lacks it.
              d["encoder"].erase("pos_emb_max_len");
              d["encoder"].erase("n_heads");
            },
            kInvalid, "encoder: missing field `n_heads`"},
        Row{"missing_mode", [](Json& d) { d["quantization"].erase("mode"); }, kInvalid,
            "quantization: missing field `mode`"},
        Row{"language_not_text", [](Json& d) { d["supported_languages"][1] = 3; }, kInvalid,
            "supported_languages[1]: invalid type: integer `3`, expected a string"},
        Row{"section_not_object", [](Json& d) { d["head"] = Json::array(); }, kInvalid,
            "head: invalid type: sequence, expected struct HeadConfig"},
        Row{"log_not_bool", [](Json& d) { d["preprocessor"]["log"] = "yes"; }, kInvalid,
            "preprocessor.log: invalid type: string \"yes\", expected a boolean"},
        Row{"f32_not_number", [](Json& d) { d["preprocessor"]["preemph"] = "0.9"; }, kInvalid,
            "preprocessor.preemph: invalid type: string \"0.9\", expected f32"},
        Row{"null_required", [](Json& d) { d["vocab_size"] = nullptr; }, kInvalid,
            "vocab_size: invalid type: null, expected u64"},
        Row{"preprocessor_rate_not_checked_here", [](Json& d) { d["preprocessor"]["sample_rate"] = 8000; },
            nullptr, nullptr},
        // A byte's worth of bits is no reading of the value: 260 is not 4, nor 262 6.
        Row{"bits_260", [](Json& d) { d["quantization"]["bits"] = 260; }, kQuant,
            "config.json quantization.bits is 260 and quantization.group_size 64"},
        Row{"bits_262", [](Json& d) { d["quantization"]["bits"] = 262; }, kQuant,
            "config.json quantization.bits is 262 and quantization.group_size 64"},
        // Sizes past what the runtime can use, refused before they size anything.
        Row{"max_sequence_length_2_57_plus_1",
            [](Json& d) { d["transf_decoder"]["config_dict"]["max_sequence_length"] = (uint64_t{1} << 57) + 1; },
            kInvalid,
            "transf_decoder.config_dict.max_sequence_length 144115188075855873 is above the 4096 positions the "
            "decoder can use"},
        Row{"max_sequence_length_at_the_limit",
            [](Json& d) { d["transf_decoder"]["config_dict"]["max_sequence_length"] = 4096; }, nullptr, nullptr},
        // Fewer positions than a 35 s chunk's prompt and tokens would cut every chunk's text.
        Row{"max_sequence_length_10",
            [](Json& d) { d["transf_decoder"]["config_dict"]["max_sequence_length"] = 10; }, kInvalid,
            "transf_decoder.config_dict.max_sequence_length 10 is below the 447 positions a 35 s chunk needs: the "
            "9-token prompt and a token per encoder frame"},
        Row{"max_sequence_length_one_below_a_chunk",
            [](Json& d) { d["transf_decoder"]["config_dict"]["max_sequence_length"] = 446; }, kInvalid,
            "transf_decoder.config_dict.max_sequence_length 446 is below the 447 positions a 35 s chunk needs: the "
            "9-token prompt and a token per encoder frame"},
        Row{"max_sequence_length_a_chunk",
            [](Json& d) { d["transf_decoder"]["config_dict"]["max_sequence_length"] = 447; }, nullptr, nullptr},
        Row{"n_fft_2_64_minus_2", [](Json& d) { d["preprocessor"]["n_fft"] = UINT64_MAX - 1; }, kInvalid,
            "preprocessor.n_fft 18446744073709551614 is above the 65536 the front end can use"},
        Row{"features_2_31",
            [](Json& d) {
              // Both keys change together so that they still agree; otherwise the document would
              // also break the rule that feat_in equals features, which the next row tests alone.
              d["preprocessor"]["features"] = uint64_t{1} << 31;
              d["encoder"]["feat_in"] = uint64_t{1} << 31;
            },
            kInvalid, "preprocessor.features 2147483648 is not the 128 mel features the encoder reads"},
        Row{"feat_in_other_than_features", [](Json& d) { d["encoder"]["feat_in"] = 80; }, kInvalid,
            "encoder.feat_in 80 is not preprocessor.features 128"},
        Row{"dither_above_1", [](Json& d) { d["preprocessor"]["dither"] = 1e300; }, kInvalid,
            "preprocessor.dither is above 1, noise louder than any audio"},
        Row{"encoder_width_past_limit", [](Json& d) { d["encoder"]["d_model"] = 16386; }, kInvalid,
            "encoder.d_model 16386 is above the 16384 widths the runtime can use"},
        Row{"decoder_width_past_limit", [](Json& d) { d["transf_decoder"]["config_dict"]["hidden_size"] = 1u << 30; },
            kInvalid, "transf_decoder.config_dict.hidden_size 1073741824 is above the 16384 widths the runtime can use"},
        Row{"feed_forward_past_limit", [](Json& d) { d["encoder"]["ff_expansion_factor"] = 1025; }, kInvalid,
            "encoder.ff_expansion_factor 1025 gives a feed-forward width above the 65536 the runtime can use"},
        Row{"feed_forward_product_overflow",
            [](Json& d) { d["encoder"]["ff_expansion_factor"] = uint64_t{1} << 60; }, kInvalid,
            "encoder.ff_expansion_factor 1152921504606846976 gives a feed-forward width above the 65536 the "
            "runtime can use"},
        Row{"conv_kernel_past_limit", [](Json& d) { d["encoder"]["conv_kernel_size"] = 1025; }, kInvalid,
            "encoder.conv_kernel_size 1025 is above the 1023 frames a kernel can span"},
        Row{"inner_size_past_limit", [](Json& d) { d["transf_decoder"]["config_dict"]["inner_size"] = 65537; },
            kInvalid, "transf_decoder.config_dict.inner_size 65537 is above the 65536 widths the runtime can use"},
        Row{"vocabulary_past_limit", [](Json& d) { d["vocab_size"] = (1u << 20) + 1; }, kInvalid,
            "vocab_size 1048577 is above the 1048576 tokens the runtime can use"},
        // Unused floats past float's range are read as infinities, not cast out of range.
        Row{"pad_value_past_f32", [](Json& d) { d["preprocessor"]["pad_value"] = -1e300; }, nullptr, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RefinedConfigLoad, DefaultsIntegersAndKeptValues) {
  Json doc = base_config();
  // Written as the integer 35, which a floating-point field must accept; the reverse, a float for
  // an integer field, is refused in the table.
  doc["max_audio_clip_s"] = 35;
  auto config = ModelConfig::parse(kelvo::write_json_compact(doc));
  ASSERT_TRUE(config.ok()) << config.error().to_string();
  EXPECT_EQ(config->max_audio_clip_s, 35.0);
  // This and the next three values come from defaults, as the baseline has none of these keys.
  EXPECT_EQ(config->preprocessor.pad_to, 0u);
  EXPECT_EQ(config->preprocessor.pad_value, 0.0f);
  EXPECT_EQ(config->preprocessor.preemph, 0.97f);
  EXPECT_EQ(config->preprocessor.log_zero_guard_value, 5.9604645e-8f);
  EXPECT_EQ(config->transf_decoder.config_dict.inner_size, 1024u);
  EXPECT_EQ(config->transf_decoder.config_dict.hidden_act, "relu");
  // Compared with a double, so the field has to keep double precision: 0.025 rounded to float is
  // about 0.0250000004 and would not be equal.
  EXPECT_EQ(config->preprocessor.window_size, 0.025);
  EXPECT_EQ(config->supported_languages, (std::vector<std::string>{"en", "fr"}));

  // The same document now sets two of the defaulted keys, which shows that a given value wins over
  // the default. 0.5 is exact in binary, so the float comparison has no rounding in it.
  doc["preprocessor"]["pad_to"] = 16;
  doc["preprocessor"]["preemph"] = 0.5;
  config = ModelConfig::parse(kelvo::write_json_compact(doc));
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config->preprocessor.pad_to, 16u);
  EXPECT_EQ(config->preprocessor.preemph, 0.5f);
}

// The duplicates are made in the text, because assigning a key of a parsed document replaces its
// value instead of adding a second one.
TEST(RefinedConfigLoad, RepeatedKeyAnywhereIsRefused) {
  const std::string text = kelvo::write_json_compact(base_config());
  // The three cases put the repeat in a known section, inside an unknown key's object and at the
  // top level. The middle one shows that ignored content is still checked for repeats.
  for (const auto& [find, dup] : std::vector<std::pair<std::string, std::string>>{
           {"\"d_model\":64", "\"d_model\":64,\"d_model\":64"},
           {"\"vocab_size\":128", "\"vocab_size\":128,\"ignored\":{\"a\":1,\"a\":1}"},
           {"\"vocab_size\":128", "\"vocab_size\":128,\"vocab_size\":128"}}) {
    std::string edited = text;
    // The search strings have no space after the colon, as the compact writer puts none. If one
    // were not found, find() would return npos and replace() would throw.
    edited.replace(edited.find(find), find.size(), dup);
    auto config = ModelConfig::parse(edited);
    ASSERT_FALSE(config.ok()) << dup;
    EXPECT_EQ(config.error().message(), "invalid Cohere config.json");
    // rfind with start 0 matches only at the beginning, so this is a prefix test that leaves the
    // key name and position open.
    EXPECT_EQ(config.error().root_cause().rfind("duplicate field `", 0), 0u) << config.error().to_string();
  }
}

TEST(RefinedConfigLoad, FaultsArePositioned) {
  Json doc = base_config();
  doc["quantization"]["bits"] = 6.0;
  auto config = ModelConfig::parse(kelvo::write_json_compact(doc));
  ASSERT_FALSE(config.ok());
  const std::string text = kelvo::write_json_compact(doc);
  const size_t column = text.find("6.0") + 3;
  EXPECT_EQ(config.error().root_cause(),
            "quantization.bits: invalid type: floating point `6.0`, expected i32 at line 1 column " +
                std::to_string(column));
}

TEST(RefinedConfigLoad, OnlyARegularFileOfAtMostOneMebibyteIsRead) {
  refined_test::TempDir dir;
  const std::string path = (dir.path() / "config.json").string();
  // Loads again at each call, so it reports on whatever currently stands at the path.
  auto error_of = [&] { return ModelConfig::load(dir.path()).error().to_string(); };
  // Opening a FIFO for reading normally waits for a writer, and there is none here, so a load that
  // did a plain open would hang instead of failing.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(error_of(), "cannot read " + path + ": is a FIFO, not a regular file");  // without blocking
  // Each object is removed before the next is made, because creating a link or directory over an
  // existing entry fails.
  std::filesystem::remove(path);
  // The link is followed and its target judged: the message says character device. /dev/zero has
  // no end, so reading it to the end would never finish.
  std::filesystem::create_symlink("/dev/zero", path);
  EXPECT_EQ(error_of(), "cannot read " + path + ": is a character device, not a regular file");
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  EXPECT_EQ(error_of(), "cannot read " + path + ": is a directory, not a regular file");
  std::filesystem::remove(path);
  dir.write("config.json", kelvo::write_json_pretty(base_config()));
  // Growing the file pads it with zero bytes to 1048577, one more than 2^20. The size is reported
  // rather than the padding, which would not parse as JSON.
  std::filesystem::resize_file(path, (1u << 20) + 1);
  EXPECT_EQ(error_of(), "cannot read " + path + ": file of 1048577 bytes is larger than the 1048576 bytes allowed");
}

TEST(RefinedConfigLoad, FilesAndTheirFaults) {
  refined_test::TempDir dir;
  auto missing = ModelConfig::load(dir.path());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(), "cannot read " + (dir.path() / "config.json").string() +
                                             ": No such file or directory (os error 2)");

  // The byte 0xff cannot occur in UTF-8. The error is a read error, not the invalid config line,
  // so the encoding is checked before the JSON.
  dir.write("config.json", "{\"encoder\": \"\xff\"}");
  auto bad_utf8 = ModelConfig::load(dir.path());
  ASSERT_FALSE(bad_utf8.ok());
  EXPECT_EQ(bad_utf8.error().to_string(),
            "cannot read " + (dir.path() / "config.json").string() + ": stream did not contain valid UTF-8");

  // A complete document followed by more text is refused, while the newline added further down is
  // plain whitespace and loads.
  dir.write("config.json", kelvo::write_json_pretty(base_config()) + " x");
  auto trailing = ModelConfig::load(dir.path());
  ASSERT_FALSE(trailing.ok());
  EXPECT_EQ(trailing.error().message(), "invalid Cohere config.json");

  dir.write("config.json", kelvo::write_json_pretty(base_config()) + "\n");
  auto good = ModelConfig::load(dir.path());
  ASSERT_TRUE(good.ok()) << good.error().to_string();
  EXPECT_EQ(good->encoder.subsampling_conv_channels, 256u);
  EXPECT_TRUE(good->head.log_softmax);
}

}  // namespace
