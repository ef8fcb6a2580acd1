/*
 * Plays back results, errors and projections that a test set beforehand, and records the stop
 * calls and failures it gets, in place of a real refined pass. ScriptedRefinedPass hands its stop
 * call on to the pass in final_. Once fail has been accepted, the stored failure makes later stop
 * calls fail and solid_end reports nothing.
 */
#include "libkelvo_core/session/testing/scripted_refined_pass.h"

namespace libkelvo_core::session::testing {

kelvo::Error ScriptedRefinedFinalPass::error_chain(const std::vector<std::string>& chain) {
  kelvo::Error e = kelvo::Error::msg(chain.empty() ? std::string() : chain.back());
  // The last entry is the root error and the earlier ones wrap it: a, b, c starts from c, then
  // adds b, then a.
  for (size_t i = chain.size(); i-- > 1;) e.context(chain[i - 1]);
  return e;
}

std::optional<uint64_t> ScriptedRefinedFinalPass::solid_end() const {
  if (!enabled || invalidated) return std::nullopt;
  return substituted.size();
}

std::string ScriptedRefinedFinalPass::project_raw_snapshot_for_delivery(std::string raw, std::string) {
  line = raw;
  if (!projected_prefix || !raw.starts_with(projected_from)) return raw;
  // With projected_from "w1 w2" and the prefix "One two", raw "w1 w2 w3" becomes "One two w3".
  return *projected_prefix + raw.substr(projected_from.size());
}

kelvo::Result<std::string> ScriptedRefinedFinalPass::assemble_stop_with_tail_trim(
    uint64_t recording_id, bool healthy, std::string_view solid_prefix, uint64_t draft_horizon,
    TailTrimMode tail_trim_mode, events::EventSink&) {
  stop_calls.push_back({recording_id, healthy, std::string(solid_prefix), draft_horizon, tail_trim_mode});
  if (failure) return kelvo::Error::msg(*failure);
  if (stop_results.empty()) return kelvo::Error::msg("scripted stop assembly has no result");
  auto r = std::move(stop_results.front());
  stop_results.pop_front();
  return r;
}

void ScriptedRefinedFinalPass::fail(uint64_t recording_id, std::string reason, DraftLineState*,
                                    events::EventSink& sink) {
  if (active && *active != recording_id) return;
  fail_reasons.push_back(reason);
  failure = reason;
  figures.fallback_reason = reason;
  // A repeated failure is still noted above, but the chunks are withdrawn only once.
  if (invalidated) return;
  invalidated = true;
  (void)sink.emit(events::Event(refined_chunk::ChunkEvent(refined_chunk::ChunksInvalidated{std::move(reason)})));
}

RefinedTelemetryView ScriptedRefinedFinalPass::telemetry() const {
  RefinedTelemetryView v = figures;
  v.tail_trim = tail_trim;
  return v;
}

kelvo::Status ScriptedRefinedPass::after_observe(DraftLineState&, RefinedSignals&, events::EventSink&) {
  if (after_observe_errors.empty()) return kelvo::ok_status();
  kelvo::Error error = kelvo::Error::msg(after_observe_errors.front());
  after_observe_errors.pop_front();
  return error;
}

kelvo::Result<std::string> ScriptedRefinedPass::assemble_stop_with_tail_trim(
    uint64_t recording_id, bool healthy, std::string_view solid_prefix, uint64_t draft_horizon,
    TailTrimMode tail_trim, events::EventSink& sink) {
  kelvo::Result<std::string> text =
      final_->assemble_stop_with_tail_trim(recording_id, healthy, solid_prefix, draft_horizon, tail_trim, sink);
  // Checked after the inner call, so an unhealthy stop is still recorded there and may use up a
  // scripted result.
  if (!healthy) return kelvo::Error::msg("health_guard_lockout");
  return text;
}

}  // namespace libkelvo_core::session::testing
