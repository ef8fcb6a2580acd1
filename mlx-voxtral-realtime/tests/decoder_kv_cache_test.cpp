// Decoder key/value caches: concat and ring appends, conversion between forms, trims.
#include "mlx_voxtral_realtime/darsk_backend/decoder_kv_cache.h"

#include <gtest/gtest.h>

namespace mlx_voxtral_realtime::darsk_backend {
namespace {

using kelvo_mlx::Array;
using kelvo_mlx::Stream;

// Two heads of four elements give a cache of n slots the shape [1, 2, n, 4], so an element of head
// h, slot s sits at (h * n + s) * 4 + i in row order.
constexpr int kHeads = 2;
constexpr int kHeadDim = 4;

// Rows whose every element names its position: head h of position p holds
// p + 0.5 + 1000 h (+ an offset that tells values from keys), never 0.
Array rows(int first, int count, float value_offset = 0.0f) {
  // Data is filled in head, position, element order to match the row-major shape passed below.
  // rows(3, 2) gives four times 3.5, four times 4.5, then the same with 1003.5 and 1004.5 for head
  // 1.
  std::vector<float> data;
  for (int h = 0; h < kHeads; ++h) {
    for (int p = first; p < first + count; ++p) {
      for (int i = 0; i < kHeadDim; ++i)
        data.push_back(static_cast<float>(p) + 0.5f + 1000.0f * h + value_offset);
    }
  }
  return *Array::from_f32_slice(data, {1, kHeads, count, kHeadDim});
}

// The position held by each slot of a [1, h, slots, d] buffer (-1 for a zero-filled slot);
// checks that every head and element agree.
std::vector<int> positions(const Array& a, float value_offset = 0.0f) {
  // The index arithmetic below needs the elements in row order, which a sliced or trimmed cache
  // buffer need not have.
  auto c = a.contiguous(false, Stream::default_cpu());
  auto v = c->to_vec_f32();
  EXPECT_TRUE(v.ok());
  const int slots = a.shape()[2];
  std::vector<int> out;
  for (int s = 0; s < slots; ++s) {
    // Head 0 comes first in the buffer, so slot s starts at s * kHeadDim without a head term.
    const float first = (*v)[static_cast<size_t>(s) * kHeadDim];
    const bool empty = first == 0.0f;
    // The cast drops the half: a value row 24.75 minus its offset 0.25 is 24.5, which gives 24.
    // The half also keeps small rounding errors from reaching the neighbouring position.
    const int pos = empty ? -1 : static_cast<int>(first - value_offset);
    out.push_back(pos);
    for (int h = 0; h < kHeads; ++h) {
      for (int i = 0; i < kHeadDim; ++i) {
        const float expected = empty ? 0.0f : static_cast<float>(pos) + 0.5f + 1000.0f * h + value_offset;
        // Every head and element is compared with what the position read from head 0 implies, so a
        // slot mixing two rows fails. Keys mistaken for values fail too: 3.5 less 0.25 still
        // yields position 3, but 3.75 is then expected.
        EXPECT_FLOAT_EQ((*v)[(static_cast<size_t>(h) * slots + s) * kHeadDim + i], expected);
      }
    }
  }
  return out;
}

// Shared helpers drive append_decoder_kv_cache with position-coded rows and remember which keys
// the latest append returned for attention. Tests compare those with the stored slots, since the
// two differ while a ring is not full.
class DraftDecoderKvCache : public ::testing::Test {
 protected:
  // Appends one row per position in [first, first + count), one call each.
  std::optional<DecoderKvCache> feed(std::optional<DecoderKvCache> cache, int first, int count,
                                     std::optional<uint64_t> window) {
    // The window is passed again on each append, so a cache built in one form can be fed on with
    // another window; the conversion tests use this. With a count of 0 the cache comes back as
    // given and last_keys_ keeps its old content.
    for (int p = first; p < first + count; ++p) {
      Array k = rows(p, 1);
      Array v = rows(p, 1, 0.25f);
      // A null cache pointer starts a new cache from the given rows; otherwise the append builds
      // on the existing one.
      auto r = append_decoder_kv_cache(cache ? &*cache : nullptr, k, v, window, s_);
      EXPECT_TRUE(r.ok()) << r.error().to_string();
      // Overwritten on each step, so after the loop it describes the last append alone.
      last_keys_ = positions(r->keys);
      cache = std::move(r->cache);
    }
    return cache;
  }

  // Appends all rows in a single call with no earlier cache, as a prompt would be. This is a
  // different path from feed, which adds them one at a time.
  DecoderKvCache fresh(int count, std::optional<uint64_t> window) {
    Array k = rows(0, count);
    Array v = rows(0, count, 0.25f);
    auto r = append_decoder_kv_cache(nullptr, k, v, window, s_);
    EXPECT_TRUE(r.ok());
    last_keys_ = positions(r->keys);
    return std::move(r->cache);
  }

  // Half-open range: iota(2, 5) is {2, 3, 4}.
  static std::vector<int> iota(int from, int to) {
    std::vector<int> out;
    for (int i = from; i < to; ++i) out.push_back(i);
    return out;
  }

  Stream s_ = Stream::default_cpu();
  std::vector<int> last_keys_;
};

// The write slot is where the next row will go. Four rows fill slots 0 to 3 and wrap it back to 0;
// rows 4 and 5 then overwrite positions 0 and 1 while the token count stays at the capacity of 4.
TEST_F(DraftDecoderKvCache, RingOfFourFedSixRows) {
  auto c = feed(std::nullopt, 0, 4, 4);
  EXPECT_EQ(c->cached_tokens, 4u);
  EXPECT_EQ(c->ring_capacity, 4u);
  EXPECT_EQ(c->write_slot, 0u);
  EXPECT_EQ(positions(c->k), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(last_keys_, (std::vector<int>{0, 1, 2, 3}));  // full: the whole ring is attended

  c = feed(std::move(c), 4, 1, 4);  // row 4 replaces the oldest, slot 0
  EXPECT_EQ(positions(c->k), (std::vector<int>{4, 1, 2, 3}));
  EXPECT_EQ(positions(c->v, 0.25f), (std::vector<int>{4, 1, 2, 3}));
  EXPECT_EQ(c->write_slot, 1u);
  c = feed(std::move(c), 5, 1, 4);
  EXPECT_EQ(positions(c->k), (std::vector<int>{4, 5, 2, 3}));
  EXPECT_EQ(c->write_slot, 2u);
  EXPECT_EQ(c->cached_tokens, 4u);
}

// The buffer is allocated at its full six slots, but the keys returned for attention stop after
// the two written ones. Otherwise the zero-filled slots would take part in the softmax.
TEST_F(DraftDecoderKvCache, NotFullRingAttendsOnlyValidSlots) {
  auto c = feed(std::nullopt, 0, 2, 6);
  EXPECT_EQ(last_keys_, (std::vector<int>{0, 1}));
  EXPECT_EQ(c->cached_tokens, 2u);
  EXPECT_EQ(c->write_slot, 2u);
  EXPECT_EQ(positions(c->k), (std::vector<int>{0, 1, -1, -1, -1, -1}));
}

TEST_F(DraftDecoderKvCache, FreshRingFromAPrompt) {
  DecoderKvCache wide = fresh(40, 340);
  EXPECT_EQ(wide.ring_capacity, 340u);
  EXPECT_EQ(wide.cached_tokens, 40u);
  EXPECT_EQ(wide.write_slot, 40u);
  EXPECT_EQ(last_keys_, iota(0, 40));  // the prompt attends over its own rows
  // The buffer has 340 slots, of which the first 40 hold the prompt; slot 40 is the first one
  // still zero.
  auto slots = positions(wide.k);
  EXPECT_EQ(std::vector<int>(slots.begin(), slots.begin() + 40), iota(0, 40));
  EXPECT_EQ(slots[40], -1);

  // A prompt longer than the window is stored whole: max(40, 16) makes a ring of 40, already full,
  // so the write slot wraps to 0.
  DecoderKvCache narrow = fresh(40, 16);  // W = max(T, w)
  EXPECT_EQ(narrow.ring_capacity, 40u);
  EXPECT_EQ(narrow.cached_tokens, 40u);
  EXPECT_EQ(narrow.write_slot, 0u);
}

TEST_F(DraftDecoderKvCache, ConcatKeepsEveryRowAndOldCacheUnchanged) {
  DecoderKvCache prompt = fresh(3, std::nullopt);
  // A ring capacity of 0 marks the concat form. Its write slot has no wrap and equals the number
  // of rows held.
  EXPECT_EQ(prompt.ring_capacity, 0u);
  EXPECT_EQ(prompt.write_slot, 3u);
  Array k = rows(3, 2);
  Array v = rows(3, 2, 0.25f);
  auto r = append_decoder_kv_cache(&prompt, k, v, std::nullopt, s_);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(positions(r->keys), iota(0, 5));
  EXPECT_EQ(r->cache.cached_tokens, 5u);
  EXPECT_EQ(r->cache.write_slot, 5u);
  // The append returns a new cache and leaves the one passed in as it was, so a caller can keep
  // the old one and continue from it again.
  EXPECT_EQ(positions(prompt.k), iota(0, 3));
  EXPECT_EQ(prompt.cached_tokens, 3u);
}

TEST_F(DraftDecoderKvCache, ConversionKeepsTheNewestPositions) {
  // A 40-row concat cache into a ring of 16: positions 24..39 then the new row 40 in slot 0.
  auto ring = feed(fresh(40, std::nullopt), 40, 1, 16);
  EXPECT_EQ(ring->ring_capacity, 16u);
  EXPECT_EQ(ring->cached_tokens, 16u);
  // The 16 kept rows fill the ring exactly, so the next slot is 0. Row 40 overwrites position 24
  // there, the write slot moves to 1 and the count stays 16.
  EXPECT_EQ(ring->write_slot, 1u);
  std::vector<int> expected = iota(24, 40);
  expected[0] = 40;
  EXPECT_EQ(positions(ring->k), expected);
  EXPECT_EQ(positions(ring->v, 0.25f), expected);

  // A short concat cache into a larger ring: all positions, the new row after them.
  auto grown = feed(fresh(3, std::nullopt), 3, 1, 8);
  EXPECT_EQ(positions(grown->k), (std::vector<int>{0, 1, 2, 3, -1, -1, -1, -1}));
  EXPECT_EQ(grown->cached_tokens, 4u);
  // Three kept rows take slots 0 to 2, row 3 goes to slot 3, and nothing is dropped because the
  // ring has room for eight.
  EXPECT_EQ(grown->write_slot, 4u);

  // A full ring of 4 that wrapped (oldest in slot 2) into a ring of 3: positions 4 and 5 unrolled
  // from the write slot, then the new row replaces the oldest kept position.
  auto four = feed(std::nullopt, 0, 6, 4);  // slots {4, 5, 2, 3}, write_slot 2
  // Read from write slot 2, the old ring is 2, 3, 4, 5 in age order. The newest three are laid out
  // as {3, 4, 5}, and row 6 then overwrites slot 0.
  auto three = feed(std::move(four), 6, 1, 3);
  EXPECT_EQ(three->ring_capacity, 3u);
  EXPECT_EQ(positions(three->k), (std::vector<int>{6, 4, 5}));
  EXPECT_EQ(three->write_slot, 1u);
  // A full ring hands out its keys in slot order, not in age order.
  EXPECT_EQ(last_keys_, (std::vector<int>{6, 4, 5}));

  // The same ring into a wider one: its four positions oldest first.
  auto again = feed(std::nullopt, 0, 6, 4);
  auto wide = feed(std::move(again), 6, 1, 8);
  // Copying the wrapped slots {4, 5, 2, 3} as they stand would put row 6 behind position 3 and
  // make later overwrites hit the wrong rows; unrolling first keeps slot order equal to age order.
  EXPECT_EQ(positions(wide->k), (std::vector<int>{2, 3, 4, 5, 6, -1, -1, -1}));
  EXPECT_EQ(wide->cached_tokens, 5u);
}

TEST_F(DraftDecoderKvCache, ValidationNamesTheShapes) {
  DecoderKvCache c = fresh(3, std::nullopt);
  EXPECT_TRUE(validate_decoder_kv_cache(c, kHeads, kHeadDim).ok());
  // The message reports the shapes and token count found in the cache, not the head count that was
  // asked for.
  auto bad_heads = validate_decoder_kv_cache(c, 8, kHeadDim);
  ASSERT_FALSE(bad_heads.ok());
  EXPECT_EQ(bad_heads.error().to_string(),
            "decoder KV cache shape mismatch: k=[1, 2, 3, 4], v=[1, 2, 3, 4], tokens=3");
  // A concat cache must hold as many slots as its token count says; 4 tokens against 3 slots is
  // refused.
  c.cached_tokens = 4;
  EXPECT_FALSE(validate_decoder_kv_cache(c, kHeads, kHeadDim).ok());
  // The right count is restored first, so the shorter value buffer is the one remaining mismatch.
  c.cached_tokens = 3;
  c.v = rows(0, 2);
  EXPECT_EQ(validate_decoder_kv_cache(c, kHeads, kHeadDim).error().to_string(),
            "decoder KV cache shape mismatch: k=[1, 2, 3, 4], v=[1, 2, 2, 4], tokens=3");
}

// Left trimming drops the oldest rows and keeps the newest: five rows cut to a window of 3 leave
// positions 2, 3 and 4. The count and write slot follow the new length in both buffers.
TEST_F(DraftDecoderKvCache, LeftTrimToWindow) {
  std::vector<DecoderKvCache> caches;
  caches.push_back(fresh(5, std::nullopt));
  caches.push_back(fresh(2, std::nullopt));
  ASSERT_TRUE(left_trim_decoder_caches_to_window(caches, 100, s_).ok());  // larger: unchanged
  EXPECT_EQ(positions(caches[0].k), iota(0, 5));
  ASSERT_TRUE(left_trim_decoder_caches_to_window(caches, 3, s_).ok());
  EXPECT_EQ(positions(caches[0].k), iota(2, 5));
  EXPECT_EQ(positions(caches[0].v, 0.25f), iota(2, 5));
  EXPECT_EQ(caches[0].cached_tokens, 3u);
  EXPECT_EQ(caches[0].write_slot, 3u);
  // The limit applies to each cache by its own length, so the two-row cache is untouched by a
  // window of 3.
  EXPECT_EQ(positions(caches[1].k), iota(0, 2));
  // A window of 0 empties the caches, leaving a slot axis of length 0; it does not mean "no
  // limit".
  ASSERT_TRUE(left_trim_decoder_caches_to_window(caches, 0, s_).ok());
  EXPECT_EQ(caches[0].cached_tokens, 0u);
  EXPECT_EQ(caches[0].k.shape()[2], 0);
  EXPECT_EQ(caches[1].k.shape()[2], 0);

  // A ring later in the list fails after the earlier caches are trimmed.
  std::vector<DecoderKvCache> mixed;
  mixed.push_back(fresh(5, std::nullopt));
  mixed.push_back(fresh(5, 8));
  auto r = left_trim_decoder_caches_to_window(mixed, 2, s_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "window emulation requires concat-grown caches");
  // An error therefore does not mean the list is unchanged: the first cache has already gone from
  // 5 rows to 2.
  EXPECT_EQ(mixed[0].cached_tokens, 2u);

  std::vector<DecoderKvCache> flat;
  // A ring capacity of 0 makes this a concat cache, but its two-axis buffers have no slot axis to
  // cut.
  flat.push_back(DecoderKvCache{*Array::zeros({6, 4}, kelvo_mlx::DType::Float32, s_),
                                *Array::zeros({6, 4}, kelvo_mlx::DType::Float32, s_), 6, 0, 6});
  EXPECT_EQ(left_trim_decoder_caches_to_window(flat, 2, s_).error().to_string(),
            "window emulation shape mismatch: [6, 4]");
}

// The cut-back works from the other end than the window trim: it drops the newest rows, so six
// rows limited to 4 leave positions 0 to 3.
TEST_F(DraftDecoderKvCache, SpeculativeCutBack) {
  std::vector<DecoderKvCache> caches;
  caches.push_back(fresh(6, std::nullopt));
  caches.push_back(fresh(6, std::nullopt));
  ASSERT_TRUE(trim_speculative_decoder_caches(caches, 4, s_).ok());
  EXPECT_EQ(positions(caches[1].k), iota(0, 4));  // the oldest positions stay
  EXPECT_EQ(positions(caches[1].v, 0.25f), iota(0, 4));
  EXPECT_EQ(caches[1].cached_tokens, 4u);
  EXPECT_EQ(caches[1].write_slot, 4u);
  // A limit above the current length changes nothing; the caches stay at 4 rows.
  ASSERT_TRUE(trim_speculative_decoder_caches(caches, 9, s_).ok());
  EXPECT_EQ(caches[0].cached_tokens, 4u);

  std::vector<DecoderKvCache> ring;
  ring.push_back(fresh(3, 8));
  auto r = trim_speculative_decoder_caches(ring, 100, s_);  // refused even with nothing to cut
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "speculative cache trim requires concat-grown caches");

  std::vector<DecoderKvCache> flat;
  flat.push_back(DecoderKvCache{*Array::zeros({6, 4}, kelvo_mlx::DType::Float32, s_),
                                *Array::zeros({6, 4}, kelvo_mlx::DType::Float32, s_), 6, 0, 6});
  EXPECT_EQ(trim_speculative_decoder_caches(flat, 2, s_).error().to_string(),
            "speculative cache trim shape mismatch: [6, 4]");
}

// An empty list is accepted, and ring and concat caches may share one list. Evaluation leaves the
// stored rows and the zero-filled slots as they were.
TEST_F(DraftDecoderKvCache, EvalAllCaches) {
  std::vector<DecoderKvCache> none;
  EXPECT_TRUE(eval_decoder_caches(none).ok());
  std::vector<DecoderKvCache> caches;
  caches.push_back(fresh(2, 4));
  caches.push_back(fresh(2, std::nullopt));
  ASSERT_TRUE(eval_decoder_caches(caches).ok());
  EXPECT_EQ(positions(caches[0].k), (std::vector<int>{0, 1, -1, -1}));
}

}  // namespace
}  // namespace mlx_voxtral_realtime::darsk_backend

namespace mlx_voxtral_realtime::darsk_backend {
namespace {

// The last event is recorded on each call, but the reset counter moves only when a cache was
// present to drop.
TEST(DraftDecoderKvCacheRuntime, InvalidationCountsOnlyDroppedCaches) {
  MlxRealtimeRuntime rt(std::nullopt, std::nullopt, std::nullopt);
  rt.invalidate_realtime_decoder_cache("final_mel_decode_reset");
  EXPECT_EQ(rt.decode.decoder_cache_resets, 0u);
  EXPECT_EQ(rt.decode.decoder_cache_last_event, "final_mel_decode_reset");
  // A default-constructed cache is enough to count as present; what it contains does not matter.
  rt.decode.decoder_cache.emplace();
  rt.invalidate_realtime_decoder_cache("final_reset_after_decode");
  EXPECT_EQ(rt.decode.decoder_cache_resets, 1u);
  EXPECT_FALSE(rt.decode.decoder_cache.has_value());
  EXPECT_EQ(rt.decode.decoder_cache_last_event, "final_reset_after_decode");
}

}  // namespace
}  // namespace mlx_voxtral_realtime::darsk_backend
