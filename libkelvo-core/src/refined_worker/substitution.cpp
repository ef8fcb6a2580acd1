// Substitution of the certified refined prefix into the draft line, and the projections that
// carry it into every later draft text.
#include <limits>
#include <utility>

#include "libkelvo_core/events/records.h"
#include "libkelvo_core/refined_chunk/text_measures.h"
#include "libkelvo_core/refined_worker/line_text.h"
#include "libkelvo_core/refined_worker/refined_decode_worker.h"
#include "libkelvo_core/session/draft_line.h"
#include "libkelvo_core/session/draft_text_rules.h"

namespace libkelvo_core::refined_worker {

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

void sat_inc(uint64_t& counter) {
  if (counter != kMax) ++counter;
}
// The test uses kMax - b because a + b could wrap: with a = kMax - 1 and b = 5, a is above kMax -
// 5 and the result is kMax.
uint64_t sat_add(uint64_t a, uint64_t b) { return a > kMax - b ? kMax : a + b; }

// The held word shown beside the line: the pending hold when it extends the line's last full
// draft text, else nothing.
std::string preview_word(const session::DraftLineState& line) {
  // A hold counts only while its base equals the last full draft text with its start trimmed; once
  // the draft has moved on, the word belongs to an older line and the result is empty.
  const session::PendingHeldTail* held = line.active_held_tail();
  if (held && held->base == session::trim_draft_text_start(line.last_snapshot_text)) return held->word;
  return {};
}

}  // namespace

// Finds how much raw draft the certified text stands for, joins that text to the raw rest, sends
// the line as a snapshot, then stores the substitution that the projections below apply to later
// drafts. False means no substitution was stored. True means one was, even when no snapshot went
// out because send was false or the line would only shrink. An error while building or emitting
// the snapshot returns before anything is stored.
kelvo::Result<bool> RefinedDecodeWorker::emit_pending_chunk_substitution(session::DraftLineState& line,
                                                                         events::EventSink& sink, bool send) {
  // 1.
  const std::optional<session::DraftCommitFrontier> frontier =
      session::draft_commit_frontier(line, raw_snapshot_);
  // 2.
  if (!config_.enabled || invalidated_ || !certified_chunk_idx_ || chunk_raw_marks_.empty()) return false;
  const ChunkRawMark* mark = nullptr;
  // The loop runs on past a match, so if several marks carry the same chunk index the last one
  // wins.
  for (const ChunkRawMark& m : chunk_raw_marks_) {
    if (m.chunk_idx == *certified_chunk_idx_) mark = &m;
  }
  if (!mark) return false;
  uint64_t o = mark->raw_offset;
  // 3.
  std::string r;
  bool aligned = false;
  // A commit frontier at or before the mark limits how much raw text is replaced: with
  // committed_len 40 and a mark at 55, o becomes 40 and the refined text is fitted to that point
  // instead of being taken whole.
  if (frontier && o >= frontier->committed_len) {
    o = frontier->committed_len;
    r = refinement_prefix_at_commit_line(certified_full_text_, std::string_view(raw_snapshot_).substr(0, o),
                                         frontier->volatile_suffix);
    aligned = true;
  } else {
    r = certified_full_text_;
  }
  // 4.
  std::string x = r;
  // x is the part of r reported as solid, never longer than the certified text. A cut that would
  // split a character gives up here, before any state has changed.
  if (x.size() > certified_text_.size()) {
    if (!is_char_boundary(r, certified_text_.size())) return false;
    x.resize(certified_text_.size());
  }
  // 5.
  if (x == substituted_text_ && substitution_ && substitution_->refined_text == r &&
      substitution_->seam_offset == o) {
    return false;
  }
  // 6.
  if (!is_char_boundary(raw_snapshot_, o)) return false;
  // 7.
  CommitLineSubstitution next;
  next.refined_text = r;
  // This keeps the cut as it was before seam growth; only seam_offset moves past repeated words.
  next.delivery_offset = o;
  next.raw_high_water = raw_snapshot_.size();
  uint64_t consumed = 0;
  if (!aligned && config_.refine_on_pause) {
    // No raw text follows the cut yet, so there is nothing to compare. The seam waits at the end
    // of the draft with no attempt used up, and seam_growth_step takes over when the draft grows.
    if (o >= raw_snapshot_.size()) {
      next.seam_offset = raw_snapshot_.size();
      next.growth_settled = false;
      next.growth_attempts = 0;
    } else {
      const SeamGrowthConsumption growth =
          resume_seam_growth_consumption(r, std::string_view(raw_snapshot_).substr(o));
      next.growth_attempts = 1;
      if (growth.outcome == SeamGrowth::kUndecided) {
        next.seam_offset = o;
        next.growth_settled = false;
      } else {
        // Raw words that r already holds are skipped: with o = 30 and consumed = 6, raw text is
        // appended from byte 36. A partial match leaves growth open but spends its single partial
        // step.
        consumed = growth.consumed;
        next.seam_offset = o + consumed;
        next.growth_settled = growth.outcome == SeamGrowth::kFull;
        next.growth_consumed_once = growth.outcome == SeamGrowth::kPartial;
      }
    }
  } else {
    next.seam_offset = o;
    next.growth_settled = true;
  }
  // 8.
  const std::string_view after_seam = std::string_view(raw_snapshot_).substr(next.seam_offset);
  std::string w = r;
  w.append(after_seam);
  std::string_view p = line.last_wire_text;
  std::string_view p_head = p;
  // The tail both lines share is cut off first, so only the replaced head is measured: for r "the
  // cat", a last line "the cap sat" and a raw rest " sat", "the cat" is compared with "the cap"
  // and diff is 1.
  if (p_head.ends_with(after_seam)) p_head.remove_suffix(after_seam.size());
  const uint64_t diff = refined_chunk::char_edit_distance(r, p_head);
  // 9. A substitution that only removes text at the end of the line is not sent on its own,
  // unless it also takes a shown tentative layer away.
  const bool layer_shown = reread_ && reread_->recording_state.layer;
  const bool only_shortens = w.size() < p.size() && p.starts_with(w) && !layer_shown;
  if (send && !only_shortens) {
    std::string held = preview_word(line);
    if (!frontier) held = std::string(session::novel_preview_hypothesis_suffix(w, held));
    kelvo::Json object = kelvo::Json::object();
    object["type"] = "transcription.snapshot";
    object["replaces"] = std::string(p);
    object["revised_transcript"] = w;
    object["commit_index"] = line.last_emitted_commit_index;
    object["final"] = false;
    object["n_decodable_tokens"] = line.last_emitted_n_decodable_tokens;
    // x is a prefix of r, and r opens w, so this offset falls inside w.
    const std::optional<uint64_t> solid_end = x.size();
    session::add_solid_end(object, solid_end);
    KELVO_TRY(session::add_validated_preview_hypothesis_suffix(object, w, held, solid_end));
    KELVO_ASSIGN_OR_RETURN(events::TranscriptionSnapshotEvent snapshot,
                           events::TranscriptionSnapshotEvent::try_from(std::move(object)));
    KELVO_TRY(sink.emit(events::Event(std::move(snapshot))));
    line.last_wire_text = w;
  }
  // 10.
  if (!frontier && line.pending_held_tail) line.drop_held_tail();
  // 11.
  substituted_text_ = std::move(x);
  substitution_ = std::move(next);
  if (consumed > 0) {
    sat_inc(telemetry_.seam_dedups);
    telemetry_.seam_dedup_bytes = sat_add(telemetry_.seam_dedup_bytes, consumed);
  }
  sat_inc(telemetry_.substitutions_applied);
  telemetry_.substitution_diff_chars = sat_add(telemetry_.substitution_diff_chars, diff);
  // The snapshot replaced the whole line, tentative text included.
  if (reread_) {
    reread_->recording_state.layer.reset();
    reread_->recording_state.shown_mark = false;
  }
  return true;
}

// Moves the seam past raw words that repeat the end of the refined text, as the draft grows. It
// needs substitution_ to be set. Only a draft longer than any seen before counts as an attempt,
// and one whose seam splits a character still uses an attempt up. A full match settles the seam, a
// partial one is taken once, and too many attempts settle it where it stands.
void RefinedDecodeWorker::seam_growth_step(std::string_view raw) {
  CommitLineSubstitution& sub = *substitution_;
  if (sub.growth_settled) return;
  if (!(raw.size() > sub.raw_high_water && raw.size() > sub.seam_offset)) return;
  sub.raw_high_water = raw.size();
  if (sub.growth_attempts != 255) ++sub.growth_attempts;
  if (is_char_boundary(raw, sub.seam_offset)) {
    const SeamGrowthConsumption growth =
        resume_seam_growth_consumption(sub.refined_text, raw.substr(sub.seam_offset));
    const bool take = growth.outcome == SeamGrowth::kFull ||
                      (growth.outcome == SeamGrowth::kPartial && !sub.growth_consumed_once);
    if (take) {
      sub.seam_offset += growth.consumed;
      if (growth.outcome == SeamGrowth::kFull) sub.growth_settled = true;
      if (growth.outcome == SeamGrowth::kPartial) sub.growth_consumed_once = true;
      if (growth.consumed > 0) {
        sat_inc(telemetry_.seam_dedups);
        telemetry_.seam_dedup_bytes = sat_add(telemetry_.seam_dedup_bytes, growth.consumed);
      }
    }
  }
  if (sub.growth_attempts > kMaxGrowthAttempts) sub.growth_settled = true;
}

// Notes the draft even when no substitution applies, since later substitutions are cut from it.
// With refined text "Hello there", a settled seam at 11 and raw "hello their friend", the result
// is "Hello there friend". A draft too short to reach the seam yields the fallback.
std::string RefinedDecodeWorker::project_raw_snapshot(std::string_view raw, std::string_view fallback) {
  note_raw_snapshot(raw);
  if (!config_.enabled || invalidated_ || !substitution_) return std::string(raw);
  seam_growth_step(raw);
  const uint64_t seam = substitution_->seam_offset;
  if (seam > raw.size() || !is_char_boundary(raw, seam)) return std::string(fallback);
  return substitution_->refined_text + std::string(raw.substr(seam));
}

// Cuts at delivery_offset and runs no growth step, so raw words that the line skips as repeats are
// still present in this text.
std::string RefinedDecodeWorker::project_raw_snapshot_for_delivery(std::string raw, std::string fallback) {
  note_raw_snapshot(raw);
  if (!config_.enabled || invalidated_ || !substitution_) return raw;
  const uint64_t offset = substitution_->delivery_offset;
  if (offset > raw.size() || !is_char_boundary(raw, offset)) return fallback;
  return substitution_->refined_text + raw.substr(offset);
}

}  // namespace libkelvo_core::refined_worker
