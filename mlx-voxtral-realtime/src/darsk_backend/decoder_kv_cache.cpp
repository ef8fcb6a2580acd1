/*
 * Grows, trims and checks key/value buffers shaped [1, heads, slots, dim], with positions along
 * axis 2. An append takes one of two forms: without a window it concatenates, so slots stay in age
 * order, and with one it writes into a fixed ring whose oldest slot is overwritten once full. Each
 * append returns the keys and values to use now together with the cache to pass to the next
 * append. A ring_capacity of 0 marks the concatenated form, the one form both trims accept.
 */
#include "mlx_voxtral_realtime/darsk_backend/decoder_kv_cache.h"

#include <algorithm>

namespace mlx_voxtral_realtime::darsk_backend {

using kelvo_mlx::Array;
using kelvo_mlx::Stream;

namespace {

// Slice bounds and shapes are int32_t, so a larger count saturates at INT32_MAX instead of
// wrapping to a negative bound.
int32_t i32(uint64_t n) { return static_cast<int32_t>(std::min<uint64_t>(n, INT32_MAX)); }

// Slots [from, to) of a [1, h, slots, d] buffer along the slot axis.
kelvo::Result<Array> slot_range(const Array& a, uint64_t from, uint64_t to, const Stream& s) {
  const auto sh = a.shape();
  KELVO_ASSIGN_OR_RETURN(Array out,
                         a.slice({0, 0, i32(from), 0}, {sh[0], sh[1], i32(to), sh[3]}, {1, 1, 1, 1}, s));
  return out;
}

// The newest n positions of a validated cache's buffer, oldest first. A full ring is unrolled
// from its write slot (the oldest position) first.
kelvo::Result<Array> newest_positions(const DecoderKvCache& c, const Array& buffer, uint64_t n,
                                      const Stream& s) {
  // With 4 slots, write_slot 1 and n = 2, a full ring is reordered to slots 1, 2, 3, 0 and the
  // last two, slots 3 and 0, are returned. Otherwise the buffer already runs oldest first from
  // slot 0. The caller keeps n within the filled slots, since end - n is unsigned.
  const uint64_t slots = static_cast<uint64_t>(buffer.shape()[2]);
  const bool full_ring = c.ring_capacity != 0 && c.cached_tokens >= c.ring_capacity;
  if (!full_ring) {
    const uint64_t end = std::min(c.cached_tokens, slots);
    return slot_range(buffer, end - n, end, s);
  }
  const uint64_t oldest = c.write_slot % slots;
  Array ordered = Array(buffer.raw());
  if (oldest != 0) {
    KELVO_ASSIGN_OR_RETURN(Array tail, slot_range(buffer, oldest, slots, s));
    KELVO_ASSIGN_OR_RETURN(Array head, slot_range(buffer, 0, oldest, s));
    KELVO_ASSIGN_OR_RETURN(ordered, Array::concatenate({&tail, &head}, 2, s));
  }
  return slot_range(ordered, slots - n, slots, s);
}

// The update comes back as an array value, so the caller must keep the result. The rows decide how
// many slots are written, and slot plus that number must fit the buffer.
kelvo::Result<Array> write_slots(const Array& buffer, const Array& rows, uint64_t slot, const Stream& s) {
  const auto sh = buffer.shape();
  const int32_t t = rows.shape()[2];
  KELVO_ASSIGN_OR_RETURN(
      Array out,
      buffer.slice_update(rows, {0, 0, i32(slot), 0}, {sh[0], sh[1], i32(slot) + t, sh[3]}, {1, 1, 1, 1}, s));
  return out;
}

// This form has no spare slots: cached_tokens and write_slot both equal the length of axis 2, and
// the trims keep that true.
kelvo::Result<DecoderKvAppend> append_concat(const DecoderKvCache* old, const Array& keys,
                                             const Array& values, const Stream& s) {
  if (old == nullptr) {
    KELVO_ASSIGN_OR_RETURN(Array k, keys.try_clone());
    KELVO_ASSIGN_OR_RETURN(Array v, values.try_clone());
    const uint64_t t = static_cast<uint64_t>(keys.shape()[2]);
    DecoderKvCache cache{std::move(k), std::move(v), t, 0, t};
    KELVO_ASSIGN_OR_RETURN(Array kk, keys.try_clone());
    KELVO_ASSIGN_OR_RETURN(Array vv, values.try_clone());
    return DecoderKvAppend{std::move(kk), std::move(vv), std::move(cache)};
  }
  KELVO_ASSIGN_OR_RETURN(Array k_cat, Array::concatenate({&old->k, &keys}, 2, s));
  KELVO_ASSIGN_OR_RETURN(Array k, k_cat.contiguous(false, s));
  KELVO_ASSIGN_OR_RETURN(Array v_cat, Array::concatenate({&old->v, &values}, 2, s));
  KELVO_ASSIGN_OR_RETURN(Array v, v_cat.contiguous(false, s));
  const uint64_t t = static_cast<uint64_t>(k.shape()[2]);
  KELVO_ASSIGN_OR_RETURN(Array kc, k.try_clone());
  KELVO_ASSIGN_OR_RETURN(Array vc, v.try_clone());
  return DecoderKvAppend{std::move(k), std::move(v), DecoderKvCache{std::move(kc), std::move(vc), t, 0, t}};
}

kelvo::Result<DecoderKvAppend> append_ring(const DecoderKvCache* old, const Array& keys, const Array& values,
                                           uint64_t window, const Stream& s) {
  const auto ksh = keys.shape();
  const uint64_t t = static_cast<uint64_t>(ksh[2]);
  // With window 8 and a first append of 10 positions, w is 10 and nothing is cut. The next append
  // of 1 has w = 8, so the newest 8 positions move to slots 0 to 7 and the new one replaces slot
  // 0.
  const uint64_t w = std::max(t, window);
  if (old == nullptr) {
    KELVO_ASSIGN_OR_RETURN(const kelvo_mlx::DType kt, keys.dtype());
    KELVO_ASSIGN_OR_RETURN(const kelvo_mlx::DType vt, values.dtype());
    // The stored buffer has zeros past slot t - 1; the returned keys and values hold the new
    // positions alone, so those zeros stay out of them.
    KELVO_ASSIGN_OR_RETURN(Array kz, Array::zeros({1, ksh[1], i32(w), ksh[3]}, kt, s));
    KELVO_ASSIGN_OR_RETURN(Array vz, Array::zeros({1, ksh[1], i32(w), ksh[3]}, vt, s));
    KELVO_ASSIGN_OR_RETURN(Array kb, write_slots(kz, keys, 0, s));
    KELVO_ASSIGN_OR_RETURN(Array vb, write_slots(vz, values, 0, s));
    KELVO_ASSIGN_OR_RETURN(Array k, keys.try_clone());
    KELVO_ASSIGN_OR_RETURN(Array v, values.try_clone());
    return DecoderKvAppend{std::move(k), std::move(v),
                           DecoderKvCache{std::move(kb), std::move(vb), t, w, t % w}};
  }

  uint64_t n = std::min(old->cached_tokens, w);
  uint64_t write_slot = old->write_slot;
  Array kbuf = Array(old->k.raw());
  Array vbuf = Array(old->v.raw());
  if (old->ring_capacity != w) {
    // Another form or size: the newest positions move to slots 0 .. n - 1, oldest first.
    const auto osh = old->k.shape();
    n = std::min<uint64_t>(n, static_cast<uint64_t>(osh[2]));
    KELVO_ASSIGN_OR_RETURN(const kelvo_mlx::DType kt, old->k.dtype());
    KELVO_ASSIGN_OR_RETURN(const kelvo_mlx::DType vt, old->v.dtype());
    KELVO_ASSIGN_OR_RETURN(kbuf, Array::zeros({1, osh[1], i32(w), osh[3]}, kt, s));
    const auto vsh = old->v.shape();
    KELVO_ASSIGN_OR_RETURN(vbuf, Array::zeros({1, vsh[1], i32(w), vsh[3]}, vt, s));
    if (n > 0) {
      KELVO_ASSIGN_OR_RETURN(Array kn, newest_positions(*old, old->k, n, s));
      KELVO_ASSIGN_OR_RETURN(Array vn, newest_positions(*old, old->v, n, s));
      KELVO_ASSIGN_OR_RETURN(kbuf, write_slots(kbuf, kn, 0, s));
      KELVO_ASSIGN_OR_RETURN(vbuf, write_slots(vbuf, vn, 0, s));
    }
    write_slot = n % w;  // a full conversion puts the oldest position in slot 0
  }
  // Until the ring is full the next free slot is n; after that the write slot holds the oldest
  // position. With w = 4, n = 3 writes slot 3 and wraps write_slot to 0, and the following append
  // replaces slot 0.
  const uint64_t slot = n < w ? n : write_slot % w;
  KELVO_ASSIGN_OR_RETURN(kbuf, write_slots(kbuf, keys, slot, s));
  KELVO_ASSIGN_OR_RETURN(vbuf, write_slots(vbuf, values, slot, s));
  // Count and write slot advance by one per call here, which fits keys and values of a single
  // position.
  const uint64_t tokens = n < w ? n + 1 : w;
  DecoderKvAppend out{Array(kbuf.raw()), Array(vbuf.raw()),
                      DecoderKvCache{Array(kbuf.raw()), Array(vbuf.raw()), tokens, w, 0}};
  // A partly filled ring is cut to its filled slots. A full one is returned whole in slot order,
  // which need not be age order.
  if (tokens < w) {
    KELVO_ASSIGN_OR_RETURN(out.keys, slot_range(kbuf, 0, tokens, s));
    KELVO_ASSIGN_OR_RETURN(out.values, slot_range(vbuf, 0, tokens, s));
    out.cache.write_slot = tokens;
  } else {
    out.cache.write_slot = slot + 1 == w ? 0 : slot + 1;
  }
  return out;
}

}  // namespace

// The three counters travel with the arrays because slot order and fill cannot be read from the
// buffers alone.
kelvo::Result<DecoderKvCache> clone_decoder_kv_cache(const DecoderKvCache& cache) {
  KELVO_ASSIGN_OR_RETURN(Array k, cache.k.try_clone());
  KELVO_ASSIGN_OR_RETURN(Array v, cache.v.try_clone());
  return DecoderKvCache{std::move(k), std::move(v), cache.cached_tokens, cache.ring_capacity,
                        cache.write_slot};
}

kelvo::Status validate_decoder_kv_cache(const DecoderKvCache& cache, int32_t n_kv_heads, int32_t head_dim) {
  const auto k = cache.k.shape();
  const auto v = cache.v.shape();
  // The rank test comes first so that the indexing after it stays in bounds, and k == v extends
  // the later tests to v. The token count may be below the slot count, as in a partly filled ring.
  const bool fits = k.size() == 4 && k == v && k[0] == 1 && k[1] == n_kv_heads && k[3] == head_dim &&
                    cache.cached_tokens <= static_cast<uint64_t>(k[2]);
  if (!fits) {
    return kelvo::Error::msg("decoder KV cache shape mismatch: k=" + shape_text(k) + ", v=" + shape_text(v) +
                             ", tokens=" + std::to_string(cache.cached_tokens));
  }
  return kelvo::ok_status();
}

kelvo::Result<DecoderKvAppend> append_decoder_kv_cache(const DecoderKvCache* old, const Array& new_keys,
                                                       const Array& new_values,
                                                       std::optional<uint64_t> decoder_window,
                                                       const Stream& stream) {
  const uint64_t window = decoder_window.value_or(0);
  // An absent window and a window of 0 both select concatenation.
  if (window == 0) return append_concat(old, new_keys, new_values, stream);
  return append_ring(old, new_keys, new_values, window, stream);
}

// MLX arrays are lazy; one call evaluates the pending work of both arrays of each cache together.
kelvo::Status eval_decoder_caches(const std::vector<DecoderKvCache>& caches) {
  if (caches.empty()) return kelvo::ok_status();
  std::vector<const Array*> arrays;
  arrays.reserve(caches.size() * 2);
  for (const DecoderKvCache& c : caches) {
    arrays.push_back(&c.k);
    arrays.push_back(&c.v);
  }
  KELVO_TRY(Array::eval_many(arrays));
  return kelvo::ok_status();
}

// Drops the oldest positions: 10 tokens and window 8 keep slots 2 to 9. A ring is refused because
// its slots need not be in age order. Both slices must succeed before a cache changes, but caches
// earlier in the vector stay trimmed when a later one fails.
kelvo::Status left_trim_decoder_caches_to_window(std::vector<DecoderKvCache>& caches, uint64_t window,
                                                 const Stream& stream) {
  for (DecoderKvCache& c : caches) {
    if (c.ring_capacity != 0) {
      return kelvo::Error::msg("window emulation requires concat-grown caches");
    }
    if (c.cached_tokens <= window) continue;
    const auto k = c.k.shape();
    if (k.size() != 4) return kelvo::Error::msg("window emulation shape mismatch: " + shape_text(k));
    const auto v = c.v.shape();
    const int32_t from = i32(c.cached_tokens - window);
    const int32_t to = i32(c.cached_tokens);
    KELVO_ASSIGN_OR_RETURN(Array nk,
                           c.k.slice({0, 0, from, 0}, {k[0], k[1], to, k[3]}, {1, 1, 1, 1}, stream));
    KELVO_ASSIGN_OR_RETURN(Array nv,
                           c.v.slice({0, 0, from, 0}, {v[0], v[1], to, v[3]}, {1, 1, 1, 1}, stream));
    c.k = std::move(nk);
    c.v = std::move(nv);
    c.cached_tokens = window;
    c.write_slot = window;
  }
  return kelvo::ok_status();
}

// Drops the newest positions, so 10 tokens with kept = 7 keep slots 0 to 6. This relies on age
// order from slot 0, and a full ring has already overwritten what a rollback would need. A cache
// with no more than kept tokens is left alone.
kelvo::Status trim_speculative_decoder_caches(std::vector<DecoderKvCache>& caches, uint64_t kept,
                                              const Stream& stream) {
  for (DecoderKvCache& c : caches) {
    if (c.ring_capacity != 0) {
      return kelvo::Error::msg("speculative cache trim requires concat-grown caches");
    }
    if (kept >= c.cached_tokens) continue;
    const auto k = c.k.shape();
    if (k.size() != 4) {
      return kelvo::Error::msg("speculative cache trim shape mismatch: " + shape_text(k));
    }
    const auto v = c.v.shape();
    KELVO_ASSIGN_OR_RETURN(Array nk,
                           c.k.slice({0, 0, 0, 0}, {k[0], k[1], i32(kept), k[3]}, {1, 1, 1, 1}, stream));
    KELVO_ASSIGN_OR_RETURN(Array nv,
                           c.v.slice({0, 0, 0, 0}, {v[0], v[1], i32(kept), v[3]}, {1, 1, 1, 1}, stream));
    c.k = std::move(nk);
    c.v = std::move(nv);
    c.cached_tokens = kept;
    c.write_slot = kept;
  }
  return kelvo::ok_status();
}

}  // namespace mlx_voxtral_realtime::darsk_backend
