// Whether the refined model may run in this session, and the start of its resident runtime.
// build_state decides once per session; a refused pass is a status code the session reports,
// never an error.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "kelvo/result.h"
#include "kelvo_mlx_cohere/runtime/resident_runtime.h"
#include "libkelvo_core/settings/engine_settings.h"

namespace libkelvo_core {

// The machine and runtime questions behind the admission; tests put their own in place. An
// empty RAM probe reads as an unreadable RAM size; `spawn_runtime` must be set.
struct RefinedAdmissionProbes {
  using RamProbe = std::function<std::optional<uint64_t>()>;
  using SpawnRuntime = std::function<kelvo::Result<kelvo_mlx_cohere::runtime::CohereResidentRuntime>(
      std::filesystem::path model_dir, std::filesystem::path weights_path,
      std::chrono::milliseconds idle_unload)>;

  // Installed RAM in bytes; nullopt when it cannot be read.
  RamProbe total_ram_bytes;
  // Starts the resident runtime (CohereResidentRuntime::spawn).
  SpawnRuntime spawn_runtime;

  // The real probes: resources::total_ram_bytes and CohereResidentRuntime::spawn.
  static RefinedAdmissionProbes system();
};

// The RAM the refined pass needs: refine_min_ram_gib GiB, saturating at the largest u64.
uint64_t refined_required_ram_bytes(uint64_t min_ram_gib);

// The admission checks, first refusal wins: the kill switch ("kill_switch_off"); the RAM size,
// unreadable or below the requirement ("insufficient_memory"); the model directory (links
// followed) and its regular "model.safetensors" ("model_artifact_missing"). nullopt: admitted.
// The RAM probe runs only when the kill switch is on.
std::optional<std::string> refined_admission_status(const EngineSettings& settings,
                                                    const RefinedAdmissionProbes::RamProbe& total_ram_bytes);

// refine_idle_unload_secs as a duration, saturating where milliseconds cannot hold it.
std::chrono::milliseconds refined_idle_unload(uint64_t idle_unload_secs);

}  // namespace libkelvo_core
