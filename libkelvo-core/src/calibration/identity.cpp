/*
 * Builds the identity that ties a calibration to an engine, a model and a machine.
 * model_quant_identity derives the quantization facts, model_identity_hash mixes them with layout,
 * config and file facts, and for_artifacts puts them together with the hardware key and the engine
 * build id. Weight contents are not read; size and modification time stand for them.
 */
#include "libkelvo_core/calibration/identity.h"

#include <sys/stat.h>

#include <cctype>

#include "kelvo/sha256.h"
#include "kelvo/utf8.h"
#include "libkelvo_core/settings/resources.h"

namespace libkelvo_core::calibration {

namespace {

// Turns " Affine " into "affine", and a blank string into an empty one. The unsigned char casts
// are required, because the cctype functions are undefined for negative char values.
std::string trim_ascii_lower(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  std::string out = s.substr(b, e - b);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Writes the low byte first whatever the host order: 0x0102 in two bytes becomes 02 01.
void append_le(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Name, length and modification time of a file, as the model hash covers them.
void append_file_facts(std::string& out, const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  if (kelvo::is_valid_utf8(name)) out += name;
  struct stat st;
  // A file that cannot be examined adds at most its name, so the hash is still produced.
  if (::stat(path.c_str(), &st) != 0) return;
  append_le(out, static_cast<uint64_t>(st.st_size), 8);
  // Times before 1970 are left out rather than converted to huge unsigned values.
  if (st.st_mtim.tv_sec >= 0) {
    append_le(out, static_cast<uint64_t>(st.st_mtim.tv_sec), 8);
    append_le(out, static_cast<uint64_t>(st.st_mtim.tv_nsec), 4);
  }
}

std::string layout_text(std::optional<DraftWeightFormat> format) {
  if (!format) return "unknown";
  return *format == DraftWeightFormat::OriginalMistral ? "original_mistral" : "converted_tessil";
}

}  // namespace

ModelQuantIdentity model_quant_identity(const std::string& /*model_id*/, const DraftModelArtifacts& artifacts) {
  ModelQuantIdentity q;
  q.model_tier = "balanced";
  if (!artifacts.config) {
    q.quantization_mode = "unknown";
    return q;
  }
  const ModelConfigSummary& s = *artifacts.config;
  q.quantization_bits = s.quantization_bits;
  q.quantization_group_size = s.quantization_group_size;
  // A stated mode wins. Otherwise 4 bits with a group size mean "affine", in step with
  // config_summary_is_q4_affine, other bit counts mean "unknown", and no bit count means "none".
  const std::string mode = s.quantization_mode ? trim_ascii_lower(*s.quantization_mode) : "";
  if (!mode.empty()) {
    q.quantization_mode = mode;
  } else if (s.quantization_bits) {
    q.quantization_mode = *s.quantization_bits == 4 && s.quantization_group_size ? "affine" : "unknown";
  } else {
    q.quantization_mode = "none";
  }
  return q;
}

std::string model_identity_hash(const std::string& model_id, const DraftModelArtifacts& artifacts) {
  const ModelQuantIdentity q = model_quant_identity(model_id, artifacts);
  // The order and spelling of the pieces are part of the identity. Changing either gives an
  // unchanged model a new hash.
  std::string bytes = model_id + q.model_tier + q.quantization_mode;
  if (q.quantization_bits) bytes += std::to_string(*q.quantization_bits);
  if (q.quantization_group_size) bytes += std::to_string(*q.quantization_group_size);
  bytes += artifacts.has_consolidated ? "consolidated" : artifacts.has_sharded_index ? "sharded" : "missing";
  bytes += layout_text(artifacts.consolidated_weight_format ? artifacts.consolidated_weight_format
                                                            : artifacts.sharded_weight_format);
  // Follows the same file-name rule as expected_weight_format, and its words must match those of
  // layout_text.
  std::string expected = "unknown";
  if (artifacts.config) {
    if (artifacts.config->file_name == "config.json") expected = "converted_tessil";
    if (artifacts.config->file_name == "params.json") expected = "original_mistral";
  }
  bytes += expected;
  if (artifacts.config) {
    const ModelConfigSummary& s = *artifacts.config;
    bytes += s.file_name;
    // Absent values add nothing, not even a placeholder.
    for (const auto& v : {s.dim, s.n_layers, s.quantization_bits})
      if (v) bytes += std::to_string(*v);
  }
  // A copy with the same contents but a new modification time hashes differently. For a model of
  // several shards the facts are those of the index file, not of the shards.
  if (auto weights = artifacts.runtime_weights_path()) append_file_facts(bytes, *weights);
  if (artifacts.tekken_path) append_file_facts(bytes, *artifacts.tekken_path);
  return kelvo::Sha256::hex(bytes);
}

// Without a machine model the text is just "linux-x86_64", so such machines share one key.
std::string hardware_key_text() {
  std::string text = "linux-x86_64";
  if (auto model = resources::machine_model(); model && !model->empty()) text += ":" + *model;
  return text;
}

std::string hardware_key() { return kelvo::Sha256::hex(hardware_key_text()); }

DraftCalibrationIdentity DraftCalibrationIdentity::for_artifacts(const std::string& engine,
                                                                        const std::string& model_id,
                                                                        const DraftModelArtifacts& artifacts) {
  const ModelQuantIdentity q = model_quant_identity(model_id, artifacts);
  DraftCalibrationIdentity id;
  id.quantization_bits = q.quantization_bits;
  id.quantization_group_size = q.quantization_group_size;
  id.engine = engine;
  id.engine_build_id = kEngineBuildId;
  id.model_hash = model_identity_hash(model_id, artifacts);
  id.model_tier = q.model_tier;
  id.quantization_mode = q.quantization_mode;
  // Qualified because the plain name would find the data member hardware_key inside this class.
  id.hardware_key = calibration::hardware_key();
  return id;
}

}  // namespace libkelvo_core::calibration
