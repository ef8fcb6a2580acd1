// Spectra of 512-sample windows, and the check of the app's start sound.
//
// Recordings begin while the app plays its start sound. The check verifies once per session
// that the sound's loud windows put most of their energy into two fixed bands
// ([300, 360) Hz and [620, 690) Hz); only then can the head of a recording tell the sound
// apart from real speech (HeadDiscount::make), so only then does head speech count.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "kelvo/result.h"
#include "kelvo_mlx_cohere/fft.h"

namespace libkelvo_core::refined_chunk {

inline constexpr size_t kSpectrumWindowSamples = 512;
inline constexpr double kSpectrumBinHz = 31.25;  // 16000 / 512

// The summary of one 512-sample window at 16 kHz.
struct WindowSpectrum {
  double voice_power = 0.0;  // power of the bins at 100 Hz or above
  double band_power = 0.0;   // power of the bins in [300, 360) and [620, 690) Hz (bins 10-11, 20-22)
  double peak_hz = 0.0;      // interpolated frequency of the strongest bin in [100, 4000) Hz
};

// The window and FFT plan every spectrum uses, made once per process on first use.
//
// Thread safety: `get` may be called from any number of threads at once; the plan is made
// exactly once. The FFT works in buffers of its own, so a spectrum holds `fft_mu` while it
// fills, transforms and reads them; nothing else is done under it.
struct SpectrumPlan {
  // Symmetric Hann: w[i] = 0.5 - 0.5 cos(2 pi i / 511).
  std::array<double, kSpectrumWindowSamples> window{};
  std::mutex fft_mu;
  kelvo_mlx_cohere::fft::RealFft fft;  // guarded by fft_mu

  // The plan, or the error FFTW gave when it could not plan (kept and returned to every caller).
  static kelvo::Result<SpectrumPlan*> get();

  explicit SpectrumPlan(kelvo_mlx_cohere::fft::RealFft f) : fft(std::move(f)) {}
};

// The spectrum of a window of exactly 512 samples. None for another length, a silent window,
// a window with no more than 0.1 % of its power at 100 Hz or above, or when no plan could be
// made.
std::optional<WindowSpectrum> frame_spectrum(std::span<const int16_t> window);

// Checks the start sound at `path` (none or empty: the app named none). Returns the issue
// found, or none when the sound passed. Never fails: every problem is its issue text.
std::optional<std::string> start_sound_check(const std::optional<std::filesystem::path>& path);

// The start-sound step of building a session's state: runs the check once, logs its outcome
// ("head speech on: ..." at info level with the field start_sound, or "head speech off: ..."
// as a warning with the field reason) and returns the value of
// RefinedChunkConfig::head_speech_on (true exactly when the sound passed).
bool head_speech_on_from_start_sound(const std::optional<std::filesystem::path>& path);

}  // namespace libkelvo_core::refined_chunk
