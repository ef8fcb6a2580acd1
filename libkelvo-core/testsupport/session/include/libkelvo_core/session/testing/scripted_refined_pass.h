// ScriptedRefinedFinalPass: a refined pass whose answers the test sets. It plays the refined
// pass's side of the final path: an active recording, the substituted prefix, the stop
// assembly's results in order (a text or an error chain), and `fail` with the pipeline's rules
// (only for the active recording or none; "chunks.invalidated" once per recording). Every
// stop assembly and failure is logged.
//
// ScriptedRefinedPass: the whole refined pass of the decode worker over a shared
// ScriptedRefinedFinalPass. Its live side does nothing but answer after_observe as scripted;
// its stop assembly locks itself out when the worker calls it unhealthy, as the refined decode
// worker does ("health_guard_lockout").
#pragma once

#include <memory>

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "libkelvo_core/session/refined_final.h"
#include "libkelvo_core/session/refined_pass.h"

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

class ScriptedRefinedPass final : public RefinedPass {
 public:
  explicit ScriptedRefinedPass(std::shared_ptr<ScriptedRefinedFinalPass> final) : final_(std::move(final)) {}

  // The errors after_observe returns, one per call in order; success once empty.
  std::deque<std::string> after_observe_errors;

  void prewarm() override {}
  void begin(const refined_control::Begin&, events::EventSink&) override {}
  void observe(const refined_control::Observe&, std::string_view) override {}
  void store_activity_context(std::shared_ptr<const ActivityPartialContext>, uint64_t) override {}
  void clear_activity_context(uint64_t) override {}
  kelvo::Status after_observe(DraftLineState& line, RefinedSignals& signals, events::EventSink& sink) override;
  WireSnapshotProjection project_wire_snapshot(std::string_view candidate, std::string_view, uint64_t,
                                               bool) override {
    return {std::string(candidate), std::nullopt, false};
  }
  void sync_commit_line_volatile_suffix(std::optional<std::string_view>) override {}
  void disable_vad(uint64_t) override {}
  void reset(uint64_t) override {}
  void drain_reread_queue_telemetry(DraftDecodeQueue&) override {}
  std::optional<uint64_t> current_recording() const override { return final_->active; }
  bool active() const override { return final_->enabled; }
  bool failed_in_recording() const override { return final_->invalidated; }
  std::string_view solid_prefix() const override { return final_->substituted; }
  std::optional<std::string> fallback_reason() const override { return final_->failure; }

  std::optional<uint64_t> active_recording() const override { return final_->active_recording(); }
  std::string_view substituted_text() const override { return final_->substituted_text(); }
  std::optional<uint64_t> solid_end() const override { return final_->solid_end(); }
  std::string_view commit_line() const override { return final_->commit_line(); }
  std::string project_raw_snapshot_for_delivery(std::string raw, std::string fallback) override {
    return final_->project_raw_snapshot_for_delivery(std::move(raw), std::move(fallback));
  }
  kelvo::Result<std::string> assemble_stop_with_tail_trim(uint64_t recording_id, bool healthy,
                                                          std::string_view solid_prefix, uint64_t draft_horizon,
                                                          TailTrimMode tail_trim, events::EventSink& sink) override;
  void fail(uint64_t recording_id, std::string reason, DraftLineState* draft, events::EventSink& sink) override {
    final_->fail(recording_id, std::move(reason), draft, sink);
  }
  std::optional<kelvo::Json>& tail_trim_stats() override { return final_->tail_trim_stats(); }
  RefinedTelemetryView telemetry() const override { return final_->telemetry(); }
  void discard_tentative_layer() override { final_->discard_tentative_layer(); }
  kelvo::Status emit_explicit_layer_clear(DraftLineState* draft, events::EventSink& sink) override {
    return final_->emit_explicit_layer_clear(draft, sink);
  }

 private:
  std::shared_ptr<ScriptedRefinedFinalPass> final_;
};

}  // namespace libkelvo_core::session::testing
