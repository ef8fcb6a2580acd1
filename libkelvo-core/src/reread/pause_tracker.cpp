/*
 * Follows one quiet run at a time from opening to closing. The first observation that is quiet for
 * long enough creates a candidate, later ones extend it, and the first that shows a shorter run
 * hands it back to the caller. track_pause supplies the event id at opening, and
 * record_arm_snapshots notes on the candidate what the admission check said as it reached each
 * arm's age.
 */
#include "libkelvo_core/reread/pause_tracker.h"

#include <algorithm>

#include "libkelvo_core/reread/session_uuid.h"
#include "libkelvo_core/reread/timing.h"

namespace libkelvo_core::reread {

PauseObservation PauseTracker::on_observe(uint64_t quiet_samples, uint64_t total_samples,
                                          const std::function<PauseOpening()>& opener) {
  if (!candidate_) {
    if (quiet_samples < kPauseOpenSamples) return {};
    PauseOpening opening = opener();
    PauseCandidate c;
    c.event_id = std::move(opening.event_id);
    c.onset_sample = total_samples > quiet_samples ? total_samples - quiet_samples : 0;
    c.window_age_at_onset_ms =
        samples_to_ms(c.onset_sample > opening.window_start ? c.onset_sample - opening.window_start : 0);
    c.recording_id = opening.recording_id;
    c.quiet_samples = quiet_samples;
    c.total_samples = total_samples;
    c.chunk_idx = opening.chunk_count;
    candidate_ = std::move(c);
    return {PauseObservation::Kind::kOpened, std::nullopt};
  }
  // The length only grows within one run, so a drop means sound came in between. A run at 900
  // followed by 100 closes with 900 still stored, and that closing observation does not open a new
  // candidate.
  if (quiet_samples != 0 && quiet_samples >= candidate_->quiet_samples) {
    candidate_->quiet_samples = quiet_samples;
    candidate_->total_samples = total_samples;
    return {};
  }
  return {PauseObservation::Kind::kClosed, take()};
}

std::optional<PauseCandidate> PauseTracker::take() {
  std::optional<PauseCandidate> taken = std::move(candidate_);
  candidate_.reset();
  return taken;
}

PauseObservation track_pause(PauseTracker& tracker, uint64_t& pause_event_counter,
                             std::string_view session_uuid, uint64_t recording_id, uint64_t quiet_samples,
                             uint64_t total_samples, uint64_t window_start, uint32_t chunk_count) {
  // The opener reads the counter by reference, so it is raised beforehand and put back if nothing
  // opened. At UINT64_MAX it stays put instead of wrapping.
  const bool stepped = pause_event_counter != UINT64_MAX;
  if (stepped) ++pause_event_counter;
  bool opened = false;
  PauseObservation observation = tracker.on_observe(quiet_samples, total_samples, [&] {
    opened = true;
    return PauseOpening{pause_event_id(session_uuid, recording_id, pause_event_counter), window_start,
                        recording_id, chunk_count};
  });
  if (!opened && stepped) --pause_event_counter;
  return observation;
}

void record_arm_snapshots(PauseCandidate& candidate, uint64_t quiet_samples, const RereadAdmissionInput& tick,
                          const RereadBudget& budget) {
  for (const RereadArm& arm : kRereadArms) {
    if (quiet_samples < arm.age_samples()) continue;
    // Each arm is judged once per candidate, on the first tick that is old enough; later ticks
    // must not overwrite that verdict.
    const bool recorded =
        std::any_of(candidate.snapshots.begin(), candidate.snapshots.end(),
                    [&](const CandidateSnapshot& s) { return s.threshold_ms == arm.age_ms; });
    if (recorded) continue;
    std::optional<std::vector<std::string_view>> reasons =
        evaluate_reread_admission(tick.for_arm(budget.cap(arm)));
    candidate.snapshots.push_back(
        CandidateSnapshot{reasons ? std::move(*reasons) : std::vector<std::string_view>{}, arm.age_ms, true});
  }
}

}  // namespace libkelvo_core::reread
