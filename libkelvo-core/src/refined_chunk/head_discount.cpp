/*
 * Works out which stretches at the head of a recording count as speech rather than as the start
 * sound. HeadDiscount::make takes the spectra of the frames that end within the head, derives a
 * level threshold from the quieter ones and groups qualifying speech frames into unbroken runs.
 * Runs that are long enough, not steady in pitch and either longer still or rising in level are
 * added to `allowed`. On an early return that list is left as constructed.
 */
#include "libkelvo_core/refined_chunk/head_discount.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "libkelvo_core/refined_chunk/start_sound.h"

namespace libkelvo_core::refined_chunk {

namespace {

constexpr double kSpeechAboveFloor = 3.9810717055349722;  // 6 dB in power
constexpr double kInBandShareMax = 0.5;
constexpr size_t kMinRunFrames = 5;
constexpr size_t kAlwaysRunFrames = 6;  // runs longer than this need no level rise
constexpr double kMinRiseDb = 1.0;
constexpr double kSteadyPeakChange = 0.002;
constexpr double kMaxSteadyShare = 0.15;

// `frame` points into the caller's evidence. `spectrum` is empty when the frame lies outside the
// PCM or gave no spectrum, and such a frame cannot qualify.
struct HeadFrame {
  const kelvo_vad::VoiceEvidence* frame;
  std::optional<WindowSpectrum> spectrum;
};

}  // namespace

HeadDiscount HeadDiscount::make(std::span<const int16_t> pcm,
                                std::span<const kelvo_vad::VoiceEvidence> evidence, uint64_t head_samples,
                                bool head_speech) {
  HeadDiscount discount;
  discount.head_end = head_samples;
  if (!head_speech || head_samples == 0) return discount;

  std::vector<HeadFrame> frames;
  std::vector<double> levels;
  for (const kelvo_vad::VoiceEvidence& e : evidence) {
    if (e.end_sample > head_samples) continue;
    HeadFrame f{&e, std::nullopt};
    if (e.start_sample <= e.end_sample && e.end_sample <= pcm.size()) {
      f.spectrum = frame_spectrum(pcm.subspan(e.start_sample, e.end_sample - e.start_sample));
    }
    if (f.spectrum) levels.push_back(f.spectrum->voice_power - f.spectrum->band_power);
    frames.push_back(f);
  }
  if (levels.empty()) return discount;

  std::sort(levels.begin(), levels.end());
  // Takes the level a fifth of the way up the sorted list as the background: with 10 levels that
  // is index 2, the third lowest. With fewer than 5 it is the lowest.
  const double threshold = levels[levels.size() / 5] * kSpeechAboveFloor;
  const auto qualifies = [&](const HeadFrame& f) {
    if (!f.frame->speech || !f.spectrum) return false;
    const WindowSpectrum& s = *f.spectrum;
    return s.band_power / s.voice_power < kInBandShareMax && s.voice_power - s.band_power >= threshold;
  };

  size_t i = 0;
  while (i < frames.size()) {
    if (!qualifies(frames[i])) {
      ++i;
      continue;
    }
    size_t j = i + 1;
    // Frames must join exactly, so a gap in the evidence ends the run even if both sides qualify.
    while (j < frames.size() && qualifies(frames[j]) &&
           frames[j].frame->start_sample == frames[j - 1].frame->end_sample) {
      ++j;
    }
    const size_t run = j - i;
    if (run >= kMinRunFrames) {
      // The start sound is a steady tone: a run whose peak barely moves is more of it.
      size_t steady = 0;
      double loudest = 0.0;
      for (size_t k = i; k < j; ++k) {
        loudest = std::max(loudest, frames[k].spectrum->voice_power);
        if (k + 1 < j) {
          const double here = frames[k].spectrum->peak_hz;
          if (std::abs(frames[k + 1].spectrum->peak_hz - here) / here < kSteadyPeakChange) ++steady;
        }
      }
      // The rise is measured from the first frame of the run to its loudest, so a run that only
      // fades gives 0 dB.
      const double rise_db = 10.0 * std::log10(loudest / frames[i].spectrum->voice_power);
      // Steady steps must stay below 15% of all steps: a run of 6 has 5 steps and a limit of 0.75,
      // so none may be steady, while a run of 8 has a limit of 1.05 and may have one.
      if (static_cast<double>(steady) < static_cast<double>(run - 1) * kMaxSteadyShare &&
          (run > kAlwaysRunFrames || rise_db >= kMinRiseDb)) {
        discount.allowed.emplace_back(frames[i].frame->start_sample, frames[j - 1].frame->end_sample);
      }
    }
    // The frame at `j` is examined afresh, because after a gap it can begin the next run.
    i = j;
  }
  return discount;
}

}  // namespace libkelvo_core::refined_chunk
