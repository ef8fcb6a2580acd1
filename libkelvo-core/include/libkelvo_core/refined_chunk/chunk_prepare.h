// Preparation of a planned chunk for the refined model: the voice gate says whether VAD heard
// speech in it; a silent chunk is not decoded at all; any other is trimmed of quiet audio at
// its end (and a little at its start) by an RMS measure, guarded with zero samples when its
// length needs it, and checked against the model's input cap of 560000 samples.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kelvo/result.h"
#include "kelvo_vad/silero_vad.h"
#include "libkelvo_core/refined_chunk/chunk_planner.h"
#include "libkelvo_core/refined_chunk/head_discount.h"

namespace libkelvo_core::refined_chunk {

inline constexpr size_t kRmsWindowSamples = 320;
inline constexpr float kActiveRmsFactor = 1.75f;
inline constexpr float kTrimRmsFactor = 1.1220185f;
inline constexpr uint64_t kTrimHeadMarginSamples = 640;
inline constexpr uint64_t kTrimTailMarginSamples = 9600;
inline constexpr size_t kGuardSamples = 160;
inline constexpr size_t kGuardAlignSamples = 1280;
inline constexpr size_t kMaxModelInputSamples = 560000;

// What VAD says of a range: speech, silent, or uncovered (no frame overlaps it, or no
// evidence). Only silent skips decoding.
enum class VoiceVerdict { kSpeech, kSilent, kUncovered };
const char* voice_verdict_name(VoiceVerdict verdict);  // "speech", "silent", "uncovered"

// The verdict of [start, end): uncovered when no frame overlaps it; speech when an
// overlapping frame has the speech flag and counts against the head discount; else silent.
VoiceVerdict voice_gate_in_range(std::span<const kelvo_vad::VoiceEvidence> evidence, uint64_t start, uint64_t end,
                                 const HeadDiscount& discount);

struct PreparedChunk {
  std::vector<int16_t> samples;  // the audio to decode; empty for a silent chunk
  ChunkJob job;
  uint64_t active_samples = 0;  // samples in loud windows, up to the tail cap
  uint64_t kept_start = 0;      // absolute
  uint64_t kept_end = 0;        // absolute, exclusive
  bool silent = false;
  VoiceVerdict verdict = VoiceVerdict::kUncovered;  // what VAD said: an empty reading is judged by it
};

// The floor used by the RMS measures: rms_floor, never below 1.0; 1.0 when it is not a number.
float effective_rms_floor(float rms_floor);
// Square root of the mean square of `window` (summed in double), as a float; 0 when empty.
float window_rms(std::span<const int16_t> window);

// Judges, trims and guards `job` out of the recording `pcm`. With `tail_cap_on` the kept audio
// ends at `tail_cap` at the latest. Errors: "chunk range exceeds the PCM buffer", "chunk
// exceeds the safe Cohere input cap", "tail cap precedes the RMS trim start", "trimmed and
// guarded chunk exceeds Cohere's input cap".
kelvo::Result<PreparedChunk> prepare_chunk_with_voice_and_cap(std::span<const int16_t> pcm, const ChunkJob& job,
                                                              VoiceVerdict verdict, bool tail_cap_on, uint64_t tail_cap,
                                                              float rms_floor);

}  // namespace libkelvo_core::refined_chunk
