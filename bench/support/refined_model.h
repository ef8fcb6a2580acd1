// The refined model at its real size with random weights, for benchmarks: the public checkpoint's
// sizes (encoder 48 × 1280, 8 heads, feed-forward 5120, kernel 9; decoder 8 × 1024, 8 heads,
// inner 4096, 1024 positions; vocabulary 16384) on the self-looping test model, whose decoder never
// predicts end-of-text, so every run generates exactly its token cap.
//
// Written once (about 2 GB, a minute) into $KELVO_BENCH_REFINED_MODEL, default
// $TMPDIR/kelvo-bench-refined-model, and reused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "kelvo/result.h"
#include "kelvo_mlx_cohere/runtime/cohere_runtime.h"

namespace kelvo_bench {

std::filesystem::path refined_model_dir();

// refined_model_dir(), the model written first when missing.
kelvo::Result<std::filesystem::path> ensure_refined_model();

// The loaded runtime, the model written first when missing. MLX state belongs to the loading
// thread, so the calling thread is the one that must transcribe with it.
kelvo::Result<std::unique_ptr<kelvo_mlx_cohere::runtime::CohereRuntime>> load_refined_model();

// `n` samples of a 180 Hz tone under noise, the same every call.
std::vector<int16_t> speechlike(size_t n);

}  // namespace kelvo_bench
