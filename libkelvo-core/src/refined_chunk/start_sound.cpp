/*
 * Tells whether the app's start sound keeps its energy in a few narrow frequency bands, and so
 * whether speech in the recording head may count. The file is decoded to 16 kHz mono, cut into
 * fixed windows as it arrives, and each window is reduced to a few power figures. Loudness is then
 * judged against the loudest window, so the verdict waits for the whole file. The one FFT plan is
 * shared by the process: it is built on first use, and its buffers are used under its mutex.
 */
#include "libkelvo_core/refined_chunk/start_sound.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "kelvo/info.h"
#include "kelvo/warning.h"
#include "libkelvo_core/audio_decode/decode.h"
#include "refined_chunk/spectrum_plan_count.h"

namespace libkelvo_core::refined_chunk {

namespace {

constexpr size_t kBins = kSpectrumWindowSamples / 2 + 1;
constexpr size_t kFirstVoiceBin = 4;  // 125 Hz: the first bin at 100 Hz or above
constexpr size_t kPeakEndBin = 128;   // 4000 Hz, excluded
constexpr double kVoiceShareMin = 0.001;
constexpr double kInBandShareMin = 0.5;
constexpr double kLoudShareMin = 0.001;
constexpr size_t kMinLoudWindows = 5;

std::atomic<uint64_t> plans_made{0};

// Bins are 31.25 Hz apart (bin 4 is 125 Hz), so the two bands are centred on 312.5 to 343.75 Hz
// and 625 to 687.5 Hz.
bool in_band(size_t bin) { return (bin >= 10 && bin <= 11) || (bin >= 20 && bin <= 22); }

}  // namespace

namespace detail {
uint64_t spectrum_plans_made() { return plans_made.load(std::memory_order_acquire); }
}  // namespace detail

// The pointer is shared and stays owned here. The window table is fixed once built, but the FFT
// buffers are not: hold fft_mu from filling the input until the output has been read.
kelvo::Result<SpectrumPlan*> SpectrumPlan::get() {
  // Lives for the process and is never destroyed: static destructors at exit would otherwise
  // tear the plan down after the FFT planner's own mutex.
  static std::once_flag once;
  static SpectrumPlan* plan = nullptr;
  static kelvo::Error* failure = nullptr;
  // Runs once even when the FFT cannot be created. The error is kept and handed to each later
  // caller, so there is no second try in this process.
  std::call_once(once, [] {
    kelvo::Result<kelvo_mlx_cohere::fft::RealFft> fft =
        kelvo_mlx_cohere::fft::RealFft::create(kSpectrumWindowSamples);
    if (!fft.ok()) {
      failure = new kelvo::Error(fft.error());
      return;
    }
    auto made = new SpectrumPlan(std::move(fft).value());
    for (size_t i = 0; i < kSpectrumWindowSamples; ++i) {
      made->window[i] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) /
                                             static_cast<double>(kSpectrumWindowSamples - 1));
    }
    plan = made;
    // Counts successful builds only. The release order pairs with the acquire load in
    // spectrum_plans_made.
    plans_made.fetch_add(1, std::memory_order_release);
  });
  if (failure != nullptr) return *failure;
  return plan;
}

// Gives nothing for a window of the wrong length, without a plan, or with almost no power from 125
// Hz up.
std::optional<WindowSpectrum> frame_spectrum(std::span<const int16_t> window) {
  if (window.size() != kSpectrumWindowSamples) return std::nullopt;
  kelvo::Result<SpectrumPlan*> got = SpectrumPlan::get();
  if (!got.ok()) return std::nullopt;
  SpectrumPlan& plan = *got.value();

  // A constant offset would leak through the window function into the lowest bins, so it is
  // subtracted first.
  double mean = 0.0;
  for (int16_t s : window) mean += static_cast<double>(s);
  mean /= static_cast<double>(kSpectrumWindowSamples);

  std::array<double, kBins> power{};
  {
    // The input and output buffers belong to the shared plan, so the powers are copied out before
    // the lock is released.
    std::lock_guard<std::mutex> g(plan.fft_mu);
    float* in = plan.fft.input();
    for (size_t i = 0; i < kSpectrumWindowSamples; ++i) {
      in[i] = static_cast<float>((static_cast<double>(window[i]) - mean) * plan.window[i]);
    }
    plan.fft.execute();
    const std::complex<float>* out = plan.fft.output();
    for (size_t k = 0; k < kBins; ++k) {
      const double re = out[k].real();
      const double im = out[k].imag();
      power[k] = re * re + im * im;
    }
  }

  double total = 0.0;
  WindowSpectrum spectrum;
  for (size_t k = 0; k < kBins; ++k) {
    total += power[k];
    if (k >= kFirstVoiceBin) spectrum.voice_power += power[k];
    if (in_band(k)) spectrum.band_power += power[k];
  }
  // Written as a negation so that a NaN total is refused along with digital silence. A spectrum
  // that gets past this has voice_power above zero, which the division in start_sound_check relies
  // on.
  if (!(total > 0.0) || spectrum.voice_power <= kVoiceShareMin * total) return std::nullopt;

  size_t peak = kFirstVoiceBin;
  for (size_t k = kFirstVoiceBin; k < kPeakEndBin; ++k) {
    if (power[k] >= power[peak]) peak = k;  // on equal power the higher bin wins
  }
  // The floor keeps the logarithm finite for a bin with zero power.
  const auto log_power = [&](size_t k) {
    return std::log(std::max(power[k], std::numeric_limits<double>::min()));
  };
  const double a = log_power(peak - 1);
  const double b = log_power(peak);
  const double c = log_power(peak + 1);
  // Fits a parabola through the peak and its neighbours. Log powers 1, 3, 2 give d = -3 and an
  // offset of 0.5 * (1 - 2) / -3, a sixth of a bin towards the stronger neighbour. When d is zero
  // the bin centre stands.
  const double d = a - 2.0 * b + c;
  spectrum.peak_hz = static_cast<double>(peak) * kSpectrumBinHz;
  if (d != 0.0) spectrum.peak_hz += 0.5 * (a - c) / d * kSpectrumBinHz;
  return spectrum;
}

std::optional<std::string> start_sound_check(const std::optional<std::filesystem::path>& path) {
  if (!path || path->empty()) return "the app did not name its start sound";
  const std::string shown = path->string();
  // Without a plan no window has a spectrum; say so instead of calling the sound too short.
  if (kelvo::Result<SpectrumPlan*> plan = SpectrumPlan::get(); !plan.ok()) {
    return "cannot check " + shown + ": " + plan.error().to_string();
  }

  // Spectra are taken as the audio arrives, so only the window being filled is held.
  std::vector<WindowSpectrum> spectra;
  std::vector<int16_t> pending;
  pending.reserve(kSpectrumWindowSamples);
  const kelvo::Status decoded =
      audio_decode::decode_audio_file_pcm16_mono_16k(shown, [&](std::span<const int16_t> block) {
        while (!block.empty()) {
          // Decoder blocks need not match the window size, so a window may be filled from several
          // blocks. Samples left in a partial window at the end are not judged.
          const size_t take = std::min(block.size(), kSpectrumWindowSamples - pending.size());
          pending.insert(pending.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(take));
          block = block.subspan(take);
          if (pending.size() == kSpectrumWindowSamples) {
            if (std::optional<WindowSpectrum> s = frame_spectrum(pending)) spectra.push_back(*s);
            pending.clear();
          }
        }
      });
  if (!decoded.ok()) return "cannot read " + shown + ": " + decoded.error().to_string();

  double loudest = 0.0;
  for (const WindowSpectrum& s : spectra) loudest = std::max(loudest, s.voice_power);
  size_t loud = 0;
  size_t outside = 0;
  for (const WindowSpectrum& s : spectra) {
    // Quiet windows, below a thousandth of the loudest one's voice power, such as a fade, are not
    // judged.
    if (s.voice_power < kLoudShareMin * loudest) continue;
    ++loud;
    if (s.band_power / s.voice_power < kInBandShareMin) ++outside;
  }
  if (loud < kMinLoudWindows) return shown + " is too short to check";
  // One loud window with less than half its voice power in the bands is enough to fail the sound.
  if (outside > 0) {
    return std::to_string(outside) + " of " + std::to_string(loud) + " loud windows of " + shown +
           " lie outside the start sound's bands";
  }
  return std::nullopt;
}

bool head_speech_on_from_start_sound(const std::optional<std::filesystem::path>& path) {
  if (std::optional<std::string> issue = start_sound_check(path)) {
    kelvo::warn("head speech off: the whole recording head stays discounted", {{"reason", *issue}});
    return false;
  }
  kelvo::info("head speech on: the start sound lies in its bands",
              {{"start_sound", path ? path->string() : ""}});
  return true;
}

}  // namespace libkelvo_core::refined_chunk
