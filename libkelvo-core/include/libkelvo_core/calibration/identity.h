// What identifies a calibration result: engine, model files, quantisation and hardware.
#pragma once

#include <string>

#include "libkelvo_core/backend/draft_artifacts.h"
#include "libkelvo_core/calibration/records.h"

namespace libkelvo_core::calibration {

inline constexpr const char* kEngineBuildId = "darsk-calibration.2026.7";

ModelQuantIdentity model_quant_identity(const std::string& model_id, const DraftModelArtifacts& artifacts);

// SHA-256 over the model id, tier, quantisation facts, weight kind and layouts, the config
// summary's facts and the name, length and modification time of the weight and tokenizer files.
std::string model_identity_hash(const std::string& model_id, const DraftModelArtifacts& artifacts);

// The text the hardware key hashes: "linux-x86_64", then ":" and the CPU model when known.
std::string hardware_key_text();
std::string hardware_key();

}  // namespace libkelvo_core::calibration
