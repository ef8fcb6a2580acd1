#include "libkelvo_core/session/refined_pass.h"

namespace libkelvo_core::session {

void NullRefinedPass::begin(const refined_control::Begin& begin, events::EventSink&) {
  current_recording_ = begin.recording_id;
  failure_reason_.reset();
}

void NullRefinedPass::reset(uint64_t recording_id) {
  if (current_recording_ == recording_id) current_recording_.reset();
  failure_reason_.reset();
}

kelvo::Result<std::string> NullRefinedPass::assemble_stop_with_tail_trim(uint64_t, bool, std::string_view,
                                                                         uint64_t, TailTrimMode,
                                                                         events::EventSink&) {
  return kelvo::Error::msg("refined runtime unavailable");
}

kelvo::Status NullRefinedPass::fail(uint64_t recording_id, std::string reason, events::EventSink&) {
  if (!current_recording_ || *current_recording_ == recording_id) failure_reason_ = std::move(reason);
  return kelvo::ok_status();
}

}  // namespace libkelvo_core::session
