// Speculative block verification: the decoder runs once over a block of guessed ids, its
// prediction at each position is compared with the next guess, the longest matching prefix is
// accepted and the caches are cut back to the accepted positions. The result equals serial
// greedy decoding of the accepted ids.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "kelvo/result.h"
#include "kelvo_mlx/array.h"
#include "mlx_voxtral_realtime/darsk_backend/decoder.h"
#include "mlx_voxtral_realtime/darsk_backend/runtime.h"
#include "mlx_voxtral_realtime/darsk_backend/speculative_rules.h"

namespace mlx_voxtral_realtime::darsk_backend {

struct SpeculativeVerifyOutput {
  std::vector<int32_t> out_ids;        // the first draft id and the accepted ones
  std::vector<DecoderKvCache> caches;  // cut back to the accepted positions
  int32_t next_pending = 0;            // the prediction after the last accepted id
  uint64_t accepted = 0;               // guesses after the first draft id that matched
};

// One decoder pass over draft_ids (the caller's pending id, then the guesses) at decoder
// positions position .. position + n - 1, each with its audio row. `caches` (concat-grown) are
// read, never changed; an empty list starts fresh caches. Errors: "speculative verify requires
// draft_len >= 2", "speculative verify rows exceed audio embeddings: pos={}, draft={},
// audio={}", "speculative verify expected {} ids, got {}", the cut-back's and the decoder's.
// Appends the trace line when tracing is on; evaluates the cut caches when
// KELVO_DARSK_SPEC_EVAL_AFTER_TRIM is on (both read at every step).
kelvo::Result<SpeculativeVerifyOutput> speculative_verify_step(
    MlxRealtimeRuntime& runtime, const RuntimeQuantizedEmbeddingWeight& embedding,
    std::span<const int32_t> draft_ids, uint64_t layer_count, const kelvo_mlx::Array& audio,
    const std::vector<DecoderKvCache>& caches, uint64_t delay_tokens, uint64_t cache_position_offset,
    uint64_t position, const kelvo_mlx::Stream& stream);

// The pending id followed by n - 1 pad ids, verified; on success the speculative counters count
// the call, n - 1 drafted and the accepted ids.
kelvo::Result<SpeculativeVerifyOutput> speculative_pad_verify_step(
    MlxRealtimeRuntime& runtime, const RuntimeQuantizedEmbeddingWeight& embedding, int32_t pending_id,
    int32_t pad_id, uint64_t n, uint64_t layer_count, const kelvo_mlx::Array& audio,
    const std::vector<DecoderKvCache>& caches, uint64_t delay_tokens, uint64_t cache_position_offset,
    uint64_t position, const kelvo_mlx::Stream& stream);

// The pad id to guess for this runtime (override, 4-bit affine, histogram; see
// choose_spec_pad_token_id).
std::optional<int32_t> spec_pad_token_id(const MlxRealtimeRuntime& runtime);

// Counts generated ids into the runtime's histogram when `enabled`.
void spec_observe_generated_ids(MlxRealtimeRuntime& runtime, bool enabled, std::span<const int32_t> ids);

// (allowed, n): KELVO_DARSK_SPEC_PAD_DECODE_TOKENS gives n (0 when it gives none); allowed only
// with a count and 4-bit affine weights.
std::pair<bool, uint64_t> speculative_pad_decode_tokens_for_runtime(const MlxRealtimeRuntime& runtime);

}  // namespace mlx_voxtral_realtime::darsk_backend
