// The held-back trailing word. When a partial adds no committed text and its raw candidate is
// exactly the stabilised line plus one short word, the word is held back: it reaches the
// client only as the preview hypothesis, and a timer commits it to the line if nothing newer
// arrives within the release delay (default 700 ms). A partial that moves the line, a changed
// base, a final commit or a pause boundary cancels the hold.
//
// Timers are never cancelled: each carries the generation and base of its hold, and a release
// that finds another generation or base does nothing. The timers live in the decode worker's
// own heap on its injected clock; the worker fires a due timer only when no control message
// and no job is waiting.
//
// Thread safety: everything here belongs to the decode worker thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo/clock.h"
#include "kelvo/json.h"
#include "libkelvo_core/events/event_sink.h"

namespace libkelvo_core::session {

struct DraftLineState;
class WireProjector;

struct PendingHeldTail {
  std::string base;  // the stabilised line it extends, leading whitespace removed
  std::string word;  // what follows `base` in the raw candidate, leading whitespace included
  kelvo::Clock::time_point created_at{};
  kelvo::Clock::time_point updated_at{};
  uint64_t commit_index = 0;
  uint64_t n_decodable_tokens = 0;
  bool released = false;  // a released record counts as gone
};

struct HeldTailReleaseEvent {
  std::string base;
  uint64_t generation = 0;
  uint64_t commit_index = 0;        // carried, not read: the pending record's values are used
  uint64_t n_decodable_tokens = 0;  // likewise
};

// Saturating counters reported in the session debug object.
struct HeldTailCounters {
  uint64_t held_tail_pending_count = 0;
  uint64_t held_tail_timed_release_count = 0;
  uint64_t held_tail_horizon_consumed_count = 0;
  uint64_t held_tail_canceled_base_changed_count = 0;
  uint64_t held_tail_canceled_normal_delta_count = 0;
  uint64_t held_tail_canceled_final_count = 0;
  uint64_t held_tail_updated_count = 0;
  uint64_t held_tail_canceled_raw_changed_count = 0;  // no path raises it
};

// The release timers of one worker, earliest first (ties in scheduling order).
class HeldTailTimers {
 public:
  void schedule(kelvo::Clock::time_point due, HeldTailReleaseEvent event);
  std::optional<kelvo::Clock::time_point> next_due() const;
  // The earliest timer due at or before `now`, removed from the heap.
  std::optional<HeldTailReleaseEvent> pop_due(kelvo::Clock::time_point now);
  size_t size() const { return heap_.size(); }

 private:
  struct Entry {
    kelvo::Clock::time_point due;
    uint64_t seq;
    HeldTailReleaseEvent event;
  };
  static bool later(const Entry& a, const Entry& b);
  std::vector<Entry> heap_;
  uint64_t next_seq_ = 0;
};

// The next hold generation: +1, never 0.
uint64_t bump_held_tail_generation(uint64_t generation);

// Word tokens of a held-tail test: pieces between characters that are not alphanumeric,
// lower-cased. "Hello, world!" gives "hello", "world"; "don't" gives "don", "t".
std::vector<std::string> held_tail_tokens(std::string_view text);

// The word to hold when `raw` is `snapshot` (both with leading whitespace removed) plus one
// new token of at most 16 characters that does not repeat the snapshot's last token.
std::optional<std::string> detect_held_tail(std::string_view snapshot, std::string_view raw);

// After a partial: starts, updates or cancels the hold. `snapshot` is the partial's chosen
// (unprojected) line, `raw` its raw candidate, `delta_non_blank` whether it committed text.
// A new hold schedules its release at now + release_ms. True when the hold changed.
bool reconcile_pending_held_tail_after_partial(DraftLineState& state, std::string_view snapshot, std::string_view raw,
                                               bool delta_non_blank, kelvo::Clock::time_point now,
                                               HeldTailTimers& timers, uint64_t release_ms, uint64_t commit_index,
                                               uint64_t n_decodable_tokens);

// A due release timer. Sends the word as a delta (or a snapshot when the projection rewrites
// the line); a failed emit is dropped and leaves the hold pending. True when the hold was
// released or consumed.
bool handle_held_tail_release_event(DraftLineState& state, WireProjector& projector, events::EventSink& sink,
                                    std::atomic<bool>& first_delta_emitted, const HeldTailReleaseEvent& event,
                                    kelvo::Clock::time_point now, uint64_t pause_transition_count, bool pause_active);

// A final commit's decode returned: the held word will never be released by its timer.
void cancel_held_tail_for_final(DraftLineState& state);

}  // namespace libkelvo_core::session
