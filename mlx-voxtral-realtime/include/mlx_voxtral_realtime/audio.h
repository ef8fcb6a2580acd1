// The draft model's log-mel front end: 128 mel bins every 160 samples (10 ms at 16 kHz) from a
// 400-sample periodic Hann window, computed incrementally. Each step emits every frame whose
// window is complete and keeps the samples later frames still need, so feeding a recording in
// pieces gives the frames of feeding it at once.
//
// One thread at a time. The spectra's products run on the native pool with the bits of MLX's CPU
// matmul, which computed them before (a 10-minute recording's spectra were seconds of MLX's
// single-threaded reference sgemm).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace mlx_voxtral_realtime::audio {

inline constexpr int kSampleRate = 16000;
inline constexpr int kWindowLength = 400;
inline constexpr int kHopLength = 160;
inline constexpr int kFrequencyBins = 201;
inline constexpr int kMelBins = 128;

// The Slaney-style triangular filter bank with area normalisation, 128 filters between 0 and
// 8000 Hz over the 201 bins of a 400-point DFT, computed in f32; filter-major (f * 201 + k).
std::vector<float> mel_filter_bank();

struct LogMelStep {
  std::vector<float> values;  // bin-major: bin b of new frame t at b * frames + t
  uint64_t bins = kMelBins;
  uint64_t frames = 0;
};

class RealtimeAudioPreprocessor {
 public:
  RealtimeAudioPreprocessor();

  // Never fails: when the pool's products cannot run, the values come from the double-precision
  // CPU path.
  LogMelStep log_mel_spectrogram_step(const std::vector<float>& samples);

  // Samples received but not yet consumed; absent in a new preprocessor, which then starts with
  // 200 zero samples. The draft backend presets 240 zeros.
  std::optional<std::vector<float>> carry;

  // Makes every step take the CPU path (tests compare the two).
  void force_cpu_fallback_for_tests(bool on) { force_cpu_ = on; }

  const std::vector<float>& mel_filters() const { return mel_filters_; }
  const std::vector<float>& window() const { return window_; }

 private:
  // Bins per panel of the DFT matrix.
  static constexpr int kPanelBins = 32;

  // Frame t of `buffer` times the window, into out[0, 400).
  void window_frame(const std::vector<float>& buffer, uint64_t t, float* out) const;
  // Every frame of `buffer` into `bin_major` [128, count]; false when a product refuses.
  bool native_log_mel(const std::vector<float>& buffer, uint64_t count, std::vector<float>& bin_major) const;
  std::vector<float> cpu_log_mel(const std::vector<float>& frames, uint64_t count) const;

  std::vector<float> mel_filters_;  // [128 * 201]
  std::vector<float> window_;       // [400]
  std::vector<float> dft_cos_;      // [400 * 201], element [n, k]
  std::vector<float> dft_sin_;
  std::vector<float> dft_panels_;      // the DFT's panels one after the other, each [400, 2 * bins]
  std::vector<float> mel_filters_t_;   // [201, 128]
  bool force_cpu_ = false;
};

}  // namespace mlx_voxtral_realtime::audio
