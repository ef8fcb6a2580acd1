// draft-model-probe DIR [--prepare-aligned]
// Prints the readiness of a draft model directory as JSON; with --prepare-aligned it also
// finds or writes the aligned weight copy when the directory is ready.
#include <cstdio>
#include <string>

#include "kelvo/json.h"
#include "kelvo/utf8.h"
#include "libkelvo_core/backend/draft_artifacts.h"
#include "mlx_voxtral_realtime/darsk_backend/aligned_copy.h"

// Resolves the artifacts of a model folder and prints their state as one JSON object. Setup issues
// are part of the report, so a folder that is not ready still gives status 0. Status 1 means that
// resolving or preparing failed, and then no JSON is printed.
int main(int argc, char** argv) {
  if (argc < 2 || argc > 3 || (argc == 3 && std::string(argv[2]) != "--prepare-aligned")) {
    std::fprintf(stderr, "usage: draft-model-probe DIR [--prepare-aligned]\n");
    return 2;
  }
  const bool prepare = argc == 3;
  auto artifacts = libkelvo_core::resolve_draft_model_artifacts_for_paths(std::filesystem::path(argv[1]));
  if (!artifacts.ok()) {
    std::fprintf(stderr, "error: %s\n", artifacts.error().to_string().c_str());
    return 1;
  }
  kelvo::Json report = kelvo::Json::object();
  kelvo::Json issues = kelvo::Json::array();
  for (const auto& issue : artifacts->setup_issues()) issues.push_back(issue);
  report["setupIssues"] = issues;
  report["inferenceReadiness"] = artifacts->inference_readiness();
  report["expectedWeightFormatHint"] = artifacts->expected_weight_format_hint();
  const auto weights = artifacts->runtime_weights_path();
  // A path is plain bytes that need not be UTF-8, while JSON text must be.
  report["runtimeWeightsPath"] = weights ? kelvo::Json(kelvo::utf8_lossy(weights->native())) : kelvo::Json();
  // A folder with issues skips the preparation even when it was asked for, and the report then has
  // no mmapWeightsPath key.
  if (prepare && weights && artifacts->setup_issues().empty()) {
    auto aligned = mlx_voxtral_realtime::darsk_backend::prepare_mmap_weights_artifact(*weights);
    if (!aligned.ok()) {
      std::fprintf(stderr, "error: failed preparing mmap weights artifact for %s: %s\n",
                   weights->c_str(), aligned.error().to_string().c_str());
      return 1;
    }
    // Success can still come without a path, which is reported as an empty value.
    report["mmapWeightsPath"] =
        *aligned ? kelvo::Json(kelvo::utf8_lossy((*aligned)->native())) : kelvo::Json();
  }
  std::printf("%s\n", kelvo::write_json_pretty(report).c_str());
  return 0;
}
