// Per-layer key/value caches of the text decoder on the MLX graph path.
//
// Two forms share one record. A concat-grown cache (ring_capacity 0) holds exactly its
// positions, oldest first, and accepts several new rows per step. A ring (ring_capacity W > 0)
// keeps fixed [1, kv_heads, W, head_dim] buffers: while not full, slots 0 .. cached_tokens - 1
// hold consecutive positions and write_slot == cached_tokens; once full, every slot is valid and
// write_slot names the oldest. Keys are stored already rotated for their absolute positions, so
// slot order never matters to single-row attention.
//
// Caches are values: an append returns a new cache and never changes the old one (the arrays
// are shared MLX handles). Only the trims shorten a cache in place.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kelvo/result.h"
#include "kelvo_mlx/array.h"
#include "mlx_voxtral_realtime/darsk_backend/runtime.h"

namespace mlx_voxtral_realtime::darsk_backend {

// DecoderKvCache itself (k, v, cached_tokens, ring_capacity, write_slot) is part of the runtime
// record.

// A second cache over the same arrays.
kelvo::Result<DecoderKvCache> clone_decoder_kv_cache(const DecoderKvCache& cache);

// What an append gives the attention: the keys and values to attend over (L = K's third axis)
// and the layer's new cache.
struct DecoderKvAppend {
  kelvo_mlx::Array keys;
  kelvo_mlx::Array values;
  DecoderKvCache cache;
};

// Checks an old cache against the layer: k and v 4-D and equal, dimensions 0, 1 and 3 equal to
// 1, n_kv_heads and head_dim, cached_tokens within k's slots. Else
// "decoder KV cache shape mismatch: k={}, v={}, tokens={}".
kelvo::Status validate_decoder_kv_cache(const DecoderKvCache& cache, int32_t n_kv_heads, int32_t head_dim);

// Appends the rotated keys and values of T new rows ([1, n_kv_heads, T, head_dim]) to `old`
// (validated, borrowed, never changed). No window (or 0): concat-grown. A window w > 0: a ring
// of W = max(T, w) slots; an old cache of another form or size is first converted, keeping its
// newest min(cached_tokens, W) positions oldest first. Several rows into an existing cache need
// the concat form; the caller refuses them before calling (the message names the hidden shape).
kelvo::Result<DecoderKvAppend> append_decoder_kv_cache(const DecoderKvCache* old,
                                                       const kelvo_mlx::Array& new_keys,
                                                       const kelvo_mlx::Array& new_values,
                                                       std::optional<uint64_t> decoder_window,
                                                       const kelvo_mlx::Stream& stream);

// One blocking evaluation of every cache's k and v (k0, v0, k1, v1, ...). Context "mlx_eval".
kelvo::Status eval_decoder_caches(const std::vector<DecoderKvCache>& caches);

// Window emulation: keeps the newest `window` positions of each concat-grown cache. A ring fails
// with "window emulation requires concat-grown caches", a k that is not 4-D with
// "window emulation shape mismatch: {}"; caches before the failing one stay trimmed.
kelvo::Status left_trim_decoder_caches_to_window(std::vector<DecoderKvCache>& caches, uint64_t window,
                                                 const kelvo_mlx::Stream& stream);

// Speculative cut-back: keeps the oldest `kept` positions of each concat-grown cache. A ring
// fails with "speculative cache trim requires concat-grown caches" even when nothing would be
// cut; a k that is not 4-D with "speculative cache trim shape mismatch: {}". Caches before the
// failing one stay cut.
kelvo::Status trim_speculative_decoder_caches(std::vector<DecoderKvCache>& caches, uint64_t kept,
                                              const kelvo_mlx::Stream& stream);

}  // namespace mlx_voxtral_realtime::darsk_backend
