// The tentative layer on the draft line: the snapshot that shows a pause re-read, the wire
// projection that carries it into later draft texts, and its withdrawal.
#include <algorithm>
#include <limits>
#include <utility>

#include "kelvo/warning.h"
#include "libkelvo_core/events/records.h"
#include "libkelvo_core/refined_worker/line_text.h"
#include "libkelvo_core/refined_worker/refined_decode_worker.h"
#include "libkelvo_core/reread/host_clock.h"
#include "libkelvo_core/session/draft_line.h"
#include "libkelvo_core/session/draft_text_rules.h"

namespace libkelvo_core::refined_worker {

namespace {

constexpr char kInvariantWarning[] = "tentative emission invariant violated; skipping (fail-soft)";

// The held word beside the line while its hold still extends the line's last full draft text.
std::string current_held_word(const session::DraftLineState& line) {
  const session::PendingHeldTail* held = line.active_held_tail();
  if (held && held->base == session::trim_draft_text_start(line.last_snapshot_text)) return held->word;
  return {};
}

// A solid end the wire text can carry: inside it and on a character boundary.
bool solid_end_fits(std::string_view wire, std::optional<uint64_t> solid_end) {
  // Having no solid end also fits, as there is then no offset to check.
  return !solid_end || (*solid_end <= wire.size() && is_char_boundary(wire, *solid_end));
}

// An object that fails validation returns its error before the sink is touched.
kelvo::Status emit_snapshot_object(kelvo::Json object, events::EventSink& sink) {
  KELVO_ASSIGN_OR_RETURN(events::TranscriptionSnapshotEvent snapshot,
                         events::TranscriptionSnapshotEvent::try_from(std::move(object)));
  return sink.emit(events::Event(std::move(snapshot)));
}

kelvo::Json snapshot_head(const session::DraftLineState& line, const std::string& wire,
                          std::optional<uint64_t> solid_end) {
  kelvo::Json object = kelvo::Json::object();
  object["type"] = "transcription.snapshot";
  // The text being replaced is read from the line, so the head must be built before last_wire_text
  // is updated.
  object["replaces"] = line.last_wire_text;
  object["revised_transcript"] = wire;
  object["commit_index"] = line.last_emitted_commit_index;
  object["final"] = false;
  object["n_decodable_tokens"] = line.last_emitted_n_decodable_tokens;
  session::add_solid_end(object, solid_end);
  return object;
}

}  // namespace

// Sends a line that contains a tentative layer. Only kEmitted changes last_wire_text. After
// kFailed the line and its held word are as they were, while kHeld sends nothing but still drops
// the held word when there is no frontier.
TentativeEmission RefinedDecodeWorker::emit_anchored_wire_snapshot(session::DraftLineState& line,
                                                                   events::EventSink& sink, const std::string& wire,
                                                                   std::optional<uint64_t> solid_end, bool frontier,
                                                                   const TentativeExtras& extras) {
  // 1. A pure shrink is held: the line is never shortened by a guess.
  const std::string& last = line.last_wire_text;
  // Only a strict prefix counts as a shrink: after "one two three", "one two" is held, but "one
  // too" is sent although it is shorter, because it changes a word.
  if (wire.size() < last.size() && std::string_view(last).starts_with(wire)) {
    if (!frontier) line.drop_held_tail();
    return TentativeEmission::kHeld;
  }
  // 2.
  const std::string held = current_held_word(line);
  // With a frontier the held word goes out unchanged; without one, only the part that is new
  // beside the wire text is kept.
  const std::string preview =
      frontier ? held : std::string(session::novel_preview_hypothesis_suffix(wire, held));
  // 3.
  kelvo::Json object = snapshot_head(line, wire, solid_end);
  object["preview_hypothesis_suffix"] = preview;
  object["tentative_end"] = extras.tentative_end;
  object["reread_seq"] = extras.reread_seq;
  object["pause_event_id"] = extras.pause_event_id;
  object["trigger_at_rec_ms"] = extras.trigger_at_rec_ms;
  object["emit_at_rec_ms"] = extras.emit_at_rec_ms;
  object["emit_host_ms"] = reread::host_continuous_ms();
  // 4.
  if (!solid_end_fits(wire, solid_end)) {
    kelvo::warn(kInvariantWarning, {{"wireBytes", std::to_string(wire.size())}});
    return TentativeEmission::kFailed;
  }
  // 5.
  if (!emit_snapshot_object(std::move(object), sink).ok()) return TentativeEmission::kFailed;
  // 6.
  if (!frontier) line.drop_held_tail();
  line.last_wire_text = wire;
  return TentativeEmission::kEmitted;
}

// Works like seam_growth_step, but on the layer: covered_len moves past raw words that the layer's
// text already ends with, so they are not shown twice. A draft no longer than the high-water mark
// is ignored and costs no attempt. The text itself stays the same; only the point from which raw
// words are appended moves.
void RefinedDecodeWorker::layer_growth_step(TentativeLayer& layer, std::string_view raw) {
  if (layer.growth_settled) return;
  if (!(raw.size() > layer.growth_high_water && raw.size() > layer.covered_len)) return;
  layer.growth_high_water = raw.size();
  if (layer.growth_attempts != 255) ++layer.growth_attempts;
  if (is_char_boundary(raw, layer.covered_len)) {
    const SeamGrowthConsumption growth =
        resume_seam_growth_consumption(layer.text, raw.substr(layer.covered_len));
    const bool take = growth.outcome == SeamGrowth::kFull ||
                      (growth.outcome == SeamGrowth::kPartial && !layer.growth_consumed_once);
    if (take) {
      layer.covered_len += growth.consumed;
      if (growth.outcome == SeamGrowth::kFull) layer.growth_settled = true;
      if (growth.outcome == SeamGrowth::kPartial) layer.growth_consumed_once = true;
      if (growth.consumed > 0) {
        reread::RereadTelemetry& t = reread_->recording_state.telemetry;
        reread::saturating_increment(t.resume_seam_dedups);
      }
    }
  }
  if (layer.growth_attempts > kMaxGrowthAttempts) layer.growth_settled = true;
}

// Chooses what the line shows for a new draft: the plain projection when there is no layer, the
// layer's text plus uncovered raw words when the draft still starts with the replaced text, the
// layer's text alone when the draft was rewritten within the live pause, and otherwise the plain
// projection with the layer withdrawn.
session::WireSnapshotProjection RefinedDecodeWorker::project_wire_snapshot(std::string_view candidate,
                                                                           std::string_view previous_wire,
                                                                           uint64_t segment, bool live) {
  // Runs before any layer check, so the draft is noted and the seam keeps growing even while the
  // layer's text is shown instead.
  std::string base = project_raw_snapshot(candidate, previous_wire);
  if (!reread_) return {std::move(base), std::nullopt, false};
  reread::RereadRecordingState& rs = reread_->recording_state;
  // The mark is read and cleared in one step, so it is reported at most once; if a layer is
  // present it is dropped unreported.
  const bool mark = std::exchange(rs.shown_mark, false);
  if (!rs.layer) return {std::move(base), std::nullopt, mark};
  TentativeLayer& layer = *rs.layer;
  const std::string_view raw = candidate;
  const bool live_here = live && segment == layer.segment_id;
  // Copied now, so frontier words added to the text below do not move the tentative end.
  const session::TentativePart part{layer.tentative_end, layer.seq};
  // 1. The draft went on from the text the reading replaced.
  if (raw.starts_with(layer.raw_text)) {
    if (raw.size() > layer.covered_len) {
      if (layer.has_frontier) {
        const std::string_view fresh = raw.substr(layer.covered_len);
        std::string_view matched;
        // The draft may confirm the frontier words bit by bit. With covered_len 7 and suffix "
        // dog", fresh text " do" matches whole, giving covered_len 10 and suffix "g". Fresh text "
        // dog ran" matches the whole suffix and leaves " ran" over. Anything else clears the
        // suffix.
        if (std::string_view(layer.frontier_suffix).starts_with(fresh)) {
          matched = fresh;
        } else if (fresh.starts_with(layer.frontier_suffix)) {
          matched = layer.frontier_suffix;
        }
        if (!matched.empty()) {
          const size_t n = matched.size();
          // matched may be a view into frontier_suffix itself, so it has to be appended before the
          // erase below changes that string.
          layer.text.append(matched);
          layer.covered_len += n;
          layer.frontier_suffix.erase(0, n);
          layer.raw_text.assign(raw.substr(0, layer.covered_len));
        } else {
          layer.frontier_suffix.clear();
        }
        layer.has_frontier = !layer.frontier_suffix.empty();
      }
      if (live_here) {
        // Still the same pause: the reading already covers what the draft adds now.
        if (layer.frontier_suffix.empty() && raw.size() > layer.covered_len) {
          reread::RereadTelemetry& t = rs.telemetry;
          reread::saturating_increment(t.horizon_consumed);
          reread::saturating_add(t.horizon_consumed_bytes, raw.size() - layer.covered_len);
          // The raw end moves while the layer's text stays: with covered_len 20 and a 26-byte
          // draft, 6 bytes are counted as consumed and the line does not change.
          layer.covered_len = raw.size();
          layer.raw_text.assign(raw);
        }
      } else {
        // The pause is over or the draft is in another segment, so the added words are new speech
        // and follow the layer's text, less any that repeat its end.
        layer_growth_step(layer, raw);
      }
    }
    std::string line = layer.text;
    // A draft can still start with raw_text yet be shorter than covered_len after growth; then
    // nothing is appended and substr is not reached.
    if (layer.covered_len < raw.size()) line.append(raw.substr(layer.covered_len));
    return {std::move(line), part, false};
  }
  // 2. The draft rewrote the covered text within the same pause: the layer stands for it all.
  if (live_here && !session::is_blank_draft_text(raw)) {
    layer.covered_len = raw.size();
    layer.raw_text.assign(raw);
    layer.frontier_suffix.clear();
    layer.has_frontier = false;
    return {layer.text, part, false};
  }
  // 3. The draft diverged from what the reading stood for: withdraw it.
  drop_tentative_layer();
  reread::saturating_increment(rs.telemetry.floor_invalidated);
  return {std::move(base), std::nullopt, true};
}

// Replaces the words still awaited after the covered text. An absent or empty suffix ends the
// frontier, and a later call cannot bring it back, because a suffix is stored only while
// has_frontier is set.
void RefinedDecodeWorker::sync_commit_line_volatile_suffix(std::optional<std::string_view> suffix) {
  if (!reread_ || !reread_->recording_state.layer) return;
  TentativeLayer& layer = *reread_->recording_state.layer;
  layer.frontier_suffix.clear();
  if (layer.has_frontier) {
    if (suffix) layer.frontier_suffix.assign(*suffix);
    layer.has_frontier = !layer.frontier_suffix.empty();
  }
}

// Clears state only and sends nothing, so last_wire_text still holds the layer's words until
// another snapshot replaces them.
void RefinedDecodeWorker::drop_tentative_layer() {
  if (!reread_) return;
  reread_->recording_state.layer.reset();
  reread_->recording_state.shown_mark = false;
}

void RefinedDecodeWorker::discard_tentative_layer() { drop_tentative_layer(); }

bool RefinedDecodeWorker::withdraw_tentative_layer(session::DraftLineState& line, events::EventSink& sink) {
  // 1.
  if (!reread_ || !reread_->recording_state.layer) return false;
  // The layer goes first and stays gone even if the snapshot below fails. False can therefore mean
  // that there was no layer or that its removal was not sent, and a repeated call will not send it
  // again.
  drop_tentative_layer();
  // 2-4.
  const std::string wire = project_raw_snapshot(raw_snapshot_, line.last_wire_text);
  // The same conditions under which project_raw_snapshot returns the bare draft leave the solid
  // end out, as that text carries no refined prefix.
  const std::optional<uint64_t> solid_end =
      config_.enabled && !invalidated_ ? std::optional<uint64_t>(substituted_text_.size()) : std::nullopt;
  const std::string held = current_held_word(line);
  const std::string preview(session::novel_preview_hypothesis_suffix(wire, held));
  // 5.
  if (!solid_end_fits(wire, solid_end)) {
    kelvo::warn(kInvariantWarning, {{"wireBytes", std::to_string(wire.size())}});
    return false;
  }
  // 6.
  kelvo::Json object = snapshot_head(line, wire, solid_end);
  object["preview_hypothesis_suffix"] = preview;
  if (!emit_snapshot_object(std::move(object), sink).ok()) return false;
  // 7.
  if (line.pending_held_tail) line.drop_held_tail();
  line.last_wire_text = wire;
  return true;
}

// With no draft line there is nothing to send against, so the layer is only dropped. The status is
// ok in both cases, and a failed withdrawal is not reported to the caller.
kelvo::Status RefinedDecodeWorker::emit_explicit_layer_clear(session::DraftLineState* draft,
                                                             events::EventSink& sink) {
  if (draft) {
    (void)withdraw_tentative_layer(*draft, sink);
  } else {
    drop_tentative_layer();
  }
  return kelvo::ok_status();
}

}  // namespace libkelvo_core::refined_worker
