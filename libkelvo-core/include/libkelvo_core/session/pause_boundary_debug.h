// The pause-flush figures that a pause-flush job carries and that the direct answer to a pause
// commit without audio reports.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace libkelvo_core::session {

struct PauseBoundaryDebug {
  uint64_t right_pad_samples = 0;           // right pad added to a non-empty right-pad flush
  uint64_t dropped_jobs = 0;                // queued jobs this boundary replaced
  std::optional<std::string> reset_reason;  // "pause_boundary" with reset_after_pause
  bool reset_applied = false;
  bool operator==(const PauseBoundaryDebug&) const = default;
};

}  // namespace libkelvo_core::session
