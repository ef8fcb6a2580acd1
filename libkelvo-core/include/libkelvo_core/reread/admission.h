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
