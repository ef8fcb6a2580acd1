// The refined model's config.json, read with every check the loader makes.
#include "fuzz_support.h"
#include "kelvo_mlx_cohere/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace cfg = kelvo_mlx_cohere::config;
  auto config = cfg::ModelConfig::parse(kelvo_fuzz::as_text(data, size));
  if (!config.ok()) return 0;
  // What the loader promises of an accepted checkpoint.
  kelvo_fuzz::check(config->sample_rate == 16000,
                    "an accepted config runs 16 kHz audio");
  kelvo_fuzz::check(config->quantization.bits == 6 && config->quantization.group_size == 64,
                    "an accepted config is 6-bit group-64");
  return 0;
}
