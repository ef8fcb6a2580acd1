/*
 * Decides which samples of a planned chunk reach the model. voice_gate_in_range reduces the voice
 * evidence to a verdict, which the caller passes to prepare_chunk_with_voice_and_cap. A silent
 * verdict ends the work with no samples; otherwise RMS windows measure the active audio and locate
 * the quiet edges to trim, and zero padding may follow. No state is kept between calls.
 */
#include "libkelvo_core/refined_chunk/chunk_prepare.h"

#include <algorithm>
#include <cmath>

namespace libkelvo_core::refined_chunk {

const char* voice_verdict_name(VoiceVerdict verdict) {
  switch (verdict) {
    case VoiceVerdict::kSpeech:
      return "speech";
    case VoiceVerdict::kSilent:
      return "silent";
    case VoiceVerdict::kUncovered:
      break;
  }
  return "uncovered";
}

VoiceVerdict voice_gate_in_range(std::span<const kelvo_vad::VoiceEvidence> evidence, uint64_t start, uint64_t end,
                                 const HeadDiscount& discount) {
  bool overlapped = false;
  for (const auto& frame : evidence) {
    // Both ranges are half-open, so a frame covering 100 to 200 does not touch a chunk that starts
    // at 200.
    if (!(frame.start_sample < end && start < frame.end_sample)) continue;
    overlapped = true;
    if (frame.speech && discount.counts(frame.start_sample, frame.end_sample)) return VoiceVerdict::kSpeech;
  }
  // Speech that the discount rejects still shows that the range was examined, so it yields silent,
  // not uncovered.
  return overlapped ? VoiceVerdict::kSilent : VoiceVerdict::kUncovered;
}

float effective_rms_floor(float rms_floor) {
  // NaN needs its own branch, since comparisons with it are false and std::max would return it.
  if (std::isnan(rms_floor)) return 1.0f;
  return std::max(rms_floor, 1.0f);
}

float window_rms(std::span<const int16_t> window) {
  if (window.empty()) return 0.0f;
  double sum = 0.0;
  for (int16_t s : window) sum += static_cast<double>(s) * static_cast<double>(s);
  return static_cast<float>(std::sqrt(sum / static_cast<double>(window.size())));
}

kelvo::Result<PreparedChunk> prepare_chunk_with_voice_and_cap(std::span<const int16_t> pcm, const ChunkJob& job,
                                                              VoiceVerdict verdict, bool tail_cap_on, uint64_t tail_cap,
                                                              float rms_floor) {
  if (job.end > pcm.size()) return kelvo::Error::msg("chunk range exceeds the PCM buffer");
  // A reversed range counts as empty instead of wrapping to a huge length.
  const uint64_t job_len = job.end > job.start ? job.end - job.start : 0;
  if (job_len > kMaxChunkSamples) return kelvo::Error::msg("chunk exceeds the safe Cohere input cap");

  PreparedChunk out;
  out.job = job;
  out.verdict = verdict;
  if (verdict == VoiceVerdict::kSilent) {
    out.kept_start = out.kept_end = job.start;
    out.silent = true;
    return out;
  }

  // The cap limits the active count and the kept end, but not the search for loud windows below.
  const uint64_t capped_end = tail_cap_on ? std::min(job.end, tail_cap) : job.end;
  const uint64_t n = capped_end > job.start ? capped_end - job.start : 0;
  const float floor = effective_rms_floor(rms_floor);
  // The clamp matters for an empty job that starts past the buffer, where subspan would be
  // undefined.
  const std::span<const int16_t> chunk = pcm.subspan(std::min<uint64_t>(job.start, pcm.size()), job_len);

  const float active_level = kActiveRmsFactor * floor;
  for (uint64_t w = 0; w < n; w += kRmsWindowSamples) {
    const uint64_t len = std::min<uint64_t>(kRmsWindowSamples, n - w);
    if (window_rms(chunk.subspan(w, len)) > active_level) out.active_samples += len;
  }

  const float loud_level = kTrimRmsFactor * floor;
  std::optional<uint64_t> first_loud;
  uint64_t last_loud_end = 0;
  // This scans the whole job, so the first loud window may lie beyond the cap. The trim start can
  // then pass the kept end, which is reported as an error below.
  for (uint64_t w = 0; w < job_len; w += kRmsWindowSamples) {
    const uint64_t len = std::min<uint64_t>(kRmsWindowSamples, job_len - w);
    if (window_rms(chunk.subspan(w, len)) > loud_level) {
      if (!first_loud) first_loud = w;
      last_loud_end = w + len;
    }
  }
  uint64_t keep_start = 0;
  uint64_t keep_end = n;
  // Without a loud window nothing is trimmed, and everything up to the cap is kept.
  if (first_loud) {
    keep_start = *first_loud > kTrimHeadMarginSamples ? *first_loud - kTrimHeadMarginSamples : 0;
    keep_end = std::min({last_loud_end + kTrimTailMarginSamples, job_len, n});
    if (keep_end < keep_start) return kelvo::Error::msg("tail cap precedes the RMS trim start");
  }

  out.samples.assign(chunk.begin() + static_cast<ptrdiff_t>(keep_start),
                     chunk.begin() + static_cast<ptrdiff_t>(keep_end));
  // Zeros are added when the length runs less than kGuardSamples past a multiple of
  // kGuardAlignSamples. The input cap is checked afterwards because the padding counts towards it.
  if (out.samples.size() % kGuardAlignSamples < kGuardSamples)
    out.samples.resize(out.samples.size() + kGuardSamples, 0);
  if (out.samples.size() > kMaxModelInputSamples) {
    return kelvo::Error::msg("trimmed and guarded chunk exceeds Cohere's input cap");
  }
  // The kept range is in recording positions and covers real audio only, without the padding.
  out.kept_start = job.start + keep_start;
  out.kept_end = job.start + keep_end;
  return out;
}

}  // namespace libkelvo_core::refined_chunk
