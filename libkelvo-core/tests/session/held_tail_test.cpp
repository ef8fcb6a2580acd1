// The held-back trailing word on a fake clock: holding, updating, releasing at 700 ms,
// staleness, cancellation and the sink's failure.
#include "libkelvo_core/session/held_tail.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <vector>

#include "draft_line_test_support.h"
#include "libkelvo_core/session/draft_line.h"

namespace libkelvo_core::session {
namespace {

using text_testing::DraftLineHarness;
using text_testing::type_of;

// A harness whose line is "the cat" and whose last partial holds " sat".
void hold_sat(DraftLineHarness& h) {
  // Three equal partials are needed. The second sends "the cat" and keeps back the last word; the
  // third has no new delta and so starts the hold. The hold therefore belongs to commit 3.
  h.partial("the cat sat");
  ASSERT_EQ(h.partial("the cat sat")->at("delta"), "the cat");
  auto e = h.partial("the cat sat");
  ASSERT_EQ(e->at("delta"), "");
  ASSERT_EQ(e->at("preview_hypothesis_suffix"), " sat");
  // A failed ASSERT leaves only this helper, not the test that called it.
  ASSERT_NE(h.state.active_held_tail(), nullptr);
}

TEST(SessionTextHeld, TokensTable) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"Hello, world!", {"hello", "world"}},
      {"don't", {"don", "t"}},
      {"ice-cream", {"ice", "cream"}},
      {"", {}},
      {" \u00a0\u3000...", {}},
      {"\u00c9COLE \u00dcber", {"\u00e9cole", "\u00fcber"}},
      {"\u039f\u0394\u039f\u03a3", {"\u03bf\u03b4\u03bf\u03c2"}},  // final sigma
      {"caf\u00e9\u2026ok", {"caf\u00e9", "ok"}},
      {"x2\u00bd", {"x2\u00bd"}},
  };
  for (const auto& c : cases) EXPECT_EQ(held_tail_tokens(c.text), c.want) << c.text;
}

TEST(SessionTextHeld, DetectTable) {
  struct Case {
    std::string base, raw;
    std::optional<std::string> want;
  };
  // Sixteen two-byte characters tell a limit in characters from one in bytes: a 16-byte limit
  // would refuse this word.
  std::string sixteen;
  for (int i = 0; i < 16; ++i) sixteen += "\u00e9";
  // A tail is held only if the raw text goes on from a non-empty base by exactly one token of at
  // most 16 characters that does not repeat the base's last word, whatever its case or
  // punctuation. Spaces at the front of the base do not matter, and the tail keeps its own leading
  // and trailing space.
  const std::vector<Case> cases = {
      {"the cat", "the cat sat", " sat"},
      {"  the cat", "the cat sat ", " sat "},
      {"the cat", "the cat ice-cream", std::nullopt},          // two tokens
      {"the cat", "the cat extraordinarilyxx", std::nullopt},  // 17 characters
      {"the cat", "the cat extraordinarilyx", " extraordinarilyx"},
      {"the cat", "the cat " + sixteen, " " + sixteen},  // 16 characters, 32 bytes
      {"the cat", "the cat " + sixteen + "\u00e9", std::nullopt},
      {"we were", "we were were", std::nullopt},  // repeats the last word
      {"we were", "we were Were!", std::nullopt},
      {"the cat", "the cat", std::nullopt},
      {"the cat", "the cat ...", std::nullopt},
      {"the cat", "the dog sat", std::nullopt},
      {"", "sat", std::nullopt},
      {"the cat", "the cat\u00a0sat", "\u00a0sat"},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_held_tail(c.base, c.raw), c.want) << c.base << " | " << c.raw;
}

TEST(SessionTextHeld, GenerationIsNeverZero) {
  EXPECT_EQ(bump_held_tail_generation(0), 1u);
  EXPECT_EQ(bump_held_tail_generation(5), 6u);
  // At the largest value an ordinary increment would wrap to 0, so the count goes on from 1.
  EXPECT_EQ(bump_held_tail_generation(std::numeric_limits<uint64_t>::max()), 1u);
}

TEST(SessionTextHeld, TimersFireEarliestFirstAndOnlyWhenDue) {
  HeldTailTimers timers;
  const auto t0 = kelvo::Clock::time_point{} + std::chrono::seconds(10);
  // Scheduled out of order, and with "b" and "c" due at the same moment, to show that due time
  // decides first and the order of scheduling second.
  timers.schedule(t0 + std::chrono::milliseconds(700), {"b", 2, 0, 0});
  timers.schedule(t0 + std::chrono::milliseconds(300), {"a", 1, 0, 0});
  timers.schedule(t0 + std::chrono::milliseconds(700), {"c", 3, 0, 0});
  EXPECT_EQ(timers.next_due(), t0 + std::chrono::milliseconds(300));
  // The due time itself counts as due: 299 ms gives nothing, 300 ms gives the event.
  EXPECT_FALSE(timers.pop_due(t0 + std::chrono::milliseconds(299)));
  EXPECT_EQ(timers.pop_due(t0 + std::chrono::milliseconds(300))->base, "a");
  EXPECT_FALSE(timers.pop_due(t0 + std::chrono::milliseconds(699)));
  const auto later = t0 + std::chrono::seconds(1);
  // Each call hands out one event, even when several are due.
  EXPECT_EQ(timers.pop_due(later)->base, "b");
  EXPECT_EQ(timers.pop_due(later)->base, "c");
  EXPECT_FALSE(timers.next_due());
}

TEST(SessionTextHeld, ReleasedAt700MsAndNotBefore) {
  DraftLineHarness h;
  hold_sat(h);
  EXPECT_EQ(h.state.held_tail_counters.held_tail_pending_count, 1u);
  EXPECT_EQ(h.projector.volatile_suffix, " sat");
  const size_t before = h.sink.events.size();

  h.advance_ms(699);
  // fire_due returns how many timers fired, whether or not they sent anything.
  EXPECT_EQ(h.fire_due(), 0);
  EXPECT_EQ(h.sink.events.size(), before);

  h.advance_ms(1);
  EXPECT_EQ(h.fire_due(), 1);
  ASSERT_EQ(h.sink.events.size(), before + 1);
  const kelvo::Json& e = h.sink.events.back();
  // The release carries commit 3, the partial that held the word. Its empty suffix takes the word
  // out of the preview now that it is in the delta.
  EXPECT_EQ(kelvo::write_json_compact(e),
            R"({"type":"transcription.delta","delta":" sat","commit_index":3,"final":false,)"
            R"("n_decodable_tokens":13,"preview_hypothesis_suffix":""})");
  EXPECT_EQ(h.state.held_tail_counters.held_tail_timed_release_count, 1u);
  EXPECT_EQ(h.state.held_tail_release_delay_ms, 700u);
  // The wire text and the snapshot take in the word together; the next partial is compared with
  // these.
  EXPECT_EQ(h.state.last_wire_text, "the cat sat");
  EXPECT_EQ(h.state.last_snapshot_text, "the cat sat");
  // The base is remembered after a release and blocks new holds until a partial sends a non-empty
  // delta.
  EXPECT_EQ(h.state.released_held_base, "the cat");
  EXPECT_FALSE(h.state.pending_held_tail);
}

TEST(SessionTextHeld, UpdateReplacesTheWordAndKeepsTheFirstTimer) {
  DraftLineHarness h;
  hold_sat(h);
  h.advance_ms(300);
  auto e = h.partial("the cat sits");
  EXPECT_EQ(e->at("preview_hypothesis_suffix"), " sits");
  EXPECT_EQ(h.state.held_tail_counters.held_tail_updated_count, 1u);
  // The update changes the word inside the hold and adds no timer.
  EXPECT_EQ(h.timers.size(), 1u);
  // 300 + 399 = 699 ms since the hold began, and the next millisecond makes 700. A timer restarted
  // by the update would be due only at 1000 ms.
  h.advance_ms(399);
  EXPECT_EQ(h.fire_due(), 0);
  h.advance_ms(1);
  EXPECT_EQ(h.fire_due(), 1);
  EXPECT_EQ(h.sink.events.back().at("delta"), " sits");
  // The updated word goes out under commit 4, the partial that brought it, although the delay is
  // counted from commit 3.
  EXPECT_EQ(h.sink.events.back().at("commit_index"), 4);
  EXPECT_EQ(h.state.held_tail_release_delay_ms, 700u);
}

TEST(SessionTextHeld, NormalDeltaCancelsAndStartsNoHold) {
  DraftLineHarness h;
  hold_sat(h);
  auto e = h.partial("the cat sat on a");
  // The held word now goes out as part of the ordinary delta. "a" is the new last word and is kept
  // back, but a partial with a delta starts no hold, so the suffix is empty.
  EXPECT_EQ(e->at("delta"), " sat on");
  EXPECT_EQ(e->at("preview_hypothesis_suffix"), "");
  EXPECT_EQ(h.state.held_tail_counters.held_tail_canceled_normal_delta_count, 1u);
  EXPECT_FALSE(h.state.pending_held_tail);
  EXPECT_EQ(h.projector.volatile_suffix, std::nullopt);
  h.advance_ms(700);
  const size_t before = h.sink.events.size();
  EXPECT_EQ(h.fire_due(), 1);  // the old timer fires and finds nothing
  EXPECT_EQ(h.sink.events.size(), before);
}

TEST(SessionTextHeld, ReleaseAfterTheBaseChangedSendsNothing) {
  DraftLineHarness h;
  hold_sat(h);
  // Changes the line without telling the hold, whose base is still "the cat". The release compares
  // the two and cancels itself.
  h.state.last_snapshot_text = "the dog";
  h.advance_ms(700);
  const size_t before = h.sink.events.size();
  EXPECT_EQ(h.fire_due(), 1);
  EXPECT_EQ(h.sink.events.size(), before);
  EXPECT_EQ(h.state.held_tail_counters.held_tail_canceled_base_changed_count, 1u);
  EXPECT_FALSE(h.state.pending_held_tail);
  EXPECT_EQ(h.projector.volatile_suffix, std::nullopt);
}

TEST(SessionTextHeld, EventOfAnEarlierHoldIsIgnored) {
  DraftLineState st;
  HeldTailTimers timers;
  text_testing::ScriptedProjector projector;
  text_testing::TextSink sink;
  std::atomic<bool> first_delta{false};
  kelvo::FakeClock clock;
  const auto t0 = clock.now();
  // Calls the functions directly, without the harness, so that the test sets each hold's start
  // time: this one is due at 700 ms.
  ASSERT_TRUE(reconcile_pending_held_tail_after_partial(st, "the cat", "the cat sat", false, t0, timers, 700, 1, 1));
  const uint64_t first_generation = st.held_tail_generation;
  // A different base cancels the first hold and starts another, due at 100 + 700 = 800 ms. The
  // first timer stays in the queue.
  ASSERT_TRUE(reconcile_pending_held_tail_after_partial(st, "the dog", "the dog ran", false,
                                                        t0 + std::chrono::milliseconds(100), timers, 700, 2, 2));
  EXPECT_EQ(st.held_tail_counters.held_tail_canceled_base_changed_count, 1u);
  EXPECT_GT(st.held_tail_generation, first_generation);
  // The release checks the hold's base against the line, so the line is set by hand to match the
  // second hold.
  st.last_snapshot_text = "the dog";
  st.last_wire_text = "the dog";

  auto old_event = timers.pop_due(t0 + std::chrono::milliseconds(700));
  ASSERT_TRUE(old_event);
  EXPECT_EQ(old_event->generation, first_generation);
  // The generation is what tells the two holds apart: the old event is turned away and the second
  // hold stays as it was.
  EXPECT_FALSE(handle_held_tail_release_event(st, projector, sink, first_delta, *old_event,
                                              t0 + std::chrono::milliseconds(700), 0, false));
  EXPECT_TRUE(sink.events.empty());
  ASSERT_NE(st.active_held_tail(), nullptr);

  auto event = timers.pop_due(t0 + std::chrono::milliseconds(800));
  ASSERT_TRUE(event);
  EXPECT_TRUE(handle_held_tail_release_event(st, projector, sink, first_delta, *event,
                                             t0 + std::chrono::milliseconds(800), 0, false));
  ASSERT_EQ(sink.events.size(), 1u);
  EXPECT_EQ(sink.events[0].at("delta"), " ran");
  EXPECT_EQ(sink.events[0].at("commit_index"), 2);
  // A release that sends text counts as the first delta.
  EXPECT_TRUE(first_delta.load());
}

TEST(SessionTextHeld, AfterAReleaseHoldsWaitForANonEmptyDelta) {
  DraftLineHarness h;
  hold_sat(h);
  h.advance_ms(700);
  ASSERT_EQ(h.fire_due(), 1);
  ASSERT_EQ(h.state.released_held_base, "the cat");

  // " down" would qualify as a tail of "the cat sat", but the release has just blocked holds and
  // this partial has no delta to lift the block.
  EXPECT_EQ(h.partial("the cat sat down")->at("delta"), "");
  EXPECT_EQ(h.state.held_tail_counters.held_tail_pending_count, 1u);
  EXPECT_EQ(h.timers.size(), 0u);
  EXPECT_EQ(h.last.event.has_value(), true);
  EXPECT_EQ(h.partial("the cat sat down")->at("preview_hypothesis_suffix"), "");

  // The delta " down" lifts the block, yet this partial starts no hold itself. The next equal one
  // does, with " now".
  EXPECT_EQ(h.partial("the cat sat down now")->at("delta"), " down");
  EXPECT_FALSE(h.state.released_held_base);
  EXPECT_EQ(h.state.held_tail_counters.held_tail_pending_count, 1u);

  EXPECT_EQ(h.partial("the cat sat down now")->at("preview_hypothesis_suffix"), " now");
  EXPECT_EQ(h.state.held_tail_counters.held_tail_pending_count, 2u);
}

TEST(SessionTextHeld, FinalCommitCancelsTheHold) {
  DraftLineHarness h;
  hold_sat(h);
  cancel_held_tail_for_final(h.state);
  // Cancelling twice is harmless to the counter, which stays at 1.
  cancel_held_tail_for_final(h.state);  // the second finds nothing
  EXPECT_EQ(h.state.held_tail_counters.held_tail_canceled_final_count, 1u);
  h.advance_ms(700);
  const size_t before = h.sink.events.size();
  h.fire_due();
  EXPECT_EQ(h.sink.events.size(), before);
  EXPECT_EQ(h.state.held_tail_counters.held_tail_timed_release_count, 0u);
}

TEST(SessionTextHeld, SinkFailureLeavesTheHoldPending) {
  DraftLineHarness h;
  hold_sat(h);
  h.sink.failing = true;
  h.advance_ms(700);
  EXPECT_EQ(h.fire_due(), 1);
  // The hold, the wire text and the counters change only after the sink has taken the event, so a
  // failed send leaves them as they were.
  ASSERT_NE(h.state.active_held_tail(), nullptr);
  EXPECT_EQ(h.state.last_wire_text, "the cat");
  EXPECT_EQ(h.state.held_tail_counters.held_tail_timed_release_count, 0u);
  EXPECT_FALSE(h.state.released_held_base);

  h.sink.failing = false;
  h.partial("the cat sat on a");  // a committing partial ends it
  EXPECT_EQ(h.state.held_tail_counters.held_tail_canceled_normal_delta_count, 1u);
}

TEST(SessionTextHeld, HorizonConsumedSendsNothing) {
  DraftLineHarness h;
  hold_sat(h);
  // The projection gives back the wire text unchanged, with a tentative part ending at 7, the
  // length of "the cat". There is nothing to send.
  h.projector.script = [](std::string_view, std::string_view wire) {
    return WireSnapshotProjection{std::string(wire), TentativePart{7, 1}, false};
  };
  h.advance_ms(700);
  const size_t before = h.sink.events.size();
  EXPECT_EQ(h.fire_due(), 1);
  EXPECT_EQ(h.sink.events.size(), before);
  EXPECT_EQ(h.state.held_tail_counters.held_tail_horizon_consumed_count, 1u);
  EXPECT_EQ(h.state.held_tail_counters.held_tail_timed_release_count, 0u);
  // The snapshot takes in the word although the wire text does not, and the base still counts as
  // released.
  EXPECT_EQ(h.state.last_snapshot_text, "the cat sat");
  EXPECT_EQ(h.state.last_wire_text, "the cat");
  EXPECT_EQ(h.state.released_held_base, "the cat");
}

TEST(SessionTextHeld, ReleaseAsSnapshotOrNotSentByTheProjection) {
  DraftLineHarness rewrite;
  hold_sat(rewrite);
  // The projected "The cat sat" does not begin with the wire text "the cat", so a delta cannot
  // express it and a snapshot that replaces the line is sent.
  rewrite.projector.script = [](std::string_view c, std::string_view) {
    return WireSnapshotProjection{"The " + std::string(c.substr(4)), TentativePart{3, 9}, false};
  };
  rewrite.advance_ms(700);
  rewrite.fire_due();
  const kelvo::Json& e = rewrite.sink.events.back();
  EXPECT_EQ(type_of(e), "transcription.snapshot");
  EXPECT_EQ(e.at("replaces"), "the cat");
  EXPECT_EQ(e.at("revised_transcript"), "The cat sat");
  EXPECT_EQ(e.at("tentative_end"), 3);
  EXPECT_EQ(e.at("reread_seq"), 9);
  EXPECT_EQ(rewrite.state.last_wire_text, "The cat sat");

  DraftLineHarness shrink;
  hold_sat(shrink);
  // "the" is shorter than the wire text and a prefix of it. Nothing is sent and the wire text
  // stays, but unlike the unchanged projection above this counts as a timed release.
  shrink.projector.script = [](std::string_view, std::string_view) { return WireSnapshotProjection{"the", {}, false}; };
  // Lowered so that the last check shows the release raising it, even though no event goes out.
  shrink.first_delta = false;
  shrink.advance_ms(700);
  const size_t before = shrink.sink.events.size();
  shrink.fire_due();
  EXPECT_EQ(shrink.sink.events.size(), before);
  EXPECT_EQ(shrink.state.last_wire_text, "the cat");
  EXPECT_EQ(shrink.state.last_snapshot_text, "the cat sat");
  EXPECT_EQ(shrink.state.held_tail_counters.held_tail_timed_release_count, 1u);
  EXPECT_TRUE(shrink.first_delta.load());
}

}  // namespace
}  // namespace libkelvo_core::session
