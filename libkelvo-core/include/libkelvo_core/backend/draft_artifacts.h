// The draft model's files as found in its directory, and the readiness answers the session,
// the model store and the calibration ask of them. A plain value; every function runs on the
// calling thread and touches only the file system.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kelvo/result.h"
#include "mlx_voxtral_realtime/config.h"
#include "mlx_voxtral_realtime/darsk_backend/weight_format.h"

namespace libkelvo_core {

struct EngineSettings;

using mlx_voxtral_realtime::config::ModelConfigSummary;
using mlx_voxtral_realtime::darsk_backend::DraftWeightFormat;

struct DraftModelArtifacts {
  std::optional<std::filesystem::path> model_dir;
  // model_dir / "tekken.json" when that path exists.
  std::optional<std::filesystem::path> tekken_path;
  // Summary of config.json, else of params.json.
  std::optional<ModelConfigSummary> config;
  // First eight tensor names (ascending) of consolidated.safetensors.
  std::vector<std::string> consolidated_tensor_sample;
  // Distinct shard file names of the index, ascending.
  std::vector<std::string> shard_files;
  // First eight tensor names (ascending) of the index.
  std::vector<std::string> sharded_tensor_sample;
  bool has_config_json = false;
  bool has_params_json = false;
  bool has_consolidated = false;
  bool has_sharded_index = false;
  uint64_t consolidated_tensor_count = 0;
  uint64_t shard_file_count = 0;
  uint64_t sharded_tensor_count = 0;
  std::optional<DraftWeightFormat> consolidated_weight_format;
  std::optional<DraftWeightFormat> sharded_weight_format;

  // Ordered issue codes ("missing_tekken", "missing_model_config", "missing_weights", the
  // layout mismatch, the runtime issue); empty when the directory can run.
  std::vector<std::string> setup_issues() const;
  // "artifacts_incomplete", "artifacts_ready" or "artifacts_mismatch".
  std::string inference_readiness() const;
  // The first issue that stops the model from running.
  std::optional<std::string> runtime_readiness_issue() const;
  // The weight file to load: the consolidated file, the single shard of a one-shard index,
  // else the index itself.
  std::optional<std::filesystem::path> runtime_weights_path() const;
  // "converted_tessil" (config.json), "original_mistral" (params.json) or "unknown".
  std::string expected_weight_format_hint() const;

  // The layout the configuration file promises, and the layout the weights follow.
  std::optional<DraftWeightFormat> expected_weight_format() const;
  std::optional<DraftWeightFormat> actual_weight_format() const;

  bool operator==(const DraftModelArtifacts&) const = default;
};

// Examines `model_dir`; with no directory the record is empty. Fails only on the configuration
// summary, the consolidated header or the index.
kelvo::Result<DraftModelArtifacts> resolve_draft_model_artifacts_for_paths(
    const std::optional<std::filesystem::path>& model_dir);

// The same for the settings' model_dir.
kelvo::Result<DraftModelArtifacts> resolve_draft_model_artifacts(const EngineSettings& settings);

// The directory's artifacts when it can run; else "model directory does not exist: {}" or
// "model directory is not runtime ready: {issue}".
kelvo::Result<DraftModelArtifacts> validate_draft_runtime_model_dir(
    const std::filesystem::path& dir);

// The draft model directory a session or calibration starts with: the settings' override, else
// the model store's "model-4bit" (which must be q4 affine).
kelvo::Result<std::filesystem::path> resolve_start_draft_model_dir(const EngineSettings& settings);

namespace model {

// Bits 4, a group size, and a mode that is absent, blank or "affine" (any case, trimmed).
bool config_summary_is_q4_affine(const ModelConfigSummary& summary);

// "4bit", "8bit", "fp", from the configuration's bit width, else from the model name.
std::string infer_model_variant(std::string_view model_name, const DraftModelArtifacts& artifacts);

}  // namespace model
}  // namespace libkelvo_core
