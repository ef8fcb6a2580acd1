// The two fixed models of the store and the kinds the command line names them by.
#pragma once

#include <string_view>

#include "libkelvo_core/settings/model_command_options.h"

namespace libkelvo_core::model {

// The role a fixed model plays; serialised as "live" and "final".
enum class FixedModelRole { Live, Final };

inline constexpr std::string_view kDraftModelId = "model-4bit";
inline constexpr std::string_view kRefinedModelId = "model-6bit";
inline constexpr std::string_view kFixedModelVersion = "v1";

inline std::string_view fixed_model_id(ModelKind kind) {
  return kind == ModelKind::Draft ? kDraftModelId : kRefinedModelId;
}
inline FixedModelRole fixed_model_role(ModelKind kind) {
  return kind == ModelKind::Draft ? FixedModelRole::Live : FixedModelRole::Final;
}
inline std::string_view fixed_model_id(FixedModelRole role) {
  return role == FixedModelRole::Live ? kDraftModelId : kRefinedModelId;
}
inline std::string_view role_text(FixedModelRole role) {
  return role == FixedModelRole::Live ? "live" : "final";
}

}  // namespace libkelvo_core::model
