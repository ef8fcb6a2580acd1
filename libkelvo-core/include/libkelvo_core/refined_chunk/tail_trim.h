// The tail-trim valve: once per stop, on the recording's final chunk, it finds from the RMS
// envelope, the VAD evidence and the draft's horizon where speech ended, and decides whether
// the audio after that may be cut before the refined model reads it. Every decision in modes
// shadow and on is written to a record reported in "transcription.done"'s engine metadata.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "kelvo/json.h"
#include "kelvo_vad/silero_vad.h"
#include "libkelvo_core/refined_chunk/chunk_planner.h"
#include "libkelvo_core/refined_chunk/head_discount.h"
#include "libkelvo_core/settings/modes.h"

namespace libkelvo_core::refined_chunk {

// Flagged windows in a row that arm an anchor, and that the longest run must reach (928 ms).
inline constexpr uint64_t kArmingRunWindows = 5;
inline constexpr uint64_t kMinArmingSpeechWindows = 29;
inline constexpr uint64_t kTailTrimPadSamples = 9600;    // 600 ms after the anchor
inline constexpr uint64_t kMinRemovableSamples = 24000;  // 1.5 s
inline constexpr uint64_t kTrimStartGuardSamples = 320;

struct TailTrimInputs {
  TailTrimMode mode = TailTrimMode::Off;
  std::optional<ChunkJob> final_job;  // the last queued job after the planner's finish
  std::span<const int16_t> pcm;       // the whole recording
  std::optional<std::span<const kelvo_vad::VoiceEvidence>> evidence;
  HeadDiscount discount;
  bool solid_prefix_non_empty = false;
  uint64_t head_samples = 0;
  float rms_floor = 0;
  uint64_t draft_horizon = 0;
};

struct TailTrimOutcome {
  std::optional<kelvo::Json> record;  // absent in mode off
  bool cut = false;                   // mode on and the valve passed
  uint64_t candidate_end = 0;         // the tail cap of the final chunk when `cut`
};

// Pure: reads the inputs, changes nothing.
TailTrimOutcome run_tail_trim_valve(const TailTrimInputs& in);

// When the record exists, is an object, says mode "on" and wouldCut true: "reason" becomes
// "fallback_bypass" and "wouldCut" false, keys keeping their places. Otherwise nothing.
void mark_tail_trim_fallback_bypass(std::optional<kelvo::Json>& tail_trim);

}  // namespace libkelvo_core::refined_chunk
