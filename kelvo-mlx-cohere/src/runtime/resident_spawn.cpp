// The resident runtime over the real engine. Kept apart from the runtime's own code so that
// programs which bring their own engine do not link the model.
#include "kelvo_mlx_cohere/runtime/resident_runtime.h"

namespace kelvo_mlx_cohere::runtime {

kelvo::Result<CohereResidentRuntime> CohereResidentRuntime::spawn(std::filesystem::path model_dir,
                                                                  std::filesystem::path weights_path,
                                                                  std::chrono::milliseconds idle_unload) {
  return spawn_with_engine(std::move(model_dir), std::move(weights_path), idle_unload,
                           make_cohere_runtime_engine, kelvo::Clock::real(), ResidentLoopObserver());
}

}  // namespace kelvo_mlx_cohere::runtime
