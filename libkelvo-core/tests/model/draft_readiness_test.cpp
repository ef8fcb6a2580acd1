#include <gtest/gtest.h>

#include "kelvo/json.h"
#include "libkelvo_core/model/command.h"
#include "libkelvo_core/model/readiness.h"
#include "mlx_voxtral_realtime_testsupport/tiny_draft_model.h"
#include "model/store_test_util.h"

namespace {

using namespace libkelvo_core;
using namespace libkelvo_core::model;
using kelvo_testsupport::TinyDraftModelOptions;
using model_test::TempDir;
using model_test::write_file;
namespace fs = std::filesystem;

void write_tiny(const fs::path& dir, TinyDraftModelOptions options = {}) {
  auto info = kelvo_testsupport::write_tiny_draft_model(dir, options);
  ASSERT_TRUE(info.ok()) << info.error().to_string();
}

// Replaces config.json's "quantization" object.
void set_quantization(const fs::path& dir, const kelvo::Json& quantization) {
  auto config = kelvo::read_json_strict(model_test::read_file(dir / "config.json"));
  ASSERT_TRUE(config.ok());
  (*config)["quantization"] = quantization;
  write_file(dir / "config.json", kelvo::write_json_pretty(*config));
}

std::string check_line(const ArtifactCheck& c) {
  return std::string(c.ok ? "ok" : "fail") + " " + c.name + ": " + c.detail +
         (c.suggested_fix ? " | fix: " + *c.suggested_fix : "");
}

TEST(ModelStoreDraftReadiness, RecipeTable) {
  struct Row {
    const char* label;
    std::function<void(const fs::path&)> make;
    std::vector<std::string> issues;
    // Expected lines for the checks that the row is about, by check name.
    std::map<std::string, std::string> lines;
    bool aligned_copy;
  };
  const Row rows[] = {
      {"tiny q4 affine model", [](const fs::path& d) { write_tiny(d); }, {},
       {{"tekken", "ok tekken: tekken.json parsed (BOS=1, STREAMING_PAD=32)"},
        {"model_config", "ok model_config: config.json parsed (n_layers=2, dim=64, vocab_size=64, mel_bins=128)"},
        {"weights", "ok weights: consolidated.safetensors present (929 tensors, format_hint=converted_tessil)"},
        {"weight_format", "ok weight_format: weight format compatible (expected=converted_tessil, actual=converted_tessil)"},
        {"quantization", "ok quantization: quantized model detected (4-bit, metadata present, scale/bias keys hinted)"},
        {"live_q4_affine", "ok live_q4_affine: live model is q4 affine"}},
       true},
      {"affine mode in capitals with spaces",
       [](const fs::path& d) {
         write_tiny(d);
         set_quantization(d, kelvo::Json{{"bits", 4}, {"group_size", 64}, {"mode", "  AFFINE "}});
       },
       {}, {{"live_q4_affine", "ok live_q4_affine: live model is q4 affine"}}, true},
      {"bits 4 without a group size",
       [](const fs::path& d) {
         write_tiny(d);
         set_quantization(d, kelvo::Json{{"bits", 4}});
       },
       {"live_model_must_be_q4_affine"},
       {{"quantization", "fail quantization: quantized model detected (4-bit) but quantization metadata "
                         "missing | fix: Use converted quantized weights with quantization config metadata"},
        {"live_q4_affine", "fail live_q4_affine: live model is not q4 affine | fix: Install model-4bit/v1"}},
       false},
      {"mxfp8 weights",
       [](const fs::path& d) {
         TinyDraftModelOptions o;
         o.quantization = TinyDraftModelOptions::Quantization::Mxfp8;
         write_tiny(d, o);
       },
       {"live_model_must_be_q4_affine"},
       {{"live_q4_affine", "fail live_q4_affine: live model is not q4 affine | fix: Install model-4bit/v1"}},
       false},
      {"Mistral weights under config.json",
       [](const fs::path& d) {
         TinyDraftModelOptions o;
         o.layout = TinyDraftModelOptions::Layout::Mistral;
         write_tiny(d, o);
         fs::rename(d / "params.json", d / "config.json");
       },
       // Mistral's params.json carries no quantization block the summary reads.
       {"weight_format_mismatch: expected=converted_tessil, actual=original_mistral",
        "live_model_must_be_q4_affine"},
       {{"weight_format", "fail weight_format: weight format mismatch (expected=converted_tessil, "
                          "actual=original_mistral) | fix: Use matching config and weight set from the same model variant"}},
       false},
      {"missing tekken.json",
       [](const fs::path& d) {
         write_tiny(d);
         fs::remove(d / "tekken.json");
       },
       {"missing_tekken"},
       {{"tekken", "fail tekken: missing tekken.json | fix: Place tekken.json in the model directory"}},
       false},
      {"one shard behind an index",
       [](const fs::path& d) {
         TinyDraftModelOptions o;
         o.shards = 1;
         write_tiny(d, o);
       },
       {}, {}, true},
      {"index that names no shard file",
       [](const fs::path& d) {
         TinyDraftModelOptions o;
         o.shards = 1;
         write_tiny(d, o);
         write_file(d / "model.safetensors.index.json", R"({"weight_map":{}})");
       },
       {"missing_sharded_weight_files"},
       {{"weights", "fail weights: model.safetensors.index.json present (0 tensors across 0 shard "
                    "files) | fix: Ensure shard files listed in model.safetensors.index.json exist"}},
       false},
      {"empty directory", [](const fs::path& d) { fs::create_directories(d); },
       {"missing_tekken", "missing_model_config", "missing_weights", "live_model_must_be_q4_affine"},
       {{"weights", "fail weights: missing safetensors weights (consolidated or sharded index) | fix: "
                    "Download model weight files"},
        {"model_config", "fail model_config: missing config.json/params.json | fix: Download model config artifacts"}},
       false},
  };
  for (const Row& row : rows) {
    TempDir tmp;
    fs::path dir = tmp.path() / "model-4bit";
    row.make(dir);
    EXPECT_EQ(model_setup_issues(ModelKind::Draft, dir), row.issues) << row.label;
    auto report = model_checks(ModelKind::Draft, dir);
    ASSERT_TRUE(report.ok()) << row.label << ": " << report.error().to_string();
    EXPECT_EQ(report->setup_issues, row.issues) << row.label;
    std::vector<std::string> names;
    for (const auto& c : report->checks) names.push_back(c.name);
    EXPECT_EQ(names, (std::vector<std::string>{"tekken", "model_config", "weights", "weight_format",
                                               "quantization", "live_q4_affine"}));
    for (const auto& c : report->checks) {
      auto it = row.lines.find(c.name);
      if (it != row.lines.end()) {
        EXPECT_EQ(check_line(c), it->second) << row.label;
      }
    }
    EXPECT_EQ(report->mmap_weights_path.has_value(), row.aligned_copy) << row.label;
    if (report->mmap_weights_path) {
      EXPECT_TRUE(fs::is_regular_file(*report->mmap_weights_path)) << row.label;
    }
  }
}

TEST(ModelStoreDraftReadiness, UnresolvableArtifacts) {
  TempDir tmp;
  fs::path dir = tmp.path() / "model-4bit";
  write_tiny(dir);
  write_file(dir / "config.json", "{not json");
  EXPECT_EQ(model_setup_issues(ModelKind::Draft, dir), std::vector<std::string>{"invalid_model_artifacts"});
  auto report = model_checks(ModelKind::Draft, dir);
  ASSERT_FALSE(report.ok());
  EXPECT_EQ(report.error().message().rfind("failed parsing model config ", 0), 0u) << report.error().to_string();
  FixedModelSummary summary = fixed_model_summary_for_path(dir, FixedModelRole::Live);
  EXPECT_EQ(summary.setup_issues, std::vector<std::string>{"invalid_model_artifacts"});
  EXPECT_GT(summary.size_bytes, 1000000u);
}

TEST(ModelStoreDraftReadiness, BrokenTekkenIsACheckNotAnError) {
  TempDir tmp;
  fs::path dir = tmp.path() / "model-4bit";
  write_tiny(dir);
  write_file(dir / "tekken.json", "[]");
  auto report = model_checks(ModelKind::Draft, dir);
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  const ArtifactCheck& tekken = report->checks[0];
  EXPECT_FALSE(tekken.ok);
  EXPECT_EQ(tekken.detail.rfind("failed to parse tekken.json: failed parsing tekken JSON ", 0), 0u) << tekken.detail;
  EXPECT_EQ(tekken.suggested_fix, "Verify tekken.json is from a Voxtral Realtime model");
}

TEST(ModelStoreDraftReadiness, ListShowsAReadyDraftModel) {
  TempDir tmp;
  fs::path models = tmp.path() / "models";
  write_tiny(models / "model-4bit");
  std::string out;
  ModelCommandEnv env = model_test::env_for(models, tmp.path() / "legacy", &out);
  ASSERT_TRUE(run_model_command_in(ModelCommandOptions{ModelCommandList{}, false}, EngineSettings{}, env).ok());
  EXPECT_NE(out.find("\nlive  model-4bit      0.00GB artifacts_ready     \nfinal "), std::string::npos) << out;
}

}  // namespace
