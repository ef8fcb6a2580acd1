// The arms of a pause re-read and the rules that admit one.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace libkelvo_core::reread {

// An arm is due once the quiet run reaches `age_ms`; a re-read at that arm is refused once the
// unchunked window reaches `ceiling_ms`.
struct RereadArm {
  uint64_t age_ms = 0;
  uint64_t ceiling_ms = 0;
  uint64_t age_samples() const;
  uint64_t ceiling_samples() const;
  bool operator==(const RereadArm&) const = default;
};

inline constexpr std::array<RereadArm, 3> kRereadArms = {RereadArm{500, 21762}, RereadArm{768, 21895},
                                                         RereadArm{1000, 22011}};
inline constexpr RereadArm kDefaultRereadArm = kRereadArms[1];

// The arm whose age is exactly `arm_ms` (KELVO_REFINE_REREAD_ARM_MS); the 768 ms arm for any
// other value or none.
RereadArm active_reread_arm(std::optional<uint64_t> arm_ms);

// The share of the deadline that a window may take at the measured reading speed; the rest
// absorbs a read slower than the measure (a busier moment, more words than usual).
inline constexpr double kRereadDeadlineShare = 0.7;
// The ceiling of every arm until the runtime has measured a read. This CPU reads a 22 s window
// in 3.7 s (8 threads): 3 s of audio takes about a third of the deadline.
inline constexpr uint64_t kUnmeasuredCeilingMs = 3000;

// What the refined model reads within the deadline on this machine, judged once per tick. The
// arms' ceilings were chosen for a machine that reads 22 s well inside the deadline; on a slower
// one a window at that ceiling cannot finish, and a read that misses the deadline ends re-reads
// for the recording.
struct RereadBudget {
  // Audio seconds per wall second from the runtime's own reads; absent before the first.
  std::optional<double> read_speed;
  uint64_t deadline_ms = 1500;
  // Measured time of a pass beyond the read itself (window preparation, hand-offs).
  uint64_t dispatch_overhead_ms = 0;

  // The longest window read within kRereadDeadlineShare of the deadline less the overhead, at
  // the measured speed; kUnmeasuredCeilingMs without a measurement.
  uint64_t window_ms() const;
  // `arm` with its ceiling capped by window_ms(); never above the arm's own.
  RereadArm cap(const RereadArm& arm) const;
};

// A quiet run of this many samples (500 ms) opens a pause.
inline constexpr uint64_t kPauseOpenSamples = 8000;

// The refusal reasons, in rule order.
inline constexpr std::string_view kNotOptedIn = "not_opted_in";
inline constexpr std::string_view kDisabledForRecordingAfterDeadline =
    "disabled_for_recording_after_deadline";
inline constexpr std::string_view kPipelineFailed = "pipeline_failed";
inline constexpr std::string_view kCeilingExceeded = "ceiling_exceeded";
inline constexpr std::string_view kNoNewAudio = "no_new_audio";
inline constexpr std::string_view kInFlight = "in_flight";
inline constexpr std::string_view kQueueBusy = "queue_busy";
inline constexpr std::string_view kChunkBacklog = "chunk_backlog";
inline constexpr std::string_view kBarrierPending = "barrier_pending";
inline constexpr std::string_view kProducerPending = "producer_pending";
inline constexpr std::string_view kHealthClosed = "health_closed";
inline constexpr std::string_view kPrefixNotCertified = "prefix_not_certified";
inline constexpr std::string_view kSubstitutionPending = "substitution_pending";
inline constexpr std::string_view kForcedSeamHead = "forced_seam_head";
inline constexpr std::string_view kResidentBusy = "resident_busy";
inline constexpr std::string_view kRuntimeSuspect = "runtime_suspect";

// One evaluation's view of the worker, built on the stack. `quiet_samples` and
// `threshold_samples` are carried for the record; no rule tests them. The live signals,
// `opted_in`, `resident_busy` and `runtime_suspect` are read once per tick by the caller and
// shared by every evaluation of that tick.
struct RereadAdmissionInput {
  std::optional<uint32_t> certified_chunk_idx;
  uint64_t window_start = 0;  // the planner's last cut
  uint64_t finalized_chunks = 0;
  bool forced_seam_head = false;
  bool substitution_clean = false;
  uint64_t audio_end = 0;  // observed total samples
  uint64_t quiet_samples = 0;
  uint64_t threshold_samples = 0;
  uint64_t ceiling_samples = 0;
  uint64_t chunk_backlog = 0;
  bool opted_in = false;
  bool disabled_after_deadline = false;
  bool in_flight = false;
  bool has_new_audio = false;
  bool paused = false;
  bool queue_idle = false;
  bool producer_pending = false;
  bool barrier_pending = false;
  bool barrier_clear = false;
  bool pipeline_failed = false;
  bool resident_busy = false;
  bool runtime_suspect = false;

  // The same input judged for another arm.
  RereadAdmissionInput for_arm(const RereadArm& arm) const;
};

// Absent when admitted; otherwise every failing reason (static texts) in rule order. Pure.
std::optional<std::vector<std::string_view>> evaluate_reread_admission(const RereadAdmissionInput& input);

}  // namespace libkelvo_core::reread
