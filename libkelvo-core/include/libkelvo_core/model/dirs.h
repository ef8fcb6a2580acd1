// Where the model store keeps its models. The models directory holds installs, locks,
// staging and partial downloads; the legacy directory is only read.
//
//   models directory: $XDG_DATA_HOME/kelvo/models, else <home>/.local/share/kelvo/models
//   legacy directory: $XDG_CACHE_HOME/kelvo/models, else <home>/.cache/kelvo/models
//
// The home directory is HOME when set and not empty, else the account entry's home; without
// either, both directories are the relative path ./kelvo/models. An XDG variable counts only
// when it holds an absolute path (the XDG base directory rules ignore relative ones).
#pragma once

#include <filesystem>
#include <string_view>

#include "libkelvo_core/settings/environment.h"

namespace libkelvo_core::model {

std::filesystem::path kelvo_models_dir();
std::filesystem::path kelvo_models_dir(const Environment& env);

std::filesystem::path legacy_kelvo_models_cache_dir();
std::filesystem::path legacy_kelvo_models_cache_dir(const Environment& env);

// primary/name, unless that does not exist (following links) while legacy/name does.
std::filesystem::path resolve_model_dir_for_paths(const std::filesystem::path& primary,
                                                  const std::filesystem::path& legacy,
                                                  std::string_view model_name);

// resolve_model_dir_for_paths over the models and legacy directories.
std::filesystem::path resolve_model_dir(std::string_view model_name);
std::filesystem::path resolve_model_dir(std::string_view model_name, const Environment& env);

}  // namespace libkelvo_core::model
