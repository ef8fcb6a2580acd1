/*
 * Holds back a single extra word that the raw decode puts after the line, until normal text
 * overtakes it or a timer lets it out. reconcile_pending_held_tail_after_partial creates, updates
 * or drops the hold and schedules one timer per new hold. handle_held_tail_release_event takes a
 * due event and sends the word. Timers are not removed when a hold ends. Instead, each event
 * carries a generation and a base, and one that no longer matches the current hold does nothing.
 */
#include "libkelvo_core/session/held_tail.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "libkelvo_core/session/draft_line.h"
#include "libkelvo_core/refined_chunk/unicode.h"
#include "libkelvo_core/session/draft_text_rules.h"

namespace libkelvo_core::session {

namespace {

void sat_inc(uint64_t& counter) {
  if (counter != std::numeric_limits<uint64_t>::max()) ++counter;
}

}  // namespace

// The standard heap keeps its largest element in front, so ordering by "later" puts the earliest
// deadline there. Equal deadlines leave in the order they were scheduled: sequence 1 before
// sequence 2.
bool HeldTailTimers::later(const Entry& a, const Entry& b) {
  return a.due != b.due ? a.due > b.due : a.seq > b.seq;
}

void HeldTailTimers::schedule(kelvo::Clock::time_point due, HeldTailReleaseEvent event) {
  heap_.push_back(Entry{due, next_seq_++, std::move(event)});
  std::push_heap(heap_.begin(), heap_.end(), later);
}

std::optional<kelvo::Clock::time_point> HeldTailTimers::next_due() const {
  if (heap_.empty()) return std::nullopt;
  return heap_.front().due;
}

// Gives at most one event per call, and a deadline equal to now counts as due. Several may be due
// together, so a caller drains them by calling until nullopt.
std::optional<HeldTailReleaseEvent> HeldTailTimers::pop_due(kelvo::Clock::time_point now) {
  if (heap_.empty() || heap_.front().due > now) return std::nullopt;
  // pop_heap moves the front entry to the back, where it can be moved out without breaking the
  // heap.
  std::pop_heap(heap_.begin(), heap_.end(), later);
  HeldTailReleaseEvent event = std::move(heap_.back().event);
  heap_.pop_back();
  return event;
}

uint64_t bump_held_tail_generation(uint64_t generation) {
  // Wraps to 1, so a bumped generation is not 0.
  return generation == std::numeric_limits<uint64_t>::max() ? 1 : generation + 1;
}

// Splits the text into lower-cased runs of letters and digits. Everything else separates,
// including the apostrophe, so "Don't" gives "don" and "t".
std::vector<std::string> held_tail_tokens(std::string_view text) {
  std::vector<std::string> tokens;
  size_t start = 0;
  auto flush = [&](size_t end) {
    if (end > start) tokens.push_back(refined_chunk::to_lower(text.substr(start, end - start)));
  };
  const auto* b = reinterpret_cast<const uint8_t*>(text.data());
  // The ICU macro works with 32-bit indexes, so text beyond that range is not scanned.
  const auto n = static_cast<int32_t>(std::min<size_t>(text.size(), std::numeric_limits<int32_t>::max()));
  for (int32_t i = 0; i < n;) {
    // U8_NEXT moves i past the character. The token ends where the separator starts, and the next
    // one begins after it.
    const int32_t at = i;
    UChar32 c;
    U8_NEXT(b, i, n, c);
    // A negative c marks malformed UTF-8, which separates tokens as well.
    if (c < 0 || !refined_chunk::is_alphanumeric(static_cast<char32_t>(c))) {
      flush(static_cast<size_t>(at));
      start = static_cast<size_t>(i);
    }
  }
  flush(static_cast<size_t>(n));
  return tokens;
}

// Returns what raw adds to snapshot if that is one short word. "turn it" with "turn it off" gives
// " off", while "turn it off now" adds two tokens and gives nothing.
std::optional<std::string> detect_held_tail(std::string_view snapshot, std::string_view raw) {
  const std::string_view base = trim_draft_text_start(snapshot);
  const std::string_view candidate = trim_draft_text_start(raw);
  if (is_blank_draft_text(base) || is_blank_draft_text(candidate) || !candidate.starts_with(base)) return std::nullopt;
  const std::string_view word = candidate.substr(base.size());
  const std::string_view word_trimmed = trim_draft_text(word);
  if (word_trimmed.empty()) return std::nullopt;
  const std::vector<std::string> word_tokens = held_tail_tokens(word);
  if (word_tokens.size() != 1) return std::nullopt;
  if (draft_char_count(word_trimmed) > 16) return std::nullopt;
  const std::vector<std::string> base_tokens = held_tail_tokens(base);
  // A word that only repeats the line's last word is decoder stutter, not new speech.
  if (!base_tokens.empty() && base_tokens.back() == word_tokens.front()) return std::nullopt;
  // Returned untrimmed, because the release joins base and word directly and needs the space
  // between them.
  return std::string(word);
}

// Returns true when the hold was created, changed or dropped, and false when it was left alone.
bool reconcile_pending_held_tail_after_partial(DraftLineState& state, std::string_view snapshot, std::string_view raw,
                                               bool delta_non_blank, kelvo::Clock::time_point now,
                                               HeldTailTimers& timers, uint64_t release_ms, uint64_t commit_index,
                                               uint64_t n_decodable_tokens) {
  auto& counters = state.held_tail_counters;
  const PendingHeldTail* hold = state.active_held_tail();
  if (delta_non_blank) {
    if (!hold) return false;
    state.drop_held_tail();
    sat_inc(counters.held_tail_canceled_normal_delta_count);
    return true;
  }
  const std::string_view base = trim_draft_text_start(snapshot);
  std::optional<std::string> word = detect_held_tail(snapshot, raw);
  if (!word) {
    // With the same base the hold survives a partial that shows no extra word, and its timer stays
    // valid.
    if (!hold || hold->base == base) return false;
    state.drop_held_tail();
    sat_inc(counters.held_tail_canceled_base_changed_count);
    return true;
  }
  if (hold && hold->base == base) {
    // Same base: the first timer of this base releases the newest word.
    PendingHeldTail& pending = *state.pending_held_tail;
    // The generation stays, so the timer already running still matches. created_at stays too, so
    // the reported delay counts from the first word held.
    pending.word = std::move(*word);
    pending.updated_at = now;
    pending.commit_index = commit_index;
    pending.n_decodable_tokens = n_decodable_tokens;
    sat_inc(counters.held_tail_updated_count);
    return true;
  }
  if (hold) {
    state.drop_held_tail();
    sat_inc(counters.held_tail_canceled_base_changed_count);
  }
  // Bumped before the event is built, so the new timer matches this hold and older ones do not.
  state.held_tail_generation = bump_held_tail_generation(state.held_tail_generation);
  sat_inc(counters.held_tail_pending_count);
  state.pending_held_tail =
      PendingHeldTail{std::string(base), std::move(*word), now, now, commit_index, n_decodable_tokens, false};
  // Capped so that the deadline cannot overflow the clock's range.
  const uint64_t delay_ms = std::min<uint64_t>(release_ms, std::numeric_limits<uint32_t>::max());
  const auto delay = std::chrono::milliseconds(static_cast<int64_t>(delay_ms));
  timers.schedule(now + delay,
                  HeldTailReleaseEvent{std::string(base), state.held_tail_generation, commit_index, n_decodable_tokens});
  return true;
}

bool handle_held_tail_release_event(DraftLineState& state, WireProjector& projector, events::EventSink& sink,
                                    std::atomic<bool>& first_delta_emitted, const HeldTailReleaseEvent& event,
                                    kelvo::Clock::time_point now, uint64_t pause_transition_count, bool pause_active) {
  const PendingHeldTail* hold = state.active_held_tail();
  if (!hold || event.generation != state.held_tail_generation || event.base != hold->base) return false;
  auto& counters = state.held_tail_counters;
  // The line has moved on since the word was held, so adding the word would put it after the wrong
  // text.
  if (state.last_snapshot_text != hold->base) {
    state.drop_held_tail();
    sat_inc(counters.held_tail_canceled_base_changed_count);
    projector.sync_commit_line_volatile_suffix(std::nullopt);
    return false;
  }
  const std::string full = hold->base + hold->word;
  WireSnapshotProjection projection =
      projector.project_wire_snapshot(full, state.last_wire_text, pause_transition_count, pause_active);
  // These values are copied out while the hold is still active, since it is dropped further down.
  const uint64_t delay_ms = kelvo::elapsed_ms(hold->created_at, now);
  const uint64_t commit_index = hold->commit_index;
  const uint64_t n_decodable = hold->n_decodable_tokens;

  // Has to run before drop_held_tail, because it reads the base from the pending hold.
  auto settle = [&] {
    state.last_snapshot_text = full;
    state.last_emitted_commit_index = commit_index;
    state.last_emitted_n_decodable_tokens = n_decodable;
    state.released_held_base = state.pending_held_tail->base;
  };
  // The tentative layer already shows the word: nothing to send.
  if (projection.tentative && !projection.layer_reset && projection.line == state.last_wire_text) {
    settle();
    sat_inc(counters.held_tail_horizon_consumed_count);
    state.drop_held_tail();
    return true;
  }

  const std::string& p = projection.line;
  const std::string& w = state.last_wire_text;
  const std::optional<uint64_t> solid_end = checked_solid_end(p, "", projector.draft_solid_end());
  bool sent = true;
  // When the new line just extends the sent one, the added part is enough: "turn it" to "turn it
  // off" sends " off".
  if (!projection.layer_reset && p.starts_with(w)) {
    auto r = sink.emit(draft_delta_event(p.substr(w.size()), commit_index, n_decodable, solid_end, "",
                                         projection.tentative));
    // A failed emit returns before settle, so the hold and the line's fields stay unchanged.
    if (!r.ok()) return false;
  } else if (!projection.layer_reset && w.starts_with(p)) {
    sent = false;  // the line would only shrink
  } else {
    // The texts part somewhere in the middle or the layer was reset, so the whole line is sent to
    // replace the old one.
    auto r = sink.emit(draft_snapshot_event(w, p, commit_index, n_decodable, solid_end, "", projection.tentative));
    if (!r.ok()) return false;
  }
  settle();
  // If nothing was sent, the receiver still shows the longer line, and last_wire_text must keep
  // saying so.
  if (sent) state.last_wire_text = p;
  first_delta_emitted.store(true, std::memory_order_relaxed);
  sat_inc(counters.held_tail_timed_release_count);
  state.held_tail_release_delay_ms = delay_ms;
  state.pending_held_tail->released = true;
  state.drop_held_tail();
  return true;
}

void cancel_held_tail_for_final(DraftLineState& state) {
  // With no active hold this returns early, so calling it from both finishing steps counts one
  // cancellation once.
  if (!state.active_held_tail()) return;
  state.drop_held_tail();
  sat_inc(state.held_tail_counters.held_tail_canceled_final_count);
}

}  // namespace libkelvo_core::session
