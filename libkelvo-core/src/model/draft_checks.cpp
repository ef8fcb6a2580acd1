// Readiness of the draft model directory: issue codes and the six artifact checks.
#include <algorithm>
#include <cctype>

#include "libkelvo_core/backend/draft_artifacts.h"
#include "libkelvo_core/model/readiness.h"
#include "mlx_voxtral_realtime/config.h"
#include "model/mmap_artifact.h"

namespace libkelvo_core::model {
namespace {

using mlx_voxtral_realtime::darsk_backend::weight_format_text;

std::string trim(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  return std::string(text.substr(b, e - b));
}

// Stops at the first problem: file absent, file unreadable as tekken data, then token ids. Each
// result carries its own suggested fix.
ArtifactCheck tekken_check(const DraftModelArtifacts& artifacts) {
  if (!artifacts.tekken_path) {
    return {"tekken", false, "missing tekken.json", "Place tekken.json in the model directory"};
  }
  auto info = mlx_voxtral_realtime::config::load_tekken_prompt_info(*artifacts.tekken_path);
  if (!info.ok()) {
    return {"tekken", false, "failed to parse tekken.json: " + info.error().message(),
            "Verify tekken.json is from a Voxtral Realtime model"};
  }
  // An id of 0 is taken as not set, for either token.
  if (info->bos_token_id == 0 || info->streaming_pad_token_id == 0) {
    return {"tekken", false, "tekken.json parsed but BOS/STREAMING_PAD tokens are invalid",
            "Re-download model artifacts; tekken.json appears incomplete"};
  }
  return {"tekken", true,
          "tekken.json parsed (BOS=" + std::to_string(info->bos_token_id) +
              ", STREAMING_PAD=" + std::to_string(info->streaming_pad_token_id) + ")",
          std::nullopt};
}

ArtifactCheck model_config_check(const DraftModelArtifacts& artifacts) {
  if (!artifacts.config) {
    return {"model_config", false, "missing config.json/params.json", "Download model config artifacts"};
  }
  const ModelConfigSummary& c = *artifacts.config;
  // Tests that the four optional fields are present, not what they hold; this also makes the
  // dereferences below valid.
  if (c.n_layers && c.dim && c.vocab_size && c.mel_bins) {
    return {"model_config", true,
            c.file_name + " parsed (n_layers=" + std::to_string(*c.n_layers) +
                ", dim=" + std::to_string(*c.dim) + ", vocab_size=" + std::to_string(*c.vocab_size) +
                ", mel_bins=" + std::to_string(*c.mel_bins) + ")",
            std::nullopt};
  }
  return {"model_config", false,
          c.file_name + " missing required fields (need n_layers, dim, vocab_size, mel_bins)",
          "Use a complete Voxtral model config.json/params.json"};
}

// A consolidated file takes precedence: the shard index is looked at only without one, so missing
// shards do not matter when both are present.
ArtifactCheck weights_check(const DraftModelArtifacts& a) {
  if (a.has_consolidated) {
    return {"weights", true,
            "consolidated.safetensors present (" + std::to_string(a.consolidated_tensor_count) +
                " tensors, format_hint=" + std::string(weight_format_text(a.consolidated_weight_format)) +
                ")",
            std::nullopt};
  }
  if (a.has_sharded_index) {
    // An index alone is not enough. One that names 12 tensors while the shard file count is 0
    // gives a failed check whose detail reads "12 tensors across 0 shard files".
    bool ok = a.shard_file_count != 0;
    return {"weights", ok,
            "model.safetensors.index.json present (" + std::to_string(a.sharded_tensor_count) +
                " tensors across " + std::to_string(a.shard_file_count) + " shard files)",
            ok ? std::nullopt
               : std::optional<std::string>("Ensure shard files listed in model.safetensors.index.json exist")};
  }
  return {"weights", false, "missing safetensors weights (consolidated or sharded index)",
          "Download model weight files"};
}

// Compares the format that the config calls for with that of the weights, preferring the
// consolidated file as weights_check does, and falling back to the shards when its format is
// unknown.
ArtifactCheck weight_format_check(const DraftModelArtifacts& a) {
  auto expected = a.expected_weight_format();
  auto actual = a.consolidated_weight_format ? a.consolidated_weight_format : a.sharded_weight_format;
  std::string pair = "(expected=" + std::string(weight_format_text(expected)) +
                     ", actual=" + std::string(weight_format_text(actual)) + ")";
  // Fails only when both formats are known and differ. If either is unknown the check passes, and
  // the detail shows what was found for each side.
  if (expected && actual && *expected != *actual) {
    return {"weight_format", false, "weight format mismatch " + pair,
            "Use matching config and weight set from the same model variant"};
  }
  return {"weight_format", true, "weight format compatible " + pair, std::nullopt};
}

// Looks for the keys as substrings in the sampled tensor names, so an ordinary name such as
// "layers.0.bias" matches as well. That is enough here, because the answer only adds a phrase to
// the detail and does not decide the check.
bool mentions_quantized_keys(const DraftModelArtifacts& a) {
  auto hinted = [](const std::string& name) {
    for (std::string_view key : {"scales", "bias", "qweight", "qzeros"}) {
      if (name.find(key) != std::string::npos) return true;
    }
    return false;
  };
  return std::any_of(a.consolidated_tensor_sample.begin(), a.consolidated_tensor_sample.end(), hinted) ||
         std::any_of(a.sharded_tensor_sample.begin(), a.sharded_tensor_sample.end(), hinted);
}

// Bits that are unset or 0 mean full precision, which passes at once. Otherwise a group size or a
// mode that is not blank must be there: 4 bits with group size 64 pass, 4 bits with only a mode of
// spaces fail.
ArtifactCheck quantization_check(const DraftModelArtifacts& a) {
  const auto& c = a.config;
  bool quantized = c && c->quantization_bits && *c->quantization_bits != 0;
  if (!quantized) {
    return {"quantization", true, "full-precision model (quantization check not required)", std::nullopt};
  }
  std::string bits = std::to_string(*c->quantization_bits);
  bool metadata = c->quantization_group_size ||
                  (c->quantization_mode && !trim(*c->quantization_mode).empty());
  if (!metadata) {
    return {"quantization", false,
            "quantized model detected (" + bits + "-bit) but quantization metadata missing",
            "Use converted quantized weights with quantization config metadata"};
  }
  return {"quantization", true,
          "quantized model detected (" + bits + "-bit, metadata present" +
              (mentions_quantized_keys(a) ? ", scale/bias keys hinted" : "") + ")",
          std::nullopt};
}

// Uses the same test as the "live_model_must_be_q4_affine" issue below, so the check and the issue
// code agree; a missing config fails both.
ArtifactCheck live_q4_affine_check(const DraftModelArtifacts& a) {
  bool ok = a.config && config_summary_is_q4_affine(*a.config);
  return {"live_q4_affine", ok, ok ? "live model is q4 affine" : "live model is not q4 affine",
          ok ? std::nullopt : std::optional<std::string>("Install model-4bit/v1")};
}

}  // namespace

// Does not fail itself: artifacts that cannot be resolved become the single code
// "invalid_model_artifacts". Callers read an empty list as ready, and the download command uses
// that to skip its work.
std::vector<std::string> draft_model_setup_issues(const std::filesystem::path& dir) {
  auto artifacts = resolve_draft_model_artifacts_for_paths(dir);
  if (!artifacts.ok()) return {"invalid_model_artifacts"};
  std::vector<std::string> issues = artifacts->setup_issues();
  if (!artifacts->config || !config_summary_is_q4_affine(*artifacts->config)) {
    issues.push_back("live_model_must_be_q4_affine");
  }
  return issues;
}

// Unlike the issue list, this passes on the error when the directory cannot be resolved, and then
// gives no report.
kelvo::Result<ModelCheckReport> draft_model_checks(const std::filesystem::path& dir) {
  KELVO_ASSIGN_OR_RETURN(DraftModelArtifacts artifacts, resolve_draft_model_artifacts_for_paths(dir));
  ModelCheckReport report;
  // The text output prints the checks in this order.
  report.checks = {tekken_check(artifacts),        model_config_check(artifacts),
                   weights_check(artifacts),       weight_format_check(artifacts),
                   quantization_check(artifacts),  live_q4_affine_check(artifacts)};
  // Resolves the directory a second time and is worked out apart from the checks, so a failed
  // check does not add an issue by itself.
  report.setup_issues = draft_model_setup_issues(dir);
  // The mapped weights are prepared only for a directory without issues; otherwise the path keeps
  // its default value. If the preparation fails, the whole call fails, even though the checks are
  // already done.
  if (report.setup_issues.empty()) {
    KELVO_ASSIGN_OR_RETURN(report.mmap_weights_path,
                           prepare_mmap_weights_artifact_for_cache(artifacts));
  }
  return report;
}

}  // namespace libkelvo_core::model
