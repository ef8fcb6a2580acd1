// The draft model's config.json / params.json, read into the summary the loader uses.
#include "fuzz_support.h"
#include "mlx_voxtral_realtime/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace mvr = mlx_voxtral_realtime;
  auto summary = mvr::config::parse_model_config_summary(kelvo_fuzz::as_text(data, size), "config.json");
  if (!summary.ok()) return 0;
  // Windows the reader lets through are whole positions the runtime can hold, the encoder's at
  // least as wide as its streaming window.
  if (summary->encoder_sliding_window) {
    kelvo_fuzz::check(*summary->encoder_sliding_window >= mvr::config::kEncoderStreamingWindow &&
                          *summary->encoder_sliding_window <= mvr::config::kMaxSlidingWindow,
                      "encoder sliding window in range");
  }
  if (summary->decoder_sliding_window) {
    kelvo_fuzz::check(*summary->decoder_sliding_window >= mvr::config::kDecoderMinWindow &&
                          *summary->decoder_sliding_window <= mvr::config::kMaxSlidingWindow,
                      "decoder sliding window in range");
  }
  (void)mvr::config::QuantizationConfig::from_model_summary(&*summary);
  return 0;
}
