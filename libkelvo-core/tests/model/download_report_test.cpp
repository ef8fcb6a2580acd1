#include <gtest/gtest.h>

#include "libkelvo_core/model/download_command.h"

namespace {

using namespace libkelvo_core;
using namespace libkelvo_core::model;

TEST(ModelDownloadReport, TextPrintsFixLinesOnlyForFailingChecks) {
  DownloadOutcome outcome;
  outcome.model_id = "model-4bit";
  outcome.model_dir = "/m/model-4bit";
  outcome.mmap_weights_path = "/m/model-4bit/consolidated.aligned.safetensors";
  outcome.role = ModelKind::Draft;
  outcome.skipped = true;
  outcome.checks = {{"tekken", true, "tekken.json parsed (BOS=1, STREAMING_PAD=32)", std::nullopt},
                    {"weight_format", false, "weight format mismatch (expected=a, actual=b)", "Use matching"},
                    {"quantization", false, "no fix here", std::nullopt}};
  std::string out;
  auto writer = [&](std::string_view t) {
    out.append(t);
    return kelvo::ok_status();
  };
  ASSERT_TRUE(emit_download_result(outcome, writer).ok());
  EXPECT_EQ(out,
            "model already cached and verified: /m/model-4bit\n"
            "ok mmap_weights   /m/model-4bit/consolidated.aligned.safetensors\n"
            "ok tekken         tekken.json parsed (BOS=1, STREAMING_PAD=32)\n"
            "fail weight_format  weight format mismatch (expected=a, actual=b)\n"
            "   fix: Use matching\n"
            "fail quantization   no fix here\n"
            "model-4bit role ready: /m/model-4bit\n");
}

TEST(ModelDownloadReport, JsonOfARefinedDownload) {
  DownloadOutcome outcome;
  outcome.model_id = "model-6bit";
  outcome.model_dir = "/m/model-6bit";
  outcome.role = ModelKind::Refined;
  outcome.json = true;
  outcome.checks = {{"LICENSE", true, "present", std::nullopt}};
  std::string out;
  auto writer = [&](std::string_view t) {
    out.append(t);
    return kelvo::ok_status();
  };
  ASSERT_TRUE(emit_download_result(outcome, writer).ok());
  EXPECT_EQ(out,
            "{\n"
            "  \"ok\": true,\n"
            "  \"source\": \"kelvo_model_mirror\",\n"
            "  \"role\": \"final\",\n"
            "  \"modelId\": \"model-6bit\",\n"
            "  \"cacheDir\": \"/m/model-6bit\",\n"
            "  \"downloadSkipped\": false,\n"
            "  \"inferenceReadiness\": \"artifacts_ready\",\n"
            "  \"setupIssues\": [],\n"
            "  \"mmapWeightsPath\": null,\n"
            "  \"checks\": [\n"
            "    {\n"
            "      \"name\": \"LICENSE\",\n"
            "      \"ok\": true,\n"
            "      \"detail\": \"present\",\n"
            "      \"suggested_fix\": null\n"
            "    }\n"
            "  ],\n"
            "  \"warnings\": [],\n"
            "  \"message\": \"Model role ready\"\n"
            "}\n");
  auto failing = [](std::string_view) -> kelvo::Status { return kelvo::Error::msg("stdout closed"); };
  EXPECT_EQ(emit_download_result(outcome, failing).error().to_string(), "stdout closed");
}

}  // namespace
