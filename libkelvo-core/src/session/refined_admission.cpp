/*
 * Decides whether the refined Cohere runtime may be used on this machine, and loads it in the
 * background at startup. The admission check goes from the settings switch to RAM to the model
 * files and stops at the first failure. The machine-dependent calls sit in a struct of replaceable
 * functions, and the unit conversions clamp rather than wrap. Prewarming runs on a detached
 * thread, so its failures surface only as warnings.
 */
#include "libkelvo_core/session/refined_admission.h"

#include <limits>
#include <system_error>

#include "kelvo/thread.h"
#include "kelvo/warning.h"
#include "kelvo_mlx_cohere/runtime/read_speed.h"
#include "libkelvo_core/session/app_state.h"
#include "libkelvo_core/settings/resources.h"

namespace libkelvo_core {

namespace cohere_runtime = kelvo_mlx_cohere::runtime;

RefinedAdmissionProbes RefinedAdmissionProbes::system() {
  RefinedAdmissionProbes p;
  p.total_ram_bytes = [] { return resources::total_ram_bytes(); };
  p.spawn_runtime = [](std::filesystem::path model_dir, std::filesystem::path weights_path,
                       std::chrono::milliseconds idle_unload) {
    return cohere_runtime::CohereResidentRuntime::spawn(std::move(model_dir), std::move(weights_path),
                                                        idle_unload);
  };
  return p;
}

// Shifting by 30 turns GiB into bytes: 16 gives 17179869184. A larger input than kMax >> 30 would
// lose its top bits and could shrink a huge minimum to almost nothing, so it clamps to the
// maximum.
uint64_t refined_required_ram_bytes(uint64_t min_ram_gib) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  if (min_ram_gib > (kMax >> 30)) return kMax;
  return min_ram_gib << 30;
}

// Returns the reason for refusal, or nullopt when the runtime is admitted.
std::optional<std::string> refined_admission_status(const EngineSettings& settings,
                                                    const RefinedAdmissionProbes::RamProbe& total_ram_bytes) {
  if (!settings.refine_enabled) return "kill_switch_off";

  // An unset probe and a probe without an answer both end as insufficient memory; RAM exactly
  // equal to the minimum passes.
  const std::optional<uint64_t> ram = total_ram_bytes ? total_ram_bytes() : std::nullopt;
  if (!ram || *ram < refined_required_ram_bytes(settings.refine_min_ram_gib)) return "insufficient_memory";

  // Both tests follow links; an unreadable path counts as missing.
  std::error_code ec;
  // The error_code overloads report failure as false instead of throwing, so ec needs no reading.
  const bool dir_ok = std::filesystem::is_directory(settings.refine_model_dir, ec);
  const bool weights_ok =
      dir_ok && std::filesystem::is_regular_file(settings.refine_model_dir / "model.safetensors", ec);
  if (!weights_ok) return "model_artifact_missing";
  return std::nullopt;
}

std::chrono::milliseconds refined_idle_unload(uint64_t idle_unload_secs) {
  // Highest number of whole seconds that still fits after multiplying by 1000; 300 seconds become
  // 300000 ms, and anything above the limit becomes the longest duration.
  constexpr uint64_t kMaxSecs = static_cast<uint64_t>(std::chrono::milliseconds::max().count()) / 1000;
  if (idle_unload_secs > kMaxSecs) return std::chrono::milliseconds::max();
  return std::chrono::milliseconds(static_cast<int64_t>(idle_unload_secs) * 1000);
}

void AppState::prewarm_refined_at_startup() const {
  if (!refined_runtime || !config.refined.available) return;
  // The thread holds its own handle, so the runtime lives until the load has been answered.
  cohere_runtime::CohereResidentRuntime runtime = *refined_runtime;
  // Copied into a local so that the lambda does not capture `this`, which the detached thread
  // could outlive.
  const bool measure_speed = config.refined.refine_on_pause;
  auto thread = kelvo::spawn_named("cohere-startup-prewarm", [runtime, measure_speed]() mutable {
    if (!runtime.is_loaded()) {
      kelvo::Status loaded = runtime.ensure_loaded();
      if (!loaded.ok()) {
        kelvo::warn("failed prewarming Cohere at serve startup; capture-begin and lazy load remain available",
                    {{"error", loaded.error().to_string()}});
        return;
      }
    }
    // Pause re-reads size their windows by the measured speed: measure it here, off the decode
    // worker, before the first session needs it.
    if (!measure_speed || runtime.read_speed()) return;
    // Reached only with a loaded runtime, since a failed load returns above.
    kelvo::Status probed = cohere_runtime::run_read_speed_probe(runtime);
    if (!probed.ok()) {
      kelvo::warn("failed measuring the Cohere reading speed at serve startup",
                  {{"error", probed.error().to_string()}});
    }
  });
  if (!thread.ok()) {
    kelvo::warn("failed starting Cohere serve-start prewarm; capture-begin and lazy load remain available",
                {{"error", thread.error().to_string()}});
    return;
  }
  thread->detach();
}

}  // namespace libkelvo_core
