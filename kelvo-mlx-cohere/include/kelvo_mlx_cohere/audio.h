// The log-mel front end: 16 kHz mono float samples to the feature matrix the encoder reads
// (dither, pre-emphasis 0.97, centred frames, a windowed FFT per frame, a Slaney mel filterbank
// from 0 to 8000 Hz, the natural logarithm with a 2^-24 guard, optional per-feature
// normalisation). CPU work in single precision; the dither noise is drawn with MLX, so the
// calling thread needs its MLX context.
#pragma once

#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "kelvo/result.h"
#include "kelvo_mlx_cohere/config.h"

namespace kelvo_mlx_cohere::audio {

// A [1, frames, features] tensor whose first valid_frames frames hold data (the rest are 0).
struct AudioFeatures {
  std::vector<float> values;  // frame-major
  size_t batch = 1;
  size_t frames = 0;
  size_t features = 0;
  size_t valid_frames = 0;
};

class AudioFrontend {
 public:
  // Tests in order: "audio must be 16 kHz", "n_fft must be positive and even", "features must
  // be positive", "window stride must produce at least one sample", "invalid window length".
  static kelvo::Result<AudioFrontend> from_weights(const config::PreprocessorConfig& config);

  // Deterministic for a given input: the dither noise is seeded by the sample count.
  kelvo::Result<AudioFeatures> extract_f32(std::span<const float> samples) const;

  const std::vector<float>& filterbank() const { return filterbank_; }
  const std::vector<float>& window() const { return window_; }
  size_t n_fft() const { return n_fft_; }
  size_t hop_length() const { return hop_length_; }
  size_t features() const { return features_; }

 private:
  AudioFrontend() = default;

  std::vector<float> filterbank_;  // features x (n_fft / 2 + 1)
  // Per filter, the bins [first, end) outside which its weights are zero.
  std::vector<std::pair<size_t, size_t>> filter_bins_;
  std::vector<float> window_;      // n_fft, the window centred
  size_t n_fft_ = 0;
  size_t hop_length_ = 0;
  size_t features_ = 0;
  float dither_ = 0.0f;
  bool log_ = true;
  bool normalize_ = false;
};

}  // namespace kelvo_mlx_cohere::audio
