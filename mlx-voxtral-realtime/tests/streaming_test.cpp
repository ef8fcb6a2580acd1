// Token-aligned commit chunks.
#include <gtest/gtest.h>

#include <limits>
#include <numeric>

#include "mlx_voxtral_realtime/streaming.h"

namespace mlx_voxtral_realtime::streaming {
namespace {

// Drives StreamingCommitState through short scripts of pushes and takes, and compares what comes
// out with a table. Samples go in through push_audio; one of three take calls then returns a
// chunk, or nothing, and moves audio from pending to committed. The state lives for a whole case,
// so a later step depends on the earlier ones: the left pad is due only on the first chunk handed
// out. The ramp samples are never 0, so silence in a chunk can only be padding. A last test pushes
// the committed count past the top of its type.
std::vector<int16_t> ramp(size_t n, int16_t first = 1) {
  std::vector<int16_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<int16_t>(first + static_cast<int16_t>(i % 3000));
  return v;
}

// The chunk's layout: `lead` zeros, then `body` samples equal to `expected`, then `tail` zeros.
void expect_layout(const std::optional<std::vector<int16_t>>& chunk, size_t lead,
                   const std::vector<int16_t>& body, size_t tail) {
  // A failed ASSERT leaves only this helper, not the calling test, which goes on to the next
  // checks.
  ASSERT_TRUE(chunk.has_value());
  // Must hold before the lines below, which step through the chunk by lead and body.size() and
  // would run past the end of a shorter one.
  ASSERT_EQ(chunk->size(), lead + body.size() + tail);
  EXPECT_TRUE(std::all_of(chunk->begin(), chunk->begin() + lead, [](int16_t s) { return s == 0; }));
  EXPECT_TRUE(std::equal(body.begin(), body.end(), chunk->begin() + lead));
  EXPECT_TRUE(std::all_of(chunk->begin() + lead + body.size(), chunk->end(), [](int16_t s) { return s == 0; }));
}

TEST(DraftStreamingCommit, ChunkTable) {
  constexpr size_t T = 1280;
  constexpr size_t L = 32;
  constexpr size_t R = 17;
  enum Op { Aligned, Final, Pause };
  struct Step {
    size_t push;
    Op op;
    // Only the Aligned call reads this. 3000 samples hold two whole tokens of 1280, so a minimum
    // of 3 gives nothing and a minimum of 2 gives 2560 samples and leaves 440 pending.
    size_t min_tokens;
    // Expected: no chunk, or lead zeros / body taken from the pushed stream / tail zeros.
    bool chunk;
    size_t lead, body, tail;
    size_t pending_after;
    // Running total over the steps of one case. Lead zeros are not counted: a pause at 500 samples
    // followed by one aligned token gives 1780.
    uint64_t committed_after;
  };
  struct Case {
    const char* label;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"1279 then one more",
       {{1279, Aligned, 1, false, 0, 0, 0, 1279, 0}, {1, Aligned, 1, true, L * T, T, 0, 0, T}}},
      {"3000 with min 3 then min 2",
       {{3000, Aligned, 3, false, 0, 0, 0, 3000, 0}, {0, Aligned, 2, true, L * T, 2 * T, 0, 440, 2 * T}}},
      {"min 0 acts as 1", {{T, Aligned, 0, true, L * T, T, 0, 0, T}}},
      {"second aligned chunk has no pad",
       {{T, Aligned, 1, true, L * T, T, 0, 0, T}, {2 * T + 5, Aligned, 1, true, 0, 2 * T, 0, 5, 3 * T}}},
      {"final after a first chunk",
       {{T, Aligned, 1, true, L * T, T, 0, 0, T}, {100, Final, 0, true, 0, 100, 1180 + R * T, 0, T}}},
      {"final with nothing pending",
       {{T, Aligned, 1, true, L * T, T, 0, 0, T}, {0, Final, 0, true, 0, 0, R * T, 0, T}}},
      {"fresh final", {{100, Final, 0, true, L * T, 100, 1180 + R * T, 0, T}}},
      {"fresh final of exact tokens", {{2 * T, Final, 0, true, L * T, 2 * T, R * T, 0, 2 * T}}},
      {"fresh nothing", {{0, Final, 0, false, 0, 0, 0, 0, 0}, {0, Pause, 0, false, 0, 0, 0, 0, 0}}},
      {"pause after first chunk",
       {{T, Aligned, 1, true, L * T, T, 0, 0, T}, {500, Pause, 0, true, 0, 500, 0, 0, T + 500}}},
      {"fresh pause gets the pad", {{500, Pause, 0, true, L * T, 500, 0, 0, 500}}},
      {"pause then aligned has no pad",
       {{500, Pause, 0, true, L * T, 500, 0, 0, 500}, {T, Aligned, 1, true, 0, T, 0, 0, 500 + T}}},
  };
  for (const Case& c : cases) {
    StreamingCommitState state;
    std::vector<int16_t> stream;
    size_t consumed = 0;  // stream samples already handed out
    for (const Step& s : c.steps) {
      // The start value depends on how much was pushed before, so pieces differ: after 1280
      // samples the next piece starts at 81, and a body cut at the wrong offset does not match.
      const auto piece = ramp(s.push, static_cast<int16_t>(stream.size() % 100 + 1));
      stream.insert(stream.end(), piece.begin(), piece.end());
      state.push_audio(piece);
      std::optional<std::vector<int16_t>> chunk;
      switch (s.op) {
        case Aligned: chunk = state.take_next_token_aligned_chunk_with_min_tokens(L, s.min_tokens); break;
        case Final: chunk = state.take_final_flush_chunk_with_left_pad_if_needed(L, R); break;
        case Pause: chunk = state.take_pause_flush_chunk_with_left_pad_if_needed(L); break;
      }
      SCOPED_TRACE(c.label);
      EXPECT_EQ(chunk.has_value(), s.chunk);
      if (s.chunk) {
        const std::vector<int16_t> body(stream.begin() + consumed, stream.begin() + consumed + s.body);
        expect_layout(chunk, s.lead, body, s.tail);
        // Moves by the body alone, since padding zeros were never part of the pushed stream.
        consumed += s.body;
        EXPECT_TRUE(state.has_committed);
        EXPECT_FALSE(state.needs_left_pad);
      }
      EXPECT_EQ(state.pending.size(), s.pending_after);
      EXPECT_EQ(state.committed, s.committed_after);
    }
  }
}

TEST(DraftStreamingCommit, CommittedSaturates) {
  StreamingCommitState state;
  // Ten below the top, so adding 1280 with plain unsigned arithmetic would wrap round to 1269.
  state.committed = std::numeric_limits<uint64_t>::max() - 10;
  state.push_audio(ramp(1280));
  ASSERT_TRUE(state.take_next_token_aligned_chunk_with_min_tokens(32, 1).has_value());
  EXPECT_EQ(state.committed, std::numeric_limits<uint64_t>::max());
  // Seven samples are less than a token, so only a flush can take them. It must leave the count at
  // the top, where a plain addition would give 6.
  state.push_audio(ramp(7));
  ASSERT_TRUE(state.take_pause_flush_chunk_with_left_pad_if_needed(32).has_value());
  EXPECT_EQ(state.committed, std::numeric_limits<uint64_t>::max());
}

}  // namespace
}  // namespace mlx_voxtral_realtime::streaming
