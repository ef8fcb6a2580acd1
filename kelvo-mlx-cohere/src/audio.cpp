/*
 * Turns 16 kHz samples into mel features laid out frame by frame. from_weights checks the settings
 * once and builds the tables: the mel filterbank, each filter's span of non-zero bins and the
 * centred window. extract_f32 only reads those tables, so one front end serves many clips. It adds
 * optional noise, applies pre-emphasis, pads, takes a windowed power spectrum per frame and sums
 * it into mel energies, then takes the log and normalises if the settings ask for it. Work stays
 * grouped by mel feature until the last step, which transposes it.
 */
#include "kelvo_mlx_cohere/audio.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kelvo/json.h"
#include "kelvo_mlx_cohere/array.h"
#include "kelvo_mlx_cohere/fft.h"

namespace kelvo_mlx_cohere::audio {

using kelvo::Error;
using kelvo::Result;

namespace {

constexpr float kPreemphasis = 0.97f;
constexpr float kLogGuard = 5.9604645e-8f;  // 2^-24
// Half the sample rate on the mel scale, the top edge of the last filter: mel_to_hz gives
// exp((45.245644 - 15) * 0.068751775) * 1000, about 8000 Hz.
constexpr float kMelOf8000Hz = 45.245644f;

// Seconds to whole samples, truncated; past 2^52 samples (no real window or stride) the count
// saturates there, as a plain cast of such a double is undefined.
size_t samples_of(double seconds) {
  constexpr double kSaturation = 4503599627370496.0;  // 2^52
  const double v = seconds * 16000.0;
  // The negated test also turns NaN into 0, which from_weights refuses both as a stride and as a
  // window.
  if (!(v > 0)) return 0;
  return static_cast<size_t>(std::min(v, kSaturation));
}

// Linear up to mel 15 and exponential above it. The two pieces meet there, as 15 * 66.666664 is
// about 1000 Hz, so the filter edges keep rising across the join.
float mel_to_hz(float mel) {
  if (mel < 15.0f) return mel * 66.666664f;
  return std::exp((mel - 15.0f) * 0.068751775f) * 1000.0f;
}

}  // namespace

Result<AudioFrontend> AudioFrontend::from_weights(const config::PreprocessorConfig& config) {
  // Each fault names its key and value as its cause; the caller names the file and section.
  auto fault = [](const char* what, std::string cause) { return Error::msg(std::move(cause)).context(what); };
  if (config.sample_rate != 16000) {
    return fault("audio must be 16 kHz", "sample_rate is " + std::to_string(config.sample_rate));
  }
  // extract_f32 pads n_fft / 2 zeros at each end. Only for an even n_fft do these add up to n_fft,
  // which keeps its frame count from wrapping below zero on an empty clip.
  if (config.n_fft == 0 || config.n_fft % 2 != 0) {
    return fault("n_fft must be positive and even", "n_fft is " + std::to_string(config.n_fft));
  }
  if (config.features == 0) return fault("features must be positive", "features is 0");
  // The filterbank's features x (n_fft / 2 + 1) values must be countable before they are made.
  const size_t bins = config.n_fft / 2 + 1;
  // The limit is divided rather than the sizes multiplied, so the test cannot overflow itself. An
  // even, positive n_fft gives at least 2 bins, so the divisor is not zero.
  if (config.features > std::numeric_limits<size_t>::max() / sizeof(float) / bins) {
    return Error::msg("mel filterbank size overflow");
  }
  AudioFrontend f;
  f.n_fft_ = config.n_fft;
  f.features_ = config.features;
  f.hop_length_ = samples_of(config.window_stride);
  if (f.hop_length_ == 0) {
    return fault("window stride must produce at least one sample",
                 "window_stride " + kelvo::format_json_f64(config.window_stride) + " s is 0 samples at 16 kHz");
  }
  const size_t win_length = samples_of(config.window_size);
  // A one-sample window would make the divisor a below 0, and one longer than n_fft would wrap the
  // start offset.
  if (win_length < 2 || win_length > f.n_fft_) {
    return fault("invalid window length", "window_size " + kelvo::format_json_f64(config.window_size) + " s is " +
                                              std::to_string(win_length) + (win_length == 1 ? " sample" : " samples") +
                                              ", outside 2 to n_fft " +
                                              std::to_string(f.n_fft_));
  }

  // Filter m rises from hz[m] to its peak at hz[m + 1] and falls to hz[m + 2], so neighbours share
  // edges and n filters need n + 2 of them.
  std::vector<float> hz(f.features_ + 2);
  for (size_t i = 0; i < hz.size(); ++i) {
    hz[i] = mel_to_hz(static_cast<float>(i) * kMelOf8000Hz / static_cast<float>(f.features_ + 1));
  }
  f.filterbank_.assign(f.features_ * bins, 0.0f);
  for (size_t m = 0; m < f.features_; ++m) {
    const float l = hz[m], c = hz[m + 1], u = hz[m + 2];
    for (size_t k = 0; k < bins; ++k) {
      const float fk = static_cast<float>(k) * 16000.0f / static_cast<float>(f.n_fft_);
      const float rise = (fk - l) / (c - l);
      const float fall = (u - fk) / (u - c);
      // The lower of the two slopes is the triangle, cut at 0 outside it. Scaling by 2 / (u - l)
      // gives the filters equal area: with edges 0, 100 and 200 Hz, a bin at 50 Hz gets 0.5 * 2 /
      // 200 = 0.005.
      f.filterbank_[m * bins + k] = std::max(0.0f, std::min(rise, fall)) * 2.0f / (u - l);
    }
  }

  // Each filter's non-zero bins: a Slaney filter spans a few bins of the 257, so the frames'
  // energies skip the zeros (the sum's bits are the same: every skipped term is +0).
  f.filter_bins_.resize(f.features_);
  for (size_t m = 0; m < f.features_; ++m) {
    const float* row = f.filterbank_.data() + m * bins;
    // The range is half open. A filter too narrow to catch a bin ends with lo == hi, and its
    // energy stays 0.
    size_t lo = 0, hi = bins;
    while (lo < hi && row[lo] == 0.0f) ++lo;
    while (hi > lo && row[hi - 1] == 0.0f) --hi;
    f.filter_bins_[m] = {lo, hi};
  }

  f.window_.assign(f.n_fft_, 0.0f);
  const double a = static_cast<double>(win_length - 1);
  // The window sits in the middle of the FFT frame with zeros around it: 400 samples in an n_fft
  // of 512 start at 56.
  const size_t start = (f.n_fft_ - win_length) / 2;
  for (size_t i = 0; i < win_length; ++i) {
    const double angle = static_cast<double>(i) * 6.283185307179586 / a;
    double w;
    // The windows are symmetric, since a is win_length - 1 and the last sample reaches the full
    // turn. A name not matched here gets the Hann window.
    if (config.window == "blackman") {
      w = 0.42 - 0.5 * std::cos(angle) + 0.08 * std::cos(2 * angle);
    } else if (config.window == "bartlett") {
      w = 1.0 - std::fabs(static_cast<double>(i) - a / 2) * 2 / a;
    } else if (config.window == "hamming") {
      w = 0.54 - 0.46 * std::cos(angle);
    } else {
      w = 0.5 * (1.0 - std::cos(angle));
    }
    f.window_[start + i] = static_cast<float>(w);
  }
  // 0 or less is no noise; a deviation past float's range (which the config reader refuses)
  // saturates rather than reaching an undefined cast.
  f.dither_ = config.dither > 0
                  ? static_cast<float>(std::min<double>(config.dither, std::numeric_limits<float>::max()))
                  : 0.0f;
  f.log_ = config.log;
  f.normalize_ = config.normalize == "per_feature";
  return f;
}

Result<AudioFeatures> AudioFrontend::extract_f32(std::span<const float> samples) const {
  const size_t n = samples.size();
  std::vector<float> x(samples.begin(), samples.end());
  if (dither_ > 0 && n > 0) {
    KELVO_ASSIGN_OR_RETURN(Array noise_array, ops::random_normal({static_cast<int32_t>(n)}, n));
    KELVO_ASSIGN_OR_RETURN(std::vector<float> noise, noise_array.to_vec_f32());
    for (size_t i = 0; i < n; ++i) x[i] += dither_ * noise[i];
  }
  // Runs from the end so that x[i - 1] is still the unfiltered sample; going forward would feed
  // filtered values back in. The first sample has no predecessor and stays as it is.
  for (size_t i = n; i-- > 1;) x[i] -= kPreemphasis * x[i - 1];

  const size_t half = n_fft_ / 2;
  std::vector<float> padded(n + 2 * half, 0.0f);
  std::copy(x.begin(), x.end(), padded.begin() + static_cast<ptrdiff_t>(half));
  // With 16000 samples, n_fft 512 and a hop of 160 this is (16512 - 512) / 160 + 1 = 101 frames,
  // of which 16000 / 160 = 100 are valid. An empty clip gives one frame and none valid.
  const size_t frames = (padded.size() - n_fft_) / hop_length_ + 1;
  const size_t valid = std::min(frames, n / hop_length_);

  const size_t bins = half + 1;
  std::vector<float> work(features_ * frames, 0.0f);
  std::vector<float> power(bins);
  KELVO_ASSIGN_OR_RETURN(fft::RealFft fft, fft::RealFft::create(n_fft_));
  for (size_t g = 0; g < frames; ++g) {
    const float* frame = padded.data() + g * hop_length_;
    float* in = fft.input();
    for (size_t i = 0; i < n_fft_; ++i) in[i] = frame[i] * window_[i];
    fft.execute();
    const std::complex<float>* out = fft.output();
    bool finite = true;
    for (size_t k = 0; k < bins; ++k) {
      power[k] = out[k].real() * out[k].real() + out[k].imag() * out[k].imag();
      finite = finite && std::isfinite(power[k]);
    }
    for (size_t m = 0; m < features_; ++m) {
      const float* row = filterbank_.data() + m * bins;
      // A zero weight times an infinite or NaN power is NaN: such a frame takes every bin.
      const auto [lo, hi] = finite ? filter_bins_[m] : std::pair<size_t, size_t>{0, bins};
      float energy = 0.0f;
      for (size_t k = lo; k < hi; ++k) energy += row[k] * power[k];
      // The guard keeps silence finite: an energy of 0 becomes about -16.6 instead of minus
      // infinity.
      if (log_) energy = std::log(energy + kLogGuard);
      work[m * frames + g] = energy;
    }
  }

  // Mean and deviation come from the valid frames alone, so the padded tail does not shift them.
  if (normalize_ && valid > 0) {
    for (size_t m = 0; m < features_; ++m) {
      float* row = work.data() + m * frames;
      float sum = 0.0f;
      for (size_t t = 0; t < valid; ++t) sum += row[t];
      const float average = sum / static_cast<float>(valid);
      float deviation = 0.00001f;
      // The spread divides by valid - 1, which needs two frames. The small addend keeps a constant
      // row from dividing by zero.
      if (valid >= 2) {
        float squares = 0.0f;
        for (size_t t = 0; t < valid; ++t) squares += (row[t] - average) * (row[t] - average);
        deviation = std::sqrt(squares / static_cast<float>(valid - 1)) + 0.00001f;
      }
      for (size_t t = 0; t < frames; ++t) row[t] = (row[t] - average) / deviation;
    }
  }

  AudioFeatures result;
  // Frames past the valid ones stay exactly 0, whatever the log or the normalisation made of them.
  result.values.assign(frames * features_, 0.0f);
  for (size_t t = 0; t < valid; ++t) {
    for (size_t m = 0; m < features_; ++m) result.values[t * features_ + m] = work[m * frames + t];
  }
  result.frames = frames;
  result.features = features_;
  result.valid_frames = valid;
  return result;
}

}  // namespace kelvo_mlx_cohere::audio
