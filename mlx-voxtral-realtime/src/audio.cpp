#include "mlx_voxtral_realtime/audio.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kelvo_mlx/host_product.h"

namespace mlx_voxtral_realtime::audio {
namespace {

constexpr float kPowerFloor = 1e-10f;
constexpr float kLogFloor = -6.5f;
constexpr double kTwoPi = 6.283185307179586476925286766559;

float normalise(float mel_power) {
  return (std::max(std::log10(std::max(mel_power, kPowerFloor)), kLogFloor) + 4.0f) * 0.25f;
}

}  // namespace

std::vector<float> mel_filter_bank() {
  std::vector<float> fft_hz(kFrequencyBins);
  for (int k = 0; k < 200; ++k) fft_hz[k] = static_cast<float>(k) * 8000.0f / 200.0f;
  fft_hz[200] = 8000.0f;
  std::vector<float> hz(kMelBins + 2);
  for (int i = 0; i < kMelBins + 2; ++i) {
    const float mel = 45.24564f * static_cast<float>(i) / 129.0f;
    hz[i] = mel < 15.0f ? mel * 200.0f / 3.0f : 1000.0f * std::exp((mel - 15.0f) * 0.068751775f);
  }
  std::vector<float> filters(static_cast<size_t>(kMelBins) * kFrequencyBins, 0.0f);
  for (int f = 0; f < kMelBins; ++f) {
    const float lower = hz[f], centre = hz[f + 1], upper = hz[f + 2];
    const float enorm = upper > lower ? 2.0f / (upper - lower) : 1.0f;
    if (centre <= lower) continue;
    for (int k = 0; k < kFrequencyBins; ++k) {
      const float rising = (fft_hz[k] - lower) / (centre - lower);
      const float falling = upper > centre ? (upper - fft_hz[k]) / (upper - centre) : 0.0f;
      filters[static_cast<size_t>(f) * kFrequencyBins + k] = std::max(0.0f, std::min(rising, falling)) * enorm;
    }
  }
  return filters;
}

RealtimeAudioPreprocessor::RealtimeAudioPreprocessor()
    : mel_filters_(mel_filter_bank()),
      window_(kWindowLength),
      dft_cos_(static_cast<size_t>(kWindowLength) * kFrequencyBins),
      dft_sin_(dft_cos_.size()) {
  for (int n = 0; n < kWindowLength; ++n) {
    window_[n] = static_cast<float>(0.5 - 0.5 * std::cos(kTwoPi * n / kWindowLength));
    for (int k = 0; k < kFrequencyBins; ++k) {
      const double angle = -kTwoPi * static_cast<double>(k) * n / kWindowLength;
      dft_cos_[static_cast<size_t>(n) * kFrequencyBins + k] = static_cast<float>(std::cos(angle));
      dft_sin_[static_cast<size_t>(n) * kFrequencyBins + k] = static_cast<float>(std::sin(angle));
    }
  }
  mel_filters_t_.resize(mel_filters_.size());
  for (int f = 0; f < kMelBins; ++f) {
    for (int k = 0; k < kFrequencyBins; ++k) {
      mel_filters_t_[static_cast<size_t>(k) * kMelBins + f] = mel_filters_[static_cast<size_t>(f) * kFrequencyBins + k];
    }
  }
  // Panels of the DFT matrix: panel j holds the cosines of bins [32j, 32j + 32) and then their
  // sines (the last panel the remaining 9 of each), so a panel's product gives the real and
  // imaginary parts of its bins side by side, and a panel (51 KB) stays in cache while every
  // frame of a block passes over it.
  dft_panels_.resize(static_cast<size_t>(kWindowLength) * 2 * kFrequencyBins);
  float* panel = dft_panels_.data();
  for (int k0 = 0; k0 < kFrequencyBins; k0 += kPanelBins) {
    const int bins = std::min(kPanelBins, kFrequencyBins - k0);
    for (int n = 0; n < kWindowLength; ++n) {
      const size_t row = static_cast<size_t>(n) * kFrequencyBins + k0;
      std::copy_n(&dft_cos_[row], bins, panel);
      std::copy_n(&dft_sin_[row], bins, panel + bins);
      panel += 2 * bins;
    }
  }
}

LogMelStep RealtimeAudioPreprocessor::log_mel_spectrogram_step(const std::vector<float>& samples) {
  std::vector<float> buffer;
  if (carry) {
    buffer = std::move(*carry);
  } else {
    buffer.assign(200, 0.0f);
  }
  buffer.insert(buffer.end(), samples.begin(), samples.end());

  LogMelStep step;
  if (buffer.size() < static_cast<size_t>(kWindowLength)) {
    carry = std::move(buffer);
    return step;
  }
  const uint64_t count = (buffer.size() - kWindowLength) / kHopLength + 1;
  step.frames = count;
  step.values.resize(count * kMelBins);
  if (force_cpu_ || !native_log_mel(buffer, count, step.values)) {
    std::vector<float> frames(count * kWindowLength);
    for (uint64_t t = 0; t < count; ++t) window_frame(buffer, t, &frames[t * kWindowLength]);
    const std::vector<float> by_frame = cpu_log_mel(frames, count);
    for (uint64_t t = 0; t < count; ++t) {
      for (int b = 0; b < kMelBins; ++b) step.values[b * count + t] = by_frame[t * kMelBins + b];
    }
  }
  carry = std::vector<float>(buffer.begin() + static_cast<std::ptrdiff_t>(count * kHopLength), buffer.end());
  return step;
}

void RealtimeAudioPreprocessor::window_frame(const std::vector<float>& buffer, uint64_t t, float* out) const {
  const float* x = &buffer[t * kHopLength];
  for (int n = 0; n < kWindowLength; ++n) out[n] = x[n] * window_[n];
}

// The MLX graph this replaces, op for op: the windows times the DFT's cosines and sines, re * re
// + im * im, times the filters, max with the power floor, log10, max with the log floor, + 4,
// / 4 (the same as * 0.25 in floating point). Every element of a product is summed in the one
// order of the graph's matmul whatever rows or columns share its call, so splitting the frames
// into blocks and the DFT's columns into panels keeps the bits; the blocks bound the scratch
// memory and keep it in cache. False when a product refuses its shapes.
bool RealtimeAudioPreprocessor::native_log_mel(const std::vector<float>& buffer, uint64_t count,
                                               std::vector<float>& bin_major) const {
  constexpr uint64_t kBlockFrames = 512;
  std::vector<float> windowed, spectra, power, mel;
  for (uint64_t start = 0; start < count; start += kBlockFrames) {
    const uint64_t rows = std::min(kBlockFrames, count - start);
    windowed.resize(rows * kWindowLength);
    for (uint64_t t = 0; t < rows; ++t) window_frame(buffer, start + t, &windowed[t * kWindowLength]);
    power.resize(rows * kFrequencyBins);
    const float* panel = dft_panels_.data();
    for (int k0 = 0; k0 < kFrequencyBins; k0 += kPanelBins) {
      const int bins = std::min(kPanelBins, kFrequencyBins - k0);
      const size_t panel_size = static_cast<size_t>(kWindowLength) * 2 * bins;
      spectra.resize(rows * 2 * bins);
      if (!kelvo_mlx::host_matmul_f32(windowed, std::span<const float>(panel, panel_size), spectra,
                                      static_cast<int64_t>(rows), kWindowLength, 2 * bins)
               .ok()) {
        return false;
      }
      panel += panel_size;
      for (uint64_t t = 0; t < rows; ++t) {
        const float* re = &spectra[t * 2 * bins];
        const float* im = re + bins;
        float* p = &power[t * kFrequencyBins + k0];
        for (int k = 0; k < bins; ++k) {
          const float re2 = re[k] * re[k];
          const float im2 = im[k] * im[k];
          p[k] = re2 + im2;
        }
      }
    }
    mel.resize(rows * kMelBins);
    if (!kelvo_mlx::host_matmul_f32(power, mel_filters_t_, mel, static_cast<int64_t>(rows), kFrequencyBins, kMelBins)
             .ok()) {
      return false;
    }
    for (int b = 0; b < kMelBins; ++b) {
      float* dst = &bin_major[b * count + start];
      for (uint64_t t = 0; t < rows; ++t) dst[t] = normalise(mel[t * kMelBins + b]);
    }
  }
  return true;
}

std::vector<float> RealtimeAudioPreprocessor::cpu_log_mel(const std::vector<float>& frames, uint64_t count) const {
  std::vector<float> out(count * kMelBins);
  std::vector<double> re(kFrequencyBins), im(kFrequencyBins);
  std::vector<float> power(kFrequencyBins);
  for (uint64_t t = 0; t < count; ++t) {
    const float* x = &frames[t * kWindowLength];
    std::fill(re.begin(), re.end(), 0.0);
    std::fill(im.begin(), im.end(), 0.0);
    for (int n = 0; n < kWindowLength; ++n) {
      const double xn = x[n];
      const float* c = &dft_cos_[static_cast<size_t>(n) * kFrequencyBins];
      const float* sn = &dft_sin_[static_cast<size_t>(n) * kFrequencyBins];
      for (int k = 0; k < kFrequencyBins; ++k) {
        re[k] += xn * c[k];
        im[k] += xn * sn[k];
      }
    }
    for (int k = 0; k < kFrequencyBins; ++k) power[k] = static_cast<float>(re[k] * re[k] + im[k] * im[k]);
    for (int f = 0; f < kMelBins; ++f) {
      double v = 0;
      const float* filter = &mel_filters_[static_cast<size_t>(f) * kFrequencyBins];
      for (int k = 0; k < kFrequencyBins; ++k) v += double{power[k]} * filter[k];
      out[t * kMelBins + f] = normalise(static_cast<float>(v));
    }
  }
  return out;
}

}  // namespace mlx_voxtral_realtime::audio
