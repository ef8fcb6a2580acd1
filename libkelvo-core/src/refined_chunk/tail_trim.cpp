/*
 * Decides whether the end of a recording's final chunk can be cut earlier than the loudness trim
 * would cut it, and where. The loudness end is set against the last solid run of voice windows and
 * the point the draft reached; the later of those two, plus a pad, is the candidate end. All
 * measurements are taken before most of the refusals, so the record usually shows the full picture
 * beside the first reason that applied. In shadow mode the record is the same but the cut is not
 * made.
 */
#include "libkelvo_core/refined_chunk/tail_trim.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "libkelvo_core/refined_chunk/chunk_prepare.h"

namespace libkelvo_core::refined_chunk {

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

uint64_t sat_add(uint64_t a, uint64_t b) { return a > kMax - b ? kMax : a + b; }
uint64_t sat_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

enum class VadState { kMissing, kUnhealthy, kNotCovering, kCovering };

struct Window {
  bool flag = false;
  uint64_t end = 0;
};

// Filled step by step. When the valve stops early, the fields of steps not reached keep their
// zeros.
struct Record {
  uint64_t rms_end = 0;
  std::optional<uint64_t> silero_anchor;
  uint64_t blip_windows = 0;
  uint64_t arming_run_windows = 0;
  uint64_t draft_horizon = 0;
  uint64_t selected_anchor = 0;
  uint64_t candidate_end = 0;
  uint64_t removable = 0;
  const char* reason = "";
};

kelvo::Json to_json(TailTrimMode mode, const Record& r) {
  kelvo::Json j = kelvo::Json::object();
  j["mode"] = mode == TailTrimMode::On ? "on" : "shadow";
  j["rmsEnd"] = r.rms_end;
  j["sileroAnchor"] = r.silero_anchor ? kelvo::Json(*r.silero_anchor) : kelvo::Json(nullptr);
  j["sileroTailBlipWindows"] = r.blip_windows;
  j["armingRunWindows"] = r.arming_run_windows;
  j["draftHorizon"] = r.draft_horizon;
  j["selectedAnchor"] = r.selected_anchor;
  j["candidateEnd"] = r.candidate_end;
  // At 16 kHz, 24000 samples give 1500 ms. The first branch avoids overflow in the multiplication
  // by 1000.
  const uint64_t ms = r.removable > kMax / 1000 ? kMax / 16000 : r.removable * 1000 / 16000;
  j["removableMs"] = ms;
  j["reason"] = r.reason;
  // True in shadow mode too; whether the cut is really made is TailTrimOutcome::cut.
  j["wouldCut"] = std::string(r.reason) == "valve_pass";
  return j;
}

// Starts and ends may repeat or overlap but must not go backwards, which the coverage walk below
// depends on. Gaps are not judged here.
bool unhealthy(std::span<const kelvo_vad::VoiceEvidence> evidence) {
  for (size_t i = 0; i < evidence.size(); ++i) {
    const auto& f = evidence[i];
    if (f.end_sample <= f.start_sample) return true;
    if (!std::isfinite(f.probability) || f.probability < 0.0f || f.probability > 1.0f) return true;
    if (i > 0 && (f.start_sample < evidence[i - 1].start_sample || f.end_sample < evidence[i - 1].end_sample)) {
      return true;
    }
  }
  return false;
}

}  // namespace

TailTrimOutcome run_tail_trim_valve(const TailTrimInputs& in) {
  TailTrimOutcome out;
  // Off leaves no record at all, unlike a refusal.
  if (in.mode == TailTrimMode::Off) return out;
  Record r;
  r.draft_horizon = in.draft_horizon;
  auto finish = [&](const char* reason) {
    r.reason = reason;
    out.record = to_json(in.mode, r);
    out.cut = std::string(reason) == "valve_pass" && in.mode == TailTrimMode::On;
    out.candidate_end = r.candidate_end;
    return out;
  };
  if (!in.final_job) return finish("no_final_job");
  const ChunkJob& job = *in.final_job;
  const uint64_t pcm_len = in.pcm.size();

  VoiceVerdict verdict = VoiceVerdict::kUncovered;
  if (in.evidence) verdict = voice_gate_in_range(*in.evidence, job.start, job.end, in.discount);
  const bool admitted = verdict == VoiceVerdict::kSpeech;
  // The case where stop assembly overrules a silent verdict because the draft has words. The voice
  // evidence has then been contradicted, so it may not justify a cut.
  const bool rescued = verdict == VoiceVerdict::kSilent && in.solid_prefix_non_empty && job.start < in.head_samples;

  // Must return before the subspan below, which would reach past the audio.
  if (job.end > pcm_len) {
    r.rms_end = job.end;
    r.selected_anchor = in.draft_horizon;
    r.candidate_end = sat_add(in.draft_horizon, kTailTrimPadSamples);
    r.removable = sat_sub(job.end, r.candidate_end);
    return finish("vad_internal_error");
  }

  // The RMS trim of chunk preparation.
  const uint64_t job_len = sat_sub(job.end, job.start);
  const std::span<const int16_t> chunk = in.pcm.subspan(std::min<uint64_t>(job.start, pcm_len), job_len);
  const float loud_level = kTrimRmsFactor * effective_rms_floor(in.rms_floor);
  std::optional<uint64_t> first_loud;
  uint64_t last_loud_end = 0;
  for (uint64_t w = 0; w < job_len; w += kRmsWindowSamples) {
    const uint64_t len = std::min<uint64_t>(kRmsWindowSamples, job_len - w);
    if (window_rms(chunk.subspan(w, len)) > loud_level) {
      if (!first_loud) first_loud = w;
      last_loud_end = w + len;
    }
  }
  uint64_t trim_start = job.start;
  r.rms_end = job.end;
  // Offsets here are relative to the chunk. With no loud window the whole chunk stands; otherwise
  // the margins are clamped to its two ends.
  if (first_loud) {
    trim_start = job.start + sat_sub(*first_loud, kTrimHeadMarginSamples);
    r.rms_end = job.start + std::min(job_len, last_loud_end + kTrimTailMarginSamples);
  }

  VadState vad = VadState::kMissing;
  std::vector<Window> windows;
  if (in.evidence && !in.evidence->empty()) {
    const auto evidence = *in.evidence;
    if (unhealthy(evidence)) {
      vad = VadState::kUnhealthy;
    } else {
      uint64_t covered_end = 0;
      bool broke = false;
      for (const auto& f : evidence) {
        if (f.start_sample >= pcm_len || f.end_sample == 0) continue;
        // Frames must join up from sample 0. After 0 to 512 and 512 to 1024, a frame starting at
        // 1600 leaves a gap and ends the walk.
        if (f.start_sample > covered_end) {
          broke = true;
          break;
        }
        covered_end = std::max(covered_end, f.end_sample);
        // Speech that the head discount does not allow is treated as no speech, so it cannot set
        // the anchor.
        windows.push_back(Window{f.speech && in.discount.counts(f.start_sample, f.end_sample),
                                 std::min<uint64_t>(f.end_sample, pcm_len)});
      }
      vad = broke || windows.empty() || covered_end < pcm_len ? VadState::kNotCovering : VadState::kCovering;
    }
  }

  uint64_t run = 0;
  uint64_t run_end = 0;
  uint64_t longest = 0;
  std::optional<uint64_t> anchor;
  // A long enough run moves the anchor to its end and clears the blips, so blip_windows is the
  // longest short run after the anchor. If arming took 3 windows, runs of 5, 2 and 1 would leave
  // the anchor after the 5 and a blip of 2.
  auto close_run = [&] {
    if (run >= kArmingRunWindows) {
      anchor = run_end;
      r.blip_windows = 0;
    } else {
      r.blip_windows = std::max(r.blip_windows, run);
    }
  };
  for (const Window& w : windows) {
    if (w.flag) {
      ++run;
      run_end = w.end;
      continue;
    }
    longest = std::max(longest, run);
    close_run();
    run = 0;
  }
  r.arming_run_windows = std::max(longest, run);
  // A run that lasts to the final window has no silent window after it to close it in the loop.
  close_run();

  r.silero_anchor = anchor;
  // The later of the two wins, so the cut cannot fall before the point the draft reached.
  r.selected_anchor = anchor ? std::max(in.draft_horizon, *anchor) : in.draft_horizon;
  const bool no_witness = !anchor && in.draft_horizon == 0;
  r.candidate_end = sat_add(r.selected_anchor, kTailTrimPadSamples);
  // Measured from the loudness end, not the chunk end, so only what this cut removes on top of
  // that trim counts.
  r.removable = sat_sub(r.rms_end, r.candidate_end);

  // The order sets which reason is reported when several apply.
  if (job.end != pcm_len) return finish("not_recording_end");
  if (rescued) return finish("draft_rescued_admission");
  if (vad == VadState::kMissing) return finish("vad_missing");
  if (vad == VadState::kUnhealthy) return finish("vad_unhealthy");
  if (vad == VadState::kNotCovering) return finish("vad_not_covering");
  if (!admitted) return finish("vad_not_admitted");
  if (r.arming_run_windows < kMinArmingSpeechWindows) return finish("no_arming_speech_run");
  if (no_witness) return finish("no_witness");
  // The windows span the whole recording, so the anchor can lie before this chunk. The difference
  // is then zero and the cut is refused.
  if (sat_sub(r.candidate_end, trim_start) < kTrimStartGuardSamples) return finish("trim_start_guard");
  if (r.removable < kMinRemovableSamples) return finish("valve_under_1500ms");
  return finish("valve_pass");
}

// Withdraws a cut that was announced in "on" mode. Shadow records and refusals keep their reason,
// and a second call changes nothing.
void mark_tail_trim_fallback_bypass(std::optional<kelvo::Json>& tail_trim) {
  if (!tail_trim || !tail_trim->is_object()) return;
  auto mode = tail_trim->find("mode");
  auto would_cut = tail_trim->find("wouldCut");
  if (mode == tail_trim->end() || *mode != "on") return;
  if (would_cut == tail_trim->end() || !would_cut->is_boolean() || !would_cut->get<bool>()) return;
  (*tail_trim)["reason"] = "fallback_bypass";
  (*tail_trim)["wouldCut"] = false;
}

}  // namespace libkelvo_core::refined_chunk
