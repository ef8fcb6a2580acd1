/*
 * Inspects a model directory, records which config, tekken and weight entries it holds, and judges
 * from that record whether the directory can be used. Resolving the record fails on content that
 * cannot be read or parsed, while an absent entry is merely noted. The member functions then turn
 * the record into issue codes, a readiness word and a weights path. Some of them look at the file
 * system again, so their answers can change after the record was made.
 * validate_draft_runtime_model_dir runs both steps and turns the first issue into an error.
 */
#include "libkelvo_core/backend/draft_artifacts.h"

#include <algorithm>
#include <cerrno>
#include <set>
#include <sys/stat.h>

#include "kelvo/file_io.h"
#include "kelvo/json.h"
#include "kelvo/model_limits.h"
#include "kelvo/utf8.h"

namespace libkelvo_core {
namespace {

namespace fs = std::filesystem;
using mlx_voxtral_realtime::darsk_backend::infer_weight_format_from_keys;
using mlx_voxtral_realtime::darsk_backend::read_safetensors_header_summary;
using mlx_voxtral_realtime::darsk_backend::weight_format_text;

// Any kind of entry counts; symbolic links are followed. An entry that is there but cannot be
// followed (a link loop) counts too, so that reading it reports why.
bool path_exists(const fs::path& p) {
  struct stat st {};
  // A dangling link fails here with ENOENT and so counts as absent. The ELOOP case gets a second
  // look with lstat, which does not follow the final link.
  if (::stat(p.c_str(), &st) == 0) return true;
  return errno == ELOOP && ::lstat(p.c_str(), &st) == 0;
}

// A link to a regular file passes, because stat follows it. A failed stat gives false whatever the
// reason, so callers cannot tell "absent" from "unreachable".
bool regular_file_at(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool directory_at(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string shown(const fs::path& p) { return kelvo::utf8_lossy(p.native()); }

// Scalars are shown with their value, so the number 7 reads as "integer `7`". Types without a case
// of their own, objects included, fall to "map".
std::string json_type_name(const kelvo::Json& v) {
  switch (v.type()) {
    case kelvo::Json::value_t::null: return "null";
    case kelvo::Json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case kelvo::Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    case kelvo::Json::value_t::number_integer: return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    case kelvo::Json::value_t::number_float: return "floating point `" + kelvo::format_json_f64(v.get<double>()) + "`";
    case kelvo::Json::value_t::string: {
      std::string out = "string ";
      kelvo::append_json_string(out, v.get_ref<const std::string&>());
      return out;
    }
    case kelvo::Json::value_t::array: return "sequence";
    default: return "map";
  }
}

// A `weight_map` holding the number 7 gives "invalid type: integer `7`, expected a map".
kelvo::Error invalid_type(const kelvo::Json& v, std::string_view expected) {
  return kelvo::Error::msg("invalid type: " + json_type_name(v) + ", expected " + std::string(expected));
}

// model.safetensors.index.json: `weight_map` (tensor name -> shard file) is required.
kelvo::Result<std::vector<std::pair<std::string, std::string>>> parse_sharded_index(
    std::string_view text) {
  kelvo::JsonReadOptions options;
  options.max_object_members = kelvo::kMaxModelTensors;
  kelvo::JsonParseResult parsed = kelvo::parse_json_strict(text, options);
  // Tested ahead of the general failure below, which would otherwise answer with the parser's own
  // message and not mention the limit.
  if (!parsed.ok && parsed.error.kind == kelvo::JsonErrorKind::kTooManyMembers) {
    return kelvo::Error::msg("its weight_map or another object has more than " +
                             std::to_string(kelvo::kMaxModelTensors) + " members, more than any model uses");
  }
  if (!parsed.ok) return kelvo::Error::msg(parsed.error.message);
  const kelvo::Json& doc = parsed.value;
  if (!doc.is_object()) return invalid_type(doc, "struct SafeTensorShardedIndex");
  auto map = doc.find("weight_map");
  if (map == doc.end()) return kelvo::Error::msg("missing field `weight_map`");
  if (!map->is_object()) return invalid_type(*map, "a map");
  std::vector<std::pair<std::string, std::string>> entries;
  // One value that is not a string rejects the whole index. An empty map passes and gives an empty
  // list, which runtime_readiness_issue later reports as "missing_sharded_weight_files".
  for (auto it = map->begin(); it != map->end(); ++it) {
    if (!it->is_string()) return invalid_type(*it, "a string");
    entries.emplace_back(it.key(), it->get<std::string>());
  }
  return entries;
}

kelvo::Result<std::string> read_text(const fs::path& path) {
  KELVO_ASSIGN_OR_RETURN(std::string out,
                         kelvo::read_regular_file(path, mlx_voxtral_realtime::config::kMaxShardedIndexBytes));
  if (!kelvo::is_valid_utf8(out)) return kelvo::Error::msg("stream did not contain valid UTF-8");
  return out;
}

}  // namespace

// Absent entries leave their fields at the defaults and the result is still a success, so a caller
// must ask the readiness functions before using the directory.
kelvo::Result<DraftModelArtifacts> resolve_draft_model_artifacts_for_paths(
    const std::optional<fs::path>& model_dir) {
  DraftModelArtifacts a;
  a.model_dir = model_dir;
  // No directory is not an error here. The record then has no tekken_path, and
  // runtime_readiness_issue answers "missing_tekken".
  if (!model_dir) return a;
  const fs::path& dir = *model_dir;

  // Existence is enough to record the path. A directory named tekken.json gets this far and is
  // turned down later by the regular-file test in runtime_readiness_issue.
  if (path_exists(dir / "tekken.json")) a.tekken_path = dir / "tekken.json";

  a.has_config_json = path_exists(dir / "config.json");
  a.has_params_json = path_exists(dir / "params.json");
  // config.json wins when both are there, and params.json is then not read although its flag stays
  // set. The choice also steers expected_weight_format, which goes by the summary's file_name.
  if (a.has_config_json) {
    KELVO_ASSIGN_OR_RETURN(a.config,
                           mlx_voxtral_realtime::config::read_model_config_summary(dir / "config.json"));
  } else if (a.has_params_json) {
    KELVO_ASSIGN_OR_RETURN(a.config,
                           mlx_voxtral_realtime::config::read_model_config_summary(dir / "params.json"));
  }

  a.has_consolidated = path_exists(dir / "consolidated.safetensors");
  // Only a regular file has a header to read; anything else is reported by the readiness
  // checks ("missing_consolidated_weights") rather than failing the whole resolution.
  if (a.has_consolidated && regular_file_at(dir / "consolidated.safetensors")) {
    KELVO_ASSIGN_OR_RETURN(auto summary,
                           read_safetensors_header_summary(dir / "consolidated.safetensors"));
    a.consolidated_tensor_count = summary.tensor_count;
    a.consolidated_tensor_sample = std::move(summary.sample_tensor_names);
    a.consolidated_weight_format = summary.weight_format;
  }

  const fs::path index_path = dir / "model.safetensors.index.json";
  a.has_sharded_index = path_exists(index_path);
  if (a.has_sharded_index) {
    // There is no regular-file test before this read, unlike for the consolidated weights, so an
    // index entry that exists but cannot be read ends the whole resolution with an error.
    auto text = read_text(index_path);
    if (!text.ok()) {
      return kelvo::Error::msg("failed reading sharded safetensors index " + shown(index_path) +
                               ": " + text.error().to_string());
    }
    auto entries = parse_sharded_index(*text);
    if (!entries.ok()) {
      return kelvo::Error::msg("failed parsing sharded safetensors index " + shown(index_path) +
                               ": " + entries.error().to_string());
    }
    // Many tensors share a shard, so the set drops repeats and leaves shard_files in name order.
    // Three tensors mapped to s1, s1 and s2 give a shard_file_count of 2 and a
    // sharded_tensor_count of 3.
    std::set<std::string> shards;
    std::vector<std::string> names;
    for (auto& [name, shard] : *entries) {
      shards.insert(shard);
      names.push_back(name);
    }
    a.shard_files.assign(shards.begin(), shards.end());
    a.shard_file_count = a.shard_files.size();
    // The count and the format inference must come before the list is cut down to a sample below,
    // or they would see at most eight names.
    a.sharded_tensor_count = names.size();
    std::sort(names.begin(), names.end());
    a.sharded_weight_format = infer_weight_format_from_keys(names);
    // After the sort the sample is the first eight names in byte order. The min keeps a shorter
    // list as it is, since resize would otherwise pad it with empty strings.
    names.resize(std::min<size_t>(names.size(), 8));
    a.sharded_tensor_sample = std::move(names);
  }
  return a;
}

// Goes by which config file was read, not by its content. Without a config, or with another file
// name, there is no expectation and layout_mismatch has nothing to compare.
std::optional<DraftWeightFormat> DraftModelArtifacts::expected_weight_format() const {
  if (!config) return std::nullopt;
  if (config->file_name == "config.json") return DraftWeightFormat::ConvertedTessil;
  if (config->file_name == "params.json") return DraftWeightFormat::OriginalMistral;
  return std::nullopt;
}

// Consolidated weights come first, as in runtime_readiness_issue and runtime_weights_path. The
// sharded format is used when no consolidated format was recorded.
std::optional<DraftWeightFormat> DraftModelArtifacts::actual_weight_format() const {
  return consolidated_weight_format ? consolidated_weight_format : sharded_weight_format;
}

std::string DraftModelArtifacts::expected_weight_format_hint() const {
  return std::string(weight_format_text(expected_weight_format()));
}

namespace {

// Both sides must be known to disagree; an unknown format on either side is not a mismatch.
std::optional<std::string> layout_mismatch(const DraftModelArtifacts& a) {
  const auto expected = a.expected_weight_format();
  const auto actual = a.actual_weight_format();
  if (expected && actual && *expected != *actual) {
    return "weight_format_mismatch: expected=" + std::string(weight_format_text(*expected)) +
           ", actual=" + std::string(weight_format_text(*actual));
  }
  return std::nullopt;
}

}  // namespace

// Returns the first issue found, so the order of the tests decides which one is reported: a format
// mismatch hides a missing shard. File kinds are tested afresh on each call rather than taken from
// the record.
std::optional<std::string> DraftModelArtifacts::runtime_readiness_issue() const {
  if (!tekken_path || !regular_file_at(*tekken_path)) return "missing_tekken";
  if (!has_config_json && !has_params_json) return "missing_model_config";
  if (auto mismatch = layout_mismatch(*this)) return mismatch;
  // Guards the dereferences of model_dir below.
  if (!model_dir) return "missing_model_dir";
  // When a consolidated entry exists it decides alone. If it is not a regular file the answer is
  // an issue, even if a complete sharded set lies beside it.
  if (has_consolidated) {
    if (regular_file_at(*model_dir / "consolidated.safetensors")) return std::nullopt;
    return "missing_consolidated_weights";
  }
  if (has_sharded_index) {
    if (!regular_file_at(*model_dir / "model.safetensors.index.json")) return "missing_sharded_index";
    if (shard_files.empty()) return "missing_sharded_weight_files";
    // Stops at the first shard that is not there, in name order, so fixing one may reveal the
    // next.
    for (const std::string& shard : shard_files) {
      if (!regular_file_at(*model_dir / shard)) return "missing_weight_shard:" + shard;
    }
    return std::nullopt;
  }
  return "missing_weights";
}

// Gathers several issues at once, where runtime_readiness_issue stops at the first. For an empty
// directory the list is missing_tekken, missing_model_config and missing_weights.
std::vector<std::string> DraftModelArtifacts::setup_issues() const {
  std::vector<std::string> issues;
  if (!tekken_path) issues.emplace_back("missing_tekken");
  if (!has_config_json && !has_params_json) issues.emplace_back("missing_model_config");
  if (!has_consolidated && !has_sharded_index) issues.emplace_back("missing_weights");
  if (auto mismatch = layout_mismatch(*this)) issues.push_back(*mismatch);
  if (auto runtime = runtime_readiness_issue()) {
    // The runtime issue often repeats one already listed, so it is added only when new. It
    // contributes what existence alone cannot show, such as a missing shard.
    if (std::find(issues.begin(), issues.end(), *runtime) == issues.end()) issues.push_back(*runtime);
  }
  return issues;
}

std::string DraftModelArtifacts::inference_readiness() const {
  if (!tekken_path || (!has_config_json && !has_params_json) ||
      (!has_consolidated && !has_sharded_index)) {
    return "artifacts_incomplete";
  }
  // Must come before the runtime check below, which also returns the mismatch text and would turn
  // this case into "artifacts_incomplete".
  if (layout_mismatch(*this)) return "artifacts_mismatch";
  // Ready means no issue stands: a FIFO or a directory where a file must be, or a shard the
  // index names but the folder lacks, is as missing as no entry at all.
  if (runtime_readiness_issue()) return "artifacts_incomplete";
  return "artifacts_ready";
}

// Gives a path without promising that it is a regular file; runtime_readiness_issue covers that.
std::optional<fs::path> DraftModelArtifacts::runtime_weights_path() const {
  if (!model_dir) return std::nullopt;
  if (has_consolidated) return *model_dir / "consolidated.safetensors";
  if (has_sharded_index) {
    // A single shard that exists is returned directly. With several shards, or when the one named
    // is absent, the index path is returned instead.
    if (shard_files.size() == 1 && path_exists(*model_dir / shard_files.front())) {
      return *model_dir / shard_files.front();
    }
    return *model_dir / "model.safetensors.index.json";
  }
  return std::nullopt;
}

kelvo::Result<DraftModelArtifacts> validate_draft_runtime_model_dir(const fs::path& dir) {
  // Without this test a path that does not exist would resolve to an empty record and be reported
  // as "missing_tekken".
  if (!directory_at(dir)) return kelvo::Error::msg("model directory does not exist: " + shown(dir));
  KELVO_ASSIGN_OR_RETURN(DraftModelArtifacts a, resolve_draft_model_artifacts_for_paths(dir));
  if (auto issue = a.runtime_readiness_issue()) {
    return kelvo::Error::msg("model directory is not runtime ready: " + *issue);
  }
  return a;
}

namespace model {

// Needs exactly 4 bits and a group size; an absent bit count compares unequal to 4 and fails. A
// missing or blank mode counts as affine, and " Affine " passes after trimming and lowercasing.
bool config_summary_is_q4_affine(const ModelConfigSummary& summary) {
  if (summary.quantization_bits != 4u || !summary.quantization_group_size) return false;
  if (!summary.quantization_mode) return true;
  std::string_view mode = *summary.quantization_mode;
  // The range from '\t' to '\r' takes in tab, line feed, vertical tab, form feed and carriage
  // return, independent of the locale.
  const auto is_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!mode.empty() && is_space(mode.front())) mode.remove_prefix(1);
  while (!mode.empty() && is_space(mode.back())) mode.remove_suffix(1);
  if (mode.empty()) return true;
  std::string lower(mode);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower == "affine";
}

// The bit count from the config outranks the name: 4 gives "4bit", 6 gives "6bit" and 16 gives
// "fp". The name is searched only when the config states no bits.
std::string infer_model_variant(std::string_view model_name, const DraftModelArtifacts& artifacts) {
  if (artifacts.config && artifacts.config->quantization_bits) {
    const uint64_t bits = *artifacts.config->quantization_bits;
    if (bits > 8) return "fp";
    return std::to_string(bits) + "bit";
  }
  std::string name(model_name);
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const auto has = [&](std::string_view s) { return name.find(s) != std::string::npos; };
  // The 4-bit marks are tested first, so a name holding both "q4" and "int8" yields "4bit".
  if (has("4bit") || has("int4") || has("q4")) return "4bit";
  if (has("8bit") || has("int8") || has("q8")) return "8bit";
  return "fp";
}

}  // namespace model
}  // namespace libkelvo_core
