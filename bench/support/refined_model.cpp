/*
 * Provides a full-size refined model on disk, loads it, and makes input audio for it.
 * load_refined_model goes through ensure_refined_model, which writes the model only when its
 * weights file is missing, so later runs reuse the folder. Failures come back as error results.
 */
#include "support/refined_model.h"

#include <cmath>
#include <cstdlib>

#include "kelvo_mlx_cohere_testsupport/tiny_refined_model.h"

namespace kelvo_bench {

namespace fs = std::filesystem;
using kelvo_mlx_cohere::runtime::CohereRuntime;

namespace {

// The public checkpoint's sizes.
kelvo_testsupport::TinyRefinedModelOptions real_size() {
  // The test support's tiny-model writer is reused with large sizes. Widths divide evenly by
  // heads: 1280 / 8 = 160 and 1024 / 8 = 128.
  kelvo_testsupport::TinyRefinedModelOptions o;
  o.self_loop = true;
  o.aligned = true;
  o.encoder_width = 1280;
  o.encoder_layers = 48;
  o.encoder_heads = 8;
  o.ff_expansion = 4;
  o.conv_kernel = 9;
  o.decoder_width = 1024;
  o.decoder_layers = 8;
  o.decoder_heads = 8;
  o.decoder_inner = 4096;
  o.max_sequence_length = 1024;
  o.vocab_size = 16384;
  return o;
}

}  // namespace

fs::path refined_model_dir() {
  if (const char* dir = std::getenv("KELVO_BENCH_REFINED_MODEL")) return dir;
  const char* tmp = std::getenv("TMPDIR");
  return fs::path(tmp ? tmp : "/tmp") / "kelvo-bench-refined-model";
}

kelvo::Result<fs::path> ensure_refined_model() {
  const fs::path dir = refined_model_dir();
  // Only the file's presence is checked, so changed sizes take effect once the old folder is
  // removed.
  if (!fs::exists(dir / "model.safetensors")) {
    auto info = kelvo_testsupport::write_tiny_refined_model(dir, real_size());
    if (!info.ok()) return kelvo::Error::msg("cannot write the model: " + info.error().to_string());
  }
  return dir;
}

kelvo::Result<std::unique_ptr<CohereRuntime>> load_refined_model() {
  KELVO_ASSIGN_OR_RETURN(const fs::path dir, ensure_refined_model());
  auto rt = std::make_unique<CohereRuntime>(dir, dir / "model.safetensors");
  if (auto s = rt->ensure_loaded(); !s.ok()) {
    return kelvo::Error::msg("cannot load the model: " + s.error().to_string());
  }
  return rt;
}

std::vector<int16_t> speechlike(size_t n) {
  std::vector<int16_t> s(n);
  uint32_t seed = 1;
  for (size_t i = 0; i < n; ++i) {
    // Unsigned overflow wraps by definition, so the same n gives the same samples everywhere. The
    // noise uses the upper 16 bits, as the low bits of such a generator repeat quickly.
    seed = seed * 1664525u + 1013904223u;
    const double noise = static_cast<double>(seed >> 16) / 65536.0 - 0.5;
    // The peak stays within 6000 + 1000, well inside int16_t.
    s[i] = static_cast<int16_t>(6000 * std::sin(6.283185307 * 180.0 * i / 16000.0) + 2000 * noise);
  }
  return s;
}

}  // namespace kelvo_bench
