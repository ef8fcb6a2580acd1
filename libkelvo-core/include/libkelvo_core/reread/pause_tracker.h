// Pause tracking: a pause opens when the quiet run reaches 500 ms and closes when it ends or
// shrinks. The open pause collects what each arm would have decided.
//
// Thread safety: none; owned by the decode worker.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libkelvo_core/reread/admission.h"

namespace libkelvo_core::reread {

// What one arm would have decided when it became due in a pause.
struct CandidateSnapshot {
  std::vector<std::string_view> gate_bits;  // refusal reasons; empty when admitted
  uint64_t threshold_ms = 0;                // the arm age
  bool crossed = true;
  bool operator==(const CandidateSnapshot&) const = default;
};

// One open pause.
struct PauseCandidate {
  std::string event_id;
  std::vector<CandidateSnapshot> snapshots;
  std::vector<std::string_view> rejections;  // of the last evaluation of the active arm
  std::optional<uint32_t> fired_seq;
  uint64_t onset_sample = 0;  // where the silence began
  uint64_t window_age_at_onset_ms = 0;
  uint64_t recording_id = 0;
  uint64_t quiet_samples = 0;  // latest quiet run
  uint64_t total_samples = 0;  // recording length at the latest update
  uint32_t chunk_idx = 0;      // finalized chunks when the pause opened
  bool fired = false;
  bool paused_at_emit = false;
};

// What the opener of a pause supplies; called only when a pause opens.
struct PauseOpening {
  std::string event_id;
  uint64_t window_start = 0;
  uint64_t recording_id = 0;
  uint32_t chunk_count = 0;
};

struct PauseObservation {
  enum class Kind { kNothing, kOpened, kClosed };
  Kind kind = Kind::kNothing;
  std::optional<PauseCandidate> closed;  // present exactly for kClosed
};

class PauseTracker {
 public:
  // One Observe tick with quiet run `quiet_samples` and recording length `total_samples`:
  // opens a pause at a quiet run of at least 8000 samples, follows a run that stays or grows,
  // and closes (moves out) the pause when the run ends or shrinks.
  PauseObservation on_observe(uint64_t quiet_samples, uint64_t total_samples,
                              const std::function<PauseOpening()>& opener);

  PauseCandidate* open() { return candidate_ ? &*candidate_ : nullptr; }
  const PauseCandidate* open() const { return candidate_ ? &*candidate_ : nullptr; }
  // Moves the open pause out (begin, reset and the stop close it).
  std::optional<PauseCandidate> take();

 private:
  std::optional<PauseCandidate> candidate_;
};

// Pause tracking of one tick with the session's event counter: the counter steps forward for
// the opener's id and back again when no pause opened, so ids run e1, e2, ... per opened pause
// across the recordings of a session.
PauseObservation track_pause(PauseTracker& tracker, uint64_t& pause_event_counter,
                             std::string_view session_uuid, uint64_t recording_id, uint64_t quiet_samples,
                             uint64_t total_samples, uint64_t window_start, uint32_t chunk_count);

// For each arm in table order that the quiet run has reached and the pause has not yet
// recorded, appends the arm's snapshot judged on `tick` (the tick's input; the arm's age and
// its ceiling as capped by `budget` replace its own).
void record_arm_snapshots(PauseCandidate& candidate, uint64_t quiet_samples, const RereadAdmissionInput& tick,
                          const RereadBudget& budget);

}  // namespace libkelvo_core::reread
