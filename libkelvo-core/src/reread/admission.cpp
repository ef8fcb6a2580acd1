/*
 * Decides whether a reread may run now, and how much audio it may cover. An arm pairs a pause age
 * with a window ceiling. RereadBudget lowers that ceiling to what the measured read speed can
 * cover before the deadline, for_arm writes the result into an admission input in samples, and
 * evaluate_reread_admission checks that input. Its result is inverted from what one might expect:
 * nullopt means admitted, a list holds the reasons for refusal.
 */
#include "libkelvo_core/reread/admission.h"

#include <algorithm>

#include "libkelvo_core/reread/timing.h"

namespace libkelvo_core::reread {

uint64_t RereadArm::age_samples() const { return ms_to_samples(age_ms); }
uint64_t RereadArm::ceiling_samples() const { return ms_to_samples(ceiling_ms); }

RereadArm active_reread_arm(std::optional<uint64_t> arm_ms) {
  if (arm_ms) {
    for (const RereadArm& arm : kRereadArms) {
      if (arm.age_ms == *arm_ms) return arm;
    }
  }
  return kDefaultRereadArm;
}

uint64_t RereadBudget::window_ms() const {
  // The negated comparison also catches NaN, which would pass a plain <= 0 test.
  if (!read_speed || !(*read_speed > 0)) return kUnmeasuredCeilingMs;
  const double budget_ms =
      kRereadDeadlineShare * static_cast<double>(deadline_ms) - static_cast<double>(dispatch_overhead_ms);
  if (budget_ms <= 0) return 0;
  // At 20 ms of audio per ms, a 1500 ms budget gives a 30000 ms window.
  const double window = *read_speed * budget_ms;
  // Far beyond every arm's ceiling (an infinite speed included): the arms decide.
  constexpr double kLongest = 1e15;
  return window >= kLongest ? static_cast<uint64_t>(kLongest) : static_cast<uint64_t>(window);
}

RereadArm RereadBudget::cap(const RereadArm& arm) const {
  return RereadArm{arm.age_ms, std::min(arm.ceiling_ms, window_ms())};
}

RereadAdmissionInput RereadAdmissionInput::for_arm(const RereadArm& arm) const {
  RereadAdmissionInput input = *this;
  input.threshold_samples = arm.age_samples();
  input.ceiling_samples = arm.ceiling_samples();
  return input;
}

std::optional<std::vector<std::string_view>> evaluate_reread_admission(const RereadAdmissionInput& in) {
  std::vector<std::string_view> reasons;
  auto fail_if = [&](bool failed, std::string_view reason) {
    if (failed) reasons.push_back(reason);
  };
  const uint64_t window = in.audio_end > in.window_start ? in.audio_end - in.window_start : 0;
  const uint32_t newest_chunk = in.finalized_chunks == 0 ? 0 : static_cast<uint32_t>(in.finalized_chunks - 1);
  fail_if(!in.opted_in, kNotOptedIn);
  fail_if(in.disabled_after_deadline, kDisabledForRecordingAfterDeadline);
  fail_if(in.pipeline_failed, kPipelineFailed);
  // Reaching the ceiling exactly already refuses, so a ceiling capped to 0 refuses even an empty
  // window.
  fail_if(window >= in.ceiling_samples, kCeilingExceeded);
  fail_if(!in.has_new_audio, kNoNewAudio);
  fail_if(in.in_flight, kInFlight);
  fail_if(!in.queue_idle, kQueueBusy);
  fail_if(in.chunk_backlog != 0, kChunkBacklog);
  fail_if(in.barrier_pending, kBarrierPending);
  fail_if(in.producer_pending, kProducerPending);
  fail_if(!(in.paused && in.barrier_clear), kHealthClosed);
  // With 3 finalized chunks the certificate must name index 2; with none, no certificate is
  // needed.
  fail_if(in.finalized_chunks != 0 && (!in.certified_chunk_idx || *in.certified_chunk_idx != newest_chunk),
          kPrefixNotCertified);
  fail_if(!in.substitution_clean, kSubstitutionPending);
  fail_if(in.forced_seam_head, kForcedSeamHead);
  fail_if(in.resident_busy, kResidentBusy);
  fail_if(in.runtime_suspect, kRuntimeSuspect);
  if (reasons.empty()) return std::nullopt;
  return reasons;
}

}  // namespace libkelvo_core::reread
