// The draft model's config.json / params.json, read into the summary the loader uses.
#include "fuzz_support.h"
#include "mlx_voxtral_realtime/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace mvr = mlx_voxtral_realtime;
  auto summary = mvr::config::parse_model_config_summary(kelvo_fuzz::as_text(data, size), "config.json");
  if (!summary.ok()) return 0;
  (void)mvr::config::QuantizationConfig::from_model_summary(&*summary);
  return 0;
}
