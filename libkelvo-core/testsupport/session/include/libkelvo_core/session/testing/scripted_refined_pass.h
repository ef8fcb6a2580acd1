// ScriptedRefinedFinalPass: a refined pass whose answers the test sets. It plays the refined
// pass's side of the final path: an active recording, the substituted prefix, the stop
// assembly's results in order (a text or an error chain), and `fail` with the pipeline's rules
// (only for the active recording or none; "chunks.invalidated" once per recording). Every
// stop assembly and failure is logged.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "libkelvo_core/session/refined_final.h"

namespace libkelvo_core::session::testing {

struct ScriptedStopCall {
  uint64_t recording_id = 0;
  bool healthy = false;
  std::string solid_prefix;
  uint64_t draft_horizon = 0;
  TailTrimMode tail_trim = TailTrimMode::Off;
};

class ScriptedRefinedFinalPass final : public RefinedFinalPass {
 public:
  std::optional<uint64_t> active;
  std::string substituted;
  bool enabled = true;
  bool invalidated = false;
  std::optional<std::string> failure;
  std::string line;  // the commit line
  // Projection: when set, a raw text beginning with `projected_from` gets it replaced by this.
  std::optional<std::string> projected_prefix;
  std::string projected_from;
  std::deque<kelvo::Result<std::string>> stop_results;
  RefinedTelemetryView figures;
  std::optional<kelvo::Json> tail_trim;
  std::vector<ScriptedStopCall> stop_calls;
  std::vector<std::string> fail_reasons;
  uint64_t tentative_discards = 0;
  uint64_t layer_clears = 0;

  // A stop error whose chain is `chain`, outermost first.
  static kelvo::Error error_chain(const std::vector<std::string>& chain);

  std::optional<uint64_t> active_recording() const override { return active; }
  std::string_view substituted_text() const override { return substituted; }
  std::optional<uint64_t> solid_end() const override;
  std::string_view commit_line() const override { return line; }
  std::string project_raw_snapshot_for_delivery(std::string raw, std::string fallback) override;
  kelvo::Result<std::string> assemble_stop_with_tail_trim(uint64_t recording_id, bool healthy,
                                                          std::string_view solid_prefix, uint64_t draft_horizon,
                                                          TailTrimMode tail_trim, events::EventSink& sink) override;
  void fail(uint64_t recording_id, std::string reason, DraftLineState* draft, events::EventSink& sink) override;
  std::optional<kelvo::Json>& tail_trim_stats() override { return tail_trim; }
  RefinedTelemetryView telemetry() const override;
  void discard_tentative_layer() override { ++tentative_discards; }
  kelvo::Status emit_explicit_layer_clear(DraftLineState*, events::EventSink&) override {
    ++layer_clears;
    return kelvo::ok_status();
  }
};

}  // namespace libkelvo_core::session::testing
