/*
 * Plans decoder passes and turns each hypothesis into what a live line shows next.
 * draft_partial_update does the main work: it stabilises the decoder text, projects it to a wire
 * line, compares that with the last wire text and returns a delta, a snapshot or no event. Its
 * memory between calls is the DraftLineState, so partials of a line must be applied in order. The
 * reset methods start a new line but carry the held-tail generation across, and
 * draft_commit_frontier reads the same state to find text that lies beyond a given line.
 */
#include "libkelvo_core/session/draft_line.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "kelvo/warning.h"
#include "libkelvo_core/refined_chunk/text_measures.h"
#include "libkelvo_core/session/draft_text_rules.h"

namespace libkelvo_core::session {

// Returns nullopt when there is nothing to run. A wanted decode is tested before final, so a
// request that is both wanted and final but has no audio ends here with nullopt and never reaches
// the final branch, even in batch mode.
std::optional<DraftDecodePass> build_decode_plan(const DraftDecodePlanRequest& r) {
  // Clamps before the cast: where size_t has 32 bits, a budget of 2^32 becomes 2^32 - 1, while a
  // bare cast would wrap it to 0.
  const size_t budget = static_cast<size_t>(std::min<uint64_t>(r.budget, std::numeric_limits<size_t>::max()));
  auto pass = [&](std::optional<size_t> window, bool realtime, bool streaming_encoder, bool final_decode, bool decode) {
    return DraftDecodePass{backend::DraftTranscribeOptions{window, realtime, streaming_encoder, final_decode}, budget,
                           decode};
  };
  if (r.decode_wanted) {
    if (!r.has_audio) return std::nullopt;
    return pass(r.batch_mode ? std::nullopt : r.decoder_window_tokens, true, r.streaming_encoder, r.final, true);
  }
  if (r.final) {
    // A final that asked for no decode still gets one in batch mode, with or without audio, or
    // when the whole recording is used and audio exists. Any other such final yields no pass.
    if (r.batch_mode || (r.whole_recording && r.has_audio)) {
      return pass(std::nullopt, false, r.streaming_encoder, true, true);
    }
    return std::nullopt;
  }
  // Not wanted and not final: the audio still reaches the model, without a decode.
  return pass(std::nullopt, false, false, false, false);
}

void DraftLineState::drop_held_tail() {
  // The generation is bumped even when no tail was pending, so callers need not test for one
  // first.
  pending_held_tail.reset();
  held_tail_generation = bump_held_tail_generation(held_tail_generation);
}

void DraftLineState::reset_line_for_segment() {
  // The assignment below wipes all fields, so what must survive is copied out first. Keeping the
  // reset time means the 2 s spacing between display resets also holds across segments.
  const auto display_reset_at = last_display_reset_at;
  const uint64_t generation = held_tail_generation;
  *this = DraftLineState{};
  last_display_reset_at = display_reset_at;
  held_tail_generation = bump_held_tail_generation(generation);
}

void DraftLineState::reset_line_after_final() {
  // Unlike the segment reset, this forgets the last display reset, so the next line may be
  // rewritten at once. The generation is still carried over rather than restarted from its
  // default.
  const uint64_t generation = held_tail_generation;
  *this = DraftLineState{};
  held_tail_generation = bump_held_tail_generation(generation);
}

// An offset that fails the check is dropped and the event goes out without it. The dereference in
// the warning is valid because a missing solid_end passes the check and has already returned.
std::optional<uint64_t> checked_solid_end(std::string_view line, std::string_view preview,
                                          std::optional<uint64_t> solid_end) {
  auto st = assert_preview_hypothesis_boundary(line, preview, solid_end);
  if (st.ok()) return solid_end;
  kelvo::warn("draft event sent without solid_end: " + st.error().to_string(),
              {{"solid_end", std::to_string(*solid_end)}, {"line_bytes", std::to_string(line.size())}});
  return std::nullopt;
}

events::TranscriptionDeltaEvent draft_delta_event(std::string delta, uint64_t commit_index,
                                                  uint64_t n_decodable_tokens, std::optional<uint64_t> solid_end,
                                                  std::string preview_hypothesis_suffix,
                                                  std::optional<TentativePart> tentative) {
  events::TranscriptionDeltaEvent e;
  e.delta = std::move(delta);
  e.commit_index = commit_index;
  e.final = false;
  e.n_decodable_tokens = n_decodable_tokens;
  e.solid_end = solid_end;
  e.preview_hypothesis_suffix = std::move(preview_hypothesis_suffix);
  // The end and the reread number are set together or not at all, so a reader never gets one
  // without the other.
  if (tentative) {
    e.tentative_end = tentative->tentative_end;
    e.reread_seq = tentative->reread_seq;
  }
  return e;
}

events::TranscriptionSnapshotEvent draft_snapshot_event(std::string replaces, std::string revised,
                                                        uint64_t commit_index, uint64_t n_decodable_tokens,
                                                        std::optional<uint64_t> solid_end,
                                                        std::string preview_hypothesis_suffix,
                                                        std::optional<TentativePart> tentative) {
  events::TranscriptionSnapshotEvent e;
  // A snapshot carries both the old line and the full new one, whereas a delta carries only the
  // text to append.
  e.replaces = std::move(replaces);
  e.revised_transcript = std::move(revised);
  e.commit_index = commit_index;
  e.final = false;
  e.n_decodable_tokens = n_decodable_tokens;
  e.solid_end = solid_end;
  e.preview_hypothesis_suffix = std::move(preview_hypothesis_suffix);
  if (tentative) {
    e.tentative_end = tentative->tentative_end;
    e.reread_seq = tentative->reread_seq;
  }
  return e;
}

DraftPartialResult draft_partial_update(DraftLineState& st, const DraftPartialInput& in, WireProjector& projector,
                                        HeldTailTimers& timers, std::atomic<bool>& first_delta_emitted) {
  const std::string_view raw = in.decoder_text;
  // These are copies, not views: step 14 overwrites the same fields, and the event in step 15
  // still needs the old wire text.
  const std::string snapshot = st.last_snapshot_text;
  const std::string previous_raw = st.last_raw_candidate;
  const std::string wire = st.last_wire_text;
  const bool raw_blank = is_blank_draft_text(raw);

  // 1. The text a final may recompute from, and the audio it covers.
  if (!raw_blank && trim_draft_text(raw) != st.final_recompute_text) {
    // The sample mark moves only when the trimmed text changes, so the same words repeated over
    // more audio leave it where it was. The max keeps it from going back if a partial reports
    // fewer samples.
    st.final_recompute_text = std::string(trim_draft_text(raw));
    st.committed_sample_mark = std::max(st.committed_sample_mark, in.audio_samples_total);
  }
  // 2-4. The candidate.
  const bool relaxed = in.live && !in.first_delta_seen && is_blank_draft_text(snapshot) && in.relaxed_initial_partial;
  // A blank decode keeps the current snapshot as the candidate, so silence from the decoder does
  // not empty the line.
  std::string candidate = raw_blank ? snapshot : stabilize_partial_snapshot(snapshot, previous_raw, raw, relaxed);
  const bool reset = should_reset_partial_snapshot(snapshot, previous_raw, raw);
  const bool hold = should_hold_previous_snapshot(snapshot, candidate, reset);
  if (hold) candidate = snapshot;
  // 5. Display reset (live only): a rewrite of the line is shown at most once per 2 s.
  bool line_reset = false;
  if (in.live) {
    const bool allowed = !st.last_display_reset_at || in.now - *st.last_display_reset_at >= std::chrono::seconds(2);
    DraftPartialDisplayAction action = draft_partial_display_action(
        snapshot, candidate, st.divergent_candidate, reset, hold, st.divergent_candidate_repeats, allowed);
    st.divergent_candidate = std::move(action.divergent_candidate);
    st.divergent_candidate_repeats = action.repeats;
    // The time is stamped only when a reset is taken, so a refused one does not extend the wait.
    // Without a reset, a live candidate that does not extend the snapshot is replaced by the
    // snapshot.
    if (action.reset_line) {
      st.last_display_reset_at = in.now;
      line_reset = true;
    } else {
      candidate = enforce_draft_append_only_snapshot(snapshot, std::move(candidate), snapshot).first;
    }
  }
  // 6. Projection.
  WireSnapshotProjection projection =
      projector.project_wire_snapshot(candidate, wire, in.pause_transition_count, in.pause_active);
  const std::string& line = projection.line;
  // 7-9.
  const bool extends = line.starts_with(wire);
  // A display reset is always sent as a snapshot, even when its projection is the line shown.
  const bool replace = (extends ? line_reset : true) || projection.layer_reset;
  // With "hello world" on the wire and "hello" projected, replace is true but so is shrink, and
  // the early return in step 15 then keeps the longer text on display.
  const bool shrink = in.live && line.size() < wire.size() && !projection.layer_reset && wire.starts_with(line);
  const std::optional<uint64_t> solid_end = projector.draft_solid_end();
  // 10.
  std::string delta = partial_snapshot_delta(wire, line);
  // For a line that does not extend the wire text the delta is the whole line, so a rewrite to
  // non-blank text counts as non-blank too.
  const bool delta_non_blank = !is_blank_draft_text(delta);
  // While released_held_base is set, step 11 is skipped. Clearing it here, before that test, lets
  // new text hold a word again in the same call.
  if (delta_non_blank) st.released_held_base.reset();
  // 11. The held word.
  if (in.live && !st.released_held_base) {
    if (reconcile_pending_held_tail_after_partial(st, candidate, raw, delta_non_blank, in.now, timers,
                                                  in.held_tail_release_ms, in.commit_index, in.n_decodable_tokens)) {
      const PendingHeldTail* held = st.active_held_tail();
      projector.sync_commit_line_volatile_suffix(held ? std::optional<std::string_view>(held->word) : std::nullopt);
    }
  }
  // 12. Preview hypothesis.
  std::string preview;
  // The held word is previewed only if it was held against this very candidate; after any other
  // text it would be appended in the wrong place.
  if (const PendingHeldTail* held = st.active_held_tail(); held && held->base == trim_draft_text_start(candidate)) {
    preview = held->word;
  }
  // The returned view points into preview, so it is copied to a new string before preview is
  // overwritten.
  if (projection.tentative) preview = std::string(novel_preview_hypothesis_suffix(line, preview));
  // 13.
  DraftPartialResult result;
  result.delta_non_blank = delta_non_blank;
  result.debug = kelvo::Json::object();
  result.debug["rawCandidate"] = candidate;
  result.debug["previousCandidate"] = previous_raw;
  result.debug["stableSnapshot"] = line;
  // 14. State.
  if (!raw_blank) {
    // Blank text is not stored, so the next partial is compared with the last hypothesis that had
    // words.
    st.last_raw_candidate = std::string(raw);
    st.last_candidate_held = hold;
  }
  if (!is_blank_draft_text(candidate)) st.last_snapshot_text = candidate;
  if (!is_blank_draft_text(line)) {
    // A suppressed shrink leaves the wire text as it was, since nothing is sent; later lines are
    // measured against what is on display. The commit index and token count still advance.
    if (!shrink) st.last_wire_text = line;
    st.last_emitted_commit_index = in.commit_index;
    st.last_emitted_n_decodable_tokens = in.n_decodable_tokens;
    first_delta_emitted.store(true, std::memory_order_relaxed);
  }
  // 15. The event; a line that would only shrink is not sent.
  if (shrink) return result;
  const std::optional<uint64_t> checked = checked_solid_end(line, preview, solid_end);
  if (replace) {
    result.event = events::Event(draft_snapshot_event(wire, line, in.commit_index, in.n_decodable_tokens, checked,
                                                      std::move(preview), projection.tentative));
  } else {
    result.event = events::Event(draft_delta_event(std::move(delta), in.commit_index, in.n_decodable_tokens, checked,
                                                   std::move(preview), projection.tentative));
  }
  return result;
}

// Finds the text past the line that is not yet part of it. A held word goes first, if its base is
// this line and it has word tokens; otherwise the last raw hypothesis is used, so line "we will"
// and raw "we will go" give " go". The offset is the byte length of the untrimmed line.
std::optional<DraftCommitFrontier> draft_commit_frontier(const DraftLineState& state, std::string_view line) {
  const std::string_view trimmed_line = trim_draft_text_start(line);
  if (const PendingHeldTail* held = state.active_held_tail();
      held && held->base == trimmed_line && !refined_chunk::word_tokens(held->word).empty()) {
    return DraftCommitFrontier{held->word, "held_word_volatile_suffix", line.size()};
  }
  const std::string_view raw = trim_draft_text_start(state.last_raw_candidate);
  if (raw.starts_with(trimmed_line)) {
    const std::string_view rest = raw.substr(trimmed_line.size());
    if (!refined_chunk::word_tokens(rest).empty()) {
      return DraftCommitFrontier{std::string(rest),
                                 state.last_candidate_held ? "low_confidence_branch" : "candidate_extension",
                                 line.size()};
    }
  }
  return std::nullopt;
}

}  // namespace libkelvo_core::session
