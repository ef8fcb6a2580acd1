// The draft line: decode plans, and scripted partials (stabilisation, display resets, the
// append-only rule, projection, shrink) on a fake clock.
#include "libkelvo_core/session/draft_line.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "draft_line_test_support.h"
#include "kelvo/warning.h"

namespace libkelvo_core::session {
namespace {

using text_testing::DraftLineHarness;
using text_testing::type_of;

TEST(SessionTextLine, DecodePlanTable) {
  struct Case {
    const char* name;
    DraftDecodePlanRequest request;
    bool has_pass;
    DraftDecodePass want;
  };
  // The arguments run batch, wanted, final, has_audio, whole. The budget is fixed at 17 and should
  // come back as max_new_tokens; a batch request has no decoder window, a live one has 340.
  auto req = [](bool batch, bool wanted, bool final, bool has_audio, bool whole) {
    DraftDecodePlanRequest r;
    r.batch_mode = batch;
    r.decoder_window_tokens = batch ? std::nullopt : std::optional<size_t>(340);
    r.whole_recording = whole;
    r.budget = 17;
    r.final = final;
    r.decode_wanted = wanted;
    r.has_audio = has_audio;
    r.streaming_encoder = true;
    return r;
  };
  using O = backend::DraftTranscribeOptions;
  // Read as rules: without audio there is no pass; a wanted job decodes; an unwanted final decodes
  // in batch mode, but live only for the whole recording; other audio gets a pass with decode
  // false. The 340 window reaches the live wanted rows, while the other live passes run without
  // it.
  const std::vector<Case> cases = {
      {"batch wanted", req(true, true, false, true, false), true, {O{std::nullopt, true, true, false}, 17, true}},
      {"batch wanted final", req(true, true, true, true, false), true, {O{std::nullopt, true, true, true}, 17, true}},
      {"batch wanted no audio", req(true, true, false, false, false), false, {}},
      {"batch final", req(true, false, true, true, false), true, {O{std::nullopt, false, true, true}, 17, true}},
      {"batch ingest", req(true, false, false, true, false), true, {O{std::nullopt, false, false, false}, 17, false}},
      {"live wanted", req(false, true, false, true, false), true, {O{340, true, true, false}, 17, true}},
      {"live wanted final", req(false, true, true, true, true), true, {O{340, true, true, true}, 17, true}},
      {"live wanted no audio", req(false, true, false, false, false), false, {}},
      {"live final whole", req(false, false, true, true, true), true, {O{std::nullopt, false, true, true}, 17, true}},
      {"live final not whole", req(false, false, true, true, false), false, {}},
      {"live final whole no audio", req(false, false, true, false, true), false, {}},
      {"live ingest", req(false, false, false, true, false), true, {O{std::nullopt, false, false, false}, 17, false}},
  };
  for (const auto& c : cases) {
    auto plan = build_decode_plan(c.request);
    ASSERT_EQ(plan.has_value(), c.has_pass) << c.name;
    if (!plan) continue;
    EXPECT_EQ(plan->options.decoder_window_tokens, c.want.options.decoder_window_tokens) << c.name;
    EXPECT_EQ(plan->options.realtime, c.want.options.realtime) << c.name;
    EXPECT_EQ(plan->options.caller_flag, c.want.options.caller_flag) << c.name;
    EXPECT_EQ(plan->options.final_decode, c.want.options.final_decode) << c.name;
    EXPECT_EQ(plan->max_new_tokens, c.want.max_new_tokens) << c.name;
    EXPECT_EQ(plan->decode, c.want.decode) << c.name;
  }
}

TEST(SessionTextLine, EmptyDeltasUntilTwoDecodesAgree) {
  DraftLineHarness h;
  auto e1 = h.partial("hello");
  ASSERT_TRUE(e1);
  EXPECT_EQ(type_of(*e1), "transcription.delta");
  EXPECT_EQ(e1->at("delta"), "");
  EXPECT_FALSE(h.first_delta.load());

  auto e2 = h.partial("hello there");  // one word of agreement is not enough
  EXPECT_EQ(e2->at("delta"), "");
  EXPECT_FALSE(h.first_delta.load());

  // Two words now agree with the previous text, which is enough to show them. The harness's token
  // count runs ten ahead of the partial's number, hence 13 at commit 3.
  auto e3 = h.partial("hello there friend");
  EXPECT_EQ(e3->at("delta"), "hello there");
  EXPECT_EQ(e3->at("preview_hypothesis_suffix"), "");
  EXPECT_EQ(e3->at("commit_index"), 3);
  EXPECT_EQ(e3->at("n_decodable_tokens"), 13);
  EXPECT_EQ(e3->at("final"), false);
  EXPECT_TRUE(h.first_delta.load());

  // All three words agree now, but the last one is held back: it travels as the preview suffix,
  // while last_wire_text, the line already sent, stays as it was.
  auto e4 = h.partial("hello there friend");
  EXPECT_EQ(e4->at("delta"), "");
  EXPECT_EQ(e4->at("preview_hypothesis_suffix"), " friend");
  EXPECT_EQ(h.state.last_wire_text, "hello there");
  EXPECT_EQ(events::event_json(*h.last.event),
            R"({"type":"transcription.delta","delta":"","commit_index":4,"final":false,"n_decodable_tokens":14,)"
            R"("preview_hypothesis_suffix":" friend"})");
}

// A closed clause such as "Yes." needs no second decode, and relaxed lifts that need for a live
// line but not with live false. Separate harnesses keep the three lines apart.
TEST(SessionTextLine, ClauseEndOrRelaxationShowsTheFirstWordsAtOnce) {
  DraftLineHarness closed;
  EXPECT_EQ(closed.partial("Yes.")->at("delta"), "Yes.");

  DraftLineHarness relaxed;
  relaxed.relaxed = true;
  EXPECT_EQ(relaxed.partial("hello")->at("delta"), "hello");

  DraftLineHarness relaxed_batch;
  relaxed_batch.relaxed = true;
  relaxed_batch.live = false;
  EXPECT_EQ(relaxed_batch.partial("hello")->at("delta"), "");
}

// Establishes the line "he wants", then three divergent partials agreeing on "we went ...".
void run_divergent_repeats(DraftLineHarness& h) {
  // Seen twice, the text becomes the line apart from its last word. A failed ASSERT in this helper
  // returns from the helper alone, so the calling test would go on.
  h.partial("he wants it");
  ASSERT_EQ(h.partial("he wants it")->at("delta"), "he wants");
  // No common start: the weak candidate is held and the line stays.
  EXPECT_EQ(h.partial("we went to the")->at("delta"), "");
  EXPECT_EQ(h.state.divergent_candidate_repeats, 0u);
  // The text before had nothing to agree with, so its count stayed 0. This one agrees with it on
  // "we went to the", which becomes the candidate with one repeat; the longer candidate of the
  // next partial counts as the second.
  EXPECT_EQ(h.partial("we went to the store")->at("delta"), "");
  EXPECT_EQ(h.state.divergent_candidate, "we went to the");
  EXPECT_EQ(h.state.divergent_candidate_repeats, 1u);
  EXPECT_EQ(h.partial("we went to the store now")->at("delta"), "");
  EXPECT_EQ(h.state.divergent_candidate_repeats, 2u);
}

TEST(SessionTextLine, ThirdDivergentRepeatRewritesTheLine) {
  DraftLineHarness h;
  run_divergent_repeats(h);
  // The third repeat wins the line. The new text does not continue "he wants", so it goes out as a
  // snapshot naming what it replaces, and the divergent state starts afresh.
  auto e = h.partial("we went to the store now and");
  ASSERT_TRUE(e);
  EXPECT_EQ(type_of(*e), "transcription.snapshot");
  EXPECT_EQ(e->at("replaces"), "he wants");
  EXPECT_EQ(e->at("revised_transcript"), "we went to the store now");
  EXPECT_EQ(e->at("preview_hypothesis_suffix"), "");
  EXPECT_FALSE(e->contains("pause_event_id"));
  EXPECT_EQ(h.state.last_wire_text, "we went to the store now");
  EXPECT_EQ(h.state.last_display_reset_at, h.clock.now());
  EXPECT_EQ(h.state.divergent_candidate, "");
}

// The tentative layer can project a rewritten candidate back onto the line already shown: a
// display reset is still a snapshot (one of the three cases that rewrite the line), replacing
// the line with its projection, here the same text with the layer's keys.
TEST(SessionTextLine, DisplayResetThatProjectsOntoTheSameLineIsStillASnapshot) {
  DraftLineHarness h;
  run_divergent_repeats(h);
  // Returns the old line whatever the candidate is, so comparing texts alone would find no change.
  // The 3 comes out as tentative_end.
  h.projector.script = [](std::string_view, std::string_view previous_wire) {
    return WireSnapshotProjection{std::string(previous_wire), TentativePart{3, 1}, false};
  };
  auto e = h.partial("we went to the store now and");
  ASSERT_TRUE(e);
  EXPECT_EQ(type_of(*e), "transcription.snapshot");
  EXPECT_EQ(e->at("replaces"), "he wants");
  EXPECT_EQ(e->at("revised_transcript"), "he wants");
  EXPECT_EQ(e->at("tentative_end"), 3);
  EXPECT_EQ(h.state.last_display_reset_at, h.clock.now());
  EXPECT_EQ(h.state.last_wire_text, "he wants");
}

TEST(SessionTextLine, RewriteWithinTwoSecondsOfTheLastResetKeepsTheLine) {
  DraftLineHarness h;
  // The partials do not move the clock, so the third repeat comes 1999 ms after the last reset,
  // one short of the two seconds required.
  h.state.last_display_reset_at = h.clock.now() - std::chrono::milliseconds(1999);
  run_divergent_repeats(h);
  auto e = h.partial("we went to the store now and");
  EXPECT_EQ(type_of(*e), "transcription.delta");
  EXPECT_EQ(e->at("delta"), "");
  EXPECT_EQ(h.state.last_wire_text, "he wants");
  EXPECT_EQ(h.state.last_snapshot_text, "he wants");
  // The blocked rewrite still counts and keeps its candidate, so the first partial after the wait
  // can rewrite the line without three new repeats.
  EXPECT_EQ(h.state.divergent_candidate, "we went to the store now");
  EXPECT_EQ(h.state.divergent_candidate_repeats, 3u);

  h.advance_ms(1);  // two whole seconds since the last reset
  auto later = h.partial("we went to the store now and then");
  EXPECT_EQ(type_of(*later), "transcription.snapshot");
  EXPECT_EQ(later->at("replaces"), "he wants");
  EXPECT_EQ(later->at("revised_transcript"), "we went to the store now and");
}

TEST(SessionTextLine, StrongDriftResetsTheLineAndTheRewriteIsSentOnceItNoLongerShrinks) {
  DraftLineHarness h;
  const std::string old_line = "we are going to the market today and then home";
  h.partial(old_line + " now");
  ASSERT_EQ(h.partial(old_line + " now")->at("delta"), old_line);
  // Only "we are going to " agrees with the previous raw text: 2 x 16 < 46 characters.
  EXPECT_FALSE(h.partial("we are going to leave it all behind"));  // a reset to a prefix would shrink
  EXPECT_EQ(h.state.last_display_reset_at, h.clock.now());
  // The two texts part here: last_snapshot_text follows the reset down to 12 characters, while
  // last_wire_text stays at the 46 already sent, of which the short text is a mere prefix.
  EXPECT_EQ(h.state.last_snapshot_text, "we are going");
  EXPECT_EQ(h.state.last_wire_text, old_line);
  // The new text is still shorter than the old line, 35 characters against 46, but no longer a
  // prefix of it. What is held back is a cut of the same line, not a shorter rewrite.
  auto e = h.partial("we are going to leave it all behind today");
  EXPECT_EQ(type_of(*e), "transcription.snapshot");
  EXPECT_EQ(e->at("replaces"), old_line);
  EXPECT_EQ(e->at("revised_transcript"), "we are going to leave it all behind");
}

TEST(SessionTextLine, WeakHeldCandidateForgetsTheDivergentText) {
  DraftLineHarness h;
  h.partial("he wants it");
  h.partial("he wants it");
  h.partial("we went to the");
  h.partial("we went to the store");
  ASSERT_EQ(h.state.divergent_candidate_repeats, 1u);
  // A weak candidate breaks the series, so a later rewrite has to collect its repeats from 0
  // again.
  EXPECT_EQ(h.partial("uh")->at("delta"), "");
  EXPECT_TRUE(h.state.last_candidate_held);
  EXPECT_EQ(h.state.divergent_candidate, "");
  EXPECT_EQ(h.state.divergent_candidate_repeats, 0u);
}

TEST(SessionTextLine, ShrinkingProjectionSendsNothingAndKeepsTheLongerLine) {
  DraftLineHarness h;
  h.partial("the cat sat on");
  ASSERT_EQ(h.partial("the cat sat on")->at("delta"), "the cat sat");
  // The projection is a prefix of the line on show, so no event leaves. last_snapshot_text still
  // moves on with the candidate, and the debug record keeps the projected text.
  h.projector.script = [](std::string_view, std::string_view) { return WireSnapshotProjection{"the cat", {}, false}; };
  const size_t before = h.sink.events.size();
  EXPECT_FALSE(h.partial("the cat sat on the mat"));
  EXPECT_EQ(h.sink.events.size(), before);
  EXPECT_EQ(h.state.last_wire_text, "the cat sat");
  EXPECT_EQ(h.state.last_snapshot_text, "the cat sat on the");
  EXPECT_EQ(h.last.debug.at("stableSnapshot"), "the cat");
}

TEST(SessionTextLine, ProjectionThatRewritesOrResetsTheLayerSendsASnapshot) {
  DraftLineHarness h;
  h.partial("the cat sat on");
  h.partial("the cat sat on");
  h.projector.script = [](std::string_view c, std::string_view) {
    // Swaps the 8 bytes of "the cat " for a capitalised copy, so the result no longer continues
    // the line. substr(8) would throw on a shorter candidate.
    return WireSnapshotProjection{"The cat " + std::string(c.substr(8)), {}, false};
  };
  auto e = h.partial("the cat sat on the mat");
  EXPECT_EQ(type_of(*e), "transcription.snapshot");
  EXPECT_EQ(e->at("replaces"), "the cat sat");
  EXPECT_EQ(e->at("revised_transcript"), "The cat sat on the");

  h.projector.script = [](std::string_view c, std::string_view) {
    // The third value is now true. The new text merely adds " mat" to the line, which would
    // otherwise be a delta, yet it goes out as a snapshot.
    return WireSnapshotProjection{"The cat " + std::string(c.substr(8)), {}, true};
  };
  auto reset = h.partial("the cat sat on the mat today");
  EXPECT_EQ(type_of(*reset), "transcription.snapshot");
  EXPECT_EQ(reset->at("replaces"), "The cat sat on the");
  EXPECT_EQ(reset->at("revised_transcript"), "The cat sat on the mat");
}

TEST(SessionTextLine, BatchModeSendsEveryRewriteAndNeverHoldsAWord) {
  DraftLineHarness h;
  h.live = false;
  h.partial("the cat sat on the mat");
  ASSERT_EQ(h.partial("the cat sat on the mat")->at("delta"), "the cat sat on the");
  EXPECT_EQ(h.partial("the cat sat on the mat")->at("preview_hypothesis_suffix"), "");
  EXPECT_EQ(h.timers.size(), 0u);
  // "the cat" is a prefix of the line on show. A live line would keep the longer text and send
  // nothing; batch mode sends the shorter one.
  auto e = h.partial("the cat sat in the hat");
  EXPECT_EQ(type_of(*e), "transcription.snapshot");
  EXPECT_EQ(e->at("replaces"), "the cat sat on the");
  EXPECT_EQ(e->at("revised_transcript"), "the cat");
  EXPECT_EQ(h.state.last_wire_text, "the cat");
  EXPECT_EQ(h.state.held_tail_counters.held_tail_pending_count, 0u);
}

TEST(SessionTextLine, FirstDeltaOnlyWhenTheProjectedLineIsNotBlank) {
  DraftLineHarness h;
  h.projector.script = [](std::string_view c, std::string_view) {
    // U+3000 is a wide space, so the first partial, with no agreed text yet, projects to a blank
    // line. That must leave first_delta, the wire text and the emitted commit index untouched.
    return WireSnapshotProjection{c.empty() ? std::string("\u3000") : std::string(c), {}, false};
  };
  h.partial("one two three");
  EXPECT_FALSE(h.first_delta.load());
  EXPECT_EQ(h.state.last_wire_text, "");
  EXPECT_EQ(h.state.last_emitted_commit_index, 0u);
  h.partial("one two three");
  EXPECT_TRUE(h.first_delta.load());
  EXPECT_EQ(h.state.last_emitted_commit_index, 2u);
  EXPECT_EQ(h.state.last_emitted_n_decodable_tokens, 12u);
}

TEST(SessionTextLine, RecomputeTextAndCommittedSampleMark) {
  DraftLineHarness h;
  // The no-break space is trimmed like the ordinary one. Each partial adds 1280 samples, and the
  // mark catches up with the total when the text changes: 1280 after the first, 5120 after the
  // fourth.
  h.partial(" the cat\u00a0");
  EXPECT_EQ(h.state.final_recompute_text, "the cat");
  EXPECT_EQ(h.state.committed_sample_mark, 1280u);
  h.partial("the cat");  // same text: the mark stays
  EXPECT_EQ(h.state.committed_sample_mark, 1280u);
  // A blank partial overwrites neither the recompute text nor the raw candidate.
  h.partial("  ");
  EXPECT_EQ(h.state.final_recompute_text, "the cat");
  EXPECT_EQ(h.state.last_raw_candidate, "the cat");
  h.partial("the cat sat");
  EXPECT_EQ(h.state.committed_sample_mark, 4 * 1280u);
}

TEST(SessionTextLine, FailedBoundaryCheckSendsTheEventWithoutSolidEnd) {
  DraftLineHarness h;
  h.partial("caf\u00e9 au lait");
  // In UTF-8 "caf" takes bytes 0 to 2 and the é bytes 3 and 4, so offset 3 lies on a character
  // boundary.
  h.projector.solid_end = 3;
  auto good = h.partial("caf\u00e9 au lait");
  EXPECT_EQ(good->at("solid_end"), 3);

  kelvo::ScopedWarningCapture warnings;
  h.projector.solid_end = 4;  // inside the 'é'
  // A bad offset costs one key and raises one warning, while the text still goes out. The capture
  // has to exist before this partial runs.
  auto bad = h.partial("caf\u00e9 au lait chaud");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->at("delta"), " lait");
  EXPECT_FALSE(bad->contains("solid_end"));
  ASSERT_EQ(warnings.events().size(), 1u);
  EXPECT_EQ(warnings.events()[0].field("solid_end"), "4");
}

TEST(SessionTextLine, TentativeProjectionCarriesItsPartAndOnlyTheNovelPreview) {
  DraftLineHarness h;
  h.projector.script = [](std::string_view c, std::string_view) {
    if (c.empty()) return WireSnapshotProjection{"", {}, false};
    return WireSnapshotProjection{std::string(c) + " to", TentativePart{8, 3}, false};
  };
  h.partial("see you to");
  auto first = h.partial("see you to");
  EXPECT_EQ(first->at("delta"), "see you to");
  EXPECT_EQ(first->at("tentative_end"), 8);
  EXPECT_EQ(first->at("reread_seq"), 3);
  auto held = h.partial("see you to");
  EXPECT_EQ(held->at("delta"), "");
  ASSERT_NE(h.state.active_held_tail(), nullptr);
  EXPECT_EQ(h.state.active_held_tail()->word, " to");
  EXPECT_EQ(held->at("preview_hypothesis_suffix"), "");  // the line already ends with it
  // The projector still gets the held word in full; it is the event's preview that is emptied, to
  // avoid showing the word twice.
  EXPECT_EQ(h.projector.volatile_suffix, " to");
}

TEST(SessionTextLine, CommitFrontier) {
  DraftLineState st;
  EXPECT_EQ(draft_commit_frontier(st, "the cat"), std::nullopt);

  st.last_raw_candidate = "  the cat sat";
  // Leading spaces are ignored in the comparison, but the returned offset counts them: " the cat"
  // gives 8 and "the cat" gives 7. The held flag set next changes the reason, not the suffix.
  EXPECT_EQ(draft_commit_frontier(st, " the cat"), (DraftCommitFrontier{" sat", "candidate_extension", 8}));
  st.last_candidate_held = true;
  EXPECT_EQ(draft_commit_frontier(st, "the cat"), (DraftCommitFrontier{" sat", "low_confidence_branch", 7}));
  st.last_raw_candidate = "the cat ...";
  EXPECT_EQ(draft_commit_frontier(st, "the cat"), std::nullopt);
  st.last_raw_candidate = "the cat '";
  EXPECT_EQ(draft_commit_frontier(st, "the cat"), (DraftCommitFrontier{" '", "low_confidence_branch", 7}));
  st.last_raw_candidate = "a dog";
  EXPECT_EQ(draft_commit_frontier(st, "the cat"), std::nullopt);

  // A pending held word comes before the raw candidate, which is still "a dog" and matches
  // nothing. The no-break space is two bytes in UTF-8, hence 2 + 7 = 9. Once the word is released,
  // the raw candidate decides again.
  st.pending_held_tail = PendingHeldTail{"the cat", " s\u00e1t", {}, {}, 1, 1, false};
  EXPECT_EQ(draft_commit_frontier(st, "\u00a0the cat"),
            (DraftCommitFrontier{" s\u00e1t", "held_word_volatile_suffix", 9}));
  st.pending_held_tail->released = true;
  EXPECT_EQ(draft_commit_frontier(st, "the cat"), std::nullopt);
}

TEST(SessionTextLine, SegmentResetKeepsTheDisplayResetTimeAndFinalResetClearsIt) {
  DraftLineState st;
  st.last_wire_text = "x";
  st.divergent_candidate = "y";
  st.divergent_candidate_repeats = 2;
  st.last_display_reset_at = kelvo::Clock::time_point{} + std::chrono::seconds(5);
  st.pending_held_tail = PendingHeldTail{"x", " y", {}, {}, 1, 1, false};
  st.released_held_base = "x";
  st.held_tail_counters.held_tail_pending_count = 3;
  st.held_tail_release_delay_ms = 700;
  st.held_tail_generation = 7;
  // The display reset time survives a segment change, so the two-second wait between rewrites
  // carries over; the reset after a final clears it. The generation goes up by one each time, 7 to
  // 8 to 9, so a number from before a reset is not reused.
  st.reset_line_for_segment();
  EXPECT_EQ(st.last_wire_text, "");
  EXPECT_EQ(st.divergent_candidate_repeats, 0u);
  EXPECT_TRUE(st.last_display_reset_at.has_value());
  EXPECT_FALSE(st.pending_held_tail);
  EXPECT_FALSE(st.released_held_base);
  EXPECT_EQ(st.held_tail_counters.held_tail_pending_count, 0u);
  EXPECT_FALSE(st.held_tail_release_delay_ms);
  EXPECT_EQ(st.held_tail_generation, 8u);
  st.reset_line_after_final();
  EXPECT_FALSE(st.last_display_reset_at.has_value());
  EXPECT_EQ(st.held_tail_generation, 9u);
}

}  // namespace
}  // namespace libkelvo_core::session
