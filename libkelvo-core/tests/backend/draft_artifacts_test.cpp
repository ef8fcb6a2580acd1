// The draft model directory: artifacts, readiness, start directory, variant labels.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "kelvo/model_limits.h"
#include "libkelvo_core/backend/draft_artifacts.h"
#include "libkelvo_core/settings/engine_settings.h"
#include "mlx_voxtral_realtime_testsupport/tiny_draft_model.h"

namespace libkelvo_core {
namespace {

namespace fs = std::filesystem;
using kelvo_testsupport::TinyDraftModelOptions;

// Gives each test its own scratch directory, made before the test and deleted with everything in
// it afterwards. The helpers build model directories under it and resolve them, so a test can
// damage files freely without touching another test's model.
class DraftArtifactsDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // The counter is shared by the tests of one process and the process id separates parallel
    // runs, so two tests in process 1234 get names ending in 1234-0 and 1234-1.
    static std::atomic<int> counter{0};
    root_ = fs::temp_directory_path() /
            ("draft-artifacts-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Writes a complete tiny model under the scratch root; tests then remove or replace single files
  // to set up one fault. A failed write is recorded but does not stop the caller, and the path is
  // returned either way. Reusing a name within a test would write into the same directory.
  fs::path model(const std::string& name, TinyDraftModelOptions options = {}) {
    const fs::path dir = root_ / name;
    EXPECT_TRUE(kelvo_testsupport::write_tiny_draft_model(dir, options).ok());
    return dir;
  }
  // Replaces the whole file. The temporary stream closes at the end of the statement, so the text
  // is on disk before the next call reads it. The parent directory must already exist.
  static void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

  // For directories that should resolve, even with setup issues. A failure is recorded and default
  // artifacts are returned, so the caller's checks still run; tests that expect an error call the
  // resolver directly.
  DraftModelArtifacts resolve(const fs::path& dir) {
    auto r = resolve_draft_model_artifacts_for_paths(dir);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
    return r.ok() ? *r : DraftModelArtifacts{};
  }

  fs::path root_;
};

// What one directory should report. An empty weights field means no runtime weights path is
// expected, and an empty runtime_issue means the model is ready to run.
struct Readiness {
  std::vector<std::string> issues;
  std::string readiness;
  std::string hint;
  std::optional<std::string> weights;  // file name in the directory
  std::optional<std::string> runtime_issue;
};

// Separates an incomplete directory from a failed resolution: each case here must resolve without
// an error and carry its fault in the setup issues.
TEST_F(DraftArtifactsDir, DraftReadinessTable) {
  TinyDraftModelOptions mistral;
  mistral.layout = TinyDraftModelOptions::Layout::Mistral;
  TinyDraftModelOptions one_shard;
  one_shard.shards = 1;
  TinyDraftModelOptions two_shards;
  two_shards.shards = 2;

  struct Case {
    const char* label;
    // Called from the loop rather than while the table is built, so each directory is created just
    // before it is resolved.
    std::function<fs::path()> make;
    Readiness expected;
  };
  const std::vector<Case> cases = {
      {"converted", [&] { return model("converted"); },
       {{}, "artifacts_ready", "converted_tessil", "consolidated.safetensors", std::nullopt}},
      {"mistral", [&] { return model("mistral", mistral); },
       {{}, "artifacts_ready", "original_mistral", "consolidated.safetensors", std::nullopt}},
      {"mistral weights with config.json",
       [&] {
         const fs::path d = model("mixed", mistral);
         // The config's file name sets the expected format and the weights show the actual one.
         // Renaming params.json to config.json makes the two disagree while every needed file is
         // still present, so the result is a mismatch, not an incomplete model.
         fs::rename(d / "params.json", d / "config.json");
         return d;
       },
       {{"weight_format_mismatch: expected=converted_tessil, actual=original_mistral"},
        "artifacts_mismatch", "converted_tessil", "consolidated.safetensors",
        "weight_format_mismatch: expected=converted_tessil, actual=original_mistral"}},
      {"one shard", [&] { return model("one", one_shard); },
       {{}, "artifacts_ready", "converted_tessil", "model-00001-of-00001.safetensors", std::nullopt}},
      {"two shards", [&] { return model("two", two_shards); },
       {{}, "artifacts_ready", "converted_tessil", "model.safetensors.index.json", std::nullopt}},
      {"two shards, the first missing",
       [&] {
         const fs::path d = model("gap", two_shards);
         // The index still lists both shards, so the weights path stays on the index while the
         // issue names the one absent file.
         fs::remove(d / "model-00001-of-00002.safetensors");
         return d;
       },
       {{"missing_weight_shard:model-00001-of-00002.safetensors"}, "artifacts_incomplete", "converted_tessil",
        "model.safetensors.index.json", "missing_weight_shard:model-00001-of-00002.safetensors"}},
      {"empty weight map",
       [&] {
         const fs::path d = root_ / "emptymap";
         fs::create_directories(d);
         write(d / "tekken.json", kelvo_testsupport::tiny_tekken_json());
         write(d / "config.json", "{}");
         // A weight map without entries is valid to parse, so this is an issue and not an error.
         // As the index itself exists, the issue is about missing shard files rather than the
         // plain missing_weights.
         write(d / "model.safetensors.index.json", R"({"weight_map":{}})");
         return d;
       },
       {{"missing_sharded_weight_files"}, "artifacts_incomplete", "converted_tessil", "model.safetensors.index.json",
        "missing_sharded_weight_files"}},
      {"consolidated is a directory",
       [&] {
         const fs::path d = root_ / "dirweights";
         // Creates the model directory too, as its parent. The entry has the right name but is not
         // a file, so the weights path still points at it while the issue says the weights are
         // missing.
         fs::create_directories(d / "consolidated.safetensors");
         write(d / "tekken.json", "{}");
         write(d / "params.json", "{}");
         return d;
       },
       {{"missing_consolidated_weights"}, "artifacts_incomplete", "original_mistral", "consolidated.safetensors",
        "missing_consolidated_weights"}},
      {"tekken is a directory",
       [&] {
         const fs::path d = model("tekdir");
         // The regular file has to go first, since a directory cannot be created over it.
         fs::remove(d / "tekken.json");
         fs::create_directories(d / "tekken.json");
         return d;
       },
       {{"missing_tekken"}, "artifacts_incomplete", "converted_tessil", "consolidated.safetensors", "missing_tekken"}},
      {"tekken is a FIFO",
       [&] {
         const fs::path d = model("tekfifo");
         // mkfifo fails if the name already exists. Opening a FIFO for reading normally blocks
         // until a writer appears, so a resolver that opened this entry before looking at its type
         // would hang the test.
         fs::remove(d / "tekken.json");
         ::mkfifo((d / "tekken.json").c_str(), 0600);
         return d;
       },
       {{"missing_tekken"}, "artifacts_incomplete", "converted_tessil", "consolidated.safetensors", "missing_tekken"}},
      {"consolidated is a FIFO",
       [&] {
         // Same hazard as with the tekken FIFO, but on the file whose header is read for tensor
         // names: the type has to be settled before that read.
         const fs::path d = model("fifoweights");
         fs::remove(d / "consolidated.safetensors");
         ::mkfifo((d / "consolidated.safetensors").c_str(), 0600);
         return d;
       },
       {{"missing_consolidated_weights"}, "artifacts_incomplete", "converted_tessil", "consolidated.safetensors",
        "missing_consolidated_weights"}},
      {"empty directory",
       [&] {
         // With several issues at once, the runtime issue is the first in the list, here
         // missing_tekken.
         fs::create_directories(root_ / "empty");
         return root_ / "empty";
       },
       {{"missing_tekken", "missing_model_config", "missing_weights"}, "artifacts_incomplete", "unknown",
        std::nullopt, "missing_tekken"}},
      {"no weights",
       [&] {
         // Neither a consolidated file nor an index remains, so unlike the cases with a bad entry
         // of the right name there is no weights path to report.
         const fs::path d = model("noweights");
         fs::remove(d / "consolidated.safetensors");
         return d;
       },
       {{"missing_weights"}, "artifacts_incomplete", "converted_tessil", std::nullopt, "missing_weights"}},
  };
  for (const Case& c : cases) {
    const fs::path dir = c.make();
    const DraftModelArtifacts a = resolve(dir);
    // Readiness never contradicts the issues: ready exactly when none stands.
    EXPECT_EQ(a.inference_readiness() == "artifacts_ready", a.setup_issues().empty()) << c.label;
    // Compares whole lists, so the order of the issues counts as well as their text.
    EXPECT_EQ(a.setup_issues(), c.expected.issues) << c.label;
    EXPECT_EQ(a.inference_readiness(), c.expected.readiness) << c.label;
    EXPECT_EQ(a.expected_weight_format_hint(), c.expected.hint) << c.label;
    EXPECT_EQ(a.runtime_readiness_issue(), c.expected.runtime_issue) << c.label;
    const auto weights = a.runtime_weights_path();
    EXPECT_EQ(weights.has_value(), c.expected.weights.has_value()) << c.label;
    // A mismatch in presence was already recorded above; the guard keeps an empty optional from
    // being dereferenced.
    if (weights && c.expected.weights) {
      EXPECT_EQ(*weights, dir / *c.expected.weights) << c.label;
    }
  }
}

// Checks the facts gathered from the files themselves: which config is chosen, tensor counts and
// samples, and which weights win when both kinds are present.
TEST_F(DraftArtifactsDir, DraftArtifactFacts) {
  const fs::path dir = model("facts");
  // Adds a second config beside the generated config.json, so the choice between the two is really
  // exercised.
  write(dir / "params.json", R"({"quantization":{"bits":8}})");
  const DraftModelArtifacts a = resolve(dir);
  ASSERT_TRUE(a.config.has_value());
  EXPECT_EQ(a.config->file_name, "config.json") << "config.json wins over params.json";
  EXPECT_TRUE(a.has_config_json && a.has_params_json && a.has_consolidated);
  EXPECT_FALSE(a.has_sharded_index);
  EXPECT_EQ(a.tekken_path, dir / "tekken.json");
  // The sample is a short excerpt of eight names, while the count below covers the full set of
  // more than 900.
  EXPECT_EQ(a.consolidated_tensor_sample.size(), 8u);
  EXPECT_EQ(a.consolidated_tensor_sample.front(), "decoder.layers.0.ada_rms_norm_t_cond.ada_down.weight");
  EXPECT_GT(a.consolidated_tensor_count, 900u);

  // The index is read even beside a consolidated file.
  TinyDraftModelOptions two;
  two.shards = 2;
  const fs::path both = model("both", two);
  // Writes the default single-file model over the sharded one. The shards and index stay in place,
  // and both hold the same tensors, which is why the counts and samples below must be equal.
  ASSERT_TRUE(kelvo_testsupport::write_tiny_draft_model(both, {}).ok());
  const DraftModelArtifacts b = resolve(both);
  EXPECT_TRUE(b.has_consolidated && b.has_sharded_index);
  EXPECT_EQ(b.shard_files, (std::vector<std::string>{"model-00001-of-00002.safetensors", "model-00002-of-00002.safetensors"}));
  EXPECT_EQ(b.shard_file_count, 2u);
  EXPECT_EQ(b.sharded_tensor_count, b.consolidated_tensor_count);
  EXPECT_EQ(b.sharded_tensor_sample, b.consolidated_tensor_sample);
  // With both kinds present, the consolidated file is the one to load.
  EXPECT_EQ(b.runtime_weights_path(), both / "consolidated.safetensors");

  // No directory at all is a valid input: it resolves to empty artifacts, and the missing pieces
  // only show up as a readiness issue.
  auto none = resolve_draft_model_artifacts_for_paths(std::nullopt);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, DraftModelArtifacts{});
  EXPECT_EQ(none->runtime_weights_path(), std::nullopt);
  EXPECT_EQ(none->runtime_readiness_issue(), "missing_tekken");
}

// Starts from a complete model and spoils one JSON file at a time, so the error can come only from
// that file. Malformed JSON fails the resolution, unlike the missing files in the readiness table.
TEST_F(DraftArtifactsDir, DraftResolutionErrors) {
  const fs::path dir = model("errors");
  const fs::path index = dir / "model.safetensors.index.json";
  struct Case {
    std::string index_text;
    std::string message;
  };
  const Case cases[] = {
      {R"({"metadata":{}})", "failed parsing sharded safetensors index " + index.string() + ": missing field `weight_map`"},
      {R"({"weight_map":{"a":1}})", "failed parsing sharded safetensors index " + index.string() +
                                        ": invalid type: integer `1`, expected a string"},
      {R"({"weight_map":{},"weight_map":{}})", "failed parsing sharded safetensors index " + index.string() +
                                                   ": duplicate field `weight_map`"},
  };
  for (const Case& c : cases) {
    write(index, c.index_text);
    auto r = resolve_draft_model_artifacts_for_paths(dir);
    ASSERT_FALSE(r.ok()) << c.index_text;
    // Searching backwards from position 0 can match only at the start, so this is a prefix check
    // and any text the error adds after the message is accepted.
    EXPECT_EQ(r.error().to_string().rfind(c.message, 0), 0u) << r.error().to_string();
  }
  // The last case left a broken index behind; without removing it, that error could be reported
  // instead of the config's.
  fs::remove(index);
  // The expected column 11 is the last letter of true: the brace is column 1, the quoted key 2 to
  // 6, the colon 7 and the value 8 to 11.
  write(dir / "config.json", "{\"dim\":true}");
  auto bad_config = resolve_draft_model_artifacts_for_paths(dir);
  EXPECT_EQ(bad_config.error().to_string(), "failed parsing model config " + (dir / "config.json").string() +
                                                ": dim: data did not match any variant of untagged enum NumberField at line 1 column 11");
}

// A weights header or an index naming more tensors than a model uses ends the resolution at
// once, naming the file, before its entries are sorted or counted.
TEST_F(DraftArtifactsDir, DraftHostileTensorCounts) {
  const fs::path dir = model("many");
  const fs::path weights = dir / "consolidated.safetensors";
  std::string header = "{";
  // The inclusive bound writes one entry more than the limit, 16385 names against 16384, which is
  // the smallest count that must be refused.
  for (size_t i = 0; i <= kelvo::kMaxModelTensors; ++i) {
    // Each tensor has shape [0] and an empty data range, so the header is well formed without any
    // tensor data after it.
    header += (i ? ",\"t" : "\"t") + std::to_string(i) + "\":{\"dtype\":\"U8\",\"shape\":[0],\"data_offsets\":[0,0]}";
  }
  header += "}";
  std::string length(8, '\0');
  // A safetensors file begins with the header's length as eight little-endian bytes: a length of
  // 0x0102 is stored as 02 01 followed by six zeros.
  for (int b = 0; b < 8; ++b) length[b] = static_cast<char>((header.size() >> (8 * b)) & 0xFF);
  write(weights, length + header);
  auto r = resolve_draft_model_artifacts_for_paths(dir);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "failed parsing safetensors header " + weights.string() +
                                       ": it names more than 16384 tensors, more than any model uses");

  // The oversized weights header would fail the resolution by itself, so it is removed before the
  // index is tested.
  fs::remove(weights);
  std::string index = R"({"weight_map":{)";
  for (size_t i = 0; i <= kelvo::kMaxModelTensors; ++i) {
    // All entries name the same shard, so the limit is reached by the number of members and not by
    // the number of files. That shard does not exist, yet the count error must come up rather than
    // a missing shard issue.
    index += (i ? ",\"t" : "\"t") + std::to_string(i) + "\":\"model-00001-of-00001.safetensors\"";
  }
  write(dir / "model.safetensors.index.json", index + "}}");
  r = resolve_draft_model_artifacts_for_paths(dir);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "failed parsing sharded safetensors index " +
                                       (dir / "model.safetensors.index.json").string() +
                                       ": its weight_map or another object has more than 16384 members, more "
                                       "than any model uses");
}

// Walks the choice of start directory in order: an override that is not ready, an override that
// is, then the fixed store while absent, wrongly quantised and finally valid.
TEST_F(DraftArtifactsDir, DraftValidationAndStartDirectory) {
  EXPECT_EQ(validate_draft_runtime_model_dir(root_ / "absent").error().to_string(),
            "model directory does not exist: " + (root_ / "absent").string());
  const fs::path no_tekken = model("notekken");
  fs::remove(no_tekken / "tekken.json");
  EXPECT_EQ(validate_draft_runtime_model_dir(no_tekken).error().to_string(),
            "model directory is not runtime ready: missing_tekken");

  // The store lives under XDG_DATA_HOME for the rest of this test.
  const char* old = std::getenv("XDG_DATA_HOME");
  // Copied into a string before the variable is changed, because setenv may invalidate the pointer
  // getenv returned.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
  EngineSettings settings = EngineSettings::defaults();

  settings.model_dir = no_tekken.string();
  EXPECT_EQ(resolve_start_draft_model_dir(settings).error().to_string(),
            "model directory is not runtime ready: missing_tekken");
  TinyDraftModelOptions mx;
  mx.quantization = TinyDraftModelOptions::Quantization::Mxfp8;
  settings.model_dir = model("override", mx).string();
  EXPECT_EQ(*resolve_start_draft_model_dir(settings), root_ / "override") << "no quantisation check on an override";

  // Without an override the resolver falls back to the fixed model in the store, whose errors
  // carry the store path and what to do next.
  settings.model_dir.reset();
  const fs::path store = root_ / "data" / "kelvo" / "models" / "model-4bit";
  auto missing = resolve_start_draft_model_dir(settings);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(),
            "fixed live model model-4bit is unavailable at " + store.string() +
                ": model directory does not exist: " + store.string() +
                ". Run 'orvik-helper transcription model download --kind draft'");
  // The same quantisation that passed as an override is refused here, because the store must hold
  // a q4 affine model.
  ASSERT_TRUE(kelvo_testsupport::write_tiny_draft_model(store, mx).ok());
  EXPECT_EQ(resolve_start_draft_model_dir(settings).error().to_string(),
            "fixed live model at " + store.string() + " is not q4 affine; reinstall model-4bit/v1");
  // Clears the refused model first, so the default one is judged without any leftover files.
  fs::remove_all(store);
  ASSERT_TRUE(kelvo_testsupport::write_tiny_draft_model(store, {}).ok());
  EXPECT_EQ(*resolve_start_draft_model_dir(settings), store);

  // The environment belongs to the whole process, so later tests would see the scratch path. A
  // variable that was unset is unset again rather than left empty.
  if (saved) {
    ::setenv("XDG_DATA_HOME", saved->c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
}

// Covers two decisions made from a config summary: whether it is q4 affine, and which short
// variant label a model gets.
TEST(DraftModelVariant, QuantizationAndNameTables) {
  auto summary = [](std::optional<uint64_t> bits, std::optional<uint64_t> group, std::optional<std::string> mode) {
    ModelConfigSummary s;
    s.quantization_bits = bits;
    s.quantization_group_size = group;
    s.quantization_mode = std::move(mode);
    return s;
  };
  struct Q4 {
    ModelConfigSummary s;
    bool expected;
  };
  // The mode is compared without regard to case or surrounding spaces, and an absent or blank mode
  // counts as affine. Bits must be 4 and a group size must be given, though even 1 will do; 4 bits
  // with mxfp8 is still refused.
  const Q4 q4_rows[] = {
      {summary(4, 64, " AFFINE "), true}, {summary(4, 64, std::nullopt), true},
      {summary(4, 1, "  "), true},        {summary(4, std::nullopt, "affine"), false},
      {summary(8, 32, "mxfp8"), false},   {summary(4, 64, "mxfp8"), false},
      {summary(std::nullopt, 64, std::nullopt), false}};
  for (const Q4& r : q4_rows) EXPECT_EQ(model::config_summary_is_q4_affine(r.s), r.expected);

  // With no config the label comes from the name, ignoring case: Q8 gives 8bit, INT4 gives 4bit,
  // and a name without such a hint gives fp.
  DraftModelArtifacts none;
  EXPECT_EQ(model::infer_model_variant("model-4bit", none), "4bit");
  EXPECT_EQ(model::infer_model_variant("voxtral-Q8", none), "8bit");
  EXPECT_EQ(model::infer_model_variant("INT4-x", none), "4bit");
  EXPECT_EQ(model::infer_model_variant("plain", none), "fp");
  DraftModelArtifacts with;
  // Bits in the config outrank the name: 16 bits gives fp even though the name says 4bit.
  with.config = summary(16, std::nullopt, std::nullopt);
  EXPECT_EQ(model::infer_model_variant("model-4bit", with), "fp");
  with.config = summary(8, 32, "mxfp8");
  EXPECT_EQ(model::infer_model_variant("model-4bit", with), "8bit");
  // A config without bits decides nothing, even with a group size, so the name is used again and
  // q8 gives 8bit.
  with.config = summary(std::nullopt, 32, std::nullopt);
  EXPECT_EQ(model::infer_model_variant("q8", with), "8bit");
}

}  // namespace
}  // namespace libkelvo_core
