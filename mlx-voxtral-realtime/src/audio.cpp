#include "mlx_voxtral_realtime/audio.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "mlx_voxtral_realtime/darsk_backend/runtime.h"

namespace mlx_voxtral_realtime::audio {
namespace {

using kelvo_mlx::Array;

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
  std::vector<float> transposed(mel_filters_.size());
  for (int f = 0; f < kMelBins; ++f) {
    for (int k = 0; k < kFrequencyBins; ++k) {
      transposed[static_cast<size_t>(k) * kMelBins + f] = mel_filters_[static_cast<size_t>(f) * kFrequencyBins + k];
    }
  }
  // Host buffers into arrays cannot fail for these fixed shapes; should they, every step takes
  // the CPU path.
  if (auto a = Array::from_f32_slice(transposed, {kFrequencyBins, kMelBins}); a.ok()) mel_filters_t_.emplace(std::move(*a));
  if (auto a = Array::from_f32_slice(dft_cos_, {kWindowLength, kFrequencyBins}); a.ok()) dft_real_.emplace(std::move(*a));
  if (auto a = Array::from_f32_slice(dft_sin_, {kWindowLength, kFrequencyBins}); a.ok()) dft_imag_.emplace(std::move(*a));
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
  std::vector<float> frames(count * kWindowLength);
  for (uint64_t t = 0; t < count; ++t) {
    for (int n = 0; n < kWindowLength; ++n) {
      frames[t * kWindowLength + n] = buffer[t * kHopLength + n] * window_[n];
    }
  }
  carry = std::vector<float>(buffer.begin() + static_cast<std::ptrdiff_t>(count * kHopLength), buffer.end());

  std::optional<std::vector<float>> by_frame;
  if (!force_cpu_) by_frame = mlx_log_mel(frames, count);
  if (!by_frame) by_frame = cpu_log_mel(frames, count);

  step.frames = count;
  step.values.resize(count * kMelBins);
  for (uint64_t t = 0; t < count; ++t) {
    for (int b = 0; b < kMelBins; ++b) step.values[b * count + t] = (*by_frame)[t * kMelBins + b];
  }
  return step;
}

// [T, 128] frame-major, or nothing when any MLX step fails.
std::optional<std::vector<float>> RealtimeAudioPreprocessor::mlx_log_mel(const std::vector<float>& frames,
                                                                        uint64_t count) const {
  if (!mel_filters_t_ || !dft_real_ || !dft_imag_) return std::nullopt;
  if (count > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return std::nullopt;
  const auto& s = darsk_backend::draft_stream();
  auto run = [&]() -> kelvo_mlx::MlxResult<std::vector<float>> {
    KELVO_ASSIGN_OR_RETURN(Array x, Array::from_f32_slice(frames, {static_cast<int32_t>(count), kWindowLength}));
    KELVO_ASSIGN_OR_RETURN(Array re, x.matmul(*dft_real_, s));
    KELVO_ASSIGN_OR_RETURN(Array im, x.matmul(*dft_imag_, s));
    KELVO_ASSIGN_OR_RETURN(Array re2, re.square(s));
    KELVO_ASSIGN_OR_RETURN(Array im2, im.square(s));
    KELVO_ASSIGN_OR_RETURN(Array power, re2.add(im2, s));
    KELVO_ASSIGN_OR_RETURN(Array mel, power.matmul(*mel_filters_t_, s));
    KELVO_ASSIGN_OR_RETURN(Array floor, Array::from_f32_slice({kPowerFloor}, {}));
    KELVO_ASSIGN_OR_RETURN(Array floored, mel.maximum(floor, s));
    KELVO_ASSIGN_OR_RETURN(Array logged, floored.log10(s));
    KELVO_ASSIGN_OR_RETURN(Array log_floor, Array::from_f32_slice({kLogFloor}, {}));
    KELVO_ASSIGN_OR_RETURN(Array clamped, logged.maximum(log_floor, s));
    KELVO_ASSIGN_OR_RETURN(Array four, Array::from_f32_slice({4.0f}, {}));
    KELVO_ASSIGN_OR_RETURN(Array shifted, clamped.add(four, s));
    KELVO_ASSIGN_OR_RETURN(Array scaled, shifted.divide(four, s));
    KELVO_ASSIGN_OR_RETURN(Array out, scaled.contiguous(false, s));
    return out.to_vec_f32();
  };
  auto result = run();
  if (!result.ok()) return std::nullopt;
  return std::move(*result);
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
